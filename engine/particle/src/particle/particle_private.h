#pragma once
// The particle system's records and the steps the update is made of; the
// tests read them to check single steps.
#include <math.h>
#include <stdint.h>

#include <qesdk/particle/particle.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/vmath.h>

#include <particle_ydf.h>

#include "ylib/index_pool.h"

namespace qeGraphics
{
    struct VertexAttributeInfos;
}

namespace qeParticle
{
    static const uint32_t CURVE_SAMPLES      = 64;
    static const uint32_t EMITTER_KEY_COUNT  = qeParticleYDF::EMITTER_KEY_COUNT;
    static const uint32_t PARTICLE_KEY_COUNT = qeParticleYDF::PARTICLE_KEY_COUNT;
    static const uint32_t MODIFIER_KEY_COUNT = qeParticleYDF::MODIFIER_KEY_COUNT;
    static const uint32_t MAX_INSTANCES      = 0xFFFF;   // the slot index of a handle is 16 bits
    static const float    PREWARM_STEP       = 1.0f / 60.0f;

    // A keyframed curve tabulated into 64 linear pieces over 0 .. 1.
    struct CurveSample
    {
        float m_X;       // k / 64
        float m_Value;
        float m_Slope;   // change of value per unit of normalised time
    };
    struct Curve
    {
        CurveSample m_Samples[CURVE_SAMPLES];
        float       m_Spread;
    };

    struct ModifierPrototype
    {
        Curve m_Curves[MODIFIER_KEY_COUNT];
    };

    struct EmitterPrototype
    {
        Curve                      m_Curves[EMITTER_KEY_COUNT];
        Curve                      m_ParticleCurves[PARTICLE_KEY_COUNT];
        qeArray<ModifierPrototype> m_Modifiers;
        uint64_t                   m_AnimationId;
        uint64_t                   m_IdHash;
        void*                      m_TileSource;
        void*                      m_Material;
        uint32_t                   m_BlendMode;
        float                      m_MaxParticleLifeTime;
    };

    struct Prototype
    {
        qeArray<EmitterPrototype>  m_Emitters;
        qeParticleYDF::ParticleFx* m_Description;
        // Advanced whenever the description or an emitter's material or tile
        // source changes: what an emitter fetched or made for an older
        // version may point at what that change freed.
        uint32_t                   m_Version;
    };

    struct Particle
    {
        qeVMath::Vector3 m_RenderPosition;
        float            m_RenderScale;
        qeVMath::Quat    m_RenderRotation;
        float            m_RenderHalfWidth;
        float            m_RenderHalfHeight;
        uint32_t         m_Frame;
        qeVMath::Vector3 m_Position;
        qeVMath::Quat    m_SourceRotation;
        qeVMath::Quat    m_Rotation;
        qeVMath::Vector3 m_Velocity;
        float            m_TimeLeft;
        float            m_MaxLifeTime;
        float            m_OOMaxLifeTime;
        float            m_SpreadFactor;
        float            m_SourceSize;
        float            m_SourceStretchFactorX;
        float            m_SourceStretchFactorY;
        qeVMath::Vector4 m_SourceColor;
        qeVMath::Vector4 m_Color;
        qeVMath::Vector3 m_Scale;
        uint32_t         m_SortKey;
        float            m_StretchFactorX;
        float            m_StretchFactorY;
        float            m_SourceAngularVelocity;
    };

    enum EmitterFlag : uint16_t
    {
        EMITTER_FLAG_FETCH_REPORTED     = 1 << 0,
        EMITTER_FLAG_POSITION_KNOWN     = 1 << 1,
        EMITTER_FLAG_RETIRING           = 1 << 2,
        EMITTER_FLAG_RENDER_HASH_DIRTY  = 1 << 3,
    };

    struct Emitter
    {
        qeArray<Particle>       m_Particles;
        qeArray<uint32_t>       m_SortKeys;          // sorting scratch: two keys per particle
        qeArray<RenderConstant> m_RenderConstants;
        qeVMath::Vector3        m_Velocity;
        qeVMath::Vector3        m_LastPosition;
        uint64_t                m_Id;
        AnimationData           m_AnimationData;     // fetched every update
        EmitterRenderData       m_RenderData;
        void*                   m_FetchedMaterial;
        uint32_t                m_VertexIndex;
        uint32_t                m_VertexCount;
        float                   m_Timer;
        float                   m_SpawnRemainder;
        uint32_t                m_BaseSeed;
        uint32_t                m_Seed;
        EmitterState            m_State;
        float                   m_Duration;
        float                   m_StartDelay;
        float                   m_SpawnRateOffset;
        uint16_t                m_Flags;
        uint32_t                m_FetchVersion;      // the prototype version m_AnimationData and m_FetchedMaterial came from
        uint32_t                m_RenderVersion;     // the prototype version m_RenderData was made for
    };

