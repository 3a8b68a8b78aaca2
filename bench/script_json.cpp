// Throughput of json.decode and json.encode over one ~1 MiB document
// (objects, arrays, integers and fractions, escaped and non-ASCII strings),
// beside the reference codec of Debian's lua-cjson loaded into the same Lua
// state. The reference runs only when its static library is linked into this
// executable (see bench/README.md); otherwise its cases report an error and skip.
//
// Each iteration takes the next of a few variants of its input, whose strings
// differ (see script_fresh_strings.h): documents to decode whose values exist
// nowhere else in the Lua state, tables to encode into a document unlike any
// live string; results are collected outside the timing.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <qesdk/script/script.h>
#include <qesdk/script/script_json.h>

#include "script_fresh_strings.h"

extern "C"
{
    int luaopen_cjson(lua_State* L) __attribute__((weak));
}

namespace
{
    // Builds the inputs with the engine's encoder: variants of about 3,500
    // records of some 290 bytes each (about 1 MB). Only the documents of the
    // decode variants and only the tables of the encode variants are kept.
    const char* DOCUMENT_SOURCE =
        "local variants = ...\n"
        "local function records(v)\n"
        "    local records = {}\n"
        "    for i = 1, 3500 do\n"
        "        records[i] = {\n"
        "            id = i,\n"
        "            name = 'item \"' .. i .. '\" of ' .. v .. ' at path/to/\\tplace\\n',\n"
        "            price = i * 1.25 + 0.1,\n"
        "            ratio = i / 7,\n"
        "            tags = {'alpha' .. v, 'beta\\\\gamma', 'd\\206\\180 caf\\195\\169'},\n"
        "            active = i % 2 == 0,\n"
        "            position = {x = i * 0.5, y = -i * 0.25, z = i / 3},\n"
        "            values = {i, i + 1, i * 3.5, -i, 0.001 * i, 1e21 + i},\n"
        "            nested = {a = {b = {c = 'deep', d = {}}}},\n"
        "        }\n"
        "    end\n"
        "    return records\n"
        "end\n"
        "documents, values = {}, {}\n"
        "for v = 1, variants do\n"
        "    documents[v] = json.encode(records('d' .. v))\n"
        "    values[v] = records('e' .. v)\n"
        "end\n";

    struct BenchContext
    {
        qeScript::HContext m_Context;
        lua_State*         L;
        bool               m_HasReference;
        size_t             m_DocumentSize;

        BenchContext()
        {
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            qeScript::InitializeJson(L);
            m_HasReference = luaopen_cjson != 0;
            if (m_HasReference)
            {
                lua_pushcfunction(L, luaopen_cjson);
                lua_call(L, 0, 1);
                lua_setglobal(L, "cjson");
            }
            int status = luaL_loadstring(L, DOCUMENT_SOURCE);
            if (status == 0)
            {
                lua_pushinteger(L, qeBench::FRESH_VARIANTS);
                status = qeScript::PCall(L, 1, 0);
            }
            if (status != 0)
                fprintf(stderr, "bench documents could not be built\n");
            lua_getglobal(L, "documents");
            lua_rawgeti(L, -1, 1);
            m_DocumentSize = lua_objlen(L, -1);
            lua_pop(L, 2);
            lua_gc(L, LUA_GCCOLLECT, 0);
        }

        ~BenchContext()
        {
            qeScript::FinalizeContext(m_Context);
            qeScript::DeleteContext(m_Context);
        }
    };

    BenchContext& Bench()
    {
        static BenchContext bench;
        return bench;
    }

    // Calls module.function(inputs[n]) once per iteration, n cycling through
    // the variants of the global table `inputs`.
    void Run(benchmark::State& state, const char* module, const char* function, const char* inputs)
    {
        BenchContext& bench = Bench();
        lua_State* L = bench.L;
        if (strcmp(module, "cjson") == 0 && !bench.m_HasReference)
        {
            state.SkipWithError("lua-cjson is not linked into this executable");
            return;
        }
        lua_getglobal(L, module);
        lua_getfield(L, -1, function);
        int callee = lua_gettop(L);
        lua_getglobal(L, inputs);
        int variants = lua_gettop(L);
        lua_gc(L, LUA_GCCOLLECT, 0);
        int variant = 0;
        for (auto _ : state)
        {
            lua_pushvalue(L, callee);
            lua_rawgeti(L, variants, 1 + variant);
            variant = (variant + 1) % qeBench::FRESH_VARIANTS;
            lua_call(L, 1, 1);
            qeBench::DropResults(state, L);
        }
        lua_pop(L, 3);
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bench.m_DocumentSize);
        state.counters["document_bytes"] = (double)bench.m_DocumentSize;
    }

    void BM_JsonDecode(benchmark::State& state)          { Run(state, "json", "decode", "documents"); }
    void BM_JsonDecodeReference(benchmark::State& state) { Run(state, "cjson", "decode", "documents"); }
    void BM_JsonEncode(benchmark::State& state)          { Run(state, "json", "encode", "values"); }
    void BM_JsonEncodeReference(benchmark::State& state) { Run(state, "cjson", "encode", "values"); }

    BENCHMARK(BM_JsonDecode)->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_JsonDecodeReference)->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_JsonEncode)->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_JsonEncodeReference)->Unit(benchmark::kMillisecond);
}
