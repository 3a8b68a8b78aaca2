// Font maps and the text batcher over the fake device: the glyph cache's
// cells and growth (the fake device gives no cache texture, so only the
// cell bookkeeping and the upload bytes run), queued texts, batch keys,
// flushes and batches.
#include "test_render.h"

#include <zlib.h>

#include <qesdk/font/font_system.h>
#include <qesdk/render/font_map.h>
#include <qesdk/render/font_renderer.h>
#include <qesdk/render/material.h>
#include <qesdk/ylib/hash.h>

#include "render/font/font_map_private.h"
#include "render/render_material_private.h"

using namespace qeRender;

namespace
{
    const char* const DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

    struct TextureLog
    {
        std::vector<std::pair<uint32_t, uint32_t>> m_Created;
        uint32_t m_ViewportCalls = 0;
    };
    TextureLog& Textures()
    {
        static TextureLog log;
        return log;
    }

    qeGraphics::HTexture FakeNewTexture(qeGraphics::HContext, const qeGraphics::TextureCreationParams& p)
    {
        Textures().m_Created.push_back({p.m_Width, p.m_Height});
        return 0;
    }
    void FakeGetViewport(qeGraphics::HContext, int32_t* x, int32_t* y, int32_t* w, int32_t* h)
    {
        ++Textures().m_ViewportCalls;
        *x = *y = *w = *h = 0;
    }
    qeGraphics::DeviceTable FillFontTable(qeGraphics::DeviceTable table)
    {
        table = qeRenderTest::FillFakeTable(table);
        table.m_NewTexture = FakeNewTexture;
        table.m_GetViewport = FakeGetViewport;
        return table;
    }

    // A glyph of the given bitmap size whose ascent fills it.
    qeFont::Glyph* MakeGlyph(uint32_t index, uint16_t w, uint16_t h, uint8_t channels = 1)
    {
        qeFont::Glyph* g = new qeFont::Glyph();
        g->m_BitmapWidth = w;
        g->m_BitmapHeight = h;
        g->m_Channels = channels;
        g->m_DataSize = (uint32_t)w * h * channels;
        g->m_Bitmap = (uint8_t*)calloc(g->m_DataSize ? g->m_DataSize : 1, 1);
        g->m_GlyphIndex = index;
        g->m_Width = w;
        g->m_Ascent = h;
        return g;
    }

    class FontRendererTest : public ::testing::Test
    {
    protected:
        static qeFont::HFont s_Font;
        qeRender::HRenderContext m_Render = 0;
        std::vector<HFontMap>    m_Maps;

        static void SetUpTestSuite() { s_Font = qeFont::LoadFontFromPath(DEJAVU_SANS); }
        static void TearDownTestSuite()
        {
            qeFont::DestroyFont(s_Font);
            s_Font = nullptr;
        }

        virtual uint32_t MaxCharacters() { return 8192; }

        void SetUp() override
        {
            ASSERT_NE(nullptr, s_Font);
            Textures() = TextureLog();
            qeRenderTest::InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, FillFontTable);
            qeRender::RenderContextParams params;
            params.m_MaxDrawCalls = 256;
            params.m_MaxCharacters = MaxCharacters();
            params.m_MaxBatches = 128;
            m_Render = qeRender::NewRenderContext((qeGraphics::HContext)&qeRenderTest::Device(), params);
            ASSERT_NE(nullptr, m_Render);
        }

        void TearDown() override
        {
            qeRender::ClearRenderObjects(m_Render);
            for (HFontMap m : m_Maps)
                DeleteFontMap(m);
            EXPECT_EQ(qeRender::RESULT_OK, qeRender::DeleteRenderContext(m_Render, 0));
            EXPECT_TRUE(qeRenderTest::Device().m_Buffers.empty());
            qeGraphics::ResetAdapterRegistryForTesting();
        }

        // A distance-field map (no device filters needed) over DejaVu Sans.
        HFontMap NewMap(FontMapParams p)
        {
            p.m_Collection = qeFont::NewFontCollection();
            qeFont::AddFont(p.m_Collection, s_Font);
            if (p.m_Size == 0.0f)
                p.m_Size = 20.0f;
            p.m_OutputFormat = 1;
            HFontMap m = NewFontMap(m_Render, (qeGraphics::HContext)&qeRenderTest::Device(), &p);
            if (m)
                m_Maps.push_back(m);
            return m;
        }

