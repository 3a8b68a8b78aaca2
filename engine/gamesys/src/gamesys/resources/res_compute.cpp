// Compute program resources ("computec"): a render compute program made from
// the shader program its description names, with the description's constant
// values and types, sampler settings and sampler textures. References work
// as for materials: one on the program, one per texture slot, textures of
// samplers the program lacks parked, a reload that swaps only once the new
// compute program exists, and what is let go of kept until the frame in
// progress is drawn; a shader program rebuilt in place is reflected again
// and given what a fresh load would, with what scripts set since.
//
// Compute programs exist only on contexts that support compute shaders; on
// any other the resource fails before it loads anything, so a failed
// "computec" never keeps its program or textures loaded.
#include <qesdk/gamesys/compute.h>

#include <stdlib.h>
#include <string.h>

#include <compute_ydf.h>
#include <material_ydf.h>

#include <qesdk/render/compute.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ydf/ydf.h>

#include "res_material_private.h"

namespace qeGameSystem
{
    static bool HasComputeSupport(qeRender::HRenderContext render_context)
    {
        qeGraphics::HContext graphics = qeRender::GetGraphicsContext(render_context);
        if (graphics && qeGraphics::IsContextFeatureSupported(graphics, qeGraphics::CONTEXT_FEATURE_COMPUTE_SHADER))
            return true;
        qeLogError("Compute programs are not supported on this context.");
        return false;
    }

    static bool ComputeHasConstant(void* owner, uint64_t name_hash)
    {
        qeRender::HConstant found = 0;
        return qeRender::GetComputeProgramConstant((qeRender::HComputeProgram)owner, name_hash, &found);
    }

    static void ComputeSetConstantType(void* owner, uint64_t name_hash, qeRender::ConstantType type)
    {
        qeRender::SetComputeProgramConstantType((qeRender::HComputeProgram)owner, name_hash, type);
    }

    static void ComputeSetConstant(void* owner, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count)
    {
        qeRender::SetComputeProgramConstant((qeRender::HComputeProgram)owner, name_hash, values, count);
    }

    static bool ComputeSetSampler(void* owner, uint64_t name_hash, uint32_t unit, const SamplerSettings& settings)
    {
        return qeRender::SetComputeProgramSampler((qeRender::HComputeProgram)owner, name_hash, unit, settings.m_WrapU,
                                                  settings.m_WrapV, settings.m_WrapW, settings.m_MinFilter,
                                                  settings.m_MagFilter, settings.m_MaxAnisotropy);
    }

    static int32_t FindComputeSamplerUnit(void* owner, uint64_t name_hash)
    {
        return qeRender::GetComputeProgramSamplerUnit((qeRender::HComputeProgram)owner, name_hash);
    }

    static bool ComputeConstantUniformType(void* owner, uint64_t name_hash, qeGraphics::Type* out_type)
    {
        return qeRender::GetComputeProgramConstantUniformType((qeRender::HComputeProgram)owner, name_hash, out_type);
    }

    static qeGraphics::HProgram ComputeGraphicsProgram(void* owner)
    {
        return qeRender::GetComputeProgramGraphicsProgram((qeRender::HComputeProgram)owner);
    }

    static void DeleteCompute(qeRender::HRenderContext render_context, void* owner)
    {
        qeRender::DeleteComputeProgram(render_context, (qeRender::HComputeProgram)owner);
    }

    const DescriptionTarget COMPUTE_TARGET = {
        ComputeHasConstant, ComputeSetConstantType, ComputeSetConstant, ComputeSetSampler, FindComputeSamplerUnit,
        ComputeConstantUniformType, ComputeGraphicsProgram, DeleteCompute,
    };

