/*
 * Checks the 2D context and world: creation limits, ownership of the message socket, the table of
 * worlds, and what one step does with owners, contacts and triggers. Most world tests build a
 * Scene, add objects tied to Owner records, call Step, and then compare the body state, the values
 * written to the owners and the counts gathered in m_Reports. Several run at scale 0.5, so that a
 * value which missed a conversion between world and physics units shows up. Order matters
 * throughout: owners are moved before the step that should notice the move, and reports keep
 * adding up over the steps of a scene.
 */
#include <gtest/gtest.h>
#include <qetest/log_capture.h>

#include <qesdk/physics/physics_2d.h>

#include "physics_2d_scene.h"

#include <math.h>

using namespace qePhysics;
using namespace qePhysicsTest;

// Both ends of the range are accepted. NAN has its own row because it compares false with either
// bound, so a check that only looks for values below the minimum or above the maximum would let it
// through.
TEST(Physics2DContext, ScaleMustLieWithinTheRange)
{
    struct Case
    {
        float m_Scale;
        bool  m_Made;
    } cases[] = {{0.01f, true}, {1.0f, true}, {0.009f, false}, {1.01f, false}, {NAN, false}};
    for (const Case& c : cases)
    {
        // A new capture for each row, so that a message logged by an earlier scale can not satisfy
        // this one.
        qeTest::LogCapture log;
        ContextParams params;
        params.m_Scale = c.m_Scale;
        HContext2D context = NewContext2D(params);
        EXPECT_EQ(c.m_Made, context != nullptr) << c.m_Scale;
        EXPECT_EQ(!c.m_Made, log.Contains("FATAL:PHYSICS: Physics scale is outside the valid range 0.01 - 1.00.")) << c.m_Scale;
        char version[64];
        // The expected text is built from b2_version, so the test follows whichever Box2D it is
        // linked with.
        snprintf(version, sizeof(version), "INFO:PHYSICS: Created physics context: Box2D v%d.%d.%d", b2_version.major,
                 b2_version.minor, b2_version.revision);
        EXPECT_EQ(c.m_Made, log.Contains(version)) << c.m_Scale;
        // This also runs for the refused scales, where the context is null.
        DeleteContext2D(context);
    }
}

TEST(Physics2DContext, OwnsThePhysicsSocketOnlyWhenItMadeIt)
{
    ContextParams params;
    HContext2D context = NewContext2D(params);
    ASSERT_NE(nullptr, context);
    // The handle is read while the context is alive, so that its disappearance can be checked
    // after the deletion.
    qeMessage::HSocket own = GetSocket2D(context);
    EXPECT_TRUE(qeMessage::SocketExists(own));
    DeleteContext2D(context);
    EXPECT_FALSE(qeMessage::SocketExists(own));

    // Someone else's "@physics" is left alone.
    qeMessage::HSocket other = 0;
    // Taking the name first means the context can not create the socket. It is still made, but
    // reports 0 as its socket, and its deletion must not destroy this one.
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("@physics", &other));
    context = NewContext2D(params);
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(0u, GetSocket2D(context));
    DeleteContext2D(context);
    EXPECT_TRUE(qeMessage::SocketExists(other));
    qeMessage::DestroySocket(other);
}

TEST(Physics2DContext, WorldTableHasTheConfiguredCapacity)
{
    qeTest::LogCapture log;
    ContextParams params;
    HContext2D context = NewContext2D(params);
    WorldParams world_params;
    // Four is the capacity that default ContextParams give: four worlds succeed and the fifth is
    // refused with an error.
    HWorld2D worlds[4];
    for (HWorld2D& world : worlds)
    {
        world = NewWorld2D(context, world_params);
        ASSERT_NE(nullptr, world);
    }
    EXPECT_EQ(nullptr, NewWorld2D(context, world_params));
    EXPECT_TRUE(log.Contains("ERROR:PHYSICS: Physics world buffer full, world could not be created."));

    // A freed slot takes a new world; the context deletes what is left.
    DeleteWorld2D(context, worlds[1]);
    // Four worlds less one leaves three. The next creation brings the count back to four, the
    // number in the warning logged when the context is deleted.
    EXPECT_EQ(3u, GetWorldCount2D(context));
    EXPECT_NE(nullptr, NewWorld2D(context, world_params));
    DeleteContext2D(context);
    EXPECT_TRUE(log.Contains("WARNING:PHYSICS: Deleting 4d 2d worlds since the context is deleted."));
}

