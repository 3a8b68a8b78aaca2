/*
 * Loads a glyph with its bitmap and, when an outline or shadow needs it, repacks the bitmap into
 * three channels: face, outline and shadow. GenerateGlyph picks the loader, decides whether to
 * widen, fills the new buffer with WidenChannels, may blur the shadow channel, and then swaps the
 * buffer into the glyph. In distance-field mode the shadow is computed from the distance values;
 * in bitmap mode it is copied from the face or outline coverage. The old bitmap is released
 * through the font that made it, since only the font knows whether it may be freed.
 */
#include <qesdk/font/glyph_gen.h>

#include <qesdk/font/glyph_bank_font.h>
#include <qesdk/font/sdf.h>

#include <stdlib.h>
#include <string.h>

namespace qeFont
{
    namespace
    {
        const uint32_t RESULT_FAILED = 2;
        const uint32_t OUT_CHANNELS = 3;

        // The shadow ramp of a distance field: the outline edge value
        // (191.25 = 0.75 * 255 at outline width 0) moves inwards by
        // 63.75 / spread per pixel of outline, and everything at or inside the
        // moved edge casts the full shadow value.
        uint8_t ShadowFromDistance(uint8_t t, float m)
        {
            // With spread 3 and outline 1, m is 191.25 - 21.25 = 170, so a value of 85 gives 0.5
            // and a shadow of 95, while 170 and above give 191. The negated test below also turns
            // the NaN of 0 / 0 into 0.
            float v = (float)t / m;
            if (!(v > 0.0f))
                v = 0.0f;
            if (v > 1.0f)
                v = 1.0f;
            return (uint8_t)(v * 0.75f * 255.0f);
        }

        void WidenChannels(const Glyph* glyph, const GlyphGenOptions* options, uint8_t* out, uint32_t pixels)
        {
            const uint8_t* in = glyph->m_Bitmap;
            uint32_t in_channels = glyph->m_Channels;
            bool bitmap_mode = options->m_BitmapMode != 0;
            bool outline = options->m_OutlineWidth > 0.0f;
            // Used in distance-field mode only. The division relies on GenerateGlyph having
            // refused a spread that is not above zero.
            float m = 191.25f - (63.75f / options->m_Spread) * options->m_OutlineWidth;
            for (uint32_t i = 0; i < pixels; ++i)
            {
                const uint8_t* src = in + (size_t)i * in_channels;
                uint8_t* dst = out + (size_t)i * OUT_CHANNELS;
                uint8_t t = src[0];
                uint8_t outline_value = 0;
                uint8_t shadow = 0;
                if (!bitmap_mode)
                {
                    shadow = ShadowFromDistance(t, m);
                }
                else if (outline)
                {
                    // A one-channel source has no outline coverage, and reading src[1] there would
                    // pick up the next pixel, or run past the end on the last one.
                    outline_value = in_channels > 1 ? src[1] : 0;
                    if (options->m_Shadow)
                        shadow = options->m_ShadowFromOutline ? outline_value : t;
                }
                else if (options->m_Shadow && !options->m_ShadowFromOutline)
                {
                    // Without an outline there is no outline coverage to cast a shadow from, so a
                    // shadow asked for from the outline stays 0.
                    shadow = t;
                }
                dst[0] = t;
                dst[1] = outline_value;
                dst[2] = shadow;
            }
        }

        uint32_t Fail(HFont font, Glyph* glyph)
        {
            // The release must come before the clearing, because it reads the bitmap pointer and
            // ownership flag. The caller then gets an all-zero record that needs no freeing.
            font->m_FreeGlyph(font, glyph);
            memset(glyph, 0, sizeof(*glyph));
            return RESULT_FAILED;
        }

