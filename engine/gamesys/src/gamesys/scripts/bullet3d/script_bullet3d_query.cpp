// The options, filter and query shape of the "bullet3d.world" queries, and
// the overlap and contact queries built on them. Every query checks all of
// its arguments before it allocates anything, so a Lua error never leaves a
// list or shape behind; it then refreshes the broad phase so that objects
// moved by scripts since the last step are found where they are now.
#include "script_bullet3d_query.h"

#include <math.h>

#include <qesdk/script/script.h>

namespace qeGameSystem
{
    // Matches an object that has at least one bit set in its group and in its mask. An object
    // whose group is 0 still fails, since 0 & 0xFFFF is 0.
    static const uint16_t ALL_FILTER_BITS = 0xFFFF;

    // Linear search, which suits short ignore lists. The overlap callback also runs it over its
    // own results for each touching point, so the cost there grows with the number of objects
    // already found.
    template <typename T>
    static bool Bullet3DListContains(const qeArray<T>& list, const T& value)
    {
        for (const T& entry : list)
            if (entry == value)
                return true;
        return false;
    }

    // ------------------------------------------------------------ options and filter

    uint16_t CheckBullet3DFilterBits(lua_State* L, int index, const char* name)
    {
        // Read as a double so that fractions, negatives and oversized numbers can still be told
        // apart. A direct integer conversion would quietly turn 1.5 or 65536 into some other
        // value.
        double value = luaL_checknumber(L, index);
        // The finite test comes first because NaN compares false against both limits. 0 and 65535
        // pass, while -1, 65536 and 2.5 raise; after this the cast below can't lose anything.
        if (!isfinite(value) || value < 0.0 || value > 65535.0 || floor(value) != value)
            luaL_error(L, "%s must be an integer between 0 and 65535.", name);
        return (uint16_t)value;
    }

    // A missing field leaves *out untouched, so the caller must have stored the default
    // beforehand. `table` must be an absolute index, since the getfield below pushes a value and
    // would shift a negative one.
    static void CheckBooleanField(lua_State* L, int table, const char* key, bool* out)
    {
        lua_getfield(L, table, key);
        if (!lua_isnil(L, -1))
        {
            // The type is checked explicitly because lua_toboolean treats everything except nil
            // and false as true: include_triggers = 0 would otherwise switch triggers on.
            if (!lua_isboolean(L, -1))
                luaL_error(L, "%s must be a boolean.", key);
            *out = lua_toboolean(L, -1) != 0;
        }
        lua_pop(L, 1);
    }

    // Follows the same contract as CheckBooleanField: nil keeps the default in *out, a bad value
    // raises, and the stack is balanced on return.
    static void CheckBitsField(lua_State* L, int table, const char* key, uint16_t* out)
    {
        lua_getfield(L, table, key);
        if (!lua_isnil(L, -1))
            *out = CheckBullet3DFilterBits(L, -1, key);
        lua_pop(L, 1);
    }

    // Must set each field, because the parser overwrites only those the script supplied and may
    // return before touching any of them.
    static void SetDefaultOptions(Bullet3DQueryOptions* out)
    {
        out->m_CategoryBits = ALL_FILTER_BITS;
        out->m_MaskBits = ALL_FILTER_BITS;
        out->m_IgnoreIndex = 0;
        out->m_IgnoreCount = 0;
        out->m_IgnoreIsTable = false;
        out->m_IncludeTriggers = true;
        out->m_ReportInitialOverlaps = false;
    }

