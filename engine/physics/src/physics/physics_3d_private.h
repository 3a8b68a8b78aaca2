#pragma once
// The records behind the 3D handles and the Bullet classes the back end
// derives. Shared by the physics_3d*.cpp files only.
#include <qesdk/physics/physics_3d.h>

#include "overlap_cache.h"

#include <btBulletDynamicsCommon.h>
#include <BulletCollision/CollisionDispatch/btGhostObject.h>
#include <BulletCollision/Gimpact/btGImpactShape.h>

namespace qePhysics
{
    struct Context3D
    {
        qeArray<HWorld3D>  m_Worlds;                 // capacity fixed at the world count
        DebugCallbacks     m_DebugCallbacks;
        btVector3          m_Gravity;                // physics units; what new worlds start with
        qeMessage::HSocket m_Socket;                 // 0 when "@physics" existed before
        float              m_Scale;
        float              m_InvScale;
        float              m_ContactImpulseLimit;    // physics units
        float              m_TriggerEnterLimit;      // physics units
        uint32_t           m_RayCastLimit;
        uint32_t           m_TriggerOverlapCapacity;
        bool               m_AllowDynamicTransforms;
        ContextParams      m_Params;                 // as given, for GetParams3D
    };

    // Bullet's debug-draw interface turned into the context's draw-lines
    // callback and log lines. Reads the callbacks record at every call, so a
    // change of the context's record shows at once.
    class DebugDraw3D : public btIDebugDraw
    {
    public:
        explicit DebugDraw3D(const DebugCallbacks* callbacks) : m_Callbacks(callbacks), m_DebugMode(0) {}
        ~DebugDraw3D() override {}

        void drawLine(const btVector3& from, const btVector3& to, const btVector3& color) override;
        void drawContactPoint(const btVector3& point_on_b, const btVector3& normal_on_b, btScalar distance, int life_time, const btVector3& color) override;
        void reportErrorWarning(const char* warning) override;
        void draw3dText(const btVector3& location, const char* text) override;
        void setDebugMode(int mode) override { m_DebugMode = mode; }
        int  getDebugMode() const override { return m_DebugMode; }

        const DebugCallbacks* m_Callbacks;
        int                   m_DebugMode;
    };

    struct World3D
    {
        explicit World3D(const DebugCallbacks* callbacks) : m_DebugDraw(callbacks) {}

        OverlapCache                         m_TriggerOverlaps;
        qeArray<RayCastRequest>              m_RayCastRequests;    // capacity fixed at the context's limit
        DebugDraw3D                          m_DebugDraw;
        HContext3D                           m_Context;
        btDefaultCollisionConfiguration*     m_CollisionConfiguration;
        btCollisionDispatcher*               m_Dispatcher;
        btAxisSweep3*                        m_Broadphase;
        btSequentialImpulseConstraintSolver* m_Solver;
        btDiscreteDynamicsWorld*             m_DynamicsWorld;
        GetWorldTransformCallback            m_GetWorldTransform;
        SetWorldTransformCallback            m_SetWorldTransform;
        uint32_t                             m_MaxCollisionObjects; // the broad phase's handles
        bool                                 m_AllowDynamicTransforms;
    };

    // A rigid body's link to its game object through the world's callbacks.
    class MotionState3D : public btMotionState
    {
    public:
        MotionState3D(HContext3D context, void* user_data, GetWorldTransformCallback get, SetWorldTransformCallback set)
        : m_Context(context), m_UserData(user_data), m_GetWorldTransform(get), m_SetWorldTransform(set) {}
        ~MotionState3D() override {}

        void getWorldTransform(btTransform& transform) const override;
        void setWorldTransform(const btTransform& transform) override;

        HContext3D                m_Context;
        void*                     m_UserData;
        GetWorldTransformCallback m_GetWorldTransform;
        SetWorldTransformCallback m_SetWorldTransform;
    };

    struct CollisionObject3D
    {
        btCollisionObject*          m_Object;        // a rigid body, or a ghost object for a trigger
        qeArray<btCollisionShape*>  m_OwnedShapes;   // copies made and shapes handed over; deleted with the object
        uint16_t                    m_Group;
        uint16_t                    m_Mask;
    };

    // Triangles shared by a mesh shape and its copies.
    struct MeshGeometry3D
    {
        float*    m_Vertices;      // x, y, z per vertex, physics units
        uint32_t* m_Indices;       // three per triangle
        uint32_t  m_VertexCount;
        uint32_t  m_IndexCount;
        uint32_t  m_RefCount;
    };

