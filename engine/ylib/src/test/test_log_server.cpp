#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>
#include <qesdk/ylib/ylib.h>
#include <qetest/files.h>
#include <qetest/wait.h>

namespace
{
    const char ACCEPTED[] = "0 OK\n";
    const char REFUSED[] = "1 Too many log connections opened\n";
    const int MAX_CLIENTS = 16;

    using qeTest::WaitFor;

    // A plain loopback TCP client with a receive time-out, so a missing
    // reply fails the test instead of hanging it.
    int Connect(uint16_t port, int receive_buffer = 0)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return -1;
        struct timeval timeout = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        if (receive_buffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (struct sockaddr*)&address, sizeof(address)) != 0)
        {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Exactly length bytes, or fewer when the peer closes or the time-out ends.
    std::string ReadBytes(int fd, size_t length)
    {
        std::string data;
        while (data.size() < length)
        {
            char buffer[4096];
            size_t want = length - data.size();
            ssize_t n = recv(fd, buffer, want < sizeof(buffer) ? want : sizeof(buffer), 0);
            if (n <= 0)
                break;
            data.append(buffer, (size_t)n);
        }
        return data;
    }

    // True when the peer has closed the connection (no further bytes).
    bool PeerClosed(int fd)
    {
        char c;
        return recv(fd, &c, 1, 0) == 0;
    }

    // A port nobody listens on right now, for the fixed-port setting.
    uint16_t FreePort()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (struct sockaddr*)&address, sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(fd, (struct sockaddr*)&address, &length);
        close(fd);
        return ntohs(address.sin_port);
    }

    // One IPv4 TCP socket as the kernel lists it: addresses and ports in
    // hex ("0100007F", "1F90"), the state in hex ("0A" listening, "01"
    // established).
    struct KernelSocket
    {
        std::string m_LocalAddress, m_LocalPort, m_RemotePort, m_State;
    };

    std::vector<KernelSocket> KernelSockets()
    {
        std::vector<KernelSocket> sockets;
        FILE* f = fopen("/proc/net/tcp", "r");
        if (!f)
            return sockets;
        char line[512];
        while (fgets(line, sizeof(line), f))
        {
            char local[64], remote[64], state[8];
            if (sscanf(line, " %*d: %63s %63s %7s", local, remote, state) != 3)
                continue;
            std::string l(local), r(remote);
            size_t lc = l.find(':'), rc = r.find(':');
            if (lc == std::string::npos || rc == std::string::npos)
                continue;
            sockets.push_back({l.substr(0, lc), l.substr(lc + 1), r.substr(rc + 1), state});
        }
        fclose(f);
        return sockets;
    }

    std::string HexPort(uint16_t port)
    {
        char text[8];
        snprintf(text, sizeof(text), "%04X", port);
        return text;
    }

    // The address the socket listening on port is bound to; "" when none.
    std::string ListeningAddress(uint16_t port)
    {
        for (const KernelSocket& s : KernelSockets())
        {
            if (s.m_LocalPort == HexPort(port) && s.m_State == "0A")
                return s.m_LocalAddress;
        }
        return "";
    }

    // The state of the server's end of the connection from client_port.
    std::string ServerEndState(uint16_t server_port, uint16_t client_port)
    {
        for (const KernelSocket& s : KernelSockets())
        {
            if (s.m_LocalPort == HexPort(server_port) && s.m_RemotePort == HexPort(client_port))
                return s.m_State;
        }
        return "";
    }

    uint16_t LocalPort(int fd)
    {
        struct sockaddr_in address;
        socklen_t length = sizeof(address);
        getsockname(fd, (struct sockaddr*)&address, &length);
        return ntohs(address.sin_port);
    }

    void QuietListener(qeLog::Severity, const char*, const char*)
    {
    }

    // Each test starts the log with the debug flag set (the server opens
    // only then) and the server settings cleared.
    class LogServerTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            m_DebugFlag = qeYlib::GetDebugFlag();
            m_MinimumSeverity = qeLog::GetMinimumSeverity();
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_DEBUG);
            unsetenv("QE_LOG_PORT");
            unsetenv("QE_LOG_ADDRESS");
        }

        void TearDown() override
        {
            qeLog::Shutdown();
            for (int fd : m_Clients)
                close(fd);
            unsetenv("QE_LOG_PORT");
            unsetenv("QE_LOG_ADDRESS");
            qeYlib::SetDebugFlag(m_DebugFlag);
            qeLog::SetMinimumSeverity(m_MinimumSeverity);
        }

        // Starts the log with the server; then the console is switched off
        // and a listener keeps lines flowing to the "log" thread.
        uint16_t StartServer()
        {
            qeYlib::SetDebugFlag(true);
            qeLog::Setup();
            qeYlib::SetDebugFlag(false);
            qeLog::RegisterListener(QuietListener);
            WaitFor([] { return qeLog::GetPendingCount() == 0; });
            return qeLog::GetPort();
        }

        // Prints a line and waits until the "log" thread has handled it.
        void PrintLine(const char* text)
        {
            qeLog::Print(qeLog::SEVERITY_INFO, "TEST", "%s", text);
            EXPECT_TRUE(WaitFor([] { return qeLog::GetPendingCount() == 0; }));
        }

        int AddClient(uint16_t port, int receive_buffer = 0)
        {
            int fd = Connect(port, receive_buffer);
            if (fd >= 0)
                m_Clients.push_back(fd);
            return fd;
        }

        bool             m_DebugFlag;
        qeLog::Severity  m_MinimumSeverity;
        std::vector<int> m_Clients;
    };

    TEST_F(LogServerTest, SixteenClientsFollowTheLogTheSeventeenthIsRefused)
    {
        uint16_t port = StartServer();
        ASSERT_NE(0, port);

        // One at a time, so the order of acceptance is the order of connection.
        for (int i = 0; i < MAX_CLIENTS; ++i)
        {
            int fd = AddClient(port);
            ASSERT_GE(fd, 0) << i;
            EXPECT_EQ(ACCEPTED, ReadBytes(fd, strlen(ACCEPTED))) << i;
        }
        int refused = Connect(port);
        ASSERT_GE(refused, 0);
        EXPECT_EQ(REFUSED, ReadBytes(refused, strlen(REFUSED)));
        EXPECT_TRUE(PeerClosed(refused));
        close(refused);

        PrintLine("first line");
        for (int i = 0; i < MAX_CLIENTS; ++i)
            EXPECT_EQ("INFO:TEST: first line\n", ReadBytes(m_Clients[i], 22)) << i;

        // A client that goes away is dropped on the next line; the others
        // (including the one moved into its place) keep receiving.
        close(m_Clients[3]);
        m_Clients.erase(m_Clients.begin() + 3);
        PrintLine("second line");
        PrintLine("third line");
        for (size_t i = 0; i < m_Clients.size(); ++i)
        {
            EXPECT_EQ("INFO:TEST: second line\nINFO:TEST: third line\n", ReadBytes(m_Clients[i], 23 + 22)) << i;
        }

        // The freed place takes a new client.
        int late = AddClient(port);
        ASSERT_GE(late, 0);
        EXPECT_EQ(ACCEPTED, ReadBytes(late, strlen(ACCEPTED)));

        // Shutdown closes every client.
        qeLog::Shutdown();
        for (int fd : m_Clients)
            EXPECT_TRUE(PeerClosed(fd));
    }

    TEST_F(LogServerTest, PortSetting)
    {
        uint16_t fixed = FreePort();
        struct Case
        {
            std::string m_Value;
            bool        m_Fixed;     // the server must be on exactly this port
            bool        m_Warned;    // a warning names the setting
        };
        const Case cases[] = {
            {std::to_string(fixed), true, false},
            {"0", false, false},
            {"65535", false, true},
            {"70000", false, true},
            {"99999999999999999999", false, true},
            {"12ab", false, true},
            {"-5", false, true},
            {" 80", false, true},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Value);
            setenv("QE_LOG_PORT", c.m_Value.c_str(), 1);
            testing::internal::CaptureStderr();
            uint16_t port = StartServer();
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(0, port);
            if (c.m_Fixed)
            {
                EXPECT_EQ(fixed, port);
            }
            EXPECT_EQ(c.m_Warned, err.find("QE_LOG_PORT") != std::string::npos) << err;

            int fd = AddClient(port);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(ACCEPTED, ReadBytes(fd, strlen(ACCEPTED)));
            qeLog::Shutdown();
        }
    }

    TEST_F(LogServerTest, ListensOnLoopbackUnlessAnAddressIsSet)
    {
        struct Case
        {
            const char* m_Address;   // QE_LOG_ADDRESS, null: not set
            const char* m_Listening; // the kernel's hex form of the bound address; null: no server
        };
        const Case cases[] = {
            {0, "0100007F"},
            {"", "0100007F"},
            {"127.0.0.1", "0100007F"},
            {"0.0.0.0", "00000000"},
            {"log-host.invalid", 0},
            {"300.1.2.3", 0},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Address ? c.m_Address : "(unset)");
            if (c.m_Address)
                setenv("QE_LOG_ADDRESS", c.m_Address, 1);
            else
                unsetenv("QE_LOG_ADDRESS");
            testing::internal::CaptureStderr();
            uint16_t port = StartServer();
            std::string err = testing::internal::GetCapturedStderr();
            if (c.m_Listening)
            {
                ASSERT_NE(0, port);
                EXPECT_EQ(c.m_Listening, ListeningAddress(port));
                EXPECT_EQ("", err);
            }
            else
            {
                EXPECT_EQ(0, port);
                EXPECT_EQ(0u, err.find("ERROR:YLIB: Unable to get listening address for log socket (-100): HOST_NOT_FOUND\n"))
                    << err;
            }
            qeLog::Shutdown();
        }
    }

    TEST_F(LogServerTest, AnnouncedPortAndBusyPort)
    {
        char path[] = "/tmp/qe_log_server_XXXXXX";
        int file = mkstemp(path);
        ASSERT_GE(file, 0);
        close(file);

        // Setup's INFO line names the bound port.
        ASSERT_TRUE(qeLog::OpenLogFile(path));
        uint16_t port = StartServer();
        ASSERT_NE(0, port);
        qeLog::Shutdown();
        EXPECT_NE(std::string::npos,
                  qeTest::ReadFile(path).find("INFO:YLIB: Log server started on port " + std::to_string(port) + "\n"));

        // With the fixed port taken, the log runs without a server, says why
        // on standard error and announces port 0.
        int blocker = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(blocker, (struct sockaddr*)&address, sizeof(address)));
        ASSERT_EQ(0, listen(blocker, 1));
        setenv("QE_LOG_PORT", std::to_string(port).c_str(), 1);
        ASSERT_TRUE(qeLog::OpenLogFile(path));
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, StartServer());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0u, err.find("ERROR:YLIB: Unable to bind to log socket (-30): ADDRINUSE\n")) << err;
        qeLog::Shutdown();
        close(blocker);
        EXPECT_NE(std::string::npos, qeTest::ReadFile(path).find("INFO:YLIB: Log server started on port 0\n"));
        unlink(path);
    }

    TEST_F(LogServerTest, NoServerWithoutDebugFlag)
    {
        qeYlib::SetDebugFlag(false);
        qeLog::Setup();
        EXPECT_EQ(0, qeLog::GetPort());
        qeLog::Shutdown();
        EXPECT_EQ(0, qeLog::GetPort());
    }

    // A client that stops reading is dropped once its connection is full,
    // instead of stalling the "log" thread (and Shutdown's join) for good.
    TEST_F(LogServerTest, StalledClientIsDropped)
    {
        uint16_t port = StartServer();
        ASSERT_NE(0, port);
        int stalled = AddClient(port, 4096);
        ASSERT_GE(stalled, 0);
        EXPECT_EQ(ACCEPTED, ReadBytes(stalled, strlen(ACCEPTED)));
        int reader = AddClient(port);
        ASSERT_GE(reader, 0);
        EXPECT_EQ(ACCEPTED, ReadBytes(reader, strlen(ACCEPTED)));

        // The reader drains on its own thread while lines pile up at the
        // stalled client.
        std::string body(3000, 'x');
        std::string tail;
        std::thread drain([&] {
            std::string data;
            char buffer[65536];
            while (data.find("INFO:TEST: end\n") == std::string::npos)
            {
                ssize_t n = recv(reader, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                data.append(buffer, (size_t)n);
                if (data.size() > 100000)
                    data.erase(0, data.size() - 100000);
            }
            tail = data;
        });
        // Lines until the server closes its end of the stalled connection
        // (it stays established while the server still waits on it).
        EXPECT_EQ("01", ServerEndState(port, LocalPort(stalled)));
        bool dropped = false;
        for (int i = 0; i < 20000 && !dropped; ++i)
        {
            qeLog::Print(qeLog::SEVERITY_INFO, "TEST", "%d %s", i, body.c_str());
            if (i % 64 == 63)
            {
                WaitFor([] { return qeLog::GetPendingCount() == 0; });
                dropped = ServerEndState(port, LocalPort(stalled)) != "01";
            }
        }
        EXPECT_TRUE(dropped);
        PrintLine("end");
        drain.join();
        EXPECT_NE(std::string::npos, tail.find("INFO:TEST: end\n"));
        qeLog::Shutdown();
    }
}
