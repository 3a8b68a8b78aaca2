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
