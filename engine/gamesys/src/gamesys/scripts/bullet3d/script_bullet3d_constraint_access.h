#pragma once
// The type-specific accessors of "bullet3d.constraint": each resolves the
// handle, refuses the wrong constraint type, converts its arguments between
// game units and Bullet units, refuses changes while the world steps, and
// wakes both bodies after a change. The constraint table lists them in this
// order.
#include "script_bullet3d_constraint.h"

struct lua_State;

namespace qeGameSystem
{
    // A constraint type's bit in a type mask.
    constexpr uint32_t Bullet3DConstraintTypeBit(uint32_t type) { return 1u << type; }
    // Raises `message` unless the record's type is in `type_mask`.
    void CheckBullet3DConstraintTypeIn(lua_State* L, const Bullet3DConstraint* record, uint32_t type_mask, const char* message);
    // The live record of the handle at argument 1, refused the same way unless its type is in `type_mask`.
    Bullet3DConstraint* CheckBullet3DTypedConstraint(lua_State* L, uint32_t type_mask, const char* message);

    // ------------------------------------------------------------ pivots, frames, hinges, cone twists

    int Bullet3DConstraintGetPivots(lua_State* L);                // pivot A, pivot B (point-to-point)
    int Bullet3DConstraintSetPivots(lua_State* L);                // pivot_a, pivot_b
    int Bullet3DConstraintGetFrameA(lua_State* L);                // position, rotation of the script's frame a
    int Bullet3DConstraintGetFrameB(lua_State* L);                // position, rotation of the script's frame b
    int Bullet3DConstraintSetFrameA(lua_State* L);                // position, rotation (hinge, 6-DOF, spring 6-DOF, slider)
    int Bullet3DConstraintSetFrameB(lua_State* L);                // position, rotation
    int Bullet3DConstraintIsAngularOnly(lua_State* L);            // hinge or cone twist
    int Bullet3DConstraintSetAngularOnly(lua_State* L);           // angular_only
    int Bullet3DConstraintGetHingeAngle(lua_State* L);            // radians
    int Bullet3DConstraintGetHingeLimits(lua_State* L);           // lower, upper
    int Bullet3DConstraintSetHingeLimits(lua_State* L);           // lower, upper, [bias], [relaxation]
    int Bullet3DConstraintGetHingeMotor(lua_State* L);            // enabled, target velocity, max impulse
    int Bullet3DConstraintSetHingeMotor(lua_State* L);            // enabled, target_velocity, max_impulse
    int Bullet3DConstraintSetHingeMotorTarget(lua_State* L);      // target_angle, time_step
    int Bullet3DConstraintSetHingeAxis(lua_State* L);             // axis in body A's space (one-body hinges)
    int Bullet3DConstraintGetConeTwistLimits(lua_State* L);       // swing span 1, swing span 2, twist span
    int Bullet3DConstraintSetConeTwistLimits(lua_State* L);       // three spans, [softness], [bias], [relaxation]
    int Bullet3DConstraintGetTwistAngle(lua_State* L);            // from the bodies' current poses
    int Bullet3DConstraintIsPastSwingLimit(lua_State* L);         // from the bodies' current poses
    int Bullet3DConstraintEnableConeTwistMotor(lua_State* L);     // enabled
    int Bullet3DConstraintSetConeTwistMotorTarget(lua_State* L);  // target, [constraint_space]

    // ------------------------------------------------------------ 6-DOF family, springs, sliders, universal, hinge2

    int Bullet3DConstraintGetLimit(lua_State* L);                 // axis 1-6 -> lower, upper
    int Bullet3DConstraintSetLimit(lua_State* L);                 // axis, lower, upper
    int Bullet3DConstraintIsLimited(lua_State* L);                // axis -> boolean
    int Bullet3DConstraintGet6DofAxis(lua_State* L);              // axis 1-3 -> world direction
    int Bullet3DConstraintGet6DofAngle(lua_State* L);             // axis 1-3 -> angle
    int Bullet3DConstraintGet6DofPosition(lua_State* L);          // axis 1-3 -> relative position
    int Bullet3DConstraintGet6DofMotor(lua_State* L);             // axis -> enabled, target velocity, max force, bounce
    int Bullet3DConstraintSet6DofMotor(lua_State* L);             // axis, enabled, target_velocity, max_force, [bounce]
    int Bullet3DConstraintEnableSpring(lua_State* L);             // axis, enabled
    int Bullet3DConstraintSetSpringStiffness(lua_State* L);       // axis, stiffness
    int Bullet3DConstraintSetSpringDamping(lua_State* L);         // axis, damping
    int Bullet3DConstraintSetSpringEquilibriumPoint(lua_State* L);// [axis], [value]
    int Bullet3DConstraintGetSliderLimits(lua_State* L);          // lower/upper linear, lower/upper angular
    int Bullet3DConstraintSetSliderLimits(lua_State* L);          // the same four
    int Bullet3DConstraintGetSliderPosition(lua_State* L);        // linear position
    int Bullet3DConstraintGetSliderMotor(lua_State* L);           // "linear" or "angular" -> enabled, target velocity, max force
    int Bullet3DConstraintSetSliderMotor(lua_State* L);           // motor, enabled, target_velocity, max_force
    int Bullet3DConstraintGetUseLinearReferenceFrameA(lua_State* L);
    int Bullet3DConstraintGetAnchors(lua_State* L);               // universal or hinge2: anchor A, anchor B
    int Bullet3DConstraintGetAxes(lua_State* L);                  // the world axes given at creation
    int Bullet3DConstraintGetAngles(lua_State* L);                // angle 1, angle 2
}
