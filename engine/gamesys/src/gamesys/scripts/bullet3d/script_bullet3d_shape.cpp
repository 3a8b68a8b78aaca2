// Shape descriptors: the plain Lua tables that describe a sphere, box,
// capsule or convex hull in game units, parsed into Bullet units, turned
// into new Bullet shapes and written back from existing ones; and the
// "bullet3d.shape" handles of a collision object's shape slots, which read
// a slot and replace or move it through the collision-object component
// that owns the shapes.
#include "script_bullet3d.h"

#include <math.h>

#include <qesdk/gamesys/physics_component.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>

namespace qeGameSystem
{
    // Reads a length field in game units and returns it in Bullet units: with a scale of 0.1, a
    // diameter of 20 gives 2. The key also names the field in error messages.
    static float CheckPositiveField(lua_State* L, int table, const char* key)
    {
        lua_getfield(L, table, key);
        float value = CheckBullet3DScalar(L, -1, GetBullet3DPhysicsScale(), key);
        // Tested after scaling, so a tiny positive value that the scale reduces to zero is refused
        // too; the negated form also catches NaN.
        if (!(value > 0.0f))
            luaL_error(L, "%s must be finite and greater than zero.", key);
        lua_pop(L, 1);
        return value;
    }

    // Fills the descriptor in Bullet units or raises an error. For a hull it leaves the vertices
    // table on the Lua stack and records its slot, so the caller must keep that slot until the
    // points have been collected and then restore the stack, as ShSetShape does.
    void CheckBullet3DShapeDescriptor(lua_State* L, int index, Bullet3DShapeDescriptor* out)
    {
        // Fields are pushed while the table is being read, which would shift a negative index, so
        // it is made absolute first.
        int table = GetBullet3DAbsoluteIndex(L, index);
        luaL_checktype(L, table, LUA_TTABLE);
        memset((void*)out, 0, sizeof(*out));
        out->m_Dimensions = btVector3(0, 0, 0);
        lua_getfield(L, table, "type");
        // Compared before it narrows: 2^32 + 3 must not pass for a hull.
        lua_Integer type = luaL_checkinteger(L, -1);
        // Kept as a number for the error in the default case, because m_Type holds only -1 once an
        // out-of-range type has been refused.
        lua_Number type_number = lua_tonumber(L, -1);
        out->m_Type = type >= BULLET3D_SHAPE_TYPE_SPHERE && type <= BULLET3D_SHAPE_TYPE_HULL ? (int32_t)type : -1;
        lua_pop(L, 1);
        float scale = GetBullet3DPhysicsScale();
        switch (out->m_Type)
        {
            case BULLET3D_SHAPE_TYPE_SPHERE:
                out->m_Diameter = CheckPositiveField(L, table, "diameter");
                break;
            case BULLET3D_SHAPE_TYPE_BOX:
            {
                lua_getfield(L, table, "dimensions");
                btVector3 dimensions = CheckBullet3DVector3(L, -1, scale, "dimensions");
                if (!(dimensions.x() > 0.0f) || !(dimensions.y() > 0.0f) || !(dimensions.z() > 0.0f))
                    luaL_error(L, "%s components must be finite and greater than zero.", "dimensions");
                out->m_Dimensions = dimensions;
                lua_pop(L, 1);
                break;
            }
            case BULLET3D_SHAPE_TYPE_CAPSULE:
                out->m_Diameter = CheckPositiveField(L, table, "diameter");
                out->m_Height = CheckPositiveField(L, table, "height");
                break;
            case BULLET3D_SHAPE_TYPE_HULL:
            {
                lua_getfield(L, table, "vertices");
                luaL_checktype(L, -1, LUA_TTABLE);
                // An absolute slot, because CollectBullet3DHullPoints pushes further values while
                // it reads the table again.
                out->m_VerticesSlot = lua_gettop(L);
                out->m_VertexCount = (int32_t)lua_objlen(L, -1);
                // Four points are the fewest that can enclose a volume, as a tetrahedron.
                if (out->m_VertexCount < 4)
                    luaL_error(L, "vertices must contain at least four points.");
                for (int32_t i = 1; i <= out->m_VertexCount; ++i)
                {
                    lua_rawgeti(L, out->m_VerticesSlot, i);
                    // The converted vector is dropped: this pass only proves that each entry is a
                    // valid vector, so that bad input fails before any shape is built.
                    // CollectBullet3DHullPoints relies on it when it asserts that each vertex is
                    // there.
                    CheckBullet3DVector3(L, -1, scale, "vertices");
                    lua_pop(L, 1);
                }
                break;
            }
            default:
                qeScript::RaiseError(L, "Unsupported shape type %.14g.", (double)type_number);
        }
    }

