#pragma once
// qeArray<T>: a dynamic array of plain records.
//
// The array never grows by itself: Push on a full array is an assertion, so
// owners test Full()/Remaining() and call SetCapacity/OffsetCapacity with a
// step of their own. Elements are moved by byte copies; no constructor or
// destructor ever runs inside the array. Storage comes from the process heap
// (malloc/free) unless it was supplied by the caller (user-allocated), in which
// case the array never frees or reallocates it.
#include <stdint.h>
#include <stddef.h>
#include <string.h>
#include <stdlib.h>
#include <qesdk/ylib/assert.h>

// Type-erased capacity change shared by every element type (array.cpp).
// Reallocates [*first, *back) to exactly `capacity` elements of `type_size`
// bytes, keeping the first min(size, capacity) elements.
void qeArraySetCapacityUntyped(uint32_t capacity, uint32_t type_size, uintptr_t* first, uintptr_t* last, uintptr_t* back);

template <typename T>
class qeArray
{
public:
    typedef T* Iterator;
    typedef const T* ConstIterator;

    T*       m_Front;               // first element; null while the capacity is 0
    T*       m_End;                 // one past the last element
    T*       m_Back;                // one past the end of the storage
    uint16_t m_UserAllocated : 1;   // the caller owns the storage

    // Construction and storage
    constexpr qeArray() : m_Front(0), m_End(0), m_Back(0), m_UserAllocated(0) {} // empty, owned, no storage
    qeArray(T* user_array, uint32_t size, uint32_t capacity);       // over a caller buffer (user-allocated)
    ~qeArray();                                                     // frees the storage unless user-allocated
    void Set(T* user_array, uint32_t size, uint32_t capacity, bool user_allocated); // frees owned storage, takes the buffer
    void SetCapacity(uint32_t capacity);                            // reallocates to exactly capacity elements
    void OffsetCapacity(int32_t offset);                            // SetCapacity(Capacity() + offset); the sum must stay in 0..4G-1
    bool GrowFor(uint32_t count, uint32_t min_capacity, uint32_t limit); // room for count more: at least doubles (from min_capacity); false past limit elements
    void SetSize(uint32_t size);                                    // moves the end; new elements are not initialised
    void EnsureSize(uint32_t size);                                 // capacity at least size (exactly, when raised), then SetSize
    void Swap(qeArray<T>& other);                                   // exchanges storage and flags

    // Counts
    uint32_t Size() const       { return (uint32_t)(m_End - m_Front); }
    uint32_t Capacity() const   { return (uint32_t)(m_Back - m_Front); }
    uint32_t Remaining() const  { return (uint32_t)(m_Back - m_End); }
    bool     Full() const       { return m_End == m_Back; }
    bool     Empty() const      { return m_End == m_Front; }

    // Element access
    T&       operator[](uint32_t i);                                // element i
    const T& operator[](uint32_t i) const;                          // element i
    T&       Front();                                               // first element
    const T& Front() const;                                         // first element
    T&       Back();                                                // last element
    const T& Back() const;                                          // last element
    T*       Begin()            { return m_Front; }                 // first element (may be null)
    T*       End()              { return m_End; }                   // one past the last element
    const T* Begin() const      { return m_Front; }
    const T* End() const        { return m_End; }
    T*       begin()            { return m_Front; }                 // range-for support
    T*       end()              { return m_End; }
    const T* begin() const      { return m_Front; }
    const T* end() const        { return m_End; }

    // Adding and removing
    void Push(const T& value);                                      // copies value behind the last element
    void PushArray(const T* values, uint32_t count);                // byte-copies count elements behind the last
    void Pop();                                                     // drops the last element
    T*   EraseSwap(uint32_t index);                                 // last element over index; returns position index
    T*   Erase(uint32_t index);                                     // later elements move down one (order kept); returns position index

    // Same signature as the shared routine; kept so callers can name it per type.
    static void SetCapacityUntyped(uint32_t capacity, uint32_t type_size, uintptr_t* first, uintptr_t* last, uintptr_t* back)
    {
        qeArraySetCapacityUntyped(capacity, type_size, first, last, back);
    }

private:
    // Arrays own heap storage; copying would free it twice.
    qeArray(const qeArray<T>&) = delete;
    qeArray<T>& operator=(const qeArray<T>&) = delete;
};

template <typename T>
qeArray<T>::qeArray(T* user_array, uint32_t size, uint32_t capacity)
: m_Front(0), m_End(0), m_Back(0), m_UserAllocated(0)
{
    QE_ASSERT(user_array != 0);
    QE_ASSERT(size <= capacity);
    m_Front = user_array;
    m_End = user_array + size;
    m_Back = user_array + capacity;
    m_UserAllocated = 1;
}

template <typename T>
qeArray<T>::~qeArray()
{
    if (!m_UserAllocated && m_Front)
        free(m_Front);
}

