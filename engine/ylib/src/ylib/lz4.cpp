/*
 * Wraps the LZ4 block functions so that compressing, decompressing and sizing report a Result and
 * write the byte count through a pointer. A caller asks MaxCompressedSize for the bound, allocates
 * that much, then calls CompressBuffer, which is given no output capacity. The extern "C"
 * functions forward to the namespace ones unchanged.
 */
#include <qesdk/ylib/lz4.h>

#include <lz4.h>
#include <lz4hc.h>

namespace qeLZ4
{
    // Archives are built once and read many times, so compression favours ratio.
    static const int COMPRESSION_LEVEL = 9;

    // Indexed by the Result value, so the order must follow the enum.
    static const char* const RESULT_TEXTS[] = {
        "RESULT_OK",
        "RESULT_COMPRESS_ERROR",
        "RESULT_DECOMPRESS_ERROR",
        "RESULT_BAD_SIZE",
        "RESULT_OUTPUT_TOO_LARGE",
    };

    const char* ResultToString(Result result)
    {
        // The unsigned cast turns a negative value into a huge one, so one comparison rejects both
        // ends.
        if ((unsigned)result < sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0]))
            return RESULT_TEXTS[result];
        return "RESULT_UNKNOWN";
    }

    Result DecompressBuffer(const void* input, int32_t input_size, void* output, uint32_t output_capacity, int32_t* decompressed_size)
    {
        if (output_capacity > MAX_OUTPUT_CAPACITY)
        {
            *decompressed_size = -1;
            return RESULT_OUTPUT_TOO_LARGE;
        }
        // A capacity of exactly 0x80000000 has no int form: the decoder is
        // given none and the block fails. A negative input size would place
        // the end of input before its start; the decoder is never shown one.
        if (output_capacity == MAX_OUTPUT_CAPACITY || input_size < 0)
        {
            *decompressed_size = -1;
            return RESULT_DECOMPRESS_ERROR;
        }
        int size = LZ4_decompress_safe((const char*)input, (char*)output, input_size, (int)output_capacity);
        *decompressed_size = size;
        // Zero is a valid size for an empty block; on failure the caller also receives the
        // decoder's negative value.
        return size < 0 ? RESULT_DECOMPRESS_ERROR : RESULT_OK;
    }

    // The output must hold the full bound for input_size, because that bound is passed to LZ4 as
    // the capacity: 1000 input bytes need 1000 + 1000/255 + 16 = 1019.
    Result CompressBuffer(const void* input, int32_t input_size, void* output, int32_t* compressed_size)
    {
        int bound = LZ4_compressBound(input_size);
        int size = 0;
        // A bound of 0 means a negative or too large input size; size then stays 0 and becomes the
        // error below.
        if (bound > 0)
            size = LZ4_compress_HC((const char*)input, (char*)output, input_size, bound, COMPRESSION_LEVEL);
        *compressed_size = size;
        return size == 0 ? RESULT_COMPRESS_ERROR : RESULT_OK;
    }

    Result MaxCompressedSize(int32_t input_size, int32_t* bound)
    {
        int size = LZ4_compressBound(input_size);
        *bound = size;
        return size == 0 ? RESULT_BAD_SIZE : RESULT_OK;
    }
}

extern "C"
{
    qeLZ4::Result LZ4DecompressBuffer(const void* input, int32_t input_size, void* output, uint32_t output_capacity, int32_t* decompressed_size)
    {
        return qeLZ4::DecompressBuffer(input, input_size, output, output_capacity, decompressed_size);
    }

    qeLZ4::Result LZ4CompressBuffer(const void* input, int32_t input_size, void* output, int32_t* compressed_size)
    {
        return qeLZ4::CompressBuffer(input, input_size, output, compressed_size);
    }

    qeLZ4::Result LZ4MaxCompressedSize(int32_t input_size, int32_t* bound)
    {
        return qeLZ4::MaxCompressedSize(input_size, bound);
    }
}
