// Drawing of the model component: render list entries, the render hash that
// decides which items share a draw, culling, the dispatch, world-space
// batches (vertices made by the rig into sixteen shared buffers), local-space
// batches (the mesh's own buffers, skinned by the shader from the bone matrix
// texture), per-item vertex buffers and morph targets.
#include <stdlib.h>
#include <string.h>

#include <rig_ydf.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/render/frustum.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/rig/rig_vertices.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "comp_model_private.h"
#include "comp_private.h"
#include "ylib/profile.h"

namespace qeGameSystem
{
    // Name hashes for binding by name. The two samplers are bound to whichever texture slot a draw
    // has left free, so no fixed slot number is kept for them.
    static const uint64_t SAMPLER_POSE_MATRIX_CACHE = qeGraphics::GetVertexStreamNames().m_PoseMatrixCache;
    static const uint64_t SAMPLER_MORPH_TARGETS = qeGraphics::GetVertexStreamNames().m_MorphTargets;
    // This name and the next one serve in two places: as uniforms set per draw, and as
    // per-instance attributes that WriteCustomInstance recognises by hash. A material uses one
    // form or the other.
    static const uint64_t CONSTANT_MORPH_WEIGHTS = qeGraphics::GetVertexStreamNames().m_MorphTargetsWeights;
    static const uint64_t CONSTANT_ANIMATION_DATA = qeGraphics::GetVertexStreamNames().m_AnimationData;

    // One flag per message: each binding or capacity problem is logged once
    // per process, drawing continues without it.
    enum ModelLogOnce
    {
        LOG_BONE_SAMPLER,
        LOG_BONE_SLOT,
        // Set when the bone texture at its largest permitted size can't hold the frame's matrices;
        // those that fit are still uploaded.
        LOG_BONE_CACHE,
        LOG_MORPH_SLOT,
        LOG_MORPH_SAMPLER,
        // The uniform array of the material is shorter than the mesh's target list, as opposed to
        // the next value, which is the same shortfall in a per-instance attribute.
        LOG_MORPH_UNIFORM,
        LOG_MORPH_INSTANCE,
        // Sizes g_Logged, so it has to stay last when messages are added.
        LOG_ONCE_COUNT,
    };
    static bool g_Logged[LOG_ONCE_COUNT];

    struct VertexProfileProperties
    {
        qeProfile::HProperty m_Count;
        qeProfile::HProperty m_Size;
    };

    // Registers the two profiler properties on the first call and returns the same pair
    // afterwards. The function-local static puts registration off until a dispatch ends, rather
    // than running it during static initialisation.
    static const VertexProfileProperties& VertexProperties()
    {
        // The comma expression calls GetComponentsProfileProperty first and drops its result, so
        // that call has run before the count property is registered. Braced initialisers are
        // evaluated left to right, which puts the size property after both.
        static const VertexProfileProperties properties = {
            (GetComponentsProfileProperty(), qeProfile::RegisterUIntProperty("rmtp_ModelVertexCount")),
            qeProfile::RegisterUIntProperty("rmtp_ModelVertexSize"),
        };
        return properties;
    }

    // Reports whether a message is still unlogged and marks it logged in the same step. Calling it
    // spends the message, so in a combined condition it has to come after the test for the problem
    // itself, as BindMorphTargets and InstanceMorphWeights do.
    static bool FirstTime(ModelLogOnce which)
    {
        if (g_Logged[which])
            return false;
        g_Logged[which] = true;
        return true;
    }

    // Makes the messages eligible again by clearing the flags that FirstTime sets.
    void ModelResetLogOnce()
    {
        memset(g_Logged, 0, sizeof(g_Logged));
    }

    // Builds a declaration of n float streams, not normalised, in the order of the arrays. That
    // order fixes the byte offsets, so it has to match the structs or buffers written for it.
    // Callers pass a smaller n to get a declaration of just the leading streams.
    static qeGraphics::HVertexDeclaration NewDeclaration(qeGraphics::HContext context, qeGraphics::VertexStepFunction step,
                                                         const char* const* names, const uint32_t* counts, uint32_t n)
    {
        qeGraphics::HVertexStreamDeclaration streams = qeGraphics::NewVertexStreamDeclarationForStep(context, step);
        for (uint32_t i = 0; i < n; ++i)
            qeGraphics::AddVertexStream(streams, names[i], counts[i], qeGraphics::TYPE_FLOAT, false);
        qeGraphics::HVertexDeclaration declaration = qeGraphics::NewVertexDeclaration(context, streams);
        // The stream list is a temporary needed just to create the declaration, which is what the
        // caller has to delete.
        qeGraphics::DeleteVertexStreamDeclaration(streams);
        return declaration;
    }

    // Creates the declarations and buffers that the draw functions share. It needs the graphics
    // context and the render context to be set in the world, and ModelDeleteRenderResources is its
    // counterpart.
    void ModelNewRenderResources(ModelWorld* world)
    {
        qeGraphics::HContext context = world->m_GraphicsContext;
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        static const char* const vertex_names[] = {"position", "normal", "tangent", "color", "texcoord0", "texcoord1", "bone_weights", "bone_indices"};
        static const uint32_t vertex_counts[] = {3, 3, 4, 4, 2, 2, 4, 4};
        // The first six streams make the unskinned vertex: 3+3+4+4+2+2 = 18 floats, 72 bytes. The
        // skinned one adds weights and indices for 26 floats, 104 bytes. Since the bone streams
        // come last, one table describes both.
        world->m_VertexDeclaration = NewDeclaration(context, qeGraphics::VERTEX_STEP_FUNCTION_VERTEX, vertex_names, vertex_counts, 6);
        world->m_VertexDeclarationSkinned = NewDeclaration(context, qeGraphics::VERTEX_STEP_FUNCTION_VERTEX, vertex_names, vertex_counts, 8);
        static const char* const instance_names[] = {"mtx_world", "mtx_normal", "animation_data"};
        static const uint32_t instance_counts[] = {16, 16, 4};
        // Two matrices take 32 floats, 128 bytes per instance; the skinned record adds
        // animation_data for 36 floats, 144 bytes. RenderBatchInstanced relies on the shorter
        // record being a prefix of the longer one.
        world->m_InstanceVertexDeclaration =
            NewDeclaration(context, qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE, instance_names, instance_counts, 2);
        world->m_InstanceVertexDeclarationSkinned =
            NewDeclaration(context, qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE, instance_names, instance_counts, 3);
        world->m_InstanceBuffer = qeRender::NewBufferedRenderBuffer(render_context, qeRender::RENDER_BUFFER_TYPE_VERTEX_BUFFER);
        for (uint32_t i = 0; i < VERTEX_BUFFER_MAX_BATCHES; ++i)
            world->m_WorldBuffers[i] = qeRender::NewBufferedRenderBuffer(render_context, qeRender::RENDER_BUFFER_TYPE_VERTEX_BUFFER);
    }

    // Releases what ModelNewRenderResources made. The handles are left in the world as they were,
    // so nothing may draw with them afterwards.
    void ModelDeleteRenderResources(ModelWorld* world)
    {
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        qeGraphics::DeleteVertexDeclaration(world->m_VertexDeclaration);
        qeGraphics::DeleteVertexDeclaration(world->m_VertexDeclarationSkinned);
        qeGraphics::DeleteVertexDeclaration(world->m_InstanceVertexDeclaration);
        qeGraphics::DeleteVertexDeclaration(world->m_InstanceVertexDeclarationSkinned);
        qeRender::DeleteBufferedRenderBuffer(render_context, world->m_InstanceBuffer);
        for (uint32_t i = 0; i < VERTEX_BUFFER_MAX_BATCHES; ++i)
            qeRender::DeleteBufferedRenderBuffer(render_context, world->m_WorldBuffers[i]);
    }

    // Returns the buffered render buffers to their start for a new round of uploads. The upload
    // counters must go back to zero together with the buffers, because the batch functions compare
    // a buffer's index with its counter to decide whether a fresh buffer is needed.
    void ModelRewindRenderBuffers(ModelWorld* world)
    {
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        if (render_context && world->m_InstanceBuffer)
        {
            // Visits the world buffers up to the highest one a batch has used since the last
            // rewind. With m_MaxBatchIndex at 2 that is buffers 0, 1 and 2; buffer 0 is included
            // even when nothing was drawn.
            for (uint32_t i = 0; i <= world->m_MaxBatchIndex && i < VERTEX_BUFFER_MAX_BATCHES; ++i)
            {
                qeRender::TrimBuffer(render_context, world->m_WorldBuffers[i]);
                qeRender::RewindBuffer(render_context, world->m_WorldBuffers[i]);
            }
            qeRender::TrimBuffer(render_context, world->m_InstanceBuffer);
            qeRender::RewindBuffer(render_context, world->m_InstanceBuffer);
        }
        memset(world->m_WorldUploads, 0, sizeof(world->m_WorldUploads));
        world->m_InstanceUploads = 0;
        // Cleared after the loop above, which still needs the old value as its bound.
        world->m_MaxBatchIndex = 0;
    }

    // Tells whether the material can be drawn instanced. A null material gives false, so callers
    // need not check first.
    static bool HasInstanceDeclaration(qeRender::HMaterial material)
    {
        return material && qeRender::GetMaterialVertexDeclarationForStep(material, qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE) != 0;
    }

    static qeRender::HMaterial RenderMaterial(MaterialResource* material)
    {
        return material ? material->m_Material : 0;
    }

    // ------------------------------------------------------------------ render hash

    static void HashPointer(qeHashState32* state, const void* p)
    {
        qeHashUpdateBuffer32(state, &p, sizeof(p));
    }

