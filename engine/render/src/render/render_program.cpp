// Uniform tables of materials and compute programs, built from the program's
// uniform reflection.
//
// The location table is reserved for every supported uniform that has a
// location, not only for constants and samplers: uniforms of type 18 (bare
// samplers of separate-texture shaders) only contribute a location, and a
// program may hold more of them than constants and samplers together. The
// table never grows by itself, so an under-reservation would end in an
// assertion on data that comes from a shader file.
#include "render_program.h"
#include "render_private.h"

#include <stdlib.h>
#include <string.h>

#include <qesdk/render/render_constants.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <ylib/dstrings.h>

namespace qeRender
{
    using namespace qeGraphics;

    // A fresh record has name hash 0 and no valid location, so ApplySampler passes over it until
    // SetSamplerEntry names it. Type and slot count are placeholders that
    // BuildProgramUniformTables overwrites from reflection.
    Sampler::Sampler()
    : m_NameHash(0)
    , m_Type(TEXTURE_TYPE_2D)
    , m_MinFilter(TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST)
    , m_MagFilter(TEXTURE_FILTER_LINEAR)
    , m_UWrap(TEXTURE_WRAP_CLAMP_TO_EDGE)
    , m_VWrap(TEXTURE_WRAP_CLAMP_TO_EDGE)
    , m_WWrap(TEXTURE_WRAP_REPEAT)
    , m_Location(INVALID_UNIFORM_LOCATION)
    , m_MaxAnisotropy(1.0f)
    , m_BindSlots(0)
    {
    }

    // ------------------------------------------------------------------
    // Uniform types

    // Texture types the device has beyond TEXTURE_TYPE_IMAGE_3D; they have
    // no enumerator of their own yet but are stored in sampler records.
    static const TextureType TEXTURE_TYPE_TEXTURE_2D       = (TextureType) 7;
    static const TextureType TEXTURE_TYPE_TEXTURE_2D_ARRAY = (TextureType) 8;
    static const TextureType TEXTURE_TYPE_TEXTURE_3D       = (TextureType) 9;
    static const TextureType TEXTURE_TYPE_TEXTURE_CUBE     = (TextureType) 10;

    // Support is two numeric ranges of the Type enumeration, so the answer depends on enumerator
    // order. A type added inside either range counts as supported at once, and
    // IsSamplerUniformType then takes it for a sampler unless it is excluded there.
    bool IsSupportedUniformType(Type type)
    {
        return (type >= TYPE_FLOAT_VEC4 && type <= TYPE_SAMPLER_2D_ARRAY) || (type >= TYPE_IMAGE_2D && type <= TYPE_SAMPLER_3D_ARRAY);
    }

    // Works by exclusion: a supported type that is neither vector, matrix nor bare sampler takes a
    // texture unit. Counting and building both use this test, which keeps the sampler records
    // reserved in step with those filled.
    bool IsSamplerUniformType(Type type)
    {
        return IsSupportedUniformType(type) && type != TYPE_FLOAT_VEC4 && type != TYPE_FLOAT_MAT4 && type != TYPE_SAMPLER;
    }

    TextureType GetUniformTextureType(Type type)
    {
        switch (type)
        {
        case TYPE_SAMPLER_2D:         return TEXTURE_TYPE_2D;
        case TYPE_SAMPLER_CUBE:       return TEXTURE_TYPE_CUBE_MAP;
        case TYPE_SAMPLER_2D_ARRAY:   return TEXTURE_TYPE_2D_ARRAY;
        case TYPE_IMAGE_2D:           return TEXTURE_TYPE_IMAGE_2D;
        case TYPE_TEXTURE_2D:         return TEXTURE_TYPE_TEXTURE_2D;
        case TYPE_TEXTURE_2D_ARRAY:   return TEXTURE_TYPE_TEXTURE_2D_ARRAY;
        case TYPE_TEXTURE_CUBE:       return TEXTURE_TYPE_TEXTURE_CUBE;
        case TYPE_SAMPLER_3D:         return TEXTURE_TYPE_3D;
        case TYPE_TEXTURE_3D:         return TEXTURE_TYPE_TEXTURE_3D;
        case TYPE_IMAGE_3D:           return TEXTURE_TYPE_IMAGE_3D;
        // The device has no 3D array textures; the nearest texture such a
        // sampler can read is a 3D texture, so that is what it accepts.
        case TYPE_SAMPLER_3D_ARRAY:   return TEXTURE_TYPE_3D;
        // Reached by types without a case of their own. The result equals the type the Sampler
        // constructor sets.
        default:                      return TEXTURE_TYPE_2D;
        }
    }

