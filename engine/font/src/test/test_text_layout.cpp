// Text layouts over DejaVu Sans: the layout record, line breaking, styles,
// decorations and glyph render styles.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qesdk/font/font_collection.h>
#include <qesdk/font/font_system.h>
#include <qesdk/font/text_layout.h>
#include <qesdk/ylib/hash.h>
#include <qetest/log_capture.h>

#include "layout_fixture.h"

using namespace qeFont;

namespace
{
    // Several expected numbers rest on this value: an underline sits at -0.1 × 20 = -2, and its
    // thickness of 0.05 × 20 = 1 just meets the minimum of 1, so a larger run is needed to see
    // thickness grow.
    const float SIZE = 20.0f;

    // State shared by the two sprite callbacks, which reach it through m_InlineImageUserData.
    // Releasing a layout with sprites writes here, so the object must still be alive at that
    // point.
    struct Sprites
    {
        // Image handles in the order the layout gave them back.
        std::vector<void*> m_Released;
        // Makes GiveSprite refuse, which in turn makes LayoutMarkup fail.
        bool               m_Fail = false;
        int                m_Count = 0;
    };

    // Leaves the size pointers alone, so a sprite's size in these tests is the one written in the
    // markup.
    bool GiveSprite(void* user_data, const char*, const TextTagAttribute*, float*, float*, TextTag* tag)
    {
        Sprites* sprites = (Sprites*)user_data;
        if (sprites->m_Fail)
            return false;
        // Handles are counted, not real pointers, and must not be dereferenced. Incrementing first
        // makes the first sprite 1 and the second 2, so no handle is null.
        tag->m_Image = (void*)(uintptr_t)++sprites->m_Count;
        return true;
    }

    void ReleaseSprite(void* user_data, TextTag* tag) { ((Sprites*)user_data)->m_Released.push_back(tag->m_Image); }

    // Every test starts from the settings made in SetUp. Tests then change m_Settings in place,
    // and a change stays in force for each later layout of the same test until it is overwritten.
    class TextLayoutTest : public qeFontTest::DejaVuLayoutTest
    {
    protected:
        // An instance member in spite of its prefix: SetUp fetches it again for each test.
        HFont   s_Font = nullptr;
        Sprites m_Sprites;

        void SetUp() override
        {
            // The base goes first, so that nothing it prepares can replace the font and settings
            // chosen below.
            DejaVuLayoutTest::SetUp();
            s_Font = Font();
            m_Settings.m_Size = SIZE;
            m_Settings.m_InlineImage = GiveSprite;
            m_Settings.m_InlineImageRelease = ReleaseSprite;
            m_Settings.m_InlineImageUserData = &m_Sprites;
        }

        // Setting a name a second time replaces the style, which TagStyles relies on. A failed
        // ASSERT here leaves just this helper; the calling test runs on.
        void SetStyleMarkup(const char* name, const char* markup)
        {
            ASSERT_TRUE(SetStyleFromMarkup(m_Collection, qeHashString64(name), markup, (uint32_t)strlen(markup), nullptr)) << markup;
        }

        // Affects layouts made after the call. The flag is added to those already set, so a later
        // plain assignment to m_Flags switches the base style off again.
        void UseBaseStyle(const char* name)
        {
            m_Settings.m_Flags |= LAYOUT_FLAG_BASE_STYLE;
            m_Settings.m_StyleHash = qeHashString64(name);
        }

        // The width of "abc" as line breaking measures it.
        float MeasureWord()
        {
            // Flags are cleared for the measurement so that neither wrapping nor a base style can
            // change the width, then the caller's settings come back whole. Callers use the result
            // plus 1 as a limit that holds one word but not two.
            LayoutSettings saved = m_Settings;
            m_Settings.m_Flags = 0;
            TextLayout* layout = Plain("abc");
            m_Settings = saved;
            return GetTextLayoutLines(layout)[0].m_Width;
        }

        float Ascent() { return GetAscent(s_Font, GetScaleFromSize(s_Font, SIZE)); }
        // The absolute value makes Ascent() + Descent() the full height of a line even though a
        // descent below the baseline is negative.
        float Descent() { return fabsf(GetDescent(s_Font, GetScaleFromSize(s_Font, SIZE))); }
    };

    // "first:count" of every line.
    std::string Lines(const TextLayout* layout)
    {
        // Gaps between entries show glyphs that lie on no line: "abc def" wrapped after the first
        // word gives "0:3 4:3", where the space at index 3 is missing from both.
        std::string out;
        for (uint32_t i = 0; i < GetTextLayoutLineCount(layout); ++i)
        {
            const TextLine& line = GetTextLayoutLines(layout)[i];
            out += (i ? " " : "") + std::to_string(line.m_FirstGlyph) + ":" + std::to_string(line.m_GlyphCount);
        }
        return out;
    }

    // The text colour StyleOf passes by default, so a glyph that no style colours is expected to
    // come out white.
    const float WHITE[4] = {1, 1, 1, 1};

    GlyphStyle StyleOf(const TextLayout* layout, uint32_t glyph, const float* color = WHITE)
    {
        // Handed over uninitialised: whatever a test reads from it must have been written by the
        // call. The answer depends on the layout's clock, so motion offsets differ before and
        // after UpdateTextLayoutTime.
        GlyphStyle style;
        GetTextLayoutGlyphStyle(layout, glyph, color, &style);
        return style;
    }

    StyleEffect Effect(uint16_t type)
    {
        StyleEffect e;
        // Zeroing first means any parameter a test does not set is 0, including the fit.
        memset(&e, 0, sizeof(e));
        e.m_Type = type;
        // Anything but a gradient is classed as motion, which suits the wave and shake used here;
        // a new colour effect would need its own case.
        e.m_Class = type == STYLE_EFFECT_GRADIENT ? STYLE_EFFECT_CLASS_COLOR : STYLE_EFFECT_CLASS_MOTION;
        return e;
    }

    // Corners stored bottom left, bottom right, top left, top right.
    StyleEffect Gradient(const float tl[4], const float tr[4], const float bl[4], const float br[4], uint8_t fit, uint8_t mode)
    {
        // Parameters come in reading order, top row first, while the effect stores the bottom row
        // first, hence the crossed indices below. GlyphStyle::m_Colors uses the reading order
        // again, so its index 0 is the top left corner. Each copy of 16 bytes is one colour of
        // four floats.
        StyleEffect e = Effect(STYLE_EFFECT_GRADIENT);
        memcpy(e.m_Gradient.m_Colors[0], bl, 16);
        memcpy(e.m_Gradient.m_Colors[1], br, 16);
        memcpy(e.m_Gradient.m_Colors[2], tl, 16);
        memcpy(e.m_Gradient.m_Colors[3], tr, 16);
        e.m_Gradient.m_Fit = fit;
        e.m_Gradient.m_Mode = mode;
        return e;
    }

