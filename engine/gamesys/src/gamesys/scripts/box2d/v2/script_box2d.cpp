// The b2body user type and its handle table, the script-made shape records,
// registration, the body-destruction hook and finalisation.
//
// A handle is resolved on every use: its slot must hold a body with the
// same version, and its owner (the game object of the body's collision
// object) must still be alive. The handle table grows in steps of 32 slots
// and never shrinks; the two maps grow with it.
#include "script_box2d_private.h"

#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/script/script_vmath.h>

#include <new>

namespace qeGameSystem
{
    static const char* const BODY_TYPE_NAME = "b2body";

    // Three stores that must stay in step: the slots hold the bodies, m_Bodies maps a body's
    // address to its handle, and m_Owners is indexed by the low 16 bits of a handle.
    static Box2DBodyHandleTable          g_Handles;
    // Keyed by the fixture's address and owner of the records. An entry has to go when its fixture
    // goes, or a later fixture at the same address would be taken for script-made.
    static qeHashTable<uint64_t, Box2DShapeDef*> g_FixtureShapes;
    // Zero until registration and again after ClearBox2DBodyHandles. CheckBodyUserdata reads zero
    // as "do not rely on the kept metatable".
    static uint32_t                      g_BodyTypeHash = 0;
    static qeScript::KeptMetatable       g_BodyMetatable = {};  // of the state that registered last
    // While this is null, GetBox2DBodyOwner reports every body as ownerless.
    static Box2DComponentOwnerFunction   g_OwnerFunction = 0;

    Box2DBodyHandleTable& GetBox2DBodyHandleTable()
    {
        return g_Handles;
    }

    void SetBox2DComponentOwnerFunction(Box2DComponentOwnerFunction function)
    {
        g_OwnerFunction = function;
    }

    // Zero is also what AcquireBox2DBodyHandle returns on failure, so a failed acquire never
    // resolves to a body.
    static bool IsHandleValue(uint32_t handle)
    {
        return handle != 0 && handle != INVALID_OPAQUE_HANDLE;
    }

    // The body of a live handle, null otherwise (never asserts on a slot
    // outside the table).
    static b2Body* BodyOfHandle(uint32_t handle)
    {
        // The low 16 bits are the slot number. With 32 slots, a handle whose low half is 40 gives
        // null here instead of reaching Get.
        if (!IsHandleValue(handle) || (handle & 0xFFFF) >= g_Handles.m_Slots.Capacity())
            return 0;
        return g_Handles.m_Slots.Get(handle);
    }

    // The owner recorded for a live handle; the owners sit in a plain array
    // beside the slots so that every body call resolves without a hash lookup.
    static uint64_t& OwnerOfHandle(uint32_t handle)
    {
        // No check is made here: the handle must come from a successful BodyOfHandle or straight
        // from Put. The reference points into an array that GrowHandles resizes, so do not keep it
        // across a growth.
        return g_Handles.m_Owners[handle & 0xFFFF];
    }

    // Gives two buckets for three entries, rounded down: 32 entries get 21 buckets, 64 get 42.
    // Capacities of 0 and 1 would round to none, hence the minimum of 1.
    static uint32_t BucketCount(uint32_t capacity)
    {
        uint32_t buckets = 2 * capacity / 3;
        return buckets ? buckets : 1;
    }

    // Enlarges the slots, the map and the owner array to the same capacity. On false none of them
    // has been resized by this function's later steps, and the caller must not call Put.
    static bool GrowHandles()
    {
        uint32_t capacity = g_Handles.m_Slots.Capacity() + BOX2D_HANDLE_GROWTH;
        // The limit is tested before Allocate runs, so a refused growth leaves the slots as they
        // were.
        if (capacity > BOX2D_MAX_HANDLES || !g_Handles.m_Slots.Allocate(BOX2D_HANDLE_GROWTH))
            return false;
        g_Handles.m_Bodies.SetCapacity(BucketCount(capacity), capacity);
        g_Handles.m_Owners.SetCapacity(capacity);
        // The size is set to the full capacity, not to the number of live handles, because
        // OwnerOfHandle indexes by slot number.
        g_Handles.m_Owners.SetSize(capacity);
        return true;
    }

