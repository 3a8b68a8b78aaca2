#pragma once
// Recursive mutexes. The owning thread may lock again; every Lock needs its Unlock.
#include <stdint.h>

namespace qeMutex
{
    struct MutexBlock;
    typedef MutexBlock* Mutex;

    Mutex Create();                      // a new recursive mutex (heap block)
    void  Destroy(Mutex mutex);          // frees it; it must not be held
    void  Lock(Mutex mutex);             // waits until the caller holds it
    void  Unlock(Mutex mutex);           // releases one level of locking
    bool  TryLock(Mutex mutex);          // takes it without waiting; true when held now
    void* GetNativeHandle(Mutex mutex);  // the platform lock inside (pthread_mutex_t*)

    // Holds a mutex for the life of a scope.
    struct ScopedLock
    {
        explicit ScopedLock(Mutex mutex) : m_Mutex(mutex) { Lock(m_Mutex); }
        ~ScopedLock() { Unlock(m_Mutex); }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;
        Mutex m_Mutex;
    };
}

// Two levels so __LINE__ expands: each lock in a scope gets its own name.
#define QE_MUTEX_CONCAT_(a, b) a##b
#define QE_MUTEX_CONCAT(a, b) QE_MUTEX_CONCAT_(a, b)
#define QE_MUTEX_SCOPED_LOCK(mutex) qeMutex::ScopedLock QE_MUTEX_CONCAT(_qe_scoped_lock_, __LINE__)(mutex)
