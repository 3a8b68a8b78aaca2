// The "compute" Lua module and the "ScriptCompute" extension: the material
// module's sampler, constant and texture steps on a compute program, with
// result arrays numbered consecutively.
#include "script_program_private.h"

#include <qesdk/extension/extension.h>
#include <qesdk/gamesys/compute.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/gamesys/script_material.h>
#include <qesdk/render/compute.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>

namespace qeGameSystem
{
    // The factory in which the compute functions look up their resources. It is null before
    // ScriptComputeRegister and after ScriptComputeFinalize, and CheckCompute raises while it is
    // null. It is one value for the process: when the module is registered in a second Lua state,
    // the last registration decides for both.
    static qeResource::HFactory g_ComputeFactory = 0;

    // The adapters down to SetComputeConstantType give the render calls the untyped signatures
    // that ScriptProgramOps wants. The void pointer must be an HComputeProgram: the casts check
    // nothing, so COMPUTE_OPS may only be passed along with a compute program.
    static int32_t FindComputeSampler(void* program, uint64_t name_hash)
    {
        return qeRender::GetComputeProgramSamplerUnit((qeRender::HComputeProgram)program, name_hash);
    }
    static bool GetComputeSampler(void* program, uint32_t unit, qeRender::SamplerInfo* out_info)
    {
        // Takes two steps: the unit selects the program's sampler, then that sampler fills
        // out_info. The result is that of the second step alone.
        return qeRender::GetSamplerInfo(qeRender::GetComputeProgramSampler((qeRender::HComputeProgram)program, unit), out_info);
    }
    static bool SetComputeSampler(void* program, uint64_t name_hash, uint32_t unit, qeGraphics::TextureWrap u, qeGraphics::TextureWrap v,
                                  qeGraphics::TextureWrap w, qeGraphics::TextureFilter min, qeGraphics::TextureFilter mag, float anisotropy)
    {
        return qeRender::SetComputeProgramSampler((qeRender::HComputeProgram)program, name_hash, unit, u, v, w, min, mag, anisotropy);
    }
    static uint32_t ComputeConstantCount(void* program)
    {
        return qeRender::GetComputeProgramConstantCount((qeRender::HComputeProgram)program);
    }
    static bool ComputeConstantNameHash(void* program, uint32_t index, uint64_t* out_name_hash)
    {
        return qeRender::GetComputeProgramConstantNameHash((qeRender::HComputeProgram)program, index, out_name_hash);
    }
    static bool GetComputeConstant(void* program, uint64_t name_hash, qeRender::HConstant* out_constant)
    {
        return qeRender::GetComputeProgramConstant((qeRender::HComputeProgram)program, name_hash, out_constant);
    }
    static void SetComputeConstant(void* program, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count)
    {
        qeRender::SetComputeProgramConstant((qeRender::HComputeProgram)program, name_hash, values, count);
    }
    static void SetComputeConstantType(void* program, uint64_t name_hash, uint32_t type)
    {
        qeRender::SetComputeProgramConstantType((qeRender::HComputeProgram)program, name_hash, (qeRender::ConstantType)type);
    }

    // Initialised by position, so the entries must keep the member order of ScriptProgramOps.
    // Swapping the two texts, for example, would still compile but report a missing sampler as a
    // missing constant. Each text needs its one %s for the name.
    static const ScriptProgramOps COMPUTE_OPS = {
        "Compute program sampler '%s' not found", "Compute program constant '%s' not found",
        FindComputeSampler, GetComputeSampler, SetComputeSampler, ComputeConstantCount, ComputeConstantNameHash,
        GetComputeConstant, SetComputeConstant, SetComputeConstantType, &COMPUTE_TARGET,
    };

    // Turns argument 1, a path hash or a string, into the program resource, or raises. The cast
    // holds only because CheckResourceOfType has compared the resource's type with the one
    // registered for "computec".
    static ComputeProgramResource* CheckCompute(lua_State* L)
    {
        if (!g_ComputeFactory)
            qeScript::RaiseError(L, "The compute module is not initialised");
        uint64_t path_hash = qeScript::CheckHashOrString(L, 1);
        return (ComputeProgramResource*)CheckResourceOfType(L, g_ComputeFactory, path_hash, "computec");
    }


