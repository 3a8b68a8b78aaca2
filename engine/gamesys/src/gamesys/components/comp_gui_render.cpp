// The draws of a GUI scene's render pass: consecutive render entries that
// can share one draw (same node type, blend mode, texture, material, font,
// stencil scope and constants) become one batch; each batch writes its
// vertices into the world's client vertex array and fills one render object.
// Text nodes go through the font renderer, one queued text per node, at
// the order their batch holds. Particle-effect nodes write their emitters'
// particles (drawn through the world's quad indices, comp_particle_quads.h)
// and custom nodes what their type's vertex callback gives, both in the GUI
// vertex layout.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <gui_ydf.h>

#include <qesdk/font/text_layout.h>
#include <qesdk/particle/particle.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/label.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/render/font_renderer.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "comp_gui_private.h"
#include "comp_particlefx_private.h"
#include "comp_private.h"

namespace qeGameSystem
{
    static const float GUI_PI = 3.14159265358979f;

    // Looks up the node's texture object once and sorts it by kind. A texture set yields its own
    // texture and is handed out through `out_set`; a plain texture leaves `out_set` null.
    // `out_set` is written on every path, so callers may pass an uninitialised pointer. The result
    // is null for a node without a texture.
    static const TextureResource* NodeTextureResource(qeGui::HScene scene, qeGui::HNode node, const TextureSetResource** out_set)
    {
        qeGui::NodeTextureType type = qeGui::NODE_TEXTURE_TYPE_NONE;
        void* object = qeGui::GetNodeTextureObject(scene, node, &type);
        *out_set = 0;
        if (object && type == qeGui::NODE_TEXTURE_TYPE_TEXTURE_SET)
        {
            *out_set = (const TextureSetResource*)object;
            return (*out_set)->m_Texture;
        }
        if (object && type == qeGui::NODE_TEXTURE_TYPE_TEXTURE)
            return (const TextureResource*)object;
        return 0;
    }

    // The graphics handle behind the node's texture, 0 when there is none. BatchKey compares this
    // handle and BeginDraw binds it, so both must keep getting it from here: otherwise nodes with
    // different textures could land in one draw.
    static qeGraphics::HTexture NodeTexture(qeGui::HScene scene, qeGui::HNode node)
    {
        const TextureSetResource* set;
        const TextureResource* texture = NodeTextureResource(scene, node, &set);
        return texture ? texture->m_Texture : 0;
    }

    // The defaults serve as the alpha case, with a source factor of one: the source colour is
    // added as it stands and the target is scaled by one minus the source alpha. A source of 0.2
    // with alpha 0.25 over a target of 0.8 gives 0.2 + 0.8 * 0.75 = 0.8. The other cases replace
    // just the factor that differs, and the two add modes end up the same.
    static void GuiBlendFactors(qeGui::BlendMode mode, uint32_t* out_source, uint32_t* out_destination)
    {
        uint32_t source = qeGraphics::BLEND_FACTOR_ONE;
        uint32_t destination = qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        switch (mode)
        {
        case qeGui::BLEND_MODE_ALPHA:
            break;
        case qeGui::BLEND_MODE_ADD:
        case qeGui::BLEND_MODE_ADD_ALPHA:
            destination = qeGraphics::BLEND_FACTOR_ONE;
            break;
        // The destination factor stays at one minus source alpha, so the result is source * target
        // + target * (1 - alpha). A source that is zero in colour and alpha therefore leaves the
        // target as it was.
        case qeGui::BLEND_MODE_MULT:
            source = qeGraphics::BLEND_FACTOR_DST_COLOR;
            break;
        case qeGui::BLEND_MODE_SCREEN:
            source = qeGraphics::BLEND_FACTOR_ONE_MINUS_DST_COLOR;
            destination = qeGraphics::BLEND_FACTOR_ONE;
            break;
        default:
            // Drawn as alpha blending so that the node stays visible.
            qeLogError("Unknown blend mode: %d\n", (int)mode);
            break;
        }
        *out_source = source;
        *out_destination = destination;
    }

    // Describes GuiVertex to code that writes vertices by attribute, here the particle library in
    // RenderParticlefxNodes. The description is built on the first call and lives for the rest of
    // the program, so the returned reference can be kept.
    const qeGraphics::VertexAttributeInfos& GetGuiVertexAttributeInfos()
    {
        struct Layout
        {
            // `m_Infos` points at this array inside the same object, so a copied or moved Layout
            // would still describe the old one's attributes. The single static const instance
            // below avoids that.
            qeGraphics::VertexAttribute      m_Attributes[4];
            qeGraphics::VertexAttributeInfos m_Infos;

            Layout()
            {
                memset(m_Attributes, 0, sizeof(m_Attributes));
                // The rows follow the order in which GuiVertex is filled: three position floats,
                // two texture coordinates, four colour floats and one page index. No offsets are
                // given, so a field added to or moved in GuiVertex needs the same change here.
                static const struct { const char* name; uint32_t semantic; uint32_t vector; } ROWS[4] = {
                    {"position", qeGraphics::SEMANTIC_TYPE_POSITION, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC3},
                    {"texcoord0", qeGraphics::SEMANTIC_TYPE_TEXCOORD, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC2},
                    {"color", qeGraphics::SEMANTIC_TYPE_COLOR, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4},
                    {"page_index", qeGraphics::SEMANTIC_TYPE_PAGE_INDEX, qeGraphics::VertexAttribute::VECTOR_TYPE_SCALAR},
                };
                for (uint32_t i = 0; i < 4; ++i)
                {
                    m_Attributes[i].m_NameHash = qeHashString64(ROWS[i].name);
                    m_Attributes[i].m_SemanticType = ROWS[i].semantic;
                    m_Attributes[i].m_DataType = qeGraphics::VertexAttribute::DATA_TYPE_FLOAT;
                    m_Attributes[i].m_VectorType = ROWS[i].vector;
                    m_Attributes[i].m_CoordinateSpace = qeGraphics::COORDINATE_SPACE_WORLD;
                }
                m_Infos = {m_Attributes, 4, (uint32_t)sizeof(GuiVertex), (uint32_t)sizeof(qeGraphics::VertexAttributeInfos)};
            }
        };
        // 3 + 2 + 4 + 1 floats of four bytes are 40 bytes. The check catches a field added or
        // removed, but two fields of equal size changing places would pass it.
        static_assert(sizeof(GuiVertex) == 40, "the GUI vertex is ten floats");
        static const Layout layout;
        return layout.m_Infos;
    }

    // Can be called again on the same draw, the later factors replacing the earlier ones.
    // RenderParticlefxNodes relies on this: BeginDraw sets the node's mode first and the emitter's
    // mode then takes its place.
    void SetGuiBlendMode(qeRender::DrawObject* draw, qeGui::BlendMode mode)
    {
        draw->m_Flags |= qeRender::DRAW_OBJECT_FLAG_SET_BLEND_FACTORS;
        GuiBlendFactors(mode, &draw->m_SourceBlendFactor, &draw->m_DestinationBlendFactor);
    }

    // The node's constant set hash, rehashed only when the set changed.
    static uint32_t NodeConstantsHash(qeGui::HScene scene, qeGui::HNode node)
    {
        RenderConstantSet* constants = (RenderConstantSet*)qeGui::GetNodeRenderConstants(scene, node);
        if (!constants)
            return 0;
        // While the set is unchanged, the hash stored on the node by an earlier pass through the
        // code below is returned. BatchKey asks for this hash for every entry, so the shortcut
        // spares rehashing the constants of each node on each frame.
        if (!IsRenderConstantSetDirty(constants))
            return qeGui::GetNodeRenderConstantsHash(scene, node);
        qeHashState32 state;
        qeHashInit32(&state, false);
        HashRenderConstantSet(constants, &state);
        uint32_t hash = qeHashFinal32(&state);
        qeGui::SetNodeRenderConstantsHash(scene, node, hash);
        return hash;
    }

    // Two neighbouring entries share a draw when every field here is equal. A property that a
    // renderer reads from the first entry alone, such as blend mode, material or constants, has to
    // be part of this key, or the later nodes of a batch would be drawn with the first one's
    // value.
    struct GuiBatchKey
    {
        uint32_t                  m_Type;
        // 0 for nodes that are not custom, so it separates custom types without splitting other
        // batches.
        uint32_t                  m_CustomType;
        uint32_t                  m_BlendMode;
        uint32_t                  m_ConstantsHash;
        uint64_t                  m_Font;
        qeGraphics::HTexture      m_Texture;
        // The material after the fallback to the context's, as BeginDraw chooses it. A node naming
        // the context's material and a node naming none thus compare equal and can share a draw.
        const void*               m_Material;
        // Compared by address: two scopes with equal contents at different addresses still start
        // separate draws. Null stands for no clipping.
        const qeGui::StencilScope* m_Scope;
        // 0 for nodes other than particle effects and for entries without render data; an
        // emitter's own hash is never 0, see EmitterBatchHash.
        uint32_t                  m_EmitterHash;

