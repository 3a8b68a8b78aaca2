// Vertex stream declarations, the adapter-independent vertex declaration
// functions and the vertex attribute writer.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <qesdk/graphics/graphics.h>
#include <qesdk/ylib/hash.h>
#include "graphics/graphics_vertices_private.h"

#include <graphics_ydf.h>
#include <qesdk/ydf/ydf.h>

using namespace qeGraphics;

// Checks the CPU side of vertex handling: storing numbers in a data type, building and hashing
// stream declarations, and packing vertices into bytes. The packing tests follow one path, in
// which MakeAttribute describes the layout, Source wraps pointers to the values, and Writer passes
// both to FillVertexAttributeData and returns the bytes written. The last test encodes small
// messages by hand, loads them through YDF and reads their values with GetAttributeInfoValues.
// Throughout, numbers are clamped and truncated to the target type and are not scaled, not even
// for normalized data.
typedef VertexAttribute VA;

// ------------------------------------------------------------------
// Value conversion

TEST(GraphicsVertices, StoreFloatClampsAndTruncates)
{
    struct Case { float value; uint32_t type; double expected; };
    const Case cases[] = {
        { 300.0f,  VA::DATA_TYPE_UNSIGNED_BYTE,  255 },
        { -4.0f,   VA::DATA_TYPE_UNSIGNED_BYTE,  0 },
        { 1.0f,    VA::DATA_TYPE_UNSIGNED_BYTE,  1 },     // no scaling for normalized data
        { 2.9f,    VA::DATA_TYPE_UNSIGNED_BYTE,  2 },
        { -1.5f,   VA::DATA_TYPE_SHORT,          -1 },
        { -200.0f, VA::DATA_TYPE_BYTE,           -128 },
        { 200.0f,  VA::DATA_TYPE_BYTE,           127 },
        { 70000.f, VA::DATA_TYPE_UNSIGNED_SHORT, 65535 },
        { -70000.f,VA::DATA_TYPE_SHORT,          -32768 },
        { 1e10f,   VA::DATA_TYPE_INT,            2147483647.0 },
        { -1e10f,  VA::DATA_TYPE_INT,            -2147483648.0 },
        { 1e10f,   VA::DATA_TYPE_UNSIGNED_INT,   4294967295.0 },
        { -5.0f,   VA::DATA_TYPE_UNSIGNED_INT,   0 },
        { -2.75f,  VA::DATA_TYPE_FLOAT,          -2.75 },
        { NAN,     VA::DATA_TYPE_INT,            0 },
    };
    // A case runs both ways: the value is stored, read back through the native type, and then
    // loaded again as a float.
    for (const Case& c : cases)
    {
        uint8_t buffer[8] = {};
        uint8_t* end = StoreFloatAsDataType(buffer, c.value, c.type);
        // The returned pointer lies just past the stored value, which lets a caller write values
        // one after another.
        ASSERT_EQ(buffer + GetDataTypeSize(c.type), end) << c.value << " as " << c.type;
        // A double holds every 32-bit integer and every float exactly, so limits such as
        // 4294967295 compare without rounding.
        double stored = 0;
        switch (c.type)
        {
        case VA::DATA_TYPE_BYTE:           stored = *(int8_t*) buffer; break;
        case VA::DATA_TYPE_UNSIGNED_BYTE:  stored = *(uint8_t*) buffer; break;
        case VA::DATA_TYPE_SHORT:          stored = *(int16_t*) buffer; break;
        case VA::DATA_TYPE_UNSIGNED_SHORT: stored = *(uint16_t*) buffer; break;
        case VA::DATA_TYPE_INT:            stored = *(int32_t*) buffer; break;
        case VA::DATA_TYPE_UNSIGNED_INT:   stored = *(uint32_t*) buffer; break;
        case VA::DATA_TYPE_FLOAT:          stored = *(float*) buffer; break;
        }
        EXPECT_EQ(c.expected, stored) << c.value << " as " << c.type;
        // The expectation is rounded to float as well, since that is what loading returns:
        // 4294967295 becomes 4294967296 on both sides.
        EXPECT_EQ((float) c.expected, LoadDataTypeAsFloat(c.type, buffer)) << c.type;
    }

    uint8_t buffer[8] = {1, 2, 3, 4};
    // 0 and 8 lie just outside the valid data types 1 to 7. Storing reports them with null instead
    // of an end pointer, and loading yields 0.
    EXPECT_EQ(nullptr, StoreFloatAsDataType(buffer, 1.0f, 0));
    EXPECT_EQ(nullptr, StoreFloatAsDataType(buffer, 1.0f, 8));
    EXPECT_EQ(1, buffer[0]);
    EXPECT_EQ(0.0f, LoadDataTypeAsFloat(8, buffer));
}

