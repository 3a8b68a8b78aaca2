// The "world" sub-table of "b2d": overlap, ray and shape-cast queries that
// walk the world's broad-phase tree directly with their own filter.
//
// A world reaches scripts as a bare pointer, so every query first checks it
// against the live 2D worlds: a deleted world's pointer is refused instead
// of read. Box2D 2.4's world ray cast does not say which child of a chain
// was hit, so the ray casts run on the broad phase with b2d's own per-child
// callback, in Box2D's order.
#include "script_box2d_private.h"

#include <qesdk/physics/physics_2d.h>
#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/script/script_vmath.h>

#include <box2d/b2_distance.h>
#include <box2d/b2_time_of_impact.h>

#include <math.h>

namespace qeGameSystem
{
    // What a query asks of a fixture: its own category and mask bits plus an optional group.
    // Passes() reads it for each tree leaf that the callbacks report.
    struct Box2DQueryFilter
    {
        uint16_t m_CategoryBits;
        uint16_t m_MaskBits;
        int16_t  m_GroupIndex;
        // Kept apart from the index because 0 is a group a script can ask for, so no value of
        // m_GroupIndex could stand for "not given".
        bool     m_GroupGiven;
    };

    // One fixture child already put in a result table; the overlap queries compare against these
    // pairs.
    struct Box2DQueryPair
    {
        b2Fixture* m_Fixture;
        int32_t    m_Child;
    };

    // State of one query, held on the C stack of the query function and shared by pointer with its
    // callback. m_Reported is filled by AddBox2DQueryResult alone; the casts leave it empty.
    struct Box2DQueryCollector
    {
        lua_State*             L;
        const b2BroadPhase*    m_BroadPhase;
        int                    m_Table;        // absolute index of the result table (0: none)
        int32_t                m_Count;
        int32_t                m_MaxResults;   // 0: no limit
        Box2DQueryFilter       m_Filter;
        int32_t                m_NodeVisits;
        int32_t                m_LeafVisits;
        qeArray<Box2DQueryPair> m_Reported;
    };

    // ------------------------------------------------------------------ arguments

    static b2World* CheckBox2DWorld(lua_State* L, int index)
    {
        // lua_touserdata also returns an address for a full userdata, so the type test below is
        // needed beside the lookup among the live worlds. The pointer is not dereferenced before
        // both have passed.
        b2World* world = (b2World*)lua_touserdata(L, index);
        if (lua_type(L, index) != LUA_TLIGHTUSERDATA || !qePhysics::IsLiveWorld2D(world))
            qeScript::RaiseError(L, "Expected b2World.");
        return world;
    }

    // Turns a table with "lower" and "upper" vectors into a box in physics units. A lower corner
    // greater than the upper one on either axis is refused as invalid, while equal corners pass as
    // a box without area.
    static b2AABB CheckBox2DAABB(lua_State* L, int index)
    {
        luaL_checktype(L, index, LUA_TTABLE);
        b2AABB box;
        float scale = GetBox2DPhysicsScale();
        const char* keys[2] = {"lower", "upper"};
        b2Vec2* corners[2] = {&box.lowerBound, &box.upperBound};
        for (int i = 0; i < 2; ++i)
        {
            lua_getfield(L, index, keys[i]);
            // A NaN corner is an invalid box, not a bad argument: its slot is no argument.
            const qeVMath::Vector3* v = qeScript::IsVector3(L, -1) ? qeScript::ToVector3(L, -1) : qeScript::CheckVector3(L, lua_gettop(L));
            // The numbers are copied out before the pop, while the stack still keeps the vector
            // from being collected.
            corners[i]->Set(v->x * scale, v->y * scale);
            lua_pop(L, 1);
        }
        // IsValid also refuses NaN and infinite corners.
        if (!box.IsValid())
            qeScript::RaiseError(L, "Invalid AABB.");
        return box;
    }

