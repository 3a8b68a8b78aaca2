#pragma once
// The transcoder the glue drives: one record of functions shaped after the
// operations of a Basis transcoder object (validate a file's header, read its
// levels, start, describe and transcode an image level) and its format
// queries. Transcode uses the installed record; tests install their own.
#include <stdint.h>

namespace qeGraphics
{
    // Transcoder output formats, numbered as the Basis transcoder numbers them.
    enum BasisFormat : uint32_t
    {
        BASIS_FORMAT_ETC1_RGB        = 0,
        BASIS_FORMAT_ETC2_RGBA       = 1,
        BASIS_FORMAT_BC1_RGB         = 2,
        BASIS_FORMAT_BC3_RGBA        = 3,
        BASIS_FORMAT_BC4_R           = 4,
        BASIS_FORMAT_BC5_RG          = 5,
        BASIS_FORMAT_BC7_RGBA        = 6,
        BASIS_FORMAT_PVRTC1_4_RGB    = 8,
        BASIS_FORMAT_PVRTC1_4_RGBA   = 9,
        BASIS_FORMAT_ASTC_4x4_RGBA   = 10,
        BASIS_FORMAT_RGBA32          = 13,
        BASIS_FORMAT_RGB565          = 14,
        BASIS_FORMAT_RGBA4444        = 16,
        BASIS_FORMAT_ETC2_EAC_R11    = 20,
        BASIS_FORMAT_ETC2_EAC_RG11   = 21,
    };

    struct BasisTranscoder
    {
        void  (*m_InitializeTables)();                    // once, before the first transcoder
        void* (*m_New)();                                  // one transcoder per file
        void  (*m_Delete)(void* transcoder);
        bool  (*m_ValidateHeader)(void* transcoder, const uint8_t* file, uint32_t size);
        // Levels of image 0 of the file.
        bool  (*m_GetLevelCount)(void* transcoder, const uint8_t* file, uint32_t size, uint32_t* out_levels);
        bool  (*m_StartTranscoding)(void* transcoder, const uint8_t* file, uint32_t size);
        // Width and height in pixels (not rounded to blocks) and the block count.
        bool  (*m_GetImageLevelDesc)(void* transcoder, const uint8_t* file, uint32_t size, uint32_t level,
                                     uint32_t* out_width, uint32_t* out_height, uint32_t* out_total_blocks);
        // output_size: blocks for compressed formats, pixels for uncompressed
        // ones (then with a row pitch and a row count, in pixels).
        bool  (*m_TranscodeImageLevel)(void* transcoder, const uint8_t* file, uint32_t size, uint32_t level,
                                       void* output, uint32_t output_size, BasisFormat format,
                                       uint32_t row_pitch, uint32_t rows);
        bool     (*m_IsUncompressed)(BasisFormat format);
        uint32_t (*m_BytesPerPixel)(BasisFormat format);   // uncompressed formats
        uint32_t (*m_BytesPerBlock)(BasisFormat format);   // compressed formats
    };

    const BasisTranscoder* GetShippedBasisTranscoder();    // refuses every file at header validation
    // The record Transcode uses; null restores the shipped one (tests).
    void SetBasisTranscoder(const BasisTranscoder* transcoder);
}
