// Locale names and os-release text come from the environment and the system:
// the parsers must take any bytes without reading or writing out of bounds.
#include <qesdk/ylib/sys.h>
#include "ylib/sys_private.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quiet_log.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* text = (char*)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;

    qeSys::SystemInfo info;
    memset(&info, 0, sizeof(info));
    qeSys::FillLanguageTerritory(text, &info);

    char out[16];
    qeSys::PosixLocaleToTag(text, out, sizeof(out));
    char small[2];
    qeSys::PosixLocaleToTag(text, small, sizeof(small));

    char value[64];
    qeSys::FindOsReleaseValue(text, "PRETTY_NAME", value, sizeof(value));
    qeSys::FindOsReleaseValue(text, "ID", value, 1);

    free(text);
    return 0;
}
