// Skinning and vertex generation of rig instances (see rig_vertices.h).
#include <qesdk/rig/rig_vertices.h>

#include <string.h>

#include <rig_ydf.h>

#include "rig_private.h"

namespace qeRig
{
    // Turns a rig instance's pose and a mesh into world-space vertices, either in the fixed
    // RigModelVertex layout or in one described by a vertex attribute list. Both generators build
    // skinning matrices in the context's scratch, blend the mesh streams with them, and produce
    // the vertices in vertex order. An indexed mesh is built in a shared buffer first and then
    // copied out once per index. The scratch arrays and that buffer are reused by the next call,
    // so their contents must be consumed before another generation starts.
    static const float IDENTITY_3X3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

    // a += w * (m * (x, y, z, h)).xyz
    static inline void AddTransformed(const qeVMath::Matrix4& m, float x, float y, float z, float h, float w, float* a)
    {
        // The sum goes on top of what is already there, so callers zero the target first and can
        // add several weighted bones in turn. With h = 1 the translation column counts, as
        // positions need; with h = 0 it drops out, as directions need.
        const qeVMath::Vector4* c = m.m_Col;
        a[0] += w * (c[0].x * x + c[1].x * y + c[2].x * z + c[3].x * h);
        a[1] += w * (c[0].y * x + c[1].y * y + c[2].y * z + c[3].y * h);
        a[2] += w * (c[0].z * x + c[1].z * y + c[2].z * z + c[3].z * h);
    }

    // Skinning needs matrices, bone indices and weights together. When one is missing the callers
    // use the mesh's own values, and the null or empty weight and bone arrays are never read.
    static inline bool IsSkinned(const qeRigYDF::Mesh* mesh, uint32_t matrix_count)
    {
        return matrix_count > 0 && mesh->m_BoneIndices.m_Count > 0 && mesh->m_Weights.m_Count > 0;
    }

    // The influences of vertex v in order, up to the first zero weight (or a
    // bone the matrices do not cover); returns how many count.
    static inline uint32_t Influences(const float* weights, const uint32_t* bones, uint32_t v, uint32_t matrix_count)
    {
        // Later influences are dropped even if they are valid themselves. With 4 matrices, weights
        // 0.5, 0.3, 0.2, 0 and bones 1, 9, 2, 0, the loop stops at bone 9 and returns 1, so bone 2
        // adds nothing. The remaining weights are not rescaled to sum to one.
        uint32_t k = 0;
        while (k < 4 && weights[v * 4 + k] != 0.0f && bones[v * 4 + k] < matrix_count)
            ++k;
        return k;
    }

    // Blends each position once in model space and derives both outputs from that result. Either
    // output may be null and is then skipped; a given one needs room for three floats per vertex.
    void SkinPositions(const qeRigYDF::Mesh* mesh, const qeVMath::Matrix4& world_matrix, const qeVMath::Matrix4* skinning_matrices,
                       uint32_t matrix_count, float* out_world_positions, float* out_local_positions)
    {
        // The count is in floats, not vertices: 12 position floats make 4 vertices.
        uint32_t n = mesh->m_Positions.m_Count / 3;
        const float* positions = mesh->m_Positions.m_Elements;
        const float* weights = mesh->m_Weights.m_Elements;
        const uint32_t* bones = mesh->m_BoneIndices.m_Elements;
        bool skinned = IsSkinned(mesh, matrix_count);
        for (uint32_t v = 0; v < n; ++v)
        {
            const float* p = positions + v * 3;
            float s[3] = {p[0], p[1], p[2]};
            if (skinned)
            {
                // The unskinned copy must be cleared, or the bones would add to the bind position.
                // A vertex without a counting influence therefore stays at the model origin.
                s[0] = s[1] = s[2] = 0.0f;
                uint32_t count = Influences(weights, bones, v, matrix_count);
                for (uint32_t k = 0; k < count; ++k)
                    AddTransformed(skinning_matrices[bones[v * 4 + k]], p[0], p[1], p[2], 1.0f, weights[v * 4 + k], s);
            }
            // Local positions are taken after skinning but before the world matrix.
            if (out_local_positions)
                memcpy(out_local_positions + v * 3, s, sizeof(s));
            if (out_world_positions)
            {
                float* w = out_world_positions + v * 3;
                w[0] = w[1] = w[2] = 0.0f;
                AddTransformed(world_matrix, s[0], s[1], s[2], 1.0f, 1.0f, w);
            }
        }
    }

