// Glyph vertices of laid-out texts: counting within a budget, the quads of
// each layer, blanks, decorations and the capacity check.
#include <math.h>
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qesdk/font/glyph_vertex.h>

#include "layout_fixture.h"

using namespace qeFont;

namespace
{
    // Every glyph is a 10 × 12 bitmap in the cell at (32, 64).
    bool FakeCell(void* user_data, const LayoutGlyph&, GlyphCellResult* out)
    {
        // The user data is a call counter, which lets a test tell whether the cache was asked at
        // all.
        ++*(uint32_t*)user_data;
        // Static because the result carries a pointer to the glyph that is used after this
        // function returns.
        static Glyph glyph;
        glyph.m_BitmapWidth = 10;
        glyph.m_BitmapHeight = 12;
        // The quad takes its size from these metrics, 8 wide and 9 + 3 = 12 high, not from the
        // bitmap width of 10.
        glyph.m_Width = 8.0f;
        glyph.m_Ascent = 9.0f;
        glyph.m_Descent = 3.0f;
        out->m_Glyph = &glyph;
        out->m_CellX = 32;
        out->m_CellY = 64;
        return true;
    }

    // Gives each test a builder with known settings on top of the layout fixture. Tests change
    // single fields, then count and generate.
    class GlyphVertexTest : public qeFontTest::DejaVuLayoutTest
    {
    protected:
        GlyphVertexBuilder m_Builder;
        uint32_t           m_Lookups = 0;

        void SetUp() override
        {
            DejaVuLayoutTest::SetUp();
            // Clearing the bytes also sets the vertex budget to 0, which means no limit, and turns
            // decorations off. It must come before the assignments below, the transform included.
            memset((void*)&m_Builder, 0, sizeof(m_Builder));
            m_Builder.m_Transform = qeVMath::Matrix4();
            m_Builder.m_GlyphCallback = FakeCell;
            m_Builder.m_GlyphUserData = &m_Lookups;
            for (uint32_t i = 0; i < 4; ++i)
            {
                m_Builder.m_FaceColor[i] = 1.0f;
                m_Builder.m_OutlineColor[i] = 1.0f;
                m_Builder.m_ShadowColor[i] = 1.0f;
            }
            m_Builder.m_BoxHeight = 40.0f;
            // Texel sizes for a cache of 256 x 256, so the cell at (32, 64) starts at u = 32 / 256
            // = 0.125.
            m_Builder.m_TexelWidth = 1.0f / 256.0f;
            m_Builder.m_TexelHeight = 1.0f / 256.0f;
            m_Builder.m_SdfEdge = 0.75f;
            m_Builder.m_SdfSpread = 2.0f;
            m_Builder.m_SdfSmoothing = 0.125f;
            m_Builder.m_ShadowX = 2.0f;
            m_Builder.m_ShadowY = -2.0f;
            m_Builder.m_OutlineWidth = 1.0f;
            // One layer by default; tests of outline and shadow widen the mask themselves.
            m_Builder.m_LayerMask = GLYPH_LAYER_FACE;
        }

        // Runs both steps in their required order: counting fills the counts that generation then
        // follows. The layout pointer stays in the builder afterwards.
        std::vector<GlyphVertex> Generate(TextLayout* layout, GlyphVertexCounts* counts)
        {
            m_Builder.m_Layout = layout;
            // Non-fatal checks are used because gtest's fatal ones need a function that returns
            // void.
            EXPECT_TRUE(CountGlyphVertices(&m_Builder, counts));
            // The spare vertex keeps the data pointer usable when nothing is counted. It is left
            // out of the capacity passed on and dropped before returning.
            std::vector<GlyphVertex> vertices(counts->m_VertexCount + 1);
            EXPECT_EQ(counts->m_VertexCount, GenerateGlyphVertices(&m_Builder, counts, vertices.data(), counts->m_VertexCount));
            vertices.pop_back();
            return vertices;
        }
    };
}

