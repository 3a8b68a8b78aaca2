// Texture formats, value types and buffer types: the tables and the rules
// that do not depend on a device.
#include "test_graphics.h"

#include <set>

using namespace qeGraphics;
using namespace qeGraphicsTest;

// Every enumerator with a text has one, and the texts are the enumerator
// names; the ones the tables leave unnamed give the unknown text.
TEST(GraphicsEnums, EveryEnumeratorHasItsText)
{
    // The gaps in the name table, written as numbers because they are tested by value. A format
    // that gains a text must leave this set, or the loop fails on it.
    const std::set<uint32_t> unnamed_formats = {13, 14, 31, 32, 33};
    for (uint32_t f = 0; f < TEXTURE_FORMAT_COUNT; ++f)
    {
        const char* text = TextureFormatToString((TextureFormat)f);
        if (unnamed_formats.count(f))
        {
            EXPECT_STREQ("<unknown qeGraphics::TextureFormat>", text) << f;
        }
        else
        {
            // The loop compares just the 15 characters of the prefix, so it proves that a name
            // exists but not that it is the right one; the exact comparisons after the loop pin
            // two full names.
            EXPECT_EQ(0, strncmp(text, "TEXTURE_FORMAT_", 15)) << f;
        }

        // The literal table covers fewer formats than the text table: 0 to 29 without 13 and 14.
        // Format 30 therefore has a text but gives UNKNOWN_FORMAT as its literal.
        const char* literal = GetTextureFormatLiteral((TextureFormat)f);
        bool has_literal = f <= 29 && f != 13 && f != 14;
        if (has_literal)
        {
            // Skipping the 15 prefix characters leaves the literal, so TEXTURE_FORMAT_RGBA must
            // give RGBA. The two tables have to be changed together.
            EXPECT_STREQ(text + 15, literal) << f;
        }
        else
        {
            EXPECT_STREQ("UNKNOWN_FORMAT", literal) << f;
        }
    }
    EXPECT_STREQ("TEXTURE_FORMAT_RGBA_ASTC_12X12", TextureFormatToString(TEXTURE_FORMAT_RGBA_ASTC_12X12));
    EXPECT_STREQ("TEXTURE_FORMAT_RGBA32UI", TextureFormatToString(TEXTURE_FORMAT_RGBA32UI));
    // 46 lies outside the loop: looped formats from 33 up are expected to be compressed, and
    // ClassesBitsAndBlocks expects 46 not to be.
    EXPECT_STREQ("<unknown qeGraphics::TextureFormat>", TextureFormatToString((TextureFormat)46));
    EXPECT_STREQ("UNKNOWN_FORMAT", GetTextureFormatLiteral((TextureFormat)30));

    // The value is a plain integer so that the tables below can also hold numbers without a text,
    // such as 2, 5 and 9 for the texture types.
    struct Named { uint32_t m_Value; const char* m_Text; };
    const Named types[] = {
        {0, "TEXTURE_TYPE_2D"}, {1, "TEXTURE_TYPE_2D_ARRAY"}, {2, "<unknown qeGraphics::TextureType>"},
        {3, "TEXTURE_TYPE_CUBE_MAP"}, {4, "TEXTURE_TYPE_IMAGE_2D"}, {5, "<unknown qeGraphics::TextureType>"},
        {9, "<unknown qeGraphics::TextureType>"},
    };
    for (const Named& test : types)
        EXPECT_STREQ(test.m_Text, TextureTypeToString((TextureType)test.m_Value));

    // The position in the array is the enumerator's value, so inserting or reordering a type
    // shifts the names and fails the loop.
    const char* const value_types[] = {
        "TYPE_BYTE", "TYPE_UNSIGNED_BYTE", "TYPE_SHORT", "TYPE_UNSIGNED_SHORT", "TYPE_INT", "TYPE_UNSIGNED_INT",
        "TYPE_FLOAT", "TYPE_FLOAT_VEC4", "TYPE_FLOAT_MAT4", "TYPE_SAMPLER_2D", "TYPE_SAMPLER_CUBE",
        "TYPE_SAMPLER_2D_ARRAY", "TYPE_FLOAT_VEC2", "TYPE_FLOAT_VEC3", "TYPE_FLOAT_MAT2", "TYPE_FLOAT_MAT3",
    };
    for (uint32_t t = 0; t < 16; ++t)
        EXPECT_STREQ(value_types[t], TypeToString((Type)t));
    EXPECT_STREQ("<unknown qeGraphics::Type>", TypeToString((Type)16));

    // Each buffer type is one bit. The value 3 joins COLOR0 and COLOR1 and gets the unknown text,
    // so a mask has to be split into its bits before it is printed.
    const Named buffers[] = {
        {1, "BUFFER_TYPE_COLOR0_BIT"}, {2, "BUFFER_TYPE_COLOR1_BIT"}, {4, "BUFFER_TYPE_COLOR2_BIT"},
        {8, "BUFFER_TYPE_COLOR3_BIT"}, {16, "BUFFER_TYPE_DEPTH_BIT"}, {32, "BUFFER_TYPE_STENCIL_BIT"},
        {3, "<unknown qeGraphics::BufferType>"},
    };
    for (const Named& test : buffers)
        EXPECT_STREQ(test.m_Text, BufferTypeToString((BufferType)test.m_Value));

    const Named assets[] = {
        {0, "ASSET_TYPE_NONE"}, {1, "ASSET_TYPE_TEXTURE"}, {2, "ASSET_TYPE_RENDER_TARGET"}, {3, "<unknown qeGraphics::AssetType>"},
    };
    for (const Named& test : assets)
        EXPECT_STREQ(test.m_Text, AssetTypeToString((AssetType)test.m_Value));
}

