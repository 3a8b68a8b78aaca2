#pragma once
// Profiler interface through which subsystems mark timing scopes, counters and
// text. This build carries no profiler: every operation does nothing and
// returns a fixed value, so callers keep their scope and property names in
// place and skip work that only a running capture would need.
#include <stdint.h>

namespace qeProfile
{
    typedef uint32_t HProfile;    // a frame handle
    typedef uint32_t HProperty;   // a registered property; INVALID_PROPERTY here

    static const HProperty INVALID_PROPERTY = 0xFFFFFFFF;

    // Life cycle and frames.
    void     Setup();                                   // platform start-up; nothing to do
    HProfile StartFrame();                              // 0
    uint32_t FinishFrame(HProfile frame);               // 1

    // Timing scopes; name_hash caches the scope name's hash between calls.
    uint32_t EnterScope(const char* name, uint32_t* name_hash);   // 1
    uint32_t LeaveScope(const char* name, uint32_t* name_hash);   // 1

    // Whether a capture runs (never, in this build). Inline, so that the scopes
    // on hot paths (a message post is a few nanoseconds) cost no calls while
    // nothing records them; callers also skip building scope names.
    inline bool IsCapturing() { return false; }

    // Properties (names begin with "rmtp_").
    HProperty RegisterGroupProperty(const char* name);  // INVALID_PROPERTY
    HProperty RegisterUIntProperty(const char* name);   // INVALID_PROPERTY
    HProperty RegisterFloatProperty(const char* name);  // INVALID_PROPERTY
    void      SetUIntProperty(HProperty property, uint32_t value);  // nothing
    void      AddUIntProperty(HProperty property, uint32_t value);  // nothing
    void      SetFloatProperty(HProperty property, float value);    // nothing

    // Text log of the capture.
    uint32_t LogText(const char* format, ...) __attribute__((format(printf, 1, 2)));  // 1

    // Enters a scope for the life of a C++ scope, when a capture runs.
    struct ScopedScope
    {
        ScopedScope(const char* name, uint32_t* name_hash) : m_Name(name), m_NameHash(name_hash), m_Entered(IsCapturing())
        {
            if (m_Entered)
                EnterScope(m_Name, m_NameHash);
        }
        ~ScopedScope()
        {
            if (m_Entered)
                LeaveScope(m_Name, m_NameHash);
        }
        ScopedScope(const ScopedScope&) = delete;
        ScopedScope& operator=(const ScopedScope&) = delete;
        const char* m_Name;
        uint32_t*   m_NameHash;
        bool        m_Entered;
    };
}

#define QE_PROFILE_CONCAT_(a, b) a##b
#define QE_PROFILE_CONCAT(a, b) QE_PROFILE_CONCAT_(a, b)

// Marks the rest of the enclosing C++ scope as the profiler scope `name`.
#define QE_PROFILE_SCOPE(name)                                                   \
    static uint32_t QE_PROFILE_CONCAT(_qe_profile_hash_, __LINE__) = 0;          \
    qeProfile::ScopedScope QE_PROFILE_CONCAT(_qe_profile_scope_, __LINE__)(name, \
        &QE_PROFILE_CONCAT(_qe_profile_hash_, __LINE__))