        // The blur pass count is the integer part of the blur, saturated so
        // that a huge value cannot overflow the conversion.
        uint32_t BlurPasses(float blur)
        {
            // Fractions are dropped, so 2.9 gives two passes and 0.5 gives none; negative and NaN
            // blurs also give none.
            if (!(blur > 0.0f))
                return 0;
            if (blur >= 4294967295.0f)
                return 0xFFFFFFFFu;
            return (uint32_t)blur;
        }
    }

    GlyphGenOptions* InitGlyphGenOptions(GlyphGenOptions* options)
    {
        // Fields not set below stay zero, which means distance-field mode with no outline, shadow
        // or blur. The edge value 191 is 0.75 * 255 rounded down, in line with the shadow ramp.
        memset(options, 0, sizeof(*options));
        options->m_Scale = 1.0f;
        options->m_Spread = 3.0f;
        options->m_EdgeValue = 191;
        options->m_Antialias = 1;
        return options;
    }

    uint32_t GenerateGlyph(HFont font, uint32_t glyph_index, const GlyphGenOptions* options, Glyph* glyph)
    {
        // The negated comparisons refuse NaN as well as zero and negative values. This exit comes
        // before the glyph is cleared, so its contents stay as they were.
        if (!font || !options || !glyph || !(options->m_Scale > 0.0f) || !(options->m_Spread > 0.0f))
            return RESULT_FAILED;
        memset(glyph, 0, sizeof(*glyph));

        GlyphRequest request;
        memset(&request, 0, sizeof(request));
        request.m_Scale = options->m_Scale;
        request.m_GenerateBitmap = 1;
        request.m_Spread = options->m_Spread;
        request.m_EdgeValue = options->m_EdgeValue;

        bool bitmap_mode = options->m_BitmapMode != 0;
        uint32_t result;
        // Only font-file fonts can draw in bitmap mode from SdfParams. A bank font takes the other
        // branch whatever the mode, since its images already exist.
        if (bitmap_mode && (font->m_Type == FONT_TYPE_TRUETYPE || font->m_Type == FONT_TYPE_OPENTYPE))
        {
            SdfParams params;
            memset(&params, 0, sizeof(params));
            params.m_Scale = options->m_Scale;
            params.m_Spread = options->m_Spread;
            params.m_EdgeValue = options->m_EdgeValue;
            params.m_BitmapMode = 1;
            params.m_OutlineWidth = options->m_OutlineWidth;
            params.m_Antialias = options->m_Antialias;
            result = LoadFontFileGlyph(font, glyph_index, &request, &params, glyph);
        }
        else
        {
            result = font->m_LoadGlyph(font, glyph_index, &request, glyph);
        }
        // A zero result with a null bitmap is a success with metrics only, and there is nothing to
        // widen.
        if (result != 0 || !glyph->m_Bitmap)
            return result;

        // The modes widen for different reasons: bitmap mode for an outline or shadow,
        // distance-field mode for a positive shadow blur alone. In the latter the blur only
        // switches the extra channels on; no blur pass is run.
        bool widen = bitmap_mode ? (options->m_OutlineWidth > 0.0f || options->m_Shadow) : options->m_ShadowBlur > 0.0f;
        if (!widen)
            return 0;

        // A compressed bank bitmap, or one shorter than its size says, cannot
        // be read pixel by pixel.
        uint64_t pixels = (uint64_t)glyph->m_BitmapWidth * glyph->m_BitmapHeight;
        uint64_t out_size = pixels * OUT_CHANNELS;
        // The cap on the output size also guarantees that the pixel count fits the 32-bit argument
        // passed to WidenChannels.
        if ((glyph->m_Flags & GLYPH_FLAG_COMPRESSED) || glyph->m_Channels == 0 ||
            glyph->m_DataSize < pixels * glyph->m_Channels || out_size > 0xFFFFFFFFull)
            return Fail(font, glyph);
        // At least one byte is requested, because malloc(0) may return null and an empty bitmap
        // would then look like a failed allocation.
        uint8_t* out = (uint8_t*)malloc(out_size ? (size_t)out_size : 1);
        if (!out)
            return Fail(font, glyph);
        WidenChannels(glyph, options, out, (uint32_t)pixels);

        if (bitmap_mode && options->m_Shadow && options->m_ShadowBlur > 0.0f &&
            !BlurChannel(out, glyph->m_BitmapWidth, glyph->m_BitmapHeight, OUT_CHANNELS, 2, BlurPasses(options->m_ShadowBlur)))
        {
            free(out);
            return Fail(font, glyph);
        }

        // The font releases the old bitmap its own way (bank bitmaps are not
        // freed at all); the new one is the glyph's own.
        uint16_t width = glyph->m_BitmapWidth;
        uint16_t height = glyph->m_BitmapHeight;
        // Width and height are saved above because the font may reset the record while freeing.
        // WidenChannels has finished reading the old pixels by now, so they can go.
        font->m_FreeGlyph(font, glyph);
        glyph->m_Bitmap = out;
        glyph->m_DataSize = (uint32_t)out_size;
        glyph->m_BitmapWidth = width;
        glyph->m_BitmapHeight = height;
        glyph->m_Channels = OUT_CHANNELS;
        // Clearing the flags drops the not-owned mark, so a later FreeGlyph on a bank font frees
        // this malloc buffer.
        glyph->m_Flags = 0;
        return 0;
    }

