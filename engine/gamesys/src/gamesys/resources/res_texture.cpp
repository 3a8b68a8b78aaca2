// The "texturec" resource type: chooses the first alternative of a texture
// image the device can sample, creates the device texture and uploads every
// level asynchronously. The resource is pending until the device has all
// the data; a destroy meanwhile is deferred to post-create. Hot reloads and
// script updates write into the existing texture and wait for the device.
//
// The pixels of an image are read only inside the data that came with it:
// the file's bytes after the message, or the pixels an in-memory image hands
// beside its message. Every level of every alternative has been checked to
// lie inside that data before anything is uploaded (CheckTextureImage).
#include <qesdk/gamesys/texture.h>

#include <stdlib.h>
#include <string.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_transcoder.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>

#include "res_texture_private.h"
#include "res_type_private.h"

namespace qeGameSystem
{
    using namespace qeGameSystemYDF;
    typedef qeResource::Result Result;

    // Transparent black for textures that cannot hold their image. Large
    // enough for every layer of a 1 x 1 array (at most 255) or cube map the
    // device reads from one upload.
    static const uint8_t BLANK_PIXELS[4 * 256] = {0};

    // How long recreate sleeps between looks at the device's pending state.
    static const uint32_t PENDING_POLL_US = 250;

    // Handed from preload to create and post-create (and built anew by recreate).
    struct TextureImageSelection
    {
        void*                     m_KeptBuffer;       // the file buffer, taken over from the loader (malloc'ed)
        TextureImage*             m_DecodedMessage;   // decoded here: freed with the selection
        const TextureImage*       m_Message;
        const uint8_t*            m_PixelBase;        // the first alternative's data
        uint32_t                  m_PixelsSize;       // bytes from m_PixelBase on
        uint8_t*                  m_TranscodedLevels[MAX_MIPMAP_COUNT];
        uint32_t                  m_TranscodedSizes[MAX_MIPMAP_COUNT];
        const Image*              m_SelectedImage;
        const uint8_t*            m_SelectedData;
        qeGraphics::TextureFormat m_SelectedFormat;
        uint32_t                  m_LevelCount;
    };

    static void FreeTranscodedLevels(TextureImageSelection* selection)
    {
        for (uint32_t i = 0; i < MAX_MIPMAP_COUNT; ++i)
        {
            free(selection->m_TranscodedLevels[i]);
            selection->m_TranscodedLevels[i] = 0;
            selection->m_TranscodedSizes[i] = 0;
        }
    }

    static void FreeSelection(TextureImageSelection* selection)
    {
        if (!selection)
            return;
        FreeTranscodedLevels(selection);
        if (selection->m_DecodedMessage)
            qeYDF::FreeMessage(selection->m_DecodedMessage);
        free(selection->m_KeptBuffer);
        free(selection);
    }

    static uint32_t LayerCount(const TextureImage* message)
    {
        return message->m_Count ? message->m_Count : 1;
    }

    static qeGraphics::TextureType MessageTextureType(const TextureImage* message)
    {
        int32_t type = ImageTypeToTextureType((uint32_t)message->m_Type);
        return type < 0 ? qeGraphics::TEXTURE_TYPE_2D : (qeGraphics::TextureType)type;   // checked when decoded
    }

