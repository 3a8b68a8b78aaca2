// Vertex declarations, the draw set-up, draws and compute dispatches.
//
// Everything the engine asked for since the last draw (pipeline state,
// uniform blocks and storage buffers of the current program, the textures
// of the 32 units with their sampler state) reaches GL in DrawSetup, right
// before the draw or dispatch. What can be cached is: a declaration's
// attribute locations until the program changes, a texture's applied
// sampler state for as long as the texture lives.
//
// A draw or dispatch without a current program is refused before anything
// is counted or sent: there are no blocks to bind and GL would draw with
// whatever program it had.
#include <graphics/opengl/graphics_opengl_private.h>
#include <graphics/graphics_vertices_private.h>

#include <stdlib.h>

#include <qesdk/ylib/log.h>
#include <ylib/profile.h>

namespace qeGraphics
{
    // ------------------------------------------------------------------
    // Vertex declarations

    // Locations an element occupies and the components of each: a 3x3
    // matrix takes 3 locations of 3, a 4x4 matrix 4 of 4.
    static void GetElementLocations(uint32_t element_count, uint32_t* location_count, uint32_t* components)
    {
        // A 2x2 matrix has 4 elements and falls into the last branch as one location of 4
        // components, just like a 4-component vector. Counts such as 7 do not get this far:
        // IsElementDrawable refuses them, the element keeps location -1, and both callers skip it.
        if (element_count == 9)
        {
            *location_count = 3;
            *components = 3;
        }
        else if (element_count == 16)
        {
            *location_count = 4;
            *components = 4;
        }
        else
        {
            *location_count = 1;
            *components = element_count;
        }
    }

    // Works in two passes over the streams. The first only adds up the packed vertex size, so that
    // a vertex too large for the 16-bit fields is refused before anything is allocated; the second
    // fills the elements with the same running offset.
    static HVertexDeclaration NewDeclaration(HVertexStreamDeclaration stream_declaration, const char* operation)
    {
        if (!stream_declaration)
        {
            qeLogError("%s: no stream declaration.", operation);
            return 0;
        }
        const uint32_t stream_count = stream_declaration->m_Streams.Size();
        uint32_t offset = 0;
        for (uint32_t i = 0; i < stream_count; ++i)
            offset += stream_declaration->m_Streams[i].m_Size * GetTypeSize(stream_declaration->m_Streams[i].m_Type);
        // Offsets, counts and the stride are 16-bit fields of the record.
        if (offset > 0xffff || stream_count > 0xffff)
        {
            qeLogError("%s: a vertex of %u bytes in %u streams does not fit a vertex declaration.", operation, offset, stream_count);
            return 0;
        }

        // Both blocks come from calloc, so they must be released with free, the stream array on
        // its own. The zeroed record has no bound program, which makes the first enable with a
        // real program resolve the locations.
        VertexDeclaration* declaration = (VertexDeclaration*) calloc(1, sizeof(VertexDeclaration));
        // At least one element is requested, because calloc with a count of 0 may answer null even
        // when memory is left.
        declaration->m_Streams = (VertexElement*) calloc(stream_count ? stream_count : 1, sizeof(VertexElement));
        offset = 0;
        for (uint32_t i = 0; i < stream_count; ++i)
        {
            const VertexStream& stream = stream_declaration->m_Streams[i];
            VertexElement& element = declaration->m_Streams[i];
            element.m_NameHash = stream.m_NameHash;
            element.m_Location = -1;
            element.m_Size = (uint16_t) stream.m_Size;
            // Streams are packed in their declared order without padding. Three floats followed by
            // four unsigned bytes get offsets 0 and 12, and the stride becomes 16.
            element.m_Offset = (uint16_t) offset;
            element.m_Type = stream.m_Type;
            element.m_Normalize = stream.m_Normalize;
            offset += stream.m_Size * GetTypeSize(stream.m_Type);
        }
        declaration->m_StreamCount = (uint16_t) stream_count;
        declaration->m_Stride = (uint16_t) offset;
        declaration->m_StepFunction = stream_declaration->m_StepFunction;
        return declaration;
    }

