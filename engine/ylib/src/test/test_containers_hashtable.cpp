/*
 * Exercises qeHashTable, which chains entries by 32-bit index from an array of bucket heads, with
 * key % table size choosing the bucket. Room for entries is reserved up front, and Put asserts
 * once it is used up. Several tests read the buckets, entries and free list directly, to pin chain
 * order, entry reuse and memory layout as well as lookup results. The bucket arithmetic is
 * compared with plain modulo over many sizes, and a long random run is compared with
 * std::unordered_map.
 */
#include <gtest/gtest.h>
#include <qesdk/ylib/hashtable.h>
#include <qetest/assert_death.h>

#include <functional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace
{
    typedef qeHashTable<uint64_t, uint32_t> Table64;
    typedef qeHashTable<uint32_t, uint32_t> Table32;

    // Callback for Iterate, which passes its context pointer back as the first argument. Key and
    // value are copied, so the collected list stays usable after the table changes.
    template <typename KEY>
    void Collect(std::vector<std::pair<KEY, uint32_t>>* out, const KEY* key, uint32_t* value)
    {
        out->push_back(std::make_pair(*key, *value));
    }

    // The list keeps the order of the walk, so tests can compare it element by element with an
    // expected sequence.
    template <typename KEY>
    std::vector<std::pair<KEY, uint32_t>> Walk(qeHashTable<KEY, uint32_t>& table)
    {
        std::vector<std::pair<KEY, uint32_t>> out;
        table.Iterate(Collect<KEY>, &out);
        return out;
    }
}

TEST(ContainersHashTable, NewTableHasNothing)
{
    Table64 t;
    EXPECT_EQ(nullptr, t.m_Buckets);
    EXPECT_EQ(0u, t.m_HashTableSize);
    // 0xffffffff ends a chain of entry indices; here it means that the free list is empty.
    EXPECT_EQ(0xffffffffu, t.m_FreeEntries);
    EXPECT_EQ(0u, t.Size());
    EXPECT_EQ(0u, t.Capacity());
    EXPECT_TRUE(t.Empty());
    // Get works on a table without buckets and gives null, whereas Put and Erase assert there.
    EXPECT_EQ(nullptr, t.Get(7));
    EXPECT_TRUE(Walk(t).empty());
}

TEST(ContainersHashTable, EntriesHaveNaturalLayout)
{
    struct Value16
    {
        uint64_t m_A;
        uint64_t m_B;
    };
    // Key, value and a 4-byte link, padded to the alignment: 8 + 16 + 4 = 28 becomes 32, and 8 + 8
    // + 4 = 20 becomes 24. With 4-byte keys and values the 12 bytes need no padding.
    EXPECT_EQ(32u, sizeof(qeHashTable<uint64_t, Value16>::Entry));
    EXPECT_EQ(24u, sizeof(qeHashTable<uint64_t, void*>::Entry));
    EXPECT_EQ(12u, sizeof(qeHashTable<uint32_t, uint32_t>::Entry));
}

TEST(ContainersHashTable, PutGetOverwrite)
{
    Table64 t;
    // The bucket count comes first, the number of entries second. The two are independent, so
    // there may be more entries than buckets.
    t.SetCapacity(7, 10);
    EXPECT_EQ(7u, t.m_HashTableSize);
    EXPECT_EQ(10u, t.Capacity());
    t.Put(0xa6a0c9c608477507ull, 1);
    t.Put(2, 2);
    t.Put(9, 3); // same bucket as 2
    EXPECT_EQ(3u, t.Size());
    ASSERT_NE(nullptr, t.Get(0xa6a0c9c608477507ull));
    EXPECT_EQ(1u, *t.Get(0xa6a0c9c608477507ull));
    EXPECT_EQ(3u, *t.Get(9));
    // 16 % 7 is 2, the bucket of 2 and 9, so the lookup has to pass both entries before it can
    // answer null.
    EXPECT_EQ(nullptr, t.Get(16));

    // Overwriting replaces the value in the existing entry, so the size stays 3.
    t.Put(2, 20);
    EXPECT_EQ(3u, t.Size());
    EXPECT_EQ(20u, *t.Get(2));

    const Table64& ct = t;
    EXPECT_EQ(20u, *ct.Get(2));
}

