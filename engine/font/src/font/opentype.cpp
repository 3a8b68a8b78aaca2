// The sfnt container, cmap, hmtx and the TrueType "glyf" outlines.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <qesdk/font/opentype.h>
#include "font_private.h"

namespace qeFont
{
    // ReadU32 results are compared directly with these values, so each constant holds its four
    // characters with the first one in the highest byte: 't' is 0x74 and leads TAG_TTCF.
    static const uint32_t TAG_TTCF = 0x74746366; // "ttcf"
    static const uint32_t TAG_OTTO = 0x4F54544F; // "OTTO"
    static const uint32_t TAG_TRUE = 0x74727565; // "true"
    static const uint32_t TAG_TYP1 = 0x74797031; // "typ1"
    // Nesting levels 0 to 31 are loaded. A composite glyph that refers to itself, directly or
    // through others, reaches this limit and fails instead of recursing without end.
    static const uint32_t MAX_GLYF_DEPTH = 32;
    static const uint32_t GROW_STEP = 64;

    static bool IsSingleFontSignature(uint32_t tag)
    {
        return tag == 0x00010000 || tag == TAG_OTTO || tag == TAG_TRUE || tag == TAG_TYP1;
    }

    // Turns a font index into the position of that font's table directory. A plain font file
    // accepts index 0 alone and its directory is at 0. A collection stores a list of directory
    // offsets from byte 12 on. On failure out_offset is left unwritten.
    static bool GetFontOffset(const uint8_t* data, uint32_t length, uint32_t font_index, uint32_t* out_offset)
    {
        if (!data || length < 12)
            return false;
        uint32_t tag = ReadU32(data);
        if (IsSingleFontSignature(tag))
        {
            if (font_index >= 1)
                return false;
            *out_offset = 0;
            return true;
        }
        if (tag != TAG_TTCF)
            return false;
        uint32_t count = ReadU32(data + 8);
        // Dividing the remaining bytes avoids the overflow that 4 * count could hit with a huge
        // count. A 20 byte file has room for (20 - 12) / 4 = 2 offsets, so a count of 3 is
        // refused.
        if ((length - 12) / 4 < count)
            return false;
        // Every member is checked, not just the requested one, so a collection with one bad entry
        // is refused whichever index was asked for.
        for (uint32_t i = 0; i < count; ++i)
        {
            uint32_t member = ReadU32(data + 12 + 4 * i);
            if (!Fits(length, member, 12) || !IsSingleFontSignature(ReadU32(data + member)))
                return false;
        }
        if (font_index >= count)
            return false;
        *out_offset = ReadU32(data + 12 + 4 * font_index);
        return true;
    }

    // Scans the directory's 16 byte records in order and takes the first with a matching tag. No
    // sorting is assumed. If that first match does not fit in the file the search fails, even if a
    // later record has the same tag.
    static bool FindTable(const uint8_t* data, uint32_t length, uint32_t directory, const char* tag_text,
                          uint32_t* out_offset, uint32_t* out_length)
    {
        if (!Fits(length, directory, 12))
            return false;
        // Four bytes are read from the text, so shorter tags need padding, as in "CFF " with its
        // trailing space.
        uint32_t tag = ReadU32((const uint8_t*)tag_text);
        uint32_t table_count = ReadU16(data + directory + 4);
        if ((length - directory - 12) / 16 < table_count)
            return false;
        for (uint32_t i = 0; i < table_count; ++i)
        {
            const uint8_t* record = data + directory + 12 + 16 * i;
            if (ReadU32(record) != tag)
                continue;
            // The offset counts from the start of the file and not from the directory, so the
            // fonts of a collection can point to the same table.
            uint32_t offset = ReadU32(record + 8);
            uint32_t size = ReadU32(record + 12);
            if (!Fits(length, offset, size))
                return false;
            *out_offset = offset;
            *out_length = size;
            return true;
        }
        return false;
    }

    // The glyph of a code point in one subtable; 0 when none. Shared by the
    // lookup and the validation so both compute the same thing.
    static uint32_t Format4Glyph(const uint8_t* sub, uint32_t length, uint32_t seg_x2, uint32_t segment, uint32_t code, bool* out_outside)
    {
        // With seg_x2 being twice the segment count, the arrays follow each other: end codes at
        // 14, two spare bytes, start codes at 16 + seg_x2, deltas at 16 + 2 * seg_x2 and range
        // offsets at 16 + 3 * seg_x2.
        uint32_t start = ReadU16(sub + 16 + seg_x2 + 2 * segment);
        int32_t delta = ReadI16(sub + 16 + 2 * seg_x2 + 2 * segment);
        uint32_t range_pos = 16 + 3 * seg_x2 + 2 * segment;
        uint32_t range_offset = ReadU16(sub + range_pos);
        *out_outside = false;
        // Without a range offset the glyph is the code plus the delta, wrapped to 16 bits. Code 65
        // with delta -29 gives 36, and code 0xFFFF with delta 1 wraps to 0.
        if (range_offset == 0)
            return (uint32_t)(code + delta) & 0xFFFF;
        // A range offset counts from its own position in the subtable. With seg_x2 = 4, segment 0,
        // range offset 4 and a code three past the start, range_pos is 28 and the glyph is read at
        // 28 + 4 + 6 = 38.
        uint64_t pos = (uint64_t)range_pos + range_offset + 2 * (uint64_t)(code - start);
        if (!Fits(length, pos, 2))
        {
            *out_outside = true;
            return 0;
        }
        uint32_t glyph = ReadU16(sub + pos);
        // A stored 0 means no glyph and must stay 0; adding the delta would turn it into some
        // other glyph.
        return glyph == 0 ? 0 : (uint32_t)(glyph + delta) & 0xFFFF;
    }

