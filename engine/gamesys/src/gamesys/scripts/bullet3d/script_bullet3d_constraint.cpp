// "bullet3d.constraint": constraint handles, their lifetime and creation.
// A constraint is inside its Bullet world exactly when both its bodies count
// as enabled; the object-enabled hook moves it in and out, and a deleted
// body or world ends it before Bullet could see a dangling body.
#include "script_bullet3d_constraint.h"
#include "script_bullet3d_constraint_access.h"

#include <float.h>
#include <math.h>

#include <qesdk/gamesys/physics_component.h>
#include <qesdk/script/script.h>

namespace qeGameSystem
{
    // Builds Bullet constraints from Lua option tables and keeps each in a record that scripts
    // reach through a 64-bit identity. Creation checks the bodies, reads the options, constructs
    // the Bullet object and passes it to AddBullet3DConstraint, which takes ownership, adds it to
    // the world if both bodies allow it and activates them. The enabled hook updates g_BodyStates
    // and then moves the affected records in or out. Scripts and the deletion hooks both end a
    // constraint through DestroyBullet3DConstraint. Registration has to come first, as it sets the
    // type hash.
    static const char* const CONSTRAINT_TYPE_NAME = "bullet3d_constraint";
    static const char* const CONSTRAINT_TYPE_MESSAGE = "Expected user type bullet3d_constraint";
    static const char* const LOCKED_MESSAGE = "The bullet3d world is locked while stepping.";
    static const uint32_t    CONSTRAINT_GROWTH_STEP = 32;
    static const uint32_t    BODY_STATE_GROWTH_STEP = 64;

    // Owns the Bullet constraints: each record's m_Constraint is deleted in
    // DestroyBullet3DConstraint, so dropping a record in another way would leak it.
    static Bullet3DConstraintIdentities              g_Constraints;
    // The last known enabled state of a body, keyed by its address. It is filled when a constraint
    // is created on the body and by the enabled hook, and erased when the body or its world goes.
    static qeHashTable<uint64_t, Bullet3DBodyState> g_BodyStates;
    static uint32_t                                  g_ConstraintTypeHash = 0;

    Bullet3DConstraintIdentities& GetBullet3DConstraintIdentities() { return g_Constraints; }
    qeHashTable<uint64_t, Bullet3DBodyState>& GetBullet3DBodyStates() { return g_BodyStates; }

    // Indexed by type value less one, so the order here has to follow the type enum.
    static const char* const TYPE_NAMES[BULLET3D_CONSTRAINT_TYPE_COUNT] = {
        "point_to_point", "hinge", "cone_twist", "generic_6dof", "generic_6dof_spring", "slider", "universal", "hinge2",
    };

    // Types count from 1: type 1 reads index 0, "point_to_point", and type 2 reads index 1,
    // "hinge". Zero and values past the count give "unknown" instead of reading outside the array.
    const char* GetBullet3DConstraintTypeName(uint32_t type)
    {
        return type >= 1 && type <= BULLET3D_CONSTRAINT_TYPE_COUNT ? TYPE_NAMES[type - 1] : "unknown";
    }

    // Takes the base class pointer, so that a btRigidBody from a record and the btCollisionObject
    // a hook receives give the same key for one body.
    static uint64_t BodyKey(const btCollisionObject* body) { return (uint64_t)(uintptr_t)body; }

    // Called ahead of a Put that needs a new slot. Treat pointers fetched from the table earlier
    // as stale after this call.
    template <typename T>
    static void GrowWhenFull(qeHashTable<uint64_t, T>* table, uint32_t step)
    {
        if (table->Full())
            GrowBullet3DHashTable(table, step);
    }

    // ------------------------------------------------------------ body states

    void TrackBullet3DBody(btDiscreteDynamicsWorld* world, btRigidBody* body)
    {
        // A body already in the table keeps its state, because the enabled hook maintains it. Null
        // is the world side of a one-body constraint and has no state to record.
        if (!body || g_BodyStates.Get(BodyKey(body)))
            return;
        GrowWhenFull(&g_BodyStates, BODY_STATE_GROWTH_STEP);
        // For a body seen for the first time, having a broadphase handle means being in a world,
        // and that counts as enabled until the hook says otherwise.
        Bullet3DBodyState state = { world, (uint8_t)(body->getBroadphaseHandle() != 0) };
        g_BodyStates.Put(BodyKey(body), state);
    }

    // Null stands for the fixed world and counts as enabled, so a one-body constraint depends on
    // body A alone. The recorded state comes first; the broadphase handle is the fallback for a
    // body that is not tracked.
    bool IsBullet3DBodyEnabled(const btRigidBody* body)
    {
        if (!body)
            return true;
        if (const Bullet3DBodyState* state = g_BodyStates.Get(BodyKey(body)))
            return state->m_Enabled != 0;
        return body->getBroadphaseHandle() != 0;
    }

    bool CanAddBullet3DConstraint(const Bullet3DConstraint& constraint)
    {
        return IsBullet3DBodyEnabled(constraint.m_BodyA) && IsBullet3DBodyEnabled(constraint.m_BodyB);
    }

