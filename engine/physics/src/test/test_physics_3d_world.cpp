/*
 * Checks the life of physics contexts and worlds, and what a step moves and reports. Tests of
 * contexts create and delete their own; the others use the fixture's m_Context and m_World, which
 * Make rebuilds when a test needs other settings. Most step tests place shapes with known
 * overlaps, step, and read a Reports struct that the step callbacks fill through their context
 * pointers. The same struct holds the answers the collision and contact callbacks return, which is
 * how a test asks the step to stop reporting.
 */
#include "physics_3d_fixture.h"

#include <qetest/log_capture.h>
#include <qesdk/ylib/message.h>

#include <math.h>
#include <string>
#include <vector>

using namespace qePhysics;
using namespace qeTest3D;

namespace
{
    // Matched as part of a captured line, so these must follow the engine's log wording, severity
    // and module prefix included.
    const char* const SCALE_LINE = "FATAL:PHYSICS: Physics scale is outside the valid range 0.01 - 1.00.";
    const char* const WORLDS_FULL_LINE = "ERROR:PHYSICS: Physics world buffer full, world could not be created.";
    const char* const NO_RAY_CALLBACK_LINE = "WARNING:PHYSICS: Ray cast requested without any response callback, skipped.";

    // Both the record of a step and its script: the callbacks append to the vectors and return the
    // two answers. True asks for more reports of that kind, false stops them.
    struct Reports
    {
        std::vector<std::string> m_Collisions;       // "a b" by the owners' names
        std::vector<ContactPointEvent> m_Contacts;
        std::vector<std::string> m_Triggers;         // "enter a b" / "exit a b"
        bool m_CollisionAnswer = true;
        bool m_ContactAnswer = true;
        uint32_t m_RayCasts = 0;
    };

    // Adds one fixed entry per call, so tests read the number of entries and not their text.
    bool OnCollision(void*, uint16_t, void*, uint16_t, void* context)
    {
        Reports* reports = (Reports*)context;
        reports->m_Collisions.push_back("collision");
        return reports->m_CollisionAnswer;
    }

    // Keeps a copy of the event, so that tests can examine it after the step has ended.
    bool OnContact(const ContactPointEvent& event, void* context, uint32_t)
    {
        Reports* reports = (Reports*)context;
        reports->m_Contacts.push_back(event);
        return reports->m_ContactAnswer;
    }

    // Enter and exit share one vector, which preserves their order relative to each other.
    void OnTriggerEntered(const TriggerOverlap&, void* context)
    {
        ((Reports*)context)->m_Triggers.push_back("enter");
    }

    void OnTriggerExited(const TriggerOverlap&, void* context)
    {
        ((Reports*)context)->m_Triggers.push_back("exit");
    }

    void OnRayCast(const RayCastResult&, const RayCastRequest&, void* context)
    {
        ++((Reports*)context)->m_RayCasts;
    }

    // The callbacks hold the address of reports, so it must outlive every step made with them.
    // Assigning a fresh Reports to the same variable clears the record and keeps that address
    // valid.
    StepCallbacks ReportingStep(Reports* reports)
    {
        StepCallbacks callbacks;
        callbacks.m_TimeStep = 1.0f / 60.0f;
        callbacks.m_FixedTimeStep = true;
        callbacks.m_MaxFixedTimeSteps = 2;
        callbacks.m_CollisionCallback = OnCollision;
        callbacks.m_CollisionUserData = reports;
        callbacks.m_ContactPointCallback = OnContact;
        callbacks.m_ContactPointUserData = reports;
        callbacks.m_TriggerEnteredCallback = OnTriggerEntered;
        callbacks.m_TriggerEnteredUserData = reports;
        callbacks.m_TriggerExitedCallback = OnTriggerExited;
        callbacks.m_TriggerExitedUserData = reports;
        callbacks.m_RayCastCallback = OnRayCast;
        callbacks.m_RayCastUserData = reports;
        return callbacks;
    }

