#include "test_script.h"

#include "script/script_private.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace qeScriptTest;

namespace
{
    std::vector<std::string> SplitLines(const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size())
        {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // The frame lines of a logged error: the lines after "stack traceback:".
    std::vector<std::string> FrameLines(const std::string& body)
    {
        size_t header = body.find("stack traceback:\n");
        if (header == std::string::npos)
            return std::vector<std::string>();
        std::vector<std::string> lines = SplitLines(body.substr(header + 17));
        while (!lines.empty() && lines.back().empty())
            lines.pop_back();
        return lines;
    }

    std::string g_Traceback;
    uint32_t    g_TracebackSize = 0;

    // traceback() from a script: the crash handler's view of the Lua stack.
    int Traceback(lua_State* L)
    {
        std::vector<char> buffer(g_TracebackSize + 1, 'Z');
        qeScript::GetLuaTraceback(L, "Lua Callstack:\n", buffer.data(), g_TracebackSize);
        buffer[g_TracebackSize] = 0;
        g_Traceback.assign(buffer.data());
        return 0;
    }
}

TEST_F(ScriptTest, StringErrorIsLoggedOnceWithItsTraceback)
{
    int status = Run("local function fail()\n"
                     "  error('boom')\n"
                     "end\n"
                     "fail()\n");
    EXPECT_EQ(LUA_ERRRUN, status);
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("test:2: boom\n"
              "stack traceback:\n"
              "  [C]:-1: in function error\n"
              "  test:2: in function fail\n"
              "  test:4: in main chunk\n",
              Body(lines[0]));
}

TEST_F(ScriptTest, NonStringErrorsAreNamedByTheirType)
{
    struct Case
    {
        const char* m_Source;
        const char* m_Message;
    };
    const Case cases[] = {
        {"error({})", "(table)\nstack traceback:\n"},
        {"error(nil)", "(nil)\nstack traceback:\n"},
        {"error(12)", "test:1: 12\nstack traceback:\n"},
        {"error(setmetatable({}, {__tostring = function() return 'custom' end}))", "custom\nstack traceback:\n"},
        {"error(setmetatable({}, {__tostring = function() error('again') end}))", "(table)\nstack traceback:\n"},
        {"error(hash('named'))", "hash: [named]\nstack traceback:\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(0u, RunError(c.m_Source).find(c.m_Message)) << c.m_Source;
}

TEST_F(ScriptTest, ScriptErrorHandlerReceivesSourceMessageAndTraceback)
{
    ExpectRun("debug.__error_handler = function(source, message, traceback)\n"
              "  received = {source, message, traceback}\n"
              "end\n");
    EXPECT_EQ(0u, RunError("error('handled')").find("test:1: handled\n"));
    ExpectRun("assert(received[1] == 'lua')\n"
              "assert(received[2] == 'test:1: handled', received[2])\n"
              "assert(received[3]:find('^stack traceback:\\n'), received[3])\n");

    // A handler that fails is reported once, and not re-entered.
    ExpectRun("debug.__error_handler = function() calls = (calls or 0) + 1; error('handler broke') end");
    EXPECT_EQ(LUA_ERRRUN, Run("error('first')"));
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, Body(lines[0]).find("test:1: first\nstack traceback:\n"));
    EXPECT_EQ(0u, Body(lines[1]).find("In error handler: test:1: handler broke" "stack traceback:\n")) << Body(lines[1]);
    ExpectRun("assert(calls == 1)");

    // Anything but a function is refused with its own line.
    ExpectRun("debug.__error_handler = 42");
    EXPECT_EQ(LUA_ERRRUN, Run("error('second')"));
    lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("Registered error handler is not a function", Body(lines[1]));

    // Without a debug table nothing more happens.
    ExpectRun("debug.__error_handler = nil; saved_debug = debug; debug = nil");
    EXPECT_EQ(LUA_ERRRUN, Run("error('third')"));
    EXPECT_EQ(1u, TakeLines(qeLog::SEVERITY_ERROR).size());
    ExpectRun("debug = saved_debug");
}

TEST_F(ScriptTest, DeepStacksShowTheFirstAndLastLevels)
{
    // The number of levels of a failing call at recursion depth 0.
    ExpectRun("function recurse(n)\n"
              "  if n == 0 then error('deep') end\n"
              "  return recurse(n - 1) + 1\n"
              "end\n");
    size_t base = FrameLines(RunError("recurse(0)")).size();
    ASSERT_GE(base, 3u);

    struct Case
    {
        size_t m_Levels;
        bool   m_Abbreviated;
    };
    const Case cases[] = {{12, false}, {22, false}, {23, true}, {100 + base, true}};
    for (const Case& c : cases)
    {
        std::string source = "recurse(" + std::to_string(c.m_Levels - base) + ")";
        std::vector<std::string> frames = FrameLines(RunError(source.c_str()));
        if (!c.m_Abbreviated)
        {
            EXPECT_EQ(c.m_Levels, frames.size()) << source;
            continue;
        }
        ASSERT_EQ(22u, frames.size()) << source;
        EXPECT_EQ("  ...", frames[11]) << source;
        EXPECT_EQ("  [C]:-1: in function error", frames[0]);
        EXPECT_EQ("  test:1: in main chunk", frames[21]);
        for (size_t i = 0; i < frames.size(); ++i)
        {
            if (i != 11)
            {
                EXPECT_EQ(std::string::npos, frames[i].find("...")) << i;
            }
        }
    }
}

TEST_F(ScriptTest, BadScriptsLeaveTheEngineRunning)
{
    // A chunk that does not compile never runs.
    EXPECT_EQ(LUA_ERRSYNTAX, Run("x = = 1"));
    std::string error = RunError("assert(loadstring('x = = 1'))");
    EXPECT_NE(std::string::npos, error.find("unexpected symbol")) << error;
    EXPECT_NE(std::string::npos, error.find("stack traceback:\n")) << error;

    // Unbounded recursion.
    int status = Run("local function f() return 1 + f() end\nf()");
    EXPECT_NE(0, status);
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines[0].m_Line.find("stack overflow")) << lines[0].m_Line;

    ExpectRun("assert(1 + 1 == 2)");
}

TEST_F(ScriptTest, SuccessfulCallsReturnTheirResults)
{
    ExpectRun("function pair(a) return a, a * 2 end");
    lua_getglobal(L, "pair");
    lua_pushinteger(L, 21);
    EXPECT_EQ(0, qeScript::PCall(L, 1, 2));
    EXPECT_EQ(m_Top + 2, lua_gettop(L));
    EXPECT_EQ(21, lua_tointeger(L, -2));
    EXPECT_EQ(42, lua_tointeger(L, -1));
    lua_pop(L, 2);

    // On failure the function and its arguments are gone.
    lua_getglobal(L, "error");
    lua_pushliteral(L, "failed");
    lua_pushinteger(L, 0);
    EXPECT_EQ(LUA_ERRRUN, qeScript::PCall(L, 2, LUA_MULTRET));
    EXPECT_EQ(m_Top, lua_gettop(L));
    EXPECT_EQ(0u, Body(TakeLines(qeLog::SEVERITY_ERROR)[0]).find("failed\nstack traceback:\n"));
}

TEST_F(ScriptTest, CrashHandlerTracebackIsCutCleanly)
{
    Register("traceback", Traceback);

    g_TracebackSize = 4096;
    ExpectRun("local function inner() traceback() end\ninner()");
    EXPECT_EQ("Lua Callstack:\n"
              "  test:1: in function inner\n"
              "  test:2: in main chunk\n",
              g_Traceback);

    // The 15-character header does not fit into 40 - 28 bytes.
    g_TracebackSize = 40;
    ExpectRun("traceback()");
    EXPECT_EQ("  ... (traceback truncated)\n", g_Traceback);

    // A line that does not fit is replaced by the truncation line, cut to the room left.
    g_TracebackSize = 50;
    ExpectRun("traceback()");
    EXPECT_EQ("Lua Callstack:\n  ... (traceback truncated)\n", g_Traceback);
    g_TracebackSize = 20;
    ExpectRun("traceback()");
    EXPECT_EQ(std::string("  ... (traceback truncated)\n").substr(0, 19), g_Traceback);

    // Nothing is written into a buffer of 0 bytes.
    g_TracebackSize = 0;
    ExpectRun("traceback()");
    EXPECT_EQ("", g_Traceback);
    char untouched[4] = {'Z', 'Z', 'Z', 0};
    qeScript::GetLuaTraceback(L, "Lua Callstack:\n", untouched, 0);
    EXPECT_STREQ("ZZZ", untouched);

    // No Lua code running: no frame, no header.
    char empty[64] = "junk";
    qeScript::GetLuaTraceback(L, "Lua Callstack:\n", empty, sizeof(empty));
    EXPECT_STREQ("", empty);
}

TEST_F(ScriptTest, CoroutineStacksAreWalkedFromTheirTop)
{
    ExpectRun("co = coroutine.create(function()\n"
              "  local function inner() coroutine.yield() end\n"
              "  inner()\n"
              "end)\n"
              "coroutine.resume(co)\n");
    // The coroutine in slot 1 is the one walked; anything else there is not.
    // (An empty stack of its own, as a C function's frame would have: the
    // main thread's first slot holds the context's message handler.)
    lua_State* frame = lua_newthread(L);
    lua_getglobal(frame, "co");
    lua_State* co = lua_tothread(frame, -1);
    int offset = -1;
    EXPECT_EQ(co, qeScript::GetThread(frame, &offset));
    EXPECT_EQ(1, offset);
    lua_pushnil(frame);
    lua_replace(frame, 1);
    EXPECT_EQ(frame, qeScript::GetThread(frame, &offset));
    EXPECT_EQ(0, offset);
    lua_pop(L, 1);

    // From a function whose first argument is the coroutine.
    Register("walk", [](lua_State* L) -> int {
        int offset = -1;
        lua_State* thread = qeScript::GetThread(L, &offset);
        lua_pushboolean(L, offset == 1 && thread == lua_tothread(L, 1));
        lua_setglobal(L, "found");
        char buffer[1024];
        qeScript::GetLuaTraceback(L, "stack:\n", buffer, sizeof(buffer));
        lua_pushstring(L, buffer);
        return 1;
    });
    ExpectRun("text = walk(co)\n"
              "assert(found)\n"
              "assert(text == 'stack:\\n  [C]:-1: in function yield\\n  test:2: in function inner\\n  test:3: in function <test:1>\\n', text)\n");
}

TEST_F(ScriptTest, FunctionInfoNamesTheChunkWithoutItsMarker)
{
    const char* source = "\nreturn function() end";
    ASSERT_EQ(0, luaL_loadbuffer(L, source, strlen(source), "@scripts/file.lua"));
    ASSERT_EQ(0, qeScript::PCall(L, 0, 1));
    qeScript::LuaFunctionInfo info;
    ASSERT_TRUE(qeScript::GetLuaFunctionInfo(L, -1, &info));
    EXPECT_STREQ("scripts/file.lua", info.m_FileName);
    EXPECT_EQ(2, info.m_LineNumber);
    EXPECT_EQ(nullptr, info.m_OptionalName);
    lua_pop(L, 1);
}

namespace
{
    bool g_FailAllocations = false;

