// What a linked GL program really contains: its vertex attributes, its
// uniforms under the engine's canonical names, and one CPU copy and GL buffer
// per uniform block. The build-time reflection (the program's shader meta)
// gives each block its set and binding and each member its path; the driver
// gives locations, offsets and sizes.
//
// Built once per link; the per-draw paths only index these arrays.
#include <graphics/opengl/graphics_opengl_private.h>

#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <ylib/dstrings.h>

namespace qeGraphics
{
    // Set on each stored offset so that the first string, which sits at offset 0, differs from the
    // 0 that stands for an absent string. A path at offset 0 is stored as 0x80000000, and a string
    // after a five-byte one as 0x80000005.
    static const uint32_t NAME_OFFSET_BIT = 0x80000000u;
    // Smallest growth step of the string buffer in bytes; a longer string grows the buffer by its
    // own length instead.
    static const uint32_t NAME_TABLE_GROW = 256;

    // ------------------------------------------------------------------
    // Attributes

    void BuildAttributes(OpenGLContext* context, OpenGLProgram* program)
    {
        // Needs a linked program, because active attributes and their locations exist only after
        // linking.
        const GLuint gl_program = OpenGLGetGLName(context, program->m_NameIndex);
        GLint count = 0;
        g_GL.m_GetProgramiv(gl_program, GL_ACTIVE_ATTRIBUTES, &count);
        QE_GL_CHECK("qeGraphics::BuildAttributes");
        if (count < 0)
            count = 0;
        // Dropping to zero first empties the list left by an earlier link, and the second call
        // makes room for all active attributes. Since built-ins are skipped below, the final size
        // can be smaller than this capacity.
        program->m_Attributes.SetCapacity(0);
        program->m_Attributes.SetCapacity((uint32_t) count);
        for (GLint i = 0; i < count; ++i)
        {
            char name[MAX_UNIFORM_NAME_LENGTH];
            GLsizei length = 0;
            GLint size = 0;
            GLenum type = 0;
            name[0] = 0;
            g_GL.m_GetActiveAttrib(gl_program, (GLuint) i, sizeof(name), &length, &size, &type, name);
            QE_GL_CHECK("qeGraphics::BuildAttributes");
            name[sizeof(name) - 1] = 0;
            // Built-in inputs (gl_VertexID, gl_InstanceID) are reported active
            // by some drivers but are never fed from a vertex stream.
            if (strncmp(name, "gl_", 3) == 0)
                continue;
            OpenGLAttribute attribute;
            memset(&attribute, 0, sizeof(attribute));
            attribute.m_NameHash = qeHashString64(name);
            attribute.m_Location = g_GL.m_GetAttribLocation(gl_program, name);
            QE_GL_CHECK("qeGraphics::BuildAttributes");
            // This is the array length of the attribute, 1 for a plain one; the number of
            // components comes from the type and is worked out in OpenGLGetAttribute.
            attribute.m_Count = size;
            attribute.m_Type = type;
            // The position in this array is not the GL active index. If GL lists gl_VertexID and
            // then position, position is index 1 for GL but 0 here, so later code has to use
            // m_Location to reach the attribute.
            program->m_Attributes.Push(attribute);
        }
    }

    // Counts scalars rather than bytes or locations: a GL_FLOAT_MAT3 gives 9 although it takes
    // three attribute locations. Types not listed give 0, so a caller must be ready for a zero
    // count.
    static uint32_t GetGLTypeComponentCount(GLenum type)
    {
        switch (type)
        {
        case GL_INT:
        case GL_UNSIGNED_INT:
        case GL_FLOAT:        return 1;
        case GL_FLOAT_VEC2:
        case GL_INT_VEC2:     return 2;
        case GL_FLOAT_VEC3:
        case GL_INT_VEC3:     return 3;
        case GL_FLOAT_VEC4:
        case GL_INT_VEC4:
        case GL_FLOAT_MAT2:   return 4;
        case GL_FLOAT_MAT3:   return 9;
        case GL_FLOAT_MAT4:   return 16;
        default:              return 0;
        }
    }

    uint32_t OpenGLGetAttributeCount(HProgram program)
    {
        return ((OpenGLProgram*) program)->m_Attributes.Size();
    }

