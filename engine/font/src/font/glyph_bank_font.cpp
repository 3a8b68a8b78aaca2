/*
 * Presents a bank of ready-made glyphs, reached through the callbacks of a GlyphBankSource, as an
 * ordinary font record. CreateGlyphBankFont fills the function table and keeps the source pointer,
 * and each operation that needs the bank gets back to it by casting the handle. A code point is
 * found by binary search, and the resulting index, less one, selects the glyph data. Bitmaps are
 * lent straight from the bank and flagged as not owned, so they must not be used after the bank's
 * data is gone.
 */
#include <qesdk/font/glyph_bank_font.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/hash.h>

namespace qeFont
{
    namespace
    {
        struct GlyphBankFont
        {
            // Must stay the first member: handles point at this field and are cast back to
            // GlyphBankFont.
            Font             m_Font;
            // The pointer is kept, not copied, so the source must outlive the font's last call.
            GlyphBankSource* m_Source;
        };

        const uint32_t RESULT_FAILED = 2;

        GlyphBankSource* SourceOf(HFont font)
        {
            return ((GlyphBankFont*)font)->m_Source;
        }

        void Destroy(HFont font)
        {
            GlyphBankSource* source = SourceOf(font);
            // The release callback is optional. The source struct is not freed here, so disposing
            // of it is up to the callback or its creator. The path is left for DestroyFont.
            if (source->m_Release)
                source->m_Release(source->m_UserData);
            free(font);
        }

        uint32_t GetResourceSize(HFont font)
        {
            uint64_t size = SourceOf(font)->m_ResourceSize;
            // The sum is capped at the largest 32-bit value instead of wrapping round to a small
            // size.
            if (size > 0xFFFFFFFFull - sizeof(GlyphBankFont))
                return 0xFFFFFFFFu;
            return (uint32_t)(size + sizeof(GlyphBankFont));
        }

        // Bank glyphs are stored at their pixel size.
        float GetScaleFromSize(HFont, uint32_t)
        {
            return 1.0f;
        }

        float GetAscent(HFont font, float scale)
        {
            return SourceOf(font)->m_MaxAscent * scale;
        }

        float GetDescent(HFont font, float scale)
        {
            return SourceOf(font)->m_MaxDescent * scale;
        }

        float GetLineGap(HFont, float)
        {
            return 0.0f;
        }

        // Glyph indices are positions + 1 so that 0 can mean "missing".
        uint32_t CodePointToGlyphIndex(HFont font, uint32_t code_point)
        {
            GlyphBankSource* source = SourceOf(font);
            // The search needs the bank's code points in ascending order. Signed 64-bit bounds let
            // high drop to -1, which happens at once for an empty bank and also when the code
            // point sorts before the first entry; an unsigned bound would wrap.
            int64_t low = 0;
            int64_t high = (int64_t)source->m_GlyphCount - 1;
            while (low <= high)
            {
                int64_t middle = low + (high - low) / 2;
                uint32_t found = source->m_GetCodePoint(source->m_UserData, (uint32_t)middle);
                if (found == code_point)
                    return (uint32_t)middle + 1;
                if (found < code_point)
                    low = middle + 1;
                else
                    high = middle - 1;
            }
            return 0;
        }

        // The integer part of a bitmap extent plus the padding on both sides;
        // false when a corrupt bank gives an extent that is not finite,
        // negative or too large for the glyph's 16-bit size.
        bool BitmapExtent(float extent, uint32_t padding, uint16_t* out)
        {
            // Written as a negated test so that NaN is refused too, and done before the
            // conversion, which is undefined for values out of range. An extent of 12.7 with
            // padding 2 gives 12 + 4 = 16.
            if (!(extent >= 0.0f) || extent >= 65536.0f)
                return false;
            uint64_t value = (uint64_t)extent + 2ull * padding;
            if (value > 0xFFFF)
                return false;
            *out = (uint16_t)value;
            return true;
        }

