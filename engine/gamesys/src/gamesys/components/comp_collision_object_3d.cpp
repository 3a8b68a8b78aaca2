// The collision-object component on the 3D world: its worlds, objects and
// operations over the 3D physics back end.
#include "comp_collision_object_private.h"

#include <string.h>

#include <qesdk/physics/physics_3d.h>

namespace qeGameSystem
{
    using namespace qeGameObject;

    struct CollisionComponent3D
    {
        CollisionComponent m_BaseComponent;
    };

    static bool IsComponentEnabled3D(CollisionWorld*, CollisionComponent* component)
    {
        return component->m_Object3D && qePhysics::IsEnabled3D(component->m_Object3D);
    }

    static uint32_t GetPhysicsEngineType3D(CollisionWorld*)
    {
        return PHYSICS_TYPE_3D;
    }

    static const CollisionWorldOps* GetOps3D()
    {
        static CollisionWorldOps ops;
        static bool filled = false;
        if (!filled)
        {
            memset((void*)&ops, 0, sizeof(ops));
            ops.m_IsComponentEnabled = IsComponentEnabled3D;
            ops.m_FindComponentShape = FindResourceShape;
            ops.m_GetPhysicsEngineType = GetPhysicsEngineType3D;
            filled = true;
        }
        return &ops;
    }

    static bool NewPhysicsWorld3D(CollisionObjectContext* context, CollisionWorld* world, const qePhysics::WorldParams& params)
    {
        world->m_World3D = qePhysics::NewWorld3D(context->m_Context3D, params);
        return world->m_World3D != 0;
    }

    static void DeletePhysicsWorld3D(CollisionObjectContext* context, CollisionWorld* world)
    {
        qePhysics::DeleteWorld3D(context->m_Context3D, world->m_World3D);
        world->m_World3D = 0;
    }

    static CollisionComponent* NewComponent3D()
    {
        CollisionComponent3D* component = new CollisionComponent3D();
        return &component->m_BaseComponent;
    }

    static void DeletePhysicsObject3D(CollisionWorld* world, CollisionComponent* component)
    {
        if (!component->m_Object3D)
            return;
        qePhysics::DeleteCollisionObject3D(world->m_World3D, component->m_Object3D);
        component->m_Object3D = 0;
    }

    static bool CreatePhysicsObject3D(CollisionObjectContext*, CollisionWorld* world, CollisionComponent* component, bool enabled)
    {
        qePhysics::CollisionObjectParams params;
        FillCollisionObjectParams(world, component, enabled, &params);
        const CollisionObjectResource* resource = component->m_Resource;
        qePhysics::HCollisionObject3D object =
            qePhysics::NewCollisionObject3D(world->m_World3D, params, (qePhysics::HCollisionShape3D*)resource->m_Shapes,
                                            resource->m_ShapeTranslations, resource->m_ShapeRotations, resource->m_ShapeCount);
        if (!object)
            return false;
        DeletePhysicsObject3D(world, component);
        component->m_Object3D = object;
        return true;
    }

    static void DestroyComponent3D(CollisionObjectContext*, CollisionWorld* world, CollisionComponent* component)
    {
        DeletePhysicsObject3D(world, component);
        delete (CollisionComponent3D*)component;
    }

    static void SetEnabled3D(CollisionWorld* world, CollisionComponent* component, bool enabled)
    {
        if (component->m_Object3D)
            qePhysics::SetEnabled3D(world->m_World3D, component->m_Object3D, enabled);
    }

    static bool Reload3D(CollisionObjectContext* context, CollisionWorld* world, CollisionComponent* component)
    {
        bool enabled = IsAddedToUpdate(component) && component->m_Object3D && qePhysics::IsEnabled3D(component->m_Object3D);
        return CreatePhysicsObject3D(context, world, component, enabled);
    }

    static void StepPhysicsWorld3D(CollisionObjectContext*, CollisionWorld* world, const qePhysics::StepCallbacks& step)
    {
        world->m_Stepping = 1;
        qePhysics::StepWorld3D(world->m_World3D, step);
        world->m_Stepping = 0;
    }

    static void SetDrawDebug3D(CollisionWorld* world, bool enabled)
    {
        qePhysics::SetDrawDebug3D(world->m_World3D, enabled);
    }

    static qeMessage::HSocket GetSocket3D(CollisionObjectContext* context)
    {
        return qePhysics::GetSocket3D(context->m_Context3D);
    }

    static bool RequestRayCast3D(CollisionWorld* world, const qePhysics::RayCastRequest& request)
    {
        return qePhysics::RequestRayCast3D(world->m_World3D, request);
    }

    static void ApplyForce3D(CollisionObjectContext* context, CollisionComponent* component, const qeVMath::Vector3& force,
                             const qeVMath::Vector3& position)
    {
        if (component->m_Object3D)
            qePhysics::ApplyForce3D(context->m_Context3D, component->m_Object3D, force, position);
    }

    static void GetVelocity3D(CollisionObjectContext* context, CollisionComponent* component, qeVMath::Vector3* linear,
                              qeVMath::Vector3* angular)
    {
        *linear = qePhysics::GetLinearVelocity3D(context->m_Context3D, component->m_Object3D);
        *angular = qePhysics::GetAngularVelocity3D(context->m_Context3D, component->m_Object3D);
    }

    const CollisionBackEnd* GetCollisionBackEnd3D()
    {
        static const CollisionBackEnd back_end = {
            PHYSICS_TYPE_3D,
            "StepWorld3D",
            "rmtp_CollisionObjectBullet3D",
            GetOps3D,
            NewPhysicsWorld3D,
            DeletePhysicsWorld3D,
            NewComponent3D,
            CreatePhysicsObject3D,
            DestroyComponent3D,
            SetEnabled3D,
            Reload3D,
            0,   // no pre-step yet
            StepPhysicsWorld3D,
            SetDrawDebug3D,
            GetSocket3D,
            RequestRayCast3D,
            ApplyForce3D,
            GetVelocity3D,
            0,   // no 3D-only messages yet
            0,   // no properties yet
            0,
        };
        return &back_end;
    }
}
