#pragma once
// Textures: the "texturec" resource type and the texture images it loads.
//
// A "texturec" file is a 32-bit little-endian length L, then L bytes of an
// encoded game_system.texture_image message (texture_ydf.proto), then the
// pixel data of every alternative one after the other (each alternative's
// data_size bytes; its mip_map_offset entries count from the start of its
// own data). The loader takes the first alternative whose format the device
// can sample, checks that every level of every alternative lies inside the
// data, creates the device texture and uploads each level asynchronously;
// the resource stays pending (post-create answers RESULT_PENDING) until the
// device has all the data.
//
// Textures made at run time (scripts, GUI, render target attachments) are a
// texture_image built in memory by MakeTextureImage. Their pixels travel
// beside the message, never inside it: the message's image_data_address is
// kept for the wire format only, and a texture whose value is not 0 is
// refused (an address taken from data would let a file read any memory).
//
// The type's context is the graphics context.
#include <stdint.h>

#include <qesdk/graphics/graphics_types.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/buffer.h>

#include <texture_ydf.h>

namespace qeGameSystem
{
    // Most mip levels one image may have.
    const uint32_t MAX_MIPMAP_COUNT = 15;

    // The "texturec" resource object. m_Texture is 0 for an image without
    // alternatives (render target attachments until their texture is set).
    struct TextureResource
    {
        qeGraphics::HTexture m_Texture;
        uint16_t             m_OriginalWidth;
        uint16_t             m_OriginalHeight;
        uint8_t              m_TextureType;         // qeGraphics::TextureType m_Texture was made as
        uint8_t              m_LayerCount;          // and its layers (6 for a cube map)
        uint8_t              m_UploadPending    : 1;   // an upload is still running
        uint8_t              m_DestroyRequested : 1;   // destroyed while pending: post-create frees it
        uint8_t              m_TextureBorrowed  : 1;   // m_Texture belongs to a render target: never deleted here
        uint8_t                                 : 5;
    };

    // Upload parameters of an update, packed into 64 bits.
    const uint64_t UPLOAD_PARAMS_ONE_LEVEL  = 1ull << 61;   // one level is given
    const uint64_t UPLOAD_PARAMS_SUB_UPDATE = 1ull << 62;   // write a region at the offsets
    uint64_t PackUploadParams(uint16_t x, uint16_t y, uint16_t z, uint8_t page, uint8_t mipmap, bool sub_update); // always sets ONE_LEVEL

    // A texture_image built in memory, with its one alternative and the
    // pixels beside it. The message's arrays point into this record, which
    // therefore must not be copied or moved while the message is used.
    struct MemoryTextureImage
    {
        qeGameSystemYDF::TextureImage m_Message;          // image_data_address always 0
        qeGameSystemYDF::Image        m_Image;
        uint32_t                      m_MipMapOffset[MAX_MIPMAP_COUNT];
        uint32_t                      m_MipMapSize[MAX_MIPMAP_COUNT];
        uint32_t                      m_MipMapDimensions[2 * MAX_MIPMAP_COUNT];
        uint32_t                      m_MipMapSizeCompressed;
        const uint8_t*                m_Pixels;           // the alternative's data
        uint32_t                      m_PixelsSize;
        bool                          m_OwnsPixels;       // MakeTextureImage allocated them
    };

    // What CreateTextureResource builds a texture from.
    struct CreateTextureResourceParams
    {
        const char*              m_Path;              // ends in ".texturec"
        uint64_t                 m_PathHash;
        uint32_t                 m_Collection;        // handle of the creating collection (must not be 0)
        qeGraphics::TextureType  m_Type;
        qeGraphics::TextureFormat m_Format;
        qeGameSystemYDF::ImageType   m_ImageType;
        qeGameSystemYDF::ImageFormat m_ImageFormat;
        uint32_t                 m_CompressionType;   // qeGameSystemYDF::ImageCompressionType
        qeBuffer::HBuffer        m_Buffer;            // typed buffer holding the pixels, 0 for none
        const void*              m_Data;              // the pixels when there is no buffer, or null (zeroed)
        uint32_t                 m_DataSize;
        uint16_t                 m_Width;
        uint16_t                 m_Height;
        uint16_t                 m_Depth;
        uint16_t                 m_MipMapCount;
        uint16_t                 m_UsageFlags;
        uint8_t                  m_LayerCount;        // 0 counts as 1
    };

