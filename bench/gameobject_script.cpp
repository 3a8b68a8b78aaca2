// One update pass of the script component over 1,000 instances whose
// update(self, dt) is empty, beside the plain alternative: a bare lua_pcall
// of the same function with the same two arguments, 1,000 times, on the same
// Lua state in the same run.
//
// The counter "per_update" is the time of one script update (one instance).
#include <benchmark/benchmark.h>

#include "gameobject_script_world.h"

namespace
{
    const uint32_t SCRIPT_COUNT = 1000;
    const char     SOURCE[] = "function update(self, dt) end\n";
    const char     FILENAME[] = "/bench.script";

    struct Setup
    {
        qeBench::ScriptCollection m_Objects{"bench_script", SOURCE, FILENAME, SCRIPT_COUNT};
        qeScript::HContext        m_Context = qeBench::GetScriptWorld().m_Context;
        lua_State*                L = qeBench::GetScriptWorld().L;
    };

    Setup& GetSetup()
    {
        static Setup setup;
        return setup;
    }

    void BM_ScriptUpdatePass(benchmark::State& state)
    {
        Setup& s = GetSetup();
        qeGameObject::UpdateContext context;
        context.m_DT = 1.0f / 60.0f;
        qeGameObject::UpdateComponentsParams params;
        memset((void*)&params, 0, sizeof(params));
        params.m_Collection = s.m_Objects.m_Collection;
        params.m_UpdateContext = &context;
        params.m_World = s.m_Objects.World();
        params.m_Context = s.m_Context;
        qeGameObject::UpdateComponentsResult result;
        for (auto _ : state)
        {
            qeGameObject::Result r = qeGameObject::CompScriptUpdate(&params, &result);
            benchmark::DoNotOptimize(r);
        }
        state.counters["per_update"] = benchmark::Counter((double)state.iterations() * SCRIPT_COUNT,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_ScriptUpdatePass);

    // The same function with the same two arguments (the instance userdata and
    // the time step), called with lua_pcall and nothing around it.
    void BM_BareLuaPcall(benchmark::State& state)
    {
        Setup& s = GetSetup();
        lua_State* L = s.L;
        qeGameObject::ScriptComponentWorld* world = s.m_Objects.World();
        int function = s.m_Objects.m_Script->m_FunctionReferences[qeGameObject::SCRIPT_FUNCTION_UPDATE];
        for (auto _ : state)
        {
            for (uint32_t i = 0; i < SCRIPT_COUNT; ++i)
            {
                lua_rawgeti(L, LUA_REGISTRYINDEX, function);
                lua_rawgeti(L, LUA_REGISTRYINDEX, world->m_Instances[i]->m_InstanceReference);
                lua_pushnumber(L, 1.0 / 60.0);
                int status = lua_pcall(L, 2, 0, 0);
                benchmark::DoNotOptimize(status);
            }
        }
        state.counters["per_update"] = benchmark::Counter((double)state.iterations() * SCRIPT_COUNT,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_BareLuaPcall);
}
