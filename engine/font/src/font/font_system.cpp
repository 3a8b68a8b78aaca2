/*
 * Turns a path or a block of bytes into a font handle, and sends later calls through the function
 * pointers stored in the font's record. The extension picks the type; the loaded font then passes
 * through NameFont, which attaches a heap copy of the name and its hash. From there the wrappers
 * assert a non-null handle and forward, so font-file and bank fonts look alike. Lookup runs in two
 * steps, code point to glyph index and index to glyph, with index 0 meaning that the font lacks
 * the character. Loaded glyphs go back through FreeGlyph.
 */
#include <qesdk/font/font_system.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <ylib/utf8.h>
#include "font_private.h"

namespace qeFont
{
    namespace
    {
        // GetGlyph returns this when the lookup gives index 0. Success is 0, so callers test for
        // non-zero.
        const uint32_t RESULT_NO_GLYPH = 2;

        // The text from the last '.' (NUL included) must be one of exactly
        // four forms; mixed case and longer extensions are not font files.
        int TypeFromPath(const char* path, const char** out_extension)
        {
            // The extension is set before any return, so the log call has a string to print even
            // for a null path or a name without a dot. It points into the path and lives no longer
            // than it does.
            const char* dot = path ? strrchr(path, '.') : 0;
            *out_extension = dot ? dot : "";
            if (!dot)
                return -1;
            if (strcmp(dot, ".ttf") == 0 || strcmp(dot, ".TTF") == 0)
                return FONT_TYPE_TTF;
            if (strcmp(dot, ".otf") == 0 || strcmp(dot, ".OTF") == 0)
                return FONT_TYPE_OTF;
            return -1;
        }

        int TypeFromPathLogged(const char* path)
        {
            const char* extension;
            int type = TypeFromPath(path, &extension);
            if (type < 0)
                qeLogError("Unsupported file type: '%s'", extension);
            return type;
        }

        // Names a new font (null passes through); the font goes when the name cannot be kept.
        HFont NameFont(const char* name, int type, HFont font)
        {
            if (!font)
                return 0;
            char* path = strdup(name);
            if (!path)
            {
                // No path is attached yet, so the font's own destroy operation is enough here. The
                // caller gets null and has nothing left to release.
                font->m_Destroy(font);
                return 0;
            }
            font->m_Type = (uint32_t)type;
            font->m_Path = path;
            font->m_PathHash = qeHashString32(name);
            return font;
        }

        void PrintIndent(int levels)
        {
            for (int i = 0; i < levels; ++i)
                printf("  ");
        }
    }

    int GetFontTypeFromPath(const char* path)
    {
        const char* extension;
        return TypeFromPath(path, &extension);
    }

    HFont LoadFontFromPath(const char* path)
    {
        // The file is read before its extension is checked, so a file that cannot be read returns
        // null without the unsupported-type message.
        uint32_t size = 0;
        uint8_t* data = ReadFontFile(path, &size);
        if (!data)
            return 0;
        int type = TypeFromPathLogged(path);
        if (type < 0)
        {
            // Until AdoptFontFileData is called the bytes belong to this function, so this exit
            // frees them. After that call they belong to the font, or are already freed if parsing
            // failed, and must not be freed here.
            free(data);
            return 0;
        }
        return NameFont(path, type, AdoptFontFileData(path, data, size));
    }

    HFont LoadFontFromMemory(const char* name, const void* data, uint32_t size, bool copy)
    {
        if (!name)
            return 0;
        // The name stands in for a path: its extension alone decides the type, so a memory font
        // called "body" is refused while "body.ttf" goes on to be parsed.
        int type = TypeFromPathLogged(name);
        if (type < 0)
            return 0;
        return NameFont(name, type, CreateFontFileFont(name, data, size, copy ? 1 : 0));
    }

    // A font's m_Destroy must leave m_Path alone, because it is freed here. The path therefore has
    // to be a heap string, as the strdup copies in NameFont and CreateGlyphBankFont are.
    void DestroyFont(HFont hfont)
    {
        QE_ASSERT(hfont);
        // The destroy operation frees the record, so the path goes afterwards.
        char* path = hfont->m_Path;
        hfont->m_Destroy(hfont);
        free(path);
    }

    FontType GetType(HFont font)
    {
        QE_ASSERT(font);
        return (FontType)font->m_Type;
    }

    const char* GetPath(HFont font)
    {
        QE_ASSERT(font);
        return font->m_Path;
    }

    uint32_t GetPathHash(HFont font)
    {
        QE_ASSERT(font);
        return font->m_PathHash;
    }

    float GetScaleFromSize(HFont font, float size)
    {
        QE_ASSERT(font);
        // Truncated like any float to integer conversion, but a negative,
        // non-finite or huge size must not overflow it.
        uint32_t whole = 0;
        // The float constant rounds to 2^32, so any size that passes to the next branch fits in 32
        // bits. A size of 12.9 becomes 12, and NaN fails both tests and stays 0.
        if (size >= 4294967295.0f)
            whole = 0xFFFFFFFFu;
        else if (size > 0.0f)
            whole = (uint32_t)size;
        return font->m_GetScaleForSize(font, whole);
    }

