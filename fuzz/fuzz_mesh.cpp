// "meshc" files over arbitrary bytes, through the resource factory as a
// game's files reach them: preload and create, a reload with the bytes
// reversed and one with the bytes again, then release. The graphics context
// is the render tests' fake device, so vertex declarations and vertex
// buffers are really made from the buffer the mesh names.
//
// "/mesh.bufferc" holds float positions and byte colours, "/wide.bufferc"
// also a stream of 64-bit values (which no declaration takes); materials,
// textures and render targets are zeroed stand-ins.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../engine/render/src/test/test_render.h"

#include <qesdk/gamesys/buffer.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/mesh.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

namespace
{
    // Made once in LLVMFuzzerInitialize and shared by each input, so the types and files
    // registered there stay in place between runs.
    qeResource::HFactory g_Factory = 0;

    qeResource::Result StandInCreate(const qeResource::CreateParams* params)
    {
        // One callback serves three resource types and does not look at which one is asked for.
        // The sum of the three sizes is at least as large as the biggest of them, so the block
        // fits whichever struct the caller casts it to.
        size_t size = sizeof(qeGameSystem::MaterialResource) + sizeof(qeGameSystem::RenderTargetResource) +
                      sizeof(qeGameSystem::TextureResource);
        params->m_Resource->m_Resource = calloc(1, size);
        return params->m_Resource->m_Resource ? qeResource::RESULT_OK : qeResource::RESULT_OUT_OF_MEMORY;
    }

    qeResource::Result StandInDestroy(const qeResource::DestroyParams* params)
    {
        // Pairs with the calloc in StandInCreate, which makes nothing else that would need
        // releasing.
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // The fake device makes declarations without a stride; a mesh's stride
    // is its buffer's element size.
    qeGraphics::HVertexDeclaration NewDeclarationWithStride(qeGraphics::HContext context, qeGraphics::HVertexStreamDeclaration streams,
                                                            uint32_t stride)
    {
        qeGraphics::VertexDeclaration* declaration = (qeGraphics::VertexDeclaration*)qeRenderTest::FakeNewVertexDeclaration(context, streams);
        uint32_t count = streams->m_Streams.Size();
        // An empty stream list still asks for one element, because calloc of zero elements may
        // return null. The elements stay zeroed; the declaration takes just the count and the
        // stride from the arguments.
        declaration->m_Streams = (qeGraphics::VertexElement*)calloc(count ? count : 1, sizeof(qeGraphics::VertexElement));
        declaration->m_StreamCount = (uint16_t)count;
        declaration->m_Stride = (uint16_t)stride;
        return declaration;
    }

    qeGraphics::DeviceTable FillTable(qeGraphics::DeviceTable table)
    {
        // The fake table is filled first and the one entry replaced afterwards; in the other order
        // the fill could overwrite the replacement.
        table = qeRenderTest::FillFakeTable(table);
        table.m_NewVertexDeclarationWithStride = NewDeclarationWithStride;
        return table;
    }

    qeResource::Result BufferCreate(const qeResource::CreateParams* params)
    {
        // Picks the layout by path: "/wide.bufferc" contains "wide" and gets all three streams,
        // "/mesh.bufferc" gets the first two.
        bool wide = strstr(params->m_Filename, "wide") != 0;
        // The 64-bit stream has to stay last, since passing a count of 2 is what leaves it out.
        qeBuffer::StreamDeclaration streams[3] = {
            {qeHashString64("position"), qeBuffer::VALUE_TYPE_FLOAT32, 3, 0},
            {qeHashString64("color"), qeBuffer::VALUE_TYPE_UINT8, 4, 0},
            {qeHashString64("id"), qeBuffer::VALUE_TYPE_INT64, 1, 0},
        };
        qeGameSystem::BufferResource* resource = (qeGameSystem::BufferResource*)calloc(1, sizeof(qeGameSystem::BufferResource));
        if (!resource)
            return qeResource::RESULT_OUT_OF_MEMORY;
        // The resource reaches the factory in the last step, so on failure the block is still
        // owned here and must be freed.
        if (qeBuffer::Create(6, streams, wide ? 3 : 2, &resource->m_Buffer) != qeBuffer::RESULT_OK)
        {
            free(resource);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        void* bytes = 0;
        uint32_t size = 0;
        qeBuffer::GetBytes(resource->m_Buffer, &bytes, &size);
        // Cleared so that the contents are the same on every run, whatever Create leaves in the
        // memory.
        memset(bytes, 0, size);
        // Must match the element count given to Create above. The stride is asked of the buffer
        // instead of written out, as it depends on how many streams were chosen.
        resource->m_ElementCount = 6;
        resource->m_Stride = qeBuffer::GetElementSize(resource->m_Buffer);
        resource->m_NameHash = qeHashString64(params->m_Filename);
        params->m_Resource->m_Resource = resource;
        return qeResource::RESULT_OK;
    }

    qeResource::Result BufferDestroy(const qeResource::DestroyParams* params)
    {
        qeGameSystem::BufferResource* resource = (qeGameSystem::BufferResource*)params->m_Resource->m_Resource;
        // The buffer goes first, because its handle is read from the block freed next.
        qeBuffer::Destroy(resource->m_Buffer);
        free(resource);
        return qeResource::RESULT_OK;
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    // Comes before any mesh can load, since BufferCreate makes its buffers through this library.
    qeBuffer::NewContext();
    qeRenderTest::InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, FillTable);
    g_Factory = qeFuzz::NewMemoryFactory();
    // Taken after the fake device is installed, and handed to the "meshc" type as its context. The
    // other types get none, as their callbacks never read one.
    void* graphics = (void*)&qeRenderTest::Device();
    const char* stand_ins[] = {"materialc", "texturec", "render_targetc"};
    for (const char* extension : stand_ins)
        if (qeResource::AddType(g_Factory, extension, 0, 0, StandInCreate, 0, StandInDestroy, 0) != qeResource::RESULT_OK)
            abort();
    const char* files[] = {"/mesh.materialc", "/a.texturec", "/b.texturec", "/target.render_targetc", "/mesh.bufferc", "/wide.bufferc"};
    if (qeResource::AddType(g_Factory, "bufferc", 0, 0, BufferCreate, 0, BufferDestroy, 0) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "meshc", graphics, qeGameSystem::ResMeshPreload, qeGameSystem::ResMeshCreate, 0,
                            qeGameSystem::ResMeshDestroy, qeGameSystem::ResMeshRecreate) != qeResource::RESULT_OK)
        abort();
    // The callbacks for these files look at no file contents, so a path and its extension are
    // enough. A failed registration aborts, as otherwise meshes naming the file would fail to load
    // without a sign of why.
    for (const char* file : files)
        if (qeResource::AddFile(g_Factory, file, 1, "") != qeResource::RESULT_OK)
            abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Returns 0 whether or not the mesh loads, since a refused file is an ordinary result here.
    qeFuzz::CreateReloadRelease(g_Factory, "/fuzz.meshc", data, size);
    return 0;
}
