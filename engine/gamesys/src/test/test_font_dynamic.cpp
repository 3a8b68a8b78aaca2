// Dynamic fonts at run time: the glyph generator's settings and jobs, glyph
// requests and the placeholders the font map draws until a glyph arrives,
// font files added to and removed from the collection, and reloads and
// releases while glyph jobs run (under ASan these show use after free).
#include "test_font_resources.h"

#include <font_ydf.h>

#include <vector>

#include <qesdk/font/glyph_gen.h>
#include <qesdk/gamesys/label.h>
#include <qesdk/render/font_renderer.h>

#include "../gamesys/resources/res_font_private.h"
#include "render/font/font_map_private.h"
#include "render/font/font_renderer_private.h"
#include "render/render_material_private.h"

namespace qeFontResourceTest
{

    struct Outcome
    {
        int         m_Calls = 0;
        int         m_Cancels = 0;
        bool        m_Success = false;
        std::string m_Error;
    };

    void Record(void* user_data, bool success, const char* error_text)
    {
        Outcome* outcome = (Outcome*)user_data;
        if (!error_text)
        {
            ++outcome->m_Cancels;
            return;
        }
        ++outcome->m_Calls;
        outcome->m_Success = success;
        outcome->m_Error = error_text;
    }

    class DynamicFontTest : public FontResourceFixture
    {
    protected:
        FontResource* Load(const std::string& text)
        {
            WriteFont("f.fontc", text);
            FontResource* font = 0;
            EXPECT_EQ(qeResource::RESULT_OK, Get("/f.fontc", &font));
            return font;
        }

        bool Settled(FontResource* font)
        {
            return PumpUntil([font] { return font->m_Requests.Size() == 0; });
        }
    };

    // Jobs run only inside qeJobSystem::Update: a test sees the jobs made
    // before any of them runs.
    class QueuedFontTest : public DynamicFontTest
    {
    protected:
        uint8_t Workers() override { return 0; }
    };

