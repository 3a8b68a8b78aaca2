// 2D joints over Box2D's distance, revolute, prismatic, weld and wheel joints.
//
// Box2D here describes springs by stiffness and damping, which depend on the
// bodies' masses; each joint's user data points at a record that keeps the
// frequency, damping ratio and maximum length as given, so they read back
// exactly as written.
#include "physics_2d_private.h"

#include <qesdk/ylib/log.h>

#include <float.h>
#include <initializer_list>
#include <math.h>
#include <new>

namespace qePhysics
{
    // One record per joint, made in CreateJoint2D and owned through the joint's user data until
    // JointDestroyed2D frees it. Values are kept unscaled, in the caller's units. Spring, weld and
    // wheel joints use the frequency and damping ratio, fixed joints the maximum length; the
    // fields a type does not use stay zero.
    struct Joint2D
    {
        float m_FrequencyHz;
        float m_DampingRatio;
        float m_MaxLength;   // fixed joints, world units
    };

    // GetUserData is not a const method in Box2D, hence the cast; it lets the const readers share
    // this one lookup.
    static Joint2D* RecordOf(const b2Joint* joint)
    {
        return (Joint2D*)const_cast<b2Joint*>(joint)->GetUserData().pointer;
    }

    // Must run while the joint is still alive, since the record is reached through it. Clearing
    // the pointer makes a second call harmless, as deleting null does nothing.
    void JointDestroyed2D(b2Joint* joint)
    {
        delete RecordOf(joint);
        joint->GetUserData().pointer = 0;
    }

    static bool Finite(float v)
    {
        // NaN is the one value not equal to itself, and an infinity fails the FLT_MAX comparison,
        // so both are refused.
        return v == v && fabsf(v) <= FLT_MAX;
    }

    static bool FiniteAll(std::initializer_list<float> values)
    {
        for (float v : values)
        {
            if (!Finite(v))
                return false;
        }
        return true;
    }

    // What Box2D would assert on or what makes a joint meaningless.
    static bool CheckParams(uint32_t type, const ConnectJointParams& p)
    {
        // A type without a case passes as valid; both callers turn away types from
        // JOINT_TYPE_COUNT up before they get here.
        bool ok = true;
        switch (type)
        {
        case JOINT_TYPE_SPRING:
        {
            const auto& s = p.m_SpringJointParams;
            // Zero is allowed for all three: a frequency of 0 asks for a rod rather than a spring,
            // and Box2D raises a zero length to its own small minimum.
            ok = FiniteAll({s.m_Length, s.m_FrequencyHz, s.m_DampingRatio}) && s.m_Length >= 0.0f && s.m_FrequencyHz >= 0.0f &&
                 s.m_DampingRatio >= 0.0f;
            break;
        }
        case JOINT_TYPE_FIXED:
            ok = Finite(p.m_FixedJointParams.m_MaxLength) && p.m_FixedJointParams.m_MaxLength >= 0.0f;
            break;
        case JOINT_TYPE_HINGE:
        {
            const auto& h = p.m_HingeJointParams;
            ok = FiniteAll({h.m_ReferenceAngle, h.m_LowerAngle, h.m_UpperAngle, h.m_MaxMotorTorque, h.m_MotorSpeed});
            // Limits are compared only once they are known to be finite, and even when the joint's
            // limit is switched off, because they are handed to Box2D either way and it asserts on
            // reversed ones. Equal limits pass. The early return keeps the general message below
            // from being logged as well.
            if (ok && h.m_LowerAngle > h.m_UpperAngle)
            {
                qeLogError("Joint limits are out of order: lower %f is above upper %f.", h.m_LowerAngle, h.m_UpperAngle);
                return false;
            }
            break;
        }
        case JOINT_TYPE_SLIDER:
        {
            const auto& s = p.m_SliderJointParams;
            // The axis needs a direction, not unit length: (3, 4) has a squared length of 25 and
            // passes, while (0, 0) is refused. Only x and y count; the third component is not
            // looked at.
            ok = FiniteAll({s.m_LocalAxisA[0], s.m_LocalAxisA[1], s.m_ReferenceAngle, s.m_LowerTranslation,
                            s.m_UpperTranslation, s.m_MaxMotorForce, s.m_MotorSpeed}) &&
                 s.m_LocalAxisA[0] * s.m_LocalAxisA[0] + s.m_LocalAxisA[1] * s.m_LocalAxisA[1] > 0.0f;
            if (ok && s.m_LowerTranslation > s.m_UpperTranslation)
            {
                qeLogError("Joint limits are out of order: lower %f is above upper %f.", s.m_LowerTranslation,
                           s.m_UpperTranslation);
                return false;
            }
            break;
        }
        case JOINT_TYPE_WELD:
        {
            const auto& w = p.m_WeldJointParams;
            ok = FiniteAll({w.m_ReferenceAngle, w.m_FrequencyHz, w.m_DampingRatio}) && w.m_FrequencyHz >= 0.0f;
            break;
        }
        case JOINT_TYPE_WHEEL:
        {
            const auto& w = p.m_WheelJointParams;
            // As for the slider, the axis must not be zero. A frequency of zero is valid and means
            // that no stiffness is worked out.
            ok = FiniteAll({w.m_LocalAxisA[0], w.m_LocalAxisA[1], w.m_MaxMotorTorque, w.m_MotorSpeed, w.m_FrequencyHz,
                            w.m_DampingRatio}) &&
                 w.m_LocalAxisA[0] * w.m_LocalAxisA[0] + w.m_LocalAxisA[1] * w.m_LocalAxisA[1] > 0.0f && w.m_FrequencyHz >= 0.0f;
            break;
        }
        }
        if (!ok)
            qeLogError("Joint parameters of type %u hold a negative, zero-axis or not finite value.", type);
        return ok;
    }

