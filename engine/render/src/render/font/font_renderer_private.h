#pragma once
// The text batcher's records, embedded in the render context.
#include <qesdk/render/font_renderer.h>
#include <qesdk/ylib/array.h>

namespace qeRender
{
    enum TextEntryBits
    {
        TEXT_ENTRY_HALIGN_MASK   = 0x3,
        TEXT_ENTRY_VALIGN_SHIFT  = 2,
        TEXT_ENTRY_STENCIL_TEST  = 1 << 4,
    };

    struct TextEntry
    {
        StencilTestParams   m_StencilTestParams;
        qeVMath::Matrix4    m_Transform;
        HConstant           m_RenderConstants[MAX_FONT_RENDER_CONSTANTS];
        FontMap*            m_FontMap;
        Material*           m_Material;
        qeFont::TextLayout* m_Layout;
        uint32_t            m_SourceBlendFactor;
        uint32_t            m_DestinationBlendFactor;
        uint64_t            m_BatchKey;
        uint32_t            m_FaceColor;
        uint32_t            m_TextOffset;
        uint32_t            m_OutlineColor;
        uint32_t            m_ShadowColor;
        float               m_OutlineAlpha;
        float               m_ShadowAlpha;
        uint32_t            m_RenderOrder;
        uint8_t             m_NumRenderConstants;
        uint8_t             m_LineBreak;
        float               m_Width, m_Height, m_Leading, m_Tracking;
        float               m_Centre[3];
        float               m_SquaredRadius;
        uint32_t            m_Bits;              // TextEntryBits
    };

    // A font map's glyphs that found no cell in a frame, copied at each of
    // its batches (the map may be gone by the end of the frame) and logged
    // once when the frame's text passes end.
    struct GlyphCacheShortage
    {
        const FontMap* m_FontMap;   // which map, within the frame's draws only
        char*          m_Name;      // the map's name (owned: the map may be gone when the line is logged)
        uint32_t       m_CacheWidth, m_CacheHeight;
        uint32_t       m_Frame;
        uint32_t       m_Count;
        uint32_t       m_CodePoint, m_GlyphIndex;   // the first glyph left out
    };

    struct TextContext
    {
        qeArray<GlyphCacheShortage>    m_CacheShortages;
        qeArray<DrawObject>            m_RenderObjects;
        qeArray<NamedConstantBuffer*>  m_ConstantBuffers;
        qeArray<uint8_t>               m_VertexData;
        qeArray<char>                  m_TextBuffer;
        qeArray<TextEntry>             m_TextEntries;
        qeGraphics::HVertexBuffer      m_VertexBuffer;
        qeGraphics::HVertexDeclaration m_VertexDeclaration;
        uint32_t                       m_RenderObjectsInUse;
        uint32_t                       m_VerticesWritten;
        uint32_t                       m_MaxVertices;
        uint32_t                       m_VerticesUploaded;
        uint32_t                       m_EntriesFlushed;
        uint32_t                       m_Frame;
        uint32_t                       m_FlushFrame;
        uint32_t                       m_MaxCharacters;
        uint32_t                       m_MaxBatches;
    };

    static const uint32_t MAX_TEXT_VERTICES = 76695844;   // the largest count whose bytes fit 32 bits

    void InitTextContext(RenderContext* render_context, uint32_t max_characters, uint32_t max_batches);
    void FinalizeTextContext(RenderContext* render_context);
    void ClearTextContext(RenderContext* render_context);   // after the frame number moved on; logs the frame's cache shortages
    void TextRenderDispatch(const DispatchParams& params);
    void TestTextVisibility(const VisibilityParams& params);
    void FontRenderBatch(RenderContext* render_context, RenderListEntry* entries, const uint32_t* begin, const uint32_t* end);
    uint32_t CreateFontVertexData(FontMap* font_map, uint32_t frame, const char* text, const TextEntry& entry, float sdf_scale,
                                  float texel_width, float texel_height, qeFont::GlyphVertex* out, uint32_t capacity);
    uint32_t WriteTextLayoutVertices(FontMap* font_map, uint32_t frame, qeFont::TextLayout* layout, const TextEntry& entry,
                                     float sdf_scale, float texel_width, float texel_height, qeFont::GlyphVertex* out,
                                     uint32_t capacity);
    bool ResolveGlyphForVertex(void* user_data, const qeFont::LayoutGlyph& glyph, GlyphResult* out);
}
