// The model frame: the engine initialised on bench/gamesys_model_frame_game,
// 960 x 640, swap interval 0 and no set update frequency, with 1,000
// instances of one skinned model (a ribbon of 512 vertices on a chain of 32
// bones, written by gamesys_model_frame_make.py) on a grid, each looping the
// animation "wave" a thousandth of the loop after the one before, drawn by the
// default render script with a local-space instanced material that skins in
// the vertex shader from the bone matrix texture. After 60 frames to settle
// (the animations start on the first), 500 engine updates are measured;
// reported in milliseconds per frame with, per frame, the draw calls (one
// per batch: the whole scene is one), the time spent in qeRig::Update and its
// share of the frame.
//
// qeRig::Update is timed without touching the engine: the linker sends the
// model component's call through the timer below (--wrap, bench/CMakeLists.txt).
//
// Against it, in the same run: BM_PlainModelFrame (gamesys_model_frame_plain.cpp)
// draws the same scene with a plain OpenGL program.
//
// Needs an X display (run under scripts/xvfb.sh); without one the
// benchmarks report an error.
#include <benchmark/benchmark.h>

#include <chrono>

#include <qesdk/engine/engine.h>
#include <qesdk/rig/rig.h>
#include <qesdk/ylib/time.h>

#include "engine_child.h"

// The rig library's own definition, under the name the linker gives it once
// its callers are wrapped.
qeRig::Result RealRigUpdate(qeRig::HRigContext context, float dt) __asm__("__real__ZN5qeRig6UpdateEPNS_10RigContextEf");

namespace
{
    const int SETTLE_FRAMES = 60;

    typedef std::chrono::steady_clock Clock;

    bool     g_Timing = false;
    uint64_t g_RigUpdateNs = 0;

    void BM_EngineModelFrame(benchmark::State& state)
    {
        if (!qeBenchChild::HasDisplay(state))
            return;
        qeEngine::HEngine engine = qeBenchChild::CreateEngine(state, QE_BENCH_MODEL_FRAME_PROJECT);
        if (!engine)
            return;
        for (int i = 0; i < SETTLE_FRAMES; ++i)
        {
            if (qeEngine::Update(engine) != qeEngine::UPDATE_RESULT_RUNNING)
            {
                qeEngine::Destroy(engine);
                state.SkipWithError("the engine stopped while settling");
                return;
            }
        }
        // The GL table is filled by now.
        qeBenchChild::StartCountingDraws();
        g_RigUpdateNs = 0;
        g_Timing = true;
        uint64_t start = qeTime::GetMonotonicMicros();
        for (auto _ : state)
        {
            if (qeEngine::Update(engine) != qeEngine::UPDATE_RESULT_RUNNING)
            {
                state.SkipWithError("the engine stopped");
                break;
            }
        }
        uint64_t elapsed_ns = (qeTime::GetMonotonicMicros() - start) * 1000;
        g_Timing = false;
        uint64_t draw_calls = 0, vertices = 0;
        qeBenchChild::StopCountingDraws(&draw_calls, &vertices);
        double frames = (double)state.iterations();
        state.counters["draw_calls"] = (double)draw_calls / frames;
        state.counters["rig_update_ms"] = (double)g_RigUpdateNs / 1e6 / frames;
        state.counters["rig_update_share"] = elapsed_ns ? (double)g_RigUpdateNs / (double)elapsed_ns : 0.0;
        qeEngine::Destroy(engine);
    }
    BENCHMARK(BM_EngineModelFrame)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();
}

qeRig::Result TimedRigUpdate(qeRig::HRigContext context, float dt) __asm__("__wrap__ZN5qeRig6UpdateEPNS_10RigContextEf");
qeRig::Result TimedRigUpdate(qeRig::HRigContext context, float dt)
{
    if (!g_Timing)
        return RealRigUpdate(context, dt);
    Clock::time_point start = Clock::now();
    qeRig::Result result = RealRigUpdate(context, dt);
    g_RigUpdateNs += (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return result;
}
