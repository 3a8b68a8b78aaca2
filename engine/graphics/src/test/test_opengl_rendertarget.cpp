// Render targets on a real context (Mesa under Xvfb, GL errors fatal):
// drawing into a target and sampling it in the next draw, multisampling
// with its resolve, packed depth-stencil, cube faces, resizing, discards, and
// targets refused because nothing could draw into them.
#include "test_opengl_program_driver.h"
#include "test_opengl_window.h"

#include <qesdk/ylib/vmath.h>
#include <qetest/log_capture.h>

using namespace qeGraphics;
using namespace qeOpenGLTest;
using namespace qeOpenGLWindowTest;

namespace
{
    // Most tests here build a target with NewTarget, draw or clear into it, and check it either
    // while bound (Status, BoundPixel) or after leaving it, through its texture. Leaving matters:
    // multisampled contents reach the texture only then.
    class OpenGLRenderTargetTest : public OpenGLWindowTest
    {
    protected:
        // Colour (RGBA) of size x size with the given extra buffers.
        HRenderTarget NewTarget(uint32_t flags, uint16_t size, uint32_t samples = 0, TextureType type = TEXTURE_TYPE_2D, bool depth_texture = false)
        {
            RenderTargetCreationParams params;
            params.m_TextureType = type;
            params.m_SampleCount = samples;
            params.m_DepthTexture = depth_texture ? 1 : 0;
            // Fills in each colour slot, wanted or not. The flags given to NewRenderTarget pick
            // the buffers, so a caller can ask for COLOR1 without more setup.
            for (uint32_t i = 0; i < MAX_BUFFER_COLOR_ATTACHMENTS; ++i)
            {
                params.m_ColorBufferCreationParams[i].m_Width = size;
                params.m_ColorBufferCreationParams[i].m_Height = size;
                params.m_ColorBufferParams[i].m_Width = size;
                params.m_ColorBufferParams[i].m_Height = size;
                params.m_ColorBufferParams[i].m_Format = TEXTURE_FORMAT_RGBA;
                // Nearest filtering keeps texels unmixed when a small target is stretched over the
                // window, so exact colours can be compared.
                params.m_ColorBufferParams[i].m_MinFilter = TEXTURE_FILTER_NEAREST;
                params.m_ColorBufferParams[i].m_MagFilter = TEXTURE_FILTER_NEAREST;
            }
            params.m_DepthBufferCreationParams.m_Width = size;
            params.m_DepthBufferCreationParams.m_Height = size;
            params.m_DepthBufferParams.m_Width = size;
            params.m_DepthBufferParams.m_Height = size;
            params.m_DepthBufferParams.m_Format = TEXTURE_FORMAT_DEPTH;
            params.m_StencilBufferParams.m_Width = size;
            params.m_StencilBufferParams.m_Height = size;
            return NewRenderTarget(m_Context, flags, params);
        }

        // The bound framebuffer's status.
        GLenum Status() { return g_GL.m_CheckFramebufferStatus(GL_FRAMEBUFFER); }

        // Pixel (x, y) of the bound framebuffer, bottom row 0, "r,g,b,a".
        std::string BoundPixel(int32_t x, int32_t y)
        {
            // Preset to values no test expects: if the read writes nothing, the result is
            // "1,2,3,4" and the comparison fails.
            uint8_t p[4] = { 1, 2, 3, 4 };
            g_GL.m_ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
            return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
        }

        // No transient buffers, so nothing is marked for discarding when the target is left.
        const RenderTargetOptions m_Default = { 0, CUBEMAP_FACE_POSITIVE_X };
    };

    // Samples "tex" at the stream "texcoord0".
    const char* TEXTURED_VERTEX_SOURCE =
        "#version 330\n"
        "in vec4 position;\n"
        "in vec2 texcoord0;\n"
        "out vec2 var_texcoord0;\n"
        "void main() { var_texcoord0 = texcoord0; gl_Position = position; }\n";
    // Passes the texel through unchanged, so the window shows the very bytes stored in the target.
    const char* TEXTURED_FRAGMENT_SOURCE =
        "#version 330\n"
        "in vec2 var_texcoord0;\n"
        "uniform sampler2D tex;\n"
        "out vec4 _QEENGINE_GENERATED_gl_FragColor_0;\n"
        "void main() { _QEENGINE_GENERATED_gl_FragColor_0 = texture(tex, var_texcoord0); }\n";

