// Text layout record: creation, references, accessors, tag values, tag
// positions and picking.
#include "text_layout_private.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <qesdk/font/font_system.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <ylib/utf8.h>

namespace qeFont
{
    // Creates, shares and frees laid-out texts and answers where their markup tags lie. Plain text
    // and markup both go through BuildTextLayout, which runs the building steps of the other files
    // in a fixed order and returns a record holding one reference. Later style changes go through
    // ApplyTextLayoutStyles and then rebuild the decorations, which depend on the styles. Picking
    // and tag positions turn glyph positions, which run along the whole unbroken text, into box
    // coordinates by way of each line's left edge; the pick rectangles are kept in the layout
    // between calls.
    uint64_t SpriteKindHash()
    {
        // Hashed on the first call only; later calls return the stored value.
        static const uint64_t hash = qeHashString64("sprite");
        return hash;
    }

    // Hands each sprite tag back through the layout's release callback, with the user data stored
    // beside it. It reads m_Tags, so it has to run while the record is still alive.
    static void ReleaseSpriteTags(TextLayout* layout)
    {
        if (!layout->m_SpriteRelease)
            return;
        uint64_t sprite = SpriteKindHash();
        for (uint32_t i = 0; i < layout->m_Tags.Size(); ++i)
            if (layout->m_Tags[i].m_Kind == sprite)
                layout->m_SpriteRelease(layout->m_UserData, &layout->m_Tags[i]);
    }

    // Undoes BuildTextLayout: the record was constructed in malloc memory, so it needs an explicit
    // destructor call and free, not delete. The sprite tags go first because the destructor ends
    // the life of the array that lists them.
    static void DeleteTextLayout(TextLayout* layout)
    {
        ReleaseSpriteTags(layout);
        layout->~TextLayout();
        free(layout);
    }

    // Shared by LayoutText and LayoutMarkup; rich_text is null for plain text. The caller owns the
    // single reference of the returned layout and gives it up with ReleaseTextLayout.
    static TextLayout* BuildTextLayout(FontCollection* collection, const uint32_t* code_points, uint32_t count,
                                       const LayoutSettings* settings, RichTextData* rich_text)
    {
        // Glyph, line and paragraph indices are 16 bits; a longer text would
        // wrap them, so it is cut where every index still fits.
        if (count > MAX_LAYOUT_CODE_POINTS)
        {
            qeLogWarning("Text of %u code points is cut to its first %u for layout", count, MAX_LAYOUT_CODE_POINTS);
            count = MAX_LAYOUT_CODE_POINTS;
        }
        // A null text becomes an empty one, so the later steps never read through the pointer.
        if (!code_points)
            count = 0;

        void* memory = malloc(sizeof(TextLayout));
        TextLayout* layout = new (memory) TextLayout();
        // ReleaseTextLayout frees the record through this pointer, not by calling the function
        // directly.
        layout->m_Free = DeleteTextLayout;
        layout->m_RefCount = 1;
        // One glyph slot per code point, so a glyph's place in the array equals its source index.
        // PlaceGlyphs clears and fills each slot.
        layout->m_Glyphs.SetCapacity(count);
        layout->m_Glyphs.SetSize(count);
        // BuildParagraphs pushes without growing the array. Each paragraph uses up at least one
        // code point, a letter or its line feed, so count slots are enough.
        layout->m_Paragraphs.SetCapacity(count);
        memset(&layout->m_PickParams, 0, sizeof(layout->m_PickParams));
        layout->m_FontCollection = collection;
        // The same marker that SetTextLayoutTagValue stores before it applies the styles again.
        layout->m_StyleVersion = UINT32_MAX;
        bool base = (settings->m_Flags & LAYOUT_FLAG_BASE_STYLE) != 0;
        // A base style alone makes plain text styled too, even with no markup.
        layout->m_Styled = rich_text || base;
        layout->m_BaseStyle = base ? settings->m_StyleHash : 0;
        layout->m_Padding = (settings->m_Flags & LAYOUT_FLAG_MONOSPACE) ? (float)settings->m_MonospacePadding : 0.0f;
        layout->m_Time = 0.0;

        // Has to come before the glyphs: PlaceGlyphs looks up sprite tags and ApplyRunSizes reads
        // runs and styles, so all of these must already be in the layout.
        if (layout->m_Styled)
            InitTextLayoutStyles(layout, rich_text, settings, count);
        BuildGlyphsAndLines(layout, code_points, count, settings);
        BuildDecorationSpans(layout, settings);
        PrepareTextLayoutStyles(layout);
        BuildDecorationGeometry(layout);
        return layout;
    }

