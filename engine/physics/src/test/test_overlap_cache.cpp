/*
 * Checks the cache that turns the trigger overlaps found in each physics step into one enter and
 * one exit per pair. The helper Step runs the order the cache needs: reset, one add per finding,
 * then prune, which reports the pairs not found since the reset. OnEnter and OnExit write each
 * callback as a line of text into an Events record, and the tests compare those lines with
 * expected ones or look straight into the overlap table.
 */
#include <gtest/gtest.h>
#include <qetest/log_capture.h>

#include <physics/overlap_cache.h>

#include <algorithm>
#include <stdio.h>
#include <string>
#include <vector>

using namespace qePhysics;

namespace
{
    const char* const CAPACITY_LINE = "ERROR:PHYSICS: Trigger overlap capacity reached, overlap will not be stored for enter/exit callbacks.";

    // Objects are small handle values, so their table order is their order
    // modulo the bucket count; user data names the object.
    int g_UserData[200];

    void* Object(int i) { return (void*)(uintptr_t)i; }

    struct Events
    {
        std::vector<std::string> m_Lines;   // "enter a b" / "exit a b", by user data
    };

    // Step uses the object number as the group too, so a callback that swapped the sides of only
    // the user data or only the groups would show up, for example as "enter 1 2 g2 g1".
    std::string Describe(const char* what, const TriggerOverlap& overlap)
    {
        return std::string(what) + " " + std::to_string((int*)overlap.m_UserDataA - g_UserData) + " " +
               std::to_string((int*)overlap.m_UserDataB - g_UserData) + " g" + std::to_string(overlap.m_GroupA) +
               " g" + std::to_string(overlap.m_GroupB);
    }

    void OnEnter(const TriggerOverlap& overlap, void* context)
    {
        ((Events*)context)->m_Lines.push_back(Describe("enter", overlap));
    }

    void OnExit(const TriggerOverlap& overlap, void* context)
    {
        ((Events*)context)->m_Lines.push_back(Describe("exit", overlap));
    }

