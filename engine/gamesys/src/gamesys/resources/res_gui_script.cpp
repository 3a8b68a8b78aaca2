// GUI script resources ("gui_scriptc"): a compiled Lua module loaded into
// the GUI context's Lua state as a qeGui::Script. The script keeps no
// reference to the message, which is freed in every case. A reload sets the
// new source on the same script; one that fails leaves the callbacks it had.
#include <qesdk/gamesys/gui_resources.h>

#include <lua_ydf.h>

#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include <stdlib.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // The memory the script takes beyond its code text: the file less its source text.
    static uint32_t ScriptResourceSize(uint32_t file_size, const qeGameObjectYDF::LuaModule* module)
    {
        // The comparison below keeps the subtraction from wrapping: a file of 5000 bytes with 1200
        // of text counts 3800, while a text longer than the file counts 0.
        uint32_t text = module->m_Source.m_Script.m_Count;
        return file_size > text ? file_size - text : 0;
    }

    // Returns a module the caller must free with FreeMessage, or null after logging. An absent
    // buffer is refused before decoding, so create and reload may come here without one.
    static qeGameObjectYDF::LuaModule* DecodeModule(const void* buffer, uint32_t size, const char* filename)
    {
        qeGameObjectYDF::LuaModule* module = 0;
        if (!buffer || !DecodeResourceDesc(buffer, size, &module))
        {
            qeLogError("Failed to load the GUI script %s.", filename ? filename : "<unknown>");
            return 0;
        }
        // Done here, so that preload, create and reload all get their module with this step
        // already applied.
        qeGameObject::UseLuaBytecode64(module);
        return module;
    }

    // Hints at the modules the script depends on and passes the decoded module through the preload
    // data to GuiScriptResourceCreate, which frees it.
    qeResource::Result GuiScriptResourcePreload(const qeResource::PreloadParams* params)
    {
        qeGameObjectYDF::LuaModule* module = DecodeModule(params->m_Buffer, params->m_BufferSize, params->m_Filename);
        if (!module)
            return qeResource::RESULT_FORMAT_ERROR;
        // Module names and resource paths are two lists that belong together by index, so the
        // shorter one decides: with 3 modules and 2 resources, 2 hints are given.
        uint32_t count = module->m_Modules.m_Count < module->m_Resources.m_Count ? module->m_Modules.m_Count
                                                                                 : module->m_Resources.m_Count;
        for (uint32_t i = 0; i < count; ++i)
            qeResource::PreloadHint(params->m_HintInfo, module->m_Resources[i]);
        *params->m_PreloadData = module;
        return qeResource::RESULT_OK;
    }

    // Registers the module's dependencies and sets its source on the script.
    static bool LoadInto(qeResource::HFactory factory, const GuiScriptTypeContext* context, qeGui::HScript script,
                         const qeGameObjectYDF::LuaModule* module)
    {
        // The dependencies come before the source is set, so a script whose modules cannot be
        // loaded fails before its own chunk is touched.
        if (!qeGameObject::LoadLuaModuleDependencies(factory, context->m_ScriptContext, module))
        {
            qeLogError("Failed to load the modules of the GUI script %s.", module->m_Source.m_Filename);
            return false;
        }
        // The chunk is the game's code; the modules it requires are not.
        qeResource::GameCodeScope game_code(factory);
        // The scope object above lasts until this function returns, so it covers the whole
        // SetScript call and ends after it.
        return qeGui::SetScript(script, &module->m_Source) == qeGui::RESULT_OK;
    }

    // Uses the preloaded module or decodes one, loads it into a new script, and frees the module
    // whether that worked or not. The descriptor receives the script after a successful load.
    qeResource::Result GuiScriptResourceCreate(const qeResource::CreateParams* params)
    {
        const GuiScriptTypeContext* context = (const GuiScriptTypeContext*)params->m_Context;
        qeGameObjectYDF::LuaModule* module = (qeGameObjectYDF::LuaModule*)params->m_PreloadData;
        if (!module)
            module = DecodeModule(params->m_Buffer, params->m_BufferSize, params->m_Filename);
        if (!module)
            return qeResource::RESULT_FORMAT_ERROR;
        qeGui::HScript script = qeGui::NewScript(context->m_GuiContext);
        bool loaded = script && LoadInto(params->m_Factory, context, script, module);
        // The size is worked out here because it reads the module, which is freed on the next
        // line.
        uint32_t size = ScriptResourceSize(params->m_FileSize, module);
        qeYDF::FreeMessage(module);
        if (!loaded)
        {
            qeGui::DeleteScript(script);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        qeResource::DescriptorSetResource(params->m_Resource, script);
        qeResource::DescriptorSetResourceSize(params->m_Resource, size);
        return qeResource::RESULT_OK;
    }

    qeResource::Result GuiScriptResourceDestroy(const qeResource::DestroyParams* params)
    {
        qeGui::DeleteScript((qeGui::HScript)qeResource::DescriptorGetResource(params->m_Resource));
        return qeResource::RESULT_OK;
    }

    // Loads into the script the descriptor already holds, so handles to it stay valid and the
    // descriptor needs no new resource. A module that does not decode is refused before the script
    // is touched.
    qeResource::Result GuiScriptResourceRecreate(const qeResource::RecreateParams* params)
    {
        const GuiScriptTypeContext* context = (const GuiScriptTypeContext*)params->m_Context;
        qeResource::HashText text;   // a replacement has no path of its own: name it as the factory does
        qeGameObjectYDF::LuaModule* module = DecodeModule(params->m_Buffer, params->m_BufferSize, qeResource::GetRecreateName(params, &text));
        if (!module)
            return qeResource::RESULT_FORMAT_ERROR;
        qeGui::HScript script = (qeGui::HScript)qeResource::DescriptorGetResource(params->m_Resource);
        bool loaded = LoadInto(params->m_Factory, context, script, module);
        uint32_t size = ScriptResourceSize(params->m_FileSize, module);
        qeYDF::FreeMessage(module);
        // Returning here keeps the size recorded for the earlier source.
        if (!loaded)
            return qeResource::RESULT_FORMAT_ERROR;
        qeResource::DescriptorSetResourceSize(params->m_Resource, size);
        return qeResource::RESULT_OK;
    }

    // Scripts need two contexts, the GUI one to create them in and the script one to load their
    // modules with, but a type has room for a single pointer. Both are looked up first, then
    // stored together in a heap record that becomes the type's context.
    qeResource::Result GuiScriptResourceTypeRegister(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        void* script_context = context->FindContext(qeHashString64("gui_scriptc"));
        void* gui_context = context->FindContext(qeHashString64("guic"));
        if (!script_context)
        {
            qeLogError("Missing resource context 'gui_scriptc' when registering resource type 'gui_scriptc'");
            return qeResource::RESULT_INVAL;
        }
        if (!gui_context)
        {
            qeLogError("Missing resource context 'guic' when registering resource type 'gui_scriptc'");
            return qeResource::RESULT_INVAL;
        }
        GuiScriptTypeContext* pair = (GuiScriptTypeContext*)malloc(sizeof(GuiScriptTypeContext));
        if (!pair)
            return qeResource::RESULT_OUT_OF_MEMORY;
        pair->m_GuiContext = (qeGui::HContext)gui_context;
        pair->m_ScriptContext = (qeScript::HContext)script_context;
        qeResource::Result r = qeResource::SetupType(context, type, pair, GuiScriptResourcePreload, GuiScriptResourceCreate,
                                                     0, GuiScriptResourceDestroy, GuiScriptResourceRecreate);
        // A failed set-up leaves no type to deregister, so the record is freed here. After success
        // it belongs to the type.
        if (r != qeResource::RESULT_OK)
            free(pair);
        return r;
    }

    qeResource::Result GuiScriptResourceTypeDeregister(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // Frees the pair allocated at registration. Create and reload read it through their
        // params, so neither may run for this type afterwards.
        free(qeResource::GetTypeContext(type));
        return qeResource::RESULT_OK;
    }

    void RegisterGuiScriptResourceType()
    {
        // Being static, the record keeps one address and outlives this call, and a repeated call
        // passes the same one.
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "gui_scriptc", GuiScriptResourceTypeRegister, GuiScriptResourceTypeDeregister);
    }
}