    // An index past the end returns without writing to the out parameters, so callers should stay
    // below OpenGLGetAttributeCount or set the values beforehand.
    void OpenGLGetAttribute(HProgram _program, uint32_t index, uint64_t* name_hash, Type* type, uint32_t* element_count, uint32_t* num_values, int32_t* location)
    {
        OpenGLProgram* program = (OpenGLProgram*) _program;
        if (index >= program->m_Attributes.Size())
            return;
        const OpenGLAttribute& attribute = program->m_Attributes[index];
        *name_hash = attribute.m_NameHash;
        *type = (Type) GetGraphicsType(attribute.m_Type);
        *element_count = GetGLTypeComponentCount(attribute.m_Type);
        *num_values = (uint32_t) attribute.m_Count;
        *location = attribute.m_Location;
    }

    // ------------------------------------------------------------------
    // Uniform blocks

    void ReleaseUniformBlocks(OpenGLContext* context, OpenGLProgram* program)
    {
        // Records are indexed by GL block index and may have gaps, so each is tested for itself.
        // m_BlockMemory marks a record that was filled in and therefore owns a GL buffer; a gap
        // holds only null pointers, which free accepts.
        for (uint32_t i = 0; i < program->m_UniformBlockCount; ++i)
        {
            OpenGLUniformBlock& block = program->m_UniformBlocks[i];
            if (block.m_BlockMemory)
            {
                // The GL name has to be read before the index is released, since the index is the
                // only way to reach it.
                GLuint buffer = OpenGLGetGLName(context, block.m_NameIndex);
                g_GL.m_DeleteBuffers(1, &buffer);
                QE_GL_CHECK("qeGraphics::OpenGLDeleteProgram");
                OpenGLReleaseGLName(context, block.m_NameIndex);
            }
            free(block.m_Indices);
            free(block.m_Offsets);
            free(block.m_BlockMemory);
        }
        free(program->m_UniformBlocks);
        // Clearing pointer and count makes a second call do nothing, which BuildUniformBuffers
        // relies on when it calls this before every build.
        program->m_UniformBlocks = 0;
        program->m_UniformBlockCount = 0;
    }

