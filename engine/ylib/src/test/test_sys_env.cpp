#include <gtest/gtest.h>
#include <qesdk/ylib/sys.h>
#include <qetest/assert_death.h>
#include <qetest/wait.h>

#include "test_sys_helpers.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using qeSysTest::ReadFile;
using qeSysTest::ScopedEnv;
using qeSysTest::TempDir;
using qeSysTest::WriteFile;

namespace
{
    bool IsFolder(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::string ExecutableFolder()
    {
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n <= 0)
            return "";
        std::string path(exe, (size_t)n);
        return path.substr(0, path.rfind('/'));
    }

    // A stand-in for the desktop's url opener: records its arguments, one a
    // line after their count (written aside and renamed, so a reader never
    // sees half a record), and exits with the given status. With a gate it
    // first writes its process id to "<gate>.pid" and stays until the gate
    // file appears (at most about five seconds), marking "<gate>.done" last.
    void WriteFakeOpener(const std::string& folder, const std::string& record, int exit_code,
                         const std::string& gate = "")
    {
        std::string path = folder + "/xdg-open";
        std::string script = "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                             "printf '%s\\n' \"$#\" \"$@\" > '" + record + ".tmp'\n"
                             "mv '" + record + ".tmp' '" + record + "'\n";
        if (!gate.empty())
        {
            script += "echo $$ > '" + gate + ".pid'\n"
                      "i=0\n"
                      "while [ ! -e '" + gate + "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
                      ": > '" + gate + ".done'\n";
        }
        script += "exit " + std::to_string(exit_code) + "\n";
        WriteFile(path, script);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }

    using qeTest::WaitFor;

    bool Exists(const std::string& path)
    {
        return access(path.c_str(), F_OK) == 0;
    }
}

TEST(SysFolders, AppSupportFolderRules)
{
    TempDir tmp;
    struct Case
    {
        const char* m_Name;
        const char* m_XdgDataHome; // relative to tmp; null: unset; "rel" stays relative
        const char* m_Home;        // relative to tmp
        const char* m_Expected;    // relative to tmp
    };
    const Case cases[] = {
        {"xdg", "/data", "/home", "/data/mygame"},               // created with the data folder
        {"xdg_slash", "/data2/", "/home", "/data2/mygame"},      // no doubled separator
        {"home", nullptr, "/home", "/home/.local/share/mygame"}, // parents created as needed
        {"empty", "", "/home2", "/home2/.local/share/mygame"},
        {"relative", "rel", "/home3", "/home3/.local/share/mygame"}, // relative settings are ignored
    };
    for (const Case& c : cases)
    {
        std::string xdg = c.m_XdgDataHome && c.m_XdgDataHome[0] == '/' ? tmp.m_Path + c.m_XdgDataHome
                                                                         : (c.m_XdgDataHome ? c.m_XdgDataHome : "");
        ScopedEnv xdg_env("XDG_DATA_HOME", c.m_XdgDataHome ? xdg.c_str() : nullptr);
        ScopedEnv home_env("HOME", (tmp.m_Path + c.m_Home).c_str());
        std::string expected = tmp.m_Path + c.m_Expected;

        for (int attempt = 0; attempt < 2; ++attempt) // the second finds the folder present
        {
            char out[1024] = "#";
            EXPECT_EQ(qeSys::GetAppSupportFolder("mygame", out, sizeof(out)), qeSys::RESULT_OK) << c.m_Name;
            EXPECT_EQ(std::string(out), expected) << c.m_Name;
            EXPECT_TRUE(IsFolder(expected)) << c.m_Name;
        }
        char save[1024] = "#";
        EXPECT_EQ(qeSys::GetApplicationSavePath("mygame", save, sizeof(save)), qeSys::RESULT_OK) << c.m_Name;
        EXPECT_EQ(std::string(save), expected) << c.m_Name;
    }
}

