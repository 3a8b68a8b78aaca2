// The shared physics records, the 2D context and the hull sets of tile
// sources. The 3D context is in physics_3d.cpp.
#include <qesdk/physics/physics.h>
#include <qesdk/ylib/log.h>

#include <new>
#include <stdlib.h>
#include <string.h>

namespace qePhysics
{
    struct Context2D
    {
        ContextParams m_Params;
        uint32_t      m_WorldCount;
    };

    ContextParams::ContextParams()
    {
        memset(this, 0, sizeof(*this));
        m_Gravity[1] = -10.0f;
        m_WorldCount = 4;
        m_Scale = 1.0f;
        m_VelocityThreshold = 1.0f;
    }

    WorldParams::WorldParams()
    : m_WorldMin(-1000.0f, -1000.0f, -1000.0f)
    , m_WorldMax(1000.0f, 1000.0f, 1000.0f)
    , m_GetWorldTransformCallback(0)
    , m_SetWorldTransformCallback(0)
    , m_MaxCollisionObjectsCount(0)
    {
    }

    CollisionObjectParams::CollisionObjectParams()
    {
        memset(this, 0, sizeof(*this));
        m_Type = COLLISION_OBJECT_TYPE_DYNAMIC;
        m_Mass = 1.0f;
        m_Friction = 0.5f;
        m_Group = 1;
        m_Mask = 1;
        m_Enabled = 1;
    }

    StepCallbacks::StepCallbacks()
    {
        memset(this, 0, sizeof(*this));
    }

    RayCastRequest::RayCastRequest()
    : m_IgnoredUserData((void*)~(uintptr_t)0)
    , m_UserData(0)
    , m_Mask(0xffff)
    , m_ReturnAllResults(0)
    , m_UserId(0)
    {
    }

    RayCastResult::RayCastResult()
    : m_Fraction(1.0f)
    , m_CollisionObjectUserData(0)
    , m_CollisionObjectGroup(0)
    , m_Hit(0)
    {
    }

    ConnectJointParams::ConnectJointParams()
    {
        memset(this, 0, sizeof(*this));
    }

    DebugCallbacks::DebugCallbacks()
    {
        memset(this, 0, sizeof(*this));
        m_Alpha = 1.0f;
        m_Scale = 1.0f;
        m_DetailLevel = 1.0f;
    }

    HContext2D NewContext2D(const ContextParams& params)
    {
        Context2D* context = new (std::nothrow) Context2D();
        if (context)
            context->m_Params = params;
        return context;
    }

    void DeleteContext2D(HContext2D context)
    {
        if (!context)
            return;
        if (context->m_WorldCount > 0)
            qeLogWarning("Deleting %ud 2d worlds since the context is deleted.", context->m_WorldCount);
        delete context;
    }

    const ContextParams* GetParams2D(HContext2D context)
    {
        return context ? &context->m_Params : 0;
    }

    uint32_t GetWorldCount2D(HContext2D context)
    {
        return context ? context->m_WorldCount : 0;
    }

    HullSet2D* NewHullSet2D(HContext2D context, const float* points, uint32_t point_count, const Hull2D* hulls, uint32_t hull_count)
    {
        (void)context;
        HullSet2D* hull_set = (HullSet2D*)calloc(1, sizeof(HullSet2D));
        if (!hull_set)
            return 0;
        // calloc of 0 elements may answer null: keep the arrays null then.
        size_t points_size = sizeof(float) * 2 * (size_t)point_count;
        size_t hulls_size = sizeof(Hull2D) * (size_t)hull_count;
        hull_set->m_Points = point_count ? (float*)malloc(points_size) : 0;
        hull_set->m_Hulls = hull_count ? (Hull2D*)malloc(hulls_size) : 0;
        if ((point_count && !hull_set->m_Points) || (hull_count && !hull_set->m_Hulls))
        {
            FreeHullSet2D(hull_set);
            return 0;
        }
        if (point_count)
            memcpy(hull_set->m_Points, points, points_size);
        if (hull_count)
            memcpy(hull_set->m_Hulls, hulls, hulls_size);
        hull_set->m_PointCount = point_count;
        hull_set->m_HullCount = hull_count;
        return hull_set;
    }

    void FreeHullSet2D(HullSet2D* hull_set)
    {
        if (!hull_set)
            return;
        free(hull_set->m_Points);
        free(hull_set->m_Hulls);
        free(hull_set);
    }
}
