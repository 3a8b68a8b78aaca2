// Values for the current program and the viewport: 4-float vectors and 4x4
// matrices go straight to a GL uniform location or into the CPU copy of a
// uniform block (uploaded by the next draw set-up), samplers are tied to
// texture units, the viewport is set and remembered.
//
// A block-member location names a block and member of the current program;
// one that names none (no current program, or a location kept from another
// program) is refused with an error instead of writing outside the copy.
#include <graphics/opengl/graphics_opengl_private.h>

#include <string.h>

#include <qesdk/ylib/log.h>
#include <ylib/profile.h>

namespace qeGraphics
{
    static inline bool IsBlockMemberLocation(HUniformLocation location)
    {
        return (location & 0x0000FFFF00000000ull) != 0;
    }

    // The bytes of a block member's CPU copy that `size` bytes of data go
    // to, or null (logged) when the location names nothing that holds them.
    static uint8_t* GetBlockMemberData(OpenGLContext* context, HUniformLocation location, uint32_t size, const char* operation)
    {
        OpenGLProgram* program = (OpenGLProgram*) context->m_CurrentProgram;
        const uint32_t block_index = (uint32_t) (location & 0xFFFF);
        const uint32_t member = (uint32_t) ((location >> 16) & 0xFFFF);
        if (program && block_index < program->m_UniformBlockCount)
        {
            OpenGLUniformBlock& block = program->m_UniformBlocks[block_index];
            if (block.m_BlockMemory && member < block.m_ActiveUniforms)
            {
                const uint64_t offset = block.m_Offsets[member];
                if (offset + size <= block.m_BlockSize)
                {
                    block.m_Dirty = 1;
                    return block.m_BlockMemory + offset;
                }
            }
        }
        qeLogError("%s: uniform location 0x%llx names no uniform block member of the current program that holds %u bytes.",
                   operation, (unsigned long long) location, size);
        return 0;
    }

    void OpenGLSetConstantV4(HContext _context, const qeVMath::Vector4* data, int32_t count, HUniformLocation location)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        if (count <= 0)
            return;
        if (IsBlockMemberLocation(location))
        {
            uint8_t* to = GetBlockMemberData(context, location, (uint32_t) count * 16, "qeGraphics::OpenGLSetConstantV4");
            if (to)
                memcpy(to, data, (size_t) count * 16);
            return;
        }
        g_GL.m_Uniform4fv((GLint) location, count, (const GLfloat*) data);
        QE_GL_CHECK("qeGraphics::OpenGLSetConstantV4");
    }

    void OpenGLSetConstantM4(HContext _context, const qeVMath::Matrix4* data, int32_t count, HUniformLocation location)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        if (count <= 0)
            return;
        if (IsBlockMemberLocation(location))
        {
            uint8_t* to = GetBlockMemberData(context, location, (uint32_t) count * 64, "qeGraphics::OpenGLSetConstantM4");
            if (to)
                memcpy(to, data, (size_t) count * 64);
            return;
        }
        g_GL.m_UniformMatrix4fv((GLint) location, count, GL_FALSE, (const GLfloat*) data);
        QE_GL_CHECK("qeGraphics::OpenGLSetConstantM4");
    }

    void OpenGLSetSampler(HContext _context, HUniformLocation location, int32_t unit)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        if (unit < 0 || unit >= (int32_t) OPENGL_TEXTURE_UNIT_COUNT)
        {
            qeLogError("Texture unit %d is out of range [0, %d).", unit, (int32_t) OPENGL_TEXTURE_UNIT_COUNT);
            return;
        }
        OpenGLProgram* program = (OpenGLProgram*) context->m_CurrentProgram;
        if (program)
        {
            program->m_TextureUnitTypes[unit] = 0;
            for (const Uniform& uniform : program->m_Base.m_Uniforms)
            {
                if (uniform.m_Location == location)
                {
                    program->m_TextureUnitTypes[unit] = (uint32_t) uniform.m_Type;
                    break;
                }
            }
        }
        g_GL.m_Uniform1i((GLint) location, unit);
        QE_GL_CHECK("qeGraphics::OpenGLSetSampler");
    }

    void OpenGLSetViewport(HContext _context, int32_t x, int32_t y, int32_t width, int32_t height)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        g_GL.m_Viewport(x, y, width, height);
        QE_GL_CHECK("qeGraphics::OpenGLSetViewport");
        OpenGLRect viewport = { x, y, width, height };
        context->m_Viewport = viewport;
    }

    void OpenGLGetViewport(HContext _context, int32_t* x, int32_t* y, int32_t* width, int32_t* height)
    {
        const OpenGLRect& viewport = ((OpenGLContext*) _context)->m_Viewport;
        *x = viewport.m_X;
        *y = viewport.m_Y;
        *width = viewport.m_Width;
        *height = viewport.m_Height;
    }

    // After a lost device: every stored GL name becomes 0, no GL object is
    // deleted, and every record keeps its index.
    void OpenGLInvalidateGraphicsHandles(HContext _context)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        qeMutex::Mutex mutex = context->m_GLNamesMutex;
        if (mutex)
            qeMutex::Lock(mutex);
        for (uint32_t& name : context->m_GLNames)
            name = 0;
        if (mutex)
            qeMutex::Unlock(mutex);
    }
}