    // Second pass over the vertices, which scales each point to Bullet units and divides it by the
    // divisor. New shapes pass ones, while NewUnscaledShape passes the slot's local scaling: with
    // a scale of 0.1 and a divisor of 2, a coordinate of 20 becomes 2 and then 1.
    void CollectBullet3DHullPoints(lua_State* L, const Bullet3DShapeDescriptor& descriptor, const btVector3& divisor,
                                   qeArray<btVector3>* out_points)
    {
        float scale = GetBullet3DPhysicsScale();
        out_points->SetCapacity((uint32_t)descriptor.m_VertexCount);
        for (int32_t i = 1; i <= descriptor.m_VertexCount; ++i)
        {
            lua_rawgeti(L, descriptor.m_VerticesSlot, i);
            const qeVMath::Vector3* vertex = qeScript::ToVector3(L, -1);
            QE_ASSERT(vertex != 0);
            btVector3 scaled(vertex->x * scale, vertex->y * scale, vertex->z * scale);
            btVector3 point = scaled / divisor;
            for (int k = 0; k < 3; ++k)
            {
                // A non-zero coordinate must not vanish: the hull would lose its extent on that axis.
                if (!isfinite(point[k]) || (scaled[k] != 0.0f && point[k] == 0.0f))
                    luaL_error(L, "vertices cannot be represented with the shape's existing local scaling.");
            }
            out_points->Push(point);
            lua_pop(L, 1);
        }
        // Both hull constructors in this file get sizeof(btVector3) as the stride, and each point
        // holds a fourth, unused float after x, y and z.
        static_assert(sizeof(btVector3) == 16, "hull points are read with a stride of 16 bytes");
    }

    // Returns a new shape that the caller owns, or null for a type without a case. Sizes come from
    // the descriptor as they are, with no local scaling involved.
    btCollisionShape* CreateBullet3DShape(lua_State* L, const Bullet3DShapeDescriptor& descriptor)
    {
        switch (descriptor.m_Type)
        {
            case BULLET3D_SHAPE_TYPE_SPHERE:
                // Descriptors hold full sizes, while Bullet takes a radius or half extents.
                return new btSphereShape(descriptor.m_Diameter * 0.5f);
            case BULLET3D_SHAPE_TYPE_BOX:
                return new btBoxShape(descriptor.m_Dimensions * 0.5f);
            case BULLET3D_SHAPE_TYPE_CAPSULE:
                // The height is the distance between the centres of the two end caps, so a
                // diameter of 2 and a height of 3 make a capsule 5 units tall.
                return new btCapsuleShape(descriptor.m_Diameter * 0.5f, descriptor.m_Height);
            case BULLET3D_SHAPE_TYPE_HULL:
            {
                qeArray<btVector3> points;
                CollectBullet3DHullPoints(L, descriptor, btVector3(1.0f, 1.0f, 1.0f), &points);
                // The btConvexHullShape constructor copies the points, so the local array may be
                // destroyed when the function returns.
                return new btConvexHullShape(&points.Begin()->x(), points.Size(), sizeof(btVector3));
            }
            default:
                return 0;
        }
    }

    // Maps Bullet's shape type to the script constant. Both kinds of triangle mesh become one
    // type, and anything else, a compound included, raises an error, so pass a slot's shape and
    // not the object's whole compound.
    int32_t GetBullet3DShapeType(lua_State* L, const btCollisionShape* shape)
    {
        int type = shape->getShapeType();
        switch (type)
        {
            case SPHERE_SHAPE_PROXYTYPE:
                return BULLET3D_SHAPE_TYPE_SPHERE;
            case BOX_SHAPE_PROXYTYPE:
                return BULLET3D_SHAPE_TYPE_BOX;
            case CAPSULE_SHAPE_PROXYTYPE:
                return BULLET3D_SHAPE_TYPE_CAPSULE;
            case CONVEX_HULL_SHAPE_PROXYTYPE:
                return BULLET3D_SHAPE_TYPE_HULL;
            case TRIANGLE_MESH_SHAPE_PROXYTYPE:
            case GIMPACT_SHAPE_PROXYTYPE:
                return BULLET3D_SHAPE_TYPE_MESH;
            default:
                return luaL_error(L, "Unsupported Morvel Bullet3D shape type %d.", type);
        }
    }

