/*
 * Checks how rich text becomes style runs: the markup is parsed into a document, and
 * BuildStyleRuns turns that into tables of runs, styles, effects and tags that refer to each other
 * by index. Build drives this path and keeps the tables and the log lines in a Built, which the
 * small readers below it look up or print as text. FakeStyles and ImageLog stand in for the font
 * collection and the image provider, reached through callbacks with a context pointer. The later
 * tests cover the limits of the tables, the compiling of styles from opening tags alone, and the
 * readers of numbers, sizes, lengths and colours.
 */
#include <math.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qesdk/font/style_runs.h>
#include <qesdk/ylib/hash.h>
#include <qetest/log_capture.h>

using namespace qeFont;

namespace
{
    // Named styles as a font collection would answer them.
    struct FakeStyles
    {
        // Both maps are keyed by qeHashString64 of the name. The callbacks return pointers into
        // them, which stay valid when more styles are added because std::map does not move its
        // elements.
        std::map<uint64_t, StyleDescription> m_Styles;
        std::map<uint64_t, StyleDecoration>  m_Decorations;
        StyleSource                          m_Source;

        FakeStyles()
        {
            // The source points back at this object, so a copied FakeStyles would still answer
            // from the original's maps.
            m_Source.m_Context = this;
            // Lambdas without captures convert to plain function pointers, so the object has to
            // come in through context. An unknown hash gives null.
            m_Source.m_FindStyle = [](void* context, uint64_t hash) -> const StyleDescription* {
                FakeStyles* self = (FakeStyles*)context;
                auto it = self->m_Styles.find(hash);
                return it == self->m_Styles.end() ? nullptr : &it->second;
            };
            m_Source.m_FindDecoration = [](void* context, uint64_t hash) -> const StyleDecoration* {
                FakeStyles* self = (FakeStyles*)context;
                auto it = self->m_Decorations.find(hash);
                return it == self->m_Decorations.end() ? nullptr : &it->second;
            };
        }

        void AddSize(const char* name, float size, uint32_t unit)
        {
            StyleDescription style;
            memset(&style, 0, sizeof(style));
            style.m_FontSize = size;
            style.m_FontSizeUnit = unit;
            // Only the size flag is set, so the zeroed colours and widths are not marked as part
            // of the style.
            style.m_Flags = STYLE_FLAG_FONT_SIZE;
            m_Styles[qeHashString64(name)] = style;
        }
    };

    // Sprites get an image pointer from a counter; the test can make one fail.
    struct ImageLog
    {
        // Sprites are numbered from 0, so -1 matches none of them.
        int              m_FailAt = -1;     // sprite number whose callback fails
        float            m_BadWidthAt = -1; // sprite number given a zero width
        int              m_Calls = 0;
        // Image numbers in the order they were given back; they are one higher than the sprite
        // numbers.
        std::vector<int> m_Released;
    };

    bool GiveImage(void* user_data, const char* pool, const TextTagAttribute* attributes, float* width, float* height, TextTag* tag)
    {
        ImageLog* log = (ImageLog*)user_data;
        // Counted before the failure check, so a sprite that fails uses up a number as well.
        int n = log->m_Calls++;
        if (n == log->m_FailAt)
            return false;
        // Adding 1 keeps the first image from being a null pointer.
        tag->m_Image = (void*)(uintptr_t)(n + 1);
        // The image is already set and the call still succeeds, so the caller holds an image it
        // must release when it rejects the zero width.
        if (n == (int)log->m_BadWidthAt)
            *width = 0.0f;
        return true;
    }

    void ReleaseImage(void* user_data, TextTag* tag)
    {
        ((ImageLog*)user_data)->m_Released.push_back((int)(uintptr_t)tag->m_Image);
    }

    struct Built
    {
        bool                     m_Ok;
        StyleRunTables           m_Tables;
        std::vector<std::string> m_Log;
    };

    // Base size for the builds; relative sizes resolve against it, so 150% is 30 and 2em is 40.
    const float BASE = 20.0f;

    // Text with sprites needs images, because GiveImage writes to it, unless given brings its own
    // settings. Those replace the defaults entirely, callbacks included. Tests reuse one Built for
    // several builds and expect the tables to hold the last result only.
    void Build(const std::string& text, Built* out, const FakeStyles* styles = nullptr, ImageLog* images = nullptr,
               const LayoutSettings* given = nullptr)
    {
        MarkupDocument* doc = nullptr;
        ASSERT_EQ(MARKUP_RESULT_OK, ParseTextMarkup(text.data(), (uint32_t)text.size(), &doc, nullptr)) << text;
        LayoutSettings settings;
        memset(&settings, 0, sizeof(settings));
        settings.m_Size = BASE;
        settings.m_InlineImage = GiveImage;
        settings.m_InlineImageRelease = ReleaseImage;
        settings.m_InlineImageUserData = images;
        if (given)
            settings = *given;
        // Capturing starts after the parse, so m_Log holds lines from BuildStyleRuns alone.
        qeTest::LogCapture capture;
        out->m_Ok = BuildStyleRuns(styles ? &styles->m_Source : nullptr, doc, &settings, &out->m_Tables);
        out->m_Log = capture.Take();
        // The tests read the tables after this, so names and values must come from the tables' own
        // string pool and not from the document.
        DeleteMarkupDocument(doc);
    }