// Scripts hold worlds as bare pointers: only the worlds of live contexts
// count, across contexts, and never one that was deleted.
TEST(Physics2DContext, LiveWorldsAreKnownAcrossContexts)
{
    qeTest::LogCapture log;
    ContextParams params;
    HContext2D first = NewContext2D(params);
    HContext2D second = NewContext2D(params);
    WorldParams world_params;
    HWorld2D a = NewWorld2D(first, world_params);
    HWorld2D b = NewWorld2D(second, world_params);
    HWorld2D c = NewWorld2D(second, world_params);
    // The Box2D pointers are fetched up front because the handles can no longer be asked once
    // their worlds are deleted.
    b2World* world_a = GetWorld2D(a);
    b2World* world_b = GetWorld2D(b);
    EXPECT_TRUE(IsLiveWorld2D(world_a));
    EXPECT_TRUE(IsLiveWorld2D(world_b));
    EXPECT_TRUE(IsLiveWorld2D(GetWorld2D(c)));
    EXPECT_FALSE(IsLiveWorld2D(nullptr));
    // An address that was never a world. The lookup has to compare addresses without reading
    // through them, since nothing behind this one is a b2World.
    EXPECT_FALSE(IsLiveWorld2D((const b2World*)&params));

    // Worlds b and c share a context, so this shows that deleting one leaves its neighbour known.
    // Deleting the first context then takes world a with it while c, in the other context, stays
    // live.
    DeleteWorld2D(second, b);
    EXPECT_FALSE(IsLiveWorld2D(world_b));
    EXPECT_TRUE(IsLiveWorld2D(GetWorld2D(c)));
    DeleteContext2D(first);
    EXPECT_FALSE(IsLiveWorld2D(world_a));
    EXPECT_TRUE(IsLiveWorld2D(GetWorld2D(c)));
    DeleteContext2D(second);
}

TEST(Physics2DWorld, GravityAndDebugFlagsPassThroughTheScale)
{
    ContextParams params;
    params.m_Scale = 0.5f;
    Scene scene(params);
    // The default gravity of -10 along y becomes -5 inside Box2D at scale 0.5.
    EXPECT_FLOAT_EQ(-5.0f, GetWorld2D(scene.m_World)->GetGravity().y);
    SetGravity2D(scene.m_World, qeVMath::Vector3(2.0f, 4.0f, 9.0f));
    EXPECT_FLOAT_EQ(1.0f, GetWorld2D(scene.m_World)->GetGravity().x);
    // Reading back divides by the scale again: x was stored as 1 and returns as 2. The z of 9 has
    // no place in a 2D world and comes back as 0.
    qeVMath::Vector3 gravity = GetGravity2D(scene.m_World);
    EXPECT_FLOAT_EQ(2.0f, gravity.x);
    EXPECT_FLOAT_EQ(4.0f, gravity.y);
    EXPECT_EQ(0.0f, gravity.z);
    SetDrawDebug2D(scene.m_World, true);
    EXPECT_EQ(11u, GetDrawDebugFlags2D(scene.m_World));
    SetDrawDebug2D(scene.m_World, false);
    EXPECT_EQ(0u, GetDrawDebugFlags2D(scene.m_World));
}

// A kinematic object follows its owner only past the drift thresholds, and
// is not woken by a smaller move.
TEST(Physics2DWorld, KinematicObjectsFollowOwnersPastTheThresholds)
{
    Scene scene(NoGravity(0.5f));
    Owner owner;
    HCollisionObject2D object = scene.Add(&owner, COLLISION_OBJECT_TYPE_KINEMATIC, scene.Box(1.0f, 1.0f));
    b2Body* body = GetBody2D(object);
    // Put to sleep by hand, so that the sleeping checks tell whether a step woke the body.
    body->SetAwake(false);
    // Squared drift at most scale x 0.00005 world units.
    float small = sqrtf(0.5f * 0.00005f) * 0.9f;
    owner.MoveTo(small, 0.0f);
    scene.Step();
    EXPECT_EQ(0.0f, GetWorldPosition2D(scene.m_Context, object).x);
    EXPECT_TRUE(IsSleeping2D(object));
    // The small offset in x is still there, so this step has both a position drift and a rotation
    // drift, each below its threshold.
    owner.m_Transform.m_Rotation = QuatOfAngleForTest(0.00005f);
    scene.Step();
    EXPECT_EQ(0.0f, body->GetAngle());
    EXPECT_TRUE(IsSleeping2D(object));

    owner.MoveTo(3.0f, 0.0f);
    scene.Step();
    EXPECT_NEAR(3.0f, GetWorldPosition2D(scene.m_Context, object).x, 1e-5f);
    EXPECT_FALSE(IsSleeping2D(object));
    // The transform flows one way for kinematic objects: three steps, one of which moved the body,
    // wrote nothing to the owner.
    EXPECT_EQ(0u, owner.m_WriteCount);
}

