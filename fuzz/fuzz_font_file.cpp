// Font files over arbitrary bytes: the font-file font made from them (font 0),
// then for every glyph (up to a bound) its index, metrics, box and outline,
// and a distance field at a small scale. Reads must stay inside the input,
// which is handed over in an exact-size buffer so the sanitizers see any
// read past it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/font/font.h>
#include <qesdk/font/opentype.h>
#include <qesdk/font/sdf.h>

#include "quiet_log.h"

namespace
{
    const uint32_t MAX_GLYPHS = 64;
    // Distance fields cost the square of a glyph's edges (overlap tests) and
    // its pixel area: bounded so one input stays fast.
    const uint32_t MAX_RASTER_COMMANDS = 256;
    const float    MAX_RASTER_SIZE = 128.0f;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (qeFuzz::SilenceLog(), true);
    (void)quiet;
    if (size > (1u << 24))
        return 0;
    uint8_t* bytes = (uint8_t*)malloc(size ? size : 1);
    memcpy(bytes, data, size);

    qeFont::Font* font = qeFont::NewOpenTypeFont("fuzz.ttf", bytes, (uint32_t)size, 0);
    qeFont::OpenTypeFont* parser = font ? qeFont::LoadOpenTypeFont(bytes, (uint32_t)size, 0) : 0;
    if (font && parser)
    {
        float scale = font->m_GetScaleForSize(font, 16);
        font->m_GetAscent(font, scale);
        font->m_GetDescent(font, scale);
        font->m_GetLineGap(font, scale);
        font->m_GetGlyphIndex(font, 'A');
        font->m_GetGlyphIndex(font, 0x1F600);
        uint32_t count = qeFont::GetGlyphCount(parser);
        for (uint32_t g = 0; g < count && g < MAX_GLYPHS; ++g)
        {
            int32_t advance, bearing, box[4];
            qeFont::GetGlyphHMetrics(parser, g, &advance, &bearing);
            qeFont::GetGlyphBox(parser, g, &box[0], &box[1], &box[2], &box[3]);

            qeFont::GlyphOutline outline = {};
            if (qeFont::GetGlyphOutline(parser, g, &outline) != 0)
                continue;
            float bounds[4];
            bool small = outline.m_Count <= MAX_RASTER_COMMANDS &&
                         (!qeFont::GetOutlineBounds(&outline, &bounds[0], &bounds[1], &bounds[2], &bounds[3]) ||
                          ((bounds[2] - bounds[0]) * scale < MAX_RASTER_SIZE && (bounds[3] - bounds[1]) * scale < MAX_RASTER_SIZE &&
                           bounds[0] * scale > -1e6f && bounds[1] * scale > -1e6f && bounds[2] * scale < 1e6f && bounds[3] * scale < 1e6f));
            qeFont::FreeGlyphOutline(&outline);
            if (!small)
                continue;
            qeFont::GlyphRequest request = {scale, 1, 3.0f, 191};
            qeFont::Glyph glyph;
            if (font->m_LoadGlyph(font, g, &request, &glyph) == 0)
                font->m_FreeGlyph(font, &glyph);
            request.m_GenerateBitmap = 0;
            font->m_LoadGlyph(font, g, &request, &glyph);
        }
    }
    qeFont::DeleteOpenTypeFont(parser);
    if (font)
        font->m_Destroy(font);
    free(bytes);
    return 0;
}
