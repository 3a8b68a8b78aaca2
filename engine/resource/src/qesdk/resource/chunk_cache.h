#pragma once
// The chunk cache: byte ranges ("chunks") of resource files kept in memory
// within a fixed byte budget. A lookup finds the chunk that covers a file
// offset; room is made by evicting the least recently used chunks. Chunks put
// with the no-evict flag (a streamed file's first chunk) stay until their
// path's chunks are removed or the cache is deleted.
//
// Adding a chunk: ask CanFit, and when it answers false, Evict; then Put.
// The cache has no lock of its own: its user holds one around every call.
#include <stdint.h>
#include <qesdk/ylib/array.h>
#include <ylib/intrusive_list.h>

namespace qeResource
{
    // One cached chunk. The list node comes first: list nodes convert back to
    // chunks by a cast.
    struct ResourceChunk
    {
        qeIntrusiveList::ListNode m_ListNode;   // in the evictable or the no-evict list
        uint64_t                  m_PathHash;   // 64-bit hash of the resource path
        uint8_t*                  m_Data;       // heap copy owned by the chunk
        uint32_t                  m_Size;
        uint32_t                  m_Offset;     // file offset in bits 0-30; bit 31: no-evict
    };

    // A chunk as it is handed in and out. Data handed out stays owned by the
    // cache and is valid until the chunk is evicted or removed.
    struct ChunkCacheChunk
    {
        void*    m_Data;
        uint32_t m_Offset;
        uint32_t m_Size;
    };

    struct ChunkCache
    {
        // Life cycle
        static ChunkCache* New(uint32_t capacity);                       // an empty cache of capacity bytes
        static void        Delete(ChunkCache* cache);                    // frees every chunk and the cache; null is ignored

        // Lookup and insertion
        static bool        Get(ChunkCache* cache, uint64_t path_hash, uint32_t offset, ChunkCacheChunk* out_chunk); // the chunk covering offset (now most recently used); false when none
        static bool        Put(ChunkCache* cache, uint64_t path_hash, bool no_evict, const ChunkCacheChunk* chunk); // copies the chunk in; false (logged) when it does not fit, exists or is invalid

        // Room
        static bool        CanFit(ChunkCache* cache, uint32_t size);     // capacity - used >= size
        static bool        Evict(ChunkCache* cache, uint32_t size);      // evicts least recently used evictable chunks until size fits; whether it fits
        static void        RemoveChunks(ChunkCache* cache, uint64_t path_hash); // removes every chunk of the path, no-evict ones too

        // Inspection
        static uint32_t    GetUsedSize(ChunkCache* cache);               // bytes held by the chunks
        static uint32_t    GetChunkCount(ChunkCache* cache);             // number of chunks
        static bool        Verify(ChunkCache* cache);                    // the chunk array is in (path hash, offset) order; logs and dumps when not
        static void        Dump(ChunkCache* cache);                      // prints the chunks and both lists to standard output

        // Chunks sorted by path hash (unsigned ascending), then offset; grows by 16.
        qeArray<ResourceChunk*> m_Chunks;
        uint32_t                m_Capacity;       // byte budget
        uint32_t                m_Used;           // sum of the chunks' sizes, never above m_Capacity
        qeIntrusiveList::List   m_Evictable;      // most recently used first
        qeIntrusiveList::List   m_NoEvict;        // most recently used first
    };
}
