// Ray and shape casts of "bullet3d.world", immediate and deferred, in the
// 3D collection /bullet3d/casts.collectionc: static boxes "near" at x 3 and
// "far" at x 6 (half extent 0.5), the four-child compound "multi" at y 20, the
// dynamic box "mover" at x -5, and the caster script that the deferred casts
// are queued as. Frames step the world, so the real post-step hook answers.
#include "test_bullet3d_script.h"

#include <btBulletDynamicsCommon.h>

#include <qesdk/script/script_instance.h>

#include <qetest/log_capture.h>

#include "gamesys/scripts/bullet3d/script_bullet3d_cast.h"

namespace
{
    using namespace qeGameSystemTest;
    using namespace qeGameSystem;

    // Called by the caster's init: keeps its instance for RunAsCaster.
    static int RememberCaster(lua_State* L)
    {
        // GetInstance leaves the current instance on the Lua stack and lua_setglobal pops it
        // again, so the stack is balanced and the function returns no results. The global also
        // keeps the instance reachable for the garbage collector.
        qeScript::GetInstance(L);
        lua_setglobal(L, "caster_instance");
        return 0;
    }

    // Fixture for the cast tests. It runs on one Lua state in which the collection's objects are
    // globals, so a test can queue a cast in one Run call and check the answers in a later one.
    // Tests that go below the Lua interface use m_World, which is the same world as the global
    // "world".
    class Bullet3DCastTest : public Bullet3DTest
    {
    protected:
        // The order matters: the Lua state must exist before the module starts, remember_caster
        // must be registered before the collection is loaded, and the world can be read only once
        // the collection has published it as a global.
        void SetUp() override
        {
            Bullet3DTest::SetUp();
            // A fatal gtest failure in the base SetUp returns from that function alone, so it has
            // to be tested for here. Otherwise the set-up would go on with half-built state.
            if (HasFatalFailure())
                return;
            StartModule(PHYSICS_TYPE_3D, m_Settings);
            if (HasFatalFailure())
                return;
            // The caster's init calls this function while the collection is loading, so
            // registering it after LoadAndInit would make that init fail.
            lua_register(L, "remember_caster", RememberCaster);
            LoadAndInit("/bullet3d/casts.collectionc");
            // Run returns the Lua error text, or an empty string when the code ran without error.
            // A missing global therefore shows up here by name of the assertion instead of as a
            // nil argument in some later cast.
            ASSERT_EQ("", Run("assert(world and near and far and multi and mover)"));
            m_World = ToWorld();
        }

        // Runs code with the caster as the current instance, as its own functions would.
        std::string RunAsCaster(const std::string& code)
        {
            // SetInstance takes the value on top of the stack as the new current instance, which
            // is why the global is pushed first.
            lua_getglobal(L, "caster_instance");
            qeScript::SetInstance(L);
            std::string error = Run(code);
            // Setting nil afterwards leaves no current instance, whether or not the code failed. A
            // later plain Run therefore has no script to bind a callback to, which
            // FailedCallbackCreationLeavesNothingQueued depends on.
            lua_pushnil(L);
            qeScript::SetInstance(L);
            return error;
        }

        // Converts the Lua global "world" to the Bullet world behind it. The pointer is read
        // before the pop, so the stack ends as it began.
        btDiscreteDynamicsWorld* ToWorld()
        {
            lua_getglobal(L, "world");
            btDiscreteDynamicsWorld* world = ToBullet3DWorld(L, -1);
            lua_pop(L, 1);
            return world;
        }

        // Counts the queue shared by all worlds, not just the casts of m_World. The test with a
        // second world relies on this.
        uint32_t Pending() { return GetBullet3DPendingCasts().Size(); }

        btDiscreteDynamicsWorld* m_World = 0;
        // Null leaves StartModule without settings text. A derived fixture must assign it before
        // calling this class's SetUp, because that is where it is passed on.
        const char*              m_Settings = 0;   // project settings text, set before SetUp
    };

    // ------------------------------------------------------------ argument checks

