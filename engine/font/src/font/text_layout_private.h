#pragma once
// The layout record and the building steps shared by the layout's files:
// lines (text_lines.cpp), styles (text_styles.cpp), decorations
// (text_decorations.cpp) and glyph render styles (glyph_style.cpp).
#include <qesdk/font/text_layout.h>

namespace qeFont
{
    typedef void (*TextLayoutFreeFn)(TextLayout* layout);

    struct TextLayout
    {
        TextLayoutFreeFn          m_Free;
        int32_t                   m_RefCount;
        qeArray<LayoutGlyph>      m_Glyphs;
        qeArray<TextLine>         m_Lines;
        qeArray<TextParagraph>    m_Paragraphs;
        qeArray<StyleDescription> m_Styles;
        qeArray<uint32_t>         m_ExplicitStyleFlags;
        qeArray<StyleEffect>      m_Effects;
        qeArray<uint16_t>         m_EffectIndices;
        qeArray<TextRun>          m_Runs;
        qeArray<DecorationSpan>   m_DecorationSpans;
        qeArray<TextDecoration>   m_Decorations;
        qeArray<DecorationSegment> m_DecorationGeometry;
        qeArray<uint32_t>         m_DecorationGeometryOffsets;
        qeArray<char>             m_StringPool;
        qeArray<TextTag>          m_Tags;
        qeArray<TextTagAttribute> m_TagAttributes;
        qeArray<uint64_t>         m_TagValues;
        qeArray<TagRect>          m_TagRects;
        TagPickParams             m_PickParams;
        FontCollection*           m_FontCollection;
        uint64_t                  m_BaseStyle;
        uint32_t                  m_StyleVersion;
        uint16_t                  m_MarkupStyleCount;
        uint16_t                  m_MarkupEffectCount;
        uint16_t                  m_MarkupEffectIndexCount;
        uint16_t                  m_MarkupRunCount;
        uint8_t                   m_Styled;
        float                     m_Width;
        float                     m_Height;
        float                     m_Padding;
        double                    m_Time;
        InlineImageReleaseFn      m_SpriteRelease;
        void*                     m_UserData;
    };

    static const uint32_t LAYOUT_TABLE_LIMIT = 0xFFFF;

    // Appends to an array that grows by `step` elements when full. The value
    // is copied first: it may be an element of the array itself.
    template <typename T>
    inline void PushStepped(qeArray<T>& array, const T& value, uint32_t step)
    {
        T copy = value;
        if (array.Full())
            array.OffsetCapacity((int32_t)step);
        array.Push(copy);
    }

    uint64_t SpriteKindHash();   // hash of "sprite"

    // Lines: glyphs, run sizes, line breaks, paragraphs, vertical metrics.
    void BuildGlyphsAndLines(TextLayout* layout, const uint32_t* code_points, uint32_t count, const LayoutSettings* settings);
    float MeasureLine(const TextLayout* layout, uint32_t first, uint32_t count, bool line_break, bool monospace, float padding);

    // Styles
    void     InitTextLayoutStyles(TextLayout* layout, RichTextData* rich_text, const LayoutSettings* settings, uint32_t count);
    void     PrepareTextLayoutStyles(TextLayout* layout);
    bool     ApplyTextLayoutStyles(TextLayout* layout, bool reset);
    float    ResolveStyleSize(const StyleDescription* description, float base_size);
    uint16_t FindOrAddStyle(TextLayout* layout, const StyleDescription* description, uint32_t explicit_flags);
    void     MergeStyleDescription(StyleDescription* target, const StyleDescription* source);

    // Decorations
    void BuildDecorationSpans(TextLayout* layout, const LayoutSettings* settings);
    void BuildDecorations(TextLayout* layout);
    void BuildDecorationGeometry(TextLayout* layout);
    bool DecorationNeedsSegments(const TextLayout* layout, const TextDecoration& decoration);

    // Rebuilds what a new application of styles changes.
    inline void RebuildDecorations(TextLayout* layout)
    {
        BuildDecorations(layout);
        BuildDecorationGeometry(layout);
    }

    inline bool IsValidRun(const TextLayout* layout, uint16_t run) { return run < layout->m_Runs.Size(); }

    // The effect table index of the i-th entry of a run's effect list, or
    // 0xFFFF when the entry points outside the tables.
    inline uint16_t GetRunEffectIndex(const TextLayout* layout, const TextRun& run, uint32_t i)
    {
        uint32_t slot = (uint32_t)run.m_FirstEffect + i;
        if (slot >= layout->m_EffectIndices.Size())
            return 0xFFFF;
        uint16_t index = layout->m_EffectIndices[slot];
        return index < layout->m_Effects.Size() ? index : 0xFFFF;
    }
}
