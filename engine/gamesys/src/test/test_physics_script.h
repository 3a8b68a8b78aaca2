// A collision world for the script tests' collections: a 2D or 3D physics
// context with small limits and the "collisionobjectc" resource and component
// types registered in the test's factory and register.
#pragma once

#include "test_gamesys_script.h"

#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/physics/physics.h>

namespace qeGameSystemTest
{
    // Fills `physics` for a world of `physics_type` (64 collisions, 128
    // objects and contact points, variable steps), makes its context at the
    // physics scale and registers the two types over it.
    inline ::testing::AssertionResult AddCollisionObjectTypes(qeResource::HFactory factory, HRegister regist,
                                                              CollisionObjectContext* physics, int32_t physics_type,
                                                              uint32_t sub_steps = 4, float scale = 1.0f)
    {
        physics->m_MaxCollisionCount = 64;
        physics->m_MaxCollisionObjectCount = 128;
        physics->m_MaxContactPointCount = 128;
        physics->m_UseFixedTimestep = false;
        physics->m_MaxFixedTimesteps = 2;
        physics->m_VelocityIterations = 10;
        physics->m_PositionIterations = 10;
        physics->m_SubSteps = sub_steps;
        physics->m_PhysicsType = physics_type;
        qePhysics::ContextParams params;
        params.m_RayCastLimit2D = 64;
        params.m_RayCastLimit3D = 128;
        params.m_TriggerOverlapCapacity = 16;
        params.m_Scale = scale;
        if (physics_type == PHYSICS_TYPE_2D)
            physics->m_Context2D = qePhysics::NewContext2D(params);
        else
            physics->m_Context3D = qePhysics::NewContext3D(params);
        if (qeResource::AddType(factory, "collisionobjectc", physics, 0, ResCollisionObjectCreate, 0, ResCollisionObjectDestroy,
                                ResCollisionObjectRecreate) != qeResource::RESULT_OK)
            return ::testing::AssertionFailure() << "AddType(\"collisionobjectc\")";
        ComponentType type;
        memset((void*)&type, 0, sizeof(type));
        SetupCollisionObjectComponentType(&type, physics);
        type.m_Name = "collisionobjectc";
        type.m_ResourceType = qeResource::FindTypeByExtension(factory, "collisionobjectc");
        if (RegisterComponentType(regist, &type) != RESULT_OK)
            return ::testing::AssertionFailure() << "the collision-object component type";
        return ::testing::AssertionSuccess();
    }

    // Deletes the context AddCollisionObjectTypes made, if any.
    inline void DeleteCollisionObjectContext(CollisionObjectContext* physics)
    {
        if (physics->m_PhysicsType == PHYSICS_TYPE_2D && physics->m_Context2D)
            qePhysics::DeleteContext2D(physics->m_Context2D);
        else if (physics->m_PhysicsType == PHYSICS_TYPE_3D && physics->m_Context3D)
            qePhysics::DeleteContext3D(physics->m_Context3D);
        physics->m_Context2D = 0;
        physics->m_Context3D = 0;
    }
}
