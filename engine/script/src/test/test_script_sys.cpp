// The "sys" module through real scripts: save files and their failures,
// table blobs, settings, system information, urls, raw resources, requests
// to the engine and the debugger hook.
#include "test_script_sys_helpers.h"

#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <qesdk/resource/resource.h>
#include <qesdk/script/script_ydf.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/sys.h>
#include <qetest/assert_death.h>

#include "engine_ydf.h"
#include "script/script_sys_private.h"

using namespace qeScriptSysTest;

namespace
{
    // Hex text to bytes, and a deep comparison, for the scripts of these tests.
    const char LUA_HELPERS[] =
        "function unhex(h) return (h:gsub('%x%x', function(x) return string.char(tonumber(x, 16)) end)) end\n"
        "function same(a, b)\n"
        "    if type(a) ~= 'table' or type(b) ~= 'table' then return a == b end\n"
        "    for k, v in pairs(a) do if not same(v, b[k]) then return false end end\n"
        "    for k in pairs(b) do if a[k] == nil then return false end end\n"
        "    return true\n"
        "end\n"
        "function describe(v) return type(v) .. ':' .. tostring(v) end\n";

    // Tests run Lua chunks and compare outcomes as text: Eval turns a result into "type:value",
    // and ScriptError turns a raised error into its first message. A chunk reports positions under
    // the name "test", so an error raised on its first line begins with "test:1: ".
    // NextTempCounter and TempName together predict the temporary file name of the save that
    // follows.
    class ScriptSysModuleTest : public ScriptSysTest
    {
    protected:
        void SetUp() override
        {
            // The base fixture has to come up first, because the helper chunk needs its Lua state.
            // The helpers are plain globals, so every later chunk on the same state can call them,
            // and Eval depends on describe being there.
            ScriptSysTest::SetUp();
            ExpectRun(LUA_HELPERS);
        }

        // The error a chunk raises, without the traceback the log line adds.
        std::string ScriptError(const char* source)
        {
            std::string error = RunError(source);
            // Cutting at the first traceback leaves a text that depends on the error alone, so
            // tests can compare the whole message for equality. A message without a traceback is
            // returned unchanged.
            size_t traceback = error.find("\nstack traceback:");
            return traceback == std::string::npos ? error : error.substr(0, traceback);
        }

        // "type:value" of a Lua expression.
        std::string Eval(const std::string& expression)
        {
            // The value travels through the global RESULT, since each chunk is run on its own.
            // describe takes one parameter, so further results of a call are dropped, and a call
            // that returns nothing reads as "nil:nil", just like one that returns nil.
            std::string chunk = "RESULT = describe(" + expression + ")";
            // A failing chunk yields the logged error instead of a value. The caller's comparison
            // then fails with the reason in its output, and a stale RESULT from an earlier call is
            // not read.
            if (Run(chunk.c_str()) != 0)
                return "error: " + Joined(TakeLines(qeLog::SEVERITY_ERROR));
            lua_getglobal(L, "RESULT");
            // The text is copied into the std::string before the pop, because Lua may collect the
            // string once nothing on the stack or in a table refers to it.
            std::string result = lua_tostring(L, -1);
            lua_pop(L, 1);
            return result;
        }

        // The temporary name a save of path uses with the given counter.
        static std::string TempName(const std::string& path, uint32_t counter)
        {
            // The longest suffix is 11 characters of fixed text, 8 hex digits, an underscore and
            // an 11 character int, 31 in all plus the terminator, so 64 bytes cannot be overrun.
            char suffix[64];
            // The hash covers the final path without the suffix and is printed in hex, while the
            // counter is decimal. Two saves of one path therefore differ in the last number alone.
            // These formats must match the save code, or the tests that predict names fail.
            snprintf(suffix, sizeof(suffix), ".morveltmp_%x_%d", qeHashString32(path.c_str()), (int)counter);
            return path + suffix;
        }

        // The counter of the next save, read from the name a failing save reports.
        uint32_t NextTempCounter()
        {
            // The parent folder does not exist, so the probing save fails when it opens its
            // temporary file. It leaves nothing on disk, but its error spells out the name it
            // tried.
            std::string missing = m_Dir / "no_such_folder/probe";
            std::string error = ScriptError(("sys.save(" + LuaQuote(missing) + ", {})").c_str());
            std::string prefix = "Could not open the file " + missing + ".morveltmp_";
            size_t at = error.find(prefix);
            EXPECT_NE(std::string::npos, at) << error;
            // EXPECT_NE does not leave the function, so a message without the prefix has to be
            // handled here. Otherwise the search below would start from npos plus the prefix
            // length, which wraps round to an arbitrary offset.
            if (at == std::string::npos)
                return 0;
            // Hex digits hold no underscore, so the first one after the prefix separates the hash
            // from the counter. The prefix itself ends in an underscore, which is why the search
            // starts behind it.
            size_t underscore = error.find('_', at + prefix.size());
            // The probe used up a number itself, hence the added one: a reported name ending in
            // "_41" gives 42. strtoul stops at the comma that follows the digits. The answer holds
            // until another save takes a number, so callers make the save under test right after
            // asking.
            return (uint32_t)strtoul(error.c_str() + underscore + 1, nullptr, 10) + 1;
        }
    };

    // ---------------------------------------------------------------- save and load

    TEST_F(ScriptSysModuleTest, SaveThenLoadGivesTheTableBackAndLeavesOnlyTheFile)
    {
        // The table mixes array items, a fraction, a negative key, a string with an embedded zero,
        // engine value types and a hash used as a key. same looks each key up in the other table,
        // in both directions, so a lost key and an added one both fail.
        ExpectRun(
            "local path = DIR .. '/game.sav'\n"
            "local t = {1, 2.5, 'three', true, nested = {deep = {[-3] = 'minus', text = 'a\\0b'}},\n"
            "           v = vmath.vector3(1, 2, 3), q = vmath.quat(0, 0, 0, 1), h = hash('player'),\n"
            "           [hash('key')] = 'by hash'}\n"
            "assert(sys.save(path, t) == true)\n"
            "local back = sys.load(path)\n"
            "assert(same(back, t), 'round trip')\n"
            "assert(back.v == vmath.vector3(1, 2, 3) and back.h == hash('player'))\n"
            // A second save replaces the first.
            "assert(sys.save(path, {only = 'this'}))\n"
            "assert(same(sys.load(path), {only = 'this'}))\n");
        // The folder listing catches what a load cannot: a temporary file left by either of the
        // two saves would appear beside game.sav.
        EXPECT_EQ(std::vector<std::string>{"game.sav"}, ListFolder(m_Dir.m_Path));
    }

