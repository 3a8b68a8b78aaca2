// Reads arbitrary bytes as an ASTC file header and checks the texture format
// chosen for it against the header's block size.
#include <qesdk/graphics/graphics.h>

#include <stdint.h>
#include <stdlib.h>

#include "quiet_log.h"

static void Check(bool condition)
{
    if (!condition)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool silenced = (qeFuzz::SilenceLog(), true);
    (void)silenced;

    uint32_t data_size = size > 0xFFFFFFFF ? 0xFFFFFFFF : (uint32_t)size;
    qeGraphics::TextureFormat format = qeGraphics::TEXTURE_FORMAT_RGBA;
    bool found = qeGraphics::GetAstcTextureFormat(size ? data : 0, data_size, &format);
    if (!found)
        return 0;

    // Only a full header with the magic gives a format, and the format's
    // block is the header's.
    Check(size >= 16 && data[0] == 0x13 && data[1] == 0xAB && data[2] == 0xA1 && data[3] == 0x5C);
    Check(qeGraphics::IsTextureFormatASTC(format));
    uint32_t block_width, block_height, block_bytes;
    Check(qeGraphics::GetTextureFormatBlockInfo(format, &block_width, &block_height, &block_bytes));
    Check(block_width == data[4] && block_height == data[5] && data[6] == 1 && block_bytes == 16);
    return 0;
}