    const StyleDescription& RunStyle(const Built& b, uint32_t run)
    {
        // Runs hold an index into m_Styles rather than a record of their own; run must be below
        // m_Runs.Size().
        return b.m_Tables.m_Styles[b.m_Tables.m_Runs[run].m_Style];
    }

    // The effect types over a run, outermost first: "gradient wave".
    std::string RunEffects(const Built& b, uint32_t run)
    {
        // Indexed by m_Type, so the order must match the values of the effect type constants.
        static const char* const NAMES[] = {"gradient", "wave", "shake"};
        const TextRun& r = b.m_Tables.m_Runs[run];
        std::string out;
        for (uint32_t i = 0; i < r.m_EffectCount; ++i)
        {
            // Two steps: the run covers a stretch of m_EffectIndices, and each entry there picks
            // an effect. Overlapping runs can thus share one effect record.
            const StyleEffect& e = b.m_Tables.m_Effects[b.m_Tables.m_EffectIndices[r.m_FirstEffect + i]];
            out += (i ? " " : "") + std::string(NAMES[e.m_Type]);
        }
        return out;
    }

    uint32_t CountWarnings(const Built& b)
    {
        uint32_t n = 0;
        for (const std::string& line : b.m_Log)
            n += line.find("WARNING:FONT: Ignoring invalid rich-text tag <") == 0;
        return n;
    }
}

// Per text and run: size, face colour (one hex digit per component),
// effects outermost first and decoration flags; then the warnings.
TEST(StyleRuns, Table)
{
    struct Case
    {
        const char* m_Text;
        const char* m_Expected;
    };
    // An ignored tag takes the markup inside it along: in the third row neither the size nor the
    // wave applies, yet there is one warning. A colour removes the gradients around it but keeps
    // waves and shakes, while a gradient inside a colour leaves that colour in place. Gradients
    // need left and right, bottom and top, or all four corners. A size of -100 is an offset, and
    // 20 - 100 is not a usable size.
    static const Case CASES[] = {
        {"a<color=#ff0000>b</color>", "20/fff/-/0 20/f00/-/0 w0"},
        {"<color=#00ff00>a<color=red>b</color></color>", "20/0f0/-/0 20/0f0/-/0 w1"},
        {"<color=red><size=2>a</size><wave>b</wave></color>", "20/fff/-/0 20/fff/-/0 w1"},
        {"<color=#000000><gradient left=#ff0000 right=#0000ff>a</gradient></color>", "20/000/gradient/0 w0"},
        {"<gradient left=#ff0000 right=#0000ff>a<color=#000000>b</color></gradient>", "20/fff/gradient/0 20/000/-/0 w0"},
        {"<gradient left=#ff0000 right=#0000ff><wave>a<color=#000000>b</color></wave></gradient>",
         "20/fff/gradient wave/0 20/000/wave/0 w0"},
        {"<wave><shake>a</shake>b</wave>", "20/fff/wave shake/0 20/fff/wave/0 w0"},
        {"<wave><gradient left=#ff0000 right=#0000ff><shake><gradient bottom=#ff0000 top=#0000ff>"
         "a<color=#000000>b</color></gradient></shake></gradient></wave>",
         "20/fff/wave gradient shake gradient/0 20/000/wave shake/0 w0"},
        {"<size=150%>a</size>", "30/fff/-/0 w0"},
        {"<size=+4>a</size>", "24/fff/-/0 w0"},
        {"<size=2em>a</size>", "40/fff/-/0 w0"},
        {"<size value=12px>a</size>", "12/fff/-/0 w0"},
        {"<size=-100>a</size>", "20/fff/-/0 w1"},
        {"<size=0>a</size>", "20/fff/-/0 w1"},
        {"<ul>a<strike pattern=dashed>b</strike></ul>", "20/fff/-/1 20/fff/-/3 w0"},
        {"<outline>a</outline>", "20/fff/-/0 w1"},
        {"<shadow blur=-1>a</shadow>", "20/fff/-/0 w1"},
        {"<gradient left=#ff0000>a</gradient>", "20/fff/-/0 w1"},
        {"<gradient left=#ff0000 right=#ff0000 top=#ff0000>a</gradient>", "20/fff/-/0 w1"},
        {"<gradient bl=#ff0000 br=#ff0000 tl=#ff0000>a</gradient>", "20/fff/-/0 w1"},
        {"<gradient bottom=#ff0000 top=#ff0000 hz=-1>a</gradient>", "20/fff/-/0 w1"},
        {"<wave wavelength=0>a</wave>", "20/fff/-/0 w1"},
        {"<shake amplitude=-1>a</shake>", "20/fff/-/0 w1"},
        {"<color=#ff0000></color>a", "20/fff/-/0 w0"},   // an empty element changes nothing
    };
    for (const Case& c : CASES)
    {
        Built b;
        Build(c.m_Text, &b);
        // The loop reads runs by index, so a failed build has to stop the test here.
        ASSERT_TRUE(b.m_Ok) << c.m_Text;
        std::string got;
        for (uint32_t r = 0; r < b.m_Tables.m_Runs.Size(); ++r)
        {
            const StyleDescription& s = RunStyle(b, r);
            char colour[4];
            for (int i = 0; i < 3; ++i)
                colour[i] = "0123456789abcdef"[(int)lroundf(s.m_FaceColor[i] * 15.0f) & 15];
            colour[3] = 0;
            std::string effects = RunEffects(b, r);
            char size[16];
            // %g drops the trailing zeros, so 20.0f prints as 20.
            snprintf(size, sizeof(size), "%g", s.m_FontSize);
            // The decoration number is a bit set: underline is 1 and strike adds 2, so both
            // together print 3.
            got += std::string(size) + "/" + colour + "/" + (effects.empty() ? "-" : effects) + "/" +
                   std::to_string(b.m_Tables.m_Runs[r].m_Decorations) + " ";
        }
        got += "w" + std::to_string(CountWarnings(b));
        EXPECT_EQ(c.m_Expected, got) << c.m_Text;
    }
}

