/*
 * Runs the socket layer against the real kernel over loopback and compares its results, log lines
 * and assertions with exact expectations. Options and descriptor flags are read back through plain
 * getsockopt and fcntl, so a setter is not judged by its own module. Servers bind to port 0 and
 * ask for the port they were given, which lets tests run without a fixed port. LogCapture collects
 * the log output, and several tests require that a successful call logs nothing. Cases for IPv6
 * are left out where ::1 cannot be bound.
 */
#include <gtest/gtest.h>
#include <qetest/assert_death.h>

#include <qesdk/ylib/socket.h>
#include "ylib/socket_private.h"

#include "test_socket_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
    using namespace qeSocket;
    using qeSocketTest::LogCapture;
    using qeSocketTest::LoopbackOf;
    using qeSocketTest::SameAddress;

    const Domain FAMILIES[] = {DOMAIN_IPV4, DOMAIN_IPV6};

    // A socket closed on scope exit.
    struct ScopedSocket
    {
        // The destructor skips this value. A test that closes the socket by hand must put it back,
        // or the destructor would close the same number a second time, by when it may belong to
        // another socket.
        Socket m_Socket = INVALID_SOCKET_HANDLE;
        ~ScopedSocket()
        {
            if (m_Socket != INVALID_SOCKET_HANDLE)
                Close(m_Socket);
        }
    };

    int GetIntOption(Socket socket, int level, int name)
    {
        // Starts at -1 so that a failed getsockopt, which does not end the test, cannot pass for
        // an option that reads 0 or 1.
        int value = -1;
        socklen_t length = sizeof(value);
        EXPECT_EQ(0, getsockopt(socket, level, name, &value, &length));
        return value;
    }

    uint64_t GetTimeoutOption(Socket socket, int name)
    {
        struct timeval tv = {0, 0};
        socklen_t length = sizeof(tv);
        EXPECT_EQ(0, getsockopt(socket, SOL_SOCKET, name, &tv, &length));
        // Joins both parts into microseconds, the unit the setters take: 2 s and 500000 us give
        // 2500000.
        return (uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec;
    }

    // A listening TCP socket on the loopback address of a family, on a port
    // the kernel chose.
    struct LoopbackServer
    {
        // Closes the listener when the server object goes out of scope. The refused-connection
        // test relies on this to get a port that nobody listens on.
        ScopedSocket m_Listen;
        uint16_t     m_Port = 0;

        void Start(Domain domain)
        {
            ASSERT_EQ(RESULT_OK, New(domain, TYPE_STREAM, PROTOCOL_TCP, &m_Listen.m_Socket));
            ASSERT_EQ(RESULT_OK, SetReuseAddress(m_Listen.m_Socket, true));
            // Port 0 lets the kernel pick a free port, so GetName has to follow Bind to learn
            // which one it was. Clients then connect to m_Port.
            ASSERT_EQ(RESULT_OK, Bind(m_Listen.m_Socket, LoopbackOf(domain), 0));
            ASSERT_EQ(RESULT_OK, Listen(m_Listen.m_Socket, 4));
            Address address;
            ASSERT_EQ(RESULT_OK, GetName(m_Listen.m_Socket, &address, &m_Port));
            EXPECT_TRUE(SameAddress(LoopbackOf(domain), address));
            EXPECT_NE(0, m_Port);
        }
    };

    // IPv6 loopback may be switched off on some machines.
    bool HasIPv6Loopback()
    {
        int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        if (fd < 0)
            return false;
        struct sockaddr_in6 sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        // Creating an IPv6 socket can succeed on a machine where ::1 is not assigned, so only the
        // bind shows that the address is usable.
        bool ok = bind(fd, (struct sockaddr*)&sa, sizeof(sa)) == 0;
        close(fd);
        return ok;
    }

// The bare continue must act on the loop around the macro, so it can only be used inside a loop.
// Wrapping the body in do/while(0) would make the continue end that inner loop instead, and the
// case would run anyway.
#define SKIP_WITHOUT_FAMILY(domain)                                  \
    if ((domain) == DOMAIN_IPV6 && !HasIPv6Loopback())               \
    {                                                                \
        printf("no IPv6 loopback: IPv6 case skipped\n");             \
        continue;                                                    \
    }

    // ---------------------------------------------------------------- results

    TEST(SocketResult, EveryResultHasItsText)
    {
        struct Case
        {
            Result      m_Result;
            const char* m_Text;
        };
        const Case cases[] = {
            {RESULT_OK, "OK"}, {RESULT_ACCES, "ACCES"}, {RESULT_AFNOSUPPORT, "AFNOSUPPORT"},
            {RESULT_WOULDBLOCK, "WOULDBLOCK"}, {RESULT_BADF, "BADF"}, {RESULT_CONNRESET, "CONNRESET"},
            {RESULT_DESTADDRREQ, "DESTADDRREQ"}, {RESULT_FAULT, "FAULT"}, {RESULT_HOSTUNREACH, "HOSTUNREACH"},
            {RESULT_INTR, "INTR"}, {RESULT_INVAL, "INVAL"}, {RESULT_ISCONN, "ISCONN"}, {RESULT_MFILE, "MFILE"},
            {RESULT_MSGSIZE, "MSGSIZE"}, {RESULT_NETDOWN, "NETDOWN"}, {RESULT_NETUNREACH, "NETUNREACH"},
            {RESULT_NOBUFS, "NOBUFS"}, {RESULT_NOTCONN, "NOTCONN"}, {RESULT_NOTSOCK, "NOTSOCK"},
            {RESULT_OPNOTSUPP, "OPNOTSUPP"}, {RESULT_PIPE, "PIPE"}, {RESULT_PROTONOSUPPORT, "PROTONOSUPPORT"},
            {RESULT_PROTOTYPE, "PROTOTYPE"}, {RESULT_TIMEDOUT, "TIMEDOUT"}, {RESULT_ADDRNOTAVAIL, "ADDRNOTAVAIL"},
            {RESULT_CONNREFUSED, "CONNREFUSED"}, {RESULT_ADDRINUSE, "ADDRINUSE"},
            {RESULT_CONNABORTED, "CONNABORTED"}, {RESULT_INPROGRESS, "INPROGRESS"},
            {RESULT_HOST_NOT_FOUND, "HOST_NOT_FOUND"}, {RESULT_TRY_AGAIN, "TRY_AGAIN"},
            {RESULT_NO_RECOVERY, "NO_RECOVERY"}, {RESULT_NO_DATA, "NO_DATA"}, {RESULT_UNKNOWN, "UNKNOWN"},
        };
        // Paired with the table above by position, which pins the numeric value of each result as
        // well as its text. Index 16 is NOBUFS at -17 and index 18 is NOTSOCK at -22, so a new row
        // needs its number at the same place. The size check below catches a missing entry, but
        // not a swapped pair.
        const int values[] = {0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15, -17, -20,
                              -22, -23, -24, -25, -26, -27, -28, -29, -30, -31, -32, -100, -101, -102, -103, -1000};
        ASSERT_EQ(sizeof(values) / sizeof(values[0]), sizeof(cases) / sizeof(cases[0]));
        LogCapture capture;
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        {
            EXPECT_EQ(values[i], (int)cases[i].m_Result);
            EXPECT_STREQ(cases[i].m_Text, ResultToString(cases[i].m_Result));
        }
        // Known results must convert silently; only the undefined values below may log.
        EXPECT_TRUE(capture.Take().empty());

        // The gaps in the numbering and values outside the table.
        for (int value : {-16, -18, -19, -21, 1, -33, -99, -104, -999})
        {
            EXPECT_STREQ("RESULT_UNDEFINED", ResultToString((Result)value));
            // Exactly one line is expected on each pass, which works only because Take also
            // empties the capture. Without that the second value would find two lines.
            std::vector<std::string> lines = capture.Take();
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ("ERROR:YLIB: Unable to convert result " + std::to_string(value) + " to string\n", lines[0]);
        }
    }

    TEST(SocketResult, NativeErrorsMapOntoResults)
    {
        struct Case
        {
            int    m_Errno;
            Result m_Result;
        };
        // Several native errors share one result: EPERM joins EACCES, ENFILE joins EMFILE and
        // ENOMEM joins ENOBUFS. A result therefore cannot be turned back into one particular
        // errno.
        const Case cases[] = {
            {0, RESULT_OK}, {EACCES, RESULT_ACCES}, {EPERM, RESULT_ACCES}, {EAFNOSUPPORT, RESULT_AFNOSUPPORT},
            {EAGAIN, RESULT_WOULDBLOCK}, {EWOULDBLOCK, RESULT_WOULDBLOCK}, {EBADF, RESULT_BADF},
            {ECONNRESET, RESULT_CONNRESET}, {EDESTADDRREQ, RESULT_DESTADDRREQ}, {EFAULT, RESULT_FAULT},
            {EHOSTUNREACH, RESULT_HOSTUNREACH}, {EINTR, RESULT_INTR}, {EINVAL, RESULT_INVAL},
            {EISCONN, RESULT_ISCONN}, {EMFILE, RESULT_MFILE}, {ENFILE, RESULT_MFILE}, {EMSGSIZE, RESULT_MSGSIZE},
            {ENETDOWN, RESULT_NETDOWN}, {ENETUNREACH, RESULT_NETUNREACH}, {ENOBUFS, RESULT_NOBUFS},
            {ENOMEM, RESULT_NOBUFS}, {ENOTCONN, RESULT_NOTCONN}, {ENOTSOCK, RESULT_NOTSOCK},
            {EOPNOTSUPP, RESULT_OPNOTSUPP}, {EPIPE, RESULT_PIPE}, {EPROTONOSUPPORT, RESULT_PROTONOSUPPORT},
            {EPROTOTYPE, RESULT_PROTOTYPE}, {ETIMEDOUT, RESULT_TIMEDOUT}, {EADDRNOTAVAIL, RESULT_ADDRNOTAVAIL},
            {ECONNREFUSED, RESULT_CONNREFUSED}, {EADDRINUSE, RESULT_ADDRINUSE},
            {ECONNABORTED, RESULT_CONNABORTED}, {EINPROGRESS, RESULT_INPROGRESS},
        };
        LogCapture capture;
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Result, NativeToResult("f.cpp", 1, c.m_Errno)) << c.m_Errno;
        EXPECT_TRUE(capture.Take().empty());

        // ENOENT has no row in the table, so it falls back to RESULT_UNKNOWN. The file name and
        // line number passed in show up in the log text, which is how a caller's position can be
        // found.
        EXPECT_EQ(RESULT_UNKNOWN, NativeToResult("socket_test.cpp", 42, ENOENT));
        std::vector<std::string> lines = capture.Take();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("ERROR:YLIB: socket_test.cpp( 42 ): SOCKET: Unknown result code " + std::to_string(ENOENT) + "\n", lines[0]);

        EXPECT_EQ(EINTR, GetNativeInterruptedError());
        // Set directly before the read, because library calls in between may change errno.
        errno = ECONNRESET;
        EXPECT_EQ(ECONNRESET, GetLastNativeError());
        // The handle is the descriptor number itself, which is why these tests can pass a Socket
        // straight to fcntl and getsockopt.
        EXPECT_EQ(17, GetFD(17));
    }

    // ---------------------------------------------------------------- addresses

    TEST(SocketAddress, AccessorsCheckTheFamily)
    {
        Address address;
        // Fills the address with junk first, so the checks below pass only if InitAddress resets
        // the family and the address words rather than relying on zeroed memory.
        memset(&address, 0xAB, sizeof(address));
        InitAddress(&address);
        EXPECT_EQ(DOMAIN_MISSING, address.m_family);
        EXPECT_TRUE(IsAddressEmpty(address));

        Address v4 = qeSocketTest::Loopback4();
        // An IPv4 address occupies the last of the four 32-bit words and the other three stay
        // zero. An IPv6 address uses all four, so its accessor points at the first word.
        EXPECT_EQ(&v4.m_address[3], IPv4(&v4));
        EXPECT_EQ(0u, v4.m_address[0] | v4.m_address[1] | v4.m_address[2]);
        Address v6 = qeSocketTest::Loopback6();
        EXPECT_EQ(&v6.m_address[0], IPv6(&v6));

        // The second argument quotes the asserted condition, so renaming the parameter inside the
        // accessor means changing these strings too.
        QE_EXPECT_ASSERT(IPv4(&v6), "address->m_family == DOMAIN_IPV4");
        QE_EXPECT_ASSERT(IPv6(&v4), "address->m_family == DOMAIN_IPV6");
        QE_EXPECT_ASSERT(IPv4(&address), "address->m_family == DOMAIN_IPV4");
    }

    TEST(SocketAddress, AddressTextDifferenceAndEmptiness)
    {
        struct Case
        {
            Domain      m_Family;
            // Bytes in network order, as they lie in m_address. IPv4 rows fill bytes 12 to 15,
            // which is the fourth word.
            uint8_t     m_Bytes[16];
            const char* m_Text;
        };
        const Case cases[] = {
            {DOMAIN_IPV4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, "127.0.0.1"},
            {DOMAIN_IPV4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255}, "255.255.255.255"},
            {DOMAIN_IPV4, {0}, "0.0.0.0"},
            {DOMAIN_IPV6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
            {DOMAIN_IPV6, {0}, "::"},
            {DOMAIN_IPV6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, "::ffff:127.0.0.1"},
            {DOMAIN_IPV6, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        };
        for (const Case& c : cases)
        {
            Address address;
            address.m_family = c.m_Family;
            memcpy(address.m_address, c.m_Bytes, 16);
            // The text is allocated for the caller, who releases it with free. An unsupported
            // family gives null, hence the fatal check before the pointer is compared and freed.
            char* text = AddressToIPString(address);
            ASSERT_NE(nullptr, text) << c.m_Text;
            EXPECT_STREQ(c.m_Text, text);
            free(text);
        }

        LogCapture capture;
        for (Domain family : {DOMAIN_MISSING, DOMAIN_UNKNOWN})
        {
            // Starts from a valid loopback address and spoils only the family, so the refusal can
            // come from nothing else.
            Address address = qeSocketTest::Loopback4();
            address.m_family = family;
            EXPECT_EQ(nullptr, AddressToIPString(address));
            std::vector<std::string> lines = capture.Take();
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ("ERROR:YLIB: Failed to convert address from binary, unsupported address family!\n", lines[0]);
        }

        Address a = qeSocketTest::Loopback6();
        Address b = a;
        EXPECT_EQ(0u, AddressDifference(a, b));
        // Word 0 of ::1 is zero, so setting it to ones changes 32 bits. Flipping the two low bits
        // of the last byte order's mask in word 3 adds 2, which makes 34 differing bits whatever
        // the byte order.
        b.m_address[0] = 0xFFFFFFFFu;
        b.m_address[3] ^= 0x3;
        EXPECT_EQ(34u, AddressDifference(a, b));
        b.m_family = DOMAIN_IPV4;      // only the bytes count
        EXPECT_EQ(34u, AddressDifference(a, b));
        EXPECT_FALSE(IsAddressEmpty(a));
        // Emptiness looks at the address words and not at the family: this one claims IPv6 and
        // still counts as empty because its words are zero.
        Address zero;
        InitAddress(&zero);
        zero.m_family = DOMAIN_IPV6;
        EXPECT_TRUE(IsAddressEmpty(zero));
        Address ones;
        memset(ones.m_address, 0xFF, sizeof(ones.m_address));
        ones.m_family = DOMAIN_IPV6;
        EXPECT_EQ(128u, AddressDifference(zero, ones));
        // Clears one bit of the 128, so the count against the zero address drops to 127.
        ones.m_address[3] = htonl(0xFFFFFFFEu);
        EXPECT_EQ(127u, AddressDifference(zero, ones));
    }

    // ---------------------------------------------------------------- creation

    TEST(SocketCreate, DomainTypeAndProtocolChooseTheSocket)
    {
        struct Case
        {
            Domain   m_Domain;
            Type     m_Type;
            Protocol m_Protocol;
            Result   m_Result;
            // Read only for rows that succeed; the 0 in the failing rows is a filler.
            int      m_SocketType;
        };
        const Case cases[] = {
            {DOMAIN_IPV4, TYPE_STREAM, PROTOCOL_TCP, RESULT_OK, SOCK_STREAM},
            {DOMAIN_IPV4, TYPE_DGRAM, PROTOCOL_UDP, RESULT_OK, SOCK_DGRAM},
            {DOMAIN_IPV6, TYPE_STREAM, PROTOCOL_TCP, RESULT_OK, SOCK_STREAM},
            {DOMAIN_IPV6, TYPE_DGRAM, PROTOCOL_UDP, RESULT_OK, SOCK_DGRAM},
            {DOMAIN_IPV4, TYPE_DGRAM, (Protocol)7, RESULT_OK, SOCK_DGRAM},       // other protocols: the default
            {DOMAIN_IPV4, TYPE_STREAM, PROTOCOL_UDP, RESULT_PROTONOSUPPORT, 0},
            {DOMAIN_MISSING, TYPE_STREAM, PROTOCOL_TCP, RESULT_AFNOSUPPORT, 0},
            {DOMAIN_UNKNOWN, TYPE_STREAM, PROTOCOL_TCP, RESULT_AFNOSUPPORT, 0},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.m_Domain << "/" << c.m_Type << "/" << c.m_Protocol);
            if (c.m_Domain == DOMAIN_IPV6 && !HasIPv6Loopback())
                continue;
            ScopedSocket socket;
            // A made-up number that New has to replace even when it fails. The failing rows expect
            // the invalid handle, which also keeps the destructor from closing descriptor 1234.
            socket.m_Socket = 1234;
            EXPECT_EQ(c.m_Result, New(c.m_Domain, c.m_Type, c.m_Protocol, &socket.m_Socket));
            if (c.m_Result != RESULT_OK)
            {
                EXPECT_EQ(INVALID_SOCKET_HANDLE, socket.m_Socket);
                continue;
            }
            ASSERT_GE(socket.m_Socket, 0);
            EXPECT_EQ(c.m_SocketType, GetIntOption(socket.m_Socket, SOL_SOCKET, SO_TYPE));
            EXPECT_EQ(c.m_Domain == DOMAIN_IPV4, IsIPv4Socket(socket.m_Socket));
            EXPECT_EQ(c.m_Domain == DOMAIN_IPV6, IsIPv6Socket(socket.m_Socket));
            // New sockets must carry close-on-exec, so that a program started by this process does
            // not inherit them.
            EXPECT_EQ(FD_CLOEXEC, fcntl(socket.m_Socket, F_GETFD) & FD_CLOEXEC);
        }
    }

    TEST(SocketCreate, CloseAndFamilyOfBadSockets)
    {
        // -1 never reaches the platform.
        EXPECT_EQ(RESULT_BADF, Close(INVALID_SOCKET_HANDLE));

        // A plain handle instead of ScopedSocket, because the test closes it twice itself. Nothing
        // opens a descriptor between the two calls, so the number is still unused and the second
        // close reports BADF.
        Socket socket;
        ASSERT_EQ(RESULT_OK, New(DOMAIN_IPV4, TYPE_DGRAM, PROTOCOL_UDP, &socket));
        EXPECT_EQ(RESULT_OK, Close(socket));
        EXPECT_EQ(RESULT_BADF, Close(socket));

        LogCapture capture;
        EXPECT_FALSE(IsIPv4Socket(INVALID_SOCKET_HANDLE));
        EXPECT_FALSE(IsIPv6Socket(INVALID_SOCKET_HANDLE));
        std::vector<std::string> lines = capture.Take();
        // The two family queries log one line each, and both fail at the same step, so their texts
        // are identical. The -4 in them is the value of RESULT_BADF.
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ("ERROR:YLIB: Failed to retrieve address family (-4): BADF\n", lines[0]);
        EXPECT_EQ(lines[0], lines[1]);

        // A descriptor that is not a socket.
        int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        // The descriptor is open, so the failure is NOTSOCK (-22) and not BADF (-4). The answer is
        // still just false, and only the log tells the two apart.
        EXPECT_FALSE(IsIPv4Socket(file));
        close(file);
        lines = capture.Take();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("ERROR:YLIB: Failed to retrieve address family (-22): NOTSOCK\n", lines[0]);
    }

    // ---------------------------------------------------------------- TCP

    TEST(SocketTcp, BlockingConnectSendAndReceiveOverLoopback)
    {
        for (Domain domain : FAMILIES)
        {
            SKIP_WITHOUT_FAMILY(domain);
            SCOPED_TRACE(domain == DOMAIN_IPV4 ? "IPv4" : "IPv6");
            LoopbackServer server;
            server.Start(domain);

            ScopedSocket client;
            ASSERT_EQ(RESULT_OK, New(domain, TYPE_STREAM, PROTOCOL_TCP, &client.m_Socket));
            // The kernel completes the handshake for a listening socket and queues the connection,
            // so a blocking connect returns before Accept is called. That is what lets a single
            // thread play both sides.
            ASSERT_EQ(RESULT_OK, Connect(client.m_Socket, LoopbackOf(domain), server.m_Port));
            EXPECT_EQ(RESULT_OK, SetNoDelay(client.m_Socket, true));
            EXPECT_EQ(1, GetIntOption(client.m_Socket, IPPROTO_TCP, TCP_NODELAY));

            ScopedSocket accepted;
            Address peer;
            // Junk that Accept must overwrite, so a peer address it failed to fill in cannot match
            // loopback by chance.
            memset(&peer, 0xCD, sizeof(peer));
            ASSERT_EQ(RESULT_OK, Accept(server.m_Listen.m_Socket, &peer, &accepted.m_Socket));
            EXPECT_TRUE(SameAddress(LoopbackOf(domain), peer));
            EXPECT_EQ(FD_CLOEXEC, fcntl(accepted.m_Socket, F_GETFD) & FD_CLOEXEC);

            // The client's own end: loopback, with the port the peer sees.
            Address own;
            uint16_t own_port = 0;
            ASSERT_EQ(RESULT_OK, GetName(client.m_Socket, &own, &own_port));
            EXPECT_TRUE(SameAddress(LoopbackOf(domain), own));
            EXPECT_NE(0, own_port);

            // sizeof counts the terminator, so 20 bytes travel for 19 visible characters. The
            // comparison below builds its string with an explicit length to keep that zero byte.
            const char message[] = "hello over loopback";
            int32_t sent = -1;
            ASSERT_EQ(RESULT_OK, Send(client.m_Socket, message, sizeof(message), &sent));
            EXPECT_EQ((int32_t)sizeof(message), sent);

            char buffer[64];
            std::string received;
            // TCP is a byte stream and may hand over the message in pieces, so the pieces are
            // gathered until all 20 bytes are there.
            while (received.size() < sizeof(message))
            {
                int32_t n = -1;
                ASSERT_EQ(RESULT_OK, Receive(accepted.m_Socket, buffer, sizeof(buffer), &n));
                // Zero bytes would mean the peer has ended the stream; without this check the loop
                // would then spin for ever.
                ASSERT_GT(n, 0);
                received.append(buffer, (size_t)n);
            }
            EXPECT_EQ(std::string(message, sizeof(message)), received);

            // Shutting down the write side: the peer reads the end, 0 bytes.
            ASSERT_EQ(RESULT_OK, Shutdown(client.m_Socket, SHUTDOWNTYPE_WRITE));
            int32_t n = -1;
            EXPECT_EQ(RESULT_OK, Receive(accepted.m_Socket, buffer, sizeof(buffer), &n));
            EXPECT_EQ(0, n);
            // Only the client's write side is shut down. The other direction stays open, so the
            // accepted socket can still send a byte and the client can read it.
            EXPECT_EQ(RESULT_OK, Send(accepted.m_Socket, "y", 1, &sent));
            EXPECT_EQ(RESULT_OK, Receive(client.m_Socket, buffer, sizeof(buffer), &n));
            EXPECT_EQ(1, n);
        }
    }

    TEST(SocketTcp, SendToAClosedPeerFailsWithoutSignal)
    {
        for (Domain domain : FAMILIES)
        {
            SKIP_WITHOUT_FAMILY(domain);
            LoopbackServer server;
            server.Start(domain);
            ScopedSocket client, accepted;
            ASSERT_EQ(RESULT_OK, New(domain, TYPE_STREAM, PROTOCOL_TCP, &client.m_Socket));
            ASSERT_EQ(RESULT_OK, Connect(client.m_Socket, LoopbackOf(domain), server.m_Port));
            Address peer;
            ASSERT_EQ(RESULT_OK, Accept(server.m_Listen.m_Socket, &peer, &accepted.m_Socket));
            // Closed by hand to provoke the error, then the handle is reset so that the scope exit
            // does not close it again.
            ASSERT_EQ(RESULT_OK, Close(accepted.m_Socket));
            accepted.m_Socket = INVALID_SOCKET_HANDLE;

            // The first send may still be taken; the peer's reset then makes
            // a later one fail. A SIGPIPE would end the test process here.
            Result result = RESULT_OK;
            // The number of attempts is limited, so a send that keeps succeeding ends in a failed
            // check rather than a hang. The pause after a success gives the peer's reset time to
            // arrive.
            for (int i = 0; i < 100 && result == RESULT_OK; ++i)
            {
                int32_t sent = -1;
                result = Send(client.m_Socket, "data", 4, &sent);
                if (result != RESULT_OK)
                    EXPECT_EQ(0, sent);
                else
                    qeTime::Sleep(1000);
            }
            // Which error shows up first depends on when the reset arrives relative to the send,
            // so both are accepted.
            EXPECT_TRUE(result == RESULT_PIPE || result == RESULT_CONNRESET) << ResultToString(result);
        }
    }

    TEST(SocketTcp, NonBlockingConnectAcceptAndReceive)
    {
        for (Domain domain : FAMILIES)
        {
            SKIP_WITHOUT_FAMILY(domain);
            LoopbackServer server;
            server.Start(domain);

            // Nothing pending yet.
            ASSERT_EQ(RESULT_OK, SetBlocking(server.m_Listen.m_Socket, false));
            EXPECT_EQ(O_NONBLOCK, fcntl(server.m_Listen.m_Socket, F_GETFL) & O_NONBLOCK);
            ScopedSocket accepted;
            Address peer;
            // With no client waiting, a non-blocking listener returns at once, and the output
            // handle stays invalid.
            EXPECT_EQ(RESULT_WOULDBLOCK, Accept(server.m_Listen.m_Socket, &peer, &accepted.m_Socket));
            EXPECT_EQ(INVALID_SOCKET_HANDLE, accepted.m_Socket);

            // A connect still in progress counts as success.
            ScopedSocket client;
            ASSERT_EQ(RESULT_OK, New(domain, TYPE_STREAM, PROTOCOL_TCP, &client.m_Socket));
            ASSERT_EQ(RESULT_OK, SetBlocking(client.m_Socket, false));
            ASSERT_EQ(RESULT_OK, Connect(client.m_Socket, LoopbackOf(domain), server.m_Port));

            Selector selector;
            SelectorSet(&selector, SELECTOR_KIND_WRITE, client.m_Socket);
            ASSERT_EQ(RESULT_OK, Select(&selector, 10 * 1000 * 1000));
            EXPECT_TRUE(SelectorIsSet(&selector, SELECTOR_KIND_WRITE, client.m_Socket));
            // A socket turns writable when a pending connect fails as well as when it succeeds.
            // SO_ERROR tells the two apart, and 0 means connected.
            EXPECT_EQ(0, GetIntOption(client.m_Socket, SOL_SOCKET, SO_ERROR));

            // Drops the client's write interest before waiting for the listener. The client is
            // already writable, so leaving it in would let Select return before a connection is
            // pending.
            SelectorZero(&selector);
            SelectorSet(&selector, SELECTOR_KIND_READ, server.m_Listen.m_Socket);
            // The time-out is in microseconds, so this allows 10 seconds. It only bounds a failing
            // run; the call returns as soon as the listener is ready.
            ASSERT_EQ(RESULT_OK, Select(&selector, 10 * 1000 * 1000));
            ASSERT_TRUE(SelectorIsSet(&selector, SELECTOR_KIND_READ, server.m_Listen.m_Socket));
            ASSERT_EQ(RESULT_OK, Accept(server.m_Listen.m_Socket, &peer, &accepted.m_Socket));

            char buffer[8];
            int32_t n = -1;
            EXPECT_EQ(RESULT_WOULDBLOCK, Receive(client.m_Socket, buffer, sizeof(buffer), &n));
            // The count is set to 0 on failure too, replacing the -1 stored above, so callers need
            // not reset it themselves.
            EXPECT_EQ(0, n);

            // Back to blocking: the flag goes again.
            ASSERT_EQ(RESULT_OK, SetBlocking(client.m_Socket, true));
            EXPECT_EQ(0, fcntl(client.m_Socket, F_GETFL) & O_NONBLOCK);
        }
    }

    TEST(SocketTcp, ConnectFailuresAreMapped)
    {
        // A loopback port with no listener: the kernel's port of a socket just
        // closed is free, and connecting there is refused.
        for (Domain domain : FAMILIES)
        {
            SKIP_WITHOUT_FAMILY(domain);
            uint16_t port;
            {
                // The inner block ends the server's life, and with it the listener, before the
                // connect below; only the port number is carried out.
                LoopbackServer server;
                server.Start(domain);
                port = server.m_Port;
            }
            ScopedSocket client;
            ASSERT_EQ(RESULT_OK, New(domain, TYPE_STREAM, PROTOCOL_TCP, &client.m_Socket));
            EXPECT_EQ(RESULT_CONNREFUSED, Connect(client.m_Socket, LoopbackOf(domain), port));

            // Port 0 names no service at all.
            ScopedSocket client2;
            ASSERT_EQ(RESULT_OK, New(domain, TYPE_STREAM, PROTOCOL_TCP, &client2.m_Socket));
            EXPECT_EQ(RESULT_CONNREFUSED, Connect(client2.m_Socket, LoopbackOf(domain), 0));

            // Data calls on a socket that never connected.
            int32_t n = -1;
            char byte;
            EXPECT_EQ(RESULT_NOTCONN, Receive(client2.m_Socket, &byte, 1, &n));
            EXPECT_EQ(0, n);
            // Put back to -1 so that the 0 checked after the send must come from that call and not
            // from the receive before it.
            n = -1;
            EXPECT_EQ(RESULT_PIPE, Send(client2.m_Socket, "x", 1, &n));
            EXPECT_EQ(0, n);
            // A negative size gives INVAL, while the same unconnected socket gave PIPE and NOTCONN
            // for a valid size. The size problem is therefore what gets reported, not the missing
            // connection.
            EXPECT_EQ(RESULT_INVAL, Send(client2.m_Socket, "x", -1, &n));
            EXPECT_EQ(RESULT_INVAL, Receive(client2.m_Socket, (char*)&n, -5, &n));
            EXPECT_EQ(RESULT_NOTCONN, Shutdown(client2.m_Socket, SHUTDOWNTYPE_READWRITE));
        }

        // Binding a port that a listener holds.
        LoopbackServer server;
        server.Start(DOMAIN_IPV4);
        ScopedSocket other;
        ASSERT_EQ(RESULT_OK, New(DOMAIN_IPV4, TYPE_STREAM, PROTOCOL_TCP, &other.m_Socket));
        EXPECT_EQ(RESULT_ADDRINUSE, Bind(other.m_Socket, qeSocketTest::Loopback4(), server.m_Port));
    }

    // ---------------------------------------------------------------- UDP

    TEST(SocketUdp, DatagramsCarryTheirSender)
    {
        for (Domain domain : FAMILIES)
        {
            SKIP_WITHOUT_FAMILY(domain);
            SCOPED_TRACE(domain == DOMAIN_IPV4 ? "IPv4" : "IPv6");
            ScopedSocket a, b;
            uint16_t port_a = 0, port_b = 0;
            Address address;
            ASSERT_EQ(RESULT_OK, New(domain, TYPE_DGRAM, PROTOCOL_UDP, &a.m_Socket));
            ASSERT_EQ(RESULT_OK, New(domain, TYPE_DGRAM, PROTOCOL_UDP, &b.m_Socket));
            ASSERT_EQ(RESULT_OK, Bind(a.m_Socket, LoopbackOf(domain), 0));
            ASSERT_EQ(RESULT_OK, Bind(b.m_Socket, LoopbackOf(domain), 0));
            // Only the port matters here. The address output is required by the call and is
            // overwritten by the next one.
            ASSERT_EQ(RESULT_OK, GetName(a.m_Socket, &address, &port_a));
            ASSERT_EQ(RESULT_OK, GetName(b.m_Socket, &address, &port_b));

            int32_t n = -1;
            ASSERT_EQ(RESULT_OK, SendTo(a.m_Socket, "ping", 4, &n, LoopbackOf(domain), port_b));
            EXPECT_EQ(4, n);

            char buffer[16];
            Address from;
            uint16_t from_port = 0;
            ASSERT_EQ(RESULT_OK, ReceiveFrom(b.m_Socket, buffer, sizeof(buffer), &n, &from, &from_port));
            EXPECT_EQ(4, n);
            EXPECT_EQ(0, memcmp(buffer, "ping", 4));
            EXPECT_TRUE(SameAddress(LoopbackOf(domain), from));
            // The sender's port must be the one GetName reported for the first socket, in the same
            // byte order, so that a receiver can use it directly for a reply.
            EXPECT_EQ(port_a, from_port);

            // Nothing more: a receive time-out reads as WOULDBLOCK.
            ASSERT_EQ(RESULT_OK, SetReceiveTimeout(b.m_Socket, 1000));
            EXPECT_EQ(RESULT_WOULDBLOCK, ReceiveFrom(b.m_Socket, buffer, sizeof(buffer), &n, &from, &from_port));
            EXPECT_EQ(0, n);
            EXPECT_EQ(RESULT_WOULDBLOCK, Receive(b.m_Socket, buffer, sizeof(buffer), &n));

            // Port 0 is no destination.
            EXPECT_EQ(RESULT_INVAL, SendTo(a.m_Socket, "x", 1, &n, LoopbackOf(domain), 0));
            EXPECT_EQ(0, n);
        }
    }

    TEST(SocketUdp, OptionsReachTheSocket)
    {
        ScopedSocket socket;
        ASSERT_EQ(RESULT_OK, New(DOMAIN_IPV4, TYPE_DGRAM, PROTOCOL_UDP, &socket.m_Socket));
        // Switches on first and off second, so the second pass proves that a set option is really
        // cleared and not just at its default.
        for (bool on : {true, false})
        {
            EXPECT_EQ(RESULT_OK, SetReuseAddress(socket.m_Socket, on));
            EXPECT_EQ(on ? 1 : 0, GetIntOption(socket.m_Socket, SOL_SOCKET, SO_REUSEADDR));
            EXPECT_EQ(RESULT_OK, SetBroadcast(socket.m_Socket, on));
            EXPECT_EQ(on ? 1 : 0, GetIntOption(socket.m_Socket, SOL_SOCKET, SO_BROADCAST));
        }
        // TCP options on a UDP socket are the platform's to refuse.
        EXPECT_NE(RESULT_OK, SetNoDelay(socket.m_Socket, true));
        EXPECT_EQ(RESULT_BADF, SetBlocking(INVALID_SOCKET_HANDLE, false));
        EXPECT_EQ(RESULT_BADF, SetReuseAddress(INVALID_SOCKET_HANDLE, true));
    }

    TEST(SocketUdp, MulticastOptions)
    {
        ScopedSocket socket;
        ASSERT_EQ(RESULT_OK, New(DOMAIN_IPV4, TYPE_DGRAM, PROTOCOL_UDP, &socket.m_Socket));
        EXPECT_EQ(RESULT_OK, SetMulticastIf(socket.m_Socket, qeSocketTest::Loopback4()));
        // The loopback address is no multicast group.
        EXPECT_EQ(RESULT_INVAL, AddMembership(socket.m_Socket, qeSocketTest::Loopback4(), qeSocketTest::Loopback4(), 4));
        // Both addresses must match the IPv4 socket; here the group is IPv6 and the interface is
        // fine, and that is enough to assert.
        QE_EXPECT_ASSERT(AddMembership(socket.m_Socket, qeSocketTest::Loopback6(), qeSocketTest::Loopback4(), 4),
                         "multi_addr.m_family == DOMAIN_IPV4 && interface_addr.m_family == DOMAIN_IPV4");
        QE_EXPECT_ASSERT(SetMulticastIf(socket.m_Socket, qeSocketTest::Loopback6()), "address.m_family == DOMAIN_IPV4");

        if (!HasIPv6Loopback())
            return;
        // IPv6 names the interface by index: the one carrying ::1.
        ScopedSocket socket6;
        ASSERT_EQ(RESULT_OK, New(DOMAIN_IPV6, TYPE_DGRAM, PROTOCOL_UDP, &socket6.m_Socket));
        EXPECT_EQ(RESULT_OK, SetMulticastIf(socket6.m_Socket, qeSocketTest::Loopback6()));
        EXPECT_EQ((int)if_nametoindex("lo"), GetIntOption(socket6.m_Socket, IPPROTO_IPV6, IPV6_MULTICAST_IF));
        // The all-zero address stands for no particular interface. It must give index 0, which
        // replaces the loopback index set just before.
        Address any6;
        InitAddress(&any6);
        any6.m_family = DOMAIN_IPV6;
        EXPECT_EQ(RESULT_OK, SetMulticastIf(socket6.m_Socket, any6));
        EXPECT_EQ(0, GetIntOption(socket6.m_Socket, IPPROTO_IPV6, IPV6_MULTICAST_IF));
        // An address no interface carries.
        Address nowhere = qeSocketTest::Loopback6();
        // Differs from ::1 only in its last word, so it is a well-formed IPv6 address and the
        // failure comes from finding no interface that has it.
        nowhere.m_address[3] = htonl(0xFFFF);
        EXPECT_EQ(RESULT_ADDRNOTAVAIL, SetMulticastIf(socket6.m_Socket, nowhere));
        // The interface address ::1 was accepted above, so what is refused here is ::1 as the
        // group.
        EXPECT_EQ(RESULT_INVAL, AddMembership(socket6.m_Socket, qeSocketTest::Loopback6(), qeSocketTest::Loopback6(), 4));
    }

    // ---------------------------------------------------------------- families

    TEST(SocketFamily, SocketsOfOtherFamiliesAreRefusedWithALog)
    {
        int pair[2];
        // A Unix-domain socket is a real socket of neither IP family. The family query itself
        // succeeds, so what gets logged is the calling function's own refusal and not a failure to
        // retrieve the family.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair));
        Socket socket = pair[0];
        Address v4 = qeSocketTest::Loopback4();
        Address out;
        uint16_t port;
        Socket accepted;
        int32_t n;
        char buffer[4];

        struct Case
        {
            const char*              m_Line;
            // Wrapping the call delays it until the loop, so its log line can be matched to its
            // row. The lambdas refer to the locals above, which must outlive the table.
            std::function<Result()> m_Call;
        };
        const Case cases[] = {
            {"Failed to connect to remote host, unsupported address family!", [&] { return Connect(socket, v4, 1); }},
            {"Failed to bind socket, unsupported address family!", [&] { return Bind(socket, v4, 1); }},
            {"Failed to send to remote host, unsupported address family!", [&] { return SendTo(socket, "x", 1, &n, v4, 1); }},
            {"Failed to receive from remote host, unsupported address family!", [&] { return ReceiveFrom(socket, buffer, 4, &n, &out, &port); }},
            {"Failed to accept connections, unsupported address family!", [&] { return Accept(socket, &out, &accepted); }},
            {"Failed to retrieve socket information, unsupported address family!", [&] { return GetName(socket, &out, &port); }},
            {"Failed to add interface membership, unsupported address family!", [&] { return AddMembership(socket, v4, v4, 1); }},
            {"Failed to enable multicast interface, unsupported address family!", [&] { return SetMulticastIf(socket, v4); }},
        };
        LogCapture capture;
        for (const Case& c : cases)
        {
            // Each refusal must come back as a result with exactly one log line. None of these
            // calls may reach the address assertions covered by the next test.
            EXPECT_EQ(RESULT_AFNOSUPPORT, c.m_Call());
            std::vector<std::string> lines = capture.Take();
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(std::string("ERROR:YLIB: ") + c.m_Line + "\n", lines[0]);
        }
        close(pair[0]);
        close(pair[1]);
    }

    TEST(SocketFamily, AddressOfTheWrongFamilyIsAnAssertion)
    {
        ScopedSocket v4, v6;
        ASSERT_EQ(RESULT_OK, New(DOMAIN_IPV4, TYPE_DGRAM, PROTOCOL_UDP, &v4.m_Socket));
        int32_t n;
        // The address has to match the family of the socket, not merely be a supported one. A
        // mismatch is a caller's mistake and asserts, while an unsupported socket family is only
        // logged and returned.
        QE_EXPECT_ASSERT(Connect(v4.m_Socket, qeSocketTest::Loopback6(), 1), "address.m_family == DOMAIN_IPV4");
        QE_EXPECT_ASSERT(Bind(v4.m_Socket, qeSocketTest::Loopback6(), 1), "address.m_family == DOMAIN_IPV4");
        QE_EXPECT_ASSERT(SendTo(v4.m_Socket, "x", 1, &n, qeSocketTest::Loopback6(), 1), "to_addr.m_family == DOMAIN_IPV4");
        // The IPv4 half has already run by now, so it is covered even on machines without IPv6
        // loopback.
        if (!HasIPv6Loopback())
            return;
        ASSERT_EQ(RESULT_OK, New(DOMAIN_IPV6, TYPE_DGRAM, PROTOCOL_UDP, &v6.m_Socket));
        QE_EXPECT_ASSERT(Connect(v6.m_Socket, qeSocketTest::Loopback4(), 1), "address.m_family == DOMAIN_IPV6");
        QE_EXPECT_ASSERT(Bind(v6.m_Socket, qeSocketTest::Loopback4(), 1), "address.m_family == DOMAIN_IPV6");
        QE_EXPECT_ASSERT(SendTo(v6.m_Socket, "x", 1, &n, qeSocketTest::Loopback4(), 1), "to_addr.m_family == DOMAIN_IPV6");
        // Only the group is of the wrong family here; the interface address is IPv6. One mismatch
        // is enough to break the joint condition.
        QE_EXPECT_ASSERT(AddMembership(v6.m_Socket, qeSocketTest::Loopback4(), qeSocketTest::Loopback6(), 1),
                         "multi_addr.m_family == DOMAIN_IPV6 && interface_addr.m_family == DOMAIN_IPV6");
    }

    // ---------------------------------------------------------------- time-outs

    TEST(SocketTimeout, MicrosecondsBecomeWholeMilliseconds)
    {
        struct Case
        {
            uint64_t m_Timeout;
            uint64_t m_Millis;
            bool     m_Warned;
        };
        // Zero stays zero, since it means no time-out. From 1 to 999 the value is raised to 1 ms
        // with a warning, because plain division would give 0 and so switch the time-out off. From
        // 1000 on the remainder is dropped without a warning: 1999 gives 1 and 2500 gives 2.
        const Case cases[] = {
            {0, 0, false}, {1, 1, true}, {500, 1, true}, {999, 1, true}, {1000, 1, false},
            {1999, 1, false}, {2500, 2, false}, {3000000, 3000, false},
        };
        const char warning[] = "WARNING:YLIB: Socket timeout requested less than 1ms. Timeout set to 1ms.\n";
        LogCapture capture;
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.m_Millis, TimeoutToMillis(c.m_Timeout)) << c.m_Timeout;
            std::vector<std::string> lines = capture.Take();
            // Compares the whole list, so a missing warning, a second one or an unexpected one
            // fails alike.
            EXPECT_EQ(c.m_Warned ? std::vector<std::string>{warning} : std::vector<std::string>{}, lines) << c.m_Timeout;
        }

        // On a socket: the option holds at least the milliseconds asked for
        // (the kernel may round up to its clock tick), 0 clears it.
        ScopedSocket socket;
        ASSERT_EQ(RESULT_OK, New(DOMAIN_IPV4, TYPE_DGRAM, PROTOCOL_UDP, &socket.m_Socket));
        for (int name : {SO_SNDTIMEO, SO_RCVTIMEO})
        {
            // Picks the setter that belongs to the option name, so both directions go through the
            // same steps.
            Result (*set)(Socket, uint64_t) = name == SO_SNDTIMEO ? SetSendTimeout : SetReceiveTimeout;
            EXPECT_EQ(RESULT_OK, set(socket.m_Socket, 500));
            EXPECT_EQ(1u, capture.Take().size());
            uint64_t one_ms = GetTimeoutOption(socket.m_Socket, name);
            EXPECT_GE(one_ms, 1000u);
            // 2500000 us is 2500 ms exactly. The upper bound of 2600000 leaves room for rounding
            // to the clock tick, yet would expose a mix-up of units.
            EXPECT_EQ(RESULT_OK, set(socket.m_Socket, 2500000));
            EXPECT_GE(GetTimeoutOption(socket.m_Socket, name), 2500000u);
            EXPECT_LT(GetTimeoutOption(socket.m_Socket, name), 2600000u);
            EXPECT_EQ(RESULT_OK, set(socket.m_Socket, 0));
            // The 2.5 s set before must be gone, which shows that 0 is passed on and not ignored.
            // The empty log afterwards confirms that neither of the last two calls warned.
            EXPECT_EQ(0u, GetTimeoutOption(socket.m_Socket, name));
            EXPECT_TRUE(capture.Take().empty());
        }
        EXPECT_EQ(RESULT_BADF, SetSendTimeout(INVALID_SOCKET_HANDLE, 1000));
    }

    // ---------------------------------------------------------------- select

    TEST(SocketSelect, TimeOutRules)
    {
        ScopedSocket socket;
        ASSERT_EQ(RESULT_OK, New(DOMAIN_IPV4, TYPE_DGRAM, PROTOCOL_UDP, &socket.m_Socket));
        ASSERT_EQ(RESULT_OK, Bind(socket.m_Socket, qeSocketTest::Loopback4(), 0));
        Selector selector;
        // This read interest is registered once and serves every Select up to the SelectorZero
        // near the end of the test.
        SelectorSet(&selector, SELECTOR_KIND_READ, socket.m_Socket);

        // Below 1 ms nothing is waited for and an empty answer is OK; from
        // 1 ms on, nothing ready is WOULDBLOCK.
        struct Case
        {
            int32_t m_Timeout;
            Result  m_Result;
        };
        // Negative values are treated like 0, so -5000 polls and returns. The step lies between
        // 999 and 1000: both find nothing ready, but only the second counts as having waited in
        // vain.
        const Case cases[] = {{-5000, RESULT_OK}, {0, RESULT_OK}, {999, RESULT_OK}, {1000, RESULT_WOULDBLOCK}, {2500, RESULT_WOULDBLOCK}};
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.m_Result, Select(&selector, c.m_Timeout)) << c.m_Timeout;
            EXPECT_FALSE(SelectorIsSet(&selector, SELECTOR_KIND_READ, socket.m_Socket));
        }

        // A ready socket: OK, and the kinds read back.
        Address own;
        uint16_t port;
        ASSERT_EQ(RESULT_OK, GetName(socket.m_Socket, &own, &port));
        int32_t n;
        // The socket sends to its own port, so the datagram makes the same socket readable.
        ASSERT_EQ(RESULT_OK, SendTo(socket.m_Socket, "x", 1, &n, qeSocketTest::Loopback4(), port));
        // Read is not set again. The earlier rounds found nothing ready and SelectorIsSet said
        // false, yet the request survived, so asking and answering are kept apart.
        SelectorSet(&selector, SELECTOR_KIND_WRITE, socket.m_Socket);
        SelectorSet(&selector, SELECTOR_KIND_EXCEPT, socket.m_Socket);
        EXPECT_EQ(RESULT_OK, Select(&selector, 10 * 1000 * 1000));
        EXPECT_TRUE(SelectorIsSet(&selector, SELECTOR_KIND_READ, socket.m_Socket));
        EXPECT_TRUE(SelectorIsSet(&selector, SELECTOR_KIND_WRITE, socket.m_Socket));
        EXPECT_FALSE(SelectorIsSet(&selector, SELECTOR_KIND_EXCEPT, socket.m_Socket));
        // A handle that was not registered reads as not set.
        EXPECT_FALSE(SelectorIsSet(&selector, SELECTOR_KIND_READ, socket.m_Socket + 1000));

        SelectorClear(&selector, SELECTOR_KIND_WRITE, socket.m_Socket);
        // The datagram has not been received, so the socket is still readable and Select succeeds.
        // Write is off although the socket could still send, because its request was cleared.
        EXPECT_EQ(RESULT_OK, Select(&selector, 1000));
        EXPECT_FALSE(SelectorIsSet(&selector, SELECTOR_KIND_WRITE, socket.m_Socket));
        EXPECT_TRUE(SelectorIsSet(&selector, SELECTOR_KIND_READ, socket.m_Socket));

        // An empty selector is a failed poll, not an endless sleep.
        SelectorZero(&selector);
        // With a socket registered, a time-out below 1 ms would have given OK, as in the table
        // above. It is the lack of sockets that makes this INVAL.
        EXPECT_EQ(RESULT_INVAL, Select(&selector, -1));

        // A value outside the three kinds used above ends in the assertion.
        QE_EXPECT_ASSERT(SelectorSet(&selector, (SelectorKind)3, socket.m_Socket), "false");
    }

    // ---------------------------------------------------------------- host name

    TEST(SocketHostname, NameIsAlwaysTerminated)
    {
        char expected[256];
        ASSERT_EQ(0, gethostname(expected, sizeof(expected)));
        char name[256];
        ASSERT_EQ(RESULT_OK, GetHostname(name, sizeof(name)));
        EXPECT_STREQ(expected, name);

        // The name needs at least two characters, or it would fit the two-character buffer below
        // and no cut would take place.
        ASSERT_GT(strlen(expected), 1u);
        // Filled with '#' so that the terminator has to be written by the call. A name such as
        // "host" must leave "h" and a zero, with FAULT telling the caller that the text is
        // incomplete.
        char shorter[2] = {'#', '#'};
        EXPECT_EQ(RESULT_FAULT, GetHostname(shorter, sizeof(shorter)));
        EXPECT_EQ(expected[0], shorter[0]);
        EXPECT_EQ(0, shorter[1]);
        // Size 0 leaves no place for a terminator, so the call can only report the failure.
        EXPECT_EQ(RESULT_FAULT, GetHostname(name, 0));
    }
}