        bool operator==(const GuiBatchKey& o) const
        {
            return m_Type == o.m_Type && m_CustomType == o.m_CustomType && m_BlendMode == o.m_BlendMode &&
                   m_ConstantsHash == o.m_ConstantsHash && m_Font == o.m_Font && m_Texture == o.m_Texture &&
                   m_Material == o.m_Material && m_Scope == o.m_Scope && m_EmitterHash == o.m_EmitterHash;
        }
    };

    // What decides whether two emitters can share a draw: texture, blend
    // mode and constants. The particle library hashes these only for
    // textured emitters, and GUI emitters may have no texture.
    static uint32_t EmitterBatchHash(const void* render_data)
    {
        const qeParticle::EmitterRenderData* data = (const qeParticle::EmitterRenderData*)render_data;
        if (!data)
            return 0;
        qeHashState32 state;
        qeHashInit32(&state, false);
        // The address is widened to 64 bits so that the same number of bytes is hashed whatever
        // the pointer size. It is the identity of the texture that counts here, not its contents.
        uint64_t texture = (uint64_t)(uintptr_t)data->m_Texture;
        qeHashUpdateBuffer32(&state, &texture, sizeof(texture));
        qeHashUpdateBuffer32(&state, &data->m_BlendMode, sizeof(data->m_BlendMode));
        for (uint32_t i = 0; i < data->m_RenderConstantsSize; ++i)
        {
            const qeParticle::RenderConstant& constant = data->m_RenderConstants[i];
            qeHashUpdateBuffer32(&state, &constant.m_NameHash, sizeof(constant.m_NameHash));
            // A constant that is no matrix counts with its first four floats, the same part that
            // RenderParticlefxNodes later sets on the draw. Hashing the rest would let values that
            // are not drawn with split a batch.
            qeHashUpdateBuffer32(&state, &constant.m_Value, constant.m_IsMatrix4 ? sizeof(constant.m_Value) : 4 * sizeof(float));
        }
        // Setting the lowest bit keeps the hash apart from the 0 of an entry without render data.
        // A batch whose first emitter has data therefore holds no entry without it, and
        // RenderParticlefxNodes depends on this when it checks the first pointer alone and reads
        // through the others. The price is one bit: hashes 6 and 7 both become 7.
        return qeHashFinal32(&state) | 1u;
    }

    // Gathers what the renderers take from a batch's first node. Texture and material are resolved
    // in the same way as in BeginDraw; a change to one of the two has to be made in the other as
    // well.
    static GuiBatchKey BatchKey(qeGui::HScene scene, qeGui::HNode node, const void* render_data, const qeGui::StencilScope* scope,
                                const GuiRenderContext* context)
    {
        GuiBatchKey key;
        key.m_Type = (uint32_t)qeGui::GetNodeType(scene, node);
        key.m_CustomType = key.m_Type == qeGui::NODE_TYPE_CUSTOM ? qeGui::GetNodeCustomType(scene, node) : 0;
        key.m_BlendMode = (uint32_t)qeGui::GetNodeBlendMode(scene, node);
        key.m_Texture = NodeTexture(scene, node);
        key.m_Font = qeGui::GetNodeFont(scene, node);
        qeRender::HMaterial material = GuiNodeMaterial(scene, node);
        key.m_Material = material ? material : context->m_Material;
        key.m_Scope = scope;
        key.m_EmitterHash = key.m_Type == qeGui::NODE_TYPE_PARTICLEFX ? EmitterBatchHash(render_data) : 0;
        key.m_ConstantsHash = NodeConstantsHash(scene, node);
        return key;
    }

    // The stencil test of a draw under `scope`, or one that passes everywhere.
    static void SetGuiStencil(GuiRenderContext* context, const qeGui::StencilScope* scope, qeRender::StencilTestParams* out)
    {
        qeRender::StencilTestParams& stencil = *out;
        stencil.Init();
        if (scope)
        {
            // Pixels pass where the stencil buffer, under the test mask, equals the scope's
            // reference. Those that pass then write the reference, but just in the bits of the
            // write mask, so a scope with a write mask of 0 tests without altering the buffer.
            // Pixels that fail keep their stencil value.
            stencil.m_FrontTestFunc = qeGraphics::COMPARE_FUNC_EQUAL;
            stencil.m_FrontOpFail = qeGraphics::STENCIL_OP_KEEP;
            // Replacing on a depth failure too makes the stencil shape independent of the depth
            // test: a clipper leaves the same mask whether or not its pixels are hidden.
            stencil.m_FrontOpDepthFail = qeGraphics::STENCIL_OP_REPLACE;
            stencil.m_FrontOpPass = qeGraphics::STENCIL_OP_REPLACE;
            stencil.m_Ref = scope->m_Reference;
            stencil.m_RefMask = scope->m_TestMask;
            stencil.m_BufferMask = scope->m_WriteMask;
            // The low four bits are the colour channels to write, so a mask of 0 draws into the
            // stencil buffer without showing. They share this field with the clear flag, which is
            // why the mask is cut to 0xF before the flag is added.
            stencil.m_Flags = scope->m_ColorMask & 0xF;
            // The first clipped draw of a pass clears the stencil buffer and takes the flag down,
            // so that later draws keep the masks written since. CompGuiRenderNodes raises the flag
            // again for every pass. Because this call changes the context, it must be made in
            // drawing order and once for each draw.
            if (context->m_FirstClippingDraw)
            {
                context->m_FirstClippingDraw = false;
                stencil.m_Flags |= qeRender::STENCIL_FLAG_CLEAR_BUFFER;
            }
        }
        else
        {
            // The test is stated with values that let each pixel through and keep the buffer as it
            // is, with all four colour channels on. An unclipped draw between clipped ones
            // therefore leaves the mask intact.
            stencil.m_FrontTestFunc = qeGraphics::COMPARE_FUNC_ALWAYS;
            stencil.m_FrontOpFail = qeGraphics::STENCIL_OP_KEEP;
            stencil.m_FrontOpDepthFail = qeGraphics::STENCIL_OP_KEEP;
            stencil.m_FrontOpPass = qeGraphics::STENCIL_OP_KEEP;
            stencil.m_Ref = 0;
            stencil.m_RefMask = 0xFF;
            stencil.m_BufferMask = 0xFF;
            stencil.m_Flags = 0xF;
        }
    }

    // A new render object for a batch starting at `node`; 0 when the world
    // has no room left (its capacity follows the scenes' node counts).
    static qeRender::DrawObject* BeginDraw(GuiWorld* world, GuiRenderContext* context, qeGui::HScene scene, qeGui::HNode node,
                                           const qeGui::StencilScope* scope, uint32_t primitive)
    {
        // Checked before anything changes, so a refused batch uses up neither an object nor a draw
        // number. Callers must test for null and return without pushing vertices, since no draw
        // would cover them.
        if (world->m_GuiRenderObjects.Full())
            return 0;
        world->m_GuiRenderObjects.SetSize(world->m_GuiRenderObjects.Size() + 1);
        GuiRenderObject& object = world->m_GuiRenderObjects.Back();
        object.m_RenderObject.Init();
        // The number comes from the counter that RenderTextNodes also takes from. Geometry and
        // text of a scene are thereby numbered in one sequence, in the order their batches are
        // met.
        object.m_SortOrder = world->m_DrawCount++;
        qeRender::DrawObject* draw = &object.m_RenderObject;
        qeRender::HMaterial material = GuiNodeMaterial(scene, node);
        draw->m_Material = material ? material : (qeRender::HMaterial)context->m_Material;
        draw->m_VertexBuffers[0] = world->m_VertexBuffer;
        draw->m_VertexDeclarations[0] = world->m_VertexDeclaration;
        draw->m_PrimitiveType = primitive;
        // The draw covers what is pushed between here and EndDraw, counted in vertices. The
        // batches must therefore be built one after the other, with nothing else written to the
        // buffer in between.
        draw->m_VertexStart = world->m_ClientVertexBuffer.Size();
        qeGraphics::HTexture texture = NodeTexture(scene, node);
        // A node without a texture gets the world's white texture, so the same material can draw
        // it and its vertex colour remains as the result.
        draw->m_Textures[0] = texture ? texture : world->m_WhiteTexture;
        SetGuiBlendMode(draw, qeGui::GetNodeBlendMode(scene, node));
        if (RenderConstantSet* constants = (RenderConstantSet*)qeGui::GetNodeRenderConstants(scene, node))
            ApplyRenderConstantSet(draw, constants);

        draw->m_Flags |= qeRender::DRAW_OBJECT_FLAG_SET_STENCIL_TEST;
        SetGuiStencil(context, scope, &draw->m_StencilTestParams);
        return draw;
    }

    // Closes the range opened by BeginDraw. Must follow the last vertex of the batch, and any cut
    // of the buffer back to a smaller size. A batch that pushed nothing ends with a count of 0.
    static void EndDraw(GuiWorld* world, qeRender::DrawObject* draw)
    {
        draw->m_VertexCount = world->m_ClientVertexBuffer.Size() - draw->m_VertexStart;
    }

