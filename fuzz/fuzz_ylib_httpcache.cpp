// The HTTP cache's index parser over arbitrary bytes. The first input byte
// chooses whether the header's checksum is made to match the rest, so that
// the record checks behind it are reached as well as the header checks.
#include "quiet_log.h"

#include <qesdk/ylib/hash.h>

#include "ylib/http_cache_private.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char* folder = 0;
    if (!folder)
    {
        qeFuzz::SilenceLog();
        static char path[] = "/tmp/qe_fuzz_httpcache_XXXXXX";
        folder = mkdtemp(path);
        if (!folder)
            return 0;
        atexit([] { rmdir(folder); });
    }
    if (size < 1 || size > (1u << 24))
        return 0;
    bool fix_checksum = data[0] & 1;
    std::vector<uint8_t> index(data + 1, data + size);
    if (fix_checksum && index.size() >= qeHttpCache::INDEX_HEADER_SIZE)
    {
        uint64_t sum = qeHashBufferNoReverse64(index.data() + qeHttpCache::INDEX_HEADER_SIZE,
                                               (uint32_t)(index.size() - qeHttpCache::INDEX_HEADER_SIZE));
        for (int i = 0; i < 8; ++i)
            index[8 + (size_t)i] = (uint8_t)(sum >> (8 * i));
    }
    // Five days, as the engine opens its cache; old records are dropped (their
    // files would be removed from the scratch folder).
    qeHttpCache::Cache* cache = qeHttpCache::CreateCache(folder, 432000ull * 1000000);
    if (!cache)
        return 0;
    qeHttpCache::LoadIndex(cache, index.data(), (uint32_t)index.size());
    qeHttpCache::DestroyCache(cache);
    return 0;
}
