#pragma once
// Helpers of the engine benchmarks that run a scene in a process of its own
// (this executable with a child argument, or a peer such as LÖVE) and read
// back its one result line of "name value" pairs, starting with frame_ms.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <map>
#include <string>

#include <qesdk/engine/engine.h>

struct GLFWwindow;

namespace qeBenchChild
{
    typedef std::map<std::string, double> Values;

    // False (and the benchmark skipped) without an X display.
    bool HasDisplay(benchmark::State& state);

    // Runs the command once per iteration: the iteration's time is frame_ms,
    // and every value of the last result line becomes a counter. Skips the
    // benchmark when the command fails or prints no result line.
    void Report(benchmark::State& state, const std::string& command);

    // This executable's path, to start a child of it.
    std::string SelfPath();

    // The peak resident size of this process.
    long PeakRssKib();

    // The CPU time the calling thread, or the whole process, has used, in
    // milliseconds.
    double ThreadCpuMs();
    double ProcessCpuMs();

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