    float GetAscent(HFont font, float scale)
    {
        QE_ASSERT(font);
        return font->m_GetAscent(font, scale);
    }

    float GetDescent(HFont font, float scale)
    {
        QE_ASSERT(font);
        return font->m_GetDescent(font, scale);
    }

    float GetLineGap(HFont font, float scale)
    {
        QE_ASSERT(font);
        return font->m_GetLineGap(font, scale);
    }

    uint32_t GetResourceSize(HFont font)
    {
        QE_ASSERT(font);
        return font->m_GetResourceSize(font);
    }

    uint32_t CodePointToGlyphIndex(HFont font, uint32_t code_point)
    {
        QE_ASSERT(font);
        return font->m_GetGlyphIndex(font, code_point);
    }

    uint32_t GetGlyphByIndex(HFont font, uint32_t glyph_index, const GlyphOptions* options, Glyph* glyph)
    {
        QE_ASSERT(font);
        return font->m_LoadGlyph(font, glyph_index, options, glyph);
    }

    uint32_t FreeGlyph(HFont font, Glyph* glyph)
    {
        QE_ASSERT(font);
        return font->m_FreeGlyph(font, glyph);
    }

    uint32_t GetGlyph(HFont font, uint32_t code_point, const GlyphOptions* options, Glyph* glyph)
    {
        uint32_t glyph_index = CodePointToGlyphIndex(font, code_point);
        // This exit leaves the glyph record untouched, so the caller must not read it or free it
        // unless it was cleared beforehand.
        if (glyph_index == 0)
            return RESULT_NO_GLYPH;
        uint32_t result = GetGlyphByIndex(font, glyph_index, options, glyph);
        // The requested code point replaces whatever the font wrote, and is stored even when the
        // load failed; the result tells whether the rest of the record is usable.
        if (glyph)
            glyph->m_Codepoint = code_point;
        return result;
    }

    void DebugFont(HFont font, float scale, float padding, const char* text)
    {
        QE_ASSERT(font);
        printf("DebugFont: '%s' type: %d\n", font->m_Path ? font->m_Path : "", (int)font->m_Type);
        PrintIndent(1); printf("ascent:   %.3f\n", GetAscent(font, scale));
        PrintIndent(1); printf("descent:  %.3f\n", GetDescent(font, scale));
        PrintIndent(1); printf("line gap: %.3f\n", GetLineGap(font, scale));
        printf("\n");

        GlyphOptions options;
        memset(&options, 0, sizeof(options));
        options.m_Scale = scale;
        options.m_GenerateBitmap = 1;
        options.m_Spread = padding;
        options.m_EdgeValue = 190;

        // Null text prints the font metrics alone. The loop stops at the first code point that
        // decodes to 0.
        const char* cursor = text ? text : "";
        uint32_t code_point;
        while ((code_point = qeUtf8::DecodeNext(&cursor)) != 0)
        {
            // A code point without a glyph prints as an empty glyph record,
            // which FreeGlyph releases like any other.
            Glyph glyph;
            memset(&glyph, 0, sizeof(glyph));
            uint32_t glyph_index = CodePointToGlyphIndex(font, code_point);
            // A failed load can leave metrics behind, as a bank font does when a bitmap size is
            // out of range, so the record is cleared again before printing.
            if (glyph_index != 0 && GetGlyphByIndex(font, glyph_index, &options, &glyph) == 0)
                glyph.m_Codepoint = code_point;
            else
                memset(&glyph, 0, sizeof(glyph));

            char utf8[4] = {0, 0, 0, 0};
            qeUtf8::EncodeCodePoint((uint16_t)code_point, utf8);
            PrintIndent(2); printf("glyph: '%s' 0x%0X\n", utf8, code_point);
            PrintIndent(3); printf("width:    %.3f\n", glyph.m_Width);
            PrintIndent(3); printf("height:   %.3f\n", glyph.m_Height);
            PrintIndent(3); printf("advance:  %.3f\n", glyph.m_Advance);
            PrintIndent(3); printf("lbearing: %.3f\n", glyph.m_LeftBearing);
            PrintIndent(3); printf("ascent:   %.3f\n", glyph.m_Ascent);
            PrintIndent(3); printf("descent:  %.3f\n", glyph.m_Descent);
            // Bank bitmaps are not printed, since they may be compressed and then hold no plain
            // pixel rows.
            if ((font->m_Type == FONT_TYPE_TTF || font->m_Type == FONT_TYPE_OTF) && glyph.m_Bitmap)
            {
                PrintIndent(3);
                printf("Bitmap: %u x %u x %u  flags: %u\n", glyph.m_BitmapWidth, glyph.m_BitmapHeight,
                       glyph.m_Channels, glyph.m_Flags);
                PrintGlyphBitmap(glyph.m_Bitmap, glyph.m_BitmapWidth, glyph.m_BitmapHeight);
            }
            FreeGlyph(font, &glyph);
        }
    }
}
