#pragma once
// What the window tests that draw text share: a shader pair that places
// glyph vertices in window pixels of the 32 x 32 window and paints the face
// colour where the distance field is inside the glyph (blue elsewhere in
// the glyph's quad), and the glyph callback that makes distance-field
// glyphs of a font map's font at the size its user data points at.
#include <stdint.h>

#include <qesdk/font/font.h>
#include <qesdk/font/font_system.h>
#include <qesdk/font/glyph_gen.h>
#include <qesdk/render/font_map.h>

namespace qeRenderTest
{
    static const char* const TEXT_VERTEX =
        "#version 330\n"
        "in vec3 position;\n"
        "in vec2 texcoord0;\n"
        "in vec4 face_color;\n"
        "out vec2 uv;\n"
        "out vec4 color;\n"
        "void main() { gl_Position = vec4(position.xy / 16.0 - 1.0, 0.0, 1.0); uv = texcoord0; color = face_color; }\n";

    static const char* const TEXT_FRAGMENT =
        "#version 330\n"
        "uniform sampler2D texture_sampler;\n"
        "in vec2 uv;\n"
        "in vec4 color;\n"
        "out vec4 _QEENGINE_GENERATED_gl_FragColor_0;\n"
        "void main() {\n"
        "  float d = texture(texture_sampler, uv).r;\n"
        "  _QEENGINE_GENERATED_gl_FragColor_0 = d > 0.75 ? color : vec4(0.0, 0.0, 1.0, 1.0);\n"
        "}\n";

    // Distance-field glyphs of the font, made when the map first needs them.
    inline int32_t MakeDistanceFieldGlyph(void* user_data, qeRender::FontMap*, qeFont::HFont font, uint32_t glyph_index, qeFont::Glyph* out)
    {
        qeFont::GlyphGenOptions options;
        qeFont::InitGlyphGenOptions(&options);
        options.m_Scale = qeFont::GetScaleFromSize(font, *(float*)user_data);
        return (int32_t)qeFont::GenerateGlyph(font, glyph_index, &options, out);
    }

    // A dynamic font map of one font at *size with distance-field glyphs in a
    // 128 x 128 cache of 32 x 32 cells: what the text window tests draw with.
    // The map owns the collection it makes; *size must outlive the map.
    inline void InitDistanceFieldFontMapParams(qeRender::FontMapParams* p, qeFont::HFont font, float* size)
    {
        qeRender::InitFontMapParams(p);
        p->m_Collection = qeFont::NewFontCollection();
        qeFont::AddFont(p->m_Collection, font);
        p->m_Size = *size;
        p->m_GlyphCallback = MakeDistanceFieldGlyph;
        p->m_GlyphCallbackUserData = size;
        p->m_Flags = qeRender::FONT_MAP_PARAM_DYNAMIC;
        p->m_OutputFormat = 1;
        p->m_Alpha = 1.0f;
        p->m_CacheWidth = p->m_MaxCacheWidth = 128;
        p->m_CacheHeight = p->m_MaxCacheHeight = 128;
        p->m_CellWidth = 32;
        p->m_CellHeight = 32;
        p->m_CellMaxAscent = 24;
    }
}
