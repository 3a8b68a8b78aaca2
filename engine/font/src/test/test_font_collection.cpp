/*
 * Exercises a font collection as two things: an ordered list of font handles and a table of named
 * styles keyed by a 64-bit hash of the name. Styles go in as markup, as ready records or as
 * decorations, come back through the getters, and raise a version counter by one for each
 * successful change. The last test hands the collection's style source to the style run builder,
 * which looks up tags and the default style in the same table. Each collection lives inside one
 * test, and fonts are destroyed separately from it.
 */
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <qesdk/font/font_collection.h>
#include <qesdk/font/font_system.h>
#include <qesdk/ylib/hash.h>
#include <qetest/assert_death.h>

#include "glyph_bank_fixture.h"

using qeFontTest::TestBank;

namespace
{
    // Reads the fonts back by index, so that a test can compare the whole order in one step.
    std::vector<qeFont::HFont> Fonts(qeFont::FontCollection* collection)
    {
        std::vector<qeFont::HFont> fonts;
        for (uint32_t i = 0; i < qeFont::GetFontCount(collection); ++i)
            fonts.push_back(qeFont::GetFont(collection, i));
        return fonts;
    }

    bool SetFromMarkup(qeFont::FontCollection* collection, const char* name, const char* markup,
                       uint32_t* error_offset = nullptr)
    {
        // No offset in these short markups can equal this value, so a call that left the offset
        // unwritten would not pass for one that reported 0.
        uint32_t offset = 0xFFFFFFFFu;
        bool ok = qeFont::SetStyleFromMarkup(collection, qeHashString64(name), markup, (uint32_t)strlen(markup), &offset);
        if (error_offset)
            *error_offset = offset;
        return ok;
    }
}

TEST(FontCollection, FontOrder)
{
    // One bank is the source of all three fonts. It is declared before them and destroyed at the
    // end of the test, after the fonts are gone.
    TestBank bank;
    bank.Add(65, 8, 10, 2);
    qeFont::HFont a = qeFont::CreateGlyphBankFont("a", &bank.m_Source);
    qeFont::HFont b = qeFont::CreateGlyphBankFont("b", &bank.m_Source);
    qeFont::HFont c = qeFont::CreateGlyphBankFont("c", &bank.m_Source);
    ASSERT_TRUE(a && b && c);
    typedef std::vector<qeFont::HFont> Order;

    // Removing moves the last font into the freed slot.
    struct { qeFont::HFont removed; Order left; } cases[] = {
        {b, Order{a, c}},
        {a, Order{c, b}},
        {c, Order{a, b}},
        {nullptr, Order{a, b, c}},   // not in the collection: nothing changes
    };
    // Each case starts again from a, b, c. Removing a moves c into slot 0 and leaves b in slot 1,
    // hence c, b; removing c, already the last, moves nothing.
    for (auto& t : cases)
    {
        qeFont::FontCollection* collection = qeFont::NewFontCollection();
        EXPECT_EQ(0u, qeFont::GetFontCount(collection));
        for (qeFont::HFont font : {a, b, c})
            EXPECT_EQ(0u, qeFont::AddFont(collection, font));
        // The inner parentheses keep the commas in the braces from being read as separators of
        // macro arguments.
        EXPECT_EQ((Order{a, b, c}), Fonts(collection));
        // The result is 0 for the null font as well, so it does not tell whether a font was
        // removed.
        EXPECT_EQ(0u, qeFont::RemoveFont(collection, t.removed));
        EXPECT_EQ(t.left, Fonts(collection));
        qeFont::DeleteFontCollection(collection);
    }

    // The collection does not own its fonts.
    qeFont::FontCollection* collection = qeFont::NewFontCollection();
    qeFont::AddFont(collection, a);
    qeFont::AddFont(collection, a);   // no duplicate check
    EXPECT_EQ(2u, qeFont::GetFontCount(collection));
    // Two entries have indices 0 and 1, so 2 is the first index past the end. It stops on an
    // assert instead of returning null.
    QE_EXPECT_ASSERT(qeFont::GetFont(collection, 2), "i < Size()");
    qeFont::DeleteFontCollection(collection);
    qeFont::DeleteFontCollection(nullptr);
    // Font a still answers after the collection that held it twice is deleted.
    EXPECT_EQ(1u, qeFont::CodePointToGlyphIndex(a, 65));
    for (qeFont::HFont font : {a, b, c})
        qeFont::DestroyFont(font);
}

