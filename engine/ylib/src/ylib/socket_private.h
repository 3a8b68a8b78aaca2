#pragma once
// Internal seams of the socket layer, shared by its source files and tests.
#include <qesdk/ylib/socket.h>
#include <stdint.h>

struct addrinfo;
struct ifaddrs;

namespace qeSocket
{
    // The system entry points behind host-name lookup and the interface
    // list. Tests replace them (resolvers that block or answer from a table,
    // an interface list and a clock of their own); they are swapped only while
    // no lookup thread runs and no GetIfAddresses call is in flight.
    struct PlatformFunctions
    {
        int      (*m_GetAddrInfo)(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res);
        void     (*m_FreeAddrInfo)(struct addrinfo* res);
        int      (*m_GetIfAddrs)(struct ifaddrs** list);
        void     (*m_FreeIfAddrs)(struct ifaddrs* list);
        uint64_t (*m_GetMonotonicMicros)();
    };

    const PlatformFunctions* GetPlatformFunctions();                 // the functions in use
    void     SetPlatformFunctions(const PlatformFunctions* functions); // copies them (null: the system's) and drops the interface cache
    void     DropIfAddrCache();                                      // frees the cached interface list; the next query refreshes

    int32_t  GetRunningLookupCount();                                // "GetHostByName" threads that have not ended yet
    uint64_t TimeoutToMillis(uint64_t timeout);                      // socket time-out in us to whole ms; non-zero below 1 ms warns and gives 1
    bool     IsReservedInvalidName(const char* name);                // the name is "invalid" or ends in ".invalid" (any case, optional final dot)
}

// Maps errno with this source position for the unknown-code log line.
#define QE_SOCKET_NATIVE_TO_RESULT(error) qeSocket::NativeToResult(__FILE__, __LINE__, (error))
