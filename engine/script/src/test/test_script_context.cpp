/*
 * Runs a script context on a live Lua state and checks what native code and scripts can observe of
 * it, from creation to deletion. Fixtures register recording extensions before the context is
 * initialised; their callbacks append to the shared g_Events, which has to be cleared before a
 * sequence is compared. Small native functions wrap one checker each, so scripts can drive them:
 * ExpectRun is for scripts that must succeed, RunError returns the message of one that fails.
 * Captured log lines are drained by TakeLines, so each count covers only what was logged since the
 * previous call for that severity. The Lua reference count is read without a context, and one test
 * resets it and then has to restore it.
 */
#include "test_script.h"

#include <qetest/assert_death.h>

#include <limits>
#include <string>
#include <vector>

#include "script/script_private.h"

using namespace qeScriptTest;

// Declared by hand with C linkage, so the link test at the end can take its address without
// opening the library.
extern "C" int luaopen_socket_core(lua_State* L);

namespace
{
    // ---------------------------------------------------------------------
    // Extensions that record every call.

    std::vector<std::string> g_Events;

    // The callbacks are plain function pointers, so the character parameter is what tells
    // extensions apart: each instantiation has its own static functions. Recorder<'A'>::Update
    // appends "A:Update", Recorder<'B'>::Update would append "B:Update".
    template <char NAME>
    struct Recorder
    {
        static void Add(const char* what) { g_Events.push_back(std::string(1, NAME) + ":" + what); }
        static void Initialize(qeScript::HContext) { Add("Initialize"); }
        static void Update(qeScript::HContext) { Add("Update"); }
        static void Finalize(qeScript::HContext) { Add("Finalize"); }
        static void NewScriptWorld(qeScript::HScriptWorld) { Add("NewScriptWorld"); }
        static void DeleteScriptWorld(qeScript::HScriptWorld) { Add("DeleteScriptWorld"); }
        // std::to_string prints six decimals, so a dt of 0.5 is recorded as "UpdateScriptWorld
        // 0.500000". The temporary string lives until Add returns, and Add copies the text.
        static void UpdateScriptWorld(qeScript::HScriptWorld, double dt) { Add(("UpdateScriptWorld " + std::to_string(dt)).c_str()); }
        static void FixedUpdateScriptWorld(qeScript::HScriptWorld, double dt) { Add(("FixedUpdateScriptWorld " + std::to_string(dt)).c_str()); }
        static void InitializeScriptInstance(qeScript::HScriptWorld) { Add("InitializeScriptInstance"); }
        static void FinalizeScriptInstance(qeScript::HScriptWorld) { Add("FinalizeScriptInstance"); }
    };

    // Filled by position. Several neighbouring slots have the same signature, so two swapped
    // entries would still compile and show up only as a wrong event sequence.
    const qeScript::ScriptExtension g_FullExtension = {
        Recorder<'A'>::Initialize, Recorder<'A'>::Update, Recorder<'A'>::Finalize,
        Recorder<'A'>::NewScriptWorld, Recorder<'A'>::DeleteScriptWorld, Recorder<'A'>::UpdateScriptWorld,
        Recorder<'A'>::FixedUpdateScriptWorld, Recorder<'A'>::InitializeScriptInstance, Recorder<'A'>::FinalizeScriptInstance};

    // Only the context slots: the others are null and must be skipped.
    const qeScript::ScriptExtension g_SparseExtension = {
        Recorder<'B'>::Initialize, 0, Recorder<'B'>::Finalize, 0, 0, 0, 0, 0, 0};

    // Aggregate initialisation would silently leave a newly added slot null. A tenth callback
    // changes the size and stops the build here, where the two tables above have to be extended.
    static_assert(sizeof(qeScript::ScriptExtension) == 9 * sizeof(void*), "nine callback slots");

    // Registers the full extension first and the sparse one second; the expected "A" before "B" in
    // the event lists depends on this order.
    class ScriptExtensionTest : public ScriptTest
    {
    protected:
        void BeforeInitialize() override
        {
            // The vector is global and outlives each test, so events of an earlier one would
            // otherwise appear in the first comparison.
            g_Events.clear();
            qeScript::RegisterScriptExtension(m_Context, &g_FullExtension);
            qeScript::RegisterScriptExtension(m_Context, &g_SparseExtension);
        }
    };

    // More extensions than the initial capacity of 8.
    class ScriptExtensionGrowthTest : public ScriptTest
    {
    protected:
        void BeforeInitialize() override
        {
            g_Events.clear();
            // The same extension is registered eleven times, and repeats are kept as separate
            // entries: each gives its own Initialize event.
            for (int i = 0; i < 11; ++i)
                qeScript::RegisterScriptExtension(m_Context, &g_SparseExtension);
        }
    };

