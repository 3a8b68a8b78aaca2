// The empty frame: the engine initialised on a game with an empty main
// collection and the default render script, 960 x 640, swap interval 0 and
// no set update frequency, stepped 1,000 times (one engine update is one
// frame: HID poll, update, the render script, "@system", present). Reported
// in milliseconds per frame; create_to_first_frame_ms is the time from
// qeEngine::Create to the end of the first engine update, whose frame has then
// been presented.
//
// Against it: the plain way to present an empty frame, a GLFW window made as
// the engine makes its own (the same size and hints, swap interval 0) that
// polls events, clears what the default render script clears (colour to the
// default clear colour, depth to 1, stencil to 0) and swaps each iteration;
// init_to_first_frame_ms is its time from glfwInit to the first presented
// frame. Both report the real time per frame and the CPU time of the whole
// process (Mesa's threads included), the steadier figure on a loaded machine.
//
// Start-up and shutdown: BM_EngineStartUp spawns qeengine itself on the same
// game, with a small library preloaded (engine_frame_plain/first_frame_hook.cpp)
// that reports the first presented frame and then closes the window the way
// a person would, so the engine runs and exits exactly as shipped;
// BM_PlainStartUp spawns a separate program that links only GLFW, opens the
// same window, presents one cleared frame and exits. The parent reads the
// clock just before it spawns the child, so first_frame_ms covers exec, the
// loading and linking of the shared libraries and the static initialisers;
// first_frame_cpu_ms is the CPU time the child had used by then (all its
// threads: steadier than the clock on a loaded machine); exit_ms runs from
// the first frame until the parent has reaped the child (for the engine that
// includes the update that sees the close request), and exit_cpu_ms is the
// CPU time the child used in that span (its whole CPU time as the kernel
// reports it at the reaping, less first_frame_cpu_ms). main_ms is the time
// to the child's main.
//
// Needs an X display (run it under scripts/xvfb.sh); without one the
// benchmarks report an error.
#include <benchmark/benchmark.h>

#include <GLFW/glfw3.h>

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <qesdk/engine/engine.h>
#include <qesdk/ylib/time.h>

#include "engine_child.h"

extern char** environ;

namespace
{
    const int WIDTH = 960;
    const int HEIGHT = 640;

    void BM_EngineEmptyFrame(benchmark::State& state)
    {
        if (!qeBenchChild::HasDisplay(state))
            return;
        uint64_t create_start = qeTime::GetMonotonicMicros();
        qeEngine::HEngine engine = qeBenchChild::CreateEngine(state, QE_BENCH_ENGINE_PROJECT);
        if (!engine)
            return;
        if (qeEngine::Update(engine) != qeEngine::UPDATE_RESULT_RUNNING)
        {
            qeEngine::Destroy(engine);
            state.SkipWithError("the engine stopped on its first frame");
            return;
        }
        uint64_t first_frame = qeTime::GetMonotonicMicros();

        for (auto _ : state)
        {
            if (qeEngine::Update(engine) != qeEngine::UPDATE_RESULT_RUNNING)
            {
                state.SkipWithError("the engine stopped");
                break;
            }
        }
        state.counters["create_to_first_frame_ms"] = (double)(first_frame - create_start) / 1000.0;
        qeEngine::Destroy(engine);
    }
    BENCHMARK(BM_EngineEmptyFrame)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

    typedef void (*ClearColorFn)(float, float, float, float);
    typedef void (*ClearFn)(unsigned int);

    void BM_PlainClearAndPresent(benchmark::State& state)
    {
        if (!qeBenchChild::HasDisplay(state))
            return;
        uint64_t init_start = qeTime::GetMonotonicMicros();
        GLFWwindow* window = qeBenchChild::OpenPlainWindow(state, WIDTH, HEIGHT);
        if (!window)
            return;
        ClearColorFn clear_color = (ClearColorFn)glfwGetProcAddress("glClearColor");
        ClearFn clear = (ClearFn)glfwGetProcAddress("glClear");
        clear_color(0.0f, 0.0f, 0.0f, 0.0f);   // "render.clear_color_*" default to 0
        const unsigned int COLOR_DEPTH_STENCIL = 0x00004000 | 0x00000100 | 0x00000400;
        glfwPollEvents();
        clear(COLOR_DEPTH_STENCIL);
        glfwSwapBuffers(window);
        uint64_t first_frame = qeTime::GetMonotonicMicros();
        state.counters["init_to_first_frame_ms"] = (double)(first_frame - init_start) / 1000.0;
        for (auto _ : state)
        {
            glfwPollEvents();
            clear(COLOR_DEPTH_STENCIL);
            glfwSwapBuffers(window);
        }
        qeBenchChild::ClosePlainWindow(window);
    }
    BENCHMARK(BM_PlainClearAndPresent)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

    // The child's side of the start-up benchmarks: what it sends the parent.
    struct ChildTimes
    {
        uint64_t m_Main;         // monotonic microseconds at main
        uint64_t m_FirstFrame;   // ... when the first frame has been presented
        uint64_t m_Cpu;          // CPU microseconds the child had used then
    };

    // One start of a child as the parent saw it.
    struct ChildRun
    {
        ChildTimes m_Times;
        uint64_t   m_Spawn;      // monotonic microseconds just before the spawn
        uint64_t   m_Reaped;     // ... once the child had been reaped
        uint64_t   m_TotalCpu;   // CPU microseconds of the whole child, as the kernel reports at the reaping
    };

