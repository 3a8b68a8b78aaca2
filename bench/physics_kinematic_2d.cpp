// One step of a 2D world where 200 kinematic 0.8 x 0.8 boxes circle among
// the 1,000 filled cells of a static 50 x 40 tile layer (1 x 1 cells, every
// other cell filled like a chess board, so a box touches one to four cells
// at any time), their owners moved before every step: the step with
// collision and contact-point callbacks, so the world finds and reports
// every kinematic box's contacts with the cells (BM_KinematicReports),
// against the same scene stepped without those callbacks, which skips the
// kinematic pass and nothing else (BM_KinematicNoReports). Between them,
// BM_KinematicMasksExclude steps with the callbacks while the boxes' mask
// leaves the cells out: the broad-phase search alone, every candidate
// dropped by the contact filter. All run the same warm-up and measured
// steps from the same start, so the boxes pass through the same places.
//
// BM_KinematicPile steps 250, 500 or 1,000 kinematic 1 x 1 boxes stacked on
// one spot whose masks leave each other out, so every box overlaps every
// other and nothing is ever reported, with the callbacks on; BM_DynamicPile
// is the same pile of dynamic boxes (no gravity, so both piles stand still).
#include <benchmark/benchmark.h>
#include <qesdk/physics/physics_2d.h>

#include <math.h>
#include <vector>

namespace
{
    const uint32_t BOX_COUNT = 200;
    const uint32_t ROWS = 40;
    const uint32_t COLUMNS = 50;
    const float    TIME_STEP = 1.0f / 60.0f;
    const uint32_t WARM_UP = 60;
    const uint32_t MEASURED_STEPS = 2400;

    struct Owner
    {
        qeVMath::Transform m_Transform;
    };

    void ReadOwner(void* user_data, qeVMath::Transform& transform)
    {
        transform = ((Owner*)user_data)->m_Transform;
    }

    void WriteOwner(void*, const qeVMath::Vector3&, const qeVMath::Quat&)
    {
    }

    struct Counts
    {
        uint64_t m_Collisions = 0;
        uint64_t m_Points = 0;
    };

    bool CountCollision(void*, uint16_t, void*, uint16_t, void* context)
    {
        ((Counts*)context)->m_Collisions++;
        return true;
    }

    bool CountPoint(const qePhysics::ContactPointEvent& event, void* context, uint32_t)
    {
        benchmark::DoNotOptimize(event.m_Distance);
        ((Counts*)context)->m_Points++;
        return true;
    }

    // A context and world whose objects follow plain owner records, the
    // shapes and hull sets it keeps until the world is gone, and the step
    // with or without the reporting callbacks.
    struct World
    {
        qePhysics::HContext2D        m_Context;
        qePhysics::HWorld2D          m_World;
        qePhysics::HullSet2D*        m_Hulls = 0;
        qePhysics::HCollisionShape2D m_Shapes[2] = {};
        qePhysics::StepCallbacks     m_Step;
        Counts                       m_Counts;

        World(bool reports, float gravity_y)
        {
            qePhysics::ContextParams params;
            params.m_TriggerOverlapCapacity = 16;
            params.m_Gravity[1] = gravity_y;
            m_Context = qePhysics::NewContext2D(params);
            qePhysics::WorldParams world_params;
            world_params.m_GetWorldTransformCallback = ReadOwner;
            world_params.m_SetWorldTransformCallback = WriteOwner;
            m_World = qePhysics::NewWorld2D(m_Context, world_params);
            m_Step.m_TimeStep = TIME_STEP;
            m_Step.m_VelocityIterations = 8;
            m_Step.m_PositionIterations = 3;
            if (reports)
            {
                m_Step.m_CollisionCallback = CountCollision;
                m_Step.m_CollisionUserData = &m_Counts;
                m_Step.m_ContactPointCallback = CountPoint;
                m_Step.m_ContactPointUserData = &m_Counts;
            }
        }

        ~World()
        {
            qePhysics::DeleteWorld2D(m_Context, m_World);
            for (qePhysics::HCollisionShape2D shape : m_Shapes)
                qePhysics::DeleteCollisionShape2D(shape);
            qePhysics::FreeHullSet2D(m_Hulls);
            qePhysics::DeleteContext2D(m_Context);
        }
    };

    // The layer and the boxes; box i circles (radius 1.5, its own speed and
    // phase) about a centre spread over the layer by a fixed sequence.
    struct KinematicScene : World
    {
        std::vector<Owner> m_Owners;
        uint32_t           m_StepCount = 0;