TEST(GraphicsVertices, TypeTables)
{
    // The index is the enum value. The entries at both ends, 0 and 8, are no valid types and have
    // size 0.
    const uint32_t sizes[] = { 0, 1, 1, 2, 2, 4, 4, 4, 0 };
    // Four components occur twice, for a vec4 and for a 2 x 2 matrix, so the count alone does not
    // tell the shape.
    const uint32_t components[] = { 0, 1, 2, 3, 4, 4, 9, 16, 0 };
    for (uint32_t i = 0; i < 9; ++i)
    {
        EXPECT_EQ(sizes[i], GetDataTypeSize(i)) << i;
        EXPECT_EQ(components[i], GetVectorTypeComponentCount(i)) << i;
    }
    // Data types count from 1 and Type counts from 0, so a pair differs by one. Reordering either
    // enum without the other breaks this.
    for (uint32_t d = 1; d <= 7; ++d)
        EXPECT_EQ((Type) (d - 1), GetTypeFromDataType((VA::DataType) d));
    EXPECT_EQ(qeHashString64("texcoord0"), GetVertexStreamNames().m_TexCoord0);
    EXPECT_EQ(qeHashString64("morph_targets"), GetVertexStreamNames().m_MorphTargets);
}

// ------------------------------------------------------------------
// Declarations

TEST(GraphicsVertices, StreamDeclarationGrowsAndNumbersStreams)
{
    HVertexStreamDeclaration declaration = NewVertexStreamDeclaration();
    EXPECT_EQ(VERTEX_STEP_FUNCTION_VERTEX, declaration->m_StepFunction);
    EXPECT_EQ(8u, declaration->m_Streams.Capacity());
    // The ninth stream exceeds the initial capacity of 8, so the entries already added must
    // survive the growth to 16. Hash, size and flag vary with i, which makes a lost or swapped
    // entry show up.
    for (uint32_t i = 0; i < 10; ++i)
        AddVertexStreamByHash(declaration, 100 + i, i + 1, TYPE_FLOAT, i == 3);
    AddVertexStream(declaration, "position", 3, TYPE_SHORT, false);
    ASSERT_EQ(11u, declaration->m_Streams.Size());
    EXPECT_EQ(16u, declaration->m_Streams.Capacity());
    for (uint32_t i = 0; i < 10; ++i)
    {
        EXPECT_EQ(100u + i, declaration->m_Streams[i].m_NameHash);
        // A stream's number is its position in the order of adding; the caller does not choose it.
        EXPECT_EQ(i, declaration->m_Streams[i].m_Stream);
        EXPECT_EQ(i + 1, declaration->m_Streams[i].m_Size);
        EXPECT_EQ(i == 3 ? 1 : 0, declaration->m_Streams[i].m_Normalize);
    }
    EXPECT_EQ(qeHashString64("position"), declaration->m_Streams[10].m_NameHash);
    EXPECT_EQ(TYPE_SHORT, declaration->m_Streams[10].m_Type);
    DeleteVertexStreamDeclaration(declaration);
    // Deleting null is allowed, so callers need no check of their own.
    DeleteVertexStreamDeclaration(0);

    HVertexStreamDeclaration instanced = NewVertexStreamDeclarationForStep(0, VERTEX_STEP_FUNCTION_INSTANCE);
    EXPECT_EQ(VERTEX_STEP_FUNCTION_INSTANCE, instanced->m_StepFunction);
    DeleteVertexStreamDeclaration(instanced);
}

