// Emitters: the state machine, its listener calls, spawn counts and shapes.
#include "particle_test_util.h"

#include <math.h>

#include <qesdk/ylib/hash.h>

using namespace qeParticle;
using namespace qeParticleTest;

namespace
{
    class ParticleEmitterTest : public ParticleTest
    {
    };

    // Stands in for the default `required` text of EmitterText, so it has to repeat the space,
    // type and particle limit as well as the mode.
    const char* LOOP = "mode: PLAY_MODE_LOOP space: EMISSION_SPACE_WORLD type: EMITTER_TYPE_CIRCLE max_particle_count: 64";
}

TEST_F(ParticleEmitterTest, GeneratorDrawsFromTheRunningSeed)
{
    // s <- s * 214013 + 2531011; r = bits 16..30 of s.
    uint32_t seed = 0;
    // From seed 0 the product vanishes and s becomes 2531011; shifted right by 16 that is 38. The
    // next step wraps at 32 bits to 505908858, which gives 7719.
    EXPECT_EQ(38u, RandomDraw(&seed));
    EXPECT_EQ(2531011u, seed);
    EXPECT_EQ(7719u, RandomDraw(&seed));
    struct Case
    {
        uint32_t m_Seed;
        // RandomU is r / 32767 and RandomS twice that less 1, so a draw of 38 gives about -0.9977
        // and a draw of 32767 gives 1.
        float (*m_Draw)(uint32_t*);
        float    m_Expected;
    } cases[] = {
        // 0x41F9F585 steps to 0x7FFF1234: r = 32767, the largest draw.
        {0x41F9F585u, RandomU, 1.0f},
        {0x41F9F585u, RandomU1, 0.0f},   // [0, 1): the largest draw wraps to 0
        {0x41F9F585u, RandomS, 1.0f},
        {0u, RandomS, 2.0f * 38.0f / 32767.0f - 1.0f},
    };
    for (const Case& c : cases)
    {
        // The draw advances the seed through the pointer, so it works on a copy of the case's
        // value.
        uint32_t s = c.m_Seed;
        EXPECT_FLOAT_EQ(c.m_Expected, c.m_Draw(&s));
    }
}

TEST_F(ParticleEmitterTest, DelaysAndTheFirstSpawningStep)
{
    struct Case
    {
        const char* m_Fields;
        // The timer restarts when spawning starts. With a delay of 0.2 two steps use up the delay,
        // and the third leaves 0.1, not 0.3. With -0.25 the timer begins at 0.25 and the first
        // step brings it to 0.35.
        float       m_FirstTimer;   // after the step that starts spawning
        int         m_Steps;        // steps until spawning
    } cases[] = {
        {"start_delay: 0", 0.1f, 1},
        // A negative delay starts the cycle that far in.
        {"start_delay: -0.25", 0.35f, 1},
        {"start_delay: 0.2", 0.1f, 3},
    };
    for (const Case& c : cases)
    {
        HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 100) +
                                                 Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 5) + "duration: 1 " +
                                                 c.m_Fields));
        HInstance handle = CreateInstance(m_Context, prototype, 0);
        StartInstance(m_Context, handle);
        Emitter& emitter = EmitterOf(handle);
        EXPECT_EQ(EMITTER_STATE_PRESPAWN, emitter.m_State);
        // This is no step at all for the cases that spawn in their first one, so m_Steps must be
        // at least 1. For the delay of 0.2 it is two steps, after which the emitter still waits
        // although the delay has just run out.
        Run(c.m_Steps - 1, 0.1f);
        EXPECT_EQ(EMITTER_STATE_PRESPAWN, emitter.m_State) << c.m_Fields;
        EXPECT_EQ(0u, emitter.m_Particles.Size()) << c.m_Fields;
        Run(1, 0.1f);
        EXPECT_EQ(EMITTER_STATE_SPAWNING, emitter.m_State) << c.m_Fields;
        EXPECT_NEAR(c.m_FirstTimer, emitter.m_Timer, 1e-5f) << c.m_Fields;
        // 100 per second over the step's 0.1 s (a float sum may leave one for the next step)
        EXPECT_NEAR(10.0, (double)emitter.m_Particles.Size(), 1.0) << c.m_Fields;
        DestroyInstance(m_Context, handle);
    }
}