    // ---------------------------------------------------------------------
    // Native functions the scripts of these tests call.

    uint32_t g_ThingType = 0;

    // The second argument is an optional message; without one, null is passed and the error takes
    // the standard "bad argument" form. Returns true only if the check did not raise.
    int CheckThing(lua_State* L)
    {
        const char* message = lua_isstring(L, 2) ? lua_tostring(L, 2) : 0;
        qeScript::CheckUserType(L, 1, g_ThingType, message);
        lua_pushboolean(L, 1);
        return 1;
    }

    // Reads no arguments, so it can be called as a plain function, as a method with a self value,
    // or as an __index metamethod.
    int ThingName(lua_State* L)
    {
        lua_pushliteral(L, "thing");
        return 1;
    }

    // Returns the negated argument, so a result that matches for both true and false shows that
    // the value was really read.
    int CheckBooleanFunction(lua_State* L)
    {
        qeScript::PushBoolean(L, !qeScript::CheckBoolean(L, 1));
        return 1;
    }

    // Accepts 0 to 8, both included. The message has a %s that receives the rejected number as
    // text, for example "Invalid pivot: 9".
    int CheckPivotFunction(lua_State* L)
    {
        lua_pushnumber(L, (lua_Number)qeScript::CheckIntegerInRange(L, 1, 0, 8, "Invalid pivot: %s"));
        return 1;
    }

    // The range is all of int32_t, and the null message selects the standard "bad argument" error
    // instead of a custom one.
    int CheckAnyIntFunction(lua_State* L)
    {
        lua_pushnumber(L, (lua_Number)qeScript::CheckIntegerInRange(L, 1, INT32_MIN, INT32_MAX, 0));
        return 1;
    }

    // What native code finds from the main thread and from a coroutine.
    void ExpectContextLookups(lua_State* L, qeScript::HContext context)
    {
        EXPECT_EQ(context, qeScript::GetScriptContext(L));
        EXPECT_EQ(L, qeScript::GetMainThread(L));
        // The new thread stays on the stack of L while it is used; that reference keeps the
        // garbage collector from freeing it.
        lua_State* thread = lua_newthread(L);
        EXPECT_EQ(context, qeScript::GetScriptContext(thread));
        EXPECT_EQ(L, qeScript::GetMainThread(thread));
        lua_pop(L, 1);

        // Reads the value by the hash of its name (16 is the length of the name) and compares it
        // with the context pointer itself. Both values are popped, so the stack ends as it began.
        lua_pushlightuserdata(L, context);
        qeScript::GetContextValue(L, qeHashBuffer32("__script_context", 16));
        EXPECT_TRUE(lua_rawequal(L, -1, -2));
        lua_pop(L, 2);
    }

    // Raises its integer argument as a formatted error from inside a stack check, so the error
    // path of the check can be tried from scripts. An argument that is no number raises earlier,
    // in luaL_checkinteger.
    int FailChecked(lua_State* L)
    {
        qeScript::LuaStackCheck check(L, __FILE__, __LINE__, 0);
        return check.Error("bad value %d", (int)luaL_checkinteger(L, 1));
    }
}

TEST_F(ScriptTest, EnvironmentHasTheStandardLibrariesAndTheEngineGlobals)
{
    // ffi must be available in package.preload but not yet loaded, so a script gets it only
    // through require. The names are passed to assert as messages, so a missing library is named
    // in the failure.
    ExpectRun(
        "for _, name in ipairs({'package', 'table', 'io', 'os', 'string', 'math', 'debug', 'bit', 'jit'}) do\n"
        "  assert(type(_G[name]) == 'table', name)\n"
        "end\n"
        "assert(package.loaded.ffi == nil and type(package.preload.ffi) == 'function')\n"
        "assert(math.mod == math.fmod)\n"
        "assert(type(hash) == 'function' and type(hash_to_hex) == 'function' and type(hashmd5) == 'function')\n"
        "assert(type(url) == 'table' and type(print) == 'function' and type(pprint) == 'function')\n"
        "assert(type(__script_context) == 'userdata' and type(__random_seed) == 'userdata')\n"
        "assert(type(__script_main_thread) == 'userdata')\n");

    ExpectContextLookups(L, m_Context);
    // Each of these accessors takes a null handle and answers null.
    EXPECT_EQ(0, qeScript::GetLuaState(0));
    EXPECT_EQ(0, qeScript::GetConfigFile(0));
    EXPECT_EQ(0, qeScript::GetResourceFactory(0));
    EXPECT_EQ(0, qeScript::GetScriptWorldContext(0));
    EXPECT_GT(qeScript::GetLuaGCCount(L), 0);
}