    TEST_F(ScriptSysModuleTest, EverySaveTakesTheNextTemporaryName)
    {
        // A non-empty folder under the save's name makes the final rename fail,
        // and the error names the temporary file.
        std::string busy = m_Dir / "busy";
        ASSERT_EQ(0, mkdir(busy.c_str(), 0700));
        WriteFile(busy + "/keep", "x");

        // The counter is read once and each failing save then moves it on by one. If the probe
        // returns 8, the two saves must name temporary files ending in "_8" and "_9", which shows
        // that a failed save does not give its number back.
        uint32_t counter = NextTempCounter();
        for (int i = 0; i < 2; ++i)
        {
            std::string expected = "Could not rename " + TempName(busy, counter + i) + " to the file " + busy + ".";
            EXPECT_EQ("test:1: " + expected, ScriptError(("sys.save(" + LuaQuote(busy) + ", {1})").c_str()));
        }
        // The folder is untouched and no temporary file piles up beside it.
        EXPECT_EQ("x", ReadFile(busy + "/keep"));
        // A listing with just the folder proves that both saves removed their temporary files
        // after the rename failed.
        EXPECT_EQ(std::vector<std::string>{"busy"}, ListFolder(m_Dir.m_Path));
    }

    TEST_F(ScriptSysModuleTest, FailedSavesRaiseAndKeepThePreviousFile)
    {
        std::string save = m_Dir / "keep.sav";
        // The path goes in as a global so that the sources below can say SAVE without quoting it.
        SetGlobalString("SAVE", save);
        ExpectRun("assert(sys.save(SAVE, {version = 1}))");
        // The raw bytes are kept, not the loaded table, so that even a rewrite with equal content
        // but different bytes would be noticed at the end.
        std::string before = ReadFile(save);

        // Names counted from DIR: 1024 bytes fail the length check, 1023 the temporary name.
        std::string name1024 = m_Dir.m_Path + "/" + std::string(1023 - m_Dir.m_Path.size(), 'n');
        // With a folder path of 20 characters, the name above is 20 + 1 + 1003 = 1024 bytes, and
        // dropping its last character gives 1023. That length would fit by itself, but the suffix
        // of the temporary name pushes it over the limit.
        std::string name1023 = name1024.substr(0, 1023);
        ASSERT_EQ(1024u, name1024.size());
        struct Case
        {
            std::string m_Source;
            std::string m_Error;   // the whole error, position included
        };
        // The bad tables carry version = 2 where the good file holds version = 1. A save that
        // touched the file before it noticed the function or the cycle would change the bytes
        // compared below. The type errors come from the argument check, the others from the path
        // check and the table writer.
        const Case cases[] = {
            {"sys.save(" + LuaQuote(name1024) + ", {})", "test:1: Could not write to the file " + name1024 + ". Path too long."},
            {"sys.save(" + LuaQuote(name1023) + ", {})", "test:1: Could not write to the file " + name1023 + ". Path too long."},
            {"sys.save(SAVE, 5)", "test:1: bad argument #2 to 'save' (table expected, got number)"},
            {"sys.save({}, {})", "test:1: bad argument #1 to 'save' (string expected, got table)"},
            {"sys.save(SAVE, {version = 2, f = print})", "test:1: unsupported value type in table: function"},
            {"local t = {version = 2}; t.self = t; sys.save(SAVE, t)", "test:1: Save table is recursive!"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Error, ScriptError(c.m_Source.c_str())) << c.m_Source;

        std::string missing = m_Dir / "missing/x.sav";
        // The number is asked for here, after the cases, so the expected name does not depend on
        // how many numbers those failing saves used up.
        uint32_t counter = NextTempCounter();
        EXPECT_EQ("test:1: Could not open the file " + TempName(missing, counter) + ", reason: No such file or directory.",
                  ScriptError(("sys.save(" + LuaQuote(missing) + ", {})").c_str()));

        EXPECT_EQ(before, ReadFile(save));
        EXPECT_EQ(std::vector<std::string>{"keep.sav"}, ListFolder(m_Dir.m_Path));
    }

    TEST_F(ScriptSysModuleTest, AFailedWriteDeletesTheTemporaryFile)
    {
        // The next temporary name leads to a device that refuses every byte.
        std::string save = m_Dir / "full.sav";
        // The whole setup rests on this prediction. With a wrong number the save would open an
        // ordinary file, succeed, and fail the comparison of the error text.
        uint32_t counter = NextTempCounter();
        std::string temp = TempName(save, counter);
        // Opening the temporary name follows the link to /dev/full, where writing gives "No space
        // left on device". This exercises the write failure without filling a real disk.
        ASSERT_EQ(0, symlink("/dev/full", temp.c_str()));

        EXPECT_EQ("test:1: Could not write to the file " + save + ", reason: No space left on device.",
                  ScriptError(("sys.save(" + LuaQuote(save) + ", {1, 2, 3})").c_str()));
        // An empty folder shows two things at once: the link under the temporary name was deleted,
        // and no full.sav was put in place by a rename.
        EXPECT_TRUE(ListFolder(m_Dir.m_Path).empty());
    }

    TEST_F(ScriptSysModuleTest, LoadReadsOlderVersionsAndRefusesBadFiles)
    {
        ExpectRun(
            // No file: an empty table, as on a first start.
            "assert(same(sys.load(DIR .. '/none.sav'), {}))\n"
            // Versions 1 (zero-terminated keys, LEB128 numbers) and 3 (negative keys).
            "local f = io.open(DIR .. '/v1.sav', 'wb'); f:write(unhex('4844544201000000020003010101040161000000')); f:close()\n"
            "assert(same(sys.load(DIR .. '/v1.sav'), {[1] = true, a = false}))\n"
            "f = io.open(DIR .. '/v3.sav', 'wb'); f:write(unhex('48445442030000000100400402000000010000007' .. '8')); f:close()\n"
            "assert(same(sys.load(DIR .. '/v3.sav'), {[-2] = 'x'}))\n");

        std::string blob;
        {
            // The blob comes from the current writer, so the damaged files below start out as
            // valid data of the current version. It is fetched with its length because a blob can
            // contain zero bytes that would end a C string early.
            ExpectRun("BLOB = sys.serialize({name = 'a fairly long text value', list = {1, 2, 3}})");
            lua_getglobal(L, "BLOB");
            size_t length = 0;
            const char* data = lua_tolstring(L, -1, &length);
            blob.assign(data, length);
            lua_pop(L, 1);
        }
        std::string newer = blob;
        // The blob starts with the four letters "HDTB", so index 4 is the first byte after them.
        // Setting it to 6 makes the reader report version 0x6, one above the current 0x5, while
        // the rest of the data stays intact.
        newer[4] = 6;
        struct Case
        {
            const char* m_Name;
            std::string m_Content;
            const char* m_Error;   // start of the error after the position
        };
        // The files fail at different depths. An empty one is shorter than the 8 byte header,
        // plain text without the leading letters counts as version 0, header.sav ends 2 bytes
        // after the header, and cut.sav loses its last 5 bytes.
        const Case cases[] = {
            {"empty.sav", "", "Not enough data to read table header (buffer size: 0, header size: 8)"},
            {"text.sav", "this is no table, just text", "Unsupported serialized table data: version = 0x0 (current = 0x5)"},
            {"newer.sav", newer, "Unsupported serialized table data: version = 0x6 (current = 0x5)"},
            {"cut.sav", blob.substr(0, blob.size() - 5), "Reading outside of buffer"},
            {"header.sav", blob.substr(0, 10), "Reading outside of buffer"},
        };
        for (const Case& c : cases)
        {
            WriteFile(m_Dir / c.m_Name, c.m_Content);
            std::string error = ScriptError(("sys.load(DIR .. '/" + std::string(c.m_Name) + "')").c_str());
            // A find result of 0 means that the error begins with the expected text. Whatever the
            // reader adds after it is left open, so more detail there does not break the test.
            EXPECT_EQ(0u, error.find(std::string("test:1: ") + c.m_Error)) << c.m_Name << ": " << error;
        }

        // A folder opens but cannot be read.
        ASSERT_EQ(0, mkdir((m_Dir / "folder.sav").c_str(), 0700));
        // On Linux a folder can be opened for reading, but reading from it fails. The load must
        // report that as an error and not return the empty table it gives for a file that does not
        // exist.
        EXPECT_EQ("test:1: Could not read from the file " + (m_Dir / "folder.sav") + ".",
                  ScriptError("sys.load(DIR .. '/folder.sav')"));
    }

    // The global function sized keeps base, the blob size for an empty string, as an upvalue. It
    // can therefore build a table whose blob has an exact size: for 524288 bytes it repeats 'x'
    // 524288 - base times.
    TEST_F(ScriptSysModuleTest, BlobsOverTheStaticBufferUseAHeapBlockOnlyThen)
    {
        // The blob of {s = string.rep('x', n)} grows one byte per character.
        ExpectRun(
            "local base = #sys.serialize({s = ''})\n"
            "assert(#sys.serialize({s = 'x'}) == base + 1)\n"
            "function sized(bytes) return {s = string.rep('x', bytes - base)} end\n"
            "assert(#sys.serialize(sized(524288)) == 524288)\n");

        struct Case
        {
            uint32_t m_Bytes;
            uint32_t m_HeapBlocks;   // per save + load + serialize
        };
        // 524288 bytes, which is 512 * 1024, still fit the static buffer, so no heap block is
        // counted. With one byte more, save, load and serialize each take one, which makes 3.
        const Case cases[] = {{524288, 0}, {524289, 3}};
        for (const Case& c : cases)
        {
            // The count is a running total, so the test compares the difference across one chunk.
            // Blocks taken by earlier chunks do not matter then.
            uint32_t before = qeScript::GetSysHeapBufferCount();
            std::string source = "local t = sized(" + std::to_string(c.m_Bytes) + ")\n"
                                 "assert(sys.save(DIR .. '/big.sav', t))\n"
                                 "assert(same(sys.load(DIR .. '/big.sav'), t))\n"
                                 "assert(#sys.serialize(t) == " + std::to_string(c.m_Bytes) + ")\n";
            ExpectRun(source.c_str());
            EXPECT_EQ(c.m_HeapBlocks, qeScript::GetSysHeapBufferCount() - before) << c.m_Bytes;
        }

        // A reader error over a heap block reads as one over the static buffer
        // (and the block is freed: the leak checker would report it).
        ExpectRun("local f = io.open(DIR .. '/big.sav', 'rb'); local data = f:read('*a'); f:close()\n"
                  "f = io.open(DIR .. '/cut.sav', 'wb'); f:write(data:sub(1, #data - 1)); f:close()\n");
        std::string error = ScriptError("sys.load(DIR .. '/cut.sav')");
        EXPECT_EQ(0u, error.find("test:1: Reading outside of buffer")) << error;
    }

    TEST_F(ScriptSysModuleTest, SerializeAndDeserialize)
    {
        // The byte string holds zeros and the value 255, which shows that strings are stored by
        // length and come back byte for byte. The empty table is checked as well, since it is the
        // smallest valid blob.
        ExpectRun(
            "local t = {bytes = '\\0\\1\\2\\255', [1] = {x = 1}, n = -0.5, flag = false}\n"
            "local blob = sys.serialize(t)\n"
            "assert(type(blob) == 'string' and blob:sub(1, 4) == 'HDTB')\n"
            "assert(same(sys.deserialize(blob), t))\n"
            "assert(same(sys.deserialize(sys.serialize({})), {}))\n");
        struct Case
        {
            const char* m_Source;
            const char* m_Error;
        };
        // A coroutine stands for the types that have no stored form. The string 'HDTB' has the
        // right start but is 4 bytes long against a header of 8, and sub(1, -2) drops the last
        // byte so that the reader runs past the end.
        const Case cases[] = {
            {"sys.serialize('text')", "test:1: bad argument #1 to 'serialize' (table expected, got string)"},
            {"sys.serialize({co = coroutine.create(print)})", "test:1: unsupported value type in table: thread"},
            {"sys.deserialize({})", "test:1: bad argument #1 to 'deserialize' (string expected, got table)"},
            {"sys.deserialize('HDTB')", "test:1: Not enough data to read table header (buffer size: 4, header size: 8)"},
            {"sys.deserialize(sys.serialize({a = 'text'}):sub(1, -2))", "test:1: Reading outside of buffer"},
        };
        for (const Case& c : cases)
        {
            std::string error = ScriptError(c.m_Source);
            EXPECT_EQ(0u, error.find(c.m_Error)) << c.m_Source << ": " << error;
        }
    }

    // ---------------------------------------------------------------- save file path

    TEST_F(ScriptSysModuleTest, SaveFilePath)
    {
        // The data folder is moved into the test folder, so the real one of the user running the
        // tests is left alone.
        ScopedEnv data_home("XDG_DATA_HOME", (m_Dir / "data").c_str());
        {
            ScopedEnv save_home("QE_SAVE_HOME", nullptr);
            EXPECT_EQ("string:" + (m_Dir / "data/mygame/slot1.sav"), Eval("sys.get_save_file('mygame', 'slot1.sav')"));
            struct stat st;
            // Asking for a path has a side effect: the folder of the application must exist
            // afterwards, together with the missing "data" folder above it. A script can then save
            // straight to the returned path.
            EXPECT_EQ(0, stat((m_Dir / "data/mygame").c_str(), &st));
            // A number is accepted as the file name and turned into its text, as Lua does for
            // string arguments.
            EXPECT_EQ("string:" + (m_Dir / "data/mygame/7"), Eval("sys.get_save_file('mygame', 7)"));
            EXPECT_EQ("test:1: Unable to locate application support path for \"\": (-21)",
                      ScriptError("sys.get_save_file('', 'x')"));
            EXPECT_EQ(0u, ScriptError("sys.get_save_file('mygame')").find("test:1: bad argument #2 to 'get_save_file'"));
        }
        {
            // The override replaces the folder whatever the application id.
            std::string home = m_Dir / "override";
            // Unlike the path in the block above, the expected one holds no application id: the id
            // "other" does not appear between the override folder and the file name.
            ScopedEnv save_home("QE_SAVE_HOME", home.c_str());
            EXPECT_EQ("string:" + home + "/slot.sav", Eval("sys.get_save_file('other', 'slot.sav')"));
        }

        // A path that does not fit is refused, not cut to another file's name.
        std::string long_home(1000, 'h');
        ScopedEnv save_home("QE_SAVE_HOME", ("/" + long_home).c_str());
        // The folder takes 1001 characters with its leading slash, and the separator makes it
        // 1002, so 21 are left for the name to reach 1023. One more "g" makes 1024, which must be
        // refused.
        std::string fits(1023 - 1002, 'f');
        EXPECT_EQ("string:/" + long_home + "/" + fits, Eval("sys.get_save_file('g', '" + fits + "')"));
        EXPECT_EQ("test:1: The save file path of \"" + fits + "g\" for \"g\" is too long (max 1023 characters).",
                  ScriptError(("sys.get_save_file('g', '" + fits + "g')").c_str()));
        // Here the folder is over the limit before any file name is added, so even the one-letter
        // name is refused.
        std::string too_long_home(1100, 'h');
        ScopedEnv long_save_home("QE_SAVE_HOME", too_long_home.c_str());
        EXPECT_EQ("test:1: The save file path of \"s\" for \"g\" is too long (max 1023 characters).",
                  ScriptError("sys.get_save_file('g', 's')"));
    }

    TEST_F(ScriptSysModuleTest, SaveFileNamesStayInsideTheSaveArea)
    {
        // The support folder sits two levels down so that an escape would land inside the test
        // folder. For example, data/support/game/../../escaped/slot resolves to data/escaped/slot,
        // which the checks at the end can see.
        ScopedEnv data_home("XDG_DATA_HOME", (m_Dir / "data/support").c_str());
        ScopedEnv save_home("QE_SAVE_HOME", nullptr);
        // {application id, file name, which one is refused: 'i' or 'f'}; a
        // backslash is written twice in the Lua source.
        struct Case
        {
            const char* m_Id;
            const char* m_File;
            char        m_Refused;
        };
        // The rule is stricter than a test for parent folders. "game..x" is refused because it
        // contains two dots in a row, although it leads nowhere, and backslashes count as
        // separators on this platform too.
        const Case cases[] = {
            {"..", "slot", 'i'},
            {"../escaped", "slot", 'i'},
            {"a/../../escaped", "slot", 'i'},
            {"/abs", "slot", 'i'},
            {"..\\\\escaped", "slot", 'i'},
            {".", "slot", 'i'},
            {"game..x", "slot", 'i'},
            {"game", "../../escaped/slot", 'f'},
            {"game", "sub/slot", 'f'},
            {"game", "..", 'f'},
            {"game", ".", 'f'},
            {"game", "a\\\\b", 'f'},
        };
        for (const Case& c : cases)
        {
            std::string name = c.m_Refused == 'i' ? c.m_Id : c.m_File;
            // The message shows the name as Lua sees it, with single backslashes. Each pair loses
            // one character and the search goes on behind the one that remains, so the text
            // ..\\escaped becomes ..\escaped before it is compared.
            for (size_t at = name.find("\\\\"); at != std::string::npos; at = name.find("\\\\", at + 1))
                name.erase(at, 1);
            std::string expected = std::string("test:1: ") + (c.m_Refused == 'i' ? "The application id \"" : "The save file name \"") +
                                   name + "\" is not a plain name (no path separators, \".\" or \"..\").";
            std::string call = std::string("sys.get_save_file('") + c.m_Id + "', '" + c.m_File + "')";
            EXPECT_EQ(expected, ScriptError(call.c_str())) << call;
        }
        // Nothing was created, not even the support folder.
        struct stat st;
        // These checks have to come before the accepted call at the end, because a successful
        // get_save_file creates its folders and "data" would then exist.
        EXPECT_NE(0, stat((m_Dir / "data").c_str(), &st));
        EXPECT_NE(0, stat((m_Dir / "escaped").c_str(), &st));
        // Plain names with dots still pass.
        EXPECT_EQ("string:" + (m_Dir / "data/support/my.game/slot.1.sav"), Eval("sys.get_save_file('my.game', 'slot.1.sav')"));
    }

    // ---------------------------------------------------------------- information

    TEST_F(ScriptSysModuleTest, SystemInformationMirrorsTheSystemRecord)
    {
        qeSys::SystemInfo info = {};
        qeSys::CollectSystemInfo(&info);
        // The count of 11 is the nine keys compared below plus user_agent and device_ident. A key
        // added to the table has to be counted here, and the loop wants it to be a string unless
        // it is gmt_offset.
        ExpectRun(
            "INFO = sys.get_sys_info()\n"
            "local count = 0\n"
            "for k, v in pairs(INFO) do count = count + 1; assert(type(v) == (k == 'gmt_offset' and 'number' or 'string'), k) end\n"
            "assert(count == 11, count)\n"
            "assert(INFO.user_agent == '' and INFO.device_ident == '')\n"
            "assert(same(sys.get_sys_info({ignore_secure = true}), INFO))\n");
        struct Case
        {
            const char* m_Key;
            std::string m_Expected;
        };
        const Case cases[] = {
            {"device_model", info.m_DeviceModel},
            {"manufacturer", info.m_Manufacturer},
            {"system_name", "Linux"},
            {"system_version", info.m_SystemVersion},
            {"api_version", info.m_ApiVersion},
            {"language", info.m_Language},
            {"device_language", info.m_DeviceLanguage},
            {"territory", info.m_Territory},
            {"gmt_offset", std::to_string(info.m_GmtOffset)},
        };
        // "string:" and "number:" are both 7 characters long, so one substr strips either prefix.
        // An absent field gives "nil:nil", also 7 characters, and so reads as an empty text and
        // does not make substr throw.
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Expected, Eval(std::string("INFO.") + c.m_Key).substr(7)) << c.m_Key;
        EXPECT_EQ(0u, ScriptError("sys.get_sys_info('secure')").find("test:1: bad argument #1 to 'get_sys_info' (table expected, got string)"));
    }

