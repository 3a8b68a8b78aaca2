// "b2d.joint" on a real Box2D world: handles, the creators with their
// definition tables, destruction (gear joints first) and the accessors.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <math.h>

#include <string>

#include "test_script_box2d_fixture.h"

using ::testing::HasSubstr;

namespace
{
    using namespace qeGameSystem;
    using qeGameSystemTest::ScriptBox2DTest;

    // Runs Lua snippets against the joint module and compares what the script reads back with what
    // the Box2D objects hold. SetUp puts three bodies into the fixture's world and names them A, B
    // and C, with J for the module. The tests then make joints through Run, which gives an empty
    // string on success and the Lua error text otherwise. Globals set in one Run stay for the
    // later ones of the same test, locals do not. Where raw values matter, a test casts LastJoint
    // to its Box2D type, or walks the world's joint list.
    class ScriptBox2DJointTest : public ScriptBox2DTest
    {
    protected:
        void SetUp() override
        {
            // AddBody and Run need the world and the Lua state that the base class prepares, so it
            // goes first.
            ScriptBox2DTest::SetUp();
            // The order of these calls fixes the numbers for b2d.get_body: 1 is the static A, 2
            // the dynamic B at (2, 0) and 3 the dynamic C at (0, 3). Bodies that a test adds later
            // start at 4.
            AddBody(b2_staticBody);
            AddBody(b2_dynamicBody, b2Vec2(2.0f, 0.0f));
            AddBody(b2_dynamicBody, b2Vec2(0.0f, 3.0f));
            Run("A, B, C = b2d.get_body(1), b2d.get_body(2), b2d.get_body(3)\nJ = b2d.joint");
        }

        // The only joint Box2D knows of (the last one made).
        b2Joint* LastJoint() { return m_World->GetJointList(); }
    };

    // Keeps the world locked while a contact begins and runs a script then.
    class LockedScript : public b2ContactListener
    {
    public:
        // Both inputs have to be set before the world steps, as the script runs from inside the
        // step.
        lua_State*       m_L = 0;
        std::string      m_Code;
        // Doubles as a guard and a proof. Only the first contact still finds "not run" and runs
        // the script, and if no contact ever begins the text stays, so a test expecting "" fails
        // instead of passing unnoticed.
        std::string      m_Result = "not run";
        void BeginContact(b2Contact*) override
        {
            // Box2D calls this with the world locked. An error of the script comes back as text in
            // m_Result, to be checked after the step.
            if (m_Result == "not run")
                m_Result = qeGameSystemTest::RunLua(m_L, m_Code);
        }
    };

    // ------------------------------------------------------------------ creation

    TEST_F(ScriptBox2DJointTest, DistanceDefaultsAndScale)
    {
        // Lengths are multiplied by the scale on their way into Box2D and divided by it on their
        // way out. The script's default length of 1 is therefore stored as 0.5 and still reads as
        // 1.
        SetBox2DPhysicsScale(0.5f);
        EXPECT_EQ("", Run("local j = J.create_distance(A, B)\n"
                          "assert(J.get_type(j) == J.JOINT_TYPE_DISTANCE)\n"
                          "assert(J.get_length(j) == 1, J.get_length(j))\n"
                          "assert(J.get_frequency(j) == 0 and J.get_damping_ratio(j) == 0)"));
        b2DistanceJoint* joint = (b2DistanceJoint*)LastJoint();
        EXPECT_FLOAT_EQ(0.5f, joint->GetLength());
        EXPECT_FLOAT_EQ(0.5f, joint->GetMinLength());   // rigid
        EXPECT_FLOAT_EQ(0.5f, joint->GetMaxLength());
        EXPECT_EQ(b2Vec2_zero, joint->GetLocalAnchorA());
        EXPECT_EQ(b2Vec2_zero, joint->GetLocalAnchorB());
        // The joint carries no pointer back to its script handle; that link is kept in the joint
        // handle table.
        EXPECT_EQ(nullptr, (void*)joint->GetUserData().pointer);

        // Length 2 becomes 1.0 in Box2D. A frequency other than 0 turns the rigid joint into a
        // spring: it gains stiffness, and its maximum length no longer follows its length.
        EXPECT_EQ("", Run("J.create_distance(A, B, {length = 2, frequency = 4, damping = 0.5})"));
        joint = (b2DistanceJoint*)LastJoint();
        EXPECT_FLOAT_EQ(1.0f, joint->GetLength());
        EXPECT_GT(joint->GetStiffness(), 0.0f);     // a spring
        // Compared with a huge number rather than an exact one, since the bound only has to be out
        // of reach.
        EXPECT_GT(joint->GetMaxLength(), 1.0e30f);
    }

