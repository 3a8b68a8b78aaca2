// Underlines and strike-throughs of a text layout. Spans per line, run and
// kind are made once; the decorations (split where the pattern changes) and
// their per-glyph segments are made again after every application of
// styles, since tag styles add and change decorations.
#include "text_layout_private.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>

namespace qeFont
{
    namespace
    {
        // Reads the pattern through the glyph's current run, so a changed run shows up on the next
        // call. A run that lacks the flag for this kind gives NONE even if its pattern field holds
        // a value.
        uint8_t GetGlyphDecorationPattern(const TextLayout* layout, uint32_t glyph, uint32_t kind)
        {
            uint16_t run = layout->m_Glyphs[glyph].m_Run;
            if (!IsValidRun(layout, run))
                return DECORATION_PATTERN_NONE;
            const TextRun& r = layout->m_Runs[run];
            uint8_t bit = kind == DECORATION_KIND_UNDERLINE ? DECORATION_UNDERLINE : DECORATION_STRIKE;
            if (!(r.m_Decorations & bit))
                return DECORATION_PATTERN_NONE;
            return kind == DECORATION_KIND_UNDERLINE ? r.m_UnderlinePattern : r.m_StrikePattern;
        }

        // Takes both ends of each glyph, since a negative advance puts the end to the left of m_X.
        // With a count of zero the result is the inverted pair INFINITY, -INFINITY.
        void Extent(const TextLayout* layout, uint32_t first, uint32_t count, float* out_min, float* out_max)
        {
            float lo = INFINITY, hi = -INFINITY;
            for (uint32_t i = first; i < first + count; ++i)
            {
                const LayoutGlyph& g = layout->m_Glyphs[i];
                lo = fminf(lo, fminf(g.m_X, g.m_X + g.m_Advance));
                hi = fmaxf(hi, fmaxf(g.m_X, g.m_X + g.m_Advance));
            }
            *out_min = lo;
            *out_max = hi;
        }

        // Orders by left edge, then wider first. The glyph index settles what is left, which makes
        // the result of qsort repeatable although qsort is not stable.
        bool SegmentBefore(const DecorationSegment& a, const DecorationSegment& b)
        {
            if (a.m_X != b.m_X)
                return a.m_X < b.m_X;
            if (a.m_Width != b.m_Width)
                return a.m_Width > b.m_Width;
            return a.m_GlyphIndex < b.m_GlyphIndex;
        }

        int CompareSegments(const void* a, const void* b)
        {
            const DecorationSegment& x = *(const DecorationSegment*)a;
            const DecorationSegment& y = *(const DecorationSegment*)b;
            return SegmentBefore(x, y) ? -1 : SegmentBefore(y, x) ? 1 : 0;
        }

        // Lays the non-empty segments end to end over the decoration, each
        // reaching halfway into the gap to the next.
        void CloseGaps(DecorationSegment* segments, uint32_t count, const TextDecoration& decoration)
        {
            float right = decoration.m_X + decoration.m_Width;
            bool all_empty = true;
            for (uint32_t i = 0; i < count; ++i)
                all_empty &= segments[i].m_Width == 0.0f;
            // With nothing to stretch, the first segment takes the whole decoration and the others
            // stay empty, so the line is still covered.
            if (all_empty)
            {
                segments[0].m_X = decoration.m_X;
                segments[0].m_Width = decoration.m_Width;
                return;
            }
            float cursor = decoration.m_X;
            for (uint32_t i = 0; i < count; ++i)
            {
                DecorationSegment& s = segments[i];
                // Empty segments keep their place in the array with zero width, because the number
                // of segments must stay equal to the glyph count.
                if (s.m_Width == 0.0f)
                    continue;
                uint32_t next = i + 1;
                while (next < count && segments[next].m_Width == 0.0f)
                    ++next;
                // The last non-empty segment runs to the decoration's right edge, so no rest is
                // left over.
                float end = right;
                if (next < count)
                {
                    // Segments 0 to 10 and 14 to 20 meet at 12; overlapping ones, 0 to 10 and 8 to
                    // 20, meet at 9. The next segment still has its measured position here, since
                    // the loop only rewrites the one it is at.
                    end = ((s.m_X + s.m_Width) + segments[next].m_X) * 0.5f;
                    // The midpoint can fall behind the cursor when a wide segment covers later
                    // ones. For 0 to 30, 5 to 6 and 7 to 8 the first cut is 17.5 and the second
                    // 6.5; the clamp raises the second to 17.5, giving width zero instead of a
                    // negative one.
                    end = fmaxf(fminf(end, right), cursor);
                }
                s.m_X = cursor;
                s.m_Width = end - cursor;
                cursor = end;
            }
        }
    }

