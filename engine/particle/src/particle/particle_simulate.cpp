// The per-frame update: aging, spawning, sorting and simulation of every
// awake emitter, and the curves it reads. Nothing here allocates.
#include "particle/particle_private.h"

#include <math.h>
#include <string.h>

#include "ylib/profile.h"

namespace qeParticle
{
    // Advances particle effects by one time step and evaluates the curves that drive them.
    // TabulateCurve turns spline keyframes into a fixed table through EvaluateHermite, and the
    // simulation reads such tables through SampleCurve. Update walks the instance slots; for an
    // awake emitter, AdvanceEmitter ages the particles, updates the emitter state, sorts and
    // simulates, and then resources are fetched and the render state is refreshed. Simulate
    // changes the particle array in place: curves first, modifiers next, integration last. State
    // listeners run once per update, after the slot loop. RefetchResources repeats only the fetch
    // and render half, without moving time.
    float EvaluateHermite(const qeParticleYDF::SplinePoint* points, uint32_t count, float x)
    {
        if (count == 0)
            return 0.0f;
        // A single point gives a straight line through it with slope TY / TX: point (0.5, 2) with
        // tangent (1, 3) gives 0.5 * 3 + 2 = 3.5 at x = 1.
        if (count == 1)
            return (x - points[0].m_X) * points[0].m_TY / points[0].m_TX + points[0].m_Y;
        // Starts at the last segment, because an x equal to the last point's fails the half-open
        // test below. With points at 0, 0.5 and 1, x = 1 keeps i = 1 and yields the last point's
        // value.
        uint32_t i = count - 2;
        for (uint32_t j = 0; j + 1 < count; ++j)
        {
            if (points[j].m_X <= x && x < points[j + 1].m_X)
            {
                i = j;
                break;
            }
        }
        const qeParticleYDF::SplinePoint& p0 = points[i];
        const qeParticleYDF::SplinePoint& p1 = points[i + 1];
        float delta = p1.m_X - p0.m_X;
        float a = (x - p0.m_X) / delta;
        // Tangents are slopes over x, while `a` runs from 0 to 1 inside the segment, so they are
        // multiplied by its width: a width of 0.25 and a tangent of (1, 2) give 0.5.
        float m0 = delta * p0.m_TY / p0.m_TX;
        float m1 = delta * p1.m_TY / p1.m_TX;
        float a2 = a * a;
        float a3 = a2 * a;
        return (2.0f * a3 - 3.0f * a2 + 1.0f) * p0.m_Y + (a3 - 2.0f * a2 + a) * m0 + (-2.0f * a3 + 3.0f * a2) * p1.m_Y +
               (a3 - a2) * m1;
    }

    // Splits 0 to 1 into CURVE_SAMPLES equal steps and stores the start, value and slope of each,
    // so that m_Value + (x - m_X) * m_Slope interpolates within a step. m_Spread is not touched
    // here.
    void TabulateCurve(const qeParticleYDF::SplinePoint* points, uint32_t count, Curve* curve)
    {
        // No keyframes: the curve stays zero, as if the property were absent.
        if (count == 0)
        {
            memset(curve->m_Samples, 0, sizeof(curve->m_Samples));
            return;
        }
        float u = 0.0f;
        float value = EvaluateHermite(points, count, u);
        for (uint32_t k = 0; k < CURVE_SAMPLES; ++k)
        {
            // The last step ends at exactly 1, which repeated adding of a rounded step might miss.
            float next_u = k + 1 == CURVE_SAMPLES ? 1.0f : u + 1.0f / (float)CURVE_SAMPLES;
            float next_value = EvaluateHermite(points, count, next_u);
            CurveSample& sample = curve->m_Samples[k];
            sample.m_X = u;
            sample.m_Value = value;
            sample.m_Slope = (next_value - value) * (float)CURVE_SAMPLES;
            u = next_u;
            value = next_value;
        }
    }

    // Removes particles whose time falls below zero; one with exactly 0 left survives this step.
    // Removal breaks the order of the array, which AdvanceEmitter restores by sorting afterwards.
    void UpdateParticles(Emitter* emitter, float dt)
    {
        QE_PROFILE_SCOPE("qeParticle::UpdateParticles");
        qeArray<Particle>& particles = emitter->m_Particles;
        uint32_t i = 0;
        while (i < particles.Size())
        {
            Particle& particle = particles[i];
            particle.m_TimeLeft -= dt;
            if (particle.m_TimeLeft < 0.0f)
                particles.EraseSwap(i);   // the moved particle is aged at the same index next
            else
                ++i;
        }
    }