    // Both draws go through the engine: programs from shader descriptions,
    // vertex declarations, a constant, the target's colour texture on a
    // sampler. The first draw covers only the target's bottom-left quarter,
    // so the second shows whether the whole texture arrived the right way up.
    TEST_F(OpenGLRenderTargetTest, AFrameDrawnIntoATargetIsSampledByTheNextDraw)
    {
        char error[512] = "";
        ShaderDescBuilder tint_desc;
        HProgram tint = NewProgram(m_Context, DescribeTintProgram(tint_desc).Get(), error, sizeof(error));
        ASSERT_NE(tint, nullptr) << error;
        ShaderDescBuilder textured_desc;
        textured_desc.Shader(qeGraphicsYDF::SHADER_TYPE_VERTEX, qeGraphicsYDF::LANGUAGE_GLSL_SM330, TEXTURED_VERTEX_SOURCE)
            .Shader(qeGraphicsYDF::SHADER_TYPE_FRAGMENT, qeGraphicsYDF::LANGUAGE_GLSL_SM330, TEXTURED_FRAGMENT_SOURCE)
            .Names("textured.vp", "textured.fp", 0);
        textured_desc.Texture("tex", 0, 1);
        HProgram textured = NewProgram(m_Context, textured_desc.Get(), error, sizeof(error));
        ASSERT_NE(textured, nullptr) << error;

        // Two triangles each: the bottom-left quarter (position only), and
        // the whole viewport with texture coordinates (x, y, u, v).
        const float quarter[] = { -1, -1, 0, -1, 0, 0, -1, -1, 0, 0, -1, 0 };
        // Here u = (x + 1) / 2 and v = (y + 1) / 2: the corner (-1, -1) gets (0, 0) and (1, 1)
        // gets (1, 1). GL textures start at the bottom row, so the image keeps its orientation.
        const float full[] = { -1, -1, 0, 0, 1, -1, 1, 0, 1, 1, 1, 1, -1, -1, 0, 0, 1, 1, 1, 1, -1, 1, 0, 1 };
        HVertexBuffer quarter_buffer = NewVertexBuffer(m_Context, sizeof(quarter), quarter, BUFFER_USAGE_STATIC_DRAW);
        HVertexBuffer full_buffer = NewVertexBuffer(m_Context, sizeof(full), full, BUFFER_USAGE_STATIC_DRAW);
        HVertexStreamDeclaration streams = NewVertexStreamDeclaration();
        AddVertexStream(streams, "position", 2, TYPE_FLOAT, false);
        // Built while streams holds only the position, so a vertex is 2 floats (8 bytes), as in
        // quarter. Adding texcoord0 afterwards gives position_uv its 16 bytes, as in full.
        // Swapping these steps would make both declarations read 16.
        HVertexDeclaration position_only = NewVertexDeclaration(m_Context, streams);
        AddVertexStream(streams, "texcoord0", 2, TYPE_FLOAT, false);
        HVertexDeclaration position_uv = NewVertexDeclaration(m_Context, streams);
        DeleteVertexStreamDeclaration(streams);

        // First draw: into the target, cleared to blue, the quarter in the tint.
        HRenderTarget target = NewTarget(BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT, 8);
        ASSERT_NE(target, 0u);
        SetRenderTarget(m_Context, target, m_Default);
        EXPECT_EQ(GL()->m_CurrentRenderTarget, target);
        EXPECT_EQ(Status(), (GLenum) GL_FRAMEBUFFER_COMPLETE);
        // With 8 pixels a side, the quarter from -1 to 0 covers pixels 0 to 3 on both axes. That
        // puts (1, 1) inside it and (6, 6) outside, where the clear colour must remain.
        SetViewport(m_Context, 0, 0, 8, 8);
        Clear(m_Context, BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT, 0, 0, 255, 255, 1.0f, 0);
        EnableProgram(m_Context, tint);
        // Written as n / 255 so that an 8-bit channel stores exactly n, and the pixels read back
        // as 240,160,16 without a rounding margin.
        const qeVMath::Vector4 colour(240 / 255.0f, 160 / 255.0f, 16 / 255.0f, 1.0f);
        SetConstantV4(m_Context, &colour, 1, GetUniformLocation(tint, "g.tint"));
        EnableVertexBuffer(m_Context, quarter_buffer, 0);
        EnableVertexDeclaration(m_Context, position_only, 0, 0, tint);
        Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 6, 1);
        DisableVertexDeclaration(m_Context, position_only);
        DisableVertexBuffer(m_Context, quarter_buffer);
        DisableProgram(m_Context);
        // Reads whichever framebuffer is bound, so both checks must come before the switch to the
        // window.
        EXPECT_EQ(BoundPixel(1, 1), "240,160,16,255") << "the target's bottom-left quarter";
        EXPECT_EQ(BoundPixel(6, 6), "0,0,255,255");

