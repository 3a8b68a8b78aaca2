// Model resources ("modelc"): see model.h.
#include <qesdk/gamesys/model.h>

#include <algorithm>
#include <new>
#include <stdlib.h>
#include <string.h>

#include <model_ydf.h>
#include <rig_ydf.h>

#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/rig/rig_vertices.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    typedef qeResource::Result Result;

    // The m_MeshIndex value that stands for the whole mesh set; any other value selects one model
    // by its index.
    const uint32_t ALL_MESHES = 0xFFFFFFFFu;

    // Lets the code below compare, hash and print optional message strings without null checks.
    static const char* Text(const char* text)
    {
        return text ? text : "";
    }

    // What one build needs besides the record: the factory, the device (null
    // for a load without device data) and the vertex scratch all meshes share.
    struct ModelBuild
    {
        qeResource::HFactory  m_Factory;
        qeGraphics::HContext  m_GraphicsContext;
        // Borrowed, not copied: the text has to outlive the build, which is why the callers keep
        // their HashText beside it.
        const char*           m_Filename;
        // Used through its capacity alone and grown when a mesh needs more, so a model with many
        // meshes allocates about as often as a new largest mesh turns up.
        qeArray<uint8_t>      m_Scratch;
    };

    static qeRender::HMaterial MaterialOf(const MaterialResource* resource)
    {
        return resource ? resource->m_Material : 0;
    }

    // ------------------------------------------------------------------ release

    static void DeleteBuffers(MeshRenderBuffers* buffers)
    {
        // An entry has no buffers when the build stopped before reaching it. Buffers that were
        // filled only in part are fine as well, since they start zeroed.
        if (!buffers)
            return;
        if (buffers->m_VertexBuffer)
            qeGraphics::DeleteVertexBuffer(buffers->m_VertexBuffer);
        if (buffers->m_IndexBuffer)
            qeGraphics::DeleteIndexBuffer(buffers->m_IndexBuffer);
        free(buffers);
    }

    // Separate from ReleaseModel because RefreshModelResource drops the meshes alone and keeps the
    // rig scene and the materials.
    static void ReleaseMeshes(qeResource::HFactory factory, ModelResource* resource)
    {
        // Must not follow m_Mesh or m_Model of an entry: after a reload of the mesh set these may
        // point into data that is gone.
        for (ModelMeshEntry& entry : resource->m_Meshes)
        {
            if (entry.m_MorphTargetTexture)
                qeResource::Release(factory, entry.m_MorphTargetTexture);
            DeleteBuffers(entry.m_Buffers);
        }
        resource->m_Meshes.SetSize(0);
        // The private model is a shallow copy whose arrays belong to the mesh set, so only the
        // struct itself is freed. It is null when the whole mesh set is shown.
        free(resource->m_PrivateModel);
        resource->m_PrivateModel = 0;
    }

    // Gives back everything the build took; the message stays with the caller.
    static void ReleaseModel(qeResource::HFactory factory, ModelResource* resource)
    {
        // Accepts a record at any stage of BuildModel, since what has not been taken is null or
        // not counted yet. The mesh entries go before the rig scene whose mesh set they point
        // into.
        ReleaseMeshes(factory, resource);
        if (resource->m_RigScene)
            qeResource::Release(factory, resource->m_RigScene);
        resource->m_RigScene = 0;
        for (ModelMaterialInfo& info : resource->m_Materials)
        {
            free(info.m_Name);
            if (info.m_Material)
                qeResource::Release(factory, info.m_Material);
            // m_TextureCount covers just the textures that were taken completely, not the size of
            // the array, so a slot that failed to load is not visited.
            for (uint32_t i = 0; i < info.m_TextureCount; ++i)
            {
                ModelTextureInfo& texture = info.m_Textures[i];
                if (texture.m_RenderTarget)
                    qeResource::Release(factory, texture.m_RenderTarget);
                if (texture.m_Texture)
                    qeResource::Release(factory, texture.m_Texture);
            }
            free(info.m_Textures);
        }
        resource->m_Materials.SetSize(0);
    }

    // ------------------------------------------------------------------ mesh entries

    static void AddMeshEntries(ModelResource* resource, const qeRigYDF::Model* meshes_of, const qeRigYDF::Model* model, uint64_t model_id)
    {
        for (uint32_t i = 0; i < meshes_of->m_Meshes.m_Count; ++i)
        {
            ModelMeshEntry entry;
            // Null buffers and a null morph target texture tell ReleaseMeshes that there is
            // nothing to give back yet.
            memset(&entry, 0, sizeof(entry));
            entry.m_Model = model;
            entry.m_Mesh = &meshes_of->m_Meshes[i];
            entry.m_ModelId = model_id;
            resource->m_Meshes.Push(entry);
        }
    }

    static const qeRigYDF::Model* FindModelWithMeshIndex(const qeRigYDF::Model* models, uint32_t count, uint32_t mesh_index)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            if (models[i].m_MeshIndex == mesh_index)
                return &models[i];
        }
        return 0;
    }

    // Every model of the mesh set, or the one model a "mesh_index" selects
    // (its unsplit form when the mesh set kept one) as a private copy at
    // the origin, so that it draws where the game object is.
    static Result CollectMeshEntries(ModelResource* resource, const qeRigYDF::MeshSet* mesh_set)
    {
        uint32_t mesh_index = resource->m_Model->m_MeshIndex;
        if (mesh_index == ALL_MESHES)
        {
            // Counted first so that the array gets its full capacity before the entries are
            // pushed. Two models with 3 and 2 meshes reserve 5 entries.
            uint32_t count = 0;
            for (uint32_t m = 0; m < mesh_set->m_Models.m_Count; ++m)
                count += mesh_set->m_Models[m].m_Meshes.m_Count;
            resource->m_Meshes.SetCapacity(count);
            for (uint32_t m = 0; m < mesh_set->m_Models.m_Count; ++m)
                AddMeshEntries(resource, &mesh_set->m_Models[m], &mesh_set->m_Models[m], mesh_set->m_Models[m].m_Id);
            return qeResource::RESULT_OK;
        }
        const qeRigYDF::Model* raw = FindModelWithMeshIndex(mesh_set->m_RawModels.m_Elements, mesh_set->m_RawModels.m_Count, mesh_index);
        const qeRigYDF::Model* split = FindModelWithMeshIndex(mesh_set->m_Models.m_Elements, mesh_set->m_Models.m_Count, mesh_index);
        // An index that no model has is not an error: the resource loads with no meshes.
        if (!raw && !split)
            return qeResource::RESULT_OK;
        qeRigYDF::Model* copy = (qeRigYDF::Model*)malloc(sizeof(qeRigYDF::Model));
        if (!copy)
            return qeResource::RESULT_OUT_OF_MEMORY;
        // Copies the struct byte by byte, so its mesh array still points into the mesh set. The
        // copy is therefore usable only while the rig scene is held.
        memcpy((void*)copy, raw ? raw : split, sizeof(qeRigYDF::Model));
        // Zero alone would not be an identity: the rotation needs w = 1 and the scale needs 1 on
        // each axis, otherwise the model would shrink to a point.
        memset((void*)&copy->m_Local, 0, sizeof(copy->m_Local));
        copy->m_Local.m_Rotation.m_W = 1.0f;
        copy->m_Local.m_Scale.m_X = 1.0f;
        copy->m_Local.m_Scale.m_Y = 1.0f;
        copy->m_Local.m_Scale.m_Z = 1.0f;
        // The copy stands on its own, without the bone that the model in the mesh set may name.
        copy->m_BoneId = 0;
        resource->m_PrivateModel = copy;
        // The unsplit model wins if it has meshes of its own; otherwise the split one supplies
        // them. With an empty unsplit model and no split one there is no source, and the resource
        // keeps the copy but gets no entries.
        const qeRigYDF::Model* meshes_of = raw && raw->m_Meshes.m_Count > 0 ? raw : split;
        if (meshes_of)
        {
            resource->m_Meshes.SetCapacity(meshes_of->m_Meshes.m_Count);
            // The id is taken from the split model when there is one, even if the meshes come from
            // the unsplit form.
            AddMeshEntries(resource, meshes_of, copy, split ? split->m_Id : copy->m_Id);
        }
        return qeResource::RESULT_OK;
    }

    // ------------------------------------------------------------------ buffers

    static void CopyOrFill(float* out, const float* values, uint32_t count, uint32_t index, uint32_t width, float fill)
    {
        // The count tells whether the attribute is present and is not used as a bound, so a
        // present array must hold `width` values for every vertex. With width 4, index 2 copies
        // values 8 to 11.
        if (count > 0)
            memcpy(out, values + (size_t)index * width, width * sizeof(float));
        else
            for (uint32_t i = 0; i < width; ++i)
                out[i] = fill;
    }

    uint32_t GetModelVertexSize(const qeRigYDF::Mesh* mesh)
    {
        // Both arrays are needed: a mesh with weights but no bone indices gets the plain layout.
        return mesh->m_Weights.m_Count > 0 && mesh->m_BoneIndices.m_Count > 0 ? MODEL_SKINNED_VERTEX_SIZE : MODEL_VERTEX_SIZE;
    }

    // Interleaves the mesh's separate attribute arrays into one vertex after another. The caller
    // provides at least vertex count times GetModelVertexSize bytes; the stride is taken from that
    // same function, so size and layout cannot drift apart.
    void WriteModelVertices(const qeRigYDF::Mesh* mesh, uint8_t* out)
    {
        uint32_t stride = GetModelVertexSize(mesh);
        bool skinned = stride == MODEL_SKINNED_VERTEX_SIZE;
        // Positions are three floats per vertex, so 300 floats make 100 vertices. The other arrays
        // are read for this same number of vertices.
        uint32_t vertex_count = mesh->m_Positions.m_Count / 3;
        for (uint32_t v = 0; v < vertex_count; ++v)
        {
            float* f = (float*)(out + (size_t)v * stride);
            qeRig::RigModelVertex* vertex = (qeRig::RigModelVertex*)f;
            CopyOrFill(vertex->m_Position, mesh->m_Positions.m_Elements, mesh->m_Positions.m_Count, v, 3, 0.0f);
            CopyOrFill(vertex->m_Normal, mesh->m_Normals.m_Elements, mesh->m_Normals.m_Count, v, 3, 0.0f);
            CopyOrFill(vertex->m_Tangent, mesh->m_Tangents.m_Elements, mesh->m_Tangents.m_Count, v, 4, 0.0f);
            // Missing colours become 1 in every channel, where the other attributes use 0, so a
            // shader that multiplies by the vertex colour leaves the result unchanged.
            CopyOrFill(vertex->m_Color, mesh->m_Colors.m_Elements, mesh->m_Colors.m_Count, v, 4, 1.0f);
            CopyOrFill(vertex->m_TexCoord0, mesh->m_Texcoord0.m_Elements, mesh->m_Texcoord0.m_Count, v, 2, 0.0f);
            CopyOrFill(vertex->m_TexCoord1, mesh->m_Texcoord1.m_Elements, mesh->m_Texcoord1.m_Count, v, 2, 0.0f);
            if (!skinned)
                continue;
            // A skinned vertex is the plain vertex followed by eight floats: four weights, then
            // four bone indices. The division turns the byte size into a step in floats.
            float* weights = f + MODEL_VERTEX_SIZE / sizeof(float);
            CopyOrFill(weights, mesh->m_Weights.m_Elements, mesh->m_Weights.m_Count, v, 4, 0.0f);
            // Bone indices are stored as floats in slots 4 to 7, so index 17 is written as 17.0.
            // For vertex 2 they come from elements 8 to 11 of the index array.
            for (uint32_t k = 0; k < 4; ++k)
                weights[4 + k] = (float)mesh->m_BoneIndices[v * 4 + k];
        }
    }

    // A mesh with 32-bit indices on a device without them draws nothing; the
    // rest of the model still loads.
    static Result CreateMeshBuffers(ModelBuild* build, ModelMeshEntry* entry)
    {
        MeshRenderBuffers* buffers = (MeshRenderBuffers*)calloc(1, sizeof(MeshRenderBuffers));
        if (!buffers)
            return qeResource::RESULT_OUT_OF_MEMORY;
        // Attached to the entry at once, so that ReleaseMeshes frees it however the rest of the
        // build ends.
        entry->m_Buffers = buffers;
        const qeRigYDF::Mesh* mesh = entry->m_Mesh;
        qeGraphics::HContext context = build->m_GraphicsContext;
        bool wide = mesh->m_IndicesFormat == qeRigYDF::INDEXBUFFER_FORMAT_32;
        // Leaves before any field is filled: both counts and both device buffers stay zero, and
        // the successful result lets BuildModel go on to the next mesh.
        if (wide && context && !qeGraphics::IsIndexBufferFormatSupported(context, qeGraphics::INDEXBUFFER_FORMAT_32))
        {
            qeLogError("The platform doesn't support 32 bit index buffers. See the setting 'model.split_large_meshes'");
            return qeResource::RESULT_OK;
        }
        uint32_t vertex_count = mesh->m_Positions.m_Count / 3;
        uint32_t stride = GetModelVertexSize(mesh);
        uint32_t size = vertex_count * stride;
        // The scratch holds one mesh at a time. It may be overwritten by the next mesh because the
        // vertices are handed to the device before this method returns.
        if (build->m_Scratch.Capacity() < size)
            build->m_Scratch.SetCapacity(size);
        WriteModelVertices(mesh, build->m_Scratch.Begin());
        // Counts and the skinned flag are filled without a device too; just the two buffer handles
        // stay 0 then.
        buffers->m_VertexCount = vertex_count;
        buffers->m_Skinned = stride == MODEL_SKINNED_VERTEX_SIZE ? 1 : 0;
        if (context)
            buffers->m_VertexBuffer = qeGraphics::NewVertexBuffer(context, size, build->m_Scratch.Begin(), qeGraphics::BUFFER_USAGE_STATIC_DRAW);
        if (mesh->m_Indices.m_Count > 0)
        {
            // The index data is an array of bytes, so its count is divided by the index size: 600
            // bytes are 300 indices of 16 bits or 150 of 32 bits. The device call below takes the
            // byte count as it is.
            buffers->m_IndexCount = mesh->m_Indices.m_Count / (wide ? 4 : 2);
            buffers->m_IndexType = (uint8_t)(wide ? qeGraphics::TYPE_UNSIGNED_INT : qeGraphics::TYPE_UNSIGNED_SHORT);
            if (context)
                buffers->m_IndexBuffer =
                    qeGraphics::NewIndexBuffer(context, mesh->m_Indices.m_Count, mesh->m_Indices.m_Data, qeGraphics::BUFFER_USAGE_STATIC_DRAW);
        }
        return qeResource::RESULT_OK;
    }

    // ------------------------------------------------------------------ materials

    static Result GetTexture(qeResource::HFactory factory, const char* path, ModelTextureInfo* out)
    {
        // Either everything is taken or nothing: when the colour texture of a render target cannot
        // be had, the target is given back here. AddMaterialEntry depends on this, as it clears
        // the slot after a failure without releasing anything.
        if (GetMaterialPathKind(path) == 2)
        {
            // The colour's record with a reference of the model's own: a
            // replaced render target may drop its colour while the model draws.
            Result result = qeResource::GetWithExt(factory, path, "render_targetc", (void**)&out->m_RenderTarget);
            if (result == qeResource::RESULT_OK)
                result = AcquireRenderTargetColorTexture(factory, out->m_RenderTarget, &out->m_Texture);
            if (result != qeResource::RESULT_OK && out->m_RenderTarget)
            {
                qeResource::Release(factory, out->m_RenderTarget);
                out->m_RenderTarget = 0;
            }
            return result;
        }
        return qeResource::GetWithExt(factory, path, "texturec", (void**)&out->m_Texture);
    }

    // Draws bind textures in the order of their samplers' uniform locations;
    // a sampler the program lacks (location -1) goes last. Equal locations
    // keep their order.
    static void SortTexturesByLocation(qeRender::HMaterial material, ModelTextureInfo* textures, uint32_t count)
    {
        // Without a render material there are no locations to ask for, and the textures stay in
        // the order of the file.
        if (!material)
            return;
        for (uint32_t i = 0; i + 1 < count; ++i)
        {
            uint32_t best = i;
            // Held as an unsigned 64-bit value, so -1 turns into the largest number and loses
            // every comparison. Locations 3, -1, 0 become 0, -1, 3 after the first swap and 0, 3,
            // -1 after the second.
            uint64_t best_location = qeRender::GetMaterialUniformLocation(material, textures[i].m_SamplerNameHash);
            for (uint32_t j = i + 1; j < count; ++j)
            {
                uint64_t location = qeRender::GetMaterialUniformLocation(material, textures[j].m_SamplerNameHash);
                if (location < best_location)
                {
                    best = j;
                    best_location = location;
                }
            }
            std::swap(textures[i], textures[best]);
        }
    }

    static int32_t FindMeshSetMaterial(const qeRigYDF::MeshSet* mesh_set, const char* name)
    {
        // Matches by name and returns the first hit. A missing name counts as empty on both sides,
        // so an unnamed entry finds the first unnamed material of the mesh set.
        for (uint32_t i = 0; i < mesh_set->m_Materials.m_Count; ++i)
        {
            if (strcmp(Text(mesh_set->m_Materials[i].m_Name), name) == 0)
                return (int32_t)i;
        }
        return -1;
    }

    // One material entry: appended as soon as it holds a reference, so a
    // failure part-way leaves everything taken where the release finds it.
    static Result AddMaterialEntry(ModelBuild* build, ModelResource* resource, const qeRigYDF::MeshSet* mesh_set,
                                   const qeGameSystemYDF::Material& desc)
    {
        // Until the push below this local is the sole holder of the reference, so no early return
        // may be placed between the two.
        MaterialResource* material = 0;
        Result result = qeResource::GetWithExt(build->m_Factory, Text(desc.m_Material), "materialc", (void**)&material);
        if (result != qeResource::RESULT_OK)
            return result;
        ModelMaterialInfo info;
        memset(&info, 0, sizeof(info));
        info.m_Material = material;
        // The name is the entry's own copy, freed in ReleaseModel. The attributes a few lines down
        // are borrowed from the message instead, so the message must live as long as the materials
        // built from it.
        info.m_Name = strdup(Text(desc.m_Name));
        info.m_MeshSetMaterialIndex = FindMeshSetMaterial(mesh_set, Text(desc.m_Name));
        info.m_Attributes = desc.m_Attributes.m_Elements;
        info.m_AttributeCount = desc.m_Attributes.m_Count;
        uint32_t texture_count = desc.m_Textures.m_Count;
        info.m_Textures = texture_count ? (ModelTextureInfo*)calloc(texture_count, sizeof(ModelTextureInfo)) : 0;
        // The failed allocations are tested after the push and not before, because by then the
        // material reference is where ReleaseModel can find it. BuildModel has reserved the
        // capacity.
        resource->m_Materials.Push(info);
        ModelMaterialInfo& entry = resource->m_Materials.Back();
        if (!entry.m_Name || (texture_count && !entry.m_Textures))
            return qeResource::RESULT_OUT_OF_MEMORY;
        qeRender::HMaterial render_material = MaterialOf(material);
        for (uint32_t k = 0; k < texture_count; ++k)
        {
            const qeGameSystemYDF::Texture& texture = desc.m_Textures[k];
            result = GetTexture(build->m_Factory, Text(texture.m_Texture), &entry.m_Textures[k]);
            if (result != qeResource::RESULT_OK)
            {
                // GetTexture has already given back what it took, so the slot is just cleared. The
                // count is not raised: if texture 2 fails, it stays at 2 and the release visits
                // textures 0 and 1.
                memset(&entry.m_Textures[k], 0, sizeof(ModelTextureInfo));
                return result;
            }
            // Raised right after the texture is held and one at a time, to keep the count equal to
            // what has to be released.
            entry.m_TextureCount = k + 1;
            const char* sampler = Text(texture.m_Sampler);
            // A texture without a sampler name takes the material's sampler at the same position,
            // so the third texture in the file gets sampler 2. With no render material to ask, the
            // hash is 0.
            entry.m_Textures[k].m_SamplerNameHash = sampler[0] ? qeHashString64(sampler)
                                                  : render_material ? qeRender::GetMaterialSamplerNameHash(render_material, k) : 0;
        }
        // Has to wait until the loop is done: the positional fallback above needs the file's
        // order, and sorting needs the hashes it produces.
        SortTexturesByLocation(render_material, entry.m_Textures, entry.m_TextureCount);
        return qeResource::RESULT_OK;
    }

    // Local-space materials read the pose of an animated model from a float
    // texture, which the device must be able to make.
    static Result CheckVertexSpace(ModelBuild* build, const ModelResource* resource)
    {
        // Nothing to test without a device, nor for a model with neither skeleton nor animation
        // set, since it has no animated pose to store.
        if (!build->m_GraphicsContext || (!resource->m_RigScene->m_SkeletonRes && !resource->m_RigScene->m_AnimationSetRes))
            return qeResource::RESULT_OK;
        for (const ModelMaterialInfo& info : resource->m_Materials)
        {
            qeRender::HMaterial material = MaterialOf(info.m_Material);
            if (!material || qeRender::GetMaterialVertexSpace(material) != 1)
                continue;
            // The first local-space material settles the answer, because support for the format
            // depends on the device and not on the material.
            if (qeGraphics::IsTextureFormatSupported(build->m_GraphicsContext, qeGraphics::TEXTURE_FORMAT_RGBA32F))
                return qeResource::RESULT_OK;
            qeLogError("Failed to create Model component. One or more materials has vertex space option VERTEX_SPACE_LOCAL,"
                       "which requires a float texture for storing animation data but the format (%s) isn't supported.",
                       qeGraphics::TextureFormatToString(qeGraphics::TEXTURE_FORMAT_RGBA32F));
            return qeResource::RESULT_NOT_SUPPORTED;
        }
        return qeResource::RESULT_OK;
    }

    // Every mesh must find its material among the entries the build makes.
    static Result CheckMaterialIndices(const ModelBuild* build, const ModelResource* resource, uint32_t material_count)
    {
        // BuildModel fills missing entries from the model's material 0, which does not exist here.
        // This test keeps it from reading an empty list. If the mesh set has no materials either,
        // the loop below decides.
        if (resource->m_Model->m_Materials.m_Count == 0 && material_count > 0)
        {
            qeLogError("Model %s lists no materials, but its mesh set has %u", build->m_Filename, material_count);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        for (const ModelMeshEntry& entry : resource->m_Meshes)
        {
            // With 3 materials the indices 0 to 2 pass. With none at all every mesh fails, so such
            // a model loads only if it has no meshes.
            if (entry.m_Mesh->m_MaterialIndex >= material_count)
            {
                qeLogError("Model %s: a mesh of model %016llx has material index %u, but the model has %u materials", build->m_Filename,
                           (unsigned long long)entry.m_ModelId, entry.m_Mesh->m_MaterialIndex, material_count);
                return qeResource::RESULT_FORMAT_ERROR;
            }
        }
        return qeResource::RESULT_OK;
    }

    // ------------------------------------------------------------------ build

    static Result BuildModel(ModelBuild* build, ModelResource* resource)
    {
        // Acquires in order of dependency: the rig scene gives the mesh set, that gives the mesh
        // entries, then come buffers, morph targets and materials. An error returns at once and
        // leaves the record partly filled; the caller must then run ReleaseModel on it.
        const qeGameSystemYDF::Model* model = resource->m_Model;
        Result result = qeResource::GetWithExt(build->m_Factory, Text(model->m_RigScene), "rigscenec", (void**)&resource->m_RigScene);
        if (result != qeResource::RESULT_OK)
            return result;
        // RefreshModelResource makes the same call before it compares stamps, so the stamp stored
        // below and the one compared later are both read after it.
        RefreshRigSceneBindPose(resource->m_RigScene);
        const qeRigYDF::MeshSet* mesh_set = resource->m_RigScene->m_MeshSetRes->m_MeshSet;
        // Marks the mesh set that the entries will point into. A different stamp later means that
        // those pointers are out of date.
        resource->m_MeshSetStamp = resource->m_RigScene->m_MeshSetRes->m_Stamp;

        result = CollectMeshEntries(resource, mesh_set);
        if (result != qeResource::RESULT_OK)
            return result;
        // Puts meshes with the same material next to each other. The order among equal indices is
        // not defined, so nothing may depend on it.
        std::sort(resource->m_Meshes.begin(), resource->m_Meshes.end(), [](const ModelMeshEntry& a, const ModelMeshEntry& b) {
            return a.m_Mesh->m_MaterialIndex < b.m_Mesh->m_MaterialIndex;
        });
        // Covers whichever list is longer. A model with 1 material over a mesh set with 3 gets 3
        // entries, and a model with 4 over a mesh set with 2 gets 4.
        uint32_t material_count = std::max(model->m_Materials.m_Count, mesh_set->m_Materials.m_Count);
        // Runs before the buffers and textures are made, so a model that does not fit its mesh set
        // fails early.
        result = CheckMaterialIndices(build, resource, material_count);
        if (result != qeResource::RESULT_OK)
            return result;

        for (ModelMeshEntry& entry : resource->m_Meshes)
        {
            result = CreateMeshBuffers(build, &entry);
            if (result != qeResource::RESULT_OK)
                return result;
        }
        for (ModelMeshEntry& entry : resource->m_Meshes)
        {
            // Morph targets are optional, and a mesh without one keeps its null texture. A texture
            // that is named but does not load fails the model.
            const char* texture = Text(entry.m_Mesh->m_MorphTargetTexture);
            if (!texture[0])
                continue;
            result = qeResource::GetWithExt(build->m_Factory, texture, "texturec", (void**)&entry.m_MorphTargetTexture);
            if (result != qeResource::RESULT_OK)
                return result;
        }

        resource->m_Materials.SetCapacity(material_count);
        for (uint32_t j = 0; j < material_count; ++j)
        {
            // Entries past the end of the model's list repeat its first material: with 1 listed
            // and 3 needed, entries 1 and 2 are built from material 0 again, each with references
            // of its own.
            const qeGameSystemYDF::Material& desc = model->m_Materials[j < model->m_Materials.m_Count ? j : 0];
            result = AddMaterialEntry(build, resource, mesh_set, desc);
            if (result != qeResource::RESULT_OK)
                return result;
        }
        // Orders the entries by their place in the mesh set. Those whose name was not found there
        // have -1 and come first.
        std::sort(resource->m_Materials.begin(), resource->m_Materials.end(), [](const ModelMaterialInfo& a, const ModelMaterialInfo& b) {
            return a.m_MeshSetMaterialIndex < b.m_MeshSetMaterialIndex;
        });
        // Comes last because it reads both the rig scene and the finished material list.
        return CheckVertexSpace(build, resource);
    }

    static void InitBuild(ModelBuild* build, qeResource::HFactory factory, void* context, const char* filename)
    {
        build->m_Factory = factory;
        // Models are registered with a render context, so the device is fetched through it. A null
        // context gives a null device, and the build then skips the device buffers.
        build->m_GraphicsContext = context ? qeRender::GetGraphicsContext((qeRender::HRenderContext)context) : 0;
        build->m_Filename = filename ? filename : "<unknown>";
    }

    // Builds the record over `model` again beside its live contents, which
    // it takes only on success (and gives the old ones back); the message
    // stays with the caller.
    static Result RebuildModel(ModelBuild* build, ModelResource* resource, qeGameSystemYDF::Model* model)
    {
        // Just the fields that the release reads before the build sets them are initialised.
        // Factory and context are not part of the exchange; the live record keeps its own.
        ModelResource fresh;
        fresh.m_Model = model;
        fresh.m_RigScene = 0;
        fresh.m_PrivateModel = 0;
        Result result = BuildModel(build, &fresh);
        if (result != qeResource::RESULT_OK)
        {
            ReleaseModel(build->m_Factory, &fresh);
            return result;
        }
        // The replacements are already held, so a rig scene or texture used by both versions does
        // not lose its last reference in between.
        ReleaseModel(build->m_Factory, resource);
        resource->m_Model = model;
        resource->m_RigScene = fresh.m_RigScene;
        resource->m_PrivateModel = fresh.m_PrivateModel;
        // The live arrays were emptied by the release, so the swap leaves nothing to give back in
        // the temporary. Entries may move this way because they point to the heap copy or the mesh
        // set and not into the record.
        resource->m_Meshes.Swap(fresh.m_Meshes);
        resource->m_Materials.Swap(fresh.m_Materials);
        resource->m_MeshSetStamp = fresh.m_MeshSetStamp;
        // A new stamp lets holders of the record notice that its meshes and materials were
        // replaced.
        resource->m_Stamp = NewRigDataStamp();
        return qeResource::RESULT_OK;
    }

    static uint32_t ModelSize(const ModelResource* resource)
    {
        // An estimate from the record and its array capacities. Vertex and index data, textures
        // and names are not counted.
        return (uint32_t)(sizeof(ModelResource) + resource->m_Meshes.Capacity() * (sizeof(ModelMeshEntry) + sizeof(MeshRenderBuffers)) +
                          resource->m_Materials.Capacity() * sizeof(ModelMaterialInfo));
    }

    void RefreshModelResource(ModelResource* resource)
    {
        // Brings the model in line with a mesh set that was reloaded under it. Between that reload
        // and this call the entries may point to old data, so it has to run before the meshes are
        // used. With matching stamps it costs little more than the comparison.
        RigSceneResource* scene = resource->m_RigScene;
        if (!scene)
            return;
        RefreshRigSceneBindPose(scene);
        if (!scene->m_MeshSetRes || scene->m_MeshSetRes->m_Stamp == resource->m_MeshSetStamp)
            return;
        uint64_t path_hash = 0;
        // The path hash serves twice: for the name in messages and for finding the descriptor
        // whose size is updated at the end.
        qeResource::GetPath(resource->m_Factory, resource, &path_hash);
        ModelBuild build;
        qeResource::HashText text;
        InitBuild(&build, resource->m_Factory, resource->m_Context, qeResource::GetResourceName(resource->m_Factory, path_hash, &text));
        // Builds again from the message the record already owns, so neither result frees it.
        if (RebuildModel(&build, resource, resource->m_Model) != qeResource::RESULT_OK)
        {
            // The meshes point into the replaced mesh set: they cannot stay.
            qeLogError("Model %s does not fit its reloaded mesh set and shows no meshes", build.m_Filename);
            ReleaseMeshes(resource->m_Factory, resource);
            // Taking over the stamp after a failure keeps the next calls from repeating the same
            // build and message until the mesh set changes again.
            resource->m_MeshSetStamp = scene->m_MeshSetRes->m_Stamp;
            resource->m_Stamp = NewRigDataStamp();
        }
        // The size the factory reports follows the rebuilt meshes.
        if (qeResource::ResourceDescriptor* descriptor = qeResource::FindByHash(resource->m_Factory, path_hash))
            qeResource::DescriptorSetResourceSize(descriptor, ModelSize(resource));
    }

    // ------------------------------------------------------------------ callbacks

    Result ResModelPreload(const qeResource::PreloadParams* params)
    {
        // The decoded message becomes the preload data and from then on belongs to ResModelCreate.
        qeGameSystemYDF::Model* model = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &model))
            return qeResource::RESULT_YDF_ERROR;
        if (params->m_HintInfo)
        {
            for (uint32_t i = 0; i < model->m_Materials.m_Count; ++i)
            {
                const qeGameSystemYDF::Material& material = model->m_Materials[i];
                qeResource::PreloadHint(params->m_HintInfo, Text(material.m_Material));
                // Textures past this limit get no hint. They are still loaded, by GetTexture
                // during the create.
                uint32_t count = std::min(material.m_Textures.m_Count, MODEL_PRELOADED_TEXTURE_COUNT);
                for (uint32_t k = 0; k < count; ++k)
                    qeResource::PreloadHint(params->m_HintInfo, Text(material.m_Textures[k].m_Texture));
            }
            qeResource::PreloadHint(params->m_HintInfo, Text(model->m_RigScene));
        }
        *params->m_PreloadData = model;
        return qeResource::RESULT_OK;
    }

    Result ResModelCreate(const qeResource::CreateParams* params)
    {
        qeGameSystemYDF::Model* model = (qeGameSystemYDF::Model*)params->m_PreloadData;
        // A message from the preload is used as it is; the file is decoded here only when none was
        // passed.
        if (!model && !DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &model))
            return qeResource::RESULT_YDF_ERROR;
        ModelResource* resource = new (std::nothrow) ModelResource();
        if (!resource)
        {
            qeYDF::FreeMessage(model);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        resource->m_Model = model;
        // Factory and context are kept because RefreshModelResource runs outside the callbacks and
        // has no parameters to read them from.
        resource->m_Factory = params->m_Factory;
        resource->m_Context = params->m_Context;
        resource->m_Stamp = NewRigDataStamp();
        ModelBuild build;
        InitBuild(&build, params->m_Factory, params->m_Context, params->m_Filename);
        Result result = BuildModel(&build, resource);
        if (result != qeResource::RESULT_OK)
        {
            // ReleaseModel leaves the message alone, since a rebuild needs it to survive, so it is
            // freed separately here and in ResModelDestroy.
            ReleaseModel(params->m_Factory, resource);
            qeYDF::FreeMessage(model);
            delete resource;
            return result;
        }
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = ModelSize(resource);
        return qeResource::RESULT_OK;
    }

    Result ResModelDestroy(const qeResource::DestroyParams* params)
    {
        ModelResource* resource = (ModelResource*)params->m_Resource->m_Resource;
        if (!resource)
            return qeResource::RESULT_OK;
        // The message is freed after the release because the materials' attributes point into it.
        ReleaseModel(params->m_Factory, resource);
        qeYDF::FreeMessage(resource->m_Model);
        delete resource;
        return qeResource::RESULT_OK;
    }

    Result ResModelRecreate(const qeResource::RecreateParams* params)
    {
        ModelResource* resource = (ModelResource*)params->m_Resource->m_Resource;
        if (!resource)
            return qeResource::RESULT_INVAL;
        qeGameSystemYDF::Model* model = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &model))
            return qeResource::RESULT_YDF_ERROR;
        // Built beside the live record: components keep drawing the old
        // meshes and materials when the new file cannot load.
        ModelBuild build;
        qeResource::HashText text;   // a replacement has no path of its own: name it as the factory does
        InitBuild(&build, params->m_Factory, params->m_Context, qeResource::GetRecreateName(params, &text));
        // Remembered before the rebuild, which overwrites m_Model when it succeeds.
        qeGameSystemYDF::Model* old = resource->m_Model;
        Result result = RebuildModel(&build, resource, model);
        if (result != qeResource::RESULT_OK)
        {
            // The live record was not touched and still uses its old message, so the new one is
            // the one to free.
            qeYDF::FreeMessage(model);
            return result;
        }
        // Safe to free only now: until the rebuild succeeded, the live materials borrowed their
        // attributes from this message.
        qeYDF::FreeMessage(old);
        // The new file may have other numbers of meshes and materials, so the reported size is
        // computed again.
        params->m_Resource->m_ResourceSize = ModelSize(resource);
        return qeResource::RESULT_OK;
    }
}
