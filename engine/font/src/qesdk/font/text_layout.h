#pragma once
// Text layouts: one text laid out once into positioned glyphs, lines and
// paragraphs, with the style table, runs, decorations and tags its markup
// made, and a clock for animated effects.
//
// A layout is shared by reference count between its owners and not changed
// after creation except by three things: the style refresh (when the
// collection's styles changed or a tag value changed), the tag values and the
// clock. The collection and its fonts must outlive every layout made with it.
//
// Glyph, line and paragraph indices are 16 bits: a text of more than 65535
// code points is cut to its first 65535 (one warning).
#include <stdint.h>
#include <qesdk/ylib/array.h>
#include <qesdk/font/font_collection.h>
#include <qesdk/font/layout_settings.h>
#include <qesdk/font/markup.h>
#include <qesdk/font/style_runs.h>

namespace qeFont
{
    // The layout flags under the names the layout code uses.
    static const uint8_t LAYOUT_FLAG_MONOSPACE  = LAYOUT_FLAG_MONOSPACED;
    static const uint8_t LAYOUT_FLAG_BASE_STYLE = LAYOUT_FLAG_STYLE_GIVEN;

    static const uint32_t MAX_LAYOUT_CODE_POINTS = 0xFFFF;
    static const uint16_t LAYOUT_NO_RUN = 0xFFFF;
    static const uint16_t LAYOUT_NO_STYLE = 0xFFFF;
    static const uint16_t LAYOUT_GLYPH_INLINE_OBJECT = 1 << 0;

    enum DecorationKind
    {
        DECORATION_KIND_UNDERLINE = 1,
        DECORATION_KIND_STRIKE    = 2,
    };
    static const uint8_t DECORATION_PATTERN_NONE = 255;

    struct LayoutGlyph
    {
        Font*    m_Font;
        float    m_X;              // pen position of the origin on its line
        float    m_Y;              // 0 here; positions subtract the line's first glyph's value
        float    m_Width;
        float    m_Height;
        float    m_Scale;          // run style size over settings size
        uint32_t m_CodePoint;
        uint32_t m_SourceIndex;
        uint16_t m_GlyphIndex;
        uint16_t m_Style;
        uint16_t m_MarkupStyle;    // before base and tag styles
        uint16_t m_Run;            // LAYOUT_NO_RUN: none
        uint16_t m_MarkupRun;
        uint16_t m_Flags;          // LAYOUT_GLYPH_INLINE_OBJECT
        float    m_Advance;
        float    m_LeftBearing;
    };

    struct TextLine
    {
        float    m_Width;
        float    m_Baseline;       // above the bottom of the text block
        uint16_t m_FirstGlyph;
        uint16_t m_GlyphCount;
        uint16_t m_Paragraph;
    };

    struct TextParagraph
    {
        uint32_t m_FirstSourceIndex;
        uint32_t m_Length;         // code points before its line feed
        uint16_t m_FirstLine;
        uint16_t m_LineCount;
        uint32_t m_Direction;      // 1: right to left (mirrors horizontal alignment)
    };

    struct TagRect
    {
        float    m_MinX, m_MinY, m_MaxX, m_MaxY;
        uint16_t m_Parent;         // 0xFFFF: none
    };

    struct TagPickParams
    {
        uint64_t m_KindFilter;     // tag kind hash; 0 accepts every kind
        float    m_X, m_Y;         // text-box coordinates, y up
        float    m_BoxWidth, m_BoxHeight;
        float    m_Size;           // font size for glyph extents
        float    m_Padding;        // monospace padding, else 0
        uint32_t m_HorizontalAlign; // 0 left, 1 centre, 2 right
        uint32_t m_VerticalAlign;   // 0 top, 1 middle, 2 bottom
    };

    // A decoration candidate per line, run and kind.
    struct DecorationSpan
    {
        float    m_X;
        float    m_YOffset;        // from the baseline, y up
        float    m_Width;
        float    m_Thickness;
        float    m_PatternOrigin;
        uint32_t m_FirstGlyph;
        uint16_t m_GlyphCount;
        uint16_t m_Line;
        uint8_t  m_Pattern;
        uint32_t m_Kind;           // DecorationKind
    };

    struct TextDecoration
    {
        float    m_X;              // line coordinates, like glyph x
        float    m_YOffset;
        float    m_Width;
        float    m_Thickness;
        float    m_PatternOrigin;  // where the dash pattern starts
        uint32_t m_FirstGlyph;
        uint16_t m_GlyphCount;
        uint16_t m_Line;
        uint8_t  m_Pattern;        // DecorationPattern
    };
    struct DecorationSegment
    {
        uint32_t m_GlyphIndex;
        float    m_X;
        float    m_Width;
    };

    // What the renderer draws one glyph with.
    struct GlyphStyle
    {
        float    m_Colors[4][4];   // corners: top left, top right, bottom left, bottom right
        float    m_OutlineColor[4];
        float    m_ShadowColor[4];
        float    m_OffsetX, m_OffsetY;
        float    m_OutlineWidth;
        float    m_ShadowX, m_ShadowY, m_ShadowBlur;
        uint32_t m_Flags;          // StyleFlags of the glyph's style
    };