        HFontMap NewCache(uint32_t w, uint32_t h, uint32_t cell_w, uint32_t cell_h, uint32_t max_w, uint32_t max_h, uint8_t channels = 1)
        {
            FontMapParams p;
            InitFontMapParams(&p);
            p.m_CacheWidth = w;
            p.m_CacheHeight = h;
            p.m_MaxCacheWidth = max_w;
            p.m_MaxCacheHeight = max_h;
            p.m_CellWidth = cell_w;
            p.m_CellHeight = cell_h;
            p.m_CellMaxAscent = cell_h;
            p.m_Channels = channels;
            return NewMap(p);
        }

        TextContext& Text() { return m_Render->m_TextContext; }
    };
    qeFont::HFont FontRendererTest::s_Font = nullptr;
}

TEST_F(FontRendererTest, CellsArriveWithTheFirstGlyph)
{
    HFontMap m = NewCache(64, 64, 0, 0, 64, 64);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0u, m->m_CellCount);
    qeFont::Glyph* small = MakeGlyph(5, 4, 4);
    EXPECT_EQ(nullptr, AcquireGlyphCacheCell(m, 1, 5, small, 0));   // silently nothing
    AddGlyphToCache(m, s_Font, 5, small);
    EXPECT_EQ(8u, m->m_CellWidth);
    EXPECT_EQ(8u, m->m_CellHeight);
    EXPECT_EQ(64u, m->m_CellCount);
    EXPECT_TRUE(m->m_Flags & FONT_MAP_FLAG_CACHE_DIRTY);
    EXPECT_NE(nullptr, AcquireGlyphCacheCell(m, 1, 5, small, 4));
    EXPECT_TRUE(IsGlyphCached(m, 5));

    // A taller glyph raises the max ascent and the cell height alike.
    AddGlyphToCache(m, s_Font, 6, MakeGlyph(6, 4, 12));
    EXPECT_EQ(12, m->m_CellMaxAscent);
    EXPECT_EQ(16u, m->m_CellHeight);
    EXPECT_FALSE(IsGlyphCached(m, 5));   // re-laid cells hold nothing

    // A cell height past 16 bits is refused; the glyph is stored all the same.
    qeTest::LogCapture log;
    AddGlyphToCache(m, s_Font, 7, MakeGlyph(7, 4, 65535));
    EXPECT_TRUE(log.Contains("Font cache cell height exceeds the supported maximum for glyph 7."));
    EXPECT_EQ(16u, m->m_CellHeight);
    qeFont::Glyph* kept = nullptr;
    EXPECT_EQ(0u, GetFontMapGlyph(m, s_Font, 7, &kept));
    EXPECT_EQ(65535u, kept->m_BitmapHeight);

    // A glyph that does not fit its cell is refused.
    EXPECT_EQ(nullptr, AcquireGlyphCacheCell(m, 1, 7, kept, 0));
    EXPECT_TRUE(log.Contains("Glyph 7 does not fit inside its font cache cell (8 x 16)."));
}

TEST_F(FontRendererTest, GrowableCacheDoublesOneSide)
{
    HFontMap m = NewCache(64, 64, 32, 32, 2048, 4096);
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(m->m_Flags & FONT_MAP_FLAG_CACHE_GROWABLE);
    qeTest::LogCapture log;
    struct { uint32_t cells, width, height; } steps[] = {{4, 64, 128}, {8, 128, 128}, {16, 128, 256}};
    uint32_t frame = 1;
    qeFont::Glyph* glyphs[17];
    for (uint32_t i = 0; i < 17; ++i)
    {
        glyphs[i] = MakeGlyph(100 + i, 8, 8);
        AddGlyphToCache(m, s_Font, 100 + i, glyphs[i]);
    }
    UpdateGlyphCacheTexture(m);   // adding glyphs of the cell's size leaves the layout
    for (const auto& step : steps)
    {
        ASSERT_EQ(step.cells, m->m_CellCount);
        for (uint32_t i = 0; i < step.cells; ++i)
            ASSERT_NE(nullptr, AcquireGlyphCacheCell(m, frame, 100 + i, glyphs[i], 0)) << i;
        EXPECT_EQ(nullptr, AcquireGlyphCacheCell(m, frame, 100 + step.cells, glyphs[step.cells], 0));
        EXPECT_TRUE(m->m_Flags & FONT_MAP_FLAG_CACHE_GROW);
        UpdateGlyphCacheTexture(m);
        EXPECT_EQ(step.width, m->m_CacheWidth);
        EXPECT_EQ(step.height, m->m_CacheHeight);
        EXPECT_FALSE(m->m_Flags & (FONT_MAP_FLAG_CACHE_GROW | FONT_MAP_FLAG_CACHE_DIRTY));
        EXPECT_EQ(0u, m->m_UsedCells);   // growing empties the cache
        ++frame;
    }
    EXPECT_TRUE(m->m_ShortGlyphs.Empty()) << "a cache that may grow has no shortage to report";
    EXPECT_FALSE(log.Contains("Entire font glyph cache"));
}

