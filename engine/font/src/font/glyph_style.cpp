// What a glyph of a text layout is drawn with: corner, outline and shadow
// colours from its style, moved and recoloured by the effects of its run
// (waves, shakes, gradient) at the layout's clock. The same clock always
// gives the same result.
#include "text_layout_private.h"

#include <math.h>
#include <string.h>

namespace qeFont
{
    namespace
    {
        const float TWO_PI = 6.2831855f;
        // Scales a 24-bit integer to an angle, so the full 24-bit range covers one turn.
        const float ANGLE_PER_STEP = 3.7450704e-7f;   // 2π / 2^24

        // The effect's colours by corner: top left, top right, bottom left,
        // bottom right (stored bottom row first).
        struct Corners
        {
            const float* m_TopLeft;
            const float* m_TopRight;
            const float* m_BottomLeft;
            const float* m_BottomRight;
        };

        Corners GradientCorners(const GradientEffect& g)
        {
            Corners c = {g.m_Colors[2], g.m_Colors[3], g.m_Colors[0], g.m_Colors[1]};
            return c;
        }

        // Blends the four corners: u runs from left (0) to right (1) and v from top (0) to bottom
        // (1). At u = v = 0.5 each corner contributes a quarter.
        void SampleGradient(const Corners& c, float u, float v, float out[4])
        {
            for (uint32_t i = 0; i < 4; ++i)
            {
                float top = c.m_TopLeft[i] + (c.m_TopRight[i] - c.m_TopLeft[i]) * u;
                float bottom = c.m_BottomLeft[i] + (c.m_BottomRight[i] - c.m_BottomLeft[i]) * u;
                out[i] = top + (bottom - top) * v;
            }
        }

        void ApplyWaveEffect(const TextLayout* layout, const LayoutGlyph& glyph, const StyleEffect& e, GlyphStyle* out)
        {
            const WaveEffect& wave = e.m_Wave;
            double t = (double)wave.m_Speed * layout->m_Time;
            // The whole turns are removed in double precision before narrowing to float, so the
            // motion stays smooth when the clock is large.
            float phase = (float)(t - floor(t));
            // A span-fitted wave moves all its glyphs together. Otherwise the position in the text
            // shifts the phase: with wavelength 8, the glyph two places in is a quarter turn
            // ahead. Subtracting as doubles allows a glyph before the effect's start without
            // unsigned wrap-around.
            float q = wave.m_Fit == EFFECT_FIT_SPAN ? 0.0f
                    : (float)((double)glyph.m_SourceIndex - (double)e.m_FirstCodePoint) / wave.m_Wavelength;
            out->m_OffsetY += wave.m_Amplitude * sinf((phase + q) * TWO_PI);
        }

        void ApplyShakeEffect(const TextLayout* layout, const LayoutGlyph& glyph, const StyleEffect& e, uint32_t effect_index,
                              GlyphStyle* out)
        {
            const ShakeEffect& shake = e.m_Shake;
            double t = (double)shake.m_Speed * layout->m_Time;
            double k = floor(t);
            float f = (float)(t - k);
            // With span fit every glyph shares one seed and the text shakes as a block; otherwise
            // each source index gets its own path.
            uint32_t seed = shake.m_Fit == EFFECT_FIT_SPAN ? e.m_FirstCodePoint : glyph.m_SourceIndex;
            // The step as an unsigned 32-bit count (wrapping, never undefined).
            uint32_t step = isfinite(k) ? (uint32_t)(int64_t)fmod(k, 4294967296.0) : 0;
            // Each step has a pseudo-random point on a circle, and the glyph moves in a straight
            // line from this step's point to the next. Since h1 of one step is h0 of the following
            // one, the motion has no jumps. The sines and cosines are blended, not the angles.
            float h0 = ShakeAngle(effect_index, seed, step);
            float h1 = ShakeAngle(effect_index, seed, step + 1);
            out->m_OffsetX += (sinf(h0) + (sinf(h1) - sinf(h0)) * f) * shake.m_Amplitude;
            out->m_OffsetY += (cosf(h0) + (cosf(h1) - cosf(h0)) * f) * shake.m_Amplitude;
        }

