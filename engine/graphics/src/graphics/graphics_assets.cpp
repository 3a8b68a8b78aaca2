// Asset handles, the texture and render-target functions of the front, and the
// asynchronous upload bookkeeping kept for the back ends.
#include <qesdk/graphics/graphics.h>
#include "graphics/graphics_private.h"

#include <inttypes.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>

namespace qeGraphics
{
    // ---------------------------------------------------------------------
    // Asset handles

    static const uint32_t MAX_ASSET_TYPE = 0x1FFFFF;  // keeps every handle within 2^53 - 1

    // Packs the type into the upper 32 bits and the container's handle into the lower 32. A type
    // of value 2 with opaque handle 0x00010005 gives 0x0000000200010005. Since ASSET_TYPE_NONE is
    // refused, StoreAsset can return 0 for failure without it looking like a real asset.
    HAssetHandle MakeAssetHandle(uint32_t opaque_handle, AssetType asset_type)
    {
        QE_ASSERT(asset_type != ASSET_TYPE_NONE);
        // The limit is 21 bits wide, and 21 + 32 = 53 bits, the widest integer a double holds
        // exactly. A larger type would make handles that change value when carried in a
        // floating-point number.
        QE_ASSERT((uint32_t)asset_type <= MAX_ASSET_TYPE);
        return ((uint64_t)asset_type << 32) | (uint64_t)opaque_handle;
    }

    // The cast does no checking, so a damaged handle can give a value that no enumerator names.
    // Callers therefore compare the result with the type they expect.
    AssetType GetAssetType(HAssetHandle asset_handle)
    {
        return (AssetType)(asset_handle >> 32);
    }

    // Drops the type half. What is left is the value container.Put returned, and its low 16 bits
    // are the slot that LookupAsset tests.
    uint32_t GetOpaqueHandle(HAssetHandle asset_handle)
    {
        return (uint32_t)(asset_handle & 0xFFFFFFFF);
    }

    const char* AssetTypeToString(AssetType type)
    {
        switch (type)
        {
            case ASSET_TYPE_NONE:          return "ASSET_TYPE_NONE";
            case ASSET_TYPE_TEXTURE:       return "ASSET_TYPE_TEXTURE";
            case ASSET_TYPE_RENDER_TARGET: return "ASSET_TYPE_RENDER_TARGET";
        }
        // Reached by any value without a case above, such as the type half of a damaged handle, so
        // log lines can pass the result straight to %s.
        return "<unknown qeGraphics::AssetType>";
    }

    // Puts the record in the container and returns its typed handle, or 0 when no slot can be had.
    // On 0 the record was not stored and stays the caller's to free. The lock covers the fullness
    // test, the growth and the Put, so another thread cannot take the slot just made.
    HAssetHandle StoreAsset(Context* context, void* record, AssetType type)
    {
        AssetContainerLock lock(context);
        qeOpaqueHandleContainer<void>& container = context->m_AssetHandleContainer;
        if (container.Full())
        {
            uint32_t capacity = container.Capacity();
            // Slots are addressed with 16 bits, so the capacity stops at 0xFFFF and the last step
            // is cut to fit. With a step of 256 and a capacity of 65400, only 135 slots are added.
            // At 65535 the step becomes 0, which is the error below.
            uint32_t grow = 0xFFFF - capacity < ASSET_CONTAINER_GROW ? 0xFFFF - capacity : ASSET_CONTAINER_GROW;
            if (grow == 0)
            {
                // The container is full here, so its capacity is also the number of assets and can
                // be printed as such.
                qeLogError("Unable to create a graphics asset: %u assets exist already.", capacity);
                return 0;
            }
            if (!container.Allocate(grow))
            {
                qeLogError("Unable to create a graphics asset: out of memory.");
                return 0;
            }
        }
        return MakeAssetHandle(container.Put(record), type);
    }

    // Takes no lock itself: the caller must hold an AssetContainerLock for as long as it uses the
    // returned record. The type half of the handle is ignored, so the result says nothing about
    // which kind of record it is.
    void* LookupAsset(Context* context, HAssetHandle handle)
    {
        qeOpaqueHandleContainer<void>& container = context->m_AssetHandleContainer;
        uint32_t opaque = GetOpaqueHandle(handle);
        // A slot past the container never named a record; the container
        // itself treats that as a broken invariant, so test it here.
        if ((opaque & 0xFFFF) >= container.Capacity())
            return 0;
        // The whole opaque value goes to Get, not only the slot, so the upper 16 bits still take
        // part in the lookup.
        return container.Get(opaque);
    }

    // Gives the slot back and ignores a handle that names no record. The lookup and the release
    // happen under one lock, so no other holder of the lock can change the slot between them.
    void ReleaseAsset(Context* context, HAssetHandle handle)
    {
        AssetContainerLock lock(context);
        if (LookupAsset(context, handle))
            context->m_AssetHandleContainer.Release(GetOpaqueHandle(handle));
    }

