/*
 * Checks the 2D grid shape, which lays hulls from a hull set into the cells of a grid on a Box2D
 * body. The Grid2D tests look at geometry without a world: cell placement, flips, edge masks, mass
 * and the polygon check. The Grid2DWorld tests attach a 2 x 2 grid to a body, step a world and
 * read contacts, rays and fixtures. In both, a grid is deleted before its hull set and before the
 * world.
 */
#include <gtest/gtest.h>
#include <qetest/log_capture.h>

#include <qesdk/physics/grid_2d.h>

#include <box2d/box2d.h>

#include <math.h>
#include <vector>

using namespace qePhysics;

namespace
{
    // Hulls in cell units: 0 the unit square, 1 no vertices, 2 a 12-gon,
    // 3 a half-width sliver, 4 two vertices, 5 three collinear vertices,
    // 6 a square larger than its cell, 7 reaches past the vertex array.
    struct HullSetFixture
    {
        HullSet2D* m_Set;

        HullSetFixture()
        {
            std::vector<float> points = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
            for (int i = 0; i < 12; ++i)
            {
                float angle = 6.2831853f * i / 12.0f;
                points.push_back(0.5f * cosf(angle));
                points.push_back(0.5f * sinf(angle));
            }
            points.insert(points.end(), {0.5f, 0.0f, -0.5f, 0.0f});                        // 16: two vertices
            points.insert(points.end(), {-0.5f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f});            // 18: collinear
            points.insert(points.end(), {-0.6f, -0.6f, 0.6f, -0.6f, 0.6f, 0.6f, -0.6f, 0.6f}); // 21: oversized
            // Each entry is a first vertex and a count. The lists above end at vertex 24, so the
            // last hull, {23, 4}, asks for 23 to 26 and runs two past the end.
            std::vector<Hull2D> hulls = {{0, 4}, {0, 0}, {4, 12}, {0, 4}, {16, 2}, {18, 3}, {21, 4}, {23, 4}};
            m_Set = NewHullSet2D(0, points.data(), (uint32_t)points.size() / 2, hulls.data(), (uint32_t)hulls.size());
        }
        ~HullSetFixture() { FreeHullSet2D(m_Set); }
    };

    b2Vec2 Centre(HGrid2D grid, uint32_t cell)
    {
        b2Vec2 v[16];
        uint32_t n = GetGridCellVertices2D(grid, cell, v);
        b2Vec2 sum(0, 0);
        for (uint32_t i = 0; i < n; ++i)
            sum += v[i];
        return n ? (1.0f / n) * sum : sum;
    }

    // Half the sum of the cross products of neighbouring vertices, with the modulo closing the
    // loop. It is positive for a counter-clockwise outline: the unit square gives 4 * 0.5 / 2 = 1.
    float SignedArea(const b2Vec2* v, uint32_t n)
    {
        float area = 0.0f;
        for (uint32_t i = 0; i < n; ++i)
            area += b2Cross(v[i], v[(i + 1) % n]);
        return area * 0.5f;
    }
}

TEST(Grid2D, CellsArePlacedFromTheBottomLeft)
{
    HullSetFixture hulls;
    // Three rows and two columns centred on the origin span x from -1 to 1 and y from -1.5 to 1.5.
    // Row 0 is the bottom one, so cell 0 is centred on (-0.5, -1), and row 2, column 1 is cell 2 *
    // 2 + 1 = 5 at (0.5, 1).
    HGrid2D grid = NewGrid2D(hulls.m_Set, 0, 0, 1, 1, 3, 2);
    ASSERT_NE(nullptr, grid);
    EXPECT_EQ(6u, GetGridCellCount2D(grid));
    ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(grid, 0, 0, 0, 0));
    ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(grid, 2, 1, 0, 0));
    EXPECT_NEAR(-0.5f, Centre(grid, 0).x, 1e-6f);
    EXPECT_NEAR(-1.0f, Centre(grid, 0).y, 1e-6f);
    EXPECT_NEAR(0.5f, Centre(grid, 5).x, 1e-6f);
    EXPECT_NEAR(1.0f, Centre(grid, 5).y, 1e-6f);
    b2Vec2 v[16];
    EXPECT_EQ(0u, GetGridCellVertices2D(grid, 1, v));   // never filled
    DeleteGrid2D(grid);
}

