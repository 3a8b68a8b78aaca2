#pragma once
// Helpers of the engine benchmarks that run a scene in a process of its own
// (this executable with a child argument, or a peer such as LÖVE) with the
// side-by-side probe preloaded (bench/side_by_side_probe/probe.cpp), and read
// back the probe's result line and the scene's own line of "name value"
// pairs, starting with frame_ms.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <initializer_list>
#include <map>
#include <string>

#include <qesdk/engine/engine.h>

struct GLFWwindow;

namespace qeBenchChild
{
    typedef std::map<std::string, double> Values;

    // False (and the benchmark skipped) without an X display.
    bool HasDisplay(benchmark::State& state);

    // Runs the command once per iteration with the probe preloaded and its
    // standard error merged into its output: the iteration's time is the
    // probe's frame_ms, and every value of the probe's line and of the
    // scene's last line starting with frame_ms becomes a counter (the
    // probe's where both give one). Every other line is passed on to this
    // process's standard error. Skips the benchmark when the command fails,
    // when the probe reports nothing, or when an error was logged while
    // timing (see ERROR_PREFIXES in engine_child.cpp).
    void Report(benchmark::State& state, const std::string& command);

    // Registers a scene's two benchmarks in the order they are to run: for
    // each size the engine's, then LÖVE's (one iteration each, the time
    // being the child's frame time), so that the two sides of one size meet
    // the same load. Without sizes each is registered once, without one.
    typedef void (*BenchmarkFn)(benchmark::State& state);
    int RegisterSideBySide(const char* engine_name, BenchmarkFn engine, const char* love_name, BenchmarkFn love,
                           std::initializer_list<int> sizes);

    // Mark the measured frames for the probe, on the main thread: the
    // engine's log is drained first, so that lines logged before the mark
    // reach standard error before it. Without the probe they do nothing.
    void BeginProbe();
    void EndProbe();

    // This executable's path, to start a child of it.
    std::string SelfPath();

    // The engine on a compiled project, created as qeengine creates it (the
    // registrations and the platform start-up run once per process); null,
    // and the benchmark skipped, when it cannot be created.
    qeEngine::HEngine CreateEngine(benchmark::State& state, const char* project);

    // A current OpenGL 3.3 core context in a GLFW window of the given size
    // with swap interval 0, made with the hints the engine's window gets, for
    // the plain programs the engine is measured against; null, and the
    // benchmark skipped, without one. ClosePlainWindow destroys it and
    // terminates GLFW.
    GLFWwindow* OpenPlainWindow(benchmark::State& state, int width, int height);
    void ClosePlainWindow(GLFWwindow* window);

    // Counts the draw calls, and the vertices or indices they draw, through
    // the back end's GL table from the start until the stop (the table must
    // be filled, i.e. after the first frame).
    void StartCountingDraws();
    void StopCountingDraws(uint64_t* out_draw_calls, uint64_t* out_vertices);
}
