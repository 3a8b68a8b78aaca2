// Touching contacts turned into the step's collision and contact-point
// callbacks: the contact listener's solved contacts and the kinematic pass's
// pairs go through the same two functions.
#include "physics_2d_private.h"

namespace qePhysics
{
    // Works with or without contact geometry: a null manifold gives zero points and a zero normal,
    // while user data, groups, masses and velocity are still filled. Array entries from
    // m_PointCount on are left unwritten, so readers must stop there.
    void FillContactReport2D(ContactReport2D* report, const b2Fixture* a, const b2Fixture* b, const b2WorldManifold* manifold,
                             int32 point_count)
    {
        const b2Body* body_a = a->GetBody();
        const b2Body* body_b = b->GetBody();
        const CollisionObject2D* object_a = ObjectOfBody(body_a);
        const CollisionObject2D* object_b = ObjectOfBody(body_b);
        report->m_UserDataA = object_a ? object_a->m_UserData : 0;
        report->m_UserDataB = object_b ? object_b->m_UserData : 0;
        // Groups come from the fixtures, not the objects, so two fixtures of one body can report
        // different groups.
        report->m_GroupA = a->GetFilterData().categoryBits;
        report->m_GroupB = b->GetFilterData().categoryBits;
        report->m_MassA = MassOf(object_a);
        report->m_MassB = MassOf(object_b);
        // Velocity of B as seen from A, taken from the linear velocities alone; spin adds nothing.
        report->m_RelativeVelocity = body_b->GetLinearVelocity() - body_a->GetLinearVelocity();
        report->m_PointCount = manifold ? b2Min(point_count, (int32)b2_maxManifoldPoints) : 0;
        report->m_Normal.SetZero();
        if (report->m_PointCount > 0)
            report->m_Normal = manifold->normal;
        for (int32 i = 0; i < report->m_PointCount; ++i)
        {
            report->m_Points[i] = manifold->points[i];
            // Box2D separations are negative on overlap, so the sign flips: -0.02 becomes a depth
            // of 0.02.
            report->m_Depths[i] = -manifold->separations[i];
            // A caller with solved impulses must write them after this call, since it clears them.
            report->m_Impulses[i] = 0.0f;
        }
    }

    void ReportContact2D(const Context2D* context, const StepCallbacks& step, const ContactReport2D& report)
    {
        // Fires once per report, even one without points; the contact-point callback fires once
        // per point.
        if (step.m_CollisionCallback)
            step.m_CollisionCallback(report.m_UserDataA, report.m_GroupA, report.m_UserDataB, report.m_GroupB,
                                     step.m_CollisionUserData);
        if (!step.m_ContactPointCallback)
            return;
        float inv_scale = context->m_InvScale;
        ContactPointEvent event;
        // The normal is a direction, so unlike positions, velocity, depths and impulses it is not
        // scaled back to world units.
        event.m_Normal = qeVMath::Vector3(report.m_Normal.x, report.m_Normal.y, 0.0f);
        event.m_RelativeVelocity =
            qeVMath::Vector3(report.m_RelativeVelocity.x * inv_scale, report.m_RelativeVelocity.y * inv_scale, 0.0f);
        event.m_UserDataA = report.m_UserDataA;
        event.m_UserDataB = report.m_UserDataB;
        event.m_MassA = report.m_MassA;
        event.m_MassB = report.m_MassB;
        event.m_GroupA = report.m_GroupA;
        event.m_GroupB = report.m_GroupB;
        for (int32 i = 0; i < report.m_PointCount; ++i)
        {
            qeVMath::Vector3 point(report.m_Points[i].x * inv_scale, report.m_Points[i].y * inv_scale, 0.0f);
            event.m_PositionA = point;
            event.m_PositionB = point;
            event.m_Distance = report.m_Depths[i] * inv_scale;
            event.m_AppliedImpulse = report.m_Impulses[i] * inv_scale;
            step.m_ContactPointCallback(event, step.m_ContactPointUserData, (uint32_t)i);
        }
    }
}