// A declaration as a device makes it: zeroed, offsets packed.
static HVertexDeclaration MakeDeclaration(uint32_t stream_count)
{
    // calloc leaves the fields not set below at zero, so they do not differ by chance between
    // declarations.
    VertexDeclaration* declaration = (VertexDeclaration*) calloc(1, sizeof(VertexDeclaration));
    declaration->m_Streams = (VertexElement*) calloc(stream_count, sizeof(VertexElement));
    declaration->m_StreamCount = (uint16_t) stream_count;
    for (uint32_t i = 0; i < stream_count; ++i)
    {
        declaration->m_Streams[i].m_NameHash = 1000 + i;
        declaration->m_Streams[i].m_Location = -1;
        declaration->m_Streams[i].m_Size = 4;
        // A stream is four floats, 16 bytes, so stream 2 starts at 32 and five streams give a
        // stride of 80. The offset and hash checks depend on these numbers.
        declaration->m_Streams[i].m_Offset = (uint16_t) (i * 16);
        declaration->m_Streams[i].m_Type = TYPE_FLOAT;
    }
    declaration->m_Stride = (uint16_t) (stream_count * 16);
    return declaration;
}

// Starts from a fresh state on each call, so two results can be compared directly and differ only
// through the declaration.
static uint32_t HashOf(HVertexDeclaration declaration)
{
    qeHashState32 state;
    qeHashInit32(&state, false);
    HashVertexDeclaration(&state, declaration);
    return qeHashFinal32(&state);
}

TEST(GraphicsVertices, DeclarationOffsetsAndHash)
{
    HVertexDeclaration declaration = MakeDeclaration(5);
    EXPECT_EQ(80u, GetVertexDeclarationStride(declaration));
    EXPECT_EQ(5u, GetVertexDeclarationStreamCount(declaration));
    EXPECT_EQ(0u, GetVertexDeclarationStride(0));
    EXPECT_EQ(0u, GetVertexDeclarationStreamCount(0));

    EXPECT_EQ(32u, GetVertexStreamOffset(declaration, 1002));
    // A missing stream cannot be reported as 0, because 0 is the valid offset of the first stream.
    // A null declaration gives the same marker.
    EXPECT_EQ(0xffffffffu, GetVertexStreamOffset(declaration, 999));
    EXPECT_EQ(0xffffffffu, GetVertexStreamOffset(0, 1000));

    uint32_t hash = HashOf(declaration);
    EXPECT_EQ(hash, HashOf(declaration));
    // Index 5 is one past the last of five streams. The call is refused, and the unchanged hash
    // shows that the declaration was left as it was.
    EXPECT_FALSE(SetStreamOffset(declaration, 5, 0));
    EXPECT_EQ(hash, HashOf(declaration));
    EXPECT_TRUE(SetStreamOffset(declaration, 4, 7));
    EXPECT_EQ(7u, GetVertexStreamOffset(declaration, 1004));
    // Offsets are part of the hash, so two layouts that differ in a single offset are told apart.
    EXPECT_NE(hash, HashOf(declaration));

    DeleteVertexDeclaration(declaration);
    DeleteVertexDeclaration(0);
}

// ------------------------------------------------------------------
// Attribute writing

static VertexAttribute MakeAttribute(SemanticType semantic, uint32_t data_type, uint32_t vector_type)
{
    VertexAttribute attribute;
    // Zeroing also clears m_Values, so the attribute has no default values until a test sets them.
    memset(&attribute, 0, sizeof(attribute));
    attribute.m_SemanticType = semantic;
    attribute.m_DataType = data_type;
    attribute.m_VectorType = vector_type;
    attribute.m_StepFunction = VERTEX_STEP_FUNCTION_VERTEX;
    attribute.m_CoordinateSpace = COORDINATE_SPACE_LOCAL;
    // The element count has to agree with the vector type, because GetAttributeValues derives its
    // byte size from it.
    attribute.m_ElementCount = GetVectorTypeComponentCount(vector_type);
    return attribute;
}

// `values` holds one pointer per occurrence of the semantic, and neither the pointers nor the
// floats are copied here, so the caller's arrays must outlive the write. The constant flag shares
// a byte with the count, so a count must stay clear of that bit.
static VertexAttributeSource Source(const float* const* values, uint8_t count, uint32_t vector_type, bool constant = false)
{
    VertexAttributeSource source;
    source.m_Values = values;
    source.m_Count = (uint8_t) (count | (constant ? VERTEX_ATTRIBUTE_SOURCE_CONSTANT : 0));
    source.m_VectorType = vector_type;
    return source;
}

