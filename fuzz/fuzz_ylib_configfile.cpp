// Parses arbitrary bytes as a project settings text, without and with
// command-line overrides, and reads the result back through the getters.
#include <qesdk/ylib/configfile.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "quiet_log.h"

static void Check(bool condition)
{
    if (!condition)
        abort();
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFFFF)
        return 0;
    const char* text = (const char*)data;

    qeConfigFile::HConfig plain = 0;
    qeConfigFile::Result plain_result = qeConfigFile::LoadFromBuffer(text, (uint32_t)size, 0, 0, &plain);
    Check((plain_result == qeConfigFile::RESULT_OK) == (plain != 0));

    // One override carries the input's first bytes as its value, one is
    // malformed, one names a key the text may also have.
    std::string value(text, strnlen(text, size < 64 ? size : 64));
    std::string fuzzed = "--config=fuzz.key=" + value;
    const char* argv[] = {"engine", fuzzed.c_str(), "--config=broken", "--config=display.width=100", "--config=a.b=c=d"};
    qeConfigFile::HConfig overridden = 0;
    qeConfigFile::Result overridden_result =
        qeConfigFile::LoadFromBuffer(text, (uint32_t)size, sizeof(argv) / sizeof(argv[0]), argv, &overridden);

    // Overrides never change whether the text parses.
    Check(plain_result == overridden_result);
    if (overridden)
    {
        Check(value == qeConfigFile::GetString(overridden, "fuzz.key", ""));
        Check(strcmp("100", qeConfigFile::GetString(overridden, "display.width", "")) == 0);
        Check(strcmp("c=d", qeConfigFile::GetString(overridden, "a.b", "")) == 0);
    }

    const char* keys[] = {".", ".x", "a.k", "project.title", "display.height"};
    for (const char* key : keys)
    {
        qeConfigFile::GetString(plain, key, 0);
        qeConfigFile::GetInt(plain, key, 0);
        qeConfigFile::GetFloat(plain, key, 0.0f);
    }
    qeConfigFile::Delete(plain);
    qeConfigFile::Delete(overridden);
    return 0;
}
