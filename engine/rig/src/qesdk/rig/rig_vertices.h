#pragma once
// Vertices of skinned models made on the CPU.
//
// World-space materials draw a model from vertices the rig makes each frame
// from the instance's current pose: positions, normals and tangents are
// skinned by linear blend skinning (up to four influences per vertex; the
// first zero weight ends a vertex's influences), moved into world space and
// written one vertex per index, as an unindexed triangle list. A mesh
// without indices is written one vertex per vertex, in order.
//
// Two writers: the fixed 72-byte model vertex (RigModelVertex), and any
// material's vertex attribute list through qeGraphics::FillVertexAttributeData.
// The caller sizes the output: index count (vertex count for a mesh without
// indices) times 72, or times the attribute list's vertex size.
//
// Both writers make a mesh's vertices once, in vertex order, and copy one
// per index. Their scratch (the context's arrays and one vertex array of the
// process) grows to exactly the count a mesh needs and never shrinks:
// steady-state generation allocates nothing, and two generations must not
// overlap. Main thread only.
#include <stdint.h>

#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/rig/rig.h>
#include <qesdk/ylib/vmath.h>

namespace qeRigYDF
{
    struct Mesh;
}

namespace qeRig
{
    // The fixed model vertex: 72 bytes of 32-bit floats. Also the model
    // resource's unskinned static vertex.
    struct RigModelVertex
    {
        float m_Position[3];
        float m_Normal[3];
        float m_Tangent[4];
        float m_Color[4];
        float m_TexCoord0[2];
        float m_TexCoord1[2];
    };
    static_assert(sizeof(RigModelVertex) == 72, "the model vertex is 72 bytes");

    // Semantics present in a vertex attribute list (GetAttributeFlags).
    enum AttributeFlag
    {
        ATTRIBUTE_FLAG_WORLD_POSITION       = 0x1,     // POSITION in world space
        ATTRIBUTE_FLAG_LOCAL_POSITION       = 0x2,     // POSITION in local space
        ATTRIBUTE_FLAG_NORMAL               = 0x4,
        ATTRIBUTE_FLAG_TANGENT              = 0x8,
        ATTRIBUTE_FLAG_COLOR                = 0x10,
        ATTRIBUTE_FLAG_TEXCOORD             = 0x20,
        ATTRIBUTE_FLAG_PAGE_INDEX           = 0x40,
        ATTRIBUTE_FLAG_WORLD_MATRIX         = 0x80,
        ATTRIBUTE_FLAG_NORMAL_MATRIX        = 0x100,
        ATTRIBUTE_FLAG_NONE                 = 0x200,
        ATTRIBUTE_FLAG_TEXTURE_TRANSFORM_2D = 0x400,
        ATTRIBUTE_FLAG_MORPH_TARGET_WEIGHTS = 0x800,
    };

    const uint32_t MAX_TEXCOORD_SETS = 8;

    // The source pointer arrays the write parameters point into; they must
    // live as long as the parameters are used.
    struct AttributeWriteSources
    {
        const float* m_WorldMatrix;
        const float* m_NormalMatrix;
        const float* m_LocalPosition;
        const float* m_WorldPosition;
        const float* m_Normal;
        const float* m_Tangent;
        const float* m_Color;
        const float* m_TexCoords[MAX_TEXCOORD_SETS];
        const float* m_TextureTransform;
        const float* m_MorphWeights;
    };

    // What FillAttributeWriteParams sets; any pointer may be null (the
    // attributes then keep their own values).
    struct AttributeWriteData
    {
        const qeVMath::Matrix4* m_WorldMatrix;
        const qeVMath::Matrix4* m_NormalMatrix;
        const float*            m_WorldPositions;     // 3 per vertex
        const float*            m_LocalPositions;     // 3 per vertex
        const float*            m_Normals;            // 3 per vertex
        const float*            m_Tangents;           // 4 per vertex
        const float*            m_Colors;             // 4 per vertex
        const float*            m_TextureTransform;   // 3x3, one for all vertices
        const float*            m_MorphWeights;       // one value for all vertices
        uint32_t                m_MorphWeightsVectorType;
        const float* const*     m_TexCoords;          // 2 per vertex, one array per set
        uint32_t                m_TexCoordCount;      // at most MAX_TEXCOORD_SETS
    };

    // Vertex generation (see above); the write pointer comes back unchanged
    // for an instance without a selected model or a null mesh.
    uint8_t* GenerateVertexData(HRigContext context, HRigInstance instance, const qeRigYDF::Mesh* mesh, const qeVMath::Matrix4& world_matrix,
                                uint8_t* write_ptr);                                  // -> after the last RigModelVertex
    uint8_t* GenerateVertexDataFromAttributes(HRigContext context, HRigInstance instance, const qeRigYDF::Mesh* mesh,
                                              const qeVMath::Matrix4& world_matrix, const qeVMath::Matrix4& normal_matrix,
                                              const qeGraphics::VertexAttributeInfos& attributes, uint32_t vertex_stride,
                                              uint8_t* write_ptr);                    // -> after the last vertex; the stride is not used
    uint32_t GetVertexCount(HRigInstance instance);                                   // vertices of the selected models' meshes; 0 without
    uint32_t GetAttributeFlags(const qeGraphics::VertexAttributeInfos& attributes);   // AttributeFlag bits

    // Write parameters of the given data (zero-filled first); the step
    // function selects per-vertex or per-instance attributes.
    void FillAttributeWriteParams(qeGraphics::WriteAttributeParams* params, AttributeWriteSources* sources,
                                  const qeGraphics::VertexAttributeInfos* attributes, uint32_t step_function, const AttributeWriteData& data);

    // Linear blend skinning of a mesh by `matrix_count` skinning matrices
    // (none: not skinned). Positions: world (x W) and local outputs, either
    // may be null, 3 floats per vertex. Normals (3 floats) and tangents (4
    // floats, w passed on; zeros without tangents) by the normal matrix's
    // upper 3x3, not renormalised. A bone index at or above the matrix count
    // ends that vertex's influences, as a zero weight does.
    void SkinPositions(const qeRigYDF::Mesh* mesh, const qeVMath::Matrix4& world_matrix, const qeVMath::Matrix4* skinning_matrices,
                       uint32_t matrix_count, float* out_world_positions, float* out_local_positions);
    void SkinNormalsAndTangents(const qeRigYDF::Mesh* mesh, const qeVMath::Matrix4& normal_matrix, const qeVMath::Matrix4* skinning_matrices,
                                uint32_t matrix_count, float* out_normals, float* out_tangents);
}