    void* FailingAllocator(void* user_data, void* block, size_t old_size, size_t new_size)
    {
        if (new_size == 0)
        {
            free(block);
            return 0;
        }
        if (g_FailAllocations && new_size > old_size)
            return 0;
        return realloc(block, new_size);
    }

    int FailAllocations(lua_State* L)
    {
        g_FailAllocations = true;
        return 0;
    }
}

TEST_F(ScriptTest, MemoryErrorIsLoggedAndTheStackRestored)
{
    lua_State* state = lua_newstate(FailingAllocator, 0);
    ASSERT_NE(nullptr, state);
    luaL_openlibs(state);
    lua_register(state, "fail_allocations", FailAllocations);
    const char* source = "fail_allocations()\nlocal t = {}\nfor i = 1, 1e6 do t[i] = {} end";
    ASSERT_EQ(0, luaL_loadbuffer(state, source, strlen(source), "=memory"));
    lua_pushinteger(state, 1);
    lua_insert(state, 1);   // something below the function that must survive
    {
        qeScript::LuaStackCheck check(state, __FILE__, __LINE__, -1);
        EXPECT_EQ(LUA_ERRMEM, qeScript::PCall(state, 0, 0));
    }
    g_FailAllocations = false;
    EXPECT_EQ(1, lua_gettop(state));
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("Lua memory allocation error.", Body(lines[0]));

    // Memory running out inside the message handler is reported the same way.
    const char* failing_handler = "local message = 'boom'\nfail_allocations()\nerror(message, 0)";
    ASSERT_EQ(0, luaL_loadbuffer(state, failing_handler, strlen(failing_handler), "=handler"));
    EXPECT_EQ(LUA_ERRMEM, qeScript::PCall(state, 0, 0));
    g_FailAllocations = false;
    EXPECT_EQ(1, lua_gettop(state));
    lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("Lua memory allocation error.", Body(lines[0]));
    lua_close(state);
}

namespace
{
    struct CallOutcome
    {
        int         m_Status;
        std::string m_Values;   // the results, joined by ","
        std::string m_Error;    // the logged error up to the frame of probe
    };

