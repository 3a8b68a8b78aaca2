/*
 * Runs table-driven checks of the qeURI functions that split a URI into Parts, compare Parts, and
 * percent-encode and decode text. A table row holds an input and its exact result; a loop feeds it
 * to the function, and SCOPED_TRACE names the row when a check fails. The encode tests follow the
 * two-call pattern, measuring first and then writing, and also pin down what a short buffer holds
 * afterwards. The last test lists arguments that Encode rejects by assertion.
 */
#include <gtest/gtest.h>
#include <qetest/assert_death.h>

#include "ylib/uri.h"

#include <string.h>

#include <string>
#include <vector>

TEST(URI, ParseSplitsSchemeLocationPortAndPath)
{
    struct Case
    {
        std::string m_Uri;
        const char* m_Scheme;
        // Null here or in m_Hostname stands for 63 'h' characters, the longest host that fits.
        const char* m_Location;
        const char* m_Hostname;
        // -1 means that no port is written and the scheme has no default; 0 means that a colon is
        // there but no digits follow it.
        int32_t     m_Port;
        std::string m_Path;
        qeURI::Result m_Result = qeURI::RESULT_OK;
    };
    const Case cases[] = {
        {"http://h:8080/a/b", "http", "h:8080", "h", 8080, "/a/b"},
        {"https://h", "https", "h", "h", 443, ""},
        {"http://example.com/index.html?q=1", "http", "example.com", "example.com", 80, "/index.html?q=1"},
        {"ws://host/socket", "ws", "host", "host", 80, "/socket"},
        {"wss://host:9000", "wss", "host:9000", "host", 9000, ""},
        {"archive:build/default", "archive", "", "", -1, "build/default"},
        {"file:///abs/path", "file", "", "", -1, "/abs/path"},
        {"zip:game.zip", "zip", "", "", -1, "game.zip"},
        {"./game.projectc", "file", "", "", -1, "./game.projectc"},
        {"c/d", "file", "", "", -1, "c/d"},
        {"", "file", "", "", -1, ""},
        {"c:/work/game", "c", "", "", -1, "/work/game"},
        {"abcdefghi:x", "abcdefg", "", "", -1, "x", qeURI::RESULT_CUT},
        {"httpsxyz://h/p", "httpsxy", "h", "h", -1, "/p", qeURI::RESULT_CUT},
        {"HTTP://h/p", "HTTP", "h", "h", -1, "/p"},              // port defaults match the exact lower-case names
        {"http://h:/x", "http", "h:", "h", 0, "/x"},
        {"http://h:abc/x", "http", "h:abc", "h", 0, "/x"},
        {"http://h:12ab/x", "http", "h:12ab", "h", 12, "/x"},
        {"http://h:99999999999999/x", "http", "h:99999999999999", "h", 2147483647, "/x"},
        {"http:no/slashes", "http", "", "", 80, "no/slashes"},
        // "//" is looked for anywhere in the text, not only right after the colon
        {"archive:build//default/x", "archive", "default", "default", -1, "/x"},
        // over-long fields are cut to their size, and the cut is reported
        {"http://" + std::string(100, 'h') + "/p", "http", nullptr, nullptr, 80, "/p", qeURI::RESULT_CUT},
        {"http://" + std::string(100, 'h'), "http", nullptr, nullptr, 80, "", qeURI::RESULT_CUT},
        {"file:" + std::string(3000, 'p'), "file", "", "", -1, std::string(2047, 'p'), qeURI::RESULT_CUT},
        {std::string(3000, '.'), "file", "", "", -1, std::string(2047, '.'), qeURI::RESULT_CUT},
        {"http://h/" + std::string(3000, 'p'), "http", "h", "h", 80, "/" + std::string(2046, 'p'), qeURI::RESULT_CUT},
        {"abcdefghi://h/p", "abcdefg", "h", "h", -1, "/p", qeURI::RESULT_CUT},
        // the longest parts that fit
        {"http://" + std::string(63, 'h') + "/" + std::string(2046, 'p'), "http", nullptr, nullptr, 80, "/" + std::string(2046, 'p')},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Uri.substr(0, 40));
        qeURI::Parts parts;
        // Parse must fill and terminate the fields itself; leftover '#' bytes would break the
        // comparisons below.
        memset(&parts, '#', sizeof(parts));
        EXPECT_EQ(c.m_Result, qeURI::Parse(c.m_Uri.c_str(), &parts));
        EXPECT_STREQ(c.m_Scheme, parts.m_Scheme);
        EXPECT_STREQ(c.m_Location ? c.m_Location : std::string(63, 'h').c_str(), parts.m_Location);
        EXPECT_STREQ(c.m_Hostname ? c.m_Hostname : std::string(63, 'h').c_str(), parts.m_Hostname);
        EXPECT_EQ(c.m_Port, parts.m_Port);
        EXPECT_EQ(c.m_Path, parts.m_Path);
    }
}

TEST(URI, PartsCompareByEveryField)
{
    qeURI::Parts a, b;
    qeURI::Parse("http://h:8080/a/b", &a);
    qeURI::Parse("http://h:8080/a/b", &b);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);

    // Port, path, scheme and host change in turn. The https row spells out port 8080, since the
    // default ports 443 and 80 would otherwise differ as well.
    const char* others[] = {"http://h:8081/a/b", "http://h:8080/a/c", "https://h:8080/a/b", "http://g:8080/a/b"};
    for (const char* other : others)
    {
        qeURI::Parse(other, &b);
        EXPECT_FALSE(a == b) << other;
        EXPECT_TRUE(a != b) << other;
    }
}