// Scripts can write every global, also the names and number keys under which
// the context is published: what native code reads must stay the runtime's.
TEST_F(ScriptTest, ScriptsCannotReplaceTheRuntimesOwnValues)
{
    // Attacks both kinds of key: the hash of the context name is written with rawset, the hash of
    // the main thread name by plain assignment, and the names themselves are overwritten too. Most
    // of the fakes are userdata like the real values, so checking the type alone would not reveal
    // them.
    char code[512];
    snprintf(code, sizeof(code),
             "local fake = __script_main_thread\n"
             "rawset(_G, %u, fake) _G[%u] = fake\n"
             "__script_context = fake __script_main_thread = __random_seed\n"
             "rawset(_G, '__script_context', 7)\n",
             qeHashBuffer32("__script_context", 16), qeHashBuffer32("__script_main_thread", 20));
    ExpectRun(code);
    ExpectContextLookups(L, m_Context);

    // hash() inside a coroutine looks its context up from that thread.
    ExpectRun("local co = coroutine.wrap(function() return hash('inside') end)\n"
              "assert(co() == hash('inside'))\n");
}

TEST_F(ScriptTest, ContextParametersAreKept)
{
    // The handles are made-up addresses that are only compared. The context is therefore created,
    // read back and deleted without being initialised, and both table references still hold
    // LUA_NOREF.
    qeScript::ContextParams params;
    params.m_ConfigFile = (qeConfigFile::HConfig)0x10;
    params.m_ResourceFactory = (qeResource::HFactory)0x20;
    params.m_GraphicsContext = (qeGraphics::HContext)0x30;
    qeScript::HContext context = qeScript::NewContext(params);
    EXPECT_EQ(params.m_ConfigFile, qeScript::GetConfigFile(context));
    EXPECT_EQ(params.m_ResourceFactory, qeScript::GetResourceFactory(context));
    EXPECT_EQ(params.m_GraphicsContext, qeScript::GetGraphicsContext(context));
    EXPECT_EQ(LUA_NOREF, context->m_ContextTableRef);
    EXPECT_EQ(LUA_NOREF, context->m_WeakTableRef);
    qeScript::DeleteContext(context);
}

TEST_F(ScriptExtensionTest, ExtensionsRunInRegistrationOrderThroughTheLifecycle)
{
    EXPECT_EQ((std::vector<std::string>{"A:Initialize", "B:Initialize"}), g_Events);
    EXPECT_EQ(2, qeScript::GetLuaRefCount());   // the weak cache and the context table
    g_Events.clear();

    qeScript::UpdateExtensions(m_Context);
    qeScript::HScriptWorld world = qeScript::NewScriptWorld(m_Context);
    EXPECT_EQ(m_Context, qeScript::GetScriptWorldContext(world));
    // A world holds one counted reference of its own, on top of the two of the context; deleting
    // the world below brings the count back to 2.
    EXPECT_EQ(3, qeScript::GetLuaRefCount());
    qeScript::UpdateScriptWorld(world, 0.5);
    qeScript::FixedUpdateScriptWorld(world, 0.25);
    qeScript::InitializeInstance(world);
    qeScript::FinalizeInstance(world);
    // A null world is ignored.
    qeScript::UpdateScriptWorld(0, 1.0);
    qeScript::FixedUpdateScriptWorld(0, 1.0);
    qeScript::InitializeInstance(0);
    qeScript::FinalizeInstance(0);

    // The world's data table.
    lua_pushliteral(L, "key");
    // The key is pushed before the value, and the setter takes both. The getter takes a key and
    // leaves the value, which is why a single pop follows each read.
    lua_pushinteger(L, 42);
    qeScript::SetScriptWorldValue(world);
    lua_pushliteral(L, "key");
    qeScript::GetScriptWorldValue(world);
    EXPECT_EQ(42, lua_tointeger(L, -1));
    lua_pop(L, 1);

    qeScript::DeleteScriptWorld(world);
    EXPECT_EQ(2, qeScript::GetLuaRefCount());

    // The context table works until finalisation and reads nil afterwards.
    lua_pushliteral(L, "k");
    lua_pushinteger(L, 7);
    qeScript::SetContextTableValue(m_Context);
    lua_pushliteral(L, "k");
    qeScript::GetContextTableValue(m_Context);
    EXPECT_EQ(7, lua_tointeger(L, -1));
    lua_pop(L, 1);

    // Finalising releases both context references. The context object itself stays usable until
    // DeleteContext, so its fields and the context table reader can still be checked.
    qeScript::FinalizeContext(m_Context);
    EXPECT_EQ(0, qeScript::GetLuaRefCount());
    EXPECT_EQ(LUA_NOREF, m_Context->m_ContextTableRef);
    EXPECT_EQ(LUA_NOREF, m_Context->m_WeakTableRef);
    lua_pushliteral(L, "k");
    qeScript::GetContextTableValue(m_Context);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);

    // Starts after the clear above. B appears only under Finalize because its other remaining
    // slots are null, and no entry carries 1.000000 because the calls with a null world reached no
    // extension.
    EXPECT_EQ((std::vector<std::string>{
                  "A:Update", "A:NewScriptWorld", "A:UpdateScriptWorld 0.500000", "A:FixedUpdateScriptWorld 0.250000",
                  "A:InitializeScriptInstance", "A:FinalizeScriptInstance", "A:DeleteScriptWorld", "A:Finalize", "B:Finalize"}),
              g_Events);
    EXPECT_TRUE(TakeLines(qeLog::SEVERITY_WARNING).empty());

    // Finalised and deleted by the test itself; clearing the member keeps the fixture from holding
    // a handle to a deleted context.
    qeScript::DeleteContext(m_Context);
    m_Context = 0;
}

