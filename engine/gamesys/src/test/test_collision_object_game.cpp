// A game compiled by the content tool (src/test/physics_game) on the 2D and
// on the 3D world: a ball falls through a trigger onto a floor, and its
// script counts the collisions, contact points, trigger changes and the
// answer to the ray cast it asked "@physics" for.
#include "test_gamesys_script.h"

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
            m_Root = "file:" QE_GAMESYS_PHYSICS_GAME_DIR;
            GameSystemScriptTest::SetUp();
            if (HasFatalFailure())
                return;
            m_Physics.m_MaxCollisionCount = 64;
            m_Physics.m_MaxCollisionObjectCount = 128;
            m_Physics.m_MaxContactPointCount = 128;
            m_Physics.m_UseFixedTimestep = false;
            m_Physics.m_MaxFixedTimesteps = 2;
            m_Physics.m_VelocityIterations = 10;
            m_Physics.m_PositionIterations = 10;
            m_Physics.m_SubSteps = 4;
            m_Physics.m_PhysicsType = GetParam();
            qePhysics::ContextParams params;
            params.m_RayCastLimit2D = 64;
            params.m_RayCastLimit3D = 128;
            params.m_TriggerOverlapCapacity = 16;
            if (GetParam() == PHYSICS_TYPE_2D)
                m_Physics.m_Context2D = qePhysics::NewContext2D(params);
            else
                m_Physics.m_Context3D = qePhysics::NewContext3D(params);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "collisionobjectc", &m_Physics, 0, ResCollisionObjectCreate, 0,
                                                                 ResCollisionObjectDestroy, ResCollisionObjectRecreate));
            ComponentType type;
            memset((void*)&type, 0, sizeof(type));
            SetupCollisionObjectComponentType(&type, &m_Physics);
            type.m_Name = "collisionobjectc";
            type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "collisionobjectc");
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &type));
        }

        void TearDown() override
        {
            GameSystemScriptTest::TearDown();
            if (GetParam() == PHYSICS_TYPE_2D)
                qePhysics::DeleteContext2D(m_Physics.m_Context2D);
            else
                qePhysics::DeleteContext3D(m_Physics.m_Context3D);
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
