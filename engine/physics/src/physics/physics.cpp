// The physics contexts: their parameters and the count of worlds made in them.
#include <qesdk/physics/physics.h>
#include <qesdk/ylib/log.h>

#include <new>
#include <stdlib.h>
#include <string.h>

namespace qePhysics
{
    struct Context3D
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

    HContext3D NewContext3D(const ContextParams& params)
    {
        Context3D* context = new (std::nothrow) Context3D();
        if (context)
            context->m_Params = params;
        return context;
    }

    void DeleteContext3D(HContext3D context)
    {
        if (!context)
            return;
        if (context->m_WorldCount > 0)
            qeLogWarning("Deleting %ud 3d worlds since the context is deleted.", context->m_WorldCount);
        delete context;
    }

    const ContextParams* GetParams3D(HContext3D context)
    {
        return context ? &context->m_Params : 0;
    }

    uint32_t GetWorldCount3D(HContext3D context)
    {
        return context ? context->m_WorldCount : 0;
    }
}
