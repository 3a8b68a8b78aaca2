#pragma once
// A fixed set of TCP connections, plain or over TLS, to host and port pairs.
// A connection given back stays open for reuse by the next dial of the same
// address, port and security until its keep-alive (counted from opening, not
// renewed by reuse) runs out. Connections are named by versioned handles, so
// a stale handle never reaches a slot's new owner. Shutdown breaks every
// connection in use and refuses new ones until Reopen.
//
// Any thread may use the pool. Look-up, connecting and handshakes run
// outside the pool's lock; the slot stays reserved meanwhile.
#include <stdint.h>
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/ssl_socket.h>

namespace qeConnectionPool
{
    struct ConnectionPool;
    typedef ConnectionPool* HPool;
    typedef uint32_t HConnection;   // version << 16 | slot index; the version is never 0

    enum Result : int32_t
    {
        RESULT_OK               = 0,
        RESULT_OUT_OF_RESOURCES = -1,   // no free slot
        RESULT_SOCKET_ERROR     = -2,   // look-up, connect or time-out failure
        RESULT_HANDSHAKE_FAILED = -3,   // TLS
        RESULT_SHUT_DOWN        = -4,
    };

    struct Params
    {
        Params() : m_MaxConnections(64), m_MaxKeepAlive(10) {}
        uint32_t m_MaxConnections;   // slots, at most 65535
        uint32_t m_MaxKeepAlive;     // seconds from opening
    };

    struct Stats
    {
        uint32_t m_Free;
        uint32_t m_Connected;        // open and idle
        uint32_t m_InUse;
        uint32_t m_InUseAndValid;    // in use and still holding a socket
    };

    // Pool lifetime
    Result   New(const Params* params, HPool* pool);                 // all slots free, new connections allowed
    void     Delete(HPool pool);                                     // closes idle connections; warns about connections still in use (null does nothing)

    // Connections
    Result   Dial(HPool pool, const char* host, uint16_t port, bool secure, int32_t timeout, int32_t* cancel_flag,
                  HConnection* connection, qeSocket::Result* sock_res);  // an in-use connection: reused or new; IPv4 first, then IPv6 (timeout in us, 0 none)
    void     Return(HPool pool, HConnection connection);             // idle again, kept until its keep-alive ends
    void     Close(HPool pool, HConnection connection);              // closes it and frees the slot
    Result   StartTLS(HPool pool, HConnection connection, const char* host, int32_t timeout, qeSocket::Result* sock_res); // secures an in-use plain connection

    // Connection information
    qeSocket::Socket   GetSocket(HPool pool, HConnection connection);    // -1 after a shutdown
    qeSSLSocket::Socket GetSSLSocket(HPool pool, HConnection connection); // null for plain connections
    uint32_t GetReuseCount(HPool pool, HConnection connection);      // times taken from the idle state

    // Shutting down
    uint32_t Shutdown(HPool pool, qeSocket::ShutdownType how);       // breaks in-use connections, refuses new ones; returns the number in use
    void     Reopen(HPool pool);                                     // closes idle connections and allows new ones
    void     GetStats(HPool pool, Stats* stats);                     // slot counts by state

    const char* ResultToString(Result result);                       // "RESULT_OK", ...; "RESULT_UNDEFINED" outside the table
}