    void ParseBullet3DQueryOptions(lua_State* L, int index, Bullet3DQueryOptions* out)
    {
        // Defaults go in before the early return, so a call without options still yields a
        // complete, usable struct.
        SetDefaultOptions(out);
        if (lua_isnoneornil(L, index))
            return;
        // The field readers push values, and the "ignore" value may stay on the stack, so a
        // relative index would stop pointing at the options table.
        int table = GetBullet3DAbsoluteIndex(L, index);
        luaL_checktype(L, table, LUA_TTABLE);
        CheckBitsField(L, table, "category_bits", &out->m_CategoryBits);
        CheckBitsField(L, table, "mask_bits", &out->m_MaskBits);
        CheckBooleanField(L, table, "include_triggers", &out->m_IncludeTriggers);
        CheckBooleanField(L, table, "report_initial_overlaps", &out->m_ReportInitialOverlaps);

        lua_getfield(L, table, "ignore");
        if (lua_isnil(L, -1))
        {
            // Without "ignore" the stack ends as it began, and m_IgnoreIndex stays 0, which makes
            // ForEachBullet3DIgnoredHandle return at once.
            lua_pop(L, 1);
            return;
        }
        // Left on the stack: the filter reads the handles again when it is resolved.
        out->m_IgnoreIndex = lua_gettop(L);
        out->m_IgnoreIsTable = lua_istable(L, -1) != 0;
        // A single handle counts as 1, a table { a, b } as 2, and an empty table as 0, in which
        // case the loop over handles never runs.
        out->m_IgnoreCount = out->m_IgnoreIsTable ? (int32_t)lua_objlen(L, -1) : 1;
        // A checking pass only; the objects it finds are dropped. Raising here, before the
        // filter's list has been allocated, is what lets ResolveBullet3DQueryFilter run later
        // without raising.
        ForEachBullet3DIgnoredHandle(L, *out, [L](int handle) { CheckBullet3DCollisionObject(L, handle); });
    }

    // Goes through a temporary options struct so that the default values are written down in one
    // place, SetDefaultOptions.
    void SetBullet3DQueryFilterDefaults(Bullet3DQueryFilter* filter)
    {
        Bullet3DQueryOptions options;
        SetDefaultOptions(&options);
        filter->m_Ignore.SetSize(0);
        CopyBullet3DQueryFilterFlags(options, filter);
    }

    void CopyBullet3DQueryFilterFlags(const Bullet3DQueryOptions& options, Bullet3DQueryFilter* filter)
    {
        filter->m_CategoryBits = options.m_CategoryBits;
        filter->m_MaskBits = options.m_MaskBits;
        filter->m_IncludeTriggers = options.m_IncludeTriggers;
        filter->m_ReportInitialOverlaps = options.m_ReportInitialOverlaps;
    }

    // Second pass over the same handles. It needs the "ignore" value still at
    // options.m_IgnoreIndex, so the stack top may be restored only after this returns.
    void ResolveBullet3DQueryFilter(lua_State* L, const Bullet3DQueryOptions& options, Bullet3DQueryFilter* filter)
    {
        CopyBullet3DQueryFilterFlags(options, filter);
        filter->m_Ignore.SetSize(0);
        // The visitor pushes at most one object per handle, so reserving m_IgnoreCount slots
        // covers every push below. With a count of 0 nothing is reserved.
        if (options.m_IgnoreCount > 0)
            filter->m_Ignore.SetCapacity((uint32_t)options.m_IgnoreCount);
        ForEachBullet3DIgnoredHandle(L, options, [L, filter](int handle) {
            if (btCollisionObject* object = ToBullet3DCollisionObject(L, handle))
                filter->m_Ignore.Push(object);
        });
    }

    // Runs the integer tests first and leaves the list search and owner lookup for objects that
    // pass them. A null proxy, as held by an object that isn't in a broad phase, is rejected.
    bool AcceptBullet3DQueryObject(const Bullet3DQueryFilter& filter, const btBroadphaseProxy* proxy)
    {
        const btCollisionObject* object = proxy ? (const btCollisionObject*)proxy->m_clientObject : 0;
        if (!object)
            return false;
        // The object's group is tested against the query's mask, and its mask against the query's
        // category; both must share a bit. Group 0x0004 with mask_bits 0x0006 leaves 0x0004 and
        // passes, while mask_bits 0x0003 leaves 0 and fails. Masking with 0xFFFF drops the upper
        // bits, so a stored -1 counts as 0xFFFF.
        if (((uint32_t)proxy->m_collisionFilterGroup & 0xFFFFu & filter.m_MaskBits) == 0)
            return false;
        if (((uint32_t)proxy->m_collisionFilterMask & 0xFFFFu & filter.m_CategoryBits) == 0)
            return false;
        // A trigger is recognised solely by its no-contact-response flag.
        if (!filter.m_IncludeTriggers && (object->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE))
            return false;
        if (Bullet3DListContains(filter.m_Ignore, object))
            return false;
        return GetBullet3DLiveOwner(object) != 0;
    }

