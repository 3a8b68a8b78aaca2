// Contexts and instances: handles, the slot pool, lifecycle and ownership.
#include "particle_test_util.h"

#include <qesdk/ylib/hash.h>

#include <functional>
#include <string>
#include <vector>

using namespace qeParticle;
using namespace qeParticleTest;

namespace
{
    // Drives instances through creation, play, stop, reload and destruction, and checks both what
    // the calls return and the state they leave in the instance. Most tests build a prototype from
    // text, create an instance in the fixture's context and advance it in fixed steps of 0.1 s.
    // Those that need a pool of a certain size create a context of their own. The later tests
    // rebuild the prototype while instances play, which takes two calls: ReloadPrototype changes
    // the description, then ReloadInstance makes an instance take it up.
    class ParticleInstanceTest : public ParticleTest
    {
    };

    // Counts the calls of both release functions below. It outlives a single test, so a test sets
    // it to 0 before it relies on the count.
    int g_Released = 0;
    // Frees with free, so the user data given with it must come from malloc.
    void CountRelease(void* data)
    {
        ++g_Released;
        free(data);
    }
}

// The version comes from one counter for the whole context and goes up with each creation,
// whichever slot is used. Six creations therefore give versions 1 to 6.
TEST_F(ParticleInstanceTest, HandlesAreVersionedSlotsReusedLastInFirstOut)
{
    HPrototype prototype = Build("");
    HInstance first = CreateInstance(m_Context, prototype, 0);
    EXPECT_EQ(0x10000u, first);
    DestroyInstance(m_Context, first);
    HInstance again = CreateInstance(m_Context, prototype, 0);
    EXPECT_EQ(0x20000u, again);
    HInstance second = CreateInstance(m_Context, prototype, 0);
    // Slot 1 is used for the first time here, yet its version is 3, because two instances were
    // created before it.
    EXPECT_EQ(0x30001u, second);
    HInstance third = CreateInstance(m_Context, prototype, 0);
    EXPECT_EQ(0x40002u, third);
    DestroyInstance(m_Context, again);
    DestroyInstance(m_Context, second);
    // The slot given back last is taken first.
    EXPECT_EQ(0x50001u, CreateInstance(m_Context, prototype, 0));
    EXPECT_EQ(0x60000u, CreateInstance(m_Context, prototype, 0));
}

// A handle of 0 means no instance. If the 16-bit version could wrap to 0, slot 0 would hand out
// exactly that value, so the version after 0xFFFF has to be 1.
TEST_F(ParticleInstanceTest, VersionsWrapPastZero)
{
    // With a single slot the lower half of each handle is 0, which leaves just the version to
    // compare.
    HParticleContext context = CreateContext(1, 0);
    HPrototype prototype = Build("");
    for (uint32_t i = 1; i <= 0xFFFF; ++i)
    {
        HInstance handle = CreateInstance(context, prototype, 0);
        ASSERT_EQ(i << 16, handle);
        DestroyInstance(context, handle);
    }
    HInstance wrapped = CreateInstance(context, prototype, 0);
    EXPECT_EQ(0x10000u, wrapped);
    DestroyInstance(context, wrapped);
    DestroyContext(context);
}

