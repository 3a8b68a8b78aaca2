// The type-specific accessors of "bullet3d.constraint" over a 3D collection
// of three dynamic boxes (src/test/bullet3d_game/bullet3d/joints.collection),
// with every constraint type made from Lua at physics scale 0.5, so that a
// missing or doubled unit conversion shows.
#include "test_bullet3d_script.h"

#include "gamesys/scripts/bullet3d/script_bullet3d_constraint.h"

namespace
{
    using namespace qeGameSystemTest;
    using namespace qeGameSystem;

    // Globals: ct (the sub-table), near(x, y) for numbers, vectors and
    // quaternions, and one constraint of each kind. Body a is at (1, 2, 3),
    // b at (1, 5, 3) and d at (6, 2, 3); one-body constraints hold d.
    const char* const SETUP =
        "ct = bullet3d.constraint co = bullet3d.collision_object "
        "local v3, q = vmath.vector3, vmath.quat "
        "function near(x, y) "
        "  if type(x) == 'number' then return math.abs(x - y) < 1e-4 end "
        "  local ok, w = pcall(function() return x.w - y.w end) "
        "  return math.abs(x.x - y.x) < 1e-4 and math.abs(x.y - y.y) < 1e-4 and math.abs(x.z - y.z) < 1e-4 and (not ok or math.abs(w) < 1e-4) "
        "end "
        "turn = vmath.quat_rotation_z(math.pi / 2) "
        "function frames(extra) "
        "  local t = { frame_a_position = v3(0, 1.5, 0), frame_a_rotation = q(), frame_b_position = v3(0, -1.5, 0), frame_b_rotation = q() } "
        "  for k, v in pairs(extra or {}) do t[k] = v end return t "
        "end "
        "p2p = ct.create_point_to_point(a, b, { pivot_a = v3(0, 1.5, 0), pivot_b = v3(0, -1.5, 0) }) "
        "p2p1 = ct.create_point_to_point(d, nil, { pivot_a = v3(0, 1, 0) }) "
        "hinge = ct.create_hinge(a, b, frames()) "
        "hinge1 = ct.create_hinge(d, nil, frames()) "
        "cone = ct.create_cone_twist(a, b, frames({ angular_only = true })) "
        "dof = ct.create_generic_6dof(a, b, frames()) "
        "dof1 = ct.create_generic_6dof(d, nil, frames({ frame_a_rotation = turn })) "
        "spring = ct.create_generic_6dof_spring(a, b, frames()) "
        "slider = ct.create_slider(a, b, frames()) "
        "slider1 = ct.create_slider(d, nil, frames({ frame_a_position = v3(0, 0.5, 0), frame_a_rotation = turn })) "
        "slider1f = ct.create_slider(d, nil, frames({ use_linear_reference_frame_a = false })) "
        "universal = ct.create_universal(a, b, { anchor = v3(1, 3.5, 3), axis1 = v3(1, 0, 0), axis2 = v3(0, 0, 1) }) "
        "hinge2 = ct.create_hinge2(a, b, { anchor = v3(1, 3.5, 3), axis1 = v3(0, 1, 0), axis2 = v3(1, 0, 0) })";

    // Fixture shared by the tests. Start() builds the scene and the Lua globals, RunCases() drives
    // the module through script, and Record() and Get() lead from a Lua global to the Bullet
    // object behind it, so a test can set a value in game units and read what Bullet holds.
    class Bullet3DConstraintAccessTest : public Bullet3DTest
    {
    protected:
        // Each test calls this first. The order matters: the module with its scale, then the
        // collection, then SETUP, which uses the bodies a, b and d without defining them and so
        // needs them to exist already.
        void Start()
        {
            // With s = 0.5 a game length of 1.5 is 0.75 in Bullet. A forgotten conversion would
            // leave 1.5 and a doubled one 0.375, while at scale 1 the three would be equal.
            StartModule(PHYSICS_TYPE_3D, "[physics]\nscale=0.5\n");
            // A fatal assertion in a called helper returns from that helper alone, so its failure
            // has to be looked for here before anything is loaded.
            if (HasFatalFailure())
                return;
            LoadAndInit("/bullet3d/joints.collectionc");
            // Run() gives an empty string on success and the error text otherwise, so comparing
            // with "" prints the Lua message when it fails; here that message is joints_error.
            ASSERT_EQ("", Run("assert(joints_ok, joints_error)"));
            // The chunk's locals v3 and q end with it, which is why the cases spell out
            // vmath.vector3, whereas near, turn, frames and the constraints are globals and stay
            // usable in later chunks.
            ASSERT_EQ("", Run(SETUP));
        }

        // The record behind a global handle, null when it is gone.
        Bullet3DConstraint* Record(const char* global)
        {
            // The handle's userdata holds a 64-bit identity, not a pointer to the constraint, so
            // the record has to be looked up. For a global that is nil or not a userdata,
            // lua_touserdata returns null and the result is 0.
            lua_getglobal(L, global);
            const uint64_t* identity = (const uint64_t*)lua_touserdata(L, -1);
            // Popping keeps the Lua stack balanced. The identity can still be read afterwards
            // because the global keeps the userdata referenced, so it is not collected.
            lua_pop(L, 1);
            return identity ? GetBullet3DConstraintIdentities().m_Constraints.Get(*identity) : 0;
        }