    // Adds the material and its textures by address. An empty slot is hashed as null, so the same
    // texture in slot 0 and in slot 1 gives different results. The material resource must not be
    // null.
    static void HashMaterial(qeHashState32* state, const MaterialResource* material)
    {
        HashPointer(state, material->m_Material);
        for (uint32_t i = 0; i < material->m_TextureCount && i < MAX_MATERIAL_TEXTURE_COUNT; ++i)
            HashPointer(state, material->m_Textures[i] ? (const void*)material->m_Textures[i]->m_Texture : 0);
    }

    // The morph weights an item draws with: the component's override, else
    // the rig's for the item's model, else the mesh's base weights.
    static const float* MorphWeights(const ModelRenderItem& item, uint32_t* out_count)
    {
        const ModelComponent* c = item.m_Component;
        *out_count = 0;
        // An override flagged but left empty doesn't count, and the search goes on to the rig.
        if ((c->m_Flags & MODEL_FLAG_BLEND_WEIGHTS) && !c->m_BlendWeights.Empty())
        {
            *out_count = c->m_BlendWeights.Size();
            return c->m_BlendWeights.Begin();
        }
        if (c->m_RigInstance)
        {
            uint32_t count = 0;
            const float* weights = qeRig::GetMorphWeights(c->m_RigInstance, item.m_ModelId, &count);
            if (weights && count)
            {
                *out_count = count;
                return weights;
            }
        }
        *out_count = item.m_Mesh->m_MorphBaseWeights.m_Count;
        return item.m_Mesh->m_MorphBaseWeights.m_Elements;
    }

    // The material's attribute list with the item's values over it (its
    // dynamic overrides, then the model's material entry).
    static const qeGraphics::VertexAttributeInfos* ItemAttributeInfos(ModelWorld* world, const ModelRenderItem& item,
                                                                      qeRender::HMaterial material, qeGraphics::HVertexDeclaration declaration,
                                                                      uint32_t material_index, bool all_per_vertex)
    {
        // Starts from the material's own attributes for the given declaration; the overrides are
        // then applied into a second list, which leaves the material's list as it was.
        qeGraphics::VertexAttributeInfos material_infos;
        memset(&material_infos, 0, sizeof(material_infos));
        GetMaterialAttributeInfos(material, declaration, &material_infos);
        // Vertex space 1 means local here and any other value is treated as world. The space is
        // handed on because vector attributes may have to be expressed in it.
        bool local = qeRender::GetMaterialVertexSpace(material) == 1;
        uint32_t space = local ? qeGraphics::COORDINATE_SPACE_LOCAL : qeGraphics::COORDINATE_SPACE_WORLD;
        const ModelMaterialInfo* entry = ModelMaterialEntry(item.m_Component, material_index);
        // The merged list lives in scratch memory, not in something the caller owns. Use it or
        // copy it before calling this function again.
        qeGraphics::VertexAttributeInfos* merged = GetAttributeInfoScratch(material_infos.m_NumInfos);
        // A negative index on the item means it has no dynamic attributes and is mapped to the
        // pool's own invalid marker; a plain cast would turn it into some large index instead.
        uint16_t dynamic = item.m_DynamicAttributeIndex < 0 ? INVALID_DYNAMIC_ATTRIBUTE_INDEX : (uint16_t)item.m_DynamicAttributeIndex;
        ApplyAttributeOverrides(&world->m_DynamicAttributePool, dynamic, entry ? entry->m_Attributes : 0, entry ? entry->m_AttributeCount : 0,
                                material_infos, merged, space);
        // World-space batches have no instance stream, so per-instance attributes are relabelled
        // as per-vertex and the value is repeated in every vertex the rig writes.
        if (all_per_vertex)
        {
            qeGraphics::VertexAttribute* infos = (qeGraphics::VertexAttribute*)merged->m_Infos;
            for (uint32_t i = 0; i < merged->m_NumInfos; ++i)
                infos[i].m_StepFunction = qeGraphics::VERTEX_STEP_FUNCTION_VERTEX;
        }
        // Keeps the stride of an empty attribute list from being zero for code that takes it from
        // here.
        if (merged->m_VertexStride == 0)
            merged->m_VertexStride = 1;
        return merged;
    }

    // Works out the batch key of every item of a component. Items with equal hashes may end up in
    // one draw that takes its textures, constants and material from the first item, so whatever
    // such a draw shares has to go into the hash. CompModelRender reads the result as m_BatchKey.
    void UpdateRenderHashes(ModelWorld* world, ModelComponent* c)
    {
        // The parts that don't depend on the item are hashed once; each item then continues from a
        // clone of that state, so items of one component can't affect each other's hash.
        qeHashState32 component_state;
        qeHashInit32(&component_state, false);
        // Empty override slots are hashed as null pointers, which keeps the slot number
        // significant.
        for (uint32_t i = 0; i < MODEL_TEXTURE_SLOT_COUNT; ++i)
            HashPointer(&component_state, c->m_Textures[i]);
        if (c->m_Material)
            HashMaterial(&component_state, c->m_Material);
        if (c->m_RenderConstants)
            HashRenderConstantSet(c->m_RenderConstants, &component_state);

        for (uint32_t i = 0; i < c->m_Items.Size(); ++i)
        {
            ModelRenderItem& item = c->m_Items[i];
            qeHashState32 state;
            qeHashClone32(&state, &component_state, false);
            const ModelMaterialInfo* entry = ModelMaterialEntry(c, item.m_MaterialIndex);
            if (entry && entry->m_TextureCount)
                qeHashUpdateBuffer32(&state, entry->m_Textures, entry->m_TextureCount * sizeof(ModelTextureInfo));
            qeRender::HMaterial material = RenderMaterial(ModelItemMaterial(c, item.m_MaterialIndex));
            // The same test that sends a batch to RenderBatchInstanced: local vertex space plus a
            // per-instance declaration. It looks at the item's own material, since a material set
            // by the render script isn't known at this point.
            bool instanced = material && qeRender::GetMaterialVertexSpace(material) == 1 && HasInstanceDeclaration(material);
            if (!instanced)
            {
                // Without instancing the mesh stays out of the hash: world-space vertices of
                // different meshes are written one after another into one draw, and uninstanced
                // local items get a draw each.
                if (entry && entry->m_Material)
                    HashMaterial(&state, entry->m_Material);
                item.m_RenderHash = qeHashFinal32(&state);
                continue;
            }
            // Instances share one draw of one mesh.
            qeHashUpdateBuffer32(&state, item.m_Mesh, sizeof(*item.m_Mesh));
            if (item.m_MorphTargetsTexture)
            {
                qeHashUpdateBuffer32(&state, &item.m_MorphTargetsTexture, sizeof(item.m_MorphTargetsTexture));
                // When weights are a uniform, one draw has one set of them, so items with
                // different weights must not share a draw. When they are written per instance they
                // may differ within the draw and are left out.
                if (!qeRender::MaterialHasInstancedMorphWeights(material))
                {
                    uint32_t count = 0;
                    const float* weights = MorphWeights(item, &count);
                    if (weights && count)
                        qeHashUpdateBuffer32(&state, weights, count * sizeof(float));
                }
            }
            if (!c->m_Material)
            {
                const qeGraphics::VertexAttributeInfos* infos =
                    ItemAttributeInfos(world, item, material, qeRender::GetMaterialVertexDeclaration(material), item.m_MaterialIndex, false);
                for (uint32_t k = 0; k < infos->m_NumInfos; ++k)
                {
                    const qeGraphics::VertexAttribute& a = infos->m_Infos[k];
                    // Per-instance attributes may differ between the instances of a draw.
                    // Per-vertex values come from one buffer, built for the first item, so
                    // differing values have to split the batch.
                    if (a.m_StepFunction != qeGraphics::VERTEX_STEP_FUNCTION_VERTEX || !a.m_Values)
                        continue;
                    // Hashes the value as it is stored: a vec4 of floats adds 4 * 4 = 16 bytes.
                    uint32_t size = qeGraphics::GetVectorTypeComponentCount(a.m_ValueVectorType) * qeGraphics::GetDataTypeSize(a.m_DataType);
                    qeHashUpdateBuffer32(&state, a.m_Values, size);
                }
            }
            item.m_RenderHash = qeHashFinal32(&state);
        }
        // Cleared after the loop, once the stored hashes match the component's present state.
        c->m_Flags &= ~MODEL_FLAG_RENDER_HASH_DIRTY;
    }

    // ------------------------------------------------------------------ render list

    static void RenderListFrustumCulling(const qeRender::VisibilityParams& params)
    {
        QE_PROFILE_SCOPE("Model");
        for (uint32_t i = 0; i < params.m_NumEntries; ++i)
        {
            qeRender::RenderListEntry& entry = params.m_Entries[i];
            const ModelRenderItem* item = (const ModelRenderItem*)(uintptr_t)entry.m_UserData;
            // Retired items are hidden whether or not there is a frustum. Without a frustum the
            // remaining items are visible; with one, the item's local box is tested under its
            // world matrix.
            entry.m_Visible = !(item->m_Flags & MODEL_ITEM_FLAG_RETIRED) &&
                              (!params.m_Frustum || TestBoxAgainstFrustum(*params.m_Frustum, item->m_World, item->m_AabbMin, item->m_AabbMax));
        }
    }

    static void RenderListDispatch(const qeRender::DispatchParams& params);