    // Chooses the first alternative the device can sample, transcoding
    // supercompressed data where that is what it takes.
    static void SelectTextureImage(const char* name, qeGraphics::HContext context, TextureImageSelection* selection)
    {
        const TextureImage* message = selection->m_Message;
        qeGraphics::TextureType texture_type = MessageTextureType(message);
        selection->m_SelectedImage = 0;
        selection->m_SelectedData = 0;
        selection->m_SelectedFormat = qeGraphics::TEXTURE_FORMAT_RGBA;
        selection->m_LevelCount = 0;
        uint32_t offset = 0;
        for (uint32_t a = 0; a < message->m_Alternatives.m_Count; ++a)
        {
            const Image* image = &message->m_Alternatives[a];
            const uint8_t* data = selection->m_PixelBase + offset;
            offset += image->m_DataSize;
            int32_t format = ImageFormatToTextureFormat((uint32_t)image->m_Format);
            if (format < 0)
                continue;
            qeGraphics::TextureFormat target = (qeGraphics::TextureFormat)format;
            uint32_t level_count = image->m_MipMapOffset.m_Count;
            if (qeGraphics::IsCompressionTypeTranscoded((qeGraphics::CompressionType)image->m_CompressionType))
            {
                target = qeGraphics::GetSupportedTextureFormat(context, target, image->m_Width, image->m_Height, texture_type);
                qeGraphics::TranscodeImage transcode;
                transcode.m_MipMapSize = image->m_MipMapSize.m_Elements;
                transcode.m_MipMapCount = image->m_MipMapSize.m_Count;
                transcode.m_MipMapSizeCompressed = image->m_MipMapSizeCompressed.m_Elements;
                transcode.m_MipMapSizeCompressedCount = image->m_MipMapSizeCompressed.m_Count;
                transcode.m_Data = data;
                transcode.m_DataSize = image->m_DataSize;
                level_count = MAX_MIPMAP_COUNT;
                FreeTranscodedLevels(selection);
                if (!qeGraphics::Transcode(name, transcode, (uint8_t)LayerCount(message), target, selection->m_TranscodedLevels,
                                           selection->m_TranscodedSizes, &level_count))
                {
                    qeLogError("Failed to transcode %s", name);
                    FreeTranscodedLevels(selection);
                    continue;
                }
            }
            if (qeGraphics::IsTextureFormatSupportedForType(context, texture_type, target))
            {
                selection->m_SelectedImage = image;
                selection->m_SelectedData = data;
                selection->m_SelectedFormat = target;
                selection->m_LevelCount = level_count;
                return;
            }
            FreeTranscodedLevels(selection);
        }
    }

    // Builds a selection over a decoded message and its pixels.
    static TextureImageSelection* NewSelection(const char* name, qeGraphics::HContext context, TextureImage* decoded,
                                               const TextureImage* message, const uint8_t* pixels, uint32_t pixels_size)
    {
        TextureImageSelection* selection = (TextureImageSelection*)calloc(1, sizeof(TextureImageSelection));
        if (!selection)
        {
            if (decoded)
                qeYDF::FreeMessage(decoded);
            return 0;
        }
        selection->m_DecodedMessage = decoded;
        selection->m_Message = message;
        selection->m_PixelBase = pixels;
        selection->m_PixelsSize = pixels_size;
        SelectTextureImage(name, context, selection);
        return selection;
    }

    static void UploadBlank(qeGraphics::HContext context, qeGraphics::HTexture texture, const TextureImage* message)
    {
        qeGraphics::TextureParams params;
        params.m_Data = BLANK_PIXELS;
        params.m_DataSize = 4;
        params.m_Format = qeGraphics::TEXTURE_FORMAT_RGBA;
        params.m_MinFilter = qeGraphics::TEXTURE_FILTER_LINEAR;
        params.m_MagFilter = qeGraphics::TEXTURE_FILTER_LINEAR;
        params.m_Width = 1;
        params.m_Height = 1;
        params.m_Depth = 1;
        params.m_LayerCount = (uint8_t)LayerCount(message);
        qeGraphics::SetTextureAsync(context, texture, params, 0, 0);
    }

    // Checks one level before it is uploaded: a level the texture can have,
    // the size that level has, and at least the bytes the device will read.
    static bool CheckLevel(const qeGraphics::TextureParams& params, uint32_t base_width, uint32_t base_height, bool sub_update)
    {
        uint32_t larger = base_width > base_height ? base_width : base_height;
        uint32_t level_count = qeGraphics::GetMipmapCount((uint16_t)(larger ? larger : 1));
        if (params.m_MipMap >= level_count)
            return false;
        if (!sub_update)
        {
            uint32_t width = base_width >> params.m_MipMap;
            uint32_t height = base_height >> params.m_MipMap;
            if (params.m_Width != (width ? width : 1) || params.m_Height != (height ? height : 1))
                return false;
        }
        // 64-bit sizes: a level of 4 GiB and more never fits a 32-bit data size.
        uint64_t needed = qeGraphics::GetTextureFormatDataSize(params.m_Format, params.m_Width, params.m_Height);
        return needed != 0 && params.m_DataSize >= needed;
    }