    // Without a table, or for absent keys, the category and mask stay 0xFFFF and no group is
    // compared. Such a query still skips fixtures whose own category or mask bits are 0.
    static Box2DQueryFilter CheckBox2DQueryFilter(lua_State* L, int index)
    {
        Box2DQueryFilter filter = {0xFFFF, 0xFFFF, 0, false};
        if (lua_isnoneornil(L, index))
            return filter;
        luaL_checktype(L, index, LUA_TTABLE);
        lua_Integer value = 0;
        // The cast keeps the low 16 bits: 0x1FFFF becomes 0xFFFF, and 0x10000 becomes 0, which
        // matches nothing.
        if (GetBox2DIntegerField(L, index, "category_bits", false, &value))
            filter.m_CategoryBits = (uint16_t)value;
        if (GetBox2DIntegerField(L, index, "mask_bits", false, &value))
            filter.m_MaskBits = (uint16_t)value;
        if (GetBox2DIntegerField(L, index, "group_index", false, &value))
        {
            // Going through uint16_t lets a group be written signed or as its bit pattern: both -1
            // and 65535 end up as -1.
            filter.m_GroupIndex = (int16_t)(uint16_t)value;
            filter.m_GroupGiven = true;
        }
        return filter;
    }

    // Returns 0, the collector's "no limit", for an absent or nil argument as well as for an
    // explicit 0.
    static int32_t CheckBox2DMaxResults(lua_State* L, int index)
    {
        if (lua_isnoneornil(L, index))
            return 0;
        lua_Integer max = luaL_checkinteger(L, index);
        if (max < 0)
            qeScript::RaiseError(L, "max_results must be >= 0.");
        // Where lua_Integer has 64 bits, a plain cast could wrap: 4294967296 would turn into 0 and
        // so into "no limit". Clamping keeps a huge limit a limit.
        return max > INT32_MAX ? INT32_MAX : (int32_t)max;
    }

    // Leaves m_Filter unset, so the caller has to fill it before the tree walk. cast_ray_closest
    // calls this directly since it needs neither a result table nor a limit.
    static void InitCollector(Box2DQueryCollector* c, lua_State* L, b2World* world)
    {
        c->L = L;
        c->m_BroadPhase = &world->GetContactManager().m_broadPhase;
        c->m_Table = 0;
        c->m_Count = 0;
        c->m_MaxResults = 0;
        c->m_NodeVisits = 0;
        c->m_LeafVisits = 0;
    }

    // Filter, result table, max results: in this order, as scripts see errors.
    static void BeginQuery(Box2DQueryCollector* c, lua_State* L, b2World* world, int filter_index)
    {
        InitCollector(c, L, world);
        c->m_Filter = CheckBox2DQueryFilter(L, filter_index);
        // The arguments are counted before the result table is pushed. In overlap_aabb(world, box,
        // filter) the top is 3 and the table lands in slot 4, just where max_results would be; the
        // count of 3 keeps the table from being read as that argument.
        int arguments = lua_gettop(L);
        lua_newtable(L);
        c->m_Table = lua_gettop(L);
        if (filter_index + 1 <= arguments)
            c->m_MaxResults = CheckBox2DMaxResults(L, filter_index + 1);
    }

    // ------------------------------------------------------------------ results

    static bool Passes(const Box2DQueryFilter& filter, const b2Fixture* fixture)
    {
        // The masks are tested both ways. A query with category 0x0002 and mask 0x0004 does not
        // find a fixture with category 0x0004 and mask 0x0001: the first test gives 0x0004, the
        // second 0.
        const b2Filter& child = fixture->GetFilterData();
        // Unlike Box2D's contact filter, where a shared non-zero group decides alone, a given
        // group is an extra condition here: it has to be equal, and the masks still have to pass.
        if (filter.m_GroupGiven && child.groupIndex != filter.m_GroupIndex)
            return false;
        return (filter.m_MaskBits & child.categoryBits) != 0 && (child.maskBits & filter.m_CategoryBits) != 0;
    }

    // With a limit of 2 this turns false once the second result is stored, so a walk can stop at
    // that result instead of at the next candidate.
    static bool MayGoOn(const Box2DQueryCollector* c)
    {
        return c->m_MaxResults == 0 || c->m_Count < c->m_MaxResults;
    }

