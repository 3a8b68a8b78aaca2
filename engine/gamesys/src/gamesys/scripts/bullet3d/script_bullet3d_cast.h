#pragma once
// Ray and shape casts of "bullet3d.world": the hit record, the Bullet result
// callbacks that fill it, the cast routines shared by the immediate and the
// deferred casts, and the queued-cast record the world's post-step hook
// answers.
#include <stdint.h>

#include "script_bullet3d_query.h"

namespace qeScript
{
    struct ScriptCallback;
}

namespace qeGameSystem
{
    // ------------------------------------------------------------ hits

    // One hit, Bullet units. A queued cast keeps m_Identity and clears
    // m_Object once it ran: the object may be gone before the answer.
    struct Bullet3DHit
    {
        const btCollisionObject* m_Object;
        uint64_t                 m_Identity;
        btVector3                m_Point;
        btVector3                m_Normal;          // world space, unit length
        float                    m_Fraction;        // 0 at the start, 1 at the end
        int32_t                  m_ShapeIndex;      // 1-based compound child; 0 when not on a child
        bool                     m_InitialOverlap;  // the object already overlapped the start
        bool                     m_Inside;          // an initial overlap of a ray: it starts inside
    };

    // Collects every ray hit past the start, or in closest mode only the
    // nearest, telling Bullet to prune farther candidates.
    struct Bullet3DRayResultCallback : public btCollisionWorld::RayResultCallback
    {
        Bullet3DRayResultCallback(const Bullet3DQueryFilter& filter, const btVector3& start, const btVector3& end, qeArray<Bullet3DHit>* hits,
                                  bool closest);
        bool     needsCollision(btBroadphaseProxy* proxy) const override;
        btScalar addSingleResult(btCollisionWorld::LocalRayResult& result, bool normal_in_world_space) override;

        const Bullet3DQueryFilter& m_Filter;
        btVector3                  m_Start;
        btVector3                  m_End;
        qeArray<Bullet3DHit>*      m_Hits;
        bool                       m_Closest;
    };

    // The same for a convex sweep, whose results carry their world point.
    struct Bullet3DConvexResultCallback : public btCollisionWorld::ConvexResultCallback
    {
        Bullet3DConvexResultCallback(const Bullet3DQueryFilter& filter, qeArray<Bullet3DHit>* hits, bool closest);
        bool     needsCollision(btBroadphaseProxy* proxy) const override;
        btScalar addSingleResult(btCollisionWorld::LocalConvexResult& result, bool normal_in_world_space) override;

        const Bullet3DQueryFilter& m_Filter;
        qeArray<Bullet3DHit>*      m_Hits;
        bool                       m_Closest;
    };

    // With the filter's "report_initial_overlaps": appends one hit at
    // fraction 0, at the start's origin, for each object (at most
    // max_results, 0 for all) the shape overlaps at `start`; `inside` marks a
    // ray's. Nothing without the option.
    void AddBullet3DInitialOverlaps(btCollisionWorld* world, btCollisionShape* shape, const btTransform& start,
                                    const Bullet3DQueryFilter& filter, bool inside, int32_t max_results, qeArray<Bullet3DHit>* hits);
    // Each fills the empty `hits` with the cast's hits, led by the initial
    // overlaps of "report_initial_overlaps", sorted by fraction; in closest
    // mode a found initial overlap replaces the cast. The caller refreshes
    // the broad phase first.
    void CastBullet3DRay(btCollisionWorld* world, const btVector3& start, const btVector3& end, const Bullet3DQueryFilter& filter,
                         int32_t max_results, bool closest, qeArray<Bullet3DHit>* hits);
    void CastBullet3DShape(btCollisionWorld* world, btConvexShape* shape, const btTransform& start, const btTransform& end,
                           const Bullet3DQueryFilter& filter, int32_t max_results, bool closest, qeArray<Bullet3DHit>* hits);

    // Raises unless the translation (Bullet units) is finite and not zero.
    void CheckBullet3DTranslation(lua_State* L, const btVector3& translation);
    // Origin (argument 2) and end of a ray from origin and translation (argument 3), Bullet units, checked.
    void CheckBullet3DRayArguments(lua_State* L, btVector3* out_origin, btVector3* out_end);
    // The shape cast's query shape (argument 2) and options (at `options_index`,
    // parsed as ParseBullet3DQueryOptions leaves them) with its start and end
    // poses, the translation (Bullet units) already checked; returns the
    // shape, owned by the caller, once nothing can raise any more.
    btConvexShape* CheckBullet3DShapeCastArguments(lua_State* L, const btVector3& translation, int options_index, Bullet3DQueryOptions* out_options,
                                                   btTransform* out_start, btTransform* out_end);
    // Sets the fields after "object" of the hit table on top of the stack.
    void SetBullet3DHitFields(lua_State* L, const Bullet3DHit& hit);
    void PushBullet3DHit(lua_State* L, const Bullet3DHit& hit, qeGameObject::HInstance owner);
    // Hits on objects without a live owner are left out without a hole.
    void PushBullet3DHitList(lua_State* L, const qeArray<Bullet3DHit>& hits, int32_t max_results);
    // The first hit on an object with a live owner, or nil.
    void PushBullet3DClosestHit(lua_State* L, const qeArray<Bullet3DHit>& hits);

    // The Lua bodies of "cast_ray" and "cast_shape" (closest: their "_closest" variants).
    int Bullet3DWorldCastRay(lua_State* L, bool closest);
    int Bullet3DWorldCastShape(lua_State* L, bool closest);

    // ------------------------------------------------------------ deferred casts

    enum Bullet3DPendingCastKind
    {
        BULLET3D_PENDING_CAST_RAY   = 0,
        BULLET3D_PENDING_CAST_SHAPE = 1,
    };

    // A cast queued by "cast_ray_async" or "cast_shape_async". Nothing the
    // script named is held as a pointer it could outlive: the world and the
    // ignored objects are identities, resolved again when the cast runs.
    struct Bullet3DPendingCast
    {
        btDiscreteDynamicsWorld*  m_World;           // only used once m_WorldIdentity still names it
        uint64_t                  m_WorldIdentity;
        qeScript::ScriptCallback* m_Callback;
        Bullet3DQueryFilter       m_Filter;          // bits and flags; its ignore list stays empty until the cast runs
        qeArray<uint64_t>         m_Ignore;          // identities of the ignored collision objects
        btConvexShape*            m_Shape;           // owned; null for rays
        btTransform               m_StartTransform;
        btTransform               m_EndTransform;
        qeArray<Bullet3DHit>      m_Hits;            // filled when the cast runs, objects as identities
        btVector3                 m_RayStart;
        btVector3                 m_RayEnd;
        int32_t                   m_MaxResults;      // 0: no limit; 1: closest mode
        int32_t                   m_Kind;            // Bullet3DPendingCastKind
    };

    // The queue in queuing order (tests read it).
    const qeArray<Bullet3DPendingCast*>& GetBullet3DPendingCasts();
    void PerformBullet3DPendingCast(Bullet3DPendingCast* cast);
    void InvokeBullet3DPendingCastCallback(Bullet3DPendingCast* cast);

    int Bullet3DWorldCastRayAsync(lua_State* L);
    int Bullet3DWorldCastShapeAsync(lua_State* L);
}
