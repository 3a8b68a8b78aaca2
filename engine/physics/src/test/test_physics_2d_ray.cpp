/*
 * Checks 2D ray casts in two forms, those that fill a result array at once and those that wait in
 * a queue until the world steps. RayScene places walls along the x axis and routes queued answers
 * through the step's callback into an Answers record, which the tests read after Step. A table of
 * rays covers closest hits, sorted hits, ignored owners and masks. The queue test then fills the
 * buffer, drains it and leaves a request behind for the scene's teardown. The last test casts at a
 * grid shape with a single filled cell.
 */
#include <gtest/gtest.h>
#include <qetest/log_capture.h>

#include <qesdk/physics/physics_2d.h>

#include "physics_2d_scene.h"

#include <stdlib.h>
#include <vector>

using namespace qePhysics;
using namespace qePhysicsTest;

namespace
{
    struct Answers
    {
        std::vector<RayCastResult> m_Results;
        std::vector<uint32_t>      m_Ids;
    };

    void KeepAnswer(const RayCastResult& result, const RayCastRequest& request, void* context)
    {
        // The context pointer is the Answers registered as m_RayCastUserData. Results and ids are
        // pushed together, so one index addresses both. The callback also takes over the request's
        // heap block and frees it, so each queued request needs a block of its own or a null
        // pointer.
        Answers* answers = (Answers*)context;
        answers->m_Results.push_back(result);
        answers->m_Ids.push_back(request.m_UserId);
        free(request.m_UserData);
    }

    // Three walls across the x axis at x = 2, 4 and 6, a trigger around the
    // origin.
    struct RayScene : Scene
    {
        RayScene() : Scene(Params())
        {
            // The step keeps a bare pointer to this scene's m_Answers, so a copy of the scene
            // would still deliver into the original.
            m_Step.m_RayCastCallback = KeepAnswer;
            m_Step.m_RayCastUserData = &m_Answers;
            for (int i = 0; i < 3; ++i)
            {
                // The half width of 0.25 puts the near faces at x = 1.75, 3.75 and 5.75 and the
                // last far face at 6.25, which are the positions the tests expect.
                m_WallOwners[i].MoveTo(2.0f + 2.0f * i, 0.0f);
                m_Walls[i] = Add(&m_WallOwners[i], COLLISION_OBJECT_TYPE_STATIC, Box(0.25f, 1.0f));
            }
            Add(&m_TriggerOwner, COLLISION_OBJECT_TYPE_TRIGGER, Box(1.0f, 1.0f));
        }

        // Static because it runs as an argument to the base constructor, before any member of
        // RayScene exists.
        static ContextParams Params()
        {
            ContextParams params = NoGravity(0.5f);
            // The queue test fills exactly this many slots and expects the number in the warning
            // text, so the three must change together.
            params.m_RayCastLimit2D = 64;
            return params;
        }

        RayCastRequest Ray(float from_x, float to_x)
        {
            RayCastRequest request;
            request.m_From = qeVMath::Vector3(from_x, 0.0f, 0.0f);
            request.m_To = qeVMath::Vector3(to_x, 0.0f, 0.0f);
            return request;
        }

        Owner              m_WallOwners[3];
        Owner              m_TriggerOwner;
        HCollisionObject2D m_Walls[3];
        Answers            m_Answers;
    };
}

TEST(Physics2DRays, ImmediateCastsFollowTheHitRules)
{
    // Declared before the table because one row stores the address of a wall owner.
    RayScene scene;
    struct Case
    {
        const char* m_Name;
        float       m_From;
        float       m_To;
        bool        m_All;
        void*       m_Ignored;     // null: the default
        uint16_t    m_Mask;
        uint32_t    m_Hits;
        float       m_FirstX;      // position of the first result
    } cases[] = {
        {"closest from inside the trigger", 0.0f, 10.0f, false, 0, 0xffff, 1, 1.75f},
        {"all hits, sorted", 0.0f, 10.0f, true, 0, 0xffff, 3, 1.75f},
        {"all hits backwards", 10.0f, 0.0f, true, 0, 0xffff, 3, 6.25f},
        {"own wall ignored", 0.0f, 10.0f, false, &scene.m_WallOwners[0], 0xffff, 1, 3.75f},
        {"mask misses the group", 0.0f, 10.0f, false, 0, 2, 0, 0.0f},
        {"miss", 0.0f, 1.0f, false, 0, 0xffff, 0, 0.0f},
    };
    for (const Case& c : cases)
    {
        RayCastRequest request = scene.Ray(c.m_From, c.m_To);
        request.m_ReturnAllResults = c.m_All;
        request.m_Mask = c.m_Mask;
        // A null entry leaves the request's own default in place instead of overwriting it.
        if (c.m_Ignored)
            request.m_IgnoredUserData = c.m_Ignored;
        qeArray<RayCastResult> results;
        RayCast2D(scene.m_World, request, results);
        ASSERT_EQ(c.m_Hits, results.Size()) << c.m_Name;
        if (!c.m_Hits)
            continue;
        EXPECT_NEAR(c.m_FirstX, results[0].m_Position.x, 1e-4f) << c.m_Name;
        EXPECT_TRUE(results[0].m_Hit) << c.m_Name;
        // The walls are in group 1, which is why the row with mask 2 finds nothing: 1 & 2 is 0.
        EXPECT_EQ(1u, results[0].m_CollisionObjectGroup) << c.m_Name;
        // The normal points back towards the start of the ray: -1 when casting to the right, 1
        // when casting to the left.
        EXPECT_NEAR(c.m_From < c.m_To ? -1.0f : 1.0f, results[0].m_Normal.x, 1e-5f) << c.m_Name;
        for (uint32_t i = 1; i < results.Size(); ++i)
            EXPECT_LT(results[i - 1].m_Fraction, results[i].m_Fraction) << c.m_Name;
    }

    // A wall whose mask is empty is never hit.
    SetMaskBit2D(scene.m_World, scene.m_Walls[0], 0xffff, false);
    qeArray<RayCastResult> results;
    // With the first wall out of the way the closest hit is the second, recognised by its owner's
    // address.
    RayCast2D(scene.m_World, scene.Ray(0.0f, 10.0f), results);
    ASSERT_EQ(1u, results.Size());
    EXPECT_EQ(&scene.m_WallOwners[1], results[0].m_CollisionObjectUserData);
}

