/*
 * Exercises a set that keeps its items sorted and unique within a capacity the caller sets.
 * Items() copies the range from Begin() to End(), so comparisons check order as well as content.
 * Fixed sequences cover the edges first, then a long random run is compared with std::set, and the
 * last test covers the assertions.
 */
#include <gtest/gtest.h>
#include "ylib/set.h"
#include <qetest/assert_death.h>

#include <random>
#include <set>
#include <vector>

namespace
{
    std::vector<uint16_t> Items(const qeSet<uint16_t>& set)
    {
        return std::vector<uint16_t>(set.Begin(), set.End());
    }
}

TEST(ContainersSet, AddRemoveContainsKeepOrderAndRefuseDuplicates)
{
    qeSet<uint16_t> set;
    EXPECT_EQ(0u, set.Capacity());
    // With no capacity the set is both empty and full, so SetCapacity has to come before the first
    // Add.
    EXPECT_TRUE(set.Full());
    set.SetCapacity(6);
    EXPECT_TRUE(set.Empty());

    // Insertions at the front, back and middle.
    const uint16_t values[] = {5, 1, 9, 3, 7};
    for (uint16_t v : values)
        EXPECT_TRUE(set.Add(v));
    EXPECT_EQ((std::vector<uint16_t>{1, 3, 5, 7, 9}), Items(set));
    EXPECT_FALSE(set.Add(5));
    EXPECT_FALSE(set.Add(1));
    EXPECT_FALSE(set.Add(9));
    EXPECT_EQ(5u, set.Size());

    struct Case { uint16_t m_Value; bool m_Present; };
    const Case cases[] = {{0, false}, {1, true}, {2, false}, {5, true}, {9, true}, {10, false}, {65535, false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.m_Present, set.Contains(c.m_Value)) << c.m_Value;

    EXPECT_TRUE(set.Remove(1));     // first
    EXPECT_TRUE(set.Remove(9));     // last
    EXPECT_TRUE(set.Remove(5));     // middle
    EXPECT_FALSE(set.Remove(5));
    EXPECT_FALSE(set.Remove(4));
    EXPECT_EQ((std::vector<uint16_t>{3, 7}), Items(set));
    EXPECT_EQ(3, set.Get(0));
    EXPECT_EQ(7, set.Get(1));

    set.Clear();
    EXPECT_TRUE(set.Empty());
    EXPECT_EQ(6u, set.Capacity());
}

TEST(ContainersSet, SetCapacityKeepsSmallestItemsAndCutsTheCount)
{
    qeSet<uint16_t> set;
    set.SetCapacity(4);
    for (uint16_t v : {40, 10, 30, 20})
        set.Add(v);
    EXPECT_TRUE(set.Full());

    set.SetCapacity(8);             // growing keeps everything
    EXPECT_EQ((std::vector<uint16_t>{10, 20, 30, 40}), Items(set));
    EXPECT_FALSE(set.Full());
    EXPECT_TRUE(set.Add(25));

    set.SetCapacity(2);             // shrinking below the count cuts it
    EXPECT_EQ(2u, set.Size());
    EXPECT_EQ((std::vector<uint16_t>{10, 20}), Items(set));
    EXPECT_TRUE(set.Full());
    // The search for a duplicate comes before the check for room, so only a new value can trip the
    // assertion on a full set.
    EXPECT_FALSE(set.Add(10));      // present: no assertion even when full

    set.SetCapacity(0);
    EXPECT_EQ(0u, set.Size());
    EXPECT_FALSE(set.Contains(10));
}

TEST(ContainersSet, MatchesAReferenceSetUnderRandomChanges)
{
    qeSet<uint16_t> set;
    set.SetCapacity(256);
    std::set<uint16_t> reference;
    std::mt19937 random(12345);
    for (int i = 0; i < 20000; ++i)
    {
        uint16_t value = (uint16_t)(random() % 300);
        // Once the reference holds 256 items the step becomes a removal, which keeps Add within
        // its precondition. Values run from 0 to 299, so the limit of 256 can really be reached,
        // and the fixed seed repeats the same sequence on every run.
        if (random() % 2 && reference.size() < 256)
            EXPECT_EQ(reference.insert(value).second, set.Add(value));
        else
            EXPECT_EQ(reference.erase(value) == 1, set.Remove(value));
    }
    EXPECT_EQ(std::vector<uint16_t>(reference.begin(), reference.end()), Items(set));
}

TEST(ContainersSet, PreconditionsAssert)
{
    qeSet<uint16_t> set;
    set.SetCapacity(1);
    set.Add(1);
    QE_EXPECT_ASSERT(set.Add(2), "!Full()");
    // The single item sits at index 0, so 1 is the first index out of range.
    QE_EXPECT_ASSERT(set.Get(1), "i < Size()");
}