TEST_F(ParticleEmitterTest, FractionsOfParticlesCarryOver)
{
    // At 60 steps a second a rate of 10 yields 1/6 of a particle per step. If the fraction were
    // dropped after each step, nothing would ever spawn. The life of 5 s and the duration of 2 s
    // keep deaths and the end of spawning out of the second that is measured.
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 10) +
                                             Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 5) + "duration: 2"));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    StartInstance(m_Context, handle);
    std::vector<int> spawning_steps;
    uint32_t previous = 0;
    for (int step = 1; step <= 60; ++step)
    {
        Run(1, 1.0f / 60.0f);
        uint32_t count = EmitterOf(handle).m_Particles.Size();
        // The subtraction is unsigned, so a count that fell would wrap to a huge number and fail
        // here too.
        EXPECT_LE(count - previous, 1u);
        if (count != previous)
            spawning_steps.push_back(step);
        previous = count;
    }
    // One second at rate 10 makes 10 particles, but rounding may leave the last one just short of
    // whole at step 60, hence 9 or 10.
    ASSERT_GE(spawning_steps.size(), 9u);
    ASSERT_LE(spawning_steps.size(), 10u);
    for (size_t i = 1; i < spawning_steps.size(); ++i)
    {
        // The ideal gap is 6 steps; rounding may move a spawn by one step either way.
        int gap = spawning_steps[i] - spawning_steps[i - 1];
        EXPECT_TRUE(gap >= 5 && gap <= 7) << gap;
    }
}

TEST_F(ParticleEmitterTest, LoopsWrapAtTheirDuration)
{
    HPrototype prototype = Build(EmitterText("duration: 1", LOOP));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    StartInstance(m_Context, handle);
    Emitter& emitter = EmitterOf(handle);
    // The third step would take the timer to 1.2, past the duration of 1. It restarts at 0 and not
    // at 0.2: the overshoot is dropped, and the next step reads 0.4 again.
    const float timers[] = {0.4f, 0.8f, 0.0f, 0.4f};
    for (float timer : timers)
    {
        Run(1, 0.4f);
        EXPECT_NEAR(timer, emitter.m_Timer, 1e-6f);
        EXPECT_EQ(EMITTER_STATE_SPAWNING, emitter.m_State);
    }
}

TEST_F(ParticleEmitterTest, OnceEndsAfterItsLastSpawnAndSleepsWithItsLastParticle)
{
    StateListener listener = Listener();
    // Each step of 0.1 s spawns about 2 particles. A particle ages in the step that spawns it, so
    // it has 0.15 s left after that step, 0.05 s after the next, and dies in the third.
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 20) +
                                             Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 0.25f) + "duration: 0.5"));
    HInstance handle = CreateInstance(m_Context, prototype, &listener);
    StartInstance(m_Context, handle);
    Emitter& emitter = EmitterOf(handle);
    Run(4, 0.1f);
    EXPECT_EQ(EMITTER_STATE_SPAWNING, emitter.m_State);
    uint32_t before = emitter.m_Particles.Size();
    Run(1, 0.1f);   // the timer reaches the duration: this step still spawns
    EXPECT_EQ(EMITTER_STATE_POSTSPAWN, emitter.m_State);
    // About 4 particles are alive before this step, those of the last two steps. The 2 older ones
    // die in it, so without new spawns the size would be exactly before - 2 and the check would
    // fail.
    EXPECT_GT(emitter.m_Particles.Size(), before - 2);
    int steps = 0;
    // The limit of 10 keeps a test whose emitter never falls asleep from hanging.
    while (emitter.m_State == EMITTER_STATE_POSTSPAWN && steps < 10)
    {
        // An emitter must not stay in this state without particles: it falls asleep in the same
        // step in which the last one dies.
        EXPECT_FALSE(emitter.m_Particles.Empty());
        Run(1, 0.1f);
        ++steps;
    }
    EXPECT_EQ(EMITTER_STATE_SLEEPING, emitter.m_State);
    EXPECT_TRUE(emitter.m_Particles.Empty());
    EXPECT_TRUE(IsSleeping(m_Context, handle));
    EXPECT_EQ(2, steps);   // the youngest particle, spawned with 0.15 s left, dies in the second step
    // The text sets no id, so the listener is expected to get the hash of the default name.
    uint64_t id = qeHashString64("emitter");
    // Stops the test on a wrong count, since the loop below indexes four events.
    ASSERT_EQ(4u, s_Events.size());
    // The count is already changed when the listener is called: it reads 1 in the event that wakes
    // the emitter and 0 in the one that puts it to sleep.
    const ListenerEvent expected[] = {{1, id, EMITTER_STATE_PRESPAWN},
                                      {1, id, EMITTER_STATE_SPAWNING},
                                      {1, id, EMITTER_STATE_POSTSPAWN},
                                      {0, id, EMITTER_STATE_SLEEPING}};
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(expected[i].m_AwakeCount, s_Events[i].m_AwakeCount) << i;
        EXPECT_EQ(expected[i].m_EmitterId, s_Events[i].m_EmitterId) << i;
        EXPECT_EQ(expected[i].m_State, s_Events[i].m_State) << i;
    }
}