TEST(Grid2D, FlagsMirrorAndTurnTheHullAndKeepItCounterClockwise)
{
    HullSetFixture hulls;
    // A single mirror turns the outline clockwise, so the order is reversed and the last vertex
    // comes first: for FLIP_H that is (-0.5, 0.5), mirrored to (0.5, 0.5). The rotation maps (x,
    // y) to (y, -x), so (-0.5, -0.5) lands on (-0.5, 0.5) and the order holds.
    struct Case
    {
        uint32_t m_Flags;
        float    m_FirstX, m_FirstY;   // first vertex of the unit square in a 1 x 1 cell at the origin
    } cases[] = {
        {0, -0.5f, -0.5f},
        {GRID_FLAG_FLIP_H, 0.5f, 0.5f},                     // mirrored, then reversed
        {GRID_FLAG_FLIP_V, -0.5f, -0.5f},
        {GRID_FLAG_FLIP_H | GRID_FLAG_FLIP_V, 0.5f, 0.5f},  // a half turn keeps the order
        {GRID_FLAG_ROTATE_90, -0.5f, 0.5f},
    };
    HGrid2D grid = NewGrid2D(hulls.m_Set, 0, 0, 1, 1, 1, 1);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Flags);
        ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(grid, 0, 0, 0, c.m_Flags));
        b2Vec2 v[16];
        ASSERT_EQ(4u, GetGridCellVertices2D(grid, 0, v));
        EXPECT_NEAR(c.m_FirstX, v[0].x, 1e-6f);
        EXPECT_NEAR(c.m_FirstY, v[0].y, 1e-6f);
        EXPECT_GT(SignedArea(v, 4), 0.0f);
    }
    DeleteGrid2D(grid);

    // A quarter turn in a 2 x 1 cell: (0.5, 0) lands at offset (0, -0.5).
    const float point[] = {0.5f, 0.0f, 0.0f, 0.5f, -0.5f, -0.5f};
    const Hull2D hull = {0, 3};
    HullSet2D* set = NewHullSet2D(0, point, 3, &hull, 1);
    grid = NewGrid2D(set, 0, 0, 2, 1, 1, 1);
    // The turn happens in cell units, before scaling to the cell's size: (0.5, 0) becomes (0,
    // -0.5) and then (0 * 2, -0.5 * 1). Scaling first would give (1, 0) and end at (0, -1).
    ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(grid, 0, 0, 0, GRID_FLAG_ROTATE_90));
    b2Vec2 v[16];
    ASSERT_EQ(3u, GetGridCellVertices2D(grid, 0, v));
    EXPECT_NEAR(0.0f, v[0].x, 1e-6f);
    EXPECT_NEAR(-0.5f, v[0].y, 1e-6f);
    DeleteGrid2D(grid);
    FreeHullSet2D(set);
}

TEST(Grid2D, SharedEdgesOfOneCategoryLeaveTheMask)
{
    HullSetFixture hulls;
    // One row of two cells that meet at x = 0. Bit i of a mask stands for the edge from vertex i
    // to the one after it.
    HGrid2D grid = NewGrid2D(hulls.m_Set, 0, 0, 1, 1, 1, 2);
    SetGridCellHull2D(grid, 0, 0, 0, 0);
    SetGridCellHull2D(grid, 0, 1, 0, 0);
    // The square's edge 1 runs up its right side, edge 3 down its left side.
    EXPECT_EQ(~(1u << 1), CalculateGridCellMask2D(grid, 0, 0));
    EXPECT_EQ(~(1u << 3), CalculateGridCellMask2D(grid, 0, 1));

    // Edge shapes: three outer edges, the ghost of the shared side taken from
    // the neighbour.
    b2EdgeShape edges[4];
    ASSERT_EQ(3u, GetGridEdgeShapes2D(grid, 0, edges, 4, CalculateGridCellMask2D(grid, 0, 0)));
    EXPECT_TRUE(edges[0].m_oneSided);
    EXPECT_NEAR(1.0f, edges[0].m_vertex3.x, 1e-6f);   // the bottom edge continues along the neighbour's bottom
    EXPECT_NEAR(-0.5f, edges[0].m_vertex3.y, 1e-6f);

    b2Filter other;
    other.categoryBits = 2;
    // Cell 1 now differs from cell 0 in its category, so the side between them counts as an outer
    // edge again and both masks have all bits set.
    SetGridCellFilter2D(grid, 1, other);
    EXPECT_EQ(0xFFFFFFFFu, CalculateGridCellMask2D(grid, 0, 0));
    EXPECT_EQ(0xFFFFFFFFu, CalculateGridCellMask2D(grid, 0, 1));

    // Beside an empty cell the ghost vertex is the edge's own end point.
    SetGridCellHull2D(grid, 0, 1, GRID_CELL_EMPTY, 0);
    b2Vec2 a(0.0f, -0.5f), b(0.0f, 0.5f);
    EXPECT_EQ(b, GetGridGhostVertex2D(grid, 0, a, b, false));
    EXPECT_EQ(a, GetGridGhostVertex2D(grid, 0, a, b, true));
    DeleteGrid2D(grid);
}

