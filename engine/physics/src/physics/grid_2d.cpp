// Tile-map grids realised as ordinary Box2D polygon fixtures, one run of
// fixtures per filled cell.
#include <qesdk/physics/grid_2d.h>
#include <qesdk/ylib/log.h>

#include "physics_2d_private.h"

#include <box2d/box2d.h>

#include <math.h>
#include <new>
#include <stdlib.h>
#include <string.h>

namespace qePhysics
{
    // What a cell fixture's user data points at (with bit 0 set).
    struct GridCellTag
    {
        // The tags stand in one array that does not move while the grid lives, so fixtures can
        // keep pointing at them while cells change.
        Grid2D*  m_Grid;
        // Row times column count plus column, the index used for the per-cell arrays.
        uint32_t m_Cell;
    };

    // The cells' hulls, flags and filters are the lasting state, and the fixtures are made from
    // them. A cell has fixtures only while the grid has a body and is enabled; attaching, enabling
    // and setting a cell build them again. The per-cell arrays are allocated once, in row order,
    // and belong to the grid.
    struct Grid2D
    {
        // Not owned. Cells store indices into it and their vertices are read from it anew each
        // time, so it must outlive the grid and keep its hulls in place.
        const HullSet2D*  m_HullSet;
        // The middle of the whole grid in the body's coordinates, not a corner.
        b2Vec2            m_Position;
        float             m_CellWidth;
        float             m_CellHeight;
        // Neither count is 0, and their product is at most 0x1000000; NewGrid2D refuses other
        // sizes.
        uint32_t          m_RowCount;
        uint32_t          m_ColumnCount;
        uint32_t*         m_Cells;       // hull index per cell, GRID_CELL_EMPTY when empty
        uint8_t*          m_CellFlags;
        // Kept for empty cells and without a body too, and given to the fixtures whenever they are
        // made.
        b2Filter*         m_Filters;
        GridCellTag*      m_Tags;
        b2Fixture**       m_Fixtures;    // GRID_MAX_CELL_FIXTURES per cell, null past the used ones
        uint8_t*          m_HullLogged;  // one byte per hull: its failure was logged
        // Not owned; null while the grid is detached.
        b2Body*           m_Body;
        // Copied at the last attach, for cells that are filled or enabled later.
        GridFixtureParams m_FixtureParams;
        bool              m_Enabled;
    };

    // Looked up by the negated result, so the order here must follow the enum's values downwards
    // from 0.
    static const char* const RESULT_TEXTS[] = {
        "GRID_RESULT_OK",
        "GRID_RESULT_OUT_OF_RANGE",
        "GRID_RESULT_INVALID_HULL",
        "GRID_RESULT_LOCKED",
        "GRID_RESULT_OUT_OF_MEMORY",
    };

