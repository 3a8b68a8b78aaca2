// 32-bit spin locks and the exported atomics they are built from.
#include <qesdk/ylib/spinlock.h>

namespace qeSpinLock
{
    void Create(SpinLock* lock)
    {
        __atomic_exchange_n(lock, 0, __ATOMIC_SEQ_CST);
    }

    void Destroy(SpinLock* lock)
    {
    }

    void Acquire(SpinLock* lock)
    {
        // Plain busy loop: a spin lock guards a handful of instructions, so a
        // waiter is expected to get it within a few iterations.
        while (qeAtomicCompareStore32(lock, 1, 0) != 0)
        {
        }
    }

    void Release(SpinLock* lock)
    {
        __atomic_exchange_n(lock, 0, __ATOMIC_SEQ_CST);
    }
}

extern "C" int32_t qeAtomicCompareStore32(int32_t* word, int32_t new_value, int32_t expected)
{
    __atomic_compare_exchange_n(word, &expected, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected; // on failure the exchange wrote the word's value here; on success it already equals it
}

extern "C" int32_t qeAtomicGet32(int32_t* word)
{
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}
