// "texturec" and "render_targetc" resources through the resource factory on a
// real OpenGL context (Mesa under Xvfb) with a job worker for the uploads:
// files made by protoc while the tests run, pixels read back from the
// device textures.
#include "test/test_opengl_window.h"

#include <atomic>
#include <string>

#include <render_target_ydf.h>

#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>

#include "test_texture.h"

using namespace qeGameSystem;
using namespace qeTextureTest;

namespace
{
    // Four bytes a texel, so texel x, y starts at byte (y * 2 + x) * 4: 0,1 is blue at byte 8. All
    // four colours differ and are opaque, so swapped rows or columns, a wrong offset or a
    // zero-filled texture show in a single texel.
    const uint8_t PIXELS_2X2[16] = {
        255, 0, 0, 255,     0, 255, 0, 255,   // row 0: red, green
        0, 0, 255, 255,     255, 255, 255, 255,   // row 1: blue, white
    };

    // The window base supplies the graphics context and the job system; this adds a render context
    // and a factory over a temporary directory. Tests write a file, load it by path and read
    // texels back through the handle in the resource.
    class TextureWindowTest : public qeOpenGLWindowTest::OpenGLWindowTest
    {
    protected:
        void SetUp() override
        {
            qeOpenGLWindowTest::OpenGLWindowTest::SetUp();
            // A skip or a fatal failure in the base only returns from the base's SetUp. Without
            // this check the rest would run without a usable graphics context.
            if (IsSkipped() || HasFatalFailure())
                return;
            qeRender::RenderContextParams render_params;
            render_params.m_MaxDrawCalls = 16;
            render_params.m_MaxCharacters = 64;
            render_params.m_MaxBatches = 4;
            // Made before the types are registered, because "render_targetc" takes it as its
            // context while "texturec" takes the graphics context.
            m_Render = qeRender::NewRenderContext(m_Context, render_params);
            ASSERT_NE(nullptr, m_Render);

            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            params.m_JobContext = m_Jobs;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            // The texture type has a post-create function, where a load waits for its uploads; the
            // render target type below has none. Render target tests need both types, since the
            // attachments are "texturec" resources of the same factory.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturec", m_Context, ResTexturePreload, ResTextureCreate,
                                                                 ResTexturePostCreate, ResTextureDestroy, ResTextureRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "render_targetc", m_Render, ResRenderTargetPreload,
                                                                 ResRenderTargetCreate, 0, ResRenderTargetDestroy, ResRenderTargetRecreate));
        }

        // Goes in reverse of SetUp: the factory's types hold the render and graphics contexts, so
        // it is deleted first, and the base takes down the window last. The null checks cover a
        // SetUp that was skipped or stopped halfway.
        void TearDown() override
        {
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            m_Factory = 0;
            if (m_Render)
                qeRender::DeleteRenderContext(m_Render, 0);
            m_Render = 0;
            qeOpenGLWindowTest::OpenGLWindowTest::TearDown();
        }

        // Takes finished file bytes, so broken files can be written too. Names here have no
        // leading slash, while the path given to the factory has one: "two.texturec" is loaded as
        // "/two.texturec".
        void Write(const std::string& name, const std::string& bytes) { qeTest::WriteFile(m_Dir / name, bytes); }

        qeResource::Result Load(const char* path, TextureResource** out)
        {
            return qeResource::Get(m_Factory, path, (void**)out);
        }

        // Asks only for the descriptor, which neither loads the resource nor keeps it alive, so
        // the tests can use it right after a release to see whether the resource is gone.
        bool IsLoaded(const std::string& path)
        {
            qeResource::ResourceDescriptor* descriptor = 0;
            return qeResource::GetDescriptor(m_Factory, path.c_str(), &descriptor) == qeResource::RESULT_OK;
        }

        qeTest::TempDir          m_Dir{"qe_texture"};
        qeRender::HRenderContext m_Render = 0;
        qeResource::HFactory     m_Factory = 0;
    };

    // The same 16 bytes as a string, so that they can be joined with other alternatives' data when
    // a file is put together.
    const std::string PIXELS = Rgba(PIXELS_2X2, sizeof(PIXELS_2X2));
}

// The first alternative the device can sample is uploaded, and its data is
// found after the skipped alternatives' data.
TEST_F(TextureWindowTest, LoadsTheFirstSupportedAlternative)
{
    // The test means something only on a device without this format; otherwise the first
    // alternative would rightly be chosen.
    ASSERT_FALSE(qeGraphics::IsTextureFormatSupported(m_Context, qeGraphics::TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1));
    // The data is 32 filler bytes and then the 16 of the picture, so the second alternative starts
    // at byte 32. Reading from byte 0 would give 171,171,171,171, the filler, instead of red.
    Write("two.texturec", TextureFile(OneLevel("IMAGE_FORMAT_RGBA_PVRTC_4BPPV1", 2, 2, 32) + OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16),
                                      std::string(32, '\xab') + PIXELS));
    TextureResource* texture = 0;
    ASSERT_EQ(qeResource::RESULT_OK, Load("/two.texturec", &texture));
    ASSERT_NE(0u, texture->m_Texture);
    // A load through the factory returns only when the upload is done, so the texels can be read
    // at once.
    EXPECT_EQ(0u, texture->m_UploadPending);
    EXPECT_EQ(2, texture->m_OriginalWidth);
    EXPECT_EQ(2, texture->m_OriginalHeight);
    EXPECT_EQ("255,0,0,255", ReadTexel(texture->m_Texture, 0, 0));
    EXPECT_EQ("0,255,0,255", ReadTexel(texture->m_Texture, 1, 0));
    EXPECT_EQ("255,255,255,255", ReadTexel(texture->m_Texture, 1, 1));
    EXPECT_LT(0u, qeResource::GetRefCount(m_Factory, texture));
    qeResource::Release(m_Factory, texture);
}

