// "bullet3d.constraint" handles, lifetime and creation over the bullet3d test
// game: three dynamic boxes a, b and d in one collection (joints.collection),
// a second collection with its own world (bodies.collection), components
// switched and deleted through messages and the game-object system.
#include "test_bullet3d_script.h"

#include <math.h>
#include <stdint.h>

#include <qesdk/gamesys/physics_component.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>

#include "gamesys/scripts/bullet3d/script_bullet3d_constraint.h"

namespace
{
    using namespace qeGameSystemTest;
    using namespace qeGameSystem;

    // Lua helpers the cases share: frame options for both bodies and a
    // pcall that keeps the error text without its position.
    static const char* const LUA_HELPERS =
        "c = bullet3d.constraint co = bullet3d.collision_object "
        "function frames(extra) local t = { frame_a_position = vmath.vector3(0, 1, 0), frame_a_rotation = vmath.quat(), "
        "  frame_b_position = vmath.vector3(0, -1, 0), frame_b_rotation = vmath.quat() } "
        "  for k, v in pairs(extra or {}) do t[k] = v end return t end "
        "function axes(extra) local t = { anchor = vmath.vector3(1, 3.5, 3), axis1 = vmath.vector3(0, 1, 0), axis2 = vmath.vector3(1, 0, 0) } "
        "  for k, v in pairs(extra or {}) do t[k] = v end return t end "
        "function err(f, ...) local ok, e = pcall(f, ...) assert(not ok, 'no error') return (tostring(e):gsub('^[^:]*:%d+: ', '')) end ";

    // Fixture for the cases that need a running module. Start brings up the 3D physics module, the
    // joints collection and the Lua helpers. The other methods cross between the Lua globals and
    // the Bullet objects behind them, so a case can act through one side and check the other.
    class Bullet3DConstraintTest : public Bullet3DTest
    {
    protected:
        // The first call of a case, since Lua, the collection and its world are not ready before
        // it. A null settings pointer keeps the default configuration; the scale test passes its
        // own text.
        void Start(const char* settings = 0)
        {
            StartModule(PHYSICS_TYPE_3D, settings);
            // A fatal assertion inside StartModule leaves only StartModule, so the failure has to
            // be asked for here or loading would go on without a working module.
            if (HasFatalFailure())
                return;
            // The collection reports through the Lua globals joints_ok and joints_error, so a
            // problem in its script shows up as the text of the next assertion. The helpers come
            // last because they read the bullet3d table as they are run.
            LoadAndInit("/bullet3d/joints.collectionc");
            ASSERT_EQ("", Run("assert(joints_ok, joints_error)"));
            ASSERT_EQ("", Run(LUA_HELPERS));
        }

        // The release needs m_Factory, so it comes before the base class tears down. Only the
        // second collection is handled here; a case that never called LoadOther has nothing to
        // release.
        void TearDown() override
        {
            if (m_Other)
                qeResource::Release(m_Factory, m_Other);
            Bullet3DTest::TearDown();
        }

        // A second collection, with a world of its own.
        void LoadOther()
        {
            // Get takes a reference that m_Other then owns until TearDown. The bodies_ok check
            // mirrors the one for the joints collection in Start.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/bullet3d/bodies.collectionc", &m_Other));
            ASSERT_TRUE(qeGameObject::Init(GetResourceCollection(m_Other)));
            ASSERT_EQ("", Run("assert(bodies_ok, bodies_error)"));
        }

        // Sends "enable" or "disable" to the body of game object `id` and dispatches it.
        void Switch(const char* id, bool enabled)
        {
            // The URL is cleared first so that no field is left with stack garbage; then socket,
            // path and fragment are filled in. The fragment is fixed to "body", so a game object
            // passed here must have a component of that name.
            qeMessage::URL receiver;
            qeMessage::ClearURL(&receiver);
            receiver.m_Socket = qeGameObject::GetCollectionSocket(m_Collection);
            receiver.m_Path = qeHashString64(id);
            receiver.m_Fragment = qeHashString64("body");
            ASSERT_EQ(qeMessage::RESULT_OK,
                      qeMessage::Post(0, &receiver, qeHashString64(enabled ? "enable" : "disable"), 0, 0, 0, 0, 0, 0));
            // Post only queues the message. Dispatching the collection's socket at once delivers
            // it, so the body has been switched by the time this method returns and the caller can
            // check the constraints directly.
            uint64_t socket = receiver.m_Socket;
            ASSERT_TRUE(qeGameObject::DispatchCollectionMessages(m_Collection, &socket, 1));
        }

        // Fetches the Bullet body behind a Lua global such as "a". The result is null for a
        // collision object that is not a rigid body, which is why callers assert on it before use.
        // The pointer is borrowed and ends with the game object.
        btRigidBody* Body(const char* global)
        {
            // The global is popped again before returning, so the Lua stack is left as it was
            // found.
            lua_getglobal(L, global);
            btCollisionObject* object = ToBullet3DCollisionObject(L, -1);
            lua_pop(L, 1);
            return object ? btRigidBody::upcast(object) : 0;
        }

        // Looks the world up anew on each call, so after a collection has been reloaded it gives
        // the new world and not a remembered pointer.
        btDiscreteDynamicsWorld* Dynamics() { return GetBullet3DDynamicsWorld(GetBullet3DCollectionWorld(m_Collection)); }

        // The record of the newest constraint.
        Bullet3DConstraint* Newest()
        {
            // Identities are handed out in rising order, so the last one given belongs to the
            // newest constraint. Get returns null when that identity has no entry, and so this is
            // meant to be called right after a creation. Fetch the record again after the next
            // creation instead of holding on to it.
            Bullet3DConstraintIdentities& identities = GetBullet3DConstraintIdentities();
            return identities.m_Constraints.Get(identities.m_LastIdentity);
        }

