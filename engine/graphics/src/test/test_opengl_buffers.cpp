// Device buffers against the recording driver: the GL calls each operation
// makes, the update-barrier rule, binding records, and the refusals (sizes
// the driver cannot allocate, out-of-range bindings and ranges).
#include "test_opengl_fake_gl.h"

#include <qesdk/graphics/graphics.h>
#include <qetest/display.h>

using namespace qeGraphics;
using namespace qeOpenGLTest;

namespace
{
    // Runs vertex, index, uniform and storage buffers through the public functions and compares
    // the recorded GL calls with the text expected for each. Take() returns the recording and
    // empties it, so a list covers the calls since the previous Take(), while Count() leaves the
    // recording in place. Handles are cast to the back end's records to read what the public
    // functions don't show, such as the name index and the binding. SetUp ends by discarding the
    // calls made while creating the context, so each test starts from an empty recording.
    class OpenGLBufferTest : public FakeGLTest
    {
    protected:
        void SetUp() override
        {
            FakeGLTest::SetUp();
            ASSERT_NE(NewFakeContext(true), nullptr);
            m_Driver.Take();
        }
    };

    TEST_F(OpenGLBufferTest, VertexAndIndexBuffersFillAndFreeTheirGLBuffer)
    {
        const uint8_t data[16] = { 1, 2, 3 };
        HVertexBuffer vertices = qeGraphics::NewVertexBuffer(m_Context, sizeof(data), data, BUFFER_USAGE_STATIC_DRAW);
        ASSERT_NE(vertices, nullptr);
        EXPECT_EQ(qeGraphics::GetVertexBufferSize(vertices), 16u);
        // The record holds an index into the context's table of GL names, not the name itself, so
        // it has to be resolved before it can appear in an expected call.
        GLuint name = OpenGLGetGLName(GL(), ((OpenGLVertexBuffer*) vertices)->m_NameIndex);
        // Comparing the whole list also fixes the order: the target is bound before the store is
        // filled and is unbound at the end.
        std::vector<std::string> expected = {
            CallText("glGenBuffers", 1),
            CallText("glBindBuffer", GL_ARRAY_BUFFER, name),
            CallText("glBufferData", GL_ARRAY_BUFFER, 16, data, GL_STATIC_DRAW),
            CallText("glBindBuffer", GL_ARRAY_BUFFER, 0),
        };
        EXPECT_EQ(m_Driver.Take(), expected);

        // Size 0 keeps the old contents and size.
        qeGraphics::SetVertexBufferData(vertices, 0, 0, BUFFER_USAGE_DYNAMIC_DRAW);
        EXPECT_TRUE(m_Driver.Take().empty());
        EXPECT_EQ(qeGraphics::GetVertexBufferSize(vertices), 16u);

        // Bytes 4 to 11 of the 16 are replaced, so the store is updated in place and keeps its
        // size.
        qeGraphics::SetVertexBufferSubData(vertices, 4, 8, data);
        expected = {
            CallText("glBindBuffer", GL_ARRAY_BUFFER, name),
            CallText("glBufferSubData", GL_ARRAY_BUFFER, 4, 8, data),
            CallText("glBindBuffer", GL_ARRAY_BUFFER, 0),
        };
        EXPECT_EQ(m_Driver.Take(), expected);

        HIndexBuffer indices = qeGraphics::NewIndexBuffer(m_Context, 6, data, BUFFER_USAGE_STREAM_DRAW);
        ASSERT_NE(indices, nullptr);
        EXPECT_EQ(qeGraphics::GetIndexBufferSize(indices), 6u);
        EXPECT_EQ(m_Driver.Count("glBufferData(" + std::to_string(GL_ELEMENT_ARRAY_BUFFER) + ", 6, ptr, " + std::to_string(GL_STREAM_DRAW) + ")"), 1);
        qeGraphics::SetIndexBufferData(0, 6, data, BUFFER_USAGE_STREAM_DRAW);   // null: nothing

        // Both indices are copied out before the deletes, because the records behind the handles
        // must not be read afterwards.
        uint32_t vertex_index = ((OpenGLVertexBuffer*) vertices)->m_NameIndex;
        uint32_t index_index = ((OpenGLIndexBuffer*) indices)->m_NameIndex;
        m_Driver.Take();
        qeGraphics::DeleteVertexBuffer(vertices);
        qeGraphics::DeleteIndexBuffer(indices);
        EXPECT_EQ(m_Driver.Count("glDeleteBuffers"), 2);
        EXPECT_EQ(OpenGLGetGLName(GL(), vertex_index), 0u);
        // The index buffer was deleted last, so the next registered name must get its index; freed
        // indices are handed out last in, first out.
        EXPECT_EQ(OpenGLRegisterGLName(GL(), 77), index_index) << "the index released last is reused first";

        // Deleting null handles does nothing.
        m_Driver.Take();
        qeGraphics::DeleteVertexBuffer(0);
        qeGraphics::DeleteIndexBuffer(0);
        qeGraphics::DeleteStorageBuffer(m_Context, 0);
        qeGraphics::DeleteUniformBuffer(m_Context, 0);
        EXPECT_TRUE(m_Driver.Take().empty());
    }

