// World-space skinning of one mesh of 10,000 or 100,000 vertices, each with
// four bone influences over a 32-bone chain in a bent pose, written one
// 72-byte model vertex per index (as many indices as vertices, in a
// scattered order): qeRig::GenerateVertexData against a plain loop doing the
// same linear blend skinning and writing the same vertices, and the
// attribute writer with the standard list (world position, normal, tangent,
// colour, two texture coordinate sets: the same 72 bytes). Per vertex time.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <vector>

#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/rig/rig.h>
#include <qesdk/rig/rig_vertices.h>

#include <rig_ydf.h>

namespace
{
    const uint32_t BONES = 32;

    // Mesh, instance and input data for one vertex count. The mesh points into the vectors, the
    // model at the mesh, the mesh set at the model and m_Infos at m_Attributes, so a Fixture must
    // stay where it was built, and its input vectors must not grow afterwards.
    struct Fixture
    {
        std::vector<qeRigYDF::Bone>     m_Bones;
        qeRigYDF::Skeleton              m_Skeleton;
        qeArray<qeRig::BindPoseEntry>   m_BindPose;
        qeHashTable<uint64_t, uint32_t> m_BoneIndices;
        // Flat float arrays with 3 values a vertex for positions and normals, 4 for tangents,
        // colours and weights, and 2 for texture coordinates.
        std::vector<float>              m_Positions, m_Normals, m_Tangents, m_Colors, m_TexCoords, m_Weights;
        std::vector<uint32_t>           m_BoneIds;
        std::vector<uint32_t>           m_Indices;
        qeRigYDF::Mesh                  m_Mesh;
        qeRigYDF::Model                 m_Model;
        qeRigYDF::MeshSet               m_MeshSet;
        qeRig::HRigContext              m_Context = 0;
        qeRig::HRigInstance             m_Instance = 0;
        qeVMath::Matrix4                m_World;
        std::vector<uint8_t>            m_Out;
        qeGraphics::VertexAttribute     m_Attributes[6];
        qeGraphics::VertexAttributeInfos m_Infos;

