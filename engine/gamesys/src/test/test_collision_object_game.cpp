// A game compiled by the content tool (src/test/physics_game) on the 2D and
// on the 3D world: a ball falls through a trigger onto a floor, and its
// script counts the collisions, contact points, trigger changes and the
// answer to the ray cast it asked "@physics" for; a kinematic walker pushes
// itself out of a wall it walks into.
#include "test_physics_script.h"

#include <math.h>

#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/gamesys/script_physics.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/physics/physics.h>

namespace
{
    using namespace qeGameSystemTest;

    class PhysicsGameTest : public GameSystemScriptTest, public ::testing::WithParamInterface<int32_t>
    {
    protected:
        void SetUp() override
        {
            m_FactoryUri = "file:" QE_GAMESYS_PHYSICS_GAME_DIR;
            GameSystemScriptTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_TRUE(AddCollisionObjectTypes(m_Factory, m_Register, &m_Physics, GetParam()));
            m_Modules.m_LuaState = L;
            m_Modules.m_Factory = m_Factory;
            m_Modules.m_Register = m_Register;
            ScriptPhysicsRegister(m_Modules);
        }

        void TearDown() override
        {
            if (m_Main)
                qeResource::Release(m_Factory, m_Main);
            m_Main = 0;
            if (m_Modules.m_LuaState)
                ScriptPhysicsFinalize(m_Modules);
            GameSystemScriptTest::TearDown();
            DeleteCollisionObjectContext(&m_Physics);
        }

        CollisionObjectContext m_Physics = {};
        ScriptModuleContext    m_Modules;

        // A character controller: a kinematic box walks into a static wall
        // and its script pushes it back out along every contact point it is
        // told of, by message or through a listener, so it ends beside the
        // wall, which stays where it is.
        void WalkIntoTheWall(bool listens)
        {
            EXPECT_EQ("", Run(listens ? "walker_listens = true" : "walker_listens = nil"));
            LoadAndInit("/physics/walker.collectionc");
            FramesUntil("walker_frames >= 90");
            EXPECT_EQ("", Run("assert(walker_collisions > 0 and walker_contacts > 0, walker_collisions .. ' ' .. walker_contacts)"
                              "assert(walker_collision.other_id == hash('/wall'))"
                              "assert(walker_collision.own_group == hash('walker') and walker_collision.other_group == hash('wall'))"
                              "assert(walker_contact.other_id == hash('/wall') and walker_contact.applied_impulse == 0)"
                                    "assert(math.abs(walker_contact.normal.x + 1) < 1e-4, tostring(walker_contact.normal))"));
            // Kinematic and static objects weigh nothing in the 2D world (the
            // 3D world hands on what Bullet makes of their inverse mass).
            if (GetParam() == PHYSICS_TYPE_2D)
            {
                EXPECT_EQ("", Run("assert(walker_contact.mass == 0 and walker_contact.other_mass == 0)"));
            }
            // The wall's left face is at 4.5 and the walker is 1 wide: its
            // centre ends at 4, less the two shapes' skins.
            EXPECT_NEAR(3.98f, GetInstancePosition(Find("/walker")).x, 0.03f);
            EXPECT_EQ(5.0f, GetInstancePosition(Find("/wall")).x);
        }
    };

    TEST_P(PhysicsGameTest, BallReportsToItsScript)
    {
        LoadAndInit("/physics/main.collectionc");
        FramesUntil("collisions and collisions > 0 and contacts > 0 and #triggers == 2 and #rays == 1");
        EXPECT_EQ("", Run("assert(#rays == 1, #rays)"
                          "assert(rays[1].id == hash('ray_cast_response'), tostring(rays[1].id))"
                          "assert(rays[1].request_id == 4, rays[1].request_id)"
                          "assert(rays[1].hit == hash('/ball'))"));
        EXPECT_EQ("", Run("assert(#triggers == 2, #triggers)"
                          "assert(triggers[1].enter == true and triggers[2].enter == false)"
                          "assert(triggers[1].other == hash('/zone'))"));
        EXPECT_EQ("", Run("assert(collisions > 0 and contacts > 0)"
                          "assert(last_collision.other_id == hash('/floor'))"
                          "assert(last_collision.own_group == hash('ball') and last_collision.other_group == hash('floor'))"
                          "assert(last_contact.other_id == hash('/floor') and last_contact.life_time == 0)"
                          "assert(math.abs(last_contact.normal.y) > 0.99, tostring(last_contact.normal))"));
        // The physics world moved the game object: once settled (a collision
        // a frame while it rests) it lies on the floor.
        FramesUntil("collisions > 60");
        EXPECT_NEAR(0.5f, GetInstancePosition(Find("/ball")).y, 0.05f);
    }

    TEST_P(PhysicsGameTest, KinematicWalkerStopsBesideTheWall)
    {
        WalkIntoTheWall(false);
    }

    TEST_P(PhysicsGameTest, KinematicWalkerStopsBesideTheWallThroughAListener)
    {
        WalkIntoTheWall(true);
    }

    INSTANTIATE_TEST_SUITE_P(BothWorlds, PhysicsGameTest, ::testing::Values((int32_t)PHYSICS_TYPE_2D, (int32_t)PHYSICS_TYPE_3D),
                             [](const ::testing::TestParamInfo<int32_t>& info) {
                                 return std::string(info.param == PHYSICS_TYPE_2D ? "World2D" : "World3D");
                             });
}