TEST(URI, EncodeEscapesAllButUnreservedCharacters)
{
    struct Case
    {
        const char* m_Src;
        const char* m_Encoded;
    };
    // Bytes are escaped one at a time with upper-case hex digits, so a two-byte UTF-8 character
    // becomes six characters. The slash passes through, which keeps a path's separators.
    const Case cases[] = {
        {"a b/\xC3\xBC", "a%20b/%C3%BC"},
        {"", ""},
        {"AZaz09-._~/", "AZaz09-._~/"},
        {"%+?#&=:", "%25%2B%3F%23%26%3D%3A"},
        {"\x01\x7F\xFF", "%01%7F%FF"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Encoded);
        uint32_t needed = 0;
        // A null target only measures. The size includes the terminator: a%20b/%C3%BC has 12
        // characters and needs 13.
        EXPECT_EQ(qeURI::RESULT_OK, qeURI::Encode(c.m_Src, 0, 0, &needed));
        EXPECT_EQ(strlen(c.m_Encoded) + 1, needed);

        // Exactly the required size fits.
        std::vector<char> exact(needed);
        uint32_t again = 0;
        EXPECT_EQ(qeURI::RESULT_OK, qeURI::Encode(c.m_Src, exact.data(), (int32_t)needed, &again));
        EXPECT_STREQ(c.m_Encoded, exact.data());
        EXPECT_EQ(needed, again);
        EXPECT_EQ(qeURI::RESULT_OK, qeURI::Encode(c.m_Src, exact.data(), (int32_t)needed, 0));
    }
}

TEST(URI, EncodeIntoTooSmallBufferStopsBeforeTheItemThatDoesNotFit)
{
    struct Case
    {
        const char* m_Src;
        int32_t     m_Size;
        const char* m_Partial;
    };
    // An escape is written whole or not at all, and one byte is kept for the terminator. With 12
    // bytes, a%20b/%C3 takes 9, and %BC would bring the text to 12 with no room left for the zero.
    const Case cases[] = {
        {"a b/\xC3\xBC", 12, "a%20b/%C3"},
        {"a b/\xC3\xBC", 6, "a%20b"},
        {"a b/\xC3\xBC", 4, "a"},
        {"a b/\xC3\xBC", 1, ""},
        {" x", 3, ""},      // the first character needs escaping
        {"abc", 3, "ab"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.m_Src << " into " << c.m_Size);
        std::vector<char> dst((size_t)c.m_Size, '#');
        // An arbitrary marker that shows whether Encode writes to needed.
        uint32_t needed = 4711;
        EXPECT_EQ(qeURI::RESULT_TOO_SMALL, qeURI::Encode(c.m_Src, dst.data(), c.m_Size, &needed));
        EXPECT_STREQ(c.m_Partial, dst.data());
        EXPECT_EQ(4711u, needed); // not reported when the output did not fit
    }
}

TEST(URI, DecodeHandlesEscapesAndPlus)
{
    struct Case
    {
        const char* m_Src;
        // A std::string, because %00 decodes to a zero byte inside the result, where a C string
        // comparison would stop.
        std::string m_Decoded;
    };
    // A percent sign is decoded only when two hex digits, in either case, follow it; otherwise it
    // is copied as it stands. In %%41 the first sign is copied and the second starts an escape,
    // giving %A.
    const Case cases[] = {
        {"a%2Fb+c%zz", "a/b c%zz"},
        {"%41%42%43", "ABC"},
        {"%e2%82%ac", "\xE2\x82\xAC"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%4g", "%4g"},
        {"%%41", "%A"},
        {"++", "  "},
        {"", ""},
        {"a%00b", std::string("a\0b", 3)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Src);
        size_t length = strlen(c.m_Src);
        // Three characters become one and the others stay one, so the result never outgrows the
        // source and its terminator.
        std::vector<char> dst(length + 1, '#');
        qeURI::Decode(c.m_Src, dst.data());
        EXPECT_EQ(c.m_Decoded, std::string(dst.data(), c.m_Decoded.size()));
        EXPECT_EQ(0, dst[c.m_Decoded.size()]);

        // In place, the source buffer is all it needs.
        std::vector<char> in_place(c.m_Src, c.m_Src + length + 1);
        qeURI::Decode(in_place.data(), in_place.data());
        EXPECT_EQ(c.m_Decoded, std::string(in_place.data(), c.m_Decoded.size()));
        EXPECT_EQ(0, in_place[c.m_Decoded.size()]);
    }
}

// Encode can turn one byte into three, so writing over its own source would destroy text not yet
// read. A length of 0 is accepted only together with a null target.
TEST(URIDeathTest, EncodeAssertions)
{
    char buffer[16] = "abc";
    QE_EXPECT_ASSERT(qeURI::Encode(buffer, buffer, sizeof(buffer), 0), "src != (const char*) dst");
    QE_EXPECT_ASSERT(qeURI::Encode("abc", buffer, 0, 0), "dst == 0 || dst_len > 0");
    QE_EXPECT_ASSERT(qeURI::Encode("abc", buffer, -1, 0), "dst == 0 || dst_len > 0");
}
