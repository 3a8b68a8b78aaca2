// Scene resources: named and dynamic textures, fonts, materials, particle
// effects, layers and layouts.
#include "test_gui.h"

#include <string.h>

#include <qetest/log_capture.h>

using namespace qeGui;
using namespace qeGuiTest;

namespace
{
    // What the texture callbacks saw.
    struct TextureCalls
    {
        // The counters show whether a call got past the checks: a refused image must leave m_New
        // and m_Set unchanged. The data and size are those of the latest upload.
        int                  m_New = 0;
        int                  m_Set = 0;
        int                  m_Delete = 0;
        std::vector<uint8_t> m_Data;
        uint32_t             m_Width = 0, m_Height = 0;
        int                  m_Texture = 0;   // its address is the texture object
    };
    // The callbacks are plain functions without a context argument, so they reach the running
    // test's record through this pointer. SetUp has to set it before a texture is made.
    TextureCalls* g_Calls;

    // Copies exactly the size it is told. Every texture gets the same object address, which tests
    // compare to recognise a texture that came from here.
    void* NewTexture(HScene, uint64_t, uint32_t w, uint32_t h, int32_t, int32_t, const void* data, uint32_t size)
    {
        ++g_Calls->m_New;
        g_Calls->m_Width = w;
        g_Calls->m_Height = h;
        g_Calls->m_Data.assign((const uint8_t*)data, (const uint8_t*)data + size);
        return &g_Calls->m_Texture;
    }

    // Takes width x height bytes and ignores the size argument. That is the full image for
    // one-byte luminance; for wider formats it is just the beginning, such as 2 of the 6 bytes of
    // a 1 x 2 RGB image.
    void SetTexture(HScene, uint64_t, uint32_t w, uint32_t h, int32_t, int32_t, const void* data, uint32_t size)
    {
        ++g_Calls->m_Set;
        g_Calls->m_Width = w;
        g_Calls->m_Height = h;
        // Reading the whole buffer shows a short one to ASan.
        g_Calls->m_Data.assign((const uint8_t*)data, (const uint8_t*)data + (size_t)w * h);
    }

    void DeleteTexture(HScene, uint64_t, void*)
    {
        ++g_Calls->m_Delete;
    }

    class GuiTextureTest : public GuiTest
    {
    protected:
        TextureCalls m_Calls;

        void SetUp() override
        {
            GuiTest::SetUp();
            g_Calls = &m_Calls;
            // The limit of 65535 lets a side of 32768 through, so that case reaches the size
            // calculation, while 65536 is one too many.
            m_Context->m_MaxTextureSize = 0xffff;
            m_Scene = NewScene([](NewSceneParams* p) {
                p->m_NewTextureResourceCallback = NewTexture;
                p->m_SetTextureResourceCallback = SetTexture;
                p->m_DeleteTextureResourceCallback = DeleteTexture;
                // Four slots leave room for a second name, so a refused creation in these tests is
                // not caused by a full table.
                p->m_MaxDynamicTextures = 4;
            });
        }
    };

    // Textures are looked up by a 64-bit number, so any value serves as a name. Tests on the plain
    // GuiTest fixture use it too.
    const uint64_t NAME = 0x1234;
}

