#pragma once
// Helpers of the engine benchmarks that run a scene in a process of its own
// (this executable with a child argument, or a peer such as LÖVE) and read
// back its one result line of "name value" pairs, starting with frame_ms.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <map>
#include <string>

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

    // Counts the draw calls, and the vertices or indices they draw, through
    // the back end's GL table from the start until the stop (the table must
    // be filled, i.e. after the first frame).
    void StartCountingDraws();
    void StopCountingDraws(uint64_t* out_draw_calls, uint64_t* out_vertices);
}
