#pragma once
// qeOpaqueHandleContainer<T>: a slot table that hands out versioned 32-bit
// handles for pointers to T.
//
// A handle is slot | version << 16. One version counter serves the whole
// container and runs 1 .. 0xFFFE, so a handle is never 0 and never
// INVALID_OPAQUE_HANDLE, and a slot reused by a later Put answers a new
// version: stale handles find nothing. Slots grow only through Allocate, at
// most 0xFFFF in all; callers test Full() before Put.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <qesdk/ylib/assert.h>

typedef uint32_t HOpaqueHandle;
static const HOpaqueHandle INVALID_OPAQUE_HANDLE = 0xFFFFFFFF;

template <typename T>
class qeOpaqueHandleContainer
{
public:
    T**       m_Objects;    // one pointer per slot; null = free
    uint16_t* m_Versions;   // version of each slot's handle
    uint32_t  m_Capacity;   // slot count, at most 0xFFFF
    uint16_t  m_Version;    // last version handed out

    constexpr qeOpaqueHandleContainer() : m_Objects(0), m_Versions(0), m_Capacity(0), m_Version(0) {}
    ~qeOpaqueHandleContainer() { free(m_Objects); free(m_Versions); }

    // Storage
    bool Allocate(uint32_t grow);                 // grow more zeroed slots; false when memory ran out

    // Handles
    HOpaqueHandle Put(T* object);                 // stores in the lowest free slot, returns its handle
    T*            Get(HOpaqueHandle handle);      // the object, or null (0, invalid, free slot, stale version)
    T*            GetByIndex(uint32_t index);     // the pointer in a slot (may be null)
    HOpaqueHandle GetHandle(uint32_t index);      // slot | version << 16 of a slot
    void          Release(HOpaqueHandle handle);  // empties the slot of a live handle; others change nothing

    // Counts
    bool     Full() const;                        // no free slot left
    uint32_t Capacity() const { return m_Capacity; }

    // Walking: slots 0 .. capacity - 1, skipping free slots.
    struct Iterator
    {
        qeOpaqueHandleContainer<T>* m_Container;
        uint32_t                    m_Index;      // current slot; one past it before the first Next
        bool          Next();                     // moves to the next live slot; false past the last
        T*            GetValue() const  { return m_Container->m_Objects[m_Index]; }
        HOpaqueHandle GetHandle() const { return m_Container->GetHandle(m_Index); }
    };
    Iterator GetIterator();                       // positioned before the first slot

private:
    qeOpaqueHandleContainer(const qeOpaqueHandleContainer<T>&) = delete;
    qeOpaqueHandleContainer<T>& operator=(const qeOpaqueHandleContainer<T>&) = delete;
};

template <typename T>
bool qeOpaqueHandleContainer<T>::Allocate(uint32_t grow)
{
    uint32_t new_capacity = m_Capacity + grow;
    QE_ASSERT(new_capacity <= 0xFFFF);
    if (new_capacity == m_Capacity)
        return true;

    // Each array is taken over as soon as it is obtained, so a failure of the
    // second leaves a consistent container of the old capacity.
    T** objects = (T**)realloc((void*)m_Objects, sizeof(T*) * (size_t)new_capacity);
    if (objects == 0)
        return false;
    m_Objects = objects;
    uint16_t* versions = (uint16_t*)realloc(m_Versions, sizeof(uint16_t) * (size_t)new_capacity);
    if (versions == 0)
        return false;
    m_Versions = versions;

    memset((void*)(m_Objects + m_Capacity), 0, sizeof(T*) * (size_t)grow);
    memset(m_Versions + m_Capacity, 0, sizeof(uint16_t) * (size_t)grow);
    m_Capacity = new_capacity;
    return true;
}

template <typename T>
HOpaqueHandle qeOpaqueHandleContainer<T>::Put(T* object)
{
    uint32_t index = INVALID_OPAQUE_HANDLE;
    for (uint32_t i = 0; i < m_Capacity; ++i)
    {
        if (m_Objects[i] == 0)
        {
            index = i;
            break;
        }
    }
    QE_ASSERT(index != INVALID_OPAQUE_HANDLE);

    uint16_t previous = m_Version;
    m_Version = (previous == 0xFFFF || previous == 0xFFFE) ? 1 : (uint16_t)(previous + 1);
    m_Versions[index] = m_Version;
    m_Objects[index] = object;
    HOpaqueHandle new_handle = index | ((uint32_t)m_Version << 16);
    QE_ASSERT(new_handle != INVALID_OPAQUE_HANDLE);
    return new_handle;
}

template <typename T>
T* qeOpaqueHandleContainer<T>::Get(HOpaqueHandle handle)
{
    if (handle == 0 || handle == INVALID_OPAQUE_HANDLE)
        return 0;
    uint32_t index = handle & 0xFFFF;
    QE_ASSERT(index < m_Capacity);
    uint16_t version = (uint16_t)(handle >> 16);
    T* object = m_Objects[index];
    if (object == 0 || m_Versions[index] != version)
        return 0;
    return object;
}

template <typename T>
T* qeOpaqueHandleContainer<T>::GetByIndex(uint32_t index)
{
    QE_ASSERT(index < m_Capacity);
    return m_Objects[index];
}

template <typename T>
HOpaqueHandle qeOpaqueHandleContainer<T>::GetHandle(uint32_t index)
{
    QE_ASSERT(index < m_Capacity);
    return index | ((uint32_t)m_Versions[index] << 16);
}

template <typename T>
void qeOpaqueHandleContainer<T>::Release(HOpaqueHandle handle)
{
    if (Get(handle) == 0)
        return;
    uint32_t index = handle & 0xFFFF;
    m_Objects[index] = 0;
    m_Versions[index] = 0;
}

template <typename T>
bool qeOpaqueHandleContainer<T>::Full() const
{
    for (uint32_t i = 0; i < m_Capacity; ++i)
    {
        if (m_Objects[i] == 0)
            return false;
    }
    return true;
}

template <typename T>
typename qeOpaqueHandleContainer<T>::Iterator qeOpaqueHandleContainer<T>::GetIterator()
{
    Iterator it;
    it.m_Container = this;
    it.m_Index = 0xFFFFFFFF;
    return it;
}

template <typename T>
bool qeOpaqueHandleContainer<T>::Iterator::Next()
{
    uint32_t capacity = m_Container->m_Capacity;
    uint32_t i = m_Index + 1; // wraps to 0 before the first call
    while (i < capacity && m_Container->m_Objects[i] == 0)
        ++i;
    m_Index = i < capacity ? i : capacity;
    return i < capacity;
}
