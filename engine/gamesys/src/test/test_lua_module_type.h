/*
 * Reads a "luac" file into a heap-allocated holder around the decoded Lua module, which the
 * resource owns until the destroy callback frees both.
 */
#pragma once
// A "luac" resource type for tests: the Lua module record the script
// loaders read, decoded from the file.
#include <stdlib.h>

#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>

#include "gameobject/gameobject_script_private.h"

namespace qeGameSystemTest
{
    inline qeResource::Result LuaModuleCreate(const qeResource::CreateParams* params)
    {
        qeGameObject::LuaModuleResource* holder = (qeGameObject::LuaModuleResource*)calloc(1, sizeof(*holder));
        if (qeYDF::LoadMessage(params->m_Buffer, params->m_BufferSize, &holder->m_Module) != qeYDF::RESULT_OK)
        {
            // The holder is not yet attached to the resource here, so no destroy callback would
            // free it.
            free(holder);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        qeResource::DescriptorSetResource(params->m_Resource, holder);
        return qeResource::RESULT_OK;
    }

    inline qeResource::Result LuaModuleDestroy(const qeResource::DestroyParams* params)
    {
        qeGameObject::LuaModuleResource* holder = (qeGameObject::LuaModuleResource*)qeResource::DescriptorGetResource(params->m_Resource);
        // The message is reached through the holder, so it has to be freed first.
        qeYDF::FreeMessage(holder->m_Module);
        free(holder);
        return qeResource::RESULT_OK;
    }
}