    static Result UploadTextureImage(const char* name, qeGraphics::HContext context, TextureImageSelection* selection,
                                     uint64_t upload_params, qeGraphics::HTexture existing, qeGraphics::HTexture* out_texture)
    {
        const TextureImage* message = selection->m_Message;
        const Image* image = selection->m_SelectedImage;
        qeGraphics::TextureType texture_type = MessageTextureType(message);
        *out_texture = existing;

        if (!image)
        {
            qeLogError("No matching texture format found for %s. Using blank texture.", name);
            qeGraphics::HTexture texture = existing;
            if (!texture)
            {
                qeGraphics::TextureCreationParams creation;
                creation.m_Type = texture_type;
                creation.m_Width = 1;
                creation.m_Height = 1;
                creation.m_Depth = 1;
                creation.m_OriginalWidth = 1;
                creation.m_OriginalHeight = 1;
                creation.m_LayerCount = (uint8_t)LayerCount(message);
                creation.m_MipMapCount = 1;
                creation.m_UsageHintBits = qeGraphics::TEXTURE_USAGE_FLAG_SAMPLE;
                texture = qeGraphics::NewTexture(context, creation);
                if (!texture)
                    return qeResource::RESULT_FORMAT_ERROR;
            }
            UploadBlank(context, texture, message);
            *out_texture = texture;
            return qeResource::RESULT_OK;
        }

        uint16_t x = (uint16_t)(upload_params & 0xffff);
        uint16_t y = (uint16_t)((upload_params >> 16) & 0xffff);
        uint16_t z = (uint16_t)((upload_params >> 32) & 0xffff);
        uint8_t page = (uint8_t)((upload_params >> 48) & 0xff);
        uint8_t level = (uint8_t)((upload_params >> 56) & 0x1f);
        bool one_level = (upload_params & UPLOAD_PARAMS_ONE_LEVEL) != 0;
        bool sub_update = (upload_params & UPLOAD_PARAMS_SUB_UPDATE) != 0;

        qeGraphics::TextureParams params;
        qeGraphics::GetDefaultTextureFilters(context, params.m_MinFilter, params.m_MagFilter);
        params.m_Format = selection->m_SelectedFormat;
        params.m_UWrap = qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
        params.m_VWrap = qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
        params.m_X = x;
        params.m_Y = y;
        params.m_Z = z;
        params.m_Slice = page;
        params.m_Width = (uint16_t)image->m_Width;
        params.m_Height = (uint16_t)image->m_Height;
        params.m_Depth = (uint16_t)(image->m_Depth ? image->m_Depth : 1);
        params.m_LayerCount = (uint8_t)LayerCount(message);
        params.m_MipMap = level & 0x7f;
        params.m_SubUpdate = sub_update ? 1 : 0;

        qeGraphics::HTexture texture = existing;
        uint32_t base_width = image->m_Width;
        uint32_t base_height = image->m_Height;
        if (!texture)
        {
            qeGraphics::TextureCreationParams creation;
            creation.m_Type = texture_type;
            creation.m_Width = (uint16_t)image->m_Width;
            creation.m_Height = (uint16_t)image->m_Height;
            creation.m_Depth = (uint16_t)(image->m_Depth ? image->m_Depth : 1);
            creation.m_OriginalWidth = (uint16_t)image->m_OriginalWidth;
            creation.m_OriginalHeight = (uint16_t)image->m_OriginalHeight;
            creation.m_LayerCount = (uint8_t)LayerCount(message);
            creation.m_MipMapCount = (uint8_t)(selection->m_LevelCount ? selection->m_LevelCount : 1);
            creation.m_UsageHintBits = (uint8_t)(message->m_UsageFlags ? message->m_UsageFlags : qeGraphics::TEXTURE_USAGE_FLAG_SAMPLE);
            texture = qeGraphics::NewTexture(context, creation);
            if (!texture)
                return qeResource::RESULT_FORMAT_ERROR;
            *out_texture = texture;
        }
        else
        {
            uint32_t width = qeGraphics::GetTextureWidth(context, texture);
            uint32_t height = qeGraphics::GetTextureHeight(context, texture);
            uint32_t larger = width > height ? width : height;
            uint32_t max_level = qeGraphics::GetMipmapCount((uint16_t)(larger ? larger : 1)) - 1;
            if (one_level && level > max_level)
            {
                qeLogError("Texture mipmap level %u exceeds maximum mipmap level %u.", level, max_level);
                return qeResource::RESULT_INVALID_DATA;
            }
            if (sub_update)
            {
                uint32_t level_width = width >> level;
                uint32_t level_height = height >> level;
                level_width = level_width ? level_width : 1;
                level_height = level_height ? level_height : 1;
                if ((uint32_t)x + image->m_Width > level_width || (uint32_t)y + image->m_Height > level_height)
                {
                    qeLogError("Texture size %ux%u at offset %u,%u exceeds maximum texture size (%ux%u) for mipmap level %u.",
                               image->m_Width, image->m_Height, x, y, level_width, level_height, level);
                    return qeResource::RESULT_INVALID_DATA;
                }
                // Only 3D textures have slices; any other takes z 0 alone
                // (the layers of an array are its pages).
                qeGraphics::TextureType existing_type = qeGraphics::GetTextureType(context, texture);
                bool volume = existing_type == qeGraphics::TEXTURE_TYPE_3D || existing_type == qeGraphics::TEXTURE_TYPE_IMAGE_3D;
                uint32_t level_depth = volume ? (uint32_t)qeGraphics::GetTextureDepth(context, texture) >> level : 1;
                level_depth = level_depth ? level_depth : 1;
                uint32_t image_depth = volume && image->m_Depth ? image->m_Depth : 1;
                if ((uint32_t)z + image_depth > level_depth)
                {
                    qeLogError("Texture depth %u at offset %u exceeds maximum texture depth (%u) for mipmap level %u.", image_depth, z,
                               level_depth, level);
                    return qeResource::RESULT_INVALID_DATA;
                }
                uint32_t pages = qeGraphics::GetTexturePageCount(texture);
                if (page >= pages)
                {
                    qeLogError("Page index %u exceeds maximum texture page count %u", page, pages);
                    return qeResource::RESULT_INVALID_DATA;
                }
            }
            if (one_level && level > 0)
            {
                base_width = width;
                base_height = height;
            }
        }

        uint32_t image_levels = image->m_MipMapOffset.m_Count;
        if (image_levels < 2)
        {
            if (params.m_MinFilter == qeGraphics::TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST)
                params.m_MinFilter = qeGraphics::TEXTURE_FILTER_NEAREST;
            else if (params.m_MinFilter == qeGraphics::TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST)
                params.m_MinFilter = qeGraphics::TEXTURE_FILTER_LINEAR;
        }

        uint32_t max_size = qeGraphics::GetMaxTextureSize(context);
        if (max_size < image->m_Width || max_size < image->m_Height)
        {
            qeLogError("Texture size %ux%u exceeds maximum supported texture size (%ux%u). Using blank texture.", image->m_Width,
                       image->m_Height, max_size, max_size);
            UploadBlank(context, texture, message);
            return qeResource::RESULT_OK;
        }

        if (one_level)
        {
            if (selection->m_TranscodedLevels[0])
            {
                params.m_Data = selection->m_TranscodedLevels[0];
                params.m_DataSize = selection->m_TranscodedSizes[0];
            }
            else if (image_levels > 0)
            {
                params.m_Data = selection->m_SelectedData + image->m_MipMapOffset[0];
                params.m_DataSize = image->m_MipMapSize[0];
            }
            if (!params.m_Data || !CheckLevel(params, base_width, base_height, sub_update))
            {
                qeLogError("Unable to create mipmap %d, texture parameters are invalid.", (int)level);
                return qeResource::RESULT_FORMAT_ERROR;
            }
            qeGraphics::SetTextureAsync(context, texture, params, 0, 0);
            return qeResource::RESULT_OK;
        }

        for (uint32_t i = 0; i < selection->m_LevelCount; ++i)
        {
            if (selection->m_TranscodedLevels[0])
            {
                params.m_Data = selection->m_TranscodedLevels[i];
                params.m_DataSize = selection->m_TranscodedSizes[i];
            }
            else
            {
                params.m_Data = selection->m_SelectedData + image->m_MipMapOffset[i];
                params.m_DataSize = image->m_MipMapSize[i];
            }
            params.m_MipMap = (uint8_t)(i & 0x7f);
            // Missing dimensions (a short table) fall back to the halved base size.
            uint32_t width = 2 * i < image->m_MipMapDimensions.m_Count ? image->m_MipMapDimensions[2 * i] : base_width >> i;
            uint32_t height = 2 * i + 1 < image->m_MipMapDimensions.m_Count ? image->m_MipMapDimensions[2 * i + 1] : base_height >> i;
            params.m_Width = (uint16_t)(width ? width : 1);
            params.m_Height = (uint16_t)(height ? height : 1);
            if (!params.m_Data || width > 0xffff || height > 0xffff || !CheckLevel(params, base_width, base_height, false))
            {
                qeLogError("Unable to create mipmap %d, texture parameters are invalid.", (int)i);
                return qeResource::RESULT_FORMAT_ERROR;
            }
            qeGraphics::SetTextureAsync(context, texture, params, 0, 0);
        }
        return qeResource::RESULT_OK;
    }

