// Vertex, index, uniform and storage buffers. Each handle is a small record
// holding the buffer's size and the GL name-table index of its GL buffer.
// Binding a uniform or storage buffer only records it in the context; the
// draw set-up binds it in GL.
//
// A store that the driver cannot allocate is reported (GL_OUT_OF_MEMORY is
// looked at after every allocation, verification on or off): New answers
// null and a data call leaves the buffer with size 0, instead of handing out
// a buffer without storage.
#include <graphics/opengl/graphics_opengl_private.h>

#include <qesdk/ylib/log.h>
#include <ylib/profile.h>

namespace qeGraphics
{
    // Allocates (and fills) the store of the buffer bound to target; false,
    // logged, when the driver has no memory for it.
    static bool AllocateBufferStore(GLenum target, uint32_t size, const void* data, GLenum usage, const char* operation)
    {
        // Old errors are drained first, because GL keeps an error flag until somebody reads it.
        // Without this, an error raised by an earlier call could be read below and blamed on this
        // allocation.
        ClearGLErrors();
        // The caller must have bound the buffer to target already. The call replaces the whole
        // store, and null data reserves the bytes with undefined contents.
        g_GL.m_BufferData(target, (GLsizeiptr) size, data, usage);
        GLenum error = g_GL.m_GetError();
        if (error == GL_OUT_OF_MEMORY)
        {
            qeLogError("%s: could not allocate a buffer of %u bytes.", operation, size);
            return false;
        }
        // Any other GL error is only logged, and only while call verification is on. The function
        // still answers true then, so false means out of memory and nothing else.
        if (error != GL_NO_ERROR && OpenGLVerifyGraphicsCalls())
            LogGLError((int32_t) error, operation, __LINE__);
        return true;
    }

    // Makes one GL buffer and answers its index in the context's name table, not the GL name.
    // Records keep that index, so OpenGLInvalidateGraphicsHandles can zero the names after a lost
    // device without having to find the records.
    static uint32_t NewGLBuffer(OpenGLContext* context, const char* operation)
    {
        GLuint name = 0;
        g_GL.m_GenBuffers(1, &name);
        QE_GL_CHECK(operation);
        return OpenGLRegisterGLName(context, name);
    }

    // Counterpart of NewGLBuffer. The name is read before its index is given back, since the index
    // no longer belongs to this buffer afterwards. After a lost device the stored name is 0, which
    // glDeleteBuffers ignores, so records can still be deleted in the normal way.
    static void DeleteGLBuffer(OpenGLContext* context, uint32_t name_index, const char* operation)
    {
        GLuint name = OpenGLGetGLName(context, name_index);
        g_GL.m_DeleteBuffers(1, &name);
        QE_GL_CHECK(operation);
        OpenGLReleaseGLName(context, name_index);
    }

    // ------------------------------------------------------------------
    // Vertex buffers

    static bool SetVertexBufferData(OpenGLVertexBuffer* buffer, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        // Size 0 is a successful no-op: the old store and m_Size stay as they are. A buffer
        // created with size 0 therefore gets a valid handle but no store until a later data call
        // brings a size above 0.
        if (size == 0)
            return true;
        // Set before the allocation and taken back to 0 when that fails. The failed call does not
        // bring the previous size back, so callers must not count on the old contents.
        buffer->m_Size = size;
        GLuint name = OpenGLGetGLName(g_OpenGLContext, buffer->m_NameIndex);
        g_GL.m_BindBuffer(GL_ARRAY_BUFFER, name);
        QE_GL_CHECK("qeGraphics::OpenGLSetVertexBufferData");
        bool allocated = AllocateBufferStore(GL_ARRAY_BUFFER, size, data, GetOpenGLBufferUsage(buffer_usage), "qeGraphics::OpenGLSetVertexBufferData");
        if (!allocated)
            buffer->m_Size = 0;
        // The target is released on success and on failure alike, so later code that works on
        // GL_ARRAY_BUFFER cannot change this buffer by accident.
        g_GL.m_BindBuffer(GL_ARRAY_BUFFER, 0);
        QE_GL_CHECK("qeGraphics::OpenGLSetVertexBufferData");
        return allocated;
    }