    HVertexDeclaration OpenGLNewVertexDeclaration(HContext, HVertexStreamDeclaration stream_declaration)
    {
        return NewDeclaration(stream_declaration, "qeGraphics::OpenGLNewVertexDeclaration");
    }

    HVertexDeclaration OpenGLNewVertexDeclarationWithStride(HContext, HVertexStreamDeclaration stream_declaration, uint32_t stride)
    {
        // The packed layout is built first and only the distance between vertices is replaced; the
        // element offsets stay. With 16 packed bytes and a stride of 32, GL skips the last 16
        // bytes of each vertex. The 16-bit limit in NewDeclaration applies to the packed size,
        // whatever stride is given.
        HVertexDeclaration declaration = NewDeclaration(stream_declaration, "qeGraphics::OpenGLNewVertexDeclarationWithStride");
        if (declaration)
            declaration->m_Stride = (uint16_t) stride;
        return declaration;
    }

    // A stream GL cannot point an attribute at (a Type without a GL vertex
    // type, or a shape no attribute has) is left unbound instead of raising
    // GL errors at every draw.
    static bool IsElementDrawable(const VertexElement& element)
    {
        // This test relies on the order of the Type enum: the types usable for attributes must
        // come no later than TYPE_FLOAT. A new type inserted before it would pass here and then
        // needs a GL type and a size.
        if (element.m_Type > TYPE_FLOAT)
        {
            qeLogError("Vertex stream %llu has the type %s, which cannot feed a vertex attribute; the stream is not bound.",
                       (unsigned long long) element.m_NameHash, TypeToString(element.m_Type));
            return false;
        }
        if (element.m_Size == 0 || (element.m_Size > 4 && element.m_Size != 9 && element.m_Size != 16))
        {
            qeLogError("Vertex stream %llu has %u elements; a vertex attribute takes 1 to 4, 9 or 16. The stream is not bound.",
                       (unsigned long long) element.m_NameHash, (uint32_t) element.m_Size);
            return false;
        }
        return true;
    }