TEST(GlyphVertexFormat, LayoutAndConversions)
{
    // These offsets are what a vertex declaration has to match. The position takes 12 bytes, the
    // two 16-bit coordinates 4, each colour 4 and the field parameters 16.
    EXPECT_EQ(0u, offsetof(GlyphVertex, m_Position));
    EXPECT_EQ(12u, offsetof(GlyphVertex, m_UV));
    EXPECT_EQ(16u, offsetof(GlyphVertex, m_FaceColor));
    EXPECT_EQ(20u, offsetof(GlyphVertex, m_OutlineColor));
    EXPECT_EQ(24u, offsetof(GlyphVertex, m_ShadowColor));
    EXPECT_EQ(28u, offsetof(GlyphVertex, m_SdfParams));
    EXPECT_EQ(44u, offsetof(GlyphVertex, m_LayerMask));

    // Values round to the nearest step: 0.5 x 65535 = 32767.5 becomes 32768.
    struct { float x; uint16_t unorm; } unorms[] = {{0.0f, 0}, {1.0f, 65535}, {0.5f, 32768}, {1.0f / 65535.0f, 1}};
    for (const auto& c : unorms)
        EXPECT_EQ(c.unorm, FloatToUnorm16(c.x)) << c.x;

    const float colors[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 0.5f}, {0, 0, 1, 0}, {0.999f, 0.5f, 0.25f, 0.1f}};
    uint32_t packed[4];
    PackColorsRGBA8(colors, packed);
    // Red sits in the lowest byte and alpha in the highest, so opaque red reads as FF0000FF.
    EXPECT_EQ(0xFF0000FFu, packed[0]);
    EXPECT_EQ(0x7F00FF00u, packed[1]);
    EXPECT_EQ(0x00FF0000u, packed[2]);
    // 0.999 x 255 = 254.7 gives FE, 127.5 gives 7F, 63.75 gives 3F and 25.5 gives 19.
    EXPECT_EQ(0x193F7FFEu, packed[3]);   // truncated, not rounded
    const float bright[4] = {0, 0, 0, 3.0f};
    EXPECT_EQ(0xFF000000u, PackColorRGBA8ClampAlpha(bright));
}

// NaN, infinities and values far outside [0, 1] clamp when packed: from a
// label's or node's colour, a gradient whose speed overflows the clock, or a
// cache cell outside the cache.
TEST_F(GlyphVertexTest, OutOfRangeColoursAndCoordinatesClamp)
{
    const float nan = nanf("");
    const float inf = INFINITY;
    struct { float x; uint16_t unorm; } unorms[] = {{-131070.0f, 0}, {-2.0f, 0}, {2.0f, 65535}, {nan, 0}, {inf, 65535}, {-inf, 0}};
    for (const auto& c : unorms)
        EXPECT_EQ(c.unorm, FloatToUnorm16(c.x)) << c.x;
    const float wild[4] = {nan, -3e38f, 1e38f, 1.5f};
    // NaN and the large negative value become 0; 1e38 and 1.5 become 255. Converting such floats
    // to an integer without clamping first is undefined in C++.
    EXPECT_EQ(0xFFFF0000u, PackColorRGBA8(wild));
    const float below[4] = {-0.5f, -inf, inf, -nan};
    EXPECT_EQ(0x00FF0000u, PackColorRGBA8(below));

    m_Builder.m_FaceColor[0] = nan;
    m_Builder.m_FaceColor[1] = -3e38f;
    m_Builder.m_FaceColor[2] = 1e38f;
    m_Builder.m_FaceColor[3] = 0.5f;
    // A negative texel width puts every u below zero, for example 32 x -1 = -32, so all of them
    // must pack to 0.
    m_Builder.m_TexelWidth = -1.0f;
    GlyphVertexCounts counts;
    std::vector<GlyphVertex> v = Generate(Plain("ab"), &counts);
    ASSERT_EQ(12u, v.size());
    for (const GlyphVertex& vertex : v)
    {
        EXPECT_EQ(0x7FFF0000u, vertex.m_FaceColor);
        EXPECT_EQ(0u, vertex.m_UV[0]);
    }

    // Restores normal values so that the gradient is the only extreme input left.
    m_Builder.m_FaceColor[0] = m_Builder.m_FaceColor[1] = m_Builder.m_FaceColor[2] = m_Builder.m_FaceColor[3] = 1.0f;
    m_Builder.m_TexelWidth = 1.0f / 256.0f;
    TextLayout* layout = Markup("<gradient left=#ff0000 right=#0000ff hz=1e38>ab</gradient>");
    ASSERT_NE(nullptr, layout);
    UpdateTextLayoutTime(layout, 2.0f);   // 2 x 1e38 x 2 is past the float range: w is infinite
    v = Generate(layout, &counts);
    // Only the vertex count is checked here; the infinite phase has no particular expected colour.
    EXPECT_EQ(12u, v.size());
}

