// The archive index loader and entry reader over arbitrary index and data
// bytes held in memory. Input: a little-endian u32 that picks the length of
// the index (modulo what is left), the index bytes, then the data bytes.
// Buffers are allocated at exactly their sizes so that any read past them is
// caught. The file-backed reader shares the checks and the decoding; it is
// left to the tests, so that no input costs a file write.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/resource/archive.h>
#include <qesdk/resource/manifest.h>

#include "quiet_log.h"

using namespace qeResource;

// Only the first entries are read: many entries over the same few stored
// bytes would spend every run decrypting and decoding them again. Entries are
// read whatever size they claim: an entry passes CheckArchiveEntry only with
// a size its stored bytes can produce, which bounds every allocation by 255
// times the input.
static const uint32_t MAX_READ_ENTRIES = 16;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

static void ReadEveryEntry(HArchiveIndexContainer container)
{
    uint32_t count = GetEntryCount(container->m_ArchiveIndex);
    const uint8_t* hashes = GetHashes(container);
    const EntryData* entries = GetEntries(container);
    for (uint32_t i = 0; i < count; ++i)
    {
        const EntryData* entry = &entries[i];
        const EntryData* found = 0;
        uint8_t hash[ARCHIVE_HASH_SLOT_SIZE];
        memcpy(hash, hashes + (uint64_t)i * ARCHIVE_HASH_SLOT_SIZE, sizeof(hash));
        FindArchiveEntry(container, hash, 20, &found);

        if (i >= MAX_READ_ENTRIES || CheckArchiveEntry(container, entry) != ARCHIVE_RESULT_OK)
            continue;
        uint32_t size = GetEntrySize(entry);
        uint8_t* buffer = (uint8_t*)malloc(size ? size : 1);
        if (!buffer)
            abort();
        ReadArchiveEntry(container, entry, buffer);
        uint32_t read = 0;
        uint32_t offset = size / 2;
        if (ReadArchiveEntryPartial(container, entry, offset, size, buffer, &read) == ARCHIVE_RESULT_OK && read > size - offset)
            abort();
        free(buffer);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > (1u << 22))
        return 0;
    uint32_t choice;
    memcpy(&choice, data, 4);
    size_t rest = size - 4;
    size_t index_size = choice % (rest + 1);
    size_t data_size = rest - index_size;

    uint8_t* index = (uint8_t*)malloc(index_size ? index_size : 1);
    uint8_t* stored = (uint8_t*)malloc(data_size ? data_size : 1);
    memcpy(index, data + 4, index_size);
    memcpy(stored, data + 4 + index_size, data_size);

    Manifest manifest = {};
    if (LoadArchiveIndexFromBuffer(index, (uint32_t)index_size, true, stored, (uint32_t)data_size, true, &manifest) == ARCHIVE_RESULT_OK)
    {
        ReadEveryEntry(manifest.m_ArchiveIndex);
        DeleteArchive(&manifest.m_ArchiveIndex);
    }

    free(index);
    free(stored);
    return 0;
}
