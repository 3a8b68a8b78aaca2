// The fixture of the "bullet3d" module's tests: the 3D collision-object
// types over a test world, the extension started with optional settings, and
// the game compiled by the content tool (src/test/bullet3d_game).
#pragma once

#include "test_physics_script.h"

#include <string.h>

#include <string>

#include <btBulletDynamicsCommon.h>

#include <qesdk/ylib/configfile.h>

#include "gamesys/scripts/bullet3d/script_bullet3d.h"

namespace qeGameSystemTest
{
    // The message of a failed chunk without LuaJIT's position prefix.
    inline std::string Message(const std::string& error)
    {
        size_t colon = error.find(": ");
        return colon == std::string::npos ? error : error.substr(colon + 2);
    }

    // Lua code run once from inside a world's step (a Bullet internal-tick
    // callback, where the solver reads bodies, shapes and constraints).
    struct Bullet3DInsideStep
    {
        lua_State*  m_L;
        std::string m_Code;
        bool        m_Ran;
    };

    inline void RunBullet3DInsideStep(btDynamicsWorld* world, btScalar)
    {
        Bullet3DInsideStep* inside = (Bullet3DInsideStep*)world->getWorldUserInfo();
        if (inside->m_Ran)
            return;
        inside->m_Ran = true;
        luaL_dostring(inside->m_L, inside->m_Code.c_str());
    }

    class Bullet3DTest : public GameSystemScriptTest
    {
    protected:
        void SetUp() override
        {
            m_FactoryUri = "file:" QE_GAMESYS_BULLET3D_GAME_DIR;
            GameSystemScriptTest::SetUp();
        }

        // Registers the collision-object component for the physics type and
        // starts the extension with the given settings text (none: no settings).
        void StartModule(int32_t physics_type, const char* settings = 0, bool with_collision_objects = true)
        {
            if (settings)
            {
                ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(settings, (uint32_t)strlen(settings), 0, 0, &m_Config));
            }
            if (with_collision_objects)
            {
                ASSERT_TRUE(AddCollisionObjectTypes(m_Factory, m_Register, &m_Physics, physics_type, 1,
                                                    m_Config ? qeConfigFile::GetFloat(m_Config, "physics.scale", 1.0f) : 1.0f));
            }
            m_Params.m_L = L;
            m_Params.m_Config = m_Config;
            ASSERT_EQ(0, ScriptBullet3DInitialize(&m_Params));
            m_Started = true;
        }

        void StartGame(int32_t physics_type, const char* settings = 0)
        {
            StartModule(physics_type, settings);
            if (HasFatalFailure())
                return;
            LoadAndInit("/bullet3d/main.collectionc");
            ASSERT_EQ("", Run("assert(grab_ok ~= nil, 'the script did not start')"));
        }

        void TearDown() override
        {
            GameSystemScriptTest::TearDown();
            if (m_Started)
                ScriptBullet3DFinalize(&m_Params);
            DeleteCollisionObjectContext(&m_Physics);
            if (m_Config)
                qeConfigFile::Delete(m_Config);
        }

        void Step()
        {
            UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            Update(m_Collection, &context);
            PostUpdate(m_Collection);
            PostUpdateRegister(m_Register);
        }

        // Steps once, calling each function of `calls` (a Lua list) inside
        // the step of `world`: step_errors[i] then holds the message of call
        // i without its position, or "" when it passed. False when the step
        // never reached them.
        bool StepCallingInside(btDynamicsWorld* world, const std::string& calls)
        {
            Bullet3DInsideStep inside = { L, "step_errors = {} for i, f in ipairs(" + calls + ") do "
                                             "local ok, e = pcall(f) step_errors[i] = ok and '' or e:gsub('^[^:]*:%d+: ', '') end", false };
            world->setInternalTickCallback(RunBullet3DInsideStep, &inside, true);
            Step();
            world->setInternalTickCallback(0, 0, true);
            return inside.m_Ran;
        }

        void DeleteInstance(const char* id)
        {
            qeGameObject::Delete(m_Collection, Find(id), false);
            PostUpdate(m_Collection);
        }

        CollisionObjectContext   m_Physics = {};
        qeConfigFile::HConfig    m_Config = 0;
        qeExtension::InitParams  m_Params;
        bool                     m_Started = false;
    };
}
