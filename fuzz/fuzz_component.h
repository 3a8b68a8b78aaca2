#pragma once
// One component of a component type in a world of its own, as the fuzz
// targets of drawing components exercise them: the world holds at most 4
// components, the component stands at the origin with identity rotation
// and scale 1 and is added to the update.
#include <stdint.h>
#include <string.h>

#include <qesdk/gameobject/component.h>

namespace qeFuzz
{
    struct FuzzComponent
    {
        void*     m_World;
        uintptr_t m_UserData;
        bool      m_Created;   // false: the type refused the resource (the world still exists)
    };

    // False when the type refused to make the world.
    inline bool NewFuzzComponent(const qeGameObject::ComponentType& type, void* context, void* resource, FuzzComponent* out)
    {
        memset(out, 0, sizeof(*out));
        qeGameObject::CreateWorldParams world_params;
        memset(&world_params, 0, sizeof(world_params));
        world_params.m_Context = context;
        world_params.m_MaxInstances = 4;
        world_params.m_MaxComponentInstances = 4;
        world_params.m_World = &out->m_World;
        if (type.m_NewWorldFunction(&world_params) != qeGameObject::RESULT_OK)
            return false;
        qeGameObject::CreateComponentParams create;
        memset((void*)&create, 0, sizeof(create));
        create.m_Rotation[3] = 1.0f;
        create.m_Scale[0] = create.m_Scale[1] = create.m_Scale[2] = 1.0f;
        create.m_Resource = resource;
        create.m_World = out->m_World;
        create.m_Context = context;
        create.m_UserData = &out->m_UserData;
        out->m_Created = type.m_CreateFunction(&create) == qeGameObject::RESULT_OK;
        if (out->m_Created)
        {
            qeGameObject::AddToUpdateParams add = {0, 0, out->m_World, context, &out->m_UserData};
            type.m_AddToUpdateFunction(&add);
        }
        return true;
    }

    // Destroys the component (when it was made) and deletes the world.
    inline void DeleteFuzzComponent(const qeGameObject::ComponentType& type, void* context, FuzzComponent* component)
    {
        if (component->m_Created)
        {
            qeGameObject::DestroyComponentParams destroy = {0, 0, component->m_World, context, &component->m_UserData};
            type.m_DestroyFunction(&destroy);
        }
        qeGameObject::DeleteWorldParams delete_params = {context, component->m_World};
        type.m_DeleteWorldFunction(&delete_params);
    }
}
