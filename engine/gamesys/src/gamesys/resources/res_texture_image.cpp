// Texture images: the tables between the graphics device's numbering and the
// texture_image message's, images built in memory, the "texturec" layout and
// the checks every image passes before a single pixel is read.
#include <qesdk/gamesys/texture.h>

#include <stdlib.h>
#include <string.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

#include "res_texture_private.h"

namespace qeGameSystem
{
    using namespace qeGameSystemYDF;
    typedef qeResource::Result Result;

    // ------------------------------------------------------------------ tables

    // Graphics texture type of image types 1..6.
    static const qeGraphics::TextureType IMAGE_TYPE_TO_TEXTURE_TYPE[] = {
        qeGraphics::TEXTURE_TYPE_2D,        // IMAGE_TYPE_2D
        qeGraphics::TEXTURE_TYPE_CUBE_MAP,  // IMAGE_TYPE_CUBEMAP
        qeGraphics::TEXTURE_TYPE_2D_ARRAY,  // IMAGE_TYPE_2D_ARRAY
        qeGraphics::TEXTURE_TYPE_IMAGE_2D,  // IMAGE_TYPE_2D_IMAGE
        qeGraphics::TEXTURE_TYPE_3D,        // IMAGE_TYPE_3D
        qeGraphics::TEXTURE_TYPE_IMAGE_3D,  // IMAGE_TYPE_3D_IMAGE
    };

    // Graphics format of image formats 0..38.
    static const qeGraphics::TextureFormat IMAGE_FORMAT_TO_TEXTURE_FORMAT[] = {
        qeGraphics::TEXTURE_FORMAT_LUMINANCE,          qeGraphics::TEXTURE_FORMAT_RGB,
        qeGraphics::TEXTURE_FORMAT_RGBA,               qeGraphics::TEXTURE_FORMAT_RGB_PVRTC_2BPPV1,
        qeGraphics::TEXTURE_FORMAT_RGB_PVRTC_4BPPV1,   qeGraphics::TEXTURE_FORMAT_RGBA_PVRTC_2BPPV1,
        qeGraphics::TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1,  qeGraphics::TEXTURE_FORMAT_RGB_ETC1,
        qeGraphics::TEXTURE_FORMAT_RGB_16BPP,          qeGraphics::TEXTURE_FORMAT_RGBA_16BPP,
        qeGraphics::TEXTURE_FORMAT_LUMINANCE_ALPHA,    qeGraphics::TEXTURE_FORMAT_RGBA_ETC2,
        qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_4X4,      qeGraphics::TEXTURE_FORMAT_RGB_BC1,
        qeGraphics::TEXTURE_FORMAT_RGBA_BC3,           qeGraphics::TEXTURE_FORMAT_R_BC4,
        qeGraphics::TEXTURE_FORMAT_RG_BC5,             qeGraphics::TEXTURE_FORMAT_RGBA_BC7,
        qeGraphics::TEXTURE_FORMAT_RGB16F,             qeGraphics::TEXTURE_FORMAT_RGB32F,
        qeGraphics::TEXTURE_FORMAT_RGBA16F,            qeGraphics::TEXTURE_FORMAT_RGBA32F,
        qeGraphics::TEXTURE_FORMAT_R16F,               qeGraphics::TEXTURE_FORMAT_RG16F,
        qeGraphics::TEXTURE_FORMAT_R32F,               qeGraphics::TEXTURE_FORMAT_RG32F,
        qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_5X4,      qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_5X5,
        qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_6X5,      qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_6X6,
        qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_8X5,      qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_8X6,
        qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_8X8,      qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_10X5,
        qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_10X6,     qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_10X8,
        qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_10X10,    qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_12X10,
        qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_12X12,
    };
    static_assert(sizeof(IMAGE_FORMAT_TO_TEXTURE_FORMAT) / sizeof(IMAGE_FORMAT_TO_TEXTURE_FORMAT[0]) == IMAGE_FORMAT_RGBA_ASTC_12X12 + 1,
                  "one graphics format per image format");

