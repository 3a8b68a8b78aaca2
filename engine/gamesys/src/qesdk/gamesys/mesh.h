#pragma once
// Meshes: the "meshc" resource and the mesh component.
//
// A mesh file names a material, a buffer resource ("bufferc") of
// interleaved vertex streams, up to 16 textures (a render target path binds
// the render target's texture) and the names of the streams that hold
// positions and normals. The resource mirrors the buffer's streams in a
// vertex declaration and uploads its bytes once.
//
// The component draws the mesh in the vertex space of its material. Local
// space: the vertices stay as they are; all meshes of a collection over one
// buffer resource share one device vertex buffer, refilled when the
// buffer's data changes, and each mesh is one draw with its world matrix.
// World space: the meshes of one batch are copied into one block each frame,
// their position and normal streams transformed on the CPU, and drawn with
// one draw call.
//
// Reloads acquire the new file's dependencies beside the live ones and swap
// them into the same record only on success, so a failed reload keeps the
// mesh drawing.
#include <stdint.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/vmath.h>

namespace qeGameSystemYDF
{
    struct MeshDesc;
}

namespace qeGameSystem
{
    struct BufferResource;
    struct MaterialResource;
    struct TextureResource;
    struct RenderTargetResource;

    // Texture units a mesh binds.
    const uint32_t MAX_MESH_TEXTURE_COUNT = 16;
    // Update order of the mesh component type.
    const int16_t MESH_UPDATE_ORDER = 725;
    // Default of "mesh.max_count".
    const uint32_t DEFAULT_MAX_MESH_COUNT = 128;

    // The "meshc" resource. The record keeps its address from create to
    // destroy.
    struct MeshResource
    {
        qeGameSystemYDF::MeshDesc*     m_MeshDesc;                                // owned
        BufferResource*                m_BufferResource;                          // one reference
        MaterialResource*              m_Material;                                // one reference
        TextureResource*               m_Textures[MAX_MESH_TEXTURE_COUNT];        // a render target unit: its texture
        RenderTargetResource*          m_RenderTargets[MAX_MESH_TEXTURE_COUNT];   // the reference held for a render target unit
        uint64_t                       m_TexturePaths[MAX_MESH_TEXTURE_COUNT];    // path hashes, 0 for a free unit
        qeGraphics::HVertexDeclaration m_VertexDeclaration;                       // owned; null when the streams cannot be drawn
        qeGraphics::HVertexBuffer      m_VertexBuffer;                            // owned
        qeGraphics::HContext           m_GraphicsContext;                         // the type context
        uint8_t                        m_PrimitiveType;                           // qeGraphics::PrimitiveType
        uint64_t                       m_PositionStreamId;                        // 0 when position_stream is empty
        uint32_t                       m_PositionStreamType;                      // qeBuffer::ValueType
        uint64_t                       m_NormalStreamId;
        uint32_t                       m_NormalStreamType;
        uint32_t                       m_BufferVersion;                           // buffer data version of the device data
    };

    // Resource callbacks of "meshc" (type context: the graphics context, or
    // null to load without device data).
    qeResource::Result ResMeshPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResMeshCreate(const qeResource::CreateParams* params);
    qeResource::Result ResMeshDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResMeshRecreate(const qeResource::RecreateParams* params);

    // A vertex declaration mirroring the buffer's streams at their offsets,
    // with the element size as stride; false (logged) for a 64-bit stream or
    // a failed buffer query.
    bool BuildVertexDeclarationFromBuffer(qeGraphics::HContext context, const BufferResource* buffer,
                                          qeGraphics::HVertexDeclaration* out_declaration);

    // Transforms one 2- or 3-value stream of `buffer` that was copied from
    // `source_base` to `destination_base`: points (w = 1) or directions
    // (w = 0) through `matrix`, stored back in the stream's own type. A
    // stream that cannot be read or has another shape is logged and left
    // as copied.
    void MeshTransformStream(qeBuffer::HBuffer buffer, bool point, const qeVMath::Matrix4& matrix, uint64_t stream_id,
                             uint32_t value_type, const uint8_t* source_base, uint8_t* destination_base);

    // The component type's settings, one per engine.
    struct MeshContext
    {
        qeRender::HRenderContext m_RenderContext;
        qeResource::HFactory     m_Factory;
        uint32_t                 m_MaxMeshCount;   // "mesh.max_count" (128)
    };

    // Fills a zeroed component type record with the mesh callbacks.
    void SetupMeshComponentType(qeGameObject::ComponentType* type, MeshContext* context);

    // Links the component type into the engine's registration list (once).
    void RegisterMeshComponentType();
}
