/*
 * Exercises the current script instance of a Lua state: what it answers through its metatable
 * functions, the context table behind it, and the callbacks it owns. Most tests make an instance
 * current, run a short Lua chunk or call the qeScript functions directly, then check the results,
 * the captured log lines, the reference count and which instance is current afterwards. Lua code
 * reaches the native side through small registered functions, and the callback they create is
 * handed to the test body in one file-level pointer. That pointer is cleared before each fixture
 * test, and a callback has to be created while its intended owner is current.
 */
#include "test_script.h"

#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "script/script_private.h"

using namespace qeScriptTest;

namespace
{
    // Does not own the callback: a test releases it with DestroyCallback, and the next
    // register_callback call that returns overwrites the pointer, null included.
    qeScript::ScriptCallback* g_Callback = 0;

    // register_callback(fn) -> whether a callback was made; kept in g_Callback.
    int RegisterCallback(lua_State* L)
    {
        // A value that is not a function raises a Lua error in this call, so the assignment is
        // skipped. The other creation failures return null, which the script sees as false.
        g_Callback = qeScript::CreateCallback(L, 1);
        lua_pushboolean(L, g_Callback != 0);
        return 1;
    }

    // current_url() -> the current instance's address (raises without one).
    int CurrentURL(lua_State* L)
    {
        qeMessage::URL url;
        qeScript::CheckInstanceURL(L, &url);
        qeScript::PushURL(L, url);
        return 1;
    }

    // context_value(key) -> the current instance's context-table value.
    int ContextValue(lua_State* L)
    {
        // Leaves exactly one value, padding with nil if the script passed none, so the key is on
        // top of the stack where GetInstanceContextValue takes it. The value found replaces the
        // key and becomes the result.
        lua_settop(L, 1);
        qeScript::GetInstanceContextValue(L);
        return 1;
    }

    // Argument pusher for InvokeCallback, which places self ahead of these two values. user_data
    // must be a null-terminated string; "two" reaches the Lua function as a = 1, b = 'two'.
    void PushTwoArguments(lua_State* L, void* user_data)
    {
        lua_pushinteger(L, 1);
        lua_pushstring(L, (const char*)user_data);
    }

    class ScriptInstanceTest : public ScriptTest
    {
    protected:
        void SetUp() override
        {
            ScriptTest::SetUp();
            // The pointer is shared by the whole program run, so a callback left by an earlier
            // test must not be seen by this one.
            g_Callback = 0;
            Register("register_callback", RegisterCallback);
            Register("current_url", CurrentURL);
        }

        // Whether the current instance is the userdata in the global name.
        bool CurrentIs(const char* name)
        {
            // The instance ends up at -2 and the global at -1. The raw comparison tests identity
            // without running an __eq metamethod, and both values are popped so the check leaves
            // the stack as it was.
            qeScript::GetInstance(L);
            lua_getglobal(L, name);
            bool same = lua_rawequal(L, -1, -2) != 0;
            lua_pop(L, 2);
            return same;
        }

        void MakeCurrent(const char* name)
        {
            // SetInstance takes the value on top of the stack, so an unset name would make nil
            // current.
            lua_getglobal(L, name);
            qeScript::SetInstance(L);
        }

        // Makes a new instance current and also keeps it in a global.
        TestInstance* CurrentInstanceAs(const char* name, InstanceKind kind = KIND_SCRIPT, const char* path = "/owner")
        {
            TestInstance* instance = PushInstance(kind, "main", path, "script");
            // setglobal uses up the copy and leaves the original for SetInstance. The global also
            // keeps the userdata reachable once another instance becomes current, which matters in
            // tests that run the collector.
            lua_pushvalue(L, -1);
            lua_setglobal(L, name);
            qeScript::SetInstance(L);
            return instance;
        }
    };
}

