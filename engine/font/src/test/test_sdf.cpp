/*
 * Checks the distance-field rasterizer against bytes worked out by hand or by a second, direct
 * computation. Outlines are written as path text, turned into a GlyphOutline, split into monotone
 * curves and then rasterized; Rasterize runs that chain and leaves the glyph in a Raster, which
 * frees the bitmap when it goes out of scope. Encode turns an expected distance into the byte the
 * field should hold. Outlines have y pointing up while bitmap rows run downwards, so lookups
 * negate y. The last test checks curve splitting and bounds without rasterizing.
 */
#include <math.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <qesdk/font/sdf.h>
#include "font_test_util.h"

using qeFontTest::MakeOutline;
using qeFontTest::OutlineText;

namespace
{
    // The zeroed struct leaves bitmap mode, antialiasing and the outline width off, so a test that
    // wants them sets them afterwards. With edge 191, distances from -spread to +spread map to
    // 127.25 up to 254.75 before rounding.
    qeFont::SdfParams Params(float scale, float spread, uint8_t edge = 191)
    {
        qeFont::SdfParams params = {};
        params.m_Scale = scale;
        params.m_Spread = spread;
        params.m_EdgeValue = edge;
        return params;
    }

    struct Raster
    {
        uint32_t       m_Result;
        qeFont::Glyph  m_Glyph;
        // Column and row of the bitmap's top left pixel, rows counted downwards: a shape reaching
        // y = 10 with a spread of 3 has m_Y0 = -13.
        int32_t        m_X0, m_Y0;

        // The byte at a point given in font units (scale 1), channel 0.
        uint8_t At(float x, float y) const
        {
            int32_t column = (int32_t)floorf(x) - m_X0;
            // Negate first, then floor: y = 15.5 gives -16, the row covering y from 15 to 16.
            // Flooring first would give -15, one row too low.
            int32_t row = (int32_t)floorf(-y) - m_Y0;
            EXPECT_TRUE(column >= 0 && column < m_Glyph.m_BitmapWidth && row >= 0 && row < m_Glyph.m_BitmapHeight);
            return m_Glyph.m_Bitmap[(row * m_Glyph.m_BitmapWidth + column) * m_Glyph.m_Channels];
        }
        // free accepts null, so a glyph without a bitmap needs no check. Rasterize clears m_Glyph
        // without freeing it, so each call needs a fresh Raster.
        ~Raster() { free(m_Glyph.m_Bitmap); }
    };

    // Hands its result back through out because ASSERT_EQ needs a void function; a failed
    // assertion leaves this helper only, not the calling test.
    void Rasterize(const char* text, const qeFont::SdfParams& params, Raster* out)
    {
        qeFont::GlyphOutline outline = MakeOutline(text);
        ASSERT_EQ(0u, qeFont::MakeOutlineMonotone(&outline));
        // Cleared first, so a call that makes no bitmap leaves the null pointer and zero sizes
        // that the failure test looks for.
        out->m_Glyph = {};
        out->m_Result = qeFont::RasterizeOutline(&outline, &params, &out->m_Glyph, &out->m_X0, &out->m_Y0);
        qeFont::FreeGlyphOutline(&outline);
    }

    // The distance-field byte of a signed distance, as the field encodes it.
    uint8_t Encode(float d, float spread, uint8_t edge)
    {
        // With edge 191 and spread 3 one pixel is worth 21.25 steps: d = 3 gives 254.75, rounded
        // to 255, and d = -3 gives 127.25, rounded to 127.
        float value = edge + d * (63.75f / spread);
        // The clamp must come before the cast, since converting a float outside the range of
        // uint8_t is undefined.
        value = value < 0 ? 0 : value > 255 ? 255 : value;
        return (uint8_t)(value + 0.5f);
    }

    const char* SQUARE = "M 0 0 L 0 10 L 10 10 L 10 0 Z";
}

// Every byte of the square's field against distances to the square measured
// directly: inside min distance to the sides, outside distance to the box.
TEST(DistanceField, SquareBytesAreExact)
{
    Raster r;
    Rasterize(SQUARE, Params(1, 3), &r);
    ASSERT_EQ(0u, r.m_Result);
    // 10 units at scale 1 plus a spread of 3 on both sides; the top row starts at -(10 + 3) = -13.
    ASSERT_EQ(16, r.m_Glyph.m_BitmapWidth);
    ASSERT_EQ(16, r.m_Glyph.m_BitmapHeight);
    EXPECT_EQ(-3, r.m_X0);
    EXPECT_EQ(-13, r.m_Y0);
    EXPECT_EQ(1, r.m_Glyph.m_Channels);
    EXPECT_EQ(256u, r.m_Glyph.m_DataSize);
    EXPECT_EQ(0, r.m_Glyph.m_Flags);
    for (int row = 0; row < 16; ++row)
    {
        for (int column = 0; column < 16; ++column)
        {
            double x = -3 + column + 0.5, y = 13 - row - 0.5;   // font units, y up
            bool inside = x > 0 && x < 10 && y > 0 && y < 10;
            double dx = std::max(std::max(-x, x - 10), 0.0), dy = std::max(std::max(-y, y - 10), 0.0);
            // A plain distance inside but a squared one outside; squaring the inside value next
            // lets one clamp at 9 = 3 * 3 serve both. The corner pixel has its centre at (-2.5,
            // 12.5), so sq = 12.5 is cut to 9 and d = 3.
            double sq = inside ? std::min(std::min(x, 10 - x), std::min(y, 10 - y)) : dx * dx + dy * dy;
            if (inside)
                sq *= sq;
            float d = sqrtf(std::min((float)sq, 9.0f));
            EXPECT_EQ(Encode(inside ? d : -d, 3, 191), r.m_Glyph.m_Bitmap[row * 16 + column]) << row << ", " << column;
        }
    }
    EXPECT_EQ(255, r.m_Glyph.m_Bitmap[8 * 16 + 8]) << "more than 3 pixels inside";
    EXPECT_EQ(127, r.m_Glyph.m_Bitmap[0]) << "corner, more than 3 pixels outside";
}