    // Turns the enabled items of updated components into render list entries and registers the
    // callbacks that cull and draw them. No drawing happens here. It also spreads the items over
    // the world-space buffers by assigning a buffer index as the sort group.
    qeGameObject::Result CompModelRender(const qeGameObject::RenderComponentsParams* params)
    {
        ModelWorld* world = (ModelWorld*)params->m_World;
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        qeArray<ModelComponent*>& components = world->m_Components.GetRawObjects();
        if (!render_context)
            return qeGameObject::RESULT_OK;
        // Counts disabled items as well, so n is an upper bound for the allocation. The number
        // really used is given by the write pointer at submission.
        uint32_t n = 0;
        for (uint32_t i = 0; i < components.Size(); ++i)
            if (components[i]->m_Flags & MODEL_FLAG_UPDATED)
                n += components[i]->m_Items.Size();
        // These counters are reset before the early return, so a frame without models reports zero
        // batches.
        world->m_InstancedBatches = world->m_UninstancedBatches = world->m_WorldBatches = 0;
        if (n == 0)
            return qeGameObject::RESULT_OK;
        qeRender::RenderListEntry* entries = qeRender::AllocRenderListEntries(render_context, n);
        uint8_t dispatch = qeRender::RegisterRenderDispatch(render_context, RenderListDispatch, RenderListFrustumCulling, world);
        uint32_t batch = 0, total = 0, limit = world->m_MaxVerticesPerBuffer;
        qeRender::RenderListEntry* write = entries;
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            ModelComponent* c = components[i];
            if (!(c->m_Flags & MODEL_FLAG_UPDATED))
                continue;
            for (uint32_t k = 0; k < c->m_Items.Size(); ++k)
            {
                ModelRenderItem& item = c->m_Items[k];
                if (!(item.m_Flags & MODEL_ITEM_FLAG_ENABLED))
                    continue;
                // An item without buffers counts as zero vertices. It still gets an entry, and the
                // draw functions skip it later.
                uint32_t v = item.m_Buffers ? item.m_Buffers->m_VertexCount : 0;
                // Moves to the next buffer when this item would bring the running total up to the
                // limit. With a limit of 1000 and items of 600, 300 and 200 vertices, the first
                // two reach 900 in buffer 0, and 900 + 200 sends the third to buffer 1 with a new
                // total of 200. The 64-bit sum can't wrap.
                if ((uint64_t)total + v >= limit)
                {
                    total = 0;
                    // The last buffer takes whatever is left over, so the index stays within the
                    // arrays that are sized by VERTEX_BUFFER_MAX_BATCHES.
                    batch = batch + 1 < VERTEX_BUFFER_MAX_BATCHES ? batch + 1 : VERTEX_BUFFER_MAX_BATCHES - 1;
                }
                qeRender::HMaterial material = RenderMaterial(ModelItemMaterial(c, item.m_MaterialIndex));
                memset((void*)write, 0, sizeof(*write));
                // Column 3 of the world matrix is its translation, so entries are placed by the
                // item's origin and not by the centre of its box.
                write->m_WorldPosition[0] = item.m_World.m_Col[3].x;
                write->m_WorldPosition[1] = item.m_World.m_Col[3].y;
                write->m_WorldPosition[2] = item.m_World.m_Col[3].z;
                // The list carries a raw pointer to the item. The item must stay in memory until
                // the list has been dispatched, which is why a replaced item is flagged as retired
                // and tested for instead of vanishing.
                write->m_UserData = (uint64_t)(uintptr_t)&item;
                write->m_BatchKey = item.m_RenderHash;
                write->m_Order = 0;
                write->m_TagListKey = material ? qeRender::GetMaterialTagListKey(material) : 0;
                // RenderBatchWorld reads this back as the index of the scratch array and buffer to
                // write to, so it is more than a sorting hint.
                write->m_SortGroup = batch;
                // Separates materials that can be instanced (0) from those that can't (1), so the
                // two kinds don't mix in the order of the list.
                write->m_MajorOrder = HasInstanceDeclaration(material) ? 0 : 1;
                write->m_Dispatch = dispatch;
                total += v;
                ++write;
            }
        }
        qeRender::SubmitRenderListEntries(render_context, entries, write);
        return qeGameObject::RESULT_OK;
    }

    // ------------------------------------------------------------------ draws

    static qeRender::DrawObject* NewDrawObject(ModelWorld* world)
    {
        if (world->m_RenderObjects.Full())
            world->m_RenderObjects.OffsetCapacity(world->m_RenderObjects.Capacity() + 8);
        world->m_RenderObjects.SetSize(world->m_RenderObjects.Size() + 1);
        qeRender::DrawObject* draw = &world->m_RenderObjects.Back();
        draw->Init();
        return draw;
    }

    // Slot by slot: the component's override, else the model's texture for
    // the sampler of that slot, else the material's own.
    static void FillTextures(qeRender::DrawObject* draw, const ModelRenderItem& item, MaterialResource* material)
    {
        const ModelComponent* c = item.m_Component;
        const ModelMaterialInfo* entry = ModelMaterialEntry(c, item.m_MaterialIndex);
        qeRender::HMaterial render_material = RenderMaterial(material);
        for (uint32_t slot = 0; slot < MODEL_TEXTURE_SLOT_COUNT && slot < qeRender::MAX_TEXTURE_COUNT; ++slot)
        {
            TextureResource* texture = c->m_Textures[slot];
            if (!texture && entry && render_material)
            {
                // The model names its textures by sampler, so the slot is translated into the
                // sampler's name hash first. A zero hash, for a slot with no sampler, skips the
                // search; otherwise the first match wins.
                uint64_t sampler = qeRender::GetMaterialSamplerNameHash(render_material, slot);
                for (uint32_t k = 0; sampler && k < entry->m_TextureCount && !texture; ++k)
                    if (entry->m_Textures[k].m_SamplerNameHash == sampler)
                        texture = entry->m_Textures[k].m_Texture;
            }
            // Checked separately because a draw may have more texture slots than a material
            // resource has textures.
            if (!texture && material && slot < MAX_MATERIAL_TEXTURE_COUNT)
                texture = material->m_Textures[slot];
            draw->m_Textures[slot] = texture ? texture->m_Texture : 0;
        }
    }

    // Finds the lowest slot without a texture, or -1 when the draw is full. A texture bound
    // through this slot makes the next call move on, so bone and morph textures end up in
    // different slots.
    static int32_t FreeTextureSlot(const qeRender::DrawObject* draw)
    {
        for (uint32_t slot = 0; slot < qeRender::MAX_TEXTURE_COUNT; ++slot)
            if (!draw->m_Textures[slot])
                return (int32_t)slot;
        return -1;
    }

    static const char* ComponentName(const ModelComponent* c)
    {
        return qeHashReverseSafe64(qeGameObject::GetInstanceId(c->m_Instance));
    }

    // Puts the shared bone matrix texture in a free slot and points the material's sampler at it.
    // Materials without that sampler are left alone. On failure the draw goes ahead without the
    // texture.
    static void BindBoneMatrixTexture(ModelWorld* world, qeRender::DrawObject* draw, qeRender::HMaterial material, const ModelComponent* c)
    {
        if (!material || !qeRender::MaterialHasPoseMatrixCache(material))
            return;
        int32_t slot = FreeTextureSlot(draw);
        if (slot < 0)
        {
            if (FirstTime(LOG_BONE_SLOT))
                qeLogError("Unable to bind bone matrix cache texture for component '%s', no free texture slot available.", ComponentName(c));
            return;
        }
        // Nearest filtering and clamping keep texels exact. They hold matrix parts, and a blend of
        // two neighbours would be a meaningless matrix.
        if (qeRender::SetMaterialSamplerSameWrap(material, SAMPLER_POSE_MATRIX_CACHE, (uint32_t)slot, qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE,
                                                 qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE, qeGraphics::TEXTURE_FILTER_NEAREST,
                                                 qeGraphics::TEXTURE_FILTER_NEAREST, 0.0f))
            draw->m_Textures[slot] = world->m_BoneMatrixTexture;
        else if (FirstTime(LOG_BONE_SAMPLER))
            qeLogError("Unable to bind bone matrix cache texture for component '%s', does the shader(s) have a sampler named '%s'?",
                       ComponentName(c), "pose_matrix_cache");
    }

    // First pixel, bone count, texture width and height of a component's
    // bones in the bone matrix texture; zeros when it has none this frame.
    static void AnimationData(const ModelWorld* world, const ModelComponent* c, float out[4])
    {
        // The zeros are written first so that each early return leaves a complete result, with a
        // bone count of 0.
        out[0] = out[1] = out[2] = out[3] = 0.0f;
        const RigSceneResource* scene = c->m_Resource ? c->m_Resource->m_RigScene : 0;
        if (!c->m_RigInstance || !scene || !scene->m_SkeletonRes || !qeRig::IsPoseMatricesUpdated(c->m_RigInstance))
            return;
        uint32_t offset = qeRig::GetBindPoseCacheOffset(world->m_RigContext, c->m_RigInstance);
        // 0xFFFF marks an instance that has no place in the pose cache.
        if (offset == 0xFFFF)
            return;
        // The cache offset counts matrices and each matrix takes three pixels in
        // UploadBindPoseCache. An offset of 10 with 20 bones gives first pixel 30 and covers
        // pixels 30 to 89.
        out[0] = (float)(offset * 3);
        out[1] = (float)qeRig::GetBoneCount(c->m_RigInstance);
        // The size of the last upload, which the shader needs to turn a running pixel number into
        // a row and a column. The upload therefore has to come before the draws that use it.
        out[2] = (float)world->m_PixelWidth;
        out[3] = (float)world->m_PixelHeight;
    }

    // Hands out the next constant set and creates one when the pool has run out. The counter moves
    // on with each call, so two draws that ask in the same round get separate sets and don't
    // overwrite each other's values.
    static RenderConstantSet* PooledConstantSet(ModelWorld* world)
    {
        if (world->m_ConstantSetsHandedOut >= world->m_ConstantSets.Size())
        {
            if (world->m_ConstantSets.Full())
                world->m_ConstantSets.OffsetCapacity(8);
            world->m_ConstantSets.Push(NewRenderConstantSet());
        }
        return world->m_ConstantSets[world->m_ConstantSetsHandedOut++];
    }

    // Morph targets texture and the weights a draw needs (for an item whose
    // mesh has targets and whose material has the sampler).
    static void BindMorphTargets(ModelWorld* world, qeRender::DrawObject* draw, qeRender::HMaterial material, const ModelRenderItem& item)
    {
        const qeRigYDF::Mesh* mesh = item.m_Mesh;
        if (!mesh || mesh->m_MorphTargetCount == 0 || !material || !qeRender::MaterialHasMorphTargetsSampler(material))
            return;
        // FillTextures, and for skinned meshes BindBoneMatrixTexture, must have run by now, or the
        // slot found here could be taken afterwards.
        int32_t slot = FreeTextureSlot(draw);
        if (slot < 0)
        {
            if (FirstTime(LOG_MORPH_SLOT))
                qeLogError("Unable to bind morph_targets texture for component '%s', no free texture slot available.", ComponentName(item.m_Component));
            return;
        }
        if (!qeRender::SetMaterialSamplerSameWrap(material, SAMPLER_MORPH_TARGETS, (uint32_t)slot, qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE,
                                                  qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE, qeGraphics::TEXTURE_FILTER_NEAREST,
                                                  qeGraphics::TEXTURE_FILTER_NEAREST, 0.0f))
        {
            if (FirstTime(LOG_MORPH_SAMPLER))
                qeLogError("Unable to bind morph_targets texture for component '%s', does the material declare sampler 'morph_targets'?",
                           ComponentName(item.m_Component));
            return;
        }
        draw->m_Textures[slot] = (qeGraphics::HTexture)item.m_MorphTargetsTexture;
        // With per-instance weights the instance stream carries them, so the texture is all this
        // draw needs from here.
        if (qeRender::MaterialHasInstancedMorphWeights(material))
            return;
        // Looks up how many vec4 the shader's weight uniform holds. One is assumed when the
        // constant isn't found or reports a size of 0, so there is at least one element to fill.
        uint32_t vec4s = 1;
        qeRender::HConstant constant = 0;
        if (qeRender::GetMaterialConstant(material, CONSTANT_MORPH_WEIGHTS, &constant) && constant)
        {
            uint32_t size = 0;
            qeRender::GetConstantValues(constant, &size);
            vec4s = size > 0 ? size : 1;
        }
        // Each vec4 carries four weights. Ten targets need three; with two, eight weights are sent
        // and the message is logged. FirstTime is last in the condition so that the message isn't
        // used up by a mesh that fits.
        if (4 * vec4s < mesh->m_MorphTargetCount && FirstTime(LOG_MORPH_UNIFORM))
            qeLogError("Model mesh has %u morph targets; material uniform `morph_targets_weights` has %u vec4 slot(s) (%u weights). Increase "
                       "the array size in the vertex shader. Extra weights are ignored.",
                       mesh->m_MorphTargetCount, vec4s, 4 * vec4s);
        // The weights are written into the draw's constant buffer, which exists only if
        // ApplyConstants has put a set on the draw before this.
        if (!draw->m_ConstantBuffer)
            return;
        qeArray<qeVMath::Vector4>& packed = world->m_WeightScratch;
        if (packed.Capacity() < vec4s)
            packed.SetCapacity(vec4s);
        packed.SetSize(vec4s);
        // The scratch array is reused between draws. Clearing it gives targets without a weight
        // the value 0 rather than one left from an earlier item.
        memset((void*)packed.Begin(), 0, vec4s * sizeof(qeVMath::Vector4));
        uint32_t count = 0;
        const float* weights = MorphWeights(item, &count);
        // Limits the count twice: to the mesh's targets, since an override may be longer, and to
        // the room in the uniform, so the loop stays inside the packed array.
        if (count > mesh->m_MorphTargetCount)
            count = mesh->m_MorphTargetCount;
        if (count > 4 * vec4s)
            count = 4 * vec4s;
        for (uint32_t i = 0; i < count; ++i)
            packed[i / 4][(int)(i % 4)] = weights[i];
        qeRender::SetNamedConstant(draw->m_ConstantBuffer, CONSTANT_MORPH_WEIGHTS, packed.Begin(), vec4s);
    }

    // The component's constants, or a set of the model's PBR values over a
    // copy of them; a pooled set when morph weights need a buffer.
    static void ApplyConstants(ModelWorld* world, qeRender::DrawObject* draw, qeRender::HMaterial material, ModelRenderItem& item,
                               RenderConstantSet* component_set)
    {
        RenderConstantSet* set = component_set;
        // The PBR values go into a set kept on the item, because the component's set is shared by
        // its other items, which may use different materials.
        if (qeRig::SetPBRMaterialConstants(item.m_Component->m_Resource, &item.m_Constants, material, item.m_MaterialIndex))
        {
            CopyRenderConstantSet(item.m_Constants, component_set);
            set = item.m_Constants;
        }
        // Morph weights sent as a uniform need a constant buffer even if the component has no
        // constants. These conditions mirror the ones under which BindMorphTargets gets as far as
        // writing the weights.
        if (!set && item.m_Mesh && item.m_Mesh->m_MorphTargetCount && material && qeRender::MaterialHasMorphTargetsSampler(material) &&
            !qeRender::MaterialHasInstancedMorphWeights(material))
            set = PooledConstantSet(world);
        if (set)
            ApplyRenderConstantSet(draw, set);
    }

    // Adds a draw to the profiler totals. The element count grows with each draw, while the mesh's
    // memory is counted once per frame tick however often it is drawn.
    static void CountMeshBytes(ModelWorld* world, MeshRenderBuffers* buffers, uint32_t elements)
    {
        if (buffers->m_FrameTick != world->m_FrameTick)
        {
            uint32_t index_size = buffers->m_IndexType == qeGraphics::TYPE_UNSIGNED_INT ? 4 : 2;
            // For example, 300 indices of two bytes add 600 bytes, plus the vertex count times the
            // vertex size that applies to the mesh.
            world->m_FrameBytes += buffers->m_IndexCount * index_size + buffers->m_VertexCount * (buffers->m_Skinned ? MODEL_SKINNED_VERTEX_SIZE : MODEL_VERTEX_SIZE);
            buffers->m_FrameTick = world->m_FrameTick;
        }
        world->m_FrameElements += elements;
    }

    // Copies the matrix as it lies in memory, column by column, and relies on Matrix4 being
    // sixteen packed floats.
    static void StoreMatrix(float out[16], const qeVMath::Matrix4& m)
    {
        memcpy(out, &m, 16 * sizeof(float));
    }

    // ------------------------------------------------------------------ world-space batches

    static bool IsStandardModelLayout(qeRender::HMaterial material)
    {
        const qeGraphics::VertexAttribute* attributes = 0;
        uint32_t count = 0;
        qeRender::GetMaterialAttributes(material, &attributes, &count);
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeGraphics::VertexAttribute& a = attributes[i];
            if (a.m_DataType != qeGraphics::VertexAttribute::DATA_TYPE_FLOAT)
                return false;
            // A copy with the step set to per-vertex is tested, because a world-space batch writes
            // per-instance attributes into the vertices as well.
            qeGraphics::VertexAttribute per_vertex = a;
            per_vertex.m_StepFunction = qeGraphics::VERTEX_STEP_FUNCTION_VERTEX;
            if (!ModelIsStandardVertexAttribute(per_vertex))
                return false;
        }
        return true;
    }

    // Vertices the rig writes for one item: one per index, one per vertex
    // for a mesh without indices.
    static uint32_t GeneratedVertexCount(const MeshRenderBuffers* buffers)
    {
        return buffers->m_IndexCount ? buffers->m_IndexCount : buffers->m_VertexCount;
    }

    // Draws a run of items as one unindexed triangle list. The rig writes their transformed
    // vertices behind what the scratch array of this sort group already holds, and a draw object
    // covers that range. The upload follows when the dispatch ends, so the array has to stay
    // intact until then.
    static void RenderBatchWorld(ModelWorld* world, qeRender::HRenderContext render_context, qeRender::HMaterial context_material,
                                 const qeRender::RenderListEntry* entries, const uint32_t* first, const uint32_t* last)
    {
        QE_PROFILE_SCOPE("RenderBatchWorld");
        const ModelRenderItem* first_item = (const ModelRenderItem*)(uintptr_t)entries[*first].m_UserData;
        ModelComponent* first_component = first_item->m_Component;
        MaterialResource* row_material = ModelItemMaterial(first_component, first_item->m_MaterialIndex);
        // A material set on the render context decides the vertex layout, while the draw object
        // below still names the item's own material.
        qeRender::HMaterial material = context_material ? context_material : RenderMaterial(row_material);
        if (!material)
            return;
        uint32_t b = entries[*first].m_SortGroup;
        // Remembered so that ModelRewindRenderBuffers knows how many buffers it has to reset.
        if (b > world->m_MaxBatchIndex)
            world->m_MaxBatchIndex = b;

        uint64_t index_sum = 0, vertex_sum = 0, capacity = 0;
        for (const uint32_t* i = first; i != last; ++i)
        {
            const MeshRenderBuffers* buffers = ((const ModelRenderItem*)(uintptr_t)entries[*i].m_UserData)->m_Buffers;
            if (!buffers)
                continue;
            index_sum += buffers->m_IndexCount;
            vertex_sum += buffers->m_VertexCount;
            // Space is reserved for generated vertices, which aren't the mesh's own count: a cube
            // of 24 vertices and 36 indices is written out as 36 vertices.
            capacity += GeneratedVertexCount(buffers);
        }
        if (index_sum == 0 || vertex_sum == 0)
            return;

        bool standard = IsStandardModelLayout(material);
        qeGraphics::HVertexDeclaration declaration = standard ? world->m_VertexDeclaration : qeRender::GetMaterialVertexDeclaration(material);
        uint32_t stride = standard ? (uint32_t)sizeof(qeRig::RigModelVertex) : qeGraphics::GetVertexDeclarationStride(declaration);
        // A stride of zero would lead to a division by zero in the lines below.
        if (stride == 0)
            return;

        qeArray<uint8_t>& scratch = world->m_WorldScratch[b];
        // Rounds the start up to a multiple of this batch's stride, because draws name their start
        // in vertices and batches in one buffer may have different strides. With 100 bytes used
        // and a stride of 48, writing begins at byte 144, which is vertex 3.
        uint32_t start = (scratch.Size() + stride - 1) / stride * stride;
        uint64_t needed = (uint64_t)start + capacity * stride;
        // The sum is made in 64 bits, so a batch too large for the array's 32-bit sizes is seen
        // here and dropped, not wrapped to a small number.
        if (needed > 0xFFFFFFFFu)
            return;
        if (scratch.Capacity() < needed)
            scratch.SetCapacity((uint32_t)needed);
        scratch.SetSize((uint32_t)needed);
        // Taken after the resize, because growing the array may move its memory.
        uint8_t* begin = scratch.Begin();
        uint8_t* write = begin + start;

        // m_WorldUploads counts the dispatches since the last rewind that have filled this buffer.
        // After one upload, index 0 is below 1 and a new buffer is added, so earlier draws keep
        // their data. Later batches of the same dispatch find the index caught up and share the
        // buffer.
        if (qeRender::GetBufferIndex(render_context, world->m_WorldBuffers[b]) < world->m_WorldUploads[b])
            qeRender::AddRenderBuffer(render_context, world->m_WorldBuffers[b]);

        for (const uint32_t* i = first; i != last; ++i)
        {
            const ModelRenderItem& item = *(const ModelRenderItem*)(uintptr_t)entries[*i].m_UserData;
            ModelComponent* c = item.m_Component;
            // A skipped item leaves no gap, because the write pointer moves on only when vertices
            // are written.
            if (!c->m_RigInstance || !item.m_Buffers)
                continue;
            if (standard)
            {
                // The rig returns the position after the last byte it wrote, which is where the
                // next item begins.
                write = qeRig::GenerateVertexData(world->m_RigContext, c->m_RigInstance, item.m_Mesh, item.m_World, write);
                continue;
            }
            qeVMath::Matrix4 normal = qeRender::CalcViewNormalMatrix(render_context, item.m_World);
            // The list is used at once by the next call, before another item can replace it in the
            // scratch memory.
            const qeGraphics::VertexAttributeInfos* infos = ItemAttributeInfos(world, item, material, declaration, item.m_MaterialIndex, true);
            write = qeRig::GenerateVertexDataFromAttributes(world->m_RigContext, c->m_RigInstance, item.m_Mesh, item.m_World, normal, *infos,
                                                            stride, write);
        }
        uint32_t vertex_start = start / stride;
        // Counts what was written, not what was reserved, since some items may have been skipped.
        uint32_t vertex_count = (uint32_t)(write - (begin + start)) / stride;
        // Gives back the unused part of the reservation, so the next batch in this buffer starts
        // right behind these vertices.
        scratch.SetSize((uint32_t)(write - begin));
        if (vertex_count == 0)
            return;

        qeRender::DrawObject* draw = NewDrawObject(world);
        draw->m_Material = RenderMaterial(row_material);
        draw->m_VertexDeclarations[0] = declaration;
        // The draw stores the buffer's handle now, though its contents arrive with the upload at
        // the end of the dispatch.
        draw->m_VertexBuffers[0] = (qeGraphics::HVertexBuffer)qeRender::GetBuffer(render_context, world->m_WorldBuffers[b]);
        draw->m_PrimitiveType = qeGraphics::PRIMITIVE_TRIANGLES;
        draw->m_VertexStart = vertex_start;
        draw->m_VertexCount = vertex_count;
        // Textures and constants come from the first item and its component. The render hash
        // covers them, so the other items in the batch agree.
        FillTextures(draw, *first_item, row_material);
        if (first_component->m_RenderConstants)
            ApplyRenderConstantSet(draw, first_component->m_RenderConstants);
        qeRender::AddToRender(render_context, draw);
        world->m_FrameElements += vertex_count;
        world->m_FrameBytes += stride * vertex_count;
        ++world->m_WorldBatches;
    }

    // ------------------------------------------------------------------ per-item vertex buffers

    static const uint32_t MAX_CUSTOM_ATTRIBUTES = 32;

    // Such attributes aren't in the shared mesh buffer and need a vertex stream of their own.
    static bool IsCustomVertexAttribute(const qeGraphics::VertexAttribute& a)
    {
        return a.m_StepFunction == qeGraphics::VERTEX_STEP_FUNCTION_VERTEX && !ModelIsStandardVertexAttribute(a);
    }

    // Writes the item's custom per-vertex attributes, one vertex per mesh
    // vertex, from the mesh's streams and the item's attribute values.
    static void BuildItemVertexBuffer(ModelWorld* world, ModelVertexBufferEntry* entry, const ModelRenderItem& item, qeRender::HMaterial material)
    {
        const qeGraphics::VertexAttributeInfos* merged =
            ItemAttributeInfos(world, item, material, qeRender::GetMaterialVertexDeclaration(material), item.m_MaterialIndex, false);
        // The attributes are copied out of the scratch list, which also lets the custom ones lie
        // side by side, without gaps. More than MAX_CUSTOM_ATTRIBUTES are ignored.
        qeGraphics::VertexAttribute custom[MAX_CUSTOM_ATTRIBUTES];
        uint32_t n = 0;
        for (uint32_t i = 0; i < merged->m_NumInfos && n < MAX_CUSTOM_ATTRIBUTES; ++i)
            if (IsCustomVertexAttribute(merged->m_Infos[i]))
                custom[n++] = merged->m_Infos[i];
        // The entry then stays without a buffer, which GetItemVertexBuffer reports as null.
        if (n == 0)
            return;
        // The declaration is kept with the entry, so a rebuild for changed values creates no
        // second one.
        if (!entry->m_VertexDeclaration)
        {
            qeGraphics::HVertexStreamDeclaration streams =
                qeGraphics::NewVertexStreamDeclarationForStep(world->m_GraphicsContext, qeGraphics::VERTEX_STEP_FUNCTION_VERTEX);
            for (uint32_t i = 0; i < n; ++i)
                qeGraphics::AddVertexStreamByHash(streams, custom[i].m_NameHash, qeGraphics::GetVectorTypeComponentCount(custom[i].m_VectorType),
                                                  qeGraphics::GetTypeFromDataType((qeGraphics::VertexAttribute::DataType)custom[i].m_DataType),
                                                  custom[i].m_Normalize != 0);
            entry->m_VertexDeclaration = qeGraphics::NewVertexDeclaration(world->m_GraphicsContext, streams);
            qeGraphics::DeleteVertexStreamDeclaration(streams);
        }
        uint32_t stride = qeGraphics::GetVertexDeclarationStride(entry->m_VertexDeclaration);
        const qeRigYDF::Mesh* mesh = item.m_Mesh;
        // Positions are three floats per vertex: 300 floats make 100 vertices.
        uint32_t vertices = mesh->m_Positions.m_Count / 3;
        if (stride == 0 || vertices == 0)
            return;
        qeGraphics::VertexAttributeInfos infos;
        infos.m_Infos = custom;
        infos.m_NumInfos = n;
        infos.m_VertexStride = stride;
        infos.m_StructSize = sizeof(infos);
        qeRig::AttributeWriteData data;
        memset(&data, 0, sizeof(data));
        data.m_LocalPositions = mesh->m_Positions.m_Elements;
        // A mesh stream that is missing or too short for all the vertices is passed as null, so
        // the writer can't read past its end.
        data.m_Normals = mesh->m_Normals.m_Count >= 3 * vertices ? mesh->m_Normals.m_Elements : 0;
        data.m_Tangents = mesh->m_Tangents.m_Count >= 4 * vertices ? mesh->m_Tangents.m_Elements : 0;
        data.m_Colors = mesh->m_Colors.m_Count >= 4 * vertices ? mesh->m_Colors.m_Elements : 0;
        const float* texcoords[2] = {mesh->m_Texcoord0.m_Count >= 2 * vertices ? mesh->m_Texcoord0.m_Elements : 0,
                                     mesh->m_Texcoord1.m_Count >= 2 * vertices ? mesh->m_Texcoord1.m_Elements : 0};
        data.m_TexCoords = texcoords;
        data.m_TexCoordCount = 2;
        qeGraphics::WriteAttributeParams params;
        qeRig::AttributeWriteSources sources;
        qeRig::FillAttributeWriteParams(&params, &sources, &infos, qeGraphics::VERTEX_STEP_FUNCTION_VERTEX, data);
        // Zeroed memory gives defined values to bytes that the writer doesn't fill. It is a
        // temporary and is freed once the graphics buffer has its data.
        uint8_t* bytes = (uint8_t*)calloc(vertices, stride);
        if (!bytes)
            return;
        qeGraphics::FillVertexAttributeData(bytes, 0, vertices, params);
        // On a rebuild the existing buffer gets new contents and keeps its handle.
        if (entry->m_VertexBuffer)
            qeGraphics::SetVertexBufferData(entry->m_VertexBuffer, vertices * stride, bytes, qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
        else
            entry->m_VertexBuffer = qeGraphics::NewVertexBuffer(world->m_GraphicsContext, vertices * stride, bytes, qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
        free(bytes);
    }

    // The item's entry among the component's per-item vertex buffers: its
    // slot's when that one serves this material and item, else any that
    // does, else a free one (or a new one) built now. Null without a buffer.
    static ModelVertexBufferEntry* GetItemVertexBuffer(ModelWorld* world, ModelRenderItem& item, MaterialResource* material_resource,
                                                       qeRender::HMaterial material)
    {
        ModelComponent* c = item.m_Component;
        // Works out the item's index from its address, so the item must be an element of this
        // component's item array and not a copy.
        uint32_t item_index = (uint32_t)(&item - c->m_Items.Begin());
        qeArray<ModelVertexBufferEntry>& entries = c->m_VertexBuffers;
        // The slot is where the search starts, not a fixed home: the item may be served by another
        // entry, for instance when it is drawn with a different material.
        if (item.m_VertexBufferSlot == MODEL_NO_VERTEX_BUFFER || item.m_VertexBufferSlot >= entries.Size())
        {
            if (entries.Full())
                entries.OffsetCapacity(4);
            ModelVertexBufferEntry zero;
            memset((void*)&zero, 0, sizeof(zero));
            entries.Push(zero);
            item.m_VertexBufferSlot = (uint16_t)(entries.Size() - 1);
        }
        ModelVertexBufferEntry* found = 0;
        int32_t free_index = -1;
        for (uint32_t k = 0; k < entries.Size() && !found; ++k)
        {
            // Visits the item's own slot first and puts entry 0 in the place that slot had. With
            // slot 2 of 4 entries the order is 2, 1, 0, 3, so none is missed or seen twice.
            uint32_t index = k == 0 ? item.m_VertexBufferSlot : (k == item.m_VertexBufferSlot ? 0 : k);
            ModelVertexBufferEntry& e = entries[index];
            if (e.m_InUse && e.m_Material == material_resource && e.m_ItemIndex == item_index)
                found = &e;
            else if (!e.m_InUse && free_index < 0)
                free_index = (int32_t)index;
        }
        // Values haven't changed, so the entry is just marked as used in this frame and returned.
        if (found && !(item.m_Flags & MODEL_ITEM_FLAG_VERTEX_DIRTY))
        {
            found->m_LastUsedTick = world->m_FrameTick;
            return found->m_VertexBuffer ? found : 0;
        }
        if (!found)
        {
            if (free_index < 0)
            {
                if (entries.Full())
                    entries.OffsetCapacity(4);
                ModelVertexBufferEntry zero;
                memset((void*)&zero, 0, sizeof(zero));
                entries.Push(zero);
                free_index = (int32_t)entries.Size() - 1;
            }
            // The address is taken after a possible Push, because growing the array may move the
            // entries.
            found = &entries[(uint32_t)free_index];
        }
        BuildItemVertexBuffer(world, found, item, material);
        item.m_Flags &= ~MODEL_ITEM_FLAG_VERTEX_DIRTY;
        // Set even if no buffer was built. Later calls then find the entry and return null at
        // once, without trying to build it again.
        found->m_InUse = 1;
        found->m_Material = material_resource;
        found->m_ItemIndex = item_index;
        found->m_LastUsedTick = world->m_FrameTick;
        return found->m_VertexBuffer ? found : 0;
    }

    // Binds the item's per-item vertex buffer as `stream` when it has one.
    static void BindItemVertexBuffer(ModelWorld* world, qeRender::DrawObject* draw, uint32_t stream, ModelRenderItem& item,
                                     MaterialResource* material_resource, qeRender::HMaterial material, bool force)
    {
        // An item that hasn't been given a slot is passed over, unless the caller forces a buffer
        // for a context material with custom attributes.
        if (!force && item.m_VertexBufferSlot == MODEL_NO_VERTEX_BUFFER)
            return;
        ModelVertexBufferEntry* entry = GetItemVertexBuffer(world, item, material_resource, material);
        if (!entry)
            return;
        draw->m_VertexBuffers[stream] = entry->m_VertexBuffer;
        draw->m_VertexDeclarations[stream] = entry->m_VertexDeclaration;
        // Counted on each bind, unlike the mesh buffers, which CountMeshBytes adds once per frame.
        world->m_FrameBytes += (item.m_Mesh->m_Positions.m_Count / 3) * qeGraphics::GetVertexDeclarationStride(entry->m_VertexDeclaration);
    }

    // ------------------------------------------------------------------ local-space batches

    // A draw of an item's own mesh buffers (stream 0) with its textures.
    static qeRender::DrawObject* NewMeshDraw(ModelWorld* world, const ModelRenderItem& item, MaterialResource* row_material)
    {
        const MeshRenderBuffers* buffers = item.m_Buffers;
        qeRender::DrawObject* draw = NewDrawObject(world);
        draw->m_Material = RenderMaterial(row_material);
        draw->m_PrimitiveType = qeGraphics::PRIMITIVE_TRIANGLES;
        draw->m_VertexStart = 0;
        // For an indexed mesh the count is in indices, otherwise in vertices.
        draw->m_VertexCount = buffers->m_IndexCount ? buffers->m_IndexCount : buffers->m_VertexCount;
        draw->m_IndexBuffer = buffers->m_IndexBuffer;
        draw->m_IndexType = buffers->m_IndexType;
        draw->m_WorldTransform = item.m_World;
        draw->m_VertexBuffers[0] = buffers->m_VertexBuffer;
        draw->m_VertexDeclarations[0] = buffers->m_Skinned ? world->m_VertexDeclarationSkinned : world->m_VertexDeclaration;
        FillTextures(draw, item, row_material);
        return draw;
    }

    // Completes a mesh draw and submits it. The order matters: ApplyConstants supplies the
    // constant buffer that BindMorphTargets writes the weights to, and both have to be done when
    // the draw is handed over.
    static void FinishMeshDraw(ModelWorld* world, qeRender::HRenderContext render_context, qeRender::DrawObject* draw, qeRender::HMaterial material,
                               ModelRenderItem& item, RenderConstantSet* set)
    {
        ApplyConstants(world, draw, material, item, set);
        BindMorphTargets(world, draw, material, item);
        qeRender::AddToRender(render_context, draw);
        CountMeshBytes(world, item.m_Buffers, draw->m_VertexCount);
    }

    // The per-instance morph weights of an item, as many as the attribute
    // holds (zero-filled); a shortfall against the mesh's targets is logged
    // once.
    static void InstanceMorphWeights(const ModelRenderItem& item, const qeGraphics::VertexAttribute& attribute, float out[16])
    {
        memset(out, 0, 16 * sizeof(float));
        // The attribute's type sets the room: a vec4 holds 4 weights, and 16 is the limit of the
        // output array. A mesh with 6 targets on a vec4 sends its first 4 weights and logs the
        // shortfall once.
        uint32_t room = qeGraphics::GetVectorTypeComponentCount(attribute.m_VectorType);
        room = room < 16 ? room : 16;
        uint32_t targets = item.m_Mesh ? item.m_Mesh->m_MorphTargetCount : 0;
        if (targets == 0)
            return;
        if (room < targets && FirstTime(LOG_MORPH_INSTANCE))
            qeLogError("Model mesh has %u morph targets; material instance attribute `morph_targets_weights` has room for %u weight(s). "
                       "Increase the attribute vector type. Extra weights are ignored.",
                       targets, room);
        uint32_t count = 0;
        const float* weights = MorphWeights(item, &count);
        count = count < targets ? count : targets;
        count = count < room ? count : room;
        for (uint32_t i = 0; i < count && weights; ++i)
            out[i] = weights[i];
    }

    // Writes one instance through the material's per-instance attributes:
    // the matrices and morph weights from the item, "animation_data" from
    // the bone matrix texture, every other attribute from the item's values
    // (its dynamic overrides over the model's material entry).
    static void WriteCustomInstance(ModelWorld* world, qeRender::HRenderContext render_context, qeRender::HMaterial material,
                                    const ModelRenderItem& item, uint32_t material_index, uint8_t* write)
    {
        qeGraphics::HVertexDeclaration declaration =
            qeRender::GetMaterialVertexDeclarationForStep(material, qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE);
        const qeGraphics::VertexAttributeInfos* merged = ItemAttributeInfos(world, item, material, declaration, material_index, false);
        // A private copy, because some of the value pointers are redirected below to local arrays.
        // Those arrays must outlive the fill at the end, so they are declared out here and not in
        // the loop.
        qeGraphics::VertexAttribute attributes[MAX_CUSTOM_ATTRIBUTES];
        uint32_t n = merged->m_NumInfos < MAX_CUSTOM_ATTRIBUTES ? merged->m_NumInfos : MAX_CUSTOM_ATTRIBUTES;
        memcpy((void*)attributes, merged->m_Infos, n * sizeof(qeGraphics::VertexAttribute));
        float animation[4];
        AnimationData(world, item.m_Component, animation);
        float weights[16] = {0};
        uint32_t weights_type = qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4;
        for (uint32_t i = 0; i < n; ++i)
        {
            qeGraphics::VertexAttribute& a = attributes[i];
            // The overrides below point at float arrays, so attributes of another data type keep
            // the values they had.
            if (a.m_StepFunction != qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE || a.m_DataType != qeGraphics::VertexAttribute::DATA_TYPE_FLOAT)
                continue;
            if (a.m_NameHash == CONSTANT_ANIMATION_DATA)
            {
                a.m_Values = (uint8_t*)animation;
                a.m_ValueVectorType = qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4;
            }
            else if (a.m_NameHash == CONSTANT_MORPH_WEIGHTS)
            {
                InstanceMorphWeights(item, a, weights);
                weights_type = a.m_VectorType;
                // The weights were laid out for the attribute's own type, so value type and
                // attribute type are made equal and no conversion is needed.
                a.m_Values = (uint8_t*)weights;
                a.m_ValueVectorType = a.m_VectorType;
            }
        }
        // Takes the stride and the other fields from the merged list and replaces just the
        // attribute array and its count.
        qeGraphics::VertexAttributeInfos infos = *merged;
        infos.m_Infos = attributes;
        infos.m_NumInfos = n;
        qeVMath::Matrix4 normal = qeRender::CalcViewNormalMatrix(render_context, item.m_World);
        qeRig::AttributeWriteData data;
        memset(&data, 0, sizeof(data));
        data.m_WorldMatrix = &item.m_World;
        data.m_NormalMatrix = &normal;
        data.m_MorphWeights = weights;
        data.m_MorphWeightsVectorType = weights_type;
        qeGraphics::WriteAttributeParams params;
        qeRig::AttributeWriteSources sources;
        qeRig::FillAttributeWriteParams(&params, &sources, &infos, qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE, data);
        // Writes a single instance at the given address; the caller moves on by the stride.
        qeGraphics::FillVertexAttributeData(write, 0, 1, params);
    }

    // Bytes one instance takes through the material's per-instance
    // attributes; 0 when they do not add up to its declaration's stride.
    static uint32_t CustomInstanceStride(qeRender::HMaterial material)
    {
        const qeGraphics::VertexAttribute* attributes = 0;
        uint32_t count = 0;
        qeRender::GetMaterialAttributes(material, &attributes, &count);
        uint32_t size = 0;
        for (uint32_t i = 0; i < count; ++i)
            if (attributes[i].m_StepFunction == qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE)
                size += qeGraphics::GetVectorTypeComponentCount(attributes[i].m_VectorType) * qeGraphics::GetDataTypeSize(attributes[i].m_DataType);
        uint32_t stride = qeGraphics::GetVertexDeclarationStride(
            qeRender::GetMaterialVertexDeclarationForStep(material, qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE));
        // The count is checked against the size of the array in WriteCustomInstance. A result of 0
        // makes RenderBatchInstanced fall back to the plain or skinned record.
        return size == stride && count <= MAX_CUSTOM_ATTRIBUTES ? stride : 0;
    }

    // Draws the run as instances of the first item's mesh. Stream 0 holds the mesh, stream 1 one
    // record per entry and stream 2, if used, the per-item attributes. Mesh, textures and
    // constants are taken from the first item, which works because the render hash includes them.
    static void RenderBatchInstanced(ModelWorld* world, qeRender::HRenderContext render_context, qeRender::HMaterial context_material,
                                     const qeRender::RenderListEntry* entries, const uint32_t* first, const uint32_t* last)
    {
        QE_PROFILE_SCOPE("VSInstanced");
        ModelRenderItem& first_item = *(ModelRenderItem*)(uintptr_t)entries[*first].m_UserData;
        ModelComponent* first_component = first_item.m_Component;
        MaterialResource* row_material = ModelItemMaterial(first_component, first_item.m_MaterialIndex);
        qeRender::HMaterial material = context_material ? context_material : RenderMaterial(row_material);
        MeshRenderBuffers* buffers = first_item.m_Buffers;
        if (!material || !buffers || !buffers->m_VertexBuffer)
            return;
        // Same rule as for the world buffers: if an earlier dispatch has already filled the
        // current buffer, this one moves to a fresh buffer instead of replacing data that recorded
        // draws still refer to.
        if (qeRender::GetBufferIndex(render_context, world->m_InstanceBuffer) < world->m_InstanceUploads)
            qeRender::AddRenderBuffer(render_context, world->m_InstanceBuffer);

        // Materials with per-instance attributes of their own (or morph
        // weights per instance) get their instances written attribute by
        // attribute in the material's own layout.
        bool custom_attributes = MaterialHasCustomAttributes(material) || qeRender::MaterialHasInstancedMorphWeights(material);
        uint32_t custom_stride = custom_attributes ? CustomInstanceStride(material) : 0;
        bool custom = custom_stride != 0;
        // Skinning needs the mesh, the component and the material to support it; if one doesn't,
        // the mesh is drawn with plain instance records.
        bool skinned = buffers->m_Skinned && first_component->m_RigInstance && qeRender::MaterialHasSkinningAttributes(material);
        uint32_t count = (uint32_t)(last - first);
        uint32_t stride = custom ? custom_stride : skinned ? (uint32_t)sizeof(ModelSkinnedInstanceData) : (uint32_t)sizeof(ModelInstanceData);
        qeArray<uint8_t>& scratch = world->m_InstanceScratch;
        // Batches of one dispatch share this array and one upload. The byte offset recorded in the
        // draw is what tells them apart.
        uint32_t offset = scratch.Size();
        if (scratch.Capacity() < offset + count * stride)
            scratch.SetCapacity(offset + count * stride);
        scratch.SetSize(offset + count * stride);

        qeRender::DrawObject* draw = NewMeshDraw(world, first_item, row_material);
        draw->m_InstanceCount = count;
        draw->m_VertexBuffers[1] = (qeGraphics::HVertexBuffer)qeRender::GetBuffer(render_context, world->m_InstanceBuffer);
        draw->m_VertexDeclarations[1] = custom ? qeRender::GetMaterialVertexDeclarationForStep(material, qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE)
                                      : skinned ? world->m_InstanceVertexDeclarationSkinned
                                                : world->m_InstanceVertexDeclaration;
        draw->m_VertexBufferOffsets[1] = offset;
        BindItemVertexBuffer(world, draw, 2, first_item, row_material, material, MaterialHasCustomAttributes(context_material));

        if (skinned)
            BindBoneMatrixTexture(world, draw, material, first_component);

        // Read after the array has been resized above, because the resize may move it.
        uint8_t* write = scratch.Begin() + offset;
        for (const uint32_t* i = first; i != last; ++i, write += stride)
        {
            const ModelRenderItem& item = *(const ModelRenderItem*)(uintptr_t)entries[*i].m_UserData;
            if (custom)
            {
                WriteCustomInstance(world, render_context, material, item, first_item.m_MaterialIndex, write);
                continue;
            }
            // The plain record is the skinned one without its animation data.
            ModelSkinnedInstanceData data;
            StoreMatrix(data.m_WorldMatrix, item.m_World);
            StoreMatrix(data.m_NormalMatrix, qeRender::CalcViewNormalMatrix(render_context, item.m_World));
            // Filled just for skinned records. In the other case the copy below stops before this
            // field, so its unset contents aren't used.
            if (skinned)
                AnimationData(world, item.m_Component, data.m_AnimationData);
            memcpy(write, &data, stride);
        }
        FinishMeshDraw(world, render_context, draw, material, first_item, first_component->m_RenderConstants);
        ++world->m_InstancedBatches;
    }

    // Gives each item a draw of its own, with its matrix in the draw object and its bone data in a
    // constant. Items that lack a material or a vertex buffer are skipped and the rest still
    // drawn.
    static void RenderBatchUninstanced(ModelWorld* world, qeRender::HRenderContext render_context, qeRender::HMaterial context_material,
                                       const qeRender::RenderListEntry* entries, const uint32_t* first, const uint32_t* last)
    {
        QE_PROFILE_SCOPE("VSUninstanced");
        bool force_vertex_buffers = MaterialHasCustomAttributes(context_material);
        for (const uint32_t* i = first; i != last; ++i)
        {
            ModelRenderItem& item = *(ModelRenderItem*)(uintptr_t)entries[*i].m_UserData;
            ModelComponent* c = item.m_Component;
            MaterialResource* row_material = ModelItemMaterial(c, item.m_MaterialIndex);
            qeRender::HMaterial material = context_material ? context_material : RenderMaterial(row_material);
            MeshRenderBuffers* buffers = item.m_Buffers;
            if (!material || !buffers || !buffers->m_VertexBuffer)
                continue;
            qeRender::DrawObject* draw = NewMeshDraw(world, item, row_material);
            // There is no instance stream here, so the per-item buffer takes stream 1 instead of
            // 2.
            BindItemVertexBuffer(world, draw, 1, item, row_material, material, force_vertex_buffers);
            RenderConstantSet* set = c->m_RenderConstants;
            if (buffers->m_Skinned && c->m_RigInstance)
            {
                BindBoneMatrixTexture(world, draw, material, c);
                float data[4];
                AnimationData(world, c, data);
                // Bone data is passed as a constant, so a component without a set of its own
                // borrows one from the pool.
                if (!set)
                    set = PooledConstantSet(world);
                qeVMath::Vector4 value(data[0], data[1], data[2], data[3]);
                SetRenderConstantValues(set, CONSTANT_ANIMATION_DATA, &value, 1);
            }
            FinishMeshDraw(world, render_context, draw, material, item, set);
        }
        ++world->m_UninstancedBatches;
    }

    // Picks the instanced path when the material in effect declares per-instance streams. The
    // render script's material counts here, so the same items may be drawn either way in different
    // passes.
    static void RenderBatchLocal(ModelWorld* world, qeRender::HRenderContext render_context, qeRender::HMaterial context_material,
                                 const qeRender::RenderListEntry* entries, const uint32_t* first, const uint32_t* last)
    {
        QE_PROFILE_SCOPE("RenderBatchLocal");
        const ModelRenderItem* item = (const ModelRenderItem*)(uintptr_t)entries[*first].m_UserData;
        qeRender::HMaterial material = context_material ? context_material : RenderMaterial(ModelItemMaterial(item->m_Component, item->m_MaterialIndex));
        if (HasInstanceDeclaration(material))
            RenderBatchInstanced(world, render_context, context_material, entries, first, last);
        else
            RenderBatchUninstanced(world, render_context, context_material, entries, first, last);
    }

    // ------------------------------------------------------------------ dispatch

    static void ModelRenderBatch(ModelWorld* world, qeRender::HRenderContext render_context, const qeRender::RenderListEntry* entries,
                                 const uint32_t* first, const uint32_t* last)
    {
        QE_PROFILE_SCOPE("ModelRenderBatch");
        if (first == last)
            return;
        const ModelRenderItem* item = (const ModelRenderItem*)(uintptr_t)entries[*first].m_UserData;
        qeRender::HMaterial context_material = qeRender::GetContextMaterial(render_context);
        // The material set by the render script comes first and decides the path for the whole
        // batch; otherwise the first item's material does.
        qeRender::HMaterial material = context_material ? context_material : RenderMaterial(ModelItemMaterial(item->m_Component, item->m_MaterialIndex));
        if (!material)
            return;
        uint32_t space = qeRender::GetMaterialVertexSpace(material);
        // Space 0 is drawn in world space. So is a local-space material that asks for world
        // positions and has no instance streams, because then the vertices have to carry the
        // transformed position. Other values of the space draw nothing.
        bool world_space = space == 0 || (space == 1 && !HasInstanceDeclaration(material) &&
                                          (qeRender::GetMaterialVertexAttributeMask(material) & qeRig::ATTRIBUTE_FLAG_WORLD_POSITION));
        if (world_space)
            RenderBatchWorld(world, render_context, context_material, entries, first, last);
        else if (space == 1)
            RenderBatchLocal(world, render_context, context_material, entries, first, last);
    }

    // A component rebuilt while its frame is drawn (a replacement made by
    // the render script) left retired items in the frame's list: the batch
    // draws the others.
    static void DrawLiveEntries(ModelWorld* world, qeRender::HRenderContext render_context, const qeRender::RenderListEntry* entries,
                                const uint32_t* first, const uint32_t* last)
    {
        const uint32_t* i = first;
        // Looks for the first retired item. In the usual case there is none and the run is passed
        // on as it is, without a copy.
        while (i != last && !(((const ModelRenderItem*)(uintptr_t)entries[*i].m_UserData)->m_Flags & MODEL_ITEM_FLAG_RETIRED))
            ++i;
        if (i == last)
        {
            ModelRenderBatch(world, render_context, entries, first, last);
            return;
        }
        qeArray<uint32_t>& live = world->m_LiveEntries;
        // Emptied before the capacity is raised, so old indices needn't be carried over. If the
        // whole run is retired, the list stays empty and ModelRenderBatch returns at once.
        live.SetSize(0);
        if (live.Capacity() < (uint32_t)(last - first))
            live.SetCapacity((uint32_t)(last - first));
        for (i = first; i != last; ++i)
            if (!(((const ModelRenderItem*)(uintptr_t)entries[*i].m_UserData)->m_Flags & MODEL_ITEM_FLAG_RETIRED))
                live.Push(*i);
        ModelRenderBatch(world, render_context, entries, live.Begin(), live.End());
    }

    // Receives the three phases of drawing the list. BEGIN empties the scratch arrays, BATCH
    // appends instance records and vertices and records draws, END uploads what has gathered.
    // Uploading once at the end lets many batches share one buffer.
    static void RenderListDispatch(const qeRender::DispatchParams& params)
    {
        ModelWorld* world = (ModelWorld*)params.m_UserData;
        qeRender::HRenderContext render_context = params.m_Context;
        switch (params.m_Operation)
        {
        case qeRender::RENDER_LIST_OPERATION_BEGIN:
            world->m_FrameElements = 0;
            world->m_FrameBytes = 0;
            // Sizes are reset and the capacity stays, so later dispatches can reuse the memory.
            // The upload counters aren't touched here: they run on until the buffers are rewound.
            world->m_InstanceScratch.SetSize(0);
            world->m_RenderObjects.SetSize(0);
            for (uint32_t i = 0; i < VERTEX_BUFFER_MAX_BATCHES; ++i)
                world->m_WorldScratch[i].SetSize(0);
            break;
        case qeRender::RENDER_LIST_OPERATION_BATCH:
            DrawLiveEntries(world, render_context, params.m_Buf, params.m_Begin, params.m_End);
            break;
        case qeRender::RENDER_LIST_OPERATION_END:
            if (!world->m_InstanceScratch.Empty())
            {
                qeRender::SetBufferData(render_context, world->m_InstanceBuffer, world->m_InstanceScratch.Size(), world->m_InstanceScratch.Begin(),
                                        qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
                world->m_FrameBytes += world->m_InstanceScratch.Size();
                // Marks the current buffer as filled, which makes a later dispatch add another one
                // before it writes.
                ++world->m_InstanceUploads;
            }
            for (uint32_t i = 0; i < VERTEX_BUFFER_MAX_BATCHES; ++i)
            {
                if (world->m_WorldScratch[i].Empty())
                    continue;
                qeRender::SetBufferData(render_context, world->m_WorldBuffers[i], world->m_WorldScratch[i].Size(), world->m_WorldScratch[i].Begin(),
                                        qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
                // Bytes of the world buffers were already added by RenderBatchWorld, so just the
                // counter moves here.
                ++world->m_WorldUploads[i];
            }
            {
                const VertexProfileProperties& properties = VertexProperties();
                qeProfile::SetUIntProperty(properties.m_Count, world->m_FrameElements);
                qeProfile::SetUIntProperty(properties.m_Size, world->m_FrameBytes);
            }
            break;
        default:
            break;
        }
    }

    // ------------------------------------------------------------------ bone matrix texture

    void UploadBindPoseCache(qeGraphics::HContext context, ModelWorld* world)
    {
        if (!context || !world->m_BoneMatrixTexture)
            return;
        const qeVMath::Matrix4* matrices = 0;
        uint32_t n = 0;
        qeRig::GetBindPoseCacheMatrices(world->m_RigContext, &matrices, &n);
        if (n == 0 || world->m_MaxTextureWidth == 0 || world->m_MaxTextureHeight == 0)
            return;
        uint32_t pixels = 3 * n;
        // Example with a maximum width of 1024: 100 matrices need 300 pixels and give 300 x 1; 400
        // matrices need 1200 and give 1024 x 2. The + 1 covers the partly filled last row.
        uint32_t width = pixels < world->m_MaxTextureWidth ? pixels : world->m_MaxTextureWidth;
        uint32_t height = pixels / world->m_MaxTextureWidth + 1;
        if (height > world->m_MaxTextureHeight)
            height = world->m_MaxTextureHeight;
        if (width * height < pixels)
        {
            if (FirstTime(LOG_BONE_CACHE))
                qeLogError("Bone matrix texture cache is too small to fit %d pixels of bone data. Increase model.max_bone_matrix_texture_width "
                           "and/or max_bone_matrix_texture_height.",
                           (int)pixels);
            // Keeps the matrices that fit completely: 1024 x 1 pixels hold 341 of them, and the
            // spare pixel stays zero.
            n = width * height / 3;
        }
        // If neither side has grown, the new image fits in the old block. The block is also made
        // here on the first call, when the pointer is still null.
        if (world->m_PixelWidth < width || world->m_PixelHeight < height || !world->m_BoneMatrixPixels)
        {
            float* grown = (float*)realloc(world->m_BoneMatrixPixels, (size_t)width * height * 4 * sizeof(float));
            // When realloc fails the old block remains valid and in the world's hands, and the
            // recorded size still matches it.
            if (!grown)
                return;
            world->m_BoneMatrixPixels = grown;
        }
        world->m_PixelWidth = (uint16_t)width;
        world->m_PixelHeight = (uint16_t)height;
        float* out = world->m_BoneMatrixPixels;
        // Clears pixels left over behind the last matrix, which would otherwise show old data.
        memset(out, 0, (size_t)width * height * 4 * sizeof(float));
        for (uint32_t k = 0; k < n; ++k, out += 12)
        {
            const qeVMath::Matrix4& m = matrices[k];
            for (uint32_t col = 0; col < 3; ++col)
            {
                // Pixel col holds the first three elements of that column, with one translation
                // component in the fourth channel. A translation of (5, 6, 7) puts 5, 6 and 7 in
                // the last channel of the three pixels. The matrix's bottom row isn't stored,
                // which is why three pixels are enough.
                out[col * 4 + 0] = m.m_Col[col][0];
                out[col * 4 + 1] = m.m_Col[col][1];
                out[col * 4 + 2] = m.m_Col[col][2];
                out[col * 4 + 3] = m.m_Col[3][(int)col];
            }
        }
        qeGraphics::TextureParams params;
        params.m_Data = world->m_BoneMatrixPixels;
        params.m_DataSize = width * height * 4 * sizeof(float);
        params.m_Format = qeGraphics::TEXTURE_FORMAT_RGBA32F;
        params.m_Width = (uint16_t)width;
        params.m_Height = (uint16_t)height;
        params.m_Depth = 1;
        // Nearest filtering, as in the sampler setup, because each texel is data to be read
        // exactly.
        params.m_MinFilter = qeGraphics::TEXTURE_FILTER_NEAREST;
        params.m_MagFilter = qeGraphics::TEXTURE_FILTER_NEAREST;
        params.m_UWrap = qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
        params.m_VWrap = qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
        qeGraphics::SetTexture(context, world->m_BoneMatrixTexture, params);
    }
}
