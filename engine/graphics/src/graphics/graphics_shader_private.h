#pragma once
// The program head every back end's program record begins with, and the
// reflection helpers the back ends call while they set a program up:
//
//     struct OpenGLProgram { Program m_Base; ... };
//
// Order of a set-up: CreateShaderMeta (copy the reflection), then per stage
// FillResourceBindings with one shared seen-table and stats record, then the
// back end's uniforms. DestroyProgramReflection undoes all of it.
#include <qesdk/graphics/graphics_shader.h>

namespace qeGraphics
{
    // One slot of the resource table.
    struct ProgramResourceBinding
    {
        ShaderResourceBinding*        m_Res;          // null: empty slot
        const ShaderResourceTypeInfo* m_TypeInfos;    // the meta's type infos
        uint32_t*                     m_LayoutHash;   // uniform buffers: entry of m_UniformBufferLayouts
        union
        {
            uint32_t m_DataOffset;                    // uniform buffers: offset in the program's uniform data
            uint32_t m_StorageBufferIndex;            // storage buffers: index among them
            uint32_t m_TextureIndex;                  // textures: index among them
        };
        uint8_t                       m_StageFlags;   // every stage that uses the slot
    };

    // The seen table shared by the fill passes of one program.
    struct ProgramResourceBindingSeen
    {
        uint16_t m_Binding;
        uint8_t  m_Seen;
    };

    struct ShaderResourceStats
    {
        uint32_t m_UniformBufferCount;
        uint32_t m_StorageBufferCount;
        uint32_t m_TextureCount;
        uint32_t m_UniformDataSize;
        uint32_t m_UniformDataSizeAligned;
        uint32_t m_SetCount;
        uint32_t m_BindingCount;
    };

    struct Program
    {
        ProgramResourceBinding m_ResourceBindings[MAX_SET_COUNT][MAX_BINDINGS_PER_SET_COUNT];
        ShaderMeta             m_ShaderMeta;
        qeArray<Uniform>       m_Uniforms;
        // Reserved to the uniform-buffer count before the first fill, never
        // grown afterwards: the table and the back ends keep pointers into it.
        qeArray<uint32_t>      m_UniformBufferLayouts;
        uint8_t                m_MaxSet;              // one more than the highest set in the table
        uint8_t                m_MaxBinding;          // one more than the highest binding
        uint8_t                m_WritesStorageBuffers : 1;
    };

    // Copies the reflection (validated before) into the program's meta and
    // sets the storage-write flag. The meta must be empty.
    void     CreateShaderMeta(const qeGraphicsYDF::ShaderReflection* reflection, Program* program);
    void     DestroyShaderMeta(ShaderMeta& meta);
    // Frees the uniforms and layout hashes, clears the table and counts,
    // then the meta. The program record itself stays.
    void     DestroyProgramReflection(Program* program);
    // Moves the whole reflection (meta, table, uniforms, layouts, counts)
    // from one head to the other; `to` must have none.
    void     MoveProgramReflection(Program* from, Program* to);

    void     FillResourceBindings(Program* program, ProgramResourceBindingSeen seen[MAX_SET_COUNT][MAX_BINDINGS_PER_SET_COUNT], uint32_t alignment, ShaderResourceStats& stats);
    // Both steps: one fill pass per stage, then the set and binding counts.
    void     FillProgramResourceBindings(Program* program, uint32_t stage_count);
    // Uniform records from the reflection alone (back ends without a driver
    // reflection of their own).
    void     BuildUniformsFromReflection(Program* program);
}