    // Works as SkinPositions does, but with h = 0, so neither bone nor world translation reaches
    // the directions. Both outputs must be non-null when the mesh has normals, with three floats
    // per vertex for normals and four for tangents.
    void SkinNormalsAndTangents(const qeRigYDF::Mesh* mesh, const qeVMath::Matrix4& normal_matrix, const qeVMath::Matrix4* skinning_matrices,
                                uint32_t matrix_count, float* out_normals, float* out_tangents)
    {
        uint32_t n = mesh->m_Positions.m_Count / 3;
        // Without normals the outputs are left untouched, so a caller that passes fresh scratch
        // has to check for normals itself.
        if (mesh->m_Normals.m_Count == 0)
            return;
        const float* normals = mesh->m_Normals.m_Elements;
        const float* tangents = mesh->m_Tangents.m_Count > 0 ? mesh->m_Tangents.m_Elements : 0;
        const float* weights = mesh->m_Weights.m_Elements;
        const uint32_t* bones = mesh->m_BoneIndices.m_Elements;
        bool skinned = IsSkinned(mesh, matrix_count);
        for (uint32_t v = 0; v < n; ++v)
        {
            const float* nv = normals + v * 3;
            const float* tv = tangents ? tangents + v * 4 : 0;
            float ns[3] = {nv[0], nv[1], nv[2]};
            float ts[3] = {0.0f, 0.0f, 0.0f};
            if (tv)
            {
                ts[0] = tv[0];
                ts[1] = tv[1];
                ts[2] = tv[2];
            }
            if (skinned)
            {
                ns[0] = ns[1] = ns[2] = 0.0f;
                ts[0] = ts[1] = ts[2] = 0.0f;
                uint32_t count = Influences(weights, bones, v, matrix_count);
                for (uint32_t k = 0; k < count; ++k)
                {
                    // The same bone matrix turns normals and tangents; the inverse transpose is
                    // applied only for the world step further down.
                    const qeVMath::Matrix4& m = skinning_matrices[bones[v * 4 + k]];
                    float w = weights[v * 4 + k];
                    AddTransformed(m, nv[0], nv[1], nv[2], 0.0f, w, ns);
                    if (tv)
                        AddTransformed(m, tv[0], tv[1], tv[2], 0.0f, w, ts);
                }
            }
            float* on = out_normals + v * 3;
            on[0] = on[1] = on[2] = 0.0f;
            AddTransformed(normal_matrix, ns[0], ns[1], ns[2], 0.0f, 1.0f, on);
            float* ot = out_tangents + v * 4;
            // All four components are cleared even without tangents, because the output is reused
            // scratch and would otherwise show the values of an earlier mesh.
            ot[0] = ot[1] = ot[2] = ot[3] = 0.0f;
            if (tv)
            {
                AddTransformed(normal_matrix, ts[0], ts[1], ts[2], 0.0f, 1.0f, ot);
                // The fourth tangent component is no direction, so it bypasses both the blend and
                // the matrix.
                ot[3] = tv[3];
            }
        }
    }