// A stale handle names a slot that has since been given to another instance. Each operation must
// notice the old version, log one error and leave the new occupant alone.
TEST_F(ParticleInstanceTest, StaleHandlesLogOncePerCallAndChangeNothing)
{
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 60) +
                                             Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 5)));
    HInstance stale = CreateInstance(m_Context, prototype, 0);
    DestroyInstance(m_Context, stale);
    HInstance live = CreateInstance(m_Context, prototype, 0);   // same slot, newer version
    ASSERT_EQ(stale & 0xFFFF, live & 0xFFFF);

    Stats stats = {0, 0, sizeof(Stats)};
    // 7 is a marker: it is still there at the end only if no call wrote to the struct.
    InstanceStats instance_stats = {7.0f, sizeof(InstanceStats)};
    qeVMath::Vector3 position(1, 2, 3);
    qeVMath::Quat rotation(0, 0, 1, 0);
    // Operations that return something also check what a caller gets for a handle that names
    // nothing: null, zero, or asleep.
    const std::vector<std::function<void(HInstance)>> operations = {
        [&](HInstance h) { StartInstance(m_Context, h); },
        [&](HInstance h) { StopInstance(m_Context, h, true); },
        [&](HInstance h) { EndLoops(m_Context, h); },
        [&](HInstance h) { ResetInstance(m_Context, h); },
        [&](HInstance h) { ReloadInstance(m_Context, h, true); },
        [&](HInstance h) { SetPosition(m_Context, h, position); },
        [&](HInstance h) { SetRotation(m_Context, h, rotation); },
        [&](HInstance h) { SetScale(m_Context, h, 3.0f); },
        [&](HInstance h) { SetInstanceOwnerData(m_Context, h, &position); },
        [&](HInstance h) { EXPECT_EQ(nullptr, GetInstanceOwnerData(m_Context, h)); },
        [&](HInstance h) { EXPECT_EQ(0.0f, GetPosition(m_Context, h).x); },
        [&](HInstance h) { EXPECT_TRUE(IsSleeping(m_Context, h)); },
        [&](HInstance h) { EXPECT_EQ(0u, CountInstanceEmitters(m_Context, h)); },
        [&](HInstance h) { EXPECT_EQ(0u, GetParticleCount(m_Context, h, 0)); },
        [&](HInstance h) { GetInstanceStats(m_Context, h, &instance_stats); },
        [&](HInstance h) { DestroyInstance(m_Context, h); },
    };
    for (size_t i = 0; i < operations.size(); ++i)
    {
        // The handle 0 takes the same path without a log line, so callers may pass it for an
        // effect they never created.
        for (HInstance handle : {stale, (HInstance)0})
        {
            // A new capture for each call keeps the count to the lines of that one operation.
            qeTest::LogCapture log;
            operations[i](handle);
            EXPECT_EQ(handle ? 1 : 0, CountLines(log, "ERROR:PARTICLE: Stale instance handle"))
                << "operation " << i << " handle " << handle;
        }
    }
    EXPECT_EQ(7.0f, instance_stats.m_Time);
    // The values the operations tried to set, such as a scale of 3 and a position of (1, 2, 3),
    // must not have reached the instance that now holds the slot.
    Instance* instance = Get(live);
    EXPECT_EQ(0.0f, instance->m_Position.x);
    EXPECT_EQ(1.0f, instance->m_Scale);
    EXPECT_EQ(nullptr, instance->m_OwnerData);
    EXPECT_EQ(EMITTER_STATE_SLEEPING, instance->m_Emitters[0].m_State);
    GetStats(m_Context, &stats);
    EXPECT_EQ(sizeof(Stats), stats.m_StructSize);
    EXPECT_EQ(1024u, stats.m_MaxParticles);
}

// CreateInstance takes over the listener's user data even when it fails. A caller must not free
// the data after a refusal, or it would be freed twice.
TEST_F(ParticleInstanceTest, FullPoolRefusesWithTheSettingToRaise)
{
    // Two slots, both taken below, so the third creation is the one refused.
    HParticleContext context = CreateContext(2, 0);
    HPrototype prototype = Build("");
    HInstance a = CreateInstance(context, prototype, 0);
    HInstance b = CreateInstance(context, prototype, 0);
    g_Released = 0;
    StateListener listener = {Record, malloc(4), CountRelease};
    {
        qeTest::LogCapture log;
        EXPECT_EQ(0u, CreateInstance(context, prototype, &listener));
        EXPECT_TRUE(log.Contains("ERROR:PARTICLE: Instance could not be created since the buffer is full (2). Tweak "
                                 "\"particle_fx.max_count\" in the config file."));
    }
    EXPECT_EQ(1, g_Released);   // the refused instance does not leak its listener data
    DestroyInstance(context, a);
    DestroyInstance(context, b);
    DestroyContext(context);
}

// The slot index has to fit the lower 16 bits of a handle, so 70000 is cut to 0xFFFF, or 65535.
// The index pool and the instance array must shrink together, since an index from one is used in
// the other.
TEST_F(ParticleInstanceTest, InstanceCountAboveTheHandleRangeIsClamped)
{
    qeTest::LogCapture log;
    HParticleContext context = CreateContext(70000, 0);
    EXPECT_EQ(0xFFFFu, context->m_IndexPool.Capacity());
    EXPECT_EQ(0xFFFFu, context->m_Instances.Size());
    EXPECT_EQ(1, CountLines(log, "WARNING:PARTICLE:"));
    DestroyContext(context);
}

