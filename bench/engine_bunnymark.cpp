// Bunnymark: N bouncing 32 x 32 sprites of one texture set at 960 x 640,
// vsync off (bench/engine_bunnymark_game: a script moves every bunny with
// go.set_position each frame). Each run is a child process (this executable
// with --bunnymark-child N), so that its peak memory is its own: it runs 60
// frames to settle, then measures 300 (100 at N >= 50,000) and reports the
// mean frame time, the draw calls of a frame (the draw entry points of the
// back end's GL table) and the peak resident size.
//
// Against it, in the same run: the same scene in LÖVE 11 (bench/bunnymark_love,
// a sprite batch of the same picture, the same motion), started as
// `love bench/bunnymark_love N 60 300`. Its benchmark reports an error when
// `love` is not installed (bench/bunnymark.sh installs it).
//
// Needs an X display (run under scripts/xvfb.sh).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <qesdk/engine/engine.h>
#include <qesdk/ylib/time.h>

#include "graphics/opengl/graphics_opengl_functions.h"

namespace
{
    const int WARMUP_FRAMES = 60;

    int MeasuredFrames(int count)
    {
        return count >= 50000 ? 100 : 300;
    }

    uint64_t g_DrawCalls = 0;
    qeGraphics::GLFunctions g_Original;

    void CountDrawElements(GLenum mode, GLsizei count, GLenum type, const void* indices)
    {
        ++g_DrawCalls;
        g_Original.m_DrawElements(mode, count, type, indices);
    }

    void CountDrawArrays(GLenum mode, GLint first, GLsizei count)
    {
        ++g_DrawCalls;
        g_Original.m_DrawArrays(mode, first, count);
    }

    void CountDrawElementsInstanced(GLenum mode, GLsizei count, GLenum type, const void* indices, GLsizei instances)
    {
        ++g_DrawCalls;
        g_Original.m_DrawElementsInstanced(mode, count, type, indices, instances);
    }

    void CountDrawArraysInstanced(GLenum mode, GLint first, GLsizei count, GLsizei instances)
    {
        ++g_DrawCalls;
        g_Original.m_DrawArraysInstanced(mode, first, count, instances);
    }

    long PeakRssKib()
    {
        FILE* f = fopen("/proc/self/status", "r");
        if (!f)
            return 0;
        char line[256];
        long kib = 0;
        while (fgets(line, sizeof(line), f))
            if (sscanf(line, "VmHWM: %ld", &kib) == 1)
                break;
        fclose(f);
        return kib;
    }

    bool HasDisplay(benchmark::State& state)
    {
        const char* display = getenv("DISPLAY");
        if (display && display[0])
            return true;
        state.SkipWithError("no DISPLAY: run under scripts/xvfb.sh");
        return false;
    }

    // Runs a command and parses its "frame_ms X draw_calls Y rss_kib Z" line.
    bool RunAndParse(const std::string& command, double* frame_ms, double* draw_calls, double* rss_kib)
    {
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return false;
        char line[512];
        bool found = false;
        while (fgets(line, sizeof(line), pipe))
        {
            if (sscanf(line, "frame_ms %lf draw_calls %lf rss_kib %lf", frame_ms, draw_calls, rss_kib) == 3)
                found = true;
        }
        int status = pclose(pipe);
        return found && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    void Report(benchmark::State& state, const std::string& command)
    {
        if (!HasDisplay(state))
            return;
        double frame_ms = 0.0, draw_calls = 0.0, rss_kib = 0.0;
        for (auto _ : state)
        {
            if (!RunAndParse(command, &frame_ms, &draw_calls, &rss_kib))
            {
                state.SkipWithError(("no result from: " + command).c_str());
                return;
            }
            state.SetIterationTime(frame_ms / 1000.0);
        }
        state.counters["frame_ms"] = frame_ms;
        state.counters["draw_calls"] = draw_calls;
        state.counters["peak_rss_mib"] = rss_kib / 1024.0;
    }

    std::string SelfPath()
    {
        char self[4096];
        ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (length <= 0)
            return "";
        self[length] = 0;
        return self;
    }

    void BM_EngineBunnymark(benchmark::State& state)
    {
        Report(state, SelfPath() + " --bunnymark-child " + std::to_string(state.range(0)) + " 2>/dev/null");
    }
    BENCHMARK(BM_EngineBunnymark)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

    void BM_LoveBunnymark(benchmark::State& state)
    {
        int count = (int)state.range(0);
        Report(state, "love " QE_BENCH_LOVE_DIR " " + std::to_string(count) + " " + std::to_string(WARMUP_FRAMES) + " " +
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
    g_Original = qeGraphics::g_GL;
    qeGraphics::g_GL.m_DrawElements = CountDrawElements;
    qeGraphics::g_GL.m_DrawArrays = CountDrawArrays;
    qeGraphics::g_GL.m_DrawElementsInstanced = CountDrawElementsInstanced;
    qeGraphics::g_GL.m_DrawArraysInstanced = CountDrawArraysInstanced;
    int frames = MeasuredFrames(count);
    uint64_t start = qeTime::GetMonotonicMicros();
    for (int i = 0; i < frames && result == 0; ++i)
        if (qeEngine::Update(engine) != qeEngine::UPDATE_RESULT_RUNNING)
            result = 1;
    uint64_t elapsed = qeTime::GetMonotonicMicros() - start;
    qeGraphics::g_GL = g_Original;
    if (result == 0)
        printf("frame_ms %.3f draw_calls %llu rss_kib %ld\n", (double)elapsed / 1000.0 / frames,
               (unsigned long long)(g_DrawCalls / (uint64_t)frames), PeakRssKib());
    qeEngine::Destroy(engine);
    qeEngine::PlatformFinalize();
    return result;
}