TEST(SysFolders, AppSupportFolderFailures)
{
    TempDir tmp;
    WriteFile(tmp / "file", "x");
    ScopedEnv xdg_env("XDG_DATA_HOME", (tmp / "data").c_str());
    ScopedEnv home_env("HOME", tmp.m_Path.c_str());

    std::string expected = tmp / "data/mygame";
    std::vector<char> exact(expected.size() + 1);
    EXPECT_EQ(qeSys::GetAppSupportFolder("mygame", exact.data(), (uint32_t)exact.size()), qeSys::RESULT_OK);
    EXPECT_EQ(std::string(exact.data()), expected);
    std::vector<char> short_by_one(expected.size());
    EXPECT_EQ(qeSys::GetAppSupportFolder("mygame", short_by_one.data(), (uint32_t)short_by_one.size()),
              qeSys::RESULT_INVAL);

    char out[1024];
    EXPECT_EQ(qeSys::GetAppSupportFolder("", out, sizeof(out)), qeSys::RESULT_INVAL);
    EXPECT_EQ(qeSys::GetAppSupportFolder(nullptr, out, sizeof(out)), qeSys::RESULT_INVAL);
    EXPECT_EQ(qeSys::GetAppSupportFolder("a/b", out, sizeof(out)), qeSys::RESULT_NOENT);

    // A data folder that cannot be made: a file is in the way.
    ScopedEnv blocked("XDG_DATA_HOME", (tmp / "file/data").c_str());
    EXPECT_EQ(qeSys::GetAppSupportFolder("mygame", out, sizeof(out)), qeSys::RESULT_NOTDIR);
}

TEST(SysFolders, ApplicationPath)
{
    std::string folder = ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    char out[1024] = "#";
    EXPECT_EQ(qeSys::GetApplicationPath(out, sizeof(out)), qeSys::RESULT_OK);
    EXPECT_EQ(std::string(out), folder);
    char resources[1024] = "#";
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(qeSys::GetResourcesPath(1, argv, resources, sizeof(resources)), qeSys::RESULT_OK);
    EXPECT_EQ(std::string(resources), folder);

    std::vector<char> small(folder.size());
    EXPECT_EQ(qeSys::GetApplicationPath(small.data(), (uint32_t)small.size()), qeSys::RESULT_INVAL);
    EXPECT_STREQ(small.data(), "");

    QE_EXPECT_ASSERT(qeSys::GetApplicationPath(out, 0), "path_len > 0");
    QE_EXPECT_ASSERT(qeSys::GetResourcesPath(1, argv, out, 0), "path_len > 0");
}

TEST(SysFolders, HostAndLogPaths)
{
    const std::pair<const char*, const char*> host[] = {
        {"a\\\\b//c/", "a/b/c"},
        {"/", "/"},
        {"//save\\game.dat", "/save/game.dat"},
    };
    for (const auto& c : host)
    {
        char out[64];
        EXPECT_EQ(qeSys::GetHostPath(out, sizeof(out), c.first), qeSys::RESULT_OK);
        EXPECT_STREQ(out, c.second);
    }

    char log[2];
    EXPECT_EQ(qeSys::GetLogPath(log, sizeof(log)), qeSys::RESULT_OK);
    EXPECT_STREQ(log, ".");
    EXPECT_EQ(qeSys::GetLogPath(log, 1), qeSys::RESULT_INVAL);
}

TEST(SysEnv, GetEnv)
{
    ScopedEnv set("QE_SYS_TEST_VARIABLE", "value 1");
    EXPECT_STREQ(qeSys::GetEnv("QE_SYS_TEST_VARIABLE"), "value 1");
    ScopedEnv unset("QE_SYS_TEST_VARIABLE", nullptr);
    EXPECT_EQ(qeSys::GetEnv("QE_SYS_TEST_VARIABLE"), nullptr);
    EXPECT_EQ(qeSys::GetEnv(nullptr), nullptr);
}

