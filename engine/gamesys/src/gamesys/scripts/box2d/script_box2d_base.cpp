// The "b2d" module's base: the extension "ScriptBox2d", the Box2D scale
// every b2d function converts lengths with, and get_world, get_body,
// get_gameobject_id and get_version. The sub-tables come from the body and
// fixture interfaces (v2/).
#include <qesdk/extension/extension.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gamesys/physics_component.h>
#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/physics/physics.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>

extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

namespace qeGameSystem
{
    static const char* const COLLISION_OBJECT_EXT = "collisionobjectc";

    // The inverse starts at 1, not 0, so that a b2d call made before the
    // extension's init gives game units back instead of zeros.
    static float g_Box2DPhysicsScale = 1.0f;
    static float g_Box2DInversePhysicsScale = 1.0f;

    float GetBox2DPhysicsScale()
    {
        return g_Box2DPhysicsScale;
    }

    float GetBox2DInversePhysicsScale()
    {
        return g_Box2DInversePhysicsScale;
    }

    void SetBox2DPhysicsScale(float scale)
    {
        // A zero (or non-finite) inverse would turn every position into zeros or NaN.
        if (!(scale > 0.0f) || !(1.0f / scale < 3.4e38f))
            return;
        g_Box2DPhysicsScale = scale;
        g_Box2DInversePhysicsScale = 1.0f / scale;
    }

    // The collision world of the calling script's collection, when it is a 2D one.
    static CollisionWorld* ScriptWorld2D(lua_State* L)
    {
        static const uint64_t type_name_hash = qeHashString64(COLLISION_OBJECT_EXT);
        qeGameObject::HCollection collection = GetScriptCollection(L);
        int32_t index = qeGameObject::FindComponentTypeIndex(collection, type_name_hash);
        if (index < 0)
            return 0;
        CollisionWorld* world = (CollisionWorld*)qeGameObject::GetCollectionWorld(collection, (uint32_t)index);
        return world && GetPhysicsEngineType(world) == PHYSICS_TYPE_2D ? world : 0;
    }

    // Only get_version checks its stack: the others can raise, and a raise
    // unwinding through a stack check's scope reads as an imbalance.

    // b2d.get_world()
    static int Box2D_GetWorld(lua_State* L)
    {
        b2World* world = GetBox2DWorld(ScriptWorld2D(L));
        if (world)
            PushBox2DWorld(L, world);
        else
            lua_pushnil(L);
        return 1;
    }

    // b2d.get_body(collisionobject)
    static int Box2D_GetBody(lua_State* L)
    {
        void* world = 0;
        void* component = 0;
        ResolveComponentFromLua(L, 1, COLLISION_OBJECT_EXT, &world, &component, 0);
        b2Body* body = 0;
        if (GetPhysicsEngineType((CollisionWorld*)world) == PHYSICS_TYPE_2D)
            body = GetBox2DBody((CollisionComponent*)component);
        if (body)
            PushBox2DBody(L, body, GetCollisionComponentOwner((CollisionComponent*)component));
        else
            lua_pushnil(L);
        return 1;
    }

    // b2d.get_gameobject_id(body)
    static int Box2D_GetGameObjectId(lua_State* L)
    {
        uint64_t id = GetBox2DBodyGameObjectId(L, 1);
        if (id)
            qeScript::PushHash(L, id);
        else
            lua_pushnil(L);
        return 1;
    }

    // b2d.get_version()
    static int Box2D_GetVersion(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 1);
        PushBox2DVersion(L);
        return 1;
    }

    static const luaL_Reg BOX2D_FUNCTIONS[] = {
        {"get_world", Box2D_GetWorld},
        {"get_body", Box2D_GetBody},
        {"get_gameobject_id", Box2D_GetGameObjectId},
        {"get_version", Box2D_GetVersion},
        {0, 0},
    };

    static uint64_t ComponentOwner(void* component)
    {
        return GetCollisionComponentOwner((CollisionComponent*)component);
    }

    void ScriptBox2DRegister(lua_State* L, qeConfigFile::HConfig config)
    {
        float scale = config ? qeConfigFile::GetFloat(config, "physics.scale", 1.0f) : 1.0f;
        SetBox2DPhysicsScale(scale);
        if (!L)
            return;
        QE_LUA_STACK_CHECK(L, 0);
        luaL_register(L, "b2d", BOX2D_FUNCTIONS);
        RegisterBox2DBodyFunctions(L);
        SetBox2DComponentOwnerFunction(ComponentOwner);
        SetBox2DObjectDeletedHook(OnBox2DBodyDestroyed);
        lua_pop(L, 1);
    }

    void ScriptBox2DFinalize()
    {
        SetBox2DObjectDeletedHook(0);
        ClearBox2DBodyHandles();
    }

    static int32_t InitializeBox2D(qeExtension::InitParams* params)
    {
        ScriptBox2DRegister(params->m_L, params->m_Config);
        return 0;
    }

    static int32_t FinalizeBox2D(qeExtension::InitParams*)
    {
        ScriptBox2DFinalize();
        return 0;
    }

    static qeExtension::DescriptorStorage g_ScriptBox2dExtension;

    void RegisterScriptBox2dExtension()
    {
        qeExtension::AddExtensionDescriptor(&g_ScriptBox2dExtension.m_Descriptor, sizeof(g_ScriptBox2dExtension), "ScriptBox2d", 0, 0,
                                            InitializeBox2D, FinalizeBox2D, 0, 0);
    }
}