    // The instance's current pose as skinning matrices in the context's
    // scratch (empty without bones); returns their count.
    static uint32_t ComputeVertexSkinningMatrices(HRigContext context, HRigInstance instance)
    {
        // The array belongs to the context and is shared by all instances, so the matrices hold
        // only until the next call for any of them. They are rebuilt from the pose on each call,
        // not cached.
        qeArray<qeVMath::Matrix4>& matrices = context->m_ScratchSkinningMatrices;
        uint32_t count = instance->m_Skeleton ? instance->m_Pose.Size() : 0;
        matrices.EnsureSize(count);
        if (count == 0)
            return 0;
        PoseToMatrices(instance->m_Pose, matrices.Begin());
        const qeArray<BindPoseEntry>* bind_pose = instance->m_BindPose;
        uint32_t bind_count = bind_pose ? bind_pose->Size() : 0;
        // The inverse bind matrix is on the right, so it acts first: it takes a vertex from model
        // space to the bone's space, and the pose brings it back. Bones past the end of the bind
        // pose keep the plain pose matrix; with 5 bones and 3 bind entries, matrices 3 and 4 are
        // left as they are.
        for (uint32_t i = 0; i < count && i < bind_count; ++i)
            matrices[i] = matrices[i] * (*bind_pose)[i].m_InverseBindMatrix;
        return count;
    }

    // A scratch array of Vector4 holding `floats_per_vertex` (3 or 4) packed
    // floats per vertex: it grows to exactly n entries and never shrinks.
    static float* Scratch(qeArray<qeVMath::Vector4>& array, uint32_t n)
    {
        if (array.Capacity() < n)
            array.SetCapacity(n);
        array.SetSize(n);
        // The floats are packed without regard to the Vector4 borders. For 10 vertices there is
        // room for 40 floats; three-float data fills the first 30 and four-float data fills all of
        // them.
        return (float*)array.Begin();
    }

    // Accepts a null instance, so the public functions can test their argument and the model
    // selection in one call.
    static bool HasSelectedModel(HRigInstance instance)
    {
        return instance && instance->m_ModelSelected && instance->m_Model;
    }

    // Indices are stored as bytes, so memcpy reads them without asking for the alignment of a 16-
    // or 32-bit value. The position i counts indices, not bytes.
    static inline uint32_t IndexAt(const uint8_t* indices, uint32_t i, bool wide)
    {
        if (wide)
        {
            uint32_t index;
            memcpy(&index, indices + i * 4, 4);
            return index;
        }
        uint16_t index;
        memcpy(&index, indices + i * 2, 2);
        return index;
    }

    // An empty stream gives the fill value in every component, which lets meshes without colors or
    // texture coordinates share one vertex layout. A stream that is present must cover the index,
    // since only its count being nonzero is tested.
    static inline void Copy(float* out, const float* values, uint32_t count, uint32_t index, uint32_t width, float fill)
    {
        if (count > 0)
            memcpy(out, values + (size_t)index * width, width * sizeof(float));
        else
            for (uint32_t i = 0; i < width; ++i)
                out[i] = fill;
    }

    // The vertices of a mesh in vertex order, made once per generation and
    // copied per index, so that indices that jump about read one array.
    // Main thread only, as the generators are; grows and is kept.
    static qeArray<uint8_t> g_VertexScratch;

    static uint8_t* VertexScratch(uint64_t bytes)
    {
        // Array capacities are 32-bit, so a larger request returns null instead of being cut short
        // by the cast below. The byte count comes in as 64 bits so that the product of count and
        // size does not wrap before this test.
        if (bytes > 0xFFFFFFFFu)
            return 0;
        // Only the capacity grows; the array's size is not maintained, so the buffer is to be used
        // through the returned pointer. A later call may move it and make older pointers invalid.
        if (g_VertexScratch.Capacity() < bytes)
            g_VertexScratch.SetCapacity((uint32_t)bytes);
        return g_VertexScratch.Begin();
    }

    // One `stride`-byte vertex of `vertices` per index (16- and 32-bit
    // indices in loops of their own).
    static uint8_t* CopyIndexedVertices(const qeRigYDF::Mesh* mesh, const uint8_t* vertices, uint32_t stride, uint8_t* write_ptr)
    {
        // Returns the position just past the last vertex written, so that callers can append mesh
        // after mesh. The output needs room for one stride per index, however few distinct
        // vertices the mesh has.
        const uint8_t* indices = mesh->m_Indices.m_Data;
        if (mesh->m_IndicesFormat == qeRigYDF::INDEXBUFFER_FORMAT_32)
        {
            // The index count is in bytes: 12 bytes hold 3 wide indices here, or 6 narrow ones in
            // the other branch.
            uint32_t count = mesh->m_Indices.m_Count / 4;
            for (uint32_t i = 0; i < count; ++i, write_ptr += stride)
                memcpy(write_ptr, vertices + (size_t)IndexAt(indices, i, true) * stride, stride);
        }
        else
        {
            uint32_t count = mesh->m_Indices.m_Count / 2;
            for (uint32_t i = 0; i < count; ++i, write_ptr += stride)
                memcpy(write_ptr, vertices + (size_t)IndexAt(indices, i, false) * stride, stride);
        }
        return write_ptr;
    }

