// PostScript outlines: the "CFF " and "CFF2" tables and the Type 2
// charstring interpreter (with the CFF2 blend at the default instance).
#include <math.h>
#include <string.h>
#include <qesdk/font/opentype.h>
#include "font_private.h"

namespace qeFont
{
    static const uint32_t MAX_DICT_OPERANDS = 48;
    static const uint32_t MAX_STACK = 513;
    static const uint32_t MAX_CALL_DEPTH = 10;
    static const uint32_t MAX_GLYPH_DEPTH = 32;
    static const uint32_t MAX_BLEND_REGIONS = 512;
    static const uint32_t SINK_STEP = 64;

    // Predefined charsets and the Standard Encoding, as string ids.
    static const uint16_t STANDARD_ENCODING[256] =
    {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
        33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
        49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64,
        65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80,
        81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
        0, 111, 112, 113, 114, 0, 115, 116, 117, 118, 119, 120, 121, 122, 0, 123,
        0, 124, 125, 126, 127, 128, 129, 130, 131, 0, 132, 133, 0, 134, 135, 136,
        137, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 138, 0, 139, 0, 0, 0, 0, 140, 141, 142, 143, 0, 0, 0, 0,
        0, 144, 0, 0, 0, 145, 0, 0, 146, 147, 148, 149, 0, 0, 0, 0,
    };
    static const uint16_t EXPERT_CHARSET[166] =
    {
        0, 1, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 13, 14, 15, 99,
        239, 240, 241, 242, 243, 244, 245, 246, 247, 248, 27, 28, 249, 250, 251, 252,
        253, 254, 255, 256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 109, 110,
        267, 268, 269, 270, 271, 272, 273, 274, 275, 276, 277, 278, 279, 280, 281, 282,
        283, 284, 285, 286, 287, 288, 289, 290, 291, 292, 293, 294, 295, 296, 297, 298,
        299, 300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310, 311, 312, 313, 314,
        315, 316, 317, 318, 158, 155, 163, 319, 320, 321, 322, 323, 324, 325, 326, 150,
        164, 169, 327, 328, 329, 330, 331, 332, 333, 334, 335, 336, 337, 338, 339, 340,
        341, 342, 343, 344, 345, 346, 347, 348, 349, 350, 351, 352, 353, 354, 355, 356,
        357, 358, 359, 360, 361, 362, 363, 364, 365, 366, 367, 368, 369, 370, 371, 372,
        373, 374, 375, 376, 377, 378,
    };
    static const uint16_t EXPERT_SUBSET_CHARSET[87] =
    {
        0, 1, 231, 232, 235, 236, 237, 238, 13, 14, 15, 99, 239, 240, 241, 242,
        243, 244, 245, 246, 247, 248, 27, 28, 249, 250, 251, 253, 254, 255, 256, 257,
        258, 259, 260, 261, 262, 263, 264, 265, 266, 109, 110, 267, 268, 269, 270, 272,
        300, 301, 302, 305, 314, 315, 158, 155, 163, 320, 321, 322, 323, 324, 325, 326,
        150, 164, 169, 327, 328, 329, 330, 331, 332, 333, 334, 335, 336, 337, 338, 339,
        340, 341, 342, 343, 344, 345, 346,
    };

    bool ReadCffIndex(const uint8_t* table, uint32_t length, uint32_t position, uint32_t count_size, CffIndex* out, uint32_t* out_end)
    {
        memset(out, 0, sizeof(*out));
        out->m_Bytes = table;
        out->m_Length = length;
        if (!Fits(length, position, count_size))
            return false;
        uint32_t count = count_size == 2 ? ReadU16(table + position) : ReadU32(table + position);
        if (count == 0)
        {
            if (out_end)
                *out_end = position + count_size;
            return true;
        }
        uint32_t pos = position + count_size;
        if (!Fits(length, pos, 1) || count == 0xFFFFFFFF)
            return false;
        uint32_t offset_size = table[pos];
        if (offset_size < 1 || offset_size > 4)
            return false;
        pos += 1;
        uint64_t offsets_size = ((uint64_t)count + 1) * offset_size;
        if (!Fits(length, pos, offsets_size))
            return false;
        out->m_Count = count;
        out->m_OffsetsPos = pos;
        out->m_OffsetSize = (uint8_t)offset_size;
        out->m_DataBase = (uint32_t)(pos + offsets_size);
        uint32_t last = 0;
        const uint8_t* p = table + pos + (uint64_t)count * offset_size;
        for (uint32_t i = 0; i < offset_size; ++i)
            last = (last << 8) | p[i];
        if (last == 0 || !Fits(length, out->m_DataBase, (uint64_t)last - 1))
            return false;
        if (out_end)
            *out_end = out->m_DataBase + last - 1;
        return true;
    }

    static uint32_t ReadIndexOffset(const CffIndex* index, uint32_t item)
    {
        const uint8_t* p = index->m_Bytes + index->m_OffsetsPos + (uint64_t)item * index->m_OffsetSize;
        uint32_t value = 0;
        for (uint32_t i = 0; i < index->m_OffsetSize; ++i)
            value = (value << 8) | p[i];
        return value;
    }