TEST_F(FontRendererTest, FixedCacheNotesTheShortageAndReusesTheOldestCell)
{
    HFontMap m = NewCache(64, 64, 32, 32, 64, 64);
    ASSERT_NE(nullptr, m);
    EXPECT_FALSE(m->m_Flags & FONT_MAP_FLAG_CACHE_GROWABLE);
    qeFont::Glyph* glyphs[6];
    for (uint32_t i = 0; i < 6; ++i)
    {
        glyphs[i] = MakeGlyph(i + 1, 8, 8);
        glyphs[i]->m_Codepoint = 'a' + i;
        AddGlyphToCache(m, s_Font, i + 1, glyphs[i]);
    }
    qeTest::LogCapture log;
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_NE(nullptr, AcquireGlyphCacheCell(m, 1, i + 1, glyphs[i], 0));
    EXPECT_EQ(nullptr, AcquireGlyphCacheCell(m, 1, 5, glyphs[4], 0));
    EXPECT_EQ(nullptr, AcquireGlyphCacheCell(m, 1, 5, glyphs[4], 0));
    // Noted, each glyph once, for the text batcher to report at the frame's end.
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(1u, m->m_ShortFrame);
    EXPECT_EQ(1u, m->m_ShortGlyphs.Size());
    EXPECT_EQ((uint32_t)'e', m->m_ShortCodePoint);
    EXPECT_EQ(5u, m->m_ShortGlyphIndex);

    // Next frame: glyphs 2 to 4 are drawn again, so glyph 1's cell goes to glyph 6.
    GlyphCacheCell* first = FindGlyphCacheCell(m, 1, 1);
    ASSERT_NE(nullptr, first);
    for (uint64_t key = 2; key <= 4; ++key)
        ASSERT_NE(nullptr, FindGlyphCacheCell(m, key, 2));
    GlyphCacheCell* reused = AcquireGlyphCacheCell(m, 2, 6, glyphs[5], 0);
    EXPECT_EQ(first, reused);
    EXPECT_FALSE(IsGlyphCached(m, 1));
    EXPECT_TRUE(IsGlyphCached(m, 6));
    EXPECT_TRUE(log.Take().empty());
}

// Large caches of small cells would give more than 65535 cells and cell
// positions past 32767: the grid and the sides are cut so neither wraps.
TEST_F(FontRendererTest, LargeCellLayoutsAreClamped)
{
    HFontMap m = NewCache(65536, 40000, 8, 8, 65536, 65536);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(32768u, m->m_CacheWidth);
    EXPECT_EQ(32768u, m->m_CacheHeight);
    EXPECT_EQ(65535u, m->m_CellCount);
    const GlyphCacheCell& last = m->m_Cells[m->m_CellCount - 1];
    EXPECT_GE(last.m_X, 0);
    EXPECT_GE(last.m_Y, 0);
    EXPECT_LE(last.m_X + 8, 32768);

    // Cells taller than the largest cache: no cells, and the sides stay in range.
    SetGlyphCacheCellSize(m, 8, 40000, 0);
    EXPECT_EQ(0u, m->m_CellCount);
    UpdateGlyphCacheTexture(m);
    EXPECT_EQ(32768u, m->m_CacheHeight);
    EXPECT_EQ(0u, m->m_CellCount);
}

