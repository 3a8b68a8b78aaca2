// Glyph bitmaps from glyph banks on their way into the glyph cache: the
// first bytes give the cache's texel format, the bitmap size and channels and
// whether the data is compressed; the rest is the glyph data. The prepared
// bytes must lie inside the staging buffer or the glyph's own data.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <qesdk/font/font.h>

#include "render/font/font_map_private.h"
#include "quiet_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (qeFuzz::SilenceLog(), true);
    (void)quiet;
    if (size < 4)
        return 0;
    static const uint32_t FORMATS[4] = {0, 2, 3, 1};   // luminance, RGB, RGBA, an unknown one
    qeRender::FontMap map{};
    map.m_CellWidth = 16;
    map.m_CellHeight = 16;
    map.m_TextureFormat = FORMATS[data[0] & 3];
    map.m_Staging.SetCapacity(16 * 16 * 4);
    map.m_Staging.SetSize(16 * 16 * 4);

    // Bitmaps that fit their cell, as the cache checks before uploading.
    std::vector<uint8_t> bytes(data + 4, data + size);
    qeFont::Glyph glyph;
    memset(&glyph, 0, sizeof(glyph));
    glyph.m_BitmapWidth = (uint16_t)(data[1] % 17);
    glyph.m_BitmapHeight = (uint16_t)(data[2] % 17);
    glyph.m_Channels = (uint8_t)(1 + (data[3] & 3));
    glyph.m_Flags = (uint8_t)((data[3] >> 2) & 1);
    glyph.m_Bitmap = bytes.empty() ? nullptr : bytes.data();
    glyph.m_DataSize = (uint32_t)bytes.size();
    const uint8_t* out = qeRender::PrepareGlyphUpload(&map, &glyph);
    if (out && out != map.m_Staging.Begin() && out != glyph.m_Bitmap)
        abort();
    return 0;
}