    // Every joint definition names its two bodies, their local anchors and the record.
    template <typename Def>
    static void SetJointEnds(Def& def, b2Body* body_a, b2Body* body_b, const b2Vec2& local_a, const b2Vec2& local_b,
                             bool collide_connected, Joint2D* record)
    {
        // A template, because Box2D's base joint definition has no local anchors; each concrete
        // definition declares its own. The anchors must already be in physics units.
        def.bodyA = body_a;
        def.bodyB = body_b;
        def.localAnchorA = local_a;
        def.localAnchorB = local_b;
        def.collideConnected = collide_connected;
        // Set before CreateJoint, which copies the user data into the joint, so the joint carries
        // its record from the start.
        def.userData.pointer = (uintptr_t)record;
    }

    // Lets ApplySoftness serve both joints that use it: the weld passes b2AngularStiffness, the
    // wheel b2LinearStiffness.
    typedef void (*StiffnessFn)(float& stiffness, float& damping, float frequency_hz, float damping_ratio, const b2Body* body_a,
                                const b2Body* body_b);

    // Weld and wheel joints are rigid at frequency zero; the record keeps what was asked.
    template <typename Joint>
    static void ApplySoftness(Joint* j, Joint2D* record, float frequency_hz, float damping_ratio, StiffnessFn stiffness_of)
    {
        // Stored before the zero test, so a damping ratio given along with frequency 0 still reads
        // back as written.
        record->m_FrequencyHz = frequency_hz;
        record->m_DampingRatio = damping_ratio;
        float stiffness = 0.0f, damping = 0.0f;
        // The result depends on the bodies' masses at this moment; a later change of mass does not
        // reach the joint until its parameters are set again. At frequency 0 both values stay
        // zero, which clears any softness set earlier.
        if (frequency_hz > 0.0f)
            stiffness_of(stiffness, damping, frequency_hz, damping_ratio, j->GetBodyA(), j->GetBodyB());
        j->SetStiffness(stiffness);
        j->SetDamping(damping);
    }

    // A spring of frequency 0 is a rod: Box2D's distance joint without
    // stiffness holds nothing unless its limits pin the length.
    static void ApplySpring(b2DistanceJoint* joint, float length, float frequency, float damping_ratio)
    {
        float stiffness = 0.0f, damping = 0.0f;
        // As an example, two bodies of mass 2 act as a single mass of 1; at 1 Hz with a damping
        // ratio of 0.5 that gives a stiffness of about 39.5 and a damping of about 6.28.
        if (frequency > 0.0f)
            b2LinearStiffness(stiffness, damping, frequency, damping_ratio, joint->GetBodyA(), joint->GetBodyB());
        // Comes before the limits because the rod branch reads the length back. The length is in
        // physics units, scaled by the caller.
        joint->SetLength(length);
        if (frequency > 0.0f)
        {
            // Box2D only lets a distance joint act as a spring while its minimum is below its
            // maximum. Opening the range here also frees a joint that was a rod before.
            joint->SetMinLength(0.0f);
            joint->SetMaxLength(FLT_MAX);
        }
        else
        {
            // Box2D clamps the minimum to the maximum and the maximum to the
            // minimum: open the range before closing it on the length.
            joint->SetMaxLength(FLT_MAX);
            // Reads the length from the joint instead of using the argument, as Box2D may have
            // raised a very short one. Without the opened range, a rod going from 3 to 5 would
            // have its new minimum clamped to the old maximum of 3.
            joint->SetMinLength(joint->GetLength());
            joint->SetMaxLength(joint->GetLength());
        }
        joint->SetStiffness(stiffness);
        joint->SetDamping(damping);
    }

