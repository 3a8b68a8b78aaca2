// The OpenGL back end on a real context (Mesa under Xvfb), with graphics-call
// verification on throughout: a GL error anywhere stops the test program.
// Frames are cleared and read back; the context's version, extensions,
// features and limits come from the driver; buffers live in real GL.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <qetest/files.h>

#include "test_opengl_window.h"

using namespace qeGraphics;

namespace
{
    // Checks clears, driver queries, buffers and window handling in a window of this size, running
    // each test once for every entry of WINDOW_KINDS. The fixture opens a window and context from
    // the test's parameter before the body and closes them afterwards, so no state passes from one
    // test to the next. The tests act on m_Context through the public functions, and those that
    // draw compare pixels read back from the frame. Where a result depends on the driver, the
    // tests use lower bounds or derive the expected answer from the reported version.
    const uint32_t WIDTH = 64;
    const uint32_t HEIGHT = 48;

    // One parameter of the suite: the name becomes the end of the test's name, and the other two
    // fields go into the window options before the context is created.
    struct WindowKind
    {
        const char* m_Name;
        uint8_t     m_VersionHint;   // 0: the library's default context
        bool        m_Core;
    };

    class OpenGLContextTest : public ::testing::TestWithParam<WindowKind>, protected qeOpenGLWindowTest::OpenGLWindow
    {
    protected:
        void SetUp() override
        {
            // The display check stands first because everything after it opens a window.
            QE_REQUIRE_DISPLAY();
            qeOpenGLWindowTest::WindowOptions options;
            options.m_Width = WIDTH;
            options.m_Height = HEIGHT;
            options.m_VersionHint = GetParam().m_VersionHint;
            options.m_Core = GetParam().m_Core;
            OpenWindowAndContext(options);
        }

        // GoogleTest calls TearDown even when SetUp failed or skipped the test, so closing must
        // also cope with a window or context that was not opened.
        void TearDown() override { CloseWindowAndContext(); }
    };

    TEST_P(OpenGLContextTest, AClearToRedReadsBackRed)
    {
        qeGraphics::BeginFrame(m_Context);
        qeGraphics::SetViewport(m_Context, 0, 0, m_Width, m_Height);
        qeGraphics::Clear(m_Context, BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT, 255, 0, 0, 255, 1.0f, 0);

        uint8_t pixel[4] = {};
        // One pixel of four bytes. ReadPixels returns blue first, whereas the text that Pixel()
        // makes starts with red.
        qeGraphics::ReadPixels(m_Context, 0, 0, 1, 1, pixel, sizeof(pixel));
        EXPECT_EQ(pixel[0], 0);     // blue
        EXPECT_EQ(pixel[1], 0);     // green
        EXPECT_EQ(pixel[2], 255);   // red
        EXPECT_EQ(pixel[3], 255);   // alpha

        std::vector<uint8_t> frame = ReadFrame();
        EXPECT_EQ(Pixel(frame, m_Width / 2, m_Height / 2), "255,0,0,255");
        // The last column and row, (63, 47) in a 64 x 48 window, show that the clear reached the
        // edges as well as the middle.
        EXPECT_EQ(Pixel(frame, m_Width - 1, m_Height - 1), "255,0,0,255");
        // The frame is written to a file just when the variable is set, so a normal run leaves
        // nothing behind.
        const char* path = getenv("QE_GRAPHICS_FRAME_PPM");
        if (path)
            qeTest::WriteFramePpm(path, frame, m_Width, m_Height);
        // The flip comes after all reading, because the back buffer's contents are undefined once
        // the buffers are swapped.
        qeGraphics::Flip(m_Context);
    }

