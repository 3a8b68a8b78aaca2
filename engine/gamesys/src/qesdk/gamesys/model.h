#pragma once
// Models: the "modelc" resource and the physically based material constants
// its meshes draw with.
//
// A model file names a rig scene ("rigscenec") and one material per
// mesh-set material. The resource picks the meshes to draw from the rig
// scene's mesh set (every model, or the one with the file's "mesh_index"),
// uploads a static vertex and index buffer per mesh and holds the
// materials with their textures, sorted so that draws bind them in the
// program's uniform order.
//
// Vertices are uploaded once in the bind pose: 72 bytes (the rig's model
// vertex) or, for a mesh with bone weights and bone indices, 104 bytes (the
// same followed by 4 weights and 4 bone indices as floats). Animation never
// rewrites these buffers.
//
// A reload builds the new contents beside the live ones and moves them into
// the same record only when all of them loaded, so holders keep their
// pointer and a failed reload keeps the model drawing.
#include <stdint.h>

#include <qesdk/graphics/graphics_types.h>
#include <qesdk/render/material.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/render/render.h>

namespace qeGameSystemYDF
{
    struct Model;
}

namespace qeGraphicsYDF
{
    struct VertexAttribute;
}

namespace qeRigYDF
{
    struct Model;
    struct Mesh;
}

namespace qeGameSystem
{
    struct MaterialResource;
    struct RenderConstantSet;
    struct RenderTargetResource;
    struct RigSceneResource;
    struct TextureResource;

    // The model component type's settings, one per engine.
    struct ModelContext
    {
        qeRender::HRenderContext m_RenderContext;
        qeResource::HFactory     m_Factory;
        int32_t                  m_MaxModelCount;                // "model.max_count" (128)
        uint16_t                 m_MaxBoneMatrixTextureWidth;    // "model.max_bone_matrix_texture_width" (1024)
        uint16_t                 m_MaxBoneMatrixTextureHeight;   // "model.max_bone_matrix_texture_height" (1024)
    };

    // Update order of the model component type.
    const int16_t MODEL_UPDATE_ORDER = 700;

    // Fills a component type record with the model callbacks ("modelc",
    // comp_model.cpp, drawing in comp_model_render.cpp).
    void SetupModelComponentType(qeGameObject::ComponentType* type, ModelContext* context);

    // Static registration of the extension "ScriptModel": the "model" Lua module.
    void RegisterScriptModelExtension();
    // Registers the "model" table into a Lua state (the extension's init).
    void ScriptModelRegister(struct lua_State* L);

    // Bytes of the static vertex formats.
    const uint32_t MODEL_VERTEX_SIZE = 72;
    const uint32_t MODEL_SKINNED_VERTEX_SIZE = 104;
    // Textures of a material that preloading hints; later ones load at create.
    const uint32_t MODEL_PRELOADED_TEXTURE_COUNT = 16;

    // The device buffers of one mesh. A mesh the device cannot draw (32-bit
    // indices without support) has no buffers and zero counts.
    struct MeshRenderBuffers
    {
        qeGraphics::HVertexBuffer m_VertexBuffer;
        qeGraphics::HIndexBuffer  m_IndexBuffer;    // null without indices
        uint32_t                  m_VertexCount;
        uint32_t                  m_IndexCount;
        uint8_t                   m_IndexType;      // qeGraphics::TYPE_UNSIGNED_SHORT or TYPE_UNSIGNED_INT
        uint8_t                   m_Skinned;        // the 104-byte format
        uint8_t                   m_FrameTick;      // the model component's own
    };

    struct ModelMeshEntry
    {
        MeshRenderBuffers*      m_Buffers;              // owned
        const qeRigYDF::Model*  m_Model;                // the mesh-set model, or the resource's private copy
        const qeRigYDF::Mesh*   m_Mesh;
        TextureResource*        m_MorphTargetTexture;   // one reference; null without morph targets
        uint64_t                m_ModelId;
    };

    struct ModelTextureInfo
    {
        uint64_t              m_SamplerNameHash;
        TextureResource*      m_Texture;        // a render target's first colour attachment when m_RenderTarget is set
        RenderTargetResource* m_RenderTarget;   // the reference held for a render target, else null
    };

    struct ModelMaterialInfo
    {
        char*                                 m_Name;                   // owned copy of the mesh-set material name
        MaterialResource*                     m_Material;               // one reference
        const qeGraphicsYDF::VertexAttribute* m_Attributes;             // the file's attribute overrides
        uint32_t                              m_AttributeCount;
        ModelTextureInfo*                     m_Textures;               // owned, by uniform location of their samplers
        uint32_t                              m_TextureCount;
        int32_t                               m_MeshSetMaterialIndex;   // -1 when the mesh set has no material of that name
    };

    // The "modelc" resource. Its meshes point into the rig scene's mesh set
    // message: a reload of the mesh set (or of the rig scene) makes them
    // stale until RefreshModelResource builds them again.
    struct ModelResource
    {
        qeGameSystemYDF::Model*    m_Model;          // owned
        RigSceneResource*          m_RigScene;       // one reference
        qeArray<ModelMeshEntry>    m_Meshes;         // by the meshes' "material_index"
        qeArray<ModelMaterialInfo> m_Materials;      // by mesh-set material index, -1 first
        qeRigYDF::Model*           m_PrivateModel;   // owned; the one model a "mesh_index" selects, placed at the origin
        qeResource::HFactory       m_Factory;
        void*                      m_Context;        // the type's context (the render context), for rebuilding
        uint32_t                   m_Stamp;          // new whenever the meshes or materials are (rig_resources.h)
        uint32_t                   m_MeshSetStamp;   // the stamp of the mesh set the meshes were built from
    };

    // Builds the model's meshes again when its rig scene's mesh set was
    // reloaded since they were built, and the rig scene's bind pose when its
    // skeleton was; a new m_Stamp tells the components. A model that cannot
    // be built over the new mesh set logs why and keeps no meshes.
    void RefreshModelResource(ModelResource* resource);

    // Bytes per vertex of a mesh as the resource uploads it (104 with bone
    // weights and bone indices, else 72), and its bind-pose vertices in that
    // format: absent arrays are zeros, except colours, which are (1, 1, 1, 1).
    uint32_t GetModelVertexSize(const qeRigYDF::Mesh* mesh);
    void     WriteModelVertices(const qeRigYDF::Mesh* mesh, uint8_t* out);   // "positions" / 3 vertices

    // Resource callbacks of "modelc" (type context: the render context).
    qeResource::Result ResModelPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResModelCreate(const qeResource::CreateParams* params);
    qeResource::Result ResModelDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResModelRecreate(const qeResource::RecreateParams* params);
}

namespace qeRig
{
    // Sets the physically based constants of mesh-set material `material_index`
    // of the model (a default material past the list) into *constants, made
    // when it is null, as far as `material`'s program asks for them; false,
    // and nothing changed, when the program declares none.
    bool SetPBRMaterialConstants(const qeGameSystem::ModelResource* model, qeGameSystem::RenderConstantSet** constants,
                                 qeRender::HMaterial material, uint32_t material_index);
}
