/*
 * Exercises three containers that give out small numbers for slots. The index pool hands out plain
 * integers, the object pool keeps its objects packed while their logical indices stay fixed, and
 * the opaque handle container adds a version to the slot so that stale handles are recognized.
 * Capacity is reserved before use in each, and freed slots are reused in a defined order that the
 * tests pin. The object pool is also compared with a std::map over a random run, and broken
 * preconditions are matched by assert text.
 */
#include <gtest/gtest.h>
#include <qesdk/ylib/object_pool.h>
#include "ylib/index_pool.h"
#include "ylib/opaque_handle_container.h"
#include <qetest/assert_death.h>

#include <functional>
#include <map>
#include <random>
#include <vector>

// ---------------------------------------------------------------------------
// Index pool

TEST(ContainersIndexPool, FreshIndicesAscendAndReturnedOneComesNext)
{
    qeIndexPool<uint32_t> pool;
    pool.SetCapacity(4);
    EXPECT_EQ(4u, pool.Remaining());
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(i, pool.Pop());
    EXPECT_EQ(0u, pool.Remaining());
    pool.Push(1);
    EXPECT_EQ(1u, pool.Remaining());
    EXPECT_EQ(1u, pool.Pop());

    pool.Push(3);
    pool.Push(0);
    EXPECT_EQ(0u, pool.Pop()); // last given back, first handed out
    EXPECT_EQ(3u, pool.Pop());

    // All four indices are out at this point. Clear takes them back without a Push for each and
    // restores the ascending order.
    pool.Clear();
    EXPECT_EQ(0u, pool.Size());
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(i, pool.Pop());
}

TEST(ContainersIndexPool, GrowingKeepsFreeIndicesAndAddsNewOnes)
{
    qeIndexPool<uint16_t> pool;
    pool.SetCapacity(3);
    EXPECT_EQ(0, pool.Pop());
    EXPECT_EQ(1, pool.Pop());
    pool.Push(0);               // free: 0 (position 1), 2
    // The new indices 3 and 4 go behind the two that are still free, so four remain and come out
    // as 0, 2, 3, 4.
    pool.SetCapacity(5);
    EXPECT_EQ(4, pool.Remaining());
    EXPECT_EQ(0, pool.Pop());
    EXPECT_EQ(2, pool.Pop());
    EXPECT_EQ(3, pool.Pop());
    EXPECT_EQ(4, pool.Pop());

    qeIndexPool<uint8_t> small;
    // 255 is the largest value a uint8_t holds, and the indices run from 0 to 254. The loop
    // counter is wider, so it can reach the end.
    small.SetCapacity(255);
    for (uint32_t i = 0; i < 255; ++i)
        EXPECT_EQ(i, small.Pop());
}