    // Default anchors are Box2D's own -1 and 1 and are stored unscaled, so at scale 0.5 the script
    // reads -1 as -2. An anchor the script gives is scaled: 2 is stored as 1.
    TEST_F(ScriptBox2DJointTest, RopeAnchorsScaleOnlyWhenGiven)
    {
        SetBox2DPhysicsScale(0.5f);
        EXPECT_EQ("", Run("R = J.create_rope(A, B, {})\n"
                          "assert(J.get_type(R) == J.JOINT_TYPE_ROPE and J.JOINT_TYPE_ROPE == 10)\n"
                          "local v = J.get_local_anchor_a(R)\n"
                          "assert(v.x == -2 and v.y == 0 and v.z == 0, tostring(v))"));
        // A rope is a b2DistanceJoint underneath, though scripts see a type of its own. The Box2D
        // type alone can't tell the two apart.
        b2DistanceJoint* rope = (b2DistanceJoint*)LastJoint();
        EXPECT_EQ(b2Vec2(-1.0f, 0.0f), rope->GetLocalAnchorA());
        EXPECT_EQ(b2Vec2(1.0f, 0.0f), rope->GetLocalAnchorB());
        // Box2D raises a shorter minimum length to b2_linearSlop, so a rope without a lower bound
        // ends up here and not at 0.
        EXPECT_FLOAT_EQ(b2_linearSlop, rope->GetMinLength());

        // The z of 7 is dropped, as Box2D's anchors have two components. The maximum length of 6
        // is stored as 3.
        EXPECT_EQ("", Run("J.create_rope(A, B, {local_anchor_a = vmath.vector3(2, 0, 7), max_length = 6})"));
        rope = (b2DistanceJoint*)LastJoint();
        EXPECT_EQ(b2Vec2(1.0f, 0.0f), rope->GetLocalAnchorA());
        EXPECT_FLOAT_EQ(3.0f, rope->GetMaxLength());
        // Box2D puts a new joint at the front of a body's list, so entry 1 is the rope with
        // max_length 6 and not R.
        EXPECT_EQ("", Run("local r = b2d.body.get_joints(A)[1]\n"
                          "assert(J.get_max_length(r) == 6)\n"
                          "J.set_max_length(r, 8)\n"
                          "assert(J.get_max_length(r) == 8)"));
    }

    TEST_F(ScriptBox2DJointTest, FrequencyAndDampingKeys)
    {
        // A null m_Error means that the joint must be made and must read back m_Frequency. With an
        // error text, creation raises before the frequency is read, so that column has no effect.
        // The first row shows that frequency wins over hertz when both are given (3, not 9), and
        // the row with false that a wrong type counts as an error and not as a missing field.
        const struct { const char* m_Table; float m_Frequency; const char* m_Error; } cases[] = {
            {"{frequency = 3, hertz = 9}", 3.0f, 0},
            {"{hertz = 9}", 9.0f, 0},
            {"{damping_ratio = 0.25}", 0.0f, 0},
            {"{damping = false}", 0.0f, "bad field 'damping' (number expected, got boolean)"},
            {"{reference_angle = 'wide'}", 0.0f, "bad field 'reference_angle' (number expected, got string)"},
            {"{local_anchor_a = 1}", 0.0f, "bad field 'local_anchor_a' (vector3 expected, got number)"},
            {"7", 0.0f, "bad argument #3"},
        };
        for (const auto& c : cases)
        {
            // std::to_string writes 3 as "3.000000", which Lua reads as the same number.
            std::string result = Run(std::string("local j = J.create_weld(A, B, ") + c.m_Table + ")\n"
                                     "assert(J.get_frequency(j) == " + std::to_string(c.m_Frequency) + ", J.get_frequency(j))");
            if (c.m_Error)
                EXPECT_THAT(result, HasSubstr(c.m_Error)) << c.m_Table;
            else
                EXPECT_EQ("", result) << c.m_Table;
        }
        // The loop compares frequencies only, so the damping_ratio key needs a read of its own.
        // 0.25 is exact as a float, which allows a plain ==.
        EXPECT_EQ("", Run("assert(J.get_damping_ratio(J.create_weld(A, B, {damping_ratio = 0.25})) == 0.25)"));
    }

