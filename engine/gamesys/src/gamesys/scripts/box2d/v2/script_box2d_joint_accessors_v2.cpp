// The accessors of "b2d.joint": readers and writers of one joint.
//
// Writers of several joint types check the world's lock before the type,
// writers of one type check the type first; readers never look at the lock.
// Lengths, speeds along an axis, forces and torques are scaled, angles,
// frequencies and ratios are not.
#include "script_box2d_private.h"

#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/script/script_vmath.h>

#include <math.h>

namespace qeGameSystem
{
    // Fills the message that SetSpring and GetSpring raise through RaiseType, so it must name the
    // same four types that HasSpring accepts.
    static const char* const SPRING_TYPES = "distance, mouse, weld, or wheel";

    // Factor for a value on its way from the script into Box2D: with a scale of 0.02, a script
    // length of 100 becomes 2.
    static float Scale()
    {
        return GetBox2DPhysicsScale();
    }

    // Factor for the way back: with 50, the 2 held by Box2D is read as 100. A setter that
    // multiplies by Scale() needs a getter that multiplies by this one, or a value would not read
    // back as it was written.
    static float InverseScale()
    {
        return GetBox2DInversePhysicsScale();
    }

    // Returns 1, the count of results Lua takes from the stack, so that a getter can end in a
    // single return. The value is pushed as it stands; the caller applies InverseScale() first
    // where the quantity needs it.
    static int PushNumber(lua_State* L, float value)
    {
        lua_pushnumber(L, value);
        return 1;
    }

    // Callers hand over Box2D's own vector without a factor. A plain direction must not come this
    // way; Joint_GetLocalAxisA pushes its axis by another route for that reason.
    static int PushVector(lua_State* L, const b2Vec2& v)
    {
        PushBox2DVector(L, v);
        return 1;
    }

    // luaL_checknumber raises a Lua error if the argument is missing or not convertible to a
    // number, so callers never go on with a made-up value. Nothing here limits the range; setters
    // with a narrower range test it themselves.
    static float CheckNumber(lua_State* L, int index)
    {
        return ToBox2DFloat(luaL_checknumber(L, index));
    }

    // Box2D multiplies the impulse of the last step by this inverse time step. Left out or nil it
    // is 1, which yields the bare impulse; for a force at 60 steps a second the script passes 60,
    // so an impulse of 0.5 reads as 30 before scaling.
    static float OptInverseStep(lua_State* L, int index)
    {
        return lua_isnoneornil(L, index) ? 1.0f : CheckNumber(L, index);
    }

    // Box2D keeps the world locked while it steps, callbacks included, so a write attempted from
    // there ends in a Lua error before the joint is touched. Body A is enough to find the world,
    // since both bodies of a joint live in the same one.
    static void CheckUnlocked(lua_State* L, b2Joint* joint, const char* function)
    {
        if (joint->GetBodyA()->GetWorld()->IsLocked())
            qeScript::RaiseError(L, "Could not call b2d.joint.%s. The world is locked.", function);
    }

    // Does not return. The "return 0" behind a switch whose default case calls this is therefore
    // not reached for a wrong type; it only gives the function a value on every path.
    static void RaiseType(lua_State* L, const char* function, const char* words)
    {
        qeScript::RaiseError(L, "b2d.joint.%s can only be used with %s joints.", function, words);
    }

    // A writer of one type: type, then lock.
    static b2Joint* CheckWritable(lua_State* L, int type, const char* function, const char* word)
    {
        // With the type tested first, a wrong joint used during a step is reported as a wrong type
        // and not as a locked world. Once this has passed, the caller may cast the joint to the
        // class that belongs to the type.
        b2Joint* joint = CheckBox2DJointOfType(L, 1, type, function, word);
        CheckUnlocked(L, joint, function);
        return joint;
    }

    // A writer of several types: lock, then (after its argument) type.
    static b2Joint* CheckUnlockedJoint(lua_State* L, const char* function)
    {
        // The joint's type is still unknown to the caller when this returns, so it has to be
        // tested before any cast.
        b2Joint* joint = CheckBox2DJoint(L, 1);
        CheckUnlocked(L, joint, function);
        return joint;
    }

    // Slots that the caller leaves out hold -1, so this works only as long as no joint type has
    // that number.
    static bool IsOneOf(b2Joint* joint, int a, int b, int c = -1, int d = -1)
    {
        int type = GetBox2DJointType(joint);
        return type == a || type == b || type == c || type == d;
    }

    // ------------------------------------------------------------------ any type

