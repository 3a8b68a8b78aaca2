/*
 * Checks timer scheduling on two levels. The native tests make a timer world, add timers whose
 * owner is a Recorder, advance time with UpdateTimers and compare what the callback noted with
 * expected updates and elapsed times. The fixture tests drive the Lua timer module through a
 * script world: Lua chunks create timers for the current instance, callbacks append to the global
 * table fired, and later chunks assert on it. There an instance has to be current and initialised
 * in the world before it can own timers. The Lua reference count, compared with a baseline from
 * SetUp, shows whether callbacks were released.
 */
#include "test_script.h"

#include <math.h>

#include <string>
#include <vector>

#include <qesdk/script/script_timer.h>
#include <qetest/assert_death.h>

using namespace qeScriptTest;

namespace
{
    // ---------------------------------------------------------------------
    // Native timer worlds

    struct Firing
    {
        uint32_t                 m_Update;     // 1-based update in which it happened
        qeScript::TimerEventType m_Event;
        qeScript::HTimer         m_Handle;
        float                    m_Elapsed;
    };

    // Plays two parts: its address is the owner passed to AddTimer, which is also the key
    // CancelTimers selects by, and it is the log RecordTimer writes to. The test raises m_Update
    // itself before an update; the timer world knows nothing of it.
    struct Recorder
    {
        uint32_t            m_Update = 0;
        std::vector<Firing> m_Firings;
    };

    // Gets its Recorder back through the owner pointer, so timers added with this callback must
    // pass a Recorder as owner. It stores cancellations as well as firings, which is why the event
    // type is kept.
    void RecordTimer(qeScript::HTimerWorld, qeScript::TimerEventType event_type, qeScript::HTimer handle,
                     float time_elapsed, void* owner, qeScript::ScriptCallback*)
    {
        Recorder* recorder = (Recorder*)owner;
        recorder->m_Firings.push_back({recorder->m_Update, event_type, handle, time_elapsed});
    }

    // The time step arithmetic of an update, in f32 like the timer itself.
    float Sub(float a, float b)
    {
        // The volatile store forces the difference to be rounded to f32. Without it a compiler may
        // carry extra precision into the next subtraction, and the expected values could drift
        // from the timer's.
        volatile float r = a - b;
        return r;
    }

