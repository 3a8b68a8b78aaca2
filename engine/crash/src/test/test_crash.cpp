/*
 * Exercises the crash library inside one process, without a real crash. CrashTest has already run
 * InitRecord when a test body starts, so m_AppState, the report being gathered, is filled;
 * LoadPrevious fills the separate m_LoadedState, which the getters read through handle 1. Some
 * tests write a report with WriteDump and read it back, others place hand-made images at the
 * default path to reach old, cut or corrupt formats. The state is global to the process, so
 * changed paths, callbacks and signal handlers have to be undone by a later InitRecord, by
 * TearDown or by the test itself.
 */
#include "test_crash.h"

#include <signal.h>
#include <stdint.h>

#include <algorithm>

#include <qesdk/ylib/sys.h>

using namespace qeCrashTest;

namespace
{
    // Reads a header word in the machine's own byte order, as Image writes it. The caller must
    // have checked that four bytes exist at the offset. Two tests also use this function's address
    // as a known code address inside the test program.
    uint32_t ReadU32(const std::string& data, size_t offset)
    {
        uint32_t value = 0;
        memcpy(&value, data.data() + offset, 4);
        return value;
    }

    // The loaded report's module whose name contains a text, -1 when none.
    int FindModule(const char* text)
    {
        // Goes through the whole table rather than stopping at a null name, and gives the first
        // match, so 0 means that the program's own entry contains the text.
        for (uint32_t i = 0; i < qeCrash::MODULES_MAX; ++i)
        {
            const char* name = qeCrash::GetModuleName(1, i);
            if (name && strstr(name, text))
                return (int)i;
        }
        return -1;
    }

    // Nothing is set up here: the record is the one the fixture's InitRecord call left, with the
    // version and hash given there.
    TEST_F(CrashTest, InitFillsTheRecord)
    {
        const qeCrash::AppState& state = qeCrash::GetState().m_AppState;
        EXPECT_STREQ("1.2.3", state.m_EngineVersion);
        EXPECT_STREQ("feedc0de", state.m_EngineHash);
        EXPECT_STREQ("Linux", state.m_SystemName);
        EXPECT_STREQ("", state.m_DeviceModel);
        EXPECT_STREQ("", state.m_AndroidBuildFingerprint);
        EXPECT_EQ(DefaultPath() + ".dmp", qeCrash::GetState().m_DumpFilePath);

        // The program comes first, under its real path; every module has a
        // place and a size, and an address of this file's code lies in the
        // program's range.
        ASSERT_GT(state.m_ModuleCount, 1);
        // Asserted, not just expected, because the loop below uses the count as an array bound.
        ASSERT_LE(state.m_ModuleCount, (int32_t)qeCrash::MODULES_MAX);
        EXPECT_NE(nullptr, strstr(state.m_ModuleName[0], "crash_test")) << state.m_ModuleName[0];
        for (int32_t i = 0; i < state.m_ModuleCount; ++i)
        {
            EXPECT_NE(0u, state.m_ModuleAddr[i]) << i;
            EXPECT_NE(0u, state.m_ModuleSize[i]) << i;
        }
        EXPECT_EQ(0, qeCrash::FindModuleIndex(&state, (uint64_t)(uintptr_t)&ReadU32));
        // Address 16 lies below any loaded module, so the lookup has to answer with the marker for
        // no module.
        EXPECT_EQ(qeCrash::MODULE_INDEX_NONE, qeCrash::FindModuleIndex(&state, 16));
    }

