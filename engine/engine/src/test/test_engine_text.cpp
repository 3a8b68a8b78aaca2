// Text drawn by the whole engine with the built-in text and label materials
// (the text test game, src/test/projects/text): labels seen through a
// camera and GUI text nodes, all at fractional positions over a flat sky,
// with the face alone or with outline and shadow quads, scaled down, with a
// GUI node's own material, and in a one-cell glyph cache whose cell passes
// from a full block to a full stop. The frame is read back: every pixel
// away from the glyphs' ink is the sky, the faces keep their colour and the
// shadows show beside the outlines. A second game (src/test/projects/shadow)
// draws shadows with and without blur for each way a style asks for one,
// and outlines in fonts of one layer and of several.
#include "test_engine_game.h"

#include <qesdk/graphics/graphics.h>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
    using namespace qeEngine;

    struct Rgb
    {
        int r, g, b;
    };

    // The game's clear colour and its texts' face colour, as they land in
    // the frame.
    const Rgb SKY = {114, 178, 242};
    const Rgb FACE = {255, 229, 0};
    // The layered font's shadow (black), which its offset moves past the
    // outline (dark purple, 51 0 51): pixels this close to it are shadow.
    const Rgb SHADOW = {0, 0, 0};
    const int SHADOW_NEAR = 24;
    // Pixels this far off the sky in a channel are ink: at least two thirds
    // of the face, the outline (dark purple) or the shadow (black). A line
    // along a quad's edge takes at most half a layer's colour.
    const int INK = 128;
    // The antialiased rims of ink lie within this many pixels of ink. Quad
    // edges lie further out: the distance field spreads three pixels beyond
    // each glyph's outline.
    const int RIM = 2;

    struct Frame : qeEngineTest::WindowPixels
    {
        Rgb At(int x, int y) const
        {
            const uint8_t* p = &m_Bgra[((size_t)y * m_Width + x) * 4];
            return {p[2], p[1], p[0]};
        }
    };

    int OffColour(const Rgb& c, const Rgb& to)
    {
        int d = abs(c.r - to.r);
        d = std::max(d, abs(c.g - to.g));
        return std::max(d, abs(c.b - to.b));
    }

    int OffSky(const Rgb& c) { return OffColour(c, SKY); }

    bool Same(const Rgb& a, const Rgb& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

    // The window after `steps` frames, also written to $QE_TEXT_SCREENSHOT
    // (a PPM file) when that is set.
    Frame ReadFrame(HEngine engine, int steps)
    {
        for (int i = 0; i < steps; ++i)
            qeEngine::Step(engine);
        Frame frame;
        qeEngineTest::ReadWindowPixels(engine, &frame);
        if (const char* path = getenv("QE_TEXT_SCREENSHOT"))
            qeTest::WriteFramePpm(path, frame.m_Bgra, frame.m_Width, frame.m_Height);
        return frame;
    }

    class EngineTextTest : public qeEngineTest::GameTest
    {
    };

    TEST_F(EngineTextTest, GlyphQuadsLeaveTheBackgroundAlone)
    {
        HEngine engine = Start(QE_TEXT_TEST_GAME);
        if (!engine)
            return;
        // The full stops take over the block's cell after frame 10.
        qeTest::LogCapture log;
        Frame frame = ReadFrame(engine, 20);
        ASSERT_EQ(320, frame.m_Width);
        ASSERT_EQ(240, frame.m_Height);

        // Pixels within RIM of ink (the ink itself too).
        std::vector<uint8_t> near((size_t)frame.m_Width * frame.m_Height, 0);
        for (int y = 0; y < frame.m_Height; ++y)
            for (int x = 0; x < frame.m_Width; ++x)
            {
                if (OffSky(frame.At(x, y)) < INK)
                    continue;
                for (int v = std::max(0, y - RIM); v <= std::min(frame.m_Height - 1, y + RIM); ++v)
                    for (int u = std::max(0, x - RIM); u <= std::min(frame.m_Width - 1, x + RIM); ++u)
                        near[(size_t)v * frame.m_Width + u] = 1;
            }
        uint32_t stray = 0;
        std::string strays;
        for (int y = 0; y < frame.m_Height; ++y)
            for (int x = 0; x < frame.m_Width; ++x)
            {
                Rgb c = frame.At(x, y);
                if (near[(size_t)y * frame.m_Width + x] || Same(c, SKY))
                    continue;
                if (++stray <= 12)
                    strays += " (" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(c.r) + " " +
                              std::to_string(c.g) + " " + std::to_string(c.b) + ";";
            }
        EXPECT_EQ(0u, stray) << "pixels off the sky away from the glyphs' ink (x, y from the top left):" << strays;

        // Each text shows ink where the game puts it, and the inside of its
        // strokes in the face colour.
        struct Text
        {
            const char* m_Name;
            int         m_X, m_Y;   // centre in the window, from the top left
            int         m_HalfWidth, m_HalfHeight;
            uint32_t    m_Faces;   // face-coloured pixels at least
            uint32_t    m_Shadows; // shadow-coloured pixels at least
        };
        const Text texts[] = {
            {"label", 80, 30, 75, 20, 40, 0},
            {"label with outline and shadow", 240, 30, 75, 20, 40, 20},
            {"label scaled down", 80, 80, 45, 12, 4, 0},
            {"full stop in a cell a block held", 200, 80, 20, 20, 1, 0},
            {"the same half a pixel over", 280, 80, 20, 20, 1, 0},
            {"GUI text", 80, 150, 75, 20, 40, 0},
            {"GUI text with outline and hard shadow", 240, 150, 75, 20, 40, 20},
            {"GUI text with a material of its own", 80, 205, 75, 20, 40, 0},
            {"the same with outline and shadow", 240, 205, 75, 20, 40, 20},
        };
        for (const Text& t : texts)
        {
            uint32_t ink = 0, faces = 0, shadows = 0;
            for (int y = t.m_Y - t.m_HalfHeight; y < t.m_Y + t.m_HalfHeight; ++y)
                for (int x = t.m_X - t.m_HalfWidth; x < t.m_X + t.m_HalfWidth; ++x)
                {
                    Rgb c = frame.At(x, y);
                    ink += OffSky(c) >= INK;
                    faces += Same(c, FACE);
                    shadows += OffColour(c, SHADOW) < SHADOW_NEAR;
                }
            EXPECT_GT(ink, 0u) << t.m_Name << ": no ink";
            EXPECT_GE(faces, t.m_Faces) << t.m_Name << ": too few pixels of the face colour";
            EXPECT_GE(shadows, t.m_Shadows) << t.m_Name << ": too few pixels of the shadow colour";
        }

        EXPECT_EQ("", WarningsAndErrors(log));
        Delete(engine);
    }

    // The layered fonts' outline colour as it lands in the frame.
    const Rgb OUTLINE = {51, 0, 51};

    // How much of a pixel's colour the face, the outline and the shadow
    // (black) give; the sky gives the rest.
    struct Shares
    {
        double m_Face, m_Outline, m_Shadow;
    };

    double Det(const double a[3], const double b[3], const double c[3])
    {
        return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
    }

    Shares Unmix(const Rgb& c)
    {
        // pixel = face FACE + outline OUTLINE + sky SKY (black adds nothing):
        // three equations for three shares, the shadow's the rest of 1.
        const double f[3] = {(double)FACE.r, (double)FACE.g, (double)FACE.b};
        const double o[3] = {(double)OUTLINE.r, (double)OUTLINE.g, (double)OUTLINE.b};
        const double s[3] = {(double)SKY.r, (double)SKY.g, (double)SKY.b};
        const double p[3] = {(double)c.r, (double)c.g, (double)c.b};
        double d = Det(f, o, s);
        Shares shares;
        shares.m_Face = Det(p, o, s) / d;
        shares.m_Outline = Det(f, p, s) / d;
        shares.m_Shadow = 1.0 - shares.m_Face - shares.m_Outline - Det(f, o, p) / d;
        return shares;
    }

    // Window x and y of the middle of the "I" of a font and style of the
    // shadow test game: column and row as labels.go and hud.gui place them.
    int GlyphX(int column) { return 32 + 64 * column; }
    int GlyphY(int row, int gui) { return 25 + 50 * (row + 4 * gui); }

    // The outline of an "I" of each font whose outline is 2 wide (style s20:
    // outline and shadow), as a label and as GUI text, in two layers and in
    // one, with and without a shadow blur: its width is the outline's share
    // of the pixels along the row through the glyph's middle, over both
    // sides of the stem.
    TEST_F(EngineTextTest, OutlinesAreAsWideAsTheirFonts)
    {
        HEngine engine = Start(QE_SHADOW_TEST_GAME);
        if (!engine)
            return;
        qeTest::LogCapture log;
        Frame frame = ReadFrame(engine, 10);
        ASSERT_EQ(400, frame.m_Height);
        const struct
        {
            const char* m_Name;
            int         m_Row, m_Column;
        } fonts[] = {
            {"outline0 (two layers, no blur)", 2, 0},
            {"outline8 (two layers, blur 8)", 2, 2},
            {"single4 (one layer, blur 4)", 2, 4},
            {"single8 (one layer, blur 8)", 3, 4},
        };
        for (int gui = 0; gui < 2; ++gui)
            for (const auto& font : fonts)
            {
                int cx = GlyphX(font.m_Column), y = GlyphY(font.m_Row, gui);
                double outline = 0.0;
                for (int x = cx - 24; x <= cx + 24; ++x)
                    outline += std::max(0.0, Unmix(frame.At(x, y)).m_Outline);
                EXPECT_NEAR(2.0, outline / 2.0, 0.25) << (gui ? "GUI text, " : "label, ") << font.m_Name;
            }
        EXPECT_EQ("", WarningsAndErrors(log));
        Delete(engine);
    }

    // Shadows of an "I" per font and style, as a label and as GUI text (the
    // shadow test game, src/test/projects/shadow), read along the row
    // through the glyph's middle from the right edge of its ink (face or
    // outline) outwards. The shadow is whole out to the ink's edge moved by
    // the offset; without a blur nothing of it shows further out, with one
    // it fades over about the blur, whichever style flags ask for it. A font
    // of one layer has no room for the blur beyond the 3 pixels of padding
    // its glyphs get past the outline: the fade is squeezed into those, and
    // has ended before the glyph's quad does (no cut, no filled box).
    TEST_F(EngineTextTest, ShadowsFadeOverTheirBlur)
    {
        HEngine engine = Start(QE_SHADOW_TEST_GAME);
        if (!engine)
            return;
        qeTest::LogCapture log;
        Frame frame = ReadFrame(engine, 10);
        ASSERT_EQ(320, frame.m_Width);
        ASSERT_EQ(400, frame.m_Height);

        const char* const PLAIN[] = {"s512", "s16", "s144", "s20", "s768"};
        const char* const OUTLINED[] = {"s20", "s768"};   // the styles that draw the outline
        const char* const ALPHAS[] = {"s512", "s768"};
        const char* const BOTH[] = {"s20"};   // outline and shadow
        struct Font
        {
            const char*        m_Name;
            int                m_Row, m_Column;   // of the first style's glyph, the labels' row
            const char* const* m_Styles;
            int                m_StyleCount;
            int                m_Blur, m_Offset;   // the offset to the right (and as far down)
            int                m_Room;             // pixels the fade is squeezed into (one layer), or 0
        };
        const Font fonts[] = {
            {"blur0", 0, 0, PLAIN, 5, 0, 0, 0},
            {"blur8", 1, 0, PLAIN, 5, 8, 0, 0},
            {"outline0", 2, 0, OUTLINED, 2, 0, 0, 0},
            {"outline8", 2, 2, OUTLINED, 2, 8, 0, 0},
            {"offset0", 3, 0, ALPHAS, 2, 0, 5, 0},
            {"offset3", 3, 2, ALPHAS, 2, 3, 5, 0},
            {"single4", 2, 4, BOTH, 1, 4, 0, 3},
            {"single8", 3, 4, BOTH, 1, 8, 0, 3},
        };
        // Shares within this of 0 are 0 (rounding to bytes).
        const double NONE = 0.03;
        for (int gui = 0; gui < 2; ++gui)
            for (const Font& font : fonts)
                for (int i = 0; i < font.m_StyleCount; ++i)
                {
                    std::string name = std::string(gui ? "GUI text, " : "label, ") + font.m_Name + ", " + font.m_Styles[i];
                    int cx = GlyphX(font.m_Column + i), y = GlyphY(font.m_Row, gui);
                    int ink = -1;
                    for (int x = cx - 16; x <= cx + 16; ++x)
                    {
                        Shares s = Unmix(frame.At(x, y));
                        if (s.m_Face + s.m_Outline >= 0.5)
                            ink = x;
                    }
                    ASSERT_GE(ink, 0) << name << ": no ink";
                    // The shadow's opacity where the ink leaves it any of
                    // the pixel, from the first pixel past the ink's edge.
                    std::vector<double> alpha;
                    std::string profile;
                    for (int x = ink + 1; x <= ink + font.m_Offset + font.m_Blur + 6; ++x)
                    {
                        Shares s = Unmix(frame.At(x, y));
                        double left = 1.0 - s.m_Face - s.m_Outline;
                        alpha.push_back(left > NONE ? s.m_Shadow / left : 0.0);
                        char text[48];
                        snprintf(text, sizeof(text), " %.2f (ink %.2f)", alpha.back(), 1.0 - left);
                        profile += text;
                    }
                    // alpha[k] is k + 1 pixels past the ink; the shadow's
                    // own edge lies `offset` pixels past it. An offset
                    // stem (4 pixels wide) is whole for 2 pixels inside
                    // that edge.
                    int edge = font.m_Offset;
                    for (int k = std::max(0, edge - 2); k < edge; ++k)
                        EXPECT_GT(alpha[k], 0.8) << name << ": no whole shadow " << k + 1 << " pixels out:" << profile;
                    if (font.m_Blur == 0)
                    {
                        for (size_t k = edge + 1; k < alpha.size(); ++k)
                            EXPECT_LT(alpha[k], NONE) << name << ": shadow past its edge, " << k + 1 << " pixels out:" << profile;
                        continue;
                    }
                    EXPECT_GT(alpha[edge], 0.8) << name << ": the shadow is not whole at its edge:" << profile;
                    int reach = 0, fading = 0;
                    for (size_t k = edge; k < alpha.size(); ++k)
                    {
                        if (k > (size_t)edge)
                        {
                            EXPECT_LE(alpha[k], alpha[k - 1] + NONE) << name << ": the shadow grows again " << k + 1 << " pixels out:" << profile;
                        }
                        reach += alpha[k] > NONE;
                        fading += alpha[k] > 0.1 && alpha[k] < 0.9;
                    }
                    if (font.m_Room)
                    {
                        // alpha[room - 1] lies in the glyph's last pixel.
                        EXPECT_GE(reach, 2) << name << ": the shadow ends too soon:" << profile;
                        EXPECT_LT(alpha[edge + font.m_Room - 1], 0.1) << name << ": the shadow is cut at the glyph's edge:" << profile;
                        EXPECT_GE(fading, 1) << name << ": the shadow is cut, not faded:" << profile;
                        continue;
                    }
                    EXPECT_GE(reach, font.m_Blur - 2) << name << ": the shadow ends too soon:" << profile;
                    EXPECT_LE(reach, font.m_Blur + 2) << name << ": the shadow reaches too far:" << profile;
                    EXPECT_GE(fading, font.m_Blur / 2) << name << ": the shadow is cut, not faded:" << profile;
                }
        EXPECT_EQ("", WarningsAndErrors(log));
        Delete(engine);
    }
}