// RGB takes three bytes per pixel, so 4 x 2 pixels need 24 bytes. The wrong size is refused before
// the callback runs, and the same name can be used afterwards.
TEST_F(GuiTextureTest, DynamicTextureSizeMustMatch)
{
    std::vector<uint8_t> pixels(25, 7);
    qeTest::LogCapture log;
    EXPECT_EQ(RESULT_INVAL_ERROR, NewDynamicTexture(m_Scene, NAME, 4, 2, TEXTURE_FORMAT_RGB, 0, false, pixels.data(), 25));
    EXPECT_TRUE(log.Contains("ERROR:GUI: Invalid image buffer size. Expected 24, got 25"));
    EXPECT_EQ(0, m_Calls.m_New);
    EXPECT_EQ(RESULT_OK, NewDynamicTexture(m_Scene, NAME, 4, 2, TEXTURE_FORMAT_RGB, 0, false, pixels.data(), 24));
    EXPECT_EQ(1, m_Calls.m_New);
    EXPECT_EQ(&m_Calls.m_Texture, GetTexture(m_Scene, NAME));

    // A second texture of the name fails and leaves the first.
    EXPECT_EQ(RESULT_TEXTURE_ALREADY_EXISTS,
              NewDynamicTexture(m_Scene, NAME, 1, 1, TEXTURE_FORMAT_LUMINANCE, 0, false, pixels.data(), 1));
    uint32_t w, h;
    int32_t format;
    // The refused 1 x 1 luminance image must not have overwritten the stored size or format.
    ASSERT_TRUE(GetDynamicTextureSize(m_Scene, NAME, &w, &h, &format));
    EXPECT_EQ(4u, w);
    EXPECT_EQ(TEXTURE_FORMAT_RGB, format);
}

// Runs each bad image through creation, under an unused name, and through replacement of the
// existing 4 x 4 texture. Neither path may call back or change what is stored.
TEST_F(GuiTextureTest, BadImagesAreRefusedOnBothPaths)
{
    std::vector<uint8_t> pixels(64, 1);
    ASSERT_EQ(RESULT_OK, NewDynamicTexture(m_Scene, NAME, 4, 4, TEXTURE_FORMAT_RGBA, 0, false, pixels.data(), 64));
    // Several rows are built so that a plain size comparison would accept them: -4 x -4 x 4 is 64,
    // the real buffer size, and 32768 x 32768 x 4 wraps to 0 in 32 bits, the size passed.
    struct Case
    {
        int32_t  width, height, format, compression;
        uint32_t size;
    } cases[] = {
        {4, 4, TEXTURE_FORMAT_RGBA, 0, 63},          // short
        {4, 4, TEXTURE_FORMAT_RGBA, 0, 65},          // long
        {0, 4, TEXTURE_FORMAT_RGBA, 0, 0},           // no width
        {4, -4, TEXTURE_FORMAT_RGBA, 0, 64},         // negative height
        {-4, -4, TEXTURE_FORMAT_RGBA, 0, 64},        // signs that multiply away
        {65536, 1, TEXTURE_FORMAT_LUMINANCE, 0, 64}, // above the device's largest side
        {32768, 32768, TEXTURE_FORMAT_RGBA, 0, 0},   // 2^32 bytes: 0 in 32 bits
        {4, 4, 4, 0, 64},                            // unknown format
        {4, 4, TEXTURE_FORMAT_RGBA, 2, 64},          // unknown compression
        {4, 4, TEXTURE_FORMAT_RGBA, 1, 64},          // compressed: no header is recognised here
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " format " << c.format << " compression "
                                        << c.compression << " size " << c.size);
        // Both flip settings are tried because the checks must hold whether or not the rows are
        // reordered first.
        for (int flip = 0; flip < 2; ++flip)
        {
            EXPECT_EQ(RESULT_INVAL_ERROR, NewDynamicTexture(m_Scene, NAME + 1, c.width, c.height, c.format,
                                                            c.compression, flip != 0, pixels.data(), c.size));
            EXPECT_EQ(RESULT_INVAL_ERROR, SetDynamicTextureData(m_Scene, NAME, c.width, c.height, c.format,
                                                                c.compression, flip != 0, pixels.data(), c.size));
        }
    }
    // The one creation is the valid texture made at the start of the test.
    EXPECT_EQ(1, m_Calls.m_New);
    EXPECT_EQ(0, m_Calls.m_Set);
    uint32_t w, h;
    int32_t format;
    ASSERT_TRUE(GetDynamicTextureSize(m_Scene, NAME, &w, &h, &format));
    EXPECT_EQ(4u, w);
    EXPECT_EQ(4u, h);
    EXPECT_EQ(RESULT_INVAL_ERROR, SetDynamicTextureData(m_Scene, NAME + 5, 4, 4, 1, 0, false, pixels.data(), 64));
}