    // ------------------------------------------------------------------
    // Counting and reserving

    void CountProgramUniforms(HProgram program, uint32_t uniform_count, ProgramUniformCounts* out_counts)
    {
        // The loop only increments, so the caller's record must start from zero. Previous contents
        // are discarded, not added to.
        memset(out_counts, 0, sizeof(*out_counts));
        for (uint32_t i = 0; i < uniform_count; ++i)
        {
            Uniform uniform;
            GetUniform(program, i, &uniform);
            if (!IsSupportedUniformType(uniform.m_Type))
            {
                // The warning is given here alone; BuildProgramUniformTables skips the same
                // uniforms silently, so a reserve followed by a build reports each of them once.
                qeLogWarning("Type for uniform %s is not supported (%d)", uniform.m_Name ? uniform.m_Name : "", (int) uniform.m_Type);
                continue;
            }
            // Only the location count depends on a valid location. Constants and samplers are
            // counted without one too, although the build skips them, so those two counts are
            // upper bounds for what gets filled.
            if (uniform.m_Location != INVALID_UNIFORM_LOCATION)
                out_counts->m_LocationCount++;
            if (uniform.m_Type == TYPE_FLOAT_VEC4 || uniform.m_Type == TYPE_FLOAT_MAT4)
                out_counts->m_ConstantCount++;
            else if (IsSamplerUniformType(uniform.m_Type))
                out_counts->m_SamplerCount++;
        }
    }

    // For callers that need only the two table sizes; the location count is dropped. Unsupported
    // uniforms are warned of here as well, since the full count runs underneath.
    void CountProgramUniforms(HProgram program, uint32_t uniform_count, uint32_t* out_constant_count, uint32_t* out_sampler_count)
    {
        ProgramUniformCounts counts;
        CountProgramUniforms(program, uniform_count, &counts);
        *out_constant_count = counts.m_ConstantCount;
        *out_sampler_count = counts.m_SamplerCount;
    }

    // First of two passes over the uniforms, to be run on empty tables before
    // BuildProgramUniformTables with the same program and uniform count. It sizes everything up
    // front, because the build asserts on missing room instead of growing.
    void ReserveProgramUniformTables(HProgram program, uint32_t uniform_count, UniformLocationTable& location_table, qeArray<ConstantEntry>& constants, qeArray<Sampler>& samplers)
    {
        QE_ASSERT(location_table.Capacity() == 0 && constants.Empty() && samplers.Empty());
        ProgramUniformCounts counts;
        CountProgramUniforms(program, uniform_count, &counts);

        // A table without entries keeps no storage: lookups in it find nothing.
        if (counts.m_LocationCount > 0)
            location_table.SetCapacity(counts.m_LocationCount, counts.m_LocationCount * 2);
        // Constants get room only and are pushed as they are built, so the array's size ends up as
        // the number of constants that have a location.
        constants.SetCapacity(counts.m_ConstantCount);
        samplers.SetCapacity(counts.m_SamplerCount);
        // Samplers are created now because the build fills them by index. With three sampler
        // uniforms of which one has no location, three records exist, the first two are filled and
        // the third stays as constructed.
        for (uint32_t i = 0; i < counts.m_SamplerCount; ++i)
            samplers.Push(Sampler());
    }

    // ------------------------------------------------------------------
    // Building

