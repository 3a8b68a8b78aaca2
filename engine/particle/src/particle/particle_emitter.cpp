// Emitters: the random generator, set-up from the description, the state
// machine with its listener calls, prewarming and spawning.
#include "particle/particle_private.h"

#include <math.h>
#include <string.h>

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeParticle
{
    // The most particles an emitter holds: the sort keys carry the index in
    // 16 bits, and a description must not be able to ask for unbounded
    // memory. An emitter asking for more gets no storage and spawns nothing.
    static const uint32_t MAX_EMITTER_PARTICLES = 0x10000;
    // Prewarming runs at most this long, so that an enormous start offset or
    // replay time cannot stall the caller.
    static const float MAX_PREWARM_TIME = 60.0f;
    // One full turn in radians, scaled by a draw in [0, 1) to give the angles of the round emitter
    // shapes.
    static const float TWO_PI = 6.2831855f;

    // A linear congruential step: the seed wraps modulo 2^32, and 15 bits from its upper half are
    // returned because the low bits of such a generator repeat with short periods. A seed of 0
    // becomes 2531011 and returns 38.
    uint32_t RandomDraw(uint32_t* seed)
    {
        *seed = *seed * 214013u + 2531011u;
        return (*seed >> 16) & 0x7FFFu;
    }

    // The greatest draw, 32767, maps to 1, so both ends of the range can come up.
    float RandomU(uint32_t* seed)
    {
        return (float)RandomDraw(seed) * (1.0f / 32767.0f);
    }

    // The modulo folds the draw 32767 onto 0, which leaves 32766 / 32767 as the greatest result.
    // Angles use this so that a full turn does not come up as a second zero.
    float RandomU1(uint32_t* seed)
    {
        return (float)(RandomDraw(seed) % 32767u) * (1.0f / 32767.0f);
    }

    float RandomS(uint32_t* seed)
    {
        return 2.0f * RandomU(seed) - 1.0f;
    }

    // Stores what stays fixed over the emitter's plays: its storage, its base seed and the values
    // drawn once from the description's spreads. It does not set m_Seed; ClearEmitter copies the
    // base seed there, which starts the spawn sequence.
    void SetupEmitter(Emitter* emitter, const qeParticleYDF::Emitter& desc, uint32_t seed)
    {
        emitter->m_Id = qeHashString64(desc.m_Id);

        uint32_t capacity = desc.m_MaxParticleCount;
        // Exactly 65536 particles still pass, since the last index is then 65535 and fits the 16
        // bits.
        if (capacity > MAX_EMITTER_PARTICLES)
        {
            qeLogError("The emitter '%s' asks for %u particles, more than the %u an emitter can hold; it spawns none.",
                       desc.m_Id, capacity, MAX_EMITTER_PARTICLES);
            // With no capacity Spawn finds no room and its count comes out as 0, so no further
            // check is needed there.
            capacity = 0;
        }
        emitter->m_Particles.SetCapacity(capacity);
        emitter->m_SortKeys.SetCapacity(capacity * 2);

        emitter->m_BaseSeed = seed;
        // The draws advance a copy, so m_BaseSeed keeps the value given and the same seed and
        // description yield the same duration, delay and rate offset.
        uint32_t draws = seed;
        float duration = desc.m_Duration + RandomS(&draws) * desc.m_DurationSpread;
        // A spread wider than the duration could make it negative: 0.2 with a spread of 0.5 ranges
        // from -0.3 to 0.7, and anything below 0 becomes 0.
        emitter->m_Duration = duration > 0.0f ? duration : 0.0f;
        // Unlike the duration, the delay may stay negative; UpdateEmitterState turns that into a
        // start partway through the cycle.
        emitter->m_StartDelay = desc.m_StartDelay + RandomS(&draws) * desc.m_StartDelaySpread;
        float rate_spread = 0.0f;
        for (uint32_t i = 0; i < desc.m_Properties.m_Count; ++i)
        {
            if (desc.m_Properties[i].m_Key == qeParticleYDF::EMITTER_KEY_SPAWN_RATE)
            {
                rate_spread = desc.m_Properties[i].m_Spread;
                break;
            }
        }
        // One offset for the whole emitter, added to the sampled rate in each spawning step.
        // Without a spawn rate property the spread is 0 and so is the offset.
        emitter->m_SpawnRateOffset = RandomS(&draws) * rate_spread;
    }

    void ReleaseEmitter(Emitter* emitter)
    {
        emitter->m_Particles.SetCapacity(0);
        emitter->m_SortKeys.SetCapacity(0);
        emitter->m_RenderConstants.SetCapacity(0);
    }

    // Rewinds the emitter for a new play but keeps its storage and the values SetupEmitter stored.
    // The state is zeroed directly, not through SetEmitterState, so no listener call is queued and
    // the instance's m_AwakeCount does not change here.
    void ClearEmitter(Emitter* emitter)
    {
        emitter->m_RenderConstants.SetCapacity(0);
        qeArray<Particle> particles;
        qeArray<uint32_t> keys;
        // The arrays are moved out first because the memset below would wipe their bookkeeping and
        // lose the storage.
        particles.Swap(emitter->m_Particles);
        keys.Swap(emitter->m_SortKeys);
        uint64_t id = emitter->m_Id;
        uint32_t base_seed = emitter->m_BaseSeed;
        float duration = emitter->m_Duration;
        float delay = emitter->m_StartDelay;
        float rate_offset = emitter->m_SpawnRateOffset;

        memset((void*)emitter, 0, sizeof(*emitter));
        particles.SetSize(0);
        emitter->m_Particles.Swap(particles);
        emitter->m_SortKeys.Swap(keys);
        emitter->m_Id = id;
        emitter->m_BaseSeed = base_seed;
        // Restarting from the base seed makes a replay draw the same random sequence again.
        emitter->m_Seed = base_seed;
        emitter->m_Duration = duration;
        emitter->m_StartDelay = delay;
        emitter->m_SpawnRateOffset = rate_offset;
    }

    // Changes the state and queues the listener call it owes; the call itself is made later by
    // CallStateListeners. Setting the current state again does nothing, so no duplicate call
    // arises. The awake count is kept up only while the listener has user data.
    void SetEmitterState(Instance* instance, Emitter* emitter, EmitterState state)
    {
        EmitterState previous = emitter->m_State;
        if (previous == state)
            return;
        emitter->m_State = state;
        StateListener& listener = instance->m_Listener;
        if (!listener.m_UserData)
            return;
        // The count follows the emitters that are awake, so a restart of an
        // emitter that never slept does not count it twice.
        if (previous == EMITTER_STATE_SLEEPING)
            ++instance->m_AwakeCount;
        else if (state == EMITTER_STATE_SLEEPING && instance->m_AwakeCount > 0)
            --instance->m_AwakeCount;
        Context* context = instance->m_Context;
        if (!listener.m_Function || !context)
            return;
        if (context->m_StateCalls.Full())
            context->m_StateCalls.OffsetCapacity(context->m_StateCalls.Capacity() + 8);
        // The count and state are copied as they are now, since they may change again before the
        // call is made. If two emitters fall asleep in one update, their calls carry counts of 1
        // and then 0.
        StateCall call;
        call.m_Instance = HandleOf(instance);
        call.m_UserData = listener.m_UserData;
        call.m_EmitterId = emitter->m_Id;
        call.m_AwakeCount = instance->m_AwakeCount;
        call.m_State = state;
        context->m_StateCalls.Push(call);
    }

    // Derives the emitter's world velocity from how far it moved since the last call: 0.5 units in
    // 0.1 seconds gives 5 units per second. The first call after a clear only records the
    // position, as there is nothing to compare with. A dt of 0 keeps the previous velocity.
    void TrackEmitterMotion(Instance* instance, Emitter* emitter, const qeParticleYDF::Emitter& desc, float dt)
    {
        qeVMath::Vector3 world = instance->m_Position + qeVMath::RotateVectorByQuat(
                                                            instance->m_Rotation, instance->m_Scale * ToVector3(desc.m_Position));
        if (!(emitter->m_Flags & EMITTER_FLAG_POSITION_KNOWN))
            emitter->m_Flags |= EMITTER_FLAG_POSITION_KNOWN;
        else if (dt > 0.0f)
            emitter->m_Velocity = (world - emitter->m_LastPosition) * (1.0f / dt);
        emitter->m_LastPosition = world;
    }

    // Runs the emitter ahead in fixed steps, so the result does not depend on the caller's frame
    // time. A duration of 0.02 takes two steps of 1/60, and 0 or less takes none. The timer is not
    // reset here, so it continues from its current value.
    void PrewarmEmitter(Instance* instance, uint32_t emitter_index, float duration)
    {
        Emitter* emitter = &instance->m_Emitters[emitter_index];
        SetEmitterState(instance, emitter, EMITTER_STATE_PRESPAWN);
        // A flag left from an earlier stop would end a looping emitter after its first cycle.
        emitter->m_Flags &= (uint16_t)~EMITTER_FLAG_RETIRING;
        if (duration > MAX_PREWARM_TIME)
            duration = MAX_PREWARM_TIME;
        for (float time = 0.0f; time < duration; time += PREWARM_STEP)
            AdvanceEmitter(instance, emitter_index, PREWARM_STEP);
    }

    // The unit vector from the origin to p. The negated test also catches NaN, and a point at the
    // origin gets straight up instead of a division by zero.
    static qeVMath::Vector3 DirectionOf(const qeVMath::Vector3& p)
    {
        float length_sqr = qeVMath::LengthSqr(p);
        if (!(length_sqr > 0.0f))
            return qeVMath::Vector3(0.0f, 1.0f, 0.0f);
        return p * (1.0f / sqrtf(length_sqr));
    }

    // Appends one particle, with v holding values that already include their spread. The array
    // must have room: Spawn limits its count to the remaining capacity. Shape draws come from the
    // emitter's seed, so changing their number or order changes every later particle of a replay.
    void SpawnParticle(Emitter* emitter, const qeParticleYDF::Emitter& desc, const float v[EMITTER_KEY_COUNT],
                       const qeVMath::Vector3& position, float scale, const qeVMath::Quat& rotation,
                       const qeVMath::Vector3& inherited_velocity, float dt)
    {
        uint32_t* seed = &emitter->m_Seed;
        // Taken before the size grows, End() is the new particle's slot.
        Particle* particle = emitter->m_Particles.End();
        emitter->m_Particles.SetSize(emitter->m_Particles.Size() + 1);
        memset((void*)particle, 0, sizeof(*particle));

        particle->m_MaxLifeTime = v[qeParticleYDF::EMITTER_KEY_PARTICLE_LIFE_TIME];
        particle->m_OOMaxLifeTime = 1.0f / particle->m_MaxLifeTime;
        // The step that spawns the particle already counts against its life: a life of 2 seconds
        // at a dt of 0.1 starts with 1.9 left.
        particle->m_TimeLeft = particle->m_MaxLifeTime - dt;
        particle->m_SpreadFactor = RandomS(seed);
        particle->m_SourceSize = scale * v[qeParticleYDF::EMITTER_KEY_PARTICLE_SIZE];
        particle->m_SourceColor = qeVMath::Vector4(v[qeParticleYDF::EMITTER_KEY_PARTICLE_RED],
                                                   v[qeParticleYDF::EMITTER_KEY_PARTICLE_GREEN],
                                                   v[qeParticleYDF::EMITTER_KEY_PARTICLE_BLUE],
                                                   v[qeParticleYDF::EMITTER_KEY_PARTICLE_ALPHA]);
        particle->m_SourceStretchFactorX = v[qeParticleYDF::EMITTER_KEY_PARTICLE_STRETCH_FACTOR_X];
        particle->m_SourceStretchFactorY = v[qeParticleYDF::EMITTER_KEY_PARTICLE_STRETCH_FACTOR_Y];
        particle->m_StretchFactorX = particle->m_SourceStretchFactorX;
        particle->m_StretchFactorY = particle->m_SourceStretchFactorY;
        particle->m_SourceAngularVelocity = v[qeParticleYDF::EMITTER_KEY_PARTICLE_ANGULAR_VELOCITY];
        particle->m_RenderScale = 1.0f;

        float x = v[qeParticleYDF::EMITTER_KEY_SIZE_X];
        float y = v[qeParticleYDF::EMITTER_KEY_SIZE_Y];
        float z = v[qeParticleYDF::EMITTER_KEY_SIZE_Z];
        qeVMath::Vector3 p, d;
        switch (desc.m_Type)
        {
        case qeParticleYDF::EMITTER_TYPE_CIRCLE:
        {
            float angle = TWO_PI * RandomU1(seed);
            // The square root spreads points evenly over the disc, where a plain draw would crowd
            // the centre. The size is a diameter, hence the half: a draw of 0.25 with x = 4 gives
            // a radius of 1.
            float radius = sqrtf(RandomU1(seed)) * x * 0.5f;
            d = qeVMath::Vector3(cosf(angle), sinf(angle), 0.0f);
            p = qeVMath::Vector3(radius * d.x, radius * d.y, 0.0f);
            break;
        }
        case qeParticleYDF::EMITTER_TYPE_2DCONE:
        {
            float a = RandomU(seed);
            float b = RandomU(seed);
            // Two draws pick a point in a parallelogram, and its upper half is folded back to
            // leave a triangle with its tip at the emitter and width x at height y. With a = 0.9,
            // b = 0.6 and y = 2, py is 3 and folds to 1.
            float py = (a + b) * y;
            if (py > y)
                py = 2.0f * y - py;
            p = qeVMath::Vector3((b - a) * x * 0.5f, py, 0.0f);
            d = DirectionOf(p);
            break;
        }
        case qeParticleYDF::EMITTER_TYPE_BOX:
        {
            float a, b, c;
            do
            {
                c = RandomS(seed);
                b = RandomS(seed);
                a = RandomS(seed);
            } while (a == 0.0f && b == 0.0f && c == 0.0f);
            p = qeVMath::Vector3(a * x * 0.5f, b * y * 0.5f, c * z * 0.5f);
            d = qeVMath::Vector3(0.0f, 1.0f, 0.0f);
            break;
        }
        case qeParticleYDF::EMITTER_TYPE_SPHERE:
        {
            // An even draw of the z coordinate with an even angle gives directions spread evenly
            // over the sphere. Since c stays within -1 to 1, the root below does not see a
            // negative number.
            float c = RandomS(seed);
            float angle = TWO_PI * RandomU1(seed);
            float radius = sqrtf(RandomU1(seed)) * x * 0.5f;
            float across = sqrtf(1.0f - c * c);
            d = qeVMath::Vector3(across * cosf(angle), across * sinf(angle), c);
            p = d * radius;
            break;
        }
        case qeParticleYDF::EMITTER_TYPE_CONE:
        {
            float angle = TWO_PI * RandomU1(seed);
            // The folded sum of two draws favours values near 1, which fills each cross-section
            // evenly, like the root in the circle case. Multiplying by h narrows the radius
            // towards the tip: m = 0.5, h = 0.5, x = 4 and y = 2 give radius 0.5 at height 1.
            float m = RandomU(seed);
            m += RandomU(seed);
            if (m >= 1.0f)
                m = 2.0f - m;
            float h = sqrtf(RandomU(seed));
            float radius = m * h * x * 0.5f;
            p = qeVMath::Vector3(radius * cosf(angle), h * y, radius * sinf(angle));
            d = DirectionOf(p);
            break;
        }
        default:
            qeLogWarning("Unknown emitter type (%d), particle is spawned at emitter.", (int)desc.m_Type);
            break;
        }

        particle->m_Position = position + qeVMath::RotateVectorByQuat(rotation, scale * p);
        // The inherited velocity is added after rotation and scale because it is already in world
        // space.
        particle->m_Velocity =
            qeVMath::RotateVectorByQuat(rotation, d * (v[qeParticleYDF::EMITTER_KEY_PARTICLE_SPEED] * scale)) +
            inherited_velocity;

        qeVMath::Quat turn = qeVMath::MakeQuatFromAxisAngle(2, v[qeParticleYDF::EMITTER_KEY_PARTICLE_ROTATION] * DEG_TO_RAD);
        qeVMath::Quat spawn_rotation;
        switch (desc.m_ParticleOrientation)
        {
        case qeParticleYDF::PARTICLE_ORIENTATION_MOVEMENT_DIRECTION:
            spawn_rotation = turn;
            break;
        case qeParticleYDF::PARTICLE_ORIENTATION_INITIAL_DIRECTION:
            // The rightmost rotation applies first: the particle's own turn, then up onto the
            // spawn direction, then the emitter's rotation. TurnUpOnto needs d to be a unit
            // vector.
            spawn_rotation = rotation * TurnUpOnto(d) * turn;
            break;
        default:
            spawn_rotation = rotation * turn;
            break;
        }
        particle->m_SourceRotation = spawn_rotation;
        particle->m_Rotation = spawn_rotation;
    }

    // The transform particles are spawned with: the emitter's own in emitter
    // space, composed with the instance's in world space.
    static void SpawnTransform(const Instance* instance, const qeParticleYDF::Emitter& desc,
                               qeVMath::Vector3* position, float* scale, qeVMath::Quat* rotation)
    {
        qeVMath::Vector3 offset = ToVector3(desc.m_Position);
        qeVMath::Quat turn = ToQuat(desc.m_Rotation);
        if (desc.m_Space == qeParticleYDF::EMISSION_SPACE_EMITTER)
        {
            *position = offset;
            *scale = 1.0f;
            *rotation = turn;
            // The instance's transform is left out, so moving the instance does not change the
            // positions stored in the particles.
            return;
        }
        *position = instance->m_Position + qeVMath::RotateVectorByQuat(instance->m_Rotation, instance->m_Scale * offset);
        *scale = instance->m_Scale;
        *rotation = instance->m_Rotation * turn;
    }

    // Turns the spawn rate into a whole number of particles and carries the fraction to the next
    // step. At 50 per second and a dt of 1/60 each step adds 0.833: the first spawns none, the
    // second reaches 1.667, spawns one and carries 0.667.
    static void Spawn(Instance* instance, Emitter* emitter, const EmitterPrototype& prototype,
                      const qeParticleYDF::Emitter& desc, float dt)
    {
        float t = emitter->m_Duration > 0.0f ? emitter->m_Timer / emitter->m_Duration : 0.0f;
        float values[EMITTER_KEY_COUNT];
        for (uint32_t i = 0; i < EMITTER_KEY_COUNT; ++i)
            values[i] = SampleCurve(prototype.m_Curves[i], t);

        float rate = values[qeParticleYDF::EMITTER_KEY_SPAWN_RATE] + emitter->m_SpawnRateOffset;
        float n = (rate > 0.0f ? rate : 0.0f) * dt + emitter->m_SpawnRemainder;
        // A rate that is not finite spawns nothing and carries nothing.
        if (!(n >= 0.0f && n <= 3.0e38f))
            n = 0.0f;
        float whole = truncf(n);
        emitter->m_SpawnRemainder = n - whole;
        float room = (float)emitter->m_Particles.Remaining();
        // Compared as floats before the cast, since converting a value too large for uint32_t is
        // undefined. Particles without room are dropped, not owed: n = 7.4 with room for 3 spawns
        // 3 and carries 0.4.
        uint32_t count = (uint32_t)(whole < room ? whole : room);
        if (count == 0)
            return;

        qeVMath::Vector3 position;
        float scale;
        qeVMath::Quat rotation;
        SpawnTransform(instance, desc, &position, &scale, &rotation);
        qeVMath::Vector3 inherited;
        if (desc.m_Space == qeParticleYDF::EMISSION_SPACE_WORLD)
            inherited = emitter->m_Velocity * desc.m_InheritVelocity;

        float drawn[EMITTER_KEY_COUNT];
        for (uint32_t k = 0; k < count; ++k)
        {
            // Each key takes a draw even when its spread is 0, so giving a key a spread does not
            // shift the draws of the others.
            for (uint32_t i = 0; i < EMITTER_KEY_COUNT; ++i)
                drawn[i] = values[i] + RandomS(&emitter->m_Seed) * prototype.m_Curves[i].m_Spread;
            SpawnParticle(emitter, desc, drawn, position, scale, rotation, inherited, dt);
        }
    }

    // Steps the emitter from prespawn through spawning and postspawn to sleeping. The order
    // matters: the timer advances and wraps, then particles spawn, then the end of the cycle is
    // tested, so the last step of a single play still spawns.
    void UpdateEmitterState(Instance* instance, Emitter* emitter, const EmitterPrototype& prototype,
                            const qeParticleYDF::Emitter& desc, float dt)
    {
        bool cycle = true;
        if (emitter->m_State == EMITTER_STATE_PRESPAWN)
        {
            if (emitter->m_Timer < emitter->m_StartDelay)
            {
                emitter->m_Timer += dt;
                cycle = false;
            }
            else
            {
                SetEmitterState(instance, emitter, EMITTER_STATE_SPAWNING);
                // A negative delay (spread past the delay) starts the cycle that far in.
                emitter->m_Timer = dt + (emitter->m_Timer - emitter->m_StartDelay);
                cycle = emitter->m_State != EMITTER_STATE_PRESPAWN;
            }
        }
        else
        {
            emitter->m_Timer += dt;
        }

        if (cycle)
        {
            // Clamping before the wrap keeps the curve time within 1 and makes a loop restart at
            // exactly 0: with a duration of 1, a timer of 1.01 becomes 1 and then 0.
            if (emitter->m_Timer > emitter->m_Duration)
                emitter->m_Timer = emitter->m_Duration;
            // A retiring loop is not wrapped, so it plays its current cycle to the end and then
            // stops like a single play.
            bool retiring = (emitter->m_Flags & EMITTER_FLAG_RETIRING) != 0;
            if (emitter->m_State == EMITTER_STATE_SPAWNING && !retiring && desc.m_Mode == qeParticleYDF::PLAY_MODE_LOOP &&
                emitter->m_Timer >= emitter->m_Duration)
                emitter->m_Timer -= emitter->m_Duration;
            if (emitter->m_State == EMITTER_STATE_SPAWNING)
                Spawn(instance, emitter, prototype, desc, dt);
            if (emitter->m_State == EMITTER_STATE_SPAWNING &&
                (retiring || desc.m_Mode == qeParticleYDF::PLAY_MODE_ONCE) && emitter->m_Timer >= emitter->m_Duration)
            {
                SetEmitterState(instance, emitter, EMITTER_STATE_POSTSPAWN);
                emitter->m_Flags &= (uint16_t)~EMITTER_FLAG_RETIRING;
            }
        }

        // Tested in the same call that enters postspawn, so an emitter with no particles left goes
        // straight to sleep and queues both state changes.
        if (emitter->m_State == EMITTER_STATE_POSTSPAWN && emitter->m_Particles.Empty())
            SetEmitterState(instance, emitter, EMITTER_STATE_SLEEPING);
    }
}