        void SetColor(float corner[4], const float sample[4], float alpha_cap)
        {
            corner[0] = sample[0];
            corner[1] = sample[1];
            corner[2] = sample[2];
            // The colour is replaced but the alpha can only go down: a corner at 0.5 stays at 0.5
            // under a sample of 0.8. The corner must therefore already hold its base alpha.
            corner[3] = fminf(corner[3], fminf(alpha_cap, sample[3]));
        }

        void ApplyGradientEffect(const TextLayout* layout, const LayoutGlyph& glyph, const StyleEffect& e, GlyphStyle* out)
        {
            const GradientEffect& g = e.m_Gradient;
            Corners corners = GradientCorners(g);
            // TriangleWave repeats every 2, so the factor 2 makes a speed of 1 run one full cycle
            // there and back per unit of time.
            float w = (float)(2.0 * (double)g.m_Speed * layout->m_Time);
            float n = (float)((double)glyph.m_SourceIndex - (double)e.m_FirstCodePoint);
            // Used as a divisor below; ApplyEffects does not pass on a gradient whose count is 0.
            float count = (float)e.m_CodePointCount;
            float u = 0.0f, v = 0.0f;
            bool one_colour = true;
            if (g.m_Fit == EFFECT_FIT_SPAN)
            {
                if (g.m_Mode == GRADIENT_MODE_HORIZONTAL)
                {
                    // The sweep uses the size of w, and a negative speed mirrors it, so it starts
                    // at the right edge instead of the left.
                    u = TriangleWave(fabsf(w));
                    if (g.m_Speed < 0.0f)
                        u = 1.0f - u;
                }
                else
                    u = TriangleWave(0.5f / count + w);
                v = TriangleWave(w + 0.5f);
            }
            else if (g.m_Fit == EFFECT_FIT_GLYPH && g.m_Mode == GRADIENT_MODE_HORIZONTAL)
            {
                // Samples at the middle of the glyph's share of the text: the second of four
                // glyphs gives 1.5 / 4 = 0.375 at time 0.
                u = TriangleWave((n + 0.5f) / count + w);
                v = 0.5f;
            }
            else
                one_colour = false;

            float sample[4];
            if (one_colour)
            {
                SampleGradient(corners, u, v, sample);
                for (uint32_t c = 0; c < 4; ++c)
                    SetColor(out->m_Colors[c], sample, 1.0f);
                return;
            }
            float e0 = 0.0f, d = 1.0f;
            if (g.m_Fit == EFFECT_FIT_AUTO)
            {
                // Each glyph takes its slice of the gradient: the second of four spans 0.25 to
                // 0.5. A glyph's right edge equals the left edge of the next, so colours join
                // without a seam. With other fits that get here, each glyph spans the full 0 to 1.
                e0 = fminf(fmaxf(n / count, 0.0f), 1.0f);
                d = fminf(fmaxf((n + 1.0f) / count, 0.0f), 1.0f);
            }
            // The order must match m_Colors: top left, top right, bottom left, bottom right.
            // Adding 1 to w gives the opposite end of the triangle wave, so at time 0 the top
            // samples v = 0 and the bottom v = 1.
            const float uv[4][2] = {{TriangleWave(e0 + w), TriangleWave(w)}, {TriangleWave(d + w), TriangleWave(w)},
                                    {TriangleWave(e0 + w), TriangleWave(w + 1.0f)}, {TriangleWave(d + w), TriangleWave(w + 1.0f)}};
            for (uint32_t c = 0; c < 4; ++c)
            {
                SampleGradient(corners, uv[c][0], uv[c][1], sample);
                // The infinite cap leaves only the corner's and the sample's own alpha to limit
                // the result.
                SetColor(out->m_Colors[c], sample, INFINITY);
            }
        }

