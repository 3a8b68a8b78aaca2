// Asset handles, the texture and render-target accessors and the checks the
// front makes before a texture or render-target operation reaches the device.
#include "test_graphics.h"

using namespace qeGraphics;
using namespace qeGraphicsTest;

namespace
{
    // Adds nothing to GraphicsTest; it only gives these tests their own suite name over the shared
    // context and fake records.
    class GraphicsAssets : public GraphicsTest {};
}

TEST_F(GraphicsAssets, HandlesCarryTypeAndContainerHandle)
{
    // The type sits in the upper 32 bits and the container handle in the lower 32: type 2 over
    // 0x00030002 gives 0x00000002_00030002.
    HAssetHandle handle = MakeAssetHandle(0x00030002, ASSET_TYPE_RENDER_TARGET);
    EXPECT_EQ(0x0000000200030002ull, handle);
    EXPECT_EQ(ASSET_TYPE_RENDER_TARGET, GetAssetType(handle));
    EXPECT_EQ(0x00030002u, GetOpaqueHandle(handle));
    // A type of 21 set bits above 32 set bits gives 53 set bits, 0x001FFFFFFFFFFFFF. That is
    // exactly the maximum, as the out-of-range check further down starts at 0x0020000000000000.
    EXPECT_LE(MakeAssetHandle(0xFFFFFFFF, (AssetType)0x1FFFFF), MAX_ASSET_HANDLE_VALUE);
}

// Valid means that the handle is in range, has a known asset type and finds a live record. The
// accessors need only the record, and answer 0 when there is none.
TEST_F(GraphicsAssets, ValidityFollowsTheRecord)
{
    HTexture texture = AddTexture();
    HRenderTarget rt = AddRenderTarget(TEXTURE_TYPE_2D);
    EXPECT_EQ(ASSET_TYPE_TEXTURE, GetAssetType(texture));
    EXPECT_TRUE(IsAssetHandleValid(m_Context, texture));
    EXPECT_TRUE(IsAssetHandleValid(m_Context, rt));
    EXPECT_FALSE(IsAssetHandleValid(m_Context, 0));

    // Type 3 over a live record is no asset; the type is not part of the
    // lookup, so a texture's slot read as a render target still finds it.
    EXPECT_FALSE(IsAssetHandleValid(m_Context, ((uint64_t)3 << 32) | GetOpaqueHandle(texture)));
    // The width accessor finds the texture's 16 although the handle says render target, so code
    // that depends on the kind of asset must check the type itself.
    EXPECT_EQ(16, GetTextureWidth(m_Context, MakeAssetHandle(GetOpaqueHandle(texture), ASSET_TYPE_RENDER_TARGET)));

    // Released: stale. Slots beyond the container and huge values are no
    // records either, and never reach the container's own assertions.
    ReleaseAsset(m_Context, texture);
    EXPECT_FALSE(IsAssetHandleValid(m_Context, texture));
    EXPECT_EQ(0, GetTextureWidth(m_Context, texture));
    EXPECT_FALSE(IsAssetHandleValid(m_Context, MakeAssetHandle(0x0001FFF0, ASSET_TYPE_TEXTURE)));
    EXPECT_EQ(0, GetTextureHeight(m_Context, MakeAssetHandle(0x0001FFF0, ASSET_TYPE_TEXTURE)));
    qeTest::LogCapture log;
    // One above the maximum is the first refused value. Unlike a stale handle, it is also
    // reported, with the value padded to 16 hex digits.
    EXPECT_FALSE(IsAssetHandleValid(m_Context, MAX_ASSET_HANDLE_VALUE + 1));
    EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Asset handle 0x0020000000000000 is out of range."));
}

// Nine entries do not fit in eight slots, so the capacity becomes 16. The widths 1 to 9 then show
// that handles given out before the growth still find their own records.
TEST_F(GraphicsAssets, ContainerGrowsByEight)
{
    std::vector<HTexture> handles;
    for (int i = 0; i < 9; ++i)
        handles.push_back(AddTexture((uint16_t)(i + 1), 1));
    EXPECT_EQ(16u, m_Context->m_AssetHandleContainer.Capacity());
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(i + 1, GetTextureWidth(m_Context, handles[i]));
}