    // Global because Bullet's tick callback takes just the world and the step time. Zero it before
    // each measurement.
    int g_Ticks = 0;
    void CountTick(btDynamicsWorld*, btScalar)
    {
        ++g_Ticks;
    }
}

TEST(Physics3DContext, ScaleBoundsAreInclusive)
{
    // Both bounds and a value just outside each. NAN is here because every ordered comparison with
    // it is false, so a check of the form "below the minimum or above the maximum" would let it
    // through.
    struct Row
    {
        float m_Scale;
        bool  m_Accepted;
    } rows[] = {{0.01f, true}, {1.0f, true}, {0.0099f, false}, {1.01f, false}, {NAN, false}};
    for (const Row& row : rows)
    {
        // A new capture for each row, so that the fatal line of an earlier row cannot count for a
        // later one.
        qeTest::LogCapture log;
        ContextParams params;
        params.m_Scale = row.m_Scale;
        HContext3D context = NewContext3D(params);
        EXPECT_EQ(row.m_Accepted, context != nullptr) << row.m_Scale;
        EXPECT_EQ(!row.m_Accepted, log.Contains(SCALE_LINE)) << row.m_Scale;
        if (context)
        {
            EXPECT_TRUE(log.Contains("INFO:PHYSICS: Created physics context: Bullet v3.24"));
            EXPECT_NE(0u, GetSocket3D(context));
        }
        // Outside the if on purpose of the table: refused rows make this call with a null context.
        DeleteContext3D(context);
    }
}

TEST(Physics3DContext, KeepsAnExistingPhysicsSocket)
{
    qeMessage::HSocket socket = 0;
    // Takes the name before the context is created, so the context cannot create its own socket.
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("@physics", &socket));
    HContext3D context = NewContext3D(ContextParams());
    ASSERT_NE(nullptr, context);
    // The context still works but reports 0, as it owns no socket. Deleting it must then leave the
    // existing one alone.
    EXPECT_EQ(0u, GetSocket3D(context));
    DeleteContext3D(context);
    EXPECT_TRUE(qeMessage::SocketExists(socket));
    // The test made the socket and has to remove it, or the name would stay taken for contexts
    // created by later tests in this process.
    qeMessage::DestroySocket(socket);
}

TEST(Physics3DContext, WorldsAreBoundedAndLeftoversDeleted)
{
    qeTest::LogCapture log;
    HContext3D context = NewContext3D(ContextParams());
    ASSERT_NE(nullptr, context);
    // Four is the number of worlds that default parameters admit; the fifth request below returns
    // null and logs an error.
    HWorld3D worlds[4];
    for (HWorld3D& world : worlds)
    {
        world = NewWorld3D(context, WorldParams());
        ASSERT_NE(nullptr, world);
    }
    EXPECT_EQ(nullptr, NewWorld3D(context, WorldParams()));
    EXPECT_TRUE(log.Contains(WORLDS_FULL_LINE));
    EXPECT_EQ(4u, GetWorldCount3D(context));
    for (HWorld3D world : worlds)
        EXPECT_EQ(context, GetContext3D(world));
    // Takes a world from the middle, leaving three for the context to clean up: 4 - 1 = 3, the
    // number in the warning.
    DeleteWorld3D(context, worlds[1]);
    EXPECT_EQ(3u, GetWorldCount3D(context));
    // The rest go with the context (ASan reports any left behind).
    DeleteContext3D(context);
    EXPECT_TRUE(log.Contains("WARNING:PHYSICS: Deleting 3"));
}

