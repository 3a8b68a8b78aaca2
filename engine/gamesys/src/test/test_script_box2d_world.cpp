// "b2d.world" queries on a live world of a 2D physics context: overlaps,
// ray casts and shape casts with their filters, limits and statistics.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

#include <qesdk/physics/physics_2d.h>

#include "test_script_box2d_fixture.h"

using ::testing::HasSubstr;

namespace
{
    using namespace qeGameSystem;
    using qeGameSystemTest::ScriptBox2DTest;

    // Queries a world that belongs to a 2D physics context, in place of the one the base fixture
    // makes. SetUp swaps the worlds and gives scripts W for the world and Q for the query module;
    // TearDown lets go in the opposite order. Each test places static boxes with AddBox, whose
    // order gives their b2d.get_body numbers, and lets a Lua snippet assert on the results. No
    // test steps the world, so the boxes stay exactly where they were put.
    class ScriptBox2DWorldTest : public ScriptBox2DTest
    {
    protected:
        qePhysics::HContext2D m_Context = 0;

        void SetUp() override
        {
            ScriptBox2DTest::SetUp();
            // The base class has already made a world of its own. It is freed here because m_World
            // is about to point at the context's.
            delete m_World;
            qePhysics::ContextParams params;
            m_Context = qePhysics::NewContext2D(params);
            ASSERT_NE(nullptr, m_Context);
            qePhysics::WorldParams world_params;
            m_World = qePhysics::GetWorld2D(qePhysics::NewWorld2D(m_Context, world_params));
            // Has to come after the swap, so that W is the new world.
            Run("W = b2d.get_world()\nQ = b2d.world");
        }

        void TearDown() override
        {
            m_World = 0;   // the context deletes it
            // Runs while the context is alive but with m_World already null, so the base class
            // can't free a world it doesn't own.
            ScriptBox2DTest::TearDown();
            // Frees the world and all its bodies, so it comes after the base class has finished.
            qePhysics::DeleteContext2D(m_Context);
        }

        // A static box as the next body of b2d.get_body.
        b2Fixture* AddBox(b2Vec2 centre, float half_width, uint16_t category = 1, uint16_t mask = 0xFFFF,
                          int16_t group = 0, bool sensor = false)
        {
            // A b2BodyDef describes a static body unless told otherwise. The position is in Box2D
            // units.
            b2BodyDef def;
            def.position = centre;
            b2Body* body = m_World->CreateBody(&def);
            b2PolygonShape box;
            // SetAsBox takes half extents: 0.5 gives a box one unit wide and high.
            box.SetAsBox(half_width, half_width);
            // Density and friction keep Box2D's defaults, 0 and 0.2, which are the numbers the
            // scripts expect in the results.
            b2FixtureDef fixture;
            fixture.shape = &box;
            fixture.filter.categoryBits = category;
            fixture.filter.maskBits = mask;
            fixture.filter.groupIndex = group;
            fixture.isSensor = sensor;
            // Added to both parallel lists, which is what makes the box reachable through
            // b2d.get_body.
            m_Bodies.push_back(body);
            m_Owners.push_back(0);
            // Box2D copies the shape into the fixture, so the local polygon may go out of scope.
            return body->CreateFixture(&fixture);
        }
    };

    TEST_F(ScriptBox2DWorldTest, OverlapAABBStopsAtTheLimit)
    {
        AddBox(b2Vec2(0.0f, 0.0f), 0.5f);
        AddBox(b2Vec2(0.5f, 0.0f), 0.5f, 1, 0xFFFF, 0, true);   // sensors count as well
        // The same box is queried with limit 1 and with 0, which means no limit, and gives one
        // result and then two. Results are told apart by their sensor flag, not by their order.
        // The circle covers x from -0.5 to -0.1 while the second box starts at x = 0, so only the
        // first is found.
        EXPECT_EQ("", Run("local box = {lower = vmath.vector3(-1, -1, 0), upper = vmath.vector3(1, 1, 0)}\n"
                          "local one, stats = Q.overlap_aabb(W, box, nil, 1)\n"
                          "assert(#one == 1 and stats.leaf_visits >= 1 and stats.node_visits == 0)\n"
                          "local all = Q.overlap_aabb(W, box, nil, 0)\n"
                          "assert(#all == 2)\n"
                          "local seen = {}\n"
                          "for _, d in ipairs(all) do\n"
                          "  assert(d.index == 1 and d.child_index == 1 and d.type == 2 and d.child_count == 1)\n"
                          "  assert(d.density == 0 and math.abs(d.friction - 0.2) < 1e-6 and d.restitution == 0)\n"
                          "  seen[d.sensor] = d.body\n"
                          "end\n"
                          "assert(seen[false] == b2d.get_body(1) and seen[true] == b2d.get_body(2))\n"
                          "local shape = Q.overlap_shape(W, {type = b2d.shape.SHAPE_TYPE_CIRCLE, radius = 0.2,\n"
                          "                                  center = vmath.vector3(-0.3, 0, 0)})\n"
                          "assert(#shape == 1 and shape[1].body == b2d.get_body(1))"));
    }

