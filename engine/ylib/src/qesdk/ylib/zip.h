#pragma once
// Read-only zip archives: opened from a resource path, a memory block or a
// caller's read callback; members found by name (ASCII case-insensitive, the
// first match wins) or by index, and read whole (CRC-checked), by byte range,
// or straight from the archive's bytes when stored.
//
// A handle holds at most one open member: opening another replaces it. One
// thread uses a handle at a time; different handles share nothing. Nothing
// here logs: callers log with the path they know.
#include <stdint.h>
#include <stdio.h>

namespace qeZip
{
    typedef struct Zip* HZip;

    enum Result
    {
        RESULT_OK            = 0,   // success
        RESULT_NOT_FOUND     = 1,   // archive cannot be opened, member not found, no member open
        RESULT_EXTRACT_ERROR = 2,   // a read failed (corrupt data, CRC mismatch, bad range, short source)
    };

    // Reads up to size bytes at offset of the caller's store; returns the count read.
    typedef uint64_t (*ReadCallback)(void* context, uint64_t offset, void* buffer, uint64_t size);
    // Called with the user data when a stream handle closes, or when opening it fails.
    typedef void (*FreeCallback)(void* user_data);

    // Opening and closing
    Result  Open(const char* path, HZip* zip);                                    // a file found by resource path (normalised, at most 1023 bytes)
    Result  OpenMemory(const void* buffer, uint64_t size, HZip* zip);             // an archive in memory; the buffer must outlive the handle
    Result  OpenStream(void* context, uint64_t base_offset, uint64_t size, ReadCallback read,
                       void* user_data, FreeCallback free_callback, HZip* zip);   // size bytes read at base_offset + offset (at least 22)
    Result  OpenFileHandle(FILE* file, uint64_t base_offset, uint64_t size, HZip* zip); // size bytes of an open stream from base_offset; the stream stays the caller's
    void    Close(HZip zip);                                                      // closes the archive, calls the free callback; null is ignored

    // Members
    int64_t     GetNumEntries(HZip zip);                                          // member count, -1 without an archive
    Result      OpenEntryByName(HZip zip, const char* name);                      // first member whose name matches, A-Z folded to a-z
    Result      OpenEntryByIndex(HZip zip, uint32_t index);                       // the member at that central-directory index
    Result      CloseEntry(HZip zip);                                             // forgets the open member; always RESULT_OK
    const char* GetEntryName(HZip zip);                                           // the open member's name, null when none is open
    Result      GetEntryIndex(HZip zip, uint32_t* index);                         // RESULT_NOT_FOUND when no member is open
    bool        IsEntryDirectory(HZip zip);                                       // a member is open and its name ends in '/' or '\'
    Result      GetEntrySize(HZip zip, uint32_t* size);                           // uncompressed size (0 when none is open); RESULT_EXTRACT_ERROR above 4 GiB - 1

    // Reading the open member
    Result  ReadEntry(HZip zip, void* buffer, uint32_t buffer_size);              // the whole member; the buffer must hold its size; CRC-32 verified
    Result  ReadEntryRange(HZip zip, uint32_t offset, uint32_t size, void* buffer, uint32_t* nread); // bytes [offset, offset+size) clipped to the end; offset must be inside

    // Enumerator name of a result ("RESULT_OK", ...), "RESULT_UNKNOWN" for other values.
    const char* ResultToString(Result result);
}
