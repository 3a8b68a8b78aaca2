#pragma once
// The one result type of the resource system. 0 is success, RESULT_PENDING
// asks the caller to call again later, every other value is a failure.
// Providers and the archive reader keep results of their own; the mount table
// and the archive loader translate them into these.
#include <stdint.h>

namespace qeResource
{
    enum Result : int32_t
    {
        RESULT_OK                      = 0,
        RESULT_INVALID_DATA            = -1,
        RESULT_YDF_ERROR               = -2,
        RESULT_RESOURCE_NOT_FOUND      = -3,
        RESULT_MISSING_FILE_EXTENSION  = -4,
        RESULT_ALREADY_REGISTERED      = -5,
        RESULT_INVAL                   = -6,
        RESULT_UNKNOWN_RESOURCE_TYPE   = -7,
        RESULT_OUT_OF_MEMORY           = -8,
        RESULT_IO_ERROR                = -9,
        RESULT_NOT_LOADED              = -10,
        RESULT_OUT_OF_RESOURCES        = -11,
        RESULT_STREAMBUFFER_TOO_SMALL  = -12,
        RESULT_FORMAT_ERROR            = -13,
        RESULT_CONSTANT_ERROR          = -14,
        RESULT_NOT_SUPPORTED           = -15,
        RESULT_RESOURCE_LOOP_ERROR     = -16,
        RESULT_PENDING                 = -17,
        RESULT_INVALID_FILE_EXTENSION  = -18,   // has no text of its own
        RESULT_VERSION_MISMATCH        = -19,
        RESULT_SIGNATURE_MISMATCH      = -20,
        RESULT_UNKNOWN_ERROR           = -21,
        RESULT_TOO_MANY_COMPONENTS     = -22,
    };

    // The enumerator without "RESULT_" ("OK", "PENDING", ...); "RESULT_UNDEFINED" for -18 and unlisted values.
    const char* ResultToString(Result result);
}