    // Sorts n 32-bit keys by bytes from the lowest, skipping bytes that all
    // keys share; `scratch` holds n keys. Returns where the sorted keys are.
    static uint32_t* RadixSort(uint32_t* keys, uint32_t* scratch, uint32_t n)
    {
        // All four histograms come from one pass over the keys. They stay valid for the later
        // passes, which reorder the keys but do not change them.
        uint32_t counts[4][256];
        memset(counts, 0, sizeof(counts));
        for (uint32_t i = 0; i < n; ++i)
        {
            uint32_t key = keys[i];
            ++counts[0][key & 0xFF];
            ++counts[1][(key >> 8) & 0xFF];
            ++counts[2][(key >> 16) & 0xFF];
            ++counts[3][key >> 24];
        }
        for (uint32_t digit = 0; digit < 4; ++digit)
        {
            uint32_t shift = digit * 8;
            uint32_t* count = counts[digit];
            // Reads keys[0], so n must be at least 1. With 100 particles the second byte of each
            // SortParticles key is 0, and that pass is skipped.
            if (count[(keys[0] >> shift) & 0xFF] == n)
                continue;
            uint32_t offset = 0;
            for (uint32_t b = 0; b < 256; ++b)
            {
                uint32_t c = count[b];
                count[b] = offset;
                offset += c;
            }
            // Walking forward keeps keys with equal bytes in their present order, which preserves
            // the work of the lower bytes.
            for (uint32_t i = 0; i < n; ++i)
            {
                uint32_t key = keys[i];
                scratch[count[(key >> shift) & 0xFF]++] = key;
            }
            // The buffers trade roles after each pass that ran, so the result may end in either
            // one and the caller must use the returned pointer.
            uint32_t* swap = keys;
            keys = scratch;
            scratch = swap;
        }
        return keys;
    }

    // Particles with more time left come first; the index in the low bits
    // makes every key distinct (an emitter holds at most 65536 particles),
    // so the order is fully determined and the index can be read back from
    // a sorted key. The keys are sorted on their own and the particles then
    // moved once into place, far cheaper than sorting the records.
    void SortParticles(Emitter* emitter, float max_life_time)
    {
        QE_PROFILE_SCOPE("qeParticle::SortParticles");
        qeArray<Particle>& particles = emitter->m_Particles;
        uint32_t count = particles.Size();
        if (count == 0)
            return;
        // A zero life time leaves only the index bits to order the particles.
        bool aged = max_life_time > 0.0f;
        float age_scale = aged ? 65535.0f / max_life_time : 0.0f;
        // Must have room for twice the particle count: the keys fill the first half and RadixSort
        // uses the second as scratch.
        uint32_t* keys = emitter->m_SortKeys.Begin();
        Particle* p = particles.Begin();
        bool sorted = true;
        uint32_t previous = 0;
        for (uint32_t j = 0; j < count; ++j)
        {
            // Age grows as time runs out, so ascending keys put the youngest first. With a maximum
            // of 2 and 0.5 left, the age is 65535 - 0.5 * 32767.5 = 49151.25, stored as 49151. The
            // tests below clamp to 16 bits, as a larger value would spill out of the upper half of
            // the key.
            float age = aged ? 65535.0f - p[j].m_TimeLeft * age_scale : 0.0f;
            uint32_t age_bits = 0;
            if (age >= 65535.0f)
                age_bits = 65535;
            else if (age > 0.0f)
                age_bits = (uint32_t)age;
            uint32_t key = (age_bits << 16) | (j & 0xFFFFu);
            p[j].m_SortKey = key;
            keys[j] = key;
            sorted = sorted && (j == 0 || key > previous);
            previous = key;
        }
        if (sorted)
            return;
        keys = RadixSort(keys, keys + count, count);
        // Gather along the permutation's cycles: position i takes the
        // particle whose index is in sorted key i; a done position is marked
        // with its own index.
        for (uint32_t i = 0; i < count; ++i)
        {
            uint32_t from = keys[i] & 0xFFFFu;
            if (from == i)
                continue;
            // Follows one cycle with a single spare copy. For sorted indices 2, 0, 1, position 0
            // takes particle 2, position 2 takes particle 1, and position 1 takes the held
            // particle 0. All three are then marked done, so the outer loop passes over them.
            Particle held = p[i];
            uint32_t j = i;
            while (from != i)
            {
                p[j] = p[from];
                keys[j] = j;
                j = from;
                from = keys[j] & 0xFFFFu;
            }
            p[j] = held;
            keys[j] = j;
        }
    }