// With nothing current, the native lookups report failure by their return value, while the
// Lua-facing URL check raises an error.
TEST_F(ScriptInstanceTest, NoCurrentInstance)
{
    qeScript::GetInstance(L);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
    EXPECT_FALSE(qeScript::IsInstanceValid(L));
    EXPECT_EQ(nullptr, qeScript::GetInstancePointer(L));
    qeMessage::URL url;
    EXPECT_FALSE(qeScript::GetURL(L, &url));
    // A marker value: a failed ResolvePath must leave the output as it was, so 77 has to survive
    // the call.
    qeHash64 hash = 77;
    EXPECT_FALSE(qeScript::ResolvePath(L, "go", 2, &hash));
    EXPECT_EQ(77u, hash);
    uintptr_t user_data = 0;
    EXPECT_FALSE(qeScript::GetUserData(L, &user_data, m_InstanceTypes[KIND_SCRIPT]));
    // Position 0 means the error starts with this text, including the chunk name and line; more
    // text may follow it.
    EXPECT_EQ(0u, RunError("current_url()").find("test:1: No URL could be found in the current script environment.\n"));
}

// Checks each native lookup against the TestInstance behind the current userdata, then the cases
// of another kind of instance and of none.
TEST_F(ScriptInstanceTest, TheCurrentInstanceAnswersItsProtocol)
{
    TestInstance* instance = SetCurrentInstance(KIND_SCRIPT, "main", "/go", "script");
    EXPECT_TRUE(qeScript::IsInstanceValid(L));
    // The flag is read at the time of the call, so validity changes without making the instance
    // current again.
    instance->m_Valid = false;
    EXPECT_FALSE(qeScript::IsInstanceValid(L));
    instance->m_Valid = true;

    // The userdata block holds a pointer to the TestInstance, not the object itself, hence the
    // extra indirection.
    EXPECT_EQ(instance, *(TestInstance**)qeScript::GetInstancePointer(L));
    uintptr_t user_data = 0;
    EXPECT_TRUE(qeScript::GetUserData(L, &user_data, m_InstanceTypes[KIND_SCRIPT]));
    EXPECT_EQ((uintptr_t)instance, user_data);
    // The type must match too: the same instance asked for as a render script gives no user data.
    EXPECT_FALSE(qeScript::GetUserData(L, &user_data, m_InstanceTypes[KIND_RENDER]));

    qeMessage::URL url;
    ASSERT_TRUE(qeScript::GetURL(L, &url));
    EXPECT_EQ(0, memcmp(&url, &instance->m_URL, sizeof(url)));
    qeHash64 hash = 0;
    EXPECT_TRUE(qeScript::ResolvePath(L, "child", 5, &hash));
    // The relative name "child" gains a leading slash before it is hashed, so the result equals
    // the hash of "/child".
    EXPECT_EQ(qeHashString64("/child"), hash);
    ExpectRun("assert(current_url() == current_url() and current_url().path == hash('/go'))");

    qeScript::GetInstance(L);
    EXPECT_TRUE(qeScript::GetMetaFunction(L, -1, "__get_url", 9));
    EXPECT_TRUE(lua_isfunction(L, -1));
    lua_pop(L, 1);
    // A failed lookup pushes nothing. After this one and the one on the integer, the stack holds
    // just the instance and the integer, which the final pop of two removes.
    EXPECT_FALSE(qeScript::GetMetaFunction(L, -1, "__missing", 9));
    lua_pushinteger(L, 1);
    EXPECT_FALSE(qeScript::GetMetaFunction(L, -1, "__get_url", 9));
    lua_pop(L, 2);

    // A render script instance has no user data function.
    SetCurrentInstance(KIND_RENDER);
    EXPECT_TRUE(qeScript::IsInstanceValid(L));
    EXPECT_FALSE(qeScript::GetUserData(L, &user_data, m_InstanceTypes[KIND_RENDER]));

    lua_pushnil(L);
    qeScript::SetInstance(L);
    EXPECT_EQ(nullptr, qeScript::GetInstancePointer(L));

    // Walks the whole enum, so a value added without a name string fails here; the count itself
    // has no name.
    for (int i = 0; i < qeScript::INSTANCE_META_COUNT; ++i)
        EXPECT_NE(nullptr, qeScript::InstanceMetaFunctionToString((qeScript::InstanceMetaFunction)i)) << i;
    EXPECT_STREQ("__resolve_path", qeScript::InstanceMetaFunctionToString(qeScript::INSTANCE_META_RESOLVE_PATH));
    EXPECT_EQ(nullptr, qeScript::InstanceMetaFunctionToString(qeScript::INSTANCE_META_COUNT));
}