    // Always returns 0 and overwrites *out_layout without releasing what it pointed to before.
    uint32_t LayoutText(FontCollection* collection, const uint32_t* code_points, uint32_t count,
                        const LayoutSettings* settings, TextLayout** out_layout)
    {
        QE_ASSERT(collection && settings && out_layout);
        *out_layout = BuildTextLayout(collection, code_points, count, settings, 0);
        return 0;
    }

    // Returns 1 and leaves *out_layout null when the rich text cannot be built, and 0 with a new
    // layout otherwise.
    uint32_t LayoutMarkup(FontCollection* collection, const MarkupDocument* document, const LayoutSettings* settings,
                          TextLayout** out_layout)
    {
        QE_ASSERT(collection && settings && out_layout);
        *out_layout = 0;
        // Lives only until this call returns, so the layout must not keep pointers to the object
        // itself.
        RichTextData rich_text;
        StyleSource source = GetCollectionStyleSource(collection);
        if (!BuildRichText(&source, document, settings, &rich_text))
            return 1;
        *out_layout = BuildTextLayout(collection, GetMarkupCodePoints(document), GetMarkupCodePointCount(document),
                                      settings, &rich_text);
        return 0;
    }

    // Replaces the array's content with the decoded text and returns its length; a null text
    // leaves it empty. Counting first means the array grows at most once, and a reused array keeps
    // its larger capacity.
    uint32_t DecodeUtf8ToCodePoints(const char* text, qeArray<uint32_t>* code_points)
    {
        QE_ASSERT(code_points);
        uint32_t count = text ? qeUtf8::CountCodePoints(text) : 0;
        if (code_points->Capacity() < count)
            code_points->SetCapacity(count);
        code_points->SetSize(0);
        if (!text)
            return 0;
        const char* cursor = text;
        uint32_t c;
        // The size is tested first, so Push cannot go past the reserved capacity whatever the
        // decoder yields.
        while (code_points->Size() < count && (c = qeUtf8::DecodeNext(&cursor)) != 0)
            code_points->Push(c);
        // Decoding stops early at an encoded NUL ("\xC0\x80"), which the
        // count includes: callers index the array by what is returned.
        return code_points->Size();
    }

    // The count is a plain integer, so threads sharing a layout must not retain and release it at
    // the same time.
    void RetainTextLayout(TextLayout* layout)
    {
        QE_ASSERT(layout && layout->m_RefCount > 0);
        ++layout->m_RefCount;
    }

    void ReleaseTextLayout(TextLayout* layout)
    {
        QE_ASSERT(layout && layout->m_RefCount > 0);
        // Compares the value before the decrement: 2 drops to 1 and the layout lives on, 1 drops
        // to 0 and it is freed. The pointer must not be used after that.
        if (layout->m_RefCount-- == 1)
            layout->m_Free(layout);
    }

    // Returns true only when ApplyTextLayoutStyles reports a change; only then are the decorations
    // rebuilt. A null layout gives false.
    bool RefreshTextLayoutStyles(TextLayout* layout)
    {
        if (!layout || !ApplyTextLayoutStyles(layout, true))
            return false;
        RebuildDecorations(layout);
        return true;
    }

