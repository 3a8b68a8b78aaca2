// Dynamic vertex attributes against a real material (a program linked by
// Mesa under Xvfb, attributes described as a material file would): the
// property get and set with their precedence, the pool's growth and limit,
// and the merged attribute list written into vertices.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <graphics_ydf.h>

#include <qesdk/gamesys/dynamic_attributes.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/material.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "../../../render/src/test/test_render_window.h"
#include "test_shader_text.h"

namespace
{
    using namespace qeGameSystem;
    using namespace qeGameObject;
    using qeGraphics::VertexAttribute;

    // Each of the five inputs feeds an output, so the linker keeps them all active; one that fed
    // nothing could be dropped and the attribute count checked below would change. The fixture
    // describes four of them and leaves position to the program.
    const char* VERTEX =
        "#version 330\n"
        "in vec4 position;\n"
        "in vec2 offset;\n"
        "in vec4 tint;\n"
        "in mat3 basis;\n"
        "in float weight;\n"
        "out vec4 var_color;\n"
        "void main() {\n"
        "  var_color = tint * weight + vec4(basis * vec3(offset, 1.0), 0.0);\n"
        "  gl_Position = position;\n"
        "}\n";

    // Reads var_color, because a varying that no fragment uses could take tint, offset, basis and
    // weight out of the linked program with it.
    const char* FRAGMENT =
        "#version 330\n"
        "in vec4 var_color;\n"
        "out vec4 color;\n"
        "void main() { color = var_color; }\n";

    // The defaults run from 1 to 7 across three attributes without repeating, so a value read from
    // the wrong attribute or element shows up as a wrong number.
    const float TINT_DEFAULT[4] = { 1, 2, 3, 4 };
    const float OFFSET_DEFAULT[2] = { 5, 6 };
    const uint8_t WEIGHT_DEFAULT = 7;

    uint64_t H(const char* text) { return qeHashString64(text); }

    // The resource overrides a component's lookup answers with.
    struct Overrides
    {
        std::vector<qeGraphicsYDF::VertexAttribute> m_Attributes;
    };

    // Has the shape of the lookup callback that the property get and set take; user_data is the
    // Overrides. On a miss it returns false and leaves out_attribute untouched. On a hit the
    // pointer goes into the vector, so it holds only until m_Attributes next changes.
    bool FindOverride(void* user_data, uint64_t name_hash, const qeGraphicsYDF::VertexAttribute** out_attribute)
    {
        Overrides* overrides = (Overrides*)user_data;
        int32_t index = FindVertexAttributeIndex(overrides->m_Attributes.data(), (uint32_t)overrides->m_Attributes.size(), name_hash);
        if (index < 0)
            return false;
        *out_attribute = &overrides->m_Attributes[index];
        return true;
    }

    // Builds an override that borrows `values`: the caller's array must outlive every use of the
    // result. The count is in floats and is independent of the vector type, so 4 gives 16 bytes
    // for a vec4, while 1 gives 4 bytes and makes an override that is too short on purpose.
    qeGraphicsYDF::VertexAttribute Override(const char* name, uint32_t vector_type, const float* values, uint32_t count)
    {
        qeGraphicsYDF::VertexAttribute attribute;
        memset((void*)&attribute, 0, sizeof(attribute));
        attribute.m_NameHash = H(name);
        attribute.m_DataType = qeGraphicsYDF::DATA_TYPE_FLOAT;
        attribute.m_VectorType = (qeGraphicsYDF::VectorType)vector_type;
        attribute.m_Values.m_Selected = 10;   // binary_values
        attribute.m_Values.m_BinaryValues.m_Data = (uint8_t*)values;
        attribute.m_Values.m_BinaryValues.m_Count = count * (uint32_t)sizeof(float);
        return attribute;
    }

    // Element i holds first + i, so each position has its own value. Matrix(1) holds 1 to 16 and
    // its top-left 3x3 block is 1 2 3, 5 6 7, 9 10 11, which is what a mat3 attribute should keep
    // of it.
    PropertyVariant Matrix(float first)
    {
        PropertyVariant variant;
        variant.m_Type = PROPERTY_TYPE_MATRIX4;
        for (uint32_t i = 0; i < 16; ++i)
            variant.m_M4[i] = first + (float)i;
        return variant;
    }

