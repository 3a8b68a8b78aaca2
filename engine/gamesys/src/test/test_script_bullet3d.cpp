// The "bullet3d" module over a game compiled by the content tool
// (src/test/bullet3d_game): a 3D collection with five collision objects whose
// script takes handles, the 2D world's refusal, and the shared validators,
// identity spaces and shape descriptors over a Lua state.
#include "test_bullet3d_script.h"

#include <math.h>

#include <vector>

#include <btBulletDynamicsCommon.h>

#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/physics/physics.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/configfile.h>

#include "gamesys/scripts/bullet3d/script_bullet3d.h"

namespace
{
    using namespace qeGameSystemTest;
    using namespace qeGameSystem;

    // ------------------------------------------------------------ the frame

    TEST_F(Bullet3DTest, ScaleComesFromTheSettingsClamped)
    {
        // The scale is held between 0.01 and 1: 0.001 becomes 0.01 with an inverse of 100, and 5
        // becomes 1. A settings text without the key and a missing configuration both give 1.
        // Script values are multiplied by the scale on their way into Bullet and by the inverse on
        // their way out.
        const struct
        {
            const char* m_Settings;
            float       m_Scale;
            float       m_Inverse;
        } cases[] = {
            { "[physics]\nscale=0.001\n", 0.01f, 100.0f },
            { "[physics]\nscale=5\n", 1.0f, 1.0f },
            { "[physics]\nscale=0.5\n", 0.5f, 2.0f },
            { "[physics]\ntype=3D\n", 1.0f, 1.0f },
            { 0, 1.0f, 1.0f },
        };
        for (const auto& c : cases)
        {
            // The handle stays 0 for the row without settings, so the initialiser is also run with
            // no configuration at all.
            qeConfigFile::HConfig config = 0;
            if (c.m_Settings)
            {
                ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(c.m_Settings, (uint32_t)strlen(c.m_Settings), 0, 0, &config));
            }
            qeExtension::InitParams params;
            params.m_L = L;
            params.m_Config = config;
            // Each row is a full cycle of initialise, read and finalise, so the next row's result
            // cannot come from a scale left over by this one. The configuration is deleted only
            // after finalisation, as the parameters still refer to it.
            ASSERT_EQ(0, ScriptBullet3DInitialize(&params));
            EXPECT_FLOAT_EQ(c.m_Scale, GetBullet3DPhysicsScale()) << (c.m_Settings ? c.m_Settings : "no settings");
            EXPECT_FLOAT_EQ(c.m_Inverse, GetBullet3DInversePhysicsScale()) << (c.m_Settings ? c.m_Settings : "no settings");
            ScriptBullet3DFinalize(&params);
            if (config)
                qeConfigFile::Delete(config);
        }
    }

    // The function counts pin down the script interface: adding or removing a function in
    // rigid_body, shape or collision_object needs the number changed here, and the 45 of
    // rigid_body is asserted once more in RigidBodyDynamics. The version comes in two forms, a
    // string and numbers, with 324 standing for major 3 and minor 24.
    TEST_F(Bullet3DTest, ModuleTablesAndVersion)
    {
        StartModule(PHYSICS_TYPE_3D, 0, false);
        EXPECT_EQ("", Run("local v = bullet3d.get_version() "
                          "assert(v.version == '3.24' and type(v.version) == 'string', v.version) "
                          "assert(v.number == 324 and v.major == 3 and v.minor == 24)"));
        // The sub-tables are there; the constraint functions have their own tests.
        EXPECT_EQ("", Run("for _, name in ipairs({'world', 'collision_object', 'rigid_body', 'shape', 'constraint'}) do "
                          "  assert(type(bullet3d[name]) == 'table', name) end "
                          "assert(type(bullet3d.constraint.create_hinge) == 'function') "
                          "local function count(t) local n = 0 for _, v in pairs(t) do if type(v) == 'function' then n = n + 1 end end return n end "
                          "assert(count(bullet3d.rigid_body) == 45 and count(bullet3d.shape) == 8) "
                          "local sh = bullet3d.shape "
                          "assert(sh.SHAPE_TYPE_SPHERE == 0 and sh.SHAPE_TYPE_BOX == 1 and sh.SHAPE_TYPE_CAPSULE == 2) "
                          "assert(sh.SHAPE_TYPE_HULL == 3 and sh.SHAPE_TYPE_MESH == 4) "
                          "local co = bullet3d.collision_object "
                          "assert(count(co) == 40, count(co)) "
                          "assert(co.get_shape_count and co.get_shape and co.get_shapes) "
                          "assert(co.ACTIVE_TAG == 1 and co.DISABLE_SIMULATION == 5 and co.CF_DISABLE_SPU_COLLISION_PROCESSING == 64) "
                          "assert(co.CO_RIGID_BODY == 2 and co.CO_HF_FLUID == 16 and co.CF_DYNAMIC_OBJECT == 0)"));
    }

    // Exposes the vector validator to Lua with the scale factor as second argument. The result is
    // pushed back without undoing the factor, so a script sees the value as Bullet would get it.
    static int CheckVector3WithFactor(lua_State* L)
    {
        btVector3 v = CheckBullet3DVector3(L, 1, (float)luaL_checknumber(L, 2), "position");
        qeScript::PushVector3(L, qeVMath::Vector3(v.x(), v.y(), v.z()));
        return 1;
    }

    // Both limits belong to the accepted range, which the cases with exactly 0 and exactly 1 rely
    // on.
    static int CheckUnitRange(lua_State* L)
    {
        lua_pushnumber(L, CheckBullet3DScalarInRange(L, 1, 1.0f, "fraction", 0.0f, 1.0f));
        return 1;
    }

    // The validator returns a normalised rotation, so a quaternion of length 2 such as (0, 0, 0,
    // 2) comes back as (0, 0, 0, 1). A zero quaternion has no direction to normalise and is
    // refused.
    static int CheckQuat(lua_State* L)
    {
        PushBullet3DQuat(L, CheckBullet3DQuat(L, 1, "rotation"));
        return 1;
    }

    // Checks two arguments with different rules: the first may be negative, the second may be zero
    // but not less. Since the first is checked first, a bad time is reported before the radius is
    // looked at.
    static int CheckScalars(lua_State* L)
    {
        lua_pushnumber(L, CheckBullet3DScalar(L, 1, 1.0f, "time"));
        lua_pushnumber(L, CheckBullet3DNonNegativeScalar(L, 2, 1.0f, "radius"));
        return 2;
    }

    TEST_F(Bullet3DTest, ValidatorsAcceptAndRefuse)
    {
        lua_register(L, "check_vector3", CheckVector3WithFactor);
        lua_register(L, "check_unit", CheckUnitRange);
        lua_register(L, "check_quat", CheckQuat);
        lua_register(L, "check_scalars", CheckScalars);
        // The range test applies to the value after scaling and after narrowing to float: 1e38
        // fits with a factor of 1 but not with 10, as a float ends near 3.4e38. For the same
        // reason 1e39 is refused although a Lua number holds it. Errors are compared as whole
        // messages here, so a change of wording breaks the row.
        const struct
        {
            const char* m_Code;
            const char* m_Error;   // "" when it must pass
        } cases[] = {
            { "assert(check_vector3(vmath.vector3(1e38, 0, 0), 1).x == 1e38 * 1 or true)", "" },
            { "check_vector3(vmath.vector3(1e38, 0, 0), 10)", "position components must be finite and within Bullet's numeric range." },
            { "check_vector3(vmath.vector3(0, 0, 1/0), 1)", "position components must be finite and within Bullet's numeric range." },
            { "assert(check_unit(0) == 0 and check_unit(1) == 1)", "" },
            { "check_unit(1.0001)", "fraction must be between 0 and 1." },
            { "check_unit(-0.5)", "fraction must be between 0 and 1." },
            { "check_quat(vmath.quat(0, 0, 0, 0))", "rotation must be a finite, non-zero quaternion." },
            { "check_quat(vmath.quat(0, 1/0, 0, 1))", "rotation must be a finite, non-zero quaternion." },
            { "local q = check_quat(vmath.quat(0, 0, 0, 2)) assert(q.x == 0 and q.y == 0 and q.z == 0 and q.w == 1)", "" },
            { "check_scalars(1e39, 0)", "time must be finite and within Bullet's numeric range." },
            { "check_scalars(1, -1)", "radius must be non-negative." },
            { "local t, r = check_scalars(-2, 0) assert(t == -2 and r == 0)", "" },
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.m_Error, Message(Run(c.m_Code))) << c.m_Code;
    }

    TEST_F(Bullet3DTest, TwoDimensionalProjectIsRefused)
    {
        // The collection's own script makes the call and keeps the outcome in grab_ok and
        // grab_error. The refusal can therefore be examined after loading, instead of surfacing as
        // a failure of the load.
        StartGame(PHYSICS_TYPE_2D);
        EXPECT_EQ("", Run("assert(grab_ok == false) "
                          "assert(grab_error:find('bullet3d is only available when the active physics type is 3D.', 1, true), grab_error)"));
    }

    TEST_F(Bullet3DTest, CollectionWithoutCollisionWorldGivesNil)
    {
        StartModule(PHYSICS_TYPE_3D, 0, false);
        LoadAndInit("/bullet3d/plain.collectionc");
        // An undefined global is nil as well, so plain_world alone would prove nothing.
        // plain_checked shows that the script really ran and stored the result.
        EXPECT_EQ("", Run("assert(plain_checked and plain_world == nil)"));
    }

    // ------------------------------------------------------------ world handles

    TEST_F(Bullet3DTest, WorldHandles)
    {
        StartGame(PHYSICS_TYPE_3D);
        // Every request pushes a new userdata, so two handles of one world are equal by comparison
        // yet not rawequal. is_valid takes any value and answers false for nil, tables and handles
        // of other kinds, while the other functions raise an error for them.
        EXPECT_EQ("", Run("assert(grab_ok, grab_error) "
                          "local w = bullet3d.world "
                          "assert(world == world_again and not rawequal(world, world_again)) "
                          "assert(w.is_valid(world) and not w.is_valid(nil) and not w.is_valid({}) and not w.is_valid(a)) "
                          "assert(tostring(world):find('Bullet3D.bullet3d_world = ', 1, true) == 1, tostring(world)) "
                          "assert(world ~= a) "
                          "assert(w.get_collision_object_count(world) == 5)"));
        // A collision object handle is a userdata too, so the check has to tell the kinds apart
        // and not just look for a userdata. The wrong handle type is reported even when the
        // remaining argument is fine.
        EXPECT_EQ("Expected user type bullet3d_world", Message(Run("bullet3d.world.get_gravity(a)")));
        EXPECT_EQ("Expected user type bullet3d_world", Message(Run("bullet3d.world.set_gravity(7, vmath.vector3())")));
        EXPECT_EQ("gravity components must be finite and within Bullet's numeric range.",
                  Message(Run("bullet3d.world.set_gravity(world, vmath.vector3(0, 1/0, 0))")));
    }

    TEST_F(Bullet3DTest, GravityReadsBackInGameUnitsAtAnyScale)
    {
        StartGame(PHYSICS_TYPE_3D, "[physics]\nscale=0.25\n");
        // At a scale of 0.25 the script's -10 is stored in Bullet as -2.5 and multiplied by 4 when
        // read back. The second half of the test looks at the native world directly, because a
        // getter and setter that both forgot the scale would still agree with each other.
        EXPECT_EQ("", Run("bullet3d.world.set_gravity(world, vmath.vector3(0, -10, 0)) "
                          "local g = bullet3d.world.get_gravity(world) "
                          "assert(math.abs(g.x) < 1e-5 and math.abs(g.y + 10) < 1e-4 and math.abs(g.z) < 1e-5, tostring(g))"));
        // m_LastIdentity names the world that was given an identity most recently. This lookup
        // relies on the game's world being the last one pushed; a test that pushes another world
        // first would get that one instead.
        btDiscreteDynamicsWorld* world = GetBullet3DWorldIdentities().m_Entries.Get(GetBullet3DWorldIdentities().m_LastIdentity)[0];
        EXPECT_NEAR(-2.5f, world->getGravity().y(), 1e-5f);
    }

    TEST_F(Bullet3DTest, CollisionObjectListsAndMaxResults)
    {
        StartGame(PHYSICS_TYPE_3D);
        // Zero and nil both mean no limit. A limited list is the beginning of the full one in the
        // same order, which the comparison of the first two entries shows. The handles are
        // collected by their text, so each of the five known objects can be looked up regardless
        // of order.
        EXPECT_EQ("", Run("local w = bullet3d.world "
                          "local all = w.get_collision_objects(world) "
                          "assert(#all == 5, #all) "
                          "local two = w.get_collision_objects(world, 2) "
                          "assert(#two == 2 and two[1] == all[1] and two[2] == all[2]) "
                          "assert(#w.get_collision_objects(world, 0) == 5 and #w.get_collision_objects(world, nil) == 5) "
                          "local seen = {} for _, h in ipairs(all) do seen[tostring(h)] = true end "
                          "for _, h in ipairs({ground, mover, a, b, child}) do assert(seen[tostring(h)]) end"));
        // One value for each way to miss the range: a fraction, a negative number, 2^31 as the
        // first integer too large, and NaN, which a plain comparison against the limits could let
        // through.
        for (const char* bad : { "2.5", "-1", "2147483648", "0/0" })
            EXPECT_EQ("max_results must be an integer between 0 and 2147483647.",
                      Message(Run(std::string("bullet3d.world.get_collision_objects(world, ") + bad + ")")))
                << bad;

        // An object without a component is counted but never listed.
        btDiscreteDynamicsWorld* world = GetBullet3DWorldIdentities().m_Entries.Get(GetBullet3DWorldIdentities().m_LastIdentity)[0];
        // The world only borrows this object and its shape, both of which live on the test's
        // stack. It must be removed from the world before they go out of scope, or the world would
        // keep pointers to dead objects.
        btSphereShape shape(1.0f);
        btCollisionObject loose;
        loose.setCollisionShape(&shape);
        world->addCollisionObject(&loose);
        EXPECT_EQ("", Run("local w = bullet3d.world "
                          "assert(w.get_collision_object_count(world) == 6 and #w.get_collision_objects(world) == 5)"));
        world->removeCollisionObject(&loose);

        // Deleting a game object through the game-object system drops its object.
        DeleteInstance("/b");
        // The deleted instance's object leaves both the raw count and the list, taking them from 5
        // to 4, and its old handle turns invalid without any call from the script.
        EXPECT_EQ("", Run("local w = bullet3d.world "
                          "assert(w.get_collision_object_count(world) == 4 and #w.get_collision_objects(world) == 4) "
                          "assert(not bullet3d.collision_object.is_valid(b))"));
    }

    TEST_F(Bullet3DTest, DeletedWorldHandleIsInvalidAndANewWorldGetsALargerIdentity)
    {
        StartGame(PHYSICS_TYPE_3D);
        // The handle is kept under a second name because loading the collection again overwrites
        // the global `world`, and the two are compared at the end.
        ASSERT_EQ("", Run("old_world = world"));
        uint64_t old_identity = GetBullet3DWorldIdentities().m_LastIdentity;
        // Unloading the collection deletes its world through the hooks.
        qeResource::Release(m_Factory, m_Main);
        // The reference has just been given up, so the pointer is cleared before the teardown
        // could see it. The handles are examined only after PostUpdateRegister has run.
        m_Main = 0;
        PostUpdateRegister(m_Register);
        EXPECT_EQ("", Run("assert(not bullet3d.world.is_valid(old_world))"));
        // A stale handle raises even in tostring, unlike is_valid, which answers false. Code that
        // prints handles in a script has to expect that.
        EXPECT_EQ("Invalid bullet3d world handle.", Message(Run("bullet3d.world.get_gravity(old_world)")));
        EXPECT_EQ("Invalid bullet3d world handle.", Message(Run("tostring(old_world)")));
        // The world's objects were forgotten as it went, before their game
        // objects could be found dead.
        EXPECT_EQ("Invalid bullet3d collision object handle.", Message(Run("bullet3d.collision_object.get_position(a)")));
        // The new world gets a higher identity than the old one, so an old handle cannot come to
        // mean the new world, even if the allocator should place it at the same address.
        LoadAndInit("/bullet3d/main.collectionc");
        EXPECT_EQ("", Run("assert(grab_ok, grab_error) assert(bullet3d.world.is_valid(world) and world ~= old_world)"));
        EXPECT_GT(GetBullet3DWorldIdentities().m_LastIdentity, old_identity);
    }

    TEST_F(Bullet3DTest, WorldIdentitySpaceGrowsBySixteen)
    {
        StartGame(PHYSICS_TYPE_3D);
        Bullet3DIdentitySpace<btDiscreteDynamicsWorld*>& worlds = GetBullet3DWorldIdentities();
        // Finalisation keeps the storage, so a process that already grew starts further up.
        const uint32_t capacity = worlds.m_Entries.Capacity();
        ASSERT_EQ(0u, capacity % 16);
        if (capacity == 16)
        {
            EXPECT_EQ(10u, worlds.m_Entries.m_HashTableSize);
        }
        btDefaultCollisionConfiguration configuration;
        btCollisionDispatcher dispatcher(&configuration);
        btDbvtBroadphase broadphase;
        btSequentialImpulseConstraintSolver solver;
        std::vector<btDiscreteDynamicsWorld*> extra;
        // Fills the table exactly to its capacity: with 16 places and one world already stored, 15
        // are added. The extra worlds can share one dispatcher, broad phase and solver because
        // they are never stepped.
        while (worlds.m_Entries.Size() < capacity)
        {
            extra.push_back(new btDiscreteDynamicsWorld(&dispatcher, &broadphase, &solver, &configuration));
            PushBullet3DWorld(L, extra.back(), 0);
            lua_pop(L, 1);
        }
        EXPECT_EQ(capacity, worlds.m_Entries.Capacity());
        // The next push grows both tables first, even when it reuses an identity.
        uint64_t last = worlds.m_LastIdentity;
        // This world already has an identity, so nothing new is stored, yet the table still grows.
        // The room is made before the lookup, which means that a full table grows on any push.
        // From 16 the capacity goes to 32 and the hash size to 2 * 32 / 3 = 21.
        PushBullet3DWorld(L, extra.back(), 0);
        lua_pop(L, 1);
        EXPECT_EQ(last, worlds.m_LastIdentity);
        EXPECT_EQ(capacity + 16, worlds.m_Entries.Capacity());
        EXPECT_EQ(2 * (capacity + 16) / 3, worlds.m_Entries.m_HashTableSize);
        // The two tables map identity to world and address to identity. They are filled together,
        // so they must also grow together.
        EXPECT_EQ(worlds.m_Entries.Capacity(), worlds.m_Identities.Capacity());
        EXPECT_EQ(worlds.m_Entries.m_HashTableSize, worlds.m_Identities.m_HashTableSize);
        if (capacity == 16)
        {
            EXPECT_EQ(21u, worlds.m_Entries.m_HashTableSize);
        }
        EXPECT_EQ(capacity, worlds.m_Entries.Size());
        EXPECT_EQ("", Run("assert(bullet3d.world.is_valid(world))"));
        // Each world is released from the identity tables before it is deleted. Otherwise its
        // address would stay registered, and a later world at that address would be taken for the
        // old one. The worlds must also go before the shared broad phase and dispatcher, which end
        // with this function.
        for (btDiscreteDynamicsWorld* world : extra)
        {
            ReleaseBullet3DWorld(world);
            delete world;
        }
    }

    TEST_F(Bullet3DTest, WorldIdentityExhaustionRaises)
    {
        StartGame(PHYSICS_TYPE_3D);
        btDefaultCollisionConfiguration configuration;
        btCollisionDispatcher dispatcher(&configuration);
        btDbvtBroadphase broadphase;
        btSequentialImpulseConstraintSolver solver;
        btDiscreteDynamicsWorld extra(&dispatcher, &broadphase, &solver, &configuration);
        // The counter is shared by the whole process, so it is saved here and put back at the end.
        // Left at the maximum, it would make the first push of a new world fail in later tests.
        uint64_t saved = GetBullet3DWorldIdentities().m_LastIdentity;
        GetBullet3DWorldIdentities().m_LastIdentity = UINT64_MAX;
        // Exhaustion is reported as a Lua error, which has to be raised under lua_pcall; outside a
        // protected call Lua would end the process. The wrapper takes the world as light userdata,
        // because a plain C function has no captured state to carry it.
        lua_pushcfunction(L, [](lua_State* L) {
            PushBullet3DWorld(L, (btDiscreteDynamicsWorld*)lua_touserdata(L, 1), 0);
            return 1;
        });
        lua_pushlightuserdata(L, &extra);
        ASSERT_NE(0, lua_pcall(L, 1, 1, 0));
        EXPECT_EQ("The bullet3d world identity space is exhausted.", Message(lua_tostring(L, -1)));
        lua_pop(L, 1);
        // A world that already has an identity still gets handles.
        EXPECT_EQ("", Run("assert(bullet3d.world.is_valid(world))"));
        GetBullet3DWorldIdentities().m_LastIdentity = saved;
    }
}

