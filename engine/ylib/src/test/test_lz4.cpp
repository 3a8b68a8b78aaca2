/*
 * Checks the LZ4 block functions from both sides: a round trip through compress and decompress,
 * and hand-written blocks whose decoded form is known byte by byte. Buffers come from a helper
 * that allocates just the size a call is told about, so an overrun leaves the allocation instead
 * of landing in slack. Input is either fixed text, a repeating pattern or seeded noise, which
 * makes each run identical. Failure cases check the size output as well as the result code,
 * because the functions write it on errors too.
 */
#include <gtest/gtest.h>
#include <qesdk/ylib/lz4.h>

#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
    // Output buffers of exactly the size given, so the sanitizer sees any
    // write past them.
    std::unique_ptr<uint8_t[]> ExactBuffer(size_t size)
    {
        // A size of 0 still allocates one byte, so the empty cases pass a real pointer.
        return std::unique_ptr<uint8_t[]>(new uint8_t[size == 0 ? 1 : size]);
    }

    std::vector<uint8_t> Bytes(const std::string& text)
    {
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    std::vector<uint8_t> Pseudorandom(size_t size, uint32_t seed)
    {
        std::vector<uint8_t> out(size);
        for (size_t i = 0; i < size; ++i)
        {
            // Unsigned arithmetic wraps modulo 2^32, which is the modulus of this linear
            // congruential generator.
            seed = seed * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat quickly; the
            // lowest one simply alternates. Taking those would make the data compressible.
            out[i] = (uint8_t)(seed >> 24);
        }
        return out;
    }
}

// dlsym finds a function by its plain, unmangled name. If a declaration lost its C linkage, the
// lookup would return null and differ from the function's address.
TEST(LZ4, ExportedWithCLinkage)
{
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "LZ4CompressBuffer"), (void*)&LZ4CompressBuffer);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "LZ4DecompressBuffer"), (void*)&LZ4DecompressBuffer);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "LZ4MaxCompressedSize"), (void*)&LZ4MaxCompressedSize);
}

TEST(LZ4, MaxCompressedSize)
{
    struct Case
    {
        int32_t       m_Size;
        int32_t       m_Bound;
        qeLZ4::Result m_Result;
    };
    // The bound is size + size / 255 + 16 in integer division: 255 gives 255 + 1 + 16 = 272. The
    // largest accepted size is 0x7E000000, whose bound still fits in int32_t; one more is refused.
    const Case cases[] = {
        {0, 16, qeLZ4::RESULT_OK},
        {1, 17, qeLZ4::RESULT_OK},
        {255, 272, qeLZ4::RESULT_OK},
        {0x7E000000, 0x7E000000 + 0x7E000000 / 255 + 16, qeLZ4::RESULT_OK},
        {0x7E000001, 0, qeLZ4::RESULT_BAD_SIZE},
        {-1, 0, qeLZ4::RESULT_BAD_SIZE},
    };
    for (const Case& c : cases)
    {
        // Starts at a value no case expects, so the 0 in the refused cases proves that the call
        // wrote it.
        int32_t bound = -7;
        EXPECT_EQ(c.m_Result, LZ4MaxCompressedSize(c.m_Size, &bound)) << c.m_Size;
        EXPECT_EQ(c.m_Bound, bound) << c.m_Size;
        EXPECT_EQ(c.m_Result, qeLZ4::MaxCompressedSize(c.m_Size, &bound)) << c.m_Size;
    }
}

TEST(LZ4, RoundTripWithinTheBound)
{
    std::vector<uint8_t> repetitive;
    // Builds 20000 bytes that repeat every 50, which gives the compressor long matches.
    for (int i = 0; i < 4000; ++i)
        repetitive.insert(repetitive.end(), {'t', 'i', 'l', 'e', (uint8_t)('0' + i % 10)});
    const std::vector<uint8_t> inputs[] = {
        {},
        Bytes("a"),
        Bytes("The quick brown fox jumps over the lazy dog"),
        repetitive,
        Pseudorandom(70000, 42),   // incompressible: stays within the bound
    };
    for (const std::vector<uint8_t>& input : inputs)
    {
        int32_t size = (int32_t)input.size();
        int32_t bound = 0;
        ASSERT_EQ(qeLZ4::RESULT_OK, LZ4MaxCompressedSize(size, &bound));
        auto compressed = ExactBuffer(bound);
        int32_t compressed_size = -1;
        ASSERT_EQ(qeLZ4::RESULT_OK, LZ4CompressBuffer(input.data(), size, compressed.get(), &compressed_size)) << size;
        // Even empty input yields a non-empty block, since the format needs at least one token
        // byte.
        EXPECT_GT(compressed_size, 0);
        EXPECT_LE(compressed_size, bound);

        auto output = ExactBuffer(input.size());
        int32_t decompressed_size = -1;
        ASSERT_EQ(qeLZ4::RESULT_OK, LZ4DecompressBuffer(compressed.get(), compressed_size, output.get(), (uint32_t)size, &decompressed_size));
        ASSERT_EQ(size, decompressed_size);
        EXPECT_EQ(input, std::vector<uint8_t>(output.get(), output.get() + size));
    }
    // A negative size must fail and report 0 bytes, overwriting the initial -1.
    int32_t compressed_size = -1;
    auto compressed = ExactBuffer(64);
    EXPECT_EQ(qeLZ4::RESULT_COMPRESS_ERROR, qeLZ4::CompressBuffer(repetitive.data(), -5, compressed.get(), &compressed_size));
    EXPECT_EQ(0, compressed_size);
}

