/*
 * Turns font outlines into short strings and back, so tests can compare whole glyph shapes as
 * text. GlyphText fetches one glyph from a font, formats it through OutlineText and frees it
 * again. MakeOutline goes the other way and allocates an outline from the same notation. Fixture
 * bytes are read from the directory named by QE_FONT_FIXTURES.
 */
#pragma once
// Fixture fonts (written at build time by fixtures/make_fonts.py) and
// outline comparison for the font tests.
#include <gtest/gtest.h>
#include <math.h>
#include <string>
#include <vector>
#include <qetest/files.h>
#include <qesdk/font/opentype.h>

namespace qeFontTest
{
    inline std::vector<uint8_t> LoadFixture(const char* name)
    {
        // EXPECT_FALSE doesn't stop the test, so a missing fixture is recorded as a failure and
        // the caller still gets an empty vector.
        std::string data = qeTest::ReadFile(std::string(QE_FONT_FIXTURES) + "/" + name);
        EXPECT_FALSE(data.empty()) << name;
        return std::vector<uint8_t>(data.begin(), data.end());
    }

    // An outline as text: "M x y", "L x y", "Q x1 y1 x2 y2", "C x1 y1 x2 y2 x3 y3", "Z", space-separated.
    inline std::string OutlineText(const qeFont::GlyphOutline& outline)
    {
        std::string text;
        // Six %g floats take at most 12 characters each, so the longest command needs about 80
        // bytes.
        char buffer[160];
        for (uint32_t i = 0; i < outline.m_Count; ++i)
        {
            const qeFont::PathCommand& c = outline.m_Commands[i];
            switch (c.m_Command)
            {
                // %g keeps six significant digits and drops trailing zeros: 100.0f prints as "100"
                // and 1234.567f as "1234.57", so smaller differences don't show up in comparisons.
                case qeFont::PATH_MOVE_TO: snprintf(buffer, sizeof(buffer), "M %g %g", c.m_P1[0], c.m_P1[1]); break;
                case qeFont::PATH_LINE_TO: snprintf(buffer, sizeof(buffer), "L %g %g", c.m_P1[0], c.m_P1[1]); break;
                case qeFont::PATH_QUAD_TO: snprintf(buffer, sizeof(buffer), "Q %g %g %g %g", c.m_P1[0], c.m_P1[1], c.m_P2[0], c.m_P2[1]); break;
                case qeFont::PATH_CUBIC_TO:
                    snprintf(buffer, sizeof(buffer), "C %g %g %g %g %g %g", c.m_P1[0], c.m_P1[1], c.m_P2[0], c.m_P2[1], c.m_P3[0], c.m_P3[1]);
                    break;
                default: snprintf(buffer, sizeof(buffer), "Z"); break;
            }
            if (!text.empty())
                text += ' ';
            text += buffer;
        }
        return text;
    }

    // The outline of one glyph as text, or "fail" when the glyph fails.
    inline std::string GlyphText(const qeFont::OpenTypeFont* font, uint32_t glyph)
    {
        qeFont::GlyphOutline outline = {};
        if (qeFont::GetGlyphOutline(font, glyph, &outline) != 0)
        {
            // A failed call must leave no command array behind, since this path returns without
            // freeing. An empty glyph that succeeds gives "" rather than "fail".
            EXPECT_EQ(nullptr, outline.m_Commands);
            return "fail";
        }
        std::string text = OutlineText(outline);
        qeFont::FreeGlyphOutline(&outline);
        return text;
    }

    // An outline built from the text form above.
    inline qeFont::GlyphOutline MakeOutline(const char* text)
    {
        std::vector<qeFont::PathCommand> commands;
        const char* p = text;
        while (*p)
        {
            while (*p == ' ')
                ++p;
            if (!*p)
                break;
            char kind = *p++;
            qeFont::PathCommand c = {};
            // Number of floats after the letter. "Q 1 2 3 4" reads four, filling m_P1 and m_P2
            // while m_P3 stays zero. Any letter other than M, L, Q or C reads none and becomes
            // PATH_CLOSE.
            int count = kind == 'M' || kind == 'L' ? 2 : kind == 'Q' ? 4 : kind == 'C' ? 6 : 0;
            c.m_Command = kind == 'M' ? qeFont::PATH_MOVE_TO : kind == 'L' ? qeFont::PATH_LINE_TO
                        : kind == 'Q' ? qeFont::PATH_QUAD_TO : kind == 'C' ? qeFont::PATH_CUBIC_TO : qeFont::PATH_CLOSE;
            float* values[6] = {&c.m_P1[0], &c.m_P1[1], &c.m_P2[0], &c.m_P2[1], &c.m_P3[0], &c.m_P3[1]};
            for (int i = 0; i < count; ++i)
                *values[i] = strtof(p, (char**)&p);
            commands.push_back(c);
        }
        qeFont::GlyphOutline outline;
        outline.m_Count = (uint32_t)commands.size();
        // The extra byte keeps the request above zero for empty text, as malloc(0) may return
        // null. The caller owns the block.
        outline.m_Commands = (qeFont::PathCommand*)malloc(commands.size() * sizeof(qeFont::PathCommand) + 1);
        if (!commands.empty())
            memcpy(outline.m_Commands, commands.data(), commands.size() * sizeof(qeFont::PathCommand));
        return outline;
    }
}
