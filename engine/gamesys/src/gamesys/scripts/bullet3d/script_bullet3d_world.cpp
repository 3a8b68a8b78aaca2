// "bullet3d.world": handles of a collection's Bullet world, its gravity and
// its object list, and the max_results argument and list pusher that the
// world queries share.
#include "script_bullet3d.h"
#include "script_bullet3d_cast.h"

#include <math.h>

#include <qesdk/gamesys/physics_component.h>
#include <qesdk/script/script.h>

namespace qeGameSystem
{
    // RegisterBullet3DWorldModule registers the metatable under this name and PushBullet3DWorld
    // fetches it by the same name, so both must keep using the one constant.
    static const char* const WORLD_TYPE_NAME = "bullet3d_world";
    static const char* const WORLD_TYPE_MESSAGE = "Expected user type bullet3d_world";
    static const uint32_t    WORLD_GROWTH_STEP = 16;

    // Two maps work together here: m_Entries leads from an identity to its world, m_Identities
    // from a world's address back to its identity. Handles carry only the number, so a released
    // world is noticed by a failed lookup and its memory is never touched.
    static Bullet3DIdentitySpace<btDiscreteDynamicsWorld*> g_Worlds;
    static uint32_t                                          g_WorldTypeHash = 0;

    Bullet3DIdentitySpace<btDiscreteDynamicsWorld*>& GetBullet3DWorldIdentities() { return g_Worlds; }

    // Pushes one value: nil for a null world, otherwise a new handle. Repeated calls for one world
    // create separate userdata that share an identity, which is why the type needs its own __eq.
    void PushBullet3DWorld(lua_State* L, btDiscreteDynamicsWorld* world, CollisionWorld* collision_world)
    {
        if (!world)
        {
            lua_pushnil(L);
            return;
        }
        // Room is made before the lookup, so the pointer it returns is not held across a resize.
        GrowBullet3DIdentitySpace(&g_Worlds, WORLD_GROWTH_STEP);
        uint64_t key = (uint64_t)(uintptr_t)world;
        uint64_t identity = 0;
        if (const uint64_t* known = g_Worlds.m_Identities.Get(key))
        {
            // An address whose identity no longer has an entry counts as unknown. Its index record
            // is dropped and the world gets a new number below.
            if (g_Worlds.m_Entries.Get(*known))
                identity = *known;
            else
                g_Worlds.m_Identities.Erase(key);
        }
        if (!identity)
        {
            // Wrapping round would bring back numbers that old handles may still hold, so running
            // out is an error.
            if (g_Worlds.m_LastIdentity == UINT64_MAX)
                luaL_error(L, "The bullet3d world identity space is exhausted.");
            // Incrementing first gives at least 1, which leaves 0 free to mean "none found" above.
            // With a last identity of 7 this world becomes 8, and a later world at the same
            // address would become 9, so handles holding 8 do not reach it.
            identity = ++g_Worlds.m_LastIdentity;
            g_Worlds.m_Entries.Put(identity, world);
            g_Worlds.m_Identities.Put(key, identity);
        }
        Bullet3DWorldUserData* data = (Bullet3DWorldUserData*)lua_newuserdata(L, sizeof(Bullet3DWorldUserData));
        data->m_Identity = identity;
        data->m_CollisionWorld = collision_world;
        luaL_getmetatable(L, WORLD_TYPE_NAME);
        lua_setmetatable(L, -2);
    }

    // Gives 0 for null data as well as for an identity that has been released, so callers need
    // just one test.
    static btDiscreteDynamicsWorld* FindWorld(const Bullet3DWorldUserData* data)
    {
        btDiscreteDynamicsWorld* const* world = data ? g_Worlds.m_Entries.Get(data->m_Identity) : 0;
        return world ? *world : 0;
    }

    // Checks the type alone. A handle of a released world passes, so callers must still look the
    // world up before they use its data.
    static Bullet3DWorldUserData* CheckWorldData(lua_State* L, int index)
    {
        return (Bullet3DWorldUserData*)qeScript::CheckUserType(L, index, g_WorldTypeHash, WORLD_TYPE_MESSAGE);
    }