    TEST(FontGenSettings, AreReadOnceAndStoredAsBytes)
    {
        struct Case
        {
            const char* m_Settings;
            float       m_Padding, m_Edge;
        } cases[] = {
            {"", 3.0f, 191.0f},
            {"[fontgen]\nstbtt_sdf_base_padding = 300\n", 44.0f, 191.0f},
            {"[fontgen]\nstbtt_sdf_edge_value = 300\nstbtt_sdf_base_padding = 6\n", 6.0f, 44.0f},
        };
        for (const Case& c : cases)
        {
            qeConfigFile::HConfig config = 0;
            ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(c.m_Settings, (uint32_t)strlen(c.m_Settings), 0, nullptr, &config));
            EXPECT_EQ(0, qeFontGen::Initialize(config, 0));
            EXPECT_EQ(c.m_Padding, qeFontGen::GetBasePadding()) << c.m_Settings;
            EXPECT_EQ(c.m_Edge, qeFontGen::GetEdgeValue()) << c.m_Settings;
            EXPECT_EQ(0, qeFontGen::Finalize());
            EXPECT_FALSE(qeFontGen::IsInitialized());
            qeConfigFile::Delete(config);
        }
    }

    TEST_F(QueuedFontTest, PaddingGrowsByTheShadowOnlyInMultiLayerMode)
    {
        struct Case
        {
            const char* m_Mode;
            float       m_Padding;
        } cases[] = {{"MODE_SINGLE_LAYER", 5.0f}, {"MODE_MULTI_LAYER", 9.0f}};
        for (const Case& c : cases)
        {
            FontResource* font = Load(std::string(SDF_FONT) + " outline_width: 2 shadow_blur: 4 render_mode: " + c.m_Mode);
            ASSERT_NE(nullptr, font);
            qeFont::HFont sans = font->m_DefaultFontFile->m_Font;
            GlyphRequest* request = NewGlyphRequest(font, 1, 0, 0);
            qeFontGen::GlyphGenerator* generator = GetGlyphRequestGenerator(request);
            qeJobSystem::HJob batch = qeFontGen::GenerateGlyph(generator, sans, qeFont::CodePointToGlyphIndex(sans, 'g'), 0, 0);
            ASSERT_NE(qeJobSystem::INVALID_JOB, batch);
            ASSERT_EQ(1u, generator->m_Jobs.Size());
            EXPECT_EQ(c.m_Padding, generator->m_Jobs[0].m_Padding) << c.m_Mode;
            // The font map reads the glyphs' field over the padding they are made with.
            qeRender::FontMapParams params;
            qeRender::InitFontMapParams(&params);
            ComputeDynamicFontMapParams(font->m_Description, sans, &params);
            EXPECT_EQ(c.m_Padding, params.m_SdfSpread) << c.m_Mode;
            EXPECT_EQ(2.0f, generator->m_Jobs[0].m_OutlineWidth);
            EXPECT_EQ(4.0f, generator->m_Jobs[0].m_ShadowBlur);
            EXPECT_EQ(191u, generator->m_Jobs[0].m_EdgeValue);
            AddGlyphRequest(font, request, batch);
            Release(font);   // cancels the request before its job ran
            qeJobSystem::Update(m_Jobs, 1000);
        }
    }

    TEST_F(QueuedFontTest, PrewarmMakesOneJobPerDistinctUncachedGlyph)
    {
        FontResource* font = Load(SDF_FONT);
        ASSERT_NE(nullptr, font);
        Outcome first, second;
        ASSERT_EQ(0, PrewarmFontText(font, std::string(1000, 'a').c_str(), Record, &first));
        ASSERT_EQ(1u, font->m_Requests.Size());
        EXPECT_EQ(1u, GetGlyphRequestGenerator(font->m_Requests[0])->m_Jobs.Size());
        ASSERT_TRUE(Settled(font));
        EXPECT_EQ(1, first.m_Calls);
        EXPECT_TRUE(first.m_Success);
        EXPECT_EQ("", first.m_Error);

        // All cached: a batch without children still reports.
        ASSERT_EQ(0, PrewarmFontText(font, "aaa", Record, &second));
        EXPECT_EQ(0u, GetGlyphRequestGenerator(font->m_Requests[0])->m_Jobs.Size());
        ASSERT_TRUE(Settled(font));
        EXPECT_EQ(1, second.m_Calls);
        EXPECT_TRUE(second.m_Success);
        EXPECT_EQ("", second.m_Error);

        // "ab a" : a cached, b new, the space has no outline but is a glyph of its own.
        ASSERT_EQ(0, PrewarmFontText(font, "ab a", 0, 0));
        EXPECT_EQ(2u, GetGlyphRequestGenerator(font->m_Requests[0])->m_Jobs.Size());
        ASSERT_TRUE(Settled(font));
        Release(font);
    }

    // Any number of prewarms may wait in one frame: their list grows by
    // doubling (its storage moves a dozen times, not once every other
    // request), and each completion takes its own request out of the list
    // wherever the earlier removals left it.
    TEST_F(QueuedFontTest, ManyRequestsOfOneFrameComeAndGo)
    {
        FontResource* font = Load(SDF_FONT);
        ASSERT_NE(nullptr, font);
        ASSERT_EQ(0, PrewarmFontText(font, "ab", 0, 0));
        ASSERT_TRUE(Settled(font));   // cached: the requests below make no glyph jobs
        const uint32_t count = 4000;
        Outcome outcome;
        uint32_t moves = 0;
        GlyphRequest** storage = font->m_Requests.Begin();
        for (uint32_t i = 0; i < count; ++i)
        {
            ASSERT_EQ(0, PrewarmFontText(font, "ab", Record, &outcome));
            moves += font->m_Requests.Begin() != storage;
            storage = font->m_Requests.Begin();
        }
        EXPECT_EQ(count, font->m_Requests.Size());
        EXPECT_LE(moves, 16u);
        ASSERT_TRUE(Settled(font));
        EXPECT_EQ((int)count, outcome.m_Calls);
        EXPECT_TRUE(outcome.m_Success);
        Release(font);
    }

    TEST_F(DynamicFontTest, BitmapDescriptionsGenerateNothing)
    {
        FontResource* font = Load(SDF_FONT);
        ASSERT_NE(nullptr, font);
        // A reload may turn the description into a bitmap one.
        WriteFont("f.fontc", "material: \"/font.materialc\" font: \"/sans.ttf\" size: 24");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/f.fontc", 0));
        qeTest::LogCapture log;
        Outcome outcome;
        EXPECT_EQ(-1, PrewarmFontText(font, "abc", Record, &outcome));
        EXPECT_TRUE(log.Contains("ERROR:GAMESYS: Only SDF fonts are supported"));
        EXPECT_EQ(0u, font->m_Requests.Size());
        EXPECT_EQ(0, outcome.m_Calls + outcome.m_Cancels);
        qeFont::Glyph* glyph = 0;
        EXPECT_EQ(2u, qeRender::GetFontMapGlyphByCodePoint(GetFontResourceFontMap(font), font->m_DefaultFontFile->m_Font, 'x', &glyph));
        Release(font);
    }

    TEST_F(DynamicFontTest, PrewarmIsRefusedForGlyphBanksAndWhileCancelling)
    {
        WriteBank("bank.glyph_bankc", "glyphs { character: 65 width: 2 } glyph_channels: 1");
        FontResource* bank = Load("material: \"/font.materialc\" glyph_bank: \"/bank.glyph_bankc\"");
        ASSERT_NE(nullptr, bank);
        EXPECT_EQ(qeResource::RESULT_NOT_SUPPORTED, PrewarmFontText(bank, "A", 0, 0));
        Release(bank);

        FontResource* font = Load(SDF_FONT);
        ASSERT_NE(nullptr, font);
        font->m_PrewarmFlags |= FONT_PREWARM_CANCELLING;
        EXPECT_EQ(qeResource::RESULT_INVAL, PrewarmFontText(font, "A", 0, 0));
        qeFont::Glyph glyph = {};
        EXPECT_EQ(2, RequestGlyph(font, GetFontResourceFontMap(font), font->m_DefaultFontFile->m_Font, 5, &glyph));
        font->m_PrewarmFlags &= ~FONT_PREWARM_CANCELLING;
        Release(font);
    }

    TEST_F(DynamicFontTest, AGlyphDrawnFirstIsAPlaceholderUntilItsJobCompletes)
    {
        FontResource* font = Load(SDF_FONT);
        ASSERT_NE(nullptr, font);
        qeRender::HFontMap map = GetFontResourceFontMap(font);
        qeFont::HFont sans = font->m_DefaultFontFile->m_Font;
        qeFont::Glyph* glyph = 0;
        ASSERT_EQ(0u, qeRender::GetFontMapGlyphByCodePoint(map, sans, 'Q', &glyph));
        EXPECT_EQ(nullptr, glyph->m_Bitmap);
        EXPECT_EQ(qeFont::CodePointToGlyphIndex(sans, 'Q'), glyph->m_GlyphIndex);
        EXPECT_EQ(1u, font->m_Requests.Size());
        ASSERT_EQ(0u, qeRender::GetFontMapGlyphByCodePoint(map, sans, 'Q', &glyph));
        EXPECT_EQ(1u, font->m_Requests.Size()) << "the placeholder stands until the glyph arrives: no second job";
        ASSERT_TRUE(Settled(font));
        ASSERT_EQ(0u, qeRender::GetFontMapGlyphByCodePoint(map, sans, 'Q', &glyph));
        EXPECT_NE(nullptr, glyph->m_Bitmap);
        EXPECT_GT(glyph->m_BitmapWidth, 0u);
        qeResource::ResourceDescriptor* d = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::GetDescriptor(m_Factory, "/f.fontc", &d));
        EXPECT_EQ(qeRender::GetFontMapMemorySize(map) + 352, d->m_ResourceSize);
        Release(font);
    }

    // A frame whose text needs more cells than a fixed cache has: the warning
    // names the first glyph left out by its code point, for glyphs generated
    // from their index alone as for those of a bank, and the font by its path
    // without recorded hash texts (as on the release engine), loaded and
    // after a replacement of its bytes.
    TEST_F(DynamicFontTest, AFullCacheNamesTheGlyphLeftOutByItsCodePoint)
    {
        qeHashEnableReverseHash(false);
        // 'A', 'B' and 'C' of 2 x 2 pixels in a cache of two cells.
        WriteBank("abc.glyph_bankc",
                  "glyphs { character: 65 width: 2 advance: 3 ascent: 2 glyph_data_offset: 0 glyph_data_size: 5 }\n"
                  "glyphs { character: 66 width: 2 advance: 3 ascent: 2 glyph_data_offset: 5 glyph_data_size: 5 }\n"
                  "glyphs { character: 67 width: 2 advance: 3 ascent: 2 glyph_data_offset: 10 glyph_data_size: 5 }\n"
                  "glyph_channels: 1 max_ascent: 2 max_descent: 1 cache_width: 16 cache_height: 8\n"
                  "cache_cell_width: 8 cache_cell_height: 8 cache_cell_max_ascent: 4\n"
                  "glyph_data: \"\\000\\001\\001\\001\\001\\000\\002\\002\\002\\002\\000\\003\\003\\003\\003\"\n");
        struct Case
        {
            std::string m_Font;
            const char* m_Text;   // distinct characters, more than the cache has cells
        } cases[] = {
            {"material: \"/font.materialc\" glyph_bank: \"/abc.glyph_bankc\" size: 16", "ABC"},
            {std::string(SDF_FONT) + " cache_width: 64 cache_height: 64", "abcdefghijklmnopqrstuvwxyz"},
        };
        qeRender::Material material{};
        for (const Case& c : cases)
        {
            FontResource* font = Load(c.m_Font);
            ASSERT_NE(nullptr, font);
            for (const char* when : {"loaded", "replaced"})
            {
                if (strcmp(when, "replaced") == 0)
                {
                    std::string bytes = qeTest::ReadFile(m_Dir / "f.fontc");
                    ASSERT_EQ(qeResource::RESULT_OK,
                              qeResource::SetResource(m_Factory, qeHashString64("/f.fontc"), bytes.data(), (uint32_t)bytes.size()));
                }
                if (font->m_Dynamic)
                {
                    ASSERT_EQ(0, PrewarmFontText(font, c.m_Text, 0, 0));
                    ASSERT_TRUE(Settled(font));
                }
                qeRender::HFontMap map = GetFontResourceFontMap(font);
                uint32_t cells = map->m_CellCount;
                ASSERT_LT(cells, strlen(c.m_Text)) << c.m_Font;
                char left_out = c.m_Text[cells];

                qeRender::DrawTextParams params;
                params.m_Text = c.m_Text;
                qeRender::DrawText(m_Render, map, &material, 0, params);
                qeRender::ResetRenderList(m_Render);
                qeRender::FlushTexts(m_Render, 1);
                uint32_t entry = 0;
                qeRender::DispatchParams batch = {m_Render, m_Render, qeRender::RENDER_LIST_OPERATION_BATCH,
                                                  m_Render->m_RenderList.Begin(), &entry, &entry + 1};
                qeTest::LogCapture log;
                qeRender::TextRenderDispatch(batch);
                qeRender::ClearRenderObjects(m_Render);   // the frame's text passes end
                std::vector<std::string> lines = log.Take();
                ASSERT_EQ(1u, lines.size()) << c.m_Font << ", " << when;
                char expected[32];
                snprintf(expected, sizeof(expected), "the first ('%c' %u / ", left_out, (unsigned)left_out);
                EXPECT_NE(std::string::npos, lines[0].find("is filled in a single frame")) << lines[0];
                EXPECT_NE(std::string::npos, lines[0].find(expected)) << lines[0];
                EXPECT_NE(std::string::npos, lines[0].find("Consider increasing the cache for /f.fontc\n")) << when << ": " << lines[0];
            }
            Release(font);
        }
    }

    TEST_F(DynamicFontTest, FontFilesJoinAndLeaveTheCollection)
    {
        FontResource* font = Load(SDF_FONT);
        ASSERT_NE(nullptr, font);
        const int32_t loaded = GetFontResourceVersion(font);
        qeFont::FontCollection* collection = GetFontResourceCollection(font);
        const uint64_t sans = qeHashString64("/sans.ttf"), mono = qeHashString64("/mono.ttf"), serif = qeHashString64("/serif.otf");
        EXPECT_EQ(sans, GetFontPathHash(font, qeFont::GetFont(collection, 0)));
        {
            qeTest::LogCapture log;
            EXPECT_EQ(-1, AddFontByPath(m_Factory, font, "/sans.ttf"));
            EXPECT_TRUE(log.Contains("The default font is already added to the font collection: '/sans.ttf'"));
        }
        EXPECT_EQ(0, AddFontByPath(m_Factory, font, "/mono.ttf"));
        const int32_t added = GetFontResourceVersion(font);
        EXPECT_GT(added, loaded);
        {
            qeTest::LogCapture log;
            EXPECT_EQ(-1, AddFontByHash(m_Factory, font, mono));
            EXPECT_TRUE(log.Contains("The font is already added to the font collection: '/mono.ttf'"));
        }
        EXPECT_EQ(added, GetFontResourceVersion(font));
        EXPECT_EQ(0, AddFontByPath(m_Factory, font, "/serif.otf")) << "the second extension is tried";
        EXPECT_EQ(3u, qeFont::GetFontCount(collection));
        EXPECT_EQ(serif, GetFontPathHash(font, qeFont::GetFont(collection, 2)));
        {
            qeTest::LogCapture log;
            EXPECT_EQ(qeResource::RESULT_RESOURCE_NOT_FOUND, AddFontByPath(m_Factory, font, "/none.ttf"));
            EXPECT_TRUE(log.Contains("Failed to get font '/none.ttf': -3"));
        }
        {
            qeTest::LogCapture log;
            EXPECT_EQ(-1, RemoveFontByHash(m_Factory, font, sans));
            EXPECT_TRUE(log.Contains("You cannot remove the default font from the font collection: '/sans.ttf'"));
        }
        EXPECT_EQ(qeResource::RESULT_RESOURCE_NOT_FOUND, RemoveFontByHash(m_Factory, font, qeHashString64("/none.ttf")));
        int32_t version = GetFontResourceVersion(font);
        EXPECT_EQ(0, RemoveFontByHash(m_Factory, font, mono));
        EXPECT_GT(GetFontResourceVersion(font), version);
        EXPECT_EQ(2u, qeFont::GetFontCount(collection));
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, mono));

        WriteBank("bank.glyph_bankc", "glyph_channels: 1");
        WriteFont("bank.fontc", "material: \"/font.materialc\" glyph_bank: \"/bank.glyph_bankc\"");
        FontResource* bank;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/bank.fontc", &bank));
        {
            qeTest::LogCapture log;
            EXPECT_EQ(qeResource::RESULT_NOT_SUPPORTED, AddFontByPath(m_Factory, bank, "/mono.ttf"));
            EXPECT_TRUE(log.Contains("Cannot only add font to a dynamic font collection!"));
        }
        EXPECT_EQ(0u, GetFontPathHash(bank, qeFont::GetFont(GetFontResourceCollection(bank), 0)));
        Release(bank);
        Release(font);
    }

    // A font file reloaded while glyph jobs read it: the collection takes
    // the new font, the text lays out again, and the old font stays alive
    // until the jobs that use it are done.
    TEST_F(DynamicFontTest, FontFileReloadWhileGlyphJobsRun)
    {
        FontResource* font = Load(SDF_FONT);
        ASSERT_NE(nullptr, font);
        const int32_t loaded = GetFontResourceVersion(font);
        FontFileResource* file = font->m_DefaultFontFile;
        qeRender::HFontMap map = GetFontResourceFontMap(font);
        qeFont::Glyph* glyph = 0;
        ASSERT_EQ(0u, qeRender::GetFontMapGlyphByCodePoint(map, file->m_Font, 'W', &glyph));
        ASSERT_TRUE(Settled(font));
        qeFont::HFont old_font = file->m_Font;
        ASSERT_TRUE(qeRender::HasFontMapGlyph(map, old_font, qeFont::CodePointToGlyphIndex(old_font, 'W')));

        std::string text;
        for (uint32_t c = 0x21; c < 0x7F; ++c)
            text += (char)c;
        Outcome outcome;
        ASSERT_EQ(0, PrewarmFontText(font, text.c_str(), Record, &outcome));
        qeTest::WriteFile(m_Dir / "sans.ttf", ReadBinary(DEJAVU_SERIF));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/sans.ttf", 0));
        EXPECT_EQ(file->m_Font, qeFont::GetFont(GetFontResourceCollection(font), 0));
        EXPECT_GT(GetFontResourceVersion(font), loaded);
        EXPECT_FALSE(qeRender::HasFontMapGlyph(map, file->m_Font, qeFont::CodePointToGlyphIndex(old_font, 'W')))
            << "the old font's glyphs share the new font's keys and must go";
        EXPECT_EQ(1u, file->m_RetiredFonts.Size()) << "the running request still reads the old font";
        ASSERT_TRUE(Settled(font));
        EXPECT_EQ(1, outcome.m_Calls);
        EXPECT_EQ(0u, file->m_RetiredFonts.Size());
        Release(font);
    }

    // A glyph made on the worker stays in its job's slot until the job's
    // completion hands it to the font map; a request cancelled or deleted
    // before that frees it through the font it was made from. When the font
    // file was reloaded meanwhile, that font is a retired one, which the
    // request's use of the file keeps alive: the glyph must go before the
    // use does.
    TEST_F(QueuedFontTest, AFinishedGlyphOfARetiredFontGoesBeforeItsFont)
    {
        const std::string serif = ReadBinary(DEJAVU_SERIF), sans = ReadBinary(DEJAVU_SANS);
        for (bool cancelled : {true, false})
        {
            FontResource* font = Load(SDF_FONT);
            ASSERT_NE(nullptr, font);
            FontFileResource* file = font->m_DefaultFontFile;
            qeFont::HFont made_from = file->m_Font;
            uint32_t index = qeFont::CodePointToGlyphIndex(made_from, 'g');
            GlyphRequest* request = NewGlyphRequest(font, 1, 0, 0);
            qeFontGen::GlyphGenerator* generator = GetGlyphRequestGenerator(request);
            if (cancelled)
            {
                qeJobSystem::HJob batch = qeFontGen::GenerateGlyph(generator, made_from, index, 0, 0);
                ASSERT_NE(qeJobSystem::INVALID_JOB, batch);
                AddGlyphRequest(font, request, batch);
            }
            // What the worker leaves in the slot of a job whose completion has not run.
            qeFontGen::GlyphJob* slot = &generator->m_Jobs[0];
            slot->m_Font = made_from;
            slot->m_GlyphIndex = index;
            slot->m_Glyph = new qeFont::Glyph();
            qeFont::SdfGlyphOptions options;
            qeFont::InitGlyphGenOptions(&options);
            options.m_Scale = qeFont::GetScaleFromSize(made_from, 24.0f);
            ASSERT_EQ(0u, qeFont::GenerateSdfGlyph(made_from, index, &options, slot->m_Glyph));
            ASSERT_NE(nullptr, slot->m_Glyph->m_Bitmap);

            qeTest::WriteFile(m_Dir / "sans.ttf", serif);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/sans.ttf", 0));
            ASSERT_EQ(1u, file->m_RetiredFonts.Size());
            ASSERT_EQ(made_from, file->m_RetiredFonts[0]);

            if (cancelled)
            {
                Release(font);   // cancels the request, then lets the file go
            }
            else
            {
                DeleteGlyphRequest(request);
                EXPECT_EQ(0u, file->m_RetiredFonts.Size()) << "the last use of the file let the retired font go";
                Release(font);
            }
            qeJobSystem::Update(m_Jobs, 1000);
            qeTest::WriteFile(m_Dir / "sans.ttf", sans);
        }
    }

    // A label's text is queued with its layout, which points at the font
    // map's collection and at the fonts it was laid out with, and is drawn
    // when the render script's commands run: a replacement made before
    // that (from the render script's update) must leave all of them to the
    // frame's draw. Each case draws one queued text across a replacement.
    TEST_F(DynamicFontTest, TextsQueuedForTheFrameOutliveWhatAReplacementTakesOut)
    {
        WriteBank("one.glyph_bankc", "glyphs { character: 65 width: 2 advance: 3 ascent: 2 glyph_data_offset: 0 glyph_data_size: 5 }\n"
                                     "glyph_channels: 1 max_ascent: 2 max_descent: 1 cache_width: 16 cache_height: 16\n"
                                     "cache_cell_width: 8 cache_cell_height: 8 cache_cell_max_ascent: 4\n"
                                     "glyph_data: \"\\000\\001\\001\\001\\001\"\n");
        WriteBank("two.glyph_bankc", "glyph_channels: 1 cache_width: 16 cache_height: 16\n");
        const std::string bank = "material: \"/font.materialc\" glyph_bank: \"/one.glyph_bankc\" size: 16";
        const std::string serif = ReadBinary(DEJAVU_SERIF);
        struct Case
        {
            const char* m_Name;
            std::string m_Font;         // the description loaded
            const char* m_Text;
            const char* m_Replaced;     // the file replaced: a font file, or the description
            std::string m_Bytes;        // its new bytes, or its new description
            bool        m_RequestEnds;  // a glyph request runs across the replacement and ends before the draw
        } cases[] = {
            {"the font file replaced", SDF_FONT, "abc", "sans.ttf", serif, false},
            {"the font file replaced while a glyph request runs", SDF_FONT, "abc", "sans.ttf", serif, true},
            {"the description replaced", SDF_FONT, "abc", "f.fontc", std::string(SDF_FONT) + " outline_width: 1", false},
            {"the description replaced by one of another font file", SDF_FONT, "abc", "f.fontc",
             "material: \"/font.materialc\" font: \"/mono.ttf\" size: 24 output_format: TYPE_DISTANCE_FIELD", false},
            {"the description replaced by one of another glyph bank", bank, "AAA", "f.fontc",
             "material: \"/font.materialc\" glyph_bank: \"/two.glyph_bankc\" size: 16", false},
        };
        qeRender::Material material{};
        for (const Case& c : cases)
        {
            qeTest::WriteFile(m_Dir / "sans.ttf", ReadBinary(DEJAVU_SANS));
            FontResource* font = Load(c.m_Font);
            ASSERT_NE(nullptr, font) << c.m_Name;
            if (font->m_Dynamic)
            {
                ASSERT_EQ(0, PrewarmFontText(font, c.m_Text, 0, 0));
                ASSERT_TRUE(Settled(font));
            }
            qeRender::ResetRenderList(m_Render);   // the frame's draw starts
            qeGameSystem::FontMapTextSettings settings;
            qeFont::TextLayout* layout = NewFontMapTextLayout(GetFontResourceFontMap(font), c.m_Text, settings);
            ASSERT_NE(nullptr, layout) << c.m_Name;
            qeRender::DrawTextParams params;
            params.m_Layout = layout;
            qeRender::DrawText(m_Render, GetFontResourceFontMap(font), &material, 0, params);
            qeFont::ReleaseTextLayout(layout);

            if (c.m_RequestEnds)
            {
                ASSERT_EQ(0, PrewarmFontText(font, "0123456789", 0, 0));
            }
            std::string path = std::string("/") + c.m_Replaced;
            if (path.find(".fontc") != std::string::npos)
                WriteFont(c.m_Replaced, c.m_Bytes);
            else
                qeTest::WriteFile(m_Dir / c.m_Replaced, c.m_Bytes);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, path.c_str(), 0)) << c.m_Name;
            if (c.m_RequestEnds)
            {
                ASSERT_TRUE(Settled(font));
            }

            // The render script's commands run: the queued text is drawn.
            qeRender::FlushTexts(m_Render, 1);
            uint32_t entry = 0;
            qeRender::DispatchParams batch = {m_Render, m_Render, qeRender::RENDER_LIST_OPERATION_BATCH,
                                              m_Render->m_RenderList.Begin(), &entry, &entry + 1};
            qeRender::TextRenderDispatch(batch);
            qeRender::ClearRenderObjects(m_Render);
            ASSERT_TRUE(Settled(font)) << c.m_Name;
            Release(font);
        }
    }

    // Glyph jobs started before their font file was replaced finish with
    // the old font, whose glyph numbers are not the new font's: their
    // glyphs are dropped, not cached under the new font's keys.
    TEST_F(QueuedFontTest, GlyphsOfAReplacedFontAreNotCachedForTheNewOne)
    {
        FontResource* font = Load(SDF_FONT);
        ASSERT_NE(nullptr, font);
        FontFileResource* file = font->m_DefaultFontFile;
        qeFont::HFont sans = file->m_Font;
        uint32_t indices[3];
        for (uint32_t i = 0; i < 3; ++i)
            indices[i] = qeFont::CodePointToGlyphIndex(sans, "xyz"[i]);
        Outcome outcome;
        ASSERT_EQ(0, PrewarmFontText(font, "xyz", Record, &outcome));
        qeTest::WriteFile(m_Dir / "sans.ttf", ReadBinary(DEJAVU_SERIF));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/sans.ttf", 0));
        ASSERT_TRUE(Settled(font));
        EXPECT_EQ(1, outcome.m_Calls);
        qeRender::HFontMap map = GetFontResourceFontMap(font);
        for (uint32_t index : indices)
            EXPECT_FALSE(qeRender::HasFontMapGlyph(map, file->m_Font, index)) << "a glyph of the old font, index " << index;
        Release(font);
    }

    TEST_F(DynamicFontTest, ReleasingWhileGlyphJobsRunCallsNoCallback)
    {
        FontResource* font = Load(SDF_FONT);
        ASSERT_NE(nullptr, font);
        std::string text;
        for (uint32_t c = 0x21; c < 0x7F; ++c)
            text += (char)c;
        Outcome outcome;
        ASSERT_EQ(0, PrewarmFontText(font, text.c_str(), Record, &outcome));
        Release(font);
        qeJobSystem::Update(m_Jobs, 10000);
        EXPECT_EQ(0, outcome.m_Calls);
        EXPECT_EQ(1, outcome.m_Cancels) << "the owner is told once, to release what it gave";
    }
}