    // Makes one span for each line, run and kind that overlap. It appends without emptying the
    // array, so a second call on the same layout would add the spans again.
    void BuildDecorationSpans(TextLayout* layout, const LayoutSettings* settings)
    {
        float padding = (float)settings->m_MonospacePadding;
        for (uint32_t l = 0; l < layout->m_Lines.Size(); ++l)
        {
            const TextLine& line = layout->m_Lines[l];
            for (const TextRun& run : layout->m_Runs)
            {
                uint32_t kinds = run.m_Decorations;
                // Styles applied later may switch on either kind inside a tag, so both get a span
                // now. BuildDecorations makes nothing from a span whose glyphs have no pattern.
                if (run.m_InsideTag)
                    kinds |= DECORATION_UNDERLINE | DECORATION_STRIKE;
                if (!kinds)
                    continue;
                // Cuts the run to the line. Code point positions serve directly as glyph indices
                // here, and the ends are summed in 64 bits so they cannot wrap.
                uint64_t first = run.m_FirstCodePoint > line.m_FirstGlyph ? run.m_FirstCodePoint : line.m_FirstGlyph;
                uint64_t run_end = (uint64_t)run.m_FirstCodePoint + run.m_CodePointCount;
                uint64_t line_end = (uint64_t)line.m_FirstGlyph + line.m_GlyphCount;
                uint64_t end = run_end < line_end ? run_end : line_end;
                if (end <= first)
                    continue;
                const LayoutGlyph& f = layout->m_Glyphs[(uint32_t)first];
                const LayoutGlyph& last = layout->m_Glyphs[(uint32_t)end - 1];
                float size = f.m_Scale * settings->m_Size;
                DecorationSpan span;
                memset(&span, 0, sizeof(span));
                // Five percent of the scaled size, but at least 1: size 40 gives 2, while size 12
                // gives 0.6 and is raised to 1. The run's first glyph on the line sets the size
                // for the whole span.
                span.m_Thickness = fmaxf(1.0f, 0.05f * size);
                span.m_Width = last.m_X + last.m_Advance - f.m_X;
                // Only the start is shifted and the width is kept, so the right end moves by the
                // same padding. Spans no wider than the padding stay where they are.
                span.m_X = f.m_X + (span.m_Width > padding ? padding : 0.0f);
                span.m_PatternOrigin = span.m_X;
                span.m_FirstGlyph = (uint32_t)first;
                span.m_GlyphCount = (uint16_t)(end - first);
                span.m_Line = (uint16_t)l;
                if (kinds & DECORATION_UNDERLINE)
                {
                    span.m_YOffset = -0.1f * size;
                    span.m_Pattern = run.m_UnderlinePattern;
                    span.m_Kind = DECORATION_KIND_UNDERLINE;
                    PushStepped(layout->m_DecorationSpans, span, 8);
                }
                // The span is reused for the second kind, so offset, pattern and kind must all be
                // set again; the geometry is shared.
                if (kinds & DECORATION_STRIKE)
                {
                    span.m_YOffset = 0.3f * size;
                    span.m_Pattern = run.m_StrikePattern;
                    span.m_Kind = DECORATION_KIND_STRIKE;
                    PushStepped(layout->m_DecorationSpans, span, 8);
                }
            }
        }
    }

