#pragma once
// The asynchronous load queue: a ring of 16 request slots served by one
// thread named "AsyncLoad" (128 KiB stack). The thread reads each requested
// file through the factory's mounts into the slot's buffer, runs the type's
// preload callback over it and marks the slot loaded; the owner collects the
// results with EndLoad and gives the slot back with FreeLoad.
//
// Slots are loaded in the order they were added and freed in any order. The
// thread starts no new read while the buffers of loaded, uncollected slots
// hold 4 MiB or more. A slot's buffer is reused by its later requests; a
// preload callback may take it over (it then frees it with free()).
//
// The mutex guards the counters, the bytes held, the slots' paths and results
// and the buffers' ownership. The thread reads and preloads without it: the
// owner does not touch a slot between BeginLoad and the moment it is loaded.
#include <stdint.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/condition_variable.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/thread.h>

namespace qeResource
{
    const uint32_t LOAD_QUEUE_SIZE            = 16;          // slots in the ring
    const uint32_t LOAD_QUEUE_STACK_SIZE      = 131072;      // stack of the "AsyncLoad" thread
    const uint64_t LOAD_QUEUE_MAX_BYTES_HELD  = 4194304;     // no new read at or above this
    const uint32_t LOAD_QUEUE_KEPT_CAPACITY   = 5120;        // idle slot buffers above this are freed

    // What the thread needs to preload a file, and where hints go.
    struct PreloadInfo
    {
        PreloadHintInfo  m_HintInfo;
        HResourceType    m_Type;
        FResourcePreload m_Function;   // may be null
        void*            m_Context;    // the type's context
    };

    // The four results of one handled request.
    struct LoadResult
    {
        Result m_LoadResult;                     // of the read
        Result m_PreloadResult;                  // of the preload callback; RESULT_PENDING after a failed read
        void*  m_PreloadData;                    // what the preload callback stored
        bool   m_IsBufferOwnershipTransferred;   // the preload callback took the buffer
    };

    // One slot of the ring.
    struct LoadRequest
    {
        const char*      m_InternalizedName;            // the path as given (owned by the caller); null while the slot is free
        const char*      m_InternalizedCanonicalPath;
        PreloadInfo      m_PreloadInfo;
        uint32_t         m_ResourceSize;                // full size of the file
        uint32_t         m_BufferSize;                  // bytes read
        qeArray<uint8_t> m_Buffer;                      // receives the file; reused by later requests of the slot
        LoadResult       m_Result;                      // m_LoadResult is RESULT_PENDING until the thread handled the slot
    };

    struct LoadQueue
    {
        LoadRequest                            m_Request[LOAD_QUEUE_SIZE];
        HFactory                               m_Factory;
        qeMutex::Mutex                         m_Mutex;
        qeConditionVariable::ConditionVariable m_WakeupCond;
        qeThread::Thread                       m_Thread;
        uint32_t                               m_Loads;         // requests added
        uint32_t                               m_Frees;         // requests freed: the oldest slot still in use
        uint32_t                               m_Loaded;        // requests loaded
        uint64_t                               m_BytesWaiting;  // buffer capacity of loaded, not yet freed slots
        bool                                   m_Shutdown;
    };
    typedef LoadQueue* HLoadQueue;

    // Lifetime
    HLoadQueue   NewLoadQueue(HFactory factory);                                       // starts the "AsyncLoad" thread
    void         DeleteLoadQueue(HLoadQueue queue);                                     // stops and joins the thread, frees the slots' buffers and the queue

    // Requests
    LoadRequest* BeginLoad(HLoadQueue queue, const char* name, const char* canonical_path,
                           const PreloadInfo* info);                                   // a queued slot, or null when all 16 are in use; the paths must outlive the request
    Result       EndLoad(HLoadQueue queue, LoadRequest* request, void** out_buffer, uint32_t* out_buffer_size,
                         uint32_t* out_resource_size, LoadResult* out_result);         // RESULT_INVALID_DATA (-1) until loaded, then RESULT_OK with the slot's buffer and results
    void         FreeLoad(HLoadQueue queue, LoadRequest* request);                      // gives a loaded slot back; its buffer stays with the slot unless the preload callback took it
}
