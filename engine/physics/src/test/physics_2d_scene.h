/*
 * Builds and tears down the 2D world a physics test runs in. A test holds Owner records, takes
 * shapes from a Scene, adds objects whose user data points at those records, then steps and reads
 * the results. Placements reach the world through ReadOwner and results come back through
 * WriteOwner, while the step's contact and trigger reports gather in the Scene's Reports. An Owner
 * must keep its address for as long as the world can call back with it.
 */
#pragma once
// A 2D context and world whose objects are owned by plain records that the
// transform callbacks read and write, with counting step callbacks.
#include <gtest/gtest.h>

#include <qesdk/physics/physics_2d.h>

#include <box2d/box2d.h>

#include <math.h>
#include <vector>

namespace qePhysicsTest
{
    struct Owner
    {
        qeVMath::Transform m_Transform;
        uint32_t           m_WriteCount = 0;
        qeVMath::Vector3   m_Written;

        // Changes only the record, keeping its rotation; the world learns of it when it next calls
        // ReadOwner.
        void MoveTo(float x, float y) { m_Transform.m_Translation = qeVMath::Vector3(x, y, 0.0f); }
    };

    // Rotation about z, built from half the angle: pi gives (0, 0, 1, 0).
    inline qeVMath::Quat QuatOfAngleForTest(float angle)
    {
        return qeVMath::Quat(0.0f, 0.0f, sinf(angle * 0.5f), cosf(angle * 0.5f));
    }

    inline void ReadOwner(void* user_data, qeVMath::Transform& transform)
    {
        transform = ((Owner*)user_data)->m_Transform;
    }

    inline void WriteOwner(void* user_data, const qeVMath::Vector3& position, const qeVMath::Quat& rotation)
    {
        (void)rotation;
        Owner* owner = (Owner*)user_data;
        // m_Transform is left alone, so a test can compare where it put the owner with where the
        // simulation took it.
        owner->m_WriteCount++;
        owner->m_Written = position;
    }

    // Totals run on over all steps; assign a fresh Reports to the Scene's member to count from
    // zero again.
    struct Reports
    {
        uint32_t m_Collisions = 0;
        uint32_t m_Enters = 0;
        uint32_t m_Exits = 0;
        std::vector<qePhysics::ContactPointEvent> m_Points;
    };

    inline bool CountCollision(void*, uint16_t, void*, uint16_t, void* context)
    {
        ((Reports*)context)->m_Collisions++;
        return true;
    }

    inline bool KeepPoint(const qePhysics::ContactPointEvent& event, void* context, uint32_t)
    {
        ((Reports*)context)->m_Points.push_back(event);
        return true;
    }

    inline void CountEnter(const qePhysics::TriggerOverlap&, void* context)
    {
        ((Reports*)context)->m_Enters++;
    }

    inline void CountExit(const qePhysics::TriggerOverlap&, void* context)
    {
        ((Reports*)context)->m_Exits++;
    }

    // Must not be copied: m_Step holds the address of this object's m_Reports, and a copy's
    // destructor would delete the same context again.
    class Scene
    {
    public:
        explicit Scene(const qePhysics::ContextParams& params, bool transforms = true)
        {
            m_Context = qePhysics::NewContext2D(params);
            EXPECT_NE(nullptr, m_Context);
            qePhysics::WorldParams world_params;
            if (transforms)
            {
                world_params.m_GetWorldTransformCallback = ReadOwner;
                world_params.m_SetWorldTransformCallback = WriteOwner;
            }
            // EXPECT_NE records a failure but carries on, so a null context has to be caught here.
            m_World = m_Context ? qePhysics::NewWorld2D(m_Context, world_params) : 0;
            EXPECT_NE(nullptr, m_World);
            // Fixed step, so Step(60) simulates one second.
            m_Step.m_TimeStep = 1.0f / 60.0f;
            m_Step.m_VelocityIterations = 8;
            m_Step.m_PositionIterations = 3;
            m_Step.m_CollisionCallback = CountCollision;
            m_Step.m_CollisionUserData = &m_Reports;
            m_Step.m_ContactPointCallback = KeepPoint;
            m_Step.m_ContactPointUserData = &m_Reports;
            m_Step.m_TriggerEnteredCallback = CountEnter;
            m_Step.m_TriggerEnteredUserData = &m_Reports;
            m_Step.m_TriggerExitedCallback = CountExit;
            m_Step.m_TriggerExitedUserData = &m_Reports;
        }