    TEST_F(ScriptBox2DJointTest, OnlyPulleysCollideByDefault)
    {
        // The gear needs two joints with different second bodies, hence r to B and a new revolute
        // to C. The index i is passed to assert so that a failure names the joint in the list. The
        // last line overrides the default with 1, which is true in Lua like any value but nil and
        // false.
        EXPECT_EQ("", Run("local r = J.create_revolute(A, B)\n"
                          "local p = J.create_prismatic(A, B)\n"
                          "local made = {J.create_distance(A, B), J.create_mouse(A, B), p, r, J.create_weld(A, B),\n"
                          "              J.create_wheel(A, B), J.create_friction(A, B), J.create_rope(A, B),\n"
                          "              J.create_gear(r, J.create_revolute(A, C))}\n"
                          "for i, j in ipairs(made) do assert(J.get_collide_connected(j) == false, i) end\n"
                          "local pulley = J.create_pulley(A, B)\n"
                          "assert(J.get_collide_connected(pulley) == true)\n"
                          "assert(J.get_type(pulley) == J.JOINT_TYPE_PULLEY and J.get_ratio(pulley) == 1)\n"
                          "assert(J.get_collide_connected(J.create_distance(A, B, {collide_connected = 1})))"));
    }

    TEST_F(ScriptBox2DJointTest, CreationErrors)
    {
        // A body of a second world, reachable from scripts as number 4 once it is in the fixture's
        // lists.
        b2World other(b2Vec2(0.0f, 0.0f));
        b2BodyDef def;
        m_Bodies.push_back(other.CreateBody(&def));
        // m_Bodies and m_Owners run in parallel, so every body pushed by hand needs an owner entry
        // as well.
        m_Owners.push_back(0);
        // Set up for the gear rows: R1 and R2 share B as their second body, and W is a weld, a
        // type that gears refuse.
        Run("D = b2d.get_body(4)\nR1 = J.create_revolute(A, B)\nR2 = J.create_revolute(C, B)\nW = J.create_weld(A, C)");
        // One broken rule in each row. 0/0 is NaN, which a gear refuses although it accepts more
        // ratios than a pulley, which also refuses 0. A lower_angle of 0.5 on its own fails
        // because it is compared with the default upper angle, which is below it. The last rows
        // pass a handle of the wrong kind, or nil.
        const struct { const char* m_Code; const char* m_Error; } cases[] = {
            {"J.create_gear(R1, W)", "gear joints can only connect revolute and prismatic joints."},
            {"J.create_gear(R1, R2)", "gear joints must connect joints with different secondary bodies."},
            {"J.create_distance(A, D)", "joints can only be connected to bodies in the same Box2D world."},
            {"J.create_revolute(B, B)", "joints can only connect two different bodies."},
            {"J.create_pulley(A, B, {ratio = 0})", "a pulley joint's ratio must be a finite number other than 0."},
            {"J.create_gear(R1, J.create_revolute(A, C), {ratio = 0/0})", "a gear joint's ratio must be a finite number."},
            {"J.create_prismatic(A, B, {lower_translation = 2, upper_translation = 1})", "lower_translation must not be above upper_translation."},
            {"J.create_revolute(A, B, {lower_angle = 0.5})", "lower_angle must not be above upper_angle."},
            {"J.create_distance(R1, B)", "Expected user type b2body"},
            {"J.destroy(A)", "Expected user type b2joint"},
            {"J.get_type(nil)", "Expected user type b2joint"},
        };
        for (const auto& c : cases)
            EXPECT_THAT(Run(c.m_Code), HasSubstr(c.m_Error)) << c.m_Code;
        EXPECT_EQ(4, m_World->GetJointCount());   // R1, R2, W and the revolute of the gear case
        EXPECT_EQ(0, other.GetJointCount());
        // The handle of D refers to a body of "other", which is a local and is destroyed when this
        // test returns. The handles are therefore dropped while that body still exists.
        ClearBox2DBodyHandles();
    }

