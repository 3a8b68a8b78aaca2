#pragma once
// Internals of the HTTP cache shared with its fuzz target: the index layout
// and the parser of the index file's bytes.
#include <qesdk/ylib/http_cache.h>

namespace qeHttpCache
{
    const uint32_t INDEX_MAGIC         = 0xCAAAAAACu;
    const uint32_t INDEX_VERSION       = 8;
    const uint32_t INDEX_HEADER_SIZE   = 24;
    const uint32_t INDEX_ENTRY_SIZE    = 128;    // the in-memory entry record size the index was written with
    const uint32_t INDEX_RECORD_SIZE   = 2248;

    // Record field offsets.
    const uint32_t RECORD_URI_HASH        = 0;
    const uint32_t RECORD_ETAG            = 8;
    const uint32_t RECORD_URI             = 72;
    const uint32_t RECORD_IDENTIFIER_HASH = 2200;
    const uint32_t RECORD_LAST_ACCESSED   = 2208;
    const uint32_t RECORD_EXPIRES         = 2216;
    const uint32_t RECORD_CHECKSUM        = 2224;
    const uint32_t RECORD_RANGE_START     = 2232;
    const uint32_t RECORD_RANGE_END       = 2236;
    const uint32_t RECORD_DOCUMENT_SIZE   = 2240;

    enum IndexStatus
    {
        INDEX_OK      = 0,
        INDEX_INVALID = 1,   // too short, or magic, version or sizes differ
        INDEX_CORRUPT = 2,   // the checksum or a record's contents do not hold
    };

    // An empty cache over a folder (nothing is read or created); null when out of memory.
    Cache*      CreateCache(const char* path, uint64_t max_age_us);
    // Frees a cache without flushing it.
    void        DestroyCache(Cache* cache);
    // Adds the records of an index file's bytes; entries older than the maximum
    // age are dropped and their files removed. Nothing is added unless INDEX_OK.
    IndexStatus LoadIndex(Cache* cache, const uint8_t* data, uint32_t size);
}
