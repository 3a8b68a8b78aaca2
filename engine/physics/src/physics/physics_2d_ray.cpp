// 2D ray casts: queued requests answered in the step, and immediate casts.
#include "physics_2d_private.h"

#include <qesdk/ylib/log.h>

#include <algorithm>
#include <stdlib.h>

namespace qePhysics
{
    namespace
    {
        // Applies the hit rules to every fixture Box2D finds along one ray.
        class RayCastCollector : public b2RayCastCallback
        {
        public:
            // Box2D takes the return value as an instruction: -1 passes over this fixture, the
            // hit's fraction clips the ray there, and 1 goes on with the full length. Fixtures are
            // not reported in order of distance, so the clipping is what leaves the closest hit as
            // the last one accepted.
            float ReportFixture(b2Fixture* fixture, const b2Vec2& point, const b2Vec2& normal, float fraction) override
            {
                if (fixture->IsSensor())
                    return -1.0f;
                const CollisionObject2D* object = ObjectOfBody(fixture->GetBody());
                void* user_data = object ? object->m_UserData : 0;
                // A body without an object counts as having null user data, so a request whose
                // ignored value is null passes over it too.
                if (user_data == m_IgnoredUserData)
                    return -1.0f;
                const b2Filter& filter = fixture->GetFilterData();
                // The request's mask must share a bit with the fixture's category: category 4
                // answers mask 6 but not mask 3. A fixture whose own mask is 0 is never hit.
                if (!(filter.categoryBits & m_Mask) || filter.maskBits == 0)
                    return -1.0f;
                m_Result.m_Hit = 1;
                m_Result.m_Fraction = fraction;
                m_Result.m_CollisionObjectGroup = filter.categoryBits;
                m_Result.m_CollisionObjectUserData = user_data;
                // The normal is a direction and keeps its length; the position is a point in Box2D
                // units and has to be scaled back.
                m_Result.m_Normal = qeVMath::Vector3(normal.x, normal.y, 0.0f);
                m_Result.m_Position = qeVMath::Vector3(point.x * m_InvScale, point.y * m_InvScale, 0.0f);
                if (!m_ReturnAll)
                    return fraction;
                // Room is made in blocks of 32 before the push, so a ray with many hits does not
                // reallocate for each one.
                if (m_Results->Full())
                    m_Results->OffsetCapacity(32);
                m_Results->Push(m_Result);
                return 1.0f;
            }

            RayCastResult            m_Result;
            // Used only when m_ReturnAll is set; AnswerRayCasts2D leaves it null.
            qeArray<RayCastResult>*  m_Results = 0;
            void*                    m_IgnoredUserData = 0;
            float                    m_InvScale = 1.0f;
            uint16_t                 m_Mask = 0;
            bool                     m_ReturnAll = false;
        };

        b2Vec2 Scaled(const qeVMath::Vector3& v, float scale)
        {
            return b2Vec2(v.x * scale, v.y * scale);
        }
    }

    // Queues a copy for AnswerRayCasts2D. On false nothing is queued and the request's user data
    // has not been touched, so it stays with the caller.
    bool RequestRayCast2D(HWorld2D world, const RayCastRequest& request)
    {
        if (world->m_RayCastCount >= world->m_RayCastCapacity)
        {
            qeLogWarning("Ray cast query buffer is full (%d), ignoring request. See 'physics.ray_cast_limit_2d' in game.project",
                         (int)world->m_RayCastCapacity);
            return false;
        }
        float dx = request.m_To.x - request.m_From.x;
        float dy = request.m_To.y - request.m_From.y;
        // The negated comparison also refuses NaN coordinates, which a plain test for 0 would let
        // through. Only x and y count: (1, 2, 0) to (1, 2, 5) has no length here.
        if (!(dx * dx + dy * dy > 0.0f))
        {
            qeLogWarning("Ray had 0 length when ray casting, ignoring request.");
            return false;
        }
        world->m_RayCasts[world->m_RayCastCount++] = request;
        return true;
    }