        template <typename T>
        T* Get(const char* global)
        {
            // T must match the create function used in SETUP: the cast has no runtime check.
            // Callers test the result for null before using it, which covers a missing handle but
            // not a wrong type.
            Bullet3DConstraint* record = Record(global);
            return record ? (T*)record->m_Constraint : 0;
        }

        struct Case
        {
            // A Lua chunk run by itself; it can change the global constraints and so affect the
            // rows after it.
            const char* m_Code;
            const char* m_Error;   // "" when it must pass
        };

        // Runs the rows in order in one Lua state, so changes made by one row are seen by the
        // next. EXPECT lets the remaining rows run after a failure, and the code is printed
        // because the index alone would not identify the row.
        void RunCases(const Case* cases, size_t count)
        {
            for (size_t i = 0; i < count; ++i)
                EXPECT_EQ(cases[i].m_Error, Message(Run(cases[i].m_Code))) << cases[i].m_Code;
        }
    };

    // Covers reading back what was set, the refusal of wrong constraint types, and argument
    // checks. Values compared here are in game units on both sides, so a conversion missing in
    // both setter and getter would cancel out; the next test reads Bullet directly for that
    // reason.
    TEST_F(Bullet3DConstraintAccessTest, PivotsFramesHingesAndConeTwists)
    {
        Start();
        // Rows depend on earlier ones. The hinge angle is pi/2 only because a previous row turned
        // frame b by 90 degrees, and the cone's motor is switched off before its twist is
        // measured. World-side values come from d at (6, 2, 3): pivot (0, 1, 0) gives (6, 3, 3),
        // and the slider's (0, 0.5, 0) gives (6, 2.5, 3).
        const Case cases[] = {
            // Pivots: a one-body pivot B is the world position of pivot A, in game units.
            { "local pa, pb = ct.get_pivots(p2p1) assert(near(pa, vmath.vector3(0, 1, 0)) and near(pb, vmath.vector3(6, 3, 3)), tostring(pb))", "" },
            { "ct.set_pivots(p2p, vmath.vector3(0, 2, 0), vmath.vector3(0, -1, 0)) local pa, pb = ct.get_pivots(p2p) "
              "assert(near(pa, vmath.vector3(0, 2, 0)) and near(pb, vmath.vector3(0, -1, 0)))", "" },
            { "ct.get_pivots(hinge)", "Expected a point-to-point constraint." },
            { "ct.set_pivots(hinge, 1, 2)", "Expected a point-to-point constraint." },
            { "ct.set_pivots(p2p, vmath.vector3(0, 1/0, 0), vmath.vector3())", "pivot_a components must be finite and within Bullet's numeric range." },
            // Frames: a one-body slider's frame a is the creation frame, frame b the world side.
            { "local p, r = ct.get_frame_a(slider1) assert(near(p, vmath.vector3(0, 0.5, 0)) and near(r, turn))", "" },
            { "local p, r = ct.get_frame_b(slider1) assert(near(p, vmath.vector3(6, 2.5, 3)) and near(r, turn), tostring(p))", "" },
            { "local p, r = ct.get_frame_a(dof1) assert(near(p, vmath.vector3(0, 1.5, 0)) and near(r, turn))", "" },
            { "local p, r = ct.get_frame_b(hinge) assert(near(p, vmath.vector3(0, -1.5, 0)) and near(r, vmath.quat()))", "" },
            { "local p = ct.get_frame_a(universal) local h = ct.get_frame_b(hinge2) assert(p and h)", "" },
            { "ct.get_frame_a(p2p)", "This constraint type does not have local frames." },
            { "ct.get_frame_b(p2p1)", "This constraint type does not have local frames." },
            { "ct.set_frame_b(hinge, vmath.vector3(0, -2, 0), turn) local p, r = ct.get_frame_b(hinge) "
              "assert(near(p, vmath.vector3(0, -2, 0)) and near(r, turn))", "" },
            { "ct.set_frame_a(slider1, vmath.vector3(0, 0.25, 0), vmath.quat()) local p, r = ct.get_frame_a(slider1) "
              "assert(near(p, vmath.vector3(0, 0.25, 0)) and near(r, vmath.quat())) "
              "local pb = ct.get_frame_b(slider1) assert(near(pb, vmath.vector3(6, 2.5, 3)))", "" },
            { "ct.set_frame_a(cone, vmath.vector3(), vmath.quat())", "Frames cannot be changed for this constraint type." },
            { "ct.set_frame_b(universal, vmath.vector3(), vmath.quat())", "Frames cannot be changed for this constraint type." },
            { "ct.set_frame_a(hinge2, vmath.vector3(), vmath.quat())", "Frames cannot be changed for this constraint type." },
            { "ct.set_frame_a(cone, vmath.vector3(), vmath.quat(0, 0, 0, 0))", "rotation must be a finite, non-zero quaternion." },
            { "ct.set_frame_a(p2p, vmath.vector3(), vmath.quat())", "Frames cannot be changed for this constraint type." },
            // Angular only: the creation option, then the last change.
            { "assert(ct.is_angular_only(cone) and not ct.is_angular_only(hinge)) ct.set_angular_only(cone, false) "
              "ct.set_angular_only(hinge, true) assert(not ct.is_angular_only(cone) and ct.is_angular_only(hinge))", "" },
            { "ct.set_angular_only(slider, 1)", "angular_only must be a boolean." },
            { "ct.set_angular_only(slider, true)", "Expected a hinge or cone-twist constraint." },
            { "ct.is_angular_only(dof)", "Expected a hinge or cone-twist constraint." },
            // Hinges.
            { "assert(near(math.abs(ct.get_hinge_angle(hinge)), math.pi / 2))", "" },   // frame b turned above
            { "ct.get_hinge_angle(cone)", "Expected a hinge constraint." },
            { "ct.set_hinge_limits(hinge, -1, 1) local lo, hi = ct.get_hinge_limits(hinge) assert(near(lo, -1) and near(hi, 1))", "" },
            { "ct.set_hinge_limits(hinge, -1, 1, 1.5)", "bias must be between 0 and 1." },
            { "ct.set_hinge_limits(hinge, -1, 1, 0.3, -0.1)", "relaxation must be between 0 and 1." },
            { "ct.set_hinge_motor(hinge, true, 2, 3) local on, v, m = ct.get_hinge_motor(hinge) assert(on and near(v, 2) and near(m, 3), m)", "" },
            { "ct.set_hinge_motor(hinge, 1, 2, 3)", "enabled must be a boolean." },
            { "ct.set_hinge_motor(hinge, true, 2, -1)", "max_impulse must not be negative." },
            { "ct.set_hinge_motor_target(hinge, 0.5, 0)", "time_step must be greater than zero." },
            { "ct.set_hinge_motor_target(hinge, 0.5, -1)", "time_step must be greater than zero." },
            { "ct.set_hinge_motor_target(hinge, 0.5, 1 / 60)", "" },
            { "ct.set_hinge_axis(hinge, vmath.vector3(0, 0, 1))", "set_hinge_axis only supports one-body hinges; set both local frames for a two-body hinge." },
            { "ct.set_hinge_axis(hinge, vmath.vector3(0, 0, 0))", "axis must be a finite, non-zero vector." },
            { "ct.set_hinge_axis(hinge1, vmath.vector3(0, 0, 3))", "" },
            // Cone twists.
            { "ct.set_cone_twist_limits(cone, 0.5, 0.25, 0.125) local s1, s2, t = ct.get_cone_twist_limits(cone) "
              "assert(near(s1, 0.5) and near(s2, 0.25) and near(t, 0.125))", "" },
            { "ct.set_cone_twist_limits(cone, 0.5, 0.5, -0.1, 'soft')", "Cone-twist spans must not be negative." },
            { "ct.set_cone_twist_limits(cone, 0.5, 0.5, 0.1, 2)", "softness must be between 0 and 1." },
            { "ct.get_cone_twist_limits(hinge)", "Expected a cone-twist constraint." },
            { "assert(near(ct.get_twist_angle(cone), 0) and ct.is_past_swing_limit(cone) == false)", "" },
            { "ct.enable_cone_twist_motor(cone, true) ct.set_cone_twist_motor_target(cone, turn) ct.set_cone_twist_motor_target(cone, turn, true)", "" },
            { "ct.enable_cone_twist_motor(hinge, 'yes')", "enabled must be a boolean." },
            { "ct.enable_cone_twist_motor(hinge, true)", "Expected a cone-twist constraint." },
            { "ct.set_cone_twist_motor_target(cone, turn, 1)", "constraint_space must be a boolean." },
            { "ct.set_cone_twist_motor_target(cone, vmath.quat(0, 0, 0, 0))", "target must be a finite, non-zero quaternion." },
            // The readers follow the bodies' current poses (b turned about the twist axis; a running motor leaves them).
            { "ct.enable_cone_twist_motor(cone, false) co.set_rotation(b, vmath.quat_rotation_x(0.1)) assert(math.abs(math.abs(ct.get_twist_angle(cone)) - 0.1) < 1e-3, ct.get_twist_angle(cone))", "" },
            // Handles.
            { "ct.get_frame_a(42)", "Expected user type bullet3d_constraint" },
            { "ct.set_hinge_limits(a, -1, 1)", "Expected user type bullet3d_constraint" },
            { "ct.get_limit(b, 1)", "Expected user type bullet3d_constraint" },
            { "local h = ct.create_hinge(a, b, frames()) ct.destroy(h) ct.get_hinge_angle(h)", "Invalid bullet3d constraint handle." },
        };
        // Several rows carry two mistakes at once to fix which check comes first.
        // set_pivots(hinge, 1, 2) reports the type before the bad vectors, but
        // set_angular_only(slider, 1) reports the boolean before the type, and set_frame_a on a
        // cone twist reports a zero quaternion before refusing the change. Reordering checks in
        // the module changes these messages.
        RunCases(cases, sizeof(cases) / sizeof(cases[0]));
    }