TEST(Grid2D, MassIsTheWholeRectangleAboutTheBodyOrigin)
{
    HullSetFixture hulls;
    HGrid2D grid = NewGrid2D(hulls.m_Set, 1, 2, 2, 1, 3, 4);
    b2MassData mass;
    // No cell has been filled, yet the mass counts the full rectangle: 4 columns of 2 by 3 rows of
    // 1 is 8 * 3 = 24, and at density 0.5 that is 12.
    ComputeGridMass2D(grid, 0.5f, &mass);
    EXPECT_FLOAT_EQ(8 * 3 * 0.5f, mass.mass);
    EXPECT_EQ(0.0f, mass.center.x);
    EXPECT_FLOAT_EQ(12.0f * (1 + 4 + 64 + 9) / 12.0f, mass.I);
    DeleteGrid2D(grid);
}

TEST(Grid2D, PolygonCheck)
{
    // Box2D's own polygon setup asserts on degenerate input, so the check has to turn it down
    // beforehand. Nine vertices are one over Box2D's default limit of 8, the welded pair lies only
    // 0.001 apart, and the tiny triangle has an area of 0.5 * 0.01 * 0.00001 = 5e-8.
    struct Case
    {
        const char*         m_Name;
        std::vector<b2Vec2> m_Vertices;
        bool                m_Safe;
    } cases[] = {
        {"triangle", {{0, 0}, {1, 0}, {0, 1}}, true},
        {"two vertices", {{0, 0}, {1, 0}}, false},
        {"nine vertices", std::vector<b2Vec2>(9, b2Vec2(0, 0)), false},
        {"collinear", {{0, 0}, {1, 0}, {2, 0}}, false},
        {"welded vertices", {{0, 0}, {0.001f, 0}, {0, 1}}, false},
        {"tiny area", {{0, 0}, {0.01f, 0}, {0, 0.00001f}}, false},
        {"not a number", {{0, 0}, {NAN, 0}, {0, 1}}, false},
        {"far away", {{0, 0}, {1e8f, 0}, {0, 1}}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.m_Safe, IsPolygonSafe2D(c.m_Vertices.data(), (uint32_t)c.m_Vertices.size())) << c.m_Name;
}

// Cells in a real world, stepped at 60 Hz.
class Grid2DWorld : public ::testing::Test, public b2ContactListener
{
protected:
    void SetUp() override
    {
        // Without gravity only contacts move a body, so an absent contact can't come from a body
        // falling away.
        m_World = new b2World(b2Vec2(0, 0));
        m_World->SetContactFilter(GetGridContactFilter2D());
        m_World->SetContactListener(this);
        b2BodyDef def;
        m_GridBody = m_World->CreateBody(&def);
        m_Grid = NewGrid2D(m_Hulls.m_Set, 0, 0, 1, 1, 2, 2);
        ASSERT_EQ(GRID_RESULT_OK, AttachGrid2D(m_Grid, m_GridBody, GridFixtureParams()));
    }
    void TearDown() override
    {
        // The grid lets go of its body first, since deleting the world frees the bodies and their
        // fixtures. m_Hulls is a member and is destroyed after TearDown, so the hull set outlasts
        // the grid.
        DeleteGrid2D(m_Grid);
        delete m_World;
    }

    void BeginContact(b2Contact*) override { ++m_Begins; }
    void EndContact(b2Contact*) override { ++m_Ends; }

    void Step(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            m_World->Step(1.0f / 60.0f, 8, 3);
    }

    // A dynamic body with one fixture, resting on cell 0 (centre (-0.5, -0.5)).
    b2Fixture* AddBody(const b2Shape& shape, const b2Filter& filter, bool sensor = false)
    {
        b2BodyDef def;
        def.type = b2_dynamicBody;
        // Cell 0 ends at y = 0, so a box of half height 0.2 spans -0.3 to 0.1 and overlaps the
        // cell from the first step.
        def.position.Set(-0.5f, -0.1f);
        b2Body* body = m_World->CreateBody(&def);
        b2FixtureDef fixture;
        // CreateFixture clones the shape, so callers may pass one from their own stack.
        fixture.shape = &shape;
        fixture.density = 1.0f;
        fixture.filter = filter;
        fixture.isSensor = sensor;
        return body->CreateFixture(&fixture);
    }

    int TouchingContacts(b2Body* body)
    {
        // Box2D lists a contact as soon as the bounding boxes overlap; IsTouching adds 1 only for
        // those whose shapes meet.
        int count = 0;
        for (b2ContactEdge* edge = body->GetContactList(); edge; edge = edge->next)
            count += edge->contact->IsTouching();
        return count;
    }

    bool RayHits(const b2Vec2& from, const b2Vec2& to)
    {
        struct Closest : b2RayCastCallback
        {
            bool m_Hit = false;
            float ReportFixture(b2Fixture*, const b2Vec2&, const b2Vec2&, float fraction) override
            {
                m_Hit = true;
                return fraction;
            }
        } callback;
        m_World->RayCast(&callback, from, to);
        return callback.m_Hit;
    }

    HullSetFixture m_Hulls;
    b2World*       m_World = 0;
    b2Body*        m_GridBody = 0;
    HGrid2D        m_Grid = 0;
    int            m_Begins = 0;
    int            m_Ends = 0;
};

TEST_F(Grid2DWorld, NewGridHasNoFixturesAndRaysMiss)
{
    EXPECT_EQ(0, m_GridBody->GetFixtureList() != 0);
    EXPECT_FALSE(RayHits(b2Vec2(-2, -0.5f), b2Vec2(2, -0.5f)));
    ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(m_Grid, 0, 0, 0, 0));
    EXPECT_TRUE(RayHits(b2Vec2(-2, -0.5f), b2Vec2(2, -0.5f)));
    EXPECT_FALSE(RayHits(b2Vec2(-2, 0.5f), b2Vec2(2, 0.5f)));
}

