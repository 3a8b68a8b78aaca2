// "modelc" files over arbitrary bytes, through the resource factory as a
// game's files reach them: preload and create, a reload with the bytes
// reversed and one with the bytes again, then release. The model loads
// without device data (no render context). "/hero.rigscenec" is a rig
// scene over a mesh set built here (two split models, one unsplit model,
// two materials "a" and "b", 16- and 32-bit indices); materials, textures
// and render targets are zeroed stand-ins.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <rig_ydf.h>

#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/model.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/resource/resource.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

namespace
{
    // Shared by each input; the registrations made in LLVMFuzzerInitialize last for the whole
    // process.
    qeResource::HFactory g_Factory = 0;

    // One triangle: three vertices with 3 position floats, 4 colour floats, 4 weights and 4 bone
    // indices each. Every vertex has its full weight on its first influence, which is bone 0.
    float    g_Positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    float    g_Colors[12] = {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1};
    float    g_Weights[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    uint32_t g_Bones[12] = {0};
    // The indices 0, 1, 2 as little-endian bytes, two per index here and four per index in the
    // next array.
    uint8_t  g_Indices16[6] = {0, 0, 1, 0, 2, 0};
    uint8_t  g_Indices32[12] = {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};

    // The mesh set and the rig scene point into these globals, so they must outlive any resource
    // made from them; static storage sees to that.
    qeRigYDF::Mesh                 g_Meshes[3];
    qeRigYDF::Model                g_Models[2];
    qeRigYDF::Model                g_RawModels[1];
    qeRigYDF::Material             g_Materials[2];
    qeRigYDF::MeshSet              g_MeshSet;
    qeGameSystem::MeshSetResource  g_MeshSetResource;
    qeGameSystem::RigSceneResource g_RigScene;

    void SetUpMesh(qeRigYDF::Mesh* mesh, uint32_t material_index, bool wide, bool skinned)
    {
        // Clears what is not set below, so an unskinned mesh ends up with empty weight and bone
        // arrays.
        memset((void*)mesh, 0, sizeof(*mesh));
        mesh->m_Positions = {g_Positions, 9};
        mesh->m_Colors = {g_Colors, 12};
        if (skinned)
        {
            mesh->m_Weights = {g_Weights, 12};
            mesh->m_BoneIndices = {g_Bones, 12};
        }
        mesh->m_Indices.m_Data = wide ? g_Indices32 : g_Indices16;
        // Counts bytes, not indices: three indices take 6 bytes at 16 bits and 12 bytes at 32
        // bits. It has to change together with the data pointer and the format.
        mesh->m_Indices.m_Count = wide ? 12 : 6;
        mesh->m_IndicesFormat = wide ? qeRigYDF::INDEXBUFFER_FORMAT_32 : qeRigYDF::INDEXBUFFER_FORMAT_16;
        mesh->m_MaterialIndex = material_index;
        mesh->m_MorphTargetTexture = "";
    }

    void SetUpModel(qeRigYDF::Model* model, uint64_t id, uint32_t mesh_index, qeRigYDF::Mesh* mesh)
    {
        memset((void*)model, 0, sizeof(*model));
        model->m_Id = id;
        model->m_MeshIndex = mesh_index;
        model->m_Meshes = {mesh, 1};
        // The memset leaves an all-zero quaternion, which is no rotation; a W of 1 makes it the
        // identity.
        model->m_Local.m_Rotation.m_W = 1.0f;
    }

    void SetUpRigScene()
    {
        // The three meshes differ on purpose of coverage: material 0 with 16-bit indices and
        // skinning, material 1 with 32-bit indices, and material 1 with 16-bit indices, the last
        // two unskinned.
        SetUpMesh(&g_Meshes[0], 0, false, true);
        SetUpMesh(&g_Meshes[1], 1, true, false);
        SetUpMesh(&g_Meshes[2], 1, false, false);
        SetUpModel(&g_Models[0], 1, 0, &g_Meshes[0]);
        SetUpModel(&g_Models[1], 2, 1, &g_Meshes[1]);
        // The unsplit model shares mesh index 1 with the second split model but has its own id, 3.
        SetUpModel(&g_RawModels[0], 3, 1, &g_Meshes[2]);
        memset((void*)g_Materials, 0, sizeof(g_Materials));
        // The position in this array is what a mesh's material index refers to, so index 0 means
        // "a" and index 1 means "b".
        g_Materials[0].m_Name = "a";
        g_Materials[1].m_Name = "b";
        memset((void*)&g_MeshSet, 0, sizeof(g_MeshSet));
        g_MeshSet.m_Models = {g_Models, 2};
        g_MeshSet.m_RawModels = {g_RawModels, 1};
        g_MeshSet.m_Materials = {g_Materials, 2};
        g_MeshSetResource.m_MeshSet = &g_MeshSet;
        g_RigScene.m_MeshSetRes = &g_MeshSetResource;
    }

    qeResource::Result RigSceneCreate(const qeResource::CreateParams* params)
    {
        // Hands out the one static scene instead of an allocation, so each load gets the same
        // pointer and nothing here can fail.
        params->m_Resource->m_Resource = &g_RigScene;
        return qeResource::RESULT_OK;
    }

    qeResource::Result StandInCreate(const qeResource::CreateParams* params)
    {
        // Large enough for any of the three types this callback is registered for, as the sizes
        // are added up.
        size_t size = sizeof(qeGameSystem::MaterialResource) + sizeof(qeGameSystem::RenderTargetResource) +
                      sizeof(qeGameSystem::TextureResource);
        params->m_Resource->m_Resource = calloc(1, size);
        return params->m_Resource->m_Resource ? qeResource::RESULT_OK : qeResource::RESULT_OUT_OF_MEMORY;
    }

    qeResource::Result StandInDestroy(const qeResource::DestroyParams* params)
    {
        // Also registered for "rigscenec", whose resource is the static scene; passing that to
        // free would be undefined behaviour, so just the calloc blocks are freed.
        if (params->m_Resource->m_Resource != &g_RigScene)
            free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    // Fills the globals before the factory exists, so the scene is complete by the time
    // RigSceneCreate gives it out.
    SetUpRigScene();
    g_Factory = qeFuzz::NewMemoryFactory();
    const char* stand_ins[] = {"materialc", "texturec", "render_targetc"};
    for (const char* extension : stand_ins)
        if (qeResource::AddType(g_Factory, extension, 0, 0, StandInCreate, 0, StandInDestroy, 0) != qeResource::RESULT_OK)
            abort();
    // The "modelc" type gets a null context, which is how its callbacks run without a render
    // context.
    if (qeResource::AddType(g_Factory, "rigscenec", 0, 0, RigSceneCreate, 0, StandInDestroy, 0) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "modelc", 0, qeGameSystem::ResModelPreload, qeGameSystem::ResModelCreate, 0,
                            qeGameSystem::ResModelDestroy, qeGameSystem::ResModelRecreate) != qeResource::RESULT_OK)
        abort();
    // Two textures under different paths let one model name more than one. The callbacks behind
    // these files ignore the contents, so the paths are what matters.
    const char* files[] = {"/hero.rigscenec", "/m.materialc", "/a.texturec", "/b.texturec", "/target.render_targetc"};
    for (const char* file : files)
        if (qeResource::AddFile(g_Factory, file, 1, "") != qeResource::RESULT_OK)
            abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The path's extension selects the "modelc" callbacks registered above. The result is not
    // looked at, since a refused model is as valid an outcome as a loaded one.
    qeFuzz::CreateReloadRelease(g_Factory, "/fuzz.modelc", data, size);
    return 0;
}