    // What the script cannot read back: the solver factors and Bullet-unit values.
    TEST_F(Bullet3DConstraintAccessTest, HingeAndFrameChangesReachBulletInItsUnits)
    {
        // Starts from fresh constraints: nothing done to the hinge in the previous test carries
        // over.
        Start();
        // Limits are given without softness, bias or relaxation, so the factors read below are the
        // defaults the setter passes on.
        ASSERT_EQ("", Run("ct.set_hinge_limits(hinge, -1, 1) ct.set_hinge_motor(hinge, true, 2, 3) "
                          "ct.set_frame_a(dof1, vmath.vector3(0, 4, 0), vmath.quat())"));
        // The pointer is kept across later script calls, which works because the setters change
        // the existing Bullet constraint instead of replacing it.
        btHingeConstraint* hinge = Get<btHingeConstraint>("hinge");
        ASSERT_NE(nullptr, hinge);
        // 0.9, 0.3 and 1.0 are also the default arguments of Bullet's own setLimit, so leaving the
        // factors out in Lua gives the usual Bullet behaviour.
        EXPECT_FLOAT_EQ(0.9f, hinge->getLimitSoftness());
        EXPECT_FLOAT_EQ(0.3f, hinge->getLimitBiasFactor());
        EXPECT_FLOAT_EQ(1.0f, hinge->getLimitRelaxationFactor());
        // An angular impulse contains a length squared, hence the factor 0.25. The limits and the
        // motor velocity are angles and angles per second, which have no length in them and need
        // no scaling.
        EXPECT_FLOAT_EQ(0.75f, hinge->getMaxMotorImpulse());   // 3 x 0.5²
        // The one-body 6-DOF holds its body as Bullet's body B: frame a is Bullet's frame B.
        btGeneric6DofConstraint* dof1 = Get<btGeneric6DofConstraint>("dof1");
        ASSERT_NE(nullptr, dof1);
        // 4 x 0.5. The script's frame a lands in offset B here, so a setter that ignored the swap
        // would write offset A and fail both this check and the next.
        EXPECT_FLOAT_EQ(2.0f, dof1->getFrameOffsetB().getOrigin().y());
        EXPECT_FLOAT_EQ(1.75f, dof1->getFrameOffsetA().getOrigin().y());   // the world side, (2 + 1.5) x 0.5, unchanged
        // A one-body hinge's axis rebuilds frame a's basis around it and keeps its origin.
        btHingeConstraint* hinge1 = Get<btHingeConstraint>("hinge1");
        // Unlike the one-body 6-DOF, a one-body hinge holds its body as Bullet's body A, so frame
        // a is read from offset A below.
        ASSERT_NE(nullptr, hinge1);
        // Length 2 is used on purpose: the unit column read below shows that the axis is
        // normalised before the basis is built.
        ASSERT_EQ("", Run("ct.set_hinge_axis(hinge1, vmath.vector3(2, 0, 0))"));
        // A Bullet hinge turns about the z axis of its frame, which is column 2 of the basis.
        btVector3 axis = hinge1->getFrameOffsetA().getBasis().getColumn(2);
        EXPECT_NEAR(1.0f, axis.x(), 1e-5f);
        EXPECT_NEAR(0.0f, axis.y(), 1e-5f);
        // 1.5 x 0.5 from the creation frame. Only the basis may change; the world side would show
        // 1.75 here instead.
        EXPECT_FLOAT_EQ(0.75f, hinge1->getFrameOffsetA().getOrigin().y());
        // The optional factors come in the order bias, relaxation. The two values differ so that
        // swapping them would be noticed.
        ASSERT_EQ("", Run("ct.set_hinge_limits(hinge, -1, 1, 0.5, 0.25)"));
        EXPECT_FLOAT_EQ(0.5f, hinge->getLimitBiasFactor());
        EXPECT_FLOAT_EQ(0.25f, hinge->getLimitRelaxationFactor());
    }