    // Matches streams to the program's attributes by name hash and stores the result in the
    // declaration. The declaration remembers one program at a time, so sharing it between two
    // programs that alternate means resolving it again at each switch.
    void OpenGLResolveVertexDeclaration(HContext _context, HVertexDeclaration declaration, HProgram program)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        const OpenGLProgram* gl_program = (const OpenGLProgram*) program;
        for (uint32_t i = 0; i < declaration->m_StreamCount; ++i)
        {
            VertexElement& element = declaration->m_Streams[i];
            // Reset first, so that a stream the new program does not use cannot keep the location
            // it had in the previous program.
            element.m_Location = -1;
            if (!gl_program)
                continue;
            for (const OpenGLAttribute& attribute : gl_program->m_Attributes)
            {
                if (attribute.m_NameHash == element.m_NameHash && attribute.m_Location != -1)
                {
                    // Tested only for streams the program really reads, so an odd stream that
                    // nobody uses causes no log line. The message appears once per resolve and not
                    // once per draw, because the location stays at -1 in the cache.
                    if (IsElementDrawable(element))
                        element.m_Location = (int16_t) attribute.m_Location;
                    break;
                }
            }
        }
        // These two values are the key of the cache that OpenGLEnableVertexDeclaration compares. A
        // change of the context's version makes all cached locations stale at once, even when the
        // program handle is the same as before.
        declaration->m_BoundForProgram = program;
        declaration->m_ModificationVersion = context->m_ModificationVersion;
    }

    void SetVertexAttribute(OpenGLContext* context, uint32_t location, uint32_t components, GLenum gl_type, bool normalize, uint32_t stride, uint32_t offset, uint32_t divisor)
    {
        QE_PROFILE_SCOPE("qeGraphics::SetVertexAttribute");
        g_GL.m_EnableVertexAttribArray(location);
        QE_GL_CHECK("qeGraphics::SetVertexAttribute");
        // GL takes the source buffer from the current GL_ARRAY_BUFFER binding at this call and
        // reads the last argument as a byte offset into it. The vertex buffer must therefore be
        // enabled before the declaration.
        g_GL.m_VertexAttribPointer(location, (GLint) components, gl_type, normalize ? GL_TRUE : GL_FALSE, (GLsizei) stride, (const void*) (uintptr_t) offset);
        QE_GL_CHECK("qeGraphics::SetVertexAttribute");
        if (context->m_InstancingSupport)
        {
            // Set for each attribute even when it is 0, because GL remembers the divisor per
            // location. A location last used for instance data would otherwise keep advancing per
            // instance. Divisor 0 advances per vertex, 1 once per instance.
            g_GL.m_VertexAttribDivisor(location, divisor);
            QE_GL_CHECK("qeGraphics::SetVertexAttribute");
        }
    }

    void OpenGLEnableVertexDeclaration(HContext _context, HVertexDeclaration declaration, uint32_t, uint32_t base_offset, HProgram program)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLEnableVertexDeclaration");
        QE_ASSERT(_context);
        QE_ASSERT(declaration);
        OpenGLContext* context = (OpenGLContext*) _context;

        // The back end uses one vertex array object for everything.
        if (g_GL.m_BindVertexArray)
        {
            // Must come before the attribute calls, since GL stores enabled attributes, their
            // pointers and their divisors in the vertex array object that is bound at that time.
            g_GL.m_BindVertexArray(OpenGLGetGLName(context, context->m_DefaultVertexArray));
            QE_GL_CHECK("qeGraphics::OpenGLEnableVertexDeclaration");
        }

        if (declaration->m_ModificationVersion != context->m_ModificationVersion || declaration->m_BoundForProgram != program)
            OpenGLResolveVertexDeclaration(_context, declaration, program);

        for (uint32_t i = 0; i < declaration->m_StreamCount; ++i)
        {
            const VertexElement& element = declaration->m_Streams[i];
            if (element.m_Location == -1)
                continue;
            uint32_t location_count, components;
            GetElementLocations(element.m_Size, &location_count, &components);
            const uint32_t type_size = GetTypeSize(element.m_Type);
            const GLenum gl_type = GetOpenGLType(element.m_Type);
            for (uint32_t j = 0; j < location_count; ++j)
            {
                // A matrix is sent as consecutive locations, each one step further into the
                // vertex. For a 4x4 float matrix at element offset 12 and base offset 0, the four
                // locations start at bytes 12, 28, 44 and 60. They all share the vertex stride.
                SetVertexAttribute(context, (uint32_t) element.m_Location + j, components, gl_type, element.m_Normalize != 0, declaration->m_Stride,
                                   base_offset + element.m_Offset + components * j * type_size, declaration->m_StepFunction);
            }
        }
    }

    // Uses the locations cached by the last resolve, so it has to run before the declaration is
    // resolved for another program. Otherwise it would switch off the new program's locations and
    // leave the old ones enabled.
    void OpenGLDisableVertexDeclaration(HContext _context, HVertexDeclaration declaration)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLDisableVertexDeclaration");
        QE_ASSERT(_context);
        QE_ASSERT(declaration);
        for (uint32_t i = 0; i < declaration->m_StreamCount; ++i)
        {
            const VertexElement& element = declaration->m_Streams[i];
            if (element.m_Location == -1)
                continue;
            uint32_t location_count, components;
            GetElementLocations(element.m_Size, &location_count, &components);
            for (uint32_t j = 0; j < location_count; ++j)
            {
                g_GL.m_DisableVertexAttribArray((uint32_t) element.m_Location + j);
                QE_GL_CHECK("qeGraphics::OpenGLDisableVertexDeclaration");
            }
        }
        g_GL.m_BindBuffer(GL_ARRAY_BUFFER, 0);
        QE_GL_CHECK("qeGraphics::OpenGLDisableVertexDeclaration");
        g_GL.m_BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        QE_GL_CHECK("qeGraphics::OpenGLDisableVertexDeclaration");
    }

    void OpenGLEnableVertexBuffer(HContext _context, HVertexBuffer buffer, uint32_t)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLEnableVertexBuffer");
        OpenGLContext* context = (OpenGLContext*) _context;
        // A null buffer binds name 0, which detaches the vertex buffer target.
        GLuint name = buffer ? OpenGLGetGLName(context, ((OpenGLVertexBuffer*) buffer)->m_NameIndex) : 0;
        g_GL.m_BindBuffer(GL_ARRAY_BUFFER, name);
        QE_GL_CHECK("qeGraphics::OpenGLEnableVertexBuffer");
    }

    // ------------------------------------------------------------------
    // Draw set-up

    static void SetupUniformBlocks(OpenGLContext* context, OpenGLProgram* program)
    {
        // Each block gets its data from one of two places. A compatible engine buffer enabled at
        // the block's set and binding comes first; without one, the program's own GL buffer is
        // used, filled from the CPU copy that the constant setters write.
        for (uint32_t b = 0; b < program->m_UniformBlockCount; ++b)
        {
            OpenGLUniformBlock& block = program->m_UniformBlocks[b];
            // A block GL did not report keeps a zero record: nothing to bind.
            if (!block.m_BlockMemory)
                continue;

            // The reflection is validated when the program is made; a slot
            // outside the table would still only find no engine buffer.
            bool in_table = block.m_Set < MAX_SET_COUNT && block.m_Binding < MAX_BINDINGS_PER_SET_COUNT;
            OpenGLUniformBuffer* buffer = in_table ? context->m_CurrentUniformBuffers[block.m_Set][block.m_Binding] : 0;
            if (buffer)
            {
                const ProgramResourceBinding& binding = program->m_Base.m_ResourceBindings[block.m_Set][block.m_Binding];
                uint32_t binding_hash = binding.m_LayoutHash ? *binding.m_LayoutHash : 0;
                uint32_t binding_size = binding.m_Res ? binding.m_Res->m_BlockSize : 0;
                // The buffer's own hash and size are compared with what the program expects at
                // this slot. Without a resource description there is nothing to compare with, and
                // the buffer counts as incompatible.
                if (!binding.m_Res || !IsUniformBufferLayoutCompatible(buffer->m_LayoutHash, buffer->m_Size, binding_hash, binding_size))
                {
                    qeLogWarning("Uniform buffer with hash %d has an incompatible layout with the currently bound program at the shader binding '%s' (hash=%d)",
                                 (int32_t) buffer->m_LayoutHash, binding.m_Res && binding.m_Res->m_Name ? binding.m_Res->m_Name : "", (int32_t) binding_hash);
                    // Disabling removes the buffer from every slot it occupies, so the warning is
                    // not repeated at each draw; it has to be enabled again to be used. This block
                    // then falls back to the program's own copy below.
                    OpenGLDisableUniformBuffer((HContext) context, (HUniformBuffer) buffer);
                    buffer = 0;
                }
            }

            if (buffer)
            {
                g_GL.m_BindBufferBase(GL_UNIFORM_BUFFER, block.m_BindingPoint, OpenGLGetGLName(context, buffer->m_NameIndex));
                QE_GL_CHECK("qeGraphics::DrawSetup");
                // The dirty flag stays as it is. Constants set while an engine buffer covers the
                // block are thus uploaded later, at the first draw that uses the program's own
                // copy again.
                continue;
            }
            // Without active uniforms GetBlockMemberData accepts no member, so the CPU copy can
            // never receive a value worth binding.
            if (block.m_ActiveUniforms == 0)
                continue;

            GLuint name = OpenGLGetGLName(context, block.m_NameIndex);
            // Repeated at every draw even when the data is unchanged, because the binding points
            // belong to the GL context and another program or an engine buffer may have used this
            // one since.
            g_GL.m_BindBufferBase(GL_UNIFORM_BUFFER, block.m_BindingPoint, name);
            QE_GL_CHECK("qeGraphics::DrawSetup");
            // GetBlockMemberData sets the flag whenever a constant is written. Ten constants set
            // between two draws cost one upload of the whole block, and a draw without new
            // constants costs none.
            if (block.m_Dirty)
            {
                g_GL.m_BindBuffer(GL_UNIFORM_BUFFER, name);
                QE_GL_CHECK("qeGraphics::DrawSetup");
                g_GL.m_BufferData(GL_UNIFORM_BUFFER, (GLsizeiptr) block.m_BlockSize, block.m_BlockMemory, GL_STATIC_DRAW);
                QE_GL_CHECK("qeGraphics::DrawSetup");
                block.m_Dirty = 0;
            }
        }
    }

    static void SetupStorageBuffers(OpenGLContext* context, OpenGLProgram* program)
    {
        const qeArray<ShaderResourceBinding>& storage_buffers = program->m_Base.m_ShaderMeta.m_StorageBuffers;
        // Entry i of the reflection and entry i of the slot list describe the same storage buffer.
        // The loop stops at the shorter list, so neither is read past its end.
        const uint32_t count = storage_buffers.Size() < program->m_StorageBufferSlots.Size() ? storage_buffers.Size() : program->m_StorageBufferSlots.Size();
        for (uint32_t i = 0; i < count; ++i)
        {
            const ShaderResourceBinding& res = storage_buffers[i];
            // Stays 0 when nothing is enabled at the slot, or when the slot lies outside the
            // table. Binding 0 clears the GL slot, so the shader does not see a buffer left there
            // by an earlier program.
            GLuint name = 0;
            if (res.m_Set < MAX_SET_COUNT && res.m_Binding < MAX_BINDINGS_PER_SET_COUNT)
            {
                OpenGLStorageBuffer* buffer = context->m_CurrentStorageBuffers[res.m_Set][res.m_Binding];
                if (buffer)
                    name = OpenGLGetGLName(context, buffer->m_NameIndex);
            }
            g_GL.m_BindBufferBase(GL_SHADER_STORAGE_BUFFER, program->m_StorageBufferSlots[i], name);
            QE_GL_CHECK("qeGraphics::DrawSetup");
        }
    }

    // The value comes from OpenGLSetSampler, which notes the type of the uniform tied to each
    // unit. It tells how the shader accesses the unit, while IsImageTextureType tells what the
    // texture was made as; SetupTextures needs both to agree.
    static bool IsImageSamplerType(uint32_t sampler_type)
    {
        return sampler_type == TYPE_IMAGE_2D || sampler_type == TYPE_IMAGE_3D;
    }

    static bool IsImageTextureType(TextureType type)
    {
        return type == TEXTURE_TYPE_IMAGE_2D || type == TEXTURE_TYPE_IMAGE_3D;
    }

    // The texture's GL object for a unit: the unit's index when the texture
    // has that many objects, else its first.
    static GLuint GetTextureObject(OpenGLContext* context, const OpenGLTexture* texture, uint32_t id_index)
    {
        // With 3 objects, unit index 2 picks the third and index 5 falls back to the first. The
        // callers have already turned away textures with 0 objects, for which even index 0 would
        // not be valid.
        if (id_index >= texture->m_Base.m_NumTextureIds)
            id_index = 0;
        return OpenGLGetGLName(context, texture->m_TextureIds[id_index]);
    }

    static void BindImage(OpenGLContext* context, uint32_t unit, GLuint name, const OpenGLTexture* texture, bool read_write)
    {
        GLenum internal_format = 0, pixel_format = 0, pixel_type = 0;
        // Only the internal format is needed for an image binding; the other two outputs are there
        // to satisfy the call. The GL error check is left to the caller, so that the log names the
        // right operation.
        GetOpenGLTextureFormat(context, texture->m_Base.m_GraphicsFormat, &internal_format, &pixel_format, &pixel_type);
        g_GL.m_BindImageTexture(unit, name, 0, GL_FALSE, 0, read_write ? GL_READ_WRITE : GL_READ_ONLY, internal_format);
    }

    // Sends the requested sampler values that differ from the applied ones.
    static void UpdateSamplerState(OpenGLContext* context, OpenGLTexture* texture, GLenum target)
    {
        // The texture must be bound to target on the active unit, because the GL calls below
        // change whatever is bound there. The values are stored with the texture and not with the
        // unit, so a texture that keeps its settings costs only comparisons here.
        OpenGLSamplerState& applied = texture->m_Sampler;
        const OpenGLSamplerState& requested = texture->m_RequestedSampler;
        if (requested.m_MinFilter != applied.m_MinFilter)
        {
            TextureFilter filter = requested.m_MinFilter == TEXTURE_FILTER_DEFAULT ? context->m_BaseContext.m_DefaultTextureMinFilter : requested.m_MinFilter;
            GLenum gl_filter = GetOpenGLTextureFilter(filter);
            // A texture without its mip levels is incomplete under a mipmap filter.
            if (texture->m_Base.m_MipMapCount < 2)
                gl_filter = GetOpenGLFilterWithoutMipmaps(gl_filter);
            g_GL.m_TexParameteri(target, GL_TEXTURE_MIN_FILTER, (GLint) gl_filter);
            QE_GL_CHECK("qeGraphics::DrawSetup");
        }
        if (requested.m_MagFilter != applied.m_MagFilter)
        {
            // No mipmap correction is needed as for the minification filter, since GL never uses
            // mip levels for magnification.
            TextureFilter filter = requested.m_MagFilter == TEXTURE_FILTER_DEFAULT ? context->m_BaseContext.m_DefaultTextureMagFilter : requested.m_MagFilter;
            g_GL.m_TexParameteri(target, GL_TEXTURE_MAG_FILTER, (GLint) GetOpenGLTextureFilter(filter));
            QE_GL_CHECK("qeGraphics::DrawSetup");
        }
        if (requested.m_UWrap != applied.m_UWrap)
        {
            g_GL.m_TexParameteri(target, GL_TEXTURE_WRAP_S, (GLint) GetOpenGLTextureWrap(requested.m_UWrap));
            QE_GL_CHECK("qeGraphics::DrawSetup");
        }
        if (requested.m_VWrap != applied.m_VWrap)
        {
            g_GL.m_TexParameteri(target, GL_TEXTURE_WRAP_T, (GLint) GetOpenGLTextureWrap(requested.m_VWrap));
            QE_GL_CHECK("qeGraphics::DrawSetup");
        }
        // Only a 3D target has an R coordinate to wrap.
        if (requested.m_WWrap != applied.m_WWrap && target == GL_TEXTURE_3D)
        {
            g_GL.m_TexParameteri(target, GL_TEXTURE_WRAP_R, (GLint) GetOpenGLTextureWrap(requested.m_WWrap));
            QE_GL_CHECK("qeGraphics::DrawSetup");
        }
        if (context->m_AnisotropySupport && requested.m_MaxAnisotropy != applied.m_MaxAnisotropy && requested.m_MaxAnisotropy > 1.0f)
        {
            g_GL.m_TexParameterf(target, GL_TEXTURE_MAX_ANISOTROPY_EXT, requested.m_MaxAnisotropy);
            QE_GL_CHECK("qeGraphics::DrawSetup");
        }
        // The whole record is copied, including values that were not sent. An R wrap requested for
        // a 2D texture therefore counts as applied and is not looked at again at each draw.
        applied = requested;
    }

    static void SetupTextures(OpenGLContext* context, OpenGLProgram* program)
    {
        // Goes through all units and not just those the program samples, so the cost follows what
        // is enabled in the context.
        for (uint32_t unit = 0; unit < MAX_TEXTURE_UNITS; ++unit)
        {
            const OpenGLTextureUnit& texture_unit = context->m_TextureUnits[unit];
            HTexture handle = texture_unit.m_Texture;
            // Rejects empty units and values that cannot be a texture handle before the container
            // is locked and searched.
            if (!handle || handle > MAX_ASSET_HANDLE_VALUE || GetAssetType(handle) != ASSET_TYPE_TEXTURE)
                continue;

            // Taken anew for each unit and held to the end of the loop body, because the texture
            // record is used until the last GL call. Releasing it right after the lookup would let
            // another thread that takes the lock remove the texture in between.
            AssetContainerLock lock(&context->m_BaseContext);
            OpenGLTexture* texture = (OpenGLTexture*) LookupAsset(&context->m_BaseContext, handle);
            // A texture deleted while still enabled on a unit is skipped.
            if (!texture || texture->m_Base.m_NumTextureIds == 0)
                continue;

            // Selects the unit that the texture bind and the sampler calls below act on. The last
            // unit handled stays active after the loop.
            g_GL.m_ActiveTexture(GL_TEXTURE0 + unit);
            QE_GL_CHECK("qeGraphics::DrawSetup");
            GLuint name = GetTextureObject(context, texture, texture_unit.m_IdIndex);

            // A storage image is bound as an image only when the shader declares the unit as one.
            // The same texture behind an ordinary sampler takes the path below, so a result
            // written by a compute program can be sampled in a later draw.
            if (IsImageTextureType(texture->m_Base.m_Type) && context->m_ComputeSupport && IsImageSamplerType(program->m_TextureUnitTypes[unit]))
            {
                BindImage(context, unit, name, texture, (texture->m_Base.m_UsageHintFlags & TEXTURE_USAGE_FLAG_STORAGE) != 0);
                QE_GL_CHECK("qeGraphics::DrawSetup");
                // Image loads and stores do not use filters or wrap modes, so the sampler update
                // is skipped. Requested values stay pending until the texture is next bound for
                // sampling.
                continue;
            }

            GLenum target = GetOpenGLTextureTarget(texture->m_Base.m_Type);
            g_GL.m_BindTexture(target, name);
            QE_GL_CHECK("qeGraphics::DrawSetup");
            UpdateSamplerState(context, texture, target);
        }
    }

    // Shared by draws and dispatches. Callers must stop when it answers false, because nothing has
    // been bound then. Uniform blocks and storage buffers are handled only where the context
    // supports them, while textures are set up for every program.
    bool DrawSetup(OpenGLContext* context, const char* operation)
    {
        OpenGLProgram* program = (OpenGLProgram*) context->m_CurrentProgram;
        if (!program)
        {
            qeLogError("%s: no program is enabled; nothing is drawn.", operation);
            return false;
        }
        ApplyPipelineState(context);
        if (context->m_IsVersion3)
            SetupUniformBlocks(context, program);
        if (context->m_StorageBufferSupport)
            SetupStorageBuffers(context, program);
        SetupTextures(context, program);
        return true;
    }

    // ------------------------------------------------------------------
    // Draws and dispatches

    void OpenGLStorageBufferBarrier(OpenGLContext* context)
    {
        const OpenGLProgram* program = (const OpenGLProgram*) context->m_CurrentProgram;
        // Runs after each draw and leaves at once unless the current program declares storage
        // buffers, so ordinary draws pay for no barrier.
        if (!context->m_StorageBufferSupport || !program || program->m_Base.m_ShaderMeta.m_StorageBuffers.Empty() || !g_GL.m_MemoryBarrier)
            return;
        g_GL.m_MemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
        // The shader's writes must land before the CPU next overwrites a
        // storage buffer (SetStorageBufferData issues that barrier).
        if (program->m_Base.m_WritesStorageBuffers)
            context->m_StorageBufferUpdateBarrierPending = 1;
        QE_GL_CHECK("qeGraphics::OpenGLStorageBufferBarrier");
    }

    // The parameter first is a byte offset into the index buffer, not an index number. To start at
    // the seventh 16-bit index, the caller passes 12.
    void OpenGLDrawElements(HContext _context, PrimitiveType prim_type, uint32_t first, uint32_t count, Type type, HIndexBuffer index_buffer, uint32_t instance_count)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLDrawElements");
        OpenGLContext* context = (OpenGLContext*) _context;
        QE_ASSERT(index_buffer && "buffer");
        if (!DrawSetup(context, "qeGraphics::OpenGLDrawElements"))
            return;
        qeProfile::AddUIntProperty(GetDrawCallsProfileProperty(), 1);

        // Bound at each draw, since the index buffer calls and OpenGLDisableVertexDeclaration all
        // leave this target at 0.
        g_GL.m_BindBuffer(GL_ELEMENT_ARRAY_BUFFER, OpenGLGetGLName(context, ((OpenGLIndexBuffer*) index_buffer)->m_NameIndex));
        QE_GL_CHECK("qeGraphics::OpenGLDrawElements");
        GLenum mode = GetOpenGLPrimitiveType(prim_type);
        GLenum gl_type = GetOpenGLType(type);
        const void* indices = (const void*) (uintptr_t) first;
        // An instance count of 0 is drawn as one instance; GL itself would draw nothing for 0.
        // Without instancing support the count is ignored and the geometry is drawn once.
        if (context->m_InstancingSupport)
            g_GL.m_DrawElementsInstanced(mode, (GLsizei) count, gl_type, indices, (GLsizei) (instance_count ? instance_count : 1));
        else
            g_GL.m_DrawElements(mode, (GLsizei) count, gl_type, indices);
        QE_GL_CHECK("qeGraphics::OpenGLDrawElements");
        OpenGLStorageBufferBarrier(context);
    }

    void OpenGLDraw(HContext _context, PrimitiveType prim_type, uint32_t first, uint32_t count, uint32_t instance_count)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLDraw");
        OpenGLContext* context = (OpenGLContext*) _context;
        // A refused draw returns before the profile counter, so the counter holds only draws that
        // were sent to GL.
        if (!DrawSetup(context, "qeGraphics::OpenGLDraw"))
            return;
        qeProfile::AddUIntProperty(GetDrawCallsProfileProperty(), 1);

        GLenum mode = GetOpenGLPrimitiveType(prim_type);
        // Here first is a vertex number and not a byte offset as in OpenGLDrawElements. The rule
        // that 0 instances means one is the same.
        if (context->m_InstancingSupport)
            g_GL.m_DrawArraysInstanced(mode, (GLint) first, (GLsizei) count, (GLsizei) (instance_count ? instance_count : 1));
        else
            g_GL.m_DrawArrays(mode, (GLint) first, (GLsizei) count);
        QE_GL_CHECK("qeGraphics::OpenGLDraw");
        OpenGLStorageBufferBarrier(context);
    }

    void OpenGLDispatchCompute(HContext _context, uint32_t group_count_x, uint32_t group_count_y, uint32_t group_count_z)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLDispatchCompute");
        OpenGLContext* context = (OpenGLContext*) _context;
        // Without compute support the call does nothing and logs nothing, not even when no program
        // is enabled.
        if (!context->m_ComputeSupport)
            return;
        if (!DrawSetup(context, "qeGraphics::OpenGLDispatchCompute"))
            return;
        qeProfile::AddUIntProperty(GetDispatchCallsProfileProperty(), 1);

        g_GL.m_DispatchCompute(group_count_x, group_count_y, group_count_z);
        QE_GL_CHECK("qeGraphics::OpenGLDispatchCompute");
        // What the dispatch wrote must be visible to later storage reads,
        // image loads and texture sampling.
        g_GL.m_MemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
        QE_GL_CHECK("qeGraphics::OpenGLDispatchCompute");
        // Dispatches do not go through OpenGLStorageBufferBarrier, as the barrier above already
        // covers storage reads, so the flag for the next CPU update has to be raised here. The
        // program cannot be null, since DrawSetup has answered true.
        if (((OpenGLProgram*) context->m_CurrentProgram)->m_Base.m_WritesStorageBuffers)
            context->m_StorageBufferUpdateBarrierPending = 1;
    }

    // Binds or unbinds a texture as a shader image right away, without waiting for the next draw
    // set-up. False means that nothing was changed: no compute support, a sampler type that is no
    // image, or a handle without a usable texture.
    bool BindComputeImage(OpenGLContext* context, HTexture handle, uint32_t unit, uint32_t id_index, uint32_t sampler_type, bool unbind)
    {
        if (!context->m_ComputeSupport || !IsImageSamplerType(sampler_type))
            return false;
        // Held until the function returns, so the record stays valid while its format, flags and
        // GL objects are read.
        AssetContainerLock lock(&context->m_BaseContext);
        OpenGLTexture* texture = GetAssetType(handle) == ASSET_TYPE_TEXTURE ? (OpenGLTexture*) LookupAsset(&context->m_BaseContext, handle) : 0;
        if (!texture || texture->m_Base.m_NumTextureIds == 0)
            return false;
        // Name 0 releases the image unit. The texture is still needed for this, because BindImage
        // takes the format from it.
        if (unbind)
            BindImage(context, unit, 0, texture, false);
        else
            BindImage(context, unit, GetTextureObject(context, texture, id_index), texture, (texture->m_Base.m_UsageHintFlags & TEXTURE_USAGE_FLAG_STORAGE) != 0);
        QE_GL_CHECK("qeGraphics::BindComputeImage");
        return true;
    }
}
