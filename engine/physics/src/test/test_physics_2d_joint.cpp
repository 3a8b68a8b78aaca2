/*
 * Exercises joints between two boxes: parameters written and read back, bad input refused, a load
 * held and reactions reported. JointScene builds a static box A and a dynamic box B, and its
 * Connect joins them with a given type and ConnectJointParams. The tests then go through the
 * engine's joint calls and, where the live joint matters, cast the handle to the Box2D joint class
 * and ask it directly. Lengths in the parameters are in world units, while the Box2D joint holds
 * them multiplied by the scene's scale.
 */
#include <gtest/gtest.h>
#include <qetest/log_capture.h>

#include <qesdk/physics/physics_2d.h>

#include "physics_2d_scene.h"

#include <math.h>

using namespace qePhysics;
using namespace qePhysicsTest;

namespace
{
    // Box A stays at the origin and box B starts 10 below it, so the distance between them is
    // simply -y of B as long as B hangs straight down.
    struct JointScene : Scene
    {
        explicit JointScene(float scale = 1.0f, float gravity = 0.0f) : Scene(Params(scale, gravity))
        {
            m_BOwner.MoveTo(0.0f, -10.0f);
            m_A = Add(&m_AOwner, COLLISION_OBJECT_TYPE_STATIC, Box(0.5f, 0.5f));
            m_B = Add(&m_BOwner, COLLISION_OBJECT_TYPE_DYNAMIC, Box(0.5f, 0.5f));
        }

        // Static because it runs while the base class is still being constructed, before any
        // member of JointScene exists.
        static ContextParams Params(float scale, float gravity)
        {
            ContextParams params = NoGravity(scale);
            params.m_Gravity[1] = gravity;
            return params;
        }

        // Both anchors are zero vectors, so a joint's length is measured from centre to centre.
        // Returns a null handle when the parameters are refused.
        HJoint2D Connect(uint32_t type, const ConnectJointParams& params)
        {
            return CreateJoint2D(m_World, m_A, qeVMath::Vector3(), m_B, qeVMath::Vector3(), type, params);
        }

        Owner              m_AOwner, m_BOwner;
        HCollisionObject2D m_A, m_B;
    };
}