    // The in-world flag keeps a constraint from being added twice. Returning with nothing done is
    // normal while a body is disabled: the record stays, and the enabled hook calls this again
    // later.
    void AddBullet3DConstraintToWorld(Bullet3DConstraint* constraint)
    {
        if ((constraint->m_Flags & BULLET3D_CONSTRAINT_FLAG_IN_WORLD) || !constraint->m_World || !constraint->m_Constraint ||
            !CanAddBullet3DConstraint(*constraint))
            return;
        bool collide = (constraint->m_Flags & BULLET3D_CONSTRAINT_FLAG_COLLIDE_CONNECTED) != 0;
        // Bullet's second argument asks it to disable collisions between the linked bodies, which
        // is the opposite of the stored flag, hence the negation.
        constraint->m_World->addConstraint(constraint->m_Constraint, !collide);
        constraint->m_Flags |= BULLET3D_CONSTRAINT_FLAG_IN_WORLD;
    }

    // Takes the constraint out of the world but keeps both the record and the Bullet object, so it
    // can be added again later.
    void RemoveBullet3DConstraintFromWorld(Bullet3DConstraint* constraint)
    {
        if (!(constraint->m_Flags & BULLET3D_CONSTRAINT_FLAG_IN_WORLD) || !constraint->m_World || !constraint->m_Constraint)
            return;
        constraint->m_World->removeConstraint(constraint->m_Constraint);
        // Clears this one bit and leaves the others, such as the collide-connected choice, for the
        // next add. The cast brings the complement, computed as an int, back to the width of the
        // field.
        constraint->m_Flags &= (uint8_t)~BULLET3D_CONSTRAINT_FLAG_IN_WORLD;
    }

    // Body A has to be present in each record; body B may be null for a one-body constraint.
    void ActivateBullet3DConstraintBodies(const Bullet3DConstraint& constraint)
    {
        constraint.m_BodyA->activate(true);
        if (constraint.m_BodyB)
            constraint.m_BodyB->activate(true);
    }

    // ------------------------------------------------------------ records

    uint64_t AddBullet3DConstraint(lua_State* L, const Bullet3DConstraintBodies& bodies, btTypedConstraint* constraint,
                                   Bullet3DConstraintType type)
    {
        if (g_Constraints.m_LastIdentity == UINT64_MAX)
        {
            // Ownership passes to this function even when it fails. The constraint is deleted
            // before luaL_error, which does not return and would otherwise leak it.
            delete constraint;
            luaL_error(L, "The bullet3d constraint identity space is exhausted.");
        }
        GrowWhenFull(&g_Constraints.m_Constraints, CONSTRAINT_GROWTH_STEP);
        Bullet3DConstraint record;
        record.m_Constraint = constraint;
        record.m_World = bodies.m_World;
        record.m_CollisionWorld = bodies.m_CollisionWorld;
        record.m_BodyA = bodies.m_BodyA;
        record.m_BodyB = bodies.m_BodyB;
        record.m_Type = (uint8_t)type;
        // The in-world flag starts clear, or the add call below would take the constraint as
        // already added and skip it.
        record.m_Flags = bodies.m_CollideConnected ? (uint8_t)BULLET3D_CONSTRAINT_FLAG_COLLIDE_CONNECTED : (uint8_t)0;
        uint64_t identity = ++g_Constraints.m_LastIdentity;
        g_Constraints.m_Constraints.Put(identity, record);
        // Fetched back from the table because record is a local copy. The in-world flag has to be
        // set on the stored record, or a later destroy would not take the constraint out of the
        // world.
        Bullet3DConstraint* stored = g_Constraints.m_Constraints.Get(identity);
        AddBullet3DConstraintToWorld(stored);
        // A sleeping body would not react to its new constraint until something else woke it.
        ActivateBullet3DConstraintBodies(*stored);
        return identity;
    }

    // The order matters: out of the world first, so that Bullet does not step a freed constraint,
    // then the delete, and the record last, as both earlier steps read it. An unknown identity
    // does nothing.
    void DestroyBullet3DConstraint(uint64_t identity)
    {
        Bullet3DConstraint* record = g_Constraints.m_Constraints.Get(identity);
        if (!record)
            return;
        RemoveBullet3DConstraintFromWorld(record);
        delete record->m_Constraint;
        g_Constraints.m_Constraints.Erase(identity);
    }

    // Identities are collected before any is destroyed: the table must not
    // change while it is walked.
    typedef bool (*ConstraintFilter)(const Bullet3DConstraint& record, const void* subject);

    static void DestroyMatching(ConstraintFilter filter, const void* subject)
    {
        qeArray<uint64_t> doomed;
        qeHashTable<uint64_t, Bullet3DConstraint>::Iterator it = g_Constraints.m_Constraints.GetIterator();
        while (it.Next())
        {
            if (filter(it.GetValue(), subject))
                PushBullet3DListEntry(&doomed, it.GetKey());
        }
        for (uint32_t i = 0; i < doomed.Size(); ++i)
            DestroyBullet3DConstraint(doomed[i]);
    }

    // A null body would match the empty body B of one-body constraints, so
    // OnBullet3DConstraintBodyEnabled and OnBullet3DConstraintBodyDeleted both return on null
    // before using this.
    static bool UsesBody(const Bullet3DConstraint& record, const void* body)
    {
        return record.m_BodyA == body || record.m_BodyB == body;
    }

    static bool InWorld(const Bullet3DConstraint& record, const void* world) { return record.m_World == world; }

    static bool Always(const Bullet3DConstraint&, const void*) { return true; }

    // ------------------------------------------------------------ hooks