    // probe(argument) through qeScript::PCall on the given thread, with two
    // results or all of them; the thread's stack must come back as it was
    // apart from the results, which are read and popped.
    CallOutcome CallProbe(lua_State* thread, const char* argument, int nresults)
    {
        CallOutcome outcome;
        int top = lua_gettop(thread);
        lua_getglobal(thread, "probe");
        lua_pushstring(thread, argument);
        outcome.m_Status = qeScript::PCall(thread, 1, nresults);
        int results = lua_gettop(thread) - top;
        for (int i = 1; i <= results; ++i)
        {
            outcome.m_Values += i > 1 ? "," : "";
            outcome.m_Values += lua_tostring(thread, top + i);
        }
        lua_settop(thread, top);
        return outcome;
    }

    std::vector<CallOutcome>* g_Outcomes = 0;

    // call_probe(): the same calls made from inside a C function's frame.
    int CallProbeFromC(lua_State* L)
    {
        g_Outcomes->push_back(CallProbe(L, "fine", 2));
        g_Outcomes->push_back(CallProbe(L, "fine", LUA_MULTRET));
        g_Outcomes->push_back(CallProbe(L, "fail", 2));
        return 0;
    }
}

TEST_F(ScriptTest, HandlerSlotAndGeneralPathGiveTheSameResults)
{
    // The context keeps the message handler in the main thread's first slot,
    // and on this build the check reads that slot without the Lua API.
    ASSERT_GE(m_Top, 1);
    EXPECT_EQ(&qeScript::BacktraceErrorHandler, lua_tocfunction(L, 1));
    EXPECT_TRUE(qeScript::HandlerSlotIsReadDirectly());

    ExpectRun("function probe(x)\n"
              "  if x == 'fail' then error('boom') end\n"
              "  return x, x .. '!', 3\n"
              "end\n");
    Register("call_probe", CallProbeFromC);
    const char* const expected_error = "test:2: boom\n"
                                       "stack traceback:\n"
                                       "  [C]:-1: in function error\n"
                                       "  test:2: in function <test:1>\n";

    std::vector<CallOutcome> outcomes;
    g_Outcomes = &outcomes;
    auto run_all = [&](lua_State* thread) {
        outcomes.push_back(CallProbe(thread, "fine", 2));
        outcomes.push_back(CallProbe(thread, "fine", LUA_MULTRET));
        outcomes.push_back(CallProbe(thread, "fail", 2));
    };
    // Base level of the main thread: the slot is used.
    run_all(L);
    // The slot overwritten, also by another closure of the same function:
    // the general path.
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    lua_replace(L, 1);
    run_all(L);
    lua_pushcfunction(L, qeScript::BacktraceErrorHandler);
    lua_replace(L, 1);
    run_all(L);
    lua_replace(L, 1);
    // A coroutine's own stack, and the frame of a C function called from Lua.
    lua_State* thread = lua_newthread(L);
    run_all(thread);
    lua_pop(L, 1);
    ExpectRun("call_probe()");
    g_Outcomes = 0;

    ASSERT_EQ(15u, outcomes.size());
    for (size_t i = 0; i < outcomes.size(); i += 3)
    {
        EXPECT_EQ(0, outcomes[i].m_Status) << i;
        EXPECT_EQ("fine,fine!", outcomes[i].m_Values) << i;
        EXPECT_EQ(0, outcomes[i + 1].m_Status) << i;
        EXPECT_EQ("fine,fine!,3", outcomes[i + 1].m_Values) << i;
        EXPECT_EQ(LUA_ERRRUN, outcomes[i + 2].m_Status) << i;
        EXPECT_EQ("", outcomes[i + 2].m_Values) << i;
    }
    EXPECT_EQ(&qeScript::BacktraceErrorHandler, lua_tocfunction(L, 1));

    // One error line per failed call, the same text on every path.
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(5u, lines.size());
    for (const CapturedLine& line : lines)
        EXPECT_EQ(0u, Body(line).find(expected_error)) << Body(line);
}
