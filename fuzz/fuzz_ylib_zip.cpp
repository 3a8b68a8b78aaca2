// The zip reader over arbitrary bytes: opened from memory and through a read
// callback, every member (up to a bound) looked up by index and by name and
// read whole, in ranges and into a new block. Reads must stay inside the
// input (the callback checks every request) and inside the caller's buffers
// (the sanitizers check those); results must be consistent with the sizes
// the reader reported.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include <qesdk/ylib/zip.h>
#include "ylib/zip_archive.h"

#include "quiet_log.h"

namespace
{
    const uint32_t MAX_MEMBERS = 64;
    const uint32_t MAX_READ_SIZE = 1u << 20;

    struct Input
    {
        const uint8_t* m_Data;
        size_t         m_Size;
    };

    uint64_t ReadInput(void* context, uint64_t offset, void* buffer, uint64_t size)
    {
        const Input* input = (const Input*)context;
        // The reader clips every request to the archive size it was given.
        if (offset > input->m_Size || size > input->m_Size - offset)
            abort();
        memcpy(buffer, input->m_Data + offset, size);
        return size;
    }

    volatile uint8_t g_Sink;

    void Touch(const uint8_t* bytes, uint32_t size)
    {
        uint8_t sum = 0;
        for (uint32_t i = 0; i < size; ++i)
            sum ^= bytes[i];
        g_Sink = sum;
    }

    void ExerciseMember(qeZip::HZip zip)
    {
        const char* name = qeZip::GetEntryName(zip);
        if (!name)
            abort();
        uint32_t index = 0;
        if (qeZip::GetEntryIndex(zip, &index) != qeZip::RESULT_OK)
            abort();
        uint32_t size = 0;
        if (qeZip::GetEntrySize(zip, &size) != qeZip::RESULT_OK || size > MAX_READ_SIZE)
            return;

        std::vector<uint8_t> buffer(size + 1);
        if (qeZip::ReadEntry(zip, buffer.data(), size) == qeZip::RESULT_OK)
            Touch(buffer.data(), size);

        const uint32_t offsets[] = {0, size / 2, size ? size - 1 : 0, size};
        for (uint32_t offset : offsets)
        {
            uint32_t nread = 0;
            uint32_t want = 64;
            std::vector<uint8_t> range(want);
            qeZip::Result result = qeZip::ReadEntryRange(zip, offset, want, range.data(), &nread);
            if (result == qeZip::RESULT_OK)
            {
                if (nread > want || (uint64_t)offset + nread > size)
                    abort();
                Touch(range.data(), nread);
            }
            else if (nread != 0)
            {
                abort();
            }
        }

        // The lookup by name finds a member of that name up to ASCII case
        // (this one or an earlier one, unless the stored name holds a NUL
        // and the text ends early).
        std::string copy(name);
        if (!copy.empty() && qeZip::OpenEntryByName(zip, copy.c_str()) == qeZip::RESULT_OK)
        {
            const char* found = qeZip::GetEntryName(zip);
            if (!found || strcasecmp(found, copy.c_str()) != 0)
                abort();
        }
    }

    void ExerciseArchive(qeZip::HZip zip)
    {
        int64_t count = qeZip::GetNumEntries(zip);
        if (count < 0)
            abort();
        for (uint32_t i = 0; i < count && i < MAX_MEMBERS; ++i)
        {
            if (qeZip::OpenEntryByIndex(zip, i) == qeZip::RESULT_OK)
                ExerciseMember(zip);
        }
        qeZip::OpenEntryByName(zip, "a");
        qeZip::CloseEntry(zip);
    }

    // The layer's own reads: a new block (bounded by the sizes it accepts)
    // and the local header lookup.
    void ExerciseLayer(const uint8_t* data, size_t size)
    {
        qeZipArchive::Archive* archive = qeZipArchive::OpenMemory(data, size, 6, 'r', nullptr);
        if (!archive)
            return;
        int64_t count = qeZipArchive::EntriesTotal(archive);
        for (int64_t i = 0; i < count && i < MAX_MEMBERS; ++i)
        {
            if (qeZipArchive::EntryOpenByIndex(archive, (uint64_t)i) != 0)
                continue;
            int64_t header = qeZipArchive::EntryHeaderOffset(archive);
            if (header >= 0 && (uint64_t)header >= size)
                abort();
            void* block = nullptr;
            uint64_t block_size = 0;
            int64_t result = qeZipArchive::EntryRead(archive, &block, &block_size);
            if (result >= 0)
            {
                if (!block || (uint64_t)result != block_size)
                    abort();
                Touch((const uint8_t*)block, (uint32_t)(block_size < MAX_READ_SIZE ? block_size : MAX_READ_SIZE));
            }
            free(block);
        }
        qeZipArchive::IsZip64(archive);
        qeZipArchive::Close(archive);
    }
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
    qeZip::HZip zip = nullptr;
    if (qeZip::OpenMemory(data, size, &zip) == qeZip::RESULT_OK)
    {
        ExerciseArchive(zip);
        qeZip::Close(zip);
    }

    Input input = {data, size};
    if (qeZip::OpenStream(&input, 0, size, ReadInput, nullptr, nullptr, &zip) == qeZip::RESULT_OK)
    {
        ExerciseArchive(zip);
        qeZip::Close(zip);
    }

    ExerciseLayer(data, size);
    return 0;
}
