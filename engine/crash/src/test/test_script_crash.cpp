// The "crash" Lua module, run in the engine's own script context.
#include "test_crash.h"

#include <qesdk/extension/extension.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/sys.h>

using namespace qeCrashTest;

namespace
{
    // Puts the Lua module into an engine script context on top of the crash record that CrashTest
    // sets up. The tests are mostly Lua chunks that check results with assert; a failed assert
    // comes back through Run as text and fails the C++ test. Both sides work on the same global
    // crash state, so a test may prepare a file or inspect the record in C++ and make the calls in
    // Lua.
    class ScriptCrashTest : public CrashTest
    {
    protected:
        void SetUp() override
        {
            // The record comes first, because the module is meant to be registered with the crash
            // library already initialised.
            CrashTest::SetUp();
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            // This depth is the reference for the check after registration and for the one in
            // TearDown, which finds values left on the stack by a test.
            m_Top = lua_gettop(L);
            ASSERT_TRUE(qeCrash::ScriptRegister(L));
            ASSERT_EQ(m_Top, lua_gettop(L));
            lua_pushstring(L, DefaultPath().c_str());
            // The folder differs from test to test, so the chunks get the paths as globals.
            lua_setglobal(L, "DEFAULT_PATH");
            lua_pushstring(L, m_Dir.m_Path.c_str());
            lua_setglobal(L, "DIR");
        }

        void TearDown() override
        {
            // Checked while the Lua state still exists. The base class is torn down last, in the
            // reverse of SetUp's order.
            EXPECT_EQ(m_Top, lua_gettop(L));
            qeScript::FinalizeContext(m_Context);
            qeScript::DeleteContext(m_Context);
            CrashTest::TearDown();
        }

        // Runs a chunk; "" on success, else the error text.
        std::string Run(const char* source)
        {
            std::string error;
            // A failed load and a failed call both leave one error value on the stack, popped
            // below. The call is skipped after a failed load, as there would be no function to
            // run.
            if (luaL_loadstring(L, source) != 0 || lua_pcall(L, 0, 0, 0) != 0)
            {
                // lua_tostring gives null for an error value that is neither a string nor a
                // number, such as a table. The "?" avoids building a std::string from null and
                // keeps the failure from looking like success.
                error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
                lua_pop(L, 1);
            }
            return error;
        }

        void ExpectRun(const char* source)
        {
            EXPECT_EQ("", Run(source)) << source;
        }

        qeScript::HContext m_Context = 0;
        // Belongs to m_Context and is invalid once the context is deleted.
        lua_State*         L = 0;
        int                m_Top = 0;
    };

    TEST_F(ScriptCrashTest, ConstantsAndFunctions)
    {
        // The values are written out rather than taken from the C++ constants, so a renumbering
        // that would break scripts fails here. USERFIELD_SIZE counts the 255 usable characters,
        // without the terminator.
        ExpectRun(
            "local expected = {SYSFIELD_ENGINE_VERSION = 0, SYSFIELD_ENGINE_HASH = 1, SYSFIELD_DEVICE_MODEL = 2,\n"
            "    SYSFIELD_MANUFACTURER = 3, SYSFIELD_SYSTEM_NAME = 4, SYSFIELD_SYSTEM_VERSION = 5, SYSFIELD_LANGUAGE = 6,\n"
            "    SYSFIELD_DEVICE_LANGUAGE = 7, SYSFIELD_TERRITORY = 8, SYSFIELD_ANDROID_BUILD_FINGERPRINT = 9,\n"
            "    SYSFIELD_MAX = 10, USERFIELD_MAX = 32, USERFIELD_SIZE = 255}\n"
            "for name, value in pairs(expected) do assert(crash[name] == value, name) end\n"
            "for _, name in ipairs({'set_file_path', 'load_previous', 'get_user_field', 'get_sys_field', 'get_backtrace',\n"
            "    'get_modules', 'get_extra_data', 'get_signum', 'release', 'set_user_field', 'write_dump'}) do\n"
            "    assert(type(crash[name]) == 'function', name)\n"
            "end\n");
    }

