#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qesdk/font/markup.h>

using namespace qeFont;

namespace
{
    // The text in a heap block of exactly its length (no NUL behind it), so
    // that the sanitizer catches any read past the end.
    struct ExactText
    {
        char*    m_Bytes;
        uint32_t m_Length;
        explicit ExactText(const std::string& text) : m_Length((uint32_t)text.size())
        {
            m_Bytes = (char*)malloc(text.size() ? text.size() : 1);
            memcpy(m_Bytes, text.data(), text.size());
        }
        ~ExactText() { free(m_Bytes); }
    };

    std::string DescribeCodePoint(uint32_t c)
    {
        char buffer[16];
        if (c > 32 && c < 127)
            snprintf(buffer, sizeof(buffer), "%c", (char)c);
        else
            snprintf(buffer, sizeof(buffer), "U+%04X", c);
        return buffer;
    }

    // "cp=[a b] el=[root color@1+1] runs=[0+1:0 1+1:1]"
    std::string Describe(const MarkupDocument* doc)
    {
        std::string out = "cp=[";
        for (uint32_t i = 0; i < GetMarkupCodePointCount(doc); ++i)
            out += (i ? " " : "") + DescribeCodePoint(GetMarkupCodePoints(doc)[i]);
        out += "] el=[";
        for (uint32_t i = 0; i < GetMarkupElementCount(doc); ++i)
        {
            const MarkupElement& e = GetMarkupElements(doc)[i];
            if (i == 0)
            {
                out += "root";
                continue;
            }
            out += " " + std::string(GetMarkupTagName((MarkupTagKind)e.m_Kind)) + "@" + std::to_string(e.m_FirstCodePoint) +
                   "+" + std::to_string(e.m_CodePointCount);
        }
        out += "] runs=[";
        for (uint32_t i = 0; i < GetMarkupRunCount(doc); ++i)
        {
            const MarkupRun& r = GetMarkupRuns(doc)[i];
            out += (i ? " " : "") + std::to_string(r.m_FirstCodePoint) + "+" + std::to_string(r.m_CodePointCount) + ":" +
                   std::to_string(r.m_Element);
        }
        return out + "]";
    }

    // "ok <document>" or "<result> <code> @<position>"
    std::string ParseAndDescribe(const std::string& text, bool tag_list)
    {
        ExactText exact(text);
        MarkupDocument* doc = (MarkupDocument*)1;
        MarkupError error = {77, 77};
        MarkupResult result = tag_list ? ParseMarkupTagList(exact.m_Bytes, exact.m_Length, &doc, &error)
                                       : ParseTextMarkup(exact.m_Bytes, exact.m_Length, &doc, &error);
        if (result != MARKUP_RESULT_OK)
        {
            EXPECT_EQ(nullptr, doc) << text;
            return std::string(GetMarkupResultText(result)) + " " + GetMarkupErrorText(error.m_Code) + " @" +
                   std::to_string(error.m_Position);
        }
        EXPECT_EQ(0u, error.m_Code);
        EXPECT_EQ(text.size(), GetMarkupTextLength(doc));
        EXPECT_EQ(0, memcmp(GetMarkupText(doc), text.data(), text.size()));
        EXPECT_EQ(0, GetMarkupText(doc)[text.size()]);
        std::string out = "ok " + Describe(doc);
        DeleteMarkupDocument(doc);
        return out;
    }

    struct MarkupCase
    {
        const char* m_Text;
        bool        m_TagList;
        const char* m_Expected;
    };
}

