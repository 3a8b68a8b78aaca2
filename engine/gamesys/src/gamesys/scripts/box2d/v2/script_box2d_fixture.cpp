// The "fixture" and "shape" sub-tables of "b2d", and the Lua tables of
// shapes, fixture definitions and filters.
//
// Box2D 2.4 aborts the process on shapes it cannot use (too many or
// collapsing polygon points, chain points closer than the linear slop, a
// loop of two points, a box without area) and on a fixture change inside
// its step, so every such table is refused with a Lua error before Box2D
// sees it. Edges are two-sided: a script gives their ghost vertices one at a
// time, which 2.4's one-sided edges cannot take; the shape record keeps
// which ghost vertices of an edge or open chain were given.
#include "script_box2d_private.h"

#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/physics/grid_2d.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/script/script_vmath.h>

#include <math.h>

namespace qeGameSystem
{
    // Lengths a script may give, in physics units: beyond this float steps
    // exceed Box2D's slop and its sums overflow.
    static const float MAX_SHAPE_LENGTH = 1.0e7f;

    // Turns a negative, top-relative index into an absolute one, since the readers push fields
    // while they still need the table: with 5 slots in use, -1 becomes 5 and stays right after
    // further pushes. Positive indices pass through, and so do the registry and upvalue
    // pseudo-indices, which lie at or below LUA_REGISTRYINDEX.
    static int AbsIndex(lua_State* L, int index)
    {
        return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
    }

    // Expects the offending value still on top of the stack, because the message takes its type
    // name from there. Callers must raise before they pop.
    static void RaiseFieldType(lua_State* L, const char* key, const char* expected)
    {
        qeScript::RaiseError(L, "bad field '%s' (%s expected, got %s)", key, expected, luaL_typename(L, -1));
    }

    // The bound itself is allowed. Callers test lengths after scaling, so the limit applies to
    // physics units and not to the script's own units.
    static bool IsLength(float value)
    {
        return fabsf(value) <= MAX_SHAPE_LENGTH;   // false for NaN and infinities
    }

    static void CheckLength(lua_State* L, const char* key, float value)
    {
        if (!IsLength(value))
            qeScript::RaiseError(L, "%s must be finite and within %g physics units of the origin.", key,
                                 (double)MAX_SHAPE_LENGTH);
    }

    // table[key] as a number; absent gives false (required ones raise).
    bool GetBox2DNumberField(lua_State* L, int table, const char* key, bool required, lua_Number* out)
    {
        // The field is fetched with lua_getfield, so a table's __index metamethod can supply it.
        lua_getfield(L, table, key);
        // A required nil falls through to the type check below, which reports it as "got nil".
        if (lua_isnil(L, -1) && !required)
        {
            // `out` stays untouched on this path, so whatever the caller put there beforehand
            // serves as the default.
            lua_pop(L, 1);
            return false;
        }
        // Tests the exact type, so a numeric string such as "5" is refused even though
        // lua_tonumber would convert it.
        if (lua_type(L, -1) != LUA_TNUMBER)
            RaiseFieldType(L, key, "number");
        *out = lua_tonumber(L, -1);
        lua_pop(L, 1);
        return true;
    }

    // Reads through the number reader and then casts, which drops any fraction: 2.7 gives 2 and
    // -2.7 gives -2. As there, an absent optional field returns false and leaves `out` alone.
    bool GetBox2DIntegerField(lua_State* L, int table, const char* key, bool required, lua_Integer* out)
    {
        lua_Number value = 0;
        if (!GetBox2DNumberField(L, table, key, required, &value))
            return false;
        // Beyond 2^53 a double holds no exact integer; casting it may not fit.
        if (!(fabs(value) <= 9007199254740992.0))
            qeScript::RaiseError(L, "bad field '%s' (integer out of range)", key);
        *out = (lua_Integer)value;
        return true;
    }

    // The x and y of the vector3 on top, popped: a point times the scale and
    // within the shape bounds, or a finite direction. Errors name it by
    // `key`, since its stack slot is no argument of the script's.
    static b2Vec2 PopVector(lua_State* L, const char* key, bool point)
    {
        // The type test comes before the conversion and before the pop, as the error text needs
        // the wrong value on top.
        if (!qeScript::IsVector3(L, -1))
            RaiseFieldType(L, key, "vector3");
        // The pointer refers to the value on the stack, so both components are copied out before
        // the pop; after it the vector may be collected.
        const qeVMath::Vector3* v = qeScript::ToVector3(L, -1);
        float scale = point ? GetBox2DPhysicsScale() : 1.0f;
        b2Vec2 result(v->x * scale, v->y * scale);
        lua_pop(L, 1);
        // Points are bounded after scaling: with a scale of 0.01, a script value of 100 is checked
        // and stored as 1. Directions keep their scale of 1 and need only be finite, so a zero
        // direction passes here.
        if (point)
        {
            CheckLength(L, key, result.x);
            CheckLength(L, key, result.y);
        }
        else if (!result.IsValid())
            qeScript::RaiseError(L, "%s must be a vector3 of finite values.", key);
        return result;
    }