TEST_F(GraphicsAssets, TextureAccessorsReadTheRecord)
{
    HTexture handle = AddTexture(32, 16);
    // The record behind the handle just made. The test writes its fields directly, so each
    // accessor is checked against a value that went through no setter.
    FakeTexture* t = m_Textures.back();
    t->m_Head.m_Type = TEXTURE_TYPE_CUBE_MAP;
    t->m_Head.m_Depth = 6;
    // The original size differs from the current 32 by 16, so an accessor that read the wrong pair
    // would fail.
    t->m_Head.m_OriginalWidth = 30;
    t->m_Head.m_OriginalHeight = 15;
    t->m_Head.m_MipMapCount = 5;
    t->m_Head.m_PageCount = 3;
    t->m_Head.m_UsageHintFlags = TEXTURE_USAGE_FLAG_SAMPLE | TEXTURE_USAGE_FLAG_STORAGE;
    t->m_Head.m_NumTextureIds = 300;
    t->m_Head.m_ResourceSize = 4096;

    EXPECT_EQ(32, GetTextureWidth(m_Context, handle));
    EXPECT_EQ(16, GetTextureHeight(m_Context, handle));
    EXPECT_EQ(6, GetTextureDepth(m_Context, handle));
    EXPECT_EQ(30, GetOriginalTextureWidth(m_Context, handle));
    EXPECT_EQ(15, GetOriginalTextureHeight(m_Context, handle));
    EXPECT_EQ(5, GetTextureMipmapCount(m_Context, handle));
    EXPECT_EQ(TEXTURE_TYPE_CUBE_MAP, GetTextureType(m_Context, handle));
    // The record holds 300 ids but the accessor tops out at 255. It clamps; a plain cut to eight
    // bits would have given 44.
    EXPECT_EQ(255, GetNumTextureHandles(m_Context, handle));
    EXPECT_EQ(5u, GetTextureUsageHintFlags(m_Context, handle));
    EXPECT_EQ(4096u, GetTextureResourceSize(m_Context, handle));
    // This accessor takes no context argument, unlike the others, so it has to reach the record by
    // another route.
    EXPECT_EQ(3, GetTexturePageCount(handle));

    EXPECT_FALSE(IsTextureUploadPending(m_Context, handle));
    // Set and clear must use the same index, here 2; once it is cleared the texture no longer
    // counts as pending.
    SetTextureUploadPending(&t->m_Head, 2);
    EXPECT_TRUE(IsTextureUploadPending(m_Context, handle));
    ClearTextureUploadPending(&t->m_Head, 2);
    EXPECT_FALSE(IsTextureUploadPending(m_Context, handle));
}