    // Rejects by value first and touches the container last. A 0 handle is answered with a silent
    // false before the context is even checked, while one above the range is logged. A true result
    // holds only for the moment of the call, because the lock is dropped on return.
    bool IsAssetHandleValid(HContext context, HAssetHandle asset_handle)
    {
        if (asset_handle == 0)
            return false;
        if (asset_handle > MAX_ASSET_HANDLE_VALUE)
        {
            qeLogError("Asset handle 0x%016" PRIx64 " is out of range.", asset_handle);
            return false;
        }
        AssetType type = GetAssetType(asset_handle);
        // Either kind passes here, so a caller that needs one kind must compare the type as well,
        // as CheckAssetHandle does.
        if (type != ASSET_TYPE_TEXTURE && type != ASSET_TYPE_RENDER_TARGET)
            return false;
        QE_GRAPHICS_CHECK_CONTEXT(context, "IsAssetHandleValid", false);
        AssetContainerLock lock(context);
        return LookupAsset(context, asset_handle) != 0;
    }

    // Operations on an asset refuse a handle that names no live asset of
    // their kind: a record of the other kind read as this one would corrupt
    // memory, and a stale handle is a caller's mistake worth a line.
    static bool CheckAssetHandle(HContext context, HAssetHandle handle, AssetType type, const char* function)
    {
        QE_GRAPHICS_CHECK_CONTEXT(context, function, false);
        // The type is compared first because IsAssetHandleValid accepts a live asset of either
        // kind. A live render target passed to SetTexture is stopped by this comparison alone.
        if (GetAssetType(handle) != type || !IsAssetHandleValid(context, handle))
        {
            // A 0 handle also ends up here and is logged. A function that allows 0 has to test for
            // it before calling, as SetRenderTarget does.
            qeLogError("%s: handle 0x%016" PRIx64 " names no live %s.", function, handle, AssetTypeToString(type));
            return false;
        }
        return true;
    }

    // ---------------------------------------------------------------------
    // Textures

    HTexture NewTexture(HContext context, const TextureCreationParams& params)
    {
        return g_functions.m_NewTexture(context, params);
    }

    // Uses its own tests instead of CheckAssetHandle, which would log each stale handle. The
    // context is tested for null up front for the same reason, before IsAssetHandleValid can get
    // to its context check.
    void DeleteTexture(HContext context, HTexture texture)
    {
        // Deleting what is gone already is not worth a line (resources may
        // release a texture their owner deleted first).
        if (context == 0 || GetAssetType(texture) != ASSET_TYPE_TEXTURE || !IsAssetHandleValid(context, texture))
            return;
        g_functions.m_DeleteTexture(context, texture);
    }

    void SetTexture(HContext context, HTexture texture, const TextureParams& params)
    {
        if (!CheckAssetHandle(context, texture, ASSET_TYPE_TEXTURE, "SetTexture"))
            return;
        g_functions.m_SetTexture(context, texture, params);
    }

    // When the handle is refused the call ends without invoking the callback, so whatever
    // user_data points to is still the caller's to clean up.
    void SetTextureAsync(HContext context, HTexture texture, const TextureParams& params, SetTextureAsyncCallback callback, void* user_data)
    {
        if (!CheckAssetHandle(context, texture, ASSET_TYPE_TEXTURE, "SetTextureAsync"))
            return;
        g_functions.m_SetTextureAsync(context, texture, params, callback, user_data);
    }

    void SetTextureParams(HContext context, HTexture texture, TextureFilter minfilter, TextureFilter magfilter, TextureWrap uwrap, TextureWrap vwrap, TextureWrap wwrap, float max_anisotropy)
    {
        if (!CheckAssetHandle(context, texture, ASSET_TYPE_TEXTURE, "SetTextureParams"))
            return;
        g_functions.m_SetTextureParams(context, texture, minfilter, magfilter, uwrap, vwrap, wwrap, max_anisotropy);
    }

    // Shorter form for callers that give no third wrap mode: the U mode is used for W too, so the
    // W axis is still set, to a value that follows U.
    void SetTextureParams(HContext context, HTexture texture, TextureFilter minfilter, TextureFilter magfilter, TextureWrap uwrap, TextureWrap vwrap, float max_anisotropy)
    {
        SetTextureParams(context, texture, minfilter, magfilter, uwrap, vwrap, uwrap, max_anisotropy);
    }

    void EnableTexture(HContext context, uint32_t unit, uint8_t id_index, HTexture texture)
    {
        if (!CheckAssetHandle(context, texture, ASSET_TYPE_TEXTURE, "EnableTexture"))
            return;
        g_functions.m_EnableTexture(context, unit, id_index, texture);
    }

    // The handle is passed on without the liveness check EnableTexture makes, so a unit can still
    // be disabled when its texture has been deleted in the meantime.
    void DisableTexture(HContext context, uint32_t unit, HTexture texture)
    {
        g_functions.m_DisableTexture(context, unit, texture);
    }

    uint32_t GetMaxTextureSize(HContext context)
    {
        return g_functions.m_GetMaxTextureSize(context);
    }

    // Takes no context, so there is no container to check the handle against at this level. The
    // result code of the installed function is the only report of failure.
    HandleResult GetTextureHandle(HTexture texture, void** out_handle)
    {
        return g_functions.m_GetTextureHandle(texture, out_handle);
    }

    // Reads one field of a live texture record under the container's lock;
    // `fallback` for a handle that names none.
    template <typename T, typename Read>
    static T ReadTexture(HContext context, HTexture texture, T fallback, const char* function, Read read)
    {
        QE_GRAPHICS_CHECK_CONTEXT(context, function, fallback);
        // The lock is held until the function returns, which covers the call to read. The reader
        // should hand back a plain value: a pointer into the record would outlive the lock.
        AssetContainerLock lock(context);
        Texture* record = (Texture*)LookupAsset(context, texture);
        return record ? read(record) : fallback;
    }