// Expected sizes are written out rather than computed. Block formats round each side up to whole
// blocks: ASTC 12x12 at 13 x 13 needs 2 x 2 blocks of 16 bytes, 64 in all, and a 1 x 1 ETC1 image
// still takes one block of 8. Plain formats have no row padding, so 5 x 1 RGB is 15 bytes.
TEST(GraphicsFormats, DataSizes)
{
    // The expected size is 64 bits wide, since the largest cases do not fit in 32 and would be cut
    // in the table itself.
    struct Case { TextureFormat m_Format; uint32_t m_Width; uint32_t m_Height; uint64_t m_Size; };
    // The small PVRTC cases show a floor of 32 bytes: 4 x 4 at 2 bits would come to 4 bytes and at
    // 4 bits to 8, yet both give 32. Larger ones round each side up to a multiple of 4. For the 4
    // GiB cases, 16384 x 16384 x 16 is exactly 2^32, which 32-bit arithmetic would turn into 0.
    const Case cases[] = {
        {TEXTURE_FORMAT_RGB_PVRTC_2BPPV1, 4, 4, 32},
        {TEXTURE_FORMAT_RGBA_ASTC_12X12, 13, 13, 64},
        {TEXTURE_FORMAT_RGB_ETC1, 1, 1, 8},
        {TEXTURE_FORMAT_RGBA, 3, 3, 36},
        {TEXTURE_FORMAT_RGB, 5, 1, 15},
        {TEXTURE_FORMAT_RGBA32F, 2, 2, 64},
        {TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1, 4, 4, 32},
        {TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1, 16, 9, 96},       // 16 x 12 x 4 / 8
        {TEXTURE_FORMAT_RGBA_PVRTC_2BPPV1, 33, 9, 108},      // 36 x 12 x 2 / 8
        {TEXTURE_FORMAT_RGBA_BC7, 5, 4, 32},
        {TEXTURE_FORMAT_R_BC4, 8, 8, 32},
        {TEXTURE_FORMAT_RGBA_ASTC_5X4, 5, 5, 32},
        {TEXTURE_FORMAT_RGBA_ASTC_10X8, 20, 8, 32},
        {TEXTURE_FORMAT_RGBA, 0, 0, 0},
        // 4 GiB and more: the true size, never 0 or a wrapped one.
        {TEXTURE_FORMAT_RGBA32F, 16384, 16384, 4294967296ull},
        {TEXTURE_FORMAT_RGBA32F, 65535, 65535, 68717379600ull},
        {TEXTURE_FORMAT_RGBA, 65535, 65535, 17179344900ull},
        {TEXTURE_FORMAT_RGBA_ASTC_4X4, 65535, 65535, 4294967296ull},
    };
    for (const Case& test : cases)
    {
        EXPECT_EQ(test.m_Size, GetTextureFormatDataSize(test.m_Format, test.m_Width, test.m_Height))
            << TextureFormatToString(test.m_Format) << " " << test.m_Width << "x" << test.m_Height;
    }

    // Unknown formats have no size.
    qeTest::LogCapture log;
    EXPECT_EQ(0u, GetTextureFormatDataSize((TextureFormat)46, 4, 4));
    // The return value alone cannot tell an unknown format from an empty image, because RGBA at 0
    // x 0 also gives 0; the logged error makes the difference.
    EXPECT_TRUE(log.Contains("ERROR:GRAPHICS:"));
}