    void PushBullet3DHullVertices(lua_State* L, const btConvexHullShape* shape)
    {
        float inverse = GetBullet3DInversePhysicsScale();
        int count = shape->getNumPoints();
        lua_createtable(L, count, 0);
        for (int i = 0; i < count; ++i)
        {
            // getScaledPoint includes the shape's local scaling, so scripts see the hull at its
            // real size and not the stored points.
            PushBullet3DVector3(L, shape->getScaledPoint(i), inverse);
            lua_rawseti(L, -2, i + 1);
        }
    }

    // The reverse of CheckBullet3DShapeDescriptor: for a sphere, box, capsule or hull, the table
    // can be passed back to set_shape. A mesh gets its type field alone.
    void PushBullet3DShapeDescription(lua_State* L, const btCollisionShape* shape)
    {
        int32_t type = GetBullet3DShapeType(L, shape);
        float inverse = GetBullet3DInversePhysicsScale();
        lua_newtable(L);
        lua_pushinteger(L, type);
        lua_setfield(L, -2, "type");
        switch (type)
        {
            case BULLET3D_SHAPE_TYPE_BOX:
                // Bullet stores box half extents without the collision margin, so the margin has
                // to be included to return the full dimensions.
                PushBullet3DVector3(L, ((const btBoxShape*)shape)->getHalfExtentsWithMargin() * 2.0f, inverse);
                lua_setfield(L, -2, "dimensions");
                break;
            case BULLET3D_SHAPE_TYPE_HULL:
                PushBullet3DHullVertices(L, (const btConvexHullShape*)shape);
                lua_setfield(L, -2, "vertices");
                break;
            case BULLET3D_SHAPE_TYPE_SPHERE:
                lua_pushnumber(L, 2.0f * ((const btSphereShape*)shape)->getRadius() * inverse);
                lua_setfield(L, -2, "diameter");
                break;
            case BULLET3D_SHAPE_TYPE_CAPSULE:
            {
                const btCapsuleShape* capsule = (const btCapsuleShape*)shape;
                lua_pushnumber(L, 2.0f * capsule->getRadius() * inverse);
                lua_setfield(L, -2, "diameter");
                // getHalfHeight leaves out the caps, so doubling it gives the same height that the
                // btCapsuleShape constructor takes.
                lua_pushnumber(L, 2.0f * capsule->getHalfHeight() * inverse);
                lua_setfield(L, -2, "height");
                break;
            }
            default:
                break;
        }
    }

    // ------------------------------------------------------------ shape handles

    static const char* const SHAPE_TYPE_NAME = "bullet3d_shape";
    // Marks userdata as a shape handle. RegisterBullet3DShapeModule sets it and
    // FinalizeBullet3DShapeModule clears it; the type checks on handles depend on it.
    static uint32_t g_ShapeTypeHash = 0;

    static btCompoundShape* AsCompound(btCollisionShape* shape)
    {
        return shape && shape->getShapeType() == COMPOUND_SHAPE_PROXYTYPE ? (btCompoundShape*)shape : 0;
    }

    // A compound has one slot per child, possibly none, and any other shape counts as a single
    // slot.
    uint32_t GetBullet3DShapeCount(const btCollisionObject* object)
    {
        btCompoundShape* compound = AsCompound((btCollisionShape*)object->getCollisionShape());
        return compound ? (uint32_t)compound->getNumChildShapes() : 1;
    }

    static btCollisionShape* SlotShape(btCollisionObject* object, uint32_t index)
    {
        // The bounds are tested here because Bullet's getChildShape does not test them. For a
        // shape that is not a compound, only index 0 gets past this line.
        if (index >= GetBullet3DShapeCount(object))
            return 0;
        btCollisionShape* shape = object->getCollisionShape();
        btCompoundShape* compound = AsCompound(shape);
        return compound ? compound->getChildShape((int)index) : shape;
    }

