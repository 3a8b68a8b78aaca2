// The update: aging, sort keys, curves over life, modifiers and integration.
#include "particle_test_util.h"

#include <math.h>
#include <string.h>

using namespace qeParticle;
using namespace qeParticleTest;

namespace
{
    // Checks single update steps against numbers that can be worked out by hand, and the sort and
    // curve functions by direct calls. For most step tests Quiet sets up an awake emitter, Add
    // pushes particles with a known state and SimulateOnce moves that emitter alone. The first two
    // tests go through Run instead, so that spawning takes part. The sorting tests use a zeroed
    // emitter outside any instance and release it themselves. References from Add point into the
    // emitter's array and are read again after the step, so a test relies on its particles staying
    // in their slots.
    class ParticleSimulationTest : public ParticleTest
    {
    protected:
        // An awake instance of one emitter without spawning, into whose
        // emitter the test puts its own particles.
        HInstance Quiet(const std::string& fields, const char* space = "EMISSION_SPACE_WORLD")
        {
            // The callers here pass neither a spawn rate nor another space, so their emitters work
            // in world space. They add three particles at most, against a limit of 16.
            HPrototype prototype = Build(EmitterText(
                fields, std::string("mode: PLAY_MODE_LOOP type: EMITTER_TYPE_CIRCLE max_particle_count: 16 space: ") + space));
            HInstance handle = CreateInstance(m_Context, prototype, 0);
            StartInstance(m_Context, handle);
            return handle;
        }
        Particle& Add(HInstance handle, const qeVMath::Vector3& position, const qeVMath::Vector3& velocity)
        {
            Emitter& emitter = EmitterOf(handle);
            Particle particle;
            // Cleared as raw bytes, so that a field not set below starts at zero and not at what
            // the stack held. The spread factor and the source colour stay zero until a test sets
            // them.
            memset((void*)&particle, 0, sizeof(particle));
            particle.m_Position = position;
            particle.m_Velocity = velocity;
            // The two life times and the inverse are stored apart and must agree: 1 / 10 = 0.1.
            // The steps of 0.1 and 0.5 s used here cannot end such a life.
            particle.m_TimeLeft = 10.0f;
            particle.m_MaxLifeTime = 10.0f;
            particle.m_OOMaxLifeTime = 0.1f;
            // A zeroed quaternion is not a rotation, so both start at the identity.
            particle.m_Rotation = qeVMath::Quat(0, 0, 0, 1);
            particle.m_SourceRotation = qeVMath::Quat(0, 0, 0, 1);
            emitter.m_Particles.Push(particle);
            return emitter.m_Particles.Back();
        }
        void SimulateOnce(HInstance handle, float dt)
        {
            Instance* instance = Get(handle);
            // The emitter, its prototype and its description are taken at the same index, so that
            // the state being stepped and the settings used for it belong together.
            Simulate(instance, &instance->m_Emitters[0], instance->m_Prototype->m_Emitters[0],
                     instance->m_Prototype->m_Description->m_Emitters[0], dt);
        }
    };

    void ExpectVector(const qeVMath::Vector3& expected, const qeVMath::Vector3& actual, const char* what)
    {
        // Turned directions and sampled curves carry rounding errors, hence a tolerance instead of
        // equality. The text names the failing row when a table of cases runs through here.
        EXPECT_NEAR(expected.x, actual.x, 1e-4f) << what;
        EXPECT_NEAR(expected.y, actual.y, 1e-4f) << what;
        EXPECT_NEAR(expected.z, actual.z, 1e-4f) << what;
    }
}

TEST_F(ParticleSimulationTest, ZeroStepAdvancesNothing)
{
    // Two steps of 0.1 s stay well inside the duration of 2 s and the life of 1 s. The emitter is
    // thus still spawning when the zero steps come, and a zero step that spawned or aged something
    // would show.
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 100) +
                                             Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 1) + "duration: 2"));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    StartInstance(m_Context, handle);
    Run(2, 0.1f);
    Emitter& emitter = EmitterOf(handle);
    float timer = emitter.m_Timer;
    uint32_t count = emitter.m_Particles.Size();
    float time_left = emitter.m_Particles[0].m_TimeLeft;
    qeVMath::Vector3 position = emitter.m_Particles[0].m_Position;
    Run(3, 0.0f);
    // Compared for equality, since a step of zero must not even bring a rounding error.
    EXPECT_EQ(timer, emitter.m_Timer);
    EXPECT_EQ(count, emitter.m_Particles.Size());
    EXPECT_EQ(time_left, emitter.m_Particles[0].m_TimeLeft);
    EXPECT_EQ(position.x, emitter.m_Particles[0].m_Position.x);
    InstanceStats stats = {0.0f, sizeof(InstanceStats)};
    GetInstanceStats(m_Context, handle, &stats);
    // Two steps of 0.1 s and three of zero make 0.2 s of playing time.
    EXPECT_NEAR(0.2f, stats.m_Time, 1e-6f);
}