    // A round trip: set fields, write, check the raw bytes, load, read back. The raw bytes are
    // checked as well, so a change of format shows even where writer and reader still agree with
    // each other.
    TEST_F(CrashTest, WriteDumpWritesVersion3AndReadsBack)
    {
        qeCrash::SetUserField(0, "first");
        qeCrash::SetUserField(31, "last");
        qeTest::LogCapture log;
        qeCrash::WriteDump();

        std::string data = qeTest::ReadFile(DefaultPath());
        // Eight header bytes (version, record size) and the record make 51736. A failure must end
        // the test here, as ReadU32 does not check the length.
        ASSERT_EQ(8u + 51728u, data.size());
        EXPECT_EQ(3u, ReadU32(data, 0));
        EXPECT_EQ(51728u, ReadU32(data, 4));
        EXPECT_TRUE(log.Contains("INFO:CRASH: Successfully wrote Crashdump to file: " + DefaultPath()));
        EXPECT_TRUE(log.Contains("ERROR:CRASH: CALL STACK:"));

        ASSERT_EQ(1u, qeCrash::LoadPrevious());
        EXPECT_EQ(qeCrash::SIGNUM_DUMP, qeCrash::GetSignum(1));
        EXPECT_STREQ("1.2.3", qeCrash::GetSysField(1, qeCrash::SYSFIELD_ENGINE_VERSION));
        EXPECT_STREQ("feedc0de", qeCrash::GetSysField(1, qeCrash::SYSFIELD_ENGINE_HASH));
        EXPECT_STREQ("Linux", qeCrash::GetSysField(1, qeCrash::SYSFIELD_SYSTEM_NAME));
        EXPECT_STREQ("", qeCrash::GetSysField(1, qeCrash::SYSFIELD_ANDROID_BUILD_FINGERPRINT));
        // SYSFIELD_MAX is one past the last field. An unknown field gives null, whereas a known
        // but unfilled one, as in the line above, gives an empty text.
        EXPECT_EQ(nullptr, qeCrash::GetSysField(1, qeCrash::SYSFIELD_MAX));
        EXPECT_STREQ("first", qeCrash::GetUserField(1, 0));
        EXPECT_STREQ("last", qeCrash::GetUserField(1, 31));
        EXPECT_STREQ("", qeCrash::GetUserField(1, 1));
        EXPECT_EQ(nullptr, qeCrash::GetUserField(1, 32));

        // Frame 0 is WriteDump itself, named through the exported symbols,
        // and lies in the program's module.
        uint32_t count = qeCrash::GetBacktraceAddrCount(1);
        EXPECT_GE(count, 3u);
        EXPECT_LE(count, 62u);
        std::string extra = qeCrash::GetExtraData(1);
        // The frame number is padded to two places, hence the space before the 0.
        EXPECT_EQ(0u, extra.find(" 0 0x")) << extra;
        EXPECT_NE(std::string::npos, extra.find("WriteDump")) << extra;
        EXPECT_NE(std::string::npos, extra.find(" <unknown>:0\n")) << extra;
        EXPECT_EQ(0u, qeCrash::GetBacktraceModuleIndex(1, 0));
        EXPECT_NE(0u, qeCrash::GetBacktraceAddr(1, 0));
        // The count is the first index past the stored frames and reads as address 0; index 64
        // below is past the slots themselves.
        EXPECT_EQ(0u, qeCrash::GetBacktraceAddr(1, count));
        EXPECT_EQ(qeCrash::MODULE_INDEX_NONE, qeCrash::GetBacktraceModuleIndex(1, 64));
        EXPECT_EQ(0, FindModule("crash_test"));
        EXPECT_NE(0u, qeCrash::GetModuleSize(1, 0));
        EXPECT_EQ(nullptr, qeCrash::GetModuleName(1, 128));

        // Handle 0 reads nothing; releasing clears the report.
        EXPECT_EQ(nullptr, qeCrash::GetExtraData(0));
        EXPECT_EQ(0, qeCrash::GetSignum(0));
        // The handle still answers after Release, but with zero values.
        qeCrash::Release(1);
        EXPECT_EQ(0, qeCrash::GetSignum(1));
        EXPECT_EQ(0u, qeCrash::GetBacktraceAddrCount(1));
    }

    TEST_F(CrashTest, SetUserFieldBoundsIndexAndText)
    {
        // A field holds 255 characters and a terminator: 300 are cut to 255, and the call still
        // reports success with 0.
        EXPECT_EQ(0, qeCrash::SetUserField(0, std::string(300, 'x').c_str()));
        EXPECT_EQ(std::string(255, 'x'), qeCrash::GetState().m_AppState.m_UserData[0]);
        EXPECT_EQ(1, qeCrash::SetUserField(32, "never"));
        EXPECT_EQ(1, qeCrash::SetUserField(UINT32_MAX, "never"));
        // A copy of the whole record reveals a stray write anywhere in it, such as one just behind
        // the 32 fields.
        qeCrash::AppState before = qeCrash::GetState().m_AppState;
        EXPECT_EQ(1, qeCrash::SetUserField(32, "never"));
        EXPECT_EQ(0, memcmp(&before, &qeCrash::GetState().m_AppState, sizeof(before)));
    }

