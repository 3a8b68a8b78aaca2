// GUI scene files ("guic") over arbitrary bytes: preloaded (decoded, auto-size
// defaults applied, hints given without a preloader), then created, reloaded
// over themselves and destroyed through a resource factory whose in-memory
// files supply every path the scene names that has one of the stand-in
// types' extensions. Materials stand in as world-space material records.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include <gui_ydf.h>

#include <qesdk/gamesys/gui_resources.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gui/gui.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

namespace
{
    // Created once in LLVMFuzzerInitialize and shared by every input, so a run has to take back
    // out the files it adds.
    qeResource::HFactory               g_Factory = 0;
    qeGui::HContext                    g_GuiContext = 0;
    // AddFile gets this address with a size of 0, so the in-memory files are empty but still have
    // a non-null buffer.
    const uint8_t                      EMPTY = 0;

    // Extensions without the dot. The list both registers the types and filters the paths, so a
    // path that passes HasStandInType has a registered type.
    const char* const STAND_IN_TYPES[] = {"materialc", "gui_scriptc", "fontc", "texturec", "texturesetc", "particlefxc", "bufferc"};

    // Each resource its own object: the factory knows resources by pointer.
    // A zeroed material record is in world space (it has no render material).
    qeResource::Result StandInCreate(const qeResource::CreateParams* params)
    {
        // Every type shares this callback, so a font or a texture is also a zeroed block of this
        // size. A failed calloc is reported as out of memory.
        params->m_Resource->m_Resource = calloc(1, sizeof(qeGameSystem::MaterialResource));
        return params->m_Resource->m_Resource ? qeResource::RESULT_OK : qeResource::RESULT_OUT_OF_MEMORY;
    }

    qeResource::Result StandInDestroy(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    bool HasStandInType(const char* path)
    {
        // A null path yields a null dot, and the test below then returns before path[0] is read.
        // The last dot counts: "/a.b/c.fontc" gives "fontc".
        const char* dot = path ? strrchr(path, '.') : 0;
        if (!dot || path[0] != '/')
            return false;
        // The whole extension must match, so "/a.fontc" passes while "/a.fontcx" and "/a.guic" do
        // not.
        for (const char* ext : STAND_IN_TYPES)
            if (strcmp(dot + 1, ext) == 0)
                return true;
        return false;
    }

    // Every path the description names that a stand-in type can load.
    void CollectPaths(const qeGuiYDF::SceneDesc* desc, std::set<std::string>* out)
    {
        // The set keeps one copy of a path named twice, say as a texture and as a resource, so it
        // is added and removed once. Null and unsupported paths drop out here.
        auto add = [out](const char* path) {
            if (HasStandInType(path))
                out->insert(path);
        };
        add(desc->m_Material);
        add(desc->m_Script);
        for (uint32_t i = 0; i < desc->m_Fonts.m_Count; ++i)
            add(desc->m_Fonts[i].m_Font);
        for (uint32_t i = 0; i < desc->m_Textures.m_Count; ++i)
            add(desc->m_Textures[i].m_Texture);
        for (uint32_t i = 0; i < desc->m_Particlefxs.m_Count; ++i)
            add(desc->m_Particlefxs[i].m_Particlefx);
        for (uint32_t i = 0; i < desc->m_Resources.m_Count; ++i)
            add(desc->m_Resources[i].m_Path);
        for (uint32_t i = 0; i < desc->m_Materials.m_Count; ++i)
            add(desc->m_Materials[i].m_Material);
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    g_Factory = qeFuzz::NewMemoryFactory();
    // Registration comes before any scene is created, since creating one loads the paths it names
    // through this factory.
    for (const char* ext : STAND_IN_TYPES)
        if (qeResource::AddType(g_Factory, ext, 0, 0, StandInCreate, 0, StandInDestroy, 0) != qeResource::RESULT_OK)
            abort();
    qeGui::NewContextParams params;
    qeGui::InitNewContextParams(&params);
    g_GuiContext = qeGui::NewContext(&params);
    if (!g_GuiContext)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The 64 KiB cap also keeps the casts of size to uint32_t lossless.
    if (size > 65536)
        return 0;
    void* preload_data = 0;
    qeResource::PreloadParams preload;
    // Fields not assigned below stay null or zero.
    memset((void*)&preload, 0, sizeof(preload));
    preload.m_Factory = g_Factory;
    preload.m_Context = g_GuiContext;
    preload.m_Filename = "/fuzz.guic";
    preload.m_Buffer = data;
    preload.m_BufferSize = (uint32_t)size;
    preload.m_FileSize = (uint32_t)size;
    preload.m_PreloadData = &preload_data;
    if (qeGameSystem::GuiSceneResourcePreload(&preload) != qeResource::RESULT_OK)
        return 0;

    std::set<std::string> paths;
    // Preload leaves the decoded scene in preload_data. The paths are copied into strings before
    // Create receives that pointer, so the removal loop at the end does not depend on how long the
    // description lives.
    CollectPaths((const qeGuiYDF::SceneDesc*)preload_data, &paths);
    // The files must be in the factory before Create asks for them.
    for (const std::string& path : paths)
        qeResource::AddFile(g_Factory, path.c_str(), 0, &EMPTY);

    qeResource::ResourceDescriptor descriptor;
    memset((void*)&descriptor, 0, sizeof(descriptor));
    qeResource::CreateParams create = qeFuzz::FileParams<qeResource::CreateParams>("/fuzz.guic", data, size, &descriptor);
    create.m_Factory = g_Factory;
    create.m_Context = g_GuiContext;
    create.m_PreloadData = preload_data;
    // Reload and destroy need a created scene; after a failed create, control goes straight to the
    // file removal.
    if (qeGameSystem::GuiSceneResourceCreate(&create) == qeResource::RESULT_OK)
    {
        // The reload gets the same bytes but no preload_data. Its result is ignored, and the scene
        // is destroyed either way.
        qeResource::RecreateParams recreate = qeFuzz::FileParams<qeResource::RecreateParams>("/fuzz.guic", data, size, &descriptor);
        recreate.m_Factory = g_Factory;
        recreate.m_Context = g_GuiContext;
        qeGameSystem::GuiSceneResourceRecreate(&recreate);
        qeResource::DestroyParams destroy = qeFuzz::DescriptorDestroyParams(&descriptor);
        destroy.m_Factory = g_Factory;
        qeGameSystem::GuiSceneResourceDestroy(&destroy);
    }
    // Runs after a failed create too. Otherwise one input's files would still resolve for the
    // next, and a result would depend on the inputs before it.
    for (const std::string& path : paths)
        qeResource::RemoveFile(g_Factory, path.c_str());
    return 0;
}
