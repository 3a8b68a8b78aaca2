// "cast_ray", "cast_ray_closest", "cast_shape" and "cast_shape_closest" of
// "bullet3d.world", and the cast routines the deferred casts run later.
#include "script_bullet3d_cast.h"

#include <math.h>
#include <stdlib.h>

#include <qesdk/script/script.h>

namespace qeGameSystem
{
    // In closest mode the list never grows past one hit. Overwriting is right there because the
    // callbacks shorten the cast to each accepted hit, so what Bullet reports later is no farther
    // away.
    static void AppendHit(qeArray<Bullet3DHit>* hits, const Bullet3DHit& hit, bool closest)
    {
        if (closest && hits->Size() > 0)
            (*hits)[0] = hit;
        else
            PushBullet3DListEntry(hits, hit);
    }

    // Bullet marks a hit on a child of a compound shape with a negative
    // shape part and the child's index as the triangle index.
    static int32_t CompoundChildIndex(const btCollisionWorld::LocalShapeInfo* info)
    {
        // Shifted by one to suit Lua's indices: child 0 becomes 1 and child 2 becomes 3. That
        // leaves 0 for "no child", as with a mesh triangle, whose shape part is not negative.
        return info && info->m_shapePart < 0 && info->m_triangleIndex >= 0 ? info->m_triangleIndex + 1 : 0;
    }

    static Bullet3DHit MakeHit(const btCollisionObject* object, const btVector3& point, const btVector3& normal, float fraction, int32_t shape_index,
                               bool initial_overlap, bool inside)
    {
        Bullet3DHit hit;
        hit.m_Object = object;
        hit.m_Identity = 0;
        hit.m_Point = point;
        hit.m_Normal = normal;
        hit.m_Fraction = fraction;
        hit.m_ShapeIndex = shape_index;
        hit.m_InitialOverlap = initial_overlap;
        hit.m_Inside = inside;
        return hit;
    }

    // Keeps a pointer to the caller's hit list, which must outlive the callback. The fraction of 1
    // stands for the full length of the ray.
    Bullet3DRayResultCallback::Bullet3DRayResultCallback(const Bullet3DQueryFilter& filter, const btVector3& start, const btVector3& end,
                                                         qeArray<Bullet3DHit>* hits, bool closest)
        : m_Filter(filter), m_Start(start), m_End(end), m_Hits(hits), m_Closest(closest)
    {
        m_closestHitFraction = 1.0f;
        m_collisionObject = 0;
        m_collisionFilterGroup = filter.m_CategoryBits;
        m_collisionFilterMask = filter.m_MaskBits;
        m_flags = 0;
    }

    // Replaces Bullet's own group and mask test, so this function alone decides which objects are
    // tested.
    bool Bullet3DRayResultCallback::needsCollision(btBroadphaseProxy* proxy) const
    {
        return AcceptBullet3DQueryObject(m_Filter, proxy);
    }

    btScalar Bullet3DRayResultCallback::addSingleResult(btCollisionWorld::LocalRayResult& result, bool normal_in_world_space)
    {
        // The comparison is negated so that NaN is rejected along with 0. Returning the current
        // fraction leaves the rest of the cast unaffected by the skipped hit.
        float f = result.m_hitFraction;
        // A hit at the very start is what the initial overlaps report.
        if (!(f > 0.0f))
            return m_closestHitFraction;
        // Interpolates between the two ends: from x = 0 to x = 10, a fraction of 0.25 gives 0 *
        // 0.75 + 10 * 0.25 = 2.5.
        btVector3 point(m_Start.x() * (1.0f - f) + m_End.x() * f, m_Start.y() * (1.0f - f) + m_End.y() * f,
                        m_Start.z() * (1.0f - f) + m_End.z() * f);
        // Only the rotation part of the transform is applied, because a normal is a direction and
        // must not be moved by the object's position.
        btVector3 normal = normal_in_world_space ? result.m_hitNormalLocal
                                                 : result.m_collisionObject->getWorldTransform().getBasis() * result.m_hitNormalLocal;
        AppendHit(m_Hits, MakeHit(result.m_collisionObject, point, normal, f, CompoundChildIndex(result.m_localShapeInfo), false, false), m_Closest);
        // When all hits are wanted the fraction stays at 1, so Bullet goes on reporting objects
        // behind this one. Returning the hit's own fraction here would cut them off.
        if (!m_Closest)
            return m_closestHitFraction;
        m_collisionObject = result.m_collisionObject;
        m_closestHitFraction = f;
        return f;
    }

