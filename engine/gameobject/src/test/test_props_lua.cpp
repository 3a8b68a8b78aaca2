// Property values from and to Lua, and containers built from Lua tables,
// through a real script context.
#include "test_props.h"

#include <qesdk/gameobject/gameobject_props_lua.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_vmath.h>

namespace qePropsTest
{
    // A script instance that answers the two protocol functions the URL
    // resolution asks: its address and its paths ("x" -> "/x").
    static int Instance_GetURL(lua_State* L)
    {
        // The URL is cleared before its three fields are set, so whatever else the struct holds
        // starts from the cleared state. The URL test sees these values wherever a text leaves a
        // part out.
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        url.m_Socket = H("main");
        url.m_Path = H("/owner");
        url.m_Fragment = H("script");
        qeScript::PushURL(L, url);
        return 1;
    }

    // Argument 1 is the instance itself, so the path to resolve is argument 2.
    static int Instance_ResolvePath(lua_State* L)
    {
        size_t length;
        const char* path = luaL_checklstring(L, 2, &length);
        // A path that already starts with a slash is kept and others get one in front: "enemy"
        // becomes "/enemy". An empty path reads its terminator as the first character and becomes
        // "/".
        std::string absolute = path[0] == '/' ? std::string(path, length) : "/" + std::string(path, length);
        qeScript::PushHash(L, qeHashBuffer64(absolute.data(), (uint32_t)absolute.size()));
        return 1;
    }

    class PropsLuaTest : public PropsTest
    {
    protected:
        qeScript::HContext m_Context = 0;
        lua_State*         L = 0;
        // Stack height once the fixture is ready. A test must return to it, which TearDown checks.
        int                m_Top = 0;

        void SetUp() override
        {
            // The base fixture goes first here and last in TearDown, so its hash and debug
            // settings hold for the whole life of the script context.
            PropsTest::SetUp();
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            static const luaL_Reg meta[] = {{"__get_url", Instance_GetURL}, {"__resolve_path", Instance_ResolvePath}, {0, 0}};
            qeScript::RegisterUserType(L, "PropsTestInstance", 0, meta);
            m_Top = lua_gettop(L);
        }

        void TearDown() override
        {
            // Must run before the context is deleted, since L belongs to it. A value left behind
            // by a test or helper shows up here as a higher top.
            EXPECT_EQ(m_Top, lua_gettop(L));
            qeScript::FinalizeContext(m_Context);
            qeScript::DeleteContext(m_Context);
            PropsTest::TearDown();
        }

        // Pushes the value of a Lua expression.
        void Push(const std::string& expression)
        {
            // Turning the expression into a chunk that returns it lets pcall leave exactly one
            // value on the stack. ASSERT macros need a void function, so the result stays on the
            // stack for the caller to pop.
            std::string chunk = "return " + expression;
            ASSERT_EQ(0, luaL_loadstring(L, chunk.c_str())) << expression;
            ASSERT_EQ(0, lua_pcall(L, 0, 1, 0)) << expression << ": " << lua_tostring(L, -1);
        }

        // Builds a container from a table expression and pops the table again, leaving the stack
        // as it was. The caller owns the result, which is null when a value cannot be stored.
        PropertyContainer* FromLua(const std::string& table)
        {
            Push(table);
            PropertyContainer* c = CreatePropertyContainerFromLua(L, -1);
            lua_pop(L, 1);
            return c;
        }

        void MakeInstanceCurrent()
        {
            // The content of the userdata is not read by the two functions above; only its
            // metatable matters. Setting the metatable pops it, so the userdata is on top when
            // SetInstance takes it.
            lua_newuserdata(L, 8);
            luaL_getmetatable(L, "PropsTestInstance");
            lua_setmetatable(L, -2);
            qeScript::SetInstance(L);
        }

        void ClearInstance()
        {
            // Replaces the current instance with nil, so the test userdata does not stay current
            // after the test.
            lua_pushnil(L);
            qeScript::SetInstance(L);
        }
    };