    // Makes room for `count` more vertices, growing by at least 128 so that a row of small batches
    // does not reallocate each time. With 3 left and 10 needed the capacity grows by 128; with 50
    // left and 200 needed, by 200. Growing may move the array, so pointers into it must be fetched
    // after this call.
    static void Reserve(GuiWorld* world, uint32_t count)
    {
        if (world->m_ClientVertexBuffer.Remaining() < count)
            world->m_ClientVertexBuffer.OffsetCapacity((int32_t)(count > 128 ? count : 128));
    }

    // What a box node draws from: its frame coordinates, flips, page and geometry.
    struct BoxFrame
    {
        const float*                               m_Coords;      // 8 floats, or null
        const qeGameSystemYDF::SpriteGeometry* m_Geometry;
        float                                      m_PageIndex;
        bool                                       m_FlipH;
        bool                                       m_FlipV;
    };

    // Reads the frame in two independent parts: coordinates with their flips come from the node's
    // animation, page and geometry from the texture set. A node may have the first without the
    // second, as when its texture is no set.
    static void GetBoxFrame(qeGui::HScene scene, qeGui::HNode node, const TextureSetResource* set, BoxFrame* out)
    {
        // The early returns below rely on this: they leave page 0, no flips and no geometry, which
        // the renderers draw as a plain rectangle.
        memset(out, 0, sizeof(*out));
        out->m_Coords = qeGui::GetNodeAnimationFrameCoords(scene, node);
        if (out->m_Coords)
            qeGui::GetNodeFlipbookAnimFlip(scene, node, &out->m_FlipH, &out->m_FlipV);
        int32_t frame = qeGui::GetNodeAnimationFrame(scene, node);
        if (!set || !set->m_TextureSet || frame < 0)
            return;
        const qeGameSystemYDF::TextureSet* desc = set->m_TextureSet;
        if ((uint32_t)frame >= desc->m_FrameIndices.m_Count)
            return;
        // The frame number is not itself the place in the tables. It picks an entry of
        // `m_FrameIndices`, and that value then picks the page and the geometry. Each step is
        // checked against its own table, and a missing page index counts as page 0.
        uint32_t index = desc->m_FrameIndices[frame];
        out->m_PageIndex = index < desc->m_PageIndices.m_Count ? (float)desc->m_PageIndices[index] : 0.0f;
        // A geometry without vertices (a script's atlas may give indices
        // only) has nothing to draw: the node draws its frame rectangle.
        if (index < desc->m_Geometries.m_Count && desc->m_Geometries[index].m_Vertices.m_Count >= 2)
            out->m_Geometry = &desc->m_Geometries[index];
    }

    // Margins are ordered as BoxGrid uses them: x left, y top, z right, w bottom. CalcVertexCount
    // and RenderBoxNodes must both decide through this function, as the reserved count depends on
    // the answer.
    static bool UsesSlice9(const qeVMath::Vector4& slice)
    {
        return slice.x + slice.y + slice.z + slice.w != 0.0f;
    }

    // The cases mirror the branches of RenderBoxNodes and must change with them. A plain rectangle
    // is two triangles, 6 vertices; a geometry gives one vertex per index; the grid is 9 cells of
    // 6 vertices, 54, even when the margins are zero.
    static uint32_t BoxVertexCount(bool textured, bool slice9, const BoxFrame& frame)
    {
        if (!slice9 && !frame.m_Coords)
            return 6;
        if (!textured)
            return 6;
        if (!slice9 && frame.m_Geometry)
            return frame.m_Geometry->m_Indices.m_Count;
        return 54;
    }

