// The transcoding glue over a test transcoder that "decodes" tiny files of
// its own (a 4-byte header: 'Q', 'B', width, height, then a seed byte) into
// known pixels, and over the shipped transcoder, which refuses every file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_transcoder.h>
#include <qetest/display.h>

#include "graphics/transcoder/graphics_transcoder_private.h"

using namespace qeGraphics;

namespace
{
    // Drives Transcode with a fake decoder, so that buffer sizes, pixel packing and failure
    // handling can be checked against pixels known in advance. Fixture builds the file bytes and
    // size tables, TranscoderTest installs a function table whose decoding entries are replaced,
    // and the tests compare the level buffers with the pixels the seeds predict. The fake
    // callbacks share one global state that counts decode calls, injects a failure and tracks live
    // instances, so it has to be reset before a test runs. Level buffers belong to the caller: a
    // test that calls Transcode twice with success frees them in between, and TearDown frees the
    // rest.
    struct TestTranscoderState
    {
        int m_Transcodes = 0;
        // The default of -1 matches no call, because the counter it is compared with starts at 0
        // and only grows.
        int m_FailOnCall = -1;   // the n-th transcode (0-based) fails
        int m_Live = 0;          // transcoders not yet deleted
    };
    TestTranscoderState g_State;

    // The single byte is not read by the callbacks; it just gives an instance a pointer that
    // DeleteT can hand to free.
    void* NewT() { g_State.m_Live++; return malloc(1); }
    void DeleteT(void* t) { g_State.m_Live--; free(t); }
    // The length test must come first, so that a shorter file is rejected before its bytes are
    // read. Five bytes also cover the seed f[4], which FakeTranscode reads without a check of its
    // own.
    bool Validate(void*, const uint8_t* f, uint32_t n) { return n >= 5 && f[0] == 'Q' && f[1] == 'B'; }
    bool Levels(void*, const uint8_t*, uint32_t, uint32_t* levels) { *levels = 1; return true; }
    bool Start(void*, const uint8_t*, uint32_t) { return true; }
    // Blocks are 4 x 4 pixels and partly covered ones count in full: a side of 8 gives (8 + 3) / 4
    // = 2, so 4 blocks, while a side of 2 gives 1 block.
    bool Desc(void*, const uint8_t* f, uint32_t, uint32_t, uint32_t* w, uint32_t* h, uint32_t* blocks)
    {
        *w = f[2];
        *h = f[3];
        *blocks = ((f[2] + 3) / 4) * ((f[3] + 3) / 4);
        return true;
    }
    // RGBA32 pixel p of seed s is (s, p, 200, 255); blocks are filled with s.
    bool FakeTranscode(void*, const uint8_t* f, uint32_t, uint32_t, void* out, uint32_t size, BasisFormat format, uint32_t pitch, uint32_t rows)
    {
        // The old count is compared and then raised, so with m_FailOnCall = 1 the first call sees
        // 0 and passes, and the second sees 1 and fails. The failing call is counted too.
        if (g_State.m_Transcodes++ == g_State.m_FailOnCall)
            return false;
        uint8_t* bytes = (uint8_t*) out;
        if (format == BASIS_FORMAT_RGBA32)
        {
            // For RGBA32, size, pitch and rows are in pixels, not bytes: an 8 x 8 image has size
            // 64 and the loop below writes 256 bytes.
            EXPECT_EQ(size, pitch * rows);
            for (uint32_t p = 0; p < size; ++p)
            {
                bytes[p * 4 + 0] = f[4];
                // The index wraps after 256 pixels, so a 16 x 16 image is the largest square in
                // which this byte still identifies every pixel.
                bytes[p * 4 + 1] = (uint8_t) p;
                bytes[p * 4 + 2] = 200;
                bytes[p * 4 + 3] = 255;
            }
            return true;
        }
        // Here size counts blocks, so it is scaled by the real block size: 4 blocks of 8 bytes
        // fill 32 bytes.
        memset(bytes, f[4], (size_t) size * GetShippedBasisTranscoder()->m_BytesPerBlock(format));
        return true;
    }

