// The "physics" and "b2d" Lua modules in a compiled game
// (src/test/physics_game, /physics/lua.collection): a probe object whose
// script runs the test's Lua as its own, a weight and the ground, on the 2D
// and the 3D world.
#include "test_physics_script.h"

#include <box2d/box2d.h>

#include <physics_ydf.h>

#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/physics_component.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/gamesys/script_physics.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/physics/physics.h>
#include <qesdk/script/script_ydf.h>
#include <qesdk/ylib/configfile.h>

#include "gamesys/components/comp_collision_object_private.h"

namespace
{
    using namespace qeGameSystemTest;

    // Runs every TEST_P below against one of the two worlds, chosen by the parameter. A test hands
    // Lua to RunIn when the code must run as the probe's script, with '#body' as its own collision
    // object, and uses the base's Run when it wants to read globals without stepping the world.
    // The two share one Lua state, so globals such as `messages` and `batches` carry results from
    // the script back to the test.
    class ScriptPhysicsTest : public GameSystemScriptTest, public ::testing::WithParamInterface<int32_t>
    {
    protected:
        void SetUp() override
        {
            // Set before the base SetUp, because m_Factory is already in use right after it.
            m_FactoryUri = "file:" QE_GAMESYS_PHYSICS_GAME_DIR;
            GameSystemScriptTest::SetUp();
            // A failed ASSERT in the base SetUp leaves that function and no more. Without this
            // check the lines below would go on with a factory or register that may not exist.
            if (HasFatalFailure())
                return;
            // The parameter picks the 2D or 3D world here. The collision object types have to be
            // registered before LoadAndInit, as the collection holds objects of them, and World()
            // looks up one of them by name.
            ASSERT_TRUE(AddCollisionObjectTypes(m_Factory, m_Register, &m_Physics, GetParam()));

            // Filled in before the registration that reads it, and kept as a member because
            // TearDown hands the same context to ScriptPhysicsFinalize.
            m_Modules.m_LuaState = L;
            m_Modules.m_Factory = m_Factory;
            m_Modules.m_Register = m_Register;
            ScriptPhysicsRegister(m_Modules);
            ScriptBox2DRegister(L, 0);
            LoadAndInit("/physics/lua.collectionc");
        }

        // Takes things down in the reverse of SetUp: first the collection resource while its
        // factory lives, then the modules while the Lua state does, then the base, and last the
        // physics context. That context was handed by address to the type registration, so it has
        // to outlive the base's teardown.
        void TearDown() override
        {
            // Null when SetUp stopped before the collection was loaded. It is cleared after the
            // release so that no later step can release the same resource again.
            if (m_Main)
                qeResource::Release(m_Factory, m_Main);
            m_Main = 0;
            ScriptBox2DFinalize();
            ScriptPhysicsFinalize(m_Modules);
            GameSystemScriptTest::TearDown();
            DeleteCollisionObjectContext(&m_Physics);
        }

        // For the tests whose expectations differ between the worlds; the parameter holds the same
        // constant that SetUp gave to the type registration.
        bool Is2D() const { return GetParam() == PHYSICS_TYPE_2D; }

        // Steps the collection by one sixtieth of a second: update, post-update, then the
        // register's own post-update. The results of the calls are not looked at, so a frame that
        // reports a failure does not fail the test by itself; tests judge by what Lua saw.
        void Frame()
        {
            UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            Update(m_Collection, &context);
            PostUpdate(m_Collection);
            PostUpdateRegister(m_Register);
        }

        // Reads a Lua global as text. A number counts as a string for lua_isstring and comes back
        // converted, while nil, tables and booleans give "<not a string>". A RunIn whose code was
        // not reached therefore differs from the "" of a success. The text is copied before the
        // pop, after which Lua may free the string it points into.
        std::string Global(const char* name)
        {
            lua_getglobal(L, name);
            std::string value = lua_isstring(L, -1) ? lua_tostring(L, -1) : "<not a string>";
            lua_pop(L, 1);
            return value;
        }