TEST(Physics3DContext, GravityOfLaterWorldsFollowsSetGravity)
{
    ContextParams params;
    // Gravity is given in world units and scaled for Bullet: -10 * 0.5 = -5.
    params.m_Scale = 0.5f;
    HContext3D context = NewContext3D(params);
    HWorld3D first = NewWorld3D(context, WorldParams());
    EXPECT_FLOAT_EQ(-10.0f, GetGravity3D(first).y);
    EXPECT_FLOAT_EQ(-5.0f, GetDynamicsWorld3D(first)->getGravity().y());
    // Set through the first world, yet a world created later starts with it: the value is kept for
    // the context as well. The parameters of the second world are again the defaults.
    SetGravity3D(first, qeVMath::Vector3(0.0f, -4.0f, 2.0f));
    HWorld3D second = NewWorld3D(context, WorldParams());
    EXPECT_FLOAT_EQ(-4.0f, GetGravity3D(second).y);
    EXPECT_FLOAT_EQ(2.0f, GetGravity3D(second).z);
    // Neither world was deleted by the test, so both go with the context.
    DeleteContext3D(context);
}

// Bullet adds a sentinel to the handle count and indexes twice as many
// edges with 16 bits: counts past the bound wrapped or overflowed and
// corrupted the heap. ASan watches the objects filling the broad phase.
TEST(Physics3DContext, BroadPhaseHandleCountIsBounded)
{
    qeTest::LogCapture log;
    HContext3D context = NewContext3D(ContextParams());
    // One shape serves the worlds of all rows, so it is deleted after the last world and before
    // its context.
    HCollisionShape3D sphere = NewSphereShape3D(context, 0.5f);
    // Requests above the bound are reduced to it and the world is still created; a request below
    // it, such as 3, is kept exactly.
    struct Row
    {
        uint32_t m_Asked;
        uint32_t m_Admitted;
    } rows[] = {{65535, MAX_COLLISION_OBJECT_COUNT_3D}, {70000, MAX_COLLISION_OBJECT_COUNT_3D}, {3, 3}};
    for (const Row& row : rows)
    {
        WorldParams params;
        params.m_MaxCollisionObjectsCount = row.m_Asked;
        HWorld3D world = NewWorld3D(context, params);
        ASSERT_NE(nullptr, world);
        EXPECT_EQ(row.m_Admitted, GetMaxCollisionObjects3D(world));
        std::vector<HCollisionObject3D> objects;
        CollisionObjectParams object_params;
        object_params.m_Type = COLLISION_OBJECT_TYPE_STATIC;
        object_params.m_Mass = 0.0f;
        // Sixteen objects, or as many as the world admits: in the last row the loop stops at 3,
        // which fills the world.
        for (uint32_t i = 0; i < 16 && i < row.m_Admitted; ++i)
            objects.push_back(NewCollisionObject3D(world, object_params, &sphere, 1));
        // Reached by the row of 3 alone: its world is full, so a fourth object must be refused.
        if (row.m_Admitted < 16)
        {
            EXPECT_EQ(nullptr, NewCollisionObject3D(world, object_params, &sphere, 1));
            EXPECT_TRUE(log.Contains("ERROR:PHYSICS: Physics world is full (3 collision objects)"));
        }
        StepWorld3D(world, StepCallbacks());
        // Objects are deleted while their world still exists.
        for (HCollisionObject3D object : objects)
            DeleteCollisionObject3D(world, object);
        DeleteWorld3D(context, world);
    }
    DeleteCollisionShape3D(sphere);
    DeleteContext3D(context);
}

TEST_F(World3DTest, WithoutTransformCallbackKinematicsAndTriggersStayPut)
{
    // The last argument leaves out the transform callback, so the world has no way to read where
    // the game objects are.
    Make(1.0f, false, false);
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(0.5f)));
    HCollisionObject3D kinematic = Add(box, COLLISION_OBJECT_TYPE_KINEMATIC, qeVMath::Vector3());
    HCollisionObject3D trigger = Add(box, COLLISION_OBJECT_TYPE_TRIGGER, qeVMath::Vector3());
    // The owners move to x 5, but the objects must stay at 0 and m_GetCount must show that no
    // transform was asked for.
    Owner(kinematic)->m_Transform.m_Translation = qeVMath::Vector3(5.0f, 0.0f, 0.0f);
    Owner(trigger)->m_Transform.m_Translation = qeVMath::Vector3(5.0f, 0.0f, 0.0f);
    Step(3);
    EXPECT_EQ(0.0f, GetWorldPosition3D(m_Context, kinematic).x);
    EXPECT_EQ(0.0f, GetWorldPosition3D(m_Context, trigger).x);
    EXPECT_EQ(0u, Owner(kinematic)->m_GetCount);
}

