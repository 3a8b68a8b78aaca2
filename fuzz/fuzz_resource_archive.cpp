// The archive index loader and entry reader over arbitrary index and data
// bytes, in memory and from files. Input: a little-endian u32 that picks the
// length of the index (modulo what is left), the index bytes, then the data
// bytes. Buffers are allocated at exactly their sizes so that any read past
// them is caught.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <qesdk/resource/archive.h>
#include <qesdk/resource/manifest.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

using namespace qeResource;

// Entries above this size are looked up but not read, and only the first
// entries are read at all: many entries over the same few stored bytes would
// spend every run decrypting them again.
static const uint32_t MAX_READ_SIZE = 1u << 16;
static const uint32_t MAX_READ_ENTRIES = 16;

static std::string g_Folder;
static std::string g_IndexPath;
static std::string g_DataPath;

static void RemoveFiles()
{
    unlink(g_IndexPath.c_str());
    unlink(g_DataPath.c_str());
    rmdir(g_Folder.c_str());
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Log lines are still formatted (and so exercised), into a file nobody reads.
    qeYlib::SetDebugFlag(false);
    qeLog::OpenLogFile("/dev/null");
    char folder[] = "/tmp/fuzz_resource_archive_XXXXXX";
    if (mkdtemp(folder))
    {
        g_Folder = folder;
        g_IndexPath = g_Folder + "/game.arci";
        g_DataPath = g_Folder + "/game.arcd";
        atexit(RemoveFiles);
    }
    return 0;
}

static void WriteAll(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return;
    if (size)
        fwrite(data, 1, size, file);
    fclose(file);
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

        uint32_t size = GetEntrySize(entry);
        if (size > MAX_READ_SIZE || i >= MAX_READ_ENTRIES)
            continue;
        uint8_t* buffer = (uint8_t*)malloc(size ? size : 1);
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

    if (!g_IndexPath.empty())
    {
        WriteAll(g_IndexPath, index, index_size);
        WriteAll(g_DataPath, stored, data_size);
        HArchiveIndexContainer container = 0;
        if (LoadArchiveIndex(g_IndexPath.c_str(), g_DataPath.c_str(), &container) == ARCHIVE_RESULT_OK)
        {
            ReadEveryEntry(container);
            DeleteArchive(&container);
        }
    }

    free(index);
    free(stored);
    return 0;
}