// The callback reads width x height bytes: a short buffer with flipping off
// used to reach it unchecked.
TEST_F(GuiTextureTest, ShortBufferWithoutFlipNeverReachesTheCallback)
{
    std::vector<uint8_t> pixels(4, 1);
    ASSERT_EQ(RESULT_OK, NewDynamicTexture(m_Scene, NAME, 2, 2, TEXTURE_FORMAT_LUMINANCE, 0, false, pixels.data(), 4));
    // 16 x 16 luminance needs 256 bytes and this holds 2, so a callback that trusted the width and
    // height would read far past its end.
    std::vector<uint8_t> small(2, 9);
    qeTest::LogCapture log;
    EXPECT_EQ(RESULT_INVAL_ERROR,
              SetDynamicTextureData(m_Scene, NAME, 16, 16, TEXTURE_FORMAT_LUMINANCE, 0, false, small.data(), 2));
    EXPECT_TRUE(log.Contains("Invalid image buffer size. Expected 256, got 2"));
    EXPECT_EQ(0, m_Calls.m_Set);
    uint32_t w, h;
    int32_t format;
    ASSERT_TRUE(GetDynamicTextureSize(m_Scene, NAME, &w, &h, &format));
    // The refused upload leaves the old width in place. The stored size moves to 16 only after the
    // valid upload below.
    EXPECT_EQ(2u, w);

    std::vector<uint8_t> big(256, 3);
    EXPECT_EQ(RESULT_OK, SetDynamicTextureData(m_Scene, NAME, 16, 16, TEXTURE_FORMAT_LUMINANCE, 0, false, big.data(), 256));
    EXPECT_EQ(1, m_Calls.m_Set);
    ASSERT_TRUE(GetDynamicTextureSize(m_Scene, NAME, &w, &h, &format));
    EXPECT_EQ(16u, w);
    // The size is right here, so the null data alone causes the failure, and it has its own result
    // code.
    EXPECT_EQ(RESULT_DATA_ERROR, SetDynamicTextureData(m_Scene, NAME, 16, 16, TEXTURE_FORMAT_LUMINANCE, 0, false, 0, 256));
}

TEST_F(GuiTextureTest, FlipReversesRows)
{
    // Luminance-alpha: rows of width x 2 bytes.
    const uint8_t pixels[] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(RESULT_OK,
              NewDynamicTexture(m_Scene, NAME, 2, 2, TEXTURE_FORMAT_LUMINANCE_ALPHA, 0, true, pixels, sizeof(pixels)));
    // A row is 2 x 2 = 4 bytes. The rows change places as whole blocks, and the bytes within each
    // row keep their order.
    EXPECT_EQ((std::vector<uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}), m_Calls.m_Data);
    // Rows of three bytes: flipped, the image is 2, 2, 2, 1, 1, 1. SetTexture keeps 1 x 2 = 2
    // bytes of it, so {2, 2} proves the flip, where {1, 1} would mean the original order.
    const uint8_t rgb[] = {1, 1, 1, 2, 2, 2};
    ASSERT_EQ(RESULT_OK, SetDynamicTextureData(m_Scene, NAME, 1, 2, TEXTURE_FORMAT_RGB, 0, true, rgb, sizeof(rgb)));
    EXPECT_EQ(2u, m_Calls.m_Height);
    EXPECT_EQ((std::vector<uint8_t>{2, 2}), m_Calls.m_Data);
    // This image would need 12 bytes, yet the result is the data error and not the size error:
    // null data is detected first.
    EXPECT_EQ(RESULT_DATA_ERROR, NewDynamicTexture(m_Scene, NAME + 1, 2, 2, TEXTURE_FORMAT_RGB, 0, true, 0, 0));
}