    // The name index is registered in the context given here, but SetVertexBufferData looks it up
    // in g_OpenGLContext. The two must be the same context, or the index would be resolved in the
    // wrong name table.
    HVertexBuffer OpenGLNewVertexBuffer(HContext _context, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        OpenGLVertexBuffer* buffer = new OpenGLVertexBuffer();
        buffer->m_Size = size;
        buffer->m_NameIndex = NewGLBuffer(context, "qeGraphics::OpenGLNewVertexBuffer");
        if (!SetVertexBufferData(buffer, size, data, buffer_usage))
        {
            // On a failed allocation both halves are undone, the GL buffer with its table index
            // and then the record. The index is read from the record, so the record has to go
            // last.
            DeleteGLBuffer(context, buffer->m_NameIndex, "qeGraphics::OpenGLNewVertexBuffer");
            delete buffer;
            return 0;
        }
        return (HVertexBuffer) buffer;
    }

    void OpenGLDeleteVertexBuffer(HVertexBuffer _buffer)
    {
        OpenGLVertexBuffer* buffer = (OpenGLVertexBuffer*) _buffer;
        if (!buffer)
            return;
        // There is no context parameter here, so the name is looked up and released in
        // g_OpenGLContext. A null handle has returned above without touching GL.
        DeleteGLBuffer(g_OpenGLContext, buffer->m_NameIndex, "qeGraphics::OpenGLDeleteVertexBuffer");
        delete buffer;
    }

    void OpenGLSetVertexBufferData(HVertexBuffer buffer, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLSetVertexBufferData");
        // The null test belongs here because the vertex helper dereferences the buffer at once.
        // Its result is dropped: a caller learns of a failed allocation only from the log and from
        // the size of 0.
        if (buffer)
            SetVertexBufferData((OpenGLVertexBuffer*) buffer, size, data, buffer_usage);
    }

