#pragma once
// Shared between the texture image helpers and the "texturec" type: how an
// image built in memory hands its pixels to the type's preload beside the
// encoded message.
#include <stdint.h>

#include <qesdk/resource/resource_result.h>

namespace qeGameSystemYDF
{
    struct TextureImage;
}

namespace qeGameSystem
{
    // The one in-memory image being created on this thread. CreateTextureResource
    // sets it around its factory call; the preload takes the pixels from it
    // only when the factory hands over exactly these encoded bytes (the same
    // address and size), so data read from a file can never claim them.
    struct InMemoryTextureSource
    {
        const void*    m_Encoded;
        uint32_t       m_EncodedSize;
        const uint8_t* m_Pixels;
        uint32_t       m_PixelsSize;
    };

    InMemoryTextureSource* GetInMemoryTextureSource();   // this thread's record (all zero when unused)

    // DecodeTextureFile without the checks: the caller checks the message
    // against the pixels it will actually read.
    qeResource::Result DecodeTextureMessage(const char* name, const void* buffer, uint32_t size,
                                            qeGameSystemYDF::TextureImage** out_message,
                                            const uint8_t** out_pixels, uint32_t* out_pixels_size);
}