// Checks the class predicates against plain number ranges, then the bits per pixel and the block
// dimensions. The ranges are written out, so a format inserted in the middle of the enumeration
// shifts the later ones and shows up here.
TEST(GraphicsFormats, ClassesBitsAndBlocks)
{
    for (uint32_t f = 0; f < TEXTURE_FORMAT_COUNT; ++f)
    {
        // Formats 8 to 15 are compressed but belong to neither ASTC nor BC. ASTC is split in two,
        // 16 alone and 33 upwards, so one range test cannot cover it. Format 33 has no text but
        // still counts as ASTC.
        bool compressed = (f >= 8 && f <= 21) || f >= 33;
        EXPECT_EQ(compressed, IsTextureFormatCompressed((TextureFormat)f)) << f;
        EXPECT_EQ(f == 16 || f >= 33, IsTextureFormatASTC((TextureFormat)f)) << f;
        EXPECT_EQ(f >= 17 && f <= 21, IsTextureFormatBC((TextureFormat)f)) << f;
    }
    // 46 satisfies f >= 33, so a predicate with only that lower bound would call it compressed;
    // this pins the upper bound.
    EXPECT_FALSE(IsTextureFormatCompressed((TextureFormat)46));

    struct Bpp { TextureFormat m_Format; uint32_t m_Bits; };
    // Uncompressed formats, counted over all channels: RGB16F is 3 x 16 = 48 bits and RGBA32F is 4
    // x 32 = 128.
    const Bpp bpp[] = {
        {TEXTURE_FORMAT_LUMINANCE, 8}, {TEXTURE_FORMAT_LUMINANCE_ALPHA, 16}, {TEXTURE_FORMAT_RGB, 24},
        {TEXTURE_FORMAT_RGBA, 32}, {TEXTURE_FORMAT_RGB_16BPP, 16}, {TEXTURE_FORMAT_RGBA_16BPP, 16},
        {TEXTURE_FORMAT_DEPTH, 24}, {TEXTURE_FORMAT_STENCIL, 8}, {TEXTURE_FORMAT_RGB16F, 48},
        {TEXTURE_FORMAT_RGB32F, 96}, {TEXTURE_FORMAT_RGBA16F, 64}, {TEXTURE_FORMAT_RGBA32F, 128},
        {TEXTURE_FORMAT_R16F, 16}, {TEXTURE_FORMAT_RG16F, 32}, {TEXTURE_FORMAT_R32F, 32},
        {TEXTURE_FORMAT_RG32F, 64}, {TEXTURE_FORMAT_RGBA32UI, 128}, {TEXTURE_FORMAT_BGRA8U, 32},
        {TEXTURE_FORMAT_R32UI, 32},
    };
    for (const Bpp& test : bpp)
        EXPECT_EQ(test.m_Bits, GetTextureFormatBitsPerPixel(test.m_Format)) << test.m_Format;

    struct Block { TextureFormat m_Format; uint32_t m_W, m_H, m_Bytes; };
    // Blocks take 8 or 16 bytes. The last row holds the formats without block information: a plain
    // one, PVRTC, which is compressed yet reports none, and an unknown value.
    const Block blocks[] = {
        {TEXTURE_FORMAT_RGB_ETC1, 4, 4, 8}, {TEXTURE_FORMAT_R_ETC2, 4, 4, 8}, {TEXTURE_FORMAT_RGB_BC1, 4, 4, 8},
        {TEXTURE_FORMAT_R_BC4, 4, 4, 8}, {TEXTURE_FORMAT_RG_ETC2, 4, 4, 16}, {TEXTURE_FORMAT_RGBA_ETC2, 4, 4, 16},
        {TEXTURE_FORMAT_RGBA_ASTC_4X4, 4, 4, 16}, {TEXTURE_FORMAT_RGBA_BC3, 4, 4, 16}, {TEXTURE_FORMAT_RG_BC5, 4, 4, 16},
        {TEXTURE_FORMAT_RGBA_BC7, 4, 4, 16}, {TEXTURE_FORMAT_RGBA_ASTC_5X4, 5, 4, 16}, {TEXTURE_FORMAT_RGBA_ASTC_12X10, 12, 10, 16},
        {TEXTURE_FORMAT_RGBA, 0, 0, 0}, {TEXTURE_FORMAT_RGB_PVRTC_4BPPV1, 0, 0, 0}, {(TextureFormat)46, 0, 0, 0},
    };
    for (const Block& test : blocks)
    {
        // Starting from 99 shows that the outputs are written on failure too: they must become 0,
        // not keep what the caller had in them.
        uint32_t w = 99, h = 99, bytes = 99;
        // A byte count of 0 in the table doubles as the expected failure, since a real block is
        // never empty.
        EXPECT_EQ(test.m_Bytes != 0, GetTextureFormatBlockInfo(test.m_Format, &w, &h, &bytes)) << test.m_Format;
        EXPECT_EQ(test.m_W, w);
        EXPECT_EQ(test.m_H, h);
        EXPECT_EQ(test.m_Bytes, bytes);
    }
}

