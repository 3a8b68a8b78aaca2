// Values whose type does not fit the uniform they name: a named constant
// buffer entry (a component's override made for another program, a render
// script's dispatch buffer) or a constant whose type an owner changed. The
// device refuses them (a GL error, fatal with graphics-call verification on),
// so the render context never uploads them: it skips each with one warning
// naming it. Over program heads filled by the test and the recording fake
// device.
#include "test_render.h"
#include "test_render_fake_program.h"

#include <qesdk/render/compute.h>
#include <qesdk/ylib/hash.h>

using namespace qeRender;
using namespace qeRenderTest;
using qeVMath::Vector4;

namespace
{
    class ConstantFitTest : public RenderTest
    {
    protected:
        void SetUp() override
        {
            RenderTest::SetUp();
            m_Context->m_GraphicsContext = &m_Graphics;
            m_Graphics.m_ContextFeatures = 1u << qeGraphics::CONTEXT_FEATURE_COMPUTE_SHADER;
            m_Program.Add("tint", qeGraphics::TYPE_FLOAT_VEC4, 3)
                     .Add("blend", qeGraphics::TYPE_FLOAT_VEC4, 4, 2)
                     .Add("xform", qeGraphics::TYPE_FLOAT_MAT4, 6)
                     .Add("pair", qeGraphics::TYPE_FLOAT_MAT4, 8, 2)
                     .Add("tex", qeGraphics::TYPE_SAMPLER_2D, 10);
            m_Compute = NewComputeProgram(m_Context, m_Program.Get());
            ASSERT_NE(nullptr, m_Compute);
        }
        void TearDown() override
        {
            DeleteComputeProgram(m_Context, m_Compute);
            RenderTest::TearDown();
        }

        static size_t Lines(const std::vector<std::string>& log, const std::string& text)
        {
            size_t n = 0;
            for (const std::string& line : log)
                n += line.find(text) != std::string::npos ? 1 : 0;
            return n;
        }

        qeGraphics::Context m_Graphics;
        FakeProgram         m_Program;
        HComputeProgram     m_Compute = 0;
    };

    TEST_F(ConstantFitTest, BufferEntriesOfAnotherTypeAreSkippedWithOneWarningEach)
    {
        struct Case
        {
            const char*  m_Name;
            ConstantType m_Type;
            uint32_t     m_Values;     // Vector4 in the entry
            int32_t      m_Uploaded;   // values (vectors) or matrices uploaded; -1: none
            const char*  m_Warning;    // "" when none
        };
        const Case cases[] = {
            { "tint", CONSTANT_TYPE_USER, 1, 1, "" },
            { "tint", CONSTANT_TYPE_USER_MATRIX4, 4, -1,
              "The constant 'tint' is given a matrix4, but the program's uniform of that name is a vec4: the value is skipped." },
            { "xform", CONSTANT_TYPE_USER, 1, -1,
              "The constant 'xform' is given a vector4, but the program's uniform of that name is a mat4: the value is skipped." },
            { "xform", CONSTANT_TYPE_USER_MATRIX4, 8, 1, "" },   // two matrices for one: the uniform's one
            { "blend", CONSTANT_TYPE_USER, 3, 2, "" },           // three vectors for two
            { "pair", CONSTANT_TYPE_USER_MATRIX4, 8, 2, "" },
            { "tex", CONSTANT_TYPE_USER, 1, -1,
              "The constant 'tex' is given a vector4, but the program's uniform of that name is no vec4 or mat4: the value is skipped." },
        };
        const Vector4 values[8] = { Vector4(1), Vector4(2), Vector4(3), Vector4(4), Vector4(5), Vector4(6), Vector4(7), Vector4(8) };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.m_Name) + " " + ConstantTypeToString(c.m_Type));
            HNamedConstantBuffer buffer = NewNamedConstantBuffer();
            SetNamedConstantWithType(buffer, qeHashString64(c.m_Name), values, c.m_Values, c.m_Type);
            qeTest::LogCapture log;
            Device().m_Uploads.clear();
            // Every frame draws again: one line, however often.
            for (int frame = 0; frame < 3; ++frame)
                ApplyComputeNamedConstantBuffer(m_Context, m_Compute, buffer);
            std::vector<std::string> lines = log.Take();
            if (c.m_Uploaded < 0)
            {
                EXPECT_TRUE(Device().m_Uploads.empty());
                EXPECT_EQ(1u, Lines(lines, c.m_Warning));
            }
            else
            {
                ASSERT_EQ(3u, Device().m_Uploads.size());
                EXPECT_EQ(c.m_Type == CONSTANT_TYPE_USER_MATRIX4, Device().m_Uploads[0].m_Matrix);
                EXPECT_EQ(c.m_Uploaded, Device().m_Uploads[0].m_Count);
                EXPECT_EQ(GetComputeProgramUniformLocation(m_Compute, qeHashString64(c.m_Name)), Device().m_Uploads[0].m_Location);
                EXPECT_EQ(0u, Lines(lines, "is skipped"));
            }
            DeleteNamedConstantBuffer(buffer);
        }
    }

    // The program's own constants: a type chosen for a vector on a mat4, or
    // for a matrix on a vec4, is skipped the same way; the others go on.
    TEST_F(ConstantFitTest, ConstantsWhoseTypeNoLongerFitsAreSkipped)
    {
        SetComputeProgramConstantType(m_Compute, qeHashString64("tint"), CONSTANT_TYPE_VIEWPROJ);
        SetComputeProgramConstantType(m_Compute, qeHashString64("xform"), CONSTANT_TYPE_USER);
        SetComputeProgramConstantType(m_Compute, qeHashString64("pair"), CONSTANT_TYPE_TIME);
        qeTest::LogCapture log;
        Device().m_Uploads.clear();
        ApplyComputeProgramConstants(m_Context, m_Compute);
        ApplyComputeProgramConstants(m_Context, m_Compute);
        std::vector<std::string> lines = log.Take();
        ASSERT_EQ(2u, Device().m_Uploads.size()) << "only \"blend\", once a dispatch";
        EXPECT_EQ(4u, Device().m_Uploads[0].m_Location);
        EXPECT_FALSE(Device().m_Uploads[0].m_Matrix);
        EXPECT_EQ(1u, Lines(lines, "The constant 'tint' is given a matrix4, but the program's uniform of that name is a vec4"));
        EXPECT_EQ(1u, Lines(lines, "The constant 'xform' is given a vector4, but the program's uniform of that name is a mat4"));
        EXPECT_EQ(1u, Lines(lines, "The constant 'pair' is given a vector4, but the program's uniform of that name is a mat4"));
    }
}
