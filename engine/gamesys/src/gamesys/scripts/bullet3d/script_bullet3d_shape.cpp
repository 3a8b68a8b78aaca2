// Shape descriptors: the plain Lua tables that describe a sphere, box,
// capsule or convex hull in game units, parsed into Bullet units, turned
// into new Bullet shapes and written back from existing ones; and the
// "bullet3d.shape" table with the shape-type constants.
#include "script_bullet3d.h"


#include <qesdk/script/script.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>

namespace qeGameSystem
{
    static float CheckPositiveField(lua_State* L, int table, const char* key)
    {
        lua_getfield(L, table, key);
        float value = CheckBullet3DScalar(L, -1, GetBullet3DPhysicsScale(), key);
        if (!(value > 0.0f))
            luaL_error(L, "%s must be finite and greater than zero.", key);
        lua_pop(L, 1);
        return value;
    }

    void CheckBullet3DShapeDescriptor(lua_State* L, int index, Bullet3DShapeDescriptor* out)
    {
        int table = index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
        luaL_checktype(L, table, LUA_TTABLE);
        memset((void*)out, 0, sizeof(*out));
        out->m_Dimensions = btVector3(0, 0, 0);
        lua_getfield(L, table, "type");
        out->m_Type = (int32_t)luaL_checkinteger(L, -1);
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
                out->m_VerticesSlot = lua_gettop(L);
                out->m_VertexCount = (int32_t)lua_objlen(L, -1);
                if (out->m_VertexCount < 4)
                    luaL_error(L, "vertices must contain at least four points.");
                for (int32_t i = 1; i <= out->m_VertexCount; ++i)
                {
                    lua_rawgeti(L, out->m_VerticesSlot, i);
                    CheckBullet3DVector3(L, -1, scale, "vertices");
                    lua_pop(L, 1);
                }
                break;
            }
            default:
                luaL_error(L, "Unsupported shape type %d.", out->m_Type);
        }
    }

    btCollisionShape* CreateBullet3DShape(lua_State* L, const Bullet3DShapeDescriptor& descriptor)
    {
        switch (descriptor.m_Type)
        {
            case BULLET3D_SHAPE_TYPE_SPHERE:
                return new btSphereShape(descriptor.m_Diameter * 0.5f);
            case BULLET3D_SHAPE_TYPE_BOX:
                return new btBoxShape(descriptor.m_Dimensions * 0.5f);
            case BULLET3D_SHAPE_TYPE_CAPSULE:
                return new btCapsuleShape(descriptor.m_Diameter * 0.5f, descriptor.m_Height);
            case BULLET3D_SHAPE_TYPE_HULL:
            {
                float scale = GetBullet3DPhysicsScale();
                qeArray<btVector3> points;
                points.SetCapacity((uint32_t)descriptor.m_VertexCount);
                for (int32_t i = 1; i <= descriptor.m_VertexCount; ++i)
                {
                    lua_rawgeti(L, descriptor.m_VerticesSlot, i);
                    const qeVMath::Vector3* vertex = qeScript::ToVector3(L, -1);
                    QE_ASSERT(vertex != 0);
                    points.Push(btVector3(vertex->x * scale, vertex->y * scale, vertex->z * scale));
                    lua_pop(L, 1);
                }
                static_assert(sizeof(btVector3) == 16, "hull points are read with a stride of 16 bytes");
                return new btConvexHullShape(&points.Begin()->x(), points.Size(), sizeof(btVector3));
            }
            default:
                return 0;
        }
    }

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
            PushBullet3DVector3(L, shape->getScaledPoint(i), inverse);
            lua_rawseti(L, -2, i + 1);
        }
    }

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
                lua_pushnumber(L, 2.0f * capsule->getHalfHeight() * inverse);
                lua_setfield(L, -2, "height");
                break;
            }
            default:
                break;
        }
    }

    // The shape handles join later; until then the table holds the type constants only.
    static uint32_t g_ShapeTypeHash = 0;

    void RegisterBullet3DShapeModule(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        static const luaL_Reg no_functions[] = { { 0, 0 } };
        g_ShapeTypeHash = qeScript::RegisterUserType(L, "bullet3d_shape", 0, no_functions);
        lua_newtable(L);
        lua_setfield(L, -2, "shape");
    }

    void FinalizeBullet3DShapeModule()
    {
        g_ShapeTypeHash = 0;
    }
}
