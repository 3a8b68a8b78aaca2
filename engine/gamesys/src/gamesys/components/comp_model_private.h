#pragma once
// The model component's records, shared by its callbacks, the "model" Lua
// module and the tests.
#include <stddef.h>
#include <stdint.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gamesys/dynamic_attributes.h>
#include <qesdk/gamesys/model.h>
#include <qesdk/graphics/graphics_types.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_buffer.h>
#include <qesdk/rig/rig.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/object_pool.h>
#include <qesdk/ylib/vmath.h>

namespace qeRigYDF
{
    struct Model;
    struct Mesh;
}

namespace qeGameSystem
{
    struct RenderConstantSet;
    struct MaterialResource;
    struct TextureResource;
    struct ModelComponent;

    const uint32_t MODEL_TEXTURE_SLOT_COUNT = 16;
    const uint16_t MODEL_NO_VERTEX_BUFFER = 0xFFFF;
    const uint32_t MODEL_NO_BONE = 0xFFFFFFFF;
    // A per-item vertex buffer unused for more ticks than this is freed.
    const uint32_t MODEL_VERTEX_BUFFER_MAX_AGE = 30;
    // The frame tick counts 0..254; this value is never a tick.
    const uint8_t MODEL_NO_FRAME_TICK = 0xFF;
    // Shared vertex buffers of the world-space batches; a batch index moves
    // on when the running vertex total would reach the device's limit.
    const uint32_t VERTEX_BUFFER_MAX_BATCHES = 16;

    // Per-instance data of the local-space instanced batches.
    struct ModelInstanceData
    {
        float m_WorldMatrix[16];
        float m_NormalMatrix[16];
    };

    struct ModelSkinnedInstanceData
    {
        float m_WorldMatrix[16];
        float m_NormalMatrix[16];
        float m_AnimationData[4];   // first pixel, bone count, texture width, texture height
    };
    // A plain instance record is written as the head of a skinned one.
    static_assert(offsetof(ModelSkinnedInstanceData, m_AnimationData) == sizeof(ModelInstanceData), "instance records share their head");

    enum ModelComponentFlags
    {
        MODEL_FLAG_ENABLED            = 1 << 0,
        MODEL_FLAG_UPDATED            = 1 << 1,   // passed this frame's update: drawn
        MODEL_FLAG_ADDED_TO_UPDATE    = 1 << 2,
        MODEL_FLAG_RENDER_HASH_DIRTY  = 1 << 3,
        MODEL_FLAG_NEEDS_BIND_POSE    = 1 << 4,
        MODEL_FLAG_BLEND_WEIGHTS      = 1 << 5,   // the blend weight override is active
    };

    enum ModelItemFlags
    {
        MODEL_ITEM_FLAG_VERTEX_DIRTY = 1 << 1,
        MODEL_ITEM_FLAG_ENABLED      = 1 << 2,
        // Let go of while the frame that lists it is drawn: what it points
        // to may be gone, so that frame's draws pass it by.
        MODEL_ITEM_FLAG_RETIRED      = 1 << 3,
    };

    // Event type with which a component tells its animation-done callback
    // that it is destroyed: the callback releases its user data.
    const int32_t MODEL_EVENT_RELEASE = -1;

    // Receives the rig events of a component (a qeRig::RigEventType, or
    // MODEL_EVENT_RELEASE).
    typedef void (*ModelAnimationDoneFn)(int32_t event_type, void* event_data, ModelComponent* component, void* user_data);

    // A vertex buffer of one render item whose material asks for vertex
    // attributes beyond the standard model vertex.
    struct ModelVertexBufferEntry
    {
        qeGraphics::HVertexBuffer      m_VertexBuffer;
        qeGraphics::HVertexDeclaration m_VertexDeclaration;
        qeGraphics::HVertexDeclaration m_InstanceVertexDeclaration;
        MaterialResource*              m_Material;
        uint32_t                       m_ItemIndex;
        uint8_t                        m_LastUsedTick;
        uint8_t                        m_InUse;
    };

