// Vertex declarations, the draw set-up, draws and dispatches: against the
// recording driver (the GL calls each step makes), and under Xvfb against a
// real driver (a triangle coloured by a uniform block constant, a compute
// program writing a storage buffer).
#include "test_opengl_fake_gl.h"
#include "test_opengl_program_driver.h"
#include "test_opengl_window.h"

#include <stdlib.h>
#include <zlib.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/ylib/vmath.h>
#include <qesdk/ylib/hash.h>
#include <qetest/display.h>

#include "graphics/graphics_vertices_private.h"

using namespace qeGraphics;
using namespace qeOpenGLTest;

namespace
{
    // A program record as the program set-up leaves it, filled by hand: the
    // draw side only reads it.
    struct FakeProgram
    {
        // Owned by the fake and deleted in its destructor, so the handle must not outlive the
        // fake. Tests that make it current set m_CurrentProgram back to 0 before they end.
        OpenGLProgram* m_Program = new OpenGLProgram();
        // Backing store for the record's m_UniformBlocks, which is a plain pointer into this
        // vector and must be set again whenever the vector grows.
        std::vector<OpenGLUniformBlock> m_Blocks;
        // The CPU copy of each block, at the same index as in m_Blocks; a draw uploads from here.
        std::vector<std::vector<uint8_t>> m_BlockMemory;
        // Each resource is allocated on its own, because the program's binding table keeps
        // pointers to them that must survive growth of this vector.
        std::vector<ShaderResourceBinding*> m_Resources;
        // A fixed array, so that the addresses handed to blocks and table entries don't move. It
        // limits a fake program to four blocks.
        uint32_t m_LayoutHashes[4] = {};

        ~FakeProgram()
        {
            for (ShaderResourceBinding* res : m_Resources)
                delete res;
            delete m_Program;
        }

        HProgram Handle() { return (HProgram) m_Program; }

        // Adds a four-component float attribute with the given location. The name is stored as a
        // hash, which is also how the tests look up a declaration's streams.
        void AddAttribute(const char* name, int32_t location)
        {
            OpenGLAttribute attribute = {};
            attribute.m_NameHash = qeHashString64(name);
            attribute.m_Location = location;
            attribute.m_Count = 1;
            attribute.m_Type = GL_FLOAT_VEC4;
            // The array does not grow by itself on Push, so room for four more is added whenever
            // it is full, including before the first entry.
            if (m_Program->m_Attributes.Full())
                m_Program->m_Attributes.OffsetCapacity(4);
            m_Program->m_Attributes.Push(attribute);
        }

        // A block at (set, binding) with its own GL buffer (name index),
        // reflected with the given layout hash and size.
        void AddBlock(uint32_t set, uint32_t binding, uint32_t name_index, uint32_t binding_point, uint32_t size, uint32_t layout_hash, uint32_t active = 1)
        {
            uint32_t i = (uint32_t) m_Blocks.size();
            m_LayoutHashes[i] = layout_hash;
            // Every byte of a block holds 0x10 plus its index, so block 0 is filled with 0x10 and
            // block 1 with 0x11.
            m_BlockMemory.push_back(std::vector<uint8_t>(size, (uint8_t) (0x10 + i)));
            OpenGLUniformBlock block = {};
            block.m_LayoutHash = &m_LayoutHashes[i];
            block.m_NameIndex = name_index;
            block.m_BindingPoint = binding_point;
            block.m_BlockSize = size;
            block.m_ActiveUniforms = active;
            block.m_Set = (uint8_t) set;
            block.m_Binding = (uint8_t) binding;
            // The block starts out dirty, so the first draw that uses its own buffer uploads the
            // CPU copy.
            block.m_Dirty = 1;
            m_Blocks.push_back(block);

            ShaderResourceBinding* res = new ShaderResourceBinding();
            // The name is a string literal, so it must not be freed or written through; the
            // destructor deletes the resource and leaves the name alone.
            res->m_Name = (char*) "Globals";
            res->m_BindingFamily = BINDING_FAMILY_UNIFORM_BUFFER;
            res->m_BlockSize = size;
            res->m_Set = (uint16_t) set;
            res->m_Binding = (uint16_t) binding;
            m_Resources.push_back(res);
            // The table entry and the block point to the same hash, so the layout check sees one
            // value whichever side it reads.
            ProgramResourceBinding& entry = m_Program->m_Base.m_ResourceBindings[set][binding];
            entry.m_Res = res;
            entry.m_LayoutHash = &m_LayoutHashes[i];

            // push_back may have moved the blocks, and the new block has no memory pointer yet.
            // All pointers are therefore set again after each addition.
            for (uint32_t b = 0; b < m_Blocks.size(); ++b)
                m_Blocks[b].m_BlockMemory = m_BlockMemory[b].data();
            m_Program->m_UniformBlocks = m_Blocks.data();
            m_Program->m_UniformBlockCount = (uint32_t) m_Blocks.size();
        }

        // Registers a storage buffer at (set, binding) that is bound to GL slot `slot`. The shader
        // metadata and the slot list are parallel arrays, so both get one entry per call in the
        // same order.
        void AddStorageBuffer(uint32_t set, uint32_t binding, uint32_t slot, uint8_t access_flags)
        {
            ShaderResourceBinding res = {};
            res.m_BindingFamily = BINDING_FAMILY_STORAGE_BUFFER;
            res.m_Set = (uint16_t) set;
            res.m_Binding = (uint16_t) binding;
            res.m_ResourceAccessFlags = access_flags;
            qeArray<ShaderResourceBinding>& buffers = m_Program->m_Base.m_ShaderMeta.m_StorageBuffers;
            if (buffers.Full())
                buffers.OffsetCapacity(4);
            buffers.Push(res);
            if (m_Program->m_StorageBufferSlots.Full())
                m_Program->m_StorageBufferSlots.OffsetCapacity(4);
            m_Program->m_StorageBufferSlots.Push(slot);
            // Bit 2 means the program writes the buffer, and flags of 0 are counted as writing
            // too. Access 1 alone leaves the program a pure reader, which must not set the update
            // barrier.
            if (access_flags == 0 || (access_flags & 2))
                m_Program->m_Base.m_WritesStorageBuffers = 1;
        }
    };

