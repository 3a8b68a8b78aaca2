// Bunnymark: N bouncing 32 x 32 sprites of one texture set at 960 x 640,
// vsync off (bench/engine_bunnymark_game: a script moves every bunny with
// go.set_position each frame). Each run is a child process (this executable
// with --bunnymark-child N), so that its peak memory is its own: it runs 60
// frames to settle, then measures 300 (100 at N >= 50,000) and reports the
// mean frame time, the CPU time of the main thread per frame (main_cpu_ms:
// the thread that runs the scripts, builds the vertices and submits the GL
// calls; llvmpipe rasterises on threads of its own), the draw calls of a
// frame (the draw entry points of the back end's GL table) and the peak
// resident size.
//
// Against it, in the same run: the same scene in LÖVE 11 (bench/bunnymark_love,
// a sprite batch of the same picture, the same motion, the same main_cpu_ms
// of its main thread), started as `love bench/bunnymark_love N 60 300`. Its
// benchmark reports an error when `love` is not installed (bench/bunnymark.sh
// installs it).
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
        qeBenchChild::Report(state, qeBenchChild::SelfPath() + " --bunnymark-child " + std::to_string(state.range(0)) + " 2>/dev/null");
    }
    BENCHMARK(BM_EngineBunnymark)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

    void BM_LoveBunnymark(benchmark::State& state)
    {
        int count = (int)state.range(0);
        qeBenchChild::Report(state, "love " QE_BENCH_LOVE_DIR " " + std::to_string(count) + " " + std::to_string(WARMUP_FRAMES) + " " +
                          std::to_string(MeasuredFrames(count)) + " 2>/dev/null");
    }
    BENCHMARK(BM_LoveBunnymark)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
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
    // Count draw calls from here on: the table is filled by now.
    qeBenchChild::StartCountingDraws();
    int frames = MeasuredFrames(count);
    uint64_t start = qeTime::GetMonotonicMicros();
    double cpu_start = qeBenchChild::ThreadCpuMs();
    for (int i = 0; i < frames && result == 0; ++i)
        if (qeEngine::Update(engine) != qeEngine::UPDATE_RESULT_RUNNING)
            result = 1;
    uint64_t elapsed = qeTime::GetMonotonicMicros() - start;
    double main_cpu_ms = (qeBenchChild::ThreadCpuMs() - cpu_start) / frames;
    uint64_t draws = 0, vertices = 0;
    qeBenchChild::StopCountingDraws(&draws, &vertices);
    if (result == 0)
        printf("frame_ms %.3f main_cpu_ms %.3f draw_calls %llu rss_kib %ld\n", (double)elapsed / 1000.0 / frames, main_cpu_ms,
               (unsigned long long)(draws / (uint64_t)frames), qeBenchChild::PeakRssKib());
    qeEngine::Destroy(engine);
    qeEngine::PlatformFinalize();
    return result;
}
