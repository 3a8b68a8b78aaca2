// Glyphs on one long line, run sizes, line breaking, paragraphs and the
// vertical metrics of a text layout. No kerning and no shaping: a glyph's
// position depends only on the advances before it and on tracking.
#include "text_layout_private.h"
#include "font_private.h"

#include <math.h>
#include <string.h>

#include <qesdk/font/font_system.h>

namespace qeFont
{
    namespace
    {
        // Fills a layout's glyphs, lines and paragraphs in passes that each build on the ones
        // before. Glyphs keep their positions along the unbroken text; breaking only records
        // ranges of glyphs and their widths, so users subtract a line's left edge. Run sizes must
        // be applied before breaking, because MeasureLine reads the scaled positions and advances.
        // Paragraphs are matched to the finished lines, and the baselines come last, turned round
        // at the end to count up from the bottom of the text.
        const uint32_t CP_TAB = 0x09, CP_LF = 0x0A, CP_CR = 0x0D, CP_SPACE = 0x20, CP_NBSP = 0xA0,
                       CP_ZWSP = 0x200B, CP_IDEOGRAPHIC_SPACE = 0x3000, CP_OBJECT = 0xFFFC, CP_REPLACEMENT = 0x7E;
        const uint32_t END = 0xFFFFFFFFu;   // the scan's end of text
        // Used in place of the layout width when line breaking is off; BreakLines compares against
        // it in the same way.
        const float NO_LIMIT = 1000000.0f;

        bool IsWhitespace(uint32_t c)
        {
            // Wider than Text::IsBreak: a tab, a no-break space and an ideographic space are
            // whitespace here but give no chance to break a line.
            return c == CP_TAB || c == CP_LF || c == CP_CR || c == CP_SPACE || c == CP_NBSP || c == CP_ZWSP ||
                   c == CP_IDEOGRAPHIC_SPACE;
        }

        struct Text
        {
            const uint32_t* m_CodePoints;
            uint32_t        m_Count;

            // The character at i; END at a code point 0 or past the text.
            uint32_t At(uint32_t i) const { return i < m_Count && m_CodePoints[i] != 0 ? m_CodePoints[i] : END; }
            bool IsCrLf(uint32_t i) const { return At(i) == CP_CR && At(i + 1) == CP_LF; }
            bool IsBreak(uint32_t i) const
            {
                // A lone carriage return is an opportunity, one before a
                // line feed a forced break: either ends the scan.
                uint32_t c = At(i);
                return c == CP_SPACE || c == CP_ZWSP || c == CP_LF || c == CP_CR;
            }
        };

        // Reads one character at *q into *c: a carriage return and line
        // feed pair is one line feed; the end adds nothing.
        void TakeOne(const Text& text, uint32_t* q, uint32_t* n, uint32_t* c)
        {
            *c = text.At(*q);
            // Neither the position nor the count moves at the end, so calling again there is
            // harmless.
            if (*c == END)
                return;
            // The pair moves the position by two but the count by one. For "ab\r\n" the count ends
            // at 3 and the position at 4; taking off the one break character leaves the two
            // letters.
            if (text.IsCrLf(*q))
            {
                *c = CP_LF;
                *q += 2;
            }
            else
                *q += 1;
            *n += 1;
        }

        // Matches only a sprite tag that starts exactly at this index. The result points into
        // m_Tags and holds only while that array is not changed.
        const TextTag* FindSpriteTag(const TextLayout* layout, uint32_t source_index)
        {
            uint64_t sprite = SpriteKindHash();
            for (const TextTag& tag : layout->m_Tags)
                if (tag.m_Kind == sprite && tag.m_FirstCodePoint == source_index)
                    return &tag;
            return 0;
        }