    bool GetCffIndexItem(const CffIndex* index, uint32_t item, const uint8_t** out_bytes, uint32_t* out_length)
    {
        if (item >= index->m_Count)
            return false;
        uint32_t o1 = ReadIndexOffset(index, item);
        uint32_t o2 = ReadIndexOffset(index, item + 1);
        if (o1 == 0 || o2 < o1 || !Fits(index->m_Length, index->m_DataBase, (uint64_t)o2 - 1))
            return false;
        *out_bytes = index->m_Bytes + index->m_DataBase + o1 - 1;
        *out_length = o2 - o1;
        return true;
    }

    bool FindDictOperator(const uint8_t* dict, uint32_t length, uint32_t key, uint32_t wanted, float* out_operands)
    {
        float operands[MAX_DICT_OPERANDS];
        uint32_t count = 0;
        uint32_t pos = 0;
        while (pos < length)
        {
            uint32_t b = dict[pos];
            if (b < 28)
            {
                uint32_t op = b;
                pos += 1;
                if (b == 12)
                {
                    if (pos >= length)
                        return false;
                    op = 256 + dict[pos];
                    pos += 1;
                }
                if (op == key)
                {
                    if (count < wanted)
                        return false;
                    for (uint32_t i = 0; i < wanted; ++i)
                        out_operands[i] = operands[i];
                    return true;
                }
                count = 0;
                continue;
            }
            if (count >= MAX_DICT_OPERANDS)
                return false;
            float value;
            if (b == 28)
            {
                if (!Fits(length, pos + 1, 2))
                    return false;
                value = ReadI16(dict + pos + 1);
                pos += 3;
            }
            else if (b == 29)
            {
                if (!Fits(length, pos + 1, 4))
                    return false;
                value = (float)(int32_t)ReadU32(dict + pos + 1);
                pos += 5;
            }
            else if (b == 30)
            {
                // Real numbers are skipped up to their end nibble and read as 0.
                pos += 1;
                for (;;)
                {
                    if (pos >= length)
                        return false;
                    uint8_t nibbles = dict[pos++];
                    if ((nibbles >> 4) == 0xF || (nibbles & 0xF) == 0xF)
                        break;
                }
                value = 0;
            }
            else if (b >= 32 && b <= 246)
            {
                value = (float)((int32_t)b - 139);
                pos += 1;
            }
            else if (b >= 247 && b <= 250)
            {
                if (pos + 1 >= length)
                    return false;
                value = (float)(((int32_t)b - 247) * 256 + dict[pos + 1] + 108);
                pos += 2;
            }
            else if (b >= 251 && b <= 254)
            {
                if (pos + 1 >= length)
                    return false;
                value = (float)(-((int32_t)b - 251) * 256 - dict[pos + 1] - 108);
                pos += 2;
            }
            else
                return false;
            operands[count++] = value;
        }
        return false;
    }

    // An offset operand that must be a position inside (or, with
    // `allow_end`, at the end of) the table.
    static bool ToOffset(float value, uint32_t length, bool allow_end, uint32_t* out)
    {
        if (!(value >= 0.0f) || value > (float)length)
            return false;
        uint32_t offset = (uint32_t)value;
        if (offset > length || (!allow_end && offset == length))
            return false;
        *out = offset;
        return true;
    }

    static bool LoadCffFontDict(const uint8_t* table, uint32_t length, const uint8_t* dict, uint32_t dict_length,
                                bool cff2, CffFontDict* out)
    {
        memset(out, 0, sizeof(*out));
        out->m_LocalSubrs.m_Bytes = table;
        out->m_LocalSubrs.m_Length = length;
        float private_entry[2];
        if (!FindDictOperator(dict, dict_length, 18, 2, private_entry))
            return !cff2;
        uint32_t private_offset;
        if (!ToOffset(private_entry[1], length, true, &private_offset) || !(private_entry[0] >= 0.0f) ||
            private_entry[0] > (float)(length - private_offset))
            return false;
        uint32_t private_size = (uint32_t)private_entry[0];
        const uint8_t* private_dict = table + private_offset;
        float value;
        if (FindDictOperator(private_dict, private_size, 19, 1, &value))
        {
            uint32_t subrs;
            if (!ToOffset(value, length - private_offset, false, &subrs))
                return false;
            if (!ReadCffIndex(table, length, private_offset + subrs, cff2 ? 4 : 2, &out->m_LocalSubrs, 0))
                return false;
        }
        if (FindDictOperator(private_dict, private_size, 22, 1, &value))
        {
            if (!(value >= 0.0f) || value > 65535.0f)
                return false;
            out->m_DefaultVsIndex = (int32_t)value;
        }
        return true;
    }