TEST_F(FontRendererTest, GlyphUploadBytes)
{
    // A one-channel bitmap in an RGB cache: each byte tripled. A
    // one-channel cache is an RGB texture too, so that text shaders find
    // the shadow's distance in blue whatever the glyphs hold.
    qeFont::Glyph* g = MakeGlyph(1, 2, 1);
    g->m_Bitmap[0] = 10;
    g->m_Bitmap[1] = 200;
    for (uint8_t channels : {3, 1})
    {
        HFontMap rgb = NewCache(64, 64, 16, 16, 64, 64, channels);
        ASSERT_NE(nullptr, rgb);
        EXPECT_EQ((uint32_t)qeGraphics::TEXTURE_FORMAT_RGB, rgb->m_TextureFormat);
        const uint8_t* bytes = PrepareGlyphUpload(rgb, g);
        ASSERT_NE(nullptr, bytes);
        const uint8_t tripled[6] = {10, 10, 10, 200, 200, 200};
        EXPECT_EQ(0, memcmp(tripled, bytes, 6)) << (int)channels << " channels";
    }

    // Compressed, delta-coded data, tripled after it is decoded; four
    // channels narrowed to their first, each tripled.
    HFontMap one = NewCache(64, 64, 4, 4, 64, 64);
    const uint8_t plain[12] = {5, 5, 5, 7, 7, 7, 7, 7, 7, 1, 1, 1};
    const uint8_t delta[4] = {5, 2, 0, 250};
    std::vector<uint8_t> packed(512);
    uLongf packed_size = packed.size();
    ASSERT_EQ(Z_OK, compress(packed.data(), &packed_size, delta, 4));
    qeFont::Glyph c = *g;
    c.m_Bitmap = packed.data();
    c.m_DataSize = (uint32_t)packed_size;
    c.m_Flags = 1;
    c.m_BitmapWidth = 4;
    c.m_BitmapHeight = 1;
    c.m_Channels = 1;
    const uint8_t* bytes = PrepareGlyphUpload(one, &c);
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(0, memcmp(plain, bytes, 12));
    c.m_BitmapWidth = 1;
    c.m_Channels = 4;
    bytes = PrepareGlyphUpload(one, &c);
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(0, memcmp(plain, bytes, 3));
    c.m_BitmapWidth = 4;
    c.m_Channels = 1;

    // More than the staging buffer (8 x 8 x 4 bytes) is refused, not written past it.
    qeTest::LogCapture log;
    std::vector<uint8_t> big(257, 1);
    packed_size = packed.size();
    ASSERT_EQ(Z_OK, compress(packed.data(), &packed_size, big.data(), (uLong)big.size()));
    c.m_DataSize = (uint32_t)packed_size;
    c.m_Codepoint = 'x';
    EXPECT_EQ(nullptr, PrepareGlyphUpload(one, &c));
    EXPECT_TRUE(log.Contains("Failed to decompress glyph (x / 1) in font"));
    c.m_DataSize = 3;   // cut short
    EXPECT_EQ(nullptr, PrepareGlyphUpload(one, &c));

    // Uncompressed data shorter than its bitmap is refused.
    qeFont::Glyph s = *g;
    s.m_DataSize = 1;
    EXPECT_EQ(nullptr, PrepareGlyphUpload(one, &s));
    free(g->m_Bitmap);
    delete g;
}

TEST_F(FontRendererTest, MapsRefuseBadChannelCounts)
{
    qeTest::LogCapture log;
    FontMapParams p;
    InitFontMapParams(&p);
    p.m_Channels = 2;
    EXPECT_EQ(nullptr, NewMap(p));   // the collection is deleted (ASan checks the leak)
    EXPECT_TRUE(log.Contains("Invalid channel count for glyph data: 2"));
}

TEST_F(FontRendererTest, TextMetrics)
{
    FontMapParams p;
    InitFontMapParams(&p);
    p.m_MaxAscent = 15.0f;
    p.m_MaxDescent = 4.0f;
    HFontMap m = NewMap(p);
    qeFont::LayoutSettings settings;
    memset(&settings, 0, sizeof(settings));
    settings.m_Leading = 1.0f;
    settings.m_Width = 1000.0f;
    TextMetrics metrics;
    GetTextMetrics(m, "", &settings, &metrics);
    EXPECT_EQ(0.0f, metrics.m_Width);
    EXPECT_EQ(0.0f, metrics.m_Height);
    EXPECT_EQ(0u, metrics.m_LineCount);
    EXPECT_EQ(15.0f, metrics.m_MaxAscent);
    EXPECT_EQ(4.0f, metrics.m_MaxDescent);
    EXPECT_EQ(20.0f, settings.m_Size);
    GetTextMetrics(m, "ab\ncd", &settings, &metrics);
    EXPECT_GT(metrics.m_Width, 0.0f);
    EXPECT_EQ(2u, metrics.m_LineCount);
    GetTextLayoutMetrics(m, nullptr, &metrics);
    EXPECT_EQ(0u, metrics.m_LineCount);
    EXPECT_EQ(15.0f, metrics.m_MaxAscent);
}

TEST_F(FontRendererTest, EntryAndBufferLimits)
{
    FontMapParams p;
    InitFontMapParams(&p);
    HFontMap m = NewMap(p);
    qeTest::LogCapture log;
    DrawTextParams params;
    params.m_Text = "";
    for (uint32_t i = 0; i < 1024; ++i)
        DrawText(m_Render, m, nullptr, 0, params);
    EXPECT_FALSE(log.Contains("Out of text-render entries"));
    DrawText(m_Render, m, nullptr, 0, params);
    EXPECT_TRUE(log.Contains("Out of text-render entries: 1024"));
    EXPECT_EQ(1024u, Text().m_TextEntries.Size());

    ClearRenderObjects(m_Render);
    EXPECT_EQ(0u, Text().m_TextEntries.Size());
    std::string text(8192 - 1, 'a');
    params.m_Text = text.c_str();
    params.m_Width = 100000.0f;
    DrawText(m_Render, m, nullptr, 0, params);   // fills the buffer with its NUL
    EXPECT_EQ(1u, Text().m_TextEntries.Size());
    ClearRenderObjects(m_Render);
    text.push_back('a');
    params.m_Text = text.c_str();
    DrawText(m_Render, m, nullptr, 0, params);
    EXPECT_EQ(0u, Text().m_TextEntries.Size());
    EXPECT_TRUE(log.Contains("Out of text-render buffer 8192. Modify the graphics.max_characters in game.project."));
}

