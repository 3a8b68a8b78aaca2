#pragma once
// The game-system functions of the Lua table "sys": sys.load_buffer reads a
// whole file at once and sys.load_buffer_async on the job system's worker,
// handing the result to a script callback in a later frame. A file is looked
// for through the resource mounts first, then in the file system under the
// path exactly as the script passed it. The buffer has one stream "data" of
// uint8 values, one element per byte.
//
// Register once at start-up, Update once a frame (main thread), Finalize at
// shutdown before the Lua state and the job context go.
#include <stdint.h>

#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/buffer.h>

namespace qeGameSystem
{
    struct ScriptModuleContext;

    // Statuses of a request, also the "sys" constants.
    enum LoadBufferStatus : int32_t
    {
        REQUEST_STATUS_PENDING         = 1,
        REQUEST_STATUS_FINISHED        = 2,
        REQUEST_STATUS_ERROR_IO_ERROR  = -2,
        REQUEST_STATUS_ERROR_NOT_FOUND = -1,
    };

    // Reads the whole file into `bytes`: OK, RESOURCE_NOT_FOUND (status
    // NOT_FOUND) or IO_ERROR (status IO_ERROR, bytes emptied). The status is
    // left alone on success.
    qeResource::Result LoadBufferFile(qeResource::HFactory factory, const char* path, qeArray<uint8_t>* bytes, int32_t* status);

    void ScriptSysGameSysRegister(const ScriptModuleContext& context);
    void ScriptSysGameSysUpdate();     // dispatches finished requests to their callbacks
    void ScriptSysGameSysFinalize();   // cancels and frees every request

    // Inspection (tests, diagnostics)
    uint32_t          GetLoadBufferRequestCount();               // live requests
    qeBuffer::HBuffer GetLoadBufferRequestBuffer(uint32_t handle); // a finished request's buffer not yet handed out; 0 otherwise
}