// A listener counts only if it has user data. This one has a callback but a null pointer, so the
// effect runs from start to sleep without a single event.
TEST_F(ParticleInstanceTest, ListenerWithoutUserDataIsIgnored)
{
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 60) +
                                             Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 0.05f) + "duration: 0.1"));
    StateListener listener = {Record, 0, 0};
    HInstance handle = CreateInstance(m_Context, prototype, &listener);
    StartInstance(m_Context, handle);
    // 2 s in all, far more than the 0.1 s of spawning and the 0.05 s a particle lives.
    Run(20, 0.1f);
    EXPECT_TRUE(IsSleeping(m_Context, handle));
    EXPECT_TRUE(s_Events.empty());
    EXPECT_EQ(0u, Get(handle)->m_AwakeCount);
}

// Reloading an instance drops its listener and releases the data right then. The later destroy
// must find nothing left to release.
TEST_F(ParticleInstanceTest, ListenerDataIsReleasedOnceOnDestroyAndOnReload)
{
    HPrototype prototype = Build(EmitterText(""));
    g_Released = 0;
    StateListener listener = {Record, malloc(8), CountRelease};
    HInstance reloaded = CreateInstance(m_Context, prototype, &listener);
    ReloadInstance(m_Context, reloaded, false);
    EXPECT_EQ(1, g_Released);
    StartInstance(m_Context, reloaded);
    EXPECT_TRUE(s_Events.empty());   // the reloaded instance has no listener left
    DestroyInstance(m_Context, reloaded);
    EXPECT_EQ(1, g_Released);

    // The first allocation was freed by the reload, so the listener needs a new one before it is
    // used again.
    listener.m_UserData = malloc(8);
    HInstance destroyed = CreateInstance(m_Context, prototype, &listener);
    DestroyInstance(m_Context, destroyed);
    EXPECT_EQ(2, g_Released);
}

namespace
{
    // A listener that, at its first call in a given state, does something to
    // its own instance, and then still uses its user data.
    struct ActingData
    {
        HParticleContext m_Context;
        // Known only after CreateInstance returns, and needed before StartInstance, which may
        // already call the listener.
        HInstance        m_Instance;
        HPrototype       m_Prototype;
        std::string      m_Rebuilt;   // the bytes of a description to rebuild the prototype with
        // The state whose first call triggers m_Act.
        EmitterState     m_ActOn;
        // Set to null just before it runs, so it acts at most once.
        void           (*m_Act)(ActingData* data);
        // Written after the action as well, and that write is what touches the data once the
        // instance may be gone.
        int              m_Calls;
    };

    // Clears m_Act before calling it, because the action can change the instance and lead to
    // another call while this one is still running.
    void Acting(uint32_t, uint64_t, EmitterState state, void* user_data)
    {
        ActingData* data = (ActingData*)user_data;
        ++data->m_Calls;
        if (state != data->m_ActOn || !data->m_Act)
            return;
        void (*act)(ActingData*) = data->m_Act;
        data->m_Act = 0;
        act(data);
        data->m_Calls += 100;   // the data is still there
    }

    // The counterpart of new ActingData. The cast back to the real type is needed so that the
    // string in it is destroyed too.
    void ReleaseActing(void* user_data)
    {
        ++g_Released;
        delete (ActingData*)user_data;
    }
}