    void BuildDecorations(TextLayout* layout)
    {
        // Starts over from the spans, which are left untouched, so this can run after each
        // application of styles. References to earlier decorations are no longer valid afterwards.
        layout->m_Decorations.SetSize(0);
        for (const DecorationSpan& span : layout->m_DecorationSpans)
        {
            float smin, smax;
            // The extent of the whole span is the base from which parts of it are measured below.
            Extent(layout, span.m_FirstGlyph, span.m_GlyphCount, &smin, &smax);
            float right = span.m_X + span.m_Width;
            uint32_t end = span.m_FirstGlyph + span.m_GlyphCount;
            uint32_t i = span.m_FirstGlyph;
            while (i < end)
            {
                uint8_t pattern = GetGlyphDecorationPattern(layout, i, span.m_Kind);
                if (pattern == DECORATION_PATTERN_NONE)
                {
                    ++i;
                    continue;
                }
                uint32_t group_end = i + 1;
                // Groups by pattern and not by run, so neighbouring glyphs of different runs with
                // the same pattern share one decoration.
                while (group_end < end && GetGlyphDecorationPattern(layout, group_end, span.m_Kind) == pattern)
                    ++group_end;
                TextDecoration d;
                memset(&d, 0, sizeof(d));
                d.m_YOffset = span.m_YOffset;
                d.m_Thickness = span.m_Thickness;
                d.m_Line = span.m_Line;
                d.m_Pattern = pattern;
                d.m_FirstGlyph = i;
                d.m_GlyphCount = (uint16_t)(group_end - i);
                // An unsplit span keeps its own numbers, free of rounding from the calculation
                // below.
                if (i == span.m_FirstGlyph && group_end == end)
                {
                    d.m_X = span.m_X;
                    d.m_Width = span.m_Width;
                    d.m_PatternOrigin = span.m_PatternOrigin;
                }
                else
                {
                    float gmin, gmax;
                    Extent(layout, i, group_end - i, &gmin, &gmax);
                    // Insets the span by the group's distance from each end of the glyph extent,
                    // which carries over the padding shift. With glyphs from 100 to 160, a span
                    // from 104 to 164 and a group from 120 to 140, the part starts at 124 and is
                    // 20 wide.
                    d.m_X = fminf(right, span.m_X + (gmin - smin));
                    d.m_Width = fmaxf(0.0f, right - (smax - gmax) - d.m_X);
                    // Keeps the span's distance between start and pattern origin.
                    // BuildDecorationSpans sets the two equal, so each part's pattern begins at
                    // its own left edge.
                    d.m_PatternOrigin = d.m_X - span.m_X + span.m_PatternOrigin;
                }
                PushStepped(layout->m_Decorations, d, 8);
                i = group_end;
            }
        }
    }

    // Tells whether one piece is not enough: when glyphs differ in style or run, or when the run's
    // gradient has to be handled glyph by glyph.
    bool DecorationNeedsSegments(const TextLayout* layout, const TextDecoration& decoration)
    {
        if (decoration.m_GlyphCount < 2)
            return false;
        const LayoutGlyph* glyphs = layout->m_Glyphs.Begin() + decoration.m_FirstGlyph;
        for (uint32_t i = 1; i < decoration.m_GlyphCount; ++i)
            if (glyphs[i].m_Style != glyphs[0].m_Style || glyphs[i].m_Run != glyphs[0].m_Run)
                return true;
        // All glyphs share one run from here on, so the first one stands for the rest.
        if (!IsValidRun(layout, glyphs[0].m_Run))
            return false;
        const TextRun& run = layout->m_Runs[glyphs[0].m_Run];
        const StyleEffect* gradient = 0;
        for (uint32_t i = 0; i < run.m_EffectCount; ++i)
        {
            uint16_t index = GetRunEffectIndex(layout, run, i);
            if (index == 0xFFFF)
                continue;
            const StyleEffect& e = layout->m_Effects[index];
            // There is no break, so the last gradient with a non-zero code point count wins.
            if (e.m_Type == STYLE_EFFECT_GRADIENT && e.m_CodePointCount != 0)
                gradient = &e;
        }
        if (!gradient)
            return false;
        const GradientEffect& g = gradient->m_Gradient;
        if (g.m_Fit == EFFECT_FIT_GLYPH)
            return true;
        // Only the automatic fit goes on to the alpha test: alpha 1 in colour 2 and 0.5 in colour
        // 3 asks for segments, equal alphas on both edges do not.
        if (g.m_Fit != EFFECT_FIT_AUTO)
            return false;
        // Alpha changing from left to right on either edge (NaN counts as a change).
        return !(g.m_Colors[2][3] == g.m_Colors[3][3]) || !(g.m_Colors[0][3] == g.m_Colors[1][3]);
    }