// Supercompressed data that cannot be transcoded (this build's transcoder
// decodes nothing) is skipped like an unsupported format.
TEST_F(TextureWindowTest, UntranscodableAlternativeIsSkipped)
{
    // The first alternative takes 12 bytes in the file although its level unpacks to 16, so the
    // second starts at byte 12. Skipping 16 instead would read texel 0,1 from byte 24, which is
    // white, where byte 20 holds the expected blue.
    Write("basis.texturec",
          TextureFile("alternatives { width: 2 height: 2 format: IMAGE_FORMAT_RGBA compression_type: COMPRESSION_TYPE_BASIS_UASTC "
                      "mip_map_offset: 0 mip_map_size: 16 mip_map_size_compressed: 12 data_size: 12 }\n" +
                          OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16),
                      std::string(12, '\x42') + PIXELS));
    qeTest::LogCapture log;
    TextureResource* texture = 0;
    ASSERT_EQ(qeResource::RESULT_OK, Load("/basis.texturec", &texture));
    EXPECT_TRUE(log.Contains("Failed to transcode /basis.texturec"));
    EXPECT_EQ("0,0,255,255", ReadTexel(texture->m_Texture, 0, 1));
    qeResource::Release(m_Factory, texture);
}

// Two outcomes that must not be confused: a file without alternatives loads with texture handle 0,
// while a file whose alternatives can not be used loads with a real blank texture. Both loads
// succeed.
TEST_F(TextureWindowTest, NoAlternativesAndNoSupportedFormat)
{
    Write("none.texturec", TextureFile("", ""));
    TextureResource* none = 0;
    ASSERT_EQ(qeResource::RESULT_OK, Load("/none.texturec", &none));
    EXPECT_EQ(0u, none->m_Texture);
    qeResource::Release(m_Factory, none);

    // Only a format Mesa lacks: a 1 x 1 transparent texture, and the load succeeds.
    Write("pvrtc.texturec", TextureFile(OneLevel("IMAGE_FORMAT_RGB_PVRTC_2BPPV1", 8, 8, 32), std::string(32, '\xab')));
    // One capture serves both loads below; their messages differ, so neither can stand in for the
    // other.
    qeTest::LogCapture log;
    TextureResource* blank = 0;
    ASSERT_EQ(qeResource::RESULT_OK, Load("/pvrtc.texturec", &blank));
    EXPECT_TRUE(log.Contains("No matching texture format found for /pvrtc.texturec. Using blank texture."));
    ASSERT_NE(0u, blank->m_Texture);
    EXPECT_EQ(1, qeGraphics::GetTextureWidth(m_Context, blank->m_Texture));
    EXPECT_EQ("0,0,0,0", ReadTexel(blank->m_Texture, 0, 0));
    qeResource::Release(m_Factory, blank);

    // Wider than the device allows: also blank.
    uint32_t wide = qeGraphics::GetMaxTextureSize(m_Context) * 2;
    // The width must fit in 16 bits: a limit of 16384 gives 32768 and passes, a limit of 32768
    // gives 65536 and stops the test here. Luminance takes one byte a texel, so a level of wide x
    // 1 needs exactly wide bytes.
    ASSERT_LE(wide, 65535u);
    Write("wide.texturec", TextureFile(OneLevel("IMAGE_FORMAT_LUMINANCE", wide, 1, wide), std::string(wide, '\x7f')));
    TextureResource* too_wide = 0;
    ASSERT_EQ(qeResource::RESULT_OK, Load("/wide.texturec", &too_wide));
    EXPECT_TRUE(log.Contains("exceeds maximum supported texture size"));
    EXPECT_EQ(1, qeGraphics::GetTextureWidth(m_Context, too_wide->m_Texture));
    qeResource::Release(m_Factory, too_wide);
}

// A pixel address in a file is refused (it would let data choose what memory
// the device reads), as is any alternative whose levels do not fit its data,
// even when an earlier alternative would be chosen.
TEST_F(TextureWindowTest, FilesNeverChooseWhereTheirPixelsAre)
{
    // A real, readable address with enough bytes for the level. Following it would load without an
    // error, so the test can not pass by a crash or a failed read, only by the refusal.
    static const uint8_t secret[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    char address[64];
    snprintf(address, sizeof(address), "image_data_address: %llu\n", (unsigned long long)(uintptr_t)secret);
    Write("address.texturec", TextureFile(OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16) + address, ""));
    // Alternative 0 is complete and supported and would be chosen. The second one points 1048576
    // bytes into its 16 bytes of data, and that alone must refuse the whole file.
    Write("outside.texturec",
          TextureFile(OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16) +
                          "alternatives { width: 2 height: 2 format: IMAGE_FORMAT_RGBA mip_map_offset: 1048576 mip_map_size: 16 "
                          "data_size: 16 }",
                      PIXELS + PIXELS));
    std::string whole = TextureFile(OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16), PIXELS);
    // The pixels stand at the end of the file, so cutting 8 bytes leaves the description whole and
    // 16 - 8 = 8 bytes of pixels, the numbers in the expected message.
    Write("truncated.texturec", whole.substr(0, whole.size() - 8));
    const struct { const char* m_Path; const char* m_Log; } cases[] = {
        {"/address.texturec", "names a pixel address"},
        {"/outside.texturec", "mip level 0 of alternative 1 (offset 1048576, size 16) lies outside its 16 bytes of data"},
        {"/truncated.texturec", "alternative 0 needs 16 bytes of pixel data, there are 8"},
    };
    for (const auto& c : cases)
    {
        qeTest::LogCapture log;
        TextureResource* texture = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Load(c.m_Path, &texture)) << c.m_Path;
        EXPECT_EQ(nullptr, texture);
        EXPECT_TRUE(log.Contains(c.m_Log)) << c.m_Path;
        // A refused load must leave no entry behind under its path, besides handing out no
        // pointer.
        EXPECT_FALSE(IsLoaded(c.m_Path));
    }
}

