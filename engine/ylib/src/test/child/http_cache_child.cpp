// Helper of the cache kill test: stores ever newer generations of one
// document (ETag "g<n>") into the cache folder given as argument, flushing
// after each, and prints "ready" once the first is stored. It runs until it
// is killed.
#include <qesdk/ylib/http_cache.h>

#include "../http_cache_test_content.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    qeHttpCache::NewParams params;
    qeHttpCache::InitCacheParams(&params);
    params.m_Path = argv[1];
    qeHttpCache::Cache* cache = 0;
    if (qeHttpCache::Open(&params, &cache) != qeHttpCache::RESULT_OK)
        return 3;
    uint32_t generation = 1;
    char etag[64];
    if (qeHttpCache::GetETag(cache, qeHttpCacheTest::KILL_TEST_URI, etag, sizeof(etag)) == qeHttpCache::RESULT_OK && etag[0] == 'g')
        generation = (uint32_t)strtoul(etag + 1, 0, 10) + 1;
    for (bool ready = false;; ++generation)
    {
        std::string document = qeHttpCacheTest::Document(generation);
        snprintf(etag, sizeof(etag), "g%u", generation);
        qeHttpCache::HCacheWriter writer = 0;
        if (qeHttpCache::Begin(cache, qeHttpCacheTest::KILL_TEST_URI, etag, 0, 0, (uint32_t)document.size(), (uint32_t)document.size(), &writer) != qeHttpCache::RESULT_OK)
            return 4;
        for (size_t offset = 0; offset < document.size(); offset += 4096)
        {
            size_t n = document.size() - offset < 4096 ? document.size() - offset : 4096;
            if (qeHttpCache::Add(cache, writer, document.data() + offset, (uint32_t)n) != qeHttpCache::RESULT_OK)
                return 5;
        }
        if (qeHttpCache::End(cache, writer) != qeHttpCache::RESULT_OK || qeHttpCache::Flush(cache) != qeHttpCache::RESULT_OK)
            return 6;
        if (!ready)
        {
            ready = true;
            printf("ready\n");
            fflush(stdout);
        }
    }
}
