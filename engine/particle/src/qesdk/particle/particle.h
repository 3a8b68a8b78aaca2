#pragma once
// Particle effects.
//
// A context holds a fixed number of instances addressed by versioned handles
// (version << 16 | slot index; 0 is no instance). An instance is made from a
// prototype, which is built from a compiled particle_fx description and may be
// shared by any number of instances; it must outlive them. Each instance has
// one emitter per emitter of the description; an emitter delays, spawns for
// its cycle, loops or ends, and sleeps once its last particle has died. An
// instance whose emitters all sleep is asleep.
//
// Operations that take a handle accept handles of destroyed instances: they
// log "Stale instance handle" (not for handle 0) and do nothing, or return
// the neutral value given below. Main thread only.
//
// Every operation also has an exported C form, Particle_<name> (see the end
// of this file), for native extensions that look it up with dlsym.
#include <stdint.h>

#include <qesdk/ylib/vmath.h>

namespace qeParticleYDF
{
    struct ParticleFx;
}

namespace qeParticle
{
    struct Context;
    struct Prototype;
    typedef Context*   HParticleContext;
    typedef Prototype* HPrototype;
    typedef uint32_t   HInstance;

    enum EmitterState : uint32_t
    {
        EMITTER_STATE_SLEEPING  = 0,
        EMITTER_STATE_PRESPAWN  = 1,
        EMITTER_STATE_SPAWNING  = 2,
        EMITTER_STATE_POSTSPAWN = 3,
    };

    // Called when an emitter changes state: (awake emitters of the instance,
    // emitter id hash, new state, user data).
    typedef void (*StateListenerFunction)(uint32_t awake_count, uint64_t emitter_id, EmitterState state, void* user_data);
    typedef void (*StateListenerRelease)(void* user_data);
    // The instance owns the user data: it is released (m_Release, or free when
    // that is null) when the instance is destroyed or reloaded, or when its
    // creation fails. A listener without user data is ignored.
    struct StateListener
    {
        StateListenerFunction m_Function;
        void*                 m_UserData;
        StateListenerRelease  m_Release;
    };

    // m_StructSize must equal the record's size.
    struct Stats
    {
        uint32_t m_Particles;      // quads written by the last vertex generation
        uint32_t m_MaxParticles;   // the context's maximum particle count
        uint32_t m_StructSize;
    };
    struct InstanceStats
    {
        float    m_Time;           // seconds played
        uint32_t m_StructSize;
    };

    // Render data of one emitter, read by the owner that draws it.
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
        GENERATE_VERTEX_DATA_OK                     = 0,
        GENERATE_VERTEX_DATA_INVALID_INSTANCE       = 1,
        GENERATE_VERTEX_DATA_MAX_PARTICLES_EXCEEDED = 2,
    };

    // Resolves the resources of an instance's emitters during an update.
    typedef void (*FetchResourcesCallback)(void* params);

    // Contexts
    HParticleContext CreateContext(uint32_t max_instances, uint32_t max_particles);  // above 65535 instances: 65535, warned
    void             DestroyContext(HParticleContext context);                        // destroys leftover instances with a warning
    uint32_t         GetContextMaxParticleCount(HParticleContext context);            // stored only; owners enforce it
    void             SetContextMaxParticleCount(HParticleContext context, uint32_t max_particles);
    void             GetStats(HParticleContext context, Stats* stats);

    // Prototypes
    HPrototype  NewPrototype(const void* buffer, uint32_t size);          // null, logged, when the bytes do not decode
    HPrototype  NewPrototypeFromYDF(qeParticleYDF::ParticleFx* message);  // takes the message
    bool        ReloadPrototype(HPrototype prototype, const void* buffer, uint32_t size); // false leaves it unchanged
    void        DeletePrototype(HPrototype prototype);
    uint32_t    GetEmitterCount(HPrototype prototype);
    const char* GetMaterialPath(HPrototype prototype, uint32_t emitter);
    const char* GetTileSourcePath(HPrototype prototype, uint32_t emitter);
    void*       GetMaterial(HPrototype prototype, uint32_t emitter);
    void        SetMaterial(HPrototype prototype, uint32_t emitter, void* material);
    void*       GetTileSource(HPrototype prototype, uint32_t emitter);
    void        SetTileSource(HPrototype prototype, uint32_t emitter, void* tile_source);
    uint32_t    FindEmitterIndex(HPrototype prototype, uint64_t emitter_id);     // first match; 0xFFFFFFFF when none
    uint64_t    GetEmitterAnimationId(HPrototype prototype, uint32_t emitter);

    // Instances
    HInstance CreateInstance(HParticleContext context, HPrototype prototype, const StateListener* listener); // 0 (logged) when full
    void      DestroyInstance(HParticleContext context, HInstance instance);
    void      ReloadInstance(HParticleContext context, HInstance instance, bool replay); // after its prototype was rebuilt
    void      StartInstance(HParticleContext context, HInstance instance);
    void      StopInstance(HParticleContext context, HInstance instance, bool clear_particles);
    void      EndLoops(HParticleContext context, HInstance instance);               // loops finish their cycle, then end
    void      ResetInstance(HParticleContext context, HInstance instance);          // asleep, no particles, play time 0
    void      SetPosition(HParticleContext context, HInstance instance, const qeVMath::Vector3& position);
    void      SetRotation(HParticleContext context, HInstance instance, const qeVMath::Quat& rotation);
    void      SetScale(HParticleContext context, HInstance instance, float scale);
    qeVMath::Vector3 GetPosition(HParticleContext context, HInstance instance);      // (0, 0, 0) for an invalid handle
    bool      IsSleeping(HParticleContext context, HInstance instance);             // true also for invalid handles
    void      SetInstanceOwnerData(HParticleContext context, HInstance instance, void* data);
    void*     GetInstanceOwnerData(HParticleContext context, HInstance instance);
    uint32_t  CountInstanceEmitters(HParticleContext context, HInstance instance);  // 0 for an invalid handle
    // The same function under the name the GUI knows.
    inline constexpr uint32_t (&GetInstanceEmitterCount)(HParticleContext, HInstance) = CountInstanceEmitters;
    void      GetInstanceStats(HParticleContext context, HInstance instance, InstanceStats* stats); // unchanged for an invalid handle

    // Simulation
    void     Update(HParticleContext context, float dt, FetchResourcesCallback fetch_resources); // one step of every instance
    uint32_t GetParticleCount(HParticleContext context, HInstance instance, uint32_t emitter); // 0 when asleep or invalid

    // Render side
    void               SetRenderConstant(HParticleContext context, HInstance instance, uint64_t emitter_id,
                                         uint64_t name_hash, const qeVMath::Vector4& value);
    void               ResetRenderConstant(HParticleContext context, HInstance instance, uint64_t emitter_id,
                                           uint64_t name_hash);
    EmitterRenderData* GetEmitterRenderData(HParticleContext context, HInstance instance, uint32_t emitter); // null out of range
    void               UpdateEmitterRenderData(HParticleContext context, HInstance instance, uint32_t emitter, float dt);
    uint32_t           GetEmitterVertexCount(HParticleContext context, HInstance instance, uint32_t emitter);
    uint32_t           GetVertexBufferSize(uint32_t max_particles, uint32_t vertex_size); // max particles x vertex size x 6
    GenerateVertexDataResult GenerateVertexData(HParticleContext context, HInstance instance, uint32_t emitter,
                                                const void* attribute_infos, const qeVMath::Vector4& color, void* vertices,
                                                uint32_t vertices_size, uint32_t* out_bytes_written);
}