    struct Instance
    {
        qeArray<Emitter> m_Emitters;
        uint32_t         m_AwakeCount;
        qeVMath::Vector3 m_Position;
        float            m_Scale;
        qeVMath::Quat    m_Rotation;
        void*            m_OwnerData;
        Prototype*       m_Prototype;
        StateListener    m_Listener;
        Context*         m_Context;     // the instance's own, for its listener calls
        float            m_PlayTime;
        uint16_t         m_Version;
        uint16_t         m_Slot;
    };

    // A listener call that a state change owes, made once the operation
    // that changed the state is done with the instance (CallStateListeners).
    struct StateCall
    {
        HInstance    m_Instance;
        void*        m_UserData;     // the listener's when the state changed
        uint64_t     m_EmitterId;
        uint32_t     m_AwakeCount;
        EmitterState m_State;
    };

    struct Context
    {
        qeArray<Instance*>    m_Instances;
        qeIndexPool<uint16_t> m_IndexPool;
        qeArray<void*>        m_ScratchBlocks;
        uint32_t              m_ScratchIndex;
        uint32_t              m_MaxParticles;
        uint16_t              m_NextVersion;
        uint16_t              m_SeedCounter;
        Stats                 m_Stats;
        // Listener calls: a listener runs code that may reload or destroy
        // any instance, or rebuild the prototype an update is reading, so
        // none runs inside an operation. The user data of the running call
        // stays until it returns, even when its instance lets it go.
        qeArray<StateCall>    m_StateCalls;
        void*                 m_CallingUserData;
        uint8_t               m_CallingListeners : 1;
        uint8_t               m_ReleaseAfterCall : 1;
        // The last update's fetch and step, to remake the render data of an
        // emitter whose prototype changed after that update.
        FetchFunction         m_LastFetch;
        float                 m_LastDt;
    };

    static const float DEG_TO_RAD = 0.017453292f;

    inline qeVMath::Vector3 ToVector3(const qeVmathYDF::Point3& p)
    {
        return qeVMath::Vector3(p.m_X, p.m_Y, p.m_Z);
    }

    inline qeVMath::Quat ToQuat(const qeVmathYDF::Quat& q)
    {
        return qeVMath::Quat(q.m_X, q.m_Y, q.m_Z, q.m_W);
    }

    // The quaternion that turns (0, 1, 0) onto the unit vector d; straight
    // down has no single answer and takes the half turn about z.
    inline qeVMath::Quat TurnUpOnto(const qeVMath::Vector3& d)
    {
        float w = 1.0f + d.y;
        if (!(w > 0.0001f))
            return qeVMath::Quat(0.0f, 0.0f, 1.0f, 0.0f);
        float k = sqrtf(2.0f * w);
        return qeVMath::Quat(d.z / k, 0.0f, -d.x / k, k * 0.5f);
    }

    // The wall clock that seeds emitters; tests fix it.
    typedef uint64_t (*ClockFunction)();
    void SetClock(ClockFunction clock);   // null restores the system clock
    uint64_t ReadClock();

    // The emitters of an instance that its prototype describes: after the
    // prototype was rebuilt with fewer emitters and before the instance is
    // reloaded, the rest are left alone rather than read past the prototype.
    inline uint32_t DescribedEmitterCount(const Instance* instance)
    {
        uint32_t count = instance->m_Emitters.Size();
        uint32_t described = instance->m_Prototype ? instance->m_Prototype->m_Emitters.Size() : 0;
        return count < described ? count : described;
    }

    // Lookup of a handle: null for 0 (silently) and for stale handles (logged).
    Instance* LookupInstance(HParticleContext context, HInstance instance);
    // The same without a word for a stale handle (a queued listener call's
    // instance may be gone).
    Instance* FindInstance(HParticleContext context, HInstance instance);
    // The handle of a live instance: its version and slot.
    inline HInstance HandleOf(const Instance* instance) { return ((HInstance)instance->m_Version << 16) | instance->m_Slot; }

    // Makes the listener calls the state changes so far owe, in order, each
    // while its instance still has the listener it had; the end of every
    // operation that changes emitter states. A call made inside a call
    // leaves the rest to the running one.
    void CallStateListeners(Context* context);