TEST_F(GlyphVertexTest, FaceOnlyGivesOneQuadPerVisibleGlyph)
{
    GlyphVertexCounts counts;
    std::vector<GlyphVertex> v = Generate(Plain("ab c\td\ne"), &counts);
    // The visible glyphs are a, b, c, d and e; space, tab and line break add none. Each quad is
    // two triangles, 6 vertices of 56 bytes, which gives 30 vertices and 336 bytes per quad.
    EXPECT_EQ(5u, counts.m_GlyphQuads);
    EXPECT_EQ(5u, counts.m_TotalQuads);
    EXPECT_EQ(30u, counts.m_VertexCount);
    EXPECT_EQ(5u * 336u, counts.m_ByteSize);
    EXPECT_EQ(1u, counts.m_LayerCount);
    EXPECT_EQ(1u, counts.m_LayerMask);
    EXPECT_EQ(0u, counts.m_Truncated);
    for (const GlyphVertex& vertex : v)
    {
        // With a single layer all three mask components are 1, so one quad carries face, outline
        // and shadow together.
        EXPECT_EQ(1.0f, vertex.m_LayerMask[0]);
        EXPECT_EQ(1.0f, vertex.m_LayerMask[1]);
        EXPECT_EQ(1.0f, vertex.m_LayerMask[2]);
        EXPECT_EQ(0xFFFFFFFFu, vertex.m_FaceColor);
        EXPECT_EQ(0.75f, vertex.m_SdfParams[0]);
    }
    // The first quad: bottom left, bottom right, top left, top left, bottom right, top right.
    EXPECT_EQ(v[2].m_Position[0], v[3].m_Position[0]);
    // The two triangles share the top left and bottom right corners, so vertices 2 and 3 match, as
    // do 1 and 4.
    EXPECT_EQ(v[1].m_Position[1], v[4].m_Position[1]);
    EXPECT_FLOAT_EQ(8.0f, v[1].m_Position[0] - v[0].m_Position[0]);
    EXPECT_FLOAT_EQ(12.0f, v[2].m_Position[1] - v[0].m_Position[1]);
    EXPECT_EQ(FloatToUnorm16(32.0f / 256.0f), v[0].m_UV[0]);
    // The right edge is 32 + 8 = 40 texels, again from the glyph's width rather than its bitmap's.
    EXPECT_EQ(FloatToUnorm16(40.0f / 256.0f), v[1].m_UV[0]);
    EXPECT_LT(v[2].m_UV[1], v[0].m_UV[1]);   // v grows downwards in the cache
    // Glyphs move right along the line; the second line lies lower.
    EXPECT_LT(v[0].m_Position[0], v[6].m_Position[0]);
    // Vertex 24 opens the fifth quad, the "e" after the line break. Positions grow upwards, so a
    // lower line has a smaller y.
    EXPECT_GT(v[0].m_Position[1], v[24].m_Position[1]);
}

TEST_F(GlyphVertexTest, BlanksMakeNoQuads)
{
    // The last three are UTF-8 for the no-break space, the zero width space and the ideographic
    // space.
    const char* blanks[] = {" ", "\t", "\n", "\r", "\xC2\xA0", "\xE2\x80\x8B", "\xE3\x80\x80"};
    for (const char* blank : blanks)
    {
        std::string text = std::string("a") + blank + "b";
        m_Builder.m_Layout = Plain(text.c_str());
        GlyphVertexCounts counts;
        ASSERT_TRUE(CountGlyphVertices(&m_Builder, &counts));
        // The first byte is printed as a number, since the blank itself would be invisible in the
        // message.
        EXPECT_EQ(2u, counts.m_GlyphQuads) << (int)(uint8_t)blank[0];
    }
}

