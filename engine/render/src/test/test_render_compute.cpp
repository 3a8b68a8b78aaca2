// Compute programs over program heads filled by the test and the recording
// fake device: the compute feature check, the uniform tables, constant and
// sampler settings, and what a dispatch uploads.
#include "test_render.h"
#include "test_render_fake_program.h"

#include <qesdk/render/compute.h>
#include <qesdk/ylib/hash.h>

#include "render/render_compute_private.h"

using namespace qeRender;
using namespace qeRenderTest;
using qeVMath::Vector4;

namespace
{
    // The render context on the fake device, over a graphics context record
    // whose feature bits the test chooses.
    class ComputeTest : public RenderTest
    {
    protected:
        // The base set-up goes first because the next step writes through m_Context. From then on
        // the context points at m_Graphics, so the feature bits a test sets there are the ones
        // NewComputeProgram sees.
        void SetUp() override
        {
            RenderTest::SetUp();
            m_Context->m_GraphicsContext = &m_Graphics;
        }
        // Replaces the whole feature mask instead of adding to it: true leaves the compute bit
        // alone set, false leaves no bit. A test calls it before NewComputeProgram, which reads
        // the support while creating.
        void SetCompute(bool supported)
        {
            m_Graphics.m_ContextFeatures = supported ? (1u << qeGraphics::CONTEXT_FEATURE_COMPUTE_SHADER) : 0;
        }
        // Each Add takes name, type, location and, where given, an element count, so "params" is
        // two vec4 at location 3. The order matters to the tests: constant 0 is "params" and 1 is
        // "transform", sampler record 0 is "source" and 1 is "target".
        void FillProgram()
        {
            m_Program.Add("params", qeGraphics::TYPE_FLOAT_VEC4, 3, 2)
                     .Add("transform", qeGraphics::TYPE_FLOAT_MAT4, 5)
                     .Add("source", qeGraphics::TYPE_SAMPLER_2D, 9)
                     .Add("target", qeGraphics::TYPE_IMAGE_2D, 10)
                     .Add("bare", qeGraphics::TYPE_SAMPLER, 11);
        }

        // Held by value while the context keeps a plain pointer to it, so it has to live as long
        // as the fixture uses m_Context.
        qeGraphics::Context m_Graphics;
        FakeProgram         m_Program;
    };

    // The program head is filled as in the other tests, which leaves the missing feature bit as
    // the reason for the refusal. Calling twice shows the message is repeated and not limited to
    // the first call.
    TEST_F(ComputeTest, RefusedWithoutComputeSupport)
    {
        FillProgram();
        SetCompute(false);
        qeTest::LogCapture log;
        EXPECT_EQ(nullptr, NewComputeProgram(m_Context, m_Program.Get()));
        EXPECT_EQ(nullptr, NewComputeProgram(m_Context, m_Program.Get()));
        size_t errors = 0;
        // Matches by substring and adds up the hits, so unrelated log lines don't disturb the
        // count.
        for (const std::string& line : log.Take())
            errors += line.find("ERROR:RENDER: Compute programs are not supported on this context.") != std::string::npos ? 1 : 0;
        EXPECT_EQ(2u, errors) << "one error per refused call";
    }