// Images built in memory hand their pixels beside the message; the same
// encoded bytes copied elsewhere are an ordinary file without pixels.
TEST_F(TextureWindowTest, ImagesBuiltInMemory)
{
    CreateTextureResourceParams params;
    // Fields that are not set below are to be zero, so the whole structure is cleared before it is
    // filled.
    memset((void*)&params, 0, sizeof(params));
    params.m_Path = "/made/a.texturec";
    params.m_PathHash = qeHashString64(params.m_Path);
    params.m_Collection = 1;
    params.m_Type = qeGraphics::TEXTURE_TYPE_2D;
    params.m_Format = qeGraphics::TEXTURE_FORMAT_RGBA;
    params.m_ImageType = qeGameSystemYDF::IMAGE_TYPE_2D;
    params.m_ImageFormat = qeGameSystemYDF::IMAGE_FORMAT_RGBA;
    params.m_Data = PIXELS_2X2;
    params.m_DataSize = sizeof(PIXELS_2X2);
    params.m_Width = 2;
    params.m_Height = 2;
    params.m_Depth = 1;
    params.m_MipMapCount = 1;
    TextureResource* made = 0;
    // No file exists under this path; the description and the pixel pointer in params are the only
    // source. The reference that comes back is released at the end of the test.
    ASSERT_EQ(qeResource::RESULT_OK, CreateTextureResource(m_Factory, params, (void**)&made));
    EXPECT_EQ("0,0,255,255", ReadTexel(made->m_Texture, 0, 1));
    EXPECT_EQ("0,255,0,255", ReadTexel(made->m_Texture, 1, 0));

    // Without pixels: zero-filled.
    params.m_Path = "/made/zero.texturec";
    // No pointer and size 0 together ask for a texture without data, as opposed to data of the
    // wrong size, which is refused.
    params.m_Data = 0;
    params.m_DataSize = 0;
    TextureResource* zero = 0;
    ASSERT_EQ(qeResource::RESULT_OK, CreateTextureResource(m_Factory, params, (void**)&zero));
    EXPECT_EQ("0,0,0,0", ReadTexel(zero->m_Texture, 1, 1));

    MemoryTextureImage image;
    params.m_Data = PIXELS_2X2;
    params.m_DataSize = sizeof(PIXELS_2X2);
    ASSERT_TRUE(MakeTextureImage(params, &image));
    qeArray<uint8_t> bytes;
    // The encoded message describes the level but does not contain the pixels, which stay with the
    // image object.
    ASSERT_TRUE(EncodeTextureImage(&image.m_Message, bytes));
    // The copy lies at another address than the image's own bytes, so nothing connects it with the
    // pixels any more. It is read like any file, and its level needs 16 bytes where 0 follow.
    std::string copy((const char*)bytes.Begin(), bytes.Size());
    qeTest::LogCapture log;
    void* refused = 0;
    EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::CreateResource(m_Factory, "/copy.texturec", copy.data(), (uint32_t)copy.size(), &refused));
    EXPECT_TRUE(log.Contains("alternative 0 needs 16 bytes of pixel data, there are 0"));
    DestroyTextureImage(&image, true);

    qeResource::Release(m_Factory, made);
    qeResource::Release(m_Factory, zero);
}

// Holders keep the resource pointer across a reload, and here the texture handle stays as well,
// because type, format and layer count do not change.
TEST_F(TextureWindowTest, HotReloadKeepsTheResourceAndRefusesBrokenFiles)
{
    Write("r.texturec", TextureFile(OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16), PIXELS));
    TextureResource* texture = 0;
    ASSERT_EQ(qeResource::RESULT_OK, Load("/r.texturec", &texture));
    qeGraphics::HTexture handle = texture->m_Texture;

    std::string green(16, '\0');
    // Sets the green and the alpha byte of each of the four texels: for i = 1 these are bytes 5
    // and 7.
    for (int i = 0; i < 4; ++i)
    {
        green[i * 4 + 1] = (char)255;
        green[i * 4 + 3] = (char)255;
    }
    Write("r.texturec", TextureFile(OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16), green));
    ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/r.texturec", 0));
    EXPECT_EQ(handle, texture->m_Texture);
    EXPECT_EQ("0,255,0,255", ReadTexel(texture->m_Texture, 0, 0));

    // A reload whose levels do not fit: refused, the pixels stay.
    Write("r.texturec", TextureFile(OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16), green.substr(0, 8)));
    EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::ReloadResource(m_Factory, "/r.texturec", 0));
    // Texel 1,1 takes bytes 12 to 15, which the broken file does not have, so it would show a
    // partial or stray upload.
    EXPECT_EQ("0,255,0,255", ReadTexel(texture->m_Texture, 1, 1));
    qeResource::Release(m_Factory, texture);
}

