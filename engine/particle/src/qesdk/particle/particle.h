#pragma once
// Particle effects as the GUI scenes use them: a context per GUI world holds
// a fixed number of instances addressed by versioned handles
// (version << 16 | index, 0 = none).
//
// This build has no emitters yet: an instance exists and can be placed,
// started and stopped, but it is always asleep, has no emitters and writes
// no vertices. Main thread only.
#include <stdint.h>

#include <qesdk/ylib/vmath.h>

namespace qeParticle
{
    struct Context;
    typedef Context* HParticleContext;
    typedef uint32_t HInstance;
    typedef void*    HPrototype;

    // Render data of one emitter.
    struct RenderConstant
    {
        uint64_t         m_NameHash;
        qeVMath::Vector4 m_Value;
        bool             m_IsMatrix4;
    };
    struct EmitterRenderData
    {
        void*           m_Texture;
        void*           m_Material;
        HInstance       m_Instance;
        uint32_t        m_EmitterIndex;
        uint32_t        m_MixedHash;          // texture, blend mode and render constants
        uint32_t        m_BlendMode;          // 0 .. 4
        uint32_t        m_RenderConstantsSize;
        RenderConstant* m_RenderConstants;
    };

    enum GenerateVertexDataResult
    {
        GENERATE_VERTEX_DATA_OK             = 0,
        GENERATE_VERTEX_DATA_INVALID_INSTANCE = 1,
        GENERATE_VERTEX_DATA_MAX_PARTICLES_EXCEEDED = 2,
    };

    // Emitter states are reported through this, when given.
    typedef void (*EmitterStateChanged)(uint32_t emitter_count, uint64_t emitter_id, uint32_t state, void* user_data);
    struct EmitterStateChangedData
    {
        EmitterStateChanged m_StateChangedCallback;
        void*               m_UserData;
    };
    // Resolves the resources of a prototype's emitters during an update.
    typedef void (*FetchResourcesCallback)(void* params);

    HParticleContext CreateContext(uint32_t max_instances, uint32_t max_particles);   // null when out of memory
    void             DestroyContext(HParticleContext context);      // warns about instances still alive

    HInstance CreateInstance(HParticleContext context, HPrototype prototype, EmitterStateChangedData* data); // 0 (logged) when full
    void      DestroyInstance(HParticleContext context, HInstance instance); // nothing for 0 or a stale handle
    void      StartInstance(HParticleContext context, HInstance instance);
    void      StopInstance(HParticleContext context, HInstance instance, bool clear_particles);
    bool      IsSleeping(HParticleContext context, HInstance instance); // true also for 0 and stale handles
    void      SetPosition(HParticleContext context, HInstance instance, const qeVMath::Vector3& position);
    void      SetRotation(HParticleContext context, HInstance instance, const qeVMath::Quat& rotation);
    void      SetScale(HParticleContext context, HInstance instance, float scale);
    void      SetRenderConstant(HParticleContext context, HInstance instance, uint64_t emitter_id, uint64_t name_hash,
                                const qeVMath::Vector4& value);
    void      ResetRenderConstant(HParticleContext context, HInstance instance, uint64_t emitter_id, uint64_t name_hash);
    void      Update(HParticleContext context, float dt, FetchResourcesCallback fetch_resources);

    uint32_t           GetInstanceEmitterCount(HParticleContext context, HInstance instance); // 0 for a handle that no longer exists
    EmitterRenderData* GetEmitterRenderData(HParticleContext context, HInstance instance, uint32_t emitter); // null out of range
    void               UpdateEmitterRenderData(HParticleContext context, HInstance instance, uint32_t emitter, float dt);
    uint32_t           GetEmitterVertexCount(HParticleContext context, HInstance instance, uint32_t emitter); // alive particles x 6
    uint32_t           GetVertexBufferSize(uint32_t max_particles, uint32_t vertex_size); // max particles x vertex size x 6
    GenerateVertexDataResult GenerateVertexData(HParticleContext context, HInstance instance, uint32_t emitter,
                                                const void* attribute_infos, const qeVMath::Vector4& color, void* vertices,
                                                uint32_t vertices_size, uint32_t* out_bytes_written);
}