    static int Joint_GetType(lua_State* L)
    {
        // The number comes from GetBox2DJointType and not from the joint's own GetType(), because
        // a rope is built on b2DistanceJoint and yet has a type number of its own here.
        lua_pushinteger(L, GetBox2DJointType(CheckBox2DJoint(L, 1)));
        return 1;
    }

    // The body is pushed with the owner looked up for that body, not with an owner taken from the
    // joint.
    static int PushBody(lua_State* L, b2Body* body)
    {
        PushBox2DBody(L, body, GetBox2DBodyOwner(body));
        return 1;
    }

    static int Joint_GetBodyA(lua_State* L)
    {
        return PushBody(L, CheckBox2DJoint(L, 1)->GetBodyA());
    }

    static int Joint_GetBodyB(lua_State* L)
    {
        return PushBody(L, CheckBox2DJoint(L, 1)->GetBodyB());
    }

    static int Joint_GetLocalAnchorA(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        // b2Joint itself offers only world anchors, so the local one is worked out through the
        // body's current transform, which serves every joint type alike. With body A unrotated at
        // (1, 0) and the anchor at (3, 0), the local point is (2, 0) before scaling.
        return PushVector(L, joint->GetBodyA()->GetLocalPoint(joint->GetAnchorA()));
    }

    static int Joint_GetLocalAnchorB(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        // Same derivation as for anchor A, but in the frame of body B; mixing the two bodies up
        // would give a point in the wrong frame.
        return PushVector(L, joint->GetBodyB()->GetLocalPoint(joint->GetAnchorB()));
    }

    static int Joint_GetAnchorA(lua_State* L)
    {
        return PushVector(L, CheckBox2DJoint(L, 1)->GetAnchorA());
    }

    static int Joint_GetAnchorB(lua_State* L)
    {
        return PushVector(L, CheckBox2DJoint(L, 1)->GetAnchorB());
    }

    // A joint has no switch of its own in Box2D: IsEnabled() is true only if both of its bodies
    // are enabled.
    static int Joint_IsActive(lua_State* L)
    {
        lua_pushboolean(L, CheckBox2DJoint(L, 1)->IsEnabled());
        return 1;
    }

    static int Joint_GetCollideConnected(lua_State* L)
    {
        lua_pushboolean(L, CheckBox2DJoint(L, 1)->GetCollideConnected());
        return 1;
    }

    // The optional second argument is the inverse time step, see OptInverseStep. Without it the
    // script gets the impulse of the last step rather than a force.
    static int Joint_GetReactionForce(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        return PushVector(L, joint->GetReactionForce(OptInverseStep(L, 2)));
    }

    // Takes the same optional inverse time step as get_reaction_force. A torque is a plain number,
    // so the factor is applied here and not by the vector push.
    static int Joint_GetReactionTorque(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        return PushNumber(L, joint->GetReactionTorque(OptInverseStep(L, 2)) * InverseScale());
    }

    // ------------------------------------------------------------------ mouse

    static int Joint_SetMouseTarget(lua_State* L)
    {
        // Keeps the order of CheckWritable, type and then lock, but is written out because its
        // lock message has its own wording. The target vector is read last, so a bad argument is
        // reported only for an unlocked mouse joint.
        b2Joint* joint = CheckBox2DJoint(L, 1);
        if (GetBox2DJointType(joint) != e_mouseJoint)
            qeScript::RaiseError(L, "b2d.joint.set_mouse_target can only be used with mouse joints.");
        if (joint->GetBodyA()->GetWorld()->IsLocked())
            qeScript::RaiseError(L, "Could not set mouse joint target. The world is locked.");
        ((b2MouseJoint*)joint)->SetTarget(CheckBox2DVector(L, 2));
        return 0;
    }

    static int Joint_GetMouseTarget(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJointOfType(L, 1, e_mouseJoint, "get_mouse_target", "mouse");
        return PushVector(L, ((b2MouseJoint*)joint)->GetTarget());
    }

    // ------------------------------------------------------------------ distance and springs

    static int Joint_SetLength(lua_State* L)
    {
        b2Joint* joint = CheckWritable(L, e_distanceJoint, "set_length", "distance");
        b2DistanceJoint* distance = (b2DistanceJoint*)joint;
        float length = CheckNumber(L, 2) * Scale();
        // The entry holds the spring settings that scripts gave this joint. A joint without an
        // entry is treated like one without a spring.
        Box2DJointEntry* entry = FindBox2DJointEntry(joint);
        // With a spring, only the rest length has to move. Without one, Box2D 2.4 holds the joint
        // by its minimum and maximum length, which SetLength leaves alone, so the rigid case needs
        // the helper. A frequency of 0 counts as rigid.
        if (entry && entry->m_Frequency > 0.0f)
            distance->SetLength(length);
        else
            SetBox2DRigidLength(distance, length);
        return 0;
    }

