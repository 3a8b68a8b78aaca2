// The OpenGL back end's pipeline state, state setters, clear, read-back and
// conversion tables, against the recording driver: what reaches GL, and
// that nothing does when nothing changed.
#include "test_opengl_fake_gl.h"

#include <qesdk/graphics/graphics.h>
#include <qetest/display.h>

using namespace qeGraphics;
using namespace qeOpenGLTest;

namespace
{
    // Gives each test a fresh fake context with an empty call record. Tests change state through
    // the public setters, or directly through GL(), and then compare the text of the recorded
    // calls. Take() hands over the record and empties it, so each comparison covers only what
    // happened since the previous Take().
    class OpenGLStateTest : public FakeGLTest
    {
    protected:
        void SetUp() override
        {
            FakeGLTest::SetUp();
            // A fatal failure in SetUp makes googletest skip the test body, so the tests use
            // m_Context and GL() without checking them.
            ASSERT_NE(NewFakeContext(), nullptr);
            // Drops whatever creating the context recorded; otherwise the first Take() of a test
            // would return those calls too.
            m_Driver.Take();
        }
    };

    // Follows the two copies of the state: setters write the wanted one, and ApplyPipelineState
    // sends the differences from the applied one. The Take() after each step shows which step
    // called GL.
    TEST_F(OpenGLStateTest, UnchangedStateSendsNothing)
    {
        ApplyPipelineState(GL());
        EXPECT_TRUE(m_Driver.Take().empty()) << "the default state is what GL has after initialisation";

        // Setters alone never call GL, even when every one of them runs.
        qeGraphics::EnableState(m_Context, STATE_DEPTH_TEST);
        qeGraphics::SetDepthFunc(m_Context, COMPARE_FUNC_LEQUAL);
        qeGraphics::SetBlendFunc(m_Context, BLEND_FACTOR_SRC_ALPHA, BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
        qeGraphics::SetColorMask(m_Context, true, false, true, true);
        qeGraphics::SetStencilFunc(m_Context, COMPARE_FUNC_EQUAL, 3, 0xFF);
        qeGraphics::SetScissor(m_Context, 1, 2, 3, 4);
        EXPECT_TRUE(m_Driver.Take().empty());

        // Six setters are pending here. Only the presence of calls is checked; the exact calls for
        // each field are the subject of the table test below.
        ApplyPipelineState(GL());
        EXPECT_FALSE(m_Driver.Take().empty());
        ApplyPipelineState(GL());
        EXPECT_TRUE(m_Driver.Take().empty()) << "a second apply without a setter in between sends nothing";

        // Setting a field to the value GL has sends nothing either.
        qeGraphics::EnableState(m_Context, STATE_DEPTH_TEST);
        // The same rectangle as before. Clear applies pending state itself, so a field wrongly
        // taken as changed would show up ahead of glClearColor in the list below.
        qeGraphics::SetScissor(m_Context, 1, 2, 3, 4);
        qeGraphics::Clear(m_Context, BUFFER_TYPE_COLOR0_BIT, 0, 0, 0, 0, 1.0f, 0);
        // All three clear values are sent even though only the colour buffer is cleared; the mask
        // given to glClear alone decides which buffers are touched.
        std::vector<std::string> expected = {
            CallText("glClearColor", 0.0f, 0.0f, 0.0f, 0.0f),
            CallText("glClearDepth", 1.0),
            CallText("glClearStencil", 0),
            CallText("glClear", GL_COLOR_BUFFER_BIT),
        };
        EXPECT_EQ(m_Driver.Take(), expected);
    }

    // One setter call, then exactly the GL calls the next apply sends.
    struct ApplyCase
    {
        const char* m_Name;
        // A plain function pointer, so the lambdas in the table can't capture anything and get the
        // context as their argument.
        void (*m_Set)(HContext context);
        // Compared as a whole and in order, so an additional call fails the case just as a missing
        // one does.
        std::vector<std::string> m_Expected;
    };

    // Runs one setter per row from a clean default state and checks three things: the setter is
    // silent, the apply sends just the listed calls, and afterwards the applied copy equals the
    // wanted one.
    TEST_F(OpenGLStateTest, ApplySendsExactlyTheChangedFields)
    {
        // Each row has to move a field away from its default, or the apply would send nothing. The
        // stencil rows show how calls are grouped by face: reference 7 is shared by both faces and
        // costs two calls, while the back function row passes the default reference 0 and mask
        // 0xFF, so that only GL_BACK is sent.
        const ApplyCase cases[] = {
            { "depth test", [](HContext c) { qeGraphics::EnableState(c, STATE_DEPTH_TEST); }, { CallText("glEnable", GL_DEPTH_TEST) } },
            { "scissor test", [](HContext c) { qeGraphics::EnableState(c, STATE_SCISSOR_TEST); }, { CallText("glEnable", GL_SCISSOR_TEST) } },
            { "stencil test", [](HContext c) { qeGraphics::EnableState(c, STATE_STENCIL_TEST); }, { CallText("glEnable", GL_STENCIL_TEST) } },
            { "blend", [](HContext c) { qeGraphics::EnableState(c, STATE_BLEND); }, { CallText("glEnable", GL_BLEND) } },
            { "cull face", [](HContext c) { qeGraphics::EnableState(c, STATE_CULL_FACE); }, { CallText("glEnable", GL_CULL_FACE) } },
            { "polygon offset", [](HContext c) { qeGraphics::EnableState(c, STATE_POLYGON_OFFSET_FILL); }, { CallText("glEnable", GL_POLYGON_OFFSET_FILL) } },
            { "colour mask", [](HContext c) { qeGraphics::SetColorMask(c, false, true, true, false); }, { CallText("glColorMask", 0, 1, 1, 0) } },
            { "depth mask", [](HContext c) { qeGraphics::SetDepthMask(c, false); }, { CallText("glDepthMask", 0) } },
            { "depth func", [](HContext c) { qeGraphics::SetDepthFunc(c, COMPARE_FUNC_GEQUAL); }, { CallText("glDepthFunc", GL_GEQUAL) } },
            { "blend func", [](HContext c) { qeGraphics::SetBlendFunc(c, BLEND_FACTOR_SRC_ALPHA, BLEND_FACTOR_ONE_MINUS_SRC_ALPHA); },
              { CallText("glBlendFuncSeparate", GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA) } },
            { "blend equation", [](HContext c) { qeGraphics::SetBlendEquationSeparate(c, BLEND_EQUATION_MAX, BLEND_EQUATION_SUBTRACT); },
              { CallText("glBlendEquationSeparate", GL_MAX, GL_FUNC_SUBTRACT) } },
            { "stencil mask", [](HContext c) { qeGraphics::SetStencilMask(c, 0x0F); }, { CallText("glStencilMask", 0x0F) } },
            { "stencil reference: both faces", [](HContext c) { qeGraphics::SetStencilFunc(c, COMPARE_FUNC_ALWAYS, 7, 0xFF); },
              { CallText("glStencilFuncSeparate", GL_FRONT, GL_ALWAYS, 7, 0xFF), CallText("glStencilFuncSeparate", GL_BACK, GL_ALWAYS, 7, 0xFF) } },
            { "back stencil func", [](HContext c) { qeGraphics::SetStencilFuncSeparate(c, FACE_TYPE_BACK, COMPARE_FUNC_LESS, 0, 0xFF); },
              { CallText("glStencilFuncSeparate", GL_BACK, GL_LESS, 0, 0xFF) } },
            { "back depth-fail op only", [](HContext c) { qeGraphics::SetStencilOpSeparate(c, FACE_TYPE_BACK, STENCIL_OP_KEEP, STENCIL_OP_INCR, STENCIL_OP_KEEP); },
              { CallText("glStencilOpSeparate", GL_BACK, GL_KEEP, GL_INCR, GL_KEEP) } },
            { "front ops", [](HContext c) { qeGraphics::SetStencilOpSeparate(c, FACE_TYPE_FRONT, STENCIL_OP_ZERO, STENCIL_OP_REPLACE, STENCIL_OP_INVERT); },
              { CallText("glStencilOpSeparate", GL_FRONT, GL_ZERO, GL_REPLACE, GL_INVERT) } },
            { "cull face type", [](HContext c) { qeGraphics::SetCullFace(c, FACE_TYPE_FRONT); }, { CallText("glCullFace", GL_FRONT) } },
            { "winding", [](HContext c) { qeGraphics::SetFaceWinding(c, FACE_WINDING_CW); }, { CallText("glFrontFace", GL_CW) } },
            { "scissor rectangle", [](HContext c) { qeGraphics::SetScissor(c, 1, 2, 30, 40); }, { CallText("glScissor", 1, 2, 30, 40) } },
        };
        for (const ApplyCase& c : cases)
        {
            // Adds the row's name to a failure message; the checks below are the same lines for
            // every row.
            SCOPED_TRACE(c.m_Name);
            // Start each case from the default state GL has.
            GetDefaultPipelineState(&GL()->m_PipelineState);
            // Both copies must be reset. With only the wanted state at its default, the apply
            // would also undo the previous row, for example by sending glDisable for the depth
            // test before the scissor test is enabled.
            GL()->m_PipelineStateApplied = GL()->m_PipelineState;
            // The scissor rectangle is kept outside PipelineState, so the two lines above don't
            // reset it. Here the wanted rectangle takes the applied one, which is enough because
            // only a difference between the two causes a call.
            GL()->m_Scissor = GL()->m_ScissorApplied;
            c.m_Set(m_Context);
            EXPECT_TRUE(m_Driver.Take().empty());
            ApplyPipelineState(GL());
            EXPECT_EQ(m_Driver.Take(), c.m_Expected);
            // The apply must also record what it sent, or the next apply would send it again.
            // memcmp looks at every byte of the struct, so a field added to PipelineState is
            // covered without a change here.
            EXPECT_EQ(memcmp(&GL()->m_PipelineState, &GL()->m_PipelineStateApplied, sizeof(PipelineState)), 0);
        }
    }

    // The colour mask limits what glClear writes, as do the depth and stencil masks and the
    // scissor test. State still pending therefore has to reach GL before the clear.
    TEST_F(OpenGLStateTest, ClearAppliesTheStateFirstAndMapsTheBufferBits)
    {
        // Stays pending, as no apply follows; the glColorMask in the expected list can only come
        // from Clear.
        qeGraphics::SetColorMask(m_Context, false, true, true, true);
        // Colour components come in as 0 to 255 and go to GL as 0 to 1: 51 / 255 = 0.2. Depth and
        // stencil values are passed on unscaled.
        qeGraphics::Clear(m_Context, BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT, 255, 0, 51, 255, 0.5f, 3);
        // The order counts: glClear uses the mask and clear values GL holds at that moment, so it
        // has to be last.
        std::vector<std::string> expected = {
            CallText("glColorMask", 0, 1, 1, 1),
            CallText("glClearColor", 1.0f, 0.0f, 0.2f, 1.0f),
            CallText("glClearDepth", 0.5),
            CallText("glClearStencil", 3),
            CallText("glClear", GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT),
        };
        EXPECT_EQ(m_Driver.Take(), expected);

        // The other colour attachments add nothing to the mask.
        qeGraphics::Clear(m_Context, BUFFER_TYPE_COLOR1_BIT | BUFFER_TYPE_COLOR3_BIT, 0, 0, 0, 0, 1.0f, 0);
        std::vector<std::string> calls = m_Driver.Take();
        // back() on an empty vector is undefined, so the test stops here if nothing was recorded.
        ASSERT_FALSE(calls.empty());
        // glClear is still called, with a mask of 0, when no requested buffer maps to a GL bit.
        EXPECT_EQ(calls.back(), CallText("glClear", 0));
    }

    // Looks at the stored fields rather than at GL calls; nothing is applied in this test. The
    // steps build on each other, because each setter works on the state left by those before it.
    TEST_F(OpenGLStateTest, SettersWriteTheirFields)
    {
        // A reference into the context, so it shows each later setter's effect without being
        // fetched again.
        PipelineState& state = GL()->m_PipelineState;

        // Moves both equations away from ADD first, so that the reset done by the next call can be
        // seen.
        qeGraphics::SetBlendEquationSeparate(m_Context, BLEND_EQUATION_MAX, BLEND_EQUATION_MIN);
        // SetBlendFunc also puts both blend equations back to ADD. A caller that wants another
        // equation must therefore set it after the blend function, not before.
        qeGraphics::SetBlendFunc(m_Context, BLEND_FACTOR_ONE, BLEND_FACTOR_ZERO);
        EXPECT_EQ(state.m_BlendEquationColor, (uint64_t) BLEND_EQUATION_ADD);
        EXPECT_EQ(state.m_BlendEquationAlpha, (uint64_t) BLEND_EQUATION_ADD);

        // Puts NEVER on both faces, which gives the back face a known value to compare after the
        // next call.
        qeGraphics::SetStencilFunc(m_Context, COMPARE_FUNC_NEVER, 0, 0xFF);
        // Reference and compare mask keep their low eight bits: 0x1AB is stored as 0xAB and 0x10F
        // as 0x0F.
        qeGraphics::SetStencilFuncSeparate(m_Context, FACE_TYPE_FRONT_AND_BACK, COMPARE_FUNC_GREATER, 0x1AB, 0x10F);
        EXPECT_EQ(state.m_StencilFrontTestFunc, (uint64_t) COMPARE_FUNC_GREATER);
        EXPECT_EQ(state.m_StencilBackTestFunc, (uint64_t) COMPARE_FUNC_NEVER) << "front-and-back changes only the front";
        EXPECT_EQ(state.m_StencilReference, 0xABu);
        EXPECT_EQ(state.m_StencilCompareMask, 0x0Fu);

        // The write mask is cut to eight bits in the same way, 0x1FF to 0xFF.
        qeGraphics::SetStencilMask(m_Context, 0x1FF);
        EXPECT_EQ(state.m_StencilWriteMask, 0xFFu);

        // Writes both faces. The three operations differ, so mixing up the stencil-fail,
        // depth-fail and pass arguments would fail one of the checks below.
        qeGraphics::SetStencilOp(m_Context, STENCIL_OP_ZERO, STENCIL_OP_INCR_WRAP, STENCIL_OP_DECR);
        EXPECT_EQ(state.m_StencilFrontOpFail, (uint64_t) STENCIL_OP_ZERO);
        EXPECT_EQ(state.m_StencilFrontOpDepthFail, (uint64_t) STENCIL_OP_INCR_WRAP);
        EXPECT_EQ(state.m_StencilFrontOpPass, (uint64_t) STENCIL_OP_DECR);
        EXPECT_EQ(state.m_StencilBackOpFail, (uint64_t) STENCIL_OP_ZERO);
        EXPECT_EQ(state.m_StencilBackOpDepthFail, (uint64_t) STENCIL_OP_INCR_WRAP);
        EXPECT_EQ(state.m_StencilBackOpPass, (uint64_t) STENCIL_OP_DECR);

        // The raw words: depth test is word 0 bit 8, culling word 1 bit 22.
        qeGraphics::EnableState(m_Context, STATE_DEPTH_TEST);
        qeGraphics::EnableState(m_Context, STATE_CULL_FACE);
        uint64_t words[2];
        // GetPipelineState returns a copy by value, unlike the reference above, so it has to be
        // fetched again after each change.
        PipelineState copy = qeGraphics::GetPipelineState(m_Context);
        // Copying the bytes into integers pins the bit layout itself: reordering or resizing
        // fields of PipelineState breaks these checks even if all the setters still work.
        memcpy(words, &copy, sizeof(words));
        EXPECT_TRUE(words[0] & (1ULL << 8));
        EXPECT_TRUE(words[1] & (1ULL << 22));
        qeGraphics::DisableState(m_Context, STATE_DEPTH_TEST);
        copy = qeGraphics::GetPipelineState(m_Context);
        memcpy(words, &copy, sizeof(words));
        EXPECT_FALSE(words[0] & (1ULL << 8));
    }

    // An unsupported state must leave both the pipeline state and GL alone. Five calls give three
    // log lines: one for the first enable, one for the first disable and one for the unknown
    // value.
    TEST_F(OpenGLStateTest, AlphaTestWarnsOnceEachWayAndUnknownStatesAreRefused)
    {
        qeTest::LogCapture log;
        // A copy taken before the calls, compared byte by byte at the end to show that none of
        // them changed a field.
        PipelineState before = GL()->m_PipelineState;
        qeGraphics::EnableState(m_Context, STATE_ALPHA_TEST);
        // The repeat adds no line. Enabling and disabling are remembered separately, so the first
        // disable below still warns.
        qeGraphics::EnableState(m_Context, STATE_ALPHA_TEST);
        qeGraphics::DisableState(m_Context, STATE_ALPHA_TEST);
        qeGraphics::DisableState(m_Context, STATE_ALPHA_TEST);
        // The cast makes a value that the setter doesn't know; it is reported as an error and not
        // as a warning.
        qeGraphics::EnableState(m_Context, (State) 40);
        std::vector<std::string> lines = log.Take();
        // Stops the test before the indexing below if fewer lines were logged.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "WARNING:GRAPHICS: Enabling the graphics.STATE_ALPHA_TEST state is not supported in this OpenGL version.\n");
        EXPECT_EQ(lines[1], "WARNING:GRAPHICS: Disabling the graphics.STATE_ALPHA_TEST state is not supported in this OpenGL version.\n");
        // Only the severity and domain are checked here, so the rest of this message may be
        // reworded freely.
        EXPECT_NE(lines[2].find("ERROR:GRAPHICS:"), std::string::npos);
        EXPECT_EQ(memcmp(&before, &GL()->m_PipelineState, sizeof(PipelineState)), 0);
        EXPECT_TRUE(m_Driver.Take().empty());
    }

    // These two setters are not deferred like the pipeline state: their calls are recorded at
    // once, in call order, with no apply in between.
    TEST_F(OpenGLStateTest, PolygonOffsetAndViewportGoStraightToGL)
    {
        qeGraphics::SetPolygonOffset(m_Context, 1.5f, 2.0f);
        qeGraphics::SetViewport(m_Context, 0, 0, 960, 640);
        std::vector<std::string> expected = { CallText("glPolygonOffset", 1.5f, 2.0f), CallText("glViewport", 0, 0, 960, 640) };
        EXPECT_EQ(m_Driver.Take(), expected);
        // Left uninitialised, so the checks below depend on GetViewport writing all four values.
        int32_t x, y, w, h;
        qeGraphics::GetViewport(m_Context, &x, &y, &w, &h);
        EXPECT_EQ(x, 0);
        EXPECT_EQ(y, 0);
        EXPECT_EQ(w, 960);
        EXPECT_EQ(h, 640);
    }

    // GL delivers the bottom row first, while ReadPixels hands its caller the top row first, so
    // the rows have to be reversed after the read.
    TEST_F(OpenGLStateTest, ReadPixelsGivesTheTopRowFirstAndRefusesShortBuffers)
    {
        // The driver fills its bottom row (row 0) with 10, the next with 11, ...
        m_Driver.m_ReadPixelsRowBase = 10;
        // Exactly enough for 3 rows of 2 pixels at 4 bytes each, 24 bytes in all, so the first
        // read also shows that a buffer of just the right size is accepted.
        uint8_t pixels[3 * 2 * 4];
        qeGraphics::ReadPixels(m_Context, 0, 0, 2, 3, pixels, sizeof(pixels));
        EXPECT_EQ(m_Driver.Take(), std::vector<std::string>{ CallText("glReadPixels", 0, 0, 2, 3, GL_BGRA, GL_UNSIGNED_BYTE) });
        // A row is 2 * 4 = 8 bytes, so the rows start at 0, 8 and 16. The driver wrote 10, 11, 12
        // from the bottom up; the top row, 12, must now come first.
        EXPECT_EQ(pixels[0], 12);
        EXPECT_EQ(pixels[8], 11);
        EXPECT_EQ(pixels[16], 10);

        qeTest::LogCapture log;
        struct BadRead { int32_t m_Width; int32_t m_Height; uint32_t m_Size; };
        // Zero and negative sizes are refused as well as short buffers, and each refusal must
        // happen before glReadPixels can write into the buffer.
        const BadRead bad[] = {
            { 2, 3, sizeof(pixels) - 1 },          // one byte short
            { 65536, 65536, sizeof(pixels) },     // 16 GiB: a 32-bit product would wrap to 0
            { 0, 3, sizeof(pixels) },
            { -2, 3, sizeof(pixels) },
        };
        for (const BadRead& b : bad)
            qeGraphics::ReadPixels(m_Context, 0, 0, b.m_Width, b.m_Height, pixels, b.m_Size);
        EXPECT_TRUE(m_Driver.Take().empty());
        std::vector<std::string> lines = log.Take();
        // One message for each refused read. The texts for the zero and negative widths are not
        // compared, only counted.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "ERROR:GRAPHICS: ReadPixels of 2 x 3 pixels needs 24 bytes, the buffer holds 23.\n");
        EXPECT_EQ(lines[1], "ERROR:GRAPHICS: ReadPixels of 65536 x 65536 pixels needs 17179869184 bytes, the buffer holds 24.\n");
    }

    // ------------------------------------------------------------------
    // Conversion tables

    TEST(OpenGLConversionTest, ValuesOutsideATableGetItsFallbackAndMessage)
    {
        // m_Last is the highest value the table converts, so a row has to be updated when its enum
        // grows. The converters take a plain uint32_t, which lets the test pass a value beyond the
        // enum without a cast.
        struct Case { const char* m_Name; GLenum (*m_Convert)(uint32_t); uint32_t m_Last; GLenum m_LastGL; GLenum m_Fallback; const char* m_Message; };
        // Buffer usage and type fall back to 0, the other tables to a usable GL value. For compare
        // and wrap the fallback equals the last entry, so there only the logged message tells a
        // conversion from a fallback.
        const Case cases[] = {
            { "compare", GetOpenGLCompareFunc, COMPARE_FUNC_ALWAYS, GL_ALWAYS, GL_ALWAYS, "Unsupported compare func" },
            { "face", GetOpenGLFaceType, FACE_TYPE_FRONT_AND_BACK, GL_FRONT_AND_BACK, GL_FRONT, "Unsupported face type" },
            { "winding", GetOpenGLFaceWinding, FACE_WINDING_CW, GL_CW, GL_CCW, "Unsupported face winding" },
            { "stencil", GetOpenGLStencilOp, STENCIL_OP_INVERT, GL_INVERT, GL_KEEP, "Unsupported stencil op" },
            { "blend factor", GetOpenGLBlendFactor, BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA, GL_ONE, "Unsupported blend factor" },
            { "blend equation", GetOpenGLBlendEquation, BLEND_EQUATION_MAX, GL_MAX, GL_FUNC_ADD, "Unsupported blend equation" },
            { "primitive", GetOpenGLPrimitiveType, PRIMITIVE_TRIANGLE_STRIP, GL_TRIANGLE_STRIP, GL_TRIANGLES, "Unsupported primitive type" },
            { "usage", GetOpenGLBufferUsage, BUFFER_USAGE_STATIC_DRAW, GL_STATIC_DRAW, 0, "Unsupported buffer usage" },
            { "wrap", GetOpenGLTextureWrap, TEXTURE_WRAP_REPEAT, GL_REPEAT, GL_REPEAT, "Unsupported texture wrap" },
            { "type", GetOpenGLType, TYPE_IMAGE_2D, GL_IMAGE_2D, 0, "Unsupported graphics type" },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            // A new capture for each row, so that the count below covers only this converter.
            qeTest::LogCapture log;
            EXPECT_EQ(c.m_Convert(c.m_Last), c.m_LastGL);
            // The first value past the table. The conversion before it has to be silent, as just
            // one line is allowed for both.
            EXPECT_EQ(c.m_Convert(c.m_Last + 1), c.m_Fallback);
            std::vector<std::string> lines = log.Take();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], std::string("ERROR:GRAPHICS: ") + c.m_Message + "\n");
        }