    // A result of 0 can also mean that the handle names no live texture. The same holds for the
    // size, depth, mipmap and flag getters below.
    uint32_t GetTextureResourceSize(HContext context, HTexture texture)
    {
        return ReadTexture<uint32_t>(context, texture, 0, "GetTextureResourceSize", [](Texture* t) { return t->m_ResourceSize; });
    }

    uint16_t GetTextureWidth(HContext context, HTexture texture)
    {
        return ReadTexture<uint16_t>(context, texture, 0, "GetTextureWidth", [](Texture* t) { return t->m_Width; });
    }

    uint16_t GetTextureHeight(HContext context, HTexture texture)
    {
        return ReadTexture<uint16_t>(context, texture, 0, "GetTextureHeight", [](Texture* t) { return t->m_Height; });
    }

    uint16_t GetTextureDepth(HContext context, HTexture texture)
    {
        return ReadTexture<uint16_t>(context, texture, 0, "GetTextureDepth", [](Texture* t) { return t->m_Depth; });
    }

    uint16_t GetOriginalTextureWidth(HContext context, HTexture texture)
    {
        return ReadTexture<uint16_t>(context, texture, 0, "GetOriginalTextureWidth", [](Texture* t) { return t->m_OriginalWidth; });
    }

    uint16_t GetOriginalTextureHeight(HContext context, HTexture texture)
    {
        return ReadTexture<uint16_t>(context, texture, 0, "GetOriginalTextureHeight", [](Texture* t) { return t->m_OriginalHeight; });
    }

    uint8_t GetTextureMipmapCount(HContext context, HTexture texture)
    {
        return ReadTexture<uint8_t>(context, texture, 0, "GetTextureMipmapCount", [](Texture* t) { return t->m_MipMapCount; });
    }

    // A handle that names nothing reads as TEXTURE_TYPE_2D, so the result cannot be used to test
    // whether the texture exists.
    TextureType GetTextureType(HContext context, HTexture texture)
    {
        return ReadTexture<TextureType>(context, texture, TEXTURE_TYPE_2D, "GetTextureType", [](Texture* t) { return t->m_Type; });
    }

    // TEXTURE_FORMAT_RGBA is also the answer for a handle that names nothing. Use
    // IsAssetHandleValid first where the difference matters.
    TextureFormat GetTextureFormat(HContext context, HTexture texture)
    {
        return ReadTexture<TextureFormat>(context, texture, TEXTURE_FORMAT_RGBA, "GetTextureFormat", [](Texture* t) { return t->m_GraphicsFormat; });
    }

    uint8_t GetNumTextureHandles(HContext context, HTexture texture)
    {
        // The count is clamped before it is narrowed to 8 bits. A plain cast would turn 300 into
        // 44, whereas this reports 255.
        return ReadTexture<uint8_t>(context, texture, 0, "GetNumTextureHandles",
                                    [](Texture* t) { return (uint8_t)(t->m_NumTextureIds > 255 ? 255 : t->m_NumTextureIds); });
    }

    uint32_t GetTextureUsageHintFlags(HContext context, HTexture texture)
    {
        return ReadTexture<uint32_t>(context, texture, 0, "GetTextureUsageHintFlags", [](Texture* t) { return (uint32_t)t->m_UsageHintFlags; });
    }

    // Has no context parameter, so it looks the texture up in the installed context. A texture
    // belonging to another context would be sought in the wrong container.
    uint8_t GetTexturePageCount(HTexture texture)
    {
        return ReadTexture<uint8_t>(GetInstalledContext(), texture, 0, "GetTexturePageCount", [](Texture* t) { return t->m_PageCount; });
    }

    // True while at least one mip level has its pending bit set. It is a snapshot, since the bits
    // can change as soon as the call returns.
    bool IsTextureUploadPending(HContext context, HTexture texture)
    {
        return ReadTexture<bool>(context, texture, false, "IsTextureUploadPending",
                                 [](Texture* t) { return GetTextureUploadPendingMask(t) != 0; });
    }

    // Each mip level owns one bit of the mask, so level 3 sets 0x8. The level must be below 32,
    // because a wider shift is undefined. The atomic OR keeps marks that other threads make on
    // other levels at the same time.
    void SetTextureUploadPending(Texture* texture, uint32_t mip_level)
    {
        __atomic_fetch_or(&texture->m_PendingUploadMask, 1u << mip_level, __ATOMIC_SEQ_CST);
    }

    // Clears one level's bit and keeps the rest: with levels 1 and 3 pending (0xA), clearing level
    // 3 leaves 0x2. The bit is a flag and not a count, so one clear ends the pending state however
    // often the level was marked.
    void ClearTextureUploadPending(Texture* texture, uint32_t mip_level)
    {
        __atomic_fetch_and(&texture->m_PendingUploadMask, ~(1u << mip_level), __ATOMIC_SEQ_CST);
    }

    // Works on a record, not a handle, and takes no lock. The caller must keep the record alive,
    // as ReadTexture does for IsTextureUploadPending.
    uint32_t GetTextureUploadPendingMask(const Texture* texture)
    {
        return __atomic_load_n(&texture->m_PendingUploadMask, __ATOMIC_SEQ_CST);
    }

