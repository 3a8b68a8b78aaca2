// Serialising and deserialising one mixed table of about 10,000 entries
// (numbers, strings, nested tables, vectors, hashes) with CheckTable and
// PushTable, beside the reference JSON codec of Debian's lua-cjson encoding
// and decoding the same table with vectors and hashes replaced by plain values.
// The reference runs only when its static library is linked into this
// executable (see the README); otherwise its cases report an error and skip.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/script/script.h>
#include <qesdk/script/script_table.h>
#include <qesdk/script/script_vmath.h>

extern "C"
{
    int luaopen_cjson(lua_State* L) __attribute__((weak));
}

namespace
{
    // 720 records of 13 entries each (plus the records themselves): 10,080 entries.
    const char* TABLE_SOURCE =
        "local engine, plain = {}, {}\n"
        "for i = 1, 720 do\n"
        "    local name = 'item number ' .. i\n"
        "    engine[i] = {\n"
        "        id = i, name = name, ratio = i / 7, active = i % 2 == 0,\n"
        "        position = vmath.vector3(i, -i, i * 0.5), rotation = vmath.quat(0, 0, 0, 1),\n"
        "        kind = hash('kind' .. (i % 50)),\n"
        "        flags = {true, false}, nested = {a = i * 3, b = 'text'},\n"
        "    }\n"
        "    plain[i] = {\n"
        "        id = i, name = name, ratio = i / 7, active = i % 2 == 0,\n"
        "        position = i * 0.5, rotation = 1,\n"
        "        kind = 'kind' .. (i % 50),\n"
        "        flags = {true, false}, nested = {a = i * 3, b = 'text'},\n"
        "    }\n"
        "end\n"
        "engine_table, plain_table = engine, plain\n";

    struct BenchContext
    {
        qeScript::HContext m_Context;
        lua_State*         L;
        bool               m_HasReference;
        int                m_EngineTable;   // stack slots kept for the whole run
        int                m_PlainTable;
        int                m_Encode;
        int                m_Decode;
        char*              m_Buffer;        // 16-byte aligned, large enough for the blob
        uint32_t           m_BufferSize;

        BenchContext()
        {
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            qeScript::InitializeVmath(L);
            if (luaL_loadstring(L, TABLE_SOURCE) != 0 || qeScript::PCall(L, 0, 0) != 0)
                fprintf(stderr, "bench table could not be built\n");
            lua_getglobal(L, "engine_table");
            m_EngineTable = lua_gettop(L);
            lua_getglobal(L, "plain_table");
            m_PlainTable = lua_gettop(L);

            m_HasReference = luaopen_cjson != 0;
            if (m_HasReference)
            {
                lua_pushcfunction(L, luaopen_cjson);
                lua_call(L, 0, 1);
                lua_getfield(L, -1, "encode");
                lua_getfield(L, -2, "decode");
                lua_remove(L, -3);
            }
            else
            {
                lua_pushnil(L);
                lua_pushnil(L);
            }
            m_Encode = lua_gettop(L) - 1;
            m_Decode = lua_gettop(L);

            m_BufferSize = 4u << 20;
            m_Buffer = (char*)aligned_alloc(16, m_BufferSize);
        }

        ~BenchContext()
        {
            free(m_Buffer);
            qeScript::FinalizeContext(m_Context);
            qeScript::DeleteContext(m_Context);
        }

        // Entries in a table and every table inside it.
        uint32_t CountEntries(int index)
        {
            uint32_t count = 0;
            lua_pushnil(L);
            while (lua_next(L, index) != 0)
            {
                ++count;
                if (lua_type(L, -1) == LUA_TTABLE)
                    count += CountEntries(lua_gettop(L));
                lua_pop(L, 1);
            }
            return count;
        }
    };

    BenchContext& Bench()
    {
        static BenchContext bench;
        return bench;
    }

    // Blob of the engine table, as a Lua string: the size pass, the writer and the copy into Lua.
    void BM_TableSerialize(benchmark::State& state)
    {
        BenchContext& bench = Bench();
        lua_State* L = bench.L;
        size_t bytes = 0;
        for (auto _ : state)
        {
            uint32_t size = qeScript::CheckTableSize(L, bench.m_EngineTable);
            uint32_t written = qeScript::CheckTable(L, bench.m_Buffer, size, bench.m_EngineTable);
            lua_pushlstring(L, bench.m_Buffer, written);
            bytes = written;
            lua_pop(L, 1);
        }
        state.counters["entries"] = bench.CountEntries(bench.m_EngineTable);
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
    }
    BENCHMARK(BM_TableSerialize)->Unit(benchmark::kMicrosecond);

    void BM_TableDeserialize(benchmark::State& state)
    {
        BenchContext& bench = Bench();
        lua_State* L = bench.L;
        uint32_t size = qeScript::CheckTableSize(L, bench.m_EngineTable);
        uint32_t written = qeScript::CheckTable(L, bench.m_Buffer, size, bench.m_EngineTable);
        for (auto _ : state)
        {
            qeScript::PushTable(L, bench.m_Buffer, written);
            lua_pop(L, 1);
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)written);
    }
    BENCHMARK(BM_TableDeserialize)->Unit(benchmark::kMicrosecond);

    void BM_TableReferenceEncode(benchmark::State& state)
    {
        BenchContext& bench = Bench();
        lua_State* L = bench.L;
        if (!bench.m_HasReference)
        {
            state.SkipWithError("lua-cjson is not linked into this benchmark");
            return;
        }
        size_t bytes = 0;
        for (auto _ : state)
        {
            lua_pushvalue(L, bench.m_Encode);
            lua_pushvalue(L, bench.m_PlainTable);
            lua_call(L, 1, 1);
            bytes = lua_objlen(L, -1);
            lua_pop(L, 1);
        }
        state.counters["entries"] = bench.CountEntries(bench.m_PlainTable);
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
    }
    BENCHMARK(BM_TableReferenceEncode)->Unit(benchmark::kMicrosecond);

    void BM_TableReferenceDecode(benchmark::State& state)
    {
        BenchContext& bench = Bench();
        lua_State* L = bench.L;
        if (!bench.m_HasReference)
        {
            state.SkipWithError("lua-cjson is not linked into this benchmark");
            return;
        }
        lua_pushvalue(L, bench.m_Encode);
        lua_pushvalue(L, bench.m_PlainTable);
        lua_call(L, 1, 1);
        int text = lua_gettop(L);
        size_t bytes = lua_objlen(L, text);
        for (auto _ : state)
        {
            lua_pushvalue(L, bench.m_Decode);
            lua_pushvalue(L, text);
            lua_call(L, 1, 1);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
    }
    BENCHMARK(BM_TableReferenceDecode)->Unit(benchmark::kMicrosecond);
}