    TEST_F(CrashTest, FilePathMovesTheReportAndPurgeRemovesAll)
    {
        std::string custom = m_Dir / "custom_crash";
        EXPECT_TRUE(qeCrash::SetFilePath(custom.c_str()));
        EXPECT_EQ(custom + ".dmp", qeCrash::GetState().m_DumpFilePath);
        qeCrash::WriteDump();
        // The report must be at the new path alone. The load below also depends on the default
        // path being empty.
        EXPECT_FALSE(qeSys::PathExists(DefaultPath().c_str()));
        ASSERT_TRUE(qeSys::PathExists(custom.c_str()));

        // Nothing at the default path: the crash file path is read.
        ASSERT_EQ(1u, qeCrash::LoadPrevious());
        EXPECT_EQ(qeCrash::SIGNUM_DUMP, qeCrash::GetSignum(1));

        // A path that would have to be cut is refused and changes nothing.
        qeTest::LogCapture log;
        std::string long_path = m_Dir / std::string(1100, 'p');
        EXPECT_FALSE(qeCrash::SetFilePath(long_path.c_str()));
        // The earlier path must survive the refusal, so that reports keep going to the former
        // place.
        EXPECT_EQ(custom, qeCrash::GetState().m_FilePath);
        EXPECT_TRUE(log.Contains("ERROR:CRASH: Crash file path is too long"));

        // Gives Purge files to remove in two more places, the default path and the .dmp companion
        // of the chosen path; otherwise the checks below could pass merely because nothing was
        // there.
        qeTest::WriteFile(DefaultPath(), "x");
        qeTest::WriteFile(custom + ".dmp", "x");
        qeCrash::Purge();
        EXPECT_FALSE(qeSys::PathExists(custom.c_str()));
        EXPECT_FALSE(qeSys::PathExists((custom + ".dmp").c_str()));
        EXPECT_FALSE(qeSys::PathExists(DefaultPath().c_str()));
        EXPECT_EQ(0u, qeCrash::LoadPrevious());
    }

    TEST_F(CrashTest, Version2FilesAreRead)
    {
        qeCrash::AppState state = {};
        strcpy(state.m_EngineVersion, "0.9");
        strcpy(state.m_UserData[3], "from v2");
        strcpy(state.m_ModuleName[0], "/old/program");
        state.m_ModuleAddr[0] = 0x400000;
        state.m_Signum = 11;
        state.m_BacktraceCount = 2;
        state.m_Backtrace[1] = 0x401234;
        strcpy(state.m_Extra, " 0 0x401000 main <unknown>:0\n");
        // Bytes past a version 2 record must not be read.
        state.m_ModuleSize[0] = 77;
        state.m_ModuleCount = 5;
        // A version 2 record is the first 51144 bytes of the present structure, so the same
        // AppState can make the old file; the last 584 bytes are left out.
        qeTest::WriteFile(DefaultPath(), Image(2, 51144, state, 51144));

        ASSERT_EQ(1u, qeCrash::LoadPrevious());
        EXPECT_STREQ("0.9", qeCrash::GetSysField(1, qeCrash::SYSFIELD_ENGINE_VERSION));
        EXPECT_STREQ("from v2", qeCrash::GetUserField(1, 3));
        EXPECT_STREQ("/old/program", qeCrash::GetModuleName(1, 0));
        EXPECT_EQ(0x400000u, qeCrash::GetModuleAddr(1, 0));
        // Zero, not the 77 set above: the part of the record that a version 2 file lacks has to be
        // cleared.
        EXPECT_EQ(0u, qeCrash::GetModuleSize(1, 0));
        // The count is 0 although module 0 has just been read, so the module getters do not depend
        // on it.
        EXPECT_EQ(0, qeCrash::GetState().m_LoadedState.m_ModuleCount);
        EXPECT_EQ(11, qeCrash::GetSignum(1));
        EXPECT_EQ(2u, qeCrash::GetBacktraceAddrCount(1));
        EXPECT_EQ(0x401234u, qeCrash::GetBacktraceAddr(1, 1));
        EXPECT_STREQ(" 0 0x401000 main <unknown>:0\n", qeCrash::GetExtraData(1));
    }

