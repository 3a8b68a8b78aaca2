#pragma once
// Internal pieces shared by the font file parser, the charstring interpreter
// and the font objects.
#include <stdint.h>
#include <math.h>
#include <qesdk/ylib/array.h>
#include <qesdk/font/opentype.h>

namespace qeFont
{
    static inline uint16_t ReadU16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
    static inline int16_t  ReadI16(const uint8_t* p) { return (int16_t)ReadU16(p); }
    static inline uint32_t ReadU32(const uint8_t* p) { return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]; }

    // A font-file font that takes the heap bytes `data` (freed with the font,
    // or at once when they do not parse), so a file read needs no second copy.
    struct Font;
    Font* AdoptFontFileData(const char* path, uint8_t* data, uint32_t size);

    // True when [offset, offset + size) lies inside a buffer of `length` bytes.
    static inline bool Fits(uint32_t length, uint64_t offset, uint64_t size) { return offset <= length && size <= length - offset; }

    // Adds a command, growing the array by `step` commands when full.
    static inline void PushCommand(qeArray<PathCommand>& commands, const PathCommand& command, uint32_t step)
    {
        if (commands.Full())
            commands.OffsetCapacity((int32_t)step);
        commands.Push(command);
    }

    // Clamps a float to the int32 range before converting; NaN gives 0.
    static inline int32_t ClampToInt(double value)
    {
        if (!(value > -2147483648.0))
            return value != value ? 0 : INT32_MIN;
        if (value >= 2147483647.0)
            return INT32_MAX;
        return (int32_t)value;
    }

    // Parameters in (0, 1) where one coordinate of a cubic turns: the roots of
    // its derivative / 3 = a t^2 + b t + c. A leading coefficient below 1e-8 in
    // magnitude counts as zero, and a zero linear one then has no root.
    static inline uint32_t CubicExtrema(float p0, float p1, float p2, float p3, float* out)
    {
        float a = -p0 + 3 * p1 - 3 * p2 + p3;
        float b = 2 * (p0 - 2 * p1 + p2);
        float c = p1 - p0;
        uint32_t count = 0;
        if (fabsf(a) < 1e-8f)
        {
            if (b != 0.0f)
            {
                float t = -c / b;
                if (t > 0.0f && t < 1.0f)
                    out[count++] = t;
            }
            return count;
        }
        float disc = b * b - 4 * a * c;
        if (disc < 0.0f)
            return 0;
        float root = sqrtf(disc);
        float ts[2] = {(-b - root) / (2 * a), (-b + root) / (2 * a)};
        for (uint32_t i = 0; i < 2; ++i)
            if (ts[i] > 0.0f && ts[i] < 1.0f)
                out[count++] = ts[i];
        return count;
    }

    static inline float CubicAt(float p0, float p1, float p2, float p3, float t)
    {
        float u = 1.0f - t;
        return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3;
    }

    struct BoundsTracker
    {
        float   m_X, m_Y;
        float   m_MinX, m_MinY, m_MaxX, m_MaxY;
        uint8_t m_HasPoint;
    };

    // Where a charstring draws: commands, or only a bounding box when
    // m_Bounds is set.
    struct PathSink
    {
        qeArray<PathCommand> m_Commands;
        BoundsTracker*       m_Bounds;
        float                m_X, m_Y;
        uint32_t             m_DrawnCount;     // moves, lines and curves
        uint8_t              m_ContourOpen;
    };

    void AddBoundsPoint(BoundsTracker* tracker, float x, float y);

    // Reading PostScript outline tables into a new font of outline kind 2 or 3.
    OpenTypeFont* LoadCff(const uint8_t* table, uint32_t length);
    OpenTypeFont* LoadCff2(const uint8_t* table, uint32_t length);
    // Runs a glyph's charstring into the sink; true when the glyph was drawn completely.
    bool          RunCharstring(const OpenTypeFont* font, uint32_t glyph_index, PathSink* sink, uint32_t depth);

    bool     ReadCffIndex(const uint8_t* table, uint32_t length, uint32_t position, uint32_t count_size, CffIndex* out, uint32_t* out_end);
    bool     GetCffIndexItem(const CffIndex* index, uint32_t item, const uint8_t** out_bytes, uint32_t* out_length);
    bool     FindDictOperator(const uint8_t* dict, uint32_t length, uint32_t key, uint32_t wanted, float* out_operands);
    bool     GetFontDictIndex(const OpenTypeFont* font, uint32_t glyph_index, uint32_t* out_dict);
    bool     GetBlendScalars(const OpenTypeFont* font, uint32_t vsindex, float* scalars, uint32_t capacity, uint32_t* out_count);
    uint32_t FindGlyphForSid(const OpenTypeFont* font, uint32_t sid);
    uint32_t FindGlyphForStandardCode(const OpenTypeFont* font, float code);
}
