/*
 * Checks the font type that serves prebuilt glyphs from a caller's bank through the general font
 * calls. A source record supplies counts, metrics and callbacks; the font keeps a pointer to it,
 * finds a glyph index by code point and fills a glyph from the bank entry. Bitmaps are lent, not
 * copied, so the bank must outlive both the font and the glyphs taken from it. Destroying the font
 * calls the source's release callback if there is one.
 */
#include <string.h>

#include <gtest/gtest.h>

#include <qesdk/font/font_system.h>
#include <qesdk/font/glyph_bank_font.h>
#include <qesdk/ylib/hash.h>

#include "glyph_bank_fixture.h"

using qeFontTest::TestBank;

namespace
{
    // Clears the whole record first, so fields not set here are zero rather than stack contents.
    // Only the bitmap switch varies between tests.
    qeFont::GlyphOptions Request(uint8_t bitmap)
    {
        qeFont::GlyphOptions request;
        memset(&request, 0, sizeof(request));
        request.m_Scale = 1.0f;
        request.m_GenerateBitmap = bitmap;
        request.m_Spread = 3.0f;
        request.m_EdgeValue = 191;
        return request;
    }
}

TEST(GlyphBankFont, CreateAndRecord)
{
    TestBank bank;
    bank.m_Source.m_ResourceSize = 1000;
    qeFont::HFont font = qeFont::CreateGlyphBankFont("/fonts/bank.glyph_bankc", &bank.m_Source);
    ASSERT_NE(nullptr, font);
    EXPECT_EQ(qeFont::FONT_TYPE_GLYPHBANK, qeFont::GetType(font));
    EXPECT_STREQ("/fonts/bank.glyph_bankc", qeFont::GetPath(font));
    EXPECT_EQ(qeHashString32("/fonts/bank.glyph_bankc"), qeFont::GetPathHash(font));
    // The create slot stays null for a bank font, so code using the slots must expect that.
    EXPECT_EQ(nullptr, font->m_Create);
    // The reported size is the bank's own size plus 112 bytes.
    EXPECT_EQ(1000u + 112u, qeFont::GetResourceSize(font));
    bank.m_Source.m_ResourceSize = 0xFFFFFFFFull - 50;   // refilled in place: read at every call
    // The sum is 62 past the 32-bit maximum, so it clamps. Wrapping would report just 61 bytes.
    EXPECT_EQ(0xFFFFFFFFu, qeFont::GetResourceSize(font));

    for (float size : {0.0f, 12.0f, 24.9f, 1000.0f})
        EXPECT_EQ(1.0f, qeFont::GetScaleFromSize(font, size)) << size;
    // A bank is drawn at its baked size, so 32 also gives scale 1 and the metrics come back
    // unscaled. An explicit scale still multiplies them: 10 x 0.6 = 6.
    float scale = qeFont::GetScaleFromSize(font, 32.0f);
    EXPECT_EQ(10.0f, qeFont::GetAscent(font, scale));
    EXPECT_EQ(3.0f, qeFont::GetDescent(font, scale));
    EXPECT_FLOAT_EQ(6.0f, qeFont::GetAscent(font, 0.6f));
    EXPECT_EQ(0.0f, qeFont::GetLineGap(font, scale));

    // Creation must not release the source; destruction does so exactly once.
    EXPECT_EQ(0, bank.m_Releases);
    qeFont::DestroyFont(font);
    EXPECT_EQ(1, bank.m_Releases);

    bank.m_Source.m_Release = nullptr;   // optional
    qeFont::DestroyFont(qeFont::NewGlyphBankFont("b", &bank.m_Source));
    EXPECT_EQ(1, bank.m_Releases);
}

TEST(GlyphBankFont, CreateRefusesBadSources)
{
    // The last column picks the field to spoil: 0 none, 1 the code point callback, 2 the glyph
    // data callback, 3 the count.
    struct Case { const char* name; const char* path; bool null_source; int what; } cases[] = {
        {"null path", nullptr, false, 0},
        {"null source", "b", true, 0},
        {"no code point callback", "b", false, 1},
        {"no glyph data callback", "b", false, 2},
        {"negative count", "b", false, 3},
    };
    for (const Case& c : cases)
    {
        TestBank bank;
        if (c.what == 1) bank.m_Source.m_GetCodePoint = nullptr;
        if (c.what == 2) bank.m_Source.m_GetGlyphData = nullptr;
        if (c.what == 3) bank.m_Source.m_GlyphCount = -1;
        EXPECT_EQ(nullptr, qeFont::CreateGlyphBankFont(c.path, c.null_source ? nullptr : &bank.m_Source)) << c.name;
        // A refused source still belongs to the caller, so its release callback must not run.
        EXPECT_EQ(0, bank.m_Releases) << c.name;
    }
}

