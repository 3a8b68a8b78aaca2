// HTTP service throughput: 1,000 GETs of a 1 KiB body from a loopback server
// (kept-alive connections), through the service with one and with four
// workers, next to one curl process fetching the same 1,000 URLs over one
// reused connection. Counters: requests per second.
#include <benchmark/benchmark.h>

#include "../engine/ylib/src/test/test_http_client_helpers.h"

#include <qesdk/ylib/http_client.h>
#include <qesdk/ylib/http_request.h>
#include <qesdk/ylib/http_service.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/socket.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace
{
    const int REQUESTS = 1000;

    std::string Response()
    {
        std::string body(1024, 'x');
        return "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
    }

    struct Batch
    {
        std::mutex              m_Mutex;
        std::condition_variable m_Done;
        int                     m_Left = 0;
        std::atomic<uint64_t>   m_Bytes{0};
        std::atomic<int>        m_Failed{0};
    };

    int32_t OnEvent(qeHttpRequest::HRequest, void* user_data, const qeHttpRequest::Event* event)
    {
        Batch* batch = (Batch*)user_data;
        uint32_t type = qeHttpRequest::GetEventType(event);
        if (type == qeHttpRequest::EVENT_DATA)
            batch->m_Bytes += qeHttpRequest::GetEventDataSize(event);
        else if (type == qeHttpRequest::EVENT_COMPLETED)
        {
            if (qeHttpRequest::GetEventResult(event) != qeHttpClient::RESULT_OK)
                batch->m_Failed++;
            std::lock_guard<std::mutex> lock(batch->m_Mutex);
            if (--batch->m_Left == 0)
                batch->m_Done.notify_all();
        }
        return 0;
    }

    void BM_HttpService(benchmark::State& state)
    {
        qeLog::SetMinimumSeverity(qeLog::SEVERITY_FATAL);
        qeSocket::Initialize();
        qeHttpTest::ScriptedServer server({qeHttpTest::Answer(Response())});
        std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/data.bin";
        qeHttpService::HService service = nullptr;
        qeHttpService::New((uint32_t)state.range(0), &service);
        for (auto _ : state)
        {
            Batch batch;
            batch.m_Left = REQUESTS;
            for (int i = 0; i < REQUESTS; ++i)
            {
                qeHttpRequest::HRequest request = nullptr;
                qeHttpRequest::NewRequest(&request);
                qeHttpRequest::SetURL(request, url.c_str());
                qeHttpRequest::SetCallback(request, OnEvent, &batch);
                uint32_t id;
                qeHttpRequest::Submit(service, request, &id);
            }
            std::unique_lock<std::mutex> lock(batch.m_Mutex);
            batch.m_Done.wait(lock, [&] { return batch.m_Left == 0; });
            if (batch.m_Failed || batch.m_Bytes != (uint64_t)REQUESTS * 1024)
                state.SkipWithError("requests failed");
        }
        qeHttpService::Delete(service);
        state.counters["requests_per_second"] = benchmark::Counter((double)REQUESTS * state.iterations(), benchmark::Counter::kIsRate);
        state.counters["connections"] = server.Accepted();
    }
    BENCHMARK(BM_HttpService)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

    // One curl process with every URL in its config: it fetches them one after
    // another over one kept-alive connection.
    void BM_Curl(benchmark::State& state)
    {
        qeHttpTest::ScriptedServer server({qeHttpTest::Answer(Response())});
        std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/data.bin";
        char config_path[] = "/tmp/qe_bench_curl_XXXXXX";
        int fd = mkstemp(config_path);
        if (fd < 0)
        {
            state.SkipWithError("no config file");
            return;
        }
        FILE* config = fdopen(fd, "w");
        for (int i = 0; i < REQUESTS; ++i)
            fprintf(config, "url = \"%s\"\noutput = \"/dev/null\"\n", url.c_str());
        fclose(config);
        std::string command = std::string("curl --silent --fail --config ") + config_path;
        for (auto _ : state)
        {
            if (system(command.c_str()) != 0)
                state.SkipWithError("curl failed");
        }
        unlink(config_path);
        state.counters["requests_per_second"] = benchmark::Counter((double)REQUESTS * state.iterations(), benchmark::Counter::kIsRate);
        state.counters["connections"] = server.Accepted();
    }
    BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
}
