/*
 * Runs short Lua sources and compares the captured log lines, the error messages and the globals
 * they leave with expected values, covering print, pprint, tostring recursion and math.random. The
 * fixture turns a printing source into the body of its single log line and reads table addresses,
 * so that expected pprint texts can be built at run time. The random tests replay the same seeds
 * through a native copy of the generator and compare the numbers exactly, so both sides have to be
 * seeded alike and draw in the same order.
 */
#include "test_script.h"

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

using namespace qeScriptTest;

namespace
{
    // The generator as scripts see it.
    struct Generator
    {
        uint32_t m_State;
        // Only the low 32 bits of the seed count, so -7 and 4294967289 give the same state.
        // Seeding already takes one step of the recurrence: seed 0 leaves 2531011.
        void     Seed(int64_t seed) { m_State = (uint32_t)seed * 214013u + 2531011u; }
        double   Next()
        {
            m_State = m_State * 214013u + 2531011u;
            // Bits 16 to 30 give 0 to 32767, so the result is a multiple of 1/32768 in [0, 1) and
            // a double holds it exactly. After Seed(0) the state steps to 505908858, whose bits
            // give 7719, so the first number is about 0.2356.
            return (double)((m_State >> 16) & 0x7fff) / 32768.0;
        }
    };

    std::string Pointer(const void* p)
    {
        char text[32];
        snprintf(text, sizeof(text), "%p", p);
        return text;
    }

    class ScriptEnvTest : public ScriptTest
    {
    protected:
        // The body of the one DEBUG line a print or pprint produced.
        std::string PrintedBy(const char* source)
        {
            ExpectRun(source);
            std::vector<CapturedLine> lines = TakeLines();
            EXPECT_EQ(1u, lines.size()) << source;
            // EXPECT_EQ lets the function go on after a failure, so the empty case has to leave
            // before lines[0] is read.
            if (lines.empty())
                return std::string();
            // Position 0 means the line starts with the prefix; a prefix found later or not at all
            // fails.
            EXPECT_EQ(0u, lines[0].m_Line.find("DEBUG:SCRIPT: ")) << lines[0].m_Line;
            EXPECT_EQ(qeLog::SEVERITY_USER_DEBUG, lines[0].m_Severity);
            return Body(lines[0]);
        }

        // The address stays usable after the pop because the global still refers to the table,
        // which keeps it from being collected.
        const void* GlobalPointer(const char* name)
        {
            lua_getglobal(L, name);
            const void* p = lua_topointer(L, -1);
            lua_pop(L, 1);
            return p;
        }
    };
}

TEST_F(ScriptEnvTest, PrintJoinsTostringTextsWithTabs)
{
    EXPECT_EQ("1\tnil\ttrue", PrintedBy("print(1, nil, true)"));
    EXPECT_EQ("", PrintedBy("print()"));
    EXPECT_EQ("a\t[x]", PrintedBy("print('a', setmetatable({}, {__tostring = function() return '[x]' end}))"));

    // A long text is cut to one log line.
    std::string body = PrintedBy("print(string.rep('x', 5000))");
    EXPECT_LT(body.size(), 3952u);

    // The __tostring here returns a table, which print must refuse with an error naming the
    // calling line.
    std::string error = RunError("print(setmetatable({}, {__tostring = function() return {} end}))");
    EXPECT_EQ(0u, error.find("test:1: 'tostring' must return a string to 'print'")) << error;
}

