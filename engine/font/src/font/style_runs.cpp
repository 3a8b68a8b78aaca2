// Resolving a markup document into style runs, and compiling named styles
// with the same tag rules.
//
// Each element gets a working state derived from its parent's: a style
// record, the nearest enclosing effect and colour elements, decorations and
// flags. Effect elements chain to the nearest effect element of their
// parent, so a run finds all effects over it by walking that chain. States
// live for one call; the output tables grow by doubling.
#include <qesdk/font/style_runs.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/log.h>

namespace qeFont
{
    // FindOrAddStyle hashes and compares this record as raw bytes, so padding added to it would
    // count as content and could split equal styles into several records.
    static_assert(sizeof(StyleDescription) == 84, "style record");
    static_assert(sizeof(StyleEffect) == 84, "effect record");
    static_assert(sizeof(TextRun) == 20, "run record");
    static_assert(sizeof(TextTag) == 48, "tag record");
    static_assert(sizeof(TextTagAttribute) == 12, "tag attribute record");
    static_assert(sizeof(StyleDecoration) == 3, "decoration bytes");

    // With at most 65535 entries the highest index is 65534, which leaves the value 0xFFFF free to
    // mean "no element".
    static const uint32_t MAX_RECORDS = 0xFFFF;        // 16-bit indices and counts
    static const uint16_t NO_ELEMENT = 0xFFFF;
    static const uint32_t FIRST_CAPACITY = 8;
    static const uint32_t MAX_STYLE_BUCKETS = 43690;   // two thirds of the most style records

    // Value readers

    static bool IsDigit(char ch)
    {
        return ch >= '0' && ch <= '9';
    }

    // Returns -1 for a character that is not a hexadecimal digit, so callers have to test the
    // result before combining two digits.
    static int HexDigit(char ch)
    {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    }

    // Checks the grammar by hand first and lets strtod convert only what passed. "-.5e2" gives -50
    // and "5." gives 5, while ".", "2e" and "1 " are refused. *out is written only on success.
    bool ParseMarkupNumber(const char* text, uint32_t length, float* out)
    {
        if (!text || length == 0 || length > 63)
            return false;
        // Plain decimal only: the C reader would also take white space,
        // hexadecimal, "inf" and "nan".
        uint32_t i = 0;
        if (text[i] == '+' || text[i] == '-')
            ++i;
        // Digits before and after the point share one count, so either side may be empty but not
        // both.
        uint32_t digits = 0;
        while (i < length && IsDigit(text[i]))
            ++i, ++digits;
        if (i < length && text[i] == '.')
        {
            ++i;
            while (i < length && IsDigit(text[i]))
                ++i, ++digits;
        }
        if (digits == 0)
            return false;
        if (i < length && (text[i] == 'e' || text[i] == 'E'))
        {
            ++i;
            if (i < length && (text[i] == '+' || text[i] == '-'))
                ++i;
            uint32_t exponent_digits = 0;
            while (i < length && IsDigit(text[i]))
                ++i, ++exponent_digits;
            // An exponent mark needs at least one digit after it. Without this test strtod would
            // stop before the "e" and read "2e" as 2.
            if (exponent_digits == 0)
                return false;
        }
        if (i != length)
            return false;

        // The text is a slice of a longer source with no terminator of its own, and strtod needs
        // one. The limit of 63 characters at the top leaves room for it.
        char buffer[64];
        memcpy(buffer, text, length);
        buffer[length] = 0;
        char* end = 0;
        // The range test comes after the narrowing to float: "1e39" is finite as a double but
        // becomes infinite here, and is refused.
        float value = (float)strtod(buffer, &end);
        if (end != buffer + length || !isfinite(value))
            return false;
        *out = value;
        return true;
    }

