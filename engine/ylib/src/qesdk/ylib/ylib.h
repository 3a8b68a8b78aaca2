#pragma once
// Process-wide switches of the foundation library: the debug flag that gates
// console output, the log server and reverse hashing, and the feature test.
#include <stdint.h>

namespace qeYlib
{
    // Feature indices understood by IsFeatureEnabled.
    enum Feature
    {
        FEATURE_SOCKETS        = 4,    // network sockets (the log server needs them)
        FEATURE_ENGINE_SERVICE = 12,   // the engine's development service
    };

    void SetDebugFlag(bool debug);           // platform start-up clears it before anything reads it
    bool GetDebugFlag();                     // true until cleared
    bool IsFeatureEnabled(int32_t feature);  // true for every index 0 ... 31, false otherwise
}
