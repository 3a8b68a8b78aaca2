// Clocks and sleeping over clock_gettime and nanosleep.
//
// Both clocks read seconds and nanoseconds; seconds x 1000000 stays below
// 2^64 for about 584,000 years, so no counter/frequency split is needed.
#include <qesdk/ylib/time.h>

#include <errno.h>
#include <sched.h>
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
}