    // Does nothing for a handle that no longer resolves, so releasing the same handle twice is
    // harmless.
    void ReleaseBox2DBodyHandle(uint32_t handle)
    {
        b2Body* body = BodyOfHandle(handle);
        if (!body)
            return;
        uint32_t* mapped = g_Handles.m_Bodies.Get((uint64_t)(uintptr_t)body);
        // Erases the mapping only when it names this very handle; a mapping from the same address
        // to another handle stays.
        if (mapped && *mapped == handle)
            g_Handles.m_Bodies.Erase((uint64_t)(uintptr_t)body);
        // The owner entry keeps its old value. It is not read while the slot is free, and
        // AcquireBox2DBodyHandle overwrites it when the slot is used again.
        g_Handles.m_Slots.Release(handle);
    }

    // Gives a body that is already known its existing handle, which is what lets Body_Eq compare
    // plain numbers. An owner of 0 stands for a body without a game object. Returns 0 when the
    // table is full and cannot grow.
    uint32_t AcquireBox2DBodyHandle(b2Body* body, uint64_t owner)
    {
        if (g_Handles.m_Slots.Full() && !GrowHandles())
            return 0;
        uint64_t key = (uint64_t)(uintptr_t)body;
        uint32_t* mapped = g_Handles.m_Bodies.Get(key);
        if (mapped)
        {
            uint32_t handle = *mapped;
            if (BodyOfHandle(handle) == body)
            {
                uint64_t& recorded = OwnerOfHandle(handle);
                // A recorded owner that has died means the old handle must not come back to life,
                // even though the address matches. It is released, and the body gets a new handle
                // below, so userdata from the former owner stay invalid.
                if (!(recorded != 0 && !qeGameObject::IsInstanceAlive(recorded)))
                {
                    // The caller's owner replaces the recorded one, so a body first pushed without
                    // an owner can gain one later.
                    recorded = owner;
                    return handle;
                }
                ReleaseBox2DBodyHandle(handle);
            }
            else
            {
                // The slot behind this mapping no longer holds the body, so only the map entry is
                // left to remove.
                g_Handles.m_Bodies.Erase(key);
            }
        }
        // The check at the top has made room for this Put. The handle must exist before the owner
        // is written, since its low bits choose the owner entry.
        uint32_t handle = g_Handles.m_Slots.Put(body);
        g_Handles.m_Bodies.Put(key, handle);
        OwnerOfHandle(handle) = owner;
        return handle;
    }

    // Turns a handle into a body or raises a Lua error; the lines after each RaiseError rely on it
    // not returning. The owner pointer may be null when the caller has no use for it.
    b2Body* ResolveBox2DBodyHandle(lua_State* L, uint32_t handle, uint64_t* owner)
    {
        b2Body* body = BodyOfHandle(handle);
        if (!body)
            qeScript::RaiseError(L, "Invalid b2body handle.");
        uint64_t recorded = OwnerOfHandle(handle);
        // An owner of 0 skips the liveness test, so an ownerless body stays valid until its handle
        // is released.
        if (recorded != 0 && !qeGameObject::IsInstanceAlive(recorded))
        {
            // Released before raising, so the next use of the same userdata fails earlier, with
            // "Invalid b2body handle."
            ReleaseBox2DBodyHandle(handle);
            qeScript::RaiseError(L, "Cannot get b2body. Has the game object been deleted?");
        }
        if (owner)
            *owner = recorded;
        return body;
    }

    // Checks the type of the userdata only. The handle it points to may be stale and still has to
    // go through ResolveBox2DBodyHandle.
    static uint32_t* CheckBodyUserdata(lua_State* L, int index)
    {
        // Every body function starts here: the metatable of the state that
        // registered last is known by its address, which spares the type
        // hash lookup; other states take the checked path.
        if (g_BodyTypeHash != 0 && qeScript::HasKeptMetatable(L, index, g_BodyMetatable))
            return (uint32_t*)lua_touserdata(L, index);
        return (uint32_t*)qeScript::CheckUserType(L, index, g_BodyTypeHash, "Expected user type b2body");
    }

