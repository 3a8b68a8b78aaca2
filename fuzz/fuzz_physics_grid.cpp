// Feeds tile-map layers built from arbitrary hull sets to a Box2D world: the
// grid dimensions, the hull set's points and hulls and the cells' hulls and
// flags all come from the input, as they would from damaged texture sets and
// tile maps. Nothing may reach one of Box2D's assertions.
//
// Input: text of four sections split by ';': "rows columns cell_width
// cell_height; x y x y ...; first count first count ...; row column hull
// flags ...". Numbers are read with strtod; missing ones count as 0.
#include <qesdk/physics/grid_2d.h>

#include <box2d/box2d.h>

#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "quiet_log.h"
#include "text_numbers.h"

static uint32_t Clamp(double value, uint32_t max)
{
    if (!(value >= 0.0))
        return 0;
    return value > max ? max : (uint32_t)value;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool silenced = (qeFuzz::SilenceLog(), true);
    (void)silenced;

    std::string text((const char*)data, size);
    std::vector<std::string> sections(4);
    size_t section = 0;
    for (char c : text)
    {
        if (c == ';' && section < 3)
            ++section;
        else
            sections[section] += c;
    }
    std::vector<double> header = qeFuzz::TextNumbers(sections[0]);
    header.resize(4, 0.0);
    std::vector<double> point_numbers = qeFuzz::TextNumbers(sections[1]);
    std::vector<double> hull_numbers = qeFuzz::TextNumbers(sections[2]);
    std::vector<double> cells = qeFuzz::TextNumbers(sections[3]);

    std::vector<float> points(point_numbers.begin(), point_numbers.end());
    if (points.size() % 2)
        points.push_back(0.0f);
    std::vector<qePhysics::Hull2D> hulls;
    for (size_t i = 0; i + 1 < hull_numbers.size(); i += 2)
        hulls.push_back({(uint16_t)Clamp(hull_numbers[i], 0xFFFF), (uint16_t)Clamp(hull_numbers[i + 1], 0xFFFF)});
    qePhysics::HullSet2D* hull_set = qePhysics::NewHullSet2D(0, points.data(), (uint32_t)points.size() / 2, hulls.data(), (uint32_t)hulls.size());
    if (!hull_set)
        return 0;

    qePhysics::HGrid2D grid = qePhysics::NewGrid2D(hull_set, 0.0f, 0.0f, (float)header[2], (float)header[3],
                                                   Clamp(header[0], 16), Clamp(header[1], 16));
    if (grid)
    {
        b2World world(b2Vec2(0.0f, -10.0f));
        world.SetContactFilter(qePhysics::GetGridContactFilter2D());
        world.SetContinuousPhysics(false);   // as the engine's 2D worlds run
        b2BodyDef def;
        b2Body* ground = world.CreateBody(&def);
        qePhysics::AttachGrid2D(grid, ground, qePhysics::GridFixtureParams());
        def.type = b2_dynamicBody;
        def.position.Set(0.0f, 1.0f);
        b2Body* ball = world.CreateBody(&def);
        b2CircleShape circle;
        circle.m_radius = 0.5f;
        ball->CreateFixture(&circle, 1.0f);

        for (size_t i = 0; i + 3 < cells.size() && i < 256; i += 4)
        {
            uint32_t row = Clamp(cells[i], 64), column = Clamp(cells[i + 1], 64);
            uint32_t hull = cells[i + 2] < 0 ? qePhysics::GRID_CELL_EMPTY : Clamp(cells[i + 2], 1u << 20);
            qePhysics::SetGridCellHull2D(grid, row, column, hull, Clamp(cells[i + 3], 255));
            b2Filter filter;
            filter.categoryBits = (uint16)(1u << (i % 16));
            qePhysics::SetGridCellFilter2D(grid, row * 3 + column, filter);
        }
        world.Step(1.0f / 60.0f, 8, 3);
        for (uint32_t r = 0; r < 4; ++r)
        {
            b2EdgeShape edges[16];
            qePhysics::GetGridEdgeShapes2D(grid, r, edges, 16, qePhysics::CalculateGridCellMask2D(grid, r / 2, r % 2));
        }
        qePhysics::SetGridEnabled2D(grid, false);
        world.Step(1.0f / 60.0f, 8, 3);
        qePhysics::SetGridEnabled2D(grid, true);
        world.Step(1.0f / 60.0f, 8, 3);
        qePhysics::ClearGridCells2D(grid);
        qePhysics::DeleteGrid2D(grid);
    }
    qePhysics::FreeHullSet2D(hull_set);
    return 0;
}