TEST_F(ParticleEmitterTest, EndLoopsFinishesTheCycle)
{
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 20) +
                                                 Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 0.4f) + "duration: 1",
                                             LOOP));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    StartInstance(m_Context, handle);
    Emitter& emitter = EmitterOf(handle);
    // Two steps bring the timer to 0.5, the middle of the first cycle. Steps of 0.25 add up
    // exactly in floats, so the fourth step lands on the duration of 1 without rounding.
    Run(2, 0.25f);
    EndLoops(m_Context, handle);
    // The call only marks the emitter. It goes on spawning at 0.75 and leaves the loop when the
    // timer reaches 1, which also clears the mark.
    EXPECT_TRUE(emitter.m_Flags & EMITTER_FLAG_RETIRING);
    Run(1, 0.25f);
    EXPECT_EQ(EMITTER_STATE_SPAWNING, emitter.m_State);
    Run(1, 0.25f);
    EXPECT_EQ(EMITTER_STATE_POSTSPAWN, emitter.m_State);
    EXPECT_FALSE(emitter.m_Flags & EMITTER_FLAG_RETIRING);
    EXPECT_FALSE(emitter.m_Particles.Empty());
    // The particles spawned in the last cycle step have 0.4 - 0.25 = 0.15 s left, less than one
    // more step, so two steps are enough to reach sleep.
    Run(2, 0.25f);
    EXPECT_TRUE(IsSleeping(m_Context, handle));
}

TEST_F(ParticleEmitterTest, StopEndsEveryEmitterAndMayClear)
{
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 100) +
                                                 Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 5) + "duration: 1",
                                             LOOP));
    // About 30 particles with lives of 5 s exist when the instance is stopped, so whether any
    // remain depends on `clear` alone.
    for (bool clear : {false, true})
    {
        HInstance handle = CreateInstance(m_Context, prototype, 0);
        StartInstance(m_Context, handle);
        Run(3, 0.1f);
        StopInstance(m_Context, handle, clear);
        Emitter& emitter = EmitterOf(handle);
        // Clearing does not put the emitter to sleep at once. With or without particles it first
        // enters the state after spawning, and only the next update finds it empty.
        EXPECT_EQ(EMITTER_STATE_POSTSPAWN, emitter.m_State);
        EXPECT_EQ(clear, emitter.m_Particles.Empty());
        Run(1, 0.1f);
        // Without clearing, the particles have nearly all of their 5 s left and keep the instance
        // awake.
        EXPECT_EQ(clear, IsSleeping(m_Context, handle));
        DestroyInstance(m_Context, handle);
    }
}

TEST_F(ParticleEmitterTest, AwakeCountFollowsTheEmitters)
{
    StateListener listener = Listener();
    // The two texts join into one effect with two emitters. Neither has a spawn rate, so no
    // particles hold them awake after their durations of 0.1 and 0.3 s.
    HPrototype prototype = Build(EmitterText("id: \"a\" duration: 0.1") + EmitterText("id: \"b\" duration: 0.3"));
    HInstance handle = CreateInstance(m_Context, prototype, &listener);
    StartInstance(m_Context, handle);
    // Both events come from StartInstance itself, before any update. The emitters wake one after
    // the other, so the first event reads 1 and the second 2.
    ASSERT_EQ(2u, s_Events.size());
    EXPECT_EQ(1u, s_Events[0].m_AwakeCount);
    EXPECT_EQ(2u, s_Events[1].m_AwakeCount);
    EXPECT_EQ(qeHashString64("b"), s_Events[1].m_EmitterId);
    Run(10, 0.1f);
    EXPECT_TRUE(IsSleeping(m_Context, handle));
    // back() needs at least one event, so an empty list has to end the test here.
    ASSERT_FALSE(s_Events.empty());
    EXPECT_EQ(EMITTER_STATE_SLEEPING, s_Events.back().m_State);
    EXPECT_EQ(0u, s_Events.back().m_AwakeCount);
    EXPECT_EQ(0u, Get(handle)->m_AwakeCount);
}

