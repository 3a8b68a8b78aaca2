// "bullet3d.collision_object": handles of the Bullet collision objects of 3D
// collision-object components, the identities behind them and the functions
// that read and change an object's transform, activation, material, flags
// and filter.
#include "script_bullet3d.h"

#include <qesdk/script/script.h>
#include <qesdk/ylib/vmath.h>

namespace qeGameSystem
{
    // Gives scripts a 64-bit identity in place of a raw Bullet pointer, so a handle that outlives
    // its object is found out at the next lookup. One table maps an identity to its object and
    // owner, another maps the object's address back to the identity, and the two have to change
    // together. Pushing an object acquires or reuses an identity and wraps it in userdata;
    // functions that need the object go the other way, from userdata through CheckEntry to the
    // stored entry. Registration has to run first, because it sets the type hash that the handle
    // checks compare with.
    static const char* const OBJECT_TYPE_NAME = "bullet3d_collision_object";
    static const char* const OBJECT_TYPE_MESSAGE = "Expected user type bullet3d_collision_object";
    static const uint32_t    OBJECT_GROWTH_STEP = 32;

    // Both tables and the identity counter, shared by the functions below. The getter hands them
    // out by reference, so its callers change this same state and not a copy.
    static Bullet3DCollisionObjectIdentities g_Objects;
    // Zero until RegisterBullet3DCollisionObjectModule stores the real hash, and zero again after
    // ClearBullet3DCollisionObjectIdentities.
    static uint32_t                          g_ObjectTypeHash = 0;

    Bullet3DCollisionObjectIdentities& GetBullet3DCollisionObjectIdentities() { return g_Objects; }

    // Takes the identity out of both tables. One without an entry is left alone, so a second call
    // for the same identity does nothing.
    void ForgetBullet3DCollisionObjectIdentity(uint64_t identity)
    {
        Bullet3DCollisionObjectEntry* entry = g_Objects.m_Entries.Get(identity);
        if (!entry)
            return;
        // The key is copied out before the erase, because entry points into m_Entries and must not
        // be read once its slot is gone.
        uint64_t key = (uint64_t)(uintptr_t)entry->m_Object;
        g_Objects.m_Entries.Erase(identity);
        const uint64_t* reverse = g_Objects.m_Identities.Get(key);
        // The address may already belong to a newer identity, as freed memory gets reused. If it
        // maps to 9 while identity 4 is being forgotten, the mapping to 9 has to stay.
        if (reverse && *reverse == identity)
            g_Objects.m_Identities.Erase(key);
    }

    // An object without an owner does not count as dead here, so its identity has to be ended in
    // another way, such as by OnBullet3DCollisionObjectDeleted.
    static bool OwnerDead(const Bullet3DCollisionObjectEntry& entry)
    {
        return entry.m_Owner != 0 && !qeGameObject::IsInstanceAlive(entry.m_Owner);
    }

    // Returns the identity the object already has or hands out the next one. Null gives 0, which
    // is not a possible identity: the counter is raised before use and stops at its maximum
    // instead of wrapping. Running out raises a Lua error and does not return;
    // CanAcquireBullet3DCollisionObjectIdentity answers that question beforehand.
    uint64_t AcquireBullet3DCollisionObjectIdentity(lua_State* L, btCollisionObject* object, qeGameObject::HInstance owner)
    {
        if (!object)
            return 0;
        // Makes room ahead of the lookups and of both Put calls, so no growth comes between
        // fetching a pointer from a table and reading it.
        GrowBullet3DIdentitySpace(&g_Objects, OBJECT_GROWTH_STEP);
        uint64_t key = (uint64_t)(uintptr_t)object;
        uint64_t identity = 0;
        // A known address has three outcomes. A mapping with no entry is stale and dropped; an
        // entry with a dead owner is forgotten; a live one is reused, so that two handles to one
        // object compare equal in CoEq. For example, identity 7 with a dead owner is forgotten,
        // and with the counter at 11 the object becomes 12.
        if (const uint64_t* known = g_Objects.m_Identities.Get(key))
        {
            // Copied by value, since the branches below may erase the slot that known points into.
            uint64_t candidate = *known;
            const Bullet3DCollisionObjectEntry* entry = g_Objects.m_Entries.Get(candidate);
            if (!entry)
                g_Objects.m_Identities.Erase(key);
            else if (OwnerDead(*entry))
                ForgetBullet3DCollisionObjectIdentity(candidate);
            else
                identity = candidate;
        }
        if (!identity)
        {
            // Wrapping around would hand out numbers that old handles may still hold, so the
            // counter stops at the top.
            if (g_Objects.m_LastIdentity == UINT64_MAX)
                luaL_error(L, "The bullet3d collision object identity space is exhausted.");
            identity = ++g_Objects.m_LastIdentity;
            g_Objects.m_Identities.Put(key, identity);
        }
        // Written for a reused identity as well, so that the stored owner is the one given in this
        // call.
        Bullet3DCollisionObjectEntry entry = { object, owner };
        g_Objects.m_Entries.Put(identity, entry);
        return identity;
    }

