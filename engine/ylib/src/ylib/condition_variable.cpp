// Condition variables over pthreads.
#include <qesdk/ylib/condition_variable.h>
#include <qesdk/ylib/assert.h>

#include <pthread.h>
#include <stdlib.h>

namespace qeConditionVariable
{
    struct ConditionVariableBlock
    {
        pthread_cond_t m_NativeHandle;
    };

    ConditionVariable Create()
    {
        ConditionVariable condition = (ConditionVariable)calloc(1, sizeof(ConditionVariableBlock));
        QE_ASSERT(condition);
        int ret = pthread_cond_init(&condition->m_NativeHandle, 0);
        QE_ASSERT(ret == 0);
        return condition;
    }

    void Destroy(ConditionVariable condition)
    {
        QE_ASSERT(condition);
        pthread_cond_destroy(&condition->m_NativeHandle);
        free(condition);
    }

    void Wait(ConditionVariable condition, qeMutex::Mutex mutex)
    {
        QE_ASSERT(condition);
        // The mutex is recursive, but the wait releases one level only: the
        // caller must hold it exactly once or other threads can never enter.
        pthread_mutex_t* native = (pthread_mutex_t*)qeMutex::GetNativeHandle(mutex);
        bool ret = pthread_cond_wait(&condition->m_NativeHandle, native) == 0;
        QE_ASSERT(ret);
    }

    void Signal(ConditionVariable condition)
    {
        QE_ASSERT(condition);
        pthread_cond_signal(&condition->m_NativeHandle);
    }

    void Broadcast(ConditionVariable condition)
    {
        QE_ASSERT(condition);
        pthread_cond_broadcast(&condition->m_NativeHandle);
    }
}