    TEST_F(Bullet3DCastTest, ArgumentsAreCheckedBeforeTheCastInOrder)
    {
        // Most rows break several arguments at once, so the message shows which check runs first.
        // In the row that passes "near" as the world, the origin is infinite and the translation
        // zero as well, yet the world type is reported. On the numeric limits: 1e20 is a valid
        // float, but its square, 1e40, exceeds the float maximum of about 3.4e38, so the length is
        // infinite; 1e-30 squares to 1e-60, below the smallest float, and gives zero.
        const struct
        {
            const char* m_Call;
            const char* m_Error;
        } cases[] = {
            { "w.cast_ray(world, v(0, 0, 0), v(0, 0, 0))", "translation must not be zero. Use an overlap query for stationary shapes." },
            // Squares to 0 in single precision.
            { "w.cast_ray(world, v(0, 0, 0), v(1e-30, 0, 0))", "translation must not be zero. Use an overlap query for stationary shapes." },
            { "w.cast_ray(world, v(0, 0, 0), v(1e20, 0, 0))", "translation length must be finite." },
            { "w.cast_ray_closest(world, v(0, 0, 0), v(0, 0, 0))", "translation must not be zero. Use an overlap query for stationary shapes." },
            { "w.cast_shape(world, sphere, v(0, 1e-30, 0))", "translation must not be zero. Use an overlap query for stationary shapes." },
            { "w.cast_shape_closest(world, sphere, v(0, 0, -1e20))", "translation length must be finite." },
            { "w.cast_ray_async(world, v(0, 0, 0), v(0, 0, 0), record)", "translation must not be zero. Use an overlap query for stationary shapes." },
            { "w.cast_shape_async(world, sphere, v(1e20, 0, 0), record)", "translation length must be finite." },
            // Rays: world, origin, translation, length, max_results, options.
            { "w.cast_ray(near, v(0, 1/0, 0), v(0, 0, 0))", "Expected user type bullet3d_world" },
            { "w.cast_ray(world, v(0, 1/0, 0), v(0, 0, 0))", "origin components must be finite and within Bullet's numeric range." },
            { "w.cast_ray(world, v(0, 0, 0), v(1/0, 0, 0))", "translation components must be finite and within Bullet's numeric range." },
            { "w.cast_ray(world, v(0, 0, 0), v(1, 0, 0), { mask_bits = -1 }, 1.5)", "max_results must be an integer between 0 and 2147483647." },
            { "w.cast_ray(world, v(0, 0, 0), v(1, 0, 0), { mask_bits = -1 })", "mask_bits must be an integer between 0 and 65535." },
            { "w.cast_ray_closest(world, v(0, 0, 0), v(1, 0, 0), { include_triggers = 1 })", "include_triggers must be a boolean." },
            // Shapes: world, translation, length, max_results, options, shape table.
            { "w.cast_shape(world, { type = 7 }, v(0, 0, 0), { category_bits = 1.5 }, -1)", "translation must not be zero. Use an overlap query for stationary shapes." },
            { "w.cast_shape(world, { type = 7 }, v(1, 0, 0), { category_bits = 1.5 }, -1)", "max_results must be an integer between 0 and 2147483647." },
            { "w.cast_shape(world, { type = 7 }, v(1, 0, 0), { category_bits = 1.5 })", "category_bits must be an integer between 0 and 65535." },
            { "w.cast_shape(world, { type = 7 }, v(1, 0, 0))", "Unsupported shape type 7." },
            { "w.cast_shape_closest(world, { type = 0, diameter = -1 }, v(1, 0, 0))", "diameter must be finite and greater than zero." },
            // Deferred: the callback comes before max_results and the options.
            { "w.cast_ray_async(world, v(0, 0, 0), v(1, 0, 0), 7, nil, -1)", "bad argument #4 to 'cast_ray_async' (function expected, got number)" },
            { "w.cast_ray_async(world, v(0, 0, 0), v(1, 0, 0), record, { mask_bits = 1e6 }, -1)", "max_results must be an integer between 0 and 2147483647." },
            { "w.cast_shape_async(world, { type = 7 }, v(1, 0, 0), record, { mask_bits = 1e6 })", "mask_bits must be an integer between 0 and 65535." },
            { "w.cast_shape_async(world, { type = 7 }, v(1, 0, 0), record)", "Unsupported shape type 7." },
        };
        // These are globals rather than locals because each row runs as a separate chunk and
        // locals would be gone by then. The global "record" used by the deferred rows is not set
        // here.
        ASSERT_EQ("", Run("w = bullet3d.world v = vmath.vector3 sphere = { type = 0, diameter = 1 }"));
        // The rows run as the caster so that the deferred calls have an instance to bind to.
        // Without one, a row could fail on callback creation and hide the argument check it is
        // meant to reach.
        for (const auto& c : cases)
            EXPECT_EQ(c.m_Error, Message(RunAsCaster(c.m_Call))) << c.m_Call;
        // A rejected deferred call must not leave a cast behind, even when the fault is found as
        // late as the shape table.
        EXPECT_EQ(0u, Pending());
    }

    // ------------------------------------------------------------ immediate casts

    TEST_F(Bullet3DCastTest, RayThroughTwoBoxesNearestFirst)
    {
        // The expected fractions follow from the box faces. "near" spans x 2.5 to 3.5 and "far"
        // 5.5 to 6.5, so a ray of length 10 from the origin enters them at 0.25 and 0.55. From x
        // 10 backwards the entries are at 6.5 and 3.5, giving 3.5/10 = 0.35 and 6.5/10 = 0.65. A
        // max_results of 0 means no limit, and a ray of length 2 ends short of the first face, so
        // the closest cast returns nil.
        EXPECT_EQ("", Run("local w = bullet3d.world "
                          "local hits = w.cast_ray(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0)) "
                          "assert(#hits == 2, #hits) "
                          "local h = hits[1] "
                          "assert(h.object == near and hits[2].object == far) "
                          "assert(math.abs(h.fraction - 0.25) < 1e-4 and math.abs(hits[2].fraction - 0.55) < 1e-4, h.fraction) "
                          "assert(math.abs(h.point.x - 2.5) < 1e-4 and h.point.y == 0 and h.point.z == 0, tostring(h.point)) "
                          "assert(math.abs(h.normal.x + 1) < 1e-4, tostring(h.normal)) "
                          "assert(h.initial_overlap == false and h.inside == false) "
                          // Engine objects are compounds of their shapes: the only child is 1.
                          "assert(h.shape_index == 1, tostring(h.shape_index)) "
                          "local one = w.cast_ray(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), nil, 1) "
                          "assert(#one == 1 and one[1].object == near) "
                          "assert(#w.cast_ray(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), {}, 0) == 2) "
                          // Nearest first whichever way Bullet walks its tree.
                          "local back = w.cast_ray(world, vmath.vector3(10, 0, 0), vmath.vector3(-10, 0, 0)) "
                          "assert(#back == 2 and back[1].object == far and back[2].object == near) "
                          "assert(math.abs(back[1].fraction - 0.35) < 1e-4 and math.abs(back[2].fraction - 0.65) < 1e-4) "
                          "local c = w.cast_ray_closest(world, vmath.vector3(10, 0, 0), vmath.vector3(-10, 0, 0)) "
                          "assert(c.object == far and math.abs(c.point.x - 6.5) < 1e-4 and math.abs(c.normal.x - 1) < 1e-4) "
                          "assert(w.cast_ray_closest(world, vmath.vector3(0, 0, 0), vmath.vector3(2, 0, 0)) == nil) "
                          "assert(#w.cast_ray(world, vmath.vector3(0, 0, 0), vmath.vector3(0, -5, 0)) == 0) "
                          // Ignored objects and excluded bits are never hit.
                          "local past = w.cast_ray(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), { ignore = near }) "
                          "assert(#past == 1 and past[1].object == far) "
                          "assert(#w.cast_ray(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), { mask_bits = 0 }) == 0)"));
    }