TEST_F(ScriptExtensionGrowthTest, MoreExtensionsThanTheInitialCapacityAllRun)
{
    // The eleven test extensions, plus the timer module's own.
    EXPECT_EQ(11u, g_Events.size());
    EXPECT_EQ(12u, m_Context->m_ScriptExtensions.Size());
}

TEST_F(ScriptTest, CountedReferencesAndTheUnbalancedReleaseLine)
{
    lua_newtable(L);
    // An absolute index, since the pushes below would shift a relative one.
    int table = lua_gettop(L);

    // The context already holds references, so the checks are made relative to the count at this
    // point.
    int32_t base = qeScript::GetLuaRefCount();
    lua_pushliteral(L, "value");
    int reference = qeScript::Ref(L, table);
    EXPECT_EQ(base + 1, qeScript::GetLuaRefCount());
    lua_rawgeti(L, table, reference);
    EXPECT_STREQ("value", lua_tostring(L, -1));
    lua_pop(L, 1);
    qeScript::Unref(L, table, reference);
    EXPECT_EQ(base, qeScript::GetLuaRefCount());

    // Releasing LUA_NOREF changes neither the count nor the log.
    qeScript::Unref(L, table, LUA_NOREF);
    EXPECT_EQ(base, qeScript::GetLuaRefCount());
    EXPECT_TRUE(TakeLines(qeLog::SEVERITY_ERROR).empty());

    // Releasing one reference twice once the counter is at 0.
    qeScript::ClearLuaRefCount();
    lua_pushliteral(L, "again");
    reference = qeScript::Ref(L, table);
    qeScript::Unref(L, table, reference);
    EXPECT_TRUE(TakeLines(qeLog::SEVERITY_ERROR).empty());
    qeScript::Unref(L, table, reference);
    EXPECT_EQ(-1, qeScript::GetLuaRefCount());
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("ERROR:SCRIPT: Unbalanced number of Lua refs - possibly double calls to qeScript::Unref\n", lines[0].m_Line);

    // Give the context's own two references their count back for teardown.
    qeScript::ClearLuaRefCount();
    // The count is reset from -1 to 0, and two dummy references raise it to 2, the number the
    // context will release. Without them the teardown would drive the count below zero again. The
    // dummies go away with the table popped at the end.
    lua_pushboolean(L, 1);
    qeScript::Ref(L, table);
    lua_pushboolean(L, 1);
    qeScript::Ref(L, table);
    lua_pop(L, 1);
}

TEST_F(ScriptTest, UserTypesAreCheckedByTheTypeHashInTheirMetatable)
{
    // Both lists end with a null pair, as luaL_Reg arrays do. The type hash returned by the
    // registration is the plain hash of the name, here over its 9 characters.
    static const luaL_Reg methods[] = {{"name", ThingName}, {0, 0}};
    static const luaL_Reg meta[] = {{"__index", ThingName}, {0, 0}};
    g_ThingType = qeScript::RegisterUserType(L, "TestThing", methods, meta);
    EXPECT_EQ(qeHashBuffer32("TestThing", 9), g_ThingType);

    lua_newuserdata(L, 16);
    luaL_getmetatable(L, "TestThing");
    lua_setmetatable(L, -2);
    EXPECT_EQ(g_ThingType, qeScript::GetUserType(L, -1));
    EXPECT_EQ(lua_touserdata(L, -1), qeScript::ToUserType(L, -1, g_ThingType));
    // A hash that does not match gives null instead of raising an error, unlike CheckUserType.
    EXPECT_EQ(0, qeScript::ToUserType(L, -1, g_ThingType + 1));
    lua_setglobal(L, "thing");

    // Values that carry no type hash.
    lua_newtable(L);
    lua_pushlightuserdata(L, this);
    lua_newuserdata(L, 4);
    lua_newuserdata(L, 4);
    // An empty table becomes the metatable of the last userdata, so the four slots are a table, a
    // light userdata, a userdata without a metatable and one whose metatable has no type hash. All
    // must answer 0.
    lua_newtable(L);
    lua_setmetatable(L, -2);
    for (int i = -4; i <= -1; ++i)
        EXPECT_EQ(0u, qeScript::GetUserType(L, i)) << i;
    lua_pop(L, 4);

    Register("check_thing", CheckThing);
    ExpectRun(
        "assert(getmetatable(thing) == TestThing)\n"
        "assert(TestThing.name() == 'thing')\n"
        "assert(check_thing(thing))\n");

    struct Case
    {
        const char* m_Source;
        const char* m_Error;
    };
    // A custom message replaces the whole "bad argument" text but keeps the "test:1:" position.
    // The last case is a userdata of another type, reported by its Lua type name.
    const Case cases[] = {
        {"check_thing({}, 'custom message')", "test:1: custom message"},
        {"check_thing({})", "test:1: bad argument #1 to 'check_thing' (TestThing expected, got table)"},
        {"check_thing(hash('x'))", "test:1: bad argument #1 to 'check_thing' (TestThing expected, got userdata)"},
    };
    // Position 0 requires the error to begin with this text, while anything that follows it is
    // accepted.
    for (const Case& c : cases)
        EXPECT_EQ(0u, RunError(c.m_Source).find(c.m_Error)) << c.m_Source;
}

