// The log server: development tools connect over TCP and follow the log.
// Each client is greeted with a one-line status and then receives the text
// of every line the "log" thread handles, without framing.
//
// The server streams everything the engine logs, so by default it listens on
// the loopback address only; a tool on another machine needs the
// "QE_LOG_ADDRESS" environment variable to name the address to listen on.
#include "ylib/log_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/log.h>

namespace qeLog
{
    static const char     PORT_VARIABLE[]    = "QE_LOG_PORT";
    static const char     ADDRESS_VARIABLE[] = "QE_LOG_ADDRESS";
    static const char     DEFAULT_ADDRESS[]  = "127.0.0.1";
    static const int32_t  LISTEN_BACKLOG     = 32;
    static const uint32_t ERROR_TEXT_SIZE    = 1024;
    static const uint32_t MAX_PORT           = 65534;   // 65535 and above: the system picks

    // A client that takes no bytes for this long is dropped, so one tool
    // that stopped reading cannot stall the "log" thread (and with it every
    // listener, and the join in Shutdown) for good.
    static const uint64_t CLIENT_SEND_TIMEOUT = 1000000;   // microseconds

    static const char REPLY_ACCEPTED[] = "0 OK\n";
    static const char REPLY_REFUSED[]  = "1 Too many log connections opened\n";

    // Set-up failures go to standard error: the log may not be running yet.
    static void ReportSocketError(const char* format, qeSocket::Result result)
    {
        char text[ERROR_TEXT_SIZE];
        snprintf(text, sizeof(text), format, (int)result, qeSocket::ResultToString(result));
        fprintf(stderr, "ERROR:YLIB: %s\n", text);
    }

    // "QE_LOG_PORT" as a base-10 number; anything but 1-65534 means port 0,
    // a port the system picks. A value that is not "0" and not usable is
    // reported, since the tool waiting on that port would never connect.
    static uint16_t ReadPortSetting()
    {
        const char* text = getenv(PORT_VARIABLE);
        if (!text || !*text)
            return 0;
        uint32_t value = 0;
        bool number = true;
        for (const char* c = text; *c; ++c)
        {
            if (*c < '0' || *c > '9')
            {
                number = false;
                break;
            }
            value = value * 10 + (uint32_t)(*c - '0');
            if (value > MAX_PORT)
            {
                number = false;
                break;
            }
        }
        if (number && value >= 1)
            return (uint16_t)value;
        if (!(number && value == 0))
            fprintf(stderr, "WARNING:YLIB: %s '%.32s' is not a port from 1 to %u; the system picks the log server's port\n",
                    PORT_VARIABLE, text, MAX_PORT);
        return 0;
    }

    static bool SendAll(qeSocket::Socket socket, const char* data, uint32_t length)
    {
        while (length > 0)
        {
            int32_t sent = 0;
            qeSocket::Result result = qeSocket::Send(socket, data, (int32_t)length, &sent);
            if (result == qeSocket::RESULT_TRY_AGAIN || result == qeSocket::RESULT_INTR)
                continue;
            // A time-out (WOULDBLOCK) or a closed peer ends the client.
            if (result != qeSocket::RESULT_OK || sent <= 0)
                return false;
            data += sent;
            length -= (uint32_t)sent;
        }
        return true;
    }

    static void CloseClient(qeSocket::Socket socket)
    {
        qeSocket::Shutdown(socket, qeSocket::SHUTDOWNTYPE_READWRITE);
        qeSocket::Close(socket);
    }

    // Creates, binds and listens; closes the socket on any failure.
    static qeSocket::Socket OpenListeningSocket(const qeSocket::Address& address, uint16_t port)
    {
        qeSocket::Socket socket = qeSocket::INVALID_SOCKET_HANDLE;
        qeSocket::Result result = qeSocket::New(address.m_family, qeSocket::TYPE_STREAM, qeSocket::PROTOCOL_TCP, &socket);
        if (result != qeSocket::RESULT_OK)
        {
            ReportSocketError("Unable to create log socket (%d): %s", result);
            return qeSocket::INVALID_SOCKET_HANDLE;
        }
        // Lets a restarted engine take its fixed port back at once.
        qeSocket::SetReuseAddress(socket, true);

        result = qeSocket::Bind(socket, address, port);
        if (result != qeSocket::RESULT_OK)
        {
            ReportSocketError("Unable to bind to log socket (%d): %s", result);
            qeSocket::Close(socket);
            return qeSocket::INVALID_SOCKET_HANDLE;
        }
        result = qeSocket::Listen(socket, LISTEN_BACKLOG);
        if (result != qeSocket::RESULT_OK)
        {
            ReportSocketError("Unable to listen on log socket (%d): %s", result);
            qeSocket::Close(socket);
            return qeSocket::INVALID_SOCKET_HANDLE;
        }
        return socket;
    }

    qeSocket::Socket OpenLogServerSocket()
    {
        uint16_t port = ReadPortSetting();
        const char* text = getenv(ADDRESS_VARIABLE);
        if (!text || !*text)
            text = DEFAULT_ADDRESS;
        qeSocket::Address address;
        qeSocket::Result result = qeSocket::GetHostByName(text, &address, true, true);
        if (result != qeSocket::RESULT_OK)
        {
            ReportSocketError("Unable to get listening address for log socket (%d): %s", result);
            return qeSocket::INVALID_SOCKET_HANDLE;
        }
        return OpenListeningSocket(address, port);
    }