    // Runs the cast tests' collection with a physics scale other than 1, so that a length
    // converted twice, or not at all, gives a visibly wrong point.
    class Bullet3DCastHalfScaleTest : public Bullet3DCastTest
    {
    protected:
        void SetUp() override
        {
            // Assigned before the base SetUp, which hands the text to StartModule. Set afterwards
            // it would have no effect on the module.
            m_Settings = "[physics]\nscale=0.5\n";
            Bullet3DCastTest::SetUp();
        }
    };

    TEST_F(Bullet3DCastHalfScaleTest, LengthsCrossInGameUnits)
    {
        // The results must match those at scale 1: the ray still meets "near" at x 2.5, fraction
        // 0.25. The swept sphere has radius 0.5, so it touches the face when its centre is at x 2,
        // which gives fraction 0.2 while the contact point is still 2.5. The last call queues a
        // deferred ray, whose answer takes a separate path back to Lua.
        EXPECT_EQ("", RunAsCaster("local w = bullet3d.world "
                                  "local h = w.cast_ray_closest(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0)) "
                                  "assert(h.object == near and math.abs(h.fraction - 0.25) < 1e-4) "
                                  "assert(math.abs(h.point.x - 2.5) < 1e-4 and math.abs(h.normal.x + 1) < 1e-4, tostring(h.point)) "
                                  "local s = w.cast_shape(world, { type = 0, diameter = 1, position = vmath.vector3(0, 0, 0) }, vmath.vector3(10, 0, 0)) "
                                  "assert(s[1].object == near and math.abs(s[1].point.x - 2.5) < 1e-3, tostring(s[1].point)) "
                                  "assert(math.abs(s[1].fraction - 0.2) < 1e-3, s[1].fraction) "
                                  "w.cast_ray_async(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), record, nil, 1)"));
        Step();
        // The deferred answer is converted to game units as well; without that the point would
        // come back at another x than 2.5.
        EXPECT_EQ("", Run("local h = answers[1].hits[1] assert(h.object == near and math.abs(h.point.x - 2.5) < 1e-4, tostring(h.point))"));
    }

    TEST_F(Bullet3DCastTest, ClosestModeKeepsOneHitAndPrunes)
    {
        Bullet3DQueryFilter filter;
        SetBullet3DQueryFilterDefaults(&filter);
        // The cast function is called directly here, without a step in between, so the test brings
        // the broadphase boxes up to date itself.
        m_World->updateAabbs();
        for (bool closest : { false, true })
        {
            qeArray<Bullet3DHit> hits;
            CastBullet3DRay(m_World, btVector3(0, 0, 0), btVector3(10, 0, 0), filter, 0, closest, &hits);
            // The same ray yields both boxes in the first pass and one in the closest pass. The
            // first entry is "near" at fraction 0.25 either way.
            ASSERT_EQ(closest ? 1u : 2u, hits.Size()) << closest;
            EXPECT_NEAR(0.25f, hits[0].m_Fraction, 1e-4f);
        }
        // Told of a nearer hit, Bullet reports only nearer ones, and a later
        // farther report would not replace it anyway.
        qeArray<Bullet3DHit> hits;
        // The final argument turns on closest mode. The ray is 10 long, so a fraction times 10
        // gives the x of the hit.
        Bullet3DRayResultCallback callback(filter, btVector3(0, 0, 0), btVector3(10, 0, 0), &hits, true);
        // The null object is acceptable because the normal is declared to be in world space, so no
        // object transform is needed to turn it.
        btCollisionWorld::LocalRayResult nearer(0, 0, btVector3(-1, 0, 0), 0.25f);
        // The value returned is the new limit for the rest of the ray test. Returning 0.25 lets
        // Bullet skip whatever lies beyond it, and m_closestHitFraction must agree with it.
        EXPECT_FLOAT_EQ(0.25f, callback.addSingleResult(nearer, true));
        EXPECT_FLOAT_EQ(0.25f, callback.m_closestHitFraction);
        btCollisionWorld::LocalRayResult nearest(0, 0, btVector3(-1, 0, 0), 0.125f);
        callback.addSingleResult(nearest, true);
        // The nearer result replaces the stored hit instead of being added after it. The point is
        // computed again too: 10 * 0.125 = 1.25.
        ASSERT_EQ(1u, hits.Size());
        EXPECT_FLOAT_EQ(0.125f, hits[0].m_Fraction);
        EXPECT_FLOAT_EQ(1.25f, hits[0].m_Point.x());
    }

