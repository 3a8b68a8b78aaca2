/*
 * Tests the font object built from the bytes of a font file, calling it through its own function
 * pointers for lookup, metrics, loading, freeing and destroying. The usual path is to load a
 * fixture, fill a request with scale, spread and bitmap flag, load one glyph and compare its
 * measures. A glyph that got a bitmap is freed through its font before that font is destroyed.
 * Further tests cover data that is no font, the file reader, the bitmap printer and the distance
 * field of a real letter.
 */
#include <stdlib.h>
#include <string.h>
#include <gtest/gtest.h>
#include <qetest/log_capture.h>
#include <qesdk/font/font.h>
#include <qesdk/font/sdf.h>
#include "font_test_util.h"

using qeFontTest::LoadFixture;

namespace
{
    // With copy 0 the caller keeps the vector alive until the font is destroyed.
    qeFont::Font* MakeFont(const std::vector<uint8_t>& data, uint8_t copy)
    {
        return qeFont::CreateFontFileFont("basic.ttf", data.data(), (uint32_t)data.size(), copy);
    }

    // The edge value is the bitmap byte that marks the outline itself: larger bytes lie inside the
    // glyph and smaller ones outside.
    qeFont::GlyphRequest Request(float scale, float spread, bool bitmap)
    {
        qeFont::GlyphRequest request = {};
        request.m_Scale = scale;
        request.m_Spread = spread;
        request.m_GenerateBitmap = bitmap;
        request.m_EdgeValue = 191;
        return request;
    }
}

TEST(FontFileFont, CopyOutlivesTheCallersBuffer)
{
    std::vector<uint8_t> data = LoadFixture("basic.ttf");
    uint8_t* buffer = (uint8_t*)malloc(data.size());
    memcpy(buffer, data.data(), data.size());
    qeFont::Font* font = qeFont::CreateFontFileFont("basic.ttf", buffer, (uint32_t)data.size(), 1);
    ASSERT_NE(nullptr, font);
    // Overwriting before the free makes a read through the old pointer show up even where freed
    // memory stays readable.
    memset(buffer, 0xAB, data.size());
    free(buffer);

    EXPECT_EQ((qeFont::FontCreateFn)qeFont::CreateFontFileFont, font->m_Create);
    EXPECT_EQ(data.size(), font->m_GetResourceSize(font));
    EXPECT_EQ(2u, font->m_GetGlyphIndex(font, 'A'));
    // Index 0 is the answer for a code point the font does not have.
    EXPECT_EQ(0u, font->m_GetGlyphIndex(font, 0x4E00));
    qeFont::GlyphRequest request = Request(1, 3, true);
    qeFont::Glyph glyph;
    ASSERT_EQ(0u, font->m_LoadGlyph(font, 3, &request, &glyph));
    // At scale 1 the spread of 3 takes 6 of the 16 pixels, which leaves 10 for the glyph.
    EXPECT_EQ(16, glyph.m_BitmapWidth);
    EXPECT_EQ(0u, font->m_FreeGlyph(font, &glyph));
    EXPECT_EQ(nullptr, glyph.m_Bitmap);
    font->m_Destroy(font);
}

TEST(FontFileFont, ScaleAndMetrics)
{
    std::vector<uint8_t> data = LoadFixture("basic.ttf");
    qeFont::Font* font = qeFont::NewOpenTypeFont("basic.ttf", data.data(), (uint32_t)data.size(), 0);
    ASSERT_NE(nullptr, font);
    float size = 24.9f;
    // The cast cuts 24.9 to 24 before the font sees it. The divisor is 2048, not the 1900 + 500
    // from ascent to descent, and 24 / 2048 has an exact float value, so plain equality holds.
    float scale = font->m_GetScaleForSize(font, (uint32_t)size);
    EXPECT_EQ(0.01171875f, scale) << "24 / 2048; the size is truncated";
    EXPECT_FLOAT_EQ(1900 * 0.5f, font->m_GetAscent(font, 0.5f));
    // The descent is negative, so a line's height is ascent minus descent plus gap: 950 + 250 +
    // 33.5 = 1233.5 at this scale.
    EXPECT_FLOAT_EQ(-500 * 0.5f, font->m_GetDescent(font, 0.5f));
    EXPECT_FLOAT_EQ(67 * 0.5f, font->m_GetLineGap(font, 0.5f));
    font->m_Destroy(font);
}