    // Fills one record per reflected block that the driver still has, then creates its buffer and
    // ties block, binding point and buffer together. Earlier records are released first, so it can
    // run again after a new link.
    void BuildUniformBuffers(OpenGLContext* context, OpenGLProgram* program)
    {
        ReleaseUniformBlocks(context, program);
        const qeArray<ShaderResourceBinding>& buffers = program->m_Base.m_ShaderMeta.m_UniformBuffers;
        // The reflected count sizes the array, while the GL block index selects the record. With
        // blocks A, B and C reflected and B dropped by the driver, A and C may take records 0 and
        // 1, and record 2 stays zeroed.
        program->m_UniformBlockCount = buffers.Size();
        if (program->m_UniformBlockCount == 0)
            return;
        program->m_UniformBlocks = (OpenGLUniformBlock*) calloc(program->m_UniformBlockCount, sizeof(OpenGLUniformBlock));

        const GLuint gl_program = OpenGLGetGLName(context, program->m_NameIndex);
        // Counts only blocks that get a record, so binding points have no gaps. It starts at 0 for
        // each program, hence different programs use the same points and the buffers must be bound
        // again when the program changes.
        uint32_t binding_point = 0;
        for (const ShaderResourceBinding& res : buffers)
        {
            GLuint block_index = g_GL.m_GetUniformBlockIndex(gl_program, res.m_Name);
            QE_GL_CHECK("qeGraphics::BuildUniformBuffers");
            // Blocks the driver optimised away, and (defensively) indices
            // past the reflection's block count, get no record.
            if (block_index == GL_INVALID_INDEX || block_index >= program->m_UniformBlockCount)
                continue;
            OpenGLUniformBlock& block = program->m_UniformBlocks[block_index];
            if (block.m_BlockMemory)
                continue;   // the same GL block reflected twice

            GLint block_size = 0;
            GLint member_count = 0;
            g_GL.m_GetActiveUniformBlockiv(gl_program, block_index, GL_UNIFORM_BLOCK_DATA_SIZE, &block_size);
            QE_GL_CHECK("qeGraphics::BuildUniformBuffers");
            g_GL.m_GetActiveUniformBlockiv(gl_program, block_index, GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS, &member_count);
            QE_GL_CHECK("qeGraphics::BuildUniformBuffers");
            if (member_count < 0)
                member_count = 0;
            if (block_size < 0)
                block_size = 0;

            // The set and binding from the reflection must lie inside the program's binding table,
            // because they index it directly.
            block.m_LayoutHash = program->m_Base.m_ResourceBindings[res.m_Set][res.m_Binding].m_LayoutHash;
            block.m_BindingPoint = binding_point++;
            block.m_BlockSize = (uint32_t) block_size;
            block.m_ActiveUniforms = (uint32_t) member_count;
            block.m_Binding = (uint8_t) res.m_Binding;
            block.m_Set = (uint8_t) res.m_Set;
            // Clean from the start, as the zeroed CPU copy below is also what the GL buffer is
            // first filled with.
            block.m_Dirty = 0;
            // At least one byte, so a record with a buffer always has a copy.
            block.m_BlockMemory = (uint8_t*) calloc(block.m_BlockSize ? block.m_BlockSize : 1, 1);
            // m_Indices and m_Offsets run in parallel: entry m holds a member's program-wide
            // uniform index and its byte offset in the block. With indices {4, 7} and offsets {0,
            // 16}, uniform 7 is member 1 and starts at byte 16.
            block.m_Indices = (uint32_t*) calloc(block.m_ActiveUniforms ? block.m_ActiveUniforms : 1, sizeof(uint32_t));
            block.m_Offsets = (uint32_t*) calloc(block.m_ActiveUniforms ? block.m_ActiveUniforms : 1, sizeof(uint32_t));
            if (member_count > 0)
            {
                g_GL.m_GetActiveUniformBlockiv(gl_program, block_index, GL_UNIFORM_BLOCK_ACTIVE_UNIFORM_INDICES, (GLint*) block.m_Indices);
                QE_GL_CHECK("qeGraphics::BuildUniformBuffers");
                // Takes the indices just fetched as input, so the two queries can not change
                // places.
                g_GL.m_GetActiveUniformsiv(gl_program, member_count, block.m_Indices, GL_UNIFORM_OFFSET, (GLint*) block.m_Offsets);
                QE_GL_CHECK("qeGraphics::BuildUniformBuffers");
            }

            GLuint buffer = 0;
            g_GL.m_GenBuffers(1, &buffer);
            QE_GL_CHECK("qeGraphics::BuildUniformBuffers");
            block.m_NameIndex = OpenGLRegisterGLName(context, buffer);
            g_GL.m_BindBuffer(GL_UNIFORM_BUFFER, buffer);
            QE_GL_CHECK("qeGraphics::BuildUniformBuffers");
            g_GL.m_BufferData(GL_UNIFORM_BUFFER, block.m_BlockSize, block.m_BlockMemory, GL_STATIC_DRAW);
            QE_GL_CHECK("qeGraphics::BuildUniformBuffers");
            g_GL.m_BindBufferBase(GL_UNIFORM_BUFFER, block.m_BindingPoint, buffer);
            QE_GL_CHECK("qeGraphics::BuildUniformBuffers");
            // The link from block to binding point belongs to the program, while the link from
            // binding point to buffer made just above belongs to the context. A draw needs both to
            // agree on m_BindingPoint.
            g_GL.m_UniformBlockBinding(gl_program, block_index, block.m_BindingPoint);
            QE_GL_CHECK("qeGraphics::BuildUniformBuffers");
            // Clears only the general binding; the indexed one made by glBindBufferBase stays.
            g_GL.m_BindBuffer(GL_UNIFORM_BUFFER, 0);
            QE_GL_CHECK("qeGraphics::BuildUniformBuffers");
        }
    }

    // ------------------------------------------------------------------
    // Name table and canonical names

    static uint32_t AddString(UniformNameTable& table, const char* text)
    {
        // A null text becomes offset 0, which GetString turns back into null, so absence survives
        // the round trip.
        if (!text)
            return 0;
        // The terminating zero is stored too, which lets GetString return a plain C string.
        const uint32_t length = (uint32_t) strlen(text) + 1;
        if (table.m_Buffer.Remaining() < length)
            table.m_Buffer.OffsetCapacity((int32_t) (length > NAME_TABLE_GROW ? length : NAME_TABLE_GROW));
        const uint32_t offset = table.m_Buffer.Size();
        table.m_Buffer.PushArray(text, length);
        return offset | NAME_OFFSET_BIT;
    }

    // The pointer leads into the table's buffer and may dangle once AddString grows it, so strings
    // are looked up only after the table is complete.
    static const char* GetString(const UniformNameTable& table, uint32_t offset)
    {
        if (offset == 0)
            return 0;
        return table.m_Buffer.Begin() + (offset & ~NAME_OFFSET_BIT);
    }

