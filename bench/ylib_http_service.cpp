// HTTP service throughput: 1,000 GETs of a 1 KiB body from a loopback server
// (kept-alive connections), through the service with one worker (one
// connection), beside two plain clients over one reused connection each:
//   BM_CurlTransfers:     one curl process fetching the same 1,000 URLs; the
//                         time is the sum of curl's own per-transfer times
//                         (--write-out %{time_total}), so the process start and
//                         the reading of its configuration are left out (as
//                         is curl's own work between two transfers);
//   BM_PythonHttpClient:  a Python http.client loop over one connection,
//                         timed inside Python around the loop.
// BM_HttpService/4 (four workers, so four connections) shows what the
// service's parallelism adds; it is not the like-for-like comparison.
// Counters: requests per second, connections accepted by the server.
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

    void SetCounters(benchmark::State& state, const qeHttpTest::ScriptedServer& server)
    {
        state.counters["requests_per_second"] = benchmark::Counter((double)REQUESTS * state.iterations(), benchmark::Counter::kIsRate);
        state.counters["connections"] = server.Accepted();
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
        SetCounters(state, server);
    }
    BENCHMARK(BM_HttpService)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

    // Runs `command` and returns its standard output, or false when it
    // could not run or failed.
    bool Capture(const std::string& command, std::string* output)
    {
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return false;
        char buffer[4096];
        size_t n;
        output->clear();
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output->append(buffer, n);
        return pclose(pipe) == 0;
    }

    // One curl process with every URL in its configuration: it fetches them
    // one after another over one kept-alive connection and writes one line
    // per transfer: status, new connections, seconds.
    void BM_CurlTransfers(benchmark::State& state)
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
        fprintf(config, "write-out = \"%%{http_code} %%{num_connects} %%{time_total}\\n\"\n");
        for (int i = 0; i < REQUESTS; ++i)
            fprintf(config, "url = \"%s\"\noutput = \"/dev/null\"\n", url.c_str());
        fclose(config);
        std::string command = std::string("curl --silent --fail --config ") + config_path;
        for (auto _ : state)
        {
            std::string output;
            if (!Capture(command, &output))
            {
                state.SkipWithError("curl failed");
                break;
            }
            double seconds = 0.0;
            int transfers = 0, connects = 0;
            const char* at = output.c_str();
            int status, connected, used;
            double time;
            while (sscanf(at, "%d %d %lf\n%n", &status, &connected, &time, &used) == 3 && status == 200)
            {
                seconds += time;
                connects += connected;
                ++transfers;
                at += used;
            }
            if (transfers != REQUESTS || connects != 1)
            {
                state.SkipWithError("curl did not make every transfer over one connection");
                break;
            }
            state.SetIterationTime(seconds);
        }
        unlink(config_path);
        SetCounters(state, server);
    }
    BENCHMARK(BM_CurlTransfers)->Unit(benchmark::kMillisecond)->UseManualTime();

    // Python's http.client over one connection; the loop times itself.
    const char PYTHON_LOOP[] =
        "import http.client, sys, time\n"
        "port, count = int(sys.argv[1]), int(sys.argv[2])\n"
        "connection = http.client.HTTPConnection('127.0.0.1', port)\n"
        "start = time.perf_counter()\n"
        "for i in range(count):\n"
        "    connection.request('GET', '/data.bin')\n"
        "    response = connection.getresponse()\n"
        "    if response.status != 200 or len(response.read()) != 1024:\n"
        "        sys.exit(1)\n"
        "print(time.perf_counter() - start)\n";

    void BM_PythonHttpClient(benchmark::State& state)
    {
        qeHttpTest::ScriptedServer server({qeHttpTest::Answer(Response())});
        char script_path[] = "/tmp/qe_bench_http_client_XXXXXX";
        int fd = mkstemp(script_path);
        if (fd < 0)
        {
            state.SkipWithError("no script file");
            return;
        }
        FILE* script = fdopen(fd, "w");
        fputs(PYTHON_LOOP, script);
        fclose(script);
        std::string command = std::string("python3 ") + script_path + " " + std::to_string(server.Port()) + " " + std::to_string(REQUESTS);
        for (auto _ : state)
        {
            std::string output;
            double seconds = 0.0;
            if (!Capture(command, &output) || sscanf(output.c_str(), "%lf", &seconds) != 1)
            {
                state.SkipWithError("the Python loop failed");
                break;
            }
            state.SetIterationTime(seconds);
        }
        unlink(script_path);
        SetCounters(state, server);
    }
    BENCHMARK(BM_PythonHttpClient)->Unit(benchmark::kMillisecond)->UseManualTime();
}
