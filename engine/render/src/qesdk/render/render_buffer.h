#pragma once
// Buffered render buffers: vertex or index data that a component rebuilds
// every frame. On back ends that may still read a buffer while a later draw
// of the same frame refills it (RENDER_CONTEXT_FLAG_MULTI_BUFFERING) each
// further upload of a frame gets its own device buffer; elsewhere (OpenGL,
// the null device) the one buffer is reused.
//
// Per frame: TrimBuffer, RewindBuffer, then for each draw call served
// AddRenderBuffer when GetBufferIndex is behind, and fill GetBuffer.
// Main thread only.
#include <stdint.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render.h>
#include <qesdk/ylib/array.h>

namespace qeRender
{
    enum RenderBufferType : uint32_t
    {
        RENDER_BUFFER_TYPE_VERTEX_BUFFER = 0,
        RENDER_BUFFER_TYPE_INDEX_BUFFER  = 1,
    };

    // Owns its device buffers (vertex or index buffers, by m_Type); never
    // empty, and m_CurrentIndex is always below the array's size.
    struct BufferedRenderBuffer
    {
        qeArray<void*> m_Buffers;
        uint32_t       m_Type;              // RenderBufferType
        uint16_t       m_CurrentIndex;
    };

    BufferedRenderBuffer* NewBufferedRenderBuffer(HRenderContext render_context, RenderBufferType type);  // one empty dynamic buffer
    void     DeleteBufferedRenderBuffer(HRenderContext render_context, BufferedRenderBuffer* buffer);      // null: nothing
    void*    AddRenderBuffer(HRenderContext render_context, BufferedRenderBuffer* buffer);                 // the buffer to fill next; null for null
    void*    GetBuffer(HRenderContext render_context, BufferedRenderBuffer* buffer);                       // HVertexBuffer or HIndexBuffer
    uint16_t GetBufferIndex(HRenderContext render_context, BufferedRenderBuffer* buffer);
    void     SetBufferData(HRenderContext render_context, BufferedRenderBuffer* buffer, uint32_t size, const void* data, qeGraphics::BufferUsage usage);
    void     SetBufferSubData(HRenderContext render_context, BufferedRenderBuffer* buffer, uint32_t offset, uint32_t size, const void* data);
    void     TrimBuffer(HRenderContext render_context, BufferedRenderBuffer* buffer);                      // drops the buffers after the current one
    void     RewindBuffer(HRenderContext render_context, BufferedRenderBuffer* buffer);                    // back to buffer 0
}
