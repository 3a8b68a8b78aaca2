#pragma once
// Text drawing. DrawText does not draw: it queues a copy of the text with a
// batch key; FlushTexts hands the queued texts to the render list, and when
// the render script draws, each run of equal batch keys becomes one draw
// object over a vertex buffer that all text of the frame shares.
#include <float.h>
#include <stdint.h>
#include <qesdk/font/glyph_vertex.h>
#include <qesdk/font/text_layout.h>
#include <qesdk/render/font_map.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_constants.h>

namespace qeRender
{
    static const uint32_t MAX_FONT_RENDER_CONSTANTS = 16;

    // The glyph vertex writer's names in the renderer.
    typedef qeFont::GlyphVertexBuilder GlyphVertexContext;
    typedef qeFont::GlyphCellResult    GlyphResult;

    enum DrawTextFlags
    {
        DRAW_TEXT_FLAG_STENCIL_TEST = 1 << 0,
    };

    struct DrawTextParams
    {
        DrawTextParams();

        qeVMath::Matrix4    m_WorldTransform;   // box 0 … width by 0 … height, y up
        qeVMath::Vector4    m_FaceColor;
        qeVMath::Vector4    m_OutlineColor;
        qeVMath::Vector4    m_ShadowColor;
        const char*         m_Text;             // null reads as ""; ignored with a layout
        qeFont::TextLayout* m_Layout;           // made with the font map's collection
        HConstant           m_RenderConstants[MAX_FONT_RENDER_CONSTANTS];
        uint32_t            m_SourceBlendFactor;
        uint32_t            m_DestinationBlendFactor;
        uint32_t            m_RenderOrder;
        uint8_t             m_NumRenderConstants;
        float               m_Width;
        float               m_Height;
        float               m_Leading;
        float               m_Tracking;
        uint8_t             m_LineBreak;
        uint32_t            m_HorizontalAlign;  // 0 left, 1 centre, 2 right
        uint32_t            m_VerticalAlign;    // 0 top, 1 middle, 2 bottom
        StencilTestParams   m_StencilTestParams;
        uint8_t             m_Flags;            // DrawTextFlags
    };

    // Queues one text; batch key 0: computed from the font map, render
    // order, stencil test and material.
    void DrawText(HRenderContext render_context, HFontMap font_map, Material* material, uint64_t batch_key,
                  const DrawTextParams& params);
    // Hands the texts queued since the last flush to the render list.
    void FlushTexts(HRenderContext render_context, uint32_t major_order);

    // The longer screen length, in pixels, of the text's local x and y unit vectors.
    float CalcSdfScale(const qeVMath::Matrix4& view_projection, float half_width, float half_height,
                       const qeVMath::Matrix4& world);

    uint32_t CountTextLayoutDecorationSegments(const qeFont::TextLayout* layout);
}