        uint32_t LoadGlyph(HFont font, uint32_t glyph_index, const GlyphRequest* request, Glyph* glyph)
        {
            GlyphBankSource* source = SourceOf(font);
            GlyphBankGlyph bank_glyph;
            memset(&bank_glyph, 0, sizeof(bank_glyph));
            // The index is range-checked before the callback sees it, less one, as a position.
            // Failing here leaves the caller's glyph unchanged.
            if (glyph_index == 0 || source->m_GlyphCount < 0 || glyph_index > (uint32_t)source->m_GlyphCount ||
                !request || !glyph || !source->m_GetGlyphData(source->m_UserData, glyph_index - 1, &bank_glyph))
                return RESULT_FAILED;

            // The bitmap fields are cleared first, so every later return without a bitmap leaves a
            // record that FreeGlyph accepts as having nothing to free.
            glyph->m_Bitmap = 0;
            glyph->m_DataSize = 0;
            glyph->m_BitmapWidth = 0;
            glyph->m_BitmapHeight = 0;
            glyph->m_Channels = 0;
            glyph->m_Flags = 0;

            glyph->m_Width = bank_glyph.m_Width;
            glyph->m_Height = bank_glyph.m_Ascent + bank_glyph.m_Descent;
            glyph->m_Advance = bank_glyph.m_Advance;
            glyph->m_LeftBearing = bank_glyph.m_LeftBearing;
            glyph->m_Ascent = bank_glyph.m_Ascent;
            glyph->m_Descent = bank_glyph.m_Descent;
            glyph->m_GlyphIndex = glyph_index;
            glyph->m_Codepoint = bank_glyph.m_CodePoint;

            // Layout metrics replace the width and bearing only when no bitmap is wanted. With a
            // bitmap, the width must remain the bitmap's own, because the pixel size below is
            // computed from it.
            if (source->m_HasLayoutMetrics && !request->m_GenerateBitmap)
            {
                glyph->m_Width = bank_glyph.m_LayoutWidth;
                glyph->m_LeftBearing = bank_glyph.m_LayoutLeftBearing;
            }
            // A glyph without image data, such as a blank, still succeeds: its metrics are valid
            // and its bitmap stays null.
            if (!request->m_GenerateBitmap || !bank_glyph.m_Data || bank_glyph.m_DataSize == 0)
                return 0;

            uint16_t width, height;
            // On failure the metrics are already written but the bitmap is still null, so nothing
            // needs releasing.
            if (!BitmapExtent(glyph->m_Width, source->m_GlyphPadding, &width) ||
                !BitmapExtent(glyph->m_Height, source->m_GlyphPadding, &height))
                return RESULT_FAILED;
            glyph->m_Bitmap = (uint8_t*)bank_glyph.m_Data;
            glyph->m_DataSize = bank_glyph.m_DataSize;
            glyph->m_BitmapWidth = width;
            glyph->m_BitmapHeight = height;
            glyph->m_Channels = source->m_GlyphChannels;
            // Without the not-owned flag, FreeGlyph would call free on memory that belongs to the
            // bank.
            glyph->m_Flags = (uint8_t)(bank_glyph.m_DataFlags | GLYPH_FLAG_NOT_OWNED);
            return 0;
        }

        // Bank bitmaps belong to the bank. A glyph whose bitmap was replaced
        // by an owned one (the glyph generator widens bank bitmaps to three
        // channels) frees that one here, as font-file glyphs do.
        uint32_t FreeGlyph(HFont, Glyph* glyph)
        {
            if (glyph && glyph->m_Bitmap && !(glyph->m_Flags & GLYPH_FLAG_NOT_OWNED))
            {
                free(glyph->m_Bitmap);
                glyph->m_Bitmap = 0;
                glyph->m_DataSize = 0;
            }
            return 0;
        }
    }

    HFont CreateGlyphBankFont(const char* path, GlyphBankSource* source)
    {
        // When creation fails, here or on a failed allocation, the release callback is not run, so
        // the source remains the caller's to dispose of.
        if (!path || !source || !source->m_GetCodePoint || !source->m_GetGlyphData || source->m_GlyphCount < 0)
            return 0;
        GlyphBankFont* bank_font = (GlyphBankFont*)calloc(1, sizeof(GlyphBankFont));
        if (!bank_font)
            return 0;
        char* path_copy = strdup(path);
        if (!path_copy)
        {
            free(bank_font);
            return 0;
        }
        Font* font = &bank_font->m_Font;
        font->m_Type = FONT_TYPE_GLYPHBANK;
        font->m_Path = path_copy;
        font->m_PathHash = qeHashString32(path);
        font->m_Destroy = Destroy;
        font->m_GetResourceSize = GetResourceSize;
        font->m_GetScaleForSize = GetScaleFromSize;
        font->m_GetAscent = GetAscent;
        font->m_GetDescent = GetDescent;
        font->m_GetLineGap = GetLineGap;
        font->m_GetGlyphIndex = CodePointToGlyphIndex;
        font->m_LoadGlyph = LoadGlyph;
        font->m_FreeGlyph = FreeGlyph;
        bank_font->m_Source = source;
        return font;
    }
}