    Bullet3DConvexResultCallback::Bullet3DConvexResultCallback(const Bullet3DQueryFilter& filter, qeArray<Bullet3DHit>* hits, bool closest)
        : m_Filter(filter), m_Hits(hits), m_Closest(closest)
    {
        m_closestHitFraction = 1.0f;
        m_collisionFilterGroup = filter.m_CategoryBits;
        m_collisionFilterMask = filter.m_MaskBits;
    }

    bool Bullet3DConvexResultCallback::needsCollision(btBroadphaseProxy* proxy) const
    {
        return AcceptBullet3DQueryObject(m_Filter, proxy);
    }

    // Follows the same rules as the ray version: hits at the start are skipped, and only closest
    // mode shortens the sweep.
    btScalar Bullet3DConvexResultCallback::addSingleResult(btCollisionWorld::LocalConvexResult& result, bool normal_in_world_space)
    {
        float f = result.m_hitFraction;
        if (!(f > 0.0f))
            return m_closestHitFraction;
        btVector3 normal = normal_in_world_space ? result.m_hitNormalLocal
                                                 : result.m_hitCollisionObject->getWorldTransform().getBasis() * result.m_hitNormalLocal;
        // A sweep's "local" hit point is already in world space.
        AppendHit(m_Hits, MakeHit(result.m_hitCollisionObject, result.m_hitPointLocal, normal, f, CompoundChildIndex(result.m_localShapeInfo), false, false),
                  m_Closest);
        if (!m_Closest)
            return m_closestHitFraction;
        m_closestHitFraction = f;
        return f;
    }

    // Compares instead of subtracting, because a difference such as 0.5 - 0.25 would become 0 when
    // converted to int and the two hits would count as equal.
    static int CompareHitFraction(const void* a, const void* b)
    {
        float fa = ((const Bullet3DHit*)a)->m_Fraction;
        float fb = ((const Bullet3DHit*)b)->m_Fraction;
        return fa < fb ? -1 : (fa > fb ? 1 : 0);
    }

    // Puts the nearest hit first. Initial overlaps have fraction 0 and cast hits are always above
    // 0, so overlaps lead the list. qsort promises no order among equal fractions.
    static void SortHits(qeArray<Bullet3DHit>* hits)
    {
        if (hits->Size() > 1)
            qsort(hits->Begin(), hits->Size(), sizeof(Bullet3DHit), CompareHitFraction);
    }

    // With "report_initial_overlaps": one hit at fraction 0 per object the
    // shape overlaps at `start`. The overlap search already lists each object
    // once and stops at max_results, and the hits are still empty here.
    void AddBullet3DInitialOverlaps(btCollisionWorld* world, btCollisionShape* shape, const btTransform& start,
                                    const Bullet3DQueryFilter& filter, bool inside, int32_t max_results, qeArray<Bullet3DHit>* hits)
    {
        // Without the option the hit list stays empty, so the casts below go on to run in closest
        // mode too.
        if (!filter.m_ReportInitialOverlaps)
            return;
        qeArray<const btCollisionObject*> objects;
        CollectBullet3DShapeOverlaps(world, shape, start, filter, max_results, &objects);
        // An overlap has no surface point or direction of its own, so the hit carries the start
        // position, a zero normal and no child index.
        for (uint32_t i = 0; i < objects.Size(); ++i)
            PushBullet3DListEntry(hits, MakeHit(objects[i], start.getOrigin(), btVector3(0, 0, 0), 0.0f, 0, true, inside));
    }

    // Expects an empty hit list and leaves it sorted by fraction. In list mode max_results limits
    // just the initial overlaps, as Bullet reports hits in no order of distance. With a limit of 2
    // and hits at 0.9, 0.3 and 0.5, stopping early would keep 0.9, whereas sorting first lets
    // PushBullet3DHitList keep 0.3 and 0.5.
    void CastBullet3DRay(btCollisionWorld* world, const btVector3& start, const btVector3& end, const Bullet3DQueryFilter& filter,
                         int32_t max_results, bool closest, qeArray<Bullet3DHit>* hits)
    {
        // A point: a sphere without radius has no margin either.
        btSphereShape point(0.0f);
        btTransform transform;
        transform.setIdentity();
        transform.setOrigin(start);
        AddBullet3DInitialOverlaps(world, &point, transform, filter, true, max_results, hits);
        // In closest mode an initial overlap at fraction 0 cannot be beaten. Casting anyway would
        // also let AppendHit overwrite it with a hit farther away.
        if (!closest || hits->Size() == 0)
        {
            Bullet3DRayResultCallback callback(filter, start, end, hits, closest);
            world->rayTest(start, end, callback);
        }
        SortHits(hits);
    }

