#pragma once
// A real font map over the windowless fake graphics device, for tests that
// lay text out (links, layout objects) without drawing it: DejaVu Sans at
// 16 pixels, distance-field output, a 64 x 64 glyph cache that the fake
// device never makes a texture for.
#include <qesdk/font/font_collection.h>
#include <qesdk/font/font_system.h>
#include <qesdk/render/font_map.h>

#include "../../../render/src/test/test_render.h"

namespace qeGameSystemTest
{
    inline qeGraphics::HTexture NoGlyphCacheTexture(qeGraphics::HContext, const qeGraphics::TextureCreationParams&)
    {
        return 0;
    }

    inline qeGraphics::DeviceTable FillLayoutTable(qeGraphics::DeviceTable table)
    {
        table = qeRenderTest::FillWindowlessFakeTable(table);
        table.m_NewTexture = NoGlyphCacheTexture;
        return table;
    }

    // Installs the fake device and loads the font; the map owns the
    // collection, the caller the font (qeFont::DestroyFont after the map)
    // and the adapter registry (qeGraphics::ResetAdapterRegistryForTesting).
    inline qeRender::HFontMap NewLayoutFontMap(qeFont::HFont* out_font)
    {
        qeRenderTest::InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, FillLayoutTable);
        *out_font = qeFont::LoadFontFromPath("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        if (!*out_font)
            return 0;
        qeRender::FontMapParams params;
        qeRender::InitFontMapParams(&params);
        params.m_Collection = qeFont::NewFontCollection();
        qeFont::AddFont(params.m_Collection, *out_font);
        params.m_Size = 16.0f;
        params.m_OutputFormat = 1;   // distance fields: no default filters asked of the fake device
        params.m_CacheWidth = params.m_MaxCacheWidth = 64;
        params.m_CacheHeight = params.m_MaxCacheHeight = 64;
        return qeRender::NewFontMap(0, (qeGraphics::HContext)&qeRenderTest::Device(), &params);
    }
}