TEST_F(FontRendererTest, BatchKeysAndFlushes)
{
    FontMapParams p;
    InitFontMapParams(&p);
    HFontMap m = NewMap(p);
    DrawTextParams params;
    params.m_Text = "a";
    params.m_RenderOrder = 3;
    DrawText(m_Render, m, nullptr, 0, params);
    DrawText(m_Render, m, nullptr, 0, params);
    params.m_Flags = DRAW_TEXT_FLAG_STENCIL_TEST;
    DrawText(m_Render, m, nullptr, 0, params);
    params.m_Flags = 0;
    DrawText(m_Render, m, nullptr, 42, params);
    ASSERT_EQ(4u, Text().m_TextEntries.Size());
    EXPECT_EQ(Text().m_TextEntries[0].m_BatchKey, Text().m_TextEntries[1].m_BatchKey);
    EXPECT_NE(Text().m_TextEntries[0].m_BatchKey, Text().m_TextEntries[2].m_BatchKey);
    EXPECT_EQ(42u, Text().m_TextEntries[3].m_BatchKey);

    qeRender::ResetRenderList(m_Render);
    FlushTexts(m_Render, 1);
    EXPECT_EQ(1u, m_Render->m_RenderListDispatch.Size());
    ASSERT_EQ(4u, m_Render->m_RenderList.Size());
    const RenderListEntry& e = m_Render->m_RenderList[0];
    EXPECT_EQ(3u, e.m_Order);
    EXPECT_EQ(1u, e.m_MajorOrder);
    EXPECT_EQ((uint32_t)Text().m_TextEntries[0].m_BatchKey, e.m_BatchKey);
    EXPECT_EQ(&Text().m_TextEntries[0], (const TextEntry*)(uintptr_t)e.m_UserData);

    // Nothing new: no dispatch, nothing submitted.
    FlushTexts(m_Render, 1);
    EXPECT_EQ(1u, m_Render->m_RenderListDispatch.Size());
    EXPECT_EQ(4u, m_Render->m_RenderList.Size());
    DrawText(m_Render, m, nullptr, 0, params);
    FlushTexts(m_Render, 2);
    EXPECT_EQ(2u, m_Render->m_RenderListDispatch.Size());
    EXPECT_EQ(5u, m_Render->m_RenderList.Size());
}

TEST(FontRendererMath, SdfScale)
{
    qeVMath::Matrix4 identity;
    struct { float scale; float expected; } cases[] = {{0.3f, 0.5f}, {2.0f, 2.0f}, {1.0f, 1.0f}};
    for (const auto& c : cases)
    {
        qeVMath::Matrix4 world = qeVMath::MakeScale(qeVMath::Vector3(c.scale, c.scale, 1.0f));
        EXPECT_FLOAT_EQ(c.expected, CalcSdfScale(identity, 1.0f, 1.0f, world)) << c.scale;
    }
    qeVMath::Matrix4 flat;
    flat.m_Col[3].w = 0.0f;   // clip w 0 at the origin
    EXPECT_EQ(0.0f, CalcSdfScale(identity, 1.0f, 1.0f, flat));
}

namespace
{
    // Supplies only the tilde of the font.
    int32_t TildeOnly(void* user_data, FontMap*, qeFont::HFont font, uint32_t index, qeFont::Glyph* out)
    {
        (void)user_data;
        if (index != qeFont::CodePointToGlyphIndex(font, '~'))
            return 1;
        out->m_BitmapWidth = 6;
        out->m_BitmapHeight = 3;
        out->m_Channels = 1;
        out->m_DataSize = 18;
        out->m_Bitmap = (uint8_t*)calloc(18, 1);
        out->m_GlyphIndex = index;
        out->m_Width = 6.0f;
        out->m_Ascent = 3.0f;
        return 0;
    }
}

