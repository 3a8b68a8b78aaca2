#pragma once
// Material resources ("materialc") and the shader programs they draw with
// ("spc").
//
// A "materialc" resource is a MaterialResource record: a render material made
// from the shader program its description names, the texture resources bound
// to its samplers (by texture unit) and the author's settings (tags, vertex
// space, constants, attribute overrides, sampler settings, PBR flags) applied
// on top of what the program declares. The record holds one reference to the
// program resource and one to each texture. A reload keeps the record in
// place and swaps in a material built from the new description, so holders of
// the record see the new material; the swap happens only once the new
// material exists, so a failed reload leaves the old one working.
//
// An "spc" resource is the linked graphics program itself (qeGraphics::HProgram);
// a reload rebuilds it in place, so materials and compute programs keep their
// pointer. They then read its uniforms again and give each what a fresh load
// of their description would, with what scripts set since where the uniform
// is still of the type it was set on.
//
// A material replaced or released while a frame is being drawn (from the
// render script, say) stays alive, unchanged, until that frame's draw is done.
//
// Every callback runs on the main thread, as the resource factory calls it.
#include <stdint.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>

namespace qeGameSystem
{
    struct TextureResource;
    struct ProgramSettings;

    // Texture slots of a material or compute program resource, by texture unit.
    const uint32_t MAX_MATERIAL_TEXTURE_COUNT = 16;
    // Render tags one material can carry.
    const uint32_t MAX_MATERIAL_TAG_COUNT = qeRender::MAX_MATERIAL_TAG_COUNT;

    // The "materialc" resource. A slot holds a texture only where a sampler
    // of the material is bound to one; texture paths and sampler names are
    // 64-bit hashes (0 for an empty slot).
    struct MaterialResource
    {
        qeRender::HMaterial m_Material;
        TextureResource*    m_Textures[MAX_MATERIAL_TEXTURE_COUNT];
        uint64_t            m_TexturePaths[MAX_MATERIAL_TEXTURE_COUNT];
        uint64_t            m_SamplerNames[MAX_MATERIAL_TEXTURE_COUNT];
        uint32_t            m_TextureCount;   // units holding a slot entry
        // qeHashBufferNoReverse64 of the compiled bytes the material was
        // last made from; 0 after a replacement from a message. The GUI
        // component tells the built-in text material by it.
        uint64_t            m_DataHash;
        // What the material is given again when its shader program is
        // rebuilt in place (the description, what scripts set since, the
        // textures of samplers the program lacks); private to the type.
        ProgramSettings*    m_Settings;
    };

    // Resource callbacks of "materialc" (type context: the render context).
    qeResource::Result ResMaterialPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResMaterialCreate(const qeResource::CreateParams* params);
    qeResource::Result ResMaterialDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResMaterialRecreate(const qeResource::RecreateParams* params);

    // Resource callbacks of "spc" (type context: the graphics context).
    qeResource::Result ResShaderProgramPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResShaderProgramCreate(const qeResource::CreateParams* params);
    qeResource::Result ResShaderProgramDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResShaderProgramRecreate(const qeResource::RecreateParams* params);

    // Link the types into the engine's registration lists (once). At
    // registration each type takes its context from the register context's
    // table: under its extension hash, else under the hash of "render" ("spc":
    // of "graphics", else the render context's graphics context).
    void RegisterShaderProgramResourceType();
    void RegisterMaterialResourceType();
}