TEST_F(World3DTest, ObjectsFollowTheirGameObjectsPastTheThresholds)
{
    // The objects stand 10 units apart in y, so no contact can move or wake any of them.
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(0.5f)));
    HCollisionObject3D kinematic = Add(box, COLLISION_OBJECT_TYPE_KINEMATIC, qeVMath::Vector3());
    HCollisionObject3D trigger = Add(box, COLLISION_OBJECT_TYPE_TRIGGER, qeVMath::Vector3(0.0f, 10.0f, 0.0f));
    HCollisionObject3D dynamic = Add(box, COLLISION_OBJECT_TYPE_DYNAMIC, qeVMath::Vector3(0.0f, 20.0f, 0.0f));
    // Put to sleep by hand, so that waking shows whether the step touched the object.
    GetBulletObject3D(kinematic)->setActivationState(ISLAND_SLEEPING);

    // A move under both thresholds: untouched and still asleep.
    Owner(kinematic)->m_Transform.m_Translation = qeVMath::Vector3(0.004f, 0.0f, 0.0f);
    // An x of 0.005 is half the angle, so this is a turn of about 0.01 radians.
    Owner(kinematic)->m_Transform.m_Rotation = qeVMath::Quat(0.005f, 0.0f, 0.0f, 1.0f);
    Step();
    EXPECT_EQ(0.0f, GetWorldPosition3D(m_Context, kinematic).x);
    EXPECT_TRUE(IsSleeping3D(kinematic));

    // Past them both follow, and the kinematic object wakes.
    Owner(kinematic)->m_Transform = qeVMath::Transform(qeVMath::Vector3(1.0f, 0.0f, 0.0f), qeVMath::Quat(), qeVMath::Vector3(1.0f));
    Owner(trigger)->m_Transform.m_Translation = qeVMath::Vector3(2.0f, 10.0f, 0.0f);
    // With dynamic transforms off a dynamic body ignores its game object.
    Owner(dynamic)->m_Transform.m_Translation = qeVMath::Vector3(-50.0f, 20.0f, 0.0f);
    Step();
    EXPECT_NEAR(1.0f, GetWorldPosition3D(m_Context, kinematic).x, 1e-5f);
    EXPECT_FALSE(IsSleeping3D(kinematic));
    EXPECT_NEAR(2.0f, GetWorldPosition3D(m_Context, trigger).x, 1e-5f);
    EXPECT_NEAR(0.0f, GetWorldPosition3D(m_Context, dynamic).x, 1e-5f);
    // The body wrote its fall back to its game object.
    EXPECT_LT(Owner(dynamic)->m_Transform.m_Translation.y, 20.0f);
    // The write-back replaces the whole translation, so the -50 set by hand is overwritten with
    // the body's own x.
    EXPECT_EQ(0.0f, Owner(dynamic)->m_Transform.m_Translation.x);
}