TEST_F(FontRendererTest, MissingGlyphsDrawTheTilde)
{
    FontMapParams p;
    InitFontMapParams(&p);
    p.m_GlyphCallback = TildeOnly;
    p.m_CacheWidth = p.m_CacheHeight = 64;
    p.m_CellWidth = p.m_CellHeight = p.m_CellMaxAscent = 8;
    HFontMap m = NewMap(p);
    qeFont::LayoutGlyph lg;
    memset(&lg, 0, sizeof(lg));
    lg.m_Font = s_Font;
    lg.m_CodePoint = 'x';
    lg.m_GlyphIndex = (uint16_t)qeFont::CodePointToGlyphIndex(s_Font, 'x');
    struct { FontMap* map; uint32_t frame; } lookup = {m, 1};
    GlyphResult r;
    EXPECT_TRUE(ResolveGlyphForVertex(&lookup, lg, &r));
    ASSERT_NE(nullptr, r.m_Glyph);
    EXPECT_EQ(qeFont::CodePointToGlyphIndex(s_Font, '~'), r.m_Glyph->m_GlyphIndex);
    EXPECT_TRUE(IsGlyphCached(m, GetGlyphCacheKey(s_Font, qeFont::CodePointToGlyphIndex(s_Font, '~'))));
}

namespace
{
    // Every glyph the font has, as an 8 x 8 bitmap.
    int32_t AnyGlyph(void*, FontMap*, qeFont::HFont, uint32_t index, qeFont::Glyph* out)
    {
        qeFont::Glyph* g = MakeGlyph(index, 8, 8);
        *out = *g;
        delete g;
        return 0;
    }

    // A cache of four 32 x 32 cells that may not grow, over glyphs of AnyGlyph.
    FontMapParams FourFixedCells()
    {
        FontMapParams p;
        InitFontMapParams(&p);
        p.m_GlyphCallback = AnyGlyph;
        p.m_CacheWidth = p.m_CacheHeight = p.m_MaxCacheWidth = p.m_MaxCacheHeight = 64;
        p.m_CellWidth = p.m_CellHeight = p.m_CellMaxAscent = 32;
        return p;
    }

    // The quads of the vertices a dispatch wrote that cover any area.
    uint32_t DrawnQuads(const TextContext& t, uint32_t first, uint32_t count)
    {
        const qeFont::GlyphVertex* v = (const qeFont::GlyphVertex*)t.m_VertexData.Begin() + first;
        uint32_t drawn = 0;
        for (uint32_t q = 0; q < count / 6; ++q)
        {
            const qeFont::GlyphVertex* c = v + q * 6;   // bottom left, bottom right, top left, ...
            float w = c[1].m_Position[0] - c[0].m_Position[0], h = c[2].m_Position[1] - c[0].m_Position[1];
            drawn += w != 0.0f && h != 0.0f;
        }
        return drawn;
    }
}

// A cache of four cells that may not grow, asked for six glyphs in one
// frame: the two that get no cell leave their places empty that frame (the
// cell at (0, 0) holds the first glyph), and are drawn in the next frame,
// which gives them cells.
TEST_F(FontRendererTest, GlyphsWithoutACellDrawNothingUntilTheyHaveOne)
{
    HFontMap m = NewMap(FourFixedCells());
    ASSERT_EQ(4u, m->m_CellCount);
    Material material_record{};
    SetFontMapMaterial(m, &material_record);
    qeTest::LogCapture log;
    struct
    {
        const char* m_Text;
        uint32_t    m_Quads, m_Drawn;
    } frames[] = {{"abcdef", 6, 4}, {"ef", 2, 2}};
    for (const auto& frame : frames)
    {
        ClearRenderObjects(m_Render);
        qeRender::ResetRenderList(m_Render);
        DrawTextParams params;
        params.m_Text = frame.m_Text;
        DrawText(m_Render, m, nullptr, 0, params);
        FlushTexts(m_Render, 2);
        uint32_t index = 0;
        DispatchParams d = {m_Render, m_Render, RENDER_LIST_OPERATION_BATCH, m_Render->m_RenderList.Begin(), &index, &index + 1};
        TextRenderDispatch(d);
        ASSERT_EQ(frame.m_Quads * 6, Text().m_VerticesWritten) << frame.m_Text;
        EXPECT_EQ(frame.m_Drawn, DrawnQuads(Text(), 0, Text().m_VerticesWritten)) << frame.m_Text;
    }
    EXPECT_TRUE(log.Contains("Entire font glyph cache (64 x 64) is filled in a single frame"));
    EXPECT_TRUE(IsGlyphCached(m, GetGlyphCacheKey(s_Font, qeFont::CodePointToGlyphIndex(s_Font, 'f'))));
    ClearRenderObjects(m_Render);
}

