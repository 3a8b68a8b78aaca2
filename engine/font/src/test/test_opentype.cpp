#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <qesdk/font/opentype.h>
#include "font_test_util.h"

using qeFontTest::GlyphText;
using qeFontTest::LoadFixture;

namespace
{
    struct LoadCase
    {
        const char* m_File;
        uint32_t    m_FontIndex;
        uint32_t    m_Kind;      // 0: the load fails
        const char* m_Why;
    };

    const LoadCase LOAD_CASES[] = {
        {"basic.ttf", 0, qeFont::OUTLINE_KIND_TRUETYPE, "plain TrueType"},
        {"basic.ttf", 1, 0, "a single font has only font 0"},
        {"basic_loca0.ttf", 0, qeFont::OUTLINE_KIND_TRUETYPE, "short loca offsets"},
        {"sig_true.ttf", 0, qeFont::OUTLINE_KIND_TRUETYPE, "\"true\" signature"},
        {"sig_typ1.ttf", 0, qeFont::OUTLINE_KIND_TRUETYPE, "\"typ1\" signature"},
        {"sig_bad.ttf", 0, 0, "unknown signature"},
        {"collection.ttc", 0, qeFont::OUTLINE_KIND_TRUETYPE, "collection member 0"},
        {"collection.ttc", 1, qeFont::OUTLINE_KIND_TRUETYPE, "collection member 1"},
        {"collection.ttc", 2, 0, "past the collection"},
        {"collection_bad_second.ttc", 0, 0, "a bad second member fails the whole collection"},
        {"cmap_f2_only.ttf", 0, 0, "only a format 2 cmap"},
        {"cmap_mac_only.ttf", 0, 0, "only a Macintosh cmap"},
        {"cmap_f4_bad_end.ttf", 0, 0, "format 4 not ending at 0xFFFF"},
        {"hmtx_short.ttf", 0, 0, "hmtx without the trailing bearings"},
        {"upm_zero.ttf", 0, 0, "units per em 0"},
        {"hmetrics_zero.ttf", 0, 0, "no long horizontal metrics"},
        {"cff.otf", 0, qeFont::OUTLINE_KIND_CFF, "CFF"},
        {"cff_and_glyf.otf", 0, qeFont::OUTLINE_KIND_CFF, "CFF wins over glyf"},
        {"cff2_and_cff.otf", 0, qeFont::OUTLINE_KIND_CFF2, "CFF2 wins over CFF"},
        {"cff2.otf", 0, qeFont::OUTLINE_KIND_CFF2, "CFF2"},
        {"cid.otf", 0, qeFont::OUTLINE_KIND_CFF, "CID-keyed CFF with FDSelect"},
        {"cid_no_fdselect.otf", 0, 0, "CID-keyed CFF without FDSelect"},
    };
}

TEST(OpenTypeFont, LoadCases)
{
    for (const LoadCase& c : LOAD_CASES)
    {
        std::vector<uint8_t> data = LoadFixture(c.m_File);
        qeFont::OpenTypeFont* font = qeFont::LoadOpenTypeFont(data.data(), (uint32_t)data.size(), c.m_FontIndex);
        if (c.m_Kind == 0)
            EXPECT_EQ(nullptr, font) << c.m_Why;
        else if (font)
            EXPECT_EQ(c.m_Kind, (uint32_t)qeFont::GetOutlineKind(font)) << c.m_Why;
        else
            ADD_FAILURE() << c.m_Why;
        qeFont::DeleteOpenTypeFont(font);
    }
    EXPECT_EQ(nullptr, qeFont::LoadOpenTypeFont(nullptr, 0, 0));
}

TEST(OpenTypeFont, CmapSelectionAndLookup)
{
    struct Case { const char* m_File; uint32_t m_Code; uint32_t m_Glyph; const char* m_Why; };
    const Case cases[] = {
        {"cmap_p0f4_p3e10f12.ttf", 65, 3, "platform 3 encoding 10 format 12 (18) beats platform 0 format 4 (15)"},
        {"cmap_p3e1f4_p0f4.ttf", 65, 3, "platform 0 format 4 beats platform 3 encoding 1 format 4"},
        {"basic.ttf", 65, 2, "format 4 lookup"},
        {"basic.ttf", 32, 1, "format 4 lookup of the space"},
        {"basic.ttf", 66, 3, "format 4 lookup"},
        {"basic.ttf", 0x10000, 0, "beyond the reach of format 4"},
        {"basic.ttf", 0x4E00, 0, "not mapped"},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> data = LoadFixture(c.m_File);
        qeFont::OpenTypeFont* font = qeFont::LoadOpenTypeFont(data.data(), (uint32_t)data.size(), 0);
        ASSERT_NE(nullptr, font) << c.m_File;
        EXPECT_EQ(c.m_Glyph, qeFont::FindGlyphIndex(font, c.m_Code)) << c.m_Why;
        qeFont::DeleteOpenTypeFont(font);
    }
}

