// A compiled collection proxy ("collectionproxyc") over arbitrary bytes:
// each input is created as a resource and then reloaded over itself with the
// bytes reversed. Truncated, oversized and mistyped fields must be refused or
// read cleanly, and everything read must be freed.
#include <stdint.h>
#include <string.h>

#include <string>

#include <qesdk/gamesys/collection_proxy.h>
#include <qesdk/resource/resource.h>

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

    qeResource::CreateParams create;
    memset((void*)&create, 0, sizeof(create));
    create.m_Filename = "/fuzz.collectionproxyc";
    create.m_Buffer = data;
    create.m_BufferSize = (uint32_t)size;
    create.m_FileSize = (uint32_t)size;
    create.m_Resource = &descriptor;
    if (qeGameSystem::ResCollectionProxyCreate(&create) != qeResource::RESULT_OK)
        return 0;

    std::string reversed((const char*)data, size);
    reversed.assign(reversed.rbegin(), reversed.rend());
    qeResource::RecreateParams recreate;
    memset((void*)&recreate, 0, sizeof(recreate));
    recreate.m_Filename = create.m_Filename;
    recreate.m_Buffer = reversed.data();
    recreate.m_BufferSize = (uint32_t)reversed.size();
    recreate.m_FileSize = (uint32_t)reversed.size();
    recreate.m_Resource = &descriptor;
    qeGameSystem::ResCollectionProxyRecreate(&recreate);

    qeResource::DestroyParams destroy;
    memset((void*)&destroy, 0, sizeof(destroy));
    destroy.m_Resource = &descriptor;
    qeGameSystem::ResCollectionProxyDestroy(&destroy);
    return 0;
}
