// The connection pool: fixed slots guarded by one mutex, versioned handles,
// keep-alive reuse by a key over address, port and security.
//
// Invariants: a slot in STATE_INUSE belongs to one caller (or is reserved by
// a dial in progress); a socket is owned by exactly one of the slot or the
// code that is connecting it. Shutdown shuts a slot's socket down and marks
// the slot (FLAG_SHUT_DOWN) but leaves the socket in it, so the descriptor is
// closed exactly once, when its user lets go of the handle, and its number
// cannot be handed to a new socket while a thread may still be blocked on it.
// A shut-down slot reads as having no socket and is never reused.
#include <qesdk/ylib/connection_pool.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/time.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

namespace qeConnectionPool
{
    // A dial takes a slot from free to in use, Return makes it connected, and a later dial can put
    // it in use again. CloseSlot and FreeSlot make it free.
    enum State
    {
        STATE_FREE      = 0,
        STATE_CONNECTED = 1,   // open and idle
        STATE_INUSE     = 2,
    };

    enum ConnectionFlags
    {
        // Set by Shutdown and dropped when the slot is cleared. Reopen leaves it alone, so a
        // connection that was shut down does not come back to life.
        CONNECTION_FLAG_SHUT_DOWN = 1,   // shut down while in use
    };

    enum PoolFlags
    {
        // While this is unset, dials and StartTLS are refused. Shutdown clears it and Reopen sets
        // it.
        POOL_FLAG_ALLOW_NEW = 1,
    };

    struct Connection
    {
        Connection() { Clear(); }

        // Forgets the contents without closing anything, so the sockets must have been closed or
        // be held elsewhere. The version drops to 0, which no handle carries, so old handles fail
        // the check in GetConnection.
        void Clear()
        {
            qeSocket::InitAddress(&m_Address);
            m_Key = 0;
            m_Expires = 0;
            m_SSLSocket = 0;
            m_Socket = qeSocket::INVALID_SOCKET_HANDLE;
            m_State = STATE_FREE;
            m_Port = 0;
            m_Version = 0;
            m_ReuseCount = 0;
            m_Flags = 0;
        }

        qeSocket::Address   m_Address;
        // From ConnectionKey; an idle slot can serve a dial that arrives at the same key.
        uint64_t            m_Key;
        // Monotonic time in microseconds, set when the connection is made. Neither Return nor a
        // reuse extends it.
        uint64_t            m_Expires;
        qeSSLSocket::Socket m_SSLSocket;
        qeSocket::Socket    m_Socket;
        uint32_t            m_State;
        uint16_t            m_Port;
        // Must equal the upper half of a handle for that handle to be accepted.
        uint16_t            m_Version;
        uint16_t            m_ReuseCount;
        uint16_t            m_Flags;
    };

    struct ConnectionPool
    {
        // In seconds, as DoDial multiplies it by 1000000. With 0, an idle connection has expired
        // by the next dial.
        uint32_t            m_MaxKeepAlive;
        // Sized once in New. The index of a slot is part of its handles, so slots must not move.
        qeArray<Connection> m_Connections;
        uint16_t            m_NextVersion;
        // Guards the slots, the flags and the version counter. It is released during lookups,
        // connects and handshakes, so what was read before one of these has to be checked again
        // after it.
        qeMutex::Mutex      m_Mutex;
        uint16_t            m_Flags;
    };

    static const struct
    {
        Result      m_Result;
        const char* m_Text;
    } RESULT_TEXTS[] = {
        {RESULT_OK,               "RESULT_OK"},
        {RESULT_OUT_OF_RESOURCES, "RESULT_OUT_OF_RESOURCES"},
        {RESULT_SOCKET_ERROR,     "RESULT_SOCKET_ERROR"},
        {RESULT_HANDSHAKE_FAILED, "RESULT_HANDSHAKE_FAILED"},
        {RESULT_SHUT_DOWN,        "RESULT_SHUT_DOWN"},
    };