TEST_F(GuiTextureTest, DynamicTextureShadowsANamedOne)
{
    // Just the address matters; it stands for the texture object and is compared, not read.
    int named;
    ASSERT_EQ(RESULT_OK, AddTexture(m_Scene, NAME, &named, NODE_TEXTURE_TYPE_TEXTURE, 8, 8));
    HNode node = Box();
    ASSERT_EQ(RESULT_OK, SetNodeTexture(m_Scene, node, NAME));
    EXPECT_EQ(&named, GetNodeTextureObject(m_Scene, node, 0));
    uint8_t pixel[4] = {};
    ASSERT_EQ(RESULT_OK, NewDynamicTexture(m_Scene, NAME, 1, 1, TEXTURE_FORMAT_RGBA, 0, false, pixel, 4));
    // The node follows the change by itself: a dynamic texture takes precedence over a named one
    // without SetNodeTexture being called again.
    EXPECT_EQ(&m_Calls.m_Texture, GetNodeTextureObject(m_Scene, node, 0));
    EXPECT_EQ(&m_Calls.m_Texture, GetTexture(m_Scene, NAME));
    ASSERT_EQ(RESULT_OK, DeleteDynamicTexture(m_Scene, NAME));
    EXPECT_EQ(1, m_Calls.m_Delete);
    NodeTextureType type;
    // Deleting the dynamic texture uncovers the named one, with its type. It was hidden and not
    // replaced.
    EXPECT_EQ(&named, GetNodeTextureObject(m_Scene, node, &type));
    EXPECT_EQ(NODE_TEXTURE_TYPE_TEXTURE, type);
    // The named texture still exists under this name, but it is not dynamic, so there is nothing
    // for this call to delete.
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, DeleteDynamicTexture(m_Scene, NAME));
}

// A node stores the texture's name apart from the object it resolves to. Removing the texture
// clears the object and the type but keeps the name, so a texture added later under that name is
// picked up.
TEST_F(GuiTest, NodeKeepsItsTextureName)
{
    int first, second;
    HNode node = Box();
    ASSERT_EQ(RESULT_OK, AddTexture(m_Scene, NAME, &first, NODE_TEXTURE_TYPE_TEXTURE, 8, 8));
    ASSERT_EQ(RESULT_OK, SetNodeTexture(m_Scene, node, NAME));
    RemoveTexture(m_Scene, NAME);
    NodeTextureType type;
    EXPECT_EQ(nullptr, GetNodeTextureObject(m_Scene, node, &type));
    EXPECT_EQ(NODE_TEXTURE_TYPE_NONE, type);
    EXPECT_EQ(NAME, GetNodeTexture(m_Scene, node));
    ASSERT_EQ(RESULT_OK, AddTexture(m_Scene, NAME, &second, NODE_TEXTURE_TYPE_TEXTURE_SET, 8, 8));
    EXPECT_EQ(&second, GetNodeTextureObject(m_Scene, node, &type));
    EXPECT_EQ(NODE_TEXTURE_TYPE_TEXTURE_SET, type);
    // A failed change takes the object away but leaves the old name, so the node ends up naming a
    // texture that it does not show.
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, SetNodeTexture(m_Scene, node, "missing"));
    EXPECT_EQ(nullptr, GetNodeTextureObject(m_Scene, node, 0));
    EXPECT_EQ(NAME, GetNodeTexture(m_Scene, node));
}

// Fills each table to its limit and expects the next entry to be refused. A limit of zero refuses
// the very first one.
TEST_F(GuiTest, FullTablesRefuse)
{
    HScene scene = NewScene([](NewSceneParams* p) {
        p->m_MaxTextures = 1;
        p->m_MaxMaterials = 1;
        p->m_MaxFonts = 1;
        p->m_MaxParticlefxs = 0;
        p->m_MaxDynamicTextures = 0;
        p->m_MaxLayers = 2;
    });
    int object;
    EXPECT_EQ(RESULT_OK, AddTexture(scene, 1, &object, NODE_TEXTURE_TYPE_TEXTURE, 1, 1));
    // Adding an existing name reuses its slot, so this succeeds although the table is already
    // full.
    EXPECT_EQ(RESULT_OK, AddTexture(scene, 1, &object, NODE_TEXTURE_TYPE_TEXTURE, 2, 2));   // replaces
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, AddTexture(scene, 2, &object, NODE_TEXTURE_TYPE_TEXTURE, 1, 1));
    EXPECT_EQ(RESULT_OK, AddMaterial(scene, 1, &object));
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, AddMaterial(scene, 2, &object));
    EXPECT_EQ(RESULT_OK, AddFont(scene, 1, (qeFont::Font*)&object, 7));
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, AddFont(scene, 2, (qeFont::Font*)&object, 7));
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, AddParticlefx(scene, "fx", &object));
    uint8_t pixel[4] = {};
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, NewDynamicTexture(scene, 3, 1, 1, TEXTURE_FORMAT_RGBA, 0, false, pixel, 4));
    // The refused creation must not leave an entry behind under the name.
    EXPECT_EQ(nullptr, GetTexture(scene, 3));
    EXPECT_EQ(RESULT_OK, AddLayer(scene, "top"));   // "" is the first
    qeTest::LogCapture log;
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, AddLayer(scene, "over"));
    EXPECT_TRUE(log.Contains("ERROR:GUI: Max number of layers exhausted (max 2 total)"));
}

