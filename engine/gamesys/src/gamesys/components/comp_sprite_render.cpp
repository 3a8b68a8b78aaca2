// Sprite vertex generation and the batch step: every sprite of a batch
// writes its vertices (in the layout material's attribute format) and
// indices into the world's shared arrays; the batch becomes one draw object.
#include <string.h>

#include <sprite_ydf.h>
#include <texture_set_ydf.h>

#include <qesdk/gamesys/dynamic_attributes.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/render/material.h>
#include <qesdk/ylib/log.h>

#include "comp_private.h"
#include "comp_sprite_private.h"
#include "comp_sprite_shapes.h"

namespace qeGameSystem
{
    void SpriteGetMaterialAttributes(SpriteWorld* world, qeRender::HMaterial material, qeGraphics::VertexAttributeInfos* out_infos)
    {
        qeGraphics::VertexAttributeInfos material_infos;
        memset(&material_infos, 0, sizeof(material_infos));
        if (material)
            GetMaterialAttributeInfos(material, qeRender::GetMaterialVertexDeclaration(material), &material_infos);
        qeArray<qeGraphics::VertexAttribute>& scratch = world->m_AttributeScratch;
        if (scratch.Capacity() < material_infos.m_NumInfos)
            scratch.SetCapacity(material_infos.m_NumInfos);
        scratch.SetSize(material_infos.m_NumInfos);
        out_infos->m_Infos = scratch.Begin();
        // Positions in the material's own space unless the attribute names one.
        bool world_space = material && qeRender::GetMaterialVertexSpace(material) == 0;
        CopyAttributeInfos(out_infos, material_infos, world_space ? qeGraphics::COORDINATE_SPACE_WORLD : qeGraphics::COORDINATE_SPACE_LOCAL);
        out_infos->m_StructSize = sizeof(qeGraphics::VertexAttributeInfos);
        if (out_infos->m_VertexStride == 0)
            out_infos->m_VertexStride = 1;
    }

    bool SpriteGetBlendFactors(uint32_t blend_mode, uint32_t* out_source, uint32_t* out_destination)
    {
        struct Factors
        {
            uint32_t m_Source;
            uint32_t m_Destination;
        };
        static const Factors FACTORS[] = {
            {qeGraphics::BLEND_FACTOR_ONE, qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},        // alpha
            {qeGraphics::BLEND_FACTOR_ONE, qeGraphics::BLEND_FACTOR_ONE},                        // add
            {qeGraphics::BLEND_FACTOR_ONE, qeGraphics::BLEND_FACTOR_ONE},                        // add alpha
            {qeGraphics::BLEND_FACTOR_DST_COLOR, qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},  // multiply
            {qeGraphics::BLEND_FACTOR_ONE_MINUS_DST_COLOR, qeGraphics::BLEND_FACTOR_ONE},        // screen
        };
        bool known = blend_mode < sizeof(FACTORS) / sizeof(FACTORS[0]);
        const Factors& factors = FACTORS[known ? blend_mode : 0];
        *out_source = factors.m_Source;
        *out_destination = factors.m_Destination;
        return known;
    }

    // Which position spaces an attribute list wants.
    static void NeededPositions(const qeGraphics::VertexAttributeInfos& infos, bool* out_world, bool* out_local)
    {
        *out_world = *out_local = false;
        for (uint32_t i = 0; i < infos.m_NumInfos; ++i)
        {
            const qeGraphics::VertexAttribute& attribute = infos.m_Infos[i];
            if (attribute.m_SemanticType != qeGraphics::SEMANTIC_TYPE_POSITION)
                continue;
            if (attribute.m_CoordinateSpace == qeGraphics::COORDINATE_SPACE_WORLD)
                *out_world = true;
            else
                *out_local = true;
        }
    }

    static float* Scratch(qeArray<float>& array, uint32_t count)
    {
        if (array.Capacity() < count)
            array.SetCapacity(count);
        array.SetSize(count);
        return array.Begin();
    }

