// The trigger overlap cache.
#include "overlap_cache.h"

#include <qesdk/ylib/log.h>

#include <stdlib.h>

namespace qePhysics
{
    static const char* const CAPACITY_REACHED = "Trigger overlap capacity reached, overlap will not be stored for enter/exit callbacks.";

    // Collision objects come from allocators that space them by powers of
    // two, and the table takes the key modulo its bucket count: mix the low
    // bits first. Each step is invertible, so keys stay unique. (Inlined
    // below: the exported function may not be, in a shared library.)
    static inline uint64_t Key(void* object)
    {
        uint64_t k = (uint64_t)(uintptr_t)object;
        k ^= k >> 29;
        k *= 0xBF58476D1CE4E5B9ull;
        k ^= k >> 32;
        return k;
    }

    uint64_t OverlapCacheKey(void* object)
    {
        return Key(object);
    }

    // The overlap of `object` in the entry, or null.
    static inline Overlap* FindOverlapOf(const OverlapEntry* entry, void* object)
    {
        Overlap* end = entry->m_Overlaps + entry->m_OverlapCount;
        for (Overlap* o = entry->m_Overlaps; o != end; ++o)
        {
            if (o->m_Object == object)
                return o;
        }
        return 0;
    }

    typedef qeHashTable<uint64_t, OverlapEntry> OverlapTable;

    // The entry of `key` in the chain from entry index `i`, or null.
    static inline OverlapEntry* FindInChain(OverlapTable& table, uint32_t i, uint64_t key)
    {
        while (i != OverlapTable::INVALID_INDEX)
        {
            OverlapTable::Entry* e = &table.m_Entries[i];
            if (e->m_Key == key)
                return &e->m_Value;
            i = e->m_Next;
        }
        return 0;
    }

    // The entries of two objects (null when absent), as two Gets would find
    // them, but with each step of the two lookups issued together so that
    // their cache misses overlap; their overlap arrays, read next, are
    // fetched ahead.
    static inline void FindEntries(OverlapTable& table, uint64_t key_a, uint64_t key_b, OverlapEntry** out_a,
                                   OverlapEntry** out_b)
    {
        if (table.m_HashTableSize == 0)
            return;
        uint32_t head_a = table.m_Buckets[table.Bucket(key_a)];
        uint32_t head_b = table.m_Buckets[table.Bucket(key_b)];
        OverlapEntry* a = FindInChain(table, head_a, key_a);
        OverlapEntry* b = FindInChain(table, head_b, key_b);
        if (a)
            __builtin_prefetch(a->m_Overlaps);
        if (b)
            __builtin_prefetch(b->m_Overlaps);
        *out_a = a;
        *out_b = b;
    }

    // Order is not kept: the last overlap moves into the freed slot.
    static void RemoveOverlapAt(OverlapEntry* entry, uint32_t index)
    {
        entry->m_Overlaps[index] = entry->m_Overlaps[entry->m_OverlapCount - 1];
        --entry->m_OverlapCount;
    }

    static void RemoveOverlap(OverlapEntry* entry, void* object)
    {
        if (Overlap* overlap = FindOverlapOf(entry, object))
            RemoveOverlapAt(entry, (uint32_t)(overlap - entry->m_Overlaps));
    }

    // Records a finding on one side that already has an entry. False when the
    // pair is new there and the side has no room left.
    static bool AddToEntry(OverlapCache* cache, OverlapEntry* entry, void* other, bool* known)
    {
        Overlap* overlap = FindOverlapOf(entry, other);
        if (overlap)
        {
            ++overlap->m_Count;
            *known = true;
            return true;
        }
        if (entry->m_OverlapCount >= cache->m_OverlapCapacity)
        {
            qeLogError("%s", CAPACITY_REACHED);
            return false;
        }
        entry->m_Overlaps[entry->m_OverlapCount].m_Object = other;
        entry->m_Overlaps[entry->m_OverlapCount].m_Count = 1;
        ++entry->m_OverlapCount;
        return true;
    }

    // A new entry holding one overlap (none with a capacity of 0). False when
    // memory runs out.
    static bool NewEntry(OverlapCache* cache, void* object, void* user_data, uint16_t group, void* other)
    {
        qeHashTable<uint64_t, OverlapEntry>& table = cache->m_OverlapTable;
        uint32_t capacity = table.Capacity();
        if (table.Size() > capacity * 3 / 4)
            table.SetCapacity((3 * capacity + 48) / 4, capacity + OVERLAP_CACHE_GROWTH);

        OverlapEntry entry;
        entry.m_Object = object;
        entry.m_UserData = user_data;
        entry.m_Group = group;
        entry.m_OverlapCount = 0;
        // At least one slot so that a capacity of 0 still has an array to free.
        uint32_t slots = cache->m_OverlapCapacity > 0 ? cache->m_OverlapCapacity : 1;
        entry.m_Overlaps = (Overlap*)malloc(sizeof(Overlap) * slots);
        if (!entry.m_Overlaps)
        {
            qeLogError("Out of memory for the trigger overlaps of an object.");
            return false;
        }
        if (cache->m_OverlapCapacity > 0)
        {
            entry.m_Overlaps[0].m_Object = other;
            entry.m_Overlaps[0].m_Count = 1;
            entry.m_OverlapCount = 1;
        }
        else
        {
            qeLogError("%s", CAPACITY_REACHED);
        }
        table.Put(Key(object), entry);
        return true;
    }

