// LZ4 block decoding over arbitrary bytes into small outputs. The decoder is
// not instrumented, so a guard band after the output catches stray writes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/lz4.h>

#include "quiet_log.h"

static const uint32_t GUARD_SIZE = 64;
static const uint8_t GUARD_BYTE = 0xA5;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    // The first byte picks a small capacity; the rest is the block, copied
    // into a block of exactly its size.
    uint32_t capacity = (uint32_t)data[0] * 4;
    int32_t block_size = (int32_t)(size - 1);
    uint8_t* input = (uint8_t*)malloc(block_size ? block_size : 1);
    if (block_size)
        memcpy(input, data + 1, block_size);

    uint8_t* output = (uint8_t*)malloc(capacity + GUARD_SIZE);
    memset(output + capacity, GUARD_BYTE, GUARD_SIZE);
    int32_t decoded = 0;
    qeLZ4::Result result = LZ4DecompressBuffer(input, block_size, output, capacity, &decoded);
    if (result == qeLZ4::RESULT_OK ? (decoded < 0 || (uint32_t)decoded > capacity)
                                   : (result != qeLZ4::RESULT_DECOMPRESS_ERROR || decoded >= 0))
        abort();
    for (uint32_t i = 0; i < GUARD_SIZE; ++i)
    {
        if (output[capacity + i] != GUARD_BYTE)
            abort();
    }
    free(output);
    free(input);
    return 0;
}
