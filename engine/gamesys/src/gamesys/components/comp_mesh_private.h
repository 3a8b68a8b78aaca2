#pragma once
// The mesh component's records, shared by its callbacks, the world-space
// batches and the tests.
#include <stdint.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gamesys/mesh.h>
#include <qesdk/render/render.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/object_pool.h>
#include <qesdk/ylib/vmath.h>

namespace qeGameSystem
{
    struct RenderConstantSet;

    // A device vertex buffer shared by the local-space meshes of one buffer
    // resource.
    struct MeshSharedVertexBuffer
    {
        qeGraphics::HVertexBuffer m_VertexBuffer;
        uint32_t                  m_RefCount;
        uint32_t                  m_DataHash;   // MeshBufferDataHash of the last upload
    };

    struct MeshComponent
    {
        qeGameObject::HInstance        m_Instance;
        qeVMath::Matrix4               m_Local;    // rotation and position, no scale
        qeVMath::Matrix4               m_World;
        uint32_t                       m_BatchKey;
        RenderConstantSet*             m_RenderConstants;                      // null until a constant is set
        MeshResource*                  m_Resource;
        BufferResource*                m_Buffer;                               // "vertices" override, one reference
        TextureResource*               m_Textures[MAX_MESH_TEXTURE_COUNT];     // "textureN" overrides
        MaterialResource*              m_Material;                             // "material" override
        qeGraphics::HVertexDeclaration m_VertexDeclaration;                    // owned; of m_Buffer
        uint64_t                       m_SharedKey;                            // the shared vertex buffer held, when m_HoldsShared
        uint32_t                       m_BufferDataHash;
        uint8_t                        m_Enabled       : 1;
        uint8_t                        m_AddedToUpdate : 1;
        uint8_t                        m_BatchKeyDirty : 1;
        uint8_t                        m_HoldsShared   : 1;
    };

    struct MeshWorld
    {
        qeResource::HFactory                              m_Factory;
        MeshContext*                                      m_Context;
        qeObjectPool<MeshComponent*>                      m_Components;
        qeArray<qeRender::DrawObject>                     m_RenderObjects;
        qeHashTable<uint64_t, MeshSharedVertexBuffer>     m_SharedVertexBuffers;   // by buffer resource path hash
        qeArray<qeGraphics::HVertexBuffer>                m_FreeVertexBuffers;
        qeArray<qeGraphics::HVertexBuffer>                m_FrameVertexBuffers;    // taken by world-space batches this frame
        qeGraphics::HContext                              m_GraphicsContext;
        uint8_t*                                          m_WorldVertexData;
        uint64_t                                          m_WorldVertexDataSize;   // capacity in bytes
    };

    // Hash of a buffer resource's buffer handle and data version: it changes
    // when the buffer is replaced or its data is written.
    uint32_t MeshBufferDataHash(const BufferResource* buffer);

    // What a component draws with: its override, else the resource's.
    BufferResource*                MeshGetBuffer(const MeshComponent* component);
    MaterialResource*              MeshGetMaterial(const MeshComponent* component);
    qeGraphics::HVertexDeclaration MeshGetVertexDeclaration(const MeshComponent* component);

    // One draw of the world-space batch entries[begin..end): the vertices of
    // every component, transformed into world space, in one block.
    void MeshRenderBatchWorld(MeshWorld* world, qeRender::HMaterial material, qeRender::HRenderContext render_context,
                              const qeRender::RenderListEntry* entries, const uint32_t* begin, const uint32_t* end);
}