    TEST_F(Bullet3DCastTest, HitAtTheStartIsNeverReportedByTheCastItself)
    {
        Bullet3DQueryFilter filter;
        SetBullet3DQueryFilterDefaults(&filter);
        qeArray<Bullet3DHit> hits;
        // Both results carry fraction 0, meaning contact exactly where the cast begins. Such
        // contacts are reported through the initial overlap step when it is asked for, so the
        // callbacks have to drop them.
        btCollisionWorld::LocalRayResult ray(0, 0, btVector3(1, 0, 0), 0.0f);
        btCollisionWorld::LocalConvexResult sweep(0, 0, btVector3(1, 0, 0), btVector3(0, 0, 0), 0.0f);
        for (bool closest : { false, true })
        {
            Bullet3DRayResultCallback ray_callback(filter, btVector3(0, 0, 0), btVector3(1, 0, 0), &hits, closest);
            // The callback returns 1 and not 0 even in closest mode. A limit of 0 would end the
            // search at the start and hide real hits farther along.
            EXPECT_FLOAT_EQ(1.0f, ray_callback.addSingleResult(ray, true));
            Bullet3DConvexResultCallback sweep_callback(filter, &hits, closest);
            EXPECT_FLOAT_EQ(1.0f, sweep_callback.addSingleResult(sweep, true));
        }
        // The array is shared by all four callbacks, so one check covers ray and sweep in both
        // modes.
        EXPECT_EQ(0u, hits.Size());
        // A normal in the object's space is turned into world space.
        btCollisionObject object;
        // A quarter turn about z takes the local x axis to the world y axis, so a normal that was
        // not rotated would be told apart by its components.
        btTransform turned(btQuaternion(btVector3(0, 0, 1), SIMD_HALF_PI), btVector3(0, 0, 0));
        object.setWorldTransform(turned);
        btCollisionWorld::LocalRayResult local(&object, 0, btVector3(1, 0, 0), 0.5f);
        Bullet3DRayResultCallback callback(filter, btVector3(0, 0, 0), btVector3(4, 0, 0), &hits, false);
        // Passing false marks the normal as local to the object. In the mode that collects every
        // hit the limit stays at 1, so farther objects are still reported.
        EXPECT_FLOAT_EQ(1.0f, callback.addSingleResult(local, false));
        ASSERT_EQ(1u, hits.Size());
        EXPECT_NEAR(1.0f, hits[0].m_Normal.y(), 1e-5f);
        // Half of a ray of length 4 puts the point at x 2, whatever the rotation of the object.
        EXPECT_FLOAT_EQ(2.0f, hits[0].m_Point.x());
        // The result came without shape information, so no child can be named and the index stays
        // at 0. Children are counted from 1.
        EXPECT_EQ(0, hits[0].m_ShapeIndex);
    }

    TEST_F(Bullet3DCastTest, InitialOverlapsComeFirst)
    {
        // The ray starts inside "near", at x 3 within 2.5 to 3.5. An overlap entry has no surface
        // contact to describe, so its point is the start, its normal is zero and its shape_index
        // is nil. The count is checked as at least 2, and only the first and last entries are
        // pinned to an object, which leaves room for other hits between them as long as their
        // fraction is above 0. A limit of 1 is used up by the overlap.
        EXPECT_EQ("", Run("local w = bullet3d.world "
                          "local opts = { report_initial_overlaps = true } "
                          "local hits = w.cast_ray(world, vmath.vector3(3, 0.25, 0), vmath.vector3(10, 0, 0), opts) "
                          "assert(#hits >= 2, #hits) "
                          "local h = hits[1] "
                          "assert(h.object == near and h.initial_overlap == true and h.inside == true and h.fraction == 0) "
                          "assert(h.point == vmath.vector3(3, 0.25, 0) and h.normal == vmath.vector3(0, 0, 0), tostring(h.point)) "
                          "assert(h.shape_index == nil) "
                          "assert(hits[#hits].object == far and not hits[#hits].initial_overlap) "
                          "for i = 2, #hits do assert(hits[i].fraction > 0) end "
                          // Closest: only the overlap; the ray is not cast.
                          "local c = w.cast_ray_closest(world, vmath.vector3(3, 0.25, 0), vmath.vector3(10, 0, 0), opts) "
                          "assert(c.object == near and c.initial_overlap and c.inside) "
                          "local one = w.cast_ray(world, vmath.vector3(3, 0.25, 0), vmath.vector3(10, 0, 0), opts, 1) "
                          "assert(#one == 1 and one[1].initial_overlap) "
                          // Without the option the start is not looked at.
                          "local plain = w.cast_ray(world, vmath.vector3(3, 0.25, 0), vmath.vector3(10, 0, 0)) "
                          "for _, p in ipairs(plain) do assert(not p.initial_overlap) end "
                          // A shape starting in the box: the same entry, not inside.
                          "local ball = { type = bullet3d.shape.SHAPE_TYPE_SPHERE, diameter = 0.5, position = vmath.vector3(3, 0, 0) } "
                          "local s = w.cast_shape(world, ball, vmath.vector3(10, 0, 0), opts) "
                          "assert(s[1].object == near and s[1].initial_overlap and s[1].inside == false and s[1].fraction == 0) "
                          "assert(s[1].point == vmath.vector3(3, 0, 0)) "
                          "assert(s[#s].object == far) "
                          "local sc = w.cast_shape_closest(world, ball, vmath.vector3(10, 0, 0), opts) "
                          "assert(sc.object == near and sc.initial_overlap and not sc.inside)"));
    }

    // The step both casts share, on its own: a hit at fraction 0 for each
    // object the shape overlaps where it starts, and only when asked for.
    TEST_F(Bullet3DCastTest, AddBullet3DInitialOverlapsListsWhatTheStartOverlaps)
    {
        Bullet3DQueryFilter filter;
        SetBullet3DQueryFilterDefaults(&filter);
        // The overlap query depends on current broadphase boxes, and no cast or step in this test
        // refreshes them.
        m_World->updateAabbs();
        btSphereShape ball(0.25f);
        btTransform start(btQuaternion::getIdentity(), btVector3(3.0f, 0.0f, 0.0f));   // in "near"
        qeArray<Bullet3DHit> hits;
        // The default filter has the option off, so the call adds nothing although the ball, with
        // radius 0.25, lies wholly within the box.
        AddBullet3DInitialOverlaps(m_World, &ball, start, filter, false, 0, &hits);
        EXPECT_EQ(0u, hits.Size());
        filter.m_ReportInitialOverlaps = true;
        // The true passed here is what comes back as m_Inside in the hit. For casts made from Lua
        // it is set for rays and clear for shapes.
        AddBullet3DInitialOverlaps(m_World, &ball, start, filter, true, 0, &hits);
        ASSERT_EQ(1u, hits.Size());
        EXPECT_EQ(0.0f, hits[0].m_Fraction);
        EXPECT_TRUE(hits[0].m_InitialOverlap);
        EXPECT_TRUE(hits[0].m_Inside);
        EXPECT_EQ(btVector3(3.0f, 0.0f, 0.0f), hits[0].m_Point);
        // Emptied so that the last count reflects the next call alone and not the hit found above.
        hits.SetSize(0);
        start.setOrigin(btVector3(3.0f, 10.0f, 0.0f));   // nothing there
        AddBullet3DInitialOverlaps(m_World, &ball, start, filter, false, 0, &hits);
        EXPECT_EQ(0u, hits.Size());
    }