    // ------------------------------------------------------------ query shapes

    void CheckBullet3DCastShape(lua_State* L, int index, Bullet3DCastShape* out)
    {
        // Made absolute because each optional field below is pushed before it is read.
        int table = GetBullet3DAbsoluteIndex(L, index);
        luaL_checktype(L, table, LUA_TTABLE);
        // Position and rotation are optional: without them the shape sits at the world origin,
        // unrotated.
        out->m_Position = btVector3(0.0f, 0.0f, 0.0f);
        out->m_Rotation = btQuaternion(0.0f, 0.0f, 0.0f, 1.0f);
        lua_getfield(L, table, "position");
        if (!lua_isnil(L, -1))
            out->m_Position = CheckBullet3DVector3(L, -1, GetBullet3DPhysicsScale(), "position");
        lua_pop(L, 1);
        lua_getfield(L, table, "rotation");
        if (!lua_isnil(L, -1))
            out->m_Rotation = CheckBullet3DQuat(L, -1, "rotation");
        lua_pop(L, 1);
        // Copied after "rotation" has been read, so a shape given only "rotation" keeps that
        // orientation at its target too, instead of turning back to identity.
        out->m_TargetRotation = out->m_Rotation;
        lua_getfield(L, table, "target_rotation");
        if (!lua_isnil(L, -1))
            out->m_TargetRotation = CheckBullet3DQuat(L, -1, "target_rotation");
        lua_pop(L, 1);
        // Read last because a hull leaves its vertices on the Lua stack. The single pops above
        // would remove those instead of their own field if this ran earlier.
        CheckBullet3DShapeDescriptor(L, table, &out->m_Descriptor);
    }

    // ------------------------------------------------------------ callbacks

    // Broad-phase boxes only: an object is listed when its box meets the query box.
    struct Bullet3DAabbCollector : public btBroadphaseAabbCallback
    {
        // Held by reference, so the filter must outlive the collector; the same goes for the list
        // behind m_Objects.
        const Bullet3DQueryFilter&         m_Filter;
        qeArray<const btCollisionObject*>* m_Objects;
        int32_t                            m_MaxResults;

        Bullet3DAabbCollector(const Bullet3DQueryFilter& filter, qeArray<const btCollisionObject*>* objects, int32_t max_results)
            : m_Filter(filter), m_Objects(objects), m_MaxResults(max_results) {}

        // A limit of 0 means unlimited. With a limit of 3, this turns true once the list holds
        // three entries, including any it held at the start.
        bool Done() const { return m_MaxResults != 0 && m_Objects->Size() >= (uint32_t)m_MaxResults; }

        // The sweep-and-prune broad phase answers box tests from an
        // accelerator tree whose proxies are copies; like Bullet's own
        // queries, filter on the object's own handle.
        bool process(const btBroadphaseProxy* proxy) override
        {
            // The client object is the same in the copy and in the original proxy, so it leads
            // back to the handle that carries the current group and mask.
            const btCollisionObject* object = (const btCollisionObject*)proxy->m_clientObject;
            // Done() is tested before the push as well as in the return value, so the limit holds
            // even if the broad phase keeps calling after it has been told to stop.
            if (!Done() && object && AcceptBullet3DQueryObject(m_Filter, object->getBroadphaseHandle()))
                PushBullet3DListEntry(m_Objects, object);
            return !Done();
        }
    };