namespace
{
    bool IsUtf8(const std::string& text)
    {
        for (size_t i = 0; i < text.size();)
        {
            unsigned char lead = (unsigned char)text[i];
            size_t more = lead < 0x80 ? 0 : lead >= 0xC2 && lead < 0xE0 ? 1 : lead >= 0xE0 && lead < 0xF0 ? 2 : lead >= 0xF0 && lead < 0xF5 ? 3 : 9;
            if (more == 9 || i + more >= text.size())
                return false;
            for (size_t k = 1; k <= more; ++k)
                if (((unsigned char)text[i + k] & 0xC0) != 0x80)
                    return false;
            i += more + 1;
        }
        return true;
    }
}

// Two fixed caches of four cells, each drawing ten distinct Latin-1 letters
// (each twice) in two passes a frame: one line a map a frame, written when
// the frame's text passes end, counting the six glyphs that had no cell and
// naming the first of them in UTF-8. Without recorded hash texts (as on the
// release engine) a map made with its font's path is named by it, one made
// without by its path hash in hex.
TEST_F(FontRendererTest, GlyphsWithoutACellAreReportedOnceAMapAFrame)
{
    FontMapParams p = FourFixedCells();
    Material material_record{};
    const char* paths[] = {"/a.fontc", "/b.fontc"};
    char hex[17];
    snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)qeHashString64(paths[1]));
    const char* names[] = {paths[0], hex};
    HFontMap maps[2];
    for (uint32_t i = 0; i < 2; ++i)
    {
        p.m_NameHash = qeHashString64(paths[i]);
        p.m_Name = i == 0 ? paths[0] : 0;
        maps[i] = NewMap(p);
        ASSERT_EQ(4u, maps[i]->m_CellCount);
        SetFontMapMaterial(maps[i], &material_record);
    }
    const char* text = "\u00C0\u00C1\u00C2\u00C3\u00C4\u00C5\u00C6\u00C7\u00C8\u00C9"
                       "\u00C0\u00C1\u00C2\u00C3\u00C4\u00C5\u00C6\u00C7\u00C8\u00C9";
    char first[64];
    snprintf(first, sizeof(first), "('\u00C4' 196 / %u)", qeFont::CodePointToGlyphIndex(s_Font, 0xC4));
    qeHashEnableReverseHash(false);
    qeTest::LogCapture log;
    for (uint32_t frame = 0; frame < 3; ++frame)
    {
        qeRender::ResetRenderList(m_Render);
        DrawTextParams params;
        params.m_Text = text;
        for (uint32_t pass = 0; pass < 2; ++pass)
            for (HFontMap m : maps)
                DrawText(m_Render, m, nullptr, 0, params);
        FlushTexts(m_Render, 2);
        for (uint32_t pass = 0; pass < 2; ++pass)
        {
            for (uint32_t map = 0; map < 2; ++map)
            {
                uint32_t index = pass * 2 + map;
                DispatchParams d = {m_Render, m_Render, RENDER_LIST_OPERATION_BATCH, m_Render->m_RenderList.Begin(), &index, &index + 1};
                TextRenderDispatch(d);
            }
        }
        EXPECT_TRUE(log.Take().empty()) << "nothing before the frame's passes end";
        uint32_t text_frame = Text().m_Frame;
        ClearRenderObjects(m_Render);
        std::vector<std::string> lines = log.Take();
        ASSERT_EQ(2u, lines.size()) << "frame " << frame;
        for (uint32_t map = 0; map < 2; ++map)
        {
            char expected[256];
            snprintf(expected, sizeof(expected),
                     "WARNING:RENDER: Entire font glyph cache (64 x 64) is filled in a single frame %u: 6 glyphs had no cell, "
                     "the first %s. Consider increasing the cache for %s\n",
                     text_frame, first, names[map]);
            EXPECT_EQ(expected, lines[map]);
            EXPECT_TRUE(IsUtf8(lines[map])) << lines[map];
        }
    }
}

