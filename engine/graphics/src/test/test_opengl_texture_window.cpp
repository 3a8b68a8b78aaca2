// Textures on a real context: uploads on the job worker's auxiliary context,
// deletion that waits for them, and the synchronous fallback.
#include "test_opengl_window.h"

using namespace qeGraphics;
using namespace qeOpenGLWindowTest;

namespace
{
    // Uploads, reads back and deletes textures in a real GL context, with and without a worker.
    // With one, SetTextureAsync queues the upload, the worker clears the pending bit, and the
    // callback arrives later, when this thread runs the job system's update through PumpUntil.
    // Completion travels as the callback's user data and records that arrival. Without a worker
    // the same call uploads and reports before it returns. Deletion follows the same split, so
    // handle validity is polled in the first case and checked directly in the second.
    struct Completion
    {
        int      m_Calls = 0;
        HTexture m_Texture = 0;
    };

    // Counts calls instead of setting a flag, so a test can tell one delivery from two. user_data
    // must point to a Completion that is still alive when the call is delivered.
    void OnUploaded(HTexture texture, void* user_data)
    {
        Completion* completion = (Completion*) user_data;
        completion->m_Calls++;
        completion->m_Texture = texture;
    }

    // Creates the texture with its size but no pixels; fields not set here keep the defaults of
    // TextureCreationParams.
    HTexture New2D(HContext context, uint16_t width, uint16_t height)
    {
        TextureCreationParams creation;
        creation.m_Width = width;
        creation.m_Height = height;
        return NewTexture(context, creation);
    }

    // Stores just the pointer, so the caller's buffer has to outlive the upload. The byte size
    // comes apart from the dimensions, which lets a test make the two disagree; other formats,
    // levels and layer counts are set on the returned struct.
    TextureParams Rgba(const uint8_t* data, uint32_t size, uint16_t width, uint16_t height)
    {
        TextureParams params;
        params.m_Data = data;
        params.m_DataSize = size;
        params.m_Format = TEXTURE_FORMAT_RGBA;
        params.m_Width = width;
        params.m_Height = height;
        return params;
    }

    // UseJobs keeps its default of true here, so the context gets a worker; the alias gives these
    // tests a suite name of their own.
    typedef OpenGLWindowTest OpenGLAsyncTextureTest;

    TEST_F(OpenGLAsyncTextureTest, TheWorkerHoldsTheAuxiliaryContextAndUploadsThere)
    {
        // Mesa under Xvfb shares objects between the two contexts, so the
        // check at initialisation passes and uploads go to the worker.
        ASSERT_TRUE(GL()->m_AsyncProcessingSupport) << "asynchronous uploads fell back to the main thread";
        EXPECT_NE(GL()->m_AuxContext, nullptr);
        EXPECT_NE(GL()->m_GLNamesMutex, nullptr);
        EXPECT_NE(GL()->m_BaseContext.m_AssetHandleContainerMutex, nullptr);

        HTexture texture = New2D(m_Context, 4, 4);
        // Static storage keeps the pixels alive even if a fatal assertion ends the test while the
        // upload is still running.
        static uint8_t pixels[4 * 4 * 4];
        for (uint32_t i = 0; i < 16; ++i)
        {
            // Red encodes the texel's index: texel (3, 3) is i = 15, and 15 * 16 = 240 still fits
            // a byte.
            pixels[i * 4 + 0] = (uint8_t) (i * 16);
            pixels[i * 4 + 1] = 200;
            pixels[i * 4 + 2] = 7;
            pixels[i * 4 + 3] = 255;
        }
        Completion completion;
        SetTextureAsync(m_Context, texture, Rgba(pixels, sizeof(pixels), 4, 4), OnUploaded, &completion);
        EXPECT_EQ(completion.m_Calls, 0) << "the callback waits for the job system's update";

        // The worker clears the pending bit without any update on this thread.
        uint64_t start = qeTime::GetMonotonicMicros();
        // PumpUntil would not do here: it runs the update and with it the callback, which would
        // hide that the pending bit clears on its own. The loop gives up after two seconds and
        // leaves the failure to the assertion below.
        while (IsTextureUploadPending(m_Context, texture) && qeTime::GetMonotonicMicros() - start < 2000000)
            qeTime::Sleep(1000);
        ASSERT_FALSE(IsTextureUploadPending(m_Context, texture));
        // The upload is done but its callback is not delivered yet, so a cleared pending bit does
        // not mean that the completion has run.
        EXPECT_EQ(completion.m_Calls, 0);

        ASSERT_TRUE(PumpUntil([&] { return completion.m_Calls == 1; }));
        EXPECT_EQ(completion.m_Texture, texture);
        EXPECT_EQ(GetTextureWidth(m_Context, texture), 4);
        EXPECT_EQ(GetTextureMipmapCount(m_Context, texture), 1);
        // Read through this thread's context, so the texels show that the worker's upload is
        // visible here too. If its framebuffer is incomplete, ReadTexel returns 1,2,3,4, which
        // matches neither expected string.
        EXPECT_EQ(ReadTexel(texture, 0, 0), "0,200,7,255");
        EXPECT_EQ(ReadTexel(texture, 3, 3), "240,200,7,255");
        EXPECT_EQ(GetSetTextureAsyncInFlight(GL()->m_BaseContext.m_SetTextureAsyncState), 0);
        // With a worker the handle can stay valid after this call returns, hence the polling that
        // follows.
        DeleteTexture(m_Context, texture);
        ASSERT_TRUE(PumpUntil([&] { return !IsAssetHandleValid(m_Context, texture); })) << "deleted on the worker";
    }