TEST(SysEnv, OpenURLHandsTheUrlToTheOpenerUntouched)
{
    TempDir tmp;
    std::string bin = tmp / "bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string record = tmp / "record.txt";
    WriteFakeOpener(bin, record, 0);
    ScopedEnv path("PATH", bin.c_str());

    // Characters a shell would interpret reach the opener as one argument.
    const char* urls[] = {
        "https://example.com/",
        "https://example.com/a b?x=1&y='2';$(touch pwned)`id`|cat>out",
    };
    for (const char* url : urls)
    {
        remove(record.c_str());
        EXPECT_EQ(qeSys::OpenURL(url, "_blank"), qeSys::RESULT_OK) << url;
        EXPECT_TRUE(WaitFor([&] { return Exists(record); })) << url;
        EXPECT_EQ(ReadFile(record), std::string("1\n") + url + "\n");
    }
    EXPECT_FALSE(qeSys::PathExists("pwned"));
    EXPECT_FALSE(qeSys::PathExists((tmp / "pwned").c_str()));

    // Texts the opener would read as options, or no url at all.
    remove(record.c_str());
    EXPECT_EQ(qeSys::OpenURL("--help", nullptr), qeSys::RESULT_INVAL);
    EXPECT_EQ(qeSys::OpenURL("", nullptr), qeSys::RESULT_INVAL);
    EXPECT_EQ(qeSys::OpenURL(nullptr, nullptr), qeSys::RESULT_INVAL);
    EXPECT_EQ(ReadFile(record), "<missing>");
}

// Only an opener that cannot be started is a failure: one that starts and
// refuses later does so after the call has returned.
TEST(SysEnv, OpenURLFailures)
{
    TempDir tmp;
    std::string failing = tmp / "failing";
    std::string empty = tmp / "empty";
    ASSERT_EQ(mkdir(failing.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    std::string record = tmp / "record.txt";
    WriteFakeOpener(failing, record, 3);

    struct Case
    {
        std::string    m_Path;
        qeSys::Result  m_Result;
        bool           m_Runs;
    };
    const Case cases[] = {
        {failing, qeSys::RESULT_OK, true},      // the opener starts, then refuses
        {empty, qeSys::RESULT_UNKNOWN, false},  // no opener installed
        {"", qeSys::RESULT_UNKNOWN, false},     // no search path at all
    };
    for (const Case& c : cases)
    {
        remove(record.c_str());
        ScopedEnv path("PATH", c.m_Path.c_str());
        EXPECT_EQ(qeSys::OpenURL("https://example.com/", nullptr), c.m_Result) << c.m_Path;
        if (c.m_Runs)
        {
            EXPECT_TRUE(WaitFor([&] { return Exists(record); })) << c.m_Path;
        }
        else
        {
            EXPECT_FALSE(Exists(record)) << c.m_Path;
        }
    }
}

// The opener may stay for as long as the browser it starts: the call returns
// while it runs, and the opener is collected once it ends (no zombie left).
TEST(SysEnv, OpenURLReturnsWhileTheOpenerRunsAndReapsIt)
{
    TempDir tmp;
    std::string bin = tmp / "bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string record = tmp / "record.txt";
    std::string gate = tmp / "gate";
    WriteFakeOpener(bin, record, 0, gate);
    ScopedEnv path("PATH", bin.c_str());

    EXPECT_EQ(qeSys::OpenURL("https://example.com/", nullptr), qeSys::RESULT_OK);
    // Nothing has opened the gate yet, so an opener that already finished was
    // waited for through its own time limit.
    EXPECT_FALSE(Exists(gate + ".done"));

    ASSERT_TRUE(WaitFor([&] { return Exists(gate + ".pid"); }));
    pid_t pid = (pid_t)atoi(ReadFile(gate + ".pid").c_str());
    ASSERT_GT(pid, 0);
    WriteFile(gate, "");
    EXPECT_TRUE(WaitFor([&] { return Exists(gate + ".done"); }));
    // A zombie still answers kill(pid, 0); only a collected process is gone.
    EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0 && errno == ESRCH; }));
}
