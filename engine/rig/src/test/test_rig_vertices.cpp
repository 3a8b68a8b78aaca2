// Vertex generation of rig instances over a 3-vertex mesh on the two-bone
// fixture skeleton, posed by hand: "root" stays at the origin, "child" is
// turned a quarter turn about z around its joint at (1, 0, 0). The world
// matrix scales by 2 and moves by (10, 0, 0), so world positions are
// 2 x skinned + (10, 0, 0) and normals are halved by the normal matrix.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/rig/rig_vertices.h>

#include "../rig/rig_private.h"
#include "rig_fixture.h"

namespace
{
    using qeRigTest::MakeRepeated;

    struct V3
    {
        float x, y, z;
    };

    // Skinned by the pose above: v0 on root; v1 weights (1, 0, 0.5, 0.5) so
    // child alone; v2 half root, half child.
    const V3 SKINNED[3] = {{0, 0, 0}, {1, 1, 0}, {0.5f, 1.5f, 0}};
    // Normals and tangents turn with the bones but ignore their translation. Every mesh normal is
    // (1, 0, 0): v0 keeps it, v1 gets the quarter turn to (0, 1, 0), and v2 averages the two to
    // (0.5, 0.5, 0). That mean is shorter than 1 because the blend is not renormalised.
    const V3 SKINNED_NORMALS[3] = {{1, 0, 0}, {0, 1, 0}, {0.5f, 0.5f, 0}};
    // The mesh tangent is (0, 1, 0), which the child's quarter turn takes to (-1, 0, 0); v2 is
    // again the plain mean of both. The w component is left out here and checked separately.
    const V3 SKINNED_TANGENTS[3] = {{0, 1, 0}, {-1, 0, 0}, {-0.5f, 0.5f, 0}};
    // The unskinned positions, a copy of the fixture's m_Positions for the case where no bone
    // applies. Change both together, and SKINNED with them.
    const V3 POSITIONS[3] = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}};

    // Applies m_World by hand, so it must follow any change to the matrix built in SetUp. Skinned
    // v2 at (0.5, 1.5, 0) lands on (11, 3, 0).
    V3 World(const V3& p)
    {
        return {2 * p.x + 10, 2 * p.y, 2 * p.z};
    }

    // The inverse transpose of a uniform scale by 2 scales by 1/2, and the translation has no
    // effect on directions. The expected result keeps that length, so a unit normal (1, 0, 0)
    // comes out as (0.5, 0, 0) and is not normalised again.
    V3 Halved(const V3& n)
    {
        return {n.x / 2, n.y / 2, n.z / 2};
    }

    // Holds the mesh data as members so that the arrays live as long as the mesh that is filled
    // from them in SetUp. Tests switch a stream off by setting its count to 0 through Mesh(), then
    // generate vertices from an instance made by Posed(). GoogleTest builds a new fixture for each
    // test, so such edits do not reach the next one.
    class RigVerticesTest : public qeRigTest::RigContextFixture
    {
    protected:
        std::vector<float>    m_Positions = {0, 0, 0, 2, 0, 0, 2, 2, 0};
        std::vector<float>    m_Normals = {1, 0, 0, 1, 0, 0, 1, 0, 0};
        // Four floats per vertex. The w of -1 differs from the default 0 and from OWN_TANGENT's 1,
        // so a test can tell where a written w came from.
        std::vector<float>    m_Tangents = {0, 1, 0, -1, 0, 1, 0, -1, 0, 1, 0, -1};
        std::vector<float>    m_Colors = {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1};
        std::vector<float>    m_TexCoords = {0, 0, 1, 0, 1, 1};
        // Four weights per vertex, paired by position with m_Bones. The third and fourth weights
        // of v1 follow a zero weight and must not count: they name root, and adding them would
        // move v1 from (1, 1, 0) to (3, 1, 0).
        std::vector<float>    m_Weights = {1, 0, 0, 0, 1, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0};
        // Bone 0 is "root" and bone 1 is "child". Slots with no influence hold 0, which is a valid
        // bone, so only the weights tell that they are unused.
        std::vector<uint32_t> m_Bones = {0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0};
        // Six 16-bit little-endian indices: 0, 1, 2, 2, 1, 0. The explicit length of 12 is needed
        // because the bytes contain zeros, and a string built from the literal alone would end at
        // the first one. ORDER repeats the same sequence.
        std::string           m_Indices = std::string("\x00\x00\x01\x00\x02\x00\x02\x00\x01\x00\x00\x00", 12);
        qeVMath::Matrix4      m_World;

        void SetUp() override
        {
            qeRigTest::RigContextFixture::SetUp();
            qeRigYDF::Mesh& mesh = Mesh();
            mesh.m_Positions = MakeRepeated(m_Positions);
            mesh.m_Normals = MakeRepeated(m_Normals);
            mesh.m_Tangents = MakeRepeated(m_Tangents);
            mesh.m_Colors = MakeRepeated(m_Colors);
            mesh.m_Texcoord0 = MakeRepeated(m_TexCoords);
            mesh.m_Weights = MakeRepeated(m_Weights);
            mesh.m_BoneIndices = MakeRepeated(m_Bones);
            // The mesh points straight into the string's buffer, so m_Indices must not be
            // reassigned or resized after this.
            mesh.m_Indices.m_Data = (uint8_t*)&m_Indices[0];
            // The count is in bytes, not indices: 12 bytes make 6 indices.
            mesh.m_Indices.m_Count = (uint32_t)m_Indices.size();
            // Called once the mesh is filled and before Posed() asks for the create parameters.
            m_Data.Finish();
            // The arguments are the matrix columns, so the translation (10, 0, 0) sits in the last
            // one.
            m_World = qeVMath::Matrix4(qeVMath::Vector4(2, 0, 0, 0), qeVMath::Vector4(0, 2, 0, 0), qeVMath::Vector4(0, 0, 2, 0),
                                       qeVMath::Vector4(10, 0, 0, 1));
        }

        // Returns a reference to the mesh itself, so a changed count is seen by the next generate
        // call that is given &Mesh().
        qeRigYDF::Mesh& Mesh() { return m_Data.m_Meshes.front()[0]; }

        // An instance in the hand-made pose.
        qeRig::HRigInstance Posed(bool skeleton = true)
        {
            qeRig::InstanceCreateParams params = m_Data.Params();
            if (!skeleton)
            {
                // Only the local copy of the parameters loses its skeleton and bind pose; m_Data
                // stays whole for the next instance.
                params.m_Skeleton = 0;
                params.m_BindPose = 0;
            }
            qeRig::HRigInstance instance = Create(params);
            qeArray<qeRig::BonePose>& pose = qeRig::GetPose(instance);
            // An instance created without a skeleton does not have the two bones, so writing to
            // them has to be skipped.
            if (pose.Size() == 2)
            {
                // Model-space transforms are written directly and the local ones stay as they
                // were. The tests here therefore generate vertices without calling Update, which
                // would evaluate the pose again.
                pose[0].m_World = qeVMath::Transform();
                // A quaternion takes half the angle: 0.7853982 is a quarter of pi, which gives a
                // turn of 90 degrees.
                pose[1].m_World = qeVMath::Transform(qeVMath::Vector3(1, 0, 0), qeVMath::Quat(0, 0, sinf(0.7853982f), cosf(0.7853982f)),
                                                     qeVMath::Vector3(1.0f));
            }
            return instance;
        }
    };

    // Compares three components only, so callers check a tangent's w themselves. The vertex number
    // serves the failure message and is the mesh vertex, not the position in the output.
    void ExpectNear(const V3& expected, const float* actual, const char* what, uint32_t vertex)
    {
        EXPECT_NEAR(expected.x, actual[0], 1e-5f) << what << " of vertex " << vertex;
        EXPECT_NEAR(expected.y, actual[1], 1e-5f) << what << " of vertex " << vertex;
        EXPECT_NEAR(expected.z, actual[2], 1e-5f) << what << " of vertex " << vertex;
    }

    // The mesh vertex behind each output vertex, matching the bytes in m_Indices. The second
    // triangle runs backwards, so output that simply repeated the vertices in mesh order would not
    // match.
    const uint32_t ORDER[6] = {0, 1, 2, 2, 1, 0};

    // The fixed vertex, one per index: skinned, moved into world space,
    // with the mesh's colours and texture coordinates.
    TEST_F(RigVerticesTest, ModelVerticesAreSkinnedOnePerIndex)
    {
        qeRig::HRigInstance instance = Posed();
        // Room for one vertex more than the six expected, so a writer that goes one too far still
        // lands inside the buffer and is caught by the check on the end pointer.
        std::vector<qeRig::RigModelVertex> out(7);
        uint8_t* begin = (uint8_t*)out.data();
        uint8_t* end = qeRig::GenerateVertexData(m_Context, instance, &Mesh(), m_World, begin);
        // A vertex takes 72 bytes: position 12, normal 12, tangent 16, colour 16 and two texture
        // coordinate sets of 8. The assert stops the test before vertices are read at the wrong
        // places.
        ASSERT_EQ(begin + 6 * 72, end);
        for (uint32_t i = 0; i < 6; ++i)
        {
            uint32_t v = ORDER[i];
            const qeRig::RigModelVertex& vertex = out[i];
            ExpectNear(World(SKINNED[v]), vertex.m_Position, "position", v);
            ExpectNear(Halved(SKINNED_NORMALS[v]), vertex.m_Normal, "normal", v);
            ExpectNear(Halved(SKINNED_TANGENTS[v]), vertex.m_Tangent, "tangent", v);
            // The normal matrix must leave w alone: it stays -1 and does not become -0.5.
            EXPECT_EQ(-1.0f, vertex.m_Tangent[3]);
            // Colours and texture coordinates are passed through without arithmetic, so they can
            // be compared byte for byte.
            EXPECT_EQ(0, memcmp(vertex.m_Color, &m_Colors[v * 4], 16)) << v;
            EXPECT_EQ(0, memcmp(vertex.m_TexCoord0, &m_TexCoords[v * 2], 8)) << v;
            // SetUp gives the mesh no second texture coordinate set, so zero is expected.
            EXPECT_EQ(0.0f, vertex.m_TexCoord1[0]);
        }
    }

    // What the fixed vertex takes when the data is missing.
    TEST_F(RigVerticesTest, ModelVerticesFillWhatIsMissing)
    {
        struct Case
        {
            const char* m_What;
            bool        m_Skeleton;
            bool        m_Streams;   // normals, colours, texture coordinates
            bool        m_Indices;
        };
        const Case cases[] = {
            {"no skeleton bones: moved by the world matrix only", false, true, true},
            {"no normals, colours or texture coordinates", true, false, true},
            {"no indices: one vertex per vertex", true, true, false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_What);
            // Copies the mesh's pointers and counts, so that each case starts from the full mesh
            // after the restore at the end of the loop.
            qeRigYDF::Mesh saved = Mesh();
            if (!c.m_Streams)
            {
                // A count of 0 is what makes a stream missing; its data pointer may stay. Tangents
                // go together with the normals.
                Mesh().m_Normals.m_Count = Mesh().m_Tangents.m_Count = Mesh().m_Colors.m_Count = Mesh().m_Texcoord0.m_Count = 0;
            }
            if (!c.m_Indices)
                Mesh().m_Indices.m_Count = 0;
            qeRig::HRigInstance instance = Posed(c.m_Skeleton);
            std::vector<qeRig::RigModelVertex> out(6);
            uint8_t* end = qeRig::GenerateVertexData(m_Context, instance, &Mesh(), m_World, (uint8_t*)out.data());
            // With indices there is one output vertex per index, 6 in all; without them one per
            // mesh vertex, 3.
            uint32_t count = c.m_Indices ? 6 : 3;
            EXPECT_EQ((uint8_t*)out.data() + count * 72, end);
            for (uint32_t i = 0; i < count; ++i)
            {
                uint32_t v = c.m_Indices ? ORDER[i] : i;
                const qeRig::RigModelVertex& vertex = out[i];
                // Without bones the raw position goes through the world matrix: v1 at (2, 0, 0)
                // becomes (14, 0, 0), whereas the posed skeleton gives (12, 2, 0).
                ExpectNear(World(c.m_Skeleton ? SKINNED[v] : POSITIONS[v]), vertex.m_Position, "position", v);
                if (c.m_Streams)
                    continue;
                // A missing colour falls back to opaque white, while the other missing streams
                // fall back to zeros, the tangent's w included.
                const float white[4] = {1, 1, 1, 1};
                const float zeros[4] = {0, 0, 0, 0};
                EXPECT_EQ(0, memcmp(white, vertex.m_Color, 16));
                EXPECT_EQ(0, memcmp(zeros, vertex.m_TexCoord0, 8));
                EXPECT_EQ(0, memcmp(zeros, vertex.m_Normal, 12));
                EXPECT_EQ(0, memcmp(zeros, vertex.m_Tangent, 16));
            }
            Mesh() = saved;
            Destroy(instance);
        }
    }

    // Without a selected model nothing is written.
    TEST_F(RigVerticesTest, AnInstanceWithoutASelectedModelWritesNothing)
    {
        qeRig::HRigInstance instance = Posed();
        // Counts the mesh's 3 vertices, not its 6 indices.
        EXPECT_EQ(3u, qeRig::GetVertexCount(instance));
        // Selecting an unknown model fails and also drops the model selected before, which is how
        // the test gets an instance without one.
        EXPECT_EQ(qeRig::RESULT_ERROR, qeRig::SetModel(instance, qeHashString64("nobody")));
        EXPECT_EQ(0u, qeRig::GetVertexCount(instance));
        uint8_t out[72];
        // A fill pattern that shows any stray write in the loop at the end. Returning the
        // unchanged output pointer is the other half of writing nothing.
        memset(out, 0xab, sizeof(out));
        qeGraphics::VertexAttributeInfos none = {0, 0, 4, sizeof(qeGraphics::VertexAttributeInfos)};
        EXPECT_EQ(out, qeRig::GenerateVertexData(m_Context, instance, &Mesh(), m_World, out));
        EXPECT_EQ(out, qeRig::GenerateVertexDataFromAttributes(m_Context, instance, &Mesh(), m_World, m_World, none, 4, out));
        // A fresh instance has its model selected, so here the null mesh alone is what stops the
        // writing.
        EXPECT_EQ(out, qeRig::GenerateVertexData(m_Context, Posed(), 0, m_World, out));
        for (uint8_t b : out)
            ASSERT_EQ(0xab, b);
    }

    // Builds a float attribute whose name hash is simply its semantic, which keeps names distinct
    // within a list that uses each semantic once. The values pointer is stored as given, so the
    // array must outlive the attribute.
    qeGraphics::VertexAttribute Attribute(uint32_t semantic, uint32_t vector_type, uint32_t space = qeGraphics::COORDINATE_SPACE_DEFAULT,
                                          const float* values = 0)
    {
        qeGraphics::VertexAttribute a;
        memset(&a, 0, sizeof(a));
        a.m_NameHash = semantic;
        a.m_SemanticType = semantic;
        a.m_DataType = qeGraphics::VertexAttribute::DATA_TYPE_FLOAT;
        a.m_VectorType = vector_type;
        a.m_CoordinateSpace = space;
        a.m_Values = values;
        a.m_ValueVectorType = values ? vector_type : 0;
        a.m_ElementCount = qeGraphics::GetVectorTypeComponentCount(vector_type);
        return a;
    }

    // The attribute writer: what each attribute list gets from the rig.
    TEST_F(RigVerticesTest, AttributeVerticesTakeWhatTheirListAsksFor)
    {
        typedef qeGraphics::VertexAttribute A;
        // Values that skinning cannot produce from this mesh, with w of 1 against the mesh's -1,
        // so the source of a written tangent is clear.
        static const float OWN_TANGENT[4] = {7, 8, 9, 1};
        const A world_position = Attribute(qeGraphics::SEMANTIC_TYPE_POSITION, A::VECTOR_TYPE_VEC3, qeGraphics::COORDINATE_SPACE_WORLD);
        const A local_position = Attribute(qeGraphics::SEMANTIC_TYPE_POSITION, A::VECTOR_TYPE_VEC3, qeGraphics::COORDINATE_SPACE_LOCAL);
        const A normal = Attribute(qeGraphics::SEMANTIC_TYPE_NORMAL, A::VECTOR_TYPE_VEC3);
        const A tangent = Attribute(qeGraphics::SEMANTIC_TYPE_TANGENT, A::VECTOR_TYPE_VEC4, 0, OWN_TANGENT);
        enum Expect
        {
            SKINNED_WORLD,    // World(SKINNED)
            SKINNED_LOCAL,    // SKINNED
            SKINNED_NORMAL,   // Halved(SKINNED_NORMALS)
            PLAIN_NORMAL,     // Halved(mesh normal)
            OWN_VALUES,       // OWN_TANGENT
            SKINNED_TANGENT,  // Halved(SKINNED_TANGENTS), w
        };
        struct Case
        {
            const char*    m_What;
            std::vector<A> m_Attributes;
            // Runs parallel to m_Attributes: entry a says what attribute a of the list must
            // contain.
            std::vector<Expect> m_Expected;   // one per attribute
            // The cases fix the bits: world position 0x1, local position 0x2, normal 0x4, tangent
            // 0x8. World position, normal and tangent add up to 0xD. The flags record what the
            // list asks for, so the tangent bit is set in 0x9 even though that tangent keeps its
            // own values.
            uint32_t       m_Flags;
        };
        // The rig's tangent is written only when the list also has a normal, and normals are
        // skinned only when it has a position. The last two cases take away one of these partners
        // each.
        const Case cases[] = {
            {"world position, normal, tangent", {world_position, normal, tangent}, {SKINNED_WORLD, SKINNED_NORMAL, SKINNED_TANGENT}, 0xD},
            {"local position: skinned, not moved", {local_position}, {SKINNED_LOCAL}, 0x2},
            {"no normal: the tangent keeps its own values", {world_position, tangent}, {SKINNED_WORLD, OWN_VALUES}, 0x9},
            {"normal without a position: not skinned", {normal}, {PLAIN_NORMAL}, 0x4},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_What);
            uint32_t stride = 0;
            // Four bytes per float component: the first case has 3 + 3 + 4 components, so 40
            // bytes.
            for (const A& a : c.m_Attributes)
                stride += 4 * qeGraphics::GetVectorTypeComponentCount(a.m_VectorType);
            qeGraphics::VertexAttributeInfos infos = {c.m_Attributes.data(), (uint32_t)c.m_Attributes.size(), stride,
                                                      sizeof(qeGraphics::VertexAttributeInfos)};
            EXPECT_EQ(c.m_Flags, qeRig::GetAttributeFlags(infos));
            qeRig::HRigInstance instance = Posed();
            // One extra float at the end works as a guard: it must still be -99 after six vertices
            // are written.
            std::vector<float> out(6 * stride / 4 + 1, -99.0f);
            uint8_t* end =
                qeRig::GenerateVertexDataFromAttributes(m_Context, instance, &Mesh(), m_World, m_World, infos, stride, (uint8_t*)out.data());
            ASSERT_EQ((uint8_t*)out.data() + 6 * stride, end);
            EXPECT_EQ(-99.0f, out.back());
            for (uint32_t i = 0; i < 6; ++i)
            {
                uint32_t v = ORDER[i];
                const float* value = &out[i * stride / 4];
                for (size_t a = 0; a < c.m_Attributes.size(); ++a)
                {
                    switch (c.m_Expected[a])
                    {
                    case SKINNED_WORLD:  ExpectNear(World(SKINNED[v]), value, "world position", v); break;
                    case SKINNED_LOCAL:  ExpectNear(SKINNED[v], value, "local position", v); break;
                    case SKINNED_NORMAL: ExpectNear(Halved(SKINNED_NORMALS[v]), value, "normal", v); break;
                    // Unskinned, all three vertices share the mesh normal (1, 0, 0), halved by the
                    // normal matrix.
                    case PLAIN_NORMAL:   ExpectNear({0.5f, 0, 0}, value, "normal", v); break;
                    case OWN_VALUES:     EXPECT_EQ(0, memcmp(OWN_TANGENT, value, 16)) << v; break;
                    case SKINNED_TANGENT:
                        ExpectNear(Halved(SKINNED_TANGENTS[v]), value, "tangent", v);
                        EXPECT_EQ(-1.0f, value[3]);
                        break;
                    }
                    // Attributes lie packed in list order, so the next one starts right after this
                    // one's components.
                    value += qeGraphics::GetVectorTypeComponentCount(c.m_Attributes[a].m_VectorType);
                }
            }
            Destroy(instance);
        }
    }

    // A mesh without indices is written one vertex per vertex through the
    // attribute list too: vertex count x the list's vertex size.
    TEST_F(RigVerticesTest, AttributeWriterTakesAMeshWithoutIndices)
    {
        typedef qeGraphics::VertexAttribute A;
        const A list[] = {Attribute(qeGraphics::SEMANTIC_TYPE_POSITION, A::VECTOR_TYPE_VEC3, qeGraphics::COORDINATE_SPACE_WORLD),
                          Attribute(qeGraphics::SEMANTIC_TYPE_COLOR, A::VECTOR_TYPE_VEC4)};
        // A vertex is 28 bytes, 12 for the position and 16 for the colour, or 7 floats in the
        // checks below.
        qeGraphics::VertexAttributeInfos infos = {list, 2, 28, sizeof(qeGraphics::VertexAttributeInfos)};
        Mesh().m_Indices.m_Count = 0;
        qeRig::HRigInstance instance = Posed();
        std::vector<float> out(3 * 7 + 1, -99.0f);
        uint8_t* end = qeRig::GenerateVertexDataFromAttributes(m_Context, instance, &Mesh(), m_World, m_World, infos, 28, (uint8_t*)out.data());
        ASSERT_EQ((uint8_t*)out.data() + 3 * 28, end);
        EXPECT_EQ(-99.0f, out.back());
        for (uint32_t v = 0; v < 3; ++v)
        {
            ExpectNear(World(SKINNED[v]), &out[v * 7], "position", v);
            // The colour follows the three position floats. The attribute has no values of its
            // own, so the mesh's colours are expected.
            EXPECT_EQ(0, memcmp(&m_Colors[v * 4], &out[v * 7 + 3], 16)) << v;
        }
    }

    // The scratch arrays grow to exactly what a mesh needs and keep it.
    TEST_F(RigVerticesTest, ScratchGrowsExactlyAndNeverShrinks)
    {
        typedef qeGraphics::VertexAttribute A;
        const A list[] = {Attribute(qeGraphics::SEMANTIC_TYPE_POSITION, A::VECTOR_TYPE_VEC3, qeGraphics::COORDINATE_SPACE_WORLD),
                          Attribute(qeGraphics::SEMANTIC_TYPE_NORMAL, A::VECTOR_TYPE_VEC3)};
        qeGraphics::VertexAttributeInfos infos = {list, 2, 24, sizeof(qeGraphics::VertexAttributeInfos)};
        qeRig::HRigInstance instance = Posed();
        std::vector<qeRig::RigModelVertex> out(6);
        qeRig::GenerateVertexDataFromAttributes(m_Context, instance, &Mesh(), m_World, m_World, infos, 24, (uint8_t*)out.data());
        // Sized by the 3 mesh vertices, not the 6 indices, since a vertex is skinned once however
        // often it is indexed. The tangent array grows as well, although the list asks for no
        // tangent.
        EXPECT_EQ(3u, m_Context->m_ScratchWorldPositions.Capacity());
        EXPECT_EQ(3u, m_Context->m_ScratchNormals.Capacity());
        EXPECT_EQ(3u, m_Context->m_ScratchTangents.Capacity());
        // One matrix per bone of the skeleton.
        EXPECT_EQ(2u, m_Context->m_ScratchSkinningMatrices.Capacity());
        // Cuts the mesh down to one vertex (3 floats) and one index (2 bytes). That index is 0, so
        // it still refers to the remaining vertex.
        Mesh().m_Positions.m_Count = 3;
        Mesh().m_Indices.m_Count = 2;
        qeRig::GenerateVertexDataFromAttributes(m_Context, instance, &Mesh(), m_World, m_World, infos, 24, (uint8_t*)out.data());
        // The fixed-vertex writer runs as well, to show that neither writer gives capacity back
        // for a smaller mesh.
        qeRig::GenerateVertexData(m_Context, instance, &Mesh(), m_World, (uint8_t*)out.data());
        EXPECT_EQ(3u, m_Context->m_ScratchWorldPositions.Capacity());
        EXPECT_EQ(3u, m_Context->m_ScratchTangents.Capacity());
        EXPECT_EQ(2u, m_Context->m_ScratchSkinningMatrices.Capacity());
    }

    // Write parameters: every slot points at what it was given, with its shape.
    TEST_F(RigVerticesTest, WriteParamsSetEverySlot)
    {
        typedef qeGraphics::VertexAttribute A;
        float values[4] = {0};
        // The second set starts at a different address, so the test can tell the two pointers
        // apart.
        const float* sets[2] = {values, values + 2};
        qeRig::AttributeWriteData data;
        // Fields not assigned below stay null, which the page index check at the end relies on.
        memset(&data, 0, sizeof(data));
        data.m_WorldMatrix = &m_World;
        data.m_NormalMatrix = &m_World;
        data.m_WorldPositions = data.m_LocalPositions = data.m_Normals = data.m_Tangents = data.m_Colors = values;
        data.m_TextureTransform = values;
        data.m_MorphWeights = values;
        data.m_MorphWeightsVectorType = A::VECTOR_TYPE_SCALAR;
        data.m_TexCoords = sets;
        data.m_TexCoordCount = 2;
        qeGraphics::VertexAttributeInfos infos = {0, 0, 4, sizeof(infos)};
        qeGraphics::WriteAttributeParams params;
        qeRig::AttributeWriteSources sources;
        qeRig::FillAttributeWriteParams(&params, &sources, &infos, qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE, data);
        // The count and the constant flag share one byte. Matrices, the texture transform and
        // morph weights hold a single value for all vertices and carry the flag; per-vertex
        // streams have the bare count.
        const uint8_t one = 1 | qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT;
        struct Slot
        {
            const char*                              m_Name;
            // A reference, so each row reads the live slot inside params.
            const qeGraphics::VertexAttributeSource& m_Source;
            uint32_t                                 m_VectorType;
            uint8_t                                  m_Count;
        };
        const Slot slots[] = {
            {"world matrix", params.m_WorldMatrix, A::VECTOR_TYPE_MAT4, one},  {"normal matrix", params.m_NormalMatrix, A::VECTOR_TYPE_MAT4, one},
            {"world position", params.m_WorldPosition, A::VECTOR_TYPE_VEC3, 1}, {"local position", params.m_LocalPosition, A::VECTOR_TYPE_VEC3, 1},
            {"normal", params.m_Normal, A::VECTOR_TYPE_VEC3, 1},              {"tangent", params.m_Tangent, A::VECTOR_TYPE_VEC4, 1},
            {"color", params.m_Color, A::VECTOR_TYPE_VEC4, 1},                {"texcoords", params.m_TexCoords, A::VECTOR_TYPE_VEC2, 2},
            {"texture transform", params.m_TextureTransform2D, A::VECTOR_TYPE_MAT3, one},
            {"morph weights", params.m_MorphTargetWeights, A::VECTOR_TYPE_SCALAR, one},
        };
        for (const Slot& s : slots)
        {
            EXPECT_EQ(s.m_VectorType, s.m_Source.m_VectorType) << s.m_Name;
            EXPECT_EQ(s.m_Count, s.m_Source.m_Count) << s.m_Name;
            // Has to be an assert, because the next line reads through this pointer.
            ASSERT_NE(nullptr, s.m_Source.m_Values) << s.m_Name;
            EXPECT_NE(nullptr, s.m_Source.m_Values[0]) << s.m_Name;
        }
        EXPECT_EQ(values + 2, params.m_TexCoords.m_Values[1]);
        EXPECT_EQ((const float*)&m_World, params.m_WorldMatrix.m_Values[0]);
        EXPECT_EQ(&infos, params.m_VertexAttributeInfos);
        EXPECT_EQ((uint32_t)qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE, params.m_StepFunction);
        EXPECT_EQ(nullptr, params.m_PageIndex.m_Values);
    }
}
