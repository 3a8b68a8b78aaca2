#pragma once
// Sockets and host-name lookup: a thin layer over BSD sockets with one result
// enumeration instead of errno values, an address record that holds IPv4 and
// IPv6 alike, blocking or non-blocking TCP and UDP, readiness polling through
// a selector, host-name resolution (also on a helper thread with a time-out
// and a cancel flag), and a cached list of the machine's interfaces.
//
// Sockets are not locked: each socket is used by one thread at a time.
// Ports are host-order 16-bit values passed beside the addresses.
// Sends never raise SIGPIPE; a closed peer gives RESULT_PIPE or CONNRESET.
#include <stdint.h>
#include <qesdk/ylib/socket_poller.h>

namespace qeSocket
{
    // The platform descriptor; INVALID_SOCKET_HANDLE (-1) is no socket.
    typedef int32_t Socket;
    const Socket INVALID_SOCKET_HANDLE = -1;

    // The values are fixed: they reach log lines and scripts. The enumerations
    // are 32-bit so any value a caller passes is well defined (and handled).
    enum Result : int32_t
    {
        RESULT_OK             = 0,
        RESULT_ACCES          = -1,
        RESULT_AFNOSUPPORT    = -2,
        RESULT_WOULDBLOCK     = -3,     // also send and receive time-outs
        RESULT_BADF           = -4,
        RESULT_CONNRESET      = -5,
        RESULT_DESTADDRREQ    = -6,
        RESULT_FAULT          = -7,
        RESULT_HOSTUNREACH    = -8,
        RESULT_INTR           = -9,
        RESULT_INVAL          = -10,
        RESULT_ISCONN         = -11,
        RESULT_MFILE          = -12,
        RESULT_MSGSIZE        = -13,
        RESULT_NETDOWN        = -14,
        RESULT_NETUNREACH     = -15,
        RESULT_NOBUFS         = -17,
        RESULT_NOTCONN        = -20,
        RESULT_NOTSOCK        = -22,
        RESULT_OPNOTSUPP      = -23,
        RESULT_PIPE           = -24,
        RESULT_PROTONOSUPPORT = -25,
        RESULT_PROTOTYPE      = -26,
        RESULT_TIMEDOUT       = -27,    // also an abandoned or cancelled threaded lookup
        RESULT_ADDRNOTAVAIL   = -28,
        RESULT_CONNREFUSED    = -29,
        RESULT_ADDRINUSE      = -30,
        RESULT_CONNABORTED    = -31,
        RESULT_INPROGRESS     = -32,
        RESULT_HOST_NOT_FOUND = -100,
        RESULT_TRY_AGAIN      = -101,   // never produced: resolver failures are HOST_NOT_FOUND
        RESULT_NO_RECOVERY    = -102,   // never produced
        RESULT_NO_DATA        = -103,   // never produced
        RESULT_UNKNOWN        = -1000,
    };

    enum Domain : int32_t
    {
        DOMAIN_MISSING = 0,
        DOMAIN_IPV4    = 1,
        DOMAIN_IPV6    = 2,
        DOMAIN_UNKNOWN = 3,   // created as family 255
    };

    enum Type : int32_t
    {
        TYPE_STREAM = 0,
        TYPE_DGRAM  = 1,
    };

    enum Protocol : int32_t
    {
        PROTOCOL_TCP = 0,
        PROTOCOL_UDP = 1,
    };

    enum ShutdownType : int32_t
    {
        SHUTDOWNTYPE_READ      = 0,
        SHUTDOWNTYPE_WRITE     = 1,
        SHUTDOWNTYPE_READWRITE = 2,
    };

    // IfAddr::m_Flags bits.
    enum Flags
    {
        FLAGS_UP      = 1,   // with FLAGS_RUNNING: the interface is operational
        FLAGS_RUNNING = 2,
        FLAGS_INET    = 4,   // m_Address is filled in
        FLAGS_LINK    = 8,   // m_MacAddress is filled in
    };

    enum SelectorKind : int32_t
    {
        SELECTOR_KIND_READ   = 0,
        SELECTOR_KIND_WRITE  = 1,
        SELECTOR_KIND_EXCEPT = 2,
    };

    // 16 address bytes as four words in network byte order. IPv6 fills all
    // of them; IPv4 lives in the last word and the first three stay 0.
    struct Address
    {
        Domain   m_family;
        uint32_t m_address[4];
    };

    // One IPv4 address of a network interface.
    struct IfAddr
    {
        char     m_Name[128];       // interface name, always terminated
        uint32_t m_Flags;           // Flags bits
        Address  m_Address;
        uint8_t  m_MacAddress[6];   // hardware address when FLAGS_LINK is set
    };

    // Sockets to wait on and the kinds asked for; read back with SelectorIsSet.
    struct Selector
    {
        qeFileDescriptor::Poller m_Poller;
    };

    // Addresses
    void            InitAddress(Address* address);              // family DOMAIN_MISSING, all bytes 0
    uint32_t*       IPv4(Address* address);                     // the IPv4 word (network order); asserts "address->m_family == DOMAIN_IPV4"
    const uint32_t* IPv4(const Address* address);               // the IPv4 word (network order); asserts the family
    uint32_t*       IPv6(Address* address);                     // the 16 IPv6 bytes as words; asserts "address->m_family == DOMAIN_IPV6"
    const uint32_t* IPv6(const Address* address);               // the 16 IPv6 bytes as words; asserts the family
    char*           AddressToIPString(const Address& address);  // new text "127.0.0.1" / "::1" (caller frees with free()); null for other families
    uint32_t        AddressDifference(const Address& a, const Address& b); // number of differing bits among the 16 bytes
    bool            IsAddressEmpty(const Address& address);     // all 16 bytes are 0