    // The box turns while it moves, from 0.3 radians about y to no rotation. Its reach along x
    // shrinks from 0.5 * (cos 0.3 + sin 0.3), about 0.625, to 0.5, so contact falls somewhere
    // between fractions 0.1875 and 0.2. That is why the fraction is compared only with the next
    // hit, and why the point has a wider tolerance than in the ray tests. The ignore option is
    // given as a list here, where the ray test passes a single object.
    TEST_F(Bullet3DCastTest, ShapeSweepsHitNearestFirst)
    {
        EXPECT_EQ("", Run("local w = bullet3d.world "
                          "local box = { type = bullet3d.shape.SHAPE_TYPE_BOX, dimensions = vmath.vector3(1, 1, 1), "
                          "              position = vmath.vector3(0, 0, 0), rotation = vmath.quat_rotation_y(0.3), "
                          "              target_rotation = vmath.quat() } "
                          "local hits = w.cast_shape(world, box, vmath.vector3(10, 0, 0)) "
                          "assert(#hits == 2 and hits[1].object == near and hits[2].object == far, #hits) "
                          "assert(hits[1].fraction < hits[2].fraction and hits[1].fraction > 0) "
                          "assert(math.abs(hits[1].point.x - 2.5) < 0.05, tostring(hits[1].point)) "
                          "assert(hits[1].normal.x < -0.9, tostring(hits[1].normal)) "
                          "assert(hits[1].shape_index == 1 and not hits[1].initial_overlap) "
                          "local one = w.cast_shape(world, box, vmath.vector3(10, 0, 0), nil, 1) "
                          "assert(#one == 1 and one[1].object == near) "
                          "local c = w.cast_shape_closest(world, box, vmath.vector3(10, 0, 0), { ignore = { near } }) "
                          "assert(c.object == far) "
                          "local hull = { type = bullet3d.shape.SHAPE_TYPE_HULL, position = vmath.vector3(0, 0, 0), vertices = { "
                          "  vmath.vector3(0, 0, 0), vmath.vector3(0.5, 0, 0), vmath.vector3(0, 0.5, 0), vmath.vector3(0, 0, 0.5) } } "
                          "assert(w.cast_shape_closest(world, hull, vmath.vector3(10, 0, 0)).object == near) "
                          "assert(w.cast_shape_closest(world, box, vmath.vector3(0, -5, 0)) == nil)"));
    }

    // The shape index names the child that was hit, counted from 1 in the order of the compound.
    // Rays and sweeps approach from two directions and must agree, since they obtain the child
    // from different Bullet results.
    TEST_F(Bullet3DCastTest, CompoundChildrenHaveTheirShapeIndex)
    {
        // Down the y axis through "multi": its third child, the capsule at y + 1, is hit first.
        EXPECT_EQ("", Run("local w = bullet3d.world "
                          "local hits = w.cast_ray(world, vmath.vector3(0, 30, 0), vmath.vector3(0, -20, 0)) "
                          "assert(#hits >= 1 and hits[1].object == multi, #hits) "
                          "assert(hits[1].shape_index == 3, tostring(hits[1].shape_index)) "
                          "assert(w.cast_ray_closest(world, vmath.vector3(0, 30, 0), vmath.vector3(0, -20, 0)).shape_index == 3) "
                          // Along x at the compound's height: the sphere child (2) from the left.
                          "local side = w.cast_ray_closest(world, vmath.vector3(-10, 20, 0), vmath.vector3(10, 0, 0)) "
                          "assert(side.object == multi and side.shape_index == 2, tostring(side.shape_index)) "
                          "local swept = w.cast_shape_closest(world, { type = 0, diameter = 0.1, position = vmath.vector3(-10, 20, 0) }, vmath.vector3(10, 0, 0)) "
                          "assert(swept.object == multi and swept.shape_index == 2, tostring(swept.shape_index))"));
    }

    TEST_F(Bullet3DCastTest, DeletedGameObjectsLeaveNoHole)
    {
        // The Bullet object goes with its game object. The second cast is 4 long: it would have
        // met "near" at 2.5 but ends before "far" at 5.5, so it must give nil.
        DeleteInstance("/near");
        EXPECT_EQ("", Run("local w = bullet3d.world "
                          "local hits = w.cast_ray(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0)) "
                          "assert(#hits == 1 and hits[1].object == far, #hits) "
                          "assert(w.cast_ray_closest(world, vmath.vector3(0, 0, 0), vmath.vector3(4, 0, 0)) == nil)"));
        // The pushers skip hits on objects without a live owner: a null
        // object and one without a component (a component's object that
        // lost its owner is skipped the same way).
        btBoxShape box(btVector3(0.5f, 0.5f, 0.5f));
        // Has a shape, like an engine object, but no component behind it. There is nothing a
        // script could be handed for it.
        btCollisionObject loose;
        loose.setCollisionShape(&box);
        lua_getglobal(L, "far");
        btCollisionObject* far = ToBullet3DCollisionObject(L, -1);
        lua_pop(L, 1);
        qeArray<Bullet3DHit> hits;
        hits.SetCapacity(3);
        Bullet3DHit hit = {};
        // The fractions run 0.25, 0.5 and 0.75, so the entry that survives is recognisable as the
        // third, "far". It is placed last to show that the pushers go on past the skipped hits.
        for (const btCollisionObject* object : { (const btCollisionObject*)0, (const btCollisionObject*)&loose, (const btCollisionObject*)far })
        {
            hit.m_Object = object;
            hit.m_Fraction += 0.25f;
            hits.Push(hit);
        }
        // With the limit 0 the whole array is gone through, and the one usable hit lands at index
        // 1 with no gap before it.
        PushBullet3DHitList(L, hits, 0);
        lua_setglobal(L, "listed");
        // The limit counts hits that are pushed, not those looked at. Were skipped ones counted,
        // the null object would use up the limit of 1 and the list would be empty.
        PushBullet3DHitList(L, hits, 1);
        lua_setglobal(L, "limited");
        PushBullet3DClosestHit(L, hits);
        lua_setglobal(L, "closest");
        EXPECT_EQ("", Run("assert(#listed == 1 and listed[1].object == far and listed[1].fraction == 0.75) "
                          "assert(#limited == 1 and closest.object == far)"));
        // Drops "far" and keeps the two unusable hits, so no candidate is left and nil must be
        // pushed. A value is pushed in either case, which is why the caller pops one.
        hits.SetSize(2);
        PushBullet3DClosestHit(L, hits);
        EXPECT_TRUE(lua_isnil(L, -1));
        lua_pop(L, 1);
    }

