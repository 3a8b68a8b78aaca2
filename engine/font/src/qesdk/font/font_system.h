#pragma once
// Fonts as the rest of the engine sees them: one handle (HFont) over font
// files and glyph banks, with its kind, path and operations. The loaders
// decide a font file's kind from its extension; every other call forwards to
// the font's own operation of the same role.
//
// A null font handle is a programming error (asserted), not a runtime result.
#include <stdint.h>
#include <qesdk/font/font.h>

namespace qeFont
{
    // Kinds under the names the font resources use.
    static const FontType FONT_TYPE_TTF = FONT_TYPE_TRUETYPE;
    static const FontType FONT_TYPE_OTF = FONT_TYPE_OPENTYPE;

    // What every glyph load is asked for (scale, generate bitmap, padding, edge value).
    typedef GlyphRequest GlyphOptions;

    // Loading and destroying
    HFont LoadFontFromPath(const char* path);                                           // reads the file; null (logged) on failure
    HFont LoadFontFromMemory(const char* name, const void* data, uint32_t size, bool copy); // the name decides the kind and becomes the path
    void  DestroyFont(HFont font);                                                      // the font's destroy, then its path copy
    int   GetFontTypeFromPath(const char* path);                                        // FONT_TYPE_TTF, FONT_TYPE_OTF or -1 (no message)

    // The record's fields
    FontType    GetType(HFont font);
    const char* GetPath(HFont font);
    uint32_t    GetPathHash(HFont font);                                                // qeHashString32 of the path

    // Metrics and glyphs, forwarded to the font's operations
    float    GetScaleFromSize(HFont font, float size);                                  // the size is truncated to an integer
    float    GetAscent(HFont font, float scale);
    float    GetDescent(HFont font, float scale);
    float    GetLineGap(HFont font, float scale);
    uint32_t GetResourceSize(HFont font);                                               // bytes
    uint32_t CodePointToGlyphIndex(HFont font, uint32_t code_point);                    // 0: no glyph for it
    uint32_t GetGlyphByIndex(HFont font, uint32_t glyph_index, const GlyphOptions* options, Glyph* glyph); // 0 on success
    uint32_t FreeGlyph(HFont font, Glyph* glyph);                                       // releases what a load put into the glyph
    // The glyph of a code point: 2 (glyph untouched) when the font has none;
    // otherwise the load's result, with the code point stored in the glyph.
    uint32_t GetGlyph(HFont font, uint32_t code_point, const GlyphOptions* options, Glyph* glyph);

    // Prints the font's metrics and the glyphs of a UTF-8 text to standard output.
    void DebugFont(HFont font, float scale, float padding, const char* text);
}
