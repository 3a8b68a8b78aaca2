// Textures over the recording GL driver: which GL calls each upload makes
// (unpack alignment, per-layer objects, cube faces, compressed sizes), the
// record the front reads, and the uploads refused before GL sees them.
#include "test_opengl_fake_gl.h"

#include <qesdk/graphics/graphics.h>
#include <qetest/display.h>

using namespace qeGraphics;
using namespace qeOpenGLTest;

namespace
{
    // Creates a fake context for each test and supplies short builders for textures and upload
    // parameters. The calls made by creating the context and the textures stay in the record, so
    // tests that compare calls empty it first.
    class OpenGLTextureTest : public FakeGLTest
    {
    protected:
        void SetUp() override
        {
            FakeGLTest::SetUp();
            // When this fails googletest skips the test body, so the tests can rely on m_Context
            // and GL().
            ASSERT_NE(NewFakeContext(), nullptr);
        }

        // Fields not set here, such as the original size, keep the defaults of
        // TextureCreationParams. The caller owns the handle and deletes it at the end of its test.
        HTexture New(TextureType type, uint16_t width, uint16_t height, uint16_t depth = 1)
        {
            TextureCreationParams creation;
            creation.m_Type = type;
            creation.m_Width = width;
            creation.m_Height = height;
            creation.m_Depth = depth;
            // One argument serves as both depth and layer count. The count is eight bits wide, so
            // a depth of 256 would become 0 layers.
            creation.m_LayerCount = (uint8_t) depth;
            return NewTexture(m_Context, creation);
        }

        // Stores the data pointer without copying, so the buffer must live until the upload is
        // done. Mip level, layer count and sub-update keep their defaults unless the test changes
        // them afterwards.
        static TextureParams Params(TextureFormat format, const void* data, uint32_t size, uint16_t width, uint16_t height)
        {
            TextureParams params;
            params.m_Format = format;
            params.m_Data = data;
            params.m_DataSize = size;
            params.m_Width = width;
            params.m_Height = height;
            return params;
        }

        // GL constants appear as decimal numbers in the recorded text; this builds the matching
        // piece.
        static std::string Text(int v) { return std::to_string(v); }
    };

