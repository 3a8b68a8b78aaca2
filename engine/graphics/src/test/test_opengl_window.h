#pragma once
// A real OpenGL context (Mesa under Xvfb) in a window of its own, for every
// test that needs the real driver: by default with a job system of one
// worker, so that texture uploads run on the worker's auxiliary context.
// Graphics call verification is on, so a GL error anywhere stops the test
// program. Also helpers that read a texture back and draw with a texture, in
// plain GL through the back end's table.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <qesdk/graphics/graphics.h>
#include <qesdk/platform/window.h>
#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/time.h>
#include <qetest/display.h>

#include "graphics/opengl/graphics_opengl_private.h"

namespace qeOpenGLWindowTest
{
    using namespace qeGraphics;

    // What OpenGLWindow::OpenWindowAndContext opens.
    struct WindowOptions
    {
        uint32_t m_Width = 32;
        uint32_t m_Height = 32;
        uint8_t  m_VersionHint = 0;   // 0: the window layer's default context
        bool     m_Core = false;      // core profile hint
        bool     m_Jobs = false;      // a job system of one worker for the context
    };

    // A window, its context (graphics call verification on) and, optionally,
    // a job system: mixed into fixtures, opened in their SetUp and closed in
    // their TearDown. Closing is safe after a failed or skipped opening.
    class OpenGLWindow
    {
    protected:
        // Failures are gtest fatal failures; the fixture's SetUp ends with it.
        void OpenWindowAndContext(const WindowOptions& options)
        {
            memset(&g_GL, 0, sizeof(g_GL));
            SetGLProcAddressLookup(0);
            ResetAdapterRegistryForTesting();
            RegisterOpenGLAdapter();
            ASSERT_TRUE(InstallAdapter());

            m_Window = qePlatform::NewWindow();
            ASSERT_NE(m_Window, nullptr);
            qePlatform::WindowParams window_params;
            window_params.m_GraphicsApi = qePlatform::PLATFORM_GRAPHICS_API_OPENGL;
            window_params.m_Title = "qe graphics test";
            window_params.m_Width = options.m_Width;
            window_params.m_Height = options.m_Height;
            window_params.m_OpenGLVersionHint = options.m_VersionHint;
            window_params.m_OpenGLUseCoreProfileHint = options.m_Core ? 1 : 0;
            ASSERT_EQ(qePlatform::OpenWindow(m_Window, window_params), 0);
            qeTest::KeepGraphicsDriversLoaded();

            if (options.m_Jobs)
            {
                qeJobSystem::ContextParams job_params;
                job_params.m_ThreadNamePrefix = "gfxtest";
                job_params.m_ThreadCount = 1;
                m_Jobs = qeJobSystem::NewContext(&job_params);
                ASSERT_NE(m_Jobs, nullptr);
            }

            ContextParams params;
            params.m_Window = m_Window;
            params.m_JobContext = m_Jobs;
            params.m_Width = qePlatform::GetWindowWidth(m_Window);
            params.m_Height = qePlatform::GetWindowHeight(m_Window);
            params.m_VerifyGraphicsCalls = 1;
            m_Context = NewContext(params);
            ASSERT_NE(m_Context, nullptr);
            m_Width = (int32_t) params.m_Width;
            m_Height = (int32_t) params.m_Height;
        }

        void CloseWindowAndContext()
        {
            if (m_Context)
            {
                ReleaseWindowResources(m_Context);
                DeleteContext(m_Context);
                m_Context = 0;
            }
            if (m_Jobs)
            {
                qeJobSystem::DeleteContext(m_Jobs);
                m_Jobs = 0;
            }
            if (m_Window)
            {
                qeTest::KeepGraphicsDriversLoaded();
                qePlatform::CloseWindow(m_Window);
                qePlatform::DeleteWindow(m_Window);
                m_Window = 0;
            }
            memset(&g_GL, 0, sizeof(g_GL));
            ResetAdapterRegistryForTesting();
        }

        OpenGLContext* GL() { return (OpenGLContext*) m_Context; }

        // The whole back buffer, top row first, BGRA.
        std::vector<uint8_t> ReadFrame()
        {
            std::vector<uint8_t> pixels((size_t) m_Width * m_Height * 4);
            ReadPixels(m_Context, 0, 0, m_Width, m_Height, pixels.data(), (uint32_t) pixels.size());
            return pixels;
        }

        // Pixel (x, y) of a frame read top row first, as "r,g,b,a".
        std::string Pixel(const std::vector<uint8_t>& frame, int32_t x, int32_t y)
        {
            const uint8_t* p = &frame[((size_t) y * m_Width + x) * 4];
            return std::to_string(p[2]) + "," + std::to_string(p[1]) + "," + std::to_string(p[0]) + "," + std::to_string(p[3]);
        }

