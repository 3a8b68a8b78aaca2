/*
 * Checks the generator that turns a font's single-channel bitmap into interleaved face, outline
 * and shadow channels, and the blur it applies to the shadow. Each table case puts one glyph in a
 * bank, generates it with its own options and compares the bytes. When no extra channel is wanted
 * the font's bitmap is handed on as it is; otherwise the glyph gets a new one and the bank stays
 * unchanged. The remaining tests cover blur edges, default options and failures.
 */
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qesdk/font/font_system.h>
#include <qesdk/font/glyph_gen.h>

#include "glyph_bank_fixture.h"

using qeFontTest::TestBank;

namespace
{
    enum Mode { SDF, BITMAP };

    // One row of the table: options and source bitmap, then the expected channel count and bytes.
    // Rows are filled by position, so reordering fields silently changes their meaning wherever
    // the types still convert.
    struct ChannelCase
    {
        const char*          m_Name;
        Mode                 m_Mode;
        float                m_Spread;
        float                m_OutlineWidth;
        float                m_ShadowBlur;
        uint8_t              m_Shadow;
        uint8_t              m_ShadowFromOutline;
        uint8_t              m_SourceChannels;
        uint32_t             m_Width;
        uint32_t             m_Height;
        std::vector<uint8_t> m_Source;
        uint8_t              m_ExpectChannels;
        std::vector<uint8_t> m_Expect;
    };

    // Bytes are compared as text so that a mismatch prints readable decimal numbers.
    std::string Bytes(const uint8_t* data, size_t size)
    {
        std::string text;
        for (size_t i = 0; i < size; ++i)
            text += std::to_string(data[i]) + (i + 1 < size ? " " : "");
        return text;
    }

    std::string Bytes(const std::vector<uint8_t>& data)
    {
        return Bytes(data.data(), data.size());
    }

    // A 5 x 5 plane with one value in the middle.
    std::vector<uint8_t> Dot(uint8_t value)
    {
        // Index 12 is row 2, column 2. The blur weighs a 3 x 3 block by 1 2 1, 2 4 2, 1 2 1 over
        // 16, so 160 spreads to 40 in the middle, 20 beside it and 10 at the corners. A second
        // pass gives 360 / 16 = 22.5 in the middle, truncated to 22, then 240 / 16 = 15 and 160 /
        // 16 = 10.
        std::vector<uint8_t> plane(25, 0);
        plane[12] = value;
        return plane;
    }

    // Interleaves planes (each width x height) into one bitmap.
    std::vector<uint8_t> Interleave(std::vector<std::vector<uint8_t>> planes)
    {
        // The first plane sets the pixel count, so there must be at least one plane and none may
        // be shorter than the first.
        std::vector<uint8_t> out;
        for (size_t i = 0; i < planes[0].size(); ++i)
            for (const std::vector<uint8_t>& plane : planes)
                out.push_back(plane[i]);
        return out;
    }
}

