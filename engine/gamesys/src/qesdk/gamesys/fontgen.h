#pragma once
// Glyph generation for dynamic fonts: the glyphs of TrueType and OpenType
// fonts rendered at run time as signed distance fields, one job per glyph on
// the job system's worker, each a child of one batch job per request. The
// glyphs reach the font resource's font map in the job completions, on the
// main thread; the batch's completion follows the last of them.
//
// The process-wide state lives between Initialize and Finalize (the
// "ScriptFont" extension's init and final); without it nothing generates.
#include <stdint.h>

#include <qesdk/font/font.h>
#include <qesdk/font/text_layout.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/job_system.h>

namespace qeConfigFile
{
    struct Config;
}

namespace qeGameSystem
{
    struct FontResource;
}

namespace qeFontGen
{
    // The values of a font description a generator works with.
    struct FontDescription
    {
        uint32_t m_Size;          // pixels
        float    m_ShadowX;
        float    m_ShadowY;
        uint32_t m_ShadowBlur;
        float    m_ShadowAlpha;
        float    m_Alpha;
        float    m_OutlineAlpha;
        float    m_OutlineWidth;
        uint32_t m_OutputFormat;  // 0 bitmap, 1 distance field (the only one generated)
        uint32_t m_RenderMode;    // 0 single layer, 1 multi layer
    };

    // One glyph job's slot; the glyph is the slot's until it reaches the font map.
    struct GlyphJob
    {
        qeFont::HFont  m_Font;
        uint32_t       m_GlyphIndex;
        float          m_Padding;
        uint32_t       m_EdgeValue;
        float          m_Scale;
        float          m_OutlineWidth;
        float          m_ShadowBlur;
        qeFont::Glyph* m_Glyph;
    };

    // (user data, success: no glyph failed, error text: "" when none)
    typedef void (*GlyphsDoneFn)(void* user_data, bool success, const char* error_text);

    static const uint32_t MAX_ERROR_TEXT = 128;

    // One per glyph request; given to one generate call.
    struct GlyphGenerator
    {
        qeArray<GlyphJob>            m_Jobs;
        uint32_t                     m_ErrorCount;
        char                         m_ErrorText[MAX_ERROR_TEXT];
        FontDescription              m_Description;
        qeGameSystem::FontResource*  m_FontResource;
        qeJobSystem::JobContext*     m_JobContext;
        GlyphsDoneFn                 m_Callback;
        void*                        m_CallbackUserData;
    };

    // Process-wide state
    int32_t Initialize(qeConfigFile::Config* config, qeJobSystem::JobContext* jobs); // reads "fontgen.stbtt_sdf_base_padding" and "fontgen.stbtt_sdf_edge_value"; 0
    int32_t Finalize();                                                               // 0
    bool    IsInitialized();
    float   GetBasePadding();   // pixels (3 without Initialize)
    float   GetEdgeValue();     // 0..255 (191 without Initialize)
    // Pixels of distance field around each generated glyph: the base padding
    // and the outline, and the blur in multi-layer mode (render mode 1) only.
    float   GetGlyphPadding(float outline_width, uint32_t shadow_blur, uint32_t render_mode);
    void    Update(uint64_t budget_us);   // pumps the job system: completions arrive here

    // Generators
    GlyphGenerator* NewGlyphGenerator(qeGameSystem::FontResource* resource, uint32_t glyph_count); // zeroed slots, the description copied
    void            DeleteGlyphGenerator(GlyphGenerator* generator);   // frees the glyphs still held by slots

    // Both return the batch job created but not pushed (the caller registers
    // its request, then pushes it), or 0 when nothing was started.
    qeJobSystem::HJob GenerateGlyphs(GlyphGenerator* generator, const qeFont::LayoutGlyph* glyphs, uint32_t count,
                                     GlyphsDoneFn callback, void* user_data);   // one job per distinct uncached glyph
    qeJobSystem::HJob GenerateGlyph(GlyphGenerator* generator, qeFont::HFont font, uint32_t glyph_index,
                                    GlyphsDoneFn callback, void* user_data);
}