    StyleDescription NoStyle()
    {
        // With m_Flags at 0 the description sets no property of its own. Tests use it as is to
        // carry a list of effects, or set a field together with its flag.
        StyleDescription d;
        memset(&d, 0, sizeof(d));
        return d;
    }

    void ExpectColor(const float* expected, const float* got, const char* what)
    {
        // EXPECT rather than ASSERT, so one wrong colour reports all of its differing components.
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(expected[i], got[i], 1e-5f) << what << " component " << i;
    }
}

// The layout record

TEST_F(TextLayoutTest, EmptyText)
{
    // Empty text, null text and empty markup must all give a real layout with nothing in it, not a
    // null one.
    for (TextLayout* layout : {Plain(""), Plain(nullptr), Markup("")})
    {
        ASSERT_NE(nullptr, layout);
        EXPECT_EQ(0u, GetTextLayoutGlyphCount(layout));
        EXPECT_EQ(0u, GetTextLayoutLineCount(layout));
        EXPECT_EQ(0u, GetTextLayoutParagraphCount(layout));
        // Starting at -1 proves that the call writes both zeros.
        float w = -1, h = -1;
        GetTextLayoutSize(layout, &w, &h);
        EXPECT_EQ(0.0f, w);
        EXPECT_EQ(0.0f, h);
        TagPickParams pick = {};
        // UINT32_MAX is the answer for "no tag here", since 0 is a valid tag index.
        EXPECT_EQ(UINT32_MAX, PickTextLayoutTag(layout, &pick));
        float x, y;
        EXPECT_FALSE(GetTextLayoutTagPosition(layout, 0, 100, 0, 0, &x, &y));
        EXPECT_STREQ("", GetTextLayoutStringPool(layout));
    }
    // A null layout answers with nothing.
    EXPECT_EQ(0u, GetTextLayoutGlyphCount(nullptr));
    EXPECT_EQ(nullptr, GetTextLayoutLines(nullptr));
    EXPECT_FALSE(SetTextLayoutTagValue(nullptr, 1, 1));
    EXPECT_FALSE(TextLayoutHasOutline(nullptr));
    EXPECT_EQ(0.0f, GetTextLayoutMaxOutlineWidth(nullptr));
    EXPECT_FALSE(TextLayoutHasShadow(nullptr));
}

TEST_F(TextLayoutTest, DecodeUtf8)
{
    qeArray<uint32_t> code_points;
    // Six bytes make three code points: C3 A9 is (3 << 6) | 0x29 = 0xE9, and E3 80 80 is 3 << 12 =
    // 0x3000.
    EXPECT_EQ(3u, DecodeUtf8ToCodePoints("a\xC3\xA9\xE3\x80\x80", &code_points));
    ASSERT_EQ(3u, code_points.Size());
    EXPECT_EQ(0xE9u, code_points[1]);
    EXPECT_EQ(0x3000u, code_points[2]);
    // The array still holds three entries from the call above, so this also shows that null text
    // empties it.
    EXPECT_EQ(0u, DecodeUtf8ToCodePoints(nullptr, &code_points));
    EXPECT_EQ(0u, code_points.Size());
    // An encoded NUL ends the text: the count is what the array holds.
    EXPECT_EQ(1u, DecodeUtf8ToCodePoints("a\xC0\x80" "bc", &code_points));
    EXPECT_EQ(1u, code_points.Size());
}

TEST_F(TextLayoutTest, ReleaseCallsSpriteReleaseInOrder)
{
    // Built by hand and kept out of m_Layouts, because the test drops the last reference itself
    // and checks what that does.
    TextLayout* layout = nullptr;
    const char* text = "a<sprite/>b<sprite/>";
    MarkupDocument* document = nullptr;
    ASSERT_EQ(MARKUP_RESULT_OK, ParseTextMarkup(text, (uint32_t)strlen(text), &document, nullptr));
    ASSERT_EQ(0u, LayoutMarkup(m_Collection, document, &m_Settings, &layout));
    // The document goes before the layout is read, so the layout must not depend on it for its
    // tags.
    DeleteMarkupDocument(document);
    ASSERT_EQ(2u, GetTextLayoutTagCount(layout));
    // Two references now exist. The first release takes the count back to one and must leave the
    // sprites alone; the second reaches zero and hands them back.
    RetainTextLayout(layout);
    ReleaseTextLayout(layout);
    EXPECT_TRUE(m_Sprites.m_Released.empty());
    ReleaseTextLayout(layout);
    // Handle 1 was given to the sprite after "a" and handle 2 to the one after "b", so release
    // follows text order.
    EXPECT_EQ((std::vector<void*>{(void*)1, (void*)2}), m_Sprites.m_Released);
}

TEST_F(TextLayoutTest, FailedMarkupGivesNoLayout)
{
    m_Sprites.m_Fail = true;
    const char* text = "a<sprite/>";
    MarkupDocument* document = nullptr;
    ASSERT_EQ(MARKUP_RESULT_OK, ParseTextMarkup(text, (uint32_t)strlen(text), &document, nullptr));
    // A non-null start value shows that the failing call overwrites the pointer with null, so a
    // caller cannot go on to use a stale one.
    TextLayout* layout = (TextLayout*)1;
    EXPECT_EQ(1u, LayoutMarkup(m_Collection, document, &m_Settings, &layout));
    EXPECT_EQ(nullptr, layout);
    // The document stays with the caller even when its layout fails.
    DeleteMarkupDocument(document);
}

TEST_F(TextLayoutTest, ClockIgnoresBadSteps)
{
    TextLayout* layout = Plain("a");
    // 0.5 has an exact binary form, so the clock can be compared for equality below.
    UpdateTextLayoutTime(layout, 0.5f);
    // Zero, negative, infinite and NaN steps must all leave the clock at 0.5. A single NaN let
    // through would stick, as every later sum would be NaN too.
    for (float dt : {0.0f, -1.0f, INFINITY, -INFINITY, NAN})
    {
        UpdateTextLayoutTime(layout, dt);
        EXPECT_EQ(0.5, GetTextLayoutTime(layout)) << dt;
    }
}