    enum StartResult
    {
        START_OK,
        START_NO_PIPE,
        START_NOT_SPAWNED,
        START_NO_FRAME,      // it failed or exited before it presented a frame
    };

    // Spawns argv, with `preload` (when not null) as LD_PRELOAD, sends it the
    // write end of a pipe (its number in the environment variable
    // QE_BENCH_STARTUP_FD) and reaps it. A preload of the user's own (a
    // profiler, an allocator) comes back after the spawn.
    StartResult StartChild(char* const* argv, const char* preload, ChildRun* out)
    {
        const char* user_preload = getenv("LD_PRELOAD");
        const std::string kept_preload = user_preload ? user_preload : "";
        int fds[2];
        if (pipe(fds) != 0)
            return START_NO_PIPE;
        char fd_text[32];
        snprintf(fd_text, sizeof(fd_text), "%d", fds[1]);
        setenv("QE_BENCH_STARTUP_FD", fd_text, 1);
        if (preload)
            setenv("LD_PRELOAD", preload, 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        pid_t pid = 0;
        out->m_Spawn = qeTime::GetMonotonicMicros();
        int error = posix_spawn(&pid, argv[0], &actions, 0, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        unsetenv("QE_BENCH_STARTUP_FD");
        if (preload && user_preload)
            setenv("LD_PRELOAD", kept_preload.c_str(), 1);
        else if (preload)
            unsetenv("LD_PRELOAD");
        close(fds[1]);
        if (error != 0)
        {
            close(fds[0]);
            return START_NOT_SPAWNED;
        }
        memset(&out->m_Times, 0, sizeof(out->m_Times));
        ssize_t got = read(fds[0], &out->m_Times, sizeof(out->m_Times));
        close(fds[0]);
        int status = 0;
        struct rusage usage;
        memset(&usage, 0, sizeof(usage));
        wait4(pid, &status, 0, &usage);
        out->m_Reaped = qeTime::GetMonotonicMicros();
        out->m_TotalCpu = (uint64_t)usage.ru_utime.tv_sec * 1000000u + (uint64_t)usage.ru_utime.tv_usec +
                          (uint64_t)usage.ru_stime.tv_sec * 1000000u + (uint64_t)usage.ru_stime.tv_usec;
        if (got != (ssize_t)sizeof(out->m_Times) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return START_NO_FRAME;
        return START_OK;
    }

    // Now and then a child cannot reach the X server at all when the machine
    // is loaded ("Failed to open display", printed by the child): such a
    // start is tried again, at most this many times in all, and counted
    // (failed_starts). Any other failure ends the benchmark.
    const int MAX_STARTS = 3;

    void MeasureStartUp(benchmark::State& state, char* const* argv, const char* preload)
    {
        if (!qeBenchChild::HasDisplay(state))
            return;
        double first_frame_ms = 0.0, exit_ms = 0.0, main_ms = 0.0, cpu_ms = 0.0, exit_cpu_ms = 0.0;
        int failed_starts = 0;
        for (auto _ : state)
        {
            ChildRun run;
            StartResult result = START_NO_FRAME;
            for (int start = 0; start < MAX_STARTS && result == START_NO_FRAME; ++start)
            {
                result = StartChild(argv, preload, &run);
                failed_starts += result == START_NO_FRAME ? 1 : 0;
            }
            if (result != START_OK)
            {
                static const char* const FAILURES[] = {"", "no pipe", "the child could not be started",
                                                       "the child did not present a frame or failed (see its output)"};
                state.SkipWithError(FAILURES[result]);
                return;
            }
            main_ms += (double)(run.m_Times.m_Main - run.m_Spawn) / 1000.0;
            first_frame_ms += (double)(run.m_Times.m_FirstFrame - run.m_Spawn) / 1000.0;
            exit_ms += (double)(run.m_Reaped - run.m_Times.m_FirstFrame) / 1000.0;
            cpu_ms += (double)run.m_Times.m_Cpu / 1000.0;
            exit_cpu_ms += run.m_TotalCpu > run.m_Times.m_Cpu ? (double)(run.m_TotalCpu - run.m_Times.m_Cpu) / 1000.0 : 0.0;
        }
        double n = (double)state.iterations();
        state.counters["main_ms"] = main_ms / n;
        state.counters["first_frame_ms"] = first_frame_ms / n;
        state.counters["exit_ms"] = exit_ms / n;
        state.counters["first_frame_cpu_ms"] = cpu_ms / n;
        state.counters["exit_cpu_ms"] = exit_cpu_ms / n;
        state.counters["failed_starts"] = failed_starts;
    }

    void BM_EngineStartUp(benchmark::State& state)
    {
        char program[] = QE_BENCH_QEENGINE;
        char project[] = QE_BENCH_ENGINE_PROJECT;
        char* argv[] = {program, project, 0};
        MeasureStartUp(state, argv, QE_BENCH_FIRST_FRAME_HOOK);
    }
    BENCHMARK(BM_EngineStartUp)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

    void BM_PlainStartUp(benchmark::State& state)
    {
        char program[] = QE_BENCH_PLAIN_GLFW;
        char* argv[] = {program, 0};
        MeasureStartUp(state, argv, 0);
    }
    BENCHMARK(BM_PlainStartUp)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The bunnymark's child run (engine_bunnymark.cpp).
int RunBunnymarkChild(int count);
// The particle benchmark's child run (engine_particles.cpp).
int RunParticlesChild();

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--bunnymark-child") == 0)
        return RunBunnymarkChild(atoi(argv[2]));
    if (argc == 2 && strcmp(argv[1], "--particles-child") == 0)
        return RunParticlesChild();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