    TEST_F(ScriptBox2DWorldTest, FiltersSelectChildren)
    {
        AddBox(b2Vec2(0.0f, 0.0f), 0.5f, 1);
        AddBox(b2Vec2(0.2f, 0.0f), 0.5f, 2);
        // Its mask of 0 accepts no category, which keeps body 3 out of every row below, even where
        // mask_bits covers its category.
        AddBox(b2Vec2(0.4f, 0.0f), 0.5f, 2 | 4, 0);
        AddBox(b2Vec2(0.6f, 0.0f), 0.5f, 1, 0xFFFF, -1);
        // With mask_bits 2 only category 2 passes. A group_index of -1 selects the fixture of that
        // same group, where Box2D's contact rule for equal negative groups would exclude it.
        // Category 8 alone changes nothing, as the other masks accept all bits. Mask 5 is 1 | 4
        // and leaves bodies 1 and 4.
        const struct { const char* m_Filter; const char* m_Bodies; } cases[] = {
            {"nil", "1 2 4 "},
            {"{mask_bits = 2}", "2 "},
            {"{group_index = -1}", "4 "},
            {"{category_bits = 8}", "1 2 4 "},
            {"{category_bits = 8, mask_bits = 5}", "1 4 "},
        };
        for (const auto& c : cases)
        {
            // Turns the hits into body numbers and sorts them, so the order in which the query
            // finds them doesn't matter. The text has a space after each number, as in the table
            // above.
            EXPECT_EQ("", Run(std::string(
                "local found = Q.overlap_aabb(W, {lower = vmath.vector3(-1, -1, 0), upper = vmath.vector3(1, 1, 0)}, ") +
                c.m_Filter + ")\n"
                "local ids = {}\n"
                "for _, d in ipairs(found) do for n = 1, 4 do if d.body == b2d.get_body(n) then ids[#ids + 1] = n end end end\n"
                "table.sort(ids)\n"
                "local text = ''\n"
                "for _, n in ipairs(ids) do text = text .. n .. ' ' end\n"
                "assert(text == '" + c.m_Bodies + "', text)")) << c.m_Filter;
        }
    }

    TEST_F(ScriptBox2DWorldTest, RayCastsReportEveryHitOrTheClosest)
    {
        // The left sides are at x = 2.5, 5.5 and 8.5, all on a ray along y = 0 that ends at x =
        // 12.
        AddBox(b2Vec2(3.0f, 0.0f), 0.5f);
        AddBox(b2Vec2(6.0f, 0.0f), 0.5f);
        AddBox(b2Vec2(9.0f, 0.0f), 0.5f);
        // The closest hit is at 2.5 of 12, a fraction of about 0.208. The order of the hits isn't
        // relied on, only their number. The last ray starts at y = 5 and misses every box, for
        // which the closest query returns nil and not an empty table.
        EXPECT_EQ("", Run("local hits, stats = Q.cast_ray(W, vmath.vector3(0, 0, 0), vmath.vector3(12, 0, 0))\n"
                          "assert(#hits == 3 and stats.leaf_visits == 3)\n"
                          "for _, h in ipairs(hits) do\n"
                          "  assert(h.fraction > 0 and h.fraction < 1 and h.shape == h.fixture)\n"
                          "  assert(h.normal == vmath.vector3(-1, 0, 0))\n"
                          "end\n"
                          "local two = Q.cast_ray(W, vmath.vector3(0, 0, 0), vmath.vector3(12, 0, 0), nil, 2)\n"
                          "assert(#two == 2)\n"
                          "local h = Q.cast_ray_closest(W, vmath.vector3(0, 0, 0), vmath.vector3(12, 0, 0))\n"
                          "assert(h.fixture.body == b2d.get_body(1) and math.abs(h.point.x - 2.5) < 1e-5, h.point.x)\n"
                          "assert(math.abs(h.fraction - 2.5 / 12) < 1e-6 and h.leaf_visits >= 1 and h.node_visits == 0)\n"
                          "assert(Q.cast_ray_closest(W, vmath.vector3(0, 5, 0), vmath.vector3(12, 0, 0)) == nil)"));
    }

