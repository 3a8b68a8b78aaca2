// The trigger overlap cache beside the plain alternative, a std::unordered_map
// of object to std::vector of (other, count), doing the same enter and exit
// bookkeeping: 1,000 objects, 4,000 overlapping pairs found each step, a tenth
// of the pairs replaced every step. Compare the time per step.
#include <benchmark/benchmark.h>
#include <physics/overlap_cache.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace
{
    const int OBJECT_COUNT = 1000;
    const int PAIR_COUNT = 4000;
    const int STEP_COUNT = 64;
    const int MAX_DEGREE = 16;

    typedef std::pair<int, int> Pair;

    // The pairs found in each of STEP_COUNT steps; no object takes part in
    // more than MAX_DEGREE pairs, so the cache never refuses one.
    const std::vector<std::vector<Pair>>& Steps()
    {
        static std::vector<std::vector<Pair>> steps = [] {
            std::mt19937 rng(0x5eed);
            std::uniform_int_distribution<int> pick(1, OBJECT_COUNT);
            std::vector<int> degree(OBJECT_COUNT + 1, 0);
            std::vector<Pair> pairs;
            auto add_one = [&]() {
                for (;;)
                {
                    int a = pick(rng), b = pick(rng);
                    if (a == b || degree[a] >= MAX_DEGREE || degree[b] >= MAX_DEGREE)
                        continue;
                    Pair p(std::min(a, b), std::max(a, b));
                    if (std::find(pairs.begin(), pairs.end(), p) != pairs.end())
                        continue;
                    ++degree[a];
                    ++degree[b];
                    pairs.push_back(p);
                    return;
                }
            };
            for (int i = 0; i < PAIR_COUNT; ++i)
                add_one();
            std::vector<std::vector<Pair>> out;
            for (int s = 0; s < STEP_COUNT; ++s)
            {
                out.push_back(pairs);
                for (int i = 0; i < PAIR_COUNT / 10; ++i)
                {
                    size_t index = rng() % pairs.size();
                    --degree[pairs[index].first];
                    --degree[pairs[index].second];
                    pairs[index] = pairs.back();
                    pairs.pop_back();
                }
                for (int i = 0; i < PAIR_COUNT / 10; ++i)
                    add_one();
            }
            return out;
        }();
        return steps;
    }

    int g_UserData[OBJECT_COUNT + 1];
    int g_Events = 0;

    void OnEnter(const qePhysics::TriggerOverlap&, void*) { ++g_Events; }
    void OnExit(const qePhysics::TriggerOverlap&, void*) { ++g_Events; }

    void* Object(int i) { return (void*)(uintptr_t)(i * 64); }   // spaced as heap records are
}

static void BM_OverlapCache_Step(benchmark::State& state)
{
    const std::vector<std::vector<Pair>>& steps = Steps();
    qePhysics::OverlapCache cache;
    qePhysics::OverlapCacheInit(&cache, MAX_DEGREE);
    size_t step = 0;
    for (auto _ : state)
    {
        qePhysics::OverlapCacheReset(&cache);
        for (const Pair& p : steps[step])
        {
            qePhysics::TriggerEnterEvent event = {OnEnter, 0, Object(p.first), &g_UserData[p.first],
                                                  Object(p.second), &g_UserData[p.second], 1, 2};
            qePhysics::OverlapCacheAdd(&cache, event);
        }
        qePhysics::TriggerExitEvent exit = {OnExit, 0};
        qePhysics::OverlapCachePrune(&cache, exit);
        step = (step + 1) % steps.size();
    }
    qePhysics::OverlapCacheDestroy(&cache);
    benchmark::DoNotOptimize(g_Events);
}
BENCHMARK(BM_OverlapCache_Step);

namespace
{
    struct PlainOverlap
    {
        void*    m_Other;
        uint32_t m_Count;
    };

    struct PlainEntry
    {
        void*                     m_UserData;
        uint16_t                  m_Group;
        std::vector<PlainOverlap> m_Overlaps;
    };

    typedef std::unordered_map<void*, PlainEntry> PlainCache;

    // Returns true when the pair is new on this side.
    bool PlainAddSide(PlainCache& cache, void* object, void* user_data, uint16_t group, void* other)
    {
        PlainEntry& entry = cache[object];
        if (entry.m_Overlaps.empty() && entry.m_UserData == 0)
        {
            entry.m_UserData = user_data;
            entry.m_Group = group;
        }
        for (PlainOverlap& o : entry.m_Overlaps)
        {
            if (o.m_Other == other)
            {
                ++o.m_Count;
                return false;
            }
        }
        entry.m_Overlaps.push_back({other, 1});
        return true;
    }
}

static void BM_PlainUnorderedMap_Step(benchmark::State& state)
{
    const std::vector<std::vector<Pair>>& steps = Steps();
    PlainCache cache;
    size_t step = 0;
    for (auto _ : state)
    {
        for (auto& kv : cache)
            for (PlainOverlap& o : kv.second.m_Overlaps)
                o.m_Count = 0;
        for (const Pair& p : steps[step])
        {
            bool is_new = PlainAddSide(cache, Object(p.first), &g_UserData[p.first], 1, Object(p.second));
            PlainAddSide(cache, Object(p.second), &g_UserData[p.second], 2, Object(p.first));
            if (is_new)
            {
                qePhysics::TriggerOverlap overlap = {&g_UserData[p.first], &g_UserData[p.second], 1, 2};
                OnEnter(overlap, 0);
            }
        }
        for (auto& kv : cache)
        {
            std::vector<PlainOverlap>& overlaps = kv.second.m_Overlaps;
            for (size_t i = 0; i < overlaps.size();)
            {
                if (overlaps[i].m_Count != 0)
                {
                    ++i;
                    continue;
                }
                PlainEntry& other = cache[overlaps[i].m_Other];
                qePhysics::TriggerOverlap overlap = {kv.second.m_UserData, other.m_UserData, kv.second.m_Group, other.m_Group};
                OnExit(overlap, 0);
                std::vector<PlainOverlap>& back = other.m_Overlaps;
                for (size_t j = 0; j < back.size(); ++j)
                {
                    if (back[j].m_Other == kv.first)
                    {
                        back[j] = back.back();
                        back.pop_back();
                        break;
                    }
                }
                overlaps[i] = overlaps.back();
                overlaps.pop_back();
            }
        }
        step = (step + 1) % steps.size();
    }
    benchmark::DoNotOptimize(g_Events);
}
BENCHMARK(BM_PlainUnorderedMap_Step);