    // Describes a single-layer 2D texture with one mip level, meant for sampling. Width and height
    // start at 0 and have to be filled in by the caller, while depth and layer count start at 1.
    TextureCreationParams::TextureCreationParams()
    {
        m_Type           = TEXTURE_TYPE_2D;
        m_Width          = 0;
        m_Height         = 0;
        m_Depth          = 1;
        m_OriginalWidth  = 0;
        m_OriginalHeight = 0;
        m_OriginalDepth  = 1;
        m_LayerCount     = 1;
        m_MipMapCount    = 1;
        m_UsageHintBits  = TEXTURE_USAGE_FLAG_SAMPLE;
    }

    // Describes an upload without data or size. Depth and layer count start at 0 here, unlike the
    // 1 used in TextureCreationParams, so the two blocks do not agree until the caller fills them
    // in.
    TextureParams::TextureParams()
    {
        m_Data       = 0;
        m_DataSize   = 0;
        m_Format     = TEXTURE_FORMAT_RGBA;
        m_MinFilter  = TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST;
        m_MagFilter  = TEXTURE_FILTER_LINEAR;
        m_UWrap      = TEXTURE_WRAP_CLAMP_TO_EDGE;
        m_VWrap      = TEXTURE_WRAP_CLAMP_TO_EDGE;
        m_WWrap      = TEXTURE_WRAP_CLAMP_TO_EDGE;
        m_X          = 0;
        m_Y          = 0;
        m_Z          = 0;
        m_Slice      = 0;
        m_Width      = 0;
        m_Height     = 0;
        m_Depth      = 0;
        m_LayerCount = 0;
        m_MipMap     = 0;
        m_SubUpdate  = 0;
    }

    // ---------------------------------------------------------------------
    // Render targets

    RenderTargetCreationParams::RenderTargetCreationParams()
    {
        // The attachment blocks take their own constructors' defaults; the
        // TextureParams blocks describe no image until the producer sizes them.
        for (uint32_t i = 0; i < MAX_BUFFER_COLOR_ATTACHMENTS; ++i)
        {
            m_ColorBufferParams[i].m_Depth = 0;
            m_ColorBufferParams[i].m_LayerCount = 0;
            m_ColorBufferLoadOps[i] = 0;
            m_ColorBufferStoreOps[i] = 0;
        }
        m_DepthBufferParams.m_Depth = 0;
        m_DepthBufferParams.m_LayerCount = 0;
        m_StencilBufferParams.m_Depth = 0;
        m_StencilBufferParams.m_LayerCount = 0;
        m_SampleCount = 0;
        m_TextureType = TEXTURE_TYPE_2D;
        // Zeroed so that copies of the struct, such as the one NewRenderTarget makes, do not carry
        // indeterminate bytes along.
        memset(m_Reserved, 0, sizeof(m_Reserved));
        m_DepthTexture = 0;
        m_StencilTexture = 0;
    }

    // The creation and parameter blocks of one requested buffer bit.
    static void GetRenderTargetBlocks(RenderTargetCreationParams& params, uint32_t bit, TextureCreationParams** creation, TextureParams** texture_params)
    {
        // The pointers handed back point into params itself, so writing through them changes the
        // caller's struct. NewRenderTarget relies on this when it sets up cube map blocks. Pass
        // exactly one buffer bit, since a combination matches no case and lands on stencil.
        switch (bit)
        {
            case BUFFER_TYPE_COLOR0_BIT:
            case BUFFER_TYPE_COLOR1_BIT:
            case BUFFER_TYPE_COLOR2_BIT:
            case BUFFER_TYPE_COLOR3_BIT:
            {
                int32_t i = GetBufferTypeIndex((BufferType)bit);
                *creation = &params.m_ColorBufferCreationParams[i];
                *texture_params = &params.m_ColorBufferParams[i];
                return;
            }
            case BUFFER_TYPE_DEPTH_BIT:
                *creation = &params.m_DepthBufferCreationParams;
                *texture_params = &params.m_DepthBufferParams;
                return;
            // Everything that is not a colour or the depth bit is treated as stencil, so the
            // outputs are set on each path and callers need no null test.
            default:
                *creation = &params.m_StencilBufferCreationParams;
                *texture_params = &params.m_StencilBufferParams;
                return;
        }
    }

