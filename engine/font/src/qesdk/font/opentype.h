#pragma once
// The font file parser: TrueType and OpenType fonts and the fonts of a
// collection, read in place from their bytes. Outlines come from "glyf"
// (TrueType) or "CFF " and "CFF2" (PostScript charstrings). Every offset and
// length from the file is checked before use; nothing is hinted, no layout
// table is read and variable fonts are drawn at their default instance.
//
// A loaded font is immutable: queries only read the font and the borrowed
// bytes, so one font may serve several threads at once.
#include <stdint.h>
#include <qesdk/ylib/array.h>
#include <qesdk/font/outline.h>

namespace qeFont
{
    enum OutlineKind
    {
        OUTLINE_KIND_TRUETYPE = 1,
        OUTLINE_KIND_CFF      = 2,
        OUTLINE_KIND_CFF2     = 3,
    };

    // A view of an INDEX of a CFF or CFF2 table.
    struct CffIndex
    {
        const uint8_t* m_Bytes;       // the table
        uint32_t       m_Length;      // of the table
        uint32_t       m_Count;
        uint32_t       m_OffsetsPos;  // the offset array
        uint32_t       m_DataBase;    // item offset o starts at m_DataBase + o - 1
        uint8_t        m_OffsetSize;  // 1 to 4; 0 for an empty INDEX
    };

    struct CffFontDict
    {
        CffIndex m_LocalSubrs;        // empty when the dictionary has none
        int32_t  m_DefaultVsIndex;
    };

    enum CffCharsetKind
    {
        CFF_CHARSET_ISOADOBE      = 0,
        CFF_CHARSET_EXPERT        = 1,
        CFF_CHARSET_EXPERT_SUBSET = 2,
        CFF_CHARSET_CUSTOM        = 3,
    };

    struct OpenTypeFont
    {
        const uint8_t* m_Data;                 // the file, borrowed; set once the outline table parsed
        uint32_t       m_DataLength;

        // PostScript outlines
        const uint8_t* m_Cff;
        uint32_t       m_CffLength;
        CffIndex       m_GlobalSubrs;
        CffIndex       m_CharStrings;          // its count is the glyph count
        CffIndex       m_FdArray;
        uint32_t       m_CharsetKind;          // CffCharsetKind
        const uint8_t* m_Charset;              // custom charset
        uint32_t       m_CharsetLength;
        const uint8_t* m_FdSelect;             // null when absent
        uint32_t       m_FdSelectLength;
        const uint8_t* m_VarStore;             // item variation store, null when absent
        uint32_t       m_VarStoreLength;
        qeArray<CffFontDict> m_FontDicts;

        uint32_t m_CmapOffset;                 // the selected cmap subtable in the file
        uint32_t m_CmapLength;
        uint32_t m_HmtxOffset;
        uint32_t m_LocaOffset;                 // TrueType outlines only
        uint32_t m_LocaLength;
        uint32_t m_GlyfOffset;
        uint32_t m_GlyfLength;
        uint32_t m_GlyphCount;                 // maxp numGlyphs
        uint32_t m_LongHMetricCount;           // hhea numberOfHMetrics
        uint32_t m_UnitsPerEm;
        int32_t  m_Ascender;
        int32_t  m_Descender;
        int32_t  m_LineGap;
        uint16_t m_IndexToLocFormat;
        uint32_t m_OutlineKind;                // OutlineKind
    };

    // Loading
    OpenTypeFont* LoadOpenTypeFont(const uint8_t* data, uint32_t length, uint32_t font_index); // null on any failure
    void          DeleteOpenTypeFont(OpenTypeFont* font);      // never frees the file bytes; null is ignored

    // Queries
    OutlineKind GetOutlineKind(const OpenTypeFont* font);
    uint32_t    GetGlyphCount(const OpenTypeFont* font);
    uint32_t    FindGlyphIndex(const OpenTypeFont* font, uint32_t codepoint);   // 0 when the font has none
    void        GetGlyphHMetrics(const OpenTypeFont* font, uint32_t glyph_index, int32_t* advance, int32_t* left_bearing); // index below the glyph count
    void        GetFontVMetrics(const OpenTypeFont* font, int32_t* ascender, int32_t* descender, int32_t* line_gap);
    bool        GetGlyphBox(const OpenTypeFont* font, uint32_t glyph_index, int32_t* x_min, int32_t* y_min, int32_t* x_max, int32_t* y_max); // false: no box
    float       GetScaleForPixelSize(const OpenTypeFont* font, uint32_t size);  // size / units per em
    uint32_t    GetGlyphOutline(const OpenTypeFont* font, uint32_t glyph_index, GlyphOutline* out); // 0 (possibly empty) or 2
}