    // Uploads into a texture follow the texture (a cube map takes six faces
    // of the given size, an array all its layers), while the data was checked
    // against the new image: an image of another type, layer count or format
    // needs a texture of its own.
    static bool FitsTexture(qeGraphics::HContext context, const TextureResource* resource, const TextureImageSelection* selection)
    {
        const TextureImage* message = selection->m_Message;
        qeGraphics::TextureFormat format = selection->m_SelectedImage ? selection->m_SelectedFormat : qeGraphics::TEXTURE_FORMAT_RGBA;
        if (format != qeGraphics::GetTextureFormat(context, resource->m_Texture))
            return false;
        // A render target's texture was not made here: the device says what it is.
        if (resource->m_TextureBorrowed)
            return MessageTextureType(message) == qeGraphics::GetTextureType(context, resource->m_Texture) && LayerCount(message) == 1;
        return MessageTextureType(message) == (qeGraphics::TextureType)resource->m_TextureType && LayerCount(message) == resource->m_LayerCount;
    }

    static void SetTextureShape(TextureResource* resource, const TextureImage* message)
    {
        resource->m_TextureType = (uint8_t)MessageTextureType(message);
        resource->m_LayerCount = (uint8_t)LayerCount(message);
    }

    static void WaitForUpload(qeGraphics::HContext context, qeGraphics::HTexture texture)
    {
        while (texture && qeGraphics::IsTextureUploadPending(context, texture))
            qeTime::Sleep(PENDING_POLL_US);
    }