    // Walks through the 6-DOF family, where script axes 1 to 3 are linear and 4 to 6 angular, then
    // the slider and the accessors shared by universal and hinge2. Axis arguments accept whole
    // numbers only, so 2.5 and NaN are refused along with 0 and 7.
    TEST_F(Bullet3DConstraintAccessTest, SixDofSpringsSlidersUniversalAndHinge2)
    {
        Start();
        // A lower limit above the upper one leaves an axis free, so (2, 1) is not limited, while
        // equal limits lock it and count as limited. Angles wrap: -4 becomes -4 + 2 pi = 2.283185.
        // Lower and upper are wrapped separately, so the pair (-4, 1) reads back with its lower
        // value above its upper.
        const Case cases[] = {
            // Axis numbers.
            { "ct.get_limit(dof, 0)", "axis must be an integer between 1 and 6." },
            { "ct.get_limit(dof, 7)", "axis must be an integer between 1 and 6." },
            { "ct.get_limit(dof, 2.5)", "axis must be an integer between 1 and 6." },
            { "ct.get_limit(dof, 0/0)", "axis must be an integer between 1 and 6." },
            { "ct.get_6dof_axis(dof, 4)", "axis must be an integer between 1 and 3." },
            { "ct.get_6dof_position(hinge2, 0)", "axis must be an integer between 1 and 3." },
            // Type groups.
            { "ct.get_limit(slider, 1)", "Expected a 6-DOF-derived constraint." },
            { "ct.get_limit(hinge, 1)", "Expected a 6-DOF-derived constraint." },
            { "local lo, hi = ct.get_limit(universal, 4) assert(lo and hi)", "" },
            { "ct.enable_spring(dof, 1, true)", "Expected a spring 6-DOF or hinge2 constraint." },
            { "ct.get_slider_limits(dof)", "Expected a slider constraint." },
            { "ct.get_anchors(dof)", "Expected a universal or hinge2 constraint." },
            // Limits: linear in game units, angular normalised into [-pi, pi].
            { "ct.set_limit(dof, 1, -2, 3) local lo, hi = ct.get_limit(dof, 1) assert(near(lo, -2) and near(hi, 3))", "" },
            { "ct.set_limit(hinge2, 2, -2, 3) local lo, hi = ct.get_limit(hinge2, 2) assert(near(lo, -2) and near(hi, 3))", "" },
            { "ct.set_limit(dof, 1, 2, 1) assert(ct.is_limited(dof, 1) == false)", "" },
            { "ct.set_limit(dof, 2, 1, 1) assert(ct.is_limited(dof, 2) == true)", "" },
            { "ct.set_limit(dof, 4, -4, 1) local lo = ct.get_limit(dof, 4) assert(math.abs(lo - 2.283185) < 1e-3, lo)", "" },
            { "ct.set_limit(dof, 1, 'low', 1)", "bad argument #3 to 'set_limit' (number expected, got string)" },
            // Derived values (creation pose: b is straight above a).
            { "local x = ct.get_6dof_axis(dof, 1) assert(near(x, vmath.vector3(1, 0, 0))) "
              "assert(near(ct.get_6dof_angle(dof, 3), 0) and near(ct.get_6dof_position(dof, 2), 0))", "" },
            // Motors.
            { "ct.set_6dof_motor(dof, 1, true, 1, 2, 0.5)", "Linear bounce is only supported by hinge2 constraints." },
            { "ct.set_6dof_motor(dof, 1, true, 1, -1, 'x')", "max_force must not be negative." },
            { "ct.set_6dof_motor(dof, 1, true, 1, 2, 1.5)", "bounce must be between 0 and 1." },
            { "ct.set_6dof_motor(dof, 1, true, 1, 2) local on, v, f, bounce = ct.get_6dof_motor(dof, 1) "
              "assert(on and near(v, 1) and near(f, 2) and bounce == 0)", "" },
            { "ct.set_6dof_motor(dof, 4, true, 1, 2, 0.5) local on, v, f, bounce = ct.get_6dof_motor(dof, 4) "
              "assert(on and near(v, 1) and near(f, 2) and near(bounce, 0.5))", "" },
            { "ct.set_6dof_motor(hinge2, 1, true, 1, 2, 0.5) local on, v, f, bounce = ct.get_6dof_motor(hinge2, 1) "
              "assert(on and near(v, 1) and near(f, 2) and near(bounce, 0.5))", "" },
            // Springs.
            { "ct.set_spring_damping(spring, 1, 1.5)", "Generic 6-DOF spring damping must be between 0 and 1." },
            { "ct.set_spring_damping(hinge2, 1, 1.5)", "" },
            { "ct.set_spring_damping(hinge2, 4, -0.5)", "damping must not be negative." },
            { "ct.set_spring_stiffness(spring, 4, -1)", "stiffness must not be negative." },
            { "ct.set_spring_stiffness(hinge2, 1, -1)", "stiffness must not be negative." },
            { "ct.enable_spring(spring, 2, true) ct.enable_spring(hinge2, 5, false)", "" },
            { "ct.set_spring_equilibrium_point(spring, 7)", "axis must be an integer between 1 and 6." },
            { "ct.set_spring_equilibrium_point(spring, 1, 'x')", "bad argument #3 to 'set_spring_equilibrium_point' (number expected, got string)" },
            // Sliders.
            { "ct.set_slider_limits(slider, -1, 2, -4, 0.5) local l, u, la, ua = ct.get_slider_limits(slider) "
              "assert(near(l, -1) and near(u, 2) and math.abs(la - 2.283185) < 1e-3 and near(ua, 0.5))", "" },
            { "ct.set_slider_motor(slider, 'linear', true, 1.5, 2) local on, v, f = ct.get_slider_motor(slider, 'linear') "
              "assert(on and near(v, 1.5) and near(f, 2))", "" },
            { "ct.set_slider_motor(slider, 'angular', true, 1.5, 2) local on, v, f = ct.get_slider_motor(slider, 'angular') "
              "assert(on and near(v, 1.5) and near(f, 2))", "" },
            { "ct.set_slider_motor(slider, 'angular', true, 1, -2)", "max_force must not be negative." },
            { "ct.get_slider_motor(slider, 'Linear')", "motor must be 'linear' or 'angular'." },
            { "ct.get_slider_motor(slider, {})", "bad argument #2 to 'get_slider_motor' (string expected, got table)" },
            { "assert(near(ct.get_slider_position(slider), 0))", "" },
            { "assert(ct.get_use_linear_reference_frame_a(slider) and ct.get_use_linear_reference_frame_a(slider1) "
              "and ct.get_use_linear_reference_frame_a(slider1f) == false)", "" },
            // Universal and hinge2: the creation axes stay while the angles follow the bodies.
            { "local pa, pb = ct.get_anchors(universal) assert(near(pa, vmath.vector3(1, 3.5, 3)) and near(pb, vmath.vector3(1, 3.5, 3)))", "" },
            { "local g1, g2 = ct.get_angles(universal) assert(near(g1, 0) and near(g2, 0), g1 .. ' ' .. g2) "
              "co.set_rotation(a, vmath.quat_rotation_x(0.25)) "
              "local x1, x2 = ct.get_axes(universal) assert(near(x1, vmath.vector3(1, 0, 0)) and near(x2, vmath.vector3(0, 0, 1))) "
              "g1, g2 = ct.get_angles(universal) assert(math.abs(math.abs(g1) + math.abs(g2) - 0.25) < 1e-3, g1 .. ' ' .. g2) "
              "local h1, h2 = ct.get_axes(hinge2) assert(near(h1, vmath.vector3(0, 1, 0)) and near(h2, vmath.vector3(1, 0, 0)))", "" },
        };
        // Motor rows also fix the order of checks: a negative max_force is reported before a
        // bounce of the wrong type, and a bounce of 1.5 before the rule about linear bounce. In
        // the last row the two universal angles are summed as absolute values, so the test holds
        // whichever angle takes the 0.25 turn and whatever its sign.
        RunCases(cases, sizeof(cases) / sizeof(cases[0]));
    }