    static bool LoadFontDicts(OpenTypeFont* font, bool cff2)
    {
        uint32_t count = font->m_FdArray.m_Count;
        font->m_FontDicts.SetCapacity(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint8_t* dict;
            uint32_t dict_length;
            CffFontDict font_dict;
            if (!GetCffIndexItem(&font->m_FdArray, i, &dict, &dict_length) ||
                !LoadCffFontDict(font->m_Cff, font->m_CffLength, dict, dict_length, cff2, &font_dict))
                return false;
            font->m_FontDicts.Push(font_dict);
        }
        return true;
    }

    static OpenTypeFont* NewCffFont(const uint8_t* table, uint32_t length, uint32_t kind)
    {
        OpenTypeFont* font = new OpenTypeFont();
        font->m_OutlineKind = kind;
        font->m_Cff = table;
        font->m_CffLength = length;
        return font;
    }

    static OpenTypeFont* Fail(OpenTypeFont* font)
    {
        DeleteOpenTypeFont(font);
        return 0;
    }

    OpenTypeFont* LoadCff(const uint8_t* table, uint32_t length)
    {
        if (length < 4 || table[0] != 1 || table[2] < 4 || table[2] > length)
            return 0;
        OpenTypeFont* font = NewCffFont(table, length, OUTLINE_KIND_CFF);
        CffIndex names, top_dicts, strings;
        uint32_t pos = table[2];
        if (!ReadCffIndex(table, length, pos, 2, &names, &pos) || names.m_Count < 1 ||
            !ReadCffIndex(table, length, pos, 2, &top_dicts, &pos) || top_dicts.m_Count < 1 ||
            !ReadCffIndex(table, length, pos, 2, &strings, &pos) ||
            !ReadCffIndex(table, length, pos, 2, &font->m_GlobalSubrs, &pos))
            return Fail(font);
        const uint8_t* top;
        uint32_t top_length;
        if (!GetCffIndexItem(&top_dicts, 0, &top, &top_length))
            return Fail(font);
        float value;
        uint32_t offset;
        if (!FindDictOperator(top, top_length, 17, 1, &value) || !ToOffset(value, length, false, &offset) ||
            !ReadCffIndex(table, length, offset, 2, &font->m_CharStrings, 0))
            return Fail(font);
        font->m_CharsetKind = CFF_CHARSET_ISOADOBE;
        if (FindDictOperator(top, top_length, 15, 1, &value))
        {
            if (value < 0.0f || value != value)
                return Fail(font);
            if (value < 3.0f)
                font->m_CharsetKind = (uint32_t)value;
            else
            {
                if (!ToOffset(value, length, false, &offset))
                    return Fail(font);
                font->m_CharsetKind = CFF_CHARSET_CUSTOM;
                font->m_Charset = table + offset;
                font->m_CharsetLength = length - offset;
            }
        }
        if (FindDictOperator(top, top_length, 292, 1, &value))
        {
            if (!ToOffset(value, length, false, &offset) ||
                !ReadCffIndex(table, length, offset, 2, &font->m_FdArray, 0) || !LoadFontDicts(font, false))
                return Fail(font);
            // A CID-keyed font without FDSelect cannot tell glyphs their dictionary.
            if (!FindDictOperator(top, top_length, 293, 1, &value) || !ToOffset(value, length, false, &offset))
                return Fail(font);
            font->m_FdSelect = table + offset;
            font->m_FdSelectLength = length - offset;
        }
        else
        {
            CffFontDict dict;
            if (!LoadCffFontDict(table, length, top, top_length, false, &dict))
                return Fail(font);
            font->m_FontDicts.SetCapacity(1);
            font->m_FontDicts.Push(dict);
        }
        return font;
    }

    OpenTypeFont* LoadCff2(const uint8_t* table, uint32_t length)
    {
        if (length < 5 || table[0] != 2)
            return 0;
        uint32_t header_size = table[2];
        uint32_t top_length = ReadU16(table + 3);
        if (header_size > length || top_length > length - header_size)
            return 0;
        OpenTypeFont* font = NewCffFont(table, length, OUTLINE_KIND_CFF2);
        const uint8_t* top = table + header_size;
        float value;
        uint32_t offset;
        if (!ReadCffIndex(table, length, header_size + top_length, 4, &font->m_GlobalSubrs, 0) ||
            !FindDictOperator(top, top_length, 17, 1, &value) || !ToOffset(value, length, false, &offset) ||
            !ReadCffIndex(table, length, offset, 4, &font->m_CharStrings, 0) ||
            !FindDictOperator(top, top_length, 292, 1, &value) || !ToOffset(value, length, false, &offset) ||
            !ReadCffIndex(table, length, offset, 4, &font->m_FdArray, 0) || !LoadFontDicts(font, true))
            return Fail(font);
        if (FindDictOperator(top, top_length, 293, 1, &value))
        {
            if (!ToOffset(value, length, false, &offset))
                return Fail(font);
            font->m_FdSelect = table + offset;
            font->m_FdSelectLength = length - offset;
        }
        if (FindDictOperator(top, top_length, 24, 1, &value))
        {
            if (!ToOffset(value, length, false, &offset) || !Fits(length, offset, 2))
                return Fail(font);
            uint32_t store_length = ReadU16(table + offset);
            if (!Fits(length, offset + 2, store_length))
                return Fail(font);
            font->m_VarStore = table + offset + 2;
            font->m_VarStoreLength = store_length;
        }
        return font;
    }