    // The record keeps the description (see the material resource).
    static void SetupComputeResource(qeResource::HFactory factory, ComputeProgramResource* resource, const char* filename,
                                     qeGameSystemYDF::ComputeDesc* desc, AcquiredResources* acquired)
    {
        qeRender::HComputeProgram program = resource->m_Program;
        for (uint32_t i = 0; i < desc->m_Constants.m_Count; ++i)
        {
            const qeGameSystemYDF::MaterialConstant& constant = desc->m_Constants[i];
            if (!ApplyConstant(COMPUTE_TARGET, program, constant))
            {
                qeLogWarning("Compute %s has specified a constant named '%s', but it does not exist or isn't used in the shader.",
                             filename, constant.m_Name ? constant.m_Name : "");
            }
        }

        uint32_t unit = 0;
        for (uint32_t i = 0; i < acquired->m_SamplerCount; ++i)
        {
            const qeGameSystemYDF::MaterialSampler& sampler = desc->m_Samplers[i];
            if (!ApplySampler(COMPUTE_TARGET, program, sampler, &unit))
            {
                qeLogWarning("Compute %s has specified a sampler named '%s', but it does not exist or isn't used in the shader.",
                             filename, sampler.m_Name ? sampler.m_Name : "");
            }
        }

        resource->m_Settings = NewProgramSettings(factory, desc, &desc->m_Constants, 0, &desc->m_Samplers, acquired->m_SamplerCount);
        StoreAcquiredTextures(factory, acquired, COMPUTE_TARGET, program, SlotsOf(resource));
        acquired->m_Program = 0;   // the record's now
    }

    static void RetireComputeContents(qeResource::HFactory factory, qeRender::HRenderContext render_context,
                                      ComputeProgramResource* resource)
    {
        qeRender::HComputeProgram program = resource->m_Program;
        resource->m_Program = 0;
        RetireProgramContents(factory, render_context, COMPUTE_TARGET, program, SlotsOf(resource), &resource->m_Settings);
    }

    static qeResource::Result LoadComputeDesc(const void* buffer, uint32_t size, const char* filename,
                                              qeGameSystemYDF::ComputeDesc** out_desc)
    {
        if (!DecodeDescription(buffer, size, out_desc))
        {
            qeLogError("Unable to decode the compute program %s", filename);
            return qeResource::RESULT_YDF_ERROR;
        }
        return qeResource::RESULT_OK;
    }

    // Takes the description's references and makes the compute program from
    // its shader program. On failure nothing is held; the description stays
    // the caller's.
    static qeResource::Result MakeComputeProgram(qeResource::HFactory factory, qeRender::HRenderContext render_context,
                                                 const char* filename, const qeGameSystemYDF::ComputeDesc* desc,
                                                 AcquiredResources* acquired, qeRender::HComputeProgram* out_program)
    {
        qeResource::Result result =
            AcquireResources(factory, "Compute", filename, desc->m_ComputeProgram, desc->m_Samplers, acquired);
        if (result != qeResource::RESULT_OK)
            return result;
        *out_program = qeRender::NewComputeProgram(render_context, acquired->m_Program);
        if (!*out_program)
        {
            ReleaseAcquired(factory, acquired);
            return qeResource::RESULT_YDF_ERROR;
        }
        return qeResource::RESULT_OK;
    }

    // A shader program is rebuilt in place: the compute program keeps
    // dispatching the same program, whose uniforms may now lie elsewhere, be
    // new or be gone. Each gets what a fresh load of the description would.
    static void OnComputeShaderReloaded(const qeResource::ResourceReloadedParams* params)
    {
        ComputeProgramResource* resource = (ComputeProgramResource*)params->m_UserData;
        if (!resource->m_Program || !params->m_Resource ||
            params->m_Resource->m_Resource != (void*)qeRender::GetComputeProgramGraphicsProgram(resource->m_Program))
            return;
        qeRender::RefreshComputeProgram(resource->m_Program, false);
        ReapplySettings(COMPUTE_TARGET, resource->m_Program, resource->m_Settings, SlotsOf(resource));
    }