// A hot reload whose file changed the texture's type, layer count or format
// gets a texture of its own: uploads follow the texture, so the six faces of
// a cube map were read from a 2D picture's data, far past its end. An update
// of a region or of one level other than 0 can not change them: it is
// refused and the old texture kept.
TEST_F(TextureWindowTest, HotReloadOfAnotherTypeLayerCountOrFormat)
{
    // A face is 256 * 256 * 4 = 262144 bytes and six make 1572864, against the 16 bytes of the 2D
    // picture. Note that mip_map_size below is the size of one face, while data_size covers all
    // six.
    const uint32_t side = 256, face = side * side * 4;
    const std::string cube = TextureFile("type: IMAGE_TYPE_CUBEMAP count: 6\n"
                                         "alternatives { width: 256 height: 256 format: IMAGE_FORMAT_RGBA mip_map_offset: 0 "
                                         "mip_map_size: " + std::to_string(face) + " data_size: " + std::to_string(6 * face) + " }\n",
                                         std::string(6 * face, '\x40'));
    const std::string picture = TextureFile(OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16), PIXELS);
    const std::string rgb = TextureFile(OneLevel("IMAGE_FORMAT_RGB", 2, 1, 6), std::string("\xff\x00\x00\x00\xff\x00", 6));
    struct Step
    {
        const char*             m_What;
        // Refers to the strings above instead of copying them, so these must live as long as the
        // steps.
        const std::string&      m_File;
        qeGraphics::TextureType m_Type;
        const char*             m_Texel;   // at 0,0 (2D textures)
    };
    // Each step differs from the one before it in type or format, so the order is part of the
    // test. The cube map has no texel to check, because texels are compared for 2D textures only.
    const Step steps[] = {
        {"a cube map", cube, qeGraphics::TEXTURE_TYPE_CUBE_MAP, 0},
        {"cube map to 2D", picture, qeGraphics::TEXTURE_TYPE_2D, "255,0,0,255"},
        {"2D to cube map", cube, qeGraphics::TEXTURE_TYPE_CUBE_MAP, 0},
        {"cube map to 2D again", picture, qeGraphics::TEXTURE_TYPE_2D, "255,0,0,255"},
        {"RGBA to RGB", rgb, qeGraphics::TEXTURE_TYPE_2D, "255,0,0,255"},
    };
    TextureResource* texture = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.m_What);
        Write("shape.texturec", step.m_File);
        // The first step loads the resource; the later ones reload the same record, and texture
        // stays valid as a pointer. Its m_Texture may change each time, so the checks read it
        // anew.
        if (!texture)
            ASSERT_EQ(qeResource::RESULT_OK, Load("/shape.texturec", &texture));
        else
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/shape.texturec", 0));
        ASSERT_TRUE(qeGraphics::IsAssetHandleValid(m_Context, texture->m_Texture));
        EXPECT_EQ(step.m_Type, qeGraphics::GetTextureType(m_Context, texture->m_Texture));
        if (step.m_Texel)
        {
            EXPECT_EQ(step.m_Texel, ReadTexel(texture->m_Texture, 0, 0));
        }
    }
    EXPECT_EQ(qeGraphics::TEXTURE_FORMAT_RGB, qeGraphics::GetTextureFormat(m_Context, texture->m_Texture));

    // Updates of a region or of level 1 in another format or type: refused,
    // the texture as it was.
    qeGraphics::HTexture handle = texture->m_Texture;
    // The texture is now RGB of 2 x 1. The update asks for one RGBA texel, 4 bytes, as a region,
    // so that its format is the only thing that differs.
    SetTextureResourceParams set;
    memset((void*)&set, 0, sizeof(set));
    set.m_PathHash = qeHashString64("/shape.texturec");
    set.m_TextureType = qeGraphics::TEXTURE_TYPE_2D;
    set.m_TextureFormat = qeGraphics::TEXTURE_FORMAT_RGBA;
    set.m_Data = PIXELS_2X2;
    set.m_DataSize = 4;
    set.m_Width = 1;
    set.m_Height = 1;
    set.m_Depth = 1;
    set.m_SubUpdate = 1;
    qeTest::LogCapture log;
    EXPECT_EQ(qeResource::RESULT_INVALID_DATA, SetTextureResource(m_Factory, set));
    EXPECT_TRUE(log.Contains("the texture is a TEXTURE_TYPE_2D of 1 layer(s) in TEXTURE_FORMAT_RGB; a region or a level other than 0 can not change that."));
    set.m_TextureFormat = qeGraphics::TEXTURE_FORMAT_RGB;
    // The format now matches and the type differs instead, so this second refusal can come only
    // from the type.
    set.m_TextureType = qeGraphics::TEXTURE_TYPE_CUBE_MAP;
    EXPECT_EQ(qeResource::RESULT_INVALID_DATA, SetTextureResource(m_Factory, set));
    EXPECT_EQ(handle, texture->m_Texture);
    EXPECT_EQ("255,0,0,255", ReadTexel(texture->m_Texture, 0, 0));

    // Level 0 as a whole may change the format: a new texture again.
    set.m_TextureType = qeGraphics::TEXTURE_TYPE_2D;
    set.m_TextureFormat = qeGraphics::TEXTURE_FORMAT_RGBA;
    // m_MipMap is still 0 from the memset, so this now describes the whole of level 0 as 1 x 1 and
    // may replace the texture.
    set.m_SubUpdate = 0;
    EXPECT_EQ(qeResource::RESULT_OK, SetTextureResource(m_Factory, set));
    EXPECT_EQ(qeGraphics::TEXTURE_FORMAT_RGBA, qeGraphics::GetTextureFormat(m_Context, texture->m_Texture));
    EXPECT_EQ("255,0,0,255", ReadTexel(texture->m_Texture, 0, 0));
    // The record stays but its handle is new, so code that copied the handle must read it from the
    // resource again.
    EXPECT_NE(handle, texture->m_Texture);
    qeResource::Release(m_Factory, texture);
}

// A level of 4 GiB and more has its true size: 16 bytes of data for a
// 16384 x 16384 RGBA32F level are refused before anything is uploaded
// (a size of 0 once let the device read 4 GiB from them).
TEST_F(TextureWindowTest, LevelsOfFourGibibytesNeedTheirData)
{
    // A device with a smaller limit or without the format would turn the file down for another
    // reason, and the size calculation would not be tested.
    if (qeGraphics::GetMaxTextureSize(m_Context) < 16384 ||
        !qeGraphics::IsTextureFormatSupported(m_Context, qeGraphics::TEXTURE_FORMAT_RGBA32F))
        GTEST_SKIP() << "the device has no 16384 x 16384 RGBA32F textures";
    // 16384 * 16384 texels of 16 bytes are 4294967296 bytes, exactly 2 to the 32nd, which is 0 in
    // 32 bits. The file states 16 bytes for the level and has 16, so it agrees with itself, and
    // only the level's true size can refuse it.
    Write("huge.texturec", TextureFile(OneLevel("IMAGE_FORMAT_RGBA32F", 16384, 16384, 16), std::string(16, '\x3f')));
    qeTest::LogCapture log;
    TextureResource* texture = 0;
    EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Load("/huge.texturec", &texture));
    EXPECT_EQ(nullptr, texture);
    EXPECT_TRUE(log.Contains("Unable to create mipmap 0, texture parameters are invalid."));
}