    // Whether every requested buffer is one a device can draw into: sides of
    // 1 to the largest texture size, colour in a colour format that is not
    // block-compressed. A framebuffer of any other is never complete.
    static bool CheckRenderTargetBuffers(HContext context, uint32_t buffer_type_flags, RenderTargetCreationParams& params)
    {
        static const uint32_t ALL[] = {BUFFER_TYPE_COLOR0_BIT, BUFFER_TYPE_COLOR1_BIT, BUFFER_TYPE_COLOR2_BIT,
                                       BUFFER_TYPE_COLOR3_BIT, BUFFER_TYPE_DEPTH_BIT,  BUFFER_TYPE_STENCIL_BIT};
        uint32_t max_size = g_functions.m_GetMaxTextureSize(context);
        for (uint32_t bit : ALL)
        {
            // Blocks that were not requested are skipped, so they may keep their zero sizes. With
            // no bit requested at all, the function returns true.
            if ((buffer_type_flags & bit) == 0)
                continue;
            TextureCreationParams* creation;
            TextureParams* texture_params;
            GetRenderTargetBlocks(params, bit, &creation, &texture_params);
            uint32_t width = texture_params->m_Width, height = texture_params->m_Height;
            // Both ends are inclusive: with a largest size of 4096, a side of 4096 passes, while 0
            // and 4097 are refused.
            if (width == 0 || height == 0 || width > max_size || height > max_size)
            {
                qeLogError("Render target buffer %s of %u x %u is refused: each side takes 1 to %u pixels.",
                           BufferTypeToString((BufferType)bit), width, height, max_size);
                return false;
            }
            TextureFormat format = texture_params->m_Format;
            // The range test comes first, so IsTextureFormatCompressed is asked only about formats
            // below TEXTURE_FORMAT_COUNT. The unsigned cast turns a negative value into a huge
            // one, which fails the same test.
            bool colour_format = (uint32_t)format < TEXTURE_FORMAT_COUNT && format != TEXTURE_FORMAT_DEPTH &&
                                 format != TEXTURE_FORMAT_STENCIL && !IsTextureFormatCompressed(format);
            // Only colour buffers are held to this. For depth and stencil the format is left
            // unjudged and just the size counts.
            if (IsColorBufferType((BufferType)bit) && !colour_format)
            {
                qeLogError("Render target buffer %s is refused: nothing can be drawn into %s.", BufferTypeToString((BufferType)bit),
                           TextureFormatToString(format));
                return false;
            }
        }
        return true;
    }

    // Validates the request, completes the cube map fields in a private copy and gives that copy
    // to the installed function. Returns 0 when a check fails, before anything has been created.
    HRenderTarget NewRenderTarget(HContext context, uint32_t buffer_type_flags, const RenderTargetCreationParams& params)
    {
        if (params.m_TextureType != TEXTURE_TYPE_2D && params.m_TextureType != TEXTURE_TYPE_CUBE_MAP)
        {
            qeLogError("Render target texture type %s is not supported.", TextureTypeToString(params.m_TextureType));
            return 0;
        }

        // The caller's params are const and may be reused for another target, so the cube map
        // settings below are written to this copy.
        RenderTargetCreationParams copy = params;
        if (copy.m_TextureType == TEXTURE_TYPE_CUBE_MAP)
        {
            // Every face of a cube is square and all attachments share a size:
            // check the colours, then depth (or stencil when there is no depth).
            static const uint32_t CHECKED[] = {BUFFER_TYPE_COLOR0_BIT, BUFFER_TYPE_COLOR1_BIT, BUFFER_TYPE_COLOR2_BIT, BUFFER_TYPE_COLOR3_BIT};
            // Five entries are enough: up to four colours plus either depth or stencil, never
            // both.
            uint32_t checked[5];
            uint32_t num_checked = 0;
            for (uint32_t i = 0; i < 4; ++i)
            {
                if (buffer_type_flags & CHECKED[i])
                    checked[num_checked++] = CHECKED[i];
            }
            if (buffer_type_flags & BUFFER_TYPE_DEPTH_BIT)
                checked[num_checked++] = BUFFER_TYPE_DEPTH_BIT;
            else if (buffer_type_flags & BUFFER_TYPE_STENCIL_BIT)
                checked[num_checked++] = BUFFER_TYPE_STENCIL_BIT;

            uint32_t size = 0;
            for (uint32_t i = 0; i < num_checked; ++i)
            {
                TextureCreationParams* creation;
                TextureParams* texture_params;
                GetRenderTargetBlocks(copy, checked[i], &creation, &texture_params);
                bool first = i == 0;
                // The first attachment sets the reference size and later ones must match it. With
                // colour 0 at 256 x 256, a colour 1 of 128 x 128 is square but fails because 128
                // differs from 256. Comparing widths is enough, since width and height are already
                // known to be equal.
                if (texture_params->m_Width == 0 || texture_params->m_Width != texture_params->m_Height ||
                    (!first && texture_params->m_Width != size))
                {
                    qeLogError("Cubemap render target attachments must be non-zero, square, and equally sized.");
                    return 0;
                }
                size = texture_params->m_Width;
            }

            static const uint32_t ALL[] = {BUFFER_TYPE_COLOR0_BIT, BUFFER_TYPE_COLOR1_BIT, BUFFER_TYPE_COLOR2_BIT, BUFFER_TYPE_COLOR3_BIT, BUFFER_TYPE_DEPTH_BIT, BUFFER_TYPE_STENCIL_BIT};
            for (uint32_t i = 0; i < sizeof(ALL) / sizeof(ALL[0]); ++i)
            {
                if ((buffer_type_flags & ALL[i]) == 0)
                    continue;
                TextureCreationParams* creation;
                TextureParams* texture_params;
                GetRenderTargetBlocks(copy, ALL[i], &creation, &texture_params);
                // Each requested attachment becomes a cube map of six layers, one per face,
                // whatever the caller had put there. This loop includes stencil even when depth is
                // present, so no attachment is left as a 2D texture.
                creation->m_Type = TEXTURE_TYPE_CUBE_MAP;
                creation->m_LayerCount = 6;
                texture_params->m_LayerCount = 6;
            }
        }
        // Runs on the completed copy and applies to both texture types. For a cube map it adds the
        // upper size limit and the colour format test, which the loop above does not cover.
        if (!CheckRenderTargetBuffers(context, buffer_type_flags, copy))
            return 0;
        return g_functions.m_NewRenderTarget(context, buffer_type_flags, copy);
    }