    void OnBullet3DConstraintBodyEnabled(btDiscreteDynamicsWorld* world, btCollisionObject* body, bool enabled)
    {
        if (!world || !body)
            return;
        // Overwriting a known key takes no new slot, so the table is grown for a new body alone.
        if (!g_BodyStates.Get(BodyKey(body)))
            GrowWhenFull(&g_BodyStates, BODY_STATE_GROWTH_STEP);
        Bullet3DBodyState state = { world, (uint8_t)enabled };
        // Stored before the walk, because CanAddBullet3DConstraint reads this table to decide
        // about each record.
        g_BodyStates.Put(BodyKey(body), state);
        qeHashTable<uint64_t, Bullet3DConstraint>::Iterator it = g_Constraints.m_Constraints.GetIterator();
        while (it.Next())
        {
            Bullet3DConstraint& record = it.GetValue();
            if (record.m_World != world || !UsesBody(record, body))
                continue;
            // One enabled body is not enough: if A is enabled while B is disabled, the constraint
            // stays out until the call for B. Both helpers skip a record that is already in the
            // wanted state, and they change its flags but not the table, so the walk stays valid.
            if (CanAddBullet3DConstraint(record))
                AddBullet3DConstraintToWorld(&record);
            else
                RemoveBullet3DConstraintFromWorld(&record);
        }
    }

    // Has to be called while the body still exists, because taking a constraint out of a Bullet
    // world also updates the bodies it links.
    void OnBullet3DConstraintBodyDeleted(btCollisionObject* body)
    {
        if (!body)
            return;
        DestroyMatching(UsesBody, body);
        // A state left behind would be taken for that of a later body allocated at the same
        // address.
        if (g_BodyStates.Get(BodyKey(body)))
            g_BodyStates.Erase(BodyKey(body));
    }

    void OnBullet3DConstraintWorldDeleted(btDiscreteDynamicsWorld* world)
    {
        if (!world)
            return;
        // Needs the world still alive, since each of its constraints that is inside gets removed
        // through it before being deleted.
        DestroyMatching(InWorld, world);
        // Keys are gathered first here too, because erasing during the walk would change the table
        // under the iterator.
        qeArray<uint64_t> doomed;
        qeHashTable<uint64_t, Bullet3DBodyState>::Iterator it = g_BodyStates.GetIterator();
        while (it.Next())
        {
            if (it.GetValue().m_World == world)
                PushBullet3DListEntry(&doomed, it.GetKey());
        }
        for (uint32_t i = 0; i < doomed.Size(); ++i)
            g_BodyStates.Erase(doomed[i]);
    }

    // Leaves m_LastIdentity as it is, so a handle from before the clear does not match a
    // constraint made after it.
    void ClearBullet3DConstraints()
    {
        // Has to come before Clear, which would drop the records without deleting the Bullet
        // constraints they own.
        DestroyMatching(Always, 0);
        g_ConstraintTypeHash = 0;
        g_Constraints.m_Constraints.Clear();
        g_BodyStates.Clear();
    }

    // ------------------------------------------------------------ handles and shared checks

    static const uint64_t* ToHandle(lua_State* L, int index)
    {
        return (const uint64_t*)qeScript::ToUserType(L, index, g_ConstraintTypeHash);
    }

    // Raises an error for another type of value and for a constraint that has ended, so the result
    // is not null. The pointer leads into the table: use it before a constraint is added or
    // destroyed.
    Bullet3DConstraint* CheckBullet3DConstraint(lua_State* L, int index)
    {
        const uint64_t* identity = (const uint64_t*)qeScript::CheckUserType(L, index, g_ConstraintTypeHash, CONSTRAINT_TYPE_MESSAGE);
        Bullet3DConstraint* record = g_Constraints.m_Constraints.Get(*identity);
        if (!record)
            luaL_error(L, "Invalid bullet3d constraint handle.");
        return record;
    }

    // Does not look the identity up, so the caller has to pass one that exists. The userdata holds
    // the number alone, and several handles may name the same constraint.
    void PushBullet3DConstraint(lua_State* L, uint64_t identity)
    {
        uint64_t* data = (uint64_t*)lua_newuserdata(L, sizeof(uint64_t));
        *data = identity;
        luaL_getmetatable(L, CONSTRAINT_TYPE_NAME);
        lua_setmetatable(L, -2);
    }

    // For functions that change a constraint. The test goes by the collision world, which is why
    // the record keeps that pointer next to the Bullet world.
    void CheckBullet3DConstraintUnlocked(lua_State* L, const Bullet3DConstraint& constraint)
    {
        if (IsBullet3DWorldStepping(constraint.m_CollisionWorld))
            luaL_error(L, "%s", LOCKED_MESSAGE);
    }

    // Stricter than lua_toboolean alone, which would take 0 or any string as true.
    bool CheckBullet3DBoolean(lua_State* L, int index, const char* name)
    {
        if (lua_type(L, index) != LUA_TBOOLEAN)
            luaL_error(L, "%s must be a boolean.", name);
        return lua_toboolean(L, index) != 0;
    }

    btVector3 CheckBullet3DDirection(lua_State* L, int index, const char* name)
    {
        btVector3 v = CheckBullet3DVector3(L, index, 1.0f, name);
        float length2 = v.length2();
        // Finite components can still overflow when squared: 1e20 gives an infinite length2 and is
        // refused. The negated comparison also catches NaN. A vector such as (0.0003, 0, 0) has a
        // length2 of 9e-8, below FLT_EPSILON, and counts as zero.
        if (!isfinite(length2) || !(length2 > FLT_EPSILON))
            luaL_error(L, "%s must be a finite, non-zero vector.", name);
        // Returns a unit vector: (0, 3, 4) has a length2 of 25 and becomes (0, 0.6, 0.8).
        return v / sqrtf(length2);
    }