// No __index is given, yet value:name() finds the function: the metatable serves as its own method
// table.
TEST_F(ScriptTest, UserTypeMetatableIsItsOwnIndex)
{
    static const luaL_Reg functions[] = {{"name", ThingName}, {0, 0}};
    uint32_t type = qeScript::RegisterUserTypeMetatable(L, "TestSelfIndexed", functions);
    lua_newuserdata(L, 4);
    luaL_getmetatable(L, "TestSelfIndexed");
    lua_setmetatable(L, -2);
    EXPECT_EQ(type, qeScript::GetUserType(L, -1));
    lua_setglobal(L, "value");
    ExpectRun("assert(value:name() == 'thing')");
}

// A kept metatable: checks and pushes in the keeping state, the lookups by
// name in another one, and nothing left of the record once the keeping
// state is closed.
TEST_F(ScriptTest, KeptMetatablesServeTheStateThatKeptThemLast)
{
    // Static because closing a state writes to the record, and the state of the fixture is closed
    // only after this body has returned. It also lets the lambda below use the record without a
    // capture.
    static qeScript::KeptMetatable kept = {};
    qeScript::RegisterUserType(L, "TestKept", 0, 0);
    qeScript::RegisterUserType(L, "TestOther", 0, 0);
    int top = lua_gettop(L);
    qeScript::KeepMetatable(L, "TestKept", &kept);
    EXPECT_EQ(top, lua_gettop(L));
    int first_ref = kept.m_Ref;
    qeScript::KeepMetatable(L, "TestKept", &kept);   // again: the first reference is given back and reused
    EXPECT_EQ(first_ref, kept.m_Ref);

    // The values of the state, in stack order.
    auto push_values = [](lua_State* state, const char* kept_name) {
        lua_newuserdata(state, 4);
        luaL_getmetatable(state, kept_name);
        lua_setmetatable(state, -2);
        lua_newuserdata(state, 4);
        luaL_getmetatable(state, "TestOther");
        lua_setmetatable(state, -2);
        lua_newuserdata(state, 4);
        lua_newtable(state);
        lua_pushlightuserdata(state, (void*)&kept);
        lua_pushnumber(state, 1.0);
        luaL_getmetatable(state, kept_name);   // the metatable itself
    };
    const bool kept_here[] = {true, false, false, false, false, false, false};
    const int values = (int)(sizeof(kept_here) / sizeof(kept_here[0]));
    // Whether each value passes the check, and whether a push gives the
    // metatable registered under the name.
    auto expect_state = [&](lua_State* state, bool keeping, const char* what) {
        push_values(state, "TestKept");
        // Turns the array position into a stack index from the top: with seven values, i = 0 is
        // slot -7 and i = 6 is slot -1.
        for (int i = 0; i < values; ++i)
            EXPECT_EQ(keeping && kept_here[i], qeScript::HasKeptMetatable(state, i - values, kept)) << what << " " << i;
        // In a state that does not keep the metatable, the push still has to give the right table,
        // found by name. Both results must be the same table, not merely equal ones.
        qeScript::PushKeptMetatable(state, kept, "TestKept");
        luaL_getmetatable(state, "TestKept");
        EXPECT_TRUE(lua_istable(state, -1)) << what;
        EXPECT_TRUE(lua_rawequal(state, -1, -2)) << what;
        lua_pop(state, values + 2);
    };
    expect_state(L, true, "keeping");

    qeScript::ContextParams params = {};
    qeScript::HContext other = qeScript::NewContext(params);
    qeScript::InitializeContext(other);
    lua_State* other_L = qeScript::GetLuaState(other);
    qeScript::RegisterUserType(other_L, "TestKept", 0, 0);
    qeScript::RegisterUserType(other_L, "TestOther", 0, 0);
    expect_state(other_L, false, "other before keeping");
    // The record serves one state at a time, so keeping it here takes it away from the first
    // state.
    qeScript::KeepMetatable(other_L, "TestKept", &kept);
    expect_state(other_L, true, "other keeping");
    expect_state(L, false, "first after the other kept it");

    qeScript::FinalizeContext(other);
    qeScript::DeleteContext(other);
    EXPECT_EQ(0, kept.m_Registry);
    EXPECT_EQ(0, kept.m_Table);
    // The first state does not get the record back by itself when the other closes; it has to call
    // KeepMetatable again, as at the end of the test.
    expect_state(L, false, "first after the other closed");

    // A name without a metatable keeps nothing; pushes then find nil by name.
    qeScript::KeepMetatable(L, "TestNotRegistered", &kept);
    EXPECT_EQ(0, kept.m_Registry);
    EXPECT_EQ(0, kept.m_Table);
    qeScript::PushKeptMetatable(L, kept, "TestNotRegistered");
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);

    qeScript::KeepMetatable(L, "TestKept", &kept);
    expect_state(L, true, "kept again");
}