    // One mesh of one mesh-set model of the component's model resource.
    struct ModelRenderItem
    {
        qeVMath::Matrix4        m_World;
        qeVMath::Vector3        m_AabbMin;
        qeVMath::Vector3        m_AabbMax;
        ModelComponent*         m_Component;
        MeshRenderBuffers*      m_Buffers;
        const qeRigYDF::Model*  m_Model;
        const qeRigYDF::Mesh*   m_Mesh;
        uint64_t                m_MorphTargetsTexture;
        uint64_t                m_ModelId;
        RenderConstantSet*      m_Constants;
        uint32_t                m_RenderHash;
        uint32_t                m_BoneIndex;           // MODEL_NO_BONE when the mesh follows the model only
        uint32_t                m_MaterialIndex;
        uint16_t                m_VertexBufferSlot;    // MODEL_NO_VERTEX_BUFFER
        int16_t                 m_DynamicAttributeIndex;
        uint8_t                 m_Flags;
    };

    // The stamps (rig_resources.h) of the data a component's rig instance
    // and render items borrow from; a reload that changes one rebuilds it.
    struct ModelSourceStamps
    {
        uint32_t m_Model;
        uint32_t m_RigScene;
        uint32_t m_Skeleton;
        uint32_t m_MeshSet;
        uint32_t m_AnimationSet;
    };

    struct ModelComponent
    {
        qeGameObject::HInstance                  m_Instance;
        qeVMath::Transform                       m_Transform;   // relative to the game object; scale always 1
        qeVMath::Matrix4                         m_World;
        ModelResource*                           m_Resource;
        qeRig::HRigInstance                      m_RigInstance;
        ModelAnimationDoneFn                     m_AnimationDone;
        void*                                    m_AnimationDoneUserData;
        RenderConstantSet*                       m_RenderConstants;
        TextureResource*                         m_Textures[MODEL_TEXTURE_SLOT_COUNT];
        MaterialResource*                        m_Material;
        qeArray<qeGameObject::CheckedInstanceHandle> m_Bones;
        qeArray<ModelRenderItem>                 m_Items;
        qeArray<ModelVertexBufferEntry>          m_VertexBuffers;
        qeArray<float>                           m_BlendWeights;
        ModelSourceStamps                        m_Sources;     // what the rig instance and the items were built from
        int16_t                                  m_ComponentIndex;
        uint8_t                                  m_Flags;
    };

    struct ModelWorld
    {
        ModelContext*                        m_Context;
        qeResource::HFactory                 m_Factory;
        qeGraphics::HContext                 m_GraphicsContext;   // null without a render context
        qeObjectPool<ModelComponent*>        m_Components;
        qeArray<qeRender::DrawObject>        m_RenderObjects;
        qeArray<uint32_t>                    m_LiveEntries;   // a batch's entries without retired items
        DynamicAttributePool                 m_DynamicAttributePool;
        qeArray<qeGameObject::HInstance>     m_BoneScratch;
        qeArray<RenderConstantSet*>          m_ConstantSets;
        uint32_t                             m_ConstantSetsHandedOut;
        qeArray<qeVMath::Vector4>            m_WeightScratch;
        qeRig::HRigContext                   m_RigContext;
        qeGraphics::HTexture                 m_BoneMatrixTexture;
        float*                               m_BoneMatrixPixels;
        uint16_t                             m_MaxTextureWidth;
        uint16_t                             m_MaxTextureHeight;
        uint16_t                             m_PixelWidth;
        uint16_t                             m_PixelHeight;
        uint32_t                             m_MaxVerticesPerBuffer;
        uint32_t                             m_MaxBatchIndex;
        uint8_t                              m_FrameTick;

