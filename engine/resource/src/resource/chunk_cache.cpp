// The chunk cache. Chunks sit in one array sorted by (path hash, offset), so a
// lookup is a binary search for the path followed by a short scan of its
// chunks, and in one of two recency lists (evictable, no-evict) whose back is
// the least recently used chunk.
//
// Invariants: every chunk is in the array exactly once and in exactly one
// list (the no-evict list when bit 31 of its offset is set); m_Used is the sum
// of the chunks' sizes and never exceeds m_Capacity.
#include <qesdk/resource/chunk_cache.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeResource
{
    // Keeps copies of pieces of files in memory, found by path hash and byte offset, within a
    // fixed budget of data bytes. Put copies a piece in but never makes room itself: a caller
    // checks CanFit and calls Evict first, or Put fails. Get finds the piece covering an offset
    // and moves it to the front of its recency list, and Evict takes pieces from the back of the
    // evictable list. The sorted array and the lists point at the same records, so a record must
    // leave both, and m_Used must drop, when it is freed. Nothing here takes a lock, and even Get
    // changes the lists.
    static const uint32_t CHUNK_ARRAY_STEP = 16;
    // Stored in the top bit of m_Offset, so comparisons of offsets must go through ChunkOffset; a
    // raw compare would sort no-evict chunks behind all others of their path.
    static const uint32_t NO_EVICT_FLAG    = 0x80000000u;
    static const uint32_t OFFSET_MASK      = 0x7FFFFFFFu;

    static uint32_t ChunkOffset(const ResourceChunk* chunk)
    {
        return chunk->m_Offset & OFFSET_MASK;
    }

    static bool IsNoEvict(const ResourceChunk* chunk)
    {
        return (chunk->m_Offset & NO_EVICT_FLAG) != 0;
    }

    static ResourceChunk* FromNode(qeIntrusiveList::ListNode* node)
    {
        // The cast holds only while the list node is the first member of ResourceChunk.
        return (ResourceChunk*)node;
    }

    // Index of the first chunk whose path hash is not below path_hash.
    static uint32_t LowerBound(const ChunkCache* cache, uint64_t path_hash)
    {
        uint32_t first = 0;
        uint32_t count = cache->m_Chunks.Size();
        // Chunks before first have smaller hashes, and those from first + count on do not. For
        // hashes 10, 20, 20, 30 and a search for 20, the middles are 2, 1 and 0, and the result is
        // 1, the first of the equal pair. With no match it is the place where the hash would go,
        // possibly the array's size.
        while (count > 0)
        {
            uint32_t step = count / 2;
            uint32_t middle = first + step;
            if (cache->m_Chunks[middle]->m_PathHash < path_hash)
            {
                first = middle + 1;
                count -= step + 1;
            }
            else
            {
                count = step;
            }
        }
        return first;
    }

    // Index behind the last chunk that sorts at or before (path_hash, offset):
    // where a new chunk goes so the array stays sorted.
    static uint32_t InsertPosition(const ChunkCache* cache, uint64_t path_hash, uint32_t offset)
    {
        uint32_t i = LowerBound(cache, path_hash);
        uint32_t size = cache->m_Chunks.Size();
        // Equal offsets are passed over too, so a new chunk lands behind an older one at the same
        // offset.
        while (i < size && cache->m_Chunks[i]->m_PathHash == path_hash && ChunkOffset(cache->m_Chunks[i]) <= offset)
            ++i;
        return i;
    }

    // Closes the gap in the array only; unlinking, m_Used and freeing the records are left to the
    // caller. Erasing 2 of 10 entries at index 3 moves the 5 pointers from index 5 down to 3.
    static void EraseAt(ChunkCache* cache, uint32_t index, uint32_t count)
    {
        ResourceChunk** chunks = cache->m_Chunks.Begin();
        uint32_t size = cache->m_Chunks.Size();
        memmove(chunks + index, chunks + index + count, sizeof(ResourceChunk*) * (size - index - count));
        cache->m_Chunks.SetSize(size - count);
    }

    // The record must be out of its list by now, unless the whole cache is going away, since its
    // list node is freed with it.
    static void FreeChunk(ResourceChunk* chunk)
    {
        free(chunk->m_Data);
        free(chunk);
    }

    ChunkCache* ChunkCache::New(uint32_t capacity)
    {
        ChunkCache* cache = new ChunkCache();
        // The limit covers chunk data only; records and the array come on top.
        cache->m_Capacity = capacity;
        cache->m_Used = 0;
        qeIntrusiveList::Init(&cache->m_Evictable);
        qeIntrusiveList::Init(&cache->m_NoEvict);
        return cache;
    }

    void ChunkCache::Delete(ChunkCache* cache)
    {
        if (!cache)
            return;
        // The array holds every chunk of both lists, so one pass frees them all and the lists need
        // no unlinking.
        for (uint32_t i = 0; i < cache->m_Chunks.Size(); ++i)
            FreeChunk(cache->m_Chunks[i]);
        cache->m_Chunks.SetCapacity(0);
        delete cache;
    }

    // Hands out the cache's own data pointer, not a copy: it is good only until the chunk is
    // evicted or removed or the cache deleted. On a miss out_chunk is left as it was.
    bool ChunkCache::Get(ChunkCache* cache, uint64_t path_hash, uint32_t offset, ChunkCacheChunk* out_chunk)
    {
        uint32_t size = cache->m_Chunks.Size();
        for (uint32_t i = LowerBound(cache, path_hash); i < size; ++i)
        {
            ResourceChunk* chunk = cache->m_Chunks[i];
            if (chunk->m_PathHash != path_hash)
                return false;
            uint32_t start = ChunkOffset(chunk);
            // Chunks of a path are in offset order, so once one starts behind the wanted offset no
            // later one can cover it.
            if (start > offset)
                return false;
            // A chunk at 100 with 50 bytes covers 100 to 149; offset 150 goes on to the next
            // chunk. The sum is 64-bit so a large start and size cannot wrap, and an empty chunk
            // never matches.
            if ((uint64_t)offset < (uint64_t)start + chunk->m_Size)
            {
                out_chunk->m_Data = chunk->m_Data;
                out_chunk->m_Offset = start;
                out_chunk->m_Size = chunk->m_Size;
                qeIntrusiveList::List* list = IsNoEvict(chunk) ? &cache->m_NoEvict : &cache->m_Evictable;
                qeIntrusiveList::Remove(&chunk->m_ListNode);
                // The front of the list is the most recently used end, opposite to the one Evict
                // takes from.
                qeIntrusiveList::InsertAfter(&list->m_Head, &chunk->m_ListNode);
                return true;
            }
        }
        return false;
    }

    // Every check and allocation that returns false comes before the first change to the cache, so
    // a refused chunk leaves it as it was.
    bool ChunkCache::Put(ChunkCache* cache, uint64_t path_hash, bool no_evict, const ChunkCacheChunk* chunk)
    {
        uint32_t size = chunk->m_Size;
        uint32_t offset = chunk->m_Offset;
        // Bit 31 of a stored offset is the no-evict flag, so offsets must fit in 31 bits.
        if ((offset & NO_EVICT_FLAG) != 0 || (size > 0 && !chunk->m_Data))
        {
            qeLogError("Invalid chunk: '%s' size: %u, offset: %u", qeHashReverseSafe64(path_hash), size, offset);
            return false;
        }
        // Since m_Used never exceeds m_Capacity this difference cannot wrap, while m_Used + size
        // could: 900 + 0xFFFFFFFF wraps to 899 and would seem to fit in 1000.
        if (cache->m_Capacity - cache->m_Used < size)
        {
            qeLogError("Cache is full. Failed to add chunk: '%s' size: %u, offset: %u", qeHashReverseSafe64(path_hash), size, offset);
            return false;
        }
        uint32_t first = LowerBound(cache, path_hash);
        if (first < cache->m_Chunks.Size() && cache->m_Chunks[first]->m_PathHash == path_hash &&
            ChunkOffset(cache->m_Chunks[first]) == offset)
        {
            qeLogError("Chunk already exists: '%s' size: %u, offset: %u", qeHashReverseSafe64(path_hash),
                       cache->m_Chunks[first]->m_Size, offset);
            return false;
        }

        ResourceChunk* record = (ResourceChunk*)malloc(sizeof(ResourceChunk));
        // malloc(0) may return null, so an empty chunk asks for one byte and null always means
        // failure.
        uint8_t* data = (uint8_t*)malloc(size > 0 ? size : 1);
        if (!record || !data)
        {
            // Either allocation may have succeeded; free() ignores the null one.
            free(record);
            free(data);
            qeLogError("Out of memory. Failed to add chunk: '%s' size: %u, offset: %u", qeHashReverseSafe64(path_hash), size, offset);
            return false;
        }
        if (size > 0)
            memcpy(data, chunk->m_Data, size);
        record->m_ListNode.m_Prev = 0;
        record->m_ListNode.m_Next = 0;
        record->m_PathHash = path_hash;
        record->m_Data = data;
        record->m_Size = size;
        // An offset of 4096 is stored as 0x80001000 for a no-evict chunk.
        record->m_Offset = offset | (no_evict ? NO_EVICT_FLAG : 0);

        if (cache->m_Chunks.Full())
            cache->m_Chunks.OffsetCapacity((int32_t)CHUNK_ARRAY_STEP);
        // Inserting at the sorted position leaves the array as appending and
        // sorting would, without sorting it all again.
        uint32_t position = InsertPosition(cache, path_hash, offset);
        uint32_t count = cache->m_Chunks.Size();
        cache->m_Chunks.SetSize(count + 1);
        // Fetched after the capacity change, which may move the array's storage.
        ResourceChunk** chunks = cache->m_Chunks.Begin();
        // The ranges overlap, so this must be memmove. count is the size before growing: inserting
        // at 3 into 10 entries shifts 7 pointers.
        memmove(chunks + position + 1, chunks + position, sizeof(ResourceChunk*) * (count - position));
        chunks[position] = record;
        cache->m_Used += size;

        qeIntrusiveList::List* list = no_evict ? &cache->m_NoEvict : &cache->m_Evictable;
        qeIntrusiveList::InsertAfter(&list->m_Head, &record->m_ListNode);
        return true;
    }

    // Counts only the bytes free right now, not those Evict could gain.
    bool ChunkCache::CanFit(ChunkCache* cache, uint32_t size)
    {
        return cache->m_Capacity - cache->m_Used >= size;
    }

    // Frees least recently used chunks until size bytes are free, and no more. With 100 bytes
    // free, 350 wanted and a last chunk of 300, one eviction gives 400 and the loop stops.
    // No-evict chunks are never touched, so it can return false, and the chunks evicted by then
    // stay gone.
    bool ChunkCache::Evict(ChunkCache* cache, uint32_t size)
    {
        while (cache->m_Capacity - cache->m_Used < size)
        {
            qeIntrusiveList::ListNode* node = qeIntrusiveList::Last(&cache->m_Evictable);
            if (!node)
                break;
            ResourceChunk* chunk = FromNode(node);
            qeIntrusiveList::Remove(node);

            // A path may hold two chunks at one offset (only its first chunk
            // is checked for duplicates), so the entry is found by identity:
            // removing an equal neighbour would leave this record in the array.
            uint32_t count = cache->m_Chunks.Size();
            uint32_t i = LowerBound(cache, chunk->m_PathHash);
            while (i < count && cache->m_Chunks[i] != chunk && cache->m_Chunks[i]->m_PathHash == chunk->m_PathHash)
                ++i;
            QE_ASSERT(i < count && cache->m_Chunks[i] == chunk);
            EraseAt(cache, i, 1);
            // The size must be read before FreeChunk releases the record.
            cache->m_Used -= chunk->m_Size;
            FreeChunk(chunk);
        }
        return cache->m_Capacity - cache->m_Used >= size;
    }

    // Drops all chunks of the path, no-evict ones included; an unknown path changes nothing.
    void ChunkCache::RemoveChunks(ChunkCache* cache, uint64_t path_hash)
    {
        uint32_t first = LowerBound(cache, path_hash);
        uint32_t end = first;
        uint32_t count = cache->m_Chunks.Size();
        while (end < count && cache->m_Chunks[end]->m_PathHash == path_hash)
        {
            ResourceChunk* chunk = cache->m_Chunks[end];
            qeIntrusiveList::Remove(&chunk->m_ListNode);
            cache->m_Used -= chunk->m_Size;
            // The array still holds this freed pointer until EraseAt below, so the loop must not
            // look back at earlier entries. Erasing the run in one go shifts the tail only once.
            FreeChunk(chunk);
            ++end;
        }
        if (end > first)
            EraseAt(cache, first, end - first);
    }

    uint32_t ChunkCache::GetUsedSize(ChunkCache* cache)
    {
        return cache->m_Used;
    }

    uint32_t ChunkCache::GetChunkCount(ChunkCache* cache)
    {
        return cache->m_Chunks.Size();
    }

    // Checks the array's order only, not the lists or m_Used. Equal offsets within a path pass; on
    // the first misplaced chunk it dumps the cache and returns false.
    bool ChunkCache::Verify(ChunkCache* cache)
    {
        const ResourceChunk* previous = 0;
        for (uint32_t i = 0; i < cache->m_Chunks.Size(); ++i)
        {
            const ResourceChunk* chunk = cache->m_Chunks[i];
            QE_ASSERT(chunk);
            if (previous && (chunk->m_PathHash < previous->m_PathHash ||
                             (chunk->m_PathHash == previous->m_PathHash && ChunkOffset(chunk) < ChunkOffset(previous))))
            {
                qeLogError("Chunk %u is out of order", i);
                Dump(cache);
                return false;
            }
            previous = chunk;
        }
        return true;
    }

    static void PrintChunk(const ResourceChunk* chunk)
    {
        printf("  offset: %8u  size: %8u  data: %p  noevict: %s  file: '%s'\n", ChunkOffset(chunk), chunk->m_Size,
               (const void*)chunk->m_Data, IsNoEvict(chunk) ? "true" : "false", qeHashReverseSafe64(chunk->m_PathHash));
    }

    // Runs from the front, so the most recently used chunk is printed first and the next to be
    // evicted last.
    static void PrintList(qeIntrusiveList::List* list)
    {
        for (qeIntrusiveList::ListNode* node = qeIntrusiveList::First(list); node; node = qeIntrusiveList::Next(list, node))
            PrintChunk(FromNode(node));
    }

    // Prints each chunk twice, first in array order and then in its recency list, so a chunk
    // missing from either one shows up by comparison.
    void ChunkCache::Dump(ChunkCache* cache)
    {
        printf("CACHE: size: %u  used: %u\n", cache->m_Capacity, cache->m_Used);
        printf("NUM CHUNKS: %u\n", cache->m_Chunks.Size());
        for (uint32_t i = 0; i < cache->m_Chunks.Size(); ++i)
            PrintChunk(cache->m_Chunks[i]);
        printf("LRU:\n");
        PrintList(&cache->m_Evictable);
        printf("LRU (no evict):\n");
        PrintList(&cache->m_NoEvict);
    }
}
