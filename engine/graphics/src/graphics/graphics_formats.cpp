// Texture formats, value types and buffer types: the tables and the rules
// that do not depend on a device.
#include <qesdk/graphics/graphics.h>
#include "graphics/graphics_private.h"

#include <inttypes.h>
#include <math.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

namespace qeGraphics
{
    // ---------------------------------------------------------------------
    // Texture formats

    enum FormatClass
    {
        // Channel families that pick the candidate list in GetSupportedTextureFormat. CLASS_NONE
        // is zero and means the format has no substitutes, so it is handed back as requested.
        CLASS_NONE,
        CLASS_R,
        CLASS_RG,
        CLASS_RGB,
        CLASS_RGBA,
    };

    // One row of static facts per format. A row describes its size either by bits per pixel or by
    // block dimensions and bytes; the unused half stays zero, and m_BlockBytes being nonzero is
    // what marks a row as block-based.
    struct TextureFormatInfo
    {
        const char* m_Name;          // null: TextureFormatToString does not name it
        const char* m_Literal;       // null: "UNKNOWN_FORMAT"
        // Eight bits are enough because the widest format, RGBA32F, needs 128.
        uint8_t     m_BitsPerPixel;  // uncompressed (and PVRTC) formats
        // Dimensions are in pixels. PVRTC rows keep all three block fields at zero even though
        // they are compressed, so their sizes are computed separately in GetTextureFormatDataSize.
        uint8_t     m_BlockWidth;    // block-compressed formats
        uint8_t     m_BlockHeight;
        uint8_t     m_BlockBytes;
        // Holds a FormatClass value, stored in one byte.
        uint8_t     m_Class;
        // Nonzero for block formats and also for PVRTC, so it can't be replaced by a test of
        // m_BlockBytes.
        uint8_t     m_Compressed;
    };