    // Box2D aborts when body B of either joint of a gear is not dynamic.
    TEST_F(ScriptBox2DJointTest, GearJointsNeedDynamicSecondaryBodies)
    {
        AddBody(b2_kinematicBody, b2Vec2(0.0f, -3.0f));
        // In each joint the second argument is body B, the one the rule looks at. R and P end in
        // the dynamic B, TO_STATIC in A and TO_KINEMATIC in K.
        Run("K = b2d.get_body(4)\nR = J.create_revolute(A, B)\nP = J.create_prismatic(C, B)\n"
            "TO_STATIC = J.create_revolute(B, A)\nTO_KINEMATIC = J.create_prismatic(C, K)");
        // Each unfit joint is tried in first and in second place. The two joints of a pair always
        // end in different bodies, so the rule about different secondary bodies can't be what
        // refuses them.
        const char* const cases[] = {
            "J.create_gear(TO_STATIC, R)",
            "J.create_gear(R, TO_STATIC)",
            "J.create_gear(TO_KINEMATIC, P)",
            "J.create_gear(P, TO_KINEMATIC)",
            "J.create_gear(TO_STATIC, TO_KINEMATIC)",
        };
        for (const char* code : cases)
            EXPECT_THAT(Run(code), HasSubstr("gear joints can only connect joints whose body B is dynamic.")) << code;
        EXPECT_EQ(4, m_World->GetJointCount());
        // The counterpart that must work: R ends in B and the new prismatic joint in C, both
        // dynamic.
        EXPECT_EQ("", Run("assert(J.get_type(J.create_gear(R, J.create_prismatic(A, C))) == J.JOINT_TYPE_GEAR)"));
    }

    TEST_F(ScriptBox2DJointTest, LockedWorldRefusesChangesInTheirOrder)
    {
        // One joint for each kind of check: a revolute, a weld and a distance joint.
        Run("R = J.create_revolute(A, B)\nWD = J.create_weld(A, B)\nDJ = J.create_distance(A, C)");
        // Two overlapping dynamic bodies make a contact inside the step.
        AddBody(b2_dynamicBody, b2Vec2(10.0f, 0.0f));
        // Half a unit from the body before it, so that the two overlap and the first step begins a
        // contact. Both lie well away from A, B and C.
        AddBody(b2_dynamicBody, b2Vec2(10.5f, 0.0f));
        LockedScript listener;
        listener.m_L = L;
        // The texts pin down which check comes first. set_length on a revolute joint complains
        // about the type even though the world is locked, so the type goes first there.
        // set_motor_speed and set_limits on a weld, which has neither, report the lock, so there
        // the lock goes first. set_hertz names itself set_frequency. In the gear line the inner
        // create_revolute already raises. The last line shows that reading still works under the
        // lock.
        listener.m_Code =
            "local function fails(f, text)\n"
            "  local ok, err = pcall(f)\n"
            "  assert(not ok and err:find(text, 1, true), tostring(err))\n"
            "end\n"
            "fails(function() J.set_length(R, 2) end, 'b2d.joint.set_length can only be used with distance joints.')\n"
            "fails(function() J.set_length(DJ, 2) end, 'Could not call b2d.joint.set_length. The world is locked.')\n"
            "fails(function() J.set_motor_speed(WD, 1) end, 'Could not call b2d.joint.set_motor_speed. The world is locked.')\n"
            "fails(function() J.set_hertz(WD, 1) end, 'Could not call b2d.joint.set_frequency. The world is locked.')\n"
            "fails(function() J.set_limits(WD, 1, 2) end, 'Could not call b2d.joint.set_limits. The world is locked.')\n"
            "fails(function() J.destroy(R) end, 'Could not destroy joint. The world is locked.')\n"
            "fails(function() J.create_weld(A, B) end, 'Could not create joint. The world is locked.')\n"
            "fails(function() J.create_gear(R, J.create_revolute(A, C)) end, 'Could not create joint. The world is locked.')\n"
            "assert(J.get_joint_angle(R) == 0)";
        m_World->SetContactListener(&listener);
        m_World->Step(1.0f / 60.0f, 8, 3);
        // The listener is a local of this test, so the world must not keep its address.
        m_World->SetContactListener(0);
        EXPECT_EQ("", listener.m_Result);
        // Still the three joints from the start: none of the refused calls made or freed one.
        EXPECT_EQ(3, m_World->GetJointCount());
    }

    // ------------------------------------------------------------------ handles