TEST(ContainersIndexPool, PreconditionsAssert)
{
    struct Case
    {
        const char*           m_Text;
        std::function<void()> m_Statement;
    };
    // m_Size counts the indices handed out. A Push with none out therefore asserts, and so does a
    // Pop with all of them out.
    const Case cases[] = {
        {"m_Pool",                            [] { qeIndexPool<uint32_t> p; p.Pop(); }},
        {"m_Pool",                            [] { qeIndexPool<uint32_t> p; p.Push(0); }},
        {"m_Size < m_Capacity",               [] { qeIndexPool<uint32_t> p; p.SetCapacity(1); p.Pop(); p.Pop(); }},
        {"m_Size != 0 && m_Size <= m_Capacity", [] { qeIndexPool<uint32_t> p; p.SetCapacity(1); p.Push(0); }},
        {"capacity >= m_Capacity",            [] { qeIndexPool<uint32_t> p; p.SetCapacity(4); p.SetCapacity(3); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Text);
        QE_EXPECT_ASSERT(c.m_Statement(), c.m_Text);
    }
}

// ---------------------------------------------------------------------------
// Object pool

namespace
{
    struct Object
    {
        uint32_t m_Id;
        uint32_t m_Payload[3];
    };
}

TEST(ContainersObjectPool, FreeMovesLastObjectAndKeepsLogicalIndices)
{
    qeObjectPool<Object> pool;
    pool.SetCapacity(3);
    // The reverse map covers the whole capacity from the start and does not grow with each Alloc.
    EXPECT_EQ(3u, pool.m_ToLogical.Size());
    for (uint32_t i = 0; i < 3; ++i)
    {
        uint32_t logical = pool.Alloc();
        EXPECT_EQ(i, logical);
        // Ids start at 100, so an id cannot be mistaken for an index when objects move.
        pool.Set(logical, Object{100 + i, {i, i, i}});
    }
    EXPECT_TRUE(pool.Full());

    // The last object fills the hole to keep the objects packed. Both maps have to follow: logical
    // 2 now points to position 0, position 0 points back to logical 2, and logical 0 is marked
    // free with 0xffffffff.
    pool.Free(0, false);
    EXPECT_EQ(2u, pool.Size());
    EXPECT_EQ(102u, pool.m_Objects[0].m_Id);   // object 2 moved to position 0
    EXPECT_EQ(0u, pool.m_Entries[2].m_Physical);
    EXPECT_EQ(2u, pool.m_ToLogical[0]);
    EXPECT_EQ(102u, pool.Get(2).m_Id);
    EXPECT_EQ(101u, pool.Get(1).m_Id);
    EXPECT_EQ(0xffffffffu, pool.m_Entries[0].m_Physical);

    EXPECT_EQ(0u, pool.Alloc());               // the freed logical index comes back
    // Logical and physical index part ways here: logical 0 returns, but its object sits at
    // position 2, the first one unused.
    EXPECT_EQ(2u, pool.m_Entries[0].m_Physical);

    // Last freed, first reused.
    pool.Free(1, false);
    pool.Free(2, false);
    EXPECT_EQ(2u, pool.Alloc());
    EXPECT_EQ(1u, pool.Alloc());
}

TEST(ContainersObjectPool, ClearZeroesTheFreedBytes)
{
    qeObjectPool<Object> pool;
    pool.SetCapacity(2);
    uint32_t a = pool.Alloc();
    uint32_t b = pool.Alloc();
    pool.Set(a, Object{1, {1, 1, 1}});
    pool.Set(b, Object{2, {2, 2, 2}});
    // Object b moves from position 1 to position 0, and the flag then zeroes position 1, which the
    // move left behind.
    pool.Free(a, true);
    EXPECT_EQ(2u, pool.Get(b).m_Id);
    // The position the next Alloc hands out holds no copy of the moved object.
    uint32_t c = pool.Alloc();
    EXPECT_EQ(0u, pool.Get(c).m_Id);
    EXPECT_EQ(0u, pool.Get(c).m_Payload[2]);

    pool.Free(c, true); // the last object: cleared in place
    // Position 1 lies past the size now, so the test reads through m_Front; the checked index
    // operator would assert.
    EXPECT_EQ(0u, pool.m_Objects.m_Front[1].m_Id);
}

TEST(ContainersObjectPool, GrowingKeepsObjects)
{
    qeObjectPool<Object> pool;
    pool.OffsetCapacity(2);
    uint32_t a = pool.Alloc();
    pool.Get(a).m_Id = 7;
    // Growing may move the objects, so the test fetches its object again through the logical
    // index. A reference held from before the call could dangle.
    pool.OffsetCapacity(3);
    EXPECT_EQ(5u, pool.Capacity());
    EXPECT_EQ(5u, pool.m_ToLogical.Size());
    EXPECT_EQ(7u, pool.Get(a).m_Id);
}

// A random mix of allocations and frees keeps every logical index on its object.
TEST(ContainersObjectPool, AgreesWithReferenceMap)
{
    std::mt19937 rng(99);
    qeObjectPool<Object> pool;
    pool.SetCapacity(64);
    std::map<uint32_t, uint32_t> live; // logical -> id
    for (uint32_t step = 0; step < 5000; ++step)
    {
        // A full pool forces a free, since Alloc would assert, and an empty one forces an
        // allocation. Otherwise chance decides.
        if (!live.empty() && (pool.Full() || rng() % 2 == 0))
        {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            // The random flag runs both ways of freeing, with and without clearing.
            pool.Free(it->first, rng() % 2 == 0);
            live.erase(it);
        }
        else
        {
            uint32_t logical = pool.Alloc();
            // A logical index that is still live must not be handed out a second time.
            ASSERT_EQ(0u, live.count(logical));
            pool.Get(logical).m_Id = step;
            live[logical] = step;
        }
        ASSERT_EQ(live.size(), pool.Size());
    }
    for (auto& kv : live)
        EXPECT_EQ(kv.second, pool.Get(kv.first).m_Id);
    // The two maps must be inverses: going from a position to its logical index and back gives the
    // same position.
    for (uint32_t p = 0; p < pool.Size(); ++p)
        EXPECT_EQ(p, pool.m_Entries[pool.m_ToLogical[p]].m_Physical);
}

TEST(ContainersObjectPool, PreconditionsAssert)
{
    struct Case
    {
        const char*           m_Text;
        std::function<void()> m_Statement;
    };
    // In the double free, the first call leaves 0xffffffff as the physical index, so the second
    // fails the range check before it moves anything.
    const Case cases[] = {
        {"size <= Capacity()",                 [] { qeObjectPool<Object> p; p.SetCapacity(1); p.Alloc(); p.Alloc(); }},
        {"e->m_Physical < size",               [] { qeObjectPool<Object> p; p.SetCapacity(2); p.Alloc(); p.Alloc(); p.Free(1, false); p.Free(1, false); }},
        {"grow > 0",                           [] { qeObjectPool<Object> p; p.OffsetCapacity(0); }},
        {"capacity >= m_Objects.Capacity()",   [] { qeObjectPool<Object> p; p.SetCapacity(4); p.SetCapacity(2); }},
        {"i < Size()",                         [] { qeObjectPool<Object> p; p.SetCapacity(2); p.Get(0); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Text);
        QE_EXPECT_ASSERT(c.m_Statement(), c.m_Text);
    }
}

// ---------------------------------------------------------------------------
// Opaque handle container

TEST(ContainersOpaqueHandle, PutTakesLowestFreeSlotWithNextVersion)
{
    // Only the addresses of these objects matter; their values are never read.
    int objects[4];
    qeOpaqueHandleContainer<int> c;
    // With no slots allocated the container counts as full, so callers that check Full() allocate
    // before the first Put.
    EXPECT_TRUE(c.Full());
    ASSERT_TRUE(c.Allocate(3));
    EXPECT_EQ(3u, c.Capacity());
    EXPECT_FALSE(c.Full());

    HOpaqueHandle h0 = c.Put(&objects[0]);
    HOpaqueHandle h1 = c.Put(&objects[1]);
    // The upper 16 bits hold the version, the lower 16 the slot. The version counts up across the
    // whole container and not per slot, so the second Put gives version 2 in slot 1.
    EXPECT_EQ(0x00010000u, h0);
    EXPECT_EQ(0x00020001u, h1);
    EXPECT_EQ(&objects[0], c.Get(h0));
    EXPECT_EQ(&objects[1], c.Get(h1));
    EXPECT_EQ(&objects[1], c.GetByIndex(1));
    EXPECT_EQ(h1, c.GetHandle(1));

    c.Release(h0);
    EXPECT_EQ(nullptr, c.Get(h0));
    EXPECT_EQ(nullptr, c.GetByIndex(0));
    EXPECT_EQ(0u, c.GetHandle(0));

    // The reused slot answers a new version; the stale handle finds nothing
    // and releasing it changes nothing.
    HOpaqueHandle h2 = c.Put(&objects[2]);
    EXPECT_EQ(0x00030000u, h2);
    EXPECT_EQ(nullptr, c.Get(h0));
    c.Release(h0);
    EXPECT_EQ(&objects[2], c.Get(h2));

    c.Put(&objects[3]);
    EXPECT_TRUE(c.Full());
    // Allocate adds to the capacity: 3 + 2 = 5, so index 4 is valid afterwards. Handles given out
    // earlier keep working.
    ASSERT_TRUE(c.Allocate(2));
    EXPECT_FALSE(c.Full());
    EXPECT_EQ(nullptr, c.GetByIndex(4));
    EXPECT_EQ(&objects[2], c.Get(h2));
}

TEST(ContainersOpaqueHandle, InvalidHandlesGiveNull)
{
    int object = 0;
    qeOpaqueHandleContainer<int> c;
    ASSERT_TRUE(c.Allocate(2));
    c.Put(&object);
    // Handle 0 would be slot 0 with version 0, and no Put gives out version 0, so it cannot match.
    EXPECT_EQ(nullptr, c.Get(0));
    EXPECT_EQ(nullptr, c.Get(INVALID_OPAQUE_HANDLE));
    EXPECT_EQ(nullptr, c.Get(0x00020000u));   // wrong version
    EXPECT_EQ(nullptr, c.Get(0x00010001u));   // free slot
    // Releasing such handles does nothing, and the object in slot 0 stays reachable.
    c.Release(0);
    c.Release(INVALID_OPAQUE_HANDLE);
    EXPECT_EQ(&object, c.Get(0x00010000u));
}

TEST(ContainersOpaqueHandle, VersionsWrapToOne)
{
    struct Case
    {
        uint16_t m_Previous;
        uint16_t m_Next;
    };
    // Versions run from 1 to 0xFFFE and then start over at 1, so 0 and 0xFFFF are skipped. Since
    // version 0 is left out, no live handle equals 0.
    const Case cases[] = {{0, 1}, {0xFFFD, 0xFFFE}, {0xFFFE, 1}, {0xFFFF, 1}};
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.m_Previous);
        int object = 0;
        qeOpaqueHandleContainer<int> c;
        ASSERT_TRUE(c.Allocate(1));
        // Setting the counter directly reaches the wrap without tens of thousands of Puts.
        c.m_Version = k.m_Previous;
        HOpaqueHandle h = c.Put(&object);
        EXPECT_EQ((uint32_t)k.m_Next << 16, h);
        EXPECT_EQ(&object, c.Get(h));
    }
}