// Glyph-bank glyphs stand in for any font's field: the generator widens
// whatever single-channel bitmap the font's loader gives.
TEST(GlyphGen, ChannelBytes)
{
    const std::vector<uint8_t> zeros25(25, 0);
    // In field mode a shadow blur above zero brings the three channels. The shadow byte is v x
    // 191.25 / m, truncated and capped at 191. With m = 159.375 the factor is 1.2: 100 gives 120,
    // 159 gives 190.8 and so 190, and 160 gives 192, capped to 191. In bitmap mode an outline
    // width or the shadow switch brings them, and the blur is truncated to whole passes, so 2.9
    // means two.
    const ChannelCase cases[] = {
        {"field without shadow blur is the font's own", SDF, 3, 0, 0, 0, 0,
         1, 6, 1, {0, 100, 190, 191, 192, 255}, 1, {0, 100, 190, 191, 192, 255}},
        {"shadow ramp m = 191.25 caps at 191", SDF, 3, 0, 1, 0, 0,
         1, 6, 1, {0, 100, 190, 191, 192, 255},
         3, {0, 0, 0, 100, 0, 100, 190, 0, 190, 191, 0, 191, 192, 0, 191, 255, 0, 191}},
        {"outline 1.5 spread 3: m = 159.375", SDF, 3, 1.5f, 1, 0, 0,
         1, 4, 1, {100, 159, 160, 255},
         3, {100, 0, 120, 159, 0, 190, 160, 0, 191, 255, 0, 191}},
        {"bitmap mode: shadow copies the face", BITMAP, 3, 0, 0, 1, 0,
         1, 3, 1, {0, 77, 255}, 3, {0, 0, 0, 77, 0, 77, 255, 0, 255}},
        {"bitmap mode: shadow from outline without outline is empty", BITMAP, 3, 0, 0, 1, 1,
         1, 2, 1, {77, 255}, 3, {77, 0, 0, 255, 0, 0}},
        {"bitmap mode: outline channel, no shadow", BITMAP, 3, 1, 0, 0, 0,
         2, 2, 1, {10, 20, 30, 40}, 3, {10, 20, 0, 30, 40, 0}},
        {"bitmap mode: outline channel, shadow from outline", BITMAP, 3, 1, 0, 1, 1,
         2, 2, 1, {10, 20, 30, 40}, 3, {10, 20, 20, 30, 40, 40}},
        {"bitmap mode: outline channel, shadow from face", BITMAP, 3, 1, 0, 1, 0,
         2, 2, 1, {10, 20, 30, 40}, 3, {10, 20, 10, 30, 40, 30}},
        {"bitmap mode: nothing wanted keeps the bitmap", BITMAP, 3, 0, 4, 0, 0,
         1, 2, 1, {10, 20}, 1, {10, 20}},
        {"bitmap mode: one blur pass on the shadow only", BITMAP, 3, 0, 1, 1, 0,
         1, 5, 5, Dot(160), 3,
         Interleave({Dot(160), zeros25, {0, 0, 0, 0, 0, 0, 10, 20, 10, 0, 0, 20, 40, 20, 0, 0, 10, 20, 10, 0, 0, 0, 0, 0, 0}})},
        {"bitmap mode: two blur passes", BITMAP, 3, 0, 2.9f, 1, 0,
         1, 5, 5, Dot(160), 3,
         Interleave({Dot(160), zeros25, {0, 0, 0, 0, 0, 0, 10, 15, 10, 0, 0, 15, 22, 15, 0, 0, 10, 15, 10, 0, 0, 0, 0, 0, 0}})},
    };
    for (const ChannelCase& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        // With no padding the bitmap is exactly width x height, so the source bytes in the table
        // need no border.
        TestBank bank(/*padding*/ 0, c.m_SourceChannels);
        // The descent is 0, so the ascent alone gives the bitmap height.
        bank.Add(65, (float)c.m_Width, (float)c.m_Height, 0, c.m_Source);
        qeFont::HFont font = qeFont::CreateGlyphBankFont("b", &bank.m_Source);
        ASSERT_NE(nullptr, font);

        qeFont::GlyphGenOptions options;
        // Fills in every default first; the lines below override only what the case varies.
        qeFont::InitGlyphGenOptions(&options);
        options.m_Spread = c.m_Spread;
        options.m_OutlineWidth = c.m_OutlineWidth;
        options.m_ShadowBlur = c.m_ShadowBlur;
        options.m_BitmapMode = c.m_Mode == BITMAP;
        options.m_Shadow = c.m_Shadow;
        options.m_ShadowFromOutline = c.m_ShadowFromOutline;

        qeFont::Glyph glyph;
        ASSERT_EQ(0u, qeFont::GenerateGlyph(font, 1, &options, &glyph));
        ASSERT_NE(nullptr, glyph.m_Bitmap);
        EXPECT_EQ(c.m_Width, glyph.m_BitmapWidth);
        EXPECT_EQ(c.m_Height, glyph.m_BitmapHeight);
        EXPECT_EQ(c.m_ExpectChannels, glyph.m_Channels);
        // The size check is fatal because the comparison below reads that many bytes from the
        // bitmap.
        ASSERT_EQ(c.m_Expect.size(), glyph.m_DataSize);
        EXPECT_EQ(Bytes(c.m_Expect), Bytes(glyph.m_Bitmap, glyph.m_DataSize));
        // One channel means the bank's own pointer was passed on. Three channels mean a new
        // bitmap, so flag 2, the mark of a borrowed one, must be clear.
        if (c.m_ExpectChannels == 1)
            EXPECT_EQ(bank.m_Glyphs[0].m_Data.data(), glyph.m_Bitmap);   // untouched bank bitmap
        else
            EXPECT_EQ(0, glyph.m_Flags & 2);                             // the widened bitmap is the glyph's own
        // Widening and blurring must work on a copy, since the bank's bytes are shared by later
        // loads.
        EXPECT_EQ(c.m_Source, bank.m_Glyphs[0].m_Data);
        qeFont::FreeGlyph(font, &glyph);
        qeFont::DestroyFont(font);
    }
}

