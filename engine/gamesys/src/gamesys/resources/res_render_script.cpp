// Render script resources ("render_scriptc"): a compiled Lua module loaded
// into the render context's script context as a qeRender::RenderScript. The
// script keeps no reference to the message, which is freed in every case.
// A reload replaces the script's functions in place; one that fails leaves
// the script with the functions it had.
#include <qesdk/gamesys/render_prototype.h>

#include <lua_ydf.h>

#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // The memory the script takes beyond its code text: the file less its source text.
    static uint32_t ScriptResourceSize(uint32_t file_size, const qeGameObjectYDF::LuaModule* module)
    {
        uint32_t text = module->m_Source.m_Script.m_Count;
        return file_size > text ? file_size - text : 0;
    }

    // Decodes the module and registers the modules it requires with the
    // render script context; null (logged) when either fails.
    static qeGameObjectYDF::LuaModule* LoadRenderScriptModule(qeResource::HFactory factory, qeRender::HRenderContext render_context,
                                                              const void* buffer, uint32_t size, const char* filename)
    {
        const char* name = filename ? filename : "<unknown>";
        qeGameObjectYDF::LuaModule* module = 0;
        if (!buffer || qeYDF::LoadMessage(buffer, size, &module) != qeYDF::RESULT_OK)
        {
            qeLogError("Failed to load the render script %s.", name);
            return 0;
        }
        qeGameObject::UseLuaBytecode64(module);
        if (!qeGameObject::LoadLuaModuleDependencies(factory, qeRender::GetRenderScriptContext(render_context), module))
        {
            qeLogError("Failed to load the modules of the render script %s.", name);
            qeYDF::FreeMessage(module);
            return 0;
        }
        return module;
    }

    qeResource::Result ResRenderScriptCreate(const qeResource::CreateParams* params)
    {
        qeRender::HRenderContext render_context = (qeRender::HRenderContext) params->m_Context;
        qeGameObjectYDF::LuaModule* module = LoadRenderScriptModule(params->m_Factory, render_context, params->m_Buffer,
                                                                    params->m_BufferSize, params->m_Filename);
        if (!module)
            return qeResource::RESULT_FORMAT_ERROR;
        qeRender::HRenderScript script = qeRender::NewRenderScript(render_context, &module->m_Source);
        uint32_t resource_size = ScriptResourceSize(params->m_FileSize, module);
        qeYDF::FreeMessage(module);
        if (!script)
            return qeResource::RESULT_FORMAT_ERROR;
        qeResource::DescriptorSetResource(params->m_Resource, script);
        qeResource::DescriptorSetResourceSize(params->m_Resource, resource_size);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResRenderScriptDestroy(const qeResource::DestroyParams* params)
    {
        qeRender::DeleteRenderScript((qeRender::HRenderContext) params->m_Context,
                                     (qeRender::HRenderScript) qeResource::DescriptorGetResource(params->m_Resource));
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResRenderScriptRecreate(const qeResource::RecreateParams* params)
    {
        qeRender::HRenderContext render_context = (qeRender::HRenderContext) params->m_Context;
        qeResource::HashText text;   // a replacement has no path of its own: name it as the factory does
        qeGameObjectYDF::LuaModule* module = LoadRenderScriptModule(params->m_Factory, render_context, params->m_Buffer,
                                                                    params->m_BufferSize, qeResource::GetRecreateName(params, &text));
        if (!module)
            return qeResource::RESULT_FORMAT_ERROR;
        qeRender::HRenderScript script = (qeRender::HRenderScript) qeResource::DescriptorGetResource(params->m_Resource);
        bool reloaded;
        {
            // The chunk is the game's code.
            qeResource::GameCodeScope game_code(params->m_Factory);
            reloaded = qeRender::ReloadRenderScript(render_context, script, &module->m_Source);
        }
        uint32_t resource_size = ScriptResourceSize(params->m_FileSize, module);
        qeYDF::FreeMessage(module);
        if (!reloaded)
            return qeResource::RESULT_FORMAT_ERROR;
        qeResource::DescriptorSetResourceSize(params->m_Resource, resource_size);
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterRenderScriptType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        void* render_context = context->FindContext(qeHashString64("render"));
        if (!render_context)
        {
            qeLogError("The render script resource type needs the render context.");
            return qeResource::RESULT_INVAL;
        }
        return qeResource::SetupType(context, type, render_context, 0, ResRenderScriptCreate, 0, ResRenderScriptDestroy,
                                     ResRenderScriptRecreate);
    }

    void RegisterRenderScriptResourceType()
    {
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "render_scriptc", RegisterRenderScriptType);
    }
}
