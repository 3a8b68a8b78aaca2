#pragma once
// Buffer resources ("bufferc"): a compiled list of named, typed streams that
// loads into one typed buffer (qeBuffer::HBuffer) shared through the resource
// factory. The "buffer" Lua module (qesdk/gamesys/script_buffer.h) can wrap a
// buffer resource instead of owning a buffer.
#include <stdint.h>

#include <qesdk/resource/resource.h>
#include <qesdk/ylib/buffer.h>

namespace qeGameSystemYDF
{
    struct BufferDesc;
}

namespace qeGameSystem
{
    // One loaded "bufferc" path. The record keeps its address for its whole
    // life; a reload replaces the buffer (and its handle) inside it.
    struct BufferResource
    {
        qeGameSystemYDF::BufferDesc* m_BufferDesc;   // the message the buffer was built from; null once a script replaced the buffer
        qeBuffer::HBuffer            m_Buffer;       // owned by the record
        uint64_t                     m_NameHash;     // path hash of the resource
        uint32_t                     m_ElementCount;
        uint32_t                     m_Stride;       // bytes per element, all streams
        uint32_t                     m_DataVersion;  // the buffer's data version when the record last took it
    };

    // Builds a new buffer from `desc` into *out_buffer (0 on failure) and
    // its element count into *out_element_count. Values are converted to
    // each stream's width; missing values are zero and logged. False, with
    // the reason logged, when the description cannot make a buffer (no
    // streams, a value count of 0 in its low 8 bits, an unknown value type).
    bool BuildBufferFromYDF(const qeGameSystemYDF::BufferDesc* desc, qeBuffer::HBuffer* out_buffer, uint32_t* out_element_count);

    // Resource callbacks of "bufferc". A recreate builds the new buffer
    // beside the live one and swaps only on success: a failed reload keeps
    // the old buffer, message and data.
    qeResource::Result ResBufferPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResBufferCreate(const qeResource::CreateParams* params);
    qeResource::Result ResBufferDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResBufferRecreate(const qeResource::RecreateParams* params);

    // Links the type into the engine's registration list (once).
    void RegisterBufferResourceType();
}
