// The "bullet3d" module frame: the extension, the module-level functions, the
// physics scale and the validators and pushers shared by every sub-table.
#include "script_bullet3d.h"

#include <float.h>
#include <math.h>
#include <stdio.h>

#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gamesys/physics_component.h>
#include <qesdk/gamesys/script_bullet3d.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>

namespace qeGameSystem
{
    // Passed to luaL_error through "%s", so the text is never read as a format string.
    static const char* const PHYSICS_TYPE_MESSAGE = "bullet3d is only available when the active physics type is 3D.";

    // The two factors convert in opposite directions: multiplying by g_Scale turns game units into
    // Bullet units, and g_InverseScale turns them back. Both stay 1 until ScriptBullet3DInitialize
    // has read the configuration.
    static float g_Scale = 1.0f;
    static float g_InverseScale = 1.0f;

    float GetBullet3DPhysicsScale() { return g_Scale; }
    float GetBullet3DInversePhysicsScale() { return g_InverseScale; }

    // Sole writer of the pair, so the two cannot drift apart. The scale must not be zero;
    // ScriptBullet3DInitialize clamps it to 0.01..1 first, which keeps the inverse within 1..100.
    void SetBullet3DPhysicsScale(float scale)
    {
        g_Scale = scale;
        g_InverseScale = 1.0f / scale;
    }

    // Exponent bits all ones: NaN or an infinity.
    static inline bool IsFinite(double value) { return isfinite(value) != 0; }

    btVector3 CheckBullet3DVector3(lua_State* L, int index, float factor, const char* name)
    {
        // A relative index is a table field on top of the stack, not an
        // argument of the script's: a NaN there fails the check below, which
        // names it.
        const qeVMath::Vector3* v = index < 0 && qeScript::IsVector3(L, index) ? qeScript::ToVector3(L, index) : qeScript::CheckVector3(L, index);
        // A finite component can still overflow once scaled: 1e37 with a factor of 100 is infinite
        // as a float. That is why the products are tested along with the raw components.
        float x = v->x * factor, y = v->y * factor, z = v->z * factor;
        if (!IsFinite(v->x) || !IsFinite(v->y) || !IsFinite(v->z) || !IsFinite(x) || !IsFinite(y) || !IsFinite(z))
            luaL_error(L, "%s components must be finite and within Bullet's numeric range.", name);
        return btVector3(x, y, z);
    }

    // For vectors that are already computed in Bullet units: no factor is applied and nothing is
    // read from the stack.
    void CheckBullet3DFiniteVector3(lua_State* L, const btVector3& value, const char* name)
    {
        if (!IsFinite(value.x()) || !IsFinite(value.y()) || !IsFinite(value.z()))
            luaL_error(L, "%s components must be finite.", name);
    }

    float CheckBullet3DScalar(lua_State* L, int index, float factor, const char* name)
    {
        double value = luaL_checknumber(L, index);
        // Lua numbers are doubles, so 1e39 is finite here yet has no float value. The range is
        // tested before the cast, because converting an out-of-range double is undefined.
        if (!IsFinite(value) || value < -(double)FLT_MAX || value > (double)FLT_MAX)
            luaL_error(L, "%s must be finite and within Bullet's numeric range.", name);
        // The multiplication is done in float and can overflow on its own: 1e38 passes the test
        // above, but with a factor of 100 it becomes infinite.
        float scaled = (float)value * factor;
        if (!IsFinite(scaled))
            luaL_error(L, "%s must be finite and within Bullet's numeric range.", name);
        return scaled;
    }

    // The bounds are inclusive and apply to the scaled value, so they must be given in the unit
    // that results from the factor. With a factor of 0.1 and bounds 0 to 1, a script value of 5
    // becomes 0.5 and passes, while 20 becomes 2 and raises. The message prints the bounds in that
    // same unit.
    float CheckBullet3DScalarInRange(lua_State* L, int index, float factor, const char* name, float min, float max)
    {
        float value = CheckBullet3DScalar(L, index, factor, name);
        if (min > value || value > max)
            luaL_error(L, "%s must be between %g and %g.", name, (double)min, (double)max);
        return value;
    }