// Script and GUI updates: one level or a region of one, checked against
// the texture before anything is uploaded.
TEST_F(TextureWindowTest, UpdatesOfOneLevelOrRegion)
{
    // No pixels are given, so the texture starts zero-filled; the checks for texels outside the
    // updated region rely on that.
    CreateTextureResourceParams params;
    memset((void*)&params, 0, sizeof(params));
    params.m_Path = "/made/big.texturec";
    params.m_Collection = 1;
    params.m_Type = qeGraphics::TEXTURE_TYPE_2D;
    params.m_Format = qeGraphics::TEXTURE_FORMAT_RGBA;
    params.m_ImageType = qeGameSystemYDF::IMAGE_TYPE_2D;
    params.m_ImageFormat = qeGameSystemYDF::IMAGE_FORMAT_RGBA;
    params.m_Width = 256;
    params.m_Height = 256;
    params.m_Depth = 1;
    // The full chain for 256 pixels: 256, 128, 64 and so on down to 1 are 9 levels, numbered 0 to
    // 8.
    params.m_MipMapCount = 9;
    TextureResource* texture = 0;
    ASSERT_EQ(qeResource::RESULT_OK, CreateTextureResource(m_Factory, params, (void**)&texture));
    EXPECT_EQ(9, qeGraphics::GetTextureMipmapCount(m_Context, texture->m_Texture));

    SetTextureResourceParams set;
    memset((void*)&set, 0, sizeof(set));
    set.m_PathHash = qeHashString64("/made/big.texturec");
    set.m_TextureType = qeGraphics::TEXTURE_TYPE_2D;
    set.m_TextureFormat = qeGraphics::TEXTURE_FORMAT_RGBA;
    set.m_Depth = 1;

    // A 2 x 2 region at 3,1 of level 0.
    set.m_Data = PIXELS_2X2;
    set.m_DataSize = sizeof(PIXELS_2X2);
    set.m_Width = 2;
    set.m_Height = 2;
    // The region covers x 3 to 4 and y 1 to 2. Texel 4,2 is therefore the picture's last one,
    // white, and 2,1 lies just left of the region and must stay zero.
    set.m_X = 3;
    set.m_Y = 1;
    set.m_SubUpdate = 1;
    ASSERT_EQ(qeResource::RESULT_OK, SetTextureResource(m_Factory, set));
    EXPECT_EQ("255,0,0,255", ReadTexel(texture->m_Texture, 3, 1));
    EXPECT_EQ("255,255,255,255", ReadTexel(texture->m_Texture, 4, 2));
    EXPECT_EQ("0,0,0,0", ReadTexel(texture->m_Texture, 2, 1));
    EXPECT_EQ(256, qeGraphics::GetTextureWidth(m_Context, texture->m_Texture));

    // 6400 bytes, the most that a case below states as its size, so the pointer is good for each
    // m_DataSize and a refusal comes from the numbers alone.
    std::string big(40 * 40 * 4, '\x11');
    // The values follow in the order of the members. Level 3 is 256 / 8 = 32 wide, so 40 does not
    // fit; 250 + 16 = 266 runs past 256; level 10 is above the last level, 8; and 32 x 32 RGBA
    // needs 4096 bytes where 100 are given.
    struct Case
    {
        const char*        m_Name;
        uint16_t           m_Width, m_Height, m_X, m_Page, m_Level;
        uint8_t            m_SubUpdate;
        uint32_t           m_DataSize;
        qeResource::Result m_Result;
        const char*        m_Log;
    } cases[] = {
        {"level 3 is 32 x 32", 40, 40, 0, 0, 3, 0, 40 * 40 * 4, qeResource::RESULT_FORMAT_ERROR,
         "Unable to create mipmap 3, texture parameters are invalid."},
        {"region past the edge", 16, 16, 250, 0, 0, 1, 16 * 16 * 4, qeResource::RESULT_INVALID_DATA,
         "Texture size 16x16 at offset 250,0 exceeds maximum texture size (256x256) for mipmap level 0."},
        {"no such level", 1, 1, 0, 0, 10, 0, 4, qeResource::RESULT_INVALID_DATA, "Texture mipmap level 10 exceeds maximum mipmap level 8."},
        {"no such page", 2, 2, 0, 1, 0, 1, 16, qeResource::RESULT_INVALID_DATA, "Page index 1 exceeds maximum texture page count 1"},
        {"fewer bytes than the level needs", 32, 32, 0, 0, 3, 0, 100, qeResource::RESULT_FORMAT_ERROR,
         "Unable to create mipmap 3, texture parameters are invalid."},
    };
    for (const Case& c : cases)
    {
        qeTest::LogCapture log;
        set.m_Data = big.data();
        set.m_DataSize = c.m_DataSize;
        set.m_Width = c.m_Width;
        set.m_Height = c.m_Height;
        set.m_X = c.m_X;
        // The update above left m_Y at 1. It and every field that the cases vary are set anew each
        // time, so no case depends on the one before.
        set.m_Y = 0;
        set.m_Page = c.m_Page;
        set.m_MipMap = c.m_Level;
        set.m_SubUpdate = c.m_SubUpdate;
        EXPECT_EQ(c.m_Result, SetTextureResource(m_Factory, set)) << c.m_Name;
        EXPECT_TRUE(log.Contains(c.m_Log)) << c.m_Name;
    }
    EXPECT_EQ("255,0,0,255", ReadTexel(texture->m_Texture, 3, 1));   // untouched by the refused updates

    set.m_PathHash = qeHashString64("/made/none.texturec");
    // Only the failure is asserted, not which result it is. A path that names no resource must not
    // create one.
    EXPECT_NE(qeResource::RESULT_OK, SetTextureResource(m_Factory, set));
    qeResource::Release(m_Factory, texture);
}

namespace
{
    // Holds the job worker until released, so that uploads queue behind it.
    std::atomic<bool> g_Hold{false};
    // Occupies the worker by sleeping between looks at g_Hold. The flag has to be true before the
    // job is pushed, or the job ends at once; and it has to be cleared later, or jobs queued
    // behind it never run.
    int32_t HoldWorker(qeJobSystem::JobContext*, qeJobSystem::HJob, void*, void*)
    {
        while (g_Hold.load())
            qeTime::Sleep(1000);
        return 0;
    }
}