    // Unlike DeleteTexture, this logs a handle that is no longer live, so a second delete of the
    // same target leaves an error line.
    void DeleteRenderTarget(HContext context, HRenderTarget render_target)
    {
        if (!CheckAssetHandle(context, render_target, ASSET_TYPE_RENDER_TARGET, "DeleteRenderTarget"))
            return;
        g_functions.m_DeleteRenderTarget(context, render_target);
    }

    // Reads a live render-target record under the container's lock.
    template <typename T, typename Read>
    static T ReadRenderTarget(HContext context, HRenderTarget render_target, T fallback, const char* function, Read read)
    {
        QE_GRAPHICS_CHECK_CONTEXT(context, function, fallback);
        // Held while read runs, so the record stays in place for the lambdas below, including
        // those that write to the caller's variables.
        AssetContainerLock lock(context);
        RenderTarget* record = (RenderTarget*)LookupAsset(context, render_target);
        return record ? read(record) : fallback;
    }

    void SetRenderTarget(HContext context, HRenderTarget render_target, RenderTargetOptions options)
    {
        // The unsigned cast lets one comparison refuse both negative faces and those past the last
        // one.
        if ((uint32_t)options.m_Face > CUBEMAP_FACE_NEGATIVE_Z)
        {
            qeLogError("Invalid cubemap render-target face: %d.", (int32_t)options.m_Face);
            return;
        }
        // A handle of 0 is allowed and goes on to the installed function; any other value must
        // name a live render target.
        if (render_target != 0 && !CheckAssetHandle(context, render_target, ASSET_TYPE_RENDER_TARGET, "SetRenderTarget"))
            return;
        // CUBEMAP_FACE_POSITIVE_X is accepted for each kind of target, including 0, so callers
        // that draw to a 2D target can leave the face there. Any other face needs a cube map. A
        // target that vanished since the check above reads as 2D and is refused as well.
        if (options.m_Face != CUBEMAP_FACE_POSITIVE_X &&
            (render_target == 0 || GetRenderTargetTextureType(context, render_target) != TEXTURE_TYPE_CUBE_MAP))
        {
            qeLogError("A cubemap face can only be selected on a cubemap render target.");
            return;
        }
        g_functions.m_SetRenderTarget(context, render_target, options);
    }

    void SetRenderTargetSize(HContext context, HRenderTarget render_target, uint32_t width, uint32_t height)
    {
        if (!CheckAssetHandle(context, render_target, ASSET_TYPE_RENDER_TARGET, "SetRenderTargetSize"))
            return;
        // Keeps the rule set at creation that cube faces are square: resizing a cube map to 512 x
        // 256 is refused and the target keeps its old size.
        if (GetRenderTargetTextureType(context, render_target) == TEXTURE_TYPE_CUBE_MAP && width != height)
        {
            qeLogError("Cubemap render target dimensions must be square.");
            return;
        }
        g_functions.m_SetRenderTargetSize(context, render_target, width, height);
    }

    HTexture GetRenderTargetTexture(HContext context, HRenderTarget render_target, BufferType buffer_type)
    {
        return ReadRenderTarget<HTexture>(context, render_target, 0, "GetRenderTargetTexture", [buffer_type](RenderTarget* rt) -> HTexture {
            switch (buffer_type)
            {
                case BUFFER_TYPE_COLOR0_BIT:
                case BUFFER_TYPE_COLOR1_BIT:
                case BUFFER_TYPE_COLOR2_BIT:
                case BUFFER_TYPE_COLOR3_BIT:
                {
                    int32_t i = GetBufferTypeIndex(buffer_type);
                    // An override takes precedence over the attachment's own texture, so the
                    // result is the texture currently standing in that colour slot.
                    return rt->m_ColorAttachmentOverrides[i] ? rt->m_ColorAttachmentOverrides[i] : rt->m_ColorAttachmentTextures[i];
                }
                case BUFFER_TYPE_DEPTH_BIT:
                    // Depth may live in its own texture or in one shared with stencil. The
                    // separate one is preferred, and if neither exists the result is 0. The
                    // stencil case works the same way, so both can return the same handle.
                    return rt->m_DepthAttachmentTexture ? rt->m_DepthAttachmentTexture : rt->m_DepthStencilAttachmentTexture;
                case BUFFER_TYPE_STENCIL_BIT:
                    return rt->m_StencilAttachmentTexture ? rt->m_StencilAttachmentTexture : rt->m_DepthStencilAttachmentTexture;
            }
            // A buffer type outside the cases gives 0, the same answer as for a target that is not
            // live.
            return 0;
        });
    }

    HTexture GetRenderTargetAttachment(HContext context, HRenderTarget render_target, uint32_t attachment_index)
    {
        // Fixes the meaning of attachment_index: 0 is the first colour buffer, 1 is depth and 2 is
        // stencil. Colours 1 to 3 cannot be reached this way and need GetRenderTargetTexture.
        static const BufferType ATTACHMENT_BUFFER_TYPES[MAX_ATTACHMENT_COUNT] = {BUFFER_TYPE_COLOR0_BIT, BUFFER_TYPE_DEPTH_BIT, BUFFER_TYPE_STENCIL_BIT};
        QE_ASSERT(attachment_index < MAX_ATTACHMENT_COUNT);
        return GetRenderTargetTexture(context, render_target, ATTACHMENT_BUFFER_TYPES[attachment_index]);
    }

