/*
 * Tests the qeLog line log by printing lines and comparing the exact text that arrives at the
 * console, in a log file and at registered listener callbacks. The system error helpers, the
 * qeYlib debug flag and feature query, and the fixed results of qeProfile are checked too. The
 * LogTest fixture saves and restores the process-wide settings and supplies a temporary directory,
 * and FileLines returns what one printing callback added to the log file. Listeners append to a
 * mutex-guarded vector that the test thread polls with WaitFor and empties with TakeReceived, so
 * old entries must be taken before a new count is awaited.
 */
#include <gtest/gtest.h>
#include <qetest/assert_death.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>
#include <qesdk/ylib/ylib.h>
#include <qetest/wait.h>

#include "ylib/profile.h"

namespace
{
    const uint32_t MAX_LINE_LENGTH = 3951;
    // The cap is not a hard size limit: the line that crosses it is still written whole, so the
    // file may end somewhat larger than this.
    const uint32_t LOG_FILE_CAP = 32 * 1024 * 1024;
    // The tail is 23 characters long and counts towards MAX_LINE_LENGTH, so a truncated line keeps
    // its first 3951 - 23 = 3928 characters.
    const char TRUNCATION_TAIL[] = "...\n[Output truncated]\n";

    // Returns an empty string when the file can't be opened, so a missing file and an empty one
    // look the same to the caller.
    std::string ReadFile(const std::string& path)
    {
        std::string data;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f)
            return data;
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
            data.append(buffer, n);
        fclose(f);
        return data;
    }

    // Seeks to the end instead of reading the content, which matters for a log that grows past 32
    // MB. A file that can't be opened gives -1, distinct from 0 for an empty one.
    long FileSize(const std::string& path)
    {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f)
            return -1;
        fseek(f, 0, SEEK_END);
        long size = ftell(f);
        fclose(f);
        return size;
    }

    using qeTest::WaitFor;

    // One callback invocation. The domain and line are std::string copies of the pointers passed
    // to the listener, so they can be examined after the callback has returned.
    struct Received
    {
        int             m_Listener;
        qeLog::Severity m_Severity;
        std::string     m_Domain;
        std::string     m_Line;
        bool            m_OnMainThread;
    };

    // Guards g_Received, which the listeners fill from the log's thread while the test thread
    // counts and takes entries.
    std::mutex            g_ReceivedMutex;
    std::vector<Received> g_Received;
    // Set in SetUp before a listener can run, and compared by Listener to tell whether a callback
    // came on the test's own thread.
    pthread_t             g_MainThread;

    // Each N instantiates a separate function with its own address, so one body yields many
    // listeners that can be registered and unregistered individually. N is recorded to show which
    // one was called. The thread comparison must happen here, because pthread_self names the
    // calling thread.
    template <int N>
    void Listener(qeLog::Severity severity, const char* domain, const char* line)
    {
        std::lock_guard<std::mutex> lock(g_ReceivedMutex);
        g_Received.push_back({N, severity, domain, line, pthread_equal(pthread_self(), g_MainThread) != 0});
    }

    // Swaps the vector out under the lock, so taking and clearing are one step and no entry can
    // slip in between. Also called with the result ignored, just to discard entries.
    std::vector<Received> TakeReceived()
    {
        std::lock_guard<std::mutex> lock(g_ReceivedMutex);
        std::vector<Received> out;
        out.swap(g_Received);
        return out;
    }

    size_t ReceivedCount()
    {
        std::lock_guard<std::mutex> lock(g_ReceivedMutex);
        return g_Received.size();
    }

    // Thirty-three distinct listeners for the table limit.
    template <int... N>
    struct ListenerTable
    {
        static constexpr qeLog::LogListener m_Listeners[] = {Listener<N>...};
    };
    // Indexing the array with a run-time value needs a definition with storage. Before C++17 the
    // in-class constexpr declaration doesn't provide one; from C++17 on this line is merely
    // redundant.
    template <int... N>
    constexpr qeLog::LogListener ListenerTable<N...>::m_Listeners[];
    typedef ListenerTable<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                          25, 26, 27, 28, 29, 30, 31, 32> Listeners33;

    // Starts the log and lets its own "Log server started" line pass before
    // the test registers listeners.
    void SetupLog()
    {
        qeLog::Setup();
        ASSERT_TRUE(WaitFor([] { return qeLog::GetPendingCount() == 0; }));
    }

    // Every test starts with the console off (lines go to a log file the test
    // reads back), the minimum severity at DEBUG and the log not running.
    class LogTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            g_MainThread = pthread_self();
            m_DebugFlag = qeYlib::GetDebugFlag();
            m_MinimumSeverity = qeLog::GetMinimumSeverity();
            // With the debug flag off, lines from Print stay off the console and don't mix with
            // the test runner's output. Tests that check the console turn it on themselves.
            qeYlib::SetDebugFlag(false);
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_DEBUG);
            // mkdtemp replaces the six X characters in place, so this has to be a writable array
            // and not a pointer to a literal.
            char dir[] = "/tmp/qe_log_test_XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(dir));
            m_Dir = dir;
            m_LogPath = m_Dir + "/test.log";
            // The vector is global, so entries left by an earlier test would spoil the counts of
            // this one.
            TakeReceived();
        }

        // Also runs when a test stopped early at an ASSERT, possibly with the log running and the
        // file open. Shutdown comes first so that the listeners have stopped before the final
        // TakeReceived, and the file is unlinked before rmdir, which fails on a directory that
        // isn't empty.
        void TearDown() override
        {
            qeLog::Shutdown();
            qeLog::CloseLogFile();
            qeYlib::SetDebugFlag(m_DebugFlag);
            qeLog::SetMinimumSeverity(m_MinimumSeverity);
            unlink(m_LogPath.c_str());
            rmdir(m_Dir.c_str());
            TakeReceived();
        }

        // The lines printed by `print` as the log file received them.
        template <typename Print>
        std::string FileLines(Print print)
        {
            // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a
            // value. Opening empties the file, so a second call in the same test doesn't see the
            // lines of the first.
            EXPECT_TRUE(qeLog::OpenLogFile(m_LogPath.c_str()));
            // Read while the log still has the file open, so this relies on the header line having
            // reached the file when OpenLogFile returns. Its length is what substr cuts off below.
            std::string header = ReadFile(m_LogPath);   // "Writing log to: ..."
            print();
            qeLog::CloseLogFile();
            return ReadFile(m_LogPath).substr(header.size());
        }

        bool            m_DebugFlag;
        qeLog::Severity m_MinimumSeverity;
        std::string     m_Dir;
        std::string     m_LogPath;
    };

    TEST_F(LogTest, LinesCarrySeverityWordAndDomain)
    {
        // Severities run from 0 to 5, and both 0 and 1 print the word DEBUG. The trailing number
        // is what tells those two lines apart.
        std::string text = FileLines([] {
            for (int s = qeLog::SEVERITY_DEBUG; s <= qeLog::SEVERITY_FATAL; ++s)
                qeLog::Print((qeLog::Severity)s, "TEST", "severity %d", s);
        });
        EXPECT_EQ("DEBUG:TEST: severity 0\n"
                  "DEBUG:TEST: severity 1\n"
                  "INFO:TEST: severity 2\n"
                  "WARNING:TEST: severity 3\n"
                  "ERROR:TEST: severity 4\n"
                  "FATAL:TEST: severity 5\n",
                  text);

        // The library's own macros use the domain "YLIB".
        text = FileLines([] { qeLogWarning("x=%d", 7); });
        EXPECT_EQ("WARNING:YLIB: x=7\n", text);
    }

    TEST_F(LogTest, MinimumSeverityDropsLowerLines)
    {
        qeLog::SetMinimumSeverity(qeLog::SEVERITY_INFO);
        EXPECT_EQ(qeLog::SEVERITY_INFO, qeLog::GetMinimumSeverity());
        std::string text = FileLines([] {
            qeLog::Print(qeLog::SEVERITY_DEBUG, "T", "debug");
            qeLog::Print(qeLog::SEVERITY_USER_DEBUG, "T", "user debug");
            qeLog::Print(qeLog::SEVERITY_INFO, "T", "info");
        });
        EXPECT_EQ("INFO:T: info\n", text);
    }

    TEST_F(LogTest, LongLinesAreTruncatedWithTail)
    {
        // The middle two cases sit on either side of the limit: a message of 3942 gives 8 + 3942 +
        // 1 = 3951 and fits, while 3943 gives 3952 and is cut. In the last case the cut falls
        // inside the domain, before the message is reached.
        struct Case
        {
            const char* m_Name;
            std::string m_Domain;
            size_t      m_MessageLength;
            bool        m_Truncated;
        };
        // "INFO:T: " is 8 characters; a line holds at most 3951 with its newline.
        const Case cases[] = {
            {"5000 characters", "T", 5000, true},
            {"exactly fits", "T", MAX_LINE_LENGTH - 8 - 1, false},
            {"newline does not fit", "T", MAX_LINE_LENGTH - 8, true},
            {"prefix alone too long", std::string(5000, 'D'), 1, true},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            std::string message(c.m_MessageLength, 'm');
            std::string text = FileLines([&] { qeLog::Print(qeLog::SEVERITY_INFO, c.m_Domain.c_str(), "%s", message.c_str()); });
            if (c.m_Truncated)
            {
                // Stops here on a wrong length, because substr below throws when the text is
                // shorter than the tail.
                ASSERT_EQ(MAX_LINE_LENGTH, text.size());
                EXPECT_EQ(TRUNCATION_TAIL, text.substr(text.size() - strlen(TRUNCATION_TAIL)));
                std::string expected_start = "INFO:" + c.m_Domain + ": " + message;
                // Compares the 3928 characters in front of the tail, which shows that the tail
                // replaces the end of the line and isn't appended beyond the limit.
                size_t kept = MAX_LINE_LENGTH - strlen(TRUNCATION_TAIL);
                EXPECT_EQ(expected_start.substr(0, kept), text.substr(0, kept));
            }
            else
            {
                EXPECT_EQ("INFO:T: " + message + "\n", text);
            }
        }
    }

    TEST_F(LogTest, SeverityAboveFatalAsserts)
    {
        // 6 is the first value past SEVERITY_FATAL, which is 5.
        QE_EXPECT_ASSERT(
            {
                qeYlib::SetDebugFlag(true);
                qeLog::Print((qeLog::Severity)6, "T", "bad");
            },
            "0");
    }

    TEST_F(LogTest, ConsoleOnlyInDebugMode)
    {
        struct Case
        {
            bool            m_Debug;
            qeLog::Severity m_Severity;
            const char*     m_Stdout;
            const char*     m_Stderr;
        };
        // With the flag on, severities up to WARNING go to standard output, and ERROR and FATAL go
        // to standard error. With it off, even an ERROR line appears on neither stream.
        const Case cases[] = {
            {true, qeLog::SEVERITY_INFO, "INFO:CON: hello\n", ""},
            {true, qeLog::SEVERITY_WARNING, "WARNING:CON: hello\n", ""},
            {true, qeLog::SEVERITY_ERROR, "", "ERROR:CON: hello\n"},
            {true, qeLog::SEVERITY_FATAL, "", "FATAL:CON: hello\n"},
            {false, qeLog::SEVERITY_ERROR, "", ""},
        };
        for (const Case& c : cases)
        {
            qeYlib::SetDebugFlag(c.m_Debug);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            qeLog::Print(c.m_Severity, "CON", "hello");
            std::string err = testing::internal::GetCapturedStderr();
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(c.m_Stdout, out);
            EXPECT_EQ(c.m_Stderr, err);
        }

        // The writer emits exactly the bytes it is given.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The last case left the debug flag off, so these calls also show that WriteConsole prints
        // regardless of it; the flag matters to Print. The length decides how much is written: 2
        // of the 4 characters give "ab", without a newline.
        qeLog::WriteConsole(qeLog::SEVERITY_ERROR, "abc\n", 2);
        qeLog::WriteConsole(qeLog::SEVERITY_DEBUG, "xyz", 3);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ("ab", err);
        EXPECT_EQ("xyz", out);
    }

    // A process that dies on an assertion or a crash never flushes its
    // buffers: every console line written before must already be out, also
    // when standard output is a pipe (fully buffered).
    TEST_F(LogTest, ConsoleLinesSurviveAnAbort)
    {
        int out_pipe[2];
        int err_pipe[2];
        ASSERT_EQ(0, pipe(out_pipe));
        ASSERT_EQ(0, pipe(err_pipe));
        // Text still buffered at the fork would be copied into the child and could come out a
        // second time, through the pipe.
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            dup2(out_pipe[1], STDOUT_FILENO);
            dup2(err_pipe[1], STDERR_FILENO);
            close(out_pipe[0]);
            close(err_pipe[0]);
            // Forces full buffering, so a short line would stay in memory unless WriteConsole
            // pushes it out. abort doesn't have to flush open streams, which is what makes a
            // missing flush visible.
            setvbuf(stdout, 0, _IOFBF, 65536);
            const char info[] = "INFO:CON: before the crash\n";
            const char warning[] = "WARNING:CON: still before\n";
            const char error[] = "ERROR:CON: last words\n";
            qeLog::WriteConsole(qeLog::SEVERITY_INFO, info, sizeof(info) - 1);
            qeLog::WriteConsole(qeLog::SEVERITY_WARNING, warning, sizeof(warning) - 1);
            qeLog::WriteConsole(qeLog::SEVERITY_ERROR, error, sizeof(error) - 1);
            // Restores the default action in case a handler is installed, so the child really ends
            // by SIGABRT, as the parent checks.
            signal(SIGABRT, SIG_DFL);
            abort();
        }
        // The parent must close its own write ends, otherwise read would never report end of file
        // and drain would hang after the child has died.
        close(out_pipe[1]);
        close(err_pipe[1]);
        // Reads until end of file, which comes once the child has ended and its write ends are
        // closed. A read interrupted by a signal is retried rather than taken as the end.
        auto drain = [](int fd) {
            std::string data;
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))
            {
                if (n > 0)
                    data.append(buffer, (size_t)n);
            }
            close(fd);
            return data;
        };
        // The lines are far below a pipe's capacity, so reading one pipe
        // after the other cannot stall the child.
        std::string out = drain(out_pipe[0]);
        std::string err = drain(err_pipe[0]);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
        EXPECT_EQ("INFO:CON: before the crash\nWARNING:CON: still before\n", out);
        EXPECT_EQ("ERROR:CON: last words\n", err);
    }

    TEST_F(LogTest, LogFileOpenAndFailure)
    {
        ASSERT_TRUE(qeLog::OpenLogFile(m_LogPath.c_str()));
        qeLog::Print(qeLog::SEVERITY_INFO, "T", "first");
        // Reopening starts a new, empty file.
        ASSERT_TRUE(qeLog::OpenLogFile(m_LogPath.c_str()));
        qeLog::Print(qeLog::SEVERITY_INFO, "T", "second");
        qeLog::CloseLogFile();
        // With the file closed, the console off and the log not running, this line has no
        // receiver. The comparison below shows that it isn't added to the closed file.
        qeLog::Print(qeLog::SEVERITY_INFO, "T", "after close");
        EXPECT_EQ("INFO:YLIB: Writing log to: " + m_LogPath + "\nINFO:T: second\n", ReadFile(m_LogPath));

        // The failure message is an ordinary FATAL line, so the flag must be on for it to reach
        // standard error.
        qeYlib::SetDebugFlag(true);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(qeLog::OpenLogFile("/nonexistent-dir/x.log"));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ("FATAL:YLIB: Failed to open log-file '/nonexistent-dir/x.log'\n", err);
    }

    TEST_F(LogTest, ListenerReceivesLinesOnLogThread)
    {
        SetupLog();
        ASSERT_TRUE(qeLog::IsInitialized());
        EXPECT_EQ(0, qeLog::GetPort());
        qeLog::RegisterListener(Listener<1>);
        qeLog::RegisterListener(Listener<2>);

        // The domain passed to listeners is cut to 14 characters, while the line text keeps all
        // 20.
        const char* long_domain = "ABCDEFGHIJKLMNOPQRST";   // 20 characters
        qeLog::Print(qeLog::SEVERITY_WARNING, long_domain, "value %d", 42);
        ASSERT_TRUE(WaitFor([] { return qeLog::GetPendingCount() == 0 && ReceivedCount() == 2; }));

        std::vector<Received> received = TakeReceived();
        ASSERT_EQ(2u, received.size());
        // Most recently registered first.
        EXPECT_EQ(2, received[0].m_Listener);
        EXPECT_EQ(1, received[1].m_Listener);
        for (const Received& r : received)
        {
            EXPECT_EQ(qeLog::SEVERITY_WARNING, r.m_Severity);
            EXPECT_EQ("ABCDEFGHIJKLMN", r.m_Domain);
            EXPECT_EQ("WARNING:ABCDEFGHIJKLMNOPQRST: value 42\n", r.m_Line);
            EXPECT_FALSE(r.m_OnMainThread);
        }

        // Lines below the minimum reach nobody.
        qeLog::SetMinimumSeverity(qeLog::SEVERITY_INFO);
        qeLog::Print(qeLog::SEVERITY_DEBUG, "T", "dropped");
        qeLog::Print(qeLog::SEVERITY_INFO, "T", "kept");
        // The two entries are the one kept line at both listeners. Had the DEBUG line been
        // delivered, it would have come first and failed the comparison below.
        ASSERT_TRUE(WaitFor([] { return qeLog::GetPendingCount() == 0 && ReceivedCount() == 2; }));
        received = TakeReceived();
        EXPECT_EQ("INFO:T: kept\n", received[0].m_Line);

        // After unregistering, a listener hears nothing more.
        qeLog::UnregisterListener(Listener<2>);
        qeLog::Print(qeLog::SEVERITY_INFO, "T", "one listener");
        ASSERT_TRUE(WaitFor([] { return qeLog::GetPendingCount() == 0 && ReceivedCount() >= 1; }));
        // Shutdown delivers what is still queued, so a stray call to the unregistered listener
        // would be in the vector before it is counted.
        qeLog::Shutdown();
        received = TakeReceived();
        ASSERT_EQ(1u, received.size());
        EXPECT_EQ(1, received[0].m_Listener);
        EXPECT_EQ("INFO:T: one listener\n", received[0].m_Line);
    }

    TEST_F(LogTest, ListenersOnlyBetweenSetupAndShutdown)
    {
        // Registered before Setup: forgotten by it.
        qeLog::RegisterListener(Listener<1>);
        qeLog::Print(qeLog::SEVERITY_INFO, "T", "not running");
        SetupLog();
        qeLog::Print(qeLog::SEVERITY_INFO, "T", "running, no listener");
        ASSERT_TRUE(WaitFor([] { return qeLog::GetPendingCount() == 0; }));
        EXPECT_EQ(0u, ReceivedCount());

        // Lines posted just before Shutdown are still delivered.
        qeLog::RegisterListener(Listener<3>);
        for (int i = 0; i < 10; ++i)
            qeLog::Print(qeLog::SEVERITY_INFO, "T", "line %d", i);
        // No WaitFor is needed here: Shutdown returns after the ten queued lines have been
        // delivered, in the order they were printed.
        qeLog::Shutdown();
        EXPECT_FALSE(qeLog::IsInitialized());
        EXPECT_EQ(0, qeLog::GetPendingCount());
        std::vector<Received> received = TakeReceived();
        ASSERT_EQ(10u, received.size());
        EXPECT_EQ("INFO:T: line 9\n", received[9].m_Line);

        qeLog::Print(qeLog::SEVERITY_INFO, "T", "stopped");
        EXPECT_EQ(0u, ReceivedCount());
    }

    TEST_F(LogTest, SetupAndShutdownTwice)
    {
        // The second round shows that a stopped log can be started again and that the listener
        // table starts empty: Listener<5> is registered in both rounds, yet the line arrives once.
        for (int round = 0; round < 2; ++round)
        {
            SCOPED_TRACE(round);
            SetupLog();
            EXPECT_TRUE(qeLog::IsInitialized());

            testing::internal::CaptureStderr();
            qeLog::Setup();
            // This message reaches standard error although the debug flag is off, unlike an ERROR
            // line sent through Print. The log keeps running afterwards.
            EXPECT_EQ("ERROR:YLIB: qeLog already initialized\n", testing::internal::GetCapturedStderr());
            EXPECT_TRUE(qeLog::IsInitialized());

            qeLog::RegisterListener(Listener<5>);
            qeLog::Print(qeLog::SEVERITY_INFO, "T", "round %d", round);
            ASSERT_TRUE(WaitFor([] { return ReceivedCount() == 1; }));
            EXPECT_EQ("INFO:T: round " + std::to_string(round) + "\n", TakeReceived()[0].m_Line);

            qeLog::Shutdown();
            EXPECT_FALSE(qeLog::IsInitialized());
            // Shutdown on a stopped log is allowed and changes nothing, which TearDown depends on
            // after tests that have already shut it down.
            qeLog::Shutdown();
            EXPECT_FALSE(qeLog::IsInitialized());
        }

        // Setup announces itself.
        std::string text = FileLines([] {
            qeLog::Setup();
            qeLog::Shutdown();
        });
        EXPECT_EQ("INFO:YLIB: Log server started on port 0\n", text);
    }

    TEST_F(LogTest, ListenerTableLimitAndUnknownListener)
    {
        SetupLog();
        for (int i = 0; i < 32; ++i)
            qeLog::RegisterListener(Listeners33::m_Listeners[i]);

        // Both calls leave the table as it was: the 33rd listener is refused, and Listener<100>
        // was never registered.
        std::string text = FileLines([] {
            qeLog::RegisterListener(Listeners33::m_Listeners[32]);
            qeLog::UnregisterListener(Listener<100>);
        });
        EXPECT_EQ("WARNING:YLIB: Max qeLog listeners reached (32)\n"
                  "WARNING:YLIB: qeLog listener not found\n",
                  text);

        // Each of the 32 lines above and below reached exactly the 32 listeners.
        ASSERT_TRUE(WaitFor([] { return qeLog::GetPendingCount() == 0; }));
        TakeReceived();
        qeLog::Print(qeLog::SEVERITY_INFO, "T", "all");
        ASSERT_TRUE(WaitFor([] { return qeLog::GetPendingCount() == 0 && ReceivedCount() == 32; }));
        std::vector<Received> received = TakeReceived();
        // One slot more than the limit, so the refused listener 32 can be checked as not called.
        // With 32 entries received, finding 0 to 31 all marked means that each was called once.
        std::vector<bool> seen(33, false);
        for (const Received& r : received)
            seen[r.m_Listener] = true;
        for (int i = 0; i < 32; ++i)
            EXPECT_TRUE(seen[i]) << i;
        EXPECT_FALSE(seen[32]);

        // Unregistering moves the last listener into the freed place.
        qeLog::UnregisterListener(Listeners33::m_Listeners[0]);
        qeLog::RegisterListener(Listeners33::m_Listeners[32]);
        qeLog::Print(qeLog::SEVERITY_INFO, "T", "swap");
        ASSERT_TRUE(WaitFor([] { return qeLog::GetPendingCount() == 0 && ReceivedCount() == 32; }));
        received = TakeReceived();
        EXPECT_EQ(32, received[0].m_Listener);   // registered last, called first
        EXPECT_EQ(31, received[31].m_Listener);  // moved into place 0, called last
    }

    TEST_F(LogTest, LogFileStopsAtCapOtherReceiversContinue)
    {
        qeLog::Setup();
        ASSERT_TRUE(qeLog::OpenLogFile(m_LogPath.c_str()));
        const long header = FileSize(m_LogPath);

        // Lines of 3909 bytes: "INFO:T: " + 3900 + "\n".
        const std::string message(3900, 'c');
        const long line_length = 8 + 3900 + 1;
        long written = header;
        while (written < (long)LOG_FILE_CAP)
        {
            qeLog::Print(qeLog::SEVERITY_INFO, "T", "%s", message.c_str());
            written += line_length;
        }
        // The line that reached the cap was written whole; the next is not.
        EXPECT_EQ(written, FileSize(m_LogPath));
        qeLog::Print(qeLog::SEVERITY_INFO, "T", "%s", message.c_str());
        EXPECT_EQ(written, FileSize(m_LogPath));
        // The thousands of queued lines must be gone before Listener<7> is registered, or they
        // would be delivered to it and the count of 1 below would fail.
        ASSERT_TRUE(WaitFor([] { return qeLog::GetPendingCount() == 0; }));

        // Console and listeners still get the lines.
        qeLog::RegisterListener(Listener<7>);
        qeYlib::SetDebugFlag(true);
        testing::internal::CaptureStdout();
        qeLog::Print(qeLog::SEVERITY_INFO, "T", "after cap");
        std::string out = testing::internal::GetCapturedStdout();
        qeYlib::SetDebugFlag(false);
        EXPECT_EQ("INFO:T: after cap\n", out);
        ASSERT_TRUE(WaitFor([] { return ReceivedCount() == 1; }));
        EXPECT_EQ("INFO:T: after cap\n", TakeReceived()[0].m_Line);
        EXPECT_EQ(written, FileSize(m_LogPath));

        // Setup resets the count of the open file (here it is already running,
        // so only the count is reset).
        testing::internal::CaptureStderr();
        // The captured message about the log already running goes to standard error and not into
        // the file: the size below grows by the "counted anew" line alone.
        qeLog::Setup();
        testing::internal::GetCapturedStderr();
        qeLog::Print(qeLog::SEVERITY_INFO, "T", "counted anew");
        EXPECT_EQ(written + (long)strlen("INFO:T: counted anew\n"), FileSize(m_LogPath));
    }

    TEST_F(LogTest, SystemErrorHelpers)
    {
        struct Case
        {
            int32_t     m_Code;
            uint32_t    m_Size;
            bool        m_Ok;
            const char* m_Text;
        };
        // A size of 5 leaves room for four characters and the terminator, hence "No s", and
        // truncation still counts as success. An unknown code returns false and leaves an empty
        // string.
        const Case cases[] = {
            {ENOENT, 256, true, "No such file or directory"},
            {ENOENT, 5, true, "No s"},
            {123456, 256, false, ""},
        };
        for (const Case& c : cases)
        {
            char buffer[256];
            // The fill makes a missing terminator or an untouched buffer show up in the string
            // comparison.
            memset(buffer, 'x', sizeof(buffer));
            // An arbitrary marker: the helper must leave errno as it found it, so callers can
            // still read it afterwards.
            errno = 77;
            EXPECT_EQ(c.m_Ok, qeLog::GetSystemErrorText(c.m_Code, buffer, c.m_Size));
            EXPECT_EQ(77, errno);
            EXPECT_STREQ(c.m_Text, buffer);
        }
        EXPECT_FALSE(qeLog::GetSystemErrorText(ENOENT, nullptr, 10));

        std::string text = FileLines([] { qeLog::LogSystemError(0x10002, "open failed"); });
        // The printed code is 2 here as well, yet the text is empty, while the plain value 2 below
        // gets its message. The text therefore doesn't follow from the printed code. The line ends
        // in two newlines in both cases.
        EXPECT_EQ("ERROR:YLIB: open failed (hr: 0x00010002 code: 2 : '')\n\n", text);
        text = FileLines([] { qeLog::LogSystemError(ENOENT, "open failed"); });
        EXPECT_EQ("ERROR:YLIB: open failed (hr: 0x00000002 code: 2 : 'No such file or directory')\n\n", text);

        qeLog::RedirectOutputToDebugger();   // nothing to redirect to here
    }

    TEST(LogYlib, DebugFlagAndFeatures)
    {
        // This test doesn't use the LogTest fixture, so it has to restore the process-wide flag
        // itself. EXPECT lets it run on to that point after a failure.
        bool saved = qeYlib::GetDebugFlag();
        qeYlib::SetDebugFlag(false);
        EXPECT_FALSE(qeYlib::GetDebugFlag());
        qeYlib::SetDebugFlag(true);
        EXPECT_TRUE(qeYlib::GetDebugFlag());
        qeYlib::SetDebugFlag(saved);

        const struct
        {
            int32_t m_Feature;
            bool    m_Enabled;
        } cases[] = {{-1, false}, {0, true}, {qeYlib::FEATURE_SOCKETS, true}, {qeYlib::FEATURE_ENGINE_SERVICE, true},
                     {31, true}, {32, false}};
        for (const auto& c : cases)
            EXPECT_EQ(c.m_Enabled, qeYlib::IsFeatureEnabled(c.m_Feature)) << c.m_Feature;
    }

    // The profiler calls return fixed values whatever they are given, and callers may depend on
    // them: 0 from StartFrame, 1 from the scope, finish and text calls, and 0xFFFFFFFF from the
    // property registrations.
    TEST(LogProfile, EveryOperationIsANoOp)
    {
        qeProfile::Setup();
        EXPECT_EQ(0u, qeProfile::StartFrame());
        EXPECT_EQ(1u, qeProfile::FinishFrame(0));
        uint32_t hash = 0;
        EXPECT_EQ(1u, qeProfile::EnterScope("Frame", &hash));
        EXPECT_EQ(1u, qeProfile::LeaveScope("Frame", &hash));
        EXPECT_FALSE(qeProfile::IsCapturing());
        EXPECT_EQ(0xFFFFFFFFu, qeProfile::RegisterGroupProperty("rmtp_Message"));
        EXPECT_EQ(0xFFFFFFFFu, qeProfile::RegisterUIntProperty("rmtp_Messages"));
        EXPECT_EQ(0xFFFFFFFFu, qeProfile::RegisterFloatProperty("rmtp_GuiDynamicTexturesSizeMb"));
        EXPECT_EQ(1u, qeProfile::LogText("%d", 1));
        {
            // Nothing is compared here; the macro just has to compile as a statement and run
            // through the end of its own block.
            QE_PROFILE_SCOPE("Sim");
        }
    }
}