TEST_F(ParticleEmitterTest, InstancesOfOneMicrosecondGetDifferentSeeds)
{
    HPrototype prototype = Build(EmitterText(""));
    HInstance a = CreateInstance(m_Context, prototype, 0);
    HInstance b = CreateInstance(m_Context, prototype, 0);
    // The fixed clock gives both instances the same time, so the difference has to come from
    // something other than the time.
    EXPECT_NE(EmitterOf(a).m_BaseSeed, EmitterOf(b).m_BaseSeed);
    // Nothing has been drawn yet, so the running seed still equals the one it started from.
    EXPECT_EQ(EmitterOf(a).m_BaseSeed, EmitterOf(a).m_Seed);
}

TEST_F(ParticleEmitterTest, StartOffsetPrewarms)
{
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 60) +
                                             Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 1) +
                                             "duration: 5 start_offset: 3"));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    // There is no Run in this test: the start itself simulates the offset, so the emitter is
    // already spawning when it returns.
    StartInstance(m_Context, handle);
    // Limited to the longest particle life: one second of spawning.
    Emitter& emitter = EmitterOf(handle);
    EXPECT_EQ(EMITTER_STATE_SPAWNING, emitter.m_State);
    // The timer is what shows the limit. A full 3 s of simulation would also leave about 60
    // particles, because those older than 1 s would have died, but the timer would read 3.
    EXPECT_NEAR(1.0f, emitter.m_Timer, 0.02f);
    EXPECT_NEAR(60.0, (double)emitter.m_Particles.Size(), 2.0);
}

