// Text drawn by the whole engine with the built-in text and label materials
// (the text test game, src/test/projects/text): labels seen through a
// camera and GUI text nodes, all at fractional positions over a flat sky,
// with the face alone or with outline and shadow quads, scaled down, with a
// GUI node's own material, and in a one-cell glyph cache whose cell passes
// from a full block to a full stop. The frame is read back: every pixel
// away from the glyphs' ink is the sky, the faces keep their colour and the
// shadows show beside the outlines.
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

    Frame ReadFrame(HEngine engine)
    {
        Frame frame;
        qeEngineTest::ReadWindowPixels(engine, &frame);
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
        Frames(engine, 20);
        Frame frame = ReadFrame(engine);
        ASSERT_EQ(320, frame.m_Width);
        ASSERT_EQ(240, frame.m_Height);
        if (const char* path = getenv("QE_TEXT_SCREENSHOT"))
            qeTest::WriteFramePpm(path, frame.m_Bgra, frame.m_Width, frame.m_Height);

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
}
