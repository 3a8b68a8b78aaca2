/*
 * Gives callers a handle-based, read-only view of zip archives that come from a path, a memory
 * block, a read callback or an open FILE. Each way of opening ends in Wrap, which ties the archive
 * to optional user data and the callback that releases it; Close undoes both. Entry calls take
 * only the handle, because the archive layer holds the current entry: open one by name or index,
 * query or read it, then close it. Negative results from that layer are turned into Result codes
 * or -1.
 */
#include <qesdk/ylib/zip.h>
#include <qesdk/ylib/sys.h>

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "ylib/path.h"
#include "ylib/zip_archive.h"

namespace qeZip
{
    // What an HZip points to. It owns the archive and, when a free callback is set, the duty to
    // release the user data exactly once.
    struct Zip
    {
        qeZipArchive::Archive* m_Archive;
        void*                  m_UserData;
        FreeCallback           m_FreeCallback;
    };

    // Archives the engine opens are only read, but the level is kept as the
    // archive layer records it.
    static const int OPEN_LEVEL = 9;
    static const uint32_t MAX_PATH_LENGTH = 1024;

    struct ResultText
    {
        Result      m_Result;
        const char* m_Text;
    };

    // A Result value missing from this table is reported as "RESULT_UNKNOWN", so new values need a
    // row here.
    static const ResultText RESULT_TEXTS[] = {
        {RESULT_OK, "RESULT_OK"},
        {RESULT_NOT_FOUND, "RESULT_NOT_FOUND"},
        {RESULT_EXTRACT_ERROR, "RESULT_EXTRACT_ERROR"},
    };

    const char* ResultToString(Result result)
    {
        for (const ResultText& entry : RESULT_TEXTS)
        {
            if (entry.m_Result == result)
                return entry.m_Text;
        }
        return "RESULT_UNKNOWN";
    }

    // Takes over the archive and user data whatever the outcome: on failure both are released
    // here, so callers must not release them again. zip must not be null, and callers have already
    // set *zip to null, which is what a failure leaves behind.
    static Result Wrap(qeZipArchive::Archive* archive, void* user_data, FreeCallback free_callback, HZip* zip)
    {
        Zip* handle = archive ? (Zip*)calloc(1, sizeof(Zip)) : nullptr;
        if (!handle)
        {
            qeZipArchive::Close(archive);
            if (free_callback)
                free_callback(user_data);
            return RESULT_NOT_FOUND;
        }
        handle->m_Archive = archive;
        handle->m_UserData = user_data;
        handle->m_FreeCallback = free_callback;
        *zip = handle;
        return RESULT_OK;
    }

    // The path is normalised first and then resolved to the real resource location. Any failure
    // along the way gives RESULT_NOT_FOUND with *zip null.
    Result Open(const char* path, HZip* zip)
    {
        if (!zip)
            return RESULT_NOT_FOUND;
        *zip = nullptr;
        if (!path)
            return RESULT_NOT_FOUND;
        // One byte more than the longest path, so that a path cut by the
        // normaliser is seen and refused rather than opened as another file.
        char normalized[MAX_PATH_LENGTH + 1];
        qePath::Normalize(path, normalized, sizeof(normalized));
        // The buffer holds up to 1024 characters plus the terminator, so the longest path accepted
        // has 1023.
        if (strlen(normalized) >= MAX_PATH_LENGTH)
            return RESULT_NOT_FOUND;
        char resolved[MAX_PATH_LENGTH];
        if (qeSys::ResolveResourcePath(resolved, sizeof(resolved), normalized) != qeSys::RESULT_OK)
            return RESULT_NOT_FOUND;
        qeZipArchive::Archive* archive = qeZipArchive::Open(resolved, OPEN_LEVEL, 'r', nullptr);
        return Wrap(archive, nullptr, nullptr, zip);
    }

    Result OpenMemory(const void* buffer, uint64_t size, HZip* zip)
    {
        if (!zip)
            return RESULT_NOT_FOUND;
        *zip = nullptr;
        qeZipArchive::Archive* archive = qeZipArchive::OpenMemory(buffer, size, OPEN_LEVEL, 'r', nullptr);
        return Wrap(archive, nullptr, nullptr, zip);
    }

    // free_callback runs exactly once for every call that passes one: here when zip is null, in
    // Wrap when opening fails, or later in Close. The caller can therefore hand over user_data
    // without checking the result.
    Result OpenStream(void* context, uint64_t base_offset, uint64_t size, ReadCallback read,
                      void* user_data, FreeCallback free_callback, HZip* zip)
    {
        qeZipArchive::Archive* archive = nullptr;
        if (zip)
        {
            *zip = nullptr;
            archive = qeZipArchive::OpenCallback(context, base_offset, size, read, OPEN_LEVEL, 'r', nullptr);
        }
        if (!zip)
        {
            if (free_callback)
                free_callback(user_data);
            return RESULT_NOT_FOUND;
        }
        return Wrap(archive, user_data, free_callback, zip);
    }

