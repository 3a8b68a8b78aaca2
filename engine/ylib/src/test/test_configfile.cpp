/*
 * Checks the qeConfigFile functions from outside: a test hands them config text or a location,
 * then compares the result code, the values read back and the exact log text. Warnings count as
 * part of the behaviour, so the fixture sends the log to a file in a temporary folder and keeps a
 * byte offset into it. TakeLog moves that offset on, which is why tests drain the log between
 * steps: a leftover line would be charged to the next check. Most tests are tables of cases run in
 * a loop. The hook functions near the end share global counters with the one test that switches
 * them on.
 */
#include <gtest/gtest.h>
#include <qetest/assert_death.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

namespace
{
    // Returns an empty string both for an empty file and for one that can't be opened. Binary mode
    // keeps the string size equal to the file size in bytes, which TakeLog relies on when it uses
    // that size as an offset.
    std::string ReadFile(const std::string& path)
    {
        std::string data;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f)
            return data;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
            data.append(buffer, n);
        fclose(f);
        return data;
    }

    // ASSERT_NE needs a function returning void, and on failure it leaves only this helper. The
    // test is marked as failed, but the caller carries on.
    void WriteFile(const std::string& path, const std::string& data)
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f) << path;
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }

    // The search resumes one character after the start of a match, so overlapping matches count:
    // "aa" is found twice in "aaa".
    size_t CountOf(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            ++count;
        return count;
    }

    // Both pointers are borrowed, so a string built at run time must outlive the table that points
    // into it.
    struct KeyValue
    {
        const char* m_Key;
        const char* m_Value;   // null: the key must be absent
    };

    // Each test works in a fresh temporary folder and reads the log lines it
    // caused back from a log file (the console stays quiet).
    class ConfigFileTest : public ::testing::Test
    {
    protected:
        // The old debug flag and severity are saved before they are changed, because they are
        // process-wide and TearDown has to put them back. If an ASSERT fails here, gtest skips the
        // test body but still runs TearDown.
        void SetUp() override
        {
            m_DebugFlag = qeYlib::GetDebugFlag();
            m_MinimumSeverity = qeLog::GetMinimumSeverity();
            qeYlib::SetDebugFlag(false);
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_DEBUG);
            // mkdtemp writes the unique suffix over the X characters in place, so this has to be a
            // writable array and not a pointer to a literal.
            char dir[] = "/tmp/qe_configfile_test_XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(dir));
            m_Dir = dir;
            m_LogPath = m_Dir + "/test.log";
            ASSERT_TRUE(qeLog::OpenLogFile(m_LogPath.c_str()));
            // Whatever opening the log may already have written is skipped, so the first TakeLog
            // returns just what the test caused.
            m_LogStart = ReadFile(m_LogPath).size();
        }

        void TearDown() override
        {
            // The log is closed before its file is unlinked. The order below matters as well:
            // rmdir removes only an empty folder, so the files made by the test and the log have
            // to go first.
            qeLog::CloseLogFile();
            qeYlib::SetDebugFlag(m_DebugFlag);
            qeLog::SetMinimumSeverity(m_MinimumSeverity);
            for (const std::string& f : m_Files)
                unlink(f.c_str());
            unlink(m_LogPath.c_str());
            rmdir(m_Dir.c_str());
        }

        // The log lines written since the last call.
        std::string TakeLog()
        {
            // Reads the whole log again and cuts it at the previous end. With m_LogStart at 120
            // and a file of 200 bytes, it returns the last 80 and moves the offset to 200. The
            // file must not shrink in between, since substr throws when the offset lies past the
            // end.
            std::string text = ReadFile(m_LogPath);
            std::string out = text.substr(m_LogStart);
            m_LogStart = text.size();
            return out;
        }

        // Creates the file in the test folder, whatever the working folder is, and records its
        // full path so that TearDown can remove it.
        std::string MakeFile(const std::string& name, const std::string& data)
        {
            std::string path = m_Dir + "/" + name;
            WriteFile(path, data);
            m_Files.push_back(path);
            return path;
        }

        bool                     m_DebugFlag;
        qeLog::Severity          m_MinimumSeverity;
        std::string              m_Dir;
        std::string              m_LogPath;
        // Byte offset in the log file up to which lines have been taken.
        size_t                   m_LogStart;
        // Regular files to unlink. A test that makes a subfolder must remove it itself, or the
        // final rmdir fails.
        std::vector<std::string> m_Files;
    };

    // Asking with a null default tells an absent key from an empty value: the first answers null,
    // the second "". The ASSERT ends this helper at the first missing key, while the calling test
    // goes on.
    void ExpectValues(qeConfigFile::HConfig config, const std::vector<KeyValue>& values)
    {
        for (const KeyValue& kv : values)
        {
            const char* value = qeConfigFile::GetString(config, kv.m_Key, nullptr);
            if (kv.m_Value)
            {
                ASSERT_NE(nullptr, value) << kv.m_Key;
                EXPECT_STREQ(kv.m_Value, value) << kv.m_Key;
            }
            else
            {
                EXPECT_EQ(nullptr, value) << kv.m_Key;
            }
        }
    }

    // Every row is parsed from memory. A good row must log nothing and give the listed values; a
    // bad row must give a null handle and exactly one warning with the right line number.
    TEST_F(ConfigFileTest, TextFormat)
    {
        struct Case
        {
            const char*           m_Name;
            std::string           m_Text;
            qeConfigFile::Result  m_Result;
            // Counted from 1. Rows that expect RESULT_OK hold 0, which is not looked at.
            int                   m_ErrorLine;   // line in the parse warning
            std::vector<KeyValue> m_Values;
        };
        // These sit exactly on the accepted limits: 511 characters of section, the dot and 511 of
        // key make a full key of 1023. The RESULT_TOO_LONG rows go one further, with a section of
        // 512 or a full key of 511 + 1 + 512 = 1024.
        const std::string section511(511, 's');
        const std::string key511(511, 'k');
        const std::string full_key1023 = section511 + "." + key511;
        const Case cases[] = {
            {"value keeps trailing blank", "[display]\nwidth = 960 \n", qeConfigFile::RESULT_OK, 0,
             {{"display.width", "960 "}}},
            {"last line needs no newline", "[a]\nk=v", qeConfigFile::RESULT_OK, 0, {{"a.k", "v"}}},
            {"empty text", "", qeConfigFile::RESULT_OK, 0, {{"a.k", nullptr}}},
            {"key before any header", "x = 1\n[s]\ny=2\n", qeConfigFile::RESULT_OK, 0,
             {{".x", "1"}, {"s.y", "2"}, {"x", nullptr}, {"s.x", nullptr}}},
            {"empty key", "[s]\n= v\n", qeConfigFile::RESULT_OK, 0, {{"s.", "v"}}},
            {"empty value", "[s]\nk =\nj=  \t\n", qeConfigFile::RESULT_OK, 0, {{"s.k", ""}, {"s.j", ""}}},
            {"blanks and tabs around '='", "[s]\nk\t = \tv w\t\n", qeConfigFile::RESULT_OK, 0, {{"s.k", "v w\t"}}},
            {"comments in column 0", "# c\n; c\n[s]\n#k=1\nk=2\n;k=3\n", qeConfigFile::RESULT_OK, 0, {{"s.k", "2"}}},
            {"'#' inside a value", "[s]\nk = a # b ; c\n", qeConfigFile::RESULT_OK, 0, {{"s.k", "a # b ; c"}}},
            {"carriage returns are invisible", "\r#c\r\n[s\r]\r\nk\r=\rv\rw\r\n", qeConfigFile::RESULT_OK, 0,
             {{"s.k", "vw"}}},
            {"later section wins", "[a]\n[b]\nk=1\n[a]\nj=2", qeConfigFile::RESULT_OK, 0,
             {{"b.k", "1"}, {"a.j", "2"}, {"a.k", nullptr}}},
            {"statements on one line", "[a] k=1\n", qeConfigFile::RESULT_OK, 0, {{"a.k", "1"}}},
            {"longest section and full key", "[" + section511 + "]\n" + key511 + "=v\n", qeConfigFile::RESULT_OK, 0,
             {{full_key1023.c_str(), "v"}}},
            {"indented comment is a key line", "  # word\n", qeConfigFile::RESULT_SYNTAX, 1, {}},
            {"indented ';'", "[s]\nk=1\n\t;x=2\n", qeConfigFile::RESULT_SYNTAX, 3, {}},
            {"blank inside brackets", "[dis play]\n", qeConfigFile::RESULT_SYNTAX, 1, {}},
            {"unclosed header", "[a\nk=1\n", qeConfigFile::RESULT_SYNTAX, 1, {}},
            {"missing '='", "[a]\n\nwidth 960\n", qeConfigFile::RESULT_SYNTAX, 3, {}},
            {"'=' on the next line", "k\n=1\n", qeConfigFile::RESULT_SYNTAX, 1, {}},
            {"bad key character", "[a]\nk-x=1\n", qeConfigFile::RESULT_SYNTAX, 2, {}},
            {"section of 512 characters", "[" + std::string(512, 's') + "]\n", qeConfigFile::RESULT_TOO_LONG, 1, {}},
            {"full key of 1024 characters", "[" + section511 + "]\n" + key511 + "k=v\n", qeConfigFile::RESULT_TOO_LONG,
             2, {}},
            {"huge key", std::string(100000, 'k') + "=v\n", qeConfigFile::RESULT_TOO_LONG, 1, {}},
            {"0xFF for ']'", "[a\xff", qeConfigFile::RESULT_READ_ERROR, 1, {}},
            {"0xFF for '='", "[a]\nk \xff" "1\n", qeConfigFile::RESULT_READ_ERROR, 2, {}},
            {"NUL byte", std::string("k=1\n\0=2\n", 8), qeConfigFile::RESULT_SYNTAX, 2, {}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            // Starts as a non-null dummy, so the null check after a failed load proves that the
            // loader itself cleared the handle.
            qeConfigFile::HConfig config = (qeConfigFile::HConfig)1;
            qeConfigFile::Result r = qeConfigFile::LoadFromBuffer(c.m_Text.data(), (uint32_t)c.m_Text.size(), 0, nullptr, &config);
            // Has to be fatal: the code below picks its checks by the result, and reading values
            // or deleting makes sense only for a config that was really loaded.
            ASSERT_EQ(c.m_Result, r);
            // Taken before the branch so that good and bad rows both drain the log and the next
            // row starts with nothing pending.
            std::string log = TakeLog();
            if (r != qeConfigFile::RESULT_OK)
            {
                EXPECT_EQ(nullptr, config);
                // A load from memory has no file name, so the warning shows '<buffer>' instead.
                // Comparing the whole text also rules out a second warning.
                EXPECT_EQ("WARNING:YLIB: Config file parse error in file '<buffer>' at line: " +
                              std::to_string(c.m_ErrorLine) + "\n",
                          log);
                continue;
            }
            EXPECT_EQ("", log);
            ExpectValues(config, c.m_Values);
            qeConfigFile::Delete(config);
        }
    }

    // Duplicates are judged by full key. Reopening [a] continues the same section, so "third"
    // clashes with "first" just as "second" does, giving two warnings, while b.k is a different
    // key and causes none.
    TEST_F(ConfigFileTest, DuplicateKeyKeepsFirstValue)
    {
        const char text[] = "[a]\nk = first\nk = second\n[b]\nk=other\n[a]\nk = third\n";
        qeConfigFile::HConfig config;
        // The - 1 leaves out the terminating NUL of the array, which the parser would otherwise
        // meet as a character at the start of a new line and reject.
        ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(text, sizeof(text) - 1, 0, nullptr, &config));
        ExpectValues(config, {{"a.k", "first"}, {"b.k", "other"}});
        std::string log = TakeLog();
        EXPECT_EQ("WARNING:YLIB: Config value 'a.k' specified twice. First value will be used.\n"
                  "WARNING:YLIB: Config value 'a.k' specified twice. First value will be used.\n",
                  log);
        qeConfigFile::Delete(config);
    }

    // The text itself defines display.width twice, so a row always expects one "specified twice"
    // warning. Overrides add none, whether they replace a file value or repeat an earlier
    // override.
    TEST_F(ConfigFileTest, CommandLineOverrides)
    {
        struct Case
        {
            const char*              m_Name;
            std::vector<const char*> m_Args;
            std::vector<KeyValue>    m_Values;
            size_t                   m_InvalidWarnings;
            size_t                   m_TwiceWarnings;
        };
        const char text[] = "[display]\nwidth = 960\nheight = 640\n[display]\nwidth = 1\n";
        // The key ends at the first '=' after the option prefix, so "--config=foo.bar=a=b" sets
        // foo.bar to "a=b". Keys must match in full: display.w is added beside display.width and
        // does not replace it. "--configx=" is not the option, a bare "--config" is skipped, and a
        // null entry in the argument list is tolerated.
        const Case cases[] = {
            {"replaces a value", {"--config=display.width=100"}, {{"display.width", "100"}, {"display.height", "640"}}, 0, 1},
            {"adds a new key", {"--config=display.w=100"}, {{"display.width", "960"}, {"display.w", "100"}}, 0, 1},
            {"value may hold '='", {"--config=foo.bar=a=b"}, {{"foo.bar", "a=b"}}, 0, 1},
            {"empty value", {"--config=display.height="}, {{"display.height", ""}}, 0, 1},
            {"first override wins",
             {"--config=display.width=1", "--config=display.width=2", "--config=n.k=x", "--config=n.k=y"},
             {{"display.width", "1"}, {"n.k", "x"}}, 0, 1},
            {"other arguments ignored", {"game", "-v", nullptr, "--config", "--configx=a.b=c"},
             {{"display.width", "960"}, {"a.b", nullptr}}, 0, 1},
            // Warned once per key line (three) and once in the final pass.
            {"malformed override", {"--config=broken"}, {{"display.width", "960"}, {"broken", nullptr}}, 4, 1},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            qeConfigFile::HConfig config;
            ASSERT_EQ(qeConfigFile::RESULT_OK,
                      qeConfigFile::LoadFromBuffer(text, sizeof(text) - 1, (int)c.m_Args.size(), c.m_Args.data(), &config));
            ExpectValues(config, c.m_Values);
            // Here the lines are counted, not compared as a whole, because the malformed row mixes
            // both kinds of warning and their order is not under test.
            std::string log = TakeLog();
            EXPECT_EQ(c.m_InvalidWarnings, CountOf(log, "WARNING:YLIB: Invalid config option: --config=broken\n"));
            EXPECT_EQ(c.m_TwiceWarnings, CountOf(log, "specified twice"));
            qeConfigFile::Delete(config);
        }
    }

    TEST_F(ConfigFileTest, TypedGetters)
    {
        // The keys cover plain numbers, signs, surplus characters on either side, other notations
        // and values at and beyond the int32 limits.
        const char text[] =
            "[n]\n"
            "int = 960\n"
            "lead = \v 42\n"     // strtol skips the white space the parser keeps
            "neg = -7\n"
            "plus = +3\n"
            "trail = 960 \n"
            "empty =\n"
            "word = abc\n"
            "hex = 0x10\n"
            "big = 99999999999\n"
            "small = -99999999999\n"
            "max = 2147483647\n"
            "min = -2147483648\n"
            "f1 = 1e-3\n"
            "f2 = 2.5\n"
            "f3 = 1.5x\n";
        qeConfigFile::HConfig config;
        ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(text, sizeof(text) - 1, 0, nullptr, &config));
        // Discards what loading may have logged, so that the first row sees just what its getter
        // writes.
        TakeLog();

        struct IntCase
        {
            const char* m_Key;
            int32_t     m_Expected;
            const char* m_Warning;   // null: no warning
        };
        // The whole value must be consumed: "960 " leaves a blank and "0x10", read as decimal,
        // stops at the x, so both warn and return the default of -1. Numbers out of range are not
        // an error here: 99999999999 becomes INT32_MAX with no warning. A missing key gives the
        // default silently.
        const IntCase int_cases[] = {
            {"n.int", 960, nullptr},
            {"n.lead", 42, nullptr},
            {"n.neg", -7, nullptr},
            {"n.plus", 3, nullptr},
            {"n.trail", -1, "WARNING:YLIB: Unable to convert '960 ' to int\n"},
            {"n.empty", -1, "WARNING:YLIB: Unable to convert '' to int\n"},
            {"n.word", -1, "WARNING:YLIB: Unable to convert 'abc' to int\n"},
            {"n.hex", -1, "WARNING:YLIB: Unable to convert '0x10' to int\n"},
            {"n.big", INT32_MAX, nullptr},
            {"n.small", INT32_MIN, nullptr},
            {"n.max", INT32_MAX, nullptr},
            {"n.min", INT32_MIN, nullptr},
            {"n.missing", -1, nullptr},
        };
        for (const IntCase& c : int_cases)
        {
            SCOPED_TRACE(c.m_Key);
            EXPECT_EQ(c.m_Expected, qeConfigFile::GetInt(config, c.m_Key, -1));
            // The null is turned into "" because comparing a std::string with a null pointer is
            // undefined. An empty string then demands that nothing was logged.
            EXPECT_EQ(c.m_Warning ? c.m_Warning : "", TakeLog());
        }

        struct FloatCase
        {
            const char* m_Key;
            float       m_Expected;
            const char* m_Warning;
        };
        // The same rule as for integers: "1.5x" has a character left over and yields the default
        // with a warning, while the integer text "960" is a valid float.
        const FloatCase float_cases[] = {
            {"n.f1", 0.001f, nullptr},
            {"n.f2", 2.5f, nullptr},
            {"n.int", 960.0f, nullptr},
            {"n.f3", -1.0f, "WARNING:YLIB: Unable to convert '1.5x' to float\n"},
            {"n.empty", -1.0f, "WARNING:YLIB: Unable to convert '' to float\n"},
            {"n.missing", -1.0f, nullptr},
        };
        for (const FloatCase& c : float_cases)
        {
            SCOPED_TRACE(c.m_Key);
            EXPECT_FLOAT_EQ(c.m_Expected, qeConfigFile::GetFloat(config, c.m_Key, -1.0f));
            EXPECT_EQ(c.m_Warning ? c.m_Warning : "", TakeLog());
        }

        EXPECT_STREQ("abc", qeConfigFile::GetString(config, "n.word", "def"));
        EXPECT_STREQ("def", qeConfigFile::GetString(config, "n.missing", "def"));
        // A missing config answers the defaults.
        EXPECT_STREQ("def", qeConfigFile::GetString(nullptr, "n.word", "def"));
        // Differs from the stored 960, so the 5 can only be the default.
        EXPECT_EQ(5, qeConfigFile::GetInt(nullptr, "n.int", 5));
        qeConfigFile::Delete(config);
    }

    // Settings outside their range never reach the code they size: a warning
    // naming the key, then the default (or the nearest bound when clamping).
    TEST_F(ConfigFileTest, RangeCheckedGetters)
    {
        const char text[] =
            "[r]\n"
            "in = 7\n"
            "low = -1\n"
            "high = 4000000000\n"
            "word = x\n"
            "f = 0.5\n"
            "fneg = -0.5\n"
            "fbig = 1e30\n"
            "nan = nan\n"
            "inf = inf\n";
        qeConfigFile::HConfig config;
        ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(text, sizeof(text) - 1, 0, nullptr, &config));
        TakeLog();

        struct IntCase
        {
            const char* m_Key;
            bool        m_Clamp;
            int32_t     m_Expected;
            const char* m_Warning;   // null: no warning
        };
        // The range is 1 to 10 and the default 5. The value goes through the integer conversion
        // first, so 4000000000 is already cut to 2147483647 when the range is checked, and the
        // warning shows that number. A value that can't be converted gives the default with the
        // conversion warning alone, with no range warning after it.
        const IntCase int_cases[] = {
            {"r.in", false, 7, nullptr},
            {"r.missing", false, 5, nullptr},
            {"r.low", false, 5, "WARNING:YLIB: Invalid value -1 of \"r.low\" (1 to 10); using 5\n"},
            {"r.low", true, 1, "WARNING:YLIB: Invalid value -1 of \"r.low\" (1 to 10); using 1\n"},
            {"r.high", false, 5, "WARNING:YLIB: Invalid value 2147483647 of \"r.high\" (1 to 10); using 5\n"},
            {"r.high", true, 10, "WARNING:YLIB: Invalid value 2147483647 of \"r.high\" (1 to 10); using 10\n"},
            {"r.word", false, 5, "WARNING:YLIB: Unable to convert 'x' to int\n"},
        };
        for (const IntCase& c : int_cases)
        {
            SCOPED_TRACE(c.m_Key);
            EXPECT_EQ(c.m_Expected, qeConfigFile::GetIntInRange(config, c.m_Key, 5, 1, 10, c.m_Clamp));
            EXPECT_EQ(c.m_Warning ? c.m_Warning : "", TakeLog());
        }

        struct FloatCase
        {
            const char* m_Key;
            bool        m_Clamp;
            float       m_Expected;
            const char* m_Warning;
        };
        // The range is 0 to 1 and the default 0.25. For example, -0.5 becomes 0.25 without
        // clamping and 0 with it. Infinity parses as a number and is then refused by the range.
        const FloatCase float_cases[] = {
            {"r.f", false, 0.5f, nullptr},
            {"r.fneg", false, 0.25f, "WARNING:YLIB: Invalid value -0.5 of \"r.fneg\" (0 to 1); using 0.25\n"},
            {"r.fneg", true, 0.0f, "WARNING:YLIB: Invalid value -0.5 of \"r.fneg\" (0 to 1); using 0\n"},
            {"r.fbig", true, 1.0f, "WARNING:YLIB: Invalid value 1e+30 of \"r.fbig\" (0 to 1); using 1\n"},
            {"r.inf", false, 0.25f, "WARNING:YLIB: Invalid value inf of \"r.inf\" (0 to 1); using 0.25\n"},
            // NaN has no nearest bound: the default even when clamping.
            {"r.nan", true, 0.25f, "WARNING:YLIB: Invalid value nan of \"r.nan\" (0 to 1); using 0.25\n"},
        };
        for (const FloatCase& c : float_cases)
        {
            SCOPED_TRACE(c.m_Key);
            // A NaN slipping through would fail here too, since NaN compares equal to nothing.
            EXPECT_FLOAT_EQ(c.m_Expected, qeConfigFile::GetFloatInRange(config, c.m_Key, 0.25f, 0.0f, 1.0f, c.m_Clamp));
            EXPECT_EQ(c.m_Warning ? c.m_Warning : "", TakeLog());
        }
        qeConfigFile::Delete(config);
    }

    // The length limits apply to sections and keys, not to values: a value of 1 << 20 = 1048576
    // characters must come back whole. The 5000 distinct keys must all be accepted without a
    // duplicate warning.
    TEST_F(ConfigFileTest, ManyKeysAndHugeValues)
    {
        std::string text = "[big]\n";
        for (int i = 0; i < 5000; ++i)
            text += "key" + std::to_string(i) + " = value" + std::to_string(i) + "\n";
        const std::string huge(1 << 20, 'v');
        text += "huge = " + huge + "\n";
        qeConfigFile::HConfig config;
        ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(text.data(), (uint32_t)text.size(), 0, nullptr, &config));
        // Steps of 499 probe eleven keys spread over the range, from key0 to key4990, instead of
        // looking up all 5000.
        for (int i = 0; i < 5000; i += 499)
        {
            std::string key = "big.key" + std::to_string(i);
            EXPECT_EQ("value" + std::to_string(i), qeConfigFile::GetString(config, key.c_str(), ""));
        }
        EXPECT_EQ(huge, qeConfigFile::GetString(config, "big.huge", ""));
        EXPECT_EQ("", TakeLog());
        qeConfigFile::Delete(config);
    }

    TEST_F(ConfigFileTest, LoadSources)
    {
        const std::string text = "[project]\ntitle = Game\n";
        const std::string path = MakeFile("game.project", text);

        // Locations resolved relative to the working folder, so that names with
        // a one-letter or "data"/"host" scheme can exist as files.
        char cwd[PATH_MAX];
        // The working folder belongs to the whole process, so it is saved here and restored at the
        // end of the test.
        ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
        ASSERT_EQ(0, chdir(m_Dir.c_str()));
        MakeFile("c:game.project", text);
        MakeFile("data:game.project", text);
        MakeFile("host:game.project", text);
        // Made directly and not through MakeFile, since it is a folder and TearDown's unlink would
        // not remove it. It serves the row that tries to load a folder as a file.
        mkdir((m_Dir + "/folder").c_str(), 0700);

        struct Case
        {
            std::string          m_Location;
            qeConfigFile::Result m_Result;
        };
        const Case cases[] = {
            {path, qeConfigFile::RESULT_OK},
            {"game.project", qeConfigFile::RESULT_OK},
            {"file:" + path, qeConfigFile::RESULT_OK},
            {"file://" + path, qeConfigFile::RESULT_OK},
            {"c:game.project", qeConfigFile::RESULT_OK},
            {"data:game.project", qeConfigFile::RESULT_OK},
            {"host:game.project", qeConfigFile::RESULT_OK},
            {"d:game.project", qeConfigFile::RESULT_NO_FILE},
            {"missing.project", qeConfigFile::RESULT_NO_FILE},
            {"folder", qeConfigFile::RESULT_NO_FILE},
            {"data:missing", qeConfigFile::RESULT_NO_FILE},
            {"archive:game.project", qeConfigFile::RESULT_BAD_URI},
            {"http://localhost:1/game.project", qeConfigFile::RESULT_NO_FILE},
            {"https://localhost:1/game.project", qeConfigFile::RESULT_NO_FILE},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Location);
            // The override is passed with every location, so project.extra shows that command line
            // values are applied to loaded files as they are to buffers.
            const char* args[] = {"--config=project.extra=1"};
            qeConfigFile::HConfig config = (qeConfigFile::HConfig)1;
            EXPECT_EQ(c.m_Result, qeConfigFile::Load(c.m_Location.c_str(), 1, args, &config));
            if (c.m_Result == qeConfigFile::RESULT_OK)
            {
                ASSERT_NE(nullptr, config);
                ExpectValues(config, {{"project.title", "Game"}, {"project.extra", "1"}});
                qeConfigFile::Delete(config);
            }
            else
            {
                EXPECT_EQ(nullptr, config);
            }
        }
        std::string log = TakeLog();
        // The text 'http also matches the start of 'https, so the two rows together give 2.
        EXPECT_EQ(2u, CountOf(log, "ERROR:YLIB: Unable to load config file 'http"));

        // A path longer than the URI record holds is refused, not cut.
        const std::string long_path = m_Dir + "/" + std::string(3000, 'p');
        // The loads sharing this handle are all expected to fail, so there is nothing to delete
        // afterwards.
        qeConfigFile::HConfig config;
        EXPECT_EQ(qeConfigFile::RESULT_NO_FILE, qeConfigFile::Load(long_path.c_str(), 0, nullptr, &config));
        EXPECT_EQ("ERROR:YLIB: Config file path is too long: '" + long_path + "'\n", TakeLog());
        // So is an address whose host would be cut (it would name another host).
        const std::string long_host = "http://" + std::string(70, 'h') + "/game.projectc";
        EXPECT_EQ(qeConfigFile::RESULT_BAD_URI, qeConfigFile::Load(long_host.c_str(), 0, nullptr, &config));
        EXPECT_EQ("ERROR:YLIB: Config file address is too long: '" + long_host + "'\n", TakeLog());

        // Errors name the file.
        const std::string bad = MakeFile("bad.project", "[a]\nok=1\nbad\n");
        // The third line has no '=', which is a syntax error. The warning carries the path given
        // to Load in the place where buffer loads show '<buffer>'.
        EXPECT_EQ(qeConfigFile::RESULT_SYNTAX, qeConfigFile::Load(bad.c_str(), 0, nullptr, &config));
        EXPECT_EQ("WARNING:YLIB: Config file parse error in file '" + bad + "' at line: 3\n", TakeLog());

        // The subfolder has to be gone before TearDown, whose rmdir of the test folder would
        // otherwise fail.
        ASSERT_EQ(0, chdir(cwd));
        rmdir((m_Dir + "/folder").c_str());
    }

    // A null location or a null output pointer is a programming error that raises an assertion,
    // not a condition reported through a Result.
    TEST_F(ConfigFileTest, LoadAssertsOnNullArguments)
    {
        qeConfigFile::HConfig config;
        QE_EXPECT_ASSERT(qeConfigFile::Load(nullptr, 0, nullptr, &config), "url");
        QE_EXPECT_ASSERT(qeConfigFile::Load("game.project", 0, nullptr, nullptr), "config");
    }

    // The hooks stay registered for the whole process, so they act only while
    // this test runs.
    bool                  g_HooksActive = false;
    int                   g_Loaded = 0;
    int                   g_Deleting = 0;
    // Kept for comparing handles only. It still holds the old value after the config is deleted,
    // so it must not be used to read from.
    qeConfigFile::HConfig g_LastConfig = nullptr;
    // GetIntFirst appends 1 and GetIntSecond appends 2, which records the order in which the nodes
    // were asked.
    std::vector<int>      g_IntHookOrder;

    void OnLoaded(qeConfigFile::HConfig config)
    {
        if (g_HooksActive)
        {
            ++g_Loaded;
            g_LastConfig = config;
        }
    }

    void OnDeleting(qeConfigFile::HConfig config)
    {
        if (g_HooksActive)
        {
            ++g_Deleting;
            // Still readable while the hooks run.
            EXPECT_STREQ("1", qeConfigFile::GetString(config, "hook.a", ""));
        }
    }

    // Returning true replaces the answer with *out; false leaves it alone. Since hook.s is not in
    // the text, value is the caller's default, which may be null. The literals have static
    // lifetime, so the pointer stays valid after the hook returns.
    bool GetStringHook(qeConfigFile::HConfig, const char* key, const char* value, const char** out)
    {
        if (!g_HooksActive || strcmp(key, "hook.s") != 0)
            return false;
        *out = value ? "hooked" : "hooked default";
        return true;
    }

    bool GetIntFirst(qeConfigFile::HConfig, const char* key, int32_t value, int32_t* out)
    {
        // Compares the first five characters, so the order is recorded for every key under "hook."
        // and for no other.
        if (!g_HooksActive || strncmp(key, "hook.", 5) != 0)
            return false;
        g_IntHookOrder.push_back(1);
        *out = value * 10;
        // *out is written even when the hook then declines. For hook.b it holds 20, yet the getter
        // must return the stored 2, which proves that *out is ignored after false.
        return strcmp(key, "hook.a") == 0;
    }

    // Records that it was asked, then always declines, so the chain has to move on to the next
    // node.
    bool GetIntSecond(qeConfigFile::HConfig, const char* key, int32_t value, int32_t* out)
    {
        if (!g_HooksActive || strncmp(key, "hook.", 5) != 0)
            return false;
        g_IntHookOrder.push_back(2);
        return false;
    }

    bool GetFloatHook(qeConfigFile::HConfig, const char* key, float value, float* out)
    {
        if (!g_HooksActive || strcmp(key, "hook.f") != 0)
            return false;
        *out = value + 0.5f;
        return true;
    }

    TEST_F(ConfigFileTest, ExtensionHooks)
    {
        // The nodes stay linked after the test returns, so they need static storage. The flag
        // keeps a repeated run in the same process from registering them again.
        static qeConfigFile::ConfigExtension first;
        static qeConfigFile::ConfigExtension second;
        static bool registered = false;
        if (!registered)
        {
            qeConfigFile::RegisterExtension(&first, (void*)"first", OnLoaded, OnDeleting, GetStringHook, GetIntFirst, nullptr);
            qeConfigFile::RegisterExtension(&second, (void*)"second", nullptr, nullptr, nullptr, GetIntSecond, GetFloatHook);
            // Linking a node again leaves the list as it is.
            qeConfigFile::RegisterExtension(&second, (void*)"second", nullptr, nullptr, nullptr, GetIntSecond, GetFloatHook);
            registered = true;
        }
        // The counters are reset too, because a repeated run would start with those of the
        // previous one.
        g_HooksActive = true;
        g_Loaded = g_Deleting = 0;
        g_IntHookOrder.clear();

        const char text[] = "[hook]\na = 1\nb = 2\n";
        qeConfigFile::HConfig config;
        ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(text, sizeof(text) - 1, 0, nullptr, &config));
        // The hook ran once and was given the same handle that the caller receives.
        EXPECT_EQ(1, g_Loaded);
        EXPECT_EQ(config, g_LastConfig);

        // The second node is the head: it is asked first and declines.
        EXPECT_EQ(10, qeConfigFile::GetInt(config, "hook.a", 0));
        // GetIntFirst turned the stored 1 into 1 * 10 = 10 after GetIntSecond had declined. A
        // single 2 also shows that registering the second node twice did not add it twice.
        EXPECT_EQ((std::vector<int>{2, 1}), g_IntHookOrder);
        EXPECT_EQ(2, qeConfigFile::GetInt(config, "hook.b", 0));
        // Both integer hooks turn down keys outside "hook.", so the caller's default comes through
        // unchanged.
        EXPECT_EQ(7, qeConfigFile::GetInt(config, "other.c", 7));
        EXPECT_STREQ("hooked", qeConfigFile::GetString(config, "hook.s", "x"));
        EXPECT_STREQ("hooked default", qeConfigFile::GetString(config, "hook.s", nullptr));
        // hook.f is not in the text, so the hook receives the default 1.0 and adds 0.5.
        EXPECT_FLOAT_EQ(1.5f, qeConfigFile::GetFloat(config, "hook.f", 1.0f));

        qeConfigFile::Delete(config);
        EXPECT_EQ(1, g_Deleting);

        // A failed load runs no hook.
        EXPECT_EQ(qeConfigFile::RESULT_SYNTAX, qeConfigFile::LoadFromBuffer("bad", 3, 0, nullptr, &config));
        // Still 1 from the successful load above.
        EXPECT_EQ(1, g_Loaded);
        // From here on the registered hooks decline at once, so configs loaded by other tests are
        // not altered or counted.
        g_HooksActive = false;
    }

    // Needs no folder or log, so it doesn't use the fixture. The last two rows cast numbers that
    // match no named result and must give the fallback text.
    TEST(ConfigFileResult, EveryResultHasText)
    {
        const struct
        {
            qeConfigFile::Result m_Result;
            const char*          m_Text;
        } cases[] = {
            {qeConfigFile::RESULT_OK, "RESULT_OK"},
            {qeConfigFile::RESULT_NO_FILE, "RESULT_NO_FILE"},
            {qeConfigFile::RESULT_TOO_LONG, "RESULT_TOO_LONG"},
            {qeConfigFile::RESULT_SYNTAX, "RESULT_SYNTAX"},
            {qeConfigFile::RESULT_READ_ERROR, "RESULT_READ_ERROR"},
            {qeConfigFile::RESULT_BAD_URI, "RESULT_BAD_URI"},
            {(qeConfigFile::Result)-6, "RESULT_UNKNOWN"},
            {(qeConfigFile::Result)1, "RESULT_UNKNOWN"},
        };
        for (const auto& c : cases)
            EXPECT_STREQ(c.m_Text, qeConfigFile::ResultToString(c.m_Result));
    }
}
