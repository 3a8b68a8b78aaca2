// The "b2d" sub-tables on real Box2D worlds: b2body handles and their
// owners, fixtures and shape tables, and the body functions, run as Lua.
// A small "b2d" table stands for the base module: b2d.get_body(n) pushes
// the test's n-th body with its owner, as the base module's get_body does.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <math.h>

#include <string>
#include <vector>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/physics/grid_2d.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/script/script.h>

#include "gamesys/scripts/box2d/v2/script_box2d_private.h"
#include "test_script_box2d_fixture.h"

using ::testing::HasSubstr;

namespace
{
    using namespace qeGameSystem;
    using qeGameSystemTest::RunLua;
    using qeGameSystemTest::ScriptBox2DTest;

    // ------------------------------------------------------------------ handles

    TEST_F(ScriptBox2DTest, OneHandlePerBody)
    {
        // One body is pushed twice in the chunk below, which gives two separate Lua values for one
        // handle. Equality therefore has to compare the handle and not the userdata, and tostring
        // has to print something both values share.
        AddBody(b2_dynamicBody);
        EXPECT_EQ("", Run("local a, b = b2d.get_body(1), b2d.get_body(1)\n"
                          "assert(a == b and rawequal(a, b) == false)\n"
                          "assert(tostring(a) == tostring(b))\n"
                          "assert(tostring(a):match('^Box2D%.b2body = 0x%x+$'), tostring(a))\n"
                          "assert(a ~= vmath.vector3() and vmath.vector3() ~= a)\n"
                          "assert(not (a == 1))"));
        // A vector3 is userdata as well, so a check for userdata alone would let it through and
        // read its memory as a handle. The check has to be for the b2body type itself, and nil
        // must end in the same message.
        EXPECT_THAT(Run("b2d.body.get_mass(vmath.vector3())"), HasSubstr("Expected user type b2body"));
        EXPECT_THAT(Run("b2d.body.get_mass(nil)"), HasSubstr("Expected user type b2body"));
        EXPECT_EQ("", Run("local v = b2d.get_version()\n"
                          "assert(v.version == '2.4.0' and v.major == 2 and v.middle == 4 and v.minor == 0, v.version)"));
    }

    TEST_F(ScriptBox2DTest, OwnerDeletedThenBodyDestroyed)
    {
        // The owner is made first so that the body is stored with it. The test then takes the two
        // deaths apart: first the owner goes while the Box2D body lives on, later the body goes
        // while its new owner lives.
        qeGameObject::HInstance owner = NewOwner();
        ASSERT_NE(0u, owner);
        b2Body* body = AddBody(b2_dynamicBody, b2Vec2(0, 0), owner);
        // The handle goes into a Lua global because each Run is its own chunk, and a local would
        // be gone by the next call.
        EXPECT_EQ("", Run("old = b2d.get_body(1) assert(b2d.body.get_mass(old) > 0)"));
        // The comma expression pushes the global before the function is entered and then passes
        // -1, the slot it was pushed to. The value stays on the stack, so the pop on the next line
        // has to follow.
        EXPECT_EQ(qeGameObject::GetInstanceId(owner), GetBox2DBodyGameObjectId(L, (lua_getglobal(L, "old"), -1)));
        lua_pop(L, 1);
        // The b2Body is still in the world after this, so what fails next is the check on the
        // owner and not a lookup of the body.
        DeleteOwner(owner);
        EXPECT_THAT(Run("b2d.body.get_mass(old)"), HasSubstr("Cannot get b2body. Has the game object been deleted?"));
        // The failed resolution released the handle.
        EXPECT_THAT(Run("b2d.body.get_mass(old)"), HasSubstr("Invalid b2body handle."));
        // Pushed again for a new owner: a new handle.
        m_Owners[0] = NewOwner();
        // The body's address is the same as for the old handle, so a comparison by address would
        // call the two equal. They must differ, or a script that kept the old handle would get its
        // access back.
        EXPECT_EQ("", Run("new = b2d.get_body(1) assert(new ~= old) b2d.body.get_mass(new)"));
        // The hook comes before DestroyBody because it works on the body and its fixtures, which
        // have to exist still. Called afterwards it would be given a dangling pointer.
        OnBox2DBodyDestroyed(body);
        m_World->DestroyBody(body);
        EXPECT_THAT(Run("b2d.body.get_mass(new)"), HasSubstr("Invalid b2body handle."));
        // Even printing resolves the handle, so tostring on a stale one raises instead of
        // returning text. A script that logs handles it has kept must be ready for that.
        EXPECT_THAT(Run("tostring(new)"), HasSubstr("Invalid b2body handle."));
    }

    TEST_F(ScriptBox2DTest, GetNextRenewsTheHandleOfABodyWhoseOwnerDied)
    {
        // Two owners are needed: the walk has to start from a body that can still be used and
        // arrive at one whose owner is gone.
        qeGameObject::HInstance dead = NewOwner();
        qeGameObject::HInstance alive = NewOwner();
        // Box2D lists the newest body first: body 2, then body 1.
        AddBody(b2_dynamicBody, b2Vec2(0, 0), dead);
        // The x positions 0 and 5 tell the bodies apart later, where the test checks that get_next
        // arrived at the body with x == 0.
        AddBody(b2_dynamicBody, b2Vec2(5, 0), alive);
        // The owner of a body b2d pushes itself comes from its collision object.
        static uint64_t s_NextOwner;
        // The owner is a static because the lambda below is passed as a plain function. Only a
        // lambda without captures converts to a function pointer, and such a lambda can still read
        // statics.
        s_NextOwner = alive;
        SetBox2DComponentOwnerFunction([](void*) { return s_NextOwner; });
        EXPECT_EQ("", Run("old = b2d.get_body(1)"));
        DeleteOwner(dead);
        // get_next starts from body 2, whose owner is alive, and pushes body 1. The slot of body 1
        // still holds the handle given out for the dead owner. That handle has to be dropped and a
        // fresh one made, so again differs from old yet reads the same body.
        EXPECT_EQ("", Run("local first = b2d.get_body(2)\n"
                          "local again = b2d.body.get_next(first)\n"
                          "assert(again ~= old)\n"
                          "assert(b2d.body.get_position(again).x == 0)\n"
                          "assert(b2d.body.get_next(again) == nil)"));
        // No collision object behind these bodies, so no owner: the new handle lives.
        EXPECT_EQ(0u, GetBox2DBodyOwner(m_Bodies[0]));
        // The old handle stays invalid although the body is alive and can be reached through the
        // new one. The message is the one for a stale handle, since the push in get_next already
        // released it.
        EXPECT_THAT(Run("b2d.body.get_mass(old)"), HasSubstr("Invalid b2body handle."));
    }

    TEST_F(ScriptBox2DTest, TheTableGrowsBy32AndKeepsOlderHandles)
    {
        // 33 bodies are one more than the first block of 32 slots holds. Body i sits at x = i, so
        // a handle that resolved to a wrong body after the growth would show by its position.
        for (int i = 0; i < 33; ++i)
            AddBody(b2_staticBody, b2Vec2((float)i, 0.0f));
        Box2DBodyHandleTable& table = GetBox2DBodyHandleTable();
        // The handles are kept in a global table, to be used again after the slots have been
        // reallocated. 32 pushes fill the first block exactly, so no growth past it may have
        // happened yet.
        EXPECT_EQ("", Run("held = {} for i = 1, 32 do held[i] = b2d.get_body(i) end"));
        EXPECT_EQ(32u, table.m_Slots.Capacity());
        // The hash table has two thirds as many buckets as the capacity, rounded down: 32 * 2 / 3
        // gives 21 here, and 64 * 2 / 3 gives 42 after the growth.
        EXPECT_EQ(21u, table.m_Bodies.m_HashTableSize);
        EXPECT_EQ(32u, table.m_Owners.Size());
        // The 33rd distinct body finds no free slot, so the table grows by one block, from 32 to
        // 64. Slots, the body lookup and the owners have to grow together, as they describe the
        // same handles.
        EXPECT_EQ("", Run("held[33] = b2d.get_body(33)"));
        EXPECT_EQ(64u, table.m_Slots.Capacity());
        EXPECT_EQ(64u, table.m_Bodies.Capacity());
        EXPECT_EQ(42u, table.m_Bodies.m_HashTableSize);
        EXPECT_EQ(64u, table.m_Owners.Size());
        // Two things are checked for each body: a handle from before the growth still finds it,
        // and a new push finds the existing slot. A lookup lost in the growth would hand out a
        // second handle that is not equal to the held one.
        EXPECT_EQ("", Run("for i = 1, 33 do\n"
                          "  assert(b2d.body.get_position(held[i]).x == i - 1)\n"
                          "  assert(held[i] == b2d.get_body(i))\n"
                          "end"));
    }

    TEST_F(ScriptBox2DTest, PushingPastTheLastSlotRaises)
    {
        // Fill every slot the 16-bit index allows with stand-in bodies.
        Box2DBodyHandleTable& table = GetBox2DBodyHandleTable();
        // One byte for each slot is enough, since what is needed is a distinct non-null address
        // and not a body. The array is static to keep something of this size off the stack.
        static char stand_ins[BOX2D_MAX_HANDLES];
        // The full capacity is allocated in one go, so the loop can write the slots directly
        // instead of pushing tens of thousands of bodies through Lua.
        ASSERT_TRUE(table.m_Slots.Allocate(BOX2D_MAX_HANDLES));
        for (uint32_t i = 0; i < BOX2D_MAX_HANDLES; ++i)
        {
            // A slot counts as taken once it has an object, and the version goes with it. The
            // entries are written past the body lookup, which therefore knows none of these
            // addresses.
            table.m_Slots.m_Objects[i] = (b2Body*)&stand_ins[i];
            table.m_Slots.m_Versions[i] = 1;
        }
        AddBody(b2_staticBody);
        EXPECT_THAT(Run("b2d.get_body(1)"), HasSubstr("Too many b2body handles"));
        EXPECT_EQ(BOX2D_MAX_HANDLES, table.m_Slots.Capacity());
    }