    void MakeElementNameHashes(const char* name, char* buffer, uint32_t buffer_size, uint64_t out_hashes[4])
    {
        static const char* const FORMATS[4] = { "%s.x", "%s.y", "%s.z", "%s.w" };
        for (uint32_t i = 0; i < 4; ++i)
        {
            // The buffer is the caller's scratch and is overwritten on each round. For "tint" the
            // hashes are those of "tint.x", "tint.y", "tint.z" and "tint.w", in that order, and
            // the last string is left in the buffer.
            qeFormatString(buffer, buffer_size, FORMATS[i], name);
            out_hashes[i] = qeHashString64(buffer);
        }
    }

    // Second pass: fills the tables that ReserveProgramUniformTables sized. The order of
    // reflection decides the layout, so a sampler's texture unit is its rank among the sampler
    // uniforms that have a location.
    void BuildProgramUniformTables(HContext graphics_context, HProgram program, uint32_t uniform_count, UniformLocationTable& location_table, qeArray<ConstantEntry>& constants, qeArray<Sampler>& samplers)
    {
        (void) graphics_context;
        // Zero values for new constants; one buffer for all uniforms, grown
        // to the largest count met.
        qeVMath::Vector4* scratch = 0;
        uint32_t scratch_count = 0;
        uint32_t sampler_index = 0;

        for (uint32_t i = 0; i < uniform_count; ++i)
        {
            Uniform uniform;
            GetUniform(program, i, &uniform);
            if (uniform.m_Location == INVALID_UNIFORM_LOCATION || !IsSupportedUniformType(uniform.m_Type))
                continue;

            // A name already in the table needs no new room, so a uniform reported again passes
            // even when the table is full.
            QE_ASSERT(location_table.Get(uniform.m_NameHash) || !location_table.Full());
            location_table.Put(uniform.m_NameHash, uniform.m_Location);

            if (uniform.m_Type == TYPE_FLOAT_VEC4 || uniform.m_Type == TYPE_FLOAT_MAT4)
            {
                Constant* constant = NewConstant(uniform.m_NameHash);
                // Each entry keeps the location of its own report, also when it shares its values
                // with an earlier entry of the same name.
                SetConstantLocation(constant, (int64_t) uniform.m_Location);

                // The lookup must come before the push below, or the new entry would find itself.
                // It returns the first entry of that name, the one whose values later duplicates
                // refer to.
                ConstantEntry* shared = FindConstantEntry(constants, uniform.m_NameHash);
                if (shared)
                {
                    // The same uniform reported again (once per stage): both
                    // constants upload the same values.
                    SetConstantValuesRef(constant, shared->m_Constant->m_Values, shared->m_Constant->m_NumValues);
                    SetConstantType(constant, GetConstantType(shared->m_Constant));
                }
                else
                {
                    // The count is in Vector4 units from here on, and a matrix takes four. A mat4
                    // array of length 2 therefore gets 8 values, while m_UniformCount below stays
                    // 2.
                    uint32_t count = uniform.m_Count;
                    if (uniform.m_Type == TYPE_FLOAT_MAT4)
                    {
                        SetConstantType(constant, CONSTANT_TYPE_USER_MATRIX4);
                        count *= 4;
                    }
                    // Nothing writes to the scratch values, so a larger buffer can replace the old
                    // one without copying. Counts of 1, 4 and 2 allocate twice, and the third
                    // reuses the zeros of the second.
                    if (count > scratch_count)
                    {
                        free(scratch);
                        scratch = (qeVMath::Vector4*) calloc(count, sizeof(qeVMath::Vector4));
                        scratch_count = count;
                    }
                    SetConstantValues(constant, scratch, count);
                }

                ConstantEntry entry;
                entry.m_Constant = constant;
                // Matrices keep zero ids, as only vectors have components that can be addressed by
                // name.
                memset(entry.m_ElementIds, 0, sizeof(entry.m_ElementIds));
                entry.m_UniformType = uniform.m_Type;
                entry.m_UniformCount = uniform.m_Count;
                if (uniform.m_Type == TYPE_FLOAT_VEC4)
                {
                    char buffer[128];
                    MakeElementNameHashes(uniform.m_Name, buffer, sizeof(buffer), entry.m_ElementIds);
                }
                QE_ASSERT(constants.Size() < constants.Capacity());
                constants.Push(entry);
            }
            else if (IsSamplerUniformType(uniform.m_Type))
            {
                QE_ASSERT(sampler_index < samplers.Size());
                Sampler& sampler = samplers[sampler_index++];
                // The slot count is a single byte, so an array of 300 is recorded as 255 instead
                // of wrapping to 44. Name and location are left unset here; SetSamplerEntry
                // supplies them.
                sampler.m_BindSlots = (uint8_t) (uniform.m_Count > 255 ? 255 : uniform.m_Count);
                sampler.m_Type = GetUniformTextureType(uniform.m_Type);
            }
            // TYPE_SAMPLER: only its location.
        }
        free(scratch);
    }