TEST(Physics2DJoints, ParametersReadBackAsWritten)
{
    // A scale other than 1 shows whether lengths are converted on the way in and back on the way
    // out.
    JointScene scene(0.1f);
    struct Case
    {
        const char* m_Name;
        uint32_t    m_Type;
        // Plain function pointers, so the lambdas in the table must not capture anything.
        void (*m_Fill)(ConnectJointParams& p);
        void (*m_Check)(const ConnectJointParams& p, b2Joint* joint);
    } cases[] = {
        {"spring", JOINT_TYPE_SPRING,
         [](ConnectJointParams& p) { p.m_SpringJointParams = {10.0f, 2.0f, 0.5f}; },
         [](const ConnectJointParams& p, b2Joint* joint) {
             // World length 10 at scale 0.1 is 1.0 in Box2D, and reading it back has to give 10
             // again. Lengths that make this round trip are compared with a float tolerance.
             EXPECT_FLOAT_EQ(1.0f, ((b2DistanceJoint*)joint)->GetLength());
             EXPECT_FLOAT_EQ(10.0f, p.m_SpringJointParams.m_Length);
             EXPECT_EQ(2.0f, p.m_SpringJointParams.m_FrequencyHz);
             EXPECT_EQ(0.5f, p.m_SpringJointParams.m_DampingRatio);
             // The Box2D joint works with a stiffness, not a frequency, so a frequency of 2 has to
             // show up there as a value above 0.
             EXPECT_GT(((b2DistanceJoint*)joint)->GetStiffness(), 0.0f);
         }},
        {"fixed", JOINT_TYPE_FIXED, [](ConnectJointParams& p) { p.m_FixedJointParams.m_MaxLength = 12.0f; },
         [](const ConnectJointParams& p, b2Joint* joint) {
             EXPECT_EQ(12.0f, p.m_FixedJointParams.m_MaxLength);
             // 12 world units * 0.1 = 1.2 in Box2D.
             EXPECT_FLOAT_EQ(1.2f, ((b2DistanceJoint*)joint)->GetMaxLength());
         }},
        {"hinge", JOINT_TYPE_HINGE,
         [](ConnectJointParams& p) {
             auto& h = p.m_HingeJointParams;
             h.m_LowerAngle = -1.0f;
             h.m_UpperAngle = 1.0f;
             h.m_MaxMotorTorque = 3.0f;
             h.m_MotorSpeed = 2.0f;
             h.m_EnableLimit = true;
             h.m_EnableMotor = true;
         },
         [](const ConnectJointParams& p, b2Joint*) {
             const auto& h = p.m_HingeJointParams;
             EXPECT_EQ(-1.0f, h.m_LowerAngle);
             EXPECT_EQ(1.0f, h.m_UpperAngle);
             EXPECT_TRUE(h.m_EnableLimit);
             EXPECT_TRUE(h.m_EnableMotor);
             EXPECT_EQ(2.0f, h.m_MotorSpeed);
         }},
        {"slider", JOINT_TYPE_SLIDER,
         [](ConnectJointParams& p) {
             auto& s = p.m_SliderJointParams;
             // The axis has to be set: a slider with the default zero axis is refused.
             s.m_LocalAxisA[1] = 1.0f;
             s.m_LowerTranslation = -2.0f;
             s.m_UpperTranslation = 3.0f;
             // The bounds are filled in with the limit off, to show that they survive a read even
             // while they have no effect.
             s.m_EnableLimit = false;
         },
         [](const ConnectJointParams& p, b2Joint* joint) {
             const auto& s = p.m_SliderJointParams;
             EXPECT_FALSE(s.m_EnableLimit);   // stored, not active
             EXPECT_FALSE(((b2PrismaticJoint*)joint)->IsLimitEnabled());
             EXPECT_FLOAT_EQ(-2.0f, s.m_LowerTranslation);
             EXPECT_FLOAT_EQ(3.0f, s.m_UpperTranslation);
             EXPECT_EQ(1.0f, s.m_LocalAxisA[1]);
         }},
        {"weld", JOINT_TYPE_WELD, [](ConnectJointParams& p) { p.m_WeldJointParams = {0.25f, 4.0f, 0.7f}; },
         [](const ConnectJointParams& p, b2Joint*) {
             EXPECT_EQ(0.25f, p.m_WeldJointParams.m_ReferenceAngle);
             EXPECT_EQ(4.0f, p.m_WeldJointParams.m_FrequencyHz);
             EXPECT_EQ(0.7f, p.m_WeldJointParams.m_DampingRatio);
         }},
        {"wheel", JOINT_TYPE_WHEEL,
         [](ConnectJointParams& p) {
             auto& w = p.m_WheelJointParams;
             w.m_LocalAxisA[1] = 1.0f;
             w.m_FrequencyHz = 5.0f;
             w.m_DampingRatio = 0.3f;
             w.m_MotorSpeed = 1.5f;
             w.m_EnableMotor = true;
         },
         [](const ConnectJointParams& p, b2Joint* joint) {
             EXPECT_EQ(5.0f, p.m_WheelJointParams.m_FrequencyHz);
             EXPECT_EQ(0.3f, p.m_WheelJointParams.m_DampingRatio);
             EXPECT_EQ(1.5f, p.m_WheelJointParams.m_MotorSpeed);
             EXPECT_FALSE(((b2WheelJoint*)joint)->IsLimitEnabled());
         }},
    };
    // One scene serves all the cases, so each joint is deleted at the end of its round and the
    // next case starts with unconnected boxes.
    for (const Case& c : cases)
    {
        ConnectJointParams params;
        c.m_Fill(params);
        HJoint2D joint = scene.Connect(c.m_Type, params);
        ASSERT_NE(nullptr, joint) << c.m_Name;
        ConnectJointParams read;
        ASSERT_TRUE(GetJointParams2D(scene.m_World, joint, c.m_Type, read)) << c.m_Name;
        // The handle is the Box2D joint itself, which lets each check cast it on to the class that
        // matches m_Type.
        c.m_Check(read, (b2Joint*)joint);
        // Writing back what was read changes nothing.
        ASSERT_TRUE(SetJointParams2D(scene.m_World, joint, c.m_Type, read)) << c.m_Name;
        ConnectJointParams again;
        GetJointParams2D(scene.m_World, joint, c.m_Type, again);
        // The same check runs on the second read, so a value that was lost or scaled twice by the
        // write would show here.
        c.m_Check(again, (b2Joint*)joint);
        // JOINT_TYPE_COUNT is not a joint type: reading and writing with it must report failure,
        // and creating with it gives null.
        EXPECT_FALSE(GetJointParams2D(scene.m_World, joint, JOINT_TYPE_COUNT, again)) << c.m_Name;
        EXPECT_FALSE(SetJointParams2D(scene.m_World, joint, JOINT_TYPE_COUNT, again)) << c.m_Name;
        DeleteJoint2D(scene.m_World, joint);
    }
    EXPECT_EQ(nullptr, scene.Connect(JOINT_TYPE_COUNT, ConnectJointParams()));
}

