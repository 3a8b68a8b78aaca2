#pragma once
// Font maps: what the renderer draws text with. A font map couples a font
// collection with the font's size, outline, shadow and distance-field
// metrics, a material, the glyphs it has obtained, and a glyph cache texture
// of equal cells into which glyph bitmaps are copied when they are drawn.
//
// Cells are handed out least-recently-used by text frame. A cache allowed to
// grow doubles one side at the next update when one frame needs more cells
// than it has; growing empties every cell.
#include <stdint.h>
#include <qesdk/font/font.h>
#include <qesdk/font/font_collection.h>
#include <qesdk/font/layout_settings.h>
#include <qesdk/font/text_layout.h>
#include <qesdk/graphics/graphics_types.h>

namespace qeRender
{
    struct RenderContext;
    struct Material;
    struct FontMap;
    typedef FontMap* HFontMap;

    // Supplies a glyph the map does not hold: 0 and *out filled, or non-zero.
    typedef int32_t (*FontMapGlyphFn)(void* user_data, FontMap* font_map, qeFont::HFont font, uint32_t glyph_index,
                                      qeFont::Glyph* out);

    enum FontMapParamFlags
    {
        FONT_MAP_PARAM_MONOSPACE = 1 << 0,
        FONT_MAP_PARAM_DYNAMIC   = 1 << 1,   // bits 2-7: the monospace padding in pixels
    };

    struct FontMapParams
    {
        qeFont::FontCollection* m_Collection;   // handed over: the map owns it from creation
        uint64_t       m_NameHash;
        const char*    m_Name;                      // the font's path for log lines, or null (then its hash); the map copies it
        FontMapGlyphFn m_GlyphCallback;
        void*          m_GlyphCallbackUserData;
        float          m_Size;
        float          m_ShadowX, m_ShadowY;
        float          m_ShadowBlur;
        float          m_OutlineWidth;
        float          m_MaxAscent, m_MaxDescent;
        float          m_SdfSpread;
        float          m_SdfOutline;
        float          m_SdfShadow;
        float          m_SdfShadowSpread;            // what a shadow's blur is read over; 0: the sdf spread
        float          m_Alpha, m_OutlineAlpha, m_ShadowAlpha;
        uint32_t       m_CacheWidth, m_CacheHeight;
        uint32_t       m_MaxCacheWidth, m_MaxCacheHeight;
        uint32_t       m_CellWidth, m_CellHeight;   // cell height 0: no cells until glyphs arrive
        uint32_t       m_CellMaxAscent;
        uint8_t        m_Channels;                  // 1, 3 or 4
        uint8_t        m_GlyphPadding;
        uint8_t        m_LayerMask;                 // bit 0 face, bit 1 outline, bit 2 shadow
        uint8_t        m_Flags;                     // FontMapParamFlags
        uint32_t       m_OutputFormat;              // 0 bitmap glyphs, else distance fields
    };

    struct GlyphCacheCell
    {
        const qeFont::Glyph* m_Glyph;   // null: free
        uint32_t             m_LastUse; // text frame of the last draw that used it
        int16_t              m_X, m_Y;  // texel position of the top-left corner
        uint64_t             m_Key;
    };

    struct TextMetrics
    {
        float    m_Width;
        float    m_Height;
        float    m_MaxAscent;
        float    m_MaxDescent;
        uint32_t m_LineCount;
    };

    void     InitFontMapParams(FontMapParams* params);
    HFontMap NewFontMap(RenderContext* render_context, qeGraphics::HContext graphics_context, const FontMapParams* params); // null: the collection is deleted
    void     DeleteFontMap(HFontMap font_map);
    bool     ValidGlyphChannels(uint32_t channels);   // 1, 3 or 4: what a glyph cache takes
    // Takes the glyph source's side of params (max ascent and descent, cache
    // and cell sizes, channels, glyph padding, the monospace flag and
    // padding) as a map made from them starts: every glyph is dropped, every
    // cell emptied and the cache texture made anew. False (logged, nothing
    // changed) for a bad channel count.
    bool     ResetFontMapCache(HFontMap font_map, const FontMapParams* params);

    float                   GetFontMapSize(HFontMap font_map);
    bool                    GetFontMapMonospaced(HFontMap font_map);
    uint32_t                GetFontMapPadding(HFontMap font_map);
    qeFont::FontCollection* GetFontCollection(HFontMap font_map);
    void                    SetFontMapMaterial(HFontMap font_map, Material* material);
    Material*               GetFontMapMaterial(HFontMap font_map);
    void                    SetFontMapUserData(HFontMap font_map, void* user_data);
    void*                   GetFontMapUserData(HFontMap font_map);
    void                    SetFontMapGlyphCallback(HFontMap font_map, FontMapGlyphFn callback, void* user_data);
    qeGraphics::HTexture    GetFontMapCacheTexture(HFontMap font_map);
    uint32_t                GetFontMapMemorySize(HFontMap font_map);
    const char*             GetFontMapPath(HFontMap font_map);   // the path it was made with, or null
    void GetGlyphCacheCellSize(HFontMap font_map, uint32_t* out_width, uint32_t* out_height, uint32_t* out_max_ascent);
    void SetGlyphCacheCellSize(HFontMap font_map, uint32_t width, uint32_t height, uint32_t max_ascent);

    // Glyphs
    uint64_t GetGlyphCacheKey(qeFont::HFont font, uint32_t glyph_index);
    uint32_t GetFontMapGlyph(HFontMap font_map, qeFont::HFont font, uint32_t glyph_index, qeFont::Glyph** out); // 0, or 2 not available
    uint32_t GetFontMapGlyphByCodePoint(HFontMap font_map, qeFont::HFont font, uint32_t code_point, qeFont::Glyph** out);
    void     AddGlyphToCache(HFontMap font_map, qeFont::HFont font, uint32_t glyph_index, qeFont::Glyph* glyph); // takes the record (heap, freed with the map)
    void     RemoveGlyphFromCache(HFontMap font_map, qeFont::HFont font, uint32_t glyph_index);
    void     RemoveFontGlyphs(HFontMap font_map, qeFont::HFont font);     // every glyph of the font (by its path hash) and its cell
    bool     IsGlyphCached(HFontMap font_map, uint64_t key);   // the key holds a cell now
    bool     HasFontMapGlyph(HFontMap font_map, qeFont::HFont font, uint32_t glyph_index); // the map holds the glyph (or its placeholder)

    // Cells
    GlyphCacheCell* FindGlyphCacheCell(HFontMap font_map, uint64_t key, uint32_t frame);
    GlyphCacheCell* AcquireGlyphCacheCell(HFontMap font_map, uint32_t frame, uint64_t key, const qeFont::Glyph* glyph, int32_t offset);
    GlyphCacheCell* GetSolidGlyphCell(HFontMap font_map, uint32_t frame);
    uint64_t        GetSolidGlyphKey(uint32_t channels);
    void            UpdateGlyphCacheTexture(HFontMap font_map);

    // Metrics
    void GetTextMetrics(HFontMap font_map, const char* text, qeFont::LayoutSettings* settings, TextMetrics* out);
    void GetTextLayoutMetrics(HFontMap font_map, const qeFont::TextLayout* layout, TextMetrics* out);
}
