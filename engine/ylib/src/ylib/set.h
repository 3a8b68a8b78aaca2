#pragma once
// qeSet<T>: a sorted array of distinct values with a fixed capacity.
//
// Lookups are binary searches; Add and Remove shift the tail by one place, so
// the set suits small collections of small keys (the u16 indices of a timer
// world, for instance) that are looked up far more often than changed. The set
// never grows by itself: owners test Full() before Add and raise the capacity
// with SetCapacity in steps of their own.
//
// T must be a plain value type with operator<; equality is "neither is less".
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <qesdk/ylib/assert.h>

template <typename T>
class qeSet
{
public:
    T*       m_Items;      // m_Capacity slots; m_Items[0 .. m_Count - 1] ascending
    uint32_t m_Count;
    uint32_t m_Capacity;

    constexpr qeSet() : m_Items(0), m_Count(0), m_Capacity(0) {}
    ~qeSet() { free(m_Items); }

    // Storage
    void SetCapacity(uint32_t capacity);          // reallocates; a count above capacity is cut to it

    // Values
    bool Add(T value);                            // false when already present; asserts "!Full()" otherwise
    bool Remove(T value);                         // false when absent
    bool Contains(T value) const;                 // binary search
    void Clear()                { m_Count = 0; }  // removes every value; keeps the storage

    // Access in ascending order
    T        Get(uint32_t i) const;               // the i-th smallest value; asserts "i < Size()"
    const T* Begin() const      { return m_Items; }
    const T* End() const        { return m_Items + m_Count; }
    uint32_t Size() const       { return m_Count; }
    uint32_t Capacity() const   { return m_Capacity; }
    bool     Full() const       { return m_Count == m_Capacity; }
    bool     Empty() const      { return m_Count == 0; }

private:
    uint32_t LowerBound(T value) const;           // first position whose item is not less than value

    qeSet(const qeSet<T>&) = delete;
    qeSet<T>& operator=(const qeSet<T>&) = delete;
};

template <typename T>
void qeSet<T>::SetCapacity(uint32_t capacity)
{
    if (capacity == m_Capacity)
        return;
    T* items = 0;
    if (capacity > 0)
    {
        items = (T*)malloc(sizeof(T) * (size_t)capacity);
        QE_ASSERT(items != 0 && "SetCapacity could not allocate memory");
    }
    uint32_t kept = m_Count < capacity ? m_Count : capacity;
    if (kept > 0)
        memcpy((void*)items, (const void*)m_Items, sizeof(T) * (size_t)kept);
    free(m_Items);
    m_Items = items;
    m_Count = kept;
    m_Capacity = capacity;
}

template <typename T>
uint32_t qeSet<T>::LowerBound(T value) const
{
    uint32_t low = 0;
    uint32_t high = m_Count;
    while (low < high)
    {
        uint32_t mid = low + (high - low) / 2;
        if (m_Items[mid] < value)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

template <typename T>
bool qeSet<T>::Add(T value)
{
    uint32_t i = LowerBound(value);
    if (i < m_Count && !(value < m_Items[i]))
        return false;
    QE_ASSERT(!Full());
    memmove((void*)(m_Items + i + 1), (const void*)(m_Items + i), sizeof(T) * (size_t)(m_Count - i));
    m_Items[i] = value;
    ++m_Count;
    return true;
}

template <typename T>
bool qeSet<T>::Remove(T value)
{
    uint32_t i = LowerBound(value);
    if (i == m_Count || value < m_Items[i])
        return false;
    memmove((void*)(m_Items + i), (const void*)(m_Items + i + 1), sizeof(T) * (size_t)(m_Count - i - 1));
    --m_Count;
    return true;
}

template <typename T>
bool qeSet<T>::Contains(T value) const
{
    uint32_t i = LowerBound(value);
    return i < m_Count && !(value < m_Items[i]);
}

template <typename T>
T qeSet<T>::Get(uint32_t i) const
{
    QE_ASSERT(i < Size());
    return m_Items[i];
}