    // Must follow BuildDecorations, because the offsets are matched to decorations by index.
    // UINT32_MAX marks a decoration drawn as one piece.
    void BuildDecorationGeometry(TextLayout* layout)
    {
        uint32_t decoration_count = layout->m_Decorations.Size();
        layout->m_DecorationGeometryOffsets.SetCapacity(decoration_count);
        layout->m_DecorationGeometryOffsets.SetSize(decoration_count);
        layout->m_DecorationGeometry.SetSize(0);
        for (uint32_t d = 0; d < decoration_count; ++d)
        {
            const TextDecoration& decoration = layout->m_Decorations[d];
            if (!DecorationNeedsSegments(layout, decoration))
            {
                layout->m_DecorationGeometryOffsets[d] = UINT32_MAX;
                continue;
            }
            uint32_t offset = layout->m_DecorationGeometry.Size();
            layout->m_DecorationGeometryOffsets[d] = offset;
            float right = decoration.m_X + decoration.m_Width;
            for (uint32_t i = 0; i < decoration.m_GlyphCount; ++i)
            {
                const LayoutGlyph& g = layout->m_Glyphs[decoration.m_FirstGlyph + i];
                float a = fminf(g.m_X, g.m_X + g.m_Advance);
                float b = fmaxf(g.m_X, g.m_X + g.m_Advance);
                // Clamps the glyph to the decoration. For a decoration from 100 to 140, a glyph
                // from 95 to 150 becomes 100 to 140, and one from 150 to 160 becomes an empty
                // segment at 140.
                float left = fmaxf(decoration.m_X, fminf(right, a));
                float end = fmaxf(left, fminf(right, b));
                DecorationSegment segment = {decoration.m_FirstGlyph + i, left, end - left};
                // Empty segments are stored too, since the lookups below rely on exactly
                // m_GlyphCount entries per divided decoration.
                PushStepped(layout->m_DecorationGeometry, segment, 8);
            }
            // The pointer is taken only after the last push, as growing the array may move its
            // contents.
            DecorationSegment* segments = layout->m_DecorationGeometry.Begin() + offset;
            // Glyph order need not run from left to right, and CloseGaps needs that order.
            // Afterwards a segment's glyph is known only from its m_GlyphIndex, not from its
            // position.
            qsort(segments, decoration.m_GlyphCount, sizeof(DecorationSegment), CompareSegments);
            CloseGaps(segments, decoration.m_GlyphCount, decoration);
        }
    }

    // Finds the index from the address, so the argument must be an element of the layout's own
    // array; a copy fails the assertion.
    static uint32_t DecorationIndex(const TextLayout* layout, const TextDecoration& decoration)
    {
        const TextDecoration* decorations = layout->m_Decorations.Begin();
        QE_ASSERT(&decoration >= decorations && &decoration < decorations + layout->m_Decorations.Size());
        uint32_t decoration_index = (uint32_t)(&decoration - decorations);
        QE_ASSERT(decoration_index < layout->m_DecorationGeometryOffsets.Size());
        return decoration_index;
    }

    bool HasDecorationSegments(const TextLayout* layout, const TextDecoration& decoration)
    {
        return layout->m_DecorationGeometryOffsets[DecorationIndex(layout, decoration)] != UINT32_MAX;
    }

    // Valid only for a decoration with stored segments, so check HasDecorationSegments first. The
    // index counts from left to right, not in glyph order.
    const DecorationSegment* GetDecorationSegment(const TextLayout* layout, const TextDecoration& decoration, uint32_t segment_index)
    {
        uint32_t geometry_offset = layout->m_DecorationGeometryOffsets[DecorationIndex(layout, decoration)];
        QE_ASSERT(segment_index < decoration.m_GlyphCount);
        QE_ASSERT(geometry_offset != UINT32_MAX);
        uint32_t geometry_index = geometry_offset + segment_index;
        QE_ASSERT(geometry_index < layout->m_DecorationGeometry.Size());
        return &layout->m_DecorationGeometry[geometry_index];
    }

    // An undivided decoration counts as 1 although no segment is stored for it; its own position
    // and width describe that piece.
    uint32_t GetDecorationSegmentCount(const TextLayout* layout, const TextDecoration& decoration)
    {
        return HasDecorationSegments(layout, decoration) ? decoration.m_GlyphCount : 1;
    }
}