// Registered metatables are recognised by their address: the answers are
// those of the type hash stored in the metatable, a later hash stored in a
// known metatable wins, a table the registry does not hold under the name
// is looked up by its stored hash every time, and a closed state's
// metatables are forgotten while other states keep theirs.
namespace
{
    // The address of the metatable registered under name.
    const void* RegisteredMetatable(lua_State* L, const char* name)
    {
        luaL_getmetatable(L, name);
        const void* metatable = lua_topointer(L, -1);
        // The address remains meaningful after the pop because the registry still holds the table.
        lua_pop(L, 1);
        return metatable;
    }

    // Pushes a userdata with the metatable registered under name.
    void PushTyped(lua_State* L, const char* name)
    {
        lua_newuserdata(L, 4);
        luaL_getmetatable(L, name);
        lua_setmetatable(L, -2);
    }
}

TEST_F(ScriptTest, UserTypesOfRegisteredMetatablesAreKnownByAddress)
{
    uint32_t type = qeScript::RegisterUserType(L, "TestKnown", 0, 0);
    const void* metatable = RegisteredMetatable(L, "TestKnown");
    EXPECT_TRUE(qeScript::IsKnownMetatable(metatable));

    // A userdata with the registered metatable, one with a loose table that
    // carries a type hash, and one with that table after a second hash.
    PushTyped(L, "TestKnown");
    lua_newuserdata(L, 4);
    lua_newtable(L);
    // The hash is set while the table is still on the stack, as lua_setmetatable pops it. The
    // loose table carries a hash but was never registered, so it is not known by address.
    uint32_t loose = qeScript::SetUserTypeHash(L, -1, "TestLoose");
    EXPECT_FALSE(qeScript::IsKnownMetatable(lua_topointer(L, -1)));
    lua_setmetatable(L, -2);
    EXPECT_EQ(type, qeScript::GetUserType(L, -2));
    EXPECT_EQ(loose, qeScript::GetUserType(L, -1));
    // Changing the hash of the loose table must show at once, which an answer remembered for its
    // address would not allow.
    lua_getmetatable(L, -1);
    uint32_t renamed = qeScript::SetUserTypeHash(L, -1, "TestRenamed");
    lua_pop(L, 1);
    EXPECT_EQ(renamed, qeScript::GetUserType(L, -1));
    luaL_getmetatable(L, "TestKnown");
    uint32_t second = qeScript::SetUserTypeHash(L, -1, "TestKnownSecond");
    lua_pop(L, 1);
    EXPECT_EQ(second, qeScript::GetUserType(L, -2));
    luaL_getmetatable(L, "TestKnown");
    // Puts the original hash back, then the pop removes the metatable and both userdata.
    EXPECT_EQ(type, qeScript::SetUserTypeHash(L, -1, "TestKnown"));
    lua_pop(L, 3);

    // A second state with its own registration of the same type, closed again.
    qeScript::ContextParams params = {};
    qeScript::HContext other = qeScript::NewContext(params);
    qeScript::InitializeContext(other);
    lua_State* other_state = qeScript::GetLuaState(other);
    // The hash depends only on the name, so both states agree on the type, while each has a
    // metatable at its own address.
    EXPECT_EQ(type, qeScript::RegisterUserType(other_state, "TestKnown", 0, 0));
    const void* other_metatable = RegisteredMetatable(other_state, "TestKnown");
    EXPECT_TRUE(qeScript::IsKnownMetatable(other_metatable));
    PushTyped(other_state, "TestKnown");
    EXPECT_EQ(type, qeScript::GetUserType(other_state, -1));
    lua_pop(other_state, 1);
    qeScript::FinalizeContext(other);
    qeScript::DeleteContext(other);
    // The table died with its state, so the pointer may only serve as a key for the lookup from
    // here on.
    EXPECT_FALSE(qeScript::IsKnownMetatable(other_metatable));
    EXPECT_TRUE(qeScript::IsKnownMetatable(metatable));
}