        // Resource reference to the second collection, null unless LoadOther succeeded.
        void* m_Other = 0;
    };

    // Compares by distance, not by component. The default tolerance fits values that were only
    // converted or transformed; after simulated steps a wider one has to be passed.
    static bool Near(const btVector3& a, const btVector3& b, float tolerance = 1e-4f) { return (a - b).length() < tolerance; }

    // Whether two transforms turn the same way (q and -q alike).
    static bool SameRotation(const btTransform& a, const btTransform& b)
    {
        btQuaternion qa, qb;
        a.getBasis().getRotation(qa);
        b.getBasis().getRotation(qb);
        // The dot product of two unit quaternions is the cosine of half the angle between them,
        // and its sign flips between q and -q, hence fabsf. A limit of 0.9999 allows a half angle
        // of about 0.014 radians, so the rotations may differ by roughly 1.6 degrees.
        return fabsf(qa.dot(qb)) > 0.9999f;
    }

    TEST(Bullet3DConstraintTypes, EveryTypeHasItsName)
    {
        // Indexed by type number, with "unknown" on both sides of the real types. The loop reads
        // indices 0 to BULLET3D_CONSTRAINT_TYPE_COUNT + 1, so with eight types it needs exactly
        // these ten entries. A new type needs its name added before the last entry.
        const char* const names[] = { "unknown", "point_to_point", "hinge", "cone_twist", "generic_6dof", "generic_6dof_spring",
                                      "slider", "universal", "hinge2", "unknown" };
        for (uint32_t type = 0; type <= BULLET3D_CONSTRAINT_TYPE_COUNT + 1; ++type)
            EXPECT_STREQ(names[type], GetBullet3DConstraintTypeName(type)) << type;
        // A value far past the count must also fall back to "unknown" and not index beyond the
        // names.
        EXPECT_STREQ("unknown", GetBullet3DConstraintTypeName(255));
    }

    // ------------------------------------------------------------ handles and lifetime

    TEST_F(Bullet3DConstraintTest, HandlesOfEveryType)
    {
        Start();
        // These numbers are visible to game scripts, so they are pinned as literals. The table
        // below relies on the same order.
        EXPECT_EQ("", Run("assert(c.CONSTRAINT_TYPE_POINT_TO_POINT == 1 and c.CONSTRAINT_TYPE_HINGE == 2 and c.CONSTRAINT_TYPE_CONE_TWIST == 3) "
                          "assert(c.CONSTRAINT_TYPE_GENERIC_6DOF == 4 and c.CONSTRAINT_TYPE_GENERIC_6DOF_SPRING == 5) "
                          "assert(c.CONSTRAINT_TYPE_SLIDER == 6 and c.CONSTRAINT_TYPE_UNIVERSAL == 7 and c.CONSTRAINT_TYPE_HINGE2 == 8)"));
        // One row for each type, in the order of the type numbers: the row's position is the
        // expected value of get_type, so rows cannot be rearranged freely.
        const struct
        {
            const char* m_Create;
            const char* m_Name;
        } cases[] = {
            { "c.create_point_to_point(a, b, { pivot_a = vmath.vector3(0, 1, 0), pivot_b = vmath.vector3(0, -2, 0) })", "point_to_point" },
            { "c.create_hinge(a, b, frames())", "hinge" },
            { "c.create_cone_twist(a, b, frames())", "cone_twist" },
            { "c.create_generic_6dof(a, b, frames())", "generic_6dof" },
            { "c.create_generic_6dof_spring(a, b, frames())", "generic_6dof_spring" },
            { "c.create_slider(a, b, frames())", "slider" },
            { "c.create_universal(a, b, axes())", "universal" },
            { "c.create_hinge2(a, b, axes())", "hinge2" },
        };
        // Raised at the top of the loop, so the first row is checked as type 1 and the last as
        // type 8.
        int type = 0;
        for (const auto& k : cases)
        {
            ++type;
            // The checks run as one Lua chunk for each row. The handle is local to the chunk, so
            // it is also stored in the global table handles, which the later comparisons and the
            // stale handle checks go through. The match pattern pins the printed form: the type
            // name in brackets, then a hexadecimal number.
            std::string code = std::string("local h = ") + k.m_Create + " "
                               "assert(c.is_valid(h) and c.is_active(h)) "
                               "assert(c.get_type(h) == " + std::to_string(type) + " and c.get_type_name(h) == '" + k.m_Name + "') "
                               "assert(c.get_body_a(h) == a and c.get_body_b(h) == b) "
                               "local w = c.get_world(h) assert(bullet3d.world.is_valid(w) and w == bullet3d.rigid_body.get_world(a)) "
                               "assert(not c.get_collide_connected(h)) "
                               "assert(tostring(h):match('^Bullet3D%.bullet3d_constraint%(" + k.m_Name + "%) = 0x%x+$'), tostring(h)) "
                               "handles = handles or {} handles[#handles + 1] = h";
            EXPECT_EQ("", Run(code)) << k.m_Create;
            // Fatal on purpose, because the two lines after it read through the record.
            ASSERT_NE(nullptr, Newest());
            EXPECT_EQ(type, Newest()->m_Type);
            EXPECT_NE(nullptr, Newest()->m_Constraint);
        }
        // All eight join the same pair a and b: several constraints may exist between two bodies
        // at once.
        EXPECT_EQ(8, Dynamics()->getNumConstraints());
        // No two creations compare equal; a handle equals itself even once stale.
        EXPECT_EQ("", Run("for i = 1, #handles do for j = 1, #handles do assert((handles[i] == handles[j]) == (i == j)) end end "
                          "local h = handles[1] c.destroy(h) assert(h == h and handles[1] == h) "
                          "assert(err(tostring, h) == 'Invalid bullet3d constraint handle.') "
                          "assert(err(c.destroy, h) == 'Invalid bullet3d constraint handle.') "
                          "assert(err(c.get_type, h) == 'Invalid bullet3d constraint handle.')"));
        // One less than before. The second destroy on the same handle raised an error and took
        // nothing else out of the world.
        EXPECT_EQ(7, Dynamics()->getNumConstraints());
        // is_valid accepts any Lua value and answers false for what is not a live constraint,
        // including nil and a handle of another type. The other functions raise an error for a
        // wrong type. handles[1] is the one destroyed just above.
        const struct
        {
            const char* m_Code;
            const char* m_Result;
        } checks[] = {
            { "c.is_valid(nil)", "false" },
            { "c.is_valid(42)", "false" },
            { "c.is_valid(a)", "false" },
            { "c.is_valid(handles[1])", "false" },
            { "c.is_valid(handles[2])", "true" },
            { "err(c.is_active, a)", "Expected user type bullet3d_constraint" },
            { "err(c.get_body_a, 42)", "Expected user type bullet3d_constraint" },
        };
        // Results go through tostring, so booleans and error texts can share one string column.
        // The second argument of assert makes the actual value appear in the failure.
        for (const auto& k : checks)
            EXPECT_EQ("", Run(std::string("local r = tostring(") + k.m_Code + ") assert(r == '" + k.m_Result + "', r)")) << k.m_Code;
    }