// What a listener's call stands on stays until it returns: its user data
// when the call reloads or destroys its own instance, and the emitters and
// description that the operation which changed the state was reading when
// the call rebuilds the prototype (the instance has two emitters, the
// second changing state after the first's call). Released once.
TEST_F(ParticleInstanceTest, ListenerCallsMayReloadOrDestroyTheirInstance)
{
    // The start delay of 0.1 s keeps the two states apart: the start enters PRESPAWN, and only a
    // later update enters SPAWNING.
    const std::string one = EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 60) + Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 1) +
                                        "duration: 1 start_delay: 0.1");
    const struct
    {
        const char*  m_Name;
        EmitterState m_ActOn;   // PRESPAWN: a call the start makes; SPAWNING: one an update makes
        void (*m_Act)(ActingData* data);
        // Set when the action destroys the instance itself. The test must then not destroy it
        // again, as the handle is stale.
        bool m_Destroys;
    } cases[] = {
        {"reload from the start", EMITTER_STATE_PRESPAWN, [](ActingData* d) { ReloadInstance(d->m_Context, d->m_Instance, true); }, false},
        {"reload from an update", EMITTER_STATE_SPAWNING, [](ActingData* d) { ReloadInstance(d->m_Context, d->m_Instance, true); }, false},
        {"destroy from the start", EMITTER_STATE_PRESPAWN, [](ActingData* d) { DestroyInstance(d->m_Context, d->m_Instance); }, true},
        {"destroy from an update", EMITTER_STATE_SPAWNING, [](ActingData* d) { DestroyInstance(d->m_Context, d->m_Instance); }, true},
        {"rebuild the prototype from an update", EMITTER_STATE_SPAWNING,
         [](ActingData* d) {
             ASSERT_TRUE(ReloadPrototype(d->m_Prototype, d->m_Rebuilt.data(), (uint32_t)d->m_Rebuilt.size()));
             ReloadInstance(d->m_Context, d->m_Instance, true);
         },
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        g_Released = 0;
        HPrototype prototype = Build(one + one);
        // The rebuilt description has three emitters instead of two, so anything still reading the
        // old one would see a different layout.
        ActingData* data = new ActingData{m_Context, 0, prototype, Encode(one + one + one), c.m_ActOn, c.m_Act, 0};
        StateListener listener = {Acting, data, ReleaseActing};
        HInstance handle = CreateInstance(m_Context, prototype, &listener);
        // The listener's data needs the handle before the start below.
        data->m_Instance = handle;
        StartInstance(m_Context, handle);
        // 0.5 s, past the delay of 0.1 s and before the end of spawning, so both trigger states
        // have been entered.
        Run(5, 0.1f);
        // The release has happened by now in each case, since a reload gives up the listener just
        // as a destroy does.
        EXPECT_EQ(1, g_Released);
        if (!c.m_Destroys)
            DestroyInstance(m_Context, handle);
        // Still 1 after the instance is gone: a destroy that follows a reload adds no second
        // release.
        EXPECT_EQ(1, g_Released);
    }
}

// A reload with replay simulates the effect again from its start, which would cost more the longer
// it has played. Older cycles can be left out, because their particles would be dead by now.
TEST_F(ParticleInstanceTest, ReplayKeepsTheLastCyclesThatCanHaveLiveParticles)
{
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 10) +
                                                 Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 3) + "duration: 2",
                                             "mode: PLAY_MODE_LOOP space: EMISSION_SPACE_WORLD "
                                             "type: EMITTER_TYPE_CIRCLE max_particle_count: 64"));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    StartInstance(m_Context, handle);
    // 100 steps of 0.1 s make 10 s, exactly five cycles of 2 s.
    Run(100, 0.1f);
    InstanceStats stats = {0.0f, sizeof(InstanceStats)};
    GetInstanceStats(m_Context, handle, &stats);
    EXPECT_NEAR(10.0f, stats.m_Time, 1e-3f);

    ReloadInstance(m_Context, handle, true);
    GetInstanceStats(m_Context, handle, &stats);
    // A life of 3 s reaches back over two cycles of 2 s, so 4 of the 10 s are replayed. Both times
    // are the end of a cycle, so the emitter is at the same point as before.
    EXPECT_NEAR(4.0f, stats.m_Time, 1e-3f);
    // Prewarmed through the 4 s: a full cycle of particles and then some.
    Emitter& emitter = EmitterOf(handle);
    EXPECT_EQ(EMITTER_STATE_SPAWNING, emitter.m_State);
    // 10 particles a second that live 3 s give 30 at a time, below the limit of 64. One more or
    // less is allowed for rounding at the edges.
    EXPECT_NEAR(30.0, (double)emitter.m_Particles.Size(), 1.0);
}

namespace
{
    // The limit of 64 is never what stops the spawning: the busiest emitter below has about 12
    // particles alive, 30 a second for 0.4 s.
    const char* LOOP = "mode: PLAY_MODE_LOOP space: EMISSION_SPACE_WORLD type: EMITTER_TYPE_CIRCLE max_particle_count: 64";