    // ------------------------------------------------------------ deferred casts

    TEST_F(Bullet3DCastTest, DeferredRayIsAnsweredOnceAfterTheStepWithItsState)
    {
        // The mover crosses the ray only during the step.
        ASSERT_EQ("", RunAsCaster("caster_self = nil "
                                  "bullet3d.rigid_body.set_linear_velocity(mover, vmath.vector3(0, -180, 0)) "
                                  "bullet3d.world.cast_ray_async(world, vmath.vector3(-10, -3, 0), vmath.vector3(10, 0, 0), record) "
                                  "assert(#bullet3d.world.cast_ray(world, vmath.vector3(-10, -3, 0), vmath.vector3(10, 0, 0)) == 0)"));
        // The immediate cast along the same line found nothing, so a hit in the answer can only
        // come from the state after the step.
        EXPECT_EQ(1u, Pending());
        EXPECT_EQ("", Run("assert(#answers == 0)"));
        Step();
        EXPECT_EQ(0u, Pending());
        // The left face of "mover" is at -5 - 0.5 = -5.5, which is where the ray from x -10 meets
        // it. The self passed to the callback must be the script's own value and not a raw
        // reference number.
        EXPECT_EQ("", Run("assert(#answers == 1, #answers) "
                          "local hits = answers[1].hits "
                          "assert(#hits == 1 and hits[1].object == mover, #hits) "
                          "assert(math.abs(hits[1].point.x + 5.5) < 1e-3 and hits[1].shape_index == 1, tostring(hits[1].point)) "
                          "assert(answers[1].self ~= nil and type(answers[1].self) ~= 'number')"));
        // A further step shows that the cast left the queue when it was answered; otherwise the
        // callback would run again.
        Step();
        EXPECT_EQ("", Run("assert(#answers == 1, #answers)"));
    }

    // Guards the two passes of the post-step hook: compute the queued casts, then call back. If
    // each cast were computed just before its own callback, the second ray would find "far"
    // already at y 50 and its list would be empty.
    TEST_F(Bullet3DCastTest, EveryCastOfAStepIsComputedBeforeAnyCallback)
    {
        // The first callback moves "far" away; the second cast still saw it.
        ASSERT_EQ("", RunAsCaster("local w = bullet3d.world "
                                  "w.cast_ray_async(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), function(self, hits) "
                                  "  bullet3d.collision_object.set_position(far, vmath.vector3(6, 50, 0)) "
                                  "  record(self, hits) end, { ignore = near }) "
                                  "w.cast_ray_async(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), record, { ignore = { near } })"));
        EXPECT_EQ(2u, Pending());
        Step();
        EXPECT_EQ("", Run("assert(#answers == 2) "
                          "assert(#answers[1].hits == 1 and answers[1].hits[1].object == far) "
                          "assert(#answers[2].hits == 1 and answers[2].hits[1].object == far)"));
    }

    TEST_F(Bullet3DCastTest, DeferredMaxResults)
    {
        // Covers the ways to ask for everything, max_results 0 and max_results left out, next to a
        // limit of 1, for rays and for shapes. The answers arrive in the order of queueing, so
        // answers[i] belongs to the i-th call.
        ASSERT_EQ("", RunAsCaster("local w = bullet3d.world local o, t = vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0) "
                                  "w.cast_ray_async(world, o, t, record, nil, 1) "
                                  "w.cast_ray_async(world, o, t, record, nil, 0) "
                                  "w.cast_ray_async(world, o, t, record) "
                                  "w.cast_shape_async(world, { type = 0, diameter = 0.5 }, t, record, {}, 1) "
                                  "w.cast_shape_async(world, { type = 0, diameter = 0.5 }, t, record)"));
        // The closest mode keeps one hit where it is computed.
        ASSERT_EQ(5u, Pending());
        // A reference to the live queue, so its entries must be read before the step that answers
        // and removes them.
        const qeArray<Bullet3DPendingCast*>& pending = GetBullet3DPendingCasts();
        EXPECT_EQ(1, pending[0]->m_MaxResults);
        EXPECT_EQ(BULLET3D_PENDING_CAST_SHAPE, pending[3]->m_Kind);
        Step();
        EXPECT_EQ("", Run("assert(#answers == 5) "
                          "for _, i in ipairs({1, 4}) do local h = answers[i].hits assert(#h == 1 and h[1].object == near, i) end "
                          "for _, i in ipairs({2, 3, 5}) do local h = answers[i].hits "
                          "  assert(#h == 2 and h[1].object == near and h[2].object == far and h[1].fraction < h[2].fraction, i) end"));
    }