TEST_F(ParticleSimulationTest, ParticlesAgeFromTheirSpawnStep)
{
    // Ten per second over a duration of 0.1 s makes one particle, and the emitter is past its
    // duration before a second is due.
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 10) +
                                             Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 0.5f) + "duration: 0.1"));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    StartInstance(m_Context, handle);
    Run(1, 0.1f);
    Emitter& emitter = EmitterOf(handle);
    ASSERT_EQ(1u, emitter.m_Particles.Size());
    // The step that spawned the particle also aged it: 0.5 - 0.1 = 0.4.
    EXPECT_NEAR(0.4f, emitter.m_Particles[0].m_TimeLeft, 1e-6f);
    Run(4, 0.1f);   // 0.0 left, still alive
    EXPECT_EQ(1u, emitter.m_Particles.Size());
    // The sixth step takes the time left to about -0.1, and now the particle goes. Reaching zero
    // was not enough.
    Run(1, 0.1f);
    EXPECT_EQ(0u, emitter.m_Particles.Size());
}

TEST_F(ParticleSimulationTest, SortKeysPutMoreTimeLeftFirst)
{
    Emitter emitter;
    memset((void*)&emitter, 0, sizeof(emitter));
    emitter.m_Particles.SetCapacity(4);
    // Both sorting tests give the key array twice the capacity of the particle array.
    emitter.m_SortKeys.SetCapacity(8);
    const float time_left[] = {1.0f, 2.0f, 1.0f, 4.0f};
    for (float t : time_left)
    {
        Particle particle;
        memset((void*)&particle, 0, sizeof(particle));
        particle.m_TimeLeft = t;
        emitter.m_Particles.Push(particle);
    }
    // A key holds the used part of the life, scaled to 16 bits, above the particle's index, and
    // the smallest key comes first. With a maximum of 4, the times 1, 2, 1, 4 give used parts of
    // 0.75, 0.5, 0.75 and 0.
    SortParticles(&emitter, 4.0f);
    const float sorted[] = {4.0f, 2.0f, 1.0f, 1.0f};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(sorted[i], emitter.m_Particles[i].m_TimeLeft) << i;
    // Keys were made before the sort: the two equal ones differ in their index bits only.
    uint32_t a = emitter.m_Particles[2].m_SortKey, b = emitter.m_Particles[3].m_SortKey;
    EXPECT_EQ(a >> 16, b >> 16);
    // The two particles with 1.0 left were pushed at 0 and 2. The lower index sorts first, so
    // equal times keep their order.
    EXPECT_EQ(0u, a & 0xFFFF);
    EXPECT_EQ(2u, b & 0xFFFF);
    // The used part is 1 - 1/4 = 0.75, and 0.75 * 65535 = 49151.25 is cut to 49151.
    EXPECT_EQ((uint32_t)(0.75f * 65535.0f), a >> 16);
    EXPECT_EQ(0u, emitter.m_Particles[0].m_SortKey >> 16);
    // A zero maximum life time leaves the index bits alone to order them.
    SortParticles(&emitter, 0.0f);
    // The new keys are just the positions 0 to 3 in the sorted array, so nothing moves.
    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(i, emitter.m_Particles[i].m_SortKey);
        EXPECT_EQ(sorted[i], emitter.m_Particles[i].m_TimeLeft);
    }
    ReleaseEmitter(&emitter);
}