    // The inverse transpose keeps normals perpendicular under uneven scale: where the world matrix
    // doubles x, this one halves it. The world translation lands in the bottom row, which
    // AddTransformed does not read.
    static qeVMath::Matrix4 SkinningNormalMatrix(const qeVMath::Matrix4& world_matrix)
    {
        return qeVMath::TransposeMatrix4(qeVMath::InvertMatrix4(world_matrix));
    }

    // The model vertices of a mesh in vertex order, skinned in one pass:
    // each influence's matrix serves the position, normal and tangent.
    static void WriteSkinnedModelVertices(const qeRigYDF::Mesh* mesh, const qeVMath::Matrix4& world_matrix, const qeVMath::Matrix4& normal_matrix,
                                          const qeVMath::Matrix4* matrices, uint32_t matrix_count, uint8_t* out)
    {
        uint32_t n = mesh->m_Positions.m_Count / 3;
        const float* positions = mesh->m_Positions.m_Elements;
        const float* normals = mesh->m_Normals.m_Count > 0 ? mesh->m_Normals.m_Elements : 0;
        // Tangents count only together with normals; a mesh with tangents alone gets zero
        // tangents.
        const float* tangents = normals && mesh->m_Tangents.m_Count > 0 ? mesh->m_Tangents.m_Elements : 0;
        const float* weights = mesh->m_Weights.m_Elements;
        const uint32_t* bones = mesh->m_BoneIndices.m_Elements;
        bool skinned = IsSkinned(mesh, matrix_count);
        for (uint32_t v = 0; v < n; ++v)
        {
            // The vertex is put together in a local and copied out whole, so the output may have
            // any alignment and is written once, front to back.
            RigModelVertex vertex;
            const float* p = positions + v * 3;
            const float* nv = normals ? normals + v * 3 : 0;
            const float* tv = tangents ? tangents + v * 4 : 0;
            float s[3] = {p[0], p[1], p[2]};
            float ns[3] = {0.0f, 0.0f, 0.0f};
            float ts[3] = {0.0f, 0.0f, 0.0f};
            if (nv)
                memcpy(ns, nv, sizeof(ns));
            if (tv)
                memcpy(ts, tv, sizeof(ts));
            if (skinned)
            {
                // Cleared for the same reason as in SkinPositions: the blend replaces the mesh's
                // values and must not add to them.
                s[0] = s[1] = s[2] = 0.0f;
                ns[0] = ns[1] = ns[2] = 0.0f;
                ts[0] = ts[1] = ts[2] = 0.0f;
                uint32_t count = Influences(weights, bones, v, matrix_count);
                for (uint32_t k = 0; k < count; ++k)
                {
                    const qeVMath::Matrix4& m = matrices[bones[v * 4 + k]];
                    float w = weights[v * 4 + k];
                    AddTransformed(m, p[0], p[1], p[2], 1.0f, w, s);
                    if (nv)
                        AddTransformed(m, nv[0], nv[1], nv[2], 0.0f, w, ns);
                    if (tv)
                        AddTransformed(m, tv[0], tv[1], tv[2], 0.0f, w, ts);
                }
            }
            // One memset clears three members, so position, normal and tangent must stay adjacent
            // and in this order in RigModelVertex. AddTransformed adds to them next, and a missing
            // normal or tangent stays zero.
            memset(vertex.m_Position, 0, sizeof(vertex.m_Position) + sizeof(vertex.m_Normal) + sizeof(vertex.m_Tangent));
            AddTransformed(world_matrix, s[0], s[1], s[2], 1.0f, 1.0f, vertex.m_Position);
            if (nv)
                AddTransformed(normal_matrix, ns[0], ns[1], ns[2], 0.0f, 1.0f, vertex.m_Normal);
            if (tv)
            {
                AddTransformed(normal_matrix, ts[0], ts[1], ts[2], 0.0f, 1.0f, vertex.m_Tangent);
                vertex.m_Tangent[3] = tv[3];
            }
            // A mesh without colors gets 1 in all four components, which leaves a multiplied color
            // unchanged; missing texture coordinates become 0.
            Copy(vertex.m_Color, mesh->m_Colors.m_Elements, mesh->m_Colors.m_Count, v, 4, 1.0f);
            Copy(vertex.m_TexCoord0, mesh->m_Texcoord0.m_Elements, mesh->m_Texcoord0.m_Count, v, 2, 0.0f);
            Copy(vertex.m_TexCoord1, mesh->m_Texcoord1.m_Elements, mesh->m_Texcoord1.m_Count, v, 2, 0.0f);
            memcpy(out + (size_t)v * sizeof(vertex), &vertex, sizeof(vertex));
        }
    }