TEST_F(GlyphVertexTest, BudgetTruncatesLayeredGlyphs)
{
    m_Builder.m_LayerMask = GLYPH_LAYER_FACE | GLYPH_LAYER_OUTLINE | GLYPH_LAYER_SHADOW;
    // Each glyph needs three quads, 18 vertices. The budget of 60 holds three whole glyphs, 54
    // vertices, and the remaining 6 stay unused rather than giving a glyph only some of its
    // layers.
    m_Builder.m_VertexBudget = 60;
    GlyphVertexCounts counts;
    std::vector<GlyphVertex> v = Generate(Plain("abcdef"), &counts);
    EXPECT_EQ(3u, counts.m_GlyphQuads);
    EXPECT_EQ(3u, counts.m_OutlineQuads);
    EXPECT_EQ(3u, counts.m_ShadowQuads);
    EXPECT_EQ(54u, counts.m_VertexCount);
    EXPECT_EQ(3u, counts.m_LayerCount);
    EXPECT_EQ(7u, counts.m_LayerMask);
    EXPECT_EQ(1u, counts.m_Truncated);
    // Regions: shadows, then outlines, then faces; the shadow is moved by its offset.
    EXPECT_EQ(1.0f, v[0].m_LayerMask[2]);
    // Each region is 3 glyphs x 6 vertices, so outlines start at 18 and faces at 36. Drawing in
    // buffer order puts the faces on top.
    EXPECT_EQ(1.0f, v[18].m_LayerMask[1]);
    EXPECT_EQ(1.0f, v[36].m_LayerMask[0]);
    EXPECT_EQ(0.0f, v[36].m_LayerMask[1]);   // several passes: the face quad carries only the face
    EXPECT_FLOAT_EQ(v[36].m_Position[0] + 2.0f, v[0].m_Position[0]);
    EXPECT_FLOAT_EQ(v[36].m_Position[1] - 2.0f, v[0].m_Position[1]);
    // The outline quad keeps the face's position; only the shadow is offset.
    EXPECT_EQ(v[36].m_Position[0], v[18].m_Position[0]);

    m_Builder.m_VertexBudget = 0;   // no limit
    ASSERT_TRUE(CountGlyphVertices(&m_Builder, &counts));
    // Without a limit all six glyphs get their three layers, 6 x 3 = 18 quads.
    EXPECT_EQ(18u, counts.m_TotalQuads);
    EXPECT_EQ(0u, counts.m_Truncated);
}

TEST_F(GlyphVertexTest, RefusesMissingFaceLayerAndSmallCapacity)
{
    m_Builder.m_Layout = Plain("abc");
    GlyphVertexCounts counts;
    m_Builder.m_LayerMask = GLYPH_LAYER_OUTLINE;
    // The face layer is mandatory, and both counting and planning refuse a mask without it.
    EXPECT_FALSE(CountGlyphVertices(&m_Builder, &counts));
    EXPECT_FALSE(PlanGlyphVertices(&m_Builder, &counts));

    m_Builder.m_LayerMask = GLYPH_LAYER_FACE;
    ASSERT_TRUE(PlanGlyphVertices(&m_Builder, &counts));
    ASSERT_EQ(18u, counts.m_VertexCount);
    std::vector<GlyphVertex> v(18);
    memset(v.data(), 0xAB, v.size() * sizeof(GlyphVertex));
    // One vertex short of the 18 planned, so the write is refused as a whole and returns 0.
    EXPECT_EQ(0u, WriteGlyphVertices(&m_Builder, &counts, v.data(), 17));
    // The capacity check comes before the first glyph lookup, so a refused write does not disturb
    // the cache.
    EXPECT_EQ(0u, m_Lookups);
    const uint8_t* bytes = (const uint8_t*)v.data();
    // The filler must survive untouched: a refusal leaves no partial output.
    for (size_t i = 0; i < v.size() * sizeof(GlyphVertex); ++i)
        ASSERT_EQ(0xAB, bytes[i]) << i;
}

TEST_F(GlyphVertexTest, DashedUnderlineCarriesNegativeDashRatio)
{
    m_Builder.m_DrawDecorations = 1;
    // Decorations sample this one point of the cache, so all their vertices share its coordinates.
    m_Builder.m_SolidTexel[0] = 0.5f;
    m_Builder.m_SolidTexel[1] = 0.25f;
    // The nested dashed run splits the outer underline into three decorations: before, inside and
    // after it.
    TextLayout* layout = Markup("<ul>abc <ul pattern=dashed>def</ul> ghi</ul>");
    ASSERT_NE(nullptr, layout);
    GlyphVertexCounts counts;
    std::vector<GlyphVertex> v = Generate(layout, &counts);
    ASSERT_EQ(3u, GetTextLayoutDecorationCount(layout));
    ASSERT_EQ(3u, counts.m_DecorationQuads);
    // Decoration quads follow the glyph quads. With only the face layer on, the glyph quads alone
    // give the offset.
    uint32_t first = counts.m_GlyphQuads * 6;
    const TextDecoration* d = GetTextLayoutDecorations(layout);
    for (uint32_t i = 0; i < 3; ++i)
    {
        const GlyphVertex& vertex = v[first + i * 6];
        EXPECT_EQ(FloatToUnorm16(0.5f), vertex.m_UV[0]);
        EXPECT_EQ(FloatToUnorm16(0.25f), vertex.m_UV[1]);
        // The sign of the third mask component tells dashed from solid, so a plain underline has
        // to keep exactly 1 there.
        if (d[i].m_Pattern == DECORATION_PATTERN_DASHED)
            EXPECT_LT(vertex.m_LayerMask[2], 0.0f) << i;
        else
            EXPECT_EQ(1.0f, vertex.m_LayerMask[2]) << i;
    }

    // Without a solid cell no decoration is counted.
    m_Builder.m_DrawDecorations = 0;
    ASSERT_TRUE(CountGlyphVertices(&m_Builder, &counts));
    EXPECT_EQ(0u, counts.m_DecorationQuads);
}