TEST(OpenTypeFont, MetricsAndScale)
{
    std::vector<uint8_t> data = LoadFixture("basic.ttf");
    qeFont::OpenTypeFont* font = qeFont::LoadOpenTypeFont(data.data(), (uint32_t)data.size(), 0);
    ASSERT_NE(nullptr, font);
    int32_t advance, bearing;
    qeFont::GetGlyphHMetrics(font, 2, &advance, &bearing);
    EXPECT_EQ(1100, advance);
    // Past the long metrics: the last advance and a bearing of the short array.
    qeFont::GetGlyphHMetrics(font, 8, &advance, &bearing);
    EXPECT_EQ(600, advance);
    EXPECT_EQ(0, bearing);
    int32_t ascender, descender, gap;
    qeFont::GetFontVMetrics(font, &ascender, &descender, &gap);
    EXPECT_EQ(1900, ascender);
    EXPECT_EQ(-500, descender);
    EXPECT_EQ(67, gap);
    EXPECT_FLOAT_EQ(0.01171875f, qeFont::GetScaleForPixelSize(font, 24));
    int32_t box[4];
    ASSERT_TRUE(qeFont::GetGlyphBox(font, 2, &box[0], &box[1], &box[2], &box[3]));
    EXPECT_EQ(0, box[0]);
    EXPECT_EQ(0, box[1]);
    EXPECT_EQ(100, box[2]);
    EXPECT_EQ(200, box[3]);
    EXPECT_FALSE(qeFont::GetGlyphBox(font, 1, &box[0], &box[1], &box[2], &box[3])) << "empty glyph";
    EXPECT_FALSE(qeFont::GetGlyphBox(font, 9, &box[0], &box[1], &box[2], &box[3])) << "past the glyph count";
    qeFont::DeleteOpenTypeFont(font);
}

TEST(OpenTypeFont, TrueTypeOutlines)
{
    struct Case { uint32_t m_Glyph; const char* m_Outline; const char* m_Why; };
    const Case cases[] = {
        {1, "", "no contours"},
        {3, "M 0 0 L 0 10 L 10 10 L 10 0 Z", "square"},
        {4, "M 50 0 Q 0 0 0 50 Q 0 100 50 100 Q 100 100 100 50 Q 100 0 50 0 Z",
         "off-curve points only: start at the midpoint of the first and last, quadratics through midpoints"},
        {5, "M 50 10 Q 0 0 50 100 Q 100 0 50 10 Z M 200 0 L 300 0 L 250 80 Z", "off-curve first point starts at the on-curve last"},
        {6, "M 50 20 L 50 120 L 100 120 L 100 20 Z", "bit 11: the offset goes through the scale"},
        {7, "M 100 40 L 100 140 L 150 140 L 150 40 Z", "bits 11 and 12: the offset is not scaled"},
        {8, "M 0 0 L 0 200 L 100 200 L 100 0 Z M 100 200 L 100 210 L 110 210 L 110 200 Z", "placed by point numbers"},
        {9, "fail", "past the glyph count"},
    };
    for (const char* file : {"basic.ttf", "basic_loca0.ttf"})
    {
        std::vector<uint8_t> data = LoadFixture(file);
        qeFont::OpenTypeFont* font = qeFont::LoadOpenTypeFont(data.data(), (uint32_t)data.size(), 0);
        ASSERT_NE(nullptr, font);
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Outline, GlyphText(font, c.m_Glyph)) << file << ": " << c.m_Why;
        qeFont::DeleteOpenTypeFont(font);
    }
}

TEST(OpenTypeFont, CompositeDepthAndShortGlyphs)
{
    std::vector<uint8_t> data = LoadFixture("deep.ttf");
    qeFont::OpenTypeFont* font = qeFont::LoadOpenTypeFont(data.data(), (uint32_t)data.size(), 0);
    ASSERT_NE(nullptr, font);
    // Glyph n holds n - 1 nested composites around the square of glyph 1.
    EXPECT_EQ("M 0 0 L 0 10 L 10 10 L 10 0 Z", GlyphText(font, 32)) << "31 levels of composites";
    EXPECT_EQ("fail", GlyphText(font, 33)) << "32 levels of composites";
    EXPECT_EQ("fail", GlyphText(font, 40)) << "a component referring to itself";
    qeFont::DeleteOpenTypeFont(font);

    for (const char* file : {"glyf_1_bytes.ttf", "glyf_9_bytes.ttf"})
    {
        data = LoadFixture(file);
        font = qeFont::LoadOpenTypeFont(data.data(), (uint32_t)data.size(), 0);
        ASSERT_NE(nullptr, font) << file;
        EXPECT_EQ("", GlyphText(font, 0)) << file << ": zero bytes are an empty glyph";
        EXPECT_EQ("fail", GlyphText(font, 1)) << file;
        int32_t box[4];
        EXPECT_FALSE(qeFont::GetGlyphBox(font, 1, &box[0], &box[1], &box[2], &box[3])) << file;
        qeFont::DeleteOpenTypeFont(font);
    }
}

