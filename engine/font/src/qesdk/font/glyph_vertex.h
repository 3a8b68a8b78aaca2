#pragma once
// Glyph vertices: one laid-out text turned into the quads the font renderer
// draws. A counting pass sizes the text within a vertex budget, a generation
// pass writes the quads straight into the renderer's buffer. Shadow quads come
// first, then outline quads, then face quads, so drawing the buffer in order
// layers shadows under outlines under faces.
#include <stdint.h>
#include <qesdk/ylib/vmath.h>
#include <qesdk/font/font.h>
#include <qesdk/font/text_layout.h>

namespace qeGraphics
{
    struct Context;
    struct VertexDeclaration;
}

namespace qeFont
{
    static const uint32_t FONT_GLYPH_MAX_LAYER_COUNT = 3;
    static const uint32_t GLYPH_QUAD_VERTICES = 6;

    enum GlyphLayerBits
    {
        GLYPH_LAYER_FACE    = 1 << 0,
        GLYPH_LAYER_OUTLINE = 1 << 1,
        GLYPH_LAYER_SHADOW  = 1 << 2,
    };

    // One corner of a glyph quad. Colours are packed RGBA8, red in the low byte.
    struct GlyphVertex
    {
        float    m_Position[3];
        uint16_t m_UV[2];          // normalised
        uint32_t m_FaceColor;
        uint32_t m_OutlineColor;
        uint32_t m_ShadowColor;
        float    m_SdfParams[4];   // face edge, outline edge, smoothing, shadow edge
        float    m_LayerMask[3];   // face, outline, shadow weights
    };
    static_assert(sizeof(GlyphVertex) == 56, "glyph vertex stride");

    // What the glyph cache says about one glyph of the layout.
    struct GlyphCellResult
    {
        const Glyph* m_Glyph;      // null: not available
        int32_t      m_CellX;      // texel position of the glyph's cell
        int32_t      m_CellY;
    };
    typedef bool (*GlyphCellFn)(void* user_data, const LayoutGlyph& glyph, GlyphCellResult* out);

    // The input of both passes, filled by the font renderer per text.
    struct GlyphVertexBuilder
    {
        TextLayout*       m_Layout;
        GlyphCellFn       m_GlyphCallback;
        void*             m_GlyphUserData;
        qeVMath::Matrix4  m_Transform;
        float             m_OutlineColor[4];   // RGB and the draw's outline alpha
        float             m_ShadowColor[4];
        float             m_FaceColor[4];
        float             m_BoxWidth;
        float             m_BoxHeight;
        float             m_TexelWidth;        // 1 / cache texture width
        float             m_TexelHeight;
        float             m_SolidTexel[2];     // centre of the solid cell, (0, 0) without one
        float             m_SdfEdge;           // 0.75
        float             m_SdfOutline;
        float             m_SdfSmoothing;      // 0.25 / (spread × on-screen scale)
        float             m_SdfShadow;
        float             m_SdfSpread;
        float             m_SdfShadowSpread;   // what a shadow's blur is read over (0: the sdf spread)
        float             m_OutlineWidth;
        float             m_ShadowX;
        float             m_ShadowY;
        float             m_ShadowBlur;
        float             m_ShadowAlpha;
        float             m_MonospacePadding;
        int32_t           m_CellMaxAscent;
        uint32_t          m_GlyphPadding;
        uint32_t          m_VertexBudget;      // 0: no limit
        uint32_t          m_HorizontalAlign;   // 0 left, 1 centre, 2 right
        uint32_t          m_VerticalAlign;     // 0 top, 1 middle, 2 bottom
        uint8_t           m_LayerMask;         // GlyphLayerBits
        uint8_t           m_UseBitmapWidth;
        uint8_t           m_ClampStyleLayers;
        uint8_t           m_IgnoreStyleLayers;
        uint8_t           m_SingleChannel;
        uint8_t           m_OwnShadowBlur;
        uint8_t           m_DrawDecorations;
        uint8_t           m_DrawInlineBoxes;
        uint8_t           m_QueryGlyphsWhenCounting;
    };

    struct GlyphVertexCounts
    {
        uint32_t m_GlyphQuads;
        uint32_t m_BoxQuads;
        uint32_t m_DecorationQuads;
        uint32_t m_FaceQuads;
        uint32_t m_OutlineQuads;
        uint32_t m_ShadowQuads;
        uint32_t m_TotalQuads;
        uint32_t m_VertexCount;
        uint32_t m_ByteSize;
        uint32_t m_LayerCount;
        uint8_t  m_LayerMask;
        uint8_t  m_Truncated;
    };

    // One quad's request.
    struct GlyphLayers
    {
        const qeVMath::Matrix4* m_Transform;
        const uint32_t*         m_FaceColors;        // bottom left, bottom right, top left, top right
        GlyphVertex*            m_FaceVertices;
        GlyphVertex*            m_OutlineVertices;   // null: no outline quad
        GlyphVertex*            m_ShadowVertices;    // null: no shadow quad
        uint32_t                m_OutlineColor;
        uint32_t                m_ShadowColor;
        float                   m_SdfParams[4];
        float                   m_ShadowOffset[2];
        float                   m_OutlineWidth;      // widens decoration outlines
        uint32_t                m_LayerCount;
        bool                    m_MultiPass;
    };

    // Where one glyph goes, for BuildGlyphQuad.
    struct GlyphPlacement
    {
        const Glyph* m_Glyph;
        float        m_X, m_Y;       // pen position in text units
        float        m_Scale;
        int32_t      m_CellX, m_CellY;
        uint32_t     m_Padding;
        int32_t      m_MaxAscent;
        float        m_TexelWidth, m_TexelHeight;
        bool         m_UseBitmapWidth;
    };

    // One decoration segment or box edge, for BuildDecorationQuad.
    struct SegmentPlacement
    {
        float    m_X0, m_Y0, m_X1, m_Y1;
        float    m_Thickness;
        float    m_SolidTexel[2];
        uint8_t  m_Dashed;
        float    m_PhaseStart, m_PhaseEnd;   // dash phase in periods
        float    m_DashRatio;                // dash / (dash + gap)
    };

    // The 56-byte vertex declaration (the stream description is freed).
    qeGraphics::VertexDeclaration* CreateGlyphVertexDeclaration(qeGraphics::Context* context);
    qeGraphics::VertexDeclaration* NewGlyphVertexDeclaration(qeGraphics::Context* context);

    bool     CountGlyphVertices(const GlyphVertexBuilder* builder, GlyphVertexCounts* out);
    uint32_t GenerateGlyphVertices(const GlyphVertexBuilder* builder, const GlyphVertexCounts* counts,
                                   GlyphVertex* vertices, uint32_t capacity);
    // The renderer's names for the two passes.
    bool     PlanGlyphVertices(const GlyphVertexBuilder* builder, GlyphVertexCounts* out);
    uint32_t WriteGlyphVertices(const GlyphVertexBuilder* builder, const GlyphVertexCounts* counts,
                                GlyphVertex* vertices, uint32_t capacity);

    void BuildGlyphQuad(const GlyphPlacement& placement, const GlyphLayers& layers);
    void BuildDecorationQuad(const SegmentPlacement& segment, const GlyphLayers& layers);

    uint16_t FloatToUnorm16(float x);
    uint32_t PackColorRGBA8(const float color[4]);
    uint32_t PackColorRGBA8ClampAlpha(const float color[4]);
    void     PackColorsRGBA8(const float colors[4][4], uint32_t out[4]);
}