    // Takes #RRGGBB or #RRGGBBAA in either letter case. "#FF8000" gives 1, 128/255 (about 0.502),
    // 0 and the default alpha of 1.
    bool ParseMarkupColor(const char* text, uint32_t length, float out_rgba[4])
    {
        if (!text || (length != 7 && length != 9) || text[0] != '#')
            return false;
        float rgba[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        // Length 7 gives three passes and length 9 gives four, so alpha keeps its default of 1 in
        // the short form.
        for (uint32_t c = 0; c < (length - 1) / 2; ++c)
        {
            int high = HexDigit(text[1 + c * 2]);
            int low = HexDigit(text[2 + c * 2]);
            if (high < 0 || low < 0)
                return false;
            rgba[c] = (float)(high * 16 + low) / 255.0f;
        }
        // Copied only once all digits have been read, so a bad colour leaves the caller's array as
        // it was.
        memcpy(out_rgba, rgba, sizeof(rgba));
        return true;
    }

    // The text must be longer than the suffix, so at least one character is left for the number. A
    // lone "%" does not match and then fails as a plain number.
    static bool HasSuffix(const char* text, uint32_t length, const char* suffix, uint32_t suffix_length)
    {
        return length > suffix_length && memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
    }

    // Splits a size into a value and a unit without knowing the base size. "150%" and "1.5em" both
    // give 1.5 as a scale, "24" and "24px" give 24 absolute, and "+4" or "-4" gives an offset.
    // With "px" a sign has no such meaning: "+4px" is 4 absolute.
    bool ParseMarkupFontSize(const char* text, uint32_t length, float* out_size, uint32_t* out_unit)
    {
        if (!text || length == 0)
            return false;
        float value;
        uint32_t unit;
        if (HasSuffix(text, length, "%", 1))
        {
            if (!ParseMarkupNumber(text, length - 1, &value))
                return false;
            value /= 100.0f;
            unit = FONT_SIZE_UNIT_SCALE;
        }
        else if (HasSuffix(text, length, "em", 2))
        {
            if (!ParseMarkupNumber(text, length - 2, &value))
                return false;
            unit = FONT_SIZE_UNIT_SCALE;
        }
        else if (HasSuffix(text, length, "px", 2))
        {
            if (!ParseMarkupNumber(text, length - 2, &value))
                return false;
            unit = FONT_SIZE_UNIT_ABSOLUTE;
        }
        else
        {
            if (!ParseMarkupNumber(text, length, &value))
                return false;
            unit = (text[0] == '+' || text[0] == '-') ? FONT_SIZE_UNIT_OFFSET : FONT_SIZE_UNIT_ABSOLUTE;
        }
        // An offset may be zero or negative because its sum with the base is checked later, when
        // it is resolved. Scales and absolute sizes must be above zero already here.
        if (!isfinite(value) || (unit != FONT_SIZE_UNIT_OFFSET && !(value > 0.0f)))
            return false;
        *out_size = value;
        *out_unit = unit;
        return true;
    }

    // Unlike ParseMarkupFontSize, this resolves against the base at once and knows no offsets.
    // With a base of 32, "50%" gives 16, "2em" gives 64, and "+4" is simply 4.
    bool ParseMarkupLength(const char* text, uint32_t length, float base, float* out)
    {
        if (!text || length == 0)
            return false;
        float value;
        if (HasSuffix(text, length, "%", 1))
        {
            if (!ParseMarkupNumber(text, length - 1, &value))
                return false;
            value = value * base / 100.0f;
        }
        else if (HasSuffix(text, length, "em", 2))
        {
            if (!ParseMarkupNumber(text, length - 2, &value))
                return false;
            value *= base;
        }
        else if (HasSuffix(text, length, "px", 2))
        {
            if (!ParseMarkupNumber(text, length - 2, &value))
                return false;
        }
        else if (!ParseMarkupNumber(text, length, &value))
            return false;
        // Tested after the multiplication, since a finite number times the base can still overflow
        // to infinity.
        if (!isfinite(value) || !(value > 0.0f))
            return false;
        *out = value;
        return true;
    }

    // One tag with its attributes, as the rules read it.
    struct Tag
    {
        // This and the two pointers below are borrowed from the document, so a Tag must not
        // outlive it.
        const char*            m_Text;         // the document's source
        const MarkupElement*   m_Element;
        const MarkupAttribute* m_Attributes;   // the element's own
        uint32_t               m_Count;
    };

    // False when the element's attribute range lies outside the document
    // (never for a document the parser made).
    static bool GetTag(const MarkupDocument* doc, uint32_t index, Tag* tag)
    {
        const MarkupElement* e = &doc->m_Elements[index];
        if ((uint32_t)e->m_FirstAttribute + e->m_AttributeCount > doc->m_Attributes.Size())
            return false;
        tag->m_Text = doc->m_Text.Begin();
        tag->m_Element = e;
        tag->m_Attributes = doc->m_Attributes.Begin() + e->m_FirstAttribute;
        tag->m_Count = e->m_AttributeCount;
        return true;
    }

    // The value runs on into the rest of the source, so callers pass its length along with this
    // pointer.
    static const char* ValueText(const Tag& tag, const MarkupAttribute& a)
    {
        return tag.m_Text + a.m_Value.m_Offset;
    }

    // Reads a number with a lower bound, which itself counts as valid only when minimum_allowed is
    // set. Callers that accept negative values pass -INFINITY. *out keeps its old value on
    // failure, so defaults set beforehand are not overwritten by a bad attribute.
    static bool ReadNumber(const Tag& tag, const MarkupAttribute& a, float minimum, bool minimum_allowed, float* out)
    {
        float value;
        if (!ParseMarkupNumber(ValueText(tag, a), a.m_Value.m_Length, &value))
            return false;
        if (value < minimum || (!minimum_allowed && value == minimum))
            return false;
        *out = value;
        return true;
    }

    static bool ReadColor(const Tag& tag, const MarkupAttribute& a, float out[4])
    {
        return ParseMarkupColor(ValueText(tag, a), a.m_Value.m_Length, out);
    }

    // Markup can ask for glyph or span only. EFFECT_FIT_AUTO is not reachable from here; it is the
    // value a gradient starts with when the tag has no fit attribute.
    static bool ReadFit(const MarkupAttribute& a, uint8_t* out)
    {
        if (a.m_Keyword == MARKUP_KEYWORD_GLYPH)
            *out = EFFECT_FIT_GLYPH;
        else if (a.m_Keyword == MARKUP_KEYWORD_SPAN)
            *out = EFFECT_FIT_SPAN;
        else
            return false;
        return true;
    }

    // The direction is a sign that MakeEffect multiplies into the speed, so "reverse" ends up as a
    // negative speed and not as a separate field.
    static bool ReadDirection(const MarkupAttribute& a, float* out)
    {
        if (a.m_Keyword == MARKUP_KEYWORD_FORWARD)
            *out = 1.0f;
        else if (a.m_Keyword == MARKUP_KEYWORD_REVERSE)
            *out = -1.0f;
        else
            return false;
        return true;
    }

    // Clears the whole record before filling in opaque white, so that two styles built the same
    // way are equal byte for byte, as FindOrAddStyle needs. The flags start clear, so the white
    // defaults do not count as set by a tag.
    static void ResetStyle(StyleDescription* style)
    {
        memset(style, 0, sizeof(*style));
        for (uint32_t i = 0; i < 4; ++i)
            style->m_FaceColor[i] = style->m_OutlineColor[i] = style->m_ShadowColor[i] = 1.0f;
    }

    // Applies a color, size, outline or shadow tag. With resolve, a size is
    // resolved against the base size b; otherwise it is kept with its unit.
    static bool ApplyStyleTag(const Tag& tag, float b, bool resolve, StyleDescription* style)
    {
        uint8_t kind = tag.m_Element->m_Kind;
        // Stays false for a tag without attributes, which makes a bare color, size, outline or
        // shadow tag invalid.
        bool any = false;
        for (uint32_t i = 0; i < tag.m_Count; ++i)
        {
            const MarkupAttribute& a = tag.m_Attributes[i];
            bool ok = false;
            if (kind == MARKUP_TAG_COLOR || kind == MARKUP_TAG_SIZE)
            {
                if (a.m_Kind != MARKUP_ATTR_TAG_VALUE && a.m_Kind != MARKUP_ATTR_VALUE)
                    return false;
                if (kind == MARKUP_TAG_COLOR)
                {
                    ok = ReadColor(tag, a, style->m_FaceColor);
                    // Flags are set before ok is looked at. That is harmless because a false
                    // return makes both callers drop the record: ResolveElement copies the
                    // parent's state back, and CompileStyleMarkup does not hand out its local
                    // style.
                    style->m_Flags |= STYLE_FLAG_FACE_COLOR;
                }
                else
                {
                    float size;
                    uint32_t unit;
                    ok = ParseMarkupFontSize(ValueText(tag, a), a.m_Value.m_Length, &size, &unit);
                    // With a base of 32, "150%" becomes 48 and "+4" becomes 36. "-40" would become
                    // -8 and makes the tag invalid. Without resolve, value and unit are stored as
                    // written, for a base that is not known yet.
                    if (ok && resolve)
                    {
                        if (unit == FONT_SIZE_UNIT_SCALE)
                            size *= b;
                        else if (unit == FONT_SIZE_UNIT_OFFSET)
                            size += b;
                        unit = FONT_SIZE_UNIT_ABSOLUTE;
                        ok = isfinite(size) && size > 0.0f;
                    }
                    style->m_FontSize = size;
                    style->m_FontSizeUnit = unit;
                    style->m_Flags |= STYLE_FLAG_FONT_SIZE;
                }
            }
            else if (kind == MARKUP_TAG_OUTLINE)
            {
                // An attribute without a case here leaves ok false and so makes the whole tag
                // invalid; nothing is skipped silently. The shadow switch below works the same
                // way.
                switch (a.m_Kind)
                {
                case MARKUP_ATTR_SIZE:  ok = ReadNumber(tag, a, 0.0f, true, &style->m_OutlineWidth); style->m_Flags |= STYLE_FLAG_OUTLINE_WIDTH; break;
                case MARKUP_ATTR_COLOR: ok = ReadColor(tag, a, style->m_OutlineColor);              style->m_Flags |= STYLE_FLAG_OUTLINE_COLOR; break;
                case MARKUP_ATTR_ALPHA: ok = ReadNumber(tag, a, 0.0f, true, &style->m_OutlineAlpha); style->m_Flags |= STYLE_FLAG_OUTLINE_ALPHA; break;
                default: break;
                }
            }
            else if (kind == MARKUP_TAG_SHADOW)
            {
                switch (a.m_Kind)
                {
                case MARKUP_ATTR_COLOR: ok = ReadColor(tag, a, style->m_ShadowColor);                 style->m_Flags |= STYLE_FLAG_SHADOW_COLOR; break;
                // Shadow offsets may be negative, so the bound is -INFINITY, while the blur and
                // alpha below must be at least zero.
                case MARKUP_ATTR_X:     ok = ReadNumber(tag, a, -INFINITY, true, &style->m_ShadowX);  style->m_Flags |= STYLE_FLAG_SHADOW_X; break;
                case MARKUP_ATTR_Y:     ok = ReadNumber(tag, a, -INFINITY, true, &style->m_ShadowY);  style->m_Flags |= STYLE_FLAG_SHADOW_Y; break;
                case MARKUP_ATTR_BLUR:  ok = ReadNumber(tag, a, 0.0f, true, &style->m_ShadowBlur);    style->m_Flags |= STYLE_FLAG_SHADOW_BLUR; break;
                case MARKUP_ATTR_ALPHA: ok = ReadNumber(tag, a, 0.0f, true, &style->m_ShadowAlpha);   style->m_Flags |= STYLE_FLAG_SHADOW_ALPHA; break;
                default: break;
                }
            }
            if (!ok)
                return false;
            any = true;
        }
        return any;
    }

    // Makes the effect record of a gradient, wave or shake tag.
    static bool MakeEffect(const Tag& tag, uint32_t first, uint32_t count, StyleEffect* out)
    {
        // Cleared so that the fields a given effect type does not use hold zero.
        memset(out, 0, sizeof(*out));
        out->m_FirstCodePoint = first;
        out->m_CodePointCount = count;
        float direction = 1.0f;
        uint8_t kind = tag.m_Element->m_Kind;

        if (kind == MARKUP_TAG_GRADIENT)
        {
            // left, right, bottom, top, bl, br, tl, tr
            static const uint8_t COLOR_KINDS[8] = {MARKUP_ATTR_LEFT, MARKUP_ATTR_RIGHT, MARKUP_ATTR_BOTTOM, MARKUP_ATTR_TOP,
                                                   MARKUP_ATTR_BL, MARKUP_ATTR_BR, MARKUP_ATTR_TL, MARKUP_ATTR_TR};
            // Left uninitialised on purpose of the bit set below: an entry is read only when its
            // bit in "given" shows that a tag attribute filled it.
            float colors[8][4];
            // Bit c stands for COLOR_KINDS[c], so the order of that table fixes the masks below:
            // left and right are 0x3, bottom and top 0xC, the four corners 0xF0. Reordering the
            // table means changing the masks and the colour indices with it.
            uint32_t given = 0;
            float hz = 0.0f;
            GradientEffect& g = out->m_Gradient;
            g.m_Fit = EFFECT_FIT_AUTO;
            for (uint32_t i = 0; i < tag.m_Count; ++i)
            {
                const MarkupAttribute& a = tag.m_Attributes[i];
                bool ok = false;
                uint32_t c = 0;
                // Ends with c at 8 when the attribute is not a colour, which leads on to the tests
                // for fit, hz and direction.
                while (c < 8 && COLOR_KINDS[c] != a.m_Kind)
                    ++c;
                if (c < 8)
                {
                    ok = ReadColor(tag, a, colors[c]);
                    given |= 1u << c;
                }
                else if (a.m_Kind == MARKUP_ATTR_FIT)
                    ok = ReadFit(a, &g.m_Fit);
                else if (a.m_Kind == MARKUP_ATTR_HZ)
                    ok = ReadNumber(tag, a, 0.0f, true, &hz);
                else if (a.m_Kind == MARKUP_ATTR_DIRECTION)
                    ok = ReadDirection(a, &direction);
                if (!ok)
                    return false;
            }
            // Exactly one complete colour set, and nothing of the others.
            static const uint32_t HORIZONTAL = 0x3, VERTICAL = 0xC, CORNERS = 0xF0;
            const float* corners[4];
            // The test is for equality, not for single bits: left with top gives 0x9 and matches
            // no set, and left alone gives 0x1 and fails too. The corners are stored as bottom
            // left, bottom right, top left, top right, so a horizontal gradient repeats left and
            // right in both rows.
            if (given == HORIZONTAL)
            {
                g.m_Mode = GRADIENT_MODE_HORIZONTAL;
                corners[0] = colors[0]; corners[1] = colors[1]; corners[2] = colors[0]; corners[3] = colors[1];
            }
            else if (given == VERTICAL)
            {
                g.m_Mode = GRADIENT_MODE_VERTICAL;
                // Bottom fills the first two corners and top the last two, in the same corner
                // order as above.
                corners[0] = colors[2]; corners[1] = colors[2]; corners[2] = colors[3]; corners[3] = colors[3];
            }
            else if (given == CORNERS)
            {
                g.m_Mode = GRADIENT_MODE_CORNERS;
                corners[0] = colors[4]; corners[1] = colors[5]; corners[2] = colors[6]; corners[3] = colors[7];
            }
            else
                return false;
            for (uint32_t i = 0; i < 4; ++i)
                memcpy(g.m_Colors[i], corners[i], sizeof(g.m_Colors[i]));
            // Multiplied after the loop, so hz and direction may come in either order. Without an
            // hz attribute the speed is zero.
            g.m_Speed = hz * direction;
            out->m_Type = STYLE_EFFECT_GRADIENT;
            out->m_Class = STYLE_EFFECT_CLASS_COLOR;
            return true;
        }

        // These defaults stand in for absent attributes, so a bare wave or shake tag is valid,
        // whereas a gradient needs its colours.
        float amplitude = kind == MARKUP_TAG_WAVE ? 1.0f : 0.5f;
        float hz = kind == MARKUP_TAG_WAVE ? 1.0f : 20.0f;
        float wavelength = 6.0f;
        uint8_t fit = EFFECT_FIT_GLYPH;
        for (uint32_t i = 0; i < tag.m_Count; ++i)
        {
            const MarkupAttribute& a = tag.m_Attributes[i];
            bool ok = false;
            switch (a.m_Kind)
            {
            case MARKUP_ATTR_AMPLITUDE:  ok = ReadNumber(tag, a, 0.0f, true, &amplitude); break;
            case MARKUP_ATTR_HZ:         ok = ReadNumber(tag, a, 0.0f, true, &hz); break;
            case MARKUP_ATTR_FIT:        ok = ReadFit(a, &fit); break;
            // The kind is tested first, so a shake tag with a wavelength or a direction is
            // invalid. A wavelength of exactly zero is refused, while amplitude and hz may be
            // zero.
            case MARKUP_ATTR_WAVELENGTH: ok = kind == MARKUP_TAG_WAVE && ReadNumber(tag, a, 0.0f, false, &wavelength); break;
            case MARKUP_ATTR_DIRECTION:  ok = kind == MARKUP_TAG_WAVE && ReadDirection(a, &direction); break;
            default: break;
            }
            if (!ok)
                return false;
        }
        if (kind == MARKUP_TAG_WAVE)
        {
            out->m_Wave.m_Amplitude = amplitude;
            out->m_Wave.m_Speed = hz * direction;
            out->m_Wave.m_Wavelength = wavelength;
            out->m_Wave.m_Fit = fit;
            out->m_Type = STYLE_EFFECT_WAVE;
        }
        else
        {
            out->m_Shake.m_Amplitude = amplitude;
            out->m_Shake.m_Speed = hz;
            out->m_Shake.m_Fit = fit;
            out->m_Type = STYLE_EFFECT_SHAKE;
        }
        out->m_Class = STYLE_EFFECT_CLASS_MOTION;
        return true;
    }

    // A strike or ul tag: at most a "pattern" of "solid" or "dashed".
    static bool ReadDecoration(const Tag& tag, uint8_t* flag, uint8_t* pattern)
    {
        *pattern = DECORATION_PATTERN_SOLID;
        // Without an attribute the pattern stays solid and the tag is valid. A second attribute
        // makes it invalid, even if it repeats the pattern.
        if (tag.m_Count > 1)
            return false;
        if (tag.m_Count == 1)
        {
            const MarkupAttribute& a = tag.m_Attributes[0];
            if (a.m_Kind != MARKUP_ATTR_PATTERN)
                return false;
            if (a.m_Keyword == MARKUP_KEYWORD_DASHED)
                *pattern = DECORATION_PATTERN_DASHED;
            else if (a.m_Keyword != MARKUP_KEYWORD_SOLID)
                return false;
        }
        *flag = tag.m_Element->m_Kind == MARKUP_TAG_UL ? DECORATION_UNDERLINE : DECORATION_STRIKE;
        return true;
    }

    // Goes through the whole list without stopping, so the last of several attributes of one kind
    // wins. That agrees with the loops above, where a later value overwrites an earlier one.
    static const MarkupAttribute* FindAttribute(const Tag& tag, uint8_t kind)
    {
        const MarkupAttribute* found = 0;
        for (uint32_t i = 0; i < tag.m_Count; ++i)
            if (tag.m_Attributes[i].m_Kind == kind)
                found = &tag.m_Attributes[i];
        return found;
    }

    // A sprite's "width" or "height" against the base size; the base size when absent.
    static bool ReadSpriteSize(const Tag& tag, uint8_t kind, float base, float* out)
    {
        // Only an absent attribute falls back to the base size. One that is present but malformed,
        // or not above zero, is reported as a failure.
        const MarkupAttribute* a = FindAttribute(tag, kind);
        if (!a)
        {
            *out = base;
            return true;
        }
        return ParseMarkupLength(ValueText(tag, *a), a->m_Value.m_Length, base, out);
    }

    // Building the runs

    struct ElementState
    {
        // A size set by a size tag is already absolute here. One taken from a named style still
        // has its own unit until BuildRun converts it.
        StyleDescription m_Style;
        uint16_t         m_Effect;        // nearest enclosing effect element
        uint16_t         m_Motion;        // nearest enclosing wave or shake element
        uint16_t         m_EffectDepth;   // effect elements on the path from the root
        uint16_t         m_Color;         // nearest enclosing color element
        // Includes the decorations of the starting style, whereas the next field holds just those
        // that ul and strike tags added.
        uint8_t          m_Decorations;
        uint8_t          m_MarkupDecorations;
        // Holds the pattern of the innermost ul tag; nested ones do not combine. The strike
        // pattern below follows the same rule.
        uint8_t          m_UnderlinePattern;
        uint8_t          m_StrikePattern;
        // Set by a link or sprite tag and inherited by what is nested in it.
        uint8_t          m_InsideTag;
        uint8_t          m_Invalid;       // an enclosing tag was invalid: ignore everything here
        uint8_t          m_MarkupSize;    // a size tag set the size (a starting style's size does not count)
    };

    // Lives on the stack of BuildStyleRuns for one build. The pointers are borrowed, and the
    // arrays of states, parents and effect records are indexed by the document's element index.
    struct BuildContext
    {
        const StyleSource*          m_Source;
        const MarkupDocument*       m_Document;
        const LayoutSettings*       m_Settings;
        StyleRunTables*             m_Out;
        // The layout's own size. Relative sizes are taken against this value and not against the
        // size of an enclosing tag.
        float                       m_Base;
        qeArray<ElementState>       m_States;
        qeArray<uint16_t>           m_EffectParent;   // per element: the parent's nearest effect element
        qeArray<uint16_t>           m_MotionParent;   // per element: the parent's nearest wave or shake element
        // Filled in just for valid effect elements. The chains lead to no others, because m_Effect
        // and m_Motion are set only once such a tag has been accepted.
        qeArray<uint16_t>           m_EffectRecord;   // per effect element: its effect record
        qeArray<uint16_t>           m_Chain;          // scratch: a run's effects, innermost first
        // Holds one index per hash. Records that share a hash with a different, earlier one are
        // found by the scan in FindOrAddStyle.
        qeHashTable<uint64_t, uint16_t> m_StyleTable; // hash of a style record's bytes -> its index
    };

    // Adds one entry, or returns false when the table would pass the limit that 16-bit indices
    // allow. Callers treat that as a failure of the whole build.
    template <typename T>
    static bool PushLimited(qeArray<T>& array, const T& value)
    {
        if (!array.GrowFor(1, FIRST_CAPACITY, MAX_RECORDS))
            return false;
        array.Push(value);
        return true;
    }

    // Both the source and its callback are optional. Without them a name resolves to no style,
    // which callers treat like a name that is not defined.
    static const StyleDescription* FindNamedStyle(const StyleSource* source, uint64_t name_hash)
    {
        return source && source->m_FindStyle ? source->m_FindStyle(source->m_Context, name_hash) : 0;
    }

    // Takes the size and nothing else, together with its unit. A style that is missing or sets no
    // size leaves the record as it is.
    static void TakeNamedSize(const StyleSource* source, uint64_t name_hash, StyleDescription* style)
    {
        const StyleDescription* named = FindNamedStyle(source, name_hash);
        if (named && (named->m_Flags & STYLE_FLAG_FONT_SIZE))
        {
            style->m_FontSize = named->m_FontSize;
            style->m_FontSizeUnit = named->m_FontSizeUnit;
            style->m_Flags |= STYLE_FLAG_FONT_SIZE;
        }
    }

    // The root state is the ancestor of the other states, so what is set here reaches all text
    // unless a tag overrides it.
    static void InitRootState(BuildContext* ctx, ElementState* root)
    {
        memset(root, 0, sizeof(*root));
        ResetStyle(&root->m_Style);
        root->m_Style.m_FontSize = ctx->m_Base;
        root->m_Effect = NO_ELEMENT;
        root->m_Motion = NO_ELEMENT;
        root->m_Color = NO_ELEMENT;

        const LayoutSettings* settings = ctx->m_Settings;
        if (!(settings->m_Flags & LAYOUT_FLAG_STYLE_GIVEN))
            return;
        // From the starting style only the size and the decorations enter the runs; its colours,
        // outline and shadow are not copied.
        TakeNamedSize(ctx->m_Source, settings->m_StyleHash, &root->m_Style);
        const StyleSource* source = ctx->m_Source;
        const StyleDecoration* decoration = source && source->m_FindDecoration
                                          ? source->m_FindDecoration(source->m_Context, settings->m_StyleHash) : 0;
        if (decoration)
        {
            // Not repeated in m_MarkupDecorations, so a run still shows which decorations came
            // from tags and which from the starting style.
            root->m_Decorations = decoration->m_Flags;
            root->m_UnderlinePattern = decoration->m_UnderlinePattern;
            root->m_StrikePattern = decoration->m_StrikePattern;
        }
    }

    // The named style a link or sprite takes its size from: its "style"
    // attribute, else its tag name.
    static uint64_t TagStyleName(const Tag& tag)
    {
        // The attribute kind is unknown for "style", so it is matched by its name in the source.
        // The first one with a non-empty value is used; an empty value is passed over and the tag
        // name decides.
        for (uint32_t i = 0; i < tag.m_Count; ++i)
        {
            const MarkupAttribute& a = tag.m_Attributes[i];
            if (a.m_Kind == MARKUP_ATTR_UNKNOWN && a.m_Name.m_Length == 5 &&
                memcmp(tag.m_Text + a.m_Name.m_Offset, "style", 5) == 0 && a.m_Value.m_Length > 0)
                return qeHashBuffer64(ValueText(tag, a), a.m_Value.m_Length);
        }
        return qeHashString64(tag.m_Element->m_Kind == MARKUP_TAG_LINK ? "link" : "sprite");
    }

    // Applies element i to its state. False fails the whole build; an invalid
    // tag only marks the state.
    static bool ResolveElement(BuildContext* ctx, uint32_t i)
    {
        const MarkupDocument* doc = ctx->m_Document;
        const MarkupElement& e = doc->m_Elements[i];
        // Elements are resolved in ascending order, so a parent with a lower index already has its
        // final state. A parent index that is not lower is replaced by the root.
        uint32_t parent = e.m_Parent < i ? e.m_Parent : 0;
        ElementState* state = &ctx->m_States[i];
        const ElementState* parent_state = &ctx->m_States[parent];
        *state = *parent_state;
        // Recorded before the tag changes this state, so the entry points outward, past the
        // element itself. AppendRunEffects follows these links.
        ctx->m_EffectParent[i] = parent_state->m_Effect;
        ctx->m_MotionParent[i] = parent_state->m_Motion;
        // An element over no code points changes no run, so its tag is not checked and gives no
        // warning. Below an invalid tag the flag has been copied along with the state, which
        // ignores the whole subtree after a single warning. BuildTags goes through the elements on
        // its own and still records links and sprites from here.
        if (e.m_CodePointCount == 0 || parent_state->m_Invalid)
            return true;

        Tag tag;
        bool valid = GetTag(doc, i, &tag);
        if (valid)
        {
            switch (e.m_Kind)
            {
            case MARKUP_TAG_GRADIENT:
            case MARKUP_TAG_SHAKE:
            case MARKUP_TAG_WAVE:
            {
                StyleEffect effect;
                valid = MakeEffect(tag, e.m_FirstCodePoint, e.m_CodePointCount, &effect);
                if (valid)
                {
                    uint32_t index = ctx->m_Out->m_Effects.Size();
                    // A full table fails the build, unlike a bad tag. The index was read before
                    // the push, so it names the new record.
                    if (!PushLimited(ctx->m_Out->m_Effects, effect))
                        return false;
                    ctx->m_EffectRecord[i] = (uint16_t)index;
                    state->m_Effect = (uint16_t)i;
                    // A gradient leaves the motion link alone, which lets AppendRunEffects step
                    // over gradients in one jump.
                    if (e.m_Kind != MARKUP_TAG_GRADIENT)
                        state->m_Motion = (uint16_t)i;
                    ++state->m_EffectDepth;
                }
                break;
            }
            case MARKUP_TAG_COLOR:
            case MARKUP_TAG_OUTLINE:
            case MARKUP_TAG_SHADOW:
            case MARKUP_TAG_SIZE:
                // Uses the layout's base size and not the parent's size, so nested relative sizes
                // do not multiply: with a base of 20, a 200% tag inside another 200% tag gives 40,
                // not 80.
                valid = ApplyStyleTag(tag, ctx->m_Base, true, &state->m_Style);
                // Also runs when the tag turned out invalid; the copy of the parent's state
                // further down undoes it.
                if (e.m_Kind == MARKUP_TAG_COLOR)
                    state->m_Color = (uint16_t)i;
                if (e.m_Kind == MARKUP_TAG_SIZE)
                    state->m_MarkupSize = 1;
                break;
            case MARKUP_TAG_STRIKE:
            case MARKUP_TAG_UL:
            {
                uint8_t flag;
                uint8_t pattern;
                valid = ReadDecoration(tag, &flag, &pattern);
                if (!valid)
                    break;
                // Flags add up over nested tags, so text inside both a ul and a strike tag gets
                // both lines, each with its own pattern.
                state->m_Decorations |= flag;
                state->m_MarkupDecorations |= flag;
                if (e.m_Kind == MARKUP_TAG_UL)
                    state->m_UnderlinePattern = pattern;
                else
                    state->m_StrikePattern = pattern;
                break;
            }
            case MARKUP_TAG_LINK:
            case MARKUP_TAG_SPRITE:
                state->m_InsideTag = 1;
                // A size tag around the link or sprite takes precedence over the named style. A
                // size that came from the starting style or an outer link does not, so it is
                // replaced here.
                if (!state->m_MarkupSize)
                    TakeNamedSize(ctx->m_Source, TagStyleName(tag), &state->m_Style);
                break;
            default:
                valid = false;
                break;
            }
        }
        if (!valid)
        {
            const char* text = doc->m_Text.Begin();
            // The name begins one byte after the opening bracket, hence the step back by one. The
            // test for zero keeps the unsigned offset from wrapping.
            qeLogWarning("Ignoring invalid rich-text tag <%.*s> at source byte %u",
                         (int)e.m_Name.m_Length, text + e.m_Name.m_Offset, e.m_Name.m_Offset ? e.m_Name.m_Offset - 1 : 0);
            *state = *parent_state;
            // Set after the parent's state has been copied back, since that copy would clear it.
            // The copy also removes whatever a tag wrote before its bad attribute was reached.
            state->m_Invalid = 1;
        }
        return true;
    }

    // The effects over a run, outermost first. A colour tag inside a gradient
    // overrides the gradient for its text.
    static bool AppendRunEffects(BuildContext* ctx, const ElementState& s, uint16_t* first, uint16_t* count)
    {
        qeArray<uint16_t>& indices = ctx->m_Out->m_EffectIndices;
        // The chain is scratch space shared by the runs, so it has to be emptied before each walk.
        ctx->m_Chain.SetSize(0);
        uint16_t e = s.m_Effect;
        while (e != NO_ELEMENT)
        {
            // Both lie on the run's element path, so the lower index is the
            // outer one. Past the colour element only motion effects count:
            // jump over the gradients in between instead of walking them.
            bool overridden = ctx->m_Document->m_Elements[e].m_Kind == MARKUP_TAG_GRADIENT &&
                              s.m_Color != NO_ELEMENT && e < s.m_Color;
            // Take a gradient as element 1, a color tag as 2 and a wave as 3, nested in that
            // order. The walk keeps 3, goes to 1, finds 1 < 2 and drops the gradient. With the
            // color tag outside as 1 and the gradient as 2, 2 < 1 is false and the gradient stays.
            if (overridden)
            {
                e = ctx->m_MotionParent[e];
                continue;
            }
            // Counts what is already stored plus what is pending, so the first index and the count
            // both fit 16 bits. It also keeps the chain below its own limit, which is why the
            // result of the next call is not tested.
            if (indices.Size() + ctx->m_Chain.Size() >= MAX_RECORDS)
                return false;
            ctx->m_Chain.GrowFor(1, FIRST_CAPACITY, MAX_RECORDS);
            ctx->m_Chain.Push(ctx->m_EffectRecord[e]);
            e = ctx->m_EffectParent[e];
        }
        *first = (uint16_t)indices.Size();
        *count = (uint16_t)ctx->m_Chain.Size();
        if (!indices.GrowFor(ctx->m_Chain.Size(), FIRST_CAPACITY, MAX_RECORDS))
            return false;
        // The walk went from the inside out, so it is written backwards to get the outermost
        // effect first.
        for (uint32_t i = ctx->m_Chain.Size(); i > 0; --i)
            indices.Push(ctx->m_Chain[i - 1]);
        return true;
    }

    // The index of an identical style record, appended when new.
    static bool FindOrAddStyle(BuildContext* ctx, const StyleDescription& style, uint16_t* out_index)
    {
        // Compares bytes and not fields, so callers must bring equal styles into one form first,
        // as BuildRun does with the size, its unit and its flag.
        qeArray<StyleDescription>& styles = ctx->m_Out->m_Styles;
        qeHashTable<uint64_t, uint16_t>& table = ctx->m_StyleTable;
        uint64_t hash = qeHashBufferNoReverse64(&style, sizeof(style));
        const uint16_t* hit = table.Get(hash);
        if (hit)
        {
            // Equal hashes do not prove equal records, so the bytes decide.
            if (memcmp(&styles[*hit], &style, sizeof(style)) == 0)
            {
                *out_index = *hit;
                return true;
            }
            // Another record has this hash: look through all of them.
            for (uint32_t i = 0; i < styles.Size(); ++i)
            {
                if (memcmp(&styles[i], &style, sizeof(style)) == 0)
                {
                    *out_index = (uint16_t)i;
                    return true;
                }
            }
        }
        uint32_t index = styles.Size();
        if (!PushLimited(styles, style))
            return false;
        *out_index = (uint16_t)index;
        // The hash already belongs to a different record, whose entry stays. This one is found
        // again by the scan above.
        if (hit)
            return true;
        if (table.Full())
        {
            uint32_t capacity = table.Capacity();
            // Doubles the entries up to the 16-bit limit and keeps the buckets at about two thirds
            // of them: a table of 32 grows to 64 entries with 128 / 3 = 42 buckets.
            uint32_t grown = capacity * 2 < MAX_RECORDS ? capacity * 2 : MAX_RECORDS;
            uint32_t buckets = capacity * 4 / 3 < MAX_STYLE_BUCKETS ? capacity * 4 / 3 : MAX_STYLE_BUCKETS;
            if (grown <= capacity)
                return true;   // the table stops growing; later lookups of this record scan
            table.SetCapacity(buckets ? buckets : 1, grown);
        }
        table.Put(hash, (uint16_t)index);
        return true;
    }

    static bool BuildRun(BuildContext* ctx, const MarkupRun& span)
    {
        const MarkupDocument* doc = ctx->m_Document;
        // A span whose element index is out of range gets the root's state.
        const ElementState& s = ctx->m_States[span.m_Element < doc->m_Elements.Size() ? span.m_Element : 0];

        TextRun run;
        memset(&run, 0, sizeof(run));
        run.m_FirstCodePoint = span.m_FirstCodePoint;
        run.m_CodePointCount = span.m_CodePointCount;
        // Done first, so the run's effect indices lie together as one block, described by a first
        // index and a count.
        if (!AppendRunEffects(ctx, s, &run.m_FirstEffect, &run.m_EffectCount))
            return false;

        // Works on a copy, because several runs can share one element's state.
        StyleDescription style = s.m_Style;
        float b = ctx->m_Base;
        // Only sizes from named styles can still be relative here. With a base of 32, a named size
        // of 150% becomes 48.
        if (style.m_FontSizeUnit == FONT_SIZE_UNIT_SCALE)
            style.m_FontSize *= b;
        else if (style.m_FontSizeUnit == FONT_SIZE_UNIT_OFFSET)
            style.m_FontSize += b;
        // An unusable size falls back to the base instead of failing the build: an offset of -40
        // on a base of 32 gives -8, so the run uses 32.
        if (!isfinite(style.m_FontSize) || !(style.m_FontSize > 0.0f))
            style.m_FontSize = b;
        style.m_FontSizeUnit = FONT_SIZE_UNIT_ABSOLUTE;
        // The flag is recomputed to mean "differs from the base size". A tag asking for 32 on a
        // base of 32 therefore yields the same bytes as plain text, and both share one style
        // record.
        if (style.m_FontSize != b)
            style.m_Flags |= STYLE_FLAG_FONT_SIZE;
        else
            style.m_Flags &= ~(uint32_t)STYLE_FLAG_FONT_SIZE;
        if (!FindOrAddStyle(ctx, style, &run.m_Style))
            return false;

        run.m_Decorations = s.m_Decorations;
        run.m_MarkupDecorations = s.m_MarkupDecorations;
        run.m_UnderlinePattern = s.m_UnderlinePattern;
        run.m_StrikePattern = s.m_StrikePattern;
        run.m_InsideTag = s.m_InsideTag;
        return PushLimited(ctx->m_Out->m_Runs, run);
    }

    // Gives back the images of the sprites among the first count tags. Links are passed over,
    // since no image was requested for them. The release callback is optional.
    static void ReleaseImages(const LayoutSettings* settings, StyleRunTables* out, uint32_t count)
    {
        if (!settings->m_InlineImageRelease)
            return;
        for (uint32_t i = 0; i < count; ++i)
            if (out->m_Tags[i].m_Kind == qeHashString64("sprite"))
                settings->m_InlineImageRelease(settings->m_InlineImageUserData, &out->m_Tags[i]);
    }

    // Works in three passes: count the tags, write their records, then request the images. Element
    // 0 is the root and is left out.
    static bool BuildTags(BuildContext* ctx)
    {
        const MarkupDocument* doc = ctx->m_Document;
        const LayoutSettings* settings = ctx->m_Settings;
        StyleRunTables* out = ctx->m_Out;
        uint32_t element_count = doc->m_Elements.Size();

        uint32_t tag_count = 0;
        uint32_t attribute_count = 0;
        for (uint32_t i = 1; i < element_count; ++i)
        {
            const MarkupElement& e = doc->m_Elements[i];
            if (e.m_Kind == MARKUP_TAG_LINK || e.m_Kind == MARKUP_TAG_SPRITE)
            {
                ++tag_count;
                attribute_count += e.m_AttributeCount;
            }
        }
        // Without links or sprites the string pool stays empty too, since only tag attributes
        // refer to it.
        if (tag_count == 0)
            return true;
        if (tag_count > MAX_RECORDS || attribute_count > MAX_RECORDS)
            return false;

        // The whole source is copied, so the name and value offsets of the attributes are valid in
        // the pool unchanged, and the tables do not depend on the document afterwards.
        out->m_StringPool.SetCapacity(doc->m_Text.Size());
        out->m_StringPool.PushArray(doc->m_Text.Begin(), doc->m_Text.Size());
        // Sized once: the inline-image callback is handed pointers into it.
        out->m_Tags.SetCapacity(tag_count);
        // The pushes below do not grow the arrays; they rely on the counts of the first pass,
        // which must select the same elements as the second.
        out->m_TagAttributes.SetCapacity(attribute_count);

        const uint64_t link_hash = qeHashString64("link");
        const uint64_t sprite_hash = qeHashString64("sprite");
        for (uint32_t i = 1; i < element_count; ++i)
        {
            const MarkupElement& e = doc->m_Elements[i];
            if (e.m_Kind != MARKUP_TAG_LINK && e.m_Kind != MARKUP_TAG_SPRITE)
                continue;
            Tag tag;
            // A bad attribute range fails the build here, whereas ResolveElement just marks the
            // element invalid.
            if (!GetTag(doc, i, &tag))
                return false;
            TextTag record;
            memset(&record, 0, sizeof(record));
            record.m_Kind = e.m_Kind == MARKUP_TAG_LINK ? link_hash : sprite_hash;
            // Tags without an id are numbered from 1 in document order, with a flag bit to mark
            // the number as generated. A non-empty id attribute replaces it with the hash of its
            // value.
            record.m_Id = (uint64_t)(out->m_Tags.Size() + 1) | TEXT_TAG_ID_GENERATED;
            const MarkupAttribute* id = FindAttribute(tag, MARKUP_ATTR_ID);
            if (id && id->m_Value.m_Length > 0)
                record.m_Id = qeHashBuffer64(ValueText(tag, *id), id->m_Value.m_Length);
            record.m_FirstCodePoint = e.m_FirstCodePoint;
            record.m_CodePointCount = e.m_CodePointCount;
            record.m_FirstAttribute = (uint16_t)out->m_TagAttributes.Size();
            record.m_AttributeCount = (uint16_t)tag.m_Count;
            for (uint32_t a = 0; a < tag.m_Count; ++a)
            {
                const MarkupAttribute& src = tag.m_Attributes[a];
                TextTagAttribute attribute = {src.m_Name.m_Offset, src.m_Value.m_Offset, src.m_Name.m_Length, src.m_Value.m_Length};
                out->m_TagAttributes.Push(attribute);
            }
            if (e.m_Kind == MARKUP_TAG_SPRITE)
            {
                // A sprite cannot be laid out without the image callback, so the whole build
                // fails, and so it does for a malformed width or height. This is stricter than for
                // other tags, which are ignored with a warning.
                if (!settings->m_InlineImage)
                    return false;
                if (!ReadSpriteSize(tag, MARKUP_ATTR_WIDTH, ctx->m_Base, &record.m_Width) ||
                    !ReadSpriteSize(tag, MARKUP_ATTR_HEIGHT, ctx->m_Base, &record.m_Height))
                    return false;
            }
            out->m_Tags.Push(record);
        }

        // Images are requested only after the records of all tags are complete. A failure in the
        // pass above therefore has no images to give back.
        for (uint32_t i = 0; i < out->m_Tags.Size(); ++i)
        {
            TextTag* tag = &out->m_Tags[i];
            if (tag->m_Kind != sprite_hash)
                continue;
            bool ok = settings->m_InlineImage(settings->m_InlineImageUserData, out->m_StringPool.Begin(),
                                              out->m_TagAttributes.Begin(), &tag->m_Width, &tag->m_Height, tag);
            // The callback receives pointers to the width and height and can change them, so they
            // are checked again although ReadSpriteSize accepted the original values.
            bool sized = isfinite(tag->m_Width) && tag->m_Width > 0.0f && isfinite(tag->m_Height) && tag->m_Height > 0.0f;
            if (!ok || !sized)
            {
                // If the callback succeeded but left a bad size, its image is released as well; if
                // it refused, just those before it. For i = 2 that means the first three tags or
                // the first two.
                ReleaseImages(settings, out, ok ? i + 1 : i);
                return false;
            }
        }
        return true;
    }

    // Used at the start of a build and on failure, so a caller finds either complete tables or
    // empty ones.
    static void ClearTables(StyleRunTables* out)
    {
        out->m_Styles.SetSize(0);
        out->m_Effects.SetSize(0);
        out->m_EffectIndices.SetSize(0);
        out->m_Runs.SetSize(0);
        out->m_StringPool.SetSize(0);
        out->m_Tags.SetSize(0);
        out->m_TagAttributes.SetSize(0);
    }

    // Resolves the elements, then builds the runs from their states, and handles tags last. That
    // order matters: BuildTags acquires images and releases them itself when it fails, so no later
    // step may fail while they are held. styles may be null.
    bool BuildStyleRuns(const StyleSource* styles, const MarkupDocument* document, const LayoutSettings* settings,
                        StyleRunTables* out)
    {
        if (!out)
            return false;
        // Comes before the other arguments are checked, so results of an earlier build do not
        // survive a rejected call.
        ClearTables(out);
        if (!document || !settings)
            return false;
        uint32_t element_count = document->m_Elements.Size();
        uint32_t span_count = document->m_Runs.Size();
        // Element 0, the root, must exist. The upper limit keeps the element indices below
        // NO_ELEMENT.
        if (element_count == 0 || element_count > MAX_RECORDS || span_count > MAX_RECORDS)
            return false;

        BuildContext ctx;
        ctx.m_Source = styles;
        ctx.m_Document = document;
        ctx.m_Settings = settings;
        ctx.m_Out = out;
        ctx.m_Base = settings->m_Size;
        ctx.m_States.SetCapacity(element_count);
        // Given its full size up front, because ResolveElement holds pointers to a state and its
        // parent's state at once, and the array must not move under them.
        ctx.m_States.SetSize(element_count);
        ctx.m_EffectParent.SetCapacity(element_count);
        ctx.m_EffectParent.SetSize(element_count);
        ctx.m_MotionParent.SetCapacity(element_count);
        ctx.m_MotionParent.SetSize(element_count);
        ctx.m_EffectRecord.SetCapacity(element_count);
        ctx.m_EffectRecord.SetSize(element_count);

        InitRootState(&ctx, &ctx.m_States[0]);
        // The loop below begins at 1, so the root's links are set here. They end each walk
        // outward.
        ctx.m_EffectParent[0] = NO_ELEMENT;
        ctx.m_MotionParent[0] = NO_ELEMENT;
        // Ascending order is required: a state starts as a copy of its parent's, which must be
        // final by then.
        for (uint32_t i = 1; i < element_count; ++i)
        {
            if (!ResolveElement(&ctx, i))
            {
                ClearTables(out);
                return false;
            }
        }

        if (span_count)
        {
            // Starts small, since many runs tend to share few styles, and FindOrAddStyle enlarges
            // it on demand. 32 entries get 21 buckets; a single entry would get 0, which is raised
            // to 1.
            uint32_t capacity = span_count < 32 ? span_count : 32;
            uint32_t buckets = capacity * 2 / 3;
            ctx.m_StyleTable.SetCapacity(buckets ? buckets : 1, capacity);
        }
        for (uint32_t i = 0; i < span_count; ++i)
        {
            if (!BuildRun(&ctx, document->m_Runs[i]))
            {
                ClearTables(out);
                return false;
            }
        }
        if (!BuildTags(&ctx))
        {
            ClearTables(out);
            return false;
        }
        return true;
    }

    // Compiling a named style

    static void RemoveGradients(qeArray<StyleEffect>* effects)
    {
        // Compacts in place and keeps the order of the other effects. The write position never
        // passes the read position.
        uint32_t kept = 0;
        for (uint32_t i = 0; i < effects->Size(); ++i)
            if ((*effects)[i].m_Type != STYLE_EFFECT_GRADIENT)
                (*effects)[kept++] = (*effects)[i];
        effects->SetSize(kept);
    }

    // Applies element i of a tag list to the one style; false when it breaks its rule.
    static bool CompileElement(const MarkupDocument* doc, uint32_t i, StyleDescription* style,
                               qeArray<StyleEffect>* effects, StyleDecoration* decoration)
    {
        // The tags of a named style act one after another on a single style, with no nesting and
        // no inherited state. An invalid tag fails the compilation here instead of being ignored.
        Tag tag;
        if (!GetTag(doc, i, &tag))
            return false;
        switch (tag.m_Element->m_Kind)
        {
        case MARKUP_TAG_GRADIENT:
        case MARKUP_TAG_SHAKE:
        case MARKUP_TAG_WAVE:
        {
            StyleEffect effect;
            // A named style has no text of its own, so its effects get the fixed range of one code
            // point starting at 0.
            if (!MakeEffect(tag, 0, 1, &effect))
                return false;
            effects->GrowFor(1, FIRST_CAPACITY, UINT32_MAX);
            effects->Push(effect);
            return true;
        }
        case MARKUP_TAG_STRIKE:
        case MARKUP_TAG_UL:
        {
            // When the caller did not ask for decorations, these tags are accepted without reading
            // their attributes.
            if (!decoration)
                return true;
            uint8_t flag;
            uint8_t pattern;
            if (!ReadDecoration(tag, &flag, &pattern))
                return false;
            decoration->m_Flags |= flag;
            if (flag == DECORATION_UNDERLINE)
                decoration->m_UnderlinePattern = pattern;
            else
                decoration->m_StrikePattern = pattern;
            return true;
        }
        case MARKUP_TAG_COLOR:
            // The size of 1 is not used, since resolve is false: a named style keeps relative
            // sizes with their unit, and BuildRun applies the base later.
            if (!ApplyStyleTag(tag, 1.0f, false, style))
                return false;
            // Brings the rule of AppendRunEffects to a flat list: a color tag overrides the
            // gradients before it, while a gradient that follows it stays. Wave and shake effects
            // are kept.
            RemoveGradients(effects);
            return true;
        case MARKUP_TAG_OUTLINE:
        case MARKUP_TAG_SHADOW:
        case MARKUP_TAG_SIZE:
            return ApplyStyleTag(tag, 1.0f, false, style);
        // Accepted with no change to the style, and its attributes are not checked.
        case MARKUP_TAG_LINK:
            return true;
        case MARKUP_TAG_SPRITE:
        {
            // The sizes are read only to check them and are then dropped. The base of 1 serves
            // just to make absent and relative values resolve.
            float size;
            return ReadSpriteSize(tag, MARKUP_ATTR_WIDTH, 1.0f, &size) && ReadSpriteSize(tag, MARKUP_ATTR_HEIGHT, 1.0f, &size);
        }
        default:
            return false;
        }
    }

    // *out_style and *out_decoration are written only when all tags have compiled. out_effects is
    // emptied at the start, filled along the way and emptied again on failure. error and
    // out_decoration may be null.
    bool CompileStyleMarkup(const char* markup, uint32_t length, StyleDescription* out_style,
                            qeArray<StyleEffect>* out_effects, StyleDecoration* out_decoration, MarkupError* error)
    {
        // Takes the place of a null error, so the code below can write to it without testing.
        MarkupError local;
        if (!error)
            error = &local;
        memset(error, 0, sizeof(*error));
        if (!out_style || !out_effects)
        {
            error->m_Code = MARKUP_ERROR_INVALID_ENCODING;
            return false;
        }
        out_effects->SetSize(0);

        MarkupDocument* doc = 0;
        // The parser reports its own failure through error. Once it succeeds the document belongs
        // to this function, and both ways out below delete it.
        if (ParseMarkupTagList(markup, length, &doc, error) != MARKUP_RESULT_OK)
            return false;

        StyleDescription style;
        ResetStyle(&style);
        StyleDecoration decoration = {0, 0, 0};
        uint32_t element_count = doc->m_Elements.Size();
        for (uint32_t i = 1; i < element_count; ++i)
        {
            if (!CompileElement(doc, i, &style, out_effects, out_decoration ? &decoration : 0))
            {
                // Has to be read before the document is deleted a few lines down.
                error->m_Position = doc->m_Elements[i].m_Name.m_Offset - 1;
                error->m_Code = MARKUP_ERROR_UNEXPECTED_CHARACTER;
                out_effects->SetSize(0);
                DeleteMarkupDocument(doc);
                return false;
            }
        }
        // The style, effects and decoration hold values and no pointers into the document, so it
        // can go before they are handed out.
        DeleteMarkupDocument(doc);
        *out_style = style;
        if (out_decoration)
            *out_decoration = decoration;
        return true;
    }
}
