// The particle context: instance slots with versioned handles. Instances
// carry their placement and running state only; without emitters they are
// always asleep.
#include <qesdk/particle/particle.h>
#include <qesdk/ylib/log.h>

#include <stdlib.h>
#include <string.h>

namespace qeParticle
{
    struct Instance
    {
        HPrototype       m_Prototype;
        qeVMath::Vector3 m_Position;
        qeVMath::Quat    m_Rotation;
        float            m_Scale;
        uint16_t         m_Version;   // 0: a free slot
        bool             m_Playing;
    };

    struct Context
    {
        Instance* m_Instances;
        uint32_t  m_MaxInstances;
        uint32_t  m_MaxParticles;
        uint32_t  m_InstanceCount;
        uint16_t  m_NextVersion;
    };

    HParticleContext CreateContext(uint32_t max_instances, uint32_t max_particles)
    {
        // Indices are 16 bits inside a handle.
        if (max_instances > 0xffff)
            max_instances = 0xffff;
        Context* context = (Context*)calloc(1, sizeof(Context));
        if (!context)
            return 0;
        context->m_Instances = (Instance*)calloc(max_instances ? max_instances : 1, sizeof(Instance));
        if (!context->m_Instances)
        {
            free(context);
            return 0;
        }
        context->m_MaxInstances = max_instances;
        context->m_MaxParticles = max_particles;
        return context;
    }

    void DestroyContext(HParticleContext context)
    {
        if (!context)
            return;
        if (context->m_InstanceCount > 0)
            qeLogWarning("Destroyed %d instances (this might indicate leakage).", (int)context->m_InstanceCount);
        free(context->m_Instances);
        free(context);
    }

    static Instance* GetInstance(HParticleContext context, HInstance instance)
    {
        if (!context || instance == 0)
            return 0;
        uint32_t index = instance & 0xffff;
        uint16_t version = (uint16_t)(instance >> 16);
        if (index >= context->m_MaxInstances)
            return 0;
        Instance* i = &context->m_Instances[index];
        return i->m_Version != 0 && i->m_Version == version ? i : 0;
    }

    HInstance CreateInstance(HParticleContext context, HPrototype prototype, EmitterStateChangedData*)
    {
        if (!context)
            return 0;
        for (uint32_t index = 0; index < context->m_MaxInstances; ++index)
        {
            Instance* i = &context->m_Instances[index];
            if (i->m_Version != 0)
                continue;
            memset((void*)i, 0, sizeof(*i));
            i->m_Prototype = prototype;
            i->m_Rotation = qeVMath::Quat();
            i->m_Scale = 1.0f;
            context->m_NextVersion = (uint16_t)(context->m_NextVersion % 0xffff + 1);
            i->m_Version = context->m_NextVersion;
            ++context->m_InstanceCount;
            return ((uint32_t)i->m_Version << 16) | index;
        }
        qeLogError("Instance could not be created since the buffer is full (%d). Tweak \"%s\" in the config file.",
                   (int)context->m_MaxInstances, "particle_fx.max_count");
        return 0;
    }

    void DestroyInstance(HParticleContext context, HInstance instance)
    {
        Instance* i = GetInstance(context, instance);
        if (!i)
            return;
        memset((void*)i, 0, sizeof(*i));
        --context->m_InstanceCount;
    }

    void StartInstance(HParticleContext context, HInstance instance)
    {
        if (Instance* i = GetInstance(context, instance))
            i->m_Playing = true;
    }

    void StopInstance(HParticleContext context, HInstance instance, bool)
    {
        if (Instance* i = GetInstance(context, instance))
            i->m_Playing = false;
    }

    bool IsSleeping(HParticleContext context, HInstance instance)
    {
        if (instance != 0 && !GetInstance(context, instance))
            qeLogWarning("Stale instance handle");
        // No emitter is ever active.
        return true;
    }

    void SetPosition(HParticleContext context, HInstance instance, const qeVMath::Vector3& position)
    {
        if (Instance* i = GetInstance(context, instance))
            i->m_Position = position;
    }

    void SetRotation(HParticleContext context, HInstance instance, const qeVMath::Quat& rotation)
    {
        if (Instance* i = GetInstance(context, instance))
            i->m_Rotation = rotation;
    }

    void SetScale(HParticleContext context, HInstance instance, float scale)
    {
        if (Instance* i = GetInstance(context, instance))
            i->m_Scale = scale;
    }

    void SetRenderConstant(HParticleContext, HInstance, uint64_t, uint64_t, const qeVMath::Vector4&) {}
    void ResetRenderConstant(HParticleContext, HInstance, uint64_t, uint64_t) {}
    void Update(HParticleContext, float, FetchResourcesCallback) {}

    uint32_t GetInstanceEmitterCount(HParticleContext, HInstance)
    {
        return 0;
    }

    EmitterRenderData* GetEmitterRenderData(HParticleContext, HInstance, uint32_t)
    {
        return 0;
    }

    void UpdateEmitterRenderData(HParticleContext, HInstance, uint32_t, float) {}

    uint32_t GetEmitterVertexCount(HParticleContext, HInstance, uint32_t)
    {
        return 0;
    }

    uint32_t GetVertexBufferSize(uint32_t max_particles, uint32_t vertex_size)
    {
        return max_particles * vertex_size * 6;
    }

    GenerateVertexDataResult GenerateVertexData(HParticleContext context, HInstance instance, uint32_t, const void*,
                                                const qeVMath::Vector4&, void*, uint32_t, uint32_t* out_bytes_written)
    {
        *out_bytes_written = 0;
        if (!GetInstance(context, instance))
            return GENERATE_VERTEX_DATA_INVALID_INSTANCE;
        return GENERATE_VERTEX_DATA_OK;
    }
}