TEST(FontFileFont, LoadGlyph)
{
    std::vector<uint8_t> data = LoadFixture("basic.ttf");
    qeFont::Font* font = MakeFont(data, 0);
    ASSERT_NE(nullptr, font);

    // A space with a bitmap requested: no bitmap, no box.
    qeFont::GlyphRequest request = Request(0.5f, 3, true);
    // Left uninitialised, so the load itself has to write each field checked below, the null
    // bitmap included.
    qeFont::Glyph glyph;
    ASSERT_EQ(0u, font->m_LoadGlyph(font, 1, &request, &glyph));
    EXPECT_EQ(nullptr, glyph.m_Bitmap);
    EXPECT_EQ(1u, glyph.m_GlyphIndex);
    // A glyph without an outline still moves the pen: 256 at scale 0.5 is 512 font units.
    EXPECT_FLOAT_EQ(256, glyph.m_Advance);
    EXPECT_EQ(0, glyph.m_Width);
    EXPECT_EQ(0, glyph.m_Height);
    EXPECT_EQ(0, glyph.m_Ascent);
    EXPECT_EQ(0, glyph.m_Descent);

    // The box (0, 0)-(100, 200) grows by the spread on each side.
    request = Request(0.5f, 3, false);
    ASSERT_EQ(0u, font->m_LoadGlyph(font, 2, &request, &glyph));
    EXPECT_EQ(nullptr, glyph.m_Bitmap);
    // Without a bitmap the spread is added before scaling: (100 + 3 + 3) * 0.5 = 53 and (200 + 3 +
    // 3) * 0.5 = 103. The same request with a bitmap adds it afterwards and gives 56 by 106.
    EXPECT_FLOAT_EQ(53, glyph.m_Width);
    EXPECT_FLOAT_EQ(103, glyph.m_Height);
    EXPECT_FLOAT_EQ(550, glyph.m_Advance);

    // With a bitmap its size and left pixel count: 50 x 100 pixels plus 3 on each side.
    request = Request(0.5f, 3, true);
    ASSERT_EQ(0u, font->m_LoadGlyph(font, 2, &request, &glyph));
    ASSERT_NE(nullptr, glyph.m_Bitmap);
    EXPECT_EQ(56, glyph.m_BitmapWidth);
    EXPECT_EQ(106, glyph.m_BitmapHeight);
    EXPECT_FLOAT_EQ(56, glyph.m_Width);
    EXPECT_FLOAT_EQ(106, glyph.m_Height);
    // The outline starts at x = 0, so the spread puts the left edge at -3. Ascent and descent are
    // both positive here, and 103 + 3 is the bitmap's height of 106.
    EXPECT_FLOAT_EQ(-3, glyph.m_LeftBearing);
    EXPECT_FLOAT_EQ(103, glyph.m_Ascent);
    EXPECT_FLOAT_EQ(3, glyph.m_Descent);
    font->m_FreeGlyph(font, &glyph);

    // Parameters of the caller's own replace the request's rasterising.
    qeFont::SdfParams params = {};
    params.m_Scale = 0.5f;
    params.m_Spread = 3;
    params.m_BitmapMode = 1;
    params.m_OutlineWidth = 2;
    // The request is unchanged; the outline width in the parameters is what brings the second
    // channel.
    ASSERT_EQ(0u, qeFont::LoadFontFileGlyph(font, 2, &request, &params, &glyph));
    EXPECT_EQ(2, glyph.m_Channels);
    font->m_FreeGlyph(font, &glyph);

    request = Request(1, 0, true);
    // A bitmap needs a spread above 0. The refusal leaves a null bitmap, so there is nothing to
    // free.
    EXPECT_EQ(2u, font->m_LoadGlyph(font, 2, &request, &glyph)) << "spread 0";
    EXPECT_EQ(nullptr, glyph.m_Bitmap);
    request = Request(1, 3, false);
    EXPECT_EQ(2u, font->m_LoadGlyph(font, 9, &request, &glyph)) << "past the glyph count";
    font->m_Destroy(font);
}

