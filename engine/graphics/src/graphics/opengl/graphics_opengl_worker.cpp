// The worker context: the window's auxiliary OpenGL context (which shares
// its objects with the window's) is made current on the job system's single
// worker thread, so that texture uploads run there. Taking and giving it
// back are jobs on that worker; the main thread waits for each.
//
// With one worker every later job (uploads, deferred deletions) runs on the
// thread that holds the context, in the order queued.
#include <graphics/opengl/graphics_opengl_private.h>

#include <string.h>

#include <qesdk/platform/window.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>
#include <ylib/profile.h>

namespace qeGraphics
{
    // How long initialisation waits for the worker to take the context or
    // to finish the test upload before it gives up on asynchronous uploads.
    static const uint64_t WORKER_TIMEOUT_US = 5 * 1000 * 1000;
    // The worker answers a hand-over or a test upload in a fraction of a
    // millisecond: the main thread yields to it this many times before it
    // sleeps, since a sleep lasts at least a whole millisecond.
    static const uint32_t YIELDS_BEFORE_SLEEPING = 1000;

    // Waits until done() holds, or (with a timeout) until timeout_us have
    // passed; false on the timeout.
    template <typename Done> static bool WaitForWorker(Done done, uint64_t timeout_us)
    {
        uint64_t start = qeTime::GetMonotonicMicros();
        for (uint32_t waits = 0; !done(); ++waits)
        {
            if (timeout_us && qeTime::GetMonotonicMicros() - start > timeout_us)
                return false;
            qeTime::Sleep(waits < YIELDS_BEFORE_SLEEPING ? 0 : 100);
        }
        return true;
    }

