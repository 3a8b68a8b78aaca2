/*
 * Exercises ray casts and debug drawing of the 3D physics against a Bullet world. A cast goes one
 * of two ways: RequestRayCast3D queues it and the next step answers through a callback, or
 * RayCast3D fills an array at once, with the closest hit or with all of them. The callbacks here
 * copy what they receive into a struct passed as the context pointer, which the test reads after
 * the call returns. The drawing tests do the same with lines from Bullet's debug drawer, which
 * reach the test once callbacks are set on the context.
 */
#include "physics_3d_fixture.h"

#include <qetest/log_capture.h>

#include <stdlib.h>
#include <string>
#include <vector>

using namespace qePhysics;
using namespace qeTest3D;

namespace
{
    // The vectors grow together, so entry i of m_Ids names the request that entry i of m_Results
    // answers.
    struct Answers
    {
        std::vector<RayCastResult> m_Results;
        std::vector<uint32_t>      m_Ids;
    };

    void OnRayCast(const RayCastResult& result, const RayCastRequest& request, void* context)
    {
        Answers* answers = (Answers*)context;
        answers->m_Results.push_back(result);
        answers->m_Ids.push_back(request.m_UserId);
    }

    // Fields not set here, such as the mask and the ignored user data, keep their defaults; tests
    // change them on the returned copy.
    RayCastRequest Ray(const qeVMath::Vector3& from, const qeVMath::Vector3& to, bool all = false)
    {
        RayCastRequest request;
        request.m_From = from;
        request.m_To = to;
        request.m_ReturnAllResults = all;
        return request;
    }

    struct Lines
    {
        std::vector<qeVMath::Vector3> m_Points;
        qeVMath::Vector4              m_Color;
        uint32_t                      m_Calls = 0;
    };

    void OnDrawLines(const qeVMath::Vector3* points, uint32_t count, const qeVMath::Vector4& color, void* context)
    {
        Lines* lines = (Lines*)context;
        // assign replaces the points of the previous call, so a test sees the last call alone. The
        // ten points of a contact must therefore arrive in one call.
        lines->m_Points.assign(points, points + count);
        lines->m_Color = color;
        ++lines->m_Calls;
    }

    DebugCallbacks LineCallbacks(Lines* lines, float scale)
    {
        DebugCallbacks callbacks;
        callbacks.m_DrawLines = OnDrawLines;
        callbacks.m_UserData = lines;
        callbacks.m_InvScale = scale;
        return callbacks;
    }

    // The text in what is added to a failure, telling apart checks that share this helper.
    void ExpectPoint(float x, float y, float z, const qeVMath::Vector3& p, const char* what)
    {
        EXPECT_NEAR(x, p.x, 1e-5f) << what;
        EXPECT_NEAR(y, p.y, 1e-5f) << what;
        EXPECT_NEAR(z, p.z, 1e-5f) << what;
    }
}

class RayCast3DTest : public World3DTest
{
protected:
    // A trigger at z 2 in front of a static box at z 5, both across the z axis.
    void MakeScene()
    {
        // Half extents: 0.5 along z puts the trigger at z 1.5 to 2.5 and the box at 4.5 to 5.5.
        // Both objects share the one shape.
        HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(1.0f, 1.0f, 0.5f)));
        m_Trigger = Add(box, COLLISION_OBJECT_TYPE_TRIGGER, qeVMath::Vector3(0.0f, 0.0f, 2.0f));
        // Mass 0, group 2, mask 1. The group differs from 1 so that a ray mask of 1 can miss the
        // box.
        m_Box = Add(box, COLLISION_OBJECT_TYPE_STATIC, qeVMath::Vector3(0.0f, 0.0f, 5.0f), 0.0f, 2, 1);
    }

    HCollisionObject3D m_Trigger = 0;
    HCollisionObject3D m_Box = 0;
};

