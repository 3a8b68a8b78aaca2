// Lookups in the engine's hash table beside std::unordered_map, over the same
// 100,000 random 64-bit keys (keys in the engine are string hashes, so random
// 64-bit values are what the tables really see). Compare items_per_second.
#include <benchmark/benchmark.h>
#include <qesdk/ylib/hashtable.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

namespace
{
    const uint32_t KEY_COUNT = 100000;

    const std::vector<uint64_t>& Keys()
    {
        static std::vector<uint64_t> keys = [] {
            std::mt19937_64 rng(0x5eed);
            std::vector<uint64_t> k(KEY_COUNT);
            for (uint64_t& key : k)
                key = rng();
            return k;
        }();
        return keys;
    }

    // The same keys in another order, so lookups do not replay insertion order.
    const std::vector<uint64_t>& LookupOrder()
    {
        static std::vector<uint64_t> order = [] {
            std::vector<uint64_t> k = Keys();
            std::shuffle(k.begin(), k.end(), std::mt19937_64(7));
            return k;
        }();
        return order;
    }
}

static void BM_qeHashTable_Get(benchmark::State& state)
{
    const std::vector<uint64_t>& keys = Keys();
    qeHashTable<uint64_t, uint32_t> table;
    table.OffsetCapacity(KEY_COUNT);
    for (uint32_t i = 0; i < KEY_COUNT; ++i)
        table.Put(keys[i], i);

    const std::vector<uint64_t>& order = LookupOrder();
    for (auto _ : state)
    {
        uint64_t sum = 0;
        for (uint64_t key : order)
            sum += *table.Get(key);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * KEY_COUNT);
}
BENCHMARK(BM_qeHashTable_Get);

static void BM_StdUnorderedMap_Find(benchmark::State& state)
{
    const std::vector<uint64_t>& keys = Keys();
    std::unordered_map<uint64_t, uint32_t> map;
    for (uint32_t i = 0; i < KEY_COUNT; ++i)
        map[keys[i]] = i;

    const std::vector<uint64_t>& order = LookupOrder();
    for (auto _ : state)
    {
        uint64_t sum = 0;
        for (uint64_t key : order)
            sum += map.find(key)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * KEY_COUNT);
}
BENCHMARK(BM_StdUnorderedMap_Find);
