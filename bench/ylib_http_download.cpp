// Collecting a 64 MiB response body: the HTTP client fetching it from a
// loopback server into a growing array (as the "http" module and the
// settings loader collect bodies), next to a plain socket reading the same
// response into memory it already holds, and to appending the same pieces to
// a std::vector. Counter: MiB per second.
#include <benchmark/benchmark.h>

#include "../engine/ylib/src/test/test_http_client_helpers.h"

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/http_client.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/socket.h>

#include "../engine/ylib/src/ylib/uri.h"

#include <string>
#include <vector>

namespace
{
    const uint32_t BODY_SIZE = 64u << 20;

    const std::string& Response()
    {
        static const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BODY_SIZE) + "\r\n\r\n" +
                                            std::string(BODY_SIZE, 'x');
        return response;
    }

    void OnContent(qeHttpClient::Response*, void* user_data, int32_t, const void* data, uint32_t size, int32_t, int32_t, int32_t,
                   int32_t, const char*)
    {
        qeArray<uint8_t>* body = (qeArray<uint8_t>*)user_data;
        if (!data)
        {
            body->SetSize(0);
            return;
        }
        if (body->GrowFor(size, 4096, 0xFFFFFFFFu))
            body->PushArray((const uint8_t*)data, size);
    }

    void Report(benchmark::State& state)
    {
        state.counters["MiB_per_second"] = benchmark::Counter((double)(BODY_SIZE >> 20) * state.iterations(), benchmark::Counter::kIsRate);
    }

    // A fresh array every time: its growth is what is measured.
    void BM_HttpClientCollects64MiB(benchmark::State& state)
    {
        qeLog::SetMinimumSeverity(qeLog::SEVERITY_FATAL);
        qeSocket::Initialize();
        qeHttpTest::ScriptedServer server({qeHttpTest::Answer(Response())});
        qeURI::Parts uri;
        qeURI::Parse(("http://127.0.0.1:" + std::to_string(server.Port()) + "/").c_str(), &uri);
        for (auto _ : state)
        {
            qeArray<uint8_t> body;
            qeHttpClient::NewParams params;
            qeHttpClient::InitNewParams(&params);
            params.m_Userdata = &body;
            params.m_HttpContent = OnContent;
            qeHttpClient::HClient client = qeHttpClient::New(&params, &uri);
            if (qeHttpClient::Get(client, "/body") != qeHttpClient::RESULT_OK || body.Size() != BODY_SIZE)
                state.SkipWithError("download failed");
            qeHttpClient::Delete(client);
        }
        Report(state);
    }
    BENCHMARK(BM_HttpClientCollects64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

    // The strongest plain alternative: one socket, one request, every byte
    // received straight into memory sized for the whole response.
    void BM_SocketReceivesIntoMemory64MiB(benchmark::State& state)
    {
        qeHttpTest::ScriptedServer server({qeHttpTest::Answer(Response())});
        std::vector<char> memory(Response().size());
        for (auto _ : state)
        {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address;
            memset(&address, 0, sizeof(address));
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(server.Port());
            const char request[] = "GET /body HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            size_t got = 0;
            if (connect(fd, (sockaddr*)&address, sizeof(address)) == 0 && send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) > 0)
            {
                while (got < memory.size())
                {
                    ssize_t n = recv(fd, memory.data() + got, memory.size() - got, 0);
                    if (n <= 0)
                        break;
                    got += (size_t)n;
                }
            }
            close(fd);
            if (got != memory.size())
                state.SkipWithError("receive failed");
        }
        Report(state);
    }
    BENCHMARK(BM_SocketReceivesIntoMemory64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

    // Writing the same bytes to memory in the client's 64 KiB pieces.
    void BM_VectorAppends64MiB(benchmark::State& state)
    {
        const std::string& piece_source = Response();
        const size_t PIECE = 65536;
        for (auto _ : state)
        {
            std::vector<char> body;
            for (size_t offset = 0; offset < BODY_SIZE; offset += PIECE)
                body.insert(body.end(), piece_source.data() + offset, piece_source.data() + offset + PIECE);
            benchmark::DoNotOptimize(body.data());
        }
        Report(state);
    }
    BENCHMARK(BM_VectorAppends64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
}