    TEST_F(OpenGLAsyncTextureTest, ADeleteWhileAnUploadIsPendingWaitsForIt)
    {
        ASSERT_TRUE(GL()->m_AsyncProcessingSupport);
        // A large upload keeps the worker busy while the delete comes in.
        const uint16_t size = 1024;
        std::vector<uint8_t> pixels((size_t) size * size * 4, 90);
        HTexture texture = New2D(m_Context, size, size);
        Completion completion;
        SetTextureAsync(m_Context, texture, Rgba(pixels.data(), (uint32_t) pixels.size(), size, size), OnUploaded, &completion);
        // Sampled before the delete, because the worker may already be finished; the checks on the
        // deferred list apply just when the upload was still seen pending.
        bool pending = IsTextureUploadPending(m_Context, texture);
        DeleteTexture(m_Context, texture);
        if (pending)
        {
            // Only queued: the record (and its GL object) outlive the upload.
            EXPECT_TRUE(IsAssetHandleValid(m_Context, texture));
            EXPECT_EQ(GL()->m_BaseContext.m_SetTextureAsyncState.m_PostDeleteTextures.Size(), 1u);
        }
        // Asking for deletion does not cancel the upload: its callback still arrives.
        ASSERT_TRUE(PumpUntil([&] { return completion.m_Calls == 1; }));
        // The frame's flip works the deferred list through.
        OpenGLPostDeleteTextures(GL(), false);
        // The handle is polled because the deletion itself may complete after the list has been
        // worked through.
        ASSERT_TRUE(PumpUntil([&] { return !IsAssetHandleValid(m_Context, texture); }));
        EXPECT_EQ(GL()->m_BaseContext.m_SetTextureAsyncState.m_PostDeleteTextures.Size(), 0u);
    }

    TEST_F(OpenGLAsyncTextureTest, ABadUploadIsRefusedAtOnceWithItsCallback)
    {
        ASSERT_TRUE(GL()->m_AsyncProcessingSupport);
        HTexture texture = New2D(m_Context, 4, 4);
        // A 4 x 4 RGBA level needs 4 * 4 * 4 = 64 bytes; this gives 8.
        uint8_t short_data[8] = {};
        Completion completion;
        SetTextureAsync(m_Context, texture, Rgba(short_data, sizeof(short_data), 4, 4), OnUploaded, &completion);
        // The refusal calls back from inside SetTextureAsync, so no pump is needed. The callback
        // has no status argument, so being called does not prove that the pixels arrived.
        EXPECT_EQ(completion.m_Calls, 1);
        // A refused upload must leave no pending bit and no in-flight count behind, or a later
        // delete would wait for an upload that never runs.
        EXPECT_FALSE(IsTextureUploadPending(m_Context, texture));
        EXPECT_EQ(GetSetTextureAsyncInFlight(GL()->m_BaseContext.m_SetTextureAsyncState), 0);
        DeleteTexture(m_Context, texture);
    }

