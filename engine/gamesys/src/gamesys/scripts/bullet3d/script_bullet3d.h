#pragma once
// Shared pieces of the "bullet3d" module: the physics scale, the argument
// validators and pushers every function uses, the identity spaces behind the
// handles and the functions each sub-table offers the others.
#include <stdint.h>

#include <btBulletDynamicsCommon.h>

#include <qesdk/extension/extension.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>

struct lua_State;
struct luaL_Reg;

namespace qeGameSystem
{
    // The stack balance of a Lua function, checked when it returns normally:
    // the validators raise from deep inside, and LuaJIT's unwinding must pass
    // the check without tripping it.
    struct Bullet3DStackCheck
    {
        qeScript::LuaStackCheck m_Check;
        Bullet3DStackCheck(lua_State* L, const char* filename, int32_t line) : m_Check(L, filename, line, 0)
        {
            m_Check.m_Diff = qeScript::LuaStackCheck::FAILED;
        }
        int Return(int results)
        {
            m_Check.Verify(results);
            return results;
        }
    };
#define QE_BULLET3D_STACK_CHECK(L) qeGameSystem::Bullet3DStackCheck bullet3d_stack_check_(L, __FILE__, __LINE__)
#define QE_BULLET3D_RETURN(results) return bullet3d_stack_check_.Return(results)

    struct CollisionWorld;
    struct CollisionComponent;

    // Maps 64-bit identities (never 0, never reused in a process) to the
    // objects of one handle type, and objects back to their identity.
    // Addresses in m_Identities may be stale; the identity is then gone
    // from m_Entries and the next push replaces it.
    template <typename ENTRY>
    struct Bullet3DIdentitySpace
    {
        qeHashTable<uint64_t, ENTRY>    m_Entries;
        qeHashTable<uint64_t, uint64_t> m_Identities;   // object address -> identity
        uint64_t                        m_LastIdentity;
    };

    // Grows a table by `step` entries, with two thirds as many buckets.
    template <typename KEY, typename T>
    void GrowBullet3DHashTable(qeHashTable<KEY, T>* table, uint32_t step)
    {
        uint32_t capacity = table->Capacity() + step;
        uint32_t buckets = 2 * capacity / 3;
        table->SetCapacity(buckets ? buckets : 1, capacity);
    }

    // Grows both tables by `step` entries when the entry table is full.
    template <typename ENTRY>
    void GrowBullet3DIdentitySpace(Bullet3DIdentitySpace<ENTRY>* space, uint32_t step)
    {
        if (!space->m_Entries.Full())
            return;
        GrowBullet3DHashTable(&space->m_Entries, step);
        GrowBullet3DHashTable(&space->m_Identities, step);
    }

    // Appends to a list that grows as it fills: 16 entries first, then doubling.
    template <typename T>
    void PushBullet3DListEntry(qeArray<T>* list, const T& value)
    {
        if (list->Full())
            list->SetCapacity(list->Capacity() ? list->Capacity() * 2 : 16);
        list->Push(value);
    }

    template <typename ENTRY>
    void ClearBullet3DIdentitySpace(Bullet3DIdentitySpace<ENTRY>* space)
    {
        space->m_Entries.Clear();
        space->m_Identities.Clear();
    }

    // ------------------------------------------------------------ the frame

    static const uint32_t BULLET3D_PHYSICS_TYPE = 2;

    float GetBullet3DPhysicsScale();
    float GetBullet3DInversePhysicsScale();
    void  SetBullet3DPhysicsScale(float scale);

    // A stack index that stays valid while values are pushed above it.
    inline int GetBullet3DAbsoluteIndex(lua_State* L, int index)
    {
        return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
    }

    btVector3    CheckBullet3DVector3(lua_State* L, int index, float factor, const char* name);
    void         CheckBullet3DFiniteVector3(lua_State* L, const btVector3& value, const char* name);
    float        CheckBullet3DScalar(lua_State* L, int index, float factor, const char* name);
    float        CheckBullet3DScalarInRange(lua_State* L, int index, float factor, const char* name, float min, float max);
    float        CheckBullet3DNonNegativeScalar(lua_State* L, int index, float factor, const char* name);
    btQuaternion CheckBullet3DQuat(lua_State* L, int index, const char* name);
    void         PushBullet3DVector3(lua_State* L, const btVector3& value, float factor);
    void         PushBullet3DQuat(lua_State* L, const btQuaternion& value);
    // Two values: the origin in game units and the rotation.
    void         PushBullet3DTransform(lua_State* L, const btTransform& transform);
    // A new table holding the functions (a sub-table of the module).
    void         PushBullet3DFunctionTable(lua_State* L, const luaL_Reg* functions);
    struct Bullet3DIntegerConstant
    {
        const char* m_Name;
        int         m_Value;
    };
    // Sets each constant as a field of the table on top of the stack.
    void         SetBullet3DIntegerConstants(lua_State* L, const Bullet3DIntegerConstant* constants, uint32_t count);
    // False for no world; raises the 3D-only message for a world of another back end.
    bool         CheckBullet3DPhysicsType(lua_State* L, CollisionWorld* world);
    // The collision object of the component that the url at argument 1 names, or null.
    btCollisionObject* GetBullet3DCollisionObjectFromLua(lua_State* L);

