/*
 * Compresses and decompresses zlib streams, and decompresses single gzip members, with the whole
 * input in memory and the output streamed. No state outlives a call: each one sets up its own
 * z_stream and hands every filled stack buffer to the writer before reusing it. For gzip input,
 * Inflate has ParseGzipHeader cut away header and trailer, decodes the raw deflate data between
 * them, and compares the trailer's CRC-32 and size only after the last piece has gone out. A
 * writer may therefore have received output from a call that ends in an error.
 */
#include "ylib/zlib.h"

#include <string.h>

#define ZLIB_CONST
#include <zlib.h>

namespace qeZlib
{
    static const uint8_t GZIP_ID1 = 0x1F;
    static const uint8_t GZIP_ID2 = 0x8B;
    static const uint8_t GZIP_METHOD_DEFLATE = 8;
    static const uint8_t GZIP_FHCRC = 2;
    static const uint8_t GZIP_FEXTRA = 4;
    static const uint8_t GZIP_FNAME = 8;
    static const uint8_t GZIP_FCOMMENT = 16;
    static const uint8_t GZIP_RESERVED_FLAGS = 32;   // this flag and above are invalid
    static const uint32_t GZIP_HEADER_SIZE = 10;
    static const uint32_t GZIP_TRAILER_SIZE = 8;

    // The 32 KB maximum of deflate, so Inflate also accepts streams made with a smaller window.
    // Negated, it tells zlib to expect neither a zlib header nor a checksum.
    static const int WINDOW_BITS = 15;
    static const int MEMORY_LEVEL = 9;

    struct ResultText
    {
        Result      m_Result;
        const char* m_Text;
    };

    // Also the list of statuses MapStatus lets through: a Result value without a row here comes
    // back as RESULT_UNKNOWN.
    static const ResultText RESULT_TEXTS[] = {
        {RESULT_OK, "RESULT_OK"},
        {RESULT_STREAM_END, "RESULT_STREAM_END"},
        {RESULT_NEED_DICT, "RESULT_NEED_DICT"},
        {RESULT_ERRNO, "RESULT_ERRNO"},
        {RESULT_STREAM_ERROR, "RESULT_STREAM_ERROR"},
        {RESULT_DATA_ERROR, "RESULT_DATA_ERROR"},
        {RESULT_MEM_ERROR, "RESULT_MEM_ERROR"},
        {RESULT_BUF_ERROR, "RESULT_BUF_ERROR"},
        {RESULT_VERSION_ERROR, "RESULT_VERSION_ERROR"},
        {RESULT_UNKNOWN, "RESULT_UNKNOWN"},
    };

    const char* ResultToString(Result result)
    {
        for (const ResultText& entry : RESULT_TEXTS)
        {
            if (entry.m_Result == result)
                return entry.m_Text;
        }
        return "RESULT_UNKNOWN";
    }

    // Our Result values are the stream library's own status codes; anything
    // it may add later becomes RESULT_UNKNOWN.
    static int32_t MapStatus(int status)
    {
        for (const ResultText& entry : RESULT_TEXTS)
        {
            if (entry.m_Result == status)
                return status;
        }
        return RESULT_UNKNOWN;
    }

    // Bytes 78 56 34 12 give 0x12345678. The casts come before the shifts because a byte of 0x80
    // or more shifted by 24 would overflow a signed int.
    static uint32_t ReadLE32(const uint8_t* p)
    {
        return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    }

    // Can't mistake a zlib stream for gzip: the low four bits of a zlib stream's first byte are 8,
    // those of 0x1F are 15.
    bool IsGzip(const void* input, uint32_t size)
    {
        const uint8_t* bytes = (const uint8_t*)input;
        return size > 1 && bytes[0] == GZIP_ID1 && bytes[1] == GZIP_ID2;
    }