    bool GetFontDictIndex(const OpenTypeFont* font, uint32_t glyph_index, uint32_t* out_dict)
    {
        uint32_t dict = 0;
        const uint8_t* fds = font->m_FdSelect;
        uint32_t length = font->m_FdSelectLength;
        if (fds)
        {
            if (length < 1)
                return false;
            uint32_t format = fds[0];
            if (format == 0)
            {
                if (!Fits(length, 1 + (uint64_t)glyph_index, 1))
                    return false;
                dict = fds[1 + glyph_index];
            }
            else if (format == 3 || format == 4)
            {
                uint32_t header = format == 3 ? 3 : 5;
                uint32_t range_size = format == 3 ? 3 : 6;
                if (length < (format == 3 ? 5u : 9u))
                    return false;
                uint32_t ranges = format == 3 ? ReadU16(fds + 1) : ReadU32(fds + 1);
                uint32_t first_size = format == 3 ? 2 : 4;
                if (!Fits(length, header, (uint64_t)ranges * range_size + first_size))
                    return false;
                bool found = false;
                for (uint32_t r = 0; r < ranges && !found; ++r)
                {
                    const uint8_t* range = fds + header + (uint64_t)r * range_size;
                    uint32_t first = format == 3 ? ReadU16(range) : ReadU32(range);
                    uint32_t next = format == 3 ? ReadU16(range + range_size) : ReadU32(range + range_size);
                    if (first <= glyph_index && glyph_index < next)
                    {
                        dict = format == 3 ? range[2] : ReadU16(range + 4);
                        found = true;
                    }
                }
                if (!found)
                    return false;
            }
            else
                return false;
        }
        if (dict >= font->m_FontDicts.Size())
            return false;
        *out_dict = dict;
        return true;
    }

    bool GetBlendScalars(const OpenTypeFont* font, uint32_t vsindex, float* scalars, uint32_t capacity, uint32_t* out_count)
    {
        const uint8_t* store = font->m_VarStore;
        uint32_t length = font->m_VarStoreLength;
        if (!store || length < 8 || ReadU16(store) != 1)
            return false;
        uint32_t region_list = ReadU32(store + 2);
        uint32_t data_count = ReadU16(store + 6);
        if (vsindex >= data_count || !Fits(length, 8 + 4 * (uint64_t)vsindex, 4))
            return false;
        uint32_t data = ReadU32(store + 8 + 4 * vsindex);
        if (!Fits(length, data, 6))
            return false;
        uint32_t region_index_count = ReadU16(store + data + 4);
        if (region_index_count > MAX_BLEND_REGIONS || region_index_count > capacity ||
            !Fits(length, (uint64_t)data + 6, 2 * (uint64_t)region_index_count))
            return false;
        if (!Fits(length, region_list, 4))
            return false;
        uint32_t axis_count = ReadU16(store + region_list);
        uint32_t region_count = ReadU16(store + region_list + 2);
        if (!Fits(length, (uint64_t)region_list + 4, (uint64_t)region_count * axis_count * 6))
            return false;
        for (uint32_t i = 0; i < region_index_count; ++i)
        {
            uint32_t region = ReadU16(store + data + 6 + 2 * i);
            if (region >= region_count)
                return false;
            const uint8_t* axes = store + region_list + 4 + (uint64_t)region * axis_count * 6;
            float scalar = 1.0f;
            for (uint32_t a = 0; a < axis_count; ++a)
            {
                float start = ReadI16(axes + 6 * a) / 16384.0f;
                float peak = ReadI16(axes + 6 * a + 2) / 16384.0f;
                float end = ReadI16(axes + 6 * a + 4) / 16384.0f;
                float factor;
                if (peak == 0.0f)
                    factor = 1.0f;
                else if (start >= 0.0f || end <= 0.0f)
                    factor = 0.0f;
                else if (peak > 0.0f)
                    factor = (0.0f - start) / (peak - start);
                else
                    factor = (end - 0.0f) / (end - peak);
                scalar *= factor;
            }
            scalars[i] = scalar;
        }
        *out_count = region_index_count;
        return true;
    }