    // Tells whether an acquire would get through without the exhaustion error. Below the maximum
    // there is a new number to give; at the maximum, only an object whose identity is still live
    // passes. Nothing is forgotten or changed by asking.
    bool CanAcquireBullet3DCollisionObjectIdentity(const btCollisionObject* object)
    {
        if (g_Objects.m_LastIdentity != UINT64_MAX)
            return true;
        const uint64_t* known = g_Objects.m_Identities.Get((uint64_t)(uintptr_t)object);
        const Bullet3DCollisionObjectEntry* entry = known ? g_Objects.m_Entries.Get(*known) : 0;
        return entry && !OwnerDead(*entry);
    }

    // The live entry of an identity; a dead owner's identity is forgotten and
    // reported through out_dead.
    static Bullet3DCollisionObjectEntry* FindEntry(uint64_t identity, bool* out_dead)
    {
        *out_dead = false;
        Bullet3DCollisionObjectEntry* entry = g_Objects.m_Entries.Get(identity);
        if (entry && OwnerDead(*entry))
        {
            // Dead entries are cleared when someone looks them up. As a result the first lookup
            // after the owner's death reports it as dead, and later ones simply find no entry.
            ForgetBullet3DCollisionObjectIdentity(identity);
            *out_dead = true;
            return 0;
        }
        return entry;
    }

    // Turns the lookup's results into Lua errors. As luaL_error does not return, the caller gets
    // an entry with a non-null object and an owner that is alive or absent. The pointer leads into
    // m_Entries, so use it before anything is added or erased there.
    static Bullet3DCollisionObjectEntry* CheckEntryOfIdentity(lua_State* L, uint64_t identity)
    {
        bool dead;
        Bullet3DCollisionObjectEntry* entry = FindEntry(identity, &dead);
        // Tested ahead of the general check, because a dead owner also yields a null entry and
        // would otherwise get the less telling message.
        if (dead)
            luaL_error(L, "Cannot get bullet3d collision object. Has the game object been deleted?");
        if (!entry || !entry->m_Object)
            luaL_error(L, "Invalid bullet3d collision object handle.");
        return entry;
    }

    // Validates like CheckEntry but returns the number, which still means the same thing after
    // table changes that would spoil an entry pointer.
    uint64_t CheckBullet3DCollisionObjectIdentity(lua_State* L, int index)
    {
        const uint64_t* identity = (const uint64_t*)qeScript::CheckUserType(L, index, g_ObjectTypeHash, OBJECT_TYPE_MESSAGE);
        CheckEntryOfIdentity(L, *identity);
        return *identity;
    }

    static Bullet3DCollisionObjectEntry* CheckEntry(lua_State* L, int index)
    {
        const uint64_t* identity = (const uint64_t*)qeScript::CheckUserType(L, index, g_ObjectTypeHash, OBJECT_TYPE_MESSAGE);
        return CheckEntryOfIdentity(L, *identity);
    }