    // Callback for ForEachShaderResourceMember that appends one triple per member: path, block
    // name, instance name. Members outside uniform buffers keep 0 for both names, and the lookup
    // in GetCanonicalUniformName passes over them.
    static void AddNameEntry(const char* path, const ShaderResourceBinding* res, const ShaderResourceMember*, uint32_t, void* user_data)
    {
        UniformNameTable& table = *(UniformNameTable*) user_data;
        uint32_t entry[3] = { 0, 0, 0 };
        entry[0] = AddString(table, path);
        if (res->m_BindingFamily == BINDING_FAMILY_UNIFORM_BUFFER)
        {
            entry[1] = AddString(table, res->m_Name);
            entry[2] = AddString(table, res->m_InstanceName);
        }
        // Room is added for 32 triples at a time, so that a triple is never split over two growth
        // steps.
        if (table.m_Entries.Remaining() < 3)
            table.m_Entries.OffsetCapacity(3 * 32);
        table.m_Entries.PushArray(entry, 3);
    }

    void BuildUniformNameTable(OpenGLProgram* program, UniformNameTable& table)
    {
        // AddNameEntry receives the table through the user data pointer and does all the filling.
        ForEachShaderResourceMember((HProgram) program, false, AddNameEntry, &table);
    }

    void FreeUniformNameTable(UniformNameTable& table)
    {
        table.m_Buffer.SetCapacity(0);
        table.m_Entries.SetCapacity(0);
    }

    // Turns the driver's "Block.member" into "instance.member", or into "member" when the block
    // has no instance name. A name without a dot, or one that matches no entry, is copied as it
    // is. The out buffer must hold MAX_UNIFORM_NAME_LENGTH bytes, and longer results are cut.
    void GetCanonicalUniformName(const UniformNameTable& table, const char* name, uint32_t length, char* out)
    {
        const uint32_t out_size = MAX_UNIFORM_NAME_LENGTH;
        // Only the first dot separates the block; later dots belong to the member path. For
        // "Light.color" with length 11 the prefix is 5 long and the rest is 11 - 5 - 1 = 5.
        const char* dot = (const char*) memchr(name, '.', length);
        if (dot)
        {
            const uint32_t prefix_length = (uint32_t) (dot - name);
            const char* rest = dot + 1;
            const uint32_t rest_length = length - prefix_length - 1;
            // Written as e + 2 < size because size - 2 would wrap around on an empty table.
            for (uint32_t e = 0; e + 2 < table.m_Entries.Size(); e += 3)
            {
                const char* path = GetString(table, table.m_Entries[e]);
                const char* block = GetString(table, table.m_Entries[e + 1]);
                if (!block || !path)
                    continue;
                // Lengths are compared first, so a block called "Light" does not match the prefix
                // "Lights" and memcmp stays inside both strings.
                if (strlen(block) != prefix_length || memcmp(block, name, prefix_length) != 0)
                    continue;
                if (strlen(path) != rest_length || memcmp(path, rest, rest_length) != 0)
                    continue;
                const char* instance = GetString(table, table.m_Entries[e + 2]);
                if (instance && instance[0])
                    qeFormatString(out, out_size, "%s.%s", instance, path);
                else
                    qeFormatString(out, out_size, "%s", path);
                return;
            }
        }
        // The precision limits the copy to length characters, so the name need not end there.
        qeFormatString(out, out_size, "%.*s", (int) length, name);
    }

    // lights[0].color -> lights.color; weights[0] -> weights. In place.
    static uint32_t RemoveSubscripts(char* name)
    {
        // The write position never passes the read position, which makes working in one buffer
        // possible. Successive subscripts all vanish, so "m[1][2]" becomes "m" with a returned
        // length of 1.
        char* write = name;
        for (const char* read = name; *read; )
        {
            if (*read == '[')
            {
                const char* close = strchr(read, ']');
                if (!close)
                    break;   // an unterminated subscript ends the name
                read = close + 1;
                continue;
            }
            *write++ = *read++;
        }
        *write = 0;
        return (uint32_t) (write - name);
    }

    // ------------------------------------------------------------------
    // Uniforms

