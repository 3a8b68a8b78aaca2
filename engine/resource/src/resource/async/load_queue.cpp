// The asynchronous load queue: see load_queue.h.
#include "resource/async/load_queue.h"

#include <qesdk/ylib/assert.h>

#include <string.h>

#include "resource/factory_private.h"

namespace qeResource
{
    // Passes file requests from an owner to one loading thread and the results back, through a
    // ring of slots. BeginLoad fills a slot and advances m_Loads, LoadThread reads the file, runs
    // the callback and advances m_Loaded, and FreeLoad releases the slot and advances m_Frees. The
    // three counters only grow and are reduced modulo the ring size to find a slot, with m_Frees
    // <= m_Loaded <= m_Loads in request order. Slots between m_Loaded and m_Loads belong to the
    // thread, which works on them without the mutex, so EndLoad and FreeLoad accept loaded slots
    // only.
    static const uint32_t WHOLE_FILE = 0xFFFFFFFF;
    static const uint32_t FILE_SIZE_MASK = (1u << 30) - 1;   // the file-size bits of PreloadParams

    // Drops a buffer's storage without freeing it: it belongs to a preload
    // callback's resource now.
    static void ForgetStorage(qeArray<uint8_t>* buffer)
    {
        // With its pointers cleared the array owns nothing, so neither a later request nor the
        // queue's destruction can free memory the callback holds.
        buffer->m_Front = 0;
        buffer->m_End = 0;
        buffer->m_Back = 0;
        buffer->m_UserAllocated = 0;
    }

    // Whether the slot in use at `request` has been loaded: slots from the
    // oldest in use (m_Frees) up to m_Loaded are. Caller holds the mutex.
    static bool IsLoaded(HLoadQueue queue, const LoadRequest* request)
    {
        uint32_t index = (uint32_t)(request - queue->m_Request);
        // The unsigned subtraction handles the ring's wrap. With m_Frees 14 and m_Loaded 17, slot
        // 0 has distance 2, below 3, so it is loaded; slot 1 has distance 3 and is not. A slot
        // freed out of order can also fall in this range, so callers check the name as well.
        uint32_t distance = (index - queue->m_Frees) % LOAD_QUEUE_SIZE;
        return distance < queue->m_Loaded - queue->m_Frees;
    }

    // The next slot for the thread, or null. Caller holds the mutex.
    static LoadRequest* NextRequest(HLoadQueue queue)
    {
        // m_Loaded does not move here, only once the slot is handled. The byte limit is tested
        // before a read, so the file then read may carry the total past it.
        if (queue->m_Shutdown || queue->m_BytesWaiting >= LOAD_QUEUE_MAX_BYTES_HELD || queue->m_Loaded == queue->m_Loads)
            return 0;
        return &queue->m_Request[queue->m_Loaded % LOAD_QUEUE_SIZE];
    }

    // While the thread idles, large buffers of free slots go back to the heap.
    // Slots in use keep theirs: a loaded slot's buffer may be in the owner's
    // hands (or a preload callback's), even when it holds no bytes.
    static void TrimIdleBuffers(HLoadQueue queue)
    {
        for (uint32_t i = 0; i < LOAD_QUEUE_SIZE; ++i)
        {
            LoadRequest* request = &queue->m_Request[i];
            if (request->m_InternalizedName == 0 && request->m_Buffer.Empty() &&
                request->m_Buffer.Capacity() > LOAD_QUEUE_KEPT_CAPACITY)
                request->m_Buffer.SetCapacity(0);
        }
    }

