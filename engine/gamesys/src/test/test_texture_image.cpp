// Texture images without a device: the type and format tables, the packed
// upload parameters, images built in memory, and the checks that keep every
// level of every alternative inside the data it came with.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include <qesdk/gamesys/texture.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/ydf/ydf.h>
#include <qetest/log_capture.h>

#include "test_texture.h"

using namespace qeGameSystem;
using namespace qeTextureTest;

// The two directions are not exact inverses: the walk over the image formats checks that each one
// maps to a texture format, and that mapping back gives the same image format or, for the three
// named below, -1.
TEST(TextureImageTables, FormatsAndTypesMapBothWays)
{
    // The bound is the highest image format expected to map, so a format added after it is not
    // covered until this bound moves. The loop also relies on there being no gaps: any value up to
    // it that gives -1 fails.
    for (uint32_t image_format = 0; image_format <= (uint32_t)qeGameSystemYDF::IMAGE_FORMAT_RGBA_ASTC_12X12; ++image_format)
    {
        int32_t format = ImageFormatToTextureFormat(image_format);
        // This has to be an ASSERT, because the next line casts the result to a TextureFormat and
        // a -1 must not be carried into it.
        ASSERT_GE(format, 0) << image_format;
        int32_t back = TextureFormatToImageFormat((qeGraphics::TextureFormat)format);
        // Formats made from parameters never use these three.
        if (format == qeGraphics::TEXTURE_FORMAT_LUMINANCE_ALPHA || format == qeGraphics::TEXTURE_FORMAT_RGB_16BPP ||
            format == qeGraphics::TEXTURE_FORMAT_RGBA_16BPP)
        {
            EXPECT_EQ(-1, back) << image_format;
        }
        else
        {
            EXPECT_EQ((int32_t)image_format, back) << image_format;
        }
    }
    EXPECT_EQ(qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_5X4, ImageFormatToTextureFormat(qeGameSystemYDF::IMAGE_FORMAT_RGBA_ASTC_5X4));
    EXPECT_EQ(qeGraphics::TEXTURE_FORMAT_RGB_16BPP, ImageFormatToTextureFormat(qeGameSystemYDF::IMAGE_FORMAT_RGB_16BPP));
    // The parameter is unsigned, so both a value just outside the table and the bit pattern of -1
    // arrive as large numbers and have to come back as -1.
    EXPECT_EQ(-1, ImageFormatToTextureFormat(39));
    EXPECT_EQ(-1, ImageFormatToTextureFormat(0xffffffffu));
    // Texture formats with no image format behind them. Mapping one back has to give -1, so a
    // caller must test the result before storing it as an image format.
    const qeGraphics::TextureFormat no_image[] = {
        qeGraphics::TEXTURE_FORMAT_DEPTH, qeGraphics::TEXTURE_FORMAT_STENCIL, qeGraphics::TEXTURE_FORMAT_R_ETC2,
        qeGraphics::TEXTURE_FORMAT_RG_ETC2, qeGraphics::TEXTURE_FORMAT_RGBA32UI, qeGraphics::TEXTURE_FORMAT_BGRA8U,
        qeGraphics::TEXTURE_FORMAT_R32UI,
    };
    for (qeGraphics::TextureFormat format : no_image)
        EXPECT_EQ(-1, TextureFormatToImageFormat(format)) << format;

    // The image types are written as plain numbers, so a renumbering of the enum shows up here.
    // The checks on 0 and 7 below the loop probe just outside both ends of this range.
    const struct { uint32_t m_Image; qeGraphics::TextureType m_Texture; } types[] = {
        {1, qeGraphics::TEXTURE_TYPE_2D},       {2, qeGraphics::TEXTURE_TYPE_CUBE_MAP}, {3, qeGraphics::TEXTURE_TYPE_2D_ARRAY},
        {4, qeGraphics::TEXTURE_TYPE_IMAGE_2D}, {5, qeGraphics::TEXTURE_TYPE_3D},       {6, qeGraphics::TEXTURE_TYPE_IMAGE_3D},
    };
    for (const auto& t : types)
    {
        EXPECT_EQ((int32_t)t.m_Texture, ImageTypeToTextureType(t.m_Image));
        EXPECT_EQ((int32_t)t.m_Image, TextureTypeToImageType(t.m_Texture));
    }
    EXPECT_EQ(-1, ImageTypeToTextureType(0));
    EXPECT_EQ(-1, ImageTypeToTextureType(7));
    // The capture has to exist before the call whose log line it is asked for.
    qeTest::LogCapture log;
    EXPECT_EQ(-1, TextureTypeToImageType((qeGraphics::TextureType)9));
    EXPECT_TRUE(log.Contains("Unsupported texture type (9)"));
}

