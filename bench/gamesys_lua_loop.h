#pragma once
// The Lua side of the bench_gamesys script benchmarks: a loop function
// called once per iteration with the number of calls to make.
#include <benchmark/benchmark.h>

#include <qesdk/script/script.h>

namespace qeBenchLua
{
    // The per_call counter: seconds per call, for `calls` calls per iteration.
    inline void SetPerCall(benchmark::State& state, int calls)
    {
        state.counters["per_call"] =
            benchmark::Counter((double)state.iterations() * calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    // Runs the loop function on top of the stack (taken) with `calls` as its
    // argument once per iteration and sets the per_call counter; a Lua error
    // ends the run with its message.
    inline void RunLoop(benchmark::State& state, lua_State* L, int calls)
    {
        int loop = luaL_ref(L, LUA_REGISTRYINDEX);
        for (auto _ : state)
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, loop);
            lua_pushinteger(L, calls);
            if (lua_pcall(L, 1, 0, 0) != 0)
            {
                state.SkipWithError(lua_tostring(L, -1));
                lua_pop(L, 1);
                break;
            }
        }
        SetPerCall(state, calls);
        luaL_unref(L, LUA_REGISTRYINDEX, loop);
    }
}
