/*
 * Encrypts buffers in place with an XTEA key stream, computes message digests through mbedtls, and
 * converts to and from Base64. Encrypting and decrypting run the same XOR routine, so applying it
 * twice with one key restores the data. The fixed-size digest functions all go through one
 * function that checks the output size first. The Base64 pair shares a length protocol: the caller
 * passes the capacity in and gets the written or needed length back through the same pointer. No
 * state is kept between calls.
 */
#include <qesdk/ylib/crypt.h>

#include <stdlib.h>
#include <string.h>

#include <mbedtls/base64.h>
#include <mbedtls/md.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

namespace qeCrypt
{
    static const uint32_t XTEA_DELTA = 0x9E3779B9u;
    static const uint32_t XTEA_CYCLES = 32;
    static const uint32_t KEY_SIZE = 16;
    static const uint32_t BLOCK_SIZE = 8;

    static const char* const RESULT_TEXTS[] = {
        "RESULT_OK",
    };

    const char* ResultToString(Result result)
    {
        // The unsigned cast turns a negative value into a very large one, so this single
        // comparison rejects both ends of the range.
        if ((unsigned)result < sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0]))
            return RESULT_TEXTS[result];
        return "RESULT_UNKNOWN";
    }

    static uint32_t ReadBE32(const uint8_t* p)
    {
        return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
    }

    static void WriteBE32(uint8_t* p, uint32_t value)
    {
        p[0] = (uint8_t)(value >> 24);
        p[1] = (uint8_t)(value >> 16);
        p[2] = (uint8_t)(value >> 8);
        p[3] = (uint8_t)value;
    }

    // Key-stream block `counter`: XTEA encryption of the counter's 8 big-endian bytes.
    static void KeyStreamBlock(const uint32_t k[4], uint64_t counter, uint8_t out[BLOCK_SIZE])
    {
        // The high half of the counter goes into y and the low half into z, which matches
        // big-endian byte order. Block 1 therefore starts from y = 0, z = 1.
        uint32_t y = (uint32_t)(counter >> 32);
        uint32_t z = (uint32_t)counter;
        uint32_t sum = 0;
        for (uint32_t cycle = 0; cycle < XTEA_CYCLES; ++cycle)
        {
            // The two half-steps depend on order: y is mixed with the old sum, then sum advances,
            // then z is mixed with the new y and new sum. Swapping any of them yields a different
            // stream, and existing data would no longer decrypt.
            y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + k[sum & 3]);
            sum += XTEA_DELTA;
            z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + k[(sum >> 11) & 3]);
        }
        WriteBE32(out, y);
        WriteBE32(out + 4, z);
    }

    // XORs data with successive key-stream blocks numbered from 0. Each call starts the counter
    // again, so a buffer must be decrypted from the same starting byte at which it was encrypted.
    static void XTeaCTR(uint8_t* data, uint32_t datalen, const uint8_t* key, uint32_t keylen)
    {
        // The padded copy below holds 16 bytes, so a longer key must not reach the memcpy.
        QE_ASSERT(keylen <= 16);
        // Zero filling completes a shorter key on the right. With keylen 0 the copy is skipped and
        // key is not read.
        uint8_t padded[KEY_SIZE] = {};
        if (keylen > 0)
            memcpy(padded, key, keylen);
        uint32_t k[4];
        for (uint32_t i = 0; i < 4; ++i)
            k[i] = ReadBE32(padded + i * 4);

        uint8_t stream[BLOCK_SIZE];
        uint64_t counter = 0;
        for (uint32_t offset = 0; offset < datalen; offset += BLOCK_SIZE, ++counter)
        {
            KeyStreamBlock(k, counter, stream);
            // The last block may be partial. For datalen 20 the offsets are 0, 8 and 16, and the
            // final pass uses 4 bytes of the stream.
            uint32_t count = datalen - offset < BLOCK_SIZE ? datalen - offset : BLOCK_SIZE;
            for (uint32_t j = 0; j < count; ++j)
                data[offset + j] ^= stream[j];
            if (datalen - offset <= BLOCK_SIZE)
                break;   // offset + BLOCK_SIZE could wrap for lengths near 2^32
        }
    }

    Result Encrypt(Algorithm algorithm, uint8_t* data, uint32_t datalen, const uint8_t* key, uint32_t keylen)
    {
        XTeaCTR(data, datalen, key, keylen);
        return RESULT_OK;
    }

    Result Decrypt(Algorithm algorithm, uint8_t* data, uint32_t datalen, const uint8_t* key, uint32_t keylen)
    {
        XTeaCTR(data, datalen, key, keylen);
        return RESULT_OK;
    }

    // Writes the digest of buf, or fills digest_size bytes with zeros if the type is unavailable,
    // the digest is too large or the computation fails. There is no return value, so the zero fill
    // is what a caller sees of a failure.
    void Hash(mbedtls_md_type_t type, const uint8_t* buf, uint32_t buflen, uint8_t* digest, uint32_t digest_size)
    {
        const mbedtls_md_info_t* info = mbedtls_md_info_from_type(type);
        if (!info)
        {
            memset(digest, 0, digest_size);
            return;
        }
        uint32_t size = mbedtls_md_get_size(info);
        if (size > digest_size)
        {
            // The digest would be written past the caller's buffer.
            qeLogError("Digest of %u bytes does not fit in %u bytes", size, digest_size);
            memset(digest, 0, digest_size);
            return;
        }
        if (mbedtls_md(info, buf, buflen, digest) != 0)
            memset(digest, 0, digest_size);
    }

    void HashMd5(const uint8_t* buf, uint32_t buflen, uint8_t* digest)
    {
        Hash(MBEDTLS_MD_MD5, buf, buflen, digest, MD5_SIZE);
    }

    void HashSha1(const uint8_t* buf, uint32_t buflen, uint8_t* digest)
    {
        Hash(MBEDTLS_MD_SHA1, buf, buflen, digest, SHA1_SIZE);
    }

    void HashSha256(const uint8_t* buf, uint32_t buflen, uint8_t* digest)
    {
        Hash(MBEDTLS_MD_SHA256, buf, buflen, digest, SHA256_SIZE);
    }

    void HashSha512(const uint8_t* buf, uint32_t buflen, uint8_t* digest)
    {
        Hash(MBEDTLS_MD_SHA512, buf, buflen, digest, SHA512_SIZE);
    }

    // Failure lengths: the size needed when the caller asked with capacity 0,
    // else 0xFFFFFFFF. Sizes beyond 32 bits cannot be asked for anyway.
    static uint32_t FailureLength(uint32_t capacity, size_t needed)
    {
        if (capacity != 0)
            return 0xFFFFFFFFu;
        return needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)needed;
    }

    // On entry *dst_len is the capacity of dst, on return the text length without its terminator.
    // Three input bytes give 4 characters: success reports 4, while a query with capacity 0
    // returns false and reports 5, because the terminator needs room too.
    bool Base64Encode(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len)
    {
        uint32_t capacity = *dst_len;
        if (src_len == 0)
        {
            // Empty input is handled without the library: a size query asks for 1 byte for the
            // terminator, and any other capacity receives an empty string.
            if (capacity == 0)
            {
                *dst_len = 1;
                return false;
            }
            dst[0] = 0;
            *dst_len = 0;
            return true;
        }
        size_t written = 0;
        if (mbedtls_base64_encode(dst, capacity, &written, src, src_len) == 0)
        {
            *dst_len = (uint32_t)written;
            return true;
        }
        *dst_len = FailureLength(capacity, written);
        return false;
    }

    // Uses the same in and out meaning of *dst_len as Base64Encode, but the output is raw bytes
    // with no terminator. A capacity of 0 asks for the decoded size.
    bool Base64Decode(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len)
    {
        uint32_t capacity = *dst_len;
        // Empty text succeeds even with capacity 0, and dst is not touched.
        if (src_len == 0)
        {
            *dst_len = 0;
            return true;
        }
        // Unpadded text is completed with '=' so that it decodes.
        const uint8_t* text = src;
        size_t text_len = src_len;
        uint8_t* padded = 0;
        if (src_len % 4 != 0)
        {
            // Rounds up to a multiple of four: 6 characters become 8, with two '=' added. The
            // size_t cast comes first so that, where size_t is 64 bits, a length near 2^32 does
            // not wrap.
            text_len = (size_t)src_len + (4 - src_len % 4);
            padded = (uint8_t*)malloc(text_len);
            if (!padded)
            {
                *dst_len = 0xFFFFFFFFu;
                return false;
            }
            memcpy(padded, src, src_len);
            memset(padded + src_len, '=', text_len - src_len);
            text = padded;
        }
        // Stays 0 when the text has an invalid character: no size is needed then.
        size_t written = 0;
        int ret = mbedtls_base64_decode(dst, capacity, &written, text, text_len);
        // Released before the result is examined, so both return paths are covered. When no copy
        // was made the pointer is null, which free accepts.
        free(padded);
        if (ret == 0)
        {
            *dst_len = (uint32_t)written;
            return true;
        }
        *dst_len = FailureLength(capacity, ret == MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL ? written : 0);
        return false;
    }
}

extern "C"
{
    // C-linkage entry point that passes the Result back as a plain int. The data is changed in
    // place.
    int EncryptXTeaCTR(uint8_t* data, uint32_t datalen, const uint8_t* key, uint32_t keylen)
    {
        return qeCrypt::Encrypt(qeCrypt::ALGORITHM_XTEA, data, datalen, key, keylen);
    }

    int DecryptXTeaCTR(uint8_t* data, uint32_t datalen, const uint8_t* key, uint32_t keylen)
    {
        return qeCrypt::Decrypt(qeCrypt::ALGORITHM_XTEA, data, datalen, key, keylen);
    }
}