    TEST_F(Bullet3DCastTest, ClosestDeferredCastComputesOneHit)
    {
        ASSERT_EQ("", RunAsCaster("bullet3d.world.cast_ray_async(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), record, nil, 1)"));
        ASSERT_EQ(1u, Pending());
        // The entry is owned by the queue. Performing it by hand fills m_Hits but neither answers
        // nor removes it.
        Bullet3DPendingCast* cast = GetBullet3DPendingCasts()[0];
        m_World->updateAabbs();
        PerformBullet3DPendingCast(cast);
        // The limit of 1 is applied during computation, where the same ray without a limit stores
        // two hits.
        ASSERT_EQ(1u, cast->m_Hits.Size());
        EXPECT_NEAR(0.25f, cast->m_Hits[0].m_Fraction, 1e-4f);
        // A stored hit keeps the object's identity and clears the pointer. The object may be
        // deleted before the callback runs, and an identity can then be looked up and found
        // missing, where a pointer would dangle.
        EXPECT_NE(0u, cast->m_Hits[0].m_Identity);
        EXPECT_EQ(nullptr, cast->m_Hits[0].m_Object);
    }

    TEST_F(Bullet3DCastTest, IgnoredObjectDeletedBeforeTheStepIsDropped)
    {
        // The deleted object is listed first on purpose: dropping it must not disturb the entry
        // for "near" behind it.
        ASSERT_EQ("", RunAsCaster("bullet3d.world.cast_ray_async(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), record, "
                                  "{ ignore = { far, near } })"));
        DeleteInstance("/far");
        Step();
        // A cast that hits nothing is still answered, with an empty list, so the script can tell
        // it has finished.
        EXPECT_EQ("", Run("assert(#answers == 1 and #answers[1].hits == 0, #answers)"));
    }

    TEST_F(Bullet3DCastTest, HitObjectDeletedBeforeTheAnswerIsLeftOut)
    {
        ASSERT_EQ("", RunAsCaster("bullet3d.world.cast_ray_async(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), record)"));
        ASSERT_EQ(1u, Pending());
        Bullet3DPendingCast* cast = GetBullet3DPendingCasts()[0];
        m_World->updateAabbs();
        // Computes the hits ahead of the step, which opens the gap between computation and answer
        // that the hook itself would not leave for a test to use.
        PerformBullet3DPendingCast(cast);
        ASSERT_EQ(2u, cast->m_Hits.Size());
        // Between the computation and the answer "near" goes with its game object.
        DeleteInstance("/near");
        // The identities are resolved at this point. The one for "near" no longer leads to an
        // object, so "far" moves up to index 1 without a hole.
        InvokeBullet3DPendingCastCallback(cast);
        EXPECT_EQ("", Run("assert(#answers == 1 and #answers[1].hits == 1 and answers[1].hits[1].object == far, #answers)"));
        // Calling the callback by hand does not take the cast out of the queue. Cancelling removes
        // it, so no later step can answer it a second time.
        CancelBullet3DPendingCasts(m_World);
        EXPECT_EQ(0u, Pending());
    }

    TEST_F(Bullet3DCastTest, HitNeedingAnIdentityOnceTheSpaceIsUsedUpIsLeftOut)
    {
        // No Lua call protects the post-step hook, so a hit whose object
        // would need a new identity must not raise the exhaustion error.
        ASSERT_EQ("", RunAsCaster("bullet3d.world.cast_ray_async(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), record)"));
        lua_getglobal(L, "near");
        // The userdata behind a collision object begins with its 64-bit identity, not with a
        // pointer.
        uint64_t near = *(const uint64_t*)lua_touserdata(L, -1);
        lua_pop(L, 1);
        // With its identity forgotten, "near" needs a new one as soon as a cast hits it. "far"
        // keeps the one it has and is not affected by the full counter.
        ForgetBullet3DCollisionObjectIdentity(near);
        Bullet3DCollisionObjectIdentities& identities = GetBullet3DCollisionObjectIdentities();
        uint64_t saved = identities.m_LastIdentity;
        // The largest value leaves no next identity to hand out. The counter is saved first and
        // put back right after the step, because later code that creates identities uses the same
        // one.
        identities.m_LastIdentity = UINT64_MAX;
        Step();
        identities.m_LastIdentity = saved;
        EXPECT_EQ("", Run("assert(#answers == 1 and #answers[1].hits == 1 and answers[1].hits[1].object == far, #answers)"));
    }

    TEST_F(Bullet3DCastTest, DeletedCallerGetsNoAnswer)
    {
        ASSERT_EQ("", RunAsCaster("bullet3d.world.cast_ray_async(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), record)"));
        ASSERT_EQ(1u, Pending());
        // The pointer stays usable after the script is deleted, because the entry remains in the
        // queue until a step or a cancellation frees it.
        Bullet3DPendingCast* cast = GetBullet3DPendingCasts()[0];
        DeleteInstance("/caster");
        // Performed directly: a cast whose script is gone is not computed.
        m_World->updateAabbs();
        PerformBullet3DPendingCast(cast);
        EXPECT_EQ(0u, cast->m_Hits.Size());
        // The step discards the entry without calling back, so a dead script's cast does not stay
        // queued.
        Step();
        EXPECT_EQ(0u, Pending());
        EXPECT_EQ("", Run("assert(#answers == 0)"));
    }