// Ids come from a counter that is stepped before it is returned. The value -1 is skipped because a
// callback record carries it once its owner is found dead, so no live script may have it.
TEST(ScriptUniqueId, NeverHandsOutMinusOne)
{
    struct Case
    {
        int32_t m_Counter;
        int32_t m_Next;
    };
    // From -3 the next id is -2, but from -2 the step would give -1, so 0 comes out instead.
    // INT32_MAX wraps round to INT32_MIN.
    const Case cases[] = {{0, 1}, {41, 42}, {-3, -2}, {-2, 0}, {INT32_MAX, INT32_MIN}};
    for (const Case& c : cases)
    {
        qeScript::SetUniqueScriptIdCounter(c.m_Counter);
        EXPECT_EQ(c.m_Next, qeScript::NewUniqueScriptId()) << c.m_Counter;
    }
    // The counter is global state, so it is put back to keep later tests from carrying on at
    // INT32_MIN.
    qeScript::SetUniqueScriptIdCounter(0);
}

// Covers the context table functions twice without a table, where they must fail quietly, and then
// with one.
TEST_F(ScriptInstanceTest, ContextTableOfTheCurrentInstance)
{
    // Without a context table (no instance, or the render script's kind).
    for (int round = 0; round < 2; ++round)
    {
        if (round == 1)
            SetCurrentInstance(KIND_RENDER);
        qeScript::GetInstanceContextTable(L);
        EXPECT_TRUE(lua_isnil(L, -1));
        lua_pop(L, 1);
        lua_pushliteral(L, "value");
        // The value is popped even though no reference could be made, so callers need no separate
        // clean-up on failure.
        EXPECT_EQ(LUA_NOREF, qeScript::RefInInstance(L));
        lua_pushliteral(L, "key");
        lua_pushliteral(L, "value");
        EXPECT_FALSE(qeScript::SetInstanceContextValue(L));
        lua_pushliteral(L, "key");
        qeScript::GetInstanceContextValue(L);
        EXPECT_TRUE(lua_isnil(L, -1));
        lua_pop(L, 1);
        // The reference 1 is arbitrary here: without a table, resolving gives nil and releasing
        // does nothing.
        qeScript::ResolveInInstance(L, 1);
        EXPECT_TRUE(lua_isnil(L, -1));
        lua_pop(L, 1);
        qeScript::UnrefInInstance(L, 1);
        lua_pushliteral(L, "value");
        EXPECT_EQ(LUA_NOREF, qeScript::RefMessageCallbackInInstance(L));
        // Returns false yet still pushes nil, so the caller has one value to pop whatever the
        // outcome.
        EXPECT_FALSE(qeScript::ResolveMessageCallbackInInstance(L, 1));
        EXPECT_TRUE(lua_isnil(L, -1));
        lua_pop(L, 1);
        EXPECT_FALSE(qeScript::UnrefMessageCallbackInInstance(L, 1));
        // Balances the whole round: failed calls must use up their arguments just as successful
        // ones do.
        EXPECT_EQ(m_Top, lua_gettop(L));
    }

    TestInstance* instance = SetCurrentInstance(KIND_SCRIPT);
    qeScript::GetInstanceContextTable(L);
    // The instance keeps its table in the registry under this reference; the raw comparison shows
    // that the lookup returns that same table and not a copy.
    lua_rawgeti(L, LUA_REGISTRYINDEX, instance->m_ContextTableRef);
    EXPECT_TRUE(lua_istable(L, -1));
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_pop(L, 2);

    lua_pushliteral(L, "stored");
    int reference = qeScript::RefInInstance(L);
    EXPECT_NE(LUA_NOREF, reference);
    qeScript::ResolveInInstance(L, reference);
    EXPECT_STREQ("stored", lua_tostring(L, -1));
    lua_pop(L, 1);
    qeScript::UnrefInInstance(L, reference);

    // Message callbacks: only references taken as such resolve and release,
    // each once; the table's other references are not touched.
    lua_pushliteral(L, "plain");
    int plain = qeScript::RefInInstance(L);
    lua_pushliteral(L, "callback");
    int callback = qeScript::RefMessageCallbackInInstance(L);
    ASSERT_NE(LUA_NOREF, callback);
    EXPECT_FALSE(qeScript::ResolveMessageCallbackInInstance(L, plain));
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
    EXPECT_FALSE(qeScript::UnrefMessageCallbackInInstance(L, plain));
    EXPECT_TRUE(qeScript::ResolveMessageCallbackInInstance(L, callback));
    EXPECT_STREQ("callback", lua_tostring(L, -1));
    lua_pop(L, 1);
    EXPECT_TRUE(qeScript::UnrefMessageCallbackInInstance(L, callback));
    EXPECT_FALSE(qeScript::UnrefMessageCallbackInInstance(L, callback));
    EXPECT_FALSE(qeScript::ResolveMessageCallbackInInstance(L, callback));
    // Removes the nil pushed by the failed resolve above.
    lua_pop(L, 1);
    // The refused release of the plain reference must not have freed it, so its value is still
    // there.
    qeScript::ResolveInInstance(L, plain);
    EXPECT_STREQ("plain", lua_tostring(L, -1));
    lua_pop(L, 1);
    qeScript::UnrefInInstance(L, plain);
    EXPECT_EQ(m_Top, lua_gettop(L));

    lua_pushliteral(L, "key");
    lua_pushinteger(L, 5);
    EXPECT_TRUE(qeScript::SetInstanceContextValue(L));
    lua_pushliteral(L, "key");
    qeScript::GetInstanceContextValue(L);
    EXPECT_EQ(5, lua_tointeger(L, -1));
    lua_pop(L, 1);
}

