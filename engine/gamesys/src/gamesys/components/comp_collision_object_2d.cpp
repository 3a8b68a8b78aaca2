// The collision-object component on the 2D world: its worlds, objects and
// operations over the 2D physics back end.
#include "comp_collision_object_private.h"

#include <string.h>

#include <qesdk/physics/physics_2d.h>

namespace qeGameSystem
{
    using namespace qeGameObject;

    struct CollisionComponent2D
    {
        CollisionComponent m_BaseComponent;
    };

    static bool IsComponentEnabled2D(CollisionWorld*, CollisionComponent* component)
    {
        return component->m_Object2D && qePhysics::IsEnabled2D(component->m_Object2D);
    }

    static uint32_t GetPhysicsEngineType2D(CollisionWorld*)
    {
        return PHYSICS_TYPE_2D;
    }

    static const CollisionWorldOps* GetOps2D()
    {
        static CollisionWorldOps ops;
        static bool filled = false;
        if (!filled)
        {
            memset((void*)&ops, 0, sizeof(ops));
            ops.m_IsComponentEnabled = IsComponentEnabled2D;
            ops.m_FindComponentShape = FindResourceShape;
            ops.m_GetPhysicsEngineType = GetPhysicsEngineType2D;
            filled = true;
        }
        return &ops;
    }

    static bool NewPhysicsWorld2D(CollisionObjectContext* context, CollisionWorld* world, const qePhysics::WorldParams& params)
    {
        world->m_World2D = qePhysics::NewWorld2D(context->m_Context2D, params);
        return world->m_World2D != 0;
    }

    static void DeletePhysicsWorld2D(CollisionObjectContext* context, CollisionWorld* world)
    {
        qePhysics::DeleteWorld2D(context->m_Context2D, world->m_World2D);
        world->m_World2D = 0;
    }

    static CollisionComponent* NewComponent2D()
    {
        CollisionComponent2D* component = new CollisionComponent2D();
        return &component->m_BaseComponent;
    }

    static void DeletePhysicsObject2D(CollisionWorld* world, CollisionComponent* component)
    {
        if (!component->m_Object2D)
            return;
        qePhysics::DeleteCollisionObject2D(world->m_World2D, component->m_Object2D);
        component->m_Object2D = 0;
    }

    static bool CreatePhysicsObject2D(CollisionObjectContext*, CollisionWorld* world, CollisionComponent* component, bool enabled)
    {
        qePhysics::CollisionObjectParams params;
        FillCollisionObjectParams(world, component, enabled, &params);
        const CollisionObjectResource* resource = component->m_Resource;
        qePhysics::HCollisionObject2D object =
            qePhysics::NewCollisionObject2D(world->m_World2D, params, (const qePhysics::HCollisionShape2D*)resource->m_Shapes,
                                            resource->m_ShapeTranslations, resource->m_ShapeRotations, resource->m_ShapeCount);
        if (!object)
            return false;
        DeletePhysicsObject2D(world, component);
        component->m_Object2D = object;
        return true;
    }

    static void DestroyComponent2D(CollisionObjectContext*, CollisionWorld* world, CollisionComponent* component)
    {
        DeletePhysicsObject2D(world, component);
        delete (CollisionComponent2D*)component;
    }

    static void SetEnabled2D(CollisionWorld* world, CollisionComponent* component, bool enabled)
    {
        if (component->m_Object2D)
            qePhysics::SetEnabled2D(world->m_World2D, component->m_Object2D, enabled);
    }

    static bool Reload2D(CollisionObjectContext* context, CollisionWorld* world, CollisionComponent* component)
    {
        SetComponentFlag(component, COLLISION_FLAG_ADDED_TO_UPDATE, false);
        SetComponentFlag(component, COLLISION_FLAG_ENABLED, true);
        return CreatePhysicsObject2D(context, world, component, true);
    }

    static void StepPhysicsWorld2D(CollisionObjectContext*, CollisionWorld* world, const qePhysics::StepCallbacks& step)
    {
        qePhysics::StepWorld2D(world->m_World2D, step);
    }

    static void SetDrawDebug2D(CollisionWorld* world, bool enabled)
    {
        qePhysics::SetDrawDebug2D(world->m_World2D, enabled);
    }

    static qeMessage::HSocket GetSocket2D(CollisionObjectContext* context)
    {
        return qePhysics::GetSocket2D(context->m_Context2D);
    }

    static bool RequestRayCast2D(CollisionWorld* world, const qePhysics::RayCastRequest& request)
    {
        return qePhysics::RequestRayCast2D(world->m_World2D, request);
    }

    static void ApplyForce2D(CollisionObjectContext* context, CollisionComponent* component, const qeVMath::Vector3& force,
                             const qeVMath::Vector3& position)
    {
        if (component->m_Object2D)
            qePhysics::ApplyForce2D(context->m_Context2D, component->m_Object2D, force, position);
    }

    static void GetVelocity2D(CollisionObjectContext* context, CollisionComponent* component, qeVMath::Vector3* linear,
                              qeVMath::Vector3* angular)
    {
        *linear = qePhysics::GetLinearVelocity2D(context->m_Context2D, component->m_Object2D);
        *angular = qePhysics::GetAngularVelocity2D(context->m_Context2D, component->m_Object2D);
    }

    const CollisionBackEnd* GetCollisionBackEnd2D()
    {
        static const CollisionBackEnd back_end = {
            PHYSICS_TYPE_2D,
            "StepWorld2D",
            "rmtp_CollisionObjectBox2D",
            GetOps2D,
            NewPhysicsWorld2D,
            DeletePhysicsWorld2D,
            NewComponent2D,
            CreatePhysicsObject2D,
            DestroyComponent2D,
            SetEnabled2D,
            Reload2D,
            0,   // no pre-step yet
            StepPhysicsWorld2D,
            SetDrawDebug2D,
            GetSocket2D,
            RequestRayCast2D,
            ApplyForce2D,
            GetVelocity2D,
            0,   // no 2D-only messages yet
            0,   // no properties yet
            0,
        };
        return &back_end;
    }
}