TEST_F(GuiTest, FontsAndTextMetrics)
{
    int font_a, font_b;
    // The fonts are opaque addresses of local integers, so nothing here may look inside them.
    qeFont::Font* a = (qeFont::Font*)&font_a;
    qeFont::Font* b = (qeFont::Font*)&font_b;
    HNode node = NewNode(m_Scene, V3(0, 0), V3(1, 1), NODE_TYPE_TEXT, 0);
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, SetNodeFont(m_Scene, node, "title"));
    // The name is written directly because SetNodeFont refuses a font that does not exist yet. It
    // sets up a node that is waiting for its font to be added.
    N(node)->m_FontHash = qeHashString64("title");
    ASSERT_EQ(RESULT_OK, AddFont(m_Scene, qeHashString64("title"), a, qeHashString64("/title.fontc")));
    ASSERT_EQ(RESULT_OK, AddFont(m_Scene, qeHashString64("body"), b, 0));
    EXPECT_EQ(a, GetNodeFontObject(m_Scene, node));   // nodes naming it pick it up
    // The first font added becomes the default; adding the second does not change that.
    EXPECT_EQ(a, GetDefaultFont(m_Scene));
    EXPECT_EQ(qeHashString64("/title.fontc"), GetFontResource(m_Scene, qeHashString64("title")));
    EXPECT_EQ(0u, GetFontResource(m_Scene, qeHashString64("nothing")));
    ASSERT_EQ(RESULT_OK, SetNodeFont(m_Scene, node, "body"));
    EXPECT_EQ(b, GetNodeFontObject(m_Scene, node));
    RemoveFont(m_Scene, qeHashString64("body"));
    // As with textures, the node loses the object and keeps the name.
    EXPECT_EQ(nullptr, GetNodeFontObject(m_Scene, node));
    EXPECT_EQ(qeHashString64("body"), GetNodeFont(m_Scene, node));

    SetContextCallbacks(m_Context, 0, 0, 0,
                        [](qeFont::Font*, const char* text, float, bool, float, float, TextMetrics* out) {
                            out->m_Width = (float)strlen(text);
                            out->m_LineCount = 1;
                        });
    TextMetrics metrics;
    ASSERT_EQ(RESULT_OK, GetTextMetrics(m_Scene, "title", "hello", 0, false, 1, 0, &metrics));
    EXPECT_FLOAT_EQ(5.0f, metrics.m_Width);
    // A leftover value shows that a failing call resets the metrics and does not leave them as
    // they were. The font "body" was removed above.
    metrics.m_Width = 3;
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetTextMetrics(m_Scene, "body", "hello", 0, false, 1, 0, &metrics));
    EXPECT_EQ(0.0f, metrics.m_Width);
    ClearFonts(m_Scene);
    EXPECT_EQ(nullptr, GetFont(m_Scene, qeHashString64("title")));
    // Clearing the fonts empties the lookup by name but keeps the default font.
    EXPECT_EQ(a, GetDefaultFont(m_Scene));
}