    // ------------------------------------------------------------ creation: common arguments

    // The collision world behind a body's component, or null.
    static CollisionWorld* BodyCollisionWorld(const btRigidBody* body)
    {
        qeGameObject::HInstance owner = GetBullet3DObjectOwner(body);
        return owner ? GetBullet3DCollectionWorld(qeGameObject::GetInstanceCollection(owner)) : 0;
    }

    // Reads arguments 1 to 3 and leaves the stack as it was. The creators call it before they
    // allocate, so its errors leave nothing to free. For a one-body constraint, argument 2 has to
    // be nil and not left out, because the options table is expected third.
    Bullet3DConstraintBodies CheckBullet3DConstraintBodies(lua_State* L, bool body_b_required)
    {
        Bullet3DConstraintBodies bodies;
        bodies.m_BodyA = CheckBullet3DRigidBody(L, 1);
        bodies.m_BodyB = lua_isnoneornil(L, 2) ? 0 : CheckBullet3DRigidBody(L, 2);
        luaL_checktype(L, 3, LUA_TTABLE);
        if (body_b_required && !bodies.m_BodyB)
            luaL_error(L, "body_b is required for this constraint type.");
        // Body A is a checked, non-null body, so a missing body B does not trip this test.
        if (bodies.m_BodyB == bodies.m_BodyA)
            luaL_error(L, "body_a and body_b must be different rigid bodies.");
        bodies.m_CollisionWorld = BodyCollisionWorld(bodies.m_BodyA);
        bodies.m_World = bodies.m_CollisionWorld ? GetBullet3DDynamicsWorld(bodies.m_CollisionWorld) : 0;
        if (!bodies.m_World)
            luaL_error(L, "body_a does not belong to a live bullet3d world.");
        // Body A's collision world is known to be non-null here, so a body B without an owner,
        // which gives null, is refused as well.
        if (bodies.m_BodyB && BodyCollisionWorld(bodies.m_BodyB) != bodies.m_CollisionWorld)
            luaL_error(L, "Constraints can only connect bodies in the same bullet3d world.");
        if (IsBullet3DWorldStepping(bodies.m_CollisionWorld))
            luaL_error(L, "%s", LOCKED_MESSAGE);
        // Without the option, linked bodies do not collide with each other.
        bodies.m_CollideConnected = false;
        lua_getfield(L, 3, "collide_connected");
        if (!lua_isnil(L, -1))
            bodies.m_CollideConnected = CheckBullet3DBoolean(L, -1, "collide_connected");
        lua_pop(L, 1);
        // Tracking waits until all the checks have passed, so a refused call leaves no state
        // behind. A null body B is ignored by the callee.
        TrackBullet3DBody(bodies.m_World, bodies.m_BodyA);
        TrackBullet3DBody(bodies.m_World, bodies.m_BodyB);
        return bodies;
    }

    // ------------------------------------------------------------ creation: options (argument 3)

    // Pushes the option's value; false, with nothing pushed, when it is absent.
    static bool PushOption(lua_State* L, const char* key)
    {
        // Just nil counts as absent. An option set to false is pushed and returns true, so an
        // explicit false is not replaced by a default. On true, the caller has one value to pop.
        lua_getfield(L, 3, key);
        if (!lua_isnil(L, -1))
            return true;
        lua_pop(L, 1);
        return false;
    }

    static void PushRequiredOption(lua_State* L, const char* key)
    {
        if (!PushOption(L, key))
            luaL_error(L, "Missing required field '%s'.", key);
    }

    static btVector3 RequiredVector(lua_State* L, const char* key, float factor)
    {
        PushRequiredOption(L, key);
        // lua_gettop gives the value's absolute index, which stays right even if the helper pushes
        // something of its own.
        btVector3 value = CheckBullet3DVector3(L, lua_gettop(L), factor, key);
        lua_pop(L, 1);
        return value;
    }

    // Positions are lengths and take the physics scale, whereas RequiredDirection reads its vector
    // unscaled and normalises it.
    static btVector3 RequiredPosition(lua_State* L, const char* key)
    {
        return RequiredVector(L, key, GetBullet3DPhysicsScale());
    }

    static btVector3 RequiredDirection(lua_State* L, const char* key)
    {
        PushRequiredOption(L, key);
        btVector3 value = CheckBullet3DDirection(L, lua_gettop(L), key);
        lua_pop(L, 1);
        return value;
    }

    static btTransform RequiredFrame(lua_State* L, const char* position_key, const char* rotation_key)
    {
        btVector3 position = RequiredPosition(L, position_key);
        PushRequiredOption(L, rotation_key);
        btQuaternion rotation = CheckBullet3DQuat(L, lua_gettop(L), rotation_key);
        lua_pop(L, 1);
        // Bullet's constructor takes the rotation first. Only the position has been scaled.
        return btTransform(rotation, position);
    }

    static btTransform FrameA(lua_State* L) { return RequiredFrame(L, "frame_a_position", "frame_a_rotation"); }
    static btTransform FrameB(lua_State* L) { return RequiredFrame(L, "frame_b_position", "frame_b_rotation"); }

    static bool OptionalBoolean(lua_State* L, const char* key, bool default_value)
    {
        if (!PushOption(L, key))
            return default_value;
        bool value = CheckBullet3DBoolean(L, lua_gettop(L), key);
        lua_pop(L, 1);
        return value;
    }

