// Filling a 128 x 128 tile-map layer (every cell a box) beside creating the
// same 16,384 box fixtures directly on one body. Only the filling is timed:
// making and tearing down the world, body and grid are not. Compare the time
// per fill.
#include <benchmark/benchmark.h>
#include <qesdk/physics/grid_2d.h>

#include <box2d/box2d.h>

namespace
{
    const uint32_t SIDE = 128;
}

static void BM_Grid_FillLayer(benchmark::State& state)
{
    const float points[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
    const qePhysics::Hull2D hull = {0, 4};
    // One hull set serves the grids of every iteration, so it is made before the loop and freed
    // after the last grid is gone.
    qePhysics::HullSet2D* hulls = qePhysics::NewHullSet2D(0, points, 4, &hull, 1);
    for (auto _ : state)
    {
        state.PauseTiming();
        b2World* world = new b2World(b2Vec2(0, 0));
        b2BodyDef def;
        b2Body* body = world->CreateBody(&def);
        qePhysics::HGrid2D grid = qePhysics::NewGrid2D(hulls, 0, 0, 1, 1, SIDE, SIDE);
        qePhysics::AttachGrid2D(grid, body, qePhysics::GridFixtureParams());
        state.ResumeTiming();
        for (uint32_t row = 0; row < SIDE; ++row)
            for (uint32_t column = 0; column < SIDE; ++column)
                qePhysics::SetGridCellHull2D(grid, row, column, 0, 0);
        benchmark::DoNotOptimize(body->GetFixtureList());
        state.PauseTiming();
        // The grid is deleted while the body it is attached to still exists; deleting the world
        // frees that body.
        qePhysics::DeleteGrid2D(grid);
        delete world;
        // The timer has to be running when an iteration ends, because the benchmark loop stops it
        // itself after the last one.
        state.ResumeTiming();
    }
    qePhysics::FreeHullSet2D(hulls);
}
BENCHMARK(BM_Grid_FillLayer)->Unit(benchmark::kMillisecond);

static void BM_DirectBoxFixtures(benchmark::State& state)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        b2World* world = new b2World(b2Vec2(0, 0));
        b2BodyDef def;
        b2Body* body = world->CreateBody(&def);
        state.ResumeTiming();
        for (uint32_t row = 0; row < SIDE; ++row)
        {
            for (uint32_t column = 0; column < SIDE; ++column)
            {
                b2PolygonShape box;
                // Centres the 128 x 128 block on the body's origin: column 0 gives 0 - 64 + 0.5 =
                // -63.5 and column 127 gives 63.5. SIDE * 0.5f is a float, so the subtraction does
                // not wrap for small unsigned columns.
                box.SetAsBox(0.5f, 0.5f, b2Vec2(column - SIDE * 0.5f + 0.5f, row - SIDE * 0.5f + 0.5f), 0.0f);
                box.m_radius = 0.01f;
                b2FixtureDef fixture;
                fixture.shape = &box;
                // CreateFixture clones the shape, so the local box may go out of scope after each
                // cell.
                body->CreateFixture(&fixture);
            }
        }
        benchmark::DoNotOptimize(body->GetFixtureList());
        state.PauseTiming();
        delete world;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DirectBoxFixtures)->Unit(benchmark::kMillisecond);