    TEST_F(ScriptBox2DJointTest, DestroyedHandlesGoStaleEverywhere)
    {
        // Each get_joint1 returns a new userdata, so equality means the same joint and not the
        // same Lua object. Destroying through "a" makes r1 and b stale too: using them raises an
        // error, yet comparing them still works and r1 == b stays true. A joint compared with a
        // body is simply unequal. The gear is destroyed before r1, which it connects.
        EXPECT_EQ("", Run("local r1, r2 = J.create_revolute(A, B), J.create_revolute(A, C)\n"
                          "local g = J.create_gear(r1, r2, {ratio = 2})\n"
                          "local a, b = J.get_joint1(g), J.get_joint1(g)\n"
                          "assert(a == b and a == r1 and not rawequal(a, b) and a ~= r2)\n"
                          "assert(J.get_joint2(g) == r2 and J.get_ratio(g) == 2)\n"
                          "assert(tostring(a):match('^Box2D%.b2joint = 0x%x+$'), tostring(a))\n"
                          "J.destroy(g)\n"
                          "J.destroy(a)\n"
                          "local ok, err = pcall(tostring, r1)\n"
                          "assert(not ok and err:find('Invalid b2joint handle.', 1, true), err)\n"
                          "assert(r1 == b and b ~= r2 and not (r1 == A))\n"
                          "ok, err = pcall(J.get_type, b)\n"
                          "assert(not ok and err:find('Invalid b2joint handle.', 1, true), err)"));
        // Only r2 is left.
        EXPECT_EQ(1, m_World->GetJointCount());
    }

    TEST_F(ScriptBox2DJointTest, TableGrowsBy32AndReusesTheLowestSlot)
    {
        EXPECT_EQ("", Run("JS = {}\n"
                          "for i = 1, 32 do JS[i] = J.create_revolute(A, B) end"));
        Box2DJointHandleTable& table = GetBox2DJointHandleTable();
        // The 32 joints fill the first block of slots exactly. The hash table sizes checked here
        // match two thirds of the capacity, rounded down: 21 for 32 and 42 for 64.
        EXPECT_EQ(32u, table.m_Slots.Capacity());
        EXPECT_EQ(32u, table.m_Joints.Capacity());
        EXPECT_EQ(21u, table.m_Joints.m_HashTableSize);
        // The 33rd joint finds no free slot, so the table grows by another 32, to 64.
        EXPECT_EQ("", Run("JS[33] = J.create_revolute(A, B)"));
        EXPECT_EQ(64u, table.m_Slots.Capacity());
        EXPECT_EQ(42u, table.m_Owners.m_HashTableSize);
        // JS[n] sits in slot n - 1, so this frees slots 8 and 4, and the weld takes 4. OLD5
        // pointed at that same slot and must stay stale, neither equal to the new handle nor
        // usable in its place.
        EXPECT_EQ("", Run("OLD5, OLD9 = JS[5], JS[9]\n"
                          "J.destroy(JS[9]); J.destroy(JS[5])\n"
                          "local new = J.create_weld(A, B)\n"
                          "assert(J.get_type(new) == J.JOINT_TYPE_WELD and new ~= OLD5)\n"
                          "assert(not pcall(J.get_type, OLD5))"));
        EXPECT_NE(nullptr, table.m_Slots.GetByIndex(4));
        EXPECT_EQ(nullptr, table.m_Slots.GetByIndex(8));
    }

    TEST_F(ScriptBox2DJointTest, HandleCountHasALimit)
    {
        // Every slot taken: one more joint is refused before Box2D makes it.
        Box2DJointHandleTable& table = GetBox2DJointHandleTable();
        // The whole range is allocated at once, which saves creating that many joints.
        ASSERT_TRUE(table.m_Slots.Allocate(BOX2D_MAX_HANDLES));
        // A slot counts as taken when its pointer is not null. The address used here is not a
        // joint, so nothing may follow it.
        for (uint32_t i = 0; i < BOX2D_MAX_HANDLES; ++i)
            table.m_Slots.m_Objects[i] = (b2Joint*)&table;
        EXPECT_THAT(Run("J.create_revolute(A, B)"),
                    HasSubstr("Too many b2joint handles: at most 65504 joints can be known to scripts at once."));
        EXPECT_EQ(0, m_World->GetJointCount());
        // Removes the made-up pointers before the fixture is torn down.
        ClearBox2DJointHandles();
    }

