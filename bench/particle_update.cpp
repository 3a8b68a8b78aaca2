// One particle update step of a busy emitter: 5,000 particles spawned per
// second, each living 2 s, so about 10,000 are alive; colour, scale and
// rotation curves over life; an acceleration, a drag and a radial modifier;
// steps of 1/60 s. Compare the time per live particle of qeParticle::Update
// with a plain loop doing the same work on a plain struct array: aging with
// swap-removal, spawning, the same table lookups, the three modifiers,
// integration and std::sort of the records by the same key. Both run two
// seconds of steps before timing so that the particle count is steady.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <qesdk/particle/particle.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/array.h>

#include <particle_ydf.h>

#include "../engine/particle/src/particle/particle_private.h"

namespace
{
    const float    DT = 1.0f / 60.0f;
    const float    RATE = 5000.0f;
    const float    LIFE = 2.0f;
    // Above the roughly 5,000 x 2 = 10,000 particles alive in the steady state, so the limit does
    // not cut spawning short.
    const uint32_t MAX_PARTICLES = 12000;
    // 150 steps of 1/60 s are 2.5 s, longer than the 2 s life, so by then particles die as fast as
    // they are spawned.
    const uint32_t WARM_STEPS = 150;

    qeParticleYDF::SplinePoint Point(float x, float y, float t_y = 0.0f)
    {
        // The tangent's x part is fixed at 1, which makes t_y the slope of the curve at this
        // point.
        qeParticleYDF::SplinePoint point = {x, y, 1.0f, t_y};
        return point;
    }

