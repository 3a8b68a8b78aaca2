#pragma once
// Tile-map layers in the 2D world: a grid of rows x columns equal cells, each
// empty or holding one convex hull of a hull set, placed in the cell and
// optionally flipped or turned, each with its own collision filter.
//
// Box2D knows nothing of grids: every filled cell of an enabled grid is one
// to three polygon fixtures on the grid's body (hulls of more than
// b2_maxPolygonVertices vertices are fanned from their first vertex), each
// carrying the cell's filter. Cells of one grid never pair since they share
// one body; the contact filter below keeps cells away from edges, chains and
// other grids. Every polygon passes the engine's own check before it reaches
// Box2D, whose assertions would otherwise end the process on bad data.
//
// A cell fixture's user data has bit 0 set (the rest points at the grid's
// record of the cell); other fixtures of the world keep bit 0 clear.
// Main thread only, between world steps.
#include <stdint.h>

#include <qesdk/physics/physics.h>

class b2Body;
class b2Fixture;
class b2EdgeShape;
class b2ContactFilter;
struct b2Filter;
struct b2MassData;
struct b2Vec2;

namespace qePhysics
{
    struct Grid2D;
    typedef Grid2D* HGrid2D;

    static const uint32_t GRID_CELL_EMPTY      = 0xFFFFFFFF;  // hull index of an empty cell
    static const uint32_t GRID_FLAG_FLIP_H     = 1;           // mirror across the cell's vertical axis
    static const uint32_t GRID_FLAG_FLIP_V     = 2;           // mirror across the cell's horizontal axis
    static const uint32_t GRID_FLAG_ROTATE_90  = 4;           // turn a quarter
    static const float    GRID_RADIUS          = 0.01f;       // skin of every cell polygon
    static const uint32_t GRID_MAX_CELL_FIXTURES = 3;         // a 16-vertex hull in pieces of at most 8
    static const uint32_t GRID_PIECE_VERTICES    = 8;         // b2_maxPolygonVertices

    enum GridResult
    {
        GRID_RESULT_OK            = 0,
        GRID_RESULT_OUT_OF_RANGE  = -1,   // row or column outside the grid
        GRID_RESULT_INVALID_HULL  = -2,   // hull index, vertex run or polygon not usable: the cell stays empty
        GRID_RESULT_LOCKED        = -3,   // the world is stepping
        GRID_RESULT_OUT_OF_MEMORY = -4,
    };
    const char* GridResultToString(GridResult result);

    // Settings the cell fixtures share; the grid's own fixtures have no density
    // (the body's mass comes from ComputeGridMass2D).
    struct GridFixtureParams
    {
        GridFixtureParams();

        float m_Friction;     // 0.5
        float m_Restitution;  // 0
        float m_RestitutionThreshold; // 1: physics units per second
        bool  m_Sensor;       // off
    };

    // Life
    HGrid2D NewGrid2D(const HullSet2D* hull_set, float position_x, float position_y, float cell_width, float cell_height,
                      uint32_t row_count, uint32_t column_count);   // all cells empty, enabled; null for no cells or no memory
    void    DeleteGrid2D(HGrid2D grid);                              // destroys its fixtures; null is accepted
    GridResult AttachGrid2D(HGrid2D grid, b2Body* body, const GridFixtureParams& params); // cells become fixtures of the body

    // Cells
    GridResult SetGridCellHull2D(HGrid2D grid, uint32_t row, uint32_t column, uint32_t hull, uint32_t flags); // GRID_CELL_EMPTY empties
    GridResult ClearGridCells2D(HGrid2D grid);                       // every cell empty, flags cleared
    GridResult SetGridEnabled2D(HGrid2D grid, bool enabled);         // disabling destroys the cell fixtures, enabling remakes them
    GridResult SetGridCellFilter2D(HGrid2D grid, uint32_t cell, const b2Filter& filter); // new pairs from the next step
    bool       GetGridCellFilter2D(HGrid2D grid, uint32_t cell, b2Filter* filter);       // false outside the grid

    // Readers
    uint32_t   GetGridCellCount2D(HGrid2D grid);                     // rows x columns
    bool       IsGridEnabled2D(HGrid2D grid);
    uint32_t   GetGridCellHull2D(HGrid2D grid, uint32_t cell);       // GRID_CELL_EMPTY when empty or outside
    uint32_t   GetGridCellFixtures2D(HGrid2D grid, uint32_t cell, b2Fixture** fixtures); // up to GRID_MAX_CELL_FIXTURES
    bool       GetGridCellFromFixture2D(const b2Fixture* fixture, HGrid2D* grid, uint32_t* cell); // false for other fixtures
    void       ForgetGridCellFixture2D(HGrid2D grid, uint32_t cell, const b2Fixture* fixture); // before it is destroyed elsewhere

    // Geometry of a cell, in body coordinates
    uint32_t   GetGridCellVertices2D(HGrid2D grid, uint32_t cell, b2Vec2* vertices);          // counter-clockwise, at most 16; 0 when empty or disabled
    uint32_t   CalculateGridCellMask2D(HGrid2D grid, uint32_t row, uint32_t column);          // bit i clear: edge i shared with a same-category neighbour
    uint32_t   GetGridEdgeShapes2D(HGrid2D grid, uint32_t cell, b2EdgeShape* edges, uint32_t capacity, uint32_t mask); // one-sided outer edges
    b2Vec2     GetGridGhostVertex2D(HGrid2D grid, uint32_t cell, const b2Vec2& a, const b2Vec2& b, bool previous_side);
    void       ComputeGridMass2D(HGrid2D grid, float density, b2MassData* mass); // the whole rectangle, about the body origin

    // The polygon check every polygon passes before it reaches Box2D: 3 to
    // b2_maxPolygonVertices finite vertices within 1e7 of the origin, none
    // closer than half the linear slop to another, area above float epsilon.
    bool       IsPolygonSafe2D(const b2Vec2* vertices, uint32_t count);

    // The counter-clockwise convex hull of up to MAX_HULL_VERTICES points,
    // points closer than Box2D's weld distance counted once and collinear
    // points dropped, as Box2D's own hull builder treats them. Returns the
    // hull's vertex count, 0 when fewer than 3 remain.
    uint32_t   ComputeConvexHull2D(const b2Vec2* points, uint32_t count, b2Vec2* hull);

    // A convex polygon of 3 to MAX_HULL_VERTICES vertices cut into pieces
    // Box2D takes: itself up to 8 vertices, else a fan from vertex 0 over
    // runs sharing their end points, every piece counter-clockwise when the
    // polygon is. Returns the piece count (0 for a bad count).
    uint32_t   CutPolygon2D(const b2Vec2* vertices, uint32_t count, b2Vec2 pieces[GRID_MAX_CELL_FIXTURES][GRID_PIECE_VERTICES],
                            uint32_t* sizes);

    // The contact filter every 2D world installs: Box2D's group, category and
    // mask rule on the two fixtures' filters, and no grid cell against an
    // edge, a chain or a cell of another grid.
    b2ContactFilter* GetGridContactFilter2D();
}