        // Without a font, letters keep zero size and do not move the pen, but inline objects still
        // take their size from their tags.
        void PlaceGlyphs(TextLayout* layout, Font* font, const uint32_t* code_points, const LayoutSettings* settings)
        {
            float s = font ? GetScaleFromSize(font, settings->m_Size) : 0.0f;
            float tracking = 0.0f;
            if (font)
            {
                // Tracking is a share of the line height, read at scale 1 and then scaled. An
                // ascent of 800 and a descent of 200 with s = 0.02 and a setting of 0.1 add 1000 *
                // 0.02 * 0.1 = 2 after each glyph. The sum is made in double, so two large
                // integers cannot overflow.
                double line = (double)ClampToInt(GetAscent(font, 1.0f)) + (double)ClampToInt(fabsf(GetDescent(font, 1.0f)));
                tracking = (float)line * s * settings->m_Tracking;
            }
            GlyphOptions options;
            memset(&options, 0, sizeof(options));
            // Metrics are asked for at scale 1 and multiplied by s below.
            options.m_Scale = 1.0f;
            options.m_Spread = 3.0f;
            options.m_EdgeValue = 190;
            bool has_tags = !layout->m_Tags.Empty();

            float pen = 0.0f;
            for (uint32_t i = 0; i < layout->m_Glyphs.Size(); ++i)
            {
                uint32_t c = code_points[i];
                LayoutGlyph& g = layout->m_Glyphs[i];
                memset(&g, 0, sizeof(g));
                g.m_Font = font;
                g.m_X = pen;
                g.m_Scale = 1.0f;
                g.m_CodePoint = c;
                g.m_SourceIndex = i;
                g.m_Run = LAYOUT_NO_RUN;
                // The object character becomes an inline object only where a sprite tag starts;
                // elsewhere it is looked up in the font like any other character.
                const TextTag* sprite = c == CP_OBJECT && has_tags ? FindSpriteTag(layout, i) : 0;
                if (sprite)
                {
                    g.m_Width = sprite->m_Width;
                    g.m_Height = sprite->m_Height;
                    g.m_Advance = sprite->m_Width;
                    g.m_Flags = LAYOUT_GLYPH_INLINE_OBJECT;
                    pen += tracking + g.m_Width;
                    continue;
                }
                if (!font)
                    continue;
                Glyph glyph;
                memset(&glyph, 0, sizeof(glyph));
                // A nonzero result means failure, and the replacement character is tried next. If
                // that fails too, the glyph keeps zero metrics and the pen stays where it is,
                // without even the tracking.
                if (GetGlyph(font, c, &options, &glyph) != 0 && GetGlyph(font, CP_REPLACEMENT, &options, &glyph) != 0)
                    continue;
                g.m_Width = glyph.m_Width * s;
                g.m_Height = glyph.m_Height * s;
                g.m_Advance = glyph.m_Advance * s;
                g.m_LeftBearing = glyph.m_LeftBearing * s;
                g.m_GlyphIndex = (uint16_t)glyph.m_GlyphIndex;
                // A replaced letter takes on the code point the font returned. Whitespace keeps
                // its own, because MeasureLine looks for spaces by code point, even where the font
                // had to substitute another glyph.
                if (!IsWhitespace(c))
                    g.m_CodePoint = glyph.m_Codepoint;
                // Only the metrics are used here, so a bitmap that came with them is given back at
                // once.
                if (glyph.m_Bitmap)
                    FreeGlyph(font, &glyph);
                pen += tracking + g.m_Advance;
            }
        }

