#pragma once
// Render targets: the "render_targetc" resource type. A compiled
// game_system.render_target_desc (render_target_ydf.proto) becomes an
// off-screen render target on the graphics device, and each colour
// attachment and a depth attachment kept as a texture become ordinary
// "texturec" resources, so that anything that samples textures by path can
// sample what was drawn: colour attachment i of the render target at path P
// is "P_color_i.texturec", its depth attachment "P_depth.texturec".
//
// The render target resource holds one reference to each attachment texture
// resource; an attachment texture resource only borrows the render target's
// texture (it never deletes it). A reload or replacement keeps the record
// and every attachment texture resource the new description still has, each
// then showing the new render target's texture, so whatever holds them
// samples the new render target. The type's context is the render context.
#include <stdint.h>

#include <qesdk/graphics/graphics_types.h>
#include <qesdk/resource/resource.h>

namespace qeGameSystemYDF
{
    struct RenderTargetDesc;
}

namespace qeGameSystem
{
    struct TextureResource;

    // The "render_targetc" resource object.
    struct RenderTargetResource
    {
        TextureResource*          m_ColorAttachmentResources[qeGraphics::MAX_BUFFER_COLOR_ATTACHMENTS];  // null when absent
        TextureResource*          m_DepthAttachmentResource;                                             // null when absent
        uint64_t                  m_ColorAttachmentPathHashes[qeGraphics::MAX_BUFFER_COLOR_ATTACHMENTS];
        uint64_t                  m_DepthAttachmentPathHash;                                             // 0 when absent
        qeGraphics::HRenderTarget m_RenderTarget;
        char*                     m_Path;        // owned: the path attachments are named after
    };

    // Creation parameters of a description; false (logged) for more than
    // four colour attachments or an unsupported type or format.
    bool FillRenderTargetParams(const qeGameSystemYDF::RenderTargetDesc* desc, uint32_t* in_out_buffer_type_flags,
                                qeGraphics::RenderTargetCreationParams* in_out_params);

    // Resource callbacks of "render_targetc"
    qeResource::Result ResRenderTargetPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResRenderTargetCreate(const qeResource::CreateParams* params);
    qeResource::Result ResRenderTargetDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResRenderTargetRecreate(const qeResource::RecreateParams* params);

    // What samples a render target's colour: the texture resource of colour
    // attachment 0 with a reference of the caller's own (released with
    // qeResource::Release). The record follows the render target through
    // replacements: it shows the new colour attachment 0, or no texture
    // while the render target has none (it is made so when the render
    // target has none now).
    qeResource::Result AcquireRenderTargetColorTexture(qeResource::HFactory factory, RenderTargetResource* resource,
                                                       TextureResource** out_texture);

    // Links the "render_targetc" type into the engine's registration list
    // (once); its context is the render context, registered under the
    // extension's hash or under the name "render".
    void RegisterRenderTargetResourceType();
}
