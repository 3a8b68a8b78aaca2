// One step of a 2D world where 1,000 dynamic 1 x 1 boxes dropped on a static
// ground box (8 velocity and 3 position iterations, 1/60 s after 60 warm-up
// steps): the engine's StepWorld2D, writing every box back to a plain owner
// record and counting collisions in a callback, beside b2World::Step on the
// same scene built directly. Both run the same fixed number of steps from the
// same start, so the pile goes through the same states on either side.
#include <benchmark/benchmark.h>
#include <qesdk/physics/physics_2d.h>

#include <box2d/box2d.h>

#include <vector>

#include "physics_box_pile.h"

namespace
{
    using namespace qeBenchBoxPile;

    bool CountCollision(void*, uint16_t, void*, uint16_t, void* context)
    {
        ++*(uint64_t*)context;
        return true;
    }

    b2Vec2 BoxPosition(uint32_t i)
    {
        return b2Vec2(BoxX(i), BoxY(i));
    }
}

static void BM_StepWorld2D(benchmark::State& state)
{
    PlainPile pile;
    uint64_t collisions = 0;
    pile.m_Step.m_CollisionCallback = CountCollision;
    pile.m_Step.m_CollisionUserData = &collisions;
    for (uint32_t i = 0; i < WARM_UP; ++i)
        pile.Step();
    for (auto _ : state)
        pile.Step();
    benchmark::DoNotOptimize(collisions);
    state.counters["collisions_per_step"] = (double)collisions / (WARM_UP + state.iterations());
}
BENCHMARK(BM_StepWorld2D)->Unit(benchmark::kMillisecond)->Iterations(MEASURED_STEPS);

static void BM_DirectBox2DStep(benchmark::State& state)
{
    b2World world(b2Vec2(0.0f, -10.0f));
    world.SetContinuousPhysics(false);
    b2BodyDef ground_def;
    ground_def.position.Set(0.0f, -0.5f);
    b2PolygonShape ground_box;
    ground_box.SetAsBox(50.0f, 0.5f);
    world.CreateBody(&ground_def)->CreateFixture(&ground_box, 0.0f);
    b2PolygonShape box;
    box.SetAsBox(0.5f, 0.5f);
    for (uint32_t i = 0; i < BOX_COUNT; ++i)
    {
        b2BodyDef def;
        def.type = b2_dynamicBody;
        def.position = BoxPosition(i);
        b2FixtureDef fixture;
        fixture.shape = &box;
        fixture.density = 1.0f;
        fixture.friction = 0.5f;
        world.CreateBody(&def)->CreateFixture(&fixture);
    }
    for (uint32_t i = 0; i < WARM_UP; ++i)
        world.Step(TIME_STEP, 8, 3);
    for (auto _ : state)
        world.Step(TIME_STEP, 8, 3);
    benchmark::DoNotOptimize(world.GetBodyList());
}
BENCHMARK(BM_DirectBox2DStep)->Unit(benchmark::kMillisecond)->Iterations(MEASURED_STEPS);