    TEST_F(ScriptBox2DTest, ScaleConvertsLengths)
    {
        // Lengths are multiplied by the scale on the way into Box2D and divided by it on the way
        // out. With 0.5 the Box2D position (1, 2) reads as (2, 4) in Lua, and (6, 8) set from Lua
        // becomes (3, 4).
        SetBox2DPhysicsScale(0.5f);
        b2Body* body = AddBody(b2_dynamicBody, b2Vec2(1.0f, 2.0f));
        // The z of 7 has no place in a 2D body and is dropped, while the angle of 0.25 passes
        // through without scaling.
        EXPECT_EQ("", Run("local b = b2d.get_body(1)\n"
                          "assert(b2d.body.get_position(b) == vmath.vector3(2, 4, 0))\n"
                          "b2d.body.set_transform(b, vmath.vector3(6, 8, 7), 0.25)"));
        EXPECT_FLOAT_EQ(3.0f, body->GetPosition().x);
        EXPECT_FLOAT_EQ(4.0f, body->GetPosition().y);
        EXPECT_FLOAT_EQ(0.25f, body->GetAngle());
        // This goes to Box2D directly and so is in its own units. With the scale of 2 set next,
        // Lua reads (3, 4) as (1.5, 2).
        body->SetTransform(b2Vec2(3.0f, 4.0f), 0.5f);
        // The scale is changed while the body and its handle exist. The new value has to apply
        // from the next call, so nothing about the scale may be stored with the handle.
        SetBox2DPhysicsScale(2.0f);
        EXPECT_EQ("", Run("local t = b2d.body.get_transform(b2d.get_body(1))\n"
                          "assert(t.position == vmath.vector3(1.5, 2, 0), tostring(t.position))\n"
                          "assert(t.angle == 0.5)"));
    }

    TEST_F(ScriptBox2DTest, ScriptFixturesGoWithTheBodyAndAtFinalisation)
    {
        b2Body* body = AddBody(b2_dynamicBody);
        AddBody(b2_dynamicBody);
        // Box2D puts a new fixture at the head of the body's list, so the box becomes index 1 and
        // the engine's circle moves to 2. An index kept from before a create_fixture therefore
        // names a different fixture afterwards.
        EXPECT_EQ("", Run("for i = 1, 2 do\n"
                          "  local info = b2d.body.create_fixture(b2d.get_body(i), {shape = {type = 2, hx = 1, hy = 1}})\n"
                          "  assert(info.index == 1 and info.type == 2 and info.child_count == 1)\n"
                          "  local list = b2d.body.get_fixtures(b2d.get_body(i))\n"
                          "  assert(#list == 2 and list[1].type == 2 and list[2].type == 0 and list[2].index == 2)\n"
                          "end"));
        // One record for each box a script made. The circles of the two bodies have none, and that
        // difference is what lets the hook below tell them apart.
        EXPECT_EQ(2u, GetBox2DFixtureShapeCount());
        // The hook removes what scripts made and leaves the engine's fixtures.
        OnBox2DBodyDestroyed(body);
        EXPECT_EQ(1u, GetBox2DFixtureShapeCount());
        ASSERT_NE(nullptr, body->GetFixtureList());
        EXPECT_EQ(b2Shape::e_circle, body->GetFixtureList()->GetType());
        EXPECT_EQ(nullptr, body->GetFixtureList()->GetNext());
        // Finalisation frees the records and leaves the fixtures.
        EXPECT_EQ("", Run("kept = b2d.get_body(2)"));
        // The second body's box is still attached at this point. Clearing must forget it without
        // touching the body, since the world and its bodies may outlive the script module.
        ClearBox2DBodyHandles();
        EXPECT_EQ(0u, GetBox2DFixtureShapeCount());
        EXPECT_NE(nullptr, m_Bodies[1]->GetFixtureList()->GetNext());
        // The stack height is taken before the scratch table is pushed. Registering may not leave
        // anything behind, so popping the one table has to bring back this height.
        int top = lua_gettop(L);
        lua_newtable(L);
        RegisterBox2DBodyFunctions(L);
        lua_pop(L, 1);
        EXPECT_EQ(top, lua_gettop(L));
        // The handle dates from before the clear. Registering again must not bring it back to
        // life, even though its body still exists.
        EXPECT_THAT(Run("b2d.body.get_mass(kept)"), HasSubstr("Invalid b2body handle."));
    }

    // ------------------------------------------------------------------ shapes and fixtures

    // Each row runs as Lua with `body` (a dynamic body holding the engine's
    // unit circle as fixture 1) and `make(shape)`, which creates a fixture
    // from the shape table and answers its snapshot; an empty error means
    // the row's own asserts held.
    TEST_F(ScriptBox2DTest, ShapeTables)
    {
        // Several rows sit just inside limits on which Box2D would assert. It welds polygon points
        // closer than 0.0025, so the four points 0.001 apart collapse into one, and it wants chain
        // points more than 0.005 apart, which 1 and 1.001 are not. The open chain A B A comes back
        // as a loop of two vertices, because a closed chain is stored with its first point
        // repeated at the end and the two look the same.
        struct Row
        {
            // Printed with a failed expectation, as the rows share the same few checks and a line
            // number alone would not tell which one failed.
            const char* m_Name;
            const char* m_Code;
            // Matched as a part of the message, so the position Lua puts in front and any words
            // after it do not matter.
            const char* m_Error;
        } rows[] = {
            {"box", "local s = make({type = 2, hx = 1, hy = 2})\n"
                    "assert(s.type == 2 and #s.vertices == 4 and s.hx == nil)\n"
                    "for _, v in ipairs(s.vertices) do assert(math.abs(v.x) == 1 and math.abs(v.y) == 2 and v.z == 0) end", ""},
            {"box with angle 0", "local s = make({type = 2, hx = 1, hy = 2, angle = 0})\n"
                                 "for _, v in ipairs(s.vertices) do assert(math.abs(v.x) == 1 and math.abs(v.y) == 2) end", ""},
            {"box moved", "local s = make({type = 2, hx = 1, hy = 1, center = vmath.vector3(5, 0, 0)})\n"
                          "for _, v in ipairs(s.vertices) do assert(v.x == 4 or v.x == 6) end", ""},
            {"hx alone", "make({type = 2, hx = 1})", "Polygon box shape requires both hx and hy."},
            {"hy with vertices", "make({type = 2, hy = 1, vertices = {vmath.vector3(), vmath.vector3(1, 0, 0), vmath.vector3(0, 1, 0)}})",
             "Polygon box shape requires both hx and hy."},
            {"flat box", "make({type = 2, hx = 0, hy = 1})", "hx and hy must be positive finite numbers"},
            {"tiny box", "make({type = 2, hx = 1e-6, hy = 1e-6})", "hx and hy give a box too small"},
            {"9 vertices", "local v = {} for i = 1, 9 do v[i] = vmath.vector3(math.cos(i), math.sin(i), 0) end\n"
                           "make({type = 2, vertices = v})", "Expected 3-8 vertices, got 9."},
            {"triangle in Box2D's order", "local s = make({type = 2, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(0, 1, 0), vmath.vector3(1, 0, 0)}})\n"
                                          "assert(#s.vertices == 3)", ""},
            {"points in a line", "make({type = 2, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0), vmath.vector3(2, 0, 0)}})",
             "vertices do not span a convex polygon"},
            {"welded points", "make({type = 2, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(0.001, 0, 0), vmath.vector3(0, 0.001, 0), vmath.vector3(0.001, 0.001, 0)}})",
             "vertices do not span a convex polygon"},
            {"loop of 2", "make({type = 3, loop = true, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0)}})",
             "Expected 3-2147483647 vertices, got 2."},
            {"open chain of 2", "local s = make({type = 3, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0)}})\n"
                                "assert(s.loop == false and #s.vertices == 2 and s.prev_vertex == nil and s.next_vertex == nil)", ""},
            {"loop A B C", "local s = make({type = 3, loop = true, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(2, 0, 0), vmath.vector3(0, 2, 0)}})\n"
                           "assert(s.loop == true and #s.vertices == 3)\n"
                           "assert(s.vertices[1] == vmath.vector3(0, 0, 0) and s.vertices[2] == vmath.vector3(2, 0, 0) and s.vertices[3] == vmath.vector3(0, 2, 0))", ""},
            {"open A B A", "local s = make({type = 3, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(2, 0, 0), vmath.vector3(0, 0, 0)}})\n"
                           "assert(s.loop == true and #s.vertices == 2 and s.vertices[2] == vmath.vector3(2, 0, 0))", ""},
            {"chain ghosts", "local s = make({type = 3, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0)}, prev_vertex = vmath.vector3(-1, 1, 0)})\n"
                             "assert(s.prev_vertex == vmath.vector3(-1, 1, 0) and s.next_vertex == nil)", ""},
            {"chain points too close", "make({type = 3, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0), vmath.vector3(1.001, 0, 0)}})",
             "vertices 2 and 3 of a chain must be farther apart"},
            {"edge ghosts", "local s = make({type = 1, v1 = vmath.vector3(0, 0, 0), v2 = vmath.vector3(1, 0, 0), v0 = vmath.vector3(-1, 0, 0)})\n"
                            "assert(s.v1 == vmath.vector3(0, 0, 0) and s.v2 == vmath.vector3(1, 0, 0) and s.v0 == vmath.vector3(-1, 0, 0) and s.v3 == nil)", ""},
            {"edge without length", "make({type = 1, v1 = vmath.vector3(1, 1, 0), v2 = vmath.vector3(1, 1, 0)})", "v1 and v2 of an edge"},
            {"edge without v2", "make({type = 1, v1 = vmath.vector3(1, 1, 0)})", "bad field 'v2' (vector3 expected, got nil)"},
            {"circle", "local s = make({type = 0, radius = 2, center = vmath.vector3(1, 2, 3)})\n"
                       "assert(s.radius == 2 and s.center == vmath.vector3(1, 2, 0))", ""},
            {"circle radius not finite", "make({type = 0, radius = 1/0})", "radius must be a non-negative finite number"},
            {"circle without radius", "make({type = 0})", "bad field 'radius' (number expected, got nil)"},
            {"grid type", "make({type = 4})", "Unsupported shape type 4."},
            // Types are compared and named as the script gave them, not narrowed to 32 bits.
            {"type past 32 bits", "make({type = 2^32 + 3, vertices = {}})", "Unsupported shape type 4294967299."},
            {"type of 2^31", "make({type = 2^31})", "Unsupported shape type 2147483648."},
            {"no type", "make({radius = 1})", "bad field 'type' (number expected, got nil)"},
            {"far vertex", "make({type = 3, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(1e30, 0, 0)}})", "vertices must be finite and within"},
        };
        // All rows share this one body, so the fixtures of the rows that succeed pile up on it. A
        // row may rely on its own fixture being index 1, but not on how many there are in total.
        AddBody(b2_dynamicBody);
        // The body and the helper are globals so that the chunk of each row can see them. The
        // helper asks for the shape straight after the creation, while info.index still names the
        // new fixture.
        ASSERT_EQ("", Run("body = b2d.get_body(1)\n"
                          "function make(shape)\n"
                          "  local info = b2d.body.create_fixture(body, {shape = shape, density = 1})\n"
                          "  return b2d.fixture.get_shape(body, info.index)\n"
                          "end"));
        for (const Row& row : rows)
        {
            // The count is taken anew for each row, because earlier rows have left their fixtures
            // behind. Comparing with a fixed number would tie every row to its place in the table.
            int32 before = 0;
            for (b2Fixture* f = m_Bodies[0]->GetFixtureList(); f; f = f->GetNext())
                ++before;
            std::string error = Run(row.m_Code);
            if (row.m_Error[0] == 0)
                EXPECT_EQ("", error) << row.m_Name;
            else
            {
                EXPECT_THAT(error, HasSubstr(row.m_Error)) << row.m_Name;
                int32 after = 0;
                for (b2Fixture* f = m_Bodies[0]->GetFixtureList(); f; f = f->GetNext())
                    ++after;
                // A table has to be checked in full before Box2D is called. If the error came
                // after the creation, the script would see a failure while the body had gained a
                // fixture.
                EXPECT_EQ(before, after) << row.m_Name << ": a refused table makes no fixture";
            }
        }
    }