        // Second draw: into the window, the target's colour texture on unit 0.
        SetRenderTarget(m_Context, 0, m_Default);
        EXPECT_EQ(GL()->m_CurrentRenderTarget, 0u);
        const int32_t width = m_Width, height = m_Height;
        SetViewport(m_Context, 0, 0, width, height);
        // Black appears nowhere in the target, so the blue and the tint found in the window later
        // can only have come through the texture.
        Clear(m_Context, BUFFER_TYPE_COLOR0_BIT, 0, 0, 0, 255, 1.0f, 0);
        HTexture color = GetRenderTargetTexture(m_Context, target, BUFFER_TYPE_COLOR0_BIT);
        ASSERT_NE(color, 0u);
        EnableProgram(m_Context, textured);
        // The sampler and EnableTexture on the next line must name the same unit, 0, or the shader
        // would read from another one.
        SetSampler(m_Context, GetUniformLocation(textured, "tex"), 0);
        EnableTexture(m_Context, 0, 0, color);
        EnableVertexBuffer(m_Context, full_buffer, 0);
        EnableVertexDeclaration(m_Context, position_uv, 0, 0, textured);
        Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 6, 1);
        DisableVertexDeclaration(m_Context, position_uv);
        DisableVertexBuffer(m_Context, full_buffer);
        DisableTexture(m_Context, 0, color);
        DisableProgram(m_Context);

        std::vector<uint8_t> frame = ReadFrame();
        // ReadFrame's rows run from the top, the opposite of BoundPixel. Row height * 3 / 4 is
        // therefore in the lower half, and (0, height - 1) is the bottom-left corner.
        EXPECT_EQ(Pixel(frame, width / 4, height * 3 / 4), "240,160,16,255") << "bottom-left: the first draw";
        EXPECT_EQ(Pixel(frame, 0, height - 1), "240,160,16,255");
        EXPECT_EQ(Pixel(frame, width / 4, height / 4), "0,0,255,255") << "top-left: the target's clear";
        EXPECT_EQ(Pixel(frame, width * 3 / 4, height * 3 / 4), "0,0,255,255") << "bottom-right";
        EXPECT_EQ(Pixel(frame, width - 1, 0), "0,0,255,255");

        DeleteVertexDeclaration(position_only);
        DeleteVertexDeclaration(position_uv);
        DeleteVertexBuffer(quarter_buffer);
        DeleteVertexBuffer(full_buffer);
        DeleteProgram(m_Context, tint);
        DeleteProgram(m_Context, textured);
        DeleteRenderTarget(m_Context, target);
        // The attachment textures go with the target (deleted on the worker).
        EXPECT_TRUE(PumpUntil([&] { return !IsAssetHandleValid(m_Context, color); }));
    }

    TEST_F(OpenGLRenderTargetTest, AMultisampledTargetIsResolvedIntoItsTextureWhenLeft)
    {
        HRenderTarget target = NewTarget(BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT, 8, 4);
        ASSERT_NE(target, 0u);
        ASSERT_EQ(GetRenderTargetSampleCount(m_Context, target), 4u);
        OpenGLRenderTarget* record = (OpenGLRenderTarget*) LookupAsset(&GL()->m_BaseContext, target);
        ASSERT_NE(record, nullptr);
        // Two framebuffers: one takes the samples while drawing, the other is where they are
        // resolved to. Were they the same, there would be no separate resolve to test.
        EXPECT_NE(record->m_ResolveFramebuffer, record->m_RenderFramebuffer);

        SetRenderTarget(m_Context, target, m_Default);
        EXPECT_EQ(Status(), (GLenum) GL_FRAMEBUFFER_COMPLETE);
        SetViewport(m_Context, 0, 0, 8, 8);
        // An uncommon colour, so that a texture that is still zeroed cannot match it by chance in
        // the check before the resolve.
        Clear(m_Context, BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT, 30, 220, 90, 255, 1.0f, 0);
        HTexture color = GetRenderTargetTexture(m_Context, target, BUFFER_TYPE_COLOR0_BIT);
        // Drawn into the multisampled buffers only: the texture has nothing yet.
        EXPECT_NE(ReadTexel(color, 2, 2), "30,220,90,255");
        SetRenderTarget(m_Context, target, m_Default);   // rebinding leaves (and resolves) it too
        SetRenderTarget(m_Context, 0, m_Default);
        EXPECT_EQ(ReadTexel(color, 2, 2), "30,220,90,255");
        // The far corner of the 8 x 8 target, to show that the resolve covers the whole area and
        // not just a part near the origin.
        EXPECT_EQ(ReadTexel(color, 7, 7), "30,220,90,255");

        // A cube map is never multisampled.
        HRenderTarget cube = NewTarget(BUFFER_TYPE_COLOR0_BIT, 4, 4, TEXTURE_TYPE_CUBE_MAP);
        ASSERT_NE(cube, 0u);
        // Four samples were asked for. The request is lowered to 1 and not refused, so the sample
        // count has to be read from the target and not from the parameters.
        EXPECT_EQ(GetRenderTargetSampleCount(m_Context, cube), 1u);
        DeleteRenderTarget(m_Context, cube);
        DeleteRenderTarget(m_Context, target);
    }

    TEST_F(OpenGLRenderTargetTest, DepthAndStencilShareOnePackedBuffer)
    {
        // The attachment layout checked below applies only where the device has packed
        // depth-stencil, so the test stops here without it.
        ASSERT_TRUE(GL()->m_PackedDepthStencilSupport);
        HRenderTarget target = NewTarget(BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT, 4);
        OpenGLRenderTarget* record = (OpenGLRenderTarget*) LookupAsset(&GL()->m_BaseContext, target);
        ASSERT_NE(record, nullptr);
        // The single buffer sits in the combined slot, and the separate depth and stencil slots
        // stay empty. Code that looks for depth in ATTACHMENT_DEPTH alone would miss it.
        EXPECT_EQ(record->m_Attachments[ATTACHMENT_DEPTH_STENCIL].m_Kind, (uint32_t) ATTACHMENT_KIND_RENDER_BUFFER);
        EXPECT_EQ(record->m_Attachments[ATTACHMENT_DEPTH].m_Kind, (uint32_t) ATTACHMENT_KIND_NONE);
        EXPECT_EQ(record->m_Attachments[ATTACHMENT_STENCIL].m_Kind, (uint32_t) ATTACHMENT_KIND_NONE);
        SetRenderTarget(m_Context, target, m_Default);
        GLint stencil_bits = 0;
        g_GL.m_GetIntegerv(GL_STENCIL_BITS, &stencil_bits);
        EXPECT_EQ(Status(), (GLenum) GL_FRAMEBUFFER_COMPLETE);
        SetRenderTarget(m_Context, 0, m_Default);
        DeleteRenderTarget(m_Context, target);

        // Depth as a texture (with stencil): one depth-stencil texture.
        HRenderTarget textured = NewTarget(BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT, 4, 0, TEXTURE_TYPE_2D, true);
        ASSERT_NE(textured, 0u);
        HTexture depth = GetRenderTargetTexture(m_Context, textured, BUFFER_TYPE_DEPTH_BIT);
        EXPECT_NE(depth, 0u);
        // One texture holds both, so asking for depth or for stencil gives the same handle. It
        // must not be taken for two textures, for instance when counting or deleting them.
        EXPECT_EQ(depth, GetRenderTargetTexture(m_Context, textured, BUFFER_TYPE_STENCIL_BIT));
        SetRenderTarget(m_Context, textured, m_Default);
        EXPECT_EQ(Status(), (GLenum) GL_FRAMEBUFFER_COMPLETE);
        SetRenderTarget(m_Context, 0, m_Default);
        DeleteRenderTarget(m_Context, textured);

        // Depth alone as a texture, no colour: draw and read buffers are none.
        HRenderTarget depth_only = NewTarget(BUFFER_TYPE_DEPTH_BIT, 4, 0, TEXTURE_TYPE_2D, true);
        ASSERT_NE(depth_only, 0u);
        SetRenderTarget(m_Context, depth_only, m_Default);
        EXPECT_EQ(Status(), (GLenum) GL_FRAMEBUFFER_COMPLETE);
        // Draw and read buffers are state of the bound framebuffer, so they are queried before it
        // is left. Without colour both must be GL_NONE, since there is no colour attachment for
        // them to point at.
        EXPECT_EQ(OpenGLGetInteger(GL_DRAW_BUFFER), GL_NONE);
        EXPECT_EQ(OpenGLGetInteger(GL_READ_BUFFER), GL_NONE);
        // Nothing is read back: the clear only has to go through on a target without colour, where
        // a GL error would fail the test.
        Clear(m_Context, BUFFER_TYPE_DEPTH_BIT, 0, 0, 0, 0, 0.5f, 0);
        SetRenderTarget(m_Context, 0, m_Default);
        DeleteRenderTarget(m_Context, depth_only);
    }

    TEST_F(OpenGLRenderTargetTest, EachCubeFaceIsDrawnOnItsOwn)
    {
        HRenderTarget cube = NewTarget(BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT, 4, 0, TEXTURE_TYPE_CUBE_MAP);
        ASSERT_NE(cube, 0u);
        EXPECT_EQ(GetRenderTargetTextureType(m_Context, cube), TEXTURE_TYPE_CUBE_MAP);
        // One viewport serves the six faces, since a cube's faces share one size.
        SetViewport(m_Context, 0, 0, 4, 4);
        for (uint32_t face = 0; face < 6; ++face)
        {
            // The loop index is used directly as the face, in GL's order: +X, -X, +Y, -Y, +Z, -Z.
            RenderTargetOptions options = { 0, (CubemapFace) face };
            SetRenderTarget(m_Context, cube, options);
            EXPECT_EQ(Status(), (GLenum) GL_FRAMEBUFFER_COMPLETE);
            // Red is the face number times 40, from 0 to 200, so it fits a byte and differs on
            // each face.
            Clear(m_Context, BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT, (uint8_t) (face * 40), 0, 0, 255, 1.0f, 0);
        }
        SetRenderTarget(m_Context, 0, m_Default);
        HTexture color = GetRenderTargetTexture(m_Context, cube, BUFFER_TYPE_COLOR0_BIT);
        // Face 0 was cleared first. Had the face option been ignored, the later clears would have
        // landed here too and left 200. Likewise +Y is face 2 (80) and -Z is face 5 (200).
        EXPECT_EQ(ReadTexel(color, 1, 1, GL_TEXTURE_CUBE_MAP_POSITIVE_X), "0,0,0,255");
        EXPECT_EQ(ReadTexel(color, 1, 1, GL_TEXTURE_CUBE_MAP_POSITIVE_Y), "80,0,0,255");
        EXPECT_EQ(ReadTexel(color, 1, 1, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z), "200,0,0,255");
        DeleteRenderTarget(m_Context, cube);
    }

    TEST_F(OpenGLRenderTargetTest, ResizingKeepsTheHandlesAndReallocates)
    {
        // Runs once plain and once with 4 samples, because a multisampled target has sample
        // buffers to reallocate besides its textures.
        for (uint32_t samples : { 0u, 4u })
        {
            HRenderTarget target = NewTarget(BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_COLOR1_BIT | BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT, 4, samples);
            HTexture color0 = GetRenderTargetTexture(m_Context, target, BUFFER_TYPE_COLOR0_BIT);
            HTexture color1 = GetRenderTargetTexture(m_Context, target, BUFFER_TYPE_COLOR1_BIT);
            SetRenderTarget(m_Context, target, m_Default);
            // Resized while bound, the harder case: the target must stay current, and its
            // framebuffer must be complete again without a rebind.
            SetRenderTargetSize(m_Context, target, 16, 8);
            EXPECT_EQ(GL()->m_CurrentRenderTarget, target);
            EXPECT_EQ(Status(), (GLenum) GL_FRAMEBUFFER_COMPLETE);
            // Two colour attachments draw together.
            EXPECT_EQ(OpenGLGetInteger(GL_DRAW_BUFFER0), GL_COLOR_ATTACHMENT0);
            EXPECT_EQ(OpenGLGetInteger(GL_DRAW_BUFFER1), GL_COLOR_ATTACHMENT1);
            // Whoever keeps a texture handle from before the resize can go on using it: the
            // storage behind it changes, the handle does not.
            EXPECT_EQ(GetRenderTargetTexture(m_Context, target, BUFFER_TYPE_COLOR0_BIT), color0);
            EXPECT_EQ(GetRenderTargetTexture(m_Context, target, BUFFER_TYPE_COLOR1_BIT), color1);
            // Width is checked on one texture and height on the other, so a resize that skipped
            // either of them is noticed.
            EXPECT_EQ(GetTextureWidth(m_Context, color0), 16);
            EXPECT_EQ(GetTextureHeight(m_Context, color1), 8);
            uint32_t width = 0, height = 0;
            GetRenderTargetSize(m_Context, target, BUFFER_TYPE_DEPTH_BIT, width, height);
            EXPECT_EQ(width, 16u);
            EXPECT_EQ(height, 8u);
            SetViewport(m_Context, 0, 0, 16, 8);
            Clear(m_Context, BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_COLOR1_BIT, 9, 8, 7, 255, 1.0f, 0);
            // The target is left before the read because, with 4 samples, color1 gets its contents
            // only in the resolve.
            SetRenderTarget(m_Context, 0, m_Default);
            // (15, 7) is the last texel of 16 x 8 and lies outside the old 4 x 4, so it can only
            // be right if the storage really grew. Reading color1 also shows that the second
            // attachment was cleared.
            EXPECT_EQ(ReadTexel(color1, 15, 7), "9,8,7,255") << samples << " samples";
            // Deleting the bound target leaves no current target.
            SetRenderTarget(m_Context, target, m_Default);
            DeleteRenderTarget(m_Context, target);
            EXPECT_EQ(GL()->m_CurrentRenderTarget, 0u);
            // Binds the window explicitly before the next round of the loop, so that both rounds
            // start from the same state.
            SetRenderTarget(m_Context, 0, m_Default);
        }
    }

    TEST_F(OpenGLRenderTargetTest, TransientBuffersAreDiscardedWhenTheTargetIsLeft)
    {
        HRenderTarget first = NewTarget(BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT, 4);
        HRenderTarget second = NewTarget(BUFFER_TYPE_COLOR0_BIT, 4);
        RenderTargetOptions transient = { BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT, CUBEMAP_FACE_POSITIVE_X };
        SetRenderTarget(m_Context, first, transient);
        // The transient bits are remembered in the context when the target is bound, because the
        // discard happens later, when the next SetRenderTarget call leaves it.
        EXPECT_EQ(GL()->m_RenderTargetDiscardBits, transient.m_TransientBufferTypes);
        EXPECT_TRUE(GL()->m_RenderTargetBound);
        // Leaving it discards (with packed depth-stencil: nothing of depth
        // and stencil alone) without a GL error.
        SetRenderTarget(m_Context, second, m_Default);
        // second was bound with m_Default, whose bits are 0. If the bits of first stayed behind,
        // leaving second would discard buffers it was never asked to discard.
        EXPECT_EQ(GL()->m_RenderTargetDiscardBits, 0u);
        SetRenderTarget(m_Context, 0, m_Default);
        // The flag is true only while a target is bound. Target 0 is the window and does not count
        // as one.
        EXPECT_FALSE(GL()->m_RenderTargetBound);
        DeleteRenderTarget(m_Context, first);
        DeleteRenderTarget(m_Context, second);
    }

    // A target whose framebuffer could never be complete (a side of 0 or
    // past the device's largest texture, colour in a format nothing draws
    // into) is refused whole, by the front or, for what only the device
    // knows, by the back end after building it: 0, a logged reason, no GL
    // error and no "gl error" line, and the bound target stays bound.
    TEST_F(OpenGLRenderTargetTest, ATargetTheDeviceCouldNotDrawIntoIsRefused)
    {
        uint32_t max_size = GetMaxTextureSize(m_Context);
        // Sizes are 16 bits wide. A limit of 16384 gives 16385, which fits, but 65535 + 1 would
        // wrap to 0 and turn the "too wide" case into a second zero-size case.
        ASSERT_LT(max_size, 0xffffu) << "a side past the largest must fit the parameters";
        struct Case
        {
            const char*   m_Name;
            uint32_t      m_Flags;
            uint16_t      m_Width, m_Height;   // of the first requested buffer
            TextureFormat m_Format;            // of the colour buffers
            uint32_t      m_Samples;
            bool          m_BackEndOnly;       // past the front's checks: the back end's own
            // Searched for as a part of the log, so an entry can stop before text that depends on
            // the device, as "each side takes 1 to" does before the limit.
            const char*   m_Reason;
        } cases[] = {
            {"colour of no height", BUFFER_TYPE_COLOR0_BIT, 16, 0, TEXTURE_FORMAT_RGBA, 0, false,
             "Render target buffer BUFFER_TYPE_COLOR0_BIT of 16 x 0 is refused"},
            {"colour of no width beside depth", BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT, 0, 16,
             TEXTURE_FORMAT_RGBA, 0, false, "Render target buffer BUFFER_TYPE_COLOR0_BIT of 0 x 16 is refused"},
            {"depth of no height", BUFFER_TYPE_DEPTH_BIT, 8, 0, TEXTURE_FORMAT_RGBA, 0, false,
             "Render target buffer BUFFER_TYPE_DEPTH_BIT of 8 x 0 is refused"},
            {"colour wider than the device takes", BUFFER_TYPE_COLOR0_BIT, (uint16_t)(max_size + 1), 4, TEXTURE_FORMAT_RGBA, 0, false,
             "each side takes 1 to"},
            {"colour in a compressed format", BUFFER_TYPE_COLOR0_BIT, 16, 16, TEXTURE_FORMAT_RGB_ETC1, 0, false,
             "Render target buffer BUFFER_TYPE_COLOR0_BIT is refused: nothing can be drawn into TEXTURE_FORMAT_RGB_ETC1"},
            {"colour in the depth format", BUFFER_TYPE_COLOR0_BIT, 16, 16, TEXTURE_FORMAT_DEPTH, 0, false,
             "nothing can be drawn into TEXTURE_FORMAT_DEPTH"},
            {"back end: colour of no height", BUFFER_TYPE_COLOR0_BIT, 16, 0, TEXTURE_FORMAT_RGBA, 0, true,
             "Render target refused: the device can not draw into its buffers (GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT)"},
            {"back end: multisampled colour of no height", BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT, 16, 0, TEXTURE_FORMAT_RGBA, 4,
             true, "Render target refused: the device can not draw into its buffers"},
        };
        // Stays bound through all the cases. Building a target in the back end touches framebuffer
        // bindings, so a refusal there must also restore this one.
        HRenderTarget bound = NewTarget(BUFFER_TYPE_COLOR0_BIT, 4);
        ASSERT_NE(bound, 0u);
        SetRenderTarget(m_Context, bound, m_Default);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            RenderTargetCreationParams params;
            params.m_SampleCount = c.m_Samples;
            for (uint32_t i = 0; i < MAX_BUFFER_COLOR_ATTACHMENTS; ++i)
            {
                // All buffers get the same size, and m_Flags decides which of them exist. With a
                // width of 0 and depth requested too, the log is still expected to name the colour
                // buffer.
                params.m_ColorBufferCreationParams[i].m_Width = params.m_ColorBufferParams[i].m_Width = c.m_Width;
                params.m_ColorBufferCreationParams[i].m_Height = params.m_ColorBufferParams[i].m_Height = c.m_Height;
                params.m_ColorBufferParams[i].m_Format = c.m_Format;
            }
            params.m_DepthBufferCreationParams.m_Width = params.m_DepthBufferParams.m_Width = c.m_Width;
            params.m_DepthBufferCreationParams.m_Height = params.m_DepthBufferParams.m_Height = c.m_Height;
            params.m_DepthBufferParams.m_Format = TEXTURE_FORMAT_DEPTH;
            params.m_StencilBufferParams.m_Width = c.m_Width;
            params.m_StencilBufferParams.m_Height = c.m_Height;
            params.m_StencilBufferParams.m_Format = TEXTURE_FORMAT_STENCIL;
            // A new capture for each case, so a reason logged by an earlier case cannot satisfy
            // this one.
            qeTest::LogCapture log;
            // Calling OpenGLNewRenderTarget directly skips the front's checks. The same 16 x 0
            // colour that NewRenderTarget turns down by its size then reaches the device and is
            // refused for an incomplete framebuffer.
            HRenderTarget target = c.m_BackEndOnly ? OpenGLNewRenderTarget(m_Context, c.m_Flags, params)
                                                   : NewRenderTarget(m_Context, c.m_Flags, params);
            EXPECT_EQ(target, 0u);
            EXPECT_TRUE(log.Contains(c.m_Reason));
            EXPECT_FALSE(log.Contains("gl error"));
            // This checks the engine's record of the current target, and the next line checks the
            // framebuffer GL has bound. The two could drift apart if a refusal restored only one.
            EXPECT_EQ(GL()->m_CurrentRenderTarget, bound);
            EXPECT_EQ(Status(), (GLenum) GL_FRAMEBUFFER_COMPLETE) << "the bound target's framebuffer";
            // Reached only when the refusal did not happen: the target is released so that it does
            // not linger through the remaining cases.
            if (target)
                DeleteRenderTarget(m_Context, target);
        }
        // The bound target still draws.
        Clear(m_Context, BUFFER_TYPE_COLOR0_BIT, 9, 8, 7, 255, 1.0f, 0);
        EXPECT_EQ(BoundPixel(1, 1), "9,8,7,255");
        SetRenderTarget(m_Context, 0, m_Default);
        DeleteRenderTarget(m_Context, bound);
    }

    TEST_F(OpenGLRenderTargetTest, ATargetWithoutBuffersIsRefused)
    {
        // With no flags there is no buffer to build, so the size of 4 cannot save the request.
        EXPECT_EQ(NewTarget(0, 4), 0u);
        EXPECT_EQ(NewTarget(1u << 9, 4), 0u) << "bits past STENCIL name no buffer";
        // A refused target must not become current, so the context still points at the window.
        EXPECT_EQ(GL()->m_CurrentRenderTarget, 0u);
    }
}