    class OpenGLDrawTest : public FakeGLTest
    {
    protected:
        void SetUp() override
        {
            FakeGLTest::SetUp();
            ASSERT_NE(NewFakeContext(true), nullptr);
            // Nothing pending from the state: draws show only their own calls.
            ApplyPipelineState(GL());
            m_Driver.Take();
        }

        // Builds the layout shared by several tests: a vector, a normalized colour, a matrix and a
        // stream that the fake programs have no attribute for. The stream declaration is deleted
        // at once, so the result must not depend on it.
        HVertexDeclaration MakeDeclaration()
        {
            HVertexStreamDeclaration streams = NewVertexStreamDeclaration();
            AddVertexStream(streams, "position", 3, TYPE_FLOAT, false);
            AddVertexStream(streams, "color", 4, TYPE_UNSIGNED_BYTE, true);
            AddVertexStream(streams, "mtx_world", 16, TYPE_FLOAT, false);
            AddVertexStream(streams, "unused", 2, TYPE_SHORT, false);
            HVertexDeclaration declaration = qeGraphics::NewVertexDeclaration(m_Context, streams);
            DeleteVertexStreamDeclaration(streams);
            return declaration;
        }

        // Turns a name index from a record into the GL name that appears in the recorded calls.
        GLuint Name(uint32_t index) { return OpenGLGetGLName(GL(), index); }
    };

    TEST_F(OpenGLDrawTest, DeclarationLaysStreamsOut)
    {
        HVertexDeclaration declaration = MakeDeclaration();
        ASSERT_NE(declaration, nullptr);
        EXPECT_EQ(4u, GetVertexDeclarationStreamCount(declaration));
        // Streams are packed in the order they were added: three floats, four bytes, sixteen
        // floats and two shorts make 84 bytes. Each offset below is the sum of the sizes before
        // it, so "unused" starts at 12 + 4 + 64 = 80.
        EXPECT_EQ(12u + 4u + 64u + 4u, GetVertexDeclarationStride(declaration));
        EXPECT_EQ(0u, GetVertexStreamOffset(declaration, qeHashString64("position")));
        EXPECT_EQ(12u, GetVertexStreamOffset(declaration, qeHashString64("color")));
        EXPECT_EQ(16u, GetVertexStreamOffset(declaration, qeHashString64("mtx_world")));
        EXPECT_EQ(80u, GetVertexStreamOffset(declaration, qeHashString64("unused")));
        // Locations belong to a program, so every stream stays at -1 until the declaration is
        // enabled with one.
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(-1, declaration->m_Streams[i].m_Location);
        DeleteVertexDeclaration(declaration);

        HVertexStreamDeclaration streams = NewVertexStreamDeclarationForStep(m_Context, VERTEX_STEP_FUNCTION_INSTANCE);
        AddVertexStream(streams, "position", 2, TYPE_FLOAT, false);
        // Two floats take 8 bytes, but the explicit stride of 40 wins, which allows for data
        // between the instances that the declaration doesn't describe.
        declaration = qeGraphics::NewVertexDeclarationWithStride(m_Context, streams, 40);
        DeleteVertexStreamDeclaration(streams);
        EXPECT_EQ(40u, GetVertexDeclarationStride(declaration));
        EXPECT_EQ((uint32_t) VERTEX_STEP_FUNCTION_INSTANCE, declaration->m_StepFunction);
        DeleteVertexDeclaration(declaration);

        qeTest::LogCapture log;
        // A null stream declaration gives a null handle and a logged message.
        EXPECT_EQ(nullptr, qeGraphics::NewVertexDeclaration(m_Context, 0));
        EXPECT_TRUE(log.Contains("no stream declaration"));
    }

    // A matrix stream takes four locations of four components at 16-byte
    // steps; streams without a program attribute stay unbound; disabling
    // undoes exactly what enabling did.
    TEST_F(OpenGLDrawTest, EnableAndDisableDeclaration)
    {
        FakeProgram program;
        // Locations 0, 1 and 2 are set so that the matrix, which takes 2 to 5, follows the others
        // without overlap. No attribute is added for "unused".
        program.AddAttribute("position", 0);
        program.AddAttribute("color", 1);
        program.AddAttribute("mtx_world", 2);
        HVertexDeclaration declaration = MakeDeclaration();
        // The buffer has 64 bytes, fewer than one vertex, which is enough here because nothing is
        // drawn and just the set-up calls are checked.
        HVertexBuffer buffer = qeGraphics::NewVertexBuffer(m_Context, 64, 0, BUFFER_USAGE_STATIC_DRAW);
        m_Driver.Take();

        qeGraphics::EnableVertexBuffer(m_Context, buffer, 0);
        // The base offset 100 is added to every stream's own offset: position is at 100, color at
        // 100 + 12 = 112 and the matrix at 100 + 16 = 116.
        qeGraphics::EnableVertexDeclaration(m_Context, declaration, 0, 100, program.Handle());
        const uint32_t stride = 84;
        // The array buffer has to be bound before the pointers are set, because
        // glVertexAttribPointer takes its source from the buffer bound at that moment. A divisor
        // of 0 makes an attribute advance per vertex.
        std::vector<std::string> expected = {
            CallText("glBindBuffer", GL_ARRAY_BUFFER, Name(((OpenGLVertexBuffer*) buffer)->m_NameIndex)),
            CallText("glBindVertexArray", Name(GL()->m_DefaultVertexArray)),
            CallText("glEnableVertexAttribArray", 0),
            CallText("glVertexAttribPointer", 0, 3, GL_FLOAT, GL_FALSE, stride, (void*) 100),
            CallText("glVertexAttribDivisor", 0, 0),
            CallText("glEnableVertexAttribArray", 1),
            CallText("glVertexAttribPointer", 1, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, (void*) 112),
            CallText("glVertexAttribDivisor", 1, 0),
        };
        // The matrix's four columns go to locations 2 to 5 at offsets 116, 132, 148 and 164, four
        // floats each.
        for (uint32_t j = 0; j < 4; ++j)
        {
            expected.push_back(CallText("glEnableVertexAttribArray", 2 + j));
            expected.push_back(CallText("glVertexAttribPointer", 2 + j, 4, GL_FLOAT, GL_FALSE, stride, (void*) (uintptr_t) (116 + 16 * j)));
            expected.push_back(CallText("glVertexAttribDivisor", 2 + j, 0));
        }
        // Calls() picks out the recorded calls that match the given names and starts the recording
        // afresh, so the next comparison sees just what follows.
        EXPECT_EQ(expected, Calls({ "glBind", "glEnable", "glVertexAttrib" }));
        EXPECT_EQ(-1, declaration->m_Streams[3].m_Location);

        // The declaration is passed without the program, so disabling must work from the locations
        // it stored when it was enabled.
        qeGraphics::DisableVertexDeclaration(m_Context, declaration);
        std::vector<std::string> disabled;
        // One location each for position and color and four for the matrix give 0 to 5. The
        // "unused" stream adds no call, as it was not enabled.
        for (uint32_t location = 0; location < 6; ++location)
            disabled.push_back(CallText("glDisableVertexAttribArray", location));
        disabled.push_back(CallText("glBindBuffer", GL_ARRAY_BUFFER, 0));
        disabled.push_back(CallText("glBindBuffer", GL_ELEMENT_ARRAY_BUFFER, 0));
        EXPECT_EQ(disabled, Calls({ "glDisable", "glBind" }));

        qeGraphics::DeleteVertexBuffer(buffer);
        DeleteVertexDeclaration(declaration);
    }

