// Ray casts against a 3D world: queued for the next step, or at once.
#include "physics_3d_private.h"

#include <qesdk/ylib/log.h>
#include "ylib/profile.h"

#include <algorithm>

namespace qePhysics
{
    // Checks and queues ray requests, and casts rays through Bullet with the hits turned back into
    // game units. RequestRayCast3D only stores a request, and its array keeps a fixed capacity, so
    // a full one refuses instead of growing. RayCast3D casts at once, and FillResult builds each
    // result from what Bullet's callback gathered.
    bool RequestRayCast3D(HWorld3D world, const RayCastRequest& request)
    {
        if (world->m_RayCastRequests.Full())
        {
            qeLogWarning("Ray cast query buffer is full (%d), ignoring request.", (int)world->m_RayCastRequests.Capacity());
            return false;
        }
        btVector3 from(request.m_From.x, request.m_From.y, request.m_From.z);
        btVector3 to(request.m_To.x, request.m_To.y, request.m_To.z);
        // Written as a negated test so that a NaN coordinate, which fails every comparison, is
        // refused too.
        if (!(from.distance2(to) > 0.0f))
        {
            qeLogWarning("Ray had 0 length when ray casting, ignoring request.");
            return false;
        }
        world->m_RayCastRequests.Push(request);
        return true;
    }

    static void FillResult(RayCastResult& result, float fraction, const btVector3& point, const btVector3& normal,
                           const btCollisionObject* object, float inv_scale)
    {
        // Starts from a fresh result so that nothing survives from an earlier use of the slot.
        result = RayCastResult();
        result.m_Hit = 1;
        result.m_Fraction = fraction;
        result.m_Position = FromBt(point, inv_scale);
        result.m_Normal = FromBt(normal, 1.0f);
        result.m_CollisionObjectUserData = object->getUserPointer();
        result.m_CollisionObjectGroup = GetFilterGroup3D(object);
    }

    void RayCast3D(HWorld3D world, const RayCastRequest& request, qeArray<RayCastResult>& results)
    {
        QE_PROFILE_SCOPE("RayCast3D");
        HContext3D context = world->m_Context;
        btVector3 from = ToBt(request.m_From, context->m_Scale);
        btVector3 to = ToBt(request.m_To, context->m_Scale);
        // Checked again because scaling can shrink a tiny ray to nothing: a length of 1e-21 at a
        // scale of 0.01 squares to about 1e-46, which is zero in single precision.
        if (!(from.distance2(to) > 0.0f))
        {
            qeLogWarning("Ray had 0 length when ray casting after applying physics scale, ignoring request.");
            return;
        }
        if (request.m_ReturnAllResults)
        {
            AllHitsRayResultCallback3D ray(from, to, request.m_Mask, request.m_IgnoredUserData);
            world->m_DynamicsWorld->rayTest(from, to, ray);
            uint32_t count = (uint32_t)ray.m_collisionObjects.size();
            if (results.Capacity() < count)
                results.SetCapacity(count);
            results.SetSize(count);
            for (uint32_t i = 0; i < count; ++i)
                FillResult(results[i], ray.m_hitFractions[i], ray.m_hitPointWorld[i], ray.m_hitNormalWorld[i], ray.m_collisionObjects[i], context->m_InvScale);
            // Bullet does not report hits in order of distance, so they are sorted nearest first.
            std::sort(results.Begin(), results.End(),
                      [](const RayCastResult& a, const RayCastResult& b) { return a.m_Fraction < b.m_Fraction; });
            return;
        }
        ClosestRayResultCallback3D ray(from, to, request.m_Mask, request.m_IgnoredUserData);
        world->m_DynamicsWorld->rayTest(from, to, ray);
        // A miss leaves `results` as it was passed in, whereas the branch for all hits sets its
        // size to zero.
        if (!ray.hasHit())
            return;
        if (results.Full())
            results.OffsetCapacity(1);
        results.SetSize(1);
        FillResult(results[0], ray.m_closestHitFraction, ray.m_hitPointWorld, ray.m_hitNormalWorld, ray.m_collisionObject, context->m_InvScale);
    }
}