    // table[key] as a point or direction; absent gives false (required ones raise).
    static bool CheckVectorField(lua_State* L, int table, const char* key, bool required, bool point, b2Vec2* out)
    {
        // The value pushed here is popped on both paths that return, below when absent and inside
        // PopVector otherwise, so the stack height is unchanged for the caller.
        lua_getfield(L, table, key);
        if (lua_isnil(L, -1) && !required)
        {
            lua_pop(L, 1);
            return false;
        }
        *out = PopVector(L, key, point);
        return true;
    }

    // Gives a scaled, bounded point. When an optional field is absent, `out` keeps its earlier
    // value; ReadChain relies on this to preload its computed ghost vertices.
    bool CheckBox2DPointField(lua_State* L, int table, const char* key, bool required, b2Vec2* out)
    {
        return CheckVectorField(L, table, key, required, true, out);
    }

    // Gives an unscaled, finite vector whose field is always optional. The return value is the way
    // to tell an absent direction from one that equals the preset in `out`.
    bool CheckBox2DDirectionField(lua_State* L, int table, const char* key, b2Vec2* out)
    {
        return CheckVectorField(L, table, key, false, false, out);
    }

    // ------------------------------------------------------------------ readers

    void CheckBox2DVertices(lua_State* L, int index, uint32_t min, uint32_t max, qeArray<b2Vec2>& array)
    {
        // The index must be absolute before the loop, where each lua_rawgeti pushes a value that
        // would shift a relative index.
        index = AbsIndex(L, index);
        luaL_checktype(L, index, LUA_TTABLE);
        size_t count = lua_objlen(L, index);
        // The count is compared as size_t before it is narrowed to 32 bits below, so a huge table
        // cannot wrap round into the permitted range. Both limits are inclusive.
        if (count < min || count > max)
            qeScript::RaiseError(L, "Expected %u-%u vertices, got %llu.", min, max, (unsigned long long)count);
        // Capacity only grows, so an array that is already large enough is reused, while the size
        // is set to the exact count either way.
        if (array.Capacity() < count)
            array.SetCapacity((uint32_t)count);
        array.SetSize((uint32_t)count);
        for (uint32_t i = 0; i < count; ++i)
        {
            // Lua sequences start at 1 and the array at 0. The read is raw, so metamethods are not
            // consulted for the elements.
            lua_rawgeti(L, index, (int)i + 1);
            // PopVector would catch a wrong type too, but could only name "vertices"; testing here
            // lets the message give the element's position.
            if (!qeScript::IsVector3(L, -1))
                qeScript::RaiseError(L, "vertices[%d] (vector3 expected, got %s)", (int)i + 1, luaL_typename(L, -1));
            array[i] = PopVector(L, "vertices", true);
        }
    }

    // The radius and centre are read and checked into locals first, so the record's circle is
    // written only once both are good.
    static void ReadCircle(lua_State* L, int table, Box2DShapeDef* def)
    {
        lua_Number radius = 0;
        GetBox2DNumberField(L, table, "radius", true, &radius);
        float r = ToBox2DFloat(radius) * GetBox2DPhysicsScale();
        // The negated comparison also catches NaN, which is false in every ordered comparison. A
        // radius of zero is accepted.
        if (!(r >= 0.0f) || !IsLength(r))
            qeScript::RaiseError(L, "radius must be a non-negative finite number within %g physics units.",
                                 (double)MAX_SHAPE_LENGTH);
        // The centre is optional and defaults to the body's origin.
        b2Vec2 centre(0.0f, 0.0f);
        CheckBox2DPointField(L, table, "center", false, &centre);
        def->m_Circle.m_radius = r;
        def->m_Circle.m_p = centre;
    }

    // Reads two required end points and two optional ghost vertices. v0 lies before v1 and v3
    // after v2, and an absent one is stored as the origin, so the m_HasVertex flags are what tells
    // it from one really given at the origin.
    static void ReadEdge(lua_State* L, int table, Box2DShapeDef* def)
    {
        b2Vec2 v1, v2, v0(0.0f, 0.0f), v3(0.0f, 0.0f);
        CheckBox2DPointField(L, table, "v1", true, &v1);
        CheckBox2DPointField(L, table, "v2", true, &v2);
        // Box2D divides by the edge's squared length in its contacts.
        if (b2DistanceSquared(v1, v2) <= b2_linearSlop * b2_linearSlop)
            qeScript::RaiseError(L, "v1 and v2 of an edge must be farther apart than %g physics units.", (double)b2_linearSlop);
        // SetTwoSided sets the end points and turns off one-sided collision, but does not take
        // ghost vertices, so those are stored in the shape directly afterwards.
        def->m_Edge.SetTwoSided(v1, v2);
        def->m_HasVertex0 = CheckBox2DPointField(L, table, "v0", false, &v0);
        def->m_HasVertex3 = CheckBox2DPointField(L, table, "v3", false, &v3);
        def->m_Edge.m_vertex0 = v0;
        def->m_Edge.m_vertex3 = v3;
    }