    // Locations are resolved once per program and program version.
    TEST_F(OpenGLDrawTest, LocationsAreCachedUntilProgramsChange)
    {
        FakeProgram program;
        program.AddAttribute("position", 3);
        HVertexDeclaration declaration = MakeDeclaration();

        qeGraphics::EnableVertexDeclaration(m_Context, declaration, 0, 0, program.Handle());
        EXPECT_EQ(3, declaration->m_Streams[0].m_Location);
        // The location is changed behind the cache's back, without raising the version. If the
        // next enable returned 5, the locations would have been resolved again.
        program.m_Program->m_Attributes[0].m_Location = 5;
        qeGraphics::EnableVertexDeclaration(m_Context, declaration, 0, 0, program.Handle());
        EXPECT_EQ(3, declaration->m_Streams[0].m_Location);     // cached

        // The version belongs to the context, not to a program, so raising it makes every
        // declaration resolve its locations again at its next enable.
        GL()->m_ModificationVersion++;                            // any program was set up
        qeGraphics::EnableVertexDeclaration(m_Context, declaration, 0, 0, program.Handle());
        EXPECT_EQ(5, declaration->m_Streams[0].m_Location);

        FakeProgram other;
        other.AddAttribute("position", -1);                      // an attribute without a location does not count
        other.AddAttribute("position", 7);
        // Another program forces a new lookup although the version is unchanged, so the cache
        // depends on both the program and the version.
        qeGraphics::EnableVertexDeclaration(m_Context, declaration, 0, 0, other.Handle());
        EXPECT_EQ(7, declaration->m_Streams[0].m_Location);
        EXPECT_EQ(other.Handle(), declaration->m_BoundForProgram);
        DeleteVertexDeclaration(declaration);
    }

    // Streams that GL cannot point an attribute at are refused once, when
    // they are resolved, and never reach glVertexAttribPointer.
    TEST_F(OpenGLDrawTest, MismatchedStreamsStayUnbound)
    {
        FakeProgram program;
        program.AddAttribute("weights", 0);
        program.AddAttribute("tint", 1);
        program.AddAttribute("uv", 2);
        HVertexStreamDeclaration streams = NewVertexStreamDeclaration();
        // glVertexAttribPointer takes one to four components, so five floats can't be one
        // attribute, and they are not a matrix either.
        AddVertexStream(streams, "weights", 5, TYPE_FLOAT, false);
        // TYPE_FLOAT_VEC4 describes a whole vector in a shader, not the type of one component, so
        // GL has no matching pointer type.
        AddVertexStream(streams, "tint", 1, TYPE_FLOAT_VEC4, false);
        // The valid stream comes last, to show that the refused ones before it don't stop the rest
        // from being bound.
        AddVertexStream(streams, "uv", 2, TYPE_FLOAT, false);
        HVertexDeclaration declaration = qeGraphics::NewVertexDeclaration(m_Context, streams);
        DeleteVertexStreamDeclaration(streams);
        m_Driver.Take();

        qeTest::LogCapture log;
        qeGraphics::EnableVertexDeclaration(m_Context, declaration, 0, 0, program.Handle());
        EXPECT_TRUE(log.Contains("has 5 elements"));
        EXPECT_TRUE(log.Contains("TYPE_FLOAT_VEC4"));
        EXPECT_EQ(-1, declaration->m_Streams[0].m_Location);
        EXPECT_EQ(-1, declaration->m_Streams[1].m_Location);
        // Refused streams still take their space in the layout: uv starts after 20 + 16 = 36 bytes
        // and the stride is 44. Leaving them out would shift the data that follows.
        EXPECT_EQ((std::vector<std::string>{ CallText("glVertexAttribPointer", 2, 2, GL_FLOAT, GL_FALSE, 20 + 16 + 8, (void*) 36) }),
                  Calls({ "glVertexAttribPointer" }));
        DeleteVertexDeclaration(declaration);
    }