    // A handle holds an identity and a slot index, not pointers, so it is resolved anew on each
    // use and can outlive its object. With raise false, a dead handle gives null quietly;
    // out_object is written only on success.
    btCollisionShape* ToBullet3DShapeSlot(lua_State* L, const ShapeHandleRef& handle, bool raise, btCollisionObject** out_object)
    {
        btCollisionObject* object = FindBullet3DCollisionObject(handle.m_Identity);
        if (!object)
        {
            if (raise)
                luaL_error(L, "Invalid bullet3d shape handle: its collision object no longer exists.");
            return 0;
        }
        btCollisionShape* shape = SlotShape(object, handle.m_Index);
        if (!shape)
        {
            // Slots are counted from 0 in C++ and from 1 in Lua, so messages add one.
            if (raise)
                luaL_error(L, "Invalid bullet3d shape handle: shape slot %u no longer exists.", handle.m_Index + 1);
            return 0;
        }
        if (out_object)
            *out_object = object;
        return shape;
    }

    btCollisionShape* CheckBullet3DShape(lua_State* L, int index, ShapeHandleRef* out_handle, btCollisionObject** out_object)
    {
        ShapeHandleRef handle = *(const ShapeHandleRef*)qeScript::CheckUserType(L, index, g_ShapeTypeHash, "Expected user type bullet3d_shape");
        if (out_handle)
            *out_handle = handle;
        return ToBullet3DShapeSlot(L, handle, true, out_object);
    }

    // Turns a Lua index into a slot index. With a count of 3, the values 1 to 3 give 0 to 2, while
    // 0, 2.5 and 4 raise an error; a count of 0 refuses any index.
    uint32_t CheckBullet3DShapeIndex(lua_State* L, int index, uint32_t count)
    {
        // Read as a double so that fractions and huge values can be refused before the cast to an
        // unsigned integer.
        double value = luaL_checknumber(L, index);
        if (!isfinite(value) || value != floor(value) || value < 1.0 || value > (double)count)
            luaL_error(L, "shape_index must be an integer between 1 and %u.", count);
        return (uint32_t)value - 1;
    }

    // Does not check that the slot exists; callers pass an index below the current count. The
    // metatable is found by name, so the module must have been registered.
    void PushBullet3DShape(lua_State* L, uint64_t identity, uint32_t index)
    {
        ShapeHandleRef* data = (ShapeHandleRef*)lua_newuserdata(L, sizeof(ShapeHandleRef));
        data->m_Identity = identity;
        data->m_Index = index;
        luaL_getmetatable(L, SHAPE_TYPE_NAME);
        lua_setmetatable(L, -2);
    }

    // Gathers what a change to a slot needs, and raises if the object has no owner, its world is
    // gone or the world is stepping. Call it before changing anything and pass the result to
    // ReplaceBullet3DShapeSlot or RefreshBullet3DShapeMutation.
    void CheckBullet3DShapeMutation(lua_State* L, const ShapeHandleRef& handle, btCollisionObject* object, Bullet3DShapeMutation* out)
    {
        qeGameObject::HCollection collection = GetBullet3DIdentityCollection(L, handle.m_Identity);
        CollisionComponent* component = (CollisionComponent*)object->getUserPointer();
        if (!collection || !component)
            luaL_error(L, "Cannot mutate a shape owned by an unmanaged bullet3d collision object.");
        CollisionWorld* world = GetBullet3DCollectionWorld(collection);
        // The component has to refer to this very object still; otherwise the change would land on
        // a different object from the one the handle names.
        if (!world || GetBullet3DCollisionObject(component) != object)
            luaL_error(L, "Cannot mutate a shape whose Morvel collision component no longer exists.");
        if (IsBullet3DWorldStepping(world))
            luaL_error(L, "Cannot mutate a bullet3d shape while its world is stepping.");
        out->m_Object = object;
        out->m_Shape = ToBullet3DShapeSlot(L, handle, true, &out->m_Object);
        out->m_Component = component;
        out->m_World = world;
        out->m_Index = handle.m_Index;
    }

    // Takes over the new shape. If the component refuses it, the shape is deleted here before the
    // error is raised, so the caller must not use or delete it afterwards.
    void ReplaceBullet3DShapeSlot(lua_State* L, const Bullet3DShapeMutation& mutation, btCollisionShape* shape)
    {
        if (!ReplaceBullet3DComponentShape(mutation.m_World, mutation.m_Component, mutation.m_Index, shape))
        {
            delete shape;
            luaL_error(L, "Could not replace bullet3d shape slot %u.", mutation.m_Index + 1);
        }
    }

    // For changes made in place, such as a moved child, where the shape pointer stays the same but
    // the component has to catch up with it.
    void RefreshBullet3DShapeMutation(const Bullet3DShapeMutation& mutation)
    {
        RefreshBullet3DComponentShape(mutation.m_World, mutation.m_Component);
    }