    static inline qeVMath::Quat RotationZ(float degrees)
    {
        return qeVMath::MakeQuatFromAxisAngle(2, degrees * DEG_TO_RAD);
    }

    static inline float Clamp01(float v)
    {
        return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    }

    static void ApplyLifetimeCurves(Particle* particles, uint32_t count, const EmitterPrototype& prototype,
                                    qeParticleYDF::ParticleOrientation orientation, float dt)
    {
        const Curve* curves = prototype.m_ParticleCurves;
        for (uint32_t i = 0; i < count; ++i)
        {
            Particle& particle = particles[i];
            // Runs from 0 at birth to 1 at the end of life: with m_OOMaxLifeTime at 0.25 and 1
            // second left, g is 0.75. A particle without a life time reads the start of its
            // curves.
            float g = particle.m_MaxLifeTime > 0.0f ? 1.0f - particle.m_OOMaxLifeTime * particle.m_TimeLeft : 0.0f;
            float s = SampleCurve(curves[qeParticleYDF::PARTICLE_KEY_SCALE], g);
            // The scale is set anew from the curve each step, so the stretch that Integrate
            // multiplies in does not build up over frames.
            particle.m_Scale = qeVMath::Vector3(s, s, s);
            particle.m_Color = qeVMath::Vector4(
                Clamp01(particle.m_SourceColor.x * SampleCurve(curves[qeParticleYDF::PARTICLE_KEY_RED], g)),
                Clamp01(particle.m_SourceColor.y * SampleCurve(curves[qeParticleYDF::PARTICLE_KEY_GREEN], g)),
                Clamp01(particle.m_SourceColor.z * SampleCurve(curves[qeParticleYDF::PARTICLE_KEY_BLUE], g)),
                Clamp01(particle.m_SourceColor.w * SampleCurve(curves[qeParticleYDF::PARTICLE_KEY_ALPHA], g)));
            particle.m_StretchFactorX =
                particle.m_SourceStretchFactorX + SampleCurve(curves[qeParticleYDF::PARTICLE_KEY_STRETCH_FACTOR_X], g);
            particle.m_StretchFactorY =
                particle.m_SourceStretchFactorY + SampleCurve(curves[qeParticleYDF::PARTICLE_KEY_STRETCH_FACTOR_Y], g);

            switch (orientation)
            {
            case qeParticleYDF::PARTICLE_ORIENTATION_ANGULAR_VELOCITY:
            {
                float speed = SampleCurve(curves[qeParticleYDF::PARTICLE_KEY_ANGULAR_VELOCITY], g);
                // Turns the rotation of the previous step further, so here m_Rotation carries
                // state between frames. The other orientations rebuild it from m_SourceRotation.
                particle.m_Rotation = particle.m_Rotation * RotationZ(speed * particle.m_SourceAngularVelocity * dt);
                break;
            }
            case qeParticleYDF::PARTICLE_ORIENTATION_MOVEMENT_DIRECTION:
            {
                particle.m_Rotation =
                    particle.m_SourceRotation * RotationZ(SampleCurve(curves[qeParticleYDF::PARTICLE_KEY_ROTATION], g));
                float speed_sqr = qeVMath::LengthSqr(particle.m_Velocity);
                // At a speed of 0.01 or less the direction is too weak to normalise, and the
                // particle keeps the rotation just built.
                if (speed_sqr > 0.0001f)
                    particle.m_Rotation =
                        particle.m_Rotation * TurnUpOnto(particle.m_Velocity * (1.0f / sqrtf(speed_sqr)));
                break;
            }
            default:
                particle.m_Rotation =
                    particle.m_SourceRotation * RotationZ(SampleCurve(curves[qeParticleYDF::PARTICLE_KEY_ROTATION], g));
                break;
            }
        }
    }

