// The shared physics records. The 2D context is in physics_2d.cpp, the 3D
// context in physics_3d.cpp.
#include <qesdk/physics/physics.h>

#include <string.h>

namespace qePhysics
{
    ContextParams::ContextParams()
    {
        // Must come before the assignments; a field not named below starts at 0.
        memset(this, 0, sizeof(*this));
        m_Gravity[1] = -10.0f;
        m_WorldCount = 4;
        m_Scale = 1.0f;
        m_VelocityThreshold = 1.0f;
    }

    // Null transform callbacks are valid: StepWorld2D then skips that direction of the transform
    // exchange.
    WorldParams::WorldParams()
    : m_WorldMin(-1000.0f, -1000.0f, -1000.0f)
    , m_WorldMax(1000.0f, 1000.0f, 1000.0f)
    , m_GetWorldTransformCallback(0)
    , m_SetWorldTransformCallback(0)
    , m_MaxCollisionObjectsCount(0)
    {
    }

    // Group and mask share bit 1, so two objects left at the defaults match each other (1 & 1 is
    // not 0).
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

    // The ignored user data starts with all bits set instead of null, so it does not equal the
    // user data of an object that has none.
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
        memset((void*)this, 0, sizeof(*this));
    }

    DebugCallbacks::DebugCallbacks()
    {
        memset(this, 0, sizeof(*this));
        m_Alpha = 1.0f;
        m_Scale = 1.0f;
        m_DetailLevel = 1.0f;
    }
}
