#pragma once
// What every "bullet3d.world" query shares: the options argument and the
// filter it becomes, the query shape table, the overlap search behind the
// point and shape queries, and the contact records of the contact queries.
#include <stdint.h>

#include "script_bullet3d.h"

namespace qeGameSystem
{
    // ------------------------------------------------------------ options and filter

    // The parsed options argument. The "ignore" value stays on the Lua stack
    // at m_IgnoreIndex until the filter is resolved: callers save the stack
    // top before parsing and restore it after resolving.
    struct Bullet3DQueryOptions
    {
        uint16_t m_CategoryBits;           // "category_bits", tested against an object's filter mask
        uint16_t m_MaskBits;               // "mask_bits", tested against an object's filter group
        int32_t  m_IgnoreIndex;            // 0: no "ignore"
        int32_t  m_IgnoreCount;            // ignored handles: 1 for one handle, else the table's length
        bool     m_IgnoreIsTable;          // false: "ignore" is one handle
        bool     m_IncludeTriggers;        // "include_triggers"
        bool     m_ReportInitialOverlaps;  // "report_initial_overlaps"
    };

    // The options of one query with the ignored handles turned into objects.
    struct Bullet3DQueryFilter
    {
        qeArray<const btCollisionObject*> m_Ignore;
        uint16_t                          m_CategoryBits;
        uint16_t                          m_MaskBits;
        bool                              m_IncludeTriggers;
        bool                              m_ReportInitialOverlaps;
    };

    // Raises "%s must be an integer between 0 and 65535." with `name` unless the number at `index` is one.
    uint16_t CheckBullet3DFilterBits(lua_State* L, int index, const char* name);
    // Parses the optional options table at `index` (none or nil: defaults); raises on bad fields or stale ignored handles.
    void     ParseBullet3DQueryOptions(lua_State* L, int index, Bullet3DQueryOptions* out);
    // Calls f with the stack index of each ignored handle; a table's entries
    // are pushed one at a time and popped after f returns.
    template <typename F>
    void ForEachBullet3DIgnoredHandle(lua_State* L, const Bullet3DQueryOptions& options, F f)
    {
        if (!options.m_IgnoreIndex)
            return;
        if (!options.m_IgnoreIsTable)
        {
            f(options.m_IgnoreIndex);
            return;
        }
        for (int32_t i = 1; i <= options.m_IgnoreCount; ++i)
        {
            lua_rawgeti(L, options.m_IgnoreIndex, i);
            f(lua_gettop(L));
            lua_pop(L, 1);
        }
    }
    // Sets the defaults: every bit, triggers included, no initial overlaps, nothing ignored.
    void     SetBullet3DQueryFilterDefaults(Bullet3DQueryFilter* filter);
    // Copies the bits and flags, leaving the ignore list alone.
    void     CopyBullet3DQueryFilterFlags(const Bullet3DQueryOptions& options, Bullet3DQueryFilter* filter);
    // Copies bits and flags and the ignored objects; never raises (the handles were checked by the parse).
    void     ResolveBullet3DQueryFilter(lua_State* L, const Bullet3DQueryOptions& options, Bullet3DQueryFilter* filter);
    // The filter test: a live-owned object whose group and mask match the bits, not an excluded trigger, not ignored.
    bool     AcceptBullet3DQueryObject(const Bullet3DQueryFilter& filter, const btBroadphaseProxy* proxy);

    // ------------------------------------------------------------ query shapes

    // A query shape table: the shape in Bullet units and its start pose. A
    // hull's vertices stay on the Lua stack (see Bullet3DShapeDescriptor).
    struct Bullet3DCastShape
    {
        Bullet3DShapeDescriptor m_Descriptor;
        btVector3               m_Position;        // Bullet units
        btQuaternion            m_Rotation;
        btQuaternion            m_TargetRotation;  // "rotation" unless given
    };

    // Reads the query shape table at `index`; raises on a bad key.
    void CheckBullet3DCastShape(lua_State* L, int index, Bullet3DCastShape* out);

    // ------------------------------------------------------------ overlaps and contacts

    // Appends each object the shape touches or penetrates at `transform`, once,
    // in Bullet's order, stopping at max_results (0: no limit). The caller
    // refreshes the broad phase first.
    void CollectBullet3DShapeOverlaps(btCollisionWorld* world, btCollisionShape* shape, const btTransform& transform,
                                      const Bullet3DQueryFilter& filter, int32_t max_results, qeArray<const btCollisionObject*>* out);

    // One contact point seen from object a, Bullet units.
    struct Bullet3DContact
    {
        const btCollisionObject* m_ObjectA;
        const btCollisionObject* m_ObjectB;
        btVector3                m_PositionA;
        btVector3                m_PositionB;
        btVector3                m_NormalOnB;   // points from b towards a
        float                    m_Distance;    // negative when penetrating
    };

    // A new array of contact tables, skipping contacts whose objects lost their live owner.
    void PushBullet3DContactList(lua_State* L, const qeArray<Bullet3DContact>& contacts, int32_t max_results);

    // The world's functions of this file, in registration order.
    int Bullet3DWorldOverlapAabb(lua_State* L);
    int Bullet3DWorldOverlapPoint(lua_State* L);
    int Bullet3DWorldOverlapShape(lua_State* L);
    int Bullet3DWorldContactTest(lua_State* L);
    int Bullet3DWorldContactPairTest(lua_State* L);
}