    // What SetTextureResource writes into an existing texture.
    struct SetTextureResourceParams
    {
        uint64_t                  m_PathHash;
        qeGraphics::TextureType   m_TextureType;
        qeGraphics::TextureFormat m_TextureFormat;
        uint32_t                  m_CompressionType;
        const void*               m_Data;
        uint32_t                  m_DataSize;
        uint16_t                  m_Width;
        uint16_t                  m_Height;
        uint16_t                  m_Depth;
        uint16_t                  m_X;
        uint16_t                  m_Y;
        uint16_t                  m_Z;
        uint16_t                  m_Page;
        uint16_t                  m_MipMap;
        uint8_t                   m_SubUpdate;
    };

    // The message handed to the factory's set-from-message operation for a
    // texture: an image built in memory, its pixels beside it, and the packed
    // upload parameters.
    struct SetTextureParams
    {
        const qeGameSystemYDF::TextureImage* m_TextureImage;
        const void*                          m_Pixels;
        uint32_t                             m_PixelsSize;
        uint64_t                             m_UploadParams;
    };

    // In-memory texture images
    bool MakeTextureImage(const CreateTextureResourceParams& params, MemoryTextureImage* out_image);   // false (logged) for a request without pixels or size
    void DestroyTextureImage(MemoryTextureImage* image, bool free_pixels);                          // frees pixels only when owned and asked
    bool EncodeTextureImage(const qeGameSystemYDF::TextureImage* message, qeArray<uint8_t>& out_bytes); // the "texturec" layout without pixels
    qeResource::Result CreateTextureResource(qeResource::HFactory factory, const CreateTextureResourceParams& params, void** out_resource);
    qeResource::Result SetTextureResource(qeResource::HFactory factory, const SetTextureResourceParams& params);

    // Type and format tables (-1 for a value outside them)
    int32_t TextureTypeToImageType(qeGraphics::TextureType type);       // logs "Unsupported texture type (%d)"
    int32_t TextureFormatToImageFormat(qeGraphics::TextureFormat format);
    int32_t ImageTypeToTextureType(uint32_t image_type);
    int32_t ImageFormatToTextureFormat(uint32_t image_format);

    // Reading a "texturec" file: the decoded message and the pixel data
    // after it. FORMAT_ERROR (logged with `name`) for a truncated or
    // undecodable file, a non-zero image_data_address, or a level or an
    // alternative that does not lie inside the pixel data. Free the message
    // with qeYDF::FreeMessage.
    qeResource::Result DecodeTextureFile(const char* name, const void* buffer, uint32_t size,
                                         qeGameSystemYDF::TextureImage** out_message,
                                         const uint8_t** out_pixels, uint32_t* out_pixels_size);
    // The same checks for a message whose pixels lie elsewhere (in memory).
    qeResource::Result CheckTextureImage(const char* name, const qeGameSystemYDF::TextureImage* message, uint32_t pixels_size);

    // Resource callbacks of "texturec"
    qeResource::Result ResTexturePreload(const qeResource::PreloadParams* params);
    qeResource::Result ResTextureCreate(const qeResource::CreateParams* params);
    qeResource::Result ResTexturePostCreate(const qeResource::PostCreateParams* params);
    qeResource::Result ResTextureDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResTextureRecreate(const qeResource::RecreateParams* params);

    // Links the "texturec" type into the engine's registration list (once);
    // its context is the graphics context, registered under the extension's
    // hash or under the name "graphics".
    void RegisterTextureResourceType();
}