// Texture and render-target operations on a handle that names no live asset
// of their kind are refused with an error and never reach the device.
TEST_F(GraphicsAssets, OperationsOnDeadHandlesAreRefused)
{
    HTexture texture = AddTexture();
    HRenderTarget rt = AddRenderTarget(TEXTURE_TYPE_2D);
    // Each kind gets a live and a released handle. The live ones are needed too, because a live
    // handle of the wrong kind must be refused just like a dead one.
    HTexture dead_texture = AddTexture();
    HRenderTarget dead_rt = AddRenderTarget(TEXTURE_TYPE_2D);
    ReleaseAsset(m_Context, dead_texture);
    ReleaseAsset(m_Context, dead_rt);
    RenderTargetOptions options = {0, CUBEMAP_FACE_POSITIVE_X};

    // m_Name is both the trace label and the start of the expected log line, so it must match the
    // name that the operation reports.
    struct Case { const char* m_Name; std::function<void()> m_Call; };
    // Two rows pass live handles of the wrong kind: SetTexture gets a render target and
    // DeleteRenderTarget gets a texture. The lambdas capture by reference, which holds because
    // they run while the locals still exist.
    const Case cases[] = {
        {"SetTexture", [&] { SetTexture(m_Context, dead_texture, TextureParams()); }},
        {"SetTextureAsync", [&] { SetTextureAsync(m_Context, dead_texture, TextureParams(), 0, 0); }},
        {"SetTextureParams", [&] { SetTextureParams(m_Context, dead_texture, TEXTURE_FILTER_LINEAR, TEXTURE_FILTER_LINEAR, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_REPEAT, 1.0f); }},
        {"EnableTexture", [&] { EnableTexture(m_Context, 0, 0, dead_texture); }},
        {"SetTexture", [&] { SetTexture(m_Context, rt, TextureParams()); }},
        {"DeleteRenderTarget", [&] { DeleteRenderTarget(m_Context, dead_rt); }},
        {"DeleteRenderTarget", [&] { DeleteRenderTarget(m_Context, texture); }},
        {"SetRenderTarget", [&] { SetRenderTarget(m_Context, dead_rt, options); }},
        {"SetRenderTargetSize", [&] { SetRenderTargetSize(m_Context, dead_rt, 4, 4); }},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.m_Name);
        // A fresh capture and an emptied call list per row keep an earlier row's message or call
        // from deciding this one.
        qeTest::LogCapture log;
        Calls().clear();
        test.m_Call();
        EXPECT_TRUE(Calls().empty());
        // The match stops at "0x" because the handle value differs from row to row.
        EXPECT_TRUE(log.Contains(std::string("ERROR:GRAPHICS: ") + test.m_Name + ": handle 0x"));
    }

    // Deleting a dead texture is ignored quietly.
    qeTest::LogCapture log;
    Calls().clear();
    DeleteTexture(m_Context, dead_texture);
    DeleteTexture(m_Context, 0);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(0u, log.Take().size());
    // The texture is still live, since DeleteRenderTarget refused it above. Its delete does reach
    // the device, so the silence before it came from the dead handles.
    DeleteTexture(m_Context, texture);
    EXPECT_EQ(66u, LastCall());
}

