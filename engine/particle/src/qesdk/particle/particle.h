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

    // Playback of an emitter's animation (the texture sets' playback values).
    enum Playback : uint32_t
    {
        PLAYBACK_NONE          = 0,
        PLAYBACK_ONCE_FORWARD  = 1,
        PLAYBACK_ONCE_BACKWARD = 2,
        PLAYBACK_LOOP_FORWARD  = 3,
        PLAYBACK_LOOP_BACKWARD = 4,
        PLAYBACK_LOOP_PINGPONG = 5,
        PLAYBACK_ONCE_PINGPONG = 6,
    };

    // An emitter's animation as its owner resolves it every update. Frames
    // are start tile .. end tile - 1; m_StructSize must equal the record's size.
    struct AnimationData
    {
        void*           m_Texture;        // the owner's texture; null = none
        const float*    m_TexCoords;      // 8 per frame: (u, v) of four corners; null = the whole texture
        const float*    m_TexDims;        // 2 per frame: width, height; may be null
        const uint32_t* m_PageIndices;
        const uint32_t* m_FrameIndices;   // per frame, the entry of m_PageIndices; may be null
        uint32_t        m_Playback;       // Playback
        uint32_t        m_TileWidth;
        uint32_t        m_TileHeight;
        uint32_t        m_StartTile;
        uint32_t        m_EndTile;
        uint32_t        m_FPS;
        uint32_t        m_HFlip;
        uint32_t        m_VFlip;
        uint32_t        m_StructSize;
    };

    // What the update asks an owner's fetch function for, per awake emitter.
    struct FetchParams
    {
        HParticleContext m_Context;
        HInstance        m_Instance;
        uint64_t         m_AnimationId;   // the emitter prototype's
        uint32_t         m_EmitterIndex;
        void*            m_Material;      // the emitter prototype's
        void*            m_TileSource;    // the emitter prototype's
    };
    struct FetchOutput
    {
        AnimationData m_AnimationData;
        void*         m_Material;
    };
    // Returns 0 on success; anything else keeps the emitter without texture.
    typedef int (*FetchFunction)(const FetchParams* params, FetchOutput* out);

    // A named shader constant of an emitter: a vector in the first column of
    // m_Value, or a whole matrix when m_IsMatrix4 is set.
    struct RenderConstant
    {
        uint64_t         m_NameHash;
        qeVMath::Matrix4 m_Value;
        bool             m_IsMatrix4;
    };

    // Render data of one emitter, read in place by the owner that draws it.
    // Owners batch emitters of equal m_MixedHash into one draw call.
    struct EmitterRenderData
    {
        qeVMath::Matrix4      m_Transform;           // instance transform of the emitter's position and rotation
        qeVMath::Vector3      m_BoundingCenter;
        RenderConstant*       m_RenderConstants;
        const void*           m_Attributes;          // the description's vertex_attribute entries
        void*                 m_Material;            // the fetched material, else the prototype's
        void*                 m_Texture;
        HInstance             m_Instance;
        uint32_t              m_EmitterIndex;
        uint32_t              m_MixedHash;           // texture, blend mode, render constants and material
        uint32_t              m_MixedHashNoMaterial; // texture, blend mode and render constants
        uint32_t              m_RenderConstantsSize;
        uint32_t              m_AttributeCount;
        float                 m_RadiusSq;
        uint32_t              m_BlendMode;           // 0 .. 4
    };

    enum VertexDataResult
    {
        VERTEX_DATA_RESULT_OK          = 0,
        VERTEX_DATA_RESULT_NO_INSTANCE = 1,   // handle 0
        VERTEX_DATA_RESULT_BUFFER_FULL = 2,   // the next quad did not fit
    };

    // Draws one emitter: (user context, material, texture, world transform,
    // blend mode, vertex index, vertex count, constants, constant count).
    typedef int (*EmitterRenderFunction)(void* user_context, void* material, void* texture,
                                         const qeVMath::Matrix4* world_transform, uint32_t blend_mode,
                                         uint32_t vertex_index, uint32_t vertex_count, RenderConstant* constants,
                                         uint32_t constant_count);
    // Draws one line of an emitter's outline.
    typedef void (*LineFunction)(void* render_context, const qeVMath::Vector3& start, const qeVMath::Vector3& end,
                                 const qeVMath::Vector4& color);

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
    // After its prototype was rebuilt: drops the listener, takes the new emitters; with replay, an instance
    // that still plays is cleared and prewarmed to its play time, while a stopped or ending one (no emitter
    // starting or spawning but those EndLoops told to end) keeps its states and particles and goes on ending.
    void      ReloadInstance(HParticleContext context, HInstance instance, bool replay);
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
    void     Update(HParticleContext context, float dt, FetchFunction fetch); // one step of every instance; fetch may be null
    // Fetches every emitter's resources again and places its particles with
    // them, dt being the last update's: for an owner whose resources were
    // replaced after the update (the fetched pointers would be stale).
    void     RefetchResources(HParticleContext context, float dt, FetchFunction fetch);
    uint32_t GetParticleCount(HParticleContext context, HInstance instance, uint32_t emitter); // 0 when asleep or invalid

    // Render state and vertices
    EmitterRenderData* FindEmitterRenderData(HParticleContext context, HInstance instance, uint32_t emitter,
                                             EmitterRenderData** out_data);  // also stored in out_data (may be null); null out of range
    void     RefreshEmitterRenderState(HParticleContext context, HInstance instance, uint32_t emitter, float dt); // after moving the instance
    uint32_t CountEmitterVertices(HParticleContext context, HInstance instance, uint32_t emitter); // 6 x particles; 0 when invalid
    void     RecomputeRenderHashes(HParticleContext context, HInstance instance);
    uint32_t GetVertexBufferSize(uint32_t max_particles, uint32_t vertex_size); // max particles x vertex size x 6
    // Six vertices per particle in the layout of attribute_infos (a
    // qeGraphics::VertexAttributeInfos), from the byte offset rounded up to a
    // whole vertex; the offset is advanced by the bytes written. A particle
    // whose quad does not fit is left out and reported as BUFFER_FULL.
    VertexDataResult GenerateVertexData(HParticleContext context, HInstance instance, uint32_t emitter,
                                        const void* attribute_infos, const qeVMath::Vector4& tint, void* buffer,
                                        uint32_t buffer_size, uint32_t* in_out_offset);
    VertexDataResult GenerateVertexDataPartial(HParticleContext context, HInstance instance, uint32_t emitter,
                                               uint32_t first_particle, uint32_t particle_count, // 0xFFFFFFFF: all
                                               const void* attribute_infos, const qeVMath::Vector4& tint, void* buffer,
                                               uint32_t buffer_size, uint32_t* in_out_offset);
    // The same functions under the names the GUI knows.
    inline constexpr EmitterRenderData* (&GetEmitterRenderData)(HParticleContext, HInstance, uint32_t,
                                                                EmitterRenderData**) = FindEmitterRenderData;
    inline constexpr void (&UpdateEmitterRenderData)(HParticleContext, HInstance, uint32_t, float) = RefreshEmitterRenderState;
    inline constexpr uint32_t (&GetEmitterVertexCount)(HParticleContext, HInstance, uint32_t) = CountEmitterVertices;

    // Render constants: every emitter of the id gets the value (an invalid handle does nothing)
    void     SetRenderConstant(HParticleContext context, HInstance instance, uint64_t emitter_id, uint64_t name_hash,
                               const qeVMath::Vector4& value);
    void     SetRenderConstantMatrix(HParticleContext context, HInstance instance, uint64_t emitter_id,
                                     uint64_t name_hash, const qeVMath::Matrix4& value);
    void     ResetRenderConstant(HParticleContext context, HInstance instance, uint64_t emitter_id, uint64_t name_hash);

    // Render services
    int      RenderEmitter(HParticleContext context, HInstance instance, uint32_t emitter, void* user_context,
                           EmitterRenderFunction render); // the callback's result; 0 without vertices or when not found
    void*    WriteAttributeToScratchBuffer(HParticleContext context, const void* data, uint32_t size); // a 64-byte block; null for 0
    void     ResetAttributeScratchBuffer(HParticleContext context);   // hands the blocks out again from the first
    void     DrawEmitterShapes(HParticleContext context, void* render_context, LineFunction line); // outlines for debugging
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
    void        Particle_Update(qeParticle::HParticleContext context, float dt, qeParticle::FetchFunction fetch);
    void        Particle_GetStats(qeParticle::HParticleContext context, qeParticle::Stats* stats);
    void        Particle_GetInstanceStats(qeParticle::HParticleContext context, qeParticle::HInstance instance,
                                          qeParticle::InstanceStats* stats);
    uint64_t    Particle_Hash(const char* text);
    uint32_t    Particle_GetVertexBufferSize(uint32_t max_particles, uint32_t vertex_size);
    qeParticle::VertexDataResult Particle_GenerateVertexData(qeParticle::HParticleContext context,
        qeParticle::HInstance instance, uint32_t emitter, const void* attribute_infos, const qeVMath::Vector4* tint,
        void* buffer, uint32_t buffer_size, uint32_t* in_out_offset);
    qeParticle::VertexDataResult Particle_GenerateVertexDataPartial(qeParticle::HParticleContext context,
        qeParticle::HInstance instance, uint32_t emitter, uint32_t first_particle, uint32_t particle_count,
        const void* attribute_infos, const qeVMath::Vector4* tint, void* buffer, uint32_t buffer_size,
        uint32_t* in_out_offset);
    void        Particle_SetRenderConstant(qeParticle::HParticleContext context, qeParticle::HInstance instance,
                                           uint64_t emitter_id, uint64_t name_hash, const qeVMath::Vector4* value);
    void        Particle_ResetRenderConstant(qeParticle::HParticleContext context, qeParticle::HInstance instance,
                                             uint64_t emitter_id, uint64_t name_hash);
    int         Particle_RenderEmitter(qeParticle::HParticleContext context, qeParticle::HInstance instance,
                                       uint32_t emitter, void* user_context, qeParticle::EmitterRenderFunction render);
    void*       Particle_WriteAttributeToScratchBuffer(qeParticle::HParticleContext context, const void* data,
                                                       uint32_t size);
    void        Particle_ResetAttributeScratchBuffer(qeParticle::HParticleContext context);
}
