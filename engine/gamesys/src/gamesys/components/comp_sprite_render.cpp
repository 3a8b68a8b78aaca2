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
#include <qesdk/graphics/graphics.h>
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

    // Where a direct quad write takes one attribute's floats from.
    enum DirectSource : uint8_t
    {
        DIRECT_WORLD_POSITION,
        DIRECT_LOCAL_POSITION,
        DIRECT_TEXCOORD,   // + the slot
    };

    // One per-vertex attribute of a list that quads write without the
    // general writer: float components at a byte offset of the vertex.
    struct DirectField
    {
        uint16_t m_Offset;
        uint8_t  m_Source;   // DirectSource
        uint8_t  m_Copied;   // floats taken from the source (1 to 4)
        uint8_t  m_Zeros;    // zero floats after them
    };
    static const uint32_t MAX_DIRECT_FIELDS = 8;

    // What a batch's attribute list asks of its sprites.
    struct BatchLayout
    {
        const qeGraphics::VertexAttributeInfos* m_Infos;
        bool                                    m_WantWorld;   // a world-space position attribute
        bool                                    m_WantLocal;   // a local-space one
        // Quads that keep the list as it is may share one writer call: the
        // list reads no per-sprite constant (world matrix, page index,
        // texture transform) and its vertex attributes fill the stride, so
        // the call writes the bytes that one call per sprite would.
        bool                                    m_QuadRuns;
        // Such quads whose list has only float positions and texture
        // coordinates, each taking a stream the sprite offers, are written
        // straight into the vertex data: the same bytes without the scratch
        // streams and the writer's per-attribute dispatch.
        bool                                    m_Direct;
        uint8_t                                 m_DirectFieldCount;
        uint8_t                                 m_DirectSlots;   // texture coordinate streams the fields read
        // The built-in material's shape of plan: one four-float position
        // field and slot 0's two texture coordinates, nothing else, written
        // without the walk over the fields (m_DirectFields[0] and [1]).
        bool                                    m_DirectPositionAndTexCoord;
        DirectField                             m_DirectFields[MAX_DIRECT_FIELDS];
    };

    // Fills the direct plan; false when some attribute needs the general
    // writer. Mirrors how the writer resolves sources: the k-th position of
    // a space takes stream k of that space (one is offered), the k-th
    // texture coordinate takes slot k, and a float source of a different
    // shape gives its first components, then zeros (w = 1 for positions).
    static bool MakeDirectPlan(BatchLayout* layout)
    {
        const qeGraphics::VertexAttributeInfos& infos = *layout->m_Infos;
        uint32_t offset = 0, world = 0, local = 0, texcoords = 0;
        layout->m_DirectFieldCount = 0;
        layout->m_DirectSlots = 0;
        for (uint32_t i = 0; i < infos.m_NumInfos; ++i)
        {
            const qeGraphics::VertexAttribute& attribute = infos.m_Infos[i];
            if (attribute.m_StepFunction != qeGraphics::VERTEX_STEP_FUNCTION_VERTEX)
                continue;
            uint32_t components = qeGraphics::GetVectorTypeComponentCount(attribute.m_VectorType);
            if (attribute.m_DataType != qeGraphics::VertexAttribute::DATA_TYPE_FLOAT || components == 0 || components > 4 ||
                attribute.m_VectorType > qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4 || layout->m_DirectFieldCount == MAX_DIRECT_FIELDS)
                return false;
            uint32_t source_components = 4;
            DirectField field = {(uint16_t)offset, 0, 0, 0};
            if (attribute.m_SemanticType == qeGraphics::SEMANTIC_TYPE_POSITION)
            {
                bool in_world = attribute.m_CoordinateSpace == qeGraphics::COORDINATE_SPACE_WORLD;
                if ((in_world ? world++ : local++) != 0)
                    return false;
                field.m_Source = in_world ? DIRECT_WORLD_POSITION : DIRECT_LOCAL_POSITION;
            }
            else if (attribute.m_SemanticType == qeGraphics::SEMANTIC_TYPE_TEXCOORD && texcoords < MAX_SPRITE_TEXTURE_COUNT)
            {
                field.m_Source = (uint8_t)(DIRECT_TEXCOORD + texcoords++);
                source_components = 2;
            }
            else
                return false;
            field.m_Copied = (uint8_t)(components < source_components ? components : source_components);
            field.m_Zeros = (uint8_t)(components - field.m_Copied);
            layout->m_DirectFields[layout->m_DirectFieldCount++] = field;
            offset += components * (uint32_t)sizeof(float);
        }
        layout->m_DirectSlots = (uint8_t)texcoords;
        const DirectField* fields = layout->m_DirectFields;
        layout->m_DirectPositionAndTexCoord = layout->m_DirectFieldCount == 2 && fields[0].m_Source < DIRECT_TEXCOORD &&
                                              fields[0].m_Copied == 4 && fields[1].m_Source == DIRECT_TEXCOORD && fields[1].m_Copied == 2 &&
                                              fields[1].m_Zeros == 0;
        return offset == infos.m_VertexStride;
    }

    static BatchLayout MakeBatchLayout(const qeGraphics::VertexAttributeInfos& infos)
    {
        BatchLayout layout;
        memset(&layout, 0, sizeof(layout));
        layout.m_Infos = &infos;
        layout.m_QuadRuns = true;
        uint32_t packed = 0;
        for (uint32_t i = 0; i < infos.m_NumInfos; ++i)
        {
            const qeGraphics::VertexAttribute& attribute = infos.m_Infos[i];
            switch (attribute.m_SemanticType)
            {
            case qeGraphics::SEMANTIC_TYPE_POSITION:
                if (attribute.m_CoordinateSpace == qeGraphics::COORDINATE_SPACE_WORLD)
                    layout.m_WantWorld = true;
                else
                    layout.m_WantLocal = true;
                break;
            case qeGraphics::SEMANTIC_TYPE_WORLD_MATRIX:
            case qeGraphics::SEMANTIC_TYPE_PAGE_INDEX:
            case qeGraphics::SEMANTIC_TYPE_TEXTURE_TRANSFORM_2D:
                layout.m_QuadRuns = false;
                break;
            default:
                break;
            }
            if (attribute.m_StepFunction == qeGraphics::VERTEX_STEP_FUNCTION_VERTEX)
                packed += qeGraphics::GetVectorTypeComponentCount(attribute.m_VectorType) * qeGraphics::GetDataTypeSize(attribute.m_DataType);
        }
        if (packed != infos.m_VertexStride)
            layout.m_QuadRuns = false;
        layout.m_Direct = layout.m_QuadRuns && MakeDirectPlan(&layout);
        return layout;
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

    // One sprite as it is written this frame.
    struct SpriteDraw
    {
        SpriteComponent*     m_Component;
        SpriteAnimationData* m_Data;
        SpriteShape          m_Shape;
        uint32_t             m_VertexCount;
        uint32_t             m_Offset;         // byte offset of its first vertex
        SpriteShapeParams    m_Params;
        bool                 m_EffectiveH;     // the sprite's flip != slot 0's animation's
        bool                 m_EffectiveV;
        SpriteFrameGeometry  m_Geometry;       // slot 0's polygon, for SHAPE_GEOMETRY
    };

    // Positions as (x, y, z, 1) in local space and, when asked, in world
    // space, for `count` vertices (a constant count unrolls where inlined).
    static inline void WritePositions(const qeVMath::Matrix4& world_matrix, uint32_t count, const float* positions, bool want_world,
                                      float* local_out, float* world_out)
    {
        for (uint32_t k = 0; k < count; ++k)
        {
            qeVMath::Vector4 local(positions[2 * k], positions[2 * k + 1], 0.0f, 1.0f);
            memcpy(local_out + 4 * k, &local, 4 * sizeof(float));
            if (want_world)
            {
                qeVMath::Vector4 p = world_matrix * local;
                memcpy(world_out + 4 * k, &p, 4 * sizeof(float));
            }
        }
    }

    static void WritePositions(const SpriteDraw& draw, const float* positions, bool want_world, float* local_out, float* world_out)
    {
        WritePositions(draw.m_Component->m_World, draw.m_VertexCount, positions, want_world, local_out, world_out);
    }

    // The texture coordinates of slot i into uvs; false when the slot has no
    // stream of its own (the attribute's own value is written).
    static inline bool WriteSlotTexCoords(const SpriteDraw& draw, uint32_t i, float* uvs)
    {
        const SpriteComponent* c = draw.m_Component;
        if (c->m_TextureCount == 0)
        {
            if (draw.m_Shape == SHAPE_SLICE9)
                SpriteSlice9TexCoords(draw.m_Params, 0, uvs);
            else
                SpriteUntexturedQuadTexCoords(uvs);
            return true;
        }
        const SpriteAnimationData* data = draw.m_Data;
        uint32_t f = data->m_FrameIndex[i];
        TextureSetResource* texture_set = GetSpriteTextureSet(c, i);
        const qeGameSystemYDF::TextureSetAnimation* a = data->m_Animation[i];
        if (f == SPRITE_NO_FRAME || !a || !texture_set)
            return false;
        float corners[8];
        ReadFrameCorners(texture_set, f, corners);
        if (draw.m_Shape == SHAPE_QUAD)
        {
            SpriteQuadTexCoords(corners, c->m_FlipHorizontal != (a->m_FlipHorizontal != 0), c->m_FlipVertical != (a->m_FlipVertical != 0), uvs);
            return true;
        }
        float tw, th;
        TextureSize(texture_set, &tw, &th);
        if (draw.m_Shape == SHAPE_SLICE9)
        {
            SpriteFrameCorners frame = {corners, tw, th};
            SpriteSlice9TexCoords(draw.m_Params, &frame, uvs);
            return true;
        }
        const qeGameSystemYDF::SpriteGeometry* gi = data->m_Geometry[i];
        if (!gi)
            return false;
        SpriteGeometryTexCoords(draw.m_Geometry, GeometryView(gi), draw.m_EffectiveH != draw.m_EffectiveV, tw, th, uvs);
        return true;
    }

    static uint32_t TexCoordSlots(const SpriteComponent* c)
    {
        return c->m_TextureCount ? c->m_TextureCount : 1;
    }

    // Quads written back to back whose vertices one writer call fills.
    struct QuadRun
    {
        uint32_t m_Count;       // sprites
        uint32_t m_Offset;      // byte offset of the first one's first vertex
        uint32_t m_Slots;       // texture coordinate streams offered
        uint32_t m_StreamMask;  // bit i: slot i has a stream
    };
    static const uint32_t QUAD_RUN_CAPACITY = 64;

    static void SetPositionSources(qeGraphics::WriteAttributeParams* write, const float* const* world_list, const float* const* local_list,
                                   bool want_world)
    {
        write->m_WorldPosition = {world_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4, (uint8_t)(world_list[0] && want_world ? 1 : 0)};
        write->m_LocalPosition = {local_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4, (uint8_t)(local_list[0] ? 1 : 0)};
    }

    static void FlushQuadRun(SpriteWorld* world, const BatchLayout& layout, QuadRun* run)
    {
        if (run->m_Count == 0)
            return;
        uint32_t n = run->m_Count * SPRITE_QUAD_VERTEX_COUNT;
        const float* texcoords[MAX_SPRITE_TEXTURE_COUNT] = {};
        for (uint32_t i = 0; i < run->m_Slots; ++i)
            if (run->m_StreamMask & (1u << i))
                texcoords[i] = world->m_TexCoordScratch[i].Begin();
        float* positions = world->m_PositionScratch.Begin();
        bool any_position = layout.m_WantWorld || layout.m_WantLocal;
        const float* local_list[1] = {any_position ? positions : 0};
        const float* world_list[1] = {any_position ? positions + 4 * SPRITE_QUAD_VERTEX_COUNT * QUAD_RUN_CAPACITY : 0};
        qeGraphics::WriteAttributeParams write;
        memset(&write, 0, sizeof(write));
        write.m_VertexAttributeInfos = layout.m_Infos;
        write.m_StepFunction = qeGraphics::VERTEX_STEP_FUNCTION_VERTEX;
        SetPositionSources(&write, world_list, local_list, layout.m_WantWorld);
        write.m_TexCoords = {texcoords, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC2, (uint8_t)run->m_Slots};
        qeGraphics::FillVertexAttributeData(world->m_VertexData.Begin() + run->m_Offset, 0, n, write);
        run->m_Count = 0;
    }

    // Adds a quad to the run (flushing what cannot share a call with it).
    static void AddToQuadRun(SpriteWorld* world, const BatchLayout& layout, QuadRun* run, const SpriteDraw& draw, const float* positions)
    {
        const SpriteComponent* c = draw.m_Component;
        uint32_t slots = TexCoordSlots(c);
        float uvs[MAX_SPRITE_TEXTURE_COUNT][2 * SPRITE_QUAD_VERTEX_COUNT];
        uint32_t mask = 0;
        for (uint32_t i = 0; i < slots; ++i)
            if (WriteSlotTexCoords(draw, i, uvs[i]))
                mask |= 1u << i;
        uint32_t vertex_bytes = SPRITE_QUAD_VERTEX_COUNT * layout.m_Infos->m_VertexStride;
        if (run->m_Count == QUAD_RUN_CAPACITY ||
            (run->m_Count && (slots != run->m_Slots || mask != run->m_StreamMask || draw.m_Offset != run->m_Offset + run->m_Count * vertex_bytes)))
            FlushQuadRun(world, layout, run);
        if (run->m_Count == 0)
        {
            run->m_Offset = draw.m_Offset;
            run->m_Slots = slots;
            run->m_StreamMask = mask;
            Scratch(world->m_PositionScratch, 8 * SPRITE_QUAD_VERTEX_COUNT * QUAD_RUN_CAPACITY);
            for (uint32_t i = 0; i < slots; ++i)
                Scratch(world->m_TexCoordScratch[i], 2 * SPRITE_QUAD_VERTEX_COUNT * QUAD_RUN_CAPACITY);
        }
        uint32_t first = run->m_Count * SPRITE_QUAD_VERTEX_COUNT;
        for (uint32_t i = 0; i < slots; ++i)
            if (mask & (1u << i))
                memcpy(world->m_TexCoordScratch[i].Begin() + 2 * first, uvs[i], sizeof(uvs[i]));
        if (layout.m_WantWorld || layout.m_WantLocal)
        {
            float* local = world->m_PositionScratch.Begin();
            WritePositions(draw, positions, layout.m_WantWorld, local + 4 * first, local + 4 * (SPRITE_QUAD_VERTEX_COUNT * QUAD_RUN_CAPACITY + first));
        }
        run->m_Count += 1;
    }

    // N floats of each of a quad's vertices from source (step floats apart)
    // to target (stride bytes apart): a copy of a fixed size stays a move,
    // where a copy of a variable size becomes a slow string instruction.
    template <uint32_t N>
    static inline void CopyQuadField(uint8_t* target, uint32_t stride, const float* source, uint32_t step)
    {
        for (uint32_t k = 0; k < SPRITE_QUAD_VERTEX_COUNT; ++k)
            memcpy(target + k * stride, source + k * step, N * sizeof(float));
    }

    // Writes a quad straight into the vertex data by the batch's direct
    // plan; false (nothing written) when a texture coordinate field reads a
    // slot the sprite has no stream for, which the general writer fills
    // with the attribute's own value.
    static bool WriteQuadDirect(SpriteWorld* world, const BatchLayout& layout, const SpriteDraw& draw, const float* positions)
    {
        const SpriteComponent* c = draw.m_Component;
        uint32_t slots = TexCoordSlots(c);
        if (layout.m_DirectSlots > slots)
            return false;
        float uvs[MAX_SPRITE_TEXTURE_COUNT][2 * SPRITE_QUAD_VERTEX_COUNT];
        for (uint32_t i = 0; i < layout.m_DirectSlots; ++i)
            if (!WriteSlotTexCoords(draw, i, uvs[i]))
                return false;
        float local[SPRITE_QUAD_VERTEX_COUNT][4];
        float world_positions[SPRITE_QUAD_VERTEX_COUNT][4];
        WritePositions(c->m_World, SPRITE_QUAD_VERTEX_COUNT, positions, layout.m_WantWorld, &local[0][0], &world_positions[0][0]);
        // Field by field, so that each field's copy size is settled once for
        // its four vertices: the fields do not overlap, so the bytes are
        // those of a vertex-by-vertex write.
        static const float ZEROS[3] = {0.0f, 0.0f, 0.0f};
        uint32_t stride = layout.m_Infos->m_VertexStride;
        uint8_t* out = world->m_VertexData.Begin() + draw.m_Offset;
        if (layout.m_DirectPositionAndTexCoord)
        {
            const DirectField& position = layout.m_DirectFields[0];
            const DirectField& texcoord = layout.m_DirectFields[1];
            CopyQuadField<4>(out + position.m_Offset, stride, position.m_Source == DIRECT_WORLD_POSITION ? world_positions[0] : local[0], 4);
            CopyQuadField<2>(out + texcoord.m_Offset, stride, uvs[0], 2);
            return true;
        }
        for (uint32_t f = 0; f < layout.m_DirectFieldCount; ++f)
        {
            const DirectField& field = layout.m_DirectFields[f];
            uint8_t* target = out + field.m_Offset;
            bool position = field.m_Source < DIRECT_TEXCOORD;
            const float* source = field.m_Source == DIRECT_WORLD_POSITION ? world_positions[0]
                                : field.m_Source == DIRECT_LOCAL_POSITION ? local[0] : uvs[field.m_Source - DIRECT_TEXCOORD];
            uint32_t step = position ? 4 : 2;
            switch (field.m_Copied)
            {
            case 4: CopyQuadField<4>(target, stride, source, step); break;
            case 3: CopyQuadField<3>(target, stride, source, step); break;
            case 2: CopyQuadField<2>(target, stride, source, step); break;
            default: CopyQuadField<1>(target, stride, source, step); break;
            }
            if (field.m_Zeros)
                for (uint32_t k = 0; k < SPRITE_QUAD_VERTEX_COUNT; ++k)
                    memcpy(target + k * stride + field.m_Copied * sizeof(float), ZEROS, field.m_Zeros * sizeof(float));
        }
        return true;
    }

    // Writes one sprite's vertices with a writer call of its own.
    static void WriteSpriteVertices(SpriteWorld* world, const BatchLayout& layout, const qeGraphics::VertexAttributeInfos& infos,
                                    const SpriteDraw& draw, const float* positions)
    {
        uint32_t n = draw.m_VertexCount;
        float* world_positions = 0;
        float* local_positions = 0;
        if (layout.m_WantWorld || layout.m_WantLocal)
        {
            local_positions = Scratch(world->m_PositionScratch, 8 * n);
            world_positions = local_positions + 4 * n;
            WritePositions(draw, positions, layout.m_WantWorld, local_positions, world_positions);
        }

        // Per slot: texture coordinates (per vertex), page index and texture transform (constant).
        const SpriteComponent* c = draw.m_Component;
        const float* texcoords[MAX_SPRITE_TEXTURE_COUNT] = {};
        const float* pages[MAX_SPRITE_TEXTURE_COUNT] = {};
        const float* transforms[MAX_SPRITE_TEXTURE_COUNT] = {};
        float page_values[MAX_SPRITE_TEXTURE_COUNT];
        uint32_t slots = TexCoordSlots(c);
        for (uint32_t i = 0; i < slots; ++i)
        {
            float* uvs = Scratch(world->m_TexCoordScratch[i], 2 * n);
            if (!WriteSlotTexCoords(draw, i, uvs))
                continue;   // the attribute's own value
            texcoords[i] = uvs;
            if (c->m_TextureCount == 0)
                continue;
            page_values[i] = (float)draw.m_Data->m_PageIndex[i];
            pages[i] = &page_values[i];
            transforms[i] = draw.m_Data->m_TextureTransform[i];
        }

        qeGraphics::WriteAttributeParams write;
        memset(&write, 0, sizeof(write));
        write.m_VertexAttributeInfos = &infos;
        write.m_StepFunction = qeGraphics::VERTEX_STEP_FUNCTION_VERTEX;
        const float* world_list[1] = {world_positions};
        const float* local_list[1] = {local_positions};
        const float* matrix_list[1] = {&c->m_World.m_Col[0].x};
        SetPositionSources(&write, world_list, local_list, layout.m_WantWorld);
        write.m_WorldMatrix = {matrix_list, qeGraphics::VertexAttribute::VECTOR_TYPE_MAT4, (uint8_t)(1 | qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT)};
        write.m_TexCoords = {texcoords, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC2, (uint8_t)slots};
        write.m_PageIndex = {pages, qeGraphics::VertexAttribute::VECTOR_TYPE_SCALAR, (uint8_t)(slots | qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT)};
        write.m_TextureTransform2D = {transforms, qeGraphics::VertexAttribute::VECTOR_TYPE_MAT3,
                                      (uint8_t)(slots | qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT)};
        qeGraphics::FillVertexAttributeData(world->m_VertexData.Begin() + draw.m_Offset, 0, n, write);
    }

    // After a sprite's vertices: the write position past them (bytes from
    // the first) and its indices, counting from vertex d.
    static void FinishSprite(SpriteWorld* world, const SpriteDraw& draw, uint32_t bytes, uint32_t d, bool use16)
    {
        world->m_VertexWrite = draw.m_Offset + bytes;
        uint8_t* index_write = world->m_IndexData.Begin() + world->m_IndexWrite;
        uint8_t* index_end;
        if (draw.m_Shape == SHAPE_QUAD)
            index_end = SpriteWriteQuadIndices(index_write, d, use16);
        else if (draw.m_Shape == SHAPE_SLICE9)
            index_end = SpriteWriteSlice9Indices(index_write, d, use16);
        else
            index_end = SpriteWriteGeometryIndices(index_write, d, use16, draw.m_Geometry);
        world->m_IndexWrite += (uint32_t)(index_end - index_write);
    }

    // Writes one sprite at the world's write positions: its indices at once,
    // its vertices directly, with a call of its own or as part of the quad run.
    static void WriteSprite(SpriteWorld* world, SpriteComponent* c, const BatchLayout& layout, QuadRun* run)
    {
        // The sprite's own attribute values (its file's, then its dynamic ones) over the batch's list.
        const qeGraphics::VertexAttributeInfos& batch_infos = *layout.m_Infos;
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
        SpriteFollowContent(world, c);
        SpriteDraw draw;
        draw.m_Component = c;
        draw.m_Data = SpriteGetAnimationData(world, c);
        if (!draw.m_Data)
            return;
        const SpriteAnimationData* data = draw.m_Data;
        draw.m_Shape = SHAPE_GEOMETRY;
        if (c->m_TextureCount == 0 || data->m_Quad)
            draw.m_Shape = c->m_UseSlice9 ? SHAPE_SLICE9 : SHAPE_QUAD;
        uint32_t n = draw.m_Shape == SHAPE_QUAD ? SPRITE_QUAD_VERTEX_COUNT
                   : draw.m_Shape == SHAPE_SLICE9 ? SPRITE_SLICE9_VERTEX_COUNT : data->m_GeometryVertexCount;
        uint32_t index_count = draw.m_Shape == SHAPE_QUAD ? SPRITE_QUAD_INDEX_COUNT
                             : draw.m_Shape == SHAPE_SLICE9 ? SPRITE_SLICE9_INDEX_COUNT : data->m_GeometryIndexCount;
        draw.m_VertexCount = n;
        uint32_t stride = infos.m_VertexStride;
        draw.m_Offset = SpriteAlignVertexOffset(world->m_VertexWrite, stride);
        uint32_t d = draw.m_Offset / stride;
        bool use16 = world->m_Use16BitIndices;
        if (use16 && d + n > 65536)
            return;   // cannot be addressed with 16-bit indices this frame
        GrowBytes(world->m_VertexData, draw.m_Offset + n * stride);
        uint32_t index_size = use16 ? 2 : 4;
        GrowBytes(world->m_IndexData, world->m_IndexWrite + index_count * index_size);

        // A quad the batch's direct plan writes needs nothing of the draw
        // record but its size and pivot.
        float positions2[2 * SPRITE_SLICE9_VERTEX_COUNT];
        bool shared_quad = draw.m_Shape == SHAPE_QUAD && sprite_infos == &batch_infos;
        if (layout.m_Direct && shared_quad)
        {
            SpriteShapeParams quad;
            quad.m_Size[0] = c->m_Size.x;
            quad.m_Size[1] = c->m_Size.y;
            quad.m_Pivot[0] = c->m_Pivot[0];
            quad.m_Pivot[1] = c->m_Pivot[1];
            SpriteQuadPositions(quad, positions2);
            if (WriteQuadDirect(world, layout, draw, positions2))
            {
                FinishSprite(world, draw, n * stride, d, use16);
                return;
            }
        }

        memset(&draw.m_Params, 0, sizeof(draw.m_Params));
        draw.m_Params.m_Size[0] = c->m_Size.x;
        draw.m_Params.m_Size[1] = c->m_Size.y;
        draw.m_Params.m_Pivot[0] = c->m_Pivot[0];
        draw.m_Params.m_Pivot[1] = c->m_Pivot[1];
        for (uint32_t i = 0; i < 4; ++i)
            draw.m_Params.m_Slice9[i] = c->m_Slice9[i];
        draw.m_Params.m_FlipHorizontal = c->m_FlipHorizontal;
        draw.m_Params.m_FlipVertical = c->m_FlipVertical;

        float* positions = positions2;
        const qeGameSystemYDF::TextureSetAnimation* a0 = data->m_Animation[0];
        draw.m_EffectiveH = c->m_FlipHorizontal != (a0 && a0->m_FlipHorizontal != 0);
        draw.m_EffectiveV = c->m_FlipVertical != (a0 && a0->m_FlipVertical != 0);
        memset(&draw.m_Geometry, 0, sizeof(draw.m_Geometry));
        if (draw.m_Shape == SHAPE_QUAD)
            SpriteQuadPositions(draw.m_Params, positions);
        else if (draw.m_Shape == SHAPE_SLICE9)
            SpriteSlice9Positions(draw.m_Params, positions);
        else
        {
            draw.m_Geometry = GeometryView(data->m_Geometry[0]);
            positions = Scratch(world->m_LocalScratch, 2 * n);
            SpriteGeometryPositions(draw.m_Params, draw.m_Geometry, draw.m_EffectiveH, draw.m_EffectiveV, positions);
        }

        // A direct write was tried above and found a slot without a stream.
        if (layout.m_QuadRuns && shared_quad)
            AddToQuadRun(world, layout, run, draw, positions);
        else
        {
            FlushQuadRun(world, layout, run);
            WriteSpriteVertices(world, layout, infos, draw, positions);
        }
        FinishSprite(world, draw, n * stride, d, use16);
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
        BatchLayout layout = MakeBatchLayout(infos);
        QuadRun run = {};
        for (const uint32_t* i = begin; i != end; ++i)
        {
            SpriteComponent* c = EntryComponent(world, entries[*i]);
            if (c && c->m_VertexCount && c->m_IndexCount)
                WriteSprite(world, c, layout, &run);
        }
        FlushQuadRun(world, layout, &run);
    }

    // The world's empty texture, made on the first call (deleted with the world).
    static qeGraphics::HTexture SpriteEmptyTexture(SpriteWorld* world, qeRender::HRenderContext render_context)
    {
        if (world->m_EmptyTexture)
            return world->m_EmptyTexture;
        qeGraphics::HContext graphics = qeRender::GetGraphicsContext(render_context);
        qeGraphics::TextureCreationParams creation;
        creation.m_Width = 1;
        creation.m_Height = 1;
        world->m_EmptyTexture = qeGraphics::NewTexture(graphics, creation);
        if (!world->m_EmptyTexture)
            return 0;
        static const uint8_t EMPTY[4] = {0x00, 0x00, 0x00, 0xFF};
        qeGraphics::TextureParams params;
        params.m_Data = EMPTY;
        params.m_DataSize = sizeof(EMPTY);
        params.m_Format = qeGraphics::TEXTURE_FORMAT_RGBA;
        params.m_Width = 1;
        params.m_Height = 1;
        qeGraphics::SetTexture(graphics, world->m_EmptyTexture, params);
        return world->m_EmptyTexture;
    }

    // The draw's textures: each slot's, and the empty texture for every 2D
    // sampler of the material the sprite gives none (all of them for a
    // sprite without slots). A sampler without a texture of its own would
    // read whatever an earlier draw left on its unit; the empty texture
    // reads (0, 0, 0, 1), as a unit with nothing bound does.
    static void SetDrawTextures(SpriteWorld* world, qeRender::HRenderContext render_context, const SpriteComponent* c,
                                qeRender::HMaterial material, qeRender::DrawObject* draw)
    {
        uint32_t samplers = material ? qeRender::GetMaterialSamplerCount(material) : 0;
        uint32_t slots = c->m_TextureCount > samplers ? c->m_TextureCount : samplers;
        for (uint32_t i = 0; i < slots && i < qeRender::MAX_TEXTURE_COUNT; ++i)
        {
            TextureSetResource* texture_set = GetSpriteTextureSet(c, i);
            qeGraphics::HTexture texture = texture_set && texture_set->m_Texture ? texture_set->m_Texture->m_Texture : 0;
            qeRender::SamplerInfo sampler;
            if (!texture && i < samplers && qeRender::GetMaterialSamplerInfo(material, i, &sampler) && sampler.m_Type == qeGraphics::TEXTURE_TYPE_2D)
                texture = SpriteEmptyTexture(world, render_context);
            draw->m_Textures[i] = texture;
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
        SetDrawTextures(world, render_context, first, layout, draw);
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
