// The "scriptc" resource: a compiled game-object script ("lua_module"),
// loaded into the game-object script context as a Script.
//
// The script owns its module from creation to destruction. A reload loads
// the new module into the same Script; a reload that fails leaves the script
// running its previous module.
#include <stdlib.h>

#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

#include "gameobject/gameobject_script_private.h"

namespace qeGameObject
{
    // Declared ahead because the descriptor below names it; the definition closes the file.
    qeResource::Result RegisterScriptResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type);

    QE_RESOURCE_TYPE(g_ScriptResourceTypeDescriptor, "scriptc", RegisterScriptResourceType, 0);

    void RegisterScriptResourceType()
    {
        // The descriptor links itself when this file is linked; naming this
        // function from the executable is what links it.
    }

    // On success the caller owns the message and frees it with FreeMessage, unless it passes it on
    // to a Script. A parse error is logged, leaves the out pointer null and comes back as
    // RESULT_FORMAT_ERROR.
    static qeResource::Result LoadModule(const void* buffer, uint32_t size, const char* filename, qeGameObjectYDF::LuaModule** out)
    {
        *out = 0;
        qeYDF::Result r = qeYDF::LoadMessage(buffer, size, out);
        if (r != qeYDF::RESULT_OK)
        {
            qeLogError("Failed to load the script %s (%d).", filename ? filename : "<unknown>", (int)r);
            *out = 0;
            return qeResource::RESULT_FORMAT_ERROR;
        }
        UseLuaBytecode64(*out);
        return qeResource::RESULT_OK;
    }

    // The memory the script takes beyond its code text: the file less its source text.
    static uint32_t ResourceSize(uint32_t file_size, const qeGameObjectYDF::LuaModule* module)
    {
        uint32_t text = module->m_Source.m_Script.m_Count;
        // A 5000-byte file with 4200 bytes of source counts as 800; a source count that reaches or
        // exceeds the file size counts as 0 and does not wrap.
        return file_size > text ? file_size - text : 0;
    }

    // Parses the message once and hands it to ResScriptCreate through the preload data, along with
    // hints for the resources that creation will ask for. After a successful return the message
    // belongs to whoever receives the preload data.
    static qeResource::Result ResScriptPreload(const qeResource::PreloadParams* params)
    {
        qeGameObjectYDF::LuaModule* module = 0;
        qeResource::Result r = LoadModule(params->m_Buffer, params->m_BufferSize, params->m_Filename, &module);
        if (r != qeResource::RESULT_OK)
            return r;
        // Module names and module resources are parallel lists, so the shorter one sets the limit:
        // 3 names with 2 resources give 2 hints, and no index runs past either list.
        uint32_t count = module->m_Modules.m_Count < module->m_Resources.m_Count ? module->m_Modules.m_Count : module->m_Resources.m_Count;
        for (uint32_t i = 0; i < count; ++i)
            qeResource::PreloadHint(params->m_HintInfo, module->m_Resources[i]);
        for (uint32_t i = 0; i < module->m_PropertyResources.m_Count; ++i)
            qeResource::PreloadHint(params->m_HintInfo, module->m_PropertyResources[i]);
        *params->m_PreloadData = module;
        return qeResource::RESULT_OK;
    }

    // Takes over the message from the preload step and builds the Script in order: required
    // modules, the script itself, then its property resources. Each failure exit frees the
    // message, because the descriptor receives the script only at the very end.
    static qeResource::Result ResScriptCreate(const qeResource::CreateParams* params)
    {
        qeScript::HContext context = (qeScript::HContext)params->m_Context;
        qeGameObjectYDF::LuaModule* module = (qeGameObjectYDF::LuaModule*)params->m_PreloadData;
        // Without preload data the message is parsed here from the buffer, and the rest of the
        // function is the same for both routes.
        if (module == 0)
        {
            qeResource::Result r = LoadModule(params->m_Buffer, params->m_BufferSize, params->m_Filename, &module);
            if (r != qeResource::RESULT_OK)
                return r;
        }
        // The modules the script requires are loaded before NewScript gets the message that
        // depends on them.
        if (!LoadLuaModuleDependencies(params->m_Factory, context, module))
        {
            qeYDF::FreeMessage(module);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        Script* script = NewScript(qeScript::GetLuaState(context), module);
        if (script == 0)
        {
            qeYDF::FreeMessage(module);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        qeResource::Result r = LoadPropertyResources(params->m_Factory, module->m_PropertyResources.m_Elements,
                                                     module->m_PropertyResources.m_Count, script->m_PropertyResources);
        if (r != qeResource::RESULT_OK)
        {
            // DeleteScript does not release the message, so it is freed separately, here as in
            // ResScriptDestroy.
            DeleteScript(script);
            qeYDF::FreeMessage(module);
            return r;
        }
        qeResource::DescriptorSetResource(params->m_Resource, script);
        qeResource::DescriptorSetResourceSize(params->m_Resource, ResourceSize(params->m_FileSize, module));
        return qeResource::RESULT_OK;
    }

    // Undoes ResScriptCreate in reverse: property resources first, then the script, then its
    // message.
    static qeResource::Result ResScriptDestroy(const qeResource::DestroyParams* params)
    {
        Script* script = (Script*)qeResource::DescriptorGetResource(params->m_Resource);
        UnloadPropertyResources(params->m_Factory, script->m_PropertyResources);
        // The pointer has to be read before DeleteScript, since the script that holds it is gone
        // afterwards.
        qeGameObjectYDF::LuaModule* module = script->m_LuaModule;
        DeleteScript(script);
        qeYDF::FreeMessage(module);
        return qeResource::RESULT_OK;
    }

    // Reloads into the existing Script, so the resource pointer does not change. Until
    // ReloadScript succeeds, each failure exit frees just the new message and leaves the old one
    // with the script.
    static qeResource::Result ResScriptRecreate(const qeResource::RecreateParams* params)
    {
        // A recreate without bytes is refused before the script is touched, as there is nothing to
        // parse.
        if (params->m_Buffer == 0)
            return qeResource::RESULT_NOT_SUPPORTED;
        qeScript::HContext context = (qeScript::HContext)params->m_Context;
        Script* script = (Script*)qeResource::DescriptorGetResource(params->m_Resource);
        qeGameObjectYDF::LuaModule* module = 0;
        qeResource::HashText text;   // a replacement has no path of its own: name it as the factory does
        qeResource::Result r = LoadModule(params->m_Buffer, params->m_BufferSize, qeResource::GetRecreateName(params, &text), &module);
        if (r != qeResource::RESULT_OK)
            return r;
        if (!LoadLuaModuleDependencies(params->m_Factory, context, module))
        {
            qeYDF::FreeMessage(module);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        // Remembered before the reload, because a successful ReloadScript leaves the script with
        // the new module and the old message must still be freed at the end.
        qeGameObjectYDF::LuaModule* previous = script->m_LuaModule;
        bool reloaded;
        {
            // The chunk is the game's code.
            qeResource::GameCodeScope game_code(params->m_Factory);
            reloaded = ReloadScript(script, module);
        }
        if (!reloaded)
        {
            qeYDF::FreeMessage(module);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        // The new property resources are collected in a local array, so the script's own list
        // stays whole until all of them have loaded. If loading fails, the script keeps its
        // previous property resources and the reload still counts as successful, since the new
        // code is already in place.
        qeArray<void*> resources;
        if (LoadPropertyResources(params->m_Factory, module->m_PropertyResources.m_Elements, module->m_PropertyResources.m_Count,
                                  resources) == qeResource::RESULT_OK)
        {
            UnloadPropertyResources(params->m_Factory, script->m_PropertyResources);
            // After the swap the local array holds the old entries, which were released just
            // above, and it goes away with this scope.
            script->m_PropertyResources.Swap(resources);
        }
        // Only now is the old message unused: the script has moved to the new module.
        qeYDF::FreeMessage(previous);
        qeResource::DescriptorSetResourceSize(params->m_Resource, ResourceSize(params->m_FileSize, module));
        return qeResource::RESULT_OK;
    }

    // The context stored under this extension's hash is a single script context, unlike the array
    // used for "luac". ResScriptCreate and ResScriptRecreate cast it back to that type, so it must
    // be in the table before registration.
    qeResource::Result RegisterScriptResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        void* script_context = context->FindContext(qeResource::GetTypeExtensionHash(type));
        QE_ASSERT(script_context && "context");
        return qeResource::SetupType(context, type, script_context, ResScriptPreload, ResScriptCreate, 0, ResScriptDestroy,
                                     ResScriptRecreate);
    }
}