    int32_t ImageTypeToTextureType(uint32_t image_type)
    {
        if (image_type < IMAGE_TYPE_2D || image_type > IMAGE_TYPE_3D_IMAGE)
            return -1;
        return (int32_t)IMAGE_TYPE_TO_TEXTURE_TYPE[image_type - IMAGE_TYPE_2D];
    }

    int32_t ImageFormatToTextureFormat(uint32_t image_format)
    {
        if (image_format > (uint32_t)IMAGE_FORMAT_RGBA_ASTC_12X12)
            return -1;
        return (int32_t)IMAGE_FORMAT_TO_TEXTURE_FORMAT[image_format];
    }

    int32_t TextureTypeToImageType(qeGraphics::TextureType type)
    {
        for (uint32_t i = 0; i < sizeof(IMAGE_TYPE_TO_TEXTURE_TYPE) / sizeof(IMAGE_TYPE_TO_TEXTURE_TYPE[0]); ++i)
        {
            if (IMAGE_TYPE_TO_TEXTURE_TYPE[i] == type)
                return (int32_t)(IMAGE_TYPE_2D + i);
        }
        qeLogError("Unsupported texture type (%d)", (int)type);
        return -1;
    }

    int32_t TextureFormatToImageFormat(qeGraphics::TextureFormat format)
    {
        // Textures made from parameters never use the packed 16-bit formats
        // nor luminance-alpha: those have no image format on this path.
        if (format == qeGraphics::TEXTURE_FORMAT_LUMINANCE_ALPHA || format == qeGraphics::TEXTURE_FORMAT_RGB_16BPP ||
            format == qeGraphics::TEXTURE_FORMAT_RGBA_16BPP)
            return -1;
        for (uint32_t i = 0; i < sizeof(IMAGE_FORMAT_TO_TEXTURE_FORMAT) / sizeof(IMAGE_FORMAT_TO_TEXTURE_FORMAT[0]); ++i)
        {
            if (IMAGE_FORMAT_TO_TEXTURE_FORMAT[i] == format)
                return (int32_t)i;
        }
        return -1;
    }

    uint64_t PackUploadParams(uint16_t x, uint16_t y, uint16_t z, uint8_t page, uint8_t mipmap, bool sub_update)
    {
        return (uint64_t)x | ((uint64_t)y << 16) | ((uint64_t)z << 32) | ((uint64_t)page << 48) |
               ((uint64_t)(mipmap & 0x1f) << 56) | UPLOAD_PARAMS_ONE_LEVEL | (sub_update ? UPLOAD_PARAMS_SUB_UPDATE : 0);
    }

    // ------------------------------------------------------------------ checks

    // How many layers' worth of one level's size the device reads for a
    // level: all six faces of a cube map, every layer of an array, every
    // slice of a 3D texture.
    static uint64_t LevelLayerFactor(const TextureImage* message, const Image* image)
    {
        switch ((uint32_t)message->m_Type)
        {
            case IMAGE_TYPE_CUBEMAP:  return 6;
            case IMAGE_TYPE_2D_ARRAY:
            {
                // A device without array textures keeps one texture per
                // layer of the image's depth: whichever is larger is read.
                uint64_t count = message->m_Count ? message->m_Count : 1;
                return image->m_Depth > count ? image->m_Depth : count;
            }
            case IMAGE_TYPE_3D:
            case IMAGE_TYPE_3D_IMAGE: return image->m_Depth ? image->m_Depth : 1;
            default:                  return 1;
        }
    }