    // Finds the 1-based position by walking the body's fixture list. Box2D puts new fixtures at
    // the head of that list, so the number holds only until the body gains or loses a fixture.
    static uint32_t FixtureIndex(b2Fixture* fixture)
    {
        uint32_t index = 1;
        for (b2Fixture* f = fixture->GetBody()->GetFixtureList(); f && f != fixture; f = f->GetNext())
            ++index;
        return index;
    }

    // The result tables are made by Lua constructors: LuaJIT copies a
    // constructor's keys from a template table in one step, where the C API
    // inserts every key into a fresh table one by one, which was about a
    // third of a cast's cost. The three functions are upvalues 1-3 of every
    // query; a hit of cast_ray or cast_shape gets no statistics, and a nil
    // value leaves its key out of the table.
    static const char RESULT_BUILDERS[] =
        "local function fixture(body, index, child_index, shape_type, sensor, density, friction, restitution,\n"
        "                       child_count)\n"
        "    return {body = body, index = index, child_index = child_index, type = shape_type, sensor = sensor,\n"
        "            density = density, friction = friction, restitution = restitution, child_count = child_count}\n"
        "end\n"
        "local function hit(body, index, child_index, shape_type, sensor, density, friction, restitution, child_count,\n"
        "                   point, normal, fraction, node_visits, leaf_visits)\n"
        "    local shape = fixture(body, index, child_index, shape_type, sensor, density, friction, restitution,\n"
        "                          child_count)\n"
        "    return {shape = shape, fixture = shape, point = point, normal = normal, fraction = fraction,\n"
        "            node_visits = node_visits, leaf_visits = leaf_visits}\n"
        "end\n"
        "local function statistics(node_visits, leaf_visits)\n"
        "    return {node_visits = node_visits, leaf_visits = leaf_visits}\n"
        "end\n"
        "return fixture, hit, statistics\n";

    // Each value is both the upvalue index of a builder and its place in the chunk's return
    // statement, so the two orders have to change together. BUILDER_COUNT has to equal the last
    // builder's value.
    enum ResultBuilder
    {
        BUILD_FIXTURE = 1, BUILD_HIT, BUILD_STATISTICS, BUILDER_COUNT = BUILD_STATISTICS
    };

    // The builder's arguments for one fixture child description: the
    // fields of b2d.body.get_fixtures' descriptions and the child.
    static const int FIXTURE_VALUES = 9;

    // Pushes exactly FIXTURE_VALUES values in the parameter order of the Lua function "fixture";
    // "hit" takes the same nine first. A field added here has to be added to both functions and to
    // the count.
    static void PushFixtureValues(lua_State* L, b2Fixture* fixture, int32_t child)
    {
        b2Body* body = fixture->GetBody();
        PushBox2DBody(L, body, GetBox2DBodyOwner(body));
        lua_pushinteger(L, FixtureIndex(fixture));
        // Box2D counts children from 0, scripts from 1.
        lua_pushinteger(L, child + 1);
        lua_pushinteger(L, GetBox2DFixtureShapeType(fixture));
        lua_pushboolean(L, fixture->IsSensor());
        lua_pushnumber(L, fixture->GetDensity());
        lua_pushnumber(L, fixture->GetFriction());
        lua_pushnumber(L, fixture->GetRestitution());
        lua_pushinteger(L, GetBox2DFixtureChildCount(fixture));
    }

    // Pushes a builder and makes room for its arguments.
    static void PushBuilder(lua_State* L, ResultBuilder builder, int arguments)
    {
        // The extra slot is for the function itself. A cast hit needs 1 + 14 = 15 slots, which
        // comes close to the 20 that Lua guarantees a C function, on top of the arguments and the
        // result table.
        luaL_checkstack(L, 1 + arguments, "b2d.world result");
        // lua_upvalueindex refers to the running C function, so this works only below a function
        // registered with the builders. The tree callbacks qualify because Box2D calls them
        // directly from the query function.
        lua_pushvalue(L, lua_upvalueindex(builder));
    }

    static void PushBox2DQueryFixture(lua_State* L, b2Fixture* fixture, int32_t child)
    {
        QE_LUA_STACK_CHECK(L, 1);
        PushBuilder(L, BUILD_FIXTURE, FIXTURE_VALUES);
        PushFixtureValues(L, fixture, child);
        lua_call(L, FIXTURE_VALUES, 1);
    }

