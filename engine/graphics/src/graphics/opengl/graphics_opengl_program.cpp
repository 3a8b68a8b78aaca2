// OpenGL shaders and programs: stage selection, compile and link with
// readable messages, reload in place, and the language rules of a context.
//
// Failures are written into a message buffer of our own, logged at ERROR and
// copied into the caller's buffer (cut at its size; nothing when its size is
// 0). Only the first failing step writes.
//
// Reload builds a complete new program (stages, link, reflection) beside the
// live one and only then moves it in, so a description that fails to compile
// or link leaves the program exactly as it was: the same linked GL program,
// reflection, uniforms and uniform blocks.
#include <graphics/opengl/graphics_opengl_private.h>

#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include <ylib/dstrings.h>
#include <ylib/profile.h>

namespace qeGraphics
{
    // Size of the text in ProgramMessage, terminator included. The driver's log is read whole into
    // heap memory and cut when it is formatted into this space.
    static const uint32_t PROGRAM_MESSAGE_SIZE = 4096;
    // Outputs 0 to 3 are bound to draw buffers 0 to 3 in SetupGraphicsProgram.
    static const uint32_t FRAGMENT_OUTPUT_COUNT = 4;
    static const uint32_t NO_GL_NAME_INDEX = ~0u;       // a record whose GL program is not linked yet

    // Words for the messages below. The compile and create messages put the result straight into a
    // "%s", so an unlisted stage yields "unknown" and not null.
    const char* GetShaderStageName(GLenum stage)
    {
        switch (stage)
        {
        case GL_VERTEX_SHADER:   return "vertex";
        case GL_FRAGMENT_SHADER: return "fragment";
        case GL_COMPUTE_SHADER:  return "compute";
        default:                 return "unknown";
        }
    }

    // Tells apart two entries of the same language in a message. The entry must not be null: the
    // link message tests its stage pointers before calling this.
    static const char* VariantText(const qeGraphicsYDF::Shader* shader)
    {
        return shader->m_VariantTextureArray ? "texture-array fallback" : "base";
    }

    // Null and empty count alike as no text. The log pointers below rely on this: they stay null
    // when the driver reports a log length of 0.
    static bool HasText(const char* text)
    {
        return text && text[0];
    }

    // The message of the first failing step: later steps find the buffer
    // taken and leave it.
    struct ProgramMessage
    {
        // The constructor clears the first character and leaves the rest uninitialised. An empty
        // string therefore means that no step has written yet, which WriteIfEmpty and
        // ReportFailure test.
        char m_Text[PROGRAM_MESSAGE_SIZE];
        ProgramMessage() { m_Text[0] = 0; }
    };

    // ------------------------------------------------------------------
    // Stages

    // Source, compile, status; on failure the log goes into the message.
    static bool CompileShaderSource(GLuint shader, GLenum stage, const qeGraphicsYDF::Shader* entry, const char* name, char* buffer, uint32_t buffer_size)
    {
        // The length is handed over with the pointer, so the source needs no terminator. GL copies
        // the text during the call, and the entry's data is not needed by the shader object
        // afterwards.
        const GLchar* source = (const GLchar*) entry->m_Source.m_Data;
        const GLint length = (GLint) entry->m_Source.m_Count;
        const GLchar* empty = "";
        g_GL.m_ShaderSource(shader, 1, source ? &source : &empty, &length);
        QE_GL_CHECK("qeGraphics::TryCompileShader");
        g_GL.m_CompileShader(shader);
        QE_GL_CHECK("qeGraphics::TryCompileShader");

        GLint status = 0;
        g_GL.m_GetShaderiv(shader, GL_COMPILE_STATUS, &status);
        QE_GL_CHECK("qeGraphics::TryCompileShader");
        // A driver may have warnings in its log after a successful compile; they are not read
        // here.
        if (status != 0)
            return true;

        // GL counts the terminator in this length, and 0 means there is no log at all.
        GLint log_length = 0;
        g_GL.m_GetShaderiv(shader, GL_INFO_LOG_LENGTH, &log_length);
        QE_GL_CHECK("qeGraphics::TryCompileShader");
        char* log = 0;
        if (log_length > 0)
        {
            log = (char*) malloc((size_t) log_length + 1);
            // Starts at 0 so that a driver which writes nothing leaves a defined value for the
            // terminator below.
            GLsizei written = 0;
            g_GL.m_GetShaderInfoLog(shader, log_length + 1, &written, log);
            QE_GL_CHECK("qeGraphics::TryCompileShader");
            // The count GL returns excludes the terminator. With log_length 120 a count from 0 to
            // 120 ends the text there, inside the 121 bytes allocated; a count outside that range
            // empties the text, and the fallback sentence is used instead.
            log[written >= 0 && written <= log_length ? written : 0] = 0;
        }
        const char* error = HasText(log) ? log : "No compiler log was provided by the graphics driver.";
        // The message is optional, the failure is not: without a buffer the log is still freed and
        // the result is still false.
        if (buffer && buffer_size)
        {
            const char* language = ShaderLanguageToString((uint32_t) entry->m_Language);
            if (HasText(name))
                qeFormatString(buffer, buffer_size, "Unable to compile %s shader '%s'.\nVariant: %s (%s).\nError: %s", GetShaderStageName(stage), name, language, VariantText(entry), error);
            else
                qeFormatString(buffer, buffer_size, "Unable to compile %s shader.\nVariant: %s (%s).\nError: %s", GetShaderStageName(stage), language, VariantText(entry), error);
        }
        free(log);
        return false;
    }

