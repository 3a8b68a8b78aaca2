#pragma once
// Byte-buffer services: XTEA in counter mode (the cipher of encrypted archive
// entries), one-shot message digests and Base64.
//
// The cipher XORs the data with a key stream, so encryption and decryption are
// the same operation. Key-stream block i is XTEA applied to i as 8 big-endian
// bytes, with the key read as four big-endian words; i restarts at 0 on every
// call and there is no nonce. Keys are 1 to 16 bytes, zero-padded to 16.
#include <stdint.h>
#include <mbedtls/md.h>

namespace qeCrypt
{
    enum Algorithm
    {
        ALGORITHM_XTEA = 0,   // the only algorithm
    };

    enum Result
    {
        RESULT_OK = 0,        // the only result the cipher returns
    };

    // Digest sizes in bytes.
    const uint32_t MD5_SIZE = 16;
    const uint32_t SHA1_SIZE = 20;
    const uint32_t SHA256_SIZE = 32;
    const uint32_t SHA512_SIZE = 64;

    // Cipher: transform data in place with the key stream (keylen above 16 is an assertion).
    Result Encrypt(Algorithm algorithm, uint8_t* data, uint32_t datalen, const uint8_t* key, uint32_t keylen);
    // Same operation as Encrypt.
    Result Decrypt(Algorithm algorithm, uint8_t* data, uint32_t datalen, const uint8_t* key, uint32_t keylen);

    // Digests of a whole buffer; a digest that cannot be computed is all zero bytes.
    void HashMd5(const uint8_t* buf, uint32_t buflen, uint8_t* digest);      // 16 bytes out
    void HashSha1(const uint8_t* buf, uint32_t buflen, uint8_t* digest);     // 20 bytes out
    void HashSha256(const uint8_t* buf, uint32_t buflen, uint8_t* digest);   // 32 bytes out
    void HashSha512(const uint8_t* buf, uint32_t buflen, uint8_t* digest);   // 64 bytes out
    // Digest of any type into digest_size bytes; zero bytes when unavailable or when it does not fit.
    void Hash(mbedtls_md_type_t type, const uint8_t* buf, uint32_t buflen, uint8_t* digest, uint32_t digest_size);

    // Base64, standard alphabet. On failure *dst_len is the size needed (the
    // encoder's including the terminator) when the capacity was 0, else 0xFFFFFFFF.
    // Base64 with '=' padding into a terminated text; *dst_len is the capacity in, the length out.
    bool Base64Encode(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len);
    // Decodes Base64 (unpadded text accepted); *dst_len is the capacity in, the length out.
    bool Base64Decode(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len);

    // Enumerator name of a result ("RESULT_OK"), "RESULT_UNKNOWN" for other values.
    const char* ResultToString(Result result);
}

extern "C"
{
    // XTEA counter mode in place; returns 0.
    __attribute__((visibility("default"))) int EncryptXTeaCTR(uint8_t* data, uint32_t datalen, const uint8_t* key, uint32_t keylen);
    // Same operation as EncryptXTeaCTR; returns 0.
    __attribute__((visibility("default"))) int DecryptXTeaCTR(uint8_t* data, uint32_t datalen, const uint8_t* key, uint32_t keylen);
}
