/*
 * Exercises the calls that work on any font: choosing a type from the path, looking up a glyph by
 * code point, turning a size into a scale, and the printed dump. An in-memory glyph bank serves as
 * the font where one is needed. Each bank is declared before its font and outlives it, because the
 * font keeps using the bank's source record until it is destroyed.
 */
#include <math.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <qesdk/font/font_system.h>
#include <qetest/assert_death.h>
#include <qetest/log_capture.h>

#include "glyph_bank_fixture.h"

using qeFontTest::TestBank;

TEST(FontSystem, KindFromExtension)
{
    // The extension starts at the last dot of the whole path, so "fonts.d/font" yields ".d/font".
    // All-lower and all-upper case match, but the mixed ".Otf" does not.
    struct { const char* path; int type; const char* shown; } cases[] = {
        {"fonts/Vera.TTF", qeFont::FONT_TYPE_TTF, nullptr},
        {"fonts/vera.ttf", qeFont::FONT_TYPE_TTF, nullptr},
        {"a.otf", qeFont::FONT_TYPE_OTF, nullptr},
        {"a.OTF", qeFont::FONT_TYPE_OTF, nullptr},
        {"a.Otf", -1, ".Otf"},
        {"a.ttf.bak", -1, ".bak"},
        {"fonts.d/font", -1, ".d/font"},
        {"noextension", -1, ""},
        {"", -1, ""},
    };
    for (auto c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.type, qeFont::GetFontTypeFromPath(c.path));
        // Accepted types stop here, since the dummy bytes are only meant for names that are
        // refused.
        if (c.type >= 0)
            continue;
        // The loaders refuse the name before they read a byte.
        qeTest::LogCapture log;
        EXPECT_EQ(nullptr, qeFont::LoadFontFromMemory(c.path, "not a font", 10, false));
        std::vector<std::string> lines = log.Take();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(std::string("ERROR:FONT: Unsupported file type: '") + c.shown + "'\n", lines[0]);
    }
    EXPECT_EQ(-1, qeFont::GetFontTypeFromPath(nullptr));
    EXPECT_EQ(nullptr, qeFont::LoadFontFromMemory(nullptr, "x", 1, false));
}

TEST(FontSystem, GetGlyph)
{
    TestBank bank;
    bank.Add(65, 8, 10, 2, {1, 2, 3});
    qeFont::HFont font = qeFont::CreateGlyphBankFont("b", &bank.m_Source);
    ASSERT_NE(nullptr, font);
    qeFont::GlyphOptions options;
    memset(&options, 0, sizeof(options));
    options.m_Scale = 1.0f;

    // A missing code point leaves the record as it was.
    qeFont::Glyph glyph, before;
    // The 0xCD filler makes a stray write to the record show up in the memcmp below.
    memset(&glyph, 0xCD, sizeof(glyph));
    before = glyph;
    EXPECT_EQ(2u, qeFont::GetGlyph(font, 66, &options, &glyph));
    EXPECT_EQ(0, memcmp(&before, &glyph, sizeof(glyph)));

    // A found one gets the code point asked for, even when the load fails.
    EXPECT_EQ(0u, qeFont::GetGlyph(font, 65, &options, &glyph));
    EXPECT_EQ(65u, glyph.m_Codepoint);
    // Glyph indices start at 1; the bank's first glyph is 1, not 0.
    EXPECT_EQ(1u, glyph.m_GlyphIndex);
    memset(&glyph, 0, sizeof(glyph));
    // Without options the load fails with 2, yet the code point has already been stored by then.
    EXPECT_EQ(2u, qeFont::GetGlyph(font, 65, nullptr, &glyph));
    EXPECT_EQ(65u, glyph.m_Codepoint);
    EXPECT_EQ(2u, qeFont::GetGlyph(font, 65, &options, nullptr));

    // Sizes are truncated; nothing below zero or beyond 32 bits overflows.
    for (float size : {-5.0f, NAN, INFINITY, 1e20f})
        EXPECT_EQ(1.0f, qeFont::GetScaleFromSize(font, size));
    qeFont::DestroyFont(font);

    // A null handle trips an assertion in these calls instead of giving an error result.
    QE_EXPECT_ASSERT(qeFont::GetType(nullptr), "font");
    QE_EXPECT_ASSERT(qeFont::DestroyFont(nullptr), "hfont");
}

TEST(FontSystem, DebugFontPrintsGlyphs)
{
    TestBank bank;
    bank.Add(65, 8, 10, 2, {1, 2, 3}).m_LeftBearing = 1.5f;
    qeFont::HFont font = qeFont::CreateGlyphBankFont("bank", &bank.m_Source);
    ASSERT_NE(nullptr, font);
    testing::internal::CaptureStdout();
    // The bytes C3 A9 are one UTF-8 character, U+00E9. The bank lacks it, so its block is printed
    // with zero metrics rather than left out.
    qeFont::DebugFont(font, 1.0f, 3.0f, "A\xc3\xa9");
    std::string out = testing::internal::GetCapturedStdout();
    // The glyph's height is its ascent plus descent, 10 + 2 = 12. The font's own descent of 3
    // comes from the bank source and is independent of the glyph's 2.
    EXPECT_EQ("DebugFont: 'bank' type: 2\n"
              "  ascent:   10.000\n"
              "  descent:  3.000\n"
              "  line gap: 0.000\n"
              "\n"
              "    glyph: 'A' 0x41\n"
              "      width:    8.000\n"
              "      height:   12.000\n"
              "      advance:  9.000\n"
              "      lbearing: 1.500\n"
              "      ascent:   10.000\n"
              "      descent:  2.000\n"
              "    glyph: '\xc3\xa9' 0xE9\n"
              "      width:    0.000\n"
              "      height:   0.000\n"
              "      advance:  0.000\n"
              "      lbearing: 0.000\n"
              "      ascent:   0.000\n"
              "      descent:  0.000\n",
              out);
    qeFont::DestroyFont(font);
}