    const char* GridResultToString(GridResult result)
    {
        // A result of -2 picks entry 2. A positive result gives a negative index and ends up as
        // unknown, like one past the end.
        int index = -(int)result;
        if (index < 0 || index >= (int)(sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0])))
            return "GRID_RESULT_UNKNOWN";
        return RESULT_TEXTS[index];
    }

    GridFixtureParams::GridFixtureParams()
    : m_Friction(0.5f)
    , m_Restitution(0.0f)
    , m_RestitutionThreshold(1.0f)
    , m_Sensor(false)
    {
    }

    static uint32_t CellCount(const Grid2D* grid)
    {
        // Fits 32 bits because of the limit on the cell count in NewGrid2D.
        return grid->m_RowCount * grid->m_ColumnCount;
    }

    static bool IsLocked(const Grid2D* grid)
    {
        // Box2D does not allow fixtures to be created or destroyed while its world is stepping. A
        // detached grid has no fixtures, so it counts as unlocked.
        return grid->m_Body && grid->m_Body->GetWorld()->IsLocked();
    }

    // Hull index, vertex run and size checked against the hull set.
    static bool IsHullInSet(const HullSet2D* hull_set, uint32_t hull)
    {
        if (!hull_set || hull >= hull_set->m_HullCount || !hull_set->m_Hulls)
            return false;
        const Hull2D& h = hull_set->m_Hulls[hull];
        // A hull that starts at vertex 12 and has 4 needs a set of at least 16 points. An empty
        // hull passes even without a point array, since nothing is read for it.
        return h.m_Count <= MAX_HULL_VERTICES && (uint32_t)h.m_Index + h.m_Count <= hull_set->m_PointCount &&
               (h.m_Count == 0 || hull_set->m_Points);
    }

    // The cell's hull placed in the cell; valid hulls only.
    static uint32_t PlaceCell(const Grid2D* grid, uint32_t cell, uint32_t hull, uint32_t flags, b2Vec2* out)
    {
        // No bounds are checked here: the hull must have passed IsHullInSet, and out needs room
        // for MAX_HULL_VERTICES.
        const Hull2D& h = grid->m_HullSet->m_Hulls[hull];
        float w = grid->m_CellWidth;
        float hh = grid->m_CellHeight;
        uint32_t column = cell % grid->m_ColumnCount;
        uint32_t row = cell / grid->m_ColumnCount;
        // The grid is centred on its position. With 4 columns of width 2, column 0 has its middle
        // at 0 - 4 + 1 = -3 and column 3 at 6 - 4 + 1 = 3.
        float cx = column * w - grid->m_ColumnCount * w * 0.5f + w * 0.5f + grid->m_Position.x;
        float cy = row * hh - grid->m_RowCount * hh * 0.5f + hh * 0.5f + grid->m_Position.y;
        float sx = (flags & GRID_FLAG_FLIP_H) ? -1.0f : 1.0f;
        float sy = (flags & GRID_FLAG_FLIP_V) ? -1.0f : 1.0f;
        // Points are stored as x, y pairs, hence the factor 2. They are in cell units from the
        // cell's middle, so 0.5 lies on the cell's border.
        const float* points = grid->m_HullSet->m_Points + 2 * (size_t)h.m_Index;
        for (uint32_t i = 0; i < h.m_Count; ++i)
        {
            float vx = points[2 * i];
            float vy = points[2 * i + 1];
            // The mirrors act first and the clockwise quarter turn after them, which is why sy
            // goes with the new x and sx with the new y. The point (0.5, 0.25) goes to (0.25,
            // -0.5), and with a horizontal flip to (0.25, 0.5).
            if (flags & GRID_FLAG_ROTATE_90)
                out[i].Set(cx + sy * w * vy, cy + sx * hh * -vx);
            else
                out[i].Set(cx + sx * w * vx, cy + sy * hh * vy);
        }
        // One mirror turns the order clockwise: reverse it back.
        if (((flags & GRID_FLAG_FLIP_H) != 0) != ((flags & GRID_FLAG_FLIP_V) != 0))
        {
            // Two mirrors make a half turn, which keeps the order, as the quarter turn does. Edge
            // numbers, such as the bits of CalculateGridCellMask2D, count in the order after this
            // reversal. The test for 0 keeps the subtraction from wrapping.
            for (uint32_t i = 0, j = h.m_Count ? h.m_Count - 1 : 0; i < j; ++i, --j)
            {
                b2Vec2 t = out[i];
                out[i] = out[j];
                out[j] = t;
            }
        }
        return h.m_Count;
    }

    // Tests beforehand what b2PolygonShape::Set would answer with an assertion, so that a bad hull
    // becomes an error result and does not stop the program.
    bool IsPolygonSafe2D(const b2Vec2* vertices, uint32_t count)
    {
        if (count < 3 || count > b2_maxPolygonVertices)
            return false;
        // Box2D merges vertices that are closer than half its linear slop, and a merged pair could
        // leave too few of them.
        const float min_distance = 0.5f * b2_linearSlop;
        for (uint32_t i = 0; i < count; ++i)
        {
            // Far beyond any tile map; float steps there exceed the slop.
            const float max_coordinate = 1.0e7f;
            // Written as "not within" because comparisons with NaN are false; NaN is refused this
            // way together with infinity.
            if (!(fabsf(vertices[i].x) <= max_coordinate) || !(fabsf(vertices[i].y) <= max_coordinate))
                return false;
            for (uint32_t j = i + 1; j < count; ++j)
            {
                if (b2DistanceSquared(vertices[i], vertices[j]) < min_distance * min_distance)
                    return false;
            }
        }
        // The polygon shape keeps the convex hull of the vertices, found by
        // gift wrapping from the right-most one (the lowest of equals): in
        // float arithmetic, points far out or nearly on a line may leave
        // fewer than 3 hull vertices, which the shape refuses with an
        // assertion. The same walk here, then the area over the hull.
        uint32_t first = 0;
        for (uint32_t i = 1; i < count; ++i)
        {
            if (vertices[i].x > vertices[first].x || (vertices[i].x == vertices[first].x && vertices[i].y < vertices[first].y))
                first = i;
        }
        b2Vec2 hull[b2_maxPolygonVertices];
        uint32_t hull_count = 0;
        uint32_t at = first;
        for (;;)
        {
            // Rounding may keep the walk from returning to its first vertex. The full array ends
            // it then, and the polygon is refused.
            if (hull_count == b2_maxPolygonVertices)
                return false;
            hull[hull_count] = vertices[at];
            uint32_t next = 0;
            for (uint32_t j = 1; j < count; ++j)
            {
                // A vertex cannot follow itself, so the next one becomes the candidate without
                // being measured.
                if (next == at)
                {
                    next = j;
                    continue;
                }
                b2Vec2 r = vertices[next] - hull[hull_count];
                b2Vec2 v = vertices[j] - hull[hull_count];
                float c = b2Cross(r, v);
                // A negative cross product means that j lies further out than next, for a
                // counter-clockwise walk. From (1, 0) with next at (0, 0), the point (1, 1) gives
                // -1 * 1 - 0 * 0 = -1 and takes over. Of points on one line the farthest wins, so
                // points inside an edge drop out.
                if (c < 0.0f || (c == 0.0f && v.LengthSquared() > r.LengthSquared()))
                    next = j;
            }
            ++hull_count;
            at = next;
            if (at == first)
                break;
        }
        if (hull_count < 3)
            return false;
        // The area over the hull, fanned from its first vertex.
        float area = 0.0f;
        for (uint32_t i = 0; i < hull_count; ++i)
        {
            // The first and last terms are zero, as one of their sides has no length. A unit
            // square adds up 0 + 0.5 + 0.5 + 0 = 1.
            b2Vec2 e1 = hull[i] - hull[0];
            b2Vec2 e2 = hull[i + 1 < hull_count ? i + 1 : 0] - hull[0];
            area += 0.5f * b2Cross(e1, e2);
        }
        // Three hull vertices may still form a mere sliver, and the shape divides by the area to
        // find its centroid.
        return area > 1.1920929e-7f;
    }

    // The fan pieces of a polygon: first vertex, then runs of up to
    // b2_maxPolygonVertices - 1 vertices sharing their end points. Returns
    // the piece count; each piece's start and size go to starts/sizes.
    static uint32_t FanPieces(uint32_t count, uint32_t* starts, uint32_t* sizes)
    {
        // One polygon can take these vertices as they are, the first included, so there is nothing
        // to share.
        if (count <= b2_maxPolygonVertices)
        {
            starts[0] = 0;
            sizes[0] = count;
            return 1;
        }
        uint32_t pieces = 0;
        uint32_t next = 1;
        while (next + 1 < count && pieces < GRID_MAX_CELL_FIXTURES)
        {
            // With 8 vertices to a polygon, a hull of 16 gives runs from vertex 1, 7 and 13 with
            // sizes 8, 8 and 4. These hold 6 + 6 + 2 = 14 triangles, as many as the whole hull.
            uint32_t run = count - next;
            if (run > b2_maxPolygonVertices - 1)
                run = b2_maxPolygonVertices - 1;
            starts[pieces] = next;
            sizes[pieces] = run + 1;   // with the first vertex
            ++pieces;
            // The next run begins at this one's last vertex. Both pieces then have the line from
            // there to vertex 0 as an edge, and no gap opens between them.
            next += run - 1;
        }
        return pieces;
    }

    static_assert(GRID_PIECE_VERTICES == b2_maxPolygonVertices, "pieces hold one Box2D polygon");

    uint32_t CutPolygon2D(const b2Vec2* vertices, uint32_t count, b2Vec2 pieces[GRID_MAX_CELL_FIXTURES][GRID_PIECE_VERTICES],
                          uint32_t* sizes)
    {
        // The cut gives convex pieces for a convex polygon only, and convexity is not tested here.
        // Counts that cannot be cut give 0 pieces.
        if (count < 3 || count > MAX_HULL_VERTICES)
            return 0;
        uint32_t starts[GRID_MAX_CELL_FIXTURES];
        uint32_t piece_count = FanPieces(count, starts, sizes);
        for (uint32_t p = 0; p < piece_count; ++p)
        {
            uint32_t n = 0;
            // With several pieces the runs start at vertex 1 or later, so the shared first vertex
            // has to be put in front. A single piece already starts with it.
            if (piece_count > 1)
                pieces[p][n++] = vertices[0];
            for (uint32_t i = 0; n < sizes[p]; ++i)
                pieces[p][n++] = vertices[starts[p] + i];
        }
        return piece_count;
    }

    // The convex pieces of a cell's placed hull; 0 pieces for fewer than 3 vertices.
    static uint32_t BuildPieces(const Grid2D* grid, uint32_t cell, uint32_t hull, uint32_t flags,
                                b2Vec2 pieces[GRID_MAX_CELL_FIXTURES][b2_maxPolygonVertices], uint32_t* sizes)
    {
        // The array has a fixed size, so the hull must have passed IsHullInSet before.
        b2Vec2 placed[MAX_HULL_VERTICES];
        uint32_t count = PlaceCell(grid, cell, hull, flags, placed);
        return CutPolygon2D(placed, count, pieces, sizes);
    }

    static void LogBadHull(Grid2D* grid, uint32_t hull, const char* why)
    {
        // A map may use one hull in thousands of cells, so each hull is reported once, with the
        // first reason met. The index is tested because the array has one byte per hull in the
        // set.
        if (grid->m_HullLogged && hull < grid->m_HullSet->m_HullCount)
        {
            if (grid->m_HullLogged[hull])
                return;
            grid->m_HullLogged[hull] = 1;
        }
        qeLogError("Grid hull %u cannot be a cell: %s.", hull, why);
    }

    // Box2D finds a fixture to destroy by walking the body's list from the
    // newest; destroying newest first keeps each search at the list head.
    static void DestroyCellFixtures(Grid2D* grid, uint32_t cell)
    {
        b2Fixture** fixtures = grid->m_Fixtures + (size_t)cell * GRID_MAX_CELL_FIXTURES;
        // Counts down to 0 with an unsigned index: the test comes before the decrement takes
        // effect in the body.
        for (uint32_t i = GRID_MAX_CELL_FIXTURES; i-- > 0;)
        {
            if (fixtures[i])
            {
                NoteBodyChange2D(grid->m_Body, BODY_CHANGE_2D_FIXTURES);
                grid->m_Body->DestroyFixture(fixtures[i]);
            }
            // An empty slot keeps a later call from destroying the same fixture twice.
            fixtures[i] = 0;
        }
    }

    static void DestroyAllCellFixtures(Grid2D* grid)
    {
        // Attaching makes the cells' fixtures in rising order, so the last cell has the newest
        // ones. Cells changed since then may be out of this order, which costs time but does no
        // harm.
        for (uint32_t i = CellCount(grid); i-- > 0;)
            DestroyCellFixtures(grid, i);
    }

    // The cell's fixtures, when the grid is attached, enabled and the cell
    // filled. The hull was checked when it was set.
    static void CreateCellFixtures(Grid2D* grid, uint32_t cell)
    {
        uint32_t hull = grid->m_Cells[cell];
        // The slots are overwritten further down, so callers first destroy what the cell had.
        if (!grid->m_Body || !grid->m_Enabled || hull == GRID_CELL_EMPTY)
            return;
        b2Vec2 pieces[GRID_MAX_CELL_FIXTURES][b2_maxPolygonVertices];
        uint32_t sizes[GRID_MAX_CELL_FIXTURES];
        uint32_t piece_count = BuildPieces(grid, cell, hull, grid->m_CellFlags[cell], pieces, sizes);

        b2FixtureDef def;
        def.friction = grid->m_FixtureParams.m_Friction;
        def.restitution = grid->m_FixtureParams.m_Restitution;
        def.restitutionThreshold = grid->m_FixtureParams.m_RestitutionThreshold;
        def.isSensor = grid->m_FixtureParams.m_Sensor;
        // The cells bring no mass of their own to the body; ComputeGridMass2D works from the
        // grid's whole rectangle instead.
        def.density = 0.0f;
        def.filter = grid->m_Filters[cell];
        // Tags contain a pointer and so lie at even addresses, which leaves bit 0 free as the mark
        // of a cell fixture. GetGridCellFromFixture2D tests and removes it.
        def.userData.pointer = (uintptr_t)&grid->m_Tags[cell] | 1u;
        b2Fixture** fixtures = grid->m_Fixtures + (size_t)cell * GRID_MAX_CELL_FIXTURES;
        for (uint32_t p = 0; p < piece_count; ++p)
        {
            b2PolygonShape polygon;
            polygon.Set(pieces[p], (int32)sizes[p]);
            // Replaces the radius set by the shape's constructor. It has to happen before
            // CreateFixture, which clones the shape; the clone is also why a local shape is
            // enough.
            polygon.m_radius = GRID_RADIUS;
            def.shape = &polygon;
            fixtures[p] = grid->m_Body->CreateFixture(&def);
        }
        if (piece_count)
            NoteBodyChange2D(grid->m_Body, BODY_CHANGE_2D_FIXTURES);
    }

    // Checks a hull for a cell; GRID_RESULT_OK when it can become fixtures.
    static GridResult CheckCellHull(Grid2D* grid, uint32_t cell, uint32_t hull, uint32_t flags)
    {
        if (!IsHullInSet(grid->m_HullSet, hull))
        {
            // A hull in the set with a bad vertex run is logged once through its byte. An index
            // beyond the set has no byte and is logged each time.
            if (grid->m_HullSet && hull < grid->m_HullSet->m_HullCount)
                LogBadHull(grid, hull, "its vertices lie outside the hull set or number more than 16");
            else
                qeLogError("Grid hull %u is not in the hull set (%u hulls).", hull, grid->m_HullSet ? grid->m_HullSet->m_HullCount : 0);
            return GRID_RESULT_INVALID_HULL;
        }
        // This has to come before the cutting, which returns 0 pieces for an empty hull too and
        // would have it refused.
        if (grid->m_HullSet->m_Hulls[hull].m_Count == 0)
            return GRID_RESULT_OK;   // an empty hull leaves the cell empty, as asked
        b2Vec2 pieces[GRID_MAX_CELL_FIXTURES][b2_maxPolygonVertices];
        uint32_t sizes[GRID_MAX_CELL_FIXTURES];
        // The hull is tested as placed, with the cell's size, position and flags, because these
        // decide how far apart the vertices end up in floats. A hull that fits one cell may
        // therefore fail in another.
        uint32_t piece_count = BuildPieces(grid, cell, hull, flags, pieces, sizes);
        if (piece_count == 0)
        {
            LogBadHull(grid, hull, "it has fewer than 3 vertices");
            return GRID_RESULT_INVALID_HULL;
        }
        // One bad piece refuses the whole hull, so a cell does not end up with part of its
        // polygon.
        for (uint32_t p = 0; p < piece_count; ++p)
        {
            if (!IsPolygonSafe2D(pieces[p], sizes[p]))
            {
                LogBadHull(grid, hull, "its polygon is degenerate");
                return GRID_RESULT_INVALID_HULL;
            }
        }
        return GRID_RESULT_OK;
    }

    HGrid2D NewGrid2D(const HullSet2D* hull_set, float position_x, float position_y, float cell_width, float cell_height,
                      uint32_t row_count, uint32_t column_count)
    {
        // Multiplied in 64 bits: 65537 rows of 65536 columns would wrap to 65536 cells in 32 bits
        // and pass the test.
        uint64_t cells = (uint64_t)row_count * column_count;
        if (cells == 0 || cells > 0x1000000)
        {
            qeLogError("A grid of %u rows and %u columns cannot be made.", row_count, column_count);
            return 0;
        }
        // The empty parentheses zero the members first. The pointers are then null, and
        // DeleteGrid2D can clean up after any allocation below that fails.
        Grid2D* grid = new (std::nothrow) Grid2D();
        if (!grid)
            return 0;
        grid->m_HullSet = hull_set;
        grid->m_Position.Set(position_x, position_y);
        grid->m_CellWidth = cell_width;
        grid->m_CellHeight = cell_height;
        grid->m_RowCount = row_count;
        grid->m_ColumnCount = column_count;
        grid->m_Enabled = true;
        grid->m_Cells = (uint32_t*)malloc(sizeof(uint32_t) * cells);
        grid->m_CellFlags = (uint8_t*)calloc(cells, 1);
        grid->m_Filters = (b2Filter*)malloc(sizeof(b2Filter) * cells);
        grid->m_Tags = (GridCellTag*)malloc(sizeof(GridCellTag) * cells);
        grid->m_Fixtures = (b2Fixture**)calloc(cells * GRID_MAX_CELL_FIXTURES, sizeof(b2Fixture*));
        uint32_t hull_count = hull_set ? hull_set->m_HullCount : 0;
        // Without hulls no bytes are requested, and the null pointer must not count as a failure;
        // hence the test of hull_count below.
        grid->m_HullLogged = hull_count ? (uint8_t*)calloc(hull_count, 1) : 0;
        if (!grid->m_Cells || !grid->m_CellFlags || !grid->m_Filters || !grid->m_Tags || !grid->m_Fixtures ||
            (hull_count && !grid->m_HullLogged))
        {
            DeleteGrid2D(grid);
            return 0;
        }
        // Fills each index with 0xFFFFFFFF, which relies on GRID_CELL_EMPTY having all its bits
        // set.
        memset(grid->m_Cells, 0xff, sizeof(uint32_t) * cells);
        for (uint32_t i = 0; i < cells; ++i)
        {
            // The memory from malloc is raw, so the constructor is run in place to give each cell
            // Box2D's default filter.
            new (&grid->m_Filters[i]) b2Filter();
            grid->m_Tags[i].m_Grid = grid;
            grid->m_Tags[i].m_Cell = i;
        }
        return grid;
    }

    void DeleteGrid2D(HGrid2D grid)
    {
        if (!grid)
            return;
        // The fixtures go first because their user data points into the tags freed below. A body
        // that is still attached must therefore still exist, and its world must not be stepping.
        if (grid->m_Body && grid->m_Fixtures)
            DestroyAllCellFixtures(grid);
        free(grid->m_Cells);
        free(grid->m_CellFlags);
        free(grid->m_Filters);
        free(grid->m_Tags);
        free(grid->m_Fixtures);
        free(grid->m_HullLogged);
        delete grid;
    }

    GridResult AttachGrid2D(HGrid2D grid, b2Body* body, const GridFixtureParams& params)
    {
        if (body && body->GetWorld()->IsLocked())
            return GRID_RESULT_LOCKED;
        // The old fixtures must go while m_Body still names the body they belong to. A null body
        // only detaches: the loop below then creates nothing, and the cells keep their contents.
        if (grid->m_Body)
            DestroyAllCellFixtures(grid);
        grid->m_Body = body;
        grid->m_FixtureParams = params;
        for (uint32_t i = 0; i < CellCount(grid); ++i)
            CreateCellFixtures(grid, i);
        return GRID_RESULT_OK;
    }

    GridResult SetGridCellHull2D(HGrid2D grid, uint32_t row, uint32_t column, uint32_t hull, uint32_t flags)
    {
        if (row >= grid->m_RowCount || column >= grid->m_ColumnCount)
        {
            qeLogError("Grid cell (%u, %u) is outside the grid of %u rows and %u columns.", row, column, grid->m_RowCount,
                       grid->m_ColumnCount);
            return GRID_RESULT_OUT_OF_RANGE;
        }
        if (IsLocked(grid))
            return GRID_RESULT_LOCKED;
        uint32_t cell = row * grid->m_ColumnCount + column;
        // Other bits are dropped before the flags are used and stored in a byte.
        flags &= GRID_FLAG_FLIP_H | GRID_FLAG_FLIP_V | GRID_FLAG_ROTATE_90;
        GridResult result = GRID_RESULT_OK;
        if (hull != GRID_CELL_EMPTY)
        {
            result = CheckCellHull(grid, cell, hull, flags);
            // A refused hull empties the cell just as an empty one does. The old contents are lost
            // even when an error is returned.
            if (result != GRID_RESULT_OK || grid->m_HullSet->m_Hulls[hull].m_Count == 0)
                hull = GRID_CELL_EMPTY;
        }
        // The slots must be free before CreateCellFixtures fills them again.
        if (grid->m_Body)
            DestroyCellFixtures(grid, cell);
        grid->m_Cells[cell] = hull;
        grid->m_CellFlags[cell] = hull == GRID_CELL_EMPTY ? 0 : (uint8_t)flags;
        // On a detached or disabled grid this does nothing, and the stored hull waits for the
        // attach or the enabling.
        CreateCellFixtures(grid, cell);
        return result;
    }

    GridResult ClearGridCells2D(HGrid2D grid)
    {
        if (IsLocked(grid))
            return GRID_RESULT_LOCKED;
        if (grid->m_Body)
            DestroyAllCellFixtures(grid);
        // The filters are left as they are, so a cell filled again later gets the filter it had.
        for (uint32_t i = 0; i < CellCount(grid); ++i)
        {
            grid->m_Cells[i] = GRID_CELL_EMPTY;
            grid->m_CellFlags[i] = 0;
        }
        return GRID_RESULT_OK;
    }

    GridResult SetGridEnabled2D(HGrid2D grid, bool enabled)
    {
        // Asking for the present state succeeds even during a step, as nothing has to change.
        if (grid->m_Enabled == enabled)
            return GRID_RESULT_OK;
        if (IsLocked(grid))
            return GRID_RESULT_LOCKED;
        // Set before the loop below, because CreateCellFixtures makes nothing while the grid is
        // disabled. The cells keep their hulls meanwhile, which is what enabling rebuilds from.
        grid->m_Enabled = enabled;
        if (!enabled && grid->m_Body)
            DestroyAllCellFixtures(grid);
        for (uint32_t i = 0; enabled && i < CellCount(grid); ++i)
            CreateCellFixtures(grid, i);
        return GRID_RESULT_OK;
    }

    GridResult SetGridCellFilter2D(HGrid2D grid, uint32_t cell, const b2Filter& filter)
    {
        if (cell >= CellCount(grid))
        {
            qeLogError("Grid cell %u is outside the grid of %u cells.", cell, CellCount(grid));
            return GRID_RESULT_OUT_OF_RANGE;
        }
        // Stored even when the cell has no fixtures yet. The world's lock is not tested, as no
        // fixture is made or destroyed here.
        grid->m_Filters[cell] = filter;
        b2Fixture** fixtures = grid->m_Fixtures + (size_t)cell * GRID_MAX_CELL_FIXTURES;
        for (uint32_t i = 0; i < GRID_MAX_CELL_FIXTURES; ++i)
        {
            if (fixtures[i])
            {
                fixtures[i]->SetFilterData(filter);
                NoteBodyChange2D(grid->m_Body, BODY_CHANGE_2D_FIXTURES);
            }
        }
        return GRID_RESULT_OK;
    }

    bool GetGridCellFilter2D(HGrid2D grid, uint32_t cell, b2Filter* filter)
    {
        if (cell >= CellCount(grid))
            return false;
        *filter = grid->m_Filters[cell];
        return true;
    }

    uint32_t GetGridCellCount2D(HGrid2D grid)
    {
        return CellCount(grid);
    }

    bool IsGridEnabled2D(HGrid2D grid)
    {
        return grid->m_Enabled;
    }

    uint32_t GetGridCellHull2D(HGrid2D grid, uint32_t cell)
    {
        // A cell outside the grid gives the same answer as an empty one.
        return cell < CellCount(grid) ? grid->m_Cells[cell] : GRID_CELL_EMPTY;
    }

    uint32_t GetGridCellFixtures2D(HGrid2D grid, uint32_t cell, b2Fixture** fixtures)
    {
        if (cell >= CellCount(grid))
            return 0;
        // The caller's array needs room for GRID_MAX_CELL_FIXTURES entries. Gaps in the slots are
        // closed in the copy.
        uint32_t count = 0;
        b2Fixture** cell_fixtures = grid->m_Fixtures + (size_t)cell * GRID_MAX_CELL_FIXTURES;
        for (uint32_t i = 0; i < GRID_MAX_CELL_FIXTURES; ++i)
        {
            if (cell_fixtures[i])
                fixtures[count++] = cell_fixtures[i];
        }
        return count;
    }

    void ForgetGridCellFixture2D(HGrid2D grid, uint32_t cell, const b2Fixture* fixture)
    {
        if (cell >= CellCount(grid))
            return;
        b2Fixture** fixtures = grid->m_Fixtures + (size_t)cell * GRID_MAX_CELL_FIXTURES;
        for (uint32_t i = 0; i < GRID_MAX_CELL_FIXTURES; ++i)
        {
            // Drops the pointer without destroying the fixture, so that DestroyCellFixtures does
            // not touch one that is already gone. The cell keeps its hull, and the next rebuild
            // makes the fixture again.
            if (fixtures[i] == fixture)
                fixtures[i] = 0;
        }
    }

    bool GetGridCellFromFixture2D(const b2Fixture* fixture, HGrid2D* grid, uint32_t* cell)
    {
        // The cast is needed because Box2D's GetUserData is not a const method; the fixture is
        // only read.
        uintptr_t pointer = const_cast<b2Fixture*>(fixture)->GetUserData().pointer;
        // Other fixtures in the same world must keep bit 0 of their user data clear, or they would
        // be taken for cells. The outputs are left untouched for them.
        if (!(pointer & 1u))
            return false;
        const GridCellTag* tag = (const GridCellTag*)(pointer & ~(uintptr_t)1u);
        *grid = tag->m_Grid;
        *cell = tag->m_Cell;
        return true;
    }

    uint32_t GetGridCellVertices2D(HGrid2D grid, uint32_t cell, b2Vec2* vertices)
    {
        // Worked out from the stored cell, so no body is needed. A disabled grid has no vertices,
        // and with it the masks, ghost vertices and edges below find no neighbours either.
        if (!grid->m_Enabled || cell >= CellCount(grid) || grid->m_Cells[cell] == GRID_CELL_EMPTY)
            return 0;
        return PlaceCell(grid, cell, grid->m_Cells[cell], grid->m_CellFlags[cell], vertices);
    }

    uint32_t CalculateGridCellMask2D(HGrid2D grid, uint32_t row, uint32_t column)
    {
        // Bit i stands for the edge from vertex i to the next one and stays set while the edge is
        // on the outside. Bits without an edge stay set too, as does the whole mask for an empty
        // cell or one outside the grid.
        uint32_t mask = 0xFFFFFFFF;
        if (row >= grid->m_RowCount || column >= grid->m_ColumnCount)
            return mask;
        uint32_t cell = row * grid->m_ColumnCount + column;
        b2Vec2 a[MAX_HULL_VERTICES];
        uint32_t n = GetGridCellVertices2D(grid, cell, a);
        if (n == 0)
            return mask;
        uint16_t category = grid->m_Filters[cell].categoryBits;
        const int32_t offsets[4][2] = {{0, 1}, {1, 0}, {0, -1}, {-1, 0}};
        // One hundredth of the longer cell side, squared to save the roots: cells of 32 let
        // corners differ by 0.32, which is 0.1024 squared.
        float tolerance = b2Max(grid->m_CellWidth, grid->m_CellHeight) * 0.01f;
        float tolerance2 = tolerance * tolerance;
        for (const int32_t* offset : offsets)
        {
            // Signed and wider than the counts, so that row 0 minus 1 is -1 and not a huge index.
            int64_t r = (int64_t)row + offset[0];
            int64_t c = (int64_t)column + offset[1];
            if (r < 0 || c < 0 || r >= grid->m_RowCount || c >= grid->m_ColumnCount)
                continue;
            uint32_t other = (uint32_t)r * grid->m_ColumnCount + (uint32_t)c;
            // A border between categories stays, since something may collide with one of them and
            // not the other.
            if (grid->m_Filters[other].categoryBits != category)
                continue;
            b2Vec2 b[MAX_HULL_VERTICES];
            uint32_t m = GetGridCellVertices2D(grid, other, b);
            for (uint32_t i = 0; i < n && i < 32; ++i)
            {
                const b2Vec2& a0 = a[i];
                const b2Vec2& a1 = a[(i + 1) % n];
                for (uint32_t j = 0; j < m; ++j)
                {
                    // Both cells run counter-clockwise, so a shared side is passed in opposite
                    // directions: the end of this edge meets the start of the other and the
                    // reverse. An edge covered just in part does not match and stays.
                    if (b2DistanceSquared(a1, b[j]) < tolerance2 && b2DistanceSquared(a0, b[(j + 1) % m]) < tolerance2)
                    {
                        mask &= ~(1u << i);
                        break;
                    }
                }
            }
        }
        return mask;
    }

    b2Vec2 GetGridGhostVertex2D(HGrid2D grid, uint32_t cell, const b2Vec2& a, const b2Vec2& b, bool previous_side)
    {
        // With no neighbour across the edge the edge's own far end stands in.
        b2Vec2 fallback = previous_side ? a : b;
        if (cell >= CellCount(grid))
            return fallback;
        // The cell runs counter-clockwise, so the outside is to the right of the edge. An edge
        // going up looks for a neighbour in the next column, one going left in the next row.
        // Slanted edges count as upright when they rise at least as much as they run.
        b2Vec2 d = b - a;
        int64_t row = cell / grid->m_ColumnCount;
        int64_t column = cell % grid->m_ColumnCount;
        if (fabsf(d.y) >= fabsf(d.x))
            column += d.y >= 0.0f ? 1 : -1;
        else
            row += d.x <= 0.0f ? 1 : -1;
        if (row < 0 || column < 0 || row >= grid->m_RowCount || column >= grid->m_ColumnCount)
            return fallback;
        b2Vec2 u[MAX_HULL_VERTICES];
        uint32_t m = GetGridCellVertices2D(grid, (uint32_t)row * grid->m_ColumnCount + (uint32_t)column, u);
        if (m == 0)
            return fallback;
        // The end of the edge where the outline passes over into the neighbour.
        const b2Vec2& target = previous_side ? b : a;
        uint32_t nearest = 0;
        float best = b2DistanceSquared(u[0], target);
        for (uint32_t i = 1; i < m; ++i)
        {
            float distance = b2DistanceSquared(u[i], target);
            if (distance < best)
            {
                best = distance;
                nearest = i;
            }
        }
        // Steps on along the neighbour's outline, away from the shared corner. Take unit squares
        // side by side: the left one's top edge starts at (1, 1), and the right one's vertex
        // before that corner is (2, 1). The ghost vertex then lies on the same straight line.
        // Adding m - 1 steps back without going below 0.
        return previous_side ? u[(nearest + m - 1) % m] : u[(nearest + 1) % m];
    }

    uint32_t GetGridEdgeShapes2D(HGrid2D grid, uint32_t cell, b2EdgeShape* edges, uint32_t capacity, uint32_t mask)
    {
        b2Vec2 v[MAX_HULL_VERTICES];
        uint32_t n = GetGridCellVertices2D(grid, cell, v);
        uint32_t written = 0;
        for (uint32_t i = 0; i < n && i < capacity && i < 32; ++i)
        {
            if (!(mask & (1u << i)))
                continue;
            const b2Vec2& v_prev = v[(i + n - 1) % n];
            const b2Vec2& v1 = v[i];
            const b2Vec2& v2 = v[(i + 1) % n];
            const b2Vec2& v_next = v[(i + 2) % n];
            uint32_t prev_bit = (i + n - 1) % n;
            uint32_t next_bit = (i + 1) % n;
            // When the edge before or after is on the outside too, the outline goes on within this
            // cell and its own vertex serves. Otherwise that edge is covered, and the outline goes
            // on in the neighbouring cell.
            bool prev_outer = prev_bit < 32 && (mask & (1u << prev_bit));
            bool next_outer = next_bit < 32 && (mask & (1u << next_bit));
            b2Vec2 v0 = prev_outer ? v_prev : GetGridGhostVertex2D(grid, cell, v_prev, v1, true);
            b2Vec2 v3 = next_outer ? v_next : GetGridGhostVertex2D(grid, cell, v2, v_next, false);
            // A one-sided edge collides on the right of the line from v1 to v2, which is the
            // outside here. The ghost vertices v0 and v3 let shapes slide over the joints without
            // catching.
            edges[written++].SetOneSided(v0, v1, v2, v3);
        }
        return written;
    }

    void ComputeGridMass2D(HGrid2D grid, float density, b2MassData* mass)
    {
        // Taken from the whole rectangle, whether its cells are filled or not: 3 columns and 2
        // rows of unit cells at density 2 have a mass of 12.
        float width = grid->m_ColumnCount * grid->m_CellWidth;
        float height = grid->m_RowCount * grid->m_CellHeight;
        mass->mass = width * height * density;
        mass->center.SetZero();
        const b2Vec2& p = grid->m_Position;
        mass->I = mass->mass * (p.x * p.x + p.y * p.y + width * width + height * height) / 12.0f;
    }

    namespace
    {
        class GridContactFilter : public b2ContactFilter
        {
        public:
            bool ShouldCollide(b2Fixture* fixture_a, b2Fixture* fixture_b) override
            {
                HGrid2D grid_a = 0, grid_b = 0;
                uint32_t cell_a = 0, cell_b = 0;
                bool is_cell_a = GetGridCellFromFixture2D(fixture_a, &grid_a, &cell_a);
                bool is_cell_b = GetGridCellFromFixture2D(fixture_b, &grid_b, &cell_b);
                if (is_cell_a || is_cell_b)
                {
                    // Cells meet polygons and circles only.
                    if (is_cell_a && is_cell_b)
                        return false;
                    // At most one of the two is a cell here, so this picks the type of the other.
                    b2Shape::Type other = (is_cell_a ? fixture_b : fixture_a)->GetType();
                    if (other == b2Shape::e_edge || other == b2Shape::e_chain)
                        return false;
                }
                // Pairs without a cell come straight here, to Box2D's usual test of group,
                // category and mask bits. The filter can therefore serve a world that holds more
                // than grids.
                return b2ContactFilter::ShouldCollide(fixture_a, fixture_b);
            }
        };
    }

    b2ContactFilter* GetGridContactFilter2D()
    {
        // One object for all callers, kept until the program ends. It has no state, so several
        // worlds may share it, and callers must not delete it.
        static GridContactFilter filter;
        return &filter;
    }
}