TEST(Physics2DJoints, RefusesWhatBox2DWouldAssertOn)
{
    JointScene scene;
    // A second world, needed only to supply an object that does not belong to the first.
    JointScene other;
    qeTest::LogCapture log;
    ConnectJointParams hinge;
    hinge.m_HingeJointParams.m_LowerAngle = 1.0f;
    hinge.m_HingeJointParams.m_UpperAngle = 0.0f;
    // Box2D asserts that a lower limit is not above the upper one, so lower 1 with upper 0 has to
    // be stopped before it gets there.
    EXPECT_EQ(nullptr, scene.Connect(JOINT_TYPE_HINGE, hinge));
    EXPECT_TRUE(log.Contains("ERROR:PHYSICS: Joint limits are out of order: lower 1.000000 is above upper 0.000000."));
    HJoint2D joint = scene.Connect(JOINT_TYPE_HINGE, ConnectJointParams());
    ASSERT_NE(nullptr, joint);
    // The same limits are refused on a joint that already exists, not just at creation.
    EXPECT_FALSE(SetJointParams2D(scene.m_World, joint, JOINT_TYPE_HINGE, hinge));

    ConnectJointParams slider;   // a zero axis
    EXPECT_EQ(nullptr, scene.Connect(JOINT_TYPE_SLIDER, slider));
    ConnectJointParams spring;
    // NAN is neither negative nor positive, so a test for a negative length alone would let it
    // through.
    spring.m_SpringJointParams.m_Length = NAN;
    EXPECT_EQ(nullptr, scene.Connect(JOINT_TYPE_SPRING, spring));
    EXPECT_TRUE(log.Contains("Joint parameters of type 0 hold a negative, zero-axis or not finite value."));
    EXPECT_EQ(nullptr, CreateJoint2D(scene.m_World, scene.m_A, qeVMath::Vector3(), other.m_B, qeVMath::Vector3(),
                                     JOINT_TYPE_FIXED, ConnectJointParams()));
    // The same object on both ends is refused with the same message as an object of another world.
    EXPECT_EQ(nullptr, CreateJoint2D(scene.m_World, scene.m_A, qeVMath::Vector3(), scene.m_A, qeVMath::Vector3(),
                                     JOINT_TYPE_FIXED, ConnectJointParams()));
    EXPECT_TRUE(log.Contains("A joint needs two different collision objects of the world it is made in."));
    // Anchors are checked as well as parameters: one infinite coordinate is enough for a refusal.
    EXPECT_EQ(nullptr, CreateJoint2D(scene.m_World, scene.m_A, qeVMath::Vector3(INFINITY, 0.0f, 0.0f), scene.m_B,
                                     qeVMath::Vector3(), JOINT_TYPE_FIXED, ConnectJointParams()));

    // Deleting an object takes its joints along.
    DeleteCollisionObject2D(scene.m_World, scene.m_B);
    // The default hinge made above is the only joint that was created, so 0 also shows that the
    // refused ones left nothing in the world. The handle in joint is dead from here on.
    EXPECT_EQ(0, GetWorld2D(scene.m_World)->GetJointCount());
}