    uint32_t FindGlyphForSid(const OpenTypeFont* font, uint32_t sid)
    {
        uint32_t glyph_count = font->m_CharStrings.m_Count;
        switch (font->m_CharsetKind)
        {
            case CFF_CHARSET_ISOADOBE:
                return (sid < glyph_count && sid < 229) ? sid : 0;
            case CFF_CHARSET_EXPERT:
            case CFF_CHARSET_EXPERT_SUBSET:
            {
                const uint16_t* table = font->m_CharsetKind == CFF_CHARSET_EXPERT ? EXPERT_CHARSET : EXPERT_SUBSET_CHARSET;
                uint32_t size = font->m_CharsetKind == CFF_CHARSET_EXPERT ? 166 : 87;
                for (uint32_t i = 1; i < size && i < glyph_count; ++i)
                    if (table[i] == sid)
                        return i;
                return 0;
            }
            default:
                break;
        }
        const uint8_t* charset = font->m_Charset;
        uint32_t length = font->m_CharsetLength;
        if (!charset || length < 1 || glyph_count == 0)
            return 0;
        uint32_t format = charset[0];
        if (format == 0)
        {
            if (!Fits(length, 1, 2 * ((uint64_t)glyph_count - 1)))
                return 0;
            for (uint32_t g = 1; g < glyph_count; ++g)
                if (ReadU16(charset + 1 + 2 * (g - 1)) == sid)
                    return g;
            return 0;
        }
        if (format != 1 && format != 2)
            return 0;
        uint32_t range_size = format == 1 ? 3 : 4;
        uint32_t pos = 1;
        uint32_t glyph = 1;
        while (glyph < glyph_count)
        {
            if (!Fits(length, pos, range_size))
                return 0;
            uint32_t first = ReadU16(charset + pos);
            uint32_t left = format == 1 ? charset[pos + 2] : ReadU16(charset + pos + 2);
            pos += range_size;
            if (left >= glyph_count - glyph || first + left > 0xFFFF)
                return 0;
            if (sid >= first && sid <= first + left)
                return glyph + (sid - first);
            glyph += left + 1;
        }
        return 0;
    }

    uint32_t FindGlyphForStandardCode(const OpenTypeFont* font, float code)
    {
        if (!(code >= 0.0f && code <= 255.0f) || code != floorf(code))
            return 0;
        uint32_t sid = STANDARD_ENCODING[(uint32_t)code];
        return sid ? FindGlyphForSid(font, sid) : 0;
    }

    void AddBoundsPoint(BoundsTracker* tracker, float x, float y)
    {
        if (!tracker->m_HasPoint)
        {
            tracker->m_MinX = tracker->m_MaxX = x;
            tracker->m_MinY = tracker->m_MaxY = y;
            tracker->m_HasPoint = 1;
            return;
        }
        if (x < tracker->m_MinX) tracker->m_MinX = x;
        if (y < tracker->m_MinY) tracker->m_MinY = y;
        if (x > tracker->m_MaxX) tracker->m_MaxX = x;
        if (y > tracker->m_MaxY) tracker->m_MaxY = y;
    }

    // Charstring drawing. Every drawn command also spends one unit of a
    // budget shared by the nested glyphs of one outline, so subroutine loops
    // and accent chains stay bounded in time and memory.
    struct CharstringRun
    {
        PathSink* m_Sink;
        uint32_t* m_Budget;
    };

    static const uint32_t CHARSTRING_BUDGET = 1u << 20;

    static void SinkClose(PathSink* sink)
    {
        if (sink->m_ContourOpen && !sink->m_Bounds)
        {
            PathCommand command = {PATH_CLOSE, {0, 0}, {0, 0}, {0, 0}};
            PushCommand(sink->m_Commands, command, SINK_STEP);
        }
        sink->m_ContourOpen = 0;
    }

    static void SinkMove(PathSink* sink, float dx, float dy)
    {
        SinkClose(sink);
        sink->m_X += dx;
        sink->m_Y += dy;
        if (sink->m_Bounds)
            AddBoundsPoint(sink->m_Bounds, sink->m_X, sink->m_Y);
        else
        {
            PathCommand command = {PATH_MOVE_TO, {sink->m_X, sink->m_Y}, {0, 0}, {0, 0}};
            PushCommand(sink->m_Commands, command, SINK_STEP);
        }
        sink->m_ContourOpen = 1;
        sink->m_DrawnCount++;
    }

    static void SinkLine(PathSink* sink, float dx, float dy)
    {
        sink->m_X += dx;
        sink->m_Y += dy;
        if (sink->m_Bounds)
            AddBoundsPoint(sink->m_Bounds, sink->m_X, sink->m_Y);
        else
        {
            PathCommand command = {PATH_LINE_TO, {sink->m_X, sink->m_Y}, {0, 0}, {0, 0}};
            PushCommand(sink->m_Commands, command, SINK_STEP);
        }
        sink->m_DrawnCount++;
    }

    static void SinkCurve(PathSink* sink, float dxa, float dya, float dxb, float dyb, float dxc, float dyc)
    {
        float x0 = sink->m_X, y0 = sink->m_Y;
        float x1 = x0 + dxa, y1 = y0 + dya;
        float x2 = x1 + dxb, y2 = y1 + dyb;
        float x3 = x2 + dxc, y3 = y2 + dyc;
        sink->m_X = x3;
        sink->m_Y = y3;
        if (sink->m_Bounds)
        {
            AddBoundsPoint(sink->m_Bounds, x3, y3);
            float ts[2];
            uint32_t n = CubicExtrema(x0, x1, x2, x3, ts);
            for (uint32_t i = 0; i < n; ++i)
                AddBoundsPoint(sink->m_Bounds, CubicAt(x0, x1, x2, x3, ts[i]), CubicAt(y0, y1, y2, y3, ts[i]));
            n = CubicExtrema(y0, y1, y2, y3, ts);
            for (uint32_t i = 0; i < n; ++i)
                AddBoundsPoint(sink->m_Bounds, CubicAt(x0, x1, x2, x3, ts[i]), CubicAt(y0, y1, y2, y3, ts[i]));
        }
        else
        {
            PathCommand command = {PATH_CUBIC_TO, {x1, y1}, {x2, y2}, {x3, y3}};
            PushCommand(sink->m_Commands, command, SINK_STEP);
        }
        sink->m_DrawnCount++;
    }

