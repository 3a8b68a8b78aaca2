/*
 * Turns one macro list of GL functions into a struct of typed function pointers and declares the
 * global instance that the back end calls through. A user of the list passes in the name of its
 * own macro, which is then applied to each row, so the struct and the code that fills or fakes it
 * cannot drift apart. At run time a lookup function supplies addresses, initialisation stores them
 * in g_GL, and later calls read them from there. A replacement lookup therefore has to be set
 * before initialisation, whereas a replacement table can be assigned to g_GL directly.
 */
#pragma once
// Every OpenGL entry point the back end calls, as one list. The list makes
// the back end's function table (GLFunctions), the names the loader looks
// up, and (in tests and benchmarks) recording or no-op stand-ins, so that
// nothing reaches GL except through the table.
//
//     QE_GL_FUNCTION(kind, return type, name without "gl", (parameters), (arguments))
//
// Kinds, in load order:
//   GL_ENTRY_BASE      the GL 1.x functions the system library exports; looked up
//                      by their plain name only
//   GL_ENTRY_REQUIRED  looked up as name, name"ARB", name"EXT"; initialisation
//                      fails when none of them is found
//   GL_ENTRY_OPTIONAL  like required, but a missing one only clears the feature
//                      that needs it (compute and image bindings)
//   GL_ENTRY_QUALIFIED filled only while null, through the extension list
//                      (OpenGLGetProcAddressExt), never by the plain loader
//
// The order of the required and optional entries is the order in which they
// are looked up, which decides which missing name is reported first.
#include <GL/gl.h>
#include <GL/glext.h>