TEST_F(ScriptTest, ArgumentAndTableReaders)
{
    Register("negate", CheckBooleanFunction);
    ExpectRun("assert(negate(true) == false and negate(false) == true)");
    // 36 is the length of the expected text, so whatever follows the message is cut off.
    EXPECT_EQ("test:1: Argument 1 must be a boolean", RunError("negate(nil)").substr(0, 36));

    ExpectRun("t = {n = 5, f = 5.9, m = -5.9, s = 'text', big = 1e30}");
    lua_getglobal(L, "t");
    int t = lua_gettop(L);
    struct IntCase
    {
        const char* m_Key;
        int32_t     m_Expected;
        bool        m_Logs;
    };
    // Fractions are cut towards zero (5.9 gives 5, -5.9 gives -5). A missing key gives the default
    // without a log line, a wrong type gives the default and logs. The number 1e30 does not fit
    // and gives 0, not the default of -1, and logs nothing.
    const IntCase int_cases[] = {
        {"n", 5, false}, {"f", 5, false}, {"m", -5, false}, {"missing", -1, false}, {"s", -1, true}, {"big", 0, false},
    };
    for (const IntCase& c : int_cases)
    {
        EXPECT_EQ(c.m_Expected, qeScript::GetTableIntValue(L, t, c.m_Key, -1)) << c.m_Key;
        // Drained in each round, so a line logged for one key is not counted for the next.
        std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
        EXPECT_EQ(c.m_Logs ? 1u : 0u, lines.size()) << c.m_Key;
    }
    EXPECT_STREQ("text", qeScript::GetTableStringValue(L, t, "s", "default"));
    EXPECT_STREQ("default", qeScript::GetTableStringValue(L, t, "missing", "default"));
    EXPECT_TRUE(TakeLines(qeLog::SEVERITY_ERROR).empty());

    // Reads two keys as the wrong type in a row, so the two messages can be compared in order.
    EXPECT_EQ(-1, qeScript::GetTableIntValue(L, t, "s", -1));
    EXPECT_STREQ("default", qeScript::GetTableStringValue(L, t, "n", "default"));
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("Lua conversion expected table key 's' to be a number but got string", Body(lines[0]));
    EXPECT_EQ("Lua conversion expected table key 'n' to be a string but got number", Body(lines[1]));
    lua_pop(L, 1);
}

