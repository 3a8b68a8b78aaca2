#pragma once
// Compute programs: the render context's wrapper around a linked compute
// shader program. Like a material it is made by reflection of the program's
// uniforms (location, constant and sampler tables) and records where the
// program reads the built-in light buffer; unlike a material it has no
// vertex attributes, tags or vertex space.
//
// A compute program exists only on graphics contexts that support compute
// shaders. It never owns its graphics program. Names are 64-bit string
// hashes. Everything runs on the main thread.
#include <stdint.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_constants.h>

namespace qeRender
{
    struct Sampler;
    typedef ComputeProgram* HComputeProgram;

    // ------------------------------------------------------------------
    // Lifetime

    HComputeProgram NewComputeProgram(HRenderContext render_context, qeGraphics::HProgram program); // null (logged) without compute support
    void     DeleteComputeProgram(HRenderContext render_context, HComputeProgram program);         // the graphics program stays; null: nothing
    void     RefreshComputeProgram(HComputeProgram program, bool keep_settings = true);  // after its graphics program was rebuilt in place: reflected again as materials are (RefreshMaterialProgram)

    // ------------------------------------------------------------------
    // Queries

    HRenderContext       GetComputeProgramRenderContext(HComputeProgram program);
    qeGraphics::HProgram GetComputeProgramGraphicsProgram(HComputeProgram program);
    uint32_t GetComputeProgramConstantCount(HComputeProgram program);
    bool     GetComputeProgramConstantNameHash(HComputeProgram program, uint32_t index, uint64_t* out_name_hash); // false out of range
    bool     GetComputeProgramConstant(HComputeProgram program, uint64_t name_hash, HConstant* out_constant);     // false when absent
    bool     GetComputeProgramConstantUniformType(HComputeProgram program, uint64_t name_hash, qeGraphics::Type* out_type); // TYPE_FLOAT_VEC4 or TYPE_FLOAT_MAT4; false when absent
    Sampler* GetComputeProgramSampler(HComputeProgram program, uint32_t unit);                                   // null past the last sampler
    int32_t  GetComputeProgramSamplerUnit(HComputeProgram program, uint64_t name_hash);                          // -1 when none
    qeGraphics::HUniformLocation GetComputeProgramUniformLocation(HComputeProgram program, uint64_t name_hash);  // INVALID_UNIFORM_LOCATION when absent
    bool     GetComputeProgramLightBuffer(HComputeProgram program, uint16_t* out_set, uint16_t* out_binding, uint16_t* out_light_count); // false when the program has none

    // ------------------------------------------------------------------
    // Settings ("compute" module); absent names change nothing

    void     SetComputeProgramConstant(HComputeProgram program, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count); // at most the constant's count
    void     SetComputeProgramConstantType(HComputeProgram program, uint64_t name_hash, ConstantType type);
    bool     SetComputeProgramSampler(HComputeProgram program, uint64_t name_hash, uint32_t unit, qeGraphics::TextureWrap u_wrap, qeGraphics::TextureWrap v_wrap,
                                      qeGraphics::TextureWrap w_wrap, qeGraphics::TextureFilter min_filter, qeGraphics::TextureFilter mag_filter, float max_anisotropy);
    bool     SetComputeProgramSamplerSameWrap(HComputeProgram program, uint64_t name_hash, uint32_t unit, qeGraphics::TextureWrap u_wrap, qeGraphics::TextureWrap v_wrap,
                                              qeGraphics::TextureFilter min_filter, qeGraphics::TextureFilter mag_filter, float max_anisotropy); // w wrap = u wrap

    // ------------------------------------------------------------------
    // Dispatch (the render context)

    // Uploads every constant, in table order, at its location. A dispatch
    // has no world or texture transform: constants of the types computed
    // from them get identity matrices. A constant whose type does not fit
    // its uniform (a vector type on a mat4, a matrix type on a vec4) is
    // skipped with a warning.
    void     ApplyComputeProgramConstants(HRenderContext render_context, HComputeProgram program);
    // Binds the context's light buffer at the program's binding, or unbinds
    // it when the program reads none.
    void     BindLightBufferForCompute(HRenderContext render_context, HComputeProgram program);
}
