// OpenGL render targets: a framebuffer with up to four colour textures and
// depth and stencil as render buffers or textures, optionally multisampled
// (drawn into multisampled render buffers, resolved into the textures when
// the target is left) or a cube map drawn one face at a time.
//
// Attachment slots are indexed as RenderTargetAttachment (COLOR0..3, DEPTH,
// STENCIL, DEPTH_STENCIL); the BufferType bits select slots 0 to 5.
#include <graphics/opengl/graphics_opengl_private.h>

#include <inttypes.h>
#include <stdlib.h>

#include <qesdk/platform/window.h>
#include <qesdk/ylib/log.h>

namespace qeGraphics
{
    // The bits a render target understands. OpenGLNewRenderTarget masks its flags with this, so
    // later tests such as 1u << slot meet only known buffers.
    static const uint32_t ALL_BUFFER_TYPES = BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_COLOR1_BIT | BUFFER_TYPE_COLOR2_BIT |
                                             BUFFER_TYPE_COLOR3_BIT | BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT;

    // Tests whichever framebuffer is bound to GL_FRAMEBUFFER, so the caller binds first. An
    // incomplete one is reported and the caller carries on, unlike at creation, where
    // IsNewFramebufferComplete makes the target be refused.
    static void CheckFramebuffer(const char* operation)
    {
        GLenum status = g_GL.m_CheckFramebufferStatus(GL_FRAMEBUFFER);
        QE_GL_CHECK(operation);
        if (status != GL_FRAMEBUFFER_COMPLETE)
            LogFramebufferError((int32_t) status);
    }

    // Whether the bound framebuffer is complete; logs why not as a refusal
    // of the new target (the caller deletes it).
    static bool IsNewFramebufferComplete()
    {
        GLenum status = g_GL.m_CheckFramebufferStatus(GL_FRAMEBUFFER);
        QE_GL_CHECK("qeGraphics::OpenGLNewRenderTarget");
        if (status == GL_FRAMEBUFFER_COMPLETE)
            return true;
        const char* name = FramebufferStatusToString((int32_t) status);
        qeLogError("Render target refused: the device can not draw into its buffers (%s).", name ? name : "unknown status");
        return false;
    }

    // The handle's type is tested before the lookup because the stored pointer is cast without a
    // further check. Null means the handle is of another kind or names nothing. The callers hold
    // the asset container lock while they use the result.
    static OpenGLRenderTarget* GetRenderTarget(OpenGLContext* context, HRenderTarget handle)
    {
        if (GetAssetType(handle) != ASSET_TYPE_RENDER_TARGET)
            return 0;
        return (OpenGLRenderTarget*) LookupAsset(&context->m_BaseContext, handle);
    }

    // The GL name and type of a texture; 0 for a handle that names none.
    static GLuint GetTextureName(OpenGLContext* context, HTexture handle, TextureType* out_type)
    {
        // OpenGLSetRenderTarget and OpenGLSetRenderTargetSize already hold this lock when they get
        // here, so it must be one that the same thread can take again.
        AssetContainerLock lock(&context->m_BaseContext);
        OpenGLTexture* texture = GetAssetType(handle) == ASSET_TYPE_TEXTURE ? (OpenGLTexture*) LookupAsset(&context->m_BaseContext, handle) : 0;
        if (!texture || texture->m_Base.m_NumTextureIds == 0)
            return 0;
        // Written only on success; callers give the variable a default for the case where 0 is
        // returned.
        if (out_type)
            *out_type = texture->m_Base.m_Type;
        // Only the first GL texture of the asset is used, so a texture with several ids is
        // attached through its first one.
        return OpenGLGetGLName(context, texture->m_TextureIds[0]);
    }

    // Picks the handle by slot. The last return takes whatever is not colour, depth or stencil, so
    // a new slot kind would be taken for packed depth-stencil unless it gets a branch of its own.
    static HTexture GetAttachmentTexture(const OpenGLRenderTarget* rt, uint32_t slot)
    {
        if (slot < MAX_BUFFER_COLOR_ATTACHMENTS)
            return rt->m_Base.m_ColorAttachmentTextures[slot];
        if (slot == ATTACHMENT_DEPTH)
            return rt->m_Base.m_DepthAttachmentTexture;
        if (slot == ATTACHMENT_STENCIL)
            return rt->m_Base.m_StencilAttachmentTexture;
        return rt->m_Base.m_DepthStencilAttachmentTexture;
    }

    // The GL colour attachment points are consecutive, so slot 2 gives GL_COLOR_ATTACHMENT2. The
    // order of the tests must match GetAttachmentTexture, since both decode the same slot numbers.
    static GLenum GetAttachmentPoint(uint32_t slot)
    {
        if (slot < MAX_BUFFER_COLOR_ATTACHMENTS)
            return GL_COLOR_ATTACHMENT0 + slot;
        if (slot == ATTACHMENT_DEPTH)
            return GL_DEPTH_ATTACHMENT;
        if (slot == ATTACHMENT_STENCIL)
            return GL_STENCIL_ATTACHMENT;
        return GL_DEPTH_STENCIL_ATTACHMENT;
    }

    // Looks at what was asked for, not at how it is stored: both bits can be set while depth and
    // stencil live in two separate render buffers.
    static bool HasDepthAndStencil(const OpenGLRenderTarget* rt)
    {
        return (rt->m_BufferTypeFlags & BUFFER_TYPE_DEPTH_BIT) && (rt->m_BufferTypeFlags & BUFFER_TYPE_STENCIL_BIT);
    }

    // The framebuffer that holds the target's textures.
    static uint32_t TextureFramebuffer(const OpenGLRenderTarget* rt)
    {
        // A multisampled target has two framebuffers: m_RenderFramebuffer with the multisampled
        // render buffers that are drawn into, and m_ResolveFramebuffer with the textures. With one
        // sample there is only m_RenderFramebuffer, which then holds the textures itself.
        return rt->m_Base.m_SampleCount > 1 ? rt->m_ResolveFramebuffer : rt->m_RenderFramebuffer;
    }

