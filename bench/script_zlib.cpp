// zlib.inflate and zlib.deflate on 16 MiB of text-like data (game-state
// lines with varying numbers and names, about 3:1 compressible), beside
// calling zlib directly with the same stream parameters:
//   ...Direct:         into a buffer that is allocated once and already large
//                      enough (the strongest plain way to get the bytes);
//   ...DirectToString: the same, then the bytes made a Lua string, which is
//                      what any Lua function returning them has to do.
// Every result string is new: the previous one is collected outside the
// timing, so that the runtime cannot hand back an identical interned string.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <zlib.h>

#include <qesdk/script/script.h>
#include <qesdk/script/script_zlib.h>

#include "script_fresh_strings.h"

namespace
{
    const size_t DATA_SIZE = 16u << 20;

    // Builds the same bytes in each run, because the seed is fixed, so times and the compression
    // ratio can be compared between runs.
    std::string MakeData()
    {
        static const char* const NAMES[] = {"crate", "door", "enemy_grunt", "pickup_health", "player", "torch", "trigger_zone", "npc_merchant"};
        static const char* const STATES[] = {"idle", "walk", "attack", "open", "closed", "dead"};
        std::string data;
        // The loop below stops at the first size of at least DATA_SIZE, so the last line
        // overshoots by less than one line buffer. The extra 256 bytes hold that overshoot without
        // a reallocation.
        data.reserve(DATA_SIZE + 256);
        uint32_t seed = 12345;
        auto next = [&seed]() {
            seed = seed * 1103515245u + 12345u;
            // The low bits of a generator with a power-of-two modulus repeat after very few steps,
            // and a % 8 would use just those. Dropping eight bits leaves 24-bit values with a
            // longer cycle.
            return seed >> 8;
        };
        char line[256];
        while (data.size() < DATA_SIZE)
        {
            // Separate declarators are evaluated left to right, so a, b and c take their values in
            // a fixed order. Calls to next() placed in the snprintf argument list would have no
            // fixed order, and the data could differ between compilers.
            uint32_t a = next(), b = next(), c = next();
            int length = snprintf(line, sizeof(line), "%s_%u pos=%.2f,%.2f,%.2f state=%s health=%u\n",
                                  NAMES[a % 8], a % 5000, (double)(b % 100000) / 100.0, (double)(c % 100000) / 100.0,
                                  (double)(a % 1000) / 10.0, STATES[b % 6], c % 101);
            data.append(line, (size_t)length);
        }
        // Cuts the last line wherever the limit falls, so the size is exactly 16777216 bytes.
        data.resize(DATA_SIZE);
        return data;
    }

    // The engine's stream parameters (Deflate in ylib/zlib.cpp).
    const int WINDOW_BITS = 15;
    const int MEMORY_LEVEL = 9;

    // Owns the Lua context and the buffers that the benchmarks share. m_Packed is both the input
    // of the inflate runs and the reference that DirectDeflate compares its output with.
    struct BenchContext
    {
        qeScript::HContext   m_Context;
        lua_State*           L;
        std::string          m_Data;
        std::string          m_Packed;     // zlib.deflate of m_Data
        std::vector<uint8_t> m_Output;     // the direct calls' output buffer, written once before use

        BenchContext()
        {
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            m_Data = MakeData();
            PushFunction("deflate");
            lua_pushlstring(L, m_Data.data(), m_Data.size());
            lua_call(L, 1, 1);
            // The pointer from lua_tostring is only good while the string is on the stack, so the
            // bytes are copied before the pop. The explicit length matters because compressed data
            // can contain zero bytes.
            m_Packed.assign(lua_tostring(L, -1), lua_objlen(L, -1));
            lua_pop(L, 1);
            lua_gc(L, LUA_GCCOLLECT, 0);
            // Large enough for both directions: inflating needs m_Data.size() bytes, deflating at
            // most about compressBound. Filling it here also touches its pages, so the first timed
            // pass does not pay for mapping them.
            m_Output.assign(compressBound((uLong)m_Data.size()) + m_Data.size(), 0);
        }

        ~BenchContext()
        {
            qeScript::FinalizeContext(m_Context);
            qeScript::DeleteContext(m_Context);
        }

        // Leaves only the function on the stack: the zlib table is pushed to look the field up,
        // then removed from beneath it.
        void PushFunction(const char* name)
        {
            lua_getglobal(L, "zlib");
            lua_getfield(L, -1, name);
            lua_remove(L, -2);
        }
    };

    // Built by the first benchmark that calls it, before that benchmark's timed loop starts, and
    // shared by the later ones. The setup, including one full deflate, is therefore in no
    // measurement.
    BenchContext& Bench()
    {
        static BenchContext bench;
        return bench;
    }

    bool DirectInflate(BenchContext& bench)
    {
        z_stream stream;
        // Zeroed zalloc, zfree and opaque fields make zlib use its default allocator.
        memset(&stream, 0, sizeof(stream));
        stream.next_in = (Bytef*)bench.m_Packed.data();
        stream.avail_in = (uInt)bench.m_Packed.size();
        stream.next_out = bench.m_Output.data();
        stream.avail_out = (uInt)bench.m_Output.size();
        inflateInit2(&stream, WINDOW_BITS);
        // Z_FINISH in a single call works because all the input is present and the output has room
        // for the whole result. Anything short of that returns a status other than Z_STREAM_END,
        // which the check below turns into false.
        int status = inflate(&stream, Z_FINISH);
        inflateEnd(&stream);
        // total_out is a field of the local struct, so it can still be read after inflateEnd has
        // released the internal state.
        return status == Z_STREAM_END && stream.total_out == bench.m_Data.size();
    }

