#pragma once
// Glyph outlines to bitmaps: a single-channel signed distance field, or in
// bitmap mode a coverage bitmap with an optional outline channel. Distances
// are exact Euclidean distances to lines and Bezier curves; inside and
// outside follow the nonzero winding rule, and where contours overlap only
// the outer boundary of the filled shape counts as edge.
#include <stdint.h>
#include <qesdk/font/font.h>
#include <qesdk/font/outline.h>

namespace qeFont
{
    struct SdfParams
    {
        float   m_Scale;         // pixels per font unit
        float   m_Spread;        // pixels mapped to the full value range, also the padding; finite, > 0, < 2^31
        uint8_t m_EdgeValue;     // the value exactly on the outline
        uint8_t m_BitmapMode;    // non-zero: coverage bitmap instead of a distance field
        float   m_OutlineWidth;  // bitmap mode: pixels of the second (outline) channel; none when 0
        uint8_t m_Antialias;     // bitmap mode: a 1-pixel smooth edge instead of a hard threshold
    };

    // Every quadratic and cubic split where y turns, so each is monotone in y. 0, or 2 when out of memory (outline kept).
    uint32_t MakeOutlineMonotone(GlyphOutline* outline);
    // Bounds in font units including curve extrema; false when the outline has no point.
    bool     GetOutlineBounds(const GlyphOutline* outline, float* x_min, float* y_min, float* x_max, float* y_max);
    // Rasterises a y-monotone outline into the glyph's bitmap fields. Pixel x0 and y0 (y down) of the top left corner.
    // 0 also for an empty outline (no bitmap, x0 = y0 = 0); 2 for a bad spread, a bitmap over 65535 pixels wide or high, or no memory.
    uint32_t RasterizeOutline(const GlyphOutline* outline, const SdfParams* params, Glyph* out, int32_t* out_x0, int32_t* out_y0);
}