    TEST_F(ScriptBox2DTest, FixtureDefinitionsAndFixtureFunctions)
    {
        AddBody(b2_dynamicBody);
        // Each create_fixture puts its box at index 1, so the checks after it read the newest one.
        // Filter bits are cut to 16 bits: 0x10001 comes back as 1. The AABB is compared with a
        // tolerance of 0.02 because Box2D gives polygons a thin skin of 0.01, which puts the lower
        // edge near -1.01 and not at -1.
        EXPECT_EQ("", Run("local b = b2d.get_body(1)\n"
                          "local f, F = b2d.fixture, b2d.body\n"
                          "local box = {type = 2, hx = 1, hy = 1}\n"
                          // sensor wins over is_sensor; is_sensor alone counts
                          "F.create_fixture(b, {shape = box, sensor = false, is_sensor = true})\n"
                          "assert(f.is_sensor(b, 1) == false)\n"
                          "F.create_fixture(b, {shape = box, is_sensor = true})\n"
                          "assert(f.is_sensor(b, 1) == true)\n"
                          // defaults, then every value given
                          "F.create_fixture(b, {shape = box})\n"
                          "local d = F.get_fixtures(b)[1]\n"
                          "assert(d.density == 0 and math.abs(d.friction - 0.2) < 1e-6 and d.restitution == 0 and d.sensor == false)\n"
                          "assert(f.get_filter_data(b, 1, 1).category_bits == 1 and f.get_filter_data(b, 1, 1).mask_bits == 0xFFFF)\n"
                          "F.create_fixture(b, {shape = box, density = 2, friction = 0.5, restitution = 0.25,\n"
                          "                     filter = {category_bits = 4, mask_bits = 6, group_index = -3}})\n"
                          "assert(f.get_density(b, 1) == 2 and f.get_friction(b, 1) == 0.5 and f.get_restitution(b, 1) == 0.25)\n"
                          "local filter = f.get_filter_data(b, 1, 1)\n"
                          "assert(filter.category_bits == 4 and filter.mask_bits == 6 and filter.group_index == -3)\n"
                          "f.set_filter_data(b, 1, 1, {category_bits = 0x10001, mask_bits = 2, group_index = 5})\n"
                          "assert(f.get_filter_data(b, 1, 1).category_bits == 1 and f.get_filter_data(b, 1, 1).group_index == 5)\n"
                          "f.refilter(b, 1, true) f.refilter(b, 1, false)\n"
                          "f.set_friction(b, 1, 0.75) f.set_restitution(b, 1, 0.5) f.set_sensor(b, 1, true)\n"
                          "assert(f.get_friction(b, 1) == 0.75 and f.get_restitution(b, 1) == 0.5 and f.is_sensor(b, 1))\n"
                          "assert(f.get_type(b, 1) == b2d.shape.SHAPE_TYPE_BOX and f.get_type(b, #F.get_fixtures(b)) == b2d.shape.SHAPE_TYPE_CIRCLE)\n"
                          // point tests at the body's transform
                          "assert(f.test_point(b, 1, vmath.vector3(0.5, 0.5, 0)) and not f.test_point(b, 1, vmath.vector3(2, 0, 0)))\n"
                          "local aabb = f.get_aabb(b, 1, 1)\n"
                          "assert(math.abs(aabb.lower.x + 1) < 0.02 and math.abs(aabb.upper.y - 1) < 0.02)"));
        // A box has a single child, so 1 is the one valid index and the range in the message is
        // [1, 1].
        EXPECT_THAT(Run("b2d.fixture.get_filter_data(b2d.get_body(1), 1, 2)"), HasSubstr("child_index 2 out of range [1, 1]."));
        // 2^32 + 1 becomes 1 when cut to 32 bits and would pass as the valid child. The range
        // check has to be made on the number as the script gave it.
        EXPECT_THAT(Run("b2d.fixture.get_filter_data(b2d.get_body(1), 1, 2^32 + 1)"), HasSubstr("child_index 4294967297 out of range [1, 1]."));
        EXPECT_THAT(Run("b2d.fixture.get_aabb(b2d.get_body(1), 1, 0)"), HasSubstr("child_index must be >= 1."));
        // The body holds five fixtures by now, the four boxes from above and the engine's circle,
        // so 7 lies past the end of the list.
        EXPECT_THAT(Run("b2d.fixture.get_density(b2d.get_body(1), 7)"), HasSubstr("fixture_index 7 out of range."));
        // A filter is given whole or not at all. A missing field is an error and not a default,
        // for otherwise a script that meant to change one field would silently reset the others.
        EXPECT_THAT(Run("b2d.fixture.set_filter_data(b2d.get_body(1), 1, 1, {category_bits = 1, mask_bits = 1})"),
                    HasSubstr("bad field 'group_index'"));
        // The filter may be left out of a definition, but once it is there its fields are
        // required. The empty table therefore fails on the first one read.
        EXPECT_THAT(Run("b2d.body.create_fixture(b2d.get_body(1), {shape = {type = 0, radius = 1}, filter = {}})"),
                    HasSubstr("bad field 'category_bits'"));
        EXPECT_THAT(Run("b2d.body.create_fixture(b2d.get_body(1), {density = 1})"), HasSubstr("table expected, got nil"));
        EXPECT_THAT(Run("b2d.body.create_fixture(b2d.get_body(1), {shape = {type = 0, radius = 1}, density = -1})"),
                    HasSubstr("density must be a non-negative finite number."));
    }

    // Far from the body's origin float rounding eats the inertia about the
    // centre of mass, on which Box2D would abort.
    TEST_F(ScriptBox2DTest, FixturesThatLeaveNoRotationalInertiaAreRefused)
    {
        // The body is made without AddBody, which would bring a circle at the origin. That circle
        // would supply enough inertia to hide the case. Body and owner are appended together
        // because get_body(n) takes both by the same index.
        b2BodyDef def;
        def.type = b2_dynamicBody;
        m_Bodies.push_back(m_World->CreateBody(&def));
        m_Owners.push_back(0);
        // The circle has mass 0.785, so its inertia about the body's origin is about 7.85e9, where
        // neighbouring floats are 512 apart. Its own share, 0.785 * 0.125 or about 0.1, is lost in
        // that. Taking off mass * distance^2 to get the inertia about the centre then leaves
        // nothing reliably above zero.
        EXPECT_THAT(Run("b2d.body.create_fixture(b2d.get_body(1), {shape = {type = 0, radius = 0.5, center = vmath.vector3(1e5, 0, 0)}, density = 1})"),
                    HasSubstr("create_fixture: the body's rotational inertia would not be positive"));
        EXPECT_EQ(nullptr, m_Bodies[0]->GetFixtureList());
        // Beside a second mass at the origin it has inertia enough.
        EXPECT_EQ("", Run("b2d.body.create_fixture(b2d.get_body(1), {shape = {type = 0, radius = 0.5}, density = 1})\n"
                          "b2d.body.create_fixture(b2d.get_body(1), {shape = {type = 0, radius = 0.5, center = vmath.vector3(1e5, 0, 0)}, density = 1})"));
        // Index 2 is the older circle at the origin, since the far one was added last. With
        // density 0 it has no mass, which leaves the far circle alone and brings back the refused
        // case. This call, the next and the one after reach that state in three ways: no density,
        // no fixture, no area.
        EXPECT_THAT(Run("b2d.fixture.set_density(b2d.get_body(1), 2, 0, true)"),
                    HasSubstr("set_density: the body's rotational inertia would not be positive"));
        EXPECT_THAT(Run("b2d.body.destroy_fixture(b2d.get_body(1), 2)"),
                    HasSubstr("destroy_fixture: the body's rotational inertia would not be positive"));
        EXPECT_THAT(Run("b2d.fixture.set_shape(b2d.get_body(1), 2, {type = 0, radius = 0}, true)"),
                    HasSubstr("set_shape: the body's rotational inertia would not be positive"));
        // The second fixture in the list still has its density of 1 and, below, its radius of 0.5.
        // Each refusal must come before the change, or the body would be left with values that
        // fail at the next mass update.
        EXPECT_EQ(1.0f, m_Bodies[0]->GetFixtureList()->GetNext()->GetDensity());
        EXPECT_EQ(0.5f, m_Bodies[0]->GetFixtureList()->GetNext()->GetShape()->m_radius);
    }

