// Overhead of the graphics front: render-state changes and clears through the
// public interface, over a device table whose slots do nothing, against the
// same calls made straight through the installed table. The difference per
// call is what the front adds (the target is under 10 ns).
#include <benchmark/benchmark.h>

#include <qesdk/graphics/graphics.h>

namespace
{
    using namespace qeGraphics;

    // Slots that only count, so that every call does the same small work on
    // both paths.
    uint64_t g_Touched = 0;

    void NoEnableState(HContext, State) { ++g_Touched; }
    void NoDisableState(HContext, State) { ++g_Touched; }
    void NoSetBlendFunc(HContext, BlendFactor, BlendFactor) { ++g_Touched; }
    void NoSetDepthMask(HContext, bool) { ++g_Touched; }
    void NoSetDepthFunc(HContext, CompareFunc) { ++g_Touched; }
    void NoSetColorMask(HContext, bool, bool, bool, bool) { ++g_Touched; }
    void NoSetStencilFunc(HContext, CompareFunc, uint32_t, uint32_t) { ++g_Touched; }
    void NoSetCullFace(HContext, FaceType) { ++g_Touched; }
    void NoSetScissor(HContext, int32_t, int32_t, int32_t, int32_t) { ++g_Touched; }
    void NoSetStencilOp(HContext, StencilOp, StencilOp, StencilOp) { ++g_Touched; }
    void NoClear(HContext, uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, float, uint32_t) { ++g_Touched; }

    DeviceTable FillNoOpTable(DeviceTable table)
    {
        table.m_EnableState    = NoEnableState;
        table.m_DisableState   = NoDisableState;
        table.m_SetBlendFunc   = NoSetBlendFunc;
        table.m_SetDepthMask   = NoSetDepthMask;
        table.m_SetDepthFunc   = NoSetDepthFunc;
        table.m_SetColorMask   = NoSetColorMask;
        table.m_SetStencilFunc = NoSetStencilFunc;
        table.m_SetCullFace    = NoSetCullFace;
        table.m_SetScissor     = NoSetScissor;
        table.m_SetStencilOp   = NoSetStencilOp;
        table.m_Clear          = NoClear;
        return table;
    }

    bool Supported() { return true; }
    HContext NoContext() { return 0; }

    void Install()
    {
        static GraphicsAdapter adapter(ADAPTER_FAMILY_OPENGL);
        static bool installed = false;
        if (!installed)
        {
            AddAdapter(&adapter, Supported, FillNoOpTable, NoContext, 2);
            InstallAdapter(ADAPTER_FAMILY_OPENGL);
            installed = true;
        }
    }

    // 10,000 state changes and a clear after every ten: 11,000 calls a round.
    const int STATE_CHANGES = 10000;
    const int CALLS_PER_ROUND = STATE_CHANGES + STATE_CHANGES / 10;

    // Reported as time / (calls x 1e-9): nanoseconds per call.
    void SetNanosecondsPerCall(benchmark::State& state)
    {
        state.counters["ns_per_call"] = benchmark::Counter((double)CALLS_PER_ROUND * (double)state.iterations() * 1e-9,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    void BM_GraphicsFrontStateAndClear(benchmark::State& state)
    {
        Install();
        HContext context = (HContext)(void*)&g_Touched;   // never read by the no-op slots
        for (auto _ : state)
        {
            for (int i = 0; i < STATE_CHANGES; i += 10)
            {
                EnableState(context, STATE_BLEND);
                SetBlendFunc(context, BLEND_FACTOR_SRC_ALPHA, BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
                SetDepthMask(context, (i & 16) != 0);
                SetDepthFunc(context, COMPARE_FUNC_LEQUAL);
                SetColorMask(context, true, true, true, (i & 32) != 0);
                SetStencilFunc(context, COMPARE_FUNC_EQUAL, (uint32_t)i & 0xFF, 0xFF);
                SetStencilOp(context, STENCIL_OP_KEEP, STENCIL_OP_KEEP, STENCIL_OP_REPLACE);
                SetCullFace(context, FACE_TYPE_BACK);
                SetScissor(context, 0, 0, i, i);
                DisableState(context, STATE_BLEND);
                Clear(context, BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT, 255, 0, 0, 255, 1.0f, 0);
            }
        }
        benchmark::DoNotOptimize(g_Touched);
        SetNanosecondsPerCall(state);
    }
    BENCHMARK(BM_GraphicsFrontStateAndClear);

    void BM_GraphicsDirectTableStateAndClear(benchmark::State& state)
    {
        Install();
        HContext context = (HContext)(void*)&g_Touched;
        // A local copy: the plainest form of calling the device straight.
        const DeviceTable table = GetDeviceTable();
        for (auto _ : state)
        {
            for (int i = 0; i < STATE_CHANGES; i += 10)
            {
                table.m_EnableState(context, STATE_BLEND);
                table.m_SetBlendFunc(context, BLEND_FACTOR_SRC_ALPHA, BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
                table.m_SetDepthMask(context, (i & 16) != 0);
                table.m_SetDepthFunc(context, COMPARE_FUNC_LEQUAL);
                table.m_SetColorMask(context, true, true, true, (i & 32) != 0);
                table.m_SetStencilFunc(context, COMPARE_FUNC_EQUAL, (uint32_t)i & 0xFF, 0xFF);
                table.m_SetStencilOp(context, STENCIL_OP_KEEP, STENCIL_OP_KEEP, STENCIL_OP_REPLACE);
                table.m_SetCullFace(context, FACE_TYPE_BACK);
                table.m_SetScissor(context, 0, 0, i, i);
                table.m_DisableState(context, STATE_BLEND);
                table.m_Clear(context, BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT, 255, 0, 0, 255, 1.0f, 0);
            }
        }
        benchmark::DoNotOptimize(g_Touched);
        SetNanosecondsPerCall(state);
    }
    BENCHMARK(BM_GraphicsDirectTableStateAndClear);
}