    void UpdateTextLayoutTime(TextLayout* layout, float dt)
    {
        if (!layout)
            return;
        RefreshTextLayoutStyles(layout);
        // Styles are refreshed above whatever dt is, but the clock takes only positive finite
        // steps. A single infinite or NaN step would otherwise stay in m_Time for good.
        if (dt > 0.0f && isfinite(dt))
            layout->m_Time += dt;
    }

    double GetTextLayoutTime(const TextLayout* layout) { return layout ? layout->m_Time : 0.0; }

    // Accessors
    uint32_t GetTextLayoutGlyphCount(const TextLayout* l) { return l ? l->m_Glyphs.Size() : 0; }
    // Like the other accessors, a null layout reads as an empty one. The pointers lead into the
    // layout's own arrays, so they end with the layout, and those to decorations should be fetched
    // again after a style refresh.
    const LayoutGlyph* GetTextLayoutGlyphs(const TextLayout* l) { return l ? l->m_Glyphs.Begin() : 0; }
    uint32_t GetTextLayoutLineCount(const TextLayout* l) { return l ? l->m_Lines.Size() : 0; }
    const TextLine* GetTextLayoutLines(const TextLayout* l) { return l ? l->m_Lines.Begin() : 0; }
    uint32_t GetTextLayoutParagraphCount(const TextLayout* l) { return l ? l->m_Paragraphs.Size() : 0; }
    const TextParagraph* GetTextLayoutParagraphs(const TextLayout* l) { return l ? l->m_Paragraphs.Begin() : 0; }
    uint32_t GetTextLayoutDecorationCount(const TextLayout* l) { return l ? l->m_Decorations.Size() : 0; }
    const TextDecoration* GetTextLayoutDecorations(const TextLayout* l) { return l ? l->m_Decorations.Begin() : 0; }
    uint32_t GetTextLayoutTagCount(const TextLayout* l) { return l ? l->m_Tags.Size() : 0; }
    const TextTag* GetTextLayoutTags(const TextLayout* l) { return l ? l->m_Tags.Begin() : 0; }
    const TextTagAttribute* GetTextLayoutTagAttributes(const TextLayout* l) { return l ? l->m_TagAttributes.Begin() : 0; }
    uint32_t GetTextLayoutStyleCount(const TextLayout* l) { return l ? l->m_Styles.Size() : 0; }
    const StyleDescription* GetTextLayoutStyles(const TextLayout* l) { return l ? l->m_Styles.Begin() : 0; }
    uint32_t GetTextLayoutRunCount(const TextLayout* l) { return l ? l->m_Runs.Size() : 0; }
    const TextRun* GetTextLayoutRuns(const TextLayout* l) { return l ? l->m_Runs.Begin() : 0; }
    bool IsTextLayoutStyled(const TextLayout* l) { return l && l->m_Styled; }
    FontCollection* GetTextLayoutFontCollection(const TextLayout* l) { return l ? l->m_FontCollection : 0; }

    const char* GetTextLayoutStringPool(const TextLayout* layout)
    {
        // A null layout or an empty pool yields a literal, so the result is never a null pointer.
        return layout && !layout->m_StringPool.Empty() ? layout->m_StringPool.Begin() : "";
    }

    void GetTextLayoutSize(const TextLayout* layout, float* out_width, float* out_height)
    {
        if (out_width)
            *out_width = layout ? layout->m_Width : 0.0f;
        if (out_height)
            *out_height = layout ? layout->m_Height : 0.0f;
    }

    // Glyph positions count from the start of the whole text, and callers subtract this value to
    // make them relative to the line. With glyphs at 120, 130 and 140 it returns 120, so the
    // second one lies 10 into the line. The smallest position is taken, not the first, because
    // negative tracking can move later glyphs to the left.
    float GetTextLayoutLineLeft(const TextLayout* layout, uint32_t line_index)
    {
        if (!layout || line_index >= layout->m_Lines.Size())
            return 0.0f;
        const TextLine& line = layout->m_Lines[line_index];
        // Without this test an empty line would return infinity.
        if (line.m_GlyphCount == 0)
            return 0.0f;
        float left = INFINITY;
        for (uint32_t i = 0; i < line.m_GlyphCount; ++i)
            left = fminf(left, layout->m_Glyphs[line.m_FirstGlyph + i].m_X);
        return left;
    }