    // One counted reference to a geometry and Bullet's view of it.
    struct MeshInterface3D
    {
        explicit MeshInterface3D(MeshGeometry3D* geometry);   // takes a reference
        MeshInterface3D(const MeshInterface3D& other);       // another reference, same scaling
        ~MeshInterface3D();                                  // releases the reference
        MeshInterface3D& operator=(const MeshInterface3D&) = delete;

        MeshGeometry3D*            m_Geometry;
        btTriangleIndexVertexArray m_Array;
    };

    // The member is built before the Bullet base that reads it.
    struct MeshInterfaceHolder3D
    {
        explicit MeshInterfaceHolder3D(MeshGeometry3D* geometry) : m_Interface(geometry) {}
        explicit MeshInterfaceHolder3D(const MeshInterface3D& other) : m_Interface(other) {}
        MeshInterface3D m_Interface;
    };

    class BvhMeshShape3D : private MeshInterfaceHolder3D, public btBvhTriangleMeshShape
    {
    public:
        template <typename T>
        explicit BvhMeshShape3D(const T& source)
        : MeshInterfaceHolder3D(source), btBvhTriangleMeshShape(&m_Interface.m_Array, true, true) {}
        ~BvhMeshShape3D() override {}
        const MeshInterface3D& Interface() const { return m_Interface; }
    };

    class GImpactMeshShape3D : private MeshInterfaceHolder3D, public btGImpactMeshShape
    {
    public:
        template <typename T>
        explicit GImpactMeshShape3D(const T& source)
        : MeshInterfaceHolder3D(source), btGImpactMeshShape(&m_Interface.m_Array) {}
        ~GImpactMeshShape3D() override {}
        const MeshInterface3D& Interface() const { return m_Interface; }
    };

    // Bullet's ray callbacks, passing over triggers and the caster's own
    // objects: ray group all ones, the request's mask.
    template <typename Base>
    struct FilteredRayCallback3D : public Base
    {
        FilteredRayCallback3D(const btVector3& from, const btVector3& to, uint16_t mask, void* ignored_user_data)
        : Base(from, to), m_IgnoredUserData(ignored_user_data)
        {
            this->m_collisionFilterGroup = -1;
            this->m_collisionFilterMask = mask;
        }

        btScalar addSingleResult(btCollisionWorld::LocalRayResult& result, bool normal_in_world_space) override
        {
            const btCollisionObject* object = result.m_collisionObject;
            if (object->getUserPointer() == m_IgnoredUserData
                || (object->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE) != 0)
                return 1.0f;
            return Base::addSingleResult(result, normal_in_world_space);
        }

        void* m_IgnoredUserData;
    };

    typedef FilteredRayCallback3D<btCollisionWorld::ClosestRayResultCallback> ClosestRayResultCallback3D;
    typedef FilteredRayCallback3D<btCollisionWorld::AllHitsRayResultCallback> AllHitsRayResultCallback3D;

    // Conversions between the engine's vectors and Bullet's.
    inline btVector3 ToBt(const qeVMath::Vector3& v, float scale) { return btVector3(v.x * scale, v.y * scale, v.z * scale); }
    inline btQuaternion ToBt(const qeVMath::Quat& q) { return btQuaternion(q.x, q.y, q.z, q.w); }
    inline qeVMath::Vector3 FromBt(const btVector3& v, float scale) { return qeVMath::Vector3(v.x() * scale, v.y() * scale, v.z() * scale); }
    inline qeVMath::Quat FromBt(const btQuaternion& q) { return qeVMath::Quat(q.x(), q.y(), q.z(), q.w()); }

    // The object's group as the callbacks report it.
    inline uint16_t GetFilterGroup3D(const btCollisionObject* object)
    {
        const btBroadphaseProxy* proxy = object->getBroadphaseHandle();
        return proxy ? (uint16_t)(proxy->m_collisionFilterGroup & 0xffff) : 0;
    }

    // Puts the object in the world's dynamics world, unless the broad phase
    // has no handle left (Bullet would then write past its handle array).
    bool AddToWorld3D(World3D* world, CollisionObject3D* object);
    void RemoveFromWorld3D(World3D* world, CollisionObject3D* object);
    // Whether the floats are all finite.
    bool AllFinite3D(const float* values, uint32_t count);
}
