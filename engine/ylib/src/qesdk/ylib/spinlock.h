#pragma once
// 32-bit busy-waiting locks for a few instructions at a time; not re-entrant.
#include <stdint.h>

namespace qeSpinLock
{
    typedef int32_t SpinLock;             // 0 free, 1 held; embedded by value

    void Create(SpinLock* lock);          // stores 0
    void Destroy(SpinLock* lock);         // nothing to free
    void Acquire(SpinLock* lock);         // spins on compare-and-swap 0 -> 1
    void Release(SpinLock* lock);         // stores 0 with a full barrier

    // Holds a spin lock for the life of a scope.
    struct ScopedLock
    {
        explicit ScopedLock(SpinLock* lock) : m_Lock(lock) { Acquire(m_Lock); }
        ~ScopedLock() { Release(m_Lock); }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;
        SpinLock* m_Lock;
    };
}

// Stores new_value in *word when it holds expected; returns what it held before.
extern "C" int32_t qeAtomicCompareStore32(int32_t* word, int32_t new_value, int32_t expected);
// Reads *word atomically.
extern "C" int32_t qeAtomicGet32(int32_t* word);
