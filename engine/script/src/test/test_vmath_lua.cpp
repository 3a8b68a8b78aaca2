// The Lua vector maths types and the "vmath" module, run through the engine's
// own script context: the native helpers from C++, and every function,
// metamethod and error text from the table-driven script lua/test_vmath.lua.
#include "test_script.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/vmath.h>

namespace
{
    using qeScriptTest::CapturedLine;

    // Opens vmath in L, gives scripts take_log so that they can inspect what was logged, and loads
    // the Lua case table from disk. Native tests address the values they push as m_Top + 1, m_Top
    // + 2 and so on.
    class ScriptVmath : public qeScriptTest::ScriptTest
    {
    protected:
        void SetUp() override
        {
            qeScriptTest::ScriptTest::SetUp();
            qeScript::InitializeVmath(L);
            Register("take_log", TakeLog);
            // Read after all registration, so anything the setup leaves on the stack lies below
            // the values a test pushes.
            m_Top = lua_gettop(L);
        }

        // take_log(): the "SCRIPT" lines logged since the last call, each
        // without its newline, as an array.
        static int TakeLog(lua_State* L)
        {
            std::vector<CapturedLine> lines = TakeLines();
            lua_createtable(L, (int)lines.size(), 0);
            for (size_t i = 0; i < lines.size(); ++i)
            {
                // A copy, so that the newline can be cut off; lines without one pass through
                // unchanged.
                std::string text = lines[i].m_Line;
                if (!text.empty() && text.back() == '\n')
                    text.pop_back();
                lua_pushlstring(L, text.data(), text.size());
                lua_rawseti(L, -2, (int)i + 1);
            }
            return 1;
        }

        // The text of the table-driven script; tests run from the test folder
        // (as ctest does) or from the repository root.
        static std::string ReadScript()
        {
            // Relative to the working directory and tried in order; the first path that opens
            // wins.
            static const char* const candidates[] = {
                "lua/test_vmath.lua",
                "engine/script/src/test/lua/test_vmath.lua",
                "../engine/script/src/test/lua/test_vmath.lua",
            };
            for (const char* path : candidates)
            {
                std::ifstream file(path);
                if (file)
                {
                    std::stringstream text;
                    text << file.rdbuf();
                    return text.str();
                }
            }
            // An empty result stands for "not found", which LuaCases turns into a failure with a
            // hint about the working directory.
            return std::string();
        }
    };
}