    // Options the bundled solver cannot honour are refused rather than ignored.
    static void RefuseOption(lua_State* L, const char* key, const char* word)
    {
        if (PushOption(L, key))
            luaL_error(L, "Field '%s' is ineffective for %s constraints with the bundled Bullet solver.", key, word);
    }

    // Hands the constraint over to the records and pushes its handle. For angular_only, a positive
    // value sets the flag, while 0 and the default of -1 leave it clear.
    static int PushNewConstraint(lua_State* L, const Bullet3DConstraintBodies& bodies, btTypedConstraint* constraint,
                                 Bullet3DConstraintType type, int8_t angular_only = -1)
    {
        uint64_t identity = AddBullet3DConstraint(L, bodies, constraint, type);
        // AddBullet3DConstraint returns an identity and not a pointer, so the stored record is
        // looked up to set its flag.
        if (angular_only > 0)
            g_Constraints.m_Constraints.Get(identity)->m_Flags |= BULLET3D_CONSTRAINT_FLAG_ANGULAR_ONLY;
        PushBullet3DConstraint(L, identity);
        return 1;
    }

    // ------------------------------------------------------------ creators

    static int CreatePointToPoint(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraintBodies bodies = CheckBullet3DConstraintBodies(L, false);
        // Options are read before the constraint is allocated, here and in the other creators. A
        // bad option raises an error that does not return, and an object created earlier would
        // leak.
        btVector3 pivot_a = RequiredPosition(L, "pivot_a");
        btPoint2PointConstraint* constraint;
        if (bodies.m_BodyB)
        {
            btVector3 pivot_b = RequiredPosition(L, "pivot_b");
            constraint = new btPoint2PointConstraint(*bodies.m_BodyA, *bodies.m_BodyB, pivot_a, pivot_b);
        }
        else
        {
            // With one body, pivot_b is a point in world space and may be left out. The body is
            // then pinned where it is: an unrotated body at (5, 0, 0) with pivot_a (0, 1, 0) is
            // anchored at (5, 1, 0).
            bool has_pivot_b = PushOption(L, "pivot_b");
            btVector3 pivot_b(0.0f, 0.0f, 0.0f);
            if (has_pivot_b)
            {
                pivot_b = CheckBullet3DVector3(L, lua_gettop(L), GetBullet3DPhysicsScale(), "pivot_b");
                lua_pop(L, 1);
            }
            // Bullet anchors the world side at pivot A's current world position.
            constraint = new btPoint2PointConstraint(*bodies.m_BodyA, pivot_a);
            if (has_pivot_b)
                constraint->setPivotB(pivot_b);
        }
        QE_BULLET3D_RETURN(PushNewConstraint(L, bodies, constraint, BULLET3D_CONSTRAINT_TYPE_POINT_TO_POINT));
    }

    static int CreateHinge(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraintBodies bodies = CheckBullet3DConstraintBodies(L, false);
        btTransform frame_a = FrameA(L);
        // Without body B the identity is just a filler that the one-body branch does not read, and
        // a frame_b in the options is not looked at.
        btTransform frame_b = bodies.m_BodyB ? FrameB(L) : btTransform::getIdentity();
        bool use_reference_frame_a = OptionalBoolean(L, "use_reference_frame_a", false);
        bool angular_only = OptionalBoolean(L, "angular_only", false);
        btHingeConstraint* constraint;
        if (bodies.m_BodyB)
            constraint = new btHingeConstraint(*bodies.m_BodyA, *bodies.m_BodyB, frame_a, frame_b, use_reference_frame_a);
        else
        {
            // Bullet's one-body hinge only places the world frame's origin;
            // its rotation must match too, or the body jumps when it starts.
            constraint = new btHingeConstraint(*bodies.m_BodyA, frame_a, use_reference_frame_a);
            // Carries frame A into world space at the body's present pose. A body at (10, 0, 0)
            // turned 90 degrees about z, with a frame origin of (1, 0, 0), gets its world frame at
            // (10, 1, 0) with the same turn included.
            constraint->getBFrame() = bodies.m_BodyA->getCenterOfMassTransform() * frame_a;
        }
        // Set on the Bullet object here and noted in the record by PushNewConstraint; the two have
        // to agree.
        constraint->setAngularOnly(angular_only);
        QE_BULLET3D_RETURN(PushNewConstraint(L, bodies, constraint, BULLET3D_CONSTRAINT_TYPE_HINGE, angular_only ? 1 : 0));
    }

    static int CreateConeTwist(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraintBodies bodies = CheckBullet3DConstraintBodies(L, false);
        btTransform frame_a = FrameA(L);
        btTransform frame_b = bodies.m_BodyB ? FrameB(L) : btTransform::getIdentity();
        bool angular_only = OptionalBoolean(L, "angular_only", false);
        btConeTwistConstraint* constraint;
        if (bodies.m_BodyB)
            constraint = new btConeTwistConstraint(*bodies.m_BodyA, *bodies.m_BodyB, frame_a, frame_b);
        else
        {
            constraint = new btConeTwistConstraint(*bodies.m_BodyA, frame_a);
            // The world-side frame is the same product as for the hinge, so both frames coincide
            // at the start and the body is not pulled away.
            constraint->setFrames(frame_a, bodies.m_BodyA->getCenterOfMassTransform() * frame_a);
        }
        // Starts the motor target at the identity rotation, so a motor enabled before a script
        // sets a target aims at aligned frames.
        constraint->setMotorTargetInConstraintSpace(btQuaternion(0.0f, 0.0f, 0.0f, 1.0f));
        constraint->setAngularOnly(angular_only);
        QE_BULLET3D_RETURN(PushNewConstraint(L, bodies, constraint, BULLET3D_CONSTRAINT_TYPE_CONE_TWIST, angular_only ? 1 : 0));
    }