    // Tags

    bool SetTextLayoutTagValue(TextLayout* layout, uint64_t id, uint64_t value)
    {
        // An id of 0 is refused, even if tags carry it.
        if (!layout || id == 0 || layout->m_Tags.Empty())
            return false;
        bool changed = false;
        for (uint32_t i = 0; i < layout->m_Tags.Size(); ++i)
        {
            if (layout->m_Tags[i].m_Id != id)
                continue;
            // Several tags may share an id, so the loop does not stop at the first match, and the
            // comparison must come before the store. Setting 5 on two tags that hold 1 and 5
            // reports a change because of the first.
            changed |= layout->m_TagValues[i] != value;
            layout->m_TagValues[i] = value;
        }
        if (!changed)
            return false;
        // Reset before the styles are applied. The result of that call is not needed: a value did
        // change, so the decorations are rebuilt either way.
        layout->m_StyleVersion = UINT32_MAX;
        ApplyTextLayoutStyles(layout, true);
        RebuildDecorations(layout);
        return true;
    }

    // Where a line starts in the box (line placement shared with the glyph vertices).
    static float LineOffsetX(const TextLayout* layout, const TextLine& line, float box_width, uint32_t align, float padding)
    {
        // Right-to-left paragraphs swap alignments 0 and 2; centred lines stay centred.
        if (line.m_Paragraph < layout->m_Paragraphs.Size() && layout->m_Paragraphs[line.m_Paragraph].m_Direction == 1)
            align = align == 0 ? 2 : align == 2 ? 0 : align;
        // In a box of 200, a line of 120 starts at 0, 40 or 80 for alignments 0, 1 and 2. Half the
        // padding is then taken off.
        float x = align == 1 ? (box_width - line.m_Width) * 0.5f : align == 2 ? box_width - line.m_Width : 0.0f;
        return x - padding * 0.5f;
    }

    static float BlockOffsetY(const TextLayout* layout, float box_height, uint32_t align)
    {
        // Baselines count upwards from the bottom of the text, so the largest offset puts the text
        // at the top. A height of 40 in a box of 100 gives 60, 30 or 0. Text taller than the box
        // gives a negative offset.
        float free_height = box_height - layout->m_Height;
        return align == 0 ? free_height : align == 1 ? free_height * 0.5f : 0.0f;
    }