TEST_F(ParticleEmitterTest, SpawnShapesAndDirections)
{
    struct Case
    {
        const char* m_Type;
        bool (*m_Inside)(const qeVMath::Vector3& p);
        bool (*m_Direction)(const qeVMath::Vector3& p, const qeVMath::Vector3& d);
    };
    // Sizes: x 2, y 3, z 4.
    auto unit = [](const qeVMath::Vector3& d) { return fabsf(qeVMath::Length(d) - 1.0f) < 1e-4f; };
    // The table below holds plain function pointers, so its lambdas can capture nothing. They can
    // still use static variables, so the shared checks are reached through static pointers, which
    // have to be set before the first call.
    static bool (*s_Unit)(const qeVMath::Vector3&) = 0;
    s_Unit = unit;
    // The length of the cross product is the distance of p from the line along d, and the dot
    // product rejects the opposite side. For p (0, 0.5, 0) and d (0, -1, 0) the cross product is
    // 0, but the dot product is -0.5 and the check fails. A particle at the centre passes with any
    // unit direction.
    auto along = [](const qeVMath::Vector3& p, const qeVMath::Vector3& d) {
        // p is a non-negative multiple of the unit direction d
        return s_Unit(d) && qeVMath::Length(qeVMath::Cross(p, d)) < 1e-4f && qeVMath::Dot(p, d) >= -1e-5f;
    };
    static bool (*s_Along)(const qeVMath::Vector3&, const qeVMath::Vector3&) = 0;
    s_Along = along;
    // The sizes are full extents, so the bounds use their halves: radius 1 for the circle and the
    // sphere, and 1, 1.5 and 2 for the box. The cones start at the origin instead and reach the
    // full height of 3.
    const Case cases[] = {
        {"EMITTER_TYPE_CIRCLE", [](const qeVMath::Vector3& p) { return p.z == 0.0f && qeVMath::Length(p) <= 1.0f + 1e-5f; },
         [](const qeVMath::Vector3& p, const qeVMath::Vector3& d) { return d.z == 0.0f && s_Along(p, d); }},
        {"EMITTER_TYPE_2DCONE",
         [](const qeVMath::Vector3& p) { return p.z == 0.0f && p.y >= 0.0f && p.y <= 3.0f && fabsf(p.x) <= 1.0f; },
         [](const qeVMath::Vector3& p, const qeVMath::Vector3& d) { return s_Along(p, d); }},
        {"EMITTER_TYPE_BOX",
         [](const qeVMath::Vector3& p) { return fabsf(p.x) <= 1.0f && fabsf(p.y) <= 1.5f && fabsf(p.z) <= 2.0f; },
         [](const qeVMath::Vector3&, const qeVMath::Vector3& d) { return d.x == 0.0f && d.y == 1.0f && d.z == 0.0f; }},
        {"EMITTER_TYPE_SPHERE", [](const qeVMath::Vector3& p) { return qeVMath::Length(p) <= 1.0f + 1e-5f; },
         [](const qeVMath::Vector3& p, const qeVMath::Vector3& d) { return s_Along(p, d); }},
        {"EMITTER_TYPE_CONE",
         [](const qeVMath::Vector3& p) {
             // For example, at p.y = 1.5 h is 0.5, so the point may lie at most 0.5 from the axis.
             float h = p.y / 3.0f;   // the cone widens to x / 2 at height y
             return h >= 0.0f && h <= 1.0f && sqrtf(p.x * p.x + p.z * p.z) <= h * 1.0f + 1e-5f;
         },
         [](const qeVMath::Vector3& p, const qeVMath::Vector3& d) { return s_Along(p, d); }},
    };
    const float dt = 1.0f / 60.0f;
    for (const Case& c : cases)
    {
        // In emitter space the positions stay relative to the emitter, so they compare with the
        // shape directly.
        std::string required = std::string("mode: PLAY_MODE_ONCE space: EMISSION_SPACE_EMITTER max_particle_count: 64 type: ") +
                                c.m_Type;
        // 3000 a second over a step of 1/60 s gives 50 particles, a fair sample of the shape that
        // stays under the limit of 64.
        HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 3000) +
                                                     Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 5) +
                                                     Constant("EMITTER_KEY_PARTICLE_SPEED", 1) +
                                                     Constant("EMITTER_KEY_SIZE_X", 2) + Constant("EMITTER_KEY_SIZE_Y", 3) +
                                                     Constant("EMITTER_KEY_SIZE_Z", 4) + "duration: 1",
                                                 required));
        HInstance handle = CreateInstance(m_Context, prototype, 0);
        StartInstance(m_Context, handle);
        Run(1, dt);
        Emitter& emitter = EmitterOf(handle);
        ASSERT_EQ(50u, emitter.m_Particles.Size()) << c.m_Type;
        for (const Particle& particle : emitter.m_Particles)
        {
            // Speed 1 and no modifiers: the velocity is the spawn direction,
            // and the particle has moved along it for one step.
            qeVMath::Vector3 d = particle.m_Velocity;
            qeVMath::Vector3 p = particle.m_Position - d * dt;
            EXPECT_TRUE(c.m_Inside(p)) << c.m_Type << " at " << p.x << ", " << p.y << ", " << p.z;
            EXPECT_TRUE(c.m_Direction(p, d)) << c.m_Type << " towards " << d.x << ", " << d.y << ", " << d.z;
        }
        DestroyInstance(m_Context, handle);
    }
}

TEST_F(ParticleEmitterTest, UnknownTypeSpawnsAtTheEmitterWithAWarning)
{
    // Listens from the start, since the warning may come at any point up to the first spawn.
    qeTest::LogCapture log;
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 60) +
                                                 Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 5) +
                                                 Constant("EMITTER_KEY_PARTICLE_SPEED", 1) + "duration: 1",
                                             "mode: PLAY_MODE_ONCE space: EMISSION_SPACE_WORLD type: 4 max_particle_count: 8"));
    // The text form knows only the enumeration: patch the loaded description.
    prototype->m_Description->m_Emitters[0].m_Type = (qeParticleYDF::EmitterType)7;
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    SetPosition(m_Context, handle, qeVMath::Vector3(5, 6, 7));
    StartInstance(m_Context, handle);
    Run(1, 0.1f);
    Emitter& emitter = EmitterOf(handle);
    // 60 a second over 0.1 s gives 6 particles, below the limit of 8.
    ASSERT_EQ(6u, emitter.m_Particles.Size());
    EXPECT_EQ(5.0f, emitter.m_Particles[0].m_Position.x);
    // The speed property is 1, yet the velocity is zero: an unknown type gives the particle no
    // direction to apply the speed to.
    EXPECT_EQ(0.0f, qeVMath::Length(emitter.m_Particles[0].m_Velocity));
    EXPECT_TRUE(log.Contains("WARNING:PARTICLE: Unknown emitter type (7), particle is spawned at emitter."));
}

