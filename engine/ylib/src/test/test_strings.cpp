/*
 * Checks the bounded string helpers and the indenting printer, largely through tables whose rows
 * give an input, a buffer size and the expected result and text. Buffers for the size checks are
 * allocated at exactly the size passed to the call and filled with '#', so both an overrun and an
 * unwanted write show up. The printer tests run as sequences instead, because cursor and
 * indentation carry over from one print to the next. The death tests expect an assertion for
 * missing arguments or a zero size.
 */
#include <gtest/gtest.h>
#include <qetest/assert_death.h>

#include "ylib/dstrings.h"
#include "ylib/pprint.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{
    // A heap buffer of exactly `size` bytes so AddressSanitizer reports any
    // write past it; filled with '#' to show what was left untouched.
    struct ExactBuffer
    {
        // Size 0 still allocates one byte, so a test can look at m_Data[0] and see that nothing
        // was written.
        explicit ExactBuffer(size_t size) : m_Data(new char[size ? size : 1]), m_Size(size)
        {
            memset(m_Data, '#', size ? size : 1);
        }
        ~ExactBuffer() { delete[] m_Data; }
        char*  m_Data;
        size_t m_Size;
    };
}

TEST(Strings, FormatStringReportsTruncationAsFailure)
{
    struct Case
    {
        size_t      m_Size;
        int32_t     m_Result;
        const char* m_Text;
    };
    // "abcdef" needs seven bytes with its terminator: size 7 returns 6, while size 6 returns -1
    // yet leaves the terminated prefix "abcde".
    const Case cases[] = {
        {4, -1, "abc"},
        {6, -1, "abcde"},
        {7, 6, "abcdef"},
        {64, 6, "abcdef"},
        {1, -1, ""},
    };
    for (const Case& c : cases)
    {
        ExactBuffer buffer(c.m_Size);
        EXPECT_EQ(c.m_Result, qeFormatString(buffer.m_Data, buffer.m_Size, "%s", "abcdef")) << c.m_Size;
        EXPECT_STREQ(c.m_Text, buffer.m_Data);
    }

    char out[32];
    EXPECT_EQ(8, qeFormatString(out, sizeof(out), "%d-%s-%c", 42, "abc", 'z'));
    EXPECT_STREQ("42-abc-z", out);

    // With size 0 there is no room even for a terminator, so the call must fail without touching
    // the buffer.
    ExactBuffer untouched(0);
    EXPECT_EQ(-1, qeFormatString(untouched.m_Data, 0, "%s", "x"));
    EXPECT_EQ('#', untouched.m_Data[0]);
    EXPECT_EQ(-1, qeFormatString(0, 16, "%s", "x"));
    const char* no_format = 0;
    // Refilled so that the empty string below proves a null format still writes a terminator.
    memset(out, '#', sizeof(out));
    EXPECT_EQ(-1, qeFormatString(out, sizeof(out), no_format, "x"));
    EXPECT_STREQ("", out);
}

// Both functions return the length the whole result would have had, so a result of at least the
// size means the text was cut. Appending "def" to "abc" in 5 bytes returns 6 and leaves "abcd".
TEST(Strings, CopyAndAppendStayWithinSize)
{
    struct Case
    {
        const char* m_Dst;     // initial text; null: no terminator within size
        const char* m_Src;
        size_t      m_Size;
        bool        m_Append;
        size_t      m_Result;
        const char* m_Text;    // null: nothing written
    };
    // In the last two rows the destination has no terminator within the size. Append then counts
    // the whole size as the old length and writes nothing: 4 + 3 = 7, and 0 + 3 = 3.
    const Case cases[] = {
        {"", "hello", 3, false, 5, "he"},
        {"", "hello", 5, false, 5, "hell"},
        {"", "hello", 6, false, 5, "hello"},
        {"", "hello", 1, false, 5, ""},
        {"", "hello", 0, false, 5, 0},
        {"abc", "def", 5, true, 6, "abcd"},
        {"abc", "def", 7, true, 6, "abcdef"},
        {"abc", "def", 4, true, 6, "abc"},
        {"", "def", 4, true, 3, "def"},
        {0, "def", 4, true, 7, 0},
        {0, "def", 0, true, 3, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.m_Append ? "append " : "copy ") << c.m_Src << " size " << c.m_Size);
        ExactBuffer buffer(c.m_Size);
        // Built with an explicit length because the '#' fill has no terminator.
        std::string before(buffer.m_Data, c.m_Size);
        if (c.m_Dst)
        {
            // Copies the terminator too, so initial text must fit its row's size; the spare byte
            // of ExactBuffer takes it in the size 0 row.
            memcpy(buffer.m_Data, c.m_Dst, strlen(c.m_Dst) + 1);
            before.assign(buffer.m_Data, c.m_Size);
        }
        size_t result = c.m_Append ? qeStrAppend(buffer.m_Data, c.m_Src, c.m_Size)
                                   : qeStrCopy(buffer.m_Data, c.m_Src, c.m_Size);
        EXPECT_EQ(c.m_Result, result);
        if (c.m_Text)
            EXPECT_STREQ(c.m_Text, buffer.m_Data);
        else
            EXPECT_EQ(before, std::string(buffer.m_Data, c.m_Size));
    }
}

