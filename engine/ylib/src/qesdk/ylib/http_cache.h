#pragma once
// The on-disk HTTP cache: one file per stored response under a folder, and an
// "index" file with the URI, ETag, expiry, checksum and byte range of each.
//
// Entries are found by their URI text (the client's cache key), through its
// 64-bit hash; a URI whose hash collides with a stored one is a miss, and
// storing it replaces the other entry. A response is stored through a writer
// (Begin, Add..., End) into a temporary file (named for the process, so
// several processes may share the folder) that is renamed into place only
// when complete, so a crash leaves the old file or none, never a partial one.
// At most 16 responses are stored at once. Readers (Get/Release) lock an
// entry against replacement; a writer locks it against reading. Get checks
// the file against the stored checksum: a mismatch drops the entry (a miss).
// A replaced entry's file is deleted, and Open deletes files no entry names.
//
// Index problems never stop the cache from opening: an index that fails
// validation is removed (logged) and the cache starts empty.
#include <stdint.h>
#include <stdio.h>

namespace qeHttpCache
{
    struct Cache;
    struct CacheWriter;
    typedef CacheWriter* HCacheWriter;

    enum Result : int32_t
    {
        RESULT_OK               = 0,
        RESULT_ALREADY_CACHED   = 1,
        RESULT_NO_ENTRY         = 2,
        RESULT_LOCKED           = 3,
        RESULT_INVALID_PATH     = -1,
        RESULT_IO_ERROR         = -2,
        RESULT_OUT_OF_RESOURCES = -3,
        RESULT_NO_ETAG          = -4,
        RESULT_INVAL            = -5,
    };

    enum ConsistencyPolicy : uint32_t
    {
        POLICY_VERIFY_WITH_SERVER = 0,   // stored entries are checked with the server unless still fresh
        POLICY_TRUST_VERIFIED     = 1,   // entries a 304 confirmed during this run are served directly
    };

    enum EntryFlags
    {
        ENTRY_FLAG_VERIFIED = 1,   // a 304 confirmed it during this run (memory only)
        ENTRY_FLAG_VALID    = 2,   // GetInfo copies only: not yet expired
    };

    const uint32_t MAX_CACHE_WRITERS = 16;
    const uint32_t MAX_ETAG_LENGTH   = 64;      // with the terminating 0
    const uint32_t MAX_URI_LENGTH    = 2124;    // with the terminating 0

    struct NewParams
    {
        const char* m_Path;
        uint32_t    m_MaxCacheEntryAge;         // seconds since last access (default 432000, five days)
    };

    struct EntryInfo
    {
        char        m_ETag[MAX_ETAG_LENGTH];
        const char* m_URI;
        uint64_t    m_IdentifierHash;           // hash of the URI then the ETag; names the stored file
        uint64_t    m_LastAccessed;             // wall-clock microseconds
        uint64_t    m_Expires;                  // wall-clock microseconds; 0 without a max-age
        uint64_t    m_Checksum;                 // 64-bit hash of the stored bytes
        uint32_t    m_RangeStart;
        uint32_t    m_RangeEnd;
        uint32_t    m_DocumentSize;
        uint8_t     m_Flags;                    // EntryFlags
    };

    typedef void (*IterateCallback)(void* context, const EntryInfo* info);

    // Opening and closing
    void     InitCacheParams(NewParams* params);                           // no path, default maximum age
    Result   Open(NewParams* params, Cache** cache);                       // creates the folder (one level), reads the index
    Result   Close(Cache* cache);                                          // flushes (failures logged), frees everything
    Result   Flush(Cache* cache);                                          // writes the index when something changed

    // Storing a response
    Result   Begin(Cache* cache, const char* uri, const char* etag, uint32_t max_age, uint32_t range_start, uint32_t range_end,
                   uint32_t document_size, HCacheWriter* writer);          // locks the entry for writing and opens the writer's temporary file
    Result   Add(Cache* cache, HCacheWriter writer, const void* data, uint32_t length); // appends body bytes (no lock: the writer is the caller's)
    void     SetError(Cache* cache, HCacheWriter writer);                  // the response failed: End discards it
    Result   End(Cache* cache, HCacheWriter writer);                       // moves the complete file into place, or discards it

    // Looking up and reading
    Result   GetETag(Cache* cache, const char* uri, char* buffer, uint32_t buffer_size); // NO_ETAG when the entry has none
    Result   GetInfo(Cache* cache, const char* uri, EntryInfo* info);      // copy, with ENTRY_FLAG_VALID while not expired
    Result   Get(Cache* cache, const char* uri, const char* etag, FILE** file, uint32_t* file_size, uint64_t* checksum,
                 uint32_t* range_start, uint32_t* range_end, uint32_t* document_size); // opens the stored file and read-locks the entry
    Result   Release(Cache* cache, const char* uri, const char* etag, FILE* file); // closes the file and unlocks the entry
    Result   SetVerified(Cache* cache, const char* uri, bool verified);    // sets or clears ENTRY_FLAG_VERIFIED

    // Policy and walking
    void     SetConsistencyPolicy(Cache* cache, ConsistencyPolicy policy);
    ConsistencyPolicy GetConsistencyPolicy(Cache* cache);
    uint32_t GetEntryCount(Cache* cache);                                  // number of entries
    void     Iterate(Cache* cache, void* context, IterateCallback callback); // every entry, under the cache lock

    const char* ResultToString(Result result);                             // "RESULT_OK", ...; "RESULT_UNDEFINED" outside the table
}