TEST(ContainersOpaqueHandle, IteratorVisitsLiveSlotsInOrder)
{
    int objects[3];
    qeOpaqueHandleContainer<int> c;
    ASSERT_TRUE(c.Allocate(5));
    HOpaqueHandle h[3];
    for (int i = 0; i < 3; ++i)
        h[i] = c.Put(&objects[i]);
    // Leaves a released slot between two live ones, with two never-used slots behind them. The
    // iterator has to skip both kinds.
    c.Release(h[1]);
    qeOpaqueHandleContainer<int>::Iterator it = c.GetIterator();
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(&objects[0], it.GetValue());
    EXPECT_EQ(h[0], it.GetHandle());
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(&objects[2], it.GetValue());
    EXPECT_EQ(h[2], it.GetHandle());
    EXPECT_FALSE(it.Next());
    EXPECT_FALSE(it.Next());

    // A container without slots gives an iterator that ends at once.
    qeOpaqueHandleContainer<int> empty;
    qeOpaqueHandleContainer<int>::Iterator none = empty.GetIterator();
    EXPECT_FALSE(none.Next());
}

TEST(ContainersOpaqueHandle, PreconditionsAssert)
{
    struct Case
    {
        const char*           m_Text;
        std::function<void()> m_Statement;
    };
    static int object;
    // A slot index at or past the capacity asserts, whereas a free slot or a wrong version just
    // gives null. The capacity may reach 0xFFFF but not pass it, which keeps slot indices within
    // their 16 bits.
    const Case cases[] = {
        {"index != INVALID_OPAQUE_HANDLE", [] { qeOpaqueHandleContainer<int> c; c.Put(&object); }},
        {"index != INVALID_OPAQUE_HANDLE", [] { qeOpaqueHandleContainer<int> c; c.Allocate(1); c.Put(&object); c.Put(&object); }},
        {"new_capacity <= 0xFFFF",         [] { qeOpaqueHandleContainer<int> c; c.Allocate(0xFFFF); c.Allocate(1); }},
        {"index < m_Capacity",             [] { qeOpaqueHandleContainer<int> c; c.Allocate(1); c.Get(0x00010001u); }},
        {"index < m_Capacity",             [] { qeOpaqueHandleContainer<int> c; c.GetByIndex(0); }},
        {"index < m_Capacity",             [] { qeOpaqueHandleContainer<int> c; c.GetHandle(0); }},
    };
    for (const Case& c : cases)
    {
        // Several rows share one text, so the trace narrows a failure down to the condition but
        // not to a single row.
        SCOPED_TRACE(c.m_Text);
        QE_EXPECT_ASSERT(c.m_Statement(), c.m_Text);
    }
}