        // Runs the code in the probe's script instance (self is its first
        // argument); "" or the error it raised.
        std::string RunIn(const std::string& code)
        {
            // The code travels in the global `code`, quoted with [==[ ]==] so that quotes,
            // newlines and a plain ]] inside it need no escaping; the index expression in
            // NonFiniteValuesAreRefused has such a ]]. The code itself must not contain ]==].
            // Clearing `result` keeps the wait below from taking the previous call's outcome for
            // this one.
            EXPECT_EQ("", Run("code = [==[" + code + "]==] result = nil"));
            // The address is built from the collection's socket and the hashed names of the object
            // and its component, so the message goes to the probe's script and not to its other
            // components.
            qeMessage::URL probe;
            qeMessage::ClearURL(&probe);
            probe.m_Socket = GetCollectionSocket(m_Collection);
            probe.m_Path = qeHashString64("/probe");
            probe.m_Fragment = qeHashString64("script");
            // Sent without a sender or any data: the message is just the signal, and the script
            // picks the code up from the global.
            EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &probe, qeHashString64("run"), 0, 0, 0, 0, 0, 0));
            // Run gives "" as soon as `result` is set, since an empty string is true in Lua; a
            // success therefore ends the wait as well as an error text does. `result` was just
            // cleared, so at least one frame is stepped, and at most three. Each RunIn thus moves
            // the simulation on, which matters to tests that count on bodies still falling.
            for (int frame = 0; frame < 3 && Run("assert(result)") != ""; ++frame)
                Frame();
            // Without an answer after three frames this is "<not a string>", which fails a
            // comparison with "" and a search for an error text alike.
            return Global("result");
        }

        // The collision world of the test's collection, found through the hashed name of its
        // component type. A negative index means that the type is not there; it becomes null
        // before the cast to unsigned could turn it into a huge index. Tests assert on the result
        // before they reach into the world.
        CollisionWorld* World()
        {
            int32_t index = FindComponentTypeIndex(m_Collection, qeHashString64("collisionobjectc"));
            return index < 0 ? 0 : (CollisionWorld*)GetCollectionWorld(m_Collection, (uint32_t)index);
        }

        // Passed by address to AddCollisionObjectTypes, so it must stay in place until
        // DeleteCollisionObjectContext at the end of TearDown.
        CollisionObjectContext m_Physics = {};
        ScriptModuleContext    m_Modules;
    };

    // ------------------------------------------------------------------ the module on both worlds

    TEST_P(ScriptPhysicsTest, RayCastsGroupsAndRequestIds)
    {
        // A hit of the ground, as one table, a list of one, or nil for no hit.
        EXPECT_EQ("", RunIn("local from, to = vmath.vector3(0, 10, 0), vmath.vector3(0, -10, 0)"
                            "local hit = physics.raycast(from, to, { hash('ground') })"
                            "assert(hit and hit.id == hash('/ground') and hit.group == hash('ground'), 'hit') "
                            "assert(hit.fraction > 0.4 and hit.fraction < 0.6, hit.fraction)"
                            "assert(math.abs(hit.normal.y - 1) < 0.001, tostring(hit.normal))"
                            "local list = physics.raycast(from, to, { hash('ground') }, {})"
                            "assert(#list == 1 and list[1].id == hash('/ground'), 'list')"
                            "assert(physics.raycast(from, to, { hash('nothing') }) == nil, 'miss') "
                            "assert(physics.raycast(from, to, { hash('nothing') }, { all = true }) == nil, 'miss list')"));
        // request ids: 0 to 255; without one 0.
        struct { const char* m_Call; const char* m_Error; } cases[] = {
            {"physics.raycast_async(vmath.vector3(0, 10, 0), vmath.vector3(0, -10, 0), { hash('ground') }, 255)", ""},
            {"physics.raycast_async(vmath.vector3(0, 10, 0), vmath.vector3(0, -10, 0), { hash('ground') })", ""},
            {"physics.raycast_async(vmath.vector3(0, 10, 0), vmath.vector3(0, -10, 0), { hash('ground') }, 256)",
             "request_id must be between 0-255"},
            {"physics.raycast_async(vmath.vector3(0, 10, 0), vmath.vector3(0, -10, 0), { hash('ground') }, -1)",
             "request_id must be between 0-255"},
            {"physics.raycast(vmath.vector3(0, 10, 0), vmath.vector3(0, -10, 0), { 'ground' })", "hash expected"},
            {"physics.raycast_async(vmath.vector3(0, 10, 0), vmath.vector3(0, -10, 0), 'ground')", "table expected"},
        };
        // Each RunIn steps frames, so the accepted requests, which come first, may already be
        // answered while the refused ones are tried. The answers gather in `messages` and wait
        // there for the checks after the loop.
        for (const auto& c : cases)
        {
            std::string error = RunIn(c.m_Call);
            // The two outcomes need separate checks: a search for "" succeeds in any string, so an
            // accepted call that did raise an error would pass as well.
            if (*c.m_Error)
                EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Call << ": " << error;
            else
                EXPECT_EQ("", error) << c.m_Call;
        }
        // The two accepted requests are answered after the next step, as messages.
        for (int frame = 0; frame < 5 && Run("assert(#messages >= 2)") != ""; ++frame)
            Frame();
        // The answers come in the order of the requests: 255 first, then the call without an id,
        // which reads as 0. The six keys counted are request_id, id, group, fraction, position and
        // normal, so a further field in the table would fail the check.
        EXPECT_EQ("", Run("local a, b = messages[1], messages[2]"
                          "assert(a.id == hash('ray_cast_response') and a.message.request_id == 255, a.message.request_id)"
                          "assert(b.id == hash('ray_cast_response') and b.message.request_id == 0, b.message.request_id)"
                          "local keys = 0 for k in pairs(a.message) do keys = keys + 1 end assert(keys == 6, keys)"
                          "assert(a.message.id == hash('/ground') and a.message.group == hash('ground'))"
                          "assert(a.message.fraction > 0 and a.message.position.y > -1 and a.message.normal.y > 0.99)"));
        // A miss answers ray_cast_missed with only the request id.
        EXPECT_EQ("", RunIn("messages = {} physics.raycast_async(vmath.vector3(50, 10, 0), vmath.vector3(50, -10, 0), { hash('ground') }, 7)"));
        // `messages` was emptied in the same piece of Lua that made the request, so the first
        // entry is an answer to request 7. The loop steps no frame if the answer came during
        // RunIn.
        for (int frame = 0; frame < 5 && Run("assert(#messages >= 1)") != ""; ++frame)
            Frame();
        // The inner next gives the table's first key and the outer one asks for the key after it;
        // nil there means that request_id stands alone.
        EXPECT_EQ("", Run("local m = messages[1]"
                          "assert(m.id == hash('ray_cast_missed'), tostring(m.id))"
                          "assert(m.message.request_id == 7 and next(m.message, next(m.message)) == nil)"));
    }

    // The steps build on one another within one collection: the mask bit set and the group changed
    // early on stay so for the later calls.
    TEST_P(ScriptPhysicsTest, GravityGroupsMaskBitsAndShapes)
    {
        // Compared with a tolerance of 1e-4, as the values pass through single-precision floats on
        // their way to the world and back.
        EXPECT_EQ("", RunIn("physics.set_gravity(vmath.vector3(1, -5, 0))"
                            "local g = physics.get_gravity()"
                            "assert(math.abs(g.x - 1) < 1e-4 and math.abs(g.y + 5) < 1e-4, tostring(g))"));
        // Reads each setting before and after the change, so a setter without effect would show.
        // The mask bit for 'weight' goes from false to true, and the group from 'probe' to
        // 'weight'. wakeup and update_mass have nothing read back; they pass if they raise no
        // error.
        EXPECT_EQ("", RunIn("assert(physics.get_group('#body') == hash('probe'))"
                            "assert(physics.get_maskbit('#body', 'ground') == true)"
                            "assert(physics.get_maskbit('#body', 'weight') == false)"
                            "physics.set_maskbit('#body', 'weight', true)"
                            "assert(physics.get_maskbit('#body', 'weight') == true)"
                            "physics.set_group('#body', 'weight')"
                            "assert(physics.get_group('#body') == hash('weight'))"
                            "physics.wakeup('#body') physics.update_mass('#body', 2)"));
        // A group name that the world does not know is an error for the setter and for the
        // mask-bit getter too. A false from get_maskbit, as for 'weight' above, therefore means a
        // known group whose bit is clear.
        EXPECT_NE(std::string::npos, RunIn("physics.set_group('#body', 'never_named')").find("Collision group not registered: never_named."));
        EXPECT_NE(std::string::npos, RunIn("physics.get_maskbit('#body', 'never_named')").find("Collision group not registered"));
        // The flag must be a real boolean: 1 would count as true in a Lua condition, but it is
        // refused here.
        EXPECT_NE(std::string::npos, RunIn("physics.set_maskbit('#body', 'ground', 1)").find("Argument 3 must be a boolean"));

        // Shapes by name: a box of zero height is refused, one of zero depth
        // is not (depth is not checked).
        EXPECT_EQ("", RunIn("local s = physics.get_shape('#body', 'sphere')"
                            "assert(s.type == physics.SHAPE_TYPE_SPHERE and s.diameter > 0, s.type)"
                            "local b = physics.get_shape('#body', hash('box'))"
                            "assert(b.type == physics.SHAPE_TYPE_BOX and b.dimensions.x > 0)"
                            "physics.set_shape('#body', 'box', { type = physics.SHAPE_TYPE_BOX, dimensions = vmath.vector3(1, 1, 0.5) })"
                            "physics.set_shape('#body', 'sphere', { type = physics.SHAPE_TYPE_SPHERE, diameter = 3 })"
                            "assert(math.abs(physics.get_shape('#body', 'sphere').diameter - 3) < 1e-3)"));
        // Zero depth passes the module; the 2D world takes it, the 3D world refuses it.
        std::string flat = RunIn("physics.set_shape('#body', 'box', { type = physics.SHAPE_TYPE_BOX, dimensions = vmath.vector3(1, 1, 0) })");
        // The 3D refusal comes back from the world and names the shape by its index, 1 for 'box'.
        // The errors raised by the module's own checks, as in the cases below, carry the shape's
        // name or type instead.
        if (Is2D())
            EXPECT_EQ("", flat);
        else
            EXPECT_NE(std::string::npos, flat.find("Unable to set shape data at index 1")) << flat;
        // The sphere case shows that a size has to be more than just positive: a diameter of
        // 0.00001 is refused as well as a height of 0. The box with type 7 has no dimensions at
        // all, yet it is the type that gets reported.
        struct { const char* m_Call; const char* m_Error; } cases[] = {
            {"physics.set_shape('#body', 'box', { type = physics.SHAPE_TYPE_BOX, dimensions = vmath.vector3(1, 0, 1) })",
             "Shape 'box' has invalid size '0.000000' for 'dimensions.y' "},
            {"physics.set_shape('#body', 'sphere', { type = physics.SHAPE_TYPE_SPHERE, diameter = 0.00001 })",
             "for 'diameter'"},
            {"physics.set_shape('#body', 'box', { type = 7 })", "Unsupported shape type 7"},
            // Types are compared and named as the script gave them, not narrowed to 32 bits.
            {"physics.set_shape('#body', 'box', { type = 2^31 })", "Unsupported shape type 2147483648"},
            {"physics.set_shape('#body', 'sphere', { type = 2^32, diameter = 3 })", "Unsupported shape type 4294967296"},
            {"physics.get_shape('#body', 'wheel')", "No shape with name 'wheel' found"},
        };
        // The expected texts are parts of the message, so whatever Lua puts in front of it, such
        // as the place in the chunk, does not matter.
        for (const auto& c : cases)
            EXPECT_NE(std::string::npos, RunIn(c.m_Call).find(c.m_Error)) << c.m_Call;
    }

    // Goes through the refusals both worlds share, then splits. The 3D world answers each joint
    // function with "not supported" and the test ends there; on the 2D world one joint "j" is
    // made, refused a second time, reset, destroyed and then looked for in vain. The status
    // numbers in the messages are 1 for not supported, 2 for an id in use and 3 for an id not
    // found.
    TEST_P(ScriptPhysicsTest, Joints)
    {
        // The second slot takes the rest of the argument list with its own leading comma. An empty
        // rest leaves six arguments, and ", 5" adds a seventh in the place of the property table,
        // which is the argument 7 its error names.
        const char* create = "physics.create_joint(%s, '#body', 'j', vmath.vector3(), '/weight#body', vmath.vector3()%s)";
        // Has to hold the longest call built from the table. snprintf would cut a longer one
        // short, and the script would then raise a syntax error instead of the error looked for.
        char call[256];
        // Checked before the world is asked, on both worlds.
        struct { const char* m_Type; const char* m_Rest; const char* m_Error; } refused[] = {
            {"6", "", "unknown joint type: 6"},
            {"-1", "", "unknown joint type: -1"},
            {"2^32", "", "unknown joint type: 4294967296"},
            {"physics.JOINT_TYPE_HINGE", ", { lower_angle = 1, upper_angle = 0 }",
             "property field 'lower_angle' must be lower or equal to 'upper_angle'"},
            {"physics.JOINT_TYPE_SLIDER", ", { lower_translation = 1, upper_translation = 0 }",
             "property field 'lower_translation' must be lower or equal to 'upper_translation'"},
            {"physics.JOINT_TYPE_SPRING", ", { length = true }", "joint property table field length must be of number type."},
            {"physics.JOINT_TYPE_HINGE", ", { enable_motor = 1 }", "joint property table field enable_motor must be of boolean type."},
            {"physics.JOINT_TYPE_WHEEL", ", { local_axis_a = 1 }", "joint property table field local_axis_a must be of userdata type."},
            {"physics.JOINT_TYPE_WHEEL", ", { local_axis_a = hash('x') }",
             "joint property table field local_axis_a must be of vmath.vector3 type."},
            {"physics.JOINT_TYPE_WELD", ", 5", "argument 7 to physics.connect_joint must be either nil or table."},
        };
        // Every call uses the id 'j', the one the hinge below is made with. A refusal must
        // therefore come before a joint is stored, or the hinge would be turned down for an id
        // already in use. Type 2^32 is the sharpest case for the type check: cut to 32 bits it
        // would be 0, a type that the calls further down use.
        for (const auto& r : refused)
        {
            snprintf(call, sizeof(call), create, r.m_Type, r.m_Rest);
            EXPECT_NE(std::string::npos, RunIn(call).find(r.m_Error)) << call;
        }
        // A socket that really exists, so that 'other:/weight#body' names a known place and the
        // refusal is about the collection, not about an unknown socket.
        qeMessage::HSocket other = 0;
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("other", &other));
        EXPECT_NE(std::string::npos, RunIn("physics.create_joint(0, '#body', 'j', vmath.vector3(), 'other:/weight#body', vmath.vector3())")
                                         .find("function called can only access instances within the same collection."));
        // What stands between creating and destroying the socket is an EXPECT, which does not
        // leave the test, so the socket goes even when that check fails.
        qeMessage::DestroySocket(other);

        // The arguments in these calls are well formed, so the refusal can be put down to the
        // world itself. '#body' and '/weight#body' do exist in the 3D collection.
        if (!Is2D())
        {
            // The 3D world has no joints: every joint function says so.
            struct { const char* m_Call; const char* m_Error; } unsupported[] = {
                {"physics.create_joint(0, '#body', 'j', vmath.vector3(), '/weight#body', vmath.vector3())",
                 "could not create joint: not supported (1)"},
                {"physics.destroy_joint('#body', 'j')", "could not disconnect joint: not supported (1)"},
                {"physics.get_joint_properties('#body', 'j')", "unable to get joint properties for j: not supported (1)"},
                {"physics.set_joint_properties('#body', 'j', {})",
                 "unable to set joint properties, could not get joint type: not supported (1)"},
                {"physics.get_joint_reaction_force('#body', 'j')", "unable to get joint reaction force for j: not supported (1)"},
                {"physics.get_joint_reaction_torque('#body', 'j')", "unable to get joint reaction torque for j: not supported (1)"},
            };
            // Setting properties fails one step earlier than its name suggests: it asks for the
            // joint's type first, and its message reports that lookup.
            for (const auto& u : unsupported)
                EXPECT_NE(std::string::npos, RunIn(u.m_Call).find(u.m_Error)) << u.m_Call;
            // The flips are refused with a text of their own, without a status number.
            EXPECT_NE(std::string::npos, RunIn("physics.set_hflip('#body', true)").find("function only available in 2D physics"));
            EXPECT_NE(std::string::npos, RunIn("physics.set_vflip('#body', true)").find("function only available in 2D physics"));
            return;
        }

        // A hinge with equal limits, read back with its state fields last.
        EXPECT_EQ("", RunIn("physics.create_joint(physics.JOINT_TYPE_HINGE, '#body', 'j', vmath.vector3(), '/weight#body', vmath.vector3(),"
                            "  { lower_angle = 0.5, upper_angle = 0.5, enable_limit = true, motor_speed = 2, collide_connected = true })"
                            "local p = physics.get_joint_properties('#body', 'j')"
                            "assert(p.collide_connected == true and p.enable_limit == true and p.motor_speed == 2, 'read back')"
                            "assert(p.lower_angle == 0.5 and p.upper_angle == 0.5 and p.joint_angle and p.joint_speed, 'limits')"));
        // The joint made in the call before is still there, since joints last from one RunIn to
        // the next. The id 'j' on '#body' is what clashes, and the new call is refused without
        // replacing the joint: the properties read next still belong to it.
        EXPECT_NE(std::string::npos,
                  RunIn("physics.create_joint(2, '#body', 'j', vmath.vector3(), '/weight#body', vmath.vector3())")
                      .find("could not create joint: a joint with that id already exist (2)"));
        // An empty table puts every property back to its default (Box2D fixes
        // collide_connected when the joint is made).
        EXPECT_EQ("", RunIn("physics.set_joint_properties('#body', 'j', {})"
                            "local p = physics.get_joint_properties('#body', 'j')"
                            "assert(p.enable_limit == false and p.enable_motor == false, 'flags')"
                            "assert(p.lower_angle == 0 and p.upper_angle == 0 and p.motor_speed == 0 and p.max_motor_torque == 0, 'numbers')"
                            "assert(p.reference_angle == 0, 'reference')"
                            "assert(vmath.length(physics.get_joint_reaction_force('#body', 'j')) >= 0)"
                            "assert(type(physics.get_joint_reaction_torque('#body', 'j')) == 'number')"
                            "physics.set_hflip('#body', true) physics.set_vflip('#body', false)"
                            "physics.destroy_joint('#body', 'j')"));
        // After the destroy at the end of the previous call, a second destroy and a read both
        // report status 3, so the id is really gone and not just marked.
        EXPECT_NE(std::string::npos, RunIn("physics.destroy_joint('#body', 'j')").find("could not disconnect joint: joint id not found (3)"));
        EXPECT_NE(std::string::npos, RunIn("physics.get_joint_properties('#body', 'j')").find("unable to get joint properties for j: joint id not found (3)"));
    }

    // ------------------------------------------------------------------ the listener

    TEST_P(ScriptPhysicsTest, ListenerTakesTheWorldsEventsInOneBatch)
    {
        // The listener keeps the event tables themselves in `batches`, and the checks read them
        // frames later. Each call must therefore hand over a table that is not reused for the next
        // batch.
        EXPECT_EQ("", RunIn("physics.set_event_listener(function(self, events) table.insert(batches, events) end)"));
        // The world and its listener are read straight from the component, so that the checks
        // below can compare the pointer and store events by hand.
        CollisionWorld* world = World();
        ASSERT_TRUE(world != 0);
        CollisionEventListener* listener = GetWorldEventListener(world);
        ASSERT_TRUE(listener != 0);
        // A number is refused and the listener stays.
        EXPECT_NE(std::string::npos,
                  RunIn("physics.set_event_listener(1)").find("argument 1 to physics.set_event_listener() must be either nil or function"));
        // The same pointer as before the refused call: the argument is checked before the old
        // listener is touched.
        EXPECT_EQ(listener, GetWorldEventListener(world));

        // Falling objects touch the ground: events, no responses.
        for (int frame = 0; frame < 200 && Run("assert(#batches > 0)") != ""; ++frame)
            Frame();
        // The loop above stops at the first batch; ten more frames give the world time to report
        // contact points as well as collisions.
        for (int frame = 0; frame < 10; ++frame)
            Frame();
        // `seen` keeps one event of each type, the latest, whichever batch it came in. That
        // `responses` is still 0 shows that the listener takes the place of the messages the
        // script would get for the same contacts.
        EXPECT_EQ("", Run("assert(responses == 0, responses)"
                          "local seen = {} for _, b in ipairs(batches) do for _, e in ipairs(b) do seen[e.type] = e end end "
                          "local c = assert(seen[hash('collision_event')], 'collision')"
                          "assert(c.a.id and c.b.id and c.a.group and c.a.position.y, 'collision fields')"
                          "local p = assert(seen[hash('contact_point_event')], 'contact')"
                          "assert(p.a.normal and p.a.instance_position and p.a.relative_velocity and p.a.mass and p.distance and p.applied_impulse)"));

        // Two collisions and a trigger stored in a frame: one table of three, in order.
        qeGameSystemYDF::CollisionEvent collision = {};
        // A few fields get values of their own while the rest stay zero, so the checks can tell
        // the sides a and b apart and see that nested values such as the position land where they
        // belong.
        collision.m_A.m_Id = qeHashString64("/probe");
        collision.m_A.m_Position.m_Y = 2.0f;
        collision.m_B.m_Id = qeHashString64("/ground");
        collision.m_B.m_Group = qeHashString64("ground");
        qeGameSystemYDF::TriggerEvent trigger = {};
        trigger.m_Enter = true;
        trigger.m_A.m_Id = qeHashString64("/weight");
        // Stored between frames, so none of the world's own events get in between. The trigger
        // sits between two collisions to show that the order of storing is kept and that events
        // are not grouped by type.
        StoreMessage(world, qeGameSystemYDF::CollisionEvent::m_YDFDescriptor, &collision);
        StoreMessage(world, qeGameSystemYDF::TriggerEvent::m_YDFDescriptor, &trigger);
        StoreMessage(world, qeGameSystemYDF::CollisionEvent::m_YDFDescriptor, &collision);
        // Run and not RunIn: RunIn would step the world, and events of that step would join the
        // three stored ones. The call also has to come before the delivery, to make the new batch
        // the first entry.
        EXPECT_EQ("", Run("batches = {}"));
        DeliverStoredEvents(world);
        // Delivery empties the index, so the same events are not handed over again with the next
        // batch.
        EXPECT_EQ(0u, world->m_EventIndex.Size());
        // One call with three entries. The ids arrive as hashes, and the position has the
        // metatable of a vmath.vector3, so scripts can do vector arithmetic with it instead of
        // getting a plain table.
        EXPECT_EQ("", Run("assert(#batches == 1 and #batches[1] == 3, #batches)"
                          "local e = batches[1]"
                          "assert(e[1].type == hash('collision_event') and e[2].type == hash('trigger_event'))"
                          "assert(e[3].type == hash('collision_event'))"
                          "assert(e[1].a.id == hash('/probe') and e[1].a.position.y == 2 and e[1].b.group == hash('ground'))"
                          "assert(getmetatable(e[1].a.position) == getmetatable(vmath.vector3()))"
                          "assert(e[2].enter == true and e[2].a.id == hash('/weight'))"));

        // Ray-cast answers become events with their request ids.
        EXPECT_EQ("", RunIn("batches = {} messages = {}"
                            "physics.raycast_async(vmath.vector3(0, 10, 0), vmath.vector3(0, -10, 0), { hash('ground') }, 9)"
                            "physics.raycast_async(vmath.vector3(50, 10, 0), vmath.vector3(50, -10, 0), { hash('ground') }, 10)"));
        // A fixed number of frames, since the two answers need not arrive in the same batch.
        for (int frame = 0; frame < 5; ++frame)
            Frame();
        // Looks through all batches for the two answers and matches them by request id: 9 for the
        // ray that meets the ground, 10 for the one at x = 50 that misses. No ray_cast_response
        // may turn up in `messages` as well, or the script would handle the hit twice.
        EXPECT_EQ("", Run("local hit, miss "
                          "for _, b in ipairs(batches) do for _, e in ipairs(b) do "
                          "  if e.type == hash('ray_cast_response') then hit = e elseif e.type == hash('ray_cast_missed') then miss = e end "
                          "end end "
                          "assert(hit and hit.request_id == 9 and hit.id == hash('/ground') and hit.fraction > 0, 'hit') "
                          "assert(miss and miss.request_id == 10, 'miss') "
                          "for _, m in ipairs(messages) do assert(m.id ~= hash('ray_cast_response')) end"));

        // Cleared: the world reports with messages again.
        EXPECT_EQ("", RunIn("physics.set_event_listener(nil)"));
        // Clearing removes the listener from the world and also puts its batch flag back to 0, so
        // no trace of the batching is left behind.
        EXPECT_EQ(nullptr, GetWorldEventListener(world));
        EXPECT_EQ(0u, (uint32_t)world->m_Batch);
    }

    // A world that does not batch hands each event over at once as
    // listener(self, message_id, message).
    TEST_P(ScriptPhysicsTest, ListenerTakesSingleEvents)
    {
        // Written for three arguments, while the registration from Lua sets up batching. A batch
        // delivered during RunIn would fill `single` with a table in place of the id; the delivery
        // below is the last call and overwrites that.
        EXPECT_EQ("", RunIn("physics.set_event_listener(function(self, id, m) single = { self = self, id = id, m = m } end)"));
        CollisionWorld* world = World();
        ASSERT_TRUE(world != 0);
        // Puts the same listener back with batching switched off; the third argument is the flag.
        SetWorldEventListener(world, GetWorldEventListener(world), false);
        qeGameSystemYDF::RayCastMissed missed = {};
        missed.m_RequestId = 42;
        // The function is called before this returns. No frame is stepped between here and the
        // checks, and nothing is left in the event index.
        DeliverListenerEvent(world, qeGameSystemYDF::RayCastMissed::m_YDFDescriptor, &missed);
        EXPECT_EQ(0u, world->m_EventIndex.Size());
        EXPECT_EQ("", Run("assert(single and single.self ~= nil and single.id == hash('ray_cast_missed'), 'call')"
                          "assert(single.m.request_id == 42)"));
    }

    TEST_P(ScriptPhysicsTest, ListenerOfADeletedScriptIsNotCalled)
    {
        // The callback's one effect is the global `called`, so a single call at whatever moment
        // leaves a trace for the last check. That includes the frames RunIn steps here: the test
        // relies on no event reaching the listener before the probe is deleted.
        EXPECT_EQ("", RunIn("physics.set_event_listener(function(self, events) called = true end)"));
        CollisionWorld* world = World();
        ASSERT_TRUE(world != 0);
        // The probe owns the script instance that the listener was registered from. PostUpdate
        // carries the deletion out, so the events have to be stored after it for the listener to
        // be stale.
        Delete(m_Collection, Find("/probe"), false);
        PostUpdate(m_Collection);
        qeGameSystemYDF::RayCastMissed missed = {};
        missed.m_RequestId = 3;
        // Starts after the deletion, so that the captured lines are those of the two deliveries
        // below.
        qeTest::LogCapture log;
        // Two rounds of store and deliver, because the world still holds the listener after the
        // first failed delivery and must cope with it again.
        StoreMessage(world, qeGameSystemYDF::RayCastMissed::m_YDFDescriptor, &missed);
        DeliverStoredEvents(world);
        StoreMessage(world, qeGameSystemYDF::RayCastMissed::m_YDFDescriptor, &missed);
        DeliverStoredEvents(world);
        std::vector<std::string> lines = log.Take();
        int invalid = 0;
        for (const std::string& line : lines)
            invalid += line.find("Physics world listener is invalid.") != std::string::npos;
        // One line for each delivery: the first failure does not silence the second.
        EXPECT_EQ(2, invalid);
        // The events are dropped although nobody took them. Kept ones would pile up for as long as
        // the stale listener stays set.
        EXPECT_EQ(0u, world->m_EventIndex.Size());
        // Read with Run, since the probe is gone and RunIn would have no script left to answer it.
        EXPECT_EQ("", Run("assert(called == nil)"));
    }

    // ------------------------------------------------------------------ b2d

    TEST_P(ScriptPhysicsTest, Box2DBase)
    {
        // The text form is the three numbers joined by dots, for whatever version is linked in.
        EXPECT_EQ("", RunIn("local v = b2d.get_version()"
                            "assert(v.version == v.major .. '.' .. v.middle .. '.' .. v.minor, v.version)"));
        // The fixed text takes 52 characters, which leaves 11 digits for the three numbers besides
        // the closing zero.
        char expected[64];
        // The expected numbers come from the b2_version this test is built with, so an update of
        // Box2D needs no change here. The names are shifted by one: Lua's `middle` is Box2D's
        // minor, and Lua's `minor` is its revision.
        snprintf(expected, sizeof(expected), "assert(v.major == %d and v.middle == %d and v.minor == %d)", (int)b2_version.major,
                 (int)b2_version.minor, (int)b2_version.revision);
        EXPECT_EQ("", RunIn(std::string("local v = b2d.get_version() ") + expected));
        // A wrong argument type is refused on both worlds, so this comes before the split.
        EXPECT_NE(std::string::npos, RunIn("b2d.get_gameobject_id(1)").find("Expected user type b2body"));
        // On the 3D world the getters answer nil instead of raising, so a script can test for
        // Box2D by asking for the world.
        if (!Is2D())
        {
            // No Box2D behind a 3D world.
            EXPECT_EQ("", RunIn("assert(b2d.get_world() == nil and b2d.get_body('#body') == nil)"));
            return;
        }
        // Two bodies are traced back to their game objects, so a function that gave the calling
        // script's own id for any body would fail on the weight.
        EXPECT_EQ("", RunIn("assert(type(b2d.get_world()) == 'userdata')"
                            "local body = assert(b2d.get_body('#body'))"
                            "assert(b2d.get_gameobject_id(body) == hash('/probe'))"
                            "assert(b2d.get_gameobject_id(b2d.get_body('/weight#body')) == hash('/weight'))"
                            "assert(b2d.body.get_type(body) == b2d.body.B2_DYNAMIC_BODY)"));
        // The body goes with its game object.
        EXPECT_EQ("", RunIn("held = b2d.get_body('/weight#body')"));
        // The Lua global `held` outlives the body it refers to. Using it after the deletion has to
        // raise an error that names the type, not reach into a body that no longer exists.
        Delete(m_Collection, Find("/weight"), false);
        PostUpdate(m_Collection);
        EXPECT_NE(std::string::npos, RunIn("b2d.get_gameobject_id(held)").find("b2body"));
    }

    // b2d's bodies, joints and world queries on the bodies of a stepped
    // collection: a rope between the probe and the weight holds them within
    // its length as they fall, a ray finds the weight first from above, and
    // the joint's handle ends with the weight's game object.
    TEST_P(ScriptPhysicsTest, Box2DJointsAndQueriesOnCollectionBodies)
    {
        // The test counts as passed on the 3D world, where Box2DBase already checks that there is
        // no b2d world to work on.
        if (!Is2D())
            return;   // b2d is the 2D world's
        // The rope is kept in a global for the later calls. The entry in the body's joint list
        // equals the handle the creator returned, so two handles to one joint compare as the same.
        // The sideways impulse on the probe drives the bodies apart, so the rope has something to
        // hold.
        EXPECT_EQ("", RunIn("local a, b = b2d.get_body('#body'), b2d.get_body('/weight#body')"
                            "rope = b2d.joint.create_rope(a, b, {local_anchor_a = vmath.vector3(0, 0, 0),"
                            "                                    local_anchor_b = vmath.vector3(0, 0, 0), max_length = 6.5})"
                            "assert(b2d.joint.get_type(rope) == b2d.joint.JOINT_TYPE_ROPE)"
                            "local joints = b2d.body.get_joints(a)"
                            "assert(#joints == 1 and joints[1] == rope)"
                            "b2d.body.apply_linear_impulse(a, vmath.vector3(40, 0, 0), b2d.body.get_world_center(a))"));
        // Half a second of simulation at 60 frames a second.
        for (int frame = 0; frame < 30; ++frame)
            Frame();
        // The bound of 6.6 is the rope's 6.5 plus a little slack for the solver, which may let a
        // joint stretch slightly. The bodies and the weight's position are fetched again because
        // they moved during the frames. The ray starts 20 above the weight, and an upward normal
        // shows that it met the top side.
        EXPECT_EQ("", RunIn("local a, b = b2d.get_body('#body'), b2d.get_body('/weight#body')"
                            "local d = vmath.length(b2d.body.get_position(a) - b2d.body.get_position(b))"
                            "assert(d <= 6.6, d)"
                            "local p = b2d.body.get_position(b)"
                            "local hit = b2d.world.cast_ray_closest(b2d.get_world(), p + vmath.vector3(0, 20, 0), vmath.vector3(0, -40, 0))"
                            "assert(hit and hit.fixture.body == b, 'no hit on the weight')"
                            "assert(hit.normal.y > 0.99 and hit.fraction > 0 and hit.fraction < 1)"));
        // Destroying a body in Box2D also destroys the joints on it, so deleting the weight ends
        // the rope too. The handle in `rope` must turn invalid, and the probe's joint list,
        // checked last, must be empty although the probe itself still lives.
        Delete(m_Collection, Find("/weight"), false);
        PostUpdate(m_Collection);
        EXPECT_NE(std::string::npos, RunIn("b2d.joint.get_type(rope)").find("Invalid b2joint handle."));
        EXPECT_EQ("", RunIn("assert(#b2d.body.get_joints(b2d.get_body('#body')) == 0)"));
    }

    // NaN and infinities reach neither world, whose bodies would move to
    // NaN: go.set refuses them for every physics property, and on the 2D
    // world b2d's joint creators for every number and vector of their
    // definitions.
    TEST_P(ScriptPhysicsTest, NonFiniteValuesAreRefused)
    {
        // `refused` counts a call as failed if it succeeds or raises some other error, and it
        // collects failures instead of stopping, so one run lists them all. The search is a plain
        // one, as the texts contain dots that a Lua pattern would read as wildcards. For each of
        // NaN and the two infinities there are six vector components and two damping values, 24
        // calls in all.
        std::string code = R"(
            local failures = {}
            local function refused(f, text)
                local ok, err = pcall(f)
                if ok or not tostring(err):find(text, 1, true) then
                    failures[#failures + 1] = text .. ': ' .. tostring(err)
                end
            end
            local bad = {0/0, 1/0, -1/0}
            for _, value in ipairs(bad) do
                for _, name in ipairs({'linear_velocity', 'angular_velocity'}) do
                    for axis = 1, 3 do
                        local v = vmath.vector3()
                        v[({'x', 'y', 'z'})[axis]] = value
                        refused(function() go.set('#body', name, v) end, 'go.set failed because the value is unsupported')
                    end
                end
                for _, name in ipairs({'linear_damping', 'angular_damping'}) do
                    refused(function() go.set('#body', name, value) end, 'go.set failed because the value is unsupported')
                end
            end
        )";
        // Appended to the same chunk because it uses the locals `refused` and `bad` from above.
        // Each creator lists its number keys, its vector keys and, for prismatic and wheel, its
        // axis keys, since the three kinds are refused with different texts. A vector is tried
        // with the bad value in x and then in y. A gear joint is made from two joints, so two good
        // revolute joints on the ground come first, and those are the two counted at the end.
        if (Is2D())
            code += R"(
            local J = b2d.joint
            local A, B, G = b2d.get_body('#body'), b2d.get_body('/weight#body'), b2d.get_body('/ground#body')
            local creators = {
                create_distance = {'length frequency hertz damping damping_ratio', 'local_anchor_a local_anchor_b'},
                create_mouse = {'max_force frequency hertz damping damping_ratio', 'target'},
                create_prismatic = {'reference_angle lower_translation upper_translation max_motor_force motor_speed',
                                    'local_anchor_a local_anchor_b', 'local_axis_a'},
                create_revolute = {'reference_angle lower_angle upper_angle max_motor_torque motor_speed', 'local_anchor_a local_anchor_b'},
                create_weld = {'reference_angle frequency hertz damping damping_ratio', 'local_anchor_a local_anchor_b'},
                create_wheel = {'max_motor_torque motor_speed frequency hertz damping damping_ratio', 'local_anchor_a local_anchor_b',
                                'local_axis_a'},
                create_friction = {'max_force max_torque', 'local_anchor_a local_anchor_b'},
                create_rope = {'max_length', 'local_anchor_a local_anchor_b'},
                create_pulley = {'length_a length_b ratio', 'local_anchor_a local_anchor_b ground_anchor_a ground_anchor_b'},
            }
            for name, keys in pairs(creators) do
                for _, value in ipairs(bad) do
                    for key in keys[1]:gmatch('%S+') do
                        refused(function() J[name](A, B, {[key] = value}) end, key .. ' must be a finite number.')
                    end
                    for key in keys[2]:gmatch('%S+') do
                        refused(function() J[name](A, B, {[key] = vmath.vector3(value, 0, 0)}) end, key .. ' must be finite')
                        refused(function() J[name](A, B, {[key] = vmath.vector3(0, value, 0)}) end, key .. ' must be finite')
                    end
                    for key in (keys[3] or ''):gmatch('%S+') do
                        refused(function() J[name](A, B, {[key] = vmath.vector3(value, 1, 0)}) end, key .. ' must be a vector3 of finite values.')
                    end
                end
            end
            local r1, r2 = J.create_revolute(G, A), J.create_revolute(G, B)
            for _, value in ipairs(bad) do
                refused(function() J.create_gear(r1, r2, {ratio = value}) end, "a gear joint's ratio must be a finite number.")
            end
            assert(#b2d.body.get_joints(G) == 2, #b2d.body.get_joints(G))
        )";
        // The doubled backslash reaches Lua as \n, which puts each collected failure on its own
        // line of the error text.
        code += "assert(#failures == 0, table.concat(failures, '\\n'))";
        EXPECT_EQ("", RunIn(code));
        // Gives the worlds time to act: a bad velocity that slipped through would show in the
        // positions after a few steps.
        for (int frame = 0; frame < 3; ++frame)
            Frame();
        // NaN is the one value that differs from itself, so p.x == p.x rules it out, and the bound
        // of 100 rules out the infinities and bodies flung far away.
        EXPECT_EQ("", RunIn("for _, id in ipairs({'/probe', '/weight'}) do\n"
                            "  local p = go.get_position(id)\n"
                            "  assert(p.x == p.x and p.y == p.y and math.abs(p.x) < 100 and math.abs(p.y) < 100, id .. tostring(p))\n"
                            "end"));
    }

    // Runs each TEST_P above once for each world; without it they would be defined but have no
    // parameter to run with.
    INSTANTIATE_TEST_SUITE_P(BothWorlds, ScriptPhysicsTest, ::testing::Values((int32_t)PHYSICS_TYPE_2D, (int32_t)PHYSICS_TYPE_3D),
                             [](const ::testing::TestParamInfo<int32_t>& info) {
                                 // Becomes the last part of the test's name. GoogleTest takes
                                 // letters, digits and underscores there, and the two names must
                                 // differ.
                                 return std::string(info.param == PHYSICS_TYPE_2D ? "World2D" : "World3D");
                             });

    // ------------------------------------------------------------------ without a world

    TEST(ScriptBox2DScale, FromTheSettingsUnclamped)
    {
        // The last case has the section but not the key. It follows the case with 2, so its 1.0
        // shows that registering sets the default and does not leave the earlier scale standing.
        struct { const char* m_Settings; float m_Scale; } cases[] = {
            {"[physics]\nscale = 0.5\n", 0.5f},
            {"[physics]\nscale = 2\n", 2.0f},   // the physics world itself clamps to 1
            {"[physics]\n", 1.0f},
        };
        for (const auto& c : cases)
        {
            qeConfigFile::HConfig config = 0;
            ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(c.m_Settings, (uint32_t)strlen(c.m_Settings), 0, 0, &config));
            // No Lua state is given: the scale is all that is wanted from the registration here.
            qeGameSystem::ScriptBox2DRegister(0, config);
            EXPECT_FLOAT_EQ(c.m_Scale, qeGameSystem::GetBox2DPhysicsScale()) << c.m_Settings;
            // The inverse has to follow each change of the scale: 0.5 gives 2, 2 gives 0.5 and the
            // default gives 1.
            EXPECT_FLOAT_EQ(1.0f / c.m_Scale, qeGameSystem::GetBox2DInversePhysicsScale()) << c.m_Settings;
            qeConfigFile::Delete(config);
        }
        // A game position (10, 0) is (5, 0) for Box2D at 0.5, and back.
        qeGameSystem::SetBox2DPhysicsScale(0.5f);
        EXPECT_FLOAT_EQ(5.0f, 10.0f * qeGameSystem::GetBox2DPhysicsScale());
        EXPECT_FLOAT_EQ(10.0f, 5.0f * qeGameSystem::GetBox2DInversePhysicsScale());
        // Scales that would break the inverse are ignored.
        qeGameSystem::SetBox2DPhysicsScale(0.0f);
        // Neither 0 nor -1 replaces the 0.5 set above, so the setter leaves the old value alone
        // and does not fall back to a default.
        qeGameSystem::SetBox2DPhysicsScale(-1.0f);
        EXPECT_FLOAT_EQ(0.5f, qeGameSystem::GetBox2DPhysicsScale());
        // The scale outlives this test, so it is put back to 1 for tests that run later in the
        // same process.
        qeGameSystem::SetBox2DPhysicsScale(1.0f);
    }

    // The decoders' tables hold exactly their message's fields.
    TEST(PhysicsResponseDecoders, TablesHoldTheMessagesFields)
    {
        // A bare script context is enough here: the decoders turn message structs into Lua tables
        // without a collection or a world.
        qeScript::ContextParams params = {};
        qeScript::HContext script = qeScript::NewContext(params);
        qeScript::InitializeContext(script);
        lua_State* L = qeScript::GetLuaState(script);
        ScriptModuleContext modules;
        modules.m_LuaState = L;
        ScriptPhysicsRegister(modules);   // no "@physics", no register: decoders and table only
        lua_getglobal(L, "physics");
        EXPECT_TRUE(lua_istable(L, -1));
        lua_pop(L, 1);

        // Fields with a value of their own show that each one lands under its own key. The others
        // stay zero, and the checks for mass and applied_impulse expect that 0 to be in the table,
        // not left out.
        qeGameSystemYDF::ContactPointResponse contact = {};
        contact.m_Normal.m_Y = 1.0f;
        contact.m_Distance = 0.25f;
        contact.m_LifeTime = 2.0f;
        contact.m_OtherMass = 3.0f;
        contact.m_OtherId = 7;
        qeGameSystemYDF::TriggerResponse trigger = {};
        trigger.m_Enter = true;
        trigger.m_OwnGroup = 5;
        qeGameSystemYDF::VelocityResponse velocity = {};
        velocity.m_LinearVelocity.m_X = 4.0f;
        velocity.m_AngularVelocity.m_Z = -1.0f;
        qeGameSystemYDF::CollisionResponse collision = {};
        collision.m_OtherPosition.m_Z = 6.0f;
        collision.m_Group = 8;
        qeGameSystemYDF::RayCastMissed missed = {};
        missed.m_RequestId = 200;
        // The key count and the check work together. The check names as many fields as the count
        // says, 13 for the contact point, so a missing field fails the check and an extra one
        // fails the count. A bare name such as m.other_id tests presence, since in Lua nil and
        // false are the only values that count as untrue.
        struct { const qeYDF::MessageDescriptor* m_Descriptor; const void* m_Data; int m_Keys; const char* m_Check; } cases[] = {
            {qeGameSystemYDF::ContactPointResponse::m_YDFDescriptor, &contact, 13,
             "m.normal.y == 1 and m.distance == 0.25 and m.life_time == 2 and m.other_mass == 3 and m.other_id"
             " and m.position and m.relative_velocity and m.other_position and m.mass == 0 and m.applied_impulse == 0"
             " and m.group and m.other_group and m.own_group"},
            {qeGameSystemYDF::TriggerResponse::m_YDFDescriptor, &trigger, 5,
             "m.enter == true and m.other_id and m.group and m.other_group and m.own_group"},
            {qeGameSystemYDF::VelocityResponse::m_YDFDescriptor, &velocity, 2,
             "m.linear_velocity.x == 4 and m.angular_velocity.z == -1"},
            {qeGameSystemYDF::CollisionResponse::m_YDFDescriptor, &collision, 5,
             "m.other_position.z == 6 and m.other_id and m.group and m.other_group and m.own_group"},
            {qeGameSystemYDF::RayCastMissed::m_YDFDescriptor, &missed, 1, "m.request_id == 200"},
        };
        for (const auto& c : cases)
        {
            // Pushes the decoded table, which lua_setglobal then takes off the stack as `m`. Each
            // round replaces the previous table and leaves the stack as it was.
            qeScript::PushYDF(L, c.m_Descriptor, (const char*)c.m_Data, false);
            lua_setglobal(L, "m");
            // Must hold the longest check, the contact point's, together with the counting loop; a
            // cut text would fail as a syntax error.
            char check[512];
            snprintf(check, sizeof(check), "local n = 0 for _ in pairs(m) do n = n + 1 end assert(n == %d, n) assert(%s)", c.m_Keys,
                     c.m_Check);
            EXPECT_EQ("", RunLua(L, check)) << c.m_Descriptor->m_Name;
        }
        // The module is finalised while the Lua state still exists, then the context is finalised,
        // and deleting it comes last.
        ScriptPhysicsFinalize(modules);
        qeScript::FinalizeContext(script);
        qeScript::DeleteContext(script);
    }
}
