#pragma once
// Texture transcoding: images stored as supercompressed (Basis) files are
// turned, level by level and image by image, into a TextureFormat the device
// can upload (choose it with GetSupportedTextureFormat, upload the levels
// with SetTexture).
//
// The transcoder behind this glue is a plug-in record; the one this build
// ships decodes nothing: it refuses every file at header validation, so
// Transcode fails and the texture loader moves on to the image's next
// alternative.
#include <stdint.h>

#include <qesdk/graphics/graphics_types.h>

namespace qeGraphics
{
    // What Transcode reads of one texture image: the element count of its
    // mip sizes is the number of mip levels; the data holds one file per mip
    // level and image, level-major (all images of level 0, then of level 1,
    // ...), file i being the next m_MipMapSizeCompressed[i] bytes.
    struct TranscodeImage
    {
        const uint32_t* m_MipMapSize;            // one entry per mip level
        uint32_t        m_MipMapCount;
        const uint32_t* m_MipMapSizeCompressed;  // byte size of each file, in data order
        uint32_t        m_MipMapSizeCompressedCount;
        const uint8_t*  m_Data;
        uint32_t        m_DataSize;
    };

    bool        IsCompressionTypeTranscoded(CompressionType compression_type);   // BASIS_UASTC and BASIS_ETC1S
    bool        GetBasisTextureFormat(TextureFormat format, uint32_t* out_basis_format); // false for a format the transcoder can not produce
    const char* TranscodableFormatToString(TextureFormat format);                 // "TEXTURE_FORMAT_RGBA", ...; "" outside the table
    const char* BasisFormatToString(uint32_t basis_format);                       // "cTFRGBA32", ...; "" outside the table

    // Transcodes min(mip levels, *in_out_level_count) levels of image_count
    // images into `format`. Level i becomes one malloc'ed buffer holding its
    // images one after the other, each out_level_sizes[i] bytes. On success
    // *in_out_level_count is the number of levels written. The caller frees
    // the buffers, also those written before a failure (the failing level's
    // is null). False (logged) on any failure.
    bool        Transcode(const char* path, const TranscodeImage& image, uint8_t image_count, TextureFormat format,
                          uint8_t** out_level_data, uint32_t* out_level_sizes, uint32_t* in_out_level_count);
}