TEST_F(TextLayoutTest, TagValues)
{
    // A style named after a tag applies to that tag while its value is 0. A tag value holds the
    // hash of the style to use instead, here "hover".
    SetStyleMarkup("link", "<color=#ff0000>");
    SetStyleMarkup("hover", "<color=#00ff00>");
    // The glyphs are a 0, b 1, c 2, d 3 and e 4. The first two links share the id, the third has
    // none.
    TextLayout* layout = Markup("<link id=shop>ab</link>c<link id=shop>d</link><link>e</link>");
    ASSERT_EQ(3u, GetTextLayoutTagCount(layout));
    const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
    ExpectColor(red, StyleOf(layout, 0).m_Colors[0], "link");
    ExpectColor(WHITE, StyleOf(layout, 2).m_Colors[0], "plain");
    uint64_t shop = qeHashString64("shop");

    EXPECT_FALSE(SetTextLayoutTagValue(layout, shop, 0));   // already 0
    // A key of 0 is refused and does not reach the third link, which has no id.
    EXPECT_FALSE(SetTextLayoutTagValue(layout, 0, 1));
    EXPECT_FALSE(SetTextLayoutTagValue(layout, qeHashString64("none"), 1));
    // Taken before the switch to "hover" and compared after switching back, to show that repeated
    // value changes do not pile up styles.
    uint32_t styles = GetTextLayoutStyleCount(layout);
    // The result tells whether anything changed: true the first time, false when the same value is
    // set again.
    EXPECT_TRUE(SetTextLayoutTagValue(layout, shop, qeHashString64("hover")));
    EXPECT_FALSE(SetTextLayoutTagValue(layout, shop, qeHashString64("hover")));
    // Both links with the id change together: glyphs 0 and 1 belong to the first, glyph 3 to the
    // second.
    for (uint32_t g : {0u, 1u, 3u})
        ExpectColor(green, StyleOf(layout, g).m_Colors[0], "hovered");
    ExpectColor(red, StyleOf(layout, 4).m_Colors[0], "other link");
    ExpectColor(WHITE, StyleOf(layout, 2).m_Colors[0], "plain");
    EXPECT_TRUE(SetTextLayoutTagValue(layout, shop, 0));
    ExpectColor(red, StyleOf(layout, 0).m_Colors[0], "restored");
    EXPECT_EQ(styles, GetTextLayoutStyleCount(layout));
}

TEST_F(TextLayoutTest, Picking)
{
    // Tag 0 is the link and tag 1 the sprite nested in it. The sprite takes glyph index 2, so c is
    // 3, d 4, the space 5 and e 6.
    TextLayout* layout = Markup("<link>ab<sprite width=10 height=10/>cd</link> ef");
    ASSERT_EQ(2u, GetTextLayoutTagCount(layout));
    const LayoutGlyph* glyphs = GetTextLayoutGlyphs(layout);
    const TextLine& line = GetTextLayoutLines(layout)[0];
    TagPickParams pick = {};
    pick.m_BoxWidth = 400;
    pick.m_BoxHeight = 100;
    pick.m_Size = SIZE;
    pick.m_VerticalAlign = 2;   // bottom: the block sits at y 0
    float baseline = line.m_Baseline;
    // A sprite of height 10 reaches from 2 below the baseline to 8 above it, which gives the
    // corner points used in the table.
    float sprite_x = glyphs[2].m_X;
    struct
    {
        float    x, y;
        // Hash of the tag name to look for; 0 accepts any tag.
        uint64_t filter;
        // Index of the tag, or UINT32_MAX for a miss. Where link and sprite overlap, the inner
        // sprite wins unless the filter asks for the link.
        uint32_t expected;
    } cases[] = {
        {sprite_x + 5, baseline + 4, 0, 1},                                   // on the sprite
        {sprite_x, baseline - 2, 0, 1},                                       // its bottom left corner: edges count
        {sprite_x + 10, baseline + 8, 0, 1},                                  // its top right corner
        {glyphs[0].m_X + 3, baseline + 5, 0, 0},                              // other text of the link
        {sprite_x + 5, baseline + 4, qeHashString64("link"), 0},              // the link also over the sprite
        {glyphs[0].m_X + 3, baseline + 5, qeHashString64("sprite"), UINT32_MAX},
        {glyphs[6].m_X + 3, baseline + 5, 0, UINT32_MAX},                     // plain text
        {-50, baseline, 0, UINT32_MAX},
    };
    for (auto& c : cases)
    {
        pick.m_X = c.x;
        pick.m_Y = c.y;
        pick.m_KindFilter = c.filter;
        EXPECT_EQ(c.expected, PickTextLayoutTag(layout, &pick)) << c.x << "," << c.y;
    }

    // The padding of monospace text moves every line left by half of it.
    pick.m_Padding = 8;
    // The point is 3 left of the first glyph. A padding of 8 moves the line left by 4, so the
    // point falls inside; without padding it misses.
    pick.m_X = glyphs[0].m_X - 3;
    pick.m_Y = baseline + 5;
    EXPECT_EQ(0u, PickTextLayoutTag(layout, &pick));
    pick.m_Padding = 0;
    EXPECT_EQ(UINT32_MAX, PickTextLayoutTag(layout, &pick));

    float x = 0, y = 0;
    ASSERT_TRUE(GetTextLayoutTagPositionAt(layout, 1, 0, 0, 400, &x, &y));
    EXPECT_FLOAT_EQ(sprite_x, x);
    float width, height;
    GetTextLayoutSize(layout, &width, &height);
    // Here y counts from the top of the block and up is positive. The baseline is measured from
    // the bottom, so it lies at baseline - height, and the sprite's lower edge is 2 further down.
    EXPECT_FLOAT_EQ(baseline - height - 2.0f, y);

    // A tag at the end of its paragraph sits at the end of the paragraph's last line.
    TextLayout* end = Markup("ab<link></link>\ncd");
    ASSERT_EQ(1u, GetTextLayoutTagCount(end));
    ASSERT_TRUE(GetTextLayoutTagPositionAt(end, 0, 5, 0, 400, &x, &y));
    // The 5 passed in is the x origin, to which the width of "ab" is added.
    EXPECT_FLOAT_EQ(5 + GetTextLayoutLines(end)[0].m_Width, x);
    // Aligned: centred on a box of 400, the line's free space halves.
    ASSERT_TRUE(GetTextLayoutTagPosition(end, 0, 400, 0.5f, 0, &x, &y));
    EXPECT_FLOAT_EQ((400 - GetTextLayoutLines(end)[0].m_Width) * 0.5f - 200 + GetTextLayoutLines(end)[0].m_Width, x);
    // With one tag, index 1 is out of range. That and a null output pointer both return false.
    EXPECT_FALSE(GetTextLayoutTagPosition(end, 1, 400, 0, 0, &x, &y));
    EXPECT_FALSE(GetTextLayoutTagPosition(end, 0, 400, 0, 0, nullptr, &y));
}

// Line breaking

