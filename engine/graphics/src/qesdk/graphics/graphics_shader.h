#pragma once
// Shader descriptions and program reflection, independent of the back end.
//
// A compiled shader description (`shader_desc`, graphics_ydf.h) carries each
// stage in several shading languages and a reflection of the resources the
// stages use. A program keeps its own copy of that reflection (the shader
// meta), a table of its resources by set and binding, the byte layout of its
// uniform-buffer types with a layout hash per buffer, and the uniform records
// the back end fills. Everything here reads that copy; nothing points back
// into the description, which the caller may free once the program exists.
#include <qesdk/graphics/graphics_types.h>
#include <qesdk/ylib/array.h>

#include <graphics_ydf.h>

namespace qeGraphics
{
    // Sets and bindings of the resource table.
    const uint32_t MAX_SET_COUNT              = 4;
    const uint32_t MAX_BINDINGS_PER_SET_COUNT = 32;

    // Shader data types as stored in compiled reflections (the numbers of
    // qeGraphicsYDF::ShaderDataType).
    typedef uint32_t ShaderDataType;

    // What kind of resource a reflected binding is.
    enum BindingFamily : uint32_t
    {
        BINDING_FAMILY_GENERIC        = 0,   // a stage input
        BINDING_FAMILY_UNIFORM_BUFFER = 1,
        BINDING_FAMILY_STORAGE_BUFFER = 2,
        BINDING_FAMILY_TEXTURE        = 3,
    };

    // The type of a resource or member: a shader data type, or an index into
    // the reflection's type infos when m_UseTypeIndex is set.
    struct ShaderResourceType
    {
        union
        {
            ShaderDataType m_ShaderType;
            uint32_t       m_TypeIndex;
        };
        uint8_t m_UseTypeIndex : 1;
    };

    // One reflected resource of a program (names owned by the program).
    struct ShaderResourceBinding
    {
        char*              m_Name;
        uint64_t           m_NameHash;
        char*              m_InstanceName;          // null when the reflection has none
        uint64_t           m_InstanceNameHash;
        ShaderResourceType m_Type;
        BindingFamily      m_BindingFamily;
        union
        {
            uint32_t       m_BlockSize;             // uniform and storage buffers
            uint32_t       m_SamplerTextureIndex;   // textures
        };
        uint16_t           m_Set;
        uint16_t           m_Binding;
        uint16_t           m_ElementCount;          // at least 1
        uint8_t            m_StageFlags;            // bit 0 vertex, 1 fragment, 2 compute
        uint8_t            m_ResourceAccessFlags;   // bit 0 read, bit 1 write
    };

    struct ShaderResourceMember
    {
        char*              m_Name;
        uint64_t           m_NameHash;
        ShaderResourceType m_Type;
        uint32_t           m_ElementCount;
        uint32_t           m_Offset;                // byte offset in its type, from the layout below
    };

    struct ShaderResourceTypeInfo
    {
        char*                 m_Name;
        uint64_t              m_NameHash;
        ShaderResourceMember* m_Members;
        uint32_t              m_MemberCount;
    };

    // The program's copy of the description's reflection.
    struct ShaderMeta
    {
        qeArray<ShaderResourceBinding>  m_UniformBuffers;
        qeArray<ShaderResourceBinding>  m_StorageBuffers;
        qeArray<ShaderResourceBinding>  m_Textures;
        qeArray<ShaderResourceBinding>  m_Inputs;
        qeArray<ShaderResourceTypeInfo> m_TypeInfos;
    };

    // One uniform the program exposes (32 bytes). The location is what the
    // constant setters take: for OpenGL a GL location, or a uniform-block
    // member (bit 32 set); for reflection-built uniforms
    // set | binding << 16 | byte offset << 32.
    struct Uniform
    {
        char*            m_Name;
        uint64_t         m_NameHash;
        HUniformLocation m_Location;
        Type             m_Type;
        uint32_t         m_Count;
    };

    const HUniformLocation INVALID_UNIFORM_LOCATION = ~(HUniformLocation) 0;

    // ------------------------------------------------------------------
    // Shader selection

