// "cast_ray_async" and "cast_shape_async" of "bullet3d.world": casts queued
// until their world's next step, computed by the post-step hook and answered
// through a callback of the script that queued them.
#include "script_bullet3d_cast.h"

#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/ylib/log.h>

namespace qeGameSystem
{
    // Every world's queued casts in queuing order. Its storage is freed by
    // its destructor at process exit.
    static qeArray<Bullet3DPendingCast*> g_PendingCasts;

    // Read-only view of the queue. The casts behind the pointers belong to it until
    // OnBullet3DPostStep moves them to its own list or CancelBullet3DPendingCasts destroys them.
    const qeArray<Bullet3DPendingCast*>& GetBullet3DPendingCasts() { return g_PendingCasts; }

    // Frees a cast together with what it owns: the convex shape and the script callback. Either
    // may be null, the shape for a ray and the callback when CreateCallback failed, so this also
    // serves a half-built cast.
    static void DestroyPendingCast(Bullet3DPendingCast* cast)
    {
        delete cast->m_Shape;
        if (cast->m_Callback)
            qeScript::DestroyCallback(cast->m_Callback);
        delete cast;
    }

    // Looks the world up by identity and compares the pointer as well, without touching the world
    // itself. OnBullet3DPostStep needs it because its local list is out of reach of
    // CancelBullet3DPendingCasts: a callback that deletes the world leaves the remaining casts
    // with an address that must not be used.
    static bool WorldStillNamed(const Bullet3DPendingCast* cast)
    {
        btDiscreteDynamicsWorld* const* world = GetBullet3DWorldIdentities().m_Entries.Get(cast->m_WorldIdentity);
        return world && *world == cast->m_World;
    }

    // Copies bits and flags; the ignored handles, checked by the parse, are
    // kept as identities so that a deleted object is simply not ignored.
    static void ResolveBullet3DDeferredQueryFilter(lua_State* L, const Bullet3DQueryOptions& options, Bullet3DPendingCast* cast)
    {
        CopyBullet3DQueryFilterFlags(options, &cast->m_Filter);
        if (options.m_IgnoreCount > 0)
            cast->m_Ignore.SetCapacity((uint32_t)options.m_IgnoreCount);
        ForEachBullet3DIgnoredHandle(L, options, [L, cast](int handle) { cast->m_Ignore.Push(CheckBullet3DCollisionObjectIdentity(L, handle)); });
    }

    // Allocation comes after every check that raises, so a refused call
    // leaves nothing behind.
    static Bullet3DPendingCast* NewPendingCast(lua_State* L, btDiscreteDynamicsWorld* world, const Bullet3DQueryOptions& options, int32_t max_results,
                                               int32_t kind)
    {
        Bullet3DPendingCast* cast = new Bullet3DPendingCast();
        cast->m_World = world;
        cast->m_WorldIdentity = ((const Bullet3DWorldUserData*)lua_touserdata(L, 1))->m_Identity;
        cast->m_Callback = 0;
        cast->m_Shape = 0;
        cast->m_StartTransform.setIdentity();
        cast->m_EndTransform.setIdentity();
        cast->m_RayStart = btVector3(0, 0, 0);
        cast->m_RayEnd = btVector3(0, 0, 0);
        cast->m_MaxResults = max_results;
        cast->m_Kind = kind;
        ResolveBullet3DDeferredQueryFilter(L, options, cast);
        return cast;
    }

    // Takes over the cast: it either ends up in g_PendingCasts or is destroyed here. The
    // destruction has to come before luaL_error, which does not return.
    static void QueuePendingCast(lua_State* L, Bullet3DPendingCast* cast, const char* function_name)
    {
        cast->m_Callback = qeScript::CreateCallback(L, 4);
        if (!cast->m_Callback)
        {
            DestroyPendingCast(cast);
            luaL_error(L, "could not create callback for bullet3d.world.%s", function_name);
        }
        PushBullet3DListEntry(&g_PendingCasts, cast);
    }

