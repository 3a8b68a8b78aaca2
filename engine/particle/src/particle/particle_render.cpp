// The render side as the GUI scenes use it so far: render constants per
// emitter and each emitter's render data. Vertex generation writes nothing
// yet, so emitters report no vertices.
#include "particle/particle_private.h"

namespace qeParticle
{
    // Calls `apply` with every emitter of the instance whose id matches: two
    // emitters of one id share their constants.
    template <typename F>
    static void ForEmittersWithId(HParticleContext context, HInstance handle, uint64_t emitter_id, F apply)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance)
            return;
        for (Emitter& emitter : instance->m_Emitters)
        {
            if (emitter.m_Id == emitter_id)
                apply(emitter);
        }
    }

    void SetRenderConstant(HParticleContext context, HInstance handle, uint64_t emitter_id, uint64_t name_hash,
                           const qeVMath::Vector4& value)
    {
        ForEmittersWithId(context, handle, emitter_id, [&](Emitter& emitter) {
            qeArray<RenderConstant>& constants = emitter.m_RenderConstants;
            RenderConstant* found = 0;
            for (RenderConstant& constant : constants)
                found = constant.m_NameHash == name_hash ? &constant : found;
            if (!found)
            {
                if (constants.Full())
                    constants.OffsetCapacity(4);
                RenderConstant constant = {};
                constant.m_NameHash = name_hash;
                constants.Push(constant);
                found = &constants.Back();
            }
            found->m_Value = value;
            emitter.m_Flags |= EMITTER_FLAG_RENDER_HASH_DIRTY;
        });
    }

    void ResetRenderConstant(HParticleContext context, HInstance handle, uint64_t emitter_id, uint64_t name_hash)
    {
        ForEmittersWithId(context, handle, emitter_id, [&](Emitter& emitter) {
            qeArray<RenderConstant>& constants = emitter.m_RenderConstants;
            for (uint32_t i = 0; i < constants.Size(); ++i)
            {
                if (constants[i].m_NameHash == name_hash)
                {
                    constants.EraseSwap(i);
                    emitter.m_Flags |= EMITTER_FLAG_RENDER_HASH_DIRTY;
                    break;
                }
            }
        });
    }

    EmitterRenderData* GetEmitterRenderData(HParticleContext context, HInstance handle, uint32_t emitter_index)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance || emitter_index >= DescribedEmitterCount(instance))
            return 0;
        Emitter& emitter = instance->m_Emitters[emitter_index];
        const EmitterPrototype& prototype = instance->m_Prototype->m_Emitters[emitter_index];
        EmitterRenderData& data = emitter.m_RenderData;
        data.m_Texture = prototype.m_TileSource;
        data.m_Material = emitter.m_FetchedMaterial ? emitter.m_FetchedMaterial : prototype.m_Material;
        data.m_Instance = handle;
        data.m_EmitterIndex = emitter_index;
        data.m_BlendMode = prototype.m_BlendMode;
        data.m_RenderConstantsSize = emitter.m_RenderConstants.Size();
        data.m_RenderConstants = emitter.m_RenderConstants.Begin();
        return &data;
    }

    void UpdateEmitterRenderData(HParticleContext, HInstance, uint32_t, float) {}

    uint32_t GetEmitterVertexCount(HParticleContext context, HInstance handle, uint32_t emitter_index)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance || emitter_index >= instance->m_Emitters.Size())
            return 0;
        return instance->m_Emitters[emitter_index].m_VertexCount;
    }

    uint32_t GetVertexBufferSize(uint32_t max_particles, uint32_t vertex_size)
    {
        return max_particles * vertex_size * 6;
    }

    GenerateVertexDataResult GenerateVertexData(HParticleContext context, HInstance instance, uint32_t, const void*,
                                                const qeVMath::Vector4&, void*, uint32_t, uint32_t* out_bytes_written)
    {
        *out_bytes_written = 0;
        if (!LookupInstance(context, instance))
            return GENERATE_VERTEX_DATA_INVALID_INSTANCE;
        return GENERATE_VERTEX_DATA_OK;
    }
}