    TEST_F(ScriptBox2DTest, DensityChangesTheMassOnlyWhenReset)
    {
        b2Body* body = AddBody(b2_dynamicBody);
        // The mass at the circle's starting density of 1, against which the later values are
        // measured.
        float mass = body->GetMass();
        // Without the last argument the fixture takes the new density at once, while the body
        // keeps its mass. The two stay out of step until something recomputes the mass.
        EXPECT_EQ("", Run("b2d.fixture.set_density(b2d.get_body(1), 1, 2)"));
        EXPECT_FLOAT_EQ(mass, body->GetMass());
        EXPECT_FLOAT_EQ(2.0f, body->GetFixtureList()->GetDensity());
        // The mass is worked out again from the density now stored, so it is three times the first
        // one. The density of 2 set in between leaves no trace.
        EXPECT_EQ("", Run("b2d.fixture.set_density(b2d.get_body(1), 1, 3, true)"));
        EXPECT_FLOAT_EQ(3.0f * mass, body->GetMass());
        // The strings are Lua expressions: 0/0 is NaN and 1/0 is infinity. NaN fails each
        // comparison, so a test for density < 0 alone would let it through to the mass.
        for (const char* bad : {"-1", "0/0", "1/0"})
            EXPECT_THAT(Run(std::string("b2d.fixture.set_density(b2d.get_body(1), 1, ") + bad + ", true)"),
                        HasSubstr("density must be a non-negative finite number.")) << bad;
        EXPECT_FLOAT_EQ(3.0f, body->GetFixtureList()->GetDensity());
    }

    TEST_F(ScriptBox2DTest, SetShapeKeepsTypeAndCount)
    {
        b2Body* body = AddBody(b2_dynamicBody);
        // A fixture's shape is edited in place and cannot be exchanged for one of another type, so
        // a circle can take a new radius but not become a box.
        EXPECT_THAT(Run("b2d.fixture.set_shape(b2d.get_body(1), 1, {type = 2, hx = 1, hy = 1})"),
                    HasSubstr("Cannot change fixture shape type from 0 to 2 in Box2D v2."));
        // The shape may come bare or wrapped in a table under shape, as in a fixture definition.
        // Each creation shifts the older fixtures up by one, so at the end the edge is 1, the
        // chain 2, the box 3 and the circle 4. Setting the edge with v0 and no v3 has to clear the
        // v3 it had, not keep it.
        EXPECT_EQ("", Run("local b = b2d.get_body(1)\n"
                          "b2d.fixture.set_shape(b, 1, {shape = {type = 0, radius = 3}})\n"
                          "assert(b2d.fixture.get_shape(b, 1).radius == 3)\n"
                          "b2d.body.create_fixture(b, {shape = {type = 2, hx = 1, hy = 1}, density = 1})\n"
                          "b2d.fixture.set_shape(b, 1, {type = 2, hx = 2, hy = 3}, true)\n"
                          "for _, v in ipairs(b2d.fixture.get_shape(b, 1).vertices) do assert(math.abs(v.x) == 2 and math.abs(v.y) == 3) end\n"
                          "b2d.body.create_fixture(b, {shape = {type = 3, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0)}}})\n"
                          "b2d.body.create_fixture(b, {shape = {type = 1, v1 = vmath.vector3(0, 0, 0), v2 = vmath.vector3(1, 0, 0), v3 = vmath.vector3(2, 1, 0)}})\n"
                          "b2d.fixture.set_shape(b, 1, {type = 1, v1 = vmath.vector3(0, 0, 0), v2 = vmath.vector3(0, 1, 0), v0 = vmath.vector3(0, -1, 0)})\n"
                          "local e = b2d.fixture.get_shape(b, 1)\n"
                          "assert(e.v2 == vmath.vector3(0, 1, 0) and e.v0 == vmath.vector3(0, -1, 0) and e.v3 == nil)"));
        // Index 3 is the box. Three points are a good polygon in themselves; what is refused is
        // the change from four vertices to three.
        EXPECT_THAT(Run("b2d.fixture.set_shape(b2d.get_body(1), 3, {type = 2, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(1, 0, 0), vmath.vector3(0, 1, 0)}})"),
                    HasSubstr("Cannot change polygon vertex count from 4 to 3 in Box2D v2."));
        // Index 2 is the chain. It is refused even with the same number of points, because a
        // chain's vertices cannot be replaced in place.
        EXPECT_THAT(Run("b2d.fixture.set_shape(b2d.get_body(1), 2, {type = 3, vertices = {vmath.vector3(0, 0, 0), vmath.vector3(5, 0, 0)}})"),
                    HasSubstr("Cannot set chain shape geometry in Box2D v2."));
        // The box of 2 x 3 half extents with density 1 and the circle of radius 3.
        EXPECT_NEAR(24.0f + 9.0f * b2_pi, body->GetMass(), 1e-3f);
    }

    TEST_F(ScriptBox2DTest, AABBOfADisabledBodyComesFromItsShape)
    {
        // The body stands away from the origin so that the transform matters: the unit circle at x
        // = 10 has its lower corner at (9, -1). A box computed from the shape alone would give
        // (-1, -1).
        b2Body* body = AddBody(b2_dynamicBody, b2Vec2(10.0f, 0.0f));
        // Box2D drops a body's broad-phase proxies when it is disabled, and the fixture's stored
        // AABB lives in them. For such a body the box has to be computed from the shape and the
        // transform, and the result must equal the one read while it was enabled.
        EXPECT_EQ("", Run("local b = b2d.get_body(1)\n"
                          "local on = b2d.fixture.get_aabb(b, 1, 1)\n"
                          "b2d.body.set_active(b, false) assert(b2d.body.is_active(b) == false)\n"
                          "local off = b2d.fixture.get_aabb(b, 1, 1)\n"
                          "assert(on.lower == off.lower and on.upper == off.upper and off.lower == vmath.vector3(9, -1, 0))"));
        EXPECT_FALSE(body->IsEnabled());
    }

    TEST_F(ScriptBox2DTest, DefinitionWithUserDataChangesNothing)
    {
        b2Body* body = AddBody(b2_dynamicBody);
        float mass = body->GetMass();
        // A density of 5 would change the mass if the fixture were made before the field was
        // looked at. The unchanged mass, the single fixture and the record count of 0 show that
        // the refusal comes first.
        EXPECT_THAT(Run("b2d.body.create_fixture(b2d.get_body(1), {shape = {type = 2, hx = 1, hy = 1}, density = 5, user_data = 1})"),
                    HasSubstr("Fixture user_data is not supported."));
        EXPECT_EQ(nullptr, body->GetFixtureList()->GetNext());
        EXPECT_FLOAT_EQ(mass, body->GetMass());
        EXPECT_EQ(0u, GetBox2DFixtureShapeCount());
    }

    // ------------------------------------------------------------------ body functions

    TEST_F(ScriptBox2DTest, BodyTableHoldsItsFunctionsAndTypes)
    {
        AddBody(b2_dynamicBody);
        // The functions are counted by type because the body table also holds the three type
        // constants. Adding or removing a function means changing these counts too.
        // SHAPE_TYPE_POLYGON and SHAPE_TYPE_BOX share the value 2, so a box and any other polygon
        // have the same type to a script.
        EXPECT_EQ("", Run("local n = 0 for _, v in pairs(b2d.body) do if type(v) == 'function' then n = n + 1 end end\n"
                          "assert(n == 52, n)\n"
                          "local m = 0 for _ in pairs(b2d.fixture) do m = m + 1 end assert(m == 16, m)\n"
                          "assert(b2d.body.B2_STATIC_BODY == 0 and b2d.body.B2_KINEMATIC_BODY == 1 and b2d.body.B2_DYNAMIC_BODY == 2)\n"
                          "local s = b2d.shape\n"
                          "assert(s.SHAPE_TYPE_CIRCLE == 0 and s.SHAPE_TYPE_EDGE == 1 and s.SHAPE_TYPE_POLYGON == 2 and s.SHAPE_TYPE_BOX == 2)\n"
                          "assert(s.SHAPE_TYPE_CHAIN == 3 and s.SHAPE_TYPE_GRID == 4)\n"
                          "assert(type(b2d.world) == 'table' and type(b2d.joint) == 'table')\n"
                          "assert(#b2d.body.get_joints(b2d.get_body(1)) == 0)\n"
                          "assert(type(b2d.body.get_world(b2d.get_body(1))) == 'userdata')"));
    }

