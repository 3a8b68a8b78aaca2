// "bullet3d.constraint" accessors of point-to-point pivots, the local frames
// of every framed constraint, and hinge and cone-twist parameters. Positions
// cross the border scaled by s, the hinge motor's impulse by s squared;
// angles and solver factors are unscaled.
#include "script_bullet3d_constraint_access.h"

#include <qesdk/script/script.h>

namespace qeGameSystem
{
    // Setters hand Scale() to the argument checks, so a value is already in physics units when it
    // reaches Bullet; getters multiply by Inverse() on the way out. With s = 0.01, a script pivot
    // of 50 is stored as 0.5 and read back as 0.5 * 100 = 50.
    static float Scale() { return GetBullet3DPhysicsScale(); }
    static float Inverse() { return GetBullet3DInversePhysicsScale(); }

    static const uint32_t POINT_TO_POINT = Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_POINT_TO_POINT);
    static const uint32_t HINGE = Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_HINGE);
    static const uint32_t CONE_TWIST = Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_CONE_TWIST);
    // The 0x1fe mask keeps bits 1 to 8 and drops the higher ones that the complement sets.
    // Point-to-point is removed because it stores pivots instead of frames. A type left in this
    // mask needs a case in SelectFrame, as GetFrame dereferences the result without testing it.
    static const uint32_t FRAMED = ~(Bullet3DConstraintTypeBit(0) | POINT_TO_POINT) & 0x1feu;
    // Narrower than FRAMED: cone twists, universals and hinge2 constraints are absent, so SetFrame
    // refuses them although GetFrame can read them.
    static const uint32_t FRAMES_WRITABLE = HINGE | Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF) |
                                            Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF_SPRING) |
                                            Bullet3DConstraintTypeBit(BULLET3D_CONSTRAINT_TYPE_SLIDER);

    // Raises a Lua error with the caller's message unless the record's type bit is in the mask. It
    // is separate from the record lookup so that a setter such as SetFrame can check its other
    // arguments before the type.
    void CheckBullet3DConstraintTypeIn(lua_State* L, const Bullet3DConstraint* record, uint32_t type_mask, const char* message)
    {
        // The range test has to come first: the type bits live in a 32-bit mask, and a shift by 32
        // or more would be undefined. A type above 31 therefore fails as an ordinary mismatch.
        if (record->m_Type > 31 || !(type_mask & Bullet3DConstraintTypeBit(record->m_Type)))
            luaL_error(L, "%s", message);
    }

    // Takes the constraint from argument 1 and tests its type in one step, for accessors that want
    // a type error reported ahead of errors in later arguments.
    Bullet3DConstraint* CheckBullet3DTypedConstraint(lua_State* L, uint32_t type_mask, const char* message)
    {
        Bullet3DConstraint* record = CheckBullet3DConstraint(L, 1);
        CheckBullet3DConstraintTypeIn(L, record, type_mask, message);
        return record;
    }

    // Unchecked downcasts. Call them after the matching type bit has been tested, since nothing
    // here notices a record of another type.
    static btPoint2PointConstraint* PointToPoint(const Bullet3DConstraint* record) { return (btPoint2PointConstraint*)record->m_Constraint; }
    static btHingeConstraint* Hinge(const Bullet3DConstraint* record) { return (btHingeConstraint*)record->m_Constraint; }
    static btConeTwistConstraint* ConeTwist(const Bullet3DConstraint* record) { return (btConeTwistConstraint*)record->m_Constraint; }

    // An optional argument is supplied unless it is none or nil.
    static bool Supplied(lua_State* L, int index) { return !lua_isnoneornil(L, index); }

    // Solver factors must lie between 0 and 1. Omitting one gives the fallback, not the value
    // currently set, so a call that leaves out bias puts it back to 0.3.
    static float OptionalInRange(lua_State* L, int index, const char* name, float fallback)
    {
        return Supplied(L, index) ? CheckBullet3DScalarInRange(L, index, 1.0f, name, 0.0f, 1.0f) : fallback;
    }

    // ------------------------------------------------------------ pivots

    int Bullet3DConstraintGetPivots(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btPoint2PointConstraint* p2p = PointToPoint(CheckBullet3DTypedConstraint(L, POINT_TO_POINT, "Expected a point-to-point constraint."));
        PushBullet3DVector3(L, p2p->getPivotInA(), Inverse());
        PushBullet3DVector3(L, p2p->getPivotInB(), Inverse());
        QE_BULLET3D_RETURN(2);
    }

    // Both vectors are checked before the first pivot is written. A Lua error leaves the function
    // at once, so an error raised between the two writes would leave the joint with one new and
    // one old pivot.
    int Bullet3DConstraintSetPivots(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, POINT_TO_POINT, "Expected a point-to-point constraint.");
        btVector3 pivot_a = CheckBullet3DVector3(L, 2, Scale(), "pivot_a");
        btVector3 pivot_b = CheckBullet3DVector3(L, 3, Scale(), "pivot_b");
        // The lock test stands after the argument checks and directly before the writes. The
        // getters do not make it, because they change no settings.
        CheckBullet3DConstraintUnlocked(L, *record);
        PointToPoint(record)->setPivotA(pivot_a);
        PointToPoint(record)->setPivotB(pivot_b);
        // Bullet does not simulate sleeping bodies, so without this a resting pair would ignore
        // the new pivots until something else woke it. The other setters end the same way.
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    // ------------------------------------------------------------ frames

    // The Bullet frame behind the script's frame a or b. A one-body generic
    // 6-DOF or slider holds its body in Bullet's body-B role, so its Bullet
    // frames are swapped against the script's names.
    static btTransform* SelectFrame(const Bullet3DConstraint* record, bool script_frame_b)
    {
        bool swapped = !record->m_BodyB && (record->m_Type == BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF ||
                                            record->m_Type == BULLET3D_CONSTRAINT_TYPE_SLIDER);
        // Comparing the two flags acts as an exclusive or. For a one-body slider swapped is true,
        // so a request for frame a (false) gives frame_b = true and returns Bullet's frame B. With
        // two bodies swapped is false and the request passes through unchanged.
        bool frame_b = script_frame_b != swapped;
        btTypedConstraint* constraint = record->m_Constraint;
        switch (record->m_Type)
        {
        case BULLET3D_CONSTRAINT_TYPE_HINGE:
            return frame_b ? &Hinge(record)->getFrameOffsetB() : &Hinge(record)->getFrameOffsetA();
        case BULLET3D_CONSTRAINT_TYPE_CONE_TWIST:
            // Read-only in Bullet; the setters refuse cone twists before they get here.
            return const_cast<btTransform*>(frame_b ? &ConeTwist(record)->getBFrame() : &ConeTwist(record)->getAFrame());
        case BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF:
        case BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF_SPRING:
        case BULLET3D_CONSTRAINT_TYPE_UNIVERSAL:
        {
            // Bullet derives its spring and universal constraints from btGeneric6DofConstraint, so
            // one cast serves all three types. Hinge2 has a different base class and needs its own
            // case.
            btGeneric6DofConstraint* dof = (btGeneric6DofConstraint*)constraint;
            return frame_b ? &dof->getFrameOffsetB() : &dof->getFrameOffsetA();
        }
        case BULLET3D_CONSTRAINT_TYPE_SLIDER:
        {
            btSliderConstraint* slider = (btSliderConstraint*)constraint;
            return frame_b ? &slider->getFrameOffsetB() : &slider->getFrameOffsetA();
        }
        case BULLET3D_CONSTRAINT_TYPE_HINGE2:
        {
            btGeneric6DofSpring2Constraint* dof = (btGeneric6DofSpring2Constraint*)constraint;
            return frame_b ? &dof->getFrameOffsetB() : &dof->getFrameOffsetA();
        }
        default:
            return 0;
        }
    }

    static int GetFrame(lua_State* L, bool frame_b)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, FRAMED, "This constraint type does not have local frames.");
        // The pointer leads into the Bullet constraint itself, so the frame is read in place. The
        // pushed transform counts as two Lua results.
        PushBullet3DTransform(L, *SelectFrame(record, frame_b));
        QE_BULLET3D_RETURN(2);
    }

    // Replaces one local frame in place. The arguments are read before the type is tested, so a
    // bad position is reported ahead of an unsuitable constraint; in both cases nothing has been
    // changed yet.
    static int SetFrame(lua_State* L, bool frame_b)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DConstraint(L, 1);
        btVector3 position = CheckBullet3DVector3(L, 2, Scale(), "position");
        btQuaternion rotation = CheckBullet3DQuat(L, 3, "rotation");
        // This test must stay ahead of SelectFrame: for a cone twist that function casts away
        // const, and for a type without frames it returns null.
        CheckBullet3DConstraintTypeIn(L, record, FRAMES_WRITABLE, "Frames cannot be changed for this constraint type.");
        CheckBullet3DConstraintUnlocked(L, *record);
        btTransform* frame = SelectFrame(record, frame_b);
        frame->getBasis().setRotation(rotation);
        frame->setOrigin(position);
        // The 6-DOF classes cache world-space frames and offsets derived from the local ones.
        // Recalculating here brings that cache in line with the new frame without waiting for the
        // next solver pass.
        if (record->m_Type == BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF || record->m_Type == BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF_SPRING)
            ((btGeneric6DofConstraint*)record->m_Constraint)->calculateTransforms();
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    int Bullet3DConstraintGetFrameA(lua_State* L) { return GetFrame(L, false); }
    int Bullet3DConstraintGetFrameB(lua_State* L) { return GetFrame(L, true); }
    int Bullet3DConstraintSetFrameA(lua_State* L) { return SetFrame(L, false); }
    int Bullet3DConstraintSetFrameB(lua_State* L) { return SetFrame(L, true); }

    // ------------------------------------------------------------ angular only

    static const char* const HINGE_OR_CONE_TWIST = "Expected a hinge or cone-twist constraint.";

    int Bullet3DConstraintIsAngularOnly(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, HINGE | CONE_TWIST, HINGE_OR_CONE_TWIST);
        // The two types answer from different places: a hinge from Bullet, a cone twist from the
        // record's flag, which the setter below keeps in step with Bullet.
        if (record->m_Type == BULLET3D_CONSTRAINT_TYPE_HINGE)
            lua_pushboolean(L, Hinge(record)->getAngularOnly());
        else
            lua_pushboolean(L, (record->m_Flags & BULLET3D_CONSTRAINT_FLAG_ANGULAR_ONLY) != 0);
        QE_BULLET3D_RETURN(1);
    }

    int Bullet3DConstraintSetAngularOnly(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DConstraint(L, 1);
        bool angular_only = CheckBullet3DBoolean(L, 2, "angular_only");
        CheckBullet3DConstraintUnlocked(L, *record);
        CheckBullet3DConstraintTypeIn(L, record, HINGE | CONE_TWIST, HINGE_OR_CONE_TWIST);
        if (record->m_Type == BULLET3D_CONSTRAINT_TYPE_HINGE)
            Hinge(record)->setAngularOnly(angular_only);
        else
            ConeTwist(record)->setAngularOnly(angular_only);
        // The flag is written for both types, though the getter reads it back for cone twists
        // alone. Clearing goes through the complement so that the other bits of m_Flags stay as
        // they were.
        if (angular_only)
            record->m_Flags |= BULLET3D_CONSTRAINT_FLAG_ANGULAR_ONLY;
        else
            record->m_Flags &= (uint8_t)~BULLET3D_CONSTRAINT_FLAG_ANGULAR_ONLY;
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    // ------------------------------------------------------------ hinges

    static const char* const HINGE_MESSAGE = "Expected a hinge constraint.";

    int Bullet3DConstraintGetHingeAngle(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        // Called without arguments, getHingeAngle works from the bodies' current transforms, so it
        // needs no refresh first, unlike the cone-twist readers further down.
        lua_pushnumber(L, Hinge(CheckBullet3DTypedConstraint(L, HINGE, HINGE_MESSAGE))->getHingeAngle());
        QE_BULLET3D_RETURN(1);
    }

    int Bullet3DConstraintGetHingeLimits(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btHingeConstraint* hinge = Hinge(CheckBullet3DTypedConstraint(L, HINGE, HINGE_MESSAGE));
        lua_pushnumber(L, hinge->getLowerLimit());
        lua_pushnumber(L, hinge->getUpperLimit());
        QE_BULLET3D_RETURN(2);
    }

    // Bullet treats a hinge whose lower limit exceeds the upper one as free, so the order of the
    // pair is not checked. Lower 1 with upper -1 removes the limit, while -0.5 and 0.5 leave a
    // range of 1 radian.
    int Bullet3DConstraintSetHingeLimits(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, HINGE, HINGE_MESSAGE);
        float lower = CheckBullet3DScalar(L, 2, 1.0f, "lower");
        float upper = CheckBullet3DScalar(L, 3, 1.0f, "upper");
        float bias = OptionalInRange(L, 4, "bias", 0.3f);
        float relaxation = OptionalInRange(L, 5, "relaxation", 1.0f);
        CheckBullet3DConstraintUnlocked(L, *record);
        // The fixed 0.9 is the limit softness, which scripts cannot choose here. It equals
        // Bullet's default, as do the fallbacks for bias and relaxation.
        Hinge(record)->setLimit(lower, upper, 0.9f, bias, relaxation);
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    int Bullet3DConstraintGetHingeMotor(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btHingeConstraint* hinge = Hinge(CheckBullet3DTypedConstraint(L, HINGE, HINGE_MESSAGE));
        lua_pushboolean(L, hinge->getEnableAngularMotor());
        lua_pushnumber(L, hinge->getMotorTargetVelocity());
        // Undoes the factor applied by the setter. With s = 0.01, an impulse of 500 is stored as
        // 500 * 0.0001 = 0.05, and 0.05 * 100 * 100 gives 500 again.
        lua_pushnumber(L, hinge->getMaxMotorImpulse() * Inverse() * Inverse());
        QE_BULLET3D_RETURN(3);
    }

    int Bullet3DConstraintSetHingeMotor(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, HINGE, HINGE_MESSAGE);
        bool enabled = CheckBullet3DBoolean(L, 2, "enabled");
        float target_velocity = CheckBullet3DScalar(L, 3, 1.0f, "target_velocity");
        float max_impulse = CheckBullet3DScalar(L, 4, Scale() * Scale(), "max_impulse");
        // Testing the scaled value is enough, because multiplying by s squared cannot flip a sign.
        // Zero is accepted and leaves the motor no impulse to act with.
        if (max_impulse < 0.0f)
            luaL_error(L, "max_impulse must not be negative.");
        CheckBullet3DConstraintUnlocked(L, *record);
        Hinge(record)->enableAngularMotor(enabled, target_velocity, max_impulse);
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    // Bullet turns the angle into a velocity once, as the distance from the current angle divided
    // by time_step: from 0.2 radians, a target of 0.5 (within the limits) and a step of 0.1 give 3
    // radians per second. It is not updated as the hinge moves, so following an angle takes
    // repeated calls. The result replaces the target velocity from the motor setter, and the motor
    // is not switched on here.
    int Bullet3DConstraintSetHingeMotorTarget(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, HINGE, HINGE_MESSAGE);
        float target_angle = CheckBullet3DScalar(L, 2, 1.0f, "target_angle");
        // The test below is written as a negated comparison so that NaN fails it too; time_step <=
        // 0 would let NaN through.
        float time_step = CheckBullet3DScalar(L, 3, 1.0f, "time_step");
        // Bullet divides by the time step.
        if (!(time_step > 0.0f))
            luaL_error(L, "time_step must be greater than zero.");
        CheckBullet3DConstraintUnlocked(L, *record);
        Hinge(record)->setMotorTarget(target_angle, time_step);
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    int Bullet3DConstraintSetHingeAxis(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, HINGE, HINGE_MESSAGE);
        btVector3 axis = CheckBullet3DDirection(L, 2, "axis");
        // Bullet's setAxis rebuilds frame B from body A's pose alone, which
        // only holds when frame B belongs to the world.
        if (record->m_BodyB)
            luaL_error(L, "set_hinge_axis only supports one-body hinges; set both local frames for a two-body hinge.");
        CheckBullet3DConstraintUnlocked(L, *record);
        Hinge(record)->setAxis(axis);
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    // ------------------------------------------------------------ cone twists

    static const char* const CONE_TWIST_MESSAGE = "Expected a cone-twist constraint.";

    int Bullet3DConstraintGetConeTwistLimits(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btConeTwistConstraint* cone = ConeTwist(CheckBullet3DTypedConstraint(L, CONE_TWIST, CONE_TWIST_MESSAGE));
        lua_pushnumber(L, cone->getSwingSpan1());
        lua_pushnumber(L, cone->getSwingSpan2());
        lua_pushnumber(L, cone->getTwistSpan());
        QE_BULLET3D_RETURN(3);
    }

    // Spans are angles and go in unscaled. Optional factors left out return to their defaults, so
    // a call that changes the spans alone also resets softness to 1.0, bias to 0.3 and relaxation
    // to 1.0.
    int Bullet3DConstraintSetConeTwistLimits(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, CONE_TWIST, CONE_TWIST_MESSAGE);
        float swing_1 = CheckBullet3DScalar(L, 2, 1.0f, "swing_span_1");
        float swing_2 = CheckBullet3DScalar(L, 3, 1.0f, "swing_span_2");
        float twist = CheckBullet3DScalar(L, 4, 1.0f, "twist_span");
        if (swing_1 < 0.0f || swing_2 < 0.0f || twist < 0.0f)
            luaL_error(L, "Cone-twist spans must not be negative.");
        float softness = OptionalInRange(L, 5, "softness", 1.0f);
        float bias = OptionalInRange(L, 6, "bias", 0.3f);
        float relaxation = OptionalInRange(L, 7, "relaxation", 1.0f);
        CheckBullet3DConstraintUnlocked(L, *record);
        ConeTwist(record)->setLimit(swing_1, swing_2, twist, softness, bias, relaxation);
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    // The twist angle and swing-limit state are only computed by the solver;
    // recompute them from the bodies' current poses before reading.
    static btConeTwistConstraint* RefreshedConeTwist(lua_State* L)
    {
        btConeTwistConstraint* cone = ConeTwist(CheckBullet3DTypedConstraint(L, CONE_TWIST, CONE_TWIST_MESSAGE));
        const btRigidBody& a = cone->getRigidBodyA();
        const btRigidBody& b = cone->getRigidBodyB();
        // The transforms come from the constraint's own Bullet bodies and not from the record, so
        // this also works with one body: Bullet then supplies its fixed body as the second.
        cone->calcAngleInfo2(a.getCenterOfMassTransform(), b.getCenterOfMassTransform(), a.getInvInertiaTensorWorld(),
                             b.getInvInertiaTensorWorld());
        return cone;
    }

    int Bullet3DConstraintGetTwistAngle(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushnumber(L, RefreshedConeTwist(L)->getTwistAngle());
        QE_BULLET3D_RETURN(1);
    }

    // Bullet's isPastSwingLimit hands back a flag set while the angles are calculated, so without
    // the refresh the answer would date from the last solver pass.
    int Bullet3DConstraintIsPastSwingLimit(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushboolean(L, RefreshedConeTwist(L)->isPastSwingLimit());
        QE_BULLET3D_RETURN(1);
    }

    // Switches the motor and leaves its target alone, while the target setter below does not
    // enable the motor. Driving the joint therefore takes both calls.
    int Bullet3DConstraintEnableConeTwistMotor(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DConstraint(L, 1);
        bool enabled = CheckBullet3DBoolean(L, 2, "enabled");
        CheckBullet3DConstraintUnlocked(L, *record);
        CheckBullet3DConstraintTypeIn(L, record, CONE_TWIST, CONE_TWIST_MESSAGE);
        ConeTwist(record)->enableMotor(enabled);
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }

    // By default the target is a rotation between the bodies, which Bullet converts through the
    // two local frames. With constraint_space true it is taken as already expressed in the joint's
    // own space, and that conversion is skipped.
    int Bullet3DConstraintSetConeTwistMotorTarget(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DTypedConstraint(L, CONE_TWIST, CONE_TWIST_MESSAGE);
        btQuaternion target = CheckBullet3DQuat(L, 2, "target");
        // An omitted or nil argument means false; the short-circuit keeps the boolean check from
        // seeing it. Anything else must pass that check.
        bool constraint_space = Supplied(L, 3) && CheckBullet3DBoolean(L, 3, "constraint_space");
        CheckBullet3DConstraintUnlocked(L, *record);
        if (constraint_space)
            ConeTwist(record)->setMotorTargetInConstraintSpace(target);
        else
            ConeTwist(record)->setMotorTarget(target);
        ActivateBullet3DConstraintBodies(*record);
        QE_BULLET3D_RETURN(0);
    }
}