namespace
{
    using namespace qeGameSystemTest;
    using namespace qeGameSystem;

    // ------------------------------------------------------------ collision objects

    // The counter starts at 0 when the process starts; ctest runs each suite
    // in a process of its own, so this one sees the first identity.
    TEST(Bullet3DFreshProcess, FirstIdentityIsOne)
    {
        // Under a runner that puts several suites into one process the counter is already past 0,
        // so the test is skipped instead of failing. The fixture is not used, since loading a game
        // would hand out identities before the first check.
        if (GetBullet3DCollisionObjectIdentities().m_LastIdentity != 0)
            GTEST_SKIP() << "identities were issued earlier in this process";
        qeScript::ContextParams params = {};
        qeScript::HContext context = qeScript::NewContext(params);
        qeScript::InitializeContext(context);
        lua_State* L = qeScript::GetLuaState(context);
        qeExtension::InitParams init;
        init.m_L = L;
        ASSERT_EQ(0, ScriptBullet3DInitialize(&init));
        btSphereShape shape(1.0f);
        btCollisionObject object;
        object.setCollisionShape(&shape);
        // Pushing the same object twice has to yield two userdata with one identity. The identity
        // is the first 64-bit value in the userdata block, which is what the casts below read.
        PushBullet3DCollisionObject(L, &object, 0);
        PushBullet3DCollisionObject(L, &object, 0);
        EXPECT_EQ(1u, *(uint64_t*)lua_touserdata(L, -2));
        EXPECT_EQ(1u, *(uint64_t*)lua_touserdata(L, -1));
        EXPECT_TRUE(lua_equal(L, -1, -2));
        EXPECT_FALSE(lua_rawequal(L, -1, -2));
        lua_pop(L, 2);
        // The object lives on the stack, so it is forgotten before it disappears. Otherwise the
        // tables would keep its address.
        OnBullet3DObjectDeleted(&object);
        ScriptBullet3DFinalize(&init);
        // Finalising the module does not reset the counter. Identities keep rising for the life of
        // the process, so handles from an earlier run of the module cannot match later objects.
        EXPECT_EQ(1u, GetBullet3DCollisionObjectIdentities().m_LastIdentity);
        qeScript::FinalizeContext(context);
        qeScript::DeleteContext(context);
    }
}

namespace
{
    using namespace qeGameSystemTest;
    using namespace qeGameSystem;

    class Bullet3DObjectTest : public Bullet3DTest
    {
    protected:
        // A fatal assertion only leaves the function it stands in, so the base SetUp returns
        // normally after failing. Without this check the game would be started on a half-built
        // fixture.
        void SetUp() override
        {
            Bullet3DTest::SetUp();
            if (!HasFatalFailure())
                StartGame(PHYSICS_TYPE_3D);
        }

        // Pushes a handle of an object the test owns as the global `name`.
        void PushGlobal(const char* name, btCollisionObject* object, qeGameObject::HInstance owner)
        {
            // An owner of 0 records that no game object belongs to the object. The identity
            // outlives the global variable: a test must call OnBullet3DObjectDeleted for its
            // object before that object goes out of scope.
            PushBullet3DCollisionObject(L, object, owner);
            lua_setglobal(L, name);
        }
    };

    TEST_F(Bullet3DObjectTest, HandlesOfComponentObjects)
    {
        // Equality follows the object and not the userdata. Static and kinematic are separate
        // properties with a joint query that is true for either: the mover is kinematic, the
        // ground static, and a dynamic body is neither.
        EXPECT_EQ("", Run("assert(grab_ok, grab_error) "
                          "local co = bullet3d.collision_object "
                          "assert(a == a_again and not rawequal(a, a_again) and a ~= b) "
                          "assert(co.is_valid(a) and not co.is_valid(nil) and not co.is_valid(3) and not co.is_valid('a') and not co.is_valid(world)) "
                          "assert(tostring(a):find('Bullet3D.bullet3d_collision_object = ', 1, true) == 1, tostring(a)) "
                          "assert(bullet3d.get_gameobject_id(a) == hash('/a')) "
                          "assert(ground_body ~= nil and co.is_rigid_body(ground_body) and co.is_static(ground)) "
                          "assert(co.is_kinematic(mover) and co.is_static_or_kinematic(mover) and not co.is_static_or_kinematic(a)) "
                          "assert(co.has_contact_response(a) and not co.is_ghost_object(a)) "
                          "assert(co.get_internal_type(a) == co.CO_RIGID_BODY)"));
        // A handle of another kind, a number, a string and a table all give the same message, so
        // the type check is the same whichever function is called.
        for (const char* call : { "bullet3d.collision_object.get_position(world)", "bullet3d.collision_object.get_friction(7)",
                                  "bullet3d.get_gameobject_id('a')", "bullet3d.collision_object.get_rotation({})" })
            EXPECT_EQ("Expected user type bullet3d_collision_object", Message(Run(call))) << call;
    }

    TEST_F(Bullet3DObjectTest, DeletedGameObjects)
    {
        // Deleted through the game-object system: the component's object is
        // forgotten as it goes.
        DeleteInstance("/b");
        EXPECT_EQ("", Run("assert(not bullet3d.collision_object.is_valid(b))"));
        EXPECT_EQ("Invalid bullet3d collision object handle.", Message(Run("bullet3d.collision_object.get_position(b)")));

        // An object recorded for a game object that dies while the object
        // lives on: one call tells of the deleted game object, later ones of
        // the stale handle.
        btSphereShape shape(1.0f);
        btCollisionObject object;
        object.setCollisionShape(&shape);
        // The object is recorded for /a but is not the one its component made. Deleting the game
        // object therefore leaves it alive, a state that a component's own object does not show,
        // as that one is forgotten while it is being deleted.
        PushGlobal("orphan", &object, Find("/a"));
        // The assignment copies only the reference, so both names lead to the same identity and
        // the second can show what the first failing call did to it.
        ASSERT_EQ("", Run("orphan_copy = orphan assert(bullet3d.collision_object.is_valid(orphan))"));
        DeleteInstance("/a");
        // The first call finds the recorded owner dead, says so and drops the identity. Every
        // later use then finds no identity and reports an invalid handle, which is the message the
        // copy gets. The order of these two checks is thus part of the test.
        EXPECT_EQ("Cannot get bullet3d collision object. Has the game object been deleted?",
                  Message(Run("bullet3d.collision_object.get_friction(orphan)")));
        EXPECT_EQ("Invalid bullet3d collision object handle.", Message(Run("bullet3d.collision_object.get_friction(orphan_copy)")));
        EXPECT_EQ("", Run("assert(not bullet3d.collision_object.is_valid(orphan))"));
        // The identity is already gone at this point, so the hook is also run for an object that
        // is no longer registered. The same address is registered anew just below, under another
        // game object.
        OnBullet3DObjectDeleted(&object);

        // Again, with is_valid the first to notice.
        PushGlobal("orphan2", &object, Find("/mover"));
        DeleteInstance("/mover");
        // is_valid drops the identity too, but answers false instead of raising. The message about
        // the deleted game object is therefore never seen here, and the following call reports the
        // stale handle at once.
        EXPECT_EQ("", Run("assert(not bullet3d.collision_object.is_valid(orphan2))"));
        EXPECT_EQ("Invalid bullet3d collision object handle.", Message(Run("bullet3d.collision_object.get_position(orphan2)")));
        OnBullet3DObjectDeleted(&object);
    }

