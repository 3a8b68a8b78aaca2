#pragma once
// The parameter records of a resource type's callbacks for a file made of
// fuzz input: the file's bytes are the buffer, its size both the buffer's
// and the file's, and the resource lives in the caller's descriptor.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <qesdk/resource/resource.h>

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
}