    int32_t ScriptBullet3DInitialize(qeExtension::InitParams* params);
    int32_t ScriptBullet3DFinalize(qeExtension::InitParams* params);
    void    OnBullet3DWorldDeleted(btDiscreteDynamicsWorld* world);
    void    OnBullet3DObjectDeleted(btCollisionObject* object);

    // ------------------------------------------------------------ worlds

    struct Bullet3DWorldUserData
    {
        uint64_t        m_Identity;
        CollisionWorld* m_CollisionWorld;
    };

    Bullet3DIdentitySpace<btDiscreteDynamicsWorld*>& GetBullet3DWorldIdentities();
    void                     PushBullet3DWorld(lua_State* L, btDiscreteDynamicsWorld* world, CollisionWorld* collision_world);
    btDiscreteDynamicsWorld* CheckBullet3DWorld(lua_State* L, int index);
    btDiscreteDynamicsWorld* ToBullet3DWorld(lua_State* L, int index);
    void                     ReleaseBullet3DWorld(btDiscreteDynamicsWorld* world);
    void                     RegisterBullet3DWorldModule(lua_State* L);
    void                     FinalizeBullet3DWorldModule();
    int32_t                  CheckBullet3DMaxResults(lua_State* L, int index);
    // The owner of an object's component when that game object is alive; 0 otherwise.
    qeGameObject::HInstance  GetBullet3DLiveOwner(const btCollisionObject* object);
    void                     PushBullet3DObjectList(lua_State* L, const btCollisionObject* const* objects, uint32_t count, int32_t max_results);

    // ------------------------------------------------------------ collision objects

    struct Bullet3DCollisionObjectEntry
    {
        btCollisionObject*           m_Object;
        qeGameObject::HInstance      m_Owner;   // 0: an object without a component, never tested for liveness
    };
    typedef Bullet3DIdentitySpace<Bullet3DCollisionObjectEntry> Bullet3DCollisionObjectIdentities;

    Bullet3DCollisionObjectIdentities& GetBullet3DCollisionObjectIdentities();
    btCollisionObject* CheckBullet3DCollisionObject(lua_State* L, int index);
    btCollisionObject* ToBullet3DCollisionObject(lua_State* L, int index);
    uint64_t           CheckBullet3DCollisionObjectIdentity(lua_State* L, int index);
    uint64_t           AcquireBullet3DCollisionObjectIdentity(lua_State* L, btCollisionObject* object, qeGameObject::HInstance owner);
    // False when acquiring would raise: the object needs a new identity and the space is used up.
    bool               CanAcquireBullet3DCollisionObjectIdentity(const btCollisionObject* object);
    btCollisionObject* FindBullet3DCollisionObject(uint64_t identity);
    qeGameObject::HCollection GetBullet3DCollisionObjectCollection(lua_State* L, int index);
    qeGameObject::HCollection GetBullet3DIdentityCollection(lua_State* L, uint64_t identity);
    bool               GetBullet3DCollisionObjectGameObjectId(lua_State* L, int index, uint64_t* out_id); // false for an object without owner
    void               PushBullet3DCollisionObject(lua_State* L, btCollisionObject* object, qeGameObject::HInstance owner);
    void               PushBullet3DCollisionObjectIdentity(lua_State* L, uint64_t identity);
    void               ForgetBullet3DCollisionObjectIdentity(uint64_t identity);
    void               OnBullet3DCollisionObjectDeleted(btCollisionObject* object);
    void               RegisterBullet3DCollisionObjectModule(lua_State* L);
    void               ClearBullet3DCollisionObjectIdentities();
    void               SetBullet3DCollisionObjectTransform(btCollisionObject* object, const Bullet3DCollisionObjectEntry& entry,
                                                           const btVector3& position, const btQuaternion& rotation);
    btBroadphaseProxy* CheckBullet3DBroadphaseHandle(lua_State* L, int index);
    // The owner recorded for an object pushed by the engine's components: its component's game object, 0 without one.
    qeGameObject::HInstance GetBullet3DObjectOwner(const btCollisionObject* object);

    // ------------------------------------------------------------ rigid bodies, shapes, constraints

