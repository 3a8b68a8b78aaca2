// OpenGL textures: records in the context's asset container, uploads per
// format, type and mip level, sampler state, asynchronous uploads on the
// worker and deletion that waits for them.
//
// Sizes in TextureParams: m_DataSize is the size of one image, i.e. of one
// face of a cube map, one layer of a 2D array (real or emulated by one GL
// object per layer) and one slice of a 3D texture; the caller's buffer holds
// that many bytes per image. Uploads check the size against what the format
// needs before GL reads the buffer, so short data is refused, never read past.
#include <graphics/opengl/graphics_opengl_private.h>

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/log.h>
#include <ylib/profile.h>

namespace qeGraphics
{
    // Uploads have no level past this: 2^15 is beyond any texture size GL allows,
    // and the pending-upload mask has one bit per level.
    static const uint32_t MAX_MIP_LEVELS = 16;

    // Checks the handle's type before the cast, because the container holds assets of several
    // types and a handle of another type would otherwise be read as an OpenGLTexture. Returns 0
    // for a wrong type. The callers here hold the AssetContainerLock while they use the result,
    // since DoDeleteTexture frees the record under that lock.
    static OpenGLTexture* GetTexture(OpenGLContext* context, HTexture texture)
    {
        if (GetAssetType(texture) != ASSET_TYPE_TEXTURE)
            return 0;
        return (OpenGLTexture*) LookupAsset(&context->m_BaseContext, texture);
    }

    // Two ranges of the enum count as uncompressed: the values up to DEPTH, and RGB16F through
    // RG32F. The test relies on the order of TextureFormat, so a value inserted into either range
    // becomes uploadable without a change here.
    static bool IsUncompressedUploadFormat(TextureFormat format)
    {
        return format <= TEXTURE_FORMAT_DEPTH || (format >= TEXTURE_FORMAT_RGB16F && format <= TEXTURE_FORMAT_RG32F);
    }

    // The bound is tested first, so a value outside the enum is answered here and does not reach
    // IsTextureFormatCompressed. CheckUpload refuses a format that neither this function nor
    // IsUncompressedUploadFormat accepts.
    static bool IsCompressedUploadFormat(TextureFormat format)
    {
        return format < TEXTURE_FORMAT_COUNT && IsTextureFormatCompressed(format);
    }

    // The target table is the one list of which types are 3D.
    static bool Is3DType(TextureType type)
    {
        return GetOpenGLTextureTarget(type) == GL_TEXTURE_3D;
    }

    static OpenGLSamplerState DefaultSamplerState(OpenGLContext* context)
    {
        OpenGLSamplerState state;
        state.m_MinFilter = context->m_BaseContext.m_DefaultTextureMinFilter;
        state.m_MagFilter = context->m_BaseContext.m_DefaultTextureMagFilter;
        state.m_UWrap = TEXTURE_WRAP_CLAMP_TO_EDGE;
        state.m_VWrap = TEXTURE_WRAP_CLAMP_TO_EDGE;
        state.m_WWrap = TEXTURE_WRAP_CLAMP_TO_EDGE;
        // The smaller of 1 and the device limit: a limit of 16 gives 1, a limit of 0 gives 0.
        // ApplySamplerState sets anisotropy for values above 1, so the default leads to no
        // anisotropy call.
        state.m_MaxAnisotropy = context->m_MaxAnisotropy < 1.0f ? context->m_MaxAnisotropy : 1.0f;
        return state;
    }

    // Bytes of one image of `format` at width x height, as GL reads them with
    // the unpack alignment SetTexture chooses (rows without padding).
    static uint64_t ImageSize(TextureFormat format, uint32_t width, uint32_t height)
    {
        // Depth is uploaded as 32-bit integers whatever its bits per pixel say.
        if (format == TEXTURE_FORMAT_DEPTH)
            return (uint64_t) width * height * 4u;
        // For block-compressed formats the size is not width x height x bits, so the shared helper
        // computes it. CheckUpload compares the result with m_DataSize.
        return GetTextureFormatDataSize(format, width, height);
    }

    // ------------------------------------------------------------------
    // Creation

    HTexture OpenGLNewTexture(HContext _context, const TextureCreationParams& params)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        TextureType type = params.m_Type;
        uint32_t num_ids = 1;
        // Without array textures a 2D array is one 2D texture object per layer.
        if (type == TEXTURE_TYPE_2D_ARRAY && !context->m_TextureArraySupport)
        {
            type = TEXTURE_TYPE_2D;
            // A depth of 0 still gets one object, so a texture created here has at least one id.
            num_ids = params.m_Depth > 0 ? params.m_Depth : 1;
        }

        // calloc leaves the fields not set below at zero.
        OpenGLTexture* texture = (OpenGLTexture*) calloc(1, sizeof(OpenGLTexture));
        texture->m_TextureIds = (uint32_t*) calloc(num_ids, sizeof(uint32_t));
        GLuint names[256];
        for (uint32_t first = 0; first < num_ids; first += 256)
        {
            // Names are generated in batches that fit the stack array: 600 layers take batches of
            // 256, 256 and 88.
            uint32_t n = num_ids - first < 256 ? num_ids - first : 256;
            g_GL.m_GenTextures((GLsizei) n, names);
            QE_GL_CHECK("qeGraphics::OpenGLNewTexture");
            // The record keeps the ids returned by the registration, not raw GL names. Code that
            // talks to GL has to translate them with OpenGLGetGLName first.
            for (uint32_t i = 0; i < n; ++i)
                texture->m_TextureIds[first + i] = OpenGLRegisterGLName(context, names[i]);
        }