    TEST_P(OpenGLContextTest, TheScissorAndTheColorMaskLimitAClear)
    {
        qeGraphics::Clear(m_Context, BUFFER_TYPE_COLOR0_BIT, 0, 0, 255, 255, 1.0f, 0);
        // GL's scissor origin is the bottom-left corner: 8 x 4 pixels there.
        qeGraphics::EnableState(m_Context, STATE_SCISSOR_TEST);
        qeGraphics::SetScissor(m_Context, 0, 0, 8, 4);
        // With the scissor on, this clear reaches 8 x 4 = 32 pixels; the rest of the frame stays
        // blue.
        qeGraphics::Clear(m_Context, BUFFER_TYPE_COLOR0_BIT, 255, 0, 0, 255, 1.0f, 0);
        qeGraphics::DisableState(m_Context, STATE_SCISSOR_TEST);
        // Red is masked: the red corner keeps its red, green is added everywhere.
        qeGraphics::SetColorMask(m_Context, false, true, true, true);
        // Green and blue are written and red is not. The corner goes from (255, 0, 0) to (255,
        // 255, 0), and the rest from (0, 0, 255) to (0, 255, 0).
        qeGraphics::Clear(m_Context, BUFFER_TYPE_COLOR0_BIT, 0, 255, 0, 255, 1.0f, 0);
        // The mask applies to clears as well as draws, so it is opened again before anything else
        // uses the context.
        qeGraphics::SetColorMask(m_Context, true, true, true, true);

        std::vector<uint8_t> frame = ReadFrame();
        // ReadFrame gives the top row first, so GL's bottom row is m_Height - 1. The scissor
        // covers columns 0 to 7 and rows m_Height - 4 to m_Height - 1; the checks take a pixel on
        // each side of both limits.
        EXPECT_EQ(Pixel(frame, 0, m_Height - 1), "255,255,0,255") << "bottom-left, inside the scissor";
        EXPECT_EQ(Pixel(frame, 7, m_Height - 4), "255,255,0,255");
        EXPECT_EQ(Pixel(frame, 8, m_Height - 1), "0,255,0,255") << "right of the scissor";
        EXPECT_EQ(Pixel(frame, 0, m_Height - 5), "0,255,0,255") << "above the scissor";
        EXPECT_EQ(Pixel(frame, 0, 0), "0,255,0,255") << "top-left";
        const char* path = getenv("QE_GRAPHICS_SCISSOR_PPM");
        if (path)
            qeTest::WriteFramePpm(path, frame, m_Width, m_Height);
    }

    TEST_P(OpenGLContextTest, TheContextDescribesTheDriver)
    {
        uint16_t major = 0, minor = 0;
        qeGraphics::GetApiVersion(m_Context, &major, &minor);
        // Major and minor become one number, so version 4.3 gives 43 and can be compared directly.
        uint32_t version = major * 10u + minor;
        EXPECT_GE(version, 33u);

        uint32_t count = qeGraphics::GetNumSupportedExtensions(m_Context);
        ASSERT_GT(count, 0u);
        for (uint32_t i = 0; i < count; ++i)
        {
            const char* name = qeGraphics::GetSupportedExtension(m_Context, i);
            ASSERT_NE(name, nullptr);
            // A space inside a name would mean that several extensions were stored as one entry.
            EXPECT_EQ(strchr(name, ' '), nullptr);
            EXPECT_TRUE(qeGraphics::IsExtensionSupported(m_Context, name)) << name;
        }
        // Without a name that must be refused, a lookup that accepts everything would pass the
        // loop above.
        EXPECT_FALSE(qeGraphics::IsExtensionSupported(m_Context, "GL_no_such_extension"));

        // Compute shaders and storage buffers both became core in OpenGL 4.3, so the two answers
        // must match the version exactly, in either direction.
        bool modern = version >= 43;
        EXPECT_EQ(qeGraphics::IsContextFeatureSupported(m_Context, CONTEXT_FEATURE_COMPUTE_SHADER), modern);
        EXPECT_EQ(qeGraphics::IsContextFeatureSupported(m_Context, CONTEXT_FEATURE_STORAGE_BUFFER), modern);
        EXPECT_TRUE(qeGraphics::IsContextFeatureSupported(m_Context, CONTEXT_FEATURE_INSTANCING));
        EXPECT_TRUE(qeGraphics::IsContextFeatureSupported(m_Context, CONTEXT_FEATURE_TEXTURE_ARRAY));
        EXPECT_TRUE(qeGraphics::IsContextFeatureSupported(m_Context, CONTEXT_FEATURE_VSYNC));
        EXPECT_TRUE(qeGraphics::IsTextureFormatSupported(m_Context, TEXTURE_FORMAT_RGBA32F));

        DeviceLimits limits;
        qeGraphics::GetDeviceLimits(m_Context, &limits);
        // Real limits differ between drivers, so these are lower bounds; they catch a limit that
        // was left at zero or read from the wrong query.
        EXPECT_GE(limits.m_MaxTextureSize2D, 1024u);
        EXPECT_GE(limits.m_MaxFramebufferWidth, 1024u);
        EXPECT_GE(limits.m_MaxColorAttachments, 4u);
        EXPECT_GE(limits.m_MaxVertexAttributes, 16u);
        EXPECT_GE(limits.m_MaxUniformBufferRange, 16384);
        if (modern)
        {
            EXPECT_GE(limits.m_MaxStorageBufferRange, 1u << 24);
            EXPECT_GE(limits.m_MaxComputeWorkGroupInvocations, 128u);
            EXPECT_GE(limits.m_MaxComputeWorkGroupSizeX, 128u);
        }
        EXPECT_GE(qeGraphics::GetMaxElementsVertices(m_Context), 65536u);
        EXPECT_FALSE(((OpenGLContext*) m_Context)->m_AsyncProcessingSupport);

        // One context at a time.
        ContextParams params;
        // The parameters name a valid window, so the refusal comes from the context that already
        // exists.
        params.m_Window = m_Window;
        EXPECT_EQ(qeGraphics::NewContext(params), nullptr);
    }