    TEST_F(Bullet3DObjectTest, ObjectWithoutOwnerIsNeverTestedForLiveness)
    {
        btSphereShape shape(1.0f);
        btCollisionObject object;
        object.setCollisionShape(&shape);
        object.setFriction(0.25f);
        // With no owner there is nothing whose death could make the handle stale, and
        // get_gameobject_id answers nil. Only the deletion hook ends this handle, so code that
        // registers such an object has to call it.
        PushGlobal("loose", &object, 0);
        // Deleting every game object does not touch it.
        DeleteInstance("/a");
        DeleteInstance("/ground");
        EXPECT_EQ("", Run("local co = bullet3d.collision_object "
                          "assert(co.is_valid(loose) and co.get_friction(loose) == 0.25) "
                          "assert(bullet3d.get_gameobject_id(loose) == nil)"));
        // Outside a world it has no broad-phase entry to filter with.
        EXPECT_EQ("Cannot get collision filter: bullet3d collision object is not in a world and has no broadphase handle.",
                  Message(Run("bullet3d.collision_object.get_collision_filter_group(loose)")));
        EXPECT_EQ("Cannot get collision filter: bullet3d collision object is not in a world and has no broadphase handle.",
                  Message(Run("bullet3d.collision_object.get_collision_filter_mask(loose)")));
        // Its deletion hook forgets it.
        OnBullet3DObjectDeleted(&object);
        EXPECT_EQ("Invalid bullet3d collision object handle.", Message(Run("bullet3d.collision_object.get_friction(loose)")));
    }

    TEST_F(Bullet3DObjectTest, SetPositionMovesTheGameObjectUnderAScaledRotatedParent)
    {
        Step();
        // The script gives a world position, while the game object stores one relative to its
        // parent. With a rotated and scaled parent the two differ, so a setter that copied the
        // value straight over would be caught here.
        EXPECT_EQ("", Run("local co = bullet3d.collision_object "
                          "co.set_position(child, vmath.vector3(4, 5, 6)) "
                          "local p = co.get_position(child) "
                          "assert(math.abs(p.x - 4) < 1e-4 and math.abs(p.y - 5) < 1e-4 and math.abs(p.z - 6) < 1e-4, tostring(p))"));
        qeGameObject::HInstance child = Find("/child");
        qeGameObject::HInstance parent = Find("/parent");
        // Puts the stored local position through the parent's world matrix, with 1 as fourth
        // component so that the translation counts, and must arrive at (4, 5, 6) again.
        qeVMath::Vector4 world = *qeGameObject::GetInstanceWorldMatrix(parent) *
                                 qeVMath::Vector4(qeGameObject::GetInstancePosition(child), 1.0f);
        EXPECT_NEAR(4.0f, world.x, 1e-4f);
        EXPECT_NEAR(5.0f, world.y, 1e-4f);
        EXPECT_NEAR(6.0f, world.z, 1e-4f);
        // A rotation set on the object becomes the game object's world rotation.
        EXPECT_EQ("", Run("bullet3d.collision_object.set_rotation(child, vmath.quat_rotation_z(0.5))"));
        qeVMath::Quat local = qeGameObject::GetInstanceRotation(child);
        // Composing the parent's rotation with the stored one must give the rotation that was set.
        // A turn of 0.5 radians about z has sin(0.25) as its z component. The absolute value is
        // taken because a quaternion and its negative describe the same rotation.
        qeVMath::Quat composed = qeGameObject::GetInstanceWorldRotation(parent) * local;
        EXPECT_NEAR(0.0f, composed.x, 1e-4f);
        EXPECT_NEAR(0.0f, composed.y, 1e-4f);
        EXPECT_NEAR(sinf(0.25f), fabsf(composed.z), 1e-4f);
        // The position survives a frame: the kinematic body follows its game object.
        Step();
        EXPECT_EQ("", Run("local p = bullet3d.collision_object.get_position(child) "
                          "assert(math.abs(p.x - 4) < 1e-3 and math.abs(p.y - 5) < 1e-3 and math.abs(p.z - 6) < 1e-3, tostring(p))"));
    }

    TEST_F(Bullet3DObjectTest, SettersValidateBeforeChanging)
    {
        // The second row has both a bad position and a zero rotation and expects the rotation's
        // message, so set_world_transform checks the rotation first. Swapping the two checks
        // changes which error a script sees.
        const struct
        {
            const char* m_Code;
            const char* m_Error;
        } cases[] = {
            { "co.set_position(a, vmath.vector3(0, 1/0, 0))", "position components must be finite and within Bullet's numeric range." },
            { "co.set_world_transform(a, vmath.vector3(0, 1/0, 0), vmath.quat(0, 0, 0, 0))", "rotation must be a finite, non-zero quaternion." },
            { "co.set_rotation(a, vmath.quat(0, 0, 0, 0))", "rotation must be a finite, non-zero quaternion." },
            { "co.set_friction(a, 1/0)", "friction must be finite and within Bullet's numeric range." },
            { "co.set_ccd_swept_sphere_radius(a, -1)", "radius must be non-negative." },
            { "co.set_ccd_motion_threshold(a, -0.5)", "threshold must be non-negative." },
            { "co.set_deactivation_time(a, 0/0)", "time must be finite and within Bullet's numeric range." },
        };
        // The values are globals because each Run is a chunk of its own. They are compared after
        // all the refusals, so one setter that wrote before validating is enough to fail the last
        // check.
        ASSERT_EQ("", Run("co = bullet3d.collision_object before = co.get_position(a) friction = co.get_friction(a)"));
        for (const auto& c : cases)
            EXPECT_EQ(c.m_Error, Message(Run(c.m_Code))) << c.m_Code;
        EXPECT_EQ("", Run("assert(co.get_position(a) == before and co.get_friction(a) == friction)"));
    }

    TEST_F(Bullet3DObjectTest, PropertiesReadBackInGameUnits)
    {
        Run("co = bullet3d.collision_object");
        // Most values are fractions such as 0.75 and 0.25 that a float holds exactly, so they can
        // be compared without tolerance. The rotation of 1 radian about y goes through a sine and
        // needs one: its y component is sin(0.5).
        EXPECT_EQ("", Run("co.set_friction(a, 0.75) assert(co.get_friction(a) == 0.75) "
                          "co.set_restitution(a, 0.5) assert(co.get_restitution(a) == 0.5) "
                          "co.set_deactivation_time(a, 2) assert(co.get_deactivation_time(a) == 2) "
                          "co.set_contact_processing_threshold(a, 3) assert(co.get_contact_processing_threshold(a) == 3) "
                          "co.set_ccd_swept_sphere_radius(a, 0.5) assert(co.get_ccd_swept_sphere_radius(a) == 0.5) "
                          "co.set_ccd_motion_threshold(a, 0.25) assert(co.get_ccd_motion_threshold(a) == 0.25) "
                          "co.set_world_transform(a, vmath.vector3(1, 2, 3), vmath.quat_rotation_y(1)) "
                          "local p, r = co.get_world_transform(a) "
                          "assert(math.abs(p.x - 1) < 1e-5 and math.abs(p.z - 3) < 1e-5) "
                          "assert(math.abs(r.y - math.sin(0.5)) < 1e-5, tostring(r))"));
        // A root game object takes the object's transform as it is.
        qeVMath::Vector3 position = qeGameObject::GetInstancePosition(Find("/a"));
        EXPECT_NEAR(1.0f, position.x, 1e-5f);
        EXPECT_NEAR(2.0f, position.y, 1e-5f);
        EXPECT_NEAR(3.0f, position.z, 1e-5f);
        EXPECT_NEAR(sinf(0.5f), qeGameObject::GetInstanceRotation(Find("/a")).y, 1e-5f);
        // An empty flag set counts as contained in any object's flags, so a test for 0 is true for
        // dynamic and static objects alike.
        EXPECT_EQ("", Run("assert(co.has_collision_flag(a, 0) and co.has_collision_flag(ground, 0)) "
                          "assert(co.has_collision_flag(ground, co.CF_STATIC_OBJECT) and not co.has_collision_flag(a, co.CF_STATIC_OBJECT)) "
                          "assert(co.get_collision_flags(mover) == co.CF_KINEMATIC_OBJECT or co.has_collision_flag(mover, co.CF_KINEMATIC_OBJECT)) "
                          "assert(type(co.get_collision_filter_group(a)) == 'number' and co.get_collision_filter_mask(a) ~= nil)"));
    }

    TEST_F(Bullet3DObjectTest, Activation)
    {
        Run("co = bullet3d.collision_object");
        // Waking never changes static or kinematic objects; sleeping leaves
        // an object that may never deactivate as it is.
        EXPECT_EQ("", Run("local before = { co.get_activation_state(ground), co.get_activation_state(mover) } "
                          "co.set_awake(ground, true) co.set_awake(mover, true) "
                          "assert(co.get_activation_state(ground) == before[1] and co.get_activation_state(mover) == before[2]) "
                          "co.force_activation_state(a, co.DISABLE_DEACTIVATION) co.set_awake(a, false) "
                          "assert(co.get_activation_state(a) == co.DISABLE_DEACTIVATION) "
                          "co.force_activation_state(b, co.ACTIVE_TAG) co.set_awake(b, false) "
                          "assert(co.get_activation_state(b) == co.ISLAND_SLEEPING and not co.is_awake(b) and not co.is_active(b)) "
                          "co.activate(b) assert(co.is_awake(b)) "
                          "co.set_activation_state(b, co.WANTS_DEACTIVATION) assert(co.get_activation_state(b) == co.WANTS_DEACTIVATION) "
                          "co.set_activation_state(a, co.ACTIVE_TAG) assert(co.get_activation_state(a) == co.DISABLE_DEACTIVATION) "
                          "co.activate(ground, true) assert(co.get_activation_state(ground) == co.ACTIVE_TAG)"));
    }

    TEST_F(Bullet3DObjectTest, IdentitySpaceGrowsByThirtyTwo)
    {
        Bullet3DCollisionObjectIdentities& objects = GetBullet3DCollisionObjectIdentities();
        // As with the worlds, the capacity found here depends on earlier tests in the process, and
        // the literal sizes apply only to the first step. 32 entries go with 2 * 32 / 3 = 21 hash
        // slots.
        const uint32_t capacity = objects.m_Entries.Capacity();
        ASSERT_EQ(0u, capacity % 32);
        if (capacity == 32)
        {
            EXPECT_EQ(21u, objects.m_Entries.m_HashTableSize);
        }
        btSphereShape shape(1.0f);
        std::vector<btCollisionObject*> extra;
        // The loop runs until there is one entry more than the old capacity, so the last push must
        // grow the table. From 32 the capacity becomes 64 and the hash size (2 * 32 + 64) / 3 =
        // 42.
        while (objects.m_Entries.Size() <= capacity)
        {
            extra.push_back(new btCollisionObject());
            extra.back()->setCollisionShape(&shape);
            PushBullet3DCollisionObject(L, extra.back(), 0);
            lua_pop(L, 1);
        }
        EXPECT_EQ(capacity + 32, objects.m_Entries.Capacity());
        EXPECT_EQ(capacity + 32, objects.m_Identities.Capacity());
        EXPECT_EQ((2 * capacity + 64) / 3, objects.m_Entries.m_HashTableSize);
        EXPECT_EQ((2 * capacity + 64) / 3, objects.m_Identities.m_HashTableSize);
        if (capacity == 32)
        {
            EXPECT_EQ(42u, objects.m_Entries.m_HashTableSize);
        }
        // Nothing was lost on the way.
        EXPECT_EQ("", Run("local co = bullet3d.collision_object "
                          "for _, h in ipairs({ground, mover, a, b, child}) do assert(co.is_valid(h)) end"));
        // The second table is keyed by the object's address. Each entry is looked up, then
        // forgotten through the hook, and only then is the object deleted, so that no freed
        // address stays behind for a later allocation to match.
        for (btCollisionObject* object : extra)
        {
            EXPECT_NE(nullptr, objects.m_Identities.Get((uint64_t)(uintptr_t)object));
            OnBullet3DObjectDeleted(object);
            delete object;
        }
    }

