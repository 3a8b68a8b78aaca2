// Compiled shader descriptions over arbitrary bytes: the "shader_desc"
// loader, then everything a program does with an accepted reflection before
// the driver is involved (validation, the program's copy, the resource
// table, type layouts and hashes, the uniform walk), then the copy freed.
#include <stdint.h>
#include <string.h>

#include <graphics/graphics_shader_private.h>
#include <qesdk/ydf/ydf.h>

#include "quiet_log.h"

static volatile uint32_t g_Sink;   // keeps the computed layouts alive

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    qeGraphics::ShaderDesc* desc = 0;
    if (qeYDF::LoadMessage(data, (uint32_t)size, &desc) != qeYDF::RESULT_OK)
        return 0;

    uint32_t sink = 0;
    for (uint32_t stage = 0; stage < 3; ++stage)
    {
        const qeGraphicsYDF::Shader* shader = qeGraphics::GetFirstShaderForStage(desc, stage);
        if (shader)
            sink += (uint32_t)strlen(qeGraphics::ShaderLanguageToString((uint32_t)shader->m_Language)) + shader->m_Source.m_Count;
    }

    char message[256];
    if (qeGraphics::ValidateShaderReflection(&desc->m_Reflection, message, sizeof(message)))
    {
        qeGraphics::Program program = qeGraphics::Program();
        qeGraphics::CreateShaderMeta(&desc->m_Reflection, &program);
        qeGraphics::FillProgramResourceBindings(&program, 2);
        qeGraphics::BuildUniformsFromReflection(&program);
        const qeGraphics::ShaderMeta& meta = program.m_ShaderMeta;
        for (uint32_t t = 0; t < meta.m_TypeInfos.Size(); ++t)
        {
            sink += qeGraphics::GetShaderTypeSize(t, meta.m_TypeInfos.Begin(), meta.m_TypeInfos.Size());
            sink += qeGraphics::GetShaderTypeHash(t, meta.m_TypeInfos.Begin(), meta.m_TypeInfos.Size());
        }
        for (uint32_t i = 0; i < qeGraphics::GetUniformCount(&program); ++i)
        {
            qeGraphics::Uniform uniform;
            qeGraphics::GetUniform(&program, i, &uniform);
            sink += (uint32_t)uniform.m_Location + (uint32_t)strlen(uniform.m_Name);
        }
        qeGraphics::DestroyProgramReflection(&program);
    }
    else
    {
        sink += (uint32_t)strlen(message);
    }
    qeYDF::FreeMessage(desc);
    g_Sink = sink;
    return 0;
}