        // Glyphs take their runs' styles; sized styles scale their glyphs
        // and push the later ones along.
        void ApplyRunSizes(TextLayout* layout, float settings_size)
        {
            if (layout->m_Runs.Empty())
                return;
            uint32_t r = 0;
            float shift = 0.0f;
            uint32_t run_count = layout->m_Runs.Size();
            for (uint32_t j = 0; j < layout->m_Glyphs.Size(); ++j)
            {
                LayoutGlyph& g = layout->m_Glyphs[j];
                // The run cursor moves only forward, so the runs must be in text order. With runs
                // over 0 to 3 and 6 to 8, glyph 4 has passed the first but not reached the second
                // and keeps LAYOUT_NO_RUN.
                while (r < run_count && j >= (uint64_t)layout->m_Runs[r].m_FirstCodePoint + layout->m_Runs[r].m_CodePointCount)
                    ++r;
                if (r < run_count && j >= layout->m_Runs[r].m_FirstCodePoint)
                {
                    g.m_Run = (uint16_t)r;
                    g.m_Style = layout->m_Runs[r].m_Style;
                }
                // Moves by the growth of the earlier glyphs only; this glyph's own growth is added
                // to the shift at the end.
                g.m_X += shift;
                // Inline objects keep the size given by their tag. The index test also covers a
                // layout with runs but no matching style.
                if ((g.m_Flags & LAYOUT_GLYPH_INLINE_OBJECT) || g.m_Style >= layout->m_Styles.Size())
                    continue;
                const StyleDescription& style = layout->m_Styles[g.m_Style];
                if (!(style.m_Flags & STYLE_FLAG_FONT_SIZE))
                    continue;
                // A style of size 30 in a text of size 20 gives 1.5: an advance of 10 becomes 15
                // and later glyphs move 5 to the right. Tracking is not scaled.
                float k = style.m_FontSize / settings_size;
                float old_advance = g.m_Advance;
                g.m_Scale = k;
                g.m_Width *= k;
                g.m_Height *= k;
                g.m_Advance *= k;
                g.m_LeftBearing *= k;
                shift += g.m_Advance - old_advance;
            }
        }

        // Takes words for as long as the measured width stays within the limit, then stores the
        // last length that fitted. With glyphs 10 wide and a limit of 50, "aa bb cc" first fits 2
        // glyphs, then 5 at width 50; all 8 measure 80, so the line keeps 5 and the next starts at
        // index 6.
        void BreakLines(TextLayout* layout, const Text& text, const LayoutSettings* settings)
        {
            bool line_break = (settings->m_Flags & LAYOUT_FLAG_LINE_BREAK) != 0;
            bool monospace = (settings->m_Flags & LAYOUT_FLAG_MONOSPACE) != 0;
            float padding = (float)settings->m_MonospacePadding;
            float limit = line_break ? settings->m_Width : NO_LIMIT;
            float widest = 0.0f;
            uint32_t s = 0;
            for (;;)
            {
                // s is the line's first glyph, q the scan position and n the characters taken so
                // far. p, b and bw remember the last fit: where to go on, its glyph count and its
                // width.
                uint32_t n = 0, b = 0, p = s, q = s, c = END;
                float bw = 0.0f, w = 0.0f;
                bool over = false;
                for (;;)
                {
                    // Up to the next break opportunity, forced break or end.
                    for (;;)
                    {
                        // Asked before TakeOne, which moves q past the character.
                        bool is_break = text.IsBreak(q);
                        TakeOne(text, &q, &n, &c);
                        if (c == END || is_break)
                            break;
                    }
                    if (n > 0)
                    {
                        // n includes the break character that ended the scan, which does not
                        // belong to the measured glyphs. At the end of the text there is none to
                        // take off.
                        uint32_t m = c != END ? n - 1 : n;
                        w = MeasureLine(layout, s, m, line_break, monospace, padding);
                        over = fabsf(w) > limit;
                        // The new word does not fit but an earlier part did, so the scan goes back
                        // to p. c is read again there: the scan may have reached END, and keeping
                        // that would end the loop with the leftover word still to be placed.
                        if (over && b != 0)
                        {
                            q = p;
                            c = text.At(p);
                            break;
                        }
                        if (!over)
                        {
                            p = q;
                            bw = w;
                            b = m;
                            // Passes the extra spaces and takes one character more. If that is a
                            // line feed, the line ends with the length already stored, so in "ab
                            // \ncd" the first line has two glyphs and no line is made for the
                            // space.
                            if (c != CP_LF && line_break)
                            {
                                while (text.At(q) == CP_SPACE || text.At(q) == CP_ZWSP)
                                {
                                    ++q;
                                    ++n;
                                }
                                TakeOne(text, &q, &n, &c);
                            }
                        }
                    }
                    if (over || c == END || c == CP_LF)
                        break;
                }
                if (over && b == 0)
                {
                    // A word wider than the limit is a line of its own.
                    b = c != END ? n - 1 : n;
                    bw = w;
                }
                // Nothing is left, so no line is added: an empty text has none, and a final line
                // feed does not open another. An empty line between two line feeds is still
                // stored, because c is then a line feed.
                if (c == END && b == 0)
                    break;
                TextLine line;
                memset(&line, 0, sizeof(line));
                line.m_Width = bw;
                // Fits in 16 bits because BuildTextLayout cuts the text to MAX_LAYOUT_CODE_POINTS.
                line.m_FirstGlyph = (uint16_t)s;
                line.m_GlyphCount = (uint16_t)b;
                PushStepped(layout->m_Lines, line, 8);
                widest = bw >= 0.0f ? fmaxf(widest, bw) : fminf(widest, bw);
                s = q;
                if (c == END)
                    break;
            }
            layout->m_Width = widest;
        }