        // Drawing (comp_model_render.cpp)
        qeGraphics::HVertexDeclaration       m_VertexDeclaration;                  // the 72-byte model vertex
        qeGraphics::HVertexDeclaration       m_VertexDeclarationSkinned;           // the 104-byte skinned vertex
        qeGraphics::HVertexDeclaration       m_InstanceVertexDeclaration;          // ModelInstanceData
        qeGraphics::HVertexDeclaration       m_InstanceVertexDeclarationSkinned;   // ModelSkinnedInstanceData
        qeArray<uint8_t>                     m_InstanceScratch;
        qeRender::BufferedRenderBuffer*      m_InstanceBuffer;
        uint32_t                             m_InstanceUploads;
        qeRender::BufferedRenderBuffer*      m_WorldBuffers[VERTEX_BUFFER_MAX_BATCHES];
        qeArray<uint8_t>                     m_WorldScratch[VERTEX_BUFFER_MAX_BATCHES];
        uint32_t                             m_WorldUploads[VERTEX_BUFFER_MAX_BATCHES];
        uint32_t                             m_FrameElements;
        uint32_t                             m_FrameBytes;
        uint8_t                              m_InstancedBatches;
        uint8_t                              m_UninstancedBatches;
        uint8_t                              m_WorldBatches;
    };

    // The material of an item's row: the component's override, else the
    // model's material entry (row 0 past the end).
    MaterialResource* ModelItemMaterial(const ModelComponent* component, uint32_t material_index);
    const ModelMaterialInfo* ModelMaterialEntry(const ModelComponent* component, uint32_t material_index);   // null without entries

    // A per-vertex attribute of a model semantic under its default name.
    bool ModelIsStandardVertexAttribute(const qeGraphics::VertexAttribute& attribute);

    // Drawing (comp_model_render.cpp).
    void ModelNewRenderResources(ModelWorld* world);
    void ModelDeleteRenderResources(ModelWorld* world);
    void ModelRewindRenderBuffers(ModelWorld* world);   // the update's start of a frame
    qeGameObject::Result CompModelRender(const qeGameObject::RenderComponentsParams* params);
    void UpdateRenderHashes(ModelWorld* world, ModelComponent* component);
    void UploadBindPoseCache(qeGraphics::HContext context, ModelWorld* world);
    void ModelResetLogOnce();   // tests: the once-per-process messages may log again

    // Native operations and getters of a component (the "model" module and tools).
    // Starts an animation; on success the callback replaces the component's
    // animation-done callback. Answers the rig result.
    qeRig::Result CompModelPlayAnimation(ModelWorld* world, ModelComponent* component, uint64_t animation_id, uint32_t playback,
                                         float blend_duration, float offset, float playback_rate, ModelAnimationDoneFn callback,
                                         void* user_data);
    bool CompModelSetIKTargetInstance(ModelComponent* component, uint64_t constraint_id, float mix, uint64_t target_id);
    bool CompModelSetIKTargetPosition(ModelComponent* component, uint64_t constraint_id, float mix, const qeVMath::Vector3& position);

    qeGameObject::HInstance CompModelGetBoneInstance(ModelComponent* component, uint32_t bone_index);   // 0 without bone objects
    bool  CompModelSetMeshEnabled(ModelComponent* component, uint64_t mesh_id, bool enabled);          // false when no item matches
    bool  CompModelGetMeshEnabled(ModelComponent* component, uint64_t mesh_id, bool* out_enabled);
    void  CompModelGetAabb(ModelComponent* component, qeVMath::Vector3* out_min, qeVMath::Vector3* out_max);
    void  CompModelSetBlendWeights(ModelComponent* component, const float* weights, uint32_t count);    // null clears the override
    // The override, else the rig's weights of the first morphing item; null (count 0) when none.
    const float* CompModelGetBlendWeights(ModelComponent* component, uint32_t* out_count);
    // Whether a material declares vertex attributes beyond the standard
    // model vertex (those give a render item its own vertex buffer).
    bool MaterialHasCustomAttributes(qeRender::HMaterial material);

    // The pool index a component is stored under (tests).
    ModelComponent* CompModelGetComponentAt(ModelWorld* world, uint32_t index);
}