    // Two descriptions of looping emitters to rebuild a prototype with, back
    // and forth: one emitter, and two at another rate.
    std::string LoopingOne()
    {
        // Emitter "a" comes first in both descriptions, with another rate, life and duration. Only
        // "b" comes and goes between them.
        return EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 20) + Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 0.5f) +
                               "id: \"a\" duration: 1",
                           LOOP);
    }
    std::string LoopingTwo()
    {
        return EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 30) + Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 0.4f) +
                               "id: \"a\" duration: 0.7",
                           LOOP) +
               EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 10) + Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 0.4f) +
                               "id: \"b\" duration: 1",
                           LOOP);
    }

    // Adds up the particles of all emitters the instance has at the moment. The handle must name
    // an existing instance, sleeping or not, as the result of the lookup is used directly.
    uint32_t CountParticles(HParticleContext context, HInstance handle)
    {
        uint32_t n = 0;
        Instance* instance = LookupInstance(context, handle);
        for (const Emitter& emitter : instance->m_Emitters)
            n += emitter.m_Particles.Size();
        return n;
    }
}

// A stopped effect of looping emitters whose prototype is rebuilt while its
// particles live takes the new description and goes on ending: no emitter
// wakes, no particle is spawned, and it falls asleep once its particles die,
// however often it is reloaded on the way. Loops told to end (EndLoops) are
// not replayed either: they finish their cycle and end.
TEST_F(ParticleInstanceTest, ReloadLeavesStoppedAndEndingInstancesEnding)
{
    // Index 0 holds the two emitters and index 1 the single one. The prototype starts with one, so
    // the first reload uses index 0 to make a real change.
    const std::string bytes[2] = {Encode(LoopingTwo()), Encode(LoopingOne())};
    const struct
    {
        const char* m_Name;
        void (*m_End)(HParticleContext context, HInstance handle);
        bool m_Stopped;   // no particle may be spawned after the end
    } cases[] = {
        {"stop", [](HParticleContext c, HInstance h) { StopInstance(c, h, false); }, true},
        {"stop and clear", [](HParticleContext c, HInstance h) { StopInstance(c, h, true); }, true},
        {"end loops", [](HParticleContext c, HInstance h) { EndLoops(c, h); }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        HPrototype prototype = Build(LoopingOne());
        HInstance handle = CreateInstance(m_Context, prototype, 0);
        StartInstance(m_Context, handle);
        // 1.2 s is inside the second cycle, so the emitter is spawning and has particles alive
        // when the end comes.
        Run(12, 0.1f);
        c.m_End(m_Context, handle);
        // Counted after the end, so for "stop and clear" it includes whatever that call has
        // already done.
        uint32_t live = CountParticles(m_Context, handle);
        InstanceStats stats = {0.0f, sizeof(InstanceStats)};
        GetInstanceStats(m_Context, handle, &stats);
        float play_time = stats.m_Time;

        ASSERT_TRUE(ReloadPrototype(prototype, bytes[0].data(), (uint32_t)bytes[0].size()));
        ReloadInstance(m_Context, handle, true);
        // An ASSERT, because emitter 1 is read right below.
        ASSERT_EQ(2u, CountInstanceEmitters(m_Context, handle));
        // Kept as it was: the play time, the particles that live, and the
        // emitter the new description adds asleep.
        GetInstanceStats(m_Context, handle, &stats);
        // Compared exactly: an instance that is ending is not replayed, so its time is not
        // computed again.
        EXPECT_EQ(play_time, stats.m_Time);
        EXPECT_EQ(live, CountParticles(m_Context, handle));
        EXPECT_EQ(EMITTER_STATE_SLEEPING, EmitterOf(handle, 1).m_State);
        // EndLoops is left out because its emitter may still be spawning the rest of its cycle.
        if (c.m_Stopped)
        {
            for (uint32_t e = 0; e < 2; ++e)
                EXPECT_TRUE(EmitterOf(handle, e).m_State == EMITTER_STATE_POSTSPAWN ||
                            EmitterOf(handle, e).m_State == EMITTER_STATE_SLEEPING)
                    << e;
        }

        // Rebuilt every step, one description and the other, for 3 s: far
        // past a cycle and a life.
        for (int step = 1; step <= 30; ++step)
        {
            // Odd steps use the single emitter and even steps the two. Since two are in place
            // before the loop, each reload changes the number of emitters.
            const std::string& next = bytes[step % 2];
            ASSERT_TRUE(ReloadPrototype(prototype, next.data(), (uint32_t)next.size()));
            ReloadInstance(m_Context, handle, true);
            // Taken after the reload and before the step. Particles lost with a removed emitter
            // are already gone, so they cannot hide new ones spawned by the step.
            uint32_t before = CountParticles(m_Context, handle);
            Run(1, 0.1f);
            if (c.m_Stopped)
            {
                // Particles may die during the step, so fewer is fine and only a rise is wrong.
                EXPECT_LE(CountParticles(m_Context, handle), before) << "step " << step;
            }
        }
        // The longest way to the end is the rest of a 1 s cycle plus a life of 0.5 s, well within
        // the 3 s.
        EXPECT_TRUE(IsSleeping(m_Context, handle));
        EXPECT_EQ(0u, CountParticles(m_Context, handle));
        DestroyInstance(m_Context, handle);
    }
}

// An effect stopped and played again every few steps while its prototype is
// rebuilt every step, its instances destroyed once asleep (as their owners
// do): the instances alive stay few, and a play never finds the pool full.
TEST_F(ParticleInstanceTest, StopAndPlayWhileRebuiltNeverFillsThePool)
{
    const std::string bytes[2] = {Encode(LoopingTwo()), Encode(LoopingOne())};
    HPrototype prototype = Build(LoopingOne());
    std::vector<HInstance> alive;
    qeTest::LogCapture log;
    size_t most = 0;
    for (int step = 0; step < 200; ++step)
    {
        // A new play every 0.3 s, which makes 67 over the 200 steps.
        if (step % 3 == 0)
        {
            // The newest instance is at the back, as erasing keeps the order. It loops until
            // stopped, so it cannot have fallen asleep and been removed.
            if (!alive.empty())
                StopInstance(m_Context, alive.back(), false);
            HInstance played = CreateInstance(m_Context, prototype, 0);
            ASSERT_NE(0u, played) << "step " << step << ", " << alive.size() << " alive";
            StartInstance(m_Context, played);
            alive.push_back(played);
        }
        const std::string& next = bytes[step % 2];
        ASSERT_TRUE(ReloadPrototype(prototype, next.data(), (uint32_t)next.size()));
        // The stopped instances are reloaded too. If a reload woke them they would never sleep,
        // and the pool would fill up.
        for (HInstance handle : alive)
            ReloadInstance(m_Context, handle, true);
        Run(1, 0.1f);
        // The index moves on only when nothing was erased, since erasing shifts the next handle
        // into the current place.
        for (size_t i = 0; i < alive.size();)
        {
            if (IsSleeping(m_Context, alive[i]))
            {
                DestroyInstance(m_Context, alive[i]);
                alive.erase(alive.begin() + (ptrdiff_t)i);
            }
            else
                ++i;
        }
        // Measured after the sleeping instances are gone, so it counts those that remain from one
        // step to the next.
        most = alive.size() > most ? alive.size() : most;
    }
    // The playing one and those whose particles (0.5 s at most) still live.
    EXPECT_LE(most, 4u);
    std::vector<std::string> lines = log.Take();
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
    for (HInstance handle : alive)
        DestroyInstance(m_Context, handle);
}

// A reset must put the random seed back as well as the time. The same steps then give the same
// positions, down to the last bit.
TEST_F(ParticleInstanceTest, ResetReplaysTheSameRandomSequence)
{
    // The circle has a size, so the spawn position depends on random numbers. The life of 5 s
    // keeps the particles alive through both runs.
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 60) +
                                             Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 5) +
                                             Constant("EMITTER_KEY_SIZE_X", 10) + "duration: 1"));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    StartInstance(m_Context, handle);
    Run(3, 0.1f);
    qeVMath::Vector3 first = EmitterOf(handle).m_Particles[0].m_Position;
    ResetInstance(m_Context, handle);
    EXPECT_TRUE(IsSleeping(m_Context, handle));
    // The particles are gone right after the reset, without waiting for an update.
    EXPECT_EQ(0u, EmitterOf(handle).m_Particles.Size());
    StartInstance(m_Context, handle);
    Run(3, 0.1f);
    EXPECT_EQ(first.x, EmitterOf(handle).m_Particles[0].m_Position.x);
    EXPECT_EQ(first.y, EmitterOf(handle).m_Particles[0].m_Position.y);
}