// The result is the trimmed length before any cut: "x y" counts 3 even when size 2 leaves only
// "x". Space inside the text is kept. The size comes before the source here, unlike in qeStrCopy.
TEST(Strings, CopyTrimmed)
{
    struct Case
    {
        const char* m_Src;
        size_t      m_Size;
        size_t      m_Result;
        const char* m_Text;
    };
    const Case cases[] = {
        {"  x y \t\n", 16, 3, "x y"},
        {"  x y \t\n", 2, 3, "x"},
        {"  x y \t\n", 1, 3, ""},
        {"xy", 3, 2, "xy"},
        {" \t\r\n\v\f ", 8, 0, ""},
        {"", 8, 0, ""},
    };
    for (const Case& c : cases)
    {
        ExactBuffer buffer(c.m_Size);
        EXPECT_EQ(c.m_Result, qeStrCopyTrimmed(buffer.m_Data, c.m_Size, c.m_Src)) << c.m_Src;
        EXPECT_STREQ(c.m_Text, buffer.m_Data);
    }
    char untouched = '#';
    EXPECT_EQ(3u, qeStrCopyTrimmed(&untouched, 0, " abc "));
    EXPECT_EQ('#', untouched);
}

TEST(Strings, TokenizeSkipsEmptyTokens)
{
    struct Case
    {
        const char* m_Text;
        const char* m_Delim;
        std::vector<std::string> m_Tokens;
    };
    const Case cases[] = {
        {",,a,,b,", ",", {"a", "b"}},
        {"a", ",", {"a"}},
        {",,,", ",", {}},
        {"", ",", {}},
        {" key =\tvalue ", " =\t", {"key", "value"}},
        {"a,b", "", {"a,b"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Text);
        // The tokenizer takes a non-const pointer, so it works on a writable copy, terminator
        // included, and not on the table's literal.
        std::vector<char> text(c.m_Text, c.m_Text + strlen(c.m_Text) + 1);
        std::vector<std::string> tokens;
        // Starts as a non-null dummy: a call that passes text must ignore the old position. Later
        // calls pass null and go on from the position the last one stored.
        char* position = (char*)"not reset";
        for (char* token = qeStrTokenize(text.data(), c.m_Delim, &position); token;
             token = qeStrTokenize(0, c.m_Delim, &position))
            tokens.push_back(token);
        EXPECT_EQ(c.m_Tokens, tokens);
        EXPECT_EQ(nullptr, position);
        EXPECT_EQ(nullptr, qeStrTokenize(0, c.m_Delim, &position)); // stays at the end
    }
}

TEST(Strings, CaseCompareIsAsciiOnly)
{
    struct Case
    {
        const char* m_A;
        const char* m_B;
        // Only the sign is expected; the size of the returned number is left open.
        int         m_Sign;
    };
    const Case cases[] = {
        {"abc", "ABC", 0},
        {"Unknown Error", "unknown error", 0},
        {"", "", 0},
        {"abc", "abd", -1},
        {"b", "A", 1},
        {"", "a", -1},
        {"abc", "ab", 1},
        {"[", "a", -1},        // '[' sorts below 'a' once letters are lowered
        {"\xC3\x89", "\xC3\xA9", -1}, // bytes outside ASCII are not folded
    };
    for (const Case& c : cases)
    {
        int32_t result = qeStrCaseCompare(c.m_A, c.m_B);
        // Reduces any result to -1, 0 or 1: for 32 it is 1 - 0 = 1.
        EXPECT_EQ(c.m_Sign, (result > 0) - (result < 0)) << c.m_A << " vs " << c.m_B;
    }
}

TEST(Strings, ErrorTextsKeepErrno)
{
    struct Case
    {
        int         m_Error;
        size_t      m_Size;
        const char* m_Text;
    };
    // The size includes the terminator, so 5 bytes hold "No s". Numbers without a text of their
    // own, negative ones too, are printed in the message.
    const Case cases[] = {
        {ENOENT, 256, "No such file or directory"},
        {EACCES, 256, "Permission denied"},
        {ENOENT, 5, "No s"},
        {ENOENT, 1, ""},
        {123456, 256, "Unknown error 123456"},
        {-1, 256, "Unknown error -1"},
        {123456, 8, "Unknown"},
    };
    for (const Case& c : cases)
    {
        ExactBuffer buffer(c.m_Size);
        // An arbitrary value that the call must leave in place, even when looking up an unknown
        // number. It is checked right after the call, before anything else can change errno.
        errno = 4711;
        qeStrError(buffer.m_Data, c.m_Size, c.m_Error);
        EXPECT_EQ(4711, errno);
        EXPECT_STREQ(c.m_Text, buffer.m_Data) << c.m_Error;
    }
    char untouched = '#';
    qeStrError(&untouched, 0, ENOENT);
    EXPECT_EQ('#', untouched);
    // A null buffer with a non-zero size must simply return; a crash would be the failure.
    qeStrError(0, 16, ENOENT);
}

TEST(StringsDeathTest, TokenizeNeedsDelimitersAndPosition)
{
    char text[] = "a b";
    char* position = 0;
    // The expected text is the asserted expression itself, so renaming a parameter of
    // qeStrTokenize means changing it here.
    QE_EXPECT_ASSERT(qeStrTokenize(text, 0, &position), "delim != NULL");
    QE_EXPECT_ASSERT(qeStrTokenize(text, " ", 0), "lasts != NULL");
}

TEST(StringsPPrint, IndentsNestedLines)
{
    char buffer[128];
    qePPrint::Printer printer;
    printer.Init(buffer, sizeof(buffer));
    EXPECT_STREQ("", buffer);
    printer.Print("{\n");
    printer.Indent(2);
    printer.Print("x = %d\n", 1);
    printer.Print("t = {");       // no newline: the next print continues the line
    printer.Print("}\n");
    printer.Indent(-2);
    printer.Print("}\n");
    EXPECT_STREQ("{\n  x = 1\n  t = {}\n}\n", buffer);
    // The cursor is the index of the terminator, so it equals the text length.
    EXPECT_EQ((int32_t)strlen(buffer), printer.m_Cursor);

    // Only a newline in the format starts a line; one in an argument does not.
    printer.Init(buffer, sizeof(buffer));
    // SetIndent gives an absolute value, while Indent adds to the current one.
    printer.SetIndent(3);
    printer.Print("%s", "a\n");
    printer.Print("b");
    EXPECT_STREQ("   a\nb", buffer);

    // 3 - 10 would be -7; the indentation stops at 0.
    printer.Indent(-10);
    EXPECT_EQ(0, printer.m_Indent);
}

TEST(StringsPPrint, CutsAtTheEndOfTheBuffer)
{
    // Eight bytes hold seven characters and the terminator. "{\n" and four spaces take six, so
    // only the 'a' of the next text fits and the cursor stays at 7.
    ExactBuffer buffer(8);
    qePPrint::Printer printer;
    printer.Init(buffer.m_Data, 8);
    printer.Print("{\n");
    printer.Indent(4);
    printer.Print("abcdefgh\n");   // 6 used, one character fits
    EXPECT_STREQ("{\n    a", buffer.m_Data);
    EXPECT_EQ(7, printer.m_Cursor);
    printer.Print("more\n");       // full: no indentation, no text
    printer.Indent(100);
    printer.Print("x");
    EXPECT_STREQ("{\n    a", buffer.m_Data);
    EXPECT_EQ(7, printer.m_Cursor);

    // One byte has room for the terminator alone, so neither indentation nor text may move the
    // cursor.
    ExactBuffer tiny(1);
    printer.Init(tiny.m_Data, 1);
    printer.SetIndent(5);
    printer.Print("abc\n");
    EXPECT_STREQ("", tiny.m_Data);
    EXPECT_EQ(0, printer.m_Cursor);
}

TEST(StringsPPrintDeathTest, InitNeedsRoom)
{
    char buffer[1];
    qePPrint::Printer printer;
    // Init leaves an empty string in the buffer, which takes at least one byte.
    QE_EXPECT_ASSERT(printer.Init(buffer, 0), "buf_size > 0");
}