TEST(Physics2DWorld, DynamicObjectsFollowOwnersOnlyWithDynamicTransforms)
{
    // Without gravity only the owner's move can shift the body. When the flag is off the body
    // stays at 0 and that position is written out for the owner; when it is on the body takes over
    // x = 5 first and writes the same value back.
    for (bool allow : {false, true})
    {
        ContextParams params = NoGravity();
        params.m_AllowDynamicTransforms = allow;
        Scene scene(params);
        Owner owner;
        HCollisionObject2D object = scene.Add(&owner, COLLISION_OBJECT_TYPE_DYNAMIC, scene.Box(1.0f, 1.0f));
        owner.MoveTo(5.0f, 2.0f);
        scene.Step();
        EXPECT_NEAR(allow ? 5.0f : 0.0f, GetWorldPosition2D(scene.m_Context, object).x, 1e-5f) << allow;
        EXPECT_NEAR(allow ? 5.0f : 0.0f, owner.m_Written.x, 1e-5f) << allow;
    }
}

// Only enabled dynamic objects are written back: kinematic, static, trigger
// and disabled ones never are.
TEST(Physics2DWorld, OnlyActiveDynamicObjectsAreWrittenBack)
{
    Scene scene(NoGravity());
    Owner owners[5];
    // The last entry is dynamic like the first but gets disabled below, which separates the effect
    // of the type from that of being enabled.
    const uint32_t types[] = {COLLISION_OBJECT_TYPE_DYNAMIC, COLLISION_OBJECT_TYPE_KINEMATIC, COLLISION_OBJECT_TYPE_STATIC,
                              COLLISION_OBJECT_TYPE_TRIGGER, COLLISION_OBJECT_TYPE_DYNAMIC};
    HCollisionObject2D objects[5];
    for (int i = 0; i < 5; ++i)
    {
        // Owners stand 10 apart with boxes reaching 1 to each side, so no contact disturbs the
        // result.
        owners[i].MoveTo(10.0f * i, 0.0f);
        objects[i] = scene.Add(&owners[i], types[i], scene.Box(1.0f, 1.0f));
    }
    SetEnabled2D(scene.m_World, objects[4], false);
    EXPECT_FALSE(IsEnabled2D(objects[4]));
    scene.Step(3);
    // One write for each of the three steps, even though nothing moved.
    EXPECT_EQ(3u, owners[0].m_WriteCount);
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(0u, owners[i].m_WriteCount) << i;
}

// The impulse limit lets through a contact whose largest impulse equals it.
TEST(Physics2DWorld, ContactImpulseLimitIsInclusive)
{
    // Builds the same scene from scratch for each limit and returns the number of reported
    // collisions, with the largest impulse passed out through the pointer. The comparison at the
    // exact limit relies on identical runs giving identical impulses.
    auto run = [](float limit, float* largest) {
        ContextParams params;
        params.m_ContactImpulseLimit = limit;
        Scene scene(params);
        Owner ground, box;
        ground.MoveTo(0.0f, -1.0f);
        box.MoveTo(0.0f, 0.9f);   // sinking 0.1 into the ground
        scene.Add(&ground, COLLISION_OBJECT_TYPE_STATIC, scene.Box(10.0f, 1.0f));
        scene.Add(&box, COLLISION_OBJECT_TYPE_DYNAMIC, scene.Box(1.0f, 1.0f));
        scene.Step();
        *largest = 0.0f;
        for (const ContactPointEvent& point : scene.m_Reports.m_Points)
            *largest = fmaxf(*largest, point.m_AppliedImpulse);
        return scene.m_Reports.m_Collisions;
    };
    float largest = 0.0f;
    // The first run has a limit of 0 and serves to measure the impulse. The later runs use that
    // value itself, which must pass, and the next larger float, which must not.
    EXPECT_EQ(1u, run(0.0f, &largest));
    // A measured impulse of 0 would make the second run a repeat of the first and prove nothing
    // about the limit.
    ASSERT_GT(largest, 0.0f);
    float ignored;
    EXPECT_EQ(1u, run(largest, &ignored));
    EXPECT_EQ(0u, run(nextafterf(largest, 1e30f), &ignored));
}

