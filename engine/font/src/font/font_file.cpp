// The font-file font: a qeFont::Font over a parsed TrueType or OpenType
// file, and the font system's file reading and bitmap printing helpers.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <qesdk/ylib/log.h>
#include <qesdk/font/font.h>
#include <qesdk/font/opentype.h>
#include <qesdk/font/sdf.h>
#include "font_private.h"

namespace qeFont
{
    enum FontFileFlags
    {
        FONT_FILE_OWNS_DATA = 1,   // the file bytes are a private copy
        FONT_FILE_TRUETYPE  = 2,   // glyf outlines
    };

    // The metrics are in font units, read once at load and multiplied by a scale on request.
    // m_Data must stay valid as long as m_Parser, which was loaded from it.
    struct FontFileFont
    {
        Font          m_Font;
        OpenTypeFont* m_Parser;
        uint8_t*      m_Data;
        uint32_t      m_DataSize;
        int32_t       m_Ascender;
        int32_t       m_Descender;
        int32_t       m_LineGap;
        uint32_t      m_Flags;      // FontFileFlags
    };

    // The cast works because m_Font is the first member, so both pointers have the same address.
    // Only fonts made by CreateFontFileFont may be passed.
    static FontFileFont* ToFontFile(Font* font)
    {
        return (FontFileFont*)font;
    }

    // Also cleans up half-built fonts from CreateFontFileFont. The parser goes before the bytes it
    // was loaded from, and those are freed only if the ownership flag is set; otherwise they stay
    // with the caller.
    static void DestroyFontFile(Font* font)
    {
        FontFileFont* file = ToFontFile(font);
        DeleteOpenTypeFont(file->m_Parser);
        if (file->m_Flags & FONT_FILE_OWNS_DATA)
            free(file->m_Data);
        memset(file, 0, sizeof(*file));
        free(file);
    }

    static uint32_t GetFontFileResourceSize(Font* font)
    {
        return ToFontFile(font)->m_DataSize;
    }

    static float GetFontFileScaleForSize(Font* font, uint32_t size)
    {
        return GetScaleForPixelSize(ToFontFile(font)->m_Parser, size);
    }

    static float GetFontFileAscent(Font* font, float scale)
    {
        return ToFontFile(font)->m_Ascender * scale;
    }

    static float GetFontFileDescent(Font* font, float scale)
    {
        return ToFontFile(font)->m_Descender * scale;
    }

    static float GetFontFileLineGap(Font* font, float scale)
    {
        return ToFontFile(font)->m_LineGap * scale;
    }

    static uint32_t GetFontFileGlyphIndex(Font* font, uint32_t codepoint)
    {
        return FindGlyphIndex(ToFontFile(font)->m_Parser, codepoint);
    }

    static uint32_t LoadFontFileGlyphCallback(Font* font, uint32_t glyph_index, const GlyphRequest* request, Glyph* out)
    {
        return LoadFontFileGlyph(font, glyph_index, request, 0, out);
    }

    // Releases the pixels and clears the fields describing them, but keeps the metrics and the
    // Glyph struct itself. The pointer is nulled, so a second call does nothing harmful.
    static uint32_t FreeFontFileGlyph(Font* font, Glyph* glyph)
    {
        free(glyph->m_Bitmap);
        glyph->m_Bitmap = 0;
        glyph->m_DataSize = 0;
        glyph->m_BitmapWidth = 0;
        glyph->m_BitmapHeight = 0;
        glyph->m_Channels = 0;
        glyph->m_Flags = 0;
        return 0;
    }

