/*
 * Checks the path helpers against tables of input text, output size and expected text. A row's
 * size drives both the ExactOut buffer and the size argument, so a write past the stated limit
 * lands outside the allocation. The tables pair separator rules with outputs that are just large
 * enough, one too small, or only big enough for the terminator. The closing tests cover the
 * skipping of leading separators and the assertion raised for a zero-sized output.
 */
#include <gtest/gtest.h>
#include <qetest/assert_death.h>

#include "ylib/path.h"

#include <string.h>

#include <string>
#include <vector>

namespace
{
    // Exactly `size` characters on the heap, so AddressSanitizer reports any
    // write past the output size.
    template <typename C>
    struct ExactOut
    {
        // A size of 0 still gets one element, so Get() points at a readable character. The '#'
        // fill is what the Dirname test looks for to prove that a zero-sized output was left
        // untouched.
        explicit ExactOut(uint32_t size) : m_Data(size ? size : 1, (C)'#') {}
        C* Get() { return m_Data.data(); }
        std::vector<C> m_Data;
    };
}

TEST(Path, NormalizeFoldsSeparators)
{
    struct Case
    {
        const char* m_Path;
        uint32_t    m_Size;
        const char* m_Out;
    };
    // Goes into 1024 characters, so 1023 survive and the terminator takes the last place. Its row
    // has a null expected text, which sends the loop to the comparison with 1023 letters.
    const std::string long_path(1500, 'a');
    const Case cases[] = {
        {"a\\\\b//c/", 64, "a/b/c"},
        {"/", 64, "/"},
        {"//", 64, "/"},
        {"\\", 64, "/"},
        {"", 64, ""},
        {"a", 64, "a"},
        {"a/", 64, "a"},
        {"/a//b\\", 64, "/a/b"},
        {"./x/../y", 64, "./x/../y"},   // only separators change
        // at the limits: produced characters fill the output and lose the last to the terminator
        {"abcdef", 7, "abcdef"},
        {"abcdef", 6, "abcde"},
        {"abc/", 4, "abc"},
        {"ab//c", 3, "ab"},
        {"a//", 3, "a"},
        {"abc", 1, ""},
        {"/", 1, ""},
        {long_path.c_str(), 1024, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.m_Path << " into " << c.m_Size);
        ExactOut<char> out(c.m_Size);
        qePath::Normalize(c.m_Path, out.Get(), c.m_Size);
        if (c.m_Out)
            EXPECT_STREQ(c.m_Out, out.Get());
        else
            EXPECT_EQ(std::string(1023, 'a'), out.Get());
    }
}

TEST(Path, NormalizeWide)
{
    struct Case
    {
        const char16_t* m_Path;
        uint32_t        m_Size;
        std::u16string  m_Out;
    };
    const Case cases[] = {
        {u"a\\\\b//c/", 64, u"a/b/c"},
        {u"//", 64, u"/"},
        {u"\u00e9\\\u4e2d/", 64, u"\u00e9/\u4e2d"},
        {u"abcdef", 6, u"abcde"},
        {u"x", 1, u""},
    };
    for (const Case& c : cases)
    {
        ExactOut<char16_t> out(c.m_Size);
        qePath::NormalizeWide(c.m_Path, out.Get(), c.m_Size);
        EXPECT_TRUE(c.m_Out == std::u16string(out.Get()));
    }
}

TEST(Path, JoinPutsOneSeparatorBetween)
{
    struct Case
    {
        const char* m_Base;
        const char* m_Path;
        uint32_t    m_Size;
        const char* m_Out;
    };
    const Case cases[] = {
        {"", "a/b", 64, "a/b"},
        {"", "\\a\\b\\", 64, "/a/b"},
        {"dir/", "/file", 64, "dir/file"},
        {"dir\\", "\\file", 64, "dir/file"},
        {"dir", "file", 64, "dir/file"},
        {"/", "file", 64, "/file"},
        {"dir", "", 64, "dir"},
        {"dir", "file", 9, "dir/file"},
        {"dir", "file", 8, "dir/fil"},
        {"dir", "file", 5, "dir/"},    // cut after the separator: it stays
        {"dir", "file", 1, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.m_Base << " + " << c.m_Path << " into " << c.m_Size);
        ExactOut<char> out(c.m_Size);
        uint32_t length = qePath::Join(c.m_Base, c.m_Path, out.Get(), c.m_Size);
        EXPECT_STREQ(c.m_Out, out.Get());
        // The returned length counts what was written, not what was wanted: "dir" and "file" into
        // 8 give "dir/fil" and 7, although the whole text has 8 characters.
        EXPECT_EQ(strlen(c.m_Out), length);
    }

    // Base and path are joined in a 1024-byte scratch buffer: the joined text is cut to 1023.
    std::string base(1000, 'b');
    // The whole text would be 1000 + 1 + 100 = 1101 characters. Cutting to 1023 leaves the base,
    // the separator and 22 characters of the path, although the output has room for 4096.
    std::string path(100, 'p');
    std::vector<char> out(4096);
    EXPECT_EQ(1023u, qePath::Join(base.c_str(), path.c_str(), out.data(), (uint32_t)out.size()));
    EXPECT_EQ(base + "/" + std::string(22, 'p'), out.data());
    // Without a base the path is normalised directly and is not cut.
    std::string alone(2000, 'x');
    EXPECT_EQ(2000u, qePath::Join("", alone.c_str(), out.data(), (uint32_t)out.size()));
}

TEST(Path, DirnameCutsAtTheLastSeparator)
{
    struct Case
    {
        const char* m_Path;
        uint32_t    m_Size;
        const char* m_Out;   // null: nothing written
    };
    const Case cases[] = {
        {"a/b/c", 64, "a/b"},
        {"a\\b\\c", 64, "a/b"},
        {"a//b/", 64, "a"},
        {"name", 64, ""},
        {".", 64, "."},
        {"./a", 64, "."},
        {"/a", 64, "/a"},    // the only separator leads: unchanged
        {"/", 64, "/"},
        {"/a/b", 64, "/a"},
        {"", 64, ""},
        {"abc/def", 4, "abc"},
        {"abc/def", 3, "ab"},
        {"abc/def", 1, ""},
        {"abc/def", 0, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.m_Path << " into " << c.m_Size);
        ExactOut<char> out(c.m_Size);
        qePath::Dirname(c.m_Path, out.Get(), c.m_Size);
        // A null expectation means the first character must still be the '#' of the fill.
        if (c.m_Out)
            EXPECT_STREQ(c.m_Out, out.Get());
        else
            EXPECT_EQ('#', out.Get()[0]);
    }
}

TEST(Path, SkipSlashes)
{
    EXPECT_STREQ("a/b", qePath::SkipSlashes("//\\a/b"));
    EXPECT_STREQ("a", qePath::SkipSlashes("a"));
    EXPECT_STREQ("", qePath::SkipSlashes("/\\/"));
    // Only leading separators are skipped; the inner backslash stays as it is, since skipping does
    // not normalise.
    EXPECT_TRUE(std::u16string(u"a\\b") == qePath::SkipSlashesWide(u"\\/a\\b"));
}

TEST(PathDeathTest, NormalizeNeedsAnOutput)
{
    char out[1];
    // Size 0 leaves no room even for the terminator. Normalize treats that as a broken
    // precondition, whereas Dirname accepts it and writes nothing.
    QE_EXPECT_ASSERT(qePath::Normalize("a", out, 0), "out_size > 0");
}
