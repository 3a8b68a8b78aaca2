// The http provider's reader of "Content-Range" header values. Input: the
// header value text (anything up to the first NUL).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "quiet_log.h"
#include "resource/providers/provider_private.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string value((const char*)data, size);
    int64_t first = -1, last = -1, document = -2;
    if (qeResource::ParseHttpContentRange(value.c_str(), &first, &last, &document))
    {
        // Numbers are at most 10 digits: never negative, never overflowing.
        if (first < 0 || last < 0 || document < -1 || first > 9999999999LL || last > 9999999999LL || document > 9999999999LL)
            abort();
    }
    return 0;
}