TEST(Physics2DRays, QueuedCastsAreAnsweredInTheStep)
{
    RayScene scene;
    qeTest::LogCapture log;
    for (uint32_t i = 0; i < 64; ++i)
    {
        // Odd ids reach x = 10 and hit a wall; even ids stop at x = 1, short of the first face at
        // 1.75, so misses have to be answered too.
        RayCastRequest request = scene.Ray(0.0f, i % 2 ? 10.0f : 1.0f);
        request.m_UserId = i;
        request.m_UserData = malloc(8);
        ASSERT_TRUE(RequestRayCast2D(scene.m_World, request));
    }
    RayCastRequest extra = scene.Ray(0.0f, 10.0f);
    EXPECT_FALSE(RequestRayCast2D(scene.m_World, extra));
    EXPECT_TRUE(log.Contains("WARNING:PHYSICS: Ray cast query buffer is full (64), ignoring request. See "
                             "'physics.ray_cast_limit_2d' in game.project"));
    scene.Step();
    ASSERT_EQ(64u, scene.m_Answers.m_Results.size());
    for (uint32_t i = 0; i < 64; ++i)
    {
        // Answers arrive in the order of the requests, and a count of exactly 64 shows that the
        // refused one was not queued.
        EXPECT_EQ(i, scene.m_Answers.m_Ids[i]);
        EXPECT_EQ(i % 2 == 1, scene.m_Answers.m_Results[i].m_Hit != 0) << i;
    }
    EXPECT_EQ(0u, GetRayCastQueueSize2D(scene.m_World));

    // Only z differs: no length.
    RayCastRequest flat;
    flat.m_To = qeVMath::Vector3(0.0f, 0.0f, 5.0f);
    EXPECT_FALSE(RequestRayCast2D(scene.m_World, flat));
    EXPECT_TRUE(log.Contains("WARNING:PHYSICS: Ray had 0 length when ray casting, ignoring request."));
    qeArray<RayCastResult> results;
    RayCast2D(scene.m_World, flat, results);
    EXPECT_TRUE(log.Contains("WARNING:PHYSICS: Ray had 0 length when ray casting after applying physics scale, ignoring request."));

    // Without a callback the requests are dropped and their data freed;
    // deleting the world frees what is still queued.
    RayCastRequest request = scene.Ray(0.0f, 10.0f);
    request.m_UserData = malloc(8);
    ASSERT_TRUE(RequestRayCast2D(scene.m_World, request));
    scene.m_Step.m_RayCastCallback = 0;
    scene.Step();
    EXPECT_TRUE(log.Contains("WARNING:PHYSICS: Ray cast requested without any response callback, skipped."));
    // A fresh block is needed because the step above has already freed the previous one. This
    // request stays queued when the scene goes out of scope.
    request.m_UserData = malloc(8);
    ASSERT_TRUE(RequestRayCast2D(scene.m_World, request));
}

TEST(Physics2DRays, GridCellsAreHitWithTheirOwnGroup)
{
    Scene scene(NoGravity());
    HullSet2D* hulls = scene.SquareHulls();
    // One row of three 2 x 2 cells centred on the origin: x from -3 to 3.
    HCollisionShape2D grid = scene.Keep(NewGridShape2D(scene.m_Context, hulls, qeVMath::Vector3(), 2, 2, 1, 3));
    Owner owner;
    HCollisionObject2D object = scene.Add(&owner, COLLISION_OBJECT_TYPE_STATIC, grid);
    // Only the cell in column 2, spanning x from 1 to 3, gets a hull. The ray crosses the two
    // empty cells and first meets something at x = 1.
    ASSERT_TRUE(SetGridShapeHull(object, 0, 0, 2, 0, 0));
    // Group 4 goes to that one cell, and the result must report it rather than a group of the
    // whole object.
    ASSERT_TRUE(SetCollisionObjectFilter(object, 0, 2, 4, 0xffff));
    RayCastRequest request;
    request.m_From = qeVMath::Vector3(-5.0f, 0.0f, 0.0f);
    request.m_To = qeVMath::Vector3(5.0f, 0.0f, 0.0f);
    qeArray<RayCastResult> results;
    RayCast2D(scene.m_World, request, results);
    ASSERT_EQ(1u, results.Size());
    EXPECT_NEAR(1.0f, results[0].m_Position.x, 0.02f);   // the cell's skin
    EXPECT_EQ(4u, results[0].m_CollisionObjectGroup);
}