TEST(StyleRuns, InvalidTagWarning)
{
    Built b;
    Build("ab<color=red>c</color>", &b);
    ASSERT_TRUE(b.m_Ok);
    ASSERT_EQ(1u, b.m_Log.size());
    // The position counts bytes up to the tag's opening bracket, here after "ab". The line has to
    // match whole, newline included.
    EXPECT_EQ("WARNING:FONT: Ignoring invalid rich-text tag <color> at source byte 2\n", b.m_Log[0]);
}

// Runs share identical style records; the root run's size flag stays clear.
TEST(StyleRuns, Records)
{
    // The letters a to e make one run each. Runs a and c are both plain red and share a record,
    // which leaves four styles for five runs.
    Built b;
    Build("<color=#ff0000>a</color>b<color=#ff0000>c</color><size=30><link>d</link></size>"
          "<outline size=2 color=#0000ff alpha=0.5><shadow x=1 y=-2 blur=3 color=#00ff00 alpha=1>e</shadow></outline>", &b);
    ASSERT_TRUE(b.m_Ok);
    const StyleRunTables& t = b.m_Tables;
    ASSERT_EQ(5u, t.m_Runs.Size());
    EXPECT_EQ(4u, t.m_Styles.Size());
    EXPECT_EQ(t.m_Runs[0].m_Style, t.m_Runs[2].m_Style);
    EXPECT_NE(t.m_Runs[0].m_Style, t.m_Runs[1].m_Style);
    EXPECT_EQ(STYLE_FLAG_FACE_COLOR, RunStyle(b, 0).m_Flags);
    // Flags tell what the markup set, not which values are filled in: run b has none, though its
    // size is still the base size.
    EXPECT_EQ(0u, RunStyle(b, 1).m_Flags);
    EXPECT_EQ((uint32_t)STYLE_FLAG_FONT_SIZE, RunStyle(b, 3).m_Flags);
    EXPECT_EQ(30.0f, RunStyle(b, 3).m_FontSize);
    // Run d lies inside the link, run c in no tag; the colour around c does not count as one.
    EXPECT_EQ(1, t.m_Runs[3].m_InsideTag);
    EXPECT_EQ(0, t.m_Runs[2].m_InsideTag);

    const StyleDescription& s = RunStyle(b, 4);
    EXPECT_EQ((uint32_t)(STYLE_FLAG_OUTLINE_WIDTH | STYLE_FLAG_OUTLINE_COLOR | STYLE_FLAG_OUTLINE_ALPHA | STYLE_FLAG_SHADOW_X |
                         STYLE_FLAG_SHADOW_Y | STYLE_FLAG_SHADOW_BLUR | STYLE_FLAG_SHADOW_COLOR | STYLE_FLAG_SHADOW_ALPHA), s.m_Flags);
    EXPECT_EQ(2.0f, s.m_OutlineWidth);
    EXPECT_EQ(0.5f, s.m_OutlineAlpha);
    EXPECT_EQ(1.0f, s.m_OutlineColor[2]);
    EXPECT_EQ(0.0f, s.m_OutlineColor[0]);
    EXPECT_EQ(1.0f, s.m_ShadowX);
    EXPECT_EQ(-2.0f, s.m_ShadowY);
    EXPECT_EQ(3.0f, s.m_ShadowBlur);
    EXPECT_EQ(1.0f, s.m_ShadowColor[1]);
    EXPECT_EQ(0.0f, s.m_ShadowColor[0]);
    // A size that no tag set is still filled in, as an absolute value with unit 0.
    EXPECT_EQ(BASE, s.m_FontSize);
    EXPECT_EQ(0u, s.m_FontSizeUnit);
}

