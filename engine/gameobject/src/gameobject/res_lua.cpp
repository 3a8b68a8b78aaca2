// The "luac" resource (a compiled Lua module that scripts require) and the
// "animc" resource type, which stands beside the property animation
// component of that name and loads nothing.
//
// A "luac" module runs only in the script contexts whose scripts require it
// (see LoadLuaModuleDependencies); its resource holds the loaded module.
#include <stdlib.h>

#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_module.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

#include "gameobject/gameobject_script_private.h"

namespace qeGameObject
{
    // The two-argument overloads are declared ahead of their definitions at the end of the file
    // because the descriptors below name them. They share their names with the empty functions
    // that take no arguments.
    qeResource::Result RegisterLuaResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type);
    qeResource::Result RegisterAnimResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type);

    QE_RESOURCE_TYPE(g_LuaResourceTypeDescriptor, "luac", RegisterLuaResourceType, 0);
    QE_RESOURCE_TYPE(g_AnimResourceTypeDescriptor, "animc", RegisterAnimResourceType, 0);

    // Naming these from the executable links this file and with it both descriptors.
    void RegisterLuaResourceType()
    {
    }

    void RegisterAnimResourceType()
    {
    }

    // Turns any parse error into RESULT_FORMAT_ERROR. On success the caller owns the message and
    // must pass it to FreeMessage; on failure the out pointer is null and there is nothing to
    // free. The file name is used only for the log line and may be null.
    static qeResource::Result LoadModule(const void* buffer, uint32_t size, const char* filename, qeGameObjectYDF::LuaModule** out)
    {
        *out = 0;
        qeYDF::Result r = qeYDF::LoadMessage(buffer, size, out);
        if (r != qeYDF::RESULT_OK)
        {
            qeLogWarning("Failed to load LuaModule message from: %s (%d)", filename ? filename : "<unknown>", (int)r);
            *out = 0;
            return qeResource::RESULT_FORMAT_ERROR;
        }
        UseLuaBytecode64(*out);
        return qeResource::RESULT_OK;
    }

    // Counts the file without its script text, plus the holder. A 1000-byte file with 900 bytes of
    // script gives 100 + sizeof(LuaModuleResource); a script count at or above the file size gives
    // 0 for the first part, where a plain unsigned subtraction would wrap.
    static uint32_t ResourceSize(uint32_t file_size, const qeGameObjectYDF::LuaModule* module)
    {
        uint32_t text = module->m_Source.m_Script.m_Count;
        return (file_size > text ? file_size - text : 0) + (uint32_t)sizeof(LuaModuleResource);
    }

    // Parses the message and wraps it in a holder, which becomes the resource. The extra level
    // lets ResLuaRecreate exchange the message while the resource pointer stays the same.
    static qeResource::Result ResLuaCreate(const qeResource::CreateParams* params)
    {
        qeGameObjectYDF::LuaModule* module = 0;
        qeResource::Result r = LoadModule(params->m_Buffer, params->m_BufferSize, params->m_Filename, &module);
        if (r != qeResource::RESULT_OK)
            return r;
        LuaModuleResource* holder = (LuaModuleResource*)malloc(sizeof(LuaModuleResource));
        if (holder == 0)
        {
            // The message has no owner until the holder takes it, so this exit has to free it.
            qeYDF::FreeMessage(module);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        holder->m_Module = module;
        qeResource::DescriptorSetResource(params->m_Resource, holder);
        qeResource::DescriptorSetResourceSize(params->m_Resource, ResourceSize(params->m_FileSize, module));
        return qeResource::RESULT_OK;
    }

    // The message is reached through the holder, so it goes first; free matches the malloc in
    // ResLuaCreate.
    static qeResource::Result ResLuaDestroy(const qeResource::DestroyParams* params)
    {
        LuaModuleResource* holder = (LuaModuleResource*)qeResource::DescriptorGetResource(params->m_Resource);
        qeYDF::FreeMessage(holder->m_Module);
        free(holder);
        return qeResource::RESULT_OK;
    }

    // Parses the new bytes before touching the resource, so a format error leaves the old module
    // in place. Then the script contexts reload the module, and only after that are the messages
    // exchanged.
    static qeResource::Result ResLuaRecreate(const qeResource::RecreateParams* params)
    {
        if (params->m_Buffer == 0)
            return qeResource::RESULT_NOT_SUPPORTED;
        qeGameObjectYDF::LuaModule* module = 0;
        qeResource::HashText text;
        qeResource::Result r = LoadModule(params->m_Buffer, params->m_BufferSize, qeResource::GetRecreateName(params, &text), &module);
        if (r != qeResource::RESULT_OK)
            return r;
        qeArray<qeScript::HContext>* contexts = (qeArray<qeScript::HContext>*)params->m_Context;
        {
            // The chunk is the game's code.
            qeResource::GameCodeScope game_code(params->m_Factory);
            // A null context list skips the loop, and the holder still receives the new message.
            for (uint32_t i = 0; contexts && i < contexts->Size(); ++i)
                qeScript::ReloadModule((*contexts)[i], &module->m_Source, params->m_NameHash);
        }
        LuaModuleResource* holder = (LuaModuleResource*)qeResource::DescriptorGetResource(params->m_Resource);
        // The old message is released only after the contexts have gone through the reload. The
        // holder itself is kept, so pointers to the resource stay valid.
        qeYDF::FreeMessage(holder->m_Module);
        holder->m_Module = module;
        qeResource::DescriptorSetResourceSize(params->m_Resource, ResourceSize(params->m_FileSize, module));
        return qeResource::RESULT_OK;
    }

    // The engine must have stored an array of script contexts under the hash of this extension
    // beforehand; ResLuaRecreate casts the type's context back to that array. With no preload
    // callback set, ResLuaCreate parses the buffer itself.
    qeResource::Result RegisterLuaResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        void* contexts = context->FindContext(qeResource::GetTypeExtensionHash(type));
        QE_ASSERT(contexts && "context");
        return qeResource::SetupType(context, type, contexts, 0, ResLuaCreate, 0, ResLuaDestroy, ResLuaRecreate);
    }

    // Refuses the load and stores nothing in the descriptor, which is why ResAnimDestroy has
    // nothing to release.
    static qeResource::Result ResAnimCreate(const qeResource::CreateParams* params)
    {
        (void)params;
        return qeResource::RESULT_NOT_SUPPORTED;
    }

    static qeResource::Result ResAnimDestroy(const qeResource::DestroyParams* params)
    {
        (void)params;
        return qeResource::RESULT_NOT_SUPPORTED;
    }

    // Needs no context, as neither callback reads its parameters, and sets no recreate callback.
    qeResource::Result RegisterAnimResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        return qeResource::SetupType(context, type, 0, 0, ResAnimCreate, 0, ResAnimDestroy, 0);
    }
}
