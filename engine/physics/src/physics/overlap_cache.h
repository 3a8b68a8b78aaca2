#pragma once
// The trigger overlap cache, one per world: it turns the overlaps a world
// finds in each step into one entered callback when a pair is first found and
// one exited callback when it is no longer found. Every object that has
// overlapped keeps an entry with a fixed-size array of the objects it
// overlaps; a pair is recorded on both sides or on neither, with the same
// contact count on both. Main thread only.
#include <qesdk/physics/physics.h>
#include <qesdk/ylib/hashtable.h>

namespace qePhysics
{
    struct Overlap
    {
        void*    m_Object;     // the other object
        uint32_t m_Count;      // times the pair was found since the last reset
    };

    struct OverlapEntry
    {
        void*    m_Object;        // the object's handle (the table holds it mixed)
        void*    m_UserData;      // the object's user data when the entry was made
        Overlap* m_Overlaps;      // room for exactly the cache's per-object capacity
        uint32_t m_OverlapCount;
        uint16_t m_Group;         // the object's group when the entry was made
    };

    struct OverlapCache
    {
        qeHashTable<uint64_t, OverlapEntry> m_OverlapTable;   // OverlapCacheKey(object) -> entry
        uint32_t                            m_OverlapCapacity;
    };

    static const uint32_t OVERLAP_CACHE_BUCKETS = 96;
    static const uint32_t OVERLAP_CACHE_ENTRIES = 128;
    static const uint32_t OVERLAP_CACHE_GROWTH  = 16;

    void OverlapCacheInit(OverlapCache* cache, uint32_t capacity);            // empty, 96 buckets and 128 entries
    void OverlapCacheReset(OverlapCache* cache);                              // every contact count to 0 (start of a trigger pass)
    void OverlapCacheAdd(OverlapCache* cache, const TriggerEnterEvent& event); // one finding of the pair; enter callback when new
    void OverlapCachePrune(OverlapCache* cache, const TriggerExitEvent& event);// exit callback and forget for pairs not found since the reset
    void OverlapCacheRemove(OverlapCache* cache, void* object);              // forgets an object and its pairs, no callbacks
    void OverlapCacheDestroy(OverlapCache* cache);
    uint64_t OverlapCacheKey(void* object);                                  // the table key of an object's handle                           // frees the table and every entry's overlaps
}