TEST(StyleRuns, EffectRecords)
{
    Built b;
    Build("<wave>a</wave><wave amplitude=2 hz=3 direction=reverse fit=span wavelength=4>bc</wave>"
          "<shake>d</shake><shake amplitude=1 hz=5 fit=span>e</shake>"
          "<gradient bottom=#ff0000 top=#0000ff hz=2 direction=reverse>f</gradient>"
          "<gradient bl=#010000 br=#020000 tl=#030000 tr=#040000 fit=glyph>g</gradient>"
          "<gradient left=#ff0000 right=#00ff00>h</gradient>", &b);
    ASSERT_TRUE(b.m_Ok);
    const qeArray<StyleEffect>& e = b.m_Tables.m_Effects;
    // One record per element, in the order of the text: two waves, two shakes, three gradients.
    ASSERT_EQ(7u, e.Size());

    EXPECT_EQ(STYLE_EFFECT_WAVE, e[0].m_Type);
    EXPECT_EQ(STYLE_EFFECT_CLASS_MOTION, e[0].m_Class);
    // The first wave has no attributes, so these are the defaults; e[2] does the same for shake
    // and its amplitude of 0.5 and speed of 20.
    EXPECT_EQ(1.0f, e[0].m_Wave.m_Amplitude);
    EXPECT_EQ(1.0f, e[0].m_Wave.m_Speed);
    EXPECT_EQ(6.0f, e[0].m_Wave.m_Wavelength);
    EXPECT_EQ(EFFECT_FIT_GLYPH, e[0].m_Wave.m_Fit);
    EXPECT_EQ(2.0f, e[1].m_Wave.m_Amplitude);
    // direction=reverse is stored as a negative speed, so hz=3 becomes -3.
    EXPECT_EQ(-3.0f, e[1].m_Wave.m_Speed);
    EXPECT_EQ(4.0f, e[1].m_Wave.m_Wavelength);
    EXPECT_EQ(EFFECT_FIT_SPAN, e[1].m_Wave.m_Fit);
    // Code points are counted without the markup: "a" is 0, so "bc" starts at 1 and has 2.
    EXPECT_EQ(1u, e[1].m_FirstCodePoint);
    EXPECT_EQ(2u, e[1].m_CodePointCount);
    uint32_t kind_word;
    // Reads the four bytes from m_Type onwards as one word, which pins the layout in memory and
    // not just the values. memcpy avoids reading through a pointer of the wrong type.
    memcpy(&kind_word, &e[1].m_Type, 4);
    EXPECT_EQ(0x20001u, kind_word);

    EXPECT_EQ(STYLE_EFFECT_SHAKE, e[2].m_Type);
    EXPECT_EQ(0.5f, e[2].m_Shake.m_Amplitude);
    EXPECT_EQ(20.0f, e[2].m_Shake.m_Speed);
    EXPECT_EQ(1.0f, e[3].m_Shake.m_Amplitude);
    EXPECT_EQ(5.0f, e[3].m_Shake.m_Speed);
    EXPECT_EQ(EFFECT_FIT_SPAN, e[3].m_Shake.m_Fit);

    const GradientEffect& vertical = e[4].m_Gradient;
    EXPECT_EQ(STYLE_EFFECT_CLASS_COLOR, e[4].m_Class);
    EXPECT_EQ(GRADIENT_MODE_VERTICAL, vertical.m_Mode);
    EXPECT_EQ(EFFECT_FIT_AUTO, vertical.m_Fit);
    EXPECT_EQ(-2.0f, vertical.m_Speed);
    EXPECT_EQ(1.0f, vertical.m_Colors[0][0]);   // bottom left, bottom right: bottom
    EXPECT_EQ(1.0f, vertical.m_Colors[1][0]);
    EXPECT_EQ(1.0f, vertical.m_Colors[2][2]);   // top left, top right: top
    EXPECT_EQ(1.0f, vertical.m_Colors[3][2]);
    const GradientEffect& corners = e[5].m_Gradient;
    EXPECT_EQ(GRADIENT_MODE_CORNERS, corners.m_Mode);
    EXPECT_EQ(EFFECT_FIT_GLYPH, corners.m_Fit);
    // The corners carry red values 1 to 4 in the order bottom left, bottom right, top left, top
    // right, so a swapped pair would show.
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ((i + 1) / 255.0f, corners.m_Colors[i][0]);
    const GradientEffect& horizontal = e[6].m_Gradient;
    EXPECT_EQ(GRADIENT_MODE_HORIZONTAL, horizontal.m_Mode);
    EXPECT_EQ(0.0f, horizontal.m_Speed);
    EXPECT_EQ(1.0f, horizontal.m_Colors[0][0]);   // left, right, left, right
    EXPECT_EQ(1.0f, horizontal.m_Colors[1][1]);
    EXPECT_EQ(1.0f, horizontal.m_Colors[2][0]);
    EXPECT_EQ(1.0f, horizontal.m_Colors[3][1]);
}