        Texture& base = texture->m_Base;
        // This is the type after the fallback, so an emulated array is recorded as TEXTURE_TYPE_2D
        // with several ids. UploadTexture then takes its 2D path and loops over the objects.
        base.m_Type = type;
        base.m_GraphicsFormat = TEXTURE_FORMAT_RGBA;
        base.m_Width = params.m_Width;
        base.m_Height = params.m_Height;
        base.m_Depth = params.m_Depth;
        base.m_NumTextureIds = (uint16_t) num_ids;
        base.m_UsageHintFlags = params.m_UsageHintBits;
        base.m_PageCount = params.m_LayerCount;
        base.m_OriginalDepth = params.m_OriginalDepth;
        // The original width decides for both dimensions: when it is 0, width and height are both
        // taken from the texture's own size, whatever m_OriginalHeight says.
        base.m_OriginalWidth = params.m_OriginalWidth ? params.m_OriginalWidth : params.m_Width;
        base.m_OriginalHeight = params.m_OriginalWidth ? params.m_OriginalHeight : params.m_Height;
        // No level exists yet. The count must be 0 before ApplySamplerState runs below, which then
        // picks a filter without mipmaps.
        base.m_MipMapCount = 0;
        base.m_PendingUploadMask = 0;
        texture->m_Params = TextureParams();
        texture->m_Sampler = DefaultSamplerState(context);
        texture->m_RequestedSampler = texture->m_Sampler;

        // Needs the type, the id count, the usage flags, the mip count and m_Sampler, so it comes
        // after they are filled in. Storing the record follows, so the handle is not published
        // before the setup is done.
        ApplySamplerState(context, texture);