// Create answers at once and post-create says "pending" until the device has
// the data; a destroy meanwhile is carried out by post-create.
TEST_F(TextureWindowTest, PendingUploadsAndDeferredDestroy)
{
    // Declared outside the loop because the uploads read these bytes after create has returned;
    // they must stay until post-create reports the end.
    std::string file = TextureFile(OneLevel("IMAGE_FORMAT_RGBA", 2, 2, 16), PIXELS);
    // The first round lets the upload finish and then destroys the texture; the second destroys it
    // while the upload is still held back.
    for (int destroy_early = 0; destroy_early < 2; ++destroy_early)
    {
        g_Hold = true;
        qeJobSystem::JobDescription hold = {HoldWorker, 0, 0, 0};
        ASSERT_EQ(qeJobSystem::JOBSYSTEM_RESULT_OK, qeJobSystem::PushJob(m_Jobs, qeJobSystem::CreateJob(m_Jobs, &hold)));

        // The descriptor and all parameters are made by hand and the type's functions called
        // directly, as a load through the factory would return only after the states checked here
        // have passed.
        qeResource::ResourceDescriptor descriptor;
        memset((void*)&descriptor, 0, sizeof(descriptor));
        void* preload_data = 0;
        qeResource::PreloadParams preload;
        memset((void*)&preload, 0, sizeof(preload));
        preload.m_Context = m_Context;
        preload.m_Filename = "/pending.texturec";
        preload.m_Buffer = file.data();
        preload.m_BufferSize = (uint32_t)file.size();
        // Preload stores its result through this pointer. The same value must then go to create
        // and to post-create, which finish the work on it.
        preload.m_PreloadData = &preload_data;
        ASSERT_EQ(qeResource::RESULT_OK, ResTexturePreload(&preload));
        qeResource::CreateParams create;
        memset((void*)&create, 0, sizeof(create));
        create.m_Context = m_Context;
        create.m_Filename = preload.m_Filename;
        create.m_PreloadData = preload_data;
        create.m_Resource = &descriptor;
        ASSERT_EQ(qeResource::RESULT_OK, ResTextureCreate(&create));
        // Create put the record into the descriptor; the pointer is kept here so that the record
        // can be looked at after a destroy was asked for.
        TextureResource* texture = (TextureResource*)descriptor.m_Resource;
        EXPECT_EQ(1u, texture->m_UploadPending);

        qeResource::PostCreateParams post;
        memset((void*)&post, 0, sizeof(post));
        post.m_Context = m_Context;
        post.m_Filename = preload.m_Filename;
        post.m_PreloadData = preload_data;
        post.m_Resource = &descriptor;
        EXPECT_EQ(qeResource::RESULT_PENDING, ResTexturePostCreate(&post));

        auto destroy_texture = [&] {
            qeResource::DestroyParams destroy;
            memset((void*)&destroy, 0, sizeof(destroy));
            destroy.m_Context = m_Context;
            destroy.m_Resource = &descriptor;
            return ResTextureDestroy(&destroy);
        };
        if (destroy_early)
        {
            EXPECT_EQ(qeResource::RESULT_OK, destroy_texture());
            // Reading the record after the destroy is valid only because an upload is pending:
            // destroy just marks it, and post-create deletes it later.
            EXPECT_EQ(1u, texture->m_DestroyRequested);   // still alive
        }
        // Opened before the pump, since the upload can not finish while the worker is held and
        // post-create would answer "pending" on every turn.
        g_Hold = false;
        qeResource::Result result = qeResource::RESULT_PENDING;
        // Each turn calls post-create and keeps its answer, stopping at the first that is not
        // "pending". In the second round that call also deletes the record, so texture must not be
        // read after it; the checks below are for the first round only.
        ASSERT_TRUE(PumpUntil([&] { return (result = ResTexturePostCreate(&post)) != qeResource::RESULT_PENDING; }));
        EXPECT_EQ(qeResource::RESULT_OK, result);
        if (!destroy_early)
        {
            EXPECT_EQ(0u, texture->m_UploadPending);
            EXPECT_EQ("0,0,255,255", ReadTexel(texture->m_Texture, 0, 1));
            EXPECT_EQ(qeResource::RESULT_OK, destroy_texture());
        }
        // AddressSanitizer reports a texture record or selection left behind.
        ASSERT_TRUE(PumpUntil([&] { return true; }));
    }
}

// The asynchronous loader frees its file buffer right after create, while
// the uploads still read it: the texture takes the buffer over (reading a
// freed buffer shows as a use-after-free under AddressSanitizer, or as
// wrong pixels).
TEST_F(TextureWindowTest, PreloaderBufferOutlivesTheUploads)
{
    // 64 x 64 texels, 16384 bytes, of a blue of 200 with full alpha: a value that neither zeroed
    // memory nor the other pictures in these tests would show.
    std::string pixels(64 * 64 * 4, '\0');
    for (size_t i = 0; i < pixels.size(); i += 4)
    {
        pixels[i + 2] = (char)200;
        pixels[i + 3] = (char)255;
    }
    Write("async.texturec", TextureFile(OneLevel("IMAGE_FORMAT_RGBA", 64, 64, 64 * 64 * 4), pixels));
    g_Hold = true;   // the uploads wait behind this until the loader is done with its buffer
    qeJobSystem::JobDescription hold = {HoldWorker, 0, 0, 0};
    ASSERT_EQ(qeJobSystem::JOBSYSTEM_RESULT_OK, qeJobSystem::PushJob(m_Jobs, qeJobSystem::CreateJob(m_Jobs, &hold)));
    // The preloader loads from the factory in small steps, so it needs the loop below to drive it,
    // and it holds the resource until it is deleted.
    qeResource::HPreloader preloader = qeResource::NewPreloader(m_Factory, "/async.texturec");
    ASSERT_NE(nullptr, preloader);
    qeResource::Result result = qeResource::RESULT_PENDING;
    uint64_t start = qeTime::GetMonotonicMicros();
    // The load stays pending as long as the upload is held, so waiting for it without ever opening
    // g_Hold would not end. The worker is let go after 300000 microseconds, and the test fails at
    // 5000000 rather than hang.
    while ((result = qeResource::UpdatePreloader(preloader, 0, 0, 1000)) == qeResource::RESULT_PENDING)
    {
        if (qeTime::GetMonotonicMicros() - start > 300000)
            g_Hold = false;   // create has run by now; let the uploads go
        qeJobSystem::Update(m_Jobs, 1000);
        qeTime::Sleep(1000);
        ASSERT_LT(qeTime::GetMonotonicMicros() - start, 5000000u);
    }
    // Covers a loop that ended before the time above, so that the worker is free in any case
    // before the result is checked.
    g_Hold = false;
    ASSERT_EQ(qeResource::RESULT_OK, result);
    TextureResource* texture = 0;
    ASSERT_EQ(qeResource::RESULT_OK, Load("/async.texturec", &texture));
    // The last texel of the picture, bytes 16380 to 16383, so the end of the buffer must still
    // have been intact when it was uploaded.
    EXPECT_EQ("0,0,200,255", ReadTexel(texture->m_Texture, 63, 63));
    qeResource::Release(m_Factory, texture);
    // Load added a reference to the preloader's. The release above leaves the preloader's, and
    // deleting the preloader gives up the last one.
    qeResource::DeletePreloader(preloader);
    EXPECT_FALSE(IsLoaded("/async.texturec"));
}

