// sys.load_buffer and sys.load_buffer_async. One mutex guards the requests:
// the worker holds it for a whole file read, the main thread waits for it
// when starting a request or finishing a job, but only tries it in the
// per-frame update, so a long read delays dispatching instead of the frame.
#include <qesdk/gamesys/script_load_buffer.h>

#include <qesdk/gamesys/script_buffer.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/time.h>
#include "ylib/opaque_handle_container.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace qeGameSystem
{
    // One asynchronous load, alive from Sys_LoadBufferAsync until an update or the finalizer frees
    // it. The worker fills m_Bytes, LoadFinished turns them into m_Buffer, and the update hands
    // that buffer to the script. Jobs refer to a request by m_Handle and not by address, so a job
    // that outlives its request finds nothing instead of freed memory.
    struct LoadBufferRequest
    {
        qeScript::ScriptCallback* m_Callback;
        qeJobSystem::HJob         m_Job;
        HOpaqueHandle             m_Handle;
        qeBuffer::HBuffer         m_Buffer;
        qeArray<uint8_t>          m_Bytes;
        char*                     m_Path;
        // Compared in place of the path to notice a second load of the same file.
        uint64_t                  m_PathHash;
        // Stays pending after a successful read until LoadFinished has made the buffer. A failed
        // read stores its error from the worker.
        int32_t                   m_Status;
    };

    static const uint32_t REQUEST_GROWTH = 4;
    static const uint32_t MAX_REQUESTS = 0xFFFF;

    static qeResource::HFactory                        g_Factory = 0;
    static qeJobSystem::JobContext*                    g_JobContext = 0;
    // Doubles as the mark that the module is running: the first registration creates it, the
    // finalizer sets it back to 0, and the update and both request queries return early while it
    // is 0.
    static qeMutex::Mutex                              g_Mutex = 0;
    static qeOpaqueHandleContainer<LoadBufferRequest>  g_Requests;

    // Tries the resource system first, then opens the path as an ordinary file. On success bytes
    // holds the content and status is left untouched; on failure status gets the reason shown to
    // scripts and the return value the resource code.
    qeResource::Result LoadBufferFile(qeResource::HFactory factory, const char* path, qeArray<uint8_t>* bytes, int32_t* status)
    {
        uint32_t file_size = 0, bytes_read = 0;
        if (factory && qeResource::LoadResourceToBufferWithOffset(factory, path, path, 0, 0xFFFFFFFF, &file_size, &bytes_read, bytes) ==
                           qeResource::RESULT_OK)
            return qeResource::RESULT_OK;

        FILE* file = fopen(path, "rb");
        if (!file)
        {
            *status = REQUEST_STATUS_ERROR_NOT_FOUND;
            return qeResource::RESULT_RESOURCE_NOT_FOUND;
        }
        bool ok = fseek(file, 0, SEEK_END) == 0;
        long size = ok ? ftell(file) : -1;
        // ftell reports failure as -1, which the lower bound rejects. The upper bound keeps the
        // size within the uint32_t used by the array.
        ok = ok && size >= 0 && (uint64_t)size < 0xFFFFFFFFull && fseek(file, 0, SEEK_SET) == 0;
        if (ok)
        {
            if (bytes->Capacity() < (uint32_t)size)
                bytes->SetCapacity((uint32_t)size);
            bytes->SetSize((uint32_t)size);
            // An empty file is a success with no bytes and skips fread. A short read counts as an
            // I/O error.
            ok = size == 0 || fread(bytes->Begin(), 1, (size_t)size, file) == (size_t)size;
        }
        fclose(file);
        if (!ok)
        {
            // Drops whatever was read, so a failed load does not leave part of a file behind.
            bytes->SetSize(0);
            *status = REQUEST_STATUS_ERROR_IO_ERROR;
            return qeResource::RESULT_IO_ERROR;
        }
        return qeResource::RESULT_OK;
    }

    // A buffer with one "data" stream holding the bytes; 0 when it cannot be made.
    static qeBuffer::HBuffer MakeDataBuffer(const qeArray<uint8_t>& bytes)
    {
        qeBuffer::StreamDeclaration stream = { qeHashString64("data"), qeBuffer::VALUE_TYPE_UINT8, 1, 0 };
        qeBuffer::HBuffer buffer = 0;
        if (qeBuffer::Create(bytes.Size(), &stream, 1, &buffer) != qeBuffer::RESULT_OK)
            return 0;
        uint8_t* data = 0;
        uint32_t count = 0, stride = 0;
        qeBuffer::GetStream(buffer, stream.m_Name, (void**)&data, &count, 0, &stride);
        // The stream may space its elements, so the write position is scaled and the read position
        // is not: with a stride of 4, byte 2 would go to data[8].
        for (uint32_t i = 0; i < count; ++i)
            data[i * stride] = bytes[i];
        return buffer;
    }

    // Leaves m_Buffer alone, so the caller must hand it over or destroy it first. Both callers
    // hold the mutex, which keeps the worker out of the request.
    static void FreeRequest(LoadBufferRequest* request)
    {
        if (request->m_Callback)
            qeScript::DestroyCallback(request->m_Callback);
        // The slot is given up before the delete, so the handle no longer leads to the request.
        // The comparison prevents releasing a slot that does not hold this request.
        if (g_Requests.Get(request->m_Handle) == request)
            g_Requests.Release(request->m_Handle);
        free(request->m_Path);
        delete request;
    }

    // ------------------------------------------------------------------ Lua

    static int Sys_LoadBuffer(lua_State* L)
    {
        const char* path = luaL_checkstring(L, 1);
        qeArray<uint8_t> bytes;
        int32_t status = REQUEST_STATUS_PENDING;
        // Reads on the calling thread, so the script waits for the file. The shared loader wants a
        // status, but the error below reports the result code.
        qeResource::Result result = LoadBufferFile(g_Factory, path, &bytes, &status);
        if (result != qeResource::RESULT_OK)
            return qeScript::RaiseError(L, "sys.load_buffer failed to load the resource (code=%d)", (int)result);
        qeBuffer::HBuffer buffer = MakeDataBuffer(bytes);
        if (!buffer)
            return qeScript::RaiseError(L, "sys.load_buffer failed to load the resource (code=%d)", (int)qeResource::RESULT_OUT_OF_RESOURCES);
        // Ownership passes to Lua here, which is why the buffer is not destroyed in this function.
        qeScript::PushLuaBuffer(L, qeScript::LuaHBuffer(buffer, qeScript::BUFFER_OWNER_SCRIPT));
        return 1;
    }

    // Runs on a worker. Keeping the lock for the whole read means the request cannot be freed
    // while its path and bytes are in use; a request that is already gone ends the job without
    // touching a file.
    static int32_t LoadProcess(qeJobSystem::JobContext*, qeJobSystem::HJob, void*, void* data)
    {
        qeMutex::ScopedLock lock(g_Mutex);
        LoadBufferRequest* request = g_Requests.Get((HOpaqueHandle)(uintptr_t)data);
        if (!request)
            return qeResource::RESULT_RESOURCE_NOT_FOUND;
        return LoadBufferFile(g_Factory, request->m_Path, &request->m_Bytes, &request->m_Status);
    }

    static void LoadFinished(qeJobSystem::JobContext*, qeJobSystem::HJob, qeJobSystem::JobStatus status, void*, void* data, int32_t result)
    {
        // A failed read needs no work here, because LoadProcess has already stored its error
        // status.
        if (status != qeJobSystem::JOBSYSTEM_STATUS_FINISHED || result != qeResource::RESULT_OK || !g_Mutex)
            return;
        qeMutex::ScopedLock lock(g_Mutex);
        LoadBufferRequest* request = g_Requests.Get((HOpaqueHandle)(uintptr_t)data);
        if (!request)
            return;
        request->m_Buffer = MakeDataBuffer(request->m_Bytes);
        // Written after the buffer, because a finished status is what lets the update dispatch the
        // request. A buffer that cannot be made is reported as an I/O error.
        request->m_Status = request->m_Buffer ? REQUEST_STATUS_FINISHED : REQUEST_STATUS_ERROR_IO_ERROR;
    }

    static int Sys_LoadBufferAsync(lua_State* L)
    {
        const char* path = luaL_checkstring(L, 1);
        // Checked before the callback is created, so there is nothing to release on this path.
        if (!g_JobContext || !g_Mutex)
            return qeScript::RaiseError(L, "sys.load_buffer_async is not available without a job system");
        // A missing second argument, or one that is not a function, ends in the same error as a
        // callback that cannot be created.
        qeScript::ScriptCallback* callback = lua_isfunction(L, 2) ? qeScript::CreateCallback(L, 2) : 0;
        if (!callback)
            return qeScript::RaiseError(L, "sys.load_buffer_async failed to create callback");

        // Taken before the request is stored and held while it is queued, so the worker cannot
        // look it up until its fields, m_Job included, are in place.
        qeMutex::ScopedLock lock(g_Mutex);
        uint64_t path_hash = qeHashString64(path);
        qeOpaqueHandleContainer<LoadBufferRequest>::Iterator it = g_Requests.GetIterator();
        while (it.Next())
        {
            // A duplicate is warned about but still loaded, with its own handle and callback.
            // Leaving the loop at the first match keeps it to one warning per call.
            if (it.GetValue()->m_PathHash == path_hash)
            {
                qeLogWarning("sys.load_buffer_async called with path '%s' that is already pending", path);
                break;
            }
        }
        if (g_Requests.Full())
        {
            // Grows by 4 slots, or by what is left below the maximum: at capacity 65532 a step of
            // 4 would pass 65535, so grow is 3, and at 65535 it is 0 and the request is refused.
            uint32_t grow = g_Requests.Capacity() + REQUEST_GROWTH <= MAX_REQUESTS ? REQUEST_GROWTH : MAX_REQUESTS - g_Requests.Capacity();
            if (grow == 0 || !g_Requests.Allocate(grow))
            {
                qeScript::DestroyCallback(callback);
                return qeScript::RaiseError(L, "sys.load_buffer_async has too many requests pending");
            }
        }
        LoadBufferRequest* request = new LoadBufferRequest();
        request->m_Callback = callback;
        request->m_Job = qeJobSystem::INVALID_JOB;
        request->m_Buffer = 0;
        request->m_Path = strdup(path);
        request->m_PathHash = path_hash;
        request->m_Status = REQUEST_STATUS_PENDING;
        request->m_Handle = g_Requests.Put(request);

        // The handle itself travels in the pointer argument, so the job has no memory to own or
        // free.
        qeJobSystem::JobDescription job = { LoadProcess, LoadFinished, 0, (void*)(uintptr_t)request->m_Handle };
        request->m_Job = qeJobSystem::CreateJob(g_JobContext, &job);
        if (request->m_Job == qeJobSystem::INVALID_JOB || qeJobSystem::PushJob(g_JobContext, request->m_Job) != qeJobSystem::JOBSYSTEM_RESULT_OK)
        {
            // Reported to the script as a failed read at the next update.
            request->m_Status = REQUEST_STATUS_ERROR_IO_ERROR;
        }
        // The callback later receives this same number, so a script can match results to its
        // requests.
        lua_pushinteger(L, (lua_Integer)request->m_Handle);
        return 1;
    }

    // ------------------------------------------------------------------ dispatch

    struct DispatchArguments
    {
        LoadBufferRequest* m_Request;
    };

    // Pushes the last two callback arguments: the handle and a table with "status", plus "buffer"
    // when the load succeeded.
    static void PushResult(lua_State* L, void* user_data)
    {
        LoadBufferRequest* request = ((DispatchArguments*)user_data)->m_Request;
        lua_pushinteger(L, (lua_Integer)request->m_Handle);
        lua_newtable(L);
        lua_pushinteger(L, request->m_Status);
        lua_setfield(L, -2, "status");
        if (request->m_Status == REQUEST_STATUS_FINISHED)
        {
            qeScript::PushLuaBuffer(L, qeScript::LuaHBuffer(request->m_Buffer, qeScript::BUFFER_OWNER_SCRIPT));
            lua_setfield(L, -2, "buffer");
            request->m_Buffer = 0;   // the script owns it now
        }
    }

    // Lists the final states. Any other value, pending included, keeps the request in its slot for
    // a later update.
    static bool IsDone(int32_t status)
    {
        return status == REQUEST_STATUS_FINISHED || status == REQUEST_STATUS_ERROR_IO_ERROR || status == REQUEST_STATUS_ERROR_NOT_FOUND;
    }

    void ScriptSysGameSysUpdate()
    {
        // Skipping an update loses nothing, since finished requests stay in their slots until the
        // lock is obtained.
        if (!g_Mutex || !qeMutex::TryLock(g_Mutex))
            return;
        // Callbacks may start new requests: only the slots that exist now are walked.
        uint32_t capacity = g_Requests.Capacity();
        for (uint32_t i = 0; i < capacity; ++i)
        {
            LoadBufferRequest* request = g_Requests.GetByIndex(i);
            if (!request || !IsDone(request->m_Status))
                continue;
            // When the callback is no longer valid the call is skipped, but the request and its
            // buffer are still freed below.
            if (qeScript::IsCallbackValid(request->m_Callback))
            {
                DispatchArguments arguments = { request };
                if (qeScript::SetupCallback(request->m_Callback))
                {
                    lua_State* L = qeScript::GetCallbackLuaState(request->m_Callback);
                    PushResult(L, &arguments);
                    // PushResult supplies two of the three arguments and SetupCallback the one
                    // before them. The request has already let go of its buffer, so a script error
                    // in the callback does not make the code below destroy it.
                    qeScript::PCall(L, 3, 0);
                    qeScript::TeardownCallback(request->m_Callback);
                }
                else
                {
                    qeLogError("Failed to setup sys.load_buffer_async callback (has the calling script been destroyed?)");
                }
            }
            // A buffer no script received would otherwise stay registered for good.
            if (request->m_Buffer)
                qeBuffer::Destroy(request->m_Buffer);
            FreeRequest(request);
        }
        qeMutex::Unlock(g_Mutex);
    }

    void ScriptSysGameSysFinalize()
    {
        if (g_Mutex)
        {
            qeOpaqueHandleContainer<LoadBufferRequest>::Iterator it = g_Requests.GetIterator();
            while (it.Next())
            {
                // All jobs are cancelled up front, so that queued reads need not run while the
                // next loop waits for one already under way.
                if (g_JobContext && it.GetValue()->m_Job != qeJobSystem::INVALID_JOB)
                    qeJobSystem::CancelJob(g_JobContext, it.GetValue()->m_Job);
            }
            for (uint32_t i = 0; i < g_Requests.Capacity(); ++i)
            {
                LoadBufferRequest* request = g_Requests.GetByIndex(i);
                if (!request)
                    continue;
                // A job still reading holds the mutex and the request: wait for it.
                while (g_JobContext && request->m_Job != qeJobSystem::INVALID_JOB &&
                       qeJobSystem::CancelJob(g_JobContext, request->m_Job) == qeJobSystem::JOBSYSTEM_RESULT_PENDING)
                    qeTime::Sleep(1000);
                // Locked after the wait and not before: the worker needs this mutex to get through
                // its read, so waiting with it held could go on forever.
                qeMutex::Lock(g_Mutex);
                if (request->m_Buffer && qeBuffer::IsIntact(request->m_Buffer))
                    qeBuffer::Destroy(request->m_Buffer);
                FreeRequest(request);
                qeMutex::Unlock(g_Mutex);
            }
            qeMutex::Destroy(g_Mutex);
        }
        // With this at 0, a late LoadFinished or a query returns early, and a later registration
        // creates a new mutex.
        g_Mutex = 0;
        g_Factory = 0;
        g_JobContext = 0;
    }

    // Counts requests in every state, including finished ones that still wait for their callback.
    uint32_t GetLoadBufferRequestCount()
    {
        if (!g_Mutex)
            return 0;
        qeMutex::ScopedLock lock(g_Mutex);
        uint32_t count = 0;
        qeOpaqueHandleContainer<LoadBufferRequest>::Iterator it = g_Requests.GetIterator();
        while (it.Next())
            ++count;
        return count;
    }

    // The buffer still belongs to the request, so the caller must not destroy it. The result is 0
    // for an unknown handle, before LoadFinished has run, and once the request has been
    // dispatched.
    qeBuffer::HBuffer GetLoadBufferRequestBuffer(uint32_t handle)
    {
        if (!g_Mutex)
            return 0;
        qeMutex::ScopedLock lock(g_Mutex);
        LoadBufferRequest* request = g_Requests.Get(handle);
        return request ? request->m_Buffer : 0;
    }

    void ScriptSysGameSysRegister(const ScriptModuleContext& context)
    {
        lua_State* L = context.m_LuaState;
        QE_LUA_STACK_CHECK(L, 0);
        g_Factory = context.m_Factory;
        g_JobContext = context.m_JobContext;
        // Created once, so registering again for another Lua state keeps the mutex that guards the
        // shared requests.
        if (!g_Mutex)
            g_Mutex = qeMutex::Create();
        static const luaL_Reg SYS_FUNCTIONS[] = {
            { "load_buffer", Sys_LoadBuffer },
            { "load_buffer_async", Sys_LoadBufferAsync },
            { 0, 0 },
        };
        // luaL_register adds to a "sys" table that already exists, so functions registered earlier
        // remain.
        luaL_register(L, "sys", SYS_FUNCTIONS);
        // The pending status gets no constant, because callbacks run for final states alone.
        static const struct { const char* m_Name; int32_t m_Value; } STATUSES[] = {
            { "REQUEST_STATUS_FINISHED", REQUEST_STATUS_FINISHED },
            { "REQUEST_STATUS_ERROR_IO_ERROR", REQUEST_STATUS_ERROR_IO_ERROR },
            { "REQUEST_STATUS_ERROR_NOT_FOUND", REQUEST_STATUS_ERROR_NOT_FOUND },
        };
        for (const auto& status : STATUSES)
        {
            lua_pushinteger(L, status.m_Value);
            lua_setfield(L, -2, status.m_Name);
        }
        lua_pop(L, 1);
    }
}