    // Reads the file and runs the preload callback; runs without the mutex.
    static void HandleRequest(HLoadQueue queue, LoadRequest* request, LoadResult* out)
    {
        PreloadInfo* info = &request->m_PreloadInfo;
        HResourceType type = info->m_Type;
        // Streaming types get only the first part of the file, up to their preload size; other
        // types get the whole file.
        uint32_t limit = (type && IsStreamingType(type)) ? (uint32_t)GetStreamingPreloadSize(type) : WHOLE_FILE;

        qeArray<uint8_t>* buffer = &request->m_Buffer;
        buffer->SetSize(0);
        uint32_t file_size = 0;
        uint32_t bytes_read = 0;
        Result result = LoadResourceToBuffer(queue->m_Factory, request->m_InternalizedCanonicalPath, request->m_InternalizedName,
                                             limit, &file_size, &bytes_read, buffer);
        // Written without the mutex: the owner reads these sizes through EndLoad, which refuses
        // until m_Loaded has passed the slot.
        request->m_ResourceSize = file_size;
        request->m_BufferSize = bytes_read;
        out->m_LoadResult = result;
        out->m_PreloadResult = RESULT_PENDING;
        out->m_PreloadData = 0;
        out->m_IsBufferOwnershipTransferred = false;
        // After a failed read the callback is not run, and the preload result stays
        // RESULT_PENDING.
        if (result != RESULT_OK)
            return;

        // Callbacks get a real pointer even for an empty file.
        if (buffer->Capacity() == 0)
            buffer->SetCapacity(1);

        QE_ASSERT(buffer->Size() == request->m_BufferSize);
        QE_ASSERT(request->m_BufferSize <= request->m_ResourceSize);

        if (!info->m_Function)
        {
            // A type without a callback counts as preloaded, so the owner sees success with null
            // preload data.
            out->m_PreloadResult = RESULT_OK;
            return;
        }

        PreloadParams params;
        memset(&params, 0, sizeof(params));
        params.m_Factory = queue->m_Factory;
        params.m_Context = info->m_Context;
        params.m_Filename = request->m_InternalizedCanonicalPath;
        params.m_Buffer = buffer->Begin();
        params.m_BufferSize = request->m_BufferSize;
        params.m_FileSize = request->m_ResourceSize & FILE_SIZE_MASK;
        params.m_IsBufferPartial = request->m_BufferSize != request->m_ResourceSize;
        params.m_IsBufferTransferrable = 1;
        params.m_HintInfo = &info->m_HintInfo;
        params.m_Type = type;
        // The callback writes its data and the ownership flag straight into the thread's own
        // result, which reaches the slot later, under the mutex.
        params.m_PreloadData = &out->m_PreloadData;
        params.m_IsBufferOwnershipTransferred = &out->m_IsBufferOwnershipTransferred;
        out->m_PreloadResult = info->m_Function(&params);
    }

    // Publishes the finished slot and picks the next one under a single lock, then does the slow
    // work unlocked. The result of one pass is therefore stored at the start of the next.
    static void LoadThread(void* arg)
    {
        HLoadQueue queue = (HLoadQueue)arg;
        LoadRequest* handled = 0;
        LoadResult result;
        memset(&result, 0, sizeof(result));
        for (;;)
        {
            qeMutex::Lock(queue->m_Mutex);
            if (handled)
            {
                // FreeLoad subtracts this same capacity, so the buffer must not be resized between
                // here and there; TrimIdleBuffers leaves slots in use alone for that reason too.
                queue->m_BytesWaiting += handled->m_Buffer.Capacity();
                handled->m_Result = result;
                ++queue->m_Loaded;
                handled = 0;
            }
            // Tested after the finished slot is published, so DeleteLoadQueue can see that a
            // callback took its buffer. Leaving earlier would let the queue free memory the
            // callback owns.
            if (queue->m_Shutdown)
            {
                qeMutex::Unlock(queue->m_Mutex);
                return;
            }
            LoadRequest* next = NextRequest(queue);
            if (!next)
            {
                TrimIdleBuffers(queue);
                // Wait gives up the mutex while sleeping and holds it again on return, so a signal
                // cannot slip in between the check and the sleep. A wakeup that brings no work
                // goes round the loop and trims again, which catches slots freed meanwhile.
                qeConditionVariable::Wait(queue->m_WakeupCond, queue->m_Mutex);
                next = NextRequest(queue);
            }
            qeMutex::Unlock(queue->m_Mutex);
            if (!next)
                continue;
            HandleRequest(queue, next, &result);
            handled = next;
        }
    }

    HLoadQueue NewLoadQueue(HFactory factory)
    {
        LoadQueue* queue = new LoadQueue();   // value-initialised: all zero
        queue->m_Factory = factory;
        queue->m_Mutex = qeMutex::Create();
        queue->m_WakeupCond = qeConditionVariable::Create();
        queue->m_Thread = qeThread::Create(LoadThread, LOAD_QUEUE_STACK_SIZE, queue, "AsyncLoad");
        return queue;
    }

    // A request being handled is finished before the join returns; requests still queued are
    // dropped unread.
    void DeleteLoadQueue(HLoadQueue queue)
    {
        qeMutex::Lock(queue->m_Mutex);
        queue->m_Shutdown = true;
        qeConditionVariable::Signal(queue->m_WakeupCond);
        qeMutex::Unlock(queue->m_Mutex);
        qeThread::Join(queue->m_Thread);
        qeConditionVariable::Destroy(queue->m_WakeupCond);
        qeMutex::Destroy(queue->m_Mutex);

        // Buffers taken by preload callbacks of uncollected slots are theirs.
        for (uint32_t i = 0; i < LOAD_QUEUE_SIZE; ++i)
        {
            // The thread has ended, so the slots can be read without the mutex, which is already
            // destroyed.
            LoadRequest* request = &queue->m_Request[i];
            if (request->m_InternalizedName && IsLoaded(queue, request) && request->m_Result.m_IsBufferOwnershipTransferred)
                ForgetStorage(&request->m_Buffer);
        }
        delete queue;   // frees the remaining buffers (caller-owned ones stay)
    }