TEST_F(TextLayoutTest, LineBreaking)
{
    float word = MeasureWord();
    // A break uses up one space: "abc   def" becomes "0:3 4:5", with the other two spaces opening
    // the second line. Tab, U+00A0 and U+3000 do not break, while U+200B does and is left off both
    // lines like a space.
    struct
    {
        // The control character in "ab\x01c" still takes a glyph, so that line counts 4.
        const char* text;
        bool        line_break;
        // Ignored when line_break is false, which is why a limit of 1 leaves "abc def" whole. When
        // breaking, a word wider than the limit is not split: "abcdefghij" at 10 stays "0:10".
        float       limit;
        // In the form Lines() gives. For "a\r\nb" the carriage return at 1 and the newline at 2
        // lie on no line, so the second line starts at 3.
        const char* lines;
        // An empty paragraph between two newlines still gets a line, "2:0", but a newline at the
        // end of the text opens neither a paragraph nor a line.
        uint32_t    paragraphs;
    } cases[] = {
        {"abc def", true, word + 1, "0:3 4:3", 1},
        {"abcdefghij", true, 10, "0:10", 1},
        {"abcdefghij kl", true, 10, "0:10 11:2", 1},
        {"a b\nc", false, 1, "0:3 4:1", 2},
        {"abc def", false, 1, "0:7", 1},
        {"a\r\nb", true, 1000, "0:1 3:1", 2},
        {"a\n\nb", true, 1000, "0:1 2:0 3:1", 3},
        {"abc\n", true, 1000, "0:3", 1},
        {"abc\tdef", true, word + 1, "0:7", 1},
        {"abc\xC2\xA0" "def", true, word + 1, "0:7", 1},
        {"abc\xE3\x80\x80" "def", true, word + 1, "0:7", 1},
        {"abc\xE2\x80\x8B" "def", true, word + 1, "0:3 4:3", 1},
        {"abc   def", true, word + 1, "0:3 4:5", 1},
        {"ab\x01" "c", true, 1000, "0:4", 1},
    };
    for (auto& c : cases)
    {
        m_Settings.m_Flags = c.line_break ? LAYOUT_FLAG_LINE_BREAK : 0;
        m_Settings.m_Width = c.limit;
        TextLayout* layout = Plain(c.text);
        EXPECT_EQ(c.lines, Lines(layout)) << c.text;
        EXPECT_EQ(c.paragraphs, GetTextLayoutParagraphCount(layout)) << c.text;
    }

    m_Settings.m_Flags = LAYOUT_FLAG_LINE_BREAK;
    m_Settings.m_Width = word + 1;
    TextLayout* layout = Plain("abc def");
    // The space at the break does not count, so the first line is exactly as wide as the word
    // measured alone.
    EXPECT_FLOAT_EQ(word, GetTextLayoutLines(layout)[0].m_Width);
    float width;
    GetTextLayoutSize(layout, &width, nullptr);
    EXPECT_FLOAT_EQ(word, width);

    m_Settings.m_Flags = 0;
    layout = Plain("a\r\nb");
    // The carriage return counts towards its paragraph's length although it is on no line; the
    // newline does not count.
    EXPECT_EQ(2u, GetTextLayoutParagraphs(layout)[0].m_Length);
    EXPECT_EQ(1u, GetTextLayoutParagraphs(layout)[1].m_FirstLine);
    // Code points after a 0 are placed but on no line.
    layout = Plain("ab");
    // Passed as an array because a C string would end at the 0. All three code points get glyphs,
    // but the line stops before index 1.
    uint32_t with_zero[] = {'a', 0, 'b'};
    TextLayout* cut = nullptr;
    LayoutText(m_Collection, with_zero, 3, &m_Settings, &cut);
    m_Layouts.push_back(cut);
    EXPECT_EQ(3u, GetTextLayoutGlyphCount(cut));
    EXPECT_EQ("0:1", Lines(cut));
}

TEST_F(TextLayoutTest, TrackingAndRunSizes)
{
    TextLayout* plain = Plain("abc");
    const LayoutGlyph* p = GetTextLayoutGlyphs(plain);
    float s = GetScaleFromSize(s_Font, SIZE);
    // Tracking is a fraction of the font's ascent plus descent, taken in whole font units before
    // scaling. Here it is 0.5 of that height, added after each glyph, so glyph i moves by i steps:
    // 0, 1 and 2.
    float step = ((float)(int)GetAscent(s_Font, 1.0f) + (float)(int)fabsf(GetDescent(s_Font, 1.0f))) * s * 0.5f;
    m_Settings.m_Tracking = 0.5f;
    TextLayout* tracked = Plain("abc");
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_NEAR(p[i].m_X + i * step, GetTextLayoutGlyphs(tracked)[i].m_X, 1e-3f) << i;
    // Cleared so that the next layout can be compared with the untracked positions in p.
    m_Settings.m_Tracking = 0.0f;

    // A run twice the settings size doubles its glyphs and pushes the rest along.
    TextLayout* sized = Markup("a<size=2em>b</size>c");
    // m_Scale is relative to the size in the settings, so unsized text reports 1.
    const LayoutGlyph* g = GetTextLayoutGlyphs(sized);
    EXPECT_EQ(1.0f, g[0].m_Scale);
    EXPECT_EQ(2.0f, g[1].m_Scale);
    EXPECT_FLOAT_EQ(2 * p[1].m_Width, g[1].m_Width);
    EXPECT_FLOAT_EQ(2 * p[1].m_Height, g[1].m_Height);
    EXPECT_FLOAT_EQ(2 * p[1].m_Advance, g[1].m_Advance);
    // Doubling b adds one more plain advance to the line, and c moves right by just that much.
    EXPECT_FLOAT_EQ(p[2].m_X + p[1].m_Advance, g[2].m_X);
}

TEST_F(TextLayoutTest, VerticalMetrics)
{
    float h = Ascent() + Descent();
    // Leading scales the step between lines but not the first line, so two lines are (1 + leading)
    // × h high: 2h at 1, 3h at 2 and 1.5h at 0.5.
    struct { float leading; float height; } cases[] = {{1.0f, 2 * h}, {2.0f, 3 * h}, {0.5f, 1.5f * h}};
    for (auto& c : cases)
    {
        m_Settings.m_Leading = c.leading;
        TextLayout* layout = Plain("a\nb");
        float height;
        GetTextLayoutSize(layout, nullptr, &height);
        EXPECT_NEAR(c.height, height, 1e-3f) << c.leading;
        EXPECT_NEAR(Descent(), GetTextLayoutLines(layout)[1].m_Baseline, 1e-3f);   // measured up from the bottom
    }
    // A line holding only a sprite of height 10: ascent 8, descent 2.
    m_Settings.m_Leading = 1.0f;
    // The font's own ascent and descent must not count for such a line; at size 20 they would make
    // it taller than 10.
    TextLayout* sprite = Markup("<sprite width=10 height=10/>");
    ASSERT_EQ(1u, GetTextLayoutLineCount(sprite));
    float height;
    GetTextLayoutSize(sprite, nullptr, &height);
    EXPECT_FLOAT_EQ(10.0f, height);
    EXPECT_FLOAT_EQ(2.0f, GetTextLayoutLines(sprite)[0].m_Baseline);
}