        // Splits at line feeds, which the lengths leave out: "ab\ncd" gives start 0 with length 2
        // and start 3 with length 2. The loop runs one step past the text to close the last
        // paragraph.
        void BuildParagraphs(TextLayout* layout, const uint32_t* code_points, uint32_t count)
        {
            uint32_t start = 0;
            for (uint32_t i = 0; i <= count; ++i)
            {
                if (i < count && code_points[i] != CP_LF)
                    continue;
                // A text that ends in a line feed gets no empty paragraph after it, just as
                // BreakLines adds no line there.
                if (i == count && start == count)
                    break;
                TextParagraph paragraph;
                memset(&paragraph, 0, sizeof(paragraph));
                paragraph.m_FirstSourceIndex = start;
                paragraph.m_Length = i - start;
                layout->m_Paragraphs.Push(paragraph);
                start = i + 1;
            }
            uint32_t current = 0;
            uint32_t paragraph_count = layout->m_Paragraphs.Size();
            for (uint32_t l = 0; l < layout->m_Lines.Size() && paragraph_count; ++l)
            {
                TextLine& line = layout->m_Lines[l];
                // Goes to the last paragraph that starts at or before the line. A glyph's index is
                // also its source index, so the two can be compared, and as the lines are in text
                // order, current need not go back.
                while (current + 1 < paragraph_count && layout->m_Paragraphs[current + 1].m_FirstSourceIndex <= line.m_FirstGlyph)
                    ++current;
                TextParagraph& paragraph = layout->m_Paragraphs[current];
                line.m_Paragraph = (uint16_t)current;
                if (paragraph.m_LineCount == 0)
                    paragraph.m_FirstLine = (uint16_t)l;
                ++paragraph.m_LineCount;
            }
        }

