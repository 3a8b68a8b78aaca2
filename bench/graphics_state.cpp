// Render-state changes and clears through the public graphics interface,
// against the same calls made straight into the installed device table and
// against the GL calls a hand-written renderer would make for the same
// frame. The OpenGL back end runs over a GL table of no-op functions, so the
// numbers are the engine's own cost per call. Each iteration is 10,000
// frames of 4 calls (3 state setters and a clear); divide by 40,000 for a
// call.
#include <benchmark/benchmark.h>

#include <string.h>

#include <qesdk/graphics/graphics.h>
#include "graphics/opengl/graphics_opengl_private.h"

using namespace qeGraphics;

namespace
{
    template <typename T> T Zero() { return T(); }
#define QE_NOOP_GL(kind, ret, name, params, args) ret Noop##name params { return Zero<ret>(); }
    QE_GL_FUNCTIONS(QE_NOOP_GL)
#undef QE_NOOP_GL

    // The one answer initialisation needs: a 4.5 context.
    void NoopGetIntegervAnswer(GLenum pname, GLint* data)
    {
        if (pname == GL_MAJOR_VERSION)
            *data = 4;
        else if (pname == GL_MINOR_VERSION)
            *data = 5;
    }

    void* NoopLookup(const char* name)
    {
        static const struct { const char* m_Name; void* m_Function; } ENTRIES[] = {
#define QE_NOOP_ENTRY(kind, ret, name, params, args) { "gl" #name, (void*) &Noop##name },
            QE_GL_FUNCTIONS(QE_NOOP_ENTRY)
#undef QE_NOOP_ENTRY
        };
        if (strcmp(name, "glGetIntegerv") == 0)
            return (void*) &NoopGetIntegervAnswer;
        for (const auto& entry : ENTRIES)
        {
            if (strcmp(entry.m_Name, name) == 0)
                return entry.m_Function;
        }
        return (void*) &NoopFlush;
    }

    const int FRAMES = 10000;

    struct NoopContext
    {
        NoopContext()
        {
            memset(&g_GL, 0, sizeof(g_GL));
            SetGLProcAddressLookup(NoopLookup);
            ResetAdapterRegistryForTesting();
            RegisterOpenGLAdapter();
            InstallAdapter(ADAPTER_FAMILY_OPENGL);
            ContextParams params;
            params.m_Width = 640;
            params.m_Height = 480;
            m_Context = OpenGLNewContextForTesting(params);
        }
        ~NoopContext()
        {
            OpenGLDeleteContext(m_Context);
            SetGLProcAddressLookup(0);
            ResetAdapterRegistryForTesting();
        }
        HContext m_Context;
    };

    void BM_PublicInterface(benchmark::State& state)
    {
        NoopContext noop;
        HContext context = noop.m_Context;
        for (auto _ : state)
        {
            for (int i = 0; i < FRAMES; ++i)
            {
                qeGraphics::EnableState(context, (i & 1) ? STATE_BLEND : STATE_DEPTH_TEST);
                qeGraphics::SetBlendFunc(context, BLEND_FACTOR_SRC_ALPHA, (i & 2) ? BLEND_FACTOR_ONE : BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
                qeGraphics::SetDepthFunc(context, (i & 1) ? COMPARE_FUNC_LESS : COMPARE_FUNC_LEQUAL);
                qeGraphics::Clear(context, BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT, 0, 0, 0, 255, 1.0f, 0);
            }
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * FRAMES * 4);
    }
    BENCHMARK(BM_PublicInterface);

    void BM_DeviceTable(benchmark::State& state)
    {
        NoopContext noop;
        HContext context = noop.m_Context;
        const DeviceTable& table = GetDeviceTable();
        for (auto _ : state)
        {
            for (int i = 0; i < FRAMES; ++i)
            {
                table.m_EnableState(context, (i & 1) ? STATE_BLEND : STATE_DEPTH_TEST);
                table.m_SetBlendFunc(context, BLEND_FACTOR_SRC_ALPHA, (i & 2) ? BLEND_FACTOR_ONE : BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
                table.m_SetDepthFunc(context, (i & 1) ? COMPARE_FUNC_LESS : COMPARE_FUNC_LEQUAL);
                table.m_Clear(context, BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT, 0, 0, 0, 255, 1.0f, 0);
            }
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * FRAMES * 4);
    }
    BENCHMARK(BM_DeviceTable);

    // The plain alternative: the GL calls of the same frames, made directly
    // (every state sent every frame, as a renderer without a state cache does).
    void BM_DirectGLCalls(benchmark::State& state)
    {
        NoopContext noop;
        for (auto _ : state)
        {
            for (int i = 0; i < FRAMES; ++i)
            {
                g_GL.m_Enable((i & 1) ? GL_BLEND : GL_DEPTH_TEST);
                g_GL.m_BlendFuncSeparate(GL_SRC_ALPHA, (i & 2) ? GL_ONE : GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, (i & 2) ? GL_ONE : GL_ONE_MINUS_SRC_ALPHA);
                g_GL.m_DepthFunc((i & 1) ? GL_LESS : GL_LEQUAL);
                g_GL.m_ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
                g_GL.m_ClearDepth(1.0);
                g_GL.m_ClearStencil(0);
                g_GL.m_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            }
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * FRAMES * 4);
    }
    BENCHMARK(BM_DirectGLCalls);
}
