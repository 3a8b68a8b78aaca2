// Sprites that draw after textured ones (the sprite bind test game,
// src/test/projects/sprite_bind), read back from the window: a sampler a
// sprite gives no texture reads (0, 0, 0, 1), never the texture an earlier
// draw left on its unit. Left to right: a green sprite; a sprite without
// textures after it; a sprite over a two-sampler material (half the first
// sampler's colour, half the second's) with green and red; one over the same
// material with green alone.
#include "test_engine_game.h"

#include <stdlib.h>

#include <chrono>
#include <string>

namespace
{
    using namespace qeEngine;

    struct Rgb
    {
        int r, g, b;
    };

    struct Frame : qeEngineTest::WindowPixels
    {
        // x, y from the top left.
        Rgb At(int x, int y) const
        {
            const uint8_t* p = &m_Bgra[((size_t)y * m_Width + x) * 4];
            return {p[2], p[1], p[0]};
        }
    };

    bool Near(const Rgb& a, const Rgb& b)
    {
        const int TOLERANCE = 3;
        return abs(a.r - b.r) <= TOLERANCE && abs(a.g - b.g) <= TOLERANCE && abs(a.b - b.b) <= TOLERANCE;
    }

    std::string Text(const Rgb& c)
    {
        return std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b);
    }

    const Rgb GREEN = {0, 255, 0};

    // The sprites' centres in the 200 x 80 window; each is 32 pixels square.
    struct Sprite
    {
        const char* m_Name;
        int         m_X;
        Rgb         m_Colour;
    };
    const int SPRITE_Y = 40;
    const Sprite SPRITES[] = {
        {"the green sprite", 25, GREEN},
        {"the sprite without textures, after it", 75, {0, 0, 0}},
        {"green and red over the two-sampler material", 125, {128, 128, 0}},
        {"green alone over the two-sampler material, after it", 175, {0, 128, 0}},
    };

    class EngineSpriteBindTest : public qeEngineTest::GameTest
    {
    };

    TEST_F(EngineSpriteBindTest, SamplersWithoutATextureShowNoEarlierDraw)
    {
        HEngine engine = Start(QE_SPRITE_BIND_TEST_GAME);
        if (!engine)
            return;
        // Every sprite is in the one collection: the frame that shows the
        // first one shows them all.
        Frame frame;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do
        {
            qeEngine::Step(engine);
            qeEngineTest::ReadWindowPixels(engine, &frame);
        } while (!(frame.m_Width == 200 && frame.m_Height == 80 && Near(frame.At(SPRITES[0].m_X, SPRITE_Y), GREEN)) &&
                 std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(200, frame.m_Width);
        ASSERT_EQ(80, frame.m_Height);

        // A 24-pixel square inside each sprite shows its colour only.
        for (const Sprite& sprite : SPRITES)
        {
            SCOPED_TRACE(sprite.m_Name);
            uint32_t off = 0;
            std::string first;
            for (int y = SPRITE_Y - 12; y < SPRITE_Y + 12; ++y)
                for (int x = sprite.m_X - 12; x < sprite.m_X + 12; ++x)
                    if (!Near(frame.At(x, y), sprite.m_Colour) && off++ == 0)
                        first = " (" + std::to_string(x) + ", " + std::to_string(y) + "): " + Text(frame.At(x, y));
            EXPECT_EQ(0u, off) << "pixels other than " << Text(sprite.m_Colour) << ", the first" << first;
        }
        qeEngine::Delete(engine);
    }
}