TEST_F(TextLayoutTest, LongAndBadInput)
{
    // Indices are 16 bits: 70000 code points are cut, with one warning.
    std::string text;
    // Words of seven letters with a space after each give the breaker regular places to wrap.
    for (int i = 0; i < 70000; ++i)
        text += i % 8 == 7 ? ' ' : 'x';
    m_Settings.m_Flags = LAYOUT_FLAG_LINE_BREAK;
    m_Settings.m_Width = 300;
    qeTest::LogCapture capture;
    TextLayout* layout = Plain(text.c_str());
    std::vector<std::string> log = capture.Take();
    // One warning for the whole text, not one for each code point dropped.
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("WARNING:FONT: Text of 70000 code points is cut to its first 65535 for layout\n", log[0]);
    EXPECT_EQ(65535u, GetTextLayoutGlyphCount(layout));
    const TextLine& last = GetTextLayoutLines(layout)[GetTextLayoutLineCount(layout) - 1];
    // The last line ends exactly at the cut, so the 16 bit first index and count still add up to
    // 65535 without wrapping round.
    EXPECT_EQ(65535u, (uint32_t)last.m_FirstGlyph + last.m_GlyphCount);
    uint32_t next = 0;
    for (uint32_t i = 0; i < GetTextLayoutLineCount(layout); ++i)
    {
        const TextLine& line = GetTextLayoutLines(layout)[i];
        // Lines must be in order and must not overlap. "Greater or equal" rather than "equal"
        // because the space used up by each break leaves a gap of one.
        EXPECT_GE(line.m_FirstGlyph, next);
        next = line.m_FirstGlyph + line.m_GlyphCount;
    }

    // Markup past the limits: 70000 spans fail the rich text, and the caller
    // falls back to the plain code points; one long span is cut like plain text.
    std::string spans;
    // Plain and underlined letters alternate, so neighbouring spans differ and cannot be merged:
    // 70000 letters stay 70000 spans.
    for (int i = 0; i < 70000; ++i)
        spans += i % 2 ? "<ul>x</ul>" : "y";
    MarkupDocument* document = nullptr;
    // Parsing succeeds at this length; the limit belongs to the layout step.
    ASSERT_EQ(MARKUP_RESULT_OK, ParseTextMarkup(spans.data(), (uint32_t)spans.size(), &document, nullptr));
    TextLayout* failed = (TextLayout*)1;
    EXPECT_EQ(1u, LayoutMarkup(m_Collection, document, &m_Settings, &failed));
    EXPECT_EQ(nullptr, failed);
    // The code points are owned by the document, which is why it is deleted only after this call.
    EXPECT_EQ(0u, LayoutText(m_Collection, GetMarkupCodePoints(document), GetMarkupCodePointCount(document), &m_Settings, &failed));
    m_Layouts.push_back(failed);
    EXPECT_EQ(65535u, GetTextLayoutGlyphCount(failed));
    DeleteMarkupDocument(document);
    // Throws away what the two calls above logged, so the next count covers just the underlined
    // text.
    capture.Take();
    TextLayout* underlined = Markup(("<ul>" + text + "</ul>").c_str());
    ASSERT_NE(nullptr, underlined);
    EXPECT_EQ(1u, capture.Take().size());
    EXPECT_EQ(65535u, GetTextLayoutGlyphCount(underlined));
    // The single underline is split at line ends, giving one decoration for each line, and the
    // last must stop at the last glyph kept.
    EXPECT_EQ(GetTextLayoutLineCount(underlined), GetTextLayoutDecorationCount(underlined));
    const TextDecoration& tail = GetTextLayoutDecorations(underlined)[GetTextLayoutDecorationCount(underlined) - 1];
    EXPECT_EQ(65535u, tail.m_FirstGlyph + tail.m_GlyphCount);

    // Sizes, spacing and widths that are not numbers give numbers or NaN, never a crash.
    struct { float size, width, tracking, leading; } bad[] = {
        {NAN, 100, 0, 1}, {INFINITY, 100, 0, 1}, {-5, 100, 0, 1}, {SIZE, 0, 0, 1},
        {SIZE, NAN, NAN, NAN}, {SIZE, INFINITY, INFINITY, -INFINITY}, {0, 0, 0, 0},
    };
    // Line breaking is still on from above. The newline guarantees at least two lines, while the
    // width decides whether "ab cd" also splits, so the line count is checked only as a minimum.
    // The 8 glyphs include the space and the newline.
    for (auto& b : bad)
    {
        m_Settings.m_Size = b.size;
        m_Settings.m_Width = b.width;
        m_Settings.m_Tracking = b.tracking;
        m_Settings.m_Leading = b.leading;
        TextLayout* l = Plain("ab cd\nef");
        EXPECT_EQ(8u, GetTextLayoutGlyphCount(l));
        EXPECT_LE(2u, GetTextLayoutLineCount(l));
        TextLayout* m = Markup("<ul><size=2em>ab</size> <link>cd</link></ul>");
        ASSERT_NE(nullptr, m);
        // The result is not compared; resolving a style over such numbers only has to return.
        StyleOf(m, 0);
    }

    // A collection without fonts lays out nothing wide.
    FontCollection* empty = NewFontCollection();
    // Only the size is put back. The width is still 0 from the last row and breaking is still on,
    // yet the text stays on one line because its glyphs take up no width.
    m_Settings.m_Size = SIZE;
    uint32_t code_points[] = {'a', ' ', 'b'};
    TextLayout* none = nullptr;
    EXPECT_EQ(0u, LayoutText(empty, code_points, 3, &m_Settings, &none));
    EXPECT_EQ("0:3", Lines(none));
    // Released by hand, before the collection it was made from is deleted.
    ReleaseTextLayout(none);
    DeleteFontCollection(empty);
}

// Styles