    btCollisionObject* CheckBullet3DCollisionObject(lua_State* L, int index)
    {
        return CheckEntry(L, index)->m_Object;
    }

    // The lookup that raises no errors: an unknown identity and a dead owner both give null. It
    // needs no Lua state, so it can be called outside a script function.
    btCollisionObject* FindBullet3DCollisionObject(uint64_t identity)
    {
        bool dead;
        Bullet3DCollisionObjectEntry* entry = FindEntry(identity, &dead);
        return entry ? entry->m_Object : 0;
    }

    // Null stands for each kind of failure alike: a value of another type, a forgotten identity or
    // a dead owner.
    btCollisionObject* ToBullet3DCollisionObject(lua_State* L, int index)
    {
        const uint64_t* identity = (const uint64_t*)qeScript::ToUserType(L, index, g_ObjectTypeHash);
        return identity ? FindBullet3DCollisionObject(*identity) : 0;
    }

    // Gives 0 for an object without an owner. A dead owner raises an error in the check, so
    // GetInstanceCollection is not reached with a deleted instance.
    qeGameObject::HCollection GetBullet3DIdentityCollection(lua_State* L, uint64_t identity)
    {
        Bullet3DCollisionObjectEntry* entry = CheckEntryOfIdentity(L, identity);
        return entry->m_Owner ? qeGameObject::GetInstanceCollection(entry->m_Owner) : 0;
    }

    qeGameObject::HCollection GetBullet3DCollisionObjectCollection(lua_State* L, int index)
    {
        Bullet3DCollisionObjectEntry* entry = CheckEntry(L, index);
        return entry->m_Owner ? qeGameObject::GetInstanceCollection(entry->m_Owner) : 0;
    }

    // False means a valid object that has no game object, and out_id is then left untouched. A bad
    // handle raises an error instead of returning false.
    bool GetBullet3DCollisionObjectGameObjectId(lua_State* L, int index, uint64_t* out_id)
    {
        Bullet3DCollisionObjectEntry* entry = CheckEntry(L, index);
        if (!entry->m_Owner)
            return false;
        *out_id = qeGameObject::GetInstanceId(entry->m_Owner);
        return true;
    }

    // The userdata holds just the eight bytes of the identity and owns nothing else, so a script
    // can have several handles to one object.
    static void PushHandle(lua_State* L, uint64_t identity)
    {
        uint64_t* data = (uint64_t*)lua_newuserdata(L, sizeof(uint64_t));
        *data = identity;
        // This name has to match the one given to RegisterUserType, or the handle would get no
        // metatable and lose __tostring and __eq.
        luaL_getmetatable(L, OBJECT_TYPE_NAME);
        lua_setmetatable(L, -2);
    }

    void PushBullet3DCollisionObject(lua_State* L, btCollisionObject* object, qeGameObject::HInstance owner)
    {
        if (!object)
        {
            lua_pushnil(L);
            return;
        }
        PushHandle(L, AcquireBullet3DCollisionObjectIdentity(L, object, owner));
    }

    // Makes a handle from a stored number. An identity that has ended gives nil, whereas
    // PushBullet3DCollisionObject would acquire a new identity for its object.
    void PushBullet3DCollisionObjectIdentity(lua_State* L, uint64_t identity)
    {
        bool dead;
        Bullet3DCollisionObjectEntry* entry = FindEntry(identity, &dead);
        if (entry && entry->m_Object)
            PushHandle(L, identity);
        else
            lua_pushnil(L);
    }

    // Has to run before the object's memory can be reused. Otherwise a new object at the same
    // address could take over the old identity, and old handles would reach the wrong object.
    void OnBullet3DCollisionObjectDeleted(btCollisionObject* object)
    {
        const uint64_t* identity = object ? g_Objects.m_Identities.Get((uint64_t)(uintptr_t)object) : 0;
        if (!identity)
            return;
        uint64_t forgotten = *identity;
        // Forgetting starts from the entry, so a mapping with no entry behind it has to be erased
        // directly by address.
        if (g_Objects.m_Entries.Get(forgotten))
            ForgetBullet3DCollisionObjectIdentity(forgotten);
        else
            g_Objects.m_Identities.Erase((uint64_t)(uintptr_t)object);
    }