    // The contact-based queries: the filter decides in needsCollision, and
    // once the list is full no further pair reaches the narrow phase.
    template <typename T>
    struct Bullet3DFilteredContactCallback : public btCollisionWorld::ContactResultCallback
    {
        // A reference to the caller's filter, which must stay alive until the contact test has
        // returned.
        const Bullet3DQueryFilter& m_Filter;
        qeArray<T>*                m_List;
        int32_t                    m_MaxResults;

        Bullet3DFilteredContactCallback(const Bullet3DQueryFilter& filter, qeArray<T>* list, int32_t max_results)
            : m_Filter(filter), m_List(list), m_MaxResults(max_results)
        {
            m_collisionFilterGroup = (int)filter.m_CategoryBits;
            m_collisionFilterMask = (int)filter.m_MaskBits;
            // Zero asks for no extra reach beyond touching, so nearby but separate objects aren't
            // sought out.
            m_closestDistanceThreshold = 0.0f;
        }

        bool Done() const { return m_MaxResults != 0 && m_List->Size() >= (uint32_t)m_MaxResults; }

        bool needsCollision(btBroadphaseProxy* proxy) const override
        {
            // Done() comes first so that a full list skips the filter's search and owner lookup
            // for the remaining objects.
            return !Done() && AcceptBullet3DQueryObject(m_Filter, proxy);
        }
    };

    // Lists each object the temporary object touches, once.
    struct Bullet3DOverlapCallback : public Bullet3DFilteredContactCallback<const btCollisionObject*>
    {
        // Needed to tell which side of a reported pair is the query itself, since the temporary
        // object can arrive as either wrapper.
        const btCollisionObject* m_Temporary;

        Bullet3DOverlapCallback(const Bullet3DQueryFilter& filter, const btCollisionObject* temporary,
                                qeArray<const btCollisionObject*>* objects, int32_t max_results)
            : Bullet3DFilteredContactCallback(filter, objects, max_results), m_Temporary(temporary) {}

        btScalar addSingleResult(btManifoldPoint& point, const btCollisionObjectWrapper* wrapper0, int, int,
                                 const btCollisionObjectWrapper* wrapper1, int, int) override
        {
            // Distance is negative when penetrating, so exactly 0 still counts as touching. Done()
            // is repeated here because needsCollision runs per pair, whereas one pair can report
            // many points.
            if (point.getDistance() > 0.0f || Done())
                return 0.0f;
            const btCollisionObject* object = wrapper0->getCollisionObject();
            if (object == m_Temporary)
                object = wrapper1->getCollisionObject();
            // A box resting on the query shape may report four points; the first adds it and the
            // other three stop here.
            if (object == m_Temporary || Bullet3DListContains(*m_List, object))
                return 0.0f;
            if (GetBullet3DLiveOwner(object) != 0)
                PushBullet3DListEntry(m_List, object);
            return 0.0f;
        }
    };

    // Contacts of object a with whatever it touches, each turned to face a.
    struct Bullet3DContactCollector : public Bullet3DFilteredContactCallback<Bullet3DContact>
    {
        // The side every contact is reported from. max_results limits contact points here, not
        // objects, so a single pair with several points can use up the whole limit.
        const btCollisionObject* m_ObjectA;

        Bullet3DContactCollector(const Bullet3DQueryFilter& filter, const btCollisionObject* object_a, qeArray<Bullet3DContact>* contacts,
                                 int32_t max_results)
            : Bullet3DFilteredContactCallback(filter, contacts, max_results), m_ObjectA(object_a) {}