        HTexture handle = StoreAsset(&context->m_BaseContext, texture, ASSET_TYPE_TEXTURE);
        if (!handle)
        {
            // The container is full (logged): the GL objects go with the record.
            for (uint32_t i = 0; i < num_ids; ++i)
            {
                // The name is fetched before its registration is released, because the id is what
                // leads to it.
                GLuint name = OpenGLGetGLName(context, texture->m_TextureIds[i]);
                OpenGLReleaseGLName(context, texture->m_TextureIds[i]);
                g_GL.m_DeleteTextures(1, &name);
            }
            free(texture->m_TextureIds);
            free(texture);
        }
        return handle;
    }

    // ------------------------------------------------------------------
    // Sampler state

    void ApplySamplerState(OpenGLContext* context, OpenGLTexture* texture)
    {
        const Texture& base = texture->m_Base;
        // Without GL objects there is nothing to bind.
        if (base.m_NumTextureIds == 0)
            return;
        // Image types get sampler parameters only if they were also created for sampling.
        if ((base.m_Type == TEXTURE_TYPE_IMAGE_2D || base.m_Type == TEXTURE_TYPE_IMAGE_3D) &&
            !(base.m_UsageHintFlags & TEXTURE_USAGE_FLAG_SAMPLE))
            return;

        const OpenGLSamplerState& state = texture->m_Sampler;
        GLenum target = GetOpenGLTextureTarget(base.m_Type);
        // A filter value of 0 stands for "use the context's default", which is resolved here at
        // the time of applying and not stored back into the state.
        TextureFilter min_filter = state.m_MinFilter ? state.m_MinFilter : context->m_BaseContext.m_DefaultTextureMinFilter;
        TextureFilter mag_filter = state.m_MagFilter ? state.m_MagFilter : context->m_BaseContext.m_DefaultTextureMagFilter;
        GLenum gl_min = GetOpenGLTextureFilter(min_filter);
        GLenum gl_mag = GetOpenGLTextureFilter(mag_filter);
        // A texture without its mip levels is incomplete under a mipmap filter.
        if (base.m_MipMapCount < 2)
            gl_min = GetOpenGLFilterWithoutMipmaps(gl_min);

        // Sampler parameters belong to the GL object, so an emulated array needs them set on every
        // layer's object. The last object stays bound to the target when the loop ends.
        for (uint32_t i = 0; i < base.m_NumTextureIds; ++i)
        {
            g_GL.m_BindTexture(target, OpenGLGetGLName(context, texture->m_TextureIds[i]));
            QE_GL_CHECK("qeGraphics::ApplySamplerState");
            g_GL.m_TexParameteri(target, GL_TEXTURE_MIN_FILTER, (GLint) gl_min);
            QE_GL_CHECK("qeGraphics::ApplySamplerState");
            g_GL.m_TexParameteri(target, GL_TEXTURE_MAG_FILTER, (GLint) gl_mag);
            QE_GL_CHECK("qeGraphics::ApplySamplerState");
            g_GL.m_TexParameteri(target, GL_TEXTURE_WRAP_S, (GLint) GetOpenGLTextureWrap(state.m_UWrap));
            QE_GL_CHECK("qeGraphics::ApplySamplerState");
            g_GL.m_TexParameteri(target, GL_TEXTURE_WRAP_T, (GLint) GetOpenGLTextureWrap(state.m_VWrap));
            QE_GL_CHECK("qeGraphics::ApplySamplerState");
            // The R coordinate is the third one, which a wrap mode affects on 3D targets; the
            // other types leave m_WWrap without effect.
            if (Is3DType(base.m_Type))
            {
                g_GL.m_TexParameteri(target, GL_TEXTURE_WRAP_R, (GLint) GetOpenGLTextureWrap(state.m_WWrap));
                QE_GL_CHECK("qeGraphics::ApplySamplerState");
            }
            if (context->m_AnisotropySupport && state.m_MaxAnisotropy > 1.0f)
            {
                // Clamped to what the device offers: a request of 16 on a device with a limit of 8
                // sets 8.
                float anisotropy = state.m_MaxAnisotropy < context->m_MaxAnisotropy ? state.m_MaxAnisotropy : context->m_MaxAnisotropy;
                g_GL.m_TexParameterf(target, GL_TEXTURE_MAX_ANISOTROPY_EXT, anisotropy);
                QE_GL_CHECK("qeGraphics::ApplySamplerState");
            }
        }
    }

    // Records the wish in m_RequestedSampler and makes no GL call. ApplySamplerState reads
    // m_Sampler, so nothing changes in GL until the request has been copied there. A later
    // UploadTexture overwrites this request with the values from its own params.
    void OpenGLSetTextureParams(HContext _context, HTexture handle, TextureFilter minfilter, TextureFilter magfilter, TextureWrap uwrap, TextureWrap vwrap, TextureWrap wwrap, float max_anisotropy)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        AssetContainerLock lock(&context->m_BaseContext);
        OpenGLTexture* texture = GetTexture(context, handle);
        if (!texture)
            return;
        OpenGLSamplerState& state = texture->m_RequestedSampler;
        state.m_MinFilter = minfilter;
        state.m_MagFilter = magfilter;
        state.m_UWrap = uwrap;
        state.m_VWrap = vwrap;
        state.m_WWrap = wwrap;
        // Limited to the device's maximum here as well, so the stored request does not exceed what
        // ApplySamplerState could set.
        state.m_MaxAnisotropy = max_anisotropy < context->m_MaxAnisotropy ? max_anisotropy : context->m_MaxAnisotropy;
    }

    // ------------------------------------------------------------------
    // Uploads

    // The resource size: the level-0 image size over the mip chain, times
    // the faces or the depth.
    static uint32_t EstimateResourceSize(const Texture& base, uint32_t level0_size)
    {
        // Summed in 64 bits, so the multiplications by faces and depth below have room before the
        // result is clamped to 32 bits.
        uint64_t size = 0;
        uint32_t levels = base.m_MipMapCount;
        if (level0_size)
        {
            // Each level has a quarter of the pixels of the one before. A level 0 of 262144 bytes
            // with three levels gives 262144 + 65536 + 16384 = 344064. CheckUpload limits levels
            // to 16, so the largest shift is 30 and stays within the 32-bit value.
            for (uint32_t k = 0; k < levels; ++k)
                size += level0_size >> (2 * k);
        }
        else
        {
            // No data size is known, for instance when storage was allocated without data, so each
            // level is computed from the format and the dimensions. A dimension that shifts down
            // to 0 counts as 1.
            for (uint32_t k = 0; k < levels; ++k)
            {
                uint32_t w = base.m_Width >> k;
                uint32_t h = base.m_Height >> k;
                uint64_t level = GetTextureFormatDataSize(base.m_GraphicsFormat, w ? w : 1, h ? h : 1);
                // A level whose size comes out as 0 is counted as one byte.
                size += level ? level : 1;
            }
        }
        if (base.m_Type == TEXTURE_TYPE_CUBE_MAP || (uint32_t) base.m_Type == 10)
            size *= 6;
        // A depth of 0 means the texture has no depth to multiply by, and must not turn the whole
        // estimate into 0.
        if (base.m_Depth)
            size *= base.m_Depth;
        return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t) size;
    }

    // Everything about an upload that would make GL fail or read past the
    // caller's data; logs and answers false on the first problem.
    static bool CheckUpload(OpenGLContext* context, const OpenGLTexture* texture, const TextureParams& params, bool* out_compressed)
    {
        const Texture& base = texture->m_Base;
        TextureFormat format = params.m_Format;
        // Handed back through out_compressed so that UploadTexture chooses its GL calls from the
        // same decision that was checked here.
        bool compressed = IsCompressedUploadFormat(format);
        *out_compressed = compressed;
        if (!compressed && !IsUncompressedUploadFormat(format))
        {
            qeLogError("Texture format %s can not be uploaded.", TextureFormatToString(format));
            return false;
        }
        // Support for compressed formats differs between devices, so the context is asked before
        // GL sees the format.
        if (compressed && !IsTextureFormatSupported((HContext) context, format))
        {
            qeLogError("Texture format %s is not supported by this device.", TextureFormatToString(format));
            return false;
        }
        // Storage images can not be given a compressed format.
        if (compressed && (base.m_Type == TEXTURE_TYPE_IMAGE_2D || base.m_Type == TEXTURE_TYPE_IMAGE_3D))
        {
            qeLogError("Compressed texture format %s can not be used with %s.", TextureFormatToString(format), TextureTypeToString(base.m_Type));
            return false;
        }
        if ((base.m_Type == TEXTURE_TYPE_2D_ARRAY && !context->m_TextureArraySupport) ||
            (Is3DType(base.m_Type) && !context->m_3DTextureSupport))
        {
            qeLogError("Texture type %s is not supported by this device.", TextureTypeToString(base.m_Type));
            return false;
        }
        // Comes before the level arithmetic below: it keeps the shifts of the dimensions at 15 or
        // less, and the level within the pending-upload mask.
        if (params.m_MipMap >= MAX_MIP_LEVELS)
        {
            qeLogError("Texture mip level %u is out of range.", (uint32_t) params.m_MipMap);
            return false;
        }
        if (params.m_Width > context->m_MaxTextureSize || params.m_Height > context->m_MaxTextureSize)
        {
            qeLogError("Texture of %u x %u is larger than the device's %u.", params.m_Width, params.m_Height, context->m_MaxTextureSize);
            return false;
        }

        // Beyond level 0 (and in every sub-update) the image must fit the
        // level it goes to; level 0 of a full upload sets the size.
        if (params.m_MipMap > 0 || params.m_SubUpdate)
        {
            // Each level halves the size, rounded down and no smaller than 1. At level 7 a 256 x
            // 64 texture is 2 x 1: 256 >> 7 is 2, and 64 >> 7 is 0, raised to 1.
            uint32_t level_width = base.m_Width >> params.m_MipMap;
            uint32_t level_height = base.m_Height >> params.m_MipMap;
            level_width = level_width ? level_width : 1;
            level_height = level_height ? level_height : 1;
            // A full upload replaces the whole level, so its offsets are ignored and count as 0 in
            // the fit test.
            uint32_t x = params.m_SubUpdate ? params.m_X : 0;
            uint32_t y = params.m_SubUpdate ? params.m_Y : 0;
            // Added in 64 bits because a 32-bit sum could wrap: an offset of 0xFFFFFFFF plus a
            // width of 2 would become 1 and seem to fit.
            if ((uint64_t) x + params.m_Width > level_width || (uint64_t) y + params.m_Height > level_height)
            {
                qeLogError("Texture image of %u x %u at (%u, %u) does not fit mip level %u of %u x %u.",
                           params.m_Width, params.m_Height, x, y, (uint32_t) params.m_MipMap, level_width, level_height);
                return false;
            }
        }

        // Null data skips the size check, since there is no buffer to read. For the uncompressed
        // full uploads GL then allocates the level and leaves its contents undefined.
        if (params.m_Data)
        {
            // One image; the caller's buffer holds m_DataSize bytes per image.
            uint64_t needed = ImageSize(format, params.m_Width, params.m_Height);
            // Compressed data of size 0 uploads nothing (below).
            if (params.m_DataSize < needed && !(compressed && params.m_DataSize == 0))
            {
                qeLogError("Texture data of %u bytes is shorter than the %" PRIu64 " bytes of a %u x %u %s image.",
                           params.m_DataSize, needed, params.m_Width, params.m_Height, TextureFormatToString(format));
                return false;
            }
        }
        return true;
    }

    // Does the upload for both the direct and the worker path. The asset lock is held from the
    // lookup to the last GL call, so DoDeleteTexture, which takes the same lock, can not free the
    // record in between. Returns false with the record unchanged when the handle or the params are
    // refused; a GL error does not alter the return value.
    bool UploadTexture(OpenGLContext* context, HTexture handle, const TextureParams& params)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLSetTexture");
        AssetContainerLock lock(&context->m_BaseContext);
        OpenGLTexture* texture = GetTexture(context, handle);
        if (!texture)
        {
            qeLogError("SetTexture: handle 0x%016" PRIx64 " names no texture.", handle);
            return false;
        }
        bool compressed = false;
        // OpenGLSetTextureAsync has already run this check when it queued the job, but the texture
        // may have changed before the worker gets here, so it is repeated under this lock.
        if (!CheckUpload(context, texture, params, &compressed))
            return false;

        Texture& base = texture->m_Base;
        TextureFormat format = params.m_Format;

        // Rows of GL's unpack are 4-byte aligned; tighter rows need a smaller alignment.
        GLint alignment = 4;
        // RGBA rows have four bytes per pixel and so are multiples of 4 at any width. Compressed
        // data is not read in rows of pixels.
        if (format != TEXTURE_FORMAT_RGBA && !compressed)
        {
            uint32_t bytes = GetTextureFormatBitsPerPixel(format) / 8;
            uint32_t row = (bytes ? bytes : 1) * params.m_Width;
            // The largest alignment that adds no padding. With three bytes per pixel, a width of 5
            // gives 15-byte rows and alignment 1, a width of 2 gives 6 bytes and alignment 2, and
            // a width of 4 gives 12 bytes and keeps 4.
            if (row % 4 != 0)
                alignment = (row & 1) ? 1 : 2;
        }
        if (alignment != 4)
        {
            g_GL.m_PixelStorei(GL_UNPACK_ALIGNMENT, alignment);
            QE_GL_CHECK("qeGraphics::OpenGLSetTexture");
        }

        // The count is the highest level uploaded so far plus one, not the number of uploads:
        // level 3 alone makes it 4. It does not shrink here, even when level 0 is replaced.
        // ApplySamplerState allows mipmap filters once it reaches 2.
        uint32_t levels = (uint32_t) params.m_MipMap + 1;
        if (levels > base.m_MipMapCount)
            base.m_MipMapCount = (uint8_t) levels;

        GLenum internal_format = (GLenum) -1;
        GLenum pixel_format = 0;
        GLenum pixel_type = GL_UNSIGNED_BYTE;
        // Fills in the three GL enums for the format. The uncompressed calls below use all of
        // them; the compressed calls take the GL format from pixel_format.
        GetOpenGLTextureFormat(context, format, &internal_format, &pixel_format, &pixel_type);

        // Nothing here copies the pixels; only the params are kept with the record.
        texture->m_Params = params;
        base.m_GraphicsFormat = format;
        // A sub-update changes part of an existing level, so it leaves the dimensions and size
        // accounting as they are.
        if (!params.m_SubUpdate)
        {
            // Level 0 sets the dimensions against which CheckUpload measures the other levels and
            // the sub-updates. When a texture changes size, level 0 therefore has to be uploaded
            // first.
            if (params.m_MipMap == 0)
            {
                base.m_Width = params.m_Width;
                base.m_Height = params.m_Height;
                base.m_Depth = params.m_Depth;
                if (params.m_DataSize)
                    base.m_DataSize = params.m_DataSize;
            }
            // Uploads of other levels estimate from the level-0 size remembered earlier, since
            // their own m_DataSize describes a smaller image. If no size was ever given this is 0,
            // and EstimateResourceSize works from the dimensions.
            uint32_t level0_size = params.m_MipMap == 0 && params.m_DataSize ? params.m_DataSize : base.m_DataSize;
            base.m_ResourceSize = EstimateResourceSize(base, level0_size) + OPENGL_TEXTURE_RECORD_SIZE;
        }

        OpenGLSamplerState& requested = texture->m_RequestedSampler;
        requested.m_MinFilter = params.m_MinFilter;
        requested.m_MagFilter = params.m_MagFilter;
        requested.m_UWrap = params.m_UWrap;
        requested.m_VWrap = params.m_VWrap;
        requested.m_WWrap = params.m_WWrap;
        // Each upload resets the requested anisotropy to at most 1. A higher value has to be
        // requested again with OpenGLSetTextureParams after the upload.
        requested.m_MaxAnisotropy = context->m_MaxAnisotropy < 1.0f ? context->m_MaxAnisotropy : 1.0f;

        GLenum target = GetOpenGLTextureTarget(base.m_Type);
        GLint level = (GLint) params.m_MipMap;
        const uint8_t* data = (const uint8_t*) params.m_Data;
        // Compressed images are exactly the size the format gives; a larger
        // m_DataSize only spaces the images of cube faces apart.
        GLsizei compressed_size = compressed ? (GLsizei) GetTextureFormatDataSize(format, params.m_Width, params.m_Height) : 0;
        // The order in which the six images lie in the caller's buffer. Face 2 is positive Y, so
        // changing this order would put images on the wrong sides of the cube.
        static const GLenum CUBE_FACES[6] = {
            GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_TEXTURE_CUBE_MAP_NEGATIVE_X, GL_TEXTURE_CUBE_MAP_POSITIVE_Y,
            GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, GL_TEXTURE_CUBE_MAP_POSITIVE_Z, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z,
        };

        // One pass for an ordinary texture; an emulated array makes one pass per layer object.
        for (uint32_t i = 0; i < base.m_NumTextureIds; ++i)
        {
            g_GL.m_BindTexture(target, OpenGLGetGLName(context, texture->m_TextureIds[i]));
            QE_GL_CHECK("qeGraphics::OpenGLSetTexture");
            if (!compressed)
            {
                switch (base.m_Type)
                {
                case TEXTURE_TYPE_2D:
                case TEXTURE_TYPE_IMAGE_2D:
                {
                    // One layer per object when a 2D array is emulated.
                    const uint8_t* layer = data ? data + (size_t) i * params.m_DataSize : 0;
                    // A sub-update writes into storage that an earlier full upload of the same
                    // level must have created; the full upload defines that storage anew.
                    if (params.m_SubUpdate)
                        g_GL.m_TexSubImage2D(GL_TEXTURE_2D, level, (GLint) params.m_X, (GLint) params.m_Y, params.m_Width, params.m_Height, pixel_format, pixel_type, layer);
                    else
                        g_GL.m_TexImage2D(GL_TEXTURE_2D, level, (GLint) internal_format, params.m_Width, params.m_Height, 0, pixel_format, pixel_type, layer);
                    QE_GL_CHECK("qeGraphics::OpenGLSetTexture");
                    break;
                }
                // One call covers all layers, and GL steps from layer to layer by the size of the
                // image itself. The layers must therefore follow one another without gaps. Their
                // number comes from m_LayerCount, and a sub-update starts at m_Slice.
                case TEXTURE_TYPE_2D_ARRAY:
                    if (params.m_SubUpdate)
                        g_GL.m_TexSubImage3D(GL_TEXTURE_2D_ARRAY, level, (GLint) params.m_X, (GLint) params.m_Y, (GLint) params.m_Slice, params.m_Width, params.m_Height, params.m_LayerCount, pixel_format, pixel_type, data);
                    else
                        g_GL.m_TexImage3D(GL_TEXTURE_2D_ARRAY, level, (GLint) internal_format, params.m_Width, params.m_Height, params.m_LayerCount, 0, pixel_format, pixel_type, data);
                    QE_GL_CHECK("qeGraphics::OpenGLSetTexture");
                    break;
                case TEXTURE_TYPE_CUBE_MAP:
                    for (uint32_t face = 0; face < 6; ++face)
                    {
                        // The faces are m_DataSize bytes apart: with 65536 bytes per face, face 2
                        // starts at byte 131072. Null data stays null for every face instead of
                        // becoming a small invalid pointer.
                        const uint8_t* face_data = data ? data + (size_t) face * params.m_DataSize : 0;
                        if (params.m_SubUpdate)
                            g_GL.m_TexSubImage2D(CUBE_FACES[face], level, (GLint) params.m_X, (GLint) params.m_Y, params.m_Width, params.m_Height, pixel_format, pixel_type, face_data);
                        else
                            g_GL.m_TexImage2D(CUBE_FACES[face], level, (GLint) internal_format, params.m_Width, params.m_Height, 0, pixel_format, pixel_type, face_data);
                        QE_GL_CHECK("qeGraphics::OpenGLSetTexture");
                    }
                    break;
                default: // the 3D types
                    // The slices lie one after another in the buffer, with m_Depth giving their
                    // number and m_Z the first slice of a sub-update.
                    if (params.m_SubUpdate)
                        g_GL.m_TexSubImage3D(GL_TEXTURE_3D, level, (GLint) params.m_X, (GLint) params.m_Y, (GLint) params.m_Z, params.m_Width, params.m_Height, params.m_Depth, pixel_format, pixel_type, data);
                    else
                        g_GL.m_TexImage3D(GL_TEXTURE_3D, level, (GLint) internal_format, params.m_Width, params.m_Height, params.m_Depth, 0, pixel_format, pixel_type, data);
                    QE_GL_CHECK("qeGraphics::OpenGLSetTexture");
                    break;
                }
            }
            else if (params.m_DataSize)
            {
                // Compressed calls take a GL format and a byte count instead of a pixel format and
                // type. For these formats GetOpenGLTextureFormat has to deliver the compressed
                // enum in pixel_format, which is passed in both the full and the partial calls.
                switch (base.m_Type)
                {
                case TEXTURE_TYPE_2D:
                    // An emulated array gives every object the data from its start.
                    if (params.m_SubUpdate)
                        g_GL.m_CompressedTexSubImage2D(GL_TEXTURE_2D, level, (GLint) params.m_X, (GLint) params.m_Y, params.m_Width, params.m_Height, pixel_format, compressed_size, data);
                    else
                        g_GL.m_CompressedTexImage2D(GL_TEXTURE_2D, level, pixel_format, params.m_Width, params.m_Height, 0, compressed_size, data);
                    QE_GL_CHECK("qeGraphics::OpenGLSetTexture");
                    break;
                case TEXTURE_TYPE_2D_ARRAY:
                {
                    // GL wants the byte count of all layers together. A 64 x 64 layer with 8 bytes
                    // per 4 x 4 block takes 16 x 16 x 8 = 2048 bytes, so three layers pass 6144.
                    GLsizei layers = params.m_LayerCount;
                    if (params.m_SubUpdate)
                        g_GL.m_CompressedTexSubImage3D(GL_TEXTURE_2D_ARRAY, level, (GLint) params.m_X, (GLint) params.m_Y, (GLint) params.m_Slice, params.m_Width, params.m_Height, layers, pixel_format, compressed_size * layers, data);
                    else
                        g_GL.m_CompressedTexImage3D(GL_TEXTURE_2D_ARRAY, level, pixel_format, params.m_Width, params.m_Height, layers, 0, compressed_size * layers, data);
                    QE_GL_CHECK("qeGraphics::OpenGLSetTexture");
                    break;
                }
                case TEXTURE_TYPE_CUBE_MAP:
                    for (uint32_t face = 0; face < 6; ++face)
                    {
                        const uint8_t* face_data = data ? data + (size_t) face * params.m_DataSize : 0;
                        if (params.m_SubUpdate)
                            g_GL.m_CompressedTexSubImage2D(CUBE_FACES[face], level, (GLint) params.m_X, (GLint) params.m_Y, params.m_Width, params.m_Height, pixel_format, compressed_size, face_data);
                        else
                            g_GL.m_CompressedTexImage2D(CUBE_FACES[face], level, pixel_format, params.m_Width, params.m_Height, 0, compressed_size, face_data);
                        QE_GL_CHECK("qeGraphics::OpenGLSetTexture");
                    }
                    break;
                default: // TEXTURE_TYPE_3D
                {
                    // As with the array layers, the byte count is that of one slice times the
                    // number of slices.
                    GLsizei depth = params.m_Depth;
                    if (params.m_SubUpdate)
                        g_GL.m_CompressedTexSubImage3D(GL_TEXTURE_3D, level, (GLint) params.m_X, (GLint) params.m_Y, (GLint) params.m_Z, params.m_Width, params.m_Height, depth, pixel_format, compressed_size * depth, data);
                    else
                        g_GL.m_CompressedTexImage3D(GL_TEXTURE_3D, level, pixel_format, params.m_Width, params.m_Height, depth, 0, compressed_size * depth, data);
                    QE_GL_CHECK("qeGraphics::OpenGLSetTexture");
                    break;
                }
                }
            }
        }

        g_GL.m_BindTexture(target, 0);
        QE_GL_CHECK("qeGraphics::OpenGLSetTexture");
        if (alignment != 4)
        {
            // The unpack alignment is state of the GL context and outlives this call. It must
            // return to 4, because the code above sets it only when it needs another value.
            g_GL.m_PixelStorei(GL_UNPACK_ALIGNMENT, 4);
            QE_GL_CHECK("qeGraphics::OpenGLSetTexture");
        }
        return true;
    }

    // The result is dropped here, so a refused upload shows up in the log and nowhere else.
    void OpenGLSetTexture(HContext context, HTexture texture, const TextureParams& params)
    {
        UploadTexture((OpenGLContext*) context, texture, params);
    }

    // ------------------------------------------------------------------
    // Asynchronous uploads

    static int32_t SetTextureAsyncProcess(qeJobSystem::JobContext*, qeJobSystem::HJob, void* job_context, void* data)
    {
        OpenGLContext* context = (OpenGLContext*) job_context;
        SetTextureAsyncState& state = context->m_BaseContext.m_SetTextureAsyncState;
        // The job's data pointer carries the index of the entry itself, not an address.
        uint16_t index = (uint16_t) (uintptr_t) data;
        SetTextureAsyncParams entry = GetSetTextureAsyncParams(state, index);
        // A context on its way out: the texture may be deleted any moment.
        if (!IsDeleteContextRequested(&context->m_BaseContext))
        {
            UploadTexture(context, entry.m_Texture, entry.m_Params);
            // Submits the upload's commands to GL now instead of leaving them in this thread's
            // command buffer until something else flushes it.
            g_GL.m_Flush();
            // UploadTexture has released its lock by now, so the texture is looked up again before
            // its record is touched. The pending bit is cleared whether or not the upload
            // succeeded; otherwise a failed one would keep the texture pending.
            AssetContainerLock lock(&context->m_BaseContext);
            OpenGLTexture* texture = GetTexture(context, entry.m_Texture);
            if (texture)
                ClearTextureUploadPending(&texture->m_Base, entry.m_Params.m_MipMap);
        }
        // Reached also when the upload was skipped for a context being deleted, so the entry
        // counts as processed in either case.
        MarkSetTextureAsyncProcessed(state, index);
        return 0;
    }

    // Runs the caller's callback and then gives the index back. The job's status and result are
    // ignored, so the callback fires for a skipped or failed upload too and does not say which it
    // was.
    static void SetTextureAsyncComplete(qeJobSystem::JobContext*, qeJobSystem::HJob, qeJobSystem::JobStatus, void* job_context, void* data, int32_t)
    {
        OpenGLContext* context = (OpenGLContext*) job_context;
        SetTextureAsyncState& state = context->m_BaseContext.m_SetTextureAsyncState;
        uint16_t index = (uint16_t) (uintptr_t) data;
        SetTextureAsyncParams entry = GetSetTextureAsyncParams(state, index);
        if (entry.m_Callback)
            entry.m_Callback(entry.m_Texture, entry.m_UserData);
        ReturnSetTextureAsyncIndex(state, index);
    }

    // Uploads on the worker if the context supports it, else at once. A non-null callback is
    // called once on each path: after the direct upload, on refusal, when the job can not be
    // queued, or from SetTextureAsyncComplete. It therefore may run before this function returns.
    // No pixels are copied here, so the caller should keep its buffer until the callback.
    void OpenGLSetTextureAsync(HContext _context, HTexture handle, const TextureParams& params, SetTextureAsyncCallback callback, void* user_data)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        if (!context->m_AsyncProcessingSupport)
        {
            UploadTexture(context, handle, params);
            if (callback)
                callback(handle, user_data);
            return;
        }

        {
            // Refused here rather than on the worker, so the caller hears of
            // it (and gets its callback) at once.
            AssetContainerLock lock(&context->m_BaseContext);
            OpenGLTexture* texture = GetTexture(context, handle);
            bool compressed = false;
            if (!texture || !CheckUpload(context, texture, params, &compressed))
            {
                if (!texture)
                    qeLogError("SetTextureAsync: handle 0x%016" PRIx64 " names no texture.", handle);
                if (callback)
                    callback(handle, user_data);
                return;
            }
            // Set before the job is pushed: the worker could otherwise finish and clear the bit
            // first, leaving it set for good. From here on OpenGLDeleteTexture sees the upload and
            // postpones the deletion.
            SetTextureUploadPending(&texture->m_Base, params.m_MipMap);
        }

        SetTextureAsyncState& state = context->m_BaseContext.m_SetTextureAsyncState;
        // The params, callback and user data go into an entry of the shared state, and the job
        // carries just its index.
        uint16_t index = AllocateSetTextureAsyncIndex(state, handle, params, callback, user_data);
        qeJobSystem::JobDescription job = { SetTextureAsyncProcess, SetTextureAsyncComplete, context, (void*) (uintptr_t) index };
        qeJobSystem::JobContext* jobs = context->m_BaseContext.m_JobContext;
        qeJobSystem::HJob hjob = qeJobSystem::CreateJob(jobs, &job);
        // Nothing will run the process or complete function for this job, so their bookkeeping is
        // done here by hand: clear the pending bit, mark the entry processed, return its index,
        // call back.
        if (hjob == qeJobSystem::INVALID_JOB || qeJobSystem::PushJob(jobs, hjob) != qeJobSystem::JOBSYSTEM_RESULT_OK)
        {
            // The job system is stopping: the upload never runs.
            qeLogError("SetTextureAsync: the upload job could not be queued.");
            {
                AssetContainerLock lock(&context->m_BaseContext);
                // The lock was released after the bit was set, so the earlier pointer may be stale
                // and the handle is resolved again.
                OpenGLTexture* texture = GetTexture(context, handle);
                if (texture)
                    ClearTextureUploadPending(&texture->m_Base, params.m_MipMap);
            }
            MarkSetTextureAsyncProcessed(state, index);
            ReturnSetTextureAsyncIndex(state, index);
            if (callback)
                callback(handle, user_data);
        }
    }

    // ------------------------------------------------------------------
    // Deletion

    void DoDeleteTexture(OpenGLContext* context, HTexture handle)
    {
        // Deletes the GL objects and the record in one stretch under the lock, so no upload can be
        // using them. A handle that no longer resolves to a texture is ignored.
        AssetContainerLock lock(&context->m_BaseContext);
        OpenGLTexture* texture = GetTexture(context, handle);
        if (!texture)
            return;
        uint32_t count = texture->m_Base.m_NumTextureIds;
        GLuint names[256];
        for (uint32_t first = 0; first < count; first += 256)
        {
            uint32_t n = count - first < 256 ? count - first : 256;
            for (uint32_t i = 0; i < n; ++i)
            {
                // The name must be read before the registration is released; GL gets the collected
                // names afterwards, in batches of up to 256.
                names[i] = OpenGLGetGLName(context, texture->m_TextureIds[first + i]);
                OpenGLReleaseGLName(context, texture->m_TextureIds[first + i]);
            }
            g_GL.m_DeleteTextures((GLsizei) n, names);
            QE_GL_CHECK("qeGraphics::DoDeleteTexture");
        }
        free(texture->m_TextureIds);
        // The handle leaves the container before the record is freed, so a lookup can not return
        // freed memory.
        ReleaseAsset(&context->m_BaseContext, handle);
        free(texture);
    }

    static int32_t DeleteTextureProcess(qeJobSystem::JobContext*, qeJobSystem::HJob, void* job_context, void* data)
    {
        // The job data is the texture handle itself, so there is no entry to mark or return, and
        // the job needs no complete function.
        DoDeleteTexture((OpenGLContext*) job_context, (HTexture) (uintptr_t) data);
        return 0;
    }

    // Deletes without looking at the pending mask; OpenGLDeleteTexture is the entry that checks it
    // first.
    void OpenGLDeleteTextureNow(OpenGLContext* context, HTexture texture)
    {
        if (!context->m_AsyncProcessingSupport)
        {
            DoDeleteTexture(context, texture);
            return;
        }
        // On the worker, behind the uploads it has queued for this texture.
        AssetContainerLock lock(&context->m_BaseContext);
        qeJobSystem::JobContext* jobs = context->m_BaseContext.m_JobContext;
        qeJobSystem::JobDescription job = { DeleteTextureProcess, 0, context, (void*) (uintptr_t) texture };
        qeJobSystem::HJob hjob = qeJobSystem::CreateJob(jobs, &job);
        // If the job can not be queued, the deletion happens on the calling thread.
        // DoDeleteTexture takes the asset lock again while this function still holds it, so the
        // lock has to allow nesting.
        if (hjob == qeJobSystem::INVALID_JOB || qeJobSystem::PushJob(jobs, hjob) != qeJobSystem::JOBSYSTEM_RESULT_OK)
            DoDeleteTexture(context, texture);   // nothing is queued any more
    }

    void OpenGLDeleteTexture(HContext _context, HTexture texture)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        // Comes before the pending query, so a handle that is already invalid is dropped without
        // further work.
        if (!IsAssetHandleValid(_context, texture))
            return;
        if (IsTextureUploadPending(_context, texture))
        {
            // The handle is put on the async state's list and nothing is freed yet, because a
            // queued upload still refers to this texture.
            PushSetTextureAsyncDeleteTexture(context->m_BaseContext.m_SetTextureAsyncState, texture);
            return;
        }
        OpenGLDeleteTextureNow(context, texture);
    }

    // ------------------------------------------------------------------
    // Units and queries

    void OpenGLEnableTexture(HContext _context, uint32_t unit, uint8_t id_index, HTexture texture)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        if (unit >= MAX_TEXTURE_UNITS)
        {
            qeLogError("Texture unit %u is out of range (%u units).", unit, MAX_TEXTURE_UNITS);
            return;
        }
        // Records the choice for the unit; no GL call is made and the handle is not checked here.
        // A texture deleted later leaves its handle in the unit until it is replaced or disabled.
        context->m_TextureUnits[unit].m_Texture = texture;
        context->m_TextureUnits[unit].m_IdIndex = id_index;
    }

    void OpenGLDisableTexture(HContext _context, uint32_t unit, HTexture)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        if (unit >= MAX_TEXTURE_UNITS)
        {
            qeLogError("Texture unit %u is out of range (%u units).", unit, MAX_TEXTURE_UNITS);
            return;
        }
        // Clears the unit whatever texture it holds, without comparing it with the handle passed
        // in.
        context->m_TextureUnits[unit].m_Texture = 0;
        context->m_TextureUnits[unit].m_IdIndex = 0;
    }

    uint32_t OpenGLGetMaxTextureSize(HContext context)
    {
        return ((OpenGLContext*) context)->m_MaxTextureSize;
    }

    HandleResult OpenGLGetTextureHandle(HTexture handle, void** out_handle)
    {
        *out_handle = 0;
        if (!handle)
            return HANDLE_RESULT_ERROR;
        // The function receives no context, so it uses the global one and reports NOT_AVAILABLE
        // when there is none.
        OpenGLContext* context = g_OpenGLContext;
        if (!context)
            return HANDLE_RESULT_NOT_AVAILABLE;
        AssetContainerLock lock(&context->m_BaseContext);
        OpenGLTexture* texture = GetTexture(context, handle);
        // The result refers to the first GL object, so for an emulated array it gives layer 0. On
        // every failure out_handle stays null, as set at the top.
        if (!texture || texture->m_Base.m_NumTextureIds == 0)
            return HANDLE_RESULT_NOT_AVAILABLE;
        *out_handle = OpenGLGetGLNameRef(context, texture->m_TextureIds[0]);
        return HANDLE_RESULT_OK;
    }
}
