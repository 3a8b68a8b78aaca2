// The "b2d" sub-tables on real Box2D worlds: b2body handles and their
// owners, fixtures and shape tables, and the body functions, run as Lua.
// A small "b2d" table stands for the base module: b2d.get_body(n) pushes
// the test's n-th body with its owner, as the base module's get_body does.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <math.h>

#include <string>
#include <vector>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/physics/grid_2d.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/physics/physics_res_standin.h>
#include <qesdk/script/script.h>

#include "gamesys/scripts/box2d/v2/script_box2d_private.h"
#include "test_lua_run.h"

using ::testing::HasSubstr;

namespace
{
    using namespace qeGameSystem;
    using qeGameSystemTest::RunLua;

    class ScriptBox2DTest : public ::testing::Test
    {
    protected:
        qeScript::HContext            m_Script = 0;
        lua_State*                    L = 0;
        b2World*                      m_World = 0;
        std::vector<b2Body*>          m_Bodies;
        std::vector<uint64_t>         m_Owners;
        qeGameObject::HRegister       m_Register = 0;
        qeGameObject::HCollection     m_Collection = 0;
        static ScriptBox2DTest*       s_Test;

        void SetUp() override
        {
            s_Test = this;
            FreeBox2DBodyHandleStorage();
            qeScript::ContextParams params = {};
            m_Script = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Script);
            L = qeScript::GetLuaState(m_Script);
            lua_newtable(L);
            lua_pushcfunction(L, GetBody);
            lua_setfield(L, -2, "get_body");
            lua_pushcfunction(L, [](lua_State* L) { PushBox2DVersion(L); return 1; });
            lua_setfield(L, -2, "get_version");
            int top = lua_gettop(L);
            RegisterBox2DBodyFunctions(L);
            EXPECT_EQ(top, lua_gettop(L));
            lua_setglobal(L, "b2d");
            m_World = new b2World(b2Vec2(0.0f, -10.0f));
            m_Register = qeGameObject::NewRegister();
            ASSERT_TRUE(m_Register != 0);
            m_Collection = qeGameObject::NewCollection("main", 0, m_Register, 64, 0, 0);
            ASSERT_NE(0u, m_Collection);
        }

        void TearDown() override
        {
            ClearBox2DBodyHandles();
            EXPECT_EQ(0u, GetBox2DFixtureShapeCount());
            FreeBox2DBodyHandleStorage();
            delete m_World;
            qeScript::DeleteContext(m_Script);
            qeGameObject::DeleteRegister(m_Register);
            SetBox2DPhysicsScale(1.0f);
            SetBox2DComponentOwnerFunction(0);
            s_Test = 0;
        }

        static int GetBody(lua_State* L)
        {
            size_t n = (size_t)luaL_checkinteger(L, 1);
            if (n < 1 || n > s_Test->m_Bodies.size())
                return luaL_error(L, "no body %d", (int)n);
            PushBox2DBody(L, s_Test->m_Bodies[n - 1], s_Test->m_Owners[n - 1]);
            return 1;
        }

        // A body of the world with a unit circle, as the n-th body of b2d.get_body.
        b2Body* AddBody(b2BodyType type, b2Vec2 position = b2Vec2(0.0f, 0.0f), uint64_t owner = 0, float angle = 0.0f)
        {
            b2BodyDef def;
            def.type = type;
            def.position = position;
            def.angle = angle;
            b2Body* body = m_World->CreateBody(&def);
            b2CircleShape circle;
            circle.m_radius = 1.0f;
            body->CreateFixture(&circle, 1.0f);
            m_Bodies.push_back(body);
            m_Owners.push_back(owner);
            return body;
        }

        qeGameObject::HInstance NewOwner()
        {
            return qeGameObject::CreateInstance(m_Collection, 0);
        }

        void DeleteOwner(qeGameObject::HInstance owner)
        {
            qeGameObject::Delete(m_Collection, owner, false);
            qeGameObject::PostUpdate(m_Collection);
        }