    // Binds what m_CurrentRenderTarget names: its render framebuffer, or the window's.
    static void BindCurrentFramebuffer(OpenGLContext* context, const char* operation)
    {
        // The platform is asked for the window's framebuffer, since it is not 0 everywhere. It
        // also remains the choice when the current handle no longer names a target.
        GLuint name = qePlatform::GetDefaultFramebufferId(context->m_BaseContext.m_Window);
        if (context->m_CurrentRenderTarget)
        {
            AssetContainerLock lock(&context->m_BaseContext);
            OpenGLRenderTarget* current = GetRenderTarget(context, context->m_CurrentRenderTarget);
            if (current)
                name = OpenGLGetGLName(context, current->m_RenderFramebuffer);
        }
        g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, name);
        QE_GL_CHECK(operation);
    }

    // Each bit of the result has the value of the sample count it stands for, and bit 1, single
    // sampling, is always set. A GL_MAX_SAMPLES of 8 gives 1 + 2 + 4 + 8 = 15, and a limit of 6
    // gives 7.
    uint32_t GetSupportedSampleCountMask(OpenGLContext* context, TextureType type)
    {
        // Multisampling needs all of these entry points, for storage as well as for the resolve,
        // so one missing pointer rules it out. Cube maps are likewise offered a single sample
        // only.
        if (type == TEXTURE_TYPE_CUBE_MAP || !context->m_IsVersion3 || !g_GL.m_RenderbufferStorageMultisample ||
            !g_GL.m_BlitFramebuffer || !g_GL.m_ReadBuffer || !g_GL.m_DrawBuffers)
            return 1;
        int32_t max_samples = OpenGLGetInteger(GL_MAX_SAMPLES);
        uint32_t mask = 1;
        // The upper bound keeps the doubling from wrapping to zero, and the signed 64-bit
        // comparison makes a zero or negative limit end the loop at once.
        for (uint32_t samples = 2; samples <= 0x40000000u && (int64_t) samples <= max_samples; samples <<= 1)
            mask |= samples;
        return mask;
    }

    // ------------------------------------------------------------------
    // Attachments

    static void AttachTexture(OpenGLContext* context, OpenGLRenderTarget* rt, uint32_t slot, GLenum attachment_point)
    {
        // If the handle names no texture, type stays 2D and name is 0, and attaching name 0
        // empties the attachment point.
        TextureType type = TEXTURE_TYPE_2D;
        GLuint name = GetTextureName(context, GetAttachmentTexture(rt, slot), &type);
        // The six face targets are consecutive from positive X, so m_CurrentFace must be 0 to 5;
        // face 3 gives negative Y. A new target starts at face 0 because its record is zeroed.
        GLenum target = type == TEXTURE_TYPE_CUBE_MAP ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + rt->m_CurrentFace : GL_TEXTURE_2D;
        g_GL.m_FramebufferTexture2D(GL_FRAMEBUFFER, attachment_point, target, name, 0);
        QE_GL_CHECK("qeGraphics::AttachRenderTargetAttachment");
    }

    // Works on the framebuffer that is bound, which has to be the one that TextureFramebuffer
    // names. A slot without a kind is left alone.
    static void AttachRenderTargetAttachment(OpenGLContext* context, OpenGLRenderTarget* rt, uint32_t slot, GLenum attachment_point)
    {
        OpenGLRenderTargetAttachment& attachment = rt->m_Attachments[slot];
        if (attachment.m_Kind == ATTACHMENT_KIND_RENDER_BUFFER)
        {
            // A render buffer stays attached when its storage is replaced, so once is enough and a
            // resize skips the call. Textures take the other branch and are attached each time.
            if (attachment.m_Attached)
                return;
            g_GL.m_FramebufferRenderbuffer(GL_FRAMEBUFFER, attachment_point, GL_RENDERBUFFER, OpenGLGetGLName(context, attachment.m_RenderBuffer));
            QE_GL_CHECK("qeGraphics::AttachRenderTargetAttachment");
            attachment.m_Attached = 1;
        }
        else if (attachment.m_Kind == ATTACHMENT_KIND_TEXTURE)
        {
            AttachTexture(context, rt, slot, attachment_point);
        }
    }

    // Gives the slot's render buffer new storage at the size in its block, losing the old content.
    // The render buffer is left bound, and the caller unbinds it after attaching.
    static void StoreRenderBuffer(OpenGLContext* context, OpenGLRenderTarget* rt, uint32_t slot, GLenum format)
    {
        const TextureParams& block = rt->m_Base.m_BufferTextureParams[slot];
        g_GL.m_BindRenderbuffer(GL_RENDERBUFFER, OpenGLGetGLName(context, rt->m_Attachments[slot].m_RenderBuffer));
        QE_GL_CHECK("qeGraphics::ApplyRenderTargetAttachments");
        g_GL.m_RenderbufferStorage(GL_RENDERBUFFER, format, block.m_Width, block.m_Height);
        QE_GL_CHECK("qeGraphics::ApplyRenderTargetAttachments");
    }

    // (Re)allocates every attachment at its block's size and attaches it to
    // the bound framebuffer; render buffers are attached only the first time.
    static void ApplyRenderTargetAttachments(OpenGLContext* context, OpenGLRenderTarget* rt)
    {
        // Colour slots hold either a texture or nothing at this level; the multisampled colour
        // buffers are kept in m_MultisampleBuffers and are not touched here.
        for (uint32_t slot = 0; slot < MAX_BUFFER_COLOR_ATTACHMENTS; ++slot)
        {
            if (rt->m_Attachments[slot].m_Kind != ATTACHMENT_KIND_TEXTURE)
                continue;
            UploadTexture(context, rt->m_Base.m_ColorAttachmentTextures[slot], rt->m_Base.m_BufferTextureParams[slot]);
            AttachRenderTargetAttachment(context, rt, slot, GL_COLOR_ATTACHMENT0 + slot);
        }

        // Depth and stencil are stored either together in this slot or apart in their own two
        // slots. OpenGLNewRenderTarget never fills both forms, so the branches below exclude each
        // other.
        OpenGLRenderTargetAttachment& depth_stencil = rt->m_Attachments[ATTACHMENT_DEPTH_STENCIL];
        if (depth_stencil.m_Kind == ATTACHMENT_KIND_TEXTURE)
        {
            // The packed texture is allocated right here with a null data pointer, which gives
            // storage without content, and does not pass through UploadTexture as the other
            // textures do.
            const TextureParams& block = rt->m_Base.m_BufferTextureParams[ATTACHMENT_DEPTH_STENCIL];
            TextureType type = TEXTURE_TYPE_2D;
            GLuint name = GetTextureName(context, rt->m_Base.m_DepthStencilAttachmentTexture, &type);
            GLenum target = type == TEXTURE_TYPE_CUBE_MAP ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
            g_GL.m_BindTexture(target, name);
            QE_GL_CHECK("qeGraphics::ApplyRenderTargetAttachments");
            // Every face of a cube map needs storage of the same size before any of them can be
            // drawn into, so all six are allocated although only one is attached at a time.
            uint32_t faces = type == TEXTURE_TYPE_CUBE_MAP ? 6 : 1;
            for (uint32_t face = 0; face < faces; ++face)
            {
                GLenum face_target = type == TEXTURE_TYPE_CUBE_MAP ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : GL_TEXTURE_2D;
                g_GL.m_TexImage2D(face_target, 0, GL_DEPTH24_STENCIL8, block.m_Width, block.m_Height, 0, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 0);
                QE_GL_CHECK("qeGraphics::ApplyRenderTargetAttachments");
            }
            g_GL.m_BindTexture(target, 0);
            QE_GL_CHECK("qeGraphics::ApplyRenderTargetAttachments");
            AttachRenderTargetAttachment(context, rt, ATTACHMENT_DEPTH_STENCIL, GL_DEPTH_STENCIL_ATTACHMENT);
        }
        else if (depth_stencil.m_Kind == ATTACHMENT_KIND_RENDER_BUFFER)
        {
            StoreRenderBuffer(context, rt, ATTACHMENT_DEPTH_STENCIL, GL_DEPTH_STENCIL);
            AttachRenderTargetAttachment(context, rt, ATTACHMENT_DEPTH_STENCIL, GL_DEPTH_STENCIL_ATTACHMENT);
            g_GL.m_BindRenderbuffer(GL_RENDERBUFFER, 0);
            QE_GL_CHECK("qeGraphics::ApplyRenderTargetAttachments");
        }
        else
        {
            // Either slot may be empty here: a target with depth alone fills just the first, and
            // one with colour alone fills neither.
            static const uint32_t SLOTS[] = { ATTACHMENT_DEPTH, ATTACHMENT_STENCIL };
            for (uint32_t slot : SLOTS)
            {
                OpenGLRenderTargetAttachment& attachment = rt->m_Attachments[slot];
                if (attachment.m_Kind == ATTACHMENT_KIND_RENDER_BUFFER)
                {
                    // Depth uses the format that GetOpenGLDepthFormat picks for this context,
                    // while stencil is fixed at eight bits.
                    StoreRenderBuffer(context, rt, slot, slot == ATTACHMENT_DEPTH ? GetOpenGLDepthFormat(context) : GL_STENCIL_INDEX8);
                    AttachRenderTargetAttachment(context, rt, slot, GetAttachmentPoint(slot));
                    g_GL.m_BindRenderbuffer(GL_RENDERBUFFER, 0);
                    QE_GL_CHECK("qeGraphics::ApplyRenderTargetAttachments");
                }
                else if (attachment.m_Kind == ATTACHMENT_KIND_TEXTURE)
                {
                    UploadTexture(context, GetAttachmentTexture(rt, slot), rt->m_Base.m_BufferTextureParams[slot]);
                    AttachRenderTargetAttachment(context, rt, slot, GetAttachmentPoint(slot));
                }
            }
        }
    }

    // ------------------------------------------------------------------
    // Multisampling

    static GLenum GetMultisampleColorFormat(OpenGLContext* context, TextureFormat format)
    {
        // Multisampled render buffers need a sized format that can be drawn into, so the formats
        // that textures may give unsized are mapped by hand. Luminance becomes the single-channel
        // GL_R8, and luminance with alpha becomes GL_RG8.
        switch (format)
        {
        case TEXTURE_FORMAT_LUMINANCE:       return GL_R8;
        case TEXTURE_FORMAT_LUMINANCE_ALPHA: return GL_RG8;
        case TEXTURE_FORMAT_RGB:             return GL_RGB8;
        case TEXTURE_FORMAT_RGBA:
        case TEXTURE_FORMAT_BGRA8U:          return GL_RGBA8;
        case TEXTURE_FORMAT_RGB_16BPP:       return GL_RGB565;
        case TEXTURE_FORMAT_RGBA_16BPP:      return GL_RGBA4;
        default: break;
        }
        // Other formats use the texture's own internal format. The pixel format and type are
        // filled in only because the function wants them, as a render buffer receives no pixel
        // data.
        GLenum internal_format = GL_RGBA8;
        GLenum pixel_format = 0;
        GLenum pixel_type = GL_UNSIGNED_BYTE;
        GetOpenGLTextureFormat(context, format, &internal_format, &pixel_format, &pixel_type);
        return internal_format;
    }

    // Calls `store` (slot, storage format, attachment points) for every
    // multisampled buffer the target has.
    template <typename Store>
    static void ForEachMultisampleBuffer(OpenGLContext* context, OpenGLRenderTarget* rt, Store store)
    {
        // Creation, resizing and deletion all walk the buffers through here, so they agree on
        // which slots of m_MultisampleBuffers are in use. That holds as long as m_BufferTypeFlags
        // and m_PackedDepthStencilSupport stay the same during the target's life.
        for (uint32_t slot = 0; slot < MAX_BUFFER_COLOR_ATTACHMENTS; ++slot)
        {
            if (rt->m_BufferTypeFlags & (1u << slot))
                store(slot, GetMultisampleColorFormat(context, rt->m_Base.m_BufferTextureParams[slot].m_Format), GL_COLOR_ATTACHMENT0 + slot, (GLenum) 0);
        }
        if (HasDepthAndStencil(rt) && context->m_PackedDepthStencilSupport)
        {
            // One buffer serves both purposes and is passed with two attachment points. Returning
            // here keeps the code below from asking for separate depth and stencil buffers as
            // well.
            store((uint32_t) ATTACHMENT_DEPTH_STENCIL, (GLenum) GL_DEPTH_STENCIL, (GLenum) GL_DEPTH_ATTACHMENT, (GLenum) GL_STENCIL_ATTACHMENT);
            return;
        }
        if (rt->m_BufferTypeFlags & BUFFER_TYPE_DEPTH_BIT)
            store((uint32_t) ATTACHMENT_DEPTH, GetOpenGLDepthFormat(context), (GLenum) GL_DEPTH_ATTACHMENT, (GLenum) 0);
        if (rt->m_BufferTypeFlags & BUFFER_TYPE_STENCIL_BIT)
            store((uint32_t) ATTACHMENT_STENCIL, (GLenum) GL_STENCIL_INDEX8, (GLenum) GL_STENCIL_ATTACHMENT, (GLenum) 0);
    }

    // Shared by creation and resizing, with the operation name telling the two apart in the error
    // check. The render buffer remains bound, and both callers unbind once after their last
    // buffer.
    static void StoreMultisampleBuffer(OpenGLContext* context, OpenGLRenderTarget* rt, uint32_t slot, GLenum format, const char* operation)
    {
        const TextureParams& block = rt->m_Base.m_BufferTextureParams[slot];
        g_GL.m_BindRenderbuffer(GL_RENDERBUFFER, OpenGLGetGLName(context, rt->m_MultisampleBuffers[slot]));
        QE_GL_CHECK(operation);
        g_GL.m_RenderbufferStorageMultisample(GL_RENDERBUFFER, (GLsizei) rt->m_Base.m_SampleCount, format, block.m_Width, block.m_Height);
        QE_GL_CHECK(operation);
    }

    // Expects the target's m_RenderFramebuffer to be bound, since every new buffer is attached to
    // the bound framebuffer. The sample count and the blocks must be final by then, because they
    // set the storage.
    static void CreateMultisampleRenderTargetAttachments(OpenGLContext* context, OpenGLRenderTarget* rt)
    {
        ForEachMultisampleBuffer(context, rt, [context, rt](uint32_t slot, GLenum format, GLenum point, GLenum second_point) {
            GLuint name = 0;
            g_GL.m_GenRenderbuffers(1, &name);
            QE_GL_CHECK("qeGraphics::CreateMultisampleRenderbuffer");
            // The registered index is stored before StoreMultisampleBuffer runs, which finds the
            // buffer through this slot.
            rt->m_MultisampleBuffers[slot] = OpenGLRegisterGLName(context, name);
            StoreMultisampleBuffer(context, rt, slot, format, "qeGraphics::CreateMultisampleRenderbuffer");
            g_GL.m_FramebufferRenderbuffer(GL_FRAMEBUFFER, point, GL_RENDERBUFFER, name);
            QE_GL_CHECK("qeGraphics::CreateMultisampleRenderTargetAttachments");
            // Set only for packed depth-stencil, where the same buffer is attached a second time
            // at the stencil point.
            if (second_point)
            {
                g_GL.m_FramebufferRenderbuffer(GL_FRAMEBUFFER, second_point, GL_RENDERBUFFER, name);
                QE_GL_CHECK("qeGraphics::CreateMultisampleRenderTargetAttachments");
            }
        });
        g_GL.m_BindRenderbuffer(GL_RENDERBUFFER, 0);
        QE_GL_CHECK("qeGraphics::CreateMultisampleRenderTargetAttachments");
    }

    // Copies the colour samples into the textures so that these can be sampled. Null and
    // single-sampled targets return at once, so OpenGLSetRenderTarget can pass on the result of
    // its lookup unchecked. Depth and stencil are not copied.
    void ResolveMultisampleRenderTarget(OpenGLContext* context, OpenGLRenderTarget* rt)
    {
        if (!rt || rt->m_Base.m_SampleCount <= 1)
            return;
        // Read and draw are bound apart: samples come from the render framebuffer and land in the
        // one with the textures.
        g_GL.m_BindFramebuffer(GL_READ_FRAMEBUFFER, OpenGLGetGLName(context, rt->m_RenderFramebuffer));
        QE_GL_CHECK("qeGraphics::ResolveMultisampleRenderTarget");
        g_GL.m_BindFramebuffer(GL_DRAW_FRAMEBUFFER, OpenGLGetGLName(context, rt->m_ResolveFramebuffer));
        QE_GL_CHECK("qeGraphics::ResolveMultisampleRenderTarget");
        for (uint32_t slot = 0; slot < MAX_BUFFER_COLOR_ATTACHMENTS; ++slot)
        {
            if (!(rt->m_BufferTypeFlags & (1u << slot)))
                continue;
            // Each pass pairs a colour buffer with the texture at the same attachment point,
            // because a colour blit reads from one selected buffer only.
            GLenum attachment = GL_COLOR_ATTACHMENT0 + slot;
            const TextureParams& block = rt->m_Base.m_BufferTextureParams[slot];
            g_GL.m_ReadBuffer(attachment);
            QE_GL_CHECK("qeGraphics::ResolveMultisampleRenderTarget");
            g_GL.m_DrawBuffers(1, &attachment);
            QE_GL_CHECK("qeGraphics::ResolveMultisampleRenderTarget");
            // Source and destination rectangles are equal, as a multisampled blit does not scale;
            // with equal sizes the filter makes no difference.
            g_GL.m_BlitFramebuffer(0, 0, block.m_Width, block.m_Height, 0, 0, block.m_Width, block.m_Height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            QE_GL_CHECK("qeGraphics::ResolveMultisampleRenderTarget");
        }
        // Joins the read and draw bindings again on the framebuffer being left, so the discard
        // that follows in OpenGLSetRenderTarget applies to the multisampled buffers and not to the
        // resolved textures.
        g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, OpenGLGetGLName(context, rt->m_RenderFramebuffer));
        QE_GL_CHECK("qeGraphics::ResolveMultisampleRenderTarget");
    }

    // ------------------------------------------------------------------
    // Deletion

    static void DeleteFramebuffer(OpenGLContext* context, uint32_t index)
    {
        // The index refers to the context's table of GL names. The name is read and deleted first
        // and the index released last, since a released index may be handed out again.
        GLuint name = OpenGLGetGLName(context, index);
        g_GL.m_DeleteFramebuffers(1, &name);
        QE_GL_CHECK("qeGraphics::OpenGLDeleteRenderTarget");
        OpenGLReleaseGLName(context, index);
    }

    static void DeleteRenderBuffer(OpenGLContext* context, uint32_t index)
    {
        GLuint name = OpenGLGetGLName(context, index);
        g_GL.m_DeleteRenderbuffers(1, &name);
        QE_GL_CHECK("qeGraphics::OpenGLDeleteRenderTarget");
        OpenGLReleaseGLName(context, index);
    }

    // Every GL object and texture of the target; the record stays.
    static void DestroyRenderTarget(OpenGLContext* context, OpenGLRenderTarget* rt)
    {
        // m_RenderFramebuffer must be set by now. A target refused during creation is arranged to
        // meet this before it gets here.
        DeleteFramebuffer(context, rt->m_RenderFramebuffer);
        // The sample count alone decides whether a resolve framebuffer and multisampled buffers
        // exist, so it must describe what was really created.
        if (rt->m_Base.m_SampleCount > 1)
        {
            DeleteFramebuffer(context, rt->m_ResolveFramebuffer);
            ForEachMultisampleBuffer(context, rt, [context, rt](uint32_t slot, GLenum, GLenum, GLenum) {
                DeleteRenderBuffer(context, rt->m_MultisampleBuffers[slot]);
            });
        }
        // Goes by the kind recorded for each slot, so packed and separate depth-stencil need no
        // special case and unused slots are passed over.
        for (uint32_t slot = 0; slot < ATTACHMENT_BLOCK_COUNT; ++slot)
        {
            // The textures belong to the target and are deleted with it, so a texture handle taken
            // from the target is dead afterwards.
            const OpenGLRenderTargetAttachment& attachment = rt->m_Attachments[slot];
            if (attachment.m_Kind == ATTACHMENT_KIND_RENDER_BUFFER)
                DeleteRenderBuffer(context, attachment.m_RenderBuffer);
            else if (attachment.m_Kind == ATTACHMENT_KIND_TEXTURE)
                OpenGLDeleteTexture((HContext) context, GetAttachmentTexture(rt, slot));
        }
    }

    // ------------------------------------------------------------------
    // Creation

    static uint32_t NewRenderBuffer(OpenGLContext* context)
    {
        // Only the name is made here; storage follows in ApplyRenderTargetAttachments once the
        // blocks are filled in.
        GLuint name = 0;
        g_GL.m_GenRenderbuffers(1, &name);
        QE_GL_CHECK("qeGraphics::CreateRenderTargetAttachment");
        return OpenGLRegisterGLName(context, name);
    }

    static uint32_t NewFramebuffer(OpenGLContext* context)
    {
        GLuint name = 0;
        g_GL.m_GenFramebuffers(1, &name);
        QE_GL_CHECK("qeGraphics::OpenGLNewRenderTarget");
        return OpenGLRegisterGLName(context, name);
    }

    // Builds the record, creates the textures and buffers that the flags ask for, attaches them
    // and checks the result before a handle is given out. It returns 0 when no known buffer is
    // requested, when a framebuffer is incomplete or when the asset can not be stored. The
    // previous framebuffer binding is restored in the last two cases too.
    HRenderTarget OpenGLNewRenderTarget(HContext _context, uint32_t buffer_type_flags, const RenderTargetCreationParams& params)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        // Unknown bits go first, so flags made up of nothing else are caught by the empty test
        // below.
        buffer_type_flags &= ALL_BUFFER_TYPES;
        // A framebuffer without attachments is never complete.
        if (buffer_type_flags == 0)
        {
            qeLogError("A render target needs at least one colour, depth or stencil buffer.");
            return 0;
        }
        bool want_depth = (buffer_type_flags & BUFFER_TYPE_DEPTH_BIT) != 0;
        bool want_stencil = (buffer_type_flags & BUFFER_TYPE_STENCIL_BIT) != 0;

        if (params.m_StencilTexture)
            qeLogWarning("Stencil textures are not supported on the OpenGL adapter, defaulting to render buffer.");
        // Depth and stencil used together share one kind of storage, and m_DepthTexture chooses
        // it. With a depth texture and a stencil buffer requested, both end up in one packed
        // texture.
        if (want_depth && want_stencil && params.m_DepthTexture != params.m_StencilTexture)
        {
            qeLogWarning("Creating a RenderTarget with different backing storage (depth: %s != stencil: %s), defaulting to the depth buffer type for both.",
                         params.m_DepthTexture ? "texture" : "buffer", params.m_StencilTexture ? "texture" : "buffer");
        }

        // The zeroed record is relied on below: face 0 is current, no attachment is marked as
        // attached, and the colour count starts at 0.
        OpenGLRenderTarget* rt = (OpenGLRenderTarget*) calloc(1, sizeof(OpenGLRenderTarget));
        rt->m_BufferTypeFlags = buffer_type_flags;
        TextureParams* blocks = rt->m_Base.m_BufferTextureParams;
        for (uint32_t i = 0; i < MAX_BUFFER_COLOR_ATTACHMENTS; ++i)
            blocks[i] = params.m_ColorBufferParams[i];
        blocks[ATTACHMENT_DEPTH] = params.m_DepthBufferParams;
        blocks[ATTACHMENT_STENCIL] = params.m_StencilBufferParams;
        // The packed slot follows the depth parameters when depth is wanted, so a different
        // stencil size has no effect on a packed buffer.
        blocks[ATTACHMENT_DEPTH_STENCIL] = want_depth ? params.m_DepthBufferParams : params.m_StencilBufferParams;
        uint32_t mask = GetSupportedSampleCountMask(context, params.m_TextureType);
        // The requested count is matched against the mask, so the value kept here may differ from
        // params.m_SampleCount. Everything below has to use the stored one.
        rt->m_Base.m_SampleCount = GetSupportedSampleCount(params.m_SampleCount, mask, "OpenGL");
        rt->m_Base.m_TextureType = params.m_TextureType;
        bool multisampled = rt->m_Base.m_SampleCount > 1;

        // The first framebuffer always receives the textures. It becomes the resolve framebuffer
        // when multisampled, and otherwise the one drawn into.
        uint32_t first_framebuffer = NewFramebuffer(context);
        if (multisampled)
            rt->m_ResolveFramebuffer = first_framebuffer;
        else
            rt->m_RenderFramebuffer = first_framebuffer;
        // Must stay bound until the completeness check, because the attachment code and
        // glDrawBuffers act on the bound framebuffer.
        g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, OpenGLGetGLName(context, first_framebuffer));
        QE_GL_CHECK("qeGraphics::OpenGLNewRenderTarget");

        for (uint32_t slot = 0; slot < MAX_BUFFER_COLOR_ATTACHMENTS; ++slot)
        {
            if (!(buffer_type_flags & (1u << slot)))
                continue;
            // Colour is backed by a texture even when multisampled, since the texture is then the
            // destination of the resolve.
            rt->m_Attachments[slot].m_Kind = ATTACHMENT_KIND_TEXTURE;
            rt->m_Base.m_ColorAttachmentTextures[slot] = OpenGLNewTexture(_context, params.m_ColorBufferCreationParams[slot]);
            // The target owns no pixel data: every reallocation is empty.
            blocks[slot].m_Data = 0;
            blocks[slot].m_DataSize = 0;
            // Counts the textures, not the highest slot: COLOR0 with COLOR2 gives 2.
            // OpenGLSetRenderTarget uses it to decide whether a draw buffer list is needed.
            rt->m_ColorAttachmentCount++;
        }

        if (want_depth && want_stencil)
        {
            if (params.m_DepthTexture)
            {
                rt->m_Attachments[ATTACHMENT_DEPTH_STENCIL].m_Kind = ATTACHMENT_KIND_TEXTURE;
                // The data pointer of this block needs no clearing, because the packed texture is
                // allocated with a null pointer in ApplyRenderTargetAttachments.
                rt->m_Base.m_DepthStencilAttachmentTexture = OpenGLNewTexture(_context, params.m_DepthBufferCreationParams);
            }
            else if (context->m_PackedDepthStencilSupport)
            {
                rt->m_Attachments[ATTACHMENT_DEPTH_STENCIL].m_Kind = ATTACHMENT_KIND_RENDER_BUFFER;
                rt->m_Attachments[ATTACHMENT_DEPTH_STENCIL].m_RenderBuffer = NewRenderBuffer(context);
            }
            else
            {
                // Without packed support each gets a buffer of its own, and
                // ForEachMultisampleBuffer makes the same split for the multisampled ones.
                rt->m_Attachments[ATTACHMENT_DEPTH].m_Kind = ATTACHMENT_KIND_RENDER_BUFFER;
                rt->m_Attachments[ATTACHMENT_DEPTH].m_RenderBuffer = NewRenderBuffer(context);
                rt->m_Attachments[ATTACHMENT_STENCIL].m_Kind = ATTACHMENT_KIND_RENDER_BUFFER;
                rt->m_Attachments[ATTACHMENT_STENCIL].m_RenderBuffer = NewRenderBuffer(context);
            }
        }
        else if (want_depth)
        {
            if (params.m_DepthTexture)
            {
                rt->m_Attachments[ATTACHMENT_DEPTH].m_Kind = ATTACHMENT_KIND_TEXTURE;
                rt->m_Base.m_DepthAttachmentTexture = OpenGLNewTexture(_context, params.m_DepthBufferCreationParams);
                // A depth texture on its own goes through UploadTexture with this block, so the
                // data is cleared as it is for colour.
                blocks[ATTACHMENT_DEPTH].m_Data = 0;
                blocks[ATTACHMENT_DEPTH].m_DataSize = 0;
            }
            else
            {
                rt->m_Attachments[ATTACHMENT_DEPTH].m_Kind = ATTACHMENT_KIND_RENDER_BUFFER;
                rt->m_Attachments[ATTACHMENT_DEPTH].m_RenderBuffer = NewRenderBuffer(context);
            }
        }
        else if (want_stencil)
        {
            // Stencil alone is put in a render buffer whatever m_StencilTexture says, in line with
            // the warning above.
            rt->m_Attachments[ATTACHMENT_STENCIL].m_Kind = ATTACHMENT_KIND_RENDER_BUFFER;
            rt->m_Attachments[ATTACHMENT_STENCIL].m_RenderBuffer = NewRenderBuffer(context);
        }

        ApplyRenderTargetAttachments(context, rt);
        // With no colour attachment, drawing and reading colour are switched off. Otherwise the
        // default selection of colour attachment 0 would name a missing image, which some GL
        // versions count as incomplete.
        if (rt->m_ColorAttachmentCount == 0)
        {
            GLenum none = GL_NONE;
            g_GL.m_DrawBuffers(1, &none);
            QE_GL_CHECK("qeGraphics::OpenGLNewRenderTarget");
            if (g_GL.m_ReadBuffer)
            {
                g_GL.m_ReadBuffer(GL_NONE);
                QE_GL_CHECK("qeGraphics::OpenGLNewRenderTarget");
            }
        }
        // A target the device can not draw into is refused whole, as the
        // front refuses sizes and formats it knows no device takes: nothing
        // may bind an incomplete framebuffer later.
        bool complete = IsNewFramebufferComplete();
        if (!complete && multisampled)
        {
            // Refused before its multisampled buffers were made: it goes as
            // the single framebuffer it has.
            rt->m_RenderFramebuffer = rt->m_ResolveFramebuffer;
            // Makes DestroyRenderTarget treat the target as single-sampled. With the old count it
            // would delete the same framebuffer twice and go through multisampled buffers that
            // were never created.
            rt->m_Base.m_SampleCount = 1;
        }
        else if (multisampled)
        {
            // The second framebuffer is made only after the one with the textures has passed, and
            // then gets its own check, since the device may accept one and not the other.
            rt->m_RenderFramebuffer = NewFramebuffer(context);
            g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, OpenGLGetGLName(context, rt->m_RenderFramebuffer));
            QE_GL_CHECK("qeGraphics::OpenGLNewRenderTarget");
            CreateMultisampleRenderTargetAttachments(context, rt);
            complete = IsNewFramebufferComplete();
        }

        // A handle exists only for a complete target. From then on the record belongs to the asset
        // container's user and is freed in OpenGLDeleteRenderTarget.
        HRenderTarget handle = complete ? StoreAsset(&context->m_BaseContext, rt, ASSET_TYPE_RENDER_TARGET) : 0;
        if (!handle)
        {
            // Refused, or the container is full (logged): the GL objects go
            // with the record.
            DestroyRenderTarget(context, rt);
            free(rt);
        }
        // Whatever was bound before stays bound: a target made while another
        // is bound must not send the next draws to the window.
        BindCurrentFramebuffer(context, "qeGraphics::OpenGLNewRenderTarget");
        return handle;
    }

    // ------------------------------------------------------------------
    // Binding

    static void AttachCubeFace(OpenGLContext* context, OpenGLRenderTarget* rt, uint32_t face)
    {
        // Stored in the record as well, so a later resize attaches the textures again at the same
        // face.
        rt->m_CurrentFace = face;
        for (uint32_t slot = 0; slot < MAX_BUFFER_COLOR_ATTACHMENTS; ++slot)
        {
            // Only textures have faces. Depth or stencil in a render buffer stays attached and is
            // shared by all six, so its content carries over from face to face unless it is
            // cleared.
            if (rt->m_Attachments[slot].m_Kind == ATTACHMENT_KIND_TEXTURE)
                AttachTexture(context, rt, slot, GL_COLOR_ATTACHMENT0 + slot);
        }
        // A packed texture covers both points, so the separate slots are looked at only when there
        // is none.
        if (rt->m_Attachments[ATTACHMENT_DEPTH_STENCIL].m_Kind == ATTACHMENT_KIND_TEXTURE)
        {
            AttachTexture(context, rt, ATTACHMENT_DEPTH_STENCIL, GL_DEPTH_STENCIL_ATTACHMENT);
        }
        else
        {
            if (rt->m_Attachments[ATTACHMENT_DEPTH].m_Kind == ATTACHMENT_KIND_TEXTURE)
                AttachTexture(context, rt, ATTACHMENT_DEPTH, GL_DEPTH_ATTACHMENT);
            if (rt->m_Attachments[ATTACHMENT_STENCIL].m_Kind == ATTACHMENT_KIND_TEXTURE)
                AttachTexture(context, rt, ATTACHMENT_STENCIL, GL_STENCIL_ATTACHMENT);
        }
    }

    // Leaves the current target and enters the one given, with 0 meaning the window. The order
    // matters: resolve the old target, discard what it no longer needs, then attach the cube face
    // and bind the new one.
    void OpenGLSetRenderTarget(HContext _context, HRenderTarget handle, RenderTargetOptions options)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        AssetContainerLock lock(&context->m_BaseContext);

        // Has to come before the discard, which may throw away the very samples that the resolve
        // reads, and before the new binding replaces m_CurrentRenderTarget.
        if (context->m_CurrentRenderTarget)
            ResolveMultisampleRenderTarget(context, GetRenderTarget(context, context->m_CurrentRenderTarget));

        if (g_GL.m_DiscardFramebuffer)
        {
            // These bits were stored by the previous call and describe the target being left, not
            // the one in options. A target entered with its depth marked transient therefore has
            // the depth dropped at the next switch.
            uint32_t bits = context->m_RenderTargetDiscardBits;
            if (bits)
            {
                // GL names the buffers differently for the two cases: attachment points for a
                // framebuffer object, and GL_COLOR, GL_DEPTH and GL_STENCIL for the window's.
                bool target = context->m_RenderTargetBound != 0;
                // Three entries are enough, as only COLOR0, depth and stencil can be added;
                // transient bits for the other colour buffers have no effect here.
                GLenum attachments[3];
                GLsizei count = 0;
                if (bits & BUFFER_TYPE_COLOR0_BIT)
                    attachments[count++] = target ? GL_COLOR_ATTACHMENT0 : GL_COLOR;
                // Depth and stencil share one buffer with packed depth-stencil:
                // neither can be dropped alone.
                if (!context->m_PackedDepthStencilSupport)
                {
                    if (bits & BUFFER_TYPE_DEPTH_BIT)
                        attachments[count++] = target ? GL_DEPTH_ATTACHMENT : GL_DEPTH;
                    if (bits & BUFFER_TYPE_STENCIL_BIT)
                        attachments[count++] = target ? GL_STENCIL_ATTACHMENT : GL_STENCIL;
                }
                if (count)
                {
                    g_GL.m_DiscardFramebuffer(GL_FRAMEBUFFER, count, attachments);
                    QE_GL_CHECK("qeGraphics::OpenGLSetRenderTarget");
                }
            }
            // Kept for the next call, when the target entered now is the one being left.
            context->m_RenderTargetDiscardBits = options.m_TransientBufferTypes;
            context->m_RenderTargetBound = handle != 0;
        }

        OpenGLRenderTarget* rt = handle ? GetRenderTarget(context, handle) : 0;
        if (handle && !rt)
        {
            // Returns before anything is bound, so m_CurrentRenderTarget and the bound framebuffer
            // stay as they were.
            qeLogError("SetRenderTarget: handle 0x%016" PRIx64 " names no render target.", handle);
            return;
        }
        // The face is attached on every switch, even to the same target, which is how a caller
        // moves from one face to the next.
        if (rt && rt->m_Base.m_TextureType == TEXTURE_TYPE_CUBE_MAP)
        {
            // Attaching changes the bound framebuffer, so the one holding the textures must be
            // bound before the face is chosen.
            g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, OpenGLGetGLName(context, TextureFramebuffer(rt)));
            QE_GL_CHECK("qeGraphics::OpenGLSetRenderTarget");
            AttachCubeFace(context, rt, (uint32_t) options.m_Face);
            CheckFramebuffer("qeGraphics::OpenGLSetRenderTarget");
        }

        GLuint framebuffer = rt ? OpenGLGetGLName(context, rt->m_RenderFramebuffer) : qePlatform::GetDefaultFramebufferId(context->m_BaseContext.m_Window);
        g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        QE_GL_CHECK("qeGraphics::OpenGLSetRenderTarget");
        // Updated only after the new framebuffer is bound; BindCurrentFramebuffer later uses it to
        // restore this binding.
        context->m_CurrentRenderTarget = handle;

        // The draw buffer list is part of the framebuffer's state, so it is set with the target
        // bound. Targets with one colour texture keep the selection they have.
        if (rt && rt->m_ColorAttachmentCount > 1 && g_GL.m_DrawBuffers)
        {
            // Every present colour texture at its own attachment, absent ones
            // GL_NONE, so COLOR0 and COLOR2 without COLOR1 still both draw.
            GLenum buffers[MAX_BUFFER_COLOR_ATTACHMENTS];
            // One past the highest slot in use, not the number of textures. COLOR0 and COLOR2 give
            // {attachment 0, none, attachment 2, none} with a count of 3, so that shader output 2
            // reaches COLOR2.
            GLsizei count = 0;
            for (uint32_t slot = 0; slot < MAX_BUFFER_COLOR_ATTACHMENTS; ++slot)
            {
                bool present = rt->m_Attachments[slot].m_Kind == ATTACHMENT_KIND_TEXTURE;
                buffers[slot] = present ? GL_COLOR_ATTACHMENT0 + slot : GL_NONE;
                if (present)
                    count = (GLsizei) slot + 1;
            }
            g_GL.m_DrawBuffers(count, buffers);
            QE_GL_CHECK("qeGraphics::OpenGLSetRenderTarget");
        }
        if (rt)
            CheckFramebuffer("qeGraphics::OpenGLSetRenderTarget");
    }

    // ------------------------------------------------------------------
    // Size

    void OpenGLSetRenderTargetSize(HContext _context, HRenderTarget handle, uint32_t width, uint32_t height)
    {
        // Gives all attachments new storage at one size while the handle, the textures' handles
        // and the framebuffers stay the same. The old contents are lost, and an unknown handle is
        // ignored without a message.
        OpenGLContext* context = (OpenGLContext*) _context;
        AssetContainerLock lock(&context->m_BaseContext);
        OpenGLRenderTarget* rt = GetRenderTarget(context, handle);
        if (!rt)
            return;
        // Checked before anything is changed, so a refused size leaves the target usable at its
        // old one.
        if (width > context->m_MaxTextureSize || height > context->m_MaxTextureSize || width == 0 || height == 0)
        {
            qeLogError("Render target size %u x %u is outside 1 to %u.", width, height, context->m_MaxTextureSize);
            return;
        }
        // Every block is updated, used or not, so buffers that started with different sizes are
        // equal from here on.
        for (uint32_t slot = 0; slot < ATTACHMENT_BLOCK_COUNT; ++slot)
        {
            // The blocks keep 16 bits, so the limit tested above must not exceed 65535; a width of
            // 70000 would be stored as 4464.
            rt->m_Base.m_BufferTextureParams[slot].m_Width = (uint16_t) width;
            rt->m_Base.m_BufferTextureParams[slot].m_Height = (uint16_t) height;
        }

        // The textures hang on this framebuffer, and ApplyRenderTargetAttachments attaches them
        // again to whatever is bound.
        g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, OpenGLGetGLName(context, TextureFramebuffer(rt)));
        QE_GL_CHECK("qeGraphics::OpenGLSetRenderTargetSize");
        ApplyRenderTargetAttachments(context, rt);
        CheckFramebuffer("qeGraphics::OpenGLSetRenderTargetSize");

        if (rt->m_Base.m_SampleCount > 1)
        {
            // The multisampled buffers must follow the textures to the new size, because the
            // resolve uses one rectangle for both.
            g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, OpenGLGetGLName(context, rt->m_RenderFramebuffer));
            QE_GL_CHECK("qeGraphics::OpenGLSetRenderTargetSize");
            // Only the storage is replaced. The buffers stay attached to the render framebuffer,
            // so the attachment points are ignored here.
            ForEachMultisampleBuffer(context, rt, [context, rt](uint32_t slot, GLenum format, GLenum, GLenum) {
                StoreMultisampleBuffer(context, rt, slot, format, "qeGraphics::OpenGLSetRenderTargetSize");
            });
            g_GL.m_BindRenderbuffer(GL_RENDERBUFFER, 0);
            QE_GL_CHECK("qeGraphics::OpenGLSetRenderTargetSize");
            CheckFramebuffer("qeGraphics::OpenGLSetRenderTargetSize");
        }
        // The target just resized need not be the current one, so the binding goes back to what
        // m_CurrentRenderTarget names and later draws land where they did before.
        BindCurrentFramebuffer(context, "qeGraphics::OpenGLSetRenderTargetSize");
    }

    // ------------------------------------------------------------------
    // Deletion

    void OpenGLDeleteRenderTarget(HContext _context, HRenderTarget handle)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        AssetContainerLock lock(&context->m_BaseContext);
        OpenGLRenderTarget* rt = GetRenderTarget(context, handle);
        if (!rt)
            return;

        // The GL objects go first, while the record that lists them is intact. The handle is
        // released next, and the memory is freed last because neither of the earlier steps frees
        // it.
        DestroyRenderTarget(context, rt);
        ReleaseAsset(&context->m_BaseContext, handle);
        // Without this, the next switch or resize would look up a handle that has already been
        // released.
        if (context->m_CurrentRenderTarget == handle)
            context->m_CurrentRenderTarget = 0;
        free(rt);
    }
}
