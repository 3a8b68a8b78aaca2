#pragma once
// Clocks and sleeping. Times and durations are unsigned 64-bit microseconds.
#include <stdint.h>

namespace qeTime
{
    uint64_t GetSystemTimeMicros();             // wall clock, microseconds since 1970-01-01 00:00 UTC (may jump)
    uint64_t GetMonotonicMicros();              // monotonic clock with an arbitrary origin
    void     Sleep(uint32_t useconds);          // sleeps the whole milliseconds that cover useconds (0: yields)
    uint32_t SleepMillis(uint32_t useconds);    // the milliseconds Sleep blocks for: useconds / 1000, rounded up

    // A sleep that another thread can end early, for threads that work in
    // passes with a sleep between them: whoever stops such a thread wakes it
    // before joining it, so that the join does not wait out the pass.
    typedef struct Sleeper* HSleeper;
    HSleeper NewSleeper();                                  // not woken; null when out of memory
    void     DeleteSleeper(HSleeper sleeper);               // no thread may be sleeping on it; null does nothing
    void     SleepUnlessWoken(HSleeper sleeper, uint32_t useconds); // as Sleep, but returns as soon as the sleeper is woken (at once when it already was); a null sleeper sleeps as Sleep
    void     Wake(HSleeper sleeper);                        // ends the current sleep and every later one on the sleeper at once; null does nothing
}