    bool BlurChannel(uint8_t* bitmap, uint32_t width, uint32_t height, uint32_t channel_count,
                     uint32_t channel_index, uint32_t passes)
    {
        // Nothing to do counts as success, even with a null bitmap, so a blur below 1 does not
        // make the glyph fail.
        if (passes == 0 || width == 0 || height == 0)
            return true;
        if (!bitmap || channel_index >= channel_count)
            return false;
        uint64_t pixels = (uint64_t)width * height;
        if (pixels > 0xFFFFFFFFull)
            return false;
        // The channel is copied into a plane of its own, and each pass reads one plane and writes
        // the other; blurring in place would mix new values into neighbours still to be read.
        uint8_t* front = (uint8_t*)malloc((size_t)pixels);
        uint8_t* back = (uint8_t*)malloc((size_t)pixels);
        if (!front || !back)
        {
            free(front);
            free(back);
            return false;
        }
        for (uint64_t i = 0; i < pixels; ++i)
            front[i] = bitmap[i * channel_count + channel_index];

        for (uint32_t pass = 0; pass < passes; ++pass)
        {
            for (uint32_t y = 0; y < height; ++y)
            {
                const uint8_t* row = front + (size_t)y * width;
                uint8_t* out = back + (size_t)y * width;
                if (y == 0 || y == height - 1)
                {
                    // The first and last rows, like the first and last columns, lack a full set of
                    // neighbours and are copied unchanged. This also keeps above and below inside
                    // the plane.
                    memcpy(out, row, width);
                    continue;
                }
                const uint8_t* above = row - width;
                const uint8_t* below = row + width;
                out[0] = row[0];
                out[width - 1] = row[width - 1];
                for (uint32_t x = 1; x + 1 < width; ++x)
                {
                    // The weights 4, 2 and 1 add up to 16, so flat areas keep their value. A lone
                    // 255 among zeros becomes 63, with 31 beside it and 15 at the diagonals, each
                    // rounded down.
                    uint32_t sum = 4u * row[x]
                                 + 2u * (row[x - 1] + row[x + 1] + above[x] + below[x])
                                 + above[x - 1] + above[x + 1] + below[x - 1] + below[x + 1];
                    out[x] = (uint8_t)(sum / 16);
                }
            }
            // After the swap front holds the newest result, so the copy back reads front whatever
            // the number of passes.
            uint8_t* swap = front;
            front = back;
            back = swap;
        }

        for (uint64_t i = 0; i < pixels; ++i)
            bitmap[i * channel_count + channel_index] = front[i];
        free(front);
        free(back);
        return true;
    }
}
