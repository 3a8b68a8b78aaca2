// Recursive mutexes over pthreads.
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/assert.h>

#include <pthread.h>
#include <stdlib.h>

namespace qeMutex
{
    // A Mutex handle is a pointer to this block, so the lock's address stays fixed from Create to
    // Destroy.
    struct MutexBlock
    {
        pthread_mutex_t m_NativeHandle;
    };

    Mutex Create()
    {
        // Zero-filled first so the block never holds stale bytes next to the lock.
        Mutex mutex = (Mutex)calloc(1, sizeof(MutexBlock));
        QE_ASSERT(mutex);
        pthread_mutexattr_t attr;
        int ret = pthread_mutexattr_init(&attr);
        QE_ASSERT(ret == 0);
        ret = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        QE_ASSERT(ret == 0);
        ret = pthread_mutex_init(&mutex->m_NativeHandle, &attr);
        QE_ASSERT(ret == 0);
        // The attributes matter only to pthread_mutex_init; destroying them leaves the new mutex
        // unaffected.
        pthread_mutexattr_destroy(&attr);
        return mutex;
    }

    // The mutex must be unlocked and out of use by every thread, since its memory goes too.
    void Destroy(Mutex mutex)
    {
        QE_ASSERT(mutex);
        pthread_mutex_destroy(&mutex->m_NativeHandle);
        free(mutex);
    }

    // The owning thread may lock again; two Lock calls need two Unlock calls before another thread
    // gets in.
    void Lock(Mutex mutex)
    {
        QE_ASSERT(mutex);
        int ret = pthread_mutex_lock(&mutex->m_NativeHandle);
        QE_ASSERT(ret == 0);
    }

    void Unlock(Mutex mutex)
    {
        QE_ASSERT(mutex);
        int ret = pthread_mutex_unlock(&mutex->m_NativeHandle);
        QE_ASSERT(ret == 0);
    }

    // True takes one lock level that needs its own Unlock; false covers each pthread error, not
    // just a busy mutex.
    bool TryLock(Mutex mutex)
    {
        QE_ASSERT(mutex);
        return pthread_mutex_trylock(&mutex->m_NativeHandle) == 0;
    }

    void* GetNativeHandle(Mutex mutex)
    {
        QE_ASSERT(mutex);
        return &mutex->m_NativeHandle;
    }
}
