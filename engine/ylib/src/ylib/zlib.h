#pragma once
// Deflate and inflate of zlib streams, with gzip members accepted by Inflate.
// Output goes to a caller's writer in pieces of at most WRITER_PIECE_SIZE
// bytes, so callers stream into whatever store they have.
//
// Inflate and Deflate return an int32_t: 0 on success, -1 when the writer
// refuses data, -3 for malformed input, or the stream library's status
// (mapped to Result) when it fails to start or, for Deflate, to proceed.
#include <stdint.h>

namespace qeZlib
{
    // The zlib status codes.
    enum Result
    {
        RESULT_OK            = 0,
        RESULT_STREAM_END    = 1,
        RESULT_NEED_DICT     = 2,
        RESULT_ERRNO         = -1,
        RESULT_STREAM_ERROR  = -2,
        RESULT_DATA_ERROR    = -3,
        RESULT_MEM_ERROR     = -4,
        RESULT_BUF_ERROR     = -5,
        RESULT_VERSION_ERROR = -6,
        RESULT_UNKNOWN       = -1000,
    };

    // Receives the next piece of output; answering false stops the wrapper with -1.
    typedef bool (*Writer)(void* context, const void* buffer, uint32_t buffer_size);

    // Largest piece a writer is handed at once.
    const uint32_t WRITER_PIECE_SIZE = 16384;

    // Decompresses a zlib stream, or a gzip member when the input starts 0x1F 0x8B.
    int32_t Inflate(const void* input, uint32_t input_size, void* context, Writer writer);
    // Compresses into a zlib stream at the given level (0-9, -1 default).
    int32_t Deflate(const void* input, uint32_t input_size, int32_t level, void* context, Writer writer);

    // True when the input has more than one byte and starts 0x1F 0x8B.
    bool IsGzip(const void* input, uint32_t size);
    // Validates a gzip member's header and locates its raw deflate data and trailer values.
    bool ParseGzipHeader(const void* input, uint32_t size, const void** data, uint32_t* data_size, uint32_t* crc, uint32_t* uncompressed_size);

    // Enumerator name of a status ("RESULT_OK", ...); "RESULT_UNKNOWN" for any other value.
    const char* ResultToString(Result result);
}