    // The innermost tag of every source index below the returned end, and
    // each tag's parent in its rect.
    static void BuildTagNesting(TextLayout* layout, qeArray<uint16_t>& map)
    {
        // Only the source indices of glyphs are looked up.
        uint64_t end = 0;
        for (const TextTag& tag : layout->m_Tags)
        {
            // Widened before the addition, so that a long tag near the top of the range cannot
            // wrap.
            uint64_t tag_end = (uint64_t)tag.m_FirstCodePoint + tag.m_CodePointCount;
            end = tag_end > end ? tag_end : end;
        }
        end = end < layout->m_Glyphs.Size() ? end : layout->m_Glyphs.Size();
        map.SetCapacity((uint32_t)end);
        map.SetSize((uint32_t)end);
        struct Entry { uint64_t m_End; uint16_t m_Tag; };
        // Holds the tags open at the current index, the innermost on top. Each tag is pushed at
        // most once, so the capacity is never exceeded. With tag 0 over 0 to 9 and tag 1 over 3 to
        // 5, indices 3 to 5 map to tag 1, the rest to tag 0, and tag 1 gets tag 0 as its parent.
        qeArray<Entry> stack;
        stack.SetCapacity(layout->m_Tags.Size());
        // The cursor only moves forward, so the tags must be sorted by first code point, with an
        // outer tag before the inner ones that start at the same place.
        uint32_t cursor = 0;
        for (uint32_t index = 0; index < end; ++index)
        {
            // Ends are exclusive and are popped before new tags are pushed, so a tag starting
            // where another stops does not become its child. Only the top is tested, which relies
            // on inner tags ending no later than their outer ones.
            while (!stack.Empty() && stack.Back().m_End <= index)
                stack.Pop();
            while (cursor < layout->m_Tags.Size() && layout->m_Tags[cursor].m_FirstCodePoint <= index)
            {
                const TextTag& tag = layout->m_Tags[cursor];
                // A tag without characters is not pushed: it covers no index, gets no parent and
                // cannot be one.
                if (tag.m_CodePointCount != 0)
                {
                    // The parent was pushed earlier, so its index is lower than the child's.
                    // ComputeTagRects relies on this when it folds rectangles upwards.
                    layout->m_TagRects[cursor].m_Parent = stack.Empty() ? 0xFFFF : stack.Back().m_Tag;
                    Entry entry = {(uint64_t)tag.m_FirstCodePoint + tag.m_CodePointCount, (uint16_t)cursor};
                    stack.Push(entry);
                }
                ++cursor;
            }
            map[index] = stack.Empty() ? 0xFFFF : stack.Back().m_Tag;
        }
    }

    // Gives each glyph's area to the innermost tag over it, then adds every tag's rectangle to its
    // parent's. m_TagRects must be sized before BuildTagNesting, which writes the parents there.
    static void ComputeTagRects(TextLayout* layout, const TagPickParams* params)
    {
        // The rectangles are kept while the box, size, padding and alignments stay the same. The
        // picked point and the kind filter are left out of the comparison because they do not move
        // any rectangle.
        const TagPickParams& old = layout->m_PickParams;
        if (layout->m_TagRects.Size() == layout->m_Tags.Size() && old.m_BoxWidth == params->m_BoxWidth &&
            old.m_BoxHeight == params->m_BoxHeight && old.m_Size == params->m_Size && old.m_Padding == params->m_Padding &&
            old.m_HorizontalAlign == params->m_HorizontalAlign && old.m_VerticalAlign == params->m_VerticalAlign)
            return;
        layout->m_PickParams = *params;
        uint32_t tag_count = layout->m_Tags.Size();
        layout->m_TagRects.SetCapacity(tag_count);
        layout->m_TagRects.SetSize(tag_count);
        // Inverted infinite bounds take on the first glyph's area unchanged. A tag that gets no
        // glyph keeps them, so no point falls inside it and folding it into its parent changes
        // nothing.
        for (TagRect& rect : layout->m_TagRects)
            rect = {INFINITY, INFINITY, -INFINITY, -INFINITY, 0xFFFF};
        qeArray<uint16_t> map;
        BuildTagNesting(layout, map);

        float offset_y = BlockOffsetY(layout, params->m_BoxHeight, params->m_VerticalAlign);
        for (uint32_t l = 0; l < layout->m_Lines.Size(); ++l)
        {
            const TextLine& line = layout->m_Lines[l];
            if (line.m_GlyphCount == 0)
                continue;
            float line_x = LineOffsetX(layout, line, params->m_BoxWidth, params->m_HorizontalAlign, params->m_Padding) - GetTextLayoutLineLeft(layout, l);
            float first_y = layout->m_Glyphs[line.m_FirstGlyph].m_Y;
            for (uint32_t i = 0; i < line.m_GlyphCount; ++i)
            {
                const LayoutGlyph& g = layout->m_Glyphs[line.m_FirstGlyph + i];
                if (g.m_SourceIndex >= map.Size() || map[g.m_SourceIndex] == 0xFFFF)
                    continue;
                TagRect& rect = layout->m_TagRects[map[g.m_SourceIndex]];
                float x = line_x + g.m_X;
                float y = offset_y + line.m_Baseline + g.m_Y - first_y;
                float x0 = x, x1 = x, y0 = y, y1 = y;
                // An inline object reaches a fifth of its height below the baseline, the same
                // split as in ComputeLineMetrics: a height of 50 runs from y - 10 to y + 40.
                if (g.m_Flags & LAYOUT_GLYPH_INLINE_OBJECT)
                {
                    x0 = x;
                    x1 = x + g.m_Width;
                    y0 = y - 0.2f * g.m_Height;
                    y1 = y + 0.8f * g.m_Height;
                }
                else if (g.m_Font)
                {
                    float s = g.m_Scale * params->m_Size;
                    float scale = GetScaleFromSize(g.m_Font, s);
                    // A negative advance extends the area to the left. To the right it covers at
                    // least 0.35 of the size, so a space or a thin letter can still be hit: at
                    // size 20 it is 7 wide or more.
                    x0 = x + fminf(0.0f, g.m_Advance);
                    x1 = x + fmaxf(fmaxf(g.m_Width, 0.35f * s), g.m_Advance);
                    y0 = y - fabsf(GetDescent(g.m_Font, scale));
                    y1 = y + GetAscent(g.m_Font, scale);
                }
                rect.m_MinX = fminf(rect.m_MinX, x0);
                rect.m_MinY = fminf(rect.m_MinY, y0);
                rect.m_MaxX = fmaxf(rect.m_MaxX, x1);
                rect.m_MaxY = fmaxf(rect.m_MaxY, y1);
            }
        }
        // Runs backwards because children have higher indices than their parents. With tag 2
        // inside 1 inside 0, tag 2 is added to 1 before 1 is added to 0, so one pass carries it
        // all the way up.
        for (uint32_t t = tag_count; t-- > 0;)
        {
            const TagRect& child = layout->m_TagRects[t];
            if (child.m_Parent == 0xFFFF || child.m_Parent >= tag_count)
                continue;
            TagRect& parent = layout->m_TagRects[child.m_Parent];
            parent.m_MinX = fminf(parent.m_MinX, child.m_MinX);
            parent.m_MinY = fminf(parent.m_MinY, child.m_MinY);
            parent.m_MaxX = fmaxf(parent.m_MaxX, child.m_MaxX);
            parent.m_MaxY = fmaxf(parent.m_MaxY, child.m_MaxY);
        }
    }