// Keeps the attributes, their description and the write parameters together for repeated writes.
// m_Params holds the address of this object's own m_Infos, so a copied Writer would still refer to
// the original's.
struct Writer
{
    std::vector<VertexAttribute> m_Attributes;
    VertexAttributeInfos         m_Infos;
    WriteAttributeParams         m_Params;

    Writer()
    {
        // Zeroed parameters mean that no semantic has a source, and the zero step function is the
        // one that attributes from MakeAttribute match.
        memset(&m_Params, 0, sizeof(m_Params));
        m_Params.m_VertexAttributeInfos = &m_Infos;
    }

    // Writes the vertices into a buffer with guard bytes after it; returns
    // the bytes written.
    std::vector<uint8_t> Write(uint32_t first, uint32_t count)
    {
        // Taken anew on each write, because push_back between two writes may have moved the
        // vector's storage.
        m_Infos.m_Infos = m_Attributes.data();
        m_Infos.m_NumInfos = (uint32_t) m_Attributes.size();
        // The output does not follow this stride: vertices are packed tightly, so two float vec2
        // attributes still put vertices 16 bytes apart.
        m_Infos.m_VertexStride = 1;
        m_Infos.m_StructSize = sizeof(m_Infos);
        std::vector<uint8_t> buffer(1024, 0xcd);
        uint8_t* end = FillVertexAttributeData(buffer.data(), first, count, m_Params);
        // Cutting the buffer at the returned end makes the later comparisons check the number of
        // bytes written as well as their content.
        buffer.resize((size_t) (end - buffer.data()));
        return buffer;
    }
};

// Copies instead of casting the pointer, which avoids reading a T through byte storage. Bytes that
// do not fill a whole T are dropped: 10 bytes give two floats.
template <typename T>
static std::vector<T> As(const std::vector<uint8_t>& bytes)
{
    std::vector<T> values(bytes.size() / sizeof(T));
    memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

TEST(GraphicsVertices, SourcesByOccurrenceAndVertex)
{
    const float uv0[] = { 0.1f, 0.2f, 0.3f, 0.4f };
    const float uv1[] = { 5, 6, 7, 8 };
    const float* uvs[] = { uv0, uv1 };
    Writer w;
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_TEXCOORD, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_VEC2));
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_TEXCOORD, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_VEC2));
    // The n-th TEXCOORD attribute takes the n-th pointer, and a vertex steps through its array by
    // the source's component count. Vertex 1 therefore reads elements 2 and 3 of uv0, then
    // elements 2 and 3 of uv1.
    w.m_Params.m_TexCoords = Source(uvs, 2, VA::VECTOR_TYPE_VEC2);
    std::vector<float> values = As<float>(w.Write(0, 2));
    EXPECT_EQ((std::vector<float>{ 0.1f, 0.2f, 5, 6, 0.3f, 0.4f, 7, 8 }), values);

    // From vertex 1 on: the sources are indexed by the absolute vertex.
    EXPECT_EQ((std::vector<float>{ 0.3f, 0.4f, 7, 8 }), As<float>(w.Write(1, 1)));

    // A third TEXCOORD attribute has no pointer: zeros.
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_TEXCOORD, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_VEC2));
    EXPECT_EQ((std::vector<float>{ 0.1f, 0.2f, 5, 6, 0, 0 }), As<float>(w.Write(0, 1)));

    // Constant: one value for every vertex.
    w.m_Attributes.pop_back();
    // With the constant flag, vertex 1 reads elements 0 and 1 again instead of moving on to 2 and
    // 3.
    w.m_Params.m_TexCoords = Source(uvs, 2, VA::VECTOR_TYPE_VEC2, true);
    EXPECT_EQ((std::vector<float>{ 0.1f, 0.2f, 5, 6, 0.1f, 0.2f, 5, 6 }), As<float>(w.Write(0, 2)));
}