    TEST_F(ComputeTest, TablesFromReflection)
    {
        FillProgram();
        SetCompute(true);
        HComputeProgram compute = NewComputeProgram(m_Context, m_Program.Get());
        ASSERT_NE(nullptr, compute);
        EXPECT_EQ(m_Context, GetComputeProgramRenderContext(compute));
        EXPECT_EQ(m_Program.Get(), GetComputeProgramGraphicsProgram(compute));

        // Constants in uniform order; every uniform with a location is in
        // the location table, the bare sampler object included.
        ASSERT_EQ(2u, GetComputeProgramConstantCount(compute));
        uint64_t name = 0;
        // Index 1 is the second and last constant. Index 2 equals the count, so it is out of range
        // and must give false.
        ASSERT_TRUE(GetComputeProgramConstantNameHash(compute, 1, &name));
        EXPECT_EQ(qeHashString64("transform"), name);
        EXPECT_FALSE(GetComputeProgramConstantNameHash(compute, 2, &name));
        // The two arrays run in parallel: names[i] is expected at locations[i], with the values
        // FillProgram gave.
        const char* names[] = { "params", "transform", "source", "target", "bare" };
        const qeGraphics::HUniformLocation locations[] = { 3, 5, 9, 10, 11 };
        for (int i = 0; i < 5; ++i)
        {
            EXPECT_EQ(locations[i], GetComputeProgramUniformLocation(compute, qeHashString64(names[i]))) << names[i];
        }
        EXPECT_EQ(qeGraphics::INVALID_UNIFORM_LOCATION, GetComputeProgramUniformLocation(compute, qeHashString64("absent")));
        // Five uniforms make five entries: "params" has two elements but takes one entry under its
        // own name.
        EXPECT_EQ(compute->m_NameHashToLocation.Size(), 5u);

        // Two sampler records (sampler and image); units never named carry 0.
        EXPECT_NE(nullptr, GetComputeProgramSampler(compute, 1));
        // Records 0 and 1 belong to "source" and "target". The bare sampler object has a location
        // but gets no record, so index 2 is already past the end.
        EXPECT_EQ(nullptr, GetComputeProgramSampler(compute, 2));
        // No setting has tied "source" to a unit yet, so the lookup by name gives -1. After the
        // call below ties "target" to unit 1, the same lookup gives 1 for it.
        EXPECT_EQ(-1, GetComputeProgramSamplerUnit(compute, qeHashString64("source")));
        // The u and v wraps differ on purpose: only then can the check on m_WWrap tell that w was
        // taken from u (repeat) and not from v (clamp).
        EXPECT_TRUE(SetComputeProgramSamplerSameWrap(compute, qeHashString64("target"), 1, qeGraphics::TEXTURE_WRAP_REPEAT, qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE,
                                                     qeGraphics::TEXTURE_FILTER_NEAREST, qeGraphics::TEXTURE_FILTER_NEAREST, 1.0f));
        EXPECT_EQ(1, GetComputeProgramSamplerUnit(compute, qeHashString64("target")));
        EXPECT_EQ(qeGraphics::TEXTURE_WRAP_REPEAT, GetComputeProgramSampler(compute, 1)->m_WWrap) << "w wrap follows u";
        EXPECT_FALSE(SetComputeProgramSampler(compute, qeHashString64("absent"), 0, qeGraphics::TEXTURE_WRAP_REPEAT, qeGraphics::TEXTURE_WRAP_REPEAT,
                                              qeGraphics::TEXTURE_WRAP_REPEAT, qeGraphics::TEXTURE_FILTER_NEAREST, qeGraphics::TEXTURE_FILTER_NEAREST, 1.0f));
        EXPECT_FALSE(GetComputeProgramLightBuffer(compute, 0, 0, 0));

        // The current compute program of the context is forgotten with it.
        m_Context->m_ComputeProgram = compute;
        DeleteComputeProgram(m_Context, compute);
        EXPECT_EQ(nullptr, m_Context->m_ComputeProgram);
        // Deleting a null handle is accepted and does nothing the test has to undo.
        DeleteComputeProgram(m_Context, 0);
    }