    TEST_F(Bullet3DConstraintTest, OneBodyConstraintsAndCollideConnected)
    {
        Start();
        btRigidBody* body_b = Body("b");
        ASSERT_NE(nullptr, body_b);
        EXPECT_EQ("", Run("one = c.create_point_to_point(a, nil, { pivot_a = vmath.vector3(0, 1, 0) }) "
                          "assert(c.get_body_b(one) == nil and c.get_body_a(one) == a and c.is_active(one))"));
        EXPECT_EQ(nullptr, Newest()->m_BodyB);
        // Collisions between the two bodies stay on only when asked for:
        // Bullet records the constraint on both bodies when it disables them.
        EXPECT_EQ(0, body_b->getNumConstraintRefs());
        // Without the option the pair stops colliding, so the count of constraint references on b
        // goes from 0 to 1.
        EXPECT_EQ("", Run("local h = c.create_hinge(a, b, frames()) assert(not c.get_collide_connected(h))"));
        EXPECT_EQ(1, body_b->getNumConstraintRefs());
        EXPECT_EQ("", Run("local h = c.create_hinge(a, b, frames({ collide_connected = true })) assert(c.get_collide_connected(h))"));
        // Still 1: the second hinge asked for collisions, so Bullet did not record it on the body.
        // Only the first hinge counts.
        EXPECT_EQ(1, body_b->getNumConstraintRefs());
    }

    TEST_F(Bullet3DConstraintTest, EnableAndDisableMoveConstraintsInAndOut)
    {
        Start();
        btDiscreteDynamicsWorld* world = Dynamics();
        // Both constraints share a, so switching a affects two at once, while switching b or d
        // touches just one.
        ASSERT_EQ("", Run("ab = c.create_hinge(a, b, frames()) ad = c.create_point_to_point(a, d, "
                          "{ pivot_a = vmath.vector3(), pivot_b = vmath.vector3(-5, 0, 0) })"));
        EXPECT_EQ(2, world->getNumConstraints());
        Switch("/a", false);
        // Inactive is not invalid: the constraints have left the world, but their handles still
        // work and can come back.
        EXPECT_EQ("", Run("assert(not c.is_active(ab) and not c.is_active(ad) and c.is_valid(ab))"));
        EXPECT_EQ(0, world->getNumConstraints());
        // b is switched off before a is switched on again. When a returns, ab therefore has one
        // enabled body and ad has two, which tells a rule of "both bodies enabled" from one of
        // "either body enabled".
        Switch("/b", false);
        Switch("/a", true);
        // ab waits for b; ad has both bodies back.
        EXPECT_EQ("", Run("assert(not c.is_active(ab) and c.is_active(ad))"));
        EXPECT_EQ(1, world->getNumConstraints());
        Switch("/a", true);   // a second enable does not add it twice
        EXPECT_EQ(1, world->getNumConstraints());
        // Destroy works out of the world and in it, removing nothing twice.
        EXPECT_EQ("", Run("c.destroy(ab) c.destroy(ad)"));
        EXPECT_EQ(0, world->getNumConstraints());
        // ab was waiting for this body when it was destroyed. Enabling b now must find nothing
        // left to add, so the count stays at 0.
        Switch("/b", true);
        EXPECT_EQ(0, world->getNumConstraints());
        // A constraint made on a disabled component's body waits for it.
        Switch("/d", false);
        // Here the disabled component is body A, where ab above was waiting for its body B. Both
        // positions have to be looked at when deciding whether a constraint may enter the world.
        EXPECT_EQ("", Run("late = c.create_slider(d, a, frames()) assert(c.is_valid(late) and not c.is_active(late))"));
        EXPECT_EQ(0, world->getNumConstraints());
        Switch("/d", true);
        EXPECT_EQ("", Run("assert(c.is_active(late))"));
        EXPECT_EQ(1, world->getNumConstraints());
        // A simulated step after the late activation checks that the constraint stays in the world
        // once the solver has run with it.
        Step();
        EXPECT_EQ("", Run("assert(c.is_active(late))"));
    }

