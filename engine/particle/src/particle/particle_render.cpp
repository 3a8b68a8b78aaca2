// Render state and vertex data: what an owner needs to draw an emitter after
// the update, and the six vertices per particle in its material's layout.
#include "particle/particle_private.h"

#include <math.h>
#include <string.h>

#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "ylib/profile.h"

namespace qeParticle
{
    void FetchResources(HParticleContext context, HInstance handle, Instance* instance, uint32_t emitter_index,
                        FetchFunction fetch)
    {
        QE_PROFILE_SCOPE("qeParticle::FetchResources");
        Emitter* emitter = &instance->m_Emitters[emitter_index];
        memset(&emitter->m_AnimationData, 0, sizeof(emitter->m_AnimationData));
        if (!fetch)
            return;
        const EmitterPrototype& prototype = instance->m_Prototype->m_Emitters[emitter_index];
        FetchParams params = {context, handle, prototype.m_AnimationId, emitter_index, prototype.m_Material,
                              prototype.m_TileSource};
        FetchOutput output;
        memset(&output, 0, sizeof(output));
        if (fetch(&params, &output) == 0)
        {
            // A wrong size can only come from an owner built against another layout.
            QE_ASSERT(output.m_AnimationData.m_StructSize == sizeof(AnimationData));
            emitter->m_AnimationData = output.m_AnimationData;
            emitter->m_Flags &= (uint16_t)~EMITTER_FLAG_FETCH_REPORTED;
            emitter->m_FetchedMaterial = output.m_Material;
            return;
        }
        memset(&emitter->m_AnimationData, 0, sizeof(emitter->m_AnimationData));
        if (emitter->m_Flags & EMITTER_FLAG_FETCH_REPORTED)
            return;
        emitter->m_Flags |= EMITTER_FLAG_FETCH_REPORTED;
        if (!output.m_AnimationData.m_Texture)
            qeLogWarning("The animation '%s' could not be found", qeHashReverseSafe64(prototype.m_AnimationId));
        if (!output.m_Material)
            qeLogWarning("The material could not be found");
    }

    qeVMath::Matrix4 EmitterWorldTransform(const Instance* instance, const qeParticleYDF::Emitter& desc)
    {
        qeVMath::Quat rotation = instance->m_Rotation * ToQuat(desc.m_Rotation);
        qeVMath::Vector3 translation = instance->m_Position +
            qeVMath::RotateVectorByQuat(instance->m_Rotation, instance->m_Scale * ToVector3(desc.m_Position));
        qeVMath::Transform transform(translation, rotation, qeVMath::Vector3(instance->m_Scale));
        return qeVMath::MakeMatrix4FromTransform(transform);
    }