    TEST(ScriptTimerWorld, FiringAndReschedulingFollowTheGridOfThePeriod)
    {
        // 1.0 s in steps of 0.4 s: remaining 0.6, 0.2, -0.2 -> fires in the
        // third update with 1.2 elapsed; a repeating one then has 0.8 left and
        // 0.2 carried, so it fires again in the fifth update with 0.8.
        const float r3 = Sub(Sub(Sub(1.0f, 0.4f), 0.4f), 0.4f);
        // The remaining time moves to the next point of the period's grid instead of restarting at
        // a full period. With r3 = -0.2 this is floor(1.2) - 0.2 = 0.8.
        const float next = (float)(floor(1.0 - (double)r3) + (double)r3);
        // The 0.2 s by which the third update overshot was already reported in that firing's 1.2,
        // so it is taken off the next elapsed time.
        const float carried = 1.0f - next;
        // 0.8 less two steps of 0.4 leaves 0, and the timer is expected to fire at that point. The
        // elapsed time is then 1.0 - 0 - 0.2 = 0.8.
        const float r5 = Sub(Sub(next, 0.4f), 0.4f);

        struct Case
        {
            const char*        m_Name;
            float              m_Delay;
            bool               m_Repeat;
            std::vector<float> m_Steps;
            std::vector<std::pair<uint32_t, float>> m_Expected;   // update, time elapsed
        };
        // A long step fires a repeating timer once with the whole 3.5 s, not once per missed
        // period. Delay 0 means due at the next update, and a repeating one then fires at every
        // update with that step as elapsed time. The exactly due case uses 0.25 because it has no
        // rounding in binary, so the remaining time reaches 0 itself.
        const Case cases[] = {
            {"one-shot in small steps", 1.0f, false, {0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f}, {{3, 1.0f - r3}}},
            {"repeating in small steps", 1.0f, true, {0.4f, 0.4f, 0.4f, 0.4f, 0.4f}, {{3, 1.0f - r3}, {5, 1.0f - r5 - carried}}},
            {"repeating in one long step", 1.0f, true, {3.5f}, {{1, 3.5f}}},
            {"repeating with delay 0", 0.0f, true, {0.25f, 0.5f, 0.125f}, {{1, 0.25f}, {2, 0.5f}, {3, 0.125f}}},
            {"one-shot with delay 0", 0.0f, false, {0.1f, 0.1f}, {{1, 0.1f}}},
            {"exactly due", 0.5f, false, {0.25f, 0.25f}, {{2, 0.5f}}},
        };
        // Guards the table above: if the f32 arithmetic gave other values than the worked example,
        // the expectations would be wrong rather than the timer.
        EXPECT_FLOAT_EQ(1.2f, 1.0f - r3);
        EXPECT_FLOAT_EQ(0.8f, next);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            qeScript::HTimerWorld world = qeScript::NewTimerWorld();
            Recorder recorder;
            qeScript::HTimer handle = qeScript::AddTimer(world, c.m_Delay, c.m_Repeat, RecordTimer, &recorder, 0);
            ASSERT_NE(qeScript::INVALID_TIMER_HANDLE, handle);
            for (float step : c.m_Steps)
            {
                // Raised before the update so that firings inside the first UpdateTimers are
                // recorded as update 1.
                ++recorder.m_Update;
                qeScript::UpdateTimers(world, step);
            }
            // Has to be an ASSERT, since the loop below indexes both vectors by the expected
            // count.
            ASSERT_EQ(c.m_Expected.size(), recorder.m_Firings.size());
            for (size_t i = 0; i < c.m_Expected.size(); ++i)
            {
                const Firing& firing = recorder.m_Firings[i];
                EXPECT_EQ(c.m_Expected[i].first, firing.m_Update);
                EXPECT_FLOAT_EQ(c.m_Expected[i].second, firing.m_Elapsed);
                EXPECT_EQ(handle, firing.m_Handle);
                EXPECT_EQ(c.m_Repeat ? qeScript::TIMER_EVENT_FIRED_REPEATING : qeScript::TIMER_EVENT_FIRED, firing.m_Event);
            }
            // A repeating timer survives its firings, while a one-shot is gone from the world once
            // it has fired.
            EXPECT_EQ(c.m_Repeat ? 1u : 0u, qeScript::GetAliveTimers(world));
            qeScript::DeleteTimerWorld(world);
        }
    }

    // Two recorders stand for two owners, so that killing the timers of a can be shown to leave
    // those of b alone.
    TEST(ScriptTimerWorld, CancellingAndStaleHandles)
    {
        qeScript::HTimerWorld world = qeScript::NewTimerWorld();
        Recorder a, b;
        qeScript::HTimer first = qeScript::AddTimer(world, 1.0f, true, RecordTimer, &a, 0);
        qeScript::HTimer second = qeScript::AddTimer(world, 1.0f, false, RecordTimer, &a, 0);
        qeScript::HTimer other = qeScript::AddTimer(world, 1.0f, false, RecordTimer, &b, 0);
        EXPECT_EQ(3u, qeScript::GetAliveTimers(world));

        // A cancelled timer's callback hears about it, with 0 elapsed; a
        // second cancel finds nothing.
        EXPECT_TRUE(qeScript::CancelTimer(world, first));
        ASSERT_EQ(1u, a.m_Firings.size());
        EXPECT_EQ(qeScript::TIMER_EVENT_CANCELED, a.m_Firings[0].m_Event);
        EXPECT_EQ(0.0f, a.m_Firings[0].m_Elapsed);
        EXPECT_FALSE(qeScript::CancelTimer(world, first));
        EXPECT_FALSE(qeScript::CancelTimer(world, qeScript::INVALID_TIMER_HANDLE));

        // The slot of the freed timer is reused under a newer version: the old
        // handle does not reach the new timer.
        qeScript::HTimer reused = qeScript::AddTimer(world, 1.0f, false, RecordTimer, &b, 0);
        // The low 16 bits of a handle are the slot index. The new handle agrees with the old one
        // there and differs only in the bits above.
        EXPECT_EQ(first & 0xFFFF, reused & 0xFFFF);
        EXPECT_NE(first, reused);
        EXPECT_FALSE(qeScript::CancelTimer(world, first));

        // Killing an owner's timers calls no callback and counts the counting ones.
        a.m_Firings.clear();
        // Only second is left to a: first was cancelled earlier, and the timer now in its slot
        // belongs to b.
        EXPECT_EQ(1u, qeScript::CancelTimers(world, &a));
        EXPECT_TRUE(a.m_Firings.empty());
        EXPECT_FALSE(qeScript::CancelTimer(world, second));
        // The two survivors are other and reused, both owned by b and both due after 1 s.
        EXPECT_EQ(2u, qeScript::GetAliveTimers(world));

        ++b.m_Update;
        qeScript::UpdateTimers(world, 1.0f);
        EXPECT_EQ(2u, b.m_Firings.size());
        EXPECT_EQ(0u, qeScript::GetAliveTimers(world));
        // Firing a one-shot makes its handle as dead as cancelling does.
        EXPECT_FALSE(qeScript::CancelTimer(world, other));
        qeScript::DeleteTimerWorld(world);
    }

    TEST(ScriptTimerWorld, HoldsAtMost8000Timers)
    {
        // The AddTimer call past the limit logs an error, so logging is up for the length of this
        // test.
        qeLog::Setup();
        qeScript::HTimerWorld world = qeScript::NewTimerWorld();
        Recorder recorder;
        std::vector<qeScript::HTimer> handles;
        for (uint32_t i = 0; i < qeScript::MAX_TIMER_COUNT; ++i)
            handles.push_back(qeScript::AddTimer(world, 1.0f, false, RecordTimer, &recorder, 0));
        for (qeScript::HTimer handle : handles)
        {
            ASSERT_NE(qeScript::INVALID_TIMER_HANDLE, handle);
            // The invalid handle is 4294967295, all bits set. A slot index of 0xFFFF could
            // therefore form the invalid value under some version, so it must not be handed out.
            EXPECT_NE(0xFFFFu, handle & 0xFFFF);
        }
        // A full world refuses by returning the invalid handle; the count below shows that the
        // timers already stored are unaffected.
        EXPECT_EQ(qeScript::INVALID_TIMER_HANDLE, qeScript::AddTimer(world, 1.0f, false, RecordTimer, &recorder, 0));
        EXPECT_EQ(qeScript::MAX_TIMER_COUNT, qeScript::GetAliveTimers(world));

        // Freed slots take new timers again.
        qeScript::UpdateTimers(world, 1.0f);
        EXPECT_EQ(qeScript::MAX_TIMER_COUNT, recorder.m_Firings.size());
        EXPECT_NE(qeScript::INVALID_TIMER_HANDLE, qeScript::AddTimer(world, 1.0f, false, RecordTimer, &recorder, 0));
        qeScript::DeleteTimerWorld(world);
        qeLog::Shutdown();
    }

    TEST(ScriptTimerWorld, PreconditionsAssert)
    {
        qeScript::HTimerWorld world = qeScript::NewTimerWorld();
        Recorder recorder;
        // The string is the condition expected in the assert's text. Only a negative delay breaks
        // the first one, as 0 is a valid delay. For CancelTimer the null world matters, not the
        // handle 0.
        QE_EXPECT_ASSERT(qeScript::AddTimer(world, -1.0f, false, RecordTimer, &recorder, 0), "delay >= 0.f");
        QE_EXPECT_ASSERT(qeScript::AddTimer(world, 1.0f, false, 0, &recorder, 0), "timer_callback != 0x0");
        QE_EXPECT_ASSERT(qeScript::UpdateTimers(0, 1.0f), "timer_world != 0x0");
        QE_EXPECT_ASSERT(qeScript::CancelTimer(0, 0), "timer_world != 0x0");
        qeScript::DeleteTimerWorld(world);
    }

    // ---------------------------------------------------------------------
    // The Lua module through a script world

    class ScriptTimerTest;
    // A function registered with Lua has no this pointer, so FinalizeInstanceFromLua reaches the
    // running fixture through this global. It is set only between SetUp and TearDown.
    ScriptTimerTest* g_Test = 0;

    // Gives each test a script world with one initialised, current instance named a, and an empty
    // global table fired. Further instances come from AddInstance, and Finalize can end one in the
    // middle of a test.
    class ScriptTimerTest : public ScriptTest
    {
    protected:
        void SetUp() override
        {
            ScriptTest::SetUp();
            g_Test = this;
            m_World = qeScript::NewScriptWorld(m_Context);
            ExpectRun("fired = {}");
            AddInstance("a");
            // Taken after instance a exists and before any timer does. A later count equal to it
            // means that the references held for timers have been given back.
            m_RefBaseline = qeScript::GetLuaRefCount();
            Register("finalize_instance", FinalizeInstanceFromLua);
        }

        void TearDown() override
        {
            for (const std::string& name : m_Live)
                Finalize(name.c_str());
            // Finalize puts back whichever instance was current before it, even the one it has
            // just finalised, so the current instance is cleared before the world is deleted.
            lua_pushnil(L);
            qeScript::SetInstance(L);
            qeScript::DeleteScriptWorld(m_World);
            g_Test = 0;
            ScriptTest::TearDown();
        }

        // A new script instance of the world, kept in the global of its name;
        // it stays current.
        TestInstance* AddInstance(const char* name)
        {
            TestInstance* instance = PushInstance(KIND_SCRIPT, "main", name, "script");
            lua_setglobal(L, name);
            MakeCurrent(name);
            // InitializeInstance is not told which instance to use and works on the current one,
            // so MakeCurrent has to come first.
            qeScript::InitializeInstance(m_World);
            m_Live.push_back(name);
            m_Records.push_back(instance);
            return instance;
        }

        // The name must be a global set by AddInstance. An unknown name yields nil, which leaves
        // no instance current.
        void MakeCurrent(const char* name)
        {
            lua_getglobal(L, name);
            qeScript::SetInstance(L);
        }

        // What the owner does when an instance goes away: finalise it while
        // current, then release it.
        void Finalize(const char* name)
        {
            // The instance current until now stays on the Lua stack beneath the one MakeCurrent
            // pushes and consumes, and the last SetInstance takes it back. This lets a script
            // finalise another instance and go on under its own.
            qeScript::GetInstance(L);
            MakeCurrent(name);
            qeScript::FinalizeInstance(m_World);
            qeScript::SetInstance(L);
            for (size_t i = 0; i < m_Live.size(); ++i)
            {
                if (m_Live[i] == name)
                {
                    DeleteInstance(m_Records[i]);
                    m_Live.erase(m_Live.begin() + i);
                    m_Records.erase(m_Records.begin() + i);
                    break;
                }
            }
        }

        // finalize_instance(name): an instance dies while scripts run.
        static int FinalizeInstanceFromLua(lua_State* L)
        {
            std::string name = luaL_checkstring(L, 1);
            // Finalize uses the fixture's L, not the state passed to this function.
            g_Test->Finalize(name.c_str());
            return 0;
        }

        void Update(float dt)
        {
            qeScript::UpdateScriptWorld(m_World, dt);
        }

        // Evaluates the expression as a chunk of its own, so it sees globals but no locals of an
        // earlier ExpectRun. A result that is no number reads as 0, so a check against 0 also
        // passes for nil.
        double Number(const char* expression)
        {
            std::string source = std::string("return ") + expression;
            EXPECT_EQ(0, luaL_loadstring(L, source.c_str()));
            // The streamed part is evaluated only if the check fails, so on success the captured
            // error lines stay available to the test.
            EXPECT_EQ(0, qeScript::PCall(L, 0, 1)) << expression << Joined(TakeLines(qeLog::SEVERITY_ERROR));
            double value = lua_tonumber(L, -1);
            lua_pop(L, 1);
            return value;
        }

        qeScript::HScriptWorld     m_World = 0;
        int32_t                    m_RefBaseline = 0;
        // m_Live and m_Records run in parallel: the same index gives an instance's name and its
        // record, so both must be changed together.
        std::vector<std::string>   m_Live;
        std::vector<TestInstance*> m_Records;
    };

    TEST_F(ScriptTimerTest, CallbacksGetTheirInstanceHandleAndElapsedTime)
    {
        ExpectRun(
            "assert(timer.INVALID_TIMER_HANDLE == 4294967295)\n"
            "h = timer.delay(1.0, false, function(self, handle, elapsed)\n"
            "    fired[#fired + 1] = {self = self, handle = handle, elapsed = elapsed}\n"
            "end)\n"
            "assert(type(h) == 'number' and h ~= timer.INVALID_TIMER_HANDLE)\n");
        lua_pushnil(L);
        qeScript::SetInstance(L);   // the owner need not be current when it fires
        Update(0.4f);
        Update(0.4f);
        EXPECT_EQ(0, Number("#fired"));
        Update(0.4f);
        ExpectRun(
            "assert(#fired == 1)\n"
            "assert(rawequal(fired[1].self, a))\n"
            "assert(fired[1].handle == h)\n");
        EXPECT_FLOAT_EQ(1.2f, (float)Number("fired[1].elapsed"));
        // The fired one-shot has released its references, although the table fired still holds the
        // instance as an ordinary Lua value.
        EXPECT_EQ(m_RefBaseline, qeScript::GetLuaRefCount());
    }

    TEST_F(ScriptTimerTest, RepeatingTimerInfoAndCancelFromItsOwnCallback)
    {
        ExpectRun(
            "count = 0\n"
            "h = timer.delay(1.0, true, function(self, handle)\n"
            "    count = count + 1\n"
            "    if count == 2 then\n"
            "        assert(timer.cancel(handle) == true)\n"
            "        assert(timer.get_info(handle) == nil)\n"
            "        assert(timer.cancel(handle) == false)\n"
            "    end\n"
            "end)\n"
            "local info = timer.get_info(h)\n"
            "assert(info.delay == 1 and info.time_remaining == 1 and info.repeating == true)\n");
        // One firing for 3.5 s, then the grid again: 1 - 3.5 = -2.5 remaining, and floor(1 + 2.5)
        // - 2.5 = 0.5 until the next. The second firing is therefore due after only half a second,
        // and there the callback cancels its own timer.
        Update(3.5f);
        EXPECT_EQ(1, Number("count"));
        EXPECT_FLOAT_EQ(0.5f, (float)Number("timer.get_info(h).time_remaining"));
        Update(0.5f);
        EXPECT_EQ(2, Number("count"));
        // Two more full periods would raise the count to 4 if the cancel from inside the callback
        // had not held.
        Update(1.0f);
        Update(1.0f);
        EXPECT_EQ(2, Number("count"));
        ExpectRun("assert(timer.get_info(h) == nil and timer.trigger(h) == false and timer.cancel(h) == false)");
        EXPECT_EQ(m_RefBaseline, qeScript::GetLuaRefCount());
    }

    TEST_F(ScriptTimerTest, TimersMadeInACallbackStartCountingWithTheNextUpdate)
    {
        // The inner timer has delay 0, so it would fire at once if the running update still
        // reached it. The 40 fillers last 5 s and stay silent through both short updates.
        ExpectRun(
            "timer.delay(0, false, function()\n"
            "    fired[#fired + 1] = 'outer'\n"
            "    timer.delay(0, false, function() fired[#fired + 1] = 'inner' end)\n"
            "    for i = 1, 40 do timer.delay(5, false, function() end) end\n"   // grows the storage mid-update
            "end)\n");
        Update(0.1f);
        ExpectRun("assert(#fired == 1 and fired[1] == 'outer')");
        Update(0.1f);
        ExpectRun("assert(#fired == 2 and fired[2] == 'inner')");
    }

    TEST_F(ScriptTimerTest, TriggerRunsTheCallbackWithoutChangingTheSchedule)
    {
        ExpectRun(
            "h = timer.delay(2.0, false, function(self, handle, elapsed) fired[#fired + 1] = elapsed end)\n");
        // 0.5, 1.5 and 2.0 are exact in binary, so the chunks can compare with ==. The triggered
        // call sees 2.0 - 1.5 = 0.5 elapsed, and the regular firing still reports the full 2.0
        // because a trigger resets nothing.
        Update(0.5f);
        ExpectRun(
            "assert(timer.trigger(h) == true)\n"
            "assert(#fired == 1 and fired[1] == 0.5)\n"
            "assert(timer.get_info(h).time_remaining == 1.5)\n"
            "assert(timer.trigger(12345) == false)\n");
        Update(1.5f);
        ExpectRun(
            "assert(#fired == 2 and fired[2] == 2.0)\n"
            "assert(timer.trigger(h) == false)\n"     // dead
            "assert(timer.get_info(h) == nil)\n");
    }

    TEST_F(ScriptTimerTest, ACallbackErrorIsLoggedAndTheTimerKeepsGoing)
    {
        // The append comes before the error, so failing runs are counted too. A count of 2 shows
        // that the timer was rescheduled after the first failure.
        ExpectRun("timer.delay(1, true, function() fired[#fired + 1] = 1; error('boom') end)");
        Update(1.0f);
        Update(1.0f);
        EXPECT_EQ(2, Number("#fired"));
        std::string errors = Joined(TakeLines(qeLog::SEVERITY_ERROR));
        EXPECT_NE(std::string::npos, errors.find("boom")) << errors;
    }

    TEST_F(ScriptTimerTest, LuaErrors)
    {
        struct Case
        {
            const char* m_Source;
            const char* m_Error;    // a part of the logged error
        };
        // Argument types are strict: the string '1' is refused although Lua would usually convert
        // it to a number, and nil does not pass for false.
        const Case cases[] = {
            {"timer.delay(-1, false, function() end)", "timer.delay does not support negative delay times"},
            {"timer.delay('1', false, function() end)", "bad argument #1 to 'delay' (number expected, got string)"},
            {"timer.delay(1, nil, function() end)", "bad argument #2 to 'delay' (boolean expected, got nil)"},
            {"timer.delay(1, false, 'f')", "bad argument #3 to 'delay' (function expected, got string)"},
            {"timer.cancel('x')", "bad argument #1 to 'cancel'"},
            {"timer.get_info()", "bad argument #1 to 'get_info'"},
        };
        for (const Case& c : cases)
        {
            std::string error = RunError(c.m_Source);
            EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Source << "\n" << error;
        }

        // An instance that has no timer world (never initialised in a world).
        SetCurrentInstance();
        // All four functions must raise the same error. Handle 1 names no timer here, yet cancel,
        // trigger and get_info must not answer false or nil as they do for a dead handle in a
        // valid world.
        const char* without_world[] = {
            "timer.delay(1, false, function() end)", "timer.cancel(1)", "timer.trigger(1)", "timer.get_info(1)"};
        for (const char* source : without_world)
        {
            std::string error = RunError(source);
            EXPECT_NE(std::string::npos, error.find("Unable to trigger callback, the lua context does not have a timer world"))
                << source << "\n" << error;
        }
    }

    TEST_F(ScriptTimerTest, The8001stTimerIsRefusedWithALoggedError)
    {
        ExpectRun(
            "for i = 1, 8000 do\n"
            "    assert(timer.delay(1, false, function() end) ~= timer.INVALID_TIMER_HANDLE)\n"
            "end\n"
            "assert(timer.delay(1, false, function() end) == 4294967295)\n");
        std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("Timer could not be stored since the timer buffer is full (8000).", Body(lines[0]));
        // Nothing stays registered for the refused timer.
        EXPECT_EQ(m_RefBaseline + 8000, qeScript::GetLuaRefCount());
        // The 8000 accepted timers are one-shots due after 1 s and hold one reference each, so a
        // single update brings the count back to the baseline.
        Update(1.0f);
        EXPECT_EQ(m_RefBaseline, qeScript::GetLuaRefCount());
    }

    TEST_F(ScriptTimerTest, FinalisingAnInstanceKillsOnlyItsTimersWithoutCallbacks)
    {
        ExpectRun("ha = timer.delay(1, true, function() fired[#fired + 1] = 'a' end)");
        // AddInstance leaves b current, so the timer made next belongs to b while ha stays with a.
        AddInstance("b");
        ExpectRun("hb = timer.delay(1, true, function() fired[#fired + 1] = 'b' end)");
        Finalize("a");
        Update(1.0f);
        ExpectRun("assert(#fired == 1 and fired[1] == 'b')");
        // Timer calls need a current instance that has a timer world. Using the living b makes
        // sure that ha is turned down for being dead and not with an error about the missing
        // world.
        MakeCurrent("b");
        ExpectRun("assert(timer.get_info(ha) == nil and timer.cancel(ha) == false)");
    }

    TEST_F(ScriptTimerTest, AnInstanceDyingDuringAnUpdateLosesItsTimersSafely)
    {
        // Slots in creation order: 0 a (freed before the update, so that a
        // timer made during the update takes the lowest index), 1 b, 2 a
        // (kills b and makes a timer), 3 b, 4 a. The update must still visit
        // slot 4, must not fire b's timers after b died, and must leave the
        // new timer to the next update.
        ExpectRun("x = timer.delay(1, false, function() end)");
        AddInstance("b");
        ExpectRun("timer.delay(0.5, true, function() fired[#fired + 1] = 'b1' end)");
        MakeCurrent("a");
        ExpectRun(
            "timer.delay(1, false, function()\n"
            "    fired[#fired + 1] = 'a'\n"
            "    timer.delay(0, false, function() fired[#fired + 1] = 'a-new' end)\n"
            "    finalize_instance('b')\n"
            "end)\n");
        MakeCurrent("b");
        ExpectRun("timer.delay(1, false, function() fired[#fired + 1] = 'b2' end)");
        MakeCurrent("a");
        ExpectRun("timer.delay(1, false, function() fired[#fired + 1] = 'a2' end)");
        // Cancelled only after the other four timers exist; earlier, one of them would have taken
        // slot 0 instead of the timer made during the update.
        ExpectRun("assert(timer.cancel(x))");
        lua_pushnil(L);
        qeScript::SetInstance(L);
        Update(1.0f);
        // b1 runs before b dies, b2 is dropped, and a2 is still reached. The second argument of
        // assert makes a failure print the order that really occurred.
        ExpectRun("assert(table.concat(fired, ',') == 'b1,a,a2', table.concat(fired, ','))");
        // b1 repeats every 0.5 s and would show up here had it outlived its owner; only the timer
        // made during the last update may fire.
        Update(1.0f);
        ExpectRun("assert(table.concat(fired, ',') == 'b1,a,a2,a-new', table.concat(fired, ','))");
        // The dead owner's callbacks were released along with its timers.
        EXPECT_EQ(m_RefBaseline, qeScript::GetLuaRefCount());
    }
}