    // Works as the ray cast does, but with the shape itself as the overlap probe and "inside" set
    // to false on its initial overlaps. The shape is only borrowed and remains the caller's to
    // delete.
    void CastBullet3DShape(btCollisionWorld* world, btConvexShape* shape, const btTransform& start, const btTransform& end,
                           const Bullet3DQueryFilter& filter, int32_t max_results, bool closest, qeArray<Bullet3DHit>* hits)
    {
        AddBullet3DInitialOverlaps(world, shape, start, filter, false, max_results, hits);
        if (!closest || hits->Size() == 0)
        {
            Bullet3DConvexResultCallback callback(filter, hits, closest);
            world->convexSweepTest(shape, start, end, callback, 0.0f);
        }
        SortHits(hits);
    }

    void CheckBullet3DTranslation(lua_State* L, const btVector3& translation)
    {
        // Single precision on purpose: what squares to 0 or infinity here
        // would give Bullet a degenerate cast.
        float x = translation.x(), y = translation.y(), z = translation.z();
        float squared = x * x + y * y + z * z;
        // A component of 1e20 squares to 1e40, beyond the float range, and is refused here along
        // with NaN. One of 1e-30 squares to 1e-60, which rounds to 0 and is refused by the next
        // test.
        if (!isfinite(squared))
            luaL_error(L, "translation length must be finite.");
        if (squared == 0.0f)
            luaL_error(L, "translation must not be zero. Use an overlap query for stationary shapes.");
    }

    // Reads arguments 2 and 3, as the world handle is argument 1. Both vectors are scaled before
    // the length test, so the test sees the values Bullet will get.
    void CheckBullet3DRayArguments(lua_State* L, btVector3* out_origin, btVector3* out_end)
    {
        float scale = GetBullet3DPhysicsScale();
        btVector3 origin = CheckBullet3DVector3(L, 2, scale, "origin");
        btVector3 translation = CheckBullet3DVector3(L, 3, scale, "translation");
        CheckBullet3DTranslation(L, translation);
        *out_end = origin + translation;
        CheckBullet3DFiniteVector3(L, *out_end, "ray target");
        *out_origin = origin;
    }

    // The translation must already be scaled and tested with CheckBullet3DTranslation, since only
    // the resulting target is checked here. The start and end rotations may differ, so the shape
    // can turn during the sweep. The caller owns the returned shape and must delete it.
    btConvexShape* CheckBullet3DShapeCastArguments(lua_State* L, const btVector3& translation, int options_index, Bullet3DQueryOptions* out_options,
                                                   btTransform* out_start, btTransform* out_end)
    {
        ParseBullet3DQueryOptions(L, options_index, out_options);
        Bullet3DCastShape cast;
        CheckBullet3DCastShape(L, 2, &cast);
        btVector3 target = cast.m_Position + translation;
        CheckBullet3DFiniteVector3(L, target, "shape target");
        *out_start = btTransform(cast.m_Rotation, cast.m_Position);
        *out_end = btTransform(cast.m_TargetRotation, target);
        // Sphere, box, capsule and hull, the only types the descriptor accepts, are all convex.
        return (btConvexShape*)CreateBullet3DShape(L, cast.m_Descriptor);
    }

    // Fills the table on top of the stack and leaves it there; each value pushed is popped again
    // by lua_setfield.
    void SetBullet3DHitFields(lua_State* L, const Bullet3DHit& hit)
    {
        PushBullet3DVector3(L, hit.m_Point, GetBullet3DInversePhysicsScale());
        lua_setfield(L, -2, "point");
        // A scale of 1 keeps the normal as it is, since a direction has no length to convert back
        // from physics units.
        PushBullet3DVector3(L, hit.m_Normal, 1.0f);
        lua_setfield(L, -2, "normal");
        lua_pushnumber(L, hit.m_Fraction);
        lua_setfield(L, -2, "fraction");
        lua_pushboolean(L, hit.m_InitialOverlap);
        lua_setfield(L, -2, "initial_overlap");
        lua_pushboolean(L, hit.m_Inside);
        lua_setfield(L, -2, "inside");
        // For a hit without a child the field is left out, so scripts read nil instead of an index
        // of 0.
        if (hit.m_ShapeIndex > 0)
        {
            lua_pushinteger(L, hit.m_ShapeIndex);
            lua_setfield(L, -2, "shape_index");
        }
    }