    // Zero is accepted; a caller that needs a strictly positive value has to test for it
    // separately.
    float CheckBullet3DNonNegativeScalar(lua_State* L, int index, float factor, const char* name)
    {
        float value = CheckBullet3DScalar(L, index, factor, name);
        if (value < 0.0f)
            luaL_error(L, "%s must be non-negative.", name);
        return value;
    }

    // Returns a unit quaternion whatever length the script passed: (0, 0, 0, 2) has a squared
    // length of 4, so each component is multiplied by 0.5 and w becomes 1.
    btQuaternion CheckBullet3DQuat(lua_State* L, int index, const char* name)
    {
        const qeVMath::Quat* q = qeScript::CheckQuat(L, index);
        float sum = q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w;
        // The sum is tested as well as the components because squaring can leave the float range:
        // components of 1e20 overflow to infinity, and components of 1e-30 underflow to 0, which
        // would make the division below infinite.
        if (!IsFinite(q->x) || !IsFinite(q->y) || !IsFinite(q->z) || !IsFinite(q->w) || !IsFinite(sum) || !(sum > 0.0f))
            luaL_error(L, "%s must be a finite, non-zero quaternion.", name);
        float inverse = 1.0f / sqrtf(sum);
        float x = q->x * inverse, y = q->y * inverse, z = q->z * inverse, w = q->w * inverse;
        if (!IsFinite(x) || !IsFinite(y) || !IsFinite(z) || !IsFinite(w))
            luaL_error(L, "%s must have a finite normalized value.", name);
        return btQuaternion(x, y, z, w);
    }

    void PushBullet3DVector3(lua_State* L, const btVector3& value, float factor)
    {
        qeScript::PushVector3(L, qeVMath::Vector3(value.x() * factor, value.y() * factor, value.z() * factor));
    }

    void PushBullet3DQuat(lua_State* L, const btQuaternion& value)
    {
        qeScript::PushQuat(L, qeVMath::Quat(value.x(), value.y(), value.z(), value.w()));
    }

    // The origin is pushed first, so the rotation ends up on top. Bullet keeps the rotation as a
    // matrix, so the quaternion read back may have the opposite sign of the one that was set and
    // still describe the same rotation.
    void PushBullet3DTransform(lua_State* L, const btTransform& transform)
    {
        PushBullet3DVector3(L, transform.getOrigin(), g_InverseScale);
        btQuaternion rotation;
        transform.getBasis().getRotation(rotation);
        PushBullet3DQuat(L, rotation);
    }

    // With a null name, luaL_register fills the table on top of the stack instead of creating a
    // global one. The array must end with a { 0, 0 } entry.
    void PushBullet3DFunctionTable(lua_State* L, const luaL_Reg* functions)
    {
        lua_newtable(L);
        luaL_register(L, 0, functions);
    }