    static void DeleteTextureResource(qeGraphics::HContext context, TextureResource* resource)
    {
        if (resource->m_Texture && !resource->m_TextureBorrowed)
            qeGraphics::DeleteTexture(context, resource->m_Texture);
        free(resource);
    }

    static bool CheckContext(void* context, const char* name)
    {
        if (context)
            return true;
        qeLogError("Unable to load texture '%s': the texture type has no graphics context", name ? name : "<unknown>");
        return false;
    }

    // ------------------------------------------------------------------ callbacks

    Result ResTexturePreload(const qeResource::PreloadParams* params)
    {
        if (!CheckContext(params->m_Context, params->m_Filename))
            return qeResource::RESULT_INVAL;
        TextureImage* message = 0;
        const uint8_t* pixels = 0;
        uint32_t pixels_size = 0;
        Result result = DecodeTextureMessage(params->m_Filename, params->m_Buffer, params->m_BufferSize, &message, &pixels, &pixels_size);
        if (result != qeResource::RESULT_OK)
            return result;

        // An image built in memory by this thread carries its pixels beside
        // the encoded bytes; it is recognised by the very bytes it encoded.
        InMemoryTextureSource* source = GetInMemoryTextureSource();
        bool in_memory = source->m_Encoded && source->m_Encoded == params->m_Buffer && source->m_EncodedSize == params->m_BufferSize;
        if (in_memory)
        {
            pixels = source->m_Pixels;
            pixels_size = source->m_PixelsSize;
        }
        result = CheckTextureImage(params->m_Filename, message, pixels_size);
        if (result != qeResource::RESULT_OK)
        {
            qeYDF::FreeMessage(message);
            return result;
        }

        // The uploads read the pixels until post-create has seen them done.
        // The synchronous load keeps its buffer that long; a buffer the
        // asynchronous loader offers is taken over, as it would be freed
        // right after create.
        TextureImageSelection* selection = NewSelection(params->m_Filename, (qeGraphics::HContext)params->m_Context, message, message,
                                                        pixels, pixels_size);
        if (!selection)
            return qeResource::RESULT_OUT_OF_MEMORY;
        if (params->m_IsBufferTransferrable && params->m_IsBufferOwnershipTransferred && !in_memory)
        {
            selection->m_KeptBuffer = (void*)params->m_Buffer;
            *params->m_IsBufferOwnershipTransferred = true;
        }
        *params->m_PreloadData = selection;
        return qeResource::RESULT_OK;
    }