TEST_F(ParticleSimulationTest, SortingManyParticlesKeepsEachOnce)
{
    Emitter emitter;
    memset((void*)&emitter, 0, sizeof(emitter));
    emitter.m_Particles.SetCapacity(1000);
    emitter.m_SortKeys.SetCapacity(2000);
    // A fixed seed gives the same thousand times on each run, so a failure can be repeated.
    uint32_t seed = 7;
    for (uint32_t i = 0; i < 1000; ++i)
    {
        Particle particle;
        memset((void*)&particle, 0, sizeof(particle));
        particle.m_TimeLeft = RandomU(&seed) * 3.0f;
        particle.m_Frame = i;   // identifies it
        emitter.m_Particles.Push(particle);
    }
    SortParticles(&emitter, 3.0f);
    // A thousand places hold a thousand distinct numbers, so if none turns up twice, none was lost
    // either.
    std::vector<bool> seen(1000, false);
    for (uint32_t i = 0; i < 1000; ++i)
    {
        const Particle& particle = emitter.m_Particles[i];
        EXPECT_FALSE(seen[particle.m_Frame]);
        seen[particle.m_Frame] = true;
        if (i > 0)
        {
            // Keys keep 16 bits of the life, so neighbours that share a key may stand the wrong
            // way round by up to one step of 3 / 65535, about 0.00005 s.
            EXPECT_LE(emitter.m_Particles[i].m_TimeLeft, emitter.m_Particles[i - 1].m_TimeLeft + 3.0f / 65535.0f);
        }
    }
    ReleaseEmitter(&emitter);
}

TEST_F(ParticleSimulationTest, CurvesTabulateTheirSplines)
{
    struct Case
    {
        std::vector<qeParticleYDF::SplinePoint> m_Points;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        float (*m_Expected)(float x);
        float m_Slope;   // at every sample
    };
    // A point is given as x, y and the two parts of its tangent. A single point stands for the
    // straight line through it: {0, 0.5, 1, 2} is 0.5 + 2x, while a tangent of (1, 0) makes a
    // constant.
    const Case cases[] = {
        {{{0.0f, 0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}}, [](float x) { return x; }, 1.0f},
        {{{0.0f, 0.5f, 1.0f, 0.0f}}, [](float) { return 0.5f; }, 0.0f},
        {{{0.0f, 0.5f, 1.0f, 2.0f}}, [](float x) { return 0.5f + 2.0f * x; }, 2.0f},
    };
    for (const Case& c : cases)
    {
        Curve curve;
        memset((void*)&curve, 0, sizeof(curve));
        TabulateCurve(c.m_Points.data(), (uint32_t)c.m_Points.size(), &curve);
        for (uint32_t k = 0; k < CURVE_SAMPLES; ++k)
        {
            // A 64th is a power of two, so k / 64 is exact in a float and x can be compared for
            // equality. Value and slope come from arithmetic that rounds.
            float x = k / 64.0f;
            EXPECT_EQ(x, curve.m_Samples[k].m_X);
            EXPECT_NEAR(c.m_Expected(x), curve.m_Samples[k].m_Value, 1e-5f) << k;
            EXPECT_NEAR(c.m_Slope, curve.m_Samples[k].m_Slope, 1e-3f) << k;
        }
        // 0.3 * 64 = 19.2 lies between samples 19 and 20, so this value cannot be read straight
        // from the table. The next check takes the far end of the range.
        EXPECT_NEAR(c.m_Expected(0.3f), SampleCurve(curve, 0.3f), 1e-5f);
        EXPECT_NEAR(c.m_Expected(1.0f), SampleCurve(curve, 1.0f), 1e-4f);
    }
    // Between and beyond the points of a two-point curve: the cubic through them.
    const qeParticleYDF::SplinePoint flat[] = {{0.0f, 0.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 1.0f, 0.0f}};
    // With flat tangents at both ends the cubic is 3xx - 2xxx, which gives 0.75 - 0.25 = 0.5 in
    // the middle.
    EXPECT_NEAR(0.5f, EvaluateHermite(flat, 2, 0.5f), 1e-6f);
    EXPECT_NEAR(1.0f, EvaluateHermite(flat, 2, 1.0f), 1e-6f);
}