        btScalar addSingleResult(btManifoldPoint& point, const btCollisionObjectWrapper* wrapper0, int, int,
                                 const btCollisionObjectWrapper* wrapper1, int, int) override
        {
            // One pair can deliver further points after the list has filled, so the check in
            // needsCollision isn't enough to hold the limit.
            if (Done())
                return 0.0f;
            Bullet3DContact contact;
            contact.m_ObjectA = m_ObjectA;
            contact.m_Distance = point.getDistance();
            // Bullet may hand the pair over in either order; the point's "A" side is wrapper 0's object.
            if (wrapper0->getCollisionObject() == m_ObjectA)
            {
                contact.m_ObjectB = wrapper1->getCollisionObject();
                contact.m_PositionA = point.getPositionWorldOnA();
                contact.m_PositionB = point.getPositionWorldOnB();
                contact.m_NormalOnB = point.m_normalWorldOnB;
            }
            else
            {
                // Here a is wrapper 1, so the positions swap and the normal flips. Bullet's normal
                // points from wrapper 1 to wrapper 0, which is from a to b: (0, 1, 0) becomes (0,
                // -1, 0), pointing from b to a again. The distance is the same from both sides.
                contact.m_ObjectB = wrapper0->getCollisionObject();
                contact.m_PositionA = point.getPositionWorldOnB();
                contact.m_PositionB = point.getPositionWorldOnA();
                contact.m_NormalOnB = -point.m_normalWorldOnB;
            }
            if (GetBullet3DLiveOwner(contact.m_ObjectA) && GetBullet3DLiveOwner(contact.m_ObjectB))
                PushBullet3DListEntry(m_List, contact);
            return 0.0f;
        }
    };

    // ------------------------------------------------------------ searches and results

    void CollectBullet3DShapeOverlaps(btCollisionWorld* world, btCollisionShape* shape, const btTransform& transform,
                                      const Bullet3DQueryFilter& filter, int32_t max_results, qeArray<const btCollisionObject*>* out)
    {
        // Lives on the C++ stack and is never added to the world, so it has no proxy and needs no
        // removal. It only borrows the shape, which remains the caller's to delete.
        btCollisionObject temporary;
        temporary.setCollisionShape(shape);
        temporary.setWorldTransform(transform);
        Bullet3DOverlapCallback callback(filter, &temporary, out, max_results);
        world->contactTest(&temporary, callback);
    }

    void PushBullet3DContactList(lua_State* L, const qeArray<Bullet3DContact>& contacts, int32_t max_results)
    {
        // Positions and distance go back to script units; the normal is a direction and is pushed
        // with a factor of 1. With an inverse scale of 100, a distance of -0.05 is reported as -5.
        float inverse = GetBullet3DInversePhysicsScale();
        lua_newtable(L);
        // Counts the entries written, not the contacts visited, so skipped ones leave no hole: if
        // the second of three is dropped, the array has keys 1 and 2.
        int32_t stored = 0;
        for (const Bullet3DContact& contact : contacts)
        {
            if (max_results != 0 && stored >= max_results)
                break;
            qeGameObject::HInstance owner_a = GetBullet3DLiveOwner(contact.m_ObjectA);
            qeGameObject::HInstance owner_b = GetBullet3DLiveOwner(contact.m_ObjectB);
            if (!owner_a || !owner_b)
                continue;
            lua_createtable(L, 0, 6);
            PushBullet3DCollisionObject(L, (btCollisionObject*)contact.m_ObjectA, owner_a);
            lua_setfield(L, -2, "object_a");
            PushBullet3DCollisionObject(L, (btCollisionObject*)contact.m_ObjectB, owner_b);
            lua_setfield(L, -2, "object_b");
            PushBullet3DVector3(L, contact.m_PositionA, inverse);
            lua_setfield(L, -2, "position_a");
            PushBullet3DVector3(L, contact.m_PositionB, inverse);
            lua_setfield(L, -2, "position_b");
            PushBullet3DVector3(L, contact.m_NormalOnB, 1.0f);
            lua_setfield(L, -2, "normal_on_b");
            lua_pushnumber(L, contact.m_Distance * inverse);
            lua_setfield(L, -2, "distance");
            // Stores and pops the contact table, leaving the result array on top for the next
            // round and for the caller.
            lua_rawseti(L, -2, ++stored);
        }
    }

