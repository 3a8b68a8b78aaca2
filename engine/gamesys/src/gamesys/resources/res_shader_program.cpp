// Shader program resources ("spc"): one linked graphics program made from a
// compiled shader description. The program itself is the resource, so every
// material and compute program that uses it holds the same pointer, and a
// reload rebuilds it in place (they keep drawing with the new shaders and,
// told through the resource-reloaded callbacks, reflect its uniforms again,
// keeping their constant values and sampler settings by name).
//
// What an "spc" file holds: a `graphics.shader_desc` message
// (engine/graphics/proto/graphics_ydf.proto) in protobuf wire format.
// - shaders: one `shader` entry per stage, `shader_type` SHADER_TYPE_VERTEX
//   plus SHADER_TYPE_FRAGMENT for a material's program, or one
//   SHADER_TYPE_COMPUTE for a compute program; `language` LANGUAGE_GLSL_SM330
//   for vertex/fragment GLSL ("#version 330"), LANGUAGE_GLSL_SM430 for compute
//   GLSL ("#version 430"); `source` the GLSL text as bytes. Several languages
//   may be listed per stage; the context picks the one it runs.
// - A fragment shader with one `out vec4` writes colour output 0 whatever
//   the output's name; with several, they are named
//   "_QEENGINE_GENERATED_gl_FragColor_0", "_1", ... (colour outputs 0, 1, ...).
// - reflection: optional. Plain uniforms, samplers and attributes are read
//   from the driver after linking; only uniform blocks (and storage buffers
//   of compute shaders) need their `uniform_buffers`/`storage_buffers` entries
//   with set, binding and member types.
// - vertex_program, fragment_program, compute_program: the source file names,
//   for messages only.
#include <qesdk/gamesys/material.h>

#include <stdlib.h>

#include <graphics_ydf.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ydf/ydf.h>

#include "res_material_private.h"

namespace qeGameSystem
{
    // The graphics device writes its compile and link messages here.
    static const uint32_t SHADER_ERROR_BUFFER_SIZE = 4096;
    static const char* const NO_ERROR_TEXT = "No error information was provided by the graphics backend.";

    qeResource::Result ResShaderProgramPreload(const qeResource::PreloadParams* params)
    {
        qeGraphics::ShaderDesc* desc = 0;
        if (!DecodeDescription(params->m_Buffer, params->m_BufferSize, &desc))
            return qeResource::RESULT_YDF_ERROR;
        *params->m_PreloadData = desc;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResShaderProgramCreate(const qeResource::CreateParams* params)
    {
        qeGraphics::ShaderDesc* desc = (qeGraphics::ShaderDesc*)params->m_PreloadData;
        // Without a preload step (the factory always runs it when the type
        // has one) the bytes are decoded here.
        if (!desc && !DecodeDescription(params->m_Buffer, params->m_BufferSize, &desc))
            return qeResource::RESULT_YDF_ERROR;
        qeGraphics::HContext context = (qeGraphics::HContext)params->m_Context;
        if (!context)
        {
            qeLogError("Failed to create shader program '%s': %s", params->m_Filename, "no graphics context");
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_FORMAT_ERROR;
        }

        char* error = (char*)calloc(1, SHADER_ERROR_BUFFER_SIZE);
        qeGraphics::HProgram program = qeGraphics::NewProgram(context, desc, error, error ? SHADER_ERROR_BUFFER_SIZE : 0);
        qeYDF::FreeMessage(desc);
        if (!program)
        {
            qeLogError("Failed to create shader program '%s': %s", params->m_Filename,
                       error && error[0] ? error : NO_ERROR_TEXT);
            free(error);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        free(error);
        params->m_Resource->m_Resource = program;
        params->m_Resource->m_ResourceSize = 0;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResShaderProgramDestroy(const qeResource::DestroyParams* params)
    {
        qeGraphics::HProgram program = (qeGraphics::HProgram)params->m_Resource->m_Resource;
        if (program)
            qeGraphics::DeleteProgram((qeGraphics::HContext)params->m_Context, program);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResShaderProgramRecreate(const qeResource::RecreateParams* params)
    {
        qeGraphics::HProgram program = (qeGraphics::HProgram)params->m_Resource->m_Resource;
        qeGraphics::ShaderDesc* desc = 0;
        if (!program || !DecodeDescription(params->m_Buffer, params->m_BufferSize, &desc))
            return qeResource::RESULT_FORMAT_ERROR;

        char* error = (char*)calloc(1, SHADER_ERROR_BUFFER_SIZE);
        bool reloaded = qeGraphics::ReloadProgram((qeGraphics::HContext)params->m_Context, program, desc, error,
                                                  error ? SHADER_ERROR_BUFFER_SIZE : 0);
        qeYDF::FreeMessage(desc);
        if (!reloaded)
        {
            qeResource::HashText text;
            qeLogError("Failed to reload shader program '%s': %s", qeResource::GetRecreateName(params, &text),
                       error && error[0] ? error : NO_ERROR_TEXT);
            free(error);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        free(error);
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterShaderProgramType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        void* graphics = FindResourceTypeContext(context, type, "graphics");
        if (!graphics)
        {
            void* render = context->FindContext(qeHashString64("render"));
            if (render)
                graphics = qeRender::GetGraphicsContext((qeRender::HRenderContext)render);
        }
        return qeResource::SetupType(context, type, graphics, ResShaderProgramPreload, ResShaderProgramCreate, 0,
                                     ResShaderProgramDestroy, ResShaderProgramRecreate);
    }

    void RegisterShaderProgramResourceType()
    {
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "spc", RegisterShaderProgramType);
    }
}