    static bool RunCharstringBudget(const OpenTypeFont* font, uint32_t glyph_index, PathSink* sink, uint32_t depth, uint32_t* budget);

    static uint32_t SubrBias(uint32_t count)
    {
        return count < 1240 ? 107 : count < 33900 ? 1131 : 32768;
    }

    // Base and accent of an accented endchar, drawn into fresh sinks and merged.
    static bool RunAccent(const OpenTypeFont* font, PathSink* sink, uint32_t depth, uint32_t* budget,
                          float adx, float ady, float bchar, float achar)
    {
        uint32_t base_glyph = FindGlyphForStandardCode(font, bchar);
        uint32_t accent_glyph = FindGlyphForStandardCode(font, achar);
        if (base_glyph == 0 || accent_glyph == 0)
            return false;
        BoundsTracker base_box = {}, accent_box = {};
        PathSink base = {}, accent = {};
        if (sink->m_Bounds)
        {
            base.m_Bounds = &base_box;
            accent.m_Bounds = &accent_box;
        }
        if (!RunCharstringBudget(font, base_glyph, &base, depth + 1, budget) ||
            !RunCharstringBudget(font, accent_glyph, &accent, depth + 1, budget))
            return false;
        if (sink->m_Bounds)
        {
            if (base_box.m_HasPoint)
            {
                AddBoundsPoint(sink->m_Bounds, base_box.m_MinX, base_box.m_MinY);
                AddBoundsPoint(sink->m_Bounds, base_box.m_MaxX, base_box.m_MaxY);
            }
            if (accent_box.m_HasPoint)
            {
                AddBoundsPoint(sink->m_Bounds, accent_box.m_MinX + adx, accent_box.m_MinY + ady);
                AddBoundsPoint(sink->m_Bounds, accent_box.m_MaxX + adx, accent_box.m_MaxY + ady);
            }
        }
        else
        {
            uint32_t base_count = base.m_Commands.Size();
            uint32_t accent_count = accent.m_Commands.Size();
            if (sink->m_Commands.Remaining() < base_count + accent_count)
                sink->m_Commands.OffsetCapacity((int32_t)(base_count + accent_count));
            sink->m_Commands.PushArray(base.m_Commands.Begin(), base_count);
            for (uint32_t i = 0; i < accent_count; ++i)
            {
                PathCommand command = accent.m_Commands[i];
                if (command.m_Command != PATH_CLOSE)
                {
                    command.m_P1[0] += adx; command.m_P1[1] += ady;
                    if (command.m_Command >= PATH_QUAD_TO) { command.m_P2[0] += adx; command.m_P2[1] += ady; }
                    if (command.m_Command == PATH_CUBIC_TO) { command.m_P3[0] += adx; command.m_P3[1] += ady; }
                }
                sink->m_Commands.Push(command);
            }
        }
        sink->m_DrawnCount += base.m_DrawnCount + accent.m_DrawnCount;
        return true;
    }