    // Indexed directly by the TextureFormat value, so the row order must match the enum exactly.
    // Inserting or moving an enum value without its row shifts the data of every later format. Too
    // few rows would still compile and leave zeroed entries at the end, with no name, no size and
    // CLASS_NONE.
    static const TextureFormatInfo TEXTURE_FORMATS[TEXTURE_FORMAT_COUNT] = {
        {"TEXTURE_FORMAT_LUMINANCE",         "LUMINANCE",         8,   0,  0,  0,  CLASS_R,    0},
        {"TEXTURE_FORMAT_LUMINANCE_ALPHA",   "LUMINANCE_ALPHA",   16,  0,  0,  0,  CLASS_RG,   0},
        {"TEXTURE_FORMAT_RGB",               "RGB",               24,  0,  0,  0,  CLASS_RGB,  0},
        {"TEXTURE_FORMAT_RGBA",              "RGBA",              32,  0,  0,  0,  CLASS_RGBA, 0},
        {"TEXTURE_FORMAT_RGB_16BPP",         "RGB_16BPP",         16,  0,  0,  0,  CLASS_RGB,  0},
        {"TEXTURE_FORMAT_RGBA_16BPP",        "RGBA_16BPP",        16,  0,  0,  0,  CLASS_RGBA, 0},
        {"TEXTURE_FORMAT_DEPTH",             "DEPTH",             24,  0,  0,  0,  CLASS_NONE, 0},
        {"TEXTURE_FORMAT_STENCIL",           "STENCIL",           8,   0,  0,  0,  CLASS_NONE, 0},
        {"TEXTURE_FORMAT_RGB_PVRTC_2BPPV1",  "RGB_PVRTC_2BPPV1",  2,   0,  0,  0,  CLASS_NONE, 1},
        {"TEXTURE_FORMAT_RGB_PVRTC_4BPPV1",  "RGB_PVRTC_4BPPV1",  4,   0,  0,  0,  CLASS_RGB,  1},
        {"TEXTURE_FORMAT_RGBA_PVRTC_2BPPV1", "RGBA_PVRTC_2BPPV1", 2,   0,  0,  0,  CLASS_NONE, 1},
        {"TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1", "RGBA_PVRTC_4BPPV1", 4,   0,  0,  0,  CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGB_ETC1",          "RGB_ETC1",          0,   4,  4,  8,  CLASS_RGB,  1},
        {0,                                  0,                   0,   4,  4,  8,  CLASS_NONE, 1}, // R_ETC2
        {0,                                  0,                   0,   4,  4,  16, CLASS_NONE, 1}, // RG_ETC2
        {"TEXTURE_FORMAT_RGBA_ETC2",         "RGBA_ETC2",         0,   4,  4,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGBA_ASTC_4X4",     "RGBA_ASTC_4X4",     0,   4,  4,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGB_BC1",           "RGB_BC1",           0,   4,  4,  8,  CLASS_RGB,  1},
        {"TEXTURE_FORMAT_RGBA_BC3",          "RGBA_BC3",          0,   4,  4,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_R_BC4",             "R_BC4",             0,   4,  4,  8,  CLASS_R,    1},
        {"TEXTURE_FORMAT_RG_BC5",            "RG_BC5",            0,   4,  4,  16, CLASS_RG,   1},
        {"TEXTURE_FORMAT_RGBA_BC7",          "RGBA_BC7",          0,   4,  4,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGB16F",            "RGB16F",            48,  0,  0,  0,  CLASS_NONE, 0},
        {"TEXTURE_FORMAT_RGB32F",            "RGB32F",            96,  0,  0,  0,  CLASS_NONE, 0},
        {"TEXTURE_FORMAT_RGBA16F",           "RGBA16F",           64,  0,  0,  0,  CLASS_NONE, 0},
        {"TEXTURE_FORMAT_RGBA32F",           "RGBA32F",           128, 0,  0,  0,  CLASS_NONE, 0},
        {"TEXTURE_FORMAT_R16F",              "R16F",              16,  0,  0,  0,  CLASS_NONE, 0},
        {"TEXTURE_FORMAT_RG16F",             "RG16F",             32,  0,  0,  0,  CLASS_NONE, 0},
        {"TEXTURE_FORMAT_R32F",              "R32F",              32,  0,  0,  0,  CLASS_NONE, 0},
        {"TEXTURE_FORMAT_RG32F",             "RG32F",             64,  0,  0,  0,  CLASS_NONE, 0},
        {"TEXTURE_FORMAT_RGBA32UI",          0,                   128, 0,  0,  0,  CLASS_RGBA, 0},
        {0,                                  0,                   32,  0,  0,  0,  CLASS_NONE, 0}, // BGRA8U
        {0,                                  0,                   32,  0,  0,  0,  CLASS_NONE, 0}, // R32UI
        {0,                                  0,                   0,   5,  4,  16, CLASS_RGBA, 1}, // RGBA_ASTC_5X4
        {"TEXTURE_FORMAT_RGBA_ASTC_5X5",     0,                   0,   5,  5,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGBA_ASTC_6X5",     0,                   0,   6,  5,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGBA_ASTC_6X6",     0,                   0,   6,  6,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGBA_ASTC_8X5",     0,                   0,   8,  5,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGBA_ASTC_8X6",     0,                   0,   8,  6,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGBA_ASTC_8X8",     0,                   0,   8,  8,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGBA_ASTC_10X5",    0,                   0,   10, 5,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGBA_ASTC_10X6",    0,                   0,   10, 6,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGBA_ASTC_10X8",    0,                   0,   10, 8,  16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGBA_ASTC_10X10",   0,                   0,   10, 10, 16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGBA_ASTC_12X10",   0,                   0,   12, 10, 16, CLASS_RGBA, 1},
        {"TEXTURE_FORMAT_RGBA_ASTC_12X12",   0,                   0,   12, 12, 16, CLASS_RGBA, 1},
    };

    // Guards each use of a format as a table index or as a shift count. The unsigned cast turns
    // negative values into very large ones, so a single comparison rejects both ends of the range.
    static bool IsKnownFormat(TextureFormat format)
    {
        return (uint32_t)format < TEXTURE_FORMAT_COUNT;
    }

    // Never returns null: an out-of-range value and a row without a name both give the same
    // placeholder. The result is a string constant that the caller must not free.
    const char* TextureFormatToString(TextureFormat format)
    {
        const char* name = IsKnownFormat(format) ? TEXTURE_FORMATS[format].m_Name : 0;
        return name ? name : "<unknown qeGraphics::TextureFormat>";
    }

    // Gives the short form without the TEXTURE_FORMAT_ prefix. Some formats have a full name but
    // no literal, for example RGBA_ASTC_8X8, so a known format can still yield the fallback text.
    const char* GetTextureFormatLiteral(TextureFormat format)
    {
        const char* literal = IsKnownFormat(format) ? TEXTURE_FORMATS[format].m_Literal : 0;
        return literal ? literal : "UNKNOWN_FORMAT";
    }

    const char* TextureTypeToString(TextureType type)
    {
        switch (type)
        {
            case TEXTURE_TYPE_2D:       return "TEXTURE_TYPE_2D";
            case TEXTURE_TYPE_2D_ARRAY: return "TEXTURE_TYPE_2D_ARRAY";
            case TEXTURE_TYPE_CUBE_MAP: return "TEXTURE_TYPE_CUBE_MAP";
            case TEXTURE_TYPE_IMAGE_2D: return "TEXTURE_TYPE_IMAGE_2D";
            default:                    break;
        }
        return "<unknown qeGraphics::TextureType>";
    }

    // Parallel to TYPE_SIZES and indexed by the Type value. A new type needs an entry at the same
    // position in both arrays.
    static const char* const TYPE_NAMES[] = {
        "TYPE_BYTE", "TYPE_UNSIGNED_BYTE", "TYPE_SHORT", "TYPE_UNSIGNED_SHORT", "TYPE_INT", "TYPE_UNSIGNED_INT",
        "TYPE_FLOAT", "TYPE_FLOAT_VEC4", "TYPE_FLOAT_MAT4", "TYPE_SAMPLER_2D", "TYPE_SAMPLER_CUBE",
        "TYPE_SAMPLER_2D_ARRAY", "TYPE_FLOAT_VEC2", "TYPE_FLOAT_VEC3", "TYPE_FLOAT_MAT2", "TYPE_FLOAT_MAT3",
    };
    // Sizes in bytes. Samplers hold no value data and count as 0. The 2x2 and 3x3 matrices take 16
    // bytes per column, giving 2 * 16 = 32 and 3 * 16 = 48 instead of the tightly packed 16 and
    // 36.
    static const uint8_t TYPE_SIZES[] = {1, 1, 2, 2, 4, 4, 4, 16, 64, 0, 0, 0, 8, 12, 32, 48};

    const char* TypeToString(Type type)
    {
        if ((uint32_t)type < sizeof(TYPE_NAMES) / sizeof(TYPE_NAMES[0]))
            return TYPE_NAMES[type];
        return "<unknown qeGraphics::Type>";
    }

    // Names exactly one buffer bit. A combined mask such as color 0 plus depth matches no case and
    // gets the placeholder.
    const char* BufferTypeToString(BufferType type)
    {
        switch (type)
        {
            case BUFFER_TYPE_COLOR0_BIT:  return "BUFFER_TYPE_COLOR0_BIT";
            case BUFFER_TYPE_COLOR1_BIT:  return "BUFFER_TYPE_COLOR1_BIT";
            case BUFFER_TYPE_COLOR2_BIT:  return "BUFFER_TYPE_COLOR2_BIT";
            case BUFFER_TYPE_COLOR3_BIT:  return "BUFFER_TYPE_COLOR3_BIT";
            case BUFFER_TYPE_DEPTH_BIT:   return "BUFFER_TYPE_DEPTH_BIT";
            case BUFFER_TYPE_STENCIL_BIT: return "BUFFER_TYPE_STENCIL_BIT";
        }
        return "<unknown qeGraphics::BufferType>";
    }

    // Tests the format's bit in the context's support mask. The constant must be 64 bits wide
    // because the table has 46 formats: RGBA_ASTC_12X12 is bit 45, out of reach of a 32-bit shift.
    // Callers check IsKnownFormat first so that the shift count stays in range.
    static bool SupportsFormat(HContext context, TextureFormat format)
    {
        return (context->m_TextureFormatSupport & (1ULL << (uint32_t)format)) != 0;
    }

    // Features are bit positions in a 32-bit mask, so the enum value must be below 32.
    static bool HasFeature(HContext context, ContextFeature feature)
    {
        return (context->m_ContextFeatures & (1u << (uint32_t)feature)) != 0;
    }

    // Answers for the format alone. Use IsTextureFormatSupportedForType when the texture is an
    // array or a volume, since those can need an extra device feature.
    bool IsTextureFormatSupported(HContext context, TextureFormat format)
    {
        if (!IsKnownFormat(format))
            return false;
        QE_GRAPHICS_CHECK_CONTEXT(context, "IsTextureFormatSupported", false);
        return SupportsFormat(context, format);
    }

    // Groups the layered types for which ASTC and BC support depends on a separate context
    // feature.
    static bool IsArrayOrVolume(TextureType type)
    {
        return type == TEXTURE_TYPE_2D_ARRAY || type == TEXTURE_TYPE_3D;
    }

    // A format passes when its own support bit is set and, for array and volume textures, the
    // feature for its compression family is present too. ETC2, PVRTC and uncompressed formats have
    // no such extra condition here.
    bool IsTextureFormatSupportedForType(HContext context, TextureType type, TextureFormat format)
    {
        QE_GRAPHICS_CHECK_CONTEXT(context, "IsTextureFormatSupportedForType", false);
        if (IsArrayOrVolume(type))
        {
            // These family tests compare enum ranges without touching the table, so they can run
            // before the IsKnownFormat check below; an unknown format belongs to neither family.
            if (IsTextureFormatASTC(format) && !HasFeature(context, CONTEXT_FEATURE_ASTC_ARRAY_TEXTURES))
                return false;
            if (IsTextureFormatBC(format) && !HasFeature(context, CONTEXT_FEATURE_BC_ARRAY_TEXTURES))
                return false;
        }
        if (!IsKnownFormat(format))
            return false;
        return SupportsFormat(context, format);
    }

    // Picks a replacement for the requested format from its channel class, trying candidates in a
    // fixed order of preference. The requested format itself comes after the compressed
    // candidates: asking for RGB on a device with BC1 returns BC1. Data encoded for the requested
    // format must therefore be converted if the result differs.
    TextureFormat GetSupportedTextureFormat(HContext context, TextureFormat format, uint32_t width, uint32_t height, TextureType type)
    {
        QE_GRAPHICS_CHECK_CONTEXT(context, "GetSupportedTextureFormat", format);
        if (!IsKnownFormat(format))
            return format;
        // Both flags are true for plain 2D and cube map textures; array and volume textures need
        // the matching feature. They only filter candidates, and the support bit is still tested
        // for each one.
        bool bc_allowed   = !IsArrayOrVolume(type) || HasFeature(context, CONTEXT_FEATURE_BC_ARRAY_TEXTURES);
        bool astc_allowed = !IsArrayOrVolume(type) || HasFeature(context, CONTEXT_FEATURE_ASTC_ARRAY_TEXTURES);
        // PVRTC candidates are offered only for equal width and height, so a 512 x 256 texture
        // skips them.
        bool square = width == height;
        switch (TEXTURE_FORMATS[format].m_Class)
        {
            case CLASS_RGBA:
                // The order of these tests is the preference order, so moving a line changes which
                // format devices with several compressed families receive.
                if (bc_allowed && SupportsFormat(context, TEXTURE_FORMAT_RGBA_BC7))         return TEXTURE_FORMAT_RGBA_BC7;
                if (astc_allowed && SupportsFormat(context, TEXTURE_FORMAT_RGBA_ASTC_4X4))  return TEXTURE_FORMAT_RGBA_ASTC_4X4;
                if (SupportsFormat(context, TEXTURE_FORMAT_RGBA_ETC2))                      return TEXTURE_FORMAT_RGBA_ETC2;
                if (square && SupportsFormat(context, TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1))    return TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1;
                if (SupportsFormat(context, format))                                        return format;
                // The last resort is the uncompressed format of the class, returned without
                // testing its support bit.
                return TEXTURE_FORMAT_RGBA;
            case CLASS_RGB:
                if (bc_allowed && SupportsFormat(context, TEXTURE_FORMAT_RGB_BC1))          return TEXTURE_FORMAT_RGB_BC1;
                if (SupportsFormat(context, TEXTURE_FORMAT_RGB_ETC1))                       return TEXTURE_FORMAT_RGB_ETC1;
                if (square && SupportsFormat(context, TEXTURE_FORMAT_RGB_PVRTC_4BPPV1))     return TEXTURE_FORMAT_RGB_PVRTC_4BPPV1;
                if (SupportsFormat(context, format))                                        return format;
                return TEXTURE_FORMAT_RGB;
            case CLASS_RG:
                if (bc_allowed && SupportsFormat(context, TEXTURE_FORMAT_RG_BC5))           return TEXTURE_FORMAT_RG_BC5;
                // The ETC2 candidates of the one- and two-channel classes have no type condition,
                // unlike BC and ASTC.
                if (SupportsFormat(context, TEXTURE_FORMAT_RG_ETC2))                        return TEXTURE_FORMAT_RG_ETC2;
                if (SupportsFormat(context, format))                                        return format;
                return TEXTURE_FORMAT_LUMINANCE_ALPHA;
            case CLASS_R:
                if (bc_allowed && SupportsFormat(context, TEXTURE_FORMAT_R_BC4))            return TEXTURE_FORMAT_R_BC4;
                if (SupportsFormat(context, TEXTURE_FORMAT_R_ETC2))                         return TEXTURE_FORMAT_R_ETC2;
                if (SupportsFormat(context, format))                                        return format;
                return TEXTURE_FORMAT_LUMINANCE;
        }
        // Reached by CLASS_NONE, which includes depth, stencil, float and 2 bpp PVRTC formats.
        // They come back unchanged whether or not the context supports them, so the caller can't
        // take the result as proof of support.
        return format;
    }

    // Shorthand for 2D textures, where the array features play no part.
    TextureFormat GetSupportedTextureFormat(HContext context, TextureFormat format, uint32_t width, uint32_t height)
    {
        return GetSupportedTextureFormat(context, format, width, height, TEXTURE_TYPE_2D);
    }

    bool IsTextureFormatCompressed(TextureFormat format)
    {
        return IsKnownFormat(format) && TEXTURE_FORMATS[format].m_Compressed != 0;
    }

    // The 4X4 format sits apart from the other block sizes in the enum, hence the separate
    // comparison. The range holds only while 5X4 stays first and 12X12 last, with nothing but ASTC
    // between them.
    bool IsTextureFormatASTC(TextureFormat format)
    {
        return format == TEXTURE_FORMAT_RGBA_ASTC_4X4 ||
               (format >= TEXTURE_FORMAT_RGBA_ASTC_5X4 && format <= TEXTURE_FORMAT_RGBA_ASTC_12X12);
    }

    // Relies on BC1, BC3, BC4, BC5 and BC7 being consecutive enum values.
    bool IsTextureFormatBC(TextureFormat format)
    {
        return format >= TEXTURE_FORMAT_RGB_BC1 && format <= TEXTURE_FORMAT_RGBA_BC7;
    }

    // Meant for uncompressed formats only. Callers with a format of either kind should test
    // IsTextureFormatCompressed first or use GetTextureFormatDataSize.
    uint32_t GetTextureFormatBitsPerPixel(TextureFormat format)
    {
        // Formats come from resources: an unknown one is refused, not asserted.
        if (!IsKnownFormat(format))
        {
            qeLogError("Unknown texture format %u.", (uint32_t)format);
            return 0;
        }
        // PVRTC trips this as well, although its rows do carry a bit count: its minimum dimensions
        // make a plain width * height * bits product wrong for small levels.
        QE_ASSERT(!IsTextureFormatCompressed(format) && "GetTextureFormatBitsPerPixel called with a compressed format");
        return TEXTURE_FORMATS[format].m_BitsPerPixel;
    }

    // Writes all three outputs in either case, so they must not be null. False with zeros means
    // the format has no block layout in the table, which covers uncompressed, unknown and PVRTC
    // formats. False therefore doesn't mean uncompressed.
    bool GetTextureFormatBlockInfo(TextureFormat format, uint32_t* block_width, uint32_t* block_height, uint32_t* bytes_per_block)
    {
        if (IsKnownFormat(format) && TEXTURE_FORMATS[format].m_BlockBytes != 0)
        {
            *block_width     = TEXTURE_FORMATS[format].m_BlockWidth;
            *block_height    = TEXTURE_FORMATS[format].m_BlockHeight;
            *bytes_per_block = TEXTURE_FORMATS[format].m_BlockBytes;
            return true;
        }
        *block_width = 0;
        *block_height = 0;
        *bytes_per_block = 0;
        return false;
    }

    // Rounds up to a multiple of 4 by adding 3 and clearing the two low bits: 5 becomes 8, and 8
    // stays 8. The 64-bit parameter keeps the addition from wrapping.
    static uint32_t RoundUp4(uint64_t value)
    {
        return (uint32_t)((value + 3) & ~(uint64_t)3);
    }

    // Returns the bytes of one image of the given dimensions. It covers a single level and a
    // single layer, so callers add up mipmaps and multiply by layers or faces themselves. Zero
    // signals an unknown format, but a zero dimension can give zero too.
    uint64_t GetTextureFormatDataSize(TextureFormat format, uint32_t width, uint32_t height)
    {
        if (!IsKnownFormat(format))
        {
            qeLogError("Unknown texture format %u.", (uint32_t)format);
            return 0;
        }
        // 64-bit arithmetic: a level of 4 GiB and more has its true size, so
        // that no 32-bit data size can pass for enough data.
        uint64_t size;
        uint32_t bw, bh, block_bytes;
        switch (format)
        {
            // PVRTC has to be handled ahead of the default branch, which would find no block
            // information and apply the plain bit formula without the minimum dimensions.
            case TEXTURE_FORMAT_RGB_PVRTC_2BPPV1:
            case TEXTURE_FORMAT_RGBA_PVRTC_2BPPV1:
            {
                // At 2 bits per pixel the smallest stored area is 16 x 8. A 4 x 4 level therefore
                // takes 16 * 8 * 2 / 8 = 32 bytes, not 4.
                uint64_t w = RoundUp4(width) < 16 ? 16 : RoundUp4(width);
                uint64_t h = RoundUp4(height) < 8 ? 8 : RoundUp4(height);
                size = w * h * 2 / 8;
                break;
            }
            case TEXTURE_FORMAT_RGB_PVRTC_4BPPV1:
            case TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1:
            {
                // At 4 bits per pixel the minimum is 8 x 8, so a 1 x 1 level also takes 8 * 8 * 4
                // / 8 = 32 bytes.
                uint64_t w = RoundUp4(width) < 8 ? 8 : RoundUp4(width);
                uint64_t h = RoundUp4(height) < 8 ? 8 : RoundUp4(height);
                size = w * h * 4 / 8;
                break;
            }
            default:
                // Partial blocks count as whole ones. For RGBA_ASTC_5X4 at 11 x 9 that is 3 * 3
                // blocks of 16 bytes, or 144 bytes. Without block information the size comes from
                // the bit count, where 3 x 3 in RGB gives 3 * 24 * 3 / 8 = 27 bytes. Multiplying
                // before dividing by 8 avoids rounding each row.
                if (GetTextureFormatBlockInfo(format, &bw, &bh, &block_bytes))
                    size = (((uint64_t)width + bw - 1) / bw) * (((uint64_t)height + bh - 1) / bh) * block_bytes;
                else
                    size = (uint64_t)width * TEXTURE_FORMATS[format].m_BitsPerPixel * height / 8;
                break;
        }
        return size;
    }

    // The 16-byte header of an ASTC file: magic 13 AB A1 5C, then the block
    // width, height and depth (one byte each) and the image size.
    static const uint32_t ASTC_HEADER_SIZE = 16;

    // Checks for a full header and the magic, then extracts the block dimensions. The outputs are
    // written only on success, and the image size in the header is not examined.
    static bool ReadAstcBlockSize(const void* data, uint32_t data_size, uint32_t* width, uint32_t* height, uint32_t* depth)
    {
        // The length test must come before any byte is read, since the magic and the dimensions
        // lie within the first 16 bytes.
        if (data == 0 || data_size < ASTC_HEADER_SIZE)
            return false;
        const uint8_t* bytes = (const uint8_t*)data;
        if (bytes[0] != 0x13 || bytes[1] != 0xAB || bytes[2] != 0xA1 || bytes[3] != 0x5C)
            return false;
        *width = bytes[4];
        *height = bytes[5];
        *depth = bytes[6];
        return true;
    }

    // Maps the block size in an ASTC header to the matching texture format. False without a log
    // message means the data has no ASTC header; false with one means the header was recognised
    // but its block size has no format. In both cases out_format is left untouched.
    bool GetAstcTextureFormat(const void* data, uint32_t data_size, TextureFormat* out_format)
    {
        uint32_t width, height, depth;
        if (!ReadAstcBlockSize(data, data_size, &width, &height, &depth))
            return false;

        struct AstcBlock
        {
            uint8_t       m_Width;
            uint8_t       m_Height;
            TextureFormat m_Format;
        };
        // Must cover the same block sizes as the ASTC rows of TEXTURE_FORMATS, because those rows
        // later determine the data size of the chosen format.
        static const AstcBlock BLOCKS[] = {
            {4, 4, TEXTURE_FORMAT_RGBA_ASTC_4X4},   {5, 4, TEXTURE_FORMAT_RGBA_ASTC_5X4},
            {5, 5, TEXTURE_FORMAT_RGBA_ASTC_5X5},   {6, 5, TEXTURE_FORMAT_RGBA_ASTC_6X5},
            {6, 6, TEXTURE_FORMAT_RGBA_ASTC_6X6},   {8, 5, TEXTURE_FORMAT_RGBA_ASTC_8X5},
            {8, 6, TEXTURE_FORMAT_RGBA_ASTC_8X6},   {8, 8, TEXTURE_FORMAT_RGBA_ASTC_8X8},
            {10, 5, TEXTURE_FORMAT_RGBA_ASTC_10X5}, {10, 6, TEXTURE_FORMAT_RGBA_ASTC_10X6},
            {10, 8, TEXTURE_FORMAT_RGBA_ASTC_10X8}, {10, 10, TEXTURE_FORMAT_RGBA_ASTC_10X10},
            {12, 10, TEXTURE_FORMAT_RGBA_ASTC_12X10}, {12, 12, TEXTURE_FORMAT_RGBA_ASTC_12X12},
        };
        // Volume blocks (depth above 1) have no texture format here.
        if (depth == 1)
        {
            for (uint32_t i = 0; i < sizeof(BLOCKS) / sizeof(BLOCKS[0]); ++i)
            {
                // Width and height must match in this order: a header with 6, 5, 1 selects
                // RGBA_ASTC_6X5, while 5, 6, 1 matches nothing.
                if (BLOCKS[i].m_Width == width && BLOCKS[i].m_Height == height)
                {
                    *out_format = BLOCKS[i].m_Format;
                    return true;
                }
            }
        }
        qeLogError("Astc block size currently unsupported: %u x %u", width, height);
        return false;
    }

    // Halves the size once per level, rounding down: 5 gives 5, 2, 1 and then 0. The result isn't
    // clamped to 1, so for a non-square texture the shorter side reaches 0 before the longer one
    // is finished.
    uint16_t GetMipmapSize(uint16_t size, uint8_t mipmap)
    {
        // From level 16 on, no bit of a 16-bit size is left. Answering 0 here also avoids shifting
        // by the width of int or more, which is undefined.
        return mipmap >= 16 ? 0 : (uint16_t)(size >> mipmap);
    }

    // Counts the levels from the full size down to 1. For 256 that is 8 + 1 = 9, and 300 also
    // gives 9 since log2 is rounded down. Pass the larger dimension to get the full chain of a
    // non-square texture.
    uint8_t GetMipmapCount(uint16_t size)
    {
        // The logarithm of zero is minus infinity, which can't be converted to an integer.
        if (size == 0)
            return 0;
        return (uint8_t)(floorf(log2f((float)size)) + 1);
    }

    // Returns 0 both for samplers and for unknown types, without logging either.
    uint32_t GetTypeSize(Type type)
    {
        if ((uint32_t)type < sizeof(TYPE_SIZES))
            return TYPE_SIZES[type];
        return 0;
    }

    uint32_t GetVertexTypeSize(Type type)
    {
        // Accepts the types from TYPE_BYTE to TYPE_FLOAT_MAT4, the first nine entries. Those
        // placed after it in the enum, samplers and TYPE_FLOAT_VEC2 among them, are refused here
        // even where GetTypeSize reports a size.
        if ((uint32_t)type <= TYPE_FLOAT_MAT4)
            return TYPE_SIZES[type];
        // Types come from material resources: refuse, do not abort.
        qeLogError("Unsupported data type %u for a vertex element.", (uint32_t)type);
        return 0;
    }

    // Expands 3-byte pixels to 4 bytes with full alpha. The source must hold num_pixels * 3 bytes
    // and the destination num_pixels * 4. The buffers must not overlap: working in place, the
    // alpha of pixel 0 would overwrite the red of pixel 1 before it is read.
    void RepackRGBToRGBA(uint32_t num_pixels, const uint8_t* rgb, uint8_t* rgba)
    {
        for (uint32_t i = 0; i < num_pixels; ++i)
        {
            rgba[i * 4 + 0] = rgb[i * 3 + 0];
            rgba[i * 4 + 1] = rgb[i * 3 + 1];
            rgba[i * 4 + 2] = rgb[i * 3 + 2];
            rgba[i * 4 + 3] = 255;
        }
    }

    // ---------------------------------------------------------------------
    // Buffer types

    int32_t GetBufferTypeIndex(BufferType buffer_type)
    {
        // Turns a single buffer bit into a dense index from 0 to 5, usable for arrays. Masks with
        // several bits set give -1, so check the sign before indexing.
        switch (buffer_type)
        {
            case BUFFER_TYPE_COLOR0_BIT:  return 0;
            case BUFFER_TYPE_COLOR1_BIT:  return 1;
            case BUFFER_TYPE_COLOR2_BIT:  return 2;
            case BUFFER_TYPE_COLOR3_BIT:  return 3;
            case BUFFER_TYPE_DEPTH_BIT:   return 4;
            case BUFFER_TYPE_STENCIL_BIT: return 5;
        }
        return -1;
    }

    // Counterpart of GetBufferTypeIndex: index 4 gives 1 << 4 = 16. The two agree only while the
    // enum assigns its bits in the order colors 0 to 3, depth, stencil.
    BufferType GetBufferTypeFromIndex(uint32_t index)
    {
        // An index out of range yields -1 cast to the enum. Compare with that value before using
        // the result as a mask, since it has all bits set.
        if (index >= MAX_BUFFER_TYPE_INDEX)
            return (BufferType)-1;
        return (BufferType)(1u << index);
    }

    // True for exactly one color bit; a mask that combines several color buffers is not accepted.
    bool IsColorBufferType(BufferType buffer_type)
    {
        return buffer_type == BUFFER_TYPE_COLOR0_BIT || buffer_type == BUFFER_TYPE_COLOR1_BIT ||
               buffer_type == BUFFER_TYPE_COLOR2_BIT || buffer_type == BUFFER_TYPE_COLOR3_BIT;
    }
}