    // A cast hit; the statistics only when given (cast_ray_closest).
    static void PushBox2DCastHit(lua_State* L, b2Fixture* fixture, int32_t child, const b2Vec2& point,
                                 const b2Vec2& normal, float fraction, const Box2DQueryCollector* statistics = 0)
    {
        QE_LUA_STACK_CHECK(L, 1);
        // The five beyond the fixture values are point, normal, fraction and the two visit counts.
        const int arguments = FIXTURE_VALUES + 5;
        PushBuilder(L, BUILD_HIT, arguments);
        PushFixtureValues(L, fixture, child);
        PushBox2DVector(L, point);
        // A normal is a direction of unit length, so it is not multiplied by the inverse scale as
        // the point is.
        qeScript::PushVector3(L, qeVMath::Vector3(normal.x, normal.y, 0.0f));
        lua_pushnumber(L, fraction);
        if (statistics)
        {
            lua_pushinteger(L, statistics->m_NodeVisits);
            lua_pushinteger(L, statistics->m_LeafVisits);
        }
        else
        {
            // Both nils have to be pushed, since lua_call takes a fixed number of arguments from
            // the stack.
            lua_pushnil(L);
            lua_pushnil(L);
        }
        lua_call(L, arguments, 1);
    }

    // Lua takes the top two values as the results, so the result table is copied up from its slot
    // before the statistics are built on top of it.
    static int ReturnResults(lua_State* L, const Box2DQueryCollector* c)
    {
        lua_pushvalue(L, c->m_Table);
        PushBuilder(L, BUILD_STATISTICS, 2);
        lua_pushinteger(L, c->m_NodeVisits);
        lua_pushinteger(L, c->m_LeafVisits);
        lua_call(L, 2, 1);
        return 2;
    }

    // Stores the value on top at the next index of the result table.
    static void StoreResult(Box2DQueryCollector* c)
    {
        // Incrementing first puts the first result at index 1. The same counter is what MayGoOn
        // compares with the limit.
        lua_rawseti(c->L, c->m_Table, ++c->m_Count);
    }

    // The return value goes back to the tree walk: false ends it. A child already reported is
    // passed over and does not use up the limit.
    static bool AddBox2DQueryResult(Box2DQueryCollector* c, b2Fixture* fixture, int32_t child)
    {
        if (!MayGoOn(c))
            return false;
        for (uint32_t i = 0; i < c->m_Reported.Size(); ++i)
        {
            if (c->m_Reported[i].m_Fixture == fixture && c->m_Reported[i].m_Child == child)
                return true;
        }
        // Room is made before the push, in steps of 16.
        if (c->m_Reported.Full())
            c->m_Reported.OffsetCapacity(16);
        Box2DQueryPair pair = {fixture, child};
        c->m_Reported.Push(pair);
        PushBox2DQueryFixture(c->L, fixture, child);
        StoreResult(c);
        return MayGoOn(c);
    }

    // Box2D stores one b2FixtureProxy per fixture child as the leaf's user data, which is how a
    // leaf leads back to both the fixture and the child.
    static const b2FixtureProxy* ProxyOf(const Box2DQueryCollector* c, int32_t proxy_id)
    {
        return (const b2FixtureProxy*)c->m_BroadPhase->GetUserData(proxy_id);
    }

    // ------------------------------------------------------------------ overlaps

    struct OverlapAABBCallback
    {
        // Only boxes are compared, and those in the tree carry Box2D's extra margin, so a fixture
        // close to the box can be reported without its shape touching it.
        Box2DQueryCollector* m_Collector;

        bool QueryCallback(int32_t proxy_id)
        {
            Box2DQueryCollector* c = m_Collector;
            // Counted before the filter, so the statistics include leaves that the filter then
            // refuses.
            ++c->m_LeafVisits;
            const b2FixtureProxy* proxy = ProxyOf(c, proxy_id);
            if (!Passes(c->m_Filter, proxy->fixture))
                return true;
            return AddBox2DQueryResult(c, proxy->fixture, proxy->childIndex);
        }
    };

