#pragma once
// The resource streamer: reads one byte range of a loaded resource's file on
// the job system and hands it to a callback. Large resources (long sounds)
// keep only their first part in memory and stream the rest piece by piece.
//
// The read runs on a job worker (or inside qeJobSystem::Update when the job
// system has no workers) under the factory's load mutex; the callback runs
// inside qeJobSystem::Update of the factory's job context, on the thread that
// pumps it. A resource released before the read completes gets no callback.
#include <stdint.h>
#include <qesdk/resource/resource.h>

namespace qeResource
{
    // Receives a streamed range. `result` is RESULT_OK when the range was
    // read, else the read's failure (then `size` may be 0); `size` can be
    // below the size asked for at the end of the file. `data` is valid only
    // during the call.
    typedef void (*FStreamResourceCallback)(HFactory factory, void* user_data, Result result, uint32_t offset,
                                            uint32_t size, const uint8_t* data);

    // Starts a job that reads size bytes at offset of the resource's file, then calls
    // callback; OK, INVAL (logged) for a missing path or callback, OUT_OF_RESOURCES
    // (logged) when the job system no longer takes jobs. The factory must have a
    // job context.
    Result StreamResourceChunk(HFactory factory, const char* path, uint32_t offset, uint32_t size,
                               FStreamResourceCallback callback, void* user_data);
}