// Each failure must return null, log one error naming what was missing, and leave no Lua reference
// behind.
TEST_F(ScriptInstanceTest, CallbackCreationFailures)
{
    struct Case
    {
        int         m_Kind;         // -1: no instance
        // Releases the instance's context table while the instance stays current, so the table
        // reference resolves to nil.
        bool        m_DropTable;
        const char* m_Line;
    };
    const Case cases[] = {
        {-1, false, "CreateCallback failed: missing INSTANCE_CONTEXT meta function for instance context table"},
        {KIND_RENDER, false, "CreateCallback failed: missing INSTANCE_CONTEXT meta function for instance context table"},
        {KIND_NO_UNIQUE_ID, false, "CreateCallback failed: missing UNIQUE_SCRIPT meta function for instance context table"},
        {KIND_SCRIPT, true, "CreateCallback failed: expected context table (LUA_TTABLE), got nil"},
    };
    int32_t references = qeScript::GetLuaRefCount();
    for (const Case& c : cases)
    {
        lua_pushnil(L);
        qeScript::SetInstance(L);
        if (c.m_Kind >= 0)
        {
            TestInstance* instance = SetCurrentInstance((InstanceKind)c.m_Kind);
            if (c.m_DropTable)
                DeleteInstance(instance);
        }
        // Counted after the set-up, because creating and deleting the instance changes the count
        // as well.
        references = qeScript::GetLuaRefCount();
        ExpectRun("assert(register_callback(function() end) == false)");
        EXPECT_EQ(nullptr, g_Callback);
        EXPECT_EQ(references, qeScript::GetLuaRefCount());
        // Taking the lines also removes them, so the count of one holds again in the next case.
        std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
        ASSERT_EQ(1u, lines.size()) << c.m_Line;
        EXPECT_EQ(c.m_Line, Body(lines[0]));
    }

    SetCurrentInstance(KIND_SCRIPT);
    // A wrong argument is the script's own mistake and raises a Lua error, unlike the cases above,
    // which log and return null.
    std::string error = RunError("register_callback(42)");
    EXPECT_EQ(0u, error.find("test:1: bad argument #1 to 'register_callback' (function expected, got number)")) << error;
}