TEST_F(TextLayoutTest, BaseStyle)
{
    // A size of 2 in the scale unit means twice the size in the settings. The flag has to be set
    // with it for the size to apply.
    StyleDescription big = NoStyle();
    big.m_FontSize = 2;
    big.m_FontSizeUnit = FONT_SIZE_UNIT_SCALE;
    big.m_Flags = STYLE_FLAG_FONT_SIZE;
    SetStyle(m_Collection, qeHashString64("big"), &big, nullptr, 0);
    // Made before the base style is chosen, as the reference; it must still report itself unstyled
    // afterwards.
    TextLayout* plain = Plain("ab");
    UseBaseStyle("big");
    TextLayout* layout = Plain("ab");
    EXPECT_TRUE(IsTextLayoutStyled(layout));
    EXPECT_FALSE(IsTextLayoutStyled(plain));
    EXPECT_EQ(2.0f, GetTextLayoutGlyphs(layout)[1].m_Scale);
    EXPECT_FLOAT_EQ(2 * GetTextLayoutGlyphs(plain)[1].m_Advance, GetTextLayoutGlyphs(layout)[1].m_Advance);
    ASSERT_LE(1u, GetTextLayoutRunCount(layout));
    EXPECT_EQ(2u, GetTextLayoutRuns(layout)[0].m_CodePointCount);

    // A base gradient colours all text but what sets its own colour.
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1}, green[4] = {0, 1, 0, 1};
    // Red on both left corners and blue on both right ones, so the colour depends on x alone.
    StyleEffect gradient = Gradient(red, blue, red, blue, EFFECT_FIT_AUTO, GRADIENT_MODE_HORIZONTAL);
    StyleDescription none = NoStyle();
    SetStyle(m_Collection, qeHashString64("rainbow"), &none, &gradient, 1);
    UseBaseStyle("rainbow");
    TextLayout* coloured = Markup("ab<color=#00ff00>c</color>d");
    ExpectColor(red, StyleOf(coloured, 0).m_Colors[0], "first glyph, top left");
    ExpectColor(green, StyleOf(coloured, 2).m_Colors[0], "own colour");
    ExpectColor(green, StyleOf(coloured, 2).m_Colors[3], "own colour");
    // Corner 3 is the bottom right and component 2 its blue. The gradient runs across the whole
    // text, so it reaches full blue at the right edge of d.
    EXPECT_NEAR(1.0f, StyleOf(coloured, 3).m_Colors[3][2], 1e-5f);   // last glyph ends blue

    // Base effects come before the markup's own in each run's list.
    TextLayout* waving = Markup("a<wave>b<shake>c</shake></wave>");
    // Goes from glyph c to its run. Its three effects are the base gradient, the wave and the
    // shake, while the run of a has no motion effect and so no offset.
    const TextRun& run = GetTextLayoutRuns(waving)[GetTextLayoutGlyphs(waving)[2].m_Run];
    ASSERT_EQ(3u, run.m_EffectCount);
    EXPECT_EQ(0.0f, StyleOf(waving, 0).m_OffsetY);
    EXPECT_NE(0.0f, StyleOf(waving, 2).m_OffsetX);   // the shake still moves it
    ExpectColor(blue, StyleOf(waving, 3 - 1).m_Colors[3], "gradient over the effects");

    // A missing base style: one warning, plain text.
    UseBaseStyle("missing");
    // Started after the layouts above, so the single line it holds belongs to the missing style.
    qeTest::LogCapture capture;
    TextLayout* missing = Plain("ab");
    std::vector<std::string> log = capture.Take();
    ASSERT_EQ(1u, log.size());
    // Finding the text at position 0 means the message starts with it. The style's name in between
    // is left unchecked.
    EXPECT_EQ(0u, log[0].find("WARNING:FONT: Font style '"));
    EXPECT_NE(std::string::npos, log[0].find("' is unavailable; using no base style"));
    ExpectColor(WHITE, StyleOf(missing, 0).m_Colors[0], "missing base style");
}

TEST_F(TextLayoutTest, TagStyles)
{
    SetStyleMarkup("link", "<color=#ff0000>");
    SetStyleMarkup("special", "<color=#0000ff>");
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1}, green[4] = {0, 1, 0, 1};
    // Shows the order of precedence: a colour in the markup beats the style of the link around it,
    // and a style attribute is used in place of the style named after the tag.
    TextLayout* layout = Markup("<link>a<color=#00ff00>b</color></link><link style=special>c</link>d");
    ExpectColor(red, StyleOf(layout, 0).m_Colors[0], "link");
    ExpectColor(green, StyleOf(layout, 1).m_Colors[0], "markup colour inside the link");
    ExpectColor(blue, StyleOf(layout, 2).m_Colors[0], "style attribute");
    ExpectColor(WHITE, StyleOf(layout, 3).m_Colors[0], "plain");

    // Refreshing applies a changed style once.
    EXPECT_FALSE(RefreshTextLayoutStyles(layout));
    // Kept to show that two refreshes leave no extra styles or runs behind.
    uint32_t styles = GetTextLayoutStyleCount(layout), runs = GetTextLayoutRunCount(layout);
    SetStyleMarkup("link", "<color=#00ff00>");
    EXPECT_TRUE(RefreshTextLayoutStyles(layout));
    EXPECT_FALSE(RefreshTextLayoutStyles(layout));
    ExpectColor(green, StyleOf(layout, 0).m_Colors[0], "changed link style");
    SetStyleMarkup("link", "<color=#ff0000>");
    // A step of 0 does not move the clock, but it must not skip the refresh.
    UpdateTextLayoutTime(layout, 0.0f);   // refreshes too
    ExpectColor(red, StyleOf(layout, 0).m_Colors[0], "link style back");
    EXPECT_EQ(styles, GetTextLayoutStyleCount(layout));
    EXPECT_EQ(runs, GetTextLayoutRunCount(layout));
}

// Decorations

TEST_F(TextLayoutTest, Decorations)
{
    float word = MeasureWord();
    m_Settings.m_Flags = LAYOUT_FLAG_LINE_BREAK;
    m_Settings.m_Width = word + 1;
    TextLayout* wrapped = Markup("<ul>abc def</ul>");
    ASSERT_EQ(2u, GetTextLayoutDecorationCount(wrapped));
    const TextDecoration* d = GetTextLayoutDecorations(wrapped);
    EXPECT_EQ(0u, d[0].m_Line);
    EXPECT_EQ(1u, d[1].m_Line);
    // Glyph 4 is d. The second underline starts there and not at the space, which is on no line.
    EXPECT_FLOAT_EQ(GetTextLayoutGlyphs(wrapped)[4].m_X, d[1].m_X);
    EXPECT_EQ(3u, d[1].m_GlyphCount);

    m_Settings.m_Flags = 0;
    TextLayout* both = Markup("<ul><strike>ab</strike></ul>");
    ASSERT_EQ(2u, GetTextLayoutDecorationCount(both));
    d = GetTextLayoutDecorations(both);
    EXPECT_FLOAT_EQ(-0.1f * SIZE, d[0].m_YOffset);   // underline first
    // Offsets are relative to the baseline: the underline is at -2 and the strike at 0.3 × 20 = 6
    // above.
    EXPECT_FLOAT_EQ(0.3f * SIZE, d[1].m_YOffset);
    EXPECT_FLOAT_EQ(1.0f, d[0].m_Thickness);         // max(1, 0.05 × 20)
    // Decorations follow the size of the run, not of the settings: 0.05 × 40 = 2 thick and 0.1 ×
    // 40 = 4 below.
    TextLayout* big = Markup("<size=40><ul>ab</ul></size>");
    EXPECT_FLOAT_EQ(2.0f, GetTextLayoutDecorations(big)[0].m_Thickness);
    EXPECT_FLOAT_EQ(-4.0f, GetTextLayoutDecorations(big)[0].m_YOffset);

    // The inner underline replaces the outer one over its own range instead of being drawn on top,
    // so the pieces cover "abc ", "def" and " ghi".
    TextLayout* dashed = Markup("<ul>abc <ul pattern=dashed>def</ul> ghi</ul>");
    ASSERT_EQ(3u, GetTextLayoutDecorationCount(dashed));
    d = GetTextLayoutDecorations(dashed);
    EXPECT_EQ(DECORATION_PATTERN_SOLID, d[0].m_Pattern);
    EXPECT_EQ(DECORATION_PATTERN_DASHED, d[1].m_Pattern);
    EXPECT_EQ(DECORATION_PATTERN_SOLID, d[2].m_Pattern);
    // The dashes are counted from the start of their own piece, not from the start of the line.
    EXPECT_FLOAT_EQ(d[1].m_X, d[1].m_PatternOrigin);

    // Per-glyph colours call for one segment per glyph, tiling the decoration.
    TextLayout* rainbow = Markup("<ul><gradient left=#ff0000 right=#0000ff fit=glyph>abc</gradient></ul>x");
    ASSERT_LE(1u, GetTextLayoutDecorationCount(rainbow));
    const TextDecoration& u = GetTextLayoutDecorations(rainbow)[0];
    ASSERT_TRUE(HasDecorationSegments(rainbow, u));
    ASSERT_EQ(3u, GetDecorationSegmentCount(rainbow, u));
    // Each segment must begin where the one before it ended, and the first at the decoration
    // itself, so that no gap or overlap shows between colours.
    float sum = 0, cursor = u.m_X;
    for (uint32_t i = 0; i < 3; ++i)
    {
        const DecorationSegment* s = GetDecorationSegment(rainbow, u, i);
        EXPECT_FLOAT_EQ(cursor, s->m_X);
        cursor = s->m_X + s->m_Width;
        sum += s->m_Width;
    }
    EXPECT_NEAR(u.m_Width, sum, 1e-3f);
    // One glyph, or one colour, is drawn in one piece.
    TextLayout* single = Markup("<ul><gradient left=#ff0000 right=#0000ff fit=glyph>a</gradient></ul>");
    ASSERT_EQ(1u, GetTextLayoutDecorationCount(single));
    EXPECT_FALSE(HasDecorationSegments(single, GetTextLayoutDecorations(single)[0]));
    EXPECT_EQ(1u, GetDecorationSegmentCount(single, GetTextLayoutDecorations(single)[0]));
    // Two glyphs of a single colour also need no segments.
    EXPECT_FALSE(HasDecorationSegments(both, GetTextLayoutDecorations(both)[0]));
}