    // Overwrites part of an existing store and leaves m_Size alone, so the store must have been
    // allocated by a creation or data call with a size above 0.
    void OpenGLSetVertexBufferSubData(HVertexBuffer _buffer, uint32_t offset, uint32_t size, const void* data)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLSetVertexBufferSubData");
        OpenGLVertexBuffer* buffer = (OpenGLVertexBuffer*) _buffer;
        if (!buffer)
            return;
        // No range test: GL refuses a range outside the store (GL_INVALID_VALUE).
        g_GL.m_BindBuffer(GL_ARRAY_BUFFER, OpenGLGetGLName(g_OpenGLContext, buffer->m_NameIndex));
        QE_GL_CHECK("qeGraphics::OpenGLSetVertexBufferSubData");
        g_GL.m_BufferSubData(GL_ARRAY_BUFFER, (GLintptr) offset, (GLsizeiptr) size, data);
        QE_GL_CHECK("qeGraphics::OpenGLSetVertexBufferSubData");
        g_GL.m_BindBuffer(GL_ARRAY_BUFFER, 0);
        QE_GL_CHECK("qeGraphics::OpenGLSetVertexBufferSubData");
    }

    uint32_t OpenGLGetMaxElementsVertices(HContext context)
    {
        return ((OpenGLContext*) context)->m_MaxElementVertices;
    }

    // ------------------------------------------------------------------
    // Index buffers

    static bool SetIndexBufferData(OpenGLIndexBuffer* buffer, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        // Unlike the vertex helper, this one accepts a null buffer and reports success, which lets
        // OpenGLSetIndexBufferData pass its handle on untested. Size 0 leaves the store and m_Size
        // unchanged.
        if (!buffer || size == 0)
            return true;
        buffer->m_Size = size;
        g_GL.m_BindBuffer(GL_ELEMENT_ARRAY_BUFFER, OpenGLGetGLName(g_OpenGLContext, buffer->m_NameIndex));
        QE_GL_CHECK("qeGraphics::OpenGLSetIndexBufferData");
        bool allocated = AllocateBufferStore(GL_ELEMENT_ARRAY_BUFFER, size, data, GetOpenGLBufferUsage(buffer_usage), "qeGraphics::OpenGLSetIndexBufferData");
        if (!allocated)
            buffer->m_Size = 0;
        // GL keeps the index buffer binding in the bound vertex array object, so this also clears
        // the binding there. That does no harm to later draws, since OpenGLDrawElements binds its
        // own index buffer each time.
        g_GL.m_BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        QE_GL_CHECK("qeGraphics::OpenGLSetIndexBufferData");
        return allocated;
    }

    HIndexBuffer OpenGLNewIndexBuffer(HContext _context, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        OpenGLIndexBuffer* buffer = new OpenGLIndexBuffer();
        buffer->m_NameIndex = NewGLBuffer(context, "qeGraphics::OpenGLNewIndexBuffer");
        if (!SetIndexBufferData(buffer, size, data, buffer_usage))
        {
            DeleteGLBuffer(context, buffer->m_NameIndex, "qeGraphics::OpenGLNewIndexBuffer");
            delete buffer;
            return 0;
        }
        // For size 0 the helper returned before it reached its own assignment, so the field is set
        // here for that case. For other sizes this repeats the value already stored.
        buffer->m_Size = size;
        return (HIndexBuffer) buffer;
    }

    void OpenGLDeleteIndexBuffer(HIndexBuffer _buffer)
    {
        OpenGLIndexBuffer* buffer = (OpenGLIndexBuffer*) _buffer;
        if (!buffer)
            return;
        DeleteGLBuffer(g_OpenGLContext, buffer->m_NameIndex, "qeGraphics::OpenGLDeleteIndexBuffer");
        delete buffer;
    }

    void OpenGLSetIndexBufferData(HIndexBuffer buffer, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLSetIndexBufferData");
        SetIndexBufferData((OpenGLIndexBuffer*) buffer, size, data, buffer_usage);
    }

    void OpenGLSetIndexBufferSubData(HIndexBuffer _buffer, uint32_t offset, uint32_t size, const void* data)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLSetIndexBufferSubData");
        OpenGLIndexBuffer* buffer = (OpenGLIndexBuffer*) _buffer;
        if (!buffer)
            return;
        g_GL.m_BindBuffer(GL_ELEMENT_ARRAY_BUFFER, OpenGLGetGLName(g_OpenGLContext, buffer->m_NameIndex));
        QE_GL_CHECK("qeGraphics::OpenGLSetIndexBufferSubData");
        g_GL.m_BufferSubData(GL_ELEMENT_ARRAY_BUFFER, (GLintptr) offset, (GLsizeiptr) size, data);
        QE_GL_CHECK("qeGraphics::OpenGLSetIndexBufferSubData");
        g_GL.m_BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        QE_GL_CHECK("qeGraphics::OpenGLSetIndexBufferSubData");
    }

    bool OpenGLIsIndexBufferFormatSupported(HContext context, IndexBufferFormat format)
    {
        // Shifting a 32-bit value by 32 or more is undefined in C++, so such formats are answered
        // before the shift. Below that, the format is a bit number: format 1 tests mask 2, format
        // 0 tests mask 1.
        if ((uint32_t) format >= 32)
            return false;
        return (((OpenGLContext*) context)->m_IndexBufferFormatSupport & (1u << format)) != 0;
    }

    // ------------------------------------------------------------------
    // Uniform buffers

    static bool SetUniformBuffer(OpenGLUniformBuffer* buffer, uint32_t offset, uint32_t size, const void* data)
    {
        // Worked out in 64 bits so that a huge offset cannot wrap into range.
        if ((uint64_t) offset + size > buffer->m_Size)
        {
            // With a buffer of 256 bytes, offset 240 and size 32 end at 272 and are refused, while
            // offset 224 and size 32 end at exactly 256 and pass. A refused call has not touched
            // GL.
            qeLogError("SetUniformBuffer: offset %u and size %u reach past the buffer's %u bytes.", offset, size, buffer->m_Size);
            return false;
        }
        g_GL.m_BindBuffer(GL_UNIFORM_BUFFER, OpenGLGetGLName(g_OpenGLContext, buffer->m_NameIndex));
        QE_GL_CHECK("qeGraphics::OpenGLSetUniformBuffer");
        bool allocated = true;
        // The range test has passed, so a size equal to m_Size implies offset 0. The else branch
        // therefore always covers exactly the whole buffer, and anything smaller keeps the store
        // and writes into it.
        if (size < buffer->m_Size)
        {
            g_GL.m_BufferSubData(GL_UNIFORM_BUFFER, (GLintptr) offset, (GLsizeiptr) size, data);
            QE_GL_CHECK("qeGraphics::OpenGLSetUniformBuffer");
        }
        else
        {
            // The whole buffer: replace the store.
            allocated = AllocateBufferStore(GL_UNIFORM_BUFFER, size, data, GL_STATIC_DRAW, "qeGraphics::OpenGLSetUniformBuffer");
        }
        g_GL.m_BindBuffer(GL_UNIFORM_BUFFER, 0);
        QE_GL_CHECK("qeGraphics::OpenGLSetUniformBuffer");
        return allocated;
    }

    HUniformBuffer OpenGLNewUniformBuffer(HContext _context, uint32_t layout_hash, uint32_t size)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLNewUniformBuffer");
        OpenGLContext* context = (OpenGLContext*) _context;
        if (!context->m_IsVersion3)
        {
            qeLogWarning("Uniform buffers are not supported on this OpenGL version.");
            return 0;
        }
        OpenGLUniformBuffer* buffer = new OpenGLUniformBuffer();
        buffer->m_LayoutHash = layout_hash;
        // The size must be in the record before SetUniformBuffer runs. With offset 0 and size
        // equal to m_Size, the call passes the range test and takes the branch that allocates the
        // store.
        buffer->m_Size = size;
        // 255 marks a buffer that is not enabled. It cannot be mistaken for a real slot, because
        // sets stay below 4 and bindings below 32.
        buffer->m_Binding = 255;
        buffer->m_Set = 255;
        buffer->m_NameIndex = NewGLBuffer(context, "qeGraphics::OpenGLNewUniformBuffer");
        // Allocates the store without contents.
        if (!SetUniformBuffer(buffer, 0, size, 0))
        {
            DeleteGLBuffer(context, buffer->m_NameIndex, "qeGraphics::OpenGLNewUniformBuffer");
            delete buffer;
            return 0;
        }
        return (HUniformBuffer) buffer;
    }

    void OpenGLSetUniformBuffer(HContext, HUniformBuffer buffer, uint32_t offset, uint32_t size, const void* data)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLSetUniformBuffer");
        if (buffer)
            SetUniformBuffer((OpenGLUniformBuffer*) buffer, offset, size, data);
    }

    void OpenGLEnableUniformBuffer(HContext _context, HUniformBuffer _buffer, uint32_t binding, uint32_t set)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        OpenGLUniformBuffer* buffer = (OpenGLUniformBuffer*) _buffer;
        // Neither the public function nor its callers check the range, and
        // the binding table has 4 x 32 entries.
        if (set >= MAX_SET_COUNT || binding >= MAX_BINDINGS_PER_SET_COUNT)
        {
            qeLogError("EnableUniformBuffer: set %u, binding %u is out of range (sets below %u, bindings below %u).",
                       set, binding, MAX_SET_COUNT, MAX_BINDINGS_PER_SET_COUNT);
            return;
        }
        if (!buffer)
            return;
        // The record remembers only the latest slot. A buffer enabled at two slots stays in the
        // table at both, so these fields are no full list of where it is in use. The range test
        // above also makes the casts to 8 bits lossless.
        buffer->m_Binding = (uint8_t) binding;
        buffer->m_Set = (uint8_t) set;
        // The table holds a plain pointer and does not own the buffer. SetupUniformBlocks reads it
        // at the next draw and binds the buffer to the matching block of the current program.
        context->m_CurrentUniformBuffers[set][binding] = buffer;
    }

    void OpenGLDisableUniformBuffer(HContext _context, HUniformBuffer _buffer)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        OpenGLUniformBuffer* buffer = (OpenGLUniformBuffer*) _buffer;
        if (!buffer)
            return;
        // The whole table is searched instead of the slot in the record, because one buffer may
        // have been enabled at several slots and the record knows only the last of them.
        for (uint32_t set = 0; set < MAX_SET_COUNT; ++set)
        {
            for (uint32_t binding = 0; binding < MAX_BINDINGS_PER_SET_COUNT; ++binding)
            {
                if (context->m_CurrentUniformBuffers[set][binding] == buffer)
                    context->m_CurrentUniformBuffers[set][binding] = 0;
            }
        }
        buffer->m_Binding = 255;
        buffer->m_Set = 255;
    }

    void OpenGLDeleteUniformBuffer(HContext _context, HUniformBuffer _buffer)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        OpenGLUniformBuffer* buffer = (OpenGLUniformBuffer*) _buffer;
        if (!buffer)
            return;
        // The buffer must leave the table before it is freed. Otherwise the next draw whose
        // program uses that slot would read the layout hash and size of a deleted record.
        OpenGLDisableUniformBuffer(_context, _buffer);
        DeleteGLBuffer(context, buffer->m_NameIndex, "qeGraphics::OpenGLDeleteUniformBuffer");
        delete buffer;
    }

    // ------------------------------------------------------------------
    // Storage buffers

    // A draw or dispatch whose program wrote storage buffers left the
    // barrier pending: the shader's writes must be complete before the CPU
    // overwrites any storage buffer.
    static void IssuePendingUpdateBarrier(OpenGLContext* context, const char* operation)
    {
        // The flag belongs to the context and not to a single buffer. OpenGLStorageBufferBarrier
        // and OpenGLDispatchCompute raise it, and one barrier here serves all storage buffers, so
        // several updates in a row after one dispatch issue it only once.
        if (!context->m_StorageBufferUpdateBarrierPending)
            return;
        if (g_GL.m_MemoryBarrier)
        {
            g_GL.m_MemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
            QE_GL_CHECK(operation);
        }
        context->m_StorageBufferUpdateBarrierPending = 0;
    }

    HStorageBuffer OpenGLNewStorageBuffer(HContext _context, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLNewStorageBuffer");
        OpenGLContext* context = (OpenGLContext*) _context;
        OpenGLStorageBuffer* buffer = new OpenGLStorageBuffer();
        buffer->m_Size = size;
        buffer->m_Usage = buffer_usage;
        buffer->m_NameIndex = NewGLBuffer(context, "qeGraphics::OpenGLNewStorageBuffer");
        // No pending barrier is issued here, unlike in the data calls: the GL buffer is new, so no
        // shader can have written to it.
        g_GL.m_BindBuffer(GL_SHADER_STORAGE_BUFFER, OpenGLGetGLName(context, buffer->m_NameIndex));
        QE_GL_CHECK("qeGraphics::OpenGLNewStorageBuffer");
        bool allocated = AllocateBufferStore(GL_SHADER_STORAGE_BUFFER, size, data, GetOpenGLBufferUsage(buffer_usage), "qeGraphics::OpenGLNewStorageBuffer");
        g_GL.m_BindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        QE_GL_CHECK("qeGraphics::OpenGLNewStorageBuffer");
        if (!allocated)
        {
            DeleteGLBuffer(context, buffer->m_NameIndex, "qeGraphics::OpenGLNewStorageBuffer");
            delete buffer;
            return 0;
        }
        return (HStorageBuffer) buffer;
    }

    void OpenGLSetStorageBufferData(HContext _context, HStorageBuffer _buffer, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLSetStorageBufferData");
        OpenGLContext* context = (OpenGLContext*) _context;
        OpenGLStorageBuffer* buffer = (OpenGLStorageBuffer*) _buffer;
        if (!buffer)
            return;
        // Size 0 is no special case here, in contrast to vertex and index buffers: it goes through
        // to GL and leaves the buffer with size 0.
        buffer->m_Size = size;
        buffer->m_Usage = buffer_usage;
        // Has to come before the store is replaced, so that shader writes still under way are
        // finished when the CPU's data goes in.
        IssuePendingUpdateBarrier(context, "qeGraphics::OpenGLSetStorageBufferData");
        g_GL.m_BindBuffer(GL_SHADER_STORAGE_BUFFER, OpenGLGetGLName(context, buffer->m_NameIndex));
        QE_GL_CHECK("qeGraphics::OpenGLSetStorageBufferData");
        if (!AllocateBufferStore(GL_SHADER_STORAGE_BUFFER, size, data, GetOpenGLBufferUsage(buffer_usage), "qeGraphics::OpenGLSetStorageBufferData"))
            buffer->m_Size = 0;
        g_GL.m_BindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        QE_GL_CHECK("qeGraphics::OpenGLSetStorageBufferData");
    }

    void OpenGLSetStorageBufferSubData(HContext _context, HStorageBuffer _buffer, uint32_t offset, uint32_t size, const void* data)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLSetStorageBufferSubData");
        OpenGLContext* context = (OpenGLContext*) _context;
        OpenGLStorageBuffer* buffer = (OpenGLStorageBuffer*) _buffer;
        if (!buffer)
            return;
        // The public function has refused such ranges already.
        QE_ASSERT((uint64_t) offset + size <= buffer->m_Size);
        IssuePendingUpdateBarrier(context, "qeGraphics::OpenGLSetStorageBufferSubData");
        g_GL.m_BindBuffer(GL_SHADER_STORAGE_BUFFER, OpenGLGetGLName(context, buffer->m_NameIndex));
        QE_GL_CHECK("qeGraphics::OpenGLSetStorageBufferSubData");
        g_GL.m_BufferSubData(GL_SHADER_STORAGE_BUFFER, (GLintptr) offset, (GLsizeiptr) size, data);
        QE_GL_CHECK("qeGraphics::OpenGLSetStorageBufferSubData");
        g_GL.m_BindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        QE_GL_CHECK("qeGraphics::OpenGLSetStorageBufferSubData");
    }

    // A null handle and a buffer whose last allocation failed both answer 0.
    uint32_t OpenGLGetStorageBufferSize(HContext, HStorageBuffer buffer)
    {
        return buffer ? ((OpenGLStorageBuffer*) buffer)->m_Size : 0;
    }

    // A null buffer is stored as well and so empties the slot, whereas OpenGLEnableUniformBuffer
    // ignores null. SetupStorageBuffers turns the entry into a GL binding at the next draw or
    // dispatch.
    void OpenGLEnableStorageBuffer(HContext _context, HStorageBuffer buffer, uint32_t binding, uint32_t set)
    {
        // The public function ignores other values before.
        QE_ASSERT(set < MAX_SET_COUNT && binding < MAX_BINDINGS_PER_SET_COUNT);
        ((OpenGLContext*) _context)->m_CurrentStorageBuffers[set][binding] = (OpenGLStorageBuffer*) buffer;
    }

    void OpenGLDisableStorageBuffer(HContext _context, HStorageBuffer buffer)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        if (!buffer)
            return;
        // The storage record keeps no set or binding at all, so searching the table is the only
        // way to find the slots that refer to this buffer.
        for (uint32_t set = 0; set < MAX_SET_COUNT; ++set)
        {
            for (uint32_t binding = 0; binding < MAX_BINDINGS_PER_SET_COUNT; ++binding)
            {
                if (context->m_CurrentStorageBuffers[set][binding] == (OpenGLStorageBuffer*) buffer)
                    context->m_CurrentStorageBuffers[set][binding] = 0;
            }
        }
    }

    void OpenGLDeleteStorageBuffer(HContext _context, HStorageBuffer _buffer)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        OpenGLStorageBuffer* buffer = (OpenGLStorageBuffer*) _buffer;
        if (!buffer)
            return;
        // Clears the slots first, since SetupStorageBuffers would otherwise follow a pointer to
        // the freed record at the next draw.
        OpenGLDisableStorageBuffer(_context, _buffer);
        DeleteGLBuffer(context, buffer->m_NameIndex, "qeGraphics::OpenGLDeleteStorageBuffer");
        delete buffer;
    }
}