TEST_F(GuiTest, MaterialsAndParticleEffects)
{
    int material, prototype;
    HNode box = Box();
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, SetNodeMaterial(m_Scene, box, ""));
    ASSERT_EQ(RESULT_OK, AddMaterial(m_Scene, qeHashString64("glow"), &material));
    ASSERT_EQ(RESULT_OK, SetNodeMaterial(m_Scene, box, "glow"));
    EXPECT_EQ(&material, GetNodeMaterialObject(m_Scene, box));
    // Hash 0 removes the material. The cast selects the overload that takes a hash, since a bare 0
    // would also convert to a null string pointer.
    ASSERT_EQ(RESULT_OK, SetNodeMaterial(m_Scene, box, (uint64_t)0));
    EXPECT_EQ(0u, GetNodeMaterial(m_Scene, box));
    EXPECT_EQ(nullptr, GetNodeMaterialObject(m_Scene, box));
    // Writing the hash directly leaves the node with a name and no object; ResolveNodeMaterials
    // then looks the object up.
    N(box)->m_MaterialHash = qeHashString64("glow");
    ResolveNodeMaterials(m_Scene);
    EXPECT_EQ(&material, GetNodeMaterialObject(m_Scene, box));

    HNode fx = NewNode(m_Scene, V3(0, 0), V3(1, 1), NODE_TYPE_PARTICLEFX, 0);
    uint64_t name;
    // The node's type is checked before the name: "sparks" does not exist yet, but a box still
    // gets the wrong-type result.
    EXPECT_EQ(RESULT_WRONG_TYPE, SetNodeParticlefx(m_Scene, box, qeHashString64("sparks")));
    EXPECT_EQ(RESULT_WRONG_TYPE, GetNodeParticlefx(m_Scene, box, &name));
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, SetNodeParticlefx(m_Scene, fx, qeHashString64("sparks")));
    ASSERT_EQ(RESULT_OK, AddParticlefx(m_Scene, "sparks", &prototype));
    ASSERT_EQ(RESULT_OK, SetNodeParticlefx(m_Scene, fx, qeHashString64("sparks")));
    ASSERT_EQ(RESULT_OK, GetNodeParticlefx(m_Scene, fx, &name));
    EXPECT_EQ(qeHashString64("sparks"), name);
    RemoveParticlefx(m_Scene, "sparks");
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, SetNodeParticlefx(m_Scene, fx, qeHashString64("sparks")));
}

TEST_F(GuiTest, Layers)
{
    HNode parent = Box();
    HNode child = ChildOf(parent);
    ASSERT_EQ(RESULT_OK, AddLayer(m_Scene, "back"));    // 1
    ASSERT_EQ(RESULT_OK, AddLayer(m_Scene, "middle"));  // 2
    ASSERT_EQ(RESULT_OK, AddLayer(m_Scene, "front"));   // 3
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, SetNodeLayer(m_Scene, parent, "missing"));
    ASSERT_EQ(RESULT_OK, SetNodeLayer(m_Scene, parent, "front"));
    // The child has no layer of its own, so its index comes from the parent, while GetNodeLayer
    // still reports the child's own setting.
    EXPECT_EQ(3, GetNodeLayerIndex(m_Scene, child));   // taken from the parent
    EXPECT_EQ(qeHashString64(""), GetNodeLayer(m_Scene, child));

    // A layer added again gets a new index, and its nodes move along.
    ASSERT_EQ(RESULT_OK, SetNodeLayer(m_Scene, child, "back"));
    // A layer set on the child itself wins over the one from its parent, 1 instead of 3.
    EXPECT_EQ(1, GetNodeLayerIndex(m_Scene, child));
    ASSERT_EQ(RESULT_OK, AddLayer(m_Scene, "back"));
    // The number is the next free one after 3, so "back" now sorts above "front".
    EXPECT_EQ(4, GetNodeLayerIndex(m_Scene, child));
    ASSERT_EQ(RESULT_OK, SetNodeLayer(m_Scene, child, ""));
    // Back on the first layer, the child inherits again. Once the parent is reset too, both end at
    // index 0.
    EXPECT_EQ(3, GetNodeLayerIndex(m_Scene, child));
    ASSERT_EQ(RESULT_OK, SetNodeLayer(m_Scene, parent, ""));
    EXPECT_EQ(0, GetNodeLayerIndex(m_Scene, child));
}

