#pragma once
// qeObjectPool<T>: a dense array of plain records addressed through stable
// logical indices.
//
// The live objects stay packed at positions 0 .. Size() - 1 of m_Objects, so
// owners may walk that array directly. A logical index stays valid for the
// life of its object; positions change on every Free (the last object moves
// into the hole). Freed logical indices are reused last-freed first. The pool
// never grows by itself: callers test Full() before Alloc.
#include <stdint.h>
#include <string.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>

template <typename T>
class qeObjectPool
{
public:
    static const uint32_t INVALID_INDEX = 0xffffffff;

    struct Entry
    {
        uint32_t m_Physical;   // position in m_Objects; INVALID_INDEX while free
        uint32_t m_Next;       // next free logical index
    };

    qeArray<T>        m_Objects;     // live objects, packed
    qeArray<Entry>    m_Entries;     // one per logical index handed out so far
    qeArray<uint32_t> m_ToLogical;   // logical index of each position; size = capacity
    uint32_t          m_FirstFree;   // first free logical index

    constexpr qeObjectPool() : m_FirstFree(INVALID_INDEX) {}

    // Storage
    void SetCapacity(uint32_t capacity);           // raises the capacity of all three arrays
    void OffsetCapacity(uint32_t grow);            // SetCapacity(Capacity() + grow)

    // Objects
    uint32_t Alloc();                              // a logical index for a new object (bytes not cleared)
    void     Free(uint32_t logical, bool clear);   // removes an object; clear zeroes its bytes
    T&       Get(uint32_t logical);                // the object of a logical index
    const T& Get(uint32_t logical) const;          // the object of a logical index
    void     Set(uint32_t logical, const T& object); // copies object over the one of a logical index

    // Counts and the dense array
    uint32_t    Size() const        { return m_Objects.Size(); }
    uint32_t    Capacity() const    { return m_Objects.Capacity(); }
    bool        Full() const        { return m_Objects.Full(); }
    qeArray<T>& GetRawObjects()     { return m_Objects; }
};

template <typename T>
void qeObjectPool<T>::SetCapacity(uint32_t capacity)
{
    QE_ASSERT(capacity >= m_Objects.Capacity());
    m_Entries.SetCapacity(capacity);
    m_Objects.SetCapacity(capacity);
    m_ToLogical.SetCapacity(capacity);
    m_ToLogical.SetSize(capacity);
}

template <typename T>
void qeObjectPool<T>::OffsetCapacity(uint32_t grow)
{
    QE_ASSERT(grow > 0);
    SetCapacity(m_Objects.Capacity() + grow);
}

template <typename T>
uint32_t qeObjectPool<T>::Alloc()
{
    uint32_t p = m_Objects.Size();
    m_Objects.SetSize(p + 1);

    uint32_t logical;
    if (m_FirstFree != INVALID_INDEX)
    {
        logical = m_FirstFree;
        m_FirstFree = m_Entries[logical].m_Next;
    }
    else
    {
        // No free index: every logical index handed out is live, so there are
        // exactly p entries and the new one is p.
        m_Entries.SetSize(p + 1);
        logical = p;
    }
    Entry* e = &m_Entries[logical];
    e->m_Next = INVALID_INDEX;
    e->m_Physical = p;
    m_ToLogical[p] = logical;
    return logical;
}

template <typename T>
void qeObjectPool<T>::Free(uint32_t logical, bool clear)
{
    Entry* e = &m_Entries[logical];
    uint32_t size = m_Objects.Size();
    QE_ASSERT(e->m_Physical < size);

    uint32_t physical = e->m_Physical;
    if (clear)
        memset((void*)&m_Objects[physical], 0, sizeof(T));

    uint32_t last_logical = m_ToLogical[size - 1];
    m_Entries[last_logical].m_Physical = physical;
    m_ToLogical[physical] = last_logical;
    m_Objects.EraseSwap(physical);
    // The vacated last position is what the next Alloc hands out: with clear
    // set it must not keep a copy of the object that moved out of it.
    if (clear)
        memset((void*)m_Objects.End(), 0, sizeof(T));

    e->m_Next = m_FirstFree;
    e->m_Physical = INVALID_INDEX;
    m_FirstFree = logical;
}

template <typename T>
T& qeObjectPool<T>::Get(uint32_t logical)
{
    return m_Objects[m_Entries[logical].m_Physical];
}

template <typename T>
const T& qeObjectPool<T>::Get(uint32_t logical) const
{
    return m_Objects[m_Entries[logical].m_Physical];
}

template <typename T>
void qeObjectPool<T>::Set(uint32_t logical, const T& object)
{
    memcpy((void*)&Get(logical), (const void*)&object, sizeof(T));
}
