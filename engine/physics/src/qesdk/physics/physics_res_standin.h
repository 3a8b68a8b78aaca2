#pragma once
// Stand-ins for what the game system needs of the physics integration
// before the "physics" module is built: the module's bring-up and
// shutdown, and the Box2D physics scale.
#include <stdint.h>

#include <qesdk/resource/resource.h>

namespace qeGameSystem
{
    struct ScriptModuleContext;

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