    // Returns 0 on failure. Every check comes before the record is allocated, so no refused call
    // has a record to free. Anchors are local to each object and in world units; their z is
    // ignored.
    HJoint2D CreateJoint2D(HWorld2D world, HCollisionObject2D object_a, const qeVMath::Vector3& anchor_a,
                           HCollisionObject2D object_b, const qeVMath::Vector3& anchor_b, uint32_t type,
                           const ConnectJointParams& params)
    {
        if (type >= JOINT_TYPE_COUNT)
            return 0;
        CollisionObject2D* a = (CollisionObject2D*)object_a;
        CollisionObject2D* b = (CollisionObject2D*)object_b;
        // The null tests come first because the world comparisons read through both pointers.
        // Box2D itself asserts that a joint's two bodies differ.
        if (!a || !b || a->m_World != world || b->m_World != world || a == b)
        {
            qeLogError("A joint needs two different collision objects of the world it is made in.");
            return 0;
        }
        // Box2D makes no joint while it is stepping and would return null, leaving the new record
        // without an owner.
        if (world->m_World.IsLocked())
        {
            qeLogError("Joints can not be made while the physics world steps.");
            return 0;
        }
        if (!FiniteAll({anchor_a.x, anchor_a.y, anchor_b.x, anchor_b.y}))
        {
            qeLogError("Joint anchors must be finite.");
            return 0;
        }
        // CheckParams has already logged the reason, so nothing is added here.
        if (!CheckParams(type, params))
            return 0;
        // The parentheses zero the record, so fields the joint type does not set read as 0 and not
        // as leftover memory.
        Joint2D* record = new (std::nothrow) Joint2D();
        if (!record)
            return 0;
        float scale = world->m_Context->m_Scale;
        b2Body* body_a = a->m_Body;
        b2Body* body_b = b->m_Body;
        b2Vec2 local_a(anchor_a.x * scale, anchor_a.y * scale);
        b2Vec2 local_b(anchor_b.x * scale, anchor_b.y * scale);
        b2Joint* joint = 0;
        switch (type)
        {
        case JOINT_TYPE_SPRING:
        case JOINT_TYPE_FIXED:
        {
            b2DistanceJointDef def;
            if (type == JOINT_TYPE_SPRING)
            {
                record->m_FrequencyHz = params.m_SpringJointParams.m_FrequencyHz;
                record->m_DampingRatio = params.m_SpringJointParams.m_DampingRatio;
                def.length = params.m_SpringJointParams.m_Length * scale;
            }
            else
            {
                // A rope: anything up to the maximum length, no spring.
                record->m_MaxLength = params.m_FixedJointParams.m_MaxLength;
                // With a scale of 0.02, a maximum length of 100 becomes 2 physics units here,
                // while the record keeps 100. The record spares GetJointParams2D the rounding of a
                // trip through the scale and Box2D's own minimum length.
                def.length = def.maxLength = params.m_FixedJointParams.m_MaxLength * scale;
                def.minLength = 0.0f;
            }
            SetJointEnds(def, body_a, body_b, local_a, local_b, params.m_CollideConnected, record);
            joint = world->m_World.CreateJoint(&def);
            // Works on the finished joint so that creation and SetJointParams2D share one routine
            // for choosing between rod and spring. A fixed joint skips it and keeps the limits
            // given in the definition.
            if (type == JOINT_TYPE_SPRING)
                ApplySpring((b2DistanceJoint*)joint, def.length, record->m_FrequencyHz, record->m_DampingRatio);
            break;
        }
        case JOINT_TYPE_HINGE:
        {
            const auto& h = params.m_HingeJointParams;
            b2RevoluteJointDef def;
            SetJointEnds(def, body_a, body_b, local_a, local_b, params.m_CollideConnected, record);
            // Angles carry no length, so they go to Box2D unscaled.
            def.referenceAngle = h.m_ReferenceAngle;
            def.enableLimit = h.m_EnableLimit;
            def.lowerAngle = h.m_LowerAngle;
            def.upperAngle = h.m_UpperAngle;
            def.enableMotor = h.m_EnableMotor;
            def.motorSpeed = h.m_MotorSpeed;
            def.maxMotorTorque = h.m_MaxMotorTorque;
            joint = world->m_World.CreateJoint(&def);
            break;
        }
        case JOINT_TYPE_SLIDER:
        {
            const auto& s = params.m_SliderJointParams;
            b2PrismaticJointDef def;
            SetJointEnds(def, body_a, body_b, local_a, local_b, params.m_CollideConnected, record);
            def.localAxisA.Set(s.m_LocalAxisA[0], s.m_LocalAxisA[1]);
            def.referenceAngle = s.m_ReferenceAngle;
            def.enableLimit = s.m_EnableLimit;
            // The limits are distances along the axis and need the scale, unlike the reference
            // angle and the axis.
            def.lowerTranslation = s.m_LowerTranslation * scale;
            def.upperTranslation = s.m_UpperTranslation * scale;
            def.enableMotor = s.m_EnableMotor;
            def.maxMotorForce = s.m_MaxMotorForce * scale;
            def.motorSpeed = s.m_MotorSpeed;
            joint = world->m_World.CreateJoint(&def);
            break;
        }
        case JOINT_TYPE_WELD:
        {
            const auto& w = params.m_WeldJointParams;
            record->m_FrequencyHz = w.m_FrequencyHz;
            record->m_DampingRatio = w.m_DampingRatio;
            b2WeldJointDef def;
            SetJointEnds(def, body_a, body_b, local_a, local_b, params.m_CollideConnected, record);
            def.referenceAngle = w.m_ReferenceAngle;
            // At frequency 0 the definition keeps its default zero stiffness and damping, which
            // Box2D treats as a rigid weld. The angular form is used because a weld's softness
            // acts on rotation.
            if (w.m_FrequencyHz > 0.0f)
                b2AngularStiffness(def.stiffness, def.damping, w.m_FrequencyHz, w.m_DampingRatio, body_a, body_b);
            joint = world->m_World.CreateJoint(&def);
            break;
        }
        case JOINT_TYPE_WHEEL:
        {
            const auto& w = params.m_WheelJointParams;
            record->m_FrequencyHz = w.m_FrequencyHz;
            record->m_DampingRatio = w.m_DampingRatio;
            b2WheelJointDef def;
            SetJointEnds(def, body_a, body_b, local_a, local_b, params.m_CollideConnected, record);
            def.localAxisA.Set(w.m_LocalAxisA[0], w.m_LocalAxisA[1]);
            def.enableMotor = w.m_EnableMotor;
            def.maxMotorTorque = w.m_MaxMotorTorque;
            def.motorSpeed = w.m_MotorSpeed;
            // No travel limits are read from the parameters, so movement along the axis has no end
            // stops.
            def.enableLimit = false;
            // The linear form, unlike the weld's, because a wheel's spring acts along the axis.
            if (w.m_FrequencyHz > 0.0f)
                b2LinearStiffness(def.stiffness, def.damping, w.m_FrequencyHz, w.m_DampingRatio, body_a, body_b);
            joint = world->m_World.CreateJoint(&def);
            break;
        }
        }
        return joint;
    }