TEST(DistanceField, OverlapsMeasureTheOuterBoundary)
{
    // A plus sign of two rectangles of the same direction.
    const char* plus = "M 0 10 L 0 20 L 30 20 L 30 10 Z M 10 0 L 10 30 L 20 30 L 20 0 Z";
    // A spread of 8 keeps these distances below the clamp. At the centre a hidden edge 4.5 away
    // would encode as 227 and the outer corner 6.36 away as 242, so a tolerance of 1 still tells
    // them apart.
    Raster r;
    Rasterize(plus, Params(1, 8), &r);
    ASSERT_EQ(0u, r.m_Result);
    // Centre: 4.5 from the inner edges, sqrt(40.5) from the nearest outer corner.
    EXPECT_NEAR(Encode(sqrtf(40.5f), 8, 191), r.At(15.5f, 15.5f), 1);
    // In the upper arm, 1.5 above the horizontal bar's hidden top edge, 4.5 from the arm's sides.
    EXPECT_NEAR(Encode(4.5f, 8, 191), r.At(15.5f, 21.5f), 1);

    struct Case { const char* m_Outline; bool m_Inside; float m_Distance; const char* m_Why; };
    // The centre (15.5, 15.5) is 14.5 from the outer square, which the spread cuts to 8. In the
    // hole the nearest side is at 20, so the distance is 20 - 15.5 = 4.5, taken as negative.
    const Case cases[] = {
        {"M 0 0 L 0 30 L 30 30 L 30 0 Z M 10 10 L 10 20 L 20 20 L 20 10 Z", true, 8, "nested same direction: hidden"},
        {"M 0 0 L 0 30 L 30 30 L 30 0 Z M 10 10 L 20 10 L 20 20 L 10 20 Z", false, 4.5f, "opposite direction: a hole"},
    };
    for (const Case& c : cases)
    {
        Raster nested;
        Rasterize(c.m_Outline, Params(1, 8), &nested);
        ASSERT_EQ(0u, nested.m_Result);
        EXPECT_NEAR(Encode(c.m_Inside ? c.m_Distance : -c.m_Distance, 8, 191), nested.At(15.5f, 15.5f), 1) << c.m_Why;
    }
}

TEST(DistanceField, FailuresAndEmptyOutlines)
{
    struct Case { const char* m_Outline; float m_Scale; float m_Spread; uint32_t m_Result; bool m_Bitmap; const char* m_Why; };
    // The width is 10 * scale + 2 * spread: 6553 gives 65532, 10000 gives 100002. NaN has its own
    // row because every ordered comparison with it is false, so a test for spread <= 0 alone would
    // let it through.
    const Case cases[] = {
        {SQUARE, 1, 0, 2, false, "spread 0"},
        {SQUARE, 1, -1, 2, false, "negative spread"},
        {SQUARE, 1, NAN, 2, false, "NaN spread"},
        {SQUARE, 1, INFINITY, 2, false, "infinite spread"},
        {SQUARE, 10000, 1, 2, false, "100002 pixels wide: more than a glyph's 16-bit size"},
        {SQUARE, 6553, 1, 0, true, "65532 pixels wide still fits"},
        {SQUARE, 1e30f, 1, 2, false, "huge scale"},
        {"", 1, 3, 0, false, "empty outline"},
        {"M 5 5 Z", 1, 3, 0, false, "a lone point has no edge"},
    };
    for (const Case& c : cases)
    {
        if (c.m_Bitmap && c.m_Scale > 1000)
        {
            // Wide but one pixel row high: a thin sliver keeps the test small.
            Raster r;
            // At scale 6553 the height of 0.0001 is about 0.66 pixels, while the full square would
            // need 65532 * 65532 bytes, over 4 GB.
            Rasterize("M 0 0 L 0 0.0001 L 10 0.0001 L 10 0 Z", Params(c.m_Scale, c.m_Spread), &r);
            EXPECT_EQ(c.m_Result, r.m_Result) << c.m_Why;
            EXPECT_NE(nullptr, r.m_Glyph.m_Bitmap) << c.m_Why;
            continue;
        }
        Raster r;
        Rasterize(c.m_Outline, Params(c.m_Scale, c.m_Spread), &r);
        EXPECT_EQ(c.m_Result, r.m_Result) << c.m_Why;
        // Outlines without an edge succeed with result 0 but still give no bitmap, so the result
        // alone does not tell whether there are pixels.
        EXPECT_EQ(c.m_Bitmap, r.m_Glyph.m_Bitmap != nullptr) << c.m_Why;
        if (!c.m_Bitmap)
        {
            EXPECT_EQ(0, r.m_Glyph.m_BitmapWidth) << c.m_Why;
            EXPECT_EQ(0u, r.m_Glyph.m_DataSize) << c.m_Why;
        }
    }
}