    void MakeRenderParams(const Instance* instance, const AnimationData& animation, const qeParticleYDF::Emitter& desc,
                          float dt, RenderParams* params)
    {
        float w = (float)animation.m_TileWidth;
        float h = (float)animation.m_TileHeight;
        if (w > h)
        {
            params->m_AspectX = 1.0f;
            params->m_AspectY = h / w;
        }
        else
        {
            params->m_AspectX = h != 0.0f ? w / h : 1.0f;
            params->m_AspectY = 1.0f;
        }
        params->m_Pivot = qeVMath::Vector3(desc.m_Pivot.m_X * params->m_AspectX, desc.m_Pivot.m_Y * params->m_AspectY,
                                           desc.m_Pivot.m_Z);
        if (desc.m_Space == qeParticleYDF::EMISSION_SPACE_EMITTER)
        {
            params->m_SpacePosition = instance->m_Position;
            params->m_SpaceRotation = instance->m_Rotation;
            params->m_SpaceScale = instance->m_Scale;
        }
        else
        {
            params->m_SpacePosition = qeVMath::Vector3(0.0f);
            params->m_SpaceRotation = qeVMath::Quat();
            params->m_SpaceScale = 1.0f;
        }
        params->m_DefaultHalfWidth = params->m_AspectX * 0.5f;
        params->m_DefaultHalfHeight = params->m_AspectY * 0.5f;
        params->m_HalfDt = dt * 0.5f;

        bool frames = animation.m_TexCoords != 0;
        uint32_t n = frames ? animation.m_EndTile - animation.m_StartTile : 1;
        params->m_StartFrame = frames ? animation.m_StartTile : 0;
        params->m_FrameCount = n;
        uint32_t cycle = n;
        uint32_t playback = animation.m_Playback;
        params->m_Animate = playback != PLAYBACK_NONE && n > 1;
        params->m_AutoSize = desc.m_SizeMode == qeParticleYDF::SIZE_MODE_AUTO && animation.m_TexDims != 0 &&
                             params->m_Animate;
        params->m_PerLife = playback == PLAYBACK_ONCE_FORWARD || playback == PLAYBACK_ONCE_BACKWARD ||
                            playback == PLAYBACK_ONCE_PINGPONG;
        params->m_Backward = playback == PLAYBACK_ONCE_BACKWARD || playback == PLAYBACK_LOOP_BACKWARD;
        if (playback == PLAYBACK_LOOP_PINGPONG || playback == PLAYBACK_ONCE_PINGPONG)
            cycle = n > 1 ? 2 * n - 2 : 1;
        params->m_CycleLength = cycle;
        params->m_FrameRate = cycle != 0 ? (float)animation.m_FPS / (float)cycle : 0.0f;
    }

    // The frame within the cycle for a scaled age; out-of-range ages (NaN,
    // huge) fall back to 0 instead of an undefined conversion.
    static uint32_t CycleFrame(float x, uint32_t cycle)
    {
        if (!(x > -9.0e18f && x < 9.0e18f) || cycle == 0)
            return 0;
        return (uint32_t)(int64_t)x % cycle;
    }

    void PlaceParticle(const RenderParams& params, const AnimationData& animation, Particle* particle)
    {
        uint32_t frame = params.m_StartFrame;
        if (params.m_Animate)
        {
            uint32_t n = params.m_FrameCount;
            uint32_t c = params.m_CycleLength;
            float age = particle->m_MaxLifeTime - particle->m_TimeLeft - params.m_HalfDt;
            float rate = params.m_PerLife ? particle->m_OOMaxLifeTime : params.m_FrameRate;
            uint32_t h = CycleFrame(rate * age * (float)c, c);
            if (h >= n)
                h = 2 * n - 2 - h;
            if (params.m_Backward)
                h = c - 1 - h;
            frame = params.m_StartFrame + h;
        }
        particle->m_Frame = frame;

        float hx, hy;
        qeVMath::Vector3 size;
        if (params.m_AutoSize)
        {
            hx = animation.m_TexDims[2 * frame] * 0.5f;
            hy = animation.m_TexDims[2 * frame + 1] * 0.5f;
            size = particle->m_Scale;
        }
        else
        {
            hx = params.m_DefaultHalfWidth;
            hy = params.m_DefaultHalfHeight;
            size = particle->m_Scale * particle->m_SourceSize;
        }
        float k = params.m_SpaceScale;
        qeVMath::Quat rotation = params.m_SpaceRotation * particle->m_Rotation;
        qeVMath::Vector3 pivot(size.x * k * params.m_Pivot.x, size.y * k * params.m_Pivot.y,
                               size.z * k * params.m_Pivot.z);
        particle->m_RenderRotation = rotation;
        particle->m_RenderPosition = params.m_SpacePosition +
                                     qeVMath::RotateVectorByQuat(params.m_SpaceRotation, k * particle->m_Position) +
                                     qeVMath::RotateVectorByQuat(rotation, pivot);
        particle->m_RenderScale = 1.0f;
        particle->m_RenderHalfWidth = size.x * k * hx;
        particle->m_RenderHalfHeight = size.y * k * hy;
    }

