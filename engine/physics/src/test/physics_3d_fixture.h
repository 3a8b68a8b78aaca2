/*
 * Gives each 3D physics test a fresh world and frees what the test made in it. A test passes its
 * shapes through Keep, places them with Add and runs the world with Step; an object's user data is
 * the GameObject that both transform callbacks cast back to and count on. Make may be called again
 * for other settings, which ends the life of all earlier handles. Clear takes things apart in
 * order of dependence: objects, shapes, records, then the context.
 */
#pragma once
// A 3D context and world whose collision objects belong to plain game-object
// records: the world's transform callbacks read and write them.
#include <gtest/gtest.h>
#include <qesdk/physics/physics_3d.h>

#include <btBulletDynamicsCommon.h>

#include <deque>

namespace qeTest3D
{
    struct GameObject
    {
        qeVMath::Transform m_Transform;
        uint32_t           m_GetCount = 0;   // times the world read it
        uint32_t           m_SetCount = 0;   // times the world wrote it
    };

    inline void GetTransform(void* user_data, qeVMath::Transform& transform)
    {
        GameObject* object = (GameObject*)user_data;
        ++object->m_GetCount;
        transform = object->m_Transform;
    }

    // The user data must be the GameObject that Add stored, as the cast checks nothing. Only
    // translation and rotation are written.
    inline void SetTransform(void* user_data, const qeVMath::Vector3& position, const qeVMath::Quat& rotation)
    {
        GameObject* object = (GameObject*)user_data;
        ++object->m_SetCount;
        object->m_Transform.m_Translation = position;
        object->m_Transform.m_Rotation = rotation;
    }

    class World3DTest : public ::testing::Test
    {
    protected:
        void SetUp() override { Make(1.0f, false); }
        void TearDown() override { Clear(); }

        // A new context and world; objects made before are deleted.
        void Make(float scale, bool dynamic_transforms, bool callbacks = true)
        {
            // SetUp has built a world by the time a test body runs, so another Make must first
            // release that one. Handles the test still holds from it are stale afterwards.
            Clear();
            qePhysics::ContextParams params;
            params.m_Scale = scale;
            params.m_RayCastLimit3D = 8;
            params.m_TriggerOverlapCapacity = 16;
            params.m_AllowDynamicTransforms = dynamic_transforms;
            params.m_ContactImpulseLimit = m_ContactImpulseLimit;
            m_Context = qePhysics::NewContext3D(params);
            // A failed ASSERT returns from Make only; the calling test goes on unless it checks
            // for the failure itself.
            ASSERT_NE(nullptr, m_Context);
            qePhysics::WorldParams world_params;
            world_params.m_MaxCollisionObjectsCount = 64;
            if (callbacks)
            {
                world_params.m_GetWorldTransformCallback = GetTransform;
                world_params.m_SetWorldTransformCallback = SetTransform;
            }
            m_World = qePhysics::NewWorld3D(m_Context, world_params);
            ASSERT_NE(nullptr, m_World);
        }

        void Clear()
        {
            // Every handle in the list is deleted here, so a test that deletes an object or a
            // shape itself must also take it out of its list. Objects go before the shapes they
            // were made from, while m_World is still valid.
            for (qePhysics::HCollisionObject3D object : m_Objects)
                qePhysics::DeleteCollisionObject3D(m_World, object);
            for (qePhysics::HCollisionShape3D shape : m_Shapes)
                qePhysics::DeleteCollisionShape3D(shape);
            m_Objects.clear();
            m_Shapes.clear();
            m_GameObjects.clear();
            qePhysics::DeleteContext3D(m_Context);   // and its world
            m_Context = 0;
            m_World = 0;
        }

        qePhysics::HCollisionShape3D Keep(qePhysics::HCollisionShape3D shape)
        {
            EXPECT_NE(nullptr, shape);
            if (shape)
                m_Shapes.push_back(shape);
            return shape;
        }

        GameObject* NewGameObject(const qeVMath::Vector3& position)
        {
            m_GameObjects.emplace_back();
            m_GameObjects.back().m_Transform.m_Translation = position;
            return &m_GameObjects.back();
        }

        // An object of one shape at `position`, owned by a new game object.
        qePhysics::HCollisionObject3D Add(qePhysics::HCollisionShape3D shape, uint32_t type, const qeVMath::Vector3& position,
                                          float mass = -1.0f, uint16_t group = 1, uint16_t mask = 1)
        {
            qePhysics::CollisionObjectParams params;
            params.m_UserData = NewGameObject(position);
            params.m_Type = type;
            // A negative mass, the default, means choose by type: 1 for a dynamic object, 0 for
            // the others. An explicit 0 is passed on, even for a dynamic object.
            params.m_Mass = mass >= 0.0f ? mass : (type == qePhysics::COLLISION_OBJECT_TYPE_DYNAMIC ? 1.0f : 0.0f);
            params.m_Group = group;
            params.m_Mask = mask;
            qePhysics::HCollisionObject3D object = qePhysics::NewCollisionObject3D(m_World, params, &shape, 1);
            EXPECT_NE(nullptr, object);
            if (object)
                m_Objects.push_back(object);
            return object;
        }

        GameObject* Owner(qePhysics::HCollisionObject3D object)
        {
            return (GameObject*)qePhysics::GetCollisionObjectUserData3D(object);
        }

        void Step(const qePhysics::StepCallbacks& callbacks, int count = 1)
        {
            for (int i = 0; i < count; ++i)
                qePhysics::StepWorld3D(m_World, callbacks);
        }

        void Step(int count = 1)
        {
            qePhysics::StepCallbacks callbacks;
            callbacks.m_TimeStep = 1.0f / 60.0f;
            callbacks.m_FixedTimeStep = true;
            callbacks.m_MaxFixedTimeSteps = 2;
            Step(callbacks, count);
        }

        // SetUp calls Make before the test body, so a value set in the body counts only after
        // another Make.
        float                                      m_ContactImpulseLimit = 0.0f;   // for the next Make
        qePhysics::HContext3D                      m_Context = 0;
        qePhysics::HWorld3D                        m_World = 0;
        std::vector<qePhysics::HCollisionObject3D> m_Objects;
        std::vector<qePhysics::HCollisionShape3D>  m_Shapes;
        // Add passes pointers into this container as user data. Growing a deque at its end leaves
        // them valid, where a vector could move its elements.
        std::deque<GameObject>                     m_GameObjects;   // stable addresses
    };
}