    // Pushes one table. The owner is passed in because the callers have already looked it up and
    // found it alive.
    void PushBullet3DHit(lua_State* L, const Bullet3DHit& hit, qeGameObject::HInstance owner)
    {
        lua_newtable(L);
        PushBullet3DCollisionObject(L, (btCollisionObject*)hit.m_Object, owner);
        lua_setfield(L, -2, "object");
        SetBullet3DHitFields(L, hit);
    }

    // Applies max_results after sorting, so the nearest hits are kept. Hits without a live owner
    // are skipped without using up the limit, and the Lua indices stay free of holes.
    void PushBullet3DHitList(lua_State* L, const qeArray<Bullet3DHit>& hits, int32_t max_results)
    {
        lua_newtable(L);
        int32_t stored = 0;
        for (uint32_t i = 0; i < hits.Size() && (max_results == 0 || stored < max_results); ++i)
        {
            qeGameObject::HInstance owner = GetBullet3DLiveOwner(hits[i].m_Object);
            if (!owner)
                continue;
            PushBullet3DHit(L, hits[i], owner);
            lua_rawseti(L, -2, ++stored);
        }
    }

    // Pushes exactly one value, which is nil when there are no hits or none has a live owner.
    void PushBullet3DClosestHit(lua_State* L, const qeArray<Bullet3DHit>& hits)
    {
        for (uint32_t i = 0; i < hits.Size(); ++i)
        {
            qeGameObject::HInstance owner = GetBullet3DLiveOwner(hits[i].m_Object);
            if (owner)
            {
                PushBullet3DHit(L, hits[i], owner);
                return;
            }
        }
        lua_pushnil(L);
    }

    // ------------------------------------------------------------ Lua functions

    int Bullet3DWorldCastRay(lua_State* L, bool closest)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btDiscreteDynamicsWorld* world = CheckBullet3DWorld(L, 1);
        btVector3 origin, end;
        CheckBullet3DRayArguments(L, &origin, &end);
        // Read before the options are parsed, while index 5 can only be the script's own argument
        // and not a value that parsing left on the stack.
        int32_t max_results = closest ? 1 : CheckBullet3DMaxResults(L, 5);

        int top = lua_gettop(L);
        Bullet3DQueryOptions options;
        ParseBullet3DQueryOptions(L, 4, &options);
        Bullet3DQueryFilter filter;
        ResolveBullet3DQueryFilter(L, options, &filter);
        // Drops whatever parsing and resolving left on the stack, so that the result is the only
        // value added.
        lua_settop(L, top);

        // Rays and sweeps find their candidates through the broadphase boxes. Without this
        // refresh, an object moved since the last step could be missed or looked for at its old
        // place.
        world->updateAabbs();
        qeArray<Bullet3DHit> hits;
        // A limit of 1 asks for the nearest hit too, so it uses the cheaper closest cast, though
        // the result is still returned as a list.
        CastBullet3DRay(world, origin, end, filter, max_results, closest || max_results == 1, &hits);
        if (closest)
            PushBullet3DClosestHit(L, hits);
        else
            PushBullet3DHitList(L, hits, max_results);
        QE_BULLET3D_RETURN(1);
    }

    int Bullet3DWorldCastShape(lua_State* L, bool closest)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btDiscreteDynamicsWorld* world = CheckBullet3DWorld(L, 1);
        // The translation is checked ahead of the shape arguments because the end transform is
        // computed from it.
        btVector3 translation = CheckBullet3DVector3(L, 3, GetBullet3DPhysicsScale(), "translation");
        CheckBullet3DTranslation(L, translation);
        int32_t max_results = closest ? 1 : CheckBullet3DMaxResults(L, 5);

        int top = lua_gettop(L);
        Bullet3DQueryOptions options;
        btTransform start, end;
        btConvexShape* shape = CheckBullet3DShapeCastArguments(L, translation, 4, &options, &start, &end);
        Bullet3DQueryFilter filter;
        ResolveBullet3DQueryFilter(L, options, &filter);
        lua_settop(L, top);

        world->updateAabbs();
        qeArray<Bullet3DHit> hits;
        CastBullet3DShape(world, shape, start, end, filter, max_results, closest || max_results == 1, &hits);
        // The hits refer to the objects that were struck and not to the cast shape, so it can go
        // before the results are pushed.
        delete shape;
        if (closest)
            PushBullet3DClosestHit(L, hits);
        else
            PushBullet3DHitList(L, hits, max_results);
        QE_BULLET3D_RETURN(1);
    }
}