    // A negative stiffness would drive the bodies apart without bound; both
    // spring forms refuse it before anything reaches Bullet.
    TEST_F(Bullet3DConstraintAccessTest, SpringStiffnessMustNotBeNegative)
    {
        // The Bullet pointers below are null until this has created the constraints.
        Start();
        // The two spring forms are separate Bullet classes with their own storage. The older one
        // keeps six values in one array, while the hinge2 base class splits them between a
        // translational motor and three rotational ones, so each needs its own reads.
        btGeneric6DofSpringConstraint* spring = Get<btGeneric6DofSpringConstraint>("spring");
        btGeneric6DofSpring2Constraint* hinge2 = Get<btGeneric6DofSpring2Constraint>("hinge2");
        ASSERT_TRUE(spring && hinge2);
        // Axis 1 stands for the linear group and axis 4 for the angular one, since the two convert
        // differently.
        ASSERT_EQ("", Run("ct.set_spring_stiffness(spring, 1, 8) ct.set_spring_stiffness(spring, 4, 8) "
                          "ct.set_spring_stiffness(hinge2, 1, 8) ct.set_spring_stiffness(hinge2, 4, 8)"));
        // Linear stiffness unscaled, angular by s² (0.25).
        EXPECT_FLOAT_EQ(8.0f, spring->getStiffness(0));
        // 8 x 0.25. Script axes count from 1 and Bullet's from 0, so axis 4 is index 3. Linear
        // stiffness is force per length, where the scale cancels; angular stiffness is torque per
        // angle, and torque carries the scale twice.
        EXPECT_FLOAT_EQ(2.0f, spring->getStiffness(3));
        EXPECT_FLOAT_EQ(8.0f, hinge2->getTranslationalLimitMotor()->m_springStiffness[0]);
        // Rotational motor 0 is script axis 4, the first angular axis.
        EXPECT_FLOAT_EQ(2.0f, hinge2->getRotationalLimitMotor(0)->m_springStiffness);
        // One linear and one angular axis for each form, so that both conversion paths are shown
        // to check the sign.
        const char* const refused[] = { "spring, 1", "spring, 4", "hinge2, 1", "hinge2, 4" };
        for (const char* args : refused)
        {
            std::string code = std::string("ct.set_spring_stiffness(") + args + ", -1)";
            EXPECT_EQ("stiffness must not be negative.", Message(Run(code))) << code;
        }
        // The same four values as before the refused calls. A setter that wrote first and raised
        // afterwards would show -1 or -0.25 here.
        EXPECT_FLOAT_EQ(8.0f, spring->getStiffness(0));
        EXPECT_FLOAT_EQ(2.0f, spring->getStiffness(3));
        EXPECT_FLOAT_EQ(8.0f, hinge2->getTranslationalLimitMotor()->m_springStiffness[0]);
        EXPECT_FLOAT_EQ(2.0f, hinge2->getRotationalLimitMotor(0)->m_springStiffness);
        // Zero is the boundary and is accepted: such a spring applies no force.
        EXPECT_EQ("", Run("ct.set_spring_stiffness(spring, 2, 0) ct.set_spring_stiffness(hinge2, 2, 0)"));
    }