    // Deletes the constants as well as emptying the table, so Constant pointers obtained earlier
    // through GetConstantEntry are dead afterwards. Setting the size to 0 makes a second call
    // harmless.
    void DeleteConstantEntries(qeArray<ConstantEntry>& constants)
    {
        for (ConstantEntry& entry : constants)
            DeleteConstant(entry.m_Constant);
        constants.SetSize(0);
    }

    // Whether a constant's type is the one reflection gives every vector or
    // matrix uniform, rather than one its owner chose.
    static bool IsReflectedConstantType(ConstantType type)
    {
        return type == CONSTANT_TYPE_USER || type == CONSTANT_TYPE_USER_MATRIX4;
    }

    // Builds a complete new set beside the old one, carries settings over by name, and only then
    // swaps, since the old tables must stay readable while copying. Without keep_settings the
    // result is just what reflection gives.
    void RebuildProgramUniformTables(HContext graphics_context, HProgram program, UniformLocationTable& location_table, qeArray<ConstantEntry>& constants, qeArray<Sampler>& samplers,
                                     bool keep_settings)
    {
        UniformLocationTable fresh_locations;
        qeArray<ConstantEntry> fresh_constants;
        qeArray<Sampler> fresh_samplers;
        const uint32_t uniform_count = GetUniformCount(program);
        ReserveProgramUniformTables(program, uniform_count, fresh_locations, fresh_constants, fresh_samplers);
        BuildProgramUniformTables(graphics_context, program, uniform_count, fresh_locations, fresh_constants, fresh_samplers);

        for (uint32_t i = 0; keep_settings && i < fresh_constants.Size(); ++i)
        {
            ConstantEntry& entry = fresh_constants[i];
            Constant* constant = entry.m_Constant;
            // The old entry is found by name because positions and locations may differ in the new
            // program. Duplicates in the new table each find the same old entry and write the same
            // values into their shared storage.
            const ConstantEntry* old = FindConstantEntry(constants, GetConstantName(constant));
            // Values made for a vector are no matrix, nor the other way round.
            if (!old || old->m_UniformType != entry.m_UniformType)
                continue;
            const ConstantType type = GetConstantType(old->m_Constant);
            // Only a type the owner picked is carried over, such as CONSTANT_TYPE_USER_COLOR.
            // Otherwise the constant keeps the type just derived from the new program.
            if (!IsReflectedConstantType(type))
                SetConstantType(constant, type);
            // Copies the smaller of the two lengths. Going from 4 values to 2 keeps the first two;
            // going from 2 to 4 leaves the last two at zero.
            const uint32_t n = old->m_Constant->m_NumValues < constant->m_NumValues ? (uint32_t) old->m_Constant->m_NumValues : (uint32_t) constant->m_NumValues;
            if (n > 0)
                memcpy((void*) constant->m_Values, (const void*) old->m_Constant->m_Values, sizeof(qeVMath::Vector4) * n);
        }
        for (uint32_t unit = 0; keep_settings && unit < samplers.Size(); ++unit)
        {
            const Sampler& old = samplers[unit];
            // Settings stay with their unit number but take the location from the fresh table. If
            // the unit is past the new end or the name is gone, SetSamplerEntry refuses and the
            // new record keeps its defaults.
            if (old.m_NameHash != 0)
                SetSamplerEntry(fresh_samplers, fresh_locations, old.m_NameHash, unit, old.m_UWrap, old.m_VWrap, old.m_WWrap, old.m_MinFilter, old.m_MagFilter, old.m_MaxAnisotropy);
        }

        // The old constants must be deleted before the swap. Afterwards this array holds the new
        // ones, and the old storage leaves with the locals. Callers have to look up any Constant
        // pointer again.
        DeleteConstantEntries(constants);
        location_table.Swap(fresh_locations);
        constants.Swap(fresh_constants);
        samplers.Swap(fresh_samplers);
    }