        explicit Fixture(uint32_t n)
        {
            m_Bones.resize(BONES);
            for (uint32_t i = 0; i < BONES; ++i)
            {
                qeRigYDF::Bone& bone = m_Bones[i];
                memset((void*)&bone, 0, sizeof(bone));
                // The bones form one chain, each the child of the one before; the first has no
                // parent, marked by all bits set.
                bone.m_Parent = i == 0 ? 0xFFFFFFFFu : i - 1;
                bone.m_Id = i + 1;
                bone.m_Name = "bone";
                // After the memset all three transforms need a unit rotation and unit scale, as a
                // scale of zero would collapse every vertex to a point.
                qeVmathYDF::Transform* transforms[] = {&bone.m_Local, &bone.m_World, &bone.m_InverseBindPose};
                for (qeVmathYDF::Transform* t : transforms)
                {
                    t->m_Rotation.m_W = 1.0f;
                    t->m_Scale.m_X = t->m_Scale.m_Y = t->m_Scale.m_Z = 1.0f;
                }
                // The two translations cancel: bone 5 stands at x = 5 and its inverse bind moves
                // by -5, so the unbent chain would leave vertices where they are.
                bone.m_World.m_Translation.m_X = (float)i;
                bone.m_InverseBindPose.m_Translation.m_X = -(float)i;
            }
            memset((void*)&m_Skeleton, 0, sizeof(m_Skeleton));
            m_Skeleton.m_Bones = {m_Bones.data(), BONES};
            qeRig::BuildBindPose(&m_Skeleton, &m_BindPose);
            m_BoneIndices.SetCapacity(BONES * 2 / 3, BONES);
            // Maps each bone's id to its place in the skeleton; the ids are i + 1, matching m_Id
            // above.
            for (uint32_t i = 0; i < BONES; ++i)
                m_BoneIndices.Put(i + 1, i);

            uint32_t seed = 12345;
            // A fixed seed gives all the benchmarks the same bone choices for a given size. The
            // shift drops the lowest 8 bits, which repeat soonest in this kind of generator.
            auto next = [&seed]() { seed = seed * 1664525u + 1013904223u; return seed >> 8; };
            for (uint32_t v = 0; v < n; ++v)
            {
                // Rows of 1,000 vertices: x runs from 0 to 31.968, along the length of the 32-bone
                // chain, and each further row is 0.01 higher. Vertex 2,500 is at x = 16, y = 0.02.
                float x = (float)(v % 1000) * 0.032f, y = (float)(v / 1000) * 0.01f;
                m_Positions.insert(m_Positions.end(), {x, y, 0.5f});
                m_Normals.insert(m_Normals.end(), {0.0f, 0.6f, 0.8f});
                m_Tangents.insert(m_Tangents.end(), {1.0f, 0.0f, 0.0f, 1.0f});
                m_Colors.insert(m_Colors.end(), {1.0f, 0.5f, 0.25f, 1.0f});
                m_TexCoords.insert(m_TexCoords.end(), {x, y});
                // The weights add up to 1 and none is zero, so each vertex costs four full
                // influences in the plain loop.
                m_Weights.insert(m_Weights.end(), {0.4f, 0.3f, 0.2f, 0.1f});
                for (uint32_t k = 0; k < 4; ++k)
                    m_BoneIds.push_back(next() % BONES);
                // 7919 shares no factor with 10,000 or 100,000, so each vertex is used exactly
                // once but far from its neighbours: with 10,000 vertices, indices 0, 1 and 2 give
                // vertices 0, 7919 and 5838. The 64-bit product keeps larger counts from wrapping.
                m_Indices.push_back((uint32_t)(((uint64_t)v * 7919u) % n));
            }
            memset((void*)&m_Mesh, 0, sizeof(m_Mesh));
            // The counts are numbers of floats, not of vertices: 10,000 vertices make 30,000 here,
            // which is why the plain loop divides by 3.
            m_Mesh.m_Positions = {m_Positions.data(), (uint32_t)m_Positions.size()};
            m_Mesh.m_Normals = {m_Normals.data(), (uint32_t)m_Normals.size()};
            m_Mesh.m_Tangents = {m_Tangents.data(), (uint32_t)m_Tangents.size()};
            m_Mesh.m_Colors = {m_Colors.data(), (uint32_t)m_Colors.size()};
            m_Mesh.m_Texcoord0 = {m_TexCoords.data(), (uint32_t)m_TexCoords.size()};
            m_Mesh.m_Texcoord1 = {m_TexCoords.data(), (uint32_t)m_TexCoords.size()};
            m_Mesh.m_Weights = {m_Weights.data(), (uint32_t)m_Weights.size()};
            m_Mesh.m_BoneIndices = {m_BoneIds.data(), (uint32_t)m_BoneIds.size()};
            m_Mesh.m_Indices.m_Data = (uint8_t*)m_Indices.data();
            // Index data is held as bytes, so the count is in bytes too, four for each index.
            m_Mesh.m_Indices.m_Count = (uint32_t)(m_Indices.size() * 4);
            // 32-bit indices are needed for the larger mesh, as 16 bits reach only 65,535.
            m_Mesh.m_IndicesFormat = qeRigYDF::INDEXBUFFER_FORMAT_32;
            memset((void*)&m_Model, 0, sizeof(m_Model));
            m_Model.m_Id = 1;
            m_Model.m_Meshes = {&m_Mesh, 1};
            m_Model.m_MeshIndex = 0xFFFFFFFFu;
            memset((void*)&m_MeshSet, 0, sizeof(m_MeshSet));
            m_MeshSet.m_Models = {&m_Model, 1};

            qeRig::NewContextParams params = {1};
            qeRig::NewContext(params, &m_Context);
            qeRig::InstanceCreateParams create;
            // Clears the fields that are not set below, so none reaches InstanceCreate
            // uninitialised.
            memset((void*)&create, 0, sizeof(create));
            create.m_BindPose = &m_BindPose;
            create.m_BoneIndices = &m_BoneIndices;
            create.m_Skeleton = &m_Skeleton;
            create.m_MeshSet = &m_MeshSet;
            qeRig::InstanceCreate(m_Context, create, &m_Instance);
            // Every bone bent a little about z at its joint.
            qeArray<qeRig::BonePose>& pose = qeRig::GetPose(m_Instance);
            // Written straight into the instance's pose, so it has to follow InstanceCreate. The
            // quaternion holds half the angle: bone 10 gets sin and cos of 0.1, a turn of 0.2
            // radians, at position (10, 1, 0).
            for (uint32_t i = 0; i < BONES; ++i)
                pose[i].m_World = qeVMath::Transform(qeVMath::Vector3((float)i, 0.1f * (float)i, 0.0f),
                                                     qeVMath::Quat(0, 0, sinf(0.01f * (float)i), cosf(0.01f * (float)i)), qeVMath::Vector3(1.0f));
            // The arguments are columns: a quarter turn about x followed by a move of (3, 4, 5).
            // The point (0, 1, 0) goes to (3, 4, 4).
            m_World = qeVMath::Matrix4(qeVMath::Vector4(1, 0, 0, 0), qeVMath::Vector4(0, 0, -1, 0), qeVMath::Vector4(0, 1, 0, 0),
                                       qeVMath::Vector4(3, 4, 5, 1));
            // 72 bytes for each index, and there are as many indices as vertices; 64 bytes are
            // spare at the end.
            m_Out.resize((size_t)n * 72 + 64);

            typedef qeGraphics::VertexAttribute A;
            const uint32_t semantics[6] = {qeGraphics::SEMANTIC_TYPE_POSITION, qeGraphics::SEMANTIC_TYPE_NORMAL,
                                           qeGraphics::SEMANTIC_TYPE_TANGENT,  qeGraphics::SEMANTIC_TYPE_COLOR,
                                           qeGraphics::SEMANTIC_TYPE_TEXCOORD, qeGraphics::SEMANTIC_TYPE_TEXCOORD};
            // These add up to 3 + 3 + 4 + 4 + 2 + 2 = 18 floats, the 72 bytes given as the stride
            // in m_Infos.
            const uint32_t shapes[6] = {A::VECTOR_TYPE_VEC3, A::VECTOR_TYPE_VEC3, A::VECTOR_TYPE_VEC4,
                                        A::VECTOR_TYPE_VEC4, A::VECTOR_TYPE_VEC2, A::VECTOR_TYPE_VEC2};
            memset(m_Attributes, 0, sizeof(m_Attributes));
            for (uint32_t i = 0; i < 6; ++i)
            {
                m_Attributes[i].m_NameHash = i + 1;
                m_Attributes[i].m_SemanticType = semantics[i];
                m_Attributes[i].m_DataType = A::DATA_TYPE_FLOAT;
                m_Attributes[i].m_VectorType = shapes[i];
                m_Attributes[i].m_ElementCount = qeGraphics::GetVectorTypeComponentCount(shapes[i]);
                m_Attributes[i].m_CoordinateSpace = i == 0 ? qeGraphics::COORDINATE_SPACE_WORLD : qeGraphics::COORDINATE_SPACE_DEFAULT;
            }
            m_Infos = {m_Attributes, 6, 72, sizeof(m_Infos)};
        }