    TEST_F(PropsLuaTest, TableEntriesBecomeTypedEntries)
    {
        // Covers each value type a table can store, plus two numeric keys. Those are found below
        // under the hash of their text: [7] under "7" and [2.5] under "2.5".
        Container c(FromLua("{speed = 2.5, name = 'bob', target = hash('/t'), up = vmath.vector3(0, 1, 0), on = true,"
                            " tenth = 0.1, dest = msg.url('main:/a#b'), color = vmath.vector4(1, 2, 3, 4),"
                            " rot = vmath.quat(0, 0, 1, 0), [7] = 3, [2.5] = false}"));
        ASSERT_TRUE(c.Get() != 0);
        EXPECT_EQ(11u, c->m_Count);
        struct Expect
        {
            const char*  m_Key;
            PropertyType m_Type;
        };
        const Expect expects[] = {{"speed", PROPERTY_TYPE_NUMBER},  {"name", PROPERTY_TYPE_TEXT},    {"target", PROPERTY_TYPE_HASH},
                                  {"up", PROPERTY_TYPE_VECTOR3},    {"on", PROPERTY_TYPE_BOOLEAN},   {"tenth", PROPERTY_TYPE_NUMBER},
                                  {"dest", PROPERTY_TYPE_URL},      {"color", PROPERTY_TYPE_VECTOR4}, {"rot", PROPERTY_TYPE_QUAT},
                                  {"7", PROPERTY_TYPE_NUMBER},      {"2.5", PROPERTY_TYPE_BOOLEAN}};
        for (const Expect& e : expects)
        {
            int32_t r = 0;
            PropertyVariant v = Get(c.Get(), H(e.m_Key), &r);
            EXPECT_EQ(PROPERTY_RESULT_OK, r) << e.m_Key;
            EXPECT_EQ(e.m_Type, v.m_Type) << e.m_Key;
        }
        EXPECT_EQ(2.5, Get(c.Get(), H("speed")).m_Number);
        // Numbers pass through a 32-bit float. 2.5 is exact in a float and comes back unchanged,
        // while 0.1 comes back as the nearest float widened to double, hence the inequality on the
        // next line.
        EXPECT_EQ((double)0.1f, Get(c.Get(), H("tenth")).m_Number);   // 0.100000001490116...
        EXPECT_NE(0.1, Get(c.Get(), H("tenth")).m_Number);
        EXPECT_STREQ("bob", Get(c.Get(), H("name")).m_Text);
        // The test assumes no entry order, so it searches for the id and reads the length at the
        // same index. The length of "bob" is 3, without a terminator.
        for (uint32_t i = 0; i < c->m_Count; ++i)
        {
            if (c->m_Ids[i] == H("name"))
            {
                EXPECT_EQ(3u, c->m_TextLengths[i]);
            }
        }
        EXPECT_EQ(H("/t"), Get(c.Get(), H("target")).m_Hash);
        EXPECT_EQ(1.0f, Get(c.Get(), H("up")).m_V4[1]);
        EXPECT_TRUE(Get(c.Get(), H("on")).m_Bool);
        PropertyVariant dest = Get(c.Get(), H("dest"));
        EXPECT_EQ(H("/a"), dest.m_URL.m_Path);
        EXPECT_EQ(H("b"), dest.m_URL.m_Fragment);
        EXPECT_EQ(4.0f, Get(c.Get(), H("color")).m_V4[3]);
        EXPECT_EQ(1.0f, Get(c.Get(), H("rot")).m_V4[2]);
        EXPECT_EQ(3.0, Get(c.Get(), H("7")).m_Number);
        EXPECT_FALSE(Get(c.Get(), H("2.5")).m_Bool);
    }

    // Entries whose key is neither a string nor a number are skipped without failing the table;
    // even a hash key is left out. The skipped entries take no room either, as all three tables
    // give the same size as "{}".
    TEST_F(PropsLuaTest, EmptyOrKeylessTablesMakeEmptyContainers)
    {
        const char* tables[] = {"{}", "{[true] = 1}", "{[{}] = 'x', [hash('k')] = 2}"};
        for (const char* table : tables)
        {
            Container c(FromLua(table));
            ASSERT_TRUE(c.Get() != 0) << table;
            EXPECT_EQ(72u, c->m_MemSize) << table;
            EXPECT_EQ(0u, c->m_Count) << table;
        }
    }