    // Every result table of every query, key by key (sorted), with the
    // bodies named by their b2d.get_body number, numbers to six digits and
    // nested tables in braces: exactly the documented keys, nothing more.
    TEST_F(ScriptBox2DWorldTest, ResultTablesHoldTheirFieldsAndNoOthers)
    {
        AddBox(b2Vec2(3.0f, 0.0f), 0.5f);
        AddBox(b2Vec2(6.0f, 0.0f), 0.5f, 1, 0xFFFF, 0, true);
        // Both functions are globals, as the cases below call them from separate Run calls. Keys
        // are sorted because pairs has no fixed order, so a missing or additional key changes the
        // text. hit_shares also checks that shape and fixture are one and the same table, which
        // the text alone couldn't show.
        EXPECT_EQ("", Run("function describe(value)\n"
                          "  if type(value) ~= 'table' then\n"
                          "    for n = 1, 2 do if value == b2d.get_body(n) then return 'body' .. n end end\n"
                          "    if type(value) == 'number' then return string.format('%.6g', value) end\n"
                          "    if not tostring(value):find('^vmath%.vector3') then return tostring(value) end\n"
                          "    return string.format('vmath.vector3(%.6g, %.6g, %.6g)', value.x, value.y, value.z)\n"
                          "  end\n"
                          "  local keys = {}\n"
                          "  for key in pairs(value) do keys[#keys + 1] = key end\n"
                          "  table.sort(keys)\n"
                          "  for i, key in ipairs(keys) do keys[i] = key .. '=' .. describe(value[key]) end\n"
                          "  return '{' .. table.concat(keys, ' ') .. '}'\n"
                          "end\n"
                          "function hit_shares(hit) assert(rawequal(hit.shape, hit.fixture)) return describe(hit) end"));
        // Differs from box_2 only in body and sensor.
        const char* box_1 = "{body=body1 child_count=1 child_index=1 density=0 friction=0.2 index=1 restitution=0 "
                            "sensor=false type=2}";
        const char* box_2 = "{body=body2 child_count=1 child_index=1 density=0 friction=0.2 index=1 restitution=0 "
                            "sensor=true type=2}";
        // The ray reaches x = 2.5 of 4, hence 0.625. The circle falls from y = 2 and stops after 4
        // * 0.25125 = 1.005, with its centre at 0.995. The point's y of 0.51 is the box's top at
        // 0.5 plus the thin skin of 0.01 that Box2D puts around polygons. Extra parentheses around
        // a call keep its first result only, and select(2, ...) picks the statistics.
        const struct { const char* m_Code; std::string m_Expected; } cases[] = {
            {"describe(select(1, Q.overlap_aabb(W, {lower = vmath.vector3(2, -1, 0), upper = vmath.vector3(4, 1, 0)})))",
             std::string("{1=") + box_1 + "}"},
            {"describe(select(2, Q.overlap_aabb(W, {lower = vmath.vector3(2, -1, 0), upper = vmath.vector3(4, 1, 0)})))",
             "{leaf_visits=1 node_visits=0}"},
            {"describe((Q.overlap_shape(W, {type = 0, radius = 0.5, center = vmath.vector3(6, 0, 0)})))",
             std::string("{1=") + box_2 + "}"},
            {"hit_shares((Q.cast_ray(W, vmath.vector3(0, 0, 0), vmath.vector3(4, 0, 0)))[1])",
             std::string("{fixture=") + box_1 + " fraction=0.625 normal=vmath.vector3(-1, 0, 0) "
             "point=vmath.vector3(2.5, 0, 0) shape=" + box_1 + "}"},
            {"describe(select(2, Q.cast_ray(W, vmath.vector3(0, 0, 0), vmath.vector3(4, 0, 0))))",
             "{leaf_visits=1 node_visits=0}"},
            {"hit_shares(Q.cast_ray_closest(W, vmath.vector3(0, 0, 0), vmath.vector3(4, 0, 0)))",
             std::string("{fixture=") + box_1 + " fraction=0.625 leaf_visits=1 node_visits=0 "
             "normal=vmath.vector3(-1, 0, 0) point=vmath.vector3(2.5, 0, 0) shape=" + box_1 + "}"},
            {"hit_shares((Q.cast_shape(W, {type = 0, radius = 0.5, center = vmath.vector3(6, 2, 0)},\n"
             "                        vmath.vector3(0, -4, 0)))[1])",
             std::string("{fixture=") + box_2 + " fraction=0.25125 normal=vmath.vector3(0, 1, 0) "
             "point=vmath.vector3(6, 0.51, 0) shape=" + box_2 + "}"},
            {"describe(select(2, Q.cast_shape(W, {type = 0, radius = 0.5, center = vmath.vector3(6, 2, 0)},\n"
             "                                vmath.vector3(0, -4, 0))))",
             "{leaf_visits=1 node_visits=0}"},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ("", Run(std::string("local text = ") + c.m_Code + "\n"
                              "assert(text == '" + c.m_Expected + "', text)")) << c.m_Code;
        }
    }

