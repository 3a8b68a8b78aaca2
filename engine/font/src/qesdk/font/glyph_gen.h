#pragma once
// Glyph generation for the glyph cache: the bitmap of one glyph of any font,
// a signed distance field or (font files only) a coverage bitmap, widened to
// three interleaved channels (face, outline, shadow) when an outline or a
// shadow is wanted. Runs on job worker threads: it reads only the font and
// writes only the caller's glyph and its own allocations.
#include <stdint.h>
#include <qesdk/font/font.h>

namespace qeFont
{
    // Options of GenerateGlyph; InitGlyphGenOptions gives the defaults.
    struct GlyphGenOptions
    {
        float   m_Scale;                // 1.0; pixels per font unit
        float   m_Spread;               // 3.0; distance-field spread and padding in pixels
        float   m_OutlineWidth;         // 0; pixels
        float   m_ShadowBlur;           // 0; distance field: enables the shadow channel; bitmap mode: blur passes
        uint8_t m_EdgeValue;            // 191; distance-field value on the outline
        uint8_t m_BitmapMode;           // 0; coverage bitmap instead of a distance field (font files only)
        uint8_t m_Antialias;            // 1; bitmap mode: anti-aliased edges
        uint8_t m_ShadowFromOutline;    // 0; bitmap mode: the shadow copies the outline channel, not the face
        uint8_t m_Shadow;               // 0; bitmap mode: a shadow channel is wanted
    };

    // Writes the defaults into options and returns it.
    GlyphGenOptions* InitGlyphGenOptions(GlyphGenOptions* options);

    // The glyph's bitmap, owned by the glyph (released by FreeGlyph). 0 on
    // success, also for a glyph without bitmap; 2 for a null argument, a scale
    // or spread not above 0, a source bitmap that cannot be widened, or no
    // memory (the glyph is then freed and cleared); otherwise the font's own
    // load result.
    uint32_t GenerateGlyph(HFont font, uint32_t glyph_index, const GlyphGenOptions* options, Glyph* glyph);

    // Blurs one channel of an interleaved bitmap in place, passes times, with
    // the 3 x 3 kernel (1 2 1 / 2 4 2 / 1 2 1) / 16; border pixels are kept.
    // False for a channel index outside the channel count, a bitmap above
    // 4G pixels or no memory.
    bool BlurChannel(uint8_t* bitmap, uint32_t width, uint32_t height, uint32_t channel_count,
                     uint32_t channel_index, uint32_t passes);

    // The same records and functions under the names the glyph cache uses.
    typedef GlyphGenOptions SdfGlyphOptions;
    inline constexpr uint32_t (&GenerateSdfGlyph)(HFont, uint32_t, const GlyphGenOptions*, Glyph*) = GenerateGlyph;
}
