// The connection pool against loopback listeners: keep-alive reuse and its
// expiry, versioned handles, slot exhaustion, IPv6 as the second try,
// refused and unresolvable hosts, shutdown and reopen, and TLS connections
// (dialled secure, or secured later with StartTLS).
#include "test_tls_helpers.h"

#include <qesdk/ylib/connection_pool.h>
#include <qesdk/ylib/ssl_socket.h>
#include <qesdk/ylib/time.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

using namespace qeTlsTest;

namespace
{
    // A listening socket on loopback; connections wait in its backlog.
    struct Listener
    {
        // Binding to port 0 lets the system pick a free port, which GetName then reads back into
        // m_Port, so tests never compete for a fixed number. The checks are EXPECT and not ASSERT
        // because a fatal check returns from its function, which a constructor does not allow.
        explicit Listener(qeSocket::Domain domain = qeSocket::DOMAIN_IPV4)
        {
            EXPECT_EQ(qeSocket::RESULT_OK, qeSocket::New(domain, qeSocket::TYPE_STREAM, qeSocket::PROTOCOL_TCP, &m_Socket));
            qeSocket::Address address;
            qeSocket::InitAddress(&address);
            address.m_family = domain;
            // An IPv4 address sits in the last of the four 32-bit words, in network byte order:
            // 0x7F000001 is 127.0.0.1. An IPv6 address fills all 16 bytes.
            if (domain == qeSocket::DOMAIN_IPV4)
                address.m_address[3] = htonl(0x7F000001);
            else
                memcpy(address.m_address, &in6addr_loopback, 16);
            EXPECT_EQ(qeSocket::RESULT_OK, qeSocket::Bind(m_Socket, address, 0));
            // Nothing here calls accept. The system completes connects on its own while the
            // backlog has room, so a dial succeeds without a server thread.
            EXPECT_EQ(qeSocket::RESULT_OK, qeSocket::Listen(m_Socket, 64));
            qeSocket::Address bound;
            EXPECT_EQ(qeSocket::RESULT_OK, qeSocket::GetName(m_Socket, &bound, &m_Port));
        }
        // Once the socket is closed, connects to its port are refused.
        // UnreachableHostsAreSocketErrors relies on this to get dead ports.
        ~Listener() { qeSocket::Close(m_Socket); }
        qeSocket::Socket m_Socket = qeSocket::INVALID_SOCKET_HANDLE;
        uint16_t         m_Port = 0;
    };

    class ConnectionPoolTest : public ::testing::Test
    {
    protected:
        // Fills in the parameters but does not create the pool, so that a test can still change
        // m_Params before it calls MakePool.
        void SetUp() override
        {
            qeSocket::Initialize();
            // The free-slot counts expected in the tests build on this number: with two
            // connections in use, m_Free must be 4 - 2 = 2.
            m_Params.m_MaxConnections = 4;
            // In seconds, and long enough that idle connections do not expire in the middle of a
            // test that expects reuse.
            m_Params.m_MaxKeepAlive = 10;
        }
        void TearDown() override
        {
            // Null when a test has already deleted the pool itself, or never got as far as
            // creating it.
            if (m_Pool)
                qeConnectionPool::Delete(m_Pool);
        }
        void MakePool()
        {
            ASSERT_EQ(qeConnectionPool::RESULT_OK, qeConnectionPool::New(&m_Params, &m_Pool));
        }
        // The time-out is in microseconds, so the default is 2 s, and 0 means none. The 0 passed
        // after it is the cancel flag pointer: tests that need to cancel call
        // qeConnectionPool::Dial directly.
        qeConnectionPool::Result Dial(const char* host, uint16_t port, qeConnectionPool::HConnection* c, bool secure = false, int32_t timeout = 2000000)
        {
            // Reset before each dial, so that a check on m_SockRes cannot pass on the result of an
            // earlier one.
            m_SockRes = qeSocket::RESULT_OK;
            return qeConnectionPool::Dial(m_Pool, host, port, secure, timeout, 0, c, &m_SockRes);
        }
        qeConnectionPool::Stats Stats()
        {
            qeConnectionPool::Stats s;
            qeConnectionPool::GetStats(m_Pool, &s);
            return s;
        }