    static int CreateGeneric6Dof(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraintBodies bodies = CheckBullet3DConstraintBodies(L, false);
        btTransform frame_a = FrameA(L);
        btTransform frame_b = bodies.m_BodyB ? FrameB(L) : btTransform::getIdentity();
        // Refused before the constraint is allocated, since the error does not return. Both
        // constructor calls below pass a fixed true for this setting.
        RefuseOption(L, "use_linear_reference_frame_a", "generic 6-DOF");
        btGeneric6DofConstraint* constraint;
        if (bodies.m_BodyB)
            constraint = new btGeneric6DofConstraint(*bodies.m_BodyA, *bodies.m_BodyB, frame_a, frame_b, true);
        else
            // Bullet's one-body form takes the body as its body B, so its
            // frames are the script's swapped; the frame accessors swap back.
            constraint = new btGeneric6DofConstraint(*bodies.m_BodyA, frame_a, true);
        QE_BULLET3D_RETURN(PushNewConstraint(L, bodies, constraint, BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF));
    }

    static int CreateGeneric6DofSpring(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        // Body B is required here, so frame B is read without a condition and there is no one-body
        // branch.
        Bullet3DConstraintBodies bodies = CheckBullet3DConstraintBodies(L, true);
        btTransform frame_a = FrameA(L);
        btTransform frame_b = FrameB(L);
        RefuseOption(L, "use_linear_reference_frame_a", "generic spring 6-DOF");
        btGeneric6DofSpringConstraint* constraint =
            new btGeneric6DofSpringConstraint(*bodies.m_BodyA, *bodies.m_BodyB, frame_a, frame_b, true);
        // Angular damping crosses the border scaled like a torque, so a
        // script's default of 1 is 1/s² here.
        float inverse = GetBullet3DInversePhysicsScale();
        // Axes 3 to 5 are the angular ones; the linear axes 0 to 2 keep Bullet's own default. With
        // a physics scale of 0.1 the inverse is 10, and each angular axis gets a damping of 100.
        for (int axis = 3; axis < 6; ++axis)
            constraint->setDamping(axis, inverse * inverse);
        QE_BULLET3D_RETURN(PushNewConstraint(L, bodies, constraint, BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF_SPRING));
    }

    static int CreateSlider(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraintBodies bodies = CheckBullet3DConstraintBodies(L, false);
        btTransform frame_a = FrameA(L);
        btTransform frame_b = bodies.m_BodyB ? FrameB(L) : btTransform::getIdentity();
        // Defaults to true, unlike the hinge's use_reference_frame_a. In the one-body form that
        // default reaches Bullet as false.
        bool use_linear_reference_frame_a = OptionalBoolean(L, "use_linear_reference_frame_a", true);
        btSliderConstraint* constraint;
        if (bodies.m_BodyB)
            constraint = new btSliderConstraint(*bodies.m_BodyA, *bodies.m_BodyB, frame_a, frame_b, use_linear_reference_frame_a);
        else
            // The one-body form swaps the bodies, and with them the meaning of the flag.
            constraint = new btSliderConstraint(*bodies.m_BodyA, frame_a, !use_linear_reference_frame_a);
        QE_BULLET3D_RETURN(PushNewConstraint(L, bodies, constraint, BULLET3D_CONSTRAINT_TYPE_SLIDER));
    }

    // The world-space anchor and the two orthogonal axes of universal and hinge2 constraints.
    static void AnchorAndAxes(lua_State* L, btVector3* anchor, btVector3* axis1, btVector3* axis2)
    {
        *anchor = RequiredPosition(L, "anchor");
        *axis1 = RequiredDirection(L, "axis1");
        *axis2 = RequiredDirection(L, "axis2");
        // Both axes are unit vectors, so the dot product is the cosine of their angle, and the
        // limit allows about 0.006 degrees away from a right angle. The axes (1, 0, 0) and (0.01,
        // 1, 0) give about 0.01 and are refused.
        if (fabsf(axis1->dot(*axis2)) > 0.0001f)
            luaL_error(L, "axis1 and axis2 must be orthogonal.");
    }

    static int CreateUniversal(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraintBodies bodies = CheckBullet3DConstraintBodies(L, true);
        btVector3 anchor, axis1, axis2;
        AnchorAndAxes(L, &anchor, &axis1, &axis2);
        // Bullet derives both body frames from this world-space anchor and the axes at the bodies'
        // current poses, so the bodies have to be in place before the call.
        btUniversalConstraint* constraint = new btUniversalConstraint(*bodies.m_BodyA, *bodies.m_BodyB, anchor, axis1, axis2);
        QE_BULLET3D_RETURN(PushNewConstraint(L, bodies, constraint, BULLET3D_CONSTRAINT_TYPE_UNIVERSAL));
    }

