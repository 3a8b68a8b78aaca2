#pragma once
// qeHashTable<KEY, T>: a chained hash table over a fixed store of entries.
//
// Keys are integers that already are hashes (string hashes or addresses), so
// the key itself picks the bucket: bucket = key % m_HashTableSize at the key's
// width (as an unsigned number), with no further mixing. The remainder is
// computed from a reciprocal kept beside the table size, which gives the
// exact remainder for every key and size without a division per lookup. Chains are singly linked through entry
// indices and keep insertion order. The table never grows by itself: Put on a
// full table is an assertion, so owners test Full() and call SetCapacity or
// OffsetCapacity first. Values are moved by byte copies (plain records only);
// pointers returned by Get are invalidated by any capacity change.
#include <stdint.h>
#include <stddef.h>
#include <type_traits>
#include <string.h>
#include <stdlib.h>
#include <qesdk/ylib/assert.h>

template <typename KEY, typename T>
class qeHashTable
{
public:
    enum
    {
        STATE_DEFAULT        = 0,
        STATE_USER_ALLOCATED = 1,   // buckets and entries belong to the caller
    };
    static const uint32_t MAX_SIZE = 0xffffffff;       // table size and capacity stay below it
    static const uint32_t INVALID_INDEX = 0xffffffff;  // ends a chain; empty bucket; empty free list

    struct Entry
    {
        KEY      m_Key;
        T        m_Value;
        uint32_t m_Next;   // next entry of the bucket chain, or of the free list
    };

    uint32_t* m_Buckets;            // m_HashTableSize chain heads
    uint32_t  m_HashTableSize;      // bucket count; 0 until the first capacity change
    Entry*    m_Entries;            // start of the entry store
    Entry*    m_EntriesNextUnused;  // first never-used entry
    Entry*    m_EntriesEnd;         // end of the entry store
    uint32_t  m_FreeEntries;        // head of the erased-entry list
    uint32_t  m_Count;              // live entries
    uint16_t  m_State;              // STATE_USER_ALLOCATED
    uint64_t  m_BucketReciprocal[2];// ceil(2^N / m_HashTableSize), low word first (N = 64 or 128 by key width)

    // Construction and storage
    constexpr qeHashTable()                                               // empty: no buckets, no entries
    : m_Buckets(0), m_HashTableSize(0), m_Entries(0), m_EntriesNextUnused(0), m_EntriesEnd(0)
    , m_FreeEntries(INVALID_INDEX), m_Count(0), m_State(STATE_DEFAULT), m_BucketReciprocal{0, 0} {}
    qeHashTable(void* user_allocated, uint32_t table_size, uint32_t capacity); // over caller memory (see StorageSize)
    ~qeHashTable();                                                       // frees the storage unless user-allocated
    static size_t StorageSize(uint32_t table_size, uint32_t capacity);    // bytes the caller-memory constructor uses
    void SetCapacity(uint32_t table_size, uint32_t capacity);             // allocates, or rehashes into new storage
    void OffsetCapacity(uint32_t increment);                              // capacity + increment, twice as many buckets
    void Swap(qeHashTable<KEY, T>& other);                                // exchanges all fields

    // Counts
    // Bucket arithmetic
    uint32_t Bucket(KEY key) const;                                       // key % m_HashTableSize (table size > 0)
    static void     ComputeReciprocal(uint32_t table_size, uint64_t reciprocal[2]); // the divisor data of a table size
    static uint32_t Remainder(KEY key, uint32_t table_size, const uint64_t reciprocal[2]); // key % table_size from it
    uint32_t Size() const       { return m_Count; }
    uint32_t Capacity() const   { return (uint32_t)(m_EntriesEnd - m_Entries); }
    bool     Full() const       { return m_Count == Capacity(); }
    bool     Empty() const      { return m_Count == 0; }

    // Keys and values
    void     Put(KEY key, const T& value);                                // inserts, or overwrites the value of key
    T*       Get(KEY key);                                                // the value of key, or null
    const T* Get(KEY key) const;                                          // the value of key, or null
    void     Erase(KEY key);                                              // removes key (which must be present)
    void     Clear();                                                     // empties the table, keeps the storage

    // Walking: buckets in order, each chain from its head (insertion order).
    // The table must not change while it is walked.
    template <typename CONTEXT>
    void Iterate(void (*callback)(CONTEXT* context, const KEY* key, T* value), CONTEXT* context);