// ------------------------------------------------------------------ render targets

namespace
{
    // Gives the encoded description as bytes, used both as file content through Write and directly
    // as the replacement passed to SetResource.
    std::string RenderTargetFile(const std::string& text)
    {
        return qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "render_target_ydf.proto", "game_system.render_target_desc", text);
    }
}

// An attachment is a resource of its own, named after the render target's path:
// "/two.render_targetc" with colour 0 gives "/two.render_targetc_color_0.texturec". The depth
// attachment of size 0 x 0 counts as none, so it gets neither a record nor a path hash.
TEST_F(TextureWindowTest, RenderTargetAttachmentsAreTextures)
{
    Write("two.render_targetc", RenderTargetFile("color_attachments { width: 8 height: 8 format: IMAGE_FORMAT_RGBA }\n"
                                                 "color_attachments { width: 8 height: 8 format: IMAGE_FORMAT_RGBA }\n"
                                                 "depth_stencil_attachment { width: 0 height: 0 }\n"));
    RenderTargetResource* target = 0;
    ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/two.render_targetc", (void**)&target));
    ASSERT_NE(0u, target->m_RenderTarget);
    // The description gives no sample count, which must come out as 1.
    EXPECT_EQ(1u, qeGraphics::GetRenderTargetSampleCount(m_Context, target->m_RenderTarget));
    EXPECT_TRUE(IsLoaded("/two.render_targetc_color_0.texturec"));
    EXPECT_TRUE(IsLoaded("/two.render_targetc_color_1.texturec"));
    EXPECT_FALSE(IsLoaded("/two.render_targetc_depth.texturec"));
    EXPECT_FALSE(IsLoaded("/two.render_targetc_stencil.texturec"));
    EXPECT_EQ(nullptr, target->m_DepthAttachmentResource);
    EXPECT_EQ(0u, target->m_DepthAttachmentPathHash);
    for (uint32_t i = 0; i < 2; ++i)
    {
        ASSERT_NE(nullptr, target->m_ColorAttachmentResources[i]);
        // The record holds the very handle that the render target draws into, not a copy of the
        // texture.
        EXPECT_EQ(qeGraphics::GetRenderTargetTexture(m_Context, target->m_RenderTarget, i == 0 ? qeGraphics::BUFFER_TYPE_COLOR0_BIT
                                                                                              : qeGraphics::BUFFER_TYPE_COLOR1_BIT),
                  target->m_ColorAttachmentResources[i]->m_Texture);
        EXPECT_EQ(qeHashString64(("/two.render_targetc_color_" + std::to_string(i) + ".texturec").c_str()),
                  target->m_ColorAttachmentPathHashes[i]);
    }
    EXPECT_EQ(nullptr, target->m_ColorAttachmentResources[2]);

    // What is drawn into the render target is what the attachment texture shows.
    qeGraphics::RenderTargetOptions options = {0, qeGraphics::CUBEMAP_FACE_POSITIVE_X};
    qeGraphics::SetRenderTarget(m_Context, target->m_RenderTarget, options);
    qeGraphics::SetViewport(m_Context, 0, 0, 8, 8);
    qeGraphics::Clear(m_Context, qeGraphics::BUFFER_TYPE_COLOR0_BIT | qeGraphics::BUFFER_TYPE_COLOR1_BIT, 0, 0, 255, 255, 1.0f, 0);
    // Drawing goes back to the default target before the texel is read, so the texture is no
    // longer the one being drawn into.
    qeGraphics::SetRenderTarget(m_Context, 0, options);
    EXPECT_EQ("0,0,255,255", ReadTexel(target->m_ColorAttachmentResources[0]->m_Texture, 5, 5));

    // Another user of an attachment holds its own reference.
    TextureResource* color0 = 0;
    // No such file was written; the path finds the record that the render target made and adds a
    // reference to it.
    ASSERT_EQ(qeResource::RESULT_OK, Load("/two.render_targetc_color_0.texturec", &color0));
    EXPECT_EQ(target->m_ColorAttachmentResources[0], color0);
    // The target gives up its references to both attachments. The second had no other holder and
    // goes, while the first lives on through color0.
    qeResource::Release(m_Factory, target);
    EXPECT_FALSE(IsLoaded("/two.render_targetc_color_1.texturec"));
    EXPECT_TRUE(IsLoaded("/two.render_targetc_color_0.texturec"));
    qeResource::Release(m_Factory, color0);   // borrows the deleted target's texture: deletes nothing
    EXPECT_FALSE(IsLoaded("/two.render_targetc_color_0.texturec"));
}