TEST_F(ParticleEmitterTest, InheritedVelocityFollowsTheEmitterInWorldSpace)
{
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 10) +
                                             Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 5) +
                                             "duration: 10 inherit_velocity: 0.5"));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    StartInstance(m_Context, handle);
    Run(1, 0.1f);   // the first step only learns where the emitter is
    SetPosition(m_Context, handle, qeVMath::Vector3(2, 0, 0));
    Run(1, 0.1f);
    Emitter& emitter = EmitterOf(handle);
    // The emitter moved 2 units in 0.1 s, which is 20 a second. Half of that, 10, goes to the
    // particle spawned in this step.
    EXPECT_NEAR(20.0f, emitter.m_Velocity.x, 1e-3f);
    ASSERT_EQ(2u, emitter.m_Particles.Size());
    // The newer particle (more time left) sorts first.
    EXPECT_NEAR(10.0f, emitter.m_Particles[0].m_Velocity.x, 1e-3f);
    // The older particle keeps its zero velocity: the emitter's motion is added at the spawn and
    // not to particles already alive.
    EXPECT_NEAR(0.0f, emitter.m_Particles[1].m_Velocity.x, 1e-3f);
}

TEST_F(ParticleEmitterTest, SpawnTransformBySpace)
{
    struct Case
    {
        const char*      m_Space;
        // In world space the offset (1, 0, 0) is scaled to (2, 0, 0), turned to (0, 2, 0) and
        // moved to (10, 2, 0); the velocity (0, 1, 0) becomes (-2, 0, 0), so scale applies to
        // speed too. In emitter space the emitter's own offset is kept, but the instance's
        // transform is left out.
        qeVMath::Vector3 m_Position;   // of a particle spawned at the emitter's centre
        qeVMath::Vector3 m_Velocity;   // of its speed of 1 along (0, 1, 0)
    } cases[] = {
        // Instance at (10, 0, 0) turned a quarter about z and scaled 2; the
        // emitter sits at (1, 0, 0) of it.
        {"EMISSION_SPACE_WORLD", {10, 2, 0}, {-2, 0, 0}},
        {"EMISSION_SPACE_EMITTER", {1, 0, 0}, {0, 1, 0}},
    };
    // Sine and cosine of 45 degrees: a quaternion holds half the angle, so z and w of this value
    // make a quarter turn.
    const float s = 0.70710678f;
    for (const Case& c : cases)
    {
        // A box of no size spawns at its centre, moving along y.
        HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 10) +
                                                     Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 5) +
                                                     Constant("EMITTER_KEY_PARTICLE_SPEED", 1) + "duration: 1 position { x: 1 }",
                                                 std::string("mode: PLAY_MODE_ONCE type: EMITTER_TYPE_BOX max_particle_count: 4 space: ") +
                                                     c.m_Space));
        HInstance handle = CreateInstance(m_Context, prototype, 0);
        SetPosition(m_Context, handle, qeVMath::Vector3(10, 0, 0));
        SetRotation(m_Context, handle, qeVMath::Quat(0, 0, s, s));
        SetScale(m_Context, handle, 2.0f);
        StartInstance(m_Context, handle);
        Run(1, 0.1f);
        Emitter& emitter = EmitterOf(handle);
        // 10 a second over 0.1 s gives exactly the one particle that is examined below.
        ASSERT_EQ(1u, emitter.m_Particles.Size()) << c.m_Space;
        const Particle& particle = emitter.m_Particles[0];
        // The particle has already moved for the step that spawned it, so that step is taken back.
        // In the world case it stands at (9.8, 2, 0), and removing -2 * 0.1 from x gives 10.
        qeVMath::Vector3 spawned = particle.m_Position - particle.m_Velocity * 0.1f;
        EXPECT_NEAR(c.m_Position.x, spawned.x, 1e-4f) << c.m_Space;
        EXPECT_NEAR(c.m_Position.y, spawned.y, 1e-4f) << c.m_Space;
        EXPECT_NEAR(c.m_Velocity.x, particle.m_Velocity.x, 1e-4f) << c.m_Space;
        EXPECT_NEAR(c.m_Velocity.y, particle.m_Velocity.y, 1e-4f) << c.m_Space;
        DestroyInstance(m_Context, handle);
    }
}
