/*
 * Checks the qeUtf8 functions: DecodeNext, which reads one code point and moves the caller's
 * pointer past it, CountCodePoints, and EncodeCodePoint, which takes 16-bit values. Malformed text
 * is covered too, and the tables fix the value and the step length expected for it. The last test
 * ties the three together by encoding the values from 1 to 0xFFFF, then counting and decoding the
 * result.
 */
#include <gtest/gtest.h>

#include "ylib/utf8.h"

#include <string.h>

#include <string>
#include <vector>

TEST(Utf8, DecodeWalksCodePoints)
{
    struct Case
    {
        const char*           m_Text;
        std::vector<uint32_t> m_CodePoints;
        std::vector<size_t>   m_Lengths;    // bytes taken by each step
    };
    // A step takes one byte and the continuation bytes after it, shifts six bits for each, and
    // subtracts an offset chosen by the number of bytes. For C3 A9 that is 0xC3 * 64 + 0xA9 -
    // 0x3080 = 0xE9. The last text is split into two literals because the letter a would otherwise
    // be read as part of the hex escape.
    const Case cases[] = {
        {"", {}, {}},
        {"abc", {'a', 'b', 'c'}, {1, 1, 1}},
        {"\xC3\xA9", {0xE9}, {2}},
        {"\xE2\x82\xAC", {0x20AC}, {3}},
        {"\xF0\x9F\x98\x80", {0x1F600}, {4}},
        {"a\xC3\xA9z\xE2\x82\xAC", {'a', 0xE9, 'z', 0x20AC}, {1, 2, 1, 3}},
        {"\xC3", {0xC3}, {1}},                          // cut short by the terminator
        {"\xE2\x82", {0xE2 * 64 + 0x82 - 0x3080u}, {2}}, // no length check: k bytes taken, k-th offset
        {"\x80", {0x80}, {1}},                          // a lone continuation byte
        {"\xC3\xC3\xA9", {0xC3, 0xE9}, {1, 2}},         // a lead byte ends the previous run
        {"\xF8\x88\x80\x80\x80", {0x200000}, {5}},
        {"\xFC\x84\x80\x80\x80\x80", {0x4000000}, {6}},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", {0x7FFFFFFF}, {6}},
        {"\xFC\x80\x80\x80\x80\x80\x80\x80" "a", {0xFFFD, 'a'}, {8, 1}}, // runs longer than six bytes
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "text of " << strlen(c.m_Text) << " bytes starting " << (unsigned)(unsigned char)c.m_Text[0]);
        const char* cursor = c.m_Text;
        for (size_t i = 0; i < c.m_CodePoints.size(); ++i)
        {
            const char* before = cursor;
            EXPECT_EQ(c.m_CodePoints[i], qeUtf8::DecodeNext(&cursor)) << "step " << i;
            EXPECT_EQ(c.m_Lengths[i], (size_t)(cursor - before)) << "step " << i;
        }
        const char* end = c.m_Text + strlen(c.m_Text);
        EXPECT_EQ(end, cursor);
        EXPECT_EQ(0u, qeUtf8::DecodeNext(&cursor));
        EXPECT_EQ(end, cursor); // the terminator is not passed
    }
}

TEST(Utf8, CountSkipsContinuationBytes)
{
    struct Case
    {
        const char* m_Text;
        uint32_t    m_Count;
    };
    // Bytes of the form 10xxxxxx are not counted, so stray ones add nothing here, although
    // DecodeNext returns a value for a lone one.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9", 1},
        {"\xE2\x82\xAC", 1},
        {"\xF0\x9F\x98\x80", 1},
        {"a\xC3\xA9z\xE2\x82\xAC", 4},
        {"\x80\x80", 0},
        {"\xC3\xC3", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.m_Count, qeUtf8::CountCodePoints(c.m_Text)) << c.m_Text;
}

TEST(Utf8, EncodeWritesOneToThreeBytes)
{
    struct Case
    {
        uint16_t    m_CodePoint;
        std::string m_Bytes;
    };
    const Case cases[] = {
        {0x00, std::string("\0", 1)},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
    };
    for (const Case& c : cases)
    {
        // One byte more than the longest sequence, so that out[n] can be checked even after three
        // bytes.
        char out[4] = {'#', '#', '#', '#'};
        uint32_t n = qeUtf8::EncodeCodePoint(c.m_CodePoint, out);
        EXPECT_EQ(c.m_Bytes, std::string(out, n)) << c.m_CodePoint;
        EXPECT_EQ('#', out[n]); // no terminator
    }
}

TEST(Utf8, EveryBmpCodePointRoundTrips)
{
    // The counter has 32 bits, since a uint16_t would wrap to 0 after 0xFFFF and the loop would
    // not end.
    for (uint32_t cp = 1; cp <= 0xFFFF; ++cp)
    {
        // The zero fill supplies the terminator that EncodeCodePoint does not write.
        char text[4] = {0};
        uint32_t n = qeUtf8::EncodeCodePoint((uint16_t)cp, text);
        ASSERT_EQ(cp < 0x80 ? 1u : cp < 0x800 ? 2u : 3u, n);
        ASSERT_EQ(1u, qeUtf8::CountCodePoints(text));
        const char* cursor = text;
        ASSERT_EQ(cp, qeUtf8::DecodeNext(&cursor));
        ASSERT_EQ(text + n, cursor);
    }
}