    // One bad value makes the whole result null, even next to a good entry such as a = 1. A matrix
    // and a string with an embedded zero are refused silently; the other types log an error.
    TEST_F(PropsLuaTest, ValuesThatCannotBeStoredFailTheWholeTable)
    {
        struct Case
        {
            const char* m_Table;
            const char* m_Logged;   // "" when nothing is logged
        };
        const Case cases[] = {
            {"{a = 1, m = vmath.matrix4()}", ""},
            {"{a = 1, s = 'a\\0b'}", ""},
            {"{f = function() end}", "ERROR:GAMEOBJECT: Properties can not be of type 'function'."},
            {"{t = {}}", "ERROR:GAMEOBJECT: Properties can not be of type 'table'."},
            {"{c = coroutine.create(function() end)}", "ERROR:GAMEOBJECT: Properties can not be of type 'thread'."},
            {"{v = vmath.vector({1, 2})}", "ERROR:GAMEOBJECT: Properties type can not be determined."},
        };
        for (const Case& k : cases)
        {
            // A new capture for each case, opened before the conversion, keeps the lines of one
            // case from satisfying the next.
            LogCapture log;
            EXPECT_EQ(nullptr, FromLua(k.m_Table)) << k.m_Table;
            std::string text = log.Text();
            if (k.m_Logged[0] == 0)
            {
                EXPECT_EQ(std::string(), text) << k.m_Table;
            }
            else
            {
                EXPECT_NE(std::string::npos, text.find(k.m_Logged)) << k.m_Table << ": " << text;
            }
        }
    }

    // Wraps the conversion in a C function so that lua_pcall can catch the error it raises. The
    // error jumps out of the call, so the lines after it run only when the argument is a table.
    static int CallFromLua(lua_State* L)
    {
        PropertyContainer* c = CreatePropertyContainerFromLua(L, 1);
        DestroyPropertyContainer((uintptr_t)c);
        return 0;
    }

    TEST_F(PropsLuaTest, ANonTableArgumentIsALuaError)
    {
        lua_pushcfunction(L, CallFromLua);
        lua_pushnumber(L, 5);
        // On failure pcall replaces the function and its argument with one error message, which is
        // why a single pop restores the stack.
        ASSERT_NE(0, lua_pcall(L, 1, 0, 0));
        EXPECT_NE(std::string::npos, std::string(lua_tostring(L, -1)).find("table expected")) << lua_tostring(L, -1);
        lua_pop(L, 1);
    }

    TEST_F(PropsLuaTest, LuaValuesConvertToVariantsAndBack)
    {
        struct Case
        {
            const char*    m_Expression;
            PropertyResult m_Result;
            // Compared only when the conversion succeeds; in the failing rows it is just a filler.
            PropertyType   m_Type;
            const char*    m_Logged;
        };
        const Case cases[] = {
            {"2.5", PROPERTY_RESULT_OK, PROPERTY_TYPE_NUMBER, ""},
            {"hash('/x')", PROPERTY_RESULT_OK, PROPERTY_TYPE_HASH, ""},
            {"msg.url('main:/a#b')", PROPERTY_RESULT_OK, PROPERTY_TYPE_URL, ""},
            {"vmath.vector3(1, 2, 3)", PROPERTY_RESULT_OK, PROPERTY_TYPE_VECTOR3, ""},
            {"vmath.vector4(1, 2, 3, 4)", PROPERTY_RESULT_OK, PROPERTY_TYPE_VECTOR4, ""},
            {"vmath.quat(0, 0, 0, 1)", PROPERTY_RESULT_OK, PROPERTY_TYPE_QUAT, ""},
            {"false", PROPERTY_RESULT_OK, PROPERTY_TYPE_BOOLEAN, ""},
            {"vmath.matrix4_translation(vmath.vector3(7, 8, 9))", PROPERTY_RESULT_OK, PROPERTY_TYPE_MATRIX4, ""},
            {"'text'", PROPERTY_RESULT_OK, PROPERTY_TYPE_TEXT, ""},
            {"'a\\0b'", PROPERTY_RESULT_UNSUPPORTED_VALUE, PROPERTY_TYPE_NUMBER, ""},
            {"{}", PROPERTY_RESULT_UNSUPPORTED_TYPE, PROPERTY_TYPE_NUMBER, "Properties can not be of type 'table'."},
            {"nil", PROPERTY_RESULT_UNSUPPORTED_TYPE, PROPERTY_TYPE_NUMBER, "Properties can not be of type 'nil'."},
        };
        for (const Case& k : cases)
        {
            // The value is pushed before the capture opens, so the log holds only what the
            // conversion itself reports.
            Push(k.m_Expression);
            LogCapture log;
            PropertyVariant v;
            EXPECT_EQ(k.m_Result, LuaToPropertyVariant(L, -1, &v)) << k.m_Expression;
            std::string text = log.Text();
            if (k.m_Logged[0] == 0)
            {
                EXPECT_EQ(std::string(), text) << k.m_Expression;
            }
            else
            {
                EXPECT_NE(std::string::npos, text.find(k.m_Logged)) << k.m_Expression << ": " << text;
            }
            if (k.m_Result == PROPERTY_RESULT_OK)
            {
                EXPECT_EQ(k.m_Type, v.m_Type) << k.m_Expression;
                // Pushed back, the value is equal to the original in Lua's eyes.
                PushPropertyVariant(L, v);
                // The stack now holds the original at -2 and the copy at -1.
                EXPECT_EQ(k.m_Type, GetLuaPropertyType(L, -1)) << k.m_Expression;
                lua_getglobal(L, "tostring");
                // With tostring on top, -3 is the original. After the call its text takes the
                // place of the function, so the same index -3 in the second round reaches the
                // copy.
                lua_pushvalue(L, -3);
                lua_call(L, 1, 1);
                lua_getglobal(L, "tostring");
                lua_pushvalue(L, -3);
                lua_call(L, 1, 1);
                // Texts are compared because a value pushed back may be a new userdata, whose
                // identity would say nothing about its content.
                EXPECT_STREQ(lua_tostring(L, -2), lua_tostring(L, -1)) << k.m_Expression;
                // Drops both texts and the copy; the original is popped at the end of the loop
                // body.
                lua_pop(L, 3);
            }
            lua_pop(L, 1);
        }

        // The matrix keeps its 16 floats, column-major.
        Push("vmath.matrix4_translation(vmath.vector3(7, 8, 9))");
        PropertyVariant m;
        EXPECT_EQ(PROPERTY_RESULT_OK, LuaToPropertyVariant(L, -1, &m));
        // The translation fills the start of the fourth column: x = 7 at index 12, z = 9 at index
        // 14, followed by the 1 at index 15.
        EXPECT_EQ(7.0f, m.m_M4[12]);
        EXPECT_EQ(9.0f, m.m_M4[14]);
        EXPECT_EQ(1.0f, m.m_M4[15]);
        lua_pop(L, 1);

        // A tag outside the property types pushes nothing.
        PropertyVariant bad;
        bad.m_Type = PROPERTY_TYPE_COUNT;
        int top = lua_gettop(L);
        PushPropertyVariant(L, bad);
        EXPECT_EQ(top, lua_gettop(L));
    }

