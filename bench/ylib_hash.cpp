// The exported 64-bit hash (recording off, and the NoReverse form) beside the
// same hash written as a plain loop here, on texts of typical name lengths.
// Compare bytes_per_second; the exported forms should stay within a few
// percent of the plain loop.
#include <benchmark/benchmark.h>
#include <qesdk/ylib/hash.h>

#include <string.h>
#include <string>
#include <vector>

namespace
{
    // Compares hash throughput over one shared set of short texts, with a local loop as the
    // yardstick for two library functions. The local hash mixes whole 8-byte words, then the tail,
    // then the length. Each timed pass XORs all the hashes into one value handed to the optimiser
    // barrier, so no call can be dropped. A last benchmark checks that the local loop and the
    // NoReverse form return equal values.
    uint64_t PlainHash64(const void* key, uint32_t len)
    {
        const uint64_t m = 0xc6a4a7935bd1e995ULL;
        const int r = 47;
        const uint8_t* data = (const uint8_t*)key;
        uint64_t h = 0;
        uint32_t l = len;
        while (l >= 8)
        {
            uint64_t k;
            // memcpy allows reads from any alignment. It takes the machine's byte order, whereas
            // the tail below is always assembled with its first byte lowest.
            memcpy(&k, data, 8);
            k *= m; k ^= k >> r; k *= m;
            h *= m; h ^= k;
            data += 8;
            l -= 8;
        }
        // The tail step runs even when no bytes remain: 21 bytes give two words and a 5-byte tail,
        // while 16 bytes give two words and t = 0, which still multiplies h by m.
        uint64_t t = 0;
        for (uint32_t i = 0; i < l; ++i)
            t |= (uint64_t)data[i] << (8 * i);
        t *= m; t ^= t >> r; t *= m;
        h *= m; h ^= t;
        // Mixing in the length separates inputs whose tails look alike, such as one byte "a" and
        // the same byte followed by a zero, which build the same t.
        uint64_t n = len;
        n *= m; n ^= n >> r; n *= m;
        h *= m; h ^= n;
        h ^= h >> r;
        h *= m;
        h ^= h >> r;
        return h;
    }

    // Texts shaped like resource paths and message names, 5 to 60 bytes.
    const std::vector<std::string>& Texts()
    {
        static std::vector<std::string> texts = [] {
            std::vector<std::string> t;
            const char* stems[] = {"/main/player.goc", "update", "/assets/levels/level_03/enemies/boss.spritec",
                                   "enable", "/builtins/materials/sprite.materialc", "position.x",
                                   "/main/hud/inventory_slot_12.guic", "contact_point_response"};
            // The number makes all 64 texts distinct although the stems repeat every 8: i = 1
            // gives "update1" and i = 9 gives "update9".
            for (int i = 0; i < 64; ++i)
                t.push_back(std::string(stems[i % 8]) + std::to_string(i));
            return t;
        }();
        return texts;
    }

    // Bytes hashed in one pass over the texts; the benchmarks multiply this by their iteration
    // count to report throughput.
    int64_t TotalBytes()
    {
        int64_t bytes = 0;
        for (const std::string& s : Texts())
            bytes += (int64_t)s.size();
        return bytes;
    }
}

static void BM_Hash64_PlainLoop(benchmark::State& state)
{
    const std::vector<std::string>& texts = Texts();
    for (auto _ : state)
    {
        uint64_t acc = 0;
        for (const std::string& s : texts)
            acc ^= PlainHash64(s.data(), (uint32_t)s.size());
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * TotalBytes());
}
BENCHMARK(BM_Hash64_PlainLoop);

static void BM_Hash64_qeHashBufferNoReverse64(benchmark::State& state)
{
    const std::vector<std::string>& texts = Texts();
    for (auto _ : state)
    {
        uint64_t acc = 0;
        for (const std::string& s : texts)
            acc ^= qeHashBufferNoReverse64(s.data(), (uint32_t)s.size());
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * TotalBytes());
}
BENCHMARK(BM_Hash64_qeHashBufferNoReverse64);

static void BM_Hash64_qeHashBuffer64_RecordingOff(benchmark::State& state)
{
    // Switched off before the loop, so that the timed calls run without recording.
    qeHashEnableReverseHash(false);
    const std::vector<std::string>& texts = Texts();
    for (auto _ : state)
    {
        uint64_t acc = 0;
        for (const std::string& s : texts)
            acc ^= qeHashBuffer64(s.data(), (uint32_t)s.size());
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * TotalBytes());
}
BENCHMARK(BM_Hash64_qeHashBuffer64_RecordingOff);

// Both must agree, or the comparison above means nothing.
static void BM_Hash64_SameValues(benchmark::State& state)
{
    for (auto _ : state)
    {
        for (const std::string& s : Texts())
        {
            if (PlainHash64(s.data(), (uint32_t)s.size()) != qeHashBufferNoReverse64(s.data(), (uint32_t)s.size()))
                state.SkipWithError("the plain loop and the exported hash disagree");
        }
    }
}
// The texts are fixed, so one pass checks everything.
BENCHMARK(BM_Hash64_SameValues)->Iterations(1);