    void MeasureEmitterBounds(const Instance* instance, Emitter* emitter)
    {
        EmitterRenderData& data = emitter->m_RenderData;
        uint32_t count = emitter->m_Particles.Size();
        if (count == 0)
        {
            data.m_BoundingCenter = instance->m_Position;
            data.m_RadiusSq = 0.0f;
            return;
        }
        qeVMath::Vector3 low = emitter->m_Particles[0].m_RenderPosition;
        qeVMath::Vector3 high = low;
        float m = 0.0f;
        for (const Particle& particle : emitter->m_Particles)
        {
            const qeVMath::Vector3& p = particle.m_RenderPosition;
            for (int i = 0; i < 3; ++i)
            {
                low[i] = p[i] < low[i] ? p[i] : low[i];
                high[i] = p[i] > high[i] ? p[i] : high[i];
            }
            float extent = particle.m_RenderHalfWidth * particle.m_RenderHalfWidth +
                           particle.m_RenderHalfHeight * particle.m_RenderHalfHeight;
            m = extent > m ? extent : m;
        }
        data.m_BoundingCenter = (low + high) * 0.5f;
        float e = qeVMath::LengthSqr((high - low) * 0.5f);
        data.m_RadiusSq = e + m + 2.0f * sqrtf(e * m);
    }

    void ComputeRenderHashes(Emitter* emitter)
    {
        EmitterRenderData& data = emitter->m_RenderData;
        if (!data.m_Material || !data.m_Texture)
        {
            emitter->m_Flags |= EMITTER_FLAG_RENDER_HASH_DIRTY;
            return;
        }
        qeHashState32 state;
        qeHashInit32(&state, false);
        uint64_t texture = (uint64_t)(uintptr_t)data.m_Texture;
        qeHashUpdateBuffer32(&state, &texture, sizeof(texture));
        qeHashUpdateBuffer32(&state, &data.m_BlendMode, sizeof(data.m_BlendMode));
        for (const RenderConstant& constant : emitter->m_RenderConstants)
        {
            qeHashUpdateBuffer32(&state, &constant.m_NameHash, sizeof(constant.m_NameHash));
            qeHashUpdateBuffer32(&state, &constant.m_Value.m_Col[0], 4 * sizeof(float));
        }
        qeHashState32 without_material = state;
        data.m_MixedHashNoMaterial = qeHashFinal32(&without_material);
        uint64_t material = (uint64_t)(uintptr_t)data.m_Material;
        qeHashUpdateBuffer32(&state, &material, sizeof(material));
        data.m_MixedHash = qeHashFinal32(&state);
        emitter->m_Flags &= (uint16_t)~EMITTER_FLAG_RENDER_HASH_DIRTY;
    }

    void RefreshRenderState(HInstance handle, uint32_t emitter_index, Instance* instance, Emitter* emitter,
                            const qeParticleYDF::Emitter& desc, float dt)
    {
        const EmitterPrototype& prototype = instance->m_Prototype->m_Emitters[emitter_index];
        EmitterRenderData& data = emitter->m_RenderData;
        const void* old_material = data.m_Material;
        const void* old_texture = data.m_Texture;
        const uint32_t old_blend_mode = data.m_BlendMode;
        data.m_Transform = EmitterWorldTransform(instance, desc);
        data.m_Material = emitter->m_FetchedMaterial ? emitter->m_FetchedMaterial : prototype.m_Material;
        data.m_BlendMode = prototype.m_BlendMode;
        data.m_Texture = emitter->m_AnimationData.m_Texture;
        // The owner may hand out another texture or material at any fetch (an
        // atlas or material replaced since the last one): the batch key must
        // follow, or the emitter is drawn in a batch of the old one.
        if (data.m_Material != old_material || data.m_Texture != old_texture || data.m_BlendMode != old_blend_mode)
            emitter->m_Flags |= EMITTER_FLAG_RENDER_HASH_DIRTY;
        data.m_Instance = handle;
        data.m_EmitterIndex = emitter_index;
        data.m_RenderConstants = emitter->m_RenderConstants.Begin();
        data.m_RenderConstantsSize = emitter->m_RenderConstants.Size();
        data.m_Attributes = desc.m_Attributes.m_Elements;
        data.m_AttributeCount = desc.m_Attributes.m_Count;

        RenderParams params;
        MakeRenderParams(instance, emitter->m_AnimationData, desc, dt, &params);
        for (Particle& particle : emitter->m_Particles)
            PlaceParticle(params, emitter->m_AnimationData, &particle);
        MeasureEmitterBounds(instance, emitter);
    }