    TEST_F(Bullet3DConstraintTest, DeletedBodiesEndTheirConstraintsWithoutWakingTheOthers)
    {
        Start();
        // The addresses are turned into plain numbers while the bodies still exist. They serve
        // only as table keys afterwards and are not followed once the body is gone.
        const uint64_t key_a = (uint64_t)(uintptr_t)Body("a");
        const uint64_t key_b = (uint64_t)(uintptr_t)Body("b");
        // The three constraints form a triangle, and a is body A in ab but body B in da, so one
        // deletion covers both positions. bd does not touch a and has to survive. Sleep is forced
        // after the creations, so any waking seen later comes from the deletion itself.
        ASSERT_EQ("", Run("ab = c.create_hinge(a, b, frames()) da = c.create_cone_twist(d, a, frames()) bd = c.create_generic_6dof(b, d, frames()) "
                          "co.force_activation_state(b, co.ISLAND_SLEEPING) co.force_activation_state(d, co.ISLAND_SLEEPING)"));
        EXPECT_EQ(3, Dynamics()->getNumConstraints());
        DeleteInstance("/a");
        EXPECT_EQ("", Run("assert(not c.is_valid(ab) and not c.is_valid(da) and c.is_valid(bd)) "
                          "assert(err(c.get_type, ab) == 'Invalid bullet3d constraint handle.') "
                          "assert(co.get_activation_state(b) == co.ISLAND_SLEEPING and co.get_activation_state(d) == co.ISLAND_SLEEPING)"));
        // Only bd is left of the three.
        EXPECT_EQ(1, Dynamics()->getNumConstraints());
        // Body B's deletion ends a constraint as well.
        DeleteInstance("/d");
        EXPECT_EQ("", Run("assert(not c.is_valid(bd))"));
        EXPECT_EQ(0, Dynamics()->getNumConstraints());
        // A deleted body's state goes with it; a living one's stays.
        EXPECT_EQ(nullptr, GetBullet3DBodyStates().Get(key_a));
        EXPECT_NE(nullptr, GetBullet3DBodyStates().Get(key_b));
    }

    TEST_F(Bullet3DConstraintTest, DeletedWorldsAndRebootsEndConstraintsAndIdentitiesKeepGrowing)
    {
        Start();
        ASSERT_EQ("", Run("old = c.create_universal(a, b, axes())"));
        // This is the identity of old, the starting point for the comparison at the end of the
        // test.
        uint64_t before = GetBullet3DConstraintIdentities().m_LastIdentity;
        // Kept only to compare addresses after the world has been deleted; it must not be
        // dereferenced from then on.
        btDiscreteDynamicsWorld* world = Dynamics();
        // m_Main is cleared so that the same reference is not released twice, and
        // PostUpdateRegister runs before anything is checked, so that the deletion of the
        // collection is complete by then.
        qeResource::Release(m_Factory, m_Main);
        m_Main = 0;
        PostUpdateRegister(m_Register);
        EXPECT_EQ("", Run("assert(not c.is_valid(old))"));
        // The records must go along with the world; a handle that merely reports invalid would not
        // show that the table was emptied.
        EXPECT_EQ(0u, GetBullet3DConstraintIdentities().m_Constraints.Size());
        // The world's body states went with it.
        qeHashTable<uint64_t, Bullet3DBodyState>::Iterator it = GetBullet3DBodyStates().GetIterator();
        while (it.Next())
            EXPECT_NE(world, it.GetValue().m_World);

        // A reboot finalises the module and starts it again; identities go on.
        LoadAndInit("/bullet3d/joints.collectionc");
        ASSERT_EQ("", Run("assert(joints_ok) kept = c.create_hinge(a, b, frames())"));
        // Finalised while the collection is still loaded, so the tables are emptied although the
        // bodies live on. The collection is released only after the module has started again, so
        // its bodies are then deleted without any entry of theirs in the tables.
        ScriptBullet3DFinalize(&m_Params);
        EXPECT_EQ(0u, GetBullet3DConstraintIdentities().m_Constraints.Size());
        EXPECT_EQ(0u, GetBullet3DBodyStates().Size());
        ASSERT_EQ(0, ScriptBullet3DInitialize(&m_Params));
        qeResource::Release(m_Factory, m_Main);
        m_Main = 0;
        PostUpdateRegister(m_Register);
        LoadAndInit("/bullet3d/joints.collectionc");
        // The helpers are run again so that c and co are taken from the bullet3d table as it
        // stands after the second start.
        ASSERT_EQ("", Run(LUA_HELPERS));
        ASSERT_EQ("", Run("assert(joints_ok, joints_error) assert(not c.is_valid(kept)) new = c.create_point_to_point(a, b, "
                          "{ pivot_a = vmath.vector3(), pivot_b = vmath.vector3() })"));
        // old had the identity before, kept took before + 1, and new must come after both. If
        // before is 1, kept is 2 and new is 3. A counter that restarted would let a stale handle
        // match a new constraint.
        EXPECT_GT(GetBullet3DConstraintIdentities().m_LastIdentity, before + 1);
        lua_getglobal(L, "new");
        // The type is asserted first because the next line reads the memory of the userdata
        // directly.
        ASSERT_EQ(LUA_TUSERDATA, lua_type(L, -1));
        // The handle carries the 64-bit identity and no pointer. That is why a stale handle can be
        // looked up and refused without touching freed memory.
        EXPECT_EQ(GetBullet3DConstraintIdentities().m_LastIdentity, *(const uint64_t*)lua_touserdata(L, -1));
        lua_pop(L, 1);
    }