    // Damping converts in opposite directions in the two spring forms on angular axes, and
    // equilibrium points can be set to a value or taken from the bodies' current pose. The steps
    // build on each other, as each pose change adds to the last.
    TEST_F(Bullet3DConstraintAccessTest, SpringDampingAndEquilibriumInBulletUnits)
    {
        Start();
        btGeneric6DofSpringConstraint* spring = Get<btGeneric6DofSpringConstraint>("spring");
        btGeneric6DofSpring2Constraint* hinge2 = Get<btGeneric6DofSpring2Constraint>("hinge2");
        ASSERT_TRUE(spring && hinge2);
        // Creation stores what a script value of 1 gives on the angular axes.
        EXPECT_FLOAT_EQ(4.0f, spring->getDamping(3));
        // The same 0.5 goes to both forms on a linear axis (1) and an angular one (5), so the
        // results can be compared side by side.
        ASSERT_EQ("", Run("ct.set_spring_damping(spring, 1, 0.5) ct.set_spring_damping(spring, 5, 0.5) "
                          "ct.set_spring_damping(hinge2, 1, 0.5) ct.set_spring_damping(hinge2, 5, 0.5)"));
        // Linear damping is stored unchanged in both forms.
        EXPECT_FLOAT_EQ(0.5f, spring->getDamping(0));
        // The older form multiplies its damping by the spring torque to get a motor velocity, so
        // dividing by s² cancels the scale the torque already carries.
        EXPECT_FLOAT_EQ(2.0f, spring->getDamping(4));   // 0.5 / 0.5²
        EXPECT_FLOAT_EQ(0.5f, hinge2->getTranslationalLimitMotor()->m_springDamping[0]);
        // Here damping is torque per angular velocity, so it scales like torque and is multiplied
        // by s². Rotational motor 1 is script axis 5.
        EXPECT_FLOAT_EQ(0.125f, hinge2->getRotationalLimitMotor(1)->m_springDamping);   // 0.5 x 0.5²

        // One axis with a value: linear in game units.
        ASSERT_EQ("", Run("ct.set_spring_equilibrium_point(spring, 2, 3) ct.set_spring_equilibrium_point(spring, 6, 0.5)"));
        // Axis 2 is index 1 and linear, so 3 x 0.5 = 1.5.
        EXPECT_FLOAT_EQ(1.5f, spring->getEquilibriumPoint(1));
        // Axis 6 is index 5, an angle in radians, stored as given.
        EXPECT_FLOAT_EQ(0.5f, spring->getEquilibriumPoint(5));
        // No axis: every axis takes its current position (b moved up by 2 game units).
        btRigidBody* body_b = &spring->getRigidBodyB();
        btTransform moved = body_b->getCenterOfMassTransform();
        // The body is moved through Bullet itself, so the offset is in Bullet units: 1 here is 2
        // game units.
        moved.setOrigin(moved.getOrigin() + btVector3(0.0f, 1.0f, 0.0f));
        body_b->setCenterOfMassTransform(moved);
        ASSERT_EQ("", Run("ct.set_spring_equilibrium_point(spring)"));
        // The 1.5 set above is replaced by the measured offset of 1 Bullet unit.
        EXPECT_NEAR(1.0f, spring->getEquilibriumPoint(1), 1e-4);
        // Index 5 held 0.5 until now, so its return to 0 shows that axes set by hand are
        // overwritten too.
        for (int axis : { 0, 2, 3, 4, 5 })
            EXPECT_NEAR(0.0f, spring->getEquilibriumPoint(axis), 1e-4) << axis;
        // One axis without a value: only that axis.
        moved.setOrigin(moved.getOrigin() + btVector3(0.5f, 0.0f, 0.0f));
        // The move adds to the earlier one: b is now 0.5 along x and 1 along y from its creation
        // pose, in Bullet units.
        body_b->setCenterOfMassTransform(moved);
        ASSERT_EQ("", Run("ct.set_spring_equilibrium_point(spring, 1)"));
        // Index 0 was 0 after the previous call and now takes the new x offset.
        EXPECT_NEAR(0.5f, spring->getEquilibriumPoint(0), 1e-4);
        EXPECT_NEAR(1.0f, spring->getEquilibriumPoint(1), 1e-4);
    }

