#pragma once
// The font record every font fills (font files and glyph banks alike), the
// glyph record its load-glyph operation writes, and the font-file font: a
// TrueType or OpenType file read at run time.
//
// A font is one heap record that starts with a qeFont::Font; the font's own
// fields follow it. The font system calls a font only through the nine
// operations of the record. The operations only read the font, so glyphs of
// one font may be loaded on worker threads while the main thread reads its
// metrics.
#include <stdint.h>
#include <qesdk/font/outline.h>

namespace qeFont
{
    enum FontType
    {
        FONT_TYPE_TRUETYPE  = 0,   // a ".ttf" file
        FONT_TYPE_OPENTYPE  = 1,   // an ".otf" file
        FONT_TYPE_GLYPHBANK = 2,
    };

    // Results of the glyph operations.
    enum FontResult
    {
        FONT_RESULT_OK    = 0,
        FONT_RESULT_ERROR = 2,
    };

    // One glyph as a font's load-glyph operation fills it. Sizes are pixels
    // at the requested scale (font units at scale 1).
    struct Glyph
    {
        uint8_t* m_Bitmap;         // bitmap data, null when none; freed by the font's free-glyph operation
        uint32_t m_DataSize;       // bytes of bitmap data
        uint16_t m_BitmapWidth;
        uint16_t m_BitmapHeight;
        uint8_t  m_Channels;
        uint8_t  m_Flags;          // bit 0: the data is compressed; bit 1: a glyph-bank bitmap
        uint32_t m_Codepoint;      // set by the caller
        uint32_t m_GlyphIndex;
        float    m_Width;
        float    m_Height;
        float    m_Advance;
        float    m_LeftBearing;
        float    m_Ascent;
        float    m_Descent;
    };

    // What a load-glyph operation is asked for.
    struct GlyphRequest
    {
        float    m_Scale;          // pixels per font unit
        uint8_t  m_GenerateBitmap; // non-zero: rasterise a bitmap
        float    m_Spread;         // pixels of distance field around the glyph
        uint32_t m_EdgeValue;      // the field's value on the outline (low byte used)
    };

    struct Font;
    typedef Font* HFont;

    // The font's operations, in the record's slot order.
    typedef void     (*FontDestroyFn)(Font* font);
    typedef uint32_t (*FontResourceSizeFn)(Font* font);
    typedef float    (*FontScaleForSizeFn)(Font* font, uint32_t size);
    typedef float    (*FontMetricFn)(Font* font, float scale);
    typedef uint32_t (*FontGlyphIndexFn)(Font* font, uint32_t codepoint);
    typedef uint32_t (*FontLoadGlyphFn)(Font* font, uint32_t glyph_index, const GlyphRequest* request, Glyph* out);
    typedef uint32_t (*FontFreeGlyphFn)(Font* font, Glyph* glyph);
    typedef Font*    (*FontCreateFn)(const char* path, const void* data, uint32_t size, uint8_t copy);

    struct Font
    {
        uint32_t           m_Type;            // FontType; set by the font system
        char*              m_Path;            // owned copy; freed by the font system after destroy
        uint32_t           m_PathHash;        // qeHashString32 of the path
        FontCreateFn       m_Create;          // the operation that made a font file; null for glyph banks

        FontDestroyFn      m_Destroy;         // frees the font record and what it owns (not the path)
        FontResourceSizeFn m_GetResourceSize; // bytes held by the font
        FontScaleForSizeFn m_GetScaleForSize; // pixels per font unit for a pixel size
        FontMetricFn       m_GetAscent;       // at a scale
        FontMetricFn       m_GetDescent;      // at a scale; negative for ordinary fonts
        FontMetricFn       m_GetLineGap;      // at a scale
        FontGlyphIndexFn   m_GetGlyphIndex;   // 0 when the font has no glyph for the code point
        FontLoadGlyphFn    m_LoadGlyph;       // 0 on success
        FontFreeGlyphFn    m_FreeGlyph;       // releases what a load put into the glyph; 0
    };

    struct SdfParams;

    // Font-file fonts
    Font*    CreateFontFileFont(const char* path, const void* data, uint32_t size, uint8_t copy); // null (logged) when the bytes do not parse
    Font*    NewOpenTypeFont(const char* path, const void* data, uint32_t size, uint8_t copy);    // the same operation under the font system's name
    uint32_t LoadFontFileGlyph(Font* font, uint32_t glyph_index, const GlyphRequest* request,
                               const SdfParams* params, Glyph* out);                             // params null: the request decides; 0 or 2

    // Text utilities of the font system
    uint8_t* ReadFontFile(const char* path, uint32_t* out_size);                 // the whole file on the heap (caller frees), or null
    void     PrintGlyphBitmap(const uint8_t* bytes, uint32_t width, uint32_t height); // one channel, to standard output
}
