// Compute programs: reflection into uniform tables (again when the program
// is rebuilt in place), constant and sampler settings, and what a dispatch
// applies of them.
#include "render_compute_private.h"
#include "render_private.h"

#include <qesdk/graphics/graphics_shader.h>
#include <qesdk/ylib/log.h>

namespace qeRender
{
    using namespace qeVMath;

    // Where the program reads the light buffer, if it does.
    static void ReflectLightBuffer(ComputeProgram* compute)
    {
        // The flag is cleared before asking again because this also runs after a rebuild: a
        // program that no longer reads the light buffer would otherwise keep its old answer. The
        // cast is there because ~ promotes the flag to int.
        compute->m_Flags &= (uint8_t) ~COMPUTE_PROGRAM_FLAG_HAS_LIGHT_BUFFER;
        if (GetLightBufferBinding(compute->m_RenderContext, compute->m_Program, &compute->m_LightBufferSet, &compute->m_LightBufferBinding,
                                  &compute->m_LightCount))
            compute->m_Flags |= COMPUTE_PROGRAM_FLAG_HAS_LIGHT_BUFFER;
    }

    // Builds the record in three steps: allocate, fill the uniform tables from reflection, then
    // look up the light buffer. It returns 0 with a logged error when the context lacks compute
    // shaders, so callers have to check the handle. The graphics program is only referenced and
    // has to outlive the record.
    HComputeProgram NewComputeProgram(HRenderContext render_context, qeGraphics::HProgram program)
    {
        qeGraphics::HContext graphics_context = render_context->m_GraphicsContext;
        if (!qeGraphics::IsContextFeatureSupported(graphics_context, qeGraphics::CONTEXT_FEATURE_COMPUTE_SHADER))
        {
            qeLogError("Compute programs are not supported on this context.");
            return 0;
        }

        // The parentheses matter: they zero the plain members, so m_Flags starts at 0 before
        // ReflectLightBuffer masks it and the light buffer fields hold no garbage.
        ComputeProgram* compute = new ComputeProgram();
        compute->m_RenderContext = render_context;
        compute->m_Program = program;

        // The location table holds every uniform with a location, so that
        // named constant buffers and image uniforms resolve as they do for
        // materials.
        const uint32_t uniform_count = qeGraphics::GetUniformCount(program);
        // The same uniform_count goes to both calls, so the tables are reserved for the number of
        // uniforms the build then walks.
        ReserveProgramUniformTables(program, uniform_count, compute->m_NameHashToLocation, compute->m_Constants, compute->m_Samplers);
        BuildProgramUniformTables(graphics_context, program, uniform_count, compute->m_NameHashToLocation, compute->m_Constants, compute->m_Samplers);
        ReflectLightBuffer(compute);
        return compute;
    }

    // Call this after the graphics program was rebuilt in place. The record keeps its address, so
    // handles to it stay valid, while the tables and the light buffer binding are reflected anew.
    // keep_settings is handed on to the table rebuild.
    void RefreshComputeProgram(HComputeProgram program, bool keep_settings)
    {
        RebuildProgramUniformTables(program->m_RenderContext->m_GraphicsContext, program->m_Program, program->m_NameHashToLocation,
                                    program->m_Constants, program->m_Samplers, keep_settings);
        ReflectLightBuffer(program);
    }

    // A null program is accepted and ignored. The graphics program is left alone because the
    // record does not own it.
    void DeleteComputeProgram(HRenderContext render_context, HComputeProgram program)
    {
        (void) render_context;
        if (!program)
            return;
        if (render_context && render_context->m_ComputeProgram == program)
            render_context->m_ComputeProgram = 0;   // never dispatch a freed record
        // The entries hold constants the record owns through handles, so they are deleted before
        // the array that lists them goes away with the record.
        DeleteConstantEntries(program->m_Constants);
        delete program;   // the tables free their storage
    }

    // ------------------------------------------------------------------
    // Queries

    HRenderContext       GetComputeProgramRenderContext(HComputeProgram program)   { return program->m_RenderContext; }
    qeGraphics::HProgram GetComputeProgramGraphicsProgram(HComputeProgram program) { return program->m_Program; }
    uint32_t             GetComputeProgramConstantCount(HComputeProgram program)   { return program->m_Constants.Size(); }

    // Meant for walking indices from 0 up to GetComputeProgramConstantCount. An index past the end
    // returns false and leaves the output untouched.
    bool GetComputeProgramConstantNameHash(HComputeProgram program, uint32_t index, uint64_t* out_name_hash)
    {
        if (index >= program->m_Constants.Size())
            return false;
        *out_name_hash = GetConstantName(program->m_Constants[index].m_Constant);
        return true;
    }

    bool GetComputeProgramConstant(HComputeProgram program, uint64_t name_hash, HConstant* out_constant)
    {
        return GetConstantEntry(program->m_Constants, name_hash, out_constant);
    }

    bool GetComputeProgramConstantUniformType(HComputeProgram program, uint64_t name_hash, qeGraphics::Type* out_type)
    {
        // The shape query also reports an element count, which this caller has no use for, so it
        // lands in a local.
        uint32_t count = 0;
        return GetConstantEntryShape(program->m_Constants, name_hash, out_type, &count);
    }

    Sampler* GetComputeProgramSampler(HComputeProgram program, uint32_t unit)
    {
        return GetSamplerEntry(program->m_Samplers, unit);
    }