    TEST_F(CrashTest, BadFilesGiveNoReportAndALogLine)
    {
        qeCrash::AppState state = {};
        strcpy(state.m_EngineVersion, "1");
        struct Case
        {
            // A std::string, since the images contain zero bytes that would end a C string.
            std::string m_Data;
            const char* m_Error;
        };
        // Version and size are checked as a pair before the length of the rest: 3 with 51727 fails
        // on its header though only 100 record bytes follow, and 2 with 51728 fails although each
        // number is valid elsewhere. A correct version 3 header with 51727 bytes behind it passes
        // that check and fails as incomplete. The numbers are printed as signed, so 0xFFFFFFFF
        // appears as -1.
        const Case cases[] = {
            {"", "ERROR:CRASH: Crashdump does not contain a valid header."},
            {std::string("\3\0\0", 3), "ERROR:CRASH: Crashdump does not contain a valid header."},
            {Image(3, 51727, state, 100),
             "ERROR:CRASH: Crashdump version or format does not match: Crash version: 3.51727  Tool Version: 3.51728"},
            {Image(4, 51728, state, 51728),
             "ERROR:CRASH: Crashdump version or format does not match: Crash version: 4.51728  Tool Version: 3.51728"},
            {Image(2, 51728, state, 51728),
             "ERROR:CRASH: Crashdump version or format does not match: Crash version: 2.51728  Tool Version: 3.51728"},
            {Image(0xFFFFFFFF, 0xFFFFFFFF, state, 0),
             "ERROR:CRASH: Crashdump version or format does not match: Crash version: -1.-1  Tool Version: 3.51728"},
            {Image(3, 51728, state, 51727), "ERROR:CRASH: qeCrash::LoadDumpV3: Crashdump is incomplete"},
            {Image(3, 51728, state, 0), "ERROR:CRASH: qeCrash::LoadDumpV3: Crashdump is incomplete"},
            {Image(2, 51144, state, 51143), "ERROR:CRASH: qeCrash::LoadDumpV2: Crashdump is incomplete"},
        };
        for (const Case& c : cases)
        {
            qeTest::WriteFile(DefaultPath(), c.m_Data);
            // A new capture for each case, so a message from an earlier case cannot satisfy the
            // check.
            qeTest::LogCapture log;
            EXPECT_EQ(0u, qeCrash::LoadPrevious()) << c.m_Error;
            EXPECT_TRUE(log.Contains(c.m_Error)) << c.m_Error;
            // A failed read leaves no half-loaded report behind.
            EXPECT_STREQ("", qeCrash::GetState().m_LoadedState.m_EngineVersion);
        }
    }

    // A file may hold anything at all: the getters still hand out terminated
    // texts and bounded counts.
    TEST_F(CrashTest, CorruptRecordsReadSafely)
    {
        qeCrash::AppState state;
        // Leaves no terminator in any text field of the record.
        memset(&state, 'A', sizeof(state));
        state.m_BacktraceCount = 1000;
        qeTest::WriteFile(DefaultPath(), Image(3, 51728, state, 51728));
        ASSERT_EQ(1u, qeCrash::LoadPrevious());
        // The last byte of a field has to act as the terminator, so a 32-byte field reads as 31
        // characters. The lengths below follow the same rule, up to 32767 for the extra data.
        EXPECT_EQ(31u, strlen(qeCrash::GetSysField(1, qeCrash::SYSFIELD_ENGINE_VERSION)));
        EXPECT_EQ(7u, strlen(qeCrash::GetSysField(1, qeCrash::SYSFIELD_TERRITORY)));
        EXPECT_EQ(255u, strlen(qeCrash::GetUserField(1, 31)));
        EXPECT_EQ(63u, strlen(qeCrash::GetModuleName(1, 127)));
        EXPECT_EQ(32767u, strlen(qeCrash::GetExtraData(1)));
        EXPECT_EQ(64u, qeCrash::GetBacktraceAddrCount(1));

        // Changes the loaded record directly, past any check made while loading: the getter itself
        // must turn a negative count into 0, not into a huge unsigned number.
        qeCrash::GetState().m_LoadedState.m_BacktraceCount = -3;
        EXPECT_EQ(0u, qeCrash::GetBacktraceAddrCount(1));
    }