TEST(GraphicsVertices, PositionsGetWOneAndNormalsWZero)
{
    const float local[] = { 1, 2, 3 };
    const float world[] = { 7, 8, 9 };
    const float normal[] = { 0, 1, 0 };
    const float* local_ptr[] = { local };
    const float* world_ptr[] = { world };
    const float* normal_ptr[] = { normal };
    Writer w;
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_POSITION, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_VEC4));
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_POSITION, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_VEC4));
    // The coordinate space chooses between m_LocalPosition and m_WorldPosition, so both position
    // attributes find a value although each source has a single pointer.
    w.m_Attributes.back().m_CoordinateSpace = COORDINATE_SPACE_WORLD;
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_NORMAL, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_VEC4));
    w.m_Params.m_LocalPosition = Source(local_ptr, 1, VA::VECTOR_TYPE_VEC3);
    w.m_Params.m_WorldPosition = Source(world_ptr, 1, VA::VECTOR_TYPE_VEC3);
    w.m_Params.m_Normal = Source(normal_ptr, 1, VA::VECTOR_TYPE_VEC3);
    // The sources have three components and the attributes four, so the last one is filled in by
    // semantic: 1 lets a translation act on a position, 0 keeps it from acting on a direction.
    EXPECT_EQ((std::vector<float>{ 1, 2, 3, 1, 7, 8, 9, 1, 0, 1, 0, 0 }), As<float>(w.Write(0, 1)));
}

TEST(GraphicsVertices, NeutralValuesWithoutSourceOrDefaults)
{
    Writer w;
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_COLOR, VA::DATA_TYPE_UNSIGNED_BYTE, VA::VECTOR_TYPE_VEC4));
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_POSITION, VA::DATA_TYPE_SHORT, VA::VECTOR_TYPE_VEC4));
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_BONE_WEIGHTS, VA::DATA_TYPE_UNSIGNED_BYTE, VA::VECTOR_TYPE_VEC3));
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_WORLD_MATRIX, VA::DATA_TYPE_UNSIGNED_BYTE, VA::VECTOR_TYPE_MAT2));
    // 99 stands for a semantic the writer does not know. It must still take its one byte, or the
    // attributes of the next vertex would be shifted.
    w.m_Attributes.push_back(MakeAttribute((SemanticType) 99, VA::DATA_TYPE_UNSIGNED_BYTE, VA::VECTOR_TYPE_SCALAR));
    std::vector<uint8_t> bytes = w.Write(0, 1);
    // Neutral values are converted to the attribute's type like others, so a one in a short is the
    // bytes 1, 0 on a little-endian machine. The vertex is 4 + 8 + 3 + 4 + 1 = 20 bytes.
    const uint8_t expected[] = {
        1, 1, 1, 1,                 // colour: ones, not 255
        0, 0, 0, 0, 0, 0, 1, 0,     // position: shorts 0, 0, 0, 1
        0, 0, 0,                    // no source for bone weights
        1, 0, 0, 1,                 // a matrix: the identity
        0,                          // an unknown semantic is written like NONE
    };
    EXPECT_EQ(std::vector<uint8_t>(expected, expected + sizeof(expected)), bytes);
}

TEST(GraphicsVertices, DefaultValuesFillTheShape)
{
    const uint8_t defaults[] = { 10, 20, 250 };
    Writer w;
    VertexAttribute a = MakeAttribute(SEMANTIC_TYPE_NONE, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_VEC4);
    a.m_Values = defaults;
    // Three defaults meet a vec4 attribute, so the fourth component has to be filled; without a
    // semantic it becomes 0.
    a.m_ValueVectorType = VA::VECTOR_TYPE_VEC3;
    a.m_DataType = VA::DATA_TYPE_UNSIGNED_BYTE;      // defaults are stored in the attribute's own type
    // The copy shares the pointer to the defaults, so both attributes read the same three bytes in
    // different shapes.
    VertexAttribute b = a;
    b.m_VectorType = VA::VECTOR_TYPE_VEC2;           // fewer components than the defaults: cut
    w.m_Attributes.push_back(a);
    w.m_Attributes.push_back(b);
    EXPECT_EQ((std::vector<uint8_t>{ 10, 20, 250, 0, 10, 20 }), w.Write(0, 1));

    const uint8_t* values = 0;
    uint32_t size = 1;
    GetAttributeValues(a, &values, &size);
    // The attribute's own pointer is returned, not a copy, so it is valid as long as the defaults
    // are.
    EXPECT_EQ(defaults, values);
    EXPECT_EQ(4u, size);     // element count x data type size
    VertexAttribute none = MakeAttribute(SEMANTIC_TYPE_NONE, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_VEC4);
    // Both outputs still hold the previous results here, so the checks below show that they are
    // overwritten when there are no values.
    GetAttributeValues(none, &values, &size);
    EXPECT_EQ(nullptr, values);
    EXPECT_EQ(0u, size);
}