TEST(TextureImageTables, UploadParamsPack)
{
    // The first two arguments fill the low 16-bit fields: 16 is 0x0010 and 32 is 0x0020 above it.
    // In the top 16 bits, 0x6201, the 1 sits at bit 48, the 2 starts at bit 56 and true sets bit
    // 62. Bit 61 is set even when the arguments are all zero, as the second check shows.
    EXPECT_EQ(0x6201000000200010ull, PackUploadParams(16, 32, 0, 1, 2, true));
    EXPECT_EQ(0x2000000000000000ull, PackUploadParams(0, 0, 0, 0, 0, false));
}

namespace
{
    // Parameters for an RGBA image with no pixel data attached. Tests that need another format or
    // their own pixels overwrite the fields afterwards, and must then change m_Format and
    // m_ImageFormat together, since nothing here ties them to each other.
    CreateTextureResourceParams Request(qeGraphics::TextureType type, uint16_t width, uint16_t height, uint16_t mipmaps)
    {
        CreateTextureResourceParams params;
        // Fields not assigned below stay zero, above all m_Data and m_DataSize, which is how a
        // test asks for an image without giving pixels.
        memset((void*)&params, 0, sizeof(params));
        params.m_Path = "/made.texturec";
        params.m_Collection = 1;
        params.m_Type = type;
        params.m_Format = qeGraphics::TEXTURE_FORMAT_RGBA;
        params.m_ImageType = (qeGameSystemYDF::ImageType)TextureTypeToImageType(type);
        params.m_ImageFormat = qeGameSystemYDF::IMAGE_FORMAT_RGBA;
        params.m_Width = width;
        params.m_Height = height;
        params.m_Depth = 1;
        params.m_MipMapCount = mipmaps;
        params.m_UsageFlags = qeGraphics::TEXTURE_USAGE_FLAG_SAMPLE;
        return params;
    }
}

TEST(TextureImageMake, MipChainOfA2DImage)
{
    // Nine levels is the full chain for a longer side of 256: 256, 128, 64, 32, 16, 8, 4, 2, 1.
    MemoryTextureImage image;
    ASSERT_TRUE(MakeTextureImage(Request(qeGraphics::TEXTURE_TYPE_2D, 256, 128, 9), &image));
    const qeGameSystemYDF::Image& alt = image.m_Message.m_Alternatives[0];
    // The count is asserted first because the loop indexes the tables up to 8.
    ASSERT_EQ(9u, alt.m_MipMapOffset.m_Count);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < 9; ++i)
    {
        // At level 8 the height is 128 >> 8 = 0 and is raised to 1. The width needs no such guard,
        // as 256 >> 8 is still 1.
        uint32_t width = 256 >> i, height = 128 >> i ? 128 >> i : 1;
        uint64_t size = qeGraphics::GetTextureFormatDataSize(qeGraphics::TEXTURE_FORMAT_RGBA, width, height);
        // Levels are packed without gaps, so each offset is the sum of the sizes before it: level
        // 0 takes 256 * 128 * 4 = 131072 bytes, level 1 starts there with 32768, and level 2
        // starts at 163840.
        EXPECT_EQ(offset, alt.m_MipMapOffset[i]) << i;
        EXPECT_EQ(size, alt.m_MipMapSize[i]) << i;
        offset += size;
    }
    // The shorter side stops halving at 1: level 8 is 1 x 1, which the
    // texture loader accepts (a 1 x 0 level made the whole texture fail).
    EXPECT_EQ(1u, alt.m_MipMapDimensions[16]);
    // The dimensions are stored as width and height pairs, level i at 2i and 2i + 1, so entries 16
    // and 17 belong to level 8.
    EXPECT_EQ(1u, alt.m_MipMapDimensions[17]);
    // After the loop the running offset is the size of the whole chain, 174764 bytes.
    EXPECT_EQ(offset, alt.m_DataSize);
    EXPECT_EQ(offset, image.m_PixelsSize);
    // No data was given in the request, so the image holds pixels of its own.
    EXPECT_TRUE(image.m_OwnsPixels);
    EXPECT_EQ(0u, image.m_Message.m_ImageDataAddress);   // the pixels travel beside the message
    EXPECT_EQ(1u, image.m_Message.m_Count);
    EXPECT_EQ(qeResource::RESULT_OK, CheckTextureImage("made", &image.m_Message, image.m_PixelsSize));
    DestroyTextureImage(&image, true);
}

