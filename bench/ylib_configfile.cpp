// Parsing a settings text of typical size (100 keys in 10 sections) and
// reading one value back by its full key.
#include <benchmark/benchmark.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/ylib.h>

#include <string>

namespace
{
    // Times parsing a generated settings text and, separately, looking up one integer in a config
    // parsed beforehand. Both benchmarks build the same text before their loop, so string building
    // is not timed.
    std::string MakeSettings()
    {
        std::string text;
        for (int s = 0; s < 10; ++s)
        {
            text += "# section " + std::to_string(s) + "\n[section" + std::to_string(s) + "]\n";
            // Key lines end in CRLF while comment and section lines end in a bare LF, so the
            // parser meets both. Values encode their place: section 3, key 4 holds 304.
            for (int k = 0; k < 10; ++k)
                text += "key_" + std::to_string(k) + " = " + std::to_string(s * 100 + k) + "\r\n";
        }
        return text;
    }

    void BM_ConfigFileParse(benchmark::State& state)
    {
        qeYlib::SetDebugFlag(false);
        std::string text = MakeSettings();
        const char* argv[] = {"engine", "--config=section3.key_4=7", "--config=extra.key=1"};
        for (auto _ : state)
        {
            qeConfigFile::HConfig config;
            qeConfigFile::LoadFromBuffer(text.data(), (uint32_t)text.size(), 3, argv, &config);
            // Deleting inside the loop keeps one config alive at a time and makes freeing part of
            // the measured cost.
            qeConfigFile::Delete(config);
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    }
    BENCHMARK(BM_ConfigFileParse);

    void BM_ConfigFileGetInt(benchmark::State& state)
    {
        qeYlib::SetDebugFlag(false);
        std::string text = MakeSettings();
        qeConfigFile::HConfig config;
        qeConfigFile::LoadFromBuffer(text.data(), (uint32_t)text.size(), 0, nullptr, &config);
        for (auto _ : state)
            benchmark::DoNotOptimize(qeConfigFile::GetInt(config, "section9.key_9", 0));   // the last of 100 entries
        qeConfigFile::Delete(config);
    }
    BENCHMARK(BM_ConfigFileGetInt);
}