    TEST_F(ScriptSysModuleTest, EngineApplicationAndPathAnswers)
    {
        qeSys::EngineInfoParam param;
        qeSys::InitEngineInfoParam(&param);
        // get_engine_info has to answer from the record set here, so the expected values below are
        // taken from the same param.
        qeSys::SetEngineInfo(param);
        char exe[PATH_MAX] = {};
        // readlink does not write a terminator. The zeroed array together with the size less one
        // keeps the path terminated whatever its length.
        ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
        std::string exe_folder = std::string(exe).substr(0, std::string(exe).rfind('/'));
        char host_path[1024];
        // The expected text comes from the same system call that the script function wraps. The
        // test thus checks that the path is handed through, not how the dots in it are treated.
        qeSys::GetHostPath(host_path, sizeof(host_path), "a/./b/../c");
        WriteFile(m_Dir / "present", "x");

        struct Case
        {
            std::string m_Expression;
            std::string m_Expected;
        };
        // The order of the connectivity rows matters: the host is changed between two reads, and
        // the second read must still say connected. set_connectivity_host returns nothing, which
        // Eval shows as "nil:nil".
        const Case cases[] = {
            {"sys.get_engine_info().version", std::string("string:") + param.m_Version},
            {"sys.get_engine_info().version_sha1", std::string("string:") + param.m_VersionSHA1},
            {"sys.get_engine_info().is_debug", std::string("boolean:") + (param.m_IsDebug ? "true" : "false")},
            {"sys.get_application_info('com.example.other').installed", "boolean:false"},
            {"sys.get_application_path()", "string:" + exe_folder},
            {"sys.exists(DIR .. '/present')", "boolean:true"},
            {"sys.exists(DIR)", "boolean:true"},
            {"sys.exists(DIR .. '/absent')", "boolean:false"},
            {"sys.get_host_path('a/./b/../c')", std::string("string:") + host_path},
            {"sys.get_connectivity()", "number:1"},
            {"sys.set_connectivity_host('no-such-host.invalid')", "nil:nil"},
            {"sys.get_connectivity() == sys.NETWORK_CONNECTED", "boolean:true"},
            {"sys.NETWORK_DISCONNECTED", "number:0"},
            {"sys.NETWORK_CONNECTED", "number:1"},
            {"sys.NETWORK_CONNECTED_CELLULAR", "number:2"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Expected, Eval(c.m_Expression)) << c.m_Expression;
        // A SHA1 digest has 20 bytes, which makes 40 hex digits. The row above compares the
        // script's value with this field, so the length holds for both.
        EXPECT_EQ(40u, strlen(param.m_VersionSHA1));
    }

    TEST_F(ScriptSysModuleTest, InterfaceAddresses)
    {
        // The native list is fetched just before the script asks for its own. The comparison
        // relies on both calls seeing the same interfaces in the same order.
        qeSocket::IfAddr addresses[qeScript::SYS_MAX_IFADDRS];
        uint32_t count = 0;
        qeSocket::GetIfAddresses(addresses, qeScript::SYS_MAX_IFADDRS, &count);
        // family, address and mac may be nil, because an interface can be up without an address or
        // have no hardware address. name, up and running must be there for each entry.
        ExpectRun(
            "ADDRS = sys.get_ifaddrs()\n"
            "assert(#ADDRS <= 16)\n"
            "for i, a in ipairs(ADDRS) do\n"
            "    assert(type(a.name) == 'string' and #a.name > 0)\n"
            "    assert(a.family == 'ipv4' or a.family == 'ipv6' or a.family == nil)\n"
            "    assert(a.address == nil or a.address:match('^%d+%.%d+%.%d+%.%d+$') or a.address:find(':'), a.address)\n"
            "    assert(a.mac == nil or a.mac:match('^%x%x:%x%x:%x%x:%x%x:%x%x:%x%x$'), a.mac)\n"
            "    assert(type(a.up) == 'boolean' and type(a.running) == 'boolean')\n"
            "end\n");
        EXPECT_EQ("number:" + std::to_string(count), Eval("#ADDRS"));
        for (uint32_t i = 0; i < count; ++i)
        {
            // Lua arrays start at 1, so the native entry 0 is compared with ADDRS[1].
            std::string entry = "ADDRS[" + std::to_string(i + 1) + "]";
            EXPECT_EQ(std::string("string:") + addresses[i].m_Name, Eval(entry + ".name"));
            EXPECT_EQ((addresses[i].m_Flags & qeSocket::FLAGS_UP) ? "boolean:true" : "boolean:false", Eval(entry + ".up"));
            // An address is expected only if the flag says that the interface has one. The
            // returned text belongs to the caller and is freed below, where a null pointer does no
            // harm.
            char* text = (addresses[i].m_Flags & qeSocket::FLAGS_INET) ? qeSocket::AddressToIPString(addresses[i].m_Address) : nullptr;
            EXPECT_EQ(text ? std::string("string:") + text : "nil:nil", Eval(entry + ".address"));
            free(text);
        }
    }

    // ---------------------------------------------------------------- error handler

    TEST_F(ScriptSysModuleTest, ErrorHandlerGoesToTheDebugTable)
    {
        // On success the function returns nil and the handler sits in debug.__error_handler. The
        // engine's error path passes it a source, a message and a traceback, which the closure
        // keeps in HANDLED for the check that follows.
        ExpectRun(
            "HANDLED = nil\n"
            "local result = sys.set_error_handler(function(source, message, traceback) HANDLED = {source, message, traceback} end)\n"
            "assert(result == nil)\n"
            "assert(type(debug.__error_handler) == 'function')\n");
        EXPECT_NE(0, Run("error('boom')"));
        // The error provoked here was expected, so its lines are taken out of the log before the
        // next chunk runs.
        TakeLines();
        ExpectRun("assert(HANDLED[1] == 'lua' and HANDLED[2]:find('boom'), tostring(HANDLED and HANDLED[2]))");

        // Without the debug table nothing is stored and the function comes back.
        ExpectRun(
            "local saved = debug\n"
            "debug = nil\n"
            "local f = function() end\n"
            "local result = sys.set_error_handler(f)\n"
            "debug = saved\n"
            "assert(result == f and debug.__error_handler ~= f)\n");
        // The argument is checked before anything is stored, so a number raises an error and the
        // handler set above stays.
        EXPECT_EQ(0u, ScriptError("sys.set_error_handler(5)").find("test:1: bad argument #1 to 'set_error_handler' (function expected, got number)"));
    }

    // ---------------------------------------------------------------- urls

    TEST_F(ScriptSysModuleTest, OpenUrlHandsTheUrlToTheDesktopOpener)
    {
        // A stand-in opener on PATH records its arguments (written aside and
        // renamed, so a reader never sees half a record) and exits with the
        // status named in the url's last character. open_url returns once the
        // opener runs, so its exit status never reaches the script.
        std::string bin = m_Dir / "bin";
        ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
        std::string record = m_Dir / "record";
        // The record starts with the argument count and then has one line per argument. A url with
        // a space must therefore give "1" and one line; had it been split by a shell, the count
        // would be 2. The exit status is 3 for a url that ends in "fail" and 0 otherwise.
        WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record + ".tmp'\n"
                                     "mv '" + record + ".tmp' '" + record + "'\n"
                                     "case \"$1\" in *fail) exit 3;; esac\nexit 0\n");
        ASSERT_EQ(0, chmod((bin + "/xdg-open").c_str(), 0755));
        const char* old_path = getenv("PATH");
        ScopedEnv path("PATH", (bin + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());

        struct Case
        {
            const char* m_Source;
            const char* m_Result;
            const char* m_Recorded;   // null: the opener must not run
        };
        // The target option is accepted but not passed on, so the opener still sees one argument.
        // "--help" is refused with false, since the opener would take a leading dash for an option
        // of its own.
        const Case cases[] = {
            {"sys.open_url('https://example.com/a b?x=1')", "boolean:true", "1\nhttps://example.com/a b?x=1\n"},
            {"sys.open_url('https://example.com/', {target = '_blank'})", "boolean:true", "1\nhttps://example.com/\n"},
            {"sys.open_url('https://example.com/', {})", "boolean:true", "1\nhttps://example.com/\n"},
            {"sys.open_url('https://example.com/fail')", "boolean:true", "1\nhttps://example.com/fail\n"},
            {"sys.open_url('--help')", "boolean:false", nullptr},
        };
        for (const Case& c : cases)
        {
            // The record of the previous case has to go first, or the wait below would end at once
            // on old data.
            remove(record.c_str());
            EXPECT_EQ(c.m_Result, Eval(c.m_Source)) << c.m_Source;
            // The opener runs on after the call: wait (bounded) for its record.
            for (int i = 0; i < 2000 && c.m_Recorded && access(record.c_str(), F_OK) != 0; ++i)
                usleep(5000);
            // The wait gives up after 2000 steps of 5 ms, about 10 seconds, and is skipped when no
            // record is expected. ReadFile gives "<missing>" for an absent file, so a late opener
            // and a refused url both show up as that text.
            EXPECT_EQ(c.m_Recorded ? c.m_Recorded : "<missing>", ReadFile(record)) << c.m_Source;
        }
        EXPECT_EQ("test:1: bad argument #2 to 'open_url' (table expected, got number)", ScriptError("sys.open_url('https://example.com/', 5)"));
        EXPECT_EQ("test:1: bad argument #2 to 'open_url' (\"target\" must be a string)",
                  ScriptError("sys.open_url('https://example.com/', {target = {}})"));
    }

    // ---------------------------------------------------------------- settings and resources

    class ScriptSysContextTest : public ScriptSysModuleTest
    {
    protected:
        void TearDown() override
        {
            // The context holds the handles passed in UseContext, so the base fixture is taken
            // down before the factory and the settings are deleted. A handle that a test did not
            // create is still 0 and is skipped.
            ScriptSysModuleTest::TearDown();
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            if (m_Config)
                qeConfigFile::Delete(m_Config);
        }

        void UseContext()
        {
            // The struct is zeroed and then filled from the members, so a test sets m_Config or
            // m_Factory before it calls UseContext, and one it leaves at 0 is simply absent from
            // the context.
            qeScript::ContextParams params = {};
            params.m_ConfigFile = m_Config;
            params.m_ResourceFactory = m_Factory;
            RecreateContext(params);
            // The new context does not have the globals of the old one, so the helpers are loaded
            // again. Without them Eval would fail on describe.
            ExpectRun(LUA_HELPERS);
        }

        qeConfigFile::HConfig m_Config = 0;
        qeResource::HFactory  m_Factory = 0;
    };

    TEST_F(ScriptSysContextTest, ConfigGetters)
    {
        const char text[] =
            "[game]\n"
            "name = hello\n"
            "count = 42\n"
            "ratio = 0.1\n"
            "flag = 1\n"
            "off = 0\n"
            "flag_text = true\n";
        // The length leaves out the terminator of the array, which is not part of the settings
        // text.
        ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(text, sizeof(text) - 1, 0, nullptr, &m_Config));

        // Without settings every getter answers nil.
        const char* const getters[] = {"get_config_string", "get_config_int", "get_config_number", "get_config_boolean"};
        // The settings are loaded at this point but not yet given to a context, so the getters
        // must cope with having none and not read a null handle.
        for (const char* getter : getters)
            EXPECT_EQ("nil:nil", Eval(std::string("sys.") + getter + "('game.name')")) << getter;

        UseContext();
        struct Case
        {
            const char* m_Expression;
            const char* m_Expected;
        };
        // A default also stands in for a value that does not parse: 'game.name' is "hello", so
        // get_config_int gives 9. The ratio passes through a float: 0.1 * 2^27 is 13421772.8,
        // rounded to 13421773, and dividing by 2^27 gives the float nearest to 0.1, which differs
        // from Lua's double. Booleans read 1 and 0, so "true" falls back to the default, and any
        // truthy default such as 'yes' counts as true.
        const Case cases[] = {
            {"sys.get_config_string('game.name')", "string:hello"},
            {"sys.get_config_string('game.none')", "nil:nil"},
            {"sys.get_config_string('game.none', 'fallback')", "string:fallback"},
            {"sys.get_config_string('game.none', 12)", "string:12"},
            {"sys.get_config_string('game.none', {})", "nil:nil"},
            {"sys.get_config_int('game.count')", "number:42"},
            {"sys.get_config_int('game.none')", "number:0"},
            {"sys.get_config_int('game.none', 7)", "number:7"},
            {"sys.get_config_int('game.name', 9)", "number:9"},
            {"sys.get_config_number('game.ratio') == 0.1", "boolean:false"},
            {"sys.get_config_number('game.ratio') == math.floor(0.1 * 2^27 + 0.5) / 2^27", "boolean:true"},
            {"sys.get_config_number('game.none')", "number:0"},
            {"sys.get_config_number('game.none', 0.5)", "number:0.5"},
            {"sys.get_config_boolean('game.flag')", "boolean:true"},
            {"sys.get_config_boolean('game.off', true)", "boolean:false"},
            {"sys.get_config_boolean('game.none')", "boolean:false"},
            {"sys.get_config_boolean('game.none', 'yes')", "boolean:true"},
            {"sys.get_config_boolean('game.flag_text')", "boolean:false"},
            {"sys.get_config_boolean('game.flag_text', true)", "boolean:true"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Expected, Eval(c.m_Expression)) << c.m_Expression;

        struct ErrorCase
        {
            const char* m_Source;
            const char* m_Error;
        };
        // Leaving the default out is fine, but passing nil for it is an error. The default is
        // checked even when the key exists, as 'game.count' does here, so a wrong type shows up
        // before the setting goes missing.
        const ErrorCase errors[] = {
            {"sys.get_config_int('game.count', nil)", "test:1: bad argument #2 to 'get_config_int' (number expected, got nil)"},
            {"sys.get_config_int('game.count', 'x')", "test:1: bad argument #2 to 'get_config_int' (number expected, got string)"},
            {"sys.get_config_number('game.ratio', {})", "test:1: bad argument #2 to 'get_config_number' (number expected, got table)"},
            {"sys.get_config_string()", "test:1: bad argument #1 to 'get_config_string' (string expected, got no value)"},
        };
        for (const ErrorCase& c : errors)
            EXPECT_EQ(c.m_Error, ScriptError(c.m_Source)) << c.m_Source;
    }

    TEST_F(ScriptSysContextTest, LoadResourceReturnsTheBytesOrAMessage)
    {
        // Without a factory the load fails like a missing file.
        EXPECT_EQ("nil:nil", Eval("sys.load_resource('/data.bin')"));

        std::string root = m_Dir / "project";
        ASSERT_EQ(0, mkdir(root.c_str(), 0700));
        // The explicit length of 8 keeps the zero in the middle; built from the bare literal, the
        // string would end after "bin".
        WriteFile(root + "/data.bin", std::string("bin\0ary\xff", 8));
        qeResource::NewFactoryParams params;
        qeResource::SetDefaultFactoryParams(&params);
        m_Factory = qeResource::NewFactory(&params, ("file:" + root).c_str());
        ASSERT_NE(nullptr, m_Factory);
        // The context takes the factory when it is created, so this has to follow NewFactory.
        UseContext();

        // Success gives the data and no message, failure gives nil and a message with the path and
        // the result code. Neither raises an error, so the script decides what a missing resource
        // means.
        ExpectRun(
            "local data, message = sys.load_resource('/data.bin')\n"
            "assert(data == 'bin\\0ary\\255' and message == nil, tostring(message) .. ' ' .. tostring(data and #data))\n"
            "data, message = sys.load_resource('/missing.bin')\n"
            "assert(data == nil and message == 'Failed to load resource: /missing.bin (-3)', message)\n");
        TakeLines();
    }

    // ---------------------------------------------------------------- requests to the engine

    struct Received
    {
        qeMessage::URL                  m_Sender;
        qeMessage::URL                  m_Receiver;
        uint64_t                        m_Id;
        // Tests compare this pointer with the generated descriptor, so equality means the same
        // descriptor object, not one that merely looks alike.
        const qeYDF::MessageDescriptor* m_Descriptor;
        // The payload is copied out of the message, so it can still be read after Dispatch has
        // returned.
        std::string                     m_Data;
    };

    // Dispatch calls this once per message, with the vector that Take hands over as user_ptr.
    void CollectMessage(qeMessage::Message* message, void* user_ptr)
    {
        ((std::vector<Received>*)user_ptr)->push_back({message->m_Sender, message->m_Receiver, message->m_Id, message->m_Descriptor,
                                                       std::string((const char*)message->m_Data, message->m_DataSize)});
    }

    // The engine's "@system" socket, for the length of a test.
    struct SystemSocket
    {
        qeMessage::HSocket m_Socket = 0;

        // A constructor cannot use the ASSERT macros, because they return from the function, so a
        // failure is only recorded here.
        SystemSocket() { EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("@system", &m_Socket)); }
        ~SystemSocket() { Destroy(); }

        // The handle is cleared after use, so a test can destroy the socket early and the
        // destructor then finds nothing left to do.
        void Destroy()
        {
            if (m_Socket)
                qeMessage::DestroySocket(m_Socket);
            m_Socket = 0;
        }

        // Dispatch empties the socket, so each call gives the messages posted since the one
        // before, in the order they were sent.
        std::vector<Received> Take()
        {
            std::vector<Received> received;
            qeMessage::Dispatch(m_Socket, CollectMessage, &received);
            return received;
        }
    };