    // Used when GL returns no shader object. There is no object to ask for a log, so the text
    // stops at the variant and has no "Error:" part.
    static void WriteCreateShaderMessage(GLenum stage, const qeGraphicsYDF::Shader* entry, const char* name, char* buffer, uint32_t buffer_size)
    {
        if (!buffer || !buffer_size)
            return;
        const char* language = ShaderLanguageToString((uint32_t) entry->m_Language);
        if (HasText(name))
            qeFormatString(buffer, buffer_size, "Unable to create %s shader '%s'.\nVariant: %s (%s).", GetShaderStageName(stage), name, language, VariantText(entry));
        else
            qeFormatString(buffer, buffer_size, "Unable to create %s shader.\nVariant: %s (%s).", GetShaderStageName(stage), language, VariantText(entry));
    }

    // A compiled GL shader, or 0 with the message written.
    static GLuint DoCreateShader(GLenum stage, const qeGraphicsYDF::Shader* entry, const char* name, char* buffer, uint32_t buffer_size)
    {
        // The object belongs to this function until it compiles. A failed compile deletes it here,
        // so the caller has nothing to clean up when it gets 0.
        GLuint shader = g_GL.m_CreateShader(stage);
        QE_GL_CHECK("qeGraphics::DoCreateShader");
        if (shader == 0)
        {
            WriteCreateShaderMessage(stage, entry, name, buffer, buffer_size);
            return 0;
        }
        if (!CompileShaderSource(shader, stage, entry, name, buffer, buffer_size))
        {
            g_GL.m_DeleteShader(shader);
            QE_GL_CHECK("qeGraphics::DoCreateShader");
            return 0;
        }
        return shader;
    }

    // Wraps a compiled stage in a record and enters its GL name in the context's name table. From
    // then on the record is the owner and DeleteShader is the way to free it. Null means the
    // message has been written and nothing is left allocated.
    static OpenGLShader* CreateShader(OpenGLContext* context, GLenum stage, const qeGraphicsYDF::Shader* entry, const char* name, uint32_t stage_bits, char* buffer, uint32_t buffer_size)
    {
        GLuint name_gl = DoCreateShader(stage, entry, name, buffer, buffer_size);
        if (name_gl == 0)
            return 0;
        OpenGLShader* shader = new OpenGLShader();
        shader->m_NameIndex = OpenGLRegisterGLName(context, name_gl);
        shader->m_Language = (ShaderLanguage) entry->m_Language;
        shader->m_StageBits = stage_bits;
        return shader;
    }

    // Accepts null, which lets the failure paths of BuildProgram and the teardown of a graphics or
    // compute record pass stages that do not exist.
    static void DeleteShader(OpenGLContext* context, OpenGLShader* shader)
    {
        if (!shader)
            return;
        // The GL name has to be looked up before its table index is released below. A shader that
        // is still attached to a program is only marked by GL and goes away when that program
        // does.
        g_GL.m_DeleteShader(OpenGLGetGLName(context, shader->m_NameIndex));
        QE_GL_CHECK("qeGraphics::DeleteShader");
        OpenGLReleaseGLName(context, shader->m_NameIndex);
        delete shader;
    }

