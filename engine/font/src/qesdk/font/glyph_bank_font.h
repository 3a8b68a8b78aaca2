#pragma once
// The glyph-bank font: a font (kind 2) over glyphs rasterised ahead of time.
//
// The glyph bank resource fills a GlyphBankSource and keeps it alive; the font
// only points to it and reads it at every call, so a reload that refills the
// source in place keeps the font working. Nothing is rasterised or copied: a
// glyph loaded with its bitmap points straight into the bank's bytes (glyph
// flag GLYPH_FLAG_NOT_OWNED), so it must not outlive the bank.
#include <stdint.h>
#include <qesdk/font/font.h>

namespace qeFont
{
    // Bits of Glyph::m_Flags.
    enum GlyphFlags
    {
        GLYPH_FLAG_COMPRESSED = 1,  // the data is compressed
        GLYPH_FLAG_NOT_OWNED  = 2,  // the data lives in a glyph bank and is not freed with the glyph
    };

    // One glyph as the bank stores it (48 bytes).
    struct GlyphBankGlyph
    {
        const uint8_t* m_Data;              // bitmap bytes inside the bank; null when the glyph has none
        uint32_t       m_DataSize;          // bytes
        uint32_t       m_CodePoint;
        float          m_Width;             // pixels
        float          m_Advance;
        float          m_LeftBearing;
        float          m_Ascent;
        float          m_Descent;
        uint8_t        m_DataFlags;         // bit 0: the data is compressed
        float          m_LayoutWidth;       // width for layout when the bank has layout metrics
        float          m_LayoutLeftBearing; // left bearing for layout
    };

    // What the glyph bank resource hands the font; owned by the resource.
    struct GlyphBankSource
    {
        void*    m_UserData;                                                    // first argument of every callback
        uint32_t (*m_GetCodePoint)(void* user_data, uint32_t position);          // glyphs sorted by ascending code point
        bool     (*m_GetGlyphData)(void* user_data, uint32_t position, GlyphBankGlyph* out);
        void     (*m_Release)(void* user_data);                                 // optional; called when the font is destroyed
        uint64_t m_ResourceSize;                                                // bytes
        int32_t  m_GlyphCount;                                                  // not negative
        uint32_t m_GlyphPadding;                                                // pixels around each bitmap
        uint8_t  m_GlyphChannels;
        float    m_MaxAscent;                                                   // pixels
        float    m_MaxDescent;                                                  // pixels
        uint8_t  m_HasLayoutMetrics;
    };

    // A font of kind FONT_TYPE_GLYPHBANK over the source, owning a copy of the
    // path; null for a null path or source, a missing code-point or glyph-data
    // callback, a negative glyph count, or no memory.
    HFont CreateGlyphBankFont(const char* path, GlyphBankSource* source);

    // The same records and function under the names the font resources use.
    typedef GlyphBankSource GlyphBankFontParams;
    typedef GlyphBankGlyph  GlyphBankGlyphInfo;
    inline constexpr HFont (&NewGlyphBankFont)(const char*, GlyphBankSource*) = CreateGlyphBankFont;
}