TEST_F(TextLayoutTest, TagStyleAddsUnderlineOnValueChange)
{
    SetStyleMarkup("hover", "<ul>");
    // No style named "link" is set here, so the link starts with no underline. Its glyphs are 1
    // and 2.
    TextLayout* layout = Markup("a<link id=go>bc</link>");
    EXPECT_EQ(0u, GetTextLayoutDecorationCount(layout));
    // A value change has to rebuild the decorations as well as the colours. The list is therefore
    // fetched again after each change instead of being kept in a pointer.
    ASSERT_TRUE(SetTextLayoutTagValue(layout, qeHashString64("go"), qeHashString64("hover")));
    ASSERT_EQ(1u, GetTextLayoutDecorationCount(layout));
    EXPECT_EQ(1u, GetTextLayoutDecorations(layout)[0].m_FirstGlyph);
    EXPECT_EQ(2u, GetTextLayoutDecorations(layout)[0].m_GlyphCount);
    EXPECT_TRUE(SetTextLayoutTagValue(layout, qeHashString64("go"), 0));
    EXPECT_EQ(0u, GetTextLayoutDecorationCount(layout));
}

// Glyph render styles and effects

TEST_F(TextLayoutTest, GlyphStyleColours)
{
    // The text colour reaches the four face corners but not the outline or shadow, which stay
    // white.
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    GlyphStyle plain = StyleOf(Plain("ab"), 1, grey);
    for (int c = 0; c < 4; ++c)
        ExpectColor(grey, plain.m_Colors[c], "plain corner");
    ExpectColor(WHITE, plain.m_OutlineColor, "plain outline");
    ExpectColor(WHITE, plain.m_ShadowColor, "plain shadow");
    EXPECT_EQ(0.0f, plain.m_OffsetX);

    StyleDescription half = NoStyle();
    half.m_Flags = STYLE_FLAG_FACE_COLOR;
    const float face[4] = {0.2f, 0.4f, 0.6f, 0.5f};
    memcpy(half.m_FaceColor, face, 16);
    SetStyle(m_Collection, qeHashString64("half"), &half, nullptr, 0);
    UseBaseStyle("half");
    TextLayout* layout = Plain("a");
    EXPECT_FLOAT_EQ(0.5f, StyleOf(layout, 0).m_Colors[2][3]);
    EXPECT_FLOAT_EQ(0.4f, StyleOf(layout, 0).m_Colors[2][1]);
    // Alphas are not multiplied: a face alpha of 0.5 with a text alpha of 0.2 gives 0.2, not 0.1,
    // while with WHITE it stays 0.5.
    const float faint[4] = {1, 1, 1, 0.2f};
    EXPECT_FLOAT_EQ(0.2f, StyleOf(layout, 0, faint).m_Colors[0][3]);

    // The width flag is set but the width is still 0, so the outline's alpha is expected to be 0
    // although its colour is opaque.
    StyleDescription outline = NoStyle();
    outline.m_Flags = STYLE_FLAG_OUTLINE_COLOR | STYLE_FLAG_OUTLINE_WIDTH;
    const float black[4] = {0, 0, 0, 1};
    memcpy(outline.m_OutlineColor, black, 16);
    SetStyle(m_Collection, qeHashString64("outline"), &outline, nullptr, 0);
    UseBaseStyle("outline");
    layout = Plain("a");
    EXPECT_EQ(0.0f, StyleOf(layout, 0).m_OutlineColor[3]);
    EXPECT_FALSE(TextLayoutHasOutline(layout));
    outline.m_OutlineWidth = 2.0f;
    // The shadow's offset is still 0; setting the flag is enough for the layout to report a
    // shadow.
    outline.m_Flags |= STYLE_FLAG_SHADOW_X;
    SetStyle(m_Collection, qeHashString64("outline"), &outline, nullptr, 0);
    layout = Plain("a");
    EXPECT_EQ(1.0f, StyleOf(layout, 0).m_OutlineColor[3]);
    EXPECT_TRUE(TextLayoutHasOutline(layout));
    EXPECT_EQ(2.0f, GetTextLayoutMaxOutlineWidth(layout));
    EXPECT_TRUE(TextLayoutHasShadow(layout));
}

