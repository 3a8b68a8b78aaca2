// Render prototypes ("renderc"): the render script to run, its one instance
// and the named render resources the script may use.
//
// Everything a prototype holds is acquired before anything in use changes:
// a reload fills a temporary prototype that shares the instance, and only a
// complete success moves the instance to the new script and resources and
// releases the old ones. Each acquired resource is released exactly once.
// A reload that names another script runs its init on the instance.
#include <qesdk/gamesys/render_prototype.h>

#include <stdlib.h>

#include <render_ydf.h>

#include <qesdk/gamesys/compute.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // The value the instance stores for a render resource of a kind.
    static uint64_t RenderResourceValue(void* resource, qeRender::RenderResourceType kind)
    {
        switch (kind)
        {
        case qeRender::RENDER_RESOURCE_TYPE_MATERIAL:
            return (uint64_t) (uintptr_t) ((MaterialResource*) resource)->m_Material;
        case qeRender::RENDER_RESOURCE_TYPE_RENDER_TARGET:
            return (uint64_t) ((RenderTargetResource*) resource)->m_RenderTarget;
        case qeRender::RENDER_RESOURCE_TYPE_COMPUTE:
            return (uint64_t) (uintptr_t) ((ComputeProgramResource*) resource)->m_Program;
        default:
            return 0;
        }
    }

    static void ReleaseRenderResources(qeResource::HFactory factory, qeArray<RenderPrototypeResource>& resources)
    {
        for (uint32_t i = 0; i < resources.Size(); ++i)
            qeResource::Release(factory, resources[i].m_Resource);
        resources.SetSize(0);
    }

    qeResource::Result AcquireRenderPrototypeResources(qeResource::HFactory factory, const void* buffer, uint32_t size,
                                                       qeRender::HRenderContext render_context, RenderPrototype* prototype)
    {
        qeRenderYDF::RenderPrototypeDesc* desc = 0;
        if (!buffer || qeYDF::LoadMessage(buffer, size, &desc) != qeYDF::RESULT_OK)
        {
            qeLogError("Unable to decode the render prototype.");
            return qeResource::RESULT_FORMAT_ERROR;
        }

        qeResource::Result result = GetResourceOfType(factory, desc->m_Script, {"render_scriptc"}, &prototype->m_Script);
        if (result != qeResource::RESULT_OK)
        {
            prototype->m_Script = 0;
            qeYDF::FreeMessage(desc);
            return result;
        }
        uint64_t path_hash = 0;
        if (qeResource::GetPath(factory, prototype->m_Script, &path_hash) == qeResource::RESULT_OK)
            prototype->m_ScriptPathHash = path_hash;
        // A first load makes the instance; a reload's prototype shares the
        // running one, which is left alone until everything is acquired.
        if (!prototype->m_Instance)
            prototype->m_Instance = qeRender::NewRenderScriptInstance(render_context, prototype->m_Script);

        uint32_t count = desc->m_RenderResources.m_Count;
        qeArray<RenderPrototypeResource>& resources = prototype->m_RenderResources;
        resources.SetSize(0);
        if (resources.Capacity() < count)
            resources.SetCapacity(count);

        for (uint32_t i = 0; i < count && result == qeResource::RESULT_OK; ++i)
        {
            const char* path = desc->m_RenderResources[i].m_Path;
            const char* name = desc->m_RenderResources[i].m_Name;
            RenderPrototypeResource entry = {};
            result = qeResource::Get(factory, path, &entry.m_Resource);
            if (result != qeResource::RESULT_OK)
                break;
            qeResource::GetPath(factory, entry.m_Resource, &entry.m_PathHash);
            entry.m_NameHash = qeHashString64(name ? name : "");
            entry.m_Kind = (qeRender::RenderResourceType) GetMaterialPathKind(path);
            // Kept before the kind is checked, so that a refused resource is
            // released with the others.
            resources.Push(entry);
            if (entry.m_Kind == qeRender::RENDER_RESOURCE_TYPE_INVALID)
            {
                const char* extension = qeResource::GetExtFromPath(path);
                qeLogError("Resource extension '%s' not supported.", extension ? extension : "");
                result = qeResource::RESULT_NOT_SUPPORTED;
                break;
            }
        }

        if (result != qeResource::RESULT_OK)
        {
            ReleaseRenderResources(factory, resources);
        }
        else
        {
            qeRender::HRenderScriptInstance instance = prototype->m_Instance;
            if (qeRender::GetRenderScriptInstanceRenderScript(instance) != prototype->m_Script)
                qeRender::SetRenderScriptInstanceRenderScript(instance, prototype->m_Script);
            qeRender::ClearRenderScriptInstanceRenderResources(instance);
            for (uint32_t i = 0; i < count; ++i)
            {
                const RenderPrototypeResource& entry = resources[i];
                qeRender::SetRenderScriptInstanceRenderResource(instance, entry.m_NameHash, RenderResourceValue(entry.m_Resource, entry.m_Kind),
                                                                entry.m_Kind);
            }
        }
        qeYDF::FreeMessage(desc);
        return result;
    }

    void ReleaseRenderPrototypeResources(qeResource::HFactory factory, RenderPrototype* prototype)
    {
        if (prototype->m_Script)
            qeResource::Release(factory, prototype->m_Script);
        prototype->m_Script = 0;
        ReleaseRenderResources(factory, prototype->m_RenderResources);
    }

    void OnRenderPrototypeReloaded(const qeResource::ResourceReloadedParams* params)
    {
        RenderPrototype* prototype = (RenderPrototype*) params->m_UserData;
        if (!prototype->m_Instance)
            return;
        // The reload built a new material, compute program or render target
        // and frees the old one once the callbacks have run: the instance
        // must not keep it. (A type may also replace the resource object.)
        for (uint32_t i = 0; i < prototype->m_RenderResources.Size(); ++i)
        {
            RenderPrototypeResource& entry = prototype->m_RenderResources[i];
            if (entry.m_PathHash != params->m_NameHash || !params->m_Resource)
                continue;
            entry.m_Resource = params->m_Resource->m_Resource;
            qeRender::SetRenderScriptInstanceRenderResource(prototype->m_Instance, entry.m_NameHash,
                                                            RenderResourceValue(entry.m_Resource, entry.m_Kind), entry.m_Kind);
        }
        if (prototype->m_ScriptPathHash != 0 && params->m_NameHash == prototype->m_ScriptPathHash)
            qeRender::OnReloadRenderScriptInstance(prototype->m_Instance);
    }

    // Tears a prototype down: the instance goes before the script it runs.
    static void DeletePrototype(qeResource::HFactory factory, RenderPrototype* prototype)
    {
        if (prototype->m_Instance)
            qeRender::ClearRenderScriptInstance(prototype->m_Instance);
        prototype->m_Instance = 0;
        ReleaseRenderPrototypeResources(factory, prototype);
        delete prototype;
    }

    static RenderPrototype* NewPrototype()
    {
        RenderPrototype* prototype = new RenderPrototype;
        prototype->m_ScriptPathHash = 0;
        prototype->m_Instance = 0;
        prototype->m_Script = 0;
        return prototype;
    }

    qeResource::Result ResRenderPrototypeCreate(const qeResource::CreateParams* params)
    {
        RenderPrototype* prototype = NewPrototype();
        qeResource::Result result = AcquireRenderPrototypeResources(params->m_Factory, params->m_Buffer, params->m_BufferSize,
                                                                    (qeRender::HRenderContext) params->m_Context, prototype);
        if (result != qeResource::RESULT_OK)
        {
            DeletePrototype(params->m_Factory, prototype);
            return result;
        }
        qeResource::RegisterResourceReloadedCallback(params->m_Factory, OnRenderPrototypeReloaded, prototype);
        qeResource::DescriptorSetResource(params->m_Resource, prototype);
        qeResource::DescriptorSetResourceSize(params->m_Resource, (uint32_t) sizeof(RenderPrototype));
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResRenderPrototypeDestroy(const qeResource::DestroyParams* params)
    {
        RenderPrototype* prototype = (RenderPrototype*) qeResource::DescriptorGetResource(params->m_Resource);
        qeResource::UnregisterResourceReloadedCallback(params->m_Factory, OnRenderPrototypeReloaded, prototype);
        DeletePrototype(params->m_Factory, prototype);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResRenderPrototypeRecreate(const qeResource::RecreateParams* params)
    {
        RenderPrototype* prototype = (RenderPrototype*) qeResource::DescriptorGetResource(params->m_Resource);
        RenderPrototype fresh;
        fresh.m_ScriptPathHash = 0;
        fresh.m_Instance = prototype->m_Instance;
        fresh.m_Script = 0;
        qeResource::Result result = AcquireRenderPrototypeResources(params->m_Factory, params->m_Buffer, params->m_BufferSize,
                                                                    (qeRender::HRenderContext) params->m_Context, &fresh);
        if (result != qeResource::RESULT_OK)
        {
            ReleaseRenderPrototypeResources(params->m_Factory, &fresh);
            return result;
        }
        // The instance now runs the new script with the new resources.
        bool new_script = fresh.m_Script != prototype->m_Script;
        ReleaseRenderPrototypeResources(params->m_Factory, prototype);
        prototype->m_Script = fresh.m_Script;
        prototype->m_RenderResources.Swap(fresh.m_RenderResources);
        // A reload may name another script file: its reloads then run on_reload.
        prototype->m_ScriptPathHash = fresh.m_ScriptPathHash;
        // Another script has never run its init, where scripts make what
        // their update draws with; the instance keeps its self.
        if (new_script)
        {
            // The init is the game's code.
            qeResource::GameCodeScope game_code(params->m_Factory);
            qeRender::InitRenderScriptInstance(prototype->m_Instance);
        }
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterRenderPrototypeType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        void* render_context = context->FindContext(qeHashString64("render"));
        if (!render_context)
        {
            qeLogError("The render prototype resource type needs the render context.");
            return qeResource::RESULT_INVAL;
        }
        return qeResource::SetupType(context, type, render_context, 0, ResRenderPrototypeCreate, 0, ResRenderPrototypeDestroy,
                                     ResRenderPrototypeRecreate);
    }

    void RegisterRenderPrototypeResourceType()
    {
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "renderc", RegisterRenderPrototypeType);
    }
}
