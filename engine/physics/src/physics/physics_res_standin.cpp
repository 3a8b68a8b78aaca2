// Stand-ins of the physics integration's script module hooks and physics
// scale (see physics_res_standin.h).
#include <qesdk/physics/physics_res_standin.h>

#include <qesdk/physics/physics.h>

namespace qeGameSystem
{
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
