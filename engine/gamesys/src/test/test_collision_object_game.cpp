// A game compiled by the content tool (src/test/physics_game) on the 2D and
// on the 3D world: a ball falls through a trigger onto a floor, and its
// script counts the collisions, contact points, trigger changes and the
// answer to the ray cast it asked "@physics" for.
#include "test_physics_script.h"

#include <math.h>

#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/physics_sound.h>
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
        }

        void TearDown() override
        {
            GameSystemScriptTest::TearDown();
            DeleteCollisionObjectContext(&m_Physics);
        }

        CollisionObjectContext m_Physics = {};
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

    INSTANTIATE_TEST_SUITE_P(BothWorlds, PhysicsGameTest, ::testing::Values((int32_t)PHYSICS_TYPE_2D, (int32_t)PHYSICS_TYPE_3D),
                             [](const ::testing::TestParamInfo<int32_t>& info) {
                                 return std::string(info.param == PHYSICS_TYPE_2D ? "World2D" : "World3D");
                             });
}