// The parameter and argument lists are wrapped in parentheses so that their commas do not split
// the row: (GLenum pname, GLint* data) counts as one macro argument, and a function without
// parameters passes (). Nothing separates the rows, so the macro passed in must supply its own
// semicolon or comma. Each line but the last ends in a backslash with nothing after it; a row
// added below ReadBuffer needs one on ReadBuffer's line too. Comments inside must be the block
// kind, because a line comment would swallow all the joined lines after it. A name may appear only
// once, or GLFunctions gets a duplicate member.
#define QE_GL_FUNCTIONS(QE_GL_FUNCTION)                                                                                                   \
    /* GL 1.x */                                                                                                                          \
    QE_GL_FUNCTION(GL_ENTRY_BASE, GLenum, GetError, (), ())                                                                               \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, GetIntegerv, (GLenum pname, GLint* data), (pname, data))                                          \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, GetFloatv, (GLenum pname, GLfloat* data), (pname, data))                                          \
    QE_GL_FUNCTION(GL_ENTRY_BASE, const GLubyte*, GetString, (GLenum name), (name))                                                       \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, Enable, (GLenum cap), (cap))                                                                      \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, Disable, (GLenum cap), (cap))                                                                     \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, ColorMask, (GLboolean r, GLboolean g, GLboolean b, GLboolean a), (r, g, b, a))                   \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, DepthMask, (GLboolean flag), (flag))                                                              \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, DepthFunc, (GLenum func), (func))                                                                 \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, StencilMask, (GLuint mask), (mask))                                                               \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, CullFace, (GLenum mode), (mode))                                                                  \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, FrontFace, (GLenum mode), (mode))                                                                 \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, Scissor, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))               \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, Viewport, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))              \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, ClearColor, (GLfloat r, GLfloat g, GLfloat b, GLfloat a), (r, g, b, a))                          \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, ClearDepth, (GLdouble depth), (depth))                                                            \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, ClearStencil, (GLint s), (s))                                                                     \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, Clear, (GLbitfield mask), (mask))                                                                 \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, ReadPixels, (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, void* pixels), (x, y, width, height, format, type, pixels)) \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, PolygonOffset, (GLfloat factor, GLfloat units), (factor, units))                                  \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, PixelStorei, (GLenum pname, GLint param), (pname, param))                                         \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, Flush, (), ())                                                                                    \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, Finish, (), ())                                                                                   \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, GenTextures, (GLsizei n, GLuint* textures), (n, textures))                                       \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, DeleteTextures, (GLsizei n, const GLuint* textures), (n, textures))                              \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, BindTexture, (GLenum target, GLuint texture), (target, texture))                                 \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, TexImage2D, (GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type, const void* pixels), (target, level, internalformat, width, height, border, format, type, pixels)) \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, TexSubImage2D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLenum type, const void* pixels), (target, level, xoffset, yoffset, width, height, format, type, pixels)) \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, TexParameteri, (GLenum target, GLenum pname, GLint param), (target, pname, param))               \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, TexParameterf, (GLenum target, GLenum pname, GLfloat param), (target, pname, param))             \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, DrawArrays, (GLenum mode, GLint first, GLsizei count), (mode, first, count))                     \
    QE_GL_FUNCTION(GL_ENTRY_BASE, void, DrawElements, (GLenum mode, GLsizei count, GLenum type, const void* indices), (mode, count, type, indices)) \
    /* Required, in lookup order */                                                                                                       \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, EnableVertexAttribArray, (GLuint index), (index))                                             \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, DisableVertexAttribArray, (GLuint index), (index))                                            \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, VertexAttribPointer, (GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride, const void* pointer), (index, size, type, normalized, stride, pointer)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, CompressedTexImage2D, (GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height, GLint border, GLsizei image_size, const void* data), (target, level, internalformat, width, height, border, image_size, data)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, CompressedTexSubImage2D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLsizei image_size, const void* data), (target, level, xoffset, yoffset, width, height, format, image_size, data)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GenBuffers, (GLsizei n, GLuint* buffers), (n, buffers))                                      \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, DeleteBuffers, (GLsizei n, const GLuint* buffers), (n, buffers))                             \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, BindBuffer, (GLenum target, GLuint buffer), (target, buffer))                                \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, BufferData, (GLenum target, GLsizeiptr size, const void* data, GLenum usage), (target, size, data, usage)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GenRenderbuffers, (GLsizei n, GLuint* renderbuffers), (n, renderbuffers))                    \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, BindRenderbuffer, (GLenum target, GLuint renderbuffer), (target, renderbuffer))              \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, RenderbufferStorage, (GLenum target, GLenum internalformat, GLsizei width, GLsizei height), (target, internalformat, width, height)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, FramebufferTexture2D, (GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level), (target, attachment, textarget, texture, level)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, FramebufferRenderbuffer, (GLenum target, GLenum attachment, GLenum renderbuffertarget, GLuint renderbuffer), (target, attachment, renderbuffertarget, renderbuffer)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GenFramebuffers, (GLsizei n, GLuint* framebuffers), (n, framebuffers))                       \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, BindFramebuffer, (GLenum target, GLuint framebuffer), (target, framebuffer))                 \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, DeleteFramebuffers, (GLsizei n, const GLuint* framebuffers), (n, framebuffers))              \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, DeleteRenderbuffers, (GLsizei n, const GLuint* renderbuffers), (n, renderbuffers))           \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, BufferSubData, (GLenum target, GLintptr offset, GLsizeiptr size, const void* data), (target, offset, size, data)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void*, MapBuffer, (GLenum target, GLenum access), (target, access))                                \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, GLboolean, UnmapBuffer, (GLenum target), (target))                                                  \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, ActiveTexture, (GLenum texture), (texture))                                                   \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, GLenum, CheckFramebufferStatus, (GLenum target), (target))                                          \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, GLint, GetAttribLocation, (GLuint program, const GLchar* name), (program, name))                   \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GetActiveAttrib, (GLuint program, GLuint index, GLsizei buf_size, GLsizei* length, GLint* size, GLenum* type, GLchar* name), (program, index, buf_size, length, size, type, name)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, GLuint, CreateShader, (GLenum type), (type))                                                        \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, ShaderSource, (GLuint shader, GLsizei count, const GLchar* const* string, const GLint* length), (shader, count, string, length)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, CompileShader, (GLuint shader), (shader))                                                     \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GetShaderiv, (GLuint shader, GLenum pname, GLint* params), (shader, pname, params))           \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GetShaderInfoLog, (GLuint shader, GLsizei buf_size, GLsizei* length, GLchar* info_log), (shader, buf_size, length, info_log)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GetProgramInfoLog, (GLuint program, GLsizei buf_size, GLsizei* length, GLchar* info_log), (program, buf_size, length, info_log)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, DeleteShader, (GLuint shader), (shader))                                                      \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, GLuint, CreateProgram, (), ())                                                                      \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, AttachShader, (GLuint program, GLuint shader), (program, shader))                            \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, LinkProgram, (GLuint program), (program))                                                     \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, DeleteProgram, (GLuint program), (program))                                                   \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, UseProgram, (GLuint program), (program))                                                      \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GetProgramiv, (GLuint program, GLenum pname, GLint* params), (program, pname, params))       \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GetActiveUniform, (GLuint program, GLuint index, GLsizei buf_size, GLsizei* length, GLint* size, GLenum* type, GLchar* name), (program, index, buf_size, length, size, type, name)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, GLint, GetUniformLocation, (GLuint program, const GLchar* name), (program, name))                  \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, Uniform4fv, (GLint location, GLsizei count, const GLfloat* value), (location, count, value)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, UniformMatrix4fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat* value), (location, count, transpose, value)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, Uniform1i, (GLint location, GLint v0), (location, v0))                                       \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, StencilOpSeparate, (GLenum face, GLenum sfail, GLenum dpfail, GLenum dppass), (face, sfail, dpfail, dppass)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, StencilFuncSeparate, (GLenum face, GLenum func, GLint ref, GLuint mask), (face, func, ref, mask)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, BlendFuncSeparate, (GLenum sfactor_rgb, GLenum dfactor_rgb, GLenum sfactor_alpha, GLenum dfactor_alpha), (sfactor_rgb, dfactor_rgb, sfactor_alpha, dfactor_alpha)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, BlendEquationSeparate, (GLenum mode_rgb, GLenum mode_alpha), (mode_rgb, mode_alpha))         \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, TexSubImage3D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLenum type, const void* pixels), (target, level, xoffset, yoffset, zoffset, width, height, depth, format, type, pixels)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, TexImage3D, (GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type, const void* pixels), (target, level, internalformat, width, height, depth, border, format, type, pixels)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, CompressedTexImage3D, (GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height, GLsizei depth, GLint border, GLsizei image_size, const void* data), (target, level, internalformat, width, height, depth, border, image_size, data)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, CompressedTexSubImage3D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLsizei image_size, const void* data), (target, level, xoffset, yoffset, zoffset, width, height, depth, format, image_size, data)) \
    /* Optional: compute and image bindings */                                                                                            \
    QE_GL_FUNCTION(GL_ENTRY_OPTIONAL, void, DispatchCompute, (GLuint x, GLuint y, GLuint z), (x, y, z))                                 \
    QE_GL_FUNCTION(GL_ENTRY_OPTIONAL, void, MemoryBarrier, (GLbitfield barriers), (barriers))                                            \
    QE_GL_FUNCTION(GL_ENTRY_OPTIONAL, void, BindImageTexture, (GLuint unit, GLuint texture, GLint level, GLboolean layered, GLint layer, GLenum access, GLenum format), (unit, texture, level, layered, layer, access, format)) \
    /* Required, second group */                                                                                                          \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, BindBufferBase, (GLenum target, GLuint index, GLuint buffer), (target, index, buffer))      \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GetIntegeri_v, (GLenum target, GLuint index, GLint* data), (target, index, data))           \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, GLuint, GetUniformBlockIndex, (GLuint program, const GLchar* name), (program, name))              \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GetActiveUniformBlockiv, (GLuint program, GLuint index, GLenum pname, GLint* params), (program, index, pname, params)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GetActiveUniformsiv, (GLuint program, GLsizei count, const GLuint* indices, GLenum pname, GLint* params), (program, count, indices, pname, params)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, UniformBlockBinding, (GLuint program, GLuint index, GLuint binding), (program, index, binding)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, const GLubyte*, GetStringi, (GLenum name, GLuint index), (name, index))                          \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, GenVertexArrays, (GLsizei n, GLuint* arrays), (n, arrays))                                   \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, BindVertexArray, (GLuint array), (array))                                                    \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, DrawBuffers, (GLsizei n, const GLenum* bufs), (n, bufs))                                     \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, GLint, GetFragDataLocation, (GLuint program, const GLchar* name), (program, name))                \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, BindFragDataLocation, (GLuint program, GLuint color, const GLchar* name), (program, color, name)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, DrawArraysInstanced, (GLenum mode, GLint first, GLsizei count, GLsizei instance_count), (mode, first, count, instance_count)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, DrawElementsInstanced, (GLenum mode, GLsizei count, GLenum type, const void* indices, GLsizei instance_count), (mode, count, type, indices, instance_count)) \
    QE_GL_FUNCTION(GL_ENTRY_REQUIRED, void, VertexAttribDivisor, (GLuint index, GLuint divisor), (index, divisor))                      \
    /* Extension-qualified: filled while null, through the extension list */                                                              \
    QE_GL_FUNCTION(GL_ENTRY_QUALIFIED, void, DiscardFramebuffer, (GLenum target, GLsizei count, const GLenum* attachments), (target, count, attachments)) \
    QE_GL_FUNCTION(GL_ENTRY_QUALIFIED, void, DrawBuffersExt, (GLsizei n, const GLenum* bufs), (n, bufs))                                \
    QE_GL_FUNCTION(GL_ENTRY_QUALIFIED, void, RenderbufferStorageMultisample, (GLenum target, GLsizei samples, GLenum internalformat, GLsizei width, GLsizei height), (target, samples, internalformat, width, height)) \
    QE_GL_FUNCTION(GL_ENTRY_QUALIFIED, void, BlitFramebuffer, (GLint src_x0, GLint src_y0, GLint src_x1, GLint src_y1, GLint dst_x0, GLint dst_y0, GLint dst_x1, GLint dst_y1, GLbitfield mask, GLenum filter), (src_x0, src_y0, src_x1, src_y1, dst_x0, dst_y0, dst_x1, dst_y1, mask, filter)) \
    QE_GL_FUNCTION(GL_ENTRY_QUALIFIED, void, ReadBuffer, (GLenum src), (src))