    // ------------------------------------------------------------------
    // Linking

    // The stages a program was made from, for the link message.
    struct ProgramStages
    {
        // Compute is set for a compute program, vertex and fragment for a graphics program.
        // BuildProgram and the link message test m_Compute first, so it decides the kind.
        const qeGraphicsYDF::Shader* m_Vertex;
        const qeGraphicsYDF::Shader* m_Fragment;
        const qeGraphicsYDF::Shader* m_Compute;
    };

    // Links and reads the status back. On failure the GL program is left to the caller, which
    // deletes it; this function frees just its own copy of the log. The description must not be
    // null, since its stage names go into the message.
    static bool LinkAndCheckProgram(GLuint program, const ShaderDesc* desc, const ProgramStages& stages, char* buffer, uint32_t buffer_size)
    {
        g_GL.m_LinkProgram(program);
        QE_GL_CHECK("qeGraphics::TryLinkProgram");
        GLint status = 0;
        g_GL.m_GetProgramiv(program, GL_LINK_STATUS, &status);
        QE_GL_CHECK("qeGraphics::TryLinkProgram");
        if (status != 0)
            return true;
        // The log serves the message alone, so without a buffer there is no reason to fetch it.
        if (!buffer || !buffer_size)
            return false;

        GLint log_length = 0;
        g_GL.m_GetProgramiv(program, GL_INFO_LOG_LENGTH, &log_length);
        QE_GL_CHECK("qeGraphics::TryLinkProgram");
        char* log = 0;
        if (log_length > 0)
        {
            log = (char*) malloc((size_t) log_length + 1);
            GLsizei written = 0;
            g_GL.m_GetProgramInfoLog(program, log_length + 1, &written, log);
            QE_GL_CHECK("qeGraphics::TryLinkProgram");
            // Same rule as for the compile log: an out-of-range count turns into an empty text,
            // and the fallback sentence below takes its place.
            log[written >= 0 && written <= log_length ? written : 0] = 0;
        }
        const char* error = HasText(log) ? log : "No linker log was provided by the graphics driver.";
        // A link error can come from the pairing of two stages, so the graphics message names the
        // language and variant of both, while compute has one of each.
        if (stages.m_Compute)
        {
            const char* language = ShaderLanguageToString((uint32_t) stages.m_Compute->m_Language);
            if (HasText(desc->m_ComputeProgram))
                qeFormatString(buffer, buffer_size, "Unable to link shader program (compute '%s').\nVariant: %s (%s).\nError: %s", desc->m_ComputeProgram, language, VariantText(stages.m_Compute), error);
            else
                qeFormatString(buffer, buffer_size, "Unable to link compute shader program.\nVariant: %s (%s).\nError: %s", language, VariantText(stages.m_Compute), error);
        }
        else if (stages.m_Vertex && stages.m_Fragment)
        {
            const char* vertex_language = ShaderLanguageToString((uint32_t) stages.m_Vertex->m_Language);
            const char* fragment_language = ShaderLanguageToString((uint32_t) stages.m_Fragment->m_Language);
            // Both names or neither: with one name missing the shorter form is used, so the
            // message has no empty quotes.
            if (HasText(desc->m_VertexProgram) && HasText(desc->m_FragmentProgram))
                qeFormatString(buffer, buffer_size, "Unable to link shader program (vertex '%s', fragment '%s').\nVariants: vertex %s (%s), fragment %s (%s).\nError: %s",
                               desc->m_VertexProgram, desc->m_FragmentProgram, vertex_language, VariantText(stages.m_Vertex), fragment_language, VariantText(stages.m_Fragment), error);
            else
                qeFormatString(buffer, buffer_size, "Unable to link shader program.\nVariants: vertex %s (%s), fragment %s (%s).\nError: %s",
                               vertex_language, VariantText(stages.m_Vertex), fragment_language, VariantText(stages.m_Fragment), error);
        }
        else
        {
            qeFormatString(buffer, buffer_size, "Unable to link shader program.\nError: %s", error);
        }
        free(log);
        return false;
    }