// With texture_storage set, the depth buffer becomes a texture and a resource too; no stencil
// resource appears. The test then takes one target through refused reloads, a good reload and two
// replacements from memory.
TEST_F(TextureWindowTest, RenderTargetDepthTextureAndRecreate)
{
    Write("d.render_targetc", RenderTargetFile("color_attachments { width: 4 height: 4 format: IMAGE_FORMAT_RGBA }\n"
                                               "depth_stencil_attachment { width: 4 height: 4 texture_storage: true }\n"
                                               "sample_count: 0\n"));
    RenderTargetResource* target = 0;
    ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/d.render_targetc", (void**)&target));
    EXPECT_TRUE(IsLoaded("/d.render_targetc_depth.texturec"));
    EXPECT_FALSE(IsLoaded("/d.render_targetc_stencil.texturec"));
    ASSERT_NE(nullptr, target->m_DepthAttachmentResource);
    EXPECT_EQ(qeGraphics::GetRenderTargetTexture(m_Context, target->m_RenderTarget, qeGraphics::BUFFER_TYPE_DEPTH_BIT),
              target->m_DepthAttachmentResource->m_Texture);
    EXPECT_EQ(1u, qeGraphics::GetRenderTargetSampleCount(m_Context, target->m_RenderTarget));

    // A broken description keeps the render target as it is.
    qeGraphics::HRenderTarget old = target->m_RenderTarget;
    Write("d.render_targetc", std::string("\xff\xff\xff", 3));
    // An unreadable render target description is reported as a YDF error, where the texture tests
    // above expect a format error for broken files.
    EXPECT_EQ(qeResource::RESULT_YDF_ERROR, qeResource::ReloadResource(m_Factory, "/d.render_targetc", 0));
    EXPECT_EQ(old, target->m_RenderTarget);
    EXPECT_TRUE(IsLoaded("/d.render_targetc_depth.texturec"));
    // Five colour attachments: refused before the device sees them.
    Write("d.render_targetc", RenderTargetFile([] {
                                  // Builds the text of five equal attachments. Each is valid by
                                  // itself, so the refusal is about their number.
                                  std::string text;
                                  for (int i = 0; i < 5; ++i)
                                      text += "color_attachments { width: 4 height: 4 }\n";
                                  return text;
                              }()));
    EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::ReloadResource(m_Factory, "/d.render_targetc", 0));
    EXPECT_EQ(old, target->m_RenderTarget);

    // A new description: new render target, attachments made anew.
    Write("d.render_targetc", RenderTargetFile("color_attachments { width: 16 height: 8 format: IMAGE_FORMAT_RGBA }\n"
                                               "color_attachments { width: 16 height: 8 format: IMAGE_FORMAT_RGBA }\n"));
    // The new description has two colours and no depth: the depth resource must go, a second
    // colour must appear, and the RenderTargetResource itself stays the same object.
    ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/d.render_targetc", 0));
    EXPECT_NE(0u, target->m_RenderTarget);
    EXPECT_FALSE(IsLoaded("/d.render_targetc_depth.texturec"));
    EXPECT_TRUE(IsLoaded("/d.render_targetc_color_1.texturec"));
    ASSERT_NE(nullptr, target->m_ColorAttachmentResources[1]);
    EXPECT_EQ(16, qeGraphics::GetTextureWidth(m_Context, target->m_ColorAttachmentResources[1]->m_Texture));

    // A replacement names no file. The attachments the new render target
    // still has keep their records (another holder's reference shows the new
    // texture); the others go, and new ones take the names of the path.
    TextureResource* color0 = 0;
    // A second holder of colour 0, kept across both replacements, to show that its record is
    // updated in place and not replaced by a new one.
    ASSERT_EQ(qeResource::RESULT_OK, Load("/d.render_targetc_color_0.texturec", &color0));
    const uint64_t path_hash = qeHashString64("/d.render_targetc");
    std::string one = RenderTargetFile("color_attachments { width: 32 height: 32 format: IMAGE_FORMAT_RGBA }\n");
    // Replaces the content by path hash, from two attachments to one. Colour 0 keeps its record
    // and gets the 32 x 32 texture, and colour 1 is released and its slot cleared.
    ASSERT_EQ(qeResource::RESULT_OK, qeResource::SetResource(m_Factory, path_hash, one.data(), (uint32_t)one.size()));
    EXPECT_EQ(color0, target->m_ColorAttachmentResources[0]);
    EXPECT_EQ(qeGraphics::GetRenderTargetTexture(m_Context, target->m_RenderTarget, qeGraphics::BUFFER_TYPE_COLOR0_BIT), color0->m_Texture);
    EXPECT_EQ(32, qeGraphics::GetTextureWidth(m_Context, color0->m_Texture));
    // The stored original size has to follow as well as the handle, since it is read without
    // asking the device: it was 16 and becomes 32.
    EXPECT_EQ(32, color0->m_OriginalWidth);
    EXPECT_FALSE(IsLoaded("/d.render_targetc_color_1.texturec"));
    EXPECT_EQ(nullptr, target->m_ColorAttachmentResources[1]);
    std::string two = RenderTargetFile("color_attachments { width: 8 height: 8 format: IMAGE_FORMAT_RGBA }\n"
                                       "color_attachments { width: 8 height: 8 format: IMAGE_FORMAT_RGBA }\n"
                                       "depth_stencil_attachment { width: 8 height: 8 texture_storage: true }\n");
    // Grows again from one attachment to two and a depth texture. The names of the new resources
    // still come from "/d.render_targetc", although the call was given only its hash.
    ASSERT_EQ(qeResource::RESULT_OK, qeResource::SetResource(m_Factory, path_hash, two.data(), (uint32_t)two.size()));
    EXPECT_EQ(color0, target->m_ColorAttachmentResources[0]);
    EXPECT_TRUE(IsLoaded("/d.render_targetc_color_1.texturec"));
    EXPECT_TRUE(IsLoaded("/d.render_targetc_depth.texturec"));
    EXPECT_EQ(qeHashString64("/d.render_targetc_depth.texturec"), target->m_DepthAttachmentPathHash);
    EXPECT_EQ(qeGraphics::GetRenderTargetTexture(m_Context, target->m_RenderTarget, qeGraphics::BUFFER_TYPE_DEPTH_BIT),
              target->m_DepthAttachmentResource->m_Texture);
    // Given back before the target, so that the target holds the last reference to colour 0 and
    // its release must remove the attachments together with it.
    qeResource::Release(m_Factory, color0);

    qeResource::Release(m_Factory, target);
    EXPECT_FALSE(IsLoaded("/d.render_targetc_color_0.texturec"));
    EXPECT_FALSE(IsLoaded("/d.render_targetc_depth.texturec"));
}