// Each node with descriptions holds one per layout, and SetLayout passes the matching one to the
// callback. The default layout has index 0 and comes on top of the two allocated, hence the count
// of 3 in the message.
TEST_F(GuiTest, Layouts)
{
    HNode a = Box();
    HNode b = Box();
    AllocateLayouts(m_Scene, 2, 2);
    ASSERT_EQ(RESULT_OK, AddLayout(m_Scene, "landscape"));
    ASSERT_EQ(RESULT_OK, AddLayout(m_Scene, "portrait"));
    qeTest::LogCapture log;
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, AddLayout(m_Scene, "square"));
    EXPECT_TRUE(log.Contains("ERROR:GUI: Could not add layout to scene since the buffer is full (3)."));
    EXPECT_EQ(3, GetLayoutCount(m_Scene));
    uint64_t id;
    ASSERT_EQ(RESULT_OK, GetLayoutId(m_Scene, 2, &id));
    EXPECT_EQ(qeHashString64("portrait"), id);
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetLayoutId(m_Scene, 3, &id));
    EXPECT_EQ(1, GetLayoutIndex(m_Scene, qeHashString64("landscape")));

    static const char DEFAULT_A[] = "a default", OTHER_A[] = "a other", DEFAULT_B[] = "b default";
    // The range includes both ends: 0 to 2 covers all three layouts, and the next call overrides 1
    // and 2. Node b gets a description for the default layout alone, and an end of 3 is past the
    // last index.
    ASSERT_EQ(RESULT_OK, SetNodeLayoutDesc(m_Scene, a, DEFAULT_A, 0, 2));
    ASSERT_EQ(RESULT_OK, SetNodeLayoutDesc(m_Scene, a, OTHER_A, 1, 2));
    ASSERT_EQ(RESULT_OK, SetNodeLayoutDesc(m_Scene, b, DEFAULT_B, 0, 0));
    EXPECT_EQ(RESULT_INVAL_ERROR, SetNodeLayoutDesc(m_Scene, b, DEFAULT_B, 0, 3));
    HNode c = Box();
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, SetNodeLayoutDesc(m_Scene, c, DEFAULT_B, 0, 0));   // no row left

    // Static, so that the lambda can reach it without a capture and still convert to a function
    // pointer.
    static std::vector<std::pair<HNode, const void*>> s_Applied;
    auto apply = [](HScene, HNode node, const void* description) { s_Applied.push_back({node, description}); };
    s_Applied.clear();
    SetLayout(m_Scene, qeHashString64("portrait"), apply);
    EXPECT_EQ(qeHashString64("portrait"), GetLayout(m_Scene));
    // Node c got no row, so the callback skips it. Node b is visited with a null description
    // because it has none for "portrait", so a callback has to accept null.
    ASSERT_EQ(2u, s_Applied.size());
    EXPECT_EQ(OTHER_A, s_Applied[0].second);
    EXPECT_EQ(nullptr, s_Applied[1].second);
    // Applying a layout marks the node's local transform as out of date.
    EXPECT_EQ(1u, N(a)->m_DirtyLocal);

    s_Applied.clear();
    // An unknown layout is logged and handled as index 0, so both nodes return to their default
    // descriptions.
    SetLayout(m_Scene, qeHashString64("unknown"), apply);   // the default layout's descriptions
    EXPECT_TRUE(log.Contains("ERROR:GUI: Could not get index for layout 'unknown'"));
    ASSERT_EQ(2u, s_Applied.size());
    EXPECT_EQ(DEFAULT_A, s_Applied[0].second);
    EXPECT_EQ(DEFAULT_B, s_Applied[1].second);

    // The default layout survives clearing and becomes the current one again.
    ClearLayouts(m_Scene);
    EXPECT_EQ(1, GetLayoutCount(m_Scene));
    EXPECT_EQ(qeHashString64(""), GetLayout(m_Scene));
}
