// The job system: a pool of job items addressed by generation-checked handles,
// a queue of pushed jobs and a done list of finished ones, guarded by one
// recursive mutex when the context has workers.
//
// Invariants:
// - Items live in an object pool whose objects move on every free and on
//   growth, so an item pointer is only used inside the lock section that
//   looked it up; handles are what survive across sections.
// - A queued job is ready when its finished-children count has reached its
//   attached-children count. Children report before their parent can run, so
//   they stand before it in the done list and are delivered first.
// - A handle enters the done list at most once: only the queue scan, running a
//   job and deletion report jobs, and each takes the job out of the queue or
//   owns it exclusively.
#include <qesdk/ylib/job_system.h>

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/condition_variable.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/object_pool.h>
#include <qesdk/ylib/thread.h>
#include <qesdk/ylib/time.h>
#include "ylib/profile.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{
    // A ring of plain values. The capacity shares its word with a full flag so
    // that head == tail is unambiguous; a ring of capacity 0 counts as full, so
    // the owner's grow-when-full test also allocates the first storage.
    template <typename T>
    struct qeRingBuffer
    {
        T*       m_Buffer;
        uint32_t m_Head;          // next write position
        uint32_t m_Tail;          // oldest element
        uint32_t m_Capacity : 31;
        uint32_t m_Full : 1;

        qeRingBuffer() : m_Buffer(0), m_Head(0), m_Tail(0), m_Capacity(0), m_Full(1) {}
        ~qeRingBuffer() { Free(); }
        qeRingBuffer(const qeRingBuffer&) = delete;
        qeRingBuffer& operator=(const qeRingBuffer&) = delete;

        uint32_t Capacity() const { return m_Capacity; }
        bool     Full() const { return m_Full != 0; }
        bool     Empty() const { return Size() == 0; }

        uint32_t Size() const
        {
            if (m_Full)
                return m_Capacity;
            if (m_Head < m_Tail)
                return m_Head + m_Capacity - m_Tail;
            return m_Head - m_Tail;
        }

        T& operator[](uint32_t i)
        {
            QE_ASSERT(i < Size());
            return m_Buffer[(m_Tail + i) % m_Capacity];
        }

        void Push(const T& value)
        {
            QE_ASSERT(!Full());
            m_Buffer[m_Head] = value;
            m_Head = (m_Head + 1) % m_Capacity;
            m_Full = m_Head == m_Tail;
        }

        // Removes element i keeping the logical order. Whichever side of i is
        // shorter moves one place to close the gap, so taking the oldest job
        // (the usual case) only advances the tail.
        void Erase(uint32_t index)
        {
            uint32_t size = Size();
            QE_ASSERT(index < size);
            uint32_t capacity = m_Capacity;
            if (index < size / 2)
            {
                for (uint32_t i = index; i > 0; --i)
                    m_Buffer[(m_Tail + i) % capacity] = m_Buffer[(m_Tail + i - 1) % capacity];
                m_Tail = (m_Tail + 1) % capacity;
            }
            else
            {
                for (uint32_t i = index; i + 1 < size; ++i)
                    m_Buffer[(m_Tail + i) % capacity] = m_Buffer[(m_Tail + i + 1) % capacity];
                m_Head = (m_Head + capacity - 1) % capacity;
            }
            m_Full = 0;
        }

        void Clear()
        {
            m_Head = 0;
            m_Tail = 0;
            m_Full = m_Capacity == 0;
        }

        void Swap(qeRingBuffer& other)
        {
            T*       buffer   = m_Buffer;
            uint32_t head     = m_Head;
            uint32_t tail     = m_Tail;
            uint32_t capacity = m_Capacity;
            uint32_t full     = m_Full;
            m_Buffer   = other.m_Buffer;
            m_Head     = other.m_Head;
            m_Tail     = other.m_Tail;
            m_Capacity = other.m_Capacity;
            m_Full     = other.m_Full;
            other.m_Buffer   = buffer;
            other.m_Head     = head;
            other.m_Tail     = tail;
            other.m_Capacity = capacity;
            other.m_Full     = full;
        }

        void Free() { SetCapacity(0); }

        // Keeps the first min(size, capacity) elements, re-based at position 0.
        void SetCapacity(uint32_t capacity)
        {
            if (capacity == 0)
            {
                free(m_Buffer);
                m_Buffer   = 0;
                m_Head     = 0;
                m_Tail     = 0;
                m_Capacity = 0;
                m_Full     = 1;
                return;
            }
            T* buffer = (T*)malloc(sizeof(T) * capacity);
            QE_ASSERT(buffer != 0 && "ring buffer allocation failed");
            uint32_t size = Size();
            uint32_t kept = size < capacity ? size : capacity;
            for (uint32_t i = 0; i < kept; ++i)
                buffer[i] = m_Buffer[(m_Tail + i) % m_Capacity];
            free(m_Buffer);
            m_Buffer   = buffer;
            m_Tail     = 0;
            m_Head     = kept % capacity;
            m_Capacity = capacity;
            m_Full     = kept == capacity;
        }
    };
}

