#pragma once
// Tables built from a linked program's uniform reflection, shared by
// materials and compute programs: where each uniform lives (location table),
// which uniforms are vector/matrix constants (constant table) and which are
// samplers (sampler table, indexed by texture unit).
//
// Reflection runs when a material or compute program is made, and again
// when its program is rebuilt in place (RebuildProgramUniformTables). The
// owner reserves every table with ReserveProgramUniformTables (which counts
// what the program holds) and then fills them with
// BuildProgramUniformTables; the constants in the constant table belong to
// the owner and are deleted by it.
#include <stdint.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_shader.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>

namespace qeRender
{
    struct Constant;

    // Uniform name hash -> program location.
    typedef qeHashTable<uint64_t, qeGraphics::HUniformLocation> UniformLocationTable;

    // One vector or matrix uniform: the owned constant, the hashes of
    // "<name>.x" ... "<name>.w" (all 0 for matrices), and what the program
    // declares (TYPE_FLOAT_VEC4 or TYPE_FLOAT_MAT4, the array count): the
    // constant's own type may be changed to one that no longer fits it.
    struct ConstantEntry
    {
        Constant*        m_Constant;
        uint64_t         m_ElementIds[4];
        qeGraphics::Type m_UniformType;
        uint32_t         m_UniformCount;
    };

    // One sampler uniform. Texture type and bind slots come from reflection
    // (in the program's sampler order); the rest is set when the owner names
    // the sampler at its unit.
    struct Sampler
    {
        uint64_t                 m_NameHash;
        qeGraphics::TextureType  m_Type;
        qeGraphics::TextureFilter m_MinFilter;
        qeGraphics::TextureFilter m_MagFilter;
        qeGraphics::TextureWrap  m_UWrap;
        qeGraphics::TextureWrap  m_VWrap;
        qeGraphics::TextureWrap  m_WWrap;
        qeGraphics::HUniformLocation m_Location;
        float                    m_MaxAnisotropy;
        uint8_t                  m_BindSlots;

        Sampler();   // the defaults of an unnamed sampler (no location)
    };

    // What one pass over the uniforms found.
    struct ProgramUniformCounts
    {
        uint32_t m_ConstantCount;   // types 7 and 8, with or without a location
        uint32_t m_SamplerCount;    // the sampler types
        uint32_t m_LocationCount;   // supported uniforms that have a location (includes type 18)
    };

    // ------------------------------------------------------------------
    // Uniform types

    bool     IsSupportedUniformType(qeGraphics::Type type);          // 7..11, 16..24
    bool     IsSamplerUniformType(qeGraphics::Type type);            // 9, 10, 11, 16, 17, 19..24
    qeGraphics::TextureType GetUniformTextureType(qeGraphics::Type type); // texture type a sampler of this type expects

    // ------------------------------------------------------------------
    // Counting, reserving and building

    // Counts constants and samplers; logs "Type for uniform %s is not
    // supported (%d)" once per unsupported uniform.
    void     CountProgramUniforms(qeGraphics::HProgram program, uint32_t uniform_count, uint32_t* out_constant_count, uint32_t* out_sampler_count);
    // The same pass, also counting every supported uniform with a location.
    void     CountProgramUniforms(qeGraphics::HProgram program, uint32_t uniform_count, ProgramUniformCounts* out_counts);
    // Counts, then reserves all three tables (the location table for every
    // uniform that gets a location) and appends one default sampler per
    // sampler uniform. The tables must be empty.
    void     ReserveProgramUniformTables(qeGraphics::HProgram program, uint32_t uniform_count, UniformLocationTable& location_table, qeArray<ConstantEntry>& constants, qeArray<Sampler>& samplers);
    // Fills the reserved tables from the program's uniforms.
    void     BuildProgramUniformTables(qeGraphics::HContext graphics_context, qeGraphics::HProgram program, uint32_t uniform_count, UniformLocationTable& location_table, qeArray<ConstantEntry>& constants, qeArray<Sampler>& samplers);
    // Deletes every constant of the table and empties it.
    void     DeleteConstantEntries(qeArray<ConstantEntry>& constants);
    // Builds the three tables again from the program as it is now (rebuilt
    // in place, its uniforms found elsewhere): a constant the program still
    // has as a uniform of the same type keeps its values (as many as both
    // have room for) and, unless it is a plain user constant, its type; a
    // sampler keeps its name and settings at its unit while the program
    // still has room for the unit and a uniform of the name. Without
    // `keep_settings` the tables are as a new owner's. The old constants
    // are deleted.
    void     RebuildProgramUniformTables(qeGraphics::HContext graphics_context, qeGraphics::HProgram program, UniformLocationTable& location_table, qeArray<ConstantEntry>& constants, qeArray<Sampler>& samplers,
                                         bool keep_settings);

    // ------------------------------------------------------------------
    // Constant table

    ConstantEntry* FindConstantEntry(qeArray<ConstantEntry>& constants, uint64_t name_hash);            // first match, or null
    void     SetConstantEntryValues(qeArray<ConstantEntry>& constants, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count); // at most the constant's own count
    void     SetConstantEntryType(qeArray<ConstantEntry>& constants, uint64_t name_hash, uint32_t constant_type);
    bool     GetConstantEntry(qeArray<ConstantEntry>& constants, uint64_t name_hash, Constant** out_constant);
    // The uniform type and array count a constant of that name was
    // reflected from; false when there is none.
    bool     GetConstantEntryShape(qeArray<ConstantEntry>& constants, uint64_t name_hash, qeGraphics::Type* out_type, uint32_t* out_count);

    // Whether values of a constant type can be uploaded to a uniform of the
    // type (vectors to TYPE_FLOAT_VEC4, matrices to TYPE_FLOAT_MAT4).
    bool     ConstantTypeFitsUniform(ConstantType type, qeGraphics::Type uniform_type);
    // Applies every constant of the table at its location, skipping (with a
    // warning per cause) those whose type does not fit their uniform.
    void     ApplyConstantEntries(HRenderContext render_context, qeGraphics::HProgram program, qeArray<ConstantEntry>& constants,
                                  const qeVMath::Matrix4& world_transform, const qeVMath::Matrix4& texture_transform);

    // ------------------------------------------------------------------
    // Sampler table

    // Names the sampler at a unit and sets its filters and wraps; false,
    // unchanged, for a unit out of range, hash 0 or a name with no location.
    bool     SetSamplerEntry(qeArray<Sampler>& samplers, const UniformLocationTable& location_table, uint64_t name_hash, uint32_t unit,
                             qeGraphics::TextureWrap u_wrap, qeGraphics::TextureWrap v_wrap, qeGraphics::TextureWrap w_wrap,
                             qeGraphics::TextureFilter min_filter, qeGraphics::TextureFilter mag_filter, float max_anisotropy);
    int32_t  FindSamplerUnit(const qeArray<Sampler>& samplers, uint64_t name_hash);  // first match, or -1
    Sampler* GetSamplerEntry(qeArray<Sampler>& samplers, uint32_t unit);             // null past the last record
    bool     GetSamplerInfo(const Sampler* sampler, SamplerInfo* out_info);          // false for null pointers

    // Assigns the unit to the sampler's location and the sampler's settings
    // to the texture; nothing for a null sampler or one without a location.
    void     ApplySampler(HRenderContext render_context, const Sampler* sampler, uint32_t unit, qeGraphics::HTexture texture);

    // Hashes "<name>.x", "<name>.y", "<name>.z", "<name>.w" (formatted into the buffer).
    void     MakeElementNameHashes(const char* name, char* buffer, uint32_t buffer_size, uint64_t out_hashes[4]);
}
