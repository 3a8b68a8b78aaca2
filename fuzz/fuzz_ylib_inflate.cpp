// Inflate over arbitrary bytes, both as given and behind a gzip magic so the
// member-header parser sees most inputs. Checks that the writer never sees a
// piece larger than the promised size and that every byte it is handed can be
// read, with writers that refuse early pieces as well as ones that take all.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ylib/zlib.h"

#include "quiet_log.h"

namespace
{
    struct Sink
    {
        uint32_t m_Calls;
        uint32_t m_RefuseAt;   // 0: never
        uint64_t m_Total;
    };

    volatile uint8_t g_Checksum;

    bool Collect(void* context, const void* buffer, uint32_t buffer_size)
    {
        Sink* sink = (Sink*)context;
        if (buffer_size > qeZlib::WRITER_PIECE_SIZE)
            abort();
        if (++sink->m_Calls == sink->m_RefuseAt)
            return false;
        uint8_t sum = 0;
        for (uint32_t i = 0; i < buffer_size; ++i)
            sum ^= ((const uint8_t*)buffer)[i];
        g_Checksum = sum;
        // Bombs are fine as long as they stay in pieces; stop them early.
        sink->m_Total += buffer_size;
        return sink->m_Total < (64u << 20);
    }

    void Check(const uint8_t* data, size_t size, uint32_t refuse_at)
    {
        // A block of exactly the size, so over-reads are caught.
        uint8_t* exact = (uint8_t*)malloc(size ? size : 1);
        if (size)
            memcpy(exact, data, size);
        Sink sink = {0, refuse_at, 0};
        int32_t result = qeZlib::Inflate(exact, (uint32_t)size, &sink, Collect);
        if (result > 0 || (result == -1 && refuse_at == 0 && sink.m_Total < (64u << 20)))
            abort();

        const void* member_data = 0;
        uint32_t member_size = 0, crc = 0, uncompressed = 0;
        if (qeZlib::ParseGzipHeader(exact, (uint32_t)size, &member_data, &member_size, &crc, &uncompressed))
        {
            const uint8_t* begin = (const uint8_t*)member_data;
            if (begin < exact + 10 || begin + member_size + 8 != exact + size)
                abort();
        }
        free(exact);
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    uint32_t refuse_at = size > 0 ? data[0] % 4 : 0;
    Check(data, size, refuse_at);

    std::vector<uint8_t> gzip = {0x1F, 0x8B, 0x08};
    gzip.insert(gzip.end(), data, data + size);
    Check(gzip.data(), gzip.size(), refuse_at);
    return 0;
}