    TEST_F(OpenGLBufferTest, AStoreTheDriverCannotAllocateIsRefused)
    {
        qeTest::LogCapture log;
        // Makes glBufferData report the given error from here on, until m_ErrorAfter is cleared,
        // so every creation below fails at its allocation.
        m_Driver.m_ErrorAfter["glBufferData"] = GL_OUT_OF_MEMORY;
        EXPECT_EQ(qeGraphics::NewVertexBuffer(m_Context, 1u << 31, 0, BUFFER_USAGE_STATIC_DRAW), nullptr);
        EXPECT_EQ(qeGraphics::NewIndexBuffer(m_Context, 1u << 31, 0, BUFFER_USAGE_STATIC_DRAW), nullptr);
        EXPECT_EQ(qeGraphics::NewUniformBuffer(m_Context, 0, 1u << 31), nullptr);
        // One mebibyte is a modest size, so this refusal comes from the driver's error and not
        // from a limit on large sizes.
        EXPECT_EQ(qeGraphics::NewStorageBuffer(m_Context, 1u << 20, 0, BUFFER_USAGE_STATIC_DRAW), nullptr);
        EXPECT_EQ(m_Driver.Count("glDeleteBuffers"), 4) << "the GL buffer of a refused handle is deleted";
        EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: qeGraphics::OpenGLSetVertexBufferData: could not allocate a buffer of 2147483648 bytes.\n"));
        EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: qeGraphics::OpenGLNewStorageBuffer: could not allocate a buffer of 1048576 bytes.\n"));

        // A live buffer whose new store cannot be allocated is left empty, not with a size it lacks.
        m_Driver.m_ErrorAfter.clear();
        HVertexBuffer buffer = qeGraphics::NewVertexBuffer(m_Context, 64, 0, BUFFER_USAGE_STATIC_DRAW);
        ASSERT_NE(buffer, nullptr);
        m_Driver.m_ErrorAfter["glBufferData"] = GL_OUT_OF_MEMORY;
        qeGraphics::SetVertexBufferData(buffer, 1u << 30, 0, BUFFER_USAGE_STATIC_DRAW);
        // The failed call asked for 1073741824 bytes and the old store had 64. Reporting either
        // would let later range checks accept offsets that have no memory behind them.
        EXPECT_EQ(qeGraphics::GetVertexBufferSize(buffer), 0u);
        m_Driver.m_ErrorAfter.clear();
        qeGraphics::DeleteVertexBuffer(buffer);
    }