    qeResource::Result ResComputeProgramPreload(const qeResource::PreloadParams* params)
    {
        qeGameSystemYDF::ComputeDesc* desc = 0;
        qeResource::Result result = LoadComputeDesc(params->m_Buffer, params->m_BufferSize, params->m_Filename, &desc);
        if (result != qeResource::RESULT_OK)
            return result;
        HintDescriptionResources(params->m_HintInfo, desc->m_ComputeProgram, desc->m_Samplers);
        *params->m_PreloadData = desc;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResComputeProgramCreate(const qeResource::CreateParams* params)
    {
        qeGameSystemYDF::ComputeDesc* desc = (qeGameSystemYDF::ComputeDesc*)params->m_PreloadData;
        if (!desc)
        {
            qeResource::Result result = LoadComputeDesc(params->m_Buffer, params->m_BufferSize, params->m_Filename, &desc);
            if (result != qeResource::RESULT_OK)
                return result;
        }
        qeRender::HRenderContext render_context = (qeRender::HRenderContext)params->m_Context;
        if (!render_context)
        {
            qeLogError("Compute %s: no render context to make it in", params->m_Filename);
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_INVAL;
        }
        if (!HasComputeSupport(render_context))
        {
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_YDF_ERROR;
        }

        AcquiredResources acquired;
        qeRender::HComputeProgram program = 0;
        qeResource::Result result = MakeComputeProgram(params->m_Factory, render_context, params->m_Filename, desc,
                                                       &acquired, &program);
        if (result != qeResource::RESULT_OK)
        {
            qeYDF::FreeMessage(desc);
            return result;
        }
        ComputeProgramResource* resource = (ComputeProgramResource*)calloc(1, sizeof(ComputeProgramResource));
        if (!resource)
        {
            qeRender::DeleteComputeProgram(render_context, program);
            ReleaseAcquired(params->m_Factory, &acquired);
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        resource->m_Program = program;
        SetupComputeResource(params->m_Factory, resource, params->m_Filename, desc, &acquired);
        qeResource::RegisterResourceReloadedCallback(params->m_Factory, OnComputeShaderReloaded, resource);

        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = (uint32_t)sizeof(ComputeProgramResource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResComputeProgramDestroy(const qeResource::DestroyParams* params)
    {
        ComputeProgramResource* resource = (ComputeProgramResource*)params->m_Resource->m_Resource;
        if (!resource)
            return qeResource::RESULT_OK;
        qeResource::UnregisterResourceReloadedCallback(params->m_Factory, OnComputeShaderReloaded, resource);
        RetireComputeContents(params->m_Factory, (qeRender::HRenderContext)params->m_Context, resource);
        free(resource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResComputeProgramRecreate(const qeResource::RecreateParams* params)
    {
        ComputeProgramResource* resource = (ComputeProgramResource*)params->m_Resource->m_Resource;
        qeResource::HashText text;   // a replacement has no path of its own: name it as the factory does
        const char* filename = qeResource::GetRecreateName(params, &text);
        qeRender::HRenderContext render_context = (qeRender::HRenderContext)params->m_Context;
        if (!resource || !render_context)
            return qeResource::RESULT_INVAL;

        qeGameSystemYDF::ComputeDesc* desc = 0;
        qeResource::Result result = LoadComputeDesc(params->m_Buffer, params->m_BufferSize, filename, &desc);
        if (result != qeResource::RESULT_OK)
            return result;

        // New references and the new compute program before the old ones go:
        // what both versions use stays loaded, and until the new program
        // exists the old one stays in service.
        AcquiredResources acquired;
        qeRender::HComputeProgram program = 0;
        result = MakeComputeProgram(params->m_Factory, render_context, filename, desc, &acquired, &program);
        if (result != qeResource::RESULT_OK)
        {
            qeYDF::FreeMessage(desc);
            return result;
        }

        RetireComputeContents(params->m_Factory, render_context, resource);
        resource->m_Program = program;
        SetupComputeResource(params->m_Factory, resource, filename, desc, &acquired);
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterComputeType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        return qeResource::SetupType(context, type, FindResourceTypeContext(context, type, "render"), ResComputeProgramPreload,
                                     ResComputeProgramCreate, 0, ResComputeProgramDestroy, ResComputeProgramRecreate);
    }

    void RegisterComputeProgramResourceType()
    {
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "computec", RegisterComputeType);
    }
}
