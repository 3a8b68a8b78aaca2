// Real crashes: a child process installs the handler and crashes; its report
// is read back here, as the next run of a game would.
#include "test_crash.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

// POSIX leaves this declaration to the program. Passing environ to posix_spawn gives the child the
// variables set by the ScopedEnv objects, the data folder among them.
extern char** environ;

using namespace qeCrashTest;

namespace
{
    struct ChildResult
    {
        // The -1 stays when no child was started. On Linux it counts as neither exited nor killed,
        // so the callers' ASSERT on the status fails.
        int         m_Status = -1;   // as waitpid reports it
        std::string m_Out;
        std::string m_Err;
    };

    // The sanitizers leave these signals to the program: the handler under
    // test must see them, as it would in a build without sanitizers.
    std::string ChildAsanOptions()
    {
        const char* inherited = getenv("ASAN_OPTIONS");
        // Inherited options come first, since the sanitizer takes the last value given for an
        // option. With "a=1" inherited the result starts "a=1:handle_segv=0"; with nothing
        // inherited there is no leading colon.
        std::string options = inherited && inherited[0] ? std::string(inherited) + ":" : "";
        return options + "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0";
    }

    // Runs the crashing program and reads its report in this process. The child inherits the
    // fixture's private data folder, so its default crash file is DefaultPath here as well. The
    // tests call RunChild, check the raw file, then use LoadPrevious and the getters on handle 1.
    class CrashChildTest : public CrashTest
    {
    protected:
        ChildResult RunChild(const std::vector<std::string>& arguments)
        {
            ChildResult result;
            // Output goes to files, not pipes, so a child that writes a lot cannot block on a full
            // pipe while this side sits in waitpid.
            std::string out_path = m_Dir / "child.out";
            std::string err_path = m_Dir / "child.err";
            qeTest::ScopedEnv asan("ASAN_OPTIONS", ChildAsanOptions().c_str());
            qeTest::ScopedEnv ubsan("UBSAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");

            std::vector<char*> argv;
            std::string program = QE_CRASH_CHILD;
            argv.push_back(&program[0]);
            // argv needs writable char pointers. They point into these copies, which must stay
            // unchanged in size and alive until the spawn is done.
            std::vector<std::string> copies = arguments;
            for (std::string& argument : copies)
                argv.push_back(&argument[0]);
            argv.push_back(0);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // O_TRUNC empties the file for each run, so output of the run before cannot satisfy a
            // check.
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            pid_t pid = 0;
            // posix_spawn returns the error number itself, so errno is not looked at.
            int spawned = posix_spawn(&pid, program.c_str(), &actions, 0, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            EXPECT_EQ(0, spawned) << program;
            if (spawned != 0)
                return result;
            // A signal in this process can interrupt the wait; without the retry the status would
            // stay unset and the child unreaped.
            while (waitpid(pid, &result.m_Status, 0) < 0 && errno == EINTR)
            {
            }
            result.m_Out = qeTest::ReadFile(out_path);
            result.m_Err = qeTest::ReadFile(err_path);
            return result;
        }

        // Checks the file at `path`: the version 3 header and one record.
        void ExpectVersion3File(const std::string& path)
        {
            std::string data = qeTest::ReadFile(path);
            // Ends this helper alone, not the calling test, and keeps the memcpy below within the
            // data.
            ASSERT_EQ(8u + 51728u, data.size()) << path;
            uint32_t header[2];
            memcpy(header, data.data(), 8);
            EXPECT_EQ(3u, header[0]);
            EXPECT_EQ(51728u, header[1]);
        }

        // The loaded report's module whose name contains a text, -1 when none.
        static int FindModule(const char* text)
        {
            for (uint32_t i = 0; i < qeCrash::MODULES_MAX; ++i)
            {
                const char* name = qeCrash::GetModuleName(1, i);
                if (name && strstr(name, text))
                    return (int)i;
            }
            return -1;
        }
    };