        qeConnectionPool::Params m_Params;
        qeConnectionPool::HPool  m_Pool = 0;
        qeSocket::Result         m_SockRes = qeSocket::RESULT_OK;
    };

    TEST_F(ConnectionPoolTest, ReturnedConnectionIsReusedWithANewVersion)
    {
        MakePool();
        Listener listener;
        // Runs once without a time-out and once with 2 s, since both must give the same reuse
        // behaviour. SCOPED_TRACE adds the value to a failure message.
        for (int32_t timeout : {0, 2000000})
        {
            SCOPED_TRACE(timeout);
            qeConnectionPool::HConnection first = 0;
            ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", listener.m_Port, &first, false, timeout));
            // A handle carries the version in its upper 16 bits and the slot in its lower 16:
            // version 5 of slot 2 would be 0x00050002. As the version is not 0, a handle of 0 can
            // stand for no connection.
            EXPECT_NE(0u, first >> 16) << "no handle has version 0";
            qeSocket::Socket socket = qeConnectionPool::GetSocket(m_Pool, first);
            EXPECT_TRUE(qeSocket::IsIPv4Socket(socket));
            EXPECT_EQ(0u, qeConnectionPool::GetReuseCount(m_Pool, first));
            EXPECT_EQ(nullptr, qeConnectionPool::GetSSLSocket(m_Pool, first));
            // Return gives up the handle but leaves the connection open. It then counts as
            // m_Connected until a dial with the same key picks it up.
            qeConnectionPool::Return(m_Pool, first);
            EXPECT_EQ(1u, Stats().m_Connected);

            qeConnectionPool::HConnection second = 0;
            ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", listener.m_Port, &second, false, timeout));
            // The slot and socket stay the same while the version changes, so the stale handle in
            // first can be told apart from second even though both name one slot.
            EXPECT_EQ(first & 0xFFFF, second & 0xFFFF) << "same slot";
            EXPECT_NE(first, second) << "new version";
            EXPECT_EQ(1u, qeConnectionPool::GetReuseCount(m_Pool, second));
            EXPECT_EQ(socket, qeConnectionPool::GetSocket(m_Pool, second));

            // Another port (another key) gets its own connection.
            Listener other;
            qeConnectionPool::HConnection third = 0;
            ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("127.0.0.1", other.m_Port, &third, false, timeout));
            EXPECT_NE(second & 0xFFFF, third & 0xFFFF);
            qeConnectionPool::Stats s = Stats();
            EXPECT_EQ(2u, s.m_InUse);
            EXPECT_EQ(2u, s.m_InUseAndValid);
            EXPECT_EQ(2u, s.m_Free);
            // Close frees the slot at once, where Return would keep the connection. The second
            // round of the loop needs this: an idle connection left for the same host and port
            // would make its first reuse count 1 instead of 0.
            qeConnectionPool::Close(m_Pool, second);
            qeConnectionPool::Close(m_Pool, third);
            EXPECT_EQ(4u, Stats().m_Free);
        }
    }

    TEST_F(ConnectionPoolTest, KeepAliveCountsFromOpeningAndExpires)
    {
        // Must be set before MakePool, which passes the parameters to the pool when it is created.
        m_Params.m_MaxKeepAlive = 1;
        MakePool();
        Listener listener;
        qeConnectionPool::HConnection c = 0;
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", listener.m_Port, &c));
        qeConnectionPool::Return(m_Pool, c);
        // 0.6 s is below the limit of 1 s, so the next dial still finds the connection usable.
        qeTime::Sleep(600000);
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", listener.m_Port, &c));
        EXPECT_EQ(1u, qeConnectionPool::GetReuseCount(m_Pool, c));
        qeConnectionPool::Return(m_Pool, c);
        qeTime::Sleep(600000);   // 1.2 s since opening, 0.6 s since last use
        // The reuse at 0.6 s must not restart the clock. Counted from the last use the connection
        // would still be good, but counted from opening it is past 1 s, so this dial has to open a
        // new one.
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", listener.m_Port, &c));
        EXPECT_EQ(0u, qeConnectionPool::GetReuseCount(m_Pool, c)) << "an expired connection is closed, not reused";
        qeConnectionPool::Stats s = Stats();
        EXPECT_EQ(1u, s.m_InUse);
        // Zero idle connections shows that the expired one was really closed and not left in a
        // slot beside its replacement.
        EXPECT_EQ(0u, s.m_Connected);
        qeConnectionPool::Close(m_Pool, c);
    }

    TEST_F(ConnectionPoolTest, FullPoolRunsOutOfResources)
    {
        MakePool();
        Listener listener;
        qeConnectionPool::HConnection c[4];
        // All four dials use the same key, yet each takes a slot of its own, because a connection
        // in use is not shared.
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", listener.m_Port, &c[i]));
        qeConnectionPool::HConnection extra = 0;
        // The listener still has room in its backlog, so it is the pool's own limit of four that
        // makes the fifth dial fail.
        EXPECT_EQ(qeConnectionPool::RESULT_OUT_OF_RESOURCES, Dial("localhost", listener.m_Port, &extra));
        for (int i = 0; i < 4; ++i)
            qeConnectionPool::Close(m_Pool, c[i]);
    }

    TEST_F(ConnectionPoolTest, IPv6OnlyHostIsDialledOnTheSecondTry)
    {
        MakePool();
        // "::1" has no IPv4 form, so the first try finds no address and the dial has to go on to
        // IPv6.
        Listener listener(qeSocket::DOMAIN_IPV6);
        qeConnectionPool::HConnection c = 0;
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("::1", listener.m_Port, &c));
        EXPECT_TRUE(qeSocket::IsIPv6Socket(qeConnectionPool::GetSocket(m_Pool, c)));
        qeConnectionPool::Close(m_Pool, c);
    }

    TEST_F(ConnectionPoolTest, UnreachableHostsAreSocketErrors)
    {
        MakePool();
        uint16_t closed_port, closed_port6;
        {
            // Both listeners live only in this block. When it ends their sockets are closed, which
            // leaves two port numbers, one for each address family, that nobody listens on.
            Listener gone;
            closed_port = gone.m_Port;
            Listener gone6(qeSocket::DOMAIN_IPV6);
            closed_port6 = gone6.m_Port;
        }
        for (int32_t timeout : {0, 2000000})
        {
            SCOPED_TRACE(timeout);
            qeConnectionPool::HConnection c = 0;
            // Refused over IPv4, then "localhost" has no IPv6 address here:
            // the second try's result is the one reported.
            EXPECT_EQ(qeConnectionPool::RESULT_SOCKET_ERROR, Dial("localhost", closed_port, &c, false, timeout));
            // Which result comes back depends on the machine: refused if its "localhost" also maps
            // to an IPv6 address, not found if it does not.
            EXPECT_TRUE(m_SockRes == qeSocket::RESULT_CONNREFUSED || m_SockRes == qeSocket::RESULT_HOST_NOT_FOUND) << m_SockRes;
            // A refused connect is reported as such, with or without a time-out.
            EXPECT_EQ(qeConnectionPool::RESULT_SOCKET_ERROR, Dial("::1", closed_port6, &c, false, timeout));
            EXPECT_EQ(qeSocket::RESULT_CONNREFUSED, m_SockRes);
            // The top-level domain "invalid" is reserved and never resolves, so the lookup fails
            // without depending on any real host.
            EXPECT_EQ(qeConnectionPool::RESULT_SOCKET_ERROR, Dial("nothing.invalid", 80, &c, false, timeout));
            EXPECT_EQ(qeSocket::RESULT_HOST_NOT_FOUND, m_SockRes);
            // Three dials have failed by now in this round. A slot lost by any of them would show
            // up here as fewer than four free.
            EXPECT_EQ(4u, Stats().m_Free) << "failed dials leave no slot taken";
        }
    }

    TEST_F(ConnectionPoolTest, ShutdownRefusesDialsUntilReopen)
    {
        MakePool();
        Listener listener;
        // One connection stays in use and one goes back to the pool, because Shutdown treats the
        // two kinds differently.
        qeConnectionPool::HConnection busy = 0, idle = 0;
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", listener.m_Port, &busy));
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", listener.m_Port, &idle));
        qeConnectionPool::Return(m_Pool, idle);

        // The result is 1 although two connections are open: only the one in use is counted.
        EXPECT_EQ(1u, qeConnectionPool::Shutdown(m_Pool, qeSocket::SHUTDOWNTYPE_READWRITE));
        // The handle still holds its slot but has no socket any more, which is why m_InUse stays 1
        // while m_InUseAndValid drops to 0. The holder still has to give the handle back.
        EXPECT_EQ(qeSocket::INVALID_SOCKET_HANDLE, qeConnectionPool::GetSocket(m_Pool, busy));
        qeConnectionPool::Stats s = Stats();
        EXPECT_EQ(1u, s.m_InUse);
        EXPECT_EQ(0u, s.m_InUseAndValid);
        qeConnectionPool::HConnection c = 0;
        // Refused even though an idle connection with the same key is waiting in the pool.
        EXPECT_EQ(qeConnectionPool::RESULT_SHUT_DOWN, Dial("localhost", listener.m_Port, &c));

        // The broken connection is not kept for reuse.
        qeConnectionPool::Return(m_Pool, busy);
        // The one still counted is the idle connection, which Shutdown left in place. Had the
        // broken one been kept too, this would be 2.
        EXPECT_EQ(1u, Stats().m_Connected);
        qeConnectionPool::Reopen(m_Pool);
        s = Stats();
        EXPECT_EQ(4u, s.m_Free) << "Reopen closes idle connections";
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", listener.m_Port, &c));
        EXPECT_EQ(0u, qeConnectionPool::GetReuseCount(m_Pool, c));
        qeConnectionPool::Close(m_Pool, c);
    }

    TEST_F(ConnectionPoolTest, DeleteWarnsAboutConnectionsInUse)
    {
        MakePool();
        Listener listener;
        qeConnectionPool::HConnection a = 0, b = 0;
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", listener.m_Port, &a));
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", listener.m_Port, &b));
        // The sockets have to be fetched before Delete, since the handles mean nothing without
        // their pool. Delete leaves connections in use open, so the test closes them itself at the
        // end.
        qeSocket::Socket sa = qeConnectionPool::GetSocket(m_Pool, a);
        qeSocket::Socket sb = qeConnectionPool::GetSocket(m_Pool, b);
        LogLines log;
        qeConnectionPool::Delete(m_Pool);
        // Keeps TearDown from deleting the pool a second time.
        m_Pool = 0;
        EXPECT_TRUE(log.Contains("Leaking 2 connections from connection pool")) << log.All();
        qeSocket::Close(sa);
        qeSocket::Close(sb);
    }

    // Adds the TLS layer around the base fixture. The pool is already made in SetUp, so tests of
    // this class cannot change m_Params first.
    class ConnectionPoolTlsTest : public ConnectionPoolTest
    {
    protected:
        void SetUp() override
        {
            ConnectionPoolTest::SetUp();
            ASSERT_TRUE(Certificates::Get().m_Ok);
            ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::Initialize());
            std::string ca = ReadText(Certificates::Get().Path("ca.pem"));
            // The pool's secure dials check server certificates against this CA, so it has to be
            // installed before the first of them.
            ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::SetCaCertificates((const uint8_t*)ca.data(), (uint32_t)ca.size()));
            MakePool();
        }
        void TearDown() override
        {
            // The pool goes first, because its idle connections may still hold SSL sockets that
            // need the TLS layer.
            ConnectionPoolTest::TearDown();
            qeSSLSocket::Finalize();
        }

        // Sends the text and collects what comes back until its full length has arrived. The
        // stream may deliver it in pieces, so one Receive is not enough. A failed Receive just
        // uses up one of the 50 tries, and if the text is still short after that the final
        // comparison fails.
        static void ExpectEcho(qeSSLSocket::Socket ssl, const char* text)
        {
            int32_t sent = 0;
            ASSERT_EQ(qeSocket::RESULT_OK, qeSSLSocket::Send(ssl, text, (int32_t)strlen(text), &sent));
            std::string got;
            char buffer[64];
            for (int i = 0; i < 50 && got.size() < strlen(text); ++i)
            {
                int32_t n = 0;
                if (qeSSLSocket::Receive(ssl, buffer, sizeof(buffer), &n) == qeSocket::RESULT_OK)
                    got.append(buffer, (size_t)n);
            }
            EXPECT_EQ(text, got);
        }
    };

    TEST_F(ConnectionPoolTlsTest, SecureDialsVerifyAndAreReused)
    {
        TlsServer server("echo", "server");
        qeConnectionPool::HConnection c = 0;
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", server.Port(), &c, true));
        qeSSLSocket::Socket ssl = qeConnectionPool::GetSSLSocket(m_Pool, c);
        ASSERT_NE(nullptr, ssl);
        ExpectEcho(ssl, "first");
        // Puts the secure connection back as idle, so that the plain dial below has a candidate it
        // must not take.
        qeConnectionPool::Return(m_Pool, c);

        // A plain dial to the same port is another key.
        qeConnectionPool::HConnection plain = 0;
        // Works against a TLS server because a plain dial ends with the TCP connect. No handshake
        // takes place until StartTLS.
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", server.Port(), &plain, false));
        EXPECT_EQ(0u, qeConnectionPool::GetReuseCount(m_Pool, plain));
        EXPECT_EQ(nullptr, qeConnectionPool::GetSSLSocket(m_Pool, plain));
        // StartTLS secures it.
        ASSERT_EQ(qeConnectionPool::RESULT_OK, qeConnectionPool::StartTLS(m_Pool, plain, "localhost", 2000000, &m_SockRes));
        ASSERT_NE(nullptr, qeConnectionPool::GetSSLSocket(m_Pool, plain));
        ExpectEcho(qeConnectionPool::GetSSLSocket(m_Pool, plain), "started");
        // Closed and not returned, so the only idle connection left for the next secure dial is
        // the first one.
        qeConnectionPool::Close(m_Pool, plain);

        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", server.Port(), &c, true));
        EXPECT_EQ(1u, qeConnectionPool::GetReuseCount(m_Pool, c));
        // The same SSL socket means that the session was kept along with the connection and no
        // second handshake was made. The echo after it shows that the session still works.
        EXPECT_EQ(ssl, qeConnectionPool::GetSSLSocket(m_Pool, c));
        ExpectEcho(ssl, "second");
        qeConnectionPool::Close(m_Pool, c);
    }

    TEST_F(ConnectionPoolTlsTest, HandshakeFailuresEndTheDial)
    {
        {
            TlsServer server("echo", "foreign");
            qeConnectionPool::HConnection c = 0;
            EXPECT_EQ(qeConnectionPool::RESULT_HANDSHAKE_FAILED, Dial("localhost", server.Port(), &c, true));
            // The socket result is the same as for a refused connect. Only the pool's own result,
            // RESULT_HANDSHAKE_FAILED, tells the two cases apart.
            EXPECT_EQ(qeSocket::RESULT_CONNREFUSED, m_SockRes);
            qeConnectionPool::HConnection plain = 0;
            ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", server.Port(), &plain, false));
            EXPECT_EQ(qeConnectionPool::RESULT_HANDSHAKE_FAILED, qeConnectionPool::StartTLS(m_Pool, plain, "localhost", 2000000, &m_SockRes));
            EXPECT_EQ(qeSocket::RESULT_CONNREFUSED, m_SockRes);
            // A failed StartTLS does not release the handle. The caller still owns it and must
            // close it, or the count at the end of the test would be 3.
            qeConnectionPool::Close(m_Pool, plain);
        }
        {
            // The handshake's time-out uses up the dial's time: no IPv6 try is left.
            TlsServer server("stall", "server");
            qeConnectionPool::HConnection c = 0;
            uint64_t start = qeTime::GetMonotonicMicros();
            EXPECT_EQ(qeConnectionPool::RESULT_SOCKET_ERROR, Dial("localhost", server.Port(), &c, true, 300000));
            // The dial has 0.3 s, and the bound adds 2 s of slack for a slow machine.
            EXPECT_LT(qeTime::GetMonotonicMicros() - start, 2300000u);
        }
        EXPECT_EQ(4u, Stats().m_Free);
    }

    // A connection verified for one host name is never handed to another
    // name that leads to the same address: that name must pass on its own.
    TEST_F(ConnectionPoolTlsTest, SecureConnectionsServeOnlyTheNameTheyWereVerifiedFor)
    {
        TlsServer server("echo", "named");
        qeConnectionPool::HConnection c = 0;
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", server.Port(), &c, true));
        qeConnectionPool::Return(m_Pool, c);
        LogLines log;
        // Same address and port as the idle connection. If the key were only those, the dial would
        // get that connection and succeed without any check of the name.
        EXPECT_EQ(qeConnectionPool::RESULT_HANDSHAKE_FAILED, Dial("127.0.0.1", server.Port(), &c, true));
        ASSERT_EQ(qeConnectionPool::RESULT_OK, Dial("localhost", server.Port(), &c, true));
        // A count of 1 shows that the failed dial left the idle connection in the pool untouched.
        EXPECT_EQ(1u, qeConnectionPool::GetReuseCount(m_Pool, c));
        qeConnectionPool::Close(m_Pool, c);
    }

    // Sets a cancel flag from another thread after a while.
    struct LateCancel
    {
        // The dialling thread reads the flag while this one writes it, so the store is atomic.
        // Relaxed order is enough, as no other data is passed along with the flag. The flag must
        // outlive this object.
        explicit LateCancel(int32_t* flag, uint32_t micros) : m_Thread([flag, micros] {
            usleep(micros);
            __atomic_store_n(flag, 1, __ATOMIC_RELAXED);
        }) {}
        // Destroying a std::thread that is still joinable ends the program. Joining also makes
        // sure that the flag is not written after its scope has ended.
        ~LateCancel() { m_Thread.join(); }
        std::thread m_Thread;
    };

    // Without a time-out a dial still ends soon after its cancel flag is
    // set: in a connect nobody answers, and in a handshake that stalls.
    TEST_F(ConnectionPoolTlsTest, CancelEndsConnectsAndHandshakesWithoutATimeout)
    {
        {
            // A listener whose accept queue is full drops further connection
            // requests: a connect to it waits until it gives up.
            int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address;
            memset(&address, 0, sizeof(address));
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(0, bind(listener, (sockaddr*)&address, sizeof(address)));
            // Made with raw calls because Listener asks for a backlog of 64, which would take far
            // more connects to fill.
            ASSERT_EQ(0, listen(listener, 0));
            socklen_t length = sizeof(address);
            // The port was left at 0 for the system to choose, so it has to be read back before
            // anyone can connect.
            getsockname(listener, (sockaddr*)&address, &length);
            std::vector<int> fillers;
            bool hanging = false;
            for (int i = 0; i < 16 && !hanging; ++i)
            {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                connect(fd, (sockaddr*)&address, sizeof(address));
                pollfd p = {fd, POLLOUT, 0};
                // The connect is non-blocking, and poll waits up to 200 ms for it to finish. A
                // result of 0 means that it is still pending, so the queue is full and the next
                // connect will hang as well.
                hanging = poll(&p, 1, 200) == 0;
                fillers.push_back(fd);
            }
            ASSERT_TRUE(hanging);
            int32_t cancel = 0;
            uint64_t start = qeTime::GetMonotonicMicros();
            qeConnectionPool::HConnection c = 0;
            {
                // Sets the flag after 0.3 s, while the dial below is waiting. The block ends with
                // the join, so the time measured after it covers both.
                LateCancel late(&cancel, 300000);
                EXPECT_EQ(qeConnectionPool::RESULT_SOCKET_ERROR,
                          qeConnectionPool::Dial(m_Pool, "127.0.0.1", ntohs(address.sin_port), false, 0, &cancel, &c, &m_SockRes));
            }
            EXPECT_LT(qeTime::GetMonotonicMicros() - start, 2000000u);
            // Kept open until the dial is over, because these connections are what keeps the queue
            // full.
            for (int fd : fillers)
                close(fd);
            close(listener);
        }
        {
            TlsServer server("stall", "server");
            int32_t cancel = 0;
            uint64_t start = qeTime::GetMonotonicMicros();
            qeConnectionPool::HConnection c = 0;
            LogLines log;
            {
                LateCancel late(&cancel, 300000);
                // Only a failure is required, not a particular one, unlike the cancelled connect
                // above.
                EXPECT_NE(qeConnectionPool::RESULT_OK,
                          qeConnectionPool::Dial(m_Pool, "localhost", server.Port(), true, 0, &cancel, &c, &m_SockRes));
            }
            EXPECT_LT(qeTime::GetMonotonicMicros() - start, 2000000u);
        }
        // Cancelled dials must give their slots back like other failed ones.
        EXPECT_EQ(4u, Stats().m_Free);
    }
}