TEST(GlyphBankFont, GlyphIndexByBinarySearch)
{
    // Glyphs are added in ascending code point order, which the binary search depends on.
    TestBank bank;
    bank.Add(32, 4, 0, 0);
    bank.Add(65, 8, 10, 0);
    bank.Add(66, 8, 10, 0);
    qeFont::HFont font = qeFont::CreateGlyphBankFont("b", &bank.m_Source);
    ASSERT_NE(nullptr, font);
    // The result is the position plus one, and 0 means not found. The misses fall in a gap (64),
    // before the first entry (0 and 31) and after the last (67 and the largest 32-bit value).
    struct { uint32_t code_point; uint32_t index; } cases[] = {
        {65, 2}, {64, 0}, {66, 3}, {32, 1}, {0, 0}, {31, 0}, {67, 0}, {0xFFFFFFFFu, 0},
    };
    for (auto c : cases)
        EXPECT_EQ(c.index, qeFont::CodePointToGlyphIndex(font, c.code_point)) << c.code_point;
    qeFont::DestroyFont(font);

    // With no glyphs the search has nothing to probe and must report 0, and even index 1 is out of
    // range.
    TestBank empty;
    font = qeFont::CreateGlyphBankFont("empty", &empty.m_Source);
    ASSERT_NE(nullptr, font);
    EXPECT_EQ(0u, qeFont::CodePointToGlyphIndex(font, 65));
    qeFont::GlyphOptions request = Request(1);
    qeFont::Glyph glyph;
    memset(&glyph, 0, sizeof(glyph));
    EXPECT_EQ(2u, qeFont::GetGlyphByIndex(font, 1, &request, &glyph));
    qeFont::DestroyFont(font);
}