TEST(Markup, Table)
{
    static const MarkupCase CASES[] = {
        // Documents
        {"", false, "ok cp=[] el=[root] runs=[]"},
        {"", true, "ok cp=[U+FFFD] el=[root] runs=[0+1:0]"},
        {"a<color=red>b</color>c", false, "ok cp=[a b c] el=[root color@1+1] runs=[0+1:0 1+1:1 2+1:0]"},
        {"<color value=red>x</color>", false, "ok cp=[x] el=[root color@0+1] runs=[0+1:1]"},
        {"<link foo=bar>x</link>", false, "ok cp=[x] el=[root link@0+1] runs=[0+1:1]"},
        {"<size =2>x</size>", false, "ok cp=[x] el=[root size@0+1] runs=[0+1:1]"},
        {"<sprite id=a/>", false, "ok cp=[U+FFFC] el=[root sprite@0+1] runs=[0+1:0]"},
        {"a<ul><sprite id=a></sprite></ul>", false, "ok cp=[a U+FFFC] el=[root ul@1+1 sprite@1+1] runs=[0+1:0 1+1:1]"},
        {"<sprite>ab</sprite>", false, "ok cp=[a b] el=[root sprite@0+2] runs=[0+2:1]"},
        {"<wave fit=span hz=2><shake>a</shake>b</wave>", false, "ok cp=[a b] el=[root wave@0+2 shake@0+1] runs=[0+1:2 1+1:1]"},
        {"<link a=\"x y>'\" b='\"'>q</link >", false, "ok cp=[q] el=[root link@0+1] runs=[0+1:1]"},
        {"<link a=b/c>q</link>", false, "ok cp=[q] el=[root link@0+1] runs=[0+1:1]"},
        // Characters and entities
        {"& b", false, "ok cp=[& U+0020 b] el=[root] runs=[0+3:0]"},
        {"&lt;&gt;&amp;&apos;&quot;&am", false, "ok cp=[< > & ' \" & a m] el=[root] runs=[0+8:0]"},
        {"&#65;", false, "ok cp=[& # 6 5 ;] el=[root] runs=[0+5:0]"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", false, "ok cp=[U+00E9 U+20AC U+1F600] el=[root] runs=[0+3:0]"},
        // Tag lists
        {"<color=#fff> <size=2>\n", true, "ok cp=[U+FFFD] el=[root color@0+1 size@0+1] runs=[0+1:2]"},
        {"a", true, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_UNEXPECTED_CHARACTER @0"},
        {"<color=#fff></color>", true, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_UNMATCHED_CLOSING_TAG @12"},
        {"<sprite/>", true, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_UNEXPECTED_CHARACTER @0"},
        // Tag errors
        {"<outline=1>x</outline>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_ATTRIBUTE_NOT_ALLOWED @8"},
        {"<link=1>x</link>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_ATTRIBUTE_NOT_ALLOWED @5"},
        {"<color size=1>x</color>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_ATTRIBUTE_NOT_ALLOWED @7"},
        {"<outline size =2>x</outline>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_INVALID_ATTRIBUTE @13"},
        {"<color=#fff>a", false, "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_UNCLOSED_TAG @0"},
        {"a</color>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_UNMATCHED_CLOSING_TAG @1"},
        {"<color=#fff>a</size>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_MISMATCHED_CLOSING_TAG @13"},
        {"<Color=#fff>a</Color>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_UNKNOWN_TAG @1"},
        {"<b>a</b>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_UNKNOWN_TAG @1"},
        {"<wave direction=up>x</wave>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_INVALID_KEYWORD @16"},
        {"<ul pattern=\"wavy\">x</ul>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_INVALID_KEYWORD @13"},
        {"<", false, "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_UNEXPECTED_END @0"},
        {"a</", false, "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_UNEXPECTED_END @1"},
        {"< color>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_UNEXPECTED_CHARACTER @0"},
        {"<color", false, "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_UNEXPECTED_END @0"},
        {"<color=#fff", false, "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_UNEXPECTED_END @0"},
        {"<color=", false, "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_UNEXPECTED_END @7"},
        {"<color=\"red>x</color>", false, "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_UNEXPECTED_END @7"},
        {"<link a", false, "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_UNEXPECTED_END @7"},
        {"<link a/>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_INVALID_ATTRIBUTE @7"},
        {"<link a=b /", false, "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_UNEXPECTED_END @10"},
        {"<link a=b /x>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_UNEXPECTED_CHARACTER @10"},
        {"<link a=>x</link>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_INVALID_ATTRIBUTE @8"},
        {"<link a=b\"c>x</link>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_INVALID_ATTRIBUTE @9"},
        {"<link -a=b>x</link>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_INVALID_ATTRIBUTE @6"},
        {"<color=#fff =#000>x</color>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_INVALID_ATTRIBUTE @12"},
        {"<color=#fff>x</color y>", false, "MARKUP_RESULT_SYNTAX_ERROR MARKUP_ERROR_UNEXPECTED_CHARACTER @21"},
        {"<color=#fff>x</color", false, "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_UNEXPECTED_END @13"},
        // Encoding
        {"\x80", false, "MARKUP_RESULT_INVALID_INPUT MARKUP_ERROR_INVALID_ENCODING @0"},
        {"a\xE2\x82", false, "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_INVALID_ENCODING @1"},
        {"\xC0\x80", false, "MARKUP_RESULT_INVALID_INPUT MARKUP_ERROR_INVALID_ENCODING @0"},       // overlong
        {"ab\xED\xA0\x80", false, "MARKUP_RESULT_INVALID_INPUT MARKUP_ERROR_INVALID_ENCODING @2"}, // surrogate
        {"\xF4\x90\x80\x80", false, "MARKUP_RESULT_INVALID_INPUT MARKUP_ERROR_INVALID_ENCODING @0"}, // past U+10FFFF
        {"\xE2\x28\xA1", false, "MARKUP_RESULT_INVALID_INPUT MARKUP_ERROR_INVALID_ENCODING @0"},  // bad continuation
        {"\xF8\x88\x80\x80\x80", false, "MARKUP_RESULT_INVALID_INPUT MARKUP_ERROR_INVALID_ENCODING @0"},
    };
    for (const MarkupCase& c : CASES)
        EXPECT_EQ(c.m_Expected, ParseAndDescribe(c.m_Text, c.m_TagList)) << "text: " << c.m_Text << (c.m_TagList ? " (tag list)" : "");
}

TEST(Markup, AttributesAndKeywords)
{
    const char* text = "<color=red>b</color><ul pattern='dashed'>x</ul><link id=\"shop\" q=1>y</link>";
    MarkupDocument* doc = 0;
    ASSERT_EQ(MARKUP_RESULT_OK, ParseTextMarkup(text, (uint32_t)strlen(text), &doc, 0));
    ASSERT_EQ(4u, GetMarkupAttributeCount(doc));
    const MarkupAttribute* a = GetMarkupAttributes(doc);
    const MarkupElement* e = GetMarkupElements(doc);

    EXPECT_EQ(MARKUP_ATTR_TAG_VALUE, a[0].m_Kind);
    EXPECT_EQ(6u, a[0].m_Name.m_Offset);   // the '='
    EXPECT_EQ(0u, a[0].m_Name.m_Length);
    EXPECT_EQ(7u, a[0].m_Value.m_Offset);
    EXPECT_EQ(3u, a[0].m_Value.m_Length);
    EXPECT_EQ(1u, e[1].m_Name.m_Offset);
    EXPECT_EQ(5u, e[1].m_Name.m_Length);
    EXPECT_EQ(0u, e[1].m_Parent);
    EXPECT_EQ(0xFFFF, e[0].m_Parent);

    EXPECT_EQ(MARKUP_ATTR_PATTERN, a[1].m_Kind);
    EXPECT_EQ(MARKUP_KEYWORD_DASHED, a[1].m_Keyword);
    EXPECT_EQ(std::string("dashed"), std::string(GetMarkupText(doc) + a[1].m_Value.m_Offset, a[1].m_Value.m_Length));

    EXPECT_EQ(2u, e[3].m_FirstAttribute);
    EXPECT_EQ(2u, e[3].m_AttributeCount);
    EXPECT_EQ(MARKUP_ATTR_ID, a[2].m_Kind);
    EXPECT_EQ(std::string("shop"), std::string(GetMarkupText(doc) + a[2].m_Value.m_Offset, a[2].m_Value.m_Length));
    EXPECT_EQ(MARKUP_ATTR_UNKNOWN, a[3].m_Kind);
    EXPECT_EQ(MARKUP_KEYWORD_NONE, a[3].m_Keyword);
    DeleteMarkupDocument(doc);
    DeleteMarkupDocument(nullptr);
}

// Every known word is recognised exactly, and every enumerator has its text.
TEST(Markup, Words)
{
    for (uint32_t kind = MARKUP_TAG_COLOR; kind < MARKUP_TAG_COUNT; ++kind)
    {
        std::string name = GetMarkupTagName((MarkupTagKind)kind);
        std::string attribute = kind == MARKUP_TAG_COLOR || kind == MARKUP_TAG_SIZE ? "=1" : "";
        std::string text = "<" + name + attribute + ">x</" + name + ">";
        MarkupDocument* doc = 0;
        ASSERT_EQ(MARKUP_RESULT_OK, ParseTextMarkup(text.c_str(), (uint32_t)text.size(), &doc, 0)) << text;
        EXPECT_EQ(kind, GetMarkupElements(doc)[1].m_Kind);
        DeleteMarkupDocument(doc);
    }
    for (uint32_t kind = MARKUP_ATTR_AMPLITUDE; kind < MARKUP_ATTR_COUNT; ++kind)
    {
        const char* value = kind == MARKUP_ATTR_DIRECTION ? "forward" : kind == MARKUP_ATTR_FIT ? "glyph" : "1";
        std::string text = std::string("<link ") + GetMarkupAttributeName((MarkupAttributeKind)kind) + "=" + value + "/>";
        MarkupDocument* doc = 0;
        ASSERT_EQ(MARKUP_RESULT_OK, ParseTextMarkup(text.c_str(), (uint32_t)text.size(), &doc, 0)) << text;
        EXPECT_EQ(kind, GetMarkupAttributes(doc)[0].m_Kind) << text;
        DeleteMarkupDocument(doc);
    }
    for (uint32_t keyword = MARKUP_KEYWORD_DASHED; keyword < MARKUP_KEYWORD_COUNT; ++keyword)
        EXPECT_STRNE("", GetMarkupKeywordName((MarkupKeyword)keyword));
    for (uint32_t result = 0; result <= MARKUP_RESULT_LIMIT_EXCEEDED; ++result)
        EXPECT_EQ(nullptr, strstr(GetMarkupResultText((MarkupResult)result), "unknown"));
    static const uint32_t CODES[] = {0, 1, 3, 4, 5, 7, 8, 9, 10, 12, 13, 14};
    for (uint32_t code : CODES)
        EXPECT_EQ(nullptr, strstr(GetMarkupErrorText(code), "unknown")) << code;
    EXPECT_STREQ("MARKUP_ERROR_<unknown>", GetMarkupErrorText(2));
}

TEST(Markup, BadArguments)
{
    MarkupDocument* doc = (MarkupDocument*)1;
    MarkupError error = {5, 5};
    EXPECT_EQ(MARKUP_RESULT_INVALID_INPUT, ParseTextMarkup(nullptr, 3, &doc, &error));
    EXPECT_EQ(nullptr, doc);
    EXPECT_EQ(MARKUP_ERROR_INVALID_ENCODING, error.m_Code);
    EXPECT_EQ(0u, error.m_Position);
    EXPECT_EQ(MARKUP_RESULT_INVALID_INPUT, ParseMarkupTagList("<ul>", 4, nullptr, nullptr));
    ASSERT_EQ(MARKUP_RESULT_OK, ParseTextMarkup(nullptr, 0, &doc, nullptr));
    EXPECT_EQ(1u, GetMarkupElementCount(doc));
    DeleteMarkupDocument(doc);
}

// The 16-bit counts and lengths are checked, never truncated.
TEST(Markup, Limits)
{
    struct LimitCase
    {
        const char* m_Name;
        std::string m_Text;
        std::string m_Expected;
    };
    std::string nested_ok, nested_over;
    for (int i = 0; i < 65534; ++i)
        nested_ok += "<ul>";
    nested_ok += "x";
    for (int i = 0; i < 65534; ++i)
        nested_ok += "</ul>";
    for (int i = 0; i < 65535; ++i)
        nested_over += "<ul>";
    std::string sprites;
    for (int i = 0; i < 65535; ++i)
        sprites += "<sprite/>";
    std::string attributes = "<link";
    for (int i = 0; i < 65536; ++i)
        attributes += " a=1";
    attributes += ">x</link>";
    std::string attribute_ok = "<link";
    for (int i = 0; i < 65535; ++i)
        attribute_ok += " a=1";
    attribute_ok += ">x</link>";
    std::string long_name(65536, 'a');
    std::string long_value(65536, 'v');
    std::string max_value(65535, 'v');

    const LimitCase CASES[] = {
        {"65535 elements", nested_ok, "ok"},
        {"65536 elements", nested_over + "x", "MARKUP_RESULT_LIMIT_EXCEEDED MARKUP_ERROR_LIMIT @" + std::to_string(65534 * 4 + 1)},
        {"65535 self-closed", sprites, "MARKUP_RESULT_LIMIT_EXCEEDED MARKUP_ERROR_LIMIT @" + std::to_string(65534 * 9 + 1)},
        {"65535 attributes", attribute_ok, "ok"},
        {"65536 attributes", attributes, "MARKUP_RESULT_LIMIT_EXCEEDED MARKUP_ERROR_LIMIT @" + std::to_string(5 + 65535 * 4 + 1)},
        {"long tag name", "<" + long_name + ">", "MARKUP_RESULT_LIMIT_EXCEEDED MARKUP_ERROR_LIMIT @1"},
        {"long attribute name", "<link " + long_name + "=1/>", "MARKUP_RESULT_LIMIT_EXCEEDED MARKUP_ERROR_LIMIT @6"},
        {"long value", "<link a=" + long_value + "/>", "MARKUP_RESULT_LIMIT_EXCEEDED MARKUP_ERROR_LIMIT @8"},
        {"long quoted value", "<link a='" + long_value + "'/>", "MARKUP_RESULT_LIMIT_EXCEEDED MARKUP_ERROR_LIMIT @9"},
        {"longest value", "<link a='" + max_value + "'/>", "ok"},
        {"unclosed deep", nested_over.substr(0, 4000), "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_UNCLOSED_TAG @3996"},
    };
    for (const LimitCase& c : CASES)
    {
        std::string got = ParseAndDescribe(c.m_Text, false);
        if (c.m_Expected == "ok")
            EXPECT_EQ(0u, got.find("ok ")) << c.m_Name;
        else
            EXPECT_EQ(c.m_Expected, got) << c.m_Name;
    }
}

TEST(Markup, Filter)
{
    struct FilterCase
    {
        const char*           m_Text;
        std::vector<uint32_t> m_Set;
        uint32_t              m_Capacity;   // 0: the length plus 16
        const char*           m_Expected;   // output, or "<result> <code> @<position>"
    };
    const FilterCase CASES[] = {
        {"<color=red>a&b</color>", {'a', '&'}, 0, "<color=red>a&amp;</color>"},
        {"&lt;x&amp;", {'<', '&'}, 0, "&lt;&amp;"},
        {"&lt;x", {}, 0, ""},
        {"<sprite id=s/>ab", {'b'}, 0, "<sprite id=s/>b"},
        {"h\xC3\xA9llo", {0xE9, 'l'}, 0, "\xC3\xA9ll"},
        {"", {}, 0, ""},
        {"a&b", {'&'}, 3, "MARKUP_RESULT_LIMIT_EXCEEDED MARKUP_ERROR_LIMIT @3"},   // "&amp;" does not fit
        {"abc", {'a'}, 2, "MARKUP_RESULT_LIMIT_EXCEEDED MARKUP_ERROR_LIMIT @2"},    // capacity below the length
        {"<color=red>a", {'a'}, 0, "MARKUP_RESULT_INCOMPLETE MARKUP_ERROR_UNCLOSED_TAG @0"},
        {"\x80", {'a'}, 0, "MARKUP_RESULT_INVALID_INPUT MARKUP_ERROR_INVALID_ENCODING @0"},
    };
    for (const FilterCase& c : CASES)
    {
        ExactText text(c.m_Text);
        uint32_t capacity = c.m_Capacity ? c.m_Capacity : text.m_Length + 16;
        std::vector<char> output(capacity);
        uint32_t written = 99;
        MarkupError error;
        MarkupResult result = FilterMarkupCodePoints(text.m_Bytes, text.m_Length, c.m_Set.data(), (uint32_t)c.m_Set.size(),
                                                     output.data(), capacity, &written, &error);
        std::string got = result == MARKUP_RESULT_OK
                        ? std::string(output.data(), written)
                        : std::string(GetMarkupResultText(result)) + " " + GetMarkupErrorText(error.m_Code) + " @" +
                          std::to_string(error.m_Position);
        EXPECT_EQ(c.m_Expected, got) << c.m_Text;
        if (result != MARKUP_RESULT_OK)
        {
            EXPECT_EQ(0u, written);
        }
    }

    uint32_t set[] = {'a'};
    char output[8];
    MarkupError error;
    EXPECT_EQ(MARKUP_RESULT_LIMIT_EXCEEDED, FilterMarkupCodePoints("a", 1, set, 1, output, 8, nullptr, &error));
    EXPECT_EQ(8u, error.m_Position);
    uint32_t written;
    EXPECT_EQ(MARKUP_RESULT_LIMIT_EXCEEDED, FilterMarkupCodePoints("a", 1, nullptr, 1, output, 8, &written, &error));
    EXPECT_EQ(MARKUP_RESULT_LIMIT_EXCEEDED, FilterMarkupCodePoints("a", 1, set, 1, nullptr, 8, &written, nullptr));
}