    LoadRequest* BeginLoad(HLoadQueue queue, const char* name, const char* canonical_path, const PreloadInfo* info)
    {
        QE_ASSERT(name != 0);
        QE_ASSERT(name[0] != 0);
        QE_ASSERT(canonical_path != 0);
        QE_ASSERT(canonical_path[0] != 0);

        QE_MUTEX_SCOPED_LOCK(queue->m_Mutex);
        // Slots freed out of order still count until the oldest one is freed: with m_Frees 3 and
        // m_Loads 19 the ring is full even if only request 3 is still in use.
        if (queue->m_Loads - queue->m_Frees == LOAD_QUEUE_SIZE)
            return 0;
        // Only a thread that has run out of requests needs waking here; one held back by the byte
        // limit is woken by FreeLoad. Signalling before the slot is filled is fine because the
        // thread cannot look until the mutex is released.
        if (queue->m_Loaded == queue->m_Loads)
            qeConditionVariable::Signal(queue->m_WakeupCond);
        LoadRequest* request = &queue->m_Request[queue->m_Loads % LOAD_QUEUE_SIZE];
        ++queue->m_Loads;
        request->m_ResourceSize = 0;
        request->m_BufferSize = 0;
        request->m_InternalizedName = name;
        request->m_InternalizedCanonicalPath = canonical_path;
        // The preload info is copied, while both paths are kept as pointers only.
        request->m_PreloadInfo = *info;
        request->m_Result.m_LoadResult = RESULT_PENDING;
        request->m_Result.m_PreloadResult = RESULT_PENDING;
        request->m_Result.m_PreloadData = 0;
        request->m_Result.m_IsBufferOwnershipTransferred = false;
        return request;
    }

    // Changes nothing in the slot, so it can be polled. The outputs stay untouched until the slot
    // is loaded. RESULT_OK says only that the slot was handled: a failed read also returns it,
    // with the error in m_LoadResult.
    Result EndLoad(HLoadQueue queue, LoadRequest* request, void** out_buffer, uint32_t* out_buffer_size,
                   uint32_t* out_resource_size, LoadResult* out_result)
    {
        QE_MUTEX_SCOPED_LOCK(queue->m_Mutex);
        if (!IsLoaded(queue, request))
            return RESULT_INVALID_DATA;
        *out_buffer = request->m_Buffer.Begin();
        *out_buffer_size = request->m_BufferSize;
        *out_resource_size = request->m_ResourceSize;
        *out_result = request->m_Result;
        return RESULT_OK;
    }

    void FreeLoad(HLoadQueue queue, LoadRequest* request)
    {
        QE_MUTEX_SCOPED_LOCK(queue->m_Mutex);
        QE_ASSERT(request->m_InternalizedName != 0);
        QE_ASSERT(IsLoaded(queue, request));

        // Taken before ForgetStorage clears the array, so the amount matches what the thread added
        // even when the callback took the buffer.
        uint32_t capacity = request->m_Buffer.Capacity();
        // Noted before the subtraction, to detect the step from at or over the limit to below it,
        // when a held-back thread may read again.
        bool was_over = queue->m_BytesWaiting >= LOAD_QUEUE_MAX_BYTES_HELD;
        queue->m_BytesWaiting -= capacity;
        if (request->m_Result.m_IsBufferOwnershipTransferred)
            ForgetStorage(&request->m_Buffer);
        request->m_Buffer.SetSize(0);

        if (capacity != LOAD_QUEUE_KEPT_CAPACITY || (was_over && queue->m_BytesWaiting < LOAD_QUEUE_MAX_BYTES_HELD))
            qeConditionVariable::Signal(queue->m_WakeupCond);

        request->m_InternalizedName = 0;
        request->m_InternalizedCanonicalPath = 0;
        // Moves past every freed slot at the old end. With m_Frees 3 and m_Loaded 6, freeing
        // request 4 moves nothing; freeing 3 then moves m_Frees to 5. Stopping at m_Loaded keeps
        // it from running into empty slots not yet requested.
        while (queue->m_Frees != queue->m_Loaded && queue->m_Request[queue->m_Frees % LOAD_QUEUE_SIZE].m_InternalizedName == 0)
            ++queue->m_Frees;
    }
}
