// The "render_targetc" resource type: an off-screen render target made from
// a compiled description, with each colour attachment (and a depth
// attachment kept as a texture) exposed as a "texturec" resource whose
// texture is the render target's own.
#include <qesdk/gamesys/render_target.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <render_target_ydf.h>

#include <qesdk/gamesys/texture.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    using namespace qeGameSystemYDF;
    typedef qeResource::Result Result;

    static const qeGraphics::BufferType COLOR_BUFFER_BITS[qeGraphics::MAX_BUFFER_COLOR_ATTACHMENTS] = {
        qeGraphics::BUFFER_TYPE_COLOR0_BIT, qeGraphics::BUFFER_TYPE_COLOR1_BIT,
        qeGraphics::BUFFER_TYPE_COLOR2_BIT, qeGraphics::BUFFER_TYPE_COLOR3_BIT,
    };

    bool FillRenderTargetParams(const RenderTargetDesc* desc, uint32_t* in_out_buffer_type_flags,
                                qeGraphics::RenderTargetCreationParams* params)
    {
        if (desc->m_ColorAttachments.m_Count > qeGraphics::MAX_BUFFER_COLOR_ATTACHMENTS)
        {
            qeLogError("A render target has %u colour attachments; at most %u are supported", desc->m_ColorAttachments.m_Count,
                       qeGraphics::MAX_BUFFER_COLOR_ATTACHMENTS);
            return false;
        }
        int32_t texture_type = ImageTypeToTextureType((uint32_t)desc->m_Type);
        if (texture_type < 0)
        {
            qeLogError("A render target has the unsupported image type %d", (int)desc->m_Type);
            return false;
        }
        params->m_SampleCount = desc->m_SampleCount ? desc->m_SampleCount : 1;
        params->m_TextureType = (qeGraphics::TextureType)texture_type;

        for (uint32_t i = 0; i < desc->m_ColorAttachments.m_Count; ++i)
        {
            const RenderTargetColorAttachment* attachment = &desc->m_ColorAttachments[i];
            int32_t format = ImageFormatToTextureFormat((uint32_t)attachment->m_Format);
            if (format < 0 || attachment->m_Width > 0xffff || attachment->m_Height > 0xffff)
            {
                qeLogError("Colour attachment %u of a render target (%ux%u, format %d) is not supported", i, attachment->m_Width,
                           attachment->m_Height, (int)attachment->m_Format);
                return false;
            }
            *in_out_buffer_type_flags |= COLOR_BUFFER_BITS[i];
            qeGraphics::TextureCreationParams& creation = params->m_ColorBufferCreationParams[i];
            creation.m_Width = (uint16_t)attachment->m_Width;
            creation.m_Height = (uint16_t)attachment->m_Height;
            creation.m_OriginalWidth = (uint16_t)attachment->m_Width;
            creation.m_OriginalHeight = (uint16_t)attachment->m_Height;
            creation.m_LayerCount = 1;
            qeGraphics::TextureParams& texture = params->m_ColorBufferParams[i];
            texture.m_Data = 0;
            texture.m_Format = (qeGraphics::TextureFormat)format;
            texture.m_Width = (uint16_t)attachment->m_Width;
            texture.m_Height = (uint16_t)attachment->m_Height;
            texture.m_Depth = 1;
            texture.m_LayerCount = 1;
            params->m_ColorBufferLoadOps[i] = 0;
            params->m_ColorBufferStoreOps[i] = 2;
        }

        const RenderTargetDepthStencilAttachment* depth = &desc->m_DepthStencilAttachment;
        if (depth->m_Width != 0 && depth->m_Height != 0)
        {
            if (depth->m_Width > 0xffff || depth->m_Height > 0xffff)
            {
                qeLogError("The depth-stencil attachment of a render target (%ux%u) is not supported", depth->m_Width, depth->m_Height);
                return false;
            }
            *in_out_buffer_type_flags |= qeGraphics::BUFFER_TYPE_DEPTH_BIT | qeGraphics::BUFFER_TYPE_STENCIL_BIT;
            params->m_DepthBufferCreationParams.m_Width = (uint16_t)depth->m_Width;
            params->m_DepthBufferCreationParams.m_Height = (uint16_t)depth->m_Height;
            params->m_DepthBufferParams.m_Width = (uint16_t)depth->m_Width;
            params->m_DepthBufferParams.m_Height = (uint16_t)depth->m_Height;
            params->m_DepthBufferParams.m_Format = qeGraphics::TEXTURE_FORMAT_DEPTH;
            params->m_DepthTexture = depth->m_TextureStorage ? 1 : 0;
            params->m_StencilBufferCreationParams.m_Width = (uint16_t)depth->m_Width;
            params->m_StencilBufferCreationParams.m_Height = (uint16_t)depth->m_Height;
            params->m_StencilBufferParams.m_Width = (uint16_t)depth->m_Width;
            params->m_StencilBufferParams.m_Height = (uint16_t)depth->m_Height;
            params->m_StencilBufferParams.m_Format = qeGraphics::TEXTURE_FORMAT_STENCIL;
            params->m_StencilTexture = 0;
        }
        return true;
    }

    static void ReleaseAttachments(qeResource::HFactory factory, RenderTargetResource* resource)
    {
        for (uint32_t i = 0; i < qeGraphics::MAX_BUFFER_COLOR_ATTACHMENTS; ++i)
        {
            if (resource->m_ColorAttachmentResources[i])
                qeResource::Release(factory, resource->m_ColorAttachmentResources[i]);
            resource->m_ColorAttachmentResources[i] = 0;
            resource->m_ColorAttachmentPathHashes[i] = 0;
        }
        if (resource->m_DepthAttachmentPathHash && resource->m_DepthAttachmentResource)
            qeResource::Release(factory, resource->m_DepthAttachmentResource);
        resource->m_DepthAttachmentResource = 0;
        resource->m_DepthAttachmentPathHash = 0;
    }

    static void DestroyRenderTargetResource(qeGraphics::HContext context, qeResource::HFactory factory, RenderTargetResource* resource)
    {
        if (resource->m_RenderTarget)
        {
            QE_ASSERT(qeGraphics::GetAssetType(resource->m_RenderTarget) == qeGraphics::ASSET_TYPE_RENDER_TARGET);
            qeGraphics::DeleteRenderTarget(context, resource->m_RenderTarget);
            resource->m_RenderTarget = 0;
        }
        ReleaseAttachments(factory, resource);
        free(resource);
    }

    // One attachment texture resource at `path`, showing the render target's texture of `buffer_type`.
    static Result CreateAttachment(qeGraphics::HContext context, qeResource::HFactory factory, RenderTargetResource* resource,
                                   const char* path, const qeArray<uint8_t>& empty_image, qeGraphics::BufferType buffer_type,
                                   TextureResource** out_texture, uint64_t* out_path_hash)
    {
        void* created = 0;
        Result result = qeResource::CreateResource(factory, path, empty_image.Begin(), empty_image.Size(), &created);
        if (result != qeResource::RESULT_OK)
            return result;
        TextureResource* texture = (TextureResource*)created;
        texture->m_Texture = qeGraphics::GetRenderTargetTexture(context, resource->m_RenderTarget, buffer_type);
        texture->m_TextureBorrowed = 1;
        texture->m_OriginalWidth = qeGraphics::GetOriginalTextureWidth(context, texture->m_Texture);
        texture->m_OriginalHeight = qeGraphics::GetOriginalTextureHeight(context, texture->m_Texture);
        uint64_t path_hash = 0;
        qeResource::GetPath(factory, created, &path_hash);
        *out_texture = texture;
        *out_path_hash = path_hash;
        return qeResource::RESULT_OK;
    }

    // The attachment texture resources of a new render target. On failure
    // the attachments made so far are released and the slots cleared, so
    // the resource stays safe to destroy.
    static Result CreateRenderTargetAttachments(qeGraphics::HContext context, qeResource::HFactory factory, RenderTargetResource* resource,
                                                const char* path, uint32_t color_count, bool depth_texture)
    {
        TextureImage empty;
        memset((void*)&empty, 0, sizeof(empty));
        empty.m_Type = IMAGE_TYPE_2D;
        empty.m_Count = 1;
        qeArray<uint8_t> bytes;
        if (!EncodeTextureImage(&empty, bytes))
            return qeResource::RESULT_OUT_OF_MEMORY;

        char attachment_path[qeResource::RESOURCE_PATH_MAX];
        Result result = qeResource::RESULT_OK;
        for (uint32_t i = 0; i < color_count && result == qeResource::RESULT_OK; ++i)
        {
            QE_ASSERT(resource->m_ColorAttachmentResources[i] == 0x0);
            if (snprintf(attachment_path, sizeof(attachment_path), "%s_color_%d.texturec", path, (int)i) >= (int)sizeof(attachment_path))
                result = qeResource::RESULT_INVAL;
            else
                result = CreateAttachment(context, factory, resource, attachment_path, bytes, COLOR_BUFFER_BITS[i],
                                          &resource->m_ColorAttachmentResources[i], &resource->m_ColorAttachmentPathHashes[i]);
        }
        if (result == qeResource::RESULT_OK && depth_texture)
        {
            QE_ASSERT(resource->m_DepthAttachmentResource == 0x0);
            if (snprintf(attachment_path, sizeof(attachment_path), "%s_depth.texturec", path) >= (int)sizeof(attachment_path))
                result = qeResource::RESULT_INVAL;
            else
                result = CreateAttachment(context, factory, resource, attachment_path, bytes, qeGraphics::BUFFER_TYPE_DEPTH_BIT,
                                          &resource->m_DepthAttachmentResource, &resource->m_DepthAttachmentPathHash);
        }
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("Unable to create the attachment textures of render target '%s': %s", path, qeResource::ResultToString(result));
            ReleaseAttachments(factory, resource);
        }
        return result;
    }

    static Result LoadDesc(const void* buffer, uint32_t size, RenderTargetDesc** out_desc)
    {
        return DecodeResourceDesc(buffer, size, out_desc) ? qeResource::RESULT_OK : qeResource::RESULT_YDF_ERROR;
    }

    // A device render target for a description; RESULT_FORMAT_ERROR when
    // the description or the device refuses.
    static Result NewDeviceRenderTarget(qeGraphics::HContext context, const RenderTargetDesc* desc, qeGraphics::HRenderTarget* out_target)
    {
        *out_target = 0;
        uint32_t flags = 0;
        qeGraphics::RenderTargetCreationParams params;
        if (!FillRenderTargetParams(desc, &flags, &params))
            return qeResource::RESULT_FORMAT_ERROR;
        *out_target = qeGraphics::NewRenderTarget(context, flags, params);
        return *out_target ? qeResource::RESULT_OK : qeResource::RESULT_FORMAT_ERROR;
    }

    static bool CheckContext(void* context, const char* name)
    {
        if (context)
            return true;
        qeLogError("Unable to load render target '%s': the render target type has no render context", name ? name : "<unknown>");
        return false;
    }

    // ------------------------------------------------------------------ callbacks

    Result ResRenderTargetPreload(const qeResource::PreloadParams* params)
    {
        RenderTargetDesc* desc = 0;
        Result result = LoadDesc(params->m_Buffer, params->m_BufferSize, &desc);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("Unable to decode render target '%s'", params->m_Filename);
            return result;
        }
        *params->m_PreloadData = desc;
        return qeResource::RESULT_OK;
    }

    Result ResRenderTargetCreate(const qeResource::CreateParams* params)
    {
        RenderTargetDesc* desc = (RenderTargetDesc*)params->m_PreloadData;
        if (!desc)
            return qeResource::RESULT_INVAL;
        if (!CheckContext(params->m_Context, params->m_Filename))
        {
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_INVAL;
        }
        qeGraphics::HContext context = qeRender::GetGraphicsContext((qeRender::HRenderContext)params->m_Context);
        uint32_t color_count = desc->m_ColorAttachments.m_Count;
        bool depth_texture = desc->m_DepthStencilAttachment.m_Width && desc->m_DepthStencilAttachment.m_Height &&
                             desc->m_DepthStencilAttachment.m_TextureStorage;
        qeGraphics::HRenderTarget target = 0;
        Result result = NewDeviceRenderTarget(context, desc, &target);
        qeYDF::FreeMessage(desc);
        if (result != qeResource::RESULT_OK)
            return result;

        RenderTargetResource* resource = (RenderTargetResource*)calloc(1, sizeof(RenderTargetResource));
        if (!resource)
        {
            qeGraphics::DeleteRenderTarget(context, target);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        resource->m_RenderTarget = target;
        result = CreateRenderTargetAttachments(context, params->m_Factory, resource, params->m_Filename, color_count, depth_texture);
        if (result != qeResource::RESULT_OK)
        {
            DestroyRenderTargetResource(context, params->m_Factory, resource);
            return result;
        }
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = (uint32_t)sizeof(RenderTargetResource);
        return qeResource::RESULT_OK;
    }

    Result ResRenderTargetDestroy(const qeResource::DestroyParams* params)
    {
        RenderTargetResource* resource = (RenderTargetResource*)params->m_Resource->m_Resource;
        if (!resource)
            return qeResource::RESULT_OK;
        qeGraphics::HContext context = qeRender::GetGraphicsContext((qeRender::HRenderContext)params->m_Context);
        DestroyRenderTargetResource(context, params->m_Factory, resource);
        return qeResource::RESULT_OK;
    }

    Result ResRenderTargetRecreate(const qeResource::RecreateParams* params)
    {
        const char* name = params->m_Filename;
        if (!name || !CheckContext(params->m_Context, name))
            return qeResource::RESULT_INVAL;
        RenderTargetDesc* desc = 0;
        Result result = LoadDesc(params->m_Buffer, params->m_BufferSize, &desc);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("Unable to decode render target '%s'", name);
            return result;
        }
        qeGraphics::HContext context = qeRender::GetGraphicsContext((qeRender::HRenderContext)params->m_Context);
        uint32_t color_count = desc->m_ColorAttachments.m_Count;
        bool depth_texture = desc->m_DepthStencilAttachment.m_Width && desc->m_DepthStencilAttachment.m_Height &&
                             desc->m_DepthStencilAttachment.m_TextureStorage;
        qeGraphics::HRenderTarget target = 0;
        result = NewDeviceRenderTarget(context, desc, &target);
        qeYDF::FreeMessage(desc);
        if (result != qeResource::RESULT_OK)
            return result;   // the old render target stays

        RenderTargetResource* resource = (RenderTargetResource*)params->m_Resource->m_Resource;
        if (resource->m_RenderTarget)
            qeGraphics::DeleteRenderTarget(context, resource->m_RenderTarget);
        resource->m_RenderTarget = target;
        ReleaseAttachments(params->m_Factory, resource);
        // A failure leaves the resource without attachments: still safe to destroy.
        return CreateRenderTargetAttachments(context, params->m_Factory, resource, name, color_count, depth_texture);
    }

    // ------------------------------------------------------------------ registration

    static Result RegisterRenderTargetType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // Registered under the extension, or else as the engine's "render" context.
        void* render_context = FindResourceTypeContext(context, type, "render");
        return qeResource::SetupType(context, type, render_context, ResRenderTargetPreload, ResRenderTargetCreate, 0,
                                     ResRenderTargetDestroy, ResRenderTargetRecreate);
    }

    void RegisterRenderTargetResourceType()
    {
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "render_targetc", RegisterRenderTargetType);
    }
}
