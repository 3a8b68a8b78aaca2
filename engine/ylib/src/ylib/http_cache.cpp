// The HTTP cache: a table of entries keyed by the URI hash, one file per
// stored response in a two-character sub-folder, the index file, and up to
// 16 writers storing responses into temporary files.
//
// Invariants: an entry with m_WriteLock has exactly one writer whose
// m_UriHash is the entry's key; an entry with m_ReadLockCount > 0 is never
// replaced or erased by a writer; a stored file only ever appears complete
// under its final name (written to "temp<pid>_<slot>", then renamed); every
// stored file is named by at most one entry; a file an entry stopped naming
// (replaced or failed) is deleted once the index on disk no longer names it,
// so a crash before the next flush still finds every file its index names.
//
// The URI hash only narrows the search: two URIs may share it (it is easy to
// collide on purpose), so every lookup compares the stored URI, and a
// different one is a miss. Several processes may share one folder: temporary
// names carry the process id, and a stored file is checked against the
// entry's checksum before it is handed out.
#include <qesdk/ylib/http_cache.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/sys.h>
#include <qesdk/ylib/time.h>

#include "ylib/dstrings.h"
#include "ylib/http_cache_private.h"
#include "ylib/index_pool.h"
#include "ylib/poolallocator.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace qeHttpCache
{
    // One slot of the table. Only m_Info has fields that reach the index; the two locks live in
    // memory, and LoadIndex zeroes the whole struct, so a restart begins with nothing locked.
    struct Entry
    {
        EntryInfo m_Info;
        // Raised by a successful Get and lowered by the matching Release. It counts open FILE
        // handles, which is why Begin refuses to replace the entry while it is above zero.
        uint8_t   m_ReadLockCount;
        // Set by Begin and cleared by End after the rename. While it is set, Get answers
        // RESULT_LOCKED and Flush leaves the entry out of the index.
        uint8_t   m_WriteLock : 1;
    };

    enum WriterFlags
    {
        // Sticky: once set by Add, SetError or a failing fclose in End, nothing clears it until
        // Begin reuses the slot. End turns it into a dropped entry.
        WRITER_FLAG_ERROR = 1,
    };

    // One response being stored. Writers live in the fixed array of the cache, so the handle Begin
    // gives out stays at the same address until End returns the slot.
    struct CacheWriter
    {
        // Heap copy of the temporary path, owned by the writer and released by FreeWriter or
        // Close.
        char*         m_Filename;
        FILE*         m_File;
        // Running hash over the bytes passed to Add. End finishes it into the entry's m_Checksum,
        // which Get later compares with the file.
        qeHashState64 m_ChecksumState;
        uint64_t      m_IdentifierHash;
        uint64_t      m_UriHash;
        uint64_t      m_OldIdentifierHash;   // the file of the entry this one replaces (0: none)
        // Index into m_CacheWriters, and also the number at the end of the temporary file's name.
        uint16_t      m_Slot;
        uint16_t      m_Flags;
    };

    // Functions that reach the table, the writer pool or m_Unnamed after Open hold m_Mutex, either
    // directly or because their caller does. Add and SetError take no lock because they touch only
    // their own writer.
    struct Cache
    {
        char*                         m_Path;
        uint64_t                      m_MaxCacheEntryAge;   // microseconds
        qeHashTable<uint64_t, Entry>  m_CacheTable;
        qeMutex::Mutex                m_Mutex;
        qeIndexPool<uint16_t>         m_CacheWriterPool;
        CacheWriter                   m_CacheWriters[MAX_CACHE_WRITERS];
        uint32_t                      m_Policy;
        // Holds the URI texts the entries point to. No single text is given back; they all go
        // together in DestroyCache, so a pointer to one outlives the erasing of its entry.
        qePoolAllocator::Pool*        m_StringAllocator;
        qeArray<uint64_t>             m_Unnamed;        // identifier hashes of files to delete at the next flush
        uint8_t                       m_Dirty;
    };

    // Both index names sit directly in the cache folder. The sweep in SweepCallback removes files
    // there only when their name starts with "temp", so neither of these is swept.
    static const char INDEX_FILENAME[] = "index";
    static const char INDEX_TEMP_FILENAME[] = "index.tmp";

    // Searched by value, so the order of the rows and the numeric values of the results do not
    // matter.
    static const struct
    {
        Result      m_Result;
        const char* m_Text;
    } RESULT_TEXTS[] = {
        {RESULT_OK,               "RESULT_OK"},
        {RESULT_ALREADY_CACHED,   "RESULT_ALREADY_CACHED"},
        {RESULT_NO_ENTRY,         "RESULT_NO_ENTRY"},
        {RESULT_LOCKED,           "RESULT_LOCKED"},
        {RESULT_INVALID_PATH,     "RESULT_INVALID_PATH"},
        {RESULT_IO_ERROR,         "RESULT_IO_ERROR"},
        {RESULT_OUT_OF_RESOURCES, "RESULT_OUT_OF_RESOURCES"},
        {RESULT_NO_ETAG,          "RESULT_NO_ETAG"},
        {RESULT_INVAL,            "RESULT_INVAL"},
    };

    // Returns static text that the caller must not free. A value without a row gives
    // "RESULT_UNDEFINED" rather than null.
    const char* ResultToString(Result result)
    {
        for (size_t i = 0; i < sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0]); ++i)
        {
            if (RESULT_TEXTS[i].m_Result == result)
                return RESULT_TEXTS[i].m_Text;
        }
        return "RESULT_UNDEFINED";
    }

    // ------------------------------------------------------------- helpers

    // The key of a URI's entry, which the index records keep too. An internal
    // key, never a name to print: the entry keeps the URI itself, so its text
    // is not recorded.
    static uint64_t URIHash(const char* uri)
    {
        return qeHashBufferNoReverse64(uri, (uint32_t)strlen(uri));
    }

    // Feeds the URI and then the ETag into one hash, which names the stored file. A new ETag
    // therefore gives a new file while the table key stays the same; with an empty ETag the value
    // depends on the URI alone.
    static uint64_t IdentifierHash(const char* uri, const char* etag)
    {
        qeHashState64 state;
        qeHashInit64(&state, false);
        qeHashUpdateBuffer64(&state, uri, (uint32_t)strlen(uri));
        qeHashUpdateBuffer64(&state, etag, (uint32_t)strlen(etag));
        return qeHashFinal64(&state);
    }

    // The zero padding matters because the first two digits become the folder. The hash 0xab
    // prints as "00000000000000ab", which is stored as "00/000000000000ab". The buffer holds 16
    // digits and the terminator.
    static void HashToHex(uint64_t hash, char out[17])
    {
        qeFormatString(out, 17, "%016llx", (unsigned long long)hash);
    }

    // "<path>/<first two digits>/<other fourteen>"
    static void EntryFilePath(const Cache* cache, uint64_t identifier_hash, char* out, size_t size)
    {
        char hex[17];
        HashToHex(identifier_hash, hex);
        qeFormatString(out, size, "%s/%c%c/%s", cache->m_Path, hex[0], hex[1], hex + 2);
    }

    // Must split the digits exactly as EntryFilePath does, since End creates this folder just
    // before renaming a file into it.
    static void EntryFolderPath(const Cache* cache, uint64_t identifier_hash, char* out, size_t size)
    {
        char hex[17];
        HashToHex(identifier_hash, hex);
        qeFormatString(out, size, "%s/%c%c", cache->m_Path, hex[0], hex[1]);
    }

    // The file no entry names any more goes once the index says so.
    static void ForgetFile(Cache* cache, uint64_t identifier_hash)
    {
        // Zero stands for no file, so callers can pass m_OldIdentifierHash unchecked. If the list
        // cannot grow, the file merely stays on disk until the sweep of a later Open finds it
        // unnamed.
        if (identifier_hash == 0 || !cache->m_Unnamed.GrowFor(1, 16, 0xFFFFFFFFu))
            return;
        cache->m_Unnamed.Push(identifier_hash);
    }

    // A file named again (the same URI and ETag stored anew) is kept.
    static void KeepFile(Cache* cache, uint64_t identifier_hash)
    {
        // Take ETag A stored, then B, then A again before a flush. Storing B queued the file of A,
        // and without this the next flush would delete the file just written. The index stays put
        // after an erase because another element may have moved into that place.
        for (uint32_t i = 0; i < cache->m_Unnamed.Size();)
        {
            if (cache->m_Unnamed[i] == identifier_hash)
                cache->m_Unnamed.EraseSwap(i);
            else
                ++i;
        }
    }

    // A file that is already gone is no error. A failed removal is only logged, and the sweep of a
    // later Open gets another try at it.
    static void RemoveEntryFile(const Cache* cache, uint64_t identifier_hash)
    {
        char path[1024];
        EntryFilePath(cache, identifier_hash, path, sizeof(path));
        if (qeSys::PathExists(path) && qeSys::RemoveFile(path) != qeSys::RESULT_OK)
            qeLogWarning("Unable to remove cache file: %s", path);
    }

    // The entry stored for exactly this URI; another URI with the same hash
    // is no match.
    static Entry* FindEntry(Cache* cache, const char* uri, uint64_t* out_uri_hash)
    {
        // The key is handed out even on a miss; Get uses it to erase the entry when the stored
        // file turns out to be missing or wrong.
        uint64_t uri_hash = URIHash(uri);
        if (out_uri_hash)
            *out_uri_hash = uri_hash;
        Entry* entry = cache->m_CacheTable.Get(uri_hash);
        if (!entry || !entry->m_Info.m_URI || strcmp(entry->m_Info.m_URI, uri) != 0)
            return 0;
        return entry;
    }

    // Writes the lowest byte first whatever the machine's byte order, so 0x01020304 becomes the
    // bytes 04 03 02 01. GetU32 must mirror this.
    static void PutU32(uint8_t* p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = (uint8_t)(v >> (8 * i));
    }

    // The same layout with eight bytes, read back by GetU64.
    static void PutU64(uint8_t* p, uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            p[i] = (uint8_t)(v >> (8 * i));
    }

    // Starts at the highest byte and shifts down: the bytes 04 03 02 01 give 0x01, 0x0102,
    // 0x010203 and finally 0x01020304. Working bytewise also means p needs no alignment.
    static uint32_t GetU32(const uint8_t* p)
    {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | p[i];
        return v;
    }

    // Reads what PutU64 wrote, from the last byte to the first.
    static uint64_t GetU64(const uint8_t* p)
    {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | p[i];
        return v;
    }

    // Room for one more entry, growing the table the way the index load does.
    static void EnsureRoom(Cache* cache)
    {
        qeHashTable<uint64_t, Entry>& table = cache->m_CacheTable;
        // Only a full table grows, so callers can run this before every insertion at little cost.
        if (!table.Full())
            return;
        uint32_t n = table.Size();
        // Two buckets for every three entries of the new capacity. A table full at 32 entries gets
        // room for 32 + 128 = 160 and (64 + 256) / 3 = 106 buckets.
        uint32_t buckets = (2 * n + 256) / 3;
        table.SetCapacity(buckets > 0 ? buckets : 1, n + 128);
    }

    // Returns the writer's slot; removes a temporary file still on disk.
    static void FreeWriter(Cache* cache, CacheWriter* writer)
    {
        // End has already closed the file and zeroed m_File when it comes here, so this guards
        // against closing it twice.
        if (writer->m_File)
        {
            fclose(writer->m_File);
            writer->m_File = 0;
        }
        if (writer->m_Filename)
        {
            // After a successful rename nothing is left under the temporary name; after a failure
            // the partial file is still there and goes now.
            if (qeSys::PathExists(writer->m_Filename))
                qeSys::RemoveFile(writer->m_Filename);
            free(writer->m_Filename);
            writer->m_Filename = 0;
        }
        // Comes last, when the slot holds no file and no name any more, because the next Begin may
        // take it at once. The caller holds the mutex.
        cache->m_CacheWriterPool.Push(writer->m_Slot);
    }

    // ------------------------------------------------------------ the index

    Cache* CreateCache(const char* path, uint64_t max_age_us)
    {
        // Builds an empty cache in memory without touching the disk; Open adds the index and the
        // sweep.
        Cache* cache = new Cache;
        cache->m_Path = strdup(path);
        cache->m_MaxCacheEntryAge = max_age_us;
        cache->m_CacheTable.SetCapacity(11, 32);
        cache->m_Mutex = qeMutex::Create();
        cache->m_CacheWriterPool.SetCapacity((uint16_t)MAX_CACHE_WRITERS);
        // Close looks at every slot, including those never used, so m_File and m_Filename must
        // start as null.
        memset(cache->m_CacheWriters, 0, sizeof(cache->m_CacheWriters));
        cache->m_Policy = POLICY_VERIFY_WITH_SERVER;
        cache->m_StringAllocator = qePoolAllocator::Create(4096);
        cache->m_Dirty = 0;
        // DestroyCache copes with either of these being null, so a half-built cache can go through
        // it.
        if (!cache->m_Path || !cache->m_StringAllocator)
        {
            DestroyCache(cache);
            return 0;
        }
        return cache;
    }

    // Writes nothing and leaves open writers alone. Close deals with the writers and the flush
    // first, and the mutex must no longer be held here.
    void DestroyCache(Cache* cache)
    {
        if (cache->m_StringAllocator)
            qePoolAllocator::Destroy(cache->m_StringAllocator);
        qeMutex::Destroy(cache->m_Mutex);
        free(cache->m_Path);
        delete cache;
    }

    // A text field is sound when it ends with a 0 inside its bytes.
    static bool Terminated(const uint8_t* p, uint32_t size)
    {
        // Checked before the text is used as a C string, so that strlen and strcmp stop inside the
        // record.
        return memchr(p, 0, size) != 0;
    }

    // Fills the table from the bytes of an index file. INDEX_INVALID means the header is not of
    // this format, INDEX_CORRUPT that the header fits but the contents do not; in both cases the
    // table is left as it was.
    IndexStatus LoadIndex(Cache* cache, const uint8_t* data, uint32_t size)
    {
        // The size test must come first, since the header reads after it need all of those bytes.
        // The offsets match PutHeader: magic at 0, version at 4, checksum at 8, entry size at 16,
        // record size at 20.
        if (size < INDEX_HEADER_SIZE || GetU32(data) != INDEX_MAGIC || GetU32(data + 4) != INDEX_VERSION ||
            GetU32(data + 16) != INDEX_ENTRY_SIZE || GetU32(data + 20) != INDEX_RECORD_SIZE)
            return INDEX_INVALID;
        // Covers only the bytes after the header, because the checksum itself lies in the header.
        uint64_t checksum = qeHashBufferNoReverse64(data + INDEX_HEADER_SIZE, size - INDEX_HEADER_SIZE);
        if (checksum != GetU64(data + 8))
            return INDEX_CORRUPT;
        uint32_t body = size - INDEX_HEADER_SIZE;
        // A partial record cannot come from a complete write.
        if (body % INDEX_RECORD_SIZE != 0)
            return INDEX_CORRUPT;
        uint32_t n = body / INDEX_RECORD_SIZE;

        // Every record is checked before any is taken, so a bad one costs the
        // whole index rather than leaving half of it loaded.
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint8_t* r = data + INDEX_HEADER_SIZE + (size_t)i * INDEX_RECORD_SIZE;
            if (!Terminated(r + RECORD_ETAG, MAX_ETAG_LENGTH) || !Terminated(r + RECORD_URI, MAX_URI_LENGTH))
                return INDEX_CORRUPT;
            const char* uri = (const char*)r + RECORD_URI;
            // The key is recomputed from the text. A record filed under any other key could never
            // be found by FindEntry.
            if (GetU64(r + RECORD_URI_HASH) != URIHash(uri))
                return INDEX_CORRUPT;
        }

        // Sized up front by the rule of EnsureRoom. An empty index still gives 85 buckets and room
        // for 128 entries.
        cache->m_CacheTable.SetCapacity((2 * n + 256) / 3, n + 128);
        uint64_t now = qeTime::GetSystemTimeMicros();
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint8_t* r = data + INDEX_HEADER_SIZE + (size_t)i * INDEX_RECORD_SIZE;
            uint64_t uri_hash = GetU64(r + RECORD_URI_HASH);
            uint64_t identifier_hash = GetU64(r + RECORD_IDENTIFIER_HASH);
            uint64_t last_accessed = GetU64(r + RECORD_LAST_ACCESSED);
            uint64_t age_limit = last_accessed + cache->m_MaxCacheEntryAge;
            // The unsigned sum wraps for a huge maximum age and then comes out smaller than
            // last_accessed. Clamping it makes such an entry never too old, where the wrapped
            // value would drop it at once.
            if (age_limit < last_accessed)
                age_limit = UINT64_MAX;
            // Age counts from the last access, not from m_Expires. A response past its expiry is
            // still loaded, since its ETag can serve to ask the server again.
            if (age_limit < now)
            {
                char path[1024];
                EntryFilePath(cache, identifier_hash, path, sizeof(path));
                if (qeSys::PathExists(path) && qeSys::RemoveFile(path) != qeSys::RESULT_OK)
                    qeLogWarning("Unable to remove %s", path);
                // The index on disk still lists the dropped entry.
                cache->m_Dirty = 1;
                continue;
            }
            // The text must be copied because ReadIndexFile frees the data buffer right after
            // loading.
            const char* uri = qePoolAllocator::Duplicate(cache->m_StringAllocator, (const char*)r + RECORD_URI);
            if (!uri)
                continue;
            // A key that is already present is overwritten by Put and needs no new room.
            if (cache->m_CacheTable.Get(uri_hash) == 0)
                EnsureRoom(cache);
            Entry entry;
            // Also clears the locks and m_Flags, so a verified mark from an earlier run does not
            // carry over.
            memset(&entry, 0, sizeof(entry));
            memcpy(entry.m_Info.m_ETag, r + RECORD_ETAG, MAX_ETAG_LENGTH);
            entry.m_Info.m_URI = uri;
            entry.m_Info.m_IdentifierHash = identifier_hash;
            entry.m_Info.m_LastAccessed = last_accessed;
            entry.m_Info.m_Expires = GetU64(r + RECORD_EXPIRES);
            entry.m_Info.m_Checksum = GetU64(r + RECORD_CHECKSUM);
            entry.m_Info.m_RangeStart = GetU32(r + RECORD_RANGE_START);
            entry.m_Info.m_RangeEnd = GetU32(r + RECORD_RANGE_END);
            entry.m_Info.m_DocumentSize = GetU32(r + RECORD_DOCUMENT_SIZE);
            cache->m_CacheTable.Put(uri_hash, entry);
        }
        return INDEX_OK;
    }

    static void ReadIndexFile(Cache* cache)
    {
        char path[1024];
        qeFormatString(path, sizeof(path), "%s/%s", cache->m_Path, INDEX_FILENAME);
        FILE* file = fopen(path, "rb");
        // No index is the normal state of a new folder, so nothing is logged.
        if (!file)
            return;
        uint8_t* data = 0;
        // Stays negative if seeking fails, which the range test below then rejects.
        long size = -1;
        if (fseek(file, 0, SEEK_END) == 0)
            size = ftell(file);
        bool ok = size >= 0 && size < 0x7FFFFFFF && fseek(file, 0, SEEK_SET) == 0;
        if (ok)
        {
            // The extra byte keeps the request above zero for an empty file, where malloc could
            // otherwise return null. LoadIndex then rejects the empty data as too short.
            data = (uint8_t*)malloc((size_t)size + 1);
            ok = data && fread(data, 1, (size_t)size, file) == (size_t)size;
        }
        fclose(file);
        // A file that cannot be read is treated like a foreign one and removed. The table is then
        // empty, so the sweep that follows in Open removes the stored responses too.
        IndexStatus status = ok ? LoadIndex(cache, data, (uint32_t)size) : INDEX_INVALID;
        free(data);
        if (status == INDEX_INVALID)
        {
            qeLogError("Invalid cache index file '%s'. Removing file.", path);
            qeSys::RemoveFile(path);
        }
        else if (status == INDEX_CORRUPT)
        {
            qeLogError("Corrupt cache index file '%s'. Removing file.", path);
            qeSys::RemoveFile(path);
        }
    }

    // ------------------------------------------------- files nobody names

    struct SweepContext
    {
        // Used as a set: only the presence of a key counts, and the stored 1 is never read.
        qeHashTable<uint64_t, uint8_t> m_Named;    // identifier hashes of the entries
        // Heap copies of paths, collected during the walk and deleted after it, so the folder tree
        // does not change while it is being iterated. RemoveUnnamedFiles frees them.
        qeArray<char*>                 m_Doomed;
        size_t                         m_PathLength;
    };

    // Accepts lower case only, as HashToHex prints it. A file with upper case digits was not named
    // by this cache and is left alone.
    static bool IsHex(const char* text, size_t length)
    {
        for (size_t i = 0; i < length; ++i)
        {
            char c = text[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return false;
        }
        return true;
    }

    // "temp<pid>_<slot>" of a process that no longer runs, or the older
    // "tempNNNN" form that named no process.
    static bool IsAbandonedTemporary(const char* name)
    {
        if (strncmp(name, "temp", 4) != 0)
            return false;
        char* end = 0;
        long pid = strtol(name + 4, &end, 10);
        // No digits after "temp" means the name is something else: "temporary.txt" stops here and
        // is kept.
        if (end == name + 4)
            return false;
        if (*end == 0)
            return true;
        // Anything but an underscore after the number is not a name Begin makes. The pid must be
        // positive because kill gives zero and negative values the meaning of process groups.
        if (*end != '_' || pid <= 0)
            return false;
        // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH proves
        // it gone; a process of another user fails with EPERM and is still running, so its file is
        // kept.
        return kill((pid_t)pid, 0) != 0 && errno == ESRCH;
    }

    static void SweepCallback(void* context, const char* path, bool is_dir)
    {
        SweepContext* sweep = (SweepContext*)context;
        // Skips folders and any path too short to hold a name after the cache path and its
        // separator. With the cache at "/c" the length is 2 and relative names start at offset 3.
        if (is_dir || strlen(path) <= sweep->m_PathLength + 1)
            return;
        const char* relative = path + sweep->m_PathLength + 1;
        bool doomed = false;
        // Two digits, the slash and fourteen digits make 17 characters. Files below the cache
        // folder in any other shape are not touched.
        if (strlen(relative) == 17 && relative[2] == '/' && IsHex(relative, 2) && IsHex(relative + 3, 14))
        {
            char hex[17];
            memcpy(hex, relative, 2);
            memcpy(hex + 2, relative + 3, 14);
            hex[16] = 0;
            // Joining the two parts restores the 16 digits of the identifier hash, so
            // "ab/00000000000001" is looked up as 0xab00000000000001.
            doomed = sweep->m_Named.Get(strtoull(hex, 0, 16)) == 0;
        }
        else if (strchr(relative, '/') == 0)
        {
            doomed = IsAbandonedTemporary(relative);
        }
        if (!doomed)
            return;
        char* copy = strdup(path);
        // Without memory for the copy the file is simply spared until the next Open.
        if (!copy)
            return;
        if (sweep->m_Doomed.Full())
            sweep->m_Doomed.OffsetCapacity(sweep->m_Doomed.Capacity() + 16);
        sweep->m_Doomed.Push(copy);
    }

    // Stored files that no entry names (left by a replaced entry, a crash or
    // another process) and temporary files of processes that are gone.
    static void RemoveUnnamedFiles(Cache* cache)
    {
        SweepContext sweep;
        uint32_t n = cache->m_CacheTable.Size();
        // One more than the entry count keeps the capacity above zero when the cache is empty.
        sweep.m_Named.SetCapacity((2 * n + 256) / 3, n + 1);
        qeHashTable<uint64_t, Entry>::Iterator it = cache->m_CacheTable.GetIterator();
        while (it.Next())
            sweep.m_Named.Put(it.GetValue().m_Info.m_IdentifierHash, 1);
        sweep.m_PathLength = strlen(cache->m_Path);
        qeSys::IterateTree(cache->m_Path, true, false, &sweep, SweepCallback);
        for (uint32_t i = 0; i < sweep.m_Doomed.Size(); ++i)
        {
            if (qeSys::RemoveFile(sweep.m_Doomed[i]) != qeSys::RESULT_OK)
                qeLogWarning("Unable to remove cache file: %s", sweep.m_Doomed[i]);
            free(sweep.m_Doomed[i]);
        }
    }

    // ---------------------------------------------------------- open / close

    void InitCacheParams(NewParams* params)
    {
        // There is no default folder: Open refuses a null path, so the caller must set one.
        params->m_Path = 0;
        // In seconds, here five days or 432000; Open converts it to microseconds.
        params->m_MaxCacheEntryAge = 60 * 60 * 24 * 5;
    }

    Result Open(NewParams* params, Cache** out_cache)
    {
        const char* path = params->m_Path;
        // Paths are built in buffers of 1024 bytes. A stored file adds 18 characters to the
        // folder, so 900 of them need 919 bytes with the terminator.
        if (!path || !path[0] || strlen(path) > 900)
        {
            qeLogError("Unable to use '%s' as http cache directory. Path exists and is not a directory.", path ? path : "");
            return RESULT_INVALID_PATH;
        }
        if (qeSys::PathExists(path))
        {
            if (qeSys::IsDir(path) != qeSys::RESULT_OK)
            {
                qeLogError("Unable to use '%s' as http cache directory. Path exists and is not a directory.", path);
                return RESULT_INVALID_PATH;
            }
        }
        else
        {
            qeSys::Result r = qeSys::MakeDirectory(path);
            if (r != qeSys::RESULT_OK)
            {
                qeLogError("Unable to create directory '%s' (%d)", path, (int)r);
                return RESULT_IO_ERROR;
            }
        }
        // The cast comes before the multiplication because 432000 seconds are already 432000000000
        // microseconds, far more than 32 bits hold.
        Cache* cache = CreateCache(path, (uint64_t)params->m_MaxCacheEntryAge * 1000000);
        if (!cache)
            return RESULT_IO_ERROR;
        // The index must be loaded before the sweep. The other way round the table would be empty
        // and the sweep would take every stored file as unnamed.
        ReadIndexFile(cache);
        RemoveUnnamedFiles(cache);
        *out_cache = cache;
        return RESULT_OK;
    }

    Result Close(Cache* cache)
    {
        {
            // The inner block releases the mutex before Flush, which locks it again, and before
            // DestroyCache, which destroys it.
            QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
            for (uint32_t i = 0; i < MAX_CACHE_WRITERS; ++i)
            {
                CacheWriter* w = &cache->m_CacheWriters[i];
                // A writer without its End is cut off here. Its entry still has the write lock, so
                // Flush leaves it out; its temporary file stays until an Open after this process
                // has ended sweeps it.
                if (w->m_File)
                {
                    fclose(w->m_File);
                    w->m_File = 0;
                }
                free(w->m_Filename);
                w->m_Filename = 0;
            }
        }
        Flush(cache);
        DestroyCache(cache);
        return RESULT_OK;
    }

    // One index record for an entry.
    static void FillRecord(uint8_t* r, uint64_t uri_hash, const Entry* entry)
    {
        // The bytes after each text's terminator must be defined too, as the checksum runs over
        // whole records. Locks and m_Flags are deliberately not part of a record.
        memset(r, 0, INDEX_RECORD_SIZE);
        PutU64(r + RECORD_URI_HASH, uri_hash);
        // Neither text is cut short: Begin refuses those that do not fit, and LoadIndex accepts
        // only terminated ones.
        qeStrCopy((char*)r + RECORD_ETAG, entry->m_Info.m_ETag, MAX_ETAG_LENGTH);
        qeStrCopy((char*)r + RECORD_URI, entry->m_Info.m_URI, MAX_URI_LENGTH);
        PutU64(r + RECORD_IDENTIFIER_HASH, entry->m_Info.m_IdentifierHash);
        PutU64(r + RECORD_LAST_ACCESSED, entry->m_Info.m_LastAccessed);
        PutU64(r + RECORD_EXPIRES, entry->m_Info.m_Expires);
        PutU64(r + RECORD_CHECKSUM, entry->m_Info.m_Checksum);
        PutU32(r + RECORD_RANGE_START, entry->m_Info.m_RangeStart);
        PutU32(r + RECORD_RANGE_END, entry->m_Info.m_RangeEnd);
        PutU32(r + RECORD_DOCUMENT_SIZE, entry->m_Info.m_DocumentSize);
    }

    // Must agree with the offsets LoadIndex reads. Flush calls it twice, first with 0 to hold the
    // place and then with the real checksum.
    static void PutHeader(uint8_t* h, uint64_t checksum)
    {
        PutU32(h, INDEX_MAGIC);
        PutU32(h + 4, INDEX_VERSION);
        PutU64(h + 8, checksum);
        PutU32(h + 16, INDEX_ENTRY_SIZE);
        PutU32(h + 20, INDEX_RECORD_SIZE);
    }

    // Writes the whole table out under the mutex, so other threads wait for the disk meanwhile. A
    // cache without changes returns at once.
    Result Flush(Cache* cache)
    {
        QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
        if (!cache->m_Dirty)
            return RESULT_OK;
        cache->m_Dirty = 0;
        qeLogInfo("Flushing http cache to disk");

        // The index is written beside the old one and renamed over it, so a
        // crash while flushing leaves the previous index rather than none.
        char path[1024];
        char temp_path[1024];
        qeFormatString(path, sizeof(path), "%s/%s", cache->m_Path, INDEX_FILENAME);
        qeFormatString(temp_path, sizeof(temp_path), "%s/%s", cache->m_Path, INDEX_TEMP_FILENAME);
        FILE* file = fopen(temp_path, "wb");
        if (!file)
        {
            qeLogError("Unable to open index file '%s'", temp_path);
            return RESULT_IO_ERROR;
        }

        uint8_t header[INDEX_HEADER_SIZE];
        PutHeader(header, 0);
        // Reserves the space of the header, since the checksum is known only after the last
        // record.
        bool ok = fwrite(header, 1, sizeof(header), file) == sizeof(header);

        uint8_t record[INDEX_RECORD_SIZE];
        qeHashState64 state;
        qeHashInit64(&state, false);
        qeHashTable<uint64_t, Entry>::Iterator it = cache->m_CacheTable.GetIterator();
        while (ok && it.Next())
        {
            const Entry& entry = it.GetValue();
            // The file of such an entry is not under its final name yet and its checksum is still
            // zero, so a record for it would describe nothing readable.
            if (entry.m_WriteLock)
            {
                qeLogWarning("Invalid http cache state. Not yet flushed cache entry (etag: %s).", entry.m_Info.m_ETag);
                continue;
            }
            FillRecord(record, it.GetKey(), &entry);
            // Hashes the records in the order they are written, which gives the same value as the
            // single pass LoadIndex makes over the whole body.
            qeHashUpdateBuffer64(&state, record, INDEX_RECORD_SIZE);
            ok = fwrite(record, 1, INDEX_RECORD_SIZE, file) == INDEX_RECORD_SIZE;
        }
        uint64_t checksum = qeHashFinal64(&state);
        if (ok)
        {
            PutHeader(header, checksum);
            ok = fseek(file, 0, SEEK_SET) == 0 && fwrite(header, 1, sizeof(header), file) == sizeof(header);
        }
        // Closing pushes out buffered bytes and can fail even when each fwrite succeeded, so it
        // must be checked before the rename.
        if (fclose(file) != 0)
            ok = false;
        // The destination is the first argument. Only this step makes the new index visible.
        if (ok && qeSys::RenameFile(path, temp_path) != qeSys::RESULT_OK)
            ok = false;
        if (!ok)
        {
            qeLogError("Error writing to index file '%s'", path);
            qeSys::RemoveFile(temp_path);
            // Lets the next Flush try again. m_Unnamed is kept as well, because the old index is
            // still in force and may name those files.
            cache->m_Dirty = 1;
            return RESULT_IO_ERROR;
        }
        // Must stay behind the rename: up to that point the index on disk could still name these
        // files.
        for (uint32_t i = 0; i < cache->m_Unnamed.Size(); ++i)
            RemoveEntryFile(cache, cache->m_Unnamed[i]);
        cache->m_Unnamed.SetSize(0);
        return RESULT_OK;
    }

    // ------------------------------------------------------------- storing

    Result Begin(Cache* cache, const char* uri, const char* etag, uint32_t max_age, uint32_t range_start, uint32_t range_end,
                 uint32_t document_size, HCacheWriter* out_writer)
    {
        QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
        // With neither a lifetime nor an ETag the response could be neither used as fresh nor
        // checked with the server, so storing it is pointless.
        if (max_age == 0 && etag[0] == 0)
            return RESULT_INVAL;
        // Longer texts do not fit the index record.
        if (strlen(uri) >= MAX_URI_LENGTH || strlen(etag) >= MAX_ETAG_LENGTH)
            return RESULT_INVAL;

        uint64_t uri_hash = URIHash(uri);
        uint64_t identifier_hash = IdentifierHash(uri, etag);
        // The entry under this hash, whether it is this URI's or another one
        // that collides with it: either way the new response replaces it.
        Entry* entry = cache->m_CacheTable.Get(uri_hash);
        // Tells a refresh of this URI from a collision. Only a refresh may count as already cached
        // or reuse the URI text.
        bool same_uri = entry && entry->m_Info.m_URI && strcmp(entry->m_Info.m_URI, uri) == 0;
        if (entry)
        {
            // The same non-empty ETag means the content has not changed. Without an ETag the
            // identifier is equal for every response of the URI, so equality proves nothing and
            // the store must go on.
            if (same_uri && entry->m_Info.m_IdentifierHash == identifier_hash && etag[0] != 0)
            {
                qeLogWarning("Trying to update existing cache entry for uri: '%s' with etag: '%s'.", uri, etag);
                return RESULT_ALREADY_CACHED;
            }
            // Readers hold the file open and will look this entry up again in Release, so it
            // cannot be overwritten under them.
            if (entry->m_ReadLockCount > 0)
            {
                qeLogWarning("Cache entry for uri: '%s' with etag: '%s' is locked. Cannot update.", uri, etag);
                return RESULT_LOCKED;
            }
            if (entry->m_WriteLock)
            {
                qeLogWarning("Cache entry for uri: '%s' with etag: '%s' is already locked for update.", uri, etag);
                return RESULT_LOCKED;
            }
        }

        // Everything that can fail comes before the table changes, so a
        // refused writer leaves the old entry as it was.
        if (cache->m_CacheWriterPool.Remaining() == 0)
            return RESULT_OUT_OF_RESOURCES;
        // A refresh reuses the pooled text, so repeated updates of one URI do not make the pool
        // grow. The pointer has to be taken here, before m_Info is cleared below.
        const char* uri_copy = same_uri ? entry->m_Info.m_URI : qePoolAllocator::Duplicate(cache->m_StringAllocator, uri);
        if (!uri_copy)
            return RESULT_OUT_OF_RESOURCES;
        // From here on each failing path has to push the slot back, or a writer would be lost for
        // good.
        uint16_t slot = cache->m_CacheWriterPool.Pop();
        char temp_path[1024];
        // Process 123 with slot 3 gives "temp123_0003", the form IsAbandonedTemporary takes apart.
        qeFormatString(temp_path, sizeof(temp_path), "%s/temp%d_%04d", cache->m_Path, (int)getpid(), (int)slot);
        FILE* file = fopen(temp_path, "wb");
        char* temp_copy = file ? strdup(temp_path) : 0;
        if (!file || !temp_copy)
        {
            qeLogError("Unable to open temporary file: '%s'", temp_path);
            if (file)
            {
                fclose(file);
                qeSys::RemoveFile(temp_path);
            }
            cache->m_CacheWriterPool.Push(slot);
            return RESULT_IO_ERROR;
        }

        uint64_t old_identifier_hash = 0;
        if (entry)
        {
            // Saved before m_Info is cleared; afterwards only the writer knows which file the old
            // entry named.
            old_identifier_hash = entry->m_Info.m_IdentifierHash;
        }
        else
        {
            EnsureRoom(cache);
            Entry empty;
            memset(&empty, 0, sizeof(empty));
            cache->m_CacheTable.Put(uri_hash, empty);
            // Fetched again because Put stores a copy and the pointer must refer to the table's
            // own entry.
            entry = cache->m_CacheTable.Get(uri_hash);
        }
        uint64_t now = qeTime::GetSystemTimeMicros();
        // Clears only m_Info; the locks are already known to be zero. The checksum stays zero
        // until End, and the verified mark of the old response is dropped.
        memset(&entry->m_Info, 0, sizeof(entry->m_Info));
        qeStrCopy(entry->m_Info.m_ETag, etag, sizeof(entry->m_Info.m_ETag));
        entry->m_Info.m_URI = uri_copy;
        entry->m_Info.m_IdentifierHash = identifier_hash;
        entry->m_Info.m_LastAccessed = now;
        entry->m_Info.m_RangeStart = range_start;
        entry->m_Info.m_RangeEnd = range_end;
        entry->m_Info.m_DocumentSize = document_size;
        // A max_age of 60 expires 60000000 microseconds from now. Zero stays zero, so GetInfo
        // never reports such an entry as valid and only its ETag can be used.
        entry->m_Info.m_Expires = max_age > 0 ? now + (uint64_t)max_age * 1000000 : 0;
        entry->m_WriteLock = 1;

        CacheWriter* writer = &cache->m_CacheWriters[slot];
        writer->m_Filename = temp_copy;
        writer->m_File = file;
        qeHashInit64(&writer->m_ChecksumState, false);
        writer->m_IdentifierHash = identifier_hash;
        writer->m_UriHash = uri_hash;
        // When a response without an ETag replaces an earlier one, both identifiers are equal and
        // so is the file. Recording it as old would make End queue the file it has just stored.
        writer->m_OldIdentifierHash = old_identifier_hash != identifier_hash ? old_identifier_hash : 0;
        writer->m_Slot = slot;
        writer->m_Flags = 0;
        *out_writer = writer;
        return RESULT_OK;
    }

    // Appends to the temporary file without locking, so different writers can run in parallel, but
    // one writer must not be used by two threads at once.
    Result Add(Cache*, HCacheWriter writer, const void* data, uint32_t length)
    {
        QE_ASSERT(writer->m_File);
        QE_ASSERT(writer->m_Filename);
        qeHashUpdateBuffer64(&writer->m_ChecksumState, data, length);
        // After an error nothing more is written. The hash then no longer matches the file, which
        // does not matter because End discards both.
        if (writer->m_Flags & WRITER_FLAG_ERROR)
            return RESULT_IO_ERROR;
        if (fwrite(data, 1, length, writer->m_File) != length)
        {
            qeLogError("Error writing to cache file: '%s'", writer->m_Filename);
            writer->m_Flags |= WRITER_FLAG_ERROR;
            return RESULT_IO_ERROR;
        }
        return RESULT_OK;
    }

    // For a caller whose download broke off. End must still be called, as it alone frees the slot
    // and removes the locked entry.
    void SetError(Cache*, HCacheWriter writer)
    {
        writer->m_Flags |= WRITER_FLAG_ERROR;
    }

    // A stored response that failed: the entry goes, and with it the file of
    // the entry it was replacing (already overwritten in the table).
    static Result FailWriter(Cache* cache, CacheWriter* writer)
    {
        // Runs with the mutex already held by End. The writer's own key is used, and the write
        // lock guarantees that the entry under it is the writer's.
        cache->m_CacheTable.Erase(writer->m_UriHash);
        // Queued rather than deleted, because the index on disk may still name the old file.
        ForgetFile(cache, writer->m_OldIdentifierHash);
        FreeWriter(cache, writer);
        cache->m_Dirty = 1;
        return RESULT_IO_ERROR;
    }

    // Finishes a writer in either case, so the handle is dead afterwards whatever the result. On
    // success the temporary file takes its final name and the entry becomes readable.
    Result End(Cache* cache, HCacheWriter writer)
    {
        QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
        // Buffered bytes that fail to reach the disk fail the entry too.
        if (fclose(writer->m_File) != 0)
        {
            qeLogError("Error writing to cache file: '%s'", writer->m_Filename);
            writer->m_Flags |= WRITER_FLAG_ERROR;
        }
        // Zeroed even when closing failed, since the stream is gone either way and FreeWriter must
        // not close it again.
        writer->m_File = 0;
        uint64_t identifier_hash = writer->m_IdentifierHash;
        Entry* entry = cache->m_CacheTable.Get(writer->m_UriHash);
        // The entry cannot have gone in the meantime: Begin refuses a write-locked entry, and Get
        // returns before its erasing paths.
        QE_ASSERT(entry && entry->m_WriteLock && entry->m_Info.m_IdentifierHash == identifier_hash);

        if (writer->m_Flags & WRITER_FLAG_ERROR)
            return FailWriter(cache, writer);

        char path[1024];
        EntryFilePath(cache, identifier_hash, path, sizeof(path));
        // The name is taken when a response without an ETag is stored anew, or when an old file
        // still waits for its deletion. If the file exists then so does its folder, so only the
        // other branch creates one.
        if (qeSys::PathExists(path))
        {
            if (qeSys::RemoveFile(path) != qeSys::RESULT_OK)
            {
                qeLogError("Unable to remove cache file: %s", path);
                return FailWriter(cache, writer);
            }
        }
        else
        {
            char folder[1024];
            EntryFolderPath(cache, identifier_hash, folder, sizeof(folder));
            if (!qeSys::PathExists(folder) && qeSys::MakeDirectory(folder) != qeSys::RESULT_OK)
            {
                qeLogError("Unable to create directory '%s'", folder);
                return FailWriter(cache, writer);
            }
        }

        qeSys::Result r = qeSys::RenameFile(path, writer->m_Filename);
        if (r != qeSys::RESULT_OK)
        {
            // Saved at once, before the calls below can change errno.
            int error = errno;
            char text[256];
            qeStrError(text, sizeof(text), error);
            qeLogError("Unable to rename temporary cache file from '%s' to '%s'. %s (%d)", writer->m_Filename, path, text, error);
            return FailWriter(cache, writer);
        }
        // Cleared only after the rename, so no reader can be sent to a file that is not in place
        // yet.
        entry->m_WriteLock = 0;
        entry->m_Info.m_Checksum = qeHashFinal64(&writer->m_ChecksumState);
        // The entry now names the new file: the one it replaced is nobody's.
        KeepFile(cache, identifier_hash);
        // Zero when old and new share one file, in which case nothing is queued.
        ForgetFile(cache, writer->m_OldIdentifierHash);
        FreeWriter(cache, writer);
        cache->m_Dirty = 1;
        return RESULT_OK;
    }

    // ------------------------------------------------------------- reading

    Result GetETag(Cache* cache, const char* uri, char* buffer, uint32_t buffer_size)
    {
        QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
        const Entry* entry = FindEntry(cache, uri, 0);
        if (!entry)
            return RESULT_NO_ENTRY;
        // Kept apart from RESULT_NO_ENTRY: the response is stored, but there is no tag to send to
        // the server.
        if (entry->m_Info.m_ETag[0] == 0)
            return RESULT_NO_ETAG;
        qeStrCopy(buffer, entry->m_Info.m_ETag, buffer_size);
        return RESULT_OK;
    }

    Result GetInfo(Cache* cache, const char* uri, EntryInfo* info)
    {
        QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
        const Entry* entry = FindEntry(cache, uri, 0);
        if (!entry)
            return RESULT_NO_ENTRY;
        *info = entry->m_Info;
        // Worked out on each call and set only in the caller's copy, so the table never holds a
        // stale answer. The copy's m_URI still points into the cache's strings and must not be
        // used after Close.
        if (qeTime::GetSystemTimeMicros() < entry->m_Info.m_Expires)
            info->m_Flags |= ENTRY_FLAG_VALID;
        return RESULT_OK;
    }

    // Size and checksum of a stored file, read from its start; the file is
    // left at its start. False when it cannot be read or passes 4 GiB.
    static bool ReadFileChecksum(FILE* file, uint32_t* out_size, uint64_t* out_checksum)
    {
        qeHashState64 state;
        qeHashInit64(&state, false);
        uint8_t block[16384];
        uint64_t total = 0;
        size_t n;
        while ((n = fread(block, 1, sizeof(block), file)) > 0)
        {
            // Hashing block by block gives the same value as hashing the pieces Add received,
            // however the data was split.
            qeHashUpdateBuffer64(&state, block, (uint32_t)n);
            total += n;
        }
        uint64_t checksum = qeHashFinal64(&state);
        // fread returns 0 both at the end and on an error, so ferror has to tell them apart. The
        // size must fit 32 bits, and rewinding lets the caller read from the first byte.
        if (ferror(file) || total > 0xFFFFFFFFull || fseek(file, 0, SEEK_SET) != 0)
            return false;
        *out_size = (uint32_t)total;
        *out_checksum = checksum;
        return true;
    }

    // On success the caller owns an open file and one read lock, and must give both back through
    // Release with the same URI and ETag. The whole file is read under the mutex for the checksum,
    // so large files hold up other threads.
    Result Get(Cache* cache, const char* uri, const char* etag, FILE** out_file, uint32_t* file_size, uint64_t* checksum,
               uint32_t* range_start, uint32_t* range_end, uint32_t* document_size)
    {
        QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
        uint64_t uri_hash = 0;
        uint64_t identifier_hash = IdentifierHash(uri, etag);
        Entry* entry = FindEntry(cache, uri, &uri_hash);
        // An entry with another ETag is a miss, because the stored bytes belong to a different
        // version of the response.
        if (!entry || entry->m_Info.m_IdentifierHash != identifier_hash)
            return RESULT_NO_ENTRY;
        if (entry->m_WriteLock)
        {
            qeLogWarning("Cache entry locked.");
            return RESULT_LOCKED;
        }
        // The read count is one byte; that many open readers is a caller's leak.
        if (entry->m_ReadLockCount == 0xFF)
            return RESULT_LOCKED;
        char path[1024];
        EntryFilePath(cache, identifier_hash, path, sizeof(path));
        FILE* file = fopen(path, "rb");
        // The entry promises a file that is gone. Dropping it lets the response be fetched and
        // stored again.
        if (!file)
        {
            qeLogError("Unable to open %s", path);
            cache->m_CacheTable.Erase(uri_hash);
            cache->m_Dirty = 1;
            return RESULT_NO_ENTRY;
        }
        // Bytes that are not what was stored (another process wrote the
        // file, the disk lost part of it) are a miss, never an answer.
        uint32_t size = 0;
        uint64_t stored_checksum = 0;
        if (!ReadFileChecksum(file, &size, &stored_checksum) || stored_checksum != entry->m_Info.m_Checksum)
        {
            qeLogError("Cache file %s does not hold what was stored. Removing it.", path);
            fclose(file);
            qeSys::RemoveFile(path);
            cache->m_CacheTable.Erase(uri_hash);
            cache->m_Dirty = 1;
            return RESULT_NO_ENTRY;
        }
        // Restarts the age limit LoadIndex applies, so responses in use are kept longer than
        // forgotten ones.
        entry->m_Info.m_LastAccessed = qeTime::GetSystemTimeMicros();
        // The size is optional; the other outputs are written without a check and must not be
        // null.
        if (file_size)
            *file_size = size;
        // Counted only after the last failing exit, so a failed Get leaves no lock behind.
        entry->m_ReadLockCount++;
        *out_file = file;
        *checksum = entry->m_Info.m_Checksum;
        *range_start = entry->m_Info.m_RangeStart;
        *range_end = entry->m_Info.m_RangeEnd;
        *document_size = entry->m_Info.m_DocumentSize;
        return RESULT_OK;
    }

    Result Release(Cache* cache, const char* uri, const char* etag, FILE* file)
    {
        QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
        // Closed before any check, so the caller must not touch the file again even when the
        // result is RESULT_NO_ENTRY.
        fclose(file);
        Entry* entry = FindEntry(cache, uri, 0);
        // The test for zero keeps a surplus Release from wrapping the count to 255, which would
        // lock the entry against writers.
        if (!entry || entry->m_Info.m_IdentifierHash != IdentifierHash(uri, etag) || entry->m_ReadLockCount == 0)
        {
            qeLogError("Releasing a cache entry that was not read: '%s'", uri);
            return RESULT_NO_ENTRY;
        }
        entry->m_ReadLockCount--;
        return RESULT_OK;
    }

    Result SetVerified(Cache* cache, const char* uri, bool verified)
    {
        QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
        Entry* entry = FindEntry(cache, uri, 0);
        if (!entry)
            return RESULT_NO_ENTRY;
        // The mark lives in memory only: it is not in the index record, and Begin clears it when
        // the response is replaced.
        if (verified)
            entry->m_Info.m_Flags |= ENTRY_FLAG_VERIFIED;
        else
            entry->m_Info.m_Flags &= (uint8_t)~ENTRY_FLAG_VERIFIED;
        return RESULT_OK;
    }

    // ------------------------------------------------------- policy, walking

    void SetConsistencyPolicy(Cache* cache, ConsistencyPolicy policy)
    {
        // The policy is only kept here for callers to ask for; no lookup in this code depends on
        // it.
        QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
        cache->m_Policy = policy;
    }

    ConsistencyPolicy GetConsistencyPolicy(Cache* cache)
    {
        QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
        return (ConsistencyPolicy)cache->m_Policy;
    }

    uint32_t GetEntryCount(Cache* cache)
    {
        QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
        // Counts entries still being written as well, since Begin puts them into the table at
        // once.
        return cache->m_CacheTable.Size();
    }

    void Iterate(Cache* cache, void* context, IterateCallback callback)
    {
        // The callback runs with the mutex held, so it should be short. It gets a pointer to the
        // table's own data, which must not be kept after the call, and entries still being written
        // are passed too.
        QE_MUTEX_SCOPED_LOCK(cache->m_Mutex);
        qeHashTable<uint64_t, Entry>::Iterator it = cache->m_CacheTable.GetIterator();
        while (it.Next())
            callback(context, &it.GetValue().m_Info);
    }
}