    // Same parameters, same bytes: the comparison is like for like.
    bool DirectDeflate(BenchContext& bench, size_t* out_size)
    {
        z_stream stream;
        memset(&stream, 0, sizeof(stream));
        stream.next_in = (Bytef*)bench.m_Data.data();
        stream.avail_in = (uInt)bench.m_Data.size();
        stream.next_out = bench.m_Output.data();
        stream.avail_out = (uInt)bench.m_Output.size();
        deflateInit2(&stream, qeScript::ZLIB_DEFLATE_LEVEL, Z_DEFLATED, WINDOW_BITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY);
        int status = deflate(&stream, Z_FINISH);
        deflateEnd(&stream);
        *out_size = stream.total_out;
        // The sizes are compared first, so memcmp runs only over bytes that both buffers hold. The
        // comparison is part of each timed iteration of the direct deflate benchmarks.
        return status == Z_STREAM_END && stream.total_out == bench.m_Packed.size() &&
               memcmp(bench.m_Output.data(), bench.m_Packed.data(), bench.m_Packed.size()) == 0;
    }

    // Calls zlib.<name>(input) once per iteration; the input string is made
    // once, outside the timing.
    void CallZlib(benchmark::State& state, BenchContext& bench, const char* name, const std::string& input)
    {
        lua_State* L = bench.L;
        bench.PushFunction(name);
        lua_pushlstring(L, input.data(), input.size());
        // An absolute index, with the input string one above it. Unlike a negative index, it stays
        // right while the loop pushes and pops.
        int function = lua_gettop(L) - 1;
        for (auto _ : state)
        {
            // lua_call consumes the function and its argument, so copies are pushed and the
            // originals stay for the next iteration. Copying a string value copies a reference,
            // not the 16 MiB.
            lua_pushvalue(L, function);
            lua_pushvalue(L, function + 1);
            lua_call(L, 1, 1);
            qeBench::DropResults(state, L);
        }
        // Releases the function and the input string, then collects, so that a large dead string
        // does not burden the next benchmark.
        lua_pop(L, 2);
        lua_gc(L, LUA_GCCOLLECT, 0);
    }

    void BM_ZlibInflate(benchmark::State& state)
    {
        BenchContext& bench = Bench();
        CallZlib(state, bench, "inflate", bench.m_Packed);
        // Counts uncompressed bytes, as the deflate benchmarks do, so the rates of both directions
        // share one unit.
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bench.m_Data.size());
    }
    BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

    void BM_ZlibInflateDirect(benchmark::State& state)
    {
        BenchContext& bench = Bench();
        for (auto _ : state)
        {
            if (!DirectInflate(bench))
            {
                // SkipWithError only marks the run as failed, so the loop has to be left by the
                // break.
                state.SkipWithError("direct inflate failed");
                break;
            }
            benchmark::DoNotOptimize(bench.m_Output.data());
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bench.m_Data.size());
    }
    BENCHMARK(BM_ZlibInflateDirect)->Unit(benchmark::kMillisecond);

    void BM_ZlibInflateDirectToString(benchmark::State& state)
    {
        BenchContext& bench = Bench();
        lua_State* L = bench.L;
        for (auto _ : state)
        {
            if (!DirectInflate(bench))
            {
                state.SkipWithError("direct inflate failed");
                break;
            }
            // The length can be taken from m_Data because DirectInflate returned true only if it
            // produced exactly that many bytes.
            lua_pushlstring(L, (const char*)bench.m_Output.data(), bench.m_Data.size());
            qeBench::DropResults(state, L);
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bench.m_Data.size());
    }
    BENCHMARK(BM_ZlibInflateDirectToString)->Unit(benchmark::kMillisecond);

    void BM_ZlibDeflate(benchmark::State& state)
    {
        BenchContext& bench = Bench();
        CallZlib(state, bench, "deflate", bench.m_Data);
        // Taken from the result packed during setup, not from the timed calls. At 3:1, for
        // example, it reports 3.
        state.counters["ratio"] = (double)bench.m_Data.size() / (double)bench.m_Packed.size();
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bench.m_Data.size());
    }
    BENCHMARK(BM_ZlibDeflate)->Unit(benchmark::kMillisecond);

    void BM_ZlibDeflateDirect(benchmark::State& state)
    {
        BenchContext& bench = Bench();
        for (auto _ : state)
        {
            size_t size;
            if (!DirectDeflate(bench, &size))
            {
                state.SkipWithError("direct deflate failed or differs from zlib.deflate");
                break;
            }
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bench.m_Data.size());
    }
    BENCHMARK(BM_ZlibDeflateDirect)->Unit(benchmark::kMillisecond);

    void BM_ZlibDeflateDirectToString(benchmark::State& state)
    {
        BenchContext& bench = Bench();
        lua_State* L = bench.L;
        for (auto _ : state)
        {
            size_t size;
            if (!DirectDeflate(bench, &size))
            {
                state.SkipWithError("direct deflate failed or differs from zlib.deflate");
                break;
            }
            // size is what DirectDeflate reported; m_Output itself is much larger than the
            // compressed data.
            lua_pushlstring(L, (const char*)bench.m_Output.data(), size);
            qeBench::DropResults(state, L);
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bench.m_Data.size());
    }
    BENCHMARK(BM_ZlibDeflateDirectToString)->Unit(benchmark::kMillisecond);
}