TEST(TextureImageMake, CubeMapAndAstc)
{
    MemoryTextureImage cube;
    ASSERT_TRUE(MakeTextureImage(Request(qeGraphics::TEXTURE_TYPE_CUBE_MAP, 4, 4, 1), &cube));
    EXPECT_EQ(6u, cube.m_Message.m_Count);
    // One RGBA face of 4 x 4 is 64 bytes. The single alternative's data size spans the six faces,
    // while the face count is kept in the message.
    EXPECT_EQ(6u * 64u, cube.m_Message.m_Alternatives[0].m_DataSize);
    EXPECT_EQ(qeResource::RESULT_OK, CheckTextureImage("cube", &cube.m_Message, cube.m_PixelsSize));
    DestroyTextureImage(&cube, true);

    CreateTextureResourceParams astc = Request(qeGraphics::TEXTURE_TYPE_2D, 8, 8, 3);
    astc.m_Format = qeGraphics::TEXTURE_FORMAT_RGBA_ASTC_4X4;
    astc.m_ImageFormat = qeGameSystemYDF::IMAGE_FORMAT_RGBA_ASTC_4X4;
    astc.m_CompressionType = qeGameSystemYDF::COMPRESSION_TYPE_ASTC;
    // An 8 x 8 image in 4 x 4 blocks is 2 x 2 blocks of 16 bytes, which makes 64. That is enough
    // for the first level only, though three are requested.
    uint8_t blocks[64] = {0};
    astc.m_Data = blocks;
    astc.m_DataSize = sizeof(blocks);
    qeTest::LogCapture log;
    MemoryTextureImage image;
    ASSERT_TRUE(MakeTextureImage(astc, &image));
    EXPECT_TRUE(log.Contains("qeGameSystem::MakeTextureImage: Currently only support 1 mipmap for compressed textures"));
    const qeGameSystemYDF::Image& alt = image.m_Message.m_Alternatives[0];
    // The request for three levels is cut to one with a log line and does not fail the call.
    EXPECT_EQ(1u, alt.m_MipMapOffset.m_Count);
    EXPECT_EQ(64u, alt.m_MipMapSize[0]);
    // The image points straight at the caller's array without copying it, so the array must
    // outlive the image. It lives on the stack here, so destroying the image must not free it.
    EXPECT_EQ((const uint8_t*)blocks, image.m_Pixels);
    EXPECT_FALSE(image.m_OwnsPixels);
    DestroyTextureImage(&image, true);
}

// Given pixels that are fewer than the image's levels need are refused by
// the check, never read past.
TEST(TextureImageMake, ShortGivenDataFailsTheCheck)
{
    CreateTextureResourceParams params = Request(qeGraphics::TEXTURE_TYPE_2D, 16, 16, 2);
    // Level 0 alone needs 16 * 16 * 4 = 1024 bytes. MakeTextureImage still succeeds with 100, so a
    // caller that supplies pixels depends on CheckTextureImage to find the shortage.
    uint8_t few[100] = {0};
    params.m_Data = few;
    params.m_DataSize = sizeof(few);
    MemoryTextureImage image;
    ASSERT_TRUE(MakeTextureImage(params, &image));
    qeTest::LogCapture log;
    EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, CheckTextureImage("short", &image.m_Message, image.m_PixelsSize));
    EXPECT_TRUE(log.Contains("mip level 0 of alternative 0 (offset 0, size 1024) lies outside its 100 bytes of data"));
    DestroyTextureImage(&image, true);
}