    TEST_F(Bullet3DConstraintTest, BodyOutsideEveryWorldCountsAsDisabled)
    {
        Start();
        btRigidBody* body = Body("d");
        ASSERT_NE(nullptr, body);
        btDiscreteDynamicsWorld* world = Dynamics();
        // Group and mask live in the broadphase proxy, which removeRigidBody destroys. They have
        // to be read before the removal so that the body can be put back with the same filter.
        int group = body->getBroadphaseHandle()->m_collisionFilterGroup;
        int mask = body->getBroadphaseHandle()->m_collisionFilterMask;
        world->removeRigidBody(body);
        ASSERT_EQ(nullptr, body->getBroadphaseHandle());
        // As for a body the enabled hook has not reported yet.
        GetBullet3DBodyStates().Erase((uint64_t)(uintptr_t)body);
        // A missing state does not stop the creation. The constraint is made and its handle is
        // valid, but it stays out of the world.
        EXPECT_EQ("", Run("lonely = c.create_point_to_point(d, nil, { pivot_a = vmath.vector3() }) assert(not c.is_active(lonely))"));
        EXPECT_FALSE(IsBullet3DBodyEnabled(body));
        // Back in the world, it still waits for the hook to say so.
        world->addRigidBody(body, group, mask);
        // Adding the body to Bullet directly goes past the component, so the module has not been
        // told about it. Being in the world is not enough on its own.
        EXPECT_EQ("", Run("assert(not c.is_active(lonely))"));
        // The hook is what marks the body as enabled and lets the waiting constraint in. The body
        // is the only one this constraint has, so nothing else holds it back.
        OnBullet3DConstraintBodyEnabled(world, body, true);
        EXPECT_EQ("", Run("assert(c.is_active(lonely))"));
        EXPECT_EQ(1, world->getNumConstraints());
    }

    TEST_F(Bullet3DConstraintTest, TablesGrowInSteps)
    {
        Start();
        Bullet3DConstraintIdentities& identities = GetBullet3DConstraintIdentities();
        // Finalisation keeps the storage, so a process that already grew starts further up.
        ASSERT_EQ("", Run("first = c.create_point_to_point(a, b, { pivot_a = vmath.vector3(), pivot_b = vmath.vector3() })"));
        // Read after the first creation, so the table has storage. No fixed value is expected,
        // since earlier tests in the process may have grown it; it only has to be a multiple of
        // the step of 32.
        const uint32_t capacity = identities.m_Constraints.Capacity();
        ASSERT_EQ(0u, capacity % 32);
        // The bucket count is two thirds of the capacity in integer division: 2 * 32 / 3 is 21
        // and, for the body states, 2 * 64 / 3 is 42. The blocks below check these literal numbers
        // when the table still has its first size.
        EXPECT_EQ(2 * capacity / 3, identities.m_Constraints.m_HashTableSize);
        const uint32_t states = GetBullet3DBodyStates().Capacity();
        ASSERT_EQ(0u, states % 64);
        EXPECT_EQ(2 * states / 3, GetBullet3DBodyStates().m_HashTableSize);
        if (states == 64)
        {
            EXPECT_EQ(42u, GetBullet3DBodyStates().m_HashTableSize);
        }
        if (capacity == 32)
        {
            EXPECT_EQ(21u, identities.m_Constraints.m_HashTableSize);
        }
        // Fills the table to its last free entry. With capacity 32 and one constraint made, 31
        // more are created without growth; the next one is the 33rd and takes the capacity to 64,
        // with 42 buckets.
        const uint32_t missing = capacity - identities.m_Constraints.Size();
        ASSERT_EQ("", Run("for i = 1, " + std::to_string(missing) + " do c.create_point_to_point(a, nil, { pivot_a = vmath.vector3() }) end"));
        EXPECT_EQ(capacity, identities.m_Constraints.Capacity());
        ASSERT_EQ("", Run("last = c.create_point_to_point(a, nil, { pivot_a = vmath.vector3() })"));
        EXPECT_EQ(capacity + 32, identities.m_Constraints.Capacity());
        EXPECT_EQ(2 * (capacity + 32) / 3, identities.m_Constraints.m_HashTableSize);
        if (capacity == 32)
        {
            EXPECT_EQ(42u, identities.m_Constraints.m_HashTableSize);
        }
        // One more than the old capacity, for example 1 + 31 + 1 = 33. Growing the table must not
        // drop a constraint from the world.
        EXPECT_EQ((int)capacity + 1, Dynamics()->getNumConstraints());
        // first was stored before the growth and last after it, so both old and new entries have
        // to be found in the enlarged table.
        EXPECT_EQ("", Run("assert(c.is_valid(first) and c.is_valid(last) and first ~= last)"));
    }

    TEST_F(Bullet3DConstraintTest, IdentityExhaustionDeletesTheNewConstraint)
    {
        Start();
        Bullet3DConstraintIdentities& identities = GetBullet3DConstraintIdentities();
        // The counter is shared by the whole process, so it is put back at the end. From here on
        // the test uses only EXPECT checks: a fatal one would return early and skip that last
        // line.
        const uint64_t saved = identities.m_LastIdentity;
        // Leaves exactly one identity to give out. The hinge below takes UINT64_MAX, and the
        // creation after it finds none.
        identities.m_LastIdentity = UINT64_MAX - 1;
        EXPECT_EQ("", Run("top = c.create_hinge(a, b, frames())"));
        EXPECT_EQ(UINT64_MAX, identities.m_LastIdentity);
        // The leak checker sees the refused constraint if it is kept.
        EXPECT_EQ("The bullet3d constraint identity space is exhausted.", Message(Run("c.create_hinge(a, d, frames())")));
        // The counter stays at its top value and does not wrap to 0, which would bring identities
        // back into use.
        EXPECT_EQ(UINT64_MAX, identities.m_LastIdentity);
        // Only top is registered, and the world below also holds just one constraint, so the
        // refused hinge left nothing behind in either place.
        EXPECT_EQ(1u, identities.m_Constraints.Size());
        EXPECT_EQ(1, Dynamics()->getNumConstraints());
        EXPECT_EQ("", Run("assert(c.is_valid(top)) c.destroy(top)"));
        // Later tests in this process must not start from an exhausted counter.
        identities.m_LastIdentity = saved;
    }