    TEST_F(ScriptBox2DJointTest, BodyListsOnlyScriptJoints)
    {
        // Made directly through Box2D, so it never gets a script handle. C's own Box2D list holds
        // it, but get_joints leaves it out and returns an empty list, then only the weld.
        b2RevoluteJointDef def;
        def.bodyA = m_Bodies[0];
        def.bodyB = m_Bodies[2];
        m_World->CreateJoint(&def);   // the engine's own
        EXPECT_EQ("", Run("assert(#b2d.body.get_joints(C) == 0)\n"
                          "local w = J.create_weld(A, C)\n"
                          "local list = b2d.body.get_joints(C)\n"
                          "assert(#list == 1 and list[1] == w)\n"
                          "assert(J.get_body_a(w) == A and J.get_body_b(w) == C)"));
    }

    // Box2D's gear joints point at the joints they connect: those must never
    // be freed first, whichever goes.
    TEST_F(ScriptBox2DJointTest, GearJointsGoBeforeTheirJoints)
    {
        // Destroying R2 takes G along, first, which is why G's handle is stale afterwards. R1
        // survives and can be used for a second gear.
        EXPECT_EQ("", Run("R1, R2 = J.create_revolute(A, B), J.create_prismatic(A, C)\n"
                          "G = J.create_gear(R1, R2)\n"
                          "J.destroy(R2)\n"
                          "assert(not pcall(J.get_joint1, G))\n"
                          "R3 = J.create_revolute(A, C)\n"
                          "G2 = J.create_gear(R1, R3)"));
        // R1, R3 and G2.
        EXPECT_EQ(3, m_World->GetJointCount());
        // Stepping makes Box2D solve the joints that are left, which would reach freed memory if a
        // gear had outlived one of its two joints.
        m_World->Step(1.0f / 60.0f, 8, 3);
        // The body hook: body B goes with R1, so G2 goes first.
        OnBox2DBodyDestroyed(m_Bodies[1]);
        // DestroyBody frees the joints attached to the body by itself, so the hook above has to
        // run while they still exist.
        m_World->DestroyBody(m_Bodies[1]);
        // Only R3 remains, as it connects A and C.
        EXPECT_EQ(1, m_World->GetJointCount());
        m_World->Step(1.0f / 60.0f, 8, 3);
        EXPECT_EQ("", Run("assert(not pcall(J.get_type, G2) and not pcall(J.get_type, R1))\n"
                          "assert(J.get_type(R3) == J.JOINT_TYPE_REVOLUTE)"));
    }

    // ------------------------------------------------------------------ accessors

    TEST_F(ScriptBox2DJointTest, MotorSpeedScalesOnlyAlongAnAxis)
    {
        // A prismatic speed is a length per second and is scaled: 4 is stored as 2. Revolute and
        // wheel motors turn, so their 4 is stored as it is.
        SetBox2DPhysicsScale(0.5f);
        Run("P, R, WH = J.create_prismatic(A, B), J.create_revolute(A, C), J.create_wheel(A, C)");
        const struct { const char* m_Joint; float m_Stored; } cases[] = {
            {"P", 2.0f},
            {"R", 4.0f},
            {"WH", 4.0f},
        };
        // This loop checks the round trip through Lua only, which would also hold if both
        // directions used the same wrong factor. The loop after it reads the stored values.
        for (const auto& c : cases)
        {
            EXPECT_EQ("", Run(std::string("J.set_motor_speed(") + c.m_Joint + ", 4)\n"
                              "assert(J.get_motor_speed(" + c.m_Joint + ") == 4)")) << c.m_Joint;
        }
        for (b2Joint* j = m_World->GetJointList(); j; j = j->GetNext())
        {
            // The world holds just the three joints made above, so what is neither prismatic nor
            // revolute is the wheel.
            float stored = j->GetType() == e_prismaticJoint ? ((b2PrismaticJoint*)j)->GetMotorSpeed()
                         : j->GetType() == e_revoluteJoint  ? ((b2RevoluteJoint*)j)->GetMotorSpeed()
                                                            : ((b2WheelJoint*)j)->GetMotorSpeed();
            EXPECT_FLOAT_EQ(j->GetType() == e_prismaticJoint ? cases[0].m_Stored : 4.0f, stored);
        }
    }

