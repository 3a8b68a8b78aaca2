// Glyph banks ("glyph_bankc"), font files ("ttf", "otf") and font
// descriptions ("fontc") loaded, reloaded and released through a resource
// factory, from files made from protobuf text while the test runs.
#include "test_font_resources.h"

#include <font_ydf.h>

#include <qesdk/ydf/ydf.h>

#include "../gamesys/resources/res_font_private.h"
#include "render/font/font_map_private.h"

namespace qeFontResourceTest
{
    // A bank with 'A' (2 x 2 pixels of `fill`) and a space without bitmap.
    std::string BankText(int fill)
    {
        // `fill` is one pixel byte, 0 to 255, printed as exactly three octal digits: 9 gives \011
        // and 200 gives \310. The text holds the escapes, not the bytes, so the protobuf text
        // parser turns them into a five-byte blob: a zero header byte and the four pixels of 'A'.
        // That is why glyph_data_size is 5 for a 2 x 2 bitmap. The space names no data size, which
        // leaves it at 0 and so without a bitmap.
        char text[512];
        snprintf(text, sizeof(text),
                 "glyphs { character: 32 width: 1 advance: 3 }\n"
                 "glyphs { character: 65 width: 2 advance: 3 ascent: 2 descent: 0 glyph_data_offset: 0 glyph_data_size: 5 }\n"
                 "glyph_channels: 1 max_ascent: 2 max_descent: 1 cache_width: 64 cache_height: 64\n"
                 "cache_cell_width: 8 cache_cell_height: 8 cache_cell_max_ascent: 4\n"
                 "glyph_data: \"\\000\\%03o\\%03o\\%03o\\%03o\"\n",
                 fill, fill, fill, fill);
        return text;
    }

    // Kept as a flat run of fields so that a test can append more of them. It names no
    // output_format, which a font over a glyph bank loads without.
    const char* BANK_FONT = "material: \"/font.materialc\" glyph_bank: \"/bank.glyph_bankc\" size: 16";

    // Calls the "fontc" callbacks as the factory would, so a test can see
    // each post-create result.
    class FontResourceTest : public FontResourceFixture
    {
    protected:
        // Backs the m_Buffer pointer of CreateDirectly. As a member it outlives that call; the
        // next CreateDirectly replaces the bytes, so an earlier buffer pointer is no longer good
        // after it.
        std::string m_Bytes;

        // Reads the file itself and fills in the create parameters, then returns what
        // ResFontCreate returns. The caller zeroes the descriptor first, passes it on to
        // PostParams, and ends with DestroyDirectly, since the descriptor is the test's own and
        // did not come through Get.
        qeResource::Result CreateDirectly(const char* path, qeResource::ResourceDescriptor* descriptor)
        {
            // `path` starts with a slash, so it is appended straight to the directory, while the
            // same string serves as the resource name.
            m_Bytes = qeTest::ReadFile(m_Dir.m_Path + path);
            descriptor->m_NameHash = qeHashString64(path);
            qeResource::CreateParams create = {};
            create.m_Factory = m_Factory;
            create.m_Context = m_Render;
            create.m_Filename = path;
            create.m_Buffer = m_Bytes.data();
            create.m_BufferSize = (uint32_t)m_Bytes.size();
            create.m_Resource = descriptor;
            return ResFontCreate(&create);
        }

        // The returned parameters can be passed to ResFontPostCreate again and again, which is how
        // a test polls a pending font. They hold plain pointers, so `path` and `descriptor` must
        // outlive them.
        qeResource::PostCreateParams PostParams(const char* path, qeResource::ResourceDescriptor* descriptor)
        {
            qeResource::PostCreateParams post = {};
            post.m_Factory = m_Factory;
            post.m_Filename = path;
            post.m_Resource = descriptor;
            return post;
        }

        // Counterpart of CreateDirectly: Release is for resources obtained with Get, so a font
        // made by hand has to be destroyed through its callback.
        void DestroyDirectly(qeResource::ResourceDescriptor* descriptor)
        {
            qeResource::DestroyParams destroy = {};
            destroy.m_Factory = m_Factory;
            destroy.m_Resource = descriptor;
            EXPECT_EQ(qeResource::RESULT_OK, ResFontDestroy(&destroy));
        }

        // "/bank.fontc" over "/bank.glyph_bankc" (BankText(9)), its font map
        // holding the bank's 'A' (*a); null when either fails to load.
        FontResource* LoadBankFont(qeFont::Glyph** a)
        {
            // The bank goes to disk before the font is requested, because loading "/bank.fontc"
            // loads the bank it names.
            WriteBank("bank.glyph_bankc", BankText(9));
            WriteFont("bank.fontc", BANK_FONT);
            FontResource* font = 0;
            // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a function
            // returning a pointer can't do. Callers therefore check the glyph with an ASSERT of
            // their own.
            EXPECT_EQ(qeResource::RESULT_OK, Get("/bank.fontc", &font));
            if (font)
            {
                // The lookup goes through the font map, so the map now keeps the glyph. The reload
                // tests depend on that: they need something cached from the old bank.
                EXPECT_EQ(0u, qeRender::GetFontMapGlyphByCodePoint(GetFontResourceFontMap(font), font->m_GlyphBank->m_Font, 'A', a));
            }
            return font;
        }
    };