TEST_F(World3DTest, DynamicTransformsMoveAndScaleDynamicBodies)
{
    // The second argument turns dynamic transforms on: here the game object moves the body, the
    // opposite of the default test above.
    Make(1.0f, true);
    HCollisionShape3D sphere = Keep(NewSphereShape3D(m_Context, 1.0f));
    HCollisionObject3D dynamic = Add(sphere, COLLISION_OBJECT_TYPE_DYNAMIC, qeVMath::Vector3(), 2.0f);
    Owner(dynamic)->m_Transform.m_Translation = qeVMath::Vector3(3.0f, 0.0f, 0.0f);
    // Three different factors, of which 2 is both the x and the smallest one.
    Owner(dynamic)->m_Transform.m_Scale = qeVMath::Vector3(2.0f, 3.0f, 4.0f);
    Step();
    EXPECT_NEAR(3.0f, GetWorldPosition3D(m_Context, dynamic).x, 1e-3f);
    EXPECT_FLOAT_EQ(2.0f, GetBulletObject3D(dynamic)->getCollisionShape()->getLocalScaling().x());
    // Scaling changes the shape, not the mass given at creation.
    EXPECT_FLOAT_EQ(2.0f, GetMass3D(dynamic));
}

// A step of 1/30 s holds two of Bullet's 1/60 s sub-steps. Without the fixed step both run; with
// it each call runs exactly one. Over 3 calls that gives 6 ticks against 3. The maximum of 4 is
// above 2, so it cuts nothing off.
TEST_F(World3DTest, FixedTimeStepRunsOneSubStepPerStep)
{
    GetDynamicsWorld3D(m_World)->setInternalTickCallback(CountTick);
    StepCallbacks callbacks;
    callbacks.m_TimeStep = 1.0f / 30.0f;
    callbacks.m_MaxFixedTimeSteps = 4;
    struct Row
    {
        bool m_Fixed;
        int  m_Ticks;
    } rows[] = {{true, 1}, {false, 2}};
    for (const Row& row : rows)
    {
        g_Ticks = 0;
        callbacks.m_FixedTimeStep = row.m_Fixed;
        Step(callbacks, 3);
        EXPECT_EQ(3 * row.m_Ticks, g_Ticks) << row.m_Fixed;
    }
}

TEST_F(World3DTest, QueuedRaysWithoutCallbackAreSkipped)
{
    qeTest::LogCapture log;
    RayCastRequest request;
    request.m_To = qeVMath::Vector3(0.0f, 0.0f, 10.0f);
    // Queueing succeeds without a callback, as its absence matters only when the step runs the
    // queue.
    ASSERT_TRUE(RequestRayCast3D(m_World, request));
    ASSERT_TRUE(RequestRayCast3D(m_World, request));
    Step();
    int warnings = 0;
    // Each line that matches adds 1, so the count shows one warning per request and not one per
    // step.
    for (const std::string& line : log.Take())
        warnings += line.find(NO_RAY_CALLBACK_LINE) != std::string::npos;
    EXPECT_EQ(2, warnings);
    Reports reports;
    // Now a callback is present, but nothing is left to answer: skipped requests are dropped, not
    // kept for a later step.
    Step(ReportingStep(&reports));
    EXPECT_EQ(0u, reports.m_RayCasts);
}