    // With copy set, the font takes a private copy and the caller may release data at once.
    // Without it, data must outlive the font and is never freed by it. Returns null on failure, in
    // which case the caller's buffer is still the caller's.
    Font* CreateFontFileFont(const char* path, const void* data, uint32_t size, uint8_t copy)
    {
        FontFileFont* file = (FontFileFont*)calloc(1, sizeof(FontFileFont));
        if (!file)
            return 0;
        Font* font = &file->m_Font;
        // The callbacks are filled in before anything below can fail, because the failure path
        // calls m_Destroy through this table.
        font->m_Create = CreateFontFileFont;
        font->m_Destroy = DestroyFontFile;
        font->m_GetResourceSize = GetFontFileResourceSize;
        font->m_GetScaleForSize = GetFontFileScaleForSize;
        font->m_GetAscent = GetFontFileAscent;
        font->m_GetDescent = GetFontFileDescent;
        font->m_GetLineGap = GetFontFileLineGap;
        font->m_GetGlyphIndex = GetFontFileGlyphIndex;
        font->m_LoadGlyph = LoadFontFileGlyphCallback;
        font->m_FreeGlyph = FreeFontFileGlyph;
        file->m_DataSize = size;
        if (copy)
        {
            // Asking for at least one byte keeps a null result meaning out of memory, since
            // malloc(0) may return null.
            file->m_Data = (uint8_t*)malloc(size ? size : 1);
            if (file->m_Data && size)
                memcpy(file->m_Data, data, size);
            if (file->m_Data)
                file->m_Flags |= FONT_FILE_OWNS_DATA;
        }
        else
            file->m_Data = (uint8_t*)data;
        if (file->m_Data)
            file->m_Parser = LoadOpenTypeFont(file->m_Data, size, 0);
        // A failed copy also ends up here: calloc left m_Parser null and the load was skipped.
        if (!file->m_Parser)
        {
            qeLogError("Failed to load font from '%s'", path ? path : "");
            font->m_Destroy(font);
            return 0;
        }
        if (GetOutlineKind(file->m_Parser) == OUTLINE_KIND_TRUETYPE)
            file->m_Flags |= FONT_FILE_TRUETYPE;
        GetFontVMetrics(file->m_Parser, &file->m_Ascender, &file->m_Descender, &file->m_LineGap);
        return font;
    }

    // Takes over a malloc'd buffer, such as one from ReadFontFile, and frees it even when loading
    // fails, so the caller must not touch it afterwards.
    Font* AdoptFontFileData(const char* path, uint8_t* data, uint32_t size)
    {
        Font* font = CreateFontFileFont(path, data, size, 0);
        if (!font)
        {
            free(data);
            return 0;
        }
        // Set only after creation succeeded. Had it been set earlier, the failure path would free
        // the buffer in m_Destroy and again above.
        ToFontFile(font)->m_Flags |= FONT_FILE_OWNS_DATA;
        return font;
    }

    Font* NewOpenTypeFont(const char* path, const void* data, uint32_t size, uint8_t copy)
    {
        return CreateFontFileFont(path, data, size, copy);
    }

