#pragma once
// The font map record, shared by the font map and the text batcher.
#include <qesdk/render/font_map.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/mutex.h>

namespace qeRender
{
    enum FontMapFlags
    {
        FONT_MAP_FLAG_MONOSPACE      = 1 << 0,
        FONT_MAP_FLAG_DYNAMIC        = 1 << 1,
        FONT_MAP_FLAG_CACHE_DIRTY    = 1 << 2,
        FONT_MAP_FLAG_CACHE_GROWABLE = 1 << 3,
        FONT_MAP_FLAG_CACHE_GROW     = 1 << 4,
    };
    static const uint32_t FONT_MAP_CHANNEL_SHIFT = 5;

    // Largest cache side: cell positions are 16-bit signed.
    static const uint32_t MAX_GLYPH_CACHE_SIDE = 32768;
    static const uint32_t MAX_GLYPH_CACHE_CELLS = 65535;

    struct FontMap
    {
        qeMutex::Mutex                         m_Mutex;
        qeFont::FontCollection*                m_Collection;
        void*                                  m_UserData;
        qeGraphics::HContext                   m_GraphicsContext;
        qeGraphics::HTexture                   m_CacheTexture;
        Material*                              m_Material;
        uint64_t                               m_NameHash;
        char*                                  m_Name;   // the font's path (owned), or null: log lines then show the hash
        qeHashTable<uint64_t, qeFont::Glyph*>  m_Glyphs;
        qeHashTable<uint64_t, GlyphCacheCell*> m_CellTable;
        qeArray<GlyphCacheCell>                m_Cells;
        qeArray<uint16_t>                      m_CellOrder;
        uint32_t                               m_UsedCells;
        FontMapGlyphFn                         m_GlyphCallback;
        void*                                  m_GlyphCallbackUserData;
        float                                  m_Size;
        float                                  m_ShadowX, m_ShadowY, m_ShadowBlur, m_OutlineWidth;
        float                                  m_MaxAscent, m_MaxDescent;
        float                                  m_SdfSpread, m_SdfOutline, m_SdfShadow;
        float                                  m_SdfShadowSpread;
        float                                  m_Alpha, m_OutlineAlpha, m_ShadowAlpha;
        qeArray<uint8_t>                       m_Staging;   // cell width × cell height × 4
        qeArray<uint8_t>                       m_CellImage; // cell width × cell height × 4: a cell as it is uploaded
        uint32_t                               m_TextureFormat;
        uint32_t                               m_MinFilter, m_MagFilter;
        uint16_t                               m_MaxCacheWidth, m_MaxCacheHeight;
        uint16_t                               m_CacheWidth, m_CacheHeight;
        uint16_t                               m_CellWidth, m_CellHeight;
        int32_t                                m_CellMaxAscent;
        uint16_t                               m_Columns, m_Rows, m_CellCount;
        uint8_t                                m_GlyphPadding;
        uint8_t                                m_LayerMask;
        uint8_t                                m_Padding;
        uint8_t                                m_Flags;
        uint8_t                                m_DistanceField;
        uint32_t                               m_BatchFrame;   // text frame + 1 of the last batch drawn with the map, 0 before
        // The glyphs that found every cell in use in text frame m_ShortFrame
        // (each once) and the first of them: the text batcher reports them in
        // one line a frame, not one a glyph.
        qeHashTable<uint64_t, bool>            m_ShortGlyphs;
        uint32_t                               m_ShortFrame;
        uint32_t                               m_ShortCodePoint;
        uint32_t                               m_ShortGlyphIndex;
    };

    inline uint32_t GetFontMapChannels(const FontMap* m) { return m->m_Flags >> FONT_MAP_CHANNEL_SHIFT; }

    // What log lines call a font map: the font's path where it was given,
    // else the hash's recorded text, else the hash in hex (the release
    // engine records no hash texts).
    struct FontMapName
    {
        char m_Hex[17];
    };
    const char* GetFontMapName(const FontMap* m, FontMapName* out);

    // A glyph's character as log messages print it: UTF-8, or a blank for a
    // control character and for what lies past the 16-bit range (log files
    // are UTF-8; the messages print the code point as a number as well).
    struct GlyphCharacter
    {
        char m_Text[4];
    };
    GlyphCharacter DescribeGlyphCharacter(uint32_t code_point);

    // The bytes one glyph's bitmap is uploaded with: decompressed or expanded
    // into the staging buffer, or the glyph's own data. Null (logged) when
    // the data does not decompress or is too short.
    const uint8_t* PrepareGlyphUpload(FontMap* font_map, const qeFont::Glyph* glyph);
}