        std::string Run(const std::string& code) { return RunLua(L, code); }
    };

    ScriptBox2DTest* ScriptBox2DTest::s_Test = 0;

    // ------------------------------------------------------------------ handles

    TEST_F(ScriptBox2DTest, OneHandlePerBody)
    {
        AddBody(b2_dynamicBody);
        EXPECT_EQ("", Run("local a, b = b2d.get_body(1), b2d.get_body(1)\n"
                          "assert(a == b and rawequal(a, b) == false)\n"
                          "assert(tostring(a) == tostring(b))\n"
                          "assert(tostring(a):match('^Box2D%.b2body = 0x%x+$'), tostring(a))\n"
                          "assert(a ~= vmath.vector3() and vmath.vector3() ~= a)\n"
                          "assert(not (a == 1))"));
        EXPECT_THAT(Run("b2d.body.get_mass(vmath.vector3())"), HasSubstr("Expected user type b2body"));
        EXPECT_THAT(Run("b2d.body.get_mass(nil)"), HasSubstr("Expected user type b2body"));
        EXPECT_EQ("", Run("local v = b2d.get_version()\n"
                          "assert(v.version == '2.4.0' and v.major == 2 and v.middle == 4 and v.minor == 0, v.version)"));
    }

    TEST_F(ScriptBox2DTest, OwnerDeletedThenBodyDestroyed)
    {
        qeGameObject::HInstance owner = NewOwner();
        ASSERT_NE(0u, owner);
        b2Body* body = AddBody(b2_dynamicBody, b2Vec2(0, 0), owner);
        EXPECT_EQ("", Run("old = b2d.get_body(1) assert(b2d.body.get_mass(old) > 0)"));
        EXPECT_EQ(qeGameObject::GetInstanceId(owner), GetBox2DBodyGameObjectId(L, (lua_getglobal(L, "old"), -1)));
        lua_pop(L, 1);
        DeleteOwner(owner);
        EXPECT_THAT(Run("b2d.body.get_mass(old)"), HasSubstr("Cannot get b2body. Has the game object been deleted?"));
        // The failed resolution released the handle.
        EXPECT_THAT(Run("b2d.body.get_mass(old)"), HasSubstr("Invalid b2body handle."));
        // Pushed again for a new owner: a new handle.
        m_Owners[0] = NewOwner();
        EXPECT_EQ("", Run("new = b2d.get_body(1) assert(new ~= old) b2d.body.get_mass(new)"));
        OnBox2DBodyDestroyed(body);
        m_World->DestroyBody(body);
        EXPECT_THAT(Run("b2d.body.get_mass(new)"), HasSubstr("Invalid b2body handle."));
        EXPECT_THAT(Run("tostring(new)"), HasSubstr("Invalid b2body handle."));
    }

    TEST_F(ScriptBox2DTest, GetNextRenewsTheHandleOfABodyWhoseOwnerDied)
    {
        qeGameObject::HInstance dead = NewOwner();
        qeGameObject::HInstance alive = NewOwner();
        // Box2D lists the newest body first: body 2, then body 1.
        AddBody(b2_dynamicBody, b2Vec2(0, 0), dead);
        AddBody(b2_dynamicBody, b2Vec2(5, 0), alive);
        // The owner of a body b2d pushes itself comes from its collision object.
        static uint64_t s_NextOwner;
        s_NextOwner = alive;
        SetBox2DComponentOwnerFunction([](void*) { return s_NextOwner; });
        EXPECT_EQ("", Run("old = b2d.get_body(1)"));
        DeleteOwner(dead);
        EXPECT_EQ("", Run("local first = b2d.get_body(2)\n"
                          "local again = b2d.body.get_next(first)\n"
                          "assert(again ~= old)\n"
                          "assert(b2d.body.get_position(again).x == 0)\n"
                          "assert(b2d.body.get_next(again) == nil)"));
        // No collision object behind these bodies, so no owner: the new handle lives.
        EXPECT_EQ(0u, GetBox2DBodyOwner(m_Bodies[0]));
        EXPECT_THAT(Run("b2d.body.get_mass(old)"), HasSubstr("Invalid b2body handle."));
    }

    TEST_F(ScriptBox2DTest, TheTableGrowsBy32AndKeepsOlderHandles)
    {
        for (int i = 0; i < 33; ++i)
            AddBody(b2_staticBody, b2Vec2((float)i, 0.0f));
        Box2DBodyHandleTable& table = GetBox2DBodyHandleTable();
        EXPECT_EQ("", Run("held = {} for i = 1, 32 do held[i] = b2d.get_body(i) end"));
        EXPECT_EQ(32u, table.m_Slots.Capacity());
        EXPECT_EQ(21u, table.m_Bodies.m_HashTableSize);
        EXPECT_EQ(21u, table.m_Owners.m_HashTableSize);
        EXPECT_EQ("", Run("held[33] = b2d.get_body(33)"));
        EXPECT_EQ(64u, table.m_Slots.Capacity());
        EXPECT_EQ(64u, table.m_Bodies.Capacity());
        EXPECT_EQ(42u, table.m_Bodies.m_HashTableSize);
        EXPECT_EQ(42u, table.m_Owners.m_HashTableSize);
        EXPECT_EQ("", Run("for i = 1, 33 do\n"
                          "  assert(b2d.body.get_position(held[i]).x == i - 1)\n"
                          "  assert(held[i] == b2d.get_body(i))\n"
                          "end"));
    }

    TEST_F(ScriptBox2DTest, PushingPastTheLastSlotRaises)
    {
        // Fill every slot the 16-bit index allows with stand-in bodies.
        Box2DBodyHandleTable& table = GetBox2DBodyHandleTable();
        static char stand_ins[BOX2D_MAX_HANDLES];
        ASSERT_TRUE(table.m_Slots.Allocate(BOX2D_MAX_HANDLES));
        for (uint32_t i = 0; i < BOX2D_MAX_HANDLES; ++i)
        {
            table.m_Slots.m_Objects[i] = (b2Body*)&stand_ins[i];
            table.m_Slots.m_Versions[i] = 1;
        }
        AddBody(b2_staticBody);
        EXPECT_THAT(Run("b2d.get_body(1)"), HasSubstr("Too many b2body handles"));
        EXPECT_EQ(BOX2D_MAX_HANDLES, table.m_Slots.Capacity());
    }

    TEST_F(ScriptBox2DTest, ScaleConvertsLengths)
    {
        SetBox2DPhysicsScale(0.5f);
        b2Body* body = AddBody(b2_dynamicBody, b2Vec2(1.0f, 2.0f));
        EXPECT_EQ("", Run("local b = b2d.get_body(1)\n"
                          "assert(b2d.body.get_position(b) == vmath.vector3(2, 4, 0))\n"
                          "b2d.body.set_transform(b, vmath.vector3(6, 8, 7), 0.25)"));
        EXPECT_FLOAT_EQ(3.0f, body->GetPosition().x);
        EXPECT_FLOAT_EQ(4.0f, body->GetPosition().y);
        EXPECT_FLOAT_EQ(0.25f, body->GetAngle());
        body->SetTransform(b2Vec2(3.0f, 4.0f), 0.5f);
        SetBox2DPhysicsScale(2.0f);
        EXPECT_EQ("", Run("local t = b2d.body.get_transform(b2d.get_body(1))\n"
                          "assert(t.position == vmath.vector3(1.5, 2, 0), tostring(t.position))\n"
                          "assert(t.angle == 0.5)"));
    }

    TEST_F(ScriptBox2DTest, ScriptFixturesGoWithTheBodyAndAtFinalisation)
    {
        b2Body* body = AddBody(b2_dynamicBody);
        AddBody(b2_dynamicBody);
        EXPECT_EQ("", Run("for i = 1, 2 do\n"
                          "  local info = b2d.body.create_fixture(b2d.get_body(i), {shape = {type = 2, hx = 1, hy = 1}})\n"
                          "  assert(info.index == 1 and info.type == 2 and info.child_count == 1)\n"
                          "  local list = b2d.body.get_fixtures(b2d.get_body(i))\n"
                          "  assert(#list == 2 and list[1].type == 2 and list[2].type == 0 and list[2].index == 2)\n"
                          "end"));
        EXPECT_EQ(2u, GetBox2DFixtureShapeCount());
        // The hook removes what scripts made and leaves the engine's fixtures.
        OnBox2DBodyDestroyed(body);
        EXPECT_EQ(1u, GetBox2DFixtureShapeCount());
        ASSERT_NE(nullptr, body->GetFixtureList());
        EXPECT_EQ(b2Shape::e_circle, body->GetFixtureList()->GetType());
        EXPECT_EQ(nullptr, body->GetFixtureList()->GetNext());
        // Finalisation frees the records and leaves the fixtures.
        EXPECT_EQ("", Run("kept = b2d.get_body(2)"));
        ClearBox2DBodyHandles();
        EXPECT_EQ(0u, GetBox2DFixtureShapeCount());
        EXPECT_NE(nullptr, m_Bodies[1]->GetFixtureList()->GetNext());
        int top = lua_gettop(L);
        lua_newtable(L);
        RegisterBox2DBodyFunctions(L);
        lua_pop(L, 1);
        EXPECT_EQ(top, lua_gettop(L));
        EXPECT_THAT(Run("b2d.body.get_mass(kept)"), HasSubstr("Invalid b2body handle."));
    }
}