    btDiscreteDynamicsWorld* CheckBullet3DWorld(lua_State* L, int index)
    {
        btDiscreteDynamicsWorld* world = FindWorld(CheckWorldData(L, index));
        if (!world)
            luaL_error(L, "Invalid bullet3d world handle.");
        return world;
    }

    // The variant that does not insist on a live world: a released one comes back as 0, where
    // CheckBullet3DWorld raises a Lua error.
    btDiscreteDynamicsWorld* ToBullet3DWorld(lua_State* L, int index)
    {
        return FindWorld((const Bullet3DWorldUserData*)qeScript::ToUserType(L, index, g_WorldTypeHash));
    }

    void ReleaseBullet3DWorld(btDiscreteDynamicsWorld* world)
    {
        if (!world)
            return;
        // This comes before the early return below, so casts are cancelled even for a world that
        // was never handed to a script and has no identity.
        CancelBullet3DPendingCasts(world);
        uint64_t key = (uint64_t)(uintptr_t)world;
        const uint64_t* identity = g_Worlds.m_Identities.Get(key);
        if (!identity)
            return;
        // The number is copied out because the pointer refers into the index, whose record is
        // erased a few lines further down. Once both records are gone, each handle to this world
        // stops resolving, and a second release finds nothing to do.
        uint64_t released = *identity;
        if (g_Worlds.m_Entries.Get(released))
            g_Worlds.m_Entries.Erase(released);
        g_Worlds.m_Identities.Erase(key);
    }

    void FinalizeBullet3DWorldModule()
    {
        // Pending casts are dealt with first, while the identities of the worlds can still be
        // looked up.
        CancelBullet3DPendingCasts(0);
        g_WorldTypeHash = 0;
        ClearBullet3DIdentitySpace(&g_Worlds);
    }

    // Returns 0 for a missing or nil argument, and the list pushers read 0 as "no limit".
    int32_t CheckBullet3DMaxResults(lua_State* L, int index)
    {
        if (lua_isnoneornil(L, index))
            return 0;
        double value = luaL_checknumber(L, index);
        // The range is tested before the conversion, since casting a double that int32_t cannot
        // hold is undefined. 3 passes, while 2.5 fails the floor test, -1 the lower bound and NaN
        // the isfinite test.
        if (!isfinite(value) || value < 0.0 || value > 2147483647.0 || floor(value) != value)
            luaL_error(L, "max_results must be an integer between 0 and %d.", 2147483647);
        return (int32_t)value;
    }

    qeGameObject::HInstance GetBullet3DLiveOwner(const btCollisionObject* object)
    {
        qeGameObject::HInstance owner = GetBullet3DObjectOwner(object);
        return owner && qeGameObject::IsInstanceAlive(owner) ? owner : 0;
    }

    // Leaves one new table on the stack. A count of 0 never reads the pointer, so it may then be
    // null.
    void PushBullet3DObjectList(lua_State* L, const btCollisionObject* const* objects, uint32_t count, int32_t max_results)
    {
        lua_newtable(L);
        int32_t stored = 0;
        // Only stored objects count towards the limit. For a live, an ownerless and another live
        // object, a limit of 2 yields both live ones, at indices 1 and 2 without a hole.
        for (uint32_t i = 0; i < count && (max_results == 0 || stored < max_results); ++i)
        {
            qeGameObject::HInstance owner = objects[i] ? GetBullet3DLiveOwner(objects[i]) : 0;
            if (!owner)
                continue;
            PushBullet3DCollisionObject(L, (btCollisionObject*)objects[i], owner);
            lua_rawseti(L, -2, ++stored);
        }
    }

    // ------------------------------------------------------------ Lua functions

    static int WorldIsValid(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushboolean(L, ToBullet3DWorld(L, 1) != 0);
        QE_BULLET3D_RETURN(1);
    }

    // Compares identities without looking up the world, so two handles of the same world stay
    // equal after its release.
    static int WorldEq(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        const Bullet3DWorldUserData* a = (const Bullet3DWorldUserData*)qeScript::ToUserType(L, 1, g_WorldTypeHash);
        const Bullet3DWorldUserData* b = (const Bullet3DWorldUserData*)qeScript::ToUserType(L, 2, g_WorldTypeHash);
        lua_pushboolean(L, a && b && a->m_Identity == b->m_Identity);
        QE_BULLET3D_RETURN(1);
    }

