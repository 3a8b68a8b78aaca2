#pragma once
// Compute program resources ("computec"): a render compute program made from
// the shader program ("spc") its description names, with the textures bound
// to its samplers and the description's constant values and sampler settings.
// The record holds one reference to the program resource and one to each
// texture; a reload keeps the record and swaps in a compute program built
// from the new description once that exists. Without compute support on the
// graphics context the resource fails to load (YDF_ERROR) holding nothing.
//
// Every callback runs on the main thread, as the resource factory calls it.
#include <stdint.h>

#include <qesdk/gamesys/material.h>
#include <qesdk/render/compute.h>
#include <qesdk/resource/resource.h>

namespace qeGameSystem
{
    // The "computec" resource; slots are indexed by texture unit as in a material.
    struct ComputeProgramResource
    {
        qeRender::HComputeProgram m_Program;
        TextureResource*          m_Textures[MAX_MATERIAL_TEXTURE_COUNT];
        uint64_t                  m_TexturePaths[MAX_MATERIAL_TEXTURE_COUNT];
        uint64_t                  m_SamplerNames[MAX_MATERIAL_TEXTURE_COUNT];
        uint32_t                  m_TextureCount;   // units holding a slot entry
        ProgramSettings*          m_Settings;       // as a material's
    };

    // Resource callbacks of "computec" (type context: the render context).
    qeResource::Result ResComputeProgramPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResComputeProgramCreate(const qeResource::CreateParams* params);
    qeResource::Result ResComputeProgramDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResComputeProgramRecreate(const qeResource::RecreateParams* params);

    // Links the type into the engine's registration lists (once); context as
    // for "materialc".
    void RegisterComputeProgramResourceType();
}
