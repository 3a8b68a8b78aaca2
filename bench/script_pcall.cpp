// Cost of calling into Lua through the engine's protected call compared with a
// bare lua_pcall, and of the global hash() for cached and uncached names.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <qesdk/script/script.h>
#include <qesdk/ylib/hash.h>

namespace
{
    struct BenchContext
    {
        qeScript::HContext m_Context;
        lua_State*         L;

        BenchContext()
        {
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
        }

        ~BenchContext()
        {
            qeScript::FinalizeContext(m_Context);
            qeScript::DeleteContext(m_Context);
        }

        // Runs a chunk that must succeed, leaving its one result on the stack.
        void Load(const char* source)
        {
            if (luaL_loadbuffer(L, source, strlen(source), "=bench") != 0 || qeScript::PCall(L, 0, 1) != 0)
                fprintf(stderr, "bench chunk failed\n");
        }
    };

    void BM_ScriptPCall(benchmark::State& state)
    {
        BenchContext bench;
        lua_State* L = bench.L;
        bench.Load("return function() end");
        int function = lua_gettop(L);
        for (auto _ : state)
        {
            lua_pushvalue(L, function);
            qeScript::PCall(L, 0, 0);
        }
        lua_pop(L, 1);
    }
    BENCHMARK(BM_ScriptPCall);

    void BM_ScriptBareLuaPCall(benchmark::State& state)
    {
        BenchContext bench;
        lua_State* L = bench.L;
        bench.Load("return function() end");
        int function = lua_gettop(L);
        for (auto _ : state)
        {
            lua_pushvalue(L, function);
            lua_pcall(L, 0, 0, 0);
        }
        lua_pop(L, 1);
    }
    BENCHMARK(BM_ScriptBareLuaPCall);

    // A call shaped like a script's update: self and dt in, a field written.
    const char UPDATE_SOURCE[] = "return function(self, dt) self.t = self.t + dt end";

    void BM_ScriptPCallUpdate(benchmark::State& state)
    {
        BenchContext bench;
        lua_State* L = bench.L;
        bench.Load(UPDATE_SOURCE);
        int function = lua_gettop(L);
        lua_createtable(L, 0, 1);
        lua_pushnumber(L, 0);
        lua_setfield(L, -2, "t");
        int self = lua_gettop(L);
        for (auto _ : state)
        {
            lua_pushvalue(L, function);
            lua_pushvalue(L, self);
            lua_pushnumber(L, 0.016);
            qeScript::PCall(L, 2, 0);
        }
        lua_pop(L, 2);
    }
    BENCHMARK(BM_ScriptPCallUpdate);

    void BM_ScriptBareLuaPCallUpdate(benchmark::State& state)
    {
        BenchContext bench;
        lua_State* L = bench.L;
        bench.Load(UPDATE_SOURCE);
        int function = lua_gettop(L);
        lua_createtable(L, 0, 1);
        lua_pushnumber(L, 0);
        lua_setfield(L, -2, "t");
        int self = lua_gettop(L);
        for (auto _ : state)
        {
            lua_pushvalue(L, function);
            lua_pushvalue(L, self);
            lua_pushnumber(L, 0.016);
            lua_pcall(L, 2, 0, 0);
        }
        lua_pop(L, 2);
    }
    BENCHMARK(BM_ScriptBareLuaPCallUpdate);

    const int HASH_BATCH = 1000;

    // hash("some_name") from Lua; the name's userdata is cached after the first call.
    void BM_ScriptHashCached(benchmark::State& state)
    {
        BenchContext bench;
        lua_State* L = bench.L;
        bench.Load("return function(n) for i = 1, n do hash('some_name') end end");
        int function = lua_gettop(L);
        for (auto _ : state)
        {
            lua_pushvalue(L, function);
            lua_pushinteger(L, HASH_BATCH);
            qeScript::PCall(L, 1, 0);
        }
        lua_pop(L, 1);
        // Time per hash() call: 1 / items_per_second.
        state.SetItemsProcessed((int64_t)state.iterations() * HASH_BATCH);
    }
    BENCHMARK(BM_ScriptHashCached);

    // hash(name) for names that have no userdata yet: every batch is released
    // and collected (outside the timing) so that the next one misses again.
    void BM_ScriptHashUncached(benchmark::State& state)
    {
        BenchContext bench;
        lua_State* L = bench.L;
        bench.Load("local names = {}\n"
                   "for i = 1, 1000 do names[i] = 'some_name_' .. i end\n"
                   "return function() for i = 1, #names do hash(names[i]) end end");
        int function = lua_gettop(L);
        uint64_t hashes[HASH_BATCH];
        for (int i = 0; i < HASH_BATCH; ++i)
        {
            char name[32];
            snprintf(name, sizeof(name), "some_name_%d", i + 1);
            hashes[i] = qeHashString64(name);
        }
        for (auto _ : state)
        {
            lua_pushvalue(L, function);
            qeScript::PCall(L, 0, 0);
            state.PauseTiming();
            for (int i = 0; i < HASH_BATCH; ++i)
                qeScript::ReleaseHash(L, hashes[i]);
            lua_gc(L, LUA_GCCOLLECT, 0);
            state.ResumeTiming();
        }
        lua_pop(L, 1);
        // Time per hash() call: 1 / items_per_second.
        state.SetItemsProcessed((int64_t)state.iterations() * HASH_BATCH);
    }
    BENCHMARK(BM_ScriptHashUncached);
}