    static int WorldToString(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btDiscreteDynamicsWorld* world = CheckBullet3DWorld(L, 1);
        lua_pushfstring(L, "Bullet3D.%s = %p", WORLD_TYPE_NAME, (void*)world);
        QE_BULLET3D_RETURN(1);
    }

    static int WorldGetGravity(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btDiscreteDynamicsWorld* world = CheckBullet3DWorld(L, 1);
        PushBullet3DVector3(L, world->getGravity(), GetBullet3DInversePhysicsScale());
        QE_BULLET3D_RETURN(1);
    }

    static int WorldSetGravity(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DWorldUserData* data = CheckWorldData(L, 1);
        // The data is needed for m_CollisionWorld, but the type check does not prove the world
        // still exists. This call raises an error for a released world before that pointer is
        // used.
        CheckBullet3DWorld(L, 1);
        btVector3 gravity = CheckBullet3DVector3(L, 2, 1.0f, "gravity");
        SetBullet3DGravity(data->m_CollisionWorld, qeVMath::Vector3(gravity.x(), gravity.y(), gravity.z()));
        QE_BULLET3D_RETURN(0);
    }

    // Counts all objects in the Bullet world, including those without a live owner, so the number
    // can exceed the length of the get_collision_objects list.
    static int WorldGetCollisionObjectCount(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushinteger(L, CheckBullet3DWorld(L, 1)->getNumCollisionObjects());
        QE_BULLET3D_RETURN(1);
    }

    static int WorldGetCollisionObjects(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btDiscreteDynamicsWorld* world = CheckBullet3DWorld(L, 1);
        int32_t max_results = CheckBullet3DMaxResults(L, 2);
        // The list pusher skips objects without a live owner and stops at max_results itself.
        const btCollisionObjectArray& objects = world->getCollisionObjectArray();
        // An empty array has no element 0 to take the address of, so null is passed with a count
        // of 0.
        PushBullet3DObjectList(L, objects.size() ? &objects[0] : 0, (uint32_t)objects.size(), max_results);
        QE_BULLET3D_RETURN(1);
    }

    static int WorldCastRay(lua_State* L) { return Bullet3DWorldCastRay(L, false); }
    static int WorldCastRayClosest(lua_State* L) { return Bullet3DWorldCastRay(L, true); }
    static int WorldCastShape(lua_State* L) { return Bullet3DWorldCastShape(L, false); }
    static int WorldCastShapeClosest(lua_State* L) { return Bullet3DWorldCastShape(L, true); }

    static const luaL_Reg WORLD_FUNCTIONS[] = {
        { "is_valid", WorldIsValid },
        { "get_gravity", WorldGetGravity },
        { "set_gravity", WorldSetGravity },
        { "get_collision_object_count", WorldGetCollisionObjectCount },
        { "overlap_aabb", Bullet3DWorldOverlapAabb },
        { "overlap_point", Bullet3DWorldOverlapPoint },
        { "overlap_shape", Bullet3DWorldOverlapShape },
        { "cast_ray", WorldCastRay },
        { "cast_ray_closest", WorldCastRayClosest },
        { "cast_ray_async", Bullet3DWorldCastRayAsync },
        { "cast_shape", WorldCastShape },
        { "cast_shape_closest", WorldCastShapeClosest },
        { "cast_shape_async", Bullet3DWorldCastShapeAsync },
        { "contact_test", Bullet3DWorldContactTest },
        { "contact_pair_test", Bullet3DWorldContactPairTest },
        { "get_collision_objects", WorldGetCollisionObjects },
        { 0, 0 },
    };

    static const luaL_Reg WORLD_META[] = {
        { "__tostring", WorldToString },
        { "__eq", WorldEq },
        { 0, 0 },
    };

    // Expects the table that receives "world" on top of the stack and leaves the stack as it was,
    // because lua_setfield pops the function table again. The hash stored here is what the handle
    // checks compare against, so this must run before scripts use handles.
    void RegisterBullet3DWorldModule(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        g_WorldTypeHash = qeScript::RegisterUserType(L, WORLD_TYPE_NAME, 0, WORLD_META);
        PushBullet3DFunctionTable(L, WORLD_FUNCTIONS);
        lua_setfield(L, -2, "world");
    }
}
