// The archive index loader and entry reader over arbitrary index and data
// bytes, both held in memory and read from files. Input: a little-endian u32
// that picks the length of the index (modulo what is left), the index bytes,
// then the data bytes. Buffers are allocated at exactly their sizes so that
// any read past them is caught. The file-backed reader gets the same two
// images as files (in a folder of the process's own, on tmpfs when there is
// one) and must read every entry it accepts to the same bytes as the
// in-memory reader.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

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

static std::string g_Folder;
static std::string g_IndexPath;
static std::string g_DataPath;

static void RemoveFolder()
{
    unlink(g_IndexPath.c_str());
    unlink(g_DataPath.c_str());
    rmdir(g_Folder.c_str());
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    char folder[] = "/dev/shm/qe_fuzz_archive_XXXXXX";
    char fallback[] = "/tmp/qe_fuzz_archive_XXXXXX";
    const char* made = mkdtemp(folder);
    if (!made)
        made = mkdtemp(fallback);
    if (!made)
        abort();
    g_Folder = made;
    g_IndexPath = g_Folder + "/game.arci";
    g_DataPath = g_Folder + "/game.arcd";
    atexit(RemoveFolder);
    return 0;
}

static void WriteFile(const std::string& path, const uint8_t* bytes, size_t size)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file || fwrite(bytes, 1, size, file) != size || fclose(file) != 0)
        abort();
}

// Every entry the container can read, in order (empty for those it refuses).
static std::vector<std::vector<uint8_t>> ReadEveryEntry(HArchiveIndexContainer container)
{
    std::vector<std::vector<uint8_t>> contents;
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
        contents.resize(i + 1);
        if (ReadArchiveEntry(container, entry, buffer) == ARCHIVE_RESULT_OK)
            contents[i].assign(buffer, buffer + size);
        uint32_t read = 0;
        uint32_t offset = size / 2;
        if (ReadArchiveEntryPartial(container, entry, offset, size, buffer, &read) == ARCHIVE_RESULT_OK && read > size - offset)
            abort();
        free(buffer);
    }
    return contents;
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
    bool in_memory = false;
    std::vector<std::vector<uint8_t>> from_memory;
    if (LoadArchiveIndexFromBuffer(index, (uint32_t)index_size, true, stored, (uint32_t)data_size, true, &manifest) == ARCHIVE_RESULT_OK)
    {
        in_memory = true;
        from_memory = ReadEveryEntry(manifest.m_ArchiveIndex);
        DeleteArchive(&manifest.m_ArchiveIndex);
    }

    WriteFile(g_IndexPath, data + 4, index_size);
    WriteFile(g_DataPath, data + 4 + index_size, data_size);
    HArchiveIndexContainer container = 0;
    if (LoadArchiveIndex(g_IndexPath.c_str(), g_DataPath.c_str(), &container) == ARCHIVE_RESULT_OK)
    {
        std::vector<std::vector<uint8_t>> from_file = ReadEveryEntry(container);
        DeleteArchive(&container);
        // Both readers share the checks: what one reads, the other reads alike.
        if (in_memory && from_file != from_memory)
            abort();
    }

    free(index);
    free(stored);
    return 0;
}
