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

namespace
{
    const uint32_t BOX_COUNT = 1000;
    const uint32_t COLUMNS = 25;
    const float    TIME_STEP = 1.0f / 60.0f;
    const uint32_t WARM_UP = 60;
    const uint32_t MEASURED_STEPS = 240;

    struct Owner
    {
        qeVMath::Transform m_Transform;
    };

    void ReadOwner(void* user_data, qeVMath::Transform& transform)
    {
        transform = ((Owner*)user_data)->m_Transform;
    }

    void WriteOwner(void* user_data, const qeVMath::Vector3& position, const qeVMath::Quat& rotation)
    {
        Owner* owner = (Owner*)user_data;
        owner->m_Transform.m_Translation = position;
        owner->m_Transform.m_Rotation = rotation;
    }

    bool CountCollision(void*, uint16_t, void*, uint16_t, void* context)
    {
        ++*(uint64_t*)context;
        return true;
    }

    // Where box i starts: columns 1.2 apart, rows 1.2 apart from y = 1.
    b2Vec2 BoxPosition(uint32_t i)
    {
        return b2Vec2(((float)(i % COLUMNS) - COLUMNS * 0.5f) * 1.2f, 1.0f + (float)(i / COLUMNS) * 1.2f);
    }
}

static void BM_StepWorld2D(benchmark::State& state)
{
    qePhysics::ContextParams context_params;
    context_params.m_TriggerOverlapCapacity = 16;
    qePhysics::HContext2D context = qePhysics::NewContext2D(context_params);
    qePhysics::WorldParams world_params;
    world_params.m_GetWorldTransformCallback = ReadOwner;
    world_params.m_SetWorldTransformCallback = WriteOwner;
    qePhysics::HWorld2D world = qePhysics::NewWorld2D(context, world_params);
    qePhysics::HCollisionShape2D ground_shape = qePhysics::NewBoxShape2D(context, qeVMath::Vector3(50.0f, 0.5f, 0.0f));
    qePhysics::HCollisionShape2D box_shape = qePhysics::NewBoxShape2D(context, qeVMath::Vector3(0.5f, 0.5f, 0.0f));
    std::vector<Owner> owners(BOX_COUNT + 1);
    owners[0].m_Transform.m_Translation = qeVMath::Vector3(0.0f, -0.5f, 0.0f);
    qePhysics::CollisionObjectParams ground;
    ground.m_UserData = &owners[0];
    ground.m_Type = qePhysics::COLLISION_OBJECT_TYPE_STATIC;
    ground.m_Mass = 0.0f;
    qePhysics::NewCollisionObject2D(world, ground, &ground_shape, 1);
    for (uint32_t i = 0; i < BOX_COUNT; ++i)
    {
        b2Vec2 p = BoxPosition(i);
        owners[i + 1].m_Transform.m_Translation = qeVMath::Vector3(p.x, p.y, 0.0f);
        qePhysics::CollisionObjectParams box;
        box.m_UserData = &owners[i + 1];
        qePhysics::NewCollisionObject2D(world, box, &box_shape, 1);
    }
    uint64_t collisions = 0;
    qePhysics::StepCallbacks step;
    step.m_TimeStep = TIME_STEP;
    step.m_VelocityIterations = 8;
    step.m_PositionIterations = 3;
    step.m_CollisionCallback = CountCollision;
    step.m_CollisionUserData = &collisions;
    for (uint32_t i = 0; i < WARM_UP; ++i)
        qePhysics::StepWorld2D(world, step);
    for (auto _ : state)
        qePhysics::StepWorld2D(world, step);
    benchmark::DoNotOptimize(collisions);
    state.counters["collisions_per_step"] = (double)collisions / (WARM_UP + state.iterations());
    qePhysics::DeleteWorld2D(context, world);
    qePhysics::DeleteCollisionShape2D(ground_shape);
    qePhysics::DeleteCollisionShape2D(box_shape);
    qePhysics::DeleteContext2D(context);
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