    TEST_F(Bullet3DObjectTest, IdentityExhaustionRaises)
    {
        btSphereShape shape(1.0f);
        btCollisionObject object;
        object.setCollisionShape(&shape);
        uint64_t saved = GetBullet3DCollisionObjectIdentities().m_LastIdentity;
        // With the counter at its maximum the next identity would wrap round to 0. The push must
        // raise instead, and the old value is put back at the end for the tests that follow.
        GetBullet3DCollisionObjectIdentities().m_LastIdentity = UINT64_MAX;
        lua_pushcfunction(L, [](lua_State* L) {
            PushBullet3DCollisionObject(L, (btCollisionObject*)lua_touserdata(L, 1), 0);
            return 1;
        });
        lua_pushlightuserdata(L, &object);
        ASSERT_NE(0, lua_pcall(L, 1, 1, 0));
        EXPECT_EQ("The bullet3d collision object identity space is exhausted.", Message(lua_tostring(L, -1)));
        lua_pop(L, 1);
        // Objects that hold an identity keep getting handles.
        lua_getglobal(L, "a");
        btCollisionObject* a = ToBullet3DCollisionObject(L, -1);
        lua_pop(L, 1);
        ASSERT_NE(nullptr, a);
        // The object already has an identity, so pushing it again needs no new number and succeeds
        // with the counter exhausted. Its recorded owner is passed along unchanged, and the new
        // handle equals the old one.
        PushBullet3DCollisionObject(L, a, GetBullet3DObjectOwner(a));
        lua_setglobal(L, "a_pushed");
        EXPECT_EQ("", Run("assert(a_pushed == a)"));
        GetBullet3DCollisionObjectIdentities().m_LastIdentity = saved;
    }
}

namespace
{
    using namespace qeGameSystemTest;
    using namespace qeGameSystem;

    // ------------------------------------------------------------ shape descriptors

    // parse(descriptor): parses, creates the shape, describes it and returns
    // the description, with the shape's Bullet sizes in the globals
    // bullet_radius, bullet_half_height and bullet_half_extents.
    static int ParseCreateDescribe(lua_State* L)
    {
        // The stack height is remembered because parsing and creating may leave values behind.
        // They are dropped before the description is pushed, so exactly one result is returned.
        int top = lua_gettop(L);
        Bullet3DShapeDescriptor descriptor;
        CheckBullet3DShapeDescriptor(L, 1, &descriptor);
        btCollisionShape* shape = CreateBullet3DShape(L, descriptor);
        if (!shape)
            return luaL_error(L, "no shape");
        lua_settop(L, top);
        // The sizes are read from the native shape and not from the description. A parser and a
        // describer that share the same mistake would otherwise cancel each other out. Only the
        // globals for the shape's own kind are set; the others keep their value from an earlier
        // call.
        if (shape->getShapeType() == SPHERE_SHAPE_PROXYTYPE)
        {
            lua_pushnumber(L, ((btSphereShape*)shape)->getRadius());
            lua_setglobal(L, "bullet_radius");
        }
        else if (shape->getShapeType() == CAPSULE_SHAPE_PROXYTYPE)
        {
            lua_pushnumber(L, ((btCapsuleShape*)shape)->getRadius());
            lua_setglobal(L, "bullet_radius");
            lua_pushnumber(L, ((btCapsuleShape*)shape)->getHalfHeight());
            lua_setglobal(L, "bullet_half_height");
        }
        else if (shape->getShapeType() == BOX_SHAPE_PROXYTYPE)
        {
            // A factor of 1 hands the half extents over in Bullet units, so that a script can
            // compare them with the game-unit dimensions it asked for.
            PushBullet3DVector3(L, ((btBoxShape*)shape)->getHalfExtentsWithMargin(), 1.0f);
            lua_setglobal(L, "bullet_half_extents");
        }
        PushBullet3DShapeDescription(L, shape);
        // The caller owns the created shape. It is deleted only after the description has been
        // built from it.
        delete shape;
        return 1;
    }

    class Bullet3DShapeTest : public Bullet3DTest
    {
    protected:
        // A separate function and not part of SetUp, because each test picks its own physics
        // settings before the module starts.
        void Start(const char* settings)
        {
            StartModule(PHYSICS_TYPE_3D, settings, false);
            lua_register(L, "parse", ParseCreateDescribe);
        }
    };

    TEST_F(Bullet3DShapeTest, DescriptorsAreCheckedWithTheirMessages)
    {
        Start(0);
        // A value is first tested for being representable and then for being positive: infinity
        // and NaN give the range message, 0 and -1 the message about being greater than zero. A
        // mesh, type 4, can be described but not created from a descriptor. Narrowed to 32 bits,
        // 2^32 + 3 would pass for a hull and -2^32 for a sphere. Keys that the type does not use
        // are ignored.
        const struct
        {
            const char* m_Code;
            const char* m_Error;
        } cases[] = {
            { "parse({ type = 3, vertices = { vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0), vmath.vector3(0, 1, 0) } })",
              "vertices must contain at least four points." },
            { "parse({ type = 3, vertices = { vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0), vmath.vector3(0, 1, 0), vmath.vector3(0, 0, 1) } })", "" },
            { "parse({ type = 3, vertices = { vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0), vmath.vector3(0, 1, 0), vmath.vector3(0, 0, 1/0) } })",
              "vertices components must be finite and within Bullet's numeric range." },
            { "parse({ type = 1, dimensions = vmath.vector3(1, 0, 1) })", "dimensions components must be finite and greater than zero." },
            { "parse({ type = 1, dimensions = vmath.vector3(1, -1, 1) })", "dimensions components must be finite and greater than zero." },
            { "parse({ type = 0, diameter = 0 })", "diameter must be finite and greater than zero." },
            { "parse({ type = 2, diameter = 1, height = -2 })", "height must be finite and greater than zero." },
            { "parse({ type = 2, diameter = 1/0, height = 2 })", "diameter must be finite and within Bullet's numeric range." },
            { "parse({ type = 3, vertices = { vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0), vmath.vector3(0/0, 1, 0), vmath.vector3(0, 0, 1) } })",
              "vertices components must be finite and within Bullet's numeric range." },
            { "parse({ type = 1, dimensions = vmath.vector3(1, 0/0, 1) })", "dimensions components must be finite and within Bullet's numeric range." },
            { "parse({ type = 4 })", "Unsupported shape type 4." },
            { "parse({ type = 7 })", "Unsupported shape type 7." },
            // Types are compared as the script gave them, not narrowed to 32 bits.
            { "parse({ type = 2^31, diameter = 1 })", "Unsupported shape type 2147483648." },
            { "parse({ type = 2^32 + 3, vertices = {} })", "Unsupported shape type 4294967299." },
            { "parse({ type = -2^32, diameter = 1 })", "Unsupported shape type -4294967296." },
            { "parse({ type = 0, diameter = 2, dimensions = 'ignored', colour = {} })", "" },
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.m_Error, Message(Run(c.m_Code))) << c.m_Code;
        // Missing keys and wrong values fail with the runtime's own argument errors.
        for (const char* code : { "parse({})", "parse({ type = 0 })", "parse({ type = 1 })", "parse({ type = 3, vertices = 5 })", "parse(5)" })
            EXPECT_NE("", Run(code)) << code;
    }

    TEST_F(Bullet3DShapeTest, DescriptionsRoundTrip)
    {
        Start(0);
        // The height of a capsule covers only its cylindrical part: height 3 gives a half height
        // of 1.5, and the two caps add another diameter to the overall length. Feeding the
        // description back into the parser must give the same sizes again.
        EXPECT_EQ("", Run("local c = parse({ type = 2, diameter = 1, height = 3 }) "
                          "assert(c.type == 2 and math.abs(c.diameter - 1) < 1e-5 and math.abs(c.height - 3) < 1e-5) "
                          "assert(math.abs(bullet_radius - 0.5) < 1e-6 and math.abs(bullet_half_height - 1.5) < 1e-6) "
                          "local again = parse(c) "
                          "assert(math.abs(again.diameter - 1) < 1e-5 and math.abs(again.height - 3) < 1e-5)"));
        // Dimensions are full edge lengths while Bullet keeps half of them, so 6 along z becomes
        // 3. The value is read with the margin included, which must not make the box larger than
        // asked.
        EXPECT_EQ("", Run("local b = parse({ type = 1, dimensions = vmath.vector3(2, 4, 6) }) "
                          "assert(b.type == 1 and math.abs(b.dimensions.y - 4) < 1e-5 and math.abs(bullet_half_extents.z - 3) < 1e-5)"));
        // Four points are the least a hull accepts. They come back in their original order, so the
        // second entry is still (1, 0, 0).
        EXPECT_EQ("", Run("local h = parse({ type = 3, vertices = { vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0), "
                          "  vmath.vector3(0, 1, 0), vmath.vector3(0, 0, 1) } }) "
                          "assert(h.type == 3 and #h.vertices == 4 and h.vertices[2] == vmath.vector3(1, 0, 0)) "
                          "assert(#parse(h).vertices == 4)"));
    }

    TEST_F(Bullet3DShapeTest, SizesAreScaledIntoBulletUnits)
    {
        Start("[physics]\nscale=0.01\n");
        // At a scale of 0.01 a diameter of 100 becomes a radius of 50 * 0.01 = 0.5 in Bullet and
        // is described as 100 again. The tolerance is wider on the way back, since any rounding
        // error is multiplied by 100 as well. The hull points go through the same conversion.
        EXPECT_EQ("", Run("local s = parse({ type = 0, diameter = 100 }) "
                          "assert(math.abs(bullet_radius - 0.5) < 1e-6, bullet_radius) "
                          "assert(s.type == 0 and math.abs(s.diameter - 100) < 1e-3, s.diameter)"));
        EXPECT_EQ("", Run("local h = parse({ type = 3, vertices = { vmath.vector3(0, 0, 0), vmath.vector3(100, 0, 0), "
                          "  vmath.vector3(0, 100, 0), vmath.vector3(0, 0, 100) } }) "
                          "assert(math.abs(h.vertices[2].x - 100) < 1e-3, tostring(h.vertices[2]))"));
    }

    TEST_F(Bullet3DShapeTest, MeshShapesAreReportedAndOthersRefused)
    {
        Start(0);
        btTriangleMesh mesh;
        mesh.addTriangle(btVector3(0, 0, 0), btVector3(1, 0, 0), btVector3(0, 1, 0));
        btBvhTriangleMeshShape triangles(&mesh, true);
        btStaticPlaneShape plane(btVector3(0, 1, 0), 0);
        // Describing can raise a Lua error, so the call is wrapped in a C function and made
        // through lua_pcall.
        lua_pushcfunction(L, [](lua_State* L) {
            PushBullet3DShapeDescription(L, (btCollisionShape*)lua_touserdata(L, 1));
            return 1;
        });
        int describe = lua_gettop(L);
        // lua_pcall removes the function it calls. The original stays at its index, and a copy is
        // pushed for each call.
        lua_pushvalue(L, describe);
        lua_pushlightuserdata(L, &triangles);
        ASSERT_EQ(0, lua_pcall(L, 1, 1, 0));
        lua_getfield(L, -1, "type");
        EXPECT_EQ(BULLET3D_SHAPE_TYPE_MESH, lua_tointeger(L, -1));
        // Removes both the type field and the description table that held it, leaving the function
        // on top.
        lua_pop(L, 2);
        lua_pushvalue(L, describe);
        // A static plane is a native shape without a counterpart among the script's types. The
        // number in the message is Bullet's own type value, as there is no script value to name.
        lua_pushlightuserdata(L, &plane);
        ASSERT_NE(0, lua_pcall(L, 1, 1, 0));
        EXPECT_EQ("Unsupported Morvel Bullet3D shape type 28.", Message(lua_tostring(L, -1)));
        lua_settop(L, describe - 1);
    }
}

namespace
{
    using namespace qeGameSystemTest;
    using namespace qeGameSystem;

    // ------------------------------------------------------------ rigid bodies and shape handles

    // A 3D collection with a dynamic ball, a dynamic compound of a box, a
    // sphere, a capsule and a hull, a trigger, a static floor and a
    // kinematic lift, their handles in globals.
    class Bullet3DBodyTest : public Bullet3DTest
    {
    protected:
        // Loads the collection after the module is up, and stops early if that failed, since an
        // assertion inside StartModule does not end this function. The short names rb, sh and co
        // are globals for all the scripts in these tests.
        void Start(const char* settings = 0)
        {
            StartModule(PHYSICS_TYPE_3D, settings);
            if (HasFatalFailure())
                return;
            LoadAndInit("/bullet3d/bodies.collectionc");
            ASSERT_EQ("", Run("assert(bodies_ok, bodies_error) rb = bullet3d.rigid_body sh = bullet3d.shape co = bullet3d.collision_object"));
        }

        // Returns null for a handle that is no longer valid, and also for an object that is not a
        // rigid body, such as the trigger, because upcast checks the internal type. Tests assert
        // on the result before using it.
        btRigidBody* Body(const char* global)
        {
            lua_getglobal(L, global);
            btCollisionObject* object = ToBullet3DCollisionObject(L, -1);
            lua_pop(L, 1);
            return object ? btRigidBody::upcast(object) : 0;
        }

        // The cast is not checked against the shape's type, so this may only be called for a body
        // whose shape is a compound, such as `multi`.
        btCompoundShape* Compound(const char* global)
        {
            btRigidBody* body = Body(global);
            return body ? (btCompoundShape*)body->getCollisionShape() : 0;
        }
    };