    TEST_F(ScriptBox2DTest, VelocitiesAndForcesFollowTheBodyType)
    {
        b2Body* still = AddBody(b2_staticBody);
        AddBody(b2_kinematicBody);
        b2Body* sleeper = AddBody(b2_dynamicBody);
        // Both are put to sleep first, so that is_awake tells afterwards whether a call woke the
        // body.
        still->SetAwake(false);
        sleeper->SetAwake(false);
        // A static body takes no velocity. A zero velocity must not wake a sleeper, whereas a
        // force must. The forces in the loop are applied off the centre, so they would also show
        // as a spin if a static or kinematic body accepted them. The last force acts at the centre
        // of mass, which gives a push without torque.
        EXPECT_EQ("", Run("local B = b2d.body\n"
                          "local still, moved, sleeper = b2d.get_body(1), b2d.get_body(2), b2d.get_body(3)\n"
                          "B.set_linear_velocity(still, vmath.vector3(1, 2, 0))\n"
                          "assert(B.get_linear_velocity(still) == vmath.vector3() and not B.is_awake(still))\n"
                          "B.set_linear_velocity(sleeper, vmath.vector3())\n"
                          "assert(not B.is_awake(sleeper))\n"
                          "for _, b in ipairs({still, moved}) do\n"
                          "  B.apply_force(b, vmath.vector3(5, 0, 0), vmath.vector3(0, 1, 0))\n"
                          "  B.apply_linear_impulse(b, vmath.vector3(5, 0, 0), vmath.vector3(0, 1, 0))\n"
                          "  B.apply_torque(b, 3) B.apply_angular_impulse(b, 3)\n"
                          "  assert(B.get_force(b) == vmath.vector3() and B.get_linear_velocity(b) == vmath.vector3() and B.get_angular_velocity(b) == 0)\n"
                          "end\n"
                          "B.apply_force(sleeper, vmath.vector3(5, 0, 0), B.get_world_center(sleeper))\n"
                          "assert(B.is_awake(sleeper) and B.get_force(sleeper) == vmath.vector3(5, 0, 0))\n"
                          "B.set_linear_velocity(moved, vmath.vector3(1, 0, 0)) B.set_angular_velocity(moved, 2)\n"
                          "assert(B.get_linear_velocity(moved) == vmath.vector3(1, 0, 0) and B.get_angular_velocity(moved) == 2)"));
    }

    TEST_F(ScriptBox2DTest, WorldPointOfATurnedBodyAtAnyScale)
    {
        // A quarter turn takes the local point (1, 0) to the world point (0, 1), so a missing
        // rotation or a wrong sign shows at once.
        AddBody(b2_dynamicBody, b2Vec2(0, 0), 0, b2_pi / 2);
        // The point is scaled on the way in and unscaled on the way out. With the body at the
        // origin the two cancel, so the answer is the same for each scale; a conversion left out
        // on one side would give 0.25 or 3 instead of 1.
        for (float scale : {1.0f, 0.25f, 3.0f})
        {
            SetBox2DPhysicsScale(scale);
            EXPECT_EQ("", Run("local p = b2d.body.get_world_point(b2d.get_body(1), vmath.vector3(1, 0, 0))\n"
                              "assert(math.abs(p.x) < 1e-6 and math.abs(p.y - 1) < 1e-6 and p.z == 0, tostring(p))\n"
                              "local l = b2d.body.get_local_point(b2d.get_body(1), p)\n"
                              "assert(math.abs(l.x - 1) < 1e-6 and math.abs(l.y) < 1e-6)"))
                << scale;
        }
    }

    TEST_F(ScriptBox2DTest, DestroyFixtureIndexes)
    {
        b2Body* body = AddBody(b2_dynamicBody);
        // With one fixture, 2 is just past the end. 4294967297 would become 1 if cut to 32 bits
        // and destroy the circle, and 2147483648 would turn negative. Each index is printed in the
        // message as the script gave it.
        for (const char* index : {"0", "2", "-1", "4294967297", "2147483648"})
            EXPECT_THAT(Run(std::string("b2d.body.destroy_fixture(b2d.get_body(1), ") + index + ")"),
                        HasSubstr(std::string("fixture_index ") + index + " out of range.")) << index;
        // The engine's own fixtures can be destroyed too.
        EXPECT_EQ("", Run("b2d.body.create_fixture(b2d.get_body(1), {shape = {type = 0, radius = 2}})\n"
                          "b2d.body.destroy_fixture(b2d.get_body(1), 2)\n"
                          "b2d.body.destroy_fixture(b2d.get_body(1), 1)\n"
                          "assert(#b2d.body.get_fixtures(b2d.get_body(1)) == 0)"));
        EXPECT_EQ(nullptr, body->GetFixtureList());
        // Destroying a fixture from Lua has to drop its record as well. A record left behind would
        // point at freed memory when the body's hook runs later.
        EXPECT_EQ(0u, GetBox2DFixtureShapeCount());
    }

    TEST_F(ScriptBox2DTest, GetNextWalksTheWorldsList)
    {
        // The position doubles as the body's number, so the order of the walk can be read from the
        // x values. Body n in Lua stands at x = n - 1.
        for (int i = 0; i < 4; ++i)
            AddBody(b2_staticBody, b2Vec2((float)i, 0.0f));
        // Box2D lists the newest body first: 3, 2, 1, 0.
        EXPECT_EQ("", Run("local seen = {} local b = b2d.get_body(4)\n"
                          "while b do seen[#seen + 1] = b2d.body.get_position(b).x b = b2d.body.get_next(b) end\n"
                          "assert(table.concat(seen, ',') == '3,2,1,0', table.concat(seen, ','))\n"
                          "assert(b2d.body.get_next(b2d.get_body(1)) == nil)\n"
                          "assert(b2d.body.get_next(b2d.get_body(3)) == b2d.get_body(2))"));
    }

    TEST_F(ScriptBox2DTest, SetTypeTruncatesAndRefusesOthers)
    {
        b2Body* body = AddBody(b2_kinematicBody);
        // The fraction is cut off and not rounded: 2.9 gives 2 and, below, 0.5 gives 0.
        EXPECT_EQ("", Run("b2d.body.set_type(b2d.get_body(1), 2.9)"));
        EXPECT_EQ(b2_dynamicBody, body->GetType());
        EXPECT_EQ("", Run("b2d.body.set_type(b2d.get_body(1), 0.5) assert(b2d.body.get_type(b2d.get_body(1)) == 0)"));
        EXPECT_EQ(b2_staticBody, body->GetType());
        // Converting a NaN or 1e300 to an integer is undefined in C++, so the range has to be
        // checked on the number before the cast.
        for (const char* bad : {"3", "-1", "0/0", "1e300"})
            EXPECT_THAT(Run(std::string("b2d.body.set_type(b2d.get_body(1), ") + bad + ")"),
                        HasSubstr("Body type must be 0 (static), 1 (kinematic) or 2 (dynamic)")) << bad;
        EXPECT_EQ(b2_staticBody, body->GetType());
        // Infinities never reach Box2D.
        EXPECT_THAT(Run("b2d.body.set_transform(b2d.get_body(1), vmath.vector3(1/0, 0, 0), 0)"),
                    HasSubstr("argument #2 must be a vector3 of finite values."));
        EXPECT_THAT(Run("b2d.body.set_transform(b2d.get_body(1), vmath.vector3(), -1/0)"),
                    HasSubstr("argument #3 must be a finite number."));
        EXPECT_TRUE(body->GetPosition().IsValid() && isfinite(body->GetAngle()));
    }

    TEST_F(ScriptBox2DTest, MassDataAndFlags)
    {
        b2Body* body = AddBody(b2_dynamicBody);
        // The inertia is given about the body's origin and must exceed the part the offset mass
        // has by itself. Here that is 2 * 2^2 = 8, more than the 5 given, so the inertia about the
        // centre of mass would be negative.
        EXPECT_THAT(Run("b2d.body.set_mass_data(b2d.get_body(1), {mass = 2, center = vmath.vector3(2, 0, 0), inertia = 5})"),
                    HasSubstr("inertia must be larger than mass * |center|^2"));
        EXPECT_THAT(Run("b2d.body.set_mass_data(b2d.get_body(1), {mass = 2, inertia = 5})"), HasSubstr("bad field 'center' (vector3 expected, got nil)"));
        // A NaN mass makes the comparison with the inertia meaningless, so the fields are checked
        // for being finite on their own.
        EXPECT_THAT(Run("b2d.body.set_mass_data(b2d.get_body(1), {mass = 0/0, center = vmath.vector3(), inertia = 5})"),
                    HasSubstr("mass must be a finite number."));
        // With the centre at (1, 0) the offset takes 2 * 1 = 2 of the inertia of 5, which leaves 3
        // and is accepted. Reading adds the 2 back, hence the small tolerance. reset_mass_data
        // throws the given values away and goes back to the fixtures: a unit circle of density 1
        // has mass pi.
        EXPECT_EQ("", Run("local B, b = b2d.body, b2d.get_body(1)\n"
                          "B.set_mass_data(b, {mass = 2, center = vmath.vector3(1, 0, 0), inertia = 5})\n"
                          "local m = B.get_mass_data(b)\n"
                          "assert(m.mass == 2 and m.center == vmath.vector3(1, 0, 0) and math.abs(m.inertia - 5) < 1e-5)\n"
                          "assert(B.get_mass(b) == 2 and math.abs(B.get_inertia(b) - 5) < 1e-5)\n"
                          "assert(B.get_local_center(b) == vmath.vector3(1, 0, 0) and B.get_world_center(b) == vmath.vector3(1, 0, 0))\n"
                          "B.reset_mass_data(b) assert(math.abs(B.get_mass(b) - math.pi) < 1e-5)\n"
                          "B.set_bullet(b, true) B.set_fixed_rotation(b, true) B.set_sleeping_allowed(b, false)\n"
                          "assert(B.is_bullet(b) and B.is_fixed_rotation(b) and not B.is_sleeping_allowed(b))\n"
                          "B.set_linear_damping(b, 0.5) B.set_angular_damping(b, 0.25) B.set_gravity_scale(b, 3)\n"
                          "assert(B.get_linear_damping(b) == 0.5 and B.get_angular_damping(b) == 0.25 and B.get_gravity_scale(b) == 3)\n"
                          "B.set_awake(b, false) assert(not B.is_awake(b))\n"
                          "B.set_awake(b, true) assert(B.is_awake(b))"));
        EXPECT_TRUE(body->IsFixedRotation());
    }