    // Start-up and shutdown (once per process)
    Result   Initialize();                                     // creates the socket context (interface cache); OK when it exists already
    Result   Finalize();                                       // frees the socket context

    // Creating and connecting
    Result   New(Domain domain, Type type, Protocol protocol, Socket* socket); // a new socket (close-on-exec)
    Result   Close(Socket socket);                             // closes it; -1 gives BADF
    Result   Shutdown(Socket socket, ShutdownType how);        // WRITE, READWRITE, or READ for any other value
    Result   Connect(Socket socket, const Address& address, uint16_t port);   // a connection still in progress counts as OK
    Result   Bind(Socket socket, const Address& address, uint16_t port);      // binds (port 0: the kernel chooses)
    Result   Listen(Socket socket, int32_t backlog);           // listens
    Result   Accept(Socket socket, Address* address, Socket* accept_socket);  // one connection and the peer's address (not its port)

    // Data (the out count is 0 unless the call succeeds; a negative length gives INVAL)
    Result   Send(Socket socket, const void* buffer, int32_t length, int32_t* sent_bytes);          // one send; time-outs read as WOULDBLOCK
    Result   Receive(Socket socket, void* buffer, int32_t length, int32_t* received_bytes);         // one receive; 0 bytes and OK: the peer closed
    Result   SendTo(Socket socket, const void* buffer, int32_t length, int32_t* sent_bytes, const Address& to_addr, uint16_t to_port); // one datagram
    Result   ReceiveFrom(Socket socket, void* buffer, int32_t length, int32_t* received_bytes, Address* from_addr, uint16_t* from_port); // one datagram and its sender

    // Options
    Result   SetBlocking(Socket socket, bool blocking);        // false: non-blocking mode
    Result   SetNoDelay(Socket socket, bool no_delay);         // TCP no-delay
    Result   SetReuseAddress(Socket socket, bool reuse);       // address reuse
    Result   SetBroadcast(Socket socket, bool broadcast);      // broadcast sends
    Result   SetSendTimeout(Socket socket, uint64_t timeout);  // microseconds, applied in whole ms (non-zero below 1 ms: 1 ms, warned); 0: none
    Result   SetReceiveTimeout(Socket socket, uint64_t timeout); // as SetSendTimeout
    Result   AddMembership(Socket socket, const Address& multi_addr, const Address& interface_addr, uint8_t ttl); // joins a multicast group, sets the time-to-live / hop limit
    Result   SetMulticastIf(Socket socket, const Address& address); // interface of outgoing multicast, named by one of its addresses (IPv6: empty is the kernel's choice)

    // Socket information
    Result   GetName(Socket socket, Address* address, uint16_t* port); // the socket's own address and port
    bool     IsIPv4Socket(Socket socket);                      // the family is IPv4 (logs when it cannot be read)
    bool     IsIPv6Socket(Socket socket);                      // the family is IPv6 (logs when it cannot be read)
    int      GetFD(Socket socket);                             // the descriptor for other socket code (the socket itself)

    // Host names
    Result   GetHostname(char* hostname, int32_t hostname_length);         // the machine's name, always terminated; FAULT when it does not fit
    Result   GetLocalAddress(Address* address);                // an address of this host (falls back to "localhost"); OK
    Result   GetHostByName(const char* name, Address* address, bool ipv4, bool ipv6); // first allowed answer; HOST_NOT_FOUND when none
    Result   ResolveHostWithTimeout(const char* name, Address* address, uint64_t timeout, int32_t* cancel_flag, bool ipv4, bool ipv6); // on a "GetHostByName" thread; time-out in microseconds (0: none); TIMEDOUT when abandoned or cancelled

    // Interfaces
    void     GetIfAddresses(IfAddr* addresses, uint32_t addresses_count, uint32_t* count); // IPv4 addresses of non-loopback interfaces, from a cache refreshed at most once a second

    // Waiting
    void     SelectorZero(Selector* selector);                 // removes every socket
    void     SelectorSet(Selector* selector, SelectorKind kind, Socket socket);   // asks for a kind (other kinds assert "false")
    void     SelectorClear(Selector* selector, SelectorKind kind, Socket socket); // stops asking for a kind
    bool     SelectorIsSet(const Selector* selector, SelectorKind kind, Socket socket); // the last Select reported the kind
    Result   Select(Selector* selector, int32_t timeout);      // waits timeout us, cut to whole ms (negative: 0); WOULDBLOCK when a wait of 1 ms or more found nothing

    // Results and platform errors
    const char* ResultToString(Result result);                 // "OK", "WOULDBLOCK", ...; "RESULT_UNDEFINED" (logged) outside the table
    Result   NativeToResult(const char* filename, int line, int native_error); // errno to result; others log and give UNKNOWN
    int      GetLastNativeError();                             // the calling thread's errno
    int      GetNativeInterruptedError();                      // EINTR, to compare with GetLastNativeError
}