    // Parses the options at `index` and resolves them, leaving the stack as it was.
    static void CheckFilter(lua_State* L, int index, Bullet3DQueryFilter* filter)
    {
        // Saved before parsing because a given "ignore" value stays on the stack until the filter
        // has been resolved.
        int top = lua_gettop(L);
        Bullet3DQueryOptions options;
        ParseBullet3DQueryOptions(L, index, &options);
        ResolveBullet3DQueryFilter(L, options, filter);
        lua_settop(L, top);
    }

    // A handle can be valid and still refer to an object in another world, so membership is looked
    // up in this world's own object array, at a cost linear in its size.
    static void CheckWorldMember(lua_State* L, btCollisionWorld* world, const btCollisionObject* object, const char* name)
    {
        const btCollisionObjectArray& objects = world->getCollisionObjectArray();
        // Bullet's findLinearSearch returns the array size when nothing matches, not -1.
        if (objects.findLinearSearch((btCollisionObject*)object) >= objects.size())
            luaL_error(L, "%s does not belong to the supplied bullet3d world.", name);
    }

    // ------------------------------------------------------------ Lua functions

    int Bullet3DWorldOverlapAabb(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btDiscreteDynamicsWorld* world = CheckBullet3DWorld(L, 1);
        luaL_checktype(L, 2, LUA_TTABLE);
        float scale = GetBullet3DPhysicsScale();
        lua_getfield(L, 2, "lower");
        btVector3 lower = CheckBullet3DVector3(L, -1, scale, "aabb.lower");
        lua_getfield(L, 2, "upper");
        btVector3 upper = CheckBullet3DVector3(L, -1, scale, "aabb.upper");
        // Popped before the later arguments are read. In a call with two arguments, "lower" and
        // "upper" occupy slots 3 and 4 and would be taken for the options and max_results.
        lua_pop(L, 2);
        // Equal components are allowed, so a flat box or a single point is a valid query.
        if (lower.x() > upper.x() || lower.y() > upper.y() || lower.z() > upper.z())
            luaL_error(L, "aabb.lower components must not exceed aabb.upper components.");
        int32_t max_results = CheckBullet3DMaxResults(L, 4);
        Bullet3DQueryFilter filter;
        CheckFilter(L, 3, &filter);

        world->updateAabbs();
        // Objects are gathered in a plain list first, so no Lua table is built while the broad
        // phase is being walked.
        qeArray<const btCollisionObject*> objects;
        Bullet3DAabbCollector collector(filter, &objects, max_results);
        world->getBroadphase()->aabbTest(lower, upper, collector);
        PushBullet3DObjectList(L, objects.Begin(), objects.Size(), max_results);
        QE_BULLET3D_RETURN(1);
    }

    // Unlike the box query, this goes through the narrow phase, so a point inside an object's
    // bounding box but outside its shape isn't a hit.
    int Bullet3DWorldOverlapPoint(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btDiscreteDynamicsWorld* world = CheckBullet3DWorld(L, 1);
        btVector3 point = CheckBullet3DVector3(L, 2, GetBullet3DPhysicsScale(), "point");
        int32_t max_results = CheckBullet3DMaxResults(L, 4);
        Bullet3DQueryFilter filter;
        CheckFilter(L, 3, &filter);

        world->updateAabbs();
        // A zero-radius sphere also has a zero margin: it touches only what contains the point.
        btSphereShape sphere(0.0f);
        btTransform transform(btQuaternion(0.0f, 0.0f, 0.0f, 1.0f), point);
        qeArray<const btCollisionObject*> objects;
        CollectBullet3DShapeOverlaps(world, &sphere, transform, filter, max_results, &objects);
        PushBullet3DObjectList(L, objects.Begin(), objects.Size(), max_results);
        QE_BULLET3D_RETURN(1);
    }