    int32_t OpenGLAuxContextJob(qeJobSystem::JobContext*, qeJobSystem::HJob, void* _context, void* data)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        QE_ASSERT(__atomic_load_n(&context->m_AuxContextJobPending, __ATOMIC_SEQ_CST));
        bool take = data != 0;
        if (take)
        {
            context->m_AuxContext = qePlatform::AcquireAuxContext(context->m_BaseContext.m_Window);
        }
        else
        {
            qePlatform::UnacquireAuxContext(context->m_BaseContext.m_Window);
            context->m_AuxContext = 0;
        }
        __atomic_exchange_n(&context->m_AuxContextJobPending, 0, __ATOMIC_SEQ_CST);
        return 0;
    }

    void OpenGLSetAuxContext(OpenGLContext* context, bool take)
    {
        qeJobSystem::JobContext* jobs = context->m_BaseContext.m_JobContext;
        if (!context->m_AsyncProcessingSupport || !jobs)
            return;
        // OpenGLInitializeAsync only turns asynchronous uploads on with one worker.
        QE_ASSERT(JobSystemGetWorkerCount(jobs) == 1);

        __atomic_exchange_n(&context->m_AuxContextJobPending, 1, __ATOMIC_SEQ_CST);
        qeJobSystem::JobDescription description = { OpenGLAuxContextJob, 0, context, take ? (void*) 1 : (void*) 0 };
        qeJobSystem::HJob job = qeJobSystem::CreateJob(jobs, &description);
        if (job == qeJobSystem::INVALID_JOB || qeJobSystem::PushJob(jobs, job) != qeJobSystem::JOBSYSTEM_RESULT_OK)
        {
            qeLogError("The graphics worker context could not be %s: the job system is not running.", take ? "handed over" : "taken back");
            __atomic_exchange_n(&context->m_AuxContextJobPending, 0, __ATOMIC_SEQ_CST);
            return;
        }
        WaitForWorker([context] { return __atomic_load_n(&context->m_AuxContextJobPending, __ATOMIC_SEQ_CST) == 0; }, 0);
    }

    bool ValidateAsyncJobProcessing(OpenGLContext* context)
    {
        QE_PROFILE_SCOPE("qeGraphics::ValidateAsyncJobProcessing");
        HContext handle = (HContext) context;

        TextureCreationParams creation;
        creation.m_Type = TEXTURE_TYPE_2D;
        creation.m_Width = 2;
        creation.m_Height = 2;
        creation.m_OriginalWidth = 2;
        creation.m_OriginalHeight = 2;
        HTexture texture = NewTexture(handle, creation);
        QE_ASSERT(ASSET_TYPE_TEXTURE == GetAssetType(texture));

        static const uint8_t UPLOADED[16] = { 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0 };
        TextureParams params;
        params.m_Data = UPLOADED;
        params.m_DataSize = sizeof(UPLOADED);
        params.m_Format = TEXTURE_FORMAT_RGBA;
        params.m_Width = 2;
        params.m_Height = 2;
        params.m_MinFilter = TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST;
        params.m_MagFilter = TEXTURE_FILTER_LINEAR;
        params.m_UWrap = TEXTURE_WRAP_CLAMP_TO_EDGE;
        params.m_VWrap = TEXTURE_WRAP_CLAMP_TO_EDGE;
        params.m_WWrap = TEXTURE_WRAP_CLAMP_TO_EDGE;
        SetTextureAsync(handle, texture, params, 0, 0);

        // Bounded: a worker that never runs the upload fails the check
        // instead of hanging the start.
        bool uploaded = WaitForWorker([handle, texture] { return !IsTextureUploadPending(handle, texture); }, WORKER_TIMEOUT_US);

        uint8_t read[16];
        memset(read, 0, sizeof(read));
        if (uploaded)
        {
            GLuint name = 0;
            {
                AssetContainerLock lock(&context->m_BaseContext);
                OpenGLTexture* record = (OpenGLTexture*) LookupAsset(&context->m_BaseContext, texture);
                name = record ? OpenGLGetGLName(context, record->m_TextureIds[0]) : 0;
            }
            g_GL.m_BindTexture(GL_TEXTURE_2D, name);
            QE_GL_CHECK("qeGraphics::ValidateAsyncJobProcessing");
            GLuint framebuffer = 0;
            g_GL.m_GenFramebuffers(1, &framebuffer);
            QE_GL_CHECK("qeGraphics::ValidateAsyncJobProcessing");
            g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            QE_GL_CHECK("qeGraphics::ValidateAsyncJobProcessing");
            g_GL.m_FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
            QE_GL_CHECK("qeGraphics::ValidateAsyncJobProcessing");

            GLenum status = g_GL.m_CheckFramebufferStatus(GL_FRAMEBUFFER);
            QE_GL_CHECK("qeGraphics::ValidateAsyncJobProcessing");
            if (status == GL_FRAMEBUFFER_COMPLETE)
            {
                OpenGLRect saved = context->m_Viewport;
                OpenGLRect small = { 0, 0, 2, 2 };
                context->m_Viewport = small;
                g_GL.m_Viewport(0, 0, 2, 2);
                QE_GL_CHECK("qeGraphics::ValidateAsyncJobProcessing");
                g_GL.m_ReadPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, read);
                QE_GL_CHECK("qeGraphics::ValidateAsyncJobProcessing");
                context->m_Viewport = saved;
                g_GL.m_Viewport(saved.m_X, saved.m_Y, saved.m_Width, saved.m_Height);
                QE_GL_CHECK("qeGraphics::ValidateAsyncJobProcessing");
            }
            else
            {
                qeLogDebug("ValidateAsyncJobProcessing glCheckFramebufferStatus failed (%d)", (int32_t) status);
            }

            g_GL.m_BindTexture(GL_TEXTURE_2D, 0);
            QE_GL_CHECK("qeGraphics::ValidateAsyncJobProcessing");
            g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, qePlatform::GetDefaultFramebufferId(context->m_BaseContext.m_Window));
            QE_GL_CHECK("qeGraphics::ValidateAsyncJobProcessing");
            g_GL.m_DeleteFramebuffers(1, &framebuffer);
            QE_GL_CHECK("qeGraphics::ValidateAsyncJobProcessing");
        }
        DeleteTexture(handle, texture);

        if (!uploaded || memcmp(read, UPLOADED, sizeof(UPLOADED)) != 0)
        {
            qeLogDebug("ValidateAsyncJobProcessing cpu<->gpu data check failed. Unable to verify async texture access integrity.");
            return false;
        }
        return true;
    }

    void OpenGLInitializeAsync(OpenGLContext* context)
    {
        qePlatform::HWindow window = context->m_BaseContext.m_Window;
        context->m_AsyncProcessingSupport = window && qePlatform::GetWindowStateParam(window, qePlatform::WINDOW_STATE_AUX_CONTEXT) ? 1 : 0;
        if (!context->m_AsyncProcessingSupport)
            return;

        qeJobSystem::JobContext* jobs = context->m_BaseContext.m_JobContext;
        // The hand-over needs exactly one worker: with none the job would
        // wait for an update that the waiting main thread never runs, and with
        // more an upload could land on a thread without the context.
        if (jobs && JobSystemGetWorkerCount(jobs) != 1)
        {
            qeLogError("AsyncInitialize: the job system has %u worker threads, asynchronous uploads need exactly one. Fallback to single thread processing.",
                       JobSystemGetWorkerCount(jobs));
            context->m_AsyncProcessingSupport = 0;
            return;
        }

        OpenGLSetAuxContext(context, true);
        InitializeSetTextureAsyncState(context->m_BaseContext.m_SetTextureAsyncState);
        context->m_GLNamesMutex = qeMutex::Create();
        context->m_BaseContext.m_AssetHandleContainerMutex = qeMutex::Create();

        if (!jobs)
        {
            qeLogError("AsyncInitialize: Platform has async support but no job thread. Fallback to single thread processing.");
            context->m_AsyncProcessingSupport = 0;
        }
        else if (!context->m_AuxContext || !ValidateAsyncJobProcessing(context))
        {
            qeLogDebug("AsyncInitialize: Failed to verify async job processing. Fallback to single thread processing.");
            // The worker must not keep a context that nothing will take back
            // before the window is closed.
            OpenGLSetAuxContext(context, false);
            context->m_AsyncProcessingSupport = 0;
        }

        if (!context->m_AsyncProcessingSupport)
        {
            qeMutex::Destroy(context->m_GLNamesMutex);
            context->m_GLNamesMutex = 0;
            qeMutex::Destroy(context->m_BaseContext.m_AssetHandleContainerMutex);
            context->m_BaseContext.m_AssetHandleContainerMutex = 0;
        }
    }
}
