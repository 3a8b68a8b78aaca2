// The "@system" messages over a bare engine record, posted from C++ and from
// Lua through msg.post, and the engine's "sys" functions.
#include <gtest/gtest.h>
#include <qetest/log_capture.h>

#include <qesdk/script/script.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/ylib.h>

#include "engine/engine_private.h"
#include "engine/engine_step.h"
#include "script/script_engine.h"

#include "engine_ydf.h"
#include "lua_source_ydf.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{
    using namespace qeEngine;

    // A bare engine record (no window, no subsystems) and an "@system"
    // socket dispatched with the engine's handler, as the frame does.
    class SystemMessageTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            m_Engine = new Engine();
            m_Engine->m_Alive = true;
            m_Engine->m_LastSwapInterval = -1;
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("@system", &m_Socket));
            m_Engine->m_SystemSocket = m_Socket;
            m_Debug = qeYlib::GetDebugFlag();
        }

        void TearDown() override
        {
            qeYlib::SetDebugFlag(m_Debug);
            qeMessage::DestroySocket(m_Socket);
            for (uint32_t i = 0; i < MAX_REBOOT_ARGS; ++i)
                free(m_Engine->m_RebootArgs[i]);
            StopRecording(m_Engine);
            delete m_Engine;
        }

        // Posts a record in offsets mode (`data` already laid out so).
        void Post(const qeYDF::MessageDescriptor* descriptor, const void* data, uint32_t size)
        {
            qeMessage::URL receiver;
            qeMessage::ClearURL(&receiver);
            receiver.m_Socket = m_Socket;
            uint64_t id = descriptor ? descriptor->m_NameHash : qeHashString64("plain");
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, id, 0, 0, descriptor, data, size, 0));
        }

        uint32_t Dispatch()
        {
            return qeMessage::Dispatch(m_Socket, OnSystemMessage, m_Engine);
        }

        // A "reboot" payload: six string offsets, then the strings (null
        // entries left unset, below the record size).
        void PostReboot(const std::vector<const char*>& args)
        {
            std::vector<uint8_t> block(sizeof(qeEngineYDF::Reboot), 0);
            for (size_t i = 0; i < args.size() && i < 6; ++i)
            {
                if (!args[i])
                    continue;
                uint64_t offset = block.size();
                memcpy(&block[i * 8], &offset, 8);
                block.insert(block.end(), args[i], args[i] + strlen(args[i]) + 1);
            }
            block.resize((block.size() + 7) & ~(size_t)7);
            Post(&qeEngineYDF::Reboot_DESCRIPTOR, block.data(), (uint32_t)block.size());
        }

        std::vector<std::string> RebootArgs()
        {
            std::vector<std::string> args;
            for (int32_t i = 0; i < m_Engine->m_RebootArgCount; ++i)
                args.push_back(m_Engine->m_RebootArgs[i]);
            return args;
        }

        Engine*            m_Engine = 0;
        qeMessage::HSocket m_Socket = 0;
        bool               m_Debug = false;
    };
}

TEST_F(SystemMessageTest, Exit)
{
    qeEngineYDF::Exit exit = {3};
    Post(&qeEngineYDF::Exit_DESCRIPTOR, &exit, sizeof(exit));
    EXPECT_EQ(1u, Dispatch());
    EXPECT_FALSE(m_Engine->m_Alive);
    EXPECT_EQ(3, m_Engine->m_ExitCode);
    EXPECT_EQ(RUN_RESULT_EXIT, m_Engine->m_RunResult);
    EXPECT_EQ(UPDATE_RESULT_EXIT, MapRunResult(m_Engine->m_RunResult));
}

TEST_F(SystemMessageTest, RebootArguments)
{
    struct Case
    {
        const char*              m_Name;
        std::vector<const char*> m_Args;
        std::vector<std::string> m_Expected;
    };
    const Case cases[] = {
        {"no arguments", {}, {"qeengine"}},
        {"an empty one ends the list", {"a.projectc", "", "c"}, {"qeengine", "a.projectc"}},
        {"a missing one ends the list", {"a", 0, "c"}, {"qeengine", "a"}},
        {"all six", {"1", "2", "3", "4", "5", "6"}, {"qeengine", "1", "2", "3", "4", "5", "6"}},
        {"empty first", {"", "b"}, {"qeengine"}},
    };
    for (const Case& c : cases)
    {
        m_Engine->m_Alive = true;
        PostReboot(c.m_Args);
        EXPECT_EQ(1u, Dispatch()) << c.m_Name;
        EXPECT_EQ(c.m_Expected, RebootArgs()) << c.m_Name;
        EXPECT_FALSE(m_Engine->m_Alive) << c.m_Name;
        EXPECT_EQ(RUN_RESULT_REBOOT, m_Engine->m_RunResult) << c.m_Name;
        // Entries past the count are null: a shorter list frees the old ones.
        for (uint32_t i = (uint32_t)m_Engine->m_RebootArgCount; i < MAX_REBOOT_ARGS; ++i)
            EXPECT_EQ(nullptr, m_Engine->m_RebootArgs[i]) << c.m_Name;
    }
}