TEST_F(ScriptVmath, LuaCases)
{
    std::string source = ReadScript();
    ASSERT_FALSE(source.empty()) << "lua/test_vmath.lua not found; run from engine/script/src/test or the repository root";
    // The "@" marks the chunk name as a file name, so Lua errors read "test_vmath.lua:line:". The
    // compiled chunk stays on the stack for the call below.
    ASSERT_EQ(0, luaL_loadbuffer(L, source.data(), source.size(), "@test_vmath.lua")) << lua_tostring(L, -1);
    // Asks for exactly two results, so the failures array ends up at -2 and the case count at -1,
    // whatever number of values the script returns.
    int status = qeScript::PCall(L, 0, 2);
    ASSERT_EQ(0, status) << Joined(TakeLines(qeLog::SEVERITY_ERROR));
    // Returns the failures (an array of texts) and the number of cases run.
    ASSERT_TRUE(lua_istable(L, -2));
    int cases = (int)lua_tointeger(L, -1);
    // A floor on the count, so that a script which skips most of its table cannot pass with an
    // empty failure list.
    EXPECT_GE(cases, 150);
    int failures = (int)lua_objlen(L, -2);
    for (int i = 1; i <= failures; ++i)
    {
        // Index -2 is resolved before the push, so it still means the failures array. The pop at
        // the end of each round restores that layout for the next one.
        lua_rawgeti(L, -2, i);
        ADD_FAILURE() << lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
    // Collects what the script left behind while the test is still running, so trouble in a
    // finalizer shows up here.
    lua_gc(L, LUA_GCCOLLECT, 0);
}

TEST_F(ScriptVmath, NativeHelpersRoundTripAndCheckTypes)
{
    const qeVMath::Vector3 v3(1.0f, -2.0f, 3.5f);
    const qeVMath::Vector4 v4(1.0f, 2.0f, 3.0f, 4.0f);
    const qeVMath::Quat    q(0.0f, 0.0f, 0.6f, 0.8f);
    qeVMath::Matrix4       m = qeVMath::MakeTranslation(qeVMath::Vector3(5.0f, 6.0f, 7.0f));
    // Not deleted in this test: PushVector hands the record over to Lua, whose collector frees it.
    qeVMath::FloatVector*  fv = new qeVMath::FloatVector(3);
    fv->m_Values[2] = 9.0f;

    // The push order fixes the indices used in the table below: m_Top + 1 for the vector3 up to
    // m_Top + 8 for the hash. The last three are not vmath values, and the hash is there because
    // it is userdata all the same, which takes a different error path from the number and the
    // table.
    qeScript::PushVector3(L, v3);
    qeScript::PushVector4(L, v4);
    qeScript::PushQuat(L, q);
    qeScript::PushMatrix4(L, m);
    qeScript::PushVector(L, fv);
    lua_pushnumber(L, 1.0);
    lua_newtable(L);
    qeScript::PushHash(L, qeHashString64("not a vector"));

    struct Case
    {
        // Offset from m_Top, not an absolute stack index.
        int                 m_Index;
        qeScript::VmathType m_Type;
        // Whether GetVmathType is expected to write an ERROR line for this value.
        bool                m_Logs;
    };
    const Case cases[] = {
        {1, qeScript::VMATH_TYPE_VECTOR3, false},
        {2, qeScript::VMATH_TYPE_VECTOR4, false},
        {3, qeScript::VMATH_TYPE_QUAT, false},
        {4, qeScript::VMATH_TYPE_MATRIX4, false},
        {5, qeScript::VMATH_TYPE_VECTOR, false},
        {6, qeScript::VMATH_TYPE_UNKNOWN, true},
        {7, qeScript::VMATH_TYPE_UNKNOWN, true},
        {8, qeScript::VMATH_TYPE_UNKNOWN, true},
    };
    int base = m_Top;
    for (const Case& c : cases)
    {
        int index = base + c.m_Index;
        SCOPED_TRACE(index);
        // Every predicate runs on every value, so a type that also passes as another one, such as
        // a quat taken for a vector4, is caught.
        EXPECT_EQ(c.m_Type == qeScript::VMATH_TYPE_VECTOR3, qeScript::IsVector3(L, index));
        EXPECT_EQ(c.m_Type == qeScript::VMATH_TYPE_VECTOR4, qeScript::IsVector4(L, index));
        EXPECT_EQ(c.m_Type == qeScript::VMATH_TYPE_QUAT, qeScript::IsQuat(L, index));
        EXPECT_EQ(c.m_Type == qeScript::VMATH_TYPE_MATRIX4, qeScript::IsMatrix4(L, index));
        EXPECT_EQ(c.m_Type == qeScript::VMATH_TYPE_VECTOR, qeScript::IsVector(L, index));
        EXPECT_EQ(c.m_Type == qeScript::VMATH_TYPE_VECTOR3, qeScript::ToVector3(L, index) != nullptr);
        EXPECT_EQ(c.m_Type == qeScript::VMATH_TYPE_VECTOR, qeScript::ToVector(L, index) != nullptr);
        // Starts as a non-null pointer, its own address, so the null expected for unknown types
        // must have been written by the call.
        void* out = (void*)&out;
        EXPECT_EQ(c.m_Type, qeScript::GetVmathType(L, index, &out));
        EXPECT_EQ(c.m_Type == qeScript::VMATH_TYPE_UNKNOWN, out == nullptr);
        // Collects everything logged in this round, so the count also shows that the Is and To
        // helpers stay silent on a mismatch: the number at offset 6 yields one line in total, not
        // one per helper. Taking the lines also empties the log for the next round.
        std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
        EXPECT_EQ(c.m_Logs ? 1u : 0u, lines.size()) << Joined(lines);
    }
    // The wording of the two ERROR lines.
    void* out;
    qeScript::GetVmathType(L, base + 6, &out);
    qeScript::GetVmathType(L, base + 8, &out);
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(2u, lines.size());
    // The message carries the absolute stack index, so with m_Top at 0 this would read "Argument 6
    // is not userdata."
    EXPECT_EQ("Argument " + std::to_string(base + 6) + " is not userdata.", qeScriptTest::Body(lines[0]));
    EXPECT_EQ("Userdata type can not be determined for argument " + std::to_string(base + 8) + ".", qeScriptTest::Body(lines[1]));

    // Values come back intact, at addresses aligned for the value types.
    qeVMath::Vector3* r3 = qeScript::CheckVector3(L, base + 1);
    qeVMath::Vector4* r4 = qeScript::CheckVector4(L, base + 2);
    qeVMath::Quat*    rq = qeScript::CheckQuat(L, base + 3);
    qeVMath::Matrix4* rm = qeScript::CheckMatrix4(L, base + 4);
    for (void* p : {(void*)r3, (void*)r4, (void*)rq, (void*)rm})
        EXPECT_EQ(0u, (uintptr_t)p % 16);
    EXPECT_EQ(v3.z, r3->z);
    EXPECT_EQ(v4.w, r4->w);
    EXPECT_EQ(q.z, rq->z);
    // The translation was (5, 6, 7), and element 2, 3 holds its z part.
    EXPECT_EQ(7.0f, qeVMath::GetElem(*rm, 2, 3));
    // The very pointer that was pushed comes back, so the vector is held by reference, not copied.
    EXPECT_EQ(fv, qeScript::CheckVector(L, base + 5));
    EXPECT_EQ(9.0f, qeScript::ToVector(L, base + 5)->m_Values[2]);

    // Drops all eight values. The pointers r3, r4, rq, rm and fv must not be used after this,
    // because the collection below may free what they point to.
    lua_settop(L, m_Top);
    // The vector's record is freed by the collector (the leak checker sees it otherwise).
    lua_gc(L, LUA_GCCOLLECT, 0);

    EXPECT_STREQ("vector3", qeScript::GetVmathTypeName(qeScript::VMATH_TYPE_VECTOR3));
    EXPECT_STREQ("vector4", qeScript::GetVmathTypeName(qeScript::VMATH_TYPE_VECTOR4));
    EXPECT_STREQ("quat", qeScript::GetVmathTypeName(qeScript::VMATH_TYPE_QUAT));
    EXPECT_STREQ("matrix4", qeScript::GetVmathTypeName(qeScript::VMATH_TYPE_MATRIX4));
    EXPECT_STREQ("vector", qeScript::GetVmathTypeName(qeScript::VMATH_TYPE_VECTOR));
    EXPECT_EQ(nullptr, qeScript::GetVmathTypeName(qeScript::VMATH_TYPE_UNKNOWN));
}

// Native callers see the same errors as scripts: a Lua function that checks
// its argument with the helpers.
static int CheckAllKinds(lua_State* L)
{
    // Argument 1 names the helper and argument 2 is the value under test. Any kind not listed
    // falls through to CheckVector, so a misspelt name would test for a vector.
    const char* kind = luaL_checkstring(L, 1);
    if (strcmp(kind, "vector3") == 0)
        qeScript::CheckVector3(L, 2);
    else if (strcmp(kind, "vector4") == 0)
        qeScript::CheckVector4(L, 2);
    else if (strcmp(kind, "quat") == 0)
        qeScript::CheckQuat(L, 2);
    else if (strcmp(kind, "matrix4") == 0)
        qeScript::CheckMatrix4(L, 2);
    else
        qeScript::CheckVector(L, 2);
    // Reached only when the check passes, since a failing one raises a Lua error and does not
    // return here.
    return 0;
}

TEST_F(ScriptVmath, CheckHelpersRaiseTypeAndNaNErrors)
{
    // The registered name is the one that appears in the "bad argument #2 to 'check'" texts below.
    Register("check", CheckAllKinds);
    struct Case
    {
        const char* m_Source;
        const char* m_Error;
    };
    // The first five rows fail on the type, and Lua's own type name is reported, so a wrong vmath
    // type reads "userdata". The others have the right type but contain a NaN, and the message
    // prints the whole value. The matrix is printed row by row: m03 is the 4th number and m30 the
    // 13th.
    const Case cases[] = {
        {"check('vector3', 1)", "bad argument #2 to 'check' (vector3 expected, got number)"},
        {"check('vector4', vmath.vector3())", "bad argument #2 to 'check' (vector4 expected, got userdata)"},
        {"check('quat', nil)", "bad argument #2 to 'check' (quat expected, got nil)"},
        {"check('matrix4', {})", "bad argument #2 to 'check' (matrix4 expected, got table)"},
        {"check('vector', vmath.vector3())", "bad argument #2 to 'check' (vector expected, got userdata)"},
        {"check('vector3', vmath.vector3(1, 0/0, 2))",
         "test:1: argument #2 contains one or more values which are not numbers: vmath.vector3(1, nan, 2)"},
        {"check('vector4', vmath.vector4(0.5, 1, 1/0, 0/0))",
         "test:1: argument #2 contains one or more values which are not numbers: vmath.vector4(0.5, 1, inf, nan)"},
        {"local q = vmath.quat(); q.w = 0/0; check('quat', q)",
         "test:1: argument #2 contains one or more values which are not numbers: vmath.quat(0, 0, 0, nan)"},
        {"local m = vmath.matrix4(); m.m03 = 0/0; m.m30 = 2; check('matrix4', m)",
         "test:1: argument #2 contains one or more values which are not numbers: "
         "vmath.matrix4(1, 0, 0, nan, 0, 1, 0, 0, 0, 0, 1, 0, 2, 0, 0, 1)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Source);
        std::string error = RunError(c.m_Source);
        EXPECT_NE(std::string::npos, error.find(c.m_Error)) << error;
    }
    // A NaN component passes the unchecked reader.
    ExpectRun("local v = vmath.vector3(0/0, 0, 0) check('vector', vmath.vector({1}))");
}

TEST_F(ScriptVmath, RegistrationLeavesTheStackAndIsRepeatable)
{
    int top = lua_gettop(L);
    // Registers a second time, after SetUp, and must push nothing that it does not pop.
    qeScript::InitializeVmath(L);
    EXPECT_EQ(top, lua_gettop(L));
    ExpectRun("assert(vmath.length(vmath.vector3(3, 4, 0)) == 5)");
    // The five type tables exist as globals, as for every registered user type.
    ExpectRun("for _, n in ipairs({'vector', 'vector3', 'vector4', 'quat', 'matrix4'}) do assert(type(_G[n]) == 'table', n) end");
    // The global table is the metatable itself, so scripts can compare types by identity.
    ExpectRun("assert(getmetatable(vmath.vector3()) == vector3)");
}

// The component metamethods answer alike in the state that registered the
// types last (whose values and keys they recognise by address) and in any
// other, also once that state is closed: fields by their first character,
// errors for other keys, and for values of another type handed to them
// directly.
TEST_F(ScriptVmath, ComponentsAnswerAlikeInEveryState)
{
    // The swap reads all its right-hand sides first, turning (1, 2, 3) into (3, 1, 2). After that
    // "xylophone" writes x and "zebra" reads z, which is still 2, while the string '5' is
    // converted to a number. The last three calls invoke the metamethods directly with a vector4,
    // a quat and a plain string in place of the vector3.
    static const char FIELDS[] =
        "local v = vmath.vector3(1, 2, 3)\n"
        "v.x, v.y, v.z = v.z, v.x, v.y\n"
        "assert(v.x == 3 and v.y == 1 and v.z == 2)\n"
        "v.xylophone = 7 assert(v.x == 7 and v.zebra == 2)\n"
        "v['y'] = '5' assert(v.y == 5)\n"
        "local q = vmath.vector4(1, 2, 3, 4) q.w = q.x + q.w assert(q.w == 5 and q.z == 3)\n"
        "local r = vmath.quat(1, 2, 3, 4) r.y = r.w assert(r.y == 4)\n"
        "local ok, e = pcall(function() return v.w end) assert(not ok and e:find('only has fields x, y, z.'), e)\n"
        "ok, e = pcall(function() v[1] = 1 end) assert(not ok and e:find('only has fields x, y, z.'), e)\n"
        "ok, e = pcall(function() v.x = {} end) assert(not ok and e:find('number expected'), e)\n"
        "local mt = debug.getmetatable(v)\n"
        "ok, e = pcall(mt.__index, vmath.vector4(), 'x') assert(not ok and e:find('vector3 expected'), e)\n"
        "ok, e = pcall(mt.__newindex, vmath.quat(), 'y', 1) assert(not ok and e:find('vector3 expected'), e)\n"
        "ok, e = pcall(mt.__newindex, 'x', 'x', 1) assert(not ok and e:find('vector3 expected'), e)\n";
    // Runs the same source in whichever state it is given. Resetting the top removes the error
    // message that a failed run leaves behind, so one failure does not disturb the next run.
    auto run = [](lua_State* state, const char* what) {
        int top = lua_gettop(state);
        EXPECT_EQ(0, luaL_dostring(state, FIELDS)) << what << ": " << lua_tostring(state, -1);
        lua_settop(state, top);
    };
    // SetUp has just registered the types in L, so this covers the state that recognises its
    // values by address.
    run(L, "registered last");

    qeScript::ContextParams params = {};
    qeScript::HContext other = qeScript::NewContext(params);
    // Registers the types in the second state, which makes L the one that no longer registered
    // last.
    qeScript::InitializeContext(other);
    run(qeScript::GetLuaState(other), "the other registered last");
    run(L, "the first after the other registered");
    qeScript::FinalizeContext(other);
    qeScript::DeleteContext(other);
    // The state that registered last is now gone, so L must answer correctly without relying on
    // anything that belonged to it.
    run(L, "the first after the other closed");
    // Makes L the latest to register again, this time with types it already had.
    qeScript::InitializeVmath(L);
    run(L, "registered again");
}