TEST_F(ParticleSimulationTest, LifetimeCurvesShapeEachParticle)
{
    HInstance handle = Quiet("particle_properties { key: PARTICLE_KEY_SCALE points { x: 0 y: 1 t_x: 1 t_y: 1 } points { x: 1 y: 2 t_x: 1 t_y: 1 } }"
                             "particle_properties { key: PARTICLE_KEY_ALPHA points { y: 2 } }"
                             "particle_properties { key: PARTICLE_KEY_RED points { y: 0.5 } }"
                             "particle_properties { key: PARTICLE_KEY_STRETCH_FACTOR_X points { y: 0.25 } }"
                             "particle_properties { key: PARTICLE_KEY_ROTATION points { y: 180 } }");
    Particle& particle = Add(handle, qeVMath::Vector3(), qeVMath::Vector3());
    particle.m_TimeLeft = 5.0f;   // half its life
    particle.m_SourceColor = qeVMath::Vector4(1.0f, 1.0f, 1.0f, 0.75f);
    SimulateOnce(handle, 0.1f);
    // The scale runs from 1 to 2, so half a life gives 1.5. The tolerance would not let 1.51 pass,
    // the value 0.1 s later, so the curves are read at the age the particle had before this step.
    EXPECT_NEAR(1.5f, particle.m_Scale.y, 1e-4f);
    // A stretch factor of 0.25 adds a quarter to x alone: 1.5 * 1.25 = 1.875.
    EXPECT_NEAR(1.5f * 1.25f, particle.m_Scale.x, 1e-4f);   // stretched in the same step
    // The curve multiplies the source colour: 1 * 0.5 for red, and 0.75 * 2 = 1.5 for alpha, which
    // is then cut to 1.
    EXPECT_NEAR(0.5f, particle.m_Color.x, 1e-5f);
    EXPECT_EQ(1.0f, particle.m_Color.w);   // clamped
    EXPECT_EQ(0.0f, particle.m_Color.y);   // no curve: zero
    // Half a turn about z has a quaternion z of sin(90 degrees) = 1. The sign is dropped because a
    // quaternion and its negative are the same rotation.
    EXPECT_NEAR(1.0f, fabsf(particle.m_Rotation.z), 1e-3f);   // half a turn about z
}

TEST_F(ParticleSimulationTest, MovementOrientationTurnsAlongTheVelocity)
{
    HInstance handle = Quiet("particle_orientation: PARTICLE_ORIENTATION_MOVEMENT_DIRECTION");
    Particle& down = Add(handle, qeVMath::Vector3(), qeVMath::Vector3(0, -3, 0));
    Particle& right = Add(handle, qeVMath::Vector3(), qeVMath::Vector3(2, 0, 0));
    Particle& still = Add(handle, qeVMath::Vector3(), qeVMath::Vector3(0.001f, 0, 0));
    SimulateOnce(handle, 0.1f);
    // Turning (0, 1, 0) onto its opposite has no single axis. The half turn about z, (0, 0, 1, 0),
    // is wanted, which keeps the particle in its plane.
    EXPECT_NEAR(0.0f, down.m_Rotation.x, 1e-6f);
    EXPECT_NEAR(0.0f, down.m_Rotation.y, 1e-6f);
    EXPECT_NEAR(1.0f, down.m_Rotation.z, 1e-6f);
    EXPECT_NEAR(0.0f, down.m_Rotation.w, 1e-6f);
    // (0, 1, 0) turned onto (1, 0, 0)
    ExpectVector(qeVMath::Vector3(1, 0, 0), qeVMath::RotateVectorByQuat(right.m_Rotation, qeVMath::Vector3(0, 1, 0)),
                 "right");
    // A speed of 0.001 is too low to give a direction, so the particle keeps its identity rotation
    // instead of turning towards x.
    EXPECT_NEAR(1.0f, still.m_Rotation.w, 1e-6f);
}

