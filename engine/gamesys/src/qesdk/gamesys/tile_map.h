#pragma once
// Tile maps: the "tilemapc" resource type.
//
// A tile map names a tile source (a texture set), a material and layers of
// cells. Loading takes references on both, refuses materials in local
// vertex space, fills every layer's id hash and derives the map's extent
// from its cells. With 2D physics and a tile source that carries collision
// hulls it also makes one grid shape per layer.
//
// The extent is computed in 64 bits and bounded: the tile grid component
// allocates layers x width x height cells and counts regions of 32 x 32
// cells in 16 bits, so a map wider or taller than MAX_TILE_MAP_SIDE, with
// more than MAX_TILE_MAP_CELLS cells over all layers, or with a cell whose
// coordinate leaves no room for the cell after it in 32 bits, is refused as
// FORMAT_ERROR. A map without any cell has an empty extent (0, 0, 0 x 0).
//
// A reload acquires the new content beside the live one and moves it into
// the same record on success, setting the reloaded flag; a failed reload
// keeps the old content.
#include <stdint.h>

#include <qesdk/physics/grid_shape.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>

#include <tile_map_ydf.h>

namespace qeGameSystem
{
    struct TextureSetResource;
    struct MaterialResource;
    struct PhysicsContext;

    // Cells a map may span along one side.
    const uint32_t MAX_TILE_MAP_SIDE = 1u << 20;
    // Cells a map may hold over all of its layers.
    const uint64_t MAX_TILE_MAP_CELLS = 1u << 24;
    // Bit of TileGridResource::m_HeightAndFlags set by every successful reload.
    const uint32_t TILE_GRID_RELOADED_BIT = 1u << 31;

    // The "tilemapc" resource object; one address from create to destroy.
    struct TileGridResource
    {
        TextureSetResource*             m_TextureSet;       // one reference
        qeGameSystemYDF::TileGrid*      m_TileGrid;         // owned
        qeArray<qePhysics::HGridShape2D> m_GridShapes;      // one per layer, or empty
        MaterialResource*               m_Material;         // one reference
        uint32_t                        m_Width;            // columns
        uint32_t                        m_HeightAndFlags;   // rows (31 bits) and TILE_GRID_RELOADED_BIT
        int32_t                         m_MinX;
        int32_t                         m_MinY;
    };

    inline uint32_t TileGridHeight(const TileGridResource* resource)
    {
        return resource->m_HeightAndFlags & ~TILE_GRID_RELOADED_BIT;
    }

    // Resource callbacks of "tilemapc"; the type context is the engine's
    // 2D physics context (qeGameSystem::PhysicsContext), or null.
    qeResource::Result ResTileGridPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResTileGridCreate(const qeResource::CreateParams* params);
    qeResource::Result ResTileGridDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResTileGridRecreate(const qeResource::RecreateParams* params);

    // Links the "tilemapc" type into the engine's registration list (once).
    void RegisterTileMapResourceType();
}
