#pragma once
// Stand-ins for what the game system needs of the physics integration
// before collision objects, convex shapes and the "physics" module are
// built: the back-end callbacks of the resource types "collisionobjectc"
// and "convexshapec", the physics module's bring-up and shutdown, and the
// Box2D physics scale.
//
// A stand-in resource keeps the file's bytes and the back end that made it;
// a file without bytes is refused (FORMAT_ERROR), and a failed recreate
// keeps the old resource. They are replaced when the physics worlds build
// real objects from these files.
#include <stdint.h>

#include <qesdk/resource/resource.h>

namespace qeGameSystem
{
    struct ScriptModuleContext;

    // The object of a stand-in collision object or convex shape.
    struct PhysicsResourceStandIn
    {
        uint32_t m_PhysicsType;   // the PhysicsType of the back end that made it
        uint32_t m_Size;
        uint8_t* m_Data;          // the file's bytes
    };

    // Back-end callbacks of "collisionobjectc".
    qeResource::Result ResCollisionObjectCreateBox2D(const qeResource::CreateParams* params);
    qeResource::Result ResCollisionObjectDestroyBox2D(const qeResource::DestroyParams* params);
    qeResource::Result ResCollisionObjectRecreateBox2D(const qeResource::RecreateParams* params);
    qeResource::Result ResCollisionObjectCreateBullet3D(const qeResource::CreateParams* params);
    qeResource::Result ResCollisionObjectDestroyBullet3D(const qeResource::DestroyParams* params);
    qeResource::Result ResCollisionObjectRecreateBullet3D(const qeResource::RecreateParams* params);

    // Back-end callbacks of "convexshapec".
    qeResource::Result ResConvexShapeCreateBox2D(const qeResource::CreateParams* params);
    qeResource::Result ResConvexShapeDestroyBox2D(const qeResource::DestroyParams* params);
    qeResource::Result ResConvexShapeRecreateBox2D(const qeResource::RecreateParams* params);
    qeResource::Result ResConvexShapeCreateBullet3D(const qeResource::CreateParams* params);
    qeResource::Result ResConvexShapeDestroyBullet3D(const qeResource::DestroyParams* params);
    qeResource::Result ResConvexShapeRecreateBullet3D(const qeResource::RecreateParams* params);

    // The "physics" Lua module: nothing is registered yet.
    void ScriptPhysicsRegister(const ScriptModuleContext& context);
    void ScriptPhysicsFinalize(const ScriptModuleContext& context);

    // The Box2D physics scale ("physics.scale", 1.0 until set) and its inverse.
    float GetBox2DPhysicsScale();
    float GetBox2DInversePhysicsScale();
    void  SetBox2DPhysicsScale(float scale);   // stores scale and 1 / scale; a scale of 0 is ignored
}

namespace qeGameObject
{
    struct ComponentType;
}

namespace qeGameSystem
{
    struct PhysicsContext;

    // Update order of the collision object component type.
    const int16_t COLLISION_OBJECT_UPDATE_ORDER = 400;

    // Fills a component type record with the collision object callbacks
    // (stand-ins that do nothing: final, get, fixed update, update, post
    // update, on message, on reload, get and set property, scene-node
    // properties, besides worlds and components).
    void SetupCollisionObjectComponentType(qeGameObject::ComponentType* type, PhysicsContext* context);
}