    int32_t Int32Payload(const Received& message)
    {
        int32_t value = 0;
        EXPECT_EQ(4u, message.m_Data.size());
        // The bytes are copied because a string's buffer is not guaranteed to be a proper int32_t
        // object to read through a pointer.
        memcpy(&value, message.m_Data.data(), sizeof(value));
        return value;
    }

    TEST_F(ScriptSysModuleTest, RequestsArePostedToTheSystemSocket)
    {
        SystemSocket system;
        ExpectRun("sys.exit(3)\n"
                  "sys.set_update_frequency(60.9)\n"
                  "sys.set_vsync_swap_interval(0)\n"
                  "sys.exit(2^32 + 5)\n");
        std::vector<Received> received = system.Take();
        // This has to stop the test on a mismatch, since the loop below uses the index of a
        // received message on the expected array of four.
        ASSERT_EQ(4u, received.size());
        struct Expected
        {
            const char*                     m_Name;
            const qeYDF::MessageDescriptor* m_Descriptor;
            int32_t                         m_Value;
        };
        // Numbers are cut to 32 bit integers: 60.9 becomes 60, and 2^32 + 5 keeps its low 32 bits,
        // which are 5. The message name need not match the function name: set_vsync_swap_interval
        // posts "set_vsync".
        const Expected expected[] = {
            {"exit", qeEngineYDF::Exit::m_YDFDescriptor, 3},
            {"set_update_frequency", qeEngineYDF::SetUpdateFrequency::m_YDFDescriptor, 60},
            {"set_vsync", qeEngineYDF::SetVsync::m_YDFDescriptor, 0},
            {"exit", qeEngineYDF::Exit::m_YDFDescriptor, 5},
        };
        for (size_t i = 0; i < received.size(); ++i)
        {
            const Received& message = received[i];
            EXPECT_EQ(qeHashString64(expected[i].m_Name), message.m_Id) << i;
            EXPECT_EQ(expected[i].m_Descriptor, message.m_Descriptor) << i;
            EXPECT_EQ(expected[i].m_Value, Int32Payload(message)) << i;
            EXPECT_EQ(system.m_Socket, message.m_Receiver.m_Socket);
            // The fields are joined with a bitwise or, so the result is 0 only if each of them is
            // 0. The message is thus addressed to the socket as a whole, and the next check shows
            // that it names no sender.
            EXPECT_EQ(0u, message.m_Receiver.m_Path | message.m_Receiver.m_Fragment);
            EXPECT_EQ(0u, message.m_Sender.m_Socket | message.m_Sender.m_Path | message.m_Sender.m_Fragment);
        }

        // Reboot: strings and numbers by position, anything else skipped.
        ExpectRun("sys.reboot('--config=a.b=1', nil, 42, {}, 'five', 'six', 'seven')");
        received = system.Take();
        ASSERT_EQ(1u, received.size());
        EXPECT_EQ(qeHashString64("reboot"), received[0].m_Id);
        EXPECT_EQ(qeEngineYDF::Reboot::m_YDFDescriptor, received[0].m_Descriptor);
        // The payload is read as a structure, which needs an alignment that the bytes of a
        // std::string do not promise, so it moves to an aligned buffer first.
        alignas(16) char data[QE_MESSAGE_MAX_DATA_SIZE];
        ASSERT_LE(received[0].m_Data.size(), sizeof(data));
        memcpy(data, received[0].m_Data.data(), received[0].m_Data.size());
        qeScript::PushYDF(L, qeEngineYDF::Reboot::m_YDFDescriptor, data, true);
        lua_setglobal(L, "REBOOT");
        // The nil and the table leave gaps at positions 2 and 4 without shifting the arguments
        // behind them, and 42 arrives as text. The message has six fields, so 'seven' is dropped
        // without an error.
        ExpectRun("assert(REBOOT.arg1 == '--config=a.b=1' and REBOOT.arg3 == '42' and REBOOT.arg5 == 'five' and REBOOT.arg6 == 'six')\n"
                  "assert((REBOOT.arg2 or '') == '' and (REBOOT.arg4 or '') == '')\n");

        // A reboot that cannot be posted is the script's error.
        system.Destroy();
        EXPECT_EQ("test:1: Failed to send reboot message!", ScriptError("sys.reboot('x')"));
        // The socket is gone by now, yet the error is about the argument, which shows that the
        // type is checked before anything is posted.
        EXPECT_EQ(0u, ScriptError("sys.exit('x')").find("test:1: bad argument #1 to 'exit' (number expected, got string)"));
    }

