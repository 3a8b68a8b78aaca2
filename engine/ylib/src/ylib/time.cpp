// Clocks and sleeping over clock_gettime and nanosleep.
//
// Both clocks read seconds and nanoseconds; seconds x 1000000 stays below
// 2^64 for about 584,000 years, so no counter/frequency split is needed.
#include <qesdk/ylib/time.h>

#include <qesdk/ylib/assert.h>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

namespace qeTime
{
    static uint64_t ToMicros(const struct timespec& ts)
    {
        return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
    }

    uint64_t GetSystemTimeMicros()
    {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return ToMicros(ts);
    }

    uint64_t GetMonotonicMicros()
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ToMicros(ts);
    }

    uint32_t SleepMillis(uint32_t useconds)
    {
        return useconds / 1000u + (useconds % 1000u != 0 ? 1u : 0u);
    }

    void Sleep(uint32_t useconds)
    {
        uint32_t ms = SleepMillis(useconds);
        if (ms == 0)
        {
            sched_yield();
            return;
        }
        struct timespec remaining;
        remaining.tv_sec = ms / 1000u;
        remaining.tv_nsec = (long)(ms % 1000u) * 1000000L;
        // A signal cuts nanosleep short; keep sleeping the rest.
        while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
        {
        }
    }

    // The monotonic clock times the wait, so that a change of the wall clock
    // neither stretches nor cuts a pass.
    struct Sleeper
    {
        pthread_mutex_t m_Mutex;
        pthread_cond_t  m_Condition;
        bool            m_Woken;
    };

    HSleeper NewSleeper()
    {
        Sleeper* sleeper = (Sleeper*)calloc(1, sizeof(Sleeper));
        if (!sleeper)
            return 0;
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        int ret = pthread_cond_init(&sleeper->m_Condition, &attributes);
        pthread_condattr_destroy(&attributes);
        QE_ASSERT(ret == 0);
        pthread_mutex_init(&sleeper->m_Mutex, 0);
        return sleeper;
    }

    void DeleteSleeper(HSleeper sleeper)
    {
        if (!sleeper)
            return;
        pthread_cond_destroy(&sleeper->m_Condition);
        pthread_mutex_destroy(&sleeper->m_Mutex);
        free(sleeper);
    }

    void SleepUnlessWoken(HSleeper sleeper, uint32_t useconds)
    {
        uint32_t ms = SleepMillis(useconds);
        if (!sleeper || ms == 0)
        {
            Sleep(useconds);
            return;
        }
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000u;
        deadline.tv_nsec += (long)(ms % 1000u) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        pthread_mutex_lock(&sleeper->m_Mutex);
        // Spurious wake-ups and signals go back to sleep until the deadline.
        while (!sleeper->m_Woken && pthread_cond_timedwait(&sleeper->m_Condition, &sleeper->m_Mutex, &deadline) != ETIMEDOUT)
        {
        }
        pthread_mutex_unlock(&sleeper->m_Mutex);
    }

    void Wake(HSleeper sleeper)
    {
        if (!sleeper)
            return;
        pthread_mutex_lock(&sleeper->m_Mutex);
        sleeper->m_Woken = true;
        pthread_cond_broadcast(&sleeper->m_Condition);
        pthread_mutex_unlock(&sleeper->m_Mutex);
    }
}