    // Accepts two forms: a box from hx and hy, or a list of vertices. The box form wins when both
    // are present, and `vertices` is then not read at all.
    static void ReadPolygon(lua_State* L, int table, Box2DShapeDef* def)
    {
        lua_Number hx = 0, hy = 0;
        bool has_hx = GetBox2DNumberField(L, table, "hx", false, &hx);
        bool has_hy = GetBox2DNumberField(L, table, "hy", false, &hy);
        // Presence is compared, not value, so one half extent alone is an error and does not fall
        // back to the vertex form.
        if (has_hx != has_hy)
            qeScript::RaiseError(L, "Polygon box shape requires both hx and hy.");
        if (has_hx)
        {
            float scale = GetBox2DPhysicsScale();
            float half_x = ToBox2DFloat(hx) * scale;
            float half_y = ToBox2DFloat(hy) * scale;
            // Both half extents are tested after the conversion to float and the scaling, so a
            // tiny positive number that underflows to zero is refused along with negatives and
            // NaN.
            if (!(half_x > 0.0f) || !(half_y > 0.0f) || !IsLength(half_x) || !IsLength(half_y))
                qeScript::RaiseError(L, "hx and hy must be positive finite numbers within %g physics units.",
                                     (double)MAX_SHAPE_LENGTH);
            b2Vec2 centre(0.0f, 0.0f);
            lua_Number angle = 0;
            bool has_centre = CheckBox2DPointField(L, table, "center", false, &centre);
            bool has_angle = GetBox2DNumberField(L, table, "angle", false, &angle);
            if (has_angle && !isfinite(angle))
                qeScript::RaiseError(L, "angle must be a finite number.");
            // The longer overload places and turns the box, so it is needed when either option is
            // given; the missing one is then zero. With neither, the box is centred on the origin
            // and upright.
            if (has_centre || has_angle)
                def->m_Polygon.SetAsBox(half_x, half_y, centre, ToBox2DFloat(angle));
            else
                def->m_Polygon.SetAsBox(half_x, half_y);
            // Positive extents are not enough: far from the origin, float rounding can merge
            // corners that are distinct near it. The finished corners are therefore checked, after
            // the centre and angle have been applied.
            if (!qePhysics::IsPolygonSafe2D(def->m_Polygon.m_vertices, (uint32_t)def->m_Polygon.m_count))
                qeScript::RaiseError(L, "hx and hy give a box too small or too far out for Box2D.");
            return;
        }
        lua_getfield(L, table, "vertices");
        // At least three points are needed for an area, and b2_maxPolygonVertices is the size of
        // the fixed array in Box2D's polygon. The points land in the record's own array, which the
        // hull step reads.
        CheckBox2DVertices(L, -1, 3, b2_maxPolygonVertices, def->m_Vertices);
        lua_pop(L, 1);
        // Box2D builds the hull itself and aborts when it collapses: build
        // the same hull first and hand Box2D only a usable one.
        b2Vec2 hull[qePhysics::MAX_HULL_VERTICES];
        // Points inside the hull drop out, so the count may be lower than the script's: a square's
        // four corners plus its middle give 4. Fixture_SetShape compares these reduced counts, not
        // the lengths of the Lua tables.
        uint32_t count = qePhysics::ComputeConvexHull2D(def->m_Vertices.Begin(), def->m_Vertices.Size(), hull);
        if (count < 3 || !qePhysics::IsPolygonSafe2D(hull, count))
            qeScript::RaiseError(L, "vertices do not span a convex polygon Box2D can use (points too close or in a line).");
        def->m_Polygon.Set(hull, (int32)count);
    }

    // Fills the record's chain from a vertex list, either closed or open. The spacing checks
    // finish before the old chain is cleared.
    static void ReadChain(lua_State* L, int table, Box2DShapeDef* def)
    {
        lua_getfield(L, table, "loop");
        bool loop = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        lua_getfield(L, table, "vertices");
        // A loop needs three points and an open chain two. The upper limit is the largest int32,
        // because the count is cast to that type for Box2D.
        CheckBox2DVertices(L, -1, loop ? 3 : 2, 2147483647u, def->m_Vertices);
        lua_pop(L, 1);
        const b2Vec2* v = def->m_Vertices.Begin();
        uint32_t count = def->m_Vertices.Size();
        // Checks neighbouring points only. A loop takes one more step to cover its closing
        // segment: with 3 points, i = 3 compares v[2] with v[3 % 3] = v[0], and an error names
        // vertices 3 and 1.
        for (uint32_t i = 1; i < count + (loop ? 1 : 0); ++i)
        {
            if (b2DistanceSquared(v[i - 1], v[i % count]) <= b2_linearSlop * b2_linearSlop)
                qeScript::RaiseError(L, "vertices %d and %d of a chain must be farther apart than %g physics units.", (int)i,
                                     (int)(i % count) + 1, (double)b2_linearSlop);
        }
        // Box2D expects an empty chain when it creates a loop or an open chain, so vertices held
        // from earlier use are released first.
        def->m_Chain.Clear();
        def->m_HasPrevVertex = def->m_HasNextVertex = false;
        if (loop)
        {
            // Box2D copies the points, repeats the first at the end and works out the ghost
            // vertices of a loop itself, so both flags stay false and any prev_vertex or
            // next_vertex fields are not read.
            def->m_Chain.CreateLoop(v, (int32)count);
            return;
        }
        // Box2D wants both ghost vertices: a missing one extends the end segment.
        b2Vec2 prev = v[0] + (v[0] - v[1]);
        // Mirrors the second-last point through the last: an end segment from (1,0) to (3,0) gives
        // (5,0). The lookups below overwrite these defaults only when the script names a vertex,
        // and the flags record which happened, so computed ones are not shown to scripts as given.
        b2Vec2 next = v[count - 1] + (v[count - 1] - v[count - 2]);
        def->m_HasPrevVertex = CheckBox2DPointField(L, table, "prev_vertex", false, &prev);
        def->m_HasNextVertex = CheckBox2DPointField(L, table, "next_vertex", false, &next);
        def->m_Chain.CreateChain(v, (int32)count, prev, next);
    }