    static void GrowBytes(qeArray<uint8_t>& array, uint32_t size)
    {
        if (array.Capacity() < size)
            array.SetCapacity(size);
        if (array.Size() < size)
            array.SetSize(size);
    }

    static void TextureSize(const TextureSetResource* texture_set, float* out_width, float* out_height)
    {
        const qeGameSystemYDF::TextureSet* set = texture_set->m_TextureSet;
        *out_width = (float)set->m_Width;
        *out_height = (float)set->m_Height;
        if ((*out_width <= 0.0f || *out_height <= 0.0f) && texture_set->m_Texture)
        {
            *out_width = (float)texture_set->m_Texture->m_OriginalWidth;
            *out_height = (float)texture_set->m_Texture->m_OriginalHeight;
        }
    }

    static void ReadFrameCorners(const TextureSetResource* texture_set, uint32_t frame, float out[8])
    {
        memcpy(out, texture_set->m_TextureSet->m_TexCoords.m_Data + (size_t)frame * 8 * sizeof(float), 8 * sizeof(float));
    }

    static SpriteFrameGeometry GeometryView(const qeGameSystemYDF::SpriteGeometry* g)
    {
        SpriteFrameGeometry view;
        view.m_Vertices = g->m_Vertices.m_Elements;
        view.m_VertexCount = g->m_Vertices.m_Count / 2;
        view.m_Indices = g->m_Indices.m_Elements;
        view.m_IndexCount = g->m_Indices.m_Count;
        view.m_Width = (float)g->m_Width;
        view.m_Height = (float)g->m_Height;
        view.m_CenterX = g->m_CenterX;
        view.m_CenterY = g->m_CenterY;
        view.m_Rotated = g->m_Rotated ? 1 : 0;
        return view;
    }

    enum SpriteShape
    {
        SHAPE_QUAD,
        SHAPE_SLICE9,
        SHAPE_GEOMETRY,
    };