TEST(GlyphGen, BlurBorders)
{
    // One-pixel-wide and one-pixel-high bitmaps are all border.
    std::vector<uint8_t> column = {200, 0, 50, 0, 255};
    std::vector<uint8_t> blurred = column;
    // Border pixels lack a full 3 x 3 neighbourhood and keep their value. With a width or height
    // of 1 no pixel has one, so even three passes change nothing.
    EXPECT_TRUE(qeFont::BlurChannel(blurred.data(), 1, 5, 1, 0, 3));
    EXPECT_EQ(column, blurred);
    EXPECT_TRUE(qeFont::BlurChannel(blurred.data(), 5, 1, 1, 0, 3));
    EXPECT_EQ(column, blurred);

    // Only the named channel changes; no passes or an empty bitmap is a no-op.
    std::vector<uint8_t> two = Interleave({Dot(160), Dot(80)});
    EXPECT_TRUE(qeFont::BlurChannel(two.data(), 5, 5, 2, 1, 1));
    // Byte 24 is channel 0 of the middle pixel, 12 x 2, and must stay 160. Byte 25 is channel 1,
    // 80 x 4 / 16 = 20, and the diagonal neighbour at pixel 6 gets 80 / 16 = 5.
    EXPECT_EQ(160, two[24]);
    EXPECT_EQ(20, two[25]);
    EXPECT_EQ(5, two[6 * 2 + 1]);
    std::vector<uint8_t> kept = two;
    EXPECT_TRUE(qeFont::BlurChannel(two.data(), 5, 5, 2, 0, 0));
    // A null pointer is fine when the width is 0, because no pixel is touched.
    EXPECT_TRUE(qeFont::BlurChannel(nullptr, 0, 5, 2, 0, 1));
    EXPECT_EQ(kept, two);

    // A channel index outside the bitmap is refused, not read.
    EXPECT_FALSE(qeFont::BlurChannel(two.data(), 5, 5, 2, 2, 1));
    // With zero channels even index 0 is out of range.
    EXPECT_FALSE(qeFont::BlurChannel(two.data(), 5, 5, 0, 0, 1));
}