// Follows one callback from creation through successful, failing and refused calls to its release,
// with a different instance current at each call.
TEST_F(ScriptInstanceTest, CallbacksRunWithTheirOwnerCurrent)
{
    // The order matters: the instance made last is current when the callback is registered, and so
    // becomes its owner.
    CurrentInstanceAs("other", KIND_SCRIPT, "/other");
    TestInstance* owner = CurrentInstanceAs("owner", KIND_SCRIPT, "/owner");
    int32_t references = qeScript::GetLuaRefCount();
    ExpectRun("assert(register_callback(function(self, a, b)\n"
              "  calls = (calls or 0) + 1\n"
              "  received = {self = self, a = a, b = b, path = current_url().path}\n"
              "  if b == 'fail' then error('callback failed') end\n"
              "end))\n");
    ASSERT_NE(nullptr, g_Callback);
    // The count was taken after both instances were made, so the one extra reference belongs to
    // the callback.
    EXPECT_EQ(references + 1, qeScript::GetLuaRefCount());
    EXPECT_EQ(L, qeScript::GetCallbackLuaState(g_Callback));
    EXPECT_EQ(owner->m_UniqueScriptId, g_Callback->m_UniqueScriptId);
    EXPECT_TRUE(qeScript::IsCallbackValid(g_Callback));

    MakeCurrent("other");
    // The owner is made current for the length of the call and "other" is put back afterwards. The
    // function records current_url().path, which therefore has to be "/owner".
    EXPECT_TRUE(qeScript::InvokeCallback(g_Callback, PushTwoArguments, (void*)"two"));
    EXPECT_TRUE(CurrentIs("other"));
    ExpectRun("assert(calls == 1)\n"
              "assert(rawequal(received.self, owner))\n"
              "assert(received.a == 1 and received.b == 'two')\n"
              "assert(received.path == hash('/owner'))\n");

    // An error inside is reported; the previous instance is current again.
    EXPECT_FALSE(qeScript::InvokeCallback(g_Callback, PushTwoArguments, (void*)"fail"));
    EXPECT_TRUE(CurrentIs("other"));
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(1u, lines.size());
    // The logged error carries a traceback, so the message is searched for within the text.
    EXPECT_NE(std::string::npos, Body(lines[0]).find("callback failed\nstack traceback:\n"));

    // Without a pusher only self is passed.
    EXPECT_TRUE(qeScript::InvokeCallback(g_Callback, 0, 0));
    // The count is 3 because the failing call had already raised it before its error: "two",
    // "fail" and this call.
    ExpectRun("assert(calls == 3 and rawequal(received.self, owner) and received.a == nil)");

    // An owner that reports itself invalid is not called, and nothing is logged.
    owner->m_Valid = false;
    EXPECT_FALSE(qeScript::InvokeCallback(g_Callback, 0, 0));
    EXPECT_TRUE(CurrentIs("other"));
    ExpectRun("assert(calls == 3)");
    owner->m_Valid = true;

    // The released record stays readable only until the next collection.
    lua_gc(L, LUA_GCSTOP, 0);
    qeScript::DestroyCallback(g_Callback);
    // Back to the count from before registration: the release gave up the callback's one
    // reference.
    EXPECT_EQ(references, qeScript::GetLuaRefCount());
    EXPECT_FALSE(qeScript::IsCallbackValid(g_Callback));
    EXPECT_TRUE(TakeLines(qeLog::SEVERITY_WARNING).empty());

    // Used again after release: warnings, nothing else.
    EXPECT_FALSE(qeScript::InvokeCallback(g_Callback, 0, 0));
    qeScript::DestroyCallback(g_Callback);
    lines = TakeLines(qeLog::SEVERITY_WARNING);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("Failed to invoke callback (it was not registered)", Body(lines[0]));
    EXPECT_EQ("Failed to unregister callback (it was not registered)", Body(lines[1]));
    // The second release must not give up a reference again, since the count would then fall below
    // the starting value.
    EXPECT_EQ(references, qeScript::GetLuaRefCount());
    lua_gc(L, LUA_GCRESTART, 0);

    // Null is accepted by both functions and answered with false and null.
    EXPECT_FALSE(qeScript::IsCallbackValid(0));
    EXPECT_EQ(nullptr, qeScript::GetCallbackLuaState(0));
}

namespace
{
    // destroy_callback(): releases g_Callback from inside its own function.
    int DestroyCallbackFromLua(lua_State*)
    {
        qeScript::DestroyCallback(g_Callback);
        return 0;
    }
}

// A callback's function may release the callback it runs as (a listener
// that removes itself): the record is then collected while the call is
// still on the stack, and InvokeCallback must not read it afterwards. The
// collector runs and the freed memory is handed out again, so a read of the
// record would find garbage.
TEST_F(ScriptInstanceTest, CallbackMayReleaseItselfWhileItRuns)
{
    CurrentInstanceAs("other");
    CurrentInstanceAs("owner");
    int32_t references = qeScript::GetLuaRefCount();
    Register("destroy_callback", DestroyCallbackFromLua);
    // The strings are 40 to 103 bytes long, since i % 64 runs from 0 to 63, so they reuse freed
    // blocks of many sizes. The table keeps them in memory until the function ends.
    ExpectRun("assert(register_callback(function(self)\n"
              "  destroy_callback()\n"
              "  collectgarbage()\n"
              "  local filler = {}\n"
              "  for i = 1, 2000 do filler[i] = string.rep('\\255', 40 + i % 64) end\n"
              "  ran = true\n"
              "end))\n");
    ASSERT_NE(nullptr, g_Callback);
    MakeCurrent("other");
    EXPECT_TRUE(qeScript::InvokeCallback(g_Callback, 0, 0));
    // The record was released and collected during the call, so the pointer must not be used
    // again.
    g_Callback = 0;
    EXPECT_TRUE(CurrentIs("other"));
    ExpectRun("assert(ran)");
    EXPECT_EQ(references, qeScript::GetLuaRefCount());
}