    int Bullet3DWorldOverlapShape(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btDiscreteDynamicsWorld* world = CheckBullet3DWorld(L, 1);
        // Read before anything is pushed: with three arguments, the "ignore" value left by the
        // parser would land in slot 4 and be read as max_results.
        int32_t max_results = CheckBullet3DMaxResults(L, 4);
        int top = lua_gettop(L);
        Bullet3DQueryOptions options;
        // Parsed before the shape for a similar reason: in a call with two arguments, hull
        // vertices left on the stack would start at slot 3, where the options are expected.
        ParseBullet3DQueryOptions(L, 3, &options);
        Bullet3DCastShape cast_shape;
        CheckBullet3DCastShape(L, 2, &cast_shape);
        // Built before anything is allocated here: building a hull can still raise.
        btCollisionShape* shape = CreateBullet3DShape(L, cast_shape.m_Descriptor);
        Bullet3DQueryFilter filter;
        ResolveBullet3DQueryFilter(L, options, &filter);
        // Drops both the "ignore" value and any hull vertices; the filter and the shape have been
        // built by now and no longer need them.
        lua_settop(L, top);

        qeArray<const btCollisionObject*> objects;
        // A null shape skips the search, and the script receives the result of an empty list.
        if (shape)
        {
            world->updateAabbs();
            // Uses the start pose only; target_rotation is checked by the parser but has no
            // influence on an overlap.
            btTransform transform(cast_shape.m_Rotation, cast_shape.m_Position);
            CollectBullet3DShapeOverlaps(world, shape, transform, filter, max_results, &objects);
            // The temporary object that pointed at the shape went away when the search returned,
            // so the shape can be freed before the results are pushed.
            delete shape;
        }
        PushBullet3DObjectList(L, objects.Begin(), objects.Size(), max_results);
        QE_BULLET3D_RETURN(1);
    }

    int Bullet3DWorldContactTest(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btDiscreteDynamicsWorld* world = CheckBullet3DWorld(L, 1);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 2);
        // Runs ahead of the filter, so a handle from the wrong world raises while no list has been
        // allocated.
        CheckWorldMember(L, world, object, "object");
        int32_t max_results = CheckBullet3DMaxResults(L, 4);
        Bullet3DQueryFilter filter;
        CheckFilter(L, 3, &filter);

        world->updateAabbs();
        qeArray<Bullet3DContact> contacts;
        // The tested object becomes side a of every contact, whichever order Bullet reports the
        // pair in.
        Bullet3DContactCollector collector(filter, object, &contacts, max_results);
        world->contactTest(object, collector);
        PushBullet3DContactList(L, contacts, max_results);
        QE_BULLET3D_RETURN(1);
    }

    int Bullet3DWorldContactPairTest(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btDiscreteDynamicsWorld* world = CheckBullet3DWorld(L, 1);
        btCollisionObject* object_a = CheckBullet3DCollisionObject(L, 2);
        btCollisionObject* object_b = CheckBullet3DCollisionObject(L, 3);
        CheckWorldMember(L, world, object_a, "object_a");
        CheckWorldMember(L, world, object_b, "object_b");
        // An object can't be told apart from itself in the collector, which picks the sides by
        // comparing against object a.
        if (object_a == object_b)
            luaL_error(L, "object_a and object_b must refer to different collision objects.");
        int32_t max_results = CheckBullet3DMaxResults(L, 4);
        // No options: the pair's algorithm runs directly, so only the owner test of the collector applies.
        Bullet3DQueryFilter filter;
        // Fills the fields that the collector's constructor copies into its base class; without it
        // they would be read uninitialised.
        SetBullet3DQueryFilterDefaults(&filter);

        world->updateAabbs();
        qeArray<Bullet3DContact> contacts;
        // Argument order decides the viewpoint: positions and normals are reported from object_a,
        // so swapping the two handles swaps the positions and reverses the normal.
        Bullet3DContactCollector collector(filter, object_a, &contacts, max_results);
        world->contactPairTest(object_a, object_b, collector);
        PushBullet3DContactList(L, contacts, max_results);
        QE_BULLET3D_RETURN(1);
    }
}