    TEST_F(ComputeTest, ConstantsAreClampedAndApplied)
    {
        FillProgram();
        SetCompute(true);
        HComputeProgram compute = NewComputeProgram(m_Context, m_Program.Get());
        ASSERT_NE(nullptr, compute);

        // More values than the uniform holds: only its two are copied.
        const Vector4 values[3] = { Vector4(1, 2, 3, 4), Vector4(5, 6, 7, 8), Vector4(9, 9, 9, 9) };
        SetComputeProgramConstant(compute, qeHashString64("params"), values, 3);
        // Setting values or a type under a name the program lacks is ignored. It must not create a
        // constant either, which the failing lookup of "absent" further down confirms.
        SetComputeProgramConstant(compute, qeHashString64("absent"), values, 3);
        SetComputeProgramConstantType(compute, qeHashString64("absent"), CONSTANT_TYPE_VIEWPROJ);
        HConstant constant = 0;
        ASSERT_TRUE(GetComputeProgramConstant(compute, qeHashString64("params"), &constant));
        uint32_t count = 0;
        const Vector4* stored = GetConstantValues(constant, &count);
        ASSERT_EQ(2u, count);
        EXPECT_EQ(5.0f, stored[1].x);
        EXPECT_FALSE(GetComputeProgramConstant(compute, qeHashString64("absent"), &constant));

        // The matrix takes the context's view-projection at apply time.
        SetComputeProgramConstantType(compute, qeHashString64("transform"), CONSTANT_TYPE_VIEWPROJ);
        qeVMath::Matrix4 projection;
        // The 2 in the first cell is a marker: it is expected back as the first float of the
        // uploaded matrix.
        projection.m_Col[0].x = 2.0f;
        SetProjectionMatrix(m_Context, projection);
        // Drops what was recorded so far, so that indices 0 and 1 below belong to this one apply
        // call.
        Device().m_Uploads.clear();
        ApplyComputeProgramConstants(m_Context, compute);
        // Two constants give two uploads in constant order, vectors first and then the matrix. The
        // three sampler and image uniforms add none.
        ASSERT_EQ(2u, Device().m_Uploads.size());
        EXPECT_FALSE(Device().m_Uploads[0].m_Matrix);
        EXPECT_EQ(3u, Device().m_Uploads[0].m_Location);
        EXPECT_EQ(2, Device().m_Uploads[0].m_Count);
        // m_Values is a flat list of floats: index 7 is 1 * 4 + 3, the w of the second vector,
        // which is 8.
        EXPECT_EQ(8.0f, Device().m_Uploads[0].m_Values[7]);
        EXPECT_TRUE(Device().m_Uploads[1].m_Matrix);
        EXPECT_EQ(5u, Device().m_Uploads[1].m_Location);
        EXPECT_EQ(2.0f, Device().m_Uploads[1].m_Values[0]);
        DeleteComputeProgram(m_Context, compute);
    }

    TEST_F(ComputeTest, NamedConstantBufferByTheProgramsLocations)
    {
        FillProgram();
        SetCompute(true);
        HComputeProgram compute = NewComputeProgram(m_Context, m_Program.Get());
        ASSERT_NE(nullptr, compute);

        HNamedConstantBuffer buffer = NewNamedConstantBuffer();
        const Vector4 v[4] = { Vector4(1), Vector4(2), Vector4(3), Vector4(4) };
        SetNamedConstant(buffer, qeHashString64("elsewhere"), v, 1);
        Device().m_Uploads.clear();
        ApplyComputeNamedConstantBuffer(m_Context, compute, buffer);
        EXPECT_TRUE(Device().m_Uploads.empty()) << "names that are no uniform of the program upload nothing";

        // Uploads follow the order of the buffer's entries, not that of the uniforms: "transform"
        // was added before "params", so location 5 comes before 3. The four vectors make one
        // matrix, hence a count of 1. "elsewhere" is still in the buffer and is still skipped.
        SetNamedConstantWithType(buffer, qeHashString64("transform"), v, 4, CONSTANT_TYPE_USER_MATRIX4);
        SetNamedConstant(buffer, qeHashString64("params"), v, 2);
        ApplyComputeNamedConstantBuffer(m_Context, compute, buffer);
        ASSERT_EQ(2u, Device().m_Uploads.size());
        EXPECT_TRUE(Device().m_Uploads[0].m_Matrix);
        EXPECT_EQ(1, Device().m_Uploads[0].m_Count);
        EXPECT_EQ(5u, Device().m_Uploads[0].m_Location);
        EXPECT_FALSE(Device().m_Uploads[1].m_Matrix);
        EXPECT_EQ(3u, Device().m_Uploads[1].m_Location);
        DeleteNamedConstantBuffer(buffer);

        // Without a light buffer in the program, binding for it unbinds.
        BindLightBufferForCompute(m_Context, compute);
        DeleteComputeProgram(m_Context, compute);
    }
}