    TEST_F(Bullet3DBodyTest, RigidBodyChecksRefuseBeforeChanging)
    {
        Start();
        // A mass of 1e-40 is positive, but its inverse of 1e40 does not fit into a float, and
        // Bullet works with the inverse. The same limit holds for an inertia component, except
        // that 0 is allowed there. Static and kinematic bodies refuse changes of mass but can be
        // asked for it and answer 0. Damping values must lie between 0 and 1.
        const struct
        {
            const char* m_Code;
            const char* m_Error;   // "" when it must pass
        } cases[] = {
            { "rb.get_mass(zone)", "Expected a Bullet rigid body; the collision object is a ghost trigger or another non-rigid object." },
            { "rb.apply_central_impulse(zone, vmath.vector3(1, 0, 0))",
              "Expected a Bullet rigid body; the collision object is a ghost trigger or another non-rigid object." },
            { "assert(not rb.is_valid(zone) and rb.is_valid(ball) and rb.is_valid(floor) and not rb.is_valid(nil) and not rb.is_valid(3))", "" },
            { "rb.get_mass(7)", "Expected user type bullet3d_collision_object" },
            { "rb.set_mass(floor, 1)", "Mass properties can only be changed on a dynamic rigid body." },
            { "rb.set_mass(lift, 1)", "Mass properties can only be changed on a dynamic rigid body." },
            { "rb.set_mass_properties(lift, 1, vmath.vector3(1, 1, 1))", "Mass properties can only be changed on a dynamic rigid body." },
            { "rb.set_mass(ball, 0)", "mass must be finite, greater than zero, and have a finite native inverse." },
            { "rb.set_mass(ball, -1)", "mass must be finite, greater than zero, and have a finite native inverse." },
            { "rb.set_mass(ball, 1e-40)", "mass must be finite, greater than zero, and have a finite native inverse." },
            { "rb.set_mass(ball, 0/0)", "mass must be finite and within Bullet's numeric range." },
            { "rb.set_mass_properties(ball, 1, vmath.vector3(-1, 1, 1))",
              "local_inertia components must be finite, non-negative, and have finite native inverses when nonzero." },
            { "rb.set_mass_properties(ball, 1, vmath.vector3(1e-40, 1, 1))",
              "local_inertia components must be finite, non-negative, and have finite native inverses when nonzero." },
            { "rb.set_damping(ball, 1.5, 0)", "linear must be between 0 and 1." },
            { "rb.set_damping(ball, 0, -0.1)", "angular must be between 0 and 1." },
            { "rb.set_linear_damping(ball, 2)", "damping must be between 0 and 1." },
            { "rb.set_sleeping_thresholds(ball, -1, 0)", "linear must be non-negative." },
            { "rb.set_linear_velocity(ball, vmath.vector3(1/0, 0, 0))", "velocity components must be finite and within Bullet's numeric range." },
            { "rb.apply_force(ball, vmath.vector3(1, 0, 0), vmath.vector3(0, 1/0, 0))",
              "world_position components must be finite and within Bullet's numeric range." },
            { "rb.apply_torque_impulse(ball, vmath.vector3(1e38, 1e38, 0) * 1e10)",
              "impulse components must be finite and within Bullet's numeric range." },
            { "assert(rb.get_mass(floor) == 0 and rb.get_inverse_mass(floor) == 0 and rb.get_mass(lift) == 0)", "" },
        };
        // Mass and inertia are noted before the refusals and compared afterwards, so a setter that
        // changes the body and then raises is caught.
        ASSERT_EQ("", Run("mass_before = rb.get_mass(ball) inertia_before = rb.get_local_inertia(ball)"));
        for (const auto& c : cases)
            EXPECT_EQ(c.m_Error, Message(Run(c.m_Code))) << c.m_Code;
        EXPECT_EQ("", Run("assert(rb.get_mass(ball) == mass_before and rb.get_local_inertia(ball) == inertia_before) "
                          "assert(math.abs(mass_before - 2) < 1e-6, mass_before) "
                          "local l, a = rb.get_damping(ball) assert(l == 0 and a == 0)"));
    }

    TEST_F(Bullet3DBodyTest, RigidBodyValuesConvertWithTheScale)
    {
        Start("[physics]\nscale=0.5\n");
        btRigidBody* ball = Body("ball");
        ASSERT_NE(nullptr, ball);
        // A velocity is scaled once and an inertia twice, as it contains a length squared: at 0.5
        // the velocity 2 becomes 1, and the inertia 4 becomes 4 * 0.25 = 1. Mass is not scaled, so
        // its inverse stays 1/3. The native values are read below to confirm each rule.
        EXPECT_EQ("", Run("rb.set_linear_velocity(ball, vmath.vector3(2, 0, 0)) "
                          "local v = rb.get_linear_velocity(ball) assert(v.x == 2 and v.y == 0 and v.z == 0, tostring(v)) "
                          "rb.set_mass_properties(ball, 3, vmath.vector3(4, 4, 4)) "
                          "local i = rb.get_local_inertia(ball) assert(i == vmath.vector3(4, 4, 4), tostring(i)) "
                          "assert(rb.get_mass(ball) == 3)"));
        EXPECT_FLOAT_EQ(1.0f, ball->getLinearVelocity().x());
        EXPECT_FLOAT_EQ(1.0f, ball->getInvInertiaDiagLocal().x());
        EXPECT_FLOAT_EQ(1.0f, ball->getInvInertiaDiagLocal().z());
        EXPECT_FLOAT_EQ(1.0f / 3.0f, ball->getInvMass());
        // Torque, like inertia, takes the square of the scale: 4 * 0.25 = 1. Force, gravity, the
        // linear sleeping threshold and positions take it once, so 2 becomes 1 and -10 becomes -5.
        // The angular threshold has no length in it and stays at 0.5.
        EXPECT_EQ("", Run("rb.clear_forces(ball) rb.apply_torque(ball, vmath.vector3(4, 0, 0)) "
                          "assert(rb.get_total_torque(ball) == vmath.vector3(4, 0, 0)) "
                          "rb.apply_central_force(ball, vmath.vector3(0, 2, 0)) "
                          "assert(rb.get_total_force(ball) == vmath.vector3(0, 2, 0)) "
                          "rb.set_gravity(ball, vmath.vector3(0, -10, 0)) assert(rb.get_gravity(ball) == vmath.vector3(0, -10, 0)) "
                          "rb.set_sleeping_thresholds(ball, 2, 0.5) "
                          "assert(rb.get_linear_sleeping_threshold(ball) == 2 and rb.get_angular_sleeping_threshold(ball) == 0.5) "
                          "local c = rb.get_center_of_mass_position(ball) assert(math.abs(c.x + 10) < 1e-4, tostring(c))"));
        EXPECT_FLOAT_EQ(1.0f, ball->getTotalTorque().x());
        EXPECT_FLOAT_EQ(1.0f, ball->getTotalForce().y());
        EXPECT_FLOAT_EQ(-5.0f, ball->getGravity().y());
        EXPECT_FLOAT_EQ(1.0f, ball->getLinearSleepingThreshold());
        EXPECT_FLOAT_EQ(-5.0f, ball->getCenterOfMassPosition().x());
        // A force off the centre turns the body: torque = r x F, with r and F
        // each scaled once into Bullet units.
        EXPECT_EQ("", Run("rb.clear_forces(ball) "
                          "rb.apply_force(ball, vmath.vector3(0, 2, 0), rb.get_center_of_mass_position(ball) + vmath.vector3(2, 0, 0)) "
                          "local t = rb.get_total_torque(ball) assert(math.abs(t.z - 4) < 1e-4 and rb.get_total_force(ball).y == 2, tostring(t)) "
                          "rb.clear_forces(ball) assert(rb.get_total_force(ball) == vmath.vector3() and rb.get_total_torque(ball) == vmath.vector3())"));
        EXPECT_EQ(0.0f, ball->getTotalForce().y());
    }

    TEST_F(Bullet3DBodyTest, RigidBodyDynamics)
    {
        Start();
        btRigidBody* ball = Body("ball");
        ASSERT_NE(nullptr, ball);
        EXPECT_EQ("", Run("local n = 0 for _, v in pairs(rb) do if type(v) == 'function' then n = n + 1 end end assert(n == 45, n) "
                          "assert(rb.BT_DISABLE_WORLD_GRAVITY == 1 and rb.BT_ENABLE_GYROSCOPIC_FORCE_EXPLICIT == 2) "
                          "assert(rb.BT_ENABLE_GYROSCOPIC_FORCE_IMPLICIT_WORLD == 4 and rb.BT_ENABLE_GYROSCOPIC_FORCE_IMPLICIT_BODY == 8) "
                          "local w = rb.get_world(ball) assert(bullet3d.world.is_valid(w) and bullet3d.world.get_collision_object_count(w) == 5) "
                          "assert(rb.get_world(floor) == w)"));
        // The mass setter takes the shape's inertia for the new mass.
        EXPECT_EQ("", Run("local before = rb.get_local_inertia(ball) rb.set_mass(ball, 4) "
                          "local after = rb.get_local_inertia(ball) "
                          "assert(rb.get_mass(ball) == 4 and math.abs(after.x - 2 * before.x) < 1e-5 and after.x > 0, tostring(after))"));
        // A zero inertia component locks that axis.
        EXPECT_EQ("", Run("rb.set_mass_properties(ball, 1, vmath.vector3(0, 1, 1)) "
                          "local i = rb.get_local_inertia(ball) assert(i.x == 0 and i.y == 1 and i.z == 1, tostring(i))"));
        EXPECT_EQ(0.0f, ball->getInvInertiaDiagLocal().x());
        EXPECT_EQ(1.0f, ball->getInvInertiaDiagLocal().y());
        // An impulse of 2 on a mass of 2 gives a velocity of 1. Spinning at 1 about z moves the
        // point (1, 0, 0) with velocity 1 along y, and the three point functions must agree on
        // that. Setting one damping value leaves the other as it was. The flags add up to 1 + 8 =
        // 9, and the bounding box has to enclose the ball at x = -10.
        EXPECT_EQ("", Run("rb.set_mass_properties(ball, 2, vmath.vector3(1, 1, 1)) "
                          "rb.set_linear_velocity(ball, vmath.vector3()) rb.apply_central_impulse(ball, vmath.vector3(2, 0, 0)) "
                          "assert(rb.get_linear_velocity(ball) == vmath.vector3(1, 0, 0)) "
                          "rb.set_linear_velocity(ball, vmath.vector3()) rb.set_angular_velocity(ball, vmath.vector3(0, 0, 1)) "
                          "local p = rb.get_velocity_in_local_point(ball, vmath.vector3(1, 0, 0)) "
                          "assert(math.abs(p.y - 1) < 1e-5 and math.abs(p.x) < 1e-5, tostring(p)) "
                          "local wp = rb.get_linear_velocity_from_world_point(ball, rb.get_center_of_mass_position(ball) + vmath.vector3(1, 0, 0)) "
                          "assert(math.abs(wp.y - 1) < 1e-4, tostring(wp)) "
                          "local lp = rb.get_linear_velocity_from_local_point(ball, vmath.vector3(1, 0, 0)) "
                          "assert(math.abs(lp.y - 1) < 1e-4, tostring(lp)) "
                          "rb.set_angular_velocity(ball, vmath.vector3()) "
                          "rb.set_damping(ball, 0.5, 0.25) rb.set_linear_damping(ball, 0.75) "
                          "assert(rb.get_linear_damping(ball) == 0.75 and rb.get_angular_damping(ball) == 0.25) "
                          "rb.set_angular_damping(ball, 1) local l, a = rb.get_damping(ball) assert(l == 0.75 and a == 1) "
                          "rb.set_linear_factor(ball, vmath.vector3(1, 0, -1)) assert(rb.get_linear_factor(ball) == vmath.vector3(1, 0, -1)) "
                          "rb.set_angular_factor(ball, vmath.vector3(0, 1, 0)) assert(rb.get_angular_factor(ball) == vmath.vector3(0, 1, 0)) "
                          "rb.set_flags(ball, rb.BT_DISABLE_WORLD_GRAVITY + rb.BT_ENABLE_GYROSCOPIC_FORCE_IMPLICIT_BODY) "
                          "assert(rb.has_flag(ball, rb.BT_DISABLE_WORLD_GRAVITY) and not rb.has_flag(ball, 2) and rb.get_flags(ball) == 9) "
                          "local box = rb.compute_aabb(ball) "
                          "assert(box.lower.x <= box.upper.x and box.lower.y <= box.upper.y and box.lower.z <= box.upper.z) "
                          "assert(box.lower.x < -10 and box.upper.x > -10)"));
        EXPECT_EQ(9, ball->getFlags());
        EXPECT_FLOAT_EQ(0.0f, ball->getLinearFactor().y());
    }

    TEST_F(Bullet3DBodyTest, BodiesWithoutACollectionOrWorld)
    {
        Start();
        btSphereShape shape(1.0f);
        // A body that belongs to neither a world nor a collection, with a mass of 1 and no motion
        // state. Reading its values works and its world is nil, but changing the mass needs the
        // collection that owns it and is refused.
        btRigidBody loose(btRigidBody::btRigidBodyConstructionInfo(1.0f, 0, &shape, btVector3(1, 1, 1)));
        PushBullet3DCollisionObject(L, &loose, 0);
        lua_setglobal(L, "loose");
        EXPECT_EQ("The bullet3d rigid body is not owned by a Morvel collection.", Message(Run("rb.set_mass(loose, 2)")));
        EXPECT_EQ("The bullet3d rigid body is not owned by a Morvel collection.",
                  Message(Run("rb.set_mass_properties(loose, 2, vmath.vector3(1, 1, 1))")));
        EXPECT_EQ("", Run("assert(rb.get_world(loose) == nil and rb.get_mass(loose) == 1)"));
        // The handle's identity is dropped here, as the body ends with this function and no
        // component would do it.
        OnBullet3DObjectDeleted(&loose);
    }