    // A draw or dispatch without a program sends nothing and leaves the
    // pending state for the next draw that has one.
    TEST_F(OpenGLDrawTest, DrawWithoutProgramIsRefused)
    {
        HIndexBuffer indices = qeGraphics::NewIndexBuffer(m_Context, 6, 0, BUFFER_USAGE_STATIC_DRAW);
        // Blending is requested but not yet sent to GL, so the requested and the applied state now
        // differ. The rest of the test follows that difference.
        qeGraphics::EnableState(m_Context, STATE_BLEND);
        // A copy of the request, to show later that the refused calls did not change it.
        PipelineState requested = GL()->m_PipelineState;
        m_Driver.Take();

        qeTest::LogCapture log;
        qeGraphics::DrawElements(m_Context, PRIMITIVE_TRIANGLES, 0, 3, TYPE_UNSIGNED_SHORT, indices, 1);
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        qeGraphics::DispatchCompute(m_Context, 1, 1, 1);
        // Not even state or binding calls may come out; the check for a program must stand before
        // all other set-up.
        EXPECT_TRUE(m_Driver.Take().empty());
        EXPECT_TRUE(log.Contains("qeGraphics::OpenGLDrawElements: no program is enabled"));
        EXPECT_TRUE(log.Contains("qeGraphics::OpenGLDraw: no program is enabled"));
        EXPECT_TRUE(log.Contains("qeGraphics::OpenGLDispatchCompute: no program is enabled"));
        EXPECT_EQ(0, memcmp(&requested, &GL()->m_PipelineState, sizeof(requested)));
        // The applied state must still differ from the request. If a refused draw had marked it as
        // applied, the next real draw would skip the blend call.
        EXPECT_NE(0, memcmp(&GL()->m_PipelineStateApplied, &GL()->m_PipelineState, sizeof(requested)));

        FakeProgram program;
        // With a program enabled, the same draw goes through and brings the applied state level
        // with the request.
        GL()->m_CurrentProgram = program.Handle();
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        EXPECT_EQ(0, memcmp(&GL()->m_PipelineStateApplied, &GL()->m_PipelineState, sizeof(requested)));
        // The fake program is destroyed when the test ends, so the context must not keep its
        // handle.
        GL()->m_CurrentProgram = 0;
        qeGraphics::DeleteIndexBuffer(indices);
    }