TEST(FontCollection, StylesAndVersions)
{
    qeFont::FontCollection* collection = qeFont::NewFontCollection();
    const uint64_t title = qeHashString64("title");
    EXPECT_EQ(0u, qeFont::GetStyleVersion(collection));
    EXPECT_EQ(nullptr, qeFont::GetStyle(collection, title));

    // Setting the same style twice counts twice.
    ASSERT_TRUE(SetFromMarkup(collection, "title", "<color=#ff0000><size=150%>"));
    ASSERT_TRUE(SetFromMarkup(collection, "title", "<color=#00ff00><outline size=2 color=#000000><wave amplitude=2>"));
    EXPECT_EQ(2u, qeFont::GetStyleVersion(collection));
    const qeFont::StyleDescription* style = qeFont::FindCollectionStyle(collection, title);
    ASSERT_NE(nullptr, style);
    // Colour pairs become floats from 0 to 1: 00 gives 0.0 and ff gives 1.0.
    EXPECT_EQ(0.0f, style->m_FaceColor[0]);
    EXPECT_EQ(1.0f, style->m_FaceColor[1]);
    EXPECT_EQ(2.0f, style->m_OutlineWidth);
    // The wave has no bit here: effects are kept apart from the description and read with
    // GetStyleEffects.
    EXPECT_EQ((uint32_t)(qeFont::STYLE_FLAG_FACE_COLOR | qeFont::STYLE_FLAG_OUTLINE_COLOR | qeFont::STYLE_FLAG_OUTLINE_WIDTH),
              style->m_Flags);   // the second markup replaced the first, size included
    uint32_t count = 0;
    const qeFont::StyleEffect* effects = qeFont::GetStyleEffects(collection, title, &count);
    ASSERT_EQ(1u, count);
    EXPECT_EQ(qeFont::STYLE_EFFECT_WAVE, effects[0].m_Type);
    EXPECT_EQ(2.0f, effects[0].m_Wave.m_Amplitude);

    // A markup error leaves everything as it was and creates nothing.
    uint32_t offset = 0;
    EXPECT_FALSE(SetFromMarkup(collection, "bad", "<color=#ff0000><color=red>", &offset));
    // The first tag, <color=#ff0000>, is 15 characters long, so 15 is where the second, faulty tag
    // begins. The valid tag before it is not kept either.
    EXPECT_EQ(15u, offset);
    // Tag names are case-sensitive: the capital C alone makes this markup fail.
    EXPECT_FALSE(SetFromMarkup(collection, "title", "<Color=#ff0000>"));
    EXPECT_EQ(2u, qeFont::GetStyleVersion(collection));
    EXPECT_EQ(nullptr, qeFont::GetStyle(collection, qeHashString64("bad")));
    // The count still holds 1 from the earlier call, so the 0 checked next shows that the getter
    // writes it for an unknown style too.
    EXPECT_EQ(nullptr, qeFont::GetStyleEffects(collection, qeHashString64("bad"), &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0.0f, qeFont::GetStyle(collection, title)->m_FaceColor[0]);
    // The comma operator makes the call first and then yields the count it has just written.
    EXPECT_EQ(1u, (qeFont::GetStyleEffects(collection, title, &count), count));

    // Ready records; an effect array exactly as given.
    qeFont::StyleDescription description;
    memset(&description, 0, sizeof(description));
    description.m_FontSize = 20.0f;
    description.m_Flags = qeFont::STYLE_FLAG_FONT_SIZE;
    // A null array with a count of 0 clears the effects, so the wave set by the earlier markup is
    // gone.
    qeFont::SetStyle(collection, title, &description, nullptr, 0);
    EXPECT_EQ(3u, qeFont::GetStyleVersion(collection));
    EXPECT_EQ(20.0f, qeFont::GetStyle(collection, title)->m_FontSize);
    EXPECT_EQ(nullptr, qeFont::GetStyleEffects(collection, title, &count));
    EXPECT_EQ(0u, count);
    qeFont::StyleEffect given[2];
    // This clears padding and unset members as well, which the byte comparison below depends on.
    memset(given, 0, sizeof(given));
    given[0].m_Type = qeFont::STYLE_EFFECT_SHAKE;
    given[0].m_Shake.m_Amplitude = 0.5f;
    given[1].m_Type = qeFont::STYLE_EFFECT_GRADIENT;
    // A value inside the second element, so that a copy of the first element alone would be
    // noticed.
    given[1].m_Gradient.m_Colors[3][0] = 1.0f;
    qeFont::SetStyle(collection, qeHashString64("shaky"), &description, given, 2);
    effects = qeFont::GetStyleEffects(collection, qeHashString64("shaky"), &count);
    ASSERT_EQ(2u, count);
    // A different address with equal bytes: the collection holds its own copy, and the caller's
    // array need not outlive the call.
    EXPECT_NE(given, effects);
    EXPECT_EQ(0, memcmp(given, effects, sizeof(given)));
    // Two markups and two records make 4; the two refused markups did not count.
    EXPECT_EQ(4u, qeFont::GetStyleVersion(collection));
    qeFont::DeleteFontCollection(collection);
}

TEST(FontCollection, Decorations)
{
    qeFont::FontCollection* collection = qeFont::NewFontCollection();
    const uint64_t link = qeHashString64("link");

    // A style whose first decoration byte is 0 has no decoration.
    const qeFont::StyleDecoration none = {0, 1, 1};
    // Such a record still creates the style and raises the version. Only the decoration getter
    // treats it as absent.
    qeFont::SetStyleDecoration(collection, link, &none);
    EXPECT_EQ(1u, qeFont::GetStyleVersion(collection));
    EXPECT_NE(nullptr, qeFont::GetStyle(collection, link));
    EXPECT_EQ(nullptr, qeFont::GetStyleDecoration(collection, link));

    // The font's own decoration is the default that markup without
    // decoration falls back to.
    const qeFont::StyleDecoration underline = {qeFont::DECORATION_UNDERLINE, 0, 0};
    qeFont::SetStyleDecoration(collection, link, &underline);
    ASSERT_TRUE(SetFromMarkup(collection, "link", "<strike pattern=dashed>"));
    const qeFont::StyleDecoration* decoration = qeFont::FindCollectionStyleDecorations(collection, link);
    ASSERT_NE(nullptr, decoration);
    EXPECT_EQ(qeFont::DECORATION_STRIKE, decoration->m_Flags);
    EXPECT_EQ(qeFont::DECORATION_PATTERN_DASHED, decoration->m_StrikePattern);
    // This markup names no decoration, so the style returns to the underline set through
    // SetStyleDecoration, not to the strike of the markup just before.
    ASSERT_TRUE(SetFromMarkup(collection, "link", "<color=#0000ff>"));
    decoration = qeFont::GetStyleDecoration(collection, link);
    ASSERT_NE(nullptr, decoration);
    EXPECT_EQ(qeFont::DECORATION_UNDERLINE, decoration->m_Flags);
    EXPECT_EQ(4u, qeFont::GetStyleVersion(collection));

    // Style runs read the same styles through the collection's source.
    qeFont::StyleSource source = qeFont::GetCollectionStyleSource(collection);
    // The addresses are compared, not the contents: the source hands out the collection's own
    // records.
    EXPECT_EQ(qeFont::GetStyle(collection, link), source.m_FindStyle(source.m_Context, link));
    EXPECT_EQ(decoration, source.m_FindDecoration(source.m_Context, link));
    EXPECT_EQ(nullptr, source.m_FindStyle(source.m_Context, qeHashString64("sprite")));
    qeFont::DeleteFontCollection(collection);
}

// Style runs find a collection's named styles through its style source.
TEST(FontCollection, StyleRunsReadNamedStyles)
{
    qeFont::FontCollection* collection = qeFont::NewFontCollection();
    ASSERT_TRUE(SetFromMarkup(collection, "title", "<size=2em><strike>"));
    ASSERT_TRUE(SetFromMarkup(collection, "link", "<size=30>"));
    qeFont::StyleSource source = qeFont::GetCollectionStyleSource(collection);

    // In the first row no default style is given, so "a" has the settings' size of 20 and "b" the
    // link's 30. In the second, title is the default: 2em of 20 gives 40 and a strike for both
    // runs, and the ul tag adds its underline to that strike instead of replacing it.
    struct { const char* text; uint64_t style; float sizes[2]; uint8_t decorations[2]; } cases[] = {
        {"a<link>b</link>", 0, {20.0f, 30.0f}, {0, 0}},
        {"a<ul>b</ul>", qeHashString64("title"), {40.0f, 40.0f},
         {qeFont::DECORATION_STRIKE, qeFont::DECORATION_STRIKE | qeFont::DECORATION_UNDERLINE}},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        qeFont::MarkupDocument* document = nullptr;
        ASSERT_EQ(qeFont::MARKUP_RESULT_OK, qeFont::ParseTextMarkup(c.text, (uint32_t)strlen(c.text), &document, nullptr));
        qeFont::LayoutSettings settings;
        memset(&settings, 0, sizeof(settings));
        settings.m_Size = 20.0f;
        settings.m_StyleHash = c.style;
        settings.m_Flags = c.style ? qeFont::LAYOUT_FLAG_STYLE_GIVEN : 0;
        qeFont::StyleRunTables tables;
        ASSERT_TRUE(qeFont::BuildStyleRuns(&source, document, &settings, &tables));
        // The text before the tag and the text inside it make one run each.
        ASSERT_EQ(2u, tables.m_Runs.Size());
        for (uint32_t run = 0; run < 2; ++run)
        {
            // A run refers to its style by index into the style table but carries its decoration
            // bits itself.
            EXPECT_EQ(c.sizes[run], tables.m_Styles[tables.m_Runs[run].m_Style].m_FontSize) << run;
            EXPECT_EQ(c.decorations[run], tables.m_Runs[run].m_Decorations) << run;
        }
        qeFont::DeleteMarkupDocument(document);
    }
    qeFont::DeleteFontCollection(collection);
}