        void ApplyEffects(const TextLayout* layout, const LayoutGlyph& glyph, GlyphStyle* out)
        {
            if (!IsValidRun(layout, glyph.m_Run))
                return;
            const TextRun& run = layout->m_Runs[glyph.m_Run];
            const StyleEffect* gradient = 0;
            for (uint32_t i = 0; i < run.m_EffectCount; ++i)
            {
                uint16_t index = GetRunEffectIndex(layout, run, i);
                if (index == 0xFFFF)
                    continue;
                const StyleEffect& e = layout->m_Effects[index];
                // Shakes and waves add to the offsets, so several of them combine. The effect's
                // index goes into the shake hash, which gives two shakes on the same text
                // different paths.
                if (e.m_Type == STYLE_EFFECT_SHAKE && e.m_Shake.m_Amplitude > 0.0f)
                    ApplyShakeEffect(layout, glyph, e, index, out);
                else if (e.m_Type == STYLE_EFFECT_WAVE && e.m_Wave.m_Amplitude != 0.0f)
                    ApplyWaveEffect(layout, glyph, e, out);
                else if (e.m_Type == STYLE_EFFECT_GRADIENT && e.m_CodePointCount != 0)
                    gradient = &e;
            }
            // Only the last gradient in the run's list is applied; earlier ones have no influence,
            // not even on alpha.
            if (gradient)
                ApplyGradientEffect(layout, glyph, *gradient, out);
        }
    }

    // Folds any number into 0 to 1, rising over one unit and falling over the next. Thus 1.5 gives
    // 0.5, and -0.25 wraps to 1.75 and gives 0.25. The use of floorf, which rounds down, makes
    // negative inputs follow the same pattern.
    float TriangleWave(float x)
    {
        float y = x - 2.0f * floorf(x / 2.0f);
        return y <= 1.0f ? y : 2.0f - y;
    }

    // Scrambles the bits with shifts and odd multipliers, each of which can be undone, so
    // different inputs give different outputs. An input of 0 stays 0.
    uint32_t MixHash32(uint32_t x)
    {
        x ^= x >> 16;
        x *= 0x7FEB352Du;
        x ^= x >> 15;
        x *= 0x846CA68Bu;
        x ^= x >> 16;
        return x;
    }

    float ShakeAngle(uint32_t effect, uint32_t seed, uint32_t step)
    {
        // The constant added to the effect keeps effect 0 from mixing to 0. The result depends on
        // nothing but the three arguments, which is what makes a shake repeatable.
        uint32_t m = MixHash32(MixHash32(effect + 0x9E3779B9u) ^ MixHash32(step) ^ seed);
        // A float holds 24-bit integers exactly, so keeping the low 24 bits loses nothing in the
        // conversion. The value 0x800000 gives half a turn.
        return (float)(m & 0xFFFFFFu) * ANGLE_PER_STEP;
    }

