// Cost of one log line on the paths a running engine takes: nobody listens
// (the early return before formatting), formatted into the log file, and
// posted to the "log" thread and delivered there to a listener.
#include <benchmark/benchmark.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>
#include <qesdk/ylib/ylib.h>

#include <atomic>
#include <chrono>

namespace
{
    void WaitForLogThread()
    {
        while (qeLog::GetPendingCount() > 0)
            qeTime::Sleep(1000);
    }

    void BM_LogPrintNobodyListens(benchmark::State& state)
    {
        qeYlib::SetDebugFlag(false);
        for (auto _ : state)
            qeLog::Print(qeLog::SEVERITY_INFO, "BENCH", "frame %d took %.3f ms", 42, 16.6);
    }
    BENCHMARK(BM_LogPrintNobodyListens);

    void BM_LogPrintToFile(benchmark::State& state)
    {
        qeYlib::SetDebugFlag(false);
        qeLog::OpenLogFile("/dev/null");
        int64_t lines = 0;
        for (auto _ : state)
        {
            qeLog::Print(qeLog::SEVERITY_INFO, "BENCH", "frame %d took %.3f ms", 42, 16.6);
            // Reopening resets the 32 MiB cap, so every line is written.
            if (++lines % 100000 == 0)
            {
                state.PauseTiming();
                qeLog::OpenLogFile("/dev/null");
                state.ResumeTiming();
            }
        }
        qeLog::CloseLogFile();
        state.SetItemsProcessed(lines);
    }
    BENCHMARK(BM_LogPrintToFile);

    // The "log" thread wakes every 30 ms and then hands all queued lines to
    // the listeners. The listener below measures that delivery: the time
    // between two consecutive calls is the cost of one line on the log
    // thread (dispatch plus listener call), except across a pass's sleep,
    // which the threshold leaves out.
    const int64_t PASS_GAP_NS = 1000000;
    std::atomic<int64_t> g_DeliveryNs(0);
    std::atomic<int64_t> g_DeliveredLines(0);
    std::chrono::steady_clock::time_point g_LastDelivery;

    void TimingListener(qeLog::Severity, const char*, const char*)
    {
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - g_LastDelivery).count();
        if (gap < PASS_GAP_NS)
            g_DeliveryNs.fetch_add(gap, std::memory_order_relaxed);
        g_LastDelivery = now;
        g_DeliveredLines.fetch_add(1, std::memory_order_relaxed);
    }

    // One iteration posts a batch of lines and waits until the log thread
    // has delivered them. The time reported is the posting time on the
    // calling thread plus the delivery time on the log thread; the wait for
    // the thread's next pass is neither (it is the thread's fixed rhythm),
    // and a batch posts in well under one pass so the wait stays one pass
    // per batch: the whole run takes seconds.
    void BM_LogPrintToLogThread(benchmark::State& state)
    {
        const int64_t BATCH = 16384;
        qeYlib::SetDebugFlag(false);
        qeLog::Setup();
        WaitForLogThread();
        qeLog::RegisterListener(TimingListener);
        int64_t post_ns = 0;
        int64_t delivery_ns = 0;
        int64_t lines = 0;
        for (auto _ : state)
        {
            int64_t delivery_before = g_DeliveryNs.load();
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
            for (int64_t i = 0; i < BATCH; ++i)
                qeLog::Print(qeLog::SEVERITY_INFO, "BENCH", "frame %d took %.3f ms", 42, 16.6);
            int64_t posted = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - start).count();
            WaitForLogThread();
            int64_t delivered = g_DeliveryNs.load() - delivery_before;
            post_ns += posted;
            delivery_ns += delivered;
            lines += BATCH;
            state.SetIterationTime((double)(posted + delivered) * 1e-9);
        }
        qeLog::UnregisterListener(TimingListener);
        qeLog::Shutdown();
        if (g_DeliveredLines.load() < lines)
            state.SkipWithError("lines were lost on the way to the listener");
        state.SetItemsProcessed(lines);
        if (lines > 0)
        {
            state.counters["post_ns"] = (double)post_ns / (double)lines;
            state.counters["deliver_ns"] = (double)delivery_ns / (double)lines;
        }
    }
    BENCHMARK(BM_LogPrintToLogThread)->UseManualTime();
}
