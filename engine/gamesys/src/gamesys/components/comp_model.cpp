// The model component ("modelc"): a model resource attached to a game
// object and animated by a rig instance, optionally with one game object per
// skeleton bone that follows the pose. This file builds the world, the
// components and their render items, the per-frame update and late update,
// reloads, messages and properties. Drawing is in comp_model_render.cpp.
#include <stdlib.h>
#include <string.h>

#include <new>

#include <model_ydf.h>
#include <rig_ydf.h>
#include <sprite_ydf.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gameobject/scene_node.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/render/material.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include "comp_model_private.h"
#include "comp_private.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    // Property and message names are compared as 64-bit hashes, so a request costs an integer
    // comparison. These cover the names handled directly in this component; the animation,
    // material and texture names come from shared constants.
    static const uint64_t PROP_SKIN = qeHashString64("skin");
    static const uint64_t PROP_CURSOR = qeHashString64("cursor");
    static const uint64_t PROP_PLAYBACK_RATE = qeHashString64("playback_rate");
    static const uint64_t MESSAGE_ENABLE = qeHashString64("enable");
    static const uint64_t MESSAGE_DISABLE = qeHashString64("disable");

    // ------------------------------------------------------------------ helpers

    ModelComponent* CompModelGetComponentAt(ModelWorld* world, uint32_t index)
    {
        return world->m_Components.Get(index);
    }

    static const RigSceneResource* RigScene(const ModelComponent* c)
    {
        return c->m_Resource ? c->m_Resource->m_RigScene : 0;
    }

    // Null when the resource, its rig scene or the scene's skeleton resource is absent. A model
    // without a skeleton is a valid case, so callers have to test the result.
    static const qeRigYDF::Skeleton* Skeleton(const ModelComponent* c)
    {
        const RigSceneResource* scene = RigScene(c);
        return scene && scene->m_SkeletonRes ? scene->m_SkeletonRes->m_Skeleton : 0;
    }

    // An index past the end falls back to the first entry: with two materials, index 1 gives entry
    // 1 and index 5 gives entry 0. Null comes back only when the model has no materials at all.
    // The pointer is borrowed from the model resource.
    const ModelMaterialInfo* ModelMaterialEntry(const ModelComponent* c, uint32_t index)
    {
        const qeArray<ModelMaterialInfo>& materials = c->m_Resource->m_Materials;
        if (materials.Empty())
            return 0;
        return &materials[index < materials.Size() ? index : 0];
    }

    // A material set through the material property replaces the material of every item, whatever
    // its index. Without one, the item's own entry in the model decides, and the result is null
    // when there is no such entry.
    MaterialResource* ModelItemMaterial(const ModelComponent* c, uint32_t index)
    {
        if (c->m_Material)
            return c->m_Material;
        const ModelMaterialInfo* entry = ModelMaterialEntry(c, index);
        return entry ? entry->m_Material : 0;
    }

    static MaterialResource* ItemMaterial(const ModelComponent* c, uint32_t index)
    {
        return ModelItemMaterial(c, index);
    }

    // Properties address the component as a whole, so material constants, attributes and textures
    // are resolved against the material of index 0, even when other items draw with different
    // ones.
    static MaterialResource* RowZeroMaterial(const ModelComponent* c)
    {
        return ItemMaterial(c, 0);
    }

    // An attribute is standard only when semantic and name agree. One with the position semantic
    // but a name other than the position stream's counts as custom, and so does any semantic not
    // listed in the switch.
    bool ModelIsStandardVertexAttribute(const qeGraphics::VertexAttribute& a)
    {
        const qeGraphics::VertexStreamNames& names = qeGraphics::GetVertexStreamNames();
        uint64_t name = a.m_NameHash;
        switch (a.m_SemanticType)
        {
        case qeGraphics::SEMANTIC_TYPE_POSITION:
            return name == names.m_Position;
        case qeGraphics::SEMANTIC_TYPE_TEXCOORD:
            return name == names.m_TexCoord0 || name == names.m_TexCoord1;
        case qeGraphics::SEMANTIC_TYPE_COLOR:
            return name == names.m_Color;
        case qeGraphics::SEMANTIC_TYPE_NORMAL:
            return name == names.m_Normal;
        case qeGraphics::SEMANTIC_TYPE_TANGENT:
            return name == names.m_Tangent;
        case qeGraphics::SEMANTIC_TYPE_BONE_WEIGHTS:
            return name == names.m_BoneWeights;
        case qeGraphics::SEMANTIC_TYPE_BONE_INDICES:
            return name == names.m_BoneIndices;
        default:
            return false;
        }
    }

    // Counterpart of ModelIsStandardVertexAttribute for per-instance data. A semantic without a
    // case of its own can still be standard here, but only under the animation data name.
    static bool IsStandardInstanceAttribute(const qeGraphics::VertexAttribute& a)
    {
        const qeGraphics::VertexStreamNames& names = qeGraphics::GetVertexStreamNames();
        uint64_t name = a.m_NameHash;
        switch (a.m_SemanticType)
        {
        case qeGraphics::SEMANTIC_TYPE_WORLD_MATRIX:
            return name == names.m_WorldMatrix;
        case qeGraphics::SEMANTIC_TYPE_NORMAL_MATRIX:
            return name == names.m_NormalMatrix;
        case qeGraphics::SEMANTIC_TYPE_BONE_WEIGHTS:
            return name == names.m_BoneWeights;
        case qeGraphics::SEMANTIC_TYPE_BONE_INDICES:
            return name == names.m_BoneIndices;
        case qeGraphics::SEMANTIC_TYPE_MORPH_TARGET_WEIGHTS:
            return name == names.m_MorphTargetsWeights;
        default:
            return name == names.m_AnimationData;
        }
    }

    // True as soon as one attribute is not covered by the standard set for its own step function.
    // The same colour attribute is standard when stepped per vertex and custom when stepped per
    // instance, because the instance check has no case for the colour semantic. BuildItems uses
    // the answer to decide which items get a vertex buffer slot.
    bool MaterialHasCustomAttributes(qeRender::HMaterial material)
    {
        if (!material)
            return false;
        const qeGraphics::VertexAttribute* attributes = 0;
        uint32_t count = 0;
        qeRender::GetMaterialAttributes(material, &attributes, &count);
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeGraphics::VertexAttribute& a = attributes[i];
            if (a.m_StepFunction == qeGraphics::VERTEX_STEP_FUNCTION_VERTEX && ModelIsStandardVertexAttribute(a))
                continue;
            if (a.m_StepFunction == qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE && IsStandardInstanceAttribute(a))
                continue;
            return true;
        }
        return false;
    }

    // ------------------------------------------------------------------ items

    static void UpdateBindPoseFlag(ModelComponent* c)
    {
        // The flag is set when a rig instance exists and at least one enabled item has skinned
        // buffers; the loop stops at the first such item. It is derived from the rig instance and
        // the items' enabled flags, so whatever changes those has to call this again, as
        // BuildItems and CompModelSetMeshEnabled do. CompModelUpdate reads it to decide whether to
        // ask for a bind pose cache entry.
        bool needs = false;
        if (c->m_RigInstance)
        {
            for (uint32_t i = 0; i < c->m_Items.Size() && !needs; ++i)
            {
                const ModelRenderItem& item = c->m_Items[i];
                needs = (item.m_Flags & MODEL_ITEM_FLAG_ENABLED) && item.m_Buffers && item.m_Buffers->m_Skinned;
            }
        }
        if (needs)
            c->m_Flags |= MODEL_FLAG_NEEDS_BIND_POSE;
        else
            c->m_Flags &= ~MODEL_FLAG_NEEDS_BIND_POSE;
    }

    // Zeroing the entry clears its in-use mark and its handles, so a second pass does not delete
    // the same buffer again. The entry stays in the component's array, which keeps the slot
    // numbers held by the items valid.
    static void ReleaseVertexBufferEntry(ModelVertexBufferEntry& entry)
    {
        if (entry.m_VertexBuffer)
            qeGraphics::DeleteVertexBuffer(entry.m_VertexBuffer);
        qeGraphics::DeleteVertexDeclaration(entry.m_VertexDeclaration);
        qeGraphics::DeleteVertexDeclaration(entry.m_InstanceVertexDeclaration);
        memset(&entry, 0, sizeof(entry));
    }

    static void FreeRetiredItems(void* user_data)
    {
        delete (qeArray<ModelRenderItem>*)user_data;
    }

    // The render list of a frame being drawn points at the items: their
    // array stays until that frame's draw is done, marked so that it draws
    // none of them (their buffers and constants go now).
    static void RetireItemArray(ModelWorld* world, ModelComponent* c)
    {
        // Without a render context, or with no items, nothing has to outlive this call and the
        // array is simply emptied. A failed allocation takes the same path.
        qeRender::HRenderContext render_context = world->m_Context ? world->m_Context->m_RenderContext : 0;
        qeArray<ModelRenderItem>* retired = render_context && !c->m_Items.Empty() ? new (std::nothrow) qeArray<ModelRenderItem>() : 0;
        if (!retired)
        {
            c->m_Items.SetSize(0);
            return;
        }
        for (uint32_t i = 0; i < c->m_Items.Size(); ++i)
            c->m_Items[i].m_Flags |= MODEL_ITEM_FLAG_RETIRED;
        // Swapping hands over the storage itself, so pointers to the items keep their addresses.
        // The component is left with the new, empty array, which BuildItems can fill while the old
        // one waits for FreeRetiredItems.
        retired->Swap(c->m_Items);
        qeRender::RetireAfterFrame(render_context, FreeRetiredItems, retired);
    }

    // What the items hold beyond the resource's data: their constants,
    // dynamic attribute entries and per-item vertex buffers.
    static void ReleaseItems(ModelWorld* world, ModelComponent* c)
    {
        for (uint32_t i = 0; i < c->m_VertexBuffers.Size(); ++i)
            ReleaseVertexBufferEntry(c->m_VertexBuffers[i]);
        c->m_VertexBuffers.SetSize(0);
        // This has to run before RetireItemArray, which takes the items away from the component. A
        // dynamic attribute index of -1 means the item holds no entry in the world's pool; zero is
        // a real entry, hence the comparison with >= 0.
        for (uint32_t i = 0; i < c->m_Items.Size(); ++i)
        {
            ModelRenderItem& item = c->m_Items[i];
            if (item.m_Constants)
                DeleteRenderConstantSet(item.m_Constants);
            if (item.m_DynamicAttributeIndex >= 0)
                FreeDynamicAttributeInfo(&world->m_DynamicAttributePool, (uint16_t)item.m_DynamicAttributeIndex);
        }
        RetireItemArray(world, c);
    }

    // Bone id 0 stands for no bone. An unknown id or a missing skeleton gives the same
    // MODEL_NO_BONE, in which case the item is placed relative to the model alone.
    static uint32_t FindBoneIndex(const ModelComponent* c, uint64_t bone_id)
    {
        const RigSceneResource* scene = RigScene(c);
        if (bone_id == 0 || !scene || !scene->m_SkeletonRes)
            return MODEL_NO_BONE;
        const uint32_t* index = scene->m_SkeletonRes->m_BoneIndices.Get(bone_id);
        return index ? *index : MODEL_NO_BONE;
    }

    // Makes one item per mesh of the resource, in the same order. Buffers, model, mesh and texture
    // are borrowed from the resource and not owned by the item, which is why a reload has to
    // rebuild the items. The rig instance must already exist, because the bind pose flag set at
    // the end depends on it.
    static void BuildItems(ModelComponent* c)
    {
        const qeArray<ModelMeshEntry>& meshes = c->m_Resource->m_Meshes;
        // Reserving the full count first means that no Push has to move the items, whose addresses
        // are handed out to the render list.
        c->m_Items.SetCapacity(meshes.Size());
        c->m_Items.SetSize(0);
        uint16_t slots = 0;
        for (uint32_t i = 0; i < meshes.Size(); ++i)
        {
            const ModelMeshEntry& mesh = meshes[i];
            ModelRenderItem item;
            memset((void*)&item, 0, sizeof(item));
            item.m_World = qeVMath::Matrix4();
            item.m_AabbMin = qeVMath::Vector3(mesh.m_Mesh->m_AabbMin.m_X, mesh.m_Mesh->m_AabbMin.m_Y, mesh.m_Mesh->m_AabbMin.m_Z);
            item.m_AabbMax = qeVMath::Vector3(mesh.m_Mesh->m_AabbMax.m_X, mesh.m_Mesh->m_AabbMax.m_Y, mesh.m_Mesh->m_AabbMax.m_Z);
            item.m_Component = c;
            item.m_Buffers = mesh.m_Buffers;
            item.m_Model = mesh.m_Model;
            item.m_Mesh = mesh.m_Mesh;
            item.m_MorphTargetsTexture = mesh.m_MorphTargetTexture ? (uint64_t)mesh.m_MorphTargetTexture->m_Texture : 0;
            item.m_ModelId = mesh.m_ModelId;
            item.m_BoneIndex = FindBoneIndex(c, mesh.m_Model->m_BoneId);
            item.m_MaterialIndex = mesh.m_Mesh->m_MaterialIndex;
            MaterialResource* material = ItemMaterial(c, item.m_MaterialIndex);
            // Slots are numbered only over the items whose material has custom attributes. With
            // three meshes using a custom, a plain and a custom material, the items get slot 0,
            // none and slot 1, and the array below is sized to 2.
            item.m_VertexBufferSlot = MODEL_NO_VERTEX_BUFFER;
            if (material && MaterialHasCustomAttributes(material->m_Material))
                item.m_VertexBufferSlot = slots++;
            item.m_DynamicAttributeIndex = -1;
            item.m_Flags = MODEL_ITEM_FLAG_ENABLED;
            c->m_Items.Push(item);
        }
        UpdateBindPoseFlag(c);
        c->m_VertexBuffers.SetCapacity(slots);
        c->m_VertexBuffers.SetSize(slots);
        // Entries must start as zero: ReleaseVertexBufferEntry deletes any non-null buffer it
        // finds, and CompModelUpdate trusts the in-use mark.
        if (slots)
            memset((void*)c->m_VertexBuffers.Begin(), 0, sizeof(ModelVertexBufferEntry) * slots);
    }

    // ------------------------------------------------------------------ bones

    static void ModelPoseCallback(void* user_data1, void*)
    {
        // Registered with the rig instance only when the component has bone objects. It copies the
        // local transform of every bone in the pose and applies them starting from bone 0,
        // together with the model's own transform, so the bone objects follow the animation.
        ModelComponent* c = (ModelComponent*)user_data1;
        if (c->m_Bones.Empty() || !c->m_RigInstance)
            return;
        qeArray<qeRig::BonePose>& pose = qeRig::GetPose(c->m_RigInstance);
        if (pose.Empty())
            return;
        qeArray<qeVMath::Transform> transforms;
        transforms.SetCapacity(pose.Size());
        for (uint32_t i = 0; i < pose.Size(); ++i)
            transforms.Push(pose[i].m_Local);
        SetBoneTransforms(c->m_Bones[0], &c->m_Transform, transforms.Begin(), transforms.Size());
    }

    // The bone objects are deleted here, not through the model's children:
    // after a failed creation they are not parented yet and would otherwise
    // hold their instance slots for the collection's whole life.
    static void DeleteBones(ModelComponent* c)
    {
        if (c->m_Bones.Empty())
            return;
        // A bone object may have been deleted already by other means, so each handle is checked
        // before it is deleted. Emptying the list at the end makes a repeated call do nothing,
        // which the failure paths and ReleaseContent rely on.
        HCollection collection = GetInstanceCollection(c->m_Instance);
        for (uint32_t i = 0; i < c->m_Bones.Size(); ++i)
            if (IsInstanceAlive(c->m_Bones[i]))
                Delete(collection, c->m_Bones[i], false);
        DeleteBoneInstances(c->m_Instance);
        c->m_Bones.SetSize(0);
    }

    // Creates one game object per skeleton bone, in skeleton order, so that a bone index is also
    // an index into m_Bones. On failure it returns false and leaves the bones made so far in
    // m_Bones, and the caller must then call DeleteBones. A model without a skeleton succeeds with
    // an empty list.
    static bool CreateBones(ModelWorld* world, ModelComponent* c)
    {
        const qeRigYDF::Skeleton* skeleton = Skeleton(c);
        if (!skeleton)
            return true;
        HCollection collection = GetInstanceCollection(c->m_Instance);
        uint32_t n = skeleton->m_Bones.m_Count;
        c->m_Bones.SetCapacity(n);
        c->m_Bones.SetSize(0);
        world->m_BoneScratch.SetCapacity(n);
        world->m_BoneScratch.SetSize(0);
        for (uint32_t i = 0; i < n; ++i)
        {
            HInstance bone = CreateInstance(collection, 0);
            if (!bone)
                return false;
            uint32_t index = AcquireInstanceIndex(collection);
            if (index == INVALID_INSTANCE_INDEX)
            {
                // This bone is not in m_Bones yet, so DeleteBones would not find it. It has to be
                // deleted here, as in the identifier failure below.
                Delete(collection, bone, false);
                return false;
            }
            AssignInstanceIndex(index, bone);
            if (SetIdentifier(collection, bone, GenerateUniqueInstanceId()) != RESULT_OK)
            {
                Delete(collection, bone, false);
                return false;
            }
            SetBone(bone, true);
            // Bone 0 starts out with the model's transform relative to its game object, matching
            // what ModelPoseCallback passes along with bone 0 on later updates.
            if (i == 0)
            {
                SetInstancePosition(bone, c->m_Transform.m_Translation);
                SetInstanceRotation(bone, c->m_Transform.m_Rotation);
                SetInstanceScale3(bone, c->m_Transform.m_Scale);
            }
            c->m_Bones.Push(bone);
        }
        // Parents are set in a second pass, when every bone exists, so a parent may have any
        // index. The unsigned counter is tested before it is decremented: for three bones k runs
        // 2, 1, 0 and the loop ends without using a wrapped value.
        for (uint32_t k = n; k-- > 0;)
        {
            // A parent index outside the skeleton marks a root bone, and a bone that names itself
            // is treated as a root too. With three bones, a parent of 1 selects m_Bones[1], while
            // 3 or more selects the model's own object.
            uint32_t parent = skeleton->m_Bones.m_Elements[k].m_Parent;
            // Every root bone hangs from the model's object, not only bone 0.
            HInstance parent_instance = parent < n && parent != k ? c->m_Bones[parent] : c->m_Instance;
            SetParent(c->m_Bones[k], parent_instance);
        }
        return true;
    }

    // ------------------------------------------------------------------ rig instance

    static void ModelEventCallback(qeRig::RigEventType event_type, void* event_data, void* user_data1, void*)
    {
        // The rig instance keeps this one callback for its whole life; the receiver behind it
        // changes with each CompModelPlayAnimation. Events that arrive while no receiver is set
        // are dropped.
        ModelComponent* c = (ModelComponent*)user_data1;
        if (c->m_AnimationDone)
            c->m_AnimationDone((int32_t)event_type, event_data, c, c->m_AnimationDoneUserData);
    }

    // Needs a resource with a rig scene and a model, which CompModelCreate checks. Skeleton, mesh
    // set and animation set may each be missing and are then passed as null. The rig instance
    // holds a raw pointer to the component for its callbacks, so it must be destroyed before the
    // component is freed. On failure m_RigInstance is null, which the rest of the code takes as
    // having no rig.
    static Result CreateRigInstance(ModelWorld* world, ModelComponent* c, bool bones)
    {
        const RigSceneResource* scene = RigScene(c);
        qeRig::InstanceCreateParams params;
        memset((void*)&params, 0, sizeof(params));
        // Stands in for the bone table of a model without a skeleton, so the parameter is not
        // null. It is static because a local table would be gone when this function returns, while
        // the rig instance may go on using the pointer.
        static const qeHashTable<uint64_t, uint32_t> no_bones;
        params.m_ModelId = 0;
        params.m_DefaultAnimation = qeHashString64(c->m_Resource->m_Model->m_DefaultAnimation);
        params.m_BindPose = &scene->m_BindPose;
        params.m_BoneIndices = scene->m_SkeletonRes ? &scene->m_SkeletonRes->m_BoneIndices : &no_bones;
        params.m_Skeleton = scene->m_SkeletonRes ? scene->m_SkeletonRes->m_Skeleton : 0;
        params.m_MeshSet = scene->m_MeshSetRes ? scene->m_MeshSetRes->m_MeshSet : 0;
        params.m_AnimationSet = scene->m_AnimationSetRes ? scene->m_AnimationSetRes->m_AnimationSet : 0;
        params.m_PoseCallback = bones ? ModelPoseCallback : 0;
        params.m_PoseCallbackUserData1 = bones ? c : 0;
        params.m_EventCallback = ModelEventCallback;
        params.m_EventCallbackUserData1 = c;
        if (!params.m_Skeleton && params.m_AnimationSet)
            qeLogWarning("Model has animations but no skeleton set. Only morph target animations will be used.");
        qeRig::Result r = qeRig::InstanceCreate(world->m_RigContext, params, &c->m_RigInstance);
        if (r != qeRig::RESULT_OK)
        {
            c->m_RigInstance = 0;
            qeLogError("Failed to create a rig instance needed by model: %d.", (int)r);
            if (r == qeRig::RESULT_ERROR_BUFFER_FULL)
            {
                qeLogError("Try increasing the model.max_count value in game.project");
                return RESULT_OUT_OF_RESOURCES;
            }
            return RESULT_UNKNOWN_ERROR;
        }
        return RESULT_OK;
    }

    static void DestroyRigInstance(ModelWorld* world, ModelComponent* c)
    {
        if (c->m_RigInstance)
            qeRig::InstanceDestroy(world->m_RigContext, c->m_RigInstance);
        c->m_RigInstance = 0;
    }

    // Collects the reload stamps of everything the component borrows from, with zero for a missing
    // part. The comparison in ModelResourceReloaded is done on raw bytes, so the structure is
    // cleared first; otherwise padding bytes could make equal stamps look different.
    static ModelSourceStamps SourceStamps(const ModelComponent* c)
    {
        const RigSceneResource* scene = RigScene(c);
        ModelSourceStamps stamps;
        memset(&stamps, 0, sizeof(stamps));
        stamps.m_Model = c->m_Resource->m_Stamp;
        if (!scene)
            return stamps;
        stamps.m_RigScene = scene->m_Stamp;
        stamps.m_Skeleton = scene->m_SkeletonRes ? scene->m_SkeletonRes->m_Stamp : 0;
        stamps.m_MeshSet = scene->m_MeshSetRes ? scene->m_MeshSetRes->m_Stamp : 0;
        stamps.m_AnimationSet = scene->m_AnimationSetRes ? scene->m_AnimationSetRes->m_Stamp : 0;
        return stamps;
    }

    // Bones, rig instance and items over the current data of the model; on
    // failure what was made is released and the component keeps no content.
    static Result BuildContent(ModelWorld* world, ModelComponent* c)
    {
        // The resource is refreshed before its stamps are taken, so the stamps describe the data
        // that the content is built on. They are stored before anything can fail: a component
        // whose build failed is therefore tried again only when one of its sources changes, not on
        // every unrelated reload.
        RefreshModelResource(c->m_Resource);
        c->m_Sources = SourceStamps(c);
        bool bones = c->m_Resource->m_Model->m_CreateGoBones;
        if (bones && !CreateBones(world, c))
        {
            qeLogError("Failed to create game objects for bones in model. Consider increasing collection max instances "
                       "(collection.max_instances).");
            DeleteBones(c);
            return RESULT_UNKNOWN_ERROR;
        }
        // With bones requested but no skeleton, or one without bones, the list is empty and the
        // pose callback is left out, as it would have no object to move.
        Result r = CreateRigInstance(world, c, bones && !c->m_Bones.Empty());
        if (r != RESULT_OK)
        {
            DeleteBones(c);
            return r;
        }
        // Items come last because UpdateBindPoseFlag, called at the end of BuildItems, looks at
        // the rig instance. Both failure paths above return before any item exists, so undoing the
        // bones is enough for them.
        BuildItems(c);
        c->m_Flags |= MODEL_FLAG_RENDER_HASH_DIRTY;
        return RESULT_OK;
    }

    // Also works on a component that was only partly built, since each step accepts an empty list
    // or a missing rig instance. Render constants, material and texture overrides and the
    // animation callback are not touched here, so they survive a rebuild.
    static void ReleaseContent(ModelWorld* world, ModelComponent* c)
    {
        DeleteBones(c);
        ReleaseItems(world, c);
        DestroyRigInstance(world, c);
    }

    // ------------------------------------------------------------------ worlds and components

    static void ModelResourceReloaded(const qeResource::ResourceReloadedParams* params);

    // The world holds the smaller of the configured model count and the collection's component
    // limit: 128 and 64 give 64, and a configured value of zero or less gives no room for models.
    // The rig context gets the same capacity, so it has room for one instance per component.
    // Without a render context the graphics setup is skipped and the world still works for
    // animation.
    static Result CompModelNewWorld(const CreateWorldParams* params)
    {
        ModelContext* context = (ModelContext*)params->m_Context;
        uint32_t capacity = context->m_MaxModelCount > 0 ? (uint32_t)context->m_MaxModelCount : 0;
        if (params->m_MaxComponentInstances < capacity)
            capacity = params->m_MaxComponentInstances;
        qeRig::NewContextParams rig_params = {capacity};
        qeRig::HRigContext rig_context = 0;
        qeRig::Result rig_result = qeRig::NewContext(rig_params, &rig_context);
        if (rig_result != qeRig::RESULT_OK)
        {
            qeLogFatal("Unable to create model rig context: %d", (int)rig_result);
            return RESULT_UNKNOWN_ERROR;
        }
        ModelWorld* world = new (std::nothrow) ModelWorld();
        if (!world)
        {
            qeRig::DeleteContext(rig_context);
            return RESULT_OUT_OF_RESOURCES;
        }
        world->m_Context = context;
        world->m_Factory = context->m_Factory;
        world->m_RigContext = rig_context;
        world->m_Components.SetCapacity(capacity);
        world->m_RenderObjects.SetCapacity(capacity);
        InitDynamicAttributePool(&world->m_DynamicAttributePool, 8);
        world->m_GraphicsContext = context->m_RenderContext ? qeRender::GetGraphicsContext(context->m_RenderContext) : 0;
        world->m_MaxTextureWidth = context->m_MaxBoneMatrixTextureWidth;
        world->m_MaxTextureHeight = context->m_MaxBoneMatrixTextureHeight;
        // The configured bone matrix texture size is an upper bound and is lowered to what the
        // graphics device supports. A configured width of 4096 on a device limited to 2048 becomes
        // 2048.
        if (world->m_GraphicsContext)
        {
            uint32_t max_size = qeGraphics::GetMaxTextureSize(world->m_GraphicsContext);
            if (world->m_MaxTextureWidth > max_size)
                world->m_MaxTextureWidth = (uint16_t)max_size;
            if (world->m_MaxTextureHeight > max_size)
                world->m_MaxTextureHeight = (uint16_t)max_size;
            world->m_MaxVerticesPerBuffer = qeGraphics::GetMaxElementsVertices(world->m_GraphicsContext);
            qeGraphics::TextureCreationParams creation;
            // The texture starts as a single pixel, so there is a valid texture to bind before the
            // first bone matrices are uploaded. The four bytes of pixel data are exactly one RGBA
            // pixel.
            creation.m_Width = 1;
            creation.m_Height = 1;
            creation.m_OriginalWidth = 1;
            creation.m_OriginalHeight = 1;
            world->m_BoneMatrixTexture = qeGraphics::NewTexture(world->m_GraphicsContext, creation);
            static const uint8_t zero_pixel[4] = {0, 0, 0, 0};
            qeGraphics::TextureParams texture_params;
            texture_params.m_Data = zero_pixel;
            texture_params.m_DataSize = sizeof(zero_pixel);
            texture_params.m_Format = qeGraphics::TEXTURE_FORMAT_RGBA;
            texture_params.m_Width = 1;
            texture_params.m_Height = 1;
            texture_params.m_MinFilter = qeGraphics::TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST;
            texture_params.m_MagFilter = qeGraphics::TEXTURE_FILTER_LINEAR;
            texture_params.m_UWrap = qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
            texture_params.m_VWrap = qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
            if (world->m_BoneMatrixTexture)
                qeGraphics::SetTexture(world->m_GraphicsContext, world->m_BoneMatrixTexture, texture_params);
            ModelNewRenderResources(world);
        }
        // The callback receives this world as user data, so CompModelDeleteWorld has to unregister
        // the same function and world pair before the world is deleted.
        if (world->m_Factory)
            qeResource::RegisterResourceReloadedCallback(world->m_Factory, ModelResourceReloaded, world);
        *params->m_World = world;
        return RESULT_OK;
    }

    // Releases only what belongs to the world itself; components give back their own content in
    // CompModelDestroy. The render resources and the texture go while the graphics context pointer
    // in the world can still be read, and the reload callback is removed before the rig context it
    // would use for rebuilding.
    static Result CompModelDeleteWorld(const DeleteWorldParams* params)
    {
        ModelWorld* world = (ModelWorld*)params->m_World;
        ModelDeleteRenderResources(world);
        for (uint32_t i = 0; i < world->m_ConstantSets.Size(); ++i)
            DeleteRenderConstantSet(world->m_ConstantSets[i]);
        if (world->m_Factory)
            qeResource::UnregisterResourceReloadedCallback(world->m_Factory, ModelResourceReloaded, world);
        qeRig::DeleteContext(world->m_RigContext);
        free(world->m_BoneMatrixPixels);
        if (world->m_BoneMatrixTexture)
            qeGraphics::DeleteTexture(world->m_GraphicsContext, world->m_BoneMatrixTexture);
        DestroyDynamicAttributePool(&world->m_DynamicAttributePool);
        delete world;
        return RESULT_OK;
    }

    // Shared by CompModelDestroy and the failure path of CompModelCreate. Content goes first
    // because releasing it still reads the component's instance, resource and rig. The memory came
    // from calloc with placement new, so it needs an explicit destructor call followed by free;
    // delete would not match. The index is given back last.
    static void FreeComponent(ModelWorld* world, ModelComponent* c, uint32_t index)
    {
        ReleaseContent(world, c);
        if (c->m_RenderConstants)
            DeleteRenderConstantSet(c->m_RenderConstants);
        c->~ModelComponent();
        free(c);
        world->m_Components.Free(index, true);
    }

    // Checks for room and for a usable resource before allocating, so those failures leave nothing
    // to undo. The component is put into the world before its content is built, which lets a
    // failed build go through FreeComponent. The value stored as user data is the component's
    // index in the world, not a pointer.
    static Result CompModelCreate(const CreateComponentParams* params)
    {
        ModelWorld* world = (ModelWorld*)params->m_World;
        ModelResource* resource = (ModelResource*)params->m_Resource;
        if (world->m_Components.Full())
        {
            LogBufferFullError("Model", "model.max_count", world->m_Components.Capacity());
            return RESULT_OUT_OF_RESOURCES;
        }
        if (!resource || !resource->m_RigScene || !resource->m_Model)
            return RESULT_UNKNOWN_ERROR;
        void* memory = calloc(1, sizeof(ModelComponent));
        if (!memory)
            return RESULT_OUT_OF_RESOURCES;
        ModelComponent* c = new (memory) ModelComponent();
        uint32_t index = world->m_Components.Alloc();
        world->m_Components.Set(index, c);
        c->m_Instance = params->m_Instance;
        c->m_Transform.m_Rotation = qeVMath::Quat(params->m_Rotation[0], params->m_Rotation[1], params->m_Rotation[2], params->m_Rotation[3]);
        c->m_Transform.m_Translation = qeVMath::Vector3(params->m_Position[0], params->m_Position[1], params->m_Position[2]);
        c->m_Transform.m_Scale = qeVMath::Vector3(1.0f, 1.0f, 1.0f);
        c->m_World = qeVMath::Matrix4();
        c->m_Resource = resource;
        c->m_ComponentIndex = (int16_t)params->m_ComponentIndex;
        // The component starts enabled but is not yet marked as added to update. Both update
        // passes skip it until CompModelAddToUpdate sets that flag.
        c->m_Flags = MODEL_FLAG_ENABLED;
        Result r = BuildContent(world, c);
        if (r != RESULT_OK)
        {
            FreeComponent(world, c, index);
            return r;
        }
        *params->m_UserData = index;
        return RESULT_OK;
    }

    static ModelComponent* GetComponent(ModelWorld* world, uintptr_t user_data)
    {
        return world->m_Components.Get((uint32_t)user_data);
    }

    static Result CompModelDestroy(const DestroyComponentParams* params)
    {
        ModelWorld* world = (ModelWorld*)params->m_World;
        uint32_t index = (uint32_t)*params->m_UserData;
        ModelComponent* c = GetComponent(world, index);
        // The component owns a reference only to the material and textures set through properties,
        // which is why just those are released. The ones that come with the model belong to its
        // resource.
        if (c->m_Material)
            qeResource::Release(world->m_Factory, c->m_Material);
        for (uint32_t i = 0; i < MODEL_TEXTURE_SLOT_COUNT; ++i)
            if (c->m_Textures[i])
                qeResource::Release(world->m_Factory, c->m_Textures[i]);
        // A pending animation-done record belongs to the "model" module,
        // which forgets it when told so.
        if (c->m_AnimationDone)
            c->m_AnimationDone(MODEL_EVENT_RELEASE, 0, c, c->m_AnimationDoneUserData);
        // This must follow the release event above, as the receiver is handed the component
        // pointer and may still read it.
        FreeComponent(world, c, index);
        return RESULT_OK;
    }

    static Result CompModelAddToUpdate(const AddToUpdateParams* params)
    {
        GetComponent((ModelWorld*)params->m_World, *params->m_UserData)->m_Flags |= MODEL_FLAG_ADDED_TO_UPDATE;
        return RESULT_OK;
    }

    static void* CompModelGetComponent(const GetComponentParams* params)
    {
        return GetComponent((ModelWorld*)params->m_World, params->m_UserData);
    }

    // Prepares each component, then advances all rig instances in one call. Bind pose cache
    // entries are acquired anew each frame after the reset, and the cache is uploaded only after
    // the animation step. Finally the buffers and constant sets used for drawing are rewound for
    // the new frame.
    static Result CompModelUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        ModelWorld* world = (ModelWorld*)params->m_World;
        qeRig::ResetBindPoseCache(world->m_RigContext);
        qeArray<ModelComponent*>& components = world->m_Components.GetRawObjects();
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            ModelComponent* c = components[i];
            // Cleared before the checks, so a component that is disabled or has no rig instance
            // does not keep the mark from an earlier frame.
            c->m_Flags &= ~MODEL_FLAG_UPDATED;
            if (!(c->m_Flags & MODEL_FLAG_ENABLED) || !(c->m_Flags & MODEL_FLAG_ADDED_TO_UPDATE) || !c->m_RigInstance)
                continue;
            if ((c->m_Flags & MODEL_FLAG_RENDER_HASH_DIRTY) || (c->m_RenderConstants && IsRenderConstantSetDirty(c->m_RenderConstants)))
                UpdateRenderHashes(world, c);
            // Failing to get a cache entry only logs a warning. The component is still marked as
            // updated and its rig still advances.
            if ((c->m_Flags & MODEL_FLAG_NEEDS_BIND_POSE) &&
                qeRig::AcquireBindPoseCacheEntry(world->m_RigContext, c->m_RigInstance) == qeRig::INVALID_CACHE_ENTRY)
            {
                qeLogWarning("Model requires bind pose cache, but was not able to acquire a cache index. Consider increasing the cache "
                             "size (model.max_bone_matrix_texture_width and model.max_bone_matrix_texture_height).");
            }
            for (uint32_t k = 0; k < c->m_VertexBuffers.Size(); ++k)
            {
                ModelVertexBufferEntry& entry = c->m_VertexBuffers[k];
                // Age in frames on a counter that runs from 0 to 254 and then wraps. Adding 255
                // before the subtraction keeps the unsigned value from going below zero: with the
                // tick at 3 and a last use at 250 the sum is 8, and 8 % 255 is an age of 8 frames.
                uint32_t age = (world->m_FrameTick + 255u - entry.m_LastUsedTick) % 255u;
                if (entry.m_InUse && age > MODEL_VERTEX_BUFFER_MAX_AGE)
                    ReleaseVertexBufferEntry(entry);
            }
            c->m_Flags |= MODEL_FLAG_UPDATED;
        }
        // A missing update context counts as a time step of zero.
        qeRig::Result rig_result = qeRig::Update(world->m_RigContext, params->m_UpdateContext ? params->m_UpdateContext->m_DT : 0.0f);
        UploadBindPoseCache(world->m_GraphicsContext, world);
        ModelRewindRenderBuffers(world);
        world->m_ConstantSetsHandedOut = 0;
        // Wraps after 254, so the counter has 255 values, the same number as the modulo in the age
        // calculation above. Changing one without the other would give wrong ages across the wrap.
        world->m_FrameTick = world->m_FrameTick >= 254 ? 0 : (uint8_t)(world->m_FrameTick + 1);
        // Reports moved transforms only when the rig says that it updated a pose, as that is when
        // bone objects may have been moved.
        if (result)
            result->m_TransformsUpdated = rig_result == qeRig::RESULT_UPDATED_POSE;
        return RESULT_OK;
    }

    // Computes the world matrices used for drawing, from the game object's current world matrix
    // and the pose left by the last rig update. It also covers components without a rig instance,
    // whose items are placed by their local transform alone.
    static Result CompModelLateUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        ModelWorld* world = (ModelWorld*)params->m_World;
        qeArray<ModelComponent*>& components = world->m_Components.GetRawObjects();
        uint32_t item_count = 0;
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            ModelComponent* c = components[i];
            if (!(c->m_Flags & MODEL_FLAG_ENABLED) || !(c->m_Flags & MODEL_FLAG_ADDED_TO_UPDATE))
                continue;
            c->m_World = *GetInstanceWorldMatrix(c->m_Instance) * qeVMath::MakeMatrix4FromTransform(c->m_Transform);
            qeArray<qeRig::BonePose>* pose = c->m_RigInstance ? &qeRig::GetPose(c->m_RigInstance) : 0;
            for (uint32_t k = 0; k < c->m_Items.Size(); ++k)
            {
                ModelRenderItem& item = c->m_Items[k];
                if (!(item.m_Flags & MODEL_ITEM_FLAG_ENABLED))
                    continue;
                qeVMath::Matrix4 local = qeVMath::MakeMatrix4FromTransform(
                    qeVMath::Transform(qeVMath::Vector3(item.m_Model->m_Local.m_Translation.m_X, item.m_Model->m_Local.m_Translation.m_Y,
                                                        item.m_Model->m_Local.m_Translation.m_Z),
                                       qeVMath::Quat(item.m_Model->m_Local.m_Rotation.m_X, item.m_Model->m_Local.m_Rotation.m_Y,
                                                     item.m_Model->m_Local.m_Rotation.m_Z, item.m_Model->m_Local.m_Rotation.m_W),
                                       qeVMath::Vector3(item.m_Model->m_Local.m_Scale.m_X, item.m_Model->m_Local.m_Scale.m_Y,
                                                        item.m_Model->m_Local.m_Scale.m_Z)));
                // An item follows a bone only if it names one, is not skinned and the pose
                // contains that index. Skinned vertices already move with the bones through their
                // weights, so applying a bone matrix here as well would move them twice.
                bool follows_bone = item.m_BoneIndex != MODEL_NO_BONE && !(item.m_Buffers && item.m_Buffers->m_Skinned) && pose &&
                                    item.m_BoneIndex < pose->Size();
                if (follows_bone)
                    item.m_World = c->m_World * qeVMath::MakeMatrix4FromTransform((*pose)[item.m_BoneIndex].m_World) * local;
                else
                    item.m_World = c->m_World * local;
            }
            // Disabled items are counted too, so the reserved room is an upper bound. The array is
            // grown here, before drawing, and is not shrunk when the count falls.
            item_count += c->m_Items.Size();
        }
        if (world->m_RenderObjects.Capacity() < item_count)
            world->m_RenderObjects.SetCapacity(item_count);
        if (result)
            result->m_TransformsUpdated = false;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ reload

    // Rebuilds a component over its (reloaded) resource. A failed rebuild
    // leaves it empty: no items, no rig instance, never updated or drawn.
    static void RebuildComponent(ModelWorld* world, ModelComponent* c)
    {
        // The old content is released completely before the new is built, which also frees the
        // instance slots of the old bone objects for the new ones.
        ReleaseContent(world, c);
        if (BuildContent(world, c) != RESULT_OK)
            c->m_Flags &= ~MODEL_FLAG_UPDATED;
    }

    // A component is rebuilt when anything it borrows from was reloaded: its
    // model, the rig scene, or the scene's skeleton, mesh set or animation
    // set (their stamps tell). Its model resource is brought up to date
    // first, as its meshes point into the mesh set.
    static void ModelResourceReloaded(const qeResource::ResourceReloadedParams* params)
    {
        // The reloaded resource is not looked at; every component compares its current stamps with
        // those stored at its last build. If only the mesh set went from stamp 3 to 4, the
        // components using it are rebuilt and the others are left alone.
        ModelWorld* world = (ModelWorld*)params->m_UserData;
        qeArray<ModelComponent*>& components = world->m_Components.GetRawObjects();
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            ModelComponent* c = components[i];
            RefreshModelResource(c->m_Resource);
            ModelSourceStamps now = SourceStamps(c);
            if (memcmp(&now, &c->m_Sources, sizeof(now)) != 0)
                RebuildComponent(world, c);
        }
    }

    // ------------------------------------------------------------------ messages

    static Result CompModelOnMessage(const ComponentMessageParams* params)
    {
        // Enabling and disabling are plain messages recognised by their id, and they switch the
        // rig instance together with the component. The other two carry a descriptor; unknown
        // messages are ignored and still return success.
        ModelComponent* c = GetComponent((ModelWorld*)params->m_World, *params->m_UserData);
        const qeMessage::Message* message = params->m_Message;
        if (message->m_Id == MESSAGE_ENABLE)
        {
            c->m_Flags |= MODEL_FLAG_ENABLED;
            if (c->m_RigInstance)
                qeRig::SetEnabled(c->m_RigInstance, true);
        }
        else if (message->m_Id == MESSAGE_DISABLE)
        {
            c->m_Flags &= ~MODEL_FLAG_ENABLED;
            if (c->m_RigInstance)
                qeRig::SetEnabled(c->m_RigInstance, false);
        }
        else if (message->m_Descriptor)
        {
            // This message is recognised by its name hash alone, since nothing has to be read from
            // its payload.
            if (message->m_Id == qeGameSystemYDF::ModelCancelAnimation::m_YDFDescriptor->m_NameHash)
            {
                if (c->m_RigInstance)
                    qeRig::CancelAnimation(c->m_RigInstance);
            }
            else if (const qeGameSystemYDF::ResetConstant* reset = MessagePayload<qeGameSystemYDF::ResetConstant>(message))
            {
                // The render hash is marked dirty only if the constant was really removed, so
                // resetting one that was never set costs no recalculation.
                if (c->m_RenderConstants && RemoveRenderConstant(c->m_RenderConstants, reset->m_NameHash))
                    c->m_Flags |= MODEL_FLAG_RENDER_HASH_DIRTY;
            }
        }
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ properties

    static bool ModelFindConstant(void* user_data, uint64_t name_hash, qeRender::HConstant* out_constant)
    {
        ModelComponent* c = (ModelComponent*)user_data;
        return c->m_RenderConstants && FindRenderConstant(c->m_RenderConstants, name_hash, out_constant);
    }

    static void ModelSetConstant(void* user_data, uint64_t name_hash, uint32_t array_index, uint32_t element_index,
                                 const PropertyVariant& variant)
    {
        ModelComponent* c = (ModelComponent*)user_data;
        // The set is created with the first constant that is overridden, so models without
        // overrides carry none. It is kept across reloads and freed in FreeComponent.
        if (!c->m_RenderConstants)
            c->m_RenderConstants = NewRenderConstantSet();
        MaterialResource* material = RowZeroMaterial(c);
        SetRenderConstantElement(c->m_RenderConstants, material ? material->m_Material : 0, name_hash, array_index, element_index, variant);
    }

    // The vertex attribute overrides of the model's first material entry.
    static bool ModelFindResourceAttribute(void* user_data, uint64_t name_hash, const qeGraphicsYDF::VertexAttribute** out_attribute);

    // Missing options, an unreadable index and a negative index all lead to element 0, so callers
    // can use the result without a separate error path.
    static uint32_t OptionIndex(const PropertyOptions* options)
    {
        int32_t index = 0;
        if (!options || GetPropertyOptionsIndex(options, 0, &index) != PROPERTY_RESULT_OK || index < 0)
            return 0;
        return (uint32_t)index;
    }

    // Returns -1 when the property is not a texture property, so that slot 0 stays a usable
    // result.
    static int32_t TextureSlotOfProperty(uint64_t id)
    {
        for (uint32_t i = 0; i < MODEL_TEXTURE_SLOT_COUNT; ++i)
            if (PROP_TEXTURE[i] == id)
                return (int32_t)i;
        return -1;
    }

    // Looks in three places, the most specific first: the texture set on this component, then the
    // one in the model's first material entry, then the one in the material itself. The slot is
    // checked against each list's own size, because these need not equal the number of texture
    // properties.
    static TextureResource* TextureOfSlot(const ModelComponent* c, uint32_t slot)
    {
        if (c->m_Textures[slot])
            return c->m_Textures[slot];
        const qeArray<ModelMaterialInfo>& materials = c->m_Resource->m_Materials;
        if (!materials.Empty() && slot < materials[0].m_TextureCount && materials[0].m_Textures[slot].m_Texture)
            return materials[0].m_Textures[slot].m_Texture;
        MaterialResource* material = RowZeroMaterial(c);
        return material && slot < MAX_MATERIAL_TEXTURE_COUNT ? material->m_Textures[slot] : 0;
    }

    // Fixed names are tried first, then material constants, then vertex attributes, so a constant
    // hides an attribute of the same name. Without a rig instance the getters still succeed, with
    // hash 0 for skin and animation, cursor 0 and playback rate 1.
    static PropertyResult CompModelGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        ModelWorld* world = (ModelWorld*)params->m_World;
        ModelComponent* c = GetComponent(world, *params->m_UserData);
        uint64_t id = params->m_PropertyId;
        qeRig::HRigInstance rig = c->m_RigInstance;
        if (id == PROP_SKIN)
        {
            out_value->m_Variant = PropertyVariant::FromHash(rig ? qeRig::GetModel(rig) : 0);
            return PROPERTY_RESULT_OK;
        }
        if (id == PROP_ANIMATION)
        {
            out_value->m_Variant = PropertyVariant::FromHash(rig ? qeRig::GetAnimation(rig) : 0);
            return PROPERTY_RESULT_OK;
        }
        if (id == PROP_CURSOR)
        {
            out_value->m_Variant = PropertyVariant::FromNumber(rig ? qeRig::GetCursor(rig, true) : 0.0f);
            return PROPERTY_RESULT_OK;
        }
        if (id == PROP_PLAYBACK_RATE)
        {
            out_value->m_Variant = PropertyVariant::FromNumber(rig ? qeRig::GetPlaybackRate(rig) : 1.0f);
            return PROPERTY_RESULT_OK;
        }
        if (id == PROP_MATERIAL)
            return GetResourcePathProperty(world->m_Factory, RowZeroMaterial(c), *out_value);
        int32_t slot = TextureSlotOfProperty(id);
        if (slot >= 0)
            return GetResourcePathProperty(world->m_Factory, TextureOfSlot(c, (uint32_t)slot), *out_value);
        MaterialResource* material = RowZeroMaterial(c);
        qeRender::HMaterial render_material = material ? material->m_Material : 0;
        if (!render_material)
            return PROPERTY_RESULT_NOT_FOUND;
        PropertyResult r = GetConstantProperty(render_material, id, OptionIndex(params->m_Options), *out_value, false, ModelFindConstant, c);
        if (r == PROPERTY_RESULT_OK)
            return r;
        // Attribute overrides are read from item 0, the same item that CompModelSetProperty writes
        // to. An index of -1 is translated into the pool's own value for no entry.
        uint16_t attribute_index = INVALID_DYNAMIC_ATTRIBUTE_INDEX;
        if (!c->m_Items.Empty() && c->m_Items[0].m_DynamicAttributeIndex >= 0)
            attribute_index = (uint16_t)c->m_Items[0].m_DynamicAttributeIndex;
        return GetDynamicAttributeProperty(&world->m_DynamicAttributePool, attribute_index, render_material, id, *out_value,
                                           ModelFindResourceAttribute, c);
    }

    // Follows the same order of lookup as CompModelGetProperty. Changes to the material, a texture
    // or a constant mark the render hash dirty, so CompModelUpdate recalculates it before the
    // component is drawn with the new value.
    static PropertyResult CompModelSetProperty(const SetPropertyParams* params)
    {
        ModelWorld* world = (ModelWorld*)params->m_World;
        ModelComponent* c = GetComponent(world, *params->m_UserData);
        uint64_t id = params->m_PropertyId;
        const PropertyVariant& value = params->m_Value;
        qeRig::HRigInstance rig = c->m_RigInstance;
        if (id == PROP_SKIN)
        {
            if (value.m_Type != PROPERTY_TYPE_HASH)
                return PROPERTY_RESULT_TYPE_MISMATCH;
            if (!rig || qeRig::SetModel(rig, value.m_Hash) != qeRig::RESULT_OK)
            {
                qeLogError("Could not find skin '%s' on the model.", qeHashReverseSafe64(value.m_Hash));
                return PROPERTY_RESULT_UNSUPPORTED_VALUE;
            }
            return PROPERTY_RESULT_OK;
        }
        if (id == PROP_CURSOR || id == PROP_PLAYBACK_RATE)
        {
            if (value.m_Type != PROPERTY_TYPE_NUMBER)
                return PROPERTY_RESULT_TYPE_MISMATCH;
            // Without a rig instance a value of the right type is accepted and has no effect. The
            // cursor is passed as a normalized position, as in the getter.
            if (rig && id == PROP_CURSOR)
                qeRig::SetCursor(rig, (float)value.m_Number, true);
            else if (rig)
                qeRig::SetPlaybackRate(rig, (float)value.m_Number);
            return PROPERTY_RESULT_OK;
        }
        if (id == PROP_MATERIAL)
        {
            // The setter writes straight into the component's override field, so that field holds
            // the reference that CompModelDestroy later releases. From then on ModelItemMaterial
            // returns this material for every item.
            PropertyResult r = SetResourceFromProperty(world->m_Factory, value, EXT_HASH_MATERIALC, (void**)&c->m_Material);
            if (r == PROPERTY_RESULT_OK)
                c->m_Flags |= MODEL_FLAG_RENDER_HASH_DIRTY;
            return r;
        }
        int32_t slot = TextureSlotOfProperty(id);
        if (slot >= 0)
        {
            static const uint64_t texture_types[] = {EXT_HASH_TEXTUREC, EXT_HASH_RENDERTARGETC};
            PropertyResult r = SetResourceFromPropertyOfTypes(world->m_Factory, value, texture_types, 2, (void**)&c->m_Textures[slot]);
            if (r == PROPERTY_RESULT_OK)
                c->m_Flags |= MODEL_FLAG_RENDER_HASH_DIRTY;
            return r;
        }
        MaterialResource* material = RowZeroMaterial(c);
        qeRender::HMaterial render_material = material ? material->m_Material : 0;
        if (!render_material)
            return PROPERTY_RESULT_NOT_FOUND;
        PropertyResult r = SetConstantProperty(render_material, id, value, OptionIndex(params->m_Options), ModelSetConstant, c);
        if (r == PROPERTY_RESULT_OK)
        {
            c->m_Flags |= MODEL_FLAG_RENDER_HASH_DIRTY;
            return r;
        }
        // Only an unknown name moves on to the vertex attributes. Another error, such as a value
        // of the wrong type, means the name is a constant and is returned as it is.
        if (r != PROPERTY_RESULT_NOT_FOUND)
            return r;
        if (c->m_Items.Empty())
            return PROPERTY_RESULT_NOT_FOUND;
        ModelRenderItem& first = c->m_Items[0];
        uint16_t index = first.m_DynamicAttributeIndex >= 0 ? (uint16_t)first.m_DynamicAttributeIndex : INVALID_DYNAMIC_ATTRIBUTE_INDEX;
        const qeGraphics::VertexAttribute* attribute = 0;
        // The index goes in and out: the pool may assign an entry on the first override or give it
        // up. It has to be written back to the item afterwards, with no entry stored as -1;
        // otherwise ReleaseItems would not free the right one.
        r = SetDynamicAttributeProperty(&world->m_DynamicAttributePool, &index, render_material, id, value, ModelFindResourceAttribute, c,
                                        &attribute);
        if (r == PROPERTY_RESULT_OK)
        {
            first.m_DynamicAttributeIndex = index == INVALID_DYNAMIC_ATTRIBUTE_INDEX ? -1 : (int16_t)index;
            // A per-vertex attribute is stored in the item's own vertex buffer, so the item is
            // marked for that buffer to be written again. An attribute with another step function
            // needs no such mark.
            if (attribute && attribute->m_StepFunction == qeGraphics::VERTEX_STEP_FUNCTION_VERTEX)
                first.m_Flags |= MODEL_ITEM_FLAG_VERTEX_DIRTY;
        }
        return r;
    }

    static bool ModelFindResourceAttribute(void* user_data, uint64_t name_hash, const qeGraphicsYDF::VertexAttribute** out_attribute)
    {
        // Compares hashed names and returns the first match. The attribute belongs to the model
        // resource, so the pointer must not be kept across a reload.
        ModelComponent* c = (ModelComponent*)user_data;
        const qeArray<ModelMaterialInfo>& materials = c->m_Resource->m_Materials;
        if (materials.Empty())
            return false;
        const ModelMaterialInfo& info = materials[0];
        for (uint32_t i = 0; i < info.m_AttributeCount; ++i)
        {
            if (qeHashString64(info.m_Attributes[i].m_Name) == name_hash)
            {
                *out_attribute = &info.m_Attributes[i];
                return true;
            }
        }
        return false;
    }

    // ------------------------------------------------------------------ native operations

    qeRig::Result CompModelPlayAnimation(ModelWorld*, ModelComponent* c, uint64_t animation_id, uint32_t playback, float blend_duration,
                                         float offset, float playback_rate, ModelAnimationDoneFn callback, void* user_data)
    {
        // The callback is stored only after the rig has accepted the animation. If the call fails,
        // the earlier receiver stays in place, and events raised during the call itself still go
        // to that earlier receiver. The receiver must be ready for MODEL_EVENT_RELEASE, which
        // CompModelDestroy sends it with the component pointer.
        if (!c->m_RigInstance)
            return qeRig::RESULT_ERROR;
        qeRig::Result r = qeRig::PlayAnimation(c->m_RigInstance, animation_id, playback, blend_duration, offset, playback_rate);
        if (r == qeRig::RESULT_OK)
        {
            c->m_AnimationDone = callback;
            c->m_AnimationDoneUserData = user_data;
        }
        return r;
    }

    // Called by the rig for a target that follows a game object. If the object is gone, the
    // target's mix is set to zero and its callback removed, so the error is logged once and not
    // every frame; the origin is returned for this one call.
    static qeVMath::Vector3 GetIKTargetPosition(void* user_data1, void* user_data2)
    {
        HInstance target = (HInstance)(uintptr_t)user_data1;
        qeRig::IKTarget* ik = (qeRig::IKTarget*)user_data2;
        if (IsInstanceAlive(target))
            return GetInstanceWorldPosition(target);
        qeLogError("Could not get IK position for removed target game object");
        if (ik)
        {
            ik->m_Mix = 0.0f;
            ik->m_Callback = 0;
        }
        return qeVMath::Vector3(0.0f, 0.0f, 0.0f);
    }

    // False when there is no rig instance, the constraint is unknown or no object has the given id
    // in the model's own collection. Nothing is changed in those cases.
    bool CompModelSetIKTargetInstance(ModelComponent* c, uint64_t constraint_id, float mix, uint64_t target_id)
    {
        qeRig::IKTarget* target = c->m_RigInstance ? qeRig::GetIKTarget(c->m_RigInstance, constraint_id) : 0;
        if (!target)
            return false;
        HInstance instance = FindInstanceById(GetInstanceCollection(c->m_Instance), target_id);
        if (!instance)
            return false;
        target->m_Callback = GetIKTargetPosition;
        target->m_UserData1 = (void*)(uintptr_t)instance;
        // The target passes itself as the second user value, which is how GetIKTargetPosition can
        // switch it off when the followed object disappears.
        target->m_UserData2 = target;
        target->m_Mix = mix;
        return true;
    }

    bool CompModelSetIKTargetPosition(ModelComponent* c, uint64_t constraint_id, float mix, const qeVMath::Vector3& position)
    {
        qeRig::IKTarget* target = c->m_RigInstance ? qeRig::GetIKTarget(c->m_RigInstance, constraint_id) : 0;
        if (!target)
            return false;
        target->m_Mix = mix;
        target->m_Position = position;
        // Clearing the callback ends any earlier following of a game object, so the fixed position
        // above is the one that counts.
        target->m_Callback = 0;
        return true;
    }

    // Bone indices are those of the skeleton. The result is null for an index out of range and for
    // models that have no bone objects.
    HInstance CompModelGetBoneInstance(ModelComponent* c, uint32_t bone_index)
    {
        return bone_index < c->m_Bones.Size() ? c->m_Bones[bone_index] : 0;
    }

    // One id can belong to several items, as a model may consist of more than one mesh, so all of
    // them are switched. The result tells whether the id was found, not whether anything changed.
    bool CompModelSetMeshEnabled(ModelComponent* c, uint64_t mesh_id, bool enabled)
    {
        bool found = false;
        for (uint32_t i = 0; i < c->m_Items.Size(); ++i)
        {
            ModelRenderItem& item = c->m_Items[i];
            if (item.m_ModelId != mesh_id)
                continue;
            found = true;
            if (enabled)
                item.m_Flags |= MODEL_ITEM_FLAG_ENABLED;
            else
                item.m_Flags &= ~MODEL_ITEM_FLAG_ENABLED;
            // These buffers come from the model resource and are shared by the components using
            // it. Resetting the frame mark keeps them from being taken as already handled in the
            // current frame.
            if (item.m_Buffers)
                item.m_Buffers->m_FrameTick = MODEL_NO_FRAME_TICK;
        }
        // Disabling the last skinned item makes the bind pose unnecessary, and enabling one makes
        // it necessary again.
        UpdateBindPoseFlag(c);
        return found;
    }

    // The first item with the id answers for all, as CompModelSetMeshEnabled switches them
    // together. For an unknown id the output is left untouched.
    bool CompModelGetMeshEnabled(ModelComponent* c, uint64_t mesh_id, bool* out_enabled)
    {
        for (uint32_t i = 0; i < c->m_Items.Size(); ++i)
        {
            if (c->m_Items[i].m_ModelId == mesh_id)
            {
                *out_enabled = (c->m_Items[i].m_Flags & MODEL_ITEM_FLAG_ENABLED) != 0;
                return true;
            }
        }
        return false;
    }

    // Moves each mesh's box by its local translation and returns the box around them all. A box
    // from -1 to 1 shifted by 2 covers 1 to 3 on that axis; together with an unshifted one the
    // result is -1 to 3. Disabled items are included, the result is relative to the model and not
    // to the world, and without items both corners are zero.
    void CompModelGetAabb(ModelComponent* c, qeVMath::Vector3* out_min, qeVMath::Vector3* out_max)
    {
        if (c->m_Items.Empty())
        {
            *out_min = *out_max = qeVMath::Vector3(0.0f, 0.0f, 0.0f);
            return;
        }
        for (uint32_t i = 0; i < c->m_Items.Size(); ++i)
        {
            const ModelRenderItem& item = c->m_Items[i];
            const qeVmathYDF::Vector3& t = item.m_Model->m_Local.m_Translation;
            qeVMath::Vector3 offset(t.m_X, t.m_Y, t.m_Z);
            qeVMath::Vector3 lo = item.m_AabbMin + offset;
            qeVMath::Vector3 hi = item.m_AabbMax + offset;
            // The first item sets the starting box. Starting from zero would wrongly include the
            // origin in models that lie away from it.
            if (i == 0)
            {
                *out_min = lo;
                *out_max = hi;
                continue;
            }
            for (int k = 0; k < 3; ++k)
            {
                (*out_min)[k] = lo[k] < (*out_min)[k] ? lo[k] : (*out_min)[k];
                (*out_max)[k] = hi[k] > (*out_max)[k] ? hi[k] : (*out_max)[k];
            }
        }
    }

    // Copies the weights, so the caller's array is free afterwards. Null or a count of zero
    // removes the override, and CompModelGetBlendWeights then returns the rig's animated weights
    // again. Either way the render hash is recalculated.
    void CompModelSetBlendWeights(ModelComponent* c, const float* weights, uint32_t count)
    {
        c->m_BlendWeights.SetSize(0);
        if (weights && count)
        {
            c->m_BlendWeights.SetCapacity(count);
            c->m_BlendWeights.PushArray(weights, count);
            c->m_Flags |= MODEL_FLAG_BLEND_WEIGHTS;
        }
        else
        {
            c->m_Flags &= ~MODEL_FLAG_BLEND_WEIGHTS;
        }
        c->m_Flags |= MODEL_FLAG_RENDER_HASH_DIRTY;
    }

    // Weights set on the component win over animated ones. Otherwise the result comes from the
    // first item whose mesh has morph targets and for which the rig returns weights. The pointer
    // is borrowed from the component or the rig, so it should be used at once; null with a count
    // of zero means there are none.
    const float* CompModelGetBlendWeights(ModelComponent* c, uint32_t* out_count)
    {
        *out_count = 0;
        if (c->m_Flags & MODEL_FLAG_BLEND_WEIGHTS)
        {
            *out_count = c->m_BlendWeights.Size();
            return c->m_BlendWeights.Begin();
        }
        if (!c->m_RigInstance)
            return 0;
        for (uint32_t i = 0; i < c->m_Items.Size(); ++i)
        {
            const ModelRenderItem& item = c->m_Items[i];
            if (!item.m_Mesh || item.m_Mesh->m_MorphTargetCount == 0)
                continue;
            uint32_t count = 0;
            const float* weights = qeRig::GetMorphWeights(c->m_RigInstance, item.m_ModelId, &count);
            if (weights && count)
            {
                *out_count = count;
                return weights;
            }
        }
        return 0;
    }

    // ------------------------------------------------------------------ registration

    static bool CompModelIterPropertiesNext(SceneNodePropertyIterator* iterator)
    {
        // Yields a single property. The first call sees index 0, advances it to 1 and fills in the
        // enabled state; the next call sees 1 and ends the walk with the property cleared.
        const ModelComponent* c = (const ModelComponent*)iterator->m_Node->m_Component;
        SceneNodeProperty& p = iterator->m_Property;
        memset((void*)&p, 0, sizeof(p));
        if (iterator->m_Index++ != 0)
            return false;
        SetSceneNodeBoolean(p, "enabled", (c->m_Flags & MODEL_FLAG_ENABLED) != 0);
        return true;
    }

    static bool CompModelIterProperties(void* iterator, void* node)
    {
        return StartComponentPropertyWalk(iterator, node, CompModelIterPropertiesNext);
    }

    void SetupModelComponentType(ComponentType* type, ModelContext* context)
    {
        type->SetContext(context);
        // CompModelCreate stores the component's index in the user data, and the destroy, message
        // and property functions find the component through it, so the type has to ask for that
        // storage.
        type->SetStoresComponentUserData(true);
        type->SetNewWorldFunction(CompModelNewWorld);
        type->SetDeleteWorldFunction(CompModelDeleteWorld);
        type->SetCreateFunction(CompModelCreate);
        type->SetDestroyFunction(CompModelDestroy);
        type->SetAddToUpdateFunction(CompModelAddToUpdate);
        type->SetGetComponentFunction(CompModelGetComponent);
        type->SetUpdateFunction(CompModelUpdate);
        type->SetLateUpdateFunction(CompModelLateUpdate);
        type->SetRenderFunction(CompModelRender);
        type->SetOnMessageFunction(CompModelOnMessage);
        type->SetGetPropertyFunction(CompModelGetProperty);
        type->SetSetPropertyFunction(CompModelSetProperty);
        type->SetSceneNodePropertiesFunction(CompModelIterProperties);
        type->m_UpdateOrder = MODEL_UPDATE_ORDER;
    }
}
