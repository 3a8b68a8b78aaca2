#pragma once
// Glyph outlines as the font file parser produces them and the distance-field
// rasteriser reads them: path commands in font units, y growing upwards.
#include <stdint.h>

namespace qeFont
{
    enum PathCommandType
    {
        PATH_MOVE_TO  = 0,   // p1: the new contour's start
        PATH_LINE_TO  = 1,   // p1: end point
        PATH_QUAD_TO  = 2,   // p1: control point, p2: end point
        PATH_CUBIC_TO = 3,   // p1, p2: control points, p3: end point
        PATH_CLOSE    = 4,   // no point; back to the contour's move point
    };

    // One command; the start of a segment is the previous command's last
    // point. Points a command does not use are zero.
    struct PathCommand
    {
        uint32_t m_Command;  // PathCommandType
        float    m_P1[2];
        float    m_P2[2];
        float    m_P3[2];
    };

    // A heap array of commands owned by the outline; an empty glyph is a null
    // array with count 0.
    struct GlyphOutline
    {
        PathCommand* m_Commands;
        uint32_t     m_Count;
    };

    void FreeGlyphOutline(GlyphOutline* outline);   // frees the commands and zeroes both fields; null is ignored
}