namespace qeGraphics
{
    // Gives the first argument of each row a value that an expansion can compare or store. The
    // enum is unscoped because the rows write GL_ENTRY_BASE and the others without a qualifier, so
    // code that evaluates the kind must be able to see this namespace. It may be declared after
    // the list, since a macro body is only resolved where it is expanded. The rows are not sorted
    // by these values: BindBufferBase, with 1, comes after BindImageTexture, with 2. A pass that
    // wants one kind at a time has to filter by kind rather than stop at the first change.
    enum GLEntryKind
    {
        // Separate from the required kind because of how platforms hand these out. On Windows,
        // wglGetProcAddress does not return the GL 1.1 functions that opengl32 exports, so the
        // lookup must also be able to reach the library's own exports. That is why TexImage2D
        // belongs here while TexImage3D, which came with GL 1.2, is a required entry. An ARB or
        // EXT spelling would bring nothing for functions this old. ClearDepth takes a GLdouble, as
        // in desktop GL; OpenGL ES has only the float version under another name, so the row
        // cannot be matched to that one by its plain name.
        GL_ENTRY_BASE      = 0,
        // For BufferData the names tried are glBufferData, glBufferDataARB and glBufferDataEXT,
        // and the first one found fills m_BufferData. The suffixed function is called with the
        // parameters of the row, so a row fits this kind only if its ARB and EXT forms take the
        // same ones. Put a function here only if the back end cannot run without it, because one
        // missing name stops initialisation. The entries form two runs with the optional ones
        // between them: if both GenBuffers and BindVertexArray were missing, GenBuffers would be
        // the one reported, as it stands earlier in the list.
        GL_ENTRY_REQUIRED  = 1,
        // These members can still be null after initialisation has succeeded, so code must check
        // the matching feature before it calls DispatchCompute, MemoryBarrier or BindImageTexture;
        // a call through a null pointer is undefined behaviour. The functions are optional because
        // they are newer than the rest of the list: image bindings and memory barriers entered
        // core GL with 4.2 and compute with 4.3, while macOS stops at 4.1. Making one of them
        // required would shut out such contexts even for programs that never use compute. A new
        // entry of this kind needs a feature of its own to clear, or its absence goes unnoticed.
        GL_ENTRY_OPTIONAL  = 2,
        GL_ENTRY_QUALIFIED = 3,
    };