    // Positions are counted from the stream's start; a failed seek reads nothing.
    static uint64_t ReadFileHandle(void* context, uint64_t offset, void* buffer, uint64_t size)
    {
        FILE* file = (FILE*)context;
        // fseeko takes a signed offset, so a larger value would turn negative in the cast.
        if (offset > (uint64_t)INT64_MAX || fseeko(file, (off_t)offset, SEEK_SET) != 0)
            return 0;
        size_t got = fread(buffer, 1, size, file);
        // A short read leaves the end-of-file or error flag set on the FILE; clearing it keeps one
        // failed read from marking the stream for later users.
        if (got < size)
            clearerr(file);
        return got;
    }

    // No free callback is passed, so Close does not fclose the file through this layer; it stays
    // the caller's. Reads move its position, as ReadFileHandle seeks before each one.
    Result OpenFileHandle(FILE* file, uint64_t base_offset, uint64_t size, HZip* zip)
    {
        if (!file)
        {
            if (zip)
                *zip = nullptr;
            return RESULT_NOT_FOUND;
        }
        return OpenStream(file, base_offset, size, ReadFileHandle, nullptr, nullptr, zip);
    }

    void Close(HZip zip)
    {
        if (!zip)
            return;
        // The archive goes first, while the user data its stream may depend on still exists; the
        // handle goes last because the callback is read from it.
        qeZipArchive::Close(zip->m_Archive);
        if (zip->m_FreeCallback)
            zip->m_FreeCallback(zip->m_UserData);
        free(zip);
    }

    int64_t GetNumEntries(HZip zip)
    {
        if (!zip)
            return -1;
        int64_t count = qeZipArchive::EntriesTotal(zip->m_Archive);
        // Every negative code becomes -1, so callers have a single failure value to test.
        return count < 0 ? -1 : count;
    }

    Result OpenEntryByName(HZip zip, const char* name)
    {
        if (!zip)
            return RESULT_NOT_FOUND;
        return qeZipArchive::EntryOpen(zip->m_Archive, name) == 0 ? RESULT_OK : RESULT_NOT_FOUND;
    }

    Result OpenEntryByIndex(HZip zip, uint32_t index)
    {
        if (!zip)
            return RESULT_NOT_FOUND;
        return qeZipArchive::EntryOpenByIndex(zip->m_Archive, index) == 0 ? RESULT_OK : RESULT_NOT_FOUND;
    }

    // Succeeds for a null handle too, so cleanup paths can call it unconditionally.
    Result CloseEntry(HZip zip)
    {
        if (zip)
            qeZipArchive::EntryClose(zip->m_Archive);
        return RESULT_OK;
    }

    const char* GetEntryName(HZip zip)
    {
        return zip ? qeZipArchive::EntryName(zip->m_Archive) : nullptr;
    }

    Result GetEntryIndex(HZip zip, uint32_t* index)
    {
        int64_t value = zip ? qeZipArchive::EntryIndex(zip->m_Archive) : -1;
        // On failure *index is left untouched, unlike GetEntrySize, which writes 0.
        if (value < 0 || value > (int64_t)UINT32_MAX)
            return RESULT_NOT_FOUND;
        if (index)
            *index = (uint32_t)value;
        return RESULT_OK;
    }

    bool IsEntryDirectory(HZip zip)
    {
        // Comparing with 1 keeps a negative error code from counting as true.
        return zip && qeZipArchive::EntryIsDirectory(zip->m_Archive) == 1;
    }

    Result GetEntrySize(HZip zip, uint32_t* size)
    {
        // A null handle yields size 0 with RESULT_OK, so success alone does not show that an entry
        // is open.
        uint64_t value = zip ? qeZipArchive::EntrySize(zip->m_Archive) : 0;
        // A size that 32 bits cannot carry is refused rather than cut: a cut
        // size would make callers read a wrong part of the member.
        if (value > UINT32_MAX)
        {
            if (size)
                *size = 0;
            return RESULT_EXTRACT_ERROR;
        }
        if (size)
            *size = (uint32_t)value;
        return RESULT_OK;
    }

    // The byte count is dropped; ReadEntryRange is the call that reports one.
    Result ReadEntry(HZip zip, void* buffer, uint32_t buffer_size)
    {
        if (!zip)
            return RESULT_EXTRACT_ERROR;
        int64_t result = qeZipArchive::EntryReadNoAlloc(zip->m_Archive, buffer, buffer_size);
        return result < 0 ? RESULT_EXTRACT_ERROR : RESULT_OK;
    }

    Result ReadEntryRange(HZip zip, uint32_t offset, uint32_t size, void* buffer, uint32_t* nread)
    {
        // Cleared before anything can fail, so the count is valid on every return.
        if (nread)
            *nread = 0;
        if (!zip)
            return RESULT_EXTRACT_ERROR;
        int64_t result = qeZipArchive::EntryReadRange(zip->m_Archive, offset, size, buffer);
        // Any count from 0 up is a success, even one below size, so callers must look at nread to
        // know how much of buffer was filled.
        if (result < 0)
            return RESULT_EXTRACT_ERROR;
        if (nread)
            *nread = (uint32_t)result;
        return RESULT_OK;
    }
}