        ~Scene()
        {
            // Deleting the world also destroys its objects' bodies, so tests need not delete them.
            // Grid shapes refer to their hull set, so shapes go before hull sets, and the context
            // they were all made from goes last.
            if (m_Context)
                qePhysics::DeleteWorld2D(m_Context, m_World);
            for (qePhysics::HCollisionShape2D shape : m_Shapes)
                qePhysics::DeleteCollisionShape2D(shape);
            for (qePhysics::HullSet2D* hulls : m_HullSets)
                qePhysics::FreeHullSet2D(hulls);
            qePhysics::DeleteContext2D(m_Context);
        }

        // Hands the shape to the Scene for deletion, so pass each one only once. A failed shape is
        // stored as null, which DeleteCollisionShape2D accepts.
        qePhysics::HCollisionShape2D Keep(qePhysics::HCollisionShape2D shape)
        {
            EXPECT_NE(nullptr, shape);
            m_Shapes.push_back(shape);
            return shape;
        }

        qePhysics::HCollisionShape2D Box(float half_width, float half_height)
        {
            return Keep(qePhysics::NewBoxShape2D(m_Context, qeVMath::Vector3(half_width, half_height, 0.0f)));
        }

        // A hull set whose hull 0 is the unit square around a cell's centre.
        qePhysics::HullSet2D* SquareHulls()
        {
            const float points[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
            const qePhysics::Hull2D hull = {0, 4};
            m_HullSets.push_back(qePhysics::NewHullSet2D(m_Context, points, 4, &hull, 1));
            return m_HullSets.back();
        }

        qePhysics::HCollisionShape2D Circle(float radius) { return Keep(qePhysics::NewCircleShape2D(m_Context, radius)); }

        // An object owned by owner, placed where the owner is.
        qePhysics::HCollisionObject2D Add(Owner* owner, uint32_t type, qePhysics::HCollisionShape2D shape, float mass = -1.0f)
        {
            qePhysics::CollisionObjectParams params;
            params.m_UserData = owner;
            params.m_Type = type;
            // A negative mass picks the default: 1 for dynamic objects, 0 for other types. An
            // explicit 0 is passed on even for a dynamic object.
            params.m_Mass = mass >= 0.0f ? mass : (type == qePhysics::COLLISION_OBJECT_TYPE_DYNAMIC ? 1.0f : 0.0f);
            // The object makes its own copy of the template, so one shape can serve several Add
            // calls.
            qePhysics::HCollisionObject2D object = qePhysics::NewCollisionObject2D(m_World, params, &shape, 1);
            EXPECT_NE(nullptr, object);
            return object;
        }

        void Step(uint32_t count = 1)
        {
            for (uint32_t i = 0; i < count; ++i)
                qePhysics::StepWorld2D(m_World, m_Step);
        }

        qePhysics::HContext2D             m_Context = 0;
        qePhysics::HWorld2D               m_World = 0;
        qePhysics::StepCallbacks          m_Step;
        Reports                           m_Reports;
        std::vector<qePhysics::HCollisionShape2D> m_Shapes;
        std::vector<qePhysics::HullSet2D*>        m_HullSets;
    };

    // Clears only gravity's y component. With scale 0.1, a box of half width 10 is 1 inside Box2D,
    // while tests still read 10.
    inline qePhysics::ContextParams NoGravity(float scale = 1.0f)
    {
        qePhysics::ContextParams params;
        params.m_Gravity[1] = 0.0f;
        params.m_Scale = scale;
        params.m_TriggerOverlapCapacity = 16;
        return params;
    }
}