// Keys of one bucket keep insertion order; buckets are walked in order.
TEST(ContainersHashTable, IterateOrderIsBucketThenInsertion)
{
    Table32 t;
    t.SetCapacity(10, 8);
    // With 10 buckets, key 10 falls into bucket 0, 3 into bucket 3, and 17, 7 and 27 all into
    // bucket 7 in that order. That gives the expected walk.
    const uint32_t keys[] = {17, 3, 7, 27, 10};
    for (uint32_t k : keys)
        t.Put(k, k * 2);
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{10, 20}, {3, 6}, {17, 34}, {7, 14}, {27, 54}};
    EXPECT_EQ(expected, Walk(t));

    Table32::Iterator it = t.GetIterator();
    std::vector<std::pair<uint32_t, uint32_t>> walked;
    while (it.Next())
        walked.push_back(std::make_pair(it.GetKey(), it.GetValue()));
    EXPECT_EQ(expected, walked);
    // An exhausted iterator keeps returning false.
    EXPECT_FALSE(it.Next());

    // Unlinking from the middle, the head and the tail keeps the others in order.
    t.Erase(7);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{10, 20}, {3, 6}, {17, 34}, {27, 54}}), Walk(t));
    // 17 heads the chain of bucket 7, so the bucket itself must now point to 27. Key 37 then joins
    // behind 27 at the tail.
    t.Erase(17);
    t.Put(37, 74);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{10, 20}, {3, 6}, {27, 54}, {37, 74}}), Walk(t));
}

// Erased entries are reused most recently erased first, after the never-used ones.
TEST(ContainersHashTable, EraseReuseOrder)
{
    Table64 t;
    t.SetCapacity(3, 4);
    t.Put(1, 1); // A
    t.Put(2, 2); // B
    // The address of a value identifies its entry, since entries do not move while the capacity
    // stays the same.
    uint32_t* a = t.Get(1);
    uint32_t* b = t.Get(2);
    t.Erase(1);
    t.Erase(2);
    EXPECT_EQ(0u, t.Size());
    t.Put(3, 3); // never-used entries first
    t.Put(4, 4);
    EXPECT_NE(a, t.Get(3));
    EXPECT_NE(b, t.Get(4));
    // Both never-used entries are taken now, so the free list serves: the entry of key 2, erased
    // last, comes first, and that of key 1 follows.
    t.Put(5, 5);
    EXPECT_EQ(b, t.Get(5));
    t.Put(6, 6);
    EXPECT_EQ(a, t.Get(6));
    EXPECT_TRUE(t.Full());
}

TEST(ContainersHashTable, ClearKeepsStorage)
{
    Table64 t;
    t.SetCapacity(5, 4);
    for (uint64_t k = 0; k < 4; ++k)
        t.Put(k, (uint32_t)k);
    // Puts one entry on the free list before Clear. Clear must empty that list and also rewind
    // m_EntriesNextUnused, or the same entry could be handed out twice.
    t.Erase(2);
    Table64::Entry* entries = t.m_Entries;
    t.Clear();
    EXPECT_EQ(0u, t.Size());
    EXPECT_EQ(4u, t.Capacity());
    EXPECT_EQ(entries, t.m_Entries);
    EXPECT_EQ(t.m_Entries, t.m_EntriesNextUnused);
    EXPECT_EQ(0xffffffffu, t.m_FreeEntries);
    EXPECT_EQ(nullptr, t.Get(1));
    // Four new keys fit, so the entry erased before Clear was not lost.
    for (uint64_t k = 10; k < 14; ++k)
        t.Put(k, 1);
    EXPECT_TRUE(t.Full());
}

TEST(ContainersHashTable, SetCapacityRehashesEverything)
{
    Table64 t;
    t.SetCapacity(3, 6);
    for (uint64_t k = 1; k <= 6; ++k)
        t.Put(k * 1000003, (uint32_t)k);
    t.Erase(3 * 1000003);
    // The bucket depends on the table size, so going from 3 to 11 buckets means placing each live
    // key anew. The erased key must not return, which leaves 5 of 6.
    t.SetCapacity(11, 20);
    EXPECT_EQ(11u, t.m_HashTableSize);
    EXPECT_EQ(20u, t.Capacity());
    EXPECT_EQ(5u, t.Size());
    for (uint64_t k = 1; k <= 6; ++k)
    {
        if (k == 3)
            EXPECT_EQ(nullptr, t.Get(k * 1000003));
        else
            EXPECT_EQ(k, *t.Get(k * 1000003));
    }
    // Same capacity, other bucket count: allowed.
    t.SetCapacity(2, 20);
    // Five keys share two buckets: fewer buckets lengthen the chains but lose nothing.
    EXPECT_EQ(2u, t.m_HashTableSize);
    EXPECT_EQ(5u, t.Size());
}