TEST_F(TextLayoutTest, WaveAndShake)
{
    // At clock 0 glyph i is moved by 2 × sin(2π × i / 4): 0, 2, 0 and -2 for the four glyphs.
    StyleEffect wave = Effect(STYLE_EFFECT_WAVE);
    wave.m_Wave.m_Amplitude = 2;
    wave.m_Wave.m_Speed = 1;
    wave.m_Wave.m_Wavelength = 4;
    wave.m_Wave.m_Fit = EFFECT_FIT_GLYPH;
    StyleDescription none = NoStyle();
    SetStyle(m_Collection, qeHashString64("wave"), &none, &wave, 1);
    UseBaseStyle("wave");
    TextLayout* layout = Plain("abcd");
    const float expected[] = {0, 2, 0, -2};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_NEAR(expected[i], StyleOf(layout, i).m_OffsetY, 1e-5f) << i;

    // A speed of 20 means 20 steps a second, so 0.05 advances the clock by one step and 0.025 by
    // half of one.
    StyleEffect shake = Effect(STYLE_EFFECT_SHAKE);
    shake.m_Shake.m_Amplitude = 3;
    shake.m_Shake.m_Speed = 20;
    shake.m_Shake.m_Fit = EFFECT_FIT_GLYPH;
    SetStyle(m_Collection, qeHashString64("shake"), &none, &shake, 1);
    UseBaseStyle("shake");
    // Step k at clock k / 20; halfway between steps the average of both.
    for (uint32_t k = 0; k < 3; ++k)
    {
        // A new layout each time puts the clock back to 0. For k = 2, two updates of 0.05 then
        // bring it to step 2.
        layout = Plain("ab");
        for (uint32_t step = 0; step < k; ++step)
            UpdateTextLayoutTime(layout, 0.05f);
        // The directions at this step and the next. Each offset has length 3, with the sine as x
        // and the cosine as y.
        float h = ShakeAngle(0, 1, k), h1 = ShakeAngle(0, 1, k + 1);
        GlyphStyle at = StyleOf(layout, 1);
        EXPECT_NEAR(3 * sinf(h), at.m_OffsetX, 1e-3f) << k;
        EXPECT_NEAR(3 * cosf(h), at.m_OffsetY, 1e-3f) << k;
        UpdateTextLayoutTime(layout, 0.025f);
        GlyphStyle half = StyleOf(layout, 1);
        // The two offsets are averaged, not their angles: 3 × (sin h + sin h1) / 2 gives the
        // factor 1.5.
        EXPECT_NEAR(1.5f * (sinf(h) + sinf(h1)), half.m_OffsetX, 1e-3f) << k;
        EXPECT_NEAR(1.5f * (cosf(h) + cosf(h1)), half.m_OffsetY, 1e-3f) << k;
    }
    // Fit span moves the whole range as one; fit glyph gives each its own direction.
    EXPECT_NE(StyleOf(layout, 0).m_OffsetX, StyleOf(layout, 1).m_OffsetX);
    shake.m_Shake.m_Fit = EFFECT_FIT_SPAN;
    SetStyle(m_Collection, qeHashString64("shake"), &none, &shake, 1);
    layout = Plain("ab");
    EXPECT_EQ(StyleOf(layout, 0).m_OffsetX, StyleOf(layout, 1).m_OffsetX);
    EXPECT_EQ(StyleOf(layout, 0).m_OffsetY, StyleOf(layout, 1).m_OffsetY);

    // These points fix the shape: it rises from 0 at 0 to 1 at 1, falls again to 0.5 at 1.5, and
    // negative input mirrors positive.
    EXPECT_EQ(0.0f, TriangleWave(0));
    EXPECT_EQ(0.5f, TriangleWave(1.5f));
    EXPECT_EQ(0.5f, TriangleWave(-0.5f));
    EXPECT_EQ(1.0f, TriangleWave(1));
}

TEST_F(TextLayoutTest, Gradients)
{
    const float a[4] = {1, 0, 0, 1}, b[4] = {0, 1, 0, 1}, c[4] = {0, 0, 1, 1}, d[4] = {1, 1, 0, 1};
    StyleDescription none = NoStyle();
    StyleEffect corners = Gradient(a, b, c, d, EFFECT_FIT_GLYPH, GRADIENT_MODE_CORNERS);
    SetStyle(m_Collection, qeHashString64("corners"), &none, &corners, 1);
    UseBaseStyle("corners");
    TextLayout* layout = Plain("abc");
    // With the fit set to glyph, the whole gradient repeats on each glyph, so all three show the
    // same corners.
    for (uint32_t g = 0; g < 3; ++g)
    {
        GlyphStyle s = StyleOf(layout, g);
        ExpectColor(a, s.m_Colors[0], "top left");
        ExpectColor(b, s.m_Colors[1], "top right");
        ExpectColor(c, s.m_Colors[2], "bottom left");
        ExpectColor(d, s.m_Colors[3], "bottom right");
    }

    // Left to right over four glyphs: each glyph its slice.
    StyleEffect spread = Gradient(a, c, a, c, EFFECT_FIT_AUTO, GRADIENT_MODE_HORIZONTAL);
    SetStyle(m_Collection, qeHashString64("spread"), &none, &spread, 1);
    UseBaseStyle("spread");
    layout = Plain("abcd");
    // The colour a fraction u of the way from a to c; at 0.25 it is (0.75, 0, 0.25, 1).
    auto at = [&](float u, float out[4]) {
        for (int i = 0; i < 4; ++i)
            out[i] = a[i] + (c[i] - a[i]) * u;
    };
    float expected[4];
    // The range is divided by glyph count, not by advance: each of the four glyphs takes a
    // quarter, so glyph 3 covers 0.75 to 1.
    struct { uint32_t glyph; float left, right; } slices[] = {{0, 0, 0.25f}, {3, 0.75f, 1}};
    for (auto& s : slices)
    {
        GlyphStyle style = StyleOf(layout, s.glyph);
        at(s.left, expected);
        ExpectColor(expected, style.m_Colors[0], "left");
        ExpectColor(expected, style.m_Colors[2], "left");
        at(s.right, expected);
        ExpectColor(expected, style.m_Colors[1], "right");
        ExpectColor(expected, style.m_Colors[3], "right");
    }

    // A gradient comes after the motion effects of its list, and only the last one counts.
    StyleEffect wave = Effect(STYLE_EFFECT_WAVE);
    wave.m_Wave.m_Amplitude = 2;
    wave.m_Wave.m_Speed = 1;
    wave.m_Wave.m_Wavelength = 4;
    // The list is out of order on purpose: a green gradient comes before the wave and must lose to
    // the corner gradient at the end.
    StyleEffect list[] = {Gradient(b, b, b, b, EFFECT_FIT_GLYPH, GRADIENT_MODE_CORNERS), wave, corners};
    SetStyle(m_Collection, qeHashString64("mixed"), &none, list, 3);
    UseBaseStyle("mixed");
    layout = Plain("ab");
    GlyphStyle mixed = StyleOf(layout, 1);
    ExpectColor(a, mixed.m_Colors[0], "last gradient");
    ExpectColor(d, mixed.m_Colors[3], "last gradient");
    // The wave still applies beside the gradient: glyph 1 is a quarter of a wavelength along,
    // where the offset is the full amplitude of 2.
    EXPECT_NEAR(2.0f, mixed.m_OffsetY, 1e-5f);
}
