// Lays arbitrary rich-text markup out over DejaVu Sans with settings taken
// from the first bytes (flags, width, size, tracking, leading), then reads
// everything back: lines, decorations and their segments, glyph styles,
// picking, tag positions, tag values and the clock.
#include <qesdk/font/font_collection.h>
#include <qesdk/font/font_system.h>
#include <qesdk/font/markup.h>
#include <qesdk/font/text_layout.h>
#include <qesdk/ylib/hash.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "quiet_log.h"

// A failed condition ends the process through abort(), which the fuzzer reports as a crash. Unlike
// assert, it stays active when NDEBUG is defined.
static void Check(bool condition)
{
    if (!condition)
        abort();
}

// Stores the tag's own address as its image, so ReleaseImage can tell whether it gets back the
// same record at the same address. The two size outputs are left untouched.
static bool GiveImage(void*, const char*, const qeFont::TextTagAttribute*, float*, float*, qeFont::TextTag* tag)
{
    tag->m_Image = tag;
    return true;
}

static void ReleaseImage(void*, qeFont::TextTag* tag) { Check(tag->m_Image == tag); }

// Built on the first call and kept for the life of the process, so later inputs skip loading the
// font and compiling the styles.
static qeFont::FontCollection* Collection()
{
    using namespace qeFont;
    static FontCollection* collection = nullptr;
    if (collection)
        return collection;
    collection = NewFontCollection();
    HFont font = LoadFontFromPath("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    // A missing font file is tolerated: the collection then holds no font, and the target still
    // demands a layout from it.
    if (font)
        AddFont(collection, font);
    const char* styles[][2] = {{"link", "<color=#ff0000><ul pattern=dashed>"},
                               {"sprite", "<size=2em><shake>"},
                               {"big", "<size=150%><gradient left=#ff0000 right=#00ff00 fit=glyph><wave>"},
                               {"base", "<outline size=2 color=#000000><gradient tl=#ff0000 tr=#00ff00 bl=#0000ff br=#ffffff>"}};
    for (auto& s : styles)
        SetStyleFromMarkup(collection, qeHashString64(s[0]), s[1], (uint32_t)strlen(s[1]), nullptr);
    return collection;
}

// Bytes 0 to 250 scale the fallback by b/64, so 64 gives the fallback itself: with 16.0, byte 128
// gives 32. Bytes 251 to 255 index SPECIAL, so 254 gives NaN.
static float ReadFloat(const uint8_t* bytes, float fallback)
{
    static const float SPECIAL[] = {0.0f, -1.0f, 1e30f, __builtin_nanf(""), __builtin_inff()};
    uint8_t b = bytes[0];
    return b >= 251 ? SPECIAL[b - 251] : fallback * (float)b / 64.0f;
}

// Runs twice per input: on the fresh layout, and again after the tag values and the clock have
// changed.
static void CheckLayout(qeFont::TextLayout* layout)
{
    using namespace qeFont;
    uint32_t glyphs = GetTextLayoutGlyphCount(layout);
    Check(glyphs <= MAX_LAYOUT_CODE_POINTS);
    for (uint32_t i = 0; i < GetTextLayoutLineCount(layout); ++i)
    {
        const TextLine& line = GetTextLayoutLines(layout)[i];
        // A range may end at the glyph count but not past it: with 10 glyphs, first 7 and count 3
        // passes, count 4 aborts.
        Check((uint32_t)line.m_FirstGlyph + line.m_GlyphCount <= glyphs);
        Check(line.m_Paragraph < GetTextLayoutParagraphCount(layout));
        GetTextLayoutLineLeft(layout, i);
    }
    for (uint32_t i = 0; i < GetTextLayoutDecorationCount(layout); ++i)
    {
        const TextDecoration& d = GetTextLayoutDecorations(layout)[i];
        Check(d.m_FirstGlyph + d.m_GlyphCount <= glyphs);
        uint32_t segments = GetDecorationSegmentCount(layout, d);
        // The segment count is asked for in either case, but segments are fetched only when the
        // layout says the decoration has them.
        if (HasDecorationSegments(layout, d))
            for (uint32_t s = 0; s < segments; ++s)
                Check(GetDecorationSegment(layout, d, s)->m_GlyphIndex < glyphs);
    }
    const float color[4] = {1, 1, 1, 1};
    for (uint32_t i = 0; i < glyphs; ++i)
    {
        // The style is discarded; the call is made for the reads behind it.
        GlyphStyle style;
        GetTextLayoutGlyphStyle(layout, i, color, &style);
    }
    TextLayoutHasOutline(layout);
    TextLayoutHasShadow(layout);
    GetTextLayoutMaxOutlineWidth(layout);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace qeFont;
    static bool silenced = (qeFuzz::SilenceLog(), true);
    (void)silenced;
    // The first five bytes are settings, so an input of exactly five bytes lays out empty text.
    if (size < 5 || size > (1u << 18))
        return 0;
    FontCollection* collection = Collection();

    LayoutSettings settings;
    memset(&settings, 0, sizeof(settings));
    // The low three bits are the flags and the high four the monospace padding below: 0xA5 gives
    // flags 5 and padding 10. Bit 3 is unused.
    settings.m_Flags = data[0] & 7;
    // Must match the "base" name registered in Collection().
    settings.m_StyleHash = qeHashString64("base");
    settings.m_Width = ReadFloat(data + 1, 200.0f);
    settings.m_Size = ReadFloat(data + 2, 16.0f);
    settings.m_Tracking = ReadFloat(data + 3, 0.1f);
    settings.m_Leading = ReadFloat(data + 4, 1.0f);
    settings.m_MonospacePadding = data[0] >> 4;
    settings.m_InlineImage = GiveImage;
    settings.m_InlineImageRelease = ReleaseImage;
    std::vector<char> bytes(data + 5, data + size);
    const char* text = bytes.empty() ? nullptr : bytes.data();

    MarkupDocument* doc = nullptr;
    TextLayout* layout = nullptr;
    if (ParseTextMarkup(text, (uint32_t)bytes.size(), &doc, nullptr) == MARKUP_RESULT_OK)
    {
        // When styled layout fails it must leave layout null; the same code points are then laid
        // out without their markup.
        if (LayoutMarkup(collection, doc, &settings, &layout) != 0)
        {
            Check(layout == nullptr);
            LayoutText(collection, GetMarkupCodePoints(doc), GetMarkupCodePointCount(doc), &settings, &layout);
        }
        // Deleted before the layout is read, so the layout must not point into the document.
        DeleteMarkupDocument(doc);
    }
    else
    {
        // Text that does not parse as markup is laid out raw. The decoder takes no length, so it
        // needs a terminating zero, which the input lacks.
        std::vector<char> terminated(bytes);
        terminated.push_back(0);
        qeArray<uint32_t> code_points;
        uint32_t count = DecodeUtf8ToCodePoints(terminated.data(), &code_points);
        LayoutText(collection, code_points.Begin(), count, &settings, &layout);
    }
    // Whichever of the three paths ran, a layout must come out, even for NaN or infinite settings.
    Check(layout != nullptr);
    CheckLayout(layout);

    TagPickParams pick;
    memset(&pick, 0, sizeof(pick));
    pick.m_BoxWidth = 300;
    pick.m_BoxHeight = 100;
    pick.m_Size = settings.m_Size;
    // The pick reuses the settings bytes. X runs from 0 to 255 inside the 300 wide box, while Y
    // runs from -50 to 205 and so also falls above and below its height of 100.
    pick.m_HorizontalAlign = data[1] % 3;
    pick.m_VerticalAlign = data[2] % 3;
    pick.m_X = (float)data[3];
    pick.m_Y = (float)data[4] - 50.0f;
    uint32_t picked = PickTextLayoutTag(layout, &pick);
    // UINT32_MAX is accepted as the answer when no tag is picked.
    Check(picked == UINT32_MAX || picked < GetTextLayoutTagCount(layout));
    for (uint32_t t = 0; t < GetTextLayoutTagCount(layout); ++t)
    {
        float x, y;
        GetTextLayoutTagPosition(layout, t, 300, 0.5f, 0.5f, &x, &y);
        GetTextLayoutTagPositionAt(layout, t, 0, 0, 300, &x, &y);
        // Switches the tag to the "big" style from Collection(). The tag array and count are
        // fetched anew on each turn, so no pointer is held across this change.
        SetTextLayoutTagValue(layout, GetTextLayoutTags(layout)[t].m_Id, qeHashString64("big"));
    }
    UpdateTextLayoutTime(layout, 0.37f);
    CheckLayout(layout);
    ReleaseTextLayout(layout);
    return 0;
}