    struct Iterator
    {
        qeHashTable<KEY, T>* m_Table;
        uint32_t             m_Bucket;   // bucket of the current entry
        uint32_t             m_Entry;    // current entry, INVALID_INDEX before the first Next
        bool Next();                     // moves to the next entry; false past the last
        const KEY& GetKey() const   { return m_Table->m_Entries[m_Entry].m_Key; }
        T&         GetValue() const { return m_Table->m_Entries[m_Entry].m_Value; }
    };
    Iterator GetIterator();                                               // positioned before the first entry

private:
    typedef typename std::conditional<(sizeof(KEY) > 4), uint64_t, uint32_t>::type UnsignedKey;
    static size_t EntriesOffset(uint32_t table_size);
    void          SetTableSize(uint32_t table_size);
    Entry*        Allocate();           // an unused entry, never-used region first

    // Tables own heap storage; copying would free it twice.
    qeHashTable(const qeHashTable<KEY, T>&) = delete;
    qeHashTable<KEY, T>& operator=(const qeHashTable<KEY, T>&) = delete;
};

template <typename KEY, typename T>
size_t qeHashTable<KEY, T>::EntriesOffset(uint32_t table_size)
{
    // Entries start at the first 8-byte boundary after the buckets (or at the
    // entry's own alignment when that is stricter).
    size_t align = alignof(Entry) > 8 ? alignof(Entry) : 8;
    size_t offset = (size_t)table_size * sizeof(uint32_t);
    return (offset + align - 1) & ~(align - 1);
}

template <typename KEY, typename T>
size_t qeHashTable<KEY, T>::StorageSize(uint32_t table_size, uint32_t capacity)
{
    return EntriesOffset(table_size) + (size_t)capacity * sizeof(Entry);
}

template <typename KEY, typename T>
qeHashTable<KEY, T>::qeHashTable(void* user_allocated, uint32_t table_size, uint32_t capacity)
: m_Buckets(0), m_HashTableSize(0), m_Entries(0), m_EntriesNextUnused(0), m_EntriesEnd(0)
, m_FreeEntries(INVALID_INDEX), m_Count(0), m_State(STATE_USER_ALLOCATED), m_BucketReciprocal{0, 0}
{
    QE_ASSERT(table_size < MAX_SIZE);
    QE_ASSERT(capacity < MAX_SIZE);
    m_Buckets = (uint32_t*)user_allocated;
    SetTableSize(table_size);
    if (table_size > 0)
        memset(m_Buckets, 0xff, sizeof(uint32_t) * (size_t)table_size);
    m_Entries = (Entry*)((uint8_t*)user_allocated + EntriesOffset(table_size));
    m_EntriesNextUnused = m_Entries;
    m_EntriesEnd = m_Entries + capacity;
}

template <typename KEY, typename T>
qeHashTable<KEY, T>::~qeHashTable()
{
    if ((m_State & STATE_USER_ALLOCATED) == 0)
    {
        free(m_Buckets);
        free(m_Entries);
    }
}

template <typename KEY, typename T>
void qeHashTable<KEY, T>::Swap(qeHashTable<KEY, T>& other)
{
    uint32_t* buckets = m_Buckets;           m_Buckets = other.m_Buckets;                     other.m_Buckets = buckets;
    uint32_t table_size = m_HashTableSize;   m_HashTableSize = other.m_HashTableSize;         other.m_HashTableSize = table_size;
    Entry* entries = m_Entries;              m_Entries = other.m_Entries;                     other.m_Entries = entries;
    Entry* next_unused = m_EntriesNextUnused; m_EntriesNextUnused = other.m_EntriesNextUnused; other.m_EntriesNextUnused = next_unused;
    Entry* entries_end = m_EntriesEnd;       m_EntriesEnd = other.m_EntriesEnd;               other.m_EntriesEnd = entries_end;
    uint32_t free_entries = m_FreeEntries;   m_FreeEntries = other.m_FreeEntries;             other.m_FreeEntries = free_entries;
    uint32_t count = m_Count;                m_Count = other.m_Count;                         other.m_Count = count;
    uint16_t state = m_State;                m_State = other.m_State;                         other.m_State = state;
    for (int i = 0; i < 2; ++i)
    {
        uint64_t r = m_BucketReciprocal[i];  m_BucketReciprocal[i] = other.m_BucketReciprocal[i]; other.m_BucketReciprocal[i] = r;
    }
}