    // Events with each exit written from its lower object and sorted: which
    // side an exit comes from depends on table order (its own test below).
    std::vector<std::string> Normalized(std::vector<std::string> lines)
    {
        // "exit 2 1 g2 g1" becomes "exit 1 2 g1 g2", while enter lines fail the match and keep
        // their sides. Sorting drops the order of events, so the result doesn't tell in which step
        // one came.
        for (std::string& line : lines)
        {
            int a, b, ga, gb;
            if (sscanf(line.c_str(), "exit %d %d g%d g%d", &a, &b, &ga, &gb) == 4 && a > b)
                line = "exit " + std::to_string(b) + " " + std::to_string(a) + " g" + std::to_string(gb) + " g" + std::to_string(ga);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    struct Pair
    {
        int m_A;
        int m_B;
    };

    // One trigger pass as a world runs it: reset, every finding, prune.
    void Step(OverlapCache* cache, Events* events, const std::vector<Pair>& pairs)
    {
        OverlapCacheReset(cache);
        for (const Pair& pair : pairs)
        {
            TriggerEnterEvent enter = {OnEnter, events, Object(pair.m_A), &g_UserData[pair.m_A], Object(pair.m_B),
                                       &g_UserData[pair.m_B], (uint16_t)pair.m_A, (uint16_t)pair.m_B};
            OverlapCacheAdd(cache, enter);
        }
        TriggerExitEvent exit = {OnExit, events};
        OverlapCachePrune(cache, exit);
    }

    int OverlapCount(OverlapCache* cache, int object)
    {
        // -1 means the object has no entry in the table; 0 means it has one with no overlaps left.
        OverlapEntry* entry = cache->m_OverlapTable.Get(OverlapCacheKey(Object(object)));
        return entry ? (int)entry->m_OverlapCount : -1;
    }
}

TEST(OverlapCache, StepsGiveOneEnterAndOneExitPerPair)
{
    // In the case refused on the second side, object 3 has room, but object 2 still holds object 1
    // in its only slot, since the old pair ends in the prune, after the adds. The new pair is
    // refused with one log line, and the only exit is for 1 and 2.
    struct Case
    {
        const char*                    m_Name;
        uint32_t                       m_Capacity;
        std::vector<std::vector<Pair>> m_Steps;
        int                            m_RemoveBeforeLastStep;   // object deleted before the last step, or 0
        std::vector<std::string>       m_Expected;
        int                            m_CapacityLines;
    } cases[] = {
        {"three steps together, then apart", 16, {{{1, 2}}, {{1, 2}}, {{1, 2}}, {}}, 0,
         {"enter 1 2 g1 g2", "exit 1 2 g1 g2"}, 0},
        {"found twice in a step is one overlap", 16, {{{1, 2}, {1, 2}}, {{2, 1}}, {}}, 0,
         {"enter 1 2 g1 g2", "exit 1 2 g1 g2"}, 0},
        {"capacity 1: the second trigger is refused every step", 1, {{{1, 2}}, {{1, 2}, {1, 3}}, {{1, 2}, {1, 3}}}, 0,
         {"enter 1 2 g1 g2"}, 2},
        {"capacity 1: refused on the second side, nothing kept", 1, {{{1, 2}}, {{3, 2}}, {}}, 0,
         {"enter 1 2 g1 g2", "exit 1 2 g1 g2"}, 1},
        {"capacity 0: entries without overlaps, no callbacks", 0, {{{1, 2}}, {{1, 2}}, {}}, 0, {}, 3},
        {"deleting an object gives no exit", 16, {{{1, 2}}, {{1, 2}}, {}}, 2, {"enter 1 2 g1 g2"}, 0},
        {"an object overlapping two triggers", 16, {{{1, 2}, {1, 3}}, {{1, 3}}, {}}, 0,
         {"enter 1 2 g1 g2", "enter 1 3 g1 g3", "exit 1 2 g1 g2", "exit 1 3 g1 g3"}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        qeTest::LogCapture log;
        OverlapCache cache;
        OverlapCacheInit(&cache, c.m_Capacity);
        Events events;
        for (size_t s = 0; s < c.m_Steps.size(); ++s)
        {
            if (c.m_RemoveBeforeLastStep && s + 1 == c.m_Steps.size())
            {
                // Removal also takes the object out of its partner's overlaps: the case expects no
                // exit from object 1 in the empty last step.
                OverlapCacheRemove(&cache, Object(c.m_RemoveBeforeLastStep));
                EXPECT_EQ(-1, OverlapCount(&cache, c.m_RemoveBeforeLastStep));
            }
            Step(&cache, &events, c.m_Steps[s]);
        }
        EXPECT_EQ(Normalized(c.m_Expected), Normalized(events.m_Lines));
        int capacity_lines = 0;
        for (const std::string& line : log.Take())
            capacity_lines += line.find(CAPACITY_LINE) != std::string::npos;
        EXPECT_EQ(c.m_CapacityLines, capacity_lines);
        OverlapCacheDestroy(&cache);
    }
}

TEST(OverlapCache, PairsKeepTheirCountOnBothSides)
{
    OverlapCache cache;
    OverlapCacheInit(&cache, 4);
    Events events;
    OverlapCacheReset(&cache);
    TriggerEnterEvent enter = {OnEnter, &events, Object(1), &g_UserData[1], Object(2), &g_UserData[2], 1, 2};
    OverlapCacheAdd(&cache, enter);
    OverlapCacheAdd(&cache, enter);
    ASSERT_EQ(1, OverlapCount(&cache, 1));
    ASSERT_EQ(1, OverlapCount(&cache, 2));
    // The second add of the same pair raises the counter to 2 on both sides, without a second slot
    // or a second enter.
    EXPECT_EQ(2u, cache.m_OverlapTable.Get(OverlapCacheKey(Object(1)))->m_Overlaps[0].m_Count);
    EXPECT_EQ(2u, cache.m_OverlapTable.Get(OverlapCacheKey(Object(2)))->m_Overlaps[0].m_Count);
    EXPECT_EQ(1u, events.m_Lines.size());
    // Entries stay after their last overlap ends.
    Step(&cache, &events, {});
    EXPECT_EQ(0, OverlapCount(&cache, 1));
    EXPECT_EQ(0, OverlapCount(&cache, 2));
    OverlapCacheDestroy(&cache);
}

TEST(OverlapCache, TableGrowsBySixteenEntriesPastThreeQuarters)
{
    OverlapCache cache;
    OverlapCacheInit(&cache, 2);
    EXPECT_EQ(96u, cache.m_OverlapTable.m_HashTableSize);
    EXPECT_EQ(128u, cache.m_OverlapTable.Capacity());
    Events events;
    // 48 disjoint pairs and one more object paired with the first: 97 entries.
    std::vector<Pair> pairs;
    for (int i = 1; i <= 96; i += 2)
        pairs.push_back({i, i + 1});
    // Object 1 now has two partners, 2 and 97, which just fills the capacity of 2 given above.
    pairs.push_back({97, 1});
    Step(&cache, &events, pairs);
    EXPECT_EQ(97u, cache.m_OverlapTable.Size());
    EXPECT_EQ(128u, cache.m_OverlapTable.Capacity());
    // The table holds 97 entries here, one past 3/4 of 128, and has not grown yet. The adds of
    // this step take it to 128 + 16 = 144, with a hash table of 144 * 3 / 4 = 108.
    Step(&cache, &events, {{98, 99}});
    EXPECT_EQ(144u, cache.m_OverlapTable.Capacity());
    EXPECT_EQ(108u, cache.m_OverlapTable.m_HashTableSize);
    EXPECT_EQ(99u, cache.m_OverlapTable.Size());
    // Every pair of the first step ended in the second: one exit each.
    EXPECT_EQ(49u + 49u + 1u, events.m_Lines.size());
    OverlapCacheDestroy(&cache);
}

TEST(OverlapCache, ExitsComeFromTheSideMetFirstInTableOrder)
{
    // Find a pair whose B side lies in an earlier bucket than its A side.
    int a = 2, b = 1;
    auto bucket = [](int object) { return OverlapCacheKey(Object(object)) % OVERLAP_CACHE_BUCKETS; };
    // Moves a on until b has the lower bucket. The enter keeps the order of the add, a then b,
    // while the prune meets b's entry first and reports b as side A.
    while (bucket(b) >= bucket(a))
        ++a;
    OverlapCache cache;
    OverlapCacheInit(&cache, 4);
    Events events;
    Step(&cache, &events, {{a, b}});
    Step(&cache, &events, {});
    std::string sa = std::to_string(a), sb = std::to_string(b);
    std::vector<std::string> expected = {"enter " + sa + " " + sb + " g" + sa + " g" + sb,
                                         "exit " + sb + " " + sa + " g" + sb + " g" + sa};
    // Compared as they came, because Normalized would hide which side the exit was written from.
    EXPECT_EQ(expected, events.m_Lines);
    OverlapCacheDestroy(&cache);
}