TEST(ContainersHashTable, OffsetCapacityPicksTwiceAsManyBuckets)
{
    struct Case
    {
        uint32_t m_Start;    // capacity before (0 = new table)
        uint32_t m_Offset;
        uint32_t m_Buckets;
        uint32_t m_Capacity;
    };
    // Buckets are twice the resulting capacity, not twice the offset: 14 + 7 = 21 entries give 42
    // buckets.
    const Case cases[] = {
        {0,     14,     28,     14},
        {0,     0x4000, 0x8000, 0x4000},
        {14,    7,      42,     21},
        {0,     1,      2,      1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Offset);
        Table64 t;
        if (c.m_Start)
        {
            // Key 5 goes in before the table grows, so the final Get shows that it was carried
            // over. A new table has no room yet and receives the key after the call.
            t.OffsetCapacity(c.m_Start);
            t.Put(5, 5);
        }
        t.OffsetCapacity(c.m_Offset);
        EXPECT_EQ(c.m_Buckets, t.m_HashTableSize);
        EXPECT_EQ(c.m_Capacity, t.Capacity());
        if (!c.m_Start)
            t.Put(5, 5);
        EXPECT_EQ(5u, *t.Get(5));
    }
}

// The bucket of a key is key % table size at the key's width, for every size
// and key, including the extremes.
TEST(ContainersHashTable, BucketIsKeyModuloTableSize)
{
    // The fixed seed repeats the same sizes and keys on every run.
    std::mt19937_64 rng(77);
    std::vector<uint32_t> sizes = {1, 2, 3, 7, 10, 11702, 71428, 0x8000, 0x7fffffffu, 0x80000000u, 0xfffffffeu};
    // The + 1 keeps the random sizes between 1 and 0xfffffffe, as a remainder by zero is
    // undefined.
    for (int i = 0; i < 200; ++i)
        sizes.push_back((uint32_t)(rng() % 0xfffffffeu) + 1);
    for (int i = 0; i < 100; ++i)
        sizes.push_back((uint32_t)(rng() % 1000) + 1);
    for (uint32_t size : sizes)
    {
        // Remainder works from a reciprocal computed beforehand, which must belong to the same
        // size and key width.
        uint64_t r64[2];
        uint64_t r32[2];
        Table64::ComputeReciprocal(size, r64);
        Table32::ComputeReciprocal(size, r32);
        // Keys next to multiples of the size are where a rounding error would show: for size 7,
        // the keys 6, 7 and 8 must give 6, 0 and 1.
        std::vector<uint64_t> keys = {0, 1, size - 1ull, size, size + 1ull, (uint64_t)size * 12345, (uint64_t)size * 0xffffffffull,
                                      0xffffffffull, 0x100000000ull, 0x8000000000000000ull, ~0ull, ~0ull - 1};
        for (int i = 0; i < 300; ++i)
            keys.push_back(rng());
        for (uint64_t key : keys)
        {
            ASSERT_EQ((uint32_t)(key % size), Table64::Remainder(key, size, r64)) << size << " " << key;
            // The cast cuts the key to 32 bits before the modulo, so 0x100000000 is tested as key
            // 0 here.
            ASSERT_EQ((uint32_t)key % size, Table32::Remainder((uint32_t)key, size, r32)) << size << " " << key;
        }
    }

    // And a table uses it: keys land in bucket key % size.
    Table64 t;
    t.SetCapacity(13, 64);
    for (uint64_t k = 0; k < 64; ++k)
    {
        uint64_t key = rng();
        t.Put(key, (uint32_t)k);
        EXPECT_EQ(key % 13, t.Bucket(key));
        bool found = false;
        // Follows the chain by hand: the bucket holds the index of its first entry, m_Next leads
        // on, and INVALID_INDEX ends it.
        for (uint32_t i = t.m_Buckets[key % 13]; i != Table64::INVALID_INDEX; i = t.m_Entries[i].m_Next)
            found = found || t.m_Entries[i].m_Key == key;
        EXPECT_TRUE(found);
    }
}