TEST_F(RayCast3DTest, QueueIsBoundedAndAnsweredByTheStep)
{
    MakeScene();
    qeTest::LogCapture log;
    ContextParams params;
    // The limit is read from the parameters, so it has to be set before the context is made.
    params.m_RayCastLimit3D = 2;
    HContext3D context = NewContext3D(params);
    HWorld3D world = NewWorld3D(context, WorldParams());
    RayCastRequest ray = Ray(qeVMath::Vector3(), qeVMath::Vector3(0.0f, 0.0f, 10.0f));
    // Copied before any user data is set, so ray itself carries no allocation and its refusal
    // below leaves nothing to free.
    RayCastRequest owning = ray;
    for (int i = 0; i < 2; ++i)
    {
        // A separate block for each request: an accepted request hands its block over to the
        // queue, and sharing one would free it twice.
        owning.m_UserData = malloc(16);
        EXPECT_TRUE(RequestRayCast3D(world, owning));
    }
    EXPECT_FALSE(RequestRayCast3D(world, ray));
    EXPECT_TRUE(log.Contains("WARNING:PHYSICS: Ray cast query buffer is full (2), ignoring request."));
    // Deleting the world frees the user data of requests never run (ASan).
    DeleteContext3D(context);

    Answers answers;
    StepCallbacks callbacks;
    callbacks.m_TimeStep = 1.0f / 60.0f;
    callbacks.m_RayCastCallback = OnRayCast;
    callbacks.m_RayCastUserData = &answers;
    ray.m_UserId = 7;
    ray.m_ReturnAllResults = 1;   // queued casts answer the closest hit all the same
    ASSERT_TRUE(RequestRayCast3D(m_World, ray));
    ray.m_UserId = 8;
    // x 5 passes well beside the box, which ends at x 1, so this second request is a miss.
    ray.m_From = qeVMath::Vector3(5.0f, 0.0f, 0.0f);
    ray.m_To = qeVMath::Vector3(5.0f, 0.0f, 10.0f);
    ASSERT_TRUE(RequestRayCast3D(m_World, ray));
    Step(callbacks);
    ASSERT_EQ(2u, answers.m_Results.size());
    // Answers come in the order of the requests, and a miss is answered too.
    EXPECT_EQ((std::vector<uint32_t>{7, 8}), answers.m_Ids);
    const RayCastResult& hit = answers.m_Results[0];
    EXPECT_TRUE(hit.m_Hit);
    EXPECT_EQ(Owner(m_Box), hit.m_CollisionObjectUserData);
    EXPECT_EQ(2, hit.m_CollisionObjectGroup);
    // The near face is at z 4.5 on a ray 10 long: 4.5 / 10 = 0.45. A hit on the trigger would have
    // given 0.15.
    EXPECT_NEAR(0.45f, hit.m_Fraction, 1e-4f);
    EXPECT_NEAR(-1.0f, hit.m_Normal.z, 1e-4f);
    EXPECT_FALSE(answers.m_Results[1].m_Hit);
    EXPECT_EQ(1.0f, answers.m_Results[1].m_Fraction);
    // A second step adds no answers: the first one emptied the queue.
    Step(callbacks);
    EXPECT_EQ(2u, answers.m_Results.size());
}

TEST_F(RayCast3DTest, ZeroLengthRaysAreRefused)
{
    qeTest::LogCapture log;
    // Both ends are the same point, so the ray has no direction to cast along.
    RayCastRequest ray = Ray(qeVMath::Vector3(1.0f), qeVMath::Vector3(1.0f));
    EXPECT_FALSE(RequestRayCast3D(m_World, ray));
    qeArray<RayCastResult> results;
    RayCast3D(m_World, ray, results);
    EXPECT_EQ(0u, results.Size());
    // The queued and the immediate cast have both run by now, and between them both wordings must
    // have been logged.
    EXPECT_TRUE(log.Contains("WARNING:PHYSICS: Ray had 0 length when ray casting, ignoring request."));
    EXPECT_TRUE(log.Contains("WARNING:PHYSICS: Ray had 0 length when ray casting after applying physics scale, ignoring request."));
}

TEST_F(RayCast3DTest, TriggersAndTheCastersOwnObjectsAreNotHit)
{
    MakeScene();
    // The closest-hit and the all-hits cast must filter alike, so each check runs for both.
    for (bool all : {false, true})
    {
        qeArray<RayCastResult> results;
        RayCast3D(m_World, Ray(qeVMath::Vector3(), qeVMath::Vector3(0.0f, 0.0f, 10.0f), all), results);
        ASSERT_EQ(1u, results.Size()) << all;
        EXPECT_EQ(Owner(m_Box), results[0].m_CollisionObjectUserData) << all;

        RayCastRequest own = Ray(qeVMath::Vector3(), qeVMath::Vector3(0.0f, 0.0f, 10.0f), all);
        // Objects are skipped by comparing their user data, so a caster passes its own to avoid
        // hitting itself.
        own.m_IgnoredUserData = Owner(m_Box);
        // A closest cast that misses leaves the array as it was, so the hit from above would still
        // be counted without this.
        results.SetSize(0);
        RayCast3D(m_World, own, results);
        EXPECT_EQ(0u, results.Size()) << all;

        // A mask without the box's group misses it.
        RayCastRequest masked = Ray(qeVMath::Vector3(), qeVMath::Vector3(0.0f, 0.0f, 10.0f), all);
        // The box is in group 2, and 2 & 1 is 0.
        masked.m_Mask = 1;
        RayCast3D(m_World, masked, results);
        EXPECT_EQ(0u, results.Size()) << all;
    }
}