    // Answers the rest length that was set, not the present distance between the anchors.
    static int Joint_GetLength(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJointOfType(L, 1, e_distanceJoint, "get_length", "distance");
        return PushNumber(L, ((b2DistanceJoint*)joint)->GetLength() * InverseScale());
    }

    // Decides which types have frequency and damping. The rope type is not in the list although
    // its class is b2DistanceJoint too. A type added here must also be added to SPRING_TYPES.
    static bool HasSpring(b2Joint* joint)
    {
        return IsOneOf(joint, e_distanceJoint, e_mouseJoint, e_weldJoint, e_wheelJoint);
    }

    // Shared body of the two spring setters; "frequency" picks which of the two values is written.
    // The order is lock, argument, type, so a missing number is reported even on a joint that has
    // no spring.
    static int SetSpring(lua_State* L, const char* function, bool frequency)
    {
        b2Joint* joint = CheckUnlockedJoint(L, function);
        float value = CheckNumber(L, 2);
        Box2DJointEntry* entry = FindBox2DJointEntry(joint);
        // The type test and the entry test share one error. The entry is dereferenced below, so a
        // null one has to stop here as well.
        if (!HasSpring(joint) || !entry)
            RaiseType(L, function, SPRING_TYPES);
        // Only one value changes and the other keeps what the entry held, so the script may set
        // the two in either order.
        if (frequency)
            entry->m_Frequency = value;
        else
            entry->m_DampingRatio = value;
        // Box2D 2.4 joints store stiffness and damping, not frequency and ratio. The entry must
        // therefore be updated before this call, which hands the whole pair over to the joint;
        // without it the new value would be readable but have no effect.
        ApplyBox2DJointSpring(joint, *entry);
        return 0;
    }