    // The effect, encoded as a particle_fx would be on disk.
    void EncodeEffect(qeArray<uint8_t>& bytes)
    {
        // The descriptors below only point into these arrays, so their contents have to stay
        // unchanged until SaveMessageToArray reads them at the end.
        static qeParticleYDF::SplinePoint constant[qeParticleYDF::EMITTER_KEY_COUNT][1];
        static qeParticleYDF::Property properties[qeParticleYDF::EMITTER_KEY_COUNT];
        // The position in the list is the numeric value of the emitter key. PlainEmitter::Step
        // reads the same positions: 0 is the rate, 1 the circle's diameter, 4 the life, 5 the
        // speed, 6 the size, 7 to 10 the colour and 11 the rotation in degrees.
        // BM_Particle_PlainLoop repeats the list, and the two have to stay equal for a fair
        // comparison.
        const float values[qeParticleYDF::EMITTER_KEY_COUNT] = {RATE, 10, 10, 0, LIFE, 50, 4, 1, 0.8f, 0.5f, 1, 0, 0, 0, 0};
        for (uint32_t k = 0; k < qeParticleYDF::EMITTER_KEY_COUNT; ++k)
        {
            // A single point at x = 0 stands for a value that does not change over the emitter's
            // duration.
            constant[k][0] = Point(0.0f, values[k]);
            properties[k].m_Key = (qeParticleYDF::EmitterKey)k;
            properties[k].m_Points = {constant[k], 1};
            // Only the speed varies from particle to particle, by up to 10 either way; Step does
            // the same for index 5.
            properties[k].m_Spread = k == qeParticleYDF::EMITTER_KEY_PARTICLE_SPEED ? 10.0f : 0.0f;
        }
        // The tangents equal the slope between the end points, so all three curves are straight
        // lines: 1 - x, 1 + x and 90x. The plain loop fills its tables from these same formulas.
        static qeParticleYDF::SplinePoint fade[2] = {Point(0, 1, -1), Point(1, 0, -1)};
        static qeParticleYDF::SplinePoint grow[2] = {Point(0, 1, 1), Point(1, 2, 1)};
        static qeParticleYDF::SplinePoint turn[2] = {Point(0, 0, 90), Point(1, 90, 90)};
        static qeParticleYDF::ParticleProperty particle_properties[] = {
            {qeParticleYDF::PARTICLE_KEY_SCALE, {grow, 2}},  {qeParticleYDF::PARTICLE_KEY_RED, {fade, 2}},
            {qeParticleYDF::PARTICLE_KEY_GREEN, {fade, 2}},  {qeParticleYDF::PARTICLE_KEY_BLUE, {fade, 2}},
            {qeParticleYDF::PARTICLE_KEY_ALPHA, {fade, 2}},  {qeParticleYDF::PARTICLE_KEY_ROTATION, {turn, 2}},
        };
        // Strengths of the acceleration, the drag and the radial modifier, in the order of the
        // types array below. Step has -20, 0.5 and 30 written in directly, so a change here needs
        // one there.
        static qeParticleYDF::SplinePoint magnitude[3][1] = {{Point(0, -20)}, {Point(0, 0.5f)}, {Point(0, 30)}};
        static qeParticleYDF::SplinePoint reach[1] = {Point(0, 40)};
        // The last number in each entry is the spread; the acceleration's 2 returns in Step as
        // 2.0f * p.m_Spread. The first two rows have one entry, the radial row has a second one
        // for its reach of 40.
        static qeParticleYDF::Property modifier_properties[3][2] = {
            {{qeParticleYDF::EMITTER_KEY_SPAWN_RATE, {magnitude[0], 1}, 2.0f}},
            {{qeParticleYDF::EMITTER_KEY_SPAWN_RATE, {magnitude[1], 1}, 0.0f}},
            {{qeParticleYDF::EMITTER_KEY_SPAWN_RATE, {magnitude[2], 1}, 0.0f},
             {qeParticleYDF::EMITTER_KEY_SIZE_X, {reach, 1}, 0.0f}},
        };
        static qeParticleYDF::Modifier modifiers[3];
        const qeParticleYDF::ModifierType types[3] = {qeParticleYDF::MODIFIER_TYPE_ACCELERATION,
                                                      qeParticleYDF::MODIFIER_TYPE_DRAG,
                                                      qeParticleYDF::MODIFIER_TYPE_RADIAL};
        for (uint32_t m = 0; m < 3; ++m)
        {
            memset((void*)&modifiers[m], 0, sizeof(modifiers[m]));
            modifiers[m].m_Type = types[m];
            modifiers[m].m_Rotation.m_W = 1.0f;
            // Only the radial modifier has two properties. For the others the second array element
            // is zero-filled and must not be counted.
            modifiers[m].m_Properties = {modifier_properties[m], m == 2 ? 2u : 1u};
        }
        // Puts the centre of the radial modifier at y = 20, the point called "origin" in Step.
        modifiers[2].m_Position.m_Y = 20.0f;

        static qeParticleYDF::Emitter emitter;
        // Clears the fields that are not set below, and so has to precede the assignments.
        memset((void*)&emitter, 0, sizeof(emitter));
        emitter.m_Id = "bench";
        emitter.m_Mode = qeParticleYDF::PLAY_MODE_LOOP;
        emitter.m_Duration = 1.0f;
        emitter.m_Space = qeParticleYDF::EMISSION_SPACE_WORLD;
        emitter.m_Rotation.m_W = 1.0f;
        emitter.m_TileSource = "";
        emitter.m_Animation = "";
        emitter.m_Material = "";
        emitter.m_MaxParticleCount = MAX_PARTICLES;
        emitter.m_Type = qeParticleYDF::EMITTER_TYPE_CIRCLE;
        emitter.m_Properties = {properties, qeParticleYDF::EMITTER_KEY_COUNT};
        emitter.m_ParticleProperties = {particle_properties, 6};
        emitter.m_Modifiers = {modifiers, 3};
        emitter.m_Id = "bench";
        qeParticleYDF::ParticleFx fx;
        memset((void*)&fx, 0, sizeof(fx));
        fx.m_Emitters = {&emitter, 1};
        // Follows the pointers set up above and writes the whole effect into one byte array, which
        // is what NewPrototype is given.
        qeYDF::SaveMessageToArray(&fx, bytes);
    }
}