    // Writes the mesh as RigModelVertex records and returns the end of what was written. Without
    // an instance, a selected model or a mesh, it returns write_ptr unchanged, so the caller can
    // tell that nothing was added.
    uint8_t* GenerateVertexData(HRigContext context, HRigInstance instance, const qeRigYDF::Mesh* mesh, const qeVMath::Matrix4& world_matrix,
                                uint8_t* write_ptr)
    {
        if (!HasSelectedModel(instance) || !mesh)
            return write_ptr;
        uint32_t n = mesh->m_Positions.m_Count / 3;
        uint32_t matrix_count = ComputeVertexSkinningMatrices(context, instance);
        bool indexed = mesh->m_Indices.m_Count > 0;
        // A mesh without indices needs no reordering and goes straight into the caller's buffer;
        // an indexed one is skinned once per vertex in scratch. With 4 vertices and 6 indices that
        // is 4 skinnings and 6 copies.
        uint8_t* vertices = indexed ? VertexScratch((uint64_t)n * sizeof(RigModelVertex)) : write_ptr;
        if (!vertices)
            return write_ptr;
        WriteSkinnedModelVertices(mesh, world_matrix, SkinningNormalMatrix(world_matrix), context->m_ScratchSkinningMatrices.Begin(),
                                  matrix_count, vertices);
        if (!indexed)
            return write_ptr + (size_t)n * sizeof(RigModelVertex);
        return CopyIndexedVertices(mesh, vertices, sizeof(RigModelVertex), write_ptr);
    }