    TEST_P(OpenGLContextTest, BuffersLiveInGLWithoutAGLError)
    {
        std::vector<uint8_t> data(1024, 7);
        HVertexBuffer vertices = qeGraphics::NewVertexBuffer(m_Context, 1024, data.data(), BUFFER_USAGE_STATIC_DRAW);
        ASSERT_NE(vertices, nullptr);
        // 512 + 512 = 1024, so the range ends exactly at the end of the store, the largest one
        // that still fits.
        qeGraphics::SetVertexBufferSubData(vertices, 512, 512, data.data());
        // A null pointer with a size allocates a store without contents; the buffer grows from
        // 1024 to 2048 bytes under the same handle.
        qeGraphics::SetVertexBufferData(vertices, 2048, 0, BUFFER_USAGE_DYNAMIC_DRAW);
        EXPECT_EQ(qeGraphics::GetVertexBufferSize(vertices), 2048u);
        // Size 0 without data is a valid request and gives a usable handle, not null.
        HVertexBuffer empty = qeGraphics::NewVertexBuffer(m_Context, 0, 0, BUFFER_USAGE_STREAM_DRAW);
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(qeGraphics::GetVertexBufferSize(empty), 0u);

        HIndexBuffer indices = qeGraphics::NewIndexBuffer(m_Context, 600, data.data(), BUFFER_USAGE_STATIC_DRAW);
        ASSERT_NE(indices, nullptr);
        qeGraphics::SetIndexBufferSubData(indices, 0, 6, data.data());

        DeviceLimits limits;
        qeGraphics::GetDeviceLimits(m_Context, &limits);
        HUniformBuffer ubo = qeGraphics::NewUniformBuffer(m_Context, 1, 256);
        ASSERT_NE(ubo, nullptr);
        qeGraphics::SetUniformBuffer(m_Context, ubo, 16, 64, data.data());
        qeGraphics::SetUniformBuffer(m_Context, ubo, 0, 256, data.data());
        qeGraphics::EnableUniformBuffer(m_Context, ubo, 0, 1);
        {
            qeTest::LogCapture log;
            // 200 + 64 = 264 is past the 256 bytes. The call must be refused before it reaches GL,
            // where the error would stop the test program.
            qeGraphics::SetUniformBuffer(m_Context, ubo, 200, 64, data.data());
            EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: SetUniformBuffer: offset 200 and size 64 reach past the buffer's 256 bytes.\n"));
        }

        if (qeGraphics::IsContextFeatureSupported(m_Context, CONTEXT_FEATURE_STORAGE_BUFFER))
        {
            HStorageBuffer ssbo = qeGraphics::NewStorageBuffer(m_Context, 256, data.data(), BUFFER_USAGE_DYNAMIC_DRAW);
            ASSERT_NE(ssbo, nullptr);
            ((OpenGLContext*) m_Context)->m_StorageBufferUpdateBarrierPending = 1;
            qeGraphics::SetStorageBufferSubData(m_Context, ssbo, 16, 32, data.data());
            qeGraphics::SetStorageBufferData(m_Context, ssbo, 512, data.data(), BUFFER_USAGE_STATIC_DRAW);
            qeGraphics::EnableStorageBuffer(m_Context, ssbo, 0, 2);
            EXPECT_EQ(qeGraphics::GetStorageBufferSize(m_Context, ssbo), 512u);
            // Larger than the device allows, or not a multiple of 4: refused by the public interface.
            uint64_t too_large = limits.m_MaxStorageBufferRange + 4;
            // The size parameter has 32 bits. A larger value would lose its high bits in the cast
            // and ask for a different, possibly valid size, so the check is left out then.
            if (too_large <= 0xFFFFFFFFu)
            {
                EXPECT_EQ(qeGraphics::NewStorageBuffer(m_Context, (uint32_t) too_large, 0, BUFFER_USAGE_STATIC_DRAW), nullptr);
            }
            EXPECT_EQ(qeGraphics::NewStorageBuffer(m_Context, 6, 0, BUFFER_USAGE_STATIC_DRAW), nullptr);
            qeGraphics::DeleteStorageBuffer(m_Context, ssbo);
        }

        // The buffer is still enabled at set 0, binding 1, so this also covers deleting a bound
        // buffer on a real driver.
        qeGraphics::DeleteUniformBuffer(m_Context, ubo);
        qeGraphics::DeleteIndexBuffer(indices);
        qeGraphics::DeleteVertexBuffer(empty);
        qeGraphics::DeleteVertexBuffer(vertices);
    }