// Unsupported texture types are turned away first, then cube maps have their attachment sizes
// checked. A refusal returns 0, logs an error and makes no device call.
TEST_F(GraphicsAssets, NewRenderTargetChecksCubeMaps)
{
    qeTest::LogCapture log;
    RenderTargetCreationParams params;
    params.m_TextureType = TEXTURE_TYPE_2D_ARRAY;
    EXPECT_EQ(0u, NewRenderTarget(m_Context, BUFFER_TYPE_COLOR0_BIT, params));
    EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Render target texture type TEXTURE_TYPE_2D_ARRAY is not supported.\n"));
    params.m_TextureType = TEXTURE_TYPE_3D;
    EXPECT_EQ(0u, NewRenderTarget(m_Context, BUFFER_TYPE_COLOR0_BIT, params));
    // The 3D type is refused as well, but the text function has no name for it, so the message
    // shows the unknown form.
    EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Render target texture type <unknown qeGraphics::TextureType> is not supported.\n"));
    EXPECT_TRUE(Calls().empty());

    struct Size { uint16_t m_W, m_H; };
    // One row: the requested buffer flags, a size for each attachment block and whether the cube
    // map should be accepted.
    struct Case
    {
        const char* m_Name;
        uint32_t    m_Flags;
        Size        m_Color0, m_Color1, m_Depth, m_Stencil;
        bool        m_Accepted;
    };
    // Only requested attachments are compared, and they must share one non-zero square size. Thus
    // 256x256 colour with 256x128 depth fails, while a stray 1x7 in an unrequested colour block
    // does no harm. Stencil is checked only when depth is not requested: 64x32 fails alone but
    // passes beside a 64x64 depth.
    const Case cases[] = {
        {"square colour and depth", BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT, {256, 256}, {0, 0}, {256, 256}, {0, 0}, true},
        {"depth not square", BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT, {256, 256}, {0, 0}, {256, 128}, {0, 0}, false},
        {"colours of two sizes", BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_COLOR1_BIT, {256, 256}, {128, 128}, {0, 0}, {0, 0}, false},
        {"zero colour", BUFFER_TYPE_COLOR0_BIT, {0, 0}, {0, 0}, {0, 0}, {0, 0}, false},
        {"only stencil, checked", BUFFER_TYPE_STENCIL_BIT, {0, 0}, {0, 0}, {0, 0}, {64, 32}, false},
        {"only stencil, square", BUFFER_TYPE_STENCIL_BIT, {0, 0}, {0, 0}, {0, 0}, {64, 64}, true},
        {"stencil not checked beside depth", BUFFER_TYPE_DEPTH_BIT | BUFFER_TYPE_STENCIL_BIT, {0, 0}, {0, 0}, {64, 64}, {64, 32}, true},
        {"unrequested blocks are not checked", BUFFER_TYPE_COLOR0_BIT, {32, 32}, {1, 7}, {3, 9}, {0, 0}, true},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.m_Name);
        RenderTargetCreationParams p;
        p.m_TextureType = TEXTURE_TYPE_CUBE_MAP;
        p.m_ColorBufferParams[0].m_Width = test.m_Color0.m_W;
        p.m_ColorBufferParams[0].m_Height = test.m_Color0.m_H;
        p.m_ColorBufferParams[1].m_Width = test.m_Color1.m_W;
        p.m_ColorBufferParams[1].m_Height = test.m_Color1.m_H;
        p.m_DepthBufferParams.m_Width = test.m_Depth.m_W;
        p.m_DepthBufferParams.m_Height = test.m_Depth.m_H;
        p.m_StencilBufferParams.m_Width = test.m_Stencil.m_W;
        p.m_StencilBufferParams.m_Height = test.m_Stencil.m_H;
        Calls().clear();
        // Args is shared between calls, so it is wiped to keep values of an earlier row from
        // showing up here. The memset requires Recorded to stay plain data.
        memset(&Args(), 0, sizeof(Recorded));
        HRenderTarget result = NewRenderTarget(m_Context, test.m_Flags, p);
        EXPECT_EQ(test.m_Accepted, result != 0);
        if (!test.m_Accepted)
        {
            EXPECT_TRUE(Calls().empty());
            EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Cubemap render target attachments must be non-zero, square, and equally sized.\n"));
        }
    }

    // Accepted cube maps reach the device with six layers per requested attachment.
    RenderTargetCreationParams p;
    p.m_TextureType = TEXTURE_TYPE_CUBE_MAP;
    // Both requested blocks get the same 16x16 size, as the cube map check demands.
    p.m_ColorBufferParams[0].m_Width = p.m_ColorBufferParams[0].m_Height = 16;
    p.m_DepthBufferParams.m_Width = p.m_DepthBufferParams.m_Height = 16;
    NewRenderTarget(m_Context, BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_DEPTH_BIT, p);
    // The device receives the cube map type although p's own creation parameters still say 2D at
    // the end, so the front adjusts a copy before passing it on.
    EXPECT_EQ((uint32_t)TEXTURE_TYPE_CUBE_MAP, Args().m_U32[1]);
    EXPECT_EQ(6u, Args().m_U32[2]);
    EXPECT_EQ(6u, Args().m_U32[3]);
    EXPECT_EQ(6u, Args().m_U32[4]);
    EXPECT_EQ(1u, Args().m_U32[5]);   // stencil not requested: untouched
    EXPECT_EQ(TEXTURE_TYPE_2D, p.m_ColorBufferCreationParams[0].m_Type);   // the caller's copy stays
}