    int Bullet3DWorldCastRayAsync(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btDiscreteDynamicsWorld* world = CheckBullet3DWorld(L, 1);
        btVector3 origin, end;
        CheckBullet3DRayArguments(L, &origin, &end);
        luaL_checktype(L, 4, LUA_TFUNCTION);
        int32_t max_results = CheckBullet3DMaxResults(L, 6);

        // Option parsing may leave values on the stack, so the height is recorded here and
        // restored before the callback is created.
        int top = lua_gettop(L);
        Bullet3DQueryOptions options;
        ParseBullet3DQueryOptions(L, 5, &options);
        Bullet3DPendingCast* cast = NewPendingCast(L, world, options, max_results, BULLET3D_PENDING_CAST_RAY);
        cast->m_RayStart = origin;
        cast->m_RayEnd = end;
        lua_settop(L, top);
        QueuePendingCast(L, cast, "cast_ray_async");
        QE_BULLET3D_RETURN(0);
    }

    int Bullet3DWorldCastShapeAsync(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btDiscreteDynamicsWorld* world = CheckBullet3DWorld(L, 1);
        btVector3 translation = CheckBullet3DVector3(L, 3, GetBullet3DPhysicsScale(), "translation");
        CheckBullet3DTranslation(L, translation);
        luaL_checktype(L, 4, LUA_TFUNCTION);
        int32_t max_results = CheckBullet3DMaxResults(L, 6);

        int top = lua_gettop(L);
        Bullet3DQueryOptions options;
        btTransform start, end;
        btConvexShape* shape = CheckBullet3DShapeCastArguments(L, translation, 5, &options, &start, &end);
        Bullet3DPendingCast* cast = NewPendingCast(L, world, options, max_results, BULLET3D_PENDING_CAST_SHAPE);
        // Ownership of the shape passes to the cast here, so DestroyPendingCast is what deletes it
        // after the answer or a cancel.
        cast->m_Shape = shape;
        cast->m_StartTransform = start;
        cast->m_EndTransform = end;
        lua_settop(L, top);
        QueuePendingCast(L, cast, "cast_shape_async");
        QE_BULLET3D_RETURN(0);
    }

    // Runs the query now and stores the hits for InvokeBullet3DPendingCastCallback. A cast whose
    // callback is no longer valid is left without hits, and the hook still destroys it.
    void PerformBullet3DPendingCast(Bullet3DPendingCast* cast)
    {
        if (!qeScript::IsCallbackValid(cast->m_Callback))
            return;
        Bullet3DQueryFilter& filter = cast->m_Filter;
        filter.m_Ignore.SetCapacity(cast->m_Ignore.Size());
        for (uint32_t i = 0; i < cast->m_Ignore.Size(); ++i)
        {
            if (btCollisionObject* object = FindBullet3DCollisionObject(cast->m_Ignore[i]))
                filter.m_Ignore.Push(object);
        }
        // Only a limit of exactly 1 selects the closest-hit mode; 0, which the callback loop
        // treats as no limit, does not.
        bool closest = cast->m_MaxResults == 1;
        qeArray<Bullet3DHit> hits;
        if (cast->m_Kind == BULLET3D_PENDING_CAST_SHAPE)
            CastBullet3DShape(cast->m_World, cast->m_Shape, cast->m_StartTransform, cast->m_EndTransform, filter, cast->m_MaxResults, closest, &hits);
        else
            CastBullet3DRay(cast->m_World, cast->m_RayStart, cast->m_RayEnd, filter, cast->m_MaxResults, closest, &hits);

        lua_State* L = qeScript::GetCallbackLuaState(cast->m_Callback);
        cast->m_Hits.SetCapacity(hits.Size());
        for (uint32_t i = 0; i < hits.Size(); ++i)
        {
            qeGameObject::HInstance owner = GetBullet3DLiveOwner(hits[i].m_Object);
            // Nothing protects the hook from a Lua error: a hit whose
            // identity could not be acquired is left out instead.
            if (!owner || !CanAcquireBullet3DCollisionObjectIdentity(hits[i].m_Object))
                continue;
            Bullet3DHit hit = hits[i];
            // The stored hit names its object by identity and its pointer is cleared, because an
            // earlier cast's callback may delete the object before this hit is reported.
            hit.m_Identity = AcquireBullet3DCollisionObjectIdentity(L, (btCollisionObject*)hit.m_Object, owner);
            hit.m_Object = 0;
            cast->m_Hits.Push(hit);
        }
    }