    TEST_F(ScriptBox2DTest, DumpWritesTheBodyToStandardOutput)
    {
        // The position and the friction below are exact in binary, so they print as short decimals
        // and can be compared as text.
        AddBody(b2_dynamicBody, b2Vec2(1.5f, -2.0f));
        EXPECT_EQ("", Run("b2d.body.create_fixture(b2d.get_body(1), {shape = {type = 2, hx = 1, hy = 1}, friction = 0.5})"));
        ::testing::internal::CaptureStdout();
        EXPECT_EQ("", Run("b2d.body.dump(b2d.get_body(1))"));
        // This also ends the capture. It comes before the checks so that their own output reaches
        // the console.
        std::string text = ::testing::internal::GetCapturedStdout();
        EXPECT_THAT(text, HasSubstr("bd.type = b2BodyType(2);"));
        EXPECT_THAT(text, HasSubstr("bd.position.Set(1.5, -2);"));
        EXPECT_THAT(text, HasSubstr("fd.friction = 0.5;"));
        EXPECT_THAT(text, HasSubstr("b2PolygonShape shape;"));
        EXPECT_THAT(text, HasSubstr("b2CircleShape shape;"));
    }

    // ------------------------------------------------------------------ the engine's objects and a locked world

    // Runs Lua from inside Box2D's step, where the world is locked.
    class LuaInStep : public b2ContactListener
    {
    public:
        // Has to be set before the listener is given to a world, since the callback runs code on
        // it without a check.
        lua_State*               L = 0;
        // The chunk for the next contact. It is cleared once it has run, so a step with several
        // contacts runs it a single time.
        std::string              m_Code;
        std::vector<std::string> m_Errors;
        void BeginContact(b2Contact*) override
        {
            // An error must not leave this callback as a Lua error, for it would jump out through
            // Box2D's step and leave the world locked. RunLua hands it back as a string, which is
            // kept until the step is over.
            if (!m_Code.empty())
                m_Errors.push_back(RunLua(L, m_Code));
            m_Code.clear();
        }
    };

    TEST_F(ScriptBox2DTest, LockedWorldRefusesOrIgnoresChanges)
    {
        // The two unit circles are 1.5 apart and so overlap by 0.5. The first step therefore
        // begins a contact and calls the listener.
        AddBody(b2_staticBody, b2Vec2(0.0f, 0.0f));
        b2Body* body = AddBody(b2_dynamicBody, b2Vec2(0.0f, 1.5f));
        LuaInStep listener;
        listener.L = L;
        // The first two calls raise on a locked world, so each runs under pcall and its message is
        // collected. The others are ignored without an error and are called plainly; if one of
        // them raised, its message would take the place of the expected text. The closing error
        // call carries the collected messages out, as the listener keeps nothing but the error
        // string.
        listener.m_Code = "local b = b2d.get_body(2)\n"
                          "local results = {}\n"
                          "for _, f in ipairs({\n"
                          "  function() b2d.body.create_fixture(b, {shape = {type = 0, radius = 1}}) end,\n"
                          "  function() b2d.fixture.set_shape(b, 1, {type = 0, radius = 2}) end,\n"
                          "}) do local ok, e = pcall(f) results[#results + 1] = e end\n"
                          "b2d.body.set_transform(b, vmath.vector3(50, 50, 0), 1)\n"
                          "b2d.body.set_type(b, 0)\n"
                          "b2d.body.set_active(b, false)\n"
                          "b2d.body.set_mass_data(b, {mass = 9, center = vmath.vector3(), inertia = 1})\n"
                          "b2d.body.destroy_fixture(b, 1)\n"
                          "error(table.concat(results, '|'))";
        m_World->SetContactListener(&listener);
        m_World->Step(1.0f / 60.0f, 8, 3);
        // The listener is a local object, so the world must let go of it before the test returns.
        m_World->SetContactListener(0);
        ASSERT_EQ(1u, listener.m_Errors.size());
        EXPECT_THAT(listener.m_Errors[0], HasSubstr("Could not create fixture. The world may be locked."));
        EXPECT_THAT(listener.m_Errors[0], HasSubstr("Could not set fixture shape. The world is locked."));
        EXPECT_EQ(b2_dynamicBody, body->GetType());
        EXPECT_TRUE(body->IsEnabled());
        // The step may move the body a little from its start at 1.5, so the check is a bound. It
        // still rules out the 50 that set_transform asked for.
        EXPECT_LT(body->GetPosition().y, 2.0f);
        EXPECT_NE(nullptr, body->GetFixtureList());
        EXPECT_EQ(nullptr, body->GetFixtureList()->GetNext());
        EXPECT_FLOAT_EQ(1.0f, body->GetFixtureList()->GetShape()->m_radius);
        EXPECT_NE(9.0f, body->GetMass());
        EXPECT_EQ(0u, GetBox2DFixtureShapeCount());

    }