// Numbers become integers only when they are finite and in range; the
// errors show the number as the script wrote it, not what a cast made of it.
TEST_F(ScriptTest, IntegerConversionsAreChecked)
{
    struct Case
    {
        double  m_Value;
        int64_t m_Min, m_Max;
        bool    m_Ok;
        int64_t m_Expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // -0.5 passes the range 0 to 0, so the fraction is cut before the range is tested.
    // 9223372036854775808 is 2^63, one above INT64_MAX, but INT64_MAX itself rounds to that
    // double, so a simple "<=" on doubles would let it through. -2^63 is exact and allowed, and
    // the value after it is the next lower double. 4294967297 is 2^32 + 1, which would wrap to 1
    // in 32 bits.
    const Case cases[] = {
        {5.9, 0, 10, true, 5},
        {-5.9, -10, 0, true, -5},
        {-0.5, 0, 0, true, 0},
        {10.0, 0, 10, true, 10},
        {11.0, 0, 10, false, 0},
        {-1.0, 0, 10, false, 0},
        {nan, INT64_MIN, INT64_MAX, false, 0},
        {inf, INT64_MIN, INT64_MAX, false, 0},
        {-inf, INT64_MIN, INT64_MAX, false, 0},
        {9223372036854775808.0, INT64_MIN, INT64_MAX, false, 0},
        {-9223372036854775808.0, INT64_MIN, INT64_MAX, true, INT64_MIN},
        {-9223372036854777856.0, INT64_MIN, INT64_MAX, false, 0},
        {4294967297.0, INT32_MIN, INT32_MAX, false, 0},
        {2147483647.0, INT32_MIN, INT32_MAX, true, INT32_MAX},
    };
    for (const Case& c : cases)
    {
        // A marker outside the expected results: after a refused conversion it must still be
        // there, so the output is written only on success.
        int64_t value = -77;
        EXPECT_EQ(c.m_Ok, qeScript::NumberToInteger(c.m_Value, c.m_Min, c.m_Max, &value)) << c.m_Value;
        EXPECT_EQ(c.m_Ok ? c.m_Expected : -77, value) << c.m_Value;
    }

    Register("pivot", CheckPivotFunction);
    Register("any_int", CheckAnyIntFunction);
    // A numeric string such as '3' is accepted, as in Lua's own conversions.
    ExpectRun("assert(pivot(8) == 8 and pivot(2.5) == 2 and pivot('3') == 3 and any_int(-7.5) == -7)");
    const struct
    {
        const char* m_Source;
        const char* m_Error;
    } errors[] = {
        {"pivot(0/0)", "test:1: Invalid pivot: nan"},
        {"pivot(2^32 + 1)", "test:1: Invalid pivot: 4294967297"},
        {"pivot(9)", "test:1: Invalid pivot: 9"},
        {"pivot(-1/0)", "test:1: Invalid pivot: -inf"},
        {"pivot('x')", "test:1: bad argument #1 to 'pivot' (number expected, got string)"},
        {"any_int(2^31)", "test:1: bad argument #1 to 'any_int' (number has no integer representation)"},
        {"any_int(0/0)", "test:1: bad argument #1 to 'any_int' (number has no integer representation)"},
    };
    for (const auto& e : errors)
    {
        std::string error = RunError(e.m_Source);
        EXPECT_EQ(0u, error.find(e.m_Error)) << e.m_Source << ": " << error;
    }
}

TEST_F(ScriptTest, ContextValuesAreStoredUnderNameAndHash)
{
    lua_pushinteger(L, 42);
    // The name is hashed over its 11 characters. Native code reads the value back by that hash,
    // scripts by the name.
    uint32_t name_hash = qeScript::SetContextValue(L, "__TestValue");
    EXPECT_EQ(qeHashBuffer32("__TestValue", 11), name_hash);
    qeScript::GetContextValue(L, name_hash);
    EXPECT_EQ(42, lua_tointeger(L, -1));
    lua_pop(L, 1);
    ExpectRun("assert(__TestValue == 42)");
}

TEST_F(ScriptTest, PrintStackLogsEverySlotTopDown)
{
    lua_pushinteger(L, 7);
    lua_pushliteral(L, "text");
    qeScript::PrintStack(L);
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_INFO);
    lua_pop(L, 2);
    // Slots below the two pushed ones (the context's own) come last.
    ASSERT_GE(lines.size(), (size_t)m_Top + 2);
    // Indexed from the end, which allows for lines logged before the slots. With m_Top 1 and four
    // lines, "text" is at index 1, 7 at index 2 and the older slot at index 3.
    EXPECT_NE(std::string::npos, lines[lines.size() - m_Top - 2].m_Line.find(": text"));
    EXPECT_NE(std::string::npos, lines[lines.size() - m_Top - 1].m_Line.find(": 7"));
}

TEST_F(ScriptTest, StackCheckErrorRaisesWithTheCallersPosition)
{
    Register("fail_checked", FailChecked);
    // Called from a script, the message gets the chunk name and line of the caller in front.
    EXPECT_EQ(0u, RunError("fail_checked(5)").find("test:1: bad value 5\n"));
    Register("fail_checked", FailChecked);
    // Here pcall is the direct caller. It is a C function without a line number, so the message
    // has no position in front.
    ExpectRun("local ok, message = pcall(fail_checked, 3)\n"
              "assert(not ok and message == 'bad value 3', message)");
}

TEST_F(ScriptTest, StackCheckAssertsOnImbalance)
{
    // The threadsafe style runs the death test in a freshly started process instead of only
    // forking this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The check expects no change, but one nil is left on the stack when it goes out of scope, so
    // its destructor asserts.
    QE_EXPECT_ASSERT(
        {
            qeScript::LuaStackCheck check(L, __FILE__, __LINE__, 0);
            lua_pushnil(L);
        },
        "expected == actual");
    // An expected change of one slot more than the stack holds can never come true, so it is
    // refused at construction: with 3 slots the value is -4, below the limit of -3.
    QE_EXPECT_ASSERT(qeScript::LuaStackCheck(L, __FILE__, __LINE__, -(lua_gettop(L) + 1)), "m_Diff >= -m_Top");

    // Balanced changes pass, including an explicit Verify on the way.
    {
        qeScript::LuaStackCheck check(L, __FILE__, __LINE__, 1);
        lua_pushnil(L);
        lua_pushnil(L);
        // Counts from the height at construction: two pushes give 2 here, and the pop leaves the 1
        // that the destructor expects.
        check.Verify(2);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

TEST(ScriptBuild, SocketCoreIsLinked)
{
    // Not opened yet; the library only has to link with the engine's Lua.
    lua_CFunction volatile open = luaopen_socket_core;
    EXPECT_NE(nullptr, open);
}
