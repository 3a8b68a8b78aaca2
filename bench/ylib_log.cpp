// Cost of one log line on the paths a running engine takes: nobody listens
// (the early return before formatting), formatted into the log file, and
// posted to the "log" thread for a listener.
#include <benchmark/benchmark.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>
#include <qesdk/ylib/ylib.h>

namespace
{
    void NullListener(qeLog::Severity, const char*, const char*)
    {
    }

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

    void BM_LogPrintToLogThread(benchmark::State& state)
    {
        qeYlib::SetDebugFlag(false);
        qeLog::Setup();
        qeLog::RegisterListener(NullListener);
        int64_t lines = 0;
        for (auto _ : state)
        {
            qeLog::Print(qeLog::SEVERITY_INFO, "BENCH", "frame %d took %.3f ms", 42, 16.6);
            // Bounds the pages queued on "@log" between the thread's passes.
            if (++lines % 1024 == 0)
            {
                state.PauseTiming();
                WaitForLogThread();
                state.ResumeTiming();
            }
        }
        WaitForLogThread();
        qeLog::Shutdown();
        state.SetItemsProcessed(lines);
    }
    BENCHMARK(BM_LogPrintToLogThread);
}