    TEST_F(CrashChildTest, EachCrashSignalLeavesAReport)
    {
        struct Case
        {
            const char* m_Mode;
            int         m_Signal;
            const char* m_Function;   // a frame the back-trace must name
        };
        const Case cases[] = {
            {"segv",     SIGSEGV, "QeCrashChildFault"},
            {"abort",    SIGABRT, "QeCrashChildFault"},
            {"bus",      SIGBUS,  "QeCrashChildFault"},
            {"fpe",      SIGFPE,  "QeCrashChildFault"},
            {"ill",      SIGILL,  "QeCrashChildIllegal"},
            // The handler runs on its own stack when the thread's is used up.
            {"overflow", SIGSEGV, "QeCrashChildRecurse"},
            // A thread without the alternate stack reports as well.
            {"thread",   SIGSEGV, "QeCrashChildThread"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Mode);
            ChildResult child = RunChild({c.m_Mode});
            // The child has to die by the signal itself: after the report the crash must still end
            // the process, so its exit code 3 fails here.
            ASSERT_TRUE(WIFSIGNALED(child.m_Status)) << child.m_Status << "\n" << child.m_Err;
            EXPECT_EQ(c.m_Signal, WTERMSIG(child.m_Status));
            EXPECT_NE(std::string::npos,
                      child.m_Out.find("INFO:CRASH: Successfully wrote Crashdump to file: " + DefaultPath() + "\n"))
                << child.m_Out;
            EXPECT_NE(std::string::npos, child.m_Err.find("ERROR:CRASH: CALL STACK:\n")) << child.m_Err;
            ExpectVersion3File(DefaultPath());

            ASSERT_EQ(1u, qeCrash::LoadPrevious());
            EXPECT_EQ(c.m_Signal, qeCrash::GetSignum(1));
            EXPECT_STREQ("9.8.7", qeCrash::GetSysField(1, qeCrash::SYSFIELD_ENGINE_VERSION));
            EXPECT_STREQ("0123456789abcdef0123456789abcdef01234567", qeCrash::GetSysField(1, qeCrash::SYSFIELD_ENGINE_HASH));
            EXPECT_STREQ("set by the child", qeCrash::GetUserField(1, 0));
            EXPECT_STREQ("last field", qeCrash::GetUserField(1, 31));

            std::string extra = qeCrash::GetExtraData(1);
            // The space in front and the location behind keep a longer name that merely contains
            // this one from matching.
            size_t named = extra.find(std::string(" ") + c.m_Function + " <unknown>:0\n");
            EXPECT_NE(std::string::npos, named) << extra;
            // The engine's extra data follows the back-trace text.
            EXPECT_NE(std::string::npos, extra.find(":0\nextra: from the child\n")) << extra;
            EXPECT_LE(qeCrash::GetBacktraceAddrCount(1), 62u);

            // The named frame lies in the child's own module.
            int program = FindModule("crash_child");
            EXPECT_EQ(0, program);
            // Each frame takes one line, so the line breaks before the name give the frame's
            // index: a name in the line that starts with " 2" has two before it. When the name was
            // not found the range is empty and the index is 0.
            uint32_t frame = (uint32_t)std::count(extra.begin(), extra.begin() + (named == std::string::npos ? 0 : named), '\n');
            EXPECT_EQ((uint32_t)program, qeCrash::GetBacktraceModuleIndex(1, frame)) << frame << "\n" << extra;

            // The next mode uses the same path and handle, so a file or report left here could
            // pass for its result.
            qeCrash::Purge();
            qeCrash::Release(1);
        }
    }

    // A handler installed before ours still runs, after the report.
    TEST_F(CrashChildTest, EarlierHandlerRunsAfterTheReport)
    {
        ChildResult child = RunChild({"chain"});
        // The earlier handler ends the child through _exit(42), so it counts as exited and not as
        // killed by SIGSEGV.
        ASSERT_TRUE(WIFEXITED(child.m_Status)) << child.m_Status << "\n" << child.m_Err;
        EXPECT_EQ(42, WEXITSTATUS(child.m_Status));
        // Both texts go to standard error, so their places in the file give the order in which
        // they were written.
        size_t call_stack = child.m_Err.find("ERROR:CRASH: CALL STACK:\n");
        EXPECT_NE(std::string::npos, call_stack) << child.m_Err;
        EXPECT_LT(call_stack, child.m_Err.find("earlier handler\n")) << child.m_Err;
        ExpectVersion3File(DefaultPath());
        ASSERT_EQ(1u, qeCrash::LoadPrevious());
        EXPECT_EQ(SIGSEGV, qeCrash::GetSignum(1));
    }

    TEST_F(CrashChildTest, ExplicitDumpGoesToTheChosenPath)
    {
        std::string custom = m_Dir / "chosen";
        ChildResult child = RunChild({"dump", custom});
        ASSERT_TRUE(WIFEXITED(child.m_Status)) << child.m_Status << "\n" << child.m_Err;
        EXPECT_EQ(0, WEXITSTATUS(child.m_Status)) << child.m_Err;
        ExpectVersion3File(custom);
        EXPECT_EQ("<missing>", qeTest::ReadFile(DefaultPath()));

        // The path was set in the child alone; this process has a crash state of its own and must
        // be told as well.
        ASSERT_TRUE(qeCrash::SetFilePath(custom.c_str()));
        ASSERT_EQ(1u, qeCrash::LoadPrevious());
        EXPECT_EQ(qeCrash::SIGNUM_DUMP, qeCrash::GetSignum(1));
        EXPECT_NE(std::string::npos, std::string(qeCrash::GetExtraData(1)).find("WriteDump"));
        qeCrash::Purge();
        EXPECT_EQ(0u, qeCrash::LoadPrevious());
    }
}