    // Returns 0 on success, 2 for an index outside the font, or the code of the outline or
    // rasterizing step that failed. A null params means the settings come from the request. The
    // output is cleared without freeing, so release any earlier bitmap in it first.
    uint32_t LoadFontFileGlyph(Font* font, uint32_t glyph_index, const GlyphRequest* request, const SdfParams* params, Glyph* out)
    {
        FontFileFont* file = ToFontFile(font);
        const OpenTypeFont* parser = file->m_Parser;
        memset(out, 0, sizeof(*out));
        out->m_GlyphIndex = glyph_index;
        // Indices from outside the font have no metrics to read.
        if (glyph_index >= GetGlyphCount(parser))
            return 2;

        bool truetype = (file->m_Flags & FONT_FILE_TRUETYPE) != 0;
        int32_t advance, bearing;
        GetGlyphHMetrics(parser, glyph_index, &advance, &bearing);
        // Order is left, bottom, right, top in font units. All zeros means there is nothing to
        // draw, and such a glyph still gets its advance.
        int32_t box[4] = {0, 0, 0, 0};
        // Other outline kinds skip this when a bitmap is wanted, because their box is then taken
        // from the outline that has to be loaded anyway.
        if (!request->m_GenerateBitmap || truetype)
        {
            if (!GetGlyphBox(parser, glyph_index, &box[0], &box[1], &box[2], &box[3]))
                memset(box, 0, sizeof(box));
        }

        float ascent = 0, descent = 0;
        bool has_bitmap = false;
        int32_t x0 = 0, y0 = 0;
        if (request->m_GenerateBitmap)
        {
            GlyphOutline outline = {};
            uint32_t result = GetGlyphOutline(parser, glyph_index, &outline);
            if (result == 0)
                result = MakeOutlineMonotone(&outline);
            if (result != 0)
            {
                // The outline is released on every path, including when loading it failed partway.
                FreeGlyphOutline(&outline);
                return result;
            }
            float bounds[4];
            if (!truetype && GetOutlineBounds(&outline, &bounds[0], &bounds[1], &bounds[2], &bounds[3]))
            {
                // Rounds outwards so the whole shape stays inside: 10.3 to 20.2 becomes 10 to 21.
                box[0] = ClampToInt(floor(bounds[0]));
                box[1] = ClampToInt(floor(bounds[1]));
                box[2] = ClampToInt(ceil(bounds[2]));
                box[3] = ClampToInt(ceil(bounds[3]));
            }
            SdfParams defaults;
            memset(&defaults, 0, sizeof(defaults));
            defaults.m_Scale = request->m_Scale;
            defaults.m_Spread = request->m_Spread;
            defaults.m_EdgeValue = (uint8_t)request->m_EdgeValue;
            result = RasterizeOutline(&outline, params ? params : &defaults, out, &x0, &y0);
            FreeGlyphOutline(&outline);
            if (result != 0)
                return result;
            has_bitmap = out->m_Bitmap != 0;
            if (has_bitmap)
            {
                // Rows count downwards from the baseline, so y0 is negative for a top above it.
                // With y0 = -10 and 13 rows, ascent is 10 and descent 3.
                ascent = (float)-y0;
                descent = (float)(y0 + out->m_BitmapHeight);
            }
        }

        // The box grows by the spread on every side, so that width and height
        // cover the same padding a bitmap would have.
        if (box[0] != box[2] && box[1] != box[3])
        {
            double spread = request->m_Spread;
            box[0] = ClampToInt(box[0] - spread);
            box[1] = ClampToInt(box[1] - spread);
            box[2] = ClampToInt(box[2] + spread);
            box[3] = ClampToInt(box[3] + spread);
        }
        float scale = request->m_Scale;
        out->m_Advance = advance * scale;
        // Subtracting as doubles avoids integer overflow when the corners were clamped to opposite
        // ends of the int range.
        out->m_Width = (float)((double)box[2] - box[0]) * scale;
        out->m_Height = (float)((double)box[3] - box[1]) * scale;
        out->m_LeftBearing = bearing * scale;
        out->m_Ascent = ascent;
        out->m_Descent = descent;
        // With a bitmap, its real pixel size and offset replace the scaled estimates, so the
        // metrics match the pixels exactly. The advance keeps its scaled value.
        if (has_bitmap)
        {
            out->m_Width = out->m_BitmapWidth;
            out->m_Height = out->m_BitmapHeight;
            out->m_LeftBearing = (float)x0;
        }
        return 0;
    }

    // Returns a malloc'd buffer the caller must free or hand to AdoptFontFileData. An empty file
    // gives a non-null buffer and size 0, so null always means failure; out_size is then left
    // unwritten.
    uint8_t* ReadFontFile(const char* path, uint32_t* out_size)
    {
        FILE* file = fopen(path, "rb");
        if (!file)
        {
            printf("Failed to load %s\n", path);
            return 0;
        }
        fseek(file, 0, SEEK_END);
        long end = ftell(file);
        uint32_t size = end > 0 ? (uint32_t)end : 0;
        fseek(file, 0, SEEK_SET);
        uint8_t* data = (uint8_t*)malloc(size ? size : 1);
        size_t read = data ? fread(data, 1, size, file) : 0;
        fclose(file);
        if (!data || read != size)
        {
            printf("Failed to read %u bytes from %s\n", size, path);
            free(data);
            return 0;
        }
        if (out_size)
            *out_size = size;
        return data;
    }

    // Expects one byte per pixel with rows packed back to back, width * height bytes in total.
    void PrintGlyphBitmap(const uint8_t* bytes, uint32_t width, uint32_t height)
    {
        // Eight shades for 256 values: dividing by 32 gives 0 to 7, so 100 prints as 'i' (index 3)
        // and 255 as '@'.
        static const char RAMP[] = " .:ioVM@";
        printf("--------------------------------------------\n");
        for (uint32_t y = 0; y < height; ++y)
        {
            putchar('|');
            for (uint32_t x = 0; x < width; ++x)
                putchar(RAMP[bytes[(uint64_t)y * width + x] / 32]);
            printf("|\n");
        }
        printf("--------------------------------------------\n");
    }
}