    // ------------------------------------------------------------ set_shape

    static const char* const SCALING_MESSAGE = "The shape's existing local scaling cannot be preserved because it has no finite native inverse.";

    static bool IsPositiveFinite(float value)
    {
        return isfinite(value) && value > 0.0f;
    }

    // A new shape of the descriptor's sizes divided by the slot's scaling, so
    // that once the scaling is applied again it has the sizes asked for.
    // Every check runs before anything is allocated. Bullet's shapes come
    // from its aligned allocator, which answers null instead of throwing.
    static btCollisionShape* NewUnscaledShape(lua_State* L, const btCollisionShape* existing, const Bullet3DShapeDescriptor& descriptor,
                                              const btVector3& scaling)
    {
        int type = existing->getShapeType();
        switch (type)
        {
            case BOX_SHAPE_PROXYTYPE:
            {
                // With dimensions of 4 and a scaling of 2, the half extent is 4 * 0.5 / 2 = 1.
                // Applying the scaling again makes it 2, which is the full size of 4 that was
                // asked for.
                btVector3 half = descriptor.m_Dimensions * 0.5f / scaling;
                if (!IsPositiveFinite(half.x()) || !IsPositiveFinite(half.y()) || !IsPositiveFinite(half.z()))
                    luaL_error(L, "dimensions cannot be represented with the shape's existing local scaling.");
                btBoxShape* box = new btBoxShape(half);
                // The margin is carried over so that the replacement collides with the same margin
                // as the old shape.
                if (box)
                    box->setMargin(existing->getMargin());
                return box;
            }
            case CONVEX_HULL_SHAPE_PROXYTYPE:
            {
                qeArray<btVector3> points;
                CollectBullet3DHullPoints(L, descriptor, scaling, &points);
                btConvexHullShape* hull = new btConvexHullShape(&points.Begin()->x(), points.Size(), sizeof(btVector3));
                if (hull)
                    hull->setMargin(existing->getMargin());
                return hull;
            }
            case SPHERE_SHAPE_PROXYTYPE:
            {
                // Bullet scales a sphere's radius by the x component alone, so that is the one to
                // divide by.
                float radius = descriptor.m_Diameter * 0.5f / scaling.x();
                if (!IsPositiveFinite(radius))
                    luaL_error(L, "diameter cannot be represented with the shape's existing local scaling.");
                return new btSphereShape(radius);
            }
            case CAPSULE_SHAPE_PROXYTYPE:
            {
                // btCapsuleShape stands along the y axis: x scales its radius and y its height,
                // hence the two divisors.
                float radius = descriptor.m_Diameter * 0.5f / scaling.x();
                float height = descriptor.m_Height / scaling.y();
                if (!IsPositiveFinite(radius) || !IsPositiveFinite(height))
                    luaL_error(L, "dimensions cannot be represented with the shape's existing local scaling.");
                return new btCapsuleShape(radius, height);
            }
            default:
                luaL_error(L, "Unsupported Morvel Bullet3D shape type %d.", type);
                return 0;
        }
    }

    // Replaces a slot's shape with one of the same type and the sizes in the table, and keeps the
    // slot's local scaling. The handle, table, type, world state and scaling are all checked
    // before the new shape is created.
    static int ShSetShape(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        // A hull descriptor leaves its vertices table on the stack, so the height is noted here
        // and restored before returning.
        int top = lua_gettop(L);
        ShapeHandleRef handle;
        btCollisionObject* object = 0;
        btCollisionShape* existing = CheckBullet3DShape(L, 1, &handle, &object);
        Bullet3DShapeDescriptor descriptor;
        CheckBullet3DShapeDescriptor(L, 2, &descriptor);
        if (GetBullet3DShapeType(L, existing) != descriptor.m_Type)
            luaL_error(L, "Shape type must match the existing shape type.");
        Bullet3DShapeMutation mutation;
        CheckBullet3DShapeMutation(L, handle, object, &mutation);
        // Copied by value, because the scaling is still needed for the new shape while the
        // existing one is about to be replaced.
        btVector3 scaling = existing->getLocalScaling();
        for (int i = 0; i < 3; ++i)
        {
            // The sizes are divided by the scaling, so it must be positive and its inverse finite;
            // a component of 0 or 1e-39 is refused.
            if (!IsPositiveFinite(scaling[i]) || !IsPositiveFinite(1.0f / scaling[i]))
                luaL_error(L, "%s", SCALING_MESSAGE);
        }
        btCollisionShape* shape = NewUnscaledShape(L, existing, descriptor, scaling);
        if (!shape)
            luaL_error(L, "Could not replace bullet3d shape slot %u.", mutation.m_Index + 1);
        // Set before the slot is replaced, so the component receives the shape at its final size.
        shape->setLocalScaling(scaling);
        ReplaceBullet3DShapeSlot(L, mutation, shape);
        lua_settop(L, top);
        QE_BULLET3D_RETURN(0);
    }