    TEST_F(OpenGLAsyncTextureTest, QueuedUploadsAreDroppedWhenTheContextGoesAway)
    {
        ASSERT_TRUE(GL()->m_AsyncProcessingSupport);
        const uint16_t size = 512;
        std::vector<uint8_t> pixels((size_t) size * size * 4, 1);
        std::vector<HTexture> textures;
        // Eight uploads of 512 * 512 * 4 = 1,048,576 bytes against one worker build up a backlog,
        // with a delete right behind each. They share one pixel buffer, which therefore has to
        // live past the release below.
        for (int i = 0; i < 8; ++i)
        {
            textures.push_back(New2D(m_Context, size, size));
            SetTextureAsync(m_Context, textures.back(), Rgba(pixels.data(), (uint32_t) pixels.size(), size, size), 0, 0);
            DeleteTexture(m_Context, textures.back());
        }
        // ReleaseWindowResources stops and drains the queued uploads, then
        // force-deletes the deferred textures; nothing may touch a freed record.
        ReleaseWindowResources(m_Context);
        // Checked without a pump: once the release returns, no upload may be left in flight. The
        // context itself still exists, and TearDown releases it a second time before deleting it.
        EXPECT_EQ(GetSetTextureAsyncInFlight(GL()->m_BaseContext.m_SetTextureAsyncState), 0);
        // Deletions not held back by an upload run on the worker behind them.
        ASSERT_TRUE(PumpUntil([&] {
            for (HTexture texture : textures)
            {
                if (IsAssetHandleValid(m_Context, texture))
                    return false;
            }
            return true;
        }));
    }

    // Returning false leaves the job context null when the window's context is created, so there
    // is no worker to hand anything to.
    class OpenGLSyncTextureTest : public OpenGLWindowTest
    {
    protected:
        bool UseJobs() override { return false; }
    };

    TEST_F(OpenGLSyncTextureTest, WithoutAWorkerUploadsRunAtOnceAndReportAtOnce)
    {
        // With one thread there is no auxiliary context, and the two mutexes that guard state
        // shared with a worker are not created; code that locks them has to accept null.
        EXPECT_FALSE(GL()->m_AsyncProcessingSupport);
        EXPECT_EQ(GL()->m_AuxContext, nullptr);
        EXPECT_EQ(GL()->m_GLNamesMutex, nullptr);
        EXPECT_EQ(GL()->m_BaseContext.m_AssetHandleContainerMutex, nullptr);

        HTexture texture = New2D(m_Context, 2, 1);
        const uint8_t pixels[8] = { 10, 20, 30, 255, 40, 50, 60, 255 };
        Completion completion;
        SetTextureAsync(m_Context, texture, Rgba(pixels, sizeof(pixels), 2, 1), OnUploaded, &completion);
        EXPECT_EQ(completion.m_Calls, 1);
        EXPECT_FALSE(IsTextureUploadPending(m_Context, texture));
        // Texel (1, 0) is bytes 4 to 7 of the array. It is readable straight after the call, with
        // nothing pumped.
        EXPECT_EQ(ReadTexel(texture, 1, 0), "40,50,60,255");
        DeleteTexture(m_Context, texture);
        // Unlike the case with a worker, the handle is invalid as soon as DeleteTexture returns.
        EXPECT_FALSE(IsAssetHandleValid(m_Context, texture));
    }