// "exit" then "reboot" in one dispatch: the last request wins.
TEST_F(SystemMessageTest, LastRunRequestWins)
{
    qeEngineYDF::Exit exit = {3};
    Post(&qeEngineYDF::Exit_DESCRIPTOR, &exit, sizeof(exit));
    PostReboot({"x"});
    EXPECT_EQ(2u, Dispatch());
    EXPECT_EQ(RUN_RESULT_REBOOT, m_Engine->m_RunResult);
    EXPECT_EQ(UPDATE_RESULT_REBOOT, MapRunResult(m_Engine->m_RunResult));

    PostReboot({"x"});
    Post(&qeEngineYDF::Exit_DESCRIPTOR, &exit, sizeof(exit));
    Dispatch();
    EXPECT_EQ(RUN_RESULT_EXIT, m_Engine->m_RunResult);
    EXPECT_EQ(3, m_Engine->m_ExitCode);
}

TEST_F(SystemMessageTest, VsyncAndUpdateFrequency)
{
    // A negative interval counts as 0: nothing changes from 0.
    m_Engine->m_SwapInterval = 0;
    m_Engine->m_FlipTime = 1234;
    m_Engine->m_PacingFrequency = 60;
    qeEngineYDF::SetVsync vsync = {-5};
    Post(&qeEngineYDF::SetVsync_DESCRIPTOR, &vsync, sizeof(vsync));
    Dispatch();
    EXPECT_EQ(0, m_Engine->m_SwapInterval);
    EXPECT_EQ(1234u, m_Engine->m_FlipTime);

    // A new interval without a set frequency restarts software pacing; the
    // graphics context gets it at the next step.
    vsync.m_SwapInterval = 2;
    Post(&qeEngineYDF::SetVsync_DESCRIPTOR, &vsync, sizeof(vsync));
    Dispatch();
    EXPECT_EQ(2, m_Engine->m_SwapInterval);
    EXPECT_EQ(0u, m_Engine->m_FlipTime);
    EXPECT_EQ(0u, m_Engine->m_PacingFrequency);
    EXPECT_EQ(-1, m_Engine->m_LastSwapInterval);

    // A set frequency starts its schedule one period ahead.
    qeEngineYDF::SetUpdateFrequency frequency = {30};
    Post(&qeEngineYDF::SetUpdateFrequency_DESCRIPTOR, &frequency, sizeof(frequency));
    Dispatch();
    EXPECT_EQ(30u, m_Engine->m_UpdateFrequency);
    EXPECT_EQ(30u, m_Engine->m_PacingFrequency);
    EXPECT_NE(0u, m_Engine->m_FlipTime);

    // With a set frequency the schedule survives an interval change.
    uint64_t flip = m_Engine->m_FlipTime;
    vsync.m_SwapInterval = 1;
    Post(&qeEngineYDF::SetVsync_DESCRIPTOR, &vsync, sizeof(vsync));
    Dispatch();
    EXPECT_EQ(1, m_Engine->m_SwapInterval);
    EXPECT_EQ(flip, m_Engine->m_FlipTime);

    // A negative frequency warns and falls back to the variable step.
    qeTest::LogCapture log;
    frequency.m_Frequency = -4;
    Post(&qeEngineYDF::SetUpdateFrequency_DESCRIPTOR, &frequency, sizeof(frequency));
    Dispatch();
    EXPECT_EQ(0u, m_Engine->m_UpdateFrequency);
    EXPECT_EQ(0u, m_Engine->m_FlipTime);
    EXPECT_TRUE(log.Contains("WARNING:ENGINE: Invalid update frequency -4. Falling back to variable frame rate."));
}

TEST_F(SystemMessageTest, PhysicsDebugOnlyWithTheDebugFlag)
{
    uint8_t empty = 0;
    qeYlib::SetDebugFlag(false);
    Post(&qeEngineYDF::TogglePhysicsDebug_DESCRIPTOR, &empty, 1);
    Dispatch();
    EXPECT_FALSE(m_Engine->m_PhysicsContext2D.m_Debug);
    EXPECT_FALSE(m_Engine->m_PhysicsContext3D.m_Debug);

    qeYlib::SetDebugFlag(true);
    m_Engine->m_PhysicsContext3D.m_Debug = true;
    Post(&qeEngineYDF::TogglePhysicsDebug_DESCRIPTOR, &empty, 1);
    Dispatch();
    EXPECT_TRUE(m_Engine->m_PhysicsContext2D.m_Debug);
    EXPECT_FALSE(m_Engine->m_PhysicsContext3D.m_Debug);
}