    TEST_F(ScriptBox2DJointTest, AccessorsCheckTheirTypes)
    {
        Run("R, D, WD, P, M, F, RP, PL = J.create_revolute(A, B), J.create_distance(A, B), J.create_weld(A, B),\n"
            "  J.create_prismatic(A, B), J.create_mouse(A, B), J.create_friction(A, B), J.create_rope(A, B), J.create_pulley(A, B)");
        // An alias reports the main name: set_hertz appears as set_frequency and
        // get_spring_damping_ratio as get_damping_ratio. The rope RP is refused by set_length
        // although Box2D stores it as a distance joint. A limit of 0/0 is NaN, which is neither
        // above nor below 1, yet it gets the same refusal as swapped limits.
        const struct { const char* m_Code; const char* m_Error; } cases[] = {
            {"J.set_hertz(R, 1)", "b2d.joint.set_frequency can only be used with distance, mouse, weld, or wheel joints."},
            {"J.get_spring_damping_ratio(R)", "b2d.joint.get_damping_ratio can only be used with distance, mouse, weld, or wheel joints."},
            {"J.get_local_axis_a(R)", "b2d.joint.get_local_axis_a can only be used with prismatic or wheel joints."},
            {"J.get_reference_angle(D)", "b2d.joint.get_reference_angle can only be used with prismatic, revolute, or weld joints."},
            {"J.get_joint_speed(WD)", "b2d.joint.get_joint_speed can only be used with prismatic, revolute, or wheel joints."},
            {"J.enable_limit(D, true)", "b2d.joint.enable_limit can only be used with prismatic or revolute joints."},
            {"J.set_limits(D, 1, 2)", "b2d.joint.set_limits can only be used with prismatic or revolute joints."},
            {"J.get_motor_torque(P)", "b2d.joint.get_motor_torque can only be used with revolute or wheel joints."},
            {"J.set_max_force(R, 1)", "b2d.joint.set_max_force can only be used with mouse or friction joints."},
            {"J.get_ratio(R)", "b2d.joint.get_ratio can only be used with gear or pulley joints."},
            {"J.set_length(RP, 1)", "b2d.joint.set_length can only be used with distance joints."},
            {"J.get_max_length(D)", "b2d.joint.get_max_length can only be used with rope joints."},
            {"J.get_joint1(R)", "b2d.joint.get_joint1 can only be used with gear joints."},
            {"J.set_mouse_target(R, vmath.vector3())", "b2d.joint.set_mouse_target can only be used with mouse joints."},
            {"J.get_length_a(R)", "b2d.joint.get_length_a can only be used with pulley joints."},
            // values Box2D aborts on
            {"J.set_limits(R, 2, 1)", "the lower limit must not be above the upper limit."},
            {"J.set_limits(P, 0/0, 1)", "the lower limit must not be above the upper limit."},
            {"J.set_max_force(F, -1)", "a friction joint takes a finite value of at least 0."},
            {"J.set_max_torque(F, 1/0)", "a friction joint takes a finite value of at least 0."},
            {"J.set_motor_speed(R, 'fast')", "bad argument #2"},
        };
        for (const auto& c : cases)
            EXPECT_THAT(Run(c.m_Code), HasSubstr(c.m_Error)) << c.m_Code;
    }