    TEST_F(ScriptSysModuleTest, RequestsWithoutTheSystemSocketAssert)
    {
        // The threadsafe style starts the test program afresh for each death test instead of going
        // on in a bare fork, which matters if other threads are running.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        QE_EXPECT_ASSERT(Run("sys.exit(0)"), "socket");
        // The statement runs in the child process, so neither the socket nor the forced allocation
        // failure reaches the tests that come after. The socket exists here, so it is the posting
        // itself that fails.
        QE_EXPECT_ASSERT(
            {
                SystemSocket system;
                qeMessage::SetPageAllocationFailure(true);
                Run("sys.set_vsync_swap_interval(1)");
            },
            "result == qeMessage::RESULT_OK");
    }

    // ---------------------------------------------------------------- debugger hook

    TEST_F(ScriptSysModuleTest, LightweightHookReportsCalls)
    {
        // Reference counts are compared with this start value, so references held by the context
        // itself do not disturb the test.
        int32_t references = qeScript::GetLuaRefCount();
        ExpectRun(
            "CALLS = {}\n"
            "RECORDING = true\n"
            "function record(source, line, co)\n"
            "    if RECORDING then CALLS[#CALLS + 1] = {source = source, line = line, co = co} end\n"
            "end\n"
            "sys.set_debugger_lightweight_hook(record)\n"
            "local function target()\n"
            "    return 1\n"
            "end\n"
            "target()\n"
            "RECORDING = false\n"
            "local found = false\n"
            "for _, c in ipairs(CALLS) do\n"
            "    if c.source == '=test' and c.line == 9 and c.co == nil then found = true end\n"
            "end\n"
            "assert(found, 'no call of target recorded')\n");
        // The hook keeps one reference to its Lua function, so that the function is not collected
        // while the hook is set.
        EXPECT_EQ(references + 1, qeScript::GetLuaRefCount());

        // On a coroutine the hook gets that coroutine; the previous function's reference is released.
        ExpectRun(
            "CO_CALLS = {}\n"
            "local co = coroutine.create(function() local function inner() end inner() end)\n"
            "sys.set_debugger_lightweight_hook(co, function(source, line, c) if c then CO_CALLS[#CO_CALLS + 1] = c end end)\n"
            "assert(coroutine.resume(co))\n"
            "assert(#CO_CALLS > 0)\n"
            "for _, c in ipairs(CO_CALLS) do assert(c == co) end\n");
        EXPECT_EQ(references + 1, qeScript::GetLuaRefCount());
        // The hook is removed before the error checks, so the chunks that follow run without it.
        lua_sethook(L, nullptr, 0, 0);

        EXPECT_EQ(0u, ScriptError("sys.set_debugger_lightweight_hook()").find("test:1: bad argument #1 to 'set_debugger_lightweight_hook' (function expected, got no value)"));
        EXPECT_EQ(0u, ScriptError("sys.set_debugger_lightweight_hook(coroutine.create(print), 5)").find("test:1: bad argument #2 to 'set_debugger_lightweight_hook' (function expected, got number)"));
    }