TEST_F(ParticleSimulationTest, ModifiersChangeVelocities)
{
    // In the rows, key 0 is the strength and key 1 the reach, which is 0 when left out. A push
    // changes the velocity by strength times 0.5 s, so a strength of 2 gives 1. The first radial
    // row has its origin at x = 1 and its particle at x = 4, a distance of 3 within a reach of 5.
    struct Case
    {
        const char*      m_Modifier;
        qeVMath::Vector3 m_Position;
        qeVMath::Vector3 m_Velocity;
        qeVMath::Vector3 m_Expected;   // velocity after one step of 0.5 s
    } cases[] = {
        // Acceleration along the modifier's y: 4 per second for half a second.
        {"type: MODIFIER_TYPE_ACCELERATION properties { key: 0 points { y: 4 } }", {0, 0, 0}, {1, 0, 0}, {1, 2, 0}},
        // Turned a quarter about z, y becomes -x.
        {"type: MODIFIER_TYPE_ACCELERATION rotation { z: 0.70710678 w: 0.70710678 } properties { key: 0 points { y: 4 } }",
         {0, 0, 0}, {0, 0, 0}, {-2, 0, 0}},
        // Drag with q dt >= 1 stops in one step.
        {"type: MODIFIER_TYPE_DRAG properties { key: 0 points { y: 3 } }", {0, 0, 0}, {5, -2, 1}, {0, 0, 0}},
        // Limited to its x direction: only x stops.
        {"type: MODIFIER_TYPE_DRAG use_direction: 1 properties { key: 0 points { y: 3 } }", {0, 0, 0}, {5, -2, 1},
         {0, -2, 1}},
        // Radial, within reach: pushed away from its origin.
        {"type: MODIFIER_TYPE_RADIAL position { x: 1 } properties { key: 0 points { y: 2 } } "
         "properties { key: 1 points { y: 5 } }",
         {4, 0, 0}, {0, 0, 0}, {1, 0, 0}},
        // Radial out of reach: nothing.
        {"type: MODIFIER_TYPE_RADIAL properties { key: 0 points { y: 2 } } properties { key: 1 points { y: 1 } }",
         {4, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        // Radial of reach 0: only a particle exactly at its origin, pushed along its own y.
        {"type: MODIFIER_TYPE_RADIAL properties { key: 0 points { y: 2 } }", {0, 0, 0}, {0, 0, 0}, {0, 1, 0}},
        {"type: MODIFIER_TYPE_RADIAL properties { key: 0 points { y: 2 } }", {0.001f, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        // Vortex about z: (1, 0, 0) is pushed along z × x = y.
        {"type: MODIFIER_TYPE_VORTEX properties { key: 0 points { y: 2 } } properties { key: 1 points { y: 5 } }",
         {1, 0, 3}, {0, 0, 0}, {0, 1, 0}},
        // On the axis: the fallback direction -x.
        {"type: MODIFIER_TYPE_VORTEX properties { key: 0 points { y: 2 } } properties { key: 1 points { y: 5 } }",
         {0, 0, 3}, {0, 0, 0}, {-1, 0, 0}},
    };
    for (const Case& c : cases)
    {
        // A fresh instance for each row keeps the modifiers from adding up.
        HInstance handle = Quiet(std::string("modifiers { ") + c.m_Modifier + " }");
        Particle& particle = Add(handle, c.m_Position, c.m_Velocity);
        SimulateOnce(handle, 0.5f);
        ExpectVector(c.m_Expected, particle.m_Velocity, c.m_Modifier);
        // Integrated with the new velocity.
        ExpectVector(c.m_Position + c.m_Expected * 0.5f, particle.m_Position, c.m_Modifier);
        // The particle lives in the instance's array, so this has to wait until its velocity and
        // position were compared.
        DestroyInstance(m_Context, handle);
    }
}

TEST_F(ParticleSimulationTest, ModifierSpreadAndScaleInWorldSpace)
{
    HInstance handle = Quiet("modifiers { type: MODIFIER_TYPE_ACCELERATION properties { key: 0 points { y: 4 } spread: 2 } }");
    SetScale(m_Context, handle, 3.0f);
    Particle& low = Add(handle, qeVMath::Vector3(), qeVMath::Vector3());
    low.m_SpreadFactor = -1.0f;
    Particle& high = Add(handle, qeVMath::Vector3(), qeVMath::Vector3());
    high.m_SpreadFactor = 1.0f;
    SimulateOnce(handle, 0.5f);
    // The spread of 2 is weighted by the particle's own factor: 4 - 2 = 2 for the low one and 4 +
    // 2 = 6 for the high one. The instance's scale of 3 multiplies the push, which gives 3 and 9
    // after half a second.
    EXPECT_NEAR(3.0f * 0.5f * 2.0f, low.m_Velocity.y, 1e-4f);
    EXPECT_NEAR(3.0f * 0.5f * 6.0f, high.m_Velocity.y, 1e-4f);
}

TEST_F(ParticleSimulationTest, AsleepInstancesCountNoParticles)
{
    HInstance handle = Quiet("");
    Add(handle, qeVMath::Vector3(), qeVMath::Vector3());
    EXPECT_EQ(1u, GetParticleCount(m_Context, handle, 0));
    EXPECT_EQ(0u, GetParticleCount(m_Context, handle, 1));   // no such emitter
    EmitterOf(handle).m_State = EMITTER_STATE_SLEEPING;
    EXPECT_EQ(0u, GetParticleCount(m_Context, handle, 0));
    // The particle is still stored: the count of 0 came from the emitter's state.
    EXPECT_EQ(1u, EmitterOf(handle).m_Particles.Size());
}