    // ------------------------------------------------------------------
    // Constant table

    ConstantEntry* FindConstantEntry(qeArray<ConstantEntry>& constants, uint64_t name_hash)
    {
        // A linear scan that returns the first match. The pointer leads into the array, so it does
        // not outlast a rebuild.
        for (ConstantEntry& entry : constants)
        {
            if (GetConstantName(entry.m_Constant) == name_hash)
                return &entry;
        }
        return 0;
    }

    void SetConstantEntryValues(qeArray<ConstantEntry>& constants, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count)
    {
        ConstantEntry* entry = FindConstantEntry(constants, name_hash);
        if (!entry)
            return;
        Constant* constant = entry->m_Constant;
        // Counts are in Vector4 units. Surplus input is dropped, and with fewer values than the
        // constant holds the remainder keeps its old contents. The write goes into existing
        // storage, so entries sharing it see the change.
        const uint32_t n = count < constant->m_NumValues ? count : (uint32_t) constant->m_NumValues;
        if (n > 0)
            memcpy((void*) constant->m_Values, (const void*) values, sizeof(qeVMath::Vector4) * n);
    }

    void SetConstantEntryType(qeArray<ConstantEntry>& constants, uint64_t name_hash, uint32_t constant_type)
    {
        // The type is stored without checking it against the uniform; ApplyConstantEntries makes
        // that check when it uploads.
        ConstantEntry* entry = FindConstantEntry(constants, name_hash);
        if (entry)
            SetConstantType(entry->m_Constant, (ConstantType) constant_type);
    }

    bool GetConstantEntry(qeArray<ConstantEntry>& constants, uint64_t name_hash, Constant** out_constant)
    {
        // On failure the output is left untouched. On success the constant still belongs to the
        // table and must not be deleted by the caller.
        ConstantEntry* entry = FindConstantEntry(constants, name_hash);
        if (!entry)
            return false;
        *out_constant = entry->m_Constant;
        return true;
    }

    // The count is the uniform's array length, not its number of vectors: a mat4 array of length 2
    // reports 2 although its constant holds 8 values.
    bool GetConstantEntryShape(qeArray<ConstantEntry>& constants, uint64_t name_hash, Type* out_type, uint32_t* out_count)
    {
        ConstantEntry* entry = FindConstantEntry(constants, name_hash);
        if (!entry)
            return false;
        *out_type = entry->m_UniformType;
        *out_count = entry->m_UniformCount;
        return true;
    }

    bool ConstantTypeFitsUniform(ConstantType type, Type uniform_type)
    {
        switch (type)
        {
        case CONSTANT_TYPE_USER:
        case CONSTANT_TYPE_USER_COLOR:
        case CONSTANT_TYPE_TIME:
            return uniform_type == TYPE_FLOAT_VEC4;
        // Every type not listed above is taken for a matrix, so a new vector type needs its own
        // case here.
        default:
            return uniform_type == TYPE_FLOAT_MAT4;
        }
    }

    void ApplyConstantEntries(HRenderContext render_context, HProgram program, qeArray<ConstantEntry>& constants,
                              const qeVMath::Matrix4& world_transform, const qeVMath::Matrix4& texture_transform)
    {
        HContext graphics_context = render_context->m_GraphicsContext;
        for (ConstantEntry& entry : constants)
        {
            Constant* constant = entry.m_Constant;
            const ConstantType type = GetConstantType(constant);
            // A mismatch skips just this entry and the rest still upload. CONSTANT_TYPE_TIME on a
            // matrix uniform fails here, and since that type does fit a vector, the warning's
            // matrix flag is false.
            if (!ConstantTypeFitsUniform(type, entry.m_UniformType))
            {
                // A type the material or a script chose for another program.
                WarnConstantMismatch(render_context, program, GetConstantName(constant), !ConstantTypeFitsUniform(type, TYPE_FLOAT_VEC4),
                                     entry.m_UniformType);
                continue;
            }
            ApplyConstant(render_context, graphics_context, world_transform, texture_transform, type, GetConstantLocation(constant), constant);
        }
    }