    void ClearBullet3DCollisionObjectIdentities()
    {
        // With the hash back at zero, the module has to be registered again before handles can be
        // checked.
        g_ObjectTypeHash = 0;
        ClearBullet3DIdentitySpace(&g_Objects);
    }

    // Moves the object and then its game object, if there is one. The position comes in Bullet
    // units and is multiplied by the inverse scale for the game object: with a physics scale of
    // 0.1, a Bullet x of 2 becomes 20. The rotation needs no such conversion.
    void SetBullet3DCollisionObjectTransform(btCollisionObject* object, const Bullet3DCollisionObjectEntry& entry, const btVector3& position,
                                             const btQuaternion& rotation)
    {
        btTransform transform;
        transform.setOrigin(position);
        transform.getBasis().setRotation(rotation);
        // A rigid body has its own setter because its world-space inertia tensor depends on the
        // rotation and has to be updated with it; setWorldTransform would leave the tensor stale.
        if (btRigidBody* body = btRigidBody::upcast(object))
            body->setCenterOfMassTransform(transform);
        else
            object->setWorldTransform(transform);
        // With the interpolation transform at the same pose, interpolated motion does not start
        // from the old place.
        object->setInterpolationWorldTransform(transform);
        // Forced, so that static and kinematic objects are activated too, and a sleeping body
        // reacts to its new surroundings.
        object->activate(true);

        if (!entry.m_Owner)
            return;
        // The game object follows in its parent's space, so that its world
        // position and rotation become the object's.
        float inverse = GetBullet3DInversePhysicsScale();
        qeVMath::Vector3 world_position(position.x() * inverse, position.y() * inverse, position.z() * inverse);
        qeVMath::Quat world_rotation(rotation.x(), rotation.y(), rotation.z(), rotation.w());
        qeVMath::Vector3 local_position = world_position;
        qeVMath::Quat local_rotation = world_rotation;
        qeGameObject::HInstance parent = qeGameObject::GetParent(entry.m_Owner);
        if (parent)
        {
            // The w of 1 makes the parent's translation count. With an unrotated, unscaled parent
            // at (10, 0, 0), a world position of (12, 0, 0) becomes (2, 0, 0) locally.
            qeVMath::Matrix4 inverse_parent = qeVMath::InvertMatrix4(*qeGameObject::GetInstanceWorldMatrix(parent));
            local_position = qeVMath::Vector3(inverse_parent * qeVMath::Vector4(world_position, 1.0f));
            // The conjugate of a unit quaternion is its inverse, so the parent's rotation times
            // this result gives back the world rotation. A parent turned 90 degrees about z and a
            // target of 120 degrees about z leave 30 degrees.
            local_rotation = qeVMath::Conjugate(qeGameObject::GetInstanceWorldRotation(parent)) * world_rotation;
        }
        qeGameObject::SetInstancePosition(entry.m_Owner, local_position);
        qeGameObject::SetInstanceRotation(entry.m_Owner, local_rotation);
    }

    // Filter group and mask are stored in the broadphase proxy and not in the object itself, so
    // without a proxy there is nothing to read and an error is raised.
    btBroadphaseProxy* CheckBullet3DBroadphaseHandle(lua_State* L, int index)
    {
        btBroadphaseProxy* proxy = CheckBullet3DCollisionObject(L, index)->getBroadphaseHandle();
        if (!proxy)
            luaL_error(L, "Cannot get collision filter: bullet3d collision object is not in a world and has no broadphase handle.");
        return proxy;
    }

    // ------------------------------------------------------------ Lua functions

    static int CoIsValid(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        // Uses the lookup that raises no errors, so a script may pass a value that is not a handle
        // and gets false.
        lua_pushboolean(L, ToBullet3DCollisionObject(L, 1) != 0);
        QE_BULLET3D_RETURN(1);
    }