    static int Compute_GetSamplers(lua_State* L)
    {
        PushProgramSamplers(L, COMPUTE_OPS, CheckCompute(L)->m_Program, true);
        // Lua takes this many results from the top of the stack, so the push before it has to
        // leave its table there. The other two getters depend on the same rule.
        return 1;
    }

    static int Compute_GetConstants(lua_State* L)
    {
        PushProgramConstants(L, COMPUTE_OPS, CheckCompute(L)->m_Program, true);
        return 1;
    }

    static int Compute_GetTextures(lua_State* L)
    {
        ComputeProgramResource* resource = CheckCompute(L);
        // The graphics context that the texture queries need is reached through the render context
        // of the program itself.
        qeGraphics::HContext context = qeRender::GetGraphicsContext(qeRender::GetComputeProgramRenderContext(resource->m_Program));
        PushProgramTextures(L, SlotsOf(resource), context, true);
        return 1;
    }

    static int Compute_SetSamplers(lua_State* L)
    {
        // Looked up once and kept, because the setter needs both the program and the m_Settings of
        // the same resource.
        ComputeProgramResource* resource = CheckCompute(L);
        SetProgramSamplers(L, COMPUTE_OPS, resource->m_Program, resource->m_Settings);
        return 0;
    }

    static int Compute_SetConstants(lua_State* L)
    {
        ComputeProgramResource* resource = CheckCompute(L);
        SetProgramConstants(L, COMPUTE_OPS, resource->m_Program, resource->m_Settings);
        return 0;
    }

    static int Compute_SetTextures(lua_State* L)
    {
        ComputeProgramResource* resource = CheckCompute(L);
        // Differs from the other two setters in what it passes on: the texture slots of the
        // resource instead of m_Settings, and the factory as well.
        SetProgramTextures(L, COMPUTE_OPS, resource->m_Program, SlotsOf(resource), g_ComputeFactory);
        return 0;
    }

    // The entry of zeros must stay last: luaL_register reads on until it meets a null name.
    static const luaL_Reg COMPUTE_FUNCTIONS[] = {
        { "get_samplers", Compute_GetSamplers },
        { "get_constants", Compute_GetConstants },
        { "get_textures", Compute_GetTextures },
        { "set_samplers", Compute_SetSamplers },
        { "set_constants", Compute_SetConstants },
        { "set_textures", Compute_SetTextures },
        { 0, 0 },
    };

    void ScriptComputeRegister(lua_State* L, qeResource::HFactory factory)
    {
        QE_LUA_STACK_CHECK(L, 0);
        g_ComputeFactory = factory;
        luaL_register(L, "compute", COMPUTE_FUNCTIONS);
        // luaL_register leaves the module table on the stack. Popping it gives the net change of 0
        // that the stack check above demands.
        lua_pop(L, 1);
    }

    void ScriptComputeFinalize()
    {
        // The Lua functions stay registered after this. With a null factory they raise in
        // CheckCompute before they touch any resource.
        g_ComputeFactory = 0;
    }

    static int32_t InitializeCompute(qeExtension::InitParams* params)
    {
        if (!params->m_L)
            return -1;
        ScriptComputeRegister(params->m_L, params->m_Factory);
        return 0;
    }

    static int32_t FinalizeCompute(qeExtension::InitParams*)
    {
        ScriptComputeFinalize();
        return 0;
    }

    // Static, so that the address given to AddExtensionDescriptor stays valid after
    // RegisterScriptComputeExtension has returned.
    static qeExtension::DescriptorStorage g_ScriptComputeExtension;

    void RegisterScriptComputeExtension()
    {
        qeExtension::AddExtensionDescriptor(&g_ScriptComputeExtension.m_Descriptor, sizeof(g_ScriptComputeExtension), "ScriptCompute",
                                            0, 0, InitializeCompute, FinalizeCompute, 0, 0);
    }
}