    // ------------------------------------------------------------ the other functions

    static int ShIsValid(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        const ShapeHandleRef* data = (const ShapeHandleRef*)qeScript::ToUserType(L, 1, g_ShapeTypeHash);
        ShapeHandleRef handle = { data ? data->m_Identity : 0, data ? data->m_Index : 0 };
        // Resolves without raising, so a value of another type and a handle to a vanished object
        // or slot both give false.
        lua_pushboolean(L, data && ToBullet3DShapeSlot(L, handle, false, 0) != 0);
        QE_BULLET3D_RETURN(1);
    }

    static int ShGetCollisionObject(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        ShapeHandleRef handle;
        CheckBullet3DShape(L, 1, &handle, 0);
        // The identity is pushed rather than a pointer, so the collision-object handle is made
        // from the same key that the shape handle holds.
        PushBullet3DCollisionObjectIdentity(L, handle.m_Identity);
        QE_BULLET3D_RETURN(1);
    }

    static int ShGetIndex(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        ShapeHandleRef handle;
        CheckBullet3DShape(L, 1, &handle, 0);
        lua_pushinteger(L, (lua_Integer)handle.m_Index + 1);
        QE_BULLET3D_RETURN(1);
    }

    static int ShGetType(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushinteger(L, GetBullet3DShapeType(L, CheckBullet3DShape(L, 1, 0, 0)));
        QE_BULLET3D_RETURN(1);
    }

    static int ShGetShape(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        PushBullet3DShapeDescription(L, CheckBullet3DShape(L, 1, 0, 0));
        QE_BULLET3D_RETURN(1);
    }

    static int ShGetLocalTransform(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        ShapeHandleRef handle;
        btCollisionObject* object = 0;
        CheckBullet3DShape(L, 1, &handle, &object);
        btCompoundShape* compound = AsCompound(object->getCollisionShape());
        // A shape that is not in a compound has no transform of its own and reports the identity.
        // The result is two Lua values, position and rotation.
        PushBullet3DTransform(L, compound ? compound->getChildTransform((int)handle.m_Index) : btTransform::getIdentity());
        QE_BULLET3D_RETURN(2);
    }

    // Moves a compound's child within its object. Both arguments are read before the child is
    // updated, so a bad rotation does not leave it half changed.
    static int ShSetLocalTransform(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        ShapeHandleRef handle;
        btCollisionObject* object = 0;
        CheckBullet3DShape(L, 1, &handle, &object);
        Bullet3DShapeMutation mutation;
        CheckBullet3DShapeMutation(L, handle, object, &mutation);
        btCompoundShape* compound = AsCompound(object->getCollisionShape());
        // The identity that the getter reports for a single shape is not stored anywhere, so there
        // is nothing to set.
        if (!compound)
            luaL_error(L, "A non-compound collision object's only shape has no local child transform.");
        btVector3 position = CheckBullet3DVector3(L, 2, GetBullet3DPhysicsScale(), "position");
        btQuaternion rotation = CheckBullet3DQuat(L, 3, "rotation");
        // The last argument makes Bullet recompute the compound's local bounds, which would
        // otherwise still fit the child's old place.
        compound->updateChildTransform((int)handle.m_Index, btTransform(rotation, position), true);
        RefreshBullet3DShapeMutation(mutation);
        QE_BULLET3D_RETURN(0);
    }

    static int ShToString(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        ShapeHandleRef handle;
        btCollisionShape* shape = CheckBullet3DShape(L, 1, &handle, 0);
        // The handle has been resolved by now, so converting one to text raises an error when its
        // object or slot is gone.
        lua_pushfstring(L, "Bullet3D.%s = %p (shape %d)", SHAPE_TYPE_NAME, (void*)shape, (int)handle.m_Index + 1);
        QE_BULLET3D_RETURN(1);
    }

