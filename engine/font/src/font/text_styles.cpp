// The style table of a text layout: taking over the markup's tables, the
// base style under all text, and the named styles of link and sprite tags.
// Every application starts again from the markup's table sizes, so applying
// twice gives the same tables as applying once.
#include "text_layout_private.h"

#include <math.h>
#include <string.h>

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeFont
{
    namespace
    {
        // The resolved look of one tag. Its effects are the m_EffectCount consecutive entries of
        // the layout's m_Effects that begin at m_EffectStart, so nothing else may be pushed there
        // while one tag's effects are being appended.
        struct TagStyle
        {
            StyleDescription m_Description;
            uint8_t          m_Decorations;
            uint8_t          m_UnderlinePattern;
            uint8_t          m_StrikePattern;
            uint16_t         m_EffectStart;
            uint16_t         m_EffectCount;
        };

        // An all-zero TagStyle counts as empty. ApplyTagStyles relies on this: entries for tags
        // without text stay zeroed and are skipped in its second pass.
        bool IsEmpty(const TagStyle& style)
        {
            return style.m_Description.m_Flags == 0 && style.m_Decorations == 0 && style.m_EffectCount == 0;
        }

        // The flags set by the markup or a tag, leaving out those that came only from the base
        // style. An index outside the table gives 0, meaning nothing was set explicitly.
        uint32_t ExplicitFlags(const TextLayout* layout, uint32_t style)
        {
            return style < layout->m_ExplicitStyleFlags.Size() ? layout->m_ExplicitStyleFlags[style] : 0;
        }

        // Gradients are singled out because an explicit face colour of higher rank removes them
        // from a run's effect list; other effect types are kept.
        bool IsGradient(const TextLayout* layout, uint16_t effect)
        {
            return effect < layout->m_Effects.Size() && layout->m_Effects[effect].m_Type == STYLE_EFFECT_GRADIENT;
        }

        // Copies of a named style's effects over the tag's text.
        uint16_t AppendStyleEffects(TextLayout* layout, uint64_t name, uint32_t first, uint32_t count)
        {
            uint32_t effect_count = 0;
            const StyleEffect* effects = GetStyleEffects(layout->m_FontCollection, name, &effect_count);
            uint16_t appended = 0;
            // The loop stops when the effect table is full, so the returned count can be lower
            // than the style's own. ResolveTagStyle stores the returned count, which keeps its
            // range within the entries really pushed.
            for (uint32_t i = 0; i < effect_count && layout->m_Effects.Size() < LAYOUT_TABLE_LIMIT; ++i)
            {
                StyleEffect effect = effects[i];
                effect.m_FirstCodePoint = first;
                effect.m_CodePointCount = count;
                PushStepped(layout->m_Effects, effect, 8);
                ++appended;
            }
            return appended;
        }

        // Chooses the name under which a tag's style is looked up: a non-zero entry in m_TagValues
        // wins, then the hash of a non-empty "style" attribute, and last the tag's kind.
        uint64_t GetTagStyleKey(const TextLayout* layout, uint32_t tag_index)
        {
            if (layout->m_TagValues[tag_index] != 0)
                return layout->m_TagValues[tag_index];
            const TextTag& tag = layout->m_Tags[tag_index];
            uint32_t pool_size = layout->m_StringPool.Size();
            for (uint32_t i = 0; i < tag.m_AttributeCount; ++i)
            {
                uint32_t index = (uint32_t)tag.m_FirstAttribute + i;
                if (index >= layout->m_TagAttributes.Size())
                    break;
                const TextTagAttribute& a = layout->m_TagAttributes[index];
                // The sum is taken in 64 bits so that a large offset cannot wrap round and pass
                // the pool check. The length test comes first, so memcmp reads exactly five bytes
                // inside the pool.
                if (a.m_NameLength != 5 || (uint64_t)a.m_NameOffset + 5 > pool_size ||
                    memcmp(layout->m_StringPool.Begin() + a.m_NameOffset, "style", 5) != 0)
                    continue;
                // An empty or out-of-range value ends the search instead of moving on to another
                // "style" attribute, and the tag falls back to its kind.
                if (a.m_ValueLength == 0 || (uint64_t)a.m_ValueOffset + a.m_ValueLength > pool_size)
                    break;
                return qeHashBuffer64(layout->m_StringPool.Begin() + a.m_ValueOffset, a.m_ValueLength);
            }
            return tag.m_Kind;
        }

        TagStyle ResolveTagStyle(TextLayout* layout, uint32_t tag_index)
        {
            TagStyle style;
            memset(&style, 0, sizeof(style));
            // Taken before the append below, so it is the index of the first effect pushed for
            // this tag. With 4 effects in the table and 2 appended, the tag owns entries 4 and 5.
            style.m_EffectStart = (uint16_t)layout->m_Effects.Size();
            uint64_t key = GetTagStyleKey(layout, tag_index);
            const TextTag& tag = layout->m_Tags[tag_index];
            style.m_EffectCount = AppendStyleEffects(layout, key, tag.m_FirstCodePoint, tag.m_CodePointCount);
            // Merging into a zeroed description copies just the flagged fields. A name without a
            // style leaves the flags at 0, though the tag can still gain effects or decorations.
            if (const StyleDescription* description = GetStyle(layout->m_FontCollection, key))
                MergeStyleDescription(&style.m_Description, description);
            if (const StyleDecoration* decoration = GetStyleDecoration(layout->m_FontCollection, key))
            {
                style.m_Decorations = decoration->m_Flags;
                style.m_UnderlinePattern = decoration->m_UnderlinePattern;
                style.m_StrikePattern = decoration->m_StrikePattern;
            }
            return style;
        }

        // Puts the base style beneath the markup in three steps: decorations are changed in the
        // markup runs themselves, merged styles are found or appended, and base effects go into
        // appended copies of the runs. Glyphs are then moved to the new indices. It expects glyphs
        // to hold markup indices on entry, as they do on the first application or after a reset.
        void ApplyBaseStyle(TextLayout* layout)
        {
            FontCollection* collection = layout->m_FontCollection;
            const StyleDescription* base = layout->m_BaseStyle ? GetStyle(collection, layout->m_BaseStyle) : 0;
            if (!base)
                return;
            const StyleDecoration* decoration = GetStyleDecoration(collection, layout->m_BaseStyle);
            uint32_t markup_runs = layout->m_MarkupRunCount;
            for (uint32_t i = 0; i < markup_runs; ++i)
            {
                TextRun& run = layout->m_Runs[i];
                // Starts again from the markup's flags, since m_Decorations may still hold those
                // of an earlier application; truncating the run table does not undo a change made
                // inside an entry.
                run.m_Decorations = run.m_MarkupDecorations;
                if (!decoration)
                    continue;
                run.m_Decorations |= decoration->m_Flags;
                // The markup's own line keeps its pattern; the base pattern is used just where the
                // markup asked for no underline. Strike follows the same rule.
                if (!(run.m_MarkupDecorations & DECORATION_UNDERLINE))
                    run.m_UnderlinePattern = decoration->m_UnderlinePattern;
                if (!(run.m_MarkupDecorations & DECORATION_STRIKE))
                    run.m_StrikePattern = decoration->m_StrikePattern;
            }

            uint32_t markup_styles = layout->m_MarkupStyleCount;
            qeArray<uint16_t> remap;
            remap.SetCapacity(markup_styles);
            for (uint32_t i = 0; i < markup_styles; ++i)
            {
                // Both descriptions are local copies because FindOrAddStyle can grow m_Styles and
                // move its entries. The markup is merged second, so its flagged fields win over
                // the base.
                StyleDescription merged = *base;
                StyleDescription own = layout->m_Styles[i];
                MergeStyleDescription(&merged, &own);
                // The explicit flags stay those of the markup alone. If the base sets an outline
                // width and the markup a face colour, the merged style carries both flags but the
                // explicit entry only the face colour.
                uint16_t index = FindOrAddStyle(layout, &merged, layout->m_ExplicitStyleFlags[i]);
                // With the table full, the style maps to itself, so its glyphs go without the base
                // style but keep a valid index.
                remap.Push(index == LAYOUT_NO_STYLE ? (uint16_t)i : index);
            }
            // Each glyph is looked up once, after the whole map is built. A merged style may equal
            // another markup style: with remap[0] = 1 and remap[1] = 4, replacing one style at a
            // time would carry glyphs of style 0 on to 4.
            for (LayoutGlyph& g : layout->m_Glyphs)
                if (g.m_Style < markup_styles)
                    g.m_Style = remap[g.m_Style];

            uint32_t n = 0;
            const StyleEffect* effects = GetStyleEffects(collection, layout->m_BaseStyle, &n);
            if (n == 0)
                return;
            // Upper bound for the index table: its present size plus, for each run, the base
            // effects and the run's own. With 1 index in use, 2 base effects and two runs owning 1
            // and 0 effects, that is 1 + 3 + 2 = 6. Skipped gradients only lower it.
            uint64_t needed = layout->m_EffectIndices.Size();
            uint32_t source_end = 0;
            for (uint32_t i = 0; i < markup_runs; ++i)
            {
                const TextRun& run = layout->m_Runs[i];
                needed += n + run.m_EffectCount;
                uint64_t end = (uint64_t)run.m_FirstCodePoint + run.m_CodePointCount;
                source_end = end > source_end ? (uint32_t)(end < UINT32_MAX ? end : UINT32_MAX) : source_end;
            }
            // Checked before the first push, so either all markup runs receive the base effects or
            // none do. The merged styles and decorations above stay in force even when this gives
            // up.
            if ((uint64_t)layout->m_Effects.Size() + n > LAYOUT_TABLE_LIMIT ||
                (uint64_t)layout->m_Runs.Size() + markup_runs > LAYOUT_TABLE_LIMIT || needed > LAYOUT_TABLE_LIMIT)
            {
                qeLogWarning("Base font style effects exceed the text layout limit");
                return;
            }
            uint16_t first_effect = (uint16_t)layout->m_Effects.Size();
            for (uint32_t i = 0; i < n; ++i)
            {
                // One copy of each base effect is shared by all runs, so it spans from code point
                // 0 to the furthest run end rather than a single run.
                StyleEffect effect = effects[i];
                effect.m_FirstCodePoint = 0;
                effect.m_CodePointCount = source_end;
                PushStepped(layout->m_Effects, effect, 8);
            }
            // The copies keep the order of the markup runs, so run i becomes run_base + i: with 3
            // markup runs, glyphs of run 1 move to run 4. The originals remain for a reset and for
            // MakeTagRun, which reads their effect counts.
            uint32_t run_base = layout->m_Runs.Size();
            for (uint32_t i = 0; i < markup_runs; ++i)
            {
                TextRun run = layout->m_Runs[i];
                // A face colour set by the markup outranks a base gradient, which is then left out
                // of this run's list.
                bool own_color = (ExplicitFlags(layout, run.m_Style) & STYLE_FLAG_FACE_COLOR) != 0;
                run.m_FirstEffect = (uint16_t)layout->m_EffectIndices.Size();
                uint16_t count = 0;
                for (uint32_t e = 0; e < n; ++e)
                {
                    if (own_color && effects[e].m_Type == STYLE_EFFECT_GRADIENT)
                        continue;
                    PushStepped(layout->m_EffectIndices, (uint16_t)(first_effect + e), 16);
                    ++count;
                }
                // The copy's m_FirstEffect already points at the new list, so the markup's list is
                // read from the original entry. This reference must not be used after the push to
                // m_Runs below, which can move the table.
                const TextRun& own = layout->m_Runs[i];
                for (uint32_t e = 0; e < own.m_EffectCount; ++e)
                    PushStepped(layout->m_EffectIndices, layout->m_EffectIndices[own.m_FirstEffect + e], 16);
                run.m_EffectCount = (uint16_t)(count + own.m_EffectCount);
                PushStepped(layout->m_Runs, run, 8);
            }
            for (LayoutGlyph& g : layout->m_Glyphs)
                if (g.m_Run < markup_runs)
                    g.m_Run = (uint16_t)(g.m_Run + run_base);
        }

        // A new run for a glyph under a tag style: the base part of its
        // effect list, then the tag's, then the markup's own.
        uint16_t MakeTagRun(TextLayout* layout, const LayoutGlyph& g, const TagStyle& tag)
        {
            // Copied by value because a run is pushed to the same table further down. The caller
            // has already checked that g.m_Run is valid.
            const TextRun current = layout->m_Runs[g.m_Run];
            // ApplyBaseStyle places the markup's effects at the end of a list, so the markup run's
            // count tells where they begin. A current list of 3 with 1 markup effect has a base
            // part of 2. If no base effects were added, the base part is 0.
            uint32_t own = IsValidRun(layout, g.m_MarkupRun) ? layout->m_Runs[g.m_MarkupRun].m_EffectCount : 0;
            own = own < current.m_EffectCount ? own : current.m_EffectCount;
            uint32_t base_part = current.m_EffectCount - own;
            bool tag_color = (tag.m_Description.m_Flags & STYLE_FLAG_FACE_COLOR) != 0;
            // A tag that brings only a style needs a new run just when its face colour has to
            // remove a base gradient. Otherwise the glyph can keep its run.
            if (tag.m_EffectCount == 0 && tag.m_Decorations == 0)
            {
                bool base_gradient = false;
                for (uint32_t e = 0; e < base_part; ++e)
                    base_gradient |= IsGradient(layout, layout->m_EffectIndices[current.m_FirstEffect + e]);
                if (!base_gradient)
                    return LAYOUT_NO_RUN;
            }
            if (layout->m_Runs.Size() >= LAYOUT_TABLE_LIMIT ||
                (uint64_t)layout->m_EffectIndices.Size() + current.m_EffectCount + tag.m_EffectCount > LAYOUT_TABLE_LIMIT)
                return LAYOUT_NO_RUN;
            bool own_color = (ExplicitFlags(layout, g.m_MarkupStyle) & STYLE_FLAG_FACE_COLOR) != 0;
            TextRun run = current;
            run.m_FirstEffect = (uint16_t)layout->m_EffectIndices.Size();
            for (uint32_t e = 0; e < base_part; ++e)
            {
                uint16_t effect = layout->m_EffectIndices[current.m_FirstEffect + e];
                // Rank decides which gradients survive: a tag's colour drops base gradients, the
                // markup's colour drops tag gradients in the next loop, and the markup's own
                // effects are copied unfiltered.
                if (!(tag_color && IsGradient(layout, effect)))
                    PushStepped(layout->m_EffectIndices, effect, 16);
            }
            for (uint32_t e = 0; e < tag.m_EffectCount; ++e)
            {
                uint16_t effect = (uint16_t)(tag.m_EffectStart + e);
                if (!(own_color && IsGradient(layout, effect)))
                    PushStepped(layout->m_EffectIndices, effect, 16);
            }
            for (uint32_t e = base_part; e < current.m_EffectCount; ++e)
                PushStepped(layout->m_EffectIndices, layout->m_EffectIndices[current.m_FirstEffect + e], 16);
            // Counted from the table's growth, as the loops above may have skipped gradients.
            run.m_EffectCount = (uint16_t)(layout->m_EffectIndices.Size() - run.m_FirstEffect);
            // The tag's pattern replaces one from the base style but not one belonging to an
            // underline the markup asked for.
            if ((tag.m_Decorations & DECORATION_UNDERLINE) && !(current.m_MarkupDecorations & DECORATION_UNDERLINE))
                run.m_UnderlinePattern = tag.m_UnderlinePattern;
            if ((tag.m_Decorations & DECORATION_STRIKE) && !(current.m_MarkupDecorations & DECORATION_STRIKE))
                run.m_StrikePattern = tag.m_StrikePattern;
            run.m_Decorations |= tag.m_Decorations;
            PushStepped(layout->m_Runs, run, 8);
            return (uint16_t)(layout->m_Runs.Size() - 1);
        }

        // Works in three passes: resolve each tag's style, note for each code point which tag
        // applies, then restyle the glyphs through that map. It must follow ApplyBaseStyle, whose
        // merged styles and run copies it builds on.
        void ApplyTagStyles(TextLayout* layout)
        {
            uint32_t tag_count = layout->m_Tags.Size();
            if (tag_count == 0)
                return;
            qeArray<TagStyle> styles;
            styles.SetCapacity(tag_count);
            styles.SetSize(tag_count);
            bool any = false;
            uint64_t end = 0;
            for (uint32_t t = 0; t < tag_count; ++t)
            {
                const TextTag& tag = layout->m_Tags[t];
                memset(&styles[t], 0, sizeof(TagStyle));
                if (tag.m_CodePointCount == 0)
                    continue;
                styles[t] = ResolveTagStyle(layout, t);
                if (IsEmpty(styles[t]))
                    continue;
                any = true;
                // 64-bit sums keep the end of a tag from wrapping when its start and count are
                // large.
                uint64_t tag_end = (uint64_t)tag.m_FirstCodePoint + tag.m_CodePointCount;
                end = tag_end > end ? tag_end : end;
            }
            if (!any)
                return;
            // Only glyph source indices are looked up.
            uint32_t map_size = (uint32_t)(end < layout->m_Glyphs.Size() ? end : layout->m_Glyphs.Size());
            qeArray<uint16_t> map;
            map.SetCapacity(map_size);
            map.SetSize(map_size);
            // 0xFFFF marks a code point that no styled tag covers.
            for (uint32_t i = 0; i < map_size; ++i)
                map[i] = 0xFFFF;
            for (uint32_t t = 0; t < tag_count; ++t)
            {
                const TextTag& tag = layout->m_Tags[t];
                if (tag.m_CodePointCount == 0 || IsEmpty(styles[t]))
                    continue;
                uint64_t tag_end = (uint64_t)tag.m_FirstCodePoint + tag.m_CodePointCount;
                // Later tags overwrite earlier ones, so overlapping tags do not combine. If tag 0
                // covers code points 0 to 9 and tag 1 covers 3 and 4, those two take tag 1's style
                // alone.
                for (uint64_t i = tag.m_FirstCodePoint; i < tag_end && i < map_size; ++i)
                    map[(uint32_t)i] = (uint16_t)t;
            }

            uint16_t last_source_run = LAYOUT_NO_RUN, last_tag = 0xFFFF, last_new_run = LAYOUT_NO_RUN;
            for (LayoutGlyph& g : layout->m_Glyphs)
            {
                if (g.m_SourceIndex >= map_size || map[g.m_SourceIndex] == 0xFFFF)
                    continue;
                uint16_t t = map[g.m_SourceIndex];
                const TagStyle& tag = styles[t];
                if (g.m_Style < layout->m_Styles.Size())
                {
                    // The glyph's style already holds base and markup. The tag goes on top, then
                    // the markup once more, so that markup fields win: with a red tag and blue
                    // markup text the colour goes blue, red, blue, while text without its own
                    // colour stays red.
                    StyleDescription merged = layout->m_Styles[g.m_Style];
                    MergeStyleDescription(&merged, &tag.m_Description);
                    if (g.m_MarkupStyle < layout->m_Styles.Size())
                    {
                        StyleDescription markup = layout->m_Styles[g.m_MarkupStyle];
                        MergeStyleDescription(&merged, &markup);
                    }
                    uint32_t flags = ExplicitFlags(layout, g.m_MarkupStyle) | tag.m_Description.m_Flags;
                    uint16_t index = FindOrAddStyle(layout, &merged, flags);
                    if (index != LAYOUT_NO_STYLE)
                        g.m_Style = index;
                }
                bool sets_color = (tag.m_Description.m_Flags & STYLE_FLAG_FACE_COLOR) != 0;
                if (!(tag.m_EffectCount || tag.m_Decorations || sets_color) || !IsValidRun(layout, g.m_Run))
                    continue;
                // Neighbouring glyphs with the same earlier run and tag share one new run. If the
                // first glyph of run 2 under tag 0 received run 5, the next such glyph takes 5
                // too, which saves table space.
                if (last_new_run != LAYOUT_NO_RUN && g.m_Run == last_source_run && t == last_tag)
                {
                    g.m_Run = last_new_run;
                    continue;
                }
                uint16_t run = MakeTagRun(layout, g, tag);
                if (run == LAYOUT_NO_RUN)
                    continue;
                // Must be stored before g.m_Run is replaced, because the next glyph is compared by
                // its earlier run.
                last_source_run = g.m_Run;
                last_tag = t;
                last_new_run = run;
                g.m_Run = run;
            }
        }
    }

    // Copies the fields flagged in source over target and adds their flags; unflagged fields of
    // target stay as they were. Callers build precedence by merging the weakest description first.
    void MergeStyleDescription(StyleDescription* target, const StyleDescription* source)
    {
        uint32_t f = source->m_Flags;
        if (f & STYLE_FLAG_FACE_COLOR)
            memcpy(target->m_FaceColor, source->m_FaceColor, sizeof(target->m_FaceColor));
        if (f & STYLE_FLAG_FONT_SIZE)
        {
            // Value and unit travel together, since the number means something different under
            // each unit.
            target->m_FontSize = source->m_FontSize;
            target->m_FontSizeUnit = source->m_FontSizeUnit;
        }
        // A later colour overrides an earlier separate alpha.
        if (f & STYLE_FLAG_OUTLINE_COLOR)
        {
            // If source also carries a separate alpha, it is copied further down and its flag is
            // set again by the last line, so only an alpha from an earlier merge is dropped.
            target->m_Flags &= ~(uint32_t)STYLE_FLAG_OUTLINE_ALPHA;
            memcpy(target->m_OutlineColor, source->m_OutlineColor, sizeof(target->m_OutlineColor));
        }
        if (f & STYLE_FLAG_OUTLINE_WIDTH)
            target->m_OutlineWidth = source->m_OutlineWidth;
        if (f & STYLE_FLAG_SHADOW_COLOR)
        {
            target->m_Flags &= ~(uint32_t)STYLE_FLAG_SHADOW_ALPHA;
            memcpy(target->m_ShadowColor, source->m_ShadowColor, sizeof(target->m_ShadowColor));
        }
        if (f & STYLE_FLAG_SHADOW_X)
            target->m_ShadowX = source->m_ShadowX;
        if (f & STYLE_FLAG_SHADOW_Y)
            target->m_ShadowY = source->m_ShadowY;
        if (f & STYLE_FLAG_SHADOW_BLUR)
            target->m_ShadowBlur = source->m_ShadowBlur;
        if (f & STYLE_FLAG_OUTLINE_ALPHA)
            target->m_OutlineAlpha = source->m_OutlineAlpha;
        if (f & STYLE_FLAG_SHADOW_ALPHA)
            target->m_ShadowAlpha = source->m_ShadowAlpha;
        target->m_Flags |= f;
    }

    // Turns a style's size into a final one. With a base size of 20, a scale of 1.5 gives 30 and
    // an offset of -4 gives 16. An offset of -30 would give -10, so the base size is returned, as
    // it is for non-finite results.
    float ResolveStyleSize(const StyleDescription* description, float base_size)
    {
        if (!description || !(description->m_Flags & STYLE_FLAG_FONT_SIZE))
            return base_size;
        float v = description->m_FontSize;
        if (description->m_FontSizeUnit == FONT_SIZE_UNIT_SCALE)
            v *= base_size;
        else if (description->m_FontSizeUnit == FONT_SIZE_UNIT_OFFSET)
            v += base_size;
        return isfinite(v) && v > 0.0f ? v : base_size;
    }

    // Returns the index of an identical entry, or appends one; LAYOUT_NO_STYLE means the table is
    // full. Entries match only if every byte and the explicit flags agree, so equal looks from
    // different sources stay apart. Pass a description that lies outside m_Styles, as the push can
    // move that table.
    uint16_t FindOrAddStyle(TextLayout* layout, const StyleDescription* description, uint32_t explicit_flags)
    {
        for (uint32_t i = 0; i < layout->m_Styles.Size(); ++i)
            if (layout->m_ExplicitStyleFlags[i] == explicit_flags &&
                memcmp(&layout->m_Styles[i], description, sizeof(*description)) == 0)
                return (uint16_t)i;
        if (layout->m_Styles.Size() >= LAYOUT_TABLE_LIMIT)
            return LAYOUT_NO_STYLE;
        // m_Styles and m_ExplicitStyleFlags share their indices, so they must grow together.
        PushStepped(layout->m_Styles, *description, 8);
        PushStepped(layout->m_ExplicitStyleFlags, explicit_flags, 8);
        return (uint16_t)(layout->m_Styles.Size() - 1);
    }

    void InitTextLayoutStyles(TextLayout* layout, RichTextData* rich_text, const LayoutSettings* settings, uint32_t count)
    {
        if (rich_text)
        {
            // Swapping takes the tables over without copying them and leaves the layout's former
            // arrays in rich_text, which no longer holds the markup afterwards.
            layout->m_Styles.Swap(rich_text->m_Styles);
            layout->m_Effects.Swap(rich_text->m_Effects);
            layout->m_EffectIndices.Swap(rich_text->m_EffectIndices);
            layout->m_Runs.Swap(rich_text->m_Runs);
            layout->m_StringPool.Swap(rich_text->m_StringPool);
            layout->m_Tags.Swap(rich_text->m_Tags);
            layout->m_TagAttributes.Swap(rich_text->m_TagAttributes);
            layout->m_SpriteRelease = settings->m_InlineImageRelease;
            layout->m_UserData = settings->m_InlineImageUserData;
            return;
        }
        FontCollection* collection = layout->m_FontCollection;
        float size = ResolveStyleSize(GetStyle(collection, layout->m_BaseStyle), settings->m_Size);
        StyleDescription style;
        memset(&style, 0, sizeof(style));
        style.m_FontSize = size;
        // The flag is set only if the base style changed the size. Once flagged, this size counts
        // as the text's own and wins over the base style's size in the merge of ApplyBaseStyle.
        style.m_Flags = size != settings->m_Size ? STYLE_FLAG_FONT_SIZE : 0;
        layout->m_Styles.SetCapacity(8);
        layout->m_Styles.Push(style);
        TextRun run;
        memset(&run, 0, sizeof(run));
        run.m_CodePointCount = count;
        // The effect count is 0, so this index is not followed.
        run.m_FirstEffect = 0xFFFF;
        if (const StyleDecoration* decoration = GetStyleDecoration(collection, layout->m_BaseStyle))
        {
            // m_MarkupDecorations stays 0, which marks these as base decorations that
            // ApplyBaseStyle may replace.
            run.m_Decorations = decoration->m_Flags;
            run.m_UnderlinePattern = decoration->m_UnderlinePattern;
            run.m_StrikePattern = decoration->m_StrikePattern;
        }
        layout->m_Runs.SetCapacity(8);
        layout->m_Runs.Push(run);
    }

    // Records the state that later applications return to, then applies the styles for the first
    // time. The style, run and glyph tables must be filled beforehand, since their sizes and
    // indices are saved here.
    void PrepareTextLayoutStyles(TextLayout* layout)
    {
        FontCollection* collection = layout->m_FontCollection;
        if (layout->m_BaseStyle != 0 && !GetStyle(collection, layout->m_BaseStyle))
            qeLogWarning("Font style '%s' is unavailable; using no base style", qeHashReverseSafe64(layout->m_BaseStyle));
        // The rich-text builder keeps every table within 16-bit indices.
        layout->m_MarkupStyleCount = (uint16_t)layout->m_Styles.Size();
        layout->m_MarkupEffectCount = (uint16_t)layout->m_Effects.Size();
        layout->m_MarkupEffectIndexCount = (uint16_t)layout->m_EffectIndices.Size();
        layout->m_MarkupRunCount = (uint16_t)layout->m_Runs.Size();
        layout->m_ExplicitStyleFlags.SetCapacity(layout->m_Styles.Capacity());
        for (const StyleDescription& style : layout->m_Styles)
            layout->m_ExplicitStyleFlags.Push(style.m_Flags);
        layout->m_TagValues.SetCapacity(layout->m_Tags.Size());
        layout->m_TagValues.SetSize(layout->m_Tags.Size());
        // Zero means no value is set, so GetTagStyleKey goes on to the attribute or the kind.
        for (uint64_t& value : layout->m_TagValues)
            value = 0;
        for (LayoutGlyph& g : layout->m_Glyphs)
        {
            g.m_MarkupStyle = g.m_Style;
            g.m_MarkupRun = g.m_Run;
        }
        if (!layout->m_Tags.Empty() || layout->m_BaseStyle != 0)
        {
            // Differs from the collection's version short of that exact value, so the call below
            // does not return early. No reset is needed, as nothing has been appended yet.
            layout->m_StyleVersion = UINT32_MAX;
            ApplyTextLayoutStyles(layout, false);
        }
        else
            layout->m_StyleVersion = GetStyleVersion(collection);
        // Comes last because applying styles can change the runs' decorations and patterns and the
        // glyphs' run indices.
        BuildDecorations(layout);
    }

    // Returns false without touching the layout when the collection's style version is the one
    // last applied, and true after a new application. It does not rebuild the decorations itself.
    bool ApplyTextLayoutStyles(TextLayout* layout, bool reset)
    {
        uint32_t version = GetStyleVersion(layout->m_FontCollection);
        if (version == layout->m_StyleVersion)
            return false;
        if (reset)
        {
            // Applied entries are appended behind the markup's, so cutting each table to its saved
            // size drops them and keeps markup indices valid. The glyphs must go back too, or they
            // would point past the shortened tables.
            layout->m_Styles.SetSize(layout->m_MarkupStyleCount);
            layout->m_ExplicitStyleFlags.SetSize(layout->m_MarkupStyleCount);
            layout->m_Effects.SetSize(layout->m_MarkupEffectCount);
            layout->m_EffectIndices.SetSize(layout->m_MarkupEffectIndexCount);
            layout->m_Runs.SetSize(layout->m_MarkupRunCount);
            for (LayoutGlyph& g : layout->m_Glyphs)
            {
                g.m_Style = g.m_MarkupStyle;
                g.m_Run = g.m_MarkupRun;
            }
        }
        // The order matters: MakeTagRun expects base effects at the front of a run's list, and tag
        // styles are merged over the result of the base style.
        ApplyBaseStyle(layout);
        ApplyTagStyles(layout);
        layout->m_StyleVersion = version;
        return true;
    }
}