    TEST_P(OpenGLContextTest, WindowResourcesAndViewport)
    {
        int32_t x, y, w, h;
        qeGraphics::GetViewport(m_Context, &x, &y, &w, &h);
        EXPECT_EQ(w, m_Width);
        EXPECT_EQ(h, m_Height);
        EXPECT_EQ(qeGraphics::GetWindow(m_Context), m_Window);
        EXPECT_EQ(qeGraphics::GetMaxTextureSize(m_Context), ((OpenGLContext*) m_Context)->m_MaxTextureSize);

        qeGraphics::ResizeWindow(m_Context, 80, 60);
        EXPECT_EQ(qeGraphics::GetWidth(m_Context), 80u);
        EXPECT_EQ(qeGraphics::GetHeight(m_Context), 60u);

        // This comes last because the context is of no further use for drawing; TearDown must
        // still be able to close it.
        qeGraphics::ReleaseWindowResources(m_Context);
        EXPECT_EQ(qeGraphics::GetWidth(m_Context), 0u);
        EXPECT_EQ(qeGraphics::GetNumSupportedExtensions(m_Context), 0u);
        // The extension list is emptied with the window, so the lookup fails whatever the driver
        // supported before.
        EXPECT_FALSE(qeGraphics::IsExtensionSupported(m_Context, "GL_ARB_compute_shader"));
    }

    const WindowKind WINDOW_KINDS[] = {
        { "Default", 0, false },
        { "Core33", 33, true },
    };

    // The lambda supplies the last part of the test name, as in
    // Windows/OpenGLContextTest.AClearToRedReadsBackRed/Core33. GoogleTest needs these names to be
    // unique and made of letters, digits or underscores.
    INSTANTIATE_TEST_SUITE_P(Windows, OpenGLContextTest, ::testing::ValuesIn(WINDOW_KINDS),
                             [](const ::testing::TestParamInfo<WindowKind>& info) { return std::string(info.param.m_Name); });
}