    // Dispatches on the table's `type` field to one reader and returns a pointer to the matching
    // shape inside `def`. The result belongs to the record and must not be used after the record
    // is deleted.
    b2Shape* CheckBox2DShape(lua_State* L, int index, Box2DShapeDef* def)
    {
        index = AbsIndex(L, index);
        luaL_checktype(L, index, LUA_TTABLE);
        lua_Integer type = 0;
        GetBox2DIntegerField(L, index, "type", true, &type);
        switch (type)
        {
            case b2Shape::e_circle:
                ReadCircle(L, index, def);
                return &def->m_Circle;
            case b2Shape::e_edge:
                ReadEdge(L, index, def);
                return &def->m_Edge;
            case b2Shape::e_polygon:
                ReadPolygon(L, index, def);
                return &def->m_Polygon;
            case b2Shape::e_chain:
                ReadChain(L, index, def);
                return &def->m_Chain;
            default:
                qeScript::RaiseError(L, "Unsupported shape type %lld.", (long long)type);
                // Not reached, since RaiseError leaves by a Lua error; it gives the function a
                // return value on this path.
                return 0;
        }
    }

    // Takes either a bare shape table or a table that holds one under `shape`, as a fixture
    // definition does. The nested one is preferred when present, and the other fields of the outer
    // table are ignored.
    b2Shape* CheckBox2DShapeArgument(lua_State* L, int index, Box2DShapeDef* def)
    {
        index = AbsIndex(L, index);
        luaL_checktype(L, index, LUA_TTABLE);
        lua_getfield(L, index, "shape");
        if (lua_isnil(L, -1))
        {
            lua_pop(L, 1);
            return CheckBox2DShape(L, index, def);
        }
        b2Shape* shape = CheckBox2DShape(L, lua_gettop(L), def);
        // Popping the nested table is fine because its values have been copied into the record.
        lua_pop(L, 1);
        return shape;
    }

    // All three fields are required, so a partial filter table raises an error and does not mix
    // with Box2D's defaults.
    b2Filter CheckBox2DFilter(lua_State* L, int index)
    {
        index = AbsIndex(L, index);
        luaL_checktype(L, index, LUA_TTABLE);
        lua_Integer category = 0, mask = 0, group = 0;
        GetBox2DIntegerField(L, index, "category_bits", true, &category);
        GetBox2DIntegerField(L, index, "mask_bits", true, &mask);
        GetBox2DIntegerField(L, index, "group_index", true, &group);
        b2Filter filter;
        // The casts keep only the low 16 bits. A mask of -1 becomes 65535, which matches every
        // category, and a category of 65536 becomes 0.
        filter.categoryBits = (uint16)category;
        filter.maskBits = (uint16)mask;
        filter.groupIndex = (int16)group;
        return filter;
    }

    // Overwrites only the fields the script gives for friction, restitution, density and filter,
    // so the values already in `out` act as defaults. `out->shape` points into `def`, so the
    // record must stay alive until Box2D has created the fixture from the definition.
    void CheckBox2DFixtureDef(lua_State* L, int index, Box2DShapeDef* def, b2FixtureDef* out)
    {
        index = AbsIndex(L, index);
        luaL_checktype(L, index, LUA_TTABLE);
        lua_getfield(L, index, "shape");
        out->shape = CheckBox2DShape(L, lua_gettop(L), def);
        lua_pop(L, 1);
        lua_Number value = 0;
        if (GetBox2DNumberField(L, index, "friction", false, &value))
        {
            if (!(value >= 0.0) || !isfinite(value))
                qeScript::RaiseError(L, "friction must be a non-negative finite number.");
            out->friction = ToBox2DFloat(value);
        }
        if (GetBox2DNumberField(L, index, "restitution", false, &value))
        {
            // Only finiteness is required here; unlike friction and density, a negative
            // restitution is let through.
            if (!isfinite(value))
                qeScript::RaiseError(L, "restitution must be a finite number.");
            out->restitution = ToBox2DFloat(value);
        }
        if (GetBox2DNumberField(L, index, "density", false, &value))
        {
            // Finiteness is tested on the converted value, since a double such as 1e300 is finite
            // but too large for a float.
            out->density = ToBox2DFloat(value);
            if (!(value >= 0.0) || !isfinite(out->density))
                qeScript::RaiseError(L, "density must be a non-negative finite number.");
        }
        lua_getfield(L, index, "sensor");
        // `is_sensor` is a fallback used only when `sensor` is nil. An explicit `sensor = false`
        // is not nil, so it wins over `is_sensor = true`.
        if (lua_isnil(L, -1))
        {
            lua_pop(L, 1);
            lua_getfield(L, index, "is_sensor");
        }
        // With both names absent the value on top is nil, which reads as false, so the flag is set
        // in every case.
        out->isSensor = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        lua_getfield(L, index, "filter");
        if (!lua_isnil(L, -1))
            out->filter = CheckBox2DFilter(L, lua_gettop(L));
        lua_pop(L, 1);
        lua_getfield(L, index, "user_data");
        // Any value but nil is refused, even false, so a script learns that its data would not be
        // kept. The definition's pointer is then cleared.
        if (!lua_isnil(L, -1))
            qeScript::RaiseError(L, "Fixture user_data is not supported.");
        lua_pop(L, 1);
        out->userData.pointer = 0;
    }