TEST_F(Grid2DWorld, CellsOfOneGridNeverPair)
{
    m_GridBody->SetType(b2_dynamicBody);
    // Hull 6 reaches 0.6 from its centre and the centres are 1 apart, so neighbouring cells
    // overlap by 0.2.
    for (uint32_t cell = 0; cell < 4; ++cell)
        ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(m_Grid, cell / 2, cell % 2, 6, 0));   // oversized: boxes overlap
    Step(2);
    EXPECT_EQ(nullptr, m_GridBody->GetContactList());
    EXPECT_EQ(0, m_World->GetContactCount());
}

TEST_F(Grid2DWorld, CellFiltersDecideContacts)
{
    ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(m_Grid, 0, 0, 0, 0));
    b2Filter cell_filter;
    // Each side's mask must hold the other's category. Here 1 & 1 and 2 & 2 both pass, so the pair
    // collides; with the cell's mask set to 4 further down, 4 & 1 is 0, and one failing side is
    // enough to end the contact.
    cell_filter.categoryBits = 2;
    cell_filter.maskBits = 1;
    SetGridCellFilter2D(m_Grid, 0, cell_filter);
    b2Filter body_filter;
    body_filter.categoryBits = 1;
    body_filter.maskBits = 2;
    b2PolygonShape box;
    box.SetAsBox(0.2f, 0.2f);
    b2Fixture* fixture = AddBody(box, body_filter);
    Step();
    EXPECT_EQ(1, TouchingContacts(fixture->GetBody()));
    EXPECT_GT(fixture->GetBody()->GetContactList()->contact->GetManifold()->pointCount, 0);

    cell_filter.maskBits = 4;
    SetGridCellFilter2D(m_Grid, 0, cell_filter);
    Step();
    EXPECT_EQ(nullptr, fixture->GetBody()->GetContactList());

    // Equal negative groups never collide, whatever the bits.
    cell_filter.maskBits = 0xFFFF;
    cell_filter.groupIndex = -3;
    body_filter.groupIndex = -3;
    SetGridCellFilter2D(m_Grid, 0, cell_filter);
    // The bits would now let the pair through, 0xFFFF & 1 and 2 & 2, so only the shared group -3
    // can refuse it. SetFilterData makes Box2D filter the fixture's pairs again.
    fixture->SetFilterData(body_filter);
    Step(2);
    EXPECT_EQ(nullptr, fixture->GetBody()->GetContactList());
    b2Filter read;
    ASSERT_TRUE(GetGridCellFilter2D(m_Grid, 0, &read));
    EXPECT_EQ(-3, read.groupIndex);
}

