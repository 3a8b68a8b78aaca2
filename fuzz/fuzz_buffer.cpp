// "bufferc" files over arbitrary bytes, through the resource type's preload
// and create as the factory runs them: the buffer_desc message, the stream
// declarations and the fill of every stream. A buffer that loads is read
// value by value where its streams say their values lie, so a fill or a
// layout that slips past the buffer shows as a heap overflow. The file is
// then reloaded with its bytes reversed (kept on failure) and destroyed.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <buffer_ydf.h>

#include <qesdk/gamesys/buffer.h>
#include <qesdk/ylib/buffer.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

namespace
{
    // Sums every byte of every value of every stream.
    uint32_t ReadAll(qeBuffer::HBuffer buffer)
    {
        uint32_t sum = 0, streams = 0;
        qeBuffer::GetStreamCount(buffer, &streams);
        for (uint32_t s = 0; s < streams; ++s)
        {
            uint64_t name = 0;
            qeBuffer::GetStreamName(buffer, s, &name);
            qeBuffer::ValueType type;
            uint32_t components = 0, count = 0, stride = 0;
            void* data = 0;
            if (qeBuffer::GetStreamType(buffer, name, &type, &components) != qeBuffer::RESULT_OK ||
                qeBuffer::GetStream(buffer, name, &data, &count, &components, &stride) != qeBuffer::RESULT_OK)
                continue;
            uint32_t size = qeBuffer::GetValueTypeSize(type);
            for (uint32_t e = 0; e < count; ++e)
                for (uint32_t c = 0; c < components * size; ++c)
                    sum += ((const uint8_t*)data)[(size_t)(e * stride) * size + c];
        }
        return sum;
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    qeBuffer::NewContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    // An exact-size copy, so that reading one byte past it is caught.
    std::string bytes((const char*)data, size);
    uint8_t* copy = (uint8_t*)malloc(size ? size : 1);
    if (!copy)
        return 0;
    if (size)
        memcpy(copy, data, size);

    void* preload_data = 0;
    qeResource::PreloadParams preload;
    memset((void*)&preload, 0, sizeof(preload));
    preload.m_Filename = "/fuzz.bufferc";
    preload.m_Buffer = copy;
    preload.m_BufferSize = (uint32_t)size;
    preload.m_FileSize = (uint32_t)size;
    preload.m_PreloadData = &preload_data;
    if (qeGameSystem::ResBufferPreload(&preload) == qeResource::RESULT_OK)
    {
        qeResource::ResourceDescriptor descriptor;
        memset((void*)&descriptor, 0, sizeof(descriptor));
        qeResource::CreateParams create = qeFuzz::FileParams<qeResource::CreateParams>("/fuzz.bufferc", copy, size, &descriptor);
        create.m_PreloadData = preload_data;
        if (qeGameSystem::ResBufferCreate(&create) == qeResource::RESULT_OK)
        {
            qeGameSystem::BufferResource* resource = (qeGameSystem::BufferResource*)descriptor.m_Resource;
            volatile uint32_t sink = ReadAll(resource->m_Buffer);
            std::reverse(copy, copy + size);
            qeResource::RecreateParams recreate = qeFuzz::FileParams<qeResource::RecreateParams>("/fuzz.bufferc", copy, size, &descriptor);
            qeGameSystem::ResBufferRecreate(&recreate);
            sink = sink + ReadAll(resource->m_Buffer);
            (void)sink;
            qeResource::DestroyParams destroy = qeFuzz::DescriptorDestroyParams(&descriptor);
            qeGameSystem::ResBufferDestroy(&destroy);
        }
    }
    free(copy);
    return 0;
}