    // GL assumes that each row starts at a multiple of the unpack alignment, 4 by default. Tightly
    // packed rows of another length would be read skewed, and past the end of the data.
    TEST_F(OpenGLTextureTest, UnpackAlignmentFollowsTheRowSize)
    {
        // A width of 3 gives the rows needed below: 9 bytes for RGB, 3 for luminance, 6 for
        // luminance with alpha and 12 for RGBA.
        HTexture texture = New(TEXTURE_TYPE_2D, 3, 2);
        uint8_t data[64] = {};
        m_Driver.Take();
        SetTexture(m_Context, texture, Params(TEXTURE_FORMAT_RGB, data, 18, 3, 2));
        // Calls() keeps only the named calls and empties the record, so the next check starts
        // afresh.
        std::vector<std::string> calls = Calls({ "glPixelStorei", "glTexImage2D" });
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0], "glPixelStorei(" + Text(GL_UNPACK_ALIGNMENT) + ", 1)");
        EXPECT_EQ(calls[1], "glTexImage2D(" + Text(GL_TEXTURE_2D) + ", 0, " + Text(GL_RGB) + ", 3, 2, 0, " + Text(GL_RGB) + ", " + Text(GL_UNSIGNED_BYTE) + ", ptr)");
        // The default is put back after the upload, so code that leaves the alignment alone can
        // count on 4.
        EXPECT_EQ(calls[2], "glPixelStorei(" + Text(GL_UNPACK_ALIGNMENT) + ", 4)");

        // Even rows that are no multiple of 4 take 2; RGBA never changes it.
        SetTexture(m_Context, texture, Params(TEXTURE_FORMAT_LUMINANCE, data, 6, 3, 2));
        calls = Calls({ "glPixelStorei" });
        EXPECT_EQ(calls.front(), "glPixelStorei(" + Text(GL_UNPACK_ALIGNMENT) + ", 1)");
        // A row of 3 * 2 = 6 bytes is divisible by 2 but not by 4, so 2 is the largest alignment
        // that fits.
        SetTexture(m_Context, texture, Params(TEXTURE_FORMAT_LUMINANCE_ALPHA, data, 12, 3, 2));
        calls = Calls({ "glPixelStorei" });
        EXPECT_EQ(calls.front(), "glPixelStorei(" + Text(GL_UNPACK_ALIGNMENT) + ", 2)");
        // A row of 12 bytes already fits the default, so no call is made before or after the
        // upload.
        SetTexture(m_Context, texture, Params(TEXTURE_FORMAT_RGBA, data, 24, 3, 2));
        EXPECT_TRUE(Calls({ "glPixelStorei" }).empty());
        DeleteTexture(m_Context, texture);
    }

    TEST_F(OpenGLTextureTest, ArraysWithoutArraySupportAreOneObjectPerLayer)
    {
        // Must be cleared before the texture is created, because creation decides how many GL
        // objects the handle stands for.
        GL()->m_TextureArraySupport = 0;
        HTexture texture = New(TEXTURE_TYPE_2D_ARRAY, 2, 2, 4);
        EXPECT_EQ(GetNumTextureHandles(m_Context, texture), 4);
        // The type reported is the one really in use, not the array type that was asked for.
        EXPECT_EQ(GetTextureType(m_Context, texture), TEXTURE_TYPE_2D);
        uint8_t layers[4 * 16] = {};
        m_Driver.Take();
        // The size passed is that of one layer, 2 * 2 * 4 = 16 bytes, not of all 64. It is also
        // the step from one layer's data to the next.
        TextureParams params = Params(TEXTURE_FORMAT_RGBA, layers, 16, 2, 2);
        params.m_LayerCount = 4;
        SetTexture(m_Context, texture, params);
        std::vector<std::string> calls = Calls({ "glBindTexture", "glTexImage2D" });
        // Four objects bound in turn, each given one layer; then unbound.
        ASSERT_EQ(calls.size(), 9u);
        // Four pairs of bind and upload plus the final unbind make nine calls, with the uploads at
        // 1, 3, 5 and 7. The 13 is the length of the text compared.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(calls[i * 2 + 1].substr(0, 13), "glTexImage2D(");
        EXPECT_EQ(calls.back(), "glBindTexture(" + Text(GL_TEXTURE_2D) + ", 0)");
        DeleteTexture(m_Context, texture);
        // All four objects go in a single delete call.
        EXPECT_EQ(m_Driver.Count("glDeleteTextures(4"), 1);
    }

    TEST_F(OpenGLTextureTest, CubeFacesAndCompressedSizes)
    {
        HTexture cube = New(TEXTURE_TYPE_CUBE_MAP, 4, 4);
        uint8_t faces[6 * 64] = {};
        m_Driver.Take();
        // One call uploads all six faces; as with layers, the 64 bytes are the size of a single 4
        // x 4 face.
        SetTexture(m_Context, cube, Params(TEXTURE_FORMAT_RGBA, faces, 64, 4, 4));
        std::vector<std::string> calls = Calls({ "glTexImage2D" });
        ASSERT_EQ(calls.size(), 6u);
        // The six face targets are consecutive GL values starting at positive X, which gives the
        // order of the faces in the data. The compared length covers the name and the digits of
        // the target.
        for (int face = 0; face < 6; ++face)
            EXPECT_EQ(calls[face].substr(0, 13 + Text(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face).size()), "glTexImage2D(" + Text(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face));

        // One 8-byte BC1 block; a larger m_DataSize only spaces images apart,
        // GL is told the exact size.
        HTexture bc1 = New(TEXTURE_TYPE_2D, 4, 4);
        uint8_t block[16] = {};
        m_Driver.Take();
        SetTexture(m_Context, bc1, Params(TEXTURE_FORMAT_RGB_BC1, block, 16, 4, 4));
        calls = Calls({ "glCompressedTexImage2D" });
        ASSERT_EQ(calls.size(), 1u);
        // The 8 is worked out from the 4 x 4 size and the format; the 16 that was passed must not
        // reach GL.
        EXPECT_EQ(calls[0], "glCompressedTexImage2D(" + Text(GL_TEXTURE_2D) + ", 0, " + Text(GL_COMPRESSED_RGB_S3TC_DXT1_EXT) + ", 4, 4, 0, 8, ptr)");

        // Compressed data of size 0 uploads nothing, but the level counts.
        TextureParams empty = Params(TEXTURE_FORMAT_RGB_BC1, 0, 0, 2, 2);
        // Level 1 of a 4 x 4 texture, matching the 2 x 2 size given above.
        empty.m_MipMap = 1;
        SetTexture(m_Context, bc1, empty);
        EXPECT_TRUE(Calls({ "glCompressed" }).empty());
        EXPECT_EQ(GetTextureMipmapCount(m_Context, bc1), 2);
        EXPECT_EQ(GetTextureWidth(m_Context, bc1), 4) << "a level-1 upload keeps the size";
        DeleteTexture(m_Context, cube);
        DeleteTexture(m_Context, bc1);
    }

    // Checks the bookkeeping that the getters read, from creation through two uploads and a
    // sampler change to deletion.
    TEST_F(OpenGLTextureTest, TheRecordTracksSizesLevelsAndSamplerState)
    {
        TextureCreationParams creation;
        creation.m_Width = 8;
        creation.m_Height = 4;
        creation.m_OriginalWidth = 30;
        creation.m_OriginalHeight = 15;
        HTexture texture = NewTexture(m_Context, creation);
        EXPECT_EQ(GetOriginalTextureWidth(m_Context, texture), 30);
        // Creation alone counts no level; the count grows with the uploads.
        EXPECT_EQ(GetTextureMipmapCount(m_Context, texture), 0);
        std::vector<uint8_t> data(8 * 4 * 4);
        SetTexture(m_Context, texture, Params(TEXTURE_FORMAT_RGBA, data.data(), (uint32_t) data.size(), 8, 4));
        // Level 1 of 8 x 4 is 4 x 2, so 32 bytes, read from the start of the same buffer.
        TextureParams level = Params(TEXTURE_FORMAT_RGBA, data.data(), 32, 4, 2);
        level.m_MipMap = 1;
        SetTexture(m_Context, texture, level);
        EXPECT_EQ(GetTextureMipmapCount(m_Context, texture), 2);
        // 128 bytes at level 0 plus 32 at level 1, and the record.
        EXPECT_EQ(GetTextureResourceSize(m_Context, texture), 128u + 32u + OPENGL_TEXTURE_RECORD_SIZE);

        // Sampler changes are only recorded; the draw set-up applies them.
        m_Driver.Take();
        SetTextureParams(m_Context, texture, TEXTURE_FILTER_NEAREST, TEXTURE_FILTER_NEAREST, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_REPEAT, 64.0f);
        EXPECT_TRUE(m_Driver.Take().empty());
        // No getter is used for the samplers, so the test looks up the back end's own record.
        // m_RequestedSampler holds what was asked for, m_Sampler what GL was last given.
        OpenGLTexture* record = (OpenGLTexture*) LookupAsset(&GL()->m_BaseContext, texture);
        EXPECT_EQ(record->m_RequestedSampler.m_UWrap, TEXTURE_WRAP_REPEAT);
        EXPECT_EQ(record->m_RequestedSampler.m_MaxAnisotropy, 16.0f) << "limited to the device";
        // Still the old wrap mode: the two samplers differ until the draw set-up brings them
        // together.
        EXPECT_EQ(record->m_Sampler.m_UWrap, TEXTURE_WRAP_CLAMP_TO_EDGE);

        void* native = 0;
        EXPECT_EQ(GetTextureHandle(texture, &native), HANDLE_RESULT_OK);
        EXPECT_NE(native, nullptr);
        // A failed lookup also resets the output to null, so the pointer from the call before
        // can't be used by mistake.
        EXPECT_EQ(GetTextureHandle(0, &native), HANDLE_RESULT_ERROR);
        EXPECT_EQ(native, nullptr);
        DeleteTexture(m_Context, texture);
        EXPECT_FALSE(IsAssetHandleValid(m_Context, texture));
    }

    // Each row must be refused with its own message, without a GL call and without a change to the
    // texture's record.
    TEST_F(OpenGLTextureTest, BadUploadsAreRefusedBeforeGL)
    {
        HTexture texture = New(TEXTURE_TYPE_2D, 4, 4);
        std::vector<uint8_t> data(64);
        // A valid upload first, so the record has one level and a width of 4 for the checks after
        // the loop.
        SetTexture(m_Context, texture, Params(TEXTURE_FORMAT_RGBA, data.data(), 64, 4, 4));

        struct Case
        {
            const char*   m_Name;
            TextureFormat m_Format;
            uint32_t      m_DataSize;
            uint16_t      m_Width;
            uint16_t      m_Height;
            uint8_t       m_MipMap;
            bool          m_SubUpdate;
            // Only a part of the message, searched for within the log.
            const char*   m_Log;
        };
        // Level 1 of the 4 x 4 texture is 2 x 2, so a 4 x 4 upload doesn't fit. The last row is
        // within the device's limit, but 16384 * 16384 * 16 bytes is 2^32; in 32 bits that becomes
        // 0, and 16 bytes would seem enough.
        const Case cases[] = {
            { "mip larger than its level",   TEXTURE_FORMAT_RGBA, 64, 4, 4, 1, false, "does not fit mip level 1" },
            { "sub-update past the level",   TEXTURE_FORMAT_RGBA, 64, 4, 4, 0, true,  "does not fit mip level 0" },
            { "mip level out of range",      TEXTURE_FORMAT_RGBA, 64, 1, 1, 40, false, "mip level 40 is out of range" },
            { "data shorter than the image", TEXTURE_FORMAT_RGBA, 63, 4, 4, 0, false, "shorter than the 64 bytes" },
            { "short compressed data",       TEXTURE_FORMAT_RGB_BC1, 7, 4, 4, 0, false, "shorter than the 8 bytes" },
            { "stencil",                     TEXTURE_FORMAT_STENCIL, 16, 4, 4, 0, false, "can not be uploaded" },
            { "unknown format",              (TextureFormat) 99, 64, 4, 4, 0, false, "can not be uploaded" },
            { "unsupported compression",     TEXTURE_FORMAT_RGB_PVRTC_4BPPV1, 64, 4, 4, 0, false, "not supported by this device" },
            { "larger than the device",      TEXTURE_FORMAT_RGBA, 64, 20000, 1, 0, false, "larger than the device" },
            { "a 4 GiB level with 16 bytes", TEXTURE_FORMAT_RGBA32F, 16, 16384, 16384, 0, false, "shorter than the 4294967296 bytes" },
        };
        for (const Case& c : cases)
        {
            TextureParams params = Params(c.m_Format, data.data(), c.m_DataSize, c.m_Width, c.m_Height);
            // Limits the value to seven bits; the 40 in the table passes unchanged.
            params.m_MipMap = c.m_MipMap & 0x7F;
            params.m_SubUpdate = c.m_SubUpdate;
            // The sub-update covers the whole 4 x 4 size, so an offset of 1 makes it end at 5,
            // past the level's width.
            params.m_X = c.m_SubUpdate ? 1 : 0;
            m_Driver.Take();
            qeTest::LogCapture log;
            // Calls the back end's upload directly, because its result tells whether the data was
            // refused.
            EXPECT_FALSE(UploadTexture(GL(), texture, params)) << c.m_Name;
            EXPECT_TRUE(log.Contains(c.m_Log)) << c.m_Name;
            EXPECT_EQ(m_Driver.Count("glTex"), 0) << c.m_Name;
            EXPECT_EQ(m_Driver.Count("glCompressed"), 0) << c.m_Name;
            // The unpack alignment must be untouched too: a refusal after changing it would skip
            // the restore and affect later uploads.
            EXPECT_EQ(m_Driver.Count("glPixelStorei"), 0) << c.m_Name;
        }
        EXPECT_EQ(GetTextureMipmapCount(m_Context, texture), 1) << "refused uploads leave the record";
        EXPECT_EQ(GetTextureWidth(m_Context, texture), 4);
        DeleteTexture(m_Context, texture);
    }

    TEST_F(OpenGLTextureTest, UnitsRecordTheirTexture)
    {
        HTexture texture = New(TEXTURE_TYPE_2D, 1, 1);
        EnableTexture(m_Context, 31, 0, texture);
        EXPECT_EQ(GL()->m_TextureUnits[31].m_Texture, texture);
        DisableTexture(m_Context, 31, texture);
        // Handle 0 marks a unit without a texture.
        EXPECT_EQ(GL()->m_TextureUnits[31].m_Texture, 0u);
        // The fake device's limit, which the oversized row in the test above exceeds with a width
        // of 20000.
        EXPECT_EQ(GetMaxTextureSize(m_Context), 16384u);
        DeleteTexture(m_Context, texture);
    }
}
