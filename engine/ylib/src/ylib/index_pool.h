#pragma once
// qeIndexPool<T>: a stack of free indices 0 .. capacity - 1.
//
// T (an unsigned integer of 8, 16 or 32 bits) is the width of the indices and
// of the counters. Positions m_Size .. m_Capacity - 1 of m_Pool hold the free
// indices; Pop hands out the one at m_Size, Push stores a returned index just
// below it. Fresh indices therefore come out in ascending order, and an index
// given back is the next one handed out. Nothing grows by itself.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <qesdk/ylib/assert.h>

template <typename T>
class qeIndexPool
{
public:
    T* m_Pool;       // m_Capacity entries
    T  m_Capacity;
    T  m_Size;       // indices handed out

    constexpr qeIndexPool() : m_Pool(0), m_Capacity(0), m_Size(0) {}
    ~qeIndexPool() { free(m_Pool); }

    void SetCapacity(T capacity);             // grows; new positions hold their own index
    T    Pop();                               // takes a free index
    void Push(T index);                       // gives an index back
    void Clear();                             // every index free again, ascending
    void Swap(qeIndexPool<T>& other);         // exchanges all fields

    T    Capacity() const  { return m_Capacity; }
    T    Size() const      { return m_Size; }
    T    Remaining() const { return (T)(m_Capacity - m_Size); }

private:
    qeIndexPool(const qeIndexPool<T>&) = delete;
    qeIndexPool<T>& operator=(const qeIndexPool<T>&) = delete;
};

template <typename T>
void qeIndexPool<T>::SetCapacity(T capacity)
{
    QE_ASSERT(capacity >= m_Capacity);
    T* pool = (T*)malloc(sizeof(T) * ((size_t)capacity > 0 ? (size_t)capacity : 1));
    if (m_Capacity > 0)
        memcpy(pool, m_Pool, sizeof(T) * (size_t)m_Capacity);
    for (size_t i = m_Capacity; i < (size_t)capacity; ++i)
        pool[i] = (T)i;
    free(m_Pool);
    m_Pool = pool;
    m_Capacity = capacity;
}

template <typename T>
T qeIndexPool<T>::Pop()
{
    QE_ASSERT(m_Pool);
    QE_ASSERT(m_Size < m_Capacity);
    return m_Pool[m_Size++];
}

template <typename T>
void qeIndexPool<T>::Push(T index)
{
    QE_ASSERT(m_Pool);
    QE_ASSERT(m_Size != 0 && m_Size <= m_Capacity);
    m_Pool[--m_Size] = index;
}

template <typename T>
void qeIndexPool<T>::Clear()
{
    m_Size = 0;
    for (size_t i = 0; i < (size_t)m_Capacity; ++i)
        m_Pool[i] = (T)i;
}

template <typename T>
void qeIndexPool<T>::Swap(qeIndexPool<T>& other)
{
    T* pool = m_Pool;          m_Pool = other.m_Pool;         other.m_Pool = pool;
    T capacity = m_Capacity;   m_Capacity = other.m_Capacity; other.m_Capacity = capacity;
    T size = m_Size;           m_Size = other.m_Size;         other.m_Size = size;
}