        // The instance is destroyed first, as that call still needs its context.
        ~Fixture()
        {
            qeRig::InstanceDestroy(m_Context, m_Instance);
            qeRig::DeleteContext(m_Context);
        }
    };

    // The plain alternative: skinning matrices from the pose, each vertex
    // skinned into scratch arrays and moved into world space, then one
    // 72-byte vertex written per index.
    struct PlainSkinner
    {
        // The scratch arrays outlive a run, so with an unchanged mesh only the first run allocates
        // and the later ones reuse the memory.
        std::vector<qeVMath::Matrix4> m_Matrices;
        std::vector<float>            m_Positions, m_Normals, m_Tangents;

        void Run(Fixture& f)
        {
            const qeArray<qeRig::BonePose>& pose = qeRig::GetPose(f.m_Instance);
            m_Matrices.resize(pose.Size());
            // The right-hand factor applies first: the inverse bind takes a vertex into the bone's
            // own space, then the pose carries it to where the bent bone is. Computing this once
            // per bone spares a matrix product for each influence.
            for (uint32_t i = 0; i < pose.Size(); ++i)
                m_Matrices[i] = qeVMath::MakeMatrix4FromTransform(pose[i].m_World) * f.m_BindPose[i].m_InverseBindMatrix;
            const qeRigYDF::Mesh& mesh = f.m_Mesh;
            uint32_t n = mesh.m_Positions.m_Count / 3;
            m_Positions.resize(n * 3);
            m_Normals.resize(n * 3);
            m_Tangents.resize(n * 4);
            // The inverse transpose keeps normals perpendicular to surfaces under uneven scale;
            // for the rotation used here it turns directions just as m_World does. Its translation
            // ends up in the bottom row, which affects only w, and w is not read.
            qeVMath::Matrix4 normal_matrix = qeVMath::TransposeMatrix4(qeVMath::InvertMatrix4(f.m_World));
            for (uint32_t v = 0; v < n; ++v)
            {
                const float* p = &mesh.m_Positions[v * 3];
                const float* nv = &mesh.m_Normals[v * 3];
                const float* tv = &mesh.m_Tangents[v * 4];
                qeVMath::Vector4 sp(0, 0, 0, 0), sn(0, 0, 0, 0), st(0, 0, 0, 0);
                for (uint32_t k = 0; k < 4; ++k)
                {
                    float w = mesh.m_Weights[v * 4 + k];
                    // The first zero weight ends the list, so influences have to be packed to the
                    // front: weights of 0.5, 0, 0.5 would lose the third.
                    if (w == 0.0f)
                        break;
                    // The bone id indexes the matrices without a check, so it must be below the
                    // pose's size; the fixture ensures that by taking ids modulo BONES.
                    const qeVMath::Matrix4& m = m_Matrices[mesh.m_BoneIndices[v * 4 + k]];
                    // A w of 1 lets the matrix's translation act on the position, while the 0 in
                    // the next two lines leaves directions rotated and scaled but not moved.
                    sp = sp + (m * qeVMath::Vector4(p[0], p[1], p[2], 1.0f)) * w;
                    sn = sn + (m * qeVMath::Vector4(nv[0], nv[1], nv[2], 0.0f)) * w;
                    st = st + (m * qeVMath::Vector4(tv[0], tv[1], tv[2], 0.0f)) * w;
                }
                // w is set to exactly 1 instead of using the blended value, so rounding in the sum
                // of weights cannot scale the world translation.
                qeVMath::Vector4 wp = f.m_World * qeVMath::Vector4(sp.x, sp.y, sp.z, 1.0f);
                qeVMath::Vector4 wn = normal_matrix * qeVMath::Vector4(sn.x, sn.y, sn.z, 0.0f);
                qeVMath::Vector4 wt = normal_matrix * qeVMath::Vector4(st.x, st.y, st.z, 0.0f);
                float* po = &m_Positions[v * 3];
                po[0] = wp.x, po[1] = wp.y, po[2] = wp.z;
                float* no = &m_Normals[v * 3];
                no[0] = wn.x, no[1] = wn.y, no[2] = wn.z;
                float* to = &m_Tangents[v * 4];
                // The tangent's fourth component is copied from the mesh, as it is not part of the
                // direction and must not be blended or transformed.
                to[0] = wt.x, to[1] = wt.y, to[2] = wt.z, to[3] = tv[3];
            }
            uint8_t* out = f.m_Out.data();
            const uint32_t* indices = (const uint32_t*)mesh.m_Indices.m_Data;
            uint32_t count = mesh.m_Indices.m_Count / 4;
            for (uint32_t i = 0; i < count; ++i)
            {
                // Skinning was done once per vertex above, so this pass only gathers. Positions,
                // normals and tangents come from the scratch arrays; colours and texture
                // coordinates come unchanged from the mesh.
                uint32_t v = indices[i];
                qeRig::RigModelVertex vertex;
                memcpy(vertex.m_Position, &m_Positions[v * 3], 12);
                memcpy(vertex.m_Normal, &m_Normals[v * 3], 12);
                memcpy(vertex.m_Tangent, &m_Tangents[v * 4], 16);
                memcpy(vertex.m_Color, &mesh.m_Colors[v * 4], 16);
                memcpy(vertex.m_TexCoord0, &mesh.m_Texcoord0[v * 2], 8);
                memcpy(vertex.m_TexCoord1, &mesh.m_Texcoord1[v * 2], 8);
                // The vertex is put together in a local and copied as bytes, so the output pointer
                // needs no particular alignment.
                memcpy(out, &vertex, sizeof(vertex));
                out += sizeof(vertex);
            }
        }
    };

