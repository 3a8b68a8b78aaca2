// "tilemapc" files over arbitrary bytes, through the resource factory as a
// game's files reach them: preload and create, a reload with the bytes
// reversed and one with the bytes again, then release. After each a tile
// grid component is built from the map and writes all of its regions.
//
// The tile source is a real "texturesetc" (with hulls, so grid shapes are
// made) over a stand-in texture; the material is a stand-in without a
// render material.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/gamesys/tile_map.h>
#include <qesdk/physics/physics.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

namespace
{
    qeResource::HFactory         g_Factory = 0;
    qeGameSystem::PhysicsContext g_Physics;

    // "/tiles.texturec" cut into 4 tiles of 32 x 32, one hull over points 0..2.
    const uint8_t TILE_SET[] = { 0x0a, 0x0f, 0x2f, 0x74, 0x69, 0x6c, 0x65, 0x73, 0x2e, 0x74, 0x65, 0x78, 0x74, 0x75, 0x72,
                                 0x65, 0x63, 0x30, 0x20, 0x38, 0x20, 0x40, 0x04, 0x4d, 0x00, 0x00, 0x00, 0x00, 0x4d, 0x00,
                                 0x00, 0x00, 0x00, 0x4d, 0x00, 0x00, 0xf8, 0x41, 0x4d, 0x00, 0x00, 0x00, 0x00, 0x4d, 0x00,
                                 0x00, 0xf8, 0x41, 0x4d, 0x00, 0x00, 0xf8, 0x41, 0x5a, 0x04, 0x08, 0x00, 0x10, 0x03 };

    qeResource::Result StandInCreate(const qeResource::CreateParams* params)
    {
        void* resource = calloc(1, sizeof(qeGameSystem::TextureResource) + sizeof(qeGameSystem::MaterialResource));
        if (!resource)
            return qeResource::RESULT_OUT_OF_MEMORY;
        qeGameSystem::TextureResource* texture = (qeGameSystem::TextureResource*)resource;
        texture->m_OriginalWidth = 64;
        texture->m_OriginalHeight = 64;
        params->m_Resource->m_Resource = resource;
        return qeResource::RESULT_OK;
    }

    qeResource::Result StandInDestroy(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // A tile grid component built from the map: its cells, regions and
    // the vertices of every region of every layer, so an extent that
    // wrapped or outgrew its bounds shows as a heap overflow.
    float g_Vertices[6 * 5 * 64];

    void Walk(qeGameSystem::TileGridResource* map)
    {
        qeGameSystem::TileGridComponent component;
        memset((void*)&component, 0, sizeof(component));
        component.m_World = qeVMath::Matrix4();
        if (qeGameSystem::TileGridBuildCells(&component, map) == 0)
            return;
        for (uint32_t layer = 0; layer < component.m_LayerCount; ++layer)
        {
            qeGameSystem::TileGridSetLayerVisible(&component, layer, true);
            for (uint32_t ry = 0; ry < component.m_RegionsY; ++ry)
                for (uint32_t rx = 0; rx < component.m_RegionsX; ++rx)
                {
                    bool full = false;
                    qeGameSystem::TileGridWriteRegion(&component, map->m_TextureSet, layer, rx, ry, g_Vertices,
                                                      g_Vertices + sizeof(g_Vertices) / sizeof(float), &full);
                }
        }
        qeGameSystem::TileGridUpdateOccupancy(&component);
        qeGameSystem::TileGridFreeCells(&component);
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    g_Factory = qeFuzz::NewMemoryFactory();
    qePhysics::ContextParams params;
    g_Physics.m_PhysicsType = qeGameSystem::PHYSICS_TYPE_2D;
    g_Physics.m_Context2D = qePhysics::NewContext2D(params);
    if (qeResource::AddType(g_Factory, "texturec", 0, 0, StandInCreate, 0, StandInDestroy, 0) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "materialc", 0, 0, StandInCreate, 0, StandInDestroy, 0) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "texturesetc", &g_Physics, qeGameSystem::ResTextureSetPreload,
                            qeGameSystem::ResTextureSetCreate, 0, qeGameSystem::ResTextureSetDestroy,
                            qeGameSystem::ResTextureSetRecreate) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "tilemapc", &g_Physics, qeGameSystem::ResTileGridPreload,
                            qeGameSystem::ResTileGridCreate, 0, qeGameSystem::ResTileGridDestroy,
                            qeGameSystem::ResTileGridRecreate) != qeResource::RESULT_OK ||
        qeResource::AddFile(g_Factory, "/tiles.texturec", 1, "") != qeResource::RESULT_OK ||
        qeResource::AddFile(g_Factory, "/tile.materialc", 1, "") != qeResource::RESULT_OK ||
        qeResource::AddFile(g_Factory, "/tiles.texturesetc", sizeof(TILE_SET), TILE_SET) != qeResource::RESULT_OK)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    void* resource = 0;
    const char* path = "/fuzz.tilemapc";
    if (qeResource::CreateResource(g_Factory, path, data, (uint32_t)size, &resource) == qeResource::RESULT_OK)
    {
        qeGameSystem::TileGridResource* map = (qeGameSystem::TileGridResource*)resource;
        Walk(map);
        qeFuzz::ReloadReversedThenOriginal(g_Factory, path, data, size, resource,
                                           [](void* r) { Walk((qeGameSystem::TileGridResource*)r); });
        Walk(map);
        qeResource::Release(g_Factory, resource);
    }
    return 0;
}
