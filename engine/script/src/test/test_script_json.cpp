/*
 * Tests the JSON codec at three depths: number formatting and parsing as plain functions,
 * json.encode and json.decode called from Lua chunks, and the native DecodeJson and EncodeJson
 * working on a Lua stack. The number tests need no Lua state and take snprintf and strtod as the
 * reference. The Lua tests share a fixture that installs the modules and reduces a chunk's result,
 * or the error it raises, to a string, which tables of cases then compare exactly. The native
 * tests also check what Lua code cannot see: stack height, logged lines, buffer ownership and
 * reads at the end of an allocation.
 */
#include "test_script.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <qesdk/script/script_json.h>
#include <qesdk/script/script_vmath.h>
#include "script/luacjson/fpconv.h"
#include "script/luacjson/lua_cjson.h"

using namespace qeScriptTest;

namespace
{
    // ---------------------------------------------------------------------
    // Number text

    std::string Printf14(double value)
    {
        // The longest finite result has a sign, 14 digits, a point and an exponent such as e-308,
        // which is 21 characters and the terminator, so 64 bytes never cut it short.
        char buffer[64];
        snprintf(buffer, sizeof(buffer), "%.14g", value);
        return buffer;
    }

    // The default precision of 14 is the one Printf14 uses, so the two results can be compared
    // directly. Other precisions need their own printf reference.
    std::string Format(double value, int precision = 14)
    {
        char buffer[qeJsonCodec::FPCONV_G_FMT_BUFSIZE];
        int length = qeJsonCodec::FormatNumber(buffer, value, precision);
        // Checks two things at once: the text is terminated, and the returned length does not
        // count the terminator.
        EXPECT_EQ(strlen(buffer), (size_t)length);
        return std::string(buffer, (size_t)length);
    }

    TEST(ScriptJsonNumbers, WritingMatchesPrintfG)
    {
        // The list gathers signs of zero, the ends of the double range, subnormals and values
        // around the switch to exponent form. For example 99999999999999.0 still prints as 14
        // plain digits, while 99999999999999.5 rounds up to a fifteenth digit and becomes 1e+14.
        // The pair 12345678901234.5 and 12345678901235.5 are exact ties that go to the even
        // neighbour, ending in 4 and 6.
        const double values[] = {
            0.0, -0.0, 1.0, -1.0, 0.1, 100, 1.0 / 3.0, 9007199254740992.0, 1e20, 1e-7, 1e14, 99999999999999.0,
            123456789012345.0, 12345678901234.5, 12345678901235.5, 0.5, 1e-5, 1e-4, 9.99999999999995e-5,
            99999999999999.5, 999999999999994.0, 1.7976931348623157e308, 4.9e-324, 2.2250738585072014e-308,
            3.14159265358979, -2.5e-300, 1e21, 1e22, 1e23, 0.30000000000000004, 5e-324, 1e100};
        for (double value : values)
            EXPECT_EQ(Printf14(value), Format(value)) << Printf14(value);

        // Random bit patterns, random short decimals and numbers near the
        // rounding midpoints of 14 digits.
        std::mt19937_64 random(42);
        // The remainder of i selects one of four generators in turn, so each kind of number gets
        // 50000 rounds. The seed is fixed, which lets a failure be repeated with the same build.
        for (int i = 0; i < 200000; ++i)
        {
            double value;
            switch (i % 4)
            {
            case 0:
            {
                // Raw bits spread the values over all exponents, very large and subnormal ones
                // included, which scaled decimals would hardly reach. memcpy moves the bits
                // without breaking the aliasing rules.
                uint64_t bits = random();
                memcpy(&value, &bits, sizeof(value));
                // About one pattern in 2048 has the exponent of infinity or NaN. The continue
                // belongs to the for loop, not to the switch, so such a round ends without a
                // comparison.
                if (!isfinite(value))
                    continue;
                break;
            }
            case 1:
                // The subtraction is done in unsigned arithmetic and wraps for small remainders;
                // the cast to int64_t brings the negative value back. A remainder of 0 thus gives
                // -1000000000. Dividing by 10^0 to 10^11 yields short decimals of either sign.
                value = (double)(int64_t)(random() % 2000000001 - 1000000000) / pow(10.0, (double)(random() % 12));
                break;
            case 2:
                // An integer below 10^14 has at most 14 digits, so the added 0.5 lies just where a
                // 14-digit rounding has to decide. The power of ten, from -30 to 9, moves that
                // midpoint to other magnitudes, where the product is mostly a little above or
                // below the tie.
                value = ((double)(random() % 100000000000000ull) + 0.5) * pow(10.0, (double)((int)(random() % 40) - 30));
                break;
            default:
                // The upper 53 bits times 2^-53 give a fraction from 0 up to but not including 1
                // with full precision. It is then scaled by 10^-30 to 10^29.
                value = (double)(random() >> 11) * 0x1p-53 * pow(10.0, (double)((int)(random() % 60) - 30));
                break;
            }
            // An ASSERT ends the test at the first mismatch; with EXPECT a systematic difference
            // could print a message for each of the many rounds.
            ASSERT_EQ(Printf14(value), Format(value)) << Printf14(value);
        }

        // Two thirds has to be rounded at each length: precision 1 gives 0.7 and precision 2 gives
        // 0.67. At 16 digits the result ends in 6, because the nearest double lies slightly below
        // two thirds.
        for (int precision = 1; precision <= 16; ++precision)
        {
            char expected[64];
            snprintf(expected, sizeof(expected), "%.*g", precision, 2.0 / 3.0);
            EXPECT_EQ(expected, Format(2.0 / 3.0, precision));
        }
    }