    Result CheckTextureImage(const char* name, const TextureImage* message, uint32_t pixels_size)
    {
        if (message->m_ImageDataAddress != 0)
        {
            qeLogError("Texture '%s' names a pixel address; pixels are only read from the data after the image", name);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        if (ImageTypeToTextureType((uint32_t)message->m_Type) < 0)
        {
            qeLogError("Texture '%s' has the unsupported image type %d", name, (int)message->m_Type);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        if (message->m_Count > 255)
        {
            qeLogError("Texture '%s' has %u layers, at most 255 are supported", name, message->m_Count);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        uint64_t offset = 0;
        for (uint32_t a = 0; a < message->m_Alternatives.m_Count; ++a)
        {
            const Image* image = &message->m_Alternatives[a];
            if (image->m_Width > 0xffff || image->m_Height > 0xffff || image->m_Depth > 0xffff ||
                image->m_OriginalWidth > 0xffff || image->m_OriginalHeight > 0xffff)
            {
                qeLogError("Texture '%s': alternative %u is %ux%ux%u, beyond any device", name, a, image->m_Width, image->m_Height, image->m_Depth);
                return qeResource::RESULT_FORMAT_ERROR;
            }
            if (offset + image->m_DataSize > pixels_size)
            {
                qeLogError("Texture '%s': alternative %u needs %llu bytes of pixel data, there are %u", name, a,
                           (unsigned long long)(offset + image->m_DataSize), pixels_size);
                return qeResource::RESULT_FORMAT_ERROR;
            }
            if (image->m_CompressionType == COMPRESSION_TYPE_BASIS_UASTC || image->m_CompressionType == COMPRESSION_TYPE_BASIS_ETC1S)
            {
                // The data holds supercompressed files of these sizes; the
                // levels are made by the transcoder, not read from the data.
                uint64_t files = 0;
                for (uint32_t i = 0; i < image->m_MipMapSizeCompressed.m_Count; ++i)
                    files += image->m_MipMapSizeCompressed[i];
                if (files > image->m_DataSize)
                {
                    qeLogError("Texture '%s': the compressed levels of alternative %u need %llu bytes, its data is %u", name, a,
                               (unsigned long long)files, image->m_DataSize);
                    return qeResource::RESULT_FORMAT_ERROR;
                }
                offset += image->m_DataSize;
                continue;
            }
            uint32_t levels = image->m_MipMapOffset.m_Count;
            if (levels > MAX_MIPMAP_COUNT || image->m_MipMapSize.m_Count < levels)
            {
                qeLogError("Texture '%s': alternative %u has %u mip offsets and %u sizes (at most %u levels)", name, a, levels,
                           image->m_MipMapSize.m_Count, MAX_MIPMAP_COUNT);
                return qeResource::RESULT_FORMAT_ERROR;
            }
            uint64_t factor = LevelLayerFactor(message, image);
            for (uint32_t i = 0; i < levels; ++i)
            {
                uint64_t end = (uint64_t)image->m_MipMapOffset[i] + (uint64_t)image->m_MipMapSize[i] * factor;
                if (end > image->m_DataSize)
                {
                    qeLogError("Texture '%s': mip level %u of alternative %u (offset %u, size %u) lies outside its %u bytes of data",
                               name, i, a, image->m_MipMapOffset[i], image->m_MipMapSize[i], image->m_DataSize);
                    return qeResource::RESULT_FORMAT_ERROR;
                }
            }
            offset += image->m_DataSize;
        }
        return qeResource::RESULT_OK;
    }

    Result DecodeTextureMessage(const char* name, const void* buffer, uint32_t size, TextureImage** out_message,
                                const uint8_t** out_pixels, uint32_t* out_pixels_size)
    {
        *out_message = 0;
        *out_pixels = 0;
        *out_pixels_size = 0;
        const uint8_t* bytes = (const uint8_t*)buffer;
        if (!bytes || size < 4)
        {
            qeLogError("Texture '%s' is truncated (%u bytes)", name, size);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        uint32_t length = (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
        if (length > size - 4)
        {
            qeLogError("Texture '%s' is truncated: its image is %u bytes, the file holds %u after the length", name, length, size - 4);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        TextureImage* message = 0;
        qeYDF::Result ydf_result = qeYDF::LoadMessage(bytes + 4, length, &message);
        if (ydf_result != qeYDF::RESULT_OK)
        {
            qeLogError("Unable to decode the texture image of '%s': %s", name, qeYDF::ResultToString(ydf_result));
            return qeResource::RESULT_FORMAT_ERROR;
        }
        *out_message = message;
        *out_pixels = bytes + 4 + length;
        *out_pixels_size = size - 4 - length;
        return qeResource::RESULT_OK;
    }

    Result DecodeTextureFile(const char* name, const void* buffer, uint32_t size, TextureImage** out_message,
                             const uint8_t** out_pixels, uint32_t* out_pixels_size)
    {
        Result result = DecodeTextureMessage(name, buffer, size, out_message, out_pixels, out_pixels_size);
        if (result != qeResource::RESULT_OK)
            return result;
        result = CheckTextureImage(name, *out_message, *out_pixels_size);
        if (result != qeResource::RESULT_OK)
        {
            qeYDF::FreeMessage(*out_message);
            *out_message = 0;
            *out_pixels = 0;
            *out_pixels_size = 0;
        }
        return result;
    }

    // ------------------------------------------------------------------ images built in memory

    InMemoryTextureSource* GetInMemoryTextureSource()
    {
        static thread_local InMemoryTextureSource source;
        return &source;
    }

    // Images made in memory are at the size they were made with: nothing
    // scaled them down.
    static void SetUnscaledImageSize(Image* image, uint32_t width, uint32_t height, uint32_t depth)
    {
        image->m_Width = width;
        image->m_Height = height;
        image->m_Depth = depth;
        image->m_OriginalWidth = width;
        image->m_OriginalHeight = height;
        image->m_OriginalDepth = depth;
    }

    bool MakeTextureImage(const CreateTextureResourceParams& params, MemoryTextureImage* out)
    {
        memset((void*)out, 0, sizeof(*out));
        uint32_t layers = params.m_LayerCount ? params.m_LayerCount : 1;
        uint32_t faces = params.m_Type == qeGraphics::TEXTURE_TYPE_CUBE_MAP ? 6 : 1;
        uint32_t per_level = (uint8_t)(layers * faces);
        uint32_t levels = params.m_MipMapCount;
        if (levels > MAX_MIPMAP_COUNT)
        {
            qeLogError("%s: %u mipmaps requested, at most %u are supported", params.m_Path ? params.m_Path : "texture", levels, MAX_MIPMAP_COUNT);
            return false;
        }

        uint64_t total = 0;
        if (params.m_CompressionType == COMPRESSION_TYPE_ASTC)
        {
            if (levels > 1)
                qeLogWarning("%s: Currently only support 1 mipmap for compressed textures", "qeGameSystem::MakeTextureImage");
            levels = 1;
            out->m_MipMapOffset[0] = 0;
            out->m_MipMapSize[0] = params.m_DataSize;
            out->m_MipMapDimensions[0] = params.m_Width;
            out->m_MipMapDimensions[1] = params.m_Height;
            total = params.m_DataSize;
        }
        else
        {
            for (uint32_t i = 0; i < levels; ++i)
            {
                // The shorter side stops halving at 1 (256x64 has 9 levels, the last 1x1).
                uint16_t width = (uint16_t)(params.m_Width >> i ? params.m_Width >> i : 1);
                uint16_t height = (uint16_t)(params.m_Height >> i ? params.m_Height >> i : 1);
                uint64_t size = qeGraphics::GetTextureFormatDataSize(params.m_Format, width, height);   // a total past 4 GiB is refused below
                out->m_MipMapOffset[i] = (uint32_t)total;
                out->m_MipMapSize[i] = (uint32_t)size;
                out->m_MipMapDimensions[2 * i] = width;
                out->m_MipMapDimensions[2 * i + 1] = height;
                total += (uint64_t)per_level * size;
            }
        }
        total *= params.m_Depth ? params.m_Depth : 1;
        if (total == 0 || total > 0xffffffffull)
        {
            qeLogError("%s: a texture of %ux%u with %u mipmaps has no usable data size", params.m_Path ? params.m_Path : "texture",
                       params.m_Width, params.m_Height, levels);
            return false;
        }

        const uint8_t* pixels = 0;
        uint32_t pixels_size = 0;
        if (params.m_Buffer)
        {
            void* bytes = 0;
            if (qeBuffer::GetBytes(params.m_Buffer, &bytes, &pixels_size) != qeBuffer::RESULT_OK)
            {
                qeLogError("%s: the pixel buffer is not valid", params.m_Path ? params.m_Path : "texture");
                return false;
            }
            pixels = (const uint8_t*)bytes;
        }
        else if (params.m_Data)
        {
            pixels = (const uint8_t*)params.m_Data;
            pixels_size = params.m_DataSize;
        }
        else
        {
            pixels = (const uint8_t*)calloc(1, (size_t)total);
            if (!pixels)
                return false;
            pixels_size = (uint32_t)total;
            out->m_OwnsPixels = true;
        }
        if (params.m_Buffer || params.m_Data)
            total = pixels_size;   // the given data is the image's data

        Image* image = &out->m_Image;
        SetUnscaledImageSize(image, params.m_Width, params.m_Height, params.m_Depth);
        image->m_Format = (ImageFormat)params.m_ImageFormat;
        image->m_MipMapOffset.m_Elements = out->m_MipMapOffset;
        image->m_MipMapOffset.m_Count = levels;
        image->m_MipMapSize.m_Elements = out->m_MipMapSize;
        image->m_MipMapSize.m_Count = levels;
        image->m_CompressionType = (ImageCompressionType)params.m_CompressionType;
        out->m_MipMapSizeCompressed = (uint32_t)total;
        image->m_MipMapSizeCompressed.m_Elements = &out->m_MipMapSizeCompressed;
        image->m_MipMapSizeCompressed.m_Count = 1;
        image->m_MipMapDimensions.m_Elements = out->m_MipMapDimensions;
        image->m_MipMapDimensions.m_Count = 2 * levels;
        image->m_DataSize = (uint32_t)total;

        out->m_Message.m_Alternatives.m_Elements = image;
        out->m_Message.m_Alternatives.m_Count = 1;
        out->m_Message.m_Type = params.m_ImageType;
        out->m_Message.m_Count = (uint8_t)(layers * faces);
        out->m_Message.m_UsageFlags = params.m_UsageFlags;
        out->m_Message.m_ImageDataAddress = 0;   // the pixels travel beside the message
        out->m_Pixels = pixels;
        out->m_PixelsSize = pixels_size;
        return true;
    }

    void DestroyTextureImage(MemoryTextureImage* image, bool free_pixels)
    {
        if (free_pixels && image->m_OwnsPixels)
            free((void*)image->m_Pixels);
        image->m_Pixels = 0;
        image->m_PixelsSize = 0;
        image->m_OwnsPixels = false;
    }

    static bool WriteToArray(void* context, const void* data, uint32_t size)
    {
        qeArray<uint8_t>* array = (qeArray<uint8_t>*)context;
        if (array->Remaining() < size)
            array->SetCapacity(array->Size() + size + 256);
        array->PushArray((const uint8_t*)data, size);
        return true;
    }

    bool EncodeTextureImage(const TextureImage* message, qeArray<uint8_t>& out_bytes)
    {
        out_bytes.SetSize(0);
        uint8_t length[4] = {0, 0, 0, 0};
        WriteToArray(&out_bytes, length, 4);
        if (qeYDF::SaveMessage(message, TextureImage::m_YDFDescriptor, &out_bytes, WriteToArray) != qeYDF::RESULT_OK)
        {
            out_bytes.SetSize(0);
            return false;
        }
        uint32_t size = out_bytes.Size() - 4;
        out_bytes[0] = (uint8_t)size;
        out_bytes[1] = (uint8_t)(size >> 8);
        out_bytes[2] = (uint8_t)(size >> 16);
        out_bytes[3] = (uint8_t)(size >> 24);
        return true;
    }

    Result CreateTextureResource(qeResource::HFactory factory, const CreateTextureResourceParams& params, void** out_resource)
    {
        *out_resource = 0;
        MemoryTextureImage* image = (MemoryTextureImage*)malloc(sizeof(MemoryTextureImage));
        if (!image)
            return qeResource::RESULT_OUT_OF_MEMORY;
        if (!MakeTextureImage(params, image))
        {
            free(image);
            return qeResource::RESULT_INVAL;
        }
        qeArray<uint8_t> bytes;
        bool encoded = EncodeTextureImage(&image->m_Message, bytes);
        QE_ASSERT(encoded);
        (void)encoded;

        InMemoryTextureSource* source = GetInMemoryTextureSource();
        InMemoryTextureSource saved = *source;
        source->m_Encoded = bytes.Begin();
        source->m_EncodedSize = bytes.Size();
        source->m_Pixels = image->m_Pixels;
        source->m_PixelsSize = image->m_PixelsSize;
        void* resource = 0;
        Result result = qeResource::CreateResource(factory, params.m_Path, bytes.Begin(), bytes.Size(), &resource);
        *source = saved;

        DestroyTextureImage(image, true);
        free(image);
        if (result == qeResource::RESULT_OK)
        {
            QE_ASSERT(params.m_Collection != 0);
            *out_resource = resource;
        }
        return result;
    }

    Result SetTextureResource(qeResource::HFactory factory, const SetTextureResourceParams& params)
    {
        int32_t image_type = TextureTypeToImageType(params.m_TextureType);
        int32_t image_format = TextureFormatToImageFormat(params.m_TextureFormat);
        if (image_type < 0 || image_format < 0)
        {
            qeLogError("Unable to update texture %llu: type %d and format %d have no image form", (unsigned long long)params.m_PathHash,
                       (int)params.m_TextureType, (int)params.m_TextureFormat);
            return qeResource::RESULT_INVAL;
        }
        MemoryTextureImage image;
        memset((void*)&image, 0, sizeof(image));
        Image* alternative = &image.m_Image;
        SetUnscaledImageSize(alternative, params.m_Width, params.m_Height, params.m_Depth);
        alternative->m_Format = (ImageFormat)image_format;
        image.m_MipMapOffset[0] = 0;
        image.m_MipMapSize[0] = params.m_TextureType == qeGraphics::TEXTURE_TYPE_CUBE_MAP ? params.m_DataSize / 6 : params.m_DataSize;
        image.m_MipMapDimensions[0] = params.m_Width;
        image.m_MipMapDimensions[1] = params.m_Height;
        image.m_MipMapSizeCompressed = image.m_MipMapSize[0];
        alternative->m_MipMapOffset.m_Elements = image.m_MipMapOffset;
        alternative->m_MipMapOffset.m_Count = 1;
        alternative->m_MipMapSize.m_Elements = image.m_MipMapSize;
        alternative->m_MipMapSize.m_Count = 1;
        alternative->m_MipMapSizeCompressed.m_Elements = &image.m_MipMapSizeCompressed;
        alternative->m_MipMapSizeCompressed.m_Count = 1;
        alternative->m_MipMapDimensions.m_Elements = image.m_MipMapDimensions;
        alternative->m_MipMapDimensions.m_Count = 2;
        alternative->m_CompressionType = (ImageCompressionType)params.m_CompressionType;
        alternative->m_DataSize = params.m_DataSize;
        image.m_Message.m_Alternatives.m_Elements = alternative;
        image.m_Message.m_Alternatives.m_Count = 1;
        image.m_Message.m_Type = (ImageType)image_type;
        image.m_Message.m_Count = 1;

        SetTextureParams set_params;
        set_params.m_TextureImage = &image.m_Message;
        set_params.m_Pixels = params.m_Data;
        set_params.m_PixelsSize = params.m_Data ? params.m_DataSize : 0;
        set_params.m_UploadParams = PackUploadParams(params.m_X, params.m_Y, params.m_Z, (uint8_t)params.m_Page, (uint8_t)params.m_MipMap,
                                                     params.m_SubUpdate != 0);
        return qeResource::SetResourceFromMessage(factory, params.m_PathHash, &set_params);
    }
}