    // ------------------------------------------------------------ creation

    TEST_F(Bullet3DConstraintTest, CreationChecksRaiseBeforeAnythingIsBuilt)
    {
        Start();
        // A rigid body that is never added to a world, for the cases about live worlds. It refers
        // to the shape, so the shape is declared first and destroyed last.
        btSphereShape shape(1.0f);
        btRigidBody loose(btRigidBody::btRigidBodyConstructionInfo(1.0f, 0, &shape, btVector3(1, 1, 1)));
        // The handle is made by hand, because no component owns this body. The global lets the Lua
        // snippets below name it.
        PushBullet3DCollisionObject(L, &loose, 0);
        lua_setglobal(L, "loose");
        // Gives the case with ball a body from a world other than the one a lives in.
        LoadOther();
        const struct
        {
            // Several snippets break more than one rule, and the expected text shows which check
            // comes first. For example, create_hinge2(a, nil, 42) lacks body_b as well as a table,
            // and the table error wins. Calls with an empty table would fail on missing fields
            // too, yet the body errors are reported.
            const char* m_Code;
            // Numeric inputs have their own rules. 1e38 times 10 lies beyond the largest float,
            // about 3.4e38, so it is rejected by range. A zero axis1 has a dot product of 0 with
            // axis2 and would pass a test for orthogonality alone, so it needs a message of its
            // own.
            const char* m_Error;
        } cases[] = {
            // the common checks, in their order
            { "c.create_hinge(42, b, frames())", "Expected user type bullet3d_collision_object" },
            { "c.create_hinge(zone, b, frames())",
              "Expected a Bullet rigid body; the collision object is a ghost trigger or another non-rigid object." },
            { "c.create_hinge(a, 'b', frames())", "Expected user type bullet3d_collision_object" },
            { "c.create_hinge2(a, nil, 42)", "bad argument #3 to 'create_hinge2' (table expected, got number)" },
            { "c.create_hinge2(a, nil, axes())", "body_b is required for this constraint type." },
            { "c.create_universal(a, nil, axes())", "body_b is required for this constraint type." },
            { "c.create_generic_6dof_spring(a, nil, frames())", "body_b is required for this constraint type." },
            // the same body twice raises before any option is read
            { "c.create_hinge(a, a, {})", "body_a and body_b must be different rigid bodies." },
            { "c.create_point_to_point(loose, b, {})", "body_a does not belong to a live bullet3d world." },
            { "c.create_point_to_point(a, loose, {})", "Constraints can only connect bodies in the same bullet3d world." },
            { "c.create_point_to_point(a, ball, {})", "Constraints can only connect bodies in the same bullet3d world." },
            { "c.create_hinge(a, b, frames({ collide_connected = 1 }))", "collide_connected must be a boolean." },
            // options
            { "c.create_point_to_point(a, b, { pivot_a = vmath.vector3() })", "Missing required field 'pivot_b'." },
            { "c.create_point_to_point(a, nil, {})", "Missing required field 'pivot_a'." },
            { "c.create_point_to_point(a, nil, { pivot_a = vmath.vector3(1/0, 0, 0) })",
              "pivot_a components must be finite and within Bullet's numeric range." },
            { "c.create_hinge(a, b, frames({ frame_a_rotation = vmath.quat(0, 0, 0, 0) }))",
              "frame_a_rotation must be a finite, non-zero quaternion." },
            { "c.create_hinge(a, b, { frame_a_position = vmath.vector3(), frame_a_rotation = vmath.quat() })",
              "Missing required field 'frame_b_position'." },
            { "c.create_hinge(a, b, frames({ use_reference_frame_a = 'yes' }))", "use_reference_frame_a must be a boolean." },
            { "c.create_cone_twist(a, b, frames({ angular_only = 0 }))", "angular_only must be a boolean." },
            { "c.create_generic_6dof(a, b, frames({ use_linear_reference_frame_a = false }))",
              "Field 'use_linear_reference_frame_a' is ineffective for generic 6-DOF constraints with the bundled Bullet solver." },
            { "c.create_generic_6dof_spring(a, b, frames({ use_linear_reference_frame_a = true }))",
              "Field 'use_linear_reference_frame_a' is ineffective for generic spring 6-DOF constraints with the bundled Bullet solver." },
            { "c.create_slider(a, b, frames({ use_linear_reference_frame_a = 1 }))", "use_linear_reference_frame_a must be a boolean." },
            { "c.create_universal(a, b, axes({ axis2 = vmath.vector3(0, 1, 0) }))", "axis1 and axis2 must be orthogonal." },
            { "c.create_universal(a, b, axes({ axis1 = vmath.vector3() }))", "axis1 must be a finite, non-zero vector." },
            { "c.create_hinge2(a, b, axes({ axis2 = vmath.vector3(1e38, 0, 0) * 10 }))",
              "axis2 components must be finite and within Bullet's numeric range." },
            { "c.create_hinge2(a, b, { axis1 = vmath.vector3(1, 0, 0) })", "Missing required field 'anchor'." },
        };
        // Taken before the loop to show that a refused creation uses up no identity.
        uint64_t last = GetBullet3DConstraintIdentities().m_LastIdentity;
        for (const auto& k : cases)
            EXPECT_EQ(k.m_Error, Message(Run(k.m_Code))) << k.m_Code;
        EXPECT_EQ(last, GetBullet3DConstraintIdentities().m_LastIdentity);
        // Checked once after all the cases: a single constraint built before its checks had passed
        // would be counted here.
        EXPECT_EQ(0, Dynamics()->getNumConstraints());
        // loose was named as body A and as body B above, but a refused call must not leave a state
        // behind for it.
        EXPECT_EQ(nullptr, GetBullet3DBodyStates().Get((uint64_t)(uintptr_t)&loose));
        // Nothing else reports the end of this stack object, so the hook is called by hand before
        // the body goes out of scope.
        OnBullet3DObjectDeleted(&loose);
    }

