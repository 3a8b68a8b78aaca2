// The draws of a GUI scene's render pass. For now every box node becomes
// one draw of two triangles in the world's vertex array, textured with its
// texture or the world's white one; the other node types are skipped until
// their vertex generation comes.
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>

#include "comp_gui_private.h"
#include "comp_private.h"

namespace qeGameSystem
{
    static qeGraphics::HTexture NodeTexture(GuiWorld* world, qeGui::HScene scene, qeGui::HNode node)
    {
        qeGui::NodeTextureType type = qeGui::NODE_TEXTURE_TYPE_NONE;
        void* object = qeGui::GetNodeTextureObject(scene, node, &type);
        const TextureResource* texture = 0;
        if (object && type == qeGui::NODE_TEXTURE_TYPE_TEXTURE_SET)
            texture = ((const TextureSetResource*)object)->m_Texture;
        else if (object && type == qeGui::NODE_TEXTURE_TYPE_TEXTURE)
            texture = (const TextureResource*)object;
        return texture && texture->m_Texture ? texture->m_Texture : world->m_WhiteTexture;
    }

    static void SetBlendFactors(qeRender::DrawObject* draw, qeGui::BlendMode mode)
    {
        draw->m_Flags |= qeRender::DRAW_OBJECT_FLAG_SET_BLEND_FACTORS;
        switch (mode)
        {
        case qeGui::BLEND_MODE_ADD:
        case qeGui::BLEND_MODE_ADD_ALPHA:
            draw->m_SourceBlendFactor = qeGraphics::BLEND_FACTOR_ONE;
            draw->m_DestinationBlendFactor = qeGraphics::BLEND_FACTOR_ONE;
            break;
        default:
            draw->m_SourceBlendFactor = qeGraphics::BLEND_FACTOR_ONE;
            draw->m_DestinationBlendFactor = qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            break;
        }
    }

    void CompGuiRenderNodes(qeGui::HScene scene, const qeGui::RenderEntry* entries, const qeVMath::Matrix4* transforms,
                            const float* opacities, const qeGui::StencilScope**, uint32_t count, void* user_context)
    {
        GuiRenderContext* context = (GuiRenderContext*)user_context;
        GuiWorld* world = context->m_World;
        static const float CORNERS[6][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
        for (uint32_t i = 0; i < count; ++i)
        {
            qeGui::HNode node = entries[i].m_Node;
            if (qeGui::GetNodeType(scene, node) != qeGui::NODE_TYPE_BOX || world->m_GuiRenderObjects.Full())
                continue;
            qeVMath::Vector4 color = qeGui::GetNodeProperty(scene, node, qeGui::PROPERTY_COLOR);
            float alpha = color.w * opacities[i];
            if (world->m_ClientVertexBuffer.Remaining() < 6)
                world->m_ClientVertexBuffer.OffsetCapacity(6 * 64);
            uint32_t first = world->m_ClientVertexBuffer.Size();
            for (const float* corner : CORNERS)
            {
                qeVMath::Vector4 p = transforms[i] * qeVMath::Vector4(corner[0], corner[1], 0.0f, 1.0f);
                // The GUI material premultiplies the colour by its alpha itself.
                GuiVertex v = {{p.x, p.y, p.z}, {corner[0], corner[1]}, {color.x, color.y, color.z, alpha}, 0.0f};
                world->m_ClientVertexBuffer.Push(v);
            }
            GuiRenderObject object;
            object.m_RenderObject.Init();
            qeRender::DrawObject& draw = object.m_RenderObject;
            draw.m_Material = (qeRender::Material*)context->m_Material;
            draw.m_VertexBuffers[0] = world->m_VertexBuffer;
            draw.m_VertexDeclarations[0] = world->m_VertexDeclaration;
            draw.m_VertexStart = first;
            draw.m_VertexCount = 6;
            draw.m_PrimitiveType = qeGraphics::PRIMITIVE_TRIANGLES;
            draw.m_Textures[0] = NodeTexture(world, scene, node);
            SetBlendFactors(&draw, qeGui::GetNodeBlendMode(scene, node));
            // Constants a script set on this node only (the material stays as it is).
            if (RenderConstantSet* constants = (RenderConstantSet*)qeGui::GetNodeRenderConstants(scene, node))
                ApplyRenderConstantSet(&draw, constants);
            object.m_SortOrder = world->m_DrawCount++;
            world->m_GuiRenderObjects.Push(object);
        }
    }
}