TEST(GraphicsVertices, MatrixShapes)
{
    // A 3x3 source into a 4x4 attribute: the block, then the identity.
    const float m3[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    const float* m3_ptr[] = { m3 };
    Writer w;
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_NORMAL_MATRIX, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_MAT4));
    w.m_Params.m_NormalMatrix = Source(m3_ptr, 1, VA::VECTOR_TYPE_MAT3);
    // Values are placed column by column, so each source column of three gets a zero appended
    // before the next begins. The added last column is 0, 0, 0, 1.
    EXPECT_EQ((std::vector<float>{ 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0, 1 }), As<float>(w.Write(0, 1)));

    // A 4x4 source into a 2x2 attribute: the upper-left block with the
    // source's column length.
    const float m4[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    const float* m4_ptr[] = { m4 };
    w.m_Attributes[0] = MakeAttribute(SEMANTIC_TYPE_WORLD_MATRIX, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_MAT2);
    w.m_Params.m_WorldMatrix = Source(m4_ptr, 1, VA::VECTOR_TYPE_MAT4);
    // The second column starts at element 4 of the source, giving 5, 6. Copying the first four
    // floats in a row would give 1, 2, 3, 4 instead.
    EXPECT_EQ((std::vector<float>{ 1, 2, 5, 6 }), As<float>(w.Write(0, 1)));

    // A scalar source: on the diagonal of a matrix, in every component of a vector.
    const float s[] = { 3 };
    const float* s_ptr[] = { s };
    w.m_Attributes[0] = MakeAttribute(SEMANTIC_TYPE_PAGE_INDEX, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_MAT3);
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_PAGE_INDEX, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_VEC3));
    // Two attributes share the semantic and so need two pointers; both may refer to the same
    // float.
    const float* two[] = { s, s };
    w.m_Params.m_PageIndex = Source(two, 2, VA::VECTOR_TYPE_SCALAR);
    (void) s_ptr;
    // The first nine floats are the 3 x 3 matrix with 3 on its diagonal, and the last three are
    // the vector with 3 in every component.
    EXPECT_EQ((std::vector<float>{ 3, 0, 0, 0, 3, 0, 0, 0, 3, 3, 3, 3 }), As<float>(w.Write(0, 1)));
}

TEST(GraphicsVertices, OtherStepFunctionTakesNoRoom)
{
    const float colour[] = { 300, -2, 0.5f, 1 };
    const float* colour_ptr[] = { colour };
    Writer w;
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_NONE, VA::DATA_TYPE_FLOAT, VA::VECTOR_TYPE_SCALAR));
    // The write runs for the vertex step function, so this attribute is skipped entirely: no bytes
    // and no gap before the colour.
    w.m_Attributes.back().m_StepFunction = VERTEX_STEP_FUNCTION_INSTANCE;
    w.m_Attributes.push_back(MakeAttribute(SEMANTIC_TYPE_COLOR, VA::DATA_TYPE_UNSIGNED_BYTE, VA::VECTOR_TYPE_VEC4));
    // Constant, because there are values for one vertex while two are written.
    w.m_Params.m_Color = Source(colour_ptr, 1, VA::VECTOR_TYPE_VEC4, true);
    // Clamping turns 300 into 255 and -2 into 0, and truncation turns 0.5 into 0. The same four
    // bytes repeat for the second vertex.
    EXPECT_EQ((std::vector<uint8_t>{ 255, 0, 0, 1, 255, 0, 0, 1 }), w.Write(0, 2));

    w.m_Params.m_StepFunction = VERTEX_STEP_FUNCTION_INSTANCE;
    // Now the roles are swapped: the colour is skipped and the scalar float without a source takes
    // its 4 bytes.
    EXPECT_EQ(4u, w.Write(0, 1).size());
}

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
// 0xac, 0x02. A value below 0x80, including 0, takes one byte. The shift is on an unsigned type,
// so the loop ends for every input.
static void PutVarint(std::vector<uint8_t>& out, uint64_t v)
{
    for (; v >= 0x80; v >>= 7)
        out.push_back((uint8_t) (v | 0x80));
    out.push_back((uint8_t) v);
}