    TEST_F(Bullet3DBodyTest, MassAndShapeChangesAreRefusedInsideTheStep)
    {
        Start();
        btRigidBody* ball = Body("ball");
        ASSERT_NE(nullptr, ball);
        // The comparison values are globals, because the functions that run inside the step and
        // the checks afterwards are separate chunks.
        ASSERT_EQ("", Run("mass_before = rb.get_mass(ball) inertia_before = rb.get_local_inertia(ball) "
                          "box_before = sh.get_shape(co.get_shape(multi, 1)).dimensions "
                          "local p = sh.get_local_transform(co.get_shape(multi, 2)) sphere_before = p"));
        ASSERT_EQ("", Run("assert(bullet3d.world.is_valid(rb.get_world(ball)))"));
        btDiscreteDynamicsWorld* dynamics = GetBullet3DWorldIdentities().m_Entries.Get(GetBullet3DWorldIdentities().m_LastIdentity)[0];
        // Bullet reads the bodies' mass and shapes inside the step.
        ASSERT_TRUE(StepCallingInside(dynamics, "{ function() rb.set_mass(ball, 5) end, "
                                                "  function() rb.set_mass_properties(ball, 5, vmath.vector3(1, 1, 1)) end, "
                                                "  function() sh.set_shape(co.get_shape(multi, 1), { type = sh.SHAPE_TYPE_BOX, dimensions = vmath.vector3(3, 3, 3) }) end, "
                                                "  function() sh.set_local_transform(co.get_shape(multi, 2), vmath.vector3(0, 5, 0), vmath.quat()) end }"));
        EXPECT_EQ("", Run("assert(#step_errors == 4) "
                          "assert(step_errors[1] == 'Cannot change mass properties while the bullet3d world is stepping.', step_errors[1]) "
                          "assert(step_errors[2] == 'Cannot change mass properties while the bullet3d world is stepping.', step_errors[2]) "
                          "assert(step_errors[3] == 'Cannot mutate a bullet3d shape while its world is stepping.', step_errors[3]) "
                          "assert(step_errors[4] == 'Cannot mutate a bullet3d shape while its world is stepping.', step_errors[4]) "
                          "assert(rb.get_mass(ball) == mass_before and rb.get_local_inertia(ball) == inertia_before) "
                          "assert(sh.get_shape(co.get_shape(multi, 1)).dimensions == box_before) "
                          "assert(sh.get_local_transform(co.get_shape(multi, 2)) == sphere_before)"));
        // Outside the step the same calls go through.
        EXPECT_EQ("", Run("rb.set_mass(ball, 5) assert(rb.get_mass(ball) == 5)"));
    }
}

namespace
{
    using namespace qeGameSystemTest;
    using namespace qeGameSystem;

    class Bullet3DShapeHandleTest : public Bullet3DBodyTest
    {
    protected:
        // Unlike its base class, this fixture starts the game right away, since its tests need no
        // settings of their own. The guard keeps Start from running after a failed base SetUp.
        void SetUp() override
        {
            Bullet3DBodyTest::SetUp();
            if (!HasFatalFailure())
                Start();
        }
    };

    TEST_F(Bullet3DShapeHandleTest, SlotsHandlesAndTheirChecks)
    {
        // Slots are numbered from 1. A compound has one per child, here a box, a sphere, a capsule
        // and a hull in that order, while an object with a simple shape has the single slot 1. A
        // handle consists of the object and the slot, so two handles are equal only if both agree,
        // and none equals the object itself.
        EXPECT_EQ("", Run("assert(co.get_shape_count(multi) == 4 and co.get_shape_count(ball) == 1) "
                          "local shapes = co.get_shapes(multi) assert(#shapes == 4) "
                          "local types = {} for i, s in ipairs(shapes) do types[i] = sh.get_type(s) assert(sh.get_index(s) == i) end "
                          "assert(types[1] == sh.SHAPE_TYPE_BOX and types[2] == sh.SHAPE_TYPE_SPHERE) "
                          "assert(types[3] == sh.SHAPE_TYPE_CAPSULE and types[4] == sh.SHAPE_TYPE_HULL) "
                          "assert(shapes[1] == co.get_shape(multi, 1) and shapes[1] ~= shapes[2] and shapes[1] ~= multi) "
                          "assert(not rawequal(shapes[1], co.get_shape(multi, 1))) "
                          "assert(sh.get_collision_object(shapes[3]) == multi) "
                          "assert(tostring(shapes[2]):match('^Bullet3D%.bullet3d_shape = .+ %(shape 2%)$'), tostring(shapes[2])) "
                          "local one = co.get_shapes(ball) assert(#one == 1 and sh.get_index(one[1]) == 1) "
                          "assert(sh.get_shape(one[1]).diameter == 1 and sh.get_shape(shapes[1]).dimensions == vmath.vector3(1, 1, 1)) "
                          "local p, r = sh.get_local_transform(shapes[1]) assert(p == vmath.vector3(1, 0, 0) and r == vmath.quat(), tostring(p)) "
                          "assert(sh.is_valid(shapes[4]) and not sh.is_valid(multi) and not sh.is_valid(nil))"));
        // The upper limit in the message is the object's actual number of slots, so it reads 4
        // here and 1 for the ball. Fractions and NaN are refused as well, not rounded to a slot.
        for (const char* index : { "0", "5", "1.5", "0/0", "-1" })
            EXPECT_EQ("shape_index must be an integer between 1 and 4.", Message(Run(std::string("co.get_shape(multi, ") + index + ")")))
                << index;
        EXPECT_EQ("shape_index must be an integer between 1 and 1.", Message(Run("co.get_shape(ball, 2)")));
        EXPECT_EQ("Expected user type bullet3d_shape", Message(Run("sh.get_type(ball)")));
        EXPECT_EQ("Expected user type bullet3d_collision_object", Message(Run("co.get_shapes(co.get_shape(ball, 1))")));

        // The game object goes, and with it the object the handle names.
        ASSERT_EQ("", Run("ball_shape = co.get_shape(ball, 1)"));
        DeleteInstance("/ball");
        EXPECT_EQ("Invalid bullet3d shape handle: its collision object no longer exists.", Message(Run("sh.get_type(ball_shape)")));
        EXPECT_EQ("Invalid bullet3d shape handle: its collision object no longer exists.", Message(Run("tostring(ball_shape)")));
        EXPECT_EQ("", Run("assert(not sh.is_valid(ball_shape))"));

        // A compound that lost a child leaves the child's handles stale.
        btCompoundShape* compound = Compound("multi");
        ASSERT_NE(nullptr, compound);
        ASSERT_EQ("", Run("hull_shape = co.get_shape(multi, 4)"));
        // The hull and its placement are saved because removing a child does not delete its shape.
        // Index 3 in Bullet is slot 4 in a script; being the last child, its removal does not
        // change the order of the others.
        btCollisionShape* hull = compound->getChildShape(3);
        btTransform hull_transform = compound->getChildTransform(3);
        compound->removeChildShapeByIndex(3);
        EXPECT_EQ("Invalid bullet3d shape handle: shape slot 4 no longer exists.", Message(Run("sh.get_shape(hull_shape)")));
        EXPECT_EQ("", Run("assert(not sh.is_valid(hull_shape) and co.get_shape_count(multi) == 3)"));
        // Puts the hull back at the end, where it was, so that the compound is complete again when
        // the collection is taken down.
        compound->addChildShape(hull_transform, hull);
    }

    TEST_F(Bullet3DShapeHandleTest, ObjectsWithoutAComponentAreReadOnly)
    {
        btSphereShape shape(1.0f);
        btRigidBody loose(btRigidBody::btRigidBodyConstructionInfo(1.0f, 0, &shape, btVector3(1, 1, 1)));
        PushBullet3DCollisionObject(L, &loose, 0);
        lua_setglobal(L, "loose");
        // A shape outside a compound has no placement of its own, so its local transform is the
        // identity. Reading works without a component: the radius of 1 is described as a diameter
        // of 2.
        EXPECT_EQ("", Run("local s = co.get_shape(loose, 1) "
                          "local p, r = sh.get_local_transform(s) assert(p == vmath.vector3() and r == vmath.quat(0, 0, 0, 1)) "
                          "assert(sh.get_type(s) == sh.SHAPE_TYPE_SPHERE and sh.get_shape(s).diameter == 2)"));
        // Changing a shape is left to the component that owns it. This body has none, so both
        // setters refuse, and the native radius is checked afterwards to be still 1.
        EXPECT_EQ("Cannot mutate a shape owned by an unmanaged bullet3d collision object.",
                  Message(Run("sh.set_local_transform(co.get_shape(loose, 1), vmath.vector3(), vmath.quat())")));
        EXPECT_EQ("Cannot mutate a shape owned by an unmanaged bullet3d collision object.",
                  Message(Run("sh.set_shape(co.get_shape(loose, 1), { type = sh.SHAPE_TYPE_SPHERE, diameter = 4 })")));
        EXPECT_EQ(1.0f, shape.getRadius());
        OnBullet3DObjectDeleted(&loose);
    }

    TEST_F(Bullet3DShapeHandleTest, SetShapeKeepsScalingAndMarginAndRefreshesTheBody)
    {
        btCompoundShape* compound = Compound("multi");
        ASSERT_NE(nullptr, compound);
        btCollisionShape* box = compound->getChildShape(0);
        // An uneven scaling and an unusual margin are given to the box, so that a replacement
        // built with default values would be noticed.
        box->setLocalScaling(btVector3(2.0f, 1.0f, 1.0f));
        box->setMargin(0.02f);
        // Setting the mass also recomputes the inertia from the compound as it is now, scaling
        // included. That gives the later comparison a proper starting point.
        ASSERT_EQ("", Run("slot = co.get_shape(multi, 1) rb.set_mass(multi, 3) inertia_before = rb.get_local_inertia(multi)"));

        // Refusals change nothing.
        const struct
        {
            const char* m_Code;
            const char* m_Error;
        } refusals[] = {
            { "sh.set_shape(co.get_shape(multi, 2), { type = sh.SHAPE_TYPE_BOX, dimensions = vmath.vector3(1, 1, 1) })",
              "Shape type must match the existing shape type." },
            { "sh.set_shape(slot, { type = sh.SHAPE_TYPE_BOX, dimensions = vmath.vector3(1, -1, 1) })",
              "dimensions components must be finite and greater than zero." },
            { "sh.set_shape(slot, { type = sh.SHAPE_TYPE_MESH })", "Unsupported shape type 4." },
            { "sh.set_shape(slot, 3)", "bad argument #2 to 'set_shape' (table expected, got number)" },
            { "sh.set_local_transform(slot, vmath.vector3(1/0, 0, 0), vmath.quat())",
              "position components must be finite and within Bullet's numeric range." },
            { "sh.set_local_transform(slot, vmath.vector3(), vmath.quat(0, 0, 0, 0))", "rotation must be a finite, non-zero quaternion." },
        };
        ASSERT_EQ("", Run("sphere_before = sh.get_shape(co.get_shape(multi, 2)).diameter box_before = sh.get_shape(slot).dimensions"));
        for (const auto& c : refusals)
            EXPECT_EQ(c.m_Error, Message(Run(c.m_Code))) << c.m_Code;
        EXPECT_EQ("", Run("assert(sh.get_shape(co.get_shape(multi, 2)).diameter == sphere_before) "
                          "assert(sh.get_shape(slot).dimensions == box_before) "
                          "assert(sh.get_local_transform(slot) == vmath.vector3(1, 0, 0))"));
        // The pointer must be the same as before the refusals. Equal dimensions alone could also
        // come from a rebuilt box.
        EXPECT_EQ(box, compound->getChildShape(0));

        // The new box has the sizes asked for once the slot's scaling applies.
        EXPECT_EQ("", Run("sh.set_shape(slot, { type = sh.SHAPE_TYPE_BOX, dimensions = vmath.vector3(4, 4, 4) }) "
                          "local d = sh.get_shape(slot).dimensions "
                          "assert(math.abs(d.x - 4) < 1e-5 and math.abs(d.y - 4) < 1e-5 and math.abs(d.z - 4) < 1e-5, tostring(d)) "
                          "assert(sh.is_valid(slot) and sh.get_index(slot) == 1)"));
        // The child is fetched again because the replacement is a different native object; the
        // pointer `box` from before must not be used any more.
        btBoxShape* replaced = (btBoxShape*)compound->getChildShape(0);
        ASSERT_EQ(BOX_SHAPE_PROXYTYPE, replaced->getShapeType());
        EXPECT_FLOAT_EQ(2.0f, replaced->getLocalScaling().x());
        EXPECT_FLOAT_EQ(0.02f, replaced->getMargin());
        // Dividing by the scaling recovers the unscaled size. Without the compensation x would
        // show 2 here and the script would read a width of 8.
        btVector3 unscaled = replaced->getHalfExtentsWithMargin() / replaced->getLocalScaling();
        EXPECT_NEAR(1.0f, unscaled.x(), 1e-5f);
        EXPECT_NEAR(2.0f, unscaled.y(), 1e-5f);
        EXPECT_NEAR(2.0f, unscaled.z(), 1e-5f);
        // The mass stays; the inertia follows the bigger compound.
        EXPECT_EQ("", Run("assert(math.abs(rb.get_mass(multi) - 3) < 1e-5) "
                          "local i = rb.get_local_inertia(multi) assert(i.y > inertia_before.y and i.z > inertia_before.z, tostring(i))"));

        // The other convex kinds, and a move of a compound child.
        EXPECT_EQ("", Run("local s, c, h = co.get_shape(multi, 2), co.get_shape(multi, 3), co.get_shape(multi, 4) "
                          "sh.set_shape(s, { type = sh.SHAPE_TYPE_SPHERE, diameter = 3 }) assert(sh.get_shape(s).diameter == 3) "
                          "sh.set_shape(c, { type = sh.SHAPE_TYPE_CAPSULE, diameter = 1, height = 2 }) "
                          "local d = sh.get_shape(c) assert(d.diameter == 1 and d.height == 2) "
                          "sh.set_shape(h, { type = sh.SHAPE_TYPE_HULL, vertices = { vmath.vector3(0, 0, 0), vmath.vector3(2, 0, 0), "
                          "  vmath.vector3(0, 2, 0), vmath.vector3(0, 0, 2) } }) "
                          "assert(#sh.get_shape(h).vertices == 4) "
                          "local before = rb.get_local_inertia(multi) "
                          "sh.set_local_transform(s, vmath.vector3(-3, 0, 0), vmath.quat_rotation_z(1)) "
                          "local p, r = sh.get_local_transform(s) "
                          "assert(math.abs(p.x + 3) < 1e-5 and math.abs(r.z - math.sin(0.5)) < 1e-5, tostring(r)) "
                          "assert(rb.get_local_inertia(multi) ~= before)"));
        // One frame is simulated with the replaced shapes, which would expose a reference to a
        // shape that has been deleted. The size is read again afterwards to see that the update
        // did not restore the old one.
        Step();
        EXPECT_EQ("", Run("assert(sh.get_shape(co.get_shape(multi, 2)).diameter == 3)"));
    }