    TEST_F(OpenGLDrawTest, DrawCallsWithAndWithoutInstancing)
    {
        FakeProgram program;
        GL()->m_CurrentProgram = program.Handle();
        HIndexBuffer indices = qeGraphics::NewIndexBuffer(m_Context, 12, 0, BUFFER_USAGE_STATIC_DRAW);
        GLuint index_name = Name(((OpenGLIndexBuffer*) indices)->m_NameIndex);
        m_Driver.Take();

        // The 4 is a byte offset into the index buffer, not an index number, and reaches GL as the
        // pointer argument. An instance count of 0 is sent as 1.
        qeGraphics::DrawElements(m_Context, PRIMITIVE_TRIANGLE_STRIP, 4, 5, TYPE_UNSIGNED_INT, indices, 0);
        // For a draw without indices the 2 is the first vertex; 6 vertices are drawn in 3
        // instances.
        qeGraphics::Draw(m_Context, PRIMITIVE_LINES, 2, 6, 3);
        EXPECT_EQ((std::vector<std::string>{
                      CallText("glBindBuffer", GL_ELEMENT_ARRAY_BUFFER, index_name),
                      CallText("glDrawElementsInstanced", GL_TRIANGLE_STRIP, 5, GL_UNSIGNED_INT, (void*) 4, 1),
                      CallText("glDrawArraysInstanced", GL_LINES, 2, 6, 3),
                  }),
                  Calls({ "glBindBuffer", "glDraw" }));

        // The support flag is switched off by hand, so the same functions must fall back to the
        // plain GL draws.
        GL()->m_InstancingSupport = 0;
        qeTest::LogCapture log;
        // 7 is no primitive type the back end knows: it logs an error and draws triangles. The 9
        // instances are dropped, as the plain call has no place for them.
        qeGraphics::DrawElements(m_Context, (PrimitiveType) 7, 0, 3, TYPE_UNSIGNED_SHORT, indices, 9);
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 9);
        EXPECT_EQ((std::vector<std::string>{
                      CallText("glDrawElements", GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, (void*) 0),
                      CallText("glDrawArrays", GL_TRIANGLES, 0, 3),
                  }),
                  Calls({ "glDraw" }));
        EXPECT_TRUE(log.Contains("Unsupported primitive type"));
        GL()->m_CurrentProgram = 0;
        qeGraphics::DeleteIndexBuffer(indices);
    }

    // The program's own block is uploaded when dirty; an engine buffer at the
    // block's slot replaces it when the layouts agree, and is unbound with a
    // warning when they do not.
    TEST_F(OpenGLDrawTest, UniformBlocks)
    {
        FakeProgram program;
        // The GL names are registered by hand, so the expected calls below can use 501 directly.
        // Block 1's name, 502, must not show up in any of them.
        uint32_t own = OpenGLRegisterGLName(GL(), 501);
        uint32_t idle = OpenGLRegisterGLName(GL(), 502);
        program.AddBlock(0, 1, own, 0, 32, 0xabc);
        program.AddBlock(1, 0, idle, 1, 16, 0xdef, 0);   // no active members, nothing bound
        GL()->m_CurrentProgram = program.Handle();

        // The first draw finds block 0 dirty: it binds the block's buffer to its binding point,
        // then uploads all 32 bytes.
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        std::vector<std::string> upload = {
            CallText("glBindBufferBase", GL_UNIFORM_BUFFER, 0, 501),
            CallText("glBindBuffer", GL_UNIFORM_BUFFER, 501),
            CallText("glBufferData", GL_UNIFORM_BUFFER, 32, program.m_BlockMemory[0].data(), GL_STATIC_DRAW),
        };
        EXPECT_EQ(upload, Calls({ "glBindBuffer", "glBufferData" }));
        EXPECT_EQ(0, program.m_Blocks[0].m_Dirty);
        // The block is clean now, so a second draw binds its buffer again but uploads nothing.
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        EXPECT_EQ((std::vector<std::string>{ CallText("glBindBufferBase", GL_UNIFORM_BUFFER, 0, 501) }), Calls({ "glBindBuffer", "glBufferData" }));

        // Matching hash and size: the engine buffer is bound in the block's place.
        HUniformBuffer good = qeGraphics::NewUniformBuffer(m_Context, 0xabc, 48);
        qeGraphics::EnableUniformBuffer(m_Context, good, 0, 1);
        m_Driver.Take();
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        GLuint good_name = Name(((OpenGLUniformBuffer*) good)->m_NameIndex);
        EXPECT_EQ((std::vector<std::string>{ CallText("glBindBufferBase", GL_UNIFORM_BUFFER, 0, good_name) }), Calls({ "glBindBuffer", "glBufferData" }));

        // Matching hash, too small: refused, unbound everywhere, the block's own buffer used.
        HUniformBuffer small = qeGraphics::NewUniformBuffer(m_Context, 0xabc, 16);
        qeGraphics::EnableUniformBuffer(m_Context, small, 0, 1);
        // A second slot, which the program doesn't use, shows that refusing the buffer clears
        // every place where it is bound.
        qeGraphics::EnableUniformBuffer(m_Context, small, 3, 5);
        m_Driver.Take();
        qeTest::LogCapture log;
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        // 0xabc is 2748 in decimal. Both hashes in the message are equal because the size, not the
        // hash, is what doesn't fit.
        EXPECT_TRUE(log.Contains("Uniform buffer with hash 2748 has an incompatible layout with the currently bound program at the shader binding 'Globals' (hash=2748)"));
        // The block's own buffer is used instead, without an upload, because its contents have not
        // changed since the first draw.
        EXPECT_EQ((std::vector<std::string>{ CallText("glBindBufferBase", GL_UNIFORM_BUFFER, 0, 501) }), Calls({ "glBindBuffer", "glBufferData" }));
        EXPECT_EQ(nullptr, GL()->m_CurrentUniformBuffers[0][1]);
        EXPECT_EQ(nullptr, GL()->m_CurrentUniformBuffers[3][5]);

        GL()->m_CurrentProgram = 0;
        qeGraphics::DeleteUniformBuffer(m_Context, good);
        qeGraphics::DeleteUniformBuffer(m_Context, small);
    }

    // Storage buffers are bound at their slots (0 where none is enabled);
    // after a draw a storage barrier follows, and programs that write set the
    // update barrier that the next CPU write issues.
    TEST_F(OpenGLDrawTest, StorageBuffersAndBarriers)
    {
        // The reader uses two storage buffers, at slots 0 and 1, but just the one at (0, 2) gets a
        // buffer below. Slot 1 must then be bound to 0, so that it can't keep a buffer from an
        // earlier draw.
        FakeProgram reader;
        reader.AddStorageBuffer(0, 2, 0, 1);
        reader.AddStorageBuffer(1, 0, 1, 1);
        HStorageBuffer buffer = qeGraphics::NewStorageBuffer(m_Context, 16, 0, BUFFER_USAGE_DYNAMIC_DRAW);
        qeGraphics::EnableStorageBuffer(m_Context, buffer, 0, 2);
        GLuint name = Name(((OpenGLStorageBuffer*) buffer)->m_NameIndex);
        GL()->m_CurrentProgram = reader.Handle();
        m_Driver.Take();

        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        EXPECT_EQ((std::vector<std::string>{
                      CallText("glBindBufferBase", GL_SHADER_STORAGE_BUFFER, 0, name),
                      CallText("glBindBufferBase", GL_SHADER_STORAGE_BUFFER, 1, 0),
                      CallText("glMemoryBarrier", GL_SHADER_STORAGE_BARRIER_BIT),
                  }),
                  Calls({ "glBindBufferBase", "glMemoryBarrier" }));
        // Access 1 is reading, so no later CPU write has to wait for this program and the flag
        // stays clear.
        EXPECT_EQ(0u, GL()->m_StorageBufferUpdateBarrierPending);

        FakeProgram writer;
        writer.AddStorageBuffer(0, 2, 0, 2);
        GL()->m_CurrentProgram = writer.Handle();
        // The barrier after a dispatch is wider than after a draw: it also covers image access and
        // texture fetches, since a compute program may write images that are sampled later.
        qeGraphics::DispatchCompute(m_Context, 4, 2, 1);
        EXPECT_EQ((std::vector<std::string>{
                      CallText("glBindBufferBase", GL_SHADER_STORAGE_BUFFER, 0, name),
                      CallText("glDispatchCompute", 4, 2, 1),
                      CallText("glMemoryBarrier", GL_SHADER_STORAGE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT),
                  }),
                  Calls({ "glBindBufferBase", "glMemoryBarrier", "glDispatch" }));
        EXPECT_EQ(1u, GL()->m_StorageBufferUpdateBarrierPending);
        const uint32_t data[4] = {};
        // The pending flag left by the dispatch turns into one update barrier at the first CPU
        // write.
        qeGraphics::SetStorageBufferData(m_Context, buffer, 16, data, BUFFER_USAGE_DYNAMIC_DRAW);
        EXPECT_EQ((std::vector<std::string>{ CallText("glMemoryBarrier", GL_BUFFER_UPDATE_BARRIER_BIT) }), Calls({ "glMemoryBarrier" }));

        // Without compute support a dispatch is dropped silently.
        GL()->m_ComputeSupport = 0;
        qeGraphics::DispatchCompute(m_Context, 1, 1, 1);
        EXPECT_TRUE(m_Driver.Take().empty());

        GL()->m_CurrentProgram = 0;
        qeGraphics::DeleteStorageBuffer(m_Context, buffer);
    }

    // Texture units: sampler state is sent once per change and only where it
    // differs; image textures on image units are bound as images.
    TEST_F(OpenGLDrawTest, TexturesAndSamplerState)
    {
        FakeProgram program;
        GL()->m_CurrentProgram = program.Handle();
        TextureCreationParams params;
        params.m_Width = 4;
        params.m_Height = 4;
        HTexture texture = qeGraphics::NewTexture(m_Context, params);
        ASSERT_NE(0u, texture);
        // The public handle is looked up in the context's assets to reach the record, which holds
        // the GL name index and the mip count.
        OpenGLTexture* record = (OpenGLTexture*) LookupAsset(&GL()->m_BaseContext, texture);
        // The mip count is set by hand because no pixels were uploaded; it decides whether mipmap
        // filters can be used.
        record->m_Base.m_MipMapCount = 1;
        GLuint name = Name(record->m_TextureIds[0]);
        // From a known applied state: nearest filters, clamped, no anisotropy.
        qeGraphics::SetTextureParams(m_Context, texture, TEXTURE_FILTER_NEAREST, TEXTURE_FILTER_NEAREST,
                                     TEXTURE_WRAP_CLAMP_TO_EDGE, TEXTURE_WRAP_CLAMP_TO_EDGE, 1.0f);
        // Texture unit 3 is used instead of 0, so an error in the unit number would show in the
        // expected calls.
        qeGraphics::EnableTexture(m_Context, 3, 0, texture);
        // This draw sends the sampler state set above and is not checked. It leaves the texture's
        // applied state known, so later draws show differences from it.
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        m_Driver.Take();
        const std::vector<std::string> bind = { CallText("glActiveTexture", GL_TEXTURE0 + 3), CallText("glBindTexture", GL_TEXTURE_2D, name) };
        // Reads the recording at each call and keeps the calls that bind textures or images or set
        // sampler parameters.
        auto texture_calls = [&] { return Calls({ "glActiveTexture", "glBindTexture", "glTexParameter", "glBindImage" }); };

        // Nothing changed: only the binding.
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        EXPECT_EQ(bind, texture_calls());

        // One mip level: mipmap filters lose their mipmap part; only the
        // values that differ are sent; anisotropy 1 never is.
        qeGraphics::SetTextureParams(m_Context, texture, TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST, TEXTURE_FILTER_NEAREST,
                                     TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_CLAMP_TO_EDGE, 1.0f);
        // The minification filter becomes GL_LINEAR because there is one mip level. The
        // magnification filter and the T wrap have not changed, so neither is sent.
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        std::vector<std::string> expected = bind;
        expected.push_back(CallText("glTexParameteri", GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR));
        expected.push_back(CallText("glTexParameteri", GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT));
        EXPECT_EQ(expected, texture_calls());

        qeGraphics::SetTextureParams(m_Context, texture, TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR, TEXTURE_FILTER_NEAREST,
                                     TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_CLAMP_TO_EDGE, 4.0f);
        // The minification filter now falls back to GL_NEAREST. The wrap mode stays at repeat and
        // is not sent again, while anisotropy 4 differs from the 1 before it and is.
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        expected = bind;
        expected.push_back(CallText("glTexParameteri", GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST));
        expected.push_back(CallText("glTexParameterf", GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 4.0f));
        EXPECT_EQ(expected, texture_calls());

        // A deleted texture on a unit is skipped.
        qeGraphics::DeleteTexture(m_Context, texture);
        m_Driver.Take();
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        EXPECT_TRUE(Calls({ "glActiveTexture", "glBindTexture" }).empty());
        GL()->m_CurrentProgram = 0;
    }

    TEST_F(OpenGLDrawTest, ImageTexturesBindAsImagesOnImageUnits)
    {
        FakeProgram program;
        GL()->m_CurrentProgram = program.Handle();
        TextureCreationParams params;
        params.m_Type = TEXTURE_TYPE_IMAGE_2D;
        params.m_Width = 4;
        params.m_Height = 4;
        // Sampling is the one use declared, so the draw below must bind the image as read only.
        params.m_UsageHintBits = TEXTURE_USAGE_FLAG_SAMPLE;
        HTexture texture = qeGraphics::NewTexture(m_Context, params);
        ASSERT_NE(0u, texture);
        OpenGLTexture* record = (OpenGLTexture*) LookupAsset(&GL()->m_BaseContext, texture);
        GLuint name = Name(record->m_TextureIds[0]);
        GLenum internal_format = 0, format = 0, type = 0;
        // The expected internal format is taken from the back end's own table for the texture's
        // format, so the test doesn't fix which format is the default.
        GetOpenGLTextureFormat(GL(), record->m_Base.m_GraphicsFormat, &internal_format, &format, &type);
        qeGraphics::EnableTexture(m_Context, 1, 0, texture);
        // The type the program gives the unit, not just the type of the texture, decides between
        // an image and a texture binding.
        program.m_Program->m_TextureUnitTypes[1] = TYPE_IMAGE_2D;
        m_Driver.Take();

        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        EXPECT_EQ((std::vector<std::string>{
                      CallText("glActiveTexture", GL_TEXTURE0 + 1),
                      CallText("glBindImageTexture", 1, name, 0, GL_FALSE, 0, GL_READ_ONLY, internal_format),
                  }),
                  Calls({ "glActiveTexture", "glBindTexture", "glBindImage" }));

        // The same texture on a unit that now holds a sampler goes through glBindTexture, although
        // the texture itself is of an image type.
        program.m_Program->m_TextureUnitTypes[1] = TYPE_SAMPLER_2D;
        qeGraphics::Draw(m_Context, PRIMITIVE_TRIANGLES, 0, 3, 1);
        EXPECT_EQ((std::vector<std::string>{ CallText("glActiveTexture", GL_TEXTURE0 + 1), CallText("glBindTexture", GL_TEXTURE_2D, name) }),
                  Calls({ "glActiveTexture", "glBindTexture", "glBindImage" }));

        // A sampler type is no image type: the call must return false and leave GL untouched.
        EXPECT_FALSE(BindComputeImage(GL(), texture, 1, 0, TYPE_SAMPLER_2D, false));
        EXPECT_TRUE(m_Driver.Take().empty());
        // With the storage flag added, the same texture is bound for reading and writing instead
        // of reading alone.
        record->m_Base.m_UsageHintFlags |= TEXTURE_USAGE_FLAG_STORAGE;
        EXPECT_TRUE(BindComputeImage(GL(), texture, 2, 0, TYPE_IMAGE_2D, false));
        // With the last argument true the image unit is released: name 0 is bound, read only. The
        // unit and format arguments stay the same.
        EXPECT_TRUE(BindComputeImage(GL(), texture, 2, 0, TYPE_IMAGE_2D, true));
        EXPECT_EQ((std::vector<std::string>{
                      CallText("glBindImageTexture", 2, name, 0, GL_FALSE, 0, GL_READ_WRITE, internal_format),
                      CallText("glBindImageTexture", 2, 0, 0, GL_FALSE, 0, GL_READ_ONLY, internal_format),
                  }),
                  m_Driver.Take());
        qeGraphics::DeleteTexture(m_Context, texture);
        GL()->m_CurrentProgram = 0;
    }

    // ------------------------------------------------------------------
    // Real driver (Xvfb)

    class OpenGLDrawWindowTest : public qeOpenGLWindowTest::OpenGLWindowTest
    {
    protected:
        bool UseJobs() override { return false; }
    };

    // Writes a BGRA frame (top row first) as an RGB PNG, for looking at a
    // frame by eye: set QE_TEST_FRAME_PNG to the file name.
    void WriteFramePng(const char* path, const std::vector<uint8_t>& bgra, uint32_t width, uint32_t height)
    {
        std::vector<uint8_t> raw;
        for (uint32_t y = 0; y < height; ++y)
        {
            // Each PNG row starts with a filter byte; 0 means the row's bytes are stored
            // unfiltered.
            raw.push_back(0);
            for (uint32_t x = 0; x < width; ++x)
            {
                const uint8_t* p = &bgra[((size_t) y * width + x) * 4];
                // The bytes are swapped from blue, green, red to red, green, blue, and the alpha
                // byte is dropped.
                raw.push_back(p[2]);
                raw.push_back(p[1]);
                raw.push_back(p[0]);
            }
        }
        // compressBound gives the worst-case size, so the output can't overflow. compress then
        // replaces packed_size with the real length, and the vector is cut down to it.
        uLongf packed_size = compressBound((uLong) raw.size());
        std::vector<uint8_t> packed(packed_size);
        // An assertion that fails here or at the open below returns from this helper alone; the
        // calling test goes on and is marked as failed.
        ASSERT_EQ(Z_OK, compress(packed.data(), &packed_size, raw.data(), (uLong) raw.size()));
        packed.resize(packed_size);

        std::vector<uint8_t> png = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
        // PNG numbers have their highest byte first, so a width of 64 is written as 0, 0, 0, 64.
        auto put32 = [](std::vector<uint8_t>& out, uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back((uint8_t) (v >> shift));
        };
        // Appends one chunk: length, type, data and checksum. The length counts the data alone,
        // while the checksum covers the type and the data, which is why both are joined in `body`.
        auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
            put32(png, (uint32_t) data.size());
            std::vector<uint8_t> body(type, type + 4);
            body.insert(body.end(), data.begin(), data.end());
            png.insert(png.end(), body.begin(), body.end());
            put32(png, (uint32_t) crc32(0, body.data(), (uInt) body.size()));
        };
        std::vector<uint8_t> header;
        put32(header, width);
        put32(header, height);
        // Eight bits per channel and colour type 2, which is RGB without alpha; this must match
        // the three bytes per pixel written above. The zeros choose the standard compression and
        // filter methods and no interlacing.
        header.insert(header.end(), { 8, 2, 0, 0, 0 });
        // The header must be the first chunk and the empty IEND chunk the last.
        chunk("IHDR", header);
        chunk("IDAT", packed);
        chunk("IEND", {});
        FILE* file = fopen(path, "wb");
        ASSERT_NE(file, nullptr);
        fwrite(png.data(), 1, png.size(), file);
        fclose(file);
    }

    // An indexed triangle over the centre, coloured by a constant that lives
    // in a uniform block: the block's CPU copy reaches GL in the draw set-up.
    TEST_F(OpenGLDrawWindowTest, IndexedTriangleTakesTheBlockConstant)
    {
        ShaderDescBuilder builder;
        char error[512] = "";
        HProgram program = qeGraphics::NewProgram(m_Context, DescribeTintProgram(builder).Get(), error, sizeof(error));
        ASSERT_NE(program, nullptr) << error;

        HVertexStreamDeclaration streams = NewVertexStreamDeclaration();
        AddVertexStream(streams, "position", 2, TYPE_FLOAT, false);
        HVertexDeclaration declaration = qeGraphics::NewVertexDeclaration(m_Context, streams);
        DeleteVertexStreamDeclaration(streams);
        // Clip-space corners: at y = 0 the triangle reaches from x = -0.3 to 0.3, so the centre
        // pixel is well inside and the window's corners are outside.
        const float vertices[] = { -0.6f, -0.6f, 0.6f, -0.6f, 0.0f, 0.6f };
        const uint16_t indices[] = { 0, 1, 2 };
        HVertexBuffer vertex_buffer = qeGraphics::NewVertexBuffer(m_Context, sizeof(vertices), vertices, BUFFER_USAGE_STATIC_DRAW);
        HIndexBuffer index_buffer = qeGraphics::NewIndexBuffer(m_Context, sizeof(indices), indices, BUFFER_USAGE_STATIC_DRAW);

        int32_t width = (int32_t) qeGraphics::GetWidth(m_Context), height = (int32_t) qeGraphics::GetHeight(m_Context);
        qeGraphics::SetViewport(m_Context, 0, 0, width, height);
        // The background is a dark blue that the triangle's colours don't contain, so a missing
        // triangle can't be taken for a drawn one.
        qeGraphics::Clear(m_Context, BUFFER_TYPE_COLOR0_BIT, 0, 0, 64, 255, 1.0f, 0);
        qeGraphics::EnableProgram(m_Context, program);
        // The constant is addressed by the block's name and the member's name. An invalid location
        // would make the later colour checks pointless, so the test stops here.
        HUniformLocation tint = GetUniformLocation(program, "g.tint");
        ASSERT_NE(INVALID_UNIFORM_LOCATION, tint);
        const qeVMath::Vector4 colour(1.0f, 0.5f, 0.0f, 1.0f);
        qeGraphics::SetConstantV4(m_Context, &colour, 1, tint);
        // The vertex buffer is enabled before the declaration, because the attribute pointers take
        // the buffer that is bound when they are set.
        qeGraphics::EnableVertexBuffer(m_Context, vertex_buffer, 0);
        qeGraphics::EnableVertexDeclaration(m_Context, declaration, 0, 0, program);
        qeGraphics::DrawElements(m_Context, PRIMITIVE_TRIANGLES, 0, 3, TYPE_UNSIGNED_SHORT, index_buffer, 1);
        qeGraphics::DisableVertexDeclaration(m_Context, declaration);
        qeGraphics::DisableVertexBuffer(m_Context, vertex_buffer);

        std::vector<uint8_t> frame((size_t) width * height * 4);
        qeGraphics::ReadPixels(m_Context, 0, 0, width, height, frame.data(), (uint32_t) frame.size());
        // The lambda reads `frame` by reference, so it also works on the second image once
        // ReadPixels has refilled the vector. It returns red, green, blue from the stored blue,
        // green, red.
        auto pixel = [&](int32_t x, int32_t y) {
            const uint8_t* p = &frame[((size_t) y * width + x) * 4];
            return std::vector<int>{ p[2], p[1], p[0] };
        };
        std::vector<int> centre = pixel(width / 2, height / 2);
        EXPECT_EQ(255, centre[0]);
        // 0.5 x 255 = 127.5, which a driver may round either way, hence the tolerance of 1.
        EXPECT_NEAR(128, centre[1], 1);
        EXPECT_EQ(0, centre[2]);
        // Two opposite corners keep the background, so the triangle did not fill the whole frame.
        EXPECT_EQ((std::vector<int>{ 0, 0, 64 }), pixel(0, 0));
        EXPECT_EQ((std::vector<int>{ 0, 0, 64 }), pixel(width - 1, height - 1));
        if (const char* path = getenv("QE_TEST_FRAME_PNG"))
            WriteFramePng(path, frame, (uint32_t) width, (uint32_t) height);

        // A second colour through the same block: uploaded because it changed.
        const qeVMath::Vector4 green(0.0f, 1.0f, 0.0f, 1.0f);
        // Setting the constant changes the block's CPU copy again. Without a new upload at the
        // next draw, the centre would still be orange.
        qeGraphics::SetConstantV4(m_Context, &green, 1, tint);
        qeGraphics::EnableVertexBuffer(m_Context, vertex_buffer, 0);
        qeGraphics::EnableVertexDeclaration(m_Context, declaration, 0, 0, program);
        // The frame is not cleared in between: the same triangle is drawn over the first one, and
        // the centre must change to green.
        qeGraphics::DrawElements(m_Context, PRIMITIVE_TRIANGLES, 0, 3, TYPE_UNSIGNED_SHORT, index_buffer, 1);
        qeGraphics::DisableVertexDeclaration(m_Context, declaration);
        qeGraphics::ReadPixels(m_Context, 0, 0, width, height, frame.data(), (uint32_t) frame.size());
        EXPECT_EQ((std::vector<int>{ 0, 255, 0 }), pixel(width / 2, height / 2));

        // The program is taken out of use before it is deleted, so the context doesn't keep a
        // handle to a deleted program.
        qeGraphics::DisableProgram(m_Context);
        qeGraphics::DeleteVertexBuffer(vertex_buffer);
        qeGraphics::DeleteIndexBuffer(index_buffer);
        DeleteVertexDeclaration(declaration);
        qeGraphics::DeleteProgram(m_Context, program);
    }

    // Each group has four invocations, and each invocation writes 3 x id + 1 at its own global id.
    // With std430 the uints lie next to each other, so the CPU can read them as a plain array.
    const char* COMPUTE_SOURCE =
        "#version 430\n"
        "layout(local_size_x = 4) in;\n"
        "layout(std430, binding = 0) buffer Data { uint values[]; } data;\n"
        "void main() { data.values[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x * 3u + 1u; }\n";

    // A compute program writes a storage buffer; after the dispatch's
    // barrier the CPU reads what it wrote.
    TEST_F(OpenGLDrawWindowTest, ComputeWritesStorageBuffer)
    {
        // The test needs both features; it is skipped on a driver without them, not failed.
        if (!GL()->m_ComputeSupport || !GL()->m_StorageBufferSupport)
            GTEST_SKIP() << "the driver offers no compute shaders";
        ShaderDescBuilder builder;
        builder.Shader(2, 6, COMPUTE_SOURCE).Names(0, 0, "fill.cp");
        builder.StorageBuffer("Data", 0, 0, 2);
        char error[512] = "";
        HProgram program = qeGraphics::NewProgram(m_Context, builder.Get(), error, sizeof(error));
        ASSERT_NE(program, nullptr) << error;

        // Eight values, one for each invocation of the dispatch below. The shader writes no zero,
        // so an element it missed would stand out.
        const uint32_t zeros[8] = {};
        HStorageBuffer buffer = qeGraphics::NewStorageBuffer(m_Context, sizeof(zeros), zeros, BUFFER_USAGE_DYNAMIC_DRAW);
        ASSERT_NE(buffer, nullptr);
        qeGraphics::EnableStorageBuffer(m_Context, buffer, 0, 0);
        qeGraphics::EnableProgram(m_Context, program);
        // Two groups of four invocations cover the ids 0 to 7, exactly the length of the buffer.
        qeGraphics::DispatchCompute(m_Context, 2, 1, 1);
        // The program writes the buffer, so the dispatch must leave the flag set for the next CPU
        // write.
        EXPECT_EQ(1u, GL()->m_StorageBufferUpdateBarrierPending);

        // The contents are read by mapping the buffer through the loaded GL functions directly, so
        // the buffer is bound by its GL name and unbound again afterwards.
        g_GL.m_BindBuffer(GL_SHADER_STORAGE_BUFFER, OpenGLGetGLName(GL(), ((OpenGLStorageBuffer*) buffer)->m_NameIndex));
        const uint32_t* values = (const uint32_t*) g_GL.m_MapBuffer(GL_SHADER_STORAGE_BUFFER, GL_READ_ONLY);
        ASSERT_NE(values, nullptr);
        // The values are copied before the unmap, because the mapped pointer is invalid after it.
        std::vector<uint32_t> read(values, values + 8);
        g_GL.m_UnmapBuffer(GL_SHADER_STORAGE_BUFFER);
        g_GL.m_BindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        // The ids 0 to 7 give 0 x 3 + 1 = 1 up to 7 x 3 + 1 = 22, so both groups must have run.
        EXPECT_EQ((std::vector<uint32_t>{ 1, 4, 7, 10, 13, 16, 19, 22 }), read);

        qeGraphics::DisableProgram(m_Context);
        qeGraphics::DeleteStorageBuffer(m_Context, buffer);
        qeGraphics::DeleteProgram(m_Context, program);
    }
}
