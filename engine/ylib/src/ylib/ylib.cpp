#include <qesdk/ylib/ylib.h>

#include <atomic>

namespace qeYlib
{
    // Starts set so that tools and tests see console output; the executable's
    // platform start-up clears it before anything else reads it.
    static std::atomic<bool> g_DebugFlag(true);

    void SetDebugFlag(bool debug)
    {
        g_DebugFlag.store(debug);
    }

    bool GetDebugFlag()
    {
        return g_DebugFlag.load();
    }

    bool IsFeatureEnabled(int32_t feature)
    {
        // Every feature is built into this executable.
        return feature >= 0 && feature < 32;
    }
}