    TEST_F(OpenGLBufferTest, UniformBuffersReplaceOrUpdateAndTrackTheirBindings)
    {
        HUniformBuffer ubo = qeGraphics::NewUniformBuffer(m_Context, 0xABCD, 64);
        ASSERT_NE(ubo, nullptr);
        OpenGLUniformBuffer* record = (OpenGLUniformBuffer*) ubo;
        EXPECT_EQ(record->m_LayoutHash, 0xABCDu);
        // 255 marks a buffer that is bound nowhere; the accepted bindings stop at 31, so it can't
        // be confused with a real one.
        EXPECT_EQ(record->m_Binding, 255);
        // New allocates the whole store without contents.
        EXPECT_EQ(m_Driver.Count(CallText("glBufferData", GL_UNIFORM_BUFFER, 64, (const void*) 0, GL_STATIC_DRAW)), 1);
        m_Driver.Take();

        float data[16] = {};
        qeGraphics::SetUniformBuffer(m_Context, ubo, 0, 16, data);       // part: the rest stays
        qeGraphics::SetUniformBuffer(m_Context, ubo, 0, 64, data);       // whole: the store is replaced
        std::vector<std::string> calls = m_Driver.Take();
        // Each of the two updates makes three calls, bind, write and unbind, so the writes are at
        // positions 1 and 4.
        ASSERT_EQ(calls.size(), 6u);
        EXPECT_EQ(calls[1], CallText("glBufferSubData", GL_UNIFORM_BUFFER, 0, 16, data));
        EXPECT_EQ(calls[4], CallText("glBufferData", GL_UNIFORM_BUFFER, 64, data, GL_STATIC_DRAW));

        {
            qeTest::LogCapture log;
            // 60 + 8 = 68 is past the 64 bytes. In the next call 0xFFFFFFF0 + 32 wraps to 16,
            // which a 32-bit sum would wrongly accept.
            qeGraphics::SetUniformBuffer(m_Context, ubo, 60, 8, data);
            qeGraphics::SetUniformBuffer(m_Context, ubo, 0xFFFFFFF0u, 32, data);   // wraps in 32 bits
            EXPECT_TRUE(m_Driver.Take().empty());
            EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: SetUniformBuffer: offset 60 and size 8 reach past the buffer's 64 bytes.\n"));
            EXPECT_EQ(log.Take().size(), 0u);
        }

        // The public function takes (set, binding); bound at two places.
        qeGraphics::EnableUniformBuffer(m_Context, ubo, 1, 5);
        EXPECT_EQ(GL()->m_CurrentUniformBuffers[1][5], record);
        EXPECT_EQ(record->m_Binding, 5);
        EXPECT_EQ(record->m_Set, 1);
        // The record has room for one set and binding, yet the buffer now sits in two slots.
        // Disabling must clear both, so it can't rely on the record's pair alone.
        qeGraphics::EnableUniformBuffer(m_Context, ubo, 3, 31);
        qeGraphics::DisableUniformBuffer(m_Context, ubo);
        EXPECT_EQ(GL()->m_CurrentUniformBuffers[1][5], nullptr);
        EXPECT_EQ(GL()->m_CurrentUniformBuffers[3][31], nullptr);
        EXPECT_EQ(record->m_Binding, 255);

        {
            qeTest::LogCapture log;
            // Set 4 and binding 32 are each one past the highest pair accepted above, (3, 31).
            // Each call logs one message and leaves the buffer unbound.
            qeGraphics::EnableUniformBuffer(m_Context, ubo, 4, 0);
            qeGraphics::EnableUniformBuffer(m_Context, ubo, 0, 32);
            EXPECT_EQ(log.Take().size(), 2u);
            EXPECT_EQ(record->m_Binding, 255);
        }

        // Deleting a buffer that is still bound must empty each slot that points to it, or the
        // context would keep pointers to a freed record.
        qeGraphics::EnableUniformBuffer(m_Context, ubo, 0, 0);
        qeGraphics::EnableUniformBuffer(m_Context, ubo, 2, 7);
        qeGraphics::DeleteUniformBuffer(m_Context, ubo);
        EXPECT_EQ(GL()->m_CurrentUniformBuffers[0][0], nullptr);
        EXPECT_EQ(GL()->m_CurrentUniformBuffers[2][7], nullptr);
    }

    TEST_F(OpenGLBufferTest, TheFirstStorageWriteAfterAShaderWriteIssuesOneBarrier)
    {
        const uint32_t data[4] = { 1, 2, 3, 4 };
        HStorageBuffer ssbo = qeGraphics::NewStorageBuffer(m_Context, sizeof(data), data, BUFFER_USAGE_DYNAMIC_DRAW);
        ASSERT_NE(ssbo, nullptr);
        EXPECT_EQ(qeGraphics::GetStorageBufferSize(m_Context, ssbo), 16u);
        EXPECT_EQ(m_Driver.Count("glMemoryBarrier"), 0);

        // What a draw or dispatch whose program writes storage buffers leaves.
        GL()->m_StorageBufferUpdateBarrierPending = 1;
        m_Driver.Take();
        // The first write issues the barrier and clears the flag, so the second write, which
        // follows directly, issues none.
        qeGraphics::SetStorageBufferSubData(m_Context, ssbo, 4, 8, data);
        qeGraphics::SetStorageBufferData(m_Context, ssbo, 8, data, BUFFER_USAGE_STREAM_DRAW);
        EXPECT_EQ(m_Driver.Count(CallText("glMemoryBarrier", GL_BUFFER_UPDATE_BARRIER_BIT)), 1);
        std::vector<std::string> calls = m_Driver.Take();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], CallText("glMemoryBarrier", GL_BUFFER_UPDATE_BARRIER_BIT)) << "the barrier comes before the write";
        // Setting the data replaced the 16-byte store with one of 8 bytes, and the reported size
        // follows it.
        EXPECT_EQ(qeGraphics::GetStorageBufferSize(m_Context, ssbo), 8u);

        qeGraphics::EnableStorageBuffer(m_Context, ssbo, 2, 3);
        EXPECT_EQ(GL()->m_CurrentStorageBuffers[2][3], (OpenGLStorageBuffer*) ssbo);
        qeGraphics::EnableStorageBuffer(m_Context, ssbo, 0, 9);
        // The buffer is still enabled at (2, 3) and (0, 9); deletion has to clear both slots.
        qeGraphics::DeleteStorageBuffer(m_Context, ssbo);
        EXPECT_EQ(GL()->m_CurrentStorageBuffers[2][3], nullptr);
        EXPECT_EQ(GL()->m_CurrentStorageBuffers[0][9], nullptr);
        EXPECT_EQ(qeGraphics::GetStorageBufferSize(m_Context, 0), 0u);
    }
}