    int32_t GetComputeProgramSamplerUnit(HComputeProgram program, uint64_t name_hash)
    {
        return FindSamplerUnit(program->m_Samplers, name_hash);
    }

    // A name missing from the table gives INVALID_UNIFORM_LOCATION rather than an error, so a
    // caller may ask for names the program does not use.
    qeGraphics::HUniformLocation GetComputeProgramUniformLocation(HComputeProgram program, uint64_t name_hash)
    {
        const qeGraphics::HUniformLocation* location = program->m_NameHashToLocation.Get(name_hash);
        return location ? *location : qeGraphics::INVALID_UNIFORM_LOCATION;
    }

    // Each output is optional and may be null. On false none of them is written. The flag decides,
    // not the stored numbers, since those can be left over from before a refresh.
    bool GetComputeProgramLightBuffer(HComputeProgram program, uint16_t* out_set, uint16_t* out_binding, uint16_t* out_light_count)
    {
        if (!(program->m_Flags & COMPUTE_PROGRAM_FLAG_HAS_LIGHT_BUFFER))
            return false;
        if (out_set)
            *out_set = program->m_LightBufferSet;
        if (out_binding)
            *out_binding = program->m_LightBufferBinding;
        if (out_light_count)
            *out_light_count = program->m_LightCount;
        return true;
    }

    // ------------------------------------------------------------------
    // Settings

    void SetComputeProgramConstant(HComputeProgram program, uint64_t name_hash, const Vector4* values, uint32_t count)
    {
        SetConstantEntryValues(program->m_Constants, name_hash, values, count);
    }

    void SetComputeProgramConstantType(HComputeProgram program, uint64_t name_hash, ConstantType type)
    {
        SetConstantEntryType(program->m_Constants, name_hash, (uint32_t) type);
    }

    bool SetComputeProgramSampler(HComputeProgram program, uint64_t name_hash, uint32_t unit, qeGraphics::TextureWrap u_wrap, qeGraphics::TextureWrap v_wrap,
                                  qeGraphics::TextureWrap w_wrap, qeGraphics::TextureFilter min_filter, qeGraphics::TextureFilter mag_filter, float max_anisotropy)
    {
        return SetSamplerEntry(program->m_Samplers, program->m_NameHashToLocation, name_hash, unit, u_wrap, v_wrap, w_wrap, min_filter, mag_filter, max_anisotropy);
    }

    // Takes no wrap mode for the third axis and uses the one for u there as well; v may still
    // differ from u.
    bool SetComputeProgramSamplerSameWrap(HComputeProgram program, uint64_t name_hash, uint32_t unit, qeGraphics::TextureWrap u_wrap, qeGraphics::TextureWrap v_wrap,
                                          qeGraphics::TextureFilter min_filter, qeGraphics::TextureFilter mag_filter, float max_anisotropy)
    {
        return SetComputeProgramSampler(program, name_hash, unit, u_wrap, v_wrap, u_wrap, min_filter, mag_filter, max_anisotropy);
    }

    // ------------------------------------------------------------------
    // Dispatch

    void ApplyComputeProgramConstants(HRenderContext render_context, HComputeProgram program)
    {
        // A dispatch draws no object: the world and texture transforms are
        // identities, which keeps the computed types well defined.
        static const Matrix4 IDENTITY;
        // Both matrices are the same identity, so a world-view constant, for example, comes out as
        // the plain view matrix during a dispatch.
        ApplyConstantEntries(render_context, program->m_Program, program->m_Constants, IDENTITY, IDENTITY);
    }

    // Location callback for ApplyNamedConstantBufferWithLookup. user_data has to be the
    // ComputeProgram itself, as the cast is unchecked.
    static int64_t ComputeProgramLocation(void* user_data, uint64_t name_hash)
    {
        return (int64_t) GetComputeProgramUniformLocation((ComputeProgram*) user_data, name_hash);
    }

    // Shape callback that goes with ComputeProgramLocation and gets the same user_data. It
    // searches only the constants table, so a name that has a location but no constant entry has
    // no shape here.
    static bool ComputeProgramUniformShape(void* user_data, uint64_t name_hash, qeGraphics::Type* out_type, uint32_t* out_count)
    {
        return GetConstantEntryShape(((ComputeProgram*) user_data)->m_Constants, name_hash, out_type, out_count);
    }

    // Runs the upload loop shared with materials, with the two callbacks above reading this
    // program's tables. The graphics program is passed along so that a mismatch warning can name
    // the uniform.
    void ApplyComputeNamedConstantBuffer(HRenderContext render_context, HComputeProgram program, HNamedConstantBuffer buffer)
    {
        ApplyNamedConstantBufferWithLookup(render_context, ComputeProgramLocation, program, buffer, ComputeProgramUniformShape, program->m_Program);
    }

    // Both branches act on the context: a program without a light buffer unbinds it instead of
    // leaving whatever an earlier draw or dispatch had bound. The set and binding are read only
    // when the flag says they are current.
    void BindLightBufferForCompute(HRenderContext render_context, HComputeProgram program)
    {
        if (program->m_Flags & COMPUTE_PROGRAM_FLAG_HAS_LIGHT_BUFFER)
            BindLightBuffer(render_context, program->m_LightBufferSet, program->m_LightBufferBinding);
        else
            UnbindLightBuffer(render_context);
    }
}