template <typename T>
void qeArray<T>::Set(T* user_array, uint32_t size, uint32_t capacity, bool user_allocated)
{
    QE_ASSERT(user_array != 0);
    QE_ASSERT(size <= capacity);
    if (!m_UserAllocated && m_Front)
        free(m_Front);
    m_Front = user_array;
    m_End = user_array + size;
    m_Back = user_array + capacity;
    m_UserAllocated = user_allocated ? 1 : 0;
}

template <typename T>
void qeArray<T>::SetCapacity(uint32_t capacity)
{
    QE_ASSERT(!m_UserAllocated && "SetCapacity is not allowed for user-allocated arrays");
    qeArraySetCapacityUntyped(capacity, (uint32_t)sizeof(T), (uintptr_t*)&m_Front, (uintptr_t*)&m_End, (uintptr_t*)&m_Back);
}

template <typename T>
void qeArray<T>::OffsetCapacity(int32_t offset)
{
    int64_t capacity = (int64_t)Capacity() + offset;
    QE_ASSERT(capacity >= 0 && capacity <= (int64_t)UINT32_MAX);
    SetCapacity((uint32_t)capacity);
}

// Appending piece by piece through GrowFor costs linear time in all: each
// growth at least doubles the capacity, so the bytes moved stay below twice
// the final size.
template <typename T>
bool qeArray<T>::GrowFor(uint32_t count, uint32_t min_capacity, uint32_t limit)
{
    uint64_t needed = (uint64_t)Size() + count;
    if (needed > limit)
        return false;
    if (needed <= Capacity())
        return true;
    uint64_t capacity = (uint64_t)Capacity() * 2;
    if (capacity < min_capacity)
        capacity = min_capacity;
    if (capacity < needed)
        capacity = needed;
    if (capacity > limit)
        capacity = limit;
    SetCapacity((uint32_t)capacity);
    return true;
}

template <typename T>
void qeArray<T>::SetSize(uint32_t size)
{
    QE_ASSERT(size <= Capacity());
    m_End = m_Front + size;
}

template <typename T>
void qeArray<T>::EnsureSize(uint32_t size)
{
    if (size > Capacity())
        SetCapacity(size);
    SetSize(size);
}

template <typename T>
void qeArray<T>::Swap(qeArray<T>& other)
{
    T* front = m_Front; m_Front = other.m_Front; other.m_Front = front;
    T* end = m_End;     m_End = other.m_End;     other.m_End = end;
    T* back = m_Back;   m_Back = other.m_Back;   other.m_Back = back;
    uint16_t user = m_UserAllocated;
    m_UserAllocated = other.m_UserAllocated;
    other.m_UserAllocated = user;
}

template <typename T>
T& qeArray<T>::operator[](uint32_t i)
{
    QE_ASSERT(i < Size());
    return m_Front[i];
}

template <typename T>
const T& qeArray<T>::operator[](uint32_t i) const
{
    QE_ASSERT(i < Size());
    return m_Front[i];
}

template <typename T>
T& qeArray<T>::Front()
{
    QE_ASSERT(Size() > 0);
    return m_Front[0];
}

template <typename T>
const T& qeArray<T>::Front() const
{
    QE_ASSERT(Size() > 0);
    return m_Front[0];
}

template <typename T>
T& qeArray<T>::Back()
{
    QE_ASSERT(Size() > 0);
    return m_End[-1];
}

template <typename T>
const T& qeArray<T>::Back() const
{
    QE_ASSERT(Size() > 0);
    return m_End[-1];
}

template <typename T>
void qeArray<T>::Push(const T& value)
{
    QE_ASSERT(Size() < Capacity());
    memcpy((void*)m_End, (const void*)&value, sizeof(T));
    ++m_End;
}

template <typename T>
void qeArray<T>::PushArray(const T* values, uint32_t count)
{
    QE_ASSERT((Size() + count) <= Capacity());
    if (count == 0)
        return;
    memcpy((void*)m_End, (const void*)values, sizeof(T) * (size_t)count);
    m_End += count;
}

template <typename T>
void qeArray<T>::Pop()
{
    QE_ASSERT(Size() > 0);
    --m_End;
}

template <typename T>
T* qeArray<T>::Erase(uint32_t index)
{
    QE_ASSERT(index < Size());
    T* position = m_Front + index;
    memmove((void*)position, (const void*)(position + 1), sizeof(T) * (Size() - index - 1));
    --m_End;
    return position;
}

template <typename T>
T* qeArray<T>::EraseSwap(uint32_t index)
{
    QE_ASSERT(index < Size());
    T* position = m_Front + index;
    --m_End;
    QE_ASSERT(m_End >= m_Front);
    if (position != m_End)
        memcpy((void*)position, (const void*)m_End, sizeof(T));
    return position;
}