    void OpenGLBuildUniforms(OpenGLContext* context, OpenGLProgram* program)
    {
        // Has to come before the uniform loop, which searches the blocks' m_Indices to place each
        // member. Without version 3 no blocks are built and every uniform is treated as a plain
        // one.
        if (context->m_IsVersion3)
            BuildUniformBuffers(context, program);

        const GLuint gl_program = OpenGLGetGLName(context, program->m_NameIndex);
        GLint count = 0;
        g_GL.m_GetProgramiv(gl_program, GL_ACTIVE_UNIFORMS, &count);
        QE_GL_CHECK("qeGraphics::OpenGLBuildUniforms");
        if (count < 0)
            count = 0;

        UniformNameTable table;
        BuildUniformNameTable(program, table);

        qeArray<Uniform>& uniforms = program->m_Base.m_Uniforms;
        // The names are strdup copies owned by this array, so they are freed before a rebuild
        // drops the entries.
        for (Uniform& uniform : uniforms)
            free(uniform.m_Name);
        uniforms.SetCapacity(0);
        uniforms.SetCapacity((uint32_t) count);

        for (GLint i = 0; i < count; ++i)
        {
            char name[MAX_UNIFORM_NAME_LENGTH];
            GLsizei length = 0;
            GLint size = 0;
            GLenum type = 0;
            name[0] = 0;
            g_GL.m_GetActiveUniform(gl_program, (GLuint) i, sizeof(name), &length, &size, &type, name);
            QE_GL_CHECK("qeGraphics::OpenGLBuildUniforms");
            name[sizeof(name) - 1] = 0;

            // -1 is GL's own answer for a uniform outside any block, so it also serves as the
            // start value for contexts that can not be asked.
            GLint block_index = -1;
            if (context->m_IsVersion3)
            {
                const GLuint index = (GLuint) i;
                g_GL.m_GetActiveUniformsiv(gl_program, 1, &index, GL_UNIFORM_BLOCK_INDEX, &block_index);
                QE_GL_CHECK("qeGraphics::OpenGLBuildUniforms");
            }

            HUniformLocation location;
            if (block_index != -1)
            {
                // Position of the member within its block's parallel arrays, found by looking for
                // this uniform's program-wide index. It stays 0 when the block has no record or
                // the index is not listed.
                uint32_t position = 0;
                if ((uint32_t) block_index < program->m_UniformBlockCount)
                {
                    const OpenGLUniformBlock& block = program->m_UniformBlocks[block_index];
                    for (uint32_t m = 0; m < block.m_ActiveUniforms; ++m)
                    {
                        if (block.m_Indices[m] == (uint32_t) i)
                        {
                            position = m;
                            break;
                        }
                    }
                }
                // Packs a block member into one value: block index in bits 0 to 15, member
                // position in bits 16 to 31, and bit 32 as the mark of a block member. Block 2,
                // member 3 becomes 0x100030002.
                location = ((HUniformLocation) (uint16_t) block_index) | ((HUniformLocation) (uint16_t) position << 16) | (1ull << 32);
            }
            else
            {
                // Asked with the name as GL reported it, so this must happen before
                // RemoveSubscripts changes the buffer.
                GLint gl_location = g_GL.m_GetUniformLocation(gl_program, name);
                // A missing location is no error; the driver may still have raised one.
                QE_GL_CHECK_QUIET();
                // Going through int64_t extends the sign, so the -1 of a missing location stays -1
                // and does not turn into a large 32-bit location.
                location = (HUniformLocation) (int64_t) gl_location;
            }

            uint32_t name_length = RemoveSubscripts(name);
            const char* plain = name;
            if (block_index == -1)
            {
                // Outside blocks only the last part of the name is kept: "lights[0].color" has
                // become "lights.color" and ends as "color". The length is measured again because
                // plain now starts further into the buffer.
                const char* last_dot = strrchr(name, '.');
                if (last_dot)
                    plain = last_dot + 1;
                name_length = (uint32_t) strlen(plain);
            }
            char canonical[MAX_UNIFORM_NAME_LENGTH];
            GetCanonicalUniformName(table, plain, name_length, canonical);

            Uniform uniform;
            uniform.m_Name = strdup(canonical);
            // Hashed from the canonical name, not the driver's, so a lookup by hash has to use the
            // same spelling.
            uniform.m_NameHash = qeHashString64(canonical);
            uniform.m_Location = location;
            uniform.m_Type = (Type) GetGraphicsType(type);
            uniform.m_Count = (uint32_t) size;
            uniforms.Push(uniform);
        }
        FreeUniformNameTable(table);
    }
}