// Faces are checked before the device is called: first the range, then whether the target can have
// faces at all.
TEST_F(GraphicsAssets, SetRenderTargetFacesAndSizes)
{
    HRenderTarget flat = AddRenderTarget(TEXTURE_TYPE_2D);
    HRenderTarget cube = AddRenderTarget(TEXTURE_TYPE_CUBE_MAP);
    qeTest::LogCapture log;

    // Face 6 is the first value past the six faces. The target is flat too, yet the range error is
    // the one reported, so that check comes first.
    SetRenderTarget(m_Context, flat, RenderTargetOptions{0, (CubemapFace)6});
    EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Invalid cubemap render-target face: 6.\n"));
    SetRenderTarget(m_Context, flat, RenderTargetOptions{0, CUBEMAP_FACE_POSITIVE_Y});
    EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: A cubemap face can only be selected on a cubemap render target.\n"));
    // Handle 0 is not treated as a dead handle, but it is no cube map either, so a face other than
    // positive X is refused. The empty call list below covers all three refusals.
    SetRenderTarget(m_Context, 0, RenderTargetOptions{0, CUBEMAP_FACE_NEGATIVE_Z});
    EXPECT_TRUE(Calls().empty());

    // Positive X is what callers pass when they select no face, so it is accepted for handle 0.
    SetRenderTarget(m_Context, 0, RenderTargetOptions{0, CUBEMAP_FACE_POSITIVE_X});
    EXPECT_EQ(63u, LastCall());
    // Emptied so that the next LastCall can only come from the cube map call.
    Calls().clear();
    SetRenderTarget(m_Context, cube, RenderTargetOptions{0, CUBEMAP_FACE_NEGATIVE_Z});
    EXPECT_EQ(63u, LastCall());

    Calls().clear();
    SetRenderTargetSize(m_Context, cube, 64, 32);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Cubemap render target dimensions must be square.\n"));
    // 64x64 suits the cube map, and the flat target may take 64x32, so exactly these two calls are
    // recorded.
    SetRenderTargetSize(m_Context, cube, 64, 64);
    SetRenderTargetSize(m_Context, flat, 64, 32);
    EXPECT_EQ(2u, Calls().size());
}

TEST_F(GraphicsAssets, RenderTargetAccessors)
{
    HRenderTarget handle = AddRenderTarget(TEXTURE_TYPE_2D);
    // A reference into the fixture's record: the values set here are what the accessors must find
    // through the handle.
    RenderTarget& rt = m_RenderTargets.back()->m_Base;
    rt.m_ColorAttachmentTextures[0] = 100;
    rt.m_ColorAttachmentTextures[1] = 101;
    // Only colour 1 has an override, so colour 0 reports its own texture 100 while colour 1
    // reports 201 in place of 101.
    rt.m_ColorAttachmentOverrides[1] = 201;
    rt.m_DepthStencilAttachmentTexture = 300;
    rt.m_StencilAttachmentTexture = 302;
    rt.m_BufferTextureParams[ATTACHMENT_COLOR0].m_Width = 64;
    rt.m_BufferTextureParams[ATTACHMENT_COLOR0].m_Height = 32;
    rt.m_BufferTextureParams[ATTACHMENT_DEPTH_STENCIL].m_Width = 16;
    rt.m_BufferTextureParams[ATTACHMENT_DEPTH_STENCIL].m_Height = 8;
    rt.m_BufferTextureParams[ATTACHMENT_STENCIL].m_Width = 4;

    EXPECT_EQ(100u, GetRenderTargetTexture(m_Context, handle, BUFFER_TYPE_COLOR0_BIT));
    EXPECT_EQ(201u, GetRenderTargetTexture(m_Context, handle, BUFFER_TYPE_COLOR1_BIT));
    // No separate depth texture is set, so depth is answered by the combined depth-stencil
    // texture, 300.
    EXPECT_EQ(300u, GetRenderTargetTexture(m_Context, handle, BUFFER_TYPE_DEPTH_BIT));
    EXPECT_EQ(302u, GetRenderTargetTexture(m_Context, handle, BUFFER_TYPE_STENCIL_BIT));
    // 3 has two bits set and names no single buffer, so the answer is 0.
    EXPECT_EQ(0u, GetRenderTargetTexture(m_Context, handle, (BufferType)3));
    // This accessor takes a plain index, not a buffer bit: 0 gives the colour texture, 1 depth and
    // 2 stencil.
    EXPECT_EQ(100u, GetRenderTargetAttachment(m_Context, handle, 0));
    EXPECT_EQ(300u, GetRenderTargetAttachment(m_Context, handle, 1));
    EXPECT_EQ(302u, GetRenderTargetAttachment(m_Context, handle, 2));

    uint32_t w = 1, h = 1;
    GetRenderTargetSize(m_Context, handle, BUFFER_TYPE_COLOR0_BIT, w, h);
    EXPECT_EQ(64u, w);
    EXPECT_EQ(32u, h);
    GetRenderTargetSize(m_Context, handle, BUFFER_TYPE_DEPTH_BIT, w, h);   // no own depth block: the combined one
    EXPECT_EQ(16u, w);
    EXPECT_EQ(8u, h);
    GetRenderTargetSize(m_Context, handle, BUFFER_TYPE_STENCIL_BIT, w, h); // its own block, width alone counts
    EXPECT_EQ(4u, w);
    EXPECT_EQ(0u, h);
    // An unknown buffer type writes zeros to both outputs; w would otherwise still hold the 4 from
    // the call before.
    GetRenderTargetSize(m_Context, handle, (BufferType)64, w, h);
    EXPECT_EQ(0u, w + h);

    // The test has not set a sample count yet, and the accessor reports 1.
    EXPECT_EQ(1u, GetRenderTargetSampleCount(m_Context, handle));
    rt.m_SampleCount = 4;
    EXPECT_EQ(4u, GetRenderTargetSampleCount(m_Context, handle));
    EXPECT_EQ(TEXTURE_TYPE_2D, GetRenderTargetTextureType(m_Context, handle));

    // This drops the container entry, not the record, which the fixture still holds. The zeros
    // below therefore come from the failed lookup.
    ReleaseAsset(m_Context, handle);
    EXPECT_EQ(0u, GetRenderTargetTexture(m_Context, handle, BUFFER_TYPE_COLOR0_BIT));
    // A dead handle gives 0 samples, which sets it apart from a live single-sampled target with 1.
    EXPECT_EQ(0u, GetRenderTargetSampleCount(m_Context, handle));
    GetRenderTargetSize(m_Context, handle, BUFFER_TYPE_COLOR0_BIT, w, h);
    EXPECT_EQ(0u, w + h);
}