TEST_F(GlyphVertexTest, GlyphsTheCacheCannotGiveAreSkipped)
{
    // Covers both ways a lookup can come up empty: "a" reports success with a null glyph, "b"
    // reports failure.
    m_Builder.m_GlyphCallback = [](void*, const LayoutGlyph& g, GlyphCellResult* out) {
        out->m_Glyph = nullptr;
        return g.m_CodePoint != 'b';
    };
    GlyphVertexCounts counts;
    m_Builder.m_Layout = Plain("ab");
    ASSERT_TRUE(CountGlyphVertices(&m_Builder, &counts));
    EXPECT_EQ(2u, counts.m_GlyphQuads);   // counting does not ask the cache
    std::vector<GlyphVertex> v(12);
    // The return value stays at the counted 12 although neither glyph can be drawn, so callers may
    // rely on the counts for the draw range.
    EXPECT_EQ(12u, GenerateGlyphVertices(&m_Builder, &counts, v.data(), 12));
}

// The quads counted for a glyph the cache cannot give at generation time
// (every layer's) draw nothing: the buffer holds whatever an earlier text
// wrote there, drawn from cells that hold other glyphs by now.
TEST_F(GlyphVertexTest, QuadsOfGlyphsTheCacheCannotGiveDrawNothing)
{
    m_Builder.m_LayerMask = GLYPH_LAYER_FACE | GLYPH_LAYER_OUTLINE | GLYPH_LAYER_SHADOW;
    m_Builder.m_Layout = Plain("abc");
    GlyphVertexCounts counts;
    ASSERT_TRUE(CountGlyphVertices(&m_Builder, &counts));
    ASSERT_EQ(9u, counts.m_TotalQuads);
    // Refuses only the middle glyph, so the quads of "c" have to close the gap left by "b".
    m_Builder.m_GlyphCallback = [](void* user_data, const LayoutGlyph& g, GlyphCellResult* out) {
        return g.m_CodePoint != 'b' && FakeCell(user_data, g, out);
    };
    std::vector<GlyphVertex> v(counts.m_VertexCount);
    // Stands in for stale vertices, so a quad that is skipped but not cleared shows up as non-zero
    // bytes.
    memset(v.data(), 0xAB, v.size() * sizeof(GlyphVertex));
    ASSERT_EQ(54u, GenerateGlyphVertices(&m_Builder, &counts, v.data(), (uint32_t)v.size()));
    // Each region (shadows, outlines, faces) holds the quads of "a" and "c",
    // then the quad left for "b".
    for (uint32_t region = 0; region < 3; ++region)
    {
        // Quads are packed within each region, so the spare one is the region's third, not the
        // second where "b" stands in the text.
        for (uint32_t quad = 0; quad < 3; ++quad)
        {
            const uint8_t* bytes = (const uint8_t*)&v[(region * 3 + quad) * 6];
            size_t zeros = 0;
            for (size_t i = 0; i < 6 * sizeof(GlyphVertex); ++i)
                zeros += bytes[i] == 0;
            // An all-zero quad has its corners at one point and covers no pixels. All 336 bytes
            // have to be zero, not only the positions.
            if (quad < 2)
                EXPECT_NE(0.0f, v[(region * 3 + quad) * 6 + 1].m_Position[0]) << "region " << region << ", quad " << quad;
            else
                EXPECT_EQ(6 * sizeof(GlyphVertex), zeros) << "region " << region << ": the quad left over is not empty";
        }
    }
}