static void BM_Particle_Update(benchmark::State& state)
{
    qeArray<uint8_t> bytes;
    EncodeEffect(bytes);
    qeParticle::HPrototype prototype = qeParticle::NewPrototype(bytes.Begin(), bytes.Size());
    qeParticle::HParticleContext context = qeParticle::CreateContext(1, MAX_PARTICLES);
    qeParticle::HInstance instance = qeParticle::CreateInstance(context, prototype, 0);
    qeParticle::StartInstance(context, instance);
    for (uint32_t i = 0; i < WARM_STEPS; ++i)
        qeParticle::Update(context, DT, 0);
    // Looked up once, outside the timed loop. The reference is used only while the single instance
    // exists and no other is created or destroyed.
    qeParticle::Emitter& emitter = qeParticle::LookupInstance(context, instance)->m_Emitters[0];
    double alive = 0;
    for (auto _ : state)
    {
        qeParticle::Update(context, DT, 0);
        // Sums the live particles over all timed steps. The total serves as the number of particle
        // updates for both counters below.
        alive += emitter.m_Particles.Size();
    }
    // Elapsed time divided by the summed particles: 10,000 alive in a step of 1 ms would show as
    // 100 ns.
    state.counters["per_particle"] =
        benchmark::Counter(alive, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["alive"] = alive / (double)state.iterations();
    // The instance goes before the context that holds it, and the prototype it was made from goes
    // last.
    qeParticle::DestroyInstance(context, instance);
    qeParticle::DestroyContext(context);
    qeParticle::DeletePrototype(prototype);
}
BENCHMARK(BM_Particle_Update);

namespace
{
    // The plain alternative: the same fields and work, written directly.
    struct PlainParticle
    {
        qeVMath::Vector3 m_Position;
        qeVMath::Vector3 m_Velocity;
        qeVMath::Quat    m_SourceRotation;
        qeVMath::Quat    m_Rotation;
        qeVMath::Vector4 m_SourceColor;
        qeVMath::Vector4 m_Color;
        qeVMath::Vector3 m_Scale;
        // Counts down from the life; a particle is removed once this drops below zero.
        float            m_TimeLeft;
        float            m_MaxLife;
        // Stored at spawn so that finding the life fraction in each step takes a multiplication
        // instead of a division.
        float            m_InvMaxLife;
        // One random value from -1 to 1, drawn at spawn and kept for life, so a particle's
        // acceleration differs from its neighbours' but stays the same from step to step.
        float            m_Spread;
        float            m_Size;
        float            m_StretchX, m_StretchY;
        // Rebuilt in every step: age in the upper 16 bits, index before sorting in the lower 16.
        uint32_t         m_Key;
    };

    struct Table
    {
        // A curve over 0 to 1 cut into 64 straight pieces, each with its start, its value there
        // and its slope.
        float m_X[64], m_Value[64], m_Slope[64];
        void Fill(float (*f)(float))
        {
            for (int k = 0; k < 64; ++k)
            {
                m_X[k] = k / 64.0f;
                m_Value[k] = f(m_X[k]);
                // The slope is the rise across one piece divided by its width of 1/64. For f(x) =
                // 1 + x, piece 32 starts at 0.5 with the value 1.5 and the slope 1. The last piece
                // samples f at exactly 1.
                m_Slope[k] = (f((k + 1) / 64.0f) - m_Value[k]) * 64.0f;
            }
        }
        float operator()(float t) const
        {
            float k = t * 64.0f;
            // Keeps the index within 0 to 63. t = 0.5 picks piece 32, while t = 1 would give 64
            // and is held at 63, whose line extended to 1 still yields the curve's end value.
            int i = k >= 63.0f ? 63 : (k > 0.0f ? (int)k : 0);
            return (t - m_X[i]) * m_Slope[i] + m_Value[i];
        }
    };

    struct PlainEmitter
    {
        std::vector<PlainParticle> m_Particles;
        Table    m_Spawn[15];
        Table    m_Grow, m_Red, m_Green, m_Blue, m_Alpha, m_Turn, m_StretchX, m_StretchY;
        // The fraction of a particle left over from the last step's spawning.
        float    m_Remainder = 0.0f;
        float    m_Timer = 0.0f;
        uint32_t m_Seed = 1;

        float S()
        {
            m_Seed = m_Seed * 214013u + 2531011u;
            // Takes 15 upper bits of the generator state and maps 0 to 32767 onto -1 to 1, both
            // ends included.
            return 2.0f * (float)((m_Seed >> 16) & 0x7FFF) / 32767.0f - 1.0f;
        }
        float U()
        {
            m_Seed = m_Seed * 214013u + 2531011u;
            // The remainder by 32767 turns the largest draw into 0, so the result reaches 0 but
            // stays below 1.
            return (float)(((m_Seed >> 16) & 0x7FFF) % 32767) / 32767.0f;
        }

        void Step(float dt)
        {
            // Fills the gap with the last particle and leaves i where it is, because the particle
            // moved in has not been aged yet. Advancing here would let it skip a step.
            for (size_t i = 0; i < m_Particles.size();)
            {
                m_Particles[i].m_TimeLeft -= dt;
                if (m_Particles[i].m_TimeLeft < 0.0f)
                {
                    m_Particles[i] = m_Particles.back();
                    m_Particles.pop_back();
                }
                else
                    ++i;
            }

            m_Timer += dt;
            // The emitter loops with a duration of 1 s. One subtraction is enough as long as dt
            // does not exceed 1.
            if (m_Timer >= 1.0f)
                m_Timer -= 1.0f;
            float values[15];
            for (int k = 0; k < 15; ++k)
                values[k] = m_Spawn[k](m_Timer);
            // 5,000 / 60 is about 83.33, so 83 particles are spawned and 0.33 is carried over;
            // without the carry the rate would fall to 83 x 60 = 4,980 per second.
            float n = values[0] * dt + m_Remainder;
            float whole = truncf(n);
            m_Remainder = n - whole;
            // The size never exceeds MAX_PARTICLES, so the unsigned subtraction cannot wrap. Whole
            // particles beyond the limit are dropped, not carried to the next step.
            size_t count = std::min((size_t)whole, (size_t)MAX_PARTICLES - m_Particles.size());
            for (size_t c = 0; c < count; ++c)
            {
                float v[15];
                // Draws a random number for each of the 15 values even where the spread is 0. The
                // speed ends up between 40 and 60.
                for (int k = 0; k < 15; ++k)
                    v[k] = values[k] + S() * (k == 5 ? 10.0f : 0.0f);
                PlainParticle p = {};
                p.m_MaxLife = v[4];
                p.m_InvMaxLife = 1.0f / v[4];
                // Aging has already run in this step, so the new particle's share of dt is taken
                // off here; it is moved below like the rest.
                p.m_TimeLeft = v[4] - dt;
                p.m_Spread = S();
                p.m_Size = v[6];
                p.m_SourceColor = qeVMath::Vector4(v[7], v[8], v[9], v[10]);
                float a = 6.2831855f * U();
                // The square root spreads the particles evenly over the circle's area; a plain
                // random radius would crowd them at the centre. The radius is at most 10 x 0.5 =
                // 5.
                float r = sqrtf(U()) * v[1] * 0.5f;
                qeVMath::Vector3 d(cosf(a), sinf(a), 0.0f);
                p.m_Position = d * r;
                p.m_Velocity = d * v[5];
                p.m_SourceRotation = qeVMath::MakeQuatFromAxisAngle(2, v[11] * 0.017453292f);
                p.m_Rotation = p.m_SourceRotation;
                m_Particles.push_back(p);
            }

            for (size_t j = 0; j < m_Particles.size(); ++j)
            {
                PlainParticle& p = m_Particles[j];
                // Maps the time left onto 0 (just born) to 65535 (about to die): with 1 s left of
                // 2 the age is 32767.5, stored as 32767.
                float age = 65535.0f - p.m_TimeLeft * (65535.0f / LIFE);
                uint32_t bits = age >= 65535.0f ? 65535u : (age > 0.0f ? (uint32_t)age : 0u);
                // The index breaks ties between particles of the same age. With at most 12,000
                // particles it fits in 16 bits, so no two keys are equal and the order is fixed
                // even though std::sort is not stable.
                p.m_Key = (bits << 16) | (uint32_t)(j & 0xFFFF);
            }
            // Ascending keys put the youngest particles first. Whole records are moved, not
            // indices.
            std::sort(m_Particles.begin(), m_Particles.end(),
                      [](const PlainParticle& a, const PlainParticle& b) { return a.m_Key < b.m_Key; });

            const qeVMath::Vector3 up(0, 1, 0), origin(0, 20, 0);
            const float reach_sqr = 40.0f * 40.0f;
            for (PlainParticle& p : m_Particles)
            {
                // The fraction of life already used: with 0.5 s left of 2 it is 0.75, which gives
                // a scale of 1.75, a colour factor of 0.25 and a turn of 67.5 degrees.
                float g = 1.0f - p.m_InvMaxLife * p.m_TimeLeft;
                float s = m_Grow(g);
                p.m_Scale = qeVMath::Vector3(s, s, s);
                p.m_Color = qeVMath::Vector4(std::min(1.0f, std::max(0.0f, p.m_SourceColor.x * m_Red(g))),
                                             std::min(1.0f, std::max(0.0f, p.m_SourceColor.y * m_Green(g))),
                                             std::min(1.0f, std::max(0.0f, p.m_SourceColor.z * m_Blue(g))),
                                             std::min(1.0f, std::max(0.0f, p.m_SourceColor.w * m_Alpha(g))));
                p.m_StretchX = m_StretchX(g);
                p.m_StretchY = m_StretchY(g);
                // Starts from the rotation at spawn each time, so the curve gives the total turn
                // and nothing builds up across steps. The factor converts degrees to radians.
                p.m_Rotation = p.m_SourceRotation * qeVMath::MakeQuatFromAxisAngle(2, m_Turn(g) * 0.017453292f);

                // Depending on the particle's spread, the acceleration along y lies between -22
                // and -18.
                p.m_Velocity = p.m_Velocity + up * (dt * (-20.0f + 2.0f * p.m_Spread));
                // Drag removes 0.5 / 60, about 0.8 %, of the velocity per step. The limit of 1
                // stops a long step from reversing the motion.
                float k = std::min(0.5f * dt, 1.0f);
                p.m_Velocity = p.m_Velocity - p.m_Velocity * k;
                qeVMath::Vector3 delta = p.m_Position - origin;
                float distance_sqr = qeVMath::LengthSqr(delta);
                // Comparing squares avoids a square root for particles out of reach, and the test
                // against 0 avoids dividing by zero at the centre. Within reach the push away from
                // the centre has the same strength at any distance, as delta is divided by its
                // length.
                if (distance_sqr <= reach_sqr && distance_sqr > 0.0f)
                    p.m_Velocity = p.m_Velocity + delta * (dt * 30.0f / sqrtf(distance_sqr));
                // Uses the velocity after all three modifiers, while the radial one measured its
                // distance from the position before this move.
                p.m_Position = p.m_Position + p.m_Velocity * dt;
                // The stretch is a relative addition: 0 leaves the scale as it is, which is the
                // case with the tables filled in BM_Particle_PlainLoop.
                p.m_Scale.x += p.m_Scale.x * p.m_StretchX;
                p.m_Scale.y += p.m_Scale.y * p.m_StretchY;
            }
        }
    };
}

static void BM_Particle_PlainLoop(benchmark::State& state)
{
    PlainEmitter emitter;
    // Step never goes beyond MAX_PARTICLES, so the vector does not reallocate during the timed
    // steps.
    emitter.m_Particles.reserve(MAX_PARTICLES);
    const float values[15] = {RATE, 10, 10, 0, LIFE, 50, 4, 1, 0.8f, 0.5f, 1, 0, 0, 0, 0};
    // Fill takes a plain function pointer, which a capturing lambda cannot become, so the value is
    // passed through a static. Fill calls the function before it returns, and the next pass may
    // overwrite the value.
    static float s_Value;
    for (int k = 0; k < 15; ++k)
    {
        s_Value = values[k];
        emitter.m_Spawn[k].Fill([](float) { return s_Value; });
    }
    emitter.m_Grow.Fill([](float x) { return 1.0f + x; });
    for (Table* fade : {&emitter.m_Red, &emitter.m_Green, &emitter.m_Blue, &emitter.m_Alpha})
        fade->Fill([](float x) { return 1.0f - x; });
    // The encoded effect has no stretch curves, so these are zero, but Step still looks them up.
    emitter.m_StretchX.Fill([](float) { return 0.0f; });
    emitter.m_StretchY.Fill([](float) { return 0.0f; });
    emitter.m_Turn.Fill([](float x) { return 90.0f * x; });
    for (uint32_t i = 0; i < WARM_STEPS; ++i)
        emitter.Step(DT);
    double alive = 0;
    for (auto _ : state)
    {
        emitter.Step(DT);
        alive += emitter.m_Particles.size();
    }
    state.counters["per_particle"] =
        benchmark::Counter(alive, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Should come out close to the same counter of BM_Particle_Update; only with similar particle
    // counts do the two times per particle describe the same load.
    state.counters["alive"] = alive / (double)state.iterations();
}
BENCHMARK(BM_Particle_PlainLoop);