    // Lets a general sentence stand in when no earlier step left a more precise one. The buffer
    // must hold a terminated string on entry, because its first character is read.
    static void WriteIfEmpty(char* buffer, uint32_t buffer_size, const char* text)
    {
        if (buffer && buffer_size && buffer[0] == 0)
            qeFormatString(buffer, buffer_size, "%s", text);
    }

    // Stats and counts of the resource table, then the driver's reflection.
    static void FinishProgramSetup(OpenGLContext* context, OpenGLProgram* program, uint32_t stage_count, bool graphics)
    {
        // Runs after the link and after m_NameIndex is set, because the steps that follow take the
        // GL program from the record. The stage count is 2 for vertex with fragment and 1 for
        // compute.
        FillProgramResourceBindings(&program->m_Base, stage_count);
        OpenGLBuildUniforms(context, program);
        // Vertex attributes belong to the vertex stage, which a compute program does not have.
        if (graphics)
            BuildAttributes(context, program);
    }

    // Creates, attaches, binds outputs, links, registers and reflects, in that order. The shaders
    // stay the caller's: this neither stores them in the record nor deletes them on failure. False
    // leaves the record without a GL program.
    static bool SetupGraphicsProgram(OpenGLContext* context, OpenGLProgram* program, OpenGLShader* vertex, OpenGLShader* fragment, const ShaderDesc* desc, const ProgramStages& stages, char* buffer, uint32_t buffer_size)
    {
        if (!vertex || !fragment || !desc)
        {
            WriteIfEmpty(buffer, buffer_size, "Unable to create shader program: vertex or fragment shader is missing.");
            return false;
        }
        // Moves before GL is asked for a program, so an attempt that fails to create or link
        // advances the version too. A reload passes through here as well.
        context->m_ModificationVersion++;
        GLuint gl_program = g_GL.m_CreateProgram();
        QE_GL_CHECK("qeGraphics::SetupGraphicsProgram");
        if (gl_program == 0)
        {
            WriteIfEmpty(buffer, buffer_size, "Unable to create shader program.");
            return false;
        }
        g_GL.m_AttachShader(gl_program, OpenGLGetGLName(context, vertex->m_NameIndex));
        QE_GL_CHECK("qeGraphics::SetupGraphicsProgram");
        g_GL.m_AttachShader(gl_program, OpenGLGetGLName(context, fragment->m_NameIndex));
        QE_GL_CHECK("qeGraphics::SetupGraphicsProgram");
        // The build renames the fragment outputs; each goes to its draw buffer.
        for (uint32_t i = 0; i < FRAGMENT_OUTPUT_COUNT; ++i)
        {
            // GL applies these bindings at link time, so the loop has to come before the link. For
            // i = 2 the name is "_QEENGINE_GENERATED_gl_FragColor_2" and it goes to draw buffer 2.
            // A name that the shader does not declare is ignored by GL, so a shader with a single
            // output needs no special case.
            char name[64];
            qeFormatString(name, sizeof(name), "%s_%d", "_QEENGINE_GENERATED_gl_FragColor", (int) i);
            g_GL.m_BindFragDataLocation(gl_program, i, name);
            QE_GL_CHECK("qeGraphics::SetupGraphicsProgram");
        }
        if (!LinkAndCheckProgram(gl_program, desc, stages, buffer, buffer_size))
        {
            // The name is not in the table yet, so it is deleted directly. The record keeps
            // NO_GL_NAME_INDEX, and DestroyProgramRecord then has no GL program to delete a second
            // time.
            g_GL.m_DeleteProgram(gl_program);
            QE_GL_CHECK("qeGraphics::SetupGraphicsProgram");
            return false;
        }
        // From here the record owns the GL program, and DestroyProgramRecord deletes it.
        program->m_NameIndex = OpenGLRegisterGLName(context, gl_program);
        program->m_Language = vertex->m_Language;
        FinishProgramSetup(context, program, 2, true);
        return true;
    }

