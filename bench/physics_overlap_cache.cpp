// The trigger overlap cache beside the plain alternative, a std::unordered_map
// of object to std::vector of (other, count), doing the same enter and exit
// bookkeeping: 1,000 objects, 4,000 overlapping pairs found each step, a tenth
// of the pairs replaced every step. Compare the time per step.
//
// Between its reset and its prune the cache holds, for each object, the
// pairs of the step before and those of this step: its per-object capacity
// is the most that any object takes part in over two consecutive steps, so
// that it refuses no pair and stores exactly what the map stores. Before
// timing, one pass over the steps checks that: both sides report the same
// enters and exits, and the cache logs nothing.
#include <benchmark/benchmark.h>
#include <physics/overlap_cache.h>

#include <qesdk/ylib/log.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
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
    // more than MAX_DEGREE pairs in a step.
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

    // The most pairs any object takes part in over two consecutive steps
    // (the last step is followed by the first).
    uint32_t CacheCapacity()
    {
        const std::vector<std::vector<Pair>>& steps = Steps();
        uint32_t most = 0;
        for (size_t s = 0; s < steps.size(); ++s)
        {
            std::vector<std::set<int>> others(OBJECT_COUNT + 1);
            for (size_t k = 0; k < 2; ++k)
            {
                for (const Pair& p : steps[(s + k) % steps.size()])
                {
                    others[p.first].insert(p.second);
                    others[p.second].insert(p.first);
                }
            }
            for (const std::set<int>& o : others)
                most = std::max(most, (uint32_t)o.size());
        }
        return most;
    }

    int g_UserData[OBJECT_COUNT + 1];
    int g_Events = 0;

    void OnEnter(const qePhysics::TriggerOverlap&, void*) { ++g_Events; }
    void OnExit(const qePhysics::TriggerOverlap&, void*) { ++g_Events; }

    void* Object(int i) { return (void*)(uintptr_t)(i * 64); }   // spaced as heap records are

    // The events of one step on the checking pass, as (entered, exited) pair
    // counts; and the error lines logged meanwhile.
    struct Checked
    {
        int m_Entered = 0;
        int m_Exited = 0;
    };
    int g_Errors = 0;

    void CountEnter(const qePhysics::TriggerOverlap&, void* context) { ++((Checked*)context)->m_Entered; }
    void CountExit(const qePhysics::TriggerOverlap&, void* context) { ++((Checked*)context)->m_Exited; }
    void CountErrors(qeLog::Severity severity, const char*, const char*)
    {
        if (severity >= qeLog::SEVERITY_ERROR)
            ++g_Errors;
    }

    void CacheStep(qePhysics::OverlapCache* cache, const std::vector<Pair>& pairs, qePhysics::TriggerEnteredCallback enter,
                   qePhysics::TriggerExitedCallback exit, void* context)
    {
        qePhysics::OverlapCacheReset(cache);
        for (const Pair& p : pairs)
        {
            qePhysics::TriggerEnterEvent event = {enter, context, Object(p.first), &g_UserData[p.first],
                                                  Object(p.second), &g_UserData[p.second], 1, 2};
            qePhysics::OverlapCacheAdd(cache, event);
        }
        qePhysics::TriggerExitEvent exit_event = {exit, context};
        qePhysics::OverlapCachePrune(cache, exit_event);
    }

    // What the plain side reports in a step: the pairs entered and exited.
    Checked PlainStep(std::set<Pair>& known, const std::vector<Pair>& pairs)
    {
        Checked checked;
        std::set<Pair> now(pairs.begin(), pairs.end());
        for (const Pair& p : now)
            checked.m_Entered += known.count(p) ? 0 : 1;
        for (const Pair& p : known)
            checked.m_Exited += now.count(p) ? 0 : 1;
        known.swap(now);
        return checked;
    }

    // One pass over every step and back to the first: false (with the
    // benchmark skipped) when the cache reports other events than the plain
    // side, or logs.
    bool CheckCacheStoresEveryPair(benchmark::State& state, uint32_t capacity)
    {
        const std::vector<std::vector<Pair>>& steps = Steps();
        qePhysics::OverlapCache cache;
        qePhysics::OverlapCacheInit(&cache, capacity);
        std::set<Pair> known;
        g_Errors = 0;
        qeLog::RegisterListener(CountErrors);
        bool same = true;
        for (size_t s = 0; s <= steps.size() && same; ++s)
        {
            const std::vector<Pair>& pairs = steps[s % steps.size()];
            Checked checked;
            CacheStep(&cache, pairs, CountEnter, CountExit, &checked);
            Checked plain = PlainStep(known, pairs);
            same = checked.m_Entered == plain.m_Entered && checked.m_Exited == plain.m_Exited;
        }
        qeLog::UnregisterListener(CountErrors);
        qePhysics::OverlapCacheDestroy(&cache);
        if (!same || g_Errors != 0)
            state.SkipWithError("the cache does not store the pairs the plain side stores");
        return same && g_Errors == 0;
    }
}

static void BM_OverlapCache_Step(benchmark::State& state)
{
    const std::vector<std::vector<Pair>>& steps = Steps();
    const uint32_t capacity = CacheCapacity();
    if (!CheckCacheStoresEveryPair(state, capacity))
        return;
    qePhysics::OverlapCache cache;
    qePhysics::OverlapCacheInit(&cache, capacity);
    size_t step = 0;
    for (auto _ : state)
    {
        CacheStep(&cache, steps[step], OnEnter, OnExit, 0);
        step = (step + 1) % steps.size();
    }
    qePhysics::OverlapCacheDestroy(&cache);
    benchmark::DoNotOptimize(g_Events);
    state.counters["capacity"] = capacity;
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