// The exported C interface: each forwards to the qeParticle operation of the
// same name with the same arguments and result.
extern "C"
{
    qeParticle::HParticleContext Particle_CreateContext(uint32_t max_instances, uint32_t max_particles);
    void        Particle_DestroyContext(qeParticle::HParticleContext context);
    uint32_t    Particle_GetContextMaxParticleCount(qeParticle::HParticleContext context);
    void        Particle_SetContextMaxParticleCount(qeParticle::HParticleContext context, uint32_t max_particles);
    qeParticle::HPrototype Particle_NewPrototype(const void* buffer, uint32_t size);
    qeParticle::HPrototype Particle_NewPrototypeFromYDF(qeParticleYDF::ParticleFx* message);
    bool        Particle_ReloadPrototype(qeParticle::HPrototype prototype, const void* buffer, uint32_t size);
    void        Particle_DeletePrototype(qeParticle::HPrototype prototype);
    uint32_t    Particle_GetEmitterCount(qeParticle::HPrototype prototype);
    const char* Particle_GetMaterialPath(qeParticle::HPrototype prototype, uint32_t emitter);
    const char* Particle_GetTileSourcePath(qeParticle::HPrototype prototype, uint32_t emitter);
    void*       Particle_GetMaterial(qeParticle::HPrototype prototype, uint32_t emitter);
    void        Particle_SetMaterial(qeParticle::HPrototype prototype, uint32_t emitter, void* material);
    void*       Particle_GetTileSource(qeParticle::HPrototype prototype, uint32_t emitter);
    void        Particle_SetTileSource(qeParticle::HPrototype prototype, uint32_t emitter, void* tile_source);
    qeParticle::HInstance Particle_CreateInstance(qeParticle::HParticleContext context, qeParticle::HPrototype prototype,
                                                  const qeParticle::StateListener* listener);
    void        Particle_DestroyInstance(qeParticle::HParticleContext context, qeParticle::HInstance instance);
    void        Particle_ReloadInstance(qeParticle::HParticleContext context, qeParticle::HInstance instance, bool replay);
    void        Particle_StartInstance(qeParticle::HParticleContext context, qeParticle::HInstance instance);
    void        Particle_StopInstance(qeParticle::HParticleContext context, qeParticle::HInstance instance,
                                      bool clear_particles);
    void        Particle_ResetInstance(qeParticle::HParticleContext context, qeParticle::HInstance instance);
    void        Particle_SetPosition(qeParticle::HParticleContext context, qeParticle::HInstance instance,
                                     const qeVMath::Vector3* position);
    void        Particle_SetRotation(qeParticle::HParticleContext context, qeParticle::HInstance instance,
                                     const qeVMath::Quat* rotation);
    void        Particle_SetScale(qeParticle::HParticleContext context, qeParticle::HInstance instance, float scale);
    bool        Particle_IsSleeping(qeParticle::HParticleContext context, qeParticle::HInstance instance);
    void        Particle_Update(qeParticle::HParticleContext context, float dt,
                                qeParticle::FetchResourcesCallback fetch_resources);
    void        Particle_GetStats(qeParticle::HParticleContext context, qeParticle::Stats* stats);
    void        Particle_GetInstanceStats(qeParticle::HParticleContext context, qeParticle::HInstance instance,
                                          qeParticle::InstanceStats* stats);
    uint64_t    Particle_Hash(const char* text);
}