    TEST(ScriptJsonNumbers, ParsingMatchesStrtodWithinTheGivenBytes)
    {
        // The parser has to take what strtod takes, not just JSON numbers: hexadecimal, a leading
        // plus, infinities and NaN with a payload are in the list. Other texts end in the middle
        // of a number, where only the valid start counts: "1e+" consumes 1 byte, "1.5.3" consumes
        // 3 and "x" consumes none.
        const char* texts[] = {
            "0", "-0", "12", "012", "1.5", "-1.25e3", "1e-7", "1E+2", "0.1", "3.14159265358979", "9007199254740993",
            "123456789012345678901234567890", "1e400", "1e-400", "0x10", "-0x1p3", "+1", "inf", "-Infinity", "nan",
            "NaN(123)", "1.", ".5", "1e", "1e+", "-", "+", "x", "1x", "1.5.3", "0.000000000000000000000000001",
            "4.9e-324", "2.2250738585072011e-308", "1.7976931348623157e308", "00012", "1e00000000000000000001"};
        for (const char* text : texts)
        {
            char* stop;
            // strtod sets stop to the start of the text when it finds no number, so the expected
            // length is then 0, the same count ParseNumber has to return for a failure.
            double expected = strtod(text, &stop);
            size_t expected_length = (size_t)(stop - text);

            // Flush against the end of its allocation: reading past it is caught.
            size_t length = strlen(text);
            // The copy has no terminator, so ParseNumber can rely only on the end pointer. Each
            // text in the list has at least one byte, which keeps the allocation from being empty.
            char* exact = (char*)malloc(length);
            memcpy(exact, text, length);
            // No text in the list has this value, so a parser that reports consumed bytes without
            // storing a number is noticed.
            double value = -12345.0;
            size_t consumed = qeJsonCodec::ParseNumber(exact, exact + length, &value);
            free(exact);

            EXPECT_EQ(expected_length, consumed) << text;
            if (consumed > 0)
            {
                // NaN is not equal to itself and its payload may differ, so only its kind is
                // checked. Other values are compared byte by byte, which tells -0 from 0 where ==
                // would not.
                if (isnan(expected))
                    EXPECT_TRUE(isnan(value)) << text;
                else
                    EXPECT_EQ(0, memcmp(&expected, &value, sizeof(value))) << text << " " << value;
            }
        }

        // Here the texts come from printf with 1 to 17 digits, so each is a complete number and
        // has to be consumed to its last byte. The bytes of the result must match strtod exactly,
        // not just closely.
        std::mt19937_64 random(7);
        for (int i = 0; i < 100000; ++i)
        {
            char text[64];
            snprintf(text, sizeof(text), "%.*g", (int)(random() % 17) + 1,
                     (double)(random() >> 11) * 0x1p-53 * pow(10.0, (double)((int)(random() % 60) - 30)));
            double expected = strtod(text, 0);
            double value = 0;
            ASSERT_EQ(strlen(text), qeJsonCodec::ParseNumber(text, text + strlen(text), &value)) << text;
            ASSERT_EQ(0, memcmp(&expected, &value, sizeof(value))) << text;
        }
    }