TEST_F(World3DTest, SphereOnBoxReportsContactsWithTheEngineConventions)
{
    // The ground's top is at y 0.5, so the ball of radius 0.5 touches it when its centre has
    // fallen from 2 to 1.
    HCollisionShape3D ground = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(5.0f, 0.5f, 5.0f)));
    HCollisionShape3D ball = Keep(NewSphereShape3D(m_Context, 0.5f));
    HCollisionObject3D floor = Add(ground, COLLISION_OBJECT_TYPE_STATIC, qeVMath::Vector3());
    HCollisionObject3D sphere = Add(ball, COLLISION_OBJECT_TYPE_DYNAMIC, qeVMath::Vector3(0.0f, 2.0f, 0.0f), 2.0f);
    Reports reports;
    StepCallbacks callbacks = ReportingStep(&reports);
    // Stops at the first contact. Falling 1 unit under gravity 10 takes about 0.45 s, some 27
    // steps, so 120 leaves ample room.
    for (int i = 0; i < 120 && reports.m_Contacts.empty(); ++i)
        Step(callbacks);
    ASSERT_FALSE(reports.m_Contacts.empty());
    EXPECT_FALSE(reports.m_Collisions.empty());
    const ContactPointEvent& event = reports.m_Contacts.back();
    // Which object is A depends on Bullet's order, so the checks below pick their side by this
    // flag.
    bool sphere_is_a = event.m_UserDataA == Owner(sphere);
    EXPECT_EQ(sphere_is_a ? Owner(floor) : Owner(sphere), sphere_is_a ? event.m_UserDataB : event.m_UserDataA);
    // The normal points from A to B; the distance is a depth, positive
    // while the shapes overlap; static bodies have infinite mass.
    EXPECT_NEAR(sphere_is_a ? -1.0f : 1.0f, event.m_Normal.y, 1e-4f);
    EXPECT_GE(event.m_Distance, 0.0f);
    EXPECT_LT(event.m_Distance, 0.1f);
    EXPECT_GT(event.m_AppliedImpulse, 0.0f);
    EXPECT_FLOAT_EQ(2.0f, sphere_is_a ? event.m_MassA : event.m_MassB);
    EXPECT_TRUE(isinf(sphere_is_a ? event.m_MassB : event.m_MassA));
    // The contact lies where the ball meets the ground's top, at y 0.5.
    const qeVMath::Vector3& on_sphere = sphere_is_a ? event.m_PositionA : event.m_PositionB;
    EXPECT_NEAR(0.5f, on_sphere.y, 0.1f);
    // Relative velocity is A's minus B's: the falling sphere's is downwards.
    EXPECT_LE(sphere_is_a ? event.m_RelativeVelocity.y : -event.m_RelativeVelocity.y, 0.0f);
    // Needs no flag: neither object was given a group, so both have the default 1.
    EXPECT_EQ(1, event.m_GroupA);
}

TEST_F(World3DTest, CallbackAnswersStopOnlyTheirOwnReports)
{
    // Three spheres resting on the ground: three manifolds, each with a
    // normal impulse near m g dt (1/6).
    struct Row
    {
        float  m_ImpulseLimit;
        bool   m_CollisionAnswer;
        bool   m_ContactAnswer;
        size_t m_Collisions;
        size_t m_MinContacts;
        size_t m_MaxContacts;
    } rows[] = {
        {0.0f, false, true, 1, 3, 100},
        {0.0f, true, false, 3, 1, 1},
        // The limit is tested against every point of a manifold, whatever
        // the contact-point callback answered before.
        {0.01f, true, false, 3, 1, 1},
        {1000.0f, true, true, 0, 0, 0},
    };
    for (const Row& row : rows)
    {
        // Must precede Make, which builds the context that applies the limit.
        m_ContactImpulseLimit = row.m_ImpulseLimit;
        Make(1.0f, false);
        HCollisionShape3D ground = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(10.0f, 0.5f, 10.0f)));
        HCollisionShape3D ball = Keep(NewSphereShape3D(m_Context, 0.5f));
        Add(ground, COLLISION_OBJECT_TYPE_STATIC, qeVMath::Vector3());
        // Centres at x -3, 0 and 3 keep the balls apart. At y 0.95 each sinks 0.05 into the
        // ground, since 0.95 - 0.5 = 0.45 is below the top at 0.5, so contact exists from the
        // first step.
        for (int i = 0; i < 3; ++i)
            Add(ball, COLLISION_OBJECT_TYPE_DYNAMIC, qeVMath::Vector3(-3.0f + 3.0f * i, 0.95f, 0.0f));
        // Takes the reports of the settling steps, so that the counts below come from a single
        // step with steady impulses.
        Reports settle;
        Step(ReportingStep(&settle), 5);

        Reports reports;
        reports.m_CollisionAnswer = row.m_CollisionAnswer;
        reports.m_ContactAnswer = row.m_ContactAnswer;
        Step(ReportingStep(&reports));
        EXPECT_EQ(row.m_Collisions, reports.m_Collisions.size()) << row.m_ImpulseLimit;
        EXPECT_GE(reports.m_Contacts.size(), row.m_MinContacts) << row.m_ImpulseLimit;
        EXPECT_LE(reports.m_Contacts.size(), row.m_MaxContacts) << row.m_ImpulseLimit;
    }
}

