// Serialising and deserialising one mixed table of about 10,000 entries
// (numbers, strings, nested tables, vectors, hashes) with CheckTable and
// PushTable, beside the reference JSON codec of Debian's lua-cjson encoding
// and decoding the same table with vectors and hashes replaced by plain values.
// The reference runs only when its static library is linked into this
// executable (see bench/README.md); otherwise its cases report an error and skip.
//
// Each iteration takes the next of a few variants of its input, whose strings
// differ (see script_fresh_strings.h): tables to serialise or encode into
// bytes unlike any live string, and blobs or texts to read back whose strings
// exist nowhere else in the Lua state; results are collected outside the
// timing.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/script/script.h>
#include <qesdk/script/script_table.h>
#include <qesdk/script/script_vmath.h>

#include "script_fresh_strings.h"

extern "C"
{
    int luaopen_cjson(lua_State* L) __attribute__((weak));
}

namespace
{
    // 720 records of 13 entries each (plus the records themselves): 10,080
    // entries, in variants whose strings differ. Variant v of "write" is kept
    // as tables (to serialise and encode), of "read" only as blob or text.
    const char* TABLE_SOURCE =
        "function make_tables(v)\n"
        "    local engine, plain = {}, {}\n"
        "    for i = 1, 720 do\n"
        "        local name = 'item number ' .. i .. ' of ' .. v\n"
        "        engine[i] = {\n"
        "            id = i, name = name, ratio = i / 7, active = i % 2 == 0,\n"
        "            position = vmath.vector3(i, -i, i * 0.5), rotation = vmath.quat(0, 0, 0, 1),\n"
        "            kind = hash('kind' .. (i % 50)),\n"
        "            flags = {true, false}, nested = {a = i * 3, b = 'text ' .. v},\n"
        "        }\n"
        "        plain[i] = {\n"
        "            id = i, name = name, ratio = i / 7, active = i % 2 == 0,\n"
        "            position = i * 0.5, rotation = 1,\n"
        "            kind = 'kind' .. (i % 50),\n"
        "            flags = {true, false}, nested = {a = i * 3, b = 'text ' .. v},\n"
        "        }\n"
        "    end\n"
        "    return engine, plain\n"
        "end\n"
        "engine_tables, plain_tables = {}, {}\n"
        "for v = 1, ... do\n"
        "    engine_tables[v], plain_tables[v] = make_tables('write ' .. v)\n"
        "end\n";

    struct BenchContext
    {
        qeScript::HContext m_Context;
        lua_State*         L;
        bool               m_HasReference;
        int                m_EngineTables;   // stack slots kept for the whole run: the write variants,
        int                m_PlainTables;
        int                m_Texts;          // cjson texts of the read variants (nil without the reference)
        int                m_Encode;
        int                m_Decode;
        char*              m_Buffer;         // 16-byte aligned, large enough for the blob
        uint32_t           m_BufferSize;
        char*              m_Blobs[qeBench::FRESH_VARIANTS];   // blobs of the read variants, 16-byte aligned
        uint32_t           m_BlobSizes[qeBench::FRESH_VARIANTS];

        BenchContext()
        {
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            qeScript::InitializeVmath(L);
            int status = luaL_loadstring(L, TABLE_SOURCE);
            if (status == 0)
            {
                lua_pushinteger(L, qeBench::FRESH_VARIANTS);
                status = qeScript::PCall(L, 1, 0);
            }
            if (status != 0)
                fprintf(stderr, "bench tables could not be built\n");
            lua_getglobal(L, "engine_tables");
            m_EngineTables = lua_gettop(L);
            lua_getglobal(L, "plain_tables");
            m_PlainTables = lua_gettop(L);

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

            // The read variants: made, written out, and dropped.
            lua_newtable(L);
            m_Texts = lua_gettop(L);
            for (int v = 0; v < qeBench::FRESH_VARIANTS; ++v)
            {
                lua_getglobal(L, "make_tables");
                lua_pushfstring(L, "read %d", v + 1);
                lua_call(L, 1, 2);
                uint32_t size = qeScript::CheckTableSize(L, lua_gettop(L) - 1);
                m_Blobs[v] = (char*)aligned_alloc(16, (size + 15) & ~15u);
                m_BlobSizes[v] = qeScript::CheckTable(L, m_Blobs[v], size, lua_gettop(L) - 1);
                if (m_HasReference)
                {
                    lua_pushvalue(L, m_Encode);
                    lua_pushvalue(L, -2);
                    lua_call(L, 1, 1);
                    lua_rawseti(L, m_Texts, v + 1);
                }
                lua_pop(L, 2);
            }
            lua_gc(L, LUA_GCCOLLECT, 0);
        }

        ~BenchContext()
        {
            for (char* blob : m_Blobs)
                free(blob);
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

        // Entries of the first variant of the tables in the slot.
        uint32_t CountVariantEntries(int tables)
        {
            lua_rawgeti(L, tables, 1);
            uint32_t count = CountEntries(lua_gettop(L));
            lua_pop(L, 1);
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
        int variant = 0;
        for (auto _ : state)
        {
            lua_rawgeti(L, bench.m_EngineTables, 1 + variant);
            variant = (variant + 1) % qeBench::FRESH_VARIANTS;
            int table = lua_gettop(L);
            uint32_t size = qeScript::CheckTableSize(L, table);
            uint32_t written = qeScript::CheckTable(L, bench.m_Buffer, size, table);
            lua_pushlstring(L, bench.m_Buffer, written);
            bytes = written;
            qeBench::DropResults(state, L, 2);
        }
        state.counters["entries"] = bench.CountVariantEntries(bench.m_EngineTables);
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
    }
    BENCHMARK(BM_TableSerialize)->Unit(benchmark::kMicrosecond);

    void BM_TableDeserialize(benchmark::State& state)
    {
        BenchContext& bench = Bench();
        lua_State* L = bench.L;
        int variant = 0;
        size_t bytes = 0;
        for (auto _ : state)
        {
            qeScript::PushTable(L, bench.m_Blobs[variant], bench.m_BlobSizes[variant]);
            bytes += bench.m_BlobSizes[variant];
            variant = (variant + 1) % qeBench::FRESH_VARIANTS;
            qeBench::DropResults(state, L);
        }
        state.SetBytesProcessed((int64_t)bytes);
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
        int variant = 0;
        for (auto _ : state)
        {
            lua_pushvalue(L, bench.m_Encode);
            lua_rawgeti(L, bench.m_PlainTables, 1 + variant);
            variant = (variant + 1) % qeBench::FRESH_VARIANTS;
            lua_call(L, 1, 1);
            bytes = lua_objlen(L, -1);
            qeBench::DropResults(state, L);
        }
        state.counters["entries"] = bench.CountVariantEntries(bench.m_PlainTables);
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
        size_t bytes = 0;
        int variant = 0;
        for (auto _ : state)
        {
            lua_pushvalue(L, bench.m_Decode);
            lua_rawgeti(L, bench.m_Texts, 1 + variant);
            variant = (variant + 1) % qeBench::FRESH_VARIANTS;
            bytes += lua_objlen(L, -1);
            lua_call(L, 1, 1);
            qeBench::DropResults(state, L);
        }
        state.SetBytesProcessed((int64_t)bytes);
    }
    BENCHMARK(BM_TableReferenceDecode)->Unit(benchmark::kMicrosecond);
}
