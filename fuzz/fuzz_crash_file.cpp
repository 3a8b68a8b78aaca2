// Reads arbitrary bytes as a crash file of the previous run and walks the
// loaded report through every getter, as the "crash" module does.
#include <qesdk/crash/crash.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "crash/crash_private.h"
#include "quiet_log.h"

static volatile uint64_t g_Sink;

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
    qeCrash::HDump handle = qeCrash::LoadPreviousFromBuffer(data, (uint32_t)size);
    if (handle == 0)
        return 0;
    // Only the two known layouts load, each from a complete record.
    uint32_t version;
    memcpy(&version, data, 4);
    Check(version == 3 ? size >= 8 + 51728 : (version == 2 && size >= 8 + 51144));

    for (int field = 0; field <= qeCrash::SYSFIELD_MAX; ++field)
    {
        const char* text = qeCrash::GetSysField(handle, (qeCrash::SysField)field);
        Check((text != 0) == (field < qeCrash::SYSFIELD_MAX));
        if (text)
            Check(strlen(text) < 128);
    }
    for (uint32_t i = 0; i <= qeCrash::USERFIELD_MAX; ++i)
    {
        const char* text = qeCrash::GetUserField(handle, i);
        Check((text != 0) == (i < qeCrash::USERFIELD_MAX));
        if (text)
            Check(strlen(text) <= qeCrash::USERFIELD_SIZE);
    }
    uint32_t count = qeCrash::GetBacktraceAddrCount(handle);
    Check(count <= qeCrash::BACKTRACE_MAX);
    uint64_t sum = 0;
    for (uint32_t i = 0; i <= count; ++i)
        sum += qeCrash::GetBacktraceAddr(handle, i) + qeCrash::GetBacktraceModuleIndex(handle, i);
    Check(strlen(qeCrash::GetExtraData(handle)) < qeCrash::EXTRA_SIZE);
    for (uint32_t i = 0; i <= qeCrash::MODULES_MAX; ++i)
    {
        const char* name = qeCrash::GetModuleName(handle, i);
        if (name)
            Check(strlen(name) < 64);
        sum += qeCrash::GetModuleAddr(handle, i) + qeCrash::GetModuleSize(handle, i);
    }
    sum += (uint64_t)qeCrash::GetSignum(handle);
    g_Sink = sum;   // the values are read, whatever they are
    qeCrash::Release(handle);
    return 0;
}