    // A trigger and a tile grid of the engine's 2D world, as scripts see them.
    TEST_F(ScriptBox2DTest, TriggersAndGridCells)
    {
        using namespace qePhysics;
        // This test builds a world of its own through the engine's API, because a trigger and a
        // grid need the collision objects that the plain bodies of the other tests do not have.
        HContext2D context = NewContext2D(ContextParams());
        ASSERT_TRUE(context != 0);
        HWorld2D world = NewWorld2D(context, WorldParams());
        ASSERT_TRUE(world != 0);
        HCollisionShape2D circle = NewCircleShape2D(context, 1.0f);
        CollisionObjectParams params;
        params.m_Type = COLLISION_OBJECT_TYPE_TRIGGER;
        params.m_Mass = 0.0f;
        // The address of this variable serves as the component. It is static so that the owner
        // function, a lambda without captures, can compare against it.
        static int component;
        params.m_UserData = &component;
        HCollisionObject2D trigger = NewCollisionObject2D(world, params, &circle, 1);
        ASSERT_TRUE(trigger != 0);
        float points[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
        Hull2D hull = {0, 4};
        HullSet2D* hulls = NewHullSet2D(context, points, 4, &hull, 1);
        HCollisionShape2D grid = NewGridShape2D(context, hulls, qeVMath::Vector3(), 16, 16, 2, 2);
        CollisionObjectParams grid_params;
        grid_params.m_Type = COLLISION_OBJECT_TYPE_STATIC;
        grid_params.m_Mass = 0.0f;
        HCollisionObject2D tiles = NewCollisionObject2D(world, grid_params, &grid, 1);
        ASSERT_TRUE(tiles != 0);
        // A cell has no fixture until a hull is assigned to it, and the grid needs one for the
        // script below to find a fixture at index 1.
        ASSERT_TRUE(SetGridShapeHull(tiles, 0, 0, 0, 0, 0));
        qeGameObject::HInstance owner = NewOwner();
        static uint64_t s_Owner;
        s_Owner = owner;
        // The trigger's component has an owner and anything else has none. The grid was created
        // without user data, so its body is treated as ownerless.
        SetBox2DComponentOwnerFunction([](void* c) { return c == &component ? s_Owner : 0; });
        m_Bodies.push_back(GetBody2D(trigger));
        m_Owners.push_back(owner);
        m_Bodies.push_back(GetBody2D(tiles));
        m_Owners.push_back(0);
        EXPECT_EQ(owner, GetBox2DBodyOwner(GetBody2D(trigger)));

        // To scripts the trigger is kinematic with no mass, so forces and impulses do nothing
        // while a velocity set directly does work. Its type and mass cannot be changed from Lua;
        // both calls return without an error.
        EXPECT_EQ("", Run("local B, t = b2d.body, b2d.get_body(1)\n"
                          "assert(B.get_type(t) == 1 and B.get_mass(t) == 0 and B.get_inertia(t) == 0 and B.get_mass_data(t).mass == 0)\n"
                          "B.apply_force_to_center(t, vmath.vector3(10, 0, 0)) B.apply_linear_impulse(t, vmath.vector3(10, 0, 0), vmath.vector3())\n"
                          "assert(B.get_force(t) == vmath.vector3() and B.get_linear_velocity(t) == vmath.vector3())\n"
                          "B.set_linear_velocity(t, vmath.vector3(3, 0, 0)) assert(B.get_linear_velocity(t) == vmath.vector3(3, 0, 0))\n"
                          "B.set_type(t, 0) assert(B.get_type(t) == 1)\n"
                          "B.set_mass_data(t, {mass = 5, center = vmath.vector3(), inertia = 1}) assert(B.get_mass(t) == 0)\n"
                          // a fixture made by script carries the object, as the engine's own do
                          "B.create_fixture(t, {shape = {type = 0, radius = 1}, is_sensor = true})\n"
                          "local g = b2d.get_body(2)\n"
                          "local cell = B.get_fixtures(g)[1]\n"
                          "assert(cell.type == 4 and cell.child_count == 1 and b2d.fixture.get_type(g, 1) == 4)\n"
                          "b2d.fixture.set_filter_data(g, 1, 1, {category_bits = 2, mask_bits = 3, group_index = 0})\n"
                          "assert(b2d.fixture.get_filter_data(g, 1, 1).category_bits == 2)"));
        // The fixture made by the script is the newest, so it heads the list.
        b2Fixture* made = GetBody2D(trigger)->GetFixtureList();
        // A fixture's user data is how a contact is traced back to its collision object. Without
        // it a contact with the scripted fixture would have no object to report.
        EXPECT_EQ(GetBody2D(trigger)->GetUserData().pointer, made->GetUserData().pointer);
        // In Box2D the trigger is a dynamic body all the same. The type shown to scripts is
        // therefore derived from the collision object and not read from the body.
        EXPECT_EQ(b2_dynamicBody, GetBody2D(trigger)->GetType());
        EXPECT_THAT(Run("b2d.fixture.get_shape(b2d.get_body(2), 1)"), HasSubstr("Unsupported shape type 4 for Lua shape snapshot."));
        EXPECT_THAT(Run("b2d.fixture.set_shape(b2d.get_body(2), 1, {type = 2, hx = 1, hy = 1})"),
                    HasSubstr("Cannot change fixture shape type from 4 to 2 in Box2D v2."));
        // The comma chain calls b2d.get_body(1) through the C API and then reads the handle at the
        // top of the stack. The b2d table is still below it, so two values have to be popped.
        EXPECT_EQ(qeGameObject::GetInstanceId(owner), (lua_getglobal(L, "b2d"), lua_getfield(L, -1, "get_body"), lua_pushinteger(L, 1),
                                                       lua_call(L, 1, 1), GetBox2DBodyGameObjectId(L, -1)));
        lua_pop(L, 2);

        // The hooks run first, while the bodies still exist, so that the scripted circle and its
        // record are gone before the engine deletes the objects.
        OnBox2DBodyDestroyed(GetBody2D(trigger));
        OnBox2DBodyDestroyed(GetBody2D(tiles));
        EXPECT_EQ(0u, GetBox2DFixtureShapeCount());
        DeleteCollisionObject2D(world, trigger);
        DeleteCollisionObject2D(world, tiles);
        DeleteCollisionShape2D(circle);
        DeleteGridShape2D(grid);
        DeleteWorld2D(context, world);
        FreeHullSet2D(hulls);
        DeleteContext2D(context);
    }

    // What a test needs to know of a fixture to see that nothing changed it.
    struct FixtureState
    {
        // All values are turned into floats in one flat list, so two states compare with a plain
        // vector ==. The 16-bit filter values fit a float exactly.
        std::vector<float> m_Values;

        explicit FixtureState(b2Fixture* fixture)
        {
            const b2Shape* shape = fixture->GetShape();
            // The type comes first, so shapes of different types differ at the first entry,
            // whatever follows. Types other than circles and polygons are described by these
            // common values alone.
            m_Values = {(float)shape->GetType(), shape->m_radius, fixture->GetDensity(), (float)fixture->GetFilterData().categoryBits,
                        (float)fixture->GetFilterData().maskBits};
            if (shape->GetType() == b2Shape::e_circle)
            {
                m_Values.push_back(((const b2CircleShape*)shape)->m_p.x);
                m_Values.push_back(((const b2CircleShape*)shape)->m_p.y);
            }
            else if (shape->GetType() == b2Shape::e_polygon)
            {
                const b2PolygonShape* polygon = (const b2PolygonShape*)shape;
                // Only the first m_count vertices are in use. The rest of the fixed array may hold
                // anything and would make equal shapes look different.
                for (int32 i = 0; i < polygon->m_count; ++i)
                {
                    m_Values.push_back(polygon->m_vertices[i].x);
                    m_Values.push_back(polygon->m_vertices[i].y);
                }
            }
        }
    };

    // Box2D hands the memory of a destroyed fixture to the next fixture made
    // anywhere in its world. A script may destroy the fixtures the engine
    // made for an object's shapes and grid cells; whatever the engine does
    // to that object afterwards must leave the fixtures made since alone.
    TEST_F(ScriptBox2DTest, EngineFixturesDestroyedByAScriptAreForgotten)
    {
        using namespace qePhysics;
        ContextParams context_params;
        // The object's scale is changed further down, and the world has to read transforms of
        // dynamic objects for the next step to pick that up.
        context_params.m_AllowDynamicTransforms = 1;
        HContext2D context = NewContext2D(context_params);
        ASSERT_TRUE(context != 0);
        WorldParams world_params;
        // The user data of each object is the address of its entry in the owners array, so the
        // test moves or scales an object by writing to that entry.
        world_params.m_GetWorldTransformCallback = [](void* owner, qeVMath::Transform& transform) {
            transform = *(qeVMath::Transform*)owner;
        };
        // The results of the simulation are dropped, so the owners keep the values the test gives
        // them.
        world_params.m_SetWorldTransformCallback = [](void*, const qeVMath::Vector3&, const qeVMath::Quat&) {};
        HWorld2D world = NewWorld2D(context, world_params);
        ASSERT_TRUE(world != 0);
        // The second and third object stand 100 units to either side, far enough that no contact
        // between them can disturb the step.
        qeVMath::Transform owners[3];
        owners[1].m_Translation = qeVMath::Vector3(100.0f, 0.0f, 0.0f);
        owners[2].m_Translation = qeVMath::Vector3(-100.0f, 0.0f, 0.0f);

        // A dynamic object of a circle, a box and a dodecagon Box2D takes as two pieces.
        float xy[24];
        for (int i = 0; i < 12; ++i)
        {
            // The twelve points lie on a unit circle about (1, 0). Twelve is more than the eight
            // vertices a Box2D polygon may have, hence the two pieces. The centre is off the
            // origin so that a flip really moves them.
            xy[2 * i] = 1.0f + cosf(6.2831853f * i / 12.0f);
            xy[2 * i + 1] = sinf(6.2831853f * i / 12.0f);
        }
        HCollisionShape2D shapes[] = {NewCircleShape2D(context, 1.0f), NewBoxShape2D(context, qeVMath::Vector3(1.0f, 1.0f, 0.0f)),
                                      NewPolygonShape2D(context, xy, 12)};
        // The circle is offset on both axes, so a flip or a new scale written through a stale
        // fixture pointer would move the centre stored there.
        qeVMath::Vector3 offsets[] = {qeVMath::Vector3(2.0f, 1.0f, 0.0f), qeVMath::Vector3(), qeVMath::Vector3()};
        qeVMath::Quat rotations[3];
        CollisionObjectParams params;
        params.m_UserData = &owners[0];
        HCollisionObject2D object = NewCollisionObject2D(world, params, shapes, offsets, rotations, 3);
        ASSERT_TRUE(object != 0);
        params.m_UserData = &owners[1];
        params.m_Type = COLLISION_OBJECT_TYPE_STATIC;
        params.m_Mass = 0.0f;
        HCollisionObject2D other = NewCollisionObject2D(world, params, &shapes[1], 1);
        ASSERT_TRUE(other != 0);
        float points[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
        Hull2D hull = {0, 4};
        HullSet2D* hulls = NewHullSet2D(context, points, 4, &hull, 1);
        HCollisionShape2D grid = NewGridShape2D(context, hulls, qeVMath::Vector3(), 16, 16, 2, 2);
        params.m_UserData = &owners[2];
        HCollisionObject2D tiles = NewCollisionObject2D(world, params, &grid, 1);
        ASSERT_TRUE(tiles != 0);
        ASSERT_TRUE(SetGridShapeHull(tiles, 0, 0, 0, 0, 0));
        for (HCollisionObject2D o : {object, other, tiles})
        {
            m_Bodies.push_back(GetBody2D(o));
            m_Owners.push_back(0);
        }

        // Each new fixture of the other object takes the memory of the one just destroyed.
        EXPECT_EQ("", Run("local B, x, y, z = b2d.body, b2d.get_body(1), b2d.get_body(2), b2d.get_body(3)\n"
                          "B.destroy_fixture(x, 1)\n"   // the circle
                          "B.create_fixture(y, {shape = {type = 0, radius = 0.25, center = vmath.vector3(5, 0, 0)}})\n"
                          "B.destroy_fixture(x, 1)\n"   // the box
                          "B.create_fixture(y, {shape = {type = 2, hx = 0.25, hy = 0.5}})\n"
                          "B.destroy_fixture(x, 1)\n"   // the dodecagon's second piece (Box2D lists it first)
                          "B.create_fixture(y, {shape = {type = 2, hx = 0.5, hy = 0.75}})\n"
                          "B.destroy_fixture(z, 1)\n"   // the grid cell
                          "B.create_fixture(y, {shape = {type = 2, hx = 0.75, hy = 0.25}})\n"
                          "assert(#B.get_fixtures(x) == 1 and #B.get_fixtures(y) == 5 and #B.get_fixtures(z) == 0)"));
        // The lambda reads the fixtures from the list anew at each call, so it also notices one
        // that was added or removed and not just changed values.
        auto state = [other]() {
            std::vector<std::vector<float>> fixtures;
            for (b2Fixture* f = GetBody2D(other)->GetFixtureList(); f; f = f->GetNext())
                fixtures.push_back(FixtureState(f).m_Values);
            return fixtures;
        };
        // The reference is taken after the script has run and before the engine touches the first
        // object. Each later comparison is against this one.
        std::vector<std::vector<float>> made = state();

        FlipH2D(world, object);
        FlipV2D(world, object);
        // The world reads this through the transform callback in the next step. Rescaling rewrites
        // the geometry of each fixture the object still knows, so a forgotten one must not be
        // among them.
        owners[0].m_Scale = qeVMath::Vector3(2.0f);
        StepCallbacks step;
        step.m_TimeStep = 1.0f / 60.0f;
        step.m_VelocityIterations = 8;
        step.m_PositionIterations = 3;
        StepWorld2D(world, step);   // rescales the object
        EXPECT_EQ(made, state());
        SetGroup2D(world, object, 4);
        SetMaskBit2D(world, object, 8, true);
        EXPECT_EQ(0u, GetGroup2D(world, object));   // its first shape has no fixture left
        // The box shape has lost its only fixture and the polygon one of its two pieces. Both
        // calls still succeed, as the filter belongs to the shape and does not need a live
        // fixture.
        EXPECT_TRUE(SetCollisionObjectFilter(object, 1, 0, 2, 2));
        EXPECT_TRUE(SetCollisionObjectFilter(object, 2, 0, 2, 2));
        // The shape setters update the fixtures made from the shape. For the circle and the box
        // there are none left, and for the polygon there is one.
        SetCircleShapeRadius2D(world, GetCollisionShape2D(world, object, 0), 3.0f);
        SetBoxShapeDimensions2D(world, GetCollisionShape2D(world, object, 1), qeVMath::Quat(), 2.0f, 2.0f);
        SetBoxShapeDimensions2D(world, GetCollisionShape2D(world, object, 2), qeVMath::Quat(), 2.0f, 2.0f);
        // The whole mass of 3 has to come from the one piece left. Counting the area of destroyed
        // fixtures would give a different result.
        EXPECT_TRUE(UpdateMass2D(world, object, 3.0f));
        EXPECT_FLOAT_EQ(3.0f, GetMass2D(object));
        SetLockedRotation2D(object, true);
        EXPECT_EQ(made, state());
        // The filter is set while the cell has no fixture, so it has to be remembered for the one
        // made three lines below.
        EXPECT_TRUE(SetCollisionObjectFilter(tiles, 0, 0, 2, 2));
        // Disabling and enabling go through the fixtures of all cells. The cell destroyed by the
        // script has to be skipped both times.
        EXPECT_TRUE(SetGridShapeEnable(tiles, 0, false));
        EXPECT_TRUE(SetGridShapeEnable(tiles, 0, true));
        EXPECT_TRUE(SetGridShapeHull(tiles, 0, 0, 0, 0, 0));   // the cell gets a new fixture

        EXPECT_EQ(made, state());
        b2Fixture* piece = GetBody2D(object)->GetFixtureList();
        ASSERT_TRUE(piece != 0);
        EXPECT_EQ(nullptr, piece->GetNext());
        EXPECT_EQ(4, ((const b2PolygonShape*)piece->GetShape())->m_count);   // the dodecagon's first piece, now a box
        // The group was set to 4 first and then to 2 for this shape, so the later value must have
        // reached the remaining piece.
        EXPECT_EQ(2u, piece->GetFilterData().categoryBits);
        ASSERT_TRUE(GetBody2D(tiles)->GetFixtureList() != 0);
        // The new cell fixture carries the filter given before it existed, so the setting lived in
        // the grid and not in the destroyed fixture.
        EXPECT_EQ(2u, GetBody2D(tiles)->GetFixtureList()->GetFilterData().categoryBits);

        // The scripted fixtures all sit on this object, so it is the one whose hook has to run
        // before its deletion.
        OnBox2DBodyDestroyed(GetBody2D(other));
        DeleteCollisionObject2D(world, object);
        DeleteCollisionObject2D(world, other);
        DeleteCollisionObject2D(world, tiles);
        // The box is used by two objects, so the shapes are deleted after all the objects that
        // refer to them.
        for (HCollisionShape2D shape : shapes)
            DeleteCollisionShape2D(shape);
        DeleteGridShape2D(grid);
        DeleteWorld2D(context, world);
        FreeHullSet2D(hulls);
        DeleteContext2D(context);
    }

    // A kinematic box of the engine's world beside a static one: what a
    // script changes on either body changes the kinematic contacts the
    // world reports from the next step on, though the world keeps them from
    // step to step.
    TEST_F(ScriptBox2DTest, KinematicContactsFollowScriptChanges)
    {
        using namespace qePhysics;
        const uint32_t STATIC = COLLISION_OBJECT_TYPE_STATIC;
        // Boxes with half extents of 0.5 touch when their centres are less than 1 apart: at 0.9
        // they overlap by 0.1, at 3.0 there is a gap of 2. A half width of 2.6 closes that gap,
        // since 3 - 2.6 = 0.4 is inside the other box's edge at 0.5. A dynamic partner counts as
        // 0, because its contact is reported by Box2D's own step and not by the kinematic pass.
        struct Case
        {
            const char* m_Name;
            float       m_PartnerX;       // the partner, a 1 x 1 box; the kinematic one sits at the origin
            uint32_t    m_PartnerType;
            uint16_t    m_PartnerGroup;   // 8 is masked out of the kinematic box
            const char* m_Lua;            // k and p are the two bodies
            uint32_t    m_Before;         // the kinematic pass's reports of the step before and of the step after
            uint32_t    m_After;
        } cases[] = {
            {"filter data", 0.9f, STATIC, 8, "b2d.fixture.set_filter_data(p, 1, 1, {category_bits = 1, mask_bits = 65535, group_index = 0})", 0, 1},
            {"sensor", 0.9f, STATIC, 1, "b2d.fixture.set_sensor(p, 1, true)", 1, 0},
            {"fixture destroyed", 0.9f, STATIC, 1, "b2d.body.destroy_fixture(p, 1)", 1, 0},
            {"fixture made", 3.0f, STATIC, 1, "b2d.body.create_fixture(p, {shape = {type = 2, hx = 2.6, hy = 0.5}})", 0, 1},
            {"kinematic fixture made", 3.0f, STATIC, 1, "b2d.body.create_fixture(k, {shape = {type = 2, hx = 2.6, hy = 0.5}})", 0, 1},
            {"kinematic fixture destroyed", 0.9f, STATIC, 1, "b2d.body.destroy_fixture(k, 1)", 1, 0},
            {"kinematic disabled", 0.9f, STATIC, 1, "b2d.body.set_active(k, false)", 1, 0},
            {"kinematic made static", 0.9f, STATIC, 1, "b2d.body.set_type(k, 0)", 1, 0},
            {"static made kinematic", 0.9f, STATIC, 1, "b2d.body.set_type(p, 1)", 1, 1},
            {"static made dynamic", 0.9f, STATIC, 1, "b2d.body.set_type(p, 2)", 1, 0},
            {"dynamic made static", 0.9f, COLLISION_OBJECT_TYPE_DYNAMIC, 1, "b2d.body.set_type(p, 0)", 0, 1},
            {"static placed", 3.0f, STATIC, 1, "b2d.body.set_transform(p, vmath.vector3(0.9, 0, 0), 0)", 0, 1},
            {"static disabled", 0.9f, STATIC, 1, "b2d.body.set_active(p, false)", 1, 0},
            {"static shape grown", 3.0f, STATIC, 1, "b2d.fixture.set_shape(p, 1, {type = 2, hx = 2.6, hy = 0.5})", 0, 1},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            // Each case has a world of its own, so contacts kept from one case cannot count in the
            // next.
            HContext2D context = NewContext2D(ContextParams());
            ASSERT_TRUE(context != 0);
            HWorld2D world = NewWorld2D(context, WorldParams());
            ASSERT_TRUE(world != 0);
            HCollisionShape2D box = NewBoxShape2D(context, qeVMath::Vector3(0.5f, 0.5f, 0.0f));
            CollisionObjectParams params;
            params.m_Type = COLLISION_OBJECT_TYPE_KINEMATIC;
            params.m_Mass = 0.0f;
            // Clearing the bit for 8 leaves 0xFFF7. A partner in group 8 is then ignored although
            // its own mask accepts everything, because both sides have to agree.
            params.m_Mask = 0xFFFF & ~8;
            HCollisionObject2D kinematic = NewCollisionObject2D(world, params, &box, 1);
            params.m_Type = c.m_PartnerType;
            params.m_Mass = c.m_PartnerType == COLLISION_OBJECT_TYPE_DYNAMIC ? 1.0f : 0.0f;
            params.m_Group = c.m_PartnerGroup;
            params.m_Mask = 0xFFFF;
            HCollisionObject2D partner = NewCollisionObject2D(world, params, &box, 1);
            ASSERT_TRUE(kinematic != 0 && partner != 0);
            // The partner is created at the origin, on top of the kinematic box, and has to be
            // moved before the first step or that step would report a contact in each case.
            GetBody2D(partner)->SetTransform(b2Vec2(c.m_PartnerX, 0.0f), 0.0f);
            // The lists are replaced and not extended, so in each case body 1 is the kinematic box
            // and body 2 the partner, as the Lua prefix expects.
            m_Bodies = {GetBody2D(kinematic), GetBody2D(partner)};
            m_Owners = {0, 0};

            // Box2D's own contacts are reported inside its step, while the world is locked.
            static uint32_t s_Reports;
            // Both are static because the callback has no captures. They are given their values
            // again for each case.
            static HWorld2D s_World;
            s_World = world;
            StepCallbacks step;
            step.m_TimeStep = 1.0f / 60.0f;
            step.m_CollisionCallback = [](void*, uint16_t, void*, uint16_t, void*) {
                // An unlocked world means the report comes from the kinematic pass and not from
                // Box2D's step, so nothing else is counted.
                s_Reports += IsWorldLocked2D(s_World) ? 0 : 1;
                return true;
            };
            s_Reports = 0;
            // The first step fills the contacts the world keeps. Without it the second would
            // compute everything afresh and could not show that a script's change reaches the kept
            // ones.
            StepWorld2D(world, step);
            EXPECT_EQ(c.m_Before, s_Reports);
            EXPECT_EQ("", Run(std::string("local k, p = b2d.get_body(1), b2d.get_body(2)\n") + c.m_Lua));
            // The counter starts again, so the second check sees the reports of the second step
            // alone.
            s_Reports = 0;
            StepWorld2D(world, step);
            EXPECT_EQ(c.m_After, s_Reports);

            // Some cases make fixtures from Lua, on either body, so both get the hook before the
            // engine deletes them. The lists are then emptied so that they hold no pointer to a
            // deleted body.
            for (b2Body* body : m_Bodies)
                OnBox2DBodyDestroyed(body);
            m_Bodies.clear();
            m_Owners.clear();
            DeleteCollisionObject2D(world, kinematic);
            DeleteCollisionObject2D(world, partner);
            DeleteCollisionShape2D(box);
            DeleteWorld2D(context, world);
            DeleteContext2D(context);
        }
    }
}