    // Compares identities without looking them up, so two handles to an object that has since gone
    // still compare equal. A value that is not a handle makes the result false.
    static int CoEq(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        const uint64_t* a = (const uint64_t*)qeScript::ToUserType(L, 1, g_ObjectTypeHash);
        const uint64_t* b = (const uint64_t*)qeScript::ToUserType(L, 2, g_ObjectTypeHash);
        lua_pushboolean(L, a && b && *a == *b);
        QE_BULLET3D_RETURN(1);
    }

    // Unlike CoEq, this needs a live object: tostring on a handle that has ended raises the error
    // from CheckEntryOfIdentity.
    static int CoToString(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 1);
        lua_pushfstring(L, "Bullet3D.%s = %p", OBJECT_TYPE_NAME, (void*)object);
        QE_BULLET3D_RETURN(1);
    }

    static int CoGetWorldTransform(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        PushBullet3DTransform(L, CheckBullet3DCollisionObject(L, 1)->getWorldTransform());
        QE_BULLET3D_RETURN(2);
    }

    static int CoSetWorldTransform(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DCollisionObjectEntry* entry = CheckEntry(L, 1);
        // Both arguments are read before the object is touched, so a bad one leaves the pose as it
        // was. If both are bad, the rotation is the one reported.
        btQuaternion rotation = CheckBullet3DQuat(L, 3, "rotation");
        btVector3 position = CheckBullet3DVector3(L, 2, GetBullet3DPhysicsScale(), "position");
        SetBullet3DCollisionObjectTransform(entry->m_Object, *entry, position, rotation);
        QE_BULLET3D_RETURN(0);
    }

    static int CoGetPosition(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        PushBullet3DVector3(L, CheckBullet3DCollisionObject(L, 1)->getWorldTransform().getOrigin(), GetBullet3DInversePhysicsScale());
        QE_BULLET3D_RETURN(1);
    }

    static int CoSetPosition(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DCollisionObjectEntry* entry = CheckEntry(L, 1);
        btVector3 position = CheckBullet3DVector3(L, 2, GetBullet3DPhysicsScale(), "position");
        btQuaternion rotation;
        // The shared setter wants a full pose, so the current rotation is read back and passed on
        // unchanged.
        entry->m_Object->getWorldTransform().getBasis().getRotation(rotation);
        SetBullet3DCollisionObjectTransform(entry->m_Object, *entry, position, rotation);
        QE_BULLET3D_RETURN(0);
    }

    static int CoGetRotation(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btQuaternion rotation;
        CheckBullet3DCollisionObject(L, 1)->getWorldTransform().getBasis().getRotation(rotation);
        PushBullet3DQuat(L, rotation);
        QE_BULLET3D_RETURN(1);
    }

    static int CoSetRotation(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DCollisionObjectEntry* entry = CheckEntry(L, 1);
        btQuaternion rotation = CheckBullet3DQuat(L, 2, "rotation");
        // The current origin is already in Bullet units, so no physics scale is applied here,
        // unlike in CoSetPosition.
        SetBullet3DCollisionObjectTransform(entry->m_Object, *entry, entry->m_Object->getWorldTransform().getOrigin(), rotation);
        QE_BULLET3D_RETURN(0);
    }

    static int CoGetActivationState(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushinteger(L, CheckBullet3DCollisionObject(L, 1)->getActivationState());
        QE_BULLET3D_RETURN(1);
    }

    // Bullet ignores this request while the object is in DISABLE_DEACTIVATION or
    // DISABLE_SIMULATION. CoForceActivationState is the way out of those two states.
    static int CoSetActivationState(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 1);
        object->setActivationState((int)luaL_checkinteger(L, 2));
        QE_BULLET3D_RETURN(0);
    }

    static int CoForceActivationState(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 1);
        object->forceActivationState((int)luaL_checkinteger(L, 2));
        QE_BULLET3D_RETURN(0);
    }

    static int CoActivate(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 1);
        // A missing or nil argument means unforced, and then Bullet leaves static and kinematic
        // objects as they are.
        bool force = lua_isnoneornil(L, 2) ? false : qeScript::CheckBoolean(L, 2);
        object->activate(force);
        QE_BULLET3D_RETURN(0);
    }

    // Bullet answers false for ISLAND_SLEEPING and DISABLE_SIMULATION, while WANTS_DEACTIVATION
    // still counts as active.
    static int CoIsActive(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushboolean(L, CheckBullet3DCollisionObject(L, 1)->isActive());
        QE_BULLET3D_RETURN(1);
    }

    // Both directions go through Bullet's ordinary state setter, so an object in
    // DISABLE_DEACTIVATION cannot be put to sleep this way.
    static int CoSetAwake(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 1);
        if (qeScript::CheckBoolean(L, 2))
            object->activate(false);
        else
            object->setActivationState(ISLAND_SLEEPING);
        QE_BULLET3D_RETURN(0);
    }

    static int CoGetDeactivationTime(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushnumber(L, CheckBullet3DCollisionObject(L, 1)->getDeactivationTime());
        QE_BULLET3D_RETURN(1);
    }

    static int CoSetDeactivationTime(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 1);
        // Time is not a length, so the factor is 1 and the physics scale stays out. The same holds
        // for friction and restitution below.
        object->setDeactivationTime(CheckBullet3DScalar(L, 2, 1.0f, "time"));
        QE_BULLET3D_RETURN(0);
    }

    static int CoGetFriction(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushnumber(L, CheckBullet3DCollisionObject(L, 1)->getFriction());
        QE_BULLET3D_RETURN(1);
    }

    static int CoSetFriction(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 1);
        object->setFriction(CheckBullet3DScalar(L, 2, 1.0f, "friction"));
        QE_BULLET3D_RETURN(0);
    }

    static int CoGetRestitution(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushnumber(L, CheckBullet3DCollisionObject(L, 1)->getRestitution());
        QE_BULLET3D_RETURN(1);
    }

    static int CoSetRestitution(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 1);
        object->setRestitution(CheckBullet3DScalar(L, 2, 1.0f, "restitution"));
        QE_BULLET3D_RETURN(0);
    }

    // The threshold is a distance: the setter applies the physics scale and this getter the
    // inverse. At a scale of 0.1, a script's 5 is held as 0.5 and read back as 5. Both CCD pairs
    // below work the same way.
    static int CoGetContactProcessingThreshold(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushnumber(L, CheckBullet3DCollisionObject(L, 1)->getContactProcessingThreshold() * GetBullet3DInversePhysicsScale());
        QE_BULLET3D_RETURN(1);
    }

    static int CoSetContactProcessingThreshold(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 1);
        object->setContactProcessingThreshold(CheckBullet3DScalar(L, 2, GetBullet3DPhysicsScale(), "threshold"));
        QE_BULLET3D_RETURN(0);
    }

    static int CoGetCcdSweptSphereRadius(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushnumber(L, CheckBullet3DCollisionObject(L, 1)->getCcdSweptSphereRadius() * GetBullet3DInversePhysicsScale());
        QE_BULLET3D_RETURN(1);
    }

    static int CoSetCcdSweptSphereRadius(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 1);
        object->setCcdSweptSphereRadius(CheckBullet3DNonNegativeScalar(L, 2, GetBullet3DPhysicsScale(), "radius"));
        QE_BULLET3D_RETURN(0);
    }

    static int CoGetCcdMotionThreshold(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushnumber(L, CheckBullet3DCollisionObject(L, 1)->getCcdMotionThreshold() * GetBullet3DInversePhysicsScale());
        QE_BULLET3D_RETURN(1);
    }

    static int CoSetCcdMotionThreshold(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 1);
        object->setCcdMotionThreshold(CheckBullet3DNonNegativeScalar(L, 2, GetBullet3DPhysicsScale(), "threshold"));
        QE_BULLET3D_RETURN(0);
    }

    static int CoGetCollisionFlags(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushinteger(L, CheckBullet3DCollisionObject(L, 1)->getCollisionFlags());
        QE_BULLET3D_RETURN(1);
    }

    static int CoHasCollisionFlag(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = CheckBullet3DCollisionObject(L, 1);
        int flag = (int)luaL_checkinteger(L, 2);
        // Each bit of the argument has to be set. With flags of 5, asking for 4 gives true and
        // asking for 6 gives false; asking for 0 gives true whatever the flags are.
        lua_pushboolean(L, (object->getCollisionFlags() & flag) == flag);
        QE_BULLET3D_RETURN(1);
    }

    static int CoGetCollisionFilterGroup(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushinteger(L, CheckBullet3DBroadphaseHandle(L, 1)->m_collisionFilterGroup);
        QE_BULLET3D_RETURN(1);
    }

    static int CoGetCollisionFilterMask(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushinteger(L, CheckBullet3DBroadphaseHandle(L, 1)->m_collisionFilterMask);
        QE_BULLET3D_RETURN(1);
    }

    static int CoGetInternalType(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushinteger(L, CheckBullet3DCollisionObject(L, 1)->getInternalType());
        QE_BULLET3D_RETURN(1);
    }

    // The set parameter picks the answer that counts as true: true asks for at least one bit of
    // the mask, false for none of them. It returns the number of pushed values, for the caller's
    // return macro.
    static int PushFlagTest(lua_State* L, int mask, bool set)
    {
        int flags = CheckBullet3DCollisionObject(L, 1)->getCollisionFlags();
        lua_pushboolean(L, ((flags & mask) != 0) == set);
        return 1;
    }

    static int CoIsStatic(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        QE_BULLET3D_RETURN(PushFlagTest(L, btCollisionObject::CF_STATIC_OBJECT, true));
    }

    static int CoIsKinematic(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        QE_BULLET3D_RETURN(PushFlagTest(L, btCollisionObject::CF_KINEMATIC_OBJECT, true));
    }

    // Either bit is enough here, in contrast to CoHasCollisionFlag, which wants all the bits it is
    // given.
    static int CoIsStaticOrKinematic(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        QE_BULLET3D_RETURN(PushFlagTest(L, btCollisionObject::CF_STATIC_OBJECT | btCollisionObject::CF_KINEMATIC_OBJECT, true));
    }

    // Bullet stores the negative, so the test passes false: a clear CF_NO_CONTACT_RESPONSE bit
    // means that the object does respond.
    static int CoHasContactResponse(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        QE_BULLET3D_RETURN(PushFlagTest(L, btCollisionObject::CF_NO_CONTACT_RESPONSE, false));
    }

    static int CoIsRigidBody(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        // The internal types are single bits, and this is the same bit test that
        // btRigidBody::upcast makes.
        lua_pushboolean(L, (CheckBullet3DCollisionObject(L, 1)->getInternalType() & btCollisionObject::CO_RIGID_BODY) != 0);
        QE_BULLET3D_RETURN(1);
    }

    static int CoIsGhostObject(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushboolean(L, CheckBullet3DCollisionObject(L, 1)->getInternalType() == btCollisionObject::CO_GHOST_OBJECT);
        QE_BULLET3D_RETURN(1);
    }

    // The Lua names and their functions, closed by the null pair that marks the end of the list.
    // Two names, is_active and is_awake, share one function.
    static const luaL_Reg OBJECT_FUNCTIONS[] = {
        { "is_valid", CoIsValid },
        { "get_world_transform", CoGetWorldTransform },
        { "set_world_transform", CoSetWorldTransform },
        { "get_position", CoGetPosition },
        { "set_position", CoSetPosition },
        { "get_rotation", CoGetRotation },
        { "set_rotation", CoSetRotation },
        { "get_activation_state", CoGetActivationState },
        { "set_activation_state", CoSetActivationState },
        { "force_activation_state", CoForceActivationState },
        { "activate", CoActivate },
        { "is_active", CoIsActive },
        { "is_awake", CoIsActive },
        { "set_awake", CoSetAwake },
        { "get_deactivation_time", CoGetDeactivationTime },
        { "set_deactivation_time", CoSetDeactivationTime },
        { "get_friction", CoGetFriction },
        { "set_friction", CoSetFriction },
        { "get_restitution", CoGetRestitution },
        { "set_restitution", CoSetRestitution },
        { "get_contact_processing_threshold", CoGetContactProcessingThreshold },
        { "set_contact_processing_threshold", CoSetContactProcessingThreshold },
        { "get_ccd_swept_sphere_radius", CoGetCcdSweptSphereRadius },
        { "set_ccd_swept_sphere_radius", CoSetCcdSweptSphereRadius },
        { "get_ccd_motion_threshold", CoGetCcdMotionThreshold },
        { "set_ccd_motion_threshold", CoSetCcdMotionThreshold },
        { "get_collision_flags", CoGetCollisionFlags },
        { "has_collision_flag", CoHasCollisionFlag },
        { "get_collision_filter_group", CoGetCollisionFilterGroup },
        { "get_collision_filter_mask", CoGetCollisionFilterMask },
        { "get_internal_type", CoGetInternalType },
        { "is_static", CoIsStatic },
        { "is_kinematic", CoIsKinematic },
        { "is_static_or_kinematic", CoIsStaticOrKinematic },
        { "has_contact_response", CoHasContactResponse },
        { "is_rigid_body", CoIsRigidBody },
        { "is_ghost_object", CoIsGhostObject },
        { 0, 0 },
    };

    static const luaL_Reg OBJECT_META[] = {
        { "__tostring", CoToString },
        { "__eq", CoEq },
        { 0, 0 },
    };

    // Expects the parent table on top of the stack. The function table is pushed, given its
    // constants and then moved into the parent by lua_setfield, which leaves the stack as it was
    // found.
    void RegisterBullet3DCollisionObjectModule(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        g_ObjectTypeHash = qeScript::RegisterUserType(L, OBJECT_TYPE_NAME, 0, OBJECT_META);
        PushBullet3DFunctionTable(L, OBJECT_FUNCTIONS);
        static const Bullet3DIntegerConstant CONSTANTS[] = {
            { "ACTIVE_TAG", ACTIVE_TAG },
            { "ISLAND_SLEEPING", ISLAND_SLEEPING },
            { "WANTS_DEACTIVATION", WANTS_DEACTIVATION },
            { "DISABLE_DEACTIVATION", DISABLE_DEACTIVATION },
            { "DISABLE_SIMULATION", DISABLE_SIMULATION },
            { "CF_DYNAMIC_OBJECT", 0 },
            { "CF_STATIC_OBJECT", btCollisionObject::CF_STATIC_OBJECT },
            { "CF_KINEMATIC_OBJECT", btCollisionObject::CF_KINEMATIC_OBJECT },
            { "CF_NO_CONTACT_RESPONSE", btCollisionObject::CF_NO_CONTACT_RESPONSE },
            { "CF_CUSTOM_MATERIAL_CALLBACK", btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK },
            { "CF_CHARACTER_OBJECT", btCollisionObject::CF_CHARACTER_OBJECT },
            { "CF_DISABLE_VISUALIZE_OBJECT", btCollisionObject::CF_DISABLE_VISUALIZE_OBJECT },
            { "CF_DISABLE_SPU_COLLISION_PROCESSING", btCollisionObject::CF_DISABLE_SPU_COLLISION_PROCESSING },
            { "CO_COLLISION_OBJECT", btCollisionObject::CO_COLLISION_OBJECT },
            { "CO_RIGID_BODY", btCollisionObject::CO_RIGID_BODY },
            { "CO_GHOST_OBJECT", btCollisionObject::CO_GHOST_OBJECT },
            { "CO_SOFT_BODY", btCollisionObject::CO_SOFT_BODY },
            { "CO_HF_FLUID", btCollisionObject::CO_HF_FLUID },
        };
        // The count comes from the array itself, so a new constant needs just its own row.
        SetBullet3DIntegerConstants(L, CONSTANTS, sizeof(CONSTANTS) / sizeof(CONSTANTS[0]));
        lua_setfield(L, -2, "collision_object");
    }
}