    // Changes velocities only; Integrate turns them into movement. `t` is the emitter's progress,
    // not the particle's, and `f` scales the effect for world-space emitters.
    static void ApplyModifier(const Instance* instance, Particle* p, uint32_t count, const qeParticleYDF::Emitter& desc,
                              const qeParticleYDF::Modifier& modifier, const ModifierPrototype& prototype, float t,
                              float f, float dt)
    {
        const Curve& magnitude_curve = prototype.m_Curves[qeParticleYDF::MODIFIER_KEY_MAGNITUDE];
        float magnitude = SampleCurve(magnitude_curve, t);
        // Each particle gets its own strength from its spread factor: magnitude 10, spread 4 and
        // factor -0.5 give 8.
        float spread = magnitude_curve.m_Spread;
        qeVMath::Quat rotation = ToQuat(desc.m_Rotation) * ToQuat(modifier.m_Rotation);

        qeVMath::Vector3 origin = ToVector3(desc.m_Position) +
                                  qeVMath::RotateVectorByQuat(ToQuat(desc.m_Rotation), ToVector3(modifier.m_Position));
        if (desc.m_Space == qeParticleYDF::EMISSION_SPACE_WORLD)
            origin = instance->m_Position + qeVMath::RotateVectorByQuat(instance->m_Rotation, instance->m_Scale * origin);
        // Only the first sample is read, so the distance limit does not change over the emitter's
        // time.
        float max_distance = f * prototype.m_Curves[qeParticleYDF::MODIFIER_KEY_MAX_DISTANCE].m_Samples[0].m_Value;
        float max_distance_sqr = max_distance * max_distance;

        switch (modifier.m_Type)
        {
        case qeParticleYDF::MODIFIER_TYPE_ACCELERATION:
        {
            qeVMath::Vector3 a = qeVMath::RotateVectorByQuat(rotation, qeVMath::Vector3(0.0f, 1.0f, 0.0f)) * (f * dt);
            for (uint32_t i = 0; i < count; ++i)
                p[i].m_Velocity = p[i].m_Velocity + a * (magnitude + spread * p[i].m_SpreadFactor);
            break;
        }
        case qeParticleYDF::MODIFIER_TYPE_DRAG:
        {
            qeVMath::Vector3 a = qeVMath::RotateVectorByQuat(rotation, qeVMath::Vector3(1.0f, 0.0f, 0.0f));
            bool along = modifier.m_UseDirection != 0;
            for (uint32_t i = 0; i < count; ++i)
            {
                float k = (magnitude + spread * p[i].m_SpreadFactor) * dt;
                // A share above 1 would push the velocity past zero and reverse it: magnitude 90
                // at dt 1/60 gives 1.5, cut to 1, which stops the motion being dragged.
                if (k > 1.0f)
                    k = 1.0f;
                qeVMath::Vector3& v = p[i].m_Velocity;
                if (along)
                    v = v - a * (qeVMath::Dot(a, v) * k);
                else
                    v = v - v * k;
            }
            break;
        }
        case qeParticleYDF::MODIFIER_TYPE_RADIAL:
        {
            float step = f * dt;
            for (uint32_t i = 0; i < count; ++i)
            {
                qeVMath::Vector3 delta = p[i].m_Position - origin;
                float distance_sqr = qeVMath::LengthSqr(delta);
                if (!(distance_sqr <= max_distance_sqr))
                    continue;
                float strength = magnitude + spread * p[i].m_SpreadFactor;
                // A particle exactly on the origin has no direction away from it, so its own up
                // axis stands in; otherwise the division below would be by zero.
                if (distance_sqr == 0.0f)
                {
                    delta = qeVMath::RotateVectorByQuat(p[i].m_Rotation, qeVMath::Vector3(0.0f, 1.0f, 0.0f));
                    distance_sqr = qeVMath::LengthSqr(delta);
                }
                p[i].m_Velocity = p[i].m_Velocity + delta * (step * strength / sqrtf(distance_sqr));
            }
            break;
        }
        case qeParticleYDF::MODIFIER_TYPE_VORTEX:
        {
            qeVMath::Vector3 axis = qeVMath::RotateVectorByQuat(rotation, qeVMath::Vector3(0.0f, 0.0f, 1.0f));
            qeVMath::Vector3 fallback = qeVMath::RotateVectorByQuat(rotation, qeVMath::Vector3(-1.0f, 0.0f, 0.0f));
            float step = f * dt;
            for (uint32_t i = 0; i < count; ++i)
            {
                qeVMath::Vector3 delta = p[i].m_Position - origin;
                // Drops the part along the axis, so the distance limit is measured from the axis
                // and forms a cylinder rather than a sphere.
                qeVMath::Vector3 across = delta - axis * qeVMath::Dot(axis, delta);
                if (!(qeVMath::LengthSqr(across) <= max_distance_sqr))
                    continue;
                float strength = magnitude + spread * p[i].m_SpreadFactor;
                qeVMath::Vector3 tangent = qeVMath::Cross(axis, across);
                float length_sqr = qeVMath::LengthSqr(tangent);
                // On the axis the cross product vanishes, and a fixed sideways direction replaces
                // it.
                if (length_sqr == 0.0f)
                {
                    tangent = fallback;
                    length_sqr = qeVMath::LengthSqr(tangent);
                }
                p[i].m_Velocity = p[i].m_Velocity + tangent * (step * strength / sqrtf(length_sqr));
            }
            break;
        }
        default:
            break;
        }
    }