    static bool RunCharstringBudget(const OpenTypeFont* font, uint32_t glyph_index, PathSink* sink, uint32_t depth, uint32_t* budget)
    {
        if (depth >= MAX_GLYPH_DEPTH)
            return false;
        bool cff2 = font->m_OutlineKind == OUTLINE_KIND_CFF2;
        const uint8_t* code;
        uint32_t length;
        uint32_t dict_index;
        if (!GetCffIndexItem(&font->m_CharStrings, glyph_index, &code, &length) ||
            !GetFontDictIndex(font, glyph_index, &dict_index))
            return false;
        const CffFontDict& dict = font->m_FontDicts[dict_index];
        uint32_t vsindex = (uint32_t)dict.m_DefaultVsIndex;

        float stack[MAX_STACK];
        uint32_t sp = 0;
        struct Frame { const uint8_t* m_Code; uint32_t m_Length; uint32_t m_Pos; };
        Frame calls[MAX_CALL_DEPTH];
        uint32_t call_depth = 0;
        uint32_t stems = 0;
        bool width_pending = !cff2;
        uint32_t pos = 0;

        for (;;)
        {
            if (pos >= length)
            {
                if (call_depth > 0)
                {
                    --call_depth;
                    code = calls[call_depth].m_Code;
                    length = calls[call_depth].m_Length;
                    pos = calls[call_depth].m_Pos;
                    continue;
                }
                break;
            }
            if (*budget == 0)
                return false;
            --*budget;
            uint32_t b = code[pos];
            if (b >= 32 || b == 28)
            {
                float value;
                if (b <= 246 && b >= 32)
                {
                    value = (float)((int32_t)b - 139);
                    pos += 1;
                }
                else if (b >= 247 && b <= 250)
                {
                    if (pos + 1 >= length) return false;
                    value = (float)(((int32_t)b - 247) * 256 + code[pos + 1] + 108);
                    pos += 2;
                }
                else if (b >= 251 && b <= 254)
                {
                    if (pos + 1 >= length) return false;
                    value = (float)(-((int32_t)b - 251) * 256 - code[pos + 1] - 108);
                    pos += 2;
                }
                else if (b == 28)
                {
                    if (!Fits(length, pos + 1, 2)) return false;
                    value = ReadI16(code + pos + 1);
                    pos += 3;
                }
                else
                {
                    if (!Fits(length, pos + 1, 4)) return false;
                    value = (float)(int32_t)ReadU32(code + pos + 1) / 65536.0f;
                    pos += 5;
                }
                if (sp >= MAX_STACK)
                    return false;
                stack[sp++] = value;
                continue;
            }

            pos += 1;
            uint32_t op = b;
            if (b == 12)
            {
                if (pos >= length)
                    return false;
                op = 256 + code[pos];
                pos += 1;
            }

            bool is_stem = op == 1 || op == 3 || op == 18 || op == 23;
            bool is_mask = op == 19 || op == 20;
            if (width_pending)
            {
                bool width_op = is_stem || is_mask || op == 21 || op == 22 || op == 4 || op == 14;
                bool has_width = ((is_stem || is_mask) && (sp & 1)) || (op == 21 && sp == 3) ||
                                 ((op == 22 || op == 4) && sp == 2) || (op == 14 && (sp == 1 || sp == 5));
                if (has_width)
                {
                    memmove(stack, stack + 1, (sp - 1) * sizeof(float));
                    --sp;
                }
                if (width_op)
                    width_pending = false;
            }
            if (is_stem || is_mask)
                stems += sp / 2;

            bool clear = true;
            uint32_t i = 0;
            switch (op)
            {
                case 1: case 3: case 18: case 23:
                    break;
                case 19: case 20:
                {
                    uint32_t mask_bytes = (stems + 7) / 8;
                    if (!Fits(length, pos, mask_bytes))
                        return false;
                    pos += mask_bytes;
                    break;
                }
                case 21:
                    if (sp < 2) return false;
                    SinkMove(sink, stack[sp - 2], stack[sp - 1]);
                    break;
                case 22:
                    if (sp < 1) return false;
                    SinkMove(sink, stack[sp - 1], 0);
                    break;
                case 4:
                    if (sp < 1) return false;
                    SinkMove(sink, 0, stack[sp - 1]);
                    break;
                case 5:
                    if (sp < 2) return false;
                    for (; i + 2 <= sp; i += 2)
                        SinkLine(sink, stack[i], stack[i + 1]);
                    break;
                case 6: case 7:
                {
                    if (sp < 1) return false;
                    bool horizontal = op == 6;
                    for (; i < sp; ++i, horizontal = !horizontal)
                        SinkLine(sink, horizontal ? stack[i] : 0, horizontal ? 0 : stack[i]);
                    break;
                }
                case 8:
                    if (sp < 6) return false;
                    for (; i + 6 <= sp; i += 6)
                        SinkCurve(sink, stack[i], stack[i + 1], stack[i + 2], stack[i + 3], stack[i + 4], stack[i + 5]);
                    break;
                case 24:
                    if (sp < 8) return false;
                    for (; sp - i >= 8; i += 6)
                        SinkCurve(sink, stack[i], stack[i + 1], stack[i + 2], stack[i + 3], stack[i + 4], stack[i + 5]);
                    SinkLine(sink, stack[i], stack[i + 1]);
                    break;
                case 25:
                    if (sp < 8) return false;
                    for (; sp - i >= 8; i += 2)
                        SinkLine(sink, stack[i], stack[i + 1]);
                    SinkCurve(sink, stack[i], stack[i + 1], stack[i + 2], stack[i + 3], stack[i + 4], stack[i + 5]);
                    break;
                case 26: case 27:
                {
                    if (sp < 4) return false;
                    float first = 0;
                    if (sp & 1)
                        first = stack[i++];
                    for (; i + 4 <= sp; i += 4, first = 0)
                    {
                        if (op == 26)
                            SinkCurve(sink, first, stack[i], stack[i + 1], stack[i + 2], 0, stack[i + 3]);
                        else
                            SinkCurve(sink, stack[i], first, stack[i + 1], stack[i + 2], stack[i + 3], 0);
                    }
                    break;
                }
                case 30: case 31:
                {
                    if (sp < 4) return false;
                    bool horizontal = op == 31;
                    for (; sp - i >= 4; i += 4, horizontal = !horizontal)
                    {
                        float last = (sp - i == 5) ? stack[i + 4] : 0;
                        if (horizontal)
                            SinkCurve(sink, stack[i], 0, stack[i + 1], stack[i + 2], last, stack[i + 3]);
                        else
                            SinkCurve(sink, 0, stack[i], stack[i + 1], stack[i + 2], stack[i + 3], last);
                    }
                    break;
                }
                case 10: case 29:
                {
                    if (sp < 1 || call_depth >= MAX_CALL_DEPTH)
                        return false;
                    const CffIndex* subrs = op == 10 ? &dict.m_LocalSubrs : &font->m_GlobalSubrs;
                    float index = stack[--sp] + (float)SubrBias(subrs->m_Count);
                    if (!(index >= 0.0f) || index >= (float)subrs->m_Count)
                        return false;
                    const uint8_t* subr;
                    uint32_t subr_length;
                    if (!GetCffIndexItem(subrs, (uint32_t)index, &subr, &subr_length))
                        return false;
                    calls[call_depth].m_Code = code;
                    calls[call_depth].m_Length = length;
                    calls[call_depth].m_Pos = pos;
                    ++call_depth;
                    code = subr;
                    length = subr_length;
                    pos = 0;
                    clear = false;
                    break;
                }
                case 11:
                    if (call_depth == 0)
                        return false;
                    --call_depth;
                    code = calls[call_depth].m_Code;
                    length = calls[call_depth].m_Length;
                    pos = calls[call_depth].m_Pos;
                    clear = false;
                    break;
                case 14:
                    if (sp == 4)
                    {
                        if (cff2 || sink->m_DrawnCount != 0)
                            return false;
                        if (!RunAccent(font, sink, depth, budget, stack[0], stack[1], stack[2], stack[3]))
                            return false;
                    }
                    else if (sp != 0)
                        return false;
                    SinkClose(sink);
                    return true;
                case 15:
                    if (!cff2 || sp != 1 || !(stack[0] >= 0.0f) || stack[0] > 65535.0f)
                        return false;
                    vsindex = (uint32_t)stack[0];
                    break;
                case 16:
                {
                    if (!cff2 || sp < 1)
                        return false;
                    float n_value = stack[sp - 1];
                    if (!(n_value >= 0.0f) || n_value > (float)MAX_STACK)
                        return false;
                    uint32_t n = (uint32_t)n_value;
                    float scalars[MAX_BLEND_REGIONS];
                    uint32_t k;
                    if (!GetBlendScalars(font, vsindex, scalars, MAX_BLEND_REGIONS, &k))
                        return false;
                    uint64_t needed = ((uint64_t)k + 1) * n + 1;
                    if (needed > sp)
                        return false;
                    uint32_t base = sp - (uint32_t)needed;
                    const float* deltas = stack + base + n;
                    for (uint32_t v = 0; v < n; ++v)
                        for (uint32_t r = 0; r < k; ++r)
                            stack[base + v] += deltas[v * k + r] * scalars[r];
                    sp = base + n;
                    clear = false;
                    break;
                }
                case 256 + 34:
                    if (sp < 7) return false;
                    SinkCurve(sink, stack[0], 0, stack[1], stack[2], stack[3], 0);
                    SinkCurve(sink, stack[4], 0, stack[5], -stack[2], stack[6], 0);
                    break;
                case 256 + 35:
                    if (sp < 13) return false;
                    SinkCurve(sink, stack[0], stack[1], stack[2], stack[3], stack[4], stack[5]);
                    SinkCurve(sink, stack[6], stack[7], stack[8], stack[9], stack[10], stack[11]);
                    break;
                case 256 + 36:
                    if (sp < 9) return false;
                    SinkCurve(sink, stack[0], stack[1], stack[2], stack[3], stack[4], 0);
                    SinkCurve(sink, stack[5], 0, stack[6], stack[7], stack[8], -(stack[1] + stack[3] + stack[7]));
                    break;
                case 256 + 37:
                {
                    if (sp < 11) return false;
                    float dx = stack[0] + stack[2] + stack[4] + stack[6] + stack[8];
                    float dy = stack[1] + stack[3] + stack[5] + stack[7] + stack[9];
                    SinkCurve(sink, stack[0], stack[1], stack[2], stack[3], stack[4], stack[5]);
                    if (fabsf(dx) > fabsf(dy))
                        SinkCurve(sink, stack[6], stack[7], stack[8], stack[9], stack[10], -dy);
                    else
                        SinkCurve(sink, stack[6], stack[7], stack[8], stack[9], -dx, stack[10]);
                    break;
                }
                default:
                    return false;
            }
            // Drawing spends the budget too, so one operator with many
            // operands cannot make memory grow unchecked.
            uint32_t spent = sp / 2;
            *budget = *budget > spent ? *budget - spent : 0;
            if (clear)
                sp = 0;
        }
        SinkClose(sink);
        return true;
    }

    bool RunCharstring(const OpenTypeFont* font, uint32_t glyph_index, PathSink* sink, uint32_t depth)
    {
        uint32_t budget = CHARSTRING_BUDGET;
        return RunCharstringBudget(font, glyph_index, sink, depth, &budget);
    }
}