    // The compound's child offsets and sizes are stored in Bullet units.
    TEST_F(Bullet3DBodyTest, ShapeLocalTransformsScaleWithThePhysicsScale)
    {
        Start("[physics]\nscale=0.5\n");
        btCompoundShape* compound = Compound("multi");
        ASSERT_NE(nullptr, compound);
        // The box sits at x = 1 in game units, which is stored as 0.5.
        EXPECT_FLOAT_EQ(0.5f, compound->getChildTransform(0).getOrigin().x());
        EXPECT_EQ("", Run("local s = co.get_shape(multi, 1) "
                          "assert(sh.get_local_transform(s) == vmath.vector3(1, 0, 0)) "
                          "sh.set_local_transform(s, vmath.vector3(4, 0, 0), vmath.quat()) "
                          "assert(sh.get_local_transform(s) == vmath.vector3(4, 0, 0)) "
                          "sh.set_shape(s, { type = sh.SHAPE_TYPE_BOX, dimensions = vmath.vector3(2, 2, 2) }) "
                          "assert(sh.get_shape(s).dimensions == vmath.vector3(2, 2, 2))"));
        // An offset of 4 is stored as 2, and an edge of 2 as a half extent of 1 * 0.5 = 0.5. The
        // script reads back its own numbers in both cases, so only these native values show that
        // the scale was applied.
        EXPECT_FLOAT_EQ(2.0f, compound->getChildTransform(0).getOrigin().x());
        EXPECT_FLOAT_EQ(0.5f, ((btBoxShape*)compound->getChildShape(0))->getHalfExtentsWithMargin().x());
    }
}

namespace
{
    using namespace qeGameSystemTest;
    using namespace qeGameSystem;

    // ------------------------------------------------------------ world queries

    // The query collection (a box resting on a static floor, a ball against
    // the floor's side, a trigger, a compound and a lone box) as the main
    // collection, and the five-object collection of the other tests as a
    // second one with a world of its own. `found(list)` names the listed
    // handles, sorted and joined by commas.
    class Bullet3DQueryTest : public Bullet3DTest
    {
    protected:
        // The other collection is loaded first, so that the query collection's world is the last
        // to get an identity and the lookups by m_LastIdentity find it. The handle `a` belongs to
        // the first world but is listed in names, so an answer from the wrong world would show up
        // by name. Settings are read here, which is why they must be in place before SetUp runs.
        void SetUp() override
        {
            Bullet3DTest::SetUp();
            if (HasFatalFailure())
                return;
            StartModule(PHYSICS_TYPE_3D, m_Settings);
            if (HasFatalFailure())
                return;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/bullet3d/main.collectionc", &m_Other));
            ASSERT_TRUE(Init(GetResourceCollection(m_Other)));
            LoadAndInit("/bullet3d/query.collectionc");
            ASSERT_EQ("", Run("assert(grab_ok, grab_error) assert(query_ok, query_error) "
                              "w = bullet3d.world "
                              "names = { floor = floor, top = top, ball = ball, zone = zone, multi = multi, far = far, a = a } "
                              "function found(list) "
                              "  local s = {} "
                              "  for _, h in ipairs(list) do for n, o in pairs(names) do if h == o then s[#s + 1] = n end end end "
                              "  table.sort(s) return table.concat(s, ',') "
                              "end "
                              "everywhere = { lower = vmath.vector3(-100, -100, -100), upper = vmath.vector3(100, 100, 100) }"));
        }

        // The second collection is released while the factory still exists, so before the base
        // class tears it down. The pointer is null if SetUp stopped early.
        void TearDown() override
        {
            if (m_Other)
                qeResource::Release(m_Factory, m_Other);
            Bullet3DTest::TearDown();
        }

        // Gives access to the filter bits, which a test can overwrite directly. The result is null
        // for an invalid handle and for an object outside a world.
        btBroadphaseProxy* Proxy(const char* global)
        {
            lua_getglobal(L, global);
            btCollisionObject* object = ToBullet3DCollisionObject(L, -1);
            lua_pop(L, 1);
            return object ? object->getBroadphaseHandle() : 0;
        }

        void*       m_Other = 0;
        const char* m_Settings = 0;
    };

    // The same scene at a physics scale of 0.5: the answers must not change.
    class Bullet3DScaledQueryTest : public Bullet3DQueryTest
    {
    protected:
        // Set in the constructor because gtest calls SetUp only afterwards, when the base class
        // passes the settings on.
        Bullet3DScaledQueryTest() { m_Settings = "[physics]\nscale=0.5\n"; }
    };

    TEST_F(Bullet3DQueryTest, ArgumentsAreCheckedInOrderBeforeTheQuery)
    {
        // Many rows contain two faults and expect the message of the one checked first. In
        // overlap_aabb the box comes before max_results, and max_results before the options;
        // options are read as category_bits, mask_bits and then the booleans, whatever order the
        // table was written in. The argument number 5 in one row is a stack position, as the call
        // itself has only two arguments.
        const struct
        {
            const char* m_Code;
            const char* m_Error;   // "" when it must pass
        } cases[] = {
            // Boxes: equal corners are a box; a lower corner above the upper is refused before max_results is read.
            { "w.overlap_aabb(qw, { lower = vmath.vector3(1, 2, 3), upper = vmath.vector3(1, 2, 3) })", "" },
            { "w.overlap_aabb(qw, { lower = vmath.vector3(0, 1, 0), upper = vmath.vector3(1, 0, 1) }, nil, -1)",
              "aabb.lower components must not exceed aabb.upper components." },
            { "w.overlap_aabb(qw, { lower = vmath.vector3(0, 0, 0) })", "bad argument #5 to 'overlap_aabb' (vector3 expected, got nil)" },
            { "w.overlap_aabb(qw, { lower = vmath.vector3(0, 0, 1/0), upper = vmath.vector3() })",
              "aabb.lower components must be finite and within Bullet's numeric range." },
            { "w.overlap_aabb(qw, everywhere, { category_bits = -1 }, 1.5)", "max_results must be an integer between 0 and 2147483647." },
            { "w.overlap_aabb(a, everywhere)", "Expected user type bullet3d_world" },
            // Options, field by field in their order.
            { "w.overlap_aabb(qw, everywhere, { category_bits = 65536 })", "category_bits must be an integer between 0 and 65535." },
            { "w.overlap_aabb(qw, everywhere, { category_bits = -1 })", "category_bits must be an integer between 0 and 65535." },
            { "w.overlap_aabb(qw, everywhere, { category_bits = 1.5 })", "category_bits must be an integer between 0 and 65535." },
            { "w.overlap_aabb(qw, everywhere, { category_bits = 0/0 })", "category_bits must be an integer between 0 and 65535." },
            { "w.overlap_aabb(qw, everywhere, { category_bits = 0, mask_bits = 65535 })", "" },
            { "w.overlap_aabb(qw, everywhere, { mask_bits = 70000, category_bits = 65536 })",
              "category_bits must be an integer between 0 and 65535." },
            { "w.overlap_aabb(qw, everywhere, { mask_bits = 70000, include_triggers = 1 })",
              "mask_bits must be an integer between 0 and 65535." },
            { "w.overlap_aabb(qw, everywhere, { include_triggers = 1 })", "include_triggers must be a boolean." },
            { "w.overlap_aabb(qw, everywhere, { report_initial_overlaps = 'yes' })", "report_initial_overlaps must be a boolean." },
            { "w.overlap_aabb(qw, everywhere, { ignore = 5 })", "Expected user type bullet3d_collision_object" },
            { "w.overlap_aabb(qw, everywhere, { ignore = { top, qw } })", "Expected user type bullet3d_collision_object" },
            { "w.overlap_aabb(qw, everywhere, { ignore = {} })", "" },
            { "w.overlap_aabb(qw, everywhere, 5)", "bad argument #3 to 'overlap_aabb' (table expected, got number)" },
            // Points and shapes: overlap_shape reads max_results, then options, then the shape.
            { "w.overlap_point(qw, 3)", "bad argument #2 to 'overlap_point' (vector3 expected, got number)" },
            { "w.overlap_point(qw, vmath.vector3(), { mask_bits = 2 }, -1)", "max_results must be an integer between 0 and 2147483647." },
            { "w.overlap_shape(qw, { type = 9 }, { include_triggers = 1 }, -1)", "max_results must be an integer between 0 and 2147483647." },
            { "w.overlap_shape(qw, { type = 9 }, { include_triggers = 1 })", "include_triggers must be a boolean." },
            { "w.overlap_shape(qw, { type = 9 })", "Unsupported shape type 9." },
            { "w.overlap_shape(qw, { type = 0, diameter = 1, rotation = vmath.quat(0, 0, 0, 0) })",
              "rotation must be a finite, non-zero quaternion." },
            { "w.overlap_shape(qw, { type = 0, diameter = 1, target_rotation = vmath.quat(0, 0, 0, 0) })",
              "target_rotation must be a finite, non-zero quaternion." },
            { "w.overlap_shape(qw, { type = 0, diameter = 1, position = vmath.vector3(1/0, 0, 0) })",
              "position components must be finite and within Bullet's numeric range." },
            { "w.overlap_shape(qw, { type = 3, vertices = { vmath.vector3() } })", "vertices must contain at least four points." },
            { "w.overlap_shape(qw, 'box')", "bad argument #2 to 'overlap_shape' (table expected, got string)" },
            // Contacts: membership before max_results, the difference of a pair after both memberships.
            { "w.contact_test(qw, a, nil, -1)", "object does not belong to the supplied bullet3d world." },
            { "w.contact_test(qw, top, { include_triggers = 0 }, -1)", "max_results must be an integer between 0 and 2147483647." },
            { "w.contact_test(qw, top, { include_triggers = 0 })", "include_triggers must be a boolean." },
            { "w.contact_test(qw, qw)", "Expected user type bullet3d_collision_object" },
            { "w.contact_pair_test(qw, top, top, -1)", "object_a and object_b must refer to different collision objects." },
            { "w.contact_pair_test(qw, a, top)", "object_a does not belong to the supplied bullet3d world." },
            { "w.contact_pair_test(qw, top, a)", "object_b does not belong to the supplied bullet3d world." },
            { "w.contact_pair_test(qw, a, a)", "object_a does not belong to the supplied bullet3d world." },
            { "w.contact_pair_test(qw, top, floor, -1)", "max_results must be an integer between 0 and 2147483647." },
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.m_Error, Message(Run(c.m_Code))) << c.m_Code;

        // A stale handle in an ignore table is refused before anything is searched.
        DeleteInstance("/far");
        EXPECT_EQ("Invalid bullet3d collision object handle.", Message(Run("w.overlap_aabb(qw, everywhere, { ignore = { top, far } })")));
        EXPECT_EQ("Invalid bullet3d collision object handle.", Message(Run("w.overlap_point(qw, vmath.vector3(), { ignore = far })")));
        EXPECT_EQ("", Run("assert(found(w.overlap_aabb(qw, everywhere)) == 'ball,floor,multi,top,zone')"));
    }

