// Loading a large manifest (a few thousand resource entries, each with a
// digest, a path and dependants): the data description loader beside the wire
// format's own generated C++ parser, over the same bytes. The parser runs
// twice: on the heap, and on an arena (its fastest setting, one arena per
// parse so that each iteration also pays for freeing, as FreeMessage does).
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/ylib.h>
#include <qesdk/ydf/ydf.h>

#include "manifest_ydf.h"      // records and descriptors of this engine
#include "manifest_ydf.pb.h"   // the wire format's generated classes

namespace
{
    const uint32_t ENTRY_COUNT = 4000;

    // Built as engine records and saved, so both parsers read identical bytes.
    const std::string& ManifestBytes()
    {
        static std::string bytes;
        if (!bytes.empty())
            return bytes;
        using namespace qeResourceYDF;
        static uint8_t digest[20];
        static char urls[ENTRY_COUNT][48];
        static uint64_t dependants[ENTRY_COUNT][3];
        static ResourceEntry entries[ENTRY_COUNT];
        for (uint32_t i = 0; i < ENTRY_COUNT; ++i)
        {
            snprintf(urls[i], sizeof(urls[i]), "/assets/level_%02u/object_%05u.texturec", i % 37, i);
            for (uint32_t d = 0; d < 3; ++d)
                dependants[i][d] = 0x9E3779B97F4A7C15ull * (i + d + 1);
            ResourceEntry& e = entries[i];
            e.m_Hash.m_Data.m_Data = digest;
            e.m_Hash.m_Data.m_Count = sizeof(digest);
            e.m_Url = urls[i];
            e.m_UrlHash = 0x9E3779B97F4A7C15ull * i;
            e.m_Size = 1000 + i;
            e.m_CompressedSize = 500 + i;
            e.m_Flags = (i & 1) ? BUNDLED : (BUNDLED | COMPRESSED);
            e.m_Dependants.m_Elements = dependants[i];
            e.m_Dependants.m_Count = i % 4;
        }
        ManifestData data = {};
        data.m_Header.m_ResourceHashAlgorithm = HASH_SHA1;
        data.m_Header.m_SignatureHashAlgorithm = HASH_SHA256;
        data.m_Header.m_SignatureSignAlgorithm = SIGN_RSA;
        data.m_Header.m_ProjectIdentifier.m_Data.m_Data = digest;
        data.m_Header.m_ProjectIdentifier.m_Data.m_Count = sizeof(digest);
        data.m_Resources.m_Elements = entries;
        data.m_Resources.m_Count = ENTRY_COUNT;
        qeArray<uint8_t> array;
        if (qeYDF::SaveMessageToArray(&data, array) == qeYDF::RESULT_OK)
            bytes.assign((const char*)array.Begin(), array.Size());
        return bytes;
    }

    void YdfLoadManifest(benchmark::State& state)
    {
        qeYlib::SetDebugFlag(false);
        const std::string& bytes = ManifestBytes();
        for (auto _ : state)
        {
            qeResourceYDF::ManifestData* data = 0;
            if (qeYDF::LoadMessage(bytes.data(), (uint32_t)bytes.size(), &data) != qeYDF::RESULT_OK ||
                data->m_Resources.m_Count != ENTRY_COUNT)
            {
                state.SkipWithError("load failed");
                break;
            }
            benchmark::DoNotOptimize(data->m_Resources.m_Elements[ENTRY_COUNT - 1].m_Url);
            qeYDF::FreeMessage(data);
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
    }

    void ProtobufParseManifest(benchmark::State& state)
    {
        const std::string& bytes = ManifestBytes();
        for (auto _ : state)
        {
            resource::manifest_data data;
            if (!data.ParseFromArray(bytes.data(), (int)bytes.size()) || data.resources_size() != (int)ENTRY_COUNT)
            {
                state.SkipWithError("parse failed");
                break;
            }
            benchmark::DoNotOptimize(data.resources(ENTRY_COUNT - 1).url().data());
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
    }

    void ProtobufArenaParseManifest(benchmark::State& state)
    {
        const std::string& bytes = ManifestBytes();
        // The first block is sized for the whole message, so the arena makes
        // one allocation per parse, like the loader's single block.
        google::protobuf::ArenaOptions options;
        options.start_block_size = bytes.size() * 4;
        options.max_block_size = bytes.size() * 4;
        for (auto _ : state)
        {
            google::protobuf::Arena arena(options);
            resource::manifest_data* data = google::protobuf::Arena::CreateMessage<resource::manifest_data>(&arena);
            if (!data->ParseFromArray(bytes.data(), (int)bytes.size()) || data->resources_size() != (int)ENTRY_COUNT)
            {
                state.SkipWithError("parse failed");
                break;
            }
            benchmark::DoNotOptimize(data->resources(ENTRY_COUNT - 1).url().data());
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
    }
}

BENCHMARK(YdfLoadManifest)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProtobufParseManifest)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProtobufArenaParseManifest)->Unit(benchmark::kMicrosecond);
