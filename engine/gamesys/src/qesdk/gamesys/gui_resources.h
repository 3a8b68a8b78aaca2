#pragma once
// GUI scene resources ("guic") and GUI script resources ("gui_scriptc").
//
// A "guic" resource is a GuiSceneResource, whose content is the decoded
// scene description with every resource it names acquired (script,
// material, fonts, textures and texture sets, particle effects, materials
// and named resources of any type). A reload acquires new content beside
// the old and swaps only when all of it loaded; a failed reload leaves the
// old content as it was. A component's scene points into the content it
// was set up from (node descriptions, layouts, the resources it added), so
// each component holds that content until it sets up from another or goes:
// content a reload replaced lasts until its last holder lets it go, also
// for components that the reload's callbacks reach late or never.
//
// A "gui_scriptc" resource is the qeGui::Script itself, compiled into the
// GUI context's Lua state. A reload sets the new source on the same script,
// so every scene bound to it runs the new callbacks from its next callback.
//
// Every callback runs on the main thread, as the resource factory calls it.
#include <stdint.h>

#include <qesdk/gui/gui.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>

namespace qeGuiYDF { struct SceneDesc; struct NodeDesc; }

namespace qeGameSystem
{
    // A texture of a scene: a texture, or a texture set (its type is the one
    // registered for "texturesetc"). A render target's entry is the texture
    // resource of its colour attachment 0 (AcquireRenderTargetColorTexture),
    // and holds the render target too.
    struct GuiSceneTexture
    {
        void* m_Resource;
        bool  m_IsTextureSet;
        void* m_RenderTarget;   // one reference, or null
    };

    struct GuiSceneContent
    {
        qeGuiYDF::SceneDesc*           m_SceneDesc;
        qeGui::HScript                 m_Script;              // null when the scene names none
        qeArray<void*>                 m_FontResources;       // in "fonts" order
        qeArray<uint64_t>              m_FontPaths;           // each font's path hash
        qeArray<GuiSceneTexture>       m_GuiTextures;         // in "textures" order
        qeArray<void*>                 m_ParticlefxResources; // in "particlefxs" order
        qeArray<void*>                 m_MaterialResources;   // in "materials" order
        char*                          m_ScriptPath;          // the "script" text (owned; "" for none)
        qeGui::HContext                m_GuiContext;
        void*                          m_Material;            // the scene's material resource
        qeHashTable<uint64_t, void*>   m_ResourceByName;          // hash of a "resources" name -> resource
        qeHashTable<uint64_t, uint64_t> m_ResourceExtensionByName; // same key -> hash of the path from its last '.'
        uint32_t                       m_Holders;             // the resource while it is its content, and components
    };

    struct GuiSceneResource
    {
        GuiSceneContent*               m_Content;             // the current content; never null
    };

    // The type context of "gui_scriptc": allocated at registration.
    struct GuiScriptTypeContext
    {
        qeGui::HContext    m_GuiContext;
        qeScript::HContext m_ScriptContext;
    };

    // Resource callbacks of "guic" (type context: the GUI context).
    qeResource::Result GuiSceneResourcePreload(const qeResource::PreloadParams* params);
    qeResource::Result GuiSceneResourceCreate(const qeResource::CreateParams* params);
    qeResource::Result GuiSceneResourceDestroy(const qeResource::DestroyParams* params);
    qeResource::Result GuiSceneResourceRecreate(const qeResource::RecreateParams* params);

    // Acquires what a description names into `content`, stopping at the
    // first failure (what was acquired stays for ReleaseGuiSceneResources).
    qeResource::Result AcquireGuiSceneResources(qeResource::HFactory factory, qeGui::HContext context,
                                                qeGuiYDF::SceneDesc* description, GuiSceneContent* content);
    void ReleaseGuiSceneResources(qeResource::HFactory factory, GuiSceneContent* content); // everything, the description too
    // One more holder of the content (a component set up from it); it is returned.
    GuiSceneContent* HoldGuiSceneContent(GuiSceneContent* content);
    // One holder less: the last one releases everything and frees the content.
    void LetGoGuiSceneContent(qeResource::HFactory factory, GuiSceneContent* content);
    void ApplyAutoSizeDefaults(qeGuiYDF::NodeDesc* nodes, uint32_t count); // auto-size sides of exactly 0 become 1

    // Resource callbacks of "gui_scriptc" (type context: a GuiScriptTypeContext).
    qeResource::Result GuiScriptResourcePreload(const qeResource::PreloadParams* params);
    qeResource::Result GuiScriptResourceCreate(const qeResource::CreateParams* params);
    qeResource::Result GuiScriptResourceDestroy(const qeResource::DestroyParams* params);
    qeResource::Result GuiScriptResourceRecreate(const qeResource::RecreateParams* params);

    // Register and deregister functions of the types' descriptors.
    qeResource::Result GuiSceneResourceTypeRegister(qeResource::TypeRegisterContext* context, qeResource::HResourceType type);
    qeResource::Result GuiScriptResourceTypeRegister(qeResource::TypeRegisterContext* context, qeResource::HResourceType type);
    qeResource::Result GuiScriptResourceTypeDeregister(qeResource::TypeRegisterContext* context, qeResource::HResourceType type);

    // Link the types' descriptors into the engine's registration list (once).
    void RegisterGuiResourceType();         // "guic"
    void RegisterGuiScriptResourceType();   // "gui_scriptc"
}