        KinematicScene(bool reports, uint16_t box_mask) : World(reports, -10.0f), m_Owners(BOX_COUNT + 1)
        {
            const float square[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
            const qePhysics::Hull2D hull = {0, 4};
            m_Hulls = qePhysics::NewHullSet2D(m_Context, square, 4, &hull, 1);
            qePhysics::HCollisionShape2D grid_shape = m_Shapes[0] =
                qePhysics::NewGridShape2D(m_Context, m_Hulls, qeVMath::Vector3(), 1, 1, ROWS, COLUMNS);
            qePhysics::HCollisionShape2D box_shape = m_Shapes[1] =
                qePhysics::NewBoxShape2D(m_Context, qeVMath::Vector3(0.4f, 0.4f, 0.0f));
            qePhysics::CollisionObjectParams layer;
            layer.m_UserData = &m_Owners[0];
            layer.m_Type = qePhysics::COLLISION_OBJECT_TYPE_STATIC;
            layer.m_Mass = 0.0f;
            qePhysics::HCollisionObject2D grid = qePhysics::NewCollisionObject2D(m_World, layer, &grid_shape, 1);
            for (uint32_t row = 0; row < ROWS; ++row)
                for (uint32_t column = 0; column < COLUMNS; ++column)
                    if ((row + column) % 2 == 0)
                        qePhysics::SetGridShapeHull(grid, 0, row, column, 0, 0);
            for (uint32_t i = 0; i < BOX_COUNT; ++i)
            {
                Place(i, 0);
                qePhysics::CollisionObjectParams box;
                box.m_UserData = &m_Owners[i + 1];
                box.m_Type = qePhysics::COLLISION_OBJECT_TYPE_KINEMATIC;
                box.m_Mass = 0.0f;
                box.m_Mask = box_mask;
                qePhysics::NewCollisionObject2D(m_World, box, &box_shape, 1);
            }
        }

        void Place(uint32_t i, uint32_t step)
        {
            // Centres by a fixed sequence over the layer, kept 2 cells in.
            uint32_t hash = i * 2654435761u;
            float cx = 2.0f + (float)(hash % 4600) / 100.0f - COLUMNS * 0.5f;
            float cy = 2.0f + (float)((hash >> 13) % 3600) / 100.0f - ROWS * 0.5f;
            float speed = 1.0f + (float)(i % 7) * 0.25f;
            float angle = (float)i + speed * TIME_STEP * (float)step;
            m_Owners[i + 1].m_Transform.m_Translation = qeVMath::Vector3(cx + 1.5f * cosf(angle), cy + 1.5f * sinf(angle), 0.0f);
        }

        void Step()
        {
            ++m_StepCount;
            for (uint32_t i = 0; i < BOX_COUNT; ++i)
                Place(i, m_StepCount);
            qePhysics::StepWorld2D(m_World, m_Step);
        }
    };

    // count 1 x 1 boxes of one type on one spot, each of group 1 and mask 2,
    // stepped with the callbacks.
    struct PileScene : World
    {
        std::vector<Owner> m_Owners;

        PileScene(uint32_t type, uint32_t count) : World(true, 0.0f), m_Owners(count)
        {
            qePhysics::HCollisionShape2D box_shape = m_Shapes[0] =
                qePhysics::NewBoxShape2D(m_Context, qeVMath::Vector3(0.5f, 0.5f, 0.0f));
            for (Owner& owner : m_Owners)
            {
                qePhysics::CollisionObjectParams box;
                box.m_UserData = &owner;
                box.m_Type = type;
                box.m_Mass = type == qePhysics::COLLISION_OBJECT_TYPE_DYNAMIC ? 1.0f : 0.0f;
                box.m_Group = 1;
                box.m_Mask = 2;
                qePhysics::NewCollisionObject2D(m_World, box, &box_shape, 1);
            }
        }
    };

    void RunPile(benchmark::State& state, uint32_t type)
    {
        PileScene scene(type, (uint32_t)state.range(0));
        for (uint32_t i = 0; i < WARM_UP; ++i)
            qePhysics::StepWorld2D(scene.m_World, scene.m_Step);
        for (auto _ : state)
            qePhysics::StepWorld2D(scene.m_World, scene.m_Step);
        if (scene.m_Counts.m_Collisions)
            state.SkipWithError("the pile reported a pair");
    }

    void RunScene(benchmark::State& state, bool reports, uint16_t box_mask = 1)
    {
        KinematicScene scene(reports, box_mask);
        for (uint32_t i = 0; i < WARM_UP; ++i)
            scene.Step();
        for (auto _ : state)
            scene.Step();
        double steps = (double)(WARM_UP + state.iterations());
        state.counters["collisions_per_step"] = (double)scene.m_Counts.m_Collisions / steps;
        state.counters["points_per_step"] = (double)scene.m_Counts.m_Points / steps;
    }
}

static void BM_KinematicReports(benchmark::State& state)
{
    RunScene(state, true);
}
BENCHMARK(BM_KinematicReports)->Unit(benchmark::kMicrosecond)->Iterations(MEASURED_STEPS);

static void BM_KinematicNoReports(benchmark::State& state)
{
    RunScene(state, false);
}
BENCHMARK(BM_KinematicNoReports)->Unit(benchmark::kMicrosecond)->Iterations(MEASURED_STEPS);

static void BM_KinematicMasksExclude(benchmark::State& state)
{
    RunScene(state, true, 2);
}
BENCHMARK(BM_KinematicMasksExclude)->Unit(benchmark::kMicrosecond)->Iterations(MEASURED_STEPS);

static void BM_KinematicPile(benchmark::State& state)
{
    RunPile(state, qePhysics::COLLISION_OBJECT_TYPE_KINEMATIC);
}
BENCHMARK(BM_KinematicPile)->Unit(benchmark::kMicrosecond)->Arg(250)->Arg(500)->Arg(1000);

static void BM_DynamicPile(benchmark::State& state)
{
    RunPile(state, qePhysics::COLLISION_OBJECT_TYPE_DYNAMIC);
}
BENCHMARK(BM_DynamicPile)->Unit(benchmark::kMicrosecond)->Arg(250)->Arg(500)->Arg(1000);