    // The collision world of a collection's 3D collision-object component type; null without one.
    CollisionWorld* GetBullet3DCollectionWorld(qeGameObject::HCollection collection);
    // Each raises its documented Lua error instead of returning bad input.
    btRigidBody*    CheckBullet3DRigidBody(lua_State* L, int index);
    btRigidBody*    CheckBullet3DDynamicRigidBody(lua_State* L, int index);
    float           CheckBullet3DMass(lua_State* L, int index);
    void            CheckBullet3DLocalInertia(lua_State* L, const btVector3& inertia);   // Bullet units
    btVector3       CheckBullet3DLocalInertiaArgument(lua_State* L, int index);           // game units in, Bullet units out
    void            CheckBullet3DMassChangeAllowed(lua_State* L, int index);
    void            ApplyBullet3DMassProperties(btRigidBody* body, float mass, const btVector3& inertia);
    void RegisterBullet3DRigidBodyModule(lua_State* L);
    void RegisterBullet3DConstraintModule(lua_State* L);
    void ClearBullet3DConstraints();
    void OnBullet3DConstraintWorldDeleted(btDiscreteDynamicsWorld* world);
    void OnBullet3DConstraintBodyDeleted(btCollisionObject* object);
    void OnBullet3DConstraintBodyEnabled(btDiscreteDynamicsWorld* world, btCollisionObject* object, bool enabled);
    void OnBullet3DPostStep(btDiscreteDynamicsWorld* world);
    void CancelBullet3DPendingCasts(btDiscreteDynamicsWorld* world);   // null: every world

    // ------------------------------------------------------------ shape descriptors

    enum Bullet3DShapeType
    {
        BULLET3D_SHAPE_TYPE_SPHERE  = 0,
        BULLET3D_SHAPE_TYPE_BOX     = 1,
        BULLET3D_SHAPE_TYPE_CAPSULE = 2,
        BULLET3D_SHAPE_TYPE_HULL    = 3,
        BULLET3D_SHAPE_TYPE_MESH    = 4,
    };

    // A parsed descriptor in Bullet units. A hull's vertices stay in their
    // Lua table, left on the stack at m_VerticesSlot: the record is only
    // valid while that slot is untouched.
    struct Bullet3DShapeDescriptor
    {
        btVector3 m_Dimensions;
        float     m_Diameter;
        float     m_Height;
        int32_t   m_Type;
        int32_t   m_VerticesSlot;
        int32_t   m_VertexCount;
    };

    void             CheckBullet3DShapeDescriptor(lua_State* L, int index, Bullet3DShapeDescriptor* out);
    // The hull's vertices in Bullet units divided by `divisor`; raises when one cannot be represented so.
    void             CollectBullet3DHullPoints(lua_State* L, const Bullet3DShapeDescriptor& descriptor, const btVector3& divisor,
                                               qeArray<btVector3>* out_points);
    btCollisionShape* CreateBullet3DShape(lua_State* L, const Bullet3DShapeDescriptor& descriptor);
    int32_t          GetBullet3DShapeType(lua_State* L, const btCollisionShape* shape);
    void             PushBullet3DHullVertices(lua_State* L, const btConvexHullShape* shape);
    void             PushBullet3DShapeDescription(lua_State* L, const btCollisionShape* shape);

    // ------------------------------------------------------------ shape handles

    // What a shape handle names: a collision object's identity and a slot
    // (a compound's child, or the only shape of any other object), 0-based.
    struct ShapeHandleRef
    {
        uint64_t m_Identity;
        uint32_t m_Index;
    };

    // What a shape change works on, filled by CheckBullet3DShapeMutation.
    struct Bullet3DShapeMutation
    {
        btCollisionObject*  m_Object;
        btCollisionShape*   m_Shape;
        CollisionComponent* m_Component;
        CollisionWorld*     m_World;
        uint32_t            m_Index;
    };

    uint32_t          GetBullet3DShapeCount(const btCollisionObject* object);
    // The slot's shape, or null (or a Lua error when `raise` is set) when the object or slot is gone.
    btCollisionShape* ToBullet3DShapeSlot(lua_State* L, const ShapeHandleRef& handle, bool raise, btCollisionObject** out_object);
    btCollisionShape* CheckBullet3DShape(lua_State* L, int index, ShapeHandleRef* out_handle, btCollisionObject** out_object);
    uint32_t          CheckBullet3DShapeIndex(lua_State* L, int index, uint32_t count);   // 1-based in Lua, 0-based out
    void              PushBullet3DShape(lua_State* L, uint64_t identity, uint32_t index);
    // Raises unless the slot belongs to a live component of a world that is not stepping.
    void              CheckBullet3DShapeMutation(lua_State* L, const ShapeHandleRef& handle, btCollisionObject* object, Bullet3DShapeMutation* out);
    // The component takes `shape`; when it refuses, the shape is deleted and a Lua error raised.
    void              ReplaceBullet3DShapeSlot(lua_State* L, const Bullet3DShapeMutation& mutation, btCollisionShape* shape);
    void              RefreshBullet3DShapeMutation(const Bullet3DShapeMutation& mutation);
    void              RegisterBullet3DShapeModule(lua_State* L);
    void              FinalizeBullet3DShapeModule();
}