    void DeleteJoint2D(HWorld2D world, HJoint2D handle)
    {
        b2Joint* joint = (b2Joint*)handle;
        if (!joint)
            return;
        // The record goes first: DestroyJoint releases the joint, and the record could no longer
        // be reached through it.
        JointDestroyed2D(joint);
        world->m_World.DestroyJoint(joint);
    }

    // The type must be the one the joint was made with, as it decides which Box2D class the handle
    // is cast to, and the handle must not be null. Fills m_CollideConnected and the part for that
    // type, and leaves the other parts alone.
    bool GetJointParams2D(HWorld2D world, HJoint2D handle, uint32_t type, ConnectJointParams& params)
    {
        if (type >= JOINT_TYPE_COUNT)
            return false;
        b2Joint* joint = (b2Joint*)handle;
        const Joint2D* record = RecordOf(joint);
        float inv_scale = world->m_Context->m_InvScale;
        params.m_CollideConnected = joint->GetCollideConnected();
        switch (type)
        {
        case JOINT_TYPE_SPRING:
        {
            const b2DistanceJoint* j = (const b2DistanceJoint*)joint;
            // The length is read from Box2D and scaled back, so it can differ slightly from the
            // one given, for instance when Box2D raised a zero length. Frequency and damping ratio
            // come from the record because Box2D holds only the stiffness and damping derived from
            // them.
            params.m_SpringJointParams.m_Length = j->GetLength() * inv_scale;
            params.m_SpringJointParams.m_FrequencyHz = record->m_FrequencyHz;
            params.m_SpringJointParams.m_DampingRatio = record->m_DampingRatio;
            break;
        }
        case JOINT_TYPE_FIXED:
            // No scaling: the record already holds world units.
            params.m_FixedJointParams.m_MaxLength = record->m_MaxLength;
            break;
        case JOINT_TYPE_HINGE:
        {
            const b2RevoluteJoint* j = (const b2RevoluteJoint*)joint;
            auto& h = params.m_HingeJointParams;
            // Angle and speed are the joint's current state, reported for reading only;
            // SetJointParams2D does not apply them.
            h.m_JointAngle = j->GetJointAngle();
            h.m_JointSpeed = j->GetJointSpeed();
            h.m_ReferenceAngle = j->GetReferenceAngle();
            h.m_LowerAngle = j->GetLowerLimit();
            h.m_UpperAngle = j->GetUpperLimit();
            h.m_MaxMotorTorque = j->GetMaxMotorTorque() * inv_scale;
            h.m_MotorSpeed = j->GetMotorSpeed();
            h.m_EnableLimit = j->IsLimitEnabled();
            h.m_EnableMotor = j->IsMotorEnabled();
            break;
        }
        case JOINT_TYPE_SLIDER:
        {
            const b2PrismaticJoint* j = (const b2PrismaticJoint*)joint;
            auto& s = params.m_SliderJointParams;
            s.m_JointTranslation = j->GetJointTranslation();
            s.m_JointSpeed = j->GetJointSpeed();
            // Box2D normalises a slider's axis when the joint is made, so an axis given as (3, 4)
            // reads back as (0.6, 0.8).
            s.m_LocalAxisA[0] = j->GetLocalAxisA().x;
            s.m_LocalAxisA[1] = j->GetLocalAxisA().y;
            s.m_LocalAxisA[2] = 0.0f;
            s.m_ReferenceAngle = j->GetReferenceAngle();
            s.m_EnableLimit = j->IsLimitEnabled();
            s.m_LowerTranslation = j->GetLowerLimit() * inv_scale;
            s.m_UpperTranslation = j->GetUpperLimit() * inv_scale;
            s.m_EnableMotor = j->IsMotorEnabled();
            s.m_MaxMotorForce = j->GetMaxMotorForce() * inv_scale;
            s.m_MotorSpeed = j->GetMotorSpeed();
            break;
        }
        case JOINT_TYPE_WELD:
        {
            const b2WeldJoint* j = (const b2WeldJoint*)joint;
            params.m_WeldJointParams.m_ReferenceAngle = j->GetReferenceAngle();
            params.m_WeldJointParams.m_FrequencyHz = record->m_FrequencyHz;
            params.m_WeldJointParams.m_DampingRatio = record->m_DampingRatio;
            break;
        }
        case JOINT_TYPE_WHEEL:
        {
            const b2WheelJoint* j = (const b2WheelJoint*)joint;
            auto& w = params.m_WheelJointParams;
            w.m_JointTranslation = j->GetJointTranslation();
            // This is the wheel's rate of turning, not its speed along the axis.
            w.m_JointSpeed = j->GetJointAngularSpeed();
            w.m_LocalAxisA[0] = j->GetLocalAxisA().x;
            w.m_LocalAxisA[1] = j->GetLocalAxisA().y;
            w.m_LocalAxisA[2] = 0.0f;
            w.m_MaxMotorTorque = j->GetMaxMotorTorque() * inv_scale;
            w.m_MotorSpeed = j->GetMotorSpeed();
            w.m_EnableMotor = j->IsMotorEnabled();
            w.m_FrequencyHz = record->m_FrequencyHz;
            w.m_DampingRatio = record->m_DampingRatio;
            break;
        }
        }
        return true;
    }