TEST(FontFileFont, CffGlyphBoxComesFromTheOutline)
{
    std::vector<uint8_t> data = LoadFixture("cff.otf");
    qeFont::Font* font = qeFont::CreateFontFileFont("cff.otf", data.data(), (uint32_t)data.size(), 0);
    ASSERT_NE(nullptr, font);
    qeFont::GlyphRequest request = Request(1, 2, true);
    qeFont::Glyph glyph;
    ASSERT_EQ(0u, font->m_LoadGlyph(font, 7, &request, &glyph));   // the 10 x 10 square
    EXPECT_EQ(14, glyph.m_BitmapWidth);
    EXPECT_FLOAT_EQ(-2, glyph.m_LeftBearing);
    font->m_FreeGlyph(font, &glyph);
    request = Request(1, 2, false);
    ASSERT_EQ(0u, font->m_LoadGlyph(font, 7, &request, &glyph));
    // At scale 1 it makes no difference whether the spread is added before or after scaling, so
    // the size matches the bitmap's 10 + 2 + 2.
    EXPECT_FLOAT_EQ(14, glyph.m_Width);
    font->m_Destroy(font);
}

TEST(FontFileFont, JunkIsLogged)
{
    qeTest::LogCapture log;
    const char junk[] = "this is not a font, only some text of more than twelve bytes";
    EXPECT_EQ(nullptr, qeFont::CreateFontFileFont("fonts/junk.ttf", junk, sizeof(junk), 1));
    EXPECT_EQ(nullptr, qeFont::CreateFontFileFont("fonts/junk.ttf", junk, sizeof(junk), 0));
    EXPECT_EQ(nullptr, qeFont::CreateFontFileFont("fonts/empty.ttf", junk, 0, 1));
    EXPECT_TRUE(log.Contains("ERROR:FONT: Failed to load font from 'fonts/junk.ttf'"));
    EXPECT_TRUE(log.Contains("ERROR:FONT: Failed to load font from 'fonts/empty.ttf'"));
}

TEST(FontFileFont, ReadAndPrint)
{
    std::string path = std::string(QE_FONT_FIXTURES) + "/basic.ttf";
    uint32_t size = 0;
    uint8_t* data = qeFont::ReadFontFile(path.c_str(), &size);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(LoadFixture("basic.ttf").size(), size);
    // The reader's buffer belongs to the caller and is released with free.
    free(data);

    // Capture starts before the failing read, because its message is part of the expected output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, qeFont::ReadFontFile("/nonexistent/font.ttf", &size));
    const uint8_t bitmap[] = {0, 40, 255, 100, 200, 31};
    // Three bytes make a row. 0, 40 and 255 print as blank, dot and @; 100, 200 and 31 print as i,
    // M and blank, so a faint value such as 31 leaves no mark.
    qeFont::PrintGlyphBitmap(bitmap, 3, 2);
    std::string out = testing::internal::GetCapturedStdout();
    const char* dashes = "--------------------------------------------\n";
    EXPECT_EQ(std::string("Failed to load /nonexistent/font.ttf\n") + dashes + "| .@|\n|iM |\n" + dashes, out);
}

// A real glyph with a hole: the ring measures as inside, the hole and the
// surroundings as outside, so no contour of it was taken for an overlap.
TEST(FontFileFont, RealFontDistanceField)
{
    std::string text = qeTest::ReadFile(QE_FONT_REFERENCE);
    ASSERT_FALSE(text.empty());
    qeFont::Font* font = qeFont::CreateFontFileFont(QE_FONT_REFERENCE, text.data(), (uint32_t)text.size(), 1);
    ASSERT_NE(nullptr, font);
    float scale = font->m_GetScaleForSize(font, 64);
    qeFont::GlyphRequest request = Request(scale, 4, true);
    qeFont::Glyph glyph;
    ASSERT_EQ(0u, font->m_LoadGlyph(font, font->m_GetGlyphIndex(font, 'O'), &request, &glyph));
    ASSERT_NE(nullptr, glyph.m_Bitmap);
    uint32_t w = glyph.m_BitmapWidth, h = glyph.m_BitmapHeight;
    // The middle row crosses the letter from margin to ring to hole to ring, and its first pixel
    // lies in the margin made by the spread.
    const uint8_t* row = glyph.m_Bitmap + (h / 2) * w;
    EXPECT_LT(row[0], 191) << "left of the glyph";
    EXPECT_LT(row[w / 2], 191) << "the hole";
    uint32_t inside = 0;
    // Only the left half is scanned, which ends in the hole, so the pixels counted belong to one
    // side of the ring.
    for (uint32_t x = 0; x < w / 2; ++x)
        inside += row[x] > 191;
    EXPECT_GT(inside, 2u) << "the left side of the ring";
    EXPECT_GT(glyph.m_Ascent, 0);
    font->m_FreeGlyph(font, &glyph);
    font->m_Destroy(font);
}
