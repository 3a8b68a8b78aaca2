/*
 * Gives log code a constant string for a Result by direct table lookup. It does not return null,
 * so callers can pass the answer straight to a %s.
 */
#include <qesdk/resource/resource_result.h>

namespace qeResource
{
    // Indexed by -result. Log lines print these texts, so they are part of the
    // interface; RESULT_INVALID_FILE_EXTENSION deliberately has none.
    static const char* const RESULT_TEXTS[] = {
        "OK",                       //   0
        "INVALID_DATA",             //  -1
        "YDF_ERROR",                //  -2
        "RESOURCE_NOT_FOUND",       //  -3
        "MISSING_FILE_EXTENSION",   //  -4
        "ALREADY_REGISTERED",       //  -5
        "INVAL",                    //  -6
        "UNKNOWN_RESOURCE_TYPE",    //  -7
        "OUT_OF_MEMORY",            //  -8
        "IO_ERROR",                 //  -9
        "NOT_LOADED",               // -10
        "OUT_OF_RESOURCES",         // -11
        "STREAMBUFFER_TOO_SMALL",   // -12
        "FORMAT_ERROR",             // -13
        "CONSTANT_ERROR",           // -14
        "NOT_SUPPORTED",            // -15
        "RESOURCE_LOOP_ERROR",      // -16
        "PENDING",                  // -17
        0,                          // -18
        "VERSION_MISMATCH",         // -19
        "SIGNATURE_MISMATCH",       // -20
        "UNKNOWN_ERROR",            // -21
        "TOO_MANY_COMPONENTS",      // -22
    };

    const char* ResultToString(Result result)
    {
        // Widened before the sign is turned, so that even the lowest 32-bit value cannot overflow.
        // For example, -3 gives index 3, "RESOURCE_NOT_FOUND".
        int64_t index = -(int64_t)result;
        // A positive result gives a negative index, one below -22 an index past the end, and -18
        // finds the null entry: all three get the fallback text.
        if (index >= 0 && index < (int64_t)(sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0])) && RESULT_TEXTS[index])
            return RESULT_TEXTS[index];
        return "RESULT_UNDEFINED";
    }
}