TEST_F(RayCast3DTest, AllHitsComeSortedAndMeshesGiveSeveral)
{
    // Two parallel squares in one mesh, at local z 0 and 1, each made of two triangles, so that
    // one ray can hit the same object twice.
    const float quads[] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0,
                           -1, -1, 1, 1, -1, 1, 1, 1, 1, -1, 1, 1};
    const uint32_t indices[] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    HCollisionShape3D mesh = Keep(NewMeshShape3D(m_Context, quads, 8, indices, 12, COLLISION_OBJECT_TYPE_STATIC));
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(0.5f)));
    // Made far first, so Bullet meets the hits out of order.
    Add(box, COLLISION_OBJECT_TYPE_STATIC, qeVMath::Vector3(0.0f, 0.0f, 8.0f));
    Add(mesh, COLLISION_OBJECT_TYPE_STATIC, qeVMath::Vector3(0.0f, 0.0f, 4.0f));
    Add(box, COLLISION_OBJECT_TYPE_STATIC, qeVMath::Vector3(0.0f, 0.0f, 2.0f));
    qeArray<RayCastResult> results;
    // x and y differ to keep the ray off the diagonal x = y, the edge shared by both triangles of
    // a square, where one crossing could count twice.
    RayCast3D(m_World, Ray(qeVMath::Vector3(0.2f, 0.3f, 0.0f), qeVMath::Vector3(0.2f, 0.3f, 10.0f), true), results);
    ASSERT_EQ(4u, results.Size());
    // Along a ray of length 10: near box face at 2 - 0.5 = 1.5, mesh squares at 4 and 5, far box
    // face at 8 - 0.5 = 7.5.
    const float expected[] = {0.15f, 0.4f, 0.5f, 0.75f};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_NEAR(expected[i], results[i].m_Fraction, 1e-4f) << i;
    // The two middle hits are the two squares of the one mesh object.
    EXPECT_EQ(results[1].m_CollisionObjectUserData, results[2].m_CollisionObjectUserData);

    // Misses: the closest cast leaves the array alone, the all-hits cast empties it.
    qeArray<RayCastResult> none;
    RayCast3D(m_World, Ray(qeVMath::Vector3(5.0f, 0.0f, 0.0f), qeVMath::Vector3(5.0f, 0.0f, 10.0f)), none);
    EXPECT_EQ(0u, none.Size());
    RayCast3D(m_World, Ray(qeVMath::Vector3(5.0f, 0.0f, 0.0f), qeVMath::Vector3(5.0f, 0.0f, 10.0f), true), results);
    EXPECT_EQ(0u, results.Size());
}

TEST_F(RayCast3DTest, HitsAreInWorldUnitsAtAnyScale)
{
    // Make comes first because the shape and the object below are created in its context and
    // world.
    Make(0.5f, false);
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(1.0f)));
    Add(box, COLLISION_OBJECT_TYPE_STATIC, qeVMath::Vector3(5.0f, 1.0f, 1.0f));
    for (bool all : {false, true})
    {
        qeArray<RayCastResult> results;
        RayCast3D(m_World, Ray(qeVMath::Vector3(0.0f, 1.0f, 1.0f), qeVMath::Vector3(10.0f, 1.0f, 1.0f), all), results);
        ASSERT_EQ(1u, results.Size()) << all;
        EXPECT_NEAR(0.4f, results[0].m_Fraction, 1e-5f) << all;
        // The face is at 5 - 1 = 4 in world units. In Bullet's units, at scale 0.5, it lies at 2,
        // so a missing conversion shows here; the fraction is a ratio and would not reveal it. The
        // normal must keep length 1 and not be scaled.
        ExpectPoint(4.0f, 1.0f, 1.0f, results[0].m_Position, "hit");
        ExpectPoint(-1.0f, 0.0f, 0.0f, results[0].m_Normal, "normal");
    }
}