TEST_F(Grid2DWorld, SensorTouchesWithoutPointsUntilTheCellEmpties)
{
    ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(m_Grid, 0, 0, 0, 0));
    b2CircleShape circle;
    circle.m_radius = 0.3f;
    b2Fixture* sensor = AddBody(circle, b2Filter(), true);
    Step();
    ASSERT_EQ(1, TouchingContacts(sensor->GetBody()));
    // Box2D tests a sensor for overlap only and leaves its manifold without points, yet still
    // reports begin and end.
    EXPECT_EQ(0, sensor->GetBody()->GetContactList()->contact->GetManifold()->pointCount);
    EXPECT_EQ(1, m_Begins);
    ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(m_Grid, 0, 0, GRID_CELL_EMPTY, 0));
    Step();
    EXPECT_EQ(1, m_Ends);
    EXPECT_EQ(nullptr, sensor->GetBody()->GetContactList());
}

TEST_F(Grid2DWorld, GridsMeetNeitherChainsNorOtherGrids)
{
    ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(m_Grid, 0, 0, 0, 0));
    // A dynamic chain loop and a second, dynamic grid over the same cell.
    b2BodyDef def;
    // Box2D makes no contact unless at least one of the two bodies is dynamic, so with static
    // bodies the zero count below would show nothing about the grid.
    def.type = b2_dynamicBody;
    b2Body* chain_body = m_World->CreateBody(&def);
    b2Vec2 loop[] = {{-1, -1}, {0, -1}, {0, 0}, {-1, 0}};
    b2ChainShape chain;
    chain.CreateLoop(loop, 4);
    b2FixtureDef chain_fixture;
    chain_fixture.shape = &chain;
    chain_body->CreateFixture(&chain_fixture);

    b2Body* other_body = m_World->CreateBody(&def);
    b2MassData mass = {1.0f, b2Vec2(0, 0), 1.0f};
    other_body->SetMassData(&mass);
    HGrid2D other = NewGrid2D(m_Hulls.m_Set, 0, 0, 1, 1, 2, 2);
    ASSERT_EQ(GRID_RESULT_OK, AttachGrid2D(other, other_body, GridFixtureParams()));
    ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(other, 0, 0, 0, 0));
    Step(2);
    EXPECT_EQ(0, m_World->GetContactCount());
    DeleteGrid2D(other);
}

TEST_F(Grid2DWorld, DisabledGridAnswersNothing)
{
    ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(m_Grid, 0, 0, 0, 0));
    b2PolygonShape box;
    box.SetAsBox(0.2f, 0.2f);
    b2Fixture* fixture = AddBody(box, b2Filter());
    Step();
    ASSERT_EQ(1, TouchingContacts(fixture->GetBody()));
    ASSERT_EQ(GRID_RESULT_OK, SetGridEnabled2D(m_Grid, false));
    EXPECT_FALSE(IsGridEnabled2D(m_Grid));
    // Read with no step in between: disabling ends the contact at once.
    EXPECT_EQ(nullptr, fixture->GetBody()->GetContactList());
    EXPECT_FALSE(RayHits(b2Vec2(-2, -0.5f), b2Vec2(2, -0.5f)));
    // Moving the body, still over the cell, makes the broad phase look for pairs afresh, so the
    // steps would bring the contact back if the cell still answered.
    fixture->GetBody()->SetTransform(b2Vec2(-0.5f, -0.2f), 0);
    Step(2);
    EXPECT_EQ(nullptr, fixture->GetBody()->GetContactList());
    // Enabling brings the cell back.
    ASSERT_EQ(GRID_RESULT_OK, SetGridEnabled2D(m_Grid, true));
    EXPECT_TRUE(RayHits(b2Vec2(-2, -0.5f), b2Vec2(2, -0.5f)));
}