// Batches draw after the whole render list is dispatched: a cache that one
// batch of a frame found full grows before the map's first batch of the
// next frame, not before its next batch in the same frame, whose growth
// would empty the cells the batch before draws from.
TEST_F(FontRendererTest, CachesGrowBetweenFramesNotBetweenBatches)
{
    FontMapParams p;
    InitFontMapParams(&p);
    p.m_GlyphCallback = AnyGlyph;
    p.m_CacheWidth = p.m_CacheHeight = 64;
    p.m_MaxCacheWidth = p.m_MaxCacheHeight = 256;
    p.m_CellWidth = p.m_CellHeight = p.m_CellMaxAscent = 32;
    HFontMap m = NewMap(p);
    Material material_record{};
    SetFontMapMaterial(m, &material_record);
    const uint64_t a = GetGlyphCacheKey(s_Font, qeFont::CodePointToGlyphIndex(s_Font, 'a'));
    struct
    {
        const char* m_Texts[2];   // one batch each
        uint32_t    m_Width, m_Height;   // the cache after both
    } frames[] = {{{"abcde", "f"}, 64, 64}, {{"ab", "c"}, 64, 128}};
    for (const auto& frame : frames)
    {
        ClearRenderObjects(m_Render);
        qeRender::ResetRenderList(m_Render);
        DrawTextParams params;
        for (uint64_t key = 1; key <= 2; ++key)
        {
            params.m_Text = frame.m_Texts[key - 1];
            DrawText(m_Render, m, nullptr, key, params);
        }
        FlushTexts(m_Render, 2);
        for (uint32_t index = 0; index < 2; ++index)
        {
            DispatchParams d = {m_Render, m_Render, RENDER_LIST_OPERATION_BATCH, m_Render->m_RenderList.Begin(), &index, &index + 1};
            TextRenderDispatch(d);
        }
        EXPECT_TRUE(IsGlyphCached(m, a)) << frame.m_Texts[0] << ": the first batch's glyphs lost their cells";
        EXPECT_EQ(frame.m_Width, m->m_CacheWidth) << frame.m_Texts[0];
        EXPECT_EQ(frame.m_Height, m->m_CacheHeight) << frame.m_Texts[0];
    }
    ClearRenderObjects(m_Render);
}

TEST_F(FontRendererTest, BatchesShareOneDrawObject)
{
    FontMapParams p;
    InitFontMapParams(&p);
    HFontMap m = NewMap(p);
    Material material_record{};   // the batch reads only its tag list key
    material_record.m_TagListKey = 7;
    HMaterial material = &material_record;
    SetFontMapMaterial(m, material);

    const char* texts[] = {"ab", "cde", "f g"};
    DrawTextParams params;
    for (const char* text : texts)
    {
        params.m_Text = text;
        DrawText(m_Render, m, nullptr, 0, params);
    }
    qeRender::ResetRenderList(m_Render);
    FlushTexts(m_Render, 2);
    Text().m_VerticesWritten = 12;   // what an earlier batch of the frame wrote
    uint32_t indices[3] = {0, 1, 2};
    DispatchParams d = {m_Render, m_Render, RENDER_LIST_OPERATION_BATCH, m_Render->m_RenderList.Begin(), indices, indices + 3};
    TextRenderDispatch(d);
    ASSERT_EQ(1u, m_Render->m_RenderObjects.Size());
    const DrawObject* o = m_Render->m_RenderObjects[0];
    EXPECT_EQ(12u, o->m_VertexStart);
    EXPECT_EQ((2u + 3u + 2u) * 6u, o->m_VertexCount);
    EXPECT_EQ(material, o->m_Material);
    EXPECT_EQ(Text().m_VertexBuffer, o->m_VertexBuffers[0]);
    EXPECT_EQ(12u + 42u, Text().m_VerticesWritten);

    // The end of the dispatch uploads the frame's vertices once.
    d.m_Operation = RENDER_LIST_OPERATION_END;
    TextRenderDispatch(d);
    qeRenderTest::FakeBuffer* buffer = (qeRenderTest::FakeBuffer*)Text().m_VertexBuffer;
    EXPECT_EQ(54u * 56u, buffer->m_Bytes.size());
    uint32_t calls = buffer->m_DataCalls;
    TextRenderDispatch(d);
    EXPECT_EQ(calls, buffer->m_DataCalls);

    // With every batch of the frame in use the next one is refused.
    qeTest::LogCapture log;
    Text().m_RenderObjectsInUse = 128;
    d.m_Operation = RENDER_LIST_OPERATION_BATCH;
    TextRenderDispatch(d);
    EXPECT_TRUE(log.Contains("Fontrenderer: Render object count reached limit (128). Increase the capacity with graphics.max_font_batches"));
    EXPECT_EQ(1u, m_Render->m_RenderObjects.Size());

    // A batch without a material draws nothing.
    SetFontMapMaterial(m, nullptr);
    Text().m_RenderObjectsInUse = 0;
    DrawText(m_Render, m, nullptr, 0, params);
    FlushTexts(m_Render, 2);
    uint32_t last = m_Render->m_RenderList.Size() - 1;
    DispatchParams one = {m_Render, m_Render, RENDER_LIST_OPERATION_BATCH, m_Render->m_RenderList.Begin(), &last, &last + 1};
    TextRenderDispatch(one);
    EXPECT_TRUE(log.Contains("Cannot render font batch without a material."));
    EXPECT_EQ(1u, m_Render->m_RenderObjects.Size());
    ClearRenderObjects(m_Render);
}