    // The compute counterpart of SetupGraphicsProgram, with the same ownership: the shader stays
    // with the caller, and the GL program enters the record once it has linked. There are no
    // fragment outputs to bind.
    static bool SetupComputeProgram(OpenGLContext* context, OpenGLProgram* program, OpenGLShader* compute, const ShaderDesc* desc, const ProgramStages& stages, char* buffer, uint32_t buffer_size)
    {
        if (!compute || !desc)
        {
            WriteIfEmpty(buffer, buffer_size, "Unable to create shader program: compute shader is missing.");
            return false;
        }
        context->m_ModificationVersion++;
        GLuint gl_program = g_GL.m_CreateProgram();
        QE_GL_CHECK("qeGraphics::SetupComputeProgram");
        if (gl_program == 0)
        {
            WriteIfEmpty(buffer, buffer_size, "Unable to create shader program.");
            return false;
        }
        g_GL.m_AttachShader(gl_program, OpenGLGetGLName(context, compute->m_NameIndex));
        QE_GL_CHECK("qeGraphics::SetupComputeProgram");
        if (!LinkAndCheckProgram(gl_program, desc, stages, buffer, buffer_size))
        {
            // Not registered yet, so the raw name is deleted and the record stays without a GL
            // program.
            g_GL.m_DeleteProgram(gl_program);
            QE_GL_CHECK("qeGraphics::SetupComputeProgram");
            return false;
        }
        program->m_NameIndex = OpenGLRegisterGLName(context, gl_program);
        program->m_Language = compute->m_Language;
        FinishProgramSetup(context, program, 1, false);
        return true;
    }

    // ------------------------------------------------------------------
    // Storage-buffer slots

    bool BuildStorageBufferSlots(OpenGLContext* context, OpenGLProgram* program, char* buffer, uint32_t buffer_size)
    {
        const qeArray<ShaderResourceBinding>& buffers = program->m_Base.m_ShaderMeta.m_StorageBuffers;
        // Drops the slots of an earlier call, then makes room for one slot per reflected buffer,
        // so the result has the same order and length as the reflection.
        program->m_StorageBufferSlots.SetCapacity(0);
        program->m_StorageBufferSlots.SetCapacity(buffers.Size());
        const uint32_t limit = context->m_BaseContext.m_DeviceLimits.m_MaxStorageBuffersPerStage;
        for (uint32_t i = 0; i < buffers.Size(); ++i)
        {
            // The slot is the rank of this buffer's (set, binding) among the
            // distinct pairs of the program: buffers sharing a pair share it.
            const uint32_t key = (uint32_t) buffers[i].m_Set << 16 | buffers[i].m_Binding;
            // Example: the pairs (0,1), (0,3), (0,1), (1,0) give the keys 1, 3, 1 and 65536, and
            // the slots 0, 1, 0 and 2. The set sits in the high bits, so every binding of set 0
            // comes before those of set 1. Gaps in the binding numbers use up no slots.
            uint32_t slot = 0;
            for (uint32_t j = 0; j < buffers.Size(); ++j)
            {
                const uint32_t other = (uint32_t) buffers[j].m_Set << 16 | buffers[j].m_Binding;
                // Just the smaller keys count towards the rank. An equal key is this buffer itself
                // or one that shares its pair, and must not push the slot up.
                if (other >= key)
                    continue;
                // A pair counts at its first appearance in the list. In the example, key 1 stands
                // at positions 0 and 2; for key 3 the entry at position 2 finds its twin at
                // position 0 and adds nothing, so the slot is 1 and not 2.
                bool first = true;
                for (uint32_t k = 0; k < j && first; ++k)
                    first = ((uint32_t) buffers[k].m_Set << 16 | buffers[k].m_Binding) != other;
                slot += first ? 1 : 0;
            }
            // Slots start at 0, so with a limit of 8 the slots 0 to 7 pass and 8 is refused.
            // Without storage-buffer support the first buffer already fails, while a program that
            // has none skips the loop and passes.
            if (!context->m_StorageBufferSupport || slot >= limit)
            {
                if (buffer && buffer_size)
                    qeFormatString(buffer, buffer_size, "Storage buffer binding %u exceeds the adapter's supported binding range.", slot);
                // The slots pushed so far stay in the array. BuildProgram destroys the whole
                // record on this result, so the partial list is not used.
                return false;
            }
            program->m_StorageBufferSlots.Push(slot);
        }
        return true;
    }

    // ------------------------------------------------------------------
    // Building a program record

    static void ReportFailure(const char* operation, const ProgramMessage& message, char* error_buffer, uint32_t error_buffer_size)
    {
        // An empty message logs nothing, but the caller's buffer is still written and then holds
        // an empty string, not old contents.
        if (message.m_Text[0])
            qeLogError("%s: %s", operation, message.m_Text);
        if (error_buffer && error_buffer_size)
            qeFormatString(error_buffer, error_buffer_size, "%s", message.m_Text);
    }

