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

    // Indexed by colour attachment number, both when building the creation flags and when asking a
    // render target for one of its textures. If the maximum were raised without adding entries
    // here, the new slots would hold zero and their attachments would get no flag.
    static const qeGraphics::BufferType COLOR_BUFFER_BITS[qeGraphics::MAX_BUFFER_COLOR_ATTACHMENTS] = {
        qeGraphics::BUFFER_TYPE_COLOR0_BIT, qeGraphics::BUFFER_TYPE_COLOR1_BIT,
        qeGraphics::BUFFER_TYPE_COLOR2_BIT, qeGraphics::BUFFER_TYPE_COLOR3_BIT,
    };

    // Translates the description into creation parameters. Flags are only ORed in, so the caller
    // must start them at zero. A false return can leave both outputs half filled, so they must
    // then be discarded. Two colour attachments and a 512x512 depth attachment give the COLOR0,
    // COLOR1, DEPTH and STENCIL bits.
    bool FillRenderTargetParams(const RenderTargetDesc* desc, uint32_t* in_out_buffer_type_flags,
                                qeGraphics::RenderTargetCreationParams* params)
    {
        // Must come before the loop, whose index goes straight into COLOR_BUFFER_BITS and the
        // per-attachment parameter arrays.
        if (desc->m_ColorAttachments.m_Count > qeGraphics::MAX_BUFFER_COLOR_ATTACHMENTS)
        {
            qeLogError("A render target has %u colour attachments; at most %u are supported", desc->m_ColorAttachments.m_Count,
                       qeGraphics::MAX_BUFFER_COLOR_ATTACHMENTS);
            return false;
        }
        // Kept signed until after the test, because a negative value means the image type has no
        // texture type.
        int32_t texture_type = ImageTypeToTextureType((uint32_t)desc->m_Type);
        if (texture_type < 0)
        {
            qeLogError("A render target has the unsupported image type %d", (int)desc->m_Type);
            return false;
        }
        // A sample count of zero in the description is taken as one.
        params->m_SampleCount = desc->m_SampleCount ? desc->m_SampleCount : 1;
        params->m_TextureType = (qeGraphics::TextureType)texture_type;

        for (uint32_t i = 0; i < desc->m_ColorAttachments.m_Count; ++i)
        {
            const RenderTargetColorAttachment* attachment = &desc->m_ColorAttachments[i];
            int32_t format = ImageFormatToTextureFormat((uint32_t)attachment->m_Format);
            // Sizes are narrowed to 16 bits below: 65535 still fits, while 65536 would silently
            // become 0. The format is tested while signed, as with the texture type.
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
            // There are no pixels to upload; the attachment gets its contents from being rendered
            // to.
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
        // Either dimension being zero means no depth-stencil attachment at all, so 512x0 adds no
        // flags. The create and recreate callbacks apply the same test when they work out
        // depth_texture; if the two disagreed, a depth slot could be made for a target without a
        // depth buffer.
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
            // Depth and stencil are requested together, with formats fixed here and not taken from
            // the description.
            params->m_DepthBufferParams.m_Format = qeGraphics::TEXTURE_FORMAT_DEPTH;
            params->m_DepthTexture = depth->m_TextureStorage ? 1 : 0;
            params->m_StencilBufferCreationParams.m_Width = (uint16_t)depth->m_Width;
            params->m_StencilBufferCreationParams.m_Height = (uint16_t)depth->m_Height;
            params->m_StencilBufferParams.m_Width = (uint16_t)depth->m_Width;
            params->m_StencilBufferParams.m_Height = (uint16_t)depth->m_Height;
            params->m_StencilBufferParams.m_Format = qeGraphics::TEXTURE_FORMAT_STENCIL;
            // Stencil is not kept as a texture, which is why the slots end with the depth
            // attachment and there is none for stencil.
            params->m_StencilTexture = 0;
        }
        return true;
    }

    // The attachment slots of a record: colour attachments 0 to 3, then the depth attachment.
    static const uint32_t DEPTH_SLOT = qeGraphics::MAX_BUFFER_COLOR_ATTACHMENTS;
    static const uint32_t SLOT_COUNT = DEPTH_SLOT + 1;

    // Returns the address of the slot's field, so callers can read, fill or clear it. With the two
    // helpers that follow, it lets loops treat colour and depth alike.
    static TextureResource** SlotTexture(RenderTargetResource* resource, uint32_t slot)
    {
        return slot < DEPTH_SLOT ? &resource->m_ColorAttachmentResources[slot] : &resource->m_DepthAttachmentResource;
    }

    // The hash belongs to the texture in the same slot; the two are set, moved and cleared
    // together.
    static uint64_t* SlotPathHash(RenderTargetResource* resource, uint32_t slot)
    {
        return slot < DEPTH_SLOT ? &resource->m_ColorAttachmentPathHashes[slot] : &resource->m_DepthAttachmentPathHash;
    }

    // The single buffer bit that picks this slot's texture out of the render target: slot 1 gives
    // COLOR1, slot 4 gives DEPTH.
    static qeGraphics::BufferType SlotBufferType(uint32_t slot)
    {
        return slot < DEPTH_SLOT ? COLOR_BUFFER_BITS[slot] : qeGraphics::BUFFER_TYPE_DEPTH_BIT;
    }

    // Whether a description of `color_count` colour attachments (and a depth
    // attachment kept as a texture or not) has the slot.
    static bool SlotUsed(uint32_t slot, uint32_t color_count, bool depth_texture)
    {
        // With two colour attachments and a depth texture, slots 0, 1 and 4 are used while 2 and 3
        // are not.
        return slot < DEPTH_SLOT ? slot < color_count : depth_texture;
    }

    // The record may outlive the slot: a mesh, a model or a GUI scene that
    // samples the render target holds a reference of its own. It then shows
    // no texture (its borrowed one goes with the render target) until the
    // render target has the attachment again and takes the record back.
    static void ReleaseSlot(qeResource::HFactory factory, RenderTargetResource* resource, uint32_t slot)
    {
        TextureResource** texture = SlotTexture(resource, slot);
        if (*texture)
        {
            (*texture)->m_Texture = 0;
            (*texture)->m_OriginalWidth = 0;
            (*texture)->m_OriginalHeight = 0;
            // Comes after the fields are cleared, since this may drop the last reference and the
            // record must not be touched afterwards.
            qeResource::Release(factory, *texture);
        }
        *texture = 0;
        *SlotPathHash(resource, slot) = 0;
    }

    // Works on a partly filled record too, because empty slots are skipped. Running it twice is
    // harmless, as the first pass leaves the slots null.
    static void ReleaseAttachments(qeResource::HFactory factory, RenderTargetResource* resource)
    {
        for (uint32_t slot = 0; slot < SLOT_COUNT; ++slot)
            ReleaseSlot(factory, resource, slot);
    }

    // Frees the record and whatever it still owns, deleting the render target at once. A caller
    // whose target may be in use by the current frame must retire it and zero m_RenderTarget
    // first, as ResRenderTargetDestroy does. It also accepts a record that failed halfway through
    // creation, with a null path or empty slots.
    static void DestroyRenderTargetResource(qeGraphics::HContext context, qeResource::HFactory factory, RenderTargetResource* resource)
    {
        if (resource->m_RenderTarget)
        {
            QE_ASSERT(qeGraphics::GetAssetType(resource->m_RenderTarget) == qeGraphics::ASSET_TYPE_RENDER_TARGET);
            qeGraphics::DeleteRenderTarget(context, resource->m_RenderTarget);
            resource->m_RenderTarget = 0;
        }
        ReleaseAttachments(factory, resource);
        free(resource->m_Path);
        free(resource);
    }

    // Points an attachment texture resource at the render target's texture of a buffer type.
    static void ShowTargetTexture(qeGraphics::HContext context, TextureResource* texture, qeGraphics::HRenderTarget target,
                                  qeGraphics::BufferType buffer_type)
    {
        // The previous pointer is simply overwritten, not deleted, since it belongs to another
        // render target or was cleared earlier.
        texture->m_Texture = qeGraphics::GetRenderTargetTexture(context, target, buffer_type);
        // Marks the texture as owned by the render target and not by this record.
        texture->m_TextureBorrowed = 1;
        // Read back from the texture just assigned, so a replacement of a different size updates
        // the record's dimensions as well.
        texture->m_OriginalWidth = qeGraphics::GetOriginalTextureWidth(context, texture->m_Texture);
        texture->m_OriginalHeight = qeGraphics::GetOriginalTextureHeight(context, texture->m_Texture);
    }

    // Builds the attachment's resource name by appending to the whole path, extension included:
    // "/a.render_targetc" gives "/a.render_targetc_color_1.texturec" for slot 1 and
    // "/a.render_targetc_depth.texturec" for the depth slot.
    static bool AttachmentPath(const char* path, uint32_t slot, char (&out)[qeResource::RESOURCE_PATH_MAX])
    {
        int length = slot < DEPTH_SLOT ? snprintf(out, sizeof(out), "%s_color_%d.texturec", path, (int)slot)
                                       : snprintf(out, sizeof(out), "%s_depth.texturec", path);
        // snprintf returns the length it wanted to write, so a value equal to the buffer size
        // already means truncation, the terminator having taken the last byte. A cut name could be
        // the same for several slots, so it is refused.
        return length >= 0 && length < (int)sizeof(out);
    }

    // Attachment resources are created from file bytes like other textures, so this encodes a 2D
    // image description with everything else zero. It merely gets the record made;
    // ShowTargetTexture then supplies the real texture.
    static bool EncodeEmptyImage(qeArray<uint8_t>& bytes)
    {
        TextureImage empty;
        memset((void*)&empty, 0, sizeof(empty));
        empty.m_Type = IMAGE_TYPE_2D;
        empty.m_Count = 1;
        return EncodeTextureImage(&empty, bytes);
    }

    // The attachment texture resource of a slot, made from the empty image
    // or, when someone still holds the record of that name, that record
    // with a new reference.
    static Result GetAttachmentRecord(qeResource::HFactory factory, const char* path, const qeArray<uint8_t>& empty_image, uint32_t slot,
                                      TextureResource** out)
    {
        char attachment_path[qeResource::RESOURCE_PATH_MAX];
        if (!AttachmentPath(path, slot, attachment_path))
            return qeResource::RESULT_INVAL;
        return qeResource::CreateResource(factory, attachment_path, empty_image.Begin(), empty_image.Size(), (void**)out);
    }

    // One attachment texture resource in the slot of `made`, named after
    // `path` and showing the slot's texture of `target`.
    static Result CreateAttachment(qeGraphics::HContext context, qeResource::HFactory factory, qeGraphics::HRenderTarget target,
                                   const char* path, const qeArray<uint8_t>& empty_image, uint32_t slot, RenderTargetResource* made)
    {
        // Getting the record is the step whose failure is reported. The slot is written after it
        // succeeds, so a failed call leaves the slot empty and holds no reference for the caller
        // to give back.
        TextureResource* texture = 0;
        Result result = GetAttachmentRecord(factory, path, empty_image, slot, &texture);
        if (result != qeResource::RESULT_OK)
            return result;
        // Also needed when the record already existed: it may have been showing nothing since an
        // earlier render target let go of it.
        ShowTargetTexture(context, texture, target, SlotBufferType(slot));
        *SlotTexture(made, slot) = texture;
        qeResource::GetPath(factory, texture, SlotPathHash(made, slot));
        return qeResource::RESULT_OK;
    }

    // Makes into `made` the attachment texture resources of the slots a
    // description uses that `have` lacks, each showing its texture of
    // `target`. On failure those made so far are released and their slots
    // cleared.
    static Result CreateMissingAttachments(qeGraphics::HContext context, qeResource::HFactory factory, qeGraphics::HRenderTarget target,
                                           const char* path, uint32_t color_count, bool depth_texture, RenderTargetResource* have,
                                           RenderTargetResource* made)
    {
        // Encoded once and shared by all the slots made below.
        qeArray<uint8_t> bytes;
        if (!EncodeEmptyImage(bytes))
            return qeResource::RESULT_OUT_OF_MEMORY;

        Result result = qeResource::RESULT_OK;
        for (uint32_t slot = 0; slot < SLOT_COUNT && result == qeResource::RESULT_OK; ++slot)
        {
            // During creation `have` and `made` are the same empty record, so this picks every
            // used slot. During a replacement `have` is the live record, and the attachments it
            // already holds are left for the caller to repoint.
            if (!SlotUsed(slot, color_count, depth_texture) || *SlotTexture(have, slot))
                continue;
            // `made` must start with these slots empty, or the reference held there would be
            // overwritten and lost.
            QE_ASSERT(*SlotTexture(made, slot) == 0x0);
            result = CreateAttachment(context, factory, target, path, bytes, slot, made);
        }
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("Unable to create the attachment textures of render target '%s': %s", path, qeResource::ResultToString(result));
            // Releases everything in `made`, not just what this call added. `made` must therefore
            // hold no attachments beforehand, which is why a replacement passes a separate
            // temporary record and not the live one.
            ReleaseAttachments(factory, made);
        }
        return result;
    }

    // On success the caller owns the decoded message and must free it with qeYDF::FreeMessage.
    static Result LoadDesc(const void* buffer, uint32_t size, RenderTargetDesc** out_desc)
    {
        return DecodeResourceDesc(buffer, size, out_desc) ? qeResource::RESULT_OK : qeResource::RESULT_YDF_ERROR;
    }

    // A complete device render target for a description;
    // RESULT_FORMAT_ERROR (logged, naming the render target) when the
    // description or the device refuses: a load fails, a replacement leaves
    // the old render target.
    static Result NewDeviceRenderTarget(qeGraphics::HContext context, const char* name, const RenderTargetDesc* desc,
                                        qeGraphics::HRenderTarget* out_target)
    {
        // Must start at zero, since FillRenderTargetParams only adds bits.
        uint32_t flags = 0;
        qeGraphics::RenderTargetCreationParams params;
        *out_target = FillRenderTargetParams(desc, &flags, &params) ? qeGraphics::NewRenderTarget(context, flags, params) : 0;
        if (*out_target)
            return qeResource::RESULT_OK;
        qeLogError("Unable to create render target '%s'", name ? name : "<unknown>");
        return qeResource::RESULT_FORMAT_ERROR;
    }

    // Registration passes the context on without testing it, so a missing one shows up here, when
    // a render target is created or replaced. Both callbacks call this before they fetch the
    // graphics context from it.
    static bool CheckContext(void* context, const char* name)
    {
        if (context)
            return true;
        qeLogError("Unable to load render target '%s': the render target type has no render context", name ? name : "<unknown>");
        return false;
    }

    // A render target replaced or released while a frame is drawn (from the
    // render script, between set_render_target and its draw) goes once that
    // draw is done.
    struct RetiredTarget
    {
        // Kept beside the target because the deferred callback receives nothing but its user data
        // pointer.
        qeGraphics::HContext      m_Context;
        qeGraphics::HRenderTarget m_Target;
    };

    // Runs as the callback given to RetireAfterFrame; it deletes the device target and then the
    // small record allocated for it.
    static void DeleteRetiredTarget(void* user_data)
    {
        RetiredTarget* retired = (RetiredTarget*)user_data;
        qeGraphics::DeleteRenderTarget(retired->m_Context, retired->m_Target);
        delete retired;
    }

    // Takes over ownership of the target: the caller must drop or replace its own handle, or the
    // target would be deleted twice.
    static void RetireRenderTarget(qeRender::HRenderContext render_context, qeGraphics::HRenderTarget target)
    {
        RetiredTarget* retired = new RetiredTarget;
        retired->m_Context = qeRender::GetGraphicsContext(render_context);
        retired->m_Target = target;
        qeRender::RetireAfterFrame(render_context, DeleteRetiredTarget, retired);
    }

    // ------------------------------------------------------------------ callbacks

    Result ResRenderTargetPreload(const qeResource::PreloadParams* params)
    {
        // Decoding happens here and the message travels to ResRenderTargetCreate through
        // m_PreloadData. No device object is made at this stage.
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

    // Consumes the preloaded description, builds the device target, then wraps it in a record with
    // its attachment textures. The descriptor is filled in last, so a failure at any step
    // publishes nothing.
    Result ResRenderTargetCreate(const qeResource::CreateParams* params)
    {
        RenderTargetDesc* desc = (RenderTargetDesc*)params->m_PreloadData;
        if (!desc)
            return qeResource::RESULT_INVAL;
        if (!CheckContext(params->m_Context, params->m_Filename))
        {
            // The message belongs to this callback from here on, so even this early exit has to
            // free it.
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_INVAL;
        }
        qeGraphics::HContext context = qeRender::GetGraphicsContext((qeRender::HRenderContext)params->m_Context);
        // The count and the depth choice are copied out now because the message is freed before
        // the attachments are made.
        uint32_t color_count = desc->m_ColorAttachments.m_Count;
        bool depth_texture = desc->m_DepthStencilAttachment.m_Width && desc->m_DepthStencilAttachment.m_Height &&
                             desc->m_DepthStencilAttachment.m_TextureStorage;
        qeGraphics::HRenderTarget target = 0;
        Result result = NewDeviceRenderTarget(context, params->m_Filename, desc, &target);
        qeYDF::FreeMessage(desc);
        if (result != qeResource::RESULT_OK)
            return result;

        // Zeroed memory matters: null slots tell CreateMissingAttachments what to make and let the
        // cleanup run on a half-built record.
        RenderTargetResource* resource = (RenderTargetResource*)calloc(1, sizeof(RenderTargetResource));
        if (!resource)
        {
            // No record owns the target yet, so it is deleted directly. Once it is stored below,
            // DestroyRenderTargetResource takes care of it.
            qeGraphics::DeleteRenderTarget(context, target);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        resource->m_RenderTarget = target;
        // The record keeps its own copy, since later replacements and
        // AcquireRenderTargetColorTexture build attachment names from it.
        resource->m_Path = strdup(params->m_Filename);
        // The new record serves as both `have` and `made`: it has no attachments, so all the used
        // slots are filled in place.
        result = resource->m_Path ? CreateMissingAttachments(context, params->m_Factory, target, params->m_Filename, color_count,
                                                             depth_texture, resource, resource)
                                  : qeResource::RESULT_OUT_OF_MEMORY;
        if (result != qeResource::RESULT_OK)
        {
            DestroyRenderTargetResource(context, params->m_Factory, resource);
            return result;
        }
        params->m_Resource->m_Resource = resource;
        // Counts the record alone, not the memory of the attachment textures.
        params->m_Resource->m_ResourceSize = (uint32_t)sizeof(RenderTargetResource);
        return qeResource::RESULT_OK;
    }

    Result ResRenderTargetDestroy(const qeResource::DestroyParams* params)
    {
        RenderTargetResource* resource = (RenderTargetResource*)params->m_Resource->m_Resource;
        if (!resource)
            return qeResource::RESULT_OK;
        qeGraphics::HContext context = qeRender::GetGraphicsContext((qeRender::HRenderContext)params->m_Context);
        if (resource->m_RenderTarget)
            RetireRenderTarget((qeRender::HRenderContext)params->m_Context, resource->m_RenderTarget);
        // Cleared so that DestroyRenderTargetResource skips the target, which the retirement now
        // owns and will delete later.
        resource->m_RenderTarget = 0;
        // The attachment records stop showing the target's textures here, before the retired
        // target is deleted.
        DestroyRenderTargetResource(context, params->m_Factory, resource);
        return qeResource::RESULT_OK;
    }

    // A replacement names no file: the attachments keep the names of the
    // path the resource was made at.
    Result ResRenderTargetRecreate(const qeResource::RecreateParams* params)
    {
        RenderTargetResource* resource = (RenderTargetResource*)params->m_Resource->m_Resource;
        const char* name = resource->m_Path;
        if (!CheckContext(params->m_Context, name))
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
        // The new target is built while the old one is still in place, so both exist for a while
        // and a refusal costs nothing but the new one.
        result = NewDeviceRenderTarget(context, name, desc, &target);
        qeYDF::FreeMessage(desc);
        if (result != qeResource::RESULT_OK)
            return result;   // the old render target stays

        // Attachments the old render target lacked are made first: a failure
        // leaves everything as it was.
        RenderTargetResource added;
        // A temporary holder for new attachments, used for its slots and hashes alone. Its
        // references move to the live record below, so it is not destroyed itself.
        memset((void*)&added, 0, sizeof(added));
        result = CreateMissingAttachments(context, params->m_Factory, target, name, color_count, depth_texture, resource, &added);
        if (result != qeResource::RESULT_OK)
        {
            // Deleted at once: the live record was not yet pointed at it, and the failed call has
            // already cleared the attachments that were.
            qeGraphics::DeleteRenderTarget(context, target);
            return result;
        }
        // The attachments both have show the new textures; the old render
        // target's go with it.
        for (uint32_t slot = 0; slot < SLOT_COUNT; ++slot)
        {
            // From here on nothing can fail. For example, going from two colour attachments to one
            // plus a depth texture repoints slot 0, releases slot 1, leaves 2 and 3 empty and
            // moves slot 4 over from `added`.
            TextureResource** texture = SlotTexture(resource, slot);
            if (!SlotUsed(slot, color_count, depth_texture))
            {
                ReleaseSlot(params->m_Factory, resource, slot);
            }
            else if (*texture)
            {
                // The record itself stays the same and only its contents change, so those holding
                // a reference to it see the new texture without fetching it again.
                ShowTargetTexture(context, *texture, target, SlotBufferType(slot));
            }
            else
            {
                *texture = *SlotTexture(&added, slot);
                *SlotPathHash(resource, slot) = *SlotPathHash(&added, slot);
            }
        }
        // Done after the loop, when no attachment slot shows the old target's textures any more,
        // and before the handle is overwritten.
        RetireRenderTarget((qeRender::HRenderContext)params->m_Context, resource->m_RenderTarget);
        resource->m_RenderTarget = target;
        return qeResource::RESULT_OK;
    }

    // Gives the caller a reference of its own to the first colour attachment, to be released when
    // done with, whether the record existed or was made here.
    Result AcquireRenderTargetColorTexture(qeResource::HFactory factory, RenderTargetResource* resource, TextureResource** out_texture)
    {
        *out_texture = 0;
        if (TextureResource* texture = resource->m_ColorAttachmentResources[0])
        {
            // The render target keeps its own reference, so the caller's needs a separate count.
            qeResource::IncRef(factory, texture);
            *out_texture = texture;
            return qeResource::RESULT_OK;
        }
        // Without a colour attachment now: the record the render target
        // takes up when a replacement gives it one, showing nothing till then.
        qeArray<uint8_t> bytes;
        if (!resource->m_Path || !EncodeEmptyImage(bytes))
            return qeResource::RESULT_OUT_OF_MEMORY;
        // Uses the name of slot 0, so a later replacement with a colour attachment finds this same
        // record by path, provided it is still held, and points it at the real texture. It is not
        // stored in the slot here, which would make that replacement treat the attachment as one
        // it already has.
        return GetAttachmentRecord(factory, resource->m_Path, bytes, 0, out_texture);
    }

    // ------------------------------------------------------------------ registration

    static Result RegisterRenderTargetType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // Registered under the extension, or else as the engine's "render" context.
        void* render_context = FindResourceTypeContext(context, type, "render");
        // The context is passed on even if null; CheckContext then refuses the individual loads.
        return qeResource::SetupType(context, type, render_context, ResRenderTargetPreload, ResRenderTargetCreate, 0,
                                     ResRenderTargetDestroy, ResRenderTargetRecreate);
    }

    void RegisterRenderTargetResourceType()
    {
        // Static so that repeated calls share one registration and its address stays valid after
        // this function returns.
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "render_targetc", RegisterRenderTargetType);
    }
}
