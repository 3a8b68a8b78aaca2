#pragma once
// The parameter records of a resource type's callbacks for a file made of
// fuzz input: the file's bytes are the buffer, its size both the buffer's
// and the file's, and the resource lives in the caller's descriptor. And a
// resource factory whose files are held in memory.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>

namespace qeFuzz
{
    // Params is qeResource::CreateParams or qeResource::RecreateParams.
    template <typename Params>
    inline Params FileParams(const char* filename, const void* data, size_t size, qeResource::ResourceDescriptor* descriptor)
    {
        Params params;
        memset((void*)&params, 0, sizeof(params));
        params.m_Filename = filename;
        params.m_Buffer = data;
        params.m_BufferSize = (uint32_t)size;
        params.m_FileSize = (uint32_t)size;
        params.m_Resource = descriptor;
        return params;
    }

    inline qeResource::DestroyParams DescriptorDestroyParams(qeResource::ResourceDescriptor* descriptor)
    {
        qeResource::DestroyParams destroy;
        memset((void*)&destroy, 0, sizeof(destroy));
        destroy.m_Resource = descriptor;
        return destroy;
    }

    // A factory that reloads, whose files are only those added in memory
    // (qeResource::AddFile) or created from memory; aborts when it cannot be
    // made, as a fuzz target cannot run without it.
    inline qeResource::HFactory NewMemoryFactory()
    {
        qeResource::NewFactoryParams params;
        qeResource::SetDefaultFactoryParams(&params);
        params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
        qeResource::HFactory factory = qeResource::NewFactory(&params, "file:/nonexistent/qe_fuzz");
        if (!factory)
            abort();
        return factory;
    }

    // Reloads the loaded resource at `path` from the input reversed, runs
    // `use` on it, then reloads it from the input as it was: a reload must
    // leave the resource sound whether or not the new bytes parse.
    inline void ReloadReversedThenOriginal(qeResource::HFactory factory, const char* path, const uint8_t* data, size_t size,
                                           void* resource, void (*use)(void* resource))
    {
        std::string reversed((const char*)data, size);
        reversed.assign(reversed.rbegin(), reversed.rend());
        uint64_t path_hash = qeHashString64(path);
        qeResource::SetResource(factory, path_hash, reversed.data(), (uint32_t)reversed.size());
        use(resource);
        qeResource::SetResource(factory, path_hash, data, (uint32_t)size);
    }

    // Creates the resource at `path` from the input (at most 64 KiB), reloads
    // it reversed and as it was, and releases it.
    inline void CreateReloadRelease(qeResource::HFactory factory, const char* path, const uint8_t* data, size_t size)
    {
        void* resource = 0;
        if (size > 65536 || qeResource::CreateResource(factory, path, data, (uint32_t)size, &resource) != qeResource::RESULT_OK)
            return;
        ReloadReversedThenOriginal(factory, path, data, size, resource, [](void*) {});
        qeResource::Release(factory, resource);
    }
}