template <typename KEY, typename T>
void qeHashTable<KEY, T>::SetCapacity(uint32_t table_size, uint32_t capacity)
{
    QE_ASSERT(table_size > 0);
    QE_ASSERT(table_size < MAX_SIZE);
    QE_ASSERT(capacity < MAX_SIZE);
    QE_ASSERT((m_State & STATE_USER_ALLOCATED) == 0);
    QE_ASSERT(capacity >= Capacity());

    if (m_Entries == 0)
    {
        m_Buckets = (uint32_t*)malloc(sizeof(uint32_t) * (size_t)table_size);
        memset(m_Buckets, 0xff, sizeof(uint32_t) * (size_t)table_size);
        SetTableSize(table_size);
        // At least one entry's worth so that an empty store is still "a store".
        m_Entries = (Entry*)malloc(sizeof(Entry) * (size_t)(capacity > 0 ? capacity : 1));
        m_EntriesNextUnused = m_Entries;
        m_EntriesEnd = m_Entries + capacity;
        m_FreeEntries = INVALID_INDEX;
        m_Count = 0;
        return;
    }

    // Rebuild in iteration order, so every chain keeps its relative order.
    qeHashTable<KEY, T> rebuilt;
    rebuilt.SetCapacity(table_size, capacity);
    for (uint32_t b = 0; b < m_HashTableSize; ++b)
    {
        for (uint32_t i = m_Buckets[b]; i != INVALID_INDEX; i = m_Entries[i].m_Next)
            rebuilt.Put(m_Entries[i].m_Key, m_Entries[i].m_Value);
    }
    Swap(rebuilt); // the old storage leaves with `rebuilt`
}

template <typename KEY, typename T>
void qeHashTable<KEY, T>::OffsetCapacity(uint32_t increment)
{
    // Twice as many buckets as entries: a full table then has chains of half
    // an entry on average, so most lookups read one bucket and one entry.
    // Bucket heads are 4 bytes, small beside the entries they index.
    uint32_t capacity = Capacity() + increment;
    uint64_t table_size = (uint64_t)capacity * 2;
    if (table_size == 0)
        table_size = 1;
    if (table_size >= MAX_SIZE)
        table_size = MAX_SIZE - 1;
    SetCapacity((uint32_t)table_size, capacity);
}

template <typename KEY, typename T>
void qeHashTable<KEY, T>::ComputeReciprocal(uint32_t table_size, uint64_t reciprocal[2])
{
    // c = ceil(2^N / d) with N twice the key width; then for every key k of
    // that width, k % d = ((c * k mod 2^N) * d) >> N exactly. For d = 1 the
    // reciprocal wraps to 0 and the formula still gives 0.
    reciprocal[0] = 0;
    reciprocal[1] = 0;
    if (table_size == 0)
        return;
    if (sizeof(UnsignedKey) == 8)
    {
        unsigned __int128 c = (~(unsigned __int128)0) / table_size + 1;
        reciprocal[0] = (uint64_t)c;
        reciprocal[1] = (uint64_t)(c >> 64);
    }
    else
    {
        reciprocal[0] = UINT64_MAX / table_size + 1;
    }
}

template <typename KEY, typename T>
inline uint32_t qeHashTable<KEY, T>::Remainder(KEY key, uint32_t table_size, const uint64_t reciprocal[2])
{
    const uint64_t d = table_size;
    if (sizeof(UnsignedKey) == 8)
    {
        const uint64_t k = (uint64_t)key;
        // low = (c * k) mod 2^128
        unsigned __int128 low = (unsigned __int128)reciprocal[0] * k;
        low += (unsigned __int128)(reciprocal[1] * k) << 64;
        // (low * d) >> 128
        unsigned __int128 bottom = ((unsigned __int128)(uint64_t)low * d) >> 64;
        unsigned __int128 top = (unsigned __int128)(uint64_t)(low >> 64) * d;
        return (uint32_t)((bottom + top) >> 64);
    }
    else
    {
        const uint64_t low = reciprocal[0] * (uint64_t)(uint32_t)key;
        return (uint32_t)(((unsigned __int128)low * d) >> 64);
    }
}

template <typename KEY, typename T>
inline uint32_t qeHashTable<KEY, T>::Bucket(KEY key) const
{
    return Remainder(key, m_HashTableSize, m_BucketReciprocal);
}

template <typename KEY, typename T>
void qeHashTable<KEY, T>::SetTableSize(uint32_t table_size)
{
    m_HashTableSize = table_size;
    ComputeReciprocal(table_size, m_BucketReciprocal);
}

template <typename KEY, typename T>
typename qeHashTable<KEY, T>::Entry* qeHashTable<KEY, T>::Allocate()
{
    if (m_EntriesNextUnused < m_EntriesEnd)
        return m_EntriesNextUnused++;
    QE_ASSERT(m_FreeEntries != 0xffffffff && "No free entries in hashtable");
    Entry* entry = &m_Entries[m_FreeEntries];
    m_FreeEntries = entry->m_Next;
    return entry;
}