TEST(GraphicsFormats, MipmapsTypesAndRepacking)
{
    // The count is floor(log2(size)) + 1. For 1000 the largest power of two below it is 512 = 2^9,
    // which gives 10 levels; 65535 gives 16.
    EXPECT_EQ(1, GetMipmapCount(1));
    EXPECT_EQ(9, GetMipmapCount(256));
    EXPECT_EQ(10, GetMipmapCount(1000));
    EXPECT_EQ(16, GetMipmapCount(65535));
    // Each level halves the size: 1024 >> 3 is 128. Level 10 would be 1 and level 11 is 0, so the
    // result is not held at 1 and callers past the last level must expect 0.
    EXPECT_EQ(128, GetMipmapSize(1024, 3));
    EXPECT_EQ(0, GetMipmapSize(1024, 11));

    // Indexed by the type's value, in the order of the names tested above. Samplers are 0 because
    // they hold no data. The last two, MAT2 and MAT3, take 16 bytes per column: 32 and 48 instead
    // of the tight 16 and 36.
    const uint32_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 16, 64, 0, 0, 0, 8, 12, 32, 48};
    for (uint32_t t = 0; t < 16; ++t)
        EXPECT_EQ(sizes[t], GetTypeSize((Type)t)) << t;
    EXPECT_EQ(0u, GetTypeSize(TYPE_IMAGE_2D));
    EXPECT_EQ(0u, GetTypeSize((Type)25));
    EXPECT_EQ(64u, GetVertexTypeSize(TYPE_FLOAT_MAT4));
    {
        qeTest::LogCapture log;
        // The vertex version accepts fewer types than GetTypeSize, which gives 8 for this same
        // vector. Here 0 means refusal and comes with an error.
        EXPECT_EQ(0u, GetVertexTypeSize(TYPE_FLOAT_VEC2));
        EXPECT_TRUE(log.Contains("ERROR:GRAPHICS:"));
    }

    const uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
    uint8_t rgba[8] = {0};
    // The first argument counts pixels, not bytes: 2 pixels read 6 bytes and write 8, so the
    // destination needs 4 bytes per pixel. The added alpha is 255, opaque.
    RepackRGBToRGBA(2, rgb, rgba);
    const uint8_t expected[] = {1, 2, 3, 255, 4, 5, 6, 255};
    EXPECT_EQ(0, memcmp(expected, rgba, sizeof(expected)));
}

// Index and bit convert both ways: index i stands for the bit 1 << i, so depth, 16, has index 4.
// Indices 0 to 3 are the colour buffers, which is what i < 4 checks.
TEST(GraphicsFormats, BufferTypeIndices)
{
    const uint32_t bits[] = {1, 2, 4, 8, 16, 32};
    for (uint32_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ((int32_t)i, GetBufferTypeIndex((BufferType)bits[i]));
        EXPECT_EQ(bits[i], (uint32_t)GetBufferTypeFromIndex(i));
        EXPECT_EQ(i < 4, IsColorBufferType((BufferType)bits[i]));
    }
    // Only a single known bit has an index. Two bits together and no bit at all both give -1, so a
    // caller must test the result before using it as an array index.
    EXPECT_EQ(-1, GetBufferTypeIndex((BufferType)3));
    EXPECT_EQ(-1, GetBufferTypeIndex((BufferType)0));
    EXPECT_EQ((BufferType)-1, GetBufferTypeFromIndex(6));
}