    TEST_F(Bullet3DConstraintTest, OneBodyConstraintsStartWhereTheBodyIs)
    {
        Start();
        btRigidBody* body = Body("a");
        ASSERT_NE(nullptr, body);
        // Turned and moved away from where the game object was made.
        ASSERT_EQ("", Run("co.set_rotation(a, vmath.quat_rotation_z(0.7)) co.set_position(a, vmath.vector3(2, 3, 4))"));
        // Copied after the move, so later steps cannot change it. Every expected value below is
        // derived from this transform and not from the position in the collection.
        const btTransform start = body->getCenterOfMassTransform();
        // The C++ twin of the frame A options given to Lua further down: 0.3 radians about x and
        // an offset of (0, 1, 0). The two must be changed together.
        const btTransform frame_a(btQuaternion(btVector3(1, 0, 0), 0.3f), btVector3(0, 1, 0));

        // Without pivot_b the world point is where pivot_a lies at creation. For a body at (2, 3,
        // 4) turned by 0.7 about z, the local point (0, 1, 0) lands near (1.356, 3.765, 4), so the
        // constraint starts without any pull.
        EXPECT_EQ("", Run("p2p = c.create_point_to_point(a, nil, { pivot_a = vmath.vector3(0, 1, 0) })"));
        // The record does not give the concrete Bullet type, so the cast has to match the create
        // call just before it. The same holds for the casts that follow.
        btPoint2PointConstraint* p2p = (btPoint2PointConstraint*)Newest()->m_Constraint;
        EXPECT_TRUE(Near(start(btVector3(0, 1, 0)), p2p->getPivotInB()));
        // A pivot_b that is given is taken as the world point, even though it is far from the
        // body.
        EXPECT_EQ("", Run("moved = c.create_point_to_point(a, nil, { pivot_a = vmath.vector3(0, 1, 0), pivot_b = vmath.vector3(7, 8, 9) })"));
        EXPECT_TRUE(Near(btVector3(7, 8, 9), ((btPoint2PointConstraint*)Newest()->m_Constraint)->getPivotInB()));
        // This one would drag the body towards (7, 8, 9) during the steps at the end, so it has to
        // go first.
        EXPECT_EQ("", Run("c.destroy(moved)"));

        // Frame B is set to values that fit nothing else in the test. With one body it is expected
        // to be ignored, and any use of it would show up clearly in the comparisons.
        const char* frame_a_options = "{ frame_a_position = vmath.vector3(0, 1, 0), frame_a_rotation = vmath.quat_rotation_x(0.3), "
                                      "frame_b_position = vmath.vector3(9, 9, 9), frame_b_rotation = vmath.quat(1, 2, 3, 4) }";
        EXPECT_EQ("", Run(std::string("hinge = c.create_hinge(a, nil, ") + frame_a_options + ")"));
        btHingeConstraint* hinge = (btHingeConstraint*)Newest()->m_Constraint;
        // Applies frame A first and the body's transform second, which turns the local frame into
        // a world frame. The fixed side must equal it for the constraint to start at rest.
        const btTransform expected = start * frame_a;
        EXPECT_TRUE(Near(expected.getOrigin(), hinge->getBFrame().getOrigin()));
        EXPECT_TRUE(SameRotation(expected, hinge->getBFrame()));
        EXPECT_EQ("", Run(std::string("cone = c.create_cone_twist(a, nil, ") + frame_a_options + ")"));
        btConeTwistConstraint* cone = (btConeTwistConstraint*)Newest()->m_Constraint;
        EXPECT_TRUE(Near(expected.getOrigin(), cone->getBFrame().getOrigin()));
        EXPECT_TRUE(SameRotation(expected, cone->getBFrame()));
        // Bullet's one-body 6-DOF and slider take the body as their body B.
        EXPECT_EQ("", Run(std::string("c.create_generic_6dof(a, nil, ") + frame_a_options + ")"));
        btGeneric6DofConstraint* dof = (btGeneric6DofConstraint*)Newest()->m_Constraint;
        EXPECT_EQ(body, &dof->getRigidBodyB());
        // Because the body sits on Bullet's B side, frame A of the options ends up as the B
        // offset. It stays local to the body, so it is (0, 1, 0) and not a world position.
        EXPECT_TRUE(Near(btVector3(0, 1, 0), dof->getFrameOffsetB().getOrigin()));
        EXPECT_EQ("", Run(std::string("c.create_slider(a, nil, ") + frame_a_options + ")"));
        btSliderConstraint* slider = (btSliderConstraint*)Newest()->m_Constraint;
        EXPECT_EQ(body, &slider->getRigidBodyB());
        // The swap of bodies also swaps the meaning of the reference flag. Left at its default,
        // the option reads as false in Bullet, and an explicit false below reads as true.
        EXPECT_FALSE(slider->getUseLinearReferenceFrameA());
        EXPECT_EQ("", Run("local o = frames() o.use_linear_reference_frame_a = false inverted = c.create_slider(a, nil, o)"));
        EXPECT_TRUE(((btSliderConstraint*)Newest()->m_Constraint)->getUseLinearReferenceFrameA());
        // Removed before the steps, leaving one slider on the body for the rest of the test.
        EXPECT_EQ("", Run("c.destroy(inverted)"));

        // Held by a hinge, a cone twist, a point and a locked 6-DOF, the body
        // stays where it was when they started.
        for (int i = 0; i < 10; ++i)
            Step();
        // The solver approaches the constraints iteratively, so the body may drift a little. The
        // wider tolerance of 0.05 allows for that, while a wrong world frame would move it much
        // further.
        EXPECT_TRUE(Near(start.getOrigin(), body->getCenterOfMassPosition(), 0.05f))
            << body->getCenterOfMassPosition().x() << ", " << body->getCenterOfMassPosition().y();
    }