// Sleeping instances count as leftovers too, as neither of the two was ever started.
TEST_F(ParticleInstanceTest, DestroyingAContextReportsLeftoverInstances)
{
    HPrototype prototype = Build(EmitterText(""));
    CreateInstance(m_Context, prototype, 0);
    StateListener listener = Listener();
    CreateInstance(m_Context, prototype, &listener);
    qeTest::LogCapture log;
    DestroyContext(m_Context);
    // The context no longer exists, so nothing may reach it through the fixture's member after
    // this.
    m_Context = 0;
    EXPECT_TRUE(log.Contains("WARNING:PARTICLE: Destroyed 2 instances (this might indicate leakage)."));
}

TEST_F(ParticleInstanceTest, StatsAndOwnerData)
{
    HPrototype prototype = Build(EmitterText(""));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    int owner = 0;
    SetInstanceOwnerData(m_Context, handle, &owner);
    EXPECT_EQ(&owner, GetInstanceOwnerData(m_Context, handle));
    SetPosition(m_Context, handle, qeVMath::Vector3(1, 2, 3));
    EXPECT_EQ(2.0f, GetPosition(m_Context, handle).y);
    EXPECT_EQ(1u, CountInstanceEmitters(m_Context, handle));
    EXPECT_EQ(1u, GetInstanceEmitterCount(m_Context, handle));

    // Written straight into the context, so that the number GetStats should return is known
    // without simulating anything.
    m_Context->m_Stats.m_Particles = 10;
    SetContextMaxParticleCount(m_Context, 99);
    EXPECT_EQ(99u, GetContextMaxParticleCount(m_Context));
    Stats stats = {0, 0, sizeof(Stats)};
    GetStats(m_Context, &stats);
    EXPECT_EQ(10u, stats.m_Particles);
    EXPECT_EQ(99u, stats.m_MaxParticles);
    // Three fields of 4 bytes. The call fills in the first two and leaves the size as the caller
    // set it.
    EXPECT_EQ(12u, stats.m_StructSize);
}