    static void Integrate(Particle* particles, uint32_t count, bool stretch_with_velocity, float dt)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            Particle& particle = particles[i];
            // Uses the velocity the modifiers have just changed, so their effect shows in the same
            // step.
            particle.m_Position = particle.m_Position + particle.m_Velocity * dt;
            particle.m_Scale.x += particle.m_Scale.x * particle.m_StretchFactorX;
            float stretch_y = particle.m_StretchFactorY;
            // The vertical stretch then grows with speed: a factor of 0.5 at speed 240 becomes 0.5
            // * 240 / 120 = 1, which doubles the height.
            if (stretch_with_velocity)
                stretch_y *= qeVMath::Length(particle.m_Velocity) * (1.0f / 120.0f);
            particle.m_Scale.y += particle.m_Scale.y * stretch_y;
        }
    }

    // Particles of one emitter are independent of each other, so the steps
    // run block by block while a block is in the cache instead of each
    // sweeping the whole array.
    static const uint32_t SIMULATION_BLOCK = 64;

    void Simulate(Instance* instance, Emitter* emitter, const EmitterPrototype& prototype,
                  const qeParticleYDF::Emitter& desc, float dt)
    {
        QE_PROFILE_SCOPE("qeParticle::Simulate");
        float t = emitter->m_Duration > 0.0f ? emitter->m_Timer / emitter->m_Duration : 0.0f;
        // World-space particles move in coordinates that already include the instance's scale, so
        // modifier strengths and distances are scaled to match.
        float f = desc.m_Space == qeParticleYDF::EMISSION_SPACE_WORLD ? instance->m_Scale : 1.0f;
        uint32_t modifier_count = prototype.m_Modifiers.Size();
        Particle* particles = emitter->m_Particles.Begin();
        uint32_t count = emitter->m_Particles.Size();
        for (uint32_t begin = 0; begin < count; begin += SIMULATION_BLOCK)
        {
            Particle* block = particles + begin;
            // The last block may be short: 150 particles run as 64, 64 and 22.
            uint32_t n = count - begin < SIMULATION_BLOCK ? count - begin : SIMULATION_BLOCK;
            // Has to come first: it resets the scale that Integrate stretches and sets the
            // rotation that the radial modifier may read. Modifiers then run in description order,
            // each seeing the velocities left by the one before.
            ApplyLifetimeCurves(block, n, prototype, desc.m_ParticleOrientation, dt);
            for (uint32_t m = 0; m < modifier_count; ++m)
                ApplyModifier(instance, block, n, desc, desc.m_Modifiers[m], prototype.m_Modifiers[m], t, f, dt);
            Integrate(block, n, desc.m_StretchWithVelocity, dt);
        }
    }

    void AdvanceEmitter(Instance* instance, uint32_t emitter_index, float dt)
    {
        Emitter* emitter = &instance->m_Emitters[emitter_index];
        // The negated test also turns away a dt that is not a number.
        if (emitter->m_State == EMITTER_STATE_SLEEPING || !(dt > 0.0f))
            return;
        const EmitterPrototype& prototype = instance->m_Prototype->m_Emitters[emitter_index];
        const qeParticleYDF::Emitter& desc = instance->m_Prototype->m_Description->m_Emitters[emitter_index];
        // Aging before the state update frees the places of dead particles first, and particles
        // added by that update do not lose time in the same step. Simulate comes last, so it also
        // covers them.
        UpdateParticles(emitter, dt);
        UpdateEmitterState(instance, emitter, prototype, desc, dt);
        SortParticles(emitter, prototype.m_MaxParticleLifeTime);
        Simulate(instance, emitter, prototype, desc, dt);
    }

    // The emitter's resources through `fetch`, and its particles placed with them.
    static void FetchAndPlace(HParticleContext context, uint32_t slot, uint32_t emitter_index, float dt, FetchFunction fetch)
    {
        Instance* instance = context->m_Instances[slot];
        HInstance handle = HandleOf(instance);
        FetchResources(context, handle, instance, emitter_index, fetch);
        RefreshRenderState(handle, emitter_index, instance, &instance->m_Emitters[emitter_index],
                           instance->m_Prototype->m_Description->m_Emitters[emitter_index], dt);
    }

    void Update(HParticleContext context, float dt, FetchFunction fetch)
    {
        QE_PROFILE_SCOPE("qeParticle::Update");
        static qeProfile::HProperty group_property = qeProfile::RegisterGroupProperty("rmtp_Particles");
        static qeProfile::HProperty alive_property = qeProfile::RegisterUIntProperty("rmtp_ParticlesAlive");
        (void)group_property;
        uint32_t alive = 0;
        // Update stores both the callback and the time step; RefetchResources replaces only the
        // callback.
        context->m_LastFetch = fetch;
        context->m_LastDt = dt;
        for (uint32_t slot = 0; slot < context->m_Instances.Size(); ++slot)
        {
            Instance* instance = context->m_Instances[slot];
            uint32_t count = instance ? DescribedEmitterCount(instance) : 0;
            if (count == 0)
                continue;
            const qeParticleYDF::ParticleFx* description = instance->m_Prototype->m_Description;
            bool awake = false;
            for (const Emitter& emitter : instance->m_Emitters)
                awake = awake || emitter.m_State != EMITTER_STATE_SLEEPING;
            if (!awake)
            {
                for (uint32_t i = 0; i < count; ++i)
                {
                    Emitter* emitter = &instance->m_Emitters[i];
                    // With no vertices RenderEmitter skips the emitter. Its motion is still
                    // tracked while it sleeps, so the tracking does not miss these frames.
                    emitter->m_VertexCount = 0;
                    TrackEmitterMotion(instance, emitter, description->m_Emitters[i], dt);
                }
                continue;
            }
            // Play time stands still while all emitters of the instance sleep.
            instance->m_PlayTime += dt;
            for (uint32_t i = 0; i < count; ++i)
            {
                Emitter* emitter = &instance->m_Emitters[i];
                TrackEmitterMotion(instance, emitter, description->m_Emitters[i], dt);
                AdvanceEmitter(instance, i, dt);
                alive += emitter->m_Particles.Size();
                // Checked again after AdvanceEmitter, which may just have put the emitter to
                // sleep; a sleeping one needs no fetch.
                if (emitter->m_State == EMITTER_STATE_SLEEPING)
                    continue;
                FetchAndPlace(context, slot, i, dt, fetch);
                if (emitter->m_Flags & EMITTER_FLAG_RENDER_HASH_DIRTY)
                    ComputeRenderHashes(emitter);
            }
        }
        qeProfile::SetUIntProperty(alive_property, alive);
        // Called after the loop, so listeners run when the slots are no longer being walked and
        // this frame's states are settled.
        CallStateListeners(context);
    }

    // Fetches for sleeping emitters too, and rebuilds the hashes without looking at the dirty
    // flag. `dt` only goes to the render state; no particle ages or moves here.
    void RefetchResources(HParticleContext context, float dt, FetchFunction fetch)
    {
        QE_PROFILE_SCOPE("qeParticle::RefetchResources");
        context->m_LastFetch = fetch;
        for (uint32_t slot = 0; slot < context->m_Instances.Size(); ++slot)
        {
            Instance* instance = context->m_Instances[slot];
            uint32_t count = instance ? DescribedEmitterCount(instance) : 0;
            for (uint32_t i = 0; i < count; ++i)
            {
                FetchAndPlace(context, slot, i, dt, fetch);
                ComputeRenderHashes(&instance->m_Emitters[i]);
            }
        }
    }
}