    // Condenses the attribute list into a bit set, so that the generator computes only the streams
    // that are asked for. Repeated semantics, such as two texture coordinate sets, set the same
    // bit.
    uint32_t GetAttributeFlags(const qeGraphics::VertexAttributeInfos& attributes)
    {
        uint32_t flags = 0;
        for (uint32_t i = 0; i < attributes.m_NumInfos; ++i)
        {
            const qeGraphics::VertexAttribute& attribute = attributes.m_Infos[i];
            switch (attribute.m_SemanticType)
            {
            case qeGraphics::SEMANTIC_TYPE_POSITION:
                // A position in any other coordinate space sets no flag, and so does not by itself
                // cause positions to be made.
                if (attribute.m_CoordinateSpace == qeGraphics::COORDINATE_SPACE_WORLD)
                    flags |= ATTRIBUTE_FLAG_WORLD_POSITION;
                else if (attribute.m_CoordinateSpace == qeGraphics::COORDINATE_SPACE_LOCAL)
                    flags |= ATTRIBUTE_FLAG_LOCAL_POSITION;
                break;
            case qeGraphics::SEMANTIC_TYPE_NORMAL:               flags |= ATTRIBUTE_FLAG_NORMAL; break;
            case qeGraphics::SEMANTIC_TYPE_TANGENT:              flags |= ATTRIBUTE_FLAG_TANGENT; break;
            case qeGraphics::SEMANTIC_TYPE_COLOR:                flags |= ATTRIBUTE_FLAG_COLOR; break;
            case qeGraphics::SEMANTIC_TYPE_TEXCOORD:             flags |= ATTRIBUTE_FLAG_TEXCOORD; break;
            case qeGraphics::SEMANTIC_TYPE_PAGE_INDEX:           flags |= ATTRIBUTE_FLAG_PAGE_INDEX; break;
            case qeGraphics::SEMANTIC_TYPE_WORLD_MATRIX:         flags |= ATTRIBUTE_FLAG_WORLD_MATRIX; break;
            case qeGraphics::SEMANTIC_TYPE_NORMAL_MATRIX:        flags |= ATTRIBUTE_FLAG_NORMAL_MATRIX; break;
            case qeGraphics::SEMANTIC_TYPE_NONE:                 flags |= ATTRIBUTE_FLAG_NONE; break;
            case qeGraphics::SEMANTIC_TYPE_TEXTURE_TRANSFORM_2D: flags |= ATTRIBUTE_FLAG_TEXTURE_TRANSFORM_2D; break;
            case qeGraphics::SEMANTIC_TYPE_MORPH_TARGET_WEIGHTS: flags |= ATTRIBUTE_FLAG_MORPH_TARGET_WEIGHTS; break;
            default: break;
            }
        }
        return flags;
    }

    // Keeps the address of the pointer array, not the pointers in it, so that array has to live as
    // long as the source is used.
    static qeGraphics::VertexAttributeSource Source(const float* const* values, uint32_t vector_type, uint8_t count)
    {
        qeGraphics::VertexAttributeSource source;
        source.m_Values = values;
        source.m_VectorType = vector_type;
        source.m_Count = count;
        return source;
    }

    // Describes the caller's streams in the form the attribute writer takes. No vertex data is
    // copied: params points into sources, and sources points to the data, so both must outlive
    // every write made with params. Streams absent from data are passed on as null pointers.
    void FillAttributeWriteParams(qeGraphics::WriteAttributeParams* params, AttributeWriteSources* sources,
                                  const qeGraphics::VertexAttributeInfos* attributes, uint32_t step_function, const AttributeWriteData& data)
    {
        typedef qeGraphics::VertexAttribute A;
        // The count and the constant flag share one byte. Matrices, the texture transform and
        // morph weights carry the flag because one value serves all vertices.
        const uint8_t ONE_FOR_ALL = 1 | qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT;
        memset(params, 0, sizeof(*params));
        memset(sources, 0, sizeof(*sources));
        params->m_VertexAttributeInfos = attributes;
        params->m_StepFunction = step_function;
        sources->m_WorldMatrix = data.m_WorldMatrix ? (const float*)data.m_WorldMatrix->m_Col : 0;
        sources->m_NormalMatrix = data.m_NormalMatrix ? (const float*)data.m_NormalMatrix->m_Col : 0;
        sources->m_WorldPosition = data.m_WorldPositions;
        sources->m_LocalPosition = data.m_LocalPositions;
        sources->m_Normal = data.m_Normals;
        sources->m_Tangent = data.m_Tangents;
        sources->m_Color = data.m_Colors;
        sources->m_TextureTransform = data.m_TextureTransform;
        sources->m_MorphWeights = data.m_MorphWeights;
        // Sets beyond MAX_TEXCOORD_SETS are dropped, which keeps the copy inside the fixed array
        // in sources.
        uint32_t texcoord_count = data.m_TexCoordCount < MAX_TEXCOORD_SETS ? data.m_TexCoordCount : MAX_TEXCOORD_SETS;
        for (uint32_t i = 0; i < texcoord_count; ++i)
            sources->m_TexCoords[i] = data.m_TexCoords[i];
        params->m_WorldMatrix = Source(&sources->m_WorldMatrix, A::VECTOR_TYPE_MAT4, ONE_FOR_ALL);
        params->m_NormalMatrix = Source(&sources->m_NormalMatrix, A::VECTOR_TYPE_MAT4, ONE_FOR_ALL);
        params->m_WorldPosition = Source(&sources->m_WorldPosition, A::VECTOR_TYPE_VEC3, 1);
        params->m_LocalPosition = Source(&sources->m_LocalPosition, A::VECTOR_TYPE_VEC3, 1);
        params->m_Normal = Source(&sources->m_Normal, A::VECTOR_TYPE_VEC3, 1);
        params->m_Tangent = Source(&sources->m_Tangent, A::VECTOR_TYPE_VEC4, 1);
        params->m_Color = Source(&sources->m_Color, A::VECTOR_TYPE_VEC4, 1);
        params->m_TexCoords = Source(sources->m_TexCoords, A::VECTOR_TYPE_VEC2, (uint8_t)texcoord_count);
        params->m_TextureTransform2D = Source(&sources->m_TextureTransform, A::VECTOR_TYPE_MAT3, ONE_FOR_ALL);
        params->m_MorphTargetWeights = Source(&sources->m_MorphWeights, data.m_MorphWeightsVectorType, ONE_FOR_ALL);
    }