    void InvokeBullet3DPendingCastCallback(Bullet3DPendingCast* cast)
    {
        if (!qeScript::IsCallbackValid(cast->m_Callback))
            return;
        lua_State* L = qeScript::GetCallbackLuaState(cast->m_Callback);
        QE_LUA_STACK_CHECK(L, 0);
        if (!qeScript::SetupCallback(cast->m_Callback))
        {
            qeLogError("Failed to setup Bullet3D cast callback (has the calling script been destroyed?)");
            return;
        }
        // SetupCallback has left the function and one argument on the stack; this table becomes
        // the second argument of the PCall below.
        lua_newtable(L);
        int32_t stored = 0;
        // The limit counts stored hits, not visited ones, and stored also numbers the table, so
        // skipped objects leave no holes. With a limit of 2 and hits a, b, c where a was deleted,
        // b lands at 1 and c at 2.
        for (uint32_t i = 0; i < cast->m_Hits.Size() && (cast->m_MaxResults == 0 || stored < cast->m_MaxResults); ++i)
        {
            const Bullet3DHit& hit = cast->m_Hits[i];
            if (!FindBullet3DCollisionObject(hit.m_Identity))
                continue;
            lua_newtable(L);
            PushBullet3DCollisionObjectIdentity(L, hit.m_Identity);
            lua_setfield(L, -2, "object");
            SetBullet3DHitFields(L, hit);
            lua_rawseti(L, -2, ++stored);
        }
        qeScript::PCall(L, 2, 0);
        qeScript::TeardownCallback(cast->m_Callback);
    }

    void OnBullet3DPostStep(btDiscreteDynamicsWorld* world)
    {
        if (g_PendingCasts.Size() == 0)
            return;
        // Take this world's casts out first: the callbacks may queue new
        // ones, which wait for the next step.
        qeArray<Bullet3DPendingCast*> casts;
        // Other worlds' casts are compacted in place, keeping their order: for world A, the queue
        // A1, B1, A2, B2 becomes B1, B2 with kept at 2. Writing at kept never overtakes the read
        // index i.
        uint32_t kept = 0;
        for (uint32_t i = 0; i < g_PendingCasts.Size(); ++i)
        {
            Bullet3DPendingCast* cast = g_PendingCasts[i];
            if (cast->m_World == world)
                PushBullet3DListEntry(&casts, cast);
            else
                g_PendingCasts[kept++] = cast;
        }
        g_PendingCasts.SetSize(kept);
        if (casts.Size() == 0)
            return;
        // Every cast sees the same post-step state: none is answered before all ran.
        world->updateAabbs();
        for (uint32_t i = 0; i < casts.Size(); ++i)
        {
            if (WorldStillNamed(casts[i]))
                PerformBullet3DPendingCast(casts[i]);
        }
        for (uint32_t i = 0; i < casts.Size(); ++i)
        {
            if (WorldStillNamed(casts[i]))
                InvokeBullet3DPendingCastCallback(casts[i]);
            // Destroyed even if the world is gone or the callback was invalid, as this list is the
            // last holder of the cast.
            DestroyPendingCast(casts[i]);
        }
    }

    // A null world cancels every queued cast. Their callbacks are released without being called.
    void CancelBullet3DPendingCasts(btDiscreteDynamicsWorld* world)
    {
        // The walk runs backwards because EraseSwap fills slot i with the last entry, which has
        // then been visited already; going forwards would skip it. The i-- > 0 form also ends at
        // once for an empty queue.
        for (uint32_t i = g_PendingCasts.Size(); i-- > 0;)
        {
            Bullet3DPendingCast* cast = g_PendingCasts[i];
            if (world && cast->m_World != world)
                continue;
            g_PendingCasts.EraseSwap(i);
            DestroyPendingCast(cast);
        }
    }
}
