#pragma once
// The scene of the 2D physics benchmarks (bench_physics and bench_gamesys):
// 1,000 dynamic 1 x 1 boxes over a static 100 x 1 ground box whose top is at
// y = 0, stepped by 1/60 s with 8 velocity and 3 position iterations, 240
// measured steps after 60 warm-up steps. Every side runs the same number of
// steps from the same start, so the pile goes through the same states.
#include <stdint.h>

#include <vector>

#include <qesdk/physics/physics_2d.h>

namespace qeBenchBoxPile
{
    const uint32_t BOX_COUNT = 1000;
    const uint32_t COLUMNS = 25;
    const float    TIME_STEP = 1.0f / 60.0f;
    const uint32_t VELOCITY_ITERATIONS = 8;
    const uint32_t POSITION_ITERATIONS = 3;
    const uint32_t WARM_UP = 60;
    const uint32_t MEASURED_STEPS = 240;
    const float    GROUND_HALF_WIDTH = 50.0f;
    const float    GROUND_Y = -0.5f;

    // Where box i starts: columns 1.2 apart, rows 1.2 apart from y = 1.
    inline float BoxX(uint32_t i)
    {
        return ((float)(i % COLUMNS) - COLUMNS * 0.5f) * 1.2f;
    }

    inline float BoxY(uint32_t i)
    {
        return 1.0f + (float)(i / COLUMNS) * 1.2f;
    }

    inline qePhysics::ContextParams PileContextParams()
    {
        qePhysics::ContextParams params;
        params.m_TriggerOverlapCapacity = 16;
        return params;
    }

    // What a plain pile writes each box back into.
    struct Owner
    {
        qeVMath::Transform m_Transform;
    };

    inline void ReadOwner(void* user_data, qeVMath::Transform& transform)
    {
        transform = ((Owner*)user_data)->m_Transform;
    }

    inline void WriteOwner(void* user_data, const qeVMath::Vector3& position, const qeVMath::Quat& rotation)
    {
        Owner* owner = (Owner*)user_data;
        owner->m_Transform.m_Translation = position;
        owner->m_Transform.m_Rotation = rotation;
    }

    // The pile in the engine's 2D world, its boxes written back into plain
    // owner records (owner 0 is the ground).
    struct PlainPile
    {
        qePhysics::HContext2D        m_Context;
        qePhysics::HWorld2D          m_World;
        qePhysics::HCollisionShape2D m_GroundShape;
        qePhysics::HCollisionShape2D m_BoxShape;
        std::vector<Owner>           m_Owners;
        qePhysics::StepCallbacks     m_Step;

        PlainPile() : m_Owners(BOX_COUNT + 1)
        {
            m_Context = qePhysics::NewContext2D(PileContextParams());
            qePhysics::WorldParams world_params;
            world_params.m_GetWorldTransformCallback = ReadOwner;
            world_params.m_SetWorldTransformCallback = WriteOwner;
            m_World = qePhysics::NewWorld2D(m_Context, world_params);
            m_GroundShape = qePhysics::NewBoxShape2D(m_Context, qeVMath::Vector3(GROUND_HALF_WIDTH, 0.5f, 0.0f));
            m_BoxShape = qePhysics::NewBoxShape2D(m_Context, qeVMath::Vector3(0.5f, 0.5f, 0.0f));
            m_Owners[0].m_Transform.m_Translation = qeVMath::Vector3(0.0f, GROUND_Y, 0.0f);
            qePhysics::CollisionObjectParams ground;
            ground.m_UserData = &m_Owners[0];
            ground.m_Type = qePhysics::COLLISION_OBJECT_TYPE_STATIC;
            ground.m_Mass = 0.0f;
            qePhysics::NewCollisionObject2D(m_World, ground, &m_GroundShape, 1);
            for (uint32_t i = 0; i < BOX_COUNT; ++i)
            {
                m_Owners[i + 1].m_Transform.m_Translation = qeVMath::Vector3(BoxX(i), BoxY(i), 0.0f);
                qePhysics::CollisionObjectParams box;
                box.m_UserData = &m_Owners[i + 1];
                qePhysics::NewCollisionObject2D(m_World, box, &m_BoxShape, 1);
            }
            m_Step.m_TimeStep = TIME_STEP;
            m_Step.m_VelocityIterations = VELOCITY_ITERATIONS;
            m_Step.m_PositionIterations = POSITION_ITERATIONS;
        }

        ~PlainPile()
        {
            qePhysics::DeleteWorld2D(m_Context, m_World);
            qePhysics::DeleteCollisionShape2D(m_GroundShape);
            qePhysics::DeleteCollisionShape2D(m_BoxShape);
            qePhysics::DeleteContext2D(m_Context);
        }

        void Step()
        {
            qePhysics::StepWorld2D(m_World, m_Step);
        }

        // The boxes' mean height: equal on every side that ran the same steps.
        double MeanY() const
        {
            double sum = 0.0;
            for (uint32_t i = 1; i <= BOX_COUNT; ++i)
                sum += m_Owners[i].m_Transform.m_Translation.y;
            return sum / BOX_COUNT;
        }
    };
}