TEST_F(ScriptEnvTest, PprintFormatsTablesWithIdentityAndIndentation)
{
    // The tables are globals so that they stay alive and their addresses can be read before the
    // expected texts are put together.
    ExpectRun("empty = {}\n"
              "cyclic = {}; cyclic.self = cyclic\n"
              "shared = {empty, empty}\n"
              "nested = {a = {b = 1}}\n"
              "mixed = {x = 'y'}\n");
    std::string empty = Pointer(GlobalPointer("empty"));
    std::string cyclic = Pointer(GlobalPointer("cyclic"));
    std::string shared = Pointer(GlobalPointer("shared"));
    std::string mixed = Pointer(GlobalPointer("mixed"));
    // The inner table of nested gets a global of its own, as its address is part of the expected
    // text too.
    ExpectRun("inner = nested.a");
    std::string nested = Pointer(GlobalPointer("nested"));
    std::string inner = Pointer(GlobalPointer("inner"));

    struct Case
    {
        const char* m_Source;
        std::string m_Expected;
    };
    // A text starts with a newline when the first value is a table. Strings are bare as arguments
    // but quoted inside a table. Only a table met again inside itself becomes { ... }: shared
    // holds empty twice and prints it in full both times. No table has more than one named key, so
    // the order of traversal cannot change a text.
    const Case cases[] = {
        {"pprint(empty)", "\n{ } --[[" + empty + "]]"},
        {"pprint(cyclic)", "\n{ --[[" + cyclic + "]]\n  self = { ... } --[[" + cyclic + "]]\n}"},
        {"pprint(shared)", "\n{ --[[" + shared + "]]\n  1 = { } --[[" + empty + "]],\n  2 = { } --[[" + empty + "]]\n}"},
        {"pprint(nested)", "\n{ --[[" + nested + "]]\n  a = { --[[" + inner + "]]\n    b = 1\n  }\n}"},
        {"pprint(1, 's', mixed)", "1,\ns,\n{ --[[" + mixed + "]]\n  x = \"y\"\n}"},
        {"pprint(empty, empty)", "\n{ } --[[" + empty + "]],\n{ } --[[" + empty + "]]"},
        {"pprint()", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.m_Expected, PrintedBy(c.m_Source)) << c.m_Source;
}

TEST_F(ScriptEnvTest, PprintErrorsLeaveTheEngineRunning)
{
    // A bad __tostring is tried as the value itself, as a key, and as a key one table deeper; the
    // first two return a non-string and the last raises.
    const char* sources[] = {
        "local p = newproxy(true); getmetatable(p).__tostring = function() return {} end; pprint(p)",
        "pprint({[setmetatable({}, {__tostring = function() return nil end})] = 1})",
        "pprint({x = {[setmetatable({}, {__tostring = function() error('inner') end})] = 1}})",
    };
    for (const char* source : sources)
    {
        int status = Run(source);
        EXPECT_EQ(LUA_ERRRUN, status) << source;
        // Drops whatever the failed run logged, so that PrintedBy below finds one line.
        TakeLines();
    }
    // Deep nesting prints what fits into one line; the rest is cut.
    std::string deep = PrintedBy("local t = {}\n"
                                 "for i = 1, 100000 do t = {t} end\n"
                                 "pprint(t)\n");
    EXPECT_GT(deep.size(), 3000u);
    // A plain value printed after the errors and the cut text shows that nothing of them is
    // carried over.
    EXPECT_EQ("1", PrintedBy("pprint(1)"));
}

TEST_F(ScriptEnvTest, TostringThatPrintsAgainRaisesInsteadOfOverflowing)
{
    struct Case
    {
        const char* m_Tostring;   // body of __tostring(s)
        const char* m_Call;
        const char* m_Error;
    };
    // Each __tostring leads back to its own object through print, pprint or json.encode. The one
    // with the counter N alternates: odd calls go through pprint and even ones through
    // json.encode, so the nesting has to be noticed across both.
    const Case cases[] = {
        {"pprint(s) return 'p'", "pprint(p)", "'tostring' nests too deeply in 'print'"},
        {"print(s) return 'p'", "print(p)", "'tostring' nests too deeply in 'print'"},
        {"pprint({[s] = 1}) return 'p'", "pprint({[p] = 1})", "'tostring' nests too deeply in 'print'"},
        {"return json.encode(s)", "pprint(p)", "Cannot serialise userdata: tostring nests too deeply"},
        {"N = (N or 0) + 1 if N % 2 == 0 then return json.encode(s) end pprint(s) return 'p'", "pprint(p)",
         "Cannot serialise userdata: tostring nests too deeply"},
        {"return json.encode(s)", "json.encode(p)", "Cannot serialise userdata: tostring nests too deeply"},
        // A __tostring that swallows the error does not hide the refusal.
        {"local ok, e = pcall(json.encode, s) return tostring(e)", "json.encode(p)",
         "Cannot serialise userdata: tostring nests too deeply"},
        {"local ok, e = pcall(json.encode, {s}) return tostring(e)", "json.encode({p})",
         "Cannot serialise userdata: tostring nests too deeply"},
    };
    for (const Case& c : cases)
    {
        // The body is pasted into the metamethod and the call runs under pcall, so the source
        // itself succeeds and hands the message out through the global ERROR.
        std::string source = std::string("local p = newproxy(true)\n"
                                         "getmetatable(p).__tostring = function(s) ") + c.m_Tostring + " end\n"
                             "local ok, e = pcall(function() " + c.m_Call + " end)\n"
                             "assert(not ok, 'no error')\n"
                             "ERROR = tostring(e)\n";
        ExpectRun(source.c_str());
        lua_getglobal(L, "ERROR");
        // lua_tostring gives null for a value that is neither string nor number, and a std::string
        // must not be built from null.
        std::string error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
        lua_pop(L, 1);
        EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Call << ": " << error.substr(0, 300);
        TakeLines();
    }
    // Nesting that ends is printed as usual, and the next call starts afresh.
    ExpectRun("local p = newproxy(true)\n"
              "getmetatable(p).__tostring = function() print('inner') return 'outer' end\n"
              "pprint(p)\n");
    std::vector<CapturedLine> lines = TakeLines();
    // Fatal on a mismatch, because the next lines index both entries. The inner print is logged
    // first, since __tostring runs before the outer text is complete.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("inner", Body(lines[0]));
    EXPECT_EQ("outer", Body(lines[1]));
    // Calls 1 to 15 of __tostring encode again and the 16th returns 'leaf', so sixteen nested
    // json.encode calls must still succeed.
    ExpectRun("local p = newproxy(true)\n"
              "local depth = 0\n"
              "getmetatable(p).__tostring = function(s) depth = depth + 1 if depth < 16 then return json.encode(s) end return 'leaf' end\n"
              "local text = json.encode(p)\n"
              "assert(#text > 16 and text:find('leaf', 1, true), text)\n");
}

TEST_F(ScriptEnvTest, RandomFollowsTheGeneratorAndItsSeedRule)
{
    // Start-up leaves the state of randomseed(0).
    Generator generator;
    generator.Seed(0);
    ExpectRun("first, second = math.random(), math.random()\n"
              "math.randomseed(0)\n"
              "assert(math.random() == first and math.random() == second)\n");
    lua_getglobal(L, "first");
    // Next() advances the copy, so the globals have to be compared in the order in which the
    // script drew them.
    EXPECT_EQ(generator.Next(), lua_tonumber(L, -1));
    lua_getglobal(L, "second");
    EXPECT_EQ(generator.Next(), lua_tonumber(L, -1));
    lua_pop(L, 2);

    struct Case
    {
        int64_t     m_Seed;
        const char* m_Call;
        int64_t     m_M;     // 0: no argument
        int64_t     m_N;     // 0: one argument at most
    };
    // The seed 4294967296 + 3 is cut to 3, and 1.9 counts as 1.
    const Case cases[] = {
        {1, "math.random()", 0, 0},
        {12345, "math.random(10)", 10, 0},
        {-7, "math.random(1)", 1, 0},
        {99, "math.random(1.9)", 1, 0},
        {3, "math.random(-5, 5)", -5, 5},
        {4, "math.random(5, 5)", 5, 5},
        {4294967296 + 3, "math.random(1000000)", 1000000, 0},
    };
    for (const Case& c : cases)
    {
        std::string source = "math.randomseed(" + std::to_string(c.m_Seed) + ")\nvalue = " + c.m_Call;
        ExpectRun(source.c_str());
        generator.Seed(c.m_Seed);
        double r = generator.Next();
        double expected = r;
        // A negative m_M selects the two-argument form even when the upper bound is 0, which m_N
        // alone could not tell from a missing argument. For seed 3 the draw is 7196 / 32768, so
        // random(-5, 5) gives floor(0.2196 * 11) - 5 = -3.
        if (c.m_N != 0 || c.m_M < 0)
            expected = floor(r * (double)(c.m_N - c.m_M + 1)) + (double)c.m_M;
        else if (c.m_M != 0)
            expected = floor(r * (double)c.m_M) + 1.0;
        lua_getglobal(L, "value");
        EXPECT_EQ(expected, lua_tonumber(L, -1)) << c.m_Call;
        lua_pop(L, 1);
    }

    ExpectRun("for i = 1, 100 do assert(math.random(5, 5) == 5) end\n"
              "for i = 1, 100 do local v = math.random(3, 7); assert(v >= 3 and v <= 7 and v == math.floor(v)) end\n");
}

TEST_F(ScriptEnvTest, RandomArgumentErrorsStillAdvanceTheState)
{
    // The failing call uses up the first number after seed 7, so the next result must equal the
    // second number of a fresh run from the same seed.
    ExpectRun("math.randomseed(7)\n"
              "local ok, message = pcall(math.random, 0)\n"
              "assert(not ok and message:find('interval is empty', 1, true), message)\n"
              "local after = math.random()\n"
              "math.randomseed(7)\n"
              "math.random()\n"
              "assert(math.random() == after)\n"
              "ok, message = pcall(math.random, 2, 1)\n"
              "assert(not ok and message:find('bad argument #2', 1, true) and message:find('interval is empty', 1, true), message)\n");

    std::string error = RunError("\n\nmath.random(1, 2, 3)");
    EXPECT_EQ(0u, error.find("test:3: wrong number of arguments\n")) << error;
}
