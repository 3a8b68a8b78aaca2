// The manifest loader over arbitrary bytes, the lookups over whatever it
// accepts, and an in-memory archive mount that joins the manifest with a
// small valid index (hash lengths and digests come from the input).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/resource/manifest.h>
#include <qesdk/resource/provider_archive.h>
#include <qesdk/ylib/crypt.h>
#include <qesdk/ylib/hash.h>

#include "manifest_ydf.h"

#include "quiet_log.h"

using namespace qeResource;

// One entry holding the three bytes "abc", filed under their SHA-1 digest.
static uint8_t g_Index[ARCHIVE_HEADER_SIZE + ARCHIVE_HASH_SLOT_SIZE + ARCHIVE_ENTRY_SIZE];
static const uint8_t g_Data[] = {'a', 'b', 'c'};

static void PutBigEndian32(uint8_t* at, uint32_t value)
{
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qeFuzz::SilenceLog();
    PutBigEndian32(g_Index, ARCHIVE_VERSION);
    PutBigEndian32(g_Index + 16, 1);
    PutBigEndian32(g_Index + 20, ARCHIVE_HEADER_SIZE + ARCHIVE_HASH_SLOT_SIZE);
    PutBigEndian32(g_Index + 24, ARCHIVE_HEADER_SIZE);
    qeCrypt::HashSha1(g_Data, sizeof(g_Data), g_Index + ARCHIVE_HEADER_SIZE);
    uint8_t* entry = g_Index + ARCHIVE_HEADER_SIZE + ARCHIVE_HASH_SLOT_SIZE;
    PutBigEndian32(entry + 8, sizeof(g_Data));
    PutBigEndian32(entry + 12, sizeof(g_Data));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    uint8_t* buffer = (uint8_t*)malloc(size ? size : 1);
    memcpy(buffer, data, size);

    HManifest manifest = 0;
    if (LoadManifestFromBuffer(buffer, (uint32_t)size, &manifest) == RESULT_OK)
    {
        const qeYDF::Repeated<qeResourceYDF::ResourceEntry>& resources = manifest->m_YDFData->m_Resources;
        qeArray<uint64_t> dependants;
        for (uint32_t i = 0; i < resources.m_Count; ++i)
        {
            if (!FindManifestEntry(manifest, resources[i].m_UrlHash))
                continue;   // an unsorted list may hide entries; never a crash
            GetDependants(manifest, resources[i].m_UrlHash, dependants);
            if (dependants.Size() > 100000)
                dependants.SetSize(0);
        }
        FindManifestEntry(manifest, 0);
        FindManifestEntry(manifest, ~0ull);
        GetResourceHashLength(manifest);
        HasExcludedResources(manifest);
        char id[41];
        GetProjectId(manifest, id, sizeof(id));
        DeleteManifest(manifest);
    }

    // The same bytes as the manifest of an in-memory archive: every listed
    // path is asked for, whatever its digest looks like.
    void* provider_data = 0;
    qeResource::ProviderType* type = FindProviderType(qeHashString64("archive"));
    if (type && MountArchiveFromMemory(buffer, (uint32_t)size, g_Index, sizeof(g_Index), g_Data, sizeof(g_Data), &provider_data) == PROVIDER_RESULT_OK)
    {
        Archive* archive = 0;
        CreateMountFromProviderData(type, provider_data, &archive);
        HManifest mounted = 0;
        GetArchiveManifest(archive, &mounted);
        const qeYDF::Repeated<qeResourceYDF::ResourceEntry>& resources = mounted->m_YDFData->m_Resources;
        for (uint32_t i = 0; i < resources.m_Count; ++i)
        {
            uint64_t hash = resources[i].m_UrlHash;
            uint32_t file_size = 0;
            if (GetArchiveFileSize(archive, hash, "", &file_size) != PROVIDER_RESULT_OK)
                continue;
            uint8_t out[sizeof(g_Data)];
            if (file_size > sizeof(out))
                abort();
            ReadArchiveFile(archive, hash, "", out, sizeof(out));
            uint32_t read = 0;
            ReadArchiveFilePartial(archive, hash, "", 1, 10, out, &read);
        }
        UnmountArchive(archive);
    }
    free(buffer);
    return 0;
}