    void GetRenderTargetSize(HContext context, HRenderTarget render_target, BufferType buffer_type, uint32_t& width, uint32_t& height)
    {
        // Cleared before the lookup, so a dead handle or an unknown buffer type leaves 0 x 0 and
        // not the caller's old values.
        width = 0;
        height = 0;
        // The size travels through the captured references. The bool exists only because
        // ReadRenderTarget must return something, and it is dropped here.
        ReadRenderTarget<bool>(context, render_target, false, "GetRenderTargetSize", [buffer_type, &width, &height](RenderTarget* rt) {
            const TextureParams* blocks = rt->m_BufferTextureParams;
            const TextureParams* block = 0;
            switch (buffer_type)
            {
                case BUFFER_TYPE_COLOR0_BIT: block = &blocks[ATTACHMENT_COLOR0]; break;
                case BUFFER_TYPE_COLOR1_BIT: block = &blocks[ATTACHMENT_COLOR1]; break;
                case BUFFER_TYPE_COLOR2_BIT: block = &blocks[ATTACHMENT_COLOR2]; break;
                case BUFFER_TYPE_COLOR3_BIT: block = &blocks[ATTACHMENT_COLOR3]; break;
                case BUFFER_TYPE_DEPTH_BIT:
                    block = &blocks[ATTACHMENT_DEPTH];
                    // An empty depth block means the target may keep depth together with stencil,
                    // so the size is then read from the combined block. If that is empty too, the
                    // result is 0 x 0.
                    if (block->m_Width == 0 && block->m_Height == 0)
                        block = &blocks[ATTACHMENT_DEPTH_STENCIL];
                    break;
                case BUFFER_TYPE_STENCIL_BIT:
                    block = &blocks[ATTACHMENT_STENCIL];
                    if (block->m_Width == 0 && block->m_Height == 0)
                        block = &blocks[ATTACHMENT_DEPTH_STENCIL];
                    break;
            }
            if (block == 0)
                return false;
            width = block->m_Width;
            height = block->m_Height;
            return true;
        });
    }

    uint32_t GetRenderTargetSampleCount(HContext context, HRenderTarget render_target)
    {
        // A stored count of 0 is reported as 1, meaning no multisampling. A result of 0 is thus
        // left to mean that the handle names no live target.
        return ReadRenderTarget<uint32_t>(context, render_target, 0, "GetRenderTargetSampleCount",
                                          [](RenderTarget* rt) { return rt->m_SampleCount == 0 ? 1u : rt->m_SampleCount; });
    }

    TextureType GetRenderTargetTextureType(HContext context, HRenderTarget render_target)
    {
        return ReadRenderTarget<TextureType>(context, render_target, TEXTURE_TYPE_2D, "GetRenderTargetTextureType",
                                             [](RenderTarget* rt) { return rt->m_TextureType; });
    }

    // Picks the largest power of two that is both supported and not above the request. For a
    // request of 6 and a mask of 0x5, the loop keeps 1, skips 2, keeps 4 and stops at 8, so it
    // warns and returns 4.
    uint32_t GetSupportedSampleCount(uint32_t requested_count, uint32_t supported_mask, const char* adapter_name)
    {
        // A request of 0 is taken as 1, so it is met exactly and gives no warning.
        uint32_t count = requested_count ? requested_count : 1;
        // One sample is always counted as supported, so even a mask of 0 gives a usable result.
        uint32_t mask = supported_mask | 1;
        uint32_t kept = 1;
        // The counter is 64 bits wide so that the loop ends for very large requests. In 32 bits,
        // shifting 0x80000000 would give 0, which stays below any count forever.
        for (uint64_t b = 1; b <= count; b <<= 1)
        {
            if (b <= 0x80000000u && (mask & (uint32_t)b))
                kept = (uint32_t)b;
        }
        // Also true for a request that is not a power of two, even on a device that supports every
        // step, because such a count can never be kept.
        if (kept != count)
        {
            qeLogWarning("%s render target requested sample_count %u, using supported sample_count %u.",
                         adapter_name ? adapter_name : "", count, kept);
        }
        return kept;
    }

    // ---------------------------------------------------------------------
    // Asynchronous upload state

    // Locks the state's mutex when there is one.
    struct AsyncStateLock
    {
        // Keeps its own copy of the mutex handle, so the destructor unlocks the one that was
        // locked. Without a mutex both steps do nothing, and the state must then be used from one
        // thread only.
        explicit AsyncStateLock(SetTextureAsyncState& state) : m_Mutex(state.m_Mutex) { if (m_Mutex) qeMutex::Lock(m_Mutex); }
        ~AsyncStateLock() { if (m_Mutex) qeMutex::Unlock(m_Mutex); }
        // A copy would unlock the same mutex a second time when it is destroyed.
        AsyncStateLock(const AsyncStateLock&) = delete;
        AsyncStateLock& operator=(const AsyncStateLock&) = delete;
        qeMutex::Mutex m_Mutex;
    };

    // Can be called again without harm, since an existing mutex is kept. It cannot use
    // AsyncStateLock because it makes the mutex, so call it before other threads see the state.
    void InitializeSetTextureAsyncState(SetTextureAsyncState& state)
    {
        if (state.m_Mutex == 0)
            state.m_Mutex = qeMutex::Create();
    }

