#pragma once
// Helpers for tests that open real windows: they need an X display (the test
// script starts a private Xvfb and exports DISPLAY) and send input with
// xdotool. Without DISPLAY such tests skip with a reason, so unit runs on a
// machine without X still pass.
//
// Also (through log_capture.h) a capture of the log lines a test provokes.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <link.h>

#include <chrono>
#include <string>
#include <vector>

#include <qetest/log_capture.h>

// Skips the current test when there is no X display to open windows on.
#define QE_REQUIRE_DISPLAY()                                                        \
    do                                                                              \
    {                                                                               \
        const char* qe_display = getenv("DISPLAY");                                 \
        if (!qe_display || !qe_display[0])                                          \
            GTEST_SKIP() << "DISPLAY is not set: window tests need an X server "    \
                            "(scripts/test.sh starts Xvfb)";                        \
    } while (0)

namespace qeTest
{
    // Mesa loads its OpenGL driver with dlopen and unloads it when the window
    // library terminates, while allocations it made stay referenced only from
    // the driver's globals; LeakSanitizer then reports them (from "<unknown
    // module>", beyond any suppression). Call this while a window with an
    // OpenGL context is open: it marks the loaded drivers never to unload, so
    // their globals stay visible to the leak check.
    inline void KeepGraphicsDriversLoaded()
    {
        dl_iterate_phdr([](struct dl_phdr_info* info, size_t, void*) -> int {
            const char* name = info->dlpi_name;
            if (name && strstr(name, "_dri.so"))
                dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        }, 0);
    }

    // scripts/xvfb.sh may start several X servers (QE_TEST_DISPLAYS, space
    // separated) so that ctest's parallel processes do not all queue for one
    // keyboard focus. Before main, each test process takes the first server
    // no other process holds and keeps it until it exits; DISPLAY then names
    // it for the windows and for the engine processes the tests start. When
    // every server is held the process shares one (picked by its process id)
    // and XInputLock still keeps the tests on it apart.
    inline bool PickTestDisplay()
    {
        const char* list = getenv("QE_TEST_DISPLAYS");
        if (!list || !list[0])
            return false;
        std::vector<std::string> displays;
        std::string word;
        for (const char* p = list;; ++p)
        {
            if (*p == ' ' || *p == 0)
            {
                if (!word.empty())
                    displays.push_back(word);
                word.clear();
                if (*p == 0)
                    break;
            }
            else
            {
                word += *p;
            }
        }
        if (displays.empty())
            return false;
        for (const std::string& display : displays)
        {
            std::string path = "/tmp/qe_display_" + display + ".lock";
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            {
                setenv("DISPLAY", display.c_str(), 1);
                return true;   // the descriptor stays open: held until exit
            }
            close(fd);
        }
        setenv("DISPLAY", displays[(size_t) getpid() % displays.size()].c_str(), 1);
        return true;
    }
    inline const bool g_TestDisplayPicked = PickTestDisplay();

    // Keyboard focus and the pointer belong to the whole X server, and ctest
    // runs tests in parallel processes: a test that shows a window (which
    // takes the focus), focuses one or sends input holds this lock from then
    // until it ends, so that no other test takes the focus or moves the
    // pointer meanwhile. One lock file per display (scripts/xvfb.sh makes a
    // new one with each server). A lock still held after two minutes fails
    // the test, naming the lock and the display, instead of stalling it.
    class XInputLock
    {
    public:
        ~XInputLock()
        {
            if (m_Fd >= 0)
                close(m_Fd);   // releases the lock
        }
        void Acquire()
        {
            if (m_Fd >= 0)
                return;
            const char* display = getenv("DISPLAY");
            std::string path = std::string("/tmp/qe_xinput_") + (display ? display : "") + ".lock";
            m_Fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (m_Fd < 0)
                return;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (flock(m_Fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR))
            {
                if (std::chrono::steady_clock::now() > deadline)
                {
                    ADD_FAILURE() << "the input lock " << path << " of display " << (display ? display : "")
                                  << " is still held after 2 minutes";
                    close(m_Fd);
                    m_Fd = -1;
                    return;
                }
                usleep(50 * 1000);
            }
        }
    private:
        int m_Fd = -1;
    };

    // Runs xdotool with the given arguments (one shell word each is the
    // caller's business); returns its exit status, -1 when it could not run.
    // It gets 20 s: a server that stopped answering, or a --sync wait for
    // what never comes, fails the test, naming the call and the display,
    // instead of stalling it.
    inline int RunXdotool(const std::string& arguments)
    {
        std::string command = "timeout -k 2 20 xdotool " + arguments + " >/dev/null 2>&1";
        int status = system(command.c_str());
        if (status == -1 || !WIFEXITED(status))
            return -1;
        int code = WEXITSTATUS(status);
        if (code == 124 || code == 137)   // timeout ended it (TERM, then KILL)
        {
            const char* display = getenv("DISPLAY");
            ADD_FAILURE() << "xdotool " << arguments << ": no answer within 20 s from display "
                          << (display ? display : "");
        }
        return code;
    }
}