TEST_F(SystemMessageTest, ErrorsOnlyLog)
{
    qeTest::LogCapture log;
    qeHashEnableReverseHash(true);

    // Recording is not available in this build.
    struct
    {
        qeEngineYDF::StartRecord m_Record;
        char                     m_Name[8];
    } start;
    memset(&start, 0, sizeof(start));
    uint64_t name_offset = sizeof(start.m_Record);
    memcpy(&start.m_Record.m_FileName, &name_offset, sizeof(name_offset));
    strcpy(start.m_Name, "a.webm");
    start.m_Record.m_FramePeriod = 2;
    start.m_Record.m_Fps = 30;
    Post(&qeEngineYDF::StartRecord_DESCRIPTOR, &start, sizeof(start));
    uint8_t empty = 0;
    Post(&qeEngineYDF::StopRecord_DESCRIPTOR, &empty, 1);

    // A plain table has no data description.
    const char table[16] = {1, 2, 3};
    Post(0, table, sizeof(table));

    // A data description message of another kind.
    qeScriptYDF::LuaSource source;
    memset(&source, 0, sizeof(source));
    Post(&qeScriptYDF::LuaSource_DESCRIPTOR, &source, sizeof(source));

    // A payload shorter than its record is refused before it is read.
    Post(&qeEngineYDF::Reboot_DESCRIPTOR, &empty, 1);

    EXPECT_EQ(5u, Dispatch());
    EXPECT_TRUE(m_Engine->m_Alive);
    EXPECT_EQ(RUN_RESULT_NONE, m_Engine->m_RunResult);
    EXPECT_EQ(nullptr, m_Engine->m_RecordData.m_Recorder);
    EXPECT_TRUE(log.Contains("ERROR:ENGINE: Unable to start recording (-3)\n"));
    EXPECT_TRUE(log.Contains("ERROR:ENGINE: No recording in progress\n"));
    EXPECT_TRUE(log.Contains("ERROR:ENGINE: Only system messages can be sent to the '@system' socket. Message sent from: "));
    EXPECT_TRUE(log.Contains("ERROR:ENGINE: Unknown system message 'lua_source' sent to socket '@system' from "));
    EXPECT_TRUE(log.Contains("ERROR:ENGINE: The system message 'reboot' sent to socket '@system'"));
    qeHashEnableReverseHash(false);
}

namespace
{
    // The script context with the engine's "sys" functions and the
    // "@system" socket of the fixture above.
    class EngineScriptTest : public SystemMessageTest
    {
    protected:
        void SetUp() override
        {
            SystemMessageTest::SetUp();
            // msg.post finds the message types by name, as in the executable.
            qeYDF::RegisterAllTypes();
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            m_Top = lua_gettop(L);
            RegisterScriptFunctions(L, m_Engine);
            EXPECT_EQ(m_Top, lua_gettop(L));
        }

        void TearDown() override
        {
            EXPECT_EQ(m_Top, lua_gettop(L));
            ForgetScriptEngine();
            SetRenderingEnabled(true);
            qeScript::FinalizeContext(m_Context);
            qeScript::DeleteContext(m_Context);
            SystemMessageTest::TearDown();
        }

        // The error text of a chunk, or "" when it ran.
        std::string Run(const char* source)
        {
            std::string error;
            if (luaL_loadstring(L, source) != 0 || lua_pcall(L, 0, 0, 0) != 0)
            {
                error = lua_tostring(L, -1);
                lua_pop(L, 1);
            }
            return error;
        }

        qeScript::HContext m_Context = 0;
        lua_State*         L = 0;
        int                m_Top = 0;
    };
}

TEST_F(EngineScriptTest, PostedFromLua)
{
    EXPECT_EQ("", Run("msg.post('@system:', 'reboot', {arg1 = 'a.projectc', arg2 = '', arg3 = 'c'})"));
    Dispatch();
    EXPECT_EQ((std::vector<std::string>{"qeengine", "a.projectc"}), RebootArgs());

    EXPECT_EQ("", Run("msg.post('@system:', 'exit', {code = 3})"));
    Dispatch();
    EXPECT_EQ(3, m_Engine->m_ExitCode);
    EXPECT_EQ(RUN_RESULT_EXIT, m_Engine->m_RunResult);

    qeTest::LogCapture log;
    EXPECT_EQ("", Run("msg.post('@system:', 'exit_please', {code = 3})"));
    Dispatch();
    EXPECT_TRUE(log.Contains("Only system messages can be sent to the '@system' socket."));
}

