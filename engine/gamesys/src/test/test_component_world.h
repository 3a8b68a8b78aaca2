#pragma once
// Drives a component type's world callbacks as a collection would (one
// world, components without game objects), for fixtures that test a
// component type on its own.
#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <qesdk/gameobject/component.h>

namespace qeGameSystemTest
{
    inline ::testing::AssertionResult NewComponentWorld(const qeGameObject::ComponentType& type, void* context, uint32_t max_instances,
                                                        void** world)
    {
        qeGameObject::CreateWorldParams params;
        memset(&params, 0, sizeof(params));
        params.m_Context = context;
        params.m_MaxInstances = max_instances;
        params.m_MaxComponentInstances = max_instances;
        params.m_World = world;
        qeGameObject::Result r = type.m_NewWorldFunction(&params);
        if (r != qeGameObject::RESULT_OK)
            return ::testing::AssertionFailure() << "the world callback returned " << (int)r;
        return ::testing::AssertionSuccess();
    }

    inline void DestroyComponent(const qeGameObject::ComponentType& type, void* context, void* world, uintptr_t user_data)
    {
        qeGameObject::DestroyComponentParams params = {0, 0, world, context, &user_data};
        type.m_DestroyFunction(&params);
    }

    // Destroys what is left in `components`, then the world; both end empty.
    inline void DeleteComponentWorld(const qeGameObject::ComponentType& type, void* context, void*& world,
                                     std::vector<uintptr_t>& components)
    {
        if (!world)
            return;
        for (uintptr_t user_data : components)
            DestroyComponent(type, context, world, user_data);
        components.clear();
        qeGameObject::DeleteWorldParams params = {context, world};
        type.m_DeleteWorldFunction(&params);
        world = 0;
    }
}