    // Copying the whole table before replacing entries keeps the ones not assigned here, such as
    // m_BytesPerBlock, callable and answering with real values.
    BasisTranscoder MakeTestTranscoder()
    {
        const BasisTranscoder* shipped = GetShippedBasisTranscoder();
        BasisTranscoder t = *shipped;   // the format queries are real
        t.m_New = NewT;
        t.m_Delete = DeleteT;
        t.m_ValidateHeader = Validate;
        t.m_GetLevelCount = Levels;
        t.m_StartTranscoding = Start;
        t.m_GetImageLevelDesc = Desc;
        t.m_TranscodeImageLevel = FakeTranscode;
        return t;
    }

    // Files of `images` images over `levels` levels, level-major; level l is
    // (size >> l) square; seed = 10 * level + image.
    struct Fixture
    {
        // The files lie back to back without padding, so a file starts at the sum of the sizes
        // before it.
        std::vector<uint8_t>  m_Data;
        std::vector<uint32_t> m_Sizes;
        // Holds zeros; what the tests need is its length, which Image() passes on as the level
        // count.
        std::vector<uint32_t> m_MipSizes;

        Fixture(uint32_t images, uint32_t levels, uint8_t size)
        {
            for (uint32_t l = 0; l < levels; ++l)
            {
                m_MipSizes.push_back(0);
                for (uint32_t j = 0; j < images; ++j)
                {
                    // Halving stops at 1: a size of 8 gives 8, 4, 2, 1, and at level 4 the shift
                    // yields 0, which is replaced by 1.
                    uint8_t side = (uint8_t) (size >> l ? size >> l : 1);
                    const uint8_t file[5] = { 'Q', 'B', side, side, (uint8_t) (10 * l + j) };
                    m_Data.insert(m_Data.end(), file, file + 5);
                    m_Sizes.push_back(5);
                }
            }
        }

        // The result points into this fixture's vectors, so the fixture must outlive it and must
        // not grow meanwhile. Elements changed before the call, as the damage tests do, are seen
        // through these pointers.
        TranscodeImage Image() const
        {
            TranscodeImage image;
            image.m_MipMapSize = m_MipSizes.data();
            image.m_MipMapCount = (uint32_t) m_MipSizes.size();
            image.m_MipMapSizeCompressed = m_Sizes.data();
            image.m_MipMapSizeCompressedCount = (uint32_t) m_Sizes.size();
            image.m_Data = m_Data.data();
            image.m_DataSize = (uint32_t) m_Data.size();
            return image;
        }
    };