// Kills the owner in two ways, by removing its context table or by changing the id it answers, and
// expects the callback to become invalid without being called.
TEST_F(ScriptInstanceTest, CallbacksNoticeADeadOwner)
{
    struct Case
    {
        bool m_DeleteOwner;     // the owner's context table goes away
        bool m_ChangeId;        // the owner's record now answers another id
    };
    const Case cases[] = {{true, false}, {false, true}};
    for (const Case& c : cases)
    {
        CurrentInstanceAs("other");
        TestInstance* owner = CurrentInstanceAs("owner");
        int32_t references = qeScript::GetLuaRefCount();
        ExpectRun("assert(register_callback(function() called = true end))");
        ASSERT_NE(nullptr, g_Callback);
        MakeCurrent("other");

        if (c.m_DeleteOwner)
        {
            DeleteInstance(owner);
            --references;   // the owner's own table reference
            // A full collection now means the checks below run after anything the deletion left
            // unreferenced is gone.
            lua_gc(L, LUA_GCCOLLECT, 0);
        }
        if (c.m_ChangeId)
            owner->m_UniqueScriptId = qeScript::NewUniqueScriptId();

        EXPECT_FALSE(qeScript::IsCallbackValid(g_Callback));
        // The record held the owner's id when it was made; the failed check replaced it with -1,
        // which NewUniqueScriptId does not return, so the record cannot match a later script.
        EXPECT_EQ(-1, g_Callback->m_UniqueScriptId);
        EXPECT_FALSE(qeScript::IsValidCallbackInstance(g_Callback));
        // The checks have to look at the owner, yet must leave the caller's instance current.
        EXPECT_TRUE(CurrentIs("other"));
        ExpectRun("assert(called == nil)");

        // Releasing it drops the record's own reference only.
        qeScript::DestroyCallback(g_Callback);
        EXPECT_EQ(references, qeScript::GetLuaRefCount());
        EXPECT_TRUE(TakeLines(qeLog::SEVERITY_WARNING).empty());
    }
}

// The callback is tied to the main Lua state, so it does not depend on the coroutine that created
// it. In Lua 5.1 coroutine.running() returns nil on the main thread, which is what the function
// tests for.
TEST_F(ScriptInstanceTest, CallbackMadeInACoroutineRunsOnTheMainThread)
{
    CurrentInstanceAs("owner");
    ExpectRun("local co = coroutine.create(function()\n"
              "  assert(coroutine.running() ~= nil)\n"
              "  assert(register_callback(function() on_main = coroutine.running() == nil end))\n"
              "end)\n"
              "assert(coroutine.resume(co))\n");
    ASSERT_NE(nullptr, g_Callback);
    EXPECT_EQ(L, qeScript::GetCallbackLuaState(g_Callback));
    EXPECT_TRUE(qeScript::InvokeCallback(g_Callback, 0, 0));
    ExpectRun("assert(on_main == true)");
    qeScript::DestroyCallback(g_Callback);
}