    TEST_F(ScriptBox2DJointTest, AccessorsReadWhatTheySet)
    {
        // A scale other than 1 makes both conversions count. The lengths used are exact after
        // halving, so == is enough for them; 0.7 has no exact float and needs near().
        SetBox2DPhysicsScale(0.5f);
        // enable_motor without a second argument switches the motor off, while a 1 switches the
        // limit on. The axis (0, 2, 0) comes back as (0, 1, 0): normalized, and not divided by the
        // scale. The default ground anchor reads (-2, 2), from -1 and 1 in Box2D. The reaction
        // getters use 1 when their second argument is left out. Anchor b of r lies at B's centre,
        // 2 in Box2D and 4 for the script.
        EXPECT_EQ("", Run(
            "local function near(a, b) return math.abs(a - b) < 1e-4 end\n"
            "local r = J.create_revolute(A, B, {enable_motor = true, max_motor_torque = 3})\n"
            "assert(J.is_motor_enabled(r) and J.get_max_motor_torque(r) == 3)\n"
            "J.enable_motor(r)\n"
            "assert(not J.is_motor_enabled(r))\n"
            "J.set_limits(r, -1, 1); J.enable_limit(r, 1)\n"
            "assert(J.is_limit_enabled(r) and J.get_lower_limit(r) == -1 and J.get_upper_limit(r) == 1)\n"
            "local p = J.create_prismatic(A, B, {local_axis_a = vmath.vector3(0, 2, 0)})\n"
            "local axis = J.get_local_axis_a(p)\n"
            "assert(axis.x == 0 and axis.y == 1, tostring(axis))   -- Box2D's unit axis, unscaled\n"
            "J.set_limits(p, -4, 6); J.set_max_motor_force(p, 10)\n"
            "assert(J.get_lower_limit(p) == -4 and J.get_upper_limit(p) == 6 and J.get_max_motor_force(p) == 10)\n"
            "local d = J.create_distance(A, B, {length = 2})\n"
            "J.set_length(d, 5)\n"
            "assert(J.get_length(d) == 5)\n"
            "J.set_hertz(d, 2); J.set_spring_damping_ratio(d, 0.5)\n"
            "assert(J.get_frequency(d) == 2 and J.get_damping_ratio(d) == 0.5)\n"
            "local m = J.create_mouse(A, B, {target = vmath.vector3(4, 2, 0), max_force = 8})\n"
            "assert(J.get_mouse_target(m) == vmath.vector3(4, 2, 0) and J.get_max_force(m) == 8)\n"
            "assert(J.get_hertz(m) == 5 and near(J.get_damping_ratio(m), 0.7))\n"
            "J.set_mouse_target(m, vmath.vector3(6, 0, 0))\n"
            "assert(J.get_mouse_target(m) == vmath.vector3(6, 0, 0))\n"
            "local wh = J.create_wheel(A, B)\n"
            "assert(J.get_frequency(wh) == 2 and near(J.get_damping_ratio(wh), 0.7))\n"
            "local f = J.create_friction(A, B, {max_force = 2, max_torque = 4})\n"
            "assert(J.get_max_force(f) == 2 and J.get_max_torque(f) == 4)\n"
            "local pl = J.create_pulley(A, B, {ratio = 2})\n"
            "assert(J.get_ground_anchor_a(pl) == vmath.vector3(-2, 2, 0) and J.get_ratio(pl) == 2)\n"
            "assert(J.is_active(r) and J.get_reaction_force(r) == J.get_reaction_force(r, 1))\n"
            "assert(J.get_reaction_torque(r) == J.get_reaction_torque(r, 1))\n"
            "assert(J.get_anchor_b(r) == vmath.vector3(4, 0, 0), tostring(J.get_anchor_b(r)))"));
        // The rigid distance joint follows its new length at both bounds.
        for (b2Joint* j = m_World->GetJointList(); j; j = j->GetNext())
        {
            // No rope is made in this test, so the type check leaves only d.
            if (j->GetType() != e_distanceJoint)
                continue;
            b2DistanceJoint* d = (b2DistanceJoint*)j;
            // The script's 5 is stored as 2.5. set_hertz came after set_length and made d a
            // spring, hence the stiffness and the open upper bound.
            EXPECT_FLOAT_EQ(2.5f, d->GetLength());
            EXPECT_GT(d->GetStiffness(), 0.0f);
            EXPECT_GT(d->GetMaxLength(), 1.0e30f);
        }
    }

    TEST_F(ScriptBox2DJointTest, RigidLengthHoldsTheBodiesThere)
    {
        // No scale is set in this test, so 5 is expected unchanged on the Box2D side.
        EXPECT_EQ("", Run("D = J.create_distance(A, B, {length = 2})\n"
                          "J.set_length(D, 5)"));
        b2DistanceJoint* d = (b2DistanceJoint*)LastJoint();
        EXPECT_FLOAT_EQ(5.0f, d->GetMinLength());
        EXPECT_FLOAT_EQ(5.0f, d->GetMaxLength());
        // Two simulated seconds. B starts 2 units from the static A and has to be pushed out to 5.
        for (int i = 0; i < 120; ++i)
            m_World->Step(1.0f / 60.0f, 8, 3);
        EXPECT_NEAR(5.0f, d->GetCurrentLength(), 0.05f);
        // With the bodies about 5 apart, a rope of 3 is taut and one of 10 is slack. Both anchors
        // are set to zero because the defaults, off the body centres, would change the distance
        // measured.
        EXPECT_EQ("", Run("local r = J.create_rope(A, B, {max_length = 3, local_anchor_a = vmath.vector3(), local_anchor_b = vmath.vector3()})\n"
                          "assert(J.get_limit_state(r) == J.LIMIT_STATE_AT_UPPER)\n"
                          "J.set_max_length(r, 10)\n"
                          "assert(J.get_limit_state(r) == J.LIMIT_STATE_INACTIVE)"));
    }
}
