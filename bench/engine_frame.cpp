// The empty frame: the engine initialised on a game with an empty main
// collection and the default render script, 960 x 640, swap interval 0 and
// no set update frequency, stepped 1,000 times (one engine update is one
// frame: HID poll, update, the render script, "@system", present). Reported
// in milliseconds per frame; the counter first_frame_ms is the time from the
// start of the process (its first static initialiser) to the end of the
// first engine update, whose frame has then been presented.
//
// Against it: the plain way to present an empty frame, a GLFW window of the
// same size with swap interval 0 that clears and swaps each iteration; its
// counters give the time from GLFW's start-up (init_to_first_frame_ms) and
// from the process start (first_frame_ms) to its first presented frame. Run
// each benchmark in a process of its own (--benchmark_filter) for the
// process-start numbers: the graphics driver stays loaded after the first.
//
// Needs an X display (run it under scripts/xvfb.sh); without one the
// benchmarks report an error.
#include <benchmark/benchmark.h>

#include <GLFW/glfw3.h>

#include <stdlib.h>

#include <qesdk/engine/engine.h>
#include <qesdk/ylib/time.h>

namespace
{
    // As close to the process start as the benchmark can see.
    const uint64_t g_ProcessStart = qeTime::GetMonotonicMicros();
    bool g_PlatformStarted = false;
    bool g_FirstFrameMeasured = false;
    double g_FirstFrameMs = 0.0;

    const int WIDTH = 960;
    const int HEIGHT = 640;

    bool HasDisplay(benchmark::State& state)
    {
        const char* display = getenv("DISPLAY");
        if (display && display[0])
            return true;
        state.SkipWithError("no DISPLAY: run under scripts/xvfb.sh");
        return false;
    }

    void BM_EngineEmptyFrame(benchmark::State& state)
    {
        if (!HasDisplay(state))
            return;
        if (!g_PlatformStarted)
        {
            qeEngine::RegisterAll();
            qeEngine::PlatformInitialize();
            g_PlatformStarted = true;
        }
        char arg0[] = "qeengine";
        char project[] = QE_BENCH_ENGINE_PROJECT;
        char* argv[] = {arg0, project, 0};
        uint64_t create_start = qeTime::GetMonotonicMicros();
        qeEngine::HEngine engine = qeEngine::Create(2, argv);
        if (!engine)
        {
            state.SkipWithError("the engine could not be created (see the log)");
            return;
        }
        if (qeEngine::Update(engine) != qeEngine::UPDATE_RESULT_RUNNING)
        {
            qeEngine::Destroy(engine);
            state.SkipWithError("the engine stopped on its first frame");
            return;
        }
        uint64_t first_frame = qeTime::GetMonotonicMicros();
        if (!g_FirstFrameMeasured)
        {
            g_FirstFrameMs = (double)(first_frame - g_ProcessStart) / 1000.0;
            g_FirstFrameMeasured = true;
        }

        for (auto _ : state)
        {
            if (qeEngine::Update(engine) != qeEngine::UPDATE_RESULT_RUNNING)
            {
                state.SkipWithError("the engine stopped");
                break;
            }
        }
        state.counters["first_frame_ms"] = g_FirstFrameMs;
        state.counters["create_to_first_frame_ms"] = (double)(first_frame - create_start) / 1000.0;
        qeEngine::Destroy(engine);
    }
    BENCHMARK(BM_EngineEmptyFrame)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

    typedef void (*ClearColorFn)(float, float, float, float);
    typedef void (*ClearFn)(unsigned int);

    void BM_PlainClearAndPresent(benchmark::State& state)
    {
        if (!HasDisplay(state))
            return;
        uint64_t init_start = qeTime::GetMonotonicMicros();
        if (!glfwInit())
        {
            state.SkipWithError("GLFW could not be initialised");
            return;
        }
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        GLFWwindow* window = glfwCreateWindow(WIDTH, HEIGHT, "plain", 0, 0);
        if (!window)
        {
            glfwTerminate();
            state.SkipWithError("no OpenGL 3.3 window");
            return;
        }
        glfwMakeContextCurrent(window);
        glfwSwapInterval(0);
        ClearColorFn clear_color = (ClearColorFn)glfwGetProcAddress("glClearColor");
        ClearFn clear = (ClearFn)glfwGetProcAddress("glClear");
        clear_color(0.0f, 0.0f, 0.0f, 1.0f);
        const unsigned int COLOR_DEPTH_STENCIL = 0x00004000 | 0x00000100 | 0x00000400;
        glfwPollEvents();
        clear(COLOR_DEPTH_STENCIL);
        glfwSwapBuffers(window);
        uint64_t first_frame = qeTime::GetMonotonicMicros();
        state.counters["init_to_first_frame_ms"] = (double)(first_frame - init_start) / 1000.0;
        // Only the first run of the process starts from nothing.
        static const double plain_first_frame_ms = (double)(first_frame - g_ProcessStart) / 1000.0;
        state.counters["first_frame_ms"] = plain_first_frame_ms;
        for (auto _ : state)
        {
            glfwPollEvents();
            clear(COLOR_DEPTH_STENCIL);
            glfwSwapBuffers(window);
        }
        glfwDestroyWindow(window);
        glfwTerminate();
    }
    BENCHMARK(BM_PlainClearAndPresent)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
}