TEST(GraphicsFormats, AstcHeaders)
{
    // The header is 16 bytes: a four-byte magic, then the block width and height in bytes 4 and 5.
    // The cases below change just those two bytes.
    uint8_t header[16] = {0x13, 0xAB, 0xA1, 0x5C, 6, 5, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0};
    // Starts as a format that is not ASTC, so a call that returned true without writing the output
    // would be noticed.
    TextureFormat format = TEXTURE_FORMAT_RGBA;
    EXPECT_TRUE(GetAstcTextureFormat(header, sizeof(header), &format));
    EXPECT_EQ(TEXTURE_FORMAT_RGBA_ASTC_6X5, format);
    header[4] = 12; header[5] = 12;
    EXPECT_TRUE(GetAstcTextureFormat(header, sizeof(header), &format));
    EXPECT_EQ(TEXTURE_FORMAT_RGBA_ASTC_12X12, format);

    // Not a header: false without a message; an unknown block: the message.
    qeTest::LogCapture log;
    // The header still holds a valid 12 x 12 block here, so the length of 15 is the sole reason
    // for the refusal.
    EXPECT_FALSE(GetAstcTextureFormat(header, 15, &format));
    EXPECT_FALSE(GetAstcTextureFormat(nullptr, 16, &format));
    uint8_t bad_magic[16] = {0};
    EXPECT_FALSE(GetAstcTextureFormat(bad_magic, sizeof(bad_magic), &format));
    // Checked before the next call, which does log, so that the silence of the three refusals is
    // tested by itself.
    EXPECT_EQ(0u, log.Take().size());
    // The magic is still right, so the bytes count as a header and only the block lookup fails.
    // This is the case that deserves a message.
    header[4] = 3; header[5] = 3;
    EXPECT_FALSE(GetAstcTextureFormat(header, sizeof(header), &format));
    EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Astc block size currently unsupported: 3 x 3\n"));
}

namespace
{
    // The choice of a format reads the support mask and the feature bits of a context, so these
    // tests need the fixture, unlike the ones above.
    class SupportedFormats : public GraphicsTest
    {
    protected:
        void Support(std::initializer_list<TextureFormat> formats)
        {
            // The mask is replaced, not extended, so a later call in the same test drops the
            // formats of an earlier one.
            m_Context->m_TextureFormatSupport = 0;
            // The mask has one bit per format value. The shift needs the 64-bit 1, since ASTC
            // formats from 33 up would overrun a 32-bit one.
            for (TextureFormat f : formats)
                m_Context->m_TextureFormatSupport |= 1ull << f;
        }
    };
}

