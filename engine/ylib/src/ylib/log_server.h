#pragma once
// The log server: a listening TCP socket that lets development tools follow
// the log. The log (log.cpp) owns it: Setup opens it, the "log" thread accepts
// clients and sends them every line, Shutdown closes it. Internal to ylib.
//
// The server listens on 127.0.0.1 unless the environment variable
// "QE_LOG_ADDRESS" names another address to listen on (e.g. "0.0.0.0" for
// every interface); the port comes from "QE_LOG_PORT" (1-65534, else a port
// the system picks).
#include <atomic>
#include <stdint.h>

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/spinlock.h>

namespace qeLog
{
    const uint32_t MAX_LOG_CLIENTS = 16;

    // The first fields of the log context. The log lock guards the client
    // array and the server socket; only the "log" thread accepts and sends.
    struct LogServer
    {
        qeArray<qeSocket::Socket> m_Clients;       // connected clients (capacity MAX_LOG_CLIENTS)
        qeSocket::Socket          m_ServerSocket;  // listening socket, INVALID_SOCKET_HANDLE when none
        uint16_t                  m_Port;          // bound port, 0 when none
    };

    // What the server needs of the log's own state.
    struct LogServerLock
    {
        qeSpinLock::SpinLock*       m_Lock;      // the log lock
        const std::atomic<int32_t>* m_Running;   // the log's running flag
    };

    // From Setup: opens the listening socket; INVALID_SOCKET_HANDLE (reason on stderr) on failure.
    qeSocket::Socket OpenLogServerSocket();
    // The port a listening socket is bound to, 0 when it cannot be read (or there is no socket).
    uint16_t         GetLogServerSocketPort(qeSocket::Socket socket);
    // Closes a listening socket that never reached a log context.
    void             CloseLogServerSocket(qeSocket::Socket socket);

    // From the "log" thread: accepts at most one waiting client (greets or refuses it).
    void AcceptLogClient(LogServer* server, const LogServerLock& lock);
    // From the "log" thread: sends length bytes of text to every client, dropping those that fail.
    void SendToLogClients(LogServer* server, const LogServerLock& lock, const char* text, uint32_t length);

    // From Shutdown, after the "log" thread has ended, under the log lock:
    // shuts down and closes every client, then the server socket.
    void CloseLogServer(LogServer* server);
}