TEST(StyleRuns, Tags)
{
    Built b;
    ImageLog images;
    Build("<link>a</link><link>b</link><link id=shop x=1>c</link><sprite/><sprite width=50% height=2em/><sprite id=''/>",
          &b, nullptr, &images);
    ASSERT_TRUE(b.m_Ok);
    const StyleRunTables& t = b.m_Tables;
    ASSERT_EQ(6u, t.m_Tags.Size());
    // Generated ids are the tag's position counted from 1, with a flag bit added. The link with
    // id=shop still takes up position 3, so the last tag becomes 6 and not 5.
    EXPECT_EQ(1u | TEXT_TAG_ID_GENERATED, t.m_Tags[0].m_Id);
    EXPECT_EQ(2u | TEXT_TAG_ID_GENERATED, t.m_Tags[1].m_Id);
    EXPECT_EQ(qeHashString64("shop"), t.m_Tags[2].m_Id);
    EXPECT_EQ(6u | TEXT_TAG_ID_GENERATED, t.m_Tags[5].m_Id);   // an empty id does not count
    EXPECT_EQ(qeHashString64("link"), t.m_Tags[0].m_Kind);
    EXPECT_EQ(qeHashString64("sprite"), t.m_Tags[3].m_Kind);
    EXPECT_EQ(0.0f, t.m_Tags[0].m_Width);
    EXPECT_EQ(nullptr, t.m_Tags[0].m_Image);
    EXPECT_EQ(1u, t.m_Tags[1].m_FirstCodePoint);
    EXPECT_EQ(1u, t.m_Tags[1].m_CodePointCount);

    // A sprite without sizes is a square of the base size; 50% and 2em of 20 give 10 and 40 for
    // the next one.
    EXPECT_EQ(BASE, t.m_Tags[3].m_Width);
    EXPECT_EQ(BASE, t.m_Tags[3].m_Height);
    EXPECT_EQ(10.0f, t.m_Tags[4].m_Width);
    EXPECT_EQ(40.0f, t.m_Tags[4].m_Height);
    EXPECT_EQ((void*)1, t.m_Tags[3].m_Image);
    EXPECT_EQ(3, images.m_Calls);
    // After a successful build the images stay with the tags; nothing is released.
    EXPECT_TRUE(images.m_Released.empty());

    ASSERT_EQ(2u, t.m_Tags[2].m_AttributeCount);
    // Attributes of a tag lie next to each other and keep their order, so + 1 skips id and reaches
    // x. Names and values are offset and length pairs into the string pool.
    const TextTagAttribute& x = t.m_TagAttributes[t.m_Tags[2].m_FirstAttribute + 1];
    EXPECT_EQ("x", std::string(t.m_StringPool.Begin() + x.m_NameOffset, x.m_NameLength));
    EXPECT_EQ("1", std::string(t.m_StringPool.Begin() + x.m_ValueOffset, x.m_ValueLength));
    // The pool ends with a zero byte.
    EXPECT_EQ(0, t.m_StringPool.Back());
}

