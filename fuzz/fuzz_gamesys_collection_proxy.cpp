// A compiled collection proxy ("collectionproxyc") over arbitrary bytes:
// each input is created as a resource and then reloaded over itself with the
// bytes reversed. Truncated, oversized and mistyped fields must be refused or
// read cleanly, and everything read must be freed.
#include <stdint.h>
#include <string.h>

#include <string>

#include <qesdk/gamesys/collection_proxy.h>
#include <qesdk/resource/resource.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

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
    qeResource::ResourceDescriptor descriptor;
    memset((void*)&descriptor, 0, sizeof(descriptor));
    descriptor.m_NameHash = 1;

    qeResource::CreateParams create = qeFuzz::FileParams<qeResource::CreateParams>("/fuzz.collectionproxyc", data, size, &descriptor);
    if (qeGameSystem::ResCollectionProxyCreate(&create) != qeResource::RESULT_OK)
        return 0;

    std::string reversed((const char*)data, size);
    reversed.assign(reversed.rbegin(), reversed.rend());
    qeResource::RecreateParams recreate = qeFuzz::FileParams<qeResource::RecreateParams>(create.m_Filename, reversed.data(), reversed.size(), &descriptor);
    qeGameSystem::ResCollectionProxyRecreate(&recreate);

    qeResource::DestroyParams destroy = qeFuzz::DescriptorDestroyParams(&descriptor);
    qeGameSystem::ResCollectionProxyDestroy(&destroy);
    return 0;
}