    uint16_t GetLogServerSocketPort(qeSocket::Socket socket)
    {
        if (socket == qeSocket::INVALID_SOCKET_HANDLE)
            return 0;
        qeSocket::Address address;
        uint16_t port = 0;
        if (qeSocket::GetName(socket, &address, &port) != qeSocket::RESULT_OK)
            return 0;
        return port;
    }

    void CloseLogServerSocket(qeSocket::Socket socket)
    {
        if (socket != qeSocket::INVALID_SOCKET_HANDLE)
            qeSocket::Close(socket);
    }

    // After an accept error that leaves the listening socket unusable: a new
    // socket on the same address and port. Only the "log" thread changes the
    // server socket while the log runs; the lock orders it against Shutdown.
    static void RestartServer(LogServer* server, const LogServerLock& lock)
    {
        qeSocket::Socket old_socket;
        {
            qeSpinLock::ScopedLock scoped(lock.m_Lock);
            old_socket = server->m_ServerSocket;
            server->m_ServerSocket = qeSocket::INVALID_SOCKET_HANDLE;
        }

        qeSocket::Address address;
        uint16_t port = 0;
        qeSocket::Result result = qeSocket::GetName(old_socket, &address, &port);
        if (result != qeSocket::RESULT_OK)
        {
            ReportSocketError("Unable to retrieve socket information (%d): %s", result);
            qeSocket::Close(old_socket);
            return;
        }
        result = qeSocket::Close(old_socket);
        if (result != qeSocket::RESULT_OK)
        {
            ReportSocketError("Unable to delete old log socket (%d): %s", result);
            return;
        }

        qeSocket::Socket socket = OpenListeningSocket(address, port);
        if (socket == qeSocket::INVALID_SOCKET_HANDLE)
            return;
        bool kept = false;
        {
            qeSpinLock::ScopedLock scoped(lock.m_Lock);
            if (lock.m_Running->load() > 0)
            {
                server->m_ServerSocket = socket;
                kept = true;
            }
        }
        if (!kept)
            qeSocket::Close(socket);
    }

    void AcceptLogClient(LogServer* server, const LogServerLock& lock)
    {
        qeSocket::Socket listener;
        {
            qeSpinLock::ScopedLock scoped(lock.m_Lock);
            if (lock.m_Running->load() <= 0)
                return;
            listener = server->m_ServerSocket;
        }
        if (listener == qeSocket::INVALID_SOCKET_HANDLE)
            return;

        qeSocket::Selector selector;
        qeSocket::SelectorZero(&selector);
        qeSocket::SelectorSet(&selector, qeSocket::SELECTOR_KIND_READ, listener);
        if (qeSocket::Select(&selector, 0) != qeSocket::RESULT_OK ||
            !qeSocket::SelectorIsSet(&selector, qeSocket::SELECTOR_KIND_READ, listener))
            return;

        qeSocket::Address peer;
        qeSocket::Socket client = qeSocket::INVALID_SOCKET_HANDLE;
        qeSocket::Result result = qeSocket::Accept(listener, &peer, &client);
        if (result != qeSocket::RESULT_OK)
        {
            if (result == qeSocket::RESULT_CONNABORTED || result == qeSocket::RESULT_BADF)
                RestartServer(server, lock);
            return;
        }
        qeSocket::SetSendTimeout(client, CLIENT_SEND_TIMEOUT);

        // Only this thread adds or removes clients while the log runs, so the
        // count can be read without the lock.
        if (server->m_Clients.Size() >= MAX_LOG_CLIENTS)
        {
            qeLogError("Too many log connections opened");
            SendAll(client, REPLY_REFUSED, sizeof(REPLY_REFUSED) - 1);
            CloseClient(client);
            return;
        }

        if (!SendAll(client, REPLY_ACCEPTED, sizeof(REPLY_ACCEPTED) - 1))
        {
            CloseClient(client);
            return;
        }
        qeSocket::SetNoDelay(client, true);

        bool added = false;
        {
            qeSpinLock::ScopedLock scoped(lock.m_Lock);
            if (lock.m_Running->load() > 0)
            {
                server->m_Clients.Push(client);
                added = true;
            }
        }
        if (!added)
            CloseClient(client);
    }

    void SendToLogClients(LogServer* server, const LogServerLock& lock, const char* text, uint32_t length)
    {
        uint32_t i = 0;
        while (i < server->m_Clients.Size())
        {
            if (lock.m_Running->load() <= 0)
                return;
            qeSocket::Socket client = server->m_Clients[i];
            if (SendAll(client, text, length))
            {
                ++i;
                continue;
            }
            // The last client moves into this place and is served next.
            CloseClient(client);
            qeSpinLock::ScopedLock scoped(lock.m_Lock);
            server->m_Clients.EraseSwap(i);
        }
    }

    void CloseLogServer(LogServer* server)
    {
        for (uint32_t i = 0; i < server->m_Clients.Size(); ++i)
            CloseClient(server->m_Clients[i]);
        server->m_Clients.SetSize(0);
        if (server->m_ServerSocket != qeSocket::INVALID_SOCKET_HANDLE)
            qeSocket::Close(server->m_ServerSocket);
        server->m_ServerSocket = qeSocket::INVALID_SOCKET_HANDLE;
        server->m_Port = 0;
    }
}
