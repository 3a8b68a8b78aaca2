// The transcoder this build ships: no Basis decoder is available on the
// platform, so every file is refused at header validation and the caller
// falls back to the image's next alternative. The format queries are real
// (they are facts of the output formats), so the glue's size rules hold for
// any transcoder plugged in later.
#include <graphics/transcoder/graphics_transcoder_private.h>

namespace qeGraphics
{
    static void InitializeTables()
    {
    }

    // Any non-null token: the shipped transcoder keeps no state.
    static void* NewTranscoder()
    {
        static int token;
        return &token;
    }

    static void DeleteTranscoder(void*)
    {
    }

    static bool ValidateHeader(void*, const uint8_t*, uint32_t)
    {
        return false;
    }

    static bool GetLevelCount(void*, const uint8_t*, uint32_t, uint32_t* out_levels)
    {
        *out_levels = 0;
        return false;
    }

    static bool StartTranscoding(void*, const uint8_t*, uint32_t)
    {
        return false;
    }

    static bool GetImageLevelDesc(void*, const uint8_t*, uint32_t, uint32_t, uint32_t* width, uint32_t* height, uint32_t* blocks)
    {
        *width = *height = *blocks = 0;
        return false;
    }

    static bool TranscodeImageLevel(void*, const uint8_t*, uint32_t, uint32_t, void*, uint32_t, BasisFormat, uint32_t, uint32_t)
    {
        return false;
    }

    static bool IsUncompressed(BasisFormat format)
    {
        return format == BASIS_FORMAT_RGBA32 || format == BASIS_FORMAT_RGB565 || format == BASIS_FORMAT_RGBA4444;
    }

    static uint32_t BytesPerPixel(BasisFormat format)
    {
        switch (format)
        {
        case BASIS_FORMAT_RGBA32:   return 4;
        case BASIS_FORMAT_RGB565:
        case BASIS_FORMAT_RGBA4444: return 2;
        default:                    return 0;
        }
    }

    static uint32_t BytesPerBlock(BasisFormat format)
    {
        switch (format)
        {
        case BASIS_FORMAT_ETC1_RGB:
        case BASIS_FORMAT_BC1_RGB:
        case BASIS_FORMAT_BC4_R:
        case BASIS_FORMAT_PVRTC1_4_RGB:
        case BASIS_FORMAT_PVRTC1_4_RGBA:
        case BASIS_FORMAT_ETC2_EAC_R11:  return 8;
        case BASIS_FORMAT_ETC2_RGBA:
        case BASIS_FORMAT_BC3_RGBA:
        case BASIS_FORMAT_BC5_RG:
        case BASIS_FORMAT_BC7_RGBA:
        case BASIS_FORMAT_ASTC_4x4_RGBA:
        case BASIS_FORMAT_ETC2_EAC_RG11: return 16;
        default:                         return 0;
        }
    }

    const BasisTranscoder* GetShippedBasisTranscoder()
    {
        static const BasisTranscoder TRANSCODER = {
            InitializeTables, NewTranscoder, DeleteTranscoder, ValidateHeader, GetLevelCount, StartTranscoding,
            GetImageLevelDesc, TranscodeImageLevel, IsUncompressed, BytesPerPixel, BytesPerBlock,
        };
        return &TRANSCODER;
    }
}
