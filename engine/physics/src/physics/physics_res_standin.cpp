// Stand-ins of the physics integration's resource callbacks, script module
// hooks and physics scale (see physics_res_standin.h).
#include <qesdk/physics/physics_res_standin.h>

#include <stdlib.h>
#include <string.h>

#include <qesdk/physics/physics.h>

namespace qeGameSystem
{
    // A copy of the file's bytes tagged with the back end; null for a file
    // without bytes.
    static PhysicsResourceStandIn* NewStandIn(uint32_t physics_type, const void* buffer, uint32_t size)
    {
        if (!buffer || size == 0)
            return 0;
        PhysicsResourceStandIn* resource = (PhysicsResourceStandIn*)calloc(1, sizeof(PhysicsResourceStandIn));
        uint8_t* data = (uint8_t*)malloc(size);
        if (!resource || !data)
        {
            free(resource);
            free(data);
            return 0;
        }
        memcpy(data, buffer, size);
        resource->m_PhysicsType = physics_type;
        resource->m_Size = size;
        resource->m_Data = data;
        return resource;
    }

    static qeResource::Result CreateStandIn(uint32_t physics_type, const qeResource::CreateParams* params)
    {
        PhysicsResourceStandIn* resource = NewStandIn(physics_type, params->m_Buffer, params->m_BufferSize);
        if (!resource)
            return qeResource::RESULT_FORMAT_ERROR;
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = sizeof(PhysicsResourceStandIn) + resource->m_Size;
        return qeResource::RESULT_OK;
    }

    static qeResource::Result DestroyStandIn(const qeResource::DestroyParams* params)
    {
        PhysicsResourceStandIn* resource = (PhysicsResourceStandIn*)params->m_Resource->m_Resource;
        if (resource)
            free(resource->m_Data);
        free(resource);
        return qeResource::RESULT_OK;
    }

    // The new contents go into the same object; a refused file keeps the old.
    static qeResource::Result RecreateStandIn(uint32_t physics_type, const qeResource::RecreateParams* params)
    {
        PhysicsResourceStandIn* resource = (PhysicsResourceStandIn*)params->m_Resource->m_Resource;
        PhysicsResourceStandIn* fresh = NewStandIn(physics_type, params->m_Buffer, params->m_BufferSize);
        if (!resource || !fresh)
        {
            if (fresh)
                free(fresh->m_Data);
            free(fresh);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        free(resource->m_Data);
        *resource = *fresh;
        free(fresh);
        params->m_Resource->m_ResourceSize = sizeof(PhysicsResourceStandIn) + resource->m_Size;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResCollisionObjectCreateBox2D(const qeResource::CreateParams* p) { return CreateStandIn(PHYSICS_TYPE_2D, p); }
    qeResource::Result ResCollisionObjectDestroyBox2D(const qeResource::DestroyParams* p) { return DestroyStandIn(p); }
    qeResource::Result ResCollisionObjectRecreateBox2D(const qeResource::RecreateParams* p) { return RecreateStandIn(PHYSICS_TYPE_2D, p); }
    qeResource::Result ResCollisionObjectCreateBullet3D(const qeResource::CreateParams* p) { return CreateStandIn(PHYSICS_TYPE_3D, p); }
    qeResource::Result ResCollisionObjectDestroyBullet3D(const qeResource::DestroyParams* p) { return DestroyStandIn(p); }
    qeResource::Result ResCollisionObjectRecreateBullet3D(const qeResource::RecreateParams* p) { return RecreateStandIn(PHYSICS_TYPE_3D, p); }
    qeResource::Result ResConvexShapeCreateBox2D(const qeResource::CreateParams* p) { return CreateStandIn(PHYSICS_TYPE_2D, p); }
    qeResource::Result ResConvexShapeDestroyBox2D(const qeResource::DestroyParams* p) { return DestroyStandIn(p); }
    qeResource::Result ResConvexShapeRecreateBox2D(const qeResource::RecreateParams* p) { return RecreateStandIn(PHYSICS_TYPE_2D, p); }
    qeResource::Result ResConvexShapeCreateBullet3D(const qeResource::CreateParams* p) { return CreateStandIn(PHYSICS_TYPE_3D, p); }
    qeResource::Result ResConvexShapeDestroyBullet3D(const qeResource::DestroyParams* p) { return DestroyStandIn(p); }
    qeResource::Result ResConvexShapeRecreateBullet3D(const qeResource::RecreateParams* p) { return RecreateStandIn(PHYSICS_TYPE_3D, p); }

    void ScriptPhysicsRegister(const ScriptModuleContext&)
    {
    }

    void ScriptPhysicsFinalize(const ScriptModuleContext&)
    {
    }

    static float g_Box2DPhysicsScale = 1.0f;
    static float g_Box2DInversePhysicsScale = 0.0f;

    // Before main: the inverse of the starting scale.
    static const bool g_Box2DScaleInitialised = (g_Box2DInversePhysicsScale = 1.0f / g_Box2DPhysicsScale, true);

    float GetBox2DPhysicsScale()
    {
        return g_Box2DPhysicsScale;
    }

    float GetBox2DInversePhysicsScale()
    {
        (void)g_Box2DScaleInitialised;
        return g_Box2DInversePhysicsScale;
    }

    void SetBox2DPhysicsScale(float scale)
    {
        if (scale == 0.0f)
            return;
        g_Box2DPhysicsScale = scale;
        g_Box2DInversePhysicsScale = 1.0f / scale;
    }
}

#include <qesdk/gameobject/component.h>

namespace qeGameSystem
{
    void SetupCollisionObjectComponentType(qeGameObject::ComponentType* type, PhysicsContext* context)
    {
        qeGameObject::SetupInertComponentType(type, context);
        type->m_LateUpdateFunction = 0;
        type->m_RenderFunction = 0;
        type->m_OnInputFunction = 0;
        type->m_SceneNodeChildrenFunction = 0;
        type->m_UpdateOrder = COLLISION_OBJECT_UPDATE_ORDER;
    }
}