    TEST_F(Bullet3DCastTest, CallbackThatCannotBeSetUpIsLoggedNotCalled)
    {
        ASSERT_EQ("", RunAsCaster("bullet3d.world.cast_ray_async(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), record)"));
        ASSERT_EQ(1u, Pending());
        // What the callback's reference names is no longer a function.
        qeScript::ScriptCallback* callback = GetBullet3DPendingCasts()[0]->m_Callback;
        // Pushes the callback's context table. The boolean pushed next moves the table to index
        // -2, where lua_rawseti then overwrites the function's slot and pops the boolean.
        lua_rawgeti(L, LUA_REGISTRYINDEX, callback->m_InstanceContextTableRef);
        lua_pushboolean(L, 1);
        lua_rawseti(L, -2, callback->m_CallbackRef);
        lua_pop(L, 1);
        // Created before the step so that the error logged by the hook is captured.
        qeTest::LogCapture log;
        Step();
        EXPECT_TRUE(log.Contains("ERROR:GAMESYS: Failed to setup Bullet3D cast callback (has the calling script been destroyed?)"));
        // A callback that cannot be set up still uses up its cast; otherwise the error would be
        // logged again on each step.
        EXPECT_EQ(0u, Pending());
        EXPECT_EQ("", Run("assert(#answers == 0)"));
    }

    TEST_F(Bullet3DCastTest, DeletingTheCollectionFreesTheCastsUnanswered)
    {
        ASSERT_EQ("", RunAsCaster("bullet3d.world.cast_ray_async(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), record) "
                                  "bullet3d.world.cast_shape_async(world, { type = 0, diameter = 1 }, vmath.vector3(10, 0, 0), record)"));
        ASSERT_EQ(2u, Pending());
        qeResource::Release(m_Factory, m_Main);
        // The reference has been given up here, so the pointer is cleared to keep it from being
        // released a second time.
        m_Main = 0;
        // The queue is checked only after this update, by which time the collection's world must
        // be gone along with its ray and its shape cast.
        PostUpdateRegister(m_Register);
        EXPECT_EQ(0u, Pending());
        EXPECT_EQ("", Run("assert(#answers == 0)"));
    }

    TEST_F(Bullet3DCastTest, CastsOfOtherWorldsKeepTheirPlaceAndFinalisationFreesThem)
    {
        // Bullet's world refers to these four objects without owning them. Declared before it,
        // they are destroyed after it, when it no longer needs them.
        btDefaultCollisionConfiguration configuration;
        btCollisionDispatcher dispatcher(&configuration);
        btDbvtBroadphase broadphase;
        btSequentialImpulseConstraintSolver solver;
        btDiscreteDynamicsWorld other(&dispatcher, &broadphase, &solver, &configuration);
        PushBullet3DWorld(L, &other, 0);
        lua_setglobal(L, "other");
        // The cast for the stepped world sits between two for the other one, so removing it has to
        // close a gap in the middle of the queue.
        ASSERT_EQ("", RunAsCaster("local w = bullet3d.world local o, t = vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0) "
                                  "w.cast_ray_async(other, o, t, record) "
                                  "w.cast_ray_async(world, o, t, record) "
                                  "w.cast_ray_async(other, o, t, record, nil, 3)"));
        Step();
        ASSERT_EQ(2u, Pending());
        // The first and third casts remain, in their original order. The max_results of 3
        // identifies the third.
        EXPECT_EQ(&other, GetBullet3DPendingCasts()[0]->m_World);
        EXPECT_EQ(3, GetBullet3DPendingCasts()[1]->m_MaxResults);
        EXPECT_EQ("", Run("assert(#answers == 1)"));
        // The world going away takes its casts along, unanswered; finalisation takes every world's.
        ReleaseBullet3DWorld(&other);
        EXPECT_EQ(0u, Pending());
        // Gives Lua a fresh handle to the world after its release, so that one more cast can be
        // queued for finalisation to free.
        PushBullet3DWorld(L, &other, 0);
        lua_setglobal(L, "other");
        ASSERT_EQ("", RunAsCaster("bullet3d.world.cast_ray_async(other, vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0), record)"));
        ScriptBullet3DFinalize(&m_Params);
        // Finalisation has been done by hand, so the fixture's flag is brought into line with it.
        m_Started = false;
        EXPECT_EQ(0u, Pending());
        EXPECT_EQ("", Run("assert(#answers == 1)"));
    }

    TEST_F(Bullet3DCastTest, FailedCallbackCreationLeavesNothingQueued)
    {
        for (const char* call : { "cast_ray_async(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), record)",
                                  "cast_shape_async(world, { type = 0, diameter = 1 }, vmath.vector3(10, 0, 0), record)" })
        {
            // No current instance to bind the callback to.
            std::string function(call, strchr(call, '('));
            // Plain Run is used, not RunAsCaster, so the current instance is nil. The arguments
            // are valid, which lets the call get as far as creating the callback. The expected
            // name is the text before the first parenthesis, for example "cast_ray_async".
            EXPECT_EQ("could not create callback for bullet3d.world." + function, Message(Run(std::string("bullet3d.world.") + call))) << call;
        }
        // An entry queued before its callback was created would be left here with nothing to
        // answer.
        EXPECT_EQ(0u, Pending());
    }

    TEST_F(Bullet3DCastTest, CastQueuedInACallbackWaitsForTheNextStep)
    {
        // The first callback adds to the queue while the hook is working through it. The hook must
        // neither lose the new cast nor answer it in the same pass.
        ASSERT_EQ("", RunAsCaster("bullet3d.world.cast_ray_async(world, vmath.vector3(0, 0, 0), vmath.vector3(10, 0, 0), function(self, hits) "
                                  "  record(self, hits) "
                                  "  bullet3d.world.cast_shape_async(world, { type = 0, diameter = 0.5 }, vmath.vector3(10, 0, 0), record, nil, 1) end)"));
        Step();
        // The one entry left is the sphere cast queued by the callback; the ray that was just
        // answered is gone.
        EXPECT_EQ(1u, Pending());
        EXPECT_EQ("", Run("assert(#answers == 1)"));
        Step();
        EXPECT_EQ(0u, Pending());
        EXPECT_EQ("", Run("assert(#answers == 2 and #answers[2].hits == 1 and answers[2].hits[1].object == near)"));
    }
}