// Every prefix of a good font, loaded into an exact-size buffer so that ASan
// sees any read past the end, must fail or answer without reading outside.
TEST(OpenTypeFont, TruncatedFilesStayInside)
{
    for (const char* file : {"basic.ttf", "cff.otf", "cff2_blend.otf", "collection.ttc", "cid.otf"})
    {
        std::vector<uint8_t> data = LoadFixture(file);
        for (size_t length = 0; length <= data.size(); length += (length < 400 ? 1 : 7))
        {
            uint8_t* copy = (uint8_t*)malloc(length ? length : 1);
            memcpy(copy, data.data(), length);
            qeFont::OpenTypeFont* font = qeFont::LoadOpenTypeFont(copy, (uint32_t)length, 0);
            if (font)
            {
                for (uint32_t g = 0; g <= qeFont::GetGlyphCount(font); ++g)
                {
                    qeFont::GlyphOutline outline = {};
                    qeFont::GetGlyphOutline(font, g, &outline);
                    qeFont::FreeGlyphOutline(&outline);
                    int32_t box[4];
                    qeFont::GetGlyphBox(font, g, &box[0], &box[1], &box[2], &box[3]);
                }
                qeFont::FindGlyphIndex(font, 65);
            }
            qeFont::DeleteOpenTypeFont(font);
            free(copy);
        }
    }
}

// A real font against outlines that fontTools decoded from the same file
// (fixtures/make_fonts.py): code point to glyph, metrics, box and every
// command of simple and composite glyphs.
TEST(OpenTypeFont, RealFontMatchesReferenceOutlines)
{
    std::ifstream reference(std::string(QE_FONT_FIXTURES) + "/reference_outlines.txt");
    ASSERT_TRUE(reference.good());
    std::string text = qeTest::ReadFile(QE_FONT_REFERENCE);
    ASSERT_FALSE(text.empty());
    std::vector<uint8_t> data(text.begin(), text.end());
    qeFont::OpenTypeFont* font = qeFont::LoadOpenTypeFont(data.data(), (uint32_t)data.size(), 0);
    ASSERT_NE(nullptr, font);
    ASSERT_EQ(qeFont::OUTLINE_KIND_TRUETYPE, qeFont::GetOutlineKind(font));

    std::string line;
    uint32_t glyphs_checked = 0;
    while (std::getline(reference, line))
    {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "metrics")
        {
            int32_t upm, ascender, descender, gap, count;
            in >> upm >> ascender >> descender >> gap >> count;
            int32_t a, d, g;
            qeFont::GetFontVMetrics(font, &a, &d, &g);
            EXPECT_EQ(ascender, a);
            EXPECT_EQ(descender, d);
            EXPECT_EQ(gap, g);
            EXPECT_EQ((uint32_t)count, qeFont::GetGlyphCount(font));
            EXPECT_FLOAT_EQ(24.0f / upm, qeFont::GetScaleForPixelSize(font, 24));
            continue;
        }
        ASSERT_EQ("glyph", kind);
        uint32_t code, glyph, command_count;
        int32_t advance, bearing, box[4];
        in >> code >> glyph >> advance >> bearing >> box[0] >> box[1] >> box[2] >> box[3] >> command_count;
        EXPECT_EQ(glyph, qeFont::FindGlyphIndex(font, code)) << code;
        int32_t a, b;
        qeFont::GetGlyphHMetrics(font, glyph, &a, &b);
        EXPECT_EQ(advance, a) << code;
        EXPECT_EQ(bearing, b) << code;
        int32_t our_box[4];
        ASSERT_TRUE(qeFont::GetGlyphBox(font, glyph, &our_box[0], &our_box[1], &our_box[2], &our_box[3]));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(box[i], our_box[i]) << code;

        qeFont::GlyphOutline outline = {};
        ASSERT_EQ(0u, qeFont::GetGlyphOutline(font, glyph, &outline)) << code;
        ASSERT_EQ(command_count, outline.m_Count) << code;
        for (uint32_t i = 0; i < command_count; ++i)
        {
            ASSERT_TRUE(std::getline(reference, line));
            std::istringstream command(line);
            char letter;
            command >> letter;
            const qeFont::PathCommand& c = outline.m_Commands[i];
            const uint32_t expected_type = letter == 'M' ? qeFont::PATH_MOVE_TO : letter == 'L' ? qeFont::PATH_LINE_TO
                                         : letter == 'Q' ? qeFont::PATH_QUAD_TO : qeFont::PATH_CLOSE;
            ASSERT_EQ(expected_type, c.m_Command) << code << " command " << i;
            const float* points[2] = {c.m_P1, c.m_P2};
            uint32_t used = letter == 'Q' ? 2 : letter == 'Z' ? 0 : 1;
            for (uint32_t p = 0; p < used; ++p)
            {
                float x, y;
                command >> x >> y;
                EXPECT_NEAR(x, points[p][0], 1e-3) << code << " command " << i;
                EXPECT_NEAR(y, points[p][1], 1e-3) << code << " command " << i;
            }
        }
        qeFont::FreeGlyphOutline(&outline);
        ++glyphs_checked;
    }
    EXPECT_EQ(10u, glyphs_checked);
    qeFont::DeleteOpenTypeFont(font);
}
