/*
 * Profiler entry points that keep no state: arguments are ignored, frames, scopes and log text
 * answer constants, and registration answers INVALID_PROPERTY, so no call depends on an earlier
 * one.
 */
#include "ylib/profile.h"

namespace qeProfile
{
    void Setup()
    {
    }

    HProfile StartFrame()
    {
        return 0;
    }

    uint32_t FinishFrame(HProfile frame)
    {
        return 1;
    }

    // name_hash is not written, so the static hash declared by QE_PROFILE_SCOPE keeps its 0.
    uint32_t EnterScope(const char* name, uint32_t* name_hash)
    {
        return 1;
    }

    uint32_t LeaveScope(const char* name, uint32_t* name_hash)
    {
        return 1;
    }

    HProperty RegisterGroupProperty(const char* name)
    {
        return INVALID_PROPERTY;
    }

    HProperty RegisterUIntProperty(const char* name)
    {
        return INVALID_PROPERTY;
    }

    HProperty RegisterFloatProperty(const char* name)
    {
        return INVALID_PROPERTY;
    }

    void SetUIntProperty(HProperty property, uint32_t value)
    {
    }

    void AddUIntProperty(HProperty property, uint32_t value)
    {
    }

    void SetFloatProperty(HProperty property, float value)
    {
    }

    uint32_t LogText(const char* format, ...)
    {
        return 1;
    }
}