    void OverlapCacheInit(OverlapCache* cache, uint32_t capacity)
    {
        cache->m_OverlapTable.Clear();
        if (cache->m_OverlapTable.Capacity() == 0)
            cache->m_OverlapTable.SetCapacity(OVERLAP_CACHE_BUCKETS, OVERLAP_CACHE_ENTRIES);
        cache->m_OverlapCapacity = capacity;
    }

    void OverlapCacheReset(OverlapCache* cache)
    {
        // The entry store in memory order rather than the table's chains:
        // the order does not matter here, and erased entries hold no
        // overlaps (OverlapCacheRemove empties them first).
        qeHashTable<uint64_t, OverlapEntry>& table = cache->m_OverlapTable;
        for (qeHashTable<uint64_t, OverlapEntry>::Entry* e = table.m_Entries; e != table.m_EntriesNextUnused; ++e)
        {
            OverlapEntry& entry = e->m_Value;
            for (uint32_t i = 0; i < entry.m_OverlapCount; ++i)
                entry.m_Overlaps[i].m_Count = 0;
        }
    }

    void OverlapCacheAdd(OverlapCache* cache, const TriggerEnterEvent& event)
    {
        void* a = event.m_ObjectA;
        void* b = event.m_ObjectB;
        if (a == b)
            return;
        qeHashTable<uint64_t, OverlapEntry>& table = cache->m_OverlapTable;
        OverlapEntry* entry_a = 0;
        OverlapEntry* entry_b = 0;
        FindEntries(table, Key(a), Key(b), &entry_a, &entry_b);
        bool known = false;
        bool new_on_a = false;
        if (entry_a)
        {
            bool known_a = false;
            if (!AddToEntry(cache, entry_a, b, &known_a))
                return;
            new_on_a = !known_a;
            known = known_a;
        }
        if (entry_b)
        {
            bool known_b = false;
            if (!AddToEntry(cache, entry_b, a, &known_b))
            {
                // Neither side keeps a pair the other could not take.
                if (entry_a && new_on_a)
                    RemoveOverlap(entry_a, b);
                return;
            }
            known = known || known_b;
        }
        // Entries that hold the pair make it real; with no room for any
        // overlap (capacity 0) nothing is recorded and nothing is reported.
        if (!entry_a && !NewEntry(cache, a, event.m_UserDataA, event.m_GroupA, b))
            return;
        if (!entry_b && !NewEntry(cache, b, event.m_UserDataB, event.m_GroupB, a))
            return;
        if (known || cache->m_OverlapCapacity == 0 || !event.m_TriggerEnteredCallback)
            return;
        TriggerOverlap overlap;
        overlap.m_UserDataA = event.m_UserDataA;
        overlap.m_UserDataB = event.m_UserDataB;
        overlap.m_GroupA = event.m_GroupA;
        overlap.m_GroupB = event.m_GroupB;
        event.m_TriggerEnteredCallback(overlap, event.m_TriggerEnteredUserData);
    }

    void OverlapCachePrune(OverlapCache* cache, const TriggerExitEvent& event)
    {
        qeHashTable<uint64_t, OverlapEntry>& table = cache->m_OverlapTable;
        // Only overlap arrays change below, never the table itself, so the
        // walk stays valid.
        qeHashTable<uint64_t, OverlapEntry>::Iterator it = table.GetIterator();
        while (it.Next())
        {
            OverlapEntry& x = it.GetValue();
            void* x_object = x.m_Object;
            uint32_t i = 0;
            while (i < x.m_OverlapCount)
            {
                if (x.m_Overlaps[i].m_Count != 0)
                {
                    ++i;
                    continue;
                }
                OverlapEntry* y = table.Get(Key(x.m_Overlaps[i].m_Object));
                if (y)
                {
                    if (event.m_TriggerExitedCallback)
                    {
                        TriggerOverlap overlap;
                        overlap.m_UserDataA = x.m_UserData;
                        overlap.m_UserDataB = y->m_UserData;
                        overlap.m_GroupA = x.m_Group;
                        overlap.m_GroupB = y->m_Group;
                        event.m_TriggerExitedCallback(overlap, event.m_TriggerExitedUserData);
                    }
                    RemoveOverlap(y, x_object);
                }
                RemoveOverlapAt(&x, i);   // the moved overlap is examined next
            }
        }
    }

    void OverlapCacheRemove(OverlapCache* cache, void* object)
    {
        qeHashTable<uint64_t, OverlapEntry>& table = cache->m_OverlapTable;
        if (table.Capacity() == 0)
            return;
        OverlapEntry* entry = table.Get(Key(object));
        if (!entry)
            return;
        for (uint32_t i = 0; i < entry->m_OverlapCount; ++i)
        {
            OverlapEntry* other = table.Get(Key(entry->m_Overlaps[i].m_Object));
            if (other)
                RemoveOverlap(other, object);
        }
        free(entry->m_Overlaps);
        entry->m_Overlaps = 0;
        entry->m_OverlapCount = 0;
        table.Erase(Key(object));
    }

    void OverlapCacheDestroy(OverlapCache* cache)
    {
        qeHashTable<uint64_t, OverlapEntry>::Iterator it = cache->m_OverlapTable.GetIterator();
        while (it.Next())
            free(it.GetValue().m_Overlaps);
        qeHashTable<uint64_t, OverlapEntry> empty;
        cache->m_OverlapTable.Swap(empty);
    }
}