    TEST_F(ScriptBox2DWorldTest, ShapeCastFindsTheFirstTouch)
    {
        AddBox(b2Vec2(6.0f, 0.0f), 1.0f);   // left side at x = 5
        // A circle of radius 1 that starts at the origin touches the side at x = 5 when its centre
        // is at 4, so the fraction is 4 / 10. Shape casts stop within a small tolerance, hence the
        // loose comparisons. A cast that begins inside the box still counts as a hit, with
        // fraction 0, and the one going straight up finds nothing.
        EXPECT_EQ("", Run("local circle = {type = b2d.shape.SHAPE_TYPE_CIRCLE, radius = 1}\n"
                          "local hits = Q.cast_shape(W, circle, vmath.vector3(10, 0, 0))\n"
                          "assert(#hits == 1)\n"
                          "local h = hits[1]\n"
                          "assert(math.abs(h.fraction - 0.4) < 0.01, h.fraction)\n"
                          "assert(math.abs(h.normal.x + 1) < 1e-3 and math.abs(h.normal.y) < 1e-3, tostring(h.normal))\n"
                          "assert(math.abs(h.point.x - 5) < 0.02 and math.abs(h.point.y) <= 1, tostring(h.point))\n"
                          "local inside = Q.cast_shape(W, {type = 0, radius = 0.5, center = vmath.vector3(6, 0, 0)},\n"
                          "                            vmath.vector3(1, 0, 0))\n"
                          "assert(#inside == 1 and inside[1].fraction == 0, inside[1].fraction)\n"
                          "assert(#Q.cast_shape(W, circle, vmath.vector3(0, 10, 0)) == 0)"));
    }

    TEST_F(ScriptBox2DWorldTest, BadArguments)
    {
        AddBox(b2Vec2(0.0f, 0.0f), 0.5f);
        qePhysics::WorldParams world_params;
        // A second world in the same context, deleted again before the queries run.
        qePhysics::HWorld2D gone = qePhysics::NewWorld2D(m_Context, world_params);
        // Taken while the world still exists. Afterwards GONE is only an old address, which the
        // query has to refuse without reading from it.
        lua_pushlightuserdata(L, qePhysics::GetWorld2D(gone));
        lua_setglobal(L, "GONE");
        qePhysics::DeleteWorld2D(m_Context, gone);
        // Corners count as invalid when lower is above upper on one axis, and also when one is
        // infinite (1/0) or NaN (0/0). A limit of 0 is valid but -1 is not. The world argument is
        // refused as nil, as a body and as a deleted world, with the same text each time.
        const struct { const char* m_Code; const char* m_Error; } cases[] = {
            {"Q.overlap_aabb(W, {lower = vmath.vector3(1, 0, 0), upper = vmath.vector3(0, 1, 0)})", "Invalid AABB."},
            {"Q.overlap_aabb(W, {lower = vmath.vector3(-1/0, 0, 0), upper = vmath.vector3(1, 1, 0)})", "Invalid AABB."},
            {"Q.overlap_aabb(W, {lower = vmath.vector3(), upper = vmath.vector3(1/0, 1, 0)})", "Invalid AABB."},
            {"Q.overlap_aabb(W, {lower = vmath.vector3(0/0, 0, 0), upper = vmath.vector3(1, 1, 0)})", "Invalid AABB."},
            {"Q.overlap_aabb(W, {lower = vmath.vector3(), upper = vmath.vector3(1, 1, 0)}, nil, -1)", "max_results must be >= 0."},
            {"Q.overlap_aabb(W, {lower = vmath.vector3(), upper = vmath.vector3(1, 1, 0)}, 5)", "bad argument #3"},
            {"Q.overlap_aabb(W, {lower = vmath.vector3(), upper = vmath.vector3(1, 1, 0)}, {mask_bits = 'x'})", "mask_bits"},
            {"Q.overlap_aabb(W, 7)", "bad argument #2"},
            {"Q.cast_ray(nil, vmath.vector3(), vmath.vector3())", "Expected b2World."},
            {"Q.cast_ray(b2d.get_body(1), vmath.vector3(), vmath.vector3())", "Expected b2World."},
            {"Q.cast_ray_closest(GONE, vmath.vector3(), vmath.vector3(1, 0, 0))", "Expected b2World."},
            {"Q.overlap_shape(W, {type = 4})", "Unsupported shape type 4."},
            {"Q.cast_shape(W, {type = 4}, vmath.vector3(1, 0, 0))", "Unsupported shape type 4."},
            {"Q.cast_shape(W, {type = 2, hx = 1}, vmath.vector3(1, 0, 0))", "Polygon box shape requires both hx and hy."},
            {"Q.cast_ray(W, vmath.vector3(), 3)", "vector3"},
        };
        for (const auto& c : cases)
            EXPECT_THAT(Run(c.m_Code), HasSubstr(c.m_Error)) << c.m_Code;
    }
}
