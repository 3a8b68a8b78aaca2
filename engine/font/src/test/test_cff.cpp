/*
 * Runs CFF, CFF2 and CID-keyed glyph programs and compares the outlines and boxes they produce
 * with expected values. One table drives the outline test: each row names a font file, a glyph and
 * the path text that GlyphText should give, and the row's reason is printed on a mismatch. A
 * second table checks bounding boxes within a single font, including glyphs that have none. In
 * both tests the vector with the file's bytes outlives the font made from it.
 */
#include <gtest/gtest.h>
#include <qesdk/font/opentype.h>
#include "font_test_util.h"

using qeFontTest::GlyphText;
using qeFontTest::LoadFixture;

namespace
{
    // Limits come as pairs of rows on either side of the edge: ten nested calls draw and eleven
    // fail, 513 operands draw and 514 fail. The bias is added to the operand of a subroutine call,
    // so operand 0 means subroutine 107 in the font with 1239 of them and 1131 in the font with
    // 1240.
    struct CharstringCase
    {
        const char* m_File;
        uint32_t    m_Glyph;
        // Coordinates are absolute, while charstring operators take deltas. In the flex row the
        // points after 20 20 are running sums: plus 10 20 gives 30 40, plus 30 40 gives 60 80,
        // plus 50 60 gives 110 140.
        const char* m_Outline;    // "fail" when the glyph fails
        const char* m_Why;
    };

    // The charstrings are in fixtures/make_fonts.py.
    const CharstringCase CASES[] = {
        {"cff.otf", 1, "M 10 20 L 40 20 L 40 50 Z", "rmoveto with three operands drops the width"},
        {"cff.otf", 2, "M 0 0 L 10 10 Z", "two hstem pairs and an implicit vstem pair: one mask byte"},
        {"cff.otf", 3, "M 0 0 L 10 10 Z", "nine stems: two mask bytes"},
        {"cff.otf", 4, "M 0 0 L 5 5 Z M 5 5 Z", "local subroutine; a move closes the open contour"},
        {"cff.otf", 5, "M 0 0 L 7 7 Z", "global subroutine"},
        {"cff.otf", 6, "M 0 0 C 10 10 30 30 60 60 L 70 60 Z", "curve and line"},
        {"cff.otf", 8, "fail", "accented endchar after a contour"},
        {"cff.otf", 9, "M 0 0 L 5 0 L 5 5 Z M 100 0 L 110 0 L 110 10 L 100 10 Z", "accented endchar: base, then the moved accent"},
        {"cff.otf", 10, "M 10 20 L 20 20 C 30 40 60 80 110 140 C 180 220 270 320 380 440 Z", "flex"},
        {"cff.otf", 40, "fail", "past the glyph count"},
        {"cff_subrs_1239.otf", 1, "M 0 0 L 1239 0 Z", "1239 subroutines: bias 107"},
        {"cff_subrs_1240.otf", 1, "M 0 0 L 1240 0 Z", "1240 subroutines: bias 1131"},
        {"cff_nesting.otf", 1, "fail", "eleven nested calls"},
        {"cff_nesting.otf", 2, "M 0 0 L 1 1 Z", "ten nested calls"},
        {"cff_stack.otf", 1, "M 3 4 Z", "513 operands"},
        {"cff_stack.otf", 2, "fail", "514 operands"},
        {"cid.otf", 1, "M 0 0 L 10 0 L 10 10 L 0 10 Z", "CID-keyed glyph through FDSelect"},
        {"cff2.otf", 1, "M 0 0 L 10 0 L 10 10 Z", "no endchar: closed at the last byte"},
        {"cff2.otf", 2, "M 5 6 L 6 7 Z", "blend with no regions pops only its count"},
        {"cff2.otf", 3, "M 10 20 L 40 20 Z", "CFF2 has no width: rmoveto moves by the last two"},
        {"cff2_blend.otf", 4, "M 10 120 L 15 125 Z", "blend adds the delta times the region scalar"},
        {"cff2_blend.otf", 2, "fail", "blend with one region and too few operands"},
    };
}

TEST(CffOutlines, Charstrings)
{
    for (const CharstringCase& c : CASES)
    {
        std::vector<uint8_t> data = LoadFixture(c.m_File);
        qeFont::OpenTypeFont* font = qeFont::LoadOpenTypeFont(data.data(), (uint32_t)data.size(), 0);
        // A font that does not load ends the whole test, so the rows after it are not tried.
        ASSERT_NE(nullptr, font) << c.m_File;
        EXPECT_EQ(c.m_Outline, GlyphText(font, c.m_Glyph)) << c.m_File << " glyph " << c.m_Glyph << ": " << c.m_Why;
        qeFont::DeleteOpenTypeFont(font);
    }
}

TEST(CffOutlines, BoxesFollowTheCurves)
{
    std::vector<uint8_t> data = LoadFixture("cff.otf");
    qeFont::OpenTypeFont* font = qeFont::LoadOpenTypeFont(data.data(), (uint32_t)data.size(), 0);
    ASSERT_NE(nullptr, font);
    // The box is least x, least y, greatest x, greatest y. Glyph 9 draws a base up to (5, 5) and
    // an accent from (100, 0) to (110, 10), so its box has to span both: 0, 0, 110, 10.
    struct Case { uint32_t m_Glyph; bool m_HasBox; int32_t m_Box[4]; };
    const Case cases[] = {
        {6, true, {0, 0, 70, 60}},
        {12, true, {0, 0, 10, 8}},     // the curve's top, not its control points
        {11, true, {0, 0, 5, 5}},      // through a subroutine
        {9, true, {0, 0, 110, 10}},
        {0, false, {0, 0, 0, 0}},      // draws nothing
        {8, false, {0, 0, 0, 0}},      // fails
    };
    for (const Case& c : cases)
    {
        int32_t box[4] = {0, 0, 0, 0};
        // False covers both a glyph that draws nothing and one that fails; the caller cannot tell
        // them apart from this result.
        ASSERT_EQ(c.m_HasBox, qeFont::GetGlyphBox(font, c.m_Glyph, &box[0], &box[1], &box[2], &box[3])) << c.m_Glyph;
        if (c.m_HasBox)
        {
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(c.m_Box[i], box[i]) << c.m_Glyph;
        }
    }
    qeFont::DeleteOpenTypeFont(font);
}