template <typename KEY, typename T>
void qeHashTable<KEY, T>::Put(KEY key, const T& value)
{
    QE_ASSERT(!Full());
    QE_ASSERT(m_HashTableSize != 0);

    uint32_t bucket = Bucket(key);
    uint32_t tail = INVALID_INDEX;
    for (uint32_t i = m_Buckets[bucket]; i != INVALID_INDEX; i = m_Entries[i].m_Next)
    {
        Entry* e = &m_Entries[i];
        if (e->m_Key == key)
        {
            memcpy((void*)&e->m_Value, (const void*)&value, sizeof(T));
            return;
        }
        tail = i;
    }

    Entry* entry = Allocate();
    entry->m_Key = key;
    memcpy((void*)&entry->m_Value, (const void*)&value, sizeof(T));
    entry->m_Next = INVALID_INDEX;
    uint32_t index = (uint32_t)(entry - m_Entries);
    if (tail == INVALID_INDEX)
        m_Buckets[bucket] = index;
    else
        m_Entries[tail].m_Next = index;
    ++m_Count;
}

template <typename KEY, typename T>
T* qeHashTable<KEY, T>::Get(KEY key)
{
    if (m_HashTableSize == 0)
        return 0;
    Entry* entries = m_Entries;
    uint32_t i = m_Buckets[Bucket(key)];
    while (i != INVALID_INDEX)
    {
        Entry* e = &entries[i];
        if (e->m_Key == key)
            return &e->m_Value;
        i = e->m_Next;
    }
    return 0;
}

template <typename KEY, typename T>
const T* qeHashTable<KEY, T>::Get(KEY key) const
{
    return const_cast<qeHashTable<KEY, T>*>(this)->Get(key);
}

template <typename KEY, typename T>
void qeHashTable<KEY, T>::Erase(KEY key)
{
    QE_ASSERT(m_HashTableSize != 0);
    uint32_t bucket = Bucket(key);
    uint32_t entry_ptr = m_Buckets[bucket];
    QE_ASSERT(entry_ptr != INVALID_INDEX);

    uint32_t prev = INVALID_INDEX;
    while (entry_ptr != INVALID_INDEX)
    {
        Entry* e = &m_Entries[entry_ptr];
        if (e->m_Key == key)
        {
            if (prev == INVALID_INDEX)
                m_Buckets[bucket] = e->m_Next;
            else
                m_Entries[prev].m_Next = e->m_Next;
            --m_Count;
            // Most recently erased first.
            e->m_Next = m_FreeEntries;
            m_FreeEntries = entry_ptr;
            return;
        }
        prev = entry_ptr;
        entry_ptr = e->m_Next;
    }
    QE_ASSERT(false && "Key not found (erase)");
}

template <typename KEY, typename T>
void qeHashTable<KEY, T>::Clear()
{
    if (m_HashTableSize > 0)
        memset(m_Buckets, 0xff, sizeof(uint32_t) * (size_t)m_HashTableSize);
    m_EntriesNextUnused = m_Entries;
    m_FreeEntries = INVALID_INDEX;
    m_Count = 0;
}

template <typename KEY, typename T>
template <typename CONTEXT>
void qeHashTable<KEY, T>::Iterate(void (*callback)(CONTEXT* context, const KEY* key, T* value), CONTEXT* context)
{
    for (uint32_t b = 0; b < m_HashTableSize; ++b)
    {
        for (uint32_t i = m_Buckets[b]; i != INVALID_INDEX; i = m_Entries[i].m_Next)
            callback(context, &m_Entries[i].m_Key, &m_Entries[i].m_Value);
    }
}

template <typename KEY, typename T>
typename qeHashTable<KEY, T>::Iterator qeHashTable<KEY, T>::GetIterator()
{
    Iterator it;
    it.m_Table = this;
    it.m_Bucket = 0;
    it.m_Entry = INVALID_INDEX;
    return it;
}

template <typename KEY, typename T>
bool qeHashTable<KEY, T>::Iterator::Next()
{
    qeHashTable<KEY, T>* t = m_Table;
    if (m_Entry != INVALID_INDEX)
    {
        m_Entry = t->m_Entries[m_Entry].m_Next;
        if (m_Entry != INVALID_INDEX)
            return true;
        ++m_Bucket;
    }
    for (; m_Bucket < t->m_HashTableSize; ++m_Bucket)
    {
        m_Entry = t->m_Buckets[m_Bucket];
        if (m_Entry != INVALID_INDEX)
            return true;
    }
    return false;
}
