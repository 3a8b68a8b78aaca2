#pragma once
// The preloader's record: a tree of up to MAX_PRELOADER_REQUESTS requests in
// one block, with the path texts interned in a fixed string pool.
//
// Request 0 is the root; the other indices come from a free list. Each
// request is nested one load deeper than its parent, as the loads of the
// same resources would nest (MAX_NESTED_LOADS bounds both). Children
// form a singly linked list headed by the parent's m_FirstChild, newest
// first. m_PendingChildCount counts the children whose result is still
// RESULT_PENDING. The spin lock guards the queued hints, the path table and
// the string pool (PreloadHint runs on the load thread); everything else
// belongs to the owner's thread.
#include <stdint.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/spinlock.h>

#include "resource/async/block_allocator.h"
#include "resource/async/load_queue.h"

namespace qeResource
{
    const uint32_t PRELOADER_PATH_TABLE_SIZE     = 509;     // buckets of the path table
    const uint32_t PRELOADER_PATH_TABLE_CAPACITY = 1536;    // interned texts
    const uint32_t PRELOADER_STRING_POOL_SIZE    = 61440;   // bytes of path texts
    const uint32_t PRELOADER_IN_PROGRESS_SIZE    = 341;     // buckets of the in-progress set
    const uint32_t PRELOADER_IN_PROGRESS_CAPACITY = 1024;
    const uint32_t PRELOADER_HINTS_STEP          = 32;      // growth of the queued hints
    const uint32_t PRELOADER_POST_CREATE_STEP    = 128;     // initial capacity and growth of the post-create list

    struct PathDescriptor
    {
        const char*   m_InternalizedName;            // the path as given, in the string pool
        const char*   m_InternalizedCanonicalPath;   // its canonical form, in the string pool
        HResourceType m_ResourceType;                // by extension; null when unknown
        uint64_t      m_NameHash;                    // hash of the path as given
        uint64_t      m_CanonicalPathHash;           // hash of the canonical path (the factory's key)
    };

    struct PreloadRequest
    {
        PathDescriptor m_PathDescriptor;
        int16_t        m_Parent;              // -1: none
        int16_t        m_FirstChild;          // -1: none
        int16_t        m_NextSibling;         // -1: none
        int16_t        m_PendingChildCount;
        LoadRequest*   m_LoadRequest;         // while the file is being read
        void*          m_Buffer;              // block-allocator copy of the file while the children load
        uint32_t       m_BufferSize;          // bytes loaded
        uint32_t       m_ResourceSize;        // full size of the file
        void*          m_PreloadData;         // from the preload callback, for the create callback
        int32_t        m_LoadResult;          // RESULT_PENDING, RESULT_OK with m_Resource, or the failure
        void*          m_Resource;            // holds one reference
        // The nesting a get of this resource would have if each request's
        // create got its children (the given paths 1): what the gets its
        // create makes count from. Past MAX_NESTED_LOADS a request is not
        // loaded; failed so, or by a get its create made refused for its
        // depth, it is m_TooDeep, and its parent's create gets nothing for it.
        uint16_t       m_Depth;
        bool           m_TooDeep;
    };

    struct PendingHint
    {
        PathDescriptor m_PathDescriptor;
        int16_t        m_Parent;
    };

    struct PostCreateStep
    {
        PostCreateParams   m_Params;
        ResourceDescriptor m_ResourceDescriptor;   // copy of the descriptor of the create call; m_Params.m_Resource points here
        bool               m_Destroy;              // a duplicate: destroy it after the callback
        bool               m_HoldsReference;       // the step holds a reference on the factory's resource until it has run
    };

    // Bytes the inline storage of a qeHashTable needs (as its StorageSize computes).
    template <typename KEY, typename T>
    constexpr size_t InlineTableStorageSize(uint32_t table_size, uint32_t capacity)
    {
        return (((size_t)table_size * sizeof(uint32_t) + 7) & ~(size_t)7) + (size_t)capacity * sizeof(typename qeHashTable<KEY, T>::Entry);
    }

    struct Preloader
    {
        qeArray<PendingHint>             m_SyncedHints;                   // shared with the load thread
        qeHashTable<uint64_t, uint32_t>  m_PathLookup;                    // path hash -> offset in m_StringPool
        alignas(8) uint8_t               m_PathLookupStorage[InlineTableStorageSize<uint64_t, uint32_t>(PRELOADER_PATH_TABLE_SIZE, PRELOADER_PATH_TABLE_CAPACITY)];
        char                             m_StringPool[PRELOADER_STRING_POOL_SIZE];
        uint32_t                         m_StringPoolSize;
        qeSpinLock::SpinLock             m_SyncedDataSpinlock;

        PreloadRequest                   m_Request[MAX_PRELOADER_REQUESTS];
        int16_t                          m_Freelist[MAX_PRELOADER_REQUESTS];
        uint32_t                         m_FreelistSize;

        HLoadQueue                       m_LoadQueue;
        HFactory                         m_Factory;
        uint32_t                         m_LoadsInFlight;                 // requests handed to the load queue and not yet collected

        qeHashTable<uint64_t, bool>      m_InProgress;                    // canonical hashes being read (or waiting for children)
        alignas(8) uint8_t               m_InProgressStorage[InlineTableStorageSize<uint64_t, bool>(PRELOADER_IN_PROGRESS_SIZE, PRELOADER_IN_PROGRESS_CAPACITY)];

        int16_t                          m_TopLevelCount;                 // requests 0 .. count-1 come from the given paths

        qeArray<PostCreateStep>          m_PostCreateCallbacks;
        uint32_t                         m_PostCreateCallbackIndex;       // next step to run

        bool                             m_LoadQueueFull;                 // no new loads until one completes
        bool                             m_CreateComplete;                // the completion callback has been called

        BlockAllocator*                  m_BlockAllocator;
        qeArray<void*>                   m_PersistedResources;            // released when the preloader is deleted
    };
}