    // The back end's one table of GL entry points. Member m_X holds glX.
    struct GLFunctions
    {
// The Enable row becomes void (*m_Enable) (GLenum cap); and is called as g_GL.m_Enable(GL_BLEND).
// The parentheses around the starred name matter: without them the line would declare a member
// function returning void*. The kind and args parameters are unused here but must be listed,
// because each row passes five arguments. Pasting the name onto m_ also keeps the preprocessor
// from expanding it first, which matters for MemoryBarrier, a name that Windows headers define as
// a macro on some targets. Another expansion that uses a name without pasting or quoting it would
// lose that protection.
#define QE_GL_MEMBER(kind, ret, name, params, args) ret (*m_##name) params;
        QE_GL_FUNCTIONS(QE_GL_MEMBER)
#undef QE_GL_MEMBER
    };

    // Every GL call of the back end goes through this table. Initialisation
    // fills it from the window layer's lookup; tests and benchmarks assign a
    // table of stand-ins (keep a copy and assign it back afterwards).
    extern GLFunctions g_GL;

    // The lookup the loader uses: the window layer's GetProcAddress unless a
    // test set another (null restores the window layer's).
    typedef void* (*GLProcAddressLookup)(const char* name);
    // The lookup is a plain function pointer, so a lambda with captures does not convert to it,
    // and any state a test needs must live outside the function. It should return null for a name
    // it does not know, because that is how the loader learns to try the next spelling. Nothing
    // can check the type behind the returned void*: the function must have exactly the return type
    // and parameters of its row, or the later call through g_GL is undefined. Setting a lookup
    // after initialisation comes too late for entries that are already loaded.
    void SetGLProcAddressLookup(GLProcAddressLookup lookup);
    // Lets a test save the current lookup before it installs its own and hand it back to
    // SetGLProcAddressLookup at the end. Restoring the saved value, rather than passing null,
    // keeps nested overrides intact: if an outer test set A and an inner one sets B, null would
    // drop back to the window layer's lookup instead of to A. It does not bring back addresses
    // already loaded through the other lookup; for that, g_GL has to be saved and restored as
    // well.
    GLProcAddressLookup GetGLProcAddressLookup();
}