    // Destroys the mutex and drops all entries, so no other thread may be using the state any
    // more; DrainSetTextureAsync is the way to wait for uploads first. Texture handles still
    // queued for deletion are forgotten here, not deleted. InitializeSetTextureAsyncState can set
    // the state up again afterwards.
    void ResetSetTextureAsyncState(SetTextureAsyncState& state)
    {
        if (state.m_Mutex)
        {
            qeMutex::Destroy(state.m_Mutex);
            state.m_Mutex = 0;
        }
        state.m_Params.SetCapacity(0);
        state.m_PostDeleteTextures.SetCapacity(0);
        qeIndexPool<uint16_t> empty;
        // The swap leaves the state with a fresh pool, and the old one goes away with the local
        // variable at the end of the function.
        state.m_Indices.Swap(empty);
        __atomic_store_n(&state.m_UploadsInFlight, 0, __ATOMIC_SEQ_CST);
    }

    // Stores one upload request and returns the index that stands for it. The expected order is
    // this call, GetSetTextureAsyncParams by the worker, MarkSetTextureAsyncProcessed once, and
    // ReturnSetTextureAsyncIndex when the entry is no longer needed.
    uint16_t AllocateSetTextureAsyncIndex(SetTextureAsyncState& state, HTexture texture, const TextureParams& params, SetTextureAsyncCallback callback, void* user_data)
    {
        AsyncStateLock lock(state);
        if (state.m_Indices.Remaining() == 0)
        {
            // Added up in 32 bits so the limit is tested on the true sum, before the cast to 16
            // bits could wrap it.
            uint32_t capacity = (uint32_t)state.m_Indices.Capacity() + SET_TEXTURE_ASYNC_GROW;
            QE_ASSERT(capacity <= SET_TEXTURE_ASYNC_MAX_CAPACITY);
            state.m_Indices.SetCapacity((uint16_t)capacity);
            state.m_Params.SetCapacity(capacity);
            // The entry array grows together with the index pool, so each index the pool can hand
            // out has an entry behind it.
            state.m_Params.SetSize(capacity);
        }
        uint16_t index = state.m_Indices.Pop();
        SetTextureAsyncParams& entry = state.m_Params[index];
        entry.m_Texture  = texture;
        // Copies the block, but m_Data remains a pointer to the caller's pixels, which must stay
        // valid until the upload has read them.
        entry.m_Params   = params;
        entry.m_Callback = callback;
        entry.m_UserData = user_data;
        // Counted before the index is handed out, so the matching decrement cannot come first and
        // take the counter below 0.
        __atomic_add_fetch(&state.m_UploadsInFlight, 1, __ATOMIC_SEQ_CST);
        return index;
    }

    // Returns a copy on purpose: a later allocation may grow the array and move its entries, which
    // would leave a reference dangling once the lock is gone.
    SetTextureAsyncParams GetSetTextureAsyncParams(SetTextureAsyncState& state, uint16_t index)
    {
        AsyncStateLock lock(state);
        QE_ASSERT(index < state.m_Params.Size());
        return state.m_Params[index];
    }

    // Lowers the in-flight count that DrainSetTextureAsync watches, and needs no lock because the
    // counter is atomic. The index stays taken until ReturnSetTextureAsyncIndex, so the entry can
    // still be read after this. Call it once per allocated index.
    void MarkSetTextureAsyncProcessed(SetTextureAsyncState& state, uint16_t index)
    {
        (void)index;
        int32_t left = __atomic_sub_fetch(&state.m_UploadsInFlight, 1, __ATOMIC_SEQ_CST);
        QE_ASSERT(left >= 0);
    }

    // Makes the index available again. Read the entry before this call, because the next
    // allocation may overwrite it at once.
    void ReturnSetTextureAsyncIndex(SetTextureAsyncState& state, uint16_t index)
    {
        AsyncStateLock lock(state);
        QE_ASSERT(state.m_Indices.Size() > 0);
        state.m_Indices.Push(index);
    }

    // Remembers a texture whose deletion has to wait. The list grows in fixed steps when full, and
    // the same handle pushed twice is stored twice.
    void PushSetTextureAsyncDeleteTexture(SetTextureAsyncState& state, HTexture texture)
    {
        AsyncStateLock lock(state);
        if (state.m_PostDeleteTextures.Full())
            state.m_PostDeleteTextures.OffsetCapacity(POST_DELETE_TEXTURES_GROW);
        state.m_PostDeleteTextures.Push(texture);
    }

    int32_t GetSetTextureAsyncInFlight(SetTextureAsyncState& state)
    {
        return __atomic_load_n(&state.m_UploadsInFlight, __ATOMIC_SEQ_CST);
    }

    // Polls until no upload is in flight and returns false if the time runs out first. It holds no
    // lock, so workers can go on finishing their entries. True means that all were marked
    // processed, though some indices may not have been returned yet.
    bool DrainSetTextureAsync(SetTextureAsyncState& state, uint32_t timeout_us)
    {
        uint64_t start = qeTime::GetMonotonicMicros();
        while (GetSetTextureAsyncInFlight(state) > 0)
        {
            // The count is tested before the clock, so a timeout of 0 still returns true when
            // nothing is in flight and otherwise fails without sleeping.
            if (qeTime::GetMonotonicMicros() - start >= timeout_us)
                return false;
            qeTime::Sleep(100);
        }
        return true;
    }
}
