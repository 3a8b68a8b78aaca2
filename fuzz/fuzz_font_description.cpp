// "fontc" descriptions over arbitrary bytes: the preload's decoding, the
// style table's validation into a collection, and the dynamic font map's
// sizing, which loads every character the description lists (a list of any
// size) from DejaVu Sans. The font map itself needs a graphics device and
// is left to the tests.
#include <stdint.h>
#include <stdlib.h>

#include <font_ydf.h>

#include <qesdk/font/font_collection.h>
#include <qesdk/font/font_system.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/ydf/ydf.h>

#include "gamesys/resources/res_font_private.h"
#include "quiet_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (qeFuzz::SilenceLog(), true);
    (void)quiet;
    static qeFont::HFont font = qeFont::LoadFontFromPath("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    if (!font)
        abort();
    void* preload = 0;
    qeResource::PreloadParams pre = {};
    pre.m_Filename = "/fuzz.fontc";
    pre.m_Buffer = data;
    pre.m_BufferSize = (uint32_t)size;
    pre.m_PreloadData = &preload;
    if (qeGameSystem::ResFontPreload(&pre) != qeResource::RESULT_OK)
        return 0;
    qeGameSystemYDF::FontMap* description = (qeGameSystemYDF::FontMap*)preload;
    qeFont::FontCollection* collection = qeFont::NewFontCollection();
    qeGameSystem::AddCompiledStyles(collection, description);
    qeFont::DeleteFontCollection(collection);
    qeRender::FontMapParams params;
    qeRender::InitFontMapParams(&params);
    qeGameSystem::ComputeDynamicFontMapParams(description, font, &params);
    qeYDF::FreeMessage(description);
    return 0;
}