TEST(TextureImageEncode, RoundTripsThroughTheFileLayout)
{
    MemoryTextureImage image;
    ASSERT_TRUE(MakeTextureImage(Request(qeGraphics::TEXTURE_TYPE_2D, 4, 2, 2), &image));
    qeArray<uint8_t> bytes;
    // This is the overload that takes a message and an array, not the helper of the same name that
    // takes protobuf text. Its output holds the length and the message but no pixels, which is why
    // they are appended below.
    ASSERT_TRUE(EncodeTextureImage(&image.m_Message, bytes));
    // The file layout followed by the image's pixels decodes back.
    std::string file((const char*)bytes.Begin(), bytes.Size());
    file.append((const char*)image.m_Pixels, image.m_PixelsSize);
    qeGameSystemYDF::TextureImage* message = 0;
    const uint8_t* pixels = 0;
    uint32_t pixels_size = 0;
    ASSERT_EQ(qeResource::RESULT_OK, DecodeTextureFile("rt", file.data(), (uint32_t)file.size(), &message, &pixels, &pixels_size));
    EXPECT_EQ(image.m_PixelsSize, pixels_size);
    // The decoded pixels are a pointer into the file buffer, just past the encoded part, so the
    // buffer must stay alive and unchanged while they are used.
    EXPECT_EQ((const uint8_t*)file.data() + bytes.Size(), pixels);
    ASSERT_EQ(1u, message->m_Alternatives.m_Count);
    EXPECT_EQ(2u, message->m_Alternatives[0].m_MipMapOffset.m_Count);
    // Level 0 is 4 * 2 * 4 = 32 bytes, so level 1 starts at 32.
    EXPECT_EQ(32u, message->m_Alternatives[0].m_MipMapOffset[1]);
    // The caller frees the decoded message. The pixels need no release of their own, as they
    // belong to the file string.
    qeYDF::FreeMessage(message);
    DestroyTextureImage(&image, true);
}