    // Curves
    float EvaluateHermite(const qeParticleYDF::SplinePoint* points, uint32_t count, float x);
    void  TabulateCurve(const qeParticleYDF::SplinePoint* points, uint32_t count, Curve* curve);
    // The tabulated value at normalised time t; t outside 0 .. 1 (or NaN)
    // reads the nearest piece.
    inline float SampleCurve(const Curve& curve, float t)
    {
        float k = t * (float)CURVE_SAMPLES;
        uint32_t i = 0;
        if (k >= (float)(CURVE_SAMPLES - 1))
            i = CURVE_SAMPLES - 1;
        else if (k > 0.0f)
            i = (uint32_t)k;
        const CurveSample& sample = curve.m_Samples[i];
        return (t - sample.m_X) * sample.m_Slope + sample.m_Value;
    }

    // The emitter's random generator: one draw advances the seed.
    uint32_t RandomDraw(uint32_t* seed);                // 15-bit r
    float    RandomU(uint32_t* seed);                   // [0, 1]
    float    RandomU1(uint32_t* seed);                  // [0, 1)
    float    RandomS(uint32_t* seed);                   // [-1, 1]

    // Emitter steps (particle_emitter.cpp)
    void SetupEmitter(Emitter* emitter, const qeParticleYDF::Emitter& desc, uint32_t seed);
    void ReleaseEmitter(Emitter* emitter);
    void ClearEmitter(Emitter* emitter);
    void SetEmitterState(Instance* instance, Emitter* emitter, EmitterState state);
    void TrackEmitterMotion(Instance* instance, Emitter* emitter, const qeParticleYDF::Emitter& desc, float dt);
    void PrewarmEmitter(Instance* instance, uint32_t emitter_index, float duration);
    void UpdateEmitterState(Instance* instance, Emitter* emitter, const EmitterPrototype& prototype,
                            const qeParticleYDF::Emitter& desc, float dt);
    void SpawnParticle(Emitter* emitter, const qeParticleYDF::Emitter& desc, const float values[EMITTER_KEY_COUNT],
                       const qeVMath::Vector3& position, float scale, const qeVMath::Quat& rotation,
                       const qeVMath::Vector3& inherited_velocity, float dt);

    // How the particles of an emitter are placed for rendering, made once
    // per refresh from its animation and the instance.
    struct RenderParams
    {
        qeVMath::Quat    m_SpaceRotation;
        qeVMath::Vector3 m_SpacePosition;
        qeVMath::Vector3 m_Pivot;            // description pivot times the aspect factors
        float            m_SpaceScale;
        float            m_AspectX;
        float            m_AspectY;
        float            m_DefaultHalfWidth;
        float            m_DefaultHalfHeight;
        float            m_HalfDt;
        float            m_FrameRate;        // frames per second / cycle length
        uint32_t         m_StartFrame;
        uint32_t         m_FrameCount;
        uint32_t         m_CycleLength;
        bool             m_Animate;
        bool             m_AutoSize;
        bool             m_PerLife;
        bool             m_Backward;
    };

    // Render steps (particle_render.cpp)
    void FetchResources(HParticleContext context, HInstance handle, Instance* instance, uint32_t emitter_index,
                        FetchFunction fetch);
    void RefreshRenderState(HInstance handle, uint32_t emitter_index, Instance* instance, Emitter* emitter,
                            const qeParticleYDF::Emitter& desc, float dt);
    void MakeRenderParams(const Instance* instance, const AnimationData& animation, const qeParticleYDF::Emitter& desc,
                          float dt, RenderParams* params);
    void PlaceParticle(const RenderParams& params, const AnimationData& animation, Particle* particle);
    void MeasureEmitterBounds(const Instance* instance, Emitter* emitter);
    void ComputeRenderHashes(Emitter* emitter);
    qeVMath::Matrix4 EmitterWorldTransform(const Instance* instance, const qeParticleYDF::Emitter& desc);
    // The six vertices of each particle from `first_particle` (at most
    // `particle_count`) that fit from vertex `first_vertex` of the buffer;
    // `out_bytes` gets the bytes written. Plain layouts are written directly
    // unless `allow_direct` is off, which sends every layout through the
    // general attribute writer (the tests compare the two).
    VertexDataResult WriteVertexData(Emitter* emitter, const qeGraphics::VertexAttributeInfos& infos,
                                     const qeVMath::Vector4& tint, uint8_t* buffer, uint32_t buffer_size,
                                     uint32_t first_vertex, uint32_t first_particle, uint32_t particle_count,
                                     uint32_t* out_bytes, bool allow_direct);
    bool IsDirectVertexLayout(const qeGraphics::VertexAttributeInfos& infos);   // written directly when allowed

    // Update steps (particle_simulate.cpp)
    void AdvanceEmitter(Instance* instance, uint32_t emitter_index, float dt);
    void UpdateParticles(Emitter* emitter, float dt);
    void SortParticles(Emitter* emitter, float max_life_time);
    void Simulate(Instance* instance, Emitter* emitter, const EmitterPrototype& prototype,
                  const qeParticleYDF::Emitter& desc, float dt);
}