    b2Body* CheckBox2DBodyAndOwner(lua_State* L, int index, uint64_t* owner)
    {
        return ResolveBox2DBodyHandle(L, *CheckBodyUserdata(L, index), owner);
    }

    b2Body* CheckBox2DBody(lua_State* L, int index)
    {
        return CheckBox2DBodyAndOwner(L, index, 0);
    }

    // Raises for a dead or wrong argument like any body call; 0 is returned only for a live body
    // that has no owner.
    uint32_t GetBox2DBodyOwnerCollection(lua_State* L, int index)
    {
        uint64_t owner = 0;
        CheckBox2DBodyAndOwner(L, index, &owner);
        return owner ? qeGameObject::GetInstanceCollection(owner) : 0;
    }

    uint64_t GetBox2DBodyGameObjectId(lua_State* L, int index)
    {
        uint64_t owner = 0;
        CheckBox2DBodyAndOwner(L, index, &owner);
        return owner ? qeGameObject::GetInstanceId(owner) : 0;
    }

    // Follows body, collision object, component and owner function in turn. Any missing link gives
    // 0, which the handle code takes as "no owner to check".
    uint64_t GetBox2DBodyOwner(b2Body* body)
    {
        qePhysics::HCollisionObject2D object = qePhysics::GetCollisionObjectFromBody2D(body);
        if (!object || !g_OwnerFunction)
            return 0;
        void* component = qePhysics::GetCollisionObjectUserData2D(object);
        return component ? g_OwnerFunction(component) : 0;
    }

    // A light userdata is the bare pointer: it carries no version and no owner, unlike a b2body.
    void PushBox2DWorld(lua_State* L, b2World* world)
    {
        lua_pushlightuserdata(L, world);
    }

    // The userdata holds only the 32-bit handle, never the body pointer, so it can outlive the
    // body. Several userdata may share one handle, so collecting one of them must not release it.
    void PushBox2DBody(lua_State* L, b2Body* body, uint64_t owner)
    {
        uint32_t handle = AcquireBox2DBodyHandle(body, owner);
        if (handle == 0)
            qeScript::RaiseError(L, "Too many b2body handles: at most %u bodies can be known to scripts at once.",
                                 BOX2D_MAX_HANDLES);
        QE_LUA_STACK_CHECK(L, 1);
        uint32_t* block = (uint32_t*)lua_newuserdata(L, sizeof(uint32_t));
        *block = handle;
        qeScript::PushKeptMetatable(L, g_BodyMetatable, BODY_TYPE_NAME);
        lua_setmetatable(L, -2);
    }

