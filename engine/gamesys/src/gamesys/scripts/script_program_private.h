#pragma once
// What the "material" and "compute" modules share: both edit a program
// (a material or a compute program) and the texture slots of its resource
// record through the same steps, differing only in the program's own
// operations and the names in their error texts.
#include <stdint.h>

#include <qesdk/gamesys/material.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/resource/resource.h>

#include "../resources/res_material_private.h"

struct lua_State;

namespace qeGameSystem
{
    // One program kind's operations; `program` is its HMaterial or HComputeProgram.
    struct ScriptProgramOps
    {
        const char* m_SamplerNotFound;    // "... sampler '%s' not found"
        const char* m_ConstantNotFound;   // "... constant '%s' not found"
        int32_t  (*m_FindSampler)(void* program, uint64_t name_hash);                 // unit, -1 none
        bool     (*m_GetSampler)(void* program, uint32_t unit, qeRender::SamplerInfo* out_info);
        bool     (*m_SetSampler)(void* program, uint64_t name_hash, uint32_t unit, qeGraphics::TextureWrap u_wrap,
                                 qeGraphics::TextureWrap v_wrap, qeGraphics::TextureWrap w_wrap, qeGraphics::TextureFilter min_filter,
                                 qeGraphics::TextureFilter mag_filter, float max_anisotropy);
        uint32_t (*m_ConstantCount)(void* program);
        bool     (*m_ConstantNameHash)(void* program, uint32_t index, uint64_t* out_name_hash);
        bool     (*m_GetConstant)(void* program, uint64_t name_hash, qeRender::HConstant* out_constant);
        void     (*m_SetConstant)(void* program, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count);
        void     (*m_SetConstantType)(void* program, uint64_t name_hash, uint32_t type);
        const DescriptionTarget* m_Target;  // the resource type's view of the program
    };

    // `consecutive`: the getters number their entries 1, 2, ... skipping
    // empty units ("compute"); otherwise keys are unit + 1 or index + 1.
    // Each pushes one table.
    void PushProgramSamplers(lua_State* L, const ScriptProgramOps& ops, void* program, bool consecutive);
    void PushProgramConstants(lua_State* L, const ScriptProgramOps& ops, void* program, bool consecutive);
    void PushProgramTextures(lua_State* L, const TextureSlots& slots, qeGraphics::HContext context, bool consecutive);

    // The setters read the table at stack index 2 and raise the errors of
    // the modules; entries before a raise stay applied. What they set is
    // remembered in the record's settings, for a program rebuilt in place.
    void SetProgramSamplers(lua_State* L, const ScriptProgramOps& ops, void* program, ProgramSettings* settings);
    void SetProgramConstants(lua_State* L, const ScriptProgramOps& ops, void* program, ProgramSettings* settings);
    void SetProgramTextures(lua_State* L, const ScriptProgramOps& ops, void* program, const TextureSlots& slots,
                            qeResource::HFactory factory);
}