    static int CreateHinge2(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraintBodies bodies = CheckBullet3DConstraintBodies(L, true);
        btVector3 anchor, axis1, axis2;
        AnchorAndAxes(L, &anchor, &axis1, &axis2);
        btHinge2Constraint* constraint = new btHinge2Constraint(*bodies.m_BodyA, *bodies.m_BodyB, anchor, axis1, axis2);
        // Bullet's suspension travel is one Bullet unit each way; scripts mean one game unit.
        float scale = GetBullet3DPhysicsScale();
        // Axis 2 is the linear z axis, along which the suspension moves. With a physics scale of
        // 0.1 the travel becomes -0.1 to 0.1 in Bullet units.
        constraint->setLimit(2, -scale, scale);
        QE_BULLET3D_RETURN(PushNewConstraint(L, bodies, constraint, BULLET3D_CONSTRAINT_TYPE_HINGE2));
    }

    // ------------------------------------------------------------ type-independent functions

    static int IsValid(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        const uint64_t* identity = ToHandle(L, 1);
        // False both for a value that is not a constraint handle and for a constraint that has
        // ended; neither raises an error.
        lua_pushboolean(L, identity && g_Constraints.m_Constraints.Get(*identity) != 0);
        QE_BULLET3D_RETURN(1);
    }

    // Active means being inside the Bullet world, not that the bodies are awake. A valid
    // constraint with a disabled body gives false.
    static int IsActive(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushboolean(L, (CheckBullet3DConstraint(L, 1)->m_Flags & BULLET3D_CONSTRAINT_FLAG_IN_WORLD) != 0);
        QE_BULLET3D_RETURN(1);
    }

    static int Destroy(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        // The handle is validated first and the stepping world refused next, so nothing is freed
        // while Bullet may be iterating over its constraints.
        CheckBullet3DConstraintUnlocked(L, *CheckBullet3DConstraint(L, 1));
        // The argument has just passed CheckBullet3DConstraint, so reading it again as a handle
        // does not give null.
        DestroyBullet3DConstraint(*ToHandle(L, 1));
        QE_BULLET3D_RETURN(0);
    }

    static int GetType(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushinteger(L, CheckBullet3DConstraint(L, 1)->m_Type);
        QE_BULLET3D_RETURN(1);
    }

    static int GetTypeName(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushstring(L, GetBullet3DConstraintTypeName(CheckBullet3DConstraint(L, 1)->m_Type));
        QE_BULLET3D_RETURN(1);
    }

    // Gives nil for the world side of a one-body constraint and for a body whose owner cannot be
    // found. Otherwise the handle shares its identity with other handles to the same live body.
    static void PushBody(lua_State* L, btRigidBody* body)
    {
        qeGameObject::HInstance owner = body ? GetBullet3DObjectOwner(body) : 0;
        if (owner)
            PushBullet3DCollisionObject(L, body, owner);
        else
            lua_pushnil(L);
    }

    static int GetBodyA(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        PushBody(L, CheckBullet3DConstraint(L, 1)->m_BodyA);
        QE_BULLET3D_RETURN(1);
    }

    static int GetBodyB(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        PushBody(L, CheckBullet3DConstraint(L, 1)->m_BodyB);
        QE_BULLET3D_RETURN(1);
    }

    static int GetWorld(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DConstraint(L, 1);
        PushBullet3DWorld(L, record->m_World, record->m_CollisionWorld);
        QE_BULLET3D_RETURN(1);
    }

    static int GetCollideConnected(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushboolean(L, (CheckBullet3DConstraint(L, 1)->m_Flags & BULLET3D_CONSTRAINT_FLAG_COLLIDE_CONNECTED) != 0);
        QE_BULLET3D_RETURN(1);
    }

    // Needs a live constraint: tostring on a destroyed one raises the invalid handle error.
    static int ToString(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        Bullet3DConstraint* record = CheckBullet3DConstraint(L, 1);
        lua_pushfstring(L, "Bullet3D.%s(%s) = %p", CONSTRAINT_TYPE_NAME, GetBullet3DConstraintTypeName(record->m_Type),
                        (void*)record->m_Constraint);
        QE_BULLET3D_RETURN(1);
    }

    // Compares identities without looking them up, so handles to one destroyed constraint still
    // compare equal.
    static int Eq(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        const uint64_t* a = ToHandle(L, 1);
        const uint64_t* b = ToHandle(L, 2);
        lua_pushboolean(L, a && b && *a == *b);
        QE_BULLET3D_RETURN(1);
    }

    // ------------------------------------------------------------ registration

    static const luaL_Reg CONSTRAINT_META[] = {
        { "__tostring", ToString },
        { "__eq", Eq },
        { 0, 0 },
    };

