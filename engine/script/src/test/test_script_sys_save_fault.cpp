// A save must never leave a corrupt file: a child process saves a growing
// table in a loop and is killed with SIGKILL at random moments; after every
// kill sys.load of the save file gives a complete table of the same or a
// later generation, never an error.
#include "test_script_sys_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

extern char** environ;

using namespace qeScriptSysTest;

namespace
{
    const int KILL_COUNT = 60;
    const int MAX_DELAY_US = 40000;   // after the child reported ready

    // The child's rule: generation g holds min(g, 400) items; item i is
    // 2000 copies of one letter followed by i; "check" ties the two together.
    const char CHECK_SAVE[] =
        "function check_save(path, previous)\n"
        "    local t = sys.load(path)\n"
        "    if t.generation == nil then\n"
        "        assert(previous == 0 and next(t) == nil, 'a save was lost')\n"
        "        return 0\n"
        "    end\n"
        "    local generation = t.generation\n"
        "    assert(generation >= previous, 'generation went back from ' .. previous .. ' to ' .. generation)\n"
        "    local count = math.min(generation, 400)\n"
        "    assert(#t.items == count, 'items: ' .. #t.items .. ', expected ' .. count)\n"
        "    assert(t.check == generation * 7 + count, 'check value')\n"
        "    for i = 1, count do\n"
        "        assert(t.items[i] == string.rep(string.char(65 + i % 26), 2000) .. i, 'item ' .. i)\n"
        "    end\n"
        "    return generation\n"
        "end\n";

    // Starts the child with its standard output on a pipe; the read end, or -1.
    pid_t SpawnChild(const std::string& save_path, int* out_read_fd)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        char program[] = QE_SYS_SAVE_CHILD;
        std::string path = save_path;
        char* argv[] = {program, &path[0], nullptr};
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0)
        {
            close(fds[0]);
            return -1;
        }
        *out_read_fd = fds[0];
        return pid;
    }

    // Reads until the child's "ready" line; false on end of file first.
    bool WaitReady(int fd)
    {
        std::string text;
        char c;
        while (text.find("ready\n") == std::string::npos)
        {
            ssize_t n = read(fd, &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            text += c;
        }
        return true;
    }

    class ScriptSysSaveFaultTest : public ScriptSysTest
    {
    };

    TEST_F(ScriptSysSaveFaultTest, KilledSavesAlwaysLeaveACompleteTable)
    {
        uint32_t seed = std::random_device()();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> delay(0, MAX_DELAY_US);

        ExpectRun(CHECK_SAVE);
        ExpectRun("last_generation = 0");
        std::string save_path = m_Dir / "game.sav";
        SetGlobalString("SAVE_PATH", save_path);

        for (int kill_index = 0; kill_index < KILL_COUNT; ++kill_index)
        {
            int fd = -1;
            pid_t pid = SpawnChild(save_path, &fd);
            ASSERT_GT(pid, 0) << QE_SYS_SAVE_CHILD;
            bool ready = WaitReady(fd);
            if (ready)
                usleep((useconds_t)delay(random));
            kill(pid, SIGKILL);
            close(fd);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
            ASSERT_TRUE(ready) << "the child stopped before it was ready, status " << status;
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "the child stopped by itself (a failed load or save), status " << status;

            ASSERT_EQ(0, Run("last_generation = check_save(SAVE_PATH, last_generation)"))
                << "after kill " << kill_index << ": " << Joined(TakeLines(qeLog::SEVERITY_ERROR));
        }

        lua_getglobal(L, "last_generation");
        int generations = (int)lua_tointeger(L, -1);
        lua_pop(L, 1);
        EXPECT_GT(generations, 0);
        // The leftovers of saves that a kill interrupted: never under the save's own name.
        size_t leftovers = ListFolder(m_Dir.m_Path).size() - 1;
        RecordProperty("generations", generations);
        RecordProperty("interrupted_saves", (int)leftovers);
        printf("%d kills, %d generations saved, %zu interrupted saves left temporary files\n", KILL_COUNT, generations, leftovers);
    }
}