// Wire bytes of a `vertex_attribute` named "tint", with the normalize flag
// when asked and `values` (field and payload) as its value oneof.
static std::vector<uint8_t> TintAttribute(bool normalize, uint8_t values_field, const std::vector<uint8_t>& values)
{
    // A tag is the field number shifted left by 3, plus the wire type: 0x0a is field 1 with a
    // length, and 4 is the length of the name.
    std::vector<uint8_t> out = { 0x0a, 4, 't', 'i', 'n', 't' };
    // 0x28 is field 5 as a varint, here with the value 1. Without the flag the field is left out
    // rather than written as 0.
    if (normalize)
        out.insert(out.end(), { 0x28, 1 });
    // Field 0 leaves the oneof unset. That differs from an empty payload, which still selects its
    // field with length 0.
    if (values_field)
    {
        // Wire type 2 marks a payload with a length in front. The tag fits in one byte just for
        // field numbers up to 15; field 10 gives 10 * 8 + 2 = 82.
        out.push_back((uint8_t) (values_field << 3 | 2));
        PutVarint(out, values.size());
        out.insert(out.end(), values.begin(), values.end());
    }
    return out;
}

// Encodes a nested message whose field 1 repeats, with the tag 0x08 written before every value
// instead of one packed block.
static std::vector<uint8_t> Longs(const std::vector<int64_t>& values)
{
    std::vector<uint8_t> out;
    for (int64_t v : values)
    {
        out.push_back(0x08);
        // The cast turns a negative number into a large unsigned one, so -1 takes ten bytes, as
        // the wire format has it for signed 64-bit values.
        PutVarint(out, (uint64_t) v);
    }
    return out;
}

static std::vector<uint8_t> Doubles(const std::vector<double>& values)
{
    std::vector<uint8_t> out;
    for (double v : values)
    {
        // 0x09 is field 1 with the fixed 64-bit wire type, so eight bytes follow without a length.
        out.push_back(0x09);
        uint8_t bytes[8];
        // The bytes are taken in the machine's order, while the wire format is little-endian, so
        // the encoding fits little-endian machines.
        memcpy(bytes, &v, sizeof(v));
        out.insert(out.end(), bytes, bytes + 8);
    }
    return out;
}

template <typename T>
static std::vector<uint8_t> BytesOf(const std::vector<T>& values)
{
    std::vector<uint8_t> out(values.size() * sizeof(T));
    // An empty vector may return null from data(), and memcpy must not be given null even for zero
    // bytes.
    if (!values.empty())
        memcpy(out.data(), values.data(), out.size());
    return out;
}