TEST(ContainersHashTable, CallerMemory)
{
    typedef qeHashTable<uint64_t, uint64_t> Table;
    // 3 buckets take 12 bytes; the entries start at the next 8-byte boundary.
    EXPECT_EQ(16u + 4 * sizeof(Table::Entry), Table::StorageSize(3, 4));
    // An array of uint64_t supplies the 8-byte alignment the entries need. Entries take 24 bytes
    // here, so 16 + 96 = 112 bytes make 14 elements.
    uint64_t storage[(16 + 4 * sizeof(Table::Entry)) / 8];
    Table t(storage, 3, 4);
    EXPECT_EQ((uint32_t)Table::STATE_USER_ALLOCATED, t.m_State);
    EXPECT_EQ((void*)storage, (void*)t.m_Buckets);
    EXPECT_EQ((uint8_t*)storage + 16, (uint8_t*)t.m_Entries);
    // The storage was never initialized, so the constructor itself must mark each bucket as empty.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(0xffffffffu, t.m_Buckets[i]);
    for (uint64_t k = 0; k < 4; ++k)
        t.Put(k, k + 100);
    EXPECT_TRUE(t.Full());
    EXPECT_EQ(103u, *t.Get(3));
} // the destructor leaves the stack storage alone

// A long random mix of puts, overwrites and erases agrees with a reference map.
TEST(ContainersHashTable, AgreesWithReferenceMap)
{
    std::mt19937_64 rng(1234);
    Table64 t;
    std::unordered_map<uint64_t, uint32_t> reference;
    std::vector<uint64_t> keys;
    // About three quarters of the keys are below 97, so many coincide and overwrites and erases
    // hit often. The others spread over the full 64-bit range.
    for (int i = 0; i < 300; ++i)
        keys.push_back(rng() % 4 == 0 ? rng() : rng() % 97);
    for (int step = 0; step < 20000; ++step)
    {
        uint64_t key = keys[rng() % keys.size()];
        if (rng() % 3 == 0)
        {
            // Erase asserts on a missing key, so the reference decides whether it may be called.
            if (reference.count(key))
            {
                t.Erase(key);
                reference.erase(key);
            }
        }
        else
        {
            // The table starts without storage, so this also makes room for the first Put.
            if (t.Full()) // even an overwrite needs room
                t.OffsetCapacity(16);
            uint32_t value = (uint32_t)step;
            t.Put(key, value);
            reference[key] = value;
        }
        ASSERT_EQ(reference.size(), t.Size());
    }
    for (uint64_t key : keys)
    {
        uint32_t* v = t.Get(key);
        if (reference.count(key))
        {
            ASSERT_NE(nullptr, v);
            EXPECT_EQ(reference[key], *v);
        }
        else
        {
            EXPECT_EQ(nullptr, v);
        }
    }
    // Lookups would miss an entry that is linked twice or left over; comparing the number of
    // entries walked does not.
    EXPECT_EQ(reference.size(), Walk(t).size());
}

TEST(ContainersHashTable, PreconditionsAssert)
{
    struct Case
    {
        const char*           m_Text;
        std::function<void()> m_Statement;
    };
    static uint64_t storage[64];
    // The second row overwrites a key in a full table and still asserts. The two failing erases
    // differ: key 2 meets an empty bucket, while key 5 shares bucket 1 with key 1 and is missed
    // only at the end of the chain.
    const Case cases[] = {
        {"!Full()",                    [] { Table64 t; t.SetCapacity(1, 1); t.Put(1, 1); t.Put(2, 2); }},
        {"!Full()",                    [] { Table64 t; t.SetCapacity(1, 1); t.Put(1, 1); t.Put(1, 2); }},
        {"!Full()",                    [] { Table64 t; t.Put(1, 1); }},
        {"m_HashTableSize != 0",       [] { Table64 t; t.Erase(1); }},
        {"entry_ptr != INVALID_INDEX", [] { Table64 t; t.SetCapacity(4, 4); t.Put(1, 1); t.Erase(2); }},
        {"false && \"Key not found (erase)\"", [] { Table64 t; t.SetCapacity(4, 4); t.Put(1, 1); t.Erase(5); }},
        {"table_size > 0",             [] { Table64 t; t.SetCapacity(0, 4); }},
        {"table_size < MAX_SIZE",      [] { Table64 t; t.SetCapacity(0xffffffffu, 4); }},
        {"capacity < MAX_SIZE",        [] { Table64 t; t.SetCapacity(4, 0xffffffffu); }},
        {"capacity >= Capacity()",     [] { Table64 t; t.SetCapacity(4, 4); t.SetCapacity(4, 3); }},
        {"(m_State & STATE_USER_ALLOCATED) == 0", [] { Table64 t(storage, 4, 4); t.SetCapacity(4, 8); }},
        {"table_size < MAX_SIZE",      [] { Table64 t(storage, 0xffffffffu, 4); }},
        {"capacity < MAX_SIZE",        [] { Table64 t(storage, 4, 0xffffffffu); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Text);
        QE_EXPECT_ASSERT(c.m_Statement(), c.m_Text);
    }
}
