// "texturec" files over arbitrary bytes: the length frame, the texture_image
// message and the checks that every level of every alternative lies inside
// the pixel data. A file that passes is walked the way the uploader reads
// it (each level's bytes at its offset in its alternative's data), so a
// check that lets a level slip past the buffer shows as a heap overflow.
#include <stdint.h>
#include <stdlib.h>

#include <qesdk/gamesys/texture.h>
#include <qesdk/ydf/ydf.h>

#include "exact_copy.h"
#include "quiet_log.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t* copy = qeFuzz::ExactCopy(data, size, 65536);
    if (!copy)
        return 0;

    qeGameSystemYDF::TextureImage* message = 0;
    const uint8_t* pixels = 0;
    uint32_t pixels_size = 0;
    if (qeGameSystem::DecodeTextureFile("/fuzz.texturec", copy, (uint32_t)size, &message, &pixels, &pixels_size) == qeResource::RESULT_OK)
    {
        volatile uint8_t sink = 0;
        uint32_t offset = 0;
        for (uint32_t a = 0; a < message->m_Alternatives.m_Count; ++a)
        {
            const qeGameSystemYDF::Image& image = message->m_Alternatives[a];
            const uint8_t* base = pixels + offset;
            offset += image.m_DataSize;
            if (image.m_CompressionType == qeGameSystemYDF::COMPRESSION_TYPE_BASIS_UASTC ||
                image.m_CompressionType == qeGameSystemYDF::COMPRESSION_TYPE_BASIS_ETC1S)
            {
                // The transcoder reads the supercompressed files one after the other.
                const uint8_t* file = base;
                for (uint32_t i = 0; i < image.m_MipMapSizeCompressed.m_Count; ++i)
                {
                    for (uint32_t b = 0; b < image.m_MipMapSizeCompressed[i]; ++b)
                        sink = (uint8_t)(sink + file[b]);
                    file += image.m_MipMapSizeCompressed[i];
                }
                continue;
            }
            for (uint32_t i = 0; i < image.m_MipMapOffset.m_Count; ++i)
            {
                const uint8_t* level = base + image.m_MipMapOffset[i];
                for (uint32_t b = 0; b < image.m_MipMapSize[i]; ++b)
                    sink = (uint8_t)(sink + level[b]);
            }
        }
        (void)sink;
        qeArray<uint8_t> encoded;
        qeGameSystem::EncodeTextureImage(message, encoded);
        qeYDF::FreeMessage(message);
    }
    free(copy);
    return 0;
}