    static int World_OverlapAABB(lua_State* L)
    {
        b2World* world = CheckBox2DWorld(L, 1);
        b2AABB box = CheckBox2DAABB(L, 2);
        Box2DQueryCollector c;
        BeginQuery(&c, L, world, 3);
        OverlapAABBCallback callback = {&c};
        c.m_BroadPhase->Query(&callback, box);
        return ReturnResults(L, &c);
    }

    // The temporary shape of a query, freed however the call ends.
    struct ShapeGuard
    {
        Box2DShapeDef* m_Def;
        ~ShapeGuard() { DeleteBox2DShapeDef(m_Def); }
    };

    // Unites the boxes of all children, since a chain has one child per segment: an open chain of
    // four points has three. The box starts from child 0, so the shape needs at least one child.
    static b2AABB ShapeBox(const b2Shape* shape, const b2Transform& xf)
    {
        b2AABB box;
        shape->ComputeAABB(&box, xf, 0);
        for (int32_t i = 1; i < shape->GetChildCount(); ++i)
        {
            b2AABB child;
            shape->ComputeAABB(&child, xf, i);
            box.Combine(child);
        }
        return box;
    }

    // The tree finds leaves whose boxes meet the query shape's box; this callback then runs the
    // exact shape test on each.
    struct OverlapShapeCallback
    {
        Box2DQueryCollector* m_Collector;
        const b2Shape*       m_Shape;

        bool QueryCallback(int32_t proxy_id)
        {
            Box2DQueryCollector* c = m_Collector;
            ++c->m_LeafVisits;
            const b2FixtureProxy* proxy = ProxyOf(c, proxy_id);
            b2Fixture* fixture = proxy->fixture;
            if (!Passes(c->m_Filter, fixture))
                return true;
            // The query shape's points are already world positions, so it gets the identity
            // transform, while the fixture uses its body's.
            b2Transform identity;
            identity.SetIdentity();
            const b2Transform& xf = fixture->GetBody()->GetTransform();
            // A leaf stands for one fixture child, but the query shape may have several. The first
            // of them that overlaps settles the leaf, so it is reported once.
            for (int32_t i = 0; i < m_Shape->GetChildCount(); ++i)
            {
                if (b2TestOverlap(m_Shape, i, fixture->GetShape(), proxy->childIndex, identity, xf))
                    return AddBox2DQueryResult(c, fixture, proxy->childIndex);
            }
            return true;
        }
    };

    static b2Shape* ReadQueryShape(lua_State* L, int index, ShapeGuard* guard)
    {
        // The guard gets the record before CheckBox2DShape runs, because that call can raise and
        // the record would have no owner then.
        guard->m_Def = NewBox2DShapeDef();
        if (!guard->m_Def)
            luaL_error(L, "Out of memory.");
        return CheckBox2DShape(L, index, guard->m_Def);
    }

    static int World_OverlapShape(lua_State* L)
    {
        b2World* world = CheckBox2DWorld(L, 1);
        // The guard has to outlive the tree walk: the shape used by the callback is kept in the
        // guard's record.
        ShapeGuard guard = {0};
        b2Shape* shape = ReadQueryShape(L, 2, &guard);
        b2Transform identity;
        identity.SetIdentity();
        b2AABB box = ShapeBox(shape, identity);
        Box2DQueryCollector c;
        BeginQuery(&c, L, world, 3);
        OverlapShapeCallback callback = {&c, shape};
        c.m_BroadPhase->Query(&callback, box);
        return ReturnResults(L, &c);
    }

    // ------------------------------------------------------------------ rays

    // Box2D's own world ray cast, with the child index kept.
    template <typename REPORT>
    struct RayCastWrapper
    {
        Box2DQueryCollector* m_Collector;
        REPORT*              m_Report;