    const char* ResultToString(Result result)
    {
        // Searches by value, so the order of the table does not matter.
        for (size_t i = 0; i < sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0]); ++i)
        {
            if (RESULT_TEXTS[i].m_Result == result)
                return RESULT_TEXTS[i].m_Text;
        }
        return "RESULT_UNDEFINED";
    }

    // ------------------------------------------------------------- helpers

    static HConnection NewHandle(HPool pool, uint32_t index)
    {
        // The caller holds the mutex. The version fills the upper 16 bits and the index the lower:
        // version 3 in slot 5 gives 0x00030005. After 65535 the counter wraps to 0, which is
        // skipped, so no handle is 0 or matches a cleared slot.
        uint16_t version = pool->m_NextVersion;
        if (version == 0)
            version = 1;
        pool->m_NextVersion = (uint16_t)(version + 1);
        pool->m_Connections[index].m_Version = version;
        return ((uint32_t)version << 16) | index;
    }

    static Connection* GetConnection(HPool pool, HConnection handle)
    {
        // The caller holds the mutex. The version check catches a handle whose slot has since been
        // cleared or given to another user.
        uint32_t i = handle & 0xFFFF;
        uint16_t v = (uint16_t)(handle >> 16);
        QE_ASSERT(i < pool->m_Connections.Size());
        Connection* ret = &pool->m_Connections[i];
        QE_ASSERT(ret->m_Version == v);
        return ret;
    }

    // A secure connection was verified for one host name: it serves only
    // that name, even where another name leads to the same address.
    static uint64_t ConnectionKey(const qeSocket::Address& address, uint16_t port, bool secure, const char* host)
    {
        // The raw bytes of the address structure go into the hash, so two dials share a key when
        // all of those bytes agree, not just the ones that are shown as an address.
        qeHashState64 state;
        qeHashInit64(&state, false);
        qeHashUpdateBuffer64(&state, &address, sizeof(qeSocket::Address));
        qeHashUpdateBuffer64(&state, &port, sizeof(port));
        uint8_t s = secure ? 1 : 0;
        qeHashUpdateBuffer64(&state, &s, sizeof(s));
        // Plain connections leave the name out, so two names for one address can share them.
        if (secure)
            qeHashUpdateBuffer64(&state, host, (uint32_t)strlen(host) + 1);
        return qeHashFinal64(&state);
    }

    // Closes what the slot holds and frees it (caller holds the mutex).
    static void CloseSlot(Connection* c)
    {
        // The secure socket works on top of the plain one, so it goes first, while the descriptor
        // is still open.
        if (c->m_SSLSocket)
            qeSSLSocket::Delete(c->m_SSLSocket);
        if (c->m_Socket != qeSocket::INVALID_SOCKET_HANDLE)
        {
            qeSocket::Shutdown(c->m_Socket, qeSocket::SHUTDOWNTYPE_READWRITE);
            qeSocket::Close(c->m_Socket);
        }
        c->Clear();
    }

    static void FreeSlot(HPool pool, uint32_t index)
    {
        // Gives up a reservation after a failed dial. Nothing is closed here, so the socket must
        // be gone already; a shut-down mark set in the meantime goes too.
        QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
        pool->m_Connections[index].Clear();
    }

    // Closes a socket that the connecting code owns, and takes it out of the
    // slot when the slot still holds it.
    static void CloseConnectingSocket(HPool pool, uint32_t index, qeSocket::Socket socket)
    {
        {
            // The slot lets go of the socket under the mutex before the close. Otherwise a
            // Shutdown on another thread could act on a descriptor number that the system has
            // already given to something else.
            QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
            Connection* c = &pool->m_Connections[index];
            if (c->m_Socket == socket)
                c->m_Socket = qeSocket::INVALID_SOCKET_HANDLE;
        }
        qeSocket::Close(socket);
    }

    // Dial relies on the time-out turning into RESULT_WOULDBLOCK: it is the one handshake failure
    // after which it goes on to IPv6.
    static qeSocket::Result HandshakeSocketResult(qeSSLSocket::Result r)
    {
        if (r == qeSSLSocket::RESULT_HANDSHAKE_TIMEOUT)
            return qeSocket::RESULT_WOULDBLOCK;
        if (r == qeSSLSocket::RESULT_VERIFY_FAILED)
            return qeSocket::RESULT_CONNREFUSED;
        return qeSocket::RESULT_UNKNOWN;
    }

    // ------------------------------------------------------------ lifetime

    Result New(const Params* params, HPool* out_pool)
    {
        uint32_t max = params->m_MaxConnections;
        // A handle has 16 bits for the index.
        QE_ASSERT(max <= 0xFFFF);
        ConnectionPool* pool = new ConnectionPool;
        pool->m_MaxKeepAlive = params->m_MaxKeepAlive;
        pool->m_Connections.SetCapacity(max);
        pool->m_Connections.SetSize(max);
        // Constructed in place, which leaves each slot free and with an invalid socket.
        for (uint32_t i = 0; i < max; ++i)
            new (&pool->m_Connections[i]) Connection();
        pool->m_NextVersion = 0;
        pool->m_Mutex = qeMutex::Create();
        pool->m_Flags = POOL_FLAG_ALLOW_NEW;
        *out_pool = pool;
        return RESULT_OK;
    }

    // Closes the idle connections and counts those in use, whose sockets stay open. Users must
    // have called Return or Close before, since their handles mean nothing once the pool is gone.
    void Delete(HPool pool)
    {
        if (!pool)
            return;
        uint32_t in_use = 0;
        {
            QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
            for (uint32_t i = 0; i < pool->m_Connections.Size(); ++i)
            {
                Connection* c = &pool->m_Connections[i];
                if (c->m_State == STATE_CONNECTED)
                    CloseSlot(c);
                else if (c->m_State == STATE_INUSE)
                    ++in_use;
            }
        }
        if (in_use > 0)
            qeLogWarning("Leaking %d connections from connection pool", (int)in_use);
        // The inner block has released the lock by now; a mutex must not be held when it is
        // destroyed.
        qeMutex::Destroy(pool->m_Mutex);
        delete pool;
    }

    // -------------------------------------------------------------- dialling

    static bool Cancelled(const int32_t* cancel_flag)
    {
        // Another thread may set the flag during a wait. A relaxed read is enough because no other
        // data is passed along with it. A null flag means that the wait cannot be cancelled.
        return cancel_flag && __atomic_load_n(cancel_flag, __ATOMIC_RELAXED) != 0;
    }

    // Connects without blocking for longer than a short slice at a time, so a
    // cancel is noticed during a connect that would otherwise wait for the
    // system's own limit (minutes against an address that drops packets).
    static Result Connect(HPool pool, uint32_t index, const qeSocket::Address& address, uint16_t port,
                          int32_t timeout, const int32_t* cancel_flag, qeSocket::Socket* out_socket, qeSocket::Result* sock_res)
    {
        const int32_t SLICE = 50000;   // microseconds between looks at the cancel flag
        qeSocket::Socket socket = qeSocket::INVALID_SOCKET_HANDLE;
        qeSocket::Result r = qeSocket::New(address.m_family, qeSocket::TYPE_STREAM, qeSocket::PROTOCOL_TCP, &socket);
        if (r != qeSocket::RESULT_OK)
        {
            *sock_res = r;
            return RESULT_SOCKET_ERROR;
        }
        {
            QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
            Connection* c = &pool->m_Connections[index];
            // A socket stored in the slot can be reached by Shutdown during the connect. If the
            // slot was shut down after it was reserved but before this point, Shutdown had no
            // socket to act on, so the new one is closed here.
            if (c->m_State != STATE_INUSE || (c->m_Flags & CONNECTION_FLAG_SHUT_DOWN))
            {
                *sock_res = qeSocket::RESULT_CONNABORTED;
                qeSocket::Close(socket);
                return RESULT_SHUT_DOWN;
            }
            c->m_Socket = socket;
        }

        // Non-blocking for the connect alone, so that the waiting happens in Select below.
        // Blocking mode comes back once the connection stands.
        r = qeSocket::SetBlocking(socket, false);
        if (r == qeSocket::RESULT_OK)
            r = qeSocket::Connect(socket, address, port);
        if (r != qeSocket::RESULT_OK)
        {
            *sock_res = r;
            CloseConnectingSocket(pool, index, socket);
            return RESULT_SOCKET_ERROR;
        }
        // A timeout of 0 or less sets no deadline; the loop then runs until the connect is decided
        // or the cancel flag is set.
        uint64_t deadline = timeout > 0 ? qeTime::GetMonotonicMicros() + (uint64_t)timeout : 0;
        for (;;)
        {
            // Waits for a slice or the time left, whichever is shorter. A timeout of 120000 gives
            // waits of about 50000, 50000 and 20000. With nothing left, Select is skipped and the
            // expiry test below ends the loop.
            int32_t wait = SLICE;
            if (deadline)
            {
                uint64_t now = qeTime::GetMonotonicMicros();
                int64_t left = now >= deadline ? 0 : (int64_t)(deadline - now);
                if (left < wait)
                    wait = (int32_t)left;
            }
            // Built anew for each wait, since select changes the sets it is given.
            qeSocket::Selector selector;
            qeSocket::SelectorZero(&selector);
            qeSocket::SelectorSet(&selector, qeSocket::SELECTOR_KIND_WRITE, socket);
            r = wait > 0 ? qeSocket::Select(&selector, wait) : qeSocket::RESULT_WOULDBLOCK;
            // A slice that ran out and a wait broken by a signal both lead to another round; other
            // results end the loop.
            if (r != qeSocket::RESULT_WOULDBLOCK && r != qeSocket::RESULT_INTR)
                break;
            bool expired = deadline && qeTime::GetMonotonicMicros() >= deadline;
            if (expired || Cancelled(cancel_flag))
            {
                *sock_res = qeSocket::RESULT_WOULDBLOCK;
                CloseConnectingSocket(pool, index, socket);
                return RESULT_SOCKET_ERROR;
            }
        }
        // Writable also means "failed": ask the socket how the connect ended,
        // so a refused address is reported here (and the other family tried)
        // rather than at the first send.
        int error = 0;
        socklen_t length = sizeof(error);
        if (r != qeSocket::RESULT_OK)
            error = -1;
        else if (getsockopt(qeSocket::GetFD(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        // An error of -1 means that Select itself failed; r then holds the reason already and
        // passes through unchanged.
        if (error == 0)
            r = qeSocket::SetBlocking(socket, true);
        else if (error > 0)
            r = qeSocket::NativeToResult(__FILE__, __LINE__, error);
        if (r != qeSocket::RESULT_OK)
        {
            *sock_res = r;
            CloseConnectingSocket(pool, index, socket);
            return RESULT_SOCKET_ERROR;
        }
        *out_socket = socket;
        return RESULT_OK;
    }

    // One dial over the chosen address families: look up the host, take a matching idle connection
    // or reserve a free slot, connect, do the handshake and publish the handle. The mutex is held
    // for the short steps in between, not while the network is waited for.
    static Result DoDial(HPool pool, const char* host, uint16_t port, bool secure, int32_t timeout, int32_t* cancel_flag,
                         HConnection* connection, qeSocket::Result* sock_res, bool ipv4, bool ipv6)
    {
        {
            // An early test that spares the lookup; it is repeated below, once the lock is held
            // again.
            QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
            if (!(pool->m_Flags & POOL_FLAG_ALLOW_NEW))
                return RESULT_SHUT_DOWN;
        }

        uint64_t lookup_start = qeTime::GetMonotonicMicros();
        qeSocket::Address address;
        qeSocket::InitAddress(&address);
        qeSocket::Result lookup = qeSocket::ResolveHostWithTimeout(host, &address, timeout > 0 ? (uint64_t)timeout : 0, cancel_flag, ipv4, ipv6);
        if (timeout > 0)
        {
            int64_t spent = (int64_t)(qeTime::GetMonotonicMicros() - lookup_start);
            // Equality counts as expired, so at least 1 remains after the subtraction. A 0 would
            // mean no deadline to Connect.
            if (spent >= timeout)
                return RESULT_SOCKET_ERROR;
            timeout -= (int32_t)spent;
        }
        uint64_t key = ConnectionKey(address, port, secure, host);
        if (lookup != qeSocket::RESULT_OK)
        {
            *sock_res = qeSocket::RESULT_HOST_NOT_FOUND;
            return RESULT_SOCKET_ERROR;
        }

        uint32_t index = 0xFFFFFFFF;
        {
            QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
            uint64_t now = qeTime::GetMonotonicMicros();
            uint32_t n = pool->m_Connections.Size();
            for (uint32_t i = 0; i < n; ++i)
            {
                Connection* c = &pool->m_Connections[i];
                // Expired connections are closed here, when someone dials, and not by a timer.
                // Doing this first keeps them from being reused and frees their slots for this
                // dial.
                if (c->m_State == STATE_CONNECTED && c->m_Expires <= now)
                    CloseSlot(c);
            }
            // The lookup ran without the lock, so a Shutdown may have come in since the first
            // test.
            if (!(pool->m_Flags & POOL_FLAG_ALLOW_NEW))
            {
                *sock_res = qeSocket::RESULT_CONNABORTED;
                return RESULT_SHUT_DOWN;
            }
            for (uint32_t i = 0; i < n; ++i)
            {
                Connection* c = &pool->m_Connections[i];
                if (c->m_State != STATE_CONNECTED || c->m_Key != key)
                    continue;
                bool family = address.m_family == qeSocket::DOMAIN_IPV4 ? qeSocket::IsIPv4Socket(c->m_Socket)
                                                                         : qeSocket::IsIPv6Socket(c->m_Socket);
                if (!family)
                    continue;
                c->m_ReuseCount++;
                // The secure socket stays in the slot, so a reused secure connection needs no new
                // handshake. The new version below makes the previous user's handle invalid.
                c->m_State = STATE_INUSE;
                *connection = NewHandle(pool, i);
                return RESULT_OK;
            }
            for (uint32_t i = 0; i < n; ++i)
            {
                if (pool->m_Connections[i].m_State == STATE_FREE)
                {
                    index = i;
                    // The slot has no handle yet and its version is 0. Being in use keeps other
                    // dials away and lets Shutdown mark it, which Connect and the last step of
                    // this function check.
                    pool->m_Connections[i].m_State = STATE_INUSE;   // reserved while connecting
                    break;
                }
            }
            // Idle connections under other keys keep their slots until they expire, so this can
            // happen even when few are in use.
            if (index == 0xFFFFFFFF)
                return RESULT_OUT_OF_RESOURCES;
        }

        uint64_t connect_start = qeTime::GetMonotonicMicros();
        qeSocket::Socket socket = qeSocket::INVALID_SOCKET_HANDLE;
        Result result = Connect(pool, index, address, port, timeout, cancel_flag, &socket, sock_res);
        if (result != RESULT_OK)
        {
            // Connect closes its socket on each of its failure paths, so just the reservation is
            // left to undo.
            FreeSlot(pool, index);
            return result;
        }
        if (timeout > 0)
        {
            int64_t spent = (int64_t)(qeTime::GetMonotonicMicros() - connect_start);
            if (spent > timeout)
            {
                CloseConnectingSocket(pool, index, socket);
                FreeSlot(pool, index);
                return RESULT_SOCKET_ERROR;
            }
            timeout -= (int32_t)spent;
        }

        qeSSLSocket::Socket ssl_socket = 0;
        if (secure)
        {
            // Runs without the mutex but with the socket already in the slot, so a Shutdown can
            // still reach the socket while the handshake waits.
            qeSSLSocket::Result r = qeSSLSocket::New(socket, host, timeout > 0 ? (uint64_t)timeout : 0, &ssl_socket, cancel_flag);
            if (r != qeSSLSocket::RESULT_OK)
            {
                *sock_res = HandshakeSocketResult(r);
                CloseConnectingSocket(pool, index, socket);
                FreeSlot(pool, index);
                return RESULT_HANDSHAKE_FAILED;
            }
        }

        {
            QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
            Connection* c = &pool->m_Connections[index];
            // The handle is given out if no Shutdown came in since the reservation. A Reopen in
            // between does not help: it sets the pool flag again, but the mark on the slot
            // remains.
            if ((pool->m_Flags & POOL_FLAG_ALLOW_NEW) && !(c->m_Flags & CONNECTION_FLAG_SHUT_DOWN) && c->m_Socket == socket)
            {
                *connection = NewHandle(pool, index);
                c->m_SSLSocket = ssl_socket;
                c->m_Key = key;
                c->m_ReuseCount = 0;
                c->m_State = STATE_INUSE;
                c->m_Expires = qeTime::GetMonotonicMicros() + (uint64_t)pool->m_MaxKeepAlive * 1000000;
                c->m_Address = address;
                c->m_Port = port;
                c->m_Flags = 0;
                return RESULT_OK;
            }
            *sock_res = qeSocket::RESULT_CONNABORTED;
            // Both sockets are still held in local variables, so the slot can be cleared before
            // they are closed.
            c->Clear();
            if (ssl_socket)
                qeSSLSocket::Delete(ssl_socket);
            qeSocket::Close(socket);
            return RESULT_SHUT_DOWN;
        }
    }

    // Tries IPv4 first and then IPv6, with one timeout for both. If the caller allows 3000000
    // microseconds and IPv4 uses up 1000000, IPv6 gets the remaining 2000000.
    Result Dial(HPool pool, const char* host, uint16_t port, bool secure, int32_t timeout, int32_t* cancel_flag,
                HConnection* connection, qeSocket::Result* sock_res)
    {
        uint64_t start = qeTime::GetMonotonicMicros();
        Result r = DoDial(pool, host, port, secure, timeout, cancel_flag, connection, sock_res, true, false);
        // Another address family would not change these outcomes.
        if (r == RESULT_OK || r == RESULT_OUT_OF_RESOURCES || r == RESULT_SHUT_DOWN)
            return r;
        // A handshake that failed for a reason other than time is final; after a time-out the
        // other family still gets its turn.
        if (r == RESULT_HANDSHAKE_FAILED && *sock_res != qeSocket::RESULT_WOULDBLOCK)
            return r;
        if (Cancelled(cancel_flag))
            return RESULT_SOCKET_ERROR;
        if (timeout > 0)
        {
            int64_t spent = (int64_t)(qeTime::GetMonotonicMicros() - start);
            if (spent >= timeout)
                return RESULT_SOCKET_ERROR;
            timeout -= (int32_t)spent;
        }
        return DoDial(pool, host, port, secure, timeout, cancel_flag, connection, sock_res, false, true);
    }

    // ----------------------------------------------------- in-use connections

    void Return(HPool pool, HConnection connection)
    {
        // Offers the connection for reuse. The caller must drop the handle, since the next dial
        // may give the slot to someone else under a new version.
        QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
        Connection* c = GetConnection(pool, connection);
        QE_ASSERT(c->m_State == STATE_INUSE);
        // A connection broken by a shutdown has nothing left to keep.
        if (c->m_Socket == qeSocket::INVALID_SOCKET_HANDLE || (c->m_Flags & CONNECTION_FLAG_SHUT_DOWN))
        {
            CloseSlot(c);
            return;
        }
        // The sockets, the key and the expiry stay as they are, ready for the next matching dial.
        c->m_State = STATE_CONNECTED;
    }

    // Ends the connection instead of keeping it, for instance when a reply was not read to its end
    // and the next user would receive the rest. The handle is invalid afterwards.
    void Close(HPool pool, HConnection connection)
    {
        QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
        Connection* c = GetConnection(pool, connection);
        QE_ASSERT(c->m_State == STATE_INUSE);
        CloseSlot(c);
    }

    // The pool still owns the socket, so the caller must not close it. After a Shutdown the caller
    // gets an invalid handle, although the slot keeps the real socket until Return or Close.
    qeSocket::Socket GetSocket(HPool pool, HConnection connection)
    {
        QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
        Connection* c = GetConnection(pool, connection);
        QE_ASSERT(c->m_State == STATE_INUSE);
        if (c->m_Flags & CONNECTION_FLAG_SHUT_DOWN)
            return qeSocket::INVALID_SOCKET_HANDLE;
        return c->m_Socket;
    }

    // 0 for a connection dialled without security, until StartTLS succeeds on it.
    qeSSLSocket::Socket GetSSLSocket(HPool pool, HConnection connection)
    {
        QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
        Connection* c = GetConnection(pool, connection);
        QE_ASSERT(c->m_State == STATE_INUSE);
        return c->m_SSLSocket;
    }

    // 0 for a fresh connection and 1 after its first reuse. This lets a caller tell whether a
    // failed send may come from a server that dropped an idle connection.
    uint32_t GetReuseCount(HPool pool, HConnection connection)
    {
        QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
        Connection* c = GetConnection(pool, connection);
        QE_ASSERT(c->m_State == STATE_INUSE);
        return c->m_ReuseCount;
    }

    // Adds security to a plain connection that the caller already holds. On failure the handle
    // stays with the caller, who still has to let go of it.
    Result StartTLS(HPool pool, HConnection connection, const char* host, int32_t timeout, qeSocket::Result* sock_res)
    {
        qeSocket::Socket socket;
        {
            QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
            Connection* c = GetConnection(pool, connection);
            QE_ASSERT(c->m_State == STATE_INUSE);
            if (!(pool->m_Flags & POOL_FLAG_ALLOW_NEW) || (c->m_Flags & CONNECTION_FLAG_SHUT_DOWN) ||
                c->m_Socket == qeSocket::INVALID_SOCKET_HANDLE)
            {
                *sock_res = qeSocket::RESULT_CONNABORTED;
                return RESULT_SHUT_DOWN;
            }
            socket = c->m_Socket;
        }

        qeSSLSocket::Socket ssl_socket = 0;
        qeSSLSocket::Result r = qeSSLSocket::New(socket, host, timeout > 0 ? (uint64_t)timeout : 0, &ssl_socket);

        // Held to the end of the function. The handshake ran without the lock, so the flags are
        // read again before the secure socket is stored.
        QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
        Connection* c = GetConnection(pool, connection);
        bool still_owned = c->m_Socket == socket;   // the slot keeps its socket until Return or Close
        QE_ASSERT(still_owned);
        Result result;
        if (r != qeSSLSocket::RESULT_OK)
        {
            *sock_res = HandshakeSocketResult(r);
            result = RESULT_HANDSHAKE_FAILED;
        }
        else if ((pool->m_Flags & POOL_FLAG_ALLOW_NEW) && !(c->m_Flags & CONNECTION_FLAG_SHUT_DOWN) && still_owned)
        {
            c->m_SSLSocket = ssl_socket;
            return RESULT_OK;
        }
        else
        {
            *sock_res = qeSocket::RESULT_CONNABORTED;
            // The handshake worked but a Shutdown came first. The secure socket was not stored in
            // the slot, so it is deleted here, while the plain one waits for Return or Close.
            qeSSLSocket::Delete(ssl_socket);
            result = RESULT_SHUT_DOWN;
        }
        return result;
    }

    // ---------------------------------------------------------- shutting down

    uint32_t Shutdown(HPool pool, qeSocket::ShutdownType how)
    {
        // The result counts the slots in use, including those marked by an earlier call and those
        // reserved by a dial, so a caller can repeat the call until it returns 0.
        QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
        uint32_t in_use = 0;
        for (uint32_t i = 0; i < pool->m_Connections.Size(); ++i)
        {
            Connection* c = &pool->m_Connections[i];
            // Idle connections stay open here. They cannot be picked up while dials are refused,
            // and Reopen or Delete closes them.
            if (c->m_State != STATE_INUSE)
                continue;
            ++in_use;
            if (c->m_Flags & CONNECTION_FLAG_SHUT_DOWN)
                continue;
            // Blocked sends and receives on it return at once; the socket is
            // closed when its user lets go of the handle (Return or Close).
            if (c->m_Socket != qeSocket::INVALID_SOCKET_HANDLE)
                qeSocket::Shutdown(c->m_Socket, how);
            // Set even when a dial has no socket yet, so that Connect finds the mark and gives up.
            c->m_Flags |= CONNECTION_FLAG_SHUT_DOWN;
        }
        pool->m_Flags &= (uint16_t)~POOL_FLAG_ALLOW_NEW;
        return in_use;
    }

    // Allows dials again after a Shutdown. Idle connections from before are closed, so the next
    // dials connect afresh; slots that were marked while in use keep the mark and are closed when
    // their users return them.
    void Reopen(HPool pool)
    {
        QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
        for (uint32_t i = 0; i < pool->m_Connections.Size(); ++i)
        {
            Connection* c = &pool->m_Connections[i];
            if (c->m_State == STATE_CONNECTED)
                CloseSlot(c);
        }
        pool->m_Flags |= POOL_FLAG_ALLOW_NEW;
    }

    void GetStats(HPool pool, Stats* stats)
    {
        memset(stats, 0, sizeof(*stats));
        QE_MUTEX_SCOPED_LOCK(pool->m_Mutex);
        for (uint32_t i = 0; i < pool->m_Connections.Size(); ++i)
        {
            const Connection* c = &pool->m_Connections[i];
            switch (c->m_State)
            {
            case STATE_FREE:      stats->m_Free++; break;
            case STATE_CONNECTED: stats->m_Connected++; break;
            // Includes slots reserved by a dial. Such a slot counts as valid too once Connect has
            // stored its socket, unless Shutdown has marked it.
            case STATE_INUSE:
                stats->m_InUse++;
                if (c->m_Socket != qeSocket::INVALID_SOCKET_HANDLE && !(c->m_Flags & CONNECTION_FLAG_SHUT_DOWN))
                    stats->m_InUseAndValid++;
                break;
            default: QE_ASSERT(false); break;
            }
        }
    }
}