        // Pumps the job system until `done` holds (completions run in Update);
        // false after two seconds.
        template <typename Done>
        bool PumpUntil(Done done)
        {
            uint64_t start = qeTime::GetMonotonicMicros();
            while (!done())
            {
                if (m_Jobs)
                    qeJobSystem::Update(m_Jobs, 1000);
                if (qeTime::GetMonotonicMicros() - start > 2000000)
                    return false;
                qeTime::Sleep(1000);
            }
            return true;
        }

        GLuint TextureName(HTexture texture)
        {
            void* handle = 0;
            if (GetTextureHandle(texture, &handle) != HANDLE_RESULT_OK)
                return 0;
            return *(GLuint*) handle;
        }

        // Pixel (x, y) of level 0 of a 2D texture (or of one cube face), as
        // "r,g,b,a", read through a framebuffer of its own.
        std::string ReadTexel(HTexture texture, int32_t x, int32_t y, GLenum target = GL_TEXTURE_2D)
        {
            GLuint framebuffer = 0;
            g_GL.m_GenFramebuffers(1, &framebuffer);
            g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            g_GL.m_FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, TextureName(texture), 0);
            uint8_t pixel[4] = { 1, 2, 3, 4 };
            if (g_GL.m_CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE)
                g_GL.m_ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
            g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, 0);
            g_GL.m_DeleteFramebuffers(1, &framebuffer);
            return std::to_string(pixel[0]) + "," + std::to_string(pixel[1]) + "," + std::to_string(pixel[2]) + "," + std::to_string(pixel[3]);
        }

        qePlatform::HWindow      m_Window = 0;
        qeJobSystem::JobContext* m_Jobs = 0;
        HContext                 m_Context = 0;
        int32_t                  m_Width = 0;    // the context's, as created
        int32_t                  m_Height = 0;
    };

    // A 32 x 32 window with a job system of one worker (UseJobs).
    class OpenGLWindowTest : public ::testing::Test, protected OpenGLWindow
    {
    protected:
        // Without jobs the context has no worker: everything is synchronous.
        virtual bool UseJobs() { return true; }

        void SetUp() override
        {
            QE_REQUIRE_DISPLAY();
            WindowOptions options;
            options.m_Jobs = UseJobs();
            OpenWindowAndContext(options);
        }

        void TearDown() override { CloseWindowAndContext(); }
    };

    // Fills the bound framebuffer's viewport with `texture` sampled at the
    // window's position: a full-screen triangle made in the vertex shader, in
    // plain GL, so it needs nothing of the engine's draw path.
    inline void DrawTextured(OpenGLContext* context, GLuint texture, int32_t width, int32_t height)
    {
        static const char* VERTEX = "#version 330 core\n"
                                "out vec2 uv;\n"
                                "void main() {\n"
                                "  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));\n"
                                "  uv = p;\n"
                                "  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
                                "}\n";
        static const char* FRAGMENT = "#version 330 core\n"
                                "in vec2 uv;\n"
                                "uniform sampler2D tex;\n"
                                "out vec4 color;\n"
                                "void main() { color = texture(tex, uv); }\n";
        GLuint vs = g_GL.m_CreateShader(GL_VERTEX_SHADER);
        g_GL.m_ShaderSource(vs, 1, &VERTEX, 0);
        g_GL.m_CompileShader(vs);
        GLuint fs = g_GL.m_CreateShader(GL_FRAGMENT_SHADER);
        g_GL.m_ShaderSource(fs, 1, &FRAGMENT, 0);
        g_GL.m_CompileShader(fs);
        GLuint program = g_GL.m_CreateProgram();
        g_GL.m_AttachShader(program, vs);
        g_GL.m_AttachShader(program, fs);
        g_GL.m_LinkProgram(program);
        GLint linked = 0;
        g_GL.m_GetProgramiv(program, GL_LINK_STATUS, &linked);
        ASSERT_EQ(linked, GL_TRUE);

        g_GL.m_UseProgram(program);
        g_GL.m_ActiveTexture(GL_TEXTURE0);
        g_GL.m_BindTexture(GL_TEXTURE_2D, texture);
        g_GL.m_Uniform1i(g_GL.m_GetUniformLocation(program, "tex"), 0);
        g_GL.m_BindVertexArray(OpenGLGetGLName(context, context->m_DefaultVertexArray));
        g_GL.m_Viewport(0, 0, width, height);
        g_GL.m_DrawArrays(GL_TRIANGLES, 0, 3);
        g_GL.m_BindTexture(GL_TEXTURE_2D, 0);
        g_GL.m_UseProgram(0);
        g_GL.m_DeleteProgram(program);
        g_GL.m_DeleteShader(vs);
        g_GL.m_DeleteShader(fs);
    }
}
