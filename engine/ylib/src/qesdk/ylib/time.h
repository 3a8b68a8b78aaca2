#pragma once
// Clocks and sleeping. Times and durations are unsigned 64-bit microseconds.
#include <stdint.h>

namespace qeTime
{
    uint64_t GetSystemTimeMicros();             // wall clock, microseconds since 1970-01-01 00:00 UTC (may jump)
    uint64_t GetMonotonicMicros();              // monotonic clock with an arbitrary origin
    void     Sleep(uint32_t useconds);          // sleeps the whole milliseconds that cover useconds (0: yields)
    uint32_t SleepMillis(uint32_t useconds);    // the milliseconds Sleep blocks for: useconds / 1000, rounded up
}
