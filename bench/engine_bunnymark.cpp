// Bunnymark: N bouncing 32 x 32 sprites of one texture set at 960 x 640,
// vsync off (bench/engine_bunnymark_game: a script moves every bunny with
// go.set_position each frame). Each run is a child process (this executable
// with --bunnymark-child N), so that its peak memory is its own: it runs 60
// frames to settle, then measures 300 (100 at N >= 50,000).
//
// Against it: the same scene in LÖVE 11 (bench/bunnymark_love, a sprite
// batch of the same picture, the same motion), started as
// `love bench/bunnymark_love N 60 300`. Its benchmark reports an error when
// `love` is not installed (bench/bunnymark.sh installs it).
//
// Both sides run under the side-by-side probe (engine_child.h), which gives
// for the measured frames the mean frame time, the CPU time of the main
// thread (main_cpu_ms: the thread that runs the scripts, builds the vertices
// and submits the GL calls; llvmpipe rasterises on threads of its own) and of
// the process (cpu_ms), the page faults of each (main_faults, faults), the
// draw calls and indices of a frame and the peak resident size. The two
// sides of one N run one after the other (engine, LÖVE, then the next N), so
// that they meet the same load.
//
// Needs an X display (run under scripts/xvfb.sh).
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>

#include <qesdk/engine/engine.h>
#include <qesdk/ylib/time.h>

#include "engine_child.h"

namespace
{
    const int WARMUP_FRAMES = 60;

    int MeasuredFrames(int count)
    {
        return count >= 50000 ? 100 : 300;
    }

    void BM_EngineBunnymark(benchmark::State& state)
    {
        qeBenchChild::Report(state, qeBenchChild::SelfPath() + " --bunnymark-child " + std::to_string(state.range(0)));
    }

    void BM_LoveBunnymark(benchmark::State& state)
    {
        int count = (int)state.range(0);
        qeBenchChild::Report(state, "love " QE_BENCH_LOVE_DIR " " + std::to_string(count) + " " + std::to_string(WARMUP_FRAMES) + " " +
                                        std::to_string(MeasuredFrames(count)));
    }

    const int g_Registered = qeBenchChild::RegisterSideBySide("BM_EngineBunnymark", BM_EngineBunnymark, "BM_LoveBunnymark",
                                                              BM_LoveBunnymark, {1000, 10000, 50000});
}

// The engine side of one run: the bunnymark game with N bunnies.
int RunBunnymarkChild(int count)
{
    qeEngine::RegisterAll();
    qeEngine::PlatformInitialize();
    std::string bunnies = "--config=bunnymark.count=" + std::to_string(count);
    std::string sprites = "--config=sprite.max_count=" + std::to_string(count);
    std::string instances = "--config=collection.max_instances=" + std::to_string(count + 16);
    std::string draw_calls = "--config=graphics.max_draw_calls=" + std::to_string(1024);
    char arg0[] = "qeengine";
    char project[] = QE_BENCH_BUNNYMARK_PROJECT;
    char* argv[] = {arg0, &bunnies[0], &sprites[0], &instances[0], &draw_calls[0], project, 0};
    qeEngine::HEngine engine = qeEngine::Create(6, argv);
    if (!engine)
        return 1;
    int result = 0;
    for (int i = 0; i < WARMUP_FRAMES && result == 0; ++i)
        if (qeEngine::Update(engine) != qeEngine::UPDATE_RESULT_RUNNING)
            result = 1;
    qeBenchChild::BeginProbe();
    int frames = MeasuredFrames(count);
    uint64_t start = qeTime::GetMonotonicMicros();
    for (int i = 0; i < frames && result == 0; ++i)
        if (qeEngine::Update(engine) != qeEngine::UPDATE_RESULT_RUNNING)
            result = 1;
    uint64_t elapsed = qeTime::GetMonotonicMicros() - start;
    qeBenchChild::EndProbe();
    if (result == 0)
        printf("frame_ms %.3f\n", (double)elapsed / 1000.0 / frames);
    qeEngine::Destroy(engine);
    qeEngine::PlatformFinalize();
    return result;
}