        // Works downwards from the top to find each baseline, then turns them round. Two lines
        // with ascent 16 and descent 4 at a leading of 1.5 first give baselines 16 and 46 and a
        // height of 50, and end as 34 and 4.
        void ComputeLineMetrics(TextLayout* layout, Font* font, const LayoutSettings* settings)
        {
            float s = font ? GetScaleFromSize(font, settings->m_Size) : 0.0f;
            float default_ascent = font ? GetAscent(font, s) : 0.0f;
            float default_descent = font ? fabsf(GetDescent(font, s)) : 0.0f;
            float leading = settings->m_Leading;
            float y = 0.0f;
            float last = 0.0f;
            // The last font and scale are remembered with their metrics, so a stretch of equal
            // glyphs asks the font only once.
            Font* metrics_font = 0;
            float metrics_scale = 0.0f, glyph_ascent = 0.0f, glyph_descent = 0.0f;
            for (TextLine& line : layout->m_Lines)
            {
                float a = 0.0f, d = 0.0f;
                for (uint32_t i = 0; i < line.m_GlyphCount; ++i)
                {
                    const LayoutGlyph& g = layout->m_Glyphs[line.m_FirstGlyph + i];
                    if (g.m_Flags & LAYOUT_GLYPH_INLINE_OBJECT)
                    {
                        // An inline object stands a fifth of its height below the baseline: a
                        // height of 50 asks for 40 above it and 10 below.
                        a = fmaxf(a, 0.8f * g.m_Height);
                        d = fmaxf(d, 0.2f * g.m_Height);
                        continue;
                    }
                    if (!g.m_Font)
                        continue;
                    if (g.m_Font != metrics_font || g.m_Scale != metrics_scale)
                    {
                        metrics_font = g.m_Font;
                        metrics_scale = g.m_Scale;
                        float scale = GetScaleFromSize(g.m_Font, settings->m_Size) * g.m_Scale;
                        glyph_ascent = GetAscent(g.m_Font, scale);
                        glyph_descent = fabsf(GetDescent(g.m_Font, scale));
                    }
                    a = fmaxf(a, glyph_ascent);
                    d = fmaxf(d, glyph_descent);
                }
                // A line that is empty or has nothing to measure takes the default font's height,
                // so blank lines keep their room.
                if (line.m_GlyphCount == 0 || (a == 0.0f && d == 0.0f))
                {
                    a = default_ascent;
                    d = default_descent;
                }
                line.m_Baseline = y + a;
                y += (a + d) * leading;
                last = a + d;
            }
            // The leading adds space between lines only, so the share added below the last one is
            // taken off: 0.5 * 20 = 10 in the example above.
            if (!layout->m_Lines.Empty())
                y -= (leading - 1.0f) * last;
            layout->m_Height = y;
            for (TextLine& line : layout->m_Lines)
                line.m_Baseline = y - line.m_Baseline;
        }
    }

    // Width of count glyphs from first on, measured from the first glyph's position, so it does
    // not matter where they lie in the unbroken text.
    float MeasureLine(const TextLayout* layout, uint32_t first, uint32_t count, bool line_break, bool monospace, float padding)
    {
        if (count == 0)
            return 0.0f;
        const LayoutGlyph* glyphs = layout->m_Glyphs.Begin() + first;
        // When lines are broken, one space at the end does not count, so it cannot push a line
        // over the limit.
        if (line_break && glyphs[count - 1].m_CodePoint == CP_SPACE)
        {
            if (count == 1)
                return 0.0f;
            --count;
        }
        const LayoutGlyph& last = glyphs[count - 1];
        // Monospace lines count the full advance of the last glyph plus the padding, whatever the
        // glyph's drawn width.
        if (monospace)
            return (last.m_X - glyphs[0].m_X) + last.m_Advance + padding;
        float spaces = 0.0f;
        // Measures to the drawn edge of the last glyph that is not a space and adds the advances
        // of the spaces behind it. A glyph at 10 with width 8 and bearing 1, followed by two
        // spaces of 5, gives 8 + 1 + 10 + 10 = 29.
        for (uint32_t i = count; i-- > 0;)
        {
            const LayoutGlyph& g = glyphs[i];
            if (g.m_CodePoint == CP_SPACE)
            {
                spaces += g.m_Advance;
                continue;
            }
            return g.m_Width + g.m_LeftBearing + (g.m_X - glyphs[0].m_X) + spaces;
        }
        // Reached only when all the glyphs are spaces.
        return (last.m_X - glyphs[0].m_X) + last.m_Advance;
    }

    // Uses the collection's first font for all glyphs. An empty collection leaves the font null,
    // which the steps below accept.
    void BuildGlyphsAndLines(TextLayout* layout, const uint32_t* code_points, uint32_t count, const LayoutSettings* settings)
    {
        Font* font = GetFontCount(layout->m_FontCollection) ? GetFont(layout->m_FontCollection, 0) : 0;
        PlaceGlyphs(layout, font, code_points, settings);
        ApplyRunSizes(layout, settings->m_Size);
        Text text = {code_points, count};
        BreakLines(layout, text, settings);
        BuildParagraphs(layout, code_points, count);
        ComputeLineMetrics(layout, font, settings);
    }
}