    // Relies on ValidateCmapSubtable having accepted the subtable: the group and segment arrays
    // are read here without further bounds checks, and both searches need their ranges in
    // ascending order.
    static uint32_t LookupSubtable(const uint8_t* sub, uint32_t length, uint32_t code)
    {
        uint32_t format = ReadU16(sub);
        if (format == 0)
            return (code < 256 && code + 6 < length) ? sub[6 + code] : 0;
        if (format == 6)
        {
            if (length < 10)
                return 0;
            uint32_t first = ReadU16(sub + 6), count = ReadU16(sub + 8);
            if (code < first || code >= first + count || !Fits(length, 10 + 2 * (uint64_t)(code - first), 2))
                return 0;
            return ReadU16(sub + 10 + 2 * (code - first));
        }
        if (format == 12 || format == 13)
        {
            // Binary search over the half-open range low to high. It works because validation
            // demands ascending groups that do not overlap, and with zero groups the loop is
            // skipped and the result is 0.
            uint32_t low = 0, high = ReadU32(sub + 12);
            while (low < high)
            {
                uint32_t middle = low + (high - low) / 2;
                const uint8_t* group = sub + 16 + 12 * middle;
                uint32_t start = ReadU32(group), end = ReadU32(group + 4);
                if (code < start)
                    high = middle;
                else if (code > end)
                    low = middle + 1;
                else
                    return format == 12 ? ReadU32(group + 8) + (code - start) : ReadU32(group + 8);
            }
            return 0;
        }
        if (format == 4)
        {
            // The segments hold 16 bit codes, so anything above 0xFFFF has no glyph here.
            if (code > 0xFFFF)
                return 0;
            uint32_t seg_x2 = ReadU16(sub + 6);
            for (uint32_t i = 0; i < seg_x2 / 2; ++i)
            {
                // End codes ascend, so the first segment whose end is not below the code is the
                // one that could contain it. If its start is above the code, the code lies in a
                // gap between segments.
                if (ReadU16(sub + 14 + 2 * i) < code)
                    continue;
                if (code < ReadU16(sub + 16 + seg_x2 + 2 * i))
                    return 0;
                bool outside;
                // The outside flag can be ignored, since Format4Glyph returns 0 in that case and 0
                // is the answer for a code without a glyph.
                return Format4Glyph(sub, length, seg_x2, i, code, &outside);
            }
        }
        return 0;
    }

    // Checks the structure and every glyph a subtable can produce. That lets LookupSubtable skip
    // most checks, and means a glyph index found through the cmap is below glyph_count.
    static bool ValidateCmapSubtable(const uint8_t* sub, uint32_t length, uint32_t glyph_count)
    {
        uint32_t format = ReadU16(sub);
        if (format == 0)
        {
            // 262 is the 6 byte header plus one glyph byte for each of the 256 codes.
            if (length < 262)
                return false;
            for (uint32_t i = 0; i < 256; ++i)
                if (sub[6 + i] >= glyph_count)
                    return false;
            return true;
        }
        if (format == 6)
        {
            if (length < 10)
                return false;
            uint32_t count = ReadU16(sub + 8);
            if ((length - 10) / 2 < count)
                return false;
            for (uint32_t i = 0; i < count; ++i)
                if (ReadU16(sub + 10 + 2 * i) >= glyph_count)
                    return false;
            return true;
        }
        if (format == 12 || format == 13)
        {
            if (length < 16)
                return false;
            uint32_t groups = ReadU32(sub + 12);
            if ((length - 16) / 12 < groups)
                return false;
            uint64_t previous_end = 0;
            for (uint32_t i = 0; i < groups; ++i)
            {
                const uint8_t* group = sub + 16 + 12 * i;
                uint32_t start = ReadU32(group), end = ReadU32(group + 4), glyph = ReadU32(group + 8);
                // The comparison with previous_end is skipped for the first group, because
                // previous_end starts at 0 and a first group may begin at code 0.
                if (end < start || end > 0x10FFFF || (i > 0 && start <= previous_end) || glyph >= glyph_count)
                    return false;
                // The last glyph of the group must exist as well, and the 64 bit sum cannot wrap.
                // With 100 glyphs, a group starting at glyph 90 may span 10 codes (90 + 9 = 99)
                // but not 11.
                if (format == 12 && (uint64_t)glyph + (end - start) > (uint64_t)glyph_count - 1)
                    return false;
                previous_end = end;
            }
            return true;
        }
        if (format == 4)
        {
            if (length < 16)
                return false;
            uint32_t seg_x2 = ReadU16(sub + 6);
            // Four arrays of seg_x2 bytes plus 16 fixed bytes must be present before any segment
            // is read. An odd value cannot be twice a segment count.
            if (seg_x2 == 0 || (seg_x2 & 1) || length < 16 + 4 * seg_x2)
                return false;
            uint32_t segments = seg_x2 / 2;
            uint32_t previous_end = 0;
            for (uint32_t i = 0; i < segments; ++i)
            {
                uint32_t end = ReadU16(sub + 14 + 2 * i);
                uint32_t start = ReadU16(sub + 16 + seg_x2 + 2 * i);
                // Strictly ascending segments are needed by the lookup's scan. They also bound the
                // loop below: no code is visited twice, so at most 65536 codes are tried in total.
                if (end < start || (i > 0 && start <= previous_end))
                    return false;
                previous_end = end;
                // A closing segment that holds just code 0xFFFF may have a range offset pointing
                // past the subtable. It is tolerated because Format4Glyph then gives 0. In any
                // other segment such an offset rejects the subtable.
                bool last_sentinel = i == segments - 1 && start == 0xFFFF && end == 0xFFFF;
                for (uint32_t code = start; code <= end; ++code)
                {
                    bool outside;
                    uint32_t glyph = Format4Glyph(sub, length, seg_x2, i, code, &outside);
                    if (outside && !last_sentinel)
                        return false;
                    if (glyph >= glyph_count)
                        return false;
                }
            }
            // The last segment has to end at 0xFFFF, so the lookup's scan finds a candidate
            // segment for every 16 bit code.
            return previous_end == 0xFFFF;
        }
        return false;
    }