        // The return value steers Box2D's tree walk: 0 ends it, a positive value becomes the new
        // maximum fraction, and a negative one leaves the ray as it is. A miss returns the current
        // maximum and so changes nothing.
        float RayCastCallback(const b2RayCastInput& input, int32_t proxy_id)
        {
            const b2FixtureProxy* proxy = ProxyOf(m_Collector, proxy_id);
            b2RayCastOutput output;
            if (!proxy->fixture->RayCast(&output, input, proxy->childIndex))
                return input.maxFraction;
            float fraction = output.fraction;
            // The fraction is measured along the whole ray from p1 to p2, even after the ray was
            // clipped. From (0, 0) to (10, 0), a fraction of 0.25 gives (2.5, 0).
            b2Vec2 point = (1.0f - fraction) * input.p1 + fraction * input.p2;
            return m_Report->Report(proxy->fixture, proxy->childIndex, point, output.normal, fraction);
        }
    };

    // Stores each hit that passes the filter, in the order the tree yields them, which is not the
    // order along the ray.
    struct AllHits
    {
        Box2DQueryCollector* m_Collector;

        float Report(b2Fixture* fixture, int32_t child, const b2Vec2& point, const b2Vec2& normal, float fraction)
        {
            Box2DQueryCollector* c = m_Collector;
            // For rays the count goes up here, after the shape's own ray test, so it holds the
            // children the ray hit, including those the filter refuses.
            ++c->m_LeafVisits;
            if (!Passes(c->m_Filter, fixture))
                return -1.0f;
            PushBox2DCastHit(c->L, fixture, child, point, normal, fraction);
            StoreResult(c);
            // Returning 1 keeps the ray at full length so that farther children are still found;
            // returning the fraction would cut them off.
            return MayGoOn(c) ? 1.0f : 0.0f;
        }
    };

    // Keeps the latest hit only, which is enough because each accepted hit shortens the ray to its
    // own fraction. After a hit at 0.6, a child at 0.8 is missed and one at 0.3 replaces it.
    struct ClosestHit
    {
        Box2DQueryCollector* m_Collector;
        // Null until a hit is accepted; World_CastRayClosest tells a miss by it.
        b2Fixture*           m_Fixture;
        int32_t              m_Child;
        b2Vec2               m_Point;
        b2Vec2               m_Normal;
        float                m_Fraction;

        float Report(b2Fixture* fixture, int32_t child, const b2Vec2& point, const b2Vec2& normal, float fraction)
        {
            ++m_Collector->m_LeafVisits;
            // The filter has to come before the clipping: a refused fixture returns -1 and must
            // not shorten the ray, or it would hide accepted ones behind it.
            if (!Passes(m_Collector->m_Filter, fixture))
                return -1.0f;
            m_Fixture = fixture;
            m_Child = child;
            m_Point = point;
            m_Normal = normal;
            m_Fraction = fraction;
            // A hit at fraction 0 also ends the walk, as nothing can be nearer.
            return fraction;
        }
    };

    static b2RayCastInput CheckRay(lua_State* L, int index)
    {
        b2RayCastInput input;
        input.p1 = CheckBox2DVector(L, index);
        // The second argument is a translation, not an end point: origin (2, 1) with translation
        // (3, 0) ends at (5, 1), before scaling.
        input.p2 = input.p1 + CheckBox2DVector(L, index + 1);
        input.maxFraction = 1.0f;
        return input;
    }

    static int World_CastRay(lua_State* L)
    {
        b2World* world = CheckBox2DWorld(L, 1);
        b2RayCastInput input = CheckRay(L, 2);
        Box2DQueryCollector c;
        BeginQuery(&c, L, world, 4);
        AllHits hits = {&c};
        RayCastWrapper<AllHits> wrapper = {&c, &hits};
        c.m_BroadPhase->RayCast(&wrapper, input);
        return ReturnResults(L, &c);
    }

    static int World_CastRayClosest(lua_State* L)
    {
        b2World* world = CheckBox2DWorld(L, 1);
        b2RayCastInput input = CheckRay(L, 2);
        Box2DQueryCollector c;
        // The optional argument after the filter is not read here, as there is at most one hit to
        // return.
        InitCollector(&c, L, world);
        c.m_Filter = CheckBox2DQueryFilter(L, 4);
        ClosestHit hit = {&c, 0, 0, b2Vec2_zero, b2Vec2_zero, 0.0f};
        RayCastWrapper<ClosestHit> wrapper = {&c, &hit};
        c.m_BroadPhase->RayCast(&wrapper, input);
        if (!hit.m_Fixture)
        {
            lua_pushnil(L);
            return 1;
        }
        // The Lua table is built after the walk, so just one is made however many nearer hits
        // replaced each other.
        PushBox2DCastHit(L, hit.m_Fixture, hit.m_Child, hit.m_Point, hit.m_Normal, hit.m_Fraction, &c);
        return 1;
    }

