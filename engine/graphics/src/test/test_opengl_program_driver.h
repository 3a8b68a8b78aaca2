/*
 * Answers the GL calls for programs from the one ProgramDriver that Current() points at, so a test
 * decides the outcome by filling that object's fields. The P functions note most object and status
 * calls in the recording driver, then read or update the shared state; the reflection queries only
 * read it. Success is worked out when a status is queried, from the source text stored by then.
 * InstallProgramDriver must run once the GL table is loaded, and Current() must be set before any
 * P function is called. ShaderDescBuilder is the input side: it collects shaders, types and
 * bindings, and Get() turns them into one record.
 */
#pragma once
// The recording driver of test_opengl_fake_gl.h, taught to compile, link and
// reflect: a shader fails to compile when its source contains "COMPILE_FAIL",
// a program fails to link when one of its shaders contains "LINK_FAIL", and
// every linked program reports the attributes, uniforms and uniform blocks
// the test describes. Also helpers that build shader descriptions in memory.
#include "test_opengl_fake_gl.h"

#include <qesdk/graphics/graphics_shader.h>
#include <qesdk/ylib/hash.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace qeOpenGLTest
{
    // One active attribute or uniform as GL reports it. Its position in m_Attributes or m_Uniforms
    // is the active index that queries use, so reordering those lists renumbers everything that
    // refers to them.
    struct FakeActive
    {
        std::string m_Name;
        GLint       m_Size;
        GLenum      m_Type;
        GLint       m_Location;    // attributes and plain uniforms
        GLint       m_Block;       // uniforms: GL block index or -1
    };

    // A uniform block whose position in m_Blocks is its GL block index. The m_Block of each member
    // uniform has to hold that same index, because the two directions are stored separately and
    // nothing here derives one from the other.
    struct FakeBlock
    {
        std::string           m_Name;
        GLint                 m_DataSize;
        std::vector<GLuint>   m_Members;   // active uniform indices
        // Runs parallel to m_Members: the offset at position m belongs to the uniform at position
        // m, so both vectors need the same length.
        std::vector<GLint>    m_Offsets;   // per member
    };

    struct ProgramDriver
    {
        // Keyed by shader name. An entry starts as an empty string on creation and is overwritten
        // by each glShaderSource call.
        std::map<GLuint, std::string>         m_Sources;
        std::map<GLuint, std::vector<GLuint>> m_Attached;
        std::string m_CompileLog = "0:1: syntax error";
        std::string m_LinkLog = "link error";
        bool m_CreateShaderFails = false;
        // These three lists are not tied to a program name: every program reports the same
        // reflection, whichever shaders are attached.
        std::vector<FakeActive> m_Attributes;
        std::vector<FakeActive> m_Uniforms;
        std::vector<FakeBlock>  m_Blocks;

        // Returns a reference to the pointer so that a test can assign it. It starts as null, and
        // PD() dereferences it unchecked, so a live driver has to be assigned first and stay alive
        // while GL calls are made.
        static ProgramDriver*& Current()
        {
            static ProgramDriver* driver = 0;
            return driver;
        }

        // Searches the current source of each attached shader, so one marked shader is enough to
        // fail the program. A program with nothing attached links; the map lookup just creates an
        // empty list for it.
        bool LinkFails(GLuint program)
        {
            for (GLuint shader : m_Attached[program])
            {
                if (m_Sources[shader].find("LINK_FAIL") != std::string::npos)
                    return true;
            }
            return false;
        }
    };

    inline ProgramDriver& PD() { return *ProgramDriver::Current(); }

    // Stages and languages of shader descriptions, as the tests write them.
    const uint32_t VS = qeGraphicsYDF::SHADER_TYPE_VERTEX;
    const uint32_t FS = qeGraphicsYDF::SHADER_TYPE_FRAGMENT;
    const uint32_t CS = qeGraphicsYDF::SHADER_TYPE_COMPUTE;
    const uint32_t GLSL330 = qeGraphicsYDF::LANGUAGE_GLSL_SM330;
    const uint32_t GLSL430 = qeGraphicsYDF::LANGUAGE_GLSL_SM430;
    const uint32_t GLES300 = qeGraphicsYDF::LANGUAGE_GLES_SM300;

    inline GLuint PCreateShader(GLenum type)
    {
        Driver().Note("glCreateShader", type);
        // A failed creation returns 0, as GL does, and neither uses up a name nor adds a source
        // entry. The call is still noted.
        if (PD().m_CreateShaderFails)
            return 0;
        // Shaders and programs draw names from the same counter, so a shader and a program never
        // share a name, and tests can tell them apart in the recorded calls.
        GLuint name = Driver().m_NextName++;
        PD().m_Sources[name] = "";
        return name;
    }
    inline void PShaderSource(GLuint shader, GLsizei count, const GLchar* const* strings, const GLint* lengths)
    {
        Driver().Note("glShaderSource", shader, count);
        // Only the first string is stored, though the recorded call shows the real count. Without
        // a lengths array the string must be null-terminated; with one, exactly lengths[0]
        // characters are taken.
        PD().m_Sources[shader] = std::string(strings[0], lengths ? (size_t) lengths[0] : strlen(strings[0]));
    }
    inline void PGetShaderiv(GLuint shader, GLenum pname, GLint* value)
    {
        Driver().Note("glGetShaderiv", shader, pname);
        // The marker is looked up at query time, so replacing the source changes the next answer
        // without another compile call.
        bool fails = PD().m_Sources[shader].find("COMPILE_FAIL") != std::string::npos;
        if (pname == GL_COMPILE_STATUS)
            *value = fails ? 0 : 1;
        else if (pname == GL_INFO_LOG_LENGTH)
            *value = PD().m_CompileLog.empty() ? 0 : (GLint) PD().m_CompileLog.size() + 1;
    }
    inline void PGetShaderInfoLog(GLuint, GLsizei size, GLsizei* length, GLchar* log)
    {
        // Leaves room for the terminator, so size must be at least 1. With a size of 6 and the
        // default log, n is min(17, 5) = 5, and the caller gets the first five characters plus the
        // null.
        GLsizei n = (GLsizei) std::min<size_t>(PD().m_CompileLog.size(), (size_t) size - 1);
        memcpy(log, PD().m_CompileLog.data(), (size_t) n);
        log[n] = 0;
        *length = n;
    }
    inline GLuint PCreateProgram()
    {
        Driver().Note("glCreateProgram");
        return Driver().m_NextName++;
    }
    inline void PAttachShader(GLuint program, GLuint shader)
    {
        Driver().Note("glAttachShader", program, shader);
        // Attachments accumulate in call order and are never removed here, so a program keeps
        // answering for every shader it was ever given.
        PD().m_Attached[program].push_back(shader);
    }
    inline void PBindFragDataLocation(GLuint program, GLuint color, const GLchar* name)
    {
        // Builds the entry by hand so that the output name becomes part of the recorded text, for
        // example "glBindFragDataLocation(5, 0, color)" for program 5, color number 0 and the name
        // "color".
        Driver().m_Calls.push_back("glBindFragDataLocation(" + std::to_string(program) + ", " + std::to_string(color) + ", " + name + ")");
    }
    inline void PGetProgramiv(GLuint program, GLenum pname, GLint* value)
    {
        Driver().Note("glGetProgramiv", program, pname);
        switch (pname)
        {
        // The link status depends on the shaders attached at the moment of the query, not on when
        // the link was requested.
        case GL_LINK_STATUS:       *value = PD().LinkFails(program) ? 0 : 1; break;
        case GL_INFO_LOG_LENGTH:   *value = PD().m_LinkLog.empty() ? 0 : (GLint) PD().m_LinkLog.size() + 1; break;
        // The active counts bound the indices a caller may pass to the PGetActive functions, which
        // index the vectors without a range check.
        case GL_ACTIVE_ATTRIBUTES: *value = (GLint) PD().m_Attributes.size(); break;
        case GL_ACTIVE_UNIFORMS:   *value = (GLint) PD().m_Uniforms.size(); break;
        default: break;
        }
    }
    inline void PGetProgramInfoLog(GLuint, GLsizei size, GLsizei* length, GLchar* log)
    {
        GLsizei n = (GLsizei) std::min<size_t>(PD().m_LinkLog.size(), (size_t) size - 1);
        memcpy(log, PD().m_LinkLog.data(), (size_t) n);
        log[n] = 0;
        *length = n;
    }
    inline void CopyActive(const FakeActive& active, GLsizei size, GLsizei* length, GLint* out_size, GLenum* type, GLchar* name)
    {
        // A name longer than the buffer is cut to size - 1 characters, and the reported length is
        // that of the cut name, without the terminator.
        snprintf(name, (size_t) size, "%s", active.m_Name.c_str());
        *length = (GLsizei) strlen(name);
        *out_size = active.m_Size;
        *type = active.m_Type;
    }
    inline void PGetActiveAttrib(GLuint, GLuint index, GLsizei size, GLsizei* length, GLint* out_size, GLenum* type, GLchar* name)
    {
        CopyActive(PD().m_Attributes[index], size, length, out_size, type, name);
    }
    inline GLint PGetAttribLocation(GLuint, const GLchar* name)
    {
        for (const FakeActive& a : PD().m_Attributes)
        {
            // Names are compared exactly. An array listed as "lights[0]" is not found under
            // "lights", although real GL accepts both spellings for uniforms.
            if (a.m_Name == name)
                return a.m_Location;
        }
        // GL's answer for a name that is not active.
        return -1;
    }
    inline void PGetActiveUniform(GLuint, GLuint index, GLsizei size, GLsizei* length, GLint* out_size, GLenum* type, GLchar* name)
    {
        CopyActive(PD().m_Uniforms[index], size, length, out_size, type, name);
    }
    inline GLint PGetUniformLocation(GLuint, const GLchar* name)
    {
        for (const FakeActive& u : PD().m_Uniforms)
        {
            if (u.m_Name == name)
                return u.m_Location;
        }
        return -1;
    }
    inline GLuint PGetUniformBlockIndex(GLuint, const GLchar* name)
    {
        for (size_t i = 0; i < PD().m_Blocks.size(); ++i)
        {
            if (PD().m_Blocks[i].m_Name == name)
                return (GLuint) i;
        }
        // Unlike the location queries, a missing block gives GL_INVALID_INDEX, because block
        // indices are unsigned.
        return GL_INVALID_INDEX;
    }
    inline void PGetActiveUniformBlockiv(GLuint, GLuint index, GLenum pname, GLint* value)
    {
        const FakeBlock& block = PD().m_Blocks[index];
        switch (pname)
        {
        case GL_UNIFORM_BLOCK_DATA_SIZE:       *value = block.m_DataSize; break;
        case GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS: *value = (GLint) block.m_Members.size(); break;
        case GL_UNIFORM_BLOCK_ACTIVE_UNIFORM_INDICES:
            // Writes one value per member, so the caller's array must hold as many entries as
            // GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS reports for the same block.
            for (size_t i = 0; i < block.m_Members.size(); ++i)
                value[i] = (GLint) block.m_Members[i];
            break;
        default: break;
        }
    }
    inline void PGetActiveUniformsiv(GLuint, GLsizei count, const GLuint* indices, GLenum pname, GLint* values)
    {
        for (GLsizei i = 0; i < count; ++i)
        {
            if (pname == GL_UNIFORM_BLOCK_INDEX)
                values[i] = PD().m_Uniforms[indices[i]].m_Block;
            else if (pname == GL_UNIFORM_OFFSET)
            {
                // An offset is stored with the block, not with the uniform, so every block is
                // searched for the uniform's index. With members {2, 5} and offsets {0, 16},
                // uniform 5 yields 16. A uniform in no block keeps the 0 set here.
                values[i] = 0;
                for (const FakeBlock& block : PD().m_Blocks)
                {
                    for (size_t m = 0; m < block.m_Members.size(); ++m)
                    {
                        if (block.m_Members[m] == indices[i])
                            values[i] = block.m_Offsets[m];
                    }
                }
            }
        }
    }

    // Puts the answering entry points into the GL table (after the context
    // exists: context creation loads the recording ones).
    inline void InstallProgramDriver()
    {
        using namespace qeGraphics;
        // Replaces only the entries listed here; the rest of the table keeps the functions it
        // already has. Loading the table again would undo this.
        g_GL.m_CreateShader = PCreateShader;
        g_GL.m_ShaderSource = PShaderSource;
        g_GL.m_GetShaderiv = PGetShaderiv;
        g_GL.m_GetShaderInfoLog = PGetShaderInfoLog;
        g_GL.m_CreateProgram = PCreateProgram;
        g_GL.m_AttachShader = PAttachShader;
        g_GL.m_BindFragDataLocation = PBindFragDataLocation;
        g_GL.m_GetProgramiv = PGetProgramiv;
        g_GL.m_GetProgramInfoLog = PGetProgramInfoLog;
        g_GL.m_GetActiveAttrib = PGetActiveAttrib;
        g_GL.m_GetAttribLocation = PGetAttribLocation;
        g_GL.m_GetActiveUniform = PGetActiveUniform;
        g_GL.m_GetUniformLocation = PGetUniformLocation;
        g_GL.m_GetUniformBlockIndex = PGetUniformBlockIndex;
        g_GL.m_GetActiveUniformBlockiv = PGetActiveUniformBlockiv;
        g_GL.m_GetActiveUniformsiv = PGetActiveUniformsiv;
    }

    // ------------------------------------------------------------------
    // Shader descriptions built in memory. The builder owns every string and
    // array the record points at.

    class ShaderDescBuilder
    {
    public:
        ShaderDescBuilder()
        {
            // Zeroing the record leaves every name null and every list empty until the builder
            // fills it.
            memset(&m_Desc, 0, sizeof(m_Desc));
        }

        ShaderDescBuilder& Shader(uint32_t stage, uint32_t language, const std::string& source, bool texture_array = false)
        {
            qeGraphicsYDF::Shader shader;
            memset(&shader, 0, sizeof(shader));
            shader.m_ShaderType = (qeGraphicsYDF::ShaderStage) stage;
            shader.m_Language = (qeGraphicsYDF::Language) language;
            // The source is copied first, and the record points at that copy, so the caller's
            // string may be a temporary. The stored count leaves out the terminator.
            m_Strings.push_back(source);
            shader.m_Source.m_Data = (uint8_t*) m_Strings.back().data();
            shader.m_Source.m_Count = (uint32_t) source.size();
            shader.m_VariantTextureArray = texture_array;
            m_Shaders.push_back(shader);
            return *this;
        }

        // Any of the three names may be null, which stays null in the record, as for the compute
        // name of a vertex and fragment program.
        ShaderDescBuilder& Names(const char* vertex, const char* fragment, const char* compute)
        {
            m_Desc.m_VertexProgram = Keep(vertex);
            m_Desc.m_FragmentProgram = Keep(fragment);
            m_Desc.m_ComputeProgram = Keep(compute);
            return *this;
        }

        // A type {members...}; returns its index.
        int32_t Type(const char* name, const std::vector<std::pair<const char*, int32_t>>& members, std::vector<uint32_t> counts = {})
        {
            std::vector<qeGraphicsYDF::ResourceMember> list;
            for (size_t i = 0; i < members.size(); ++i)
            {
                qeGraphicsYDF::ResourceMember member;
                memset(&member, 0, sizeof(member));
                member.m_Name = Keep(members[i].first);
                member.m_NameHash = qeHashString64(members[i].first);
                member.m_Type = Plain(members[i].second);
                // A member's number is a shader data type when it is zero or positive, and refers
                // to an earlier type when negative. Type index 0 is written as -1 and index 2 as
                // -3, which decodes as 3 - 1 = 2.
                if (members[i].second < 0)   // negative: -(type index + 1)
                    member.m_Type = Struct(-members[i].second - 1);
                // Counts may be shorter than the member list; members beyond its end get an
                // element count of 1.
                member.m_ElementCount = i < counts.size() ? counts[i] : 1;
                list.push_back(member);
            }
            // m_Members and m_Types grow together, so the same index finds a type and its members.
            // The pointer between them is not set until Get().
            m_Members.push_back(list);
            qeGraphicsYDF::ResourceTypeInfo info;
            memset(&info, 0, sizeof(info));
            info.m_Name = Keep(name);
            info.m_NameHash = qeHashString64(name);
            m_Types.push_back(info);
            return (int32_t) m_Types.size() - 1;
        }

        static qeGraphicsYDF::ResourceType Plain(int32_t shader_type)
        {
            qeGraphicsYDF::ResourceType type;
            memset(&type, 0, sizeof(type));
            type.m_Type.m_ShaderType = (qeGraphicsYDF::ShaderDataType) shader_type;
            // The selector goes with the field set above it: 1 for a shader data type here, 2 for
            // a type index in Struct().
            type.m_Type.m_Selected = 1;
            return type;
        }

        static qeGraphicsYDF::ResourceType Struct(int32_t index)
        {
            qeGraphicsYDF::ResourceType type;
            memset(&type, 0, sizeof(type));
            type.m_Type.m_TypeIndex = index;
            type.m_Type.m_Selected = 2;
            type.m_UseTypeIndex = true;
            return type;
        }

        // The type index comes from Type(), so the block's type has to be added first. The
        // returned reference lets a test adjust the binding before it calls Get().
        qeGraphicsYDF::ResourceBinding& UniformBuffer(const char* name, const char* instance, int32_t type_index, uint32_t set, uint32_t binding, uint32_t block_size, uint32_t stages = 3)
        {
            return Add(m_UniformBuffers, name, instance, Struct(type_index), set, binding, stages, block_size);
        }
        qeGraphicsYDF::ResourceBinding& StorageBuffer(const char* name, uint32_t set, uint32_t binding, uint32_t access = 0)
        {
            qeGraphicsYDF::ResourceBinding& res = Add(m_StorageBuffers, name, 0, Plain(0), set, binding, 4, 16);
            res.m_ResourceAccessFlags = access;
            return res;
        }
        qeGraphicsYDF::ResourceBinding& Texture(const char* name, uint32_t set, uint32_t binding, int32_t shader_type = qeGraphicsYDF::SHADER_TYPE_SAMPLER2D)
        {
            return Add(m_Textures, name, 0, Plain(shader_type), set, binding, 2, 0);
        }

        // The record, with every list pointing at the builder's storage.
        qeGraphics::ShaderDesc* Get()
        {
            // Member pointers have to be filled in before the lists are copied below, since
            // Point() copies the type records along with those pointers. This also overwrites any
            // member list a test has set in m_Types directly.
            for (size_t i = 0; i < m_Types.size(); ++i)
            {
                m_Types[i].m_Members.m_Elements = m_Members[i].data();
                m_Types[i].m_Members.m_Count = (uint32_t) m_Members[i].size();
            }
            Point(m_Desc.m_Shaders, m_Shaders);
            Point(m_Desc.m_Reflection.m_Types, m_Types);
            Point(m_Desc.m_Reflection.m_UniformBuffers, m_UniformBuffers);
            Point(m_Desc.m_Reflection.m_StorageBuffers, m_StorageBuffers);
            Point(m_Desc.m_Reflection.m_Textures, m_Textures);
            // The record belongs to the builder, which must outlive its use. Anything added or
            // changed later shows up only after another Get(), which refreshes this same record.
            return &m_Desc;
        }

        std::vector<qeGraphicsYDF::ResourceTypeInfo> m_Types;

    private:
        const char* Keep(const char* text)
        {
            if (!text)
                return 0;
            // A deque does not move its elements when it grows at the end, so pointers handed out
            // earlier stay valid. In a vector, short strings stored inside the string object would
            // move on reallocation and leave them dangling.
            m_Strings.push_back(text);
            return m_Strings.back().c_str();
        }

        qeGraphicsYDF::ResourceBinding& Add(std::deque<qeGraphicsYDF::ResourceBinding>& list, const char* name, const char* instance, qeGraphicsYDF::ResourceType type, uint32_t set, uint32_t binding, uint32_t stages, uint32_t size)
        {
            qeGraphicsYDF::ResourceBinding res;
            memset(&res, 0, sizeof(res));
            res.m_Name = Keep(name);
            res.m_NameHash = qeHashString64(name);
            res.m_InstanceName = Keep(instance);
            res.m_Type = type;
            res.m_Set = set;
            res.m_Binding = binding;
            res.m_StageFlags = stages;
            res.m_ElementCount = 1;
            res.m_Bindinginfo.m_BlockSize = size;
            res.m_Bindinginfo.m_Selected = 12;
            // Appending to a deque keeps references to existing elements valid, so a binding
            // returned earlier can still be edited after more bindings are added.
            list.push_back(res);
            return list.back();
        }

        template <typename T, typename C>
        static void Point(qeYDF::Repeated<T>& repeated, C& list)
        {
            // The record needs one contiguous array, which a deque does not provide, so the
            // elements are copied into a vector first.
            Scratch<T>().push_back(std::vector<T>(list.begin(), list.end()));
            repeated.m_Elements = Scratch<T>().back().data();
            repeated.m_Count = (uint32_t) list.size();
        }

        template <typename T>
        static std::deque<std::vector<T>>& Scratch()
        {
            // One store per element type, shared by all builders and never emptied. Arrays from
            // earlier Get() calls therefore stay in place, at the cost of memory that grows with
            // each call.
            static std::deque<std::vector<T>> scratch;
            return scratch;
        }

        qeGraphics::ShaderDesc m_Desc;
        // Holds the sources and names that the records point into. Copying a builder would copy
        // those pointers but not redirect them to the new strings, so builders are passed by
        // reference.
        std::deque<std::string> m_Strings;
        std::vector<qeGraphicsYDF::Shader> m_Shaders;
        std::vector<std::vector<qeGraphicsYDF::ResourceMember>> m_Members;
        std::deque<qeGraphicsYDF::ResourceBinding> m_UniformBuffers;
        std::deque<qeGraphicsYDF::ResourceBinding> m_StorageBuffers;
        std::deque<qeGraphicsYDF::ResourceBinding> m_Textures;
    };

    // GLSL 330 sources for the real driver: a program that fills what it
    // draws with the constant "g.tint" (uniform block Globals {vec4 tint;} g),
    // with positions from the 2D stream "position".
    inline ShaderDescBuilder& DescribeTintProgram(ShaderDescBuilder& builder)
    {
        static const char* VERTEX =
            "#version 330\n"
            "in vec4 position;\n"
            "void main() { gl_Position = position; }\n";
        static const char* FRAGMENT =
            "#version 330\n"
            "uniform Globals { vec4 tint; } g;\n"
            "out vec4 _QEENGINE_GENERATED_gl_FragColor_0;\n"
            "void main() { _QEENGINE_GENERATED_gl_FragColor_0 = g.tint; }\n";
        builder.Shader(qeGraphicsYDF::SHADER_TYPE_VERTEX, qeGraphicsYDF::LANGUAGE_GLSL_SM330, VERTEX)
            .Shader(qeGraphicsYDF::SHADER_TYPE_FRAGMENT, qeGraphicsYDF::LANGUAGE_GLSL_SM330, FRAGMENT)
            .Names("tint.vp", "tint.fp", 0);
        // The type is created before the buffer because the buffer needs its index. The block size
        // of 16 passed below is one vec4 of four 4-byte floats.
        int32_t globals = builder.Type("Globals", { { "tint", qeGraphicsYDF::SHADER_TYPE_VEC4 } });
        builder.UniformBuffer("Globals", "g", globals, 0, 0, 16, 2);
        return builder;
    }
}