// Scripts can put any table in place of the current instance, so the metatable functions may
// return wrong types or raise errors. Inside a script call these become ordinary Lua errors;
// outside one they are logged.
TEST_F(ScriptInstanceTest, AScriptsOwnCurrentInstanceGetsLuaErrorsNotAborts)
{
    TestInstance* real = CurrentInstanceAs("real");
    lua_pushnumber(L, (lua_Number)qeScript::INSTANCE_KEY);
    lua_setglobal(L, "INSTANCE_KEY");
    lua_pushinteger(L, real->m_ContextTableRef);
    lua_setglobal(L, "TABLE_REF");
    Register("context_value", ContextValue);

    // The script replaces the current instance with a table of its own.
    struct Case
    {
        const char* m_Meta;
        const char* m_Call;
        const char* m_Error;
    };
    const Case cases[] = {
        {"__get_instance_context_table_ref = function() return 'x' end", "register_callback(function() end)",
         "test:2: __get_instance_context_table_ref of the current script instance returned string instead of a number"},
        {"__get_instance_context_table_ref = function() return {} end", "context_value('k')",
         "test:2: __get_instance_context_table_ref of the current script instance returned table instead of a number"},
        {"__get_instance_context_table_ref = true", "context_value('k')", "attempt to call a boolean value"},
    };
    for (const Case& c : cases)
    {
        // The replacement is on the chunk's first line and the call on its second, which is why
        // the expected errors begin with "test:2:".
        std::string source = std::string("_G[INSTANCE_KEY] = setmetatable({}, {") + c.m_Meta + "})\n" + c.m_Call + "\n";
        std::string error = RunError(source.c_str());
        EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Call << ": " << error;
        // The failed chunk leaves its own table current, so the real instance is put back for the
        // next case.
        MakeCurrent("real");
    }

    // A callback owned by such a table: the engine checks and invokes it
    // outside any protected call, so the table's failing answers are logged
    // and make the callback invalid.
    int32_t references = qeScript::GetLuaRefCount();
    // ARMED is still unset during registration, so the table answers with id 7 and creation
    // succeeds. The last line then makes both functions fail from there on.
    ExpectRun("_G[INSTANCE_KEY] = setmetatable({}, {__get_instance_context_table_ref = function() return TABLE_REF end,\n"
              "  __get_unique_script_id = function() if ARMED then error('id failed') end return 7 end,\n"
              "  __is_valid = function() if ARMED then error('valid failed') end return true end})\n"
              "assert(register_callback(function() called = true end))\n"
              "ARMED = true\n");
    MakeCurrent("real");
    ASSERT_NE(nullptr, g_Callback);
    EXPECT_FALSE(qeScript::InvokeCallback(g_Callback, 0, 0));
    EXPECT_TRUE(CurrentIs("real"));
    EXPECT_FALSE(qeScript::IsValidCallbackInstance(g_Callback));
    EXPECT_FALSE(qeScript::IsCallbackValid(g_Callback));
    EXPECT_TRUE(CurrentIs("real"));
    qeScript::DestroyCallback(g_Callback);
    EXPECT_EQ(references, qeScript::GetLuaRefCount());
    ExpectRun("assert(called == nil)");
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    // Three failed answers over the three checks: one from __is_valid, then two from
    // __get_unique_script_id. The positions in the messages are the lines of the chunk where each
    // function is defined.
    ASSERT_EQ(3u, lines.size()) << Joined(lines);
    EXPECT_EQ("Script instance function __is_valid failed: test:3: valid failed", Body(lines[0]));
    EXPECT_EQ("Script instance function __get_unique_script_id failed: test:2: id failed", Body(lines[1]));
    EXPECT_EQ(Body(lines[1]), Body(lines[2]));
}

// The current instance is kept out of the globals table, but Lua code still
// reads and replaces it as globals[INSTANCE_KEY]; other globals are untouched
// by the table's metatable.
TEST_F(ScriptInstanceTest, LuaSeesTheCurrentInstanceUnderItsGlobalKey)
{
    lua_pushnumber(L, (lua_Number)qeScript::INSTANCE_KEY);
    lua_setglobal(L, "INSTANCE_KEY");
    ExpectRun("assert(_G[INSTANCE_KEY] == nil)");
    CurrentInstanceAs("first");
    ExpectRun("assert(rawequal(_G[INSTANCE_KEY], first))");

    // A script's write is what native code finds current, nil included.
    CurrentInstanceAs("second");
    ExpectRun("_G[INSTANCE_KEY] = first");
    EXPECT_TRUE(CurrentIs("first"));
    ExpectRun("_G[INSTANCE_KEY] = nil");
    // Read directly because CurrentIs compares with a named global and the expected value here is
    // nil.
    qeScript::GetInstance(L);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
    ExpectRun("assert(_G[INSTANCE_KEY] == nil)");
    ExpectRun("_G[INSTANCE_KEY] = 'text'");
    qeScript::GetInstance(L);
    // The slot takes a value of any type, so native code must not assume that it finds a userdata.
    EXPECT_STREQ("text", lua_tostring(L, -1));
    lua_pop(L, 1);
    MakeCurrent("second");
    ExpectRun("assert(rawequal(_G[INSTANCE_KEY], second))");

    // Ordinary globals: new ones are stored raw, missing ones read as nil,
    // other number keys are plain entries.
    ExpectRun("assert(undefined_global == nil)\n"
              "fresh = 3\n"
              "assert(rawget(_G, 'fresh') == 3)\n"
              "_G[INSTANCE_KEY + 1] = 4\n"
              "assert(rawget(_G, INSTANCE_KEY + 1) == 4)\n"
              "assert(rawget(_G, INSTANCE_KEY) == nil)\n"
              "assert(rawequal(_G[INSTANCE_KEY], second))");
    // The writes to ordinary globals and to the neighbouring number key must not have changed the
    // current instance.
    EXPECT_TRUE(CurrentIs("second"));
    lua_pushnil(L);
    qeScript::SetInstance(L);
}