    uint32_t GetRayCastQueueSize2D(HWorld2D world)
    {
        return world->m_RayCastCount;
    }

    // Appends to the results and leaves earlier entries alone; a refused ray or a miss adds
    // nothing.
    void RayCast2D(HWorld2D world, const RayCastRequest& request, qeArray<RayCastResult>& results)
    {
        float scale = world->m_Context->m_Scale;
        b2Vec2 from = Scaled(request.m_From, scale);
        b2Vec2 to = Scaled(request.m_To, scale);
        if (!(b2DistanceSquared(from, to) > 0.0f) || !from.IsValid() || !to.IsValid())
        {
            qeLogWarning("Ray had 0 length when ray casting after applying physics scale, ignoring request.");
            return;
        }
        RayCastCollector collector;
        collector.m_Results = &results;
        collector.m_IgnoredUserData = request.m_IgnoredUserData;
        collector.m_InvScale = world->m_Context->m_InvScale;
        collector.m_Mask = request.m_Mask;
        collector.m_ReturnAll = request.m_ReturnAllResults;
        // Marks where this ray's hits begin, so that the sort below does not mix them with entries
        // the caller already had.
        uint32_t first = results.Size();
        world->m_World.RayCast(&collector, from, to);
        if (request.m_ReturnAllResults)
        {
            std::sort(results.Begin() + first, results.End(),
                      [](const RayCastResult& a, const RayCastResult& b) { return a.m_Fraction < b.m_Fraction; });
        }
        else if (collector.m_Result.m_Hit)
        {
            if (results.Full())
                results.OffsetCapacity(1);
            results.Push(collector.m_Result);
        }
    }

    // Without a callback nobody takes over the requests' user data, so it is freed here and must
    // come from malloc. With one, it is handed on inside the request and not freed here.
    void AnswerRayCasts2D(World2D* world, const StepCallbacks& step)
    {
        if (!step.m_RayCastCallback)
        {
            for (uint32_t i = 0; i < world->m_RayCastCount; ++i)
            {
                qeLogWarning("Ray cast requested without any response callback, skipped.");
                free(world->m_RayCasts[i].m_UserData);
            }
            world->m_RayCastCount = 0;
            return;
        }
        float scale = world->m_Context->m_Scale;
        RayCastCollector collector;
        collector.m_InvScale = world->m_Context->m_InvScale;
        for (uint32_t i = 0; i < world->m_RayCastCount; ++i)
        {
            const RayCastRequest& request = world->m_RayCasts[i];
            collector.m_IgnoredUserData = request.m_IgnoredUserData;
            collector.m_Mask = request.m_Mask;
            // The collector is shared by all requests, so a hit from the previous ray must be
            // cleared. The other result fields count only when this flag is set.
            collector.m_Result.m_Hit = 0;
            b2Vec2 from = Scaled(request.m_From, scale);
            b2Vec2 to = Scaled(request.m_To, scale);
            // Scaling can shrink a ray to nothing, which Box2D asserts on.
            if (b2DistanceSquared(from, to) > 0.0f && from.IsValid() && to.IsValid())
                world->m_World.RayCast(&collector, from, to);
            // Called for misses and for rays too short to cast as well, so that every queued
            // request gets its answer.
            step.m_RayCastCallback(collector.m_Result, request, step.m_RayCastUserData);
        }
        world->m_RayCastCount = 0;
    }

    // Drops pending requests unanswered, with their user data. Count and pointer are cleared,
    // which makes a second call harmless.
    void FreeRayCasts2D(World2D* world)
    {
        for (uint32_t i = 0; i < world->m_RayCastCount; ++i)
            free(world->m_RayCasts[i].m_UserData);
        world->m_RayCastCount = 0;
        delete[] world->m_RayCasts;
        world->m_RayCasts = 0;
    }
}