    // ------------------------------------------------------------------ writers

    void PushBox2DVertices(lua_State* L, const b2Vec2* points, uint32_t count)
    {
        QE_LUA_STACK_CHECK(L, 1);
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            PushBox2DVector(L, points[i]);
            // The vector is on top and the table just below it, hence -2. Storing pops the vector,
            // leaving the table on top for the next round.
            lua_rawseti(L, -2, (int)i + 1);
        }
    }

    void PushBox2DFilter(lua_State* L, const b2Filter& filter)
    {
        QE_LUA_STACK_CHECK(L, 1);
        lua_createtable(L, 0, 3);
        lua_pushinteger(L, filter.categoryBits);
        lua_setfield(L, -2, "category_bits");
        lua_pushinteger(L, filter.maskBits);
        lua_setfield(L, -2, "mask_bits");
        lua_pushinteger(L, filter.groupIndex);
        lua_setfield(L, -2, "group_index");
    }

    // Expects the target table on top of the stack and leaves it there.
    static void SetVectorField(lua_State* L, const char* key, const b2Vec2& v)
    {
        PushBox2DVector(L, v);
        lua_setfield(L, -2, key);
    }

    // Builds a table in the form CheckBox2DShape reads, so a script can take a shape, alter it and
    // give it back. Boxes return as plain vertices, because Box2D keeps no half extents once the
    // polygon is built.
    void PushBox2DShape(lua_State* L, const b2Fixture* fixture)
    {
        int type = GetBox2DFixtureShapeType(fixture);
        // Refused before anything is pushed: a grid cell has no table form among the readers, and
        // its own Box2D type would describe a piece of the grid.
        if (type == BOX2D_SHAPE_TYPE_GRID)
            qeScript::RaiseError(L, "Unsupported shape type %d for Lua shape snapshot.", type);
        // The record may be missing, so it is tested before each use. Coordinates come from the
        // live shape; the record only says which ghost vertices the script supplied.
        const Box2DShapeDef* def = FindBox2DShapeDef(fixture);
        const b2Shape* shape = fixture->GetShape();
        QE_LUA_STACK_CHECK(L, 1);
        lua_newtable(L);
        lua_pushinteger(L, type);
        lua_setfield(L, -2, "type");
        switch (type)
        {
            case b2Shape::e_circle:
            {
                const b2CircleShape* circle = (const b2CircleShape*)shape;
                // The radius is a bare number, so it is converted back from physics units here.
                lua_pushnumber(L, circle->m_radius * GetBox2DInversePhysicsScale());
                lua_setfield(L, -2, "radius");
                SetVectorField(L, "center", circle->m_p);
                break;
            }
            case b2Shape::e_edge:
            {
                const b2EdgeShape* edge = (const b2EdgeShape*)shape;
                SetVectorField(L, "v1", edge->m_vertex1);
                SetVectorField(L, "v2", edge->m_vertex2);
                // Without a record or its flag the ghost vertex is left out, so a placeholder at
                // the origin is not taken for a real one.
                if (def && def->m_HasVertex0)
                    SetVectorField(L, "v0", edge->m_vertex0);
                if (def && def->m_HasVertex3)
                    SetVectorField(L, "v3", edge->m_vertex3);
                break;
            }
            case b2Shape::e_polygon:
            {
                const b2PolygonShape* polygon = (const b2PolygonShape*)shape;
                PushBox2DVertices(L, polygon->m_vertices, (uint32_t)polygon->m_count);
                lua_setfield(L, -2, "vertices");
                break;
            }
            default:
            {
                const b2ChainShape* chain = (const b2ChainShape*)shape;
                uint32_t count = (uint32_t)chain->m_count;
                // A Box2D chain has no loop flag, so a loop is recognised by its repeated first
                // point. One made from 4 points holds 5, and the last is dropped below so that
                // reading the table back does not yield two coinciding points.
                bool loop = count >= 2 && chain->m_vertices[0].x == chain->m_vertices[count - 1].x &&
                            chain->m_vertices[0].y == chain->m_vertices[count - 1].y;
                lua_pushboolean(L, loop);
                lua_setfield(L, -2, "loop");
                PushBox2DVertices(L, chain->m_vertices, loop ? count - 1 : count);
                lua_setfield(L, -2, "vertices");
                if (!loop && def && def->m_HasPrevVertex)
                    SetVectorField(L, "prev_vertex", chain->m_prevVertex);
                if (!loop && def && def->m_HasNextVertex)
                    SetVectorField(L, "next_vertex", chain->m_nextVertex);
                break;
            }
        }
    }

    // ------------------------------------------------------------------ fixtures

    int GetBox2DFixtureShapeType(const b2Fixture* fixture)
    {
        qePhysics::HGrid2D grid;
        uint32_t cell;
        if (qePhysics::GetGridCellFromFixture2D(fixture, &grid, &cell))
            return BOX2D_SHAPE_TYPE_GRID;
        return (int)fixture->GetType();
    }

    int32_t GetBox2DFixtureChildCount(const b2Fixture* fixture)
    {
        // A grid cell counts as a single child, whatever its underlying shape would report.
        if (GetBox2DFixtureShapeType(fixture) == BOX2D_SHAPE_TYPE_GRID)
            return 1;
        return fixture->GetShape()->GetChildCount();
    }

    // Walks the body's linked list from a position that starts at 1, and returns null below 1 or
    // past the end. Box2D puts new fixtures at the head, so 1 is the newest and creating or
    // destroying fixtures shifts the positions; scripts should not treat them as lasting handles.
    b2Fixture* GetBox2DFixture(b2Body* body, lua_Integer n)
    {
        if (n < 1)
            return 0;
        b2Fixture* fixture = body->GetFixtureList();
        for (lua_Integer i = 1; fixture && i < n; ++i)
            fixture = fixture->GetNext();
        return fixture;
    }

    // Never returns null: a position outside the list raises a Lua error, which is why the
    // functions below use the result at once.
    b2Fixture* CheckBox2DFixture(lua_State* L, b2Body* body, int index)
    {
        lua_Integer n = luaL_checkinteger(L, index);
        b2Fixture* fixture = GetBox2DFixture(body, n);
        if (!fixture)
            qeScript::RaiseError(L, "fixture_index %.14g out of range.", (double)lua_tonumber(L, index));
        return fixture;
    }

    // Converts from Lua's counting to Box2D's. An open chain of 4 points has 3 segments, so 1 to 3
    // are accepted and become 0 to 2.
    int32_t CheckBox2DChildIndex(lua_State* L, b2Fixture* fixture, int index)
    {
        lua_Integer n = luaL_checkinteger(L, index);
        if (n < 1)
            qeScript::RaiseError(L, "child_index must be >= 1.");
        int32_t count = GetBox2DFixtureChildCount(fixture);
        if (n > count)
            qeScript::RaiseError(L, "child_index %.14g out of range [1, %d].", (double)lua_tonumber(L, index), (int)count);
        return (int32_t)(n - 1);
    }

    // The position is written as the caller passes it and is not checked against the list, so the
    // caller must count from 1 in list order for GetBox2DFixture to find the same fixture.
    void PushBox2DFixtureInfo(lua_State* L, b2Fixture* fixture, uint32_t index)
    {
        QE_LUA_STACK_CHECK(L, 1);
        lua_createtable(L, 0, 7);
        lua_pushinteger(L, index);
        lua_setfield(L, -2, "index");
        lua_pushinteger(L, GetBox2DFixtureShapeType(fixture));
        lua_setfield(L, -2, "type");
        lua_pushboolean(L, fixture->IsSensor());
        lua_setfield(L, -2, "sensor");
        lua_pushnumber(L, fixture->GetDensity());
        lua_setfield(L, -2, "density");
        lua_pushnumber(L, fixture->GetFriction());
        lua_setfield(L, -2, "friction");
        lua_pushnumber(L, fixture->GetRestitution());
        lua_setfield(L, -2, "restitution");
        lua_pushinteger(L, GetBox2DFixtureChildCount(fixture));
        lua_setfield(L, -2, "child_count");
    }

    // Sets a fixture's filter: a grid cell's through its grid, so the grid's
    // record of the cell and all of the cell's pieces agree.
    static void SetFixtureFilter(b2Fixture* fixture, const b2Filter& filter)
    {
        qePhysics::HGrid2D grid;
        uint32_t cell;
        if (qePhysics::GetGridCellFromFixture2D(fixture, &grid, &cell))
            qePhysics::SetGridCellFilter2D(grid, cell, filter);
        else
        {
            // SetFilterData also refilters the fixture's contacts, so no separate Refilter call is
            // needed. The change is then noted for the physics side.
            fixture->SetFilterData(filter);
            qePhysics::NoteBodyChange2D(fixture->GetBody(), qePhysics::BODY_CHANGE_2D_FIXTURES);
        }
    }

    // ------------------------------------------------------------------ fixture functions

    static int Fixture_GetShape(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        PushBox2DShape(L, CheckBox2DFixture(L, body, 2));
        return 1;
    }

    // Replaces the fixture's geometry in place: Box2D's contacts and proxies
    // keep pointing at the fixture's own shape, so only shapes of the same
    // type and vertex count can be swapped.
    static int Fixture_SetShape(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        b2Fixture* fixture = CheckBox2DFixture(L, body, 2);
        // Tested before the shape table is read, since geometry must not change while Box2D is
        // stepping.
        if (body->GetWorld()->IsLocked())
            qeScript::RaiseError(L, "Could not set fixture shape. The world is locked.");
        // The optional fourth argument asks for the mass to be recomputed. When absent or false,
        // the body keeps the mass it had with the old shape.
        bool reset_mass = lua_gettop(L) > 3 && lua_toboolean(L, 4);
        // Lua errors unwind through C++ frames, so the guard frees the record.
        Box2DShapeDef* def = NewBox2DShapeDef();
        if (!def)
            return luaL_error(L, "Out of memory.");
        struct Guard { Box2DShapeDef* m_Def; ~Guard() { DeleteBox2DShapeDef(m_Def); } } guard = {def};
        b2Shape* source = CheckBox2DShapeArgument(L, 3, def);
        int current = GetBox2DFixtureShapeType(fixture);
        int type = (int)source->GetType();
        // A shape table cannot describe a grid, so this also refuses every grid cell.
        if (current != type)
            qeScript::RaiseError(L, "Cannot change fixture shape type from %d to %d in Box2D v2.", current, type);
        // The new mass is tried out before anything is written, so a refused one leaves the
        // fixture as it was. Other body types have no mass to check.
        if (reset_mass && body->GetType() == b2_dynamicBody)
        {
            Box2DMassChange change = MakeBox2DMassChange(body);
            change.m_Fixture = fixture;
            change.m_Shape = source;
            change.m_Density = fixture->GetDensity();
            CheckBox2DMass(L, body, change, "set_shape");
        }
        b2Shape* target = fixture->GetShape();
        switch (type)
        {
            case b2Shape::e_circle:
            {
                b2CircleShape* circle = (b2CircleShape*)target;
                // The values are copied into the existing shape object, whose address stays the
                // same.
                circle->m_radius = def->m_Circle.m_radius;
                circle->m_p = def->m_Circle.m_p;
                break;
            }
            case b2Shape::e_edge:
            {
                b2EdgeShape* edge = (b2EdgeShape*)target;
                *edge = def->m_Edge;
                // The live edge cannot tell which ghost vertices were given, so the record's copy
                // and flags must change with it; otherwise get_shape would go on reporting by the
                // old flags.
                Box2DShapeDef* record = FindBox2DShapeDef(fixture);
                if (record)
                {
                    record->m_Edge = def->m_Edge;
                    record->m_HasVertex0 = def->m_HasVertex0;
                    record->m_HasVertex3 = def->m_HasVertex3;
                }
                break;
            }
            case b2Shape::e_polygon:
            {
                b2PolygonShape* polygon = (b2PolygonShape*)target;
                // Compares the finished polygons, so five script points with one inside the hull
                // can replace a four-cornered polygon. The check stands before the assignment, so
                // a mismatch changes nothing.
                if (polygon->m_count != def->m_Polygon.m_count)
                    qeScript::RaiseError(L, "Cannot change polygon vertex count from %d to %d in Box2D v2.",
                                         (int)polygon->m_count, (int)def->m_Polygon.m_count);
                *polygon = def->m_Polygon;
                break;
            }
            default:
                qeScript::RaiseError(L, "Cannot set chain shape geometry in Box2D v2.");
        }
        // Box2D 2.4 re-files an enabled body's proxies when it is placed.
        body->SetTransform(body->GetPosition(), body->GetAngle());
        // Flags the existing contacts for filtering and touches the proxies, so pairs are looked
        // for again at the next step.
        fixture->Refilter();
        qePhysics::NoteBodyChange2D(body, qePhysics::BODY_CHANGE_2D_MOVED);
        // A sleeping body would otherwise rest on its former outline until something else woke it.
        body->SetAwake(true);
        if (reset_mass)
            body->ResetMassData();
        return 0;
    }

    static int Fixture_GetType(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        lua_pushinteger(L, GetBox2DFixtureShapeType(CheckBox2DFixture(L, body, 2)));
        return 1;
    }

    static int Fixture_IsSensor(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        lua_pushboolean(L, CheckBox2DFixture(L, body, 2)->IsSensor());
        return 1;
    }

    static int Fixture_SetSensor(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // The third argument is read by Lua truth, so a missing one or nil turns the sensor off,
        // while 0 turns it on.
        CheckBox2DFixture(L, body, 2)->SetSensor(lua_toboolean(L, 3) != 0);
        qePhysics::NoteBodyChange2D(body, qePhysics::BODY_CHANGE_2D_FIXTURES);
        return 0;
    }

    static int Fixture_GetDensity(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        lua_pushnumber(L, CheckBox2DFixture(L, body, 2)->GetDensity());
        return 1;
    }

    static int Fixture_SetDensity(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        b2Fixture* fixture = CheckBox2DFixture(L, body, 2);
        lua_Number density = luaL_checknumber(L, 3);
        if (!(density >= 0.0) || !isfinite(density))
            qeScript::RaiseError(L, "density must be a non-negative finite number.");
        float value = ToBox2DFloat(density);
        // Repeats the test after narrowing, because a large finite double can become infinite as a
        // float.
        if (!isfinite(value))
            qeScript::RaiseError(L, "density must be a non-negative finite number.");
        // Runs before SetDensity so that a refused mass leaves the old density in place.
        if (lua_toboolean(L, 4) && body->GetType() == b2_dynamicBody)
        {
            Box2DMassChange change = MakeBox2DMassChange(body);
            change.m_Fixture = fixture;
            change.m_Density = value;
            CheckBox2DMass(L, body, change, "set_density");
        }
        // In Box2D this stores the density without touching the body's mass. Unless the fourth
        // argument is true, the new value first counts at the next mass reset.
        fixture->SetDensity(value);
        if (lua_toboolean(L, 4))
            body->ResetMassData();
        return 0;
    }

    static int Fixture_GetFriction(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        lua_pushnumber(L, CheckBox2DFixture(L, body, 2)->GetFriction());
        return 1;
    }

    static int Fixture_SetFriction(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        b2Fixture* fixture = CheckBox2DFixture(L, body, 2);
        // Box2D mixes friction into a contact when the contact is created, so contacts that
        // already exist keep their earlier value.
        fixture->SetFriction(CheckBox2DNumber(L, 3));
        return 0;
    }

    static int Fixture_GetRestitution(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        lua_pushnumber(L, CheckBox2DFixture(L, body, 2)->GetRestitution());
        return 1;
    }

    static int Fixture_SetRestitution(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        b2Fixture* fixture = CheckBox2DFixture(L, body, 2);
        fixture->SetRestitution(CheckBox2DNumber(L, 3));
        return 0;
    }

    static int Fixture_GetFilterData(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        b2Fixture* fixture = CheckBox2DFixture(L, body, 2);
        // Called for its range check alone; Box2D holds one filter per fixture, so every child
        // gives the same answer.
        CheckBox2DChildIndex(L, fixture, 3);
        PushBox2DFilter(L, fixture->GetFilterData());
        return 1;
    }

    static int Fixture_SetFilterData(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        b2Fixture* fixture = CheckBox2DFixture(L, body, 2);
        // As in the getter, the child is checked but does not narrow the effect: the filter
        // applies to the whole fixture, or to the whole cell for a grid.
        CheckBox2DChildIndex(L, fixture, 3);
        SetFixtureFilter(fixture, CheckBox2DFilter(L, 4));
        return 0;
    }

    // Box2D 2.4 can only mark a fixture's contacts for filtering by touching
    // its proxies, so both forms touch them.
    static int Fixture_Refilter(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        CheckBox2DFixture(L, body, 2)->Refilter();
        return 0;
    }

    static int Fixture_TestPoint(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        b2Fixture* fixture = CheckBox2DFixture(L, body, 2);
        b2Vec2 point = CheckBox2DVector(L, 3);
        // The shape is stored in body space, so the body's transform is passed along with the
        // world point. Box2D answers false for edges and chains, which enclose no area.
        lua_pushboolean(L, fixture->GetShape()->TestPoint(body->GetTransform(), point));
        return 1;
    }

    static int Fixture_GetAABB(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        b2Fixture* fixture = CheckBox2DFixture(L, body, 2);
        int32_t child = CheckBox2DChildIndex(L, fixture, 3);
        b2AABB box;
        // A disabled body has no proxies: the child's box at the body's transform.
        if (body->IsEnabled())
            box = fixture->GetAABB(child);
        else
            fixture->GetShape()->ComputeAABB(&box, body->GetTransform(), child);
        QE_LUA_STACK_CHECK(L, 1);
        lua_createtable(L, 0, 2);
        SetVectorField(L, "lower", box.lowerBound);
        SetVectorField(L, "upper", box.upperBound);
        return 1;
    }

    // The names scripts see under `b2d.fixture`. The closing pair of zeros ends the list for
    // luaL_register and must stay last.
    static const luaL_Reg FIXTURE_FUNCTIONS[] = {
        {"get_shape", Fixture_GetShape},
        {"set_shape", Fixture_SetShape},
        {"get_type", Fixture_GetType},
        {"is_sensor", Fixture_IsSensor},
        {"set_sensor", Fixture_SetSensor},
        {"get_density", Fixture_GetDensity},
        {"set_density", Fixture_SetDensity},
        {"get_friction", Fixture_GetFriction},
        {"set_friction", Fixture_SetFriction},
        {"get_restitution", Fixture_GetRestitution},
        {"set_restitution", Fixture_SetRestitution},
        {"get_filter_data", Fixture_GetFilterData},
        {"set_filter_data", Fixture_SetFilterData},
        {"refilter", Fixture_Refilter},
        {"test_point", Fixture_TestPoint},
        {"get_aabb", Fixture_GetAABB},
        {0, 0},
    };

    // Expects the parent table on top of the stack and leaves it there, with the new sub-table
    // stored in it.
    void RegisterBox2DFixtureFunctions(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        lua_newtable(L);
        // A null library name makes luaL_register fill the table on top and create no global.
        luaL_register(L, 0, FIXTURE_FUNCTIONS);
        lua_setfield(L, -2, "fixture");
    }

    // BOX and POLYGON share one value, since a box is a polygon to Box2D. A script that creates a
    // box therefore sees the polygon type when it asks for it, and cannot tell the two apart by
    // number.
    static const struct { const char* m_Name; int m_Value; } SHAPE_TYPES[] = {
        {"SHAPE_TYPE_CIRCLE", b2Shape::e_circle},
        {"SHAPE_TYPE_EDGE", b2Shape::e_edge},
        {"SHAPE_TYPE_POLYGON", b2Shape::e_polygon},
        {"SHAPE_TYPE_BOX", b2Shape::e_polygon},
        {"SHAPE_TYPE_CHAIN", b2Shape::e_chain},
        {"SHAPE_TYPE_GRID", BOX2D_SHAPE_TYPE_GRID},
    };

    // Like the function table, this needs the parent on top. The loop takes its length from the
    // array, so a new type needs only a new row there.
    void RegisterBox2DShapeTypes(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        lua_newtable(L);
        for (uint32_t i = 0; i < sizeof(SHAPE_TYPES) / sizeof(SHAPE_TYPES[0]); ++i)
        {
            lua_pushnumber(L, SHAPE_TYPES[i].m_Value);
            lua_setfield(L, -2, SHAPE_TYPES[i].m_Name);
        }
        lua_setfield(L, -2, "shape");
    }
}