    TEST(ScriptJsonNumbers, EveryTokenTypeHasItsName)
    {
        // The position in this list is the numeric value of the token type, so the order has to
        // follow the enum.
        const char* expected[] = {"T_OBJ_BEGIN", "T_OBJ_END", "T_ARR_BEGIN", "T_ARR_END", "T_STRING", "T_NUMBER", "T_BOOLEAN",
                                  "T_NULL", "T_COLON", "T_COMMA", "T_END", "T_WHITESPACE", "T_ERROR", "T_UNKNOWN"};
        // A token type added to the enum without a name here stops the build, and the loop below
        // cannot run past the end of the list.
        static_assert(sizeof(expected) / sizeof(expected[0]) == qeJsonCodec::T_COUNT, "one name per token type");
        for (int i = 0; i < qeJsonCodec::T_COUNT; ++i)
            EXPECT_STREQ(expected[i], qeJsonCodec::TokenTypeToString((qeJsonCodec::TokenType)i));
        // T_COUNT is the first value that is not a token type, and callers get a null pointer for
        // it, not a placeholder text.
        EXPECT_EQ(nullptr, qeJsonCodec::TokenTypeToString(qeJsonCodec::T_COUNT));
    }

    // ---------------------------------------------------------------------
    // The module

    // light(n) -> a light userdata holding the pointer n.
    int PushLight(lua_State* L)
    {
        // The integer is turned into an address that is never dereferenced. light(1) differs from
        // json.null, which is a light userdata holding a null pointer, so it reaches the error for
        // unsupported types in EncodeErrors.
        lua_pushlightuserdata(L, (void*)(uintptr_t)luaL_checkinteger(L, 1));
        return 1;
    }

    // Fixture for the tests that need a Lua state. StringResult does the work: Text wraps an
    // expression for it and ErrorOf wraps a statement in a Lua pcall, so that an expected error
    // comes back as an ordinary string.
    class ScriptJsonTest : public ScriptTest
    {
    protected:
        void SetUp() override
        {
            // The base set-up comes first because the calls after it use the state L. Vmath is
            // needed as well as json, since EncodeWritesValues writes a vector3 through its
            // tostring text.
            ScriptTest::SetUp();
            qeScript::InitializeVmath(L);
            qeScript::InitializeJson(L);
            Register("light", PushLight);
        }

        // Runs a chunk that returns a string and gives back that string.
        std::string StringResult(const std::string& source)
        {
            // If the source does not compile, the stack holds the message in place of a function.
            // The protected call then fails too, so the helper still returns by its failure path.
            EXPECT_EQ(0, luaL_loadstring(L, source.c_str()));
            if (qeScript::PCall(L, 0, 1) != 0)
            {
                // The logged error lines are taken here to show the cause beside the source. The
                // empty string returned afterwards lets the caller's comparison go on without
                // reading a missing result.
                ADD_FAILURE() << source << "\n" << Joined(TakeLines(qeLog::SEVERITY_ERROR));
                return std::string();
            }
            size_t length = 0;
            // Taking the length keeps zero bytes inside the result. The pointer belongs to the Lua
            // value, so the text is copied before the pop. A number is converted by lua_tolstring,
            // while nil or a table gives null and turns into the marker text.
            const char* text = lua_tolstring(L, -1, &length);
            std::string result = text ? std::string(text, length) : std::string("<not a string>");
            lua_pop(L, 1);
            return result;
        }

        // The value of a Lua expression that gives a string.
        std::string Text(const std::string& expression)
        {
            return StringResult("return " + expression);
        }

        // The error a Lua statement raises, without the position of the
        // calling line that the error functions put in front.
        std::string ErrorOf(const std::string& statement)
        {
            // The pattern removes a prefix such as [string "local ok..."]:1: and leaves the bare
            // message. Its lazy match goes on until a quote is followed by the bracket, line
            // number and colon, so quotes within the shown source do not end it early. The
            // parentheses around gsub drop its second result, the number of replacements.
            return StringResult("local ok, e = pcall(function() " + statement + " end)\n"
                                "return ok and '<no error>' or (tostring(e):gsub('^%[string \".-\"%]:%d+: ', ''))");
        }
    };