TEST_F(EngineScriptTest, SysFunctions)
{
    // Added to the existing table.
    EXPECT_EQ("", Run("assert(type(sys.get_config_string) == 'function')"));

    struct Case
    {
        const char* m_Source;
        const char* m_Error;   // "" when it runs
    };
    const Case cases[] = {
        {"sys.set_render_enabled(1)", "Expected boolean as first argument"},
        {"sys.set_render_enabled()", "Expected boolean as first argument"},
        {"sys.set_engine_throttle('yes', 1)", "Expected boolean as first argument"},
        {"sys.set_engine_throttle(true)", "number expected"},
        {"sys.set_engine_throttle(true, 'soon')", "number expected"},
        {"sys.set_engine_throttle(false)", ""},
        {"sys.set_render_enabled(false)", ""},
    };
    for (const Case& c : cases)
    {
        std::string error = Run(c.m_Source);
        if (c.m_Error[0] == 0)
        {
            EXPECT_EQ("", error) << c.m_Source;
        }
        else
        {
            EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Source << ": " << error;
        }
    }
    EXPECT_FALSE(IsRenderingEnabled());
    EXPECT_FALSE(m_Engine->m_ThrottleEnabled);

    EXPECT_EQ("", Run("sys.set_engine_throttle(true, 2.5) sys.set_render_enabled(true)"));
    EXPECT_TRUE(IsRenderingEnabled());
    EXPECT_TRUE(m_Engine->m_ThrottleEnabled);
    EXPECT_EQ(2.5f, m_Engine->m_ThrottleCooldownMax);
    EXPECT_EQ(0.0f, m_Engine->m_ThrottleCooldown);

    // Disabling keeps the cooldown; after the engine is forgotten the
    // functions reach nothing.
    EXPECT_EQ("", Run("sys.set_engine_throttle(false)"));
    EXPECT_FALSE(m_Engine->m_ThrottleEnabled);
    EXPECT_EQ(2.5f, m_Engine->m_ThrottleCooldownMax);
    ForgetScriptEngine();
    EXPECT_EQ("", Run("sys.set_engine_throttle(true, 1)"));
    EXPECT_FALSE(m_Engine->m_ThrottleEnabled);
}

// sys.get_allocated_bytes follows what the process's allocator hands out (a
// block of 4 MiB in, then out again).
TEST_F(EngineScriptTest, AllocatedBytesFollowMalloc)
{
    auto bytes = [this]() {
        EXPECT_EQ("", Run("allocated = sys.get_allocated_bytes()"));
        lua_getglobal(L, "allocated");
        double value = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1.0;
        lua_pop(L, 1);
        return value;
    };
    const size_t size = 4u << 20;
    double before = bytes();
    EXPECT_GT(before, 0.0);
    char* volatile block = (char*)malloc(size);
    ASSERT_NE(nullptr, block);
    memset(block, 1, size);
    double during = bytes();
    free(block);
    double after = bytes();
    // Other threads of the test process allocate a little meanwhile.
    EXPECT_GT(during - before, 0.9 * size);
    EXPECT_LT(during - before, 1.1 * size);
    EXPECT_GT(during - after, 0.9 * size);
}

// sys.queue_key_press queues the HID code of a binding's key name; other
// names raise, a full queue or no engine gives false and an error line.
TEST_F(EngineScriptTest, QueueKeyPress)
{
    EXPECT_EQ("", Run("assert(sys.queue_key_press('KEY_X') == true) assert(sys.queue_key_press('KEY_ESC') == true)"));
    ASSERT_EQ(2u, m_Engine->m_KeyQueue.m_QueuedCount);
    EXPECT_EQ(qeHID::KEY_X, m_Engine->m_KeyQueue.m_Queued[0]);
    EXPECT_EQ(qeHID::KEY_ESC, m_Engine->m_KeyQueue.m_Queued[1]);

    const char* const bad[] = {"sys.queue_key_press('x')", "sys.queue_key_press('KEY_NOPE')",
                               "sys.queue_key_press('MOUSE_BUTTON_LEFT')", "sys.queue_key_press()",
                               "sys.queue_key_press({})"};
    for (const char* source : bad)
        EXPECT_NE("", Run(source)) << source;
    EXPECT_NE(std::string::npos, Run("sys.queue_key_press('KEY_NOPE')").find("'KEY_NOPE' is no key of the input bindings"));
    EXPECT_EQ(2u, m_Engine->m_KeyQueue.m_QueuedCount);

    qeTest::LogCapture log;
    EXPECT_EQ("", Run("for i = 3, 32 do assert(sys.queue_key_press('KEY_A')) end "
                      "assert(sys.queue_key_press('KEY_B') == false)"));
    EXPECT_TRUE(log.Contains("ERROR:ENGINE: sys.queue_key_press: 32 key presses wait already; KEY_B is not pressed"));
    ForgetScriptEngine();
    EXPECT_EQ("", Run("assert(sys.queue_key_press('KEY_X') == false)"));
    EXPECT_TRUE(log.Contains("sys.queue_key_press: no engine runs; KEY_X is not pressed"));
}