    // Frees what a record holds and the record (its GL objects first).
    static void DestroyProgramRecord(OpenGLContext* context, OpenGLProgram* program)
    {
        // A record that failed before or during its link still has the marker here, and the marker
        // is no index into the name table.
        if (program->m_NameIndex != NO_GL_NAME_INDEX)
        {
            // Name 0 after a lost device (InvalidateGraphicsHandles): nothing to delete.
            GLuint gl_program = OpenGLGetGLName(context, program->m_NameIndex);
            if (gl_program)
            {
                g_GL.m_DeleteProgram(gl_program);
                QE_GL_CHECK("qeGraphics::OpenGLDeleteProgram");
            }
            // The table entry is released even when its name was 0, since the index itself is
            // still taken.
            OpenGLReleaseGLName(context, program->m_NameIndex);
        }
        // Stages that were not created, or not yet handed to the record, are null and are skipped.
        DeleteShader(context, program->m_VertexShader);
        DeleteShader(context, program->m_FragmentShader);
        DeleteShader(context, program->m_ComputeShader);
        ReleaseUniformBlocks(context, program);
        DestroyProgramReflection(&program->m_Base);
        delete program;
    }

    // A complete program from a description, or null with the message
    // written (the selection logs its own refusal).
    static OpenGLProgram* BuildProgram(OpenGLContext* context, const ShaderDesc* desc, const ProgramStages& stages, char* buffer, uint32_t buffer_size)
    {
        // The checks that need no GL object come first, so a bad description is refused before
        // anything is compiled. The buffer must be a real one: the texture message below is
        // formatted without testing it, and both callers pass the text of a ProgramMessage.
        if (!ValidateShaderReflection(&desc->m_Reflection, buffer, buffer_size))
            return 0;
        // The record keeps one sampler Type per unit in a fixed array of this size, so 32 textures
        // fit and 33 are refused.
        if (desc->m_Reflection.m_Textures.m_Count > OPENGL_TEXTURE_UNIT_COUNT)
        {
            qeFormatString(buffer, buffer_size, "Shader program uses %u textures; at most %u texture units are supported.",
                           desc->m_Reflection.m_Textures.m_Count, OPENGL_TEXTURE_UNIT_COUNT);
            return 0;
        }

        // Value-initialised: every field zero, the arrays empty; no GL program yet.
        OpenGLProgram* program = new OpenGLProgram();
        // Zero could be a real index in the name table, so the zeroed field is replaced by the
        // marker at once, before a failure below can reach DestroyProgramRecord.
        program->m_NameIndex = NO_GL_NAME_INDEX;
        CreateShaderMeta(&desc->m_Reflection, &program->m_Base);
        // Reads the storage buffers that CreateShaderMeta has just put into the record, so it has
        // to follow it. It still comes before the first compile.
        if (!BuildStorageBufferSlots(context, program, buffer, buffer_size))
        {
            DestroyProgramRecord(context, program);
            return 0;
        }

        if (stages.m_Compute)
        {
            OpenGLShader* compute = CreateShader(context, GL_COMPUTE_SHADER, stages.m_Compute, desc->m_ComputeProgram, OPENGL_SHADER_STAGE_COMPUTE, buffer, buffer_size);
            if (!compute || !SetupComputeProgram(context, program, compute, desc, stages, buffer, buffer_size))
            {
                // The stage is not in the record yet, so it is freed on its own. If the record
                // held it already, DestroyProgramRecord would free it again.
                DeleteShader(context, compute);
                DestroyProgramRecord(context, program);
                return 0;
            }
            // Handed over as the last step, when nothing can fail any more.
            program->m_ComputeShader = compute;
            return program;
        }

        OpenGLShader* vertex = CreateShader(context, GL_VERTEX_SHADER, stages.m_Vertex, desc->m_VertexProgram, OPENGL_SHADER_STAGE_VERTEX, buffer, buffer_size);
        // Stops before the fragment stage is compiled, so the message in the buffer stays that of
        // the vertex stage.
        if (!vertex)
        {
            DestroyProgramRecord(context, program);
            return 0;
        }
        OpenGLShader* fragment = CreateShader(context, GL_FRAGMENT_SHADER, stages.m_Fragment, desc->m_FragmentProgram, OPENGL_SHADER_STAGE_FRAGMENT, buffer, buffer_size);
        if (!fragment || !SetupGraphicsProgram(context, program, vertex, fragment, desc, stages, buffer, buffer_size))
        {
            // Both stages are still local here and the record's pointers are null, so each is
            // freed once. The fragment stage may be null, which DeleteShader accepts.
            DeleteShader(context, vertex);
            DeleteShader(context, fragment);
            DestroyProgramRecord(context, program);
            return 0;
        }
        program->m_VertexShader = vertex;
        program->m_FragmentShader = fragment;
        return program;
    }