    void PushBox2DVersion(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 1);
        lua_createtable(L, 0, 4);
        lua_pushfstring(L, "%d.%d.%d", (int)b2_version.major, (int)b2_version.minor, (int)b2_version.revision);
        lua_setfield(L, -2, "version");
        lua_pushinteger(L, b2_version.major);
        lua_setfield(L, -2, "major");
        lua_pushinteger(L, b2_version.minor);
        // The names are shifted against Box2D's own: its minor number is stored as "middle" and
        // its revision as "minor". For 2.4.1 the table holds major 2, middle 4 and minor 1.
        lua_setfield(L, -2, "middle");
        lua_pushinteger(L, b2_version.revision);
        lua_setfield(L, -2, "minor");
    }

    // ------------------------------------------------------------------ shape records

    Box2DShapeDef* NewBox2DShapeDef()
    {
        // Returns null instead of throwing when memory runs out, so callers must test the result.
        Box2DShapeDef* def = new (std::nothrow) Box2DShapeDef();
        if (def)
        {
            def->m_HasVertex0 = def->m_HasVertex3 = false;
            def->m_HasPrevVertex = def->m_HasNextVertex = false;
        }
        return def;
    }

    void DeleteBox2DShapeDef(Box2DShapeDef* def)
    {
        delete def;
    }

    // Takes ownership of the record. Never pass the record already stored for this fixture,
    // because the older one is deleted before the new pointer is written.
    void StoreBox2DShapeDef(b2Fixture* fixture, Box2DShapeDef* def)
    {
        uint64_t key = (uint64_t)(uintptr_t)fixture;
        Box2DShapeDef** older = g_FixtureShapes.Get(key);
        if (older)
        {
            DeleteBox2DShapeDef(*older);
            *older = def;
            return;
        }
        if (g_FixtureShapes.Full())
        {
            // The first growth goes from 0 to 32 entries with 21 buckets, the next to 64 with 42.
            uint32_t capacity = g_FixtureShapes.Capacity() + BOX2D_HANDLE_GROWTH;
            g_FixtureShapes.SetCapacity(BucketCount(capacity), capacity);
        }
        g_FixtureShapes.Put(key, def);
    }

    // Fixtures without a record are ignored, so this can be called for the engine's own fixtures
    // too.
    void FreeBox2DShapeDef(b2Fixture* fixture)
    {
        uint64_t key = (uint64_t)(uintptr_t)fixture;
        Box2DShapeDef** def = g_FixtureShapes.Get(key);
        if (!def)
            return;
        DeleteBox2DShapeDef(*def);
        g_FixtureShapes.Erase(key);
    }

    // Null means the fixture was not made by a script, which is how OnBox2DBodyDestroyed tells the
    // two kinds apart. The record stays owned by the table.
    Box2DShapeDef* FindBox2DShapeDef(const b2Fixture* fixture)
    {
        Box2DShapeDef** def = g_FixtureShapes.Get((uint64_t)(uintptr_t)fixture);
        return def ? *def : 0;
    }

    uint32_t GetBox2DFixtureShapeCount()
    {
        return g_FixtureShapes.Size();
    }

    // ------------------------------------------------------------------ life

    void OnBox2DBodyDestroyed(b2Body* body)
    {
        // The body must still be intact when this runs, since its fixture and joint lists are
        // walked below.
        if (!body)
            return;
        // Box2D would abort on a fixture destroyed inside its step; the body's
        // own destruction takes the fixtures with it then.
        bool locked = body->GetWorld()->IsLocked();
        for (b2Fixture* fixture = body->GetFixtureList(); fixture;)
        {
            // Read before the fixture is destroyed, because its next pointer is gone afterwards.
            b2Fixture* next = fixture->GetNext();
            if (FindBox2DShapeDef(fixture))
            {
                if (!locked)
                    body->DestroyFixture(fixture);
                // The fixture may already be destroyed here; its address serves only as a key and
                // is not followed.
                FreeBox2DShapeDef(fixture);
            }
            fixture = next;
        }
        // Box2D destroys the body's joints with it; gear joints that use one
        // of them would keep a freed pointer, so they go first.
        if (!locked)
        {
            for (b2JointEdge* edge = body->GetJointList(); edge;)
            {
                // When a gear joint was destroyed, the current edge may be gone too, so the walk
                // starts again at the head. It ends once a full pass finds none left to destroy.
                if (DestroyBox2DGearJointsOf(edge->joint))
                {
                    edge = body->GetJointList();   // the list may have changed
                    continue;
                }
                edge = edge->next;
            }
        }
        // Runs in the locked case as well, as releasing handles does not touch the Box2D world.
        for (b2JointEdge* edge = body->GetJointList(); edge; edge = edge->next)
            ReleaseBox2DJointHandle(edge->joint);
        uint32_t* handle = g_Handles.m_Bodies.Get((uint64_t)(uintptr_t)body);
        if (handle)
            ReleaseBox2DBodyHandle(*handle);
    }

    // Forgets all handles, owners and shape records but keeps the handle table's capacity for the
    // next use.
    void ClearBox2DBodyHandles()
    {
        g_BodyTypeHash = 0;
        for (uint32_t i = 0; i < g_Handles.m_Slots.Capacity(); ++i)
        {
            g_Handles.m_Slots.m_Objects[i] = 0;
            g_Handles.m_Slots.m_Versions[i] = 0;
        }
        // The table holds plain pointers, so the records are deleted before Clear drops the last
        // references to them.
        for (qeHashTable<uint64_t, Box2DShapeDef*>::Iterator it = g_FixtureShapes.GetIterator(); it.Next();)
            DeleteBox2DShapeDef(it.GetValue());
        g_FixtureShapes.Clear();
        g_Handles.m_Bodies.Clear();
        for (uint32_t i = 0; i < g_Handles.m_Owners.Size(); ++i)
            g_Handles.m_Owners[i] = 0;
        ClearBox2DJointHandles();
    }

    void FreeBox2DBodyHandleStorage()
    {
        ClearBox2DBodyHandles();
        // The static container is destroyed and built anew in place, which returns its memory and
        // leaves a valid empty object for later use and for its destructor at exit.
        g_Handles.m_Slots.~qeOpaqueHandleContainer<b2Body>();
        new (&g_Handles.m_Slots) qeOpaqueHandleContainer<b2Body>();
        // The empty local takes over the old storage in the swap and frees it when the function
        // ends; the owner array below is emptied the same way.
        qeHashTable<uint64_t, uint32_t> no_bodies;
        g_Handles.m_Bodies.Swap(no_bodies);
        qeArray<uint64_t> no_owners;
        g_Handles.m_Owners.Swap(no_owners);
    }

    // ------------------------------------------------------------------ meta functions

    static int Body_ToString(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        lua_pushfstring(L, "Box2D.%s = %p", BODY_TYPE_NAME, (void*)body);
        return 1;
    }

    // Compares handle numbers without resolving them, so two userdata of a destroyed body can
    // still be compared without an error.
    static int Body_Eq(lua_State* L)
    {
        uint32_t* a = (uint32_t*)qeScript::ToUserType(L, 1, g_BodyTypeHash);
        uint32_t* b = (uint32_t*)qeScript::ToUserType(L, 2, g_BodyTypeHash);
        lua_pushboolean(L, a && b && *a == *b);
        return 1;
    }

    // There is no __gc entry: a handle ends with its body, its owner or the whole table, not with
    // a userdata.
    static const luaL_Reg BODY_META[] = {
        {"__tostring", Body_ToString},
        {"__eq", Body_Eq},
        {0, 0},
    };

    // The type numbers of body.get_type and body.set_type.
    static const struct { const char* m_Name; int m_Value; } BODY_TYPES[] = {
        {"B2_STATIC_BODY", b2_staticBody},
        {"B2_KINEMATIC_BODY", b2_kinematicBody},
        {"B2_DYNAMIC_BODY", b2_dynamicBody},
    };

    // Expects the table that is to receive "body" on top of the stack and leaves the stack as it
    // was.
    void RegisterBox2DBodyFunctions(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        g_BodyTypeHash = qeScript::RegisterUserType(L, BODY_TYPE_NAME, 0, BODY_META);
        qeScript::KeepMetatable(L, BODY_TYPE_NAME, &g_BodyMetatable);
        lua_newtable(L);
        // With a null name luaL_register adds the functions to the table on top of the stack and
        // creates no global.
        luaL_register(L, 0, GetBox2DBodyFunctions());
        for (uint32_t i = 0; i < sizeof(BODY_TYPES) / sizeof(BODY_TYPES[0]); ++i)
        {
            lua_pushnumber(L, BODY_TYPES[i].m_Value);
            lua_setfield(L, -2, BODY_TYPES[i].m_Name);
        }
        lua_setfield(L, -2, "body");
        RegisterBox2DWorldFunctions(L);
        RegisterBox2DJointFunctions(L);
        RegisterBox2DFixtureFunctions(L);
        RegisterBox2DShapeTypes(L);
    }
}