    // Every read stays before the trailer: `end` is the offset of the trailer
    // and each step checks the room it needs before touching a byte.
    bool ParseGzipHeader(const void* input, uint32_t size, const void** data, uint32_t* data_size, uint32_t* crc, uint32_t* uncompressed_size)
    {
        const uint8_t* bytes = (const uint8_t*)input;
        // At least 18 bytes means end is at least 10, so end - pos below starts at zero or more
        // and can't wrap.
        if (size < GZIP_HEADER_SIZE + GZIP_TRAILER_SIZE || !IsGzip(input, size))
            return false;
        if (bytes[2] != GZIP_METHOD_DEFLATE)
            return false;
        uint8_t flags = bytes[3];
        if (flags >= GZIP_RESERVED_FLAGS)
            return false;

        // The last 8 bytes are taken as the trailer, so the input must stop exactly where the
        // member does.
        uint32_t end = size - GZIP_TRAILER_SIZE;
        uint32_t pos = GZIP_HEADER_SIZE;
        if (flags & GZIP_FEXTRA)
        {
            if (end - pos < 2)
                return false;
            uint32_t extra_size = (uint32_t)bytes[pos] | ((uint32_t)bytes[pos + 1] << 8);
            pos += 2;
            // Compared as remaining room, since pos never passes end. With length bytes 04 00, pos
            // goes from 10 to 12 and then to 16.
            if (end - pos < extra_size)
                return false;
            pos += extra_size;
        }
        // The name precedes the comment in the header, so this order matters when both flags are
        // set.
        const uint8_t texts[] = {GZIP_FNAME, GZIP_FCOMMENT};
        for (uint8_t flag : texts)
        {
            if (!(flags & flag))
                continue;
            const void* nul = memchr(bytes + pos, 0, end - pos);
            if (!nul)
                return false;
            pos = (uint32_t)((const uint8_t*)nul - bytes) + 1;
        }
        if (flags & GZIP_FHCRC)
        {
            if (end - pos < 2)
                return false;
            pos += 2;
        }

        *data = bytes + pos;
        *data_size = end - pos;
        *crc = ReadLE32(bytes + end);
        *uncompressed_size = ReadLE32(bytes + end + 4);
        return true;
    }

    int32_t Inflate(const void* input, uint32_t input_size, void* context, Writer writer)
    {
        const void* data = input;
        uint32_t data_size = input_size;
        uint32_t expected_crc = 0;
        uint32_t expected_size = 0;
        int window_bits = WINDOW_BITS;
        bool gzip = IsGzip(input, input_size);
        if (gzip)
        {
            if (!ParseGzipHeader(input, input_size, &data, &data_size, &expected_crc, &expected_size))
                return RESULT_DATA_ERROR;
            window_bits = -WINDOW_BITS;   // raw deflate inside the member
        }

        z_stream stream;
        // Zeroed allocator fields make zlib use its default allocation functions.
        memset(&stream, 0, sizeof(stream));
        stream.next_in = (const Bytef*)data;
        stream.avail_in = data_size;
        int status = inflateInit2(&stream, window_bits);
        if (status != Z_OK)
            return MapStatus(status);

        uint8_t buffer[WRITER_PIECE_SIZE];
        uLong crc = crc32(0, Z_NULL, 0);
        uint32_t total = 0;   // modulo 2^32, as the gzip trailer stores it
        int32_t result = RESULT_OK;
        do
        {
            stream.next_out = buffer;
            stream.avail_out = sizeof(buffer);
            // All input is supplied up front, so truncated or empty input ends in Z_BUF_ERROR once
            // no progress is possible, and the loop stops with RESULT_DATA_ERROR.
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END)
            {
                result = RESULT_DATA_ERROR;
                break;
            }
            uint32_t produced = (uint32_t)(sizeof(buffer) - stream.avail_out);
            // 40000 bytes arrive as 16384, 16384 and 7232. A piece can be empty, for example when
            // the stream holds no data, and the writer must still answer true.
            if (!writer(context, buffer, produced))
            {
                result = -1;
                break;
            }
            crc = crc32(crc, buffer, produced);
            total += produced;
        } while (status != Z_STREAM_END);
        // Failures inside the loop break instead of returning so that zlib's state is freed here.
        inflateEnd(&stream);

        // Raw deflate carries no checksum, so gzip is verified here; for a zlib stream, inflate
        // has already checked the Adler-32.
        if (result == RESULT_OK && gzip && ((uint32_t)crc != expected_crc || total != expected_size))
            result = RESULT_DATA_ERROR;
        return result;
    }

    int32_t Deflate(const void* input, uint32_t input_size, int32_t level, void* context, Writer writer)
    {
        z_stream stream;
        memset(&stream, 0, sizeof(stream));
        stream.next_in = (const Bytef*)input;
        stream.avail_in = input_size;
        // A level outside -1 to 9 is refused here and returned as RESULT_STREAM_ERROR.
        int status = deflateInit2(&stream, level, Z_DEFLATED, WINDOW_BITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY);
        if (status != Z_OK)
            return MapStatus(status);

        uint8_t buffer[WRITER_PIECE_SIZE];
        int32_t result = RESULT_OK;
        do
        {
            stream.next_out = buffer;
            stream.avail_out = sizeof(buffer);
            // Z_FINISH is right from the first call because no more input will follow; Z_OK then
            // only means the buffer filled up and another round is needed.
            status = deflate(&stream, Z_FINISH);
            if (status != Z_OK && status != Z_STREAM_END)
            {
                result = MapStatus(status);
                break;
            }
            uint32_t produced = (uint32_t)(sizeof(buffer) - stream.avail_out);
            if (!writer(context, buffer, produced))
            {
                result = -1;
                break;
            }
        } while (status != Z_STREAM_END);
        deflateEnd(&stream);
        return result;
    }
}