// Every way a file can lie about where its pixels are: refused with
// RESULT_FORMAT_ERROR and a log line, whichever alternative would be chosen.
TEST(TextureImageDecode, BadFilesAreRefused)
{
    // Exactly one 2 x 2 RGBA level, 2 * 2 * 4 = 16 bytes. Several cases below keep this amount and
    // ask for more: six cube faces need 96, three layers 48, four slices 64, and compressed levels
    // of 12 and 8 need 20.
    std::string rgba16(16, 'x');
    const std::string good = OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16);
    struct Case
    {
        const char* m_Name;
        // A std::string with an explicit length, because the files contain zero bytes that would
        // end a C string early.
        std::string m_File;
        const char* m_Log;
    } cases[] = {
        {"empty", std::string(), "is truncated (0 bytes)"},
        {"three bytes", std::string("\x01\x00\x00", 3), "is truncated (3 bytes)"},
        {"length past the end", Frame(EncodeTextureImage(good), "").substr(0, 10), "is truncated: its image is"},
        {"not a message", Frame(std::string("\xff\xff\xff", 3), rgba16), "Unable to decode the texture image"},
        {"pixel address", TextureFile(good + "image_data_address: 4096", rgba16), "names a pixel address"},
        {"short pixels", TextureFile(good, rgba16.substr(0, 15)), "alternative 0 needs 16 bytes of pixel data, there are 15"},
        {"level past its data",
         TextureFile("alternatives { width: 2 height: 2 format: IMAGE_FORMAT_RGBA mip_map_offset: 8 mip_map_size: 16 data_size: 16 }",
                     rgba16),
         "mip level 0 of alternative 0 (offset 8, size 16) lies outside its 16 bytes of data"},
        // The first alternative is fine; the second's table does not fit.
        {"second alternative",
         TextureFile(good + "alternatives { width: 2 height: 2 format: IMAGE_FORMAT_RGBA mip_map_offset: 0 mip_map_offset: 4000000000 "
                            "mip_map_size: 16 mip_map_size: 16 data_size: 16 }",
                     rgba16 + rgba16),
         "mip level 1 of alternative 1 (offset 4000000000, size 16)"},
        {"more offsets than sizes",
         TextureFile("alternatives { width: 2 height: 2 format: IMAGE_FORMAT_RGBA mip_map_offset: 0 mip_map_offset: 0 mip_map_size: 16 "
                     "data_size: 16 }",
                     rgba16),
         "has 2 mip offsets and 1 sizes"},
        {"sixteen levels",
         TextureFile("alternatives { width: 2 height: 2 format: IMAGE_FORMAT_RGBA " + [] {
                         // Offsets and sizes match in number and each one-byte level fits in the
                         // data, so the number of levels is the one thing left to refuse.
                         std::string levels;
                         for (int i = 0; i < 16; ++i)
                             levels += "mip_map_offset: 0 mip_map_size: 1 ";
                         return levels;
                     }() + "data_size: 16 }",
                     rgba16),
         "has 16 mip offsets and 16 sizes"},
        // A cube map's level is read six times over.
        {"cube faces", TextureFile("type: IMAGE_TYPE_CUBEMAP count: 6 " + good, rgba16), "(offset 0, size 16) lies outside its 16 bytes"},
        {"array layers", TextureFile("type: IMAGE_TYPE_2D_ARRAY count: 3 " + good, rgba16), "(offset 0, size 16) lies outside"},
        {"3D slices",
         TextureFile("type: IMAGE_TYPE_3D alternatives { width: 2 height: 2 depth: 4 format: IMAGE_FORMAT_RGBA mip_map_offset: 0 "
                     "mip_map_size: 16 data_size: 16 }",
                     rgba16),
         "(offset 0, size 16) lies outside"},
        {"compressed files past the data",
         TextureFile("alternatives { width: 2 height: 2 format: IMAGE_FORMAT_RGBA compression_type: COMPRESSION_TYPE_BASIS_ETC1S "
                     "mip_map_offset: 0 mip_map_size: 16 mip_map_size_compressed: 12 mip_map_size_compressed: 8 data_size: 16 }",
                     rgba16),
         "the compressed levels of alternative 0 need 20 bytes, its data is 16"},
        {"layers", TextureFile("type: IMAGE_TYPE_2D_ARRAY count: 300 " + good, rgba16), "has 300 layers, at most 255"},
        {"bad type", Frame(EncodeTextureImage(good) + std::string("\x10\x09", 2), rgba16), "unsupported image type 9"},
        {"huge width",
         TextureFile("alternatives { width: 70000 height: 1 format: IMAGE_FORMAT_RGBA data_size: 0 }", ""), "beyond any device"},
    };
    for (const Case& c : cases)
    {
        // A fresh capture for each case, so a line logged by an earlier file cannot satisfy a
        // later one.
        qeTest::LogCapture log;
        // The outputs start as non-null markers, so the null checks below prove that a failed
        // decode clears both pointers. They must never be dereferenced or freed.
        qeGameSystemYDF::TextureImage* message = (qeGameSystemYDF::TextureImage*)1;
        const uint8_t* pixels = (const uint8_t*)1;
        uint32_t pixels_size = 1;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR,
                  DecodeTextureFile("/bad.texturec", c.m_File.data(), (uint32_t)c.m_File.size(), &message, &pixels, &pixels_size))
            << c.m_Name;
        EXPECT_EQ(nullptr, message) << c.m_Name;
        EXPECT_EQ(nullptr, pixels) << c.m_Name;
        EXPECT_TRUE(log.Contains(c.m_Log)) << c.m_Name << ": expected \"" << c.m_Log << "\"";
    }

    // The same files within their bounds load.
    const std::string fine[] = {
        TextureFile(good, rgba16),
        TextureFile("type: IMAGE_TYPE_CUBEMAP count: 6 " + OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16).replace(
                        OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16).find("data_size: 16"), 13, "data_size: 96"),
                    std::string(96, 'c')),
        TextureFile("", ""),
    };
    // The cube map differs from the refused one only in its data: the level size stays 16 for one
    // face, while data_size becomes 6 * 16 = 96. The last file is a zero length with nothing after
    // it, and an image without alternatives is accepted.
    for (const std::string& file : fine)
    {
        qeGameSystemYDF::TextureImage* message = 0;
        const uint8_t* pixels = 0;
        uint32_t pixels_size = 0;
        EXPECT_EQ(qeResource::RESULT_OK, DecodeTextureFile("/fine.texturec", file.data(), (uint32_t)file.size(), &message, &pixels, &pixels_size));
        // A failed EXPECT does not stop the test, so the message can still be null here.
        if (message)
            qeYDF::FreeMessage(message);
    }
}