    // The Lua names of the module, ended by the null pair. The creators and handle functions are
    // defined above, while the Bullet3DConstraint entries come from the included headers.
    static const luaL_Reg CONSTRAINT_FUNCTIONS[] = {
        // creation
        { "create_point_to_point", CreatePointToPoint },
        { "create_hinge", CreateHinge },
        { "create_cone_twist", CreateConeTwist },
        { "create_generic_6dof", CreateGeneric6Dof },
        { "create_generic_6dof_spring", CreateGeneric6DofSpring },
        { "create_slider", CreateSlider },
        { "create_universal", CreateUniversal },
        { "create_hinge2", CreateHinge2 },
        // handles
        { "is_valid", IsValid },
        { "is_active", IsActive },
        { "destroy", Destroy },
        { "get_type", GetType },
        { "get_type_name", GetTypeName },
        { "get_body_a", GetBodyA },
        { "get_body_b", GetBodyB },
        { "get_world", GetWorld },
        { "get_collide_connected", GetCollideConnected },
        // frames, pivots, hinge and cone twist
        { "get_pivots", Bullet3DConstraintGetPivots },
        { "set_pivots", Bullet3DConstraintSetPivots },
        { "get_frame_a", Bullet3DConstraintGetFrameA },
        { "get_frame_b", Bullet3DConstraintGetFrameB },
        { "set_frame_a", Bullet3DConstraintSetFrameA },
        { "set_frame_b", Bullet3DConstraintSetFrameB },
        { "is_angular_only", Bullet3DConstraintIsAngularOnly },
        { "set_angular_only", Bullet3DConstraintSetAngularOnly },
        { "get_hinge_angle", Bullet3DConstraintGetHingeAngle },
        { "get_hinge_limits", Bullet3DConstraintGetHingeLimits },
        { "set_hinge_limits", Bullet3DConstraintSetHingeLimits },
        { "get_hinge_motor", Bullet3DConstraintGetHingeMotor },
        { "set_hinge_motor", Bullet3DConstraintSetHingeMotor },
        { "set_hinge_motor_target", Bullet3DConstraintSetHingeMotorTarget },
        { "set_hinge_axis", Bullet3DConstraintSetHingeAxis },
        { "get_cone_twist_limits", Bullet3DConstraintGetConeTwistLimits },
        { "set_cone_twist_limits", Bullet3DConstraintSetConeTwistLimits },
        { "get_twist_angle", Bullet3DConstraintGetTwistAngle },
        { "is_past_swing_limit", Bullet3DConstraintIsPastSwingLimit },
        { "enable_cone_twist_motor", Bullet3DConstraintEnableConeTwistMotor },
        { "set_cone_twist_motor_target", Bullet3DConstraintSetConeTwistMotorTarget },
        // 6-DOF, spring, slider, universal and hinge2
        { "get_limit", Bullet3DConstraintGetLimit },
        { "set_limit", Bullet3DConstraintSetLimit },
        { "is_limited", Bullet3DConstraintIsLimited },
        { "get_6dof_axis", Bullet3DConstraintGet6DofAxis },
        { "get_6dof_angle", Bullet3DConstraintGet6DofAngle },
        { "get_6dof_position", Bullet3DConstraintGet6DofPosition },
        { "get_6dof_motor", Bullet3DConstraintGet6DofMotor },
        { "set_6dof_motor", Bullet3DConstraintSet6DofMotor },
        { "enable_spring", Bullet3DConstraintEnableSpring },
        { "set_spring_stiffness", Bullet3DConstraintSetSpringStiffness },
        { "set_spring_damping", Bullet3DConstraintSetSpringDamping },
        { "set_spring_equilibrium_point", Bullet3DConstraintSetSpringEquilibriumPoint },
        { "get_slider_limits", Bullet3DConstraintGetSliderLimits },
        { "set_slider_limits", Bullet3DConstraintSetSliderLimits },
        { "get_slider_position", Bullet3DConstraintGetSliderPosition },
        { "get_slider_motor", Bullet3DConstraintGetSliderMotor },
        { "set_slider_motor", Bullet3DConstraintSetSliderMotor },
        { "get_use_linear_reference_frame_a", Bullet3DConstraintGetUseLinearReferenceFrameA },
        { "get_anchors", Bullet3DConstraintGetAnchors },
        { "get_axes", Bullet3DConstraintGetAxes },
        { "get_angles", Bullet3DConstraintGetAngles },
        { 0, 0 },
    };

    // Expects the parent table on top of the stack and leaves the stack as found: lua_setfield
    // pops the finished function table into the parent's "constraint" field.
    void RegisterBullet3DConstraintModule(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        // Has to be stored before a handle is checked. The name is the same one
        // PushBullet3DConstraint uses to find the metatable.
        g_ConstraintTypeHash = qeScript::RegisterUserType(L, CONSTRAINT_TYPE_NAME, 0, CONSTRAINT_META);
        PushBullet3DFunctionTable(L, CONSTRAINT_FUNCTIONS);
        static const Bullet3DIntegerConstant CONSTANTS[] = {
            { "CONSTRAINT_TYPE_POINT_TO_POINT", BULLET3D_CONSTRAINT_TYPE_POINT_TO_POINT },
            { "CONSTRAINT_TYPE_HINGE", BULLET3D_CONSTRAINT_TYPE_HINGE },
            { "CONSTRAINT_TYPE_CONE_TWIST", BULLET3D_CONSTRAINT_TYPE_CONE_TWIST },
            { "CONSTRAINT_TYPE_GENERIC_6DOF", BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF },
            { "CONSTRAINT_TYPE_GENERIC_6DOF_SPRING", BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF_SPRING },
            { "CONSTRAINT_TYPE_SLIDER", BULLET3D_CONSTRAINT_TYPE_SLIDER },
            { "CONSTRAINT_TYPE_UNIVERSAL", BULLET3D_CONSTRAINT_TYPE_UNIVERSAL },
            { "CONSTRAINT_TYPE_HINGE2", BULLET3D_CONSTRAINT_TYPE_HINGE2 },
        };
        // Scripts can compare the result of get_type with these values, as both come from the same
        // enum.
        SetBullet3DIntegerConstants(L, CONSTANTS, sizeof(CONSTANTS) / sizeof(CONSTANTS[0]));
        lua_setfield(L, -2, "constraint");
    }
}