    TEST_F(ScriptCrashTest, WriteDumpThenLoadPreviousOnce)
    {
        // 0xDEAD is the number an explicit dump carries in place of a signal. After the release,
        // handle 1 is still accepted but gives 0 and empty texts, whereas handle 0 raises an
        // error.
        ExpectRun(
            "crash.set_user_field(0, 'level 3')\n"
            "crash.write_dump()\n"
            "local h = crash.load_previous()\n"
            "assert(h == 1)\n"
            "assert(crash.load_previous() == nil)\n"   // the first load deleted the files
            "assert(crash.get_signum(h) == 0xDEAD)\n"
            "assert(crash.get_user_field(h, 0) == 'level 3')\n"
            "assert(crash.get_user_field(h, 31) == '')\n"
            "assert(crash.get_sys_field(h, crash.SYSFIELD_ENGINE_VERSION) == '1.2.3')\n"
            "assert(crash.get_sys_field(h, crash.SYSFIELD_SYSTEM_NAME) == 'Linux')\n"
            "assert(crash.get_sys_field(h, crash.SYSFIELD_ANDROID_BUILD_FINGERPRINT) == '')\n"
            "local bt = crash.get_backtrace(h)\n"
            "assert(#bt >= 3 and #bt <= 62, #bt)\n"
            "for i, address in ipairs(bt) do assert(address:match('^0x%x+$'), address) end\n"
            "local extra = crash.get_extra_data(h)\n"
            "assert(extra:find('WriteDump'), extra)\n"
            "local modules = crash.get_modules(h)\n"
            "assert(#modules > 1)\n"
            "assert(modules[1].name:find('crash_test'), modules[1].name)\n"
            "for _, m in ipairs(modules) do assert(#m.name > 0 and m.address:match('^0x%x+$'), m.name) end\n"
            "crash.release(h)\n"
            "assert(crash.get_signum(h) == 0)\n"
            "assert(crash.get_user_field(h, 0) == '')\n");
        ExpectRun("assert(#crash.get_modules(1) == 0)");   // released: no entries
    }

    TEST_F(ScriptCrashTest, UserFieldsAreBoundedAndTruncated)
    {
        qeTest::LogCapture log;
        // Unlike a bad index, a long value is no error: the call succeeds, keeps the first 255 of
        // the 300 characters and logs one warning.
        ExpectRun("crash.set_user_field(0, string.rep('y', 300))");
        EXPECT_EQ(std::string(255, 'y'), qeCrash::GetState().m_AppState.m_UserData[0]);
        std::vector<std::string> lines = log.Take();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("WARNING:CRASH: Userdata value will be truncated to max length 255\n", lines[0]);

        // 255 characters is the longest value that fits, so nothing is cut and nothing logged. The
        // Take above emptied the capture, so the next one sees new lines alone.
        ExpectRun("crash.set_user_field(31, string.rep('z', 255))");
        EXPECT_EQ(0u, log.Take().size());
        EXPECT_EQ(std::string(255, 'z'), qeCrash::GetState().m_AppState.m_UserData[31]);
    }

    TEST_F(ScriptCrashTest, BadArgumentsRaise)
    {
        qeTest::WriteFile(DefaultPath(), Image(3, 51728, qeCrash::GetState().m_AppState, 51728));
        struct Case
        {
            const char* m_Source;
            const char* m_Error;
        };
        // Covers slots and fields one past the end (32 and 10) and below zero, the handle 0, and
        // arguments that are missing or of the wrong type. The -1 needs its own cases: taken as
        // unsigned it turns into a very large index, which has to be refused too.
        const Case cases[] = {
            {"crash.set_user_field(32, 'x')", "User data slot index out of range. Max elements is 32"},
            {"crash.set_user_field(-1, 'x')", "User data slot index out of range. Max elements is 32"},
            {"crash.get_user_field(1, 32)", "User data slot index out of range. Max elements is 32"},
            {"crash.get_user_field(1, -1)", "User data slot index out of range. Max elements is 32"},
            {"crash.get_sys_field(1, 10)", "Unknown system field provided"},
            {"crash.get_sys_field(1, -1)", "Unknown system field provided"},
            {"crash.get_signum(0)", "Provided handle is invalid"},
            {"crash.get_user_field(0, 0)", "Provided handle is invalid"},
            {"crash.get_sys_field(0, 0)", "Provided handle is invalid"},
            {"crash.get_backtrace(0)", "Provided handle is invalid"},
            {"crash.get_modules(0)", "Provided handle is invalid"},
            {"crash.get_extra_data(0)", "Provided handle is invalid"},
            {"crash.release(0)", "Provided handle is invalid"},
            {"crash.get_signum('x')", "bad argument #1 to 'get_signum'"},
            {"crash.set_user_field(0)", "bad argument #2 to 'set_user_field'"},
            {"crash.set_file_path()", "bad argument #1 to 'set_file_path'"},
        };
        for (const Case& c : cases)
        {
            std::string error = Run(c.m_Source);
            // Looked for inside the text, because Lua can put the chunk name and line in front of
            // the message.
            EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Source << "\n" << error;
        }
        // Refused calls change nothing: user fields stay as they were.
        EXPECT_STREQ("", qeCrash::GetState().m_AppState.m_UserData[31]);
    }

