#pragma once
// A scripted loopback HTTP server for the client tests: it listens on
// 127.0.0.1, and each accepted connection runs the next handler of its script
// (the last one repeats) on a thread of its own. Handlers read requests with
// ReadRequest and answer with raw bytes, so every framing, early close and
// connection reset can be reproduced exactly.
#include <qesdk/ylib/http_cache.h>
#include <qesdk/ylib/time.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qeHttpTest
{
    class ScriptedServer
    {
    public:
        typedef std::function<void(ScriptedServer& server, int fd)> Handler;

        explicit ScriptedServer(std::vector<Handler> script) : m_Script(std::move(script))
        {
            m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in address;
            memset(&address, 0, sizeof(address));
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(m_Listen, (sockaddr*)&address, sizeof(address)) != 0 || listen(m_Listen, 16) != 0)
                return;
            socklen_t length = sizeof(address);
            getsockname(m_Listen, (sockaddr*)&address, &length);
            m_Port = ntohs(address.sin_port);
            m_Thread = std::thread([this] { AcceptLoop(); });
        }

        ~ScriptedServer()
        {
            m_Stop = true;
            if (m_Thread.joinable())
                m_Thread.join();
            for (std::thread& t : m_Connections)
                t.join();
            close(m_Listen);
        }

        uint16_t Port() const { return m_Port; }
        int      Accepted() const { return m_Accepted; }

        std::vector<std::string> Requests()
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            return m_Requests;
        }

        // One request: the header block and, by its Content-Length or chunked
        // framing, the body. Empty when the connection ended first.
        std::string ReadRequest(int fd)
        {
            std::string request;
            char c[4096];
            size_t header_end = std::string::npos;
            while ((header_end = request.find("\r\n\r\n")) == std::string::npos)
            {
                ssize_t n = Receive(fd, c, sizeof(c));
                if (n <= 0)
                    return Record(request);
                request.append(c, (size_t)n);
            }
            std::string headers = request.substr(0, header_end);
            size_t body_start = header_end + 4;
            size_t length_at = headers.find("Content-Length: ");
            bool chunked = headers.find("Transfer-Encoding: chunked") != std::string::npos;
            for (;;)
            {
                if (chunked && request.find("\r\n0\r\n\r\n", body_start - 2) != std::string::npos)
                    break;
                if (!chunked && (length_at == std::string::npos ||
                                 request.size() - body_start >= (size_t)atol(headers.c_str() + length_at + 16)))
                    break;
                ssize_t n = Receive(fd, c, sizeof(c));
                if (n <= 0)
                    break;
                request.append(c, (size_t)n);
            }
            return Record(request);
        }

        static void Send(int fd, const std::string& bytes)
        {
            size_t sent = 0;
            while (sent < bytes.size())
            {
                ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent += (size_t)n;
            }
        }

        // Makes the coming close a connection reset.
        static void ResetOnClose(int fd)
        {
            linger l = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }

        // Waits (bounded) until the client closes its end.
        void WaitForClose(int fd)
        {
            char c[256];
            while (Receive(fd, c, sizeof(c)) > 0)
            {
            }
        }

        // One recv that gives up (0) when the server is being destroyed or
        // after 5 seconds.
        ssize_t Receive(int fd, char* buffer, size_t size)
        {
            for (int i = 0; i < 100 && !m_Stop; ++i)
            {
                pollfd p = {fd, POLLIN, 0};
                int ready = poll(&p, 1, 50);
                if (ready > 0)
                    return recv(fd, buffer, size, 0);
                if (ready < 0)
                    return -1;
            }
            return 0;
        }

    private:
        std::string Record(const std::string& request)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (!request.empty())
                m_Requests.push_back(request);
            return request;
        }

        void AcceptLoop()
        {
            while (!m_Stop)
            {
                pollfd p = {m_Listen, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                int fd = accept4(m_Listen, 0, 0, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                // No handler waits longer than this for the client.
                timeval tv = {5, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
                int index = m_Accepted++;
                Handler handler = m_Script.empty() ? Handler() : m_Script[std::min((size_t)index, m_Script.size() - 1)];
                m_Connections.emplace_back([this, fd, handler] {
                    if (handler)
                        handler(*this, fd);
                    close(fd);
                });
            }
        }

        std::vector<Handler>     m_Script;
        int                      m_Listen = -1;
        uint16_t                 m_Port = 0;
        std::atomic<bool>        m_Stop{false};
        std::atomic<int>         m_Accepted{0};
        std::thread              m_Thread;
        std::vector<std::thread> m_Connections;
        std::mutex               m_Mutex;
        std::vector<std::string> m_Requests;
    };

    // A handler that answers each request on the connection with `response`
    // (keep-alive) until the client closes it.
    inline ScriptedServer::Handler Answer(const std::string& response)
    {
        return [response](ScriptedServer& server, int fd) {
            while (!server.ReadRequest(fd).empty())
                ScriptedServer::Send(fd, response);
        };
    }

    // A handler that answers one request with `response` and closes.
    inline ScriptedServer::Handler AnswerOnce(const std::string& response)
    {
        return [response](ScriptedServer& server, int fd) {
            if (!server.ReadRequest(fd).empty())
                ScriptedServer::Send(fd, response);
        };
    }

    // A cache in the folder path (made when missing); null when it cannot be opened.
    inline qeHttpCache::Cache* OpenCacheIn(const std::string& path)
    {
        qeHttpCache::NewParams params;
        qeHttpCache::InitCacheParams(&params);
        params.m_Path = path.c_str();
        qeHttpCache::Cache* cache = nullptr;
        return qeHttpCache::Open(&params, &cache) == qeHttpCache::RESULT_OK ? cache : nullptr;
    }
}