    // ------------------------------------------------------------------
    // Sampler table

    bool SetSamplerEntry(qeArray<Sampler>& samplers, const UniformLocationTable& location_table, uint64_t name_hash, uint32_t unit,
                         TextureWrap u_wrap, TextureWrap v_wrap, TextureWrap w_wrap, TextureFilter min_filter, TextureFilter mag_filter, float max_anisotropy)
    {
        // Hash 0 marks an unnamed record and cannot be set as a name. All checks come before the
        // first write, so a refused call leaves the record unchanged.
        if (unit >= samplers.Size() || name_hash == 0)
            return false;
        const HUniformLocation* location = location_table.Get(name_hash);
        if (!location)
            return false;
        Sampler& sampler = samplers[unit];
        sampler.m_NameHash = name_hash;
        // The location is a copy, so it holds only for the program the table was built from; a
        // rebuild sets it anew through this function. Type and slot count stay as reflection gave
        // them.
        sampler.m_Location = *location;
        sampler.m_UWrap = u_wrap;
        sampler.m_VWrap = v_wrap;
        sampler.m_WWrap = w_wrap;
        sampler.m_MinFilter = min_filter;
        sampler.m_MagFilter = mag_filter;
        sampler.m_MaxAnisotropy = max_anisotropy;
        return true;
    }

    int32_t FindSamplerUnit(const qeArray<Sampler>& samplers, uint64_t name_hash)
    {
        // Unnamed records hold hash 0, so searching for 0 yields the first unnamed unit. When two
        // units carry the same name the lower one is returned.
        for (uint32_t i = 0; i < samplers.Size(); ++i)
        {
            if (samplers[i].m_NameHash == name_hash)
                return (int32_t) i;
        }
        return -1;
    }

    Sampler* GetSamplerEntry(qeArray<Sampler>& samplers, uint32_t unit)
    {
        return unit < samplers.Size() ? &samplers[unit] : 0;
    }

    // Copies the record out, so later changes to the sampler do not show in the result. The slot
    // count is not among the copied fields.
    bool GetSamplerInfo(const Sampler* sampler, SamplerInfo* out_info)
    {
        if (!sampler || !out_info)
            return false;
        out_info->m_NameHash = sampler->m_NameHash;
        out_info->m_Type = sampler->m_Type;
        out_info->m_Location = sampler->m_Location;
        out_info->m_UWrap = sampler->m_UWrap;
        out_info->m_VWrap = sampler->m_VWrap;
        out_info->m_WWrap = sampler->m_WWrap;
        out_info->m_MinFilter = sampler->m_MinFilter;
        out_info->m_MagFilter = sampler->m_MagFilter;
        out_info->m_MaxAnisotropy = sampler->m_MaxAnisotropy;
        return true;
    }

    void ApplySampler(HRenderContext render_context, const Sampler* sampler, uint32_t unit, HTexture texture)
    {
        // Accepts the null that GetSamplerEntry returns for a unit past the end. The location test
        // skips units that were never named.
        if (!sampler || sampler->m_Location == INVALID_UNIFORM_LOCATION)
            return;
        HContext graphics_context = render_context->m_GraphicsContext;
        // The uniform receives the unit number, not the texture; the filter, wrap and anisotropy
        // settings go to the texture itself.
        SetSampler(graphics_context, sampler->m_Location, (int32_t) unit);
        SetTextureParams(graphics_context, texture, sampler->m_MinFilter, sampler->m_MagFilter, sampler->m_UWrap, sampler->m_VWrap, sampler->m_WWrap, sampler->m_MaxAnisotropy);
    }
}