    int NativeNoop(lua_State*)
    {
        return 0;
    }

    TEST_F(ScriptSysModuleTest, LightweightHookErrorsAreLoggedNotRaised)
    {
        // Each assert checks that a failing hook leaves the interrupted call alone: f still
        // returns 1, pcall still gives 'inner' and not the hook's error, and the coroutine still
        // finishes with its result. DONE is set last, so it proves that the chunk ran to its end.
        ExpectRun(
            "HOOK_CALLS = 0\n"
            "sys.set_debugger_lightweight_hook(function() HOOK_CALLS = HOOK_CALLS + 1; error('hook failed') end)\n"
            "local function f() return 1 end\n"
            "assert(f() == 1)\n"
            "assert(select(2, pcall(error, 'inner', 0)) == 'inner')\n"
            "local co = coroutine.create(function() return f() end)\n"
            "sys.set_debugger_lightweight_hook(co, function() error('coroutine hook failed') end)\n"
            "assert(select(2, coroutine.resume(co)) == 1)\n"
            "DONE = true\n");
        lua_getglobal(L, "DONE");
        EXPECT_TRUE(lua_toboolean(L, -1));
        lua_pop(L, 1);

        // A call the engine makes outside any protected call, and the
        // message handler of a failing protected call, fire the hook too.
        lua_pushcfunction(L, NativeNoop);
        // An error that escaped from the hook here would find no protected call to catch it. Lua
        // would then call its panic function and end the process.
        lua_call(L, 0, 0);
        // The result must be LUA_ERRRUN. An error raised inside the message handler would turn it
        // into LUA_ERRERR and lose the script's own message.
        EXPECT_EQ(LUA_ERRRUN, Run("error('script failed')"));
        lua_sethook(L, nullptr, 0, 0);

        lua_getglobal(L, "HOOK_CALLS");
        // The test asks for a lower bound, since the exact number of calls depends on how the
        // runtime and the helpers make them.
        EXPECT_GT(lua_tointeger(L, -1), 3);
        lua_pop(L, 1);
        std::string errors = Joined(TakeLines(qeLog::SEVERITY_ERROR));
        EXPECT_NE(std::string::npos, errors.find("Debugger hook failed: test:2: hook failed\n")) << errors;
        EXPECT_NE(std::string::npos, errors.find("Debugger hook failed: test:7: coroutine hook failed\n")) << errors;
        EXPECT_NE(std::string::npos, errors.find("test:1: script failed\n")) << errors;
    }
}