        EXPECT_EQ(GetGraphicsType(GL_FLOAT_MAT3), (int32_t) TYPE_FLOAT_MAT3);
        EXPECT_EQ(GetGraphicsType(GL_SAMPLER_3D), (int32_t) TYPE_SAMPLER_3D);
        EXPECT_EQ(GetGraphicsType(GL_SAMPLER_2D_ARRAY), (int32_t) TYPE_SAMPLER_2D_ARRAY);
        // The conversion back from GL returns a signed value, with -1 for a GL type that has no
        // counterpart.
        EXPECT_EQ(GetGraphicsType(GL_DOUBLE), -1);
        EXPECT_EQ(GetOpenGLTextureTarget(TEXTURE_TYPE_IMAGE_3D), (GLenum) GL_TEXTURE_3D);
        EXPECT_EQ(GetOpenGLTextureTarget(9), (GLenum) GL_TEXTURE_3D);
        // 0 stands for no target, so a caller can't take every result as something to bind.
        EXPECT_EQ(GetOpenGLTextureTarget(6), 0u);
        // The default filter has no GL value of its own and also gives 0, without standing for a
        // real filter.
        EXPECT_EQ(GetOpenGLTextureFilter(TEXTURE_FILTER_DEFAULT), 0u);
        EXPECT_EQ(GetOpenGLTextureFilter(TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST), (GLenum) GL_LINEAR_MIPMAP_NEAREST);
        // Keeps the filter used within a level and drops the choice between levels:
        // NEAREST_MIPMAP_LINEAR becomes NEAREST. GL treats a texture that lacks its mip levels as
        // incomplete when the filter asks for them.
        EXPECT_EQ(GetOpenGLFilterWithoutMipmaps(GL_NEAREST_MIPMAP_LINEAR), (GLenum) GL_NEAREST);
        EXPECT_EQ(GetOpenGLFilterWithoutMipmaps(GL_LINEAR_MIPMAP_NEAREST), (GLenum) GL_LINEAR);
    }

    // ------------------------------------------------------------------
    // Texture formats

    TEST_F(OpenGLStateTest, TextureFormatsMapToTheirGLValues)
    {
        struct Case { TextureFormat m_Format; GLenum m_Internal; GLenum m_Pixel; GLenum m_Type; };
        // Marks an output the function didn't write: all three start with this value, so PRESET in
        // a row means that output is left as the caller set it.
        const GLenum PRESET = 0x1234;
        // The plain 8-bit formats leave the type alone, so a caller must fill it in before the
        // call. Compressed formats write only the pixel output, which then carries the compressed
        // format's GL value.
        const Case cases[] = {
            { TEXTURE_FORMAT_LUMINANCE, GL_RED, GL_RED, PRESET },
            { TEXTURE_FORMAT_RGBA, GL_RGBA, GL_RGBA, PRESET },
            { TEXTURE_FORMAT_RGB_16BPP, GL_RGB, GL_RGB, GL_UNSIGNED_SHORT_5_6_5 },
            { TEXTURE_FORMAT_RGBA_16BPP, GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4 },
            { TEXTURE_FORMAT_RGBA32F, GL_RGBA32F, GL_RGBA, GL_FLOAT },
            { TEXTURE_FORMAT_RG16F, GL_RG16F, GL_RG, GL_HALF_FLOAT },
            { TEXTURE_FORMAT_RGBA_BC7, PRESET, GL_COMPRESSED_RGBA_BPTC_UNORM, PRESET },
            { TEXTURE_FORMAT_RGB_PVRTC_2BPPV1, PRESET, GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG, PRESET },
            { TEXTURE_FORMAT_RGBA_ASTC_4X4, PRESET, GL_COMPRESSED_RGBA_ASTC_4x4_KHR, PRESET },
            { TEXTURE_FORMAT_RGBA_ASTC_5X4, PRESET, GL_COMPRESSED_RGBA_ASTC_5x4_KHR, PRESET },
            { TEXTURE_FORMAT_RGBA_ASTC_12X12, PRESET, GL_COMPRESSED_RGBA_ASTC_12x12_KHR, PRESET },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(TextureFormatToString(c.m_Format));
            // Reset for each row; a value left from the previous format would hide an output that
            // was not written.
            GLenum internal = PRESET, pixel = PRESET, type = PRESET;
            GetOpenGLTextureFormat(GL(), c.m_Format, &internal, &pixel, &type);
            EXPECT_EQ(internal, c.m_Internal);
            EXPECT_EQ(pixel, c.m_Pixel);
            EXPECT_EQ(type, c.m_Type);
        }

        // The depth format follows the default framebuffer's depth bits.
        GLenum internal = 0, pixel = 0, type = 0;
        // The context's depth bits are set directly: 24 selects the unsized depth format, 16 the
        // sized GL_DEPTH_COMPONENT16.
        GL()->m_DepthBufferBits = 24;
        GetOpenGLTextureFormat(GL(), TEXTURE_FORMAT_DEPTH, &internal, &pixel, &type);
        EXPECT_EQ(internal, (GLenum) GL_DEPTH_COMPONENT);
        GL()->m_DepthBufferBits = 16;
        GetOpenGLTextureFormat(GL(), TEXTURE_FORMAT_DEPTH, &internal, &pixel, &type);
        EXPECT_EQ(internal, (GLenum) GL_DEPTH_COMPONENT16);
        EXPECT_EQ(pixel, (GLenum) GL_DEPTH_COMPONENT);
        EXPECT_EQ(type, (GLenum) GL_UNSIGNED_INT);

        // ETC1 goes up as ETC2 RGB where the context has ETC2.
        GL()->m_ETC2Support = 1;
        // ETC2 decoders also read ETC1 data, so the same bytes can be uploaded under the ETC2
        // name.
        GetOpenGLTextureFormat(GL(), TEXTURE_FORMAT_RGB_ETC1, &internal, &pixel, &type);
        EXPECT_EQ(pixel, (GLenum) GL_COMPRESSED_RGB8_ETC2);
        GL()->m_ETC2Support = 0;
        GetOpenGLTextureFormat(GL(), TEXTURE_FORMAT_RGB_ETC1, &internal, &pixel, &type);
        EXPECT_EQ(pixel, (GLenum) GL_ETC1_RGB8_OES);

        // Formats without a GL form: the message, outputs untouched.
        const TextureFormat invalid[] = { TEXTURE_FORMAT_STENCIL, TEXTURE_FORMAT_RGBA32UI, TEXTURE_FORMAT_BGRA8U, TEXTURE_FORMAT_R32UI, (TextureFormat) 46, (TextureFormat) 1000 };
        // The list includes numbers without a format name. TextureFormatToString has to return a
        // string for those too, because both the message and the expectation are built from it.
        for (TextureFormat format : invalid)
        {
            qeTest::LogCapture log;
            internal = pixel = type = PRESET;
            GetOpenGLTextureFormat(GL(), format, &internal, &pixel, &type);
            EXPECT_EQ(internal, PRESET);
            EXPECT_EQ(pixel, PRESET);
            EXPECT_EQ(type, PRESET);
            std::vector<std::string> lines = log.Take();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], std::string("ERROR:GRAPHICS: Texture format ") + TextureFormatToString(format) + " is not a valid format.\n");
        }
    }

    // ------------------------------------------------------------------
    // Verification

    TEST_F(OpenGLStateTest, WithoutVerificationGLErrorsAreNotLookedAt)
    {
        // Makes the driver queue this error once glClear has been called, as GL does until
        // somebody asks for it.
        m_Driver.m_ErrorAfter["glClear"] = GL_INVALID_VALUE;
        qeGraphics::Clear(m_Context, BUFFER_TYPE_COLOR0_BIT, 0, 0, 0, 0, 1.0f, 0);
        // The error is still queued, which shows that Clear didn't fetch it: without verification,
        // GL errors stay unnoticed by the call that caused them.
        EXPECT_EQ(m_Driver.m_Errors.size(), 1u) << "nobody asked for the error";
    }

    using OpenGLVerifyDeathTest = FakeGLTest;

    // Runs on the bare FakeGLTest, since the fixture above already creates a context without
    // verification. googletest runs suites whose names end in DeathTest before the others.
    TEST_F(OpenGLVerifyDeathTest, AGLErrorWithVerificationIsLoggedAndStopsTheProgram)
    {
        // In this style the child process starts the test binary anew and runs this test from its
        // beginning up to the death statement, so the context and the queued error exist there as
        // well.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_NE(NewFakeContext(true), nullptr);
        m_Driver.m_ErrorAfter["glClear"] = GL_INVALID_VALUE;
        // The pattern is matched against the child's stderr. The digits in parentheses are left
        // open, so moving code doesn't break the test; 1281 is GL_INVALID_VALUE in decimal.
        EXPECT_DEATH(qeGraphics::Clear(m_Context, BUFFER_TYPE_COLOR0_BIT, 0, 0, 0, 0, 1.0f, 0),
                     "qeGraphics::OpenGLClear\\([0-9]+\\): gl error 1281: GL_INVALID_VALUE");
    }

    TEST(OpenGLErrorTest, ErrorAndFramebufferStatusNames)
    {
        EXPECT_STREQ(GLErrorToString(0), "GL_NO_ERROR");
        EXPECT_STREQ(GLErrorToString(GL_INVALID_FRAMEBUFFER_OPERATION), "GL_INVALID_FRAMEBUFFER_OPERATION");
        EXPECT_STREQ(GLErrorToString(GL_OUT_OF_MEMORY), "GL_OUT_OF_MEMORY");
        // An unknown code gives a placeholder text and not null, so the result can go straight
        // into a message.
        EXPECT_STREQ(GLErrorToString(0x1234), "<unknown-gl-error>");

        qeTest::LogCapture log;
        LogFramebufferError(GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT);
        // A known status is logged in decimal with its name, an unknown one in hexadecimal padded
        // to eight digits.
        LogFramebufferError(0x1234);
        std::vector<std::string> lines = log.Take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "ERROR:GRAPHICS: gl error 36055: GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT\n");
        EXPECT_EQ(lines[1], "ERROR:GRAPHICS: gl error 0x00001234: <unknown>\n");
    }
}