    // Every change wakes both bodies; reading does not.
    TEST_F(Bullet3DConstraintAccessTest, SettersWakeBothBodiesAndGettersDoNot)
    {
        Start();
        // Most rows exercise one setter from a group of accessors; the last runs six getters in
        // one chunk and expects both bodies to stay asleep.
        const struct
        {
            const char* m_Code;
            const char* m_BodyB;   // the other body of the constraint
            // True expects ACTIVE_TAG on both bodies after the call, false expects ISLAND_SLEEPING
            // on both.
            bool        m_Wakes;
        } cases[] = {
            { "ct.set_pivots(p2p, vmath.vector3(), vmath.vector3())", "b", true },
            { "ct.set_frame_a(hinge, vmath.vector3(), vmath.quat())", "b", true },
            { "ct.set_angular_only(cone, true)", "b", true },
            { "ct.set_hinge_limits(hinge, -1, 1)", "b", true },
            { "ct.set_cone_twist_limits(cone, 1, 1, 1)", "b", true },
            { "ct.set_limit(dof, 1, -1, 1)", "b", true },
            { "ct.set_6dof_motor(universal, 4, true, 1, 1)", "b", true },
            { "ct.set_spring_stiffness(hinge2, 2, 1)", "b", true },
            { "ct.set_spring_equilibrium_point(spring)", "b", true },
            { "ct.set_slider_motor(slider, 'linear', false, 0, 0)", "b", true },
            { "ct.get_hinge_motor(hinge) ct.get_limit(dof, 1) ct.get_angles(universal) ct.get_slider_position(slider) "
              "ct.get_twist_angle(cone) ct.get_frame_a(slider)", "b", false },
        };
        for (const auto& c : cases)
        {
            // Both bodies are put to sleep again for each row; otherwise a setter that wakes
            // nothing would pass on the activity left by the row before.
            std::string sleep = std::string("co.force_activation_state(a, co.ISLAND_SLEEPING) co.force_activation_state(") + c.m_BodyB +
                                ", co.ISLAND_SLEEPING)";
            ASSERT_EQ("", Run(sleep));
            // Fatal, because the activation states mean nothing if the call itself raised an
            // error.
            ASSERT_EQ("", Run(c.m_Code)) << c.m_Code;
            // Both states are read before asserting, and the assert message joins them, so a
            // failure shows which of the two bodies is in the wrong state.
            std::string check = std::string("local s = co.get_activation_state(a) local t = co.get_activation_state(") + c.m_BodyB + ") " +
                                (c.m_Wakes ? "assert(s == co.ACTIVE_TAG and t == co.ACTIVE_TAG, s .. ' ' .. t)"
                                           : "assert(s == co.ISLAND_SLEEPING and t == co.ISLAND_SLEEPING, s .. ' ' .. t)");
            EXPECT_EQ("", Run(check)) << c.m_Code;
        }
    }