    // One vertex per index through the attribute list. A mesh without
    // indices is written vertex by vertex, as GenerateVertexData does.
    static uint8_t* WriteVertexAttributes(const qeRigYDF::Mesh* mesh, const qeGraphics::WriteAttributeParams& params, uint8_t* write_ptr)
    {
        uint32_t n = mesh->m_Positions.m_Count / 3;
        // Without indices the writer fills the caller's buffer directly, and its return value is
        // passed on as the new end.
        if (mesh->m_Indices.m_Count == 0)
            return qeGraphics::FillVertexAttributeData(write_ptr, 0, n, params);
        uint32_t stride = 0;
        const qeGraphics::VertexAttributeInfos& infos = *params.m_VertexAttributeInfos;
        for (uint32_t a = 0; a < infos.m_NumInfos; ++a)
        {
            const qeGraphics::VertexAttribute& attribute = infos.m_Infos[a];
            // Only attributes of the step function being written take up space in a vertex. A
            // float vec3 position and a float vec2 texture coordinate give 3 * 4 + 2 * 4 = 20
            // bytes; a per-instance matrix in the same list adds nothing. This sum has to agree
            // with the writer's own advance, or the indexed copy would start in the middle of a
            // vertex.
            if (attribute.m_StepFunction == params.m_StepFunction)
                stride += qeGraphics::GetVectorTypeComponentCount(attribute.m_VectorType) * qeGraphics::GetDataTypeSize(attribute.m_DataType);
        }
        uint8_t* vertices = VertexScratch((uint64_t)n * stride);
        if (!vertices)
            return write_ptr;
        // Each distinct vertex is converted once here, and the indexed copy then moves finished
        // bytes only.
        qeGraphics::FillVertexAttributeData(vertices, 0, n, params);
        return CopyIndexedVertices(mesh, vertices, stride, write_ptr);
    }

