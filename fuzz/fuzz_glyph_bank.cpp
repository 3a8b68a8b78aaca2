// "glyph_bankc" files over arbitrary bytes: preload and create, then every
// glyph of the bank's font loaded with its bitmap and each bitmap byte read,
// so a glyph whose range runs past the blob shows as a heap overflow; then a
// reload with the bytes reversed and the glyphs read again, and destroy.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <qesdk/font/font_system.h>
#include <qesdk/gamesys/font.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

namespace
{
    volatile uint32_t g_Sum;

    void ReadGlyphs(qeGameSystem::GlyphBankResource* bank)
    {
        qeFont::HFont font = qeGameSystem::GetGlyphBankFont(bank);
        uint32_t count = bank->m_Params.m_GlyphCount > 0 ? (uint32_t)bank->m_Params.m_GlyphCount : 0;
        qeFont::GlyphOptions options = {1.0f, 1, 0.0f, 0};
        for (uint32_t i = 1; i <= count && i <= 4096; ++i)
        {
            qeFont::Glyph glyph = {};
            if (qeFont::GetGlyphByIndex(font, i, &options, &glyph) != 0)
                continue;
            uint32_t sum = 0;
            for (uint32_t b = 0; b < glyph.m_DataSize; ++b)
                sum += glyph.m_Bitmap[b];
            g_Sum = sum;
            qeFont::FreeGlyph(font, &glyph);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (qeFuzz::SilenceLog(), true);
    (void)quiet;
    void* preload = 0;
    qeResource::PreloadParams pre = {};
    pre.m_Filename = "/fuzz.glyph_bankc";
    pre.m_Buffer = data;
    pre.m_BufferSize = (uint32_t)size;
    pre.m_PreloadData = &preload;
    if (qeGameSystem::ResGlyphBankPreload(&pre) != qeResource::RESULT_OK)
        return 0;
    qeResource::ResourceDescriptor descriptor = {};
    qeResource::CreateParams create = qeFuzz::FileParams<qeResource::CreateParams>("/fuzz.glyph_bankc", data, size, &descriptor);
    create.m_PreloadData = preload;
    if (qeGameSystem::ResGlyphBankCreate(&create) != qeResource::RESULT_OK)
        return 0;
    qeGameSystem::GlyphBankResource* bank = (qeGameSystem::GlyphBankResource*)descriptor.m_Resource;
    ReadGlyphs(bank);
    std::string reversed((const char*)data, size);
    reversed.assign(reversed.rbegin(), reversed.rend());
    qeResource::RecreateParams recreate =
        qeFuzz::FileParams<qeResource::RecreateParams>("/fuzz.glyph_bankc", reversed.data(), reversed.size(), &descriptor);
    qeGameSystem::ResGlyphBankRecreate(&recreate);
    ReadGlyphs(bank);
    qeResource::DestroyParams destroy = qeFuzz::DescriptorDestroyParams(&descriptor);
    qeGameSystem::ResGlyphBankDestroy(&destroy);
    return 0;
}