    TEST_F(ScriptJsonTest, EncodeWritesValues)
    {
        struct Case
        {
            // Pasted between the parentheses of json.encode, so it may be a whole argument list:
            // "{}, {encode_empty_table_as_object = false}" passes a value and its options.
            const char* m_Expression;
            const char* m_Json;
        };
        // Numbers are written with 14 digits, so 2^53 loses its last ones and reads
        // 9.007199254741e+15. A table whose keys are all positive integers becomes an array with
        // null in its holes: keys 1, 2 and 4 give [1,2,null,4]. A key of 0, -1 or 1.5 turns the
        // table into an object with the number as text. Control characters, byte 127 and the slash
        // are escaped, whereas bytes such as 128 and 173 pass through unchanged.
        const Case cases[] = {
            {"{}", "{}"},
            {"{}, {encode_empty_table_as_object = false}", "[]"},
            {"{}, {encode_empty_table_as_object = nil}", "{}"},
            {"{}, 'not options'", "{}"},
            {"nil", "null"},
            {"json.null", "null"},
            {"true", "true"},
            {"false", "false"},
            {"0.1", "0.1"},
            {"100", "100"},
            {"1/3", "0.33333333333333"},
            {"2^53", "9.007199254741e+15"},
            {"-0", "-0"},
            {"1e20", "1e+20"},
            {"1e-7", "1e-07"},
            {"'a/b'", "\"a\\/b\""},
            {"'\\127'", "\"\\u007f\""},
            {"'\\31'", "\"\\u001f\""},
            {"'\\11'", "\"\\u000b\""},
            {"'\\0x'", "\"\\u0000x\""},
            {"'\\b\\t\\n\\f\\r\"\\\\'", "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
            {"'\\128\\173 plain'", "\"\x80\xAD plain\""},
            {"{1, 2, 3}", "[1,2,3]"},
            {"(function() local t = {} t[1] = 1 t[2] = 2 t[4] = 4 return t end)()", "[1,2,null,4]"},
            {"{[10] = true}", "[null,null,null,null,null,null,null,null,null,true]"},
            {"{[2] = 'x', [3] = 'y'}", "[null,\"x\",\"y\"]"},
            {"{{}, {{}}}", "[{},[{}]]"},
            {"{a = 1}", "{\"a\":1}"},
            {"{[1.5] = true}", "{\"1.5\":true}"},
            {"{[0] = 'zero'}", "{\"0\":\"zero\"}"},
            {"{[-1] = 1}", "{\"-1\":1}"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Json, Text(std::string("json.encode(") + c.m_Expression + ")")) << c.m_Expression;

        // Keys 1 and "a": an object whose keys are the texts "1" and "a".
        ExpectRun(
            "local text = json.encode({'first', a = 'second'})\n"
            "assert(text == '{\"1\":\"first\",\"a\":\"second\"}' or text == '{\"a\":\"second\",\"1\":\"first\"}', text)\n");
        // Functions, userdata and values of the engine's types become their tostring text.
        ExpectRun(
            "local f = function() end\n"
            "assert(json.encode(f) == '\"' .. tostring(f) .. '\"')\n"
            "assert(json.encode(hash('x')) == '\"' .. tostring(hash('x')) .. '\"')\n"
            "local v = vmath.vector3(1, 2, 3)\n"
            "assert(json.encode(v) == '\"' .. tostring(v) .. '\"')\n"
            "assert(json.encode({coroutine.create(f)}):match('^%[\"thread: '))\n"
            "local broken = setmetatable({}, {__index = function() error('x') end})\n"
            "assert(json.encode({broken}) == '[{}]')\n");   // raw access only
        // A tostring that fails or returns something else still gives a string.
        ExpectRun(
            "local saved = tostring\n"
            "tostring = function() return {} end\n"
            "local a = json.encode(print)\n"
            "tostring = function() error('no text', 0) end\n"
            "local b = json.encode(print)\n"
            "tostring = saved\n"
            "assert(a == '\"\"', a)\n"
            "assert(b == '\"no text\"', b)\n");
    }

    // Shows the limits from both sides. The chunk at the end wraps an empty table 999 times, which
    // makes 1000 levels: 999 pairs of square brackets and one {} give the 2000 characters it
    // expects.
    TEST_F(ScriptJsonTest, EncodeErrors)
    {
        struct Case
        {
            const char* m_Statement;
            const char* m_Error;
        };
        // Sparseness depends on the number of entries as well as on the largest key: 12 is refused
        // with two entries but accepted below with seven. The nesting case wraps an empty table
        // 1000 times and so has 1001 levels. A table that contains itself ends with the same
        // message, because the depth limit is what stops the recursion.
        const Case cases[] = {
            {"json.encode()", "json.encode requires one argument."},
            {"json.encode(0/0)", "Cannot serialise number: must not be NaN or Infinity"},
            {"json.encode({math.huge})", "Cannot serialise number: must not be NaN or Infinity"},
            {"json.encode({[-math.huge] = 1})", "Cannot serialise number: must not be NaN or Infinity"},
            {"json.encode({[1] = 1, [12] = 1})", "Cannot serialise table: excessively sparse array"},
            {"json.encode({1, 2, 3, 4, 5, [20] = 1})", "Cannot serialise table: excessively sparse array"},
            {"json.encode({[true] = 1})", "Cannot serialise boolean: table key must be a number or string"},
            {"json.encode({a = {[{}] = 1}})", "Cannot serialise table: table key must be a number or string"},
            {"json.encode(light(1))", "Cannot serialise userdata: type not supported"},
            {"local t = {} for i = 1, 1000 do t = {t} end json.encode(t)", "Cannot serialise, excessive nesting (1001)"},
            {"local t = {} t.self = t json.encode(t)", "Cannot serialise, excessive nesting (1001)"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Error, ErrorOf(c.m_Statement)) << c.m_Statement;

        // 1000 levels are still written; 10 keys make no sparse array.
        ExpectRun(
            "local t = {} for i = 1, 999 do t = {t} end\n"
            "assert(#json.encode(t) == 1000 + 1000)\n"
            "assert(json.encode({[1] = 1, [10] = 1}) == '[1,null,null,null,null,null,null,null,null,1]')\n"
            "assert(json.encode({1, 2, 3, 4, 5, 6, [12] = 1}):sub(1, 1) == '[')\n");
    }

    // In the chunk with 60 fields the names repeat after 40, so k1 is written for i = 1 and again
    // for i = 41. The later value wins, which gives k1 == 41 and k20 == 60, while k39 occurs once
    // and stays 39. This leaves 40 distinct keys.
    TEST_F(ScriptJsonTest, DecodeReadsValues)
    {
        // Escapes pass through C++, then Lua, then JSON, so four backslashes here are one in the
        // JSON text. The surrogates d83d and de00 combine to 0x10000 + 0x3d * 0x400 + 0x200 =
        // 0x1F600, whose UTF-8 bytes are 240, 159, 152 and 128.
        ExpectRun(
            "assert(json.decode('0x10') == 16)\n"
            "assert(json.decode('+1') == 1)\n"
            "assert(json.decode('012') == 12)\n"
            "assert(json.decode('inf') == math.huge and json.decode('-Infinity') == -math.huge)\n"
            "local n = json.decode('nan') assert(n ~= n)\n"
            "assert(json.decode(' -1.5e2 ') == -150)\n"
            "assert(json.decode(12) == 12)\n"                                   // numbers are texts too
            "assert(json.decode('true') == true and json.decode('false') == false)\n"
            "assert(json.decode('null') == nil)\n"
            "assert(json.decode('null', {decode_null_as_userdata = true}) == json.null)\n"
            "assert(json.decode('\"\\\\ud83d\\\\ude00\"') == '\\240\\159\\152\\128')\n"
            "assert(json.decode('\"\\\\u00e9\\\\u20AC\"') == '\\195\\169\\226\\130\\172')\n"
            "assert(json.decode('\"a\\\\u0000b\"') == 'a\\0b')\n"
            "assert(json.decode('\"\\\\\"\\\\\\\\\\\\/\\\\b\\\\f\\\\n\\\\r\\\\t\"') == '\"\\\\/\\b\\f\\n\\r\\t')\n"
            "assert(json.decode('\"raw\\1\\255\"') == 'raw\\1\\255')\n"
            "local t = json.decode('[1,null,3]') assert(t[1] == 1 and t[2] == nil and t[3] == 3)\n"
            "t = json.decode('[1,null,3]', {decode_null_as_userdata = true}) assert(t[2] == json.null)\n"
            "t = json.decode('{\"a\":{\"b\":[true,{}]},\"a\":2,\"c\":\"d\"}') assert(t.a == 2 and t.c == 'd')\n"
            "t = json.decode('{\"a\":{\"b\":[true,{},[]]}}') assert(t.a.b[1] == true and next(t.a.b[2]) == nil and next(t.a.b[3]) == nil)\n"
            "t = json.decode(' [ ] ') assert(type(t) == 'table' and next(t) == nil)\n"
            "t = json.decode('[1]\\0garbage') assert(t[1] == 1)\n");                 // a zero byte ends the text
        // Containers of any size, holes and duplicate keys far apart included.
        ExpectRun(
            "local parts = {}\n"
            "for i = 1, 100 do parts[i] = (i % 7 == 0) and 'null' or tostring(i) end\n"
            "local t = json.decode('[' .. table.concat(parts, ',') .. ']')\n"
            "for i = 1, 100 do if i % 7 == 0 then assert(t[i] == nil) else assert(t[i] == i) end end\n"
            "local fields = {}\n"
            "for i = 1, 60 do fields[i] = string.format('\"k%d\":%d', i % 40, i) end\n"
            "t = json.decode('{' .. table.concat(fields, ',') .. '}')\n"
            "local n = 0 for k, v in pairs(t) do n = n + 1 end\n"
            "assert(n == 40 and t.k1 == 41 and t.k39 == 39 and t.k0 == 40 and t.k20 == 60)\n");
        // 1000 levels are accepted, also when every level holds many values
        // besides the next one.
        ExpectRun("local t = json.decode(string.rep('[', 1000) .. string.rep(']', 1000)) for i = 1, 999 do t = t[1] end assert(next(t) == nil)");
        // The number 1 lies inside the thousandth object, so 1000 steps lead to it. The arrays
        // above need one step fewer, as their innermost level is itself the empty table that is
        // checked.
        ExpectRun("local t = json.decode(string.rep('{\"a\":', 1000) .. '1' .. string.rep('}', 1000)) for i = 1, 1000 do t = t.a end assert(t == 1)");
        // Each array holds 30 ones and then the next array as element 31. All outer arrays are
        // still open when the innermost 0 is read, so 30000 values come before it, which strains
        // any storage that grows with both depth and width.
        ExpectRun(
            "local wide = string.rep('1,', 30)\n"
            "local t = json.decode(string.rep('[' .. wide, 1000) .. '0' .. string.rep(']', 1000))\n"
            "for i = 1, 999 do assert(#t == 31 and t[30] == 1) t = t[31] end\n"
            "assert(#t == 31 and t[31] == 0)\n"
            "t = json.decode(string.rep('{\"x\":1,\"y\":2,\"z\":', 1000) .. '0' .. string.rep('}', 1000))\n"
            "for i = 1, 1000 do assert(t.x == 1) t = t.z end assert(t == 0)\n");
    }

    TEST_F(ScriptJsonTest, DecodeErrorsNameWhatWasExpectedAndWhere)
    {
        struct Case
        {
            const char* m_Statement;
            const char* m_Error;
        };
        // Positions count from 1 and name the first byte of the offending token: in [1,] the
        // bracket is character 4, and three blanks put the end at 4. A bad string is reported at
        // its opening quote, wherever the fault lies inside it. In the last case each level takes
        // 5 bytes after one blank, so brace 1001 is at 1 + 1000 * 5 + 1 = 5002. A zero as first or
        // second byte is refused outright.
        const Case cases[] = {
            {"json.decode()", "json.decode requires one argument."},
            {"json.decode({})", "bad argument #1 to 'decode' (string expected, got table)"},
            {"json.decode('')", "Expected value but found T_END at character 1"},
            {"json.decode('   ')", "Expected value but found T_END at character 4"},
            {"json.decode('-')", "Expected value but found invalid number at character 1"},
            {"json.decode('[1,]')", "Expected value but found T_ARR_END at character 4"},
            {"json.decode('[1 2]')", "Expected comma or array end but found T_NUMBER at character 4"},
            {"json.decode('{1:2}')", "Expected object key string but found T_NUMBER at character 2"},
            {"json.decode('{\"a\",1}')", "Expected colon but found T_COMMA at character 5"},
            {"json.decode('{\"a\":1 \"b\"}')", "Expected comma or object end but found T_STRING at character 8"},
            {"json.decode('{\"a\":1,}')", "Expected object key string but found T_OBJ_END at character 8"},
            {"json.decode('1 2')", "Expected the end but found T_NUMBER at character 3"},
            {"json.decode('[1] x')", "Expected the end but found invalid token at character 5"},
            {"json.decode('abc')", "Expected value but found invalid token at character 1"},
            {"json.decode('tru')", "Expected value but found invalid token at character 1"},
            {"json.decode(':')", "Expected value but found T_COLON at character 1"},
            {"json.decode('\"abc')", "Expected value but found unexpected end of string at character 1"},
            {"json.decode('[\"a\\0b\"]')", "Expected value but found unexpected end of string at character 2"},
            {"json.decode('\"\\\\x\"')", "Expected value but found invalid escape code at character 1"},
            {"json.decode('\"\\\\ude00\"')", "Expected value but found invalid unicode escape code at character 1"},
            {"json.decode('\"\\\\ud83d\"')", "Expected value but found invalid unicode escape code at character 1"},
            {"json.decode('\"\\\\ud83d\\\\u0041\"')", "Expected value but found invalid unicode escape code at character 1"},
            {"json.decode('\"\\\\u12G4\"')", "Expected value but found invalid unicode escape code at character 1"},
            {"json.decode('a\\0')", "JSON parser does not support UTF-16 or UTF-32"},
            {"json.decode('\\0a')", "JSON parser does not support UTF-16 or UTF-32"},
            {"json.decode(string.rep('[', 1001))", "Found too many nested data structures (1001) at character 1001"},
            {"json.decode(' ' .. string.rep('{\"a\":', 1001))", "Found too many nested data structures (1001) at character 5002"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Error, ErrorOf(c.m_Statement)) << c.m_Statement;
    }

    TEST_F(ScriptJsonTest, EncodeThenDecodeGivesTheSameValues)
    {
        // The second loop in same finds keys that only b has, which the first one would miss. The
        // data has to suit the format: numbers need no more than 14 digits, and a table has either
        // the keys 1 to n or string keys, since a mixed table would come back with its number keys
        // as strings.
        ExpectRun(
            "local function same(a, b)\n"
            "    if type(a) ~= 'table' or type(b) ~= 'table' then return a == b end\n"
            "    for k, v in pairs(a) do if not same(v, b[k]) then return false end end\n"
            "    for k in pairs(b) do if a[k] == nil then return false end end\n"
            "    return true\n"
            "end\n"
            "local value = {\n"
            "    name = 'quote \" slash / back \\\\ tab \\t nl \\n ctl \\1 del \\127 high \\200\\255',\n"
            "    list = {1, -2.5, 1e-300, 123456.789, 0, true, false, 'x', {}, {{y = 'z'}}},\n"
            "    nested = {a = {b = {c = {d = {}}}}},\n"
            "    [''] = 'empty key', ['\\0'] = 'zero key',\n"
            "}\n"
            "local text = json.encode(value)\n"
            "assert(same(value, json.decode(text)), text)\n");
    }

    TEST_F(ScriptJsonTest, NativeDecodeReturnsZeroLogsAndLeavesTheStack)
    {
        struct Case
        {
            const char* m_Text;       // placed flush against the end of an exact allocation
            // Selects how m_Check is read: true means a Lua condition on the decoded value, false
            // means the exact message expected in the log.
            bool        m_Ok;
            const char* m_Check;      // Lua expression over `v` that must be true, or the logged error
        };
        // Many texts break off inside a token, where a parser that relied on a terminator would
        // read on. "1e" and "0x" show how number parsing hands over: the leading digit is accepted
        // as the value, and the letter left at character 2 is then reported as an invalid token.
        const Case cases[] = {
            {"123", true, "v == 123"},
            {"-0.5", true, "v == -0.5"},
            {"true", true, "v == true"},
            {"nan", true, "v ~= v"},
            {"\"abc\"", true, "v == 'abc'"},
            {"\"a\\u00e9\"", true, "v == 'a\\195\\169'"},
            {"[1,{\"k\":[null]}]", true, "v[1] == 1 and type(v[2].k) == 'table'"},
            {"1e", false, "Expected the end but found invalid token at character 2"},
            {"0x", false, "Expected the end but found invalid token at character 2"},
            {"  ", false, "Expected value but found T_END at character 3"},
            {"tru", false, "Expected value but found invalid token at character 1"},
            {"nul", false, "Expected value but found invalid token at character 1"},
            {"-", false, "Expected value but found invalid number at character 1"},
            {"\"abc", false, "Expected value but found unexpected end of string at character 1"},
            {"\"a\\", false, "Expected value but found invalid escape code at character 1"},
            {"\"a\\\"", false, "Expected value but found unexpected end of string at character 1"},
            {"\"\\u12", false, "Expected value but found invalid unicode escape code at character 1"},
            {"\"\\ud83d\\ude0", false, "Expected value but found invalid unicode escape code at character 1"},
            {"\"\\ud83d\\", false, "Expected value but found invalid unicode escape code at character 1"},
            {"[1,2", false, "Expected comma or array end but found T_END at character 5"},
            {"{\"a\":", false, "Expected value but found T_END at character 6"},
            {"{\"a\"", false, "Expected colon but found T_END at character 5"},
            {"[[[", false, "Expected value but found T_END at character 4"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Text);
            size_t length = strlen(c.m_Text);
            // The buffer is released right after the call and before the value is examined, so
            // decoded strings must not point into it.
            char* text = (char*)malloc(length);
            memcpy(text, c.m_Text, length);
            lua_pushnil(L);                       // stack index 1 (no options at 2)
            int top = lua_gettop(L);
            int result = qeScript::DecodeJson(L, text, length);
            free(text);
            // Taken in each round, and before ExpectRun can add lines of its own, so the count
            // below belongs to this text alone.
            std::vector<CapturedLine> errors = TakeLines(qeLog::SEVERITY_ERROR);
            if (c.m_Ok)
            {
                // These have to be ASSERTs, because lua_setglobal pops a value and needs the
                // decoded one to be there.
                ASSERT_EQ(1, result);
                ASSERT_EQ(top + 1, lua_gettop(L));
                lua_setglobal(L, "v");
                ExpectRun((std::string("assert(") + c.m_Check + ")").c_str());
                EXPECT_TRUE(errors.empty());
            }
            else
            {
                // A failure raises no Lua error: it shows as a return of 0, an unchanged stack and
                // exactly one logged line.
                EXPECT_EQ(0, result);
                EXPECT_EQ(top, lua_gettop(L));
                ASSERT_EQ(1u, errors.size());
                EXPECT_EQ(c.m_Check, Body(errors[0]));
            }
            // Drops the nil along with anything a failed check left above it, so that the next
            // round again finds its nil at index 1 and nothing at 2.
            lua_settop(L, top - 1);
        }

        // The options come from the given index.
        lua_newtable(L);
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, "decode_null_as_userdata");
        // The index -1 refers to the options table on top at the time of the call. The length of 4
        // leaves out the terminator. With the option set, null becomes a light userdata with a
        // null pointer, not nil.
        ASSERT_EQ(1, qeScript::DecodeJson(L, -1, "null", 4));
        EXPECT_EQ(LUA_TLIGHTUSERDATA, lua_type(L, -1));
        EXPECT_EQ(nullptr, lua_touserdata(L, -1));
        lua_pop(L, 2);
        // Without any text, whether the pointer is null or the length is 0, the call has to return
        // 0 and must not crash. Lines logged for this are discarded afterwards.
        EXPECT_EQ(0, qeScript::DecodeJson(L, 0, 0));
        EXPECT_EQ(0, qeScript::DecodeJson(L, "", 0));
        TakeLines();
        lua_settop(L, m_Top);
    }

    TEST_F(ScriptJsonTest, NativeEncodeHandsOverATerminatedText)
    {
        ASSERT_EQ(0, luaL_loadstring(L, "return {list = {1, 'two'}}, {}"));
        ASSERT_EQ(0, qeScript::PCall(L, 0, 2));
        char* json = 0;
        size_t length = 0;
        // With the boolean on top, the value is at -3 and its options are at -2. An encoder that
        // took the top of the stack would write true.
        lua_pushboolean(L, 1);                    // a value elsewhere on the stack
        ASSERT_EQ(1, qeScript::EncodeJson(L, -3, -2, &json, &length));
        ASSERT_NE(nullptr, json);
        EXPECT_EQ(std::string("{\"list\":[1,\"two\"]}"), std::string(json, length));
        // The length leaves out the terminator, yet the byte after the text is 0, so the result
        // also works as a C string. The caller owns the buffer and releases it with free.
        EXPECT_EQ(0, json[length]);
        free(json);
        lua_pop(L, 3);

        lua_newtable(L);
        lua_newtable(L);
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "encode_empty_table_as_object");
        // The first insert moves the options to the bottom, and the second puts the value below
        // them. Their order is kept, and anything that was on the stack before now lies above
        // index 2.
        lua_insert(L, 1);
        lua_insert(L, 1);                         // value at 1, options at 2
        // This overload takes no indexes and reads the value from 1 and the options from 2, as a
        // function called from Lua would find its arguments.
        ASSERT_EQ(1, qeScript::EncodeJson(L, &json, &length));
        EXPECT_EQ(std::string("[]"), std::string(json, length));
        free(json);
        lua_settop(L, m_Top);
    }
}