TEST(Physics2DWorld, ContactPointsCarryScaledDepthNormalAndMasses)
{
    // Circles of radius 2 world units, 3 apart, at scale 0.5.
    Scene scene(NoGravity(0.5f));
    Owner a, b;
    b.MoveTo(3.0f, 0.0f);
    HCollisionObject2D object_a = scene.Add(&a, COLLISION_OBJECT_TYPE_STATIC, scene.Circle(2.0f));
    HCollisionObject2D object_b = scene.Add(&b, COLLISION_OBJECT_TYPE_DYNAMIC, scene.Circle(2.0f), 3.0f);
    (void)object_a;
    // Moving towards the static circle makes the solver apply an impulse, which is checked below.
    SetLinearVelocity2D(scene.m_Context, object_b, qeVMath::Vector3(-2.0f, 0.0f, 0.0f));
    scene.Step();
    ASSERT_EQ(1u, scene.m_Reports.m_Points.size());
    const ContactPointEvent& point = scene.m_Reports.m_Points[0];
    // The radii add up to 4 and the centres are 3 apart, so the overlap is 1 world unit. Left in
    // physics units at scale 0.5 it would read 0.5.
    EXPECT_NEAR(1.0f, point.m_Distance, 1e-4f);
    // The normal points from A at x = 0 towards B at x = 3.
    EXPECT_NEAR(1.0f, point.m_Normal.x, 1e-5f);
    EXPECT_GT(point.m_PositionA.x, 1.0f);   // between the surfaces as they are after the solve
    EXPECT_LT(point.m_PositionA.x, 2.0f);
    EXPECT_EQ(point.m_PositionA.x, point.m_PositionB.x);
    EXPECT_GT(point.m_AppliedImpulse, 0.0f);
    // A static object reports mass 0, while the dynamic one reports the 3 it was added with,
    // unaffected by the scale.
    EXPECT_EQ(0.0f, point.m_MassA);
    EXPECT_FLOAT_EQ(3.0f, point.m_MassB);
    EXPECT_EQ(&a, point.m_UserDataA);
    EXPECT_EQ(1u, point.m_GroupB);
}

// A trigger reports a collision every step it touches, one enter and one
// exit, and is never pushed.
TEST(Physics2DWorld, TriggersReportEveryStepAndEnterAndExitOnce)
{
    Scene scene(NoGravity());
    Owner trigger_owner, wall_owner;
    // The trigger covers x from -1 to 1 and the wall -0.5 to 1.5, so they overlap from the first
    // step.
    wall_owner.MoveTo(0.5f, 0.0f);
    HCollisionObject2D trigger = scene.Add(&trigger_owner, COLLISION_OBJECT_TYPE_TRIGGER, scene.Box(1.0f, 1.0f));
    scene.Add(&wall_owner, COLLISION_OBJECT_TYPE_STATIC, scene.Box(1.0f, 1.0f));
    scene.Step(3);
    EXPECT_EQ(3u, scene.m_Reports.m_Collisions);
    EXPECT_EQ(1u, scene.m_Reports.m_Enters);
    EXPECT_EQ(0u, scene.m_Reports.m_Exits);
    // Trigger overlaps count as collisions but deliver no contact points.
    EXPECT_TRUE(scene.m_Reports.m_Points.empty());
    EXPECT_EQ(0.0f, GetWorldPosition2D(scene.m_Context, trigger).x);
    EXPECT_EQ(0.0f, GetMass2D(trigger));
    EXPECT_FALSE(IsSleeping2D(trigger));

    trigger_owner.MoveTo(10.0f, 0.0f);
    // The second step is there to show that the exit is not repeated. The collision count stays at
    // the 3 from before the move.
    scene.Step(2);
    EXPECT_EQ(3u, scene.m_Reports.m_Collisions);
    EXPECT_EQ(1u, scene.m_Reports.m_Enters);
    EXPECT_EQ(1u, scene.m_Reports.m_Exits);
}

