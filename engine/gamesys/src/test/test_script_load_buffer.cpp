// sys.load_buffer and sys.load_buffer_async from the caller's game-object
// script: files through the mounts and then the file system, missing and
// empty files, two requests of one path, a script deleted before its
// callback, and what becomes of the requests and their buffers.
#include "test_gamesys_script.h"

#include <qesdk/gamesys/script_buffer.h>
#include <qesdk/gamesys/script_load_buffer.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/job_system.h>
#include <qetest/files.h>

#include "gameobject/gameobject_script_private.h"

namespace
{
    using namespace qeGameSystemTest;

    // Fixture that registers the buffer and sys modules against a job context the test drives by
    // hand. A request then advances in separate steps: Lua queues it, qeJobSystem::Update runs its
    // job, and ScriptSysGameSysUpdate calls back and frees it. Tests stop between these steps to
    // look at a request in a given state.
    class ScriptLoadBufferTest : public GameSystemScriptTest
    {
    protected:
        qeJobSystem::JobContext* m_Jobs = 0;
        // Not mounted in the factory, so files in here are reached only by their full path,
        // through the fallback to the file system.
        qeTest::TempDir          m_Dir{"qe_load_buffer"};

        void SetUp() override
        {
            // Created before the base fixture and deleted after it in TearDown, so whatever the
            // base creates or destroys runs while the buffer context exists.
            qeBuffer::NewContext();
            GameSystemScriptTest::SetUp();
            // A fatal failure in the base SetUp returns only from that function, so it has to be
            // checked here before L and m_Factory are used.
            if (HasFatalFailure())
                return;
            // No worker: the jobs run inside qeJobSystem::Update, so a test
            // decides when a read happens.
            qeJobSystem::ContextParams job_params = {};
            m_Jobs = qeJobSystem::NewContext(&job_params);
            ASSERT_NE(nullptr, m_Jobs);
            ScriptModuleContext modules;
            modules.m_LuaState = L;
            modules.m_Factory = m_Factory;
            modules.m_JobContext = m_Jobs;
            ScriptBufferRegister(modules);
            // Measured after ScriptBufferRegister, so the check covers the sys registration alone:
            // it must leave the Lua stack at the height it found.
            int top = lua_gettop(L);
            ScriptSysGameSysRegister(modules);
            EXPECT_EQ(top, lua_gettop(L));
            LoadAndInit();
        }

        void TearDown() override
        {
            if (L)
            {
                // Lua finalizes userdata in one cycle and can free its memory only in a later one,
                // hence two. This runs before the module and the buffer context go away.
                RunLua(L, "collectgarbage() collectgarbage()");
                // Must come before the job context is deleted, because requests may still have
                // jobs in it. It also has to tolerate a second call, since
                // FinalizeFreesRequestsInEveryState has already called it once by the time it gets
                // here.
                ScriptSysGameSysFinalize();
                EXPECT_EQ(0u, GetLoadBufferRequestCount());
            }
            if (m_Jobs)
                qeJobSystem::DeleteContext(m_Jobs);
            m_Jobs = 0;
            GameSystemScriptTest::TearDown();
            qeBuffer::DeleteContext();
        }

        // Runs Lua as the caller's script, so callbacks bind to it.
        std::string RunAsCaller(const std::string& code)
        {
            uint32_t type_index = 0;
            void* component = 0;
            // The text is not empty, so a missing caller fails every check that expects "" instead
            // of passing as a successful run.
            if (GetComponent(Find("/caller"), qeHashString64("script"), &type_index, &component, 0) != RESULT_OK)
                return "no caller";
            lua_rawgeti(L, LUA_REGISTRYINDEX, ((ScriptInstance*)component)->m_InstanceReference);
            qeScript::SetInstance(L);
            std::string error = RunLua(L, code);
            // RunLua hands an error back as text, so this reset is reached even when the code
            // raised one. Later plain RunLua calls therefore run without an instance, which the
            // last callback check of the async test depends on.
            lua_pushnil(L);
            qeScript::SetInstance(L);
            return error;
        }

        // The jobs run and finish, then the module dispatches.
        void Frame()
        {
            // Jobs go first so that a read finished here is dispatched by the module update of the
            // same frame; the other way round, the callback would wait for the next call.
            qeJobSystem::Update(m_Jobs, 1000000);
            ScriptSysGameSysUpdate();
        }

