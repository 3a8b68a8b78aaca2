#pragma once
// LZ4 block compression for archive entries and manifest-listed zip members.
// Blocks carry no sizes of their own: the caller stores the uncompressed size
// beside the block and passes it back as the output capacity.
//
// The three operations are also exported from the executable with C linkage
// for native extensions; they take and return the same 32-bit values.
#include <stdint.h>

namespace qeLZ4
{
    enum Result
    {
        RESULT_OK               = 0,   // success
        RESULT_COMPRESS_ERROR   = 1,   // the compressor produced nothing
        RESULT_DECOMPRESS_ERROR = 2,   // not a valid block for the given sizes
        RESULT_BAD_SIZE         = 3,   // no bound exists for the input size
        RESULT_OUTPUT_TOO_LARGE = 4,   // output capacity above 0x80000000 bytes
    };

    // Largest input size that has a compression bound.
    const int32_t MAX_INPUT_SIZE = 0x7E000000;
    // Largest output capacity accepted by DecompressBuffer.
    const uint32_t MAX_OUTPUT_CAPACITY = 0x80000000u;

    // Decodes one block into at most output_capacity bytes; out size is the decoded length, negative on failure.
    Result DecompressBuffer(const void* input, int32_t input_size, void* output, uint32_t output_capacity, int32_t* decompressed_size);
    // Compresses at high-compression level 9; output must hold MaxCompressedSize(input_size) bytes.
    Result CompressBuffer(const void* input, int32_t input_size, void* output, int32_t* compressed_size);
    // Worst-case compressed size: size + size / 255 + 16, or 0 and RESULT_BAD_SIZE above MAX_INPUT_SIZE.
    Result MaxCompressedSize(int32_t input_size, int32_t* bound);

    // Enumerator name of a result ("RESULT_OK", ...), "RESULT_UNKNOWN" for other values.
    const char* ResultToString(Result result);
}

extern "C"
{
    // Exported form of qeLZ4::DecompressBuffer.
    __attribute__((visibility("default"))) qeLZ4::Result LZ4DecompressBuffer(const void* input, int32_t input_size, void* output, uint32_t output_capacity, int32_t* decompressed_size);
    // Exported form of qeLZ4::CompressBuffer.
    __attribute__((visibility("default"))) qeLZ4::Result LZ4CompressBuffer(const void* input, int32_t input_size, void* output, int32_t* compressed_size);
    // Exported form of qeLZ4::MaxCompressedSize.
    __attribute__((visibility("default"))) qeLZ4::Result LZ4MaxCompressedSize(int32_t input_size, int32_t* bound);
}