    // The type must match the joint, as in GetJointParams2D. Checks run before anything is
    // written, so a refused call leaves both joint and record as they were. Reference angles,
    // local axes and m_CollideConnected are not applied: they keep the values the joint was made
    // with.
    bool SetJointParams2D(HWorld2D world, HJoint2D handle, uint32_t type, const ConnectJointParams& params)
    {
        if (type >= JOINT_TYPE_COUNT)
            return false;
        if (!CheckParams(type, params))
            return false;
        b2Joint* joint = (b2Joint*)handle;
        Joint2D* record = RecordOf(joint);
        float scale = world->m_Context->m_Scale;
        switch (type)
        {
        case JOINT_TYPE_SPRING:
        {
            const auto& s = params.m_SpringJointParams;
            record->m_FrequencyHz = s.m_FrequencyHz;
            record->m_DampingRatio = s.m_DampingRatio;
            // Can turn a rod into a spring and back, since ApplySpring resets the limits along
            // with the stiffness.
            ApplySpring((b2DistanceJoint*)joint, s.m_Length * scale, s.m_FrequencyHz, s.m_DampingRatio);
            break;
        }
        case JOINT_TYPE_FIXED:
        {
            b2DistanceJoint* j = (b2DistanceJoint*)joint;
            record->m_MaxLength = params.m_FixedJointParams.m_MaxLength;
            // The minimum has stayed at Box2D's smallest length since creation, so the maximum can
            // move up or down freely without opening the range first, as a rod needs.
            j->SetMaxLength(params.m_FixedJointParams.m_MaxLength * scale);
            j->SetLength(params.m_FixedJointParams.m_MaxLength * scale);
            break;
        }
        case JOINT_TYPE_HINGE:
        {
            const auto& h = params.m_HingeJointParams;
            b2RevoluteJoint* j = (b2RevoluteJoint*)joint;
            // Box2D asserts that the lower limit is not above the upper one; CheckParams has made
            // sure of that.
            j->SetLimits(h.m_LowerAngle, h.m_UpperAngle);
            j->SetMaxMotorTorque(h.m_MaxMotorTorque * scale);
            j->SetMotorSpeed(h.m_MotorSpeed);
            j->EnableLimit(h.m_EnableLimit);
            j->EnableMotor(h.m_EnableMotor);
            break;
        }
        case JOINT_TYPE_SLIDER:
        {
            const auto& s = params.m_SliderJointParams;
            b2PrismaticJoint* j = (b2PrismaticJoint*)joint;
            j->EnableLimit(s.m_EnableLimit);
            j->SetLimits(s.m_LowerTranslation * scale, s.m_UpperTranslation * scale);
            j->EnableMotor(s.m_EnableMotor);
            j->SetMaxMotorForce(s.m_MaxMotorForce * scale);
            j->SetMotorSpeed(s.m_MotorSpeed);
            break;
        }
        case JOINT_TYPE_WELD:
        {
            const auto& w = params.m_WeldJointParams;
            b2WeldJoint* j = (b2WeldJoint*)joint;
            // The record is updated inside ApplySoftness, so this case and the wheel's do not
            // write it themselves.
            ApplySoftness(j, record, w.m_FrequencyHz, w.m_DampingRatio, b2AngularStiffness);
            break;
        }
        case JOINT_TYPE_WHEEL:
        {
            const auto& w = params.m_WheelJointParams;
            b2WheelJoint* j = (b2WheelJoint*)joint;
            j->SetMaxMotorTorque(w.m_MaxMotorTorque * scale);
            j->SetMotorSpeed(w.m_MotorSpeed);
            j->EnableMotor(w.m_EnableMotor);
            ApplySoftness(j, record, w.m_FrequencyHz, w.m_DampingRatio, b2LinearStiffness);
            break;
        }
        }
        return true;
    }

    // inv_dt is one over the step time, because Box2D keeps the impulse of the last step and
    // multiplies it into a force: an impulse of 0.5 at 60 steps a second gives 30, before scaling.
    // The handle must not be null.
    bool GetJointReactionForce2D(HWorld2D world, HJoint2D handle, qeVMath::Vector3& force, float inv_dt)
    {
        b2Vec2 f = ((b2Joint*)handle)->GetReactionForce(inv_dt);
        float inv_scale = world->m_Context->m_InvScale;
        force = qeVMath::Vector3(f.x * inv_scale, f.y * inv_scale, 0.0f);
        return true;
    }

    // Takes inv_dt in the same way as the force. Spring and fixed joints give 0, since a Box2D
    // distance joint exerts no torque.
    bool GetJointReactionTorque2D(HWorld2D world, HJoint2D handle, float& torque, float inv_dt)
    {
        torque = ((b2Joint*)handle)->GetReactionTorque(inv_dt) * world->m_Context->m_InvScale;
        return true;
    }
}