namespace qeJobSystem
{
    // The pool and the rings grow by their size (at least by these steps):
    // a frame may start any number of jobs (a script prewarming text in a
    // loop), and fixed steps would copy them over and over.
    static const uint32_t POOL_GROW_STEP  = 64;
    static const uint32_t RING_GROW_STEP  = 16;
    static const uint32_t WORKER_STACK    = 0x80000;
    static const uint32_t FREE_GENERATION = 0xFFFFFFFF;
    static const uint8_t  FLAG_CANCEL_REQUESTED = 1;

    struct JobItem
    {
        JobDescription m_Description;
        HJob           m_Parent;
        HJob           m_Sibling;           // next child of the same parent
        HJob           m_FirstChild;
        HJob           m_LastChild;
        uint64_t       m_TimeCreated;
        uint32_t       m_Generation;
        int32_t        m_Result;
        int32_t        m_NumChildren;         // attached; atomic
        int32_t        m_NumChildrenFinished; // atomic
        JobStatus      m_Status;
        uint8_t        m_Flags;
    };

    struct JobContext
    {
        qeArray<qeThread::Thread>    m_Threads;
        JobContext*                  m_Self;
        qeObjectPool<JobItem>        m_Pool;
        qeRingBuffer<HJob>           m_Queue;     // pushed jobs in push order
        qeRingBuffer<HJob>           m_Done;      // finished/cancelled jobs in finishing order
        int32_t                      m_NextGeneration;
        qeMutex::Mutex               m_Mutex;     // null without workers
        qeConditionVariable::ConditionVariable m_Condition; // null without workers
        uint8_t                      m_Running;
        int32_t                      m_Accepting;
        uint8_t                      m_HasWorkers;
        // Raised under the mutex whenever a job is pushed or reported, so that
        // a worker that found nothing ready sleeps only until something changes.
        uint32_t                     m_QueueChanges;
    };

    static const char* const STATUS_TEXTS[] = {
        "JOBSYSTEM_STATUS_FREE",
        "JOBSYSTEM_STATUS_CREATED",
        "JOBSYSTEM_STATUS_QUEUED",
        "JOBSYSTEM_STATUS_PROCESSING",
        "JOBSYSTEM_STATUS_FINISHED",
        "JOBSYSTEM_STATUS_COMPLETING",
        "JOBSYSTEM_STATUS_CANCELED",
    };

    static const char* const RESULT_TEXTS[] = {
        "JOBSYSTEM_RESULT_OK",
        "JOBSYSTEM_RESULT_NOT_RUNNING",
        "JOBSYSTEM_RESULT_INVALID_JOB",
        "JOBSYSTEM_RESULT_CANCELED",
        "JOBSYSTEM_RESULT_PENDING",
    };

    const char* StatusToString(JobStatus status)
    {
        if ((uint32_t)status < sizeof(STATUS_TEXTS) / sizeof(STATUS_TEXTS[0]))
            return STATUS_TEXTS[status];
        return "JOBSYSTEM_STATUS_UNKNOWN";
    }