// The typed lookup native functions use to find their caller answers for
// what is current now, however it became current: SetInstance, a script's
// write under the global key, or a value put into the registry slot
// directly; and it leaves the stack as it was.
TEST_F(ScriptInstanceTest, TheTypedCurrentInstanceFollowsEveryChange)
{
    lua_pushnumber(L, (lua_Number)qeScript::INSTANCE_KEY);
    lua_setglobal(L, "INSTANCE_KEY");
    const uint32_t script_type = m_InstanceTypes[KIND_SCRIPT];
    const uint32_t render_type = m_InstanceTypes[KIND_RENDER];
    // The userdata block under a global name.
    auto block = [this](const char* name) {
        lua_getglobal(L, name);
        // This is the address of the userdata block, the same thing GetInstanceOfType returns, and
        // not the TestInstance pointer stored in it.
        void* data = lua_touserdata(L, -1);
        lua_pop(L, 1);
        return data;
    };
    CurrentInstanceAs("script_owner");
    CurrentInstanceAs("render_owner", KIND_RENDER);
    // The render instance was made last and is current, so the first step needs this switch.
    MakeCurrent("script_owner");

    struct Step
    {
        const char* m_Name;
        const char* m_Code;          // run first when set
        const char* m_SlotValue;     // global put straight into the slot when set
        const char* m_ScriptBlock;   // global whose block the script type finds, or null
        const char* m_RenderBlock;   // the same for the render type
    };
    // The steps run in order on one state, each starting from what the previous one left current.
    // With "script_owner" current, the script type finds its block and the render type finds null.
    const Step steps[] = {
        {"made current natively", 0, 0, "script_owner", 0},
        {"a script's write", "_G[INSTANCE_KEY] = render_owner", 0, 0, "render_owner"},
        {"back through a script", "_G[INSTANCE_KEY] = script_owner", 0, "script_owner", 0},
        {"cleared", "_G[INSTANCE_KEY] = nil", 0, 0, 0},
        {"not a userdata", "_G[INSTANCE_KEY] = 'text'", 0, 0, 0},
        {"a userdata of no type", "_G[INSTANCE_KEY] = newproxy()", 0, 0, 0},
        {"again", "_G[INSTANCE_KEY] = script_owner", 0, "script_owner", 0},
        {"the slot written directly", 0, "render_owner", 0, "render_owner"},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.m_Name);
        if (step.m_Code)
            ExpectRun(step.m_Code);
        if (step.m_SlotValue)
        {
            lua_getglobal(L, step.m_SlotValue);
            // Writes the registry slot without going through SetInstance or the globals'
            // metatable, so an answer remembered from the previous step would be wrong here.
            lua_rawseti(L, LUA_REGISTRYINDEX, m_Context->m_InstanceRef);
        }
        int top = lua_gettop(L);
        EXPECT_EQ(step.m_ScriptBlock ? block(step.m_ScriptBlock) : nullptr, qeScript::GetInstanceOfType(L, script_type));
        EXPECT_EQ(step.m_RenderBlock ? block(step.m_RenderBlock) : nullptr, qeScript::GetInstanceOfType(L, render_type));
        // Type 0 matches nothing, not even the newproxy() userdata, which has no type.
        EXPECT_EQ(nullptr, qeScript::GetInstanceOfType(L, 0));
        EXPECT_EQ(top, lua_gettop(L));
    }
    lua_pushnil(L);
    qeScript::SetInstance(L);
}
