// "bullet3d.constraint" accessors of the 6-DOF family (generic 6-DOF, its
// spring variant, universal and hinge2), sliders, and the derived anchors,
// axes and angles of universal and hinge2 constraints.
//
// Two Bullet storage forms stand behind the 6-DOF family: hinge2 derives
// from the second-generation spring constraint, the other three from the
// first-generation 6-DOF constraint. Both expose the same member names, so
// each accessor is written once over either form.
//
// Units: linear limits, velocities, forces and equilibrium points cross the
// border scaled by s; angular maximum forces and spring stiffness by s
// squared; angles and angular velocities unscaled.
#include "script_bullet3d_constraint_access.h"

#include <math.h>
#include <string.h>

#include <qesdk/script/script.h>

namespace qeGameSystem
{
    // With s = 0.01, a linear limit of 200 is stored as 2, and an angular maximum force of 200 as
    // 0.02. Getters multiply by Inverse() once or twice to undo this.
    static float Scale() { return GetBullet3DPhysicsScale(); }
    static float Inverse() { return GetBullet3DInversePhysicsScale(); }

    // Decides which types may go through WithSixDof. A type belongs here if its Bullet class
    // derives from one of the two classes that helper casts to.
    static const uint32_t SIX_DOF_DERIVED =
        Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF) | Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF_SPRING) |
        Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_UNIVERSAL) | Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_HINGE2);
    // Plain generic 6-DOF and universal constraints are left out because their Bullet classes have
    // no springs. WithSpring relies on this when it casts everything except hinge2 to the
    // first-generation spring class.
    static const uint32_t SPRING =
        Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF_SPRING) | Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_HINGE2);
    static const uint32_t SLIDER = Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_SLIDER);
    static const uint32_t UNIVERSAL_OR_HINGE2 =
        Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_UNIVERSAL) | Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_HINGE2);

    static const char* const SIX_DOF_MESSAGE = "Expected a 6-DOF-derived constraint.";
    static const char* const SPRING_MESSAGE = "Expected a spring 6-DOF or hinge2 constraint.";
    static const char* const SLIDER_MESSAGE = "Expected a slider constraint.";
    static const char* const UNIVERSAL_OR_HINGE2_MESSAGE = "Expected a universal or hinge2 constraint.";

    // Script axes 1 to 3 are linear and 4 to 6 angular. After the accessors subtract 1, i < 3
    // selects the translational motor, and i - 3 indexes the rotational ones: script axis 5
    // becomes i = 4, which is rotational motor 1.
    static const int LINEAR_AXES = 3;

    static bool Supplied(lua_State* L, int index) { return !lua_isnoneornil(L, index); }

    static bool IsHinge2(const Bullet3DConstraint* record) { return record->m_Type == BULLET3D_CONSTRAINT_TYPE_HINGE2; }

    // Calls `f` with the constraint as the Bullet class of its storage form.
    template <typename F>
    static auto WithSixDof(const Bullet3DConstraint* record, F f) -> decltype(f((btGeneric6DofConstraint*)0))
    {
        // Neither class derives from the other, so the choice must be made from m_Type before the
        // cast. Both calls are compiled, which is why callers pass lambdas taking auto*. The
        // return type is that of the first-generation call, and the hinge2 result has to convert
        // to it.
        if (IsHinge2(record))
            return f((btGeneric6DofSpring2Constraint*)record->m_Constraint);
        return f((btGeneric6DofConstraint*)record->m_Constraint);
    }

    // The spring group: the first-generation spring class or hinge2.
    template <typename F>
    static void WithSpring(const Bullet3DConstraint* record, F f)
    {
        // Separate from WithSixDof because the spring members are not declared on
        // btGeneric6DofConstraint. Callers must have tested the SPRING mask: a universal
        // constraint would land in the else branch and be cast to a class it is not.
        if (IsHinge2(record))
            f((btGeneric6DofSpring2Constraint*)record->m_Constraint);
        else
            f((btGeneric6DofSpringConstraint*)record->m_Constraint);
    }

    // 1-based axis in, 1-based axis out.
    static int CheckBullet3DAxisIndex(lua_State* L, int index, int max)
    {
        // The number is read as a double and tested before the cast, since converting NaN,
        // infinity or a value too large for int is undefined. With max 6, the inputs 0, 2.5 and 7
        // are refused instead of being clamped or rounded. Callers subtract 1 to get Bullet's
        // zero-based index.
        double axis = luaL_checknumber(L, index);
        if (!isfinite(axis) || floor(axis) != axis || axis < 1.0 || axis > (double)max)
            luaL_error(L, "%s must be an integer between 1 and %d.", "axis", max);
        return (int)axis;
    }

    // ------------------------------------------------------------ limits

    int Bullet3DConstraintGetLimit(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SIX_DOF_DERIVED, SIX_DOF_MESSAGE);
        int i = CheckBullet3DAxisIndex(L, 2, 6) - 1;
        WithSixDof(record, [&](auto* dof) {
            if (i < LINEAR_AXES)
            {
                lua_pushnumber(L, dof->getTranslationalLimitMotor()->m_lowerLimit[i] * Inverse());
                lua_pushnumber(L, dof->getTranslationalLimitMotor()->m_upperLimit[i] * Inverse());
            }
            else
            {
                lua_pushnumber(L, dof->getRotationalLimitMotor(i - LINEAR_AXES)->m_loLimit);
                lua_pushnumber(L, dof->getRotationalLimitMotor(i - LINEAR_AXES)->m_hiLimit);
            }
        });
        QE_BULLET3D_RETURN(2);
    }

    // Bullet wraps angular limits into the range -pi to pi, so the getter can return another
    // number than was set: 4.0 comes back as about -2.283. Linear limits are not wrapped. A lower
    // limit above the upper one frees the axis and equal limits lock it, so the order is not
    // checked.
    int Bullet3DConstraintSetLimit(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SIX_DOF_DERIVED, SIX_DOF_MESSAGE);
        int i = CheckBullet3DAxisIndex(L, 2, 6) - 1;
        // The axis decides the unit, so it has to be read before the two limits: lengths take s,
        // angles take 1.
        float factor = i < LINEAR_AXES ? Scale() : 1.0f;
        float lower = CheckBullet3DScalar(L, 3, factor, "lower");
        float upper = CheckBullet3DScalar(L, 4, factor, "upper");
        CheckBullet3DConstraintUnlocked(L, *record);
        WithSixDof(record, [&](auto* dof) { dof->setLimit(i, lower, upper); });
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    int Bullet3DConstraintIsLimited(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SIX_DOF_DERIVED, SIX_DOF_MESSAGE);
        int i = CheckBullet3DAxisIndex(L, 2, 6) - 1;
        // Bullet answers true when the lower limit does not exceed the upper one, so an axis
        // locked at 0 and 0 counts as limited, while one set to 1 and -1 does not.
        lua_pushboolean(L, WithSixDof(record, [&](auto* dof) { return dof->isLimited(i); }));
        QE_BULLET3D_RETURN(1);
    }

    // ------------------------------------------------------------ derived frame values

    // The derived axes, angles and positions are only refreshed by the
    // solver; recompute them from the bodies' current poses first.
    static Bullet3DConstraint* CheckRefreshedSixDof(lua_State* L, int* out_axis)
    {
        // The axis range here is 1 to 3, because each caller asks for one kind of value and needs
        // no split into linear and angular axes. Both arguments are checked before anything is
        // recalculated.
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SIX_DOF_DERIVED, SIX_DOF_MESSAGE);
        *out_axis = CheckBullet3DAxisIndex(L, 2, 3) - 1;
        // Rewrites the transforms, axes and offsets that Bullet caches. Limits, motors and springs
        // are not touched, so these readers make no lock test and do not wake the bodies.
        WithSixDof(record, [](auto* dof) { dof->calculateTransforms(); });
        return record;
    }

    int Bullet3DConstraintGet6DofAxis(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        int i;
        Bullet3DConstraint* record = CheckRefreshedSixDof(L, &i);
        PushBullet3DVector3(L, WithSixDof(record, [&](auto* dof) { return dof->getAxis(i); }), 1.0f);
        QE_BULLET3D_RETURN(1);
    }

    int Bullet3DConstraintGet6DofAngle(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        int i;
        Bullet3DConstraint* record = CheckRefreshedSixDof(L, &i);
        lua_pushnumber(L, WithSixDof(record, [&](auto* dof) { return dof->getAngle(i); }));
        QE_BULLET3D_RETURN(1);
    }

    int Bullet3DConstraintGet6DofPosition(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        int i;
        Bullet3DConstraint* record = CheckRefreshedSixDof(L, &i);
        // The value is the offset between the two frames along one axis, a length, so it takes the
        // inverse scale once. The axis and angle readers above need none.
        lua_pushnumber(L, WithSixDof(record, [&](auto* dof) { return dof->getRelativePivotPosition(i); }) * Inverse());
        QE_BULLET3D_RETURN(1);
    }

    // ------------------------------------------------------------ motors

    // Only the second-generation translational motor stores a bounce.
    static float LinearBounce(btTranslationalLimitMotor*, int) { return 0.0f; }
    static float LinearBounce(btTranslationalLimitMotor2* motor, int i) { return motor->m_bounce[i]; }
    // The empty overload lets one generic lambda compile for both motor classes. As it drops the
    // value, the motor setter refuses a non-zero linear bounce on first-generation constraints
    // before it gets here.
    static void  SetLinearBounce(btTranslationalLimitMotor*, int, float) {}
    static void  SetLinearBounce(btTranslationalLimitMotor2* motor, int i, float bounce) { motor->m_bounce[i] = bounce; }

    int Bullet3DConstraintGet6DofMotor(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SIX_DOF_DERIVED, SIX_DOF_MESSAGE);
        int i = CheckBullet3DAxisIndex(L, 2, 6) - 1;
        // Both branches push enabled, target velocity, maximum force and bounce in that order, so
        // the count of 4 holds for linear and angular axes alike.
        WithSixDof(record, [&](auto* dof) {
            if (i < LINEAR_AXES)
            {
                // The translational motor is one object that covers three axes, hence the [i] on
                // its members. Each rotational axis has a motor object of its own.
                auto* motor = dof->getTranslationalLimitMotor();
                lua_pushboolean(L, motor->m_enableMotor[i]);
                lua_pushnumber(L, motor->m_targetVelocity[i] * Inverse());
                lua_pushnumber(L, motor->m_maxMotorForce[i] * Inverse());
                lua_pushnumber(L, LinearBounce(motor, i));
            }
            else
            {
                auto* motor = dof->getRotationalLimitMotor(i - LINEAR_AXES);
                lua_pushboolean(L, motor->m_enableMotor);
                lua_pushnumber(L, motor->m_targetVelocity);
                lua_pushnumber(L, motor->m_maxMotorForce * Inverse() * Inverse());
                lua_pushnumber(L, motor->m_bounce);
            }
        });
        QE_BULLET3D_RETURN(4);
    }

    int Bullet3DConstraintSet6DofMotor(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SIX_DOF_DERIVED, SIX_DOF_MESSAGE);
        int i = CheckBullet3DAxisIndex(L, 2, 6) - 1;
        bool linear = i < LINEAR_AXES;
        bool enabled = CheckBullet3DBoolean(L, 3, "enabled");
        float target_velocity = CheckBullet3DScalar(L, 4, linear ? Scale() : 1.0f, "target_velocity");
        // On an angular axis the maximum force is a torque, force times length, so s applies
        // twice. With s = 0.01, a script value of 300 becomes 3 on a linear axis and 0.03 on an
        // angular one.
        float max_force = CheckBullet3DScalar(L, 5, linear ? Scale() : Scale() * Scale(), "max_force");
        if (max_force < 0.0f)
            luaL_error(L, "max_force must not be negative.");
        // Leaving out bounce sets it to 0 and does not keep the earlier value. An explicit 0 also
        // passes the next test, so a script may send the same arguments whichever 6-DOF type it
        // holds.
        float bounce = Supplied(L, 6) ? CheckBullet3DScalarInRange(L, 6, 1.0f, "bounce", 0.0f, 1.0f) : 0.0f;
        // The first-generation translational motor has nowhere to keep it.
        if (linear && !IsHinge2(record) && bounce != 0.0f)
            luaL_error(L, "Linear bounce is only supported by hinge2 constraints.");
        CheckBullet3DConstraintUnlocked(L, *record);
        WithSixDof(record, [&](auto* dof) {
            if (linear)
            {
                auto* motor = dof->getTranslationalLimitMotor();
                motor->m_enableMotor[i] = enabled;
                motor->m_targetVelocity[i] = target_velocity;
                motor->m_maxMotorForce[i] = max_force;
                SetLinearBounce(motor, i, bounce);
            }
            else
            {
                auto* motor = dof->getRotationalLimitMotor(i - LINEAR_AXES);
                motor->m_targetVelocity = target_velocity;
                motor->m_maxMotorForce = max_force;
                motor->m_bounce = bounce;
                motor->m_enableMotor = enabled;
            }
        });
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    // ------------------------------------------------------------ springs

    int Bullet3DConstraintEnableSpring(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SPRING, SPRING_MESSAGE);
        int i = CheckBullet3DAxisIndex(L, 2, 6) - 1;
        bool enabled = CheckBullet3DBoolean(L, 3, "enabled");
        CheckBullet3DConstraintUnlocked(L, *record);
        // Bullet's first-generation class drives a spring through the motor of the same axis, so
        // this call also switches that motor's enable flag. Using the spring and the motor setter
        // on one axis makes them overwrite each other. Hinge2 keeps separate spring settings.
        WithSpring(record, [&](auto* spring) { spring->enableSpring(i, enabled); });
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    // Hinge2 may lower a stiffness or damping that would blow the spring up.
    static void SetStiffness(btGeneric6DofSpringConstraint* spring, int i, float stiffness) { spring->setStiffness(i, stiffness); }
    // The last argument allows Bullet to limit the value, so the stiffness in force on a hinge2
    // can be lower than the one passed in. The first-generation call has no such parameter, which
    // is why these are overloads chosen by pointer type.
    static void SetStiffness(btGeneric6DofSpring2Constraint* spring, int i, float stiffness) { spring->setStiffness(i, stiffness, true); }
    static void SetDamping(btGeneric6DofSpringConstraint* spring, int i, float damping) { spring->setDamping(i, damping); }
    static void SetDamping(btGeneric6DofSpring2Constraint* spring, int i, float damping) { spring->setDamping(i, damping, true); }

    int Bullet3DConstraintSetSpringStiffness(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SPRING, SPRING_MESSAGE);
        int i = CheckBullet3DAxisIndex(L, 2, 6) - 1;
        // Linear stiffness is force over length; both carry s, which cancels, so the factor is 1.
        // Angular stiffness is torque over an unscaled angle and keeps s squared: with s = 0.1, a
        // stiffness of 40 becomes 0.4.
        float stiffness = CheckBullet3DScalar(L, 3, i < LINEAR_AXES ? 1.0f : Scale() * Scale(), "stiffness");
        // A negative stiffness pushes the bodies apart without bound.
        if (stiffness < 0.0f)
            luaL_error(L, "stiffness must not be negative.");
        CheckBullet3DConstraintUnlocked(L, *record);
        WithSpring(record, [&](auto* spring) { SetStiffness(spring, i, stiffness); });
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    int Bullet3DConstraintSetSpringDamping(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SPRING, SPRING_MESSAGE);
        int i = CheckBullet3DAxisIndex(L, 2, 6) - 1;
        // Read unscaled first, so that the range tests apply to the number the script wrote.
        // Tested after scaling, the bounds of 0 and 1 would shift with s.
        float damping = CheckBullet3DScalar(L, 3, 1.0f, "damping");
        if (damping < 0.0f)
            luaL_error(L, "damping must not be negative.");
        // The first-generation spring takes damping as a fraction kept per step.
        if (!IsHinge2(record) && damping > 1.0f)
            luaL_error(L, "Generic 6-DOF spring damping must be between 0 and 1.");
        if (i >= LINEAR_AXES)
        {
            // Angular axes read the argument again with their factor. Hinge2 damping is torque
            // over angular velocity and takes s squared. The first-generation spring multiplies
            // its torque by the damping to get a velocity, so the damping takes the inverse to
            // cancel the torque's s squared. With s = 0.1, a damping of 0.5 becomes 0.005 on
            // hinge2 and 50 on the generic spring.
            float squared = Scale() * Scale();
            damping = CheckBullet3DScalar(L, 3, IsHinge2(record) ? squared : 1.0f / squared, "damping");
        }
        CheckBullet3DConstraintUnlocked(L, *record);
        WithSpring(record, [&](auto* spring) { SetDamping(spring, i, damping); });
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    int Bullet3DConstraintSetSpringEquilibriumPoint(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SPRING, SPRING_MESSAGE);
        // There are three forms. Without an axis, the current offsets become the rest point of all
        // six axes; with an axis alone, this happens for that axis; with an axis and a value, the
        // value is stored. When the axis is nil, a value after it is not read.
        if (!Supplied(L, 2))
        {
            // The lock test is repeated in each branch so that it follows that branch's argument
            // checks and still comes before its write.
            CheckBullet3DConstraintUnlocked(L, *record);
            WithSpring(record, [](auto* spring) { spring->setEquilibriumPoint(); });
        }
        else
        {
            int i = CheckBullet3DAxisIndex(L, 2, 6) - 1;
            if (!Supplied(L, 3))
            {
                CheckBullet3DConstraintUnlocked(L, *record);
                WithSpring(record, [&](auto* spring) { spring->setEquilibriumPoint(i); });
            }
            else
            {
                // The rest point is a length on linear axes and an angle on the others. With s =
                // 0.01, a value of 25 on axis 1 is stored as 0.25, while 1.2 on axis 4 stays 1.2.
                float value = CheckBullet3DScalar(L, 3, i < LINEAR_AXES ? Scale() : 1.0f, "value");
                CheckBullet3DConstraintUnlocked(L, *record);
                WithSpring(record, [&](auto* spring) { spring->setEquilibriumPoint(i, value); });
            }
        }
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    // ------------------------------------------------------------ sliders

    static btSliderConstraint* Slider(const Bullet3DConstraint* record) { return (btSliderConstraint*)record->m_Constraint; }

    int Bullet3DConstraintGetSliderLimits(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btSliderConstraint* slider = Slider(CheckBullet3DTypedConstraint(L, SLIDER, SLIDER_MESSAGE));
        lua_pushnumber(L, slider->getLowerLinLimit() * Inverse());
        lua_pushnumber(L, slider->getUpperLinLimit() * Inverse());
        lua_pushnumber(L, slider->getLowerAngLimit());
        lua_pushnumber(L, slider->getUpperAngLimit());
        QE_BULLET3D_RETURN(4);
    }

    // The order of each pair is not checked: Bullet leaves the sliding or turning motion free when
    // its lower limit is above the upper one.
    int Bullet3DConstraintSetSliderLimits(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SLIDER, SLIDER_MESSAGE);
        float lower_linear = CheckBullet3DScalar(L, 2, Scale(), "lower_linear");
        float upper_linear = CheckBullet3DScalar(L, 3, Scale(), "upper_linear");
        float lower_angular = CheckBullet3DScalar(L, 4, 1.0f, "lower_angular");
        float upper_angular = CheckBullet3DScalar(L, 5, 1.0f, "upper_angular");
        CheckBullet3DConstraintUnlocked(L, *record);
        btSliderConstraint* slider = Slider(record);
        slider->setLowerLinLimit(lower_linear);
        slider->setUpperLinLimit(upper_linear);
        slider->setLowerAngLimit(lower_angular);
        slider->setUpperAngLimit(upper_angular);
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    int Bullet3DConstraintGetSliderPosition(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btSliderConstraint* slider = Slider(CheckBullet3DTypedConstraint(L, SLIDER, SLIDER_MESSAGE));
        // Bullet's own bodies: a one-body slider holds its body as Bullet's body B.
        slider->calculateTransforms(slider->getRigidBodyA().getCenterOfMassTransform(), slider->getRigidBodyB().getCenterOfMassTransform());
        // Needed for the position, despite its name: calculateTransforms works out the offset
        // along the slide axis, and testLinLimits copies it into the value that getLinearPos
        // returns. Without this call, or with the two swapped, the result would be that of an
        // earlier pass.
        slider->testLinLimits();
        lua_pushnumber(L, slider->getLinearPos() * Inverse());
        QE_BULLET3D_RETURN(1);
    }

    // True for the linear motor.
    static bool CheckBullet3DSliderMotorKind(lua_State* L, int index)
    {
        // The length is compared along with the bytes, so the match is exact and case-sensitive,
        // and a string with an embedded zero after "linear" does not pass.
        size_t length = 0;
        const char* kind = luaL_checklstring(L, index, &length);
        if (length == 6 && memcmp(kind, "linear", 6) == 0)
            return true;
        if (length == 7 && memcmp(kind, "angular", 7) == 0)
            return false;
        luaL_error(L, "motor must be 'linear' or 'angular'.");
        // luaL_error does not return, so this line is not reached; it gives the function a value
        // on its last path.
        return false;
    }

    int Bullet3DConstraintGetSliderMotor(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btSliderConstraint* slider = Slider(CheckBullet3DTypedConstraint(L, SLIDER, SLIDER_MESSAGE));
        if (CheckBullet3DSliderMotorKind(L, 2))
        {
            lua_pushboolean(L, slider->getPoweredLinMotor());
            lua_pushnumber(L, slider->getTargetLinMotorVelocity() * Inverse());
            lua_pushnumber(L, slider->getMaxLinMotorForce() * Inverse());
        }
        else
        {
            lua_pushboolean(L, slider->getPoweredAngMotor());
            lua_pushnumber(L, slider->getTargetAngMotorVelocity());
            lua_pushnumber(L, slider->getMaxAngMotorForce() * Inverse() * Inverse());
        }
        QE_BULLET3D_RETURN(3);
    }

    int Bullet3DConstraintSetSliderMotor(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SLIDER, SLIDER_MESSAGE);
        bool linear = CheckBullet3DSliderMotorKind(L, 2);
        bool enabled = CheckBullet3DBoolean(L, 3, "enabled");
        float target_velocity = CheckBullet3DScalar(L, 4, linear ? Scale() : 1.0f, "target_velocity");
        float max_force = CheckBullet3DScalar(L, 5, linear ? Scale() : Scale() * Scale(), "max_force");
        if (max_force < 0.0f)
            luaL_error(L, "max_force must not be negative.");
        CheckBullet3DConstraintUnlocked(L, *record);
        // The motor kind, the numbers and the lock have been tested by now, so the three writes
        // below are not interrupted by an argument error and the motor is not left half set.
        btSliderConstraint* slider = Slider(record);
        if (linear)
        {
            slider->setPoweredLinMotor(enabled);
            slider->setTargetLinMotorVelocity(target_velocity);
            slider->setMaxLinMotorForce(max_force);
        }
        else
        {
            slider->setPoweredAngMotor(enabled);
            slider->setTargetAngMotorVelocity(target_velocity);
            slider->setMaxAngMotorForce(max_force);
        }
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    int Bullet3DConstraintGetUseLinearReferenceFrameA(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, SLIDER, SLIDER_MESSAGE);
        // Creation stores the inverted flag for a one-body slider, whose body
        // stands in Bullet's body-B role.
        bool flag = Slider(record)->getUseLinearReferenceFrameA();
        // For example, a one-body slider created with true holds false in Bullet, and inverting it
        // returns true to the script. With two bodies the stored flag is already the script's.
        lua_pushboolean(L, record->m_BodyB ? flag : !flag);
        QE_BULLET3D_RETURN(1);
    }

    // ------------------------------------------------------------ universal and hinge2

    // Calls `f` with the constraint as its own class; both expose the same accessors.
    template <typename F>
    static void WithUniversalOrHinge2(const Bullet3DConstraint* record, F f)
    {
        // Casts to the final classes and not to the bases used by WithSixDof, because getAnchor,
        // getAxis1, getAngle1 and their counterparts are declared there.
        if (IsHinge2(record))
            f((btHinge2Constraint*)record->m_Constraint);
        else
            f((btUniversalConstraint*)record->m_Constraint);
    }

    int Bullet3DConstraintGetAnchors(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, UNIVERSAL_OR_HINGE2, UNIVERSAL_OR_HINGE2_MESSAGE);
        WithUniversalOrHinge2(record, [&](auto* joint) {
            // Both anchors are the origins of world-space frames that calculateTransforms derives
            // from the bodies' poses, so it has to run before they are read.
            joint->calculateTransforms();
            PushBullet3DVector3(L, joint->getAnchor(), Inverse());
            PushBullet3DVector3(L, joint->getAnchor2(), Inverse());
        });
        QE_BULLET3D_RETURN(2);
    }

    int Bullet3DConstraintGetAxes(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, UNIVERSAL_OR_HINGE2, UNIVERSAL_OR_HINGE2_MESSAGE);
        WithUniversalOrHinge2(record, [&](auto* joint) {
            // Bullet stores these two axes when the constraint is built, so no recalculation comes
            // first. They are directions and go out with a factor of 1.
            PushBullet3DVector3(L, joint->getAxis1(), 1.0f);
            PushBullet3DVector3(L, joint->getAxis2(), 1.0f);
        });
        QE_BULLET3D_RETURN(2);
    }

    int Bullet3DConstraintGetAngles(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, UNIVERSAL_OR_HINGE2, UNIVERSAL_OR_HINGE2_MESSAGE);
        WithUniversalOrHinge2(record, [&](auto* joint) {
            // The angles are read from cached differences between the two frames; without this
            // call they would date from the last solver pass.
            joint->calculateTransforms();
            lua_pushnumber(L, joint->getAngle1());
            lua_pushnumber(L, joint->getAngle2());
        });
        QE_BULLET3D_RETURN(2);
    }
}