        // Lua: the bytes of the buffer in `name` as a string.
        static std::string BytesOf(const std::string& name)
        {
            // Builds an expression, not a statement: a function called on the spot, so the result
            // can be placed inside an assert. `name` may be any Lua expression, such as
            // "a.buffer". Collecting string.char values keeps zero bytes in the result.
            return "(function(b) local s = buffer.get_stream(b, 'data') local t = {} "
                   "for i = 1, #s do t[i] = string.char(s[i]) end return table.concat(t) end)(" + name + ")";
        }
    };

    TEST_F(ScriptLoadBufferTest, LoadsAtOnceFromTheMountsThenTheFileSystem)
    {
        static const char mounted[] = "mounted bytes";
        // The size leaves out the terminating zero of the literal: the array has 14 bytes and the
        // file 13.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddFile(m_Factory, "/data/level.bin", sizeof(mounted) - 1, mounted));
        // The explicit length of 8 keeps the zero byte in the middle; without it the string would
        // end after "out".
        qeTest::WriteFile(m_Dir / "/outside.bin", std::string("out\0side", 8));
        qeTest::WriteFile(m_Dir / "/empty.bin", "");
        const std::string outside = m_Dir.m_Path + "/outside.bin";
        const std::string empty = m_Dir.m_Path + "/empty.bin";

        // The doubled backslash lets Lua read the zero byte escape itself. The error search passes
        // true for plain matching, because the dots, parentheses and minus in the message are
        // pattern characters in Lua. An empty file is a success with a buffer of length 0, while a
        // missing one raises an error.
        EXPECT_EQ("", RunAsCaller("local b = sys.load_buffer('/data/level.bin')\n"
                                  "assert(" + BytesOf("b") + " == 'mounted bytes')\n"
                                  "local o = sys.load_buffer('" + outside + "')\n"
                                  "assert(#o == 8 and " + BytesOf("o") + " == 'out\\0side')\n"
                                  "assert(#sys.load_buffer('" + empty + "') == 0)\n"
                                  "local ok, err = pcall(sys.load_buffer, '/no/such/file.bin')\n"
                                  "assert(not ok and err:find('sys.load_buffer failed to load the resource (code=-3)', 1, true), err)\n"
                                  "assert(not pcall(sys.load_buffer))\n"
                                  "assert(not pcall(sys.load_buffer, {}))\n"));
        EXPECT_EQ("", RunAsCaller("assert(sys.REQUEST_STATUS_FINISHED == 2 and sys.REQUEST_STATUS_ERROR_IO_ERROR == -2)\n"
                                  "assert(sys.REQUEST_STATUS_ERROR_NOT_FOUND == -1)\n"));
    }

    TEST_F(ScriptLoadBufferTest, AsyncLoadsCallBackInALaterFrame)
    {
        static const char mounted[] = "abc";
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddFile(m_Factory, "/a.bin", 3, mounted));
        qeTest::WriteFile(m_Dir / "/empty.bin", "");
        const std::string empty = m_Dir.m_Path + "/empty.bin";

        qeTest::LogCapture log;
        // `results` and the handles are globals so that a later chunk can read them. The closing
        // assert shows that no callback runs inside the call itself, not even for the missing
        // file.
        EXPECT_EQ("", RunAsCaller("results = {}\n"
                                  "local function done(self, handle, result) results[handle] = result end\n"
                                  "first = sys.load_buffer_async('/a.bin', done)\n"
                                  "second = sys.load_buffer_async('/a.bin', done)\n"
                                  "missing = sys.load_buffer_async('/missing.bin', done)\n"
                                  "empty = sys.load_buffer_async('" + empty + "', done)\n"
                                  "assert(first ~= 0 and second ~= 0 and missing ~= 0 and empty ~= 0)\n"
                                  "assert(first ~= second and second ~= missing and missing ~= empty)\n"
                                  "assert(next(results) == nil)\n"));
        // Each comparison adds 0 or 1. Only the second request for '/a.bin' finds the path
        // pending, so the total is 1.
        size_t warnings = 0;
        for (const std::string& line : log.Take())
            warnings += line.find("sys.load_buffer_async called with path '/a.bin' that is already pending") != std::string::npos;
        EXPECT_EQ(1u, warnings);
        // The repeated path is warned about but not merged: it counts as a request of its own, and
        // below it gets a buffer of its own.
        EXPECT_EQ(4u, GetLoadBufferRequestCount());
        Frame();
        EXPECT_EQ(0u, GetLoadBufferRequestCount());
        EXPECT_EQ("", RunAsCaller("local a, b = results[first], results[second]\n"
                                  "assert(a.status == sys.REQUEST_STATUS_FINISHED and b.status == sys.REQUEST_STATUS_FINISHED)\n"
                                  "assert(a.buffer ~= b.buffer)\n"
                                  "assert(" + BytesOf("a.buffer") + " == 'abc' and " + BytesOf("b.buffer") + " == 'abc')\n"
                                  "assert(results[missing].status == sys.REQUEST_STATUS_ERROR_NOT_FOUND and results[missing].buffer == nil)\n"
                                  "assert(results[empty].status == sys.REQUEST_STATUS_FINISHED and #results[empty].buffer == 0)\n"));