    // Every setter, then set_hinge_axis on a two-body hinge, then getters.
    const char* const CALLS_INSIDE_STEP =
        "{ "
        "  function() ct.set_pivots(p2p, vmath.vector3(), vmath.vector3()) end, "
        "  function() ct.set_frame_a(hinge, vmath.vector3(), vmath.quat()) end, "
        "  function() ct.set_frame_b(slider, vmath.vector3(), vmath.quat()) end, "
        "  function() ct.set_angular_only(hinge, true) end, "
        "  function() ct.set_hinge_limits(hinge, -0.5, 0.5) end, "
        "  function() ct.set_hinge_motor(hinge, true, 1, 1) end, "
        "  function() ct.set_hinge_motor_target(hinge, 1, 0.1) end, "
        "  function() ct.set_hinge_axis(hinge1, vmath.vector3(1, 0, 0)) end, "
        "  function() ct.set_cone_twist_limits(cone, 0.1, 0.1, 0.1) end, "
        "  function() ct.enable_cone_twist_motor(cone, true) end, "
        "  function() ct.set_cone_twist_motor_target(cone, vmath.quat()) end, "
        "  function() ct.set_limit(dof, 1, -0.5, 0.5) end, "
        "  function() ct.set_6dof_motor(dof, 4, true, 1, 1) end, "
        "  function() ct.enable_spring(spring, 1, true) end, "
        "  function() ct.set_spring_stiffness(spring, 1, 5) end, "
        "  function() ct.set_spring_damping(hinge2, 1, 0.5) end, "
        "  function() ct.set_spring_equilibrium_point(spring) end, "
        "  function() ct.set_slider_limits(slider, -1, 1, 0, 0) end, "
        "  function() ct.set_slider_motor(slider, 'angular', true, 1, 1) end, "
        "  function() ct.set_hinge_axis(hinge, vmath.vector3(1, 0, 0)) end, "
        "  function() ct.get_limit(dof, 1) ct.get_hinge_limits(hinge) ct.get_6dof_angle(hinge2, 1) ct.get_twist_angle(cone) end, "
        "}";

    // Calls the accessors while the world is stepping. Entries 1 to 19 are setters that must be
    // refused, 20 is a setter with an unsuitable constraint, and 21 holds getters, which must
    // work.
    TEST_F(Bullet3DConstraintAccessTest, SettersAreRefusedInsideTheStep)
    {
        Start();
        // Values are captured before the step so the comparison does not depend on the creation
        // defaults.
        ASSERT_EQ("", Run("before = { ct.get_hinge_limits(hinge) } before_limit = { ct.get_limit(dof, 1) } "
                          "before_motor = { ct.get_slider_motor(slider, 'angular') } before_cone = { ct.get_cone_twist_limits(cone) }"));
        // Record() can return null and the next line dereferences it.
        ASSERT_NE(nullptr, Record("hinge"));
        // The record names the world its constraint belongs to, which is the one that has to be
        // stepped.
        btDiscreteDynamicsWorld* dynamics = Record("hinge")->m_World;
        btGeneric6DofSpringConstraint* spring = Get<btGeneric6DofSpringConstraint>("spring");
        ASSERT_NE(nullptr, spring);
        // Read straight from Bullet; the refused call in the table asks for 5.
        float stiffness = spring->getStiffness(0);
        // The solver reads the constraints inside the step: every setter
        // must raise there and change nothing.
        ASSERT_TRUE(StepCallingInside(dynamics, CALLS_INSIDE_STEP));
        // step_errors has one entry per function, with '' for a call that raised nothing, so its
        // indices follow the order of the table; adding a call there means updating the counts
        // here. Entry 20 shows that the two-body check comes before the lock check.
        EXPECT_EQ("", Run("assert(#step_errors == 21, #step_errors) "
                          "for i = 1, 19 do assert(step_errors[i] == 'The bullet3d world is locked while stepping.', i .. ': ' .. step_errors[i]) end "
                          "assert(step_errors[20] == 'set_hinge_axis only supports one-body hinges; set both local frames for a two-body hinge.', step_errors[20]) "
                          "assert(step_errors[21] == '', step_errors[21])"));
        // Exact equality is intended: nothing may have been written, so no rounding can have
        // happened either. The refused calls asked for different values, such as -0.5 and 0.5 for
        // the hinge.
        EXPECT_EQ("", Run("local lo, hi = ct.get_hinge_limits(hinge) assert(lo == before[1] and hi == before[2]) "
                          "local l1, u1 = ct.get_limit(dof, 1) assert(l1 == before_limit[1] and u1 == before_limit[2]) "
                          "local on = ct.get_slider_motor(slider, 'angular') assert(on == before_motor[1]) "
                          "local s1 = ct.get_cone_twist_limits(cone) assert(s1 == before_cone[1])"));
        EXPECT_EQ(stiffness, spring->getStiffness(0));
        // Outside the step the same calls go through.
        EXPECT_EQ("", Run("ct.set_hinge_limits(hinge, -0.5, 0.5) local lo = ct.get_hinge_limits(hinge) assert(near(lo, -0.5))"));
    }
}