    // Holds a linked program, a material with four described attributes and an eight-entry pool,
    // on top of the window and render contexts of the base fixture. Set and Get pass these to the
    // functions under test, so a test handles just the component's pool index, the attribute id
    // and the value.
    class DynamicAttributeTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        void SetUp() override
        {
            qeRenderTest::RenderWindowTest::SetUp();
            // A skip or a failed ASSERT in the base set-up only returns from that function, so it
            // has to be looked at here before its contexts are used.
            if (IsSkipped() || HasFatalFailure())
                return;
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "graphics_ydf.proto", "graphics.shader_desc",
                                                        qeShaderTextTest::GraphicsProgramText(VERTEX, FRAGMENT));
            qeGraphicsYDF::ShaderDesc* desc = 0;
            ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(bytes.data(), (uint32_t)bytes.size(), &desc));
            // Starts as an empty string, so the assertion below has something valid to print even
            // when no text was written.
            char error[2048] = "";
            m_Program = qeGraphics::NewProgram(m_Context, desc, error, sizeof(error));
            // Freed before the program is checked, because a failing ASSERT leaves the function at
            // once and the message would leak.
            qeYDF::FreeMessage(desc);
            ASSERT_NE(nullptr, m_Program) << error;
            m_Material = qeRender::NewMaterial(m_Render, m_Program);
            ASSERT_NE(nullptr, m_Material);

            // As a material file describes them: named (for the ".x" forms), with defaults.
            qeRender::MaterialAttributeDesc descs[4];
            // The zeroing also leaves basis without a default: descs[2] gets a type and a name
            // below, but no values and a size of 0.
            memset(descs, 0, sizeof(descs));
            // The order matters, as the lines after the loop address tint, offset and weight by
            // their positions 0, 1 and 3.
            const char* names[4] = { "tint", "offset", "basis", "weight" };
            const uint32_t vectors[4] = { VertexAttribute::VECTOR_TYPE_VEC4, VertexAttribute::VECTOR_TYPE_VEC2,
                                          VertexAttribute::VECTOR_TYPE_MAT3, VertexAttribute::VECTOR_TYPE_SCALAR };
            for (uint32_t i = 0; i < 4; ++i)
            {
                descs[i].m_Name = names[i];
                descs[i].m_NameHash = H(names[i]);
                descs[i].m_DataType = VertexAttribute::DATA_TYPE_FLOAT;
                descs[i].m_VectorType = vectors[i];
                // Left at the default space so that the merge test can see the real space being
                // filled in.
                descs[i].m_CoordinateSpace = qeGraphics::COORDINATE_SPACE_DEFAULT;
            }
            descs[0].m_Values = (const uint8_t*)TINT_DEFAULT;
            descs[0].m_ValuesSize = sizeof(TINT_DEFAULT);
            descs[1].m_Values = (const uint8_t*)OFFSET_DEFAULT;
            descs[1].m_ValuesSize = sizeof(OFFSET_DEFAULT);
            // Stored in a byte per vertex: dynamic floats must be converted.
            descs[3].m_DataType = VertexAttribute::DATA_TYPE_UNSIGNED_BYTE;
            descs[3].m_Values = &WEIGHT_DEFAULT;
            descs[3].m_ValuesSize = 1;
            // Four descriptions for a program with five inputs; position stays as the program
            // declares it, and the material's list still counts five.
            qeRender::SetMaterialAttributes(m_Material, descs, 4);
            // PoolGrowsAndStopsBelowTheLimit counts on this capacity of 8 when it expects growth
            // at the ninth entry.
            InitDynamicAttributePool(&m_Pool, 8);
        }

        // Runs even when SetUp stopped early, hence the checks on the two handles. The material
        // goes before the program it was made from, and the base comes last because its contexts
        // are needed for both deletions.
        void TearDown() override
        {
            DestroyDynamicAttributePool(&m_Pool);
            if (m_Material)
                qeRender::DeleteMaterial(m_Render, m_Material);
            if (m_Program)
                qeGraphics::DeleteProgram(m_Context, m_Program);
            qeRenderTest::RenderWindowTest::TearDown();
        }

        // `index` is read and written: INVALID_DYNAMIC_ATTRIBUTE_INDEX asks for a new entry, and
        // the first successful set stores the entry's index there. Without overrides the lookup
        // callback is null too, which leaves the material's defaults as the starting values.
        PropertyResult Set(uint16_t* index, const char* id, const PropertyVariant& variant, Overrides* overrides = 0)
        {
            return SetDynamicAttributeProperty(&m_Pool, index, m_Material, H(id), variant, overrides ? FindOverride : 0, overrides, 0);
        }

        // Uses EXPECT and not ASSERT, since a function that returns a value can't be left by
        // ASSERT. After a failure the caller still gets the value, so its own checks may fail as
        // well.
        PropertyValue Get(uint16_t index, const char* id, Overrides* overrides = 0, PropertyResult expected = PROPERTY_RESULT_OK)
        {
            PropertyValue value;
            EXPECT_EQ(expected, GetDynamicAttributeProperty(&m_Pool, index, m_Material, H(id), value, overrides ? FindOverride : 0, overrides))
                << id;
            return value;
        }

        qeGraphics::HProgram  m_Program = 0;
        qeRender::HMaterial   m_Material = 0;
        DynamicAttributePool  m_Pool;
    };

    // Setting and reading one component's attributes, step by step: what
    // each step answers and what the attribute reads afterwards.
    TEST_F(DynamicAttributeTest, SetAndGetWithPrecedence)
    {
        // Differs from the material's 1 2 3 4 in each element, so a read of 9 proves that the
        // override won over the default.
        const float tint_override[4] = { 9, 9, 9, 9 };
        Overrides overrides;
        overrides.m_Attributes.push_back(Override("tint", VertexAttribute::VECTOR_TYPE_VEC4, tint_override, 4));

        PropertyVariant m = Matrix(1);
        struct Step
        {
            const char*     m_Id;
            PropertyVariant m_Value;
            PropertyResult  m_Result;
            const char*     m_Read;       // the whole attribute read afterwards
            float           m_Expect[4];  // its first four values (a vector3 has z; a number has x)
        };
        // The steps share one index and build on each other, so their order counts. For tint, the
        // override 9 9 9 9 becomes 9 0.5 9 9 after the element is set, and then 1 2 3 0 after the
        // vector3: a whole-attribute set replaces w with 0 and does not keep the old 9.
        const Step steps[] = {
            // Refusals allocate nothing.
            { "basis", PropertyVariant::FromVector4(qeVMath::Vector4(1, 2, 3, 4)), PROPERTY_RESULT_UNSUPPORTED_TYPE, "tint", { 9, 9, 9, 9 } },
            { "tint.x", PropertyVariant::FromVector3(qeVMath::Vector3(1, 2, 3)), PROPERTY_RESULT_UNSUPPORTED_TYPE, "tint", { 9, 9, 9, 9 } },
            { "tint", PropertyVariant::FromHash(1), PROPERTY_RESULT_UNSUPPORTED_TYPE, "tint", { 9, 9, 9, 9 } },
            { "tint.w", PropertyVariant::FromBoolean(true), PROPERTY_RESULT_UNSUPPORTED_TYPE, "tint", { 9, 9, 9, 9 } },
            { "glow", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_NOT_FOUND, "tint", { 9, 9, 9, 9 } },
            // An element starts from the resource's override, then only it changes.
            { "tint.y", PropertyVariant::FromNumber(0.5), PROPERTY_RESULT_OK, "tint", { 9, 0.5f, 9, 9 } },
            // Without an override an attribute starts from the material's default.
            { "offset.x", PropertyVariant::FromNumber(-1.0), PROPERTY_RESULT_OK, "offset", { -1, 6, 0, 0 } },
            { "offset", PropertyVariant::FromVector4(qeVMath::Vector4(7, 8, 9, 10)), PROPERTY_RESULT_OK, "offset", { 7, 8, 0, 0 } },
            { "weight", PropertyVariant::FromNumber(3.0), PROPERTY_RESULT_OK, "weight", { 3, 0, 0, 0 } },
            { "tint", PropertyVariant::FromVector3(qeVMath::Vector3(1, 2, 3)), PROPERTY_RESULT_OK, "tint", { 1, 2, 3, 0 } },
            { "basis.x", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_UNSUPPORTED_TYPE, "tint", { 1, 2, 3, 0 } },
            { "basis", m, PROPERTY_RESULT_OK, "tint", { 1, 2, 3, 0 } },
        };
        uint16_t index = INVALID_DYNAMIC_ATTRIBUTE_INDEX;
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.m_Id);
            EXPECT_EQ(step.m_Result, Set(&index, step.m_Id, step.m_Value, &overrides));
            // The first five refusals come before any successful set, so the index must still be
            // invalid. The refusal of basis.x comes after tint, offset and weight were stored and
            // has a valid index by then, so it is left out.
            if (step.m_Result != PROPERTY_RESULT_OK && std::string(step.m_Id) != "basis.x")
            {
                EXPECT_EQ(INVALID_DYNAMIC_ATTRIBUTE_INDEX, index) << "a refusal made an entry";
            }
            // While the index is invalid this read falls through to the override, which is how the
            // refused steps come to expect 9 9 9 9.
            PropertyValue value = Get(index, step.m_Read, &overrides);
            // A number lives in m_Number and the vectors in m_V4, so a null pointer here selects
            // the scalar check. For vectors four floats are compared, also for the two-component
            // offset, whose z and w must therefore read 0.
            const float* read = value.m_Variant.m_Type == PROPERTY_TYPE_NUMBER ? 0 : value.m_Variant.m_V4;
            if (read)
            {
                for (uint32_t i = 0; i < 4; ++i)
                    EXPECT_FLOAT_EQ(step.m_Expect[i], read[i]) << i;
            }
            else
            {
                EXPECT_FLOAT_EQ(step.m_Expect[0], (float)value.m_Variant.m_Number);
            }
        }
        ASSERT_NE(INVALID_DYNAMIC_ATTRIBUTE_INDEX, index);
        // Six sets succeeded, but tint.y and tint share a record, as do offset.x and offset. That
        // leaves tint, offset, weight and basis, stored in the single pool entry of this
        // component.
        EXPECT_EQ(4u, m_Pool.m_Entries.Get(index).m_Count);
        EXPECT_EQ(1u, m_Pool.m_Entries.Size());

        // Reads by shape: an element is a number, two components a vector3
        // with z 0, a 3x3 matrix comes back as a 4x4 with its top-left block.
        struct Read
        {
            const char*  m_Id;
            uint16_t     m_Index;
            PropertyType m_Type;
            float        m_First[3];
        };
        // No overrides are passed here, so an invalid index shows the material's defaults: 5 and 6
        // for offset, and the byte 7 of weight as a number. The first row uses the live index and
        // reads the z set to 3 above.
        const Read reads[] = {
            { "tint.z", index, PROPERTY_TYPE_NUMBER, { 3, 0, 0 } },
            { "offset", INVALID_DYNAMIC_ATTRIBUTE_INDEX, PROPERTY_TYPE_VECTOR3, { 5, 6, 0 } },
            { "offset.y", INVALID_DYNAMIC_ATTRIBUTE_INDEX, PROPERTY_TYPE_NUMBER, { 6, 0, 0 } },
            { "weight", INVALID_DYNAMIC_ATTRIBUTE_INDEX, PROPERTY_TYPE_NUMBER, { 7, 0, 0 } },
            { "basis", INVALID_DYNAMIC_ATTRIBUTE_INDEX, PROPERTY_TYPE_MATRIX4, { 0, 0, 0 } },
        };
        // For the matrix row only the type is compared, because basis was described without
        // default values; the contents of a matrix are checked further down on the dynamic one.
        for (const Read& r : reads)
        {
            PropertyValue value = Get(r.m_Index, r.m_Id);
            EXPECT_EQ(r.m_Type, value.m_Variant.m_Type) << r.m_Id;
            if (r.m_Type == PROPERTY_TYPE_NUMBER)
                EXPECT_FLOAT_EQ(r.m_First[0], (float)value.m_Variant.m_Number) << r.m_Id;
            else if (r.m_Type == PROPERTY_TYPE_VECTOR3)
            {
                for (uint32_t i = 0; i < 3; ++i)
                    EXPECT_FLOAT_EQ(r.m_First[i], value.m_Variant.m_V4[i]) << r.m_Id;
            }
        }
        // The ids of the elements come with the whole attribute and with a single element alike:
        // the next line reads tint.w and still finds its id at position 3.
        EXPECT_EQ(H("tint.x"), Get(index, "tint").m_ElementIds[0]);
        EXPECT_EQ(H("tint.w"), Get(index, "tint.w").m_ElementIds[3]);
        Get(index, "glow", 0, PROPERTY_RESULT_NOT_FOUND);

        // The 4x4 set on the 3x3 attribute keeps its top-left block.
        PropertyValue basis = Get(index, "basis");
        ASSERT_EQ(PROPERTY_TYPE_MATRIX4, basis.m_Variant.m_Type);
        for (uint32_t row = 0; row < 4; ++row)
        {
            for (uint32_t column = 0; column < 4; ++column)
            {
                // Row 1, column 2 lies in the block and must be element 6 of the source, which is
                // 7. Row 0, column 3 lies outside, so it must be 0 and not the 4 that was passed
                // in; the last diagonal element must be 1.
                float expected = row < 3 && column < 3 ? m.m_M4[row * 4 + column] : (row == column ? 1.0f : 0.0f);
                EXPECT_FLOAT_EQ(expected, basis.m_Variant.m_M4[row * 4 + column]) << row << "," << column;
            }
        }
        FreeDynamicAttributeInfo(&m_Pool, index);
        EXPECT_EQ(0u, m_Pool.m_Entries.Size());
    }

    // Capacity 8 grows by 16 on the ninth component; freeing "none" does
    // nothing; a pool that would reach 65535 entries refuses.
    TEST_F(DynamicAttributeTest, PoolGrowsAndStopsBelowTheLimit)
    {
        // Each index starts invalid, so each of the nine sets makes an entry of its own, as nine
        // components would.
        std::vector<uint16_t> indices(9, INVALID_DYNAMIC_ATTRIBUTE_INDEX);
        for (uint32_t i = 0; i < 9; ++i)
        {
            ASSERT_EQ(PROPERTY_RESULT_OK, Set(&indices[i], "tint.x", PropertyVariant::FromNumber((double)i)));
            EXPECT_EQ(i < 8 ? 8u : 24u, m_Pool.m_Entries.Capacity()) << i;
        }
        FreeDynamicAttributeInfo(&m_Pool, INVALID_DYNAMIC_ATTRIBUTE_INDEX);
        EXPECT_EQ(9u, m_Pool.m_Entries.Size());
        // Entry 3 sits in the middle, so the storage has a gap to close. Index 8 must still
        // resolve afterwards, although just eight entries are left; an index is therefore a handle
        // and not a position in the entries.
        FreeDynamicAttributeInfo(&m_Pool, indices[3]);
        EXPECT_EQ(8u, m_Pool.m_Entries.Size());
        // The others keep their values across the compaction.
        EXPECT_FLOAT_EQ(8.0f, Get(indices[8], "tint").m_Variant.m_V4[0]);

        DynamicAttributePool full;
        // One growth step below the limit: filling this pool and asking for one more entry reaches
        // the refusal directly, without growing up to it from a small pool.
        InitDynamicAttributePool(&full, MAX_DYNAMIC_ATTRIBUTE_ENTRIES - DYNAMIC_ATTRIBUTE_GROW);
        uint32_t capacity = full.m_Entries.Capacity();
        for (uint32_t i = 0; i < capacity; ++i)
        {
            // The index is dropped after each round, as destroying the pool below releases the
            // entries together.
            uint16_t index = INVALID_DYNAMIC_ATTRIBUTE_INDEX;
            ASSERT_EQ(PROPERTY_RESULT_OK, SetDynamicAttributeProperty(&full, &index, m_Material, H("weight"),
                                                                      PropertyVariant::FromNumber(1.0), 0, 0, 0));
        }
        {
            // The inner block bounds the life of the capture, so it covers the refused set and
            // nothing of the loop before it.
            qeTest::LogCapture log;
            uint16_t index = INVALID_DYNAMIC_ATTRIBUTE_INDEX;
            EXPECT_EQ(PROPERTY_RESULT_UNSUPPORTED_VALUE, SetDynamicAttributeProperty(&full, &index, m_Material, H("weight"),
                                                                                     PropertyVariant::FromNumber(1.0), 0, 0, 0));
            EXPECT_EQ(INVALID_DYNAMIC_ATTRIBUTE_INDEX, index);
            EXPECT_TRUE(log.Contains("ERROR:GAMESYS: Unable to allocate dynamic attributes, max dynamic attribute limit reached (65535)."));
        }
        // The refusal must come before any growth, so the capacity is the one the pool started
        // with.
        EXPECT_EQ(capacity, full.m_Entries.Capacity());
        DestroyDynamicAttributePool(&full);
    }

    // The merged list a draw writes with: dynamic values over resource
    // overrides over material defaults; the default coordinate space filled
    // in; every vertex exactly one declaration stride long, also where a
    // byte-sized attribute takes a dynamic value.
    TEST_F(DynamicAttributeTest, MergedInfosWriteTheVertexLayout)
    {
        const float offset_override[2] = { 11, 12 };
        const float short_tint[1] = { 13 };   // fewer bytes than a vec4 reads: ignored
        Overrides overrides;
        overrides.m_Attributes.push_back(Override("offset", VertexAttribute::VECTOR_TYPE_VEC2, offset_override, 2));
        overrides.m_Attributes.push_back(Override("tint", VertexAttribute::VECTOR_TYPE_VEC4, short_tint, 1));

        uint16_t index = INVALID_DYNAMIC_ATTRIBUTE_INDEX;
        // 300 does not fit the byte that weight is stored in, which makes the conversion visible
        // in the written vertex.
        ASSERT_EQ(PROPERTY_RESULT_OK, Set(&index, "weight", PropertyVariant::FromNumber(300.0)));
        ASSERT_EQ(PROPERTY_RESULT_OK, Set(&index, "basis", Matrix(1)));

        qeGraphics::HVertexDeclaration declaration = qeRender::GetMaterialVertexDeclaration(m_Material);
        // A zeroed record has no array of its own, so the call below points it at the material's
        // list, as the pointer comparison proves. Writing through this record would change the
        // material.
        qeGraphics::VertexAttributeInfos material_infos = {};
        GetMaterialAttributeInfos(m_Material, declaration, &material_infos);
        const VertexAttribute* attributes = 0;
        uint32_t count = 0;
        qeRender::GetMaterialAttributes(m_Material, &attributes, &count);
        EXPECT_EQ(attributes, material_infos.m_Infos);
        // The four described attributes and position.
        EXPECT_EQ(5u, material_infos.m_NumInfos);
        EXPECT_EQ(24u, material_infos.m_StructSize);
        uint32_t stride = qeGraphics::GetVertexDeclarationStride(declaration);
        EXPECT_EQ(stride, material_infos.m_VertexStride);

        // The scratch list grows to what is asked and never shrinks; a record
        // over it takes a copy of the material's infos.
        qeGraphics::VertexAttributeInfos* merged = GetAttributeInfoScratch(count);
        const VertexAttribute* scratch_array = merged->m_Infos;
        EXPECT_EQ(24u, merged->m_StructSize);
        EXPECT_EQ(scratch_array, GetAttributeInfoScratch(1)->m_Infos);
        GetMaterialAttributeInfos(m_Material, declaration, merged);
        EXPECT_EQ(scratch_array, merged->m_Infos);
        EXPECT_EQ(0, memcmp(attributes, merged->m_Infos, count * sizeof(VertexAttribute)));
        // Reads from material_infos and writes to the scratch copy, so the material's list is not
        // touched. The world space passed here is what replaces each default coordinate space.
        ApplyAttributeOverrides(&m_Pool, index, overrides.m_Attributes.data(), (uint32_t)overrides.m_Attributes.size(), material_infos,
                                merged, qeGraphics::COORDINATE_SPACE_WORLD);
        ASSERT_EQ(5u, merged->m_NumInfos);
        for (uint32_t i = 0; i < merged->m_NumInfos; ++i)
            EXPECT_NE((uint32_t)qeGraphics::COORDINATE_SPACE_DEFAULT, merged->m_Infos[i].m_CoordinateSpace) << i;
        // The material's own list stays as it was.
        uint8_t tint = qeRender::GetMaterialAttributeIndex(m_Material, H("tint"));
        EXPECT_EQ((uint32_t)qeGraphics::COORDINATE_SPACE_DEFAULT, attributes[tint].m_CoordinateSpace);

        // The 16 extra bytes and the 0xcd fill are a guard: the byte right after the stride must
        // still be 0xcd once one vertex is written.
        std::vector<uint8_t> vertex(stride + 16, 0xcd);
        qeGraphics::WriteAttributeParams params;
        // With everything but the infos and the step function left at zero, the written values
        // have to come from the merged list.
        memset((void*)&params, 0, sizeof(params));
        params.m_VertexAttributeInfos = merged;
        params.m_StepFunction = qeGraphics::VERTEX_STEP_FUNCTION_VERTEX;
        uint8_t* end = qeGraphics::FillVertexAttributeData(vertex.data(), 0, 1, params);
        // Weight takes one byte in the vertex while its dynamic value is a float; writing it as a
        // float would push the end past the stride.
        EXPECT_EQ(stride, (uint32_t)(end - vertex.data()));
        EXPECT_EQ(0xcd, vertex[stride]) << "written past the vertex";

        // Each attribute's bytes where the declaration puts them.
        struct Expect
        {
            const char* m_Name;
            float       m_Values[4];
            uint32_t    m_Count;
        };
        const Expect expected[] = {
            { "tint", { 1, 2, 3, 4 }, 4 },        // material default (the override is too short)
            { "offset", { 11, 12, 0, 0 }, 2 },    // resource override
            { "basis", { 1, 2, 3, 0 }, 3 },       // dynamic: the top-left block's first row
        };
        for (const Expect& e : expected)
        {
            // 0xffffffff means that the declaration has no such stream, so it is ruled out before
            // the offset is used to read memory.
            uint32_t offset = qeGraphics::GetVertexStreamOffset(declaration, H(e.m_Name));
            ASSERT_NE(0xffffffffu, offset) << e.m_Name;
            float read[4] = {};
            // Copied out, since a stream's offset in the byte buffer need not be aligned for a
            // float.
            memcpy(read, vertex.data() + offset, e.m_Count * sizeof(float));
            for (uint32_t i = 0; i < e.m_Count; ++i)
                EXPECT_FLOAT_EQ(e.m_Values[i], read[i]) << e.m_Name << " " << i;
        }
        // The byte-sized weight holds the dynamic 300 clamped to 255.
        uint32_t weight = qeGraphics::GetVertexStreamOffset(declaration, H("weight"));
        ASSERT_NE(0xffffffffu, weight);
        // Cutting 300 down to its low byte would give 44, so 255 tells clamping from wrapping.
        EXPECT_EQ(255, vertex[weight]);

        // Without a pool the resource and material values stand.
        ApplyAttributeOverrides(0, index, overrides.m_Attributes.data(), 1, material_infos, merged, qeGraphics::COORDINATE_SPACE_LOCAL);
        uint8_t basis = qeRender::GetMaterialAttributeIndex(m_Material, H("basis"));
        // The earlier merge had put the dynamic matrix here. Getting the material's own pointer
        // back shows that each merge starts again from material_infos and does not add to what the
        // scratch held, even though `index` is still a live entry.
        EXPECT_EQ(attributes[basis].m_Values, merged->m_Infos[basis].m_Values);
        FreeDynamicAttributeInfo(&m_Pool, index);
    }
}