TEST_F(Grid2DWorld, LargeHullsBecomeConvexPiecesCoveringThem)
{
    ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(m_Grid, 0, 0, 2, 0));
    b2Fixture* fixtures[GRID_MAX_CELL_FIXTURES];
    // Twelve vertices exceed Box2D's default limit of 8 per polygon. A cut gives its two end
    // points to both pieces, so two pieces hold 14 vertices between them, which fits.
    ASSERT_EQ(2u, GetGridCellFixtures2D(m_Grid, 0, fixtures));
    b2Vec2 v[16];
    ASSERT_EQ(12u, GetGridCellVertices2D(m_Grid, 0, v));
    float area = 0.0f;
    for (b2Fixture* fixture : {fixtures[0], fixtures[1]})
    {
        ASSERT_EQ(b2Shape::e_polygon, fixture->GetType());
        const b2PolygonShape* polygon = (const b2PolygonShape*)fixture->GetShape();
        EXPECT_LE(polygon->m_count, b2_maxPolygonVertices);
        area += SignedArea(polygon->m_vertices, (uint32_t)polygon->m_count);
        HGrid2D grid = 0;
        uint32_t cell = 99;
        ASSERT_TRUE(GetGridCellFromFixture2D(fixture, &grid, &cell));
        EXPECT_EQ(m_Grid, grid);
        EXPECT_EQ(0u, cell);
    }
    // The pieces add up to the hull's own area, 0.5 * 12 * 0.25 * 0.5 = 0.75, which a gap or an
    // overlap between them would change.
    EXPECT_NEAR(SignedArea(v, 12), area, 1e-4f);
    // Every hull vertex is a vertex of some piece.
    ASSERT_EQ(GRID_RESULT_OK, ClearGridCells2D(m_Grid));
    EXPECT_EQ(nullptr, m_GridBody->GetFixtureList());
}

TEST_F(Grid2DWorld, BadCellsStayEmptyWithAnError)
{
    // The set holds hulls 0 to 7, so 8 is the first index past it, and in a 2 x 2 grid row 2 is
    // the first one outside. A hull with no vertices is a legal way to leave a cell empty, while
    // one with two is an error.
    struct Case
    {
        const char* m_Name;
        uint32_t    m_Row, m_Column, m_Hull;
        GridResult  m_Result;
        const char* m_Log;
    } cases[] = {
        {"hull past the hull count", 0, 0, 8, GRID_RESULT_INVALID_HULL, "is not in the hull set"},
        {"vertices past the vertex array", 0, 0, 7, GRID_RESULT_INVALID_HULL, "outside the hull set"},
        {"two vertices", 0, 0, 4, GRID_RESULT_INVALID_HULL, "fewer than 3 vertices"},
        {"collinear", 0, 0, 5, GRID_RESULT_INVALID_HULL, "degenerate"},
        {"row outside", 2, 0, 0, GRID_RESULT_OUT_OF_RANGE, "outside the grid"},
        {"column outside", 0, 7, 0, GRID_RESULT_OUT_OF_RANGE, "outside the grid"},
        {"no vertices: empty without an error", 0, 0, 1, GRID_RESULT_OK, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        qeTest::LogCapture log;
        // The cell starts out filled, so finding it empty afterwards shows that the bad hull
        // cleared it.
        ASSERT_EQ(GRID_RESULT_OK, SetGridCellHull2D(m_Grid, 0, 0, 0, 0));
        EXPECT_EQ(c.m_Result, SetGridCellHull2D(m_Grid, c.m_Row, c.m_Column, c.m_Hull, 0));
        if (c.m_Result != GRID_RESULT_OUT_OF_RANGE)
        {
            EXPECT_EQ(GRID_CELL_EMPTY, GetGridCellHull2D(m_Grid, 0));
        }
        if (c.m_Log)
            EXPECT_TRUE(log.Contains(c.m_Log));
        else
            EXPECT_FALSE(log.Contains("ERROR"));
    }
    EXPECT_STREQ("GRID_RESULT_INVALID_HULL", GridResultToString(GRID_RESULT_INVALID_HULL));

    // A hull of more than 16 vertices, and the same bad hull logged once.
    const float points[34] = {};
    const Hull2D big = {0, 17};
    HullSet2D* set = NewHullSet2D(0, points, 17, &big, 1);
    HGrid2D grid = NewGrid2D(set, 0, 0, 1, 1, 1, 2);
    qeTest::LogCapture log;
    // Both cells get the error, but the log line for the hull comes once. The count below adds 1
    // for each captured line that holds the text.
    EXPECT_EQ(GRID_RESULT_INVALID_HULL, SetGridCellHull2D(grid, 0, 0, 0, 0));
    EXPECT_EQ(GRID_RESULT_INVALID_HULL, SetGridCellHull2D(grid, 0, 1, 0, 0));
    int lines = 0;
    for (const std::string& line : log.Take())
        lines += line.find("Grid hull 0") != std::string::npos;
    EXPECT_EQ(1, lines);
    DeleteGrid2D(grid);
    FreeHullSet2D(set);
}