    // Writes one sprite at the world's write positions.
    static void WriteSprite(SpriteWorld* world, SpriteComponent* c, const qeGraphics::VertexAttributeInfos& batch_infos, bool want_world,
                            bool want_local)
    {
        // The sprite's own attribute values (its file's, then its dynamic ones) over the batch's list.
        const qeGameSystemYDF::SpriteDesc* desc = c->m_Resource->m_Desc;
        const qeGraphics::VertexAttributeInfos* sprite_infos = &batch_infos;
        if (desc->m_Attributes.m_Count || c->m_DynamicAttributeIndex != INVALID_DYNAMIC_ATTRIBUTE_INDEX)
        {
            qeGraphics::VertexAttributeInfos* merged = GetAttributeInfoScratch(batch_infos.m_NumInfos);
            ApplyAttributeOverrides(&world->m_DynamicAttributePool, c->m_DynamicAttributeIndex, desc->m_Attributes.m_Elements,
                                    desc->m_Attributes.m_Count, batch_infos, merged, qeGraphics::COORDINATE_SPACE_WORLD);
            sprite_infos = merged;
        }
        const qeGraphics::VertexAttributeInfos& infos = *sprite_infos;
        // A set may have been reloaded since the update (a script between).
        SpriteFollowContent(c);
        SpriteAnimationData* data = SpriteGetAnimationData(world, c);
        if (!data)
            return;
        SpriteShape shape = SHAPE_GEOMETRY;
        if (c->m_TextureCount == 0 || data->m_Quad)
            shape = c->m_UseSlice9 ? SHAPE_SLICE9 : SHAPE_QUAD;
        uint32_t n = shape == SHAPE_QUAD ? SPRITE_QUAD_VERTEX_COUNT
                   : shape == SHAPE_SLICE9 ? SPRITE_SLICE9_VERTEX_COUNT : data->m_GeometryVertexCount;
        uint32_t index_count = shape == SHAPE_QUAD ? SPRITE_QUAD_INDEX_COUNT
                             : shape == SHAPE_SLICE9 ? SPRITE_SLICE9_INDEX_COUNT : data->m_GeometryIndexCount;
        uint32_t stride = infos.m_VertexStride;
        uint32_t offset = SpriteAlignVertexOffset(world->m_VertexWrite, stride);
        uint32_t d = offset / stride;
        bool use16 = world->m_Use16BitIndices;
        if (use16 && d + n > 65536)
            return;   // cannot be addressed with 16-bit indices this frame
        GrowBytes(world->m_VertexData, offset + n * stride);
        uint32_t index_size = use16 ? 2 : 4;
        GrowBytes(world->m_IndexData, world->m_IndexWrite + index_count * index_size);

        SpriteShapeParams params;
        memset(&params, 0, sizeof(params));
        params.m_Size[0] = c->m_Size.x;
        params.m_Size[1] = c->m_Size.y;
        params.m_Pivot[0] = c->m_Pivot[0];
        params.m_Pivot[1] = c->m_Pivot[1];
        for (uint32_t i = 0; i < 4; ++i)
            params.m_Slice9[i] = c->m_Slice9[i];
        params.m_FlipHorizontal = c->m_FlipHorizontal;
        params.m_FlipVertical = c->m_FlipVertical;

        float positions2[2 * SPRITE_SLICE9_VERTEX_COUNT];
        float* positions = positions2;
        const qeGameSystemYDF::TextureSetAnimation* a0 = data->m_Animation[0];
        bool effective_h = c->m_FlipHorizontal != (a0 && a0->m_FlipHorizontal != 0);
        bool effective_v = c->m_FlipVertical != (a0 && a0->m_FlipVertical != 0);
        SpriteFrameGeometry g0;
        memset(&g0, 0, sizeof(g0));
        if (shape == SHAPE_QUAD)
            SpriteQuadPositions(params, positions);
        else if (shape == SHAPE_SLICE9)
            SpriteSlice9Positions(params, positions);
        else
        {
            g0 = GeometryView(data->m_Geometry[0]);
            positions = Scratch(world->m_LocalScratch, 2 * n);
            SpriteGeometryPositions(params, g0, effective_h, effective_v, positions);
        }

        // Positions as (x, y, z, 1) in the spaces the attributes want.
        float* world_positions = 0;
        float* local_positions = 0;
        if (want_world || want_local)
        {
            float* both = Scratch(world->m_PositionScratch, 8 * n);
            local_positions = both;
            world_positions = both + 4 * n;
            for (uint32_t k = 0; k < n; ++k)
            {
                qeVMath::Vector4 local(positions[2 * k], positions[2 * k + 1], 0.0f, 1.0f);
                memcpy(local_positions + 4 * k, &local, 4 * sizeof(float));
                if (want_world)
                {
                    qeVMath::Vector4 p = c->m_World * local;
                    memcpy(world_positions + 4 * k, &p, 4 * sizeof(float));
                }
            }
        }

        // Per slot: texture coordinates (per vertex), page index and texture transform (constant).
        const float* texcoords[MAX_SPRITE_TEXTURE_COUNT] = {};
        const float* pages[MAX_SPRITE_TEXTURE_COUNT] = {};
        const float* transforms[MAX_SPRITE_TEXTURE_COUNT] = {};
        float page_values[MAX_SPRITE_TEXTURE_COUNT];
        uint32_t slots = c->m_TextureCount ? c->m_TextureCount : 1;
        for (uint32_t i = 0; i < slots; ++i)
        {
            float* uvs = Scratch(world->m_TexCoordScratch[i], 2 * n);
            if (c->m_TextureCount == 0)
            {
                if (shape == SHAPE_SLICE9)
                    SpriteSlice9TexCoords(params, 0, uvs);
                else
                    SpriteUntexturedQuadTexCoords(uvs);
                texcoords[i] = uvs;
                continue;
            }
            uint32_t f = data->m_FrameIndex[i];
            TextureSetResource* texture_set = GetSpriteTextureSet(c, i);
            const qeGameSystemYDF::TextureSetAnimation* a = data->m_Animation[i];
            if (f == SPRITE_NO_FRAME || !a || !texture_set)
                continue;   // the attribute's own value
            float corners[8];
            ReadFrameCorners(texture_set, f, corners);
            float tw, th;
            TextureSize(texture_set, &tw, &th);
            if (shape == SHAPE_QUAD)
                SpriteQuadTexCoords(corners, c->m_FlipHorizontal != (a->m_FlipHorizontal != 0), c->m_FlipVertical != (a->m_FlipVertical != 0), uvs);
            else if (shape == SHAPE_SLICE9)
            {
                SpriteFrameCorners frame = {corners, tw, th};
                SpriteSlice9TexCoords(params, &frame, uvs);
            }
            else
            {
                const qeGameSystemYDF::SpriteGeometry* gi = data->m_Geometry[i];
                if (!gi)
                    continue;
                SpriteGeometryTexCoords(g0, GeometryView(gi), effective_h != effective_v, tw, th, uvs);
            }
            texcoords[i] = uvs;
            page_values[i] = (float)data->m_PageIndex[i];
            pages[i] = &page_values[i];
            transforms[i] = data->m_TextureTransform[i];
        }

        qeGraphics::WriteAttributeParams write;
        memset(&write, 0, sizeof(write));
        write.m_VertexAttributeInfos = &infos;
        write.m_StepFunction = qeGraphics::VERTEX_STEP_FUNCTION_VERTEX;
        const float* world_list[1] = {world_positions};
        const float* local_list[1] = {local_positions};
        const float* matrix_list[1] = {&c->m_World.m_Col[0].x};
        write.m_WorldPosition = {world_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4, (uint8_t)(world_positions && want_world ? 1 : 0)};
        write.m_LocalPosition = {local_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4, (uint8_t)(local_positions ? 1 : 0)};
        write.m_WorldMatrix = {matrix_list, qeGraphics::VertexAttribute::VECTOR_TYPE_MAT4, (uint8_t)(1 | qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT)};
        write.m_TexCoords = {texcoords, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC2, (uint8_t)slots};
        write.m_PageIndex = {pages, qeGraphics::VertexAttribute::VECTOR_TYPE_SCALAR, (uint8_t)(slots | qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT)};
        write.m_TextureTransform2D = {transforms, qeGraphics::VertexAttribute::VECTOR_TYPE_MAT3,
                                      (uint8_t)(slots | qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT)};
        qeGraphics::FillVertexAttributeData(world->m_VertexData.Begin() + offset, 0, n, write);
        world->m_VertexWrite = offset + n * stride;

        uint8_t* index_write = world->m_IndexData.Begin() + world->m_IndexWrite;
        uint8_t* index_end;
        if (shape == SHAPE_QUAD)
            index_end = SpriteWriteQuadIndices(index_write, d, use16);
        else if (shape == SHAPE_SLICE9)
            index_end = SpriteWriteSlice9Indices(index_write, d, use16);
        else
            index_end = SpriteWriteGeometryIndices(index_write, d, use16, g0);
        world->m_IndexWrite += (uint32_t)(index_end - index_write);
    }