// A constant is addressed by the hash of an emitter id, not by index. Both emitters named "twin"
// therefore receive it, and "other" does not.
TEST_F(ParticleInstanceTest, RenderConstantsFollowEmitterIds)
{
    HPrototype prototype = Build(EmitterText("id: \"twin\"") + EmitterText("id: \"twin\"") + EmitterText("id: \"other\""));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    uint64_t twin = qeHashString64("twin"), tint = qeHashString64("tint");
    SetRenderConstant(m_Context, handle, twin, tint, qeVMath::Vector4(1, 2, 3, 4));
    SetRenderConstant(m_Context, handle, twin, tint, qeVMath::Vector4(5, 6, 7, 8));   // replaces
    for (uint32_t i = 0; i < 3; ++i)
    {
        EmitterRenderData* data = GetEmitterRenderData(m_Context, handle, i, 0);
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(handle, data->m_Instance);
        EXPECT_EQ(i, data->m_EmitterIndex);
        // Still one entry after two calls: the second call for the same name overwrote the value
        // instead of adding another.
        ASSERT_EQ(i < 2 ? 1u : 0u, data->m_RenderConstantsSize) << i;
        if (i < 2)
        {
            // The vector is kept in the first column of a matrix. Its z is 7 from the second call,
            // where the first would have left 3.
            EXPECT_EQ(7.0f, data->m_RenderConstants[0].m_Value.m_Col[0].z);
        }
    }
    // Three emitters have the indices 0 to 2, so 3 is just past the end and gives null.
    EXPECT_EQ(nullptr, GetEmitterRenderData(m_Context, handle, 3, 0));
    ResetRenderConstant(m_Context, handle, twin, tint);
    // Looks at the second twin, to show that the reset goes on past the first emitter with a
    // matching id.
    EXPECT_EQ(0u, GetEmitterRenderData(m_Context, handle, 1, 0)->m_RenderConstantsSize);
}