    // Entries of a report's module list end at the first with neither a name
    // nor an address; one with only one of them is still listed.
    TEST_F(ScriptCrashTest, ModulesEndAtTheFirstEmptyEntry)
    {
        // Entry 0 has a name and an address, entry 1 an address alone, entry 2 a name alone and
        // entry 3 neither. The list must therefore have three entries, and the name in entry 4
        // must not appear. m_ModuleCount stays 0, so the list cannot be going by that count.
        qeCrash::AppState state = {};
        strcpy(state.m_EngineVersion, "1");
        strcpy(state.m_ModuleName[0], "/a");
        state.m_ModuleAddr[0] = 0x1000;
        state.m_ModuleAddr[1] = 0x2000;
        strcpy(state.m_ModuleName[2], "/c");
        strcpy(state.m_ModuleName[4], "/after the gap");
        state.m_BacktraceCount = 2;
        state.m_Backtrace[0] = 0x1234;
        state.m_Backtrace[1] = 0xABCDEF;
        state.m_Signum = 11;
        qeTest::WriteFile(DefaultPath(), Image(3, 51728, state, 51728));
        // Lua gets addresses as text with lower-case digits; a zero address becomes "(nil)", which
        // is how glibc prints a null pointer.
        ExpectRun(
            "local h = crash.load_previous()\n"
            "assert(h == 1)\n"
            "assert(crash.get_signum(h) == 11)\n"
            "local m = crash.get_modules(h)\n"
            "assert(#m == 3, #m)\n"
            "assert(m[1].name == '/a' and m[1].address == '0x1000', m[1].address)\n"
            "assert(m[2].name == '' and m[2].address == '0x2000')\n"
            "assert(m[3].name == '/c' and m[3].address == '(nil)', m[3].address)\n"
            "local bt = crash.get_backtrace(h)\n"
            "assert(#bt == 2 and bt[1] == '0x1234' and bt[2] == '0xabcdef', bt[2])\n");
    }

    TEST_F(ScriptCrashTest, SetFilePathChoosesWhereReportsGo)
    {
        // The header is little-endian: 3, 0, 0, 0 is version 3, and 0x10, 0xCA, 0, 0 is 0xCA10 =
        // 51728, the record size. The load must then delete the file at the chosen path, so the
        // last open fails.
        ExpectRun(
            "crash.set_file_path(DIR .. '/lua_crash')\n"
            "crash.write_dump()\n"
            "assert(io.open(DEFAULT_PATH) == nil)\n"
            "local f = assert(io.open(DIR .. '/lua_crash', 'rb'))\n"
            "local header = f:read(8)\n"
            "f:close()\n"
            "assert(header == string.char(3, 0, 0, 0, 0x10, 0xCA, 0, 0), header)\n"
            "assert(crash.load_previous() == 1)\n"
            "assert(io.open(DIR .. '/lua_crash') == nil)\n");
    }