    // Reads from the entry and not from the joint, since Box2D 2.4 no longer holds these two
    // values in this form. The script thus gets back the number it set, without a round trip
    // through stiffness.
    static int GetSpring(lua_State* L, const char* function, bool frequency)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        Box2DJointEntry* entry = FindBox2DJointEntry(joint);
        if (!HasSpring(joint) || !entry)
            RaiseType(L, function, SPRING_TYPES);
        return PushNumber(L, frequency ? entry->m_Frequency : entry->m_DampingRatio);
    }

    // Registered as set_hertz too. Both names run this function, so an error names set_frequency
    // in either case.
    static int Joint_SetFrequency(lua_State* L)
    {
        return SetSpring(L, "set_frequency", true);
    }

    static int Joint_GetFrequency(lua_State* L)
    {
        return GetSpring(L, "get_frequency", true);
    }

    // Registered as set_spring_damping_ratio too, with set_damping_ratio as the name in errors.
    static int Joint_SetDampingRatio(lua_State* L)
    {
        return SetSpring(L, "set_damping_ratio", false);
    }

    static int Joint_GetDampingRatio(lua_State* L)
    {
        return GetSpring(L, "get_damping_ratio", false);
    }

    // ------------------------------------------------------------------ axes and angles

    static int Joint_GetLocalAxisA(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        b2Vec2 axis(0.0f, 0.0f);   // RaiseType does not return
        if (GetBox2DJointType(joint) == e_prismaticJoint)
            axis = ((b2PrismaticJoint*)joint)->GetLocalAxisA();
        else if (GetBox2DJointType(joint) == e_wheelJoint)
            axis = ((b2WheelJoint*)joint)->GetLocalAxisA();
        else
            RaiseType(L, "get_local_axis_a", "prismatic or wheel");
        // An axis is a direction, so it is pushed without the physics scale. With a scale of 0.02,
        // scaling (1, 0) would hand the script (50, 0). The z component is 0 because Box2D works
        // in the plane.
        qeScript::PushVector3(L, qeVMath::Vector3(axis.x, axis.y, 0.0f));
        return 1;
    }

    static int Joint_GetReferenceAngle(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        switch (GetBox2DJointType(joint))
        {
        // All three branches push the angle in radians as Box2D holds it, with no factor.
        case e_revoluteJoint: return PushNumber(L, ((b2RevoluteJoint*)joint)->GetReferenceAngle());
        case e_prismaticJoint: return PushNumber(L, ((b2PrismaticJoint*)joint)->GetReferenceAngle());
        case e_weldJoint: return PushNumber(L, ((b2WeldJoint*)joint)->GetReferenceAngle());
        default: RaiseType(L, "get_reference_angle", "prismatic, revolute, or weld");
        }
        return 0;
    }

    // Distance moved along the joint's axis, which is why both branches convert to script units.
    static int Joint_GetJointTranslation(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        switch (GetBox2DJointType(joint))
        {
        case e_prismaticJoint: return PushNumber(L, ((b2PrismaticJoint*)joint)->GetJointTranslation() * InverseScale());
        case e_wheelJoint: return PushNumber(L, ((b2WheelJoint*)joint)->GetJointTranslation() * InverseScale());
        default: RaiseType(L, "get_joint_translation", "prismatic or wheel");
        }
        return 0;
    }

    // The unit depends on the type: a revolute joint answers radians per second, unscaled, the two
    // others a speed along their axis, scaled.
    static int Joint_GetJointSpeed(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        switch (GetBox2DJointType(joint))
        {
        case e_revoluteJoint: return PushNumber(L, ((b2RevoluteJoint*)joint)->GetJointSpeed());
        case e_prismaticJoint: return PushNumber(L, ((b2PrismaticJoint*)joint)->GetJointSpeed() * InverseScale());
        // A wheel joint has both a linear and an angular speed. This takes the linear one, to
        // match get_joint_translation, while the motor speed of the same joint is angular.
        case e_wheelJoint: return PushNumber(L, ((b2WheelJoint*)joint)->GetJointLinearSpeed() * InverseScale());
        default: RaiseType(L, "get_joint_speed", "prismatic, revolute, or wheel");
        }
        return 0;
    }

    static int Joint_GetJointAngle(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJointOfType(L, 1, e_revoluteJoint, "get_joint_angle", "revolute");
        return PushNumber(L, ((b2RevoluteJoint*)joint)->GetJointAngle());
    }

    // ------------------------------------------------------------------ limits

    static const char* const LIMIT_TYPES = "prismatic or revolute";

    static int Joint_EnableLimit(lua_State* L)
    {
        b2Joint* joint = CheckUnlockedJoint(L, "enable_limit");
        // Lua's rules of truth apply: a missing argument, nil and false switch the limit off,
        // while any other value, the number 0 included, switches it on.
        bool flag = lua_toboolean(L, 2) != 0;
        switch (GetBox2DJointType(joint))
        {
        case e_revoluteJoint: ((b2RevoluteJoint*)joint)->EnableLimit(flag); break;
        case e_prismaticJoint: ((b2PrismaticJoint*)joint)->EnableLimit(flag); break;
        default: RaiseType(L, "enable_limit", LIMIT_TYPES);
        }
        return 0;
    }

    static int Joint_IsLimitEnabled(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        switch (GetBox2DJointType(joint))
        {
        case e_revoluteJoint: lua_pushboolean(L, ((b2RevoluteJoint*)joint)->IsLimitEnabled()); return 1;
        case e_prismaticJoint: lua_pushboolean(L, ((b2PrismaticJoint*)joint)->IsLimitEnabled()); return 1;
        default: RaiseType(L, "is_limit_enabled", LIMIT_TYPES);
        }
        return 0;
    }

    static int Joint_SetLimits(lua_State* L)
    {
        b2Joint* joint = CheckUnlockedJoint(L, "set_limits");
        // Unlike in the other setters for several types, the type is tested before the arguments
        // are read, because it is needed again below to choose between angles and lengths.
        int type = GetBox2DJointType(joint);
        if (type != e_revoluteJoint && type != e_prismaticJoint)
            RaiseType(L, "set_limits", LIMIT_TYPES);
        // The upper limit is read first, so if both arguments are bad the error names argument 3.
        float upper = CheckNumber(L, 3);
        float lower = CheckNumber(L, 2);
        // Box2D aborts on limits out of order.
        if (!(lower <= upper))
            qeScript::RaiseError(L, "b2d.joint.set_limits: the lower limit must not be above the upper limit.");
        // Revolute limits are angles and go in as given; prismatic limits are lengths. With a
        // scale of 0.02, -100 and 200 become -2 and 4. The order was tested on the unscaled
        // values, and a positive factor keeps it.
        if (type == e_revoluteJoint)
            ((b2RevoluteJoint*)joint)->SetLimits(lower, upper);
        else
            ((b2PrismaticJoint*)joint)->SetLimits(lower * Scale(), upper * Scale());
        return 0;
    }

    // Shared body of both limit getters; "upper" picks the side. It undoes the conversion of
    // set_limits, so only the prismatic branch is scaled.
    static int GetLimit(lua_State* L, const char* function, bool upper)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        switch (GetBox2DJointType(joint))
        {
        case e_revoluteJoint:
        {
            b2RevoluteJoint* revolute = (b2RevoluteJoint*)joint;
            return PushNumber(L, upper ? revolute->GetUpperLimit() : revolute->GetLowerLimit());
        }
        case e_prismaticJoint:
        {
            b2PrismaticJoint* prismatic = (b2PrismaticJoint*)joint;
            return PushNumber(L, (upper ? prismatic->GetUpperLimit() : prismatic->GetLowerLimit()) * InverseScale());
        }
        default: RaiseType(L, function, LIMIT_TYPES);
        }
        return 0;
    }

    static int Joint_GetLowerLimit(lua_State* L)
    {
        return GetLimit(L, "get_lower_limit", false);
    }

    static int Joint_GetUpperLimit(lua_State* L)
    {
        return GetLimit(L, "get_upper_limit", true);
    }

    // ------------------------------------------------------------------ motors

    static const char* const MOTOR_TYPES = "prismatic, revolute, or wheel";
    // For the motor torque functions. A prismatic motor pushes along its axis, so it has a force
    // instead, with accessors of its own.
    static const char* const TORQUE_TYPES = "revolute or wheel";

    static int Joint_EnableMotor(lua_State* L)
    {
        b2Joint* joint = CheckUnlockedJoint(L, "enable_motor");
        // Same rules of truth as in enable_limit: without an argument the motor is switched off.
        bool flag = lua_toboolean(L, 2) != 0;
        switch (GetBox2DJointType(joint))
        {
        case e_revoluteJoint: ((b2RevoluteJoint*)joint)->EnableMotor(flag); break;
        case e_prismaticJoint: ((b2PrismaticJoint*)joint)->EnableMotor(flag); break;
        case e_wheelJoint: ((b2WheelJoint*)joint)->EnableMotor(flag); break;
        default: RaiseType(L, "enable_motor", MOTOR_TYPES);
        }
        return 0;
    }

    static int Joint_IsMotorEnabled(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        switch (GetBox2DJointType(joint))
        {
        case e_revoluteJoint: lua_pushboolean(L, ((b2RevoluteJoint*)joint)->IsMotorEnabled()); return 1;
        case e_prismaticJoint: lua_pushboolean(L, ((b2PrismaticJoint*)joint)->IsMotorEnabled()); return 1;
        case e_wheelJoint: lua_pushboolean(L, ((b2WheelJoint*)joint)->IsMotorEnabled()); return 1;
        default: RaiseType(L, "is_motor_enabled", MOTOR_TYPES);
        }
        return 0;
    }

    static int Joint_SetMotorSpeed(lua_State* L)
    {
        b2Joint* joint = CheckUnlockedJoint(L, "set_motor_speed");
        float speed = CheckNumber(L, 2);
        switch (GetBox2DJointType(joint))
        {
        case e_revoluteJoint: ((b2RevoluteJoint*)joint)->SetMotorSpeed(speed); break;
        // Only the prismatic motor runs along an axis and needs the scale. With 0.02, a script
        // speed of 50 becomes 1.
        case e_prismaticJoint: ((b2PrismaticJoint*)joint)->SetMotorSpeed(speed * Scale()); break;
        // The wheel motor turns the wheel, so its speed is in radians per second and stays
        // unscaled, although get_joint_speed scales for this type.
        case e_wheelJoint: ((b2WheelJoint*)joint)->SetMotorSpeed(speed); break;
        default: RaiseType(L, "set_motor_speed", MOTOR_TYPES);
        }
        return 0;
    }

    // Mirrors set_motor_speed branch by branch; a change of scaling in one must be made in the
    // other. It answers the speed asked for, not the one reached.
    static int Joint_GetMotorSpeed(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        switch (GetBox2DJointType(joint))
        {
        case e_revoluteJoint: return PushNumber(L, ((b2RevoluteJoint*)joint)->GetMotorSpeed());
        case e_prismaticJoint: return PushNumber(L, ((b2PrismaticJoint*)joint)->GetMotorSpeed() * InverseScale());
        case e_wheelJoint: return PushNumber(L, ((b2WheelJoint*)joint)->GetMotorSpeed());
        default: RaiseType(L, "get_motor_speed", MOTOR_TYPES);
        }
        return 0;
    }

    static int Joint_SetMaxMotorForce(lua_State* L)
    {
        b2Joint* joint = CheckWritable(L, e_prismaticJoint, "set_max_motor_force", "prismatic");
        ((b2PrismaticJoint*)joint)->SetMaxMotorForce(CheckNumber(L, 2) * Scale());
        return 0;
    }

    static int Joint_GetMaxMotorForce(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJointOfType(L, 1, e_prismaticJoint, "get_max_motor_force", "prismatic");
        return PushNumber(L, ((b2PrismaticJoint*)joint)->GetMaxMotorForce() * InverseScale());
    }

    // The force the motor applied in the last step, as opposed to the maximum it may use. The
    // optional second argument is the inverse time step, as for get_reaction_force.
    static int Joint_GetMotorForce(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJointOfType(L, 1, e_prismaticJoint, "get_motor_force", "prismatic");
        return PushNumber(L, ((b2PrismaticJoint*)joint)->GetMotorForce(OptInverseStep(L, 2)) * InverseScale());
    }

    static int Joint_SetMaxMotorTorque(lua_State* L)
    {
        b2Joint* joint = CheckUnlockedJoint(L, "set_max_motor_torque");
        // Both types take a scaled torque, so it is converted once before the switch. The argument
        // is thereby read before the type is tested.
        float torque = CheckNumber(L, 2) * Scale();
        switch (GetBox2DJointType(joint))
        {
        case e_revoluteJoint: ((b2RevoluteJoint*)joint)->SetMaxMotorTorque(torque); break;
        case e_wheelJoint: ((b2WheelJoint*)joint)->SetMaxMotorTorque(torque); break;
        default: RaiseType(L, "set_max_motor_torque", TORQUE_TYPES);
        }
        return 0;
    }

    static int Joint_GetMaxMotorTorque(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        switch (GetBox2DJointType(joint))
        {
        case e_revoluteJoint: return PushNumber(L, ((b2RevoluteJoint*)joint)->GetMaxMotorTorque() * InverseScale());
        case e_wheelJoint: return PushNumber(L, ((b2WheelJoint*)joint)->GetMaxMotorTorque() * InverseScale());
        default: RaiseType(L, "get_max_motor_torque", TORQUE_TYPES);
        }
        return 0;
    }

    static int Joint_GetMotorTorque(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        int type = GetBox2DJointType(joint);
        // Tested ahead of the second argument and of the casts below: the conditional there treats
        // whatever is not revolute as a wheel joint.
        if (type != e_revoluteJoint && type != e_wheelJoint)
            RaiseType(L, "get_motor_torque", TORQUE_TYPES);
        float inv_dt = OptInverseStep(L, 2);
        float torque = type == e_revoluteJoint ? ((b2RevoluteJoint*)joint)->GetMotorTorque(inv_dt)
                                               : ((b2WheelJoint*)joint)->GetMotorTorque(inv_dt);
        return PushNumber(L, torque * InverseScale());
    }

    // ------------------------------------------------------------------ mouse and friction forces

    // Box2D aborts on a friction joint's force or torque that is negative or
    // not finite.
    static float CheckFrictionValue(lua_State* L, float value, const char* function)
    {
        // The first test is written in the negative so that NaN fails it too, since every
        // comparison with NaN is false. Positive infinity passes that test and is caught by the
        // second.
        if (!(value >= 0.0f) || !isfinite(value))
            qeScript::RaiseError(L, "b2d.joint.%s: a friction joint takes a finite value of at least 0.", function);
        // Handed back unchanged so that the check can stand inside the setter's argument list.
        return value;
    }

    static int Joint_SetMaxForce(lua_State* L)
    {
        b2Joint* joint = CheckUnlockedJoint(L, "set_max_force");
        // Scaled before the switch, so the friction branch checks the very number Box2D will
        // receive, including one that overflowed in the conversion.
        float force = CheckNumber(L, 2) * Scale();
        switch (GetBox2DJointType(joint))
        {
        case e_mouseJoint: ((b2MouseJoint*)joint)->SetMaxForce(force); break;
        case e_frictionJoint:
            ((b2FrictionJoint*)joint)->SetMaxForce(CheckFrictionValue(L, force, "set_max_force"));
            break;
        default: RaiseType(L, "set_max_force", "mouse or friction");
        }
        return 0;
    }

    static int Joint_GetMaxForce(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        switch (GetBox2DJointType(joint))
        {
        case e_mouseJoint: return PushNumber(L, ((b2MouseJoint*)joint)->GetMaxForce() * InverseScale());
        case e_frictionJoint: return PushNumber(L, ((b2FrictionJoint*)joint)->GetMaxForce() * InverseScale());
        default: RaiseType(L, "get_max_force", "mouse or friction");
        }
        return 0;
    }

    static int Joint_SetMaxTorque(lua_State* L)
    {
        b2Joint* joint = CheckWritable(L, e_frictionJoint, "set_max_torque", "friction");
        // As in set_max_force, the scaled value is what gets checked. A maximum of 0 is accepted
        // and leaves the joint without any resistance to turning.
        float torque = CheckNumber(L, 2) * Scale();
        ((b2FrictionJoint*)joint)->SetMaxTorque(CheckFrictionValue(L, torque, "set_max_torque"));
        return 0;
    }

    static int Joint_GetMaxTorque(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJointOfType(L, 1, e_frictionJoint, "get_max_torque", "friction");
        return PushNumber(L, ((b2FrictionJoint*)joint)->GetMaxTorque() * InverseScale());
    }

    // ------------------------------------------------------------------ rope

    static int Joint_SetMaxLength(lua_State* L)
    {
        // A rope has a type number of its own but is a b2DistanceJoint underneath, hence the cast
        // to that class.
        b2Joint* joint = CheckWritable(L, BOX2D_JOINT_TYPE_ROPE, "set_max_length", "rope");
        b2DistanceJoint* rope = (b2DistanceJoint*)joint;
        // SetMaxLength returns the length it really stored, which Box2D raises to the joint's
        // minimum length if the request is smaller.
        float length = rope->SetMaxLength(CheckNumber(L, 2) * Scale());
        // The rest length follows the stored maximum, not the requested one, so the two stay equal
        // even after such a correction.
        rope->SetLength(length);
        return 0;
    }

    static int Joint_GetMaxLength(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJointOfType(L, 1, BOX2D_JOINT_TYPE_ROPE, "get_max_length", "rope");
        return PushNumber(L, ((b2DistanceJoint*)joint)->GetMaxLength() * InverseScale());
    }

    static int Joint_GetLimitState(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJointOfType(L, 1, BOX2D_JOINT_TYPE_ROPE, "get_limit_state", "rope");
        b2DistanceJoint* rope = (b2DistanceJoint*)joint;
        // Both lengths are in Box2D units, so no scale is needed. The slop is the error Box2D
        // tolerates in a solved joint: with a maximum of 4 and a slop of 0.005, the rope counts as
        // taut from 3.995 on. Without it a stretched rope could flicker between the two states.
        bool taut = rope->GetCurrentLength() >= rope->GetMaxLength() - b2_linearSlop;
        // These are the only two states reported: 2 for a taut rope, 0 for a slack one.
        lua_pushinteger(L, taut ? 2 : 0);
        return 1;
    }

    // ------------------------------------------------------------------ pulley and gear

    static int Joint_GetGroundAnchorA(lua_State* L)
    {
        // Ground anchors are fixed points in the world, not on a body, so they need no conversion
        // through a body's transform.
        b2Joint* joint = CheckBox2DJointOfType(L, 1, e_pulleyJoint, "get_ground_anchor_a", "pulley");
        return PushVector(L, ((b2PulleyJoint*)joint)->GetGroundAnchorA());
    }

    static int Joint_GetGroundAnchorB(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJointOfType(L, 1, e_pulleyJoint, "get_ground_anchor_b", "pulley");
        return PushVector(L, ((b2PulleyJoint*)joint)->GetGroundAnchorB());
    }

    // Box2D 2.4's GetLengthA/B answer the lengths fixed at creation; scripts
    // ask for the current ones.
    static int Joint_GetLengthA(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJointOfType(L, 1, e_pulleyJoint, "get_length_a", "pulley");
        return PushNumber(L, ((b2PulleyJoint*)joint)->GetCurrentLengthA() * InverseScale());
    }

    static int Joint_GetLengthB(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJointOfType(L, 1, e_pulleyJoint, "get_length_b", "pulley");
        return PushNumber(L, ((b2PulleyJoint*)joint)->GetCurrentLengthB() * InverseScale());
    }

    static int Joint_SetRatio(lua_State* L)
    {
        b2Joint* joint = CheckWritable(L, e_gearJoint, "set_ratio", "gear");
        float ratio = CheckNumber(L, 2);
        // Box2D asserts that the ratio is valid, so NaN and infinity are turned into a Lua error
        // first. Negative ratios pass.
        if (!isfinite(ratio))
            qeScript::RaiseError(L, "a gear joint's ratio must be a finite number.");
        ((b2GearJoint*)joint)->SetRatio(ratio);
        return 0;
    }

    // Covers pulleys as well, though set_ratio does not: Box2D fixes a pulley's ratio at creation.
    // A ratio has no unit and is not scaled.
    static int Joint_GetRatio(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        switch (GetBox2DJointType(joint))
        {
        case e_pulleyJoint: return PushNumber(L, ((b2PulleyJoint*)joint)->GetRatio());
        case e_gearJoint: return PushNumber(L, ((b2GearJoint*)joint)->GetRatio());
        default: RaiseType(L, "get_ratio", "gear or pulley");
        }
        return 0;
    }

    // Shared body of get_joint1 and get_joint2: pushes one of the two joints that the gear
    // connects.
    static int PushGearJoint(lua_State* L, const char* function, bool first)
    {
        // Called only for its error on a wrong type; the cast of the second lookup below relies on
        // it.
        CheckBox2DJointOfType(L, 1, e_gearJoint, function, "gear");
        uint32_t owner = 0;
        b2GearJoint* gear = (b2GearJoint*)CheckBox2DJointAndOwner(L, 1, &owner);
        // The connected joint is pushed with the owner that was found for the gear joint itself.
        PushBox2DJoint(L, first ? gear->GetJoint1() : gear->GetJoint2(), owner);
        return 1;
    }

    static int Joint_GetJoint1(lua_State* L)
    {
        return PushGearJoint(L, "get_joint1", true);
    }

    static int Joint_GetJoint2(lua_State* L)
    {
        return PushGearJoint(L, "get_joint2", false);
    }

    // Registration order of the accessors (between destroy and the creators).
    static const luaL_Reg JOINT_ACCESSORS[] = {
        {"get_type", Joint_GetType},
        {"get_body_a", Joint_GetBodyA},
        {"get_body_b", Joint_GetBodyB},
        {"get_local_anchor_a", Joint_GetLocalAnchorA},
        {"get_local_anchor_b", Joint_GetLocalAnchorB},
        {"get_anchor_a", Joint_GetAnchorA},
        {"get_anchor_b", Joint_GetAnchorB},
        {"is_active", Joint_IsActive},
        {"get_collide_connected", Joint_GetCollideConnected},
        {"set_mouse_target", Joint_SetMouseTarget},
        {"get_mouse_target", Joint_GetMouseTarget},
        {"set_length", Joint_SetLength},
        {"get_length", Joint_GetLength},
        {"set_frequency", Joint_SetFrequency},
        {"get_frequency", Joint_GetFrequency},
        {"set_hertz", Joint_SetFrequency},
        {"get_hertz", Joint_GetFrequency},
        {"set_damping_ratio", Joint_SetDampingRatio},
        {"get_damping_ratio", Joint_GetDampingRatio},
        {"set_spring_damping_ratio", Joint_SetDampingRatio},
        {"get_spring_damping_ratio", Joint_GetDampingRatio},
        {"get_local_axis_a", Joint_GetLocalAxisA},
        {"get_reference_angle", Joint_GetReferenceAngle},
        {"get_joint_translation", Joint_GetJointTranslation},
        {"get_joint_speed", Joint_GetJointSpeed},
        {"get_joint_angle", Joint_GetJointAngle},
        {"enable_limit", Joint_EnableLimit},
        {"is_limit_enabled", Joint_IsLimitEnabled},
        {"set_limits", Joint_SetLimits},
        {"get_lower_limit", Joint_GetLowerLimit},
        {"get_upper_limit", Joint_GetUpperLimit},
        {"enable_motor", Joint_EnableMotor},
        {"is_motor_enabled", Joint_IsMotorEnabled},
        {"set_motor_speed", Joint_SetMotorSpeed},
        {"get_motor_speed", Joint_GetMotorSpeed},
        {"set_max_motor_force", Joint_SetMaxMotorForce},
        {"get_max_motor_force", Joint_GetMaxMotorForce},
        {"get_motor_force", Joint_GetMotorForce},
        {"set_max_motor_torque", Joint_SetMaxMotorTorque},
        {"get_max_motor_torque", Joint_GetMaxMotorTorque},
        {"get_motor_torque", Joint_GetMotorTorque},
        {"set_max_force", Joint_SetMaxForce},
        {"get_max_force", Joint_GetMaxForce},
        {"set_max_torque", Joint_SetMaxTorque},
        {"get_max_torque", Joint_GetMaxTorque},
        {"set_max_length", Joint_SetMaxLength},
        {"get_max_length", Joint_GetMaxLength},
        {"get_limit_state", Joint_GetLimitState},
        {"get_ground_anchor_a", Joint_GetGroundAnchorA},
        {"get_ground_anchor_b", Joint_GetGroundAnchorB},
        {"get_length_a", Joint_GetLengthA},
        {"get_length_b", Joint_GetLengthB},
        {"set_ratio", Joint_SetRatio},
        {"get_ratio", Joint_GetRatio},
        {"get_joint1", Joint_GetJoint1},
        {"get_joint2", Joint_GetJoint2},
        {"get_reaction_force", Joint_GetReactionForce},
        {"get_reaction_torque", Joint_GetReactionTorque},
        {0, 0},
    };

    // The table is static and ends with a {0, 0} entry, so the caller can walk it without a count
    // and may keep the pointer.
    const luaL_Reg* GetBox2DJointAccessors()
    {
        return JOINT_ACCESSORS;
    }
}