        const char* errors[] = {
            "sys.load_buffer_async('/a.bin')",
            "sys.load_buffer_async('/a.bin', 5)",
            "sys.load_buffer_async(nil, function() end)",
        };
        for (const char* code : errors)
            EXPECT_NE("", RunAsCaller(code)) << code;
        EXPECT_NE(std::string::npos, RunAsCaller("sys.load_buffer_async('/a.bin', 5)").find("sys.load_buffer_async failed to create callback"));
        EXPECT_NE(std::string::npos, RunLua(L, "sys.load_buffer_async('/a.bin', function() end)").find("sys.load_buffer_async failed to create callback"))
            << "outside a script instance no callback can be made";
        // Calls that fail on the callback must not leave a request behind, although their path is
        // valid.
        EXPECT_EQ(0u, GetLoadBufferRequestCount());
    }

    // The buffer of a request finished for a script that is gone is made
    // before dispatch; nobody receives it, so the update destroys it.
    TEST_F(ScriptLoadBufferTest, DeletedScriptGetsNoCallbackAndItsBufferIsFreed)
    {
        static const char mounted[] = "abc";
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddFile(m_Factory, "/a.bin", 3, mounted));
        EXPECT_EQ("", RunAsCaller("called = false\n"
                                  "pending = sys.load_buffer_async('/a.bin', function() called = true end)\n"));
        lua_getglobal(L, "pending");
        uint32_t handle = (uint32_t)lua_tointeger(L, -1);
        lua_pop(L, 1);
        // Only the jobs run, not the module update, so the request is finished and owns a buffer
        // but has not been dispatched.
        qeJobSystem::Update(m_Jobs, 1000000);
        qeBuffer::HBuffer buffer = GetLoadBufferRequestBuffer(handle);
        ASSERT_NE(0u, buffer);
        EXPECT_TRUE(qeBuffer::IsIntact(buffer));

        // Both calls come before the module update, so the dispatch meets a finished request whose
        // script no longer exists.
        Delete(m_Collection, Find("/caller"), false);
        PostUpdate(m_Collection);
        qeTest::LogCapture log;
        ScriptSysGameSysUpdate();
        // Uses RunLua because "/caller" is gone; `called` is a global and so outlives the script
        // instance.
        EXPECT_EQ("", RunLua(L, "assert(called == false)"));
        EXPECT_EQ(0u, GetLoadBufferRequestCount());
        EXPECT_FALSE(qeBuffer::IsIntact(buffer));
        EXPECT_FALSE(log.Contains("Failed to setup sys.load_buffer_async callback")) << "a callback that is gone is skipped quietly";
    }

    // Shutdown with requests still queued or finished frees them all.
    TEST_F(ScriptLoadBufferTest, FinalizeFreesRequestsInEveryState)
    {
        static const char mounted[] = "abc";
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddFile(m_Factory, "/a.bin", 3, mounted));
        EXPECT_EQ("", RunAsCaller("sys.load_buffer_async('/a.bin', function() end)"));
        qeJobSystem::Update(m_Jobs, 1000000);
        EXPECT_EQ("", RunAsCaller("for i = 1, 9 do sys.load_buffer_async('/a.bin', function() end) end"));
        // One request whose job has run but was never dispatched, plus nine still queued, makes
        // 10. Sharing a path does not reduce the count.
        EXPECT_EQ(10u, GetLoadBufferRequestCount());
        ScriptSysGameSysFinalize();
        EXPECT_EQ(0u, GetLoadBufferRequestCount());
        // Completions delivered after the module went find nothing.
        qeJobSystem::Update(m_Jobs, 1000000);
    }
}