    TEST_F(OpenGLSyncTextureTest, FormatsTypesAndLevelsUploadWithoutAGLError)
    {
        // RGB of width 3: rows of 9 bytes need an unpack alignment of 1.
        HTexture rgb = New2D(m_Context, 3, 2);
        const uint8_t rgb_pixels[18] = { 255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
        // Only the format is replaced afterwards; the size is already that of RGB data, 3 * 2 * 3
        // = 18 bytes.
        TextureParams params = Rgba(rgb_pixels, sizeof(rgb_pixels), 3, 2);
        params.m_Format = TEXTURE_FORMAT_RGB;
        SetTexture(m_Context, rgb, params);
        // Bytes 6 to 8 are the third texel of the first row. The format has no alpha, so it reads
        // back as 255.
        EXPECT_EQ(ReadTexel(rgb, 2, 0), "0,0,255,255");
        // Row 1 starts at byte 9, so its third texel is bytes 15 to 17. With an alignment of 4 the
        // driver would look for that row at byte 12 and this would fail.
        EXPECT_EQ(ReadTexel(rgb, 2, 1), "7,8,9,255");
        // The upload has to put the alignment back to GL's default of 4, since it is context state
        // that later uploads inherit.
        EXPECT_EQ(OpenGLGetInteger(GL_UNPACK_ALIGNMENT), 4);

        // Mip level 1 of a 4 x 4 texture.
        HTexture mipped = New2D(m_Context, 4, 4);
        std::vector<uint8_t> level0(64, 50), level1(16, 60);
        SetTexture(m_Context, mipped, Rgba(level0.data(), 64, 4, 4));
        TextureParams level = Rgba(level1.data(), 16, 2, 2);
        // Width and height given with a level are the level's own: 2 x 2, so 16 bytes.
        level.m_MipMap = 1;
        SetTexture(m_Context, mipped, level);
        // The count is the highest uploaded level plus one, and the width stays that of level 0,
        // not the 2 just passed.
        EXPECT_EQ(GetTextureMipmapCount(m_Context, mipped), 2);
        EXPECT_EQ(GetTextureWidth(m_Context, mipped), 4);

        // A compressed format the context reports: one 8-byte BC1 block.
        if (IsTextureFormatSupported(m_Context, TEXTURE_FORMAT_RGB_BC1))
        {
            HTexture bc1 = New2D(m_Context, 4, 4);
            // Both colours pure red (RGB565 0xF800), every index 0.
            const uint8_t block[8] = { 0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0 };
            TextureParams compressed = Rgba(block, sizeof(block), 4, 4);
            compressed.m_Format = TEXTURE_FORMAT_RGB_BC1;
            SetTexture(m_Context, bc1, compressed);
            // Compressed textures can not be framebuffer attachments: draw with it.
            DrawTextured(GL(), TextureName(bc1), (int32_t) GetWidth(m_Context), (int32_t) GetHeight(m_Context));
            // The triangle covers the whole viewport with a texture of one colour, so any pixel
            // inside it would serve.
            uint8_t pixel[4] = {};
            ReadPixels(m_Context, 1, 1, 1, 1, pixel, sizeof(pixel));
            EXPECT_EQ(pixel[2], 255);   // red (BGRA)
            EXPECT_EQ(pixel[1], 0);
            EXPECT_EQ(pixel[0], 0);
            DeleteTexture(m_Context, bc1);
        }

        // Cube map: six faces of one data size each.
        TextureCreationParams cube_creation;
        cube_creation.m_Type = TEXTURE_TYPE_CUBE_MAP;
        cube_creation.m_Width = 1;
        cube_creation.m_Height = 1;
        cube_creation.m_LayerCount = 6;
        HTexture cube = NewTexture(m_Context, cube_creation);
        uint8_t faces[6 * 4];
        for (uint32_t face = 0; face < 6; ++face)
        {
            // Red tells the faces apart: 0, 40, 80, 120, 160 and 200.
            faces[face * 4 + 0] = (uint8_t) (face * 40);
            faces[face * 4 + 1] = faces[face * 4 + 2] = 0;
            faces[face * 4 + 3] = 255;
        }
        // The size is that of one face, 4 bytes, although the buffer holds 24; the faces are read
        // one after another.
        SetTexture(m_Context, cube, Rgba(faces, 4, 1, 1));
        // GL orders the faces +X, -X, +Y, -Y, +Z, -Z: negative Z is face 5 (5 * 40 = 200) and
        // positive Y is face 2 (80).
        EXPECT_EQ(ReadTexel(cube, 0, 0, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z), "200,0,0,255");
        EXPECT_EQ(ReadTexel(cube, 0, 0, GL_TEXTURE_CUBE_MAP_POSITIVE_Y), "80,0,0,255");

        // 2D array and 3D textures of two layers / slices.
        TextureCreationParams array_creation;
        array_creation.m_Type = TEXTURE_TYPE_2D_ARRAY;
        array_creation.m_Width = 2;
        array_creation.m_Height = 2;
        array_creation.m_Depth = 2;
        array_creation.m_LayerCount = 2;
        HTexture array = NewTexture(m_Context, array_creation);
        std::vector<uint8_t> layers(2 * 2 * 4 * 2, 33);
        // Again the size of one layer, 2 * 2 * 4 = 16 bytes, with 32 in the buffer.
        TextureParams array_params = Rgba(layers.data(), 16, 2, 2);
        array_params.m_LayerCount = 2;
        SetTexture(m_Context, array, array_params);
        // The layers live in one GL texture, so there is one handle and not one per layer.
        EXPECT_EQ(GetNumTextureHandles(m_Context, array), 1);

        // Copies the array's width, height and depth of 2; for a volume the slice count is passed
        // as m_Depth at upload, not as m_LayerCount.
        TextureCreationParams volume_creation = array_creation;
        volume_creation.m_Type = TEXTURE_TYPE_3D;
        HTexture volume = NewTexture(m_Context, volume_creation);
        TextureParams volume_params = Rgba(layers.data(), 16, 2, 2);
        volume_params.m_Depth = 2;
        SetTexture(m_Context, volume, volume_params);
        EXPECT_EQ(GetTextureDepth(m_Context, volume), 2);

        HTexture all[] = { rgb, mipped, cube, array, volume };
        for (HTexture texture : all)
            DeleteTexture(m_Context, texture);
    }
}