    // ------------------------------------------------------------------ glyph banks

    TEST(GlyphBankData, RangesOfGlyphDataAreCheckedAgainstTheBlob)
    {
        // The first byte differs from the others, so the flags check below can tell the header
        // byte at the glyph's offset from pixel data.
        uint8_t blob[4] = {7, 1, 2, 3};
        qeGameSystemYDF::Glyph glyph = {};
        qeGameSystemYDF::GlyphBank bank = {};
        // The bank is put together by hand around one local glyph. It points at `glyph`, so each
        // change the loop makes there is what GlyphBankGetGlyphData sees next.
        bank.m_Glyphs.m_Elements = &glyph;
        bank.m_Glyphs.m_Count = 1;
        bank.m_GlyphData.m_Data = blob;
        bank.m_GlyphData.m_Count = sizeof(blob);
        struct Case
        {
            // m_BitmapSize is the size without the header byte, so a stored size of 4 gives 3.
            // m_HasBitmap is separate because a glyph with the header alone has a data pointer but
            // 0 bytes behind it. In the last row offset + size wraps to 1, which a plain
            // comparison of the sum with the blob's 4 bytes would accept.
            uint64_t m_Offset, m_Size;
            bool     m_Ok;
            uint32_t m_BitmapSize;
            bool     m_HasBitmap;
        } cases[] = {
            {0, 0, true, 0, false},       // metrics only
            {99, 0, true, 0, false},      // size 0 passes whatever its offset
            {0, 1, true, 0, true},        // the header byte alone: a bitmap of size 0
            {0, 4, true, 3, true},        // the whole blob
            {4, 1, false, 0, false},      // offset at the end
            {5, 0, true, 0, false},
            {1, 4, false, 0, false},      // runs past the end
            {~0ull, 2, false, 0, false},  // wraps around
        };
        for (const Case& c : cases)
        {
            glyph.m_Character = 65;
            glyph.m_GlyphDataOffset = c.m_Offset;
            glyph.m_GlyphDataSize = c.m_Size;
            glyph.m_Ascent = 5;
            qeFont::GlyphBankGlyphInfo info = {};
            // A marker unlike the glyph's own 65, so that a record written before the range check
            // would show in a refused row.
            info.m_CodePoint = 1234;
            EXPECT_EQ(c.m_Ok, GlyphBankGetGlyphData(&bank, 0, &info)) << c.m_Offset << " " << c.m_Size;
            if (!c.m_Ok)
            {
                EXPECT_EQ(1234u, info.m_CodePoint) << "a refused glyph leaves the record untouched";
                continue;
            }
            EXPECT_EQ(65u, info.m_CodePoint);
            EXPECT_EQ(5.0f, info.m_Ascent);
            EXPECT_EQ(c.m_HasBitmap, info.m_Data != nullptr);
            EXPECT_EQ(c.m_BitmapSize, info.m_DataSize);
            if (c.m_HasBitmap)
            {
                // The pixels start one byte after the offset; the byte at the offset itself is
                // handed out as the flags. For the row {0, 1} this is blob + 1 with a size of 0.
                EXPECT_EQ(blob + c.m_Offset + 1, info.m_Data);
                EXPECT_EQ(blob[c.m_Offset], info.m_DataFlags);
            }
        }
    }

    TEST_F(FontResourceTest, EmptyBankLoadsWithNoGlyphs)
    {
        WriteBank("empty.glyph_bankc", "");
        GlyphBankResource* bank;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/empty.glyph_bankc", &bank));
        EXPECT_EQ(qeFont::FONT_TYPE_GLYPHBANK, qeFont::GetType(GetGlyphBankFont(bank)));
        EXPECT_STREQ("/empty.glyph_bankc", qeFont::GetPath(GetGlyphBankFont(bank)));
        // With no glyphs and no blob the reported size is that of the message struct alone; the
        // next test adds the glyph records and the data to it.
        EXPECT_EQ(sizeof(qeGameSystemYDF::GlyphBank), bank->m_Params.m_ResourceSize);
        // A code point the bank doesn't have maps to glyph index 0.
        EXPECT_EQ(0u, qeFont::CodePointToGlyphIndex(GetGlyphBankFont(bank), 'A'));
        Release(bank);
    }

    TEST_F(FontResourceTest, BankGlyphsServeMetricsAndBitmaps)
    {
        WriteBank("bank.glyph_bankc", BankText(9));
        GlyphBankResource* bank;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/bank.glyph_bankc", &bank));
        qeFont::HFont font = GetGlyphBankFont(bank);
        // One struct, two glyph records (space and 'A') and the five blob bytes: the size has to
        // count the arrays the struct points at as well.
        EXPECT_EQ(sizeof(qeGameSystemYDF::GlyphBank) + 2 * sizeof(qeGameSystemYDF::Glyph) + 5, bank->m_Params.m_ResourceSize);
        qeFont::GlyphOptions options = {1.0f, 1, 0.0f, 0};
        qeFont::Glyph space = {}, a = {};
        ASSERT_EQ(0u, qeFont::GetGlyph(font, ' ', &options, &space));
        // A glyph without a bitmap is still a success: the space returns 0 and its advance, and
        // only the bitmap pointer is null.
        EXPECT_EQ(nullptr, space.m_Bitmap);
        EXPECT_EQ(3.0f, space.m_Advance);
        ASSERT_EQ(0u, qeFont::GetGlyph(font, 'A', &options, &a));
        ASSERT_NE(nullptr, a.m_Bitmap);
        // Four pixels, as the header byte is not part of the bitmap; the first of them is the fill
        // value and not the zero header.
        EXPECT_EQ(4u, a.m_DataSize);
        EXPECT_EQ(9, a.m_Bitmap[0]);
        Release(bank);
    }