    void SetBullet3DIntegerConstants(lua_State* L, const Bullet3DIntegerConstant* constants, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            // Pushing the value moves the table to index -2; lua_setfield pops the value again, so
            // the table is back on top for the next round.
            lua_pushinteger(L, constants[i].m_Value);
            lua_setfield(L, -2, constants[i].m_Name);
        }
    }

    bool CheckBullet3DPhysicsType(lua_State* L, CollisionWorld* world)
    {
        if (!world)
            return false;
        // luaL_error does not return, so true is reached only for a Bullet world.
        if (GetPhysicsEngineType(world) != BULLET3D_PHYSICS_TYPE)
            luaL_error(L, "%s", PHYSICS_TYPE_MESSAGE);
        return true;
    }

    // The user pointer is taken to be the object's CollisionComponent without a check, so this
    // must not be called for an object that stores anything else there. A null object or null user
    // pointer gives 0.
    qeGameObject::HInstance GetBullet3DObjectOwner(const btCollisionObject* object)
    {
        CollisionComponent* component = object ? (CollisionComponent*)object->getUserPointer() : 0;
        return component ? GetCollisionComponentOwner(component) : 0;
    }

    btCollisionObject* GetBullet3DCollisionObjectFromLua(lua_State* L)
    {
        qeGameObject::HCollection collection = GetScriptCollection(L);
        void* component = 0;
        void* world = 0;
        qeGameObject::LookupComponentFromLua(L, 1, collection, "collisionobjectc", &component, 0, &world);
        // The physics type has to be settled before the component is cast and handed to the Bullet
        // getter, since the lookup returns untyped pointers.
        if (!CheckBullet3DPhysicsType(L, (CollisionWorld*)world))
            return 0;
        return GetBullet3DCollisionObject((CollisionComponent*)component);
    }

    // ------------------------------------------------------------ module functions

    static int Bullet3DGetWorld(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        // The world is that of the calling script's own collection; a collection without one
        // yields nil rather than an error.
        CollisionWorld* world = GetBullet3DCollectionWorld(qeGameObject::GetInstanceCollection(CheckScriptInstance(L)));
        if (!CheckBullet3DPhysicsType(L, world))
        {
            lua_pushnil(L);
            QE_BULLET3D_RETURN(1);
        }
        PushBullet3DWorld(L, GetBullet3DDynamicsWorld(world), world);
        QE_BULLET3D_RETURN(1);
    }

    // Pushes exactly one value in every case, nil included, so both callers can return its result
    // directly.
    static int PushObjectOfUrl(lua_State* L, bool rigid_body_only)
    {
        btCollisionObject* object = GetBullet3DCollisionObjectFromLua(L);
        // The internal type is a bit mask, hence the bit test. Static and kinematic bodies are
        // rigid bodies too and pass; ghost objects do not.
        if (!object || (rigid_body_only && !(object->getInternalType() & btCollisionObject::CO_RIGID_BODY)))
            lua_pushnil(L);
        else
            PushBullet3DCollisionObject(L, object, GetBullet3DObjectOwner(object));
        return 1;
    }

    static int Bullet3DGetCollisionObject(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        // The argument is evaluated before the stack check verifies, so the value it pushes is
        // already counted.
        QE_BULLET3D_RETURN(PushObjectOfUrl(L, false));
    }

    static int Bullet3DGetRigidBody(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        QE_BULLET3D_RETURN(PushObjectOfUrl(L, true));
    }

    static int Bullet3DGetGameObjectId(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        uint64_t id = 0;
        if (GetBullet3DCollisionObjectGameObjectId(L, 1, &id))
            qeScript::PushHash(L, id);
        else
            lua_pushnil(L);
        QE_BULLET3D_RETURN(1);
    }

    static int Bullet3DGetVersion(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        // The version of the headers this was built against, e.g. 324 for 3.24.
        const int number = BT_BULLET_VERSION;
        // Two digits are reserved for the minor part: 324 gives 3 and 24, while 305 gives 3 and 5,
        // which "%02d" prints as "3.05".
        const int major = number / 100, minor = number % 100;
        char text[16];
        snprintf(text, sizeof(text), "%d.%02d", major, minor);
        lua_newtable(L);
        lua_pushstring(L, text);
        lua_setfield(L, -2, "version");
        lua_pushinteger(L, number);
        lua_setfield(L, -2, "number");
        lua_pushinteger(L, major);
        lua_setfield(L, -2, "major");
        lua_pushinteger(L, minor);
        lua_setfield(L, -2, "minor");
        QE_BULLET3D_RETURN(1);
    }

    static const luaL_Reg BULLET3D_FUNCTIONS[] = {
        { "get_world", Bullet3DGetWorld },
        { "get_collision_object", Bullet3DGetCollisionObject },
        { "get_rigid_body", Bullet3DGetRigidBody },
        { "get_gameobject_id", Bullet3DGetGameObjectId },
        { "get_version", Bullet3DGetVersion },
        { 0, 0 },
    };

    // ------------------------------------------------------------ hooks

    void OnBullet3DWorldDeleted(btDiscreteDynamicsWorld* world)
    {
        // Constraint bookkeeping is told first, before the world's own record is released.
        OnBullet3DConstraintWorldDeleted(world);
        ReleaseBullet3DWorld(world);
    }

    void OnBullet3DObjectDeleted(btCollisionObject* object)
    {
        // Same order as for worlds: constraints hear of the body before its handle record is
        // dropped.
        OnBullet3DConstraintBodyDeleted(object);
        OnBullet3DCollisionObjectDeleted(object);
    }

    // ------------------------------------------------------------ the extension

    int32_t ScriptBullet3DInitialize(qeExtension::InitParams* params)
    {
        lua_State* L = params->m_L;
        // Fails before anything is registered or hooked, so there is nothing to undo.
        if (!L)
            return -1;
        float scale = params->m_Config ? qeConfigFile::GetFloat(params->m_Config, "physics.scale", 1.0f) : 1.0f;
        // Also catches NaN, which fails both comparisons.
        if (!(scale >= 0.01f))
            scale = 0.01f;
        if (scale > 1.0f)
            scale = 1.0f;
        // Set before any function is registered, so no script call can convert with the default
        // scale. A configured 0.001 arrives here as 0.01, and 5 as 1.
        SetBullet3DPhysicsScale(scale);

        // luaL_register leaves the module table on the stack while the sub-tables are registered;
        // lua_settop at the end drops it and restores the caller's stack.
        int top = lua_gettop(L);
        luaL_register(L, "bullet3d", BULLET3D_FUNCTIONS);
        RegisterBullet3DWorldModule(L);
        RegisterBullet3DCollisionObjectModule(L);
        RegisterBullet3DRigidBodyModule(L);
        RegisterBullet3DShapeModule(L);
        RegisterBullet3DConstraintModule(L);

        SetBullet3DWorldDeletedHook(OnBullet3DWorldDeleted);
        SetBullet3DObjectDeletedHook(OnBullet3DObjectDeleted);
        SetBullet3DObjectEnabledHook(OnBullet3DConstraintBodyEnabled);
        SetBullet3DPostStepHook(OnBullet3DPostStep);
        lua_settop(L, top);
        return 0;
    }

    int32_t ScriptBullet3DFinalize(qeExtension::InitParams*)
    {
        // The hooks are removed first, so the engine cannot call back into state that is being
        // torn down below.
        SetBullet3DWorldDeletedHook(0);
        SetBullet3DObjectDeletedHook(0);
        SetBullet3DObjectEnabledHook(0);
        SetBullet3DPostStepHook(0);
        // Shape handles refer to collision objects by identity, so the identities are cleared only
        // after constraints and shapes are finished with.
        ClearBullet3DConstraints();
        FinalizeBullet3DShapeModule();
        ClearBullet3DCollisionObjectIdentities();
        FinalizeBullet3DWorldModule();
        return 0;
    }

    // Static, so the descriptor's address stays valid after the registering function returns.
    static qeExtension::DescriptorStorage g_ScriptBullet3DExtension;

    void RegisterScriptBullet3DExtension()
    {
        // Only initialize and finalize are supplied; the other callback slots are left null.
        qeExtension::AddExtensionDescriptor(&g_ScriptBullet3DExtension.m_Descriptor, sizeof(g_ScriptBullet3DExtension), "ScriptBullet3D",
                                            0, 0, ScriptBullet3DInitialize, ScriptBullet3DFinalize, 0, 0);
    }
}