    TEST_F(ScriptCrashTest, CorruptReportGivesNil)
    {
        // The length is given because the text contains zero bytes: 8 of header and the 7 letters
        // of "partial" make 15, far short of the 51728 record bytes the header announces.
        qeTest::WriteFile(DefaultPath(), std::string("\3\0\0\0\x10\xCA\0\0partial", 15));
        qeTest::LogCapture log;
        ExpectRun("assert(crash.load_previous() == nil)");
        EXPECT_TRUE(log.Contains("ERROR:CRASH: qeCrash::LoadDumpV3: Crashdump is incomplete"));
        // Not read, so not deleted either.
        EXPECT_TRUE(qeSys::PathExists(DefaultPath().c_str()));
    }

    // Uses no fixture, because the test itself decides when InitRecord fails and when it succeeds.
    // One descriptor goes through both attempts in the same Lua state, the failing one first, so
    // that a missing "crash" table can still be observed.
    TEST(ScriptCrashExtension, RegistersTheModuleOnlyWhenInitialised)
    {
        qeTest::TempDir dir("qe_crash_ext");
        qeScript::ContextParams context_params = {};
        qeScript::HContext context = qeScript::NewContext(context_params);
        qeScript::InitializeContext(context);
        lua_State* L = qeScript::GetLuaState(context);

        // The extension list is shared by the whole process; an entry from elsewhere would upset
        // the check below for exactly one descriptor.
        qeExtension::ClearExtensions();
        {
            // The registration table may run twice: still one descriptor, quietly.
            qeTest::LogCapture log;
            qeCrash::RegisterCrashExtension();
            qeCrash::RegisterCrashExtension();
            EXPECT_FALSE(log.Contains("already registered"));
        }
        const qeExtension::ExtensionDescriptor* descriptor = qeExtension::GetFirstExtension();
        ASSERT_NE(nullptr, descriptor);
        EXPECT_STREQ("Crash", descriptor->m_Name);
        EXPECT_EQ(nullptr, qeExtension::GetNextExtension(descriptor));

        // Not initialised (a file where the data folder should be): the
        // extension fails and no table appears.
        {
            std::string file = dir / "file";
            qeTest::WriteFile(file, "x");
            qeTest::ScopedEnv home("XDG_DATA_HOME", file.c_str());
            // Has to come before Initialize, whose outcome depends on the state this call leaves.
            qeCrash::InitRecord("1.2.3", "feedc0de");
            ASSERT_FALSE(qeCrash::IsInitialized());
            qeTest::LogCapture log;
            qeExtension::InitParams params;
            params.m_L = L;
            qeExtension::Initialize(&params);
            lua_getglobal(L, "crash");
            EXPECT_TRUE(lua_isnil(L, -1));
            lua_pop(L, 1);
            EXPECT_TRUE(log.Contains("ERROR:EXTENSION: Failed to initialize extension: Crash"));
            // Finalize follows the failed attempt as well, before the same descriptor is
            // initialised again below.
            qeExtension::Finalize(&params);
        }

        {
            // The variable from the block before has ended with it, so this attempt gets a real
            // folder and must succeed.
            qeTest::ScopedEnv home("XDG_DATA_HOME", dir.m_Path.c_str());
            qeCrash::InitRecord("1.2.3", "feedc0de");
            ASSERT_TRUE(qeCrash::IsInitialized());
            qeExtension::InitParams params;
            params.m_L = L;
            int top = lua_gettop(L);
            qeExtension::Initialize(&params);
            // Registration must leave nothing on the stack, even though it creates a global table.
            EXPECT_EQ(top, lua_gettop(L));
            lua_getglobal(L, "crash");
            EXPECT_TRUE(lua_istable(L, -1));
            lua_getfield(L, -1, "USERFIELD_SIZE");
            EXPECT_EQ(255, lua_tointeger(L, -1));
            // Takes off two values, the field and the table below it.
            lua_pop(L, 2);
            EXPECT_TRUE(descriptor->m_Flags & qeExtension::FLAG_INITIALIZED);
            qeExtension::Finalize(&params);
        }
        // The order matters: Finalize has run while the Lua state and the list still existed, the
        // list is cleared next, and the context goes last.
        qeExtension::ClearExtensions();
        qeScript::FinalizeContext(context);
        qeScript::DeleteContext(context);
    }
}