    struct TextLayout;

    // Creation: both give a layout holding one reference.
    uint32_t LayoutText(FontCollection* collection, const uint32_t* code_points, uint32_t count,
                        const LayoutSettings* settings, TextLayout** out_layout);        // 0
    uint32_t LayoutMarkup(FontCollection* collection, const MarkupDocument* document,
                          const LayoutSettings* settings, TextLayout** out_layout);      // 0, or 1 and null when the rich text fails
    uint32_t DecodeUtf8ToCodePoints(const char* text, qeArray<uint32_t>* code_points); // refills the array; the count

    // References
    void RetainTextLayout(TextLayout* layout);
    void ReleaseTextLayout(TextLayout* layout);     // the last release frees it (sprite tags released first)

    // Clock and restyling
    void UpdateTextLayoutTime(TextLayout* layout, float dt);   // refreshes, then adds a positive finite dt
    bool RefreshTextLayoutStyles(TextLayout* layout);          // true when the collection's styles changed and were applied
    double GetTextLayoutTime(const TextLayout* layout);

    // Accessors; a null layout gives 0 counts, null arrays and a 0 size.
    uint32_t               GetTextLayoutGlyphCount(const TextLayout* layout);
    const LayoutGlyph*     GetTextLayoutGlyphs(const TextLayout* layout);
    uint32_t               GetTextLayoutLineCount(const TextLayout* layout);
    const TextLine*        GetTextLayoutLines(const TextLayout* layout);
    uint32_t               GetTextLayoutParagraphCount(const TextLayout* layout);
    const TextParagraph*   GetTextLayoutParagraphs(const TextLayout* layout);
    uint32_t               GetTextLayoutDecorationCount(const TextLayout* layout);
    const TextDecoration*  GetTextLayoutDecorations(const TextLayout* layout);
    uint32_t               GetTextLayoutTagCount(const TextLayout* layout);
    const TextTag*         GetTextLayoutTags(const TextLayout* layout);
    const TextTagAttribute* GetTextLayoutTagAttributes(const TextLayout* layout);
    const char*            GetTextLayoutStringPool(const TextLayout* layout);   // "" when empty
    void                   GetTextLayoutSize(const TextLayout* layout, float* out_width, float* out_height);
    float                  GetTextLayoutLineLeft(const TextLayout* layout, uint32_t line);   // smallest pen x on the line
    uint32_t               GetTextLayoutStyleCount(const TextLayout* layout);
    const StyleDescription* GetTextLayoutStyles(const TextLayout* layout);
    const TextRun*         GetTextLayoutRuns(const TextLayout* layout);
    uint32_t               GetTextLayoutRunCount(const TextLayout* layout);
    bool                   IsTextLayoutStyled(const TextLayout* layout);
    FontCollection*        GetTextLayoutFontCollection(const TextLayout* layout);   // the collection it was made with

    // Tags
    bool     SetTextLayoutTagValue(TextLayout* layout, uint64_t id, uint64_t value);   // true when a value changed (restyles)
    bool     GetTextLayoutTagPosition(TextLayout* layout, uint32_t tag, float box_width, float pivot_x, float pivot_y,
                                      float* out_x, float* out_y);                     // first character, aligned
    bool     GetTextLayoutTagPositionAt(TextLayout* layout, uint32_t tag, float origin_x, float origin_y, float box_width,
                                        float* out_x, float* out_y);                   // first character, from an origin
    uint32_t PickTextLayoutTag(TextLayout* layout, const TagPickParams* params);       // innermost tag under the point, or UINT32_MAX

    // Decorations drawn in per-glyph pieces
    bool                     HasDecorationSegments(const TextLayout* layout, const TextDecoration& decoration);
    const DecorationSegment* GetDecorationSegment(const TextLayout* layout, const TextDecoration& decoration, uint32_t segment);
    uint32_t                 GetDecorationSegmentCount(const TextLayout* layout, const TextDecoration& decoration); // glyph count with segments, else 1

    // Render styles of glyphs
    void  GetTextLayoutGlyphStyle(const TextLayout* layout, uint32_t glyph, const float default_color[4], GlyphStyle* out);
    void  GetTextLayoutGlyphColors(const TextLayout* layout, uint32_t glyph, const float default_color[4], float out[4][4]);
    bool  TextLayoutHasOutline(const TextLayout* layout);
    float GetTextLayoutMaxOutlineWidth(const TextLayout* layout);
    bool  TextLayoutHasShadow(const TextLayout* layout);

    // Shapes of the animated effects
    float    TriangleWave(float x);                       // period 2, 0 … 1 … 0
    uint32_t MixHash32(uint32_t x);
    float    ShakeAngle(uint32_t effect, uint32_t seed, uint32_t step);   // radians in [0, 2π)
}