    // The back-trace text and the engine's extra data share m_Extra: the
    // callback writes at the end of the text, into what is left of 32,767
    // characters, and the last byte stays the terminator.
    struct ExtraCall
    {
        char*    m_Buffer = 0;
        uint32_t m_Capacity = 0;
    };

    // Plays the part of the engine's callback. It notes where it was told to write, then fills the
    // capacity and one byte more, so the test can tell whether the terminator is put back
    // afterwards.
    void FillWithZ(void* context, char* buffer, uint32_t capacity)
    {
        ExtraCall* call = (ExtraCall*)context;
        call->m_Buffer = buffer;
        call->m_Capacity = capacity;
        memset(buffer, 'Z', capacity + 1);   // even over the terminator's place
    }

    TEST_F(CrashTest, ExtraDataFollowsTheBacktraceText)
    {
        qeCrash::AppState& state = qeCrash::GetState().m_AppState;
        void* frames[70];
        // Low made-up addresses that belong to no module and have no symbol, which makes the text
        // predictable. There are 70 for 64 slots, so the last six must be dropped.
        for (uint32_t i = 0; i < 70; ++i)
            frames[i] = (void*)(uintptr_t)(0x1000 + i);
        ExtraCall call;
        // The library now holds a pointer to this local variable; TearDown removes the callback
        // before another test can run it.
        qeCrash::SetExtraInfoCallback(FillWithZ, &call);
        qeCrash::FillBacktrace(&state, frames, 70);

        EXPECT_EQ(64, state.m_BacktraceCount);
        // The last frame kept is number 63, with the address 0x1000 + 63 = 0x103F.
        EXPECT_EQ(0x103Fu, state.m_Backtrace[63]);
        EXPECT_EQ(qeCrash::MODULE_INDEX_NONE, state.m_BacktraceModuleIndex[0]);
        // The callback's buffer starts where the back-trace text ends, so the difference of the
        // two pointers is the length of that text.
        std::string text(state.m_Extra, call.m_Buffer - state.m_Extra);
        EXPECT_EQ(0u, text.find(" 0 0x1000 <unknown symbol> <unknown>:0\n 1 0x1001 <unknown symbol>")) << text;
        EXPECT_NE(std::string::npos, text.find("\n63 0x103F <unknown symbol> <unknown>:0\n")) << text;
        EXPECT_EQ('\n', text.back());
        // Both parts share 32767 characters: a text of 2,700 would leave a capacity of 30,067.
        EXPECT_EQ(32767u - text.size(), call.m_Capacity);
        EXPECT_EQ(0, state.m_Extra[32767]);
        EXPECT_EQ(32767u, strlen(state.m_Extra));
    }

    TEST_F(CrashTest, FewerFramesClearTheRest)
    {
        qeCrash::AppState& state = qeCrash::GetState().m_AppState;
        void* many[10];
        // A real code address gives entries that differ from cleared ones (module 0, an address
        // that is not 0), so a leftover in slot 1 would show after the second call.
        for (uint32_t i = 0; i < 10; ++i)
            many[i] = (void*)&ReadU32;
        qeCrash::FillBacktrace(&state, many, 10);
        EXPECT_EQ(0, state.m_BacktraceModuleIndex[9]);
        void* one[1] = {(void*)&ReadU32};
        qeCrash::FillBacktrace(&state, one, 1);
        EXPECT_EQ(1, state.m_BacktraceCount);
        EXPECT_EQ(0u, state.m_Backtrace[1]);
        EXPECT_EQ(qeCrash::MODULE_INDEX_NONE, state.m_BacktraceModuleIndex[1]);
        // Each frame takes one line, so a single line break proves that the ten lines of the first
        // call are gone.
        EXPECT_EQ(1u, (uint32_t)std::count(state.m_Extra, state.m_Extra + strlen(state.m_Extra), '\n'));
    }