    TEST_F(FontResourceTest, CorruptBankFailsAndACorruptReloadKeepsTheOldGlyphs)
    {
        // Each of these bytes has its high bit set, which in protobuf's varint coding says that
        // another byte follows, so the first field tag never ends and the parse fails.
        qeTest::WriteFile(m_Dir / "bad.glyph_bankc", "\xff\xff\xff");
        GlyphBankResource* bank;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Get("/bad.glyph_bankc", &bank));

        WriteBank("bank.glyph_bankc", BankText(9));
        // The font is loaded first so that the bank is in use when its file goes bad, and the old
        // data can be read back through the font afterwards.
        WriteFont("bank.fontc", BANK_FONT);
        FontResource* font;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/bank.fontc", &font));
        qeTest::WriteFile(m_Dir / "bank.glyph_bankc", "\xff\xff\xff");
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::ReloadResource(m_Factory, "/bank.glyph_bankc", 0));
        qeFont::Glyph* glyph = 0;
        qeFont::HFont bank_font = font->m_GlyphBank->m_Font;
        // This is the first lookup of 'A' in this test, so the bitmap comes from the bank as it
        // stands after the failed reload and not from a glyph the map had cached before.
        ASSERT_EQ(0u, qeRender::GetFontMapGlyphByCodePoint(GetFontResourceFontMap(font), bank_font, 'A', &glyph));
        EXPECT_EQ(9, glyph->m_Bitmap[0]);
        Release(font);
    }

    // Glyphs a font map cached from a bank point into its blob: a reload must
    // not leave them behind, or the next upload (after a cache growth, say)
    // reads the freed blob.
    TEST_F(FontResourceTest, BankReloadDropsCachedGlyphsOfTheOldData)
    {
        qeFont::Glyph* glyph = 0;
        FontResource* font = LoadBankFont(&glyph);
        ASSERT_NE(nullptr, glyph);
        qeRender::HFontMap map = GetFontResourceFontMap(font);
        qeFont::HFont bank_font = font->m_GlyphBank->m_Font;
        // The key is made from the bank's font handle and the glyph index. The same key is used on
        // both sides of the reload, so a cell left over from the old data would be found under it.
        uint64_t key = qeRender::GetGlyphCacheKey(bank_font, glyph->m_GlyphIndex);
        // Puts the old glyph in a cell, giving the reload both a cached glyph and a used cell to
        // drop.
        ASSERT_NE(nullptr, qeRender::AcquireGlyphCacheCell(map, 1, key, glyph, 0));

        WriteBank("bank.glyph_bankc", BankText(200));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/bank.glyph_bankc", 0));
        EXPECT_FALSE(qeRender::IsGlyphCached(map, key)) << "the cell of the old glyph is free again";
        // The glyph is looked up again instead of reusing the pointer, since the reload drops the
        // glyphs the map held.
        ASSERT_EQ(0u, qeRender::GetFontMapGlyphByCodePoint(map, bank_font, 'A', &glyph));
        ASSERT_NE(nullptr, qeRender::AcquireGlyphCacheCell(map, 2, key, glyph, 0));
        // Both banks give 'A' the same index and size, so the fill value is what tells new data
        // (200) from old (9).
        EXPECT_EQ(200, glyph->m_Bitmap[0]);
        Release(font);
    }

    // A font over a reloaded bank draws as one loaded over the new bank
    // would: the bank's cells, cache, metrics, channels and padding, no glyph
    // of the old data, and its texts lay out again (a new version). A bank
    // whose channel count no glyph cache takes is refused while a font uses
    // it, and the old one stays.
    TEST_F(FontResourceTest, FontsOverAReloadedBankStartAsIfLoadedOverIt)
    {
        qeFont::Glyph* glyph = 0;
        FontResource* font = LoadBankFont(&glyph);
        ASSERT_NE(nullptr, glyph);
        qeRender::HFontMap map = GetFontResourceFontMap(font);
        // The baseline for the version checks. It moves forward after each accepted reload, so
        // every one of them must raise the version again.
        int32_t version = GetFontResourceVersion(font);

        struct Case
        {
            // The rows run in order on one loaded font and build on each other: the refused bank
            // of the last row must leave the state of the row before it, with its single channel.
            // Of that last row only the name, bank text and result are read.
            const char*        m_Name;
            const char*        m_Bank;
            qeResource::Result m_Result;
            uint32_t           m_CellWidth, m_CellHeight, m_CellMaxAscent, m_Channels, m_GlyphPadding;
            float              m_MaxAscent;
        } cases[] = {
            {"larger cells", "glyph_channels: 3 glyph_padding: 1 max_ascent: 30 max_descent: 2 cache_width: 128 cache_height: 128 "
                             "cache_cell_width: 36 cache_cell_height: 36 cache_cell_max_ascent: 33",
             qeResource::RESULT_OK, 36, 36, 33, 3, 1, 30.0f},
            {"no glyphs, no cells", "glyph_channels: 1", qeResource::RESULT_OK, 0, 0, 0, 1, 0, 0.0f},
            {"two channels", "glyph_channels: 2 cache_cell_width: 8 cache_cell_height: 8", qeResource::RESULT_FORMAT_ERROR, 0, 0, 0, 1, 0, 0.0f},
        };
        for (const Case& c : cases)
        {
            // A new capture for each row, so the absence of warnings in one row is not confused by
            // messages from another.
            qeTest::LogCapture log;
            WriteBank("bank.glyph_bankc", c.m_Bank);
            EXPECT_EQ(c.m_Result, qeResource::ReloadResource(m_Factory, "/bank.glyph_bankc", 0)) << c.m_Name;
            if (c.m_Result != qeResource::RESULT_OK)
            {
                EXPECT_TRUE(log.Contains("Glyph bank '/bank.glyph_bankc' has 2 channels a glyph; the fonts that draw with it take 1, 3 or 4"));
                EXPECT_EQ(version, GetFontResourceVersion(font)) << c.m_Name;
                // The channel count sits in the map's flags above FONT_MAP_CHANNEL_SHIFT, so
                // shifting the flags down gives the plain number.
                EXPECT_EQ(1u, map->m_Flags >> qeRender::FONT_MAP_CHANNEL_SHIFT) << c.m_Name << ": the last bank's";
                continue;
            }
            EXPECT_GT(GetFontResourceVersion(font), version) << c.m_Name;
            version = GetFontResourceVersion(font);
            EXPECT_EQ(c.m_CellWidth, map->m_CellWidth) << c.m_Name;
            EXPECT_EQ(c.m_CellHeight, map->m_CellHeight) << c.m_Name;
            EXPECT_EQ((int32_t)c.m_CellMaxAscent, map->m_CellMaxAscent) << c.m_Name;
            EXPECT_EQ(c.m_Channels, map->m_Flags >> qeRender::FONT_MAP_CHANNEL_SHIFT) << c.m_Name;
            EXPECT_EQ(c.m_GlyphPadding, map->m_GlyphPadding) << c.m_Name;
            // The padding is held twice, in the font map and in the font resource; a reload that
            // updated only one would leave them disagreeing.
            EXPECT_EQ(c.m_GlyphPadding, font->m_GlyphPadding) << c.m_Name;
            EXPECT_EQ(c.m_MaxAscent, map->m_MaxAscent) << c.m_Name;
            EXPECT_EQ(0u, map->m_Glyphs.Size()) << c.m_Name << ": glyphs of the old data";
            // The glyph table and the cell count are checked apart, because a glyph can be in the
            // map without having a cell.
            EXPECT_EQ(0u, map->m_UsedCells) << c.m_Name;
            EXPECT_FALSE(log.Contains("WARNING") || log.Contains("ERROR")) << c.m_Name;
        }
        Release(font);
    }

    // ------------------------------------------------------------------ font files

    TEST_F(FontResourceTest, FontFilesLoadByExtension)
    {
        FontFileResource* ttf;
        FontFileResource* otf;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/sans.ttf", &ttf));
        ASSERT_EQ(qeResource::RESULT_OK, Get("/serif.otf", &otf));
        EXPECT_EQ(qeFont::FONT_TYPE_TTF, qeFont::GetType(GetFontFileFont(ttf)));
        EXPECT_EQ(qeFont::FONT_TYPE_OTF, qeFont::GetType(GetFontFileFont(otf)));
        EXPECT_STREQ("/sans.ttf", qeFont::GetPath(GetFontFileFont(ttf)));
        qeResource::ResourceDescriptor* d = 0;
        // The size the factory reports for the file must be the one the font library gives for the
        // loaded font, so the memory figure follows the font itself.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::GetDescriptor(m_Factory, "/sans.ttf", &d));
        EXPECT_EQ(qeFont::GetResourceSize(GetFontFileFont(ttf)), d->m_ResourceSize);
        Release(ttf);
        Release(otf);
    }

    TEST_F(FontResourceTest, CorruptFontFileFailsAndAFailedReloadKeepsTheFont)
    {
        qeTest::WriteFile(m_Dir / "bad.ttf", "not a font at all");
        {
            // The capture lives only in this block, so the messages of the failed load can't
            // satisfy the checks on the reload further down.
            qeTest::LogCapture log;
            FontFileResource* bad;
            EXPECT_EQ(qeResource::RESULT_INVALID_DATA, Get("/bad.ttf", &bad));
            EXPECT_TRUE(log.Contains("ERROR:FONT:"));
            EXPECT_TRUE(log.Contains("ERROR:GAMESYS: Failed to load font from '/bad.ttf'"));
        }
        FontFileResource* file;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/sans.ttf", &file));
        // Handle and size are noted before the file is damaged. The descriptor pointer is fetched
        // once and read again after both reloads, so it is the same descriptor that must keep its
        // size or take the new one.
        qeFont::HFont before = GetFontFileFont(file);
        qeResource::ResourceDescriptor* d = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::GetDescriptor(m_Factory, "/sans.ttf", &d));
        uint32_t size = d->m_ResourceSize;

        qeTest::WriteFile(m_Dir / "sans.ttf", "garbage");
        {
            qeTest::LogCapture log;
            EXPECT_EQ(qeResource::RESULT_INVALID_DATA, qeResource::ReloadResource(m_Factory, "/sans.ttf", 0));
            EXPECT_TRUE(log.Contains("Failed to reload font from '/sans.ttf'"));
        }
        // A failed reload must leave the old font in place: the handle is compared, not just its
        // contents, because fonts using the file may hold on to it.
        EXPECT_EQ(before, GetFontFileFont(file));
        EXPECT_EQ(size, d->m_ResourceSize);

        std::string mono = ReadBinary(DEJAVU_MONO);
        // A valid file after a failed reload must load as usual. A different typeface is used so
        // that the size changes; with the old bytes an update that never happened would go
        // unnoticed.
        qeTest::WriteFile(m_Dir / "sans.ttf", mono);
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/sans.ttf", 0));
        EXPECT_EQ(qeFont::GetResourceSize(GetFontFileFont(file)), d->m_ResourceSize);
        EXPECT_NE(size, d->m_ResourceSize);
        Release(file);
    }

    // ------------------------------------------------------------------ font resources

    TEST_F(FontResourceTest, GlyphBankWinsOverTheFontFile)
    {
        WriteBank("bank.glyph_bankc", BankText(9));
        // The font file named here does not exist, so the load could only fail if it were tried.
        // Success, along with a reference count of 0 for its path, shows that the field is ignored
        // when a glyph bank is given.
        WriteFont("both.fontc", std::string(BANK_FONT) + " font: \"/missing.ttf\"");
        FontResource* font;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/both.fontc", &font));
        EXPECT_FALSE(font->m_Dynamic);
        EXPECT_NE(0, GetFontResourceVersion(font));
        qeFont::FontCollection* collection = GetFontResourceCollection(font);
        ASSERT_EQ(1u, qeFont::GetFontCount(collection));
        EXPECT_EQ(qeFont::FONT_TYPE_GLYPHBANK, qeFont::GetType(qeFont::GetFont(collection, 0)));
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/missing.ttf")));
        uint32_t w, h, a;
        // The cell size is the bank's own cache_cell_width and cache_cell_height, 8 by 8, not one
        // worked out from the glyphs.
        qeRender::GetGlyphCacheCellSize(GetFontResourceFontMap(font), &w, &h, &a);
        EXPECT_EQ(8u, w);
        EXPECT_EQ(8u, h);
        Release(font);
    }

    TEST_F(FontResourceTest, FailedCreationsHoldNoReferences)
    {
        // A null m_Log means that only the result is checked. The first row has no output_format:
        // creation refuses that for a font file, while ReloadSwapsContentsBehindTheSameObject
        // shows a reload accepting it. The style row fails because 1 is not the hash of "a".
        struct Case
        {
            const char*        m_Text;
            qeResource::Result m_Result;
            const char*        m_Log;
        } cases[] = {
            {"material: \"/font.materialc\" font: \"/sans.ttf\" size: 24", qeResource::RESULT_NOT_SUPPORTED,
             "Currently only distance field fonts are supported: /f.fontc"},
            {"material: \"/font.materialc\" font: \"/none.ttf\" size: 24 output_format: TYPE_DISTANCE_FIELD",
             qeResource::RESULT_RESOURCE_NOT_FOUND, "Failed to find font '/none.ttf': -3"},
            {"material: \"/none.materialc\" font: \"/sans.ttf\" output_format: TYPE_DISTANCE_FIELD",
             qeResource::RESULT_RESOURCE_NOT_FOUND, 0},
            {"material: \"/font.materialc\" glyph_bank: \"/none.glyph_bankc\"", qeResource::RESULT_RESOURCE_NOT_FOUND, 0},
            {"material: \"/font.materialc\" font: \"/sans.ttf\" output_format: TYPE_DISTANCE_FIELD "
             "styles { name: \"a\" name_hash: 1 }",
             qeResource::RESULT_INVALID_DATA, "Invalid style table in font '/f.fontc'"},
            // A path of another type where one is expected (damaged bytes
            // may move a path into another field): refused before it is
            // loaded, never read as the expected type.
            {"material: \"/font.materialc\" glyph_bank: \"/sans.ttf\"", qeResource::RESULT_INVALID_FILE_EXTENSION,
             "Resource /sans.ttf is not of type glyph_bankc."},
            {"material: \"/font.materialc\" font: \"/font.materialc\" output_format: TYPE_DISTANCE_FIELD",
             qeResource::RESULT_INVALID_FILE_EXTENSION, "Resource /font.materialc is not of type ttf or otf."},
            {"material: \"/sans.ttf\" font: \"/sans.ttf\" output_format: TYPE_DISTANCE_FIELD",
             qeResource::RESULT_INVALID_FILE_EXTENSION, "Resource /sans.ttf is not of type materialc."},
        };
        for (const Case& c : cases)
        {
            WriteFont("f.fontc", c.m_Text);
            qeTest::LogCapture log;
            FontResource* font;
            EXPECT_EQ(c.m_Result, Get("/f.fontc", &font)) << c.m_Text;
            if (c.m_Log)
            {
                EXPECT_TRUE(log.Contains(c.m_Log)) << c.m_Text;
            }
            // A creation may have loaded the material or the font file before the step that
            // failed. The factory must be empty after each row, which also lets the next row load
            // "/f.fontc" afresh.
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << c.m_Text;
        }
    }

    TEST_F(FontResourceTest, StyleTablesAreValidatedAsAWhole)
    {
        std::string color = "face_color: [1, 1, 1, 1] outline_color: [0, 0, 0, 1] shadow_color: [0, 0, 0, 1]";
        char hash[64];
        // A style is accepted only when name_hash is the hash of its name, so the real hash is
        // computed and printed in decimal for the protobuf text. The cast makes the argument match
        // %llu.
        snprintf(hash, sizeof(hash), "%llu", (unsigned long long)qeHashString64("title"));
        // The brace is left open on purpose: each row appends its own fields and closes the style
        // itself.
        std::string style = std::string("styles { name: \"title\" name_hash: ") + hash + " " + color;
        struct Case
        {
            // Each refused row breaks one thing in an otherwise good style: a repeated name, a
            // colour of three components, a unit, flag, effect type or fit out of range, or one
            // colour for an effect of type 0. A single bad entry fails the whole font, not just
            // its style.
            std::string m_Styles;
            bool        m_Ok;
        } cases[] = {
            {style + " font_size: 2 }", true},
            {style + " } " + style + " }", false},   // the same name twice
            {std::string("styles { name: \"title\" name_hash: ") + hash +
                 " face_color: [1, 1, 1] outline_color: [0, 0, 0, 1] shadow_color: [0, 0, 0, 1] }", false},
            {style + " font_size_unit: 3 }", false},
            {style + " flags: 1024 }", false},
            {style + " effects { type: 3 } }", false},
            {style + " effects { type: 1 fit: 3 } }", false},
            {style + " effects { type: 0 colors: [1, 1, 1, 1] } }", false},
            {style + " effects { type: 1 amplitude: 2 hz: 1 } decoration_flags: 1 }", true},
        };
        for (const Case& c : cases)
        {
            WriteFont("f.fontc", std::string(SDF_FONT) + " " + c.m_Styles);
            qeTest::LogCapture log;
            FontResource* font;
            qeResource::Result r = Get("/f.fontc", &font);
            EXPECT_EQ(c.m_Ok ? qeResource::RESULT_OK : qeResource::RESULT_INVALID_DATA, r) << c.m_Styles;
            // The message must appear exactly when the row is refused, so an accepted table that
            // still logs it fails as well.
            EXPECT_EQ(!c.m_Ok, log.Contains("Invalid style table in font '/f.fontc'")) << c.m_Styles;
            if (r == qeResource::RESULT_OK)
            {
                EXPECT_NE(nullptr, qeFont::GetStyle(GetFontResourceCollection(font), qeHashString64("title")));
                Release(font);
            }
        }
    }

    TEST(FontCacheSize, DoublesFromOnePixelUntilTheCellsFit)
    {
        // First row: 10 x 10 x 1000 = 100000 pixels. From 1 x 1 the height doubles, then the
        // width, up to 256 x 256 = 65536, which is too small; the next doubling is the height's,
        // and 256 x 512 = 131072 fits. No cells at all need 0 pixels, so 1 x 1 stays. The last row
        // wants 1000000000 pixels and stops at the limits passed in.
        struct Case
        {
            uint32_t m_CellWidth, m_CellHeight, m_Count;
            uint32_t m_Width, m_Height;
        } cases[] = {
            {10, 10, 1000, 256, 512},    // 100000 pixels: the sides double in turn, height first
            {10, 10, 0, 1, 1},
            {1, 1, 1, 1, 1},
            {100, 100, 100000, 2048, 4096},   // capped at the largest cache
        };
        for (const Case& c : cases)
        {
            uint32_t w = 0, h = 0;
            ComputeGlyphCacheSize(c.m_CellWidth, c.m_CellHeight, c.m_Count, 2048, 4096, &w, &h);
            EXPECT_EQ(c.m_Width, w) << c.m_Count;
            EXPECT_EQ(c.m_Height, h) << c.m_Count;
        }
    }

    // Outline 2 and blur 4 over the base padding 3: glyphs are made with a
    // padding of 5 in one layer and 9 in several (the blur has room of its
    // own only there). The field spreads over that padding, so the outline
    // edge lies 2 pixels out in both; a one-layer shadow's fade is squeezed
    // into the base padding, read over 5 x (3 + 4) / 3 pixels.
    TEST_F(FontResourceTest, DynamicFontMapParamsFollowTheDescription)
    {
        // Single layer: 3 + 2 = 5, and the shadow is read over 5 x 7 / 3 = 35 / 3. Several layers:
        // 3 + 2 + 4 = 9 for both.
        struct Case
        {
            const char* m_Mode;
            float       m_Spread, m_ShadowSpread;
        } cases[] = {{"MODE_SINGLE_LAYER", 5.0f, 35.0f / 3.0f}, {"MODE_MULTI_LAYER", 9.0f, 9.0f}};
        for (const Case& c : cases)
        {
            WriteFont("f.fontc", std::string(SDF_FONT) + " outline_width: 2 shadow_blur: 4 cache_width: 128 cache_height: 256 render_mode: " +
                                     c.m_Mode);
            FontResource* font;
            ASSERT_EQ(qeResource::RESULT_OK, Get("/f.fontc", &font));
            qeRender::FontMapParams p;
            qeRender::InitFontMapParams(&p);
            // The parameters are worked out again from the loaded description and font file, on
            // top of the defaults set just before, so the values can be checked without reading
            // them out of the font map.
            ComputeDynamicFontMapParams(font->m_Description, font->m_DefaultFontFile->m_Font, &p);
            EXPECT_EQ(3, p.m_Channels);
            EXPECT_EQ(c.m_Spread, p.m_SdfSpread) << c.m_Mode;
            // The field falls by 0.25 over one spread, starting from 0.75 for a width of 0. An
            // outline of 2 gives 0.75 - 0.5 / 5 = 0.65 in a single layer and about 0.694 in
            // several.
            EXPECT_FLOAT_EQ(0.75f - 2 * 0.25f / c.m_Spread, p.m_SdfOutline) << c.m_Mode;
            EXPECT_FLOAT_EQ(c.m_ShadowSpread, p.m_SdfShadowSpread) << c.m_Mode;
            // The same rule over the shadow's spread: a blur of 4 gives about 0.664 in a single
            // layer and 0.639 in several.
            EXPECT_FLOAT_EQ(0.75f - 4 * 0.25f / c.m_ShadowSpread, p.m_SdfShadow) << c.m_Mode;
            EXPECT_EQ(128u, p.m_CacheWidth);
            // A cache size given in the description is also its upper limit, so this cache has no
            // room to grow past 128 x 256.
            EXPECT_EQ(128u, p.m_MaxCacheWidth);
            EXPECT_EQ(256u, p.m_MaxCacheHeight);
            EXPECT_EQ(0u, p.m_CellHeight) << "no characters: cells are sized from the glyphs";
            // With no characters to prepare, the prewarm still has to end as done.
            EXPECT_TRUE(font->m_PrewarmFlags & FONT_PREWARM_DONE);
            Release(font);
        }
    }

    TEST_F(FontResourceTest, SizesFromFilesAreBounded)
    {
        WriteFont("f.fontc", "material: \"/font.materialc\" font: \"/sans.ttf\" output_format: TYPE_DISTANCE_FIELD "
                            "size: 100000 outline_width: 1e30 shadow_blur: 99999");
        FontResource* font;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/f.fontc", &font));
        // Values too large are clamped on load and not refused: the size to 2048, the outline
        // width and the blur to 255 each. The outline of 1e30 has to be cut down before it can
        // take part in any padding sum.
        EXPECT_EQ(2048u, font->m_Description->m_Size);
        EXPECT_EQ(255.0f, font->m_Description->m_OutlineWidth);
        EXPECT_EQ(255u, font->m_Description->m_ShadowBlur);
        Release(font);
        // A negative outline is raised to 0. The characters make this font generate glyphs too, so
        // the clamped value is also put to use.
        WriteFont("f.fontc", std::string(SDF_FONT) + " outline_width: -4 characters: \"ab\"");
        ASSERT_EQ(qeResource::RESULT_OK, Get("/f.fontc", &font));
        EXPECT_EQ(0.0f, font->m_Description->m_OutlineWidth);
        Release(font);
    }

    TEST_F(FontResourceTest, DynamicFontPrewarmsItsCharactersOnTheWorker)
    {
        // The repeated letters must do no harm: three distinct glyphs are expected from six
        // characters.
        WriteFont("f.fontc", std::string(SDF_FONT) + " characters: \"abcabc\"");
        FontResource* font;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/f.fontc", &font));
        // Get hands out the font only after post-creation has stopped reporting pending, so by now
        // the prewarm is over: done is set and running is cleared.
        EXPECT_TRUE(font->m_PrewarmFlags & FONT_PREWARM_DONE);
        EXPECT_FALSE(font->m_PrewarmFlags & FONT_PREWARM_RUNNING);
        qeRender::HFontMap map = GetFontResourceFontMap(font);
        qeFont::HFont sans = font->m_DefaultFontFile->m_Font;
        for (uint32_t c : {'a', 'b', 'c'})
        {
            qeFont::Glyph* glyph = 0;
            ASSERT_EQ(0u, qeRender::GetFontMapGlyphByCodePoint(map, sans, c, &glyph));
            EXPECT_NE(nullptr, glyph->m_Bitmap) << (char)c;
        }
        // No glyph request may be left outstanding once the prewarm is done.
        EXPECT_EQ(0u, font->m_Requests.Size());
        uint32_t w, h, a;
        qeRender::GetGlyphCacheCellSize(map, &w, &h, &a);
        EXPECT_GT(w, 0u);
        EXPECT_GT(h, 0u);
        Release(font);
    }

    TEST_F(FontResourceTest, PostCreateReportsPendingUntilTheGlyphsAreCached)
    {
        WriteFont("f.fontc", std::string(SDF_FONT) + " characters: \"Hello world\"");
        qeResource::ResourceDescriptor descriptor = {};
        ASSERT_EQ(qeResource::RESULT_OK, CreateDirectly("/f.fontc", &descriptor));
        qeResource::PostCreateParams post = PostParams("/f.fontc", &descriptor);
        // The first call starts the prewarm and returns without waiting for it; later calls with
        // the same parameters only ask whether it has finished.
        EXPECT_EQ(qeResource::RESULT_PENDING, ResFontPostCreate(&post));
        FontResource* font = (FontResource*)descriptor.m_Resource;
        EXPECT_EQ(FONT_PREWARM_RUNNING, font->m_PrewarmFlags);
        qeResource::Result r = qeResource::RESULT_PENDING;
        // At most 5000 rounds with a pause of at least a millisecond each, so a prewarm that never
        // finishes fails the check below after some seconds instead of hanging the test.
        for (int i = 0; i < 5000 && r == qeResource::RESULT_PENDING; ++i)
        {
            usleep(1000);
            r = ResFontPostCreate(&post);
        }
        EXPECT_EQ(qeResource::RESULT_OK, r);
        // Compared as a whole value, not as a bit, so the running flag must have been cleared too.
        EXPECT_EQ(FONT_PREWARM_DONE, font->m_PrewarmFlags);
        DestroyDirectly(&descriptor);
    }

    // Destroying while the prewarm's glyph jobs run waits for them; under
    // ASan a job writing into a freed generator would show.
    TEST_F(FontResourceTest, DestroyDuringPrewarmWaitsForRunningJobs)
    {
        std::string many;
        for (uint32_t c = 0x21; c < 0x17F; ++c)
        {
            char utf8[4];
            // Encodes c as UTF-8 with comma expressions whose last value is the length: one byte
            // below 0x80, otherwise two, which is enough up to 0x7FF. For 0xE9 the bytes are 0xC3
            // and 0xA9. The array has no terminator, so append needs n.
            int n = c < 0x80 ? (utf8[0] = (char)c, 1) : (utf8[0] = (char)(0xC0 | (c >> 6)), utf8[1] = (char)(0x80 | (c & 0x3F)), 2);
            many.append(utf8, n);
        }
        WriteFont("f.fontc", std::string(SDF_FONT) + " characters: \"" + many + "\"");
        qeResource::ResourceDescriptor descriptor = {};
        ASSERT_EQ(qeResource::RESULT_OK, CreateDirectly("/f.fontc", &descriptor));
        qeResource::PostCreateParams post = PostParams("/f.fontc", &descriptor);
        // Pending means the prewarm has been started and not yet finished; without it there would
        // be nothing for the destroy to wait for.
        ASSERT_EQ(qeResource::RESULT_PENDING, ResFontPostCreate(&post));
        // A short pause, so that jobs have a chance to be running, and not just queued, when the
        // font is destroyed.
        usleep(2000);
        DestroyDirectly(&descriptor);
        // Completions of the cancelled jobs come later and must find nothing to do.
        qeJobSystem::Update(m_Jobs, 10000);
    }

    TEST_F(FontResourceTest, ReloadSwapsContentsBehindTheSameObject)
    {
        WriteFont("f.fontc", SDF_FONT);
        FontResource* font;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/f.fontc", &font));
        // Map and version are kept to show that a refused description leaves both alone. The old
        // map is not looked at again after the first reload that succeeds, since its contents are
        // replaced then.
        qeRender::HFontMap old_map = GetFontResourceFontMap(font);
        const int32_t loaded = GetFontResourceVersion(font);

        // A bad description fails and changes nothing.
        WriteFont("f.fontc", std::string(SDF_FONT) + " styles { name: \"x\" name_hash: 5 }");
        // 5 is not the hash of "x", so the style table is refused, as it would be on creation.
        EXPECT_EQ(qeResource::RESULT_INVALID_DATA, qeResource::ReloadResource(m_Factory, "/f.fontc", 0));
        EXPECT_EQ(old_map, GetFontResourceFontMap(font));
        EXPECT_EQ(loaded, GetFontResourceVersion(font));

        // A bitmap description is accepted on reload; the new font file is used.
        WriteFont("f.fontc", "material: \"/font.materialc\" font: \"/mono.ttf\" size: 20");
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/f.fontc", 0));
        const int32_t bitmap = GetFontResourceVersion(font);
        EXPECT_GT(bitmap, loaded);
        // The map in use after the swap must point back at the same FontResource, the object that
        // holders of the font already have.
        EXPECT_EQ(font, qeRender::GetFontMapUserData(GetFontResourceFontMap(font)));
        EXPECT_STREQ("/mono.ttf", qeFont::GetPath(qeFont::GetFont(GetFontResourceCollection(font), 0)));
        // The swap must also give up the reference to the old font file; otherwise each reload
        // would keep one more file loaded.
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/sans.ttf")));

        // Back to a glyph bank.
        WriteBank("bank.glyph_bankc", BankText(9));
        WriteFont("f.fontc", BANK_FONT);
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/f.fontc", 0));
        // The version keeps rising when the font changes kind, here from a font file to a glyph
        // bank, so users can tell from it that their layouts are out of date.
        EXPECT_GT(GetFontResourceVersion(font), bitmap);
        EXPECT_FALSE(font->m_Dynamic);
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/mono.ttf")));
        Release(font);
    }
}