    // Picks the best usable subtable and stores its position in the font. Unsupported or invalid
    // subtables are skipped, so one bad entry does not reject the font as long as another works.
    // font->m_GlyphCount must be set before the call.
    static bool SelectCmapSubtable(OpenTypeFont* font, const uint8_t* data, uint32_t cmap, uint32_t cmap_length)
    {
        if (cmap_length < 4)
            return false;
        const uint8_t* table = data + cmap;
        uint32_t count = ReadU16(table + 2);
        if ((cmap_length - 4) / 8 < count)
            return false;
        uint32_t best_score = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint8_t* record = table + 4 + 8 * i;
            uint32_t platform = ReadU16(record), encoding = ReadU16(record + 2), offset = ReadU32(record + 4);
            uint32_t platform_score;
            if (platform == 0)
                platform_score = 3;
            else if (platform == 3 && encoding == 10)
                platform_score = 2;
            else if (platform == 3 && encoding == 1)
                platform_score = 1;
            else
                continue;
            // Four bytes cover the format and the 16 bit length, which are read before the real
            // length is known.
            if (!Fits(cmap_length, offset, 4))
                continue;
            const uint8_t* sub = table + offset;
            uint32_t format = ReadU16(sub);
            uint32_t length;
            // Formats 12 and 13 keep a 32 bit length at byte 4, the others a 16 bit length at byte
            // 2. If the longer header does not fit, the length becomes 0 and the check below drops
            // the subtable.
            if (format == 12 || format == 13)
                length = Fits(cmap_length, offset, 8) ? ReadU32(sub + 4) : 0;
            else
                length = ReadU16(sub + 2);
            if (length <= 3 || !Fits(cmap_length, offset, length) || !ValidateCmapSubtable(sub, length, font->m_GlyphCount))
                continue;
            uint32_t format_score;
            switch (format)
            {
                case 12: format_score = 4; break;
                case 4:  format_score = 3; break;
                case 13: format_score = 2; break;
                default: format_score = 1; break;   // 0 and 6; nothing else validates
            }
            // The platform score is at most 3, so multiplying by 4 lets the format decide first
            // and the platform break ties. Format 12 with platform score 1 gets 17 and beats
            // format 4 with platform score 3 at 15.
            uint32_t score = format_score * 4 + platform_score;
            // The strict comparison keeps the earlier of two equal subtables. The lowest possible
            // score is 5, so a best_score of 0 safely means that nothing was found.
            if (score > best_score)
            {
                best_score = score;
                font->m_CmapOffset = cmap + offset;
                font->m_CmapLength = length;
            }
        }
        return best_score != 0;
    }

    // Builds a font from the file in memory, or returns 0 if a needed table is absent or
    // inconsistent. The getters below depend on the checks made here and do not repeat them.
    OpenTypeFont* LoadOpenTypeFont(const uint8_t* data, uint32_t length, uint32_t font_index)
    {
        uint32_t directory;
        if (!GetFontOffset(data, length, font_index, &directory))
            return 0;
        uint32_t cmap, cmap_length, head, head_length, hhea, hhea_length, hmtx, hmtx_length, maxp, maxp_length;
        // The minimum lengths cover the fields read further down: head up to byte 52, hhea up to
        // 36 and maxp up to 6. The lengths of cmap and hmtx are checked later, once the counts are
        // known.
        if (!FindTable(data, length, directory, "cmap", &cmap, &cmap_length) ||
            !FindTable(data, length, directory, "head", &head, &head_length) || head_length < 54 ||
            !FindTable(data, length, directory, "hhea", &hhea, &hhea_length) || hhea_length < 36 ||
            !FindTable(data, length, directory, "hmtx", &hmtx, &hmtx_length) ||
            !FindTable(data, length, directory, "maxp", &maxp, &maxp_length) || maxp_length < 6)
            return 0;

        OpenTypeFont* font = 0;
        uint32_t offset, size, glyf, glyf_length;
        // The order sets the priority: CFF2, then "CFF ", then TrueType outlines. A table that is
        // present but fails to load ends the attempt, with no fallback to the next kind.
        if (FindTable(data, length, directory, "CFF2", &offset, &size))
            font = LoadCff2(data + offset, size);
        else if (FindTable(data, length, directory, "CFF ", &offset, &size))
            font = LoadCff(data + offset, size);
        else if (FindTable(data, length, directory, "loca", &offset, &size) &&
                 FindTable(data, length, directory, "glyf", &glyf, &glyf_length))
        {
            font = new OpenTypeFont();
            font->m_OutlineKind = OUTLINE_KIND_TRUETYPE;
            font->m_LocaOffset = offset;
            font->m_LocaLength = size;
            font->m_GlyfOffset = glyf;
            font->m_GlyfLength = glyf_length;
        }
        if (!font)
            return 0;
        // Only the pointer is stored. Metrics, cmap and glyph data are read through it later, so
        // the buffer must stay valid and unchanged for as long as the font is used.
        font->m_Data = data;
        font->m_DataLength = length;
        font->m_UnitsPerEm = ReadU16(data + head + 18);
        font->m_IndexToLocFormat = ReadU16(data + head + 50);
        font->m_Ascender = ReadI16(data + hhea + 4);
        font->m_Descender = ReadI16(data + hhea + 6);
        font->m_LineGap = ReadI16(data + hhea + 8);
        font->m_LongHMetricCount = ReadU16(data + hhea + 34);
        font->m_GlyphCount = ReadU16(data + maxp + 4);
        font->m_HmtxOffset = hmtx;

        // A full hmtx entry takes 4 bytes and each remaining glyph takes 2, so the size is 4 * L +
        // 2 * (G - L) = 2 * (L + G). With 3 long entries and 5 glyphs that is 16 bytes. At least
        // one long entry is needed, since GetGlyphHMetrics falls back to the last one.
        bool valid = font->m_UnitsPerEm != 0 && font->m_LongHMetricCount != 0 &&
                     font->m_LongHMetricCount <= font->m_GlyphCount &&
                     hmtx_length >= 2 * (font->m_LongHMetricCount + font->m_GlyphCount);
        if (valid && font->m_OutlineKind == OUTLINE_KIND_TRUETYPE)
        {
            uint32_t format = font->m_IndexToLocFormat;
            // The loca table has one entry more than there are glyphs, because the end of a glyph
            // is the start of the next. Any other loca format is refused.
            valid = (format == 0 && font->m_LocaLength >= 2 * font->m_GlyphCount + 2) ||
                    (format == 1 && font->m_LocaLength >= 4 * font->m_GlyphCount + 4);
        }
        else if (valid)
            valid = font->m_GlyphCount == font->m_CharStrings.m_Count;
        // The cmap comes last because its validation compares glyphs with m_GlyphCount. From here
        // on the font object exists, so failing has to delete it.
        if (!valid || !SelectCmapSubtable(font, data, cmap, cmap_length))
        {
            DeleteOpenTypeFont(font);
            return 0;
        }
        return font;
    }

    void DeleteOpenTypeFont(OpenTypeFont* font)
    {
        delete font;
    }

    OutlineKind GetOutlineKind(const OpenTypeFont* font)
    {
        return (OutlineKind)font->m_OutlineKind;
    }

    uint32_t GetGlyphCount(const OpenTypeFont* font)
    {
        return font->m_GlyphCount;
    }

    // Returns 0 for a code point without a glyph. Any other result is below GetGlyphCount, as
    // validation has tried every mapping of the chosen subtable.
    uint32_t FindGlyphIndex(const OpenTypeFont* font, uint32_t codepoint)
    {
        return LookupSubtable(font->m_Data + font->m_CmapOffset, font->m_CmapLength, codepoint);
    }

    // glyph_index must be below GetGlyphCount, as it is not checked here. Glyphs past the long
    // entries share the last advance and have just a bearing of their own. With 3 long entries,
    // glyph 4 takes its advance from byte 8 and its bearing from byte 12 + 2 = 14.
    void GetGlyphHMetrics(const OpenTypeFont* font, uint32_t glyph_index, int32_t* advance, int32_t* left_bearing)
    {
        const uint8_t* hmtx = font->m_Data + font->m_HmtxOffset;
        uint32_t long_count = font->m_LongHMetricCount;
        if (glyph_index < long_count)
        {
            *advance = ReadU16(hmtx + 4 * glyph_index);
            *left_bearing = ReadI16(hmtx + 4 * glyph_index + 2);
        }
        else
        {
            *advance = ReadU16(hmtx + 4 * (long_count - 1));
            *left_bearing = ReadI16(hmtx + 4 * long_count + 2 * (glyph_index - long_count));
        }
    }

    void GetFontVMetrics(const OpenTypeFont* font, int32_t* ascender, int32_t* descender, int32_t* line_gap)
    {
        *ascender = font->m_Ascender;
        *descender = font->m_Descender;
        *line_gap = font->m_LineGap;
    }

    // The factor turns font units into pixels so that one em becomes size pixels: 16 pixels at
    // 2048 units per em gives 0.0078125. Loading refuses a font with zero units per em, so the
    // division is defined.
    float GetScaleForPixelSize(const OpenTypeFont* font, uint32_t size)
    {
        return (float)size / (float)font->m_UnitsPerEm;
    }

    // Finds a glyph's bytes from two neighbouring loca entries. The returned start counts from the
    // beginning of the file, not of the glyf table. Equal entries give length 0, which is a valid
    // glyph without an outline.
    static bool GetGlyfRange(const OpenTypeFont* font, uint32_t glyph_index, uint32_t* out_start, uint32_t* out_length)
    {
        if (glyph_index >= font->m_GlyphCount)
            return false;
        const uint8_t* loca = font->m_Data + font->m_LocaOffset;
        uint32_t start, end;
        if (font->m_IndexToLocFormat == 0)
        {
            // The short format stores half the byte offset, so a stored 50 means byte 100.
            start = 2 * (uint32_t)ReadU16(loca + 2 * glyph_index);
            end = 2 * (uint32_t)ReadU16(loca + 2 * glyph_index + 2);
        }
        else
        {
            start = ReadU32(loca + 4 * glyph_index);
            end = ReadU32(loca + 4 * glyph_index + 4);
        }
        // Entries that run backwards would make the length wrap around to a huge value, so they
        // are refused together with those ending past the table.
        if (end < start || end > font->m_GlyfLength)
            return false;
        *out_start = font->m_GlyfOffset + start;
        *out_length = end - start;
        return true;
    }

    // Coordinates are in font units. They are floats because a composite may scale them to
    // fractions.
    struct GlyfPoint
    {
        float   m_X, m_Y;
        uint8_t m_OnCurve;
        uint8_t m_Spare[3];
    };

    // A TrueType glyph under construction: its commands and its points (for
    // composites that place components by point numbers).
    struct GlyphBuilder
    {
        qeArray<PathCommand> m_Commands;
        qeArray<GlyfPoint>   m_Points;
        // Shared by pointer: a composite hands the same counter to every nested component, so the
        // limit covers the whole tree and not each glyph separately.
        uint32_t*            m_Budget;   // points and commands the whole outline may still add
    };

    // Components may repeat a glyph many times at every level, so the work
    // of one outline is capped, not only its nesting depth.
    static const uint32_t GLYF_BUDGET = 1u << 20;

    // Takes the amount in full or not at all. A refusal makes the composite, and with it the whole
    // outline, fail.
    static bool Spend(GlyphBuilder* builder, uint32_t amount)
    {
        if (*builder->m_Budget < amount)
            return false;
        *builder->m_Budget -= amount;
        return true;
    }

    static void EmitCommand(GlyphBuilder* builder, uint32_t type, float x1, float y1, float x2 = 0, float y2 = 0)
    {
        PathCommand command = {type, {x1, y1}, {x2, y2}, {0, 0}};
        PushCommand(builder->m_Commands, command, GROW_STEP);
    }

    // Turns points into path commands, one closed contour at a time. Each end point is the index
    // of a contour's last point, so the next contour starts one after it. On failure, commands of
    // earlier contours stay in the builder, so the caller has to discard it.
    static bool AppendContours(GlyphBuilder* builder, const GlyfPoint* points, uint32_t point_count,
                               const uint8_t* end_points, uint32_t contour_count)
    {
        uint32_t first = 0;
        for (uint32_t c = 0; c < contour_count; ++c)
        {
            uint32_t last = ReadU16(end_points + 2 * c);
            // Every contour needs at least one point, and end points must ascend. This also keeps
            // n from wrapping.
            if (last < first || last >= point_count)
                return false;
            const GlyfPoint* p = points + first;
            uint32_t n = last - first + 1;
            float sx, sy;
            uint32_t walk_first, walk_count;
            // A path must start on the curve, but a contour may begin with a control point. The
            // start is then the last point if that one is on the curve, or else the midpoint
            // between the last and the first. The walk leaves out a point that was used as the
            // start.
            if (p[0].m_OnCurve)
            {
                sx = p[0].m_X; sy = p[0].m_Y;
                walk_first = 1; walk_count = n - 1;
            }
            else if (p[n - 1].m_OnCurve)
            {
                sx = p[n - 1].m_X; sy = p[n - 1].m_Y;
                walk_first = 0; walk_count = n - 1;
            }
            else
            {
                // With the first point at (0, 0) and the last at (100, 0), both off the curve, the
                // path starts at (50, 0). Both are still walked as control points.
                sx = (p[0].m_X + p[n - 1].m_X) * 0.5f;
                sy = (p[0].m_Y + p[n - 1].m_Y) * 0.5f;
                walk_first = 0; walk_count = n;
            }
            EmitCommand(builder, PATH_MOVE_TO, sx, sy);
            uint32_t i = 0;
            while (i < walk_count)
            {
                const GlyfPoint& point = p[walk_first + i];
                if (point.m_OnCurve)
                {
                    EmitCommand(builder, PATH_LINE_TO, point.m_X, point.m_Y);
                    i += 1;
                    continue;
                }
                // The point after the walk is the contour's start, which is on the curve.
                bool next_is_start = i + 1 >= walk_count;
                float nx = next_is_start ? sx : p[walk_first + i + 1].m_X;
                float ny = next_is_start ? sy : p[walk_first + i + 1].m_Y;
                // The next point is the end of this curve, so both are consumed. At the end of the
                // walk the extra step just moves i past walk_count.
                if (next_is_start || p[walk_first + i + 1].m_OnCurve)
                {
                    EmitCommand(builder, PATH_QUAD_TO, point.m_X, point.m_Y, nx, ny);
                    i += 2;
                }
                else
                {
                    // Two control points in a row imply a curve point halfway between them: (0,
                    // 100) followed by (100, 100) ends this curve at (50, 100). Only one point is
                    // consumed, as the next one is the control point of the following curve.
                    EmitCommand(builder, PATH_QUAD_TO, point.m_X, point.m_Y, (point.m_X + nx) * 0.5f, (point.m_Y + ny) * 0.5f);
                    i += 1;
                }
            }
            // The straight edge from a last on-curve point back to the start is not emitted as a
            // line; closing the contour supplies it.
            EmitCommand(builder, PATH_CLOSE, 0, 0);
            first = last + 1;
        }
        return true;
    }

    // Decodes flags, then all x, then all y, with pos running on through the three packed arrays.
    // The length must be at least 10, which LoadGlyfGlyph ensures; otherwise length - 10 would
    // wrap.
    static bool LoadSimpleGlyph(const uint8_t* glyph, uint32_t length, uint32_t contour_count, GlyphBuilder* builder)
    {
        if ((length - 10) / 2 < contour_count)
            return false;
        const uint8_t* end_points = glyph + 10;
        uint32_t pos = 10 + 2 * contour_count;
        if (!Fits(length, pos, 2))
            return false;
        uint32_t instruction_length = ReadU16(glyph + pos);
        pos += 2;
        if (!Fits(length, pos, instruction_length))
            return false;
        // The instructions are stepped over without being run, so outlines are unhinted.
        pos += instruction_length;
        // The last contour's end point is the highest point index, so the count is one more. Ends
        // 3 and 7 mean 8 points.
        uint32_t point_count = contour_count ? ReadU16(end_points + 2 * (contour_count - 1)) + 1 : 0;

        // At least one element is requested, because an allocation of size 0 may return null and
        // would look like a failure.
        GlyfPoint* points = (GlyfPoint*)calloc(point_count ? point_count : 1, sizeof(GlyfPoint));
        uint8_t* flags = (uint8_t*)malloc(point_count ? point_count : 1);
        bool ok = points && flags;
        for (uint32_t i = 0; ok && i < point_count;)
        {
            if (pos >= length) { ok = false; break; }
            uint8_t flag = glyph[pos++];
            flags[i++] = flag;
            // Bit 8 says that a byte follows with the number of further copies. A repeat of 3
            // fills four entries in all, and copies that would run past the last point are
            // refused.
            if (flag & 8)
            {
                if (pos >= length) { ok = false; break; }
                uint32_t repeat = glyph[pos++];
                if (repeat > point_count - i) { ok = false; break; }
                for (uint32_t r = 0; r < repeat; ++r)
                    flags[i++] = flag;
            }
        }
        for (uint32_t axis = 0; ok && axis < 2; ++axis)
        {
            // The short bit means a one byte delta, whose sign comes from the other bit: set adds,
            // clear subtracts. Without the short bit, the other bit means that the coordinate does
            // not change and takes no bytes; if both are clear, a signed 16 bit delta follows.
            uint8_t short_bit = axis == 0 ? 2 : 4;
            uint8_t same_bit = axis == 0 ? 16 : 32;
            int32_t value = 0;
            for (uint32_t i = 0; i < point_count; ++i)
            {
                uint8_t flag = flags[i];
                if (flag & short_bit)
                {
                    if (pos >= length) { ok = false; break; }
                    int32_t delta = glyph[pos++];
                    // From 100, a byte of 20 with same_bit clear leads to 80.
                    value += (flag & same_bit) ? delta : -delta;
                }
                else if (!(flag & same_bit))
                {
                    if (!Fits(length, pos, 2)) { ok = false; break; }
                    value += ReadI16(glyph + pos);
                    pos += 2;
                }
                if (axis == 0)
                    points[i].m_X = (float)value;
                else
                    points[i].m_Y = (float)value;
                points[i].m_OnCurve = flag & 1;
            }
        }
        ok = ok && AppendContours(builder, points, point_count, end_points, contour_count);
        if (ok)
        {
            // Both callers of LoadGlyfGlyph pass a fresh builder, so room for this glyph's points
            // is enough. They are kept for composites that attach components by point number.
            builder->m_Points.SetCapacity(point_count);
            builder->m_Points.PushArray(points, point_count);
        }
        free(points);
        free(flags);
        return ok;
    }

    // Declared ahead because composites and LoadGlyfGlyph call each other.
    static bool LoadGlyfGlyph(const OpenTypeFont* font, uint32_t glyph_index, uint32_t depth, GlyphBuilder* builder);

    // Reads component records one after another, loads each into a builder of its own, transforms
    // it and appends it to the parent. A single failing component fails the whole glyph.
    static bool LoadCompositeGlyph(const OpenTypeFont* font, const uint8_t* glyph, uint32_t length, uint32_t depth, GlyphBuilder* builder)
    {
        uint32_t pos = 10;
        for (;;)
        {
            if (!Fits(length, pos, 4))
                return false;
            uint32_t flags = ReadU16(glyph + pos);
            uint32_t component_index = ReadU16(glyph + pos + 2);
            pos += 4;
            bool xy_values = (flags & 2) != 0;
            int32_t arg1, arg2;
            if (flags & 1)
            {
                if (!Fits(length, pos, 4))
                    return false;
                // Offsets are signed and point numbers are not. In the byte form, 0xFB is -5 as an
                // offset but 251 as a point number.
                arg1 = xy_values ? ReadI16(glyph + pos) : ReadU16(glyph + pos);
                arg2 = xy_values ? ReadI16(glyph + pos + 2) : ReadU16(glyph + pos + 2);
                pos += 4;
            }
            else
            {
                if (!Fits(length, pos, 2))
                    return false;
                arg1 = xy_values ? (int8_t)glyph[pos] : glyph[pos];
                arg2 = xy_values ? (int8_t)glyph[pos + 1] : glyph[pos + 1];
                pos += 2;
            }
            float a = 1, b = 0, c = 0, d = 1;
            uint32_t value_count = (flags & 8) ? 1 : (flags & 64) ? 2 : (flags & 128) ? 4 : 0;
            if (!Fits(length, pos, 2 * value_count))
                return false;
            float values[4];
            // The values are signed fixed point numbers with 14 fraction bits, so 8192 becomes
            // 0.5. They range from -2 to just below 2.
            for (uint32_t i = 0; i < value_count; ++i)
                values[i] = ReadI16(glyph + pos + 2 * i) / 16384.0f;
            pos += 2 * value_count;
            if (value_count == 1)
                a = d = values[0];
            else if (value_count == 2)
            {
                a = values[0];
                d = values[1];
            }
            else if (value_count == 4)
            {
                a = values[0]; b = values[1]; c = values[2]; d = values[3];
            }

            GlyphBuilder component;
            component.m_Budget = builder->m_Budget;
            // The fixed charge of 1 makes even empty components count. The second charge comes
            // before the copying below and is paid again at each level, since each level copies
            // the points and commands once more.
            if (!Spend(builder, 1) || !LoadGlyfGlyph(font, component_index, depth + 1, &component) ||
                !Spend(builder, component.m_Commands.Size() + component.m_Points.Size()))
                return false;

            float ox, oy;
            if (xy_values)
            {
                ox = (float)arg1;
                oy = (float)arg2;
                // The offset goes through the component's matrix if bit 11 is set and bit 12 is
                // clear; otherwise it is used unchanged. With a scale of 0.5, an offset of 100
                // becomes 50.
                if ((flags & (1u << 11)) && !(flags & (1u << 12)))
                {
                    // Copies are needed because ox is overwritten before oy is computed from the
                    // old pair.
                    float x = ox, y = oy;
                    ox = a * x + c * y;
                    oy = b * x + d * y;
                }
            }
            else
            {
                // arg1 numbers the points gathered from earlier components and arg2 those of the
                // new one. The first component has no earlier points to attach to, so point
                // numbers there fail.
                if ((uint32_t)arg1 >= builder->m_Points.Size() || (uint32_t)arg2 >= component.m_Points.Size())
                    return false;
                const GlyfPoint& parent = builder->m_Points[arg1];
                const GlyfPoint& child = component.m_Points[arg2];
                // Chosen so that the transformed child point lands on the parent point. With the
                // parent at x = 300, the child at 100 and a scale of 0.5, ox is 250 and the child
                // ends at 50 + 250 = 300.
                ox = parent.m_X - (a * child.m_X + c * child.m_Y);
                oy = parent.m_Y - (b * child.m_X + d * child.m_Y);
            }

            uint32_t command_count = component.m_Commands.Size();
            for (uint32_t i = 0; i < command_count; ++i)
            {
                PathCommand command = component.m_Commands[i];
                if (command.m_Command != PATH_CLOSE)
                {
                    float* points[3] = {command.m_P1, command.m_P2, command.m_P3};
                    // Transforming just the points a command uses keeps the unused ones at zero
                    // instead of moving them by the offset.
                    uint32_t used = command.m_Command == PATH_CUBIC_TO ? 3 : command.m_Command == PATH_QUAD_TO ? 2 : 1;
                    for (uint32_t p = 0; p < used; ++p)
                    {
                        float x = points[p][0], y = points[p][1];
                        points[p][0] = a * x + c * y + ox;
                        points[p][1] = b * x + d * y + oy;
                    }
                }
                PushCommand(builder->m_Commands, command, GROW_STEP);
            }
            // The points get the same transform as the commands, so later components, and an
            // enclosing composite, can attach to their final positions.
            uint32_t point_count = component.m_Points.Size();
            for (uint32_t i = 0; i < point_count; ++i)
            {
                GlyfPoint point = component.m_Points[i];
                float x = point.m_X, y = point.m_Y;
                point.m_X = a * x + c * y + ox;
                point.m_Y = b * x + d * y + oy;
                if (builder->m_Points.Full())
                    builder->m_Points.OffsetCapacity(GROW_STEP);
                builder->m_Points.Push(point);
            }
            // Bit 32 announces another component. Bytes after the last component are not read.
            if (!(flags & 32))
                return true;
        }
    }

    // Expects an empty builder. The sign of the contour count picks the loader: negative means
    // composite. An empty glyph, such as a space often is, succeeds with nothing added, while 1 to
    // 9 bytes cannot hold the header and fail.
    static bool LoadGlyfGlyph(const OpenTypeFont* font, uint32_t glyph_index, uint32_t depth, GlyphBuilder* builder)
    {
        if (depth >= MAX_GLYF_DEPTH)
            return false;
        uint32_t start, length;
        if (!GetGlyfRange(font, glyph_index, &start, &length))
            return false;
        if (length == 0)
            return true;
        if (length < 10)
            return false;
        const uint8_t* glyph = font->m_Data + start;
        int32_t contour_count = ReadI16(glyph);
        if (contour_count < 0)
            return LoadCompositeGlyph(font, glyph, length, depth, builder);
        return LoadSimpleGlyph(glyph, length, (uint32_t)contour_count, builder);
    }

    // Returns 0 on success and 2 if the allocation fails. An outline without commands is a success
    // that leaves out untouched, so the caller must have cleared it first. The copy comes from
    // malloc and passes to the caller with out.
    static uint32_t CopyCommandsOut(const qeArray<PathCommand>& commands, GlyphOutline* out)
    {
        uint32_t count = commands.Size();
        if (count == 0)
            return 0;
        out->m_Commands = (PathCommand*)malloc(count * sizeof(PathCommand));
        if (!out->m_Commands)
            return 2;
        memcpy(out->m_Commands, commands.Begin(), count * sizeof(PathCommand));
        out->m_Count = count;
        return 0;
    }

    // Returns 0 with the outline in font units, or 2 on failure. Clearing out first means a
    // failure, like an empty glyph, leaves a null pointer and a count of 0.
    uint32_t GetGlyphOutline(const OpenTypeFont* font, uint32_t glyph_index, GlyphOutline* out)
    {
        out->m_Commands = 0;
        out->m_Count = 0;
        if (font->m_OutlineKind != OUTLINE_KIND_TRUETYPE)
        {
            PathSink sink = {};
            bool ok = RunCharstring(font, glyph_index, &sink, 0);
            return ok ? CopyCommandsOut(sink.m_Commands, out) : 2;
        }
        // The counter lives on this stack frame and starts afresh for each outline; the nested
        // builders point to it only during the call.
        uint32_t budget = GLYF_BUDGET;
        GlyphBuilder builder;
        builder.m_Budget = &budget;
        if (!LoadGlyfGlyph(font, glyph_index, 0, &builder))
            return 2;
        return CopyCommandsOut(builder.m_Commands, out);
    }

    // Returns false, with the outputs unwritten, for a glyph that has no box, such as an empty
    // one. Charstring outlines are run to measure them, while a TrueType glyph has its box in its
    // header, which is returned as stored and not computed from the points.
    bool GetGlyphBox(const OpenTypeFont* font, uint32_t glyph_index, int32_t* x_min, int32_t* y_min, int32_t* x_max, int32_t* y_max)
    {
        if (font->m_OutlineKind != OUTLINE_KIND_TRUETYPE)
        {
            if (glyph_index >= font->m_GlyphCount)
                return false;
            BoundsTracker tracker = {};
            PathSink sink = {};
            sink.m_Bounds = &tracker;
            bool ok = RunCharstring(font, glyph_index, &sink, 0);
            // A charstring may run correctly without drawing anything; the tracker then has no
            // extremes to report.
            if (!ok || !tracker.m_HasPoint)
                return false;
            *x_min = ClampToInt(floor(tracker.m_MinX));
            *y_min = ClampToInt(floor(tracker.m_MinY));
            *x_max = ClampToInt(ceil(tracker.m_MaxX));
            *y_max = ClampToInt(ceil(tracker.m_MaxY));
            return true;
        }
        uint32_t start, length;
        // The box occupies bytes 2 to 9 of the glyph header, so 10 bytes must be there. This also
        // turns away empty glyphs, for which GetGlyfRange succeeds with length 0.
        if (!GetGlyfRange(font, glyph_index, &start, &length) || length < 10)
            return false;
        const uint8_t* glyph = font->m_Data + start;
        *x_min = ReadI16(glyph + 2);
        *y_min = ReadI16(glyph + 4);
        *x_max = ReadI16(glyph + 6);
        *y_max = ReadI16(glyph + 8);
        return true;
    }
}