    // Returns the index of the last tag whose rectangle holds the point, edges included, or
    // UINT32_MAX. Going from the end meets inner tags before the outer ones around them; a kind
    // filter skips other tags, so an outer link can be found through an inner tag of another kind.
    uint32_t PickTextLayoutTag(TextLayout* layout, const TagPickParams* params)
    {
        if (!layout || !params || layout->m_Tags.Empty())
            return UINT32_MAX;
        RefreshTextLayoutStyles(layout);
        ComputeTagRects(layout, params);
        for (uint32_t t = layout->m_Tags.Size(); t-- > 0;)
        {
            if (params->m_KindFilter != 0 && layout->m_Tags[t].m_Kind != params->m_KindFilter)
                continue;
            const TagRect& r = layout->m_TagRects[t];
            if (params->m_X >= r.m_MinX && params->m_X <= r.m_MaxX && params->m_Y >= r.m_MinY && params->m_Y <= r.m_MaxY)
                return t;
        }
        return UINT32_MAX;
    }

    // Finds the line on which a tag starts and gives a point a fifth of the tag's height below its
    // baseline. It returns false and leaves the outputs untouched when no line fits.
    static bool TagPosition(TextLayout* layout, uint32_t tag_index, bool aligned, float origin_x, float origin_y,
                            float box_width, float pivot_x, float pivot_y, float* out_x, float* out_y)
    {
        if (!layout || !out_x || !out_y || tag_index >= layout->m_Tags.Size() || layout->m_Lines.Empty())
            return false;
        const TextTag& tag = layout->m_Tags[tag_index];
        for (uint32_t l = 0; l < layout->m_Lines.Size(); ++l)
        {
            const TextLine& line = layout->m_Lines[l];
            if (line.m_Paragraph >= layout->m_Paragraphs.Size())
                continue;
            const TextParagraph& paragraph = layout->m_Paragraphs[line.m_Paragraph];
            // The end is included: it is the place of the line feed, or the end of the text, where
            // an empty tag can still stand.
            if (tag.m_FirstCodePoint < paragraph.m_FirstSourceIndex ||
                tag.m_FirstCodePoint > (uint64_t)paragraph.m_FirstSourceIndex + paragraph.m_Length)
                continue;
            bool rtl = paragraph.m_Direction == 1;
            float x0, y0;
            if (aligned)
            {
                // The pivot is mirrored for right-to-left lines. With a box of 200, a line of 120,
                // a pivot of 0 and no padding, x0 is 0 left to right and 80 right to left.
                float f = rtl ? 1.0f - pivot_x : pivot_x;
                x0 = (box_width - line.m_Width) * f - box_width * pivot_x - layout->m_Padding * 0.5f;
                y0 = layout->m_Height * -pivot_y;
            }
            else
            {
                x0 = origin_x + (rtl ? box_width - line.m_Width : 0.0f);
                // The origin is the top of the text, while baselines count up from its bottom, so
                // the height is taken off first.
                y0 = origin_y - layout->m_Height;
            }
            float x = x0;
            if (line.m_GlyphCount != 0)
            {
                uint32_t largest = 0;
                // The glyph with the lowest source index at or after the tag's start. A tag that
                // starts on a space dropped at a line break thus lands on the next line's first
                // glyph.
                uint32_t best = UINT32_MAX;
                for (uint32_t i = 0; i < line.m_GlyphCount; ++i)
                {
                    const LayoutGlyph& g = layout->m_Glyphs[line.m_FirstGlyph + i];
                    largest = g.m_SourceIndex > largest ? g.m_SourceIndex : largest;
                    if (g.m_SourceIndex >= tag.m_FirstCodePoint &&
                        (best == UINT32_MAX || g.m_SourceIndex < layout->m_Glyphs[best].m_SourceIndex))
                        best = line.m_FirstGlyph + i;
                }
                // A line that ends before the tag starts is passed over, except the paragraph's
                // last one, since no later line could hold the tag.
                bool last_of_paragraph = l + 1 == (uint32_t)paragraph.m_FirstLine + paragraph.m_LineCount;
                if (largest < tag.m_FirstCodePoint && !last_of_paragraph)
                    continue;
                // With no glyph at or after the tag, it stands at the line's end: in "ab", a tag
                // at index 2 is placed at x0 plus the line width.
                x = best == UINT32_MAX ? x0 + line.m_Width : x0 + layout->m_Glyphs[best].m_X - GetTextLayoutLineLeft(layout, l);
            }
            *out_x = x;
            *out_y = y0 + line.m_Baseline - 0.2f * tag.m_Height;
            return true;
        }
        return false;
    }

    // Position relative to the pivot point of a box, with the layout's own padding taken into
    // account.
    bool GetTextLayoutTagPosition(TextLayout* layout, uint32_t tag, float box_width, float pivot_x, float pivot_y,
                                  float* out_x, float* out_y)
    {
        return TagPosition(layout, tag, true, 0.0f, 0.0f, box_width, pivot_x, pivot_y, out_x, out_y);
    }

    // Position for a text whose top left corner is at the origin; pivots and padding play no part.
    bool GetTextLayoutTagPositionAt(TextLayout* layout, uint32_t tag, float origin_x, float origin_y, float box_width,
                                    float* out_x, float* out_y)
    {
        return TagPosition(layout, tag, false, origin_x, origin_y, box_width, 0.0f, 0.0f, out_x, out_y);
    }
}