// A sprite that gets no image, or a bad size, fails the build and gives
// back the images obtained so far.
TEST(StyleRuns, SpriteFailures)
{
    struct Case
    {
        const char*      m_Text;
        int              m_FailAt;
        int              m_BadWidthAt;
        std::vector<int> m_Released;
    };
    // When sprite 2 fails, images 1 and 2 go back. In the second row sprite 1 got image 2 before
    // its width proved to be zero, so that image is released too. The rows with a bad size
    // attribute expect no release at all.
    const Case CASES[] = {
        {"<sprite/><sprite/><sprite/>", 2, -1, {1, 2}},
        {"<sprite/><sprite/><sprite/>", -1, 1, {1, 2}},
        {"<sprite/><sprite/>", 0, -1, {}},
        {"<sprite width=abc/>", -1, -1, {}},
        {"<sprite height=0/>", -1, -1, {}},
    };
    for (const Case& c : CASES)
    {
        ImageLog images;
        images.m_FailAt = c.m_FailAt;
        images.m_BadWidthAt = (float)c.m_BadWidthAt;
        Built b;
        Build(c.m_Text, &b, nullptr, &images);
        EXPECT_FALSE(b.m_Ok) << c.m_Text;
        EXPECT_EQ(c.m_Released, images.m_Released) << c.m_Text;
        // A failed build leaves no partial runs behind.
        EXPECT_EQ(0u, b.m_Tables.m_Runs.Size());
    }

    // These settings have no image callback, which fails a text with a sprite but does not matter
    // for a link.
    LayoutSettings settings;
    memset(&settings, 0, sizeof(settings));
    settings.m_Size = BASE;
    Built b;
    Build("<sprite/>", &b, nullptr, nullptr, &settings);
    EXPECT_FALSE(b.m_Ok);
    Build("<link>a</link>", &b, nullptr, nullptr, &settings);
    EXPECT_TRUE(b.m_Ok);
}

TEST(StyleRuns, NamedStyles)
{
    FakeStyles styles;
    styles.AddSize("big", 1.5f, FONT_SIZE_UNIT_SCALE);
    styles.AddSize("link", 25.0f, FONT_SIZE_UNIT_ABSOLUTE);
    styles.AddSize("huge", 50.0f, FONT_SIZE_UNIT_ABSOLUTE);
    // Decorations are looked up separately from styles under the same hash, so "big" brings both a
    // size and a dashed underline.
    styles.m_Decorations[qeHashString64("big")] = {DECORATION_UNDERLINE, DECORATION_PATTERN_DASHED, 0};

    LayoutSettings settings;
    memset(&settings, 0, sizeof(settings));
    settings.m_Size = BASE;
    settings.m_Flags = LAYOUT_FLAG_STYLE_GIVEN;
    settings.m_StyleHash = qeHashString64("big");
    Built b;
    Build("a<link>b</link><link style=huge>c</link><size=12><link>d</link></size>", &b, &styles, nullptr, &settings);
    ASSERT_TRUE(b.m_Ok);
    ASSERT_EQ(4u, b.m_Tables.m_Runs.Size());
    EXPECT_EQ(30.0f, RunStyle(b, 0).m_FontSize);   // the starting style: 1.5 x base
    EXPECT_EQ(DECORATION_UNDERLINE, b.m_Tables.m_Runs[0].m_Decorations);
    // The underline came from the named style, so it counts in m_Decorations but not among those
    // set by tags.
    EXPECT_EQ(0, b.m_Tables.m_Runs[0].m_MarkupDecorations);
    EXPECT_EQ(DECORATION_PATTERN_DASHED, b.m_Tables.m_Runs[0].m_UnderlinePattern);
    EXPECT_EQ(25.0f, RunStyle(b, 1).m_FontSize);   // the style "link"
    EXPECT_EQ(50.0f, RunStyle(b, 2).m_FontSize);   // its "style" attribute
    EXPECT_EQ(12.0f, RunStyle(b, 3).m_FontSize);   // markup set a size first

    // The hash of "big" is still in the settings; without the flag it is ignored, and so is its
    // underline.
    settings.m_Flags = 0;
    Build("a", &b, &styles, nullptr, &settings);
    ASSERT_TRUE(b.m_Ok);
    EXPECT_EQ(BASE, RunStyle(b, 0).m_FontSize);
    EXPECT_EQ(0, b.m_Tables.m_Runs[0].m_Decorations);
}

// Tables are bounded by their 16-bit indices; passing a bound fails the
// build, so the layout can fall back to plain text.
TEST(StyleRuns, Limits)
{
    std::string spans;
    // 35000 * 2 = 70000 spans, more than the 65536 values a 16-bit index can tell apart.
    for (int i = 0; i < 35000; ++i)
        spans += "a<ul>b</ul>";   // two spans each
    Built b;
    Build(spans, &b);
    EXPECT_FALSE(b.m_Ok);
    EXPECT_EQ(0u, b.m_Tables.m_Runs.Size());

    // n nested waves with a character at each level: n(n+1)/2 effect indices.
    auto nested_waves = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "<wave>a";
        for (int i = 0; i < n; ++i)
            text += "</wave>";
        return text;
    };
    Build(nested_waves(300), &b);
    EXPECT_TRUE(b.m_Ok);
    // 300 * 301 / 2 = 45150 fits; 400 levels need 400 * 401 / 2 = 80200 and do not. The exact
    // count also shows that nothing is left over from the failed build before it.
    EXPECT_EQ(45150u, b.m_Tables.m_EffectIndices.Size());
    Build(nested_waves(400), &b);
    EXPECT_FALSE(b.m_Ok);

    EXPECT_FALSE(BuildStyleRuns(nullptr, nullptr, nullptr, &b.m_Tables));
}

