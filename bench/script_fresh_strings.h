// Keeping LuaJIT's string interning out of the script benchmarks. Every Lua
// string is interned: making a string whose bytes equal a live one's finds
// that one and copies nothing. A benchmark that makes the same large string
// each iteration (or strings that its input still holds) so measures a
// lookup instead of the work. Results are therefore dropped and collected
// outside the timing, and inputs vary between iterations in the bytes of
// their strings.
#pragma once

#include <benchmark/benchmark.h>

#include <qesdk/script/script.h>

namespace qeBench
{
    // Number of input variants a benchmark cycles through.
    const int FRESH_VARIANTS = 4;

    // Pops `count` results and collects them, outside the timing.
    inline void DropResults(benchmark::State& state, lua_State* L, int count = 1)
    {
        state.PauseTiming();
        lua_pop(L, count);
        lua_gc(L, LUA_GCCOLLECT, 0);
        state.ResumeTiming();
    }
}