TEST(GlyphGen, Failures)
{
    qeFont::GlyphGenOptions defaults;
    // The pointer passed in is returned, so the call can be used inside an expression.
    EXPECT_EQ(&defaults, qeFont::InitGlyphGenOptions(&defaults));
    EXPECT_EQ(1.0f, defaults.m_Scale);
    EXPECT_EQ(3.0f, defaults.m_Spread);
    EXPECT_EQ(0.0f, defaults.m_OutlineWidth);
    EXPECT_EQ(0.0f, defaults.m_ShadowBlur);
    EXPECT_EQ(191, defaults.m_EdgeValue);
    EXPECT_EQ(0, defaults.m_BitmapMode);
    EXPECT_EQ(1, defaults.m_Antialias);
    EXPECT_EQ(0, defaults.m_ShadowFromOutline);
    EXPECT_EQ(0, defaults.m_Shadow);

    // The four glyphs get indices 1 to 4 in the order added: no bitmap, usable, too short,
    // compressed.
    TestBank bank;
    bank.Add(32, 4, 0, 0);                       // no bitmap
    bank.Add(65, 2, 2, 0, {1, 2, 3, 4});
    bank.Add(66, 2, 2, 0, {1, 2, 3}).m_DataFlags = 0;   // shorter than 2 x 2
    bank.Add(67, 2, 2, 0, {1, 2, 3, 4}).m_DataFlags = 1; // compressed
    qeFont::HFont font = qeFont::CreateGlyphBankFont("b", &bank.m_Source);
    ASSERT_NE(nullptr, font);
    qeFont::GlyphGenOptions options;
    qeFont::InitGlyphGenOptions(&options);
    // Asking for a shadow forces the generator to read pixels. Without it a field bitmap is handed
    // on unread, and the short and compressed glyphs would not test the reading path.
    options.m_ShadowBlur = 1;
    qeFont::Glyph glyph;

    // Bad arguments.
    EXPECT_EQ(2u, qeFont::GenerateGlyph(nullptr, 1, &options, &glyph));
    EXPECT_EQ(2u, qeFont::GenerateGlyph(font, 1, nullptr, &glyph));
    EXPECT_EQ(2u, qeFont::GenerateGlyph(font, 1, &options, nullptr));
    // NaN compares false with everything, so a plain "less than or equal to zero" test would miss
    // it.
    for (float bad : {0.0f, -1.0f, NAN})
    {
        // Each bad value goes into a fresh copy, so only one field is wrong at a time.
        qeFont::GlyphGenOptions o = options;
        o.m_Scale = bad;
        EXPECT_EQ(2u, qeFont::GenerateGlyph(font, 1, &o, &glyph));
        o = options;
        o.m_Spread = bad;
        EXPECT_EQ(2u, qeFont::GenerateGlyph(font, 1, &o, &glyph));
    }

    // A glyph without bitmap succeeds with its metrics; a bad index gives
    // the font's own result.
    memset(&glyph, 0xCD, sizeof(glyph));
    EXPECT_EQ(0u, qeFont::GenerateGlyph(font, 1, &options, &glyph));
    EXPECT_EQ(nullptr, glyph.m_Bitmap);
    EXPECT_EQ(4.0f, glyph.m_Width);
    EXPECT_EQ(2u, qeFont::GenerateGlyph(font, 9, &options, &glyph));

    // Bitmaps that cannot be read pixel by pixel fail and leave a clear glyph.
    for (uint32_t index : {3u, 4u})
    {
        memset(&glyph, 0xCD, sizeof(glyph));
        EXPECT_EQ(2u, qeFont::GenerateGlyph(font, index, &options, &glyph)) << index;
        qeFont::Glyph zero;
        memset(&zero, 0, sizeof(zero));
        // The comparison covers the whole record, padding bytes included, so the failure path has
        // to clear it as a block.
        EXPECT_EQ(0, memcmp(&zero, &glyph, sizeof(glyph))) << index;
    }
    // The same font and options still work after the failures above.
    ASSERT_EQ(0u, qeFont::GenerateGlyph(font, 2, &options, &glyph));
    EXPECT_EQ(3, glyph.m_Channels);
    qeFont::FreeGlyph(font, &glyph);
    // Freeing clears the pointer, so the record no longer refers to the released bitmap.
    EXPECT_EQ(nullptr, glyph.m_Bitmap);
    qeFont::DestroyFont(font);
}