    // The crash file follows the saves' folder rule: "QE_SAVE_HOME" when
    // set, else the application-support folder.
    TEST_F(CrashTest, CrashFileLiesInTheSaveFolder)
    {
        {
            // The inner block limits the life of the variable: the InitRecord after it needs the
            // fixture's own setting back.
            std::string saves = m_Dir / "saves";
            qeTest::ScopedEnv save_home("QE_SAVE_HOME", saves.c_str());
            qeCrash::InitRecord("1.2.3", "feedc0de");
            // The file lies directly in the folder the variable names, without the subfolder that
            // DefaultPath has.
            EXPECT_EQ(saves + "/_crash", qeCrash::GetState().m_FilePath);
        }
        qeCrash::InitRecord("1.2.3", "feedc0de");
        EXPECT_EQ(DefaultPath(), qeCrash::GetState().m_FilePath);
        // A folder too long for the path turns reports off rather than cut it.
        std::string long_home(2000, 'h');
        qeTest::ScopedEnv save_home("QE_SAVE_HOME", long_home.c_str());
        qeCrash::InitRecord("1.2.3", "feedc0de");
        // An empty path stands for reports being off; the path from the InitRecord before must not
        // remain.
        EXPECT_STREQ("", qeCrash::GetState().m_FilePath);
    }

    TEST_F(CrashTest, InitWithoutAFolderStaysUninitialised)
    {
        // A plain file where the data folder should be.
        std::string file = m_Dir / "not_a_folder";
        qeTest::WriteFile(file, "x");
        // Hides the fixture's data folder behind a plain file, below which no directory can be
        // made.
        qeTest::ScopedEnv home("XDG_DATA_HOME", file.c_str());
        qeCrash::InitRecord("1.2.3", "feedc0de");
        // The fixture had already initialised the record with success, so the failing InitRecord
        // has to take that state back.
        EXPECT_FALSE(qeCrash::IsInitialized());
        EXPECT_STREQ("", qeCrash::GetState().m_FilePath);
        EXPECT_EQ(0u, qeCrash::LoadPrevious());
    }

    // Only this test installs the handlers in the test process (a crash of
    // the test binary itself stays the sanitizers' to report).
    TEST_F(CrashTest, HandlersUseTheAlternateStack)
    {
        struct sigaction before;
        // A null new action makes sigaction a pure query: the handler in place is noted without
        // being changed.
        ASSERT_EQ(0, sigaction(SIGSEGV, 0, &before));
        qeCrash::InstallHandlers();
        for (int signum : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL})
        {
            struct sigaction action;
            ASSERT_EQ(0, sigaction(signum, 0, &action));
            // SA_SIGINFO selects the three-argument handler. SA_ONSTACK moves it to the alternate
            // stack, without which a stack overflow would leave it no room to run.
            EXPECT_TRUE(action.sa_flags & SA_SIGINFO) << signum;
            EXPECT_TRUE(action.sa_flags & SA_ONSTACK) << signum;
            // With SIGSEGV in the mask of all five handlers, that signal is blocked while one of
            // them runs.
            EXPECT_TRUE(sigismember(&action.sa_mask, SIGSEGV)) << signum;
        }
        stack_t stack;
        // A query as well, since no new stack is given. The stack must be enabled and have at
        // least 65536 bytes.
        ASSERT_EQ(0, sigaltstack(0, &stack));
        EXPECT_FALSE(stack.ss_flags & SS_DISABLE);
        EXPECT_GE(stack.ss_size, 64u * 1024u);

        qeCrash::UninstallHandlers();
        struct sigaction after;
        // The process goes on to other tests, so the former SIGSEGV handler must be back in place.
        ASSERT_EQ(0, sigaction(SIGSEGV, 0, &after));
        EXPECT_EQ((void*)before.sa_sigaction, (void*)after.sa_sigaction);
    }
}
