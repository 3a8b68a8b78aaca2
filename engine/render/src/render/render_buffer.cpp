// Buffered render buffers: one device buffer per upload of a frame on
// multi-buffering back ends, one buffer for everything elsewhere.
#include "render_private.h"

#include <qesdk/render/render_buffer.h>

namespace qeRender
{
    // Slots added when the array is full. The array starts with room for one, so its capacity goes
    // 1, 5, 9 and so on; a device buffer is still created only when its index is first reached.
    static const uint32_t BUFFER_GROW = 4;

    // A fresh device buffer has size 0 and no data until SetBufferData fills it. Every type other
    // than index buffer is taken as vertex buffer, here and in DeleteDeviceBuffer; the two tests
    // must stay in step, or a handle would be deleted as the wrong kind.
    static void* NewDeviceBuffer(HRenderContext rc, uint32_t type)
    {
        if (type == RENDER_BUFFER_TYPE_INDEX_BUFFER)
            return qeGraphics::NewIndexBuffer(rc->m_GraphicsContext, 0, 0, qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
        return qeGraphics::NewVertexBuffer(rc->m_GraphicsContext, 0, 0, qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
    }

    static void DeleteDeviceBuffer(uint32_t type, void* buffer)
    {
        if (type == RENDER_BUFFER_TYPE_INDEX_BUFFER)
            qeGraphics::DeleteIndexBuffer((qeGraphics::HIndexBuffer) buffer);
        else
            qeGraphics::DeleteVertexBuffer((qeGraphics::HVertexBuffer) buffer);
    }

    // One device buffer is created up front so that index 0 is valid before AddRenderBuffer has
    // run. The other functions rely on m_CurrentIndex staying below m_Buffers.Size().
    BufferedRenderBuffer* NewBufferedRenderBuffer(HRenderContext rc, RenderBufferType type)
    {
        BufferedRenderBuffer* buffer = new BufferedRenderBuffer;
        buffer->m_Type = type;
        buffer->m_CurrentIndex = 0;
        buffer->m_Buffers.SetCapacity(1);
        buffer->m_Buffers.Push(NewDeviceBuffer(rc, type));
        return buffer;
    }

    // The array holds bare handles, so each device buffer must be deleted before the object that
    // lists them. Null is accepted.
    void DeleteBufferedRenderBuffer(HRenderContext rc, BufferedRenderBuffer* buffer)
    {
        (void) rc;
        if (!buffer)
            return;
        for (uint32_t i = 0; i < buffer->m_Buffers.Size(); ++i)
            DeleteDeviceBuffer(buffer->m_Type, buffer->m_Buffers[i]);
        delete buffer;
    }

    // Makes the next device buffer current, so that data uploaded earlier in the frame stays
    // intact for draws that still use it. Without the multi-buffering flag the index never moves.
    // Null gives 0.
    void* AddRenderBuffer(HRenderContext rc, BufferedRenderBuffer* buffer)
    {
        if (!buffer)
            return 0;
        if (!(rc->m_Flags & RENDER_CONTEXT_FLAG_MULTI_BUFFERING))
            return buffer->m_Buffers[buffer->m_CurrentIndex];

        // The index is 16 bits: past the last one the frame starts reusing
        // buffer 0 rather than growing without bound.
        uint16_t index = (uint16_t) (buffer->m_CurrentIndex + 1);
        buffer->m_CurrentIndex = index;
        if (index == 0)
            return buffer->m_Buffers[0];
        // The index advances by one at a time and so is at most Size() here; a single push is
        // enough to make it valid.
        if (index >= buffer->m_Buffers.Size())
        {
            if (buffer->m_Buffers.Full())
                buffer->m_Buffers.OffsetCapacity(BUFFER_GROW);
            buffer->m_Buffers.Push(NewDeviceBuffer(rc, buffer->m_Type));
        }
        return buffer->m_Buffers[index];
    }

    // Needs a non-null buffer, unlike AddRenderBuffer, TrimBuffer and RewindBuffer.
    void* GetBuffer(HRenderContext rc, BufferedRenderBuffer* buffer)
    {
        (void) rc;
        return buffer->m_Buffers[buffer->m_CurrentIndex];
    }

    uint16_t GetBufferIndex(HRenderContext rc, BufferedRenderBuffer* buffer)
    {
        (void) rc;
        return buffer->m_CurrentIndex;
    }

    // Writes to the current device buffer only. With multi-buffering, call AddRenderBuffer first
    // to keep the previous upload.
    void SetBufferData(HRenderContext rc, BufferedRenderBuffer* buffer, uint32_t size, const void* data, qeGraphics::BufferUsage usage)
    {
        void* current = GetBuffer(rc, buffer);
        if (buffer->m_Type == RENDER_BUFFER_TYPE_INDEX_BUFFER)
            qeGraphics::SetIndexBufferData((qeGraphics::HIndexBuffer) current, size, data, usage);
        else
            qeGraphics::SetVertexBufferData((qeGraphics::HVertexBuffer) current, size, data, usage);
    }

    void SetBufferSubData(HRenderContext rc, BufferedRenderBuffer* buffer, uint32_t offset, uint32_t size, const void* data)
    {
        void* current = GetBuffer(rc, buffer);
        if (buffer->m_Type == RENDER_BUFFER_TYPE_INDEX_BUFFER)
            qeGraphics::SetIndexBufferSubData((qeGraphics::HIndexBuffer) current, offset, size, data);
        else
            qeGraphics::SetVertexBufferSubData((qeGraphics::HVertexBuffer) current, offset, size, data);
    }

    // Deletes the device buffers above the current index: with index 2 and 6 buffers, 0 to 2 stay
    // and 3 to 5 go. Call it before RewindBuffer; afterwards the index is 0 and all but the first
    // buffer would go.
    void TrimBuffer(HRenderContext rc, BufferedRenderBuffer* buffer)
    {
        (void) rc;
        if (!buffer)
            return;
        uint32_t keep = (uint32_t) buffer->m_CurrentIndex + 1;
        for (uint32_t i = keep; i < buffer->m_Buffers.Size(); ++i)
            DeleteDeviceBuffer(buffer->m_Type, buffer->m_Buffers[i]);
        if (keep < buffer->m_Buffers.Size())
            buffer->m_Buffers.SetSize(keep);
    }

    // Only the index is reset. The device buffers stay allocated, and AddRenderBuffer hands them
    // out again.
    void RewindBuffer(HRenderContext rc, BufferedRenderBuffer* buffer)
    {
        (void) rc;
        if (buffer)
            buffer->m_CurrentIndex = 0;
    }
}