    const char* ResultToString(Result result)
    {
        if ((uint32_t)result < sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0]))
            return RESULT_TEXTS[result];
        return "JOBSYSTEM_RESULT_UNKNOWN";
    }

    static void Lock(JobContext* context)
    {
        if (context->m_Mutex)
            qeMutex::Lock(context->m_Mutex);
    }

    static void Unlock(JobContext* context)
    {
        if (context->m_Mutex)
            qeMutex::Unlock(context->m_Mutex);
    }

    static uint32_t HandleIndex(HJob job) { return (uint32_t)(job & 0xFFFFFFFFu); }
    static uint32_t HandleGeneration(HJob job) { return (uint32_t)(job >> 32); }

    // The item at the handle's logical index, or null when that index is not in use.
    static JobItem* GetItemAtIndex(JobContext* context, HJob job)
    {
        uint32_t index = HandleIndex(job);
        qeObjectPool<JobItem>& pool = context->m_Pool;
        if (index >= pool.m_Entries.Size() || pool.m_Entries[index].m_Physical == qeObjectPool<JobItem>::INVALID_INDEX)
            return 0;
        return &pool.Get(index);
    }

    // The live job the handle names, or null (wrong index, freed, or an older generation).
    static JobItem* FindJob(JobContext* context, HJob job)
    {
        JobItem* item = GetItemAtIndex(context, job);
        if (item == 0 || item->m_Generation != HandleGeneration(job))
            return 0;
        return item;
    }

    static void AssertInUse(const JobItem* item) { QE_ASSERT(item != 0); }
    static void AssertGeneration(const JobItem& item, uint32_t generation) { QE_ASSERT(item.m_Generation == generation); }

    // For operations that require a live job: a stale handle is the caller's fault.
    static JobItem* GetLiveJob(JobContext* context, HJob job)
    {
        JobItem* item = GetItemAtIndex(context, job);
        AssertInUse(item);
        AssertGeneration(*item, HandleGeneration(job));
        return item;
    }

    static void PushGrow(qeRingBuffer<HJob>& ring, HJob job)
    {
        if (ring.Full())
            ring.SetCapacity(ring.Capacity() + (ring.Capacity() > RING_GROW_STEP ? ring.Capacity() : RING_GROW_STEP));
        ring.Push(job);
    }

    static void AtomicAdd(int32_t* counter, int32_t value)
    {
        __atomic_fetch_add(counter, value, __ATOMIC_SEQ_CST);
    }

    static int32_t AtomicGet(const int32_t* counter)
    {
        return __atomic_load_n(counter, __ATOMIC_SEQ_CST);
    }

    static bool IsReady(const JobItem* item)
    {
        return AtomicGet(&item->m_NumChildrenFinished) == AtomicGet(&item->m_NumChildren);
    }

    // Stores the final status and result, appends the job to the done list and
    // counts it as finished for its parent. Takes the (recursive) mutex.
    static void ReportFinished(JobContext* context, HJob job, JobStatus status, int32_t result)
    {
        Lock(context);
        JobItem* item = GetLiveJob(context, job);
        if (status == JOBSYSTEM_STATUS_FINISHED && (item->m_Flags & FLAG_CANCEL_REQUESTED))
        {
            status = JOBSYSTEM_STATUS_CANCELED;
            result = 0;
        }
        item->m_Status = status;
        item->m_Result = result;
        HJob parent_job = item->m_Parent;
        PushGrow(context->m_Done, job);
        if (parent_job != INVALID_JOB)
        {
            JobItem* parent = FindJob(context, parent_job);
            if (parent)
                AtomicAdd(&parent->m_NumChildrenFinished, 1);
            // The parent may have become ready while another worker sleeps.
            if (context->m_Condition)
                qeConditionVariable::Signal(context->m_Condition);
        }
        ++context->m_QueueChanges;
        Unlock(context);
    }

    // Takes the first ready job that is not cancelled out of the queue; ready
    // cancelled jobs met on the way are reported. INVALID_JOB when none is ready.
    static HJob PickNextJob(JobContext* context)
    {
        Lock(context);
        qeRingBuffer<HJob>& queue = context->m_Queue;
        HJob picked = INVALID_JOB;
        uint32_t i = 0;
        while (i < queue.Size())
        {
            HJob job = queue[i];
            JobItem* item = GetLiveJob(context, job);
            if (!IsReady(item))
            {
                ++i;
                continue;
            }
            queue.Erase(i);
            if (item->m_Status == JOBSYSTEM_STATUS_CANCELED)
            {
                ReportFinished(context, job, JOBSYSTEM_STATUS_CANCELED, 0);
                continue;
            }
            picked = job;
            break;
        }
        Unlock(context);
        return picked;
    }

    static void RunJob(JobContext* context, HJob job)
    {
        Lock(context);
        JobItem* item = GetLiveJob(context, job);
        JobStatus status = item->m_Status;
        if (status != JOBSYSTEM_STATUS_CREATED && status != JOBSYSTEM_STATUS_QUEUED)
        {
            Unlock(context);
            ReportFinished(context, job, status, 0);
            return;
        }
        item->m_Status = JOBSYSTEM_STATUS_PROCESSING;
        JobDescription description = item->m_Description;
        Unlock(context);

        int32_t result = description.m_Process(context->m_Self, job, description.m_Context, description.m_Data);
        ReportFinished(context, job, JOBSYSTEM_STATUS_FINISHED, result);
    }

    static void WorkerMain(void* arg)
    {
        JobContext* context = (JobContext*)arg;
        for (;;)
        {
            qeMutex::Lock(context->m_Mutex);
            while (context->m_Running && context->m_Queue.Empty())
                qeConditionVariable::Wait(context->m_Condition, context->m_Mutex);
            if (!context->m_Running)
            {
                qeMutex::Unlock(context->m_Mutex);
                return;
            }
            uint32_t changes = context->m_QueueChanges;
            HJob job = PickNextJob(context);
            if (job == INVALID_JOB)
            {
                // Only parents waiting for children are queued: rather than spin,
                // sleep until a job is pushed or reported (which may ready one).
                while (context->m_Running && context->m_QueueChanges == changes)
                    qeConditionVariable::Wait(context->m_Condition, context->m_Mutex);
                qeMutex::Unlock(context->m_Mutex);
                continue;
            }
            qeMutex::Unlock(context->m_Mutex);
            QE_PROFILE_SCOPE("JobThreadProcess");
            RunJob(context, job);
        }
    }

    JobContext* NewContext(const ContextParams* params)
    {
        if (params == 0)
            return 0;
        const char* thread_name_prefix = params->m_ThreadNamePrefix ? params->m_ThreadNamePrefix : "morveljob";
        QE_ASSERT(strlen(thread_name_prefix) < 16-3);

        JobContext* context = new JobContext();
        context->m_Self           = context;
        context->m_NextGeneration = 1;
        context->m_Accepting      = 1;
        context->m_HasWorkers     = params->m_ThreadCount > 0;
        if (!context->m_HasWorkers)
            return context;

        context->m_Mutex     = qeMutex::Create();
        context->m_Condition = qeConditionVariable::Create();
        context->m_Running   = 1;
        context->m_Threads.SetCapacity(params->m_ThreadCount);
        for (uint32_t i = 0; i < params->m_ThreadCount; ++i)
        {
            char name[16];
            snprintf(name, sizeof(name), "%s_%d", thread_name_prefix, (int)i);
            context->m_Threads.Push(qeThread::Create(WorkerMain, WORKER_STACK, context, name));
        }
        return context;
    }

    void DeleteContext(JobContext* context)
    {
        if (context == 0)
            return;
        __atomic_fetch_sub(&context->m_Accepting, 1, __ATOMIC_SEQ_CST);

        Lock(context);
        qeRingBuffer<HJob>& queue = context->m_Queue;
        for (uint32_t i = 0; i < queue.Size(); ++i)
            ReportFinished(context, queue[i], JOBSYSTEM_STATUS_CANCELED, 0);
        queue.Clear();
        Unlock(context);

        if (context->m_HasWorkers)
        {
            qeMutex::Lock(context->m_Mutex);
            context->m_Running = 0;
            qeMutex::Unlock(context->m_Mutex);
            qeConditionVariable::Broadcast(context->m_Condition);
            for (uint32_t i = 0; i < context->m_Threads.Size(); ++i)
                qeThread::Join(context->m_Threads[i]);
            qeConditionVariable::Destroy(context->m_Condition);
            qeMutex::Destroy(context->m_Mutex);
        }
        delete context;
    }

    HJob CreateJob(JobContext* context, const JobDescription* description)
    {
        QE_ASSERT(description->m_Process != 0);
        Lock(context);
        qeObjectPool<JobItem>& pool = context->m_Pool;
        if (pool.Full())
            pool.OffsetCapacity(pool.Capacity() > POOL_GROW_STEP ? pool.Capacity() : POOL_GROW_STEP);
        uint32_t index = pool.Alloc();

        // Generations skip 0 and the freed marker so that no live job ever has
        // the handle INVALID_JOB or the generation of a freed item.
        uint32_t generation = (uint32_t)context->m_NextGeneration;
        if (generation == 0 || generation == FREE_GENERATION)
            generation = 1;
        context->m_NextGeneration = (int32_t)(generation + 1);

        JobItem* item = &pool.Get(index);
        memset(item, 0, sizeof(*item));
        item->m_Description = *description;
        item->m_TimeCreated = qeTime::GetMonotonicMicros();
        item->m_Generation  = generation;
        item->m_Status      = JOBSYSTEM_STATUS_CREATED;
        Unlock(context);
        return ((HJob)generation << 32) | index;
    }

    Result SetParent(JobContext* context, HJob job, HJob parent_job)
    {
        Lock(context);
        JobItem* item   = GetLiveJob(context, job);
        JobItem* parent = GetLiveJob(context, parent_job);
        QE_ASSERT(item->m_Status == JOBSYSTEM_STATUS_CREATED);
        QE_ASSERT(parent->m_Status <= JOBSYSTEM_STATUS_QUEUED);
        QE_ASSERT(item->m_Parent == INVALID_JOB);
        QE_ASSERT(item->m_Sibling == INVALID_JOB);

        item->m_Parent = parent_job;
        if (parent->m_LastChild != INVALID_JOB)
        {
            JobItem* last = GetLiveJob(context, parent->m_LastChild);
            last->m_Sibling = job;
        }
        else
        {
            parent->m_FirstChild = job;
        }
        parent->m_LastChild = job;
        AtomicAdd(&parent->m_NumChildren, 1);
        Unlock(context);
        return JOBSYSTEM_RESULT_OK;
    }

    Result PushJob(JobContext* context, HJob job)
    {
        if (__atomic_load_n(&context->m_Accepting, __ATOMIC_SEQ_CST) == 0)
            return JOBSYSTEM_RESULT_NOT_RUNNING;

        Lock(context);
        JobItem* item = GetLiveJob(context, job);
        if (item->m_Status == JOBSYSTEM_STATUS_CREATED)
        {
            item->m_Status = JOBSYSTEM_STATUS_QUEUED;
            PushGrow(context->m_Queue, job);
            ++context->m_QueueChanges;
        }
        JobStatus status = item->m_Status;
        Unlock(context);

        if (status == JOBSYSTEM_STATUS_CANCELED)
            return JOBSYSTEM_RESULT_CANCELED;
        if (context->m_Condition)
            qeConditionVariable::Signal(context->m_Condition);
        return JOBSYSTEM_RESULT_OK;
    }

    static Result CancelLocked(JobContext* context, HJob job)
    {
        JobItem* item = FindJob(context, job);
        if (item == 0)
            return JOBSYSTEM_RESULT_INVALID_JOB;

        Result result = JOBSYSTEM_RESULT_CANCELED;
        switch (item->m_Status)
        {
        case JOBSYSTEM_STATUS_PROCESSING:
        case JOBSYSTEM_STATUS_COMPLETING:
            item->m_Flags |= FLAG_CANCEL_REQUESTED;
            result = JOBSYSTEM_RESULT_PENDING;
            break;
        case JOBSYSTEM_STATUS_FINISHED:
            item->m_Status = JOBSYSTEM_STATUS_CANCELED;
            item->m_Result = 0;
            break;
        default:
            QE_ASSERT(item->m_Status == JOBSYSTEM_STATUS_CREATED || item->m_Status == JOBSYSTEM_STATUS_QUEUED ||
                      item->m_Status == JOBSYSTEM_STATUS_CANCELED);
            item->m_Status = JOBSYSTEM_STATUS_CANCELED;
            break;
        }

        // A child that no longer names a job ends the walk (delivered children
        // are unlinked, so this only guards against a corrupted list).
        HJob child = item->m_FirstChild;
        while (child != INVALID_JOB)
        {
            JobItem* child_item = FindJob(context, child);
            if (child_item == 0)
                break;
            HJob sibling = child_item->m_Sibling;
            if (CancelLocked(context, child) == JOBSYSTEM_RESULT_PENDING)
                result = JOBSYSTEM_RESULT_PENDING;
            child = sibling;
        }
        return result;
    }

    Result CancelJob(JobContext* context, HJob job)
    {
        Lock(context);
        Result result = CancelLocked(context, job);
        Unlock(context);
        return result;
    }

    void* GetContext(JobContext* context, HJob job)
    {
        Lock(context);
        JobItem* item = FindJob(context, job);
        void* pointer = item ? item->m_Description.m_Context : 0;
        Unlock(context);
        return pointer;
    }

    void* GetData(JobContext* context, HJob job)
    {
        Lock(context);
        JobItem* item = FindJob(context, job);
        void* pointer = item ? item->m_Description.m_Data : 0;
        Unlock(context);
        return pointer;
    }

    // Unlinks the job from its parent's child list and returns its slot.
    static void FreeJob(JobContext* context, HJob job)
    {
        JobItem* item = GetLiveJob(context, job);
        HJob parent_job = item->m_Parent;
        HJob sibling    = item->m_Sibling;
        JobItem* parent = parent_job != INVALID_JOB ? FindJob(context, parent_job) : 0;
        if (parent)
        {
            HJob previous = INVALID_JOB;
            HJob child    = parent->m_FirstChild;
            while (child != INVALID_JOB && child != job)
            {
                JobItem* child_item = FindJob(context, child);
                if (child_item == 0)
                {
                    child = INVALID_JOB;
                    break;
                }
                previous = child;
                child    = child_item->m_Sibling;
            }
            if (child == job)
            {
                if (previous == INVALID_JOB)
                    parent->m_FirstChild = sibling;
                else
                    FindJob(context, previous)->m_Sibling = sibling;
                if (parent->m_LastChild == job)
                    parent->m_LastChild = previous;
            }
        }
        item->m_Flags     &= (uint8_t)~FLAG_CANCEL_REQUESTED;
        item->m_Generation = FREE_GENERATION;
        item->m_Status     = JOBSYSTEM_STATUS_FREE;
        context->m_Pool.Free(HandleIndex(job), false);
    }

    void Update(JobContext* context, uint64_t time_budget_us)
    {
        QE_PROFILE_SCOPE("JobThreadUpdate");
        if (!context->m_HasWorkers)
        {
            uint64_t start = qeTime::GetMonotonicMicros();
            while (!context->m_Queue.Empty())
            {
                HJob job = PickNextJob(context);
                if (job == INVALID_JOB)
                    break;
                RunJob(context, job);
                if (time_budget_us == 0)
                    break;
                if (qeTime::GetMonotonicMicros() - start > time_budget_us)
                    break;
            }
        }

        // Take the whole done list so that workers can go on reporting while
        // the callbacks run.
        qeRingBuffer<HJob> done;
        Lock(context);
        done.Swap(context->m_Done);
        Unlock(context);

        uint32_t count = done.Size();
        for (uint32_t i = 0; i < count; ++i)
        {
            HJob job = done[i];
            Lock(context);
            JobItem* item = FindJob(context, job);
            if (item == 0)
            {
                Unlock(context);
                continue;
            }
            JobStatus   status      = item->m_Status;
            int32_t     result      = item->m_Result;
            JobDescription description = item->m_Description;
            item->m_Status = JOBSYSTEM_STATUS_COMPLETING;
            Unlock(context);

            if (description.m_Callback)
                description.m_Callback(context->m_Self, job, status, description.m_Context, description.m_Data, result);

            Lock(context);
            FreeJob(context, job);
            Unlock(context);
        }
        done.Free();
    }

    void DebugPrint(JobContext* context)
    {
        Lock(context);
        printf("JOBSYSTEM: %p\n", (void*)context);
        qeRingBuffer<HJob>* lists[2] = {&context->m_Done, &context->m_Queue};
        const char* titles[2] = {"  DONE: sz: %u\n", "  QUEUE: sz: %u\n"};
        for (uint32_t l = 0; l < 2; ++l)
        {
            qeRingBuffer<HJob>& ring = *lists[l];
            printf(titles[l], ring.Size());
            for (uint32_t i = 0; i < ring.Size(); ++i)
            {
                HJob job = ring[i];
                printf("    job: %p  (gen: %u, idx: %u)\n", (void*)(uintptr_t)job, HandleGeneration(job), HandleIndex(job));
            }
        }
        fflush(stdout);
        Unlock(context);
    }
}

uint32_t JobSystemGetWorkerCount(qeJobSystem::JobContext* context)
{
    return context->m_Threads.Size();
}