    Result ResTextureCreate(const qeResource::CreateParams* params)
    {
        TextureImageSelection* selection = (TextureImageSelection*)params->m_PreloadData;
        if (!selection || !CheckContext(params->m_Context, params->m_Filename))
        {
            FreeSelection(selection);
            return qeResource::RESULT_INVAL;
        }
        qeGraphics::HContext context = (qeGraphics::HContext)params->m_Context;
        TextureResource* resource = (TextureResource*)calloc(1, sizeof(TextureResource));
        if (!resource)
        {
            FreeSelection(selection);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        if (selection->m_Message->m_Alternatives.m_Count > 0)
        {
            resource->m_UploadPending = 1;
            qeGraphics::HTexture texture = 0;
            Result result = UploadTextureImage(params->m_Filename, context, selection, 0, 0, &texture);
            if (result != qeResource::RESULT_OK)
            {
                // Levels already queued read the selection's data: let them finish first.
                WaitForUpload(context, texture);
                if (texture)
                    qeGraphics::DeleteTexture(context, texture);
                free(resource);
                FreeSelection(selection);
                return result;
            }
            resource->m_Texture = texture;
            SetTextureShape(resource, selection->m_Message);
            resource->m_OriginalWidth = qeGraphics::GetOriginalTextureWidth(context, texture);
            resource->m_OriginalHeight = qeGraphics::GetOriginalTextureHeight(context, texture);
        }
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = (uint32_t)sizeof(TextureResource);
        return qeResource::RESULT_OK;
    }

    Result ResTexturePostCreate(const qeResource::PostCreateParams* params)
    {
        qeGraphics::HContext context = (qeGraphics::HContext)params->m_Context;
        TextureResource* resource = (TextureResource*)params->m_Resource->m_Resource;
        TextureImageSelection* selection = (TextureImageSelection*)params->m_PreloadData;
        if (resource->m_DestroyRequested)
        {
            WaitForUpload(context, resource->m_Texture);
            FreeSelection(selection);
            DeleteTextureResource(context, resource);
            return qeResource::RESULT_OK;
        }
        if (resource->m_Texture && qeGraphics::IsTextureUploadPending(context, resource->m_Texture))
            return qeResource::RESULT_PENDING;
        resource->m_UploadPending = 0;
        FreeSelection(selection);
        if (resource->m_Texture)
            params->m_Resource->m_ResourceSize = qeGraphics::GetTextureResourceSize(context, resource->m_Texture);
        return qeResource::RESULT_OK;
    }

    Result ResTextureDestroy(const qeResource::DestroyParams* params)
    {
        TextureResource* resource = (TextureResource*)params->m_Resource->m_Resource;
        if (!resource)
            return qeResource::RESULT_OK;
        if (resource->m_UploadPending)
        {
            resource->m_DestroyRequested = 1;   // post-create frees it once the upload is done
            return qeResource::RESULT_OK;
        }
        DeleteTextureResource((qeGraphics::HContext)params->m_Context, resource);
        return qeResource::RESULT_OK;
    }

    Result ResTextureRecreate(const qeResource::RecreateParams* params)
    {
        qeResource::HashText text;
        const char* name = qeResource::GetRecreateName(params, &text);
        if (!CheckContext(params->m_Context, name))
            return qeResource::RESULT_INVAL;
        qeGraphics::HContext context = (qeGraphics::HContext)params->m_Context;
        TextureResource* resource = (TextureResource*)params->m_Resource->m_Resource;

        TextureImage* decoded = 0;
        const TextureImage* message = 0;
        const uint8_t* pixels = 0;
        uint32_t pixels_size = 0;
        uint64_t upload_params = 0;
        if (params->m_Message)
        {
            const SetTextureParams* set_params = (const SetTextureParams*)params->m_Message;
            if (!set_params->m_TextureImage)
                return qeResource::RESULT_INVAL;
            message = set_params->m_TextureImage;
            pixels = (const uint8_t*)set_params->m_Pixels;
            pixels_size = pixels ? set_params->m_PixelsSize : 0;
            upload_params = set_params->m_UploadParams;
            Result result = CheckTextureImage(name, message, pixels_size);
            if (result != qeResource::RESULT_OK)
                return result;
        }
        else
        {
            Result result = DecodeTextureFile(name, params->m_Buffer, params->m_BufferSize, &decoded, &pixels, &pixels_size);
            if (result != qeResource::RESULT_OK)
                return result;
            message = decoded;
        }

        TextureImageSelection* selection = NewSelection(name, context, decoded, message, pixels, pixels_size);
        if (!selection)
            return qeResource::RESULT_OUT_OF_MEMORY;

        qeGraphics::HTexture existing = resource->m_Texture;
        bool replace = existing && !FitsTexture(context, resource, selection);
        if (replace)
        {
            // A whole new image (a file, or level 0 of an update) gets a new
            // texture; a region or another level can only go into the old one.
            bool one_level = (upload_params & UPLOAD_PARAMS_ONE_LEVEL) != 0;
            bool whole = !one_level || (((upload_params >> 56) & 0x1f) == 0 && (upload_params & UPLOAD_PARAMS_SUB_UPDATE) == 0);
            if (!whole || resource->m_TextureBorrowed)
            {
                qeLogError("Unable to update %s: the texture is a %s of %u layer(s) in %s; %s can not change that.", name,
                           qeGraphics::TextureTypeToString(qeGraphics::GetTextureType(context, existing)),
                           resource->m_TextureBorrowed ? 1u : (uint32_t)resource->m_LayerCount,
                           qeGraphics::TextureFormatToString(qeGraphics::GetTextureFormat(context, existing)),
                           resource->m_TextureBorrowed ? "a render target's texture" : "a region or a level other than 0");
                FreeSelection(selection);
                return qeResource::RESULT_INVALID_DATA;
            }
        }

        WaitForUpload(context, existing);
        qeGraphics::HTexture texture = replace ? 0 : existing;
        Result result = UploadTextureImage(name, context, selection, upload_params, texture, &texture);
        // Wait also after a failure: levels queued before it read the selection's data.
        WaitForUpload(context, texture);
        if (!replace)
        {
            resource->m_Texture = texture;
            if (!existing && texture)
                SetTextureShape(resource, selection->m_Message);
        }
        else if (result == qeResource::RESULT_OK)
        {
            // Nothing else keeps the handle: holders read it from the resource.
            qeGraphics::DeleteTexture(context, existing);
            resource->m_Texture = texture;
            SetTextureShape(resource, selection->m_Message);
        }
        else if (texture)
        {
            qeGraphics::DeleteTexture(context, texture);   // the old texture stays
        }
        FreeSelection(selection);
        if (result == qeResource::RESULT_OK && resource->m_Texture)
        {
            resource->m_OriginalWidth = qeGraphics::GetOriginalTextureWidth(context, resource->m_Texture);
            resource->m_OriginalHeight = qeGraphics::GetOriginalTextureHeight(context, resource->m_Texture);
            params->m_Resource->m_ResourceSize = qeGraphics::GetTextureResourceSize(context, resource->m_Texture);
        }
        return result;
    }

    // ------------------------------------------------------------------ registration

    static Result RegisterTextureType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // Registered under the extension, or else as the engine's "graphics" context.
        void* graphics_context = FindResourceTypeContext(context, type, "graphics");
        return qeResource::SetupType(context, type, graphics_context, ResTexturePreload, ResTextureCreate, ResTexturePostCreate,
                                     ResTextureDestroy, ResTextureRecreate);
    }

    void RegisterTextureResourceType()
    {
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "texturec", RegisterTextureType);
    }
}
