// "tilemapc" files over arbitrary bytes, through the resource factory as a
// game's files reach them: preload and create, a reload with the bytes
// reversed and one with the bytes again, then release. A map that loads is
// walked cell by cell the way the tile grid component lays its cells out
// (layers x width x height), so an extent that wrapped or outgrew its
// bounds shows as a heap overflow.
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

    // The component's layout of the cells: one slot per cell of the extent
    // in every layer; each cell of the file must land inside it.
    void Walk(const qeGameSystem::TileGridResource* map)
    {
        uint32_t width = map->m_Width, height = qeGameSystem::TileGridHeight(map);
        const qeGameSystemYDF::TileGrid* grid = map->m_TileGrid;
        size_t count = (size_t)width * height * grid->m_Layers.m_Count;
        uint16_t* cells = (uint16_t*)malloc(count ? count * sizeof(uint16_t) : 1);
        if (!cells)
            abort();
        for (uint32_t i = 0; i < grid->m_Layers.m_Count; ++i)
        {
            const qeGameSystemYDF::TileLayer& layer = grid->m_Layers[i];
            for (uint32_t c = 0; c < layer.m_Cell.m_Count; ++c)
            {
                size_t x = (size_t)((int64_t)layer.m_Cell[c].m_X - map->m_MinX);
                size_t y = (size_t)((int64_t)layer.m_Cell[c].m_Y - map->m_MinY);
                cells[x + width * (y + (size_t)i * height)] = (uint16_t)layer.m_Cell[c].m_Tile;
            }
        }
        free(cells);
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
        const qeGameSystem::TileGridResource* map = (const qeGameSystem::TileGridResource*)resource;
        Walk(map);
        std::string reversed((const char*)data, size);
        reversed.assign(reversed.rbegin(), reversed.rend());
        uint64_t path_hash = qeHashString64(path);
        qeResource::SetResource(g_Factory, path_hash, reversed.data(), (uint32_t)reversed.size());
        Walk(map);
        qeResource::SetResource(g_Factory, path_hash, data, (uint32_t)size);
        Walk(map);
        qeResource::Release(g_Factory, resource);
    }
    return 0;
}