    // Gets the Lua state back from the user data registered with the properties and asks it for
    // the URL of the current instance, which leads to Instance_GetURL.
    static void CurrentInstanceURL(uintptr_t user_data, qeMessage::URL* out)
    {
        qeScript::GetURL((lua_State*)user_data, out);
    }

    TEST_F(PropsLuaTest, URLTextsResolveThroughTheCurrentScriptInstance)
    {
        PropertyContainerParameters p = {};
        p.m_URLStringCount = 2;
        // Text sizes include the terminator: "enemy" takes 5 + 1 and "#sound" 6 + 1. The count and
        // size must match the two pushes that follow.
        p.m_URLStringSize = 6 + 7;
        PropertyContainerBuilder* b = CreatePropertyContainerBuilder(p);
        PushURLString(b, H("rel"), "enemy");
        PushURLString(b, H("frag"), "#sound");
        Container c(CreatePropertyContainer(b));

        NewPropertiesParams params = {};
        // The callback casts this back to lua_State, so the state has to outlive the properties
        // object.
        params.m_ResolvePathUserData = (uintptr_t)L;
        params.m_GetURLCallback = CurrentInstanceURL;
        Properties* properties = NewProperties(params);
        // The instance becomes current only after the container is built, so the texts can be
        // resolved against it only during the lookups below.
        MakeInstanceCurrent();
        int32_t r = 0;
        // "enemy" names just a path: the socket comes from the instance, the path becomes
        // "/enemy", and the fragment stays 0 rather than taking the instance's "script".
        PropertyVariant v = Get(c.Get(), H("rel"), &r, properties);
        EXPECT_EQ(PROPERTY_RESULT_OK, r);
        EXPECT_EQ(H("main"), v.m_URL.m_Socket);
        EXPECT_EQ(H("/enemy"), v.m_URL.m_Path);
        EXPECT_EQ(0u, v.m_URL.m_Fragment);
        // "#sound" names just a fragment: the path is the instance's own "/owner", and "sound"
        // replaces "script".
        v = Get(c.Get(), H("frag"), &r, properties);
        EXPECT_EQ(PROPERTY_RESULT_OK, r);
        EXPECT_EQ(H("/owner"), v.m_URL.m_Path);
        EXPECT_EQ(H("sound"), v.m_URL.m_Fragment);
        ClearInstance();
        DeleteProperties(properties);
    }
}