    // Adds up what RenderBoxNodes will push for the batch, so that it can reserve once. `textured`
    // holds for the whole batch because the key compares textures, but frame, geometry and margins
    // belong to the node and are read for each entry.
    uint32_t CalcVertexCount(qeGui::HScene scene, bool textured, const qeGui::RenderEntry* entries, uint32_t count)
    {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            qeGui::HNode node = entries[i].m_Node;
            const TextureSetResource* set;
            NodeTextureResource(scene, node, &set);
            BoxFrame frame;
            GetBoxFrame(scene, node, set, &frame);
            sum += BoxVertexCount(textured, UsesSlice9(qeGui::GetNodeSlice9(scene, node)), frame);
        }
        return sum;
    }

    // `x` and `y` lie on the node's unit square; the transform carries size, pivot and place, so 0
    // and 1 become the node's edges. There must be room for the vertex: the callers reserve for
    // the batch beforehand.
    static inline void PushVertex(GuiWorld* world, const qeVMath::Matrix4& transform, float x, float y, float u, float v,
                                  const float color[4], float page)
    {
        qeVMath::Vector4 p = transform * qeVMath::Vector4(x, y, 0.0f, 1.0f);
        GuiVertex vertex = {{p.x, p.y, p.z}, {u, v}, {color[0], color[1], color[2], color[3]}, page};
        world->m_ClientVertexBuffer.Push(vertex);
    }

    // The alpha is the opacity the scene passed with the entry, not the colour property's own w,
    // so the w is not multiplied in here. The colour channels are passed on without being scaled
    // by alpha.
    static void NodeColor(qeGui::HScene scene, qeGui::HNode node, float opacity, float out[4])
    {
        qeVMath::Vector4 color = qeGui::GetNodeProperty(scene, node, qeGui::PROPERTY_COLOR);
        out[0] = color.x;
        out[1] = color.y;
        out[2] = color.z;
        out[3] = opacity;
    }

    // A frame may lie turned by a quarter in its atlas. Upright corners such as {0,0, 0,1, 1,1,
    // 1,0} have the same v at the two upper corners (`tc[3]` and `tc[5]` are both 1), which gives
    // false. Turned ones such as {0,1, 1,1, 1,0, 0,0} have 1 and 0 there, and differ in `tc[0]`
    // and `tc[4]` as well, which gives true.
    static bool FrameRotated(const float* tc)
    {
        return tc[0] != tc[4] && tc[3] != tc[5];
    }

    // Reverses the four grid lines in place: {0, 0.1, 0.8, 1} becomes {1, 0.8, 0.1, 0}. The inner
    // lines have to move with the outer ones, or a flipped node would pair its borders with the
    // wrong part of the texture.
    static void Swap(float* line, bool reverse)
    {
        if (!reverse)
            return;
        float a = line[0], b = line[1];
        line[0] = line[3];
        line[1] = line[2];
        line[2] = b;
        line[3] = a;
    }

    // Draws the node as three by three cells. Four lines across and four up are worked out twice,
    // in the texture (U, V) and on the unit square (X, Y), then joined cell by cell. With zero
    // margins the outer cells have no area and the middle one covers the node, which is how a
    // frame without geometry is drawn.
    static void BoxGrid(GuiWorld* world, qeGui::HScene scene, qeGui::HNode node, const qeVMath::Matrix4& transform, const float color[4],
                        const BoxFrame& frame, const qeVMath::Vector4& slice, float width, float height)
    {
        // Frame coordinates hold u, v pairs for the lower left, upper left, upper right and lower
        // right corner, in that order. This one spans the whole texture, for a sliced node that
        // has no animation frame.
        static const float FULL[8] = {0, 0, 0, 1, 1, 1, 1, 0};
        const float* tc = frame.m_Coords ? frame.m_Coords : FULL;
        bool rotated = frame.m_Coords && FrameRotated(tc);
        bool fh = frame.m_FlipH, fv = frame.m_FlipV;
        float U[4], V[4];
        if (!rotated)
        {
            // Margins are in texture pixels, so dividing by the source size turns them into
            // texture coordinates. With a width of 64, a left margin of 8 and a right one of 16
            // over the full texture, U is 0, 0.125, 0.75, 1.
            U[0] = tc[0]; U[1] = tc[0] + slice.x / width; U[2] = tc[4] - slice.z / width; U[3] = tc[4];
            V[0] = tc[1]; V[1] = tc[1] + slice.w / height; V[2] = tc[3] - slice.y / height; V[3] = tc[3];
            Swap(U, fh);
            Swap(V, fv);
        }
        else
        {
            // In a turned frame u runs up the node and v runs across it. U therefore takes the
            // bottom and top margins and V the left and right ones. V falls from `tc[1]` to
            // `tc[5]`, hence the reversed signs. For the same reason the vertical flip reverses U
            // and the horizontal one V.
            U[0] = tc[0]; U[1] = tc[0] + slice.w / width; U[2] = tc[2] - slice.y / width; U[3] = tc[2];
            V[0] = tc[1]; V[1] = tc[1] - slice.x / height; V[2] = tc[5] + slice.z / height; V[3] = tc[5];
            Swap(U, fv);
            Swap(V, fh);
        }
        qeVMath::Vector3 size = qeGui::GetNodeSize(scene, node);
        // On the node the same margins are measured against its own size, so borders keep their
        // thickness when the node is stretched: 8 on a width of 200 is 0.04 of the square. A size
        // of nearly zero gives a factor of 0 instead of a division by zero.
        float sx = size.x > 0.001f ? 1.0f / size.x : 0.0f;
        float sy = size.y > 0.001f ? 1.0f / size.y : 0.0f;
        // A flipped node shows the texture's right border on its left side, so the left column
        // must take the right margin's width, and the other way round. Y does the same with bottom
        // and top.
        float X[4] = {0.0f, (fh ? slice.z : slice.x) * sx, 1.0f - (fh ? slice.x : slice.z) * sx, 1.0f};
        float Y[4] = {0.0f, (fv ? slice.y : slice.w) * sy, 1.0f - (fv ? slice.w : slice.y) * sy, 1.0f};
        // The 16 grid points are transformed once, as `P[row][column]`, and shared by the cells.
        // Neighbouring cells thus use identical positions and show no seams.
        qeVMath::Vector4 P[4][4];
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
                P[j][i] = transform * qeVMath::Vector4(X[i], Y[j], 0.0f, 1.0f);
        for (int j = 0; j < 3; ++j)
        {
            for (int i = 0; i < 3; ++i)
            {
                const qeVMath::Vector4* corners[4] = {&P[j][i], &P[j][i + 1], &P[j + 1][i + 1], &P[j + 1][i]};
                float uv[4][2];
                if (!rotated)
                {
                    uv[0][0] = U[i];     uv[0][1] = V[j];
                    uv[1][0] = U[i + 1]; uv[1][1] = V[j];
                    uv[2][0] = U[i + 1]; uv[2][1] = V[j + 1];
                    uv[3][0] = U[i];     uv[3][1] = V[j + 1];
                }
                else
                {
                    // The row picks u and the column picks v, the reverse of the upright case,
                    // since U and V were laid along the other axes above.
                    uv[0][0] = U[j];     uv[0][1] = V[i];
                    uv[1][0] = U[j];     uv[1][1] = V[i + 1];
                    uv[2][0] = U[j + 1]; uv[2][1] = V[i + 1];
                    uv[3][0] = U[j + 1]; uv[3][1] = V[i];
                }
                // Two triangles that share the diagonal from corner 0 to corner 2, wound the same
                // way as CORNERS in RenderBoxNodes.
                static const int ORDER[6] = {0, 1, 2, 0, 2, 3};
                for (int k : ORDER)
                {
                    const qeVMath::Vector4& p = *corners[k];
                    GuiVertex vertex = {{p.x, p.y, p.z}, {uv[k][0], uv[k][1]}, {color[0], color[1], color[2], color[3]}, frame.m_PageIndex};
                    world->m_ClientVertexBuffer.Push(vertex);
                }
            }
        }
    }

    // Pushes the frame's own outline in place of its rectangle, one vertex for each index, which
    // is the count that BoxVertexCount reserved. GetBoxFrame has made sure that at least one x, y
    // pair exists, so vertex 0 can be read.
    static void BoxGeometry(GuiWorld* world, const qeVMath::Matrix4& transform, const float color[4], const BoxFrame& frame)
    {
        const qeGameSystemYDF::SpriteGeometry* g = frame.m_Geometry;
        uint32_t vertex_count = g->m_Vertices.m_Count / 2;
        bool mirror = frame.m_FlipH != frame.m_FlipV;
        float sx = frame.m_FlipH ? -1.0f : 1.0f;
        float sy = frame.m_FlipV ? -1.0f : 1.0f;
        for (uint32_t k = 0; k < g->m_Indices.m_Count; ++k)
        {
            uint32_t v = g->m_Indices[k];
            // A single flip turns the winding: walk the vertices backwards.
            if (mirror)
                v = vertex_count - 1 - v;
            // An index outside the vertices or their texture coordinates falls back to vertex 0.
            // The vertex is still pushed, not skipped, so the triangles after it keep their
            // grouping by three.
            if (v >= vertex_count || 2 * v + 1 >= g->m_Uvs.m_Count)
                v = 0;
            // Positions are centred on 0, so after the pivot is taken off and the flip applied,
            // 0.5 moves them onto the unit square. With a pivot of 0, x = -0.5 gives 0, and 1 when
            // flipped.
            float x = (g->m_Vertices[2 * v] - g->m_PivotX) * sx + 0.5f;
            float y = (g->m_Vertices[2 * v + 1] - g->m_PivotY) * sy + 0.5f;
            float u = g->m_Uvs.m_Count > 2 * v + 1 ? g->m_Uvs[2 * v] : 0.0f;
            float w = g->m_Uvs.m_Count > 2 * v + 1 ? g->m_Uvs[2 * v + 1] : 0.0f;
            PushVertex(world, transform, x, y, u, w, color, frame.m_PageIndex);
        }
    }

    // Draws a batch of box nodes as one triangle list. Each node takes one of three forms: a plain
    // rectangle, the frame's own geometry, or the slice-9 grid. `entries` must hold at least one
    // entry, as the first supplies the draw's state.
    void RenderBoxNodes(qeGui::HScene scene, const qeGui::RenderEntry* entries, const qeVMath::Matrix4* transforms, const float* opacities,
                        const qeGui::StencilScope** scopes, uint32_t count, GuiRenderContext* context)
    {
        GuiWorld* world = context->m_World;
        qeGui::HNode first = entries[0].m_Node;
        qeRender::DrawObject* draw = BeginDraw(world, context, scene, first, scopes[0], qeGraphics::PRIMITIVE_TRIANGLES);
        if (!draw)
            return;
        const TextureSetResource* set;
        const TextureResource* texture = NodeTextureResource(scene, first, &set);
        bool textured = texture && texture->m_Texture;
        Reserve(world, CalcVertexCount(scene, textured, entries, count));
        // The size of the source image, in which the slice-9 margins are given. It is read once,
        // from the first node, because the batch shares one texture.
        float width = textured ? (float)texture->m_OriginalWidth : 1.0f;
        float height = textured ? (float)texture->m_OriginalHeight : 1.0f;
        // Without a source size the slice-9 texture lines cannot be placed:
        // such a texture is drawn as though it were one texel.
        if (width <= 0.0f || height <= 0.0f)
            width = height = 1.0f;
        // Serves for positions and texture coordinates alike: a plain box shows the whole texture
        // over its unit square.
        static const float CORNERS[6][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
        for (uint32_t i = 0; i < count; ++i)
        {
            qeGui::HNode node = entries[i].m_Node;
            float color[4];
            NodeColor(scene, node, opacities[i], color);
            // Read again for each node: the batch shares a texture, but the key does not compare
            // texture sets, and the frame is looked up in the node's own.
            NodeTextureResource(scene, node, &set);
            BoxFrame frame;
            GetBoxFrame(scene, node, set, &frame);
            qeVMath::Vector4 slice = qeGui::GetNodeSlice9(scene, node);
            bool slice9 = UsesSlice9(slice);
            // Margins are ignored when there is no texture, as a box in one colour looks the same
            // with or without them. The last branch also takes frames that have neither margins
            // nor geometry, and sliced nodes without a frame.
            if ((!slice9 && !frame.m_Coords) || !textured)
            {
                for (const float* c : CORNERS)
                    PushVertex(world, transforms[i], c[0], c[1], c[0], c[1], color, 0.0f);
            }
            else if (!slice9 && frame.m_Geometry)
                BoxGeometry(world, transforms[i], color, frame);
            else
                BoxGrid(world, scene, node, transforms[i], color, frame, slice, width, height);
        }
        EndDraw(world, draw);
    }

    // An upper bound for one pie node. The loop emits at most `steps` + 1 points and 4 rectangle
    // corners, two vertices for each, and two more for the doubled ends: (steps + 5) * 2 + 2 = 2 *
    // steps + 12. A perimeter of 32 gives 76, and anything up to 4 gives 20.
    uint32_t ComputeRequiredVertices(uint32_t perimeter_vertices)
    {
        return (perimeter_vertices > 4 ? perimeter_vertices : 4) * 2 + 12;
    }

    // cos from a 128-entry table, interpolated; the angle wraps every 2 pi.
    static float TableCos(float angle)
    {
        // The 129th entry repeats the first, so that interpolating in the last interval can read
        // `entry + 1` without wrapping.
        static float table[129];
        static bool ready = false;
        if (!ready)
        {
            for (int k = 0; k < 128; ++k)
                table[k] = cosf(2.0f * GUI_PI * (float)k / 128.0f);
            table[128] = table[0];
            ready = true;
        }
        // 65536 steps per turn: the cast wraps negative and large angles.
        uint16_t index = (uint16_t)(int32_t)(angle * 10430.378350470453f);
        // The upper 7 of the 16 bits choose one of 128 entries, the lower 9 the place between it
        // and the next. A quarter turn is step 16384, entry 32 with nothing left over; minus a
        // quarter turn wraps to 49152, entry 96.
        uint32_t entry = index >> 9;
        float t = (float)(index & 511) / 512.0f;
        return table[entry] + (table[entry + 1] - table[entry]) * t;
    }

    // Turns a point of the unit square into texture coordinates inside the node's frame, by
    // interpolating between opposite edges. Without a frame the point itself is the coordinate,
    // which shows the whole texture.
    static void PieUV(const float* tc, bool rotated, bool fh, bool fv, float fx, float fy, float* u, float* v)
    {
        if (!tc)
        {
            *u = fx;
            *v = fy;
            return;
        }
        float u0, u1, v0, v1;
        if (!rotated)
        {
            u0 = tc[0]; u1 = tc[4]; v0 = tc[1]; v1 = tc[3];
            if (fh) { float t = u0; u0 = u1; u1 = t; }
            if (fv) { float t = v0; v0 = v1; v1 = t; }
            *u = u0 + (u1 - u0) * fx;
            *v = v0 + (v1 - v0) * fy;
        }
        else
        {
            // For a turned frame the axes change places: u follows `fy`, v follows `fx`, and the
            // flips change with them. With corners {0,1, 1,1, 1,0, 0,0} the point (0.25, 0.75)
            // gives u = 0.75 and v = 1 - 0.25 = 0.75.
            u0 = tc[0]; u1 = tc[4]; v0 = tc[1]; v1 = tc[5];
            if (fv) { float t = u0; u0 = u1; u1 = t; }
            if (fh) { float t = v0; v0 = v1; v1 = t; }
            *u = u0 + (u1 - u0) * fy;
            *v = v0 + (v1 - v0) * fx;
        }
    }

    // Draws a batch of pies as one triangle strip. Each point of a pie's arc gives an outer vertex
    // and then an inner one, and the pies are joined by doubled end vertices. `entries` must hold
    // at least one entry.
    void RenderPieNodes(qeGui::HScene scene, const qeGui::RenderEntry* entries, const qeVMath::Matrix4* transforms, const float* opacities,
                        const qeGui::StencilScope** scopes, uint32_t count, GuiRenderContext* context)
    {
        GuiWorld* world = context->m_World;
        qeRender::DrawObject* draw = BeginDraw(world, context, scene, entries[0].m_Node, scopes[0], qeGraphics::PRIMITIVE_TRIANGLE_STRIP);
        if (!draw)
            return;
        uint32_t required = 0;
        for (uint32_t i = 0; i < count; ++i)
            required += ComputeRequiredVertices(qeGui::GetNodePerimeterVertices(scene, entries[i].m_Node));
        Reserve(world, required);
        for (uint32_t i = 0; i < count; ++i)
        {
            qeGui::HNode node = entries[i].m_Node;
            qeVMath::Vector3 size = qeGui::GetNodeSize(scene, node);
            // A node without width shows nothing, and its inner radius is divided by this width
            // below. Skipping it pushes no vertices, so the strip runs on from the node before.
            if (fabsf(size.x) < 0.001f)
                continue;
            float color[4];
            NodeColor(scene, node, opacities[i], color);
            const TextureSetResource* set;
            NodeTextureResource(scene, node, &set);
            BoxFrame frame;
            GetBoxFrame(scene, node, set, &frame);
            const float* tc = frame.m_Coords;
            bool rotated = tc && FrameRotated(tc);

            uint32_t perimeter = qeGui::GetNodePerimeterVertices(scene, node);
            uint32_t limit = ComputeRequiredVertices(perimeter);
            uint32_t steps = perimeter > 4 ? perimeter : 4;
            float step = 2.0f * GUI_PI / (float)steps;
            float fill_degrees = qeGui::GetNodePieFillAngle(scene, node);
            // Angles beyond a full turn are cut to 360 degrees, whatever their sign; the sign
            // itself is kept in `mirror`, so a negative angle runs the other way round.
            float fill = fminf(fabsf(fill_degrees), 360.0f) * GUI_PI / 180.0f;
            // A full turn is `steps` segments; in floats fill / step can land
            // just above that for large perimeters, and the extra segment
            // would pass the reserved count.
            uint32_t segments = (uint32_t)floorf(fill / step + 0.999f);
            if (segments > steps)
                segments = steps;
            // A perimeter of 32 has steps of 11.25 degrees. A fill of 90 degrees gives floor(8 +
            // 0.999) = 8 segments and 9 points; 100 degrees gives floor(8.89 + 0.999) = 9 segments
            // and 10 points. A fill of 0 leaves one point, whose vertices enclose no area.
            uint32_t points = segments + 1;
            // The inner radius in units of the unit square, where the outer one is 0.5: a radius
            // of 25 on a width of 100 gives 0.25. It is measured against the width alone, so on a
            // node that is not square the hole is stretched just as the outer edge is.
            float r = qeGui::GetNodeInnerRadius(scene, node) / size.x;
            bool rectangle = qeGui::GetNodeOuterBounds(scene, node) == qeGui::PIEBOUNDS_RECTANGLE;
            float mirror = fill_degrees < 0.0f ? -1.0f : 1.0f;

            uint32_t start = world->m_ClientVertexBuffer.Size();
            float corner = GUI_PI / 4.0f;
            float last = 0.0f;
            GuiVertex inner_vertex = {};
            // `k` moves on inside the loop and not on a round that inserts a corner. The point
            // that was due then is emitted on a later round.
            for (uint32_t k = 0; k < points;)
            {
                // The last point takes the fill angle itself instead of a multiple of the step, so
                // the pie ends where asked: at 100 degrees in the example above, not at 101.25.
                float a = k + 1 == points ? fill : (float)k * step;
                // A rectangular pie needs a point at each corner the fill passes, at 45, 135, 225
                // and 315 degrees, or the segment across it would cut the corner off. The next
                // would be at 405 degrees, beyond a full turn, so no more than four are inserted,
                // the number ComputeRequiredVertices allows for.
                bool at_corner = rectangle && corner > last && a >= corner;
                if (at_corner)
                {
                    a = corner;
                    corner += GUI_PI / 2.0f;
                }
                else
                    ++k;
                last = a;
                float angle = a * mirror;
                float c = TableCos(angle);
                // The sine, from the same table: a sine is the cosine a quarter turn earlier.
                float s = TableCos(angle - GUI_PI / 2.0f);
                // The distance from the centre to the outer edge. For a rectangle the ray is
                // stretched until its larger component is 0.5: at 0 degrees it is 0.5 and reaches
                // (1, 0.5), at 45 degrees about 0.707 and reaches the corner (1, 1). The inner
                // edge stays round in both cases.
                float e = rectangle ? 0.5f / fmaxf(fabsf(c), fabsf(s)) : 0.5f;
                float f[2][2] = {{0.5f + c * e, 0.5f + s * e}, {0.5f + c * r, 0.5f + s * r}};
                for (int which = 0; which < 2; ++which)
                {
                    float u, v;
                    PieUV(tc, rotated, frame.m_FlipH, frame.m_FlipV, f[which][0], f[which][1], &u, &v);
                    qeVMath::Vector4 p = transforms[i] * qeVMath::Vector4(f[which][0], f[which][1], 0.0f, 1.0f);
                    GuiVertex vertex = {{p.x, p.y, p.z}, {u, v}, {color[0], color[1], color[2], color[3]}, frame.m_PageIndex};
                    // The strip's first and last vertices come twice: the
                    // degenerate triangles join the nodes of one batch.
                    if (which == 0 && world->m_ClientVertexBuffer.Size() == start)
                        world->m_ClientVertexBuffer.Push(vertex);
                    world->m_ClientVertexBuffer.Push(vertex);
                    inner_vertex = vertex;
                }
            }
            // The last inner vertex a second time. With the doubled first vertex a node adds 2 *
            // points + 2 vertices, an even number, so the next node's strip starts with the same
            // winding.
            world->m_ClientVertexBuffer.Push(inner_vertex);
            // Holds the loop to the bound in ComputeRequiredVertices. Going back to `start` drops
            // this node whole and leaves the batch's earlier nodes as they were.
            if (world->m_ClientVertexBuffer.Size() - start > limit)
            {
                qeLogError("Pie node emitted %u vertices, more than its %u", world->m_ClientVertexBuffer.Size() - start, limit);
                world->m_ClientVertexBuffer.SetSize(start);
            }
        }
        EndDraw(world, draw);
    }

    // Packs the order into 24 bits so that comparing the numbers compares scene order first, then
    // world, then draw number. The draw number has the low 13 bits, the world 7, and 4 are left
    // for the scene order. Scene order 2, world 1, draw 5 gives (2 * 128 + 1) * 8192 + 5 =
    // 2105349. Higher bits are cut off, so draw 8192 counts as 0.
    uint32_t GuiEntryOrder(qeGui::HScene scene, const GuiWorld* world, uint32_t sort_order)
    {
        uint32_t scene_order = qeGui::GetRenderOrder(scene);
        return ((((scene_order << 7) | (world->m_WorldIndex & 0x7F)) << 13) | (sort_order & 0x1FFF)) & 0xFFFFFF;
    }

    static void ReleaseTextLayout(void* layout)
    {
        if (layout)
            qeFont::ReleaseTextLayout((qeFont::TextLayout*)layout);
    }

    // Frees the layouts that were not asked for in the current text frame, or the whole cache with
    // `all`. NodeTextLayout stamps the entries it hands out, so this must run after the frame's
    // texts were laid out and before `m_TextFrame` changes; otherwise layouts still in use would
    // count as stale.
    void ReleaseGuiTextLayouts(GuiComponent* component, bool all)
    {
        qeHashTable<uint32_t, GuiTextLayout>& table = component->m_TextLayouts;
        if (table.Empty())
            return;
        // Deleted and hidden nodes are seen by their absence from the last
        // frame; the scene has no word for a node's deletion.
        qeArray<uint32_t> stale;
        qeHashTable<uint32_t, GuiTextLayout>::Iterator it = table.GetIterator();
        while (it.Next())
        {
            // Keys are collected here and erased in a second loop, so that the table does not
            // change while it is being iterated.
            if (all || it.GetValue().m_Frame != component->m_TextFrame)
            {
                ReleaseTextLayout(it.GetValue().m_Layout);
                stale.OffsetCapacity(1);
                stale.Push(it.GetKey());
            }
        }
        for (uint32_t key : stale)
        {
            // The node shows its layout to scripts; it must not keep a released one.
            qeGui::HNode node = (qeGui::HNode)key;
            // With `all` the scene is not touched, so the nodes keep their layout pointers; a
            // caller that goes on using the scene must not read them. Without it, a node that
            // still exists loses its pointer before the entry goes.
            if (!all && qeGui::IsNodeValid(component->m_Scene, node))
                qeGui::SetNodeTextLayout(component->m_Scene, node, 0, 0);
            table.Erase(key);
        }
    }

    // Hashes each input that shapes a layout. The fields go in one by one, not as a struct, so
    // that padding bytes cannot change the key. The font map counts by its address; the version is
    // added so that a font changed under the same address gets new layouts. Colour and height are
    // left out, so changing them does not cost a new layout.
    static uint64_t TextLayoutKey(const char* text, const void* map, int32_t version, const FontMapTextSettings& settings)
    {
        qeHashState64 state;
        qeHashInit64(&state, false);
        qeHashUpdateBuffer64(&state, text, (uint32_t)strlen(text));
        qeHashUpdateBuffer64(&state, &map, sizeof(map));
        qeHashUpdateBuffer64(&state, &version, sizeof(version));
        qeHashUpdateBuffer64(&state, &settings.m_Width, sizeof(settings.m_Width));
        qeHashUpdateBuffer64(&state, &settings.m_Leading, sizeof(settings.m_Leading));
        qeHashUpdateBuffer64(&state, &settings.m_Tracking, sizeof(settings.m_Tracking));
        qeHashUpdateBuffer64(&state, &settings.m_StyleHash, sizeof(settings.m_StyleHash));
        uint8_t line_break = settings.m_LineBreak ? 1 : 0;
        qeHashUpdateBuffer64(&state, &line_break, sizeof(line_break));
        return qeHashFinal64(&state);
    }

    // The node's layout from the component's cache, remade when its key changed.
    static qeFont::TextLayout* NodeTextLayout(GuiComponent* component, qeGui::HScene scene, qeGui::HNode node, FontResource* font,
                                              const char* text, float width, uint64_t* out_key)
    {
        qeRender::HFontMap map = GetFontResourceFontMap(font);
        int32_t version = GetFontResourceVersion(font);
        FontMapTextSettings settings;
        settings.m_Width = width;
        settings.m_Leading = qeGui::GetNodeTextLeading(scene, node);
        settings.m_Tracking = qeGui::GetNodeTextTracking(scene, node);
        settings.m_StyleHash = qeGui::GetNodeStyle(scene, node);
        settings.m_LineBreak = qeGui::GetNodeLineBreak(scene, node);
        uint64_t key = TextLayoutKey(text, map, version, settings);
        qeHashTable<uint32_t, GuiTextLayout>& table = component->m_TextLayouts;
        GuiTextLayout* entry = table.Get(node);
        *out_key = key;
        // The layout pointer is tested too, so an entry whose layout could not be made is tried
        // again on the next call instead of being taken as a match.
        if (entry && entry->m_Key == key && entry->m_Layout)
        {
            // The stamp keeps the entry through the next ReleaseGuiTextLayouts, and is needed on a
            // match as much as on a new layout.
            entry->m_Frame = component->m_TextFrame;
            return (qeFont::TextLayout*)entry->m_Layout;
        }
        if (!entry)
        {
            if (table.Full())
                table.OffsetCapacity(16);
            // The entry is put in empty and then fetched, so a new node and a changed one go on
            // along the same path. The release below passes over the null layout.
            GuiTextLayout empty = {0, 0, 0};
            table.Put(node, empty);
            entry = table.Get(node);
        }
        // From here until GetGuiNodeTextLayout sets the new pointer, the node may still hold the
        // released layout. Nothing in between may read it from the scene.
        ReleaseTextLayout(entry->m_Layout);
        entry->m_Layout = NewFontMapTextLayout(map, text, settings);
        entry->m_Key = key;
        entry->m_Frame = component->m_TextFrame;
        return (qeFont::TextLayout*)entry->m_Layout;
    }

    // Used both for drawing and for a request outside it, so the two share one cached layout.
    // Gives null for empty text and for a node without a usable font. The layout width is the
    // node's own x size, without the minimum that RenderTextNodes applies to its draw parameters.
    qeFont::TextLayout* GetGuiNodeTextLayout(GuiComponent* component, qeGui::HScene scene, qeGui::HNode node)
    {
        const char* text = qeGui::GetNodeText(scene, node);
        FontResource* font = GuiFontResource(qeGui::GetNodeFontObject(scene, node));
        qeFont::TextLayout* layout = 0;
        uint64_t key = 0;
        if (text && text[0] && font && GetFontResourceFontMap(font))
            layout = NodeTextLayout(component, scene, node, font, text, qeGui::GetNodeSize(scene, node).x, &key);
        // Also written when there is no layout, so a node whose text was emptied does not keep its
        // old pointer. Its cache entry is not stamped in that case, and the next
        // ReleaseGuiTextLayouts frees it.
        qeGui::SetNodeTextLayout(scene, node, layout, layout ? key : 0);
        return layout;
    }

    // Brings a text node's layout up to date without drawing it. The component is found through
    // the scene's user data; a scene without one and nodes of other types are left alone.
    void CompGuiUpdateNodeTextLayout(qeGui::HScene scene, qeGui::HNode node)
    {
        GuiComponent* component = (GuiComponent*)qeGui::GetSceneUserData(scene);
        if (component && qeGui::GetNodeType(scene, node) == qeGui::NODE_TYPE_TEXT)
            GetGuiNodeTextLayout(component, scene, node);
    }

    // Whether `material` is that of the built-in text material as the engine
    // ships it: the material the factory holds at its path, made from the
    // same compiled bytes as the engine's own copy. A game's own file at the
    // path (the built-ins unmounted, or the game built without them) is a
    // material of its own, as is a copy under another path. Looked up on
    // every draw: a reload, or a release and a new load, changes what the
    // path holds.
    static bool IsShippedTextMaterial(const GuiComponentContext* context, qeRender::HMaterial material)
    {
        // Without a known hash or material type there is nothing to compare with, so a font keeps
        // its own material.
        if (!context->m_BuiltinTextDataHash || !context->m_MaterialType)
            return false;
        static const uint64_t path_hash = qeHashString64(BUILTIN_TEXT_MATERIAL_PATH);
        qeResource::ResourceDescriptor* descriptor = qeResource::FindByHash(context->m_Factory, path_hash);
        // The type is checked before the cast below, since the descriptor gives its resource as an
        // untyped pointer.
        if (!descriptor || qeResource::DescriptorGetType(descriptor) != context->m_MaterialType)
            return false;
        const MaterialResource* resource = (const MaterialResource*)qeResource::DescriptorGetResource(descriptor);
        return resource && resource->m_Material == material && resource->m_DataHash == context->m_BuiltinTextDataHash;
    }

    // The GUI variant of the built-in text material, got on first need from
    // what the resources hold at its path; null, with nothing logged, when
    // they hold nothing there (Get would warn about the file).
    static MaterialResource* GuiTextMaterial(GuiComponentContext* context)
    {
        if (context->m_GuiTextMaterialTried)
            return context->m_GuiTextMaterial;
        // Set before the attempt, so a failure counts as the answer and the resources are not
        // searched again for each text node on each frame.
        context->m_GuiTextMaterialTried = true;
        void* data = 0;
        uint32_t size = 0;
        if (qeResource::GetRaw(context->m_Factory, GUI_TEXT_MATERIAL_PATH, &data, &size) != qeResource::RESULT_OK)
            return 0;
        void* resource = 0;
        if (qeResource::CreateResource(context->m_Factory, GUI_TEXT_MATERIAL_PATH, data, size, &resource) == qeResource::RESULT_OK)
            context->m_GuiTextMaterial = (MaterialResource*)resource;
        // The raw bytes belong to this function once GetRaw succeeds, so they are freed whether or
        // not a resource could be made from them.
        free(data);
        return context->m_GuiTextMaterial;
    }

    // The material a text node draws with: the node's, else its font's. The
    // built-in text material is tagged "text", a pass after the whole GUI;
    // its GUI variant, tagged "gui", puts the text's render list entries
    // among the scene's boxes and pies, where their order (the draw number
    // of the text's batch) places them by layer and tree order. A font with
    // a material of its own keeps it, and the pass its tags choose; so does
    // a font over the built-in text material when the resources hold no GUI
    // variant.
    static qeRender::HMaterial TextNodeMaterial(GuiComponentContext* context, qeGui::HScene scene, qeGui::HNode node,
                                                qeRender::HFontMap map)
    {
        if (qeRender::HMaterial own = GuiNodeMaterial(scene, node))
            return own;
        qeRender::HMaterial material = qeRender::GetFontMapMaterial(map);
        if (!context || !IsShippedTextMaterial(context, material))
            return material;
        // Read through the resource on every draw: a reload replaces its render material.
        MaterialResource* gui_text = GuiTextMaterial(context);
        return gui_text && gui_text->m_Material ? gui_text->m_Material : material;
    }

    // Hands each node of the batch to the font renderer. No render object is opened and nothing
    // goes into the world's vertex buffer; the batch takes part in the scene's order through the
    // draw number alone.
    static void RenderTextNodes(qeGui::HScene scene, const qeGui::RenderEntry* entries, const qeVMath::Matrix4* transforms,
                                const float* opacities, const qeGui::StencilScope** scopes, uint32_t count, GuiRenderContext* context)
    {
        GuiWorld* world = context->m_World;
        // Taken once for the batch, so its texts share one order, and taken even if no node turns
        // out to have text. It comes from the counter BeginDraw uses, which places the text
        // between the batches before and after it.
        uint32_t order = GuiEntryOrder(scene, world, world->m_DrawCount++);
        for (uint32_t i = 0; i < count; ++i)
        {
            qeGui::HNode node = entries[i].m_Node;
            qeFont::TextLayout* layout = GetGuiNodeTextLayout(context->m_Component, scene, node);
            if (!layout)
                continue;
            qeRender::HFontMap map = GetFontResourceFontMap(GuiFontResource(qeGui::GetNodeFontObject(scene, node)));
            qeVMath::Vector3 size = qeGui::GetNodeSize(scene, node);
            float width = size.x > 0.001f ? size.x : 1.0f;
            float height = size.y > 0.001f ? size.y : 1.0f;
            qeRender::DrawTextParams params;
            // A text node's transform is not scaled to its size (the scene
            // leaves text out of that): it already puts the lower left
            // corner of the node's box at the origin, as the font renderer
            // wants.
            params.m_WorldTransform = transforms[i];
            qeVMath::Vector4 color = qeGui::GetNodeProperty(scene, node, qeGui::PROPERTY_COLOR);
            params.m_FaceColor = qeVMath::Vector4(color.x, color.y, color.z, opacities[i]);
            qeVMath::Vector4 outline = qeGui::GetNodeProperty(scene, node, qeGui::PROPERTY_OUTLINE);
            qeVMath::Vector4 shadow = qeGui::GetNodeProperty(scene, node, qeGui::PROPERTY_SHADOW);
            // The face takes the opacity as its alpha, while outline and shadow keep an alpha of
            // their own that is scaled by it: an outline alpha of 0.5 at opacity 0.5 gives 0.25.
            // All three thus fade together with the node.
            params.m_OutlineColor = qeVMath::Vector4(outline.x, outline.y, outline.z, outline.w * opacities[i]);
            params.m_ShadowColor = qeVMath::Vector4(shadow.x, shadow.y, shadow.z, shadow.w * opacities[i]);
            params.m_Layout = layout;
            params.m_RenderOrder = order;
            params.m_LineBreak = qeGui::GetNodeLineBreak(scene, node);
            params.m_Leading = qeGui::GetNodeTextLeading(scene, node);
            params.m_Tracking = qeGui::GetNodeTextTracking(scene, node);
            params.m_Width = width;
            params.m_Height = height;
            // The pivot also decides the alignment, so text is set against the side or corner of
            // its box that the node is anchored by.
            LabelPivotInfo pivot = GetLabelPivotInfo((uint32_t)qeGui::GetNodePivot(scene, node));
            params.m_HorizontalAlign = pivot.m_HorizontalAlign;
            params.m_VerticalAlign = pivot.m_VerticalAlign;
            GuiBlendFactors(qeGui::GetNodeBlendMode(scene, node), &params.m_SourceBlendFactor, &params.m_DestinationBlendFactor);
            // Stated outside clippers too, as for the other draws: text would
            // otherwise keep the stencil test of the clipped draw before it.
            params.m_Flags |= qeRender::DRAW_TEXT_FLAG_STENCIL_TEST;
            SetGuiStencil(context, scopes[i], &params.m_StencilTestParams);
            if (RenderConstantSet* constants = (RenderConstantSet*)qeGui::GetNodeRenderConstants(scene, node))
            {
                uint32_t n = GetRenderConstantCount(constants);
                // The draw parameters have a fixed number of places; constants beyond it are left
                // out.
                if (n > qeRender::MAX_FONT_RENDER_CONSTANTS)
                    n = qeRender::MAX_FONT_RENDER_CONSTANTS;
                for (uint32_t k = 0; k < n; ++k)
                    params.m_RenderConstants[k] = GetRenderConstantAt(constants, k);
                params.m_NumRenderConstants = (uint8_t)n;
            }
            // The scene's material draws quads, not glyphs: text never takes it.
            qeRender::DrawText(context->m_RenderContext, map, TextNodeMaterial(world->m_Context, scene, node, map), 0, params);
        }
    }

    // Has the particle library fetch its emitters' data again after texture sets were recreated,
    // since emitters keep pointers to their textures. The count seen last is stored, so each
    // change costs one fetch. Without a particle context the count is not stored, and a context
    // made later still gets its fetch.
    void GuiFollowTextureSets(GuiWorld* world)
    {
        uint64_t recreates = GetTextureSetRecreateCount();
        if (!world->m_ParticleContext || recreates == world->m_FetchedRecreates)
            return;
        world->m_FetchedRecreates = recreates;
        qeParticle::RefetchResources(world->m_ParticleContext, world->m_DT, ParticleFxFetchEmitterData);
    }

    // Draws a batch of emitters as quads. The first loop places and updates the emitters and
    // counts their vertices, the second writes them after a single reserve. Texture, blend mode
    // and constants come from the first emitter and hold for the rest through `m_EmitterHash`.
    static void RenderParticlefxNodes(qeGui::HScene scene, const qeGui::RenderEntry* entries, const qeVMath::Matrix4* transforms,
                                      const float* opacities, const qeGui::StencilScope** scopes, uint32_t count,
                                      GuiRenderContext* context)
    {
        GuiWorld* world = context->m_World;
        qeParticle::HParticleContext particles = world->m_ParticleContext;
        const qeParticle::EmitterRenderData* first = (const qeParticle::EmitterRenderData*)entries[0].m_RenderData;
        if (!particles || !first)
            return;
        uint32_t limit = qeParticle::GetVertexBufferSize(world->m_MaxParticleCount, sizeof(GuiVertex));
        // The byte limit is shared by the particle batches of a pass, so what earlier batches used
        // is taken off. The comparison guards the unsigned subtraction: once the limit is reached
        // the budget is 0 instead of a huge number.
        uint32_t budget = limit > world->m_ParticleVertexBytesUsed ? limit - world->m_ParticleVertexBytesUsed : 0;
        qeRender::DrawObject* draw = BeginDraw(world, context, scene, entries[0].m_Node, scopes[0], qeGraphics::PRIMITIVE_TRIANGLES);
        if (!draw)
            return;
        // The place of the object BeginDraw has just added. The same number picks the constant set
        // for this draw further down.
        uint32_t slot = world->m_GuiRenderObjects.Size() - 1;
        // The particle library keeps the owner's texture as an opaque
        // pointer: the texture resource of the emitter's texture set.
        const TextureResource* texture = (const TextureResource*)first->m_Texture;
        // Replaces the texture BeginDraw took from the node, since the emitter brings its own.
        draw->m_Textures[0] = texture && texture->m_Texture ? texture->m_Texture : world->m_WhiteTexture;

        uint32_t total = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeParticle::EmitterRenderData* data = (const qeParticle::EmitterRenderData*)entries[i].m_RenderData;
            total += qeParticle::GetEmitterVertexCount(particles, data->m_Instance, data->m_EmitterIndex);
            qeGui::PlaceParticleInstance(particles, data->m_Instance, transforms[i]);
            qeParticle::UpdateEmitterRenderData(particles, data->m_Instance, data->m_EmitterIndex, world->m_DT);
        }
        // Reserves for whole vertices within the budget: 1000 bytes hold 25 vertices of 40 bytes,
        // however many the emitters ask for.
        uint32_t wanted = total < budget / sizeof(GuiVertex) ? total : budget / (uint32_t)sizeof(GuiVertex);
        Reserve(world, wanted);

        uint32_t start_bytes = world->m_ClientVertexBuffer.Size() * (uint32_t)sizeof(GuiVertex);
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeParticle::EmitterRenderData* data = (const qeParticle::EmitterRenderData*)entries[i].m_RenderData;
            // Reloaded since the update (its effect was rebuilt): nothing to
            // draw until the next update places it again.
            if (!data->m_Instance)
                continue;
            qeVMath::Vector4 color = qeGui::GetNodeProperty(scene, entries[i].m_Node, qeGui::PROPERTY_COLOR);
            color.w = opacities[i];
            // The buffer ends where the reserve or the budget ends, whichever comes first.
            uint32_t size = world->m_ClientVertexBuffer.Size() * (uint32_t)sizeof(GuiVertex);
            // Writing goes straight into the array's spare capacity, past its current size, so the
            // room is measured up to the capacity.
            uint32_t room = world->m_ClientVertexBuffer.Capacity() * (uint32_t)sizeof(GuiVertex) - size;
            uint32_t left = budget < room ? budget : room;
            uint32_t offset = size;
            // Offsets and the limit are in bytes from the start of the whole buffer, not from this
            // emitter. `offset` goes in as the current end, so vertices are appended, and comes
            // back as the new end.
            qeParticle::VertexDataResult result =
                qeParticle::GenerateVertexData(particles, data->m_Instance, data->m_EmitterIndex, &GetGuiVertexAttributeInfos(), color,
                                               world->m_ClientVertexBuffer.Begin(), size + left, &offset);
            if (result == qeParticle::VERTEX_DATA_RESULT_NO_INSTANCE)
                qeLogWarning("Cannot generate vertex data for GUI node (%d), particle instance handle is invalid.", (int)i);
            else if (result == qeParticle::VERTEX_DATA_RESULT_BUFFER_FULL)
                qeLogWarning("Maximum number of GUI particles (%d) exceeded, particles will not be rendered. Change "
                             "\"gui.max_particle_count\" in the config file.",
                             (int)world->m_MaxParticleCount);
            uint32_t written = offset - size;
            // The library wrote behind the array's back, so its size is set here; the next emitter
            // starts from it, and EndDraw and the sum below count by it.
            world->m_ClientVertexBuffer.SetSize(offset / (uint32_t)sizeof(GuiVertex));
            budget -= written < budget ? written : budget;
        }
        world->m_ParticleVertexBytesUsed += world->m_ClientVertexBuffer.Size() * (uint32_t)sizeof(GuiVertex) - start_bytes;
        EndDraw(world, draw);
        // Must follow EndDraw, as it reads the draw's vertex start and count. The start is passed
        // in bytes, while the draw holds it in vertices.
        SetParticleQuadDraw(context->m_RenderContext ? qeRender::GetGraphicsContext(context->m_RenderContext) : 0,
                            &world->m_ParticleQuadIndices, draw->m_VertexStart * (uint32_t)sizeof(GuiVertex), (uint32_t)sizeof(GuiVertex),
                            draw->m_VertexCount, draw);
        // The emitter's blend mode replaces the node's, which BeginDraw had set. A value above the
        // last GUI mode is drawn as alpha blending.
        SetGuiBlendMode(draw, first->m_BlendMode <= qeGui::BLEND_MODE_SCREEN ? (qeGui::BlendMode)first->m_BlendMode
                                                                             : qeGui::BLEND_MODE_ALPHA);

        // The world has a fixed number of constant sets, one for each render object slot; a draw
        // beyond them goes without its emitter constants.
        if (first->m_RenderConstantsSize && slot < world->m_RenderConstants.Size())
        {
            // A reference into the world's array, so a set made or deleted below is stored there
            // and serves the draw that takes this slot next time.
            RenderConstantSet*& set = world->m_RenderConstants[slot];
            // The slot served another draw before: start it afresh when its names may differ.
            if (set && GetRenderConstantCount(set) != first->m_RenderConstantsSize)
            {
                DeleteRenderConstantSet(set);
                set = 0;
            }
            if (!set)
                set = NewRenderConstantSet();
            for (uint32_t k = 0; k < first->m_RenderConstantsSize; ++k)
            {
                const qeParticle::RenderConstant& constant = first->m_RenderConstants[k];
                // The last argument counts vectors of four floats: four for a matrix, one for a
                // plain constant.
                SetRenderConstantValues(set, constant.m_NameHash, constant.m_Value.m_Col, constant.m_IsMatrix4 ? 4 : 1);
            }
            ApplyRenderConstantSet(draw, set);
        }
    }

    // Asks the node type's callback for each node's vertices and copies them into the world's
    // buffer, transformed and tinted. The type is looked up once, as the batch key compares custom
    // types.
    static void RenderCustomNodes(qeGui::HScene scene, const qeGui::RenderEntry* entries, const qeVMath::Matrix4* transforms,
                                  const float* opacities, const qeGui::StencilScope** scopes, uint32_t count, GuiRenderContext* context)
    {
        GuiWorld* world = context->m_World;
        uint32_t custom_type = qeGui::GetNodeCustomType(scene, entries[0].m_Node);
        GuiNodeType* type = world->m_Context ? FindGuiNodeType(world->m_Context, custom_type) : 0;
        // Tested before BeginDraw, so a node type that is not found takes up neither a render
        // object nor a draw number.
        if (!type)
            return;
        qeRender::DrawObject* draw = BeginDraw(world, context, scene, entries[0].m_Node, scopes[0], qeGraphics::PRIMITIVE_TRIANGLES);
        if (!draw)
            return;
        qeArray<uint8_t> bytes;
        for (uint32_t i = 0; i < count; ++i)
        {
            qeGui::HNode node = entries[i].m_Node;
            // Emptied for each node, while the storage is reused from one node to the next.
            bytes.SetSize(0);
            CallGuiNodeTypeVertices(type, scene, node, &bytes);
            // A trailing part of a vertex is ignored: 100 bytes count as two vertices of 40. The
            // count is known after the callback has run, which is why room is reserved node by
            // node here.
            uint32_t vertices = bytes.Size() / (uint32_t)sizeof(GuiVertex);
            if (vertices == 0)
                continue;
            Reserve(world, vertices);
            float color[4];
            NodeColor(scene, node, opacities[i], color);
            const GuiVertex* source = (const GuiVertex*)bytes.Begin();
            for (uint32_t v = 0; v < vertices; ++v)
            {
                GuiVertex vertex;
                // Copied out byte by byte because the array holds plain bytes and need not be
                // aligned for floats.
                memcpy(&vertex, source + v, sizeof(vertex));
                qeVMath::Vector4 p = transforms[i] * qeVMath::Vector4(vertex.m_Position[0], vertex.m_Position[1], vertex.m_Position[2], 1.0f);
                vertex.m_Position[0] = p.x;
                vertex.m_Position[1] = p.y;
                vertex.m_Position[2] = p.z;
                // The callback's colours are multiplied by the node's colour and opacity, so a
                // vertex that is to show the node's own colour must be white with an alpha of 1.
                for (int c = 0; c < 4; ++c)
                    vertex.m_Color[c] *= color[c];
                world->m_ClientVertexBuffer.Push(vertex);
            }
        }
        EndDraw(world, draw);
    }

    // The common form of the batch renderers. The four arrays run in parallel and start at the
    // batch's first entry, and `count` is at least 1.
    typedef void (*NodeRenderer)(qeGui::HScene scene, const qeGui::RenderEntry* entries, const qeVMath::Matrix4* transforms,
                                 const float* opacities, const qeGui::StencilScope** scopes, uint32_t count, GuiRenderContext* context);

    // The generator of a node type; none for types that draw nothing (and
    // for text without a component, which keeps the layouts).
    static NodeRenderer RendererOf(uint32_t type, const GuiRenderContext* context)
    {
        switch (type)
        {
        case qeGui::NODE_TYPE_BOX:        return RenderBoxNodes;
        case qeGui::NODE_TYPE_PIE:        return RenderPieNodes;
        case qeGui::NODE_TYPE_TEXT:       return context->m_Component ? RenderTextNodes : 0;
        case qeGui::NODE_TYPE_PARTICLEFX: return RenderParticlefxNodes;
        case qeGui::NODE_TYPE_CUSTOM:     return RenderCustomNodes;
        default:                          return 0;
        }
    }

    // Cuts the entries into runs with equal keys and gives each run to its type's renderer. Just
    // neighbours are joined, since the entries' order is the drawing order: A, B, A stays three
    // draws even though the first and last match.
    void CompGuiRenderNodes(qeGui::HScene scene, const qeGui::RenderEntry* entries, const qeVMath::Matrix4* transforms,
                            const float* opacities, const qeGui::StencilScope** scopes, uint32_t count, void* user_context)
    {
        if (count == 0)
            return;
        GuiRenderContext* context = (GuiRenderContext*)user_context;
        // The particle budget and the stencil clear start afresh with each call, so both are
        // counted for one scene pass. They must be reset before the first renderer runs.
        context->m_World->m_ParticleVertexBytesUsed = 0;
        context->m_FirstClippingDraw = true;
        uint32_t first = 0;
        GuiBatchKey key = BatchKey(scene, entries[0].m_Node, entries[0].m_RenderData, scopes[0], context);
        // Runs one round past the last entry, to draw the run still open. For entries A, A, B:
        // round 1 finds an equal key and goes on, round 2 draws entries 0 and 1, round 3 draws
        // entry 2.
        for (uint32_t i = 1; i <= count; ++i)
        {
            GuiBatchKey next = key;
            if (i < count)
            {
                next = BatchKey(scene, entries[i].m_Node, entries[i].m_RenderData, scopes[i], context);
                if (next == key)
                    continue;
            }
            uint32_t n = i - first;
            // A run without a renderer is passed over as a whole, but it still separates the runs
            // on either side of it.
            if (NodeRenderer render = RendererOf(key.m_Type, context))
                render(scene, entries + first, transforms + first, opacities + first, scopes + first, n, context);
            first = i;
            key = next;
        }
    }
}