TEST_F(SupportedFormats, ChoiceOfASupportedFormat)
{
    const auto plain = {TEXTURE_FORMAT_LUMINANCE, TEXTURE_FORMAT_LUMINANCE_ALPHA, TEXTURE_FORMAT_RGB,
                        TEXTURE_FORMAT_RGBA, TEXTURE_FORMAT_RGB_16BPP, TEXTURE_FORMAT_RGBA_16BPP};
    Support(plain);
    // Added after Support, which would otherwise wipe it.
    m_Context->m_TextureFormatSupport |= 1ull << TEXTURE_FORMAT_RGB_PVRTC_4BPPV1;
    // Both sides are powers of two, so it is the unequal sides that rule PVRTC out here; the 256 x
    // 256 request below gets it.
    EXPECT_EQ(TEXTURE_FORMAT_RGB, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_RGB, 256, 128, TEXTURE_TYPE_2D));
    EXPECT_EQ(TEXTURE_FORMAT_RGB_PVRTC_4BPPV1, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_RGB, 256, 256));
    // The 16-bit format shares the class of RGB, so it is also replaced by the compressed one
    // although it is supported itself.
    EXPECT_EQ(TEXTURE_FORMAT_RGB_PVRTC_4BPPV1, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_RGB_16BPP, 64, 64));

    // BC in an array only with the array feature.
    Support({TEXTURE_FORMAT_RGBA, TEXTURE_FORMAT_RGBA_BC7, TEXTURE_FORMAT_RGBA_ETC2});
    // With both compressed formats supported, BC7 is preferred. When the array type rules it out,
    // the search goes on to ETC2 rather than dropping straight to plain RGBA.
    EXPECT_EQ(TEXTURE_FORMAT_RGBA_BC7, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_RGBA, 8, 4, TEXTURE_TYPE_2D));
    EXPECT_EQ(TEXTURE_FORMAT_RGBA_ETC2, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_RGBA, 8, 4, TEXTURE_TYPE_2D_ARRAY));
    m_Context->m_ContextFeatures |= 1u << CONTEXT_FEATURE_BC_ARRAY_TEXTURES;
    EXPECT_EQ(TEXTURE_FORMAT_RGBA_BC7, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_RGBA, 8, 4, TEXTURE_TYPE_2D_ARRAY));

    // Classless formats come back unchanged; unsupported ones fall to the class's plain format.
    Support({});
    // With an empty mask a format is still returned, so the result is no proof of support; a
    // caller that needs this must ask IsTextureFormatSupported.
    EXPECT_EQ(TEXTURE_FORMAT_RGBA16F, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_RGBA16F, 4, 4));
    EXPECT_EQ(TEXTURE_FORMAT_RGBA, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_RGBA_16BPP, 4, 4));
    EXPECT_EQ(TEXTURE_FORMAT_LUMINANCE_ALPHA, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_RG_BC5, 4, 4));
    EXPECT_EQ(TEXTURE_FORMAT_LUMINANCE, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_R_BC4, 4, 4));
    Support({TEXTURE_FORMAT_R_ETC2, TEXTURE_FORMAT_RG_ETC2, TEXTURE_FORMAT_RGBA_ASTC_4X4});
    EXPECT_EQ(TEXTURE_FORMAT_R_ETC2, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_LUMINANCE, 4, 4));
    EXPECT_EQ(TEXTURE_FORMAT_RG_ETC2, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_LUMINANCE_ALPHA, 4, 4));
    EXPECT_EQ(TEXTURE_FORMAT_RGBA_ASTC_4X4, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_RGBA, 4, 4));
    // A 3D texture rules ASTC out here, even with the BC array bit still set from above. RGBA is
    // not in the mask either, but comes back as the plain format of its class.
    EXPECT_EQ(TEXTURE_FORMAT_RGBA, GetSupportedTextureFormat(m_Context, TEXTURE_FORMAT_RGBA, 4, 4, TEXTURE_TYPE_3D));
}

// Support for a type needs the format's bit and, for compressed formats in array or 3D textures,
// the feature of their family as well. A 2D texture needs the format's bit alone.
TEST_F(SupportedFormats, SupportForATextureType)
{
    Support({TEXTURE_FORMAT_RGBA, TEXTURE_FORMAT_RGBA_ASTC_4X4, TEXTURE_FORMAT_RGBA_BC7});
    EXPECT_TRUE(IsTextureFormatSupported(m_Context, TEXTURE_FORMAT_RGBA_BC7));
    EXPECT_FALSE(IsTextureFormatSupported(m_Context, TEXTURE_FORMAT_RGB));
    EXPECT_FALSE(IsTextureFormatSupported(m_Context, (TextureFormat)46));
    // 63 is the last bit a 64-bit mask can hold, and so the highest value that can be shifted into
    // it without overrunning.
    EXPECT_FALSE(IsTextureFormatSupported(m_Context, (TextureFormat)63));
    EXPECT_TRUE(IsTextureFormatSupportedForType(m_Context, TEXTURE_TYPE_2D, TEXTURE_FORMAT_RGBA_ASTC_4X4));
    EXPECT_FALSE(IsTextureFormatSupportedForType(m_Context, TEXTURE_TYPE_2D_ARRAY, TEXTURE_FORMAT_RGBA_ASTC_4X4));
    EXPECT_FALSE(IsTextureFormatSupportedForType(m_Context, TEXTURE_TYPE_3D, TEXTURE_FORMAT_RGBA_BC7));
    // Assigned rather than or-ed, so exactly these two features are on. The array feature also
    // governs 3D textures, as the BC7 check below shows.
    m_Context->m_ContextFeatures = (1u << CONTEXT_FEATURE_ASTC_ARRAY_TEXTURES) | (1u << CONTEXT_FEATURE_BC_ARRAY_TEXTURES);
    EXPECT_TRUE(IsTextureFormatSupportedForType(m_Context, TEXTURE_TYPE_2D_ARRAY, TEXTURE_FORMAT_RGBA_ASTC_4X4));
    EXPECT_TRUE(IsTextureFormatSupportedForType(m_Context, TEXTURE_TYPE_3D, TEXTURE_FORMAT_RGBA_BC7));
    EXPECT_FALSE(IsTextureFormatSupportedForType(m_Context, TEXTURE_TYPE_2D, (TextureFormat)50));
}