// The result is the largest supported power of two not above the request, and at least 1.
TEST(GraphicsSampleCount, LargestSupportedPowerOfTwo)
{
    // In m_Mask the value of a set bit is itself a supported sample count, so 1 | 2 | 4 allows 1,
    // 2 and 4.
    struct Case { uint32_t m_Requested; uint32_t m_Mask; uint32_t m_Result; bool m_Warns; };
    // Request 3 drops to 2 with a warning, and 8 with only 1 supported drops to 1. An empty mask
    // still gives 1. Requests 0 and 1 give 1 without a warning, so a warning appears only when a
    // request above 1 is lowered. With all bits set the answer is the top bit, 0x80000000, without
    // overflow.
    const Case cases[] = {
        {3, 1 | 2 | 4, 2, true}, {0, 1, 1, false}, {8, 1, 1, true}, {4, 1 | 2 | 4 | 8, 4, false},
        {16, 0, 1, true}, {1, 0, 1, false}, {0xFFFFFFFF, 0xFFFFFFFF, 0x80000000, true},
    };
    for (const Case& test : cases)
    {
        qeTest::LogCapture log;
        EXPECT_EQ(test.m_Result, GetSupportedSampleCount(test.m_Requested, test.m_Mask, "OpenGL")) << test.m_Requested;
        // Comparing against m_Warns also checks that no warning appears when the request is met;
        // the capture is new for each row.
        EXPECT_EQ(test.m_Warns, log.Contains("WARNING:GRAPHICS: OpenGL render target requested sample_count")) << test.m_Requested;
    }
    qeTest::LogCapture log;
    // Mask 7 is 1 | 2 | 4 again; this repeats the first row to check the whole text with both
    // numbers.
    GetSupportedSampleCount(3, 7, "OpenGL");
    EXPECT_TRUE(log.Contains("WARNING:GRAPHICS: OpenGL render target requested sample_count 3, using supported sample_count 2.\n"));
}
