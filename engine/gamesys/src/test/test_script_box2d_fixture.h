/*
 * Drives the Box2D script functions from Lua code against a real world, with no physics component
 * involved. SetUp builds the Lua table, then the world and the game object collection. A test adds
 * bodies with AddBody and runs script text with Run, and the Lua callbacks get back to the fixture
 * through the static s_Test. Handle storage, physics scale and owner function live outside the
 * fixture, so they are reset around each test.
 */
#pragma once
// The fixture of the "b2d" sub-table tests: a Lua state with the sub-tables
// under "b2d", a Box2D world made directly, and a small "b2d" table standing
// for the base module: b2d.get_body(n) pushes the test's n-th body with its
// owner, as the base module's get_body does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/script/script.h>

#include "gamesys/scripts/box2d/v2/script_box2d_private.h"
#include "test_lua_run.h"

namespace qeGameSystemTest
{
    using namespace qeGameSystem;

    class ScriptBox2DTest : public ::testing::Test
    {
    protected:
        qeScript::HContext            m_Script = 0;
        lua_State*                    L = 0;
        b2World*                      m_World = 0;
        std::vector<b2Body*>          m_Bodies;
        // Parallel to m_Bodies: entry i is the owner of body i, so both must grow together.
        std::vector<uint64_t>         m_Owners;
        qeGameObject::HRegister       m_Register = 0;
        qeGameObject::HCollection     m_Collection = 0;
        // Lua C functions carry no captures, so the callbacks find the running fixture here; it is
        // valid only between SetUp and TearDown.
        static inline ScriptBox2DTest* s_Test = 0;

        void SetUp() override
        {
            s_Test = this;
            FreeBox2DBodyHandleStorage();
            FreeBox2DJointHandleStorage();
            qeScript::ContextParams params = {};
            m_Script = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Script);
            L = qeScript::GetLuaState(m_Script);
            lua_newtable(L);
            lua_pushcfunction(L, GetBody);
            lua_setfield(L, -2, "get_body");
            lua_pushcfunction(L, [](lua_State* L) { PushBox2DVersion(L); return 1; });
            lua_setfield(L, -2, "get_version");
            // Reads m_World when the script calls it, which is why it can be registered before the
            // world exists.
            lua_pushcfunction(L, [](lua_State* L) { PushBox2DWorld(L, s_Test->m_World); return 1; });
            lua_setfield(L, -2, "get_world");
            int top = lua_gettop(L);
            RegisterBox2DBodyFunctions(L);
            // The table must still be on top, because lua_setglobal pops whatever is there and
            // names it "b2d".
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
            // Handles are cleared while the bodies still exist; the shape count must then be zero,
            // before the storage is freed and the world deleted.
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
            // Counts from 1 as Lua does: get_body(1) gives m_Bodies[0]. Zero fails the first test
            // below, and -1 turns into a huge size_t that fails the second; both raise a Lua
            // error.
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
            // Box2D clones the shape, so the local circle may go out of scope. With density 1 a
            // dynamic body weighs about 3.14.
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
}
