#pragma once
// The project settings: an INI-like text of [section] headers and
// key = value lines, loaded once at start-up, overridable from the command line
// with "--config=section.key=value", and read through typed getters by the
// full key "section.key".
//
// Text rules: '\r' is ignored everywhere; '#' or ';' as the first character of
// a line starts a comment; section and key names are letters, digits and '_';
// a value is the rest of the line after '=' and its leading blanks, trailing
// blanks included (no quoting, escapes or continuation). A key given twice
// keeps its first value.
#include <stdint.h>

namespace qeURI
{
    struct Parts;
}

namespace qeConfigFile
{
    struct Config;
    typedef Config* HConfig;   // the loaded settings; immutable until Delete

    enum Result
    {
        RESULT_OK         = 0,
        RESULT_NO_FILE    = -1,   // the file could not be opened, or an HTTP fetch failed
        RESULT_TOO_LONG   = -2,   // a section name over 511 or a full key over 1023 characters
        RESULT_SYNTAX     = -3,   // an expected '[', ']' or '=' is missing
        RESULT_READ_ERROR = -4,   // the file could not be read whole, or a byte 0xFF where '[', ']' or '=' is expected
        RESULT_BAD_URI    = -5,   // neither a URI with a known scheme nor an existing file
    };

    // Hooks through which native code supplies or overrides settings. Getter
    // hooks receive the value the config would return and answer true to
    // replace it through their out argument. Any callback may be null.
    typedef void (*OnLoaded)(HConfig config);
    typedef void (*OnDeleting)(HConfig config);
    typedef bool (*GetStringHook)(HConfig config, const char* key, const char* value, const char** out);
    typedef bool (*GetIntHook)(HConfig config, const char* key, int32_t value, int32_t* out);
    typedef bool (*GetFloatHook)(HConfig config, const char* key, float value, float* out);

    // A hook node; caller-owned and static, linked by RegisterExtension.
    struct ConfigExtension
    {
        void*            m_Name;        // name or user data
        OnLoaded         m_OnLoaded;
        OnDeleting       m_OnDeleting;
        GetStringHook    m_GetString;
        GetIntHook       m_GetInt;
        GetFloatHook     m_GetFloat;
        ConfigExtension* m_Next;
    };

    // Parses a settings text named `name` (for messages) with the overrides of argv.
    typedef Result (*ParseFunction)(const char* name, const char* text, uint32_t size,
                                    int argc, const char* const* argv, HConfig* config);

    // Loading and freeing.
    Result Load(const char* url, int argc, const char* const* argv, HConfig* config);                  // path, "file:", "data:", "host:", "http(s):"; *config null unless RESULT_OK
    Result LoadFromBuffer(const char* buffer, uint32_t size, int argc, const char* const* argv, HConfig* config); // the text's name is "<buffer>"
    Result LoadFromHttp(const char* url, const qeURI::Parts* uri, int argc, const char* const* argv,
                        HConfig* config, ParseFunction parse);                                       // GET of the URI, body parsed by `parse`
    void   Delete(HConfig config);                                                                  // runs the on-deleting hooks, then frees

    // Typed getters by full key "section.key"; hooks may replace the result.
    const char* GetString(HConfig config, const char* key, const char* default_value);  // the value (valid until Delete) or the default
    int32_t     GetInt(HConfig config, const char* key, int32_t default_value);         // whole-text base-10, saturated; else warns, default
    float       GetFloat(HConfig config, const char* key, float default_value);         // whole-text strtod; else warns, default

    // Range-checked getters for the settings that size, time or switch
    // something: a value outside [min, max] (NaN and infinities included)
    // logs WARNING "Invalid value V of "key" (min to max); using D" and gives
    // the default, or with `clamp` the nearest bound (NaN: the default).
    int32_t     GetIntInRange(HConfig config, const char* key, int32_t default_value, int32_t min, int32_t max, bool clamp);
    float       GetFloatInRange(HConfig config, const char* key, float default_value, float min, float max, bool clamp);

    // Hooks.
    void RegisterExtension(ConfigExtension* extension, void* name, OnLoaded on_loaded, OnDeleting on_deleting,
                           GetStringHook get_string, GetIntHook get_int, GetFloatHook get_float); // links at the head

    // Results.
    const char* ResultToString(Result result);   // "RESULT_OK", ...; "RESULT_UNKNOWN" for other values
}