TEST(GlyphBankFont, LoadGlyph)
{
    TestBank bank(/*padding*/ 2, /*channels*/ 1);
    bank.m_Source.m_HasLayoutMetrics = 1;
    qeFont::GlyphBankGlyph& space = bank.Add(32, 4.5f, 0, 0);
    space.m_LayoutWidth = 5.0f;
    // The bitmap size is the truncated metrics plus padding on both sides. Width 7.75 becomes 7 +
    // 4 = 11, height 9.5 + 2.75 = 12.25 becomes 12 + 4 = 16, so the glyph needs 176 bytes.
    std::vector<uint8_t> pixels((7 + 4) * (12 + 4), 0x80);
    qeFont::GlyphBankGlyph& a = bank.Add(65, 7.75f, 9.5f, 2.75f, pixels);
    a.m_LeftBearing = 1.0f;
    a.m_LayoutWidth = 6.0f;
    a.m_LayoutLeftBearing = 0.5f;
    a.m_DataFlags = 1;
    qeFont::HFont font = qeFont::CreateGlyphBankFont("b", &bank.m_Source);
    ASSERT_NE(nullptr, font);

    qeFont::GlyphOptions metrics_only = Request(0);
    qeFont::GlyphOptions with_bitmap = Request(1);
    qeFont::Glyph glyph;

    // Without a bitmap: the layout metrics.
    memset(&glyph, 0xCD, sizeof(glyph));
    // The record was filled with 0xCD, so the zeros expected below must have been written by the
    // load.
    ASSERT_EQ(0u, qeFont::GetGlyph(font, 65, &metrics_only, &glyph));
    EXPECT_EQ(nullptr, glyph.m_Bitmap);
    EXPECT_EQ(0u, glyph.m_DataSize);
    EXPECT_EQ(0, glyph.m_BitmapWidth);
    EXPECT_EQ(0, glyph.m_Channels);
    EXPECT_EQ(0, glyph.m_Flags);
    // Width and left bearing come from the layout fields, 6 and 0.5, instead of the bank's 7.75
    // and 1. Height, advance, ascent and descent do not depend on the choice.
    EXPECT_EQ(6.0f, glyph.m_Width);
    EXPECT_EQ(0.5f, glyph.m_LeftBearing);
    EXPECT_EQ(12.25f, glyph.m_Height);
    EXPECT_EQ(8.75f, glyph.m_Advance);
    EXPECT_EQ(9.5f, glyph.m_Ascent);
    EXPECT_EQ(2.75f, glyph.m_Descent);
    EXPECT_EQ(2u, glyph.m_GlyphIndex);
    EXPECT_EQ(65u, glyph.m_Codepoint);

    // With a bitmap: the bank width, and the bitmap points into the bank.
    ASSERT_EQ(0u, qeFont::GetGlyph(font, 65, &with_bitmap, &glyph));
    EXPECT_EQ(7.75f, glyph.m_Width);
    EXPECT_EQ(1.0f, glyph.m_LeftBearing);
    EXPECT_EQ(bank.m_Glyphs[1].m_Data.data(), glyph.m_Bitmap);
    EXPECT_EQ(pixels.size(), glyph.m_DataSize);
    EXPECT_EQ(7 + 2 * 2, glyph.m_BitmapWidth);
    EXPECT_EQ(12 + 2 * 2, glyph.m_BitmapHeight);
    EXPECT_EQ(1, glyph.m_Channels);
    // Bit 1 is the bank's own data flag passed through. Bit 2 is added by the loader and marks a
    // bitmap that the glyph does not own.
    EXPECT_EQ(1 | 2, glyph.m_Flags);
    // Freeing must honour the borrowed mark; releasing this pointer would free memory inside the
    // bank's vector.
    EXPECT_EQ(0u, qeFont::FreeGlyph(font, &glyph));
    EXPECT_EQ(0x80, bank.m_Glyphs[1].m_Data[0]);   // the bank keeps its bytes

    // A glyph without data: metrics only, even with a bitmap requested.
    memset(&glyph, 0xCD, sizeof(glyph));
    ASSERT_EQ(0u, qeFont::GetGlyph(font, 32, &with_bitmap, &glyph));
    EXPECT_EQ(nullptr, glyph.m_Bitmap);
    EXPECT_EQ(0u, glyph.m_DataSize);
    EXPECT_EQ(0, glyph.m_BitmapWidth);
    EXPECT_EQ(0, glyph.m_BitmapHeight);
    // The request decides which width is used, not the presence of data: 4.5 is the bank width,
    // while the layout width is 5.
    EXPECT_EQ(4.5f, glyph.m_Width);
    EXPECT_EQ(1u, glyph.m_GlyphIndex);

    // Indices outside 1..count, and a missing request or glyph.
    for (uint32_t index : {0u, 3u, 0xFFFFFFFFu})
        EXPECT_EQ(2u, qeFont::GetGlyphByIndex(font, index, &with_bitmap, &glyph)) << index;
    // Index 1 is valid here, so the failure comes from the null argument alone.
    EXPECT_EQ(2u, qeFont::GetGlyphByIndex(font, 1, nullptr, &glyph));
    EXPECT_EQ(2u, qeFont::GetGlyphByIndex(font, 1, &with_bitmap, nullptr));
    qeFont::DestroyFont(font);
}

// A corrupt bank whose metrics give a bitmap past 16 bits fails the load
// rather than reporting a wrapped size smaller than the data.
TEST(GlyphBankFont, OversizedBitmapFails)
{
    TestBank bank(/*padding*/ 4);
    // Padding on both sides gives 65534 + 8 = 65542, which would wrap to 6 in 16 bits.
    bank.Add(65, 65534.0f, 1, 0, {1, 2, 3});
    // Padding would turn the width of -1 into 7, which fits in 16 bits, so a range check on the
    // sum alone would let it through.
    bank.Add(66, -1.0f, 1, 0, {1, 2, 3});
    qeFont::HFont font = qeFont::CreateGlyphBankFont("b", &bank.m_Source);
    ASSERT_NE(nullptr, font);
    qeFont::GlyphOptions with_bitmap = Request(1);
    qeFont::Glyph glyph;
    EXPECT_EQ(2u, qeFont::GetGlyph(font, 65, &with_bitmap, &glyph));
    EXPECT_EQ(2u, qeFont::GetGlyph(font, 66, &with_bitmap, &glyph));
    qeFont::DestroyFont(font);
}
