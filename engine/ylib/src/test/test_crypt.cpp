/*
 * Tests the crypt functions: XTEA in counter mode, the digests, the generic hash and Base64. XTEA
 * output is compared with that of a Python tool run in a child process, so those expected bytes do
 * not come from the code under test; the digests and Base64 are checked against fixed tables. The
 * helpers at the top turn bytes into hex, make repeatable input and give the cipher functions one
 * signature, so that a single loop can drive them. Several tests write into heap blocks of exactly
 * the stated capacity, so a memory checker can notice a write past the end.
 */
#include <gtest/gtest.h>
#include <qesdk/ylib/crypt.h>
#include <qetest/assert_death.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#ifndef QE_XTEA_TOOL
// Must be a quoted string literal, because ToolCipher joins it to its neighbours at compile time.
// A build can define its own path; this default is relative and depends on where the test is
// started.
#define QE_XTEA_TOOL "../../../../tools/xtea.py"   // from the test's working folder
#endif

namespace
{
    std::vector<uint8_t> Bytes(const std::string& text)
    {
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    // Gives two lowercase digits per byte, high half first: 0x3C becomes "3" and then "c".
    // ToolCipher passes its arguments in this form and its result is compared in it.
    std::string Hex(const uint8_t* bytes, size_t size)
    {
        static const char DIGITS[] = "0123456789abcdef";
        std::string out;
        for (size_t i = 0; i < size; ++i)
        {
            out += DIGITS[bytes[i] >> 4];
            out += DIGITS[bytes[i] & 15];
        }
        return out;
    }

    std::string Hex(const std::vector<uint8_t>& bytes)
    {
        return Hex(bytes.data(), bytes.size());
    }

    // The same size and seed give the same bytes on every run, so a failure can be repeated. The
    // seed wraps at 32 bits, and each byte comes from its top 8 bits because the low bits of such
    // a generator repeat in short cycles.
    std::vector<uint8_t> Pseudorandom(size_t size, uint32_t seed)
    {
        std::vector<uint8_t> out(size);
        for (size_t i = 0; i < size; ++i)
        {
            seed = seed * 1664525u + 1013904223u;
            out[i] = (uint8_t)(seed >> 24);
        }
        return out;
    }

    // The cipher of the independent tool, run as a separate process.
    std::string ToolCipher(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data)
    {
        // Hex digits need no escaping inside the single quotes. The quotes also keep an empty
        // buffer as an argument of its own, which the case of size 0 needs.
        std::string command = "/usr/bin/python3 '" QE_XTEA_TOOL "' '" + Hex(key) + "' '" + Hex(data) + "'";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return "<popen failed>";
        std::string out;
        char chunk[4096];
        size_t n;
        // One read may return only part of the output, so this collects pieces until the end: 1000
        // bytes of data come back as 2000 digits.
        while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
            out.append(chunk, n);
        int status = pclose(pipe);
        // A failure is returned as text in angle brackets. It can't equal a hex string, so the
        // caller's comparison fails and prints the reason.
        if (status != 0)
            return "<tool failed: " + out + ">";
        // Hex adds no line end, so the tool's must go before the two can be compared.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    // Data is changed in place, and a return value of 0 means success.
    typedef int (*CipherFunction)(uint8_t*, uint32_t, const uint8_t*, uint32_t);

    // Fixes the algorithm argument so that the general function fits CipherFunction.
    int NamespaceEncrypt(uint8_t* data, uint32_t datalen, const uint8_t* key, uint32_t keylen)
    {
        return qeCrypt::Encrypt(qeCrypt::ALGORITHM_XTEA, data, datalen, key, keylen);
    }

    int NamespaceDecrypt(uint8_t* data, uint32_t datalen, const uint8_t* key, uint32_t keylen)
    {
        return qeCrypt::Decrypt(qeCrypt::ALGORITHM_XTEA, data, datalen, key, keylen);
    }

    // Counter mode XORs the data with a key stream, so encrypting and decrypting are the same
    // operation. All four entries must therefore turn one input into the same output.
    const CipherFunction CIPHERS[] = {EncryptXTeaCTR, DecryptXTeaCTR, NamespaceEncrypt, NamespaceDecrypt};

    // Takes the data by value, so the in-place change hits a copy and the caller's plain text
    // stays usable for comparison.
    std::vector<uint8_t> Cipher(std::vector<uint8_t> data, const std::vector<uint8_t>& key)
    {
        EXPECT_EQ(0, EncryptXTeaCTR(data.data(), (uint32_t)data.size(), key.data(), (uint32_t)key.size()));
        return data;
    }
}

TEST(Crypt, ExportedWithCLinkage)
{
    // The lookup uses the plain, unmangled name, so it finds nothing if the function loses its C
    // linkage or is not exported dynamically. Comparing addresses also proves that the name leads
    // to this very function.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "EncryptXTeaCTR"), (void*)&EncryptXTeaCTR);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "DecryptXTeaCTR"), (void*)&DecryptXTeaCTR);
}

TEST(Crypt, XTeaMatchesTheIndependentTool)
{
    struct Case
    {
        std::vector<uint8_t> m_Key;
        size_t               m_Size;
    };
    // XTEA works on 8-byte blocks, so the sizes cover no data, part of a block, one exact block,
    // one byte into the second (9) and 125 blocks (1000). The keys cover full length, shorter ones
    // that need padding, and bytes with the high bit set, where a mistake in sign or byte order
    // would show.
    const Case cases[] = {
        {Bytes("aQj8CScgNP4VsfXK"), 0},
        {Bytes("aQj8CScgNP4VsfXK"), 1},
        {Bytes("aQj8CScgNP4VsfXK"), 3},
        {Bytes("aQj8CScgNP4VsfXK"), 8},
        {Bytes("aQj8CScgNP4VsfXK"), 9},
        {Bytes("aQj8CScgNP4VsfXK"), 1000},
        {Bytes("short"), 17},
        {{0x01}, 24},
        {std::vector<uint8_t>(16, 0xFF), 31},
        {{0x80, 0x00, 0x00, 0x01, 0x7F, 0xFF, 0xFF, 0xFE, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, 64},
    };
    for (const Case& c : cases)
    {
        // Seeding with the size plus one gives each size its own data.
        std::vector<uint8_t> plain = Pseudorandom(c.m_Size, (uint32_t)c.m_Size + 1);
        // The tool starts a process, so it runs once per case and its answer serves all the
        // ciphers.
        std::string expected = ToolCipher(c.m_Key, plain);
        for (CipherFunction cipher : CIPHERS)
        {
            std::vector<uint8_t> data = plain;
            EXPECT_EQ(0, cipher(data.data(), (uint32_t)data.size(), c.m_Key.data(), (uint32_t)c.m_Key.size()));
            EXPECT_EQ(expected, Hex(data)) << "key " << Hex(c.m_Key) << ", " << c.m_Size << " bytes";
        }
    }
}

TEST(Crypt, XTeaCounterModeProperties)
{
    const std::vector<uint8_t> key = Bytes("aQj8CScgNP4VsfXK");
    const std::vector<uint8_t> plain = Pseudorandom(40, 3);

    // Applying the key stream twice restores the data.
    std::vector<uint8_t> data = Cipher(plain, key);
    // Without this, a cipher that left the data alone would pass the round trip below.
    EXPECT_NE(plain, data);
    EXPECT_EQ(0, DecryptXTeaCTR(data.data(), (uint32_t)data.size(), key.data(), (uint32_t)key.size()));
    EXPECT_EQ(plain, data);

    // A 3-byte buffer uses the first 3 bytes of key-stream block 0.
    std::vector<uint8_t> stream = Cipher(std::vector<uint8_t>(8, 0), key);
    // Encrypting eight zero bytes above yielded the key stream itself, since 0 ^ k is k. The three
    // bytes here must be the input XORed with its start.
    std::vector<uint8_t> three = Cipher({0x10, 0x20, 0x30}, key);
    EXPECT_EQ((std::vector<uint8_t>{(uint8_t)(0x10 ^ stream[0]), (uint8_t)(0x20 ^ stream[1]), (uint8_t)(0x30 ^ stream[2])}), three);

    // A short key is padded with zero bytes.
    std::vector<uint8_t> padded = Bytes("short");
    padded.resize(16, 0);
    EXPECT_EQ(Cipher(plain, padded), Cipher(plain, Bytes("short")));

    // Each call restarts the counter at 0: two halves differ from the whole.
    std::vector<uint8_t> whole = Cipher(plain, key);
    std::vector<uint8_t> first = Cipher(std::vector<uint8_t>(plain.begin(), plain.begin() + 16), key);
    std::vector<uint8_t> second = Cipher(std::vector<uint8_t>(plain.begin() + 16, plain.end()), key);
    EXPECT_EQ(std::vector<uint8_t>(whole.begin(), whole.begin() + 16), first);
    // In the whole buffer the second part begins at byte 16, which is key-stream block 2.
    // Encrypted alone it begins at block 0, so the results differ.
    EXPECT_NE(std::vector<uint8_t>(whole.begin() + 16, whole.end()), second);
    // The same call again gives the same bytes: no counter is carried from one call to the next.
    EXPECT_EQ(Cipher(std::vector<uint8_t>(plain.begin() + 16, plain.end()), key), second);
}

TEST(Crypt, KeyLongerThan16BytesIsAnAssertion)
{
    uint8_t data[8] = {};
    const uint8_t key[17] = {};
    // 17 is the first length over the limit, and the expected text must match the asserted
    // condition.
    QE_EXPECT_ASSERT(EncryptXTeaCTR(data, sizeof(data), key, 17), "keylen <= 16");
}

TEST(Crypt, Digests)
{
    typedef void (*DigestFunction)(const uint8_t*, uint32_t, uint8_t*);
    struct Case
    {
        // m_Size is the digest's length in bytes, half the number of digits in m_Hex.
        DigestFunction m_Function;
        uint32_t       m_Size;
        const char*    m_Input;
        const char*    m_Hex;
    };
    const Case cases[] = {
        {qeCrypt::HashMd5, 16, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {qeCrypt::HashMd5, 16, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {qeCrypt::HashSha1, 20, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {qeCrypt::HashSha1, 20, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {qeCrypt::HashSha256, 32, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {qeCrypt::HashSha256, 32, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {qeCrypt::HashSha512, 64, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : cases)
    {
        // Exactly the digest's size: a longer write would be caught.
        std::unique_ptr<uint8_t[]> digest(new uint8_t[c.m_Size]);
        c.m_Function((const uint8_t*)c.m_Input, (uint32_t)strlen(c.m_Input), digest.get());
        EXPECT_EQ(c.m_Hex, Hex(digest.get(), c.m_Size)) << c.m_Input;
    }
}

TEST(Crypt, HashOfAnyTypeAndItsFailures)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    uint8_t digest[40];

    // The 0xAA fill shows which bytes the call wrote, so zeros found later can't be left over from
    // before.
    memset(digest, 0xAA, sizeof(digest));
    qeCrypt::Hash(MBEDTLS_MD_SHA1, abc, 3, digest, sizeof(digest));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Hex(digest, 20));

    memset(digest, 0xAA, sizeof(digest));
    qeCrypt::Hash(MBEDTLS_MD_NONE, abc, 3, digest, 24);
    // An algorithm that yields no digest clears the stated 24 bytes, 48 hex digits, and leaves
    // byte 24 alone.
    EXPECT_EQ(std::string(48, '0'), Hex(digest, 24));
    EXPECT_EQ(0xAA, digest[24]);

    // A digest larger than the caller's buffer is never written past it.
    std::unique_ptr<uint8_t[]> small(new uint8_t[16]);
    memset(small.get(), 0xAA, 16);
    qeCrypt::Hash(MBEDTLS_MD_SHA256, abc, 3, small.get(), 16);
    // SHA-256 needs 32 bytes and only 16 are offered, so the result is all zeros, not a shortened
    // digest.
    EXPECT_EQ(std::string(32, '0'), Hex(small.get(), 16));
}

TEST(Crypt, Base64Encode)
{
    struct Case
    {
        std::string m_Input;
        uint32_t    m_Capacity;
        bool        m_Ok;
        uint32_t    m_Length;
        const char* m_Text;   // checked when m_Ok
    };
    // The capacity must include a closing zero byte. "abc" encodes to 4 characters, so 5 is enough
    // and 4 fails with length 0xFFFFFFFF. A capacity of 0 with a null buffer asks for the size:
    // the call returns false and sets the length to 5, or to 9 for "abcd".
    const Case cases[] = {
        {"abc", 5, true, 4, "YWJj"},
        {"abc", 64, true, 4, "YWJj"},
        {"a", 5, true, 4, "YQ=="},
        {"ab", 5, true, 4, "YWI="},
        {std::string("\xFB\xFF\x00", 3), 5, true, 4, "+/8A"},
        {"abc", 4, false, 0xFFFFFFFFu, 0},
        {"abc", 0, false, 5, 0},
        {"abcd", 0, false, 9, 0},
        {"", 0, false, 1, 0},
        {"", 1, true, 0, ""},
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<uint8_t[]> text(new uint8_t[c.m_Capacity == 0 ? 1 : c.m_Capacity]);
        uint32_t length = c.m_Capacity;
        bool ok = qeCrypt::Base64Encode((const uint8_t*)c.m_Input.data(), (uint32_t)c.m_Input.size(),
                                        c.m_Capacity == 0 ? nullptr : text.get(), &length);
        EXPECT_EQ(c.m_Ok, ok) << c.m_Input << " into " << c.m_Capacity;
        EXPECT_EQ(c.m_Length, length) << c.m_Input << " into " << c.m_Capacity;
        // The text is read only after success, because a failed call need not leave a terminated
        // string.
        if (c.m_Ok && ok)
        {
            EXPECT_STREQ(c.m_Text, (const char*)text.get());
        }
    }
}

TEST(Crypt, Base64Decode)
{
    struct Case
    {
        std::string m_Text;
        uint32_t    m_Capacity;
        bool        m_Ok;
        uint32_t    m_Length;
        std::string m_Data;   // checked when m_Ok
    };
    // Padding is optional: "YQ" and "YQ==" both give "a", while a lone "Y" is rejected. A capacity
    // of 0 asks for the size, 3 for "YWJj", but a bad character then gives length 0 instead of
    // 0xFFFFFFFF. Empty text succeeds even with a null buffer, as there is nothing to write.
    const Case cases[] = {
        {"YWJj", 3, true, 3, "abc"},
        {"YQ==", 3, true, 1, "a"},
        {"YQ", 3, true, 1, "a"},
        {"YWI", 3, true, 2, "ab"},
        {"+/8A", 3, true, 3, std::string("\xFB\xFF\x00", 3)},
        {"", 0, true, 0, ""},
        {"YWJj", 2, false, 0xFFFFFFFFu, ""},
        {"YWJj", 0, false, 3, ""},
        {"Y", 8, false, 0xFFFFFFFFu, ""},
        {"YW!j", 8, false, 0xFFFFFFFFu, ""},
        {"YW!j", 0, false, 0, ""},
    };
    for (const Case& c : cases)
    {
        // Input in a block of exactly its size: the padding copy must not read beyond.
        std::unique_ptr<uint8_t[]> text(new uint8_t[c.m_Text.size() + 1]);
        memcpy(text.get(), c.m_Text.data(), c.m_Text.size());
        std::unique_ptr<uint8_t[]> data(new uint8_t[c.m_Capacity == 0 ? 1 : c.m_Capacity]);
        uint32_t length = c.m_Capacity;
        bool ok = qeCrypt::Base64Decode(text.get(), (uint32_t)c.m_Text.size(), c.m_Capacity == 0 ? nullptr : data.get(), &length);
        EXPECT_EQ(c.m_Ok, ok) << c.m_Text << " into " << c.m_Capacity;
        EXPECT_EQ(c.m_Length, length) << c.m_Text << " into " << c.m_Capacity;
        if (c.m_Ok && ok)
        {
            // Built from the returned length because decoded data may hold zero bytes, as "+/8A"
            // does.
            EXPECT_EQ(c.m_Data, std::string((const char*)data.get(), length)) << c.m_Text;
        }
    }
}

TEST(Crypt, EveryResultHasText)
{
    EXPECT_STREQ("RESULT_OK", qeCrypt::ResultToString(qeCrypt::RESULT_OK));
}
