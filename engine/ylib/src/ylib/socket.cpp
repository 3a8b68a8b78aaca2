// Sockets over the BSD interface: results, addresses, creation, data,
// options and the selector. Host-name lookup lives in socket_lookup.cpp, the
// socket context and the interface list in socket_ifaddrs.cpp.
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>

#include "ylib/socket_private.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qeSocket
{
    // ---------------------------------------------------------------- results

    // One row per result: its text and the errno values mapped onto it
    // (0 ends the list; a row without any is never produced from errno).
    struct ResultEntry
    {
        Result      m_Result;
        const char* m_Text;
        // No row uses more than two of the three places, so zero-filling leaves an end mark in
        // each.
        int         m_Errno[3];
    };

    // Read in both directions: errno to result and result to text. A new result needs a row here,
    // or ResultToString logs it as unknown. EWOULDBLOCK and EAGAIN are one number on Linux, and
    // listing both is harmless because the first match wins.
    static const ResultEntry RESULT_TABLE[] = {
        {RESULT_OK,             "OK",             {0}},
        {RESULT_ACCES,          "ACCES",          {EACCES, EPERM}},
        {RESULT_AFNOSUPPORT,    "AFNOSUPPORT",    {EAFNOSUPPORT}},
        {RESULT_WOULDBLOCK,     "WOULDBLOCK",     {EWOULDBLOCK, EAGAIN}},
        {RESULT_BADF,           "BADF",           {EBADF}},
        {RESULT_CONNRESET,      "CONNRESET",      {ECONNRESET}},
        {RESULT_DESTADDRREQ,    "DESTADDRREQ",    {EDESTADDRREQ}},
        {RESULT_FAULT,          "FAULT",          {EFAULT}},
        {RESULT_HOSTUNREACH,    "HOSTUNREACH",    {EHOSTUNREACH, EHOSTDOWN}},
        {RESULT_INTR,           "INTR",           {EINTR}},
        {RESULT_INVAL,          "INVAL",          {EINVAL}},
        {RESULT_ISCONN,         "ISCONN",         {EISCONN}},
        {RESULT_MFILE,          "MFILE",          {EMFILE, ENFILE}},
        {RESULT_MSGSIZE,        "MSGSIZE",        {EMSGSIZE}},
        {RESULT_NETDOWN,        "NETDOWN",        {ENETDOWN}},
        {RESULT_NETUNREACH,     "NETUNREACH",     {ENETUNREACH}},
        {RESULT_NOBUFS,         "NOBUFS",         {ENOBUFS, ENOMEM}},
        {RESULT_NOTCONN,        "NOTCONN",        {ENOTCONN}},
        {RESULT_NOTSOCK,        "NOTSOCK",        {ENOTSOCK}},
        {RESULT_OPNOTSUPP,      "OPNOTSUPP",      {EOPNOTSUPP}},
        {RESULT_PIPE,           "PIPE",           {EPIPE}},
        {RESULT_PROTONOSUPPORT, "PROTONOSUPPORT", {EPROTONOSUPPORT}},
        {RESULT_PROTOTYPE,      "PROTOTYPE",      {EPROTOTYPE}},
        {RESULT_TIMEDOUT,       "TIMEDOUT",       {ETIMEDOUT}},
        {RESULT_ADDRNOTAVAIL,   "ADDRNOTAVAIL",   {EADDRNOTAVAIL}},
        {RESULT_CONNREFUSED,    "CONNREFUSED",    {ECONNREFUSED}},
        {RESULT_ADDRINUSE,      "ADDRINUSE",      {EADDRINUSE}},
        {RESULT_CONNABORTED,    "CONNABORTED",    {ECONNABORTED}},
        {RESULT_INPROGRESS,     "INPROGRESS",     {EINPROGRESS}},
        {RESULT_HOST_NOT_FOUND, "HOST_NOT_FOUND", {0}},
        {RESULT_TRY_AGAIN,      "TRY_AGAIN",      {0}},
        {RESULT_NO_RECOVERY,    "NO_RECOVERY",    {0}},
        {RESULT_NO_DATA,        "NO_DATA",        {0}},
        {RESULT_UNKNOWN,        "UNKNOWN",        {0}},
    };

    // Searches the rows in order and returns the first whose errno list holds the value: EPERM is
    // the second entry of the ACCES row, so it gives RESULT_ACCES. An errno without a row is
    // logged with the caller's position and becomes RESULT_UNKNOWN.
    Result NativeToResult(const char* filename, int line, int native_error)
    {
        // Success is settled here because 0 inside the table means the end of a list, not an
        // errno.
        if (native_error == 0)
            return RESULT_OK;
        for (const ResultEntry& entry : RESULT_TABLE)
        {
            for (int error : entry.m_Errno)
            {
                if (error == 0)
                    break;
                if (error == native_error)
                    return entry.m_Result;
            }
        }
        qeLogError("%s( %d ): SOCKET: Unknown result code %d", filename, line, native_error);
        return RESULT_UNKNOWN;
    }

    // The text is a constant that the caller must not free. A value without a row is logged and
    // still gives a printable string, never null.
    const char* ResultToString(Result result)
    {
        for (const ResultEntry& entry : RESULT_TABLE)
        {
            if (entry.m_Result == result)
                return entry.m_Text;
        }
        qeLogError("Unable to convert result %d to string", (int)result);
        return "RESULT_UNDEFINED";
    }

    // errno belongs to the calling thread and later library calls may overwrite it, so read it
    // right after the call that failed.
    int GetLastNativeError()
    {
        return errno;
    }

    // For comparison with GetLastNativeError(), to tell a call cut short by a signal from a real
    // failure.
    int GetNativeInterruptedError()
    {
        return EINTR;
    }

    // The handle is the descriptor itself. Ownership does not move: the socket still has to go
    // through Close.
    int GetFD(Socket socket)
    {
        return socket;
    }

    // ---------------------------------------------------------------- platform functions

    static uint64_t SystemMonotonicMicros()
    {
        return qeTime::GetMonotonicMicros();
    }

    // Initialised by position, so the order here must follow the fields of PlatformFunctions.
    static const PlatformFunctions SYSTEM_FUNCTIONS = {
        getaddrinfo,
        freeaddrinfo,
        getifaddrs,
        freeifaddrs,
        SystemMonotonicMicros,
    };

    static PlatformFunctions g_Platform = SYSTEM_FUNCTIONS;

    // The address stays the same across SetPlatformFunctions, so a pointer kept by a caller sees
    // the functions installed later.
    const PlatformFunctions* GetPlatformFunctions()
    {
        return &g_Platform;
    }

    void SetPlatformFunctions(const PlatformFunctions* functions)
    {
        // The cached list must go back to the function that allocated it.
        DropIfAddrCache();
        // The table is copied, so the caller's struct need not outlive the call; null puts the
        // system functions back. The copy takes no lock, so swap only while no other thread uses
        // the table.
        g_Platform = functions ? *functions : SYSTEM_FUNCTIONS;
    }

    // ---------------------------------------------------------------- addresses

    void InitAddress(Address* address)
    {
        // With this family both IPv4() and IPv6() assert, so a family has to be set before the
        // address words are reached through them.
        address->m_family = DOMAIN_MISSING;
        memset(address->m_address, 0, sizeof(address->m_address));
    }

    uint32_t* IPv4(Address* address)
    {
        QE_ASSERT(address->m_family == DOMAIN_IPV4);
        return &address->m_address[3];
    }

    const uint32_t* IPv4(const Address* address)
    {
        QE_ASSERT(address->m_family == DOMAIN_IPV4);
        return &address->m_address[3];
    }

    // Points at the first of four words that together hold the 16 address bytes in network order.
    uint32_t* IPv6(Address* address)
    {
        QE_ASSERT(address->m_family == DOMAIN_IPV6);
        return &address->m_address[0];
    }

    const uint32_t* IPv6(const Address* address)
    {
        QE_ASSERT(address->m_family == DOMAIN_IPV6);
        return &address->m_address[0];
    }

    // Returns a heap copy that the caller must free, or null when the family is neither IPv4 nor
    // IPv6 or the conversion fails. The copy is needed because the text is built in a local
    // buffer.
    char* AddressToIPString(const Address& address)
    {
        // Sized for the longer IPv6 form, so it serves both branches.
        char text[INET6_ADDRSTRLEN];
        const char* written = 0;
        if (address.m_family == DOMAIN_IPV4)
        {
            struct in_addr in;
            in.s_addr = address.m_address[3];
            written = inet_ntop(AF_INET, &in, text, INET_ADDRSTRLEN);
        }
        else if (address.m_family == DOMAIN_IPV6)
        {
            struct in6_addr in6;
            memcpy(&in6, address.m_address, sizeof(in6));
            written = inet_ntop(AF_INET6, &in6, text, INET6_ADDRSTRLEN);
        }
        else
        {
            qeLogError("Failed to convert address from binary, unsupported address family!");
            return 0;
        }
        return written ? strdup(text) : 0;
    }

    uint32_t AddressDifference(const Address& a, const Address& b)
    {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i)
            bits += (uint32_t)__builtin_popcount(a.m_address[i] ^ b.m_address[i]);
        return bits;
    }

    bool IsAddressEmpty(const Address& address)
    {
        return (address.m_address[0] | address.m_address[1] | address.m_address[2] | address.m_address[3]) == 0;
    }

    // Only the port changes byte order: 8080 is 0x1F90 and is stored as the bytes 1F 90. The
    // address word is already in network order, and swapping it would reverse the address.
    static void ToSockAddr4(const Address& address, uint16_t port, struct sockaddr_in* out)
    {
        memset(out, 0, sizeof(*out));
        out->sin_family = AF_INET;
        out->sin_port = htons(port);
        out->sin_addr.s_addr = address.m_address[3];
    }

    static void ToSockAddr6(const Address& address, uint16_t port, struct sockaddr_in6* out)
    {
        // Clearing also leaves the flow information and the scope id at 0, as Address supplies
        // neither.
        memset(out, 0, sizeof(*out));
        out->sin6_family = AF_INET6;
        out->sin6_port = htons(port);
        memcpy(&out->sin6_addr, address.m_address, sizeof(out->sin6_addr));
    }

    static void FromSockAddr4(const struct sockaddr_in& in, Address* address, uint16_t* port)
    {
        // The first three words must be zero for IPv4, since AddressDifference and IsAddressEmpty
        // read all four.
        InitAddress(address);
        address->m_family = DOMAIN_IPV4;
        address->m_address[3] = in.sin_addr.s_addr;
        // The port is optional; Accept passes null because it reports just the address.
        if (port)
            *port = ntohs(in.sin_port);
    }

    static void FromSockAddr6(const struct sockaddr_in6& in, Address* address, uint16_t* port)
    {
        address->m_family = DOMAIN_IPV6;
        // This copy fills all four words, so no clearing is needed beforehand.
        memcpy(address->m_address, &in.sin6_addr, sizeof(address->m_address));
        if (port)
            *port = ntohs(in.sin6_port);
    }

    // ---------------------------------------------------------------- creation

    Result New(Domain domain, Type type, Protocol protocol, Socket* socket)
    {
        // A domain not matched below stays AF_UNSPEC and is passed on, leaving it to socket() to
        // report the error.
        int family = AF_UNSPEC;
        if (domain == DOMAIN_IPV4)
            family = AF_INET;
        else if (domain == DOMAIN_IPV6)
            family = AF_INET6;
        else if (domain == DOMAIN_UNKNOWN)
            family = 255;

        // Every type other than TYPE_DGRAM is opened as a stream.
        int socket_type = type == TYPE_DGRAM ? SOCK_DGRAM : SOCK_STREAM;

        // 0 lets the kernel pick the default protocol for the family and type.
        int proto = 0;
        if (protocol == PROTOCOL_TCP)
            proto = IPPROTO_TCP;
        else if (protocol == PROTOCOL_UDP)
            proto = IPPROTO_UDP;

        // Close-on-exec: processes the engine starts never inherit sockets.
        int fd = ::socket(family, socket_type | SOCK_CLOEXEC, proto);
        if (fd < 0)
        {
            *socket = INVALID_SOCKET_HANDLE;
            return QE_SOCKET_NATIVE_TO_RESULT(errno);
        }
        *socket = fd;
        return RESULT_OK;
    }

    // The handle is passed by value, so the caller's copy keeps its number afterwards. The kernel
    // may give that number to the next descriptor opened, so the copy must be dropped or set to
    // INVALID_SOCKET_HANDLE.
    Result Close(Socket socket)
    {
        if (socket == INVALID_SOCKET_HANDLE)
            return RESULT_BADF;
        if (close(socket) != 0)
            return QE_SOCKET_NATIVE_TO_RESULT(errno);
        return RESULT_OK;
    }

    Result Shutdown(Socket socket, ShutdownType how)
    {
        // Any value other than the two tested below shuts the reading side. Shutdown ends traffic
        // but keeps the descriptor, so Close is still needed.
        int native_how = SHUT_RD;
        if (how == SHUTDOWNTYPE_WRITE)
            native_how = SHUT_WR;
        else if (how == SHUTDOWNTYPE_READWRITE)
            native_how = SHUT_RDWR;
        if (shutdown(socket, native_how) != 0)
            return QE_SOCKET_NATIVE_TO_RESULT(errno);
        return RESULT_OK;
    }

    // ---------------------------------------------------------------- family

    // The socket's address family; false (logged) when it cannot be read.
    static bool GetSocketFamily(Socket socket, int* family)
    {
        // The kernel is asked on each call and nothing is cached. Operations that take addresses
        // test IPv4 first, so they cost one query on an IPv4 socket and two on an IPv6 one.
        int value = 0;
        socklen_t length = sizeof(value);
        if (getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0)
        {
            // errno is converted before the log call, which could overwrite it.
            Result result = QE_SOCKET_NATIVE_TO_RESULT(errno);
            qeLogError("Failed to retrieve address family (%d): %s", (int)result, ResultToString(result));
            return false;
        }
        *family = value;
        return true;
    }

    // False also means that the family could not be read. Callers that try both families therefore
    // answer RESULT_AFNOSUPPORT for a closed descriptor, not RESULT_BADF.
    bool IsIPv4Socket(Socket socket)
    {
        int family = 0;
        return GetSocketFamily(socket, &family) && family == AF_INET;
    }

    bool IsIPv6Socket(Socket socket)
    {
        int family = 0;
        return GetSocketFamily(socket, &family) && family == AF_INET6;
    }

    // ---------------------------------------------------------------- connections

    Result Connect(Socket socket, const Address& address, uint16_t port)
    {
        int ret;
        // The socket's family picks the native address layout and the given address has to match
        // it; a mixed pair trips the assertion in the branch.
        if (IsIPv4Socket(socket))
        {
            QE_ASSERT(address.m_family == DOMAIN_IPV4);
            struct sockaddr_in sa;
            ToSockAddr4(address, port, &sa);
            ret = connect(socket, (const struct sockaddr*)&sa, sizeof(sa));
        }
        else if (IsIPv6Socket(socket))
        {
            QE_ASSERT(address.m_family == DOMAIN_IPV6);
            struct sockaddr_in6 sa;
            ToSockAddr6(address, port, &sa);
            ret = connect(socket, (const struct sockaddr*)&sa, sizeof(sa));
        }
        else
        {
            qeLogError("Failed to connect to remote host, unsupported address family!");
            return RESULT_AFNOSUPPORT;
        }

        if (ret != 0)
        {
            Result result = QE_SOCKET_NATIVE_TO_RESULT(errno);
            // Non-blocking: the caller selects for writing to learn the outcome.
            if (result == RESULT_INPROGRESS || result == RESULT_WOULDBLOCK)
                return RESULT_OK;
            return result;
        }
        return RESULT_OK;
    }

    // Port 0 lets the kernel choose a free port, which GetName then reports. An empty address of
    // the right family binds to all local interfaces. SetReuseAddress has to come before this call
    // to affect it.
    Result Bind(Socket socket, const Address& address, uint16_t port)
    {
        int ret;
        if (IsIPv4Socket(socket))
        {
            QE_ASSERT(address.m_family == DOMAIN_IPV4);
            struct sockaddr_in sa;
            ToSockAddr4(address, port, &sa);
            ret = bind(socket, (const struct sockaddr*)&sa, sizeof(sa));
        }
        else if (IsIPv6Socket(socket))
        {
            QE_ASSERT(address.m_family == DOMAIN_IPV6);
            struct sockaddr_in6 sa;
            ToSockAddr6(address, port, &sa);
            ret = bind(socket, (const struct sockaddr*)&sa, sizeof(sa));
        }
        else
        {
            qeLogError("Failed to bind socket, unsupported address family!");
            return RESULT_AFNOSUPPORT;
        }

        if (ret != 0)
            return QE_SOCKET_NATIVE_TO_RESULT(errno);
        return RESULT_OK;
    }

    // Belongs between Bind and Accept. backlog bounds the connections waiting to be accepted, and
    // the kernel may lower it to its own limit.
    Result Listen(Socket socket, int32_t backlog)
    {
        if (listen(socket, backlog) != 0)
            return QE_SOCKET_NATIVE_TO_RESULT(errno);
        return RESULT_OK;
    }

    // The output handle is invalid until a connection is really taken, and address is written only
    // on success. With a non-blocking listener and nobody waiting the result is RESULT_WOULDBLOCK.
    // On Linux the new socket does not inherit non-blocking mode, so callers that need it call
    // SetBlocking on it.
    Result Accept(Socket socket, Address* address, Socket* accept_socket)
    {
        *accept_socket = INVALID_SOCKET_HANDLE;
        int fd;
        if (IsIPv4Socket(socket))
        {
            struct sockaddr_in sa;
            // Tells the kernel how much room sa has; the call overwrites it with the size of the
            // peer's address.
            socklen_t length = sizeof(sa);
            memset(&sa, 0, sizeof(sa));
            // Setting close-on-exec within the call leaves no moment in which a process started by
            // another thread could inherit the descriptor.
            fd = accept4(socket, (struct sockaddr*)&sa, &length, SOCK_CLOEXEC);
            if (fd >= 0)
                FromSockAddr4(sa, address, 0);
        }
        else if (IsIPv6Socket(socket))
        {
            struct sockaddr_in6 sa;
            socklen_t length = sizeof(sa);
            memset(&sa, 0, sizeof(sa));
            fd = accept4(socket, (struct sockaddr*)&sa, &length, SOCK_CLOEXEC);
            if (fd >= 0)
                FromSockAddr6(sa, address, 0);
        }
        else
        {
            qeLogError("Failed to accept connections, unsupported address family!");
            return RESULT_AFNOSUPPORT;
        }

        if (fd < 0)
            return QE_SOCKET_NATIVE_TO_RESULT(errno);
        *accept_socket = fd;
        return RESULT_OK;
    }

    // ---------------------------------------------------------------- data

    // A socket time-out reads like a non-blocking socket with nothing to do.
    static Result DataResult(Result result)
    {
        return result == RESULT_TIMEDOUT ? RESULT_WOULDBLOCK : result;
    }

    // RESULT_OK may cover only part of a stream buffer. If 600 of 1000 bytes are taken, sent_bytes
    // is 600 and the caller sends the remaining 400 from offset 600.
    Result Send(Socket socket, const void* buffer, int32_t length, int32_t* sent_bytes)
    {
        *sent_bytes = 0;
        // Checked before the cast to size_t, which would turn -1 into the largest possible size.
        if (length < 0)
            return RESULT_INVAL;
        // MSG_NOSIGNAL: a closed peer gives EPIPE instead of killing the process.
        ssize_t n = send(socket, buffer, (size_t)length, MSG_NOSIGNAL);
        if (n < 0)
            return DataResult(QE_SOCKET_NATIVE_TO_RESULT(errno));
        *sent_bytes = (int32_t)n;
        return RESULT_OK;
    }

    // On a stream, RESULT_OK with 0 bytes for a non-zero length means that the peer has closed its
    // side. Having nothing to read yet is RESULT_WOULDBLOCK instead, so the two must be told apart
    // by the result.
    Result Receive(Socket socket, void* buffer, int32_t length, int32_t* received_bytes)
    {
        *received_bytes = 0;
        if (length < 0)
            return RESULT_INVAL;
        ssize_t n = recv(socket, buffer, (size_t)length, 0);
        if (n < 0)
            return DataResult(QE_SOCKET_NATIVE_TO_RESULT(errno));
        *received_bytes = (int32_t)n;
        return RESULT_OK;
    }

    // Picks the native address by the socket's family, as Connect does, but names the receiver per
    // call. A datagram goes out whole or not at all; one too large for the protocol gives
    // RESULT_MSGSIZE.
    Result SendTo(Socket socket, const void* buffer, int32_t length, int32_t* sent_bytes, const Address& to_addr, uint16_t to_port)
    {
        *sent_bytes = 0;
        if (length < 0)
            return RESULT_INVAL;
        ssize_t n;
        if (IsIPv4Socket(socket))
        {
            QE_ASSERT(to_addr.m_family == DOMAIN_IPV4);
            struct sockaddr_in sa;
            ToSockAddr4(to_addr, to_port, &sa);
            n = sendto(socket, buffer, (size_t)length, MSG_NOSIGNAL, (const struct sockaddr*)&sa, sizeof(sa));
        }
        else if (IsIPv6Socket(socket))
        {
            QE_ASSERT(to_addr.m_family == DOMAIN_IPV6);
            struct sockaddr_in6 sa;
            ToSockAddr6(to_addr, to_port, &sa);
            n = sendto(socket, buffer, (size_t)length, MSG_NOSIGNAL, (const struct sockaddr*)&sa, sizeof(sa));
        }
        else
        {
            qeLogError("Failed to send to remote host, unsupported address family!");
            return RESULT_AFNOSUPPORT;
        }

        if (n < 0)
            return DataResult(QE_SOCKET_NATIVE_TO_RESULT(errno));
        *sent_bytes = (int32_t)n;
        return RESULT_OK;
    }

    // Takes one datagram per call on a datagram socket; whatever exceeds length is discarded by
    // the kernel and not reported here. The sender's address and port are written only on success,
    // and from_port may be null.
    Result ReceiveFrom(Socket socket, void* buffer, int32_t length, int32_t* received_bytes, Address* from_addr, uint16_t* from_port)
    {
        *received_bytes = 0;
        if (length < 0)
            return RESULT_INVAL;
        ssize_t n;
        if (IsIPv4Socket(socket))
        {
            struct sockaddr_in sa;
            socklen_t sa_length = sizeof(sa);
            // A stream socket may leave the sender unfilled; the zeroes then give an empty address
            // and port 0 instead of stack bytes.
            memset(&sa, 0, sizeof(sa));
            n = recvfrom(socket, buffer, (size_t)length, 0, (struct sockaddr*)&sa, &sa_length);
            if (n >= 0)
                FromSockAddr4(sa, from_addr, from_port);
        }
        else if (IsIPv6Socket(socket))
        {
            struct sockaddr_in6 sa;
            socklen_t sa_length = sizeof(sa);
            memset(&sa, 0, sizeof(sa));
            n = recvfrom(socket, buffer, (size_t)length, 0, (struct sockaddr*)&sa, &sa_length);
            // On an IPv6 socket that also serves IPv4, such senders appear in mapped form,
            // ::ffff:a.b.c.d, with DOMAIN_IPV6.
            if (n >= 0)
                FromSockAddr6(sa, from_addr, from_port);
        }
        else
        {
            qeLogError("Failed to receive from remote host, unsupported address family!");
            return RESULT_AFNOSUPPORT;
        }

        if (n < 0)
            return DataResult(QE_SOCKET_NATIVE_TO_RESULT(errno));
        *received_bytes = (int32_t)n;
        return RESULT_OK;
    }

    // Reports the local end, not the peer. After a Bind to port 0 this is how the chosen port is
    // learned. Outputs are untouched on failure, and port may be null.
    Result GetName(Socket socket, Address* address, uint16_t* port)
    {
        int ret;
        if (IsIPv4Socket(socket))
        {
            struct sockaddr_in sa;
            socklen_t length = sizeof(sa);
            memset(&sa, 0, sizeof(sa));
            ret = getsockname(socket, (struct sockaddr*)&sa, &length);
            if (ret == 0)
                FromSockAddr4(sa, address, port);
        }
        else if (IsIPv6Socket(socket))
        {
            struct sockaddr_in6 sa;
            socklen_t length = sizeof(sa);
            memset(&sa, 0, sizeof(sa));
            ret = getsockname(socket, (struct sockaddr*)&sa, &length);
            if (ret == 0)
                FromSockAddr6(sa, address, port);
        }
        else
        {
            qeLogError("Failed to retrieve socket information, unsupported address family!");
            return RESULT_AFNOSUPPORT;
        }

        if (ret != 0)
            return QE_SOCKET_NATIVE_TO_RESULT(errno);
        return RESULT_OK;
    }

    // ---------------------------------------------------------------- options

    static Result SetOption(Socket socket, int level, int name, const void* value, socklen_t length)
    {
        if (setsockopt(socket, level, name, value, length) != 0)
            return QE_SOCKET_NATIVE_TO_RESULT(errno);
        return RESULT_OK;
    }

    static Result SetFlagOption(Socket socket, int level, int name, bool on)
    {
        // These options are read by the kernel as an int; passing the one-byte bool would give the
        // wrong size.
        int value = on ? 1 : 0;
        return SetOption(socket, level, name, &value, sizeof(value));
    }

    Result SetBlocking(Socket socket, bool blocking)
    {
        // The present flags are read first so that changing O_NONBLOCK keeps the other status
        // flags as they were.
        int flags = fcntl(socket, F_GETFL, 0);
        if (flags < 0)
            return QE_SOCKET_NATIVE_TO_RESULT(errno);
        flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
        if (fcntl(socket, F_SETFL, flags) != 0)
            return QE_SOCKET_NATIVE_TO_RESULT(errno);
        return RESULT_OK;
    }

    // Turning it on sends small writes at once instead of gathering them. The option exists at the
    // TCP level, so other sockets get an error result.
    Result SetNoDelay(Socket socket, bool no_delay)
    {
        return SetFlagOption(socket, IPPROTO_TCP, TCP_NODELAY, no_delay);
    }

    // Lets Bind take a port whose old connections still linger in TIME_WAIT, as after a server
    // restart.
    Result SetReuseAddress(Socket socket, bool reuse)
    {
        return SetFlagOption(socket, SOL_SOCKET, SO_REUSEADDR, reuse);
    }

    // Without this flag, SendTo to a broadcast address fails with RESULT_ACCES.
    Result SetBroadcast(Socket socket, bool broadcast)
    {
        return SetFlagOption(socket, SOL_SOCKET, SO_BROADCAST, broadcast);
    }

    // Microseconds to whole milliseconds, rounded down: 2500 gives 2, while 400 is raised to 1.
    uint64_t TimeoutToMillis(uint64_t timeout)
    {
        uint64_t ms = timeout / 1000;
        // For socket time-outs 0 means waiting without limit, so a tiny request rounded down to 0
        // would block forever. A requested 0 keeps that meaning.
        if (timeout != 0 && ms == 0)
        {
            qeLogWarning("Socket timeout requested less than 1ms. Timeout set to 1ms.");
            ms = 1;
        }
        return ms;
    }

    static Result SetTimeout(Socket socket, int name, uint64_t timeout)
    {
        uint64_t ms = TimeoutToMillis(timeout);
        struct timeval tv;
        // The split keeps tv_usec below one million, as the kernel requires: 2500000 microseconds
        // are 2500 ms, giving 2 seconds and 500000 microseconds.
        tv.tv_sec = (time_t)(ms / 1000);
        tv.tv_usec = (suseconds_t)((ms % 1000) * 1000);
        return SetOption(socket, SOL_SOCKET, name, &tv, sizeof(tv));
    }

    Result SetSendTimeout(Socket socket, uint64_t timeout)
    {
        return SetTimeout(socket, SO_SNDTIMEO, timeout);
    }

    // Once the limit passes with no data, Receive and ReceiveFrom answer RESULT_WOULDBLOCK, as a
    // non-blocking socket would.
    Result SetReceiveTimeout(Socket socket, uint64_t timeout)
    {
        return SetTimeout(socket, SO_RCVTIMEO, timeout);
    }

    // IPv6 multicast options name interfaces by index: the interface that
    // carries the given IPv6 address, 0 (the kernel's choice) for an empty one.
    static Result InterfaceIndexOf(const Address& address, unsigned int* index)
    {
        *index = 0;
        if (IsAddressEmpty(address))
            return RESULT_OK;
        struct ifaddrs* list = 0;
        if (getifaddrs(&list) != 0)
            return QE_SOCKET_NATIVE_TO_RESULT(errno);
        // Stands unless a matching entry is found, so an address that no local interface carries
        // is an error and not the kernel's choice.
        Result result = RESULT_ADDRNOTAVAIL;
        for (struct ifaddrs* entry = list; entry; entry = entry->ifa_next)
        {
            // The list has one entry per address, so an interface can appear several times, and
            // ifa_addr is null for one without an address.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || !entry->ifa_name)
                continue;
            const struct sockaddr_in6* in6 = (const struct sockaddr_in6*)entry->ifa_addr;
            if (memcmp(&in6->sin6_addr, address.m_address, sizeof(in6->sin6_addr)) == 0)
            {
                *index = if_nametoindex(entry->ifa_name);
                // errno is read before freeifaddrs runs, as that call may change it.
                result = *index != 0 ? RESULT_OK : QE_SOCKET_NATIVE_TO_RESULT(errno);
                break;
            }
        }
        // Reached by the break as well as by a full walk; returning from inside the loop would
        // leak the list.
        freeifaddrs(list);
        return result;
    }

    // Joins the group first, then sets how far the socket's own multicast packets travel. The ttl
    // belongs to the socket, not to this group, so the latest call decides it for all groups. If
    // the join fails the ttl is left alone; if only the ttl fails, the error is returned with the
    // group already joined.
    Result AddMembership(Socket socket, const Address& multi_addr, const Address& interface_addr, uint8_t ttl)
    {
        if (IsIPv4Socket(socket))
        {
            QE_ASSERT(multi_addr.m_family == DOMAIN_IPV4 && interface_addr.m_family == DOMAIN_IPV4);
            struct ip_mreq group;
            memset(&group, 0, sizeof(group));
            group.imr_multiaddr.s_addr = multi_addr.m_address[3];
            // An empty address is INADDR_ANY here, which leaves the choice of interface to the
            // kernel.
            group.imr_interface.s_addr = interface_addr.m_address[3];
            Result result = SetOption(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group));
            if (result != RESULT_OK)
                return result;
            unsigned char native_ttl = ttl;
            return SetOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, &native_ttl, sizeof(native_ttl));
        }
        else if (IsIPv6Socket(socket))
        {
            QE_ASSERT(multi_addr.m_family == DOMAIN_IPV6 && interface_addr.m_family == DOMAIN_IPV6);
            struct ipv6_mreq group;
            memset(&group, 0, sizeof(group));
            memcpy(&group.ipv6mr_multiaddr, multi_addr.m_address, sizeof(group.ipv6mr_multiaddr));
            unsigned int index = 0;
            // The IPv6 request takes an interface number where IPv4 takes an address, so the
            // address is looked up before joining.
            Result result = InterfaceIndexOf(interface_addr, &index);
            if (result != RESULT_OK)
                return result;
            group.ipv6mr_interface = index;
            result = SetOption(socket, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &group, sizeof(group));
            if (result != RESULT_OK)
                return result;
            // Widened because the IPv6 option takes an int, where the IPv4 branch passes a single
            // byte.
            int hops = ttl;
            return SetOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
        }
        qeLogError("Failed to add interface membership, unsupported address family!");
        return RESULT_AFNOSUPPORT;
    }

    // Chooses the interface that outgoing multicast leaves by; groups joined through AddMembership
    // are not changed. An empty address hands the choice back to the kernel in both families.
    Result SetMulticastIf(Socket socket, const Address& address)
    {
        if (IsIPv4Socket(socket))
        {
            QE_ASSERT(address.m_family == DOMAIN_IPV4);
            struct in_addr in;
            in.s_addr = address.m_address[3];
            return SetOption(socket, IPPROTO_IP, IP_MULTICAST_IF, &in, sizeof(in));
        }
        else if (IsIPv6Socket(socket))
        {
            QE_ASSERT(address.m_family == DOMAIN_IPV6);
            unsigned int index = 0;
            Result result = InterfaceIndexOf(address, &index);
            if (result != RESULT_OK)
                return result;
            int native_index = (int)index;
            return SetOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &native_index, sizeof(native_index));
        }
        qeLogError("Failed to enable multicast interface, unsupported address family!");
        return RESULT_AFNOSUPPORT;
    }

    // ---------------------------------------------------------------- selector

    // One row per selector kind: the poller kind behind it.
    struct SelectorKindEntry
    {
        SelectorKind               m_Kind;
        qeFileDescriptor::PollEvent m_Event;
    };

    // Set, Clear and IsSet all translate through this table, so they agree on the event for a
    // kind. A new selector kind needs a row, or the lookup asserts.
    static const SelectorKindEntry SELECTOR_KINDS[] = {
        {SELECTOR_KIND_READ,   qeFileDescriptor::EVENT_READ},
        {SELECTOR_KIND_WRITE,  qeFileDescriptor::EVENT_WRITE},
        {SELECTOR_KIND_EXCEPT, qeFileDescriptor::EVENT_ERROR},
    };

    static qeFileDescriptor::PollEvent SelectorKindToEvent(SelectorKind kind)
    {
        for (const SelectorKindEntry& entry : SELECTOR_KINDS)
        {
            if (entry.m_Kind == kind)
                return entry.m_Event;
        }
        QE_ASSERT(false);
        return qeFileDescriptor::EVENT_READ;
    }

    // Call before the first SelectorSet, so that no earlier entries take part in the next Select.
    void SelectorZero(Selector* selector)
    {
        qeFileDescriptor::PollerReset(&selector->m_Poller);
    }

    void SelectorSet(Selector* selector, SelectorKind kind, Socket socket)
    {
        qeFileDescriptor::PollerSetEvent(&selector->m_Poller, SelectorKindToEvent(kind), socket);
    }

    void SelectorClear(Selector* selector, SelectorKind kind, Socket socket)
    {
        qeFileDescriptor::PollerClearEvent(&selector->m_Poller, SelectorKindToEvent(kind), socket);
    }

    bool SelectorIsSet(const Selector* selector, SelectorKind kind, Socket socket)
    {
        return qeFileDescriptor::PollerHasEvent(&selector->m_Poller, SelectorKindToEvent(kind), socket);
    }

    Result Select(Selector* selector, int32_t timeout)
    {
        // Microseconds become milliseconds, rounded down: 2500 waits 2 ms, while 1 to 999 only
        // poll. Negative values poll too and do not mean waiting forever. Unlike TimeoutToMillis,
        // nothing is raised to 1.
        int32_t timeout_ms = timeout > 0 ? timeout / 1000 : 0;
        int32_t ready = qeFileDescriptor::Wait(&selector->m_Poller, timeout_ms);
        if (ready < 0)
            return NativeToResult("qeSocket::Select", 274, errno);
        // Below 1 ms nothing was waited for, so an empty answer is no news.
        if (timeout_ms >= 1 && ready == 0)
            return RESULT_WOULDBLOCK;
        // After a plain poll this is also the answer when no socket is ready: a timeout of 500
        // with nothing ready gives RESULT_OK, one of 5000 gives RESULT_WOULDBLOCK. Callers should
        // not take it as proof of readiness.
        return RESULT_OK;
    }
}