TEST(StyleRuns, CompileStyle)
{
    struct Case
    {
        const char* m_Markup;
        bool        m_Ok;
        uint32_t    m_Position;
        uint32_t    m_Code;
    };
    // Style markup is opening tags with white space between them; text and closing tags are
    // errors. The position is the byte where the offending part starts: "<size=2> " is 9 bytes
    // long, so the bad colour after it is reported at 9. An unfinished tag is reported at its own
    // start.
    const Case CASES[] = {
        {"<color=#ff0000> <size=150%>\n<ul pattern=dashed>", true, 0, 0},
        {"<link><sprite width=2em height=3>", true, 0, 0},
        {"<color=red>", false, 0, MARKUP_ERROR_UNEXPECTED_CHARACTER},
        {"<size=2> <color=red>", false, 9, MARKUP_ERROR_UNEXPECTED_CHARACTER},
        {"<sprite width=x>", false, 0, MARKUP_ERROR_UNEXPECTED_CHARACTER},
        {"<ul pattern=solid><strike pattern=solid>", true, 0, 0},
        {"<color=#fff>x", false, 12, MARKUP_ERROR_UNEXPECTED_CHARACTER},
        {"<color=#ff0000></color>", false, 15, MARKUP_ERROR_UNMATCHED_CLOSING_TAG},
        {"<wave", false, 0, MARKUP_ERROR_UNEXPECTED_END},
    };
    for (const Case& c : CASES)
    {
        StyleDescription style;
        qeArray<StyleEffect> effects;
        StyleDecoration decoration;
        // Starts at nonzero values, so the rows that succeed prove that the error is cleared to 0,
        // 0.
        MarkupError error = {9, 9};
        EXPECT_EQ(c.m_Ok, CompileStyleMarkup(c.m_Markup, (uint32_t)strlen(c.m_Markup), &style, &effects, &decoration, &error)) << c.m_Markup;
        EXPECT_EQ(c.m_Position, error.m_Position) << c.m_Markup;
        EXPECT_EQ(c.m_Code, error.m_Code) << c.m_Markup;
    }

    // The wave before the colour and the shake after it both survive.
    const char* markup = "<gradient left=#000000 right=#ffffff><wave><color=#ff0000><shake><size=+4>"
                         "<ul pattern=dashed><outline size=1>";
    StyleDescription style;
    qeArray<StyleEffect> effects;
    StyleDecoration decoration;
    ASSERT_TRUE(ParseStyleMarkup(markup, (uint32_t)strlen(markup), &style, &effects, &decoration, nullptr));
    ASSERT_EQ(2u, effects.Size());   // the colour removed the gradient before it
    EXPECT_EQ(STYLE_EFFECT_WAVE, effects[0].m_Type);
    EXPECT_EQ(STYLE_EFFECT_SHAKE, effects[1].m_Type);
    // With no text to cover, each effect spans a single code point from 0.
    EXPECT_EQ(0u, effects[0].m_FirstCodePoint);
    EXPECT_EQ(1u, effects[0].m_CodePointCount);
    EXPECT_EQ((uint32_t)(STYLE_FLAG_FACE_COLOR | STYLE_FLAG_FONT_SIZE | STYLE_FLAG_OUTLINE_WIDTH), style.m_Flags);
    // Compiling has no base size, so +4 stays an offset with its unit instead of becoming a final
    // size.
    EXPECT_EQ(4.0f, style.m_FontSize);
    EXPECT_EQ((uint32_t)FONT_SIZE_UNIT_OFFSET, style.m_FontSizeUnit);
    EXPECT_EQ(0.0f, style.m_FaceColor[1]);
    EXPECT_EQ(1.0f, style.m_OutlineColor[1]);   // untouched colours stay white
    EXPECT_EQ(DECORATION_UNDERLINE, decoration.m_Flags);
    EXPECT_EQ(DECORATION_PATTERN_DASHED, decoration.m_UnderlinePattern);

    // Without decoration bytes a decoration tag is not even read.
    ASSERT_TRUE(CompileStyleMarkup("<ul>", 4, &style, &effects, nullptr, nullptr));
    // The two effects from the previous call are gone, so each call replaces the array's contents.
    EXPECT_EQ(0u, effects.Size());
    // The style is required, unlike the decoration and the error.
    EXPECT_FALSE(CompileStyleMarkup("<ul>", 4, nullptr, &effects, nullptr, nullptr));
}

