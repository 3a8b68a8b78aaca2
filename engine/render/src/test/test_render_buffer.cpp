// Buffered render buffers on a single-buffer back end (OpenGL) and on a
// multi-buffering one (the fake device under a family that asks for it).
#include "test_render.h"

#include <qesdk/render/render_buffer.h>

using namespace qeRender;
using namespace qeRenderTest;

namespace
{
    TEST_F(RenderTest, OneBufferOnOpenGL)
    {
        const size_t base = Device().m_Buffers.size();   // the context holds the text vertex buffer
        BufferedRenderBuffer* buffer = NewBufferedRenderBuffer(m_Context, RENDER_BUFFER_TYPE_VERTEX_BUFFER);
        ASSERT_EQ(base + 1u, Device().m_Buffers.size());
        void* first = GetBuffer(m_Context, buffer);
        EXPECT_EQ(qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW, ((FakeBuffer*) first)->m_Usage);
        for (int i = 0; i < 5; ++i)
        {
            // With a single-buffer back end an add hands back the same buffer and the index stays
            // 0, so five adds create nothing on the device.
            EXPECT_EQ(first, AddRenderBuffer(m_Context, buffer));
        }
        EXPECT_EQ(0u, GetBufferIndex(m_Context, buffer));
        EXPECT_EQ(base + 1u, Device().m_Buffers.size());
        // Null is accepted by these calls: an add returns null, and trim, rewind and delete need
        // only return without a crash.
        EXPECT_EQ(nullptr, AddRenderBuffer(m_Context, 0));
        TrimBuffer(m_Context, 0);
        RewindBuffer(m_Context, 0);
        DeleteBufferedRenderBuffer(m_Context, buffer);
        DeleteBufferedRenderBuffer(m_Context, 0);
    }

    class MultiBufferTest : public RenderTest
    {
    protected:
        // SetUp asks for the family before it creates the context, so the context sees Vulkan
        // while the device calls are still the fakes.
        qeGraphics::AdapterFamily Family() override { return qeGraphics::ADAPTER_FAMILY_VULKAN; }
    };

    TEST_F(MultiBufferTest, AddTrimRewind)
    {
        const size_t base = Device().m_Buffers.size();   // the context holds the text vertex buffer
        BufferedRenderBuffer* buffer = NewBufferedRenderBuffer(m_Context, RENDER_BUFFER_TYPE_INDEX_BUFFER);
        // Creation already made the buffer at index 0, so the first add moves to index 1 and the
        // second to 2, three buffers in total.
        void* b1 = AddRenderBuffer(m_Context, buffer);
        EXPECT_EQ(1u, GetBufferIndex(m_Context, buffer));
        void* b2 = AddRenderBuffer(m_Context, buffer);
        EXPECT_EQ(2u, GetBufferIndex(m_Context, buffer));
        EXPECT_NE(b1, b2);
        EXPECT_EQ(b2, GetBuffer(m_Context, buffer));
        EXPECT_EQ(3u, buffer->m_Buffers.Size());
        EXPECT_EQ(base + 3u, Device().m_Buffers.size());

        // Trimming at index 2 keeps all three; the next frame walks over them again.
        TrimBuffer(m_Context, buffer);
        EXPECT_EQ(3u, buffer->m_Buffers.Size());
        // Rewind sets the index back to 0, so the next add steps to index 1 and finds b1 there.
        RewindBuffer(m_Context, buffer);
        EXPECT_EQ(b1, AddRenderBuffer(m_Context, buffer));
        EXPECT_EQ(base + 3u, Device().m_Buffers.size()) << "kept buffers are reused before new ones are made";

        // A frame with one draw call: rewind then trim keeps one.
        RewindBuffer(m_Context, buffer);
        // Trim drops the buffers above the current index. At index 0 that keeps one of three, and
        // the device falls from base + 3 to base + 1.
        TrimBuffer(m_Context, buffer);
        EXPECT_EQ(1u, buffer->m_Buffers.Size());
        EXPECT_EQ(base + 1u, Device().m_Buffers.size());
        DeleteBufferedRenderBuffer(m_Context, buffer);
        EXPECT_EQ(base, Device().m_Buffers.size());
    }

    TEST_F(MultiBufferTest, TheIndexWrapsToTheFirstBuffer)
    {
        const size_t base = Device().m_Buffers.size();   // the context holds the text vertex buffer
        BufferedRenderBuffer* buffer = NewBufferedRenderBuffer(m_Context, RENDER_BUFFER_TYPE_VERTEX_BUFFER);
        void* first = GetBuffer(m_Context, buffer);
        buffer->m_CurrentIndex = 0xFFFF;   // as after 65535 adds, without making them
        // The step after 65535 goes to index 0, where a buffer already exists, so the add returns
        // that one and makes no new one.
        EXPECT_EQ(first, AddRenderBuffer(m_Context, buffer));
        EXPECT_EQ(0u, GetBufferIndex(m_Context, buffer));
        EXPECT_EQ(base + 1u, Device().m_Buffers.size());
        DeleteBufferedRenderBuffer(m_Context, buffer);
    }

    TEST_F(RenderTest, DataGoesThroughTheCallOfTheRecordsType)
    {
        const uint8_t bytes[6] = { 1, 2, 3, 4, 5, 6 };
        const RenderBufferType types[2] = { RENDER_BUFFER_TYPE_VERTEX_BUFFER, RENDER_BUFFER_TYPE_INDEX_BUFFER };
        for (RenderBufferType type : types)
        {
            BufferedRenderBuffer* buffer = NewBufferedRenderBuffer(m_Context, type);
            FakeBuffer* device = (FakeBuffer*) GetBuffer(m_Context, buffer);
            EXPECT_EQ(type == RENDER_BUFFER_TYPE_INDEX_BUFFER, device->m_Index);
            SetBufferData(m_Context, buffer, sizeof(bytes), bytes, qeGraphics::BUFFER_USAGE_STREAM_DRAW);
            // Offset 4 and size 2 put 1, 2 over the 5, 6 at the end. Swapped arguments would give
            // 1, 2, 1, 2, 3, 4, so the result also pins their order.
            SetBufferSubData(m_Context, buffer, 4, 2, bytes);
            EXPECT_EQ((std::vector<uint8_t>{ 1, 2, 3, 4, 1, 2 }), device->m_Bytes);
            // The buffer was made by the New call, which is not counted, so one full write and one
            // partial write are expected.
            EXPECT_EQ(1u, device->m_DataCalls);
            EXPECT_EQ(1u, device->m_SubDataCalls);
            DeleteBufferedRenderBuffer(m_Context, buffer);
        }
    }
}