TEST(DistanceField, BitmapMode)
{
    // Pixel centres fall exactly on the left (x = 0.5) and right (x = 10.5) sides.
    const char* square = "M 0.5 0 L 0.5 10 L 10.5 10 L 10.5 0 Z";
    qeFont::SdfParams params = Params(1, 2);
    params.m_BitmapMode = 1;
    Raster hard;
    Rasterize(square, params, &hard);
    ASSERT_EQ(0u, hard.m_Result);
    EXPECT_EQ(1, hard.m_Glyph.m_Channels);
    EXPECT_EQ(255, hard.At(0.5f, 5.5f)) << "on the left side";
    EXPECT_EQ(255, hard.At(10.5f, 5.5f)) << "on the right side: distance 0 counts as covered";
    EXPECT_EQ(0, hard.At(11.5f, 5.5f));
    EXPECT_EQ(255, hard.At(5.5f, 5.5f));

    // Bitmap mode stays on from the first half; the outline width adds the second channel.
    params.m_Antialias = 1;
    params.m_OutlineWidth = 1;
    Raster soft;
    Rasterize(square, params, &soft);
    ASSERT_EQ(0u, soft.m_Result);
    ASSERT_EQ(2, soft.m_Glyph.m_Channels);
    EXPECT_EQ(2u * soft.m_Glyph.m_BitmapWidth * soft.m_Glyph.m_BitmapHeight, soft.m_Glyph.m_DataSize);
    EXPECT_EQ(128, soft.At(10.5f, 5.5f)) << "half covered on the edge";
    // At reads channel 0 only, so the pixel at (11.5, 5.5) is addressed by hand: floor(-5.5) = -6
    // is its row. It lies 1 outside the shape, exactly on the edge of the 1 wide outline, hence 0
    // and 128.
    int32_t column = 11 - soft.m_X0, row = -6 - soft.m_Y0;
    const uint8_t* pixel = soft.m_Glyph.m_Bitmap + 2 * (row * soft.m_Glyph.m_BitmapWidth + column);
    EXPECT_EQ(0, pixel[0]) << "one pixel outside";
    EXPECT_EQ(128, pixel[1]) << "the outline channel reaches one pixel further";
}

TEST(DistanceField, MonotoneSplitAndBounds)
{
    struct Case { const char* m_In; const char* m_Out; float m_Bounds[4]; };
    // Curves are cut where y turns. The first one peaks at t = 0.5 with y = 5, not at its control
    // point's 10, and the bounds follow the curve too. The second is flat only at its start, so it
    // stays whole.
    const Case cases[] = {
        {"M 0 0 Q 5 10 10 0 Z", "M 0 0 Q 2.5 5 5 5 Q 7.5 5 10 0 Z", {0, 0, 10, 5}},
        {"M 0 0 Q 5 0 10 10 Z", "M 0 0 Q 5 0 10 10 Z", {0, 0, 10, 10}},
        {"M 0 0 C 0 4 10 4 10 0 Z", "M 0 0 C 0 2 2.5 3 5 3 C 7.5 3 10 2 10 0 Z", {0, 0, 10, 3}},
        {"M 0 0 L 4 4 Z", "M 0 0 L 4 4 Z", {0, 0, 4, 4}},
    };
    for (const Case& c : cases)
    {
        qeFont::GlyphOutline outline = MakeOutline(c.m_In);
        float bounds[4];
        // Taken before the split, so the bounds must find the curve's extremes without relying on
        // cut points.
        ASSERT_TRUE(qeFont::GetOutlineBounds(&outline, &bounds[0], &bounds[1], &bounds[2], &bounds[3]));
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(c.m_Bounds[i], bounds[i]) << c.m_In;
        ASSERT_EQ(0u, qeFont::MakeOutlineMonotone(&outline));
        EXPECT_EQ(c.m_Out, OutlineText(outline)) << c.m_In;
        qeFont::FreeGlyphOutline(&outline);
    }
    // An S-shaped cubic turns twice: three y-monotone pieces.
    qeFont::GlyphOutline s = MakeOutline("M 0 0 C 0 10 10 -10 10 0");
    ASSERT_EQ(0u, qeFont::MakeOutlineMonotone(&s));
    // One move and three cubics: y = 30t(1 - t)(1 - 2t) has two turning points between 0 and 1.
    EXPECT_EQ(4u, s.m_Count);
    qeFont::FreeGlyphOutline(&s);
}
