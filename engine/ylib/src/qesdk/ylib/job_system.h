#pragma once
// Jobs: short pieces of work run away from the main loop, by worker threads or,
// without workers, by the per-frame update on the calling thread. Completion
// callbacks always run inside qeJobSystem::Update, in the order the jobs
// finished. A job may be made the child of another; a parent runs only after
// all its children have finished.
//
// Calling order: CreateJob, optionally SetParent, PushJob, then (inside a later
// Update) the completion callback. A handle is valid from creation until its
// completion callback has returned. Without workers no lock is taken and every
// call must come from the thread that calls Update.
#include <stdint.h>

namespace qeJobSystem
{
    // Generation in the high 32 bits, logical pool index in the low 32 bits.
    typedef uint64_t HJob;
    const HJob INVALID_JOB = 0;

    // Opaque; one per job system.
    struct JobContext;

    enum JobStatus : int32_t
    {
        JOBSYSTEM_STATUS_FREE       = 0,  // pool slot not in use
        JOBSYSTEM_STATUS_CREATED    = 1,  // created, not pushed
        JOBSYSTEM_STATUS_QUEUED     = 2,  // in the queue
        JOBSYSTEM_STATUS_PROCESSING = 3,  // its process function is running
        JOBSYSTEM_STATUS_FINISHED   = 4,  // process function returned; completion not yet delivered
        JOBSYSTEM_STATUS_COMPLETING = 5,  // its completion callback is being called
        JOBSYSTEM_STATUS_CANCELED   = 6,  // cancelled
    };

    enum Result : int32_t
    {
        JOBSYSTEM_RESULT_OK          = 0,
        JOBSYSTEM_RESULT_NOT_RUNNING = 1,  // the context is being deleted
        JOBSYSTEM_RESULT_INVALID_JOB = 2,  // the handle names no live job
        JOBSYSTEM_RESULT_CANCELED    = 3,
        JOBSYSTEM_RESULT_PENDING     = 4,  // cancel requested while running; it will finish as cancelled
    };

    // Runs on a worker (or the updating thread), outside the context's lock.
    typedef int32_t (*JobProcess)(JobContext* job_context, HJob job, void* context, void* data);
    // Runs inside Update; status is FINISHED or CANCELED, result 0 for a cancelled job.
    typedef void (*JobCallback)(JobContext* job_context, HJob job, JobStatus status, void* context, void* data, int32_t result);

    struct JobDescription
    {
        JobProcess  m_Process;   // required
        JobCallback m_Callback;  // may be null: then only the job's slot is freed
        void*       m_Context;
        void*       m_Data;
    };

    struct ContextParams
    {
        const char* m_ThreadNamePrefix;  // at most 12 characters; null means "morveljob"
        uint8_t     m_ThreadCount;       // worker threads; 0 runs jobs inside Update
    };

    // Context
    JobContext* NewContext(const ContextParams* params);  // starts the workers; null for null params
    void        DeleteContext(JobContext* context);       // cancels queued jobs, joins workers; undelivered completions are dropped

    // Jobs
    HJob   CreateJob(JobContext* context, const JobDescription* description); // a new job in JOBSYSTEM_STATUS_CREATED
    Result SetParent(JobContext* context, HJob job, HJob parent);              // job (CREATED) runs before parent (at most QUEUED)
    Result PushJob(JobContext* context, HJob job);                             // queues a created job: OK, NOT_RUNNING or CANCELED
    Result CancelJob(JobContext* context, HJob job);                           // job and its children: CANCELED, PENDING or INVALID_JOB
    void*  GetContext(JobContext* context, HJob job);                          // the description's context pointer, null for a dead handle
    void*  GetData(JobContext* context, HJob job);                             // the description's data pointer, null for a dead handle

    // Pumping
    void Update(JobContext* context, uint64_t time_budget_us);  // runs jobs when there are no workers, then delivers completions

    // Diagnostics
    void        DebugPrint(JobContext* context);       // the done list and the queue, to standard output
    const char* StatusToString(JobStatus status);      // "JOBSYSTEM_STATUS_..." or "JOBSYSTEM_STATUS_UNKNOWN"
    const char* ResultToString(Result result);         // "JOBSYSTEM_RESULT_..." or "JOBSYSTEM_RESULT_UNKNOWN"
}

// Number of worker threads of the context.
uint32_t JobSystemGetWorkerCount(qeJobSystem::JobContext* context);