TEST_F(World3DTest, SleepingPairsReportNothing)
{
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(0.5f)));
    HCollisionObject3D a = Add(box, COLLISION_OBJECT_TYPE_DYNAMIC, qeVMath::Vector3());
    // The boxes are 1 high and 0.9 apart, so they overlap by 0.1. Without gravity that overlap is
    // the one thing acting on them.
    HCollisionObject3D b = Add(box, COLLISION_OBJECT_TYPE_DYNAMIC, qeVMath::Vector3(0.0f, 0.9f, 0.0f));
    SetGravity3D(m_World, qeVMath::Vector3());
    Reports reports;
    Step(ReportingStep(&reports));
    // Shows that the pair does report while awake; otherwise the empty result below would prove
    // nothing.
    EXPECT_FALSE(reports.m_Collisions.empty());
    GetBulletObject3D(a)->setActivationState(ISLAND_SLEEPING);
    GetBulletObject3D(b)->setActivationState(ISLAND_SLEEPING);
    // Clears the record so that what follows comes from the sleeping step alone.
    reports = Reports();
    Step(ReportingStep(&reports));
    EXPECT_TRUE(reports.m_Collisions.empty());
    EXPECT_TRUE(reports.m_Contacts.empty());
}

TEST_F(World3DTest, TriggersReportEnterAndExitButNoContacts)
{
    // The ball overlaps the trigger while its centre is between y 1.25 and -1.25. It starts at 2
    // and has fallen past the lower end after about 0.8 s, well within the 120 steps, so one enter
    // and one exit are expected.
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(1.0f)));
    HCollisionShape3D ball = Keep(NewSphereShape3D(m_Context, 0.25f));
    HCollisionObject3D trigger = Add(box, COLLISION_OBJECT_TYPE_TRIGGER, qeVMath::Vector3(0.0f, 0.0f, 0.0f));
    Add(ball, COLLISION_OBJECT_TYPE_DYNAMIC, qeVMath::Vector3(0.0f, 2.0f, 0.0f));
    Reports reports;
    StepCallbacks callbacks = ReportingStep(&reports);
    for (int i = 0; i < 120; ++i)
        Step(callbacks);
    EXPECT_EQ((std::vector<std::string>{"enter", "exit"}), reports.m_Triggers);
    // A trigger pair still reaches the collision callback; only the contact points are held back.
    EXPECT_FALSE(reports.m_Collisions.empty());
    EXPECT_TRUE(reports.m_Contacts.empty());
    // The trigger took no part in the response: the sphere fell through.
    EXPECT_LT(GetWorldPosition3D(m_Context, m_Objects[1]).y, -1.0f);
    EXPECT_EQ(0.0f, GetWorldPosition3D(m_Context, trigger).y);
}

TEST_F(World3DTest, BodiesLeavingTheBroadPhaseAreReported)
{
    qeTest::LogCapture log;
    HCollisionShape3D ball = Keep(NewSphereShape3D(m_Context, 0.5f));
    HCollisionObject3D sphere = Add(ball, COLLISION_OBJECT_TYPE_DYNAMIC, qeVMath::Vector3());
    // Bullet gives up on a body whose box, swept over a step, spans millions of units.
    SetLinearVelocity3D(m_Context, sphere, qeVMath::Vector3(0.0f, 0.0f, 1e8f));
    // At 1/60 s a step, a speed of 1e8 sweeps the box over about 1.67 million units.
    Step(2);
    // The text is Bullet's own and reaches the log through the world's debug drawer. Bullet gives
    // this warning once per process, so no earlier test may set it off.
    EXPECT_TRUE(log.Contains("WARNING:PHYSICS: Overflow in AABB, object removed from simulation"));
}