    TEST_F(Bullet3DConstraintTest, TypeAdjustmentsFollowThePhysicsScale)
    {
        // A scale other than 1 is needed here: with 1, a length that was never converted would
        // look the same as a converted one.
        Start("[physics]\nscale=0.5\n");
        EXPECT_EQ("", Run("h2 = c.create_hinge2(a, b, axes())"));
        btHinge2Constraint* hinge2 = (btHinge2Constraint*)Newest()->m_Constraint;
        // Bullet sets up this constraint with a travel of -1 to 1 along its z axis, which is index
        // 2. Multiplied by the scale of 0.5, the limits become -0.5 and 0.5.
        EXPECT_FLOAT_EQ(-0.5f, hinge2->getTranslationalLimitMotor()->m_lowerLimit[2]);
        EXPECT_FLOAT_EQ(0.5f, hinge2->getTranslationalLimitMotor()->m_upperLimit[2]);
        // The anchor is scaled into Bullet units: the game's (1, 3.5, 3) is (0.5, 1.75, 1.5).
        EXPECT_TRUE(Near(btVector3(0.5f, 1.75f, 1.5f), hinge2->getAnchor()));
        EXPECT_EQ("", Run("spring = c.create_generic_6dof_spring(a, b, frames())"));
        btGeneric6DofSpringConstraint* spring = (btGeneric6DofSpringConstraint*)Newest()->m_Constraint;
        // Axes 0 to 2 are linear and keep a damping of 1. Axes 3 to 5 are angular and are expected
        // at 4, which equals 1 / (0.5 * 0.5) for this scale.
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_FLOAT_EQ(1.0f, spring->getDamping(axis)) << axis;
        for (int axis = 3; axis < 6; ++axis)
            EXPECT_FLOAT_EQ(4.0f, spring->getDamping(axis)) << axis;
        // The helper's frame A position (0, 1, 0) is a length too, so it is halved on the way to
        // Bullet.
        EXPECT_TRUE(Near(btVector3(0, 0.5f, 0), spring->getFrameOffsetA().getOrigin()));
        EXPECT_TRUE(spring->getUseLinearReferenceFrameA());
        // Different axes are used for the two pivots, so an exchange of A and B would be noticed:
        // (2, 0, 0) becomes (1, 0, 0) and (0, 4, 0) becomes (0, 2, 0).
        EXPECT_EQ("", Run("p = c.create_point_to_point(a, b, { pivot_a = vmath.vector3(2, 0, 0), pivot_b = vmath.vector3(0, 4, 0) })"));
        btPoint2PointConstraint* p2p = (btPoint2PointConstraint*)Newest()->m_Constraint;
        EXPECT_TRUE(Near(btVector3(1, 0, 0), p2p->getPivotInA()));
        EXPECT_TRUE(Near(btVector3(0, 2, 0), p2p->getPivotInB()));
        EXPECT_EQ("", Run("c.create_hinge(a, b, frames({ angular_only = true, use_reference_frame_a = true }))"));
        btHingeConstraint* hinge = (btHingeConstraint*)Newest()->m_Constraint;
        EXPECT_TRUE(hinge->getAngularOnly());
        EXPECT_TRUE(hinge->getUseReferenceFrameA());
        // angular_only has to reach both places, the Bullet constraint and the flags of the
        // record.
        EXPECT_NE(0, Newest()->m_Flags & BULLET3D_CONSTRAINT_FLAG_ANGULAR_ONLY);
        EXPECT_EQ("", Run("c.create_cone_twist(a, b, frames())"));
        // The flag is off when the option is absent, so the check above cannot pass on a flag that
        // is set for everything.
        EXPECT_EQ(0, Newest()->m_Flags & BULLET3D_CONSTRAINT_FLAG_ANGULAR_ONLY);
    }

    // ------------------------------------------------------------ the step

    TEST_F(Bullet3DConstraintTest, CreationAndDestroyAreRefusedInsideTheStep)
    {
        Start();
        ASSERT_EQ("", Run("held = c.create_slider(a, b, frames())"));
        // held has been created by now, so this value must not move during the step.
        uint64_t last = GetBullet3DConstraintIdentities().m_LastIdentity;
        btDiscreteDynamicsWorld* world = Dynamics();
        // Runs the functions in the middle of a step and collects one entry for each in
        // step_errors, with an empty string for a call that raised nothing. The first three would
        // change the list of constraints while Bullet is working with it; the fourth only reads
        // and is allowed.
        ASSERT_TRUE(StepCallingInside(world, "{ function() c.destroy(held) end, "
                                             "  function() c.create_hinge(a, b, frames()) end, "
                                             "  function() c.create_point_to_point(a, nil, { pivot_a = vmath.vector3() }) end, "
                                             "  function() step_valid = c.is_valid(held) step_active = c.is_active(held) end }"));
        EXPECT_EQ("", Run("assert(#step_errors == 4 and step_errors[4] == '') "
                          "for i = 1, 3 do assert(step_errors[i] == 'The bullet3d world is locked while stepping.', step_errors[i]) end "
                          "assert(step_valid and step_active and c.is_valid(held))"));
        // The refusal comes before an identity is taken, and the world still holds only the
        // slider.
        EXPECT_EQ(last, GetBullet3DConstraintIdentities().m_LastIdentity);
        EXPECT_EQ(1, world->getNumConstraints());
        // The same call that was refused inside the step succeeds after it, so the lock ends with
        // the step and the refused attempt did not damage the handle.
        EXPECT_EQ("", Run("c.destroy(held) assert(not c.is_valid(held))"));
    }
}