    void BM_RigGenerateVertexData(benchmark::State& state)
    {
        // Building the mesh and the instance happens before the loop and is not timed.
        Fixture f((uint32_t)state.range(0));
        for (auto _ : state)
        {
            uint8_t* end = qeRig::GenerateVertexData(f.m_Context, f.m_Instance, &f.m_Mesh, f.m_World, f.m_Out.data());
            benchmark::DoNotOptimize(end);
            // Makes the compiler treat the written vertices as observable, so the stores cannot be
            // dropped although nothing here reads them.
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

    void BM_PlainSkinningLoop(benchmark::State& state)
    {
        Fixture f((uint32_t)state.range(0));
        PlainSkinner plain;
        for (auto _ : state)
        {
            // Includes rebuilding the bone matrices from the pose each time, so the cost per
            // vertex contains a small fixed part spread over the mesh.
            plain.Run(f);
            benchmark::DoNotOptimize(f.m_Out.data());
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

    void BM_RigGenerateVertexDataFromAttributes(benchmark::State& state)
    {
        Fixture f((uint32_t)state.range(0));
        for (auto _ : state)
        {
            // The same matrix is passed for both matrix arguments, and 72 is the size of one
            // vertex, equal to the stride in m_Infos.
            uint8_t* end = qeRig::GenerateVertexDataFromAttributes(f.m_Context, f.m_Instance, &f.m_Mesh, f.m_World, f.m_World, f.m_Infos, 72,
                                                                   f.m_Out.data());
            benchmark::DoNotOptimize(end);
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }
}

// The argument reaches the function as state.range(0) and is both the vertex count and the items
// per iteration, so the item rates of the two sizes can be compared.
BENCHMARK(BM_PlainSkinningLoop)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RigGenerateVertexData)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RigGenerateVertexDataFromAttributes)->Arg(10000)->Arg(100000);
