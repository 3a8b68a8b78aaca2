// The resource streamer: one job per streamed range. The job's process
// function reads the range through the factory's mounts; its completion hands
// the bytes to the caller's callback if the resource is still loaded.
//
// Range reads reach the storage through each mount's provider
// (m_ReadFilePartial): the file and archive providers read in place, the HTTP
// provider makes a ranged request and the zip provider reads a member range;
// nothing here depends on which provider answers.
#include <qesdk/resource/streamer.h>

#include <stdlib.h>
#include <string.h>

#include <qesdk/resource/provider.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/mutex.h>

namespace qeResource
{
    // size 0xFFFFFFFF means "the whole file" to the factory's range read,
    // which would then ignore the offset; a streamed range stops one byte
    // short of that instead, which still reaches the end of any file.
    static const uint32_t WHOLE_FILE = 0xFFFFFFFFu;

    struct StreamJob
    {
        Result                  m_Result;        // the read's result (RESULT_OK until a read fails)
        FStreamResourceCallback m_Callback;
        void*                   m_UserData;
        qeArray<uint8_t>        m_Buffer;
        uint32_t                m_Offset;
        uint32_t                m_Size;
        char*                   m_Path;          // heap copy of the path as given
        char*                   m_CanonicalPath; // heap copy of its canonical form
    };

    static void FreeStreamJob(StreamJob* job)
    {
        free(job->m_Path);
        free(job->m_CanonicalPath);
        job->m_Buffer.SetCapacity(0);
        delete job;
    }

    static int32_t StreamProcess(qeJobSystem::JobContext* job_context, qeJobSystem::HJob handle, void* context, void* data)
    {
        (void)job_context;
        (void)handle;
        HFactory factory = (HFactory)context;
        StreamJob* job = (StreamJob*)data;

        // The buffer is sized by the read itself to what the file holds, so
        // a large size asked for does not allocate beyond the file.
        uint32_t file_size = 0;
        uint32_t bytes_read = 0;
        Result result;
        {
            QE_MUTEX_SCOPED_LOCK(GetLoadMutex(factory));
            result = LoadResourceToBufferWithOffset(factory, job->m_CanonicalPath, job->m_Path, job->m_Offset,
                                                    job->m_Size == WHOLE_FILE ? WHOLE_FILE - 1 : job->m_Size,
                                                    &file_size, &bytes_read, &job->m_Buffer);
        }
        if (result != RESULT_OK)
        {
            qeLogError("Failed to read chunk (offset: %u, size: %u) from '%s' (%s)", job->m_Offset, job->m_Size, job->m_Path,
                       ResultToString(result));
            job->m_Result = result;
            return (int32_t)result;
        }
        return 0;
    }

    static void StreamComplete(qeJobSystem::JobContext* job_context, qeJobSystem::HJob handle, qeJobSystem::JobStatus status,
                               void* context, void* data, int32_t result)
    {
        (void)job_context;
        (void)handle;
        (void)result;
        HFactory factory = (HFactory)context;
        StreamJob* job = (StreamJob*)data;
        QE_ASSERT(job->m_Callback);

        // A cancelled job never read its range.
        if (status != qeJobSystem::JOBSYSTEM_STATUS_FINISHED && job->m_Result == RESULT_OK)
        {
            job->m_Result = RESULT_UNKNOWN_ERROR;
            job->m_Buffer.SetSize(0);
        }

        ResourceDescriptor* descriptor = 0;
        if (GetDescriptor(factory, job->m_CanonicalPath, &descriptor) != RESULT_OK)
        {
            qeLogError("RESOURCE STREAMER: No resource found for '%s'", job->m_Path);
        }
        else
        {
            job->m_Callback(factory, job->m_UserData, job->m_Result, job->m_Offset, job->m_Buffer.Size(), job->m_Buffer.Begin());
        }
        FreeStreamJob(job);
    }

    Result StreamResourceChunk(HFactory factory, const char* path, uint32_t offset, uint32_t size,
                               FStreamResourceCallback callback, void* user_data)
    {
        if (!path || !callback)
        {
            qeLogError("Cannot stream a chunk of '%s': %s", path ? path : "<null>", path ? "no callback" : "no path");
            return RESULT_INVAL;
        }
        qeJobSystem::JobContext* job_context = GetJobContext(factory);
        QE_ASSERT(job_context != 0);

        char canonical_path[RESOURCE_PATH_MAX];
        GetCanonicalPath(path, canonical_path, sizeof(canonical_path));

        StreamJob* job = new StreamJob();
        job->m_Result = RESULT_OK;
        job->m_Callback = callback;
        job->m_UserData = user_data;
        job->m_Offset = offset;
        job->m_Size = size;
        job->m_Path = strdup(path);
        job->m_CanonicalPath = strdup(canonical_path);

        qeJobSystem::JobDescription description;
        description.m_Process = StreamProcess;
        description.m_Callback = StreamComplete;
        description.m_Context = factory;
        description.m_Data = job;
        qeJobSystem::HJob handle = qeJobSystem::CreateJob(job_context, &description);
        if (qeJobSystem::PushJob(job_context, handle) != qeJobSystem::JOBSYSTEM_RESULT_OK)
        {
            // The job system is shutting down: the job is never delivered.
            qeLogError("Failed to stream chunk (offset: %u, size: %u) from '%s': the job system is not running", offset, size, path);
            FreeStreamJob(job);
            return RESULT_OUT_OF_RESOURCES;
        }
        return RESULT_OK;
    }
}
