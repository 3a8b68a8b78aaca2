#pragma once
// Render scripts and render prototypes as resources.
//
// "render_scriptc" is a compiled Lua module that becomes a
// qeRender::RenderScript in the render context's script context; a reload
// replaces its functions in place. "renderc", the render prototype, names the
// render script to run and the render resources (materials, render targets,
// compute programs) the script may refer to by name; it owns the one render
// script instance the engine drives. A reload of the prototype keeps the
// instance (its data table and Lua state survive) and swaps its script and
// render resources only once everything new has been acquired; a reload that
// fails leaves the instance running the old script with the old resources.
// Main thread only.
#include <stdint.h>

#include <qesdk/render/render.h>
#include <qesdk/render/render_script.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>

namespace qeGameSystem
{
    // One acquired render resource of a prototype. The instance holds the
    // resource's material, compute program or render target, which a reload
    // of the resource replaces: the prototype's reload callback finds the
    // entry by its path and hands the instance the new one.
    struct RenderPrototypeResource
    {
        void*                        m_Resource;        // the acquired resource object
        uint64_t                     m_PathHash;
        uint64_t                     m_NameHash;        // the name the script uses
        qeRender::RenderResourceType m_Kind;            // INVALID until the kind is known
    };

    // The "renderc" resource.
    struct RenderPrototype
    {
        qeArray<RenderPrototypeResource> m_RenderResources; // acquired, one per render_resources entry, file order
        uint64_t                        m_ScriptPathHash;   // of the render script resource; 0 when unknown
        qeRender::HRenderScriptInstance m_Instance;
        qeRender::HRenderScript         m_Script;           // the acquired "render_scriptc" resource
    };

    // Loads a render_prototype_desc and acquires the script and the render
    // resources into the prototype. A prototype without an instance gets a
    // new one; one with an instance (a reload) has it pointed at the new
    // script and resources on success. On failure only the script stays
    // acquired (the caller releases it) and the instance is unchanged.
    qeResource::Result AcquireRenderPrototypeResources(qeResource::HFactory factory, const void* buffer, uint32_t size,
                                                       qeRender::HRenderContext render_context, RenderPrototype* prototype);
    // Releases the script (when set) and every acquired render resource.
    void ReleaseRenderPrototypeResources(qeResource::HFactory factory, RenderPrototype* prototype);
    // Reload callback: runs "on_reload" of the instance when its script was
    // reloaded, and gives the instance the new object of a reloaded render
    // resource (a material, compute program or render target).
    void OnRenderPrototypeReloaded(const qeResource::ResourceReloadedParams* params);

    // Resource callbacks (type context: the render context).
    qeResource::Result ResRenderScriptCreate(const qeResource::CreateParams* params);
    qeResource::Result ResRenderScriptDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResRenderScriptRecreate(const qeResource::RecreateParams* params);
    qeResource::Result ResRenderPrototypeCreate(const qeResource::CreateParams* params);
    qeResource::Result ResRenderPrototypeDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResRenderPrototypeRecreate(const qeResource::RecreateParams* params);

    // Link the types into the engine's registration list (once each).
    void RegisterRenderScriptResourceType();
    void RegisterRenderPrototypeResourceType();
}