TEST(StyleRuns, ValueReaders)
{
    struct Case
    {
        const char* m_Text;
        bool        m_Number;  float m_NumberValue;
        bool        m_Size;    float m_SizeValue;   uint32_t m_Unit;
        bool        m_Length;  float m_LengthValue;   // against base 10
    };
    // Units are 0 for absolute, 1 for a scale and 2 for an offset. A sign makes a font size an
    // offset, but a length reads +4 as plain 4. Zero is a number, yet neither a size nor a length.
    // strtof would take "0x10", "inf", "nan" and " 1", so these rows ask for stricter reading.
    // 1e40 and the long row of ones exceed the largest float, about 3.4e38.
    const Case CASES[] = {
        {"12",     true, 12.0f,   true, 12.0f, 0,  true, 12.0f},
        {"-2.5",   true, -2.5f,   true, -2.5f, 2,  false, 0},
        {"+4",     true, 4.0f,    true, 4.0f, 2,   true, 4.0f},
        {".5e1",   true, 5.0f,    true, 5.0f, 0,   true, 5.0f},
        {"150%",   false, 0,      true, 1.5f, 1,   true, 15.0f},
        {"2em",    false, 0,      true, 2.0f, 1,   true, 20.0f},
        {"12px",   false, 0,      true, 12.0f, 0,  true, 12.0f},
        {"0",      true, 0.0f,    false, 0, 0,     false, 0},
        {"-1px",   false, 0,      false, 0, 0,     false, 0},
        {"",       false, 0,      false, 0, 0,     false, 0},
        {"%",      false, 0,      false, 0, 0,     false, 0},
        {"px",     false, 0,      false, 0, 0,     false, 0},
        {"abc",    false, 0,      false, 0, 0,     false, 0},
        {"0x10",   false, 0,      false, 0, 0,     false, 0},
        {"inf",    false, 0,      false, 0, 0,     false, 0},
        {"nan",    false, 0,      false, 0, 0,     false, 0},
        {" 1",     false, 0,      false, 0, 0,     false, 0},
        {"1e",     false, 0,      false, 0, 0,     false, 0},
        {"1e40",   false, 0,      false, 0, 0,     false, 0},
        {"1.",     true, 1.0f,    true, 1.0f, 0,   true, 1.0f},
        {"1111111111111111111111111111111111111111111111111111111111111111", false, 0, false, 0, 0, false, 0},
    };
    for (const Case& c : CASES)
    {
        uint32_t n = (uint32_t)strlen(c.m_Text);
        // Starts at a value no row expects, so a reader that succeeds without writing is caught.
        // Results are compared only where the row expects success.
        float value = -99.0f;
        uint32_t unit = 99;
        EXPECT_EQ(c.m_Number, ParseMarkupNumber(c.m_Text, n, &value)) << c.m_Text;
        if (c.m_Number)
        {
            EXPECT_EQ(c.m_NumberValue, value) << c.m_Text;
        }
        EXPECT_EQ(c.m_Size, ParseMarkupFontSize(c.m_Text, n, &value, &unit)) << c.m_Text;
        if (c.m_Size)
        {
            EXPECT_EQ(c.m_SizeValue, value) << c.m_Text;
            EXPECT_EQ(c.m_Unit, unit) << c.m_Text;
        }
        // Unlike the font size, a length is resolved at once: 150% of 10 gives 15 and 2em gives
        // 20.
        EXPECT_EQ(c.m_Length, ParseMarkupLength(c.m_Text, n, 10.0f, &value)) << c.m_Text;
        if (c.m_Length)
        {
            EXPECT_EQ(c.m_LengthValue, value) << c.m_Text;
        }
    }

    struct ColorCase
    {
        const char* m_Text;
        bool        m_Ok;
        float       m_Rgba[4];
    };
    // Six digits imply an alpha of 1, eight give it in the last pair: 0x40 is 64 / 255. Upper and
    // lower case both work. "ff80000" is as long as a valid "#rrggbb", so only the check for the
    // leading # can refuse it.
    const ColorCase COLORS[] = {
        {"#ff8000", true, {1.0f, 128 / 255.0f, 0.0f, 1.0f}},
        {"#FF800040", true, {1.0f, 128 / 255.0f, 0.0f, 64 / 255.0f}},
        {"#ff80", false, {}},
        {"#ff800", false, {}},
        {"red", false, {}},
        {"#gg0000", false, {}},
        {"ff80000", false, {}},
    };
    for (const ColorCase& c : COLORS)
    {
        float rgba[4] = {-1, -1, -1, -1};
        EXPECT_EQ(c.m_Ok, ParseMarkupColor(c.m_Text, (uint32_t)strlen(c.m_Text), rgba)) << c.m_Text;
        if (c.m_Ok)
        {
            for (int i = 0; i < 4; ++i)
                EXPECT_FLOAT_EQ(c.m_Rgba[i], rgba[i]) << c.m_Text;
        }
    }
}