    uint8_t* GenerateVertexDataFromAttributes(HRigContext context, HRigInstance instance, const qeRigYDF::Mesh* mesh,
                                              const qeVMath::Matrix4& world_matrix, const qeVMath::Matrix4& normal_matrix,
                                              const qeGraphics::VertexAttributeInfos& attributes, uint32_t vertex_stride, uint8_t* write_ptr)
    {
        (void)vertex_stride;
        if (!HasSelectedModel(instance) || !mesh)
            return write_ptr;
        // The flags decide which scratch arrays are filled; streams that were not asked for stay
        // null.
        uint32_t flags = GetAttributeFlags(attributes);
        uint32_t n = mesh->m_Positions.m_Count / 3;
        // Normals and tangents are skinned only when positions are asked for;
        // the matrices are made with them.
        context->m_ScratchSkinningMatrices.SetSize(0);
        // A count of zero makes the skinning helpers fall back to the mesh's own normals and
        // tangents.
        uint32_t matrix_count = 0;
        float* world_positions = 0;
        float* local_positions = 0;
        if (flags & (ATTRIBUTE_FLAG_WORLD_POSITION | ATTRIBUTE_FLAG_LOCAL_POSITION))
        {
            // The matrices come first, since sizing their array may move it; its address is taken
            // only afterwards, in the call below.
            matrix_count = ComputeVertexSkinningMatrices(context, instance);
            if (flags & ATTRIBUTE_FLAG_WORLD_POSITION)
                world_positions = Scratch(context->m_ScratchWorldPositions, n);
            if (flags & ATTRIBUTE_FLAG_LOCAL_POSITION)
                local_positions = Scratch(context->m_ScratchLocalPositions, n);
            SkinPositions(mesh, world_matrix, context->m_ScratchSkinningMatrices.Begin(), matrix_count, world_positions, local_positions);
        }
        float* normals = 0;
        float* tangents = 0;
        if ((flags & ATTRIBUTE_FLAG_NORMAL) && mesh->m_Normals.m_Count > 0)
        {
            // Tangents are made along with the normals, and for a mesh without tangents they are
            // zeros. The matrix for both is derived from world_matrix; the caller's normal_matrix
            // is used only as the value of the normal matrix attribute.
            normals = Scratch(context->m_ScratchNormals, n);
            tangents = Scratch(context->m_ScratchTangents, n);
            SkinNormalsAndTangents(mesh, SkinningNormalMatrix(world_matrix), context->m_ScratchSkinningMatrices.Begin(), matrix_count, normals,
                                   tangents);
        }
        // The sets are packed from the front, so a mesh with only the second one supplies it as
        // set 0. RigModelVertex differs in this: there the second set keeps its own field.
        const float* texcoords[2];
        uint32_t texcoord_count = 0;
        if (mesh->m_Texcoord0.m_Count > 0)
            texcoords[texcoord_count++] = mesh->m_Texcoord0.m_Elements;
        if (mesh->m_Texcoord1.m_Count > 0)
            texcoords[texcoord_count++] = mesh->m_Texcoord1.m_Elements;
        AttributeWriteData data;
        // Clearing first leaves the morph weights pointer null, as this path has no weights to
        // supply.
        memset(&data, 0, sizeof(data));
        data.m_WorldMatrix = &world_matrix;
        data.m_NormalMatrix = &normal_matrix;
        data.m_WorldPositions = world_positions;
        data.m_LocalPositions = local_positions;
        data.m_Normals = normals;
        data.m_Tangents = tangents;
        data.m_Colors = mesh->m_Colors.m_Count > 0 ? mesh->m_Colors.m_Elements : 0;
        data.m_TextureTransform = IDENTITY_3X3;
        data.m_MorphWeightsVectorType = qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4;
        data.m_TexCoords = texcoords;
        data.m_TexCoordCount = texcoord_count;
        qeGraphics::WriteAttributeParams params;
        AttributeWriteSources sources;
        // The sources live on this stack frame and params refers to them, so the write has to
        // finish before returning.
        FillAttributeWriteParams(&params, &sources, &attributes, qeGraphics::VERTEX_STEP_FUNCTION_VERTEX, data);
        return WriteVertexAttributes(mesh, params, write_ptr);
    }

    // Adds up the position triples of the selected models' meshes. A vertex counts once, no matter
    // how many indices name it.
    uint32_t GetVertexCount(HRigInstance instance)
    {
        if (!HasSelectedModel(instance) || !instance->m_MeshSet)
            return 0;
        uint32_t count = 0;
        const qeRigYDF::MeshSet* mesh_set = instance->m_MeshSet;
        for (uint32_t m = 0; m < mesh_set->m_Models.m_Count; ++m)
        {
            const qeRigYDF::Model& model = mesh_set->m_Models[m];
            // The loop goes on after a match, so all models that share the selected id are
            // counted, and an id of 0 takes in the whole mesh set.
            if (instance->m_ModelId != 0 && model.m_Id != instance->m_ModelId)
                continue;
            for (uint32_t i = 0; i < model.m_Meshes.m_Count; ++i)
                count += model.m_Meshes[i].m_Positions.m_Count / 3;
        }
        return count;
    }
}