    // ------------------------------------------------------------------
    // Device slots

    HProgram OpenGLNewProgram(HContext _context, ShaderDesc* desc, char* error_buffer, uint32_t error_buffer_size)
    {
        QE_GRAPHICS_CHECK_CONTEXT(_context, "qeGraphics::OpenGLNewProgram", 0);
        OpenGLContext* context = (OpenGLContext*) _context;
        if (!desc)
        {
            qeLogError("qeGraphics::OpenGLNewProgram: no shader description.");
            return 0;
        }
        ProgramStages stages;
        if (!GetShaderProgram(_context, desc, &stages.m_Vertex, &stages.m_Fragment, &stages.m_Compute))
            return 0;
        ProgramMessage message;
        OpenGLProgram* program = BuildProgram(context, desc, stages, message.m_Text, sizeof(message.m_Text));
        if (!program)
        {
            ReportFailure("qeGraphics::OpenGLNewProgram", message, error_buffer, error_buffer_size);
            return 0;
        }
        // The cast works because the record's first member is the Program that a handle points to.
        return (HProgram) program;
    }

    void OpenGLDeleteProgram(HContext _context, HProgram _program)
    {
        if (!_program)
            return;
        // Without a context argument the global context is used; one of the two must exist, since
        // the name table lives in it.
        OpenGLContext* context = _context ? (OpenGLContext*) _context : g_OpenGLContext;
        QE_ASSERT(context);
        // Clears the handle before the record is freed, so that m_CurrentProgram does not keep
        // pointing at released memory. GL itself holds on to a deleted program that is in use
        // until another is bound.
        if (context->m_CurrentProgram == _program)
            context->m_CurrentProgram = 0;
        DestroyProgramRecord(context, (OpenGLProgram*) _program);
    }

    // Reads the record directly, so the handle must not be null.
    ShaderLanguage OpenGLGetProgramLanguage(HProgram program)
    {
        return ((OpenGLProgram*) program)->m_Language;
    }