TEST(LZ4, CapacityLimits)
{
    // A valid block of the five literals "hello".
    const uint8_t block[] = {0x50, 'h', 'e', 'l', 'l', 'o'};
    uint8_t output[8];
    // The fill pattern shows whether a refused call touched the output.
    memset(output, 0xAA, sizeof(output));
    int32_t size = 0;
    // Capacities above 0x80000000 are refused with their own result and a size of -1.
    EXPECT_EQ(qeLZ4::RESULT_OUTPUT_TOO_LARGE, LZ4DecompressBuffer(block, sizeof(block), output, 0x80000001u, &size));
    EXPECT_EQ(-1, size);
    EXPECT_EQ(0xAA, output[0]);
    EXPECT_EQ(qeLZ4::RESULT_OUTPUT_TOO_LARGE, LZ4DecompressBuffer(block, sizeof(block), output, 0xFFFFFFFFu, &size));

    // 0x80000000 itself passes that limit but is one more than int32_t can hold, so it ends as a
    // decompress error with a negative size. The output must again stay untouched.
    size = 0;
    EXPECT_EQ(qeLZ4::RESULT_DECOMPRESS_ERROR, LZ4DecompressBuffer(block, sizeof(block), output, 0x80000000u, &size));
    EXPECT_LT(size, 0);
    EXPECT_EQ(0xAA, output[0]);

    EXPECT_EQ(qeLZ4::RESULT_OK, LZ4DecompressBuffer(block, sizeof(block), output, 5, &size));
    EXPECT_EQ(5, size);
    EXPECT_EQ(0, memcmp(output, "hello", 5));
}

TEST(LZ4, CorruptBlocksFail)
{
    // "abcd", then a match of 8 bytes at offset 4, then the literals "world":
    // decodes to "abcdabcdabcdworld" (17 bytes).
    const std::vector<uint8_t> valid = {0x44, 'a', 'b', 'c', 'd', 0x04, 0x00, 0x50, 'w', 'o', 'r', 'l', 'd'};
    {
        // Token 0x44 means 4 literals and a match of 4 + 4 bytes, as the format adds a minimum of
        // 4 to the match length. The match is longer than its offset, so it rereads bytes it has
        // just written. The total is 4 + 8 + 5 = 17, exactly the capacity.
        auto output = ExactBuffer(17);
        int32_t size = 0;
        ASSERT_EQ(qeLZ4::RESULT_OK, LZ4DecompressBuffer(valid.data(), (int32_t)valid.size(), output.get(), 17, &size));
        EXPECT_EQ(std::string("abcdabcdabcdworld"), std::string((const char*)output.get(), size));
    }

    struct Case
    {
        const char*          m_Name;
        std::vector<uint8_t> m_Block;
        int32_t              m_InputSize;   // -1: the block's size
        uint32_t             m_Capacity;
    };
    std::vector<uint8_t> offset_before_start = valid;
    // Byte 5 is the low byte of the little-endian offset. It now points 9 back when only 4 bytes
    // have been written.
    offset_before_start[5] = 0x09;
    // The literal length is 15 + 3 * 255 + 120 = 900, because 'x' (120) is read as the last length
    // byte. No literals follow, and a capacity of 1000 rules out a full output as the cause.
    std::vector<uint8_t> long_literals = {0xF0, 0xFF, 0xFF, 0xFF, 'x'};
    const Case cases[] = {
        {"capacity one short", valid, -1, 16},
        {"truncated inside the final literals", valid, 10, 17},
        {"truncated inside the offset", valid, 6, 17},
        {"match offset before the output start", offset_before_start, -1, 17},
        {"literal length past the input", long_literals, -1, 1000},
        {"empty input", valid, 0, 17},
        {"negative input size", valid, -5, 17},
    };
    for (const Case& c : cases)
    {
        // -1 is taken as the marker for the whole block, so the negative size case has to use
        // another value, -5.
        int32_t input_size = c.m_InputSize == -1 ? (int32_t)c.m_Block.size() : c.m_InputSize;
        // Copy exactly the bytes the decoder may read.
        auto input = ExactBuffer(input_size > 0 ? input_size : 0);
        if (input_size > 0)
            memcpy(input.get(), c.m_Block.data(), input_size);
        auto output = ExactBuffer(c.m_Capacity);
        int32_t size = 0;
        EXPECT_EQ(qeLZ4::RESULT_DECOMPRESS_ERROR, LZ4DecompressBuffer(input.get(), input_size, output.get(), c.m_Capacity, &size)) << c.m_Name;
        EXPECT_LT(size, 0) << c.m_Name;
    }
}

TEST(LZ4, EveryResultHasText)
{
    const qeLZ4::Result results[] = {qeLZ4::RESULT_OK, qeLZ4::RESULT_COMPRESS_ERROR, qeLZ4::RESULT_DECOMPRESS_ERROR,
                                     qeLZ4::RESULT_BAD_SIZE, qeLZ4::RESULT_OUTPUT_TOO_LARGE};
    const char* texts[] = {"RESULT_OK", "RESULT_COMPRESS_ERROR", "RESULT_DECOMPRESS_ERROR", "RESULT_BAD_SIZE", "RESULT_OUTPUT_TOO_LARGE"};
    for (size_t i = 0; i < sizeof(results) / sizeof(results[0]); ++i)
        EXPECT_STREQ(texts[i], qeLZ4::ResultToString(results[i]));
    // A value without a name must still give a text.
    EXPECT_STREQ("RESULT_UNKNOWN", qeLZ4::ResultToString((qeLZ4::Result)5));
}
