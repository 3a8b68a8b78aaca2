// The zip provider over an arbitrary zip held in memory: mounting (the
// manifest member and the entry table) and reading every listed resource and
// plain member whole and in part. Input: the zip bytes, copied into a buffer
// of exactly their size so that any read past them is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/resource/manifest.h>
#include <qesdk/resource/provider.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/zip.h>

#include "manifest_ydf.h"
#include "quiet_log.h"
#include "resource/providers/provider_private.h"

using namespace qeResource;

// Few reads per input, and no buffer beyond what a small input can
// plausibly fill: sizes come from the input and may claim gigabytes.
static const uint32_t MAX_READS = 16;
static const uint32_t MAX_READ_SIZE = 1u << 24;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

static void ReadResource(void* data, uint64_t path_hash)
{
    uint32_t size = 0;
    if (g_ZipProviderType.m_GetFileSize(data, path_hash, 0, &size) != PROVIDER_RESULT_OK || size > MAX_READ_SIZE)
        return;
    uint8_t* buffer = (uint8_t*)malloc(size ? size : 1);
    if (!buffer)
        abort();
    g_ZipProviderType.m_ReadFile(data, path_hash, 0, buffer, size);
    uint32_t read = 0;
    uint32_t offset = size / 3;
    if (g_ZipProviderType.m_ReadFilePartial(data, path_hash, 0, offset, size - offset, buffer, &read) == PROVIDER_RESULT_OK &&
        read > size - offset)
        abort();
    free(buffer);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t* copy = (uint8_t*)malloc(size ? size : 1);
    if (!copy)
        abort();
    if (size)
        memcpy(copy, data, size);

    void* context = 0;
    if (MountZipFromMemory(copy, size, &context) == PROVIDER_RESULT_OK)
    {
        uint32_t reads = 0;
        HManifest manifest = 0;
        if (g_ZipProviderType.m_GetManifest(context, &manifest) == PROVIDER_RESULT_OK)
        {
            const qeYDF::Repeated<qeResourceYDF::ResourceEntry>& resources = manifest->m_YDFData->m_Resources;
            for (uint32_t i = 0; i < resources.m_Count && reads < MAX_READS; ++i, ++reads)
                ReadResource(context, resources.m_Elements[i].m_UrlHash);
        }
        // Plain members, by the hash of their paths.
        qeZip::HZip zip = 0;
        if (qeZip::OpenMemory(copy, size, &zip) == qeZip::RESULT_OK)
        {
            int64_t count = qeZip::GetNumEntries(zip);
            for (int64_t i = 0; i < count && reads < MAX_READS; ++i, ++reads)
            {
                if (qeZip::OpenEntryByIndex(zip, (uint32_t)i) != qeZip::RESULT_OK)
                    continue;
                const char* name = qeZip::GetEntryName(zip);
                char path[1024];
                size_t length = strlen(name);
                if (name[0] != '/' && length + 1 < sizeof(path))
                {
                    path[0] = '/';
                    memcpy(path + 1, name, length + 1);
                    ReadResource(context, qeHashBufferNoReverse64(path, (uint32_t)length + 1));
                }
                qeZip::CloseEntry(zip);
            }
            qeZip::Close(zip);
        }
        g_ZipProviderType.m_Unmount(context);
    }
    free(copy);
    return 0;
}