    // The entry of a stage (0 vertex, 1 fragment, 2 compute) this context can
    // run: the last supported one, or a texture-array fallback on a context
    // without texture arrays. Null when there is none.
    const qeGraphicsYDF::Shader* GetShaderForStage(HContext context, const ShaderDesc* desc, ShaderStage stage);
    // The first entry of a stage, whatever its language; null when none.
    const qeGraphicsYDF::Shader* GetFirstShaderForStage(const ShaderDesc* desc, ShaderStage stage);
    // A vertex and fragment pair, else a compute entry; false (logged) when
    // the context can run neither. Outputs not picked are set to null.
    bool     GetShaderProgram(HContext context, const ShaderDesc* desc, const qeGraphicsYDF::Shader** out_vertex, const qeGraphicsYDF::Shader** out_fragment, const qeGraphicsYDF::Shader** out_compute);
    // False, with a reason in the buffer (may be null), when the reflection
    // cannot be trusted: a type index out of range, a structure that contains
    // itself, a set or binding outside the table, a uniform buffer without a
    // structure type, an element count or layout past the 16/32-bit fields.
    bool     ValidateShaderReflection(const qeGraphicsYDF::ShaderReflection* reflection, char* error_buffer, uint32_t error_buffer_size);
    const char* ShaderLanguageToString(ShaderLanguage language); // "LANGUAGE_GLSL_SM330", ...; "<unknown ShaderDesc::Language>"

    // ------------------------------------------------------------------
    // Types and layouts

    Type           GetGraphicsTypeFromShaderDataType(ShaderDataType shader_type);  // (Type) -1 when none
    Type           GetGraphicsTypeFromBasicShaderDataType(ShaderDataType shader_type); // 1..10, 12, 13 only; (Type) -1 otherwise
    ShaderDataType GetShaderDataTypeFromGraphicsType(Type type);                   // SHADER_TYPE_UNKNOWN (0) when none
    uint32_t       GetShaderDataTypeSize(ShaderDataType shader_type);              // bytes in a buffer layout; 0 for the rest
    void           CalculateShaderTypeOffsets(ShaderResourceTypeInfo* type_infos, uint32_t type_count); // lays out type 0 and the types it holds
    uint32_t       GetShaderTypeSize(uint32_t type_index, const ShaderResourceTypeInfo* type_infos, uint32_t type_count); // rounded up to 16
    uint32_t       GetShaderTypeHash(uint32_t type_index, const ShaderResourceTypeInfo* type_infos, uint32_t type_count); // names do not count
    bool           IsUniformBufferLayoutCompatible(uint32_t buffer_layout_hash, uint32_t buffer_size, uint32_t binding_layout_hash, uint32_t binding_block_size);

    // ------------------------------------------------------------------
    // Program reflection

    const ShaderMeta* GetShaderMeta(HProgram program);
    uint32_t GetUniformCount(HProgram program);
    void     GetUniform(HProgram program, uint32_t index, Uniform* out_uniform);      // index below the count (asserted)
    HUniformLocation GetUniformLocation(HProgram program, const char* name);          // INVALID_UNIFORM_LOCATION when none
    HUniformLocation GetUniformLocationByHash(HProgram program, uint64_t name_hash);

    // Called for each resource of a family, set-major: the type infos the
    // resource refers to and its layout-hash slot (uniform buffers, else null).
    typedef void (*ProgramResourceCallback)(uint32_t set, uint32_t binding, const ShaderResourceTypeInfo* type_infos, uint32_t type_info_count, uint32_t type_index, uint32_t* layout_hash, void* user_data);
    void     ForEachProgramResource(HProgram program, BindingFamily family, ProgramResourceCallback callback, void* user_data);

    // The resource walk: one call per storage buffer and texture (member null,
    // offset 0) and per leaf member of every uniform buffer, with its full
    // path ("block.member.sub", led by the instance name when asked for).
    typedef void (*ShaderResourceMemberCallback)(const char* path, const ShaderResourceBinding* binding, const ShaderResourceMember* member, uint32_t offset, void* user_data);
    void     ForEachShaderResourceMember(HProgram program, bool with_instance_names, ShaderResourceMemberCallback callback, void* user_data);
}