    static SpriteComponent* EntryComponent(SpriteWorld* world, const qeRender::RenderListEntry& entry)
    {
        uint32_t dense = (uint32_t)entry.m_UserData;
        qeArray<SpriteComponent>& records = world->m_Components.GetRawObjects();
        return dense < records.Size() ? &records[dense] : 0;
    }

    void SpriteCreateVertexData(SpriteWorld* world, const qeGraphics::VertexAttributeInfos& infos, const qeRender::RenderListEntry* entries,
                                const uint32_t* begin, const uint32_t* end)
    {
        bool want_world, want_local;
        NeededPositions(infos, &want_world, &want_local);
        for (const uint32_t* i = begin; i != end; ++i)
        {
            SpriteComponent* c = EntryComponent(world, entries[*i]);
            if (c && c->m_VertexCount && c->m_IndexCount)
                WriteSprite(world, c, infos, want_world, want_local);
        }
    }

    void SpriteRenderBatch(SpriteWorld* world, qeRender::HRenderContext render_context, const qeRender::RenderListEntry* entries,
                           const uint32_t* begin, const uint32_t* end)
    {
        if (begin == end)
            return;
        SpriteComponent* first = EntryComponent(world, entries[*begin]);
        MaterialResource* material_resource = first ? GetSpriteMaterial(first) : 0;
        if (!first || !first->m_Enabled || !material_resource)
            return;
        if (world->m_DrawObjectCount == world->m_DrawObjects.Size())
        {
            if (world->m_DrawObjects.Full())
                world->m_DrawObjects.OffsetCapacity(8);
            world->m_DrawObjects.Push(new qeRender::DrawObject());
        }
        qeRender::DrawObject* draw = world->m_DrawObjects[world->m_DrawObjectCount++];

        qeRender::HMaterial material = material_resource->m_Material;
        qeRender::HMaterial layout = qeRender::GetContextMaterial(render_context);
        if (!layout)
            layout = material;
        qeGraphics::VertexAttributeInfos infos;
        SpriteGetMaterialAttributes(world, layout, &infos);

        uint32_t index_start = world->m_IndexWrite;
        SpriteCreateVertexData(world, infos, entries, begin, end);
        if (world->m_VertexDataCapacity < world->m_VertexData.Size())
            world->m_VertexDataCapacity = world->m_VertexData.Size();

        qeRender::BufferedRenderBuffer* buffers[2] = {world->m_VertexBuffer, world->m_IndexBuffer};
        for (qeRender::BufferedRenderBuffer* buffer : buffers)
            if (qeRender::GetBufferIndex(render_context, buffer) < world->m_DispatchCount)
                qeRender::AddRenderBuffer(render_context, buffer);

        draw->Init();
        draw->m_VertexDeclarations[0] = qeRender::GetMaterialVertexDeclaration(layout);
        draw->m_VertexBuffers[0] = (qeGraphics::HVertexBuffer)qeRender::GetBuffer(render_context, world->m_VertexBuffer);
        draw->m_IndexBuffer = (qeGraphics::HIndexBuffer)qeRender::GetBuffer(render_context, world->m_IndexBuffer);
        draw->m_Material = material;
        for (uint32_t i = 0; i < first->m_TextureCount && i < qeRender::MAX_TEXTURE_COUNT; ++i)
        {
            TextureSetResource* texture_set = GetSpriteTextureSet(first, i);
            draw->m_Textures[i] = texture_set && texture_set->m_Texture ? texture_set->m_Texture->m_Texture : 0;
        }
        draw->m_PrimitiveType = qeGraphics::PRIMITIVE_TRIANGLES;
        draw->m_IndexType = world->m_Use16BitIndices ? qeGraphics::TYPE_UNSIGNED_SHORT : qeGraphics::TYPE_UNSIGNED_INT;
        draw->m_VertexStart = index_start;
        draw->m_VertexCount = (world->m_IndexWrite - index_start) / (world->m_Use16BitIndices ? 2 : 4);
        if (first->m_RenderConstants)
            ApplyRenderConstantSet(draw, first->m_RenderConstants);
        uint32_t blend_mode = (uint32_t)first->m_Resource->m_Desc->m_BlendMode;
        if (!SpriteGetBlendFactors(blend_mode, &draw->m_SourceBlendFactor, &draw->m_DestinationBlendFactor))
            qeLogError("Unknown blend mode: %d\n", (int)blend_mode);
        draw->m_Flags |= qeRender::DRAW_OBJECT_FLAG_SET_BLEND_FACTORS;
        qeRender::AddToRender(render_context, draw);
    }
}