    // ------------------------------------------------------------------ shape casts

    struct Box2DCastResult
    {
        float  m_Fraction;
        b2Vec2 m_Point;
        b2Vec2 m_Normal;
    };

    // Moves one child of the query shape along the translation, without rotation, against a
    // fixture that stands still, and finds the first contact with Box2D's time of impact. The
    // fraction is the part of the translation covered, from 0 to 1.
    static bool TestBox2DShapeCast(const b2Shape* shape, int32_t child, b2Fixture* fixture, int32_t fixture_child,
                                   const b2Vec2& translation, Box2DCastResult* out)
    {
        // Grid cells answer casts through the engine's own grid queries.
        if (GetBox2DFixtureShapeType(fixture) == BOX2D_SHAPE_TYPE_GRID)
            return false;
        b2TOIInput input;
        input.proxyA.Set(shape, child);
        input.proxyB.Set(fixture->GetShape(), fixture_child);
        input.sweepA.localCenter.SetZero();
        input.sweepA.c0.SetZero();
        // A sweep runs from c0 to c, here from the origin to the translation. Equal angles keep
        // the shape from turning.
        input.sweepA.c = translation;
        input.sweepA.a0 = input.sweepA.a = 0.0f;
        input.sweepA.alpha0 = 0.0f;
        const b2Body* body = fixture->GetBody();
        // A sweep describes the centre of mass, so the local centre is needed to get back to the
        // body's origin. Equal start and end values keep the body still at its present pose.
        input.sweepB.localCenter = body->GetLocalCenter();
        input.sweepB.c0 = input.sweepB.c = body->GetWorldCenter();
        input.sweepB.a0 = input.sweepB.a = body->GetAngle();
        input.sweepB.alpha0 = 0.0f;
        input.tMax = 1.0f;
        b2TOIOutput toi;
        b2TimeOfImpact(&toi, &input);
        // An overlap at the start counts as a hit with fraction 0. A separated or failed result is
        // a miss.
        if (toi.state != b2TOIOutput::e_overlapped && toi.state != b2TOIOutput::e_touching)
            return false;

        // The time of impact gives no contact point, so the closest points are computed for the
        // poses at that moment. With a translation of (4, 0) and t = 0.5 the query shape stands at
        // (2, 0).
        b2DistanceInput distance;
        distance.proxyA = input.proxyA;
        distance.proxyB = input.proxyB;
        distance.transformA.Set(toi.t * translation, 0.0f);
        input.sweepB.GetTransform(&distance.transformB, toi.t);
        // The points are wanted on the shapes without their radii, so that they stay apart at a
        // touch and give a direction. The fixture's radius is added to the point further down.
        distance.useRadii = false;
        b2SimplexCache cache;
        // b2Distance reads the cache as a starting guess, so an unset count would make it use
        // garbage indices.
        cache.count = 0;
        b2DistanceOutput closest;
        b2Distance(&closest, &cache, &distance);

        // Points from the fixture towards the query shape. When the shapes overlap the two points
        // can coincide; then the direction against the motion is taken, and (1, 0) if there is no
        // motion either. The second limit is the square of the first because it is compared with a
        // squared length.
        b2Vec2 normal = closest.pointA - closest.pointB;
        if (normal.Length() > 1.1920929e-7f)
            normal.Normalize();
        else if (translation.LengthSquared() > 1.4210855e-14f)
        {
            normal = -translation;
            normal.Normalize();
        }
        else
            normal.Set(1.0f, 0.0f);
        out->m_Fraction = toi.t;
        out->m_Normal = normal;
        // Moves the point from the fixture's core out to its surface. For a circle of radius 1 at
        // (5, 0) hit from the left, the normal is (-1, 0) and the point (4, 0).
        out->m_Point = closest.pointB + input.proxyB.m_radius * normal;
        return true;
    }