    bool OpenGLIsShaderLanguageSupported(HContext _context, ShaderLanguage language, ShaderStage shader_stage)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        // A GLES context takes exactly one language, chosen by its version: SM300 from version 3
        // on, SM100 below. The desktop rules that follow are not reached.
        if (context->m_IsShaderLanguageGles)
            return context->m_IsVersion3 ? language == qeGraphicsYDF::LANGUAGE_GLES_SM300 : language == qeGraphicsYDF::LANGUAGE_GLES_SM100;
        if (shader_stage == qeGraphicsYDF::SHADER_TYPE_COMPUTE)
            return language == qeGraphicsYDF::LANGUAGE_GLSL_SM430;
        // For the stages other than compute, SM430 depends on storage-buffer support, while SM330
        // is accepted on every desktop context.
        if (language == qeGraphicsYDF::LANGUAGE_GLSL_SM430)
            return context->m_StorageBufferSupport != 0;
        return language == qeGraphicsYDF::LANGUAGE_GLSL_SM330;
    }

    void OpenGLEnableProgram(HContext _context, HProgram program)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        // Recorded besides the GL call because reload and delete compare handles with it. A null
        // program binds 0, the same result as OpenGLDisableProgram.
        context->m_CurrentProgram = program;
        g_GL.m_UseProgram(program ? OpenGLGetGLName(context, ((OpenGLProgram*) program)->m_NameIndex) : 0);
        QE_GL_CHECK("qeGraphics::OpenGLEnableProgram");
    }

    void OpenGLDisableProgram(HContext _context)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        context->m_CurrentProgram = 0;
        g_GL.m_UseProgram(0);
        QE_GL_CHECK("qeGraphics::OpenGLDisableProgram");
    }

    // Swaps by plain copy, which suits the pointers and integers it is used for. The arrays of a
    // record are exchanged through their own Swap instead.
    template <typename T>
    static void SwapValues(T& a, T& b)
    {
        T t = a;
        a = b;
        b = t;
    }

    bool OpenGLReloadProgram(HContext _context, HProgram _program, ShaderDesc* desc, char* error_buffer, uint32_t error_buffer_size)
    {
        QE_GRAPHICS_CHECK_CONTEXT(_context, "qeGraphics::OpenGLReloadProgram", false);
        OpenGLContext* context = (OpenGLContext*) _context;
        OpenGLProgram* program = (OpenGLProgram*) _program;
        if (!program || !desc)
        {
            qeLogError("qeGraphics::OpenGLReloadProgram: no program or no shader description.");
            return false;
        }
        ProgramStages stages;
        if (!GetShaderProgram(_context, desc, &stages.m_Vertex, &stages.m_Fragment, &stages.m_Compute))
            return false;

        ProgramMessage message;
        // The description must be of the same kind as the live program. A graphics description
        // given to a compute program finds no vertex stage and is refused as "vertex"; a compute
        // description given to a graphics program is refused as "compute". This is tested before
        // the build, so nothing has to be undone.
        const char* missing = 0;
        if (stages.m_Compute && !program->m_ComputeShader)
            missing = "compute";
        else if (!stages.m_Compute && !program->m_VertexShader)
            missing = "vertex";
        else if (!stages.m_Compute && !program->m_FragmentShader)
            missing = "fragment";
        if (missing)
        {
            qeFormatString(message.m_Text, sizeof(message.m_Text), "Unable to reload %s shader: shader is missing.", missing);
            ReportFailure("qeGraphics::OpenGLReloadProgram", message, error_buffer, error_buffer_size);
            return false;
        }

        // The live record is not passed in, so a failure in here cannot touch it.
        OpenGLProgram* fresh = BuildProgram(context, desc, stages, message.m_Text, sizeof(message.m_Text));
        if (!fresh)
        {
            ReportFailure("qeGraphics::OpenGLReloadProgram", message, error_buffer, error_buffer_size);
            return false;
        }

        // Everything succeeded: the live record takes the new GL program,
        // stages and reflection; the old ones leave with the fresh record.
        // The handle stays, so every holder of it sees the new program.
        DestroyProgramReflection(&program->m_Base);
        // The live reflection is freed just above, because the move puts the new one in its place.
        // The swaps that follow free nothing: they leave the old values in the fresh record.
        MoveProgramReflection(&fresh->m_Base, &program->m_Base);
        SwapValues(program->m_VertexShader, fresh->m_VertexShader);
        SwapValues(program->m_FragmentShader, fresh->m_FragmentShader);
        SwapValues(program->m_ComputeShader, fresh->m_ComputeShader);
        SwapValues(program->m_NameIndex, fresh->m_NameIndex);
        SwapValues(program->m_UniformBlocks, fresh->m_UniformBlocks);
        SwapValues(program->m_UniformBlockCount, fresh->m_UniformBlockCount);
        program->m_Language = fresh->m_Language;
        program->m_Attributes.Swap(fresh->m_Attributes);
        program->m_StorageBufferSlots.Swap(fresh->m_StorageBufferSlots);
        // The recorded Types describe samplers of the old program. Zero means none, so the units
        // start over for the new one.
        memset(program->m_TextureUnitTypes, 0, sizeof(program->m_TextureUnitTypes));
        // By now this record holds the old GL program, stages and uniform blocks, so it must come
        // after the swaps; before them it would delete the new ones.
        DestroyProgramRecord(context, fresh);

        // GL goes on running the old program, already marked for deletion, until another is bound.
        // The handle did not change, so a comparison of handles would not show that a new bind is
        // due; it is done here.
        if (context->m_CurrentProgram == _program)
        {
            g_GL.m_UseProgram(OpenGLGetGLName(context, program->m_NameIndex));
            QE_GL_CHECK("qeGraphics::OpenGLReloadProgram");
        }
        return true;
    }
}
