// The transcoding glue's size handling over arbitrary bytes: the image
// layout (format, image count, levels, file sizes) and the files themselves
// come from the input, and a stand-in transcoder reads each file's width,
// height and level count from its first bytes and fills exactly the output
// it is asked for. Any mistake in the glue's level sizes, file offsets or
// channel reduction is then a write or read outside a buffer.
//
// Input: format, image count, requested levels, mip levels, file count, then
// one size byte per file, then the files' bytes. A file is 'Q', 'B', width,
// height, seed[, extra level count].
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_transcoder.h>
#include <graphics/transcoder/graphics_transcoder_private.h>

#include "quiet_log.h"

using namespace qeGraphics;

static int g_Live;   // stand-in transcoders not yet deleted

static void Check(bool condition)
{
    if (!condition)
        abort();
}

static void* NewT() { g_Live++; return malloc(1); }
static void DeleteT(void* t) { g_Live--; free(t); }
static bool Validate(void*, const uint8_t* f, uint32_t n) { return n >= 5 && f[0] == 'Q' && f[1] == 'B'; }
static bool Levels(void*, const uint8_t* f, uint32_t n, uint32_t* levels)
{
    *levels = 1 + (n > 5 ? f[5] % 4 : 0);
    return true;
}
static bool Start(void*, const uint8_t*, uint32_t) { return true; }
static bool Desc(void*, const uint8_t* f, uint32_t, uint32_t level, uint32_t* w, uint32_t* h, uint32_t* blocks)
{
    *w = (uint32_t) f[2] >> level;
    *h = (uint32_t) f[3] >> level;
    *blocks = ((*w + 3) / 4) * ((*h + 3) / 4);
    return true;
}
// Writes the whole output it is given (pixels or blocks), as a real
// transcoder would; a seed of 0xEE fails the call.
static bool FakeTranscode(void*, const uint8_t* f, uint32_t, uint32_t, void* out, uint32_t size, BasisFormat format, uint32_t, uint32_t)
{
    if (f[4] == 0xEE)
        return false;
    const BasisTranscoder* shipped = GetShippedBasisTranscoder();
    size_t unit = shipped->m_IsUncompressed(format) ? shipped->m_BytesPerPixel(format) : shipped->m_BytesPerBlock(format);
    memset(out, f[4], (size_t) size * unit);
    return true;
}

static BasisTranscoder MakeTranscoder()
{
    BasisTranscoder t = *GetShippedBasisTranscoder();   // the format queries are real
    t.m_New = NewT;
    t.m_Delete = DeleteT;
    t.m_ValidateHeader = Validate;
    t.m_GetLevelCount = Levels;
    t.m_StartTranscoding = Start;
    t.m_GetImageLevelDesc = Desc;
    t.m_TranscodeImageLevel = FakeTranscode;
    return t;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void) argc;
    (void) argv;
    qeFuzz::SilenceLog();
    static BasisTranscoder transcoder = MakeTranscoder();
    SetBasisTranscoder(&transcoder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5 || size > 4096)
        return 0;
    const TextureFormat format = (TextureFormat) (data[0] % TEXTURE_FORMAT_COUNT);
    const uint8_t image_count = data[1] % 7;        // 0 counts as one image
    uint32_t level_count = data[2] % 5;             // asked for
    const uint32_t mip_count = data[3] % 5;
    const uint32_t file_count = data[4] % 32;
    size_t at = 5;
    if (size - at < file_count)
        return 0;
    std::vector<uint32_t> file_sizes(data + at, data + at + file_count);
    at += file_count;
    std::vector<uint32_t> mip_sizes(mip_count, 0);
    std::vector<uint8_t> files(data + at, data + size);   // exact size: ASan sees any read past it

    TranscodeImage image;
    image.m_MipMapSize = mip_sizes.data();
    image.m_MipMapCount = mip_count;
    image.m_MipMapSizeCompressed = file_sizes.data();
    image.m_MipMapSizeCompressedCount = file_count;
    image.m_Data = files.empty() ? 0 : files.data();
    image.m_DataSize = (uint32_t) files.size();

    uint8_t* levels[4] = {};
    uint32_t level_sizes[4] = {};
    const uint32_t asked = level_count;
    bool ok = Transcode("fuzz.basis", image, image_count, format, levels, level_sizes, &level_count);
    if (ok)
    {
        Check(level_count == (mip_count < asked ? mip_count : asked));
        for (uint32_t i = 0; i < level_count; ++i)
            Check(levels[i] != 0 && level_sizes[i] != 0);
    }
    for (uint8_t* level : levels)
        free(level);
    Check(g_Live == 0);
    return 0;
}
