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

    // The layer and the boxes; box i circles (radius 1.5, its own speed and
    // phase) about a centre spread over the layer by a fixed sequence.
    struct KinematicScene
    {
        qePhysics::HContext2D        m_Context;
        qePhysics::HWorld2D          m_World;
        qePhysics::HullSet2D*        m_Hulls;
        qePhysics::HCollisionShape2D m_GridShape;
        qePhysics::HCollisionShape2D m_BoxShape;
        std::vector<Owner>           m_Owners;
        qePhysics::StepCallbacks     m_Step;
        Counts                       m_Counts;
        uint32_t                     m_StepCount = 0;

        KinematicScene(bool reports, uint16_t box_mask) : m_Owners(BOX_COUNT + 1)
        {
            qePhysics::ContextParams params;
            params.m_TriggerOverlapCapacity = 16;
            m_Context = qePhysics::NewContext2D(params);
            qePhysics::WorldParams world_params;
            world_params.m_GetWorldTransformCallback = ReadOwner;
            world_params.m_SetWorldTransformCallback = WriteOwner;
            m_World = qePhysics::NewWorld2D(m_Context, world_params);
            const float square[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
            const qePhysics::Hull2D hull = {0, 4};
            m_Hulls = qePhysics::NewHullSet2D(m_Context, square, 4, &hull, 1);
            m_GridShape = qePhysics::NewGridShape2D(m_Context, m_Hulls, qeVMath::Vector3(), 1, 1, ROWS, COLUMNS);
            m_BoxShape = qePhysics::NewBoxShape2D(m_Context, qeVMath::Vector3(0.4f, 0.4f, 0.0f));
            qePhysics::CollisionObjectParams layer;
            layer.m_UserData = &m_Owners[0];
            layer.m_Type = qePhysics::COLLISION_OBJECT_TYPE_STATIC;
            layer.m_Mass = 0.0f;
            qePhysics::HCollisionObject2D grid = qePhysics::NewCollisionObject2D(m_World, layer, &m_GridShape, 1);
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
                qePhysics::NewCollisionObject2D(m_World, box, &m_BoxShape, 1);
            }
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

        ~KinematicScene()
        {
            qePhysics::DeleteWorld2D(m_Context, m_World);
            qePhysics::DeleteCollisionShape2D(m_BoxShape);
            qePhysics::DeleteGridShape2D(m_GridShape);
            qePhysics::FreeHullSet2D(m_Hulls);
            qePhysics::DeleteContext2D(m_Context);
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