TEST(Physics2DJoints, RigidSpringsAndRopesHoldUnderGravity)
{
    struct Case
    {
        uint32_t m_Type;
        float    m_Length;
        float    m_Low;
        float    m_High;
    } cases[] = {
        {JOINT_TYPE_SPRING, 10.0f, 9.9f, 10.1f},   // frequency 0: a rod
        {JOINT_TYPE_FIXED, 10.0f, 0.0f, 10.1f},    // a rope: never longer
    };
    for (const Case& c : cases)
    {
        JointScene scene(1.0f, -10.0f);
        ConnectJointParams params;
        if (c.m_Type == JOINT_TYPE_SPRING)
            params.m_SpringJointParams.m_Length = c.m_Length;
        else
            params.m_FixedJointParams.m_MaxLength = c.m_Length;
        HJoint2D joint = scene.Connect(c.m_Type, params);
        ASSERT_NE(nullptr, joint);
        // Gravity pulls B down for 120 steps; without a working joint it would fall far past the
        // 10.1 allowed.
        scene.Step(120);
        float y = GetWorldPosition2D(scene.m_Context, scene.m_B).y;
        EXPECT_GE(-y, c.m_Low) << c.m_Type;
        EXPECT_LE(-y, c.m_High) << c.m_Type;

        qeVMath::Vector3 slow, fast;
        // The last argument is an inverse time step that turns the solver's impulse into a force.
        // Nothing is stepped between the two calls, so the impulse is the same and doubling 30 to
        // 60 must double the force.
        ASSERT_TRUE(GetJointReactionForce2D(scene.m_World, joint, slow, 30.0f));
        ASSERT_TRUE(GetJointReactionForce2D(scene.m_World, joint, fast, 60.0f));
        // The joint carries the weight of B, so its force points up, against gravity.
        EXPECT_GT(slow.y, 0.0f);
        EXPECT_FLOAT_EQ(2.0f * slow.y, fast.y);
        float torque_slow = 0.0f, torque_fast = 0.0f;
        GetJointReactionTorque2D(scene.m_World, joint, torque_slow, 30.0f);
        GetJointReactionTorque2D(scene.m_World, joint, torque_fast, 60.0f);
        EXPECT_FLOAT_EQ(2.0f * torque_slow, torque_fast);
    }
}

TEST(Physics2DJoints, HingeStateIsReadButNeverWritten)
{
    JointScene scene(1.0f, -10.0f);
    scene.m_BOwner.MoveTo(2.0f, 0.0f);
    ConnectJointParams params;
    HJoint2D joint = scene.Connect(JOINT_TYPE_HINGE, params);
    ASSERT_NE(nullptr, joint);
    // Stepping lets the solver run, so the state is read from a joint in use.
    scene.Step(10);
    ConnectJointParams read;
    GetJointParams2D(scene.m_World, joint, JOINT_TYPE_HINGE, read);
    const b2RevoluteJoint* hinge = (const b2RevoluteJoint*)joint;
    // Compared exactly: angle and speed are handed out as Box2D gives them, with no scaling.
    EXPECT_EQ(hinge->GetJointAngle(), read.m_HingeJointParams.m_JointAngle);
    EXPECT_EQ(hinge->GetJointSpeed(), read.m_HingeJointParams.m_JointSpeed);
    read.m_HingeJointParams.m_JointAngle = 3.0f;
    read.m_HingeJointParams.m_JointSpeed = 3.0f;
    // Taken before the write, since the 3.0 put into read must not reach the joint. Box2D works
    // the angle out from the two bodies, so a change here would mean that a body or the joint's
    // reference angle had been altered.
    float angle = hinge->GetJointAngle();
    SetJointParams2D(scene.m_World, joint, JOINT_TYPE_HINGE, read);
    EXPECT_EQ(angle, hinge->GetJointAngle());
}