    // Compares identity and slot without resolving them, so two separate userdata for the same
    // slot are equal, even after the object has gone.
    static int ShEq(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        const ShapeHandleRef* a = (const ShapeHandleRef*)qeScript::ToUserType(L, 1, g_ShapeTypeHash);
        const ShapeHandleRef* b = (const ShapeHandleRef*)qeScript::ToUserType(L, 2, g_ShapeTypeHash);
        lua_pushboolean(L, a && b && a->m_Identity == b->m_Identity && a->m_Index == b->m_Index);
        QE_BULLET3D_RETURN(1);
    }

    // ------------------------------------------------------------ added to bullet3d.collision_object

    static int CoGetShapeCount(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushinteger(L, GetBullet3DShapeCount(CheckBullet3DCollisionObject(L, 1)));
        QE_BULLET3D_RETURN(1);
    }

    static int CoGetShape(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        uint32_t count = GetBullet3DShapeCount(CheckBullet3DCollisionObject(L, 1));
        uint64_t identity = CheckBullet3DCollisionObjectIdentity(L, 1);
        // The count is taken from the object just before this check, so the new handle refers to a
        // slot that exists at this moment.
        uint32_t index = CheckBullet3DShapeIndex(L, 2, count);
        PushBullet3DShape(L, identity, index);
        QE_BULLET3D_RETURN(1);
    }

    // Returns an array with one handle per slot, in slot order. A compound without children gives
    // an empty table.
    static int CoGetShapes(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        uint32_t count = GetBullet3DShapeCount(CheckBullet3DCollisionObject(L, 1));
        uint64_t identity = CheckBullet3DCollisionObjectIdentity(L, 1);
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            PushBullet3DShape(L, identity, i);
            lua_rawseti(L, -2, (int)i + 1);
        }
        QE_BULLET3D_RETURN(1);
    }

    static const luaL_Reg SHAPE_FUNCTIONS[] = {
        { "is_valid", ShIsValid },
        { "get_collision_object", ShGetCollisionObject },
        { "get_index", ShGetIndex },
        { "get_type", ShGetType },
        { "get_shape", ShGetShape },
        { "set_shape", ShSetShape },
        { "get_local_transform", ShGetLocalTransform },
        { "set_local_transform", ShSetLocalTransform },
        { 0, 0 },
    };

    static const luaL_Reg SHAPE_META[] = {
        { "__tostring", ShToString },
        { "__eq", ShEq },
        { 0, 0 },
    };

    // These go into the collision_object table and not into shape, because their first argument is
    // a collision object.
    static const luaL_Reg OBJECT_SHAPE_FUNCTIONS[] = {
        { "get_shape_count", CoGetShapeCount },
        { "get_shape", CoGetShape },
        { "get_shapes", CoGetShapes },
        { 0, 0 },
    };

    // Expects the bullet3d module table on top of the stack, with collision_object already in it,
    // so that module has to be registered first.
    void RegisterBullet3DShapeModule(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        g_ShapeTypeHash = qeScript::RegisterUserType(L, SHAPE_TYPE_NAME, 0, SHAPE_META);
        lua_getfield(L, -1, "collision_object");
        // With a null name, luaL_register adds the functions to the table on top of the stack and
        // keeps those already there.
        luaL_register(L, 0, OBJECT_SHAPE_FUNCTIONS);
        lua_pop(L, 1);
        PushBullet3DFunctionTable(L, SHAPE_FUNCTIONS);
        static const Bullet3DIntegerConstant SHAPE_TYPES[] = {
            { "SHAPE_TYPE_SPHERE", BULLET3D_SHAPE_TYPE_SPHERE },
            { "SHAPE_TYPE_BOX", BULLET3D_SHAPE_TYPE_BOX },
            { "SHAPE_TYPE_CAPSULE", BULLET3D_SHAPE_TYPE_CAPSULE },
            { "SHAPE_TYPE_HULL", BULLET3D_SHAPE_TYPE_HULL },
            { "SHAPE_TYPE_MESH", BULLET3D_SHAPE_TYPE_MESH },
        };
        SetBullet3DIntegerConstants(L, SHAPE_TYPES, sizeof(SHAPE_TYPES) / sizeof(SHAPE_TYPES[0]));
        lua_setfield(L, -2, "shape");
    }

    void FinalizeBullet3DShapeModule()
    {
        g_ShapeTypeHash = 0;
    }
}