TEST_F(World3DTest, DrawerScalesLinesAndFadesContacts)
{
    Lines lines;
    // An inverse scale of 2 doubles positions on their way out: x 1 is drawn at 2, and x 2 at 4.
    DebugCallbacks callbacks = LineCallbacks(&lines, 2.0f);
    callbacks.m_Alpha = 0.5f;
    btIDebugDraw* drawer = GetDynamicsWorld3D(m_World)->getDebugDrawer();
    ASSERT_NE(nullptr, drawer);

    // Nothing is drawn until the context has callbacks.
    drawer->drawLine(btVector3(1, 0, 0), btVector3(2, 0, 0), btVector3(1, 0, 0));
    EXPECT_EQ(0u, lines.m_Calls);
    SetDebugCallbacks3D(m_Context, callbacks);
    drawer->drawLine(btVector3(1, 0, 0), btVector3(2, 0, 0), btVector3(1, 0.5f, 0));
    ASSERT_EQ(2u, lines.m_Points.size());
    ExpectPoint(2, 0, 0, lines.m_Points[0], "from");
    ExpectPoint(4, 0, 0, lines.m_Points[1], "to");
    // The colour passes through unchanged, while w comes from m_Alpha.
    EXPECT_EQ(0.5f, lines.m_Color.y);
    EXPECT_EQ(0.5f, lines.m_Color.w);

    // A contact with life time 0 is drawn with the full m_Alpha of 0.5, one with 255 is fully
    // faded. The three normals along different axes pin the tangents chosen for the arrow head.
    struct Row
    {
        btVector3   m_Normal;
        int         m_LifeTime;
        float       m_Alpha;
        btVector3   m_T1;   // points 1 and 3 sit at the tip -+ t1, 5 and 7 at -+ t2
        btVector3   m_T2;
    } rows[] = {
        {btVector3(0, 1, 0), 255, 0.0f, btVector3(1, 0, 0), btVector3(0, 0, -1)},
        {btVector3(1, 0, 0), 0, 0.5f, btVector3(0, 1, 0), btVector3(0, 0, 1)},
        {btVector3(0, 0, 1), 0, 0.5f, btVector3(0, 1, 0), btVector3(-1, 0, 0)},
    };
    for (const Row& row : rows)
    {
        drawer->drawContactPoint(btVector3(1, 1, 1), row.m_Normal, 0.25f, row.m_LifeTime, btVector3(1, 1, 1));
        ASSERT_EQ(10u, lines.m_Points.size());
        EXPECT_FLOAT_EQ(row.m_Alpha, lines.m_Color.w);
        // The contact at (1, 1, 1) times the inverse scale 2.
        btVector3 p(2, 2, 2);
        btVector3 q = p + row.m_Normal;
        // Five segments, each starting at p: four to the corners around the tip and one along the
        // normal. Normal and distance are not scaled: in the first row q is (2, 3, 2), point 1 is
        // (1, 3, 2) and the last point is (2, 2.25, 2).
        btVector3 expected[10] = {p, q - row.m_T1, p, q + row.m_T1, p, q - row.m_T2, p, q + row.m_T2, p, p + row.m_Normal * 0.25f};
        for (int i = 0; i < 10; ++i)
            ExpectPoint(expected[i].x(), expected[i].y(), expected[i].z(), lines.m_Points[i], std::to_string(i).c_str());
    }

    qeTest::LogCapture log;
    // Compared after the next call, since a zero normal gives no direction to draw and must add no
    // call.
    uint32_t calls = lines.m_Calls;
    drawer->drawContactPoint(btVector3(1, 1, 1), btVector3(0, 0, 0), 0.25f, 0, btVector3(1, 1, 1));
    EXPECT_EQ(calls, lines.m_Calls);
    EXPECT_TRUE(log.Contains("ERROR:PHYSICS: Contact point with a zero normal, not drawn."));
    // With scale 1 the logged position equals the one passed in.
    callbacks.m_InvScale = 1.0f;
    SetDebugCallbacks3D(m_Context, callbacks);
    drawer->draw3dText(btVector3(1, 2, 3), "abc");
    EXPECT_TRUE(log.Contains("INFO:PHYSICS: [1.00, 2.00, 3.00]: abc\n"));
}

TEST_F(World3DTest, DebugModeChoosesWhatTheStepDraws)
{
    Lines lines;
    SetDebugCallbacks3D(m_Context, LineCallbacks(&lines, 1.0f));
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(0.5f)));
    Add(box, COLLISION_OBJECT_TYPE_STATIC, qeVMath::Vector3());
    Step();
    // Callbacks alone draw nothing during a step; the world's debug mode has to be switched on as
    // well.
    EXPECT_EQ(0u, lines.m_Calls);
    SetDrawDebug3D(m_World, true);
    EXPECT_EQ(7631, GetDrawDebugMode3D(m_World));
    Step();
    EXPECT_GT(lines.m_Calls, 0u);
    SetDrawDebug3D(m_World, false);
    EXPECT_EQ(0, GetDrawDebugMode3D(m_World));
}