// The trigger pass finds the same overlaps whether or not the step has a
// collision callback (whose pass walks the contacts first).
TEST(Physics2DWorld, TriggersEnterAndExitWithOrWithoutACollisionCallback)
{
    for (bool collisions : {true, false})
    {
        Scene scene(NoGravity());
        // With no collision callback the step must find the overlap in the trigger pass alone.
        if (!collisions)
            scene.m_Step.m_CollisionCallback = 0;
        Owner trigger_owner, wall_owner;
        wall_owner.MoveTo(0.5f, 0.0f);
        scene.Add(&trigger_owner, COLLISION_OBJECT_TYPE_TRIGGER, scene.Box(1.0f, 1.0f));
        scene.Add(&wall_owner, COLLISION_OBJECT_TYPE_STATIC, scene.Box(1.0f, 1.0f));
        scene.Step(3);
        EXPECT_EQ(collisions ? 3u : 0u, scene.m_Reports.m_Collisions);
        EXPECT_EQ(1u, scene.m_Reports.m_Enters) << "collision callback " << collisions;
        EXPECT_EQ(0u, scene.m_Reports.m_Exits) << "collision callback " << collisions;
        trigger_owner.MoveTo(10.0f, 0.0f);
        scene.Step(2);
        EXPECT_EQ(1u, scene.m_Reports.m_Enters) << "collision callback " << collisions;
        EXPECT_EQ(1u, scene.m_Reports.m_Exits) << "collision callback " << collisions;
        // Coming back counts as a second enter, so the exit must have cleared the remembered
        // overlap.
        trigger_owner.MoveTo(0.0f, 0.0f);
        scene.Step();
        EXPECT_EQ(2u, scene.m_Reports.m_Enters) << "collision callback " << collisions;
    }
}

TEST(Physics2DWorld, TriggersSeeKinematicAndDynamicObjectsToo)
{
    Scene scene(NoGravity());
    Owner trigger_owner, kinematic, dynamic;
    // The small circles sit 1 from the trigger's centre, within the summed radii of 1.5, and 2
    // from each other, beyond their own sum of 1. The two enters can therefore only come from the
    // trigger.
    dynamic.MoveTo(1.0f, 0.0f);
    kinematic.MoveTo(-1.0f, 0.0f);
    scene.Add(&trigger_owner, COLLISION_OBJECT_TYPE_TRIGGER, scene.Circle(1.0f));
    scene.Add(&kinematic, COLLISION_OBJECT_TYPE_KINEMATIC, scene.Circle(0.5f));
    scene.Add(&dynamic, COLLISION_OBJECT_TYPE_DYNAMIC, scene.Circle(0.5f));
    scene.Step();
    EXPECT_EQ(2u, scene.m_Reports.m_Enters);
}

TEST(Physics2DWorld, RestitutionBouncesOnlyAboveTheVelocityThreshold)
{
    // The ball arrives at speed 10, above the first threshold and below the second.
    for (float threshold : {1.0f, 50.0f})
    {
        ContextParams params = NoGravity();
        params.m_VelocityThreshold = threshold;
        Scene scene(params);
        Owner wall, ball;
        // The ball's edge starts at x = 1.5 and the wall's face is at 1, a gap of 0.5 to cross
        // before the impact.
        ball.MoveTo(2.0f, 0.0f);
        scene.Add(&wall, COLLISION_OBJECT_TYPE_STATIC, scene.Box(1.0f, 1.0f));
        // The object is made directly rather than through scene.Add, because the restitution has
        // to be set in its parameters.
        CollisionObjectParams ball_params;
        ball_params.m_UserData = &ball;
        ball_params.m_Restitution = 1.0f;
        HCollisionShape2D circle = scene.Circle(0.5f);
        HCollisionObject2D object = NewCollisionObject2D(scene.m_World, ball_params, &circle, 1);
        SetLinearVelocity2D(scene.m_Context, object, qeVMath::Vector3(-10.0f, 0.0f, 0.0f));
        scene.Step(30);
        float vx = GetLinearVelocity2D(scene.m_Context, object).x;
        // Above the threshold, restitution 1 turns the ball round with most of its speed; below it
        // the impact is treated as inelastic and the ball stops at the wall. The limit of 10 in
        // this test is the ball's own speed.
        if (threshold < 10.0f)
            EXPECT_GT(vx, 5.0f);
        else
            EXPECT_NEAR(0.0f, vx, 0.5f);
    }
}