    void GetTextLayoutGlyphStyle(const TextLayout* layout, uint32_t glyph_index, const float default_color[4], GlyphStyle* out)
    {
        memset(out, 0, sizeof(*out));
        static const float WHITE[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        const LayoutGlyph* glyph = layout && glyph_index < layout->m_Glyphs.Size() ? &layout->m_Glyphs[glyph_index] : 0;
        // A null layout, or a glyph or style index out of range, still yields a drawable style:
        // the default colour, white outline and shadow colours, and everything else zero.
        if (!glyph || glyph->m_Style >= layout->m_Styles.Size())
        {
            for (uint32_t c = 0; c < 4; ++c)
                memcpy(out->m_Colors[c], default_color, sizeof(out->m_Colors[c]));
            memcpy(out->m_OutlineColor, WHITE, sizeof(WHITE));
            memcpy(out->m_ShadowColor, WHITE, sizeof(WHITE));
            return;
        }
        const StyleDescription& s = layout->m_Styles[glyph->m_Style];
        uint32_t flags = s.m_Flags;
        out->m_OutlineWidth = s.m_OutlineWidth;
        out->m_ShadowX = s.m_ShadowX;
        out->m_ShadowY = s.m_ShadowY;
        out->m_ShadowBlur = s.m_ShadowBlur;
        out->m_Flags = flags;
        bool face = (flags & STYLE_FLAG_FACE_COLOR) != 0;
        for (uint32_t c = 0; c < 4; ++c)
        {
            const float* rgb = face ? s.m_FaceColor : default_color;
            out->m_Colors[c][0] = rgb[0];
            out->m_Colors[c][1] = rgb[1];
            out->m_Colors[c][2] = rgb[2];
            // A face colour replaces the default RGB but not its alpha; the lower alpha wins, so
            // fading the default colour fades styled text too.
            out->m_Colors[c][3] = face ? fminf(default_color[3], s.m_FaceColor[3]) : default_color[3];
        }
        memcpy(out->m_OutlineColor, (flags & STYLE_FLAG_OUTLINE_COLOR) ? s.m_OutlineColor : WHITE, sizeof(WHITE));
        memcpy(out->m_ShadowColor, (flags & STYLE_FLAG_SHADOW_COLOR) ? s.m_ShadowColor : WHITE, sizeof(WHITE));
        // Separate alpha values are written after the colours, since the colour copies carry an
        // alpha that would overwrite them.
        if (flags & STYLE_FLAG_OUTLINE_ALPHA)
            out->m_OutlineColor[3] = s.m_OutlineAlpha;
        if (flags & STYLE_FLAG_SHADOW_ALPHA)
            out->m_ShadowColor[3] = s.m_ShadowAlpha;
        // Comes after the alpha override, so an explicit width that is not above zero hides the
        // outline whatever alpha was asked for.
        if ((flags & STYLE_FLAG_OUTLINE_WIDTH) && !(out->m_OutlineWidth > 0.0f))
            out->m_OutlineColor[3] = 0.0f;
        // Effects run last because a gradient takes the minimum with the corner alphas set above.
        ApplyEffects(layout, *glyph, out);
    }

    void GetTextLayoutGlyphColors(const TextLayout* layout, uint32_t glyph, const float default_color[4], float out[4][4])
    {
        GlyphStyle style;
        GetTextLayoutGlyphStyle(layout, glyph, default_color, &style);
        // The size is taken from the struct's array, as out is only a pointer inside this
        // function.
        memcpy(out, style.m_Colors, sizeof(style.m_Colors));
    }

    bool TextLayoutHasOutline(const TextLayout* layout)
    {
        if (!layout)
            return false;
        // Goes by the style list, not by the glyphs that use it. An outline colour without a width
        // counts, but an explicit width of 0 rules the style out even with a colour, and an
        // outline alpha alone does not count.
        for (const StyleDescription& s : layout->m_Styles)
            if ((s.m_Flags & (STYLE_FLAG_OUTLINE_COLOR | STYLE_FLAG_OUTLINE_WIDTH)) &&
                (!(s.m_Flags & STYLE_FLAG_OUTLINE_WIDTH) || s.m_OutlineWidth > 0.0f))
                return true;
        return false;
    }

    float GetTextLayoutMaxOutlineWidth(const TextLayout* layout)
    {
        float widest = 0.0f;
        if (!layout)
            return widest;
        // Widths count only where the style sets the width flag, and the result is 0 when no such
        // width is positive.
        for (const StyleDescription& s : layout->m_Styles)
            if ((s.m_Flags & STYLE_FLAG_OUTLINE_WIDTH) && s.m_OutlineWidth > widest)
                widest = s.m_OutlineWidth;
        return widest;
    }

    bool TextLayoutHasShadow(const TextLayout* layout)
    {
        if (!layout)
            return false;
        // Any flag bit above the lowest four counts as a shadow, so this test depends on the
        // numeric values of the style flags. The shadow's offset, blur and alpha are not looked
        // at.
        for (const StyleDescription& s : layout->m_Styles)
            if (s.m_Flags & ~(uint32_t)0xF)
                return true;
        return false;
    }
}
