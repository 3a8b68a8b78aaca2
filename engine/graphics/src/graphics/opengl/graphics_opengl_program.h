#pragma once
// The OpenGL program records: compiled stages, the linked program with its
// driver reflection (attributes, uniform blocks with their CPU copies), the
// storage-buffer slots and the sampler Type recorded per texture unit.
// Included by graphics_opengl_private.h; the draw set-up reads these records.
#include <graphics/graphics_shader_private.h>
#include <graphics/opengl/graphics_opengl_functions.h>

namespace qeGraphics
{
    const uint32_t OPENGL_TEXTURE_UNIT_COUNT = 32;   // sampler Types kept per program

    // Stage bits of an OpenGLShader.
    const uint32_t OPENGL_SHADER_STAGE_VERTEX   = 1;
    const uint32_t OPENGL_SHADER_STAGE_FRAGMENT = 2;
    const uint32_t OPENGL_SHADER_STAGE_COMPUTE  = 4;

    // One compiled stage, owned by its program.
    struct OpenGLShader
    {
        uint32_t       m_NameIndex;    // GL shader object, in the GL name table
        ShaderLanguage m_Language;
        uint32_t       m_StageBits;
    };

    // One active vertex attribute as the driver reports it (24 bytes).
    struct OpenGLAttribute
    {
        uint64_t m_NameHash;           // qeHashString64 of the GL name
        int32_t  m_Location;
        int32_t  m_Count;              // array size
        GLenum   m_Type;
        uint32_t m_Pad;
    };

    // One uniform block of the program, indexed by GL block index. A block
    // GL does not report stays all zero (no CPU copy, no buffer).
    struct OpenGLUniformBlock
    {
        uint32_t* m_LayoutHash;        // the program head's entry for the block's set and binding
        uint32_t* m_Indices;           // GL uniform indices of the active members (m_ActiveUniforms)
        uint32_t* m_Offsets;           // their byte offsets, same order
        uint8_t*  m_BlockMemory;       // CPU copy, m_BlockSize bytes
        uint32_t  m_NameIndex;         // GL buffer, in the GL name table
        uint32_t  m_BindingPoint;      // 0, 1, ... in the order the blocks were found
        uint32_t  m_BlockSize;
        uint32_t  m_ActiveUniforms;
        uint8_t   m_Binding;
        uint8_t   m_Set   : 7;
        uint8_t   m_Dirty : 1;         // the CPU copy changed; the draw set-up uploads it
    };

    struct OpenGLProgram
    {
        Program             m_Base;                // first: HProgram points here
        OpenGLShader*       m_VertexShader;
        OpenGLShader*       m_FragmentShader;
        OpenGLShader*       m_ComputeShader;
        uint32_t            m_NameIndex;           // GL program, in the GL name table
        ShaderLanguage      m_Language;            // of the vertex (or compute) stage
        qeArray<OpenGLAttribute>    m_Attributes;
        OpenGLUniformBlock* m_UniformBlocks;       // m_UniformBlockCount records
        uint32_t            m_UniformBlockCount;
        qeArray<uint32_t>   m_StorageBufferSlots;  // per reflected storage buffer, reflection order
        uint32_t            m_TextureUnitTypes[OPENGL_TEXTURE_UNIT_COUNT]; // Type of the sampler last tied to each unit, 0 none
    };

    // ------------------------------------------------------------------
    // Reflection (graphics_opengl_reflection.cpp)

    struct OpenGLContext;

    // Strings of one uniform build: member path, block name and instance
    // name per reflected leaf (offsets into m_Buffer with the top bit set; 0
    // means no string).
    struct UniformNameTable
    {
        qeArray<char>     m_Buffer;
        qeArray<uint32_t> m_Entries;   // three offsets per entry
    };

    const uint32_t MAX_UNIFORM_NAME_LENGTH = 256;

    void     BuildAttributes(OpenGLContext* context, OpenGLProgram* program);
    void     BuildUniformBuffers(OpenGLContext* context, OpenGLProgram* program);
    void     OpenGLBuildUniforms(OpenGLContext* context, OpenGLProgram* program);
    void     ReleaseUniformBlocks(OpenGLContext* context, OpenGLProgram* program); // deletes the GL buffers, frees the records
    void     BuildUniformNameTable(OpenGLProgram* program, UniformNameTable& table);
    void     FreeUniformNameTable(UniformNameTable& table);
    // The engine's name of a uniform GL reports as `name`: "Block.member"
    // becomes "instance.member", or "member" when the block has no instance
    // name. Names outside every block come back unchanged. out has
    // MAX_UNIFORM_NAME_LENGTH characters.
    void     GetCanonicalUniformName(const UniformNameTable& table, const char* name, uint32_t length, char* out);
    uint32_t OpenGLGetAttributeCount(HProgram program);
    void     OpenGLGetAttribute(HProgram program, uint32_t index, uint64_t* name_hash, Type* type, uint32_t* element_count, uint32_t* num_values, int32_t* location);

    // ------------------------------------------------------------------
    // Programs (graphics_opengl_program.cpp)

    // Binding slots of the reflected storage buffers; false with the message
    // in the buffer when a slot is past the device's range.
    bool     BuildStorageBufferSlots(OpenGLContext* context, OpenGLProgram* program, char* error_buffer, uint32_t error_buffer_size);
    const char* GetShaderStageName(GLenum stage);  // "vertex", "fragment", "compute", "unknown"
}