    // The emitter of a handle, or null for an invalid handle or index.
    static Instance* LookupEmitter(HParticleContext context, HInstance handle, uint32_t emitter_index)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance || emitter_index >= DescribedEmitterCount(instance))
            return 0;
        return instance;
    }

    EmitterRenderData* FindEmitterRenderData(HParticleContext context, HInstance handle, uint32_t emitter_index,
                                             EmitterRenderData** out_data)
    {
        Instance* instance = LookupEmitter(context, handle, emitter_index);
        EmitterRenderData* data = instance ? &instance->m_Emitters[emitter_index].m_RenderData : 0;
        if (out_data)
            *out_data = data;
        return data;
    }

    void RefreshEmitterRenderState(HParticleContext context, HInstance handle, uint32_t emitter_index, float dt)
    {
        Instance* instance = LookupEmitter(context, handle, emitter_index);
        if (!instance)
            return;
        RefreshRenderState(handle, emitter_index, instance, &instance->m_Emitters[emitter_index],
                           instance->m_Prototype->m_Description->m_Emitters[emitter_index], dt);
    }

    uint32_t CountEmitterVertices(HParticleContext context, HInstance handle, uint32_t emitter_index)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance || emitter_index >= instance->m_Emitters.Size())
            return 0;
        return 6 * instance->m_Emitters[emitter_index].m_Particles.Size();
    }

    void RecomputeRenderHashes(HParticleContext context, HInstance handle)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance)
            return;
        for (Emitter& emitter : instance->m_Emitters)
            ComputeRenderHashes(&emitter);
    }

    uint32_t GetVertexBufferSize(uint32_t max_particles, uint32_t vertex_size)
    {
        return max_particles * vertex_size * 6;
    }

    // Corner index of each of the six vertices, by flip state (none,
    // horizontal, vertical, both).
    static const uint8_t TEXCOORD_ORDER[4][6] = {
        {0, 3, 2, 2, 1, 0},
        {3, 0, 1, 1, 2, 3},
        {1, 2, 3, 3, 0, 1},
        {2, 1, 0, 0, 3, 2},
    };
    static const float WHOLE_TEXTURE[8] = {0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f};
    static const float CORNER_SIGNS[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {1, 1}, {-1, 1}, {-1, -1}};

    struct UsedAttributes
    {
        bool m_WorldPosition;
        bool m_LocalPosition;
        bool m_TexCoords;
        bool m_Color;
        bool m_PageIndex;
        bool m_TextureTransform;
    };

    static UsedAttributes FindUsedAttributes(const qeGraphics::VertexAttributeInfos& infos)
    {
        UsedAttributes used = {};
        for (uint32_t i = 0; i < infos.m_NumInfos; ++i)
        {
            const qeGraphics::VertexAttribute& a = infos.m_Infos[i];
            switch (a.m_SemanticType)
            {
            case qeGraphics::SEMANTIC_TYPE_POSITION:
                if (a.m_CoordinateSpace == qeGraphics::COORDINATE_SPACE_WORLD)
                    used.m_WorldPosition = true;
                else
                    used.m_LocalPosition = true;
                break;
            case qeGraphics::SEMANTIC_TYPE_TEXCOORD: used.m_TexCoords = true; break;
            case qeGraphics::SEMANTIC_TYPE_COLOR: used.m_Color = true; break;
            case qeGraphics::SEMANTIC_TYPE_PAGE_INDEX: used.m_PageIndex = true; break;
            case qeGraphics::SEMANTIC_TYPE_TEXTURE_TRANSFORM_2D: used.m_TextureTransform = true; break;
            default: break;
            }
        }
        return used;
    }

    // Layouts of only world positions, one set of float texture coordinates
    // and a float or byte colour are written straight, attribute by
    // attribute, to the same bytes the general writer would produce; any
    // other layout goes through the general writer.
    enum DirectKind : uint8_t
    {
        DIRECT_POSITION,
        DIRECT_TEXCOORD,
        DIRECT_COLOR_FLOAT,
        DIRECT_COLOR_BYTE,
    };
    struct DirectLayout
    {
        DirectKind m_Kinds[8];
        uint8_t    m_Counts[8];
        uint32_t   m_Size;
    };

    static bool MakeDirectLayout(const qeGraphics::VertexAttributeInfos& infos, DirectLayout* layout)
    {
        typedef qeGraphics::VertexAttribute A;
        if (infos.m_NumInfos > 8)
            return false;
        uint32_t seen = 0;
        for (uint32_t i = 0; i < infos.m_NumInfos; ++i)
        {
            const A& a = infos.m_Infos[i];
            uint32_t n = qeGraphics::GetVectorTypeComponentCount(a.m_VectorType);
            DirectKind kind;
            if (a.m_StepFunction != qeGraphics::VERTEX_STEP_FUNCTION_VERTEX)
                return false;
            if (a.m_SemanticType == qeGraphics::SEMANTIC_TYPE_POSITION &&
                a.m_CoordinateSpace == qeGraphics::COORDINATE_SPACE_WORLD && a.m_DataType == A::DATA_TYPE_FLOAT &&
                a.m_VectorType >= A::VECTOR_TYPE_SCALAR && a.m_VectorType <= A::VECTOR_TYPE_VEC4)
                kind = DIRECT_POSITION;
            else if (a.m_SemanticType == qeGraphics::SEMANTIC_TYPE_TEXCOORD && a.m_DataType == A::DATA_TYPE_FLOAT &&
                     a.m_VectorType == A::VECTOR_TYPE_VEC2)
                kind = DIRECT_TEXCOORD;
            else if (a.m_SemanticType == qeGraphics::SEMANTIC_TYPE_COLOR && a.m_VectorType == A::VECTOR_TYPE_VEC4 &&
                     (a.m_DataType == A::DATA_TYPE_FLOAT || a.m_DataType == A::DATA_TYPE_UNSIGNED_BYTE))
                kind = a.m_DataType == A::DATA_TYPE_FLOAT ? DIRECT_COLOR_FLOAT : DIRECT_COLOR_BYTE;
            else
                return false;
            // A second attribute of a kind has no source: the general writer
            // gives it its defaults.
            if (seen & (1u << kind))
                return false;
            seen |= 1u << kind;
            layout->m_Kinds[i] = kind;
            layout->m_Counts[i] = (uint8_t)n;
        }
        layout->m_Size = infos.m_NumInfos;
        return true;
    }

    // Attribute by attribute over the six vertices, so that the kind is
    // chosen once per quad rather than once per vertex.
    static void WriteDirect(const DirectLayout& layout, uint32_t vertex_size, uint8_t* out, const float* positions,
                            const float* texcoords, const float* color)
    {
        uint32_t offset = 0;
        for (uint32_t i = 0; i < layout.m_Size; ++i)
        {
            uint8_t* p = out + offset;
            switch (layout.m_Kinds[i])
            {
            case DIRECT_POSITION:
            {
                // Fixed-size copies: a variable length would make each a
                // slow string copy.
                uint32_t count = layout.m_Counts[i];
                for (uint32_t v = 0; v < 6; ++v, p += vertex_size)
                {
                    if (count == 3)
                        memcpy(p, positions + 4 * v, 3 * sizeof(float));
                    else
                        for (uint32_t k = 0; k < count; ++k)
                            memcpy(p + k * sizeof(float), positions + 4 * v + k, sizeof(float));
                }
                offset += count * sizeof(float);
                break;
            }
            case DIRECT_TEXCOORD:
                for (uint32_t v = 0; v < 6; ++v, p += vertex_size)
                    memcpy(p, texcoords + 2 * v, 2 * sizeof(float));
                offset += 2 * sizeof(float);
                break;
            case DIRECT_COLOR_FLOAT:
                for (uint32_t v = 0; v < 6; ++v, p += vertex_size)
                    memcpy(p, color, 4 * sizeof(float));
                offset += 4 * sizeof(float);
                break;
            case DIRECT_COLOR_BYTE:
            {
                // As the attribute writer stores bytes: NaN as 0, clamped, truncated.
                uint8_t bytes[4];
                for (int k = 0; k < 4; ++k)
                {
                    float c = color[k] == color[k] ? color[k] : 0.0f;
                    bytes[k] = (uint8_t)(c < 0.0f ? 0.0f : (c > 255.0f ? 255.0f : c));
                }
                for (uint32_t v = 0; v < 6; ++v, p += vertex_size)
                    memcpy(p, bytes, 4);
                offset += 4;
                break;
            }
            }
        }
    }

    static VertexDataResult WriteVertexData(Emitter* emitter, const qeGraphics::VertexAttributeInfos& infos,
                                            const qeVMath::Vector4& tint, uint8_t* buffer, uint32_t buffer_size,
                                            uint32_t first_vertex, uint32_t first_particle, uint32_t particle_count,
                                            uint32_t* out_bytes)
    {
        QE_PROFILE_SCOPE("qeParticle::WriteVertexData");
        const uint32_t stride = infos.m_VertexStride;
        const uint32_t capacity = buffer_size / stride;
        const AnimationData& animation = emitter->m_AnimationData;
        uint32_t v = first_vertex;
        emitter->m_VertexIndex = v;
        emitter->m_VertexCount = 0;
        UsedAttributes used = FindUsedAttributes(infos);
        DirectLayout direct;
        bool is_direct = MakeDirectLayout(infos, &direct);
        // Both writers pack a vertex's attributes from its first byte; a
        // stride smaller than that would write into the next vertex and past
        // the buffer, which only a wrong attribute list can cause.
        uint32_t vertex_size = 0;
        for (uint32_t i = 0; i < infos.m_NumInfos; ++i)
        {
            const qeGraphics::VertexAttribute& a = infos.m_Infos[i];
            if (a.m_StepFunction == qeGraphics::VERTEX_STEP_FUNCTION_VERTEX)
                vertex_size += qeGraphics::GetVectorTypeComponentCount(a.m_VectorType) *
                               qeGraphics::GetDataTypeSize(a.m_DataType);
        }
        QE_ASSERT(vertex_size <= stride);
        const uint8_t* order = TEXCOORD_ORDER[(animation.m_HFlip ? 1 : 0) + (animation.m_VFlip ? 2 : 0)];

        float world_positions[6 * 4];
        float local_positions[6 * 4];
        float texcoords[6 * 2];
        float color[4];
        float page_index = 0.0f;
        float transform[9];
        qeVMath::Matrix4 world;
        const float* world_list[1] = {world_positions};
        const float* local_list[1] = {local_positions};
        const float* matrix_list[1] = {&world.m_Col[0].x};
        const float* texcoord_list[1] = {texcoords};
        const float* color_list[1] = {color};
        const float* page_list[1] = {&page_index};
        const float* transform_list[1] = {transform};
        bool has_pages = used.m_PageIndex && animation.m_FrameIndices && animation.m_PageIndices;

        qeGraphics::WriteAttributeParams write;
        memset(&write, 0, sizeof(write));
        write.m_VertexAttributeInfos = &infos;
        write.m_StepFunction = qeGraphics::VERTEX_STEP_FUNCTION_VERTEX;
        const uint8_t constant = qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT;
        write.m_WorldMatrix = {matrix_list, qeGraphics::VertexAttribute::VECTOR_TYPE_MAT4, (uint8_t)(1 | constant)};
        write.m_WorldPosition = {world_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4,
                                 (uint8_t)(used.m_WorldPosition ? 1 : 0)};
        write.m_LocalPosition = {local_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4,
                                 (uint8_t)(used.m_LocalPosition ? 1 : 0)};
        write.m_TexCoords = {texcoord_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC2,
                             (uint8_t)(used.m_TexCoords ? 1 : 0)};
        write.m_Color = {color_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4,
                         (uint8_t)(used.m_Color ? 1 | constant : 0)};
        write.m_PageIndex = {page_list, qeGraphics::VertexAttribute::VECTOR_TYPE_SCALAR,
                             (uint8_t)(has_pages ? 1 | constant : 0)};
        write.m_TextureTransform2D = {transform_list, qeGraphics::VertexAttribute::VECTOR_TYPE_MAT3,
                                      (uint8_t)(used.m_TextureTransform ? 1 | constant : 0)};

        VertexDataResult result = VERTEX_DATA_RESULT_OK;
        uint32_t end = emitter->m_Particles.Size();
        if (first_particle < end && particle_count < end - first_particle)
            end = first_particle + particle_count;
        for (uint32_t i = first_particle; i < end; ++i)
        {
            if (v + 6 > capacity)
            {
                result = VERTEX_DATA_RESULT_BUFFER_FULL;
                break;
            }
            const Particle& particle = emitter->m_Particles[i];
            float w = particle.m_RenderHalfWidth;
            float h = particle.m_RenderHalfHeight;
            world = qeVMath::MakeMatrix4FromQuat(particle.m_RenderRotation) * particle.m_RenderScale;
            world.m_Col[3] = qeVMath::Vector4(particle.m_RenderPosition, 1.0f);
            // The two triangles share corners: four distinct points.
            for (uint32_t c = 0; c < 6; ++c)
            {
                if (c == 3 || c == 5)
                {
                    uint32_t same = c == 3 ? 2 : 0;
                    memcpy(&local_positions[4 * c], &local_positions[4 * same], 4 * sizeof(float));
                    memcpy(&world_positions[4 * c], &world_positions[4 * same], 4 * sizeof(float));
                    continue;
                }
                qeVMath::Vector4 local(CORNER_SIGNS[c][0] * w, CORNER_SIGNS[c][1] * h, 0.0f, 1.0f);
                memcpy(&local_positions[4 * c], &local.x, 4 * sizeof(float));
                if (used.m_WorldPosition)
                {
                    qeVMath::Vector4 p = world * local;
                    memcpy(&world_positions[4 * c], &p.x, 4 * sizeof(float));
                }
            }
            const float* corners = animation.m_TexCoords ? animation.m_TexCoords + 8 * particle.m_Frame : WHOLE_TEXTURE;
            if (used.m_TexCoords)
            {
                for (uint32_t c = 0; c < 6; ++c)
                {
                    texcoords[2 * c] = corners[2 * order[c]];
                    texcoords[2 * c + 1] = corners[2 * order[c] + 1];
                }
            }
            if (used.m_Color)
            {
                color[0] = particle.m_Color.x * tint.x;
                color[1] = particle.m_Color.y * tint.y;
                color[2] = particle.m_Color.z * tint.z;
                color[3] = particle.m_Color.w * tint.w;
            }
            if (has_pages)
                page_index = (float)animation.m_PageIndices[animation.m_FrameIndices[particle.m_Frame]];
            if (used.m_TextureTransform)
            {
                const float u0 = corners[0], v0 = corners[1], u1 = corners[2], v1 = corners[3];
                const float u2 = corners[4], v2 = corners[5], u3 = corners[6], v3 = corners[7];
                if (u0 == u1 || v1 == v2)
                {
                    const float m[9] = {u3 - u0, v3 - v0, 0.0f, u1 - u0, v1 - v0, 0.0f, u0, v0, 1.0f};
                    memcpy(transform, m, sizeof(m));
                }
                else
                {
                    const float m[9] = {u2 - u3, v2 - v3, 0.0f, u0 - u3, v0 - v3, 0.0f, u3, v3, 1.0f};
                    memcpy(transform, m, sizeof(m));
                }
            }
            if (is_direct)
                WriteDirect(direct, vertex_size, buffer + (size_t)v * stride, world_positions, texcoords, color);
            else
                qeGraphics::FillVertexAttributeData(buffer + (size_t)v * stride, 0, 6, write);
            v += 6;
        }
        emitter->m_VertexCount = v - emitter->m_VertexIndex;
        *out_bytes = emitter->m_VertexCount * stride;
        return result;
    }

    static VertexDataResult GenerateVertexDataInternal(HParticleContext context, HInstance handle,
                                                       uint32_t emitter_index, uint32_t first_particle,
                                                       uint32_t particle_count, const void* attribute_infos,
                                                       const qeVMath::Vector4& tint, void* buffer,
                                                       uint32_t buffer_size, uint32_t* in_out_offset)
    {
        QE_PROFILE_SCOPE("qeParticle::GenerateVertexDataInternal");
        if (handle == 0)
            return VERTEX_DATA_RESULT_NO_INSTANCE;
        Instance* instance = LookupEmitter(context, handle, emitter_index);
        if (!instance || IsSleeping(context, handle))
            return VERTEX_DATA_RESULT_OK;
        uint32_t bytes = 0;
        VertexDataResult result = VERTEX_DATA_RESULT_OK;
        if (buffer && buffer_size != 0)
        {
            const qeGraphics::VertexAttributeInfos* infos = (const qeGraphics::VertexAttributeInfos*)attribute_infos;
            // Owners pass the infos of their material; a wrong size or an
            // empty stride is a programming error, not bad data.
            QE_ASSERT(infos && infos->m_StructSize == sizeof(qeGraphics::VertexAttributeInfos));
            QE_ASSERT(infos->m_VertexStride != 0);
            uint32_t stride = infos->m_VertexStride;
            uint32_t first_vertex = (*in_out_offset + stride - 1) / stride;
            result = WriteVertexData(&instance->m_Emitters[emitter_index], *infos, tint, (uint8_t*)buffer,
                                     buffer_size, first_vertex, first_particle, particle_count, &bytes);
            *in_out_offset += bytes;
            bytes /= stride;
        }
        context->m_Stats.m_Particles = bytes / 6;
        return result;
    }

    VertexDataResult GenerateVertexData(HParticleContext context, HInstance handle, uint32_t emitter_index,
                                        const void* attribute_infos, const qeVMath::Vector4& tint, void* buffer,
                                        uint32_t buffer_size, uint32_t* in_out_offset)
    {
        return GenerateVertexDataInternal(context, handle, emitter_index, 0, 0xFFFFFFFFu, attribute_infos, tint,
                                          buffer, buffer_size, in_out_offset);
    }

    VertexDataResult GenerateVertexDataPartial(HParticleContext context, HInstance handle, uint32_t emitter_index,
                                               uint32_t first_particle, uint32_t particle_count,
                                               const void* attribute_infos, const qeVMath::Vector4& tint,
                                               void* buffer, uint32_t buffer_size, uint32_t* in_out_offset)
    {
        return GenerateVertexDataInternal(context, handle, emitter_index, first_particle, particle_count,
                                          attribute_infos, tint, buffer, buffer_size, in_out_offset);
    }
}