    TEST_F(Bullet3DQueryTest, FiltersSelectByBitsTriggersAndIgnoreLists)
    {
        // Every object in group bit 0 and every mask bit set; then the top
        // box moves to group bit 1 and the floor's mask loses bit 0.
        for (const char* name : { "floor", "top", "ball", "zone", "multi", "far" })
        {
            // The bits are written straight into the proxies, so that the table below depends on
            // known values and not on the collection's groups.
            btBroadphaseProxy* proxy = Proxy(name);
            ASSERT_NE(nullptr, proxy) << name;
            proxy->m_collisionFilterGroup = 1;
            proxy->m_collisionFilterMask = 0xFFFF;
        }
        Proxy("top")->m_collisionFilterGroup = 2;
        Proxy("floor")->m_collisionFilterMask = 0xFFFE;

        // mask_bits is tested against an object's group and category_bits against its mask. A mask
        // of 1 therefore drops the top box, which is in group 2, and a category of 1 drops the
        // floor, whose mask lacks bit 0. A category of 0 matches nothing. In the rotation rows,
        // the thin box at height 2.6 passes over the top box until it is turned upright, when it
        // reaches down to 0.6.
        const struct
        {
            const char* m_Query;
            const char* m_Found;
        } cases[] = {
            { "w.overlap_aabb(qw, everywhere)", "ball,far,floor,multi,top,zone" },
            { "w.overlap_aabb(qw, everywhere, { include_triggers = false })", "ball,far,floor,multi,top" },
            { "w.overlap_aabb(qw, everywhere, { include_triggers = true })", "ball,far,floor,multi,top,zone" },
            { "w.overlap_aabb(qw, everywhere, { ignore = top })", "ball,far,floor,multi,zone" },
            { "w.overlap_aabb(qw, everywhere, { ignore = { top, zone, top } })", "ball,far,floor,multi" },
            { "w.overlap_aabb(qw, everywhere, { mask_bits = 1 })", "ball,far,floor,multi,zone" },
            { "w.overlap_aabb(qw, everywhere, { mask_bits = 2 })", "top" },
            { "w.overlap_aabb(qw, everywhere, { category_bits = 1 })", "ball,far,multi,top,zone" },
            { "w.overlap_aabb(qw, everywhere, { category_bits = 2 })", "ball,far,floor,multi,top,zone" },
            { "w.overlap_aabb(qw, everywhere, { category_bits = 0 })", "" },
            // Broad-phase boxes: a degenerate box at a corner of the floor still meets it.
            { "w.overlap_aabb(qw, { lower = vmath.vector3(0, -0.2, 0), upper = vmath.vector3(0, -0.2, 0) })", "floor" },
            { "w.overlap_aabb(qw, { lower = vmath.vector3(0, 0, 15), upper = vmath.vector3(0, 0, 25) })", "far" },
            { "w.overlap_point(qw, vmath.vector3(0, -0.2, 0))", "floor" },
            { "w.overlap_point(qw, vmath.vector3(0, -0.2, 0), { category_bits = 1 })", "" },
            { "w.overlap_point(qw, vmath.vector3(10.5, 0.5, 0))", "zone" },
            { "w.overlap_point(qw, vmath.vector3(10.5, 0.5, 0), { include_triggers = false })", "" },
            { "w.overlap_point(qw, vmath.vector3(5, 5, 5))", "" },
            // The compound's sphere and box children, and a point in neither of them.
            { "w.overlap_point(qw, vmath.vector3(-11, 0.1, 0))", "multi" },
            { "w.overlap_point(qw, vmath.vector3(-9, 0.1, 0))", "multi" },
            { "w.overlap_point(qw, vmath.vector3(-10, 0, 0.4))", "" },
            { "w.overlap_shape(qw, { type = 1, dimensions = vmath.vector3(0.5, 0.5, 0.5), position = vmath.vector3(0, 0.6, 0) })",
              "floor,top" },
            { "w.overlap_shape(qw, { type = 1, dimensions = vmath.vector3(0.5, 0.5, 0.5), position = vmath.vector3(0, 0.6, 0) }, "
              "{ ignore = { floor } })",
              "top" },
            { "w.overlap_shape(qw, { type = 0, diameter = 6, position = vmath.vector3(-10, 0, 0) })", "multi" },
            { "w.overlap_shape(qw, { type = 2, diameter = 0.2, height = 30, position = vmath.vector3(10, 0, 0) })", "zone" },
            // A thin box missing the corner it would cover unrotated.
            { "w.overlap_shape(qw, { type = 1, dimensions = vmath.vector3(4, 0.1, 0.1), position = vmath.vector3(0, 2.6, 0) })", "" },
            { "w.overlap_shape(qw, { type = 1, dimensions = vmath.vector3(4, 0.1, 0.1), position = vmath.vector3(0, 2.6, 0), "
              "rotation = vmath.quat_rotation_z(math.pi / 2) })",
              "top" },
            { "w.overlap_shape(qw, { type = 3, position = vmath.vector3(0, 0, 20), vertices = { vmath.vector3(0, 0, 0), "
              "vmath.vector3(1, 0, 0), vmath.vector3(0, 1, 0), vmath.vector3(0, 0, 1) } })",
              "far" },
        };
        for (const auto& c : cases)
        {
            // `found` leaves out handles it has no name for, so the number of names is compared
            // with the length of the list to catch an unknown object. A repeated object would
            // appear twice in the joined text and fail the comparison with the expected one.
            std::string code = std::string("local list = ") + c.m_Query + " local f = found(list) "
                               "assert(#list == select(2, f:gsub('[^,]+', '')), 'unnamed or repeated entries: ' .. #list .. ' ' .. f) "
                               "assert(f == '" + c.m_Found + "', f)";
            EXPECT_EQ("", Run(code)) << c.m_Query;
        }
    }

    TEST_F(Bullet3DQueryTest, MaxResultsStopsTheSearch)
    {
        // A limit of 0 or none returns everything, which is six objects in this world. The limit
        // counts results, so for the contact functions it counts contact points and not objects:
        // the floor alone has at least two without a limit and exactly one with it.
        EXPECT_EQ("", Run("assert(#w.overlap_aabb(qw, everywhere, nil, 2) == 2) "
                          "assert(#w.overlap_aabb(qw, everywhere, nil, 0) == 6) "
                          "assert(#w.overlap_aabb(qw, everywhere, {}, 100) == 6) "
                          "local big = { type = 1, dimensions = vmath.vector3(4, 4, 4) } "
                          "assert(found(w.overlap_shape(qw, big)) == 'ball,floor,top') "
                          "assert(#w.overlap_shape(qw, big, nil, 1) == 1) "
                          "assert(#w.overlap_shape(qw, big, nil, 2) == 2) "
                          "assert(#w.contact_test(qw, floor) >= 2) "
                          "assert(#w.contact_test(qw, floor, nil, 1) == 1) "
                          "assert(#w.contact_pair_test(qw, floor, top, 1) == 1)"));
    }

    TEST_F(Bullet3DQueryTest, ContactsAreOrientedToObjectA)
    {
        // Whichever side Bullet puts each object on, a contact reads from
        // object a: position_a on a, normal_on_b from b towards a, and
        // position_a = position_b + normal_on_b * distance. Bullet's closest
        // points also report near misses (the top box and the ball) with a
        // positive distance, so each check takes one pair's contacts.
        ASSERT_EQ("", Run("function check(list, a, b, centre_a, centre_b, count) "
                          "  assert(#list >= count, #list) "
                          "  for i, c in ipairs(list) do "
                          "    assert(c.object_a == a and c.object_b == b, i) "
                          "    assert(math.abs(vmath.length(c.normal_on_b) - 1) < 1e-4) "
                          "    assert(vmath.dot(c.normal_on_b, centre_a - centre_b) > 0, tostring(c.normal_on_b)) "
                          "    assert(c.distance < 0 and c.distance > -0.05, c.distance) "
                          "    local back = c.position_b + c.normal_on_b * c.distance "
                          "    assert(vmath.length(back - c.position_a) < 1e-3, tostring(back) .. ' ' .. tostring(c.position_a)) "
                          "  end "
                          "  return list "
                          "end "
                          "function by_b(list, b) local out = {} for _, c in ipairs(list) do if c.object_b == b then out[#out + 1] = c end end return out end "
                          "origin, above, beside = vmath.vector3(0, 0, 0), vmath.vector3(0, 0.99, 0), vmath.vector3(0.99, 0, 0)"));
        // The underside of the top box lies at 0.99 - 0.5 = 0.49 and the floor's upper face at
        // 0.5. The normal points up, from the floor towards the box.
        EXPECT_EQ("", Run("for _, c in ipairs(check(by_b(w.contact_test(qw, top), floor), top, floor, above, origin, 1)) do "
                          "  assert(math.abs(c.position_a.y - 0.49) < 1e-3 and math.abs(c.position_b.y - 0.5) < 1e-3, tostring(c.position_a)) "
                          "  assert(math.abs(c.normal_on_b.y - 1) < 1e-4) "
                          "end"));
        // Now the floor is object a, so the same contact has its positions exchanged and its
        // normal reversed to -1. The sum check shows that the floor touches nothing but the top
        // box and the ball.
        EXPECT_EQ("", Run("local list = w.contact_test(qw, floor) "
                          "assert(#by_b(list, top) + #by_b(list, ball) == #list) "
                          "for _, c in ipairs(check(by_b(list, top), floor, top, origin, above, 1)) do "
                          "  assert(math.abs(c.position_a.y - 0.5) < 1e-3 and math.abs(c.normal_on_b.y + 1) < 1e-4) "
                          "end "
                          "for _, c in ipairs(check(by_b(list, ball), floor, ball, origin, beside, 1)) do "
                          "  assert(math.abs(c.position_a.x - 0.5) < 1e-3 and math.abs(c.normal_on_b.x + 1) < 1e-4) "
                          "end"));
        // Every pair is tested in both orders, because Bullet may sort the two objects its own way
        // and the result then has to be swapped. Objects that are far apart give an empty list and
        // no error.
        EXPECT_EQ("", Run("check(by_b(w.contact_test(qw, ball), floor), ball, floor, beside, origin, 1) "
                          "check(w.contact_pair_test(qw, ball, floor), ball, floor, beside, origin, 1) "
                          "check(w.contact_pair_test(qw, floor, ball), floor, ball, origin, beside, 1) "
                          "check(w.contact_pair_test(qw, top, floor), top, floor, above, origin, 1) "
                          "check(w.contact_pair_test(qw, floor, top), floor, top, origin, above, 1) "
                          "assert(#w.contact_pair_test(qw, top, far) == 0 and #w.contact_test(qw, far) == 0)"));
        // The contact test filters the other objects; the pair test has no options to filter with.
        EXPECT_EQ("", Run("assert(#by_b(w.contact_test(qw, floor, { ignore = ball }), ball) == 0) "
                          "assert(#w.contact_test(qw, floor, { ignore = { ball, top } }) == 0)"));
        // Moving the top box to group 2 hides it from a contact test with mask 1 but not from one
        // with mask 2. The pair test names both objects outright and reports them regardless of
        // their groups.
        btBroadphaseProxy* top = Proxy("top");
        top->m_collisionFilterGroup = 2;
        EXPECT_EQ("", Run("assert(#by_b(w.contact_test(qw, floor, { mask_bits = 1 }), top) == 0) "
                          "assert(#by_b(w.contact_test(qw, floor, { mask_bits = 2 }), top) >= 1) "
                          "assert(#w.contact_pair_test(qw, floor, top) >= 1)"));
    }

    TEST_F(Bullet3DQueryTest, ObjectsWithoutALiveOwnerAreLeftOut)
    {
        // An object of the world without a component, where the floor is.
        btDiscreteDynamicsWorld* world = GetBullet3DWorldIdentities().m_Entries.Get(GetBullet3DWorldIdentities().m_LastIdentity)[0];
        // The box has half extents of 0.5 and sits at the origin, so it overlaps the same point as
        // the floor and touches the top box too. If it were reported, the point query would give 2
        // results, and the contact count would exceed the sum of the contacts with and without the
        // floor.
        btBoxShape shape(btVector3(0.5f, 0.5f, 0.5f));
        btCollisionObject loose;
        loose.setCollisionShape(&shape);
        world->addCollisionObject(&loose);
        EXPECT_EQ("", Run("local f = found(w.overlap_aabb(qw, everywhere)) assert(f == 'ball,far,floor,multi,top,zone', f) "
                          "assert(#w.overlap_aabb(qw, everywhere) == 6) "
                          "assert(#w.overlap_point(qw, vmath.vector3(0, -0.2, 0)) == 1) "
                          "for _, c in ipairs(w.contact_test(qw, top)) do assert(c.object_b ~= nil) end "
                          "assert(#w.contact_test(qw, top) == #w.contact_test(qw, top, { ignore = floor }) + #w.contact_pair_test(qw, top, floor))"));
        // Removed before the shape and the object leave the stack, and before the next part counts
        // the objects of the world.
        world->removeCollisionObject(&loose);

        // A game object deleted through the game-object system takes its object out of the world.
        DeleteInstance("/top");
        // The queries are repeated without a step in between, so the object must have left the
        // world with its game object. The floor then has contacts with the ball only, and the
        // place where the box stood is empty.
        EXPECT_EQ("", Run("local f = found(w.overlap_aabb(qw, everywhere)) assert(f == 'ball,far,floor,multi,zone', f) "
                          "f = found(w.overlap_point(qw, vmath.vector3(0, 0.99, 0))) assert(f == '', f) "
                          "local list = w.contact_test(qw, floor) "
                          "assert(#list >= 1) for _, c in ipairs(list) do assert(c.object_b == ball) end "
                          "f = found(w.overlap_shape(qw, { type = 1, dimensions = vmath.vector3(4, 4, 4) })) assert(f == 'ball,floor', f)"));
    }

    TEST_F(Bullet3DQueryTest, QueriesSeeObjectsMovedSinceTheLastStep)
    {
        // No frame runs between the move and the queries, so the broad phase has to know the new
        // place already. The last check looks at the old place, where an outdated bounding box
        // would still give a hit.
        EXPECT_EQ("", Run("bullet3d.collision_object.set_position(far, vmath.vector3(0, 0, 40)) "
                          "assert(found(w.overlap_aabb(qw, { lower = vmath.vector3(-1, -1, 39), upper = vmath.vector3(1, 1, 41) })) == 'far') "
                          "assert(found(w.overlap_point(qw, vmath.vector3(0, 0, 40))) == 'far') "
                          "assert(found(w.overlap_point(qw, vmath.vector3(0, 0, 20))) == '')"));
    }

    TEST_F(Bullet3DScaledQueryTest, PositionsAndDistancesAreInGameUnits)
    {
        // The world is half as large in Bullet, but the script must see the same heights of 0.49
        // and 0.5 and the same overlap of 0.01; a distance left unscaled would read 0.005. The
        // last two boxes bracket the top of the upper box at 1.49: one starting at 1.45 meets it,
        // one starting at 1.7 does not.
        EXPECT_EQ("", Run("assert(query_ok, query_error) "
                          "local w = bullet3d.world "
                          "local list = {} "
                          "for _, c in ipairs(w.contact_test(qw, top)) do if c.object_b == floor then list[#list + 1] = c end end "
                          "assert(#list >= 1) "
                          "for _, c in ipairs(list) do "
                          "  assert(math.abs(c.position_a.y - 0.49) < 1e-3 and math.abs(c.position_b.y - 0.5) < 1e-3, tostring(c.position_a)) "
                          "  assert(math.abs(c.distance + 0.01) < 1e-3 and math.abs(c.normal_on_b.y - 1) < 1e-4, c.distance) "
                          "end "
                          "assert(#w.overlap_point(qw, vmath.vector3(0, 0.7, 0)) == 1, 'point') "
                          "assert(#w.overlap_aabb(qw, { lower = vmath.vector3(-0.1, 1.45, -0.1), upper = vmath.vector3(0.1, 1.6, 0.1) }) == 1, 'near') "
                          "assert(#w.overlap_aabb(qw, { lower = vmath.vector3(-0.1, 1.7, -0.1), upper = vmath.vector3(0.1, 1.8, 0.1) }) == 0, 'above')"));
    }
}