    // Gives at most one hit per fixture child: the earliest among the children of the query shape.
    // Hits are stored in tree order, so with a limit they are not necessarily the nearest.
    struct ShapeCastCallback
    {
        Box2DQueryCollector* m_Collector;
        const b2Shape*       m_Shape;
        b2Vec2               m_Translation;

        bool QueryCallback(int32_t proxy_id)
        {
            Box2DQueryCollector* c = m_Collector;
            ++c->m_LeafVisits;
            const b2FixtureProxy* proxy = ProxyOf(c, proxy_id);
            if (!Passes(c->m_Filter, proxy->fixture))
                return true;
            Box2DCastResult best;
            // Starting at 1 and comparing with <= accepts a contact at the very end of the
            // translation. Of two children with equal fractions the later one wins.
            best.m_Fraction = 1.0f;
            bool hit = false;
            for (int32_t i = 0; i < m_Shape->GetChildCount(); ++i)
            {
                Box2DCastResult result;
                if (TestBox2DShapeCast(m_Shape, i, proxy->fixture, proxy->childIndex, m_Translation, &result) &&
                    result.m_Fraction <= best.m_Fraction)
                {
                    best = result;
                    hit = true;
                }
            }
            if (hit && MayGoOn(c))
            {
                PushBox2DCastHit(c->L, proxy->fixture, proxy->childIndex, best.m_Point, best.m_Normal, best.m_Fraction);
                StoreResult(c);
            }
            return MayGoOn(c);
        }
    };

    static int World_CastShape(lua_State* L)
    {
        b2World* world = CheckBox2DWorld(L, 1);
        ShapeGuard guard = {0};
        b2Shape* shape = ReadQueryShape(L, 2, &guard);
        b2Vec2 translation = CheckBox2DVector(L, 3);
        b2Transform start, end;
        start.SetIdentity();
        end.Set(translation, 0.0f);
        // The union of the start and end boxes holds the whole path, because the shape moves in a
        // straight line without turning. A box from (0, 0) to (1, 1) moved by (3, 2) searches (0,
        // 0) to (4, 3).
        b2AABB box = ShapeBox(shape, start);
        box.Combine(ShapeBox(shape, end));
        Box2DQueryCollector c;
        BeginQuery(&c, L, world, 4);
        ShapeCastCallback callback = {&c, shape, translation};
        c.m_BroadPhase->Query(&callback, box);
        return ReturnResults(L, &c);
    }

    static const luaL_Reg WORLD_FUNCTIONS[] = {
        {"overlap_aabb", World_OverlapAABB},
        {"overlap_shape", World_OverlapShape},
        {"cast_ray", World_CastRay},
        {"cast_ray_closest", World_CastRayClosest},
        {"cast_shape", World_CastShape},
        {0, 0},
    };

    // Expects the module table on top of the stack and leaves it there. The builder chunk runs
    // once, and every query function gets the same three functions as upvalues.
    void RegisterBox2DWorldFunctions(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        lua_newtable(L);
        // The size leaves out the string's closing zero byte. The "=" makes Lua show the chunk
        // name as it stands in error messages.
        if (luaL_loadbuffer(L, RESULT_BUILDERS, sizeof(RESULT_BUILDERS) - 1, "=b2d.world") != 0)
            lua_error(L);
        lua_call(L, 0, BUILDER_COUNT);
        for (const luaL_Reg* f = WORLD_FUNCTIONS; f->name; ++f)
        {
            // The index stays the same because each push moves the top by one: -3 names fixture
            // first, then hit, then statistics, so the copies keep their order.
            for (int i = 0; i < BUILDER_COUNT; ++i)
                lua_pushvalue(L, -BUILDER_COUNT);
            lua_pushcclosure(L, f->func, BUILDER_COUNT);
            // With the closure at -1 and the builders at -2 to -4, the sub-table is at -5, which
            // is -2 - BUILDER_COUNT.
            lua_setfield(L, -2 - BUILDER_COUNT, f->name);
        }
        lua_pop(L, BUILDER_COUNT);
        lua_setfield(L, -2, "world");
    }
}