    class TranscoderTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Without this reset, a failure requested by one test would also strike in the next.
            g_State = TestTranscoderState();
            m_Transcoder = MakeTestTranscoder();
            SetBasisTranscoder(&m_Transcoder);
            // Null entries let TearDown free all 15 slots, since free ignores null, and let a test
            // tell which levels were left unwritten.
            memset(m_Levels, 0, sizeof(m_Levels));
            memset(m_Sizes, 0, sizeof(m_Sizes));
        }

        void TearDown() override
        {
            for (uint8_t* level : m_Levels)
                free(level);
            SetBasisTranscoder(0);
            // This also runs after tests in which Transcode fails, so its error paths have to
            // delete their instances as well.
            EXPECT_EQ(g_State.m_Live, 0) << "every prepared transcoder is freed";
        }

        // A member rather than a local of SetUp, so the address given to SetBasisTranscoder stays
        // valid until TearDown replaces it.
        BasisTranscoder m_Transcoder;
        uint8_t*        m_Levels[15];
        uint32_t        m_Sizes[15];
    };

    TEST(TranscoderFormats, TheTableAndItsNames)
    {
        EXPECT_TRUE(IsCompressionTypeTranscoded(COMPRESSION_TYPE_BASIS_UASTC));
        EXPECT_TRUE(IsCompressionTypeTranscoded(COMPRESSION_TYPE_BASIS_ETC1S));
        EXPECT_FALSE(IsCompressionTypeTranscoded(COMPRESSION_TYPE_WEBP));
        EXPECT_FALSE(IsCompressionTypeTranscoded(COMPRESSION_TYPE_DEFAULT));

        struct Case { TextureFormat m_Format; uint32_t m_Basis; const char* m_Name; };
        const Case cases[] = {
            { TEXTURE_FORMAT_LUMINANCE, 13, "cTFRGBA32" }, { TEXTURE_FORMAT_RGB, 13, "cTFRGBA32" },
            { TEXTURE_FORMAT_RGB_16BPP, 14, "cTFRGB565" }, { TEXTURE_FORMAT_RGBA_16BPP, 16, "cTFRGBA4444" },
            { TEXTURE_FORMAT_RGB_PVRTC_4BPPV1, 8, "cTFPVRTC1_4_RGB" }, { TEXTURE_FORMAT_RGB_ETC1, 0, "cTFETC1_RGB" },
            { TEXTURE_FORMAT_RG_ETC2, 21, "cTFETC2_EAC_RG11" }, { TEXTURE_FORMAT_RGBA_ASTC_4X4, 10, "cTFASTC_4x4_RGBA" },
            { TEXTURE_FORMAT_RGBA_BC7, 6, "cTFBC7_RGBA" },
        };
        for (const Case& c : cases)
        {
            // 99 is expected by no case, so a lookup that returned true without writing its result
            // would be noticed.
            uint32_t basis = 99;
            EXPECT_TRUE(GetBasisTextureFormat(c.m_Format, &basis)) << c.m_Name;
            EXPECT_EQ(basis, c.m_Basis) << c.m_Name;
            EXPECT_STREQ(BasisFormatToString(basis), c.m_Name);
            EXPECT_STREQ(TranscodableFormatToString(c.m_Format), TextureFormatToString(c.m_Format));
        }
        uint32_t basis = 99;
        EXPECT_FALSE(GetBasisTextureFormat(TEXTURE_FORMAT_RGB_PVRTC_2BPPV1, &basis));
        // Values without a mapping get an empty string, not null, so callers can print the result
        // directly.
        EXPECT_STREQ(TranscodableFormatToString(TEXTURE_FORMAT_RGBA32F), "");
        EXPECT_STREQ(BasisFormatToString(7), "");
    }

    TEST_F(TranscoderTest, AnUnmappedTargetIsRefusedBeforeAnyFile)
    {
        Fixture fixture(1, 1, 4);
        uint32_t count = 15;
        qeTest::LogCapture log;
        EXPECT_FALSE(Transcode("/a.texturec", fixture.Image(), 1, TEXTURE_FORMAT_RGB_PVRTC_2BPPV1, m_Levels, m_Sizes, &count));
        // The text contains the numeric value of the enum, so renumbering TextureFormat would
        // change it.
        EXPECT_TRUE(log.Contains("Failed to convert texture format 8 to basis format"));
        EXPECT_TRUE(log.Contains("for file '/a.texturec'"));
        EXPECT_EQ(g_State.m_Transcodes, 0);
    }

    TEST_F(TranscoderTest, ACubeMapOfThreeLevelsFillsOneBufferPerLevel)
    {
        Fixture fixture(6, 3, 8);
        uint32_t count = 15;
        qeTest::LogCapture log;
        ASSERT_TRUE(Transcode("/cube.texturec", fixture.Image(), 6, TEXTURE_FORMAT_RGBA, m_Levels, m_Sizes, &count));
        EXPECT_TRUE(log.Contains("Transcoding: /cube.texturec from 3 to 13 (TEXTURE_FORMAT_RGBA -> cTFRGBA32)"));
        ASSERT_EQ(count, 3u);
        for (uint32_t l = 0; l < 3; ++l)
        {
            uint32_t side = 8 >> l;
            EXPECT_EQ(m_Sizes[l], side * side * 4) << l;
            for (uint32_t j = 0; j < 6; ++j)
            {
                // m_Sizes holds the size of one image, not of the whole level, whose six faces
                // follow each other. At level 1 a face takes 64 bytes, so face 5 starts at byte
                // 320 of 384.
                const uint8_t* face = m_Levels[l] + j * m_Sizes[l];
                EXPECT_EQ(face[0], 10 * l + j);
                // The last pixel shows that the face was filled to its end: at level 0 it is pixel
                // 63, whose second byte lies at 253 and holds 63.
                EXPECT_EQ(face[(side * side - 1) * 4 + 1], side * side - 1);
                EXPECT_EQ(face[(side * side - 1) * 4 + 2], 200);
            }
        }

        // The caller's room limits the levels.
        for (uint8_t*& level : m_Levels)
        {
            free(level);
            // Cleared so that the check of m_Levels[2] below sees a slot the second call left
            // alone, and TearDown does not free an old pointer again.
            level = 0;
        }
        // The count goes in as the number of slots and comes out as the levels written. Three
        // levels with room for two is still a success.
        count = 2;
        ASSERT_TRUE(Transcode("/cube.texturec", fixture.Image(), 6, TEXTURE_FORMAT_RGBA, m_Levels, m_Sizes, &count));
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(m_Levels[2], nullptr);
    }

    TEST_F(TranscoderTest, FewerChannelsArePackedFromEachPixel)
    {
        struct Case { TextureFormat m_Format; uint32_t m_Channels; };
        const Case cases[] = { { TEXTURE_FORMAT_LUMINANCE, 1 }, { TEXTURE_FORMAT_LUMINANCE_ALPHA, 2 }, { TEXTURE_FORMAT_RGB, 3 } };
        for (const Case& c : cases)
        {
            Fixture fixture(2, 1, 16);
            uint32_t count = 15;
            ASSERT_TRUE(Transcode("/l.texturec", fixture.Image(), 2, c.m_Format, m_Levels, m_Sizes, &count));
            EXPECT_EQ(m_Sizes[0], 256 * c.m_Channels);
            for (uint32_t j = 0; j < 2; ++j)
            {
                const uint8_t* image = m_Levels[0] + j * m_Sizes[0];
                for (uint32_t p : { 0u, 1u, 255u })
                {
                    // Channels are taken from the front of the RGBA pixel, so LUMINANCE_ALPHA gets
                    // red and green, not the alpha of 255. Pixel 1 of image 1 becomes 1, 1 there
                    // and 1, 1, 200 for RGB.
                    const uint8_t expected[3] = { (uint8_t) j, (uint8_t) p, 200 };
                    EXPECT_EQ(memcmp(image + p * c.m_Channels, expected, c.m_Channels), 0) << c.m_Channels << " channels, pixel " << p;
                }
            }
            free(m_Levels[0]);
            m_Levels[0] = 0;
        }
    }

    TEST_F(TranscoderTest, CompressedTargetsTakeTheBlockSize)
    {
        Fixture fixture(1, 2, 8);
        uint32_t count = 15;
        ASSERT_TRUE(Transcode("/bc.texturec", fixture.Image(), 1, TEXTURE_FORMAT_RGB_BC1, m_Levels, m_Sizes, &count));
        EXPECT_EQ(m_Sizes[0], 4u * 8u);   // 2 x 2 blocks of 8 bytes
        EXPECT_EQ(m_Sizes[1], 1u * 8u);
        // Byte 7 is the last of the level's single block, and 10 is the seed of level 1, image 0.
        EXPECT_EQ(m_Levels[1][7], 10);
        // PVRTC is never smaller than 8 x 8 pixels at 4 bits.
        for (uint8_t*& level : m_Levels)
        {
            free(level);
            level = 0;
        }
        count = 15;
        ASSERT_TRUE(Transcode("/pvr.texturec", fixture.Image(), 1, TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1, m_Levels, m_Sizes, &count));
        // Level 1 is 4 x 4 pixels, one block of 8 bytes, but the minimum raises it to 8 * 8 * 4 /
        // 8 = 32.
        EXPECT_EQ(m_Sizes[1], 32u);
    }

    TEST_F(TranscoderTest, DamagedInputFailsWithItsMessage)
    {
        // A damaged header in the last file: nothing is transcoded.
        Fixture damaged(2, 2, 4);
        // Four files of 5 bytes make 20, so index 16 is the 'B' of the last file, which starts at
        // 15.
        damaged.m_Data[damaged.m_Data.size() - 4] = 'X';
        uint32_t count = 15;
        {
            qeTest::LogCapture log;
            EXPECT_FALSE(Transcode("/d.texturec", damaged.Image(), 2, TEXTURE_FORMAT_RGBA, m_Levels, m_Sizes, &count));
            EXPECT_TRUE(log.Contains("Failed to validate header (Basis) for file '/d.texturec'"));
        }
        // Zero decode calls show that all headers are checked before the first image is decoded,
        // although three of the four files are intact.
        EXPECT_EQ(g_State.m_Transcodes, 0);
        EXPECT_EQ(m_Levels[0], nullptr);

        // File sizes that reach past the data.
        Fixture truncated(1, 1, 4);
        truncated.m_Sizes[0] = 500;
        EXPECT_FALSE(Transcode("/t.texturec", truncated.Image(), 1, TEXTURE_FORMAT_RGBA, m_Levels, m_Sizes, &count));

        // Images of one level with different sizes would overflow the level's buffer.
        Fixture mixed(2, 1, 4);
        // The second file starts at byte 5, so its width and height are bytes 7 and 8. It now
        // needs 256 bytes as RGBA, while the first image still needs 64.
        mixed.m_Data[5 + 2] = 8;
        mixed.m_Data[5 + 3] = 8;
        {
            qeTest::LogCapture log;
            EXPECT_FALSE(Transcode("/m.texturec", mixed.Image(), 2, TEXTURE_FORMAT_RGBA, m_Levels, m_Sizes, &count));
            EXPECT_TRUE(log.Contains("Transcoding failed on level 0 for /m.texturec"));
        }
        EXPECT_EQ(m_Levels[0], nullptr);
    }

    TEST_F(TranscoderTest, AFailingTranscodeKeepsTheLevelsBeforeIt)
    {
        Fixture fixture(1, 3, 8);
        // With one image per level, the call number equals the level number.
        g_State.m_FailOnCall = 1;   // level 1
        uint32_t count = 15;
        qeTest::LogCapture log;
        EXPECT_FALSE(Transcode("/f.texturec", fixture.Image(), 1, TEXTURE_FORMAT_RGBA, m_Levels, m_Sizes, &count));
        EXPECT_TRUE(log.Contains("Transcoding failed on level 1 for /f.texturec"));
        EXPECT_NE(m_Levels[0], nullptr) << "the caller frees what was written";
        EXPECT_EQ(m_Levels[1], nullptr);
        EXPECT_EQ(m_Sizes[1], 0u);
    }

    TEST_F(TranscoderTest, TheShippedTranscoderRefusesEveryFile)
    {
        // Passing 0 brings back the shipped transcoder in place of the one installed by SetUp.
        SetBasisTranscoder(0);
        Fixture fixture(1, 1, 4);
        uint32_t count = 15;
        qeTest::LogCapture log;
        EXPECT_FALSE(Transcode("/s.texturec", fixture.Image(), 1, TEXTURE_FORMAT_RGBA, m_Levels, m_Sizes, &count));
        EXPECT_TRUE(log.Contains("Failed to validate header (Basis) for file '/s.texturec'"));
        EXPECT_EQ(m_Levels[0], nullptr);
        EXPECT_EQ(count, 15u) << "the count is only written on success";
    }
}