// The values of a `vertex_attribute` description as loaded from a file, in
// the data type asked for: raw bytes as they lie, numbers converted and
// clamped to the type (never scaled, even when normalized), at most a 4x4
// matrix of them.
TEST(GraphicsVertices, AttributeInfoValuesInTheDataTypeAskedFor)
{
    // The field numbers of the value oneof. They serve to build the messages and, further down, to
    // recognise which member was selected.
    const uint8_t LONGS = 8, DOUBLES = 9, BINARY = 10;
    // Twenty values exceed the 16 of a 4x4 matrix, so the last four must be dropped. Steps of 0.5
    // are exact as floats, which allows comparing bytes.
    std::vector<double> twenty(20);
    for (uint32_t i = 0; i < 20; ++i)
        twenty[i] = i + 0.5;
    struct Case
    {
        const char* m_What;
        std::vector<uint8_t> m_Message;
        uint32_t m_DataType;
        std::vector<uint8_t> m_Expected;
    };
    // Clamping comes from the requested type: 40000 as a short gives 32767, 5000000000 as an
    // unsigned int gives 4294967295, and -1 gives 0. With an unknown type, numbers yield nothing
    // because their width is undefined, while raw bytes need no conversion and pass through.
    const Case cases[] = {
        { "binary", TintAttribute(false, BINARY, { 10, 20, 250 }), VA::DATA_TYPE_FLOAT, { 10, 20, 250 } },
        { "binary, unknown type", TintAttribute(false, BINARY, { 10, 20 }), 0, { 10, 20 } },
        { "binary of no bytes", TintAttribute(false, BINARY, {}), VA::DATA_TYPE_FLOAT, {} },
        { "no values", TintAttribute(false, 0, {}), VA::DATA_TYPE_FLOAT, {} },
        { "doubles as floats", TintAttribute(false, DOUBLES, Doubles({ 1, -2.5 })), VA::DATA_TYPE_FLOAT, BytesOf<float>({ 1, -2.5f }) },
        { "longs as floats", TintAttribute(false, LONGS, Longs({ 1, -2 })), VA::DATA_TYPE_FLOAT, BytesOf<float>({ 1, -2 }) },
        { "doubles as clamped bytes", TintAttribute(false, DOUBLES, Doubles({ 7.9, 300, -3 })), VA::DATA_TYPE_UNSIGNED_BYTE, { 7, 255, 0 } },
        { "longs as signed bytes", TintAttribute(false, LONGS, Longs({ -200, 200, -7 })), VA::DATA_TYPE_BYTE, BytesOf<int8_t>({ -128, 127, -7 }) },
        { "longs as shorts", TintAttribute(false, LONGS, Longs({ -5, 9, 40000 })), VA::DATA_TYPE_SHORT, BytesOf<int16_t>({ -5, 9, 32767 }) },
        { "doubles as unsigned shorts", TintAttribute(false, DOUBLES, Doubles({ 70000, -1 })), VA::DATA_TYPE_UNSIGNED_SHORT, BytesOf<uint16_t>({ 65535, 0 }) },
        // 2^24 + 1 does not survive a float on the way.
        { "longs as ints, exact", TintAttribute(false, LONGS, Longs({ 16777217, INT64_MIN })), VA::DATA_TYPE_INT, BytesOf<int32_t>({ 16777217, INT32_MIN }) },
        { "longs as unsigned ints", TintAttribute(false, LONGS, Longs({ 5000000000LL, -1 })), VA::DATA_TYPE_UNSIGNED_INT, BytesOf<uint32_t>({ 4294967295u, 0 }) },
        { "normalized, not scaled", TintAttribute(true, DOUBLES, Doubles({ 1, 0.5 })), VA::DATA_TYPE_UNSIGNED_BYTE, { 1, 0 } },
        { "numbers, unknown type", TintAttribute(false, DOUBLES, Doubles({ 1 })), 0, {} },
        { "no numbers", TintAttribute(false, LONGS, {}), VA::DATA_TYPE_FLOAT, {} },
        { "more than a 4x4 matrix", TintAttribute(false, DOUBLES, Doubles(twenty)), VA::DATA_TYPE_FLOAT,
          BytesOf<float>({ 0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 8.5f, 9.5f, 10.5f, 11.5f, 12.5f, 13.5f, 14.5f, 15.5f }) },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        qeGraphicsYDF::VertexAttribute* attribute = 0;
        // ASSERT ends the test when loading fails, so the attribute is not used after an error.
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(c.m_Message.data(), (uint32_t) c.m_Message.size(), &attribute));
        // The description's own data type (FLOAT by default) plays no part.
        EXPECT_EQ(qeGraphicsYDF::DATA_TYPE_FLOAT, attribute->m_DataType);
        // One byte more than the limit serves as a guard; it is set to 0xcd and must still hold
        // that after the call.
        uint8_t scratch[MAX_ATTRIBUTE_VALUE_BYTES + 1];
        memset(scratch, 0xcd, sizeof(scratch));
        // An invalid pointer and a size of 99 make sure that both outputs are written even when
        // there are no values.
        const uint8_t* values = (const uint8_t*) 1;
        uint32_t size = 99;
        GetAttributeInfoValues(*attribute, c.m_DataType, scratch, &values, &size);
        EXPECT_EQ(c.m_Expected, std::vector<uint8_t>(values, values + size));
        // A result without values must be null, not a pointer with size 0, and this includes a
        // binary field that is present but empty.
        if (c.m_Expected.empty())
        {
            EXPECT_EQ(nullptr, values);
        }
        EXPECT_EQ(0xcd, scratch[MAX_ATTRIBUTE_VALUE_BYTES]);   // never past its room

        // Without scratch, numbers give nothing and raw bytes are unchanged.
        const bool binary = attribute->m_Values.m_Selected == BINARY;
        GetAttributeInfoValues(*attribute, c.m_DataType, 0, &values, &size);
        EXPECT_EQ(binary ? c.m_Expected : std::vector<uint8_t>(), std::vector<uint8_t>(values, values + size));
        // Released after the last comparison, because raw values are available without scratch and
        // may therefore lie inside the message.
        qeYDF::FreeMessage(attribute);
    }
}
