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

#include <qesdk/physics/physics_2d.h>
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
        qeArray<qePhysics::HCollisionShape2D> m_GridShapes;      // one per layer, or empty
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

// ---------------------------------------------------------------------------
// The tile grid component ("tilemapc"): each component holds its own copy of
// the map's cells so scripts can change tiles and layer visibility without
// touching the shared resource. The map is cut into regions of 32 x 32
// cells, the unit of culling and batching.
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/render/render.h>
#include <qesdk/ylib/vmath.h>

namespace qeGameSystem
{
    struct RenderConstantSet;

    const uint32_t TILE_GRID_REGION_SIZE = 32;
    const uint16_t TILE_GRID_EMPTY = 0xFFFF;
    // Defaults of "tilemap.max_count" and "tilemap.max_tile_count".
    const uint32_t DEFAULT_MAX_TILE_MAP_COUNT = 16;
    const uint32_t DEFAULT_MAX_TILE_COUNT = 2048;
    // Bytes of one vertex: position (3 floats) and texcoord0 (2 floats).
    const uint32_t TILE_GRID_VERTEX_SIZE = 20;
    // Place of tile maps among the collection's update passes.
    const int16_t TILE_GRID_UPDATE_ORDER = 1200;

    struct TileGridContext
    {
        qeRender::HRenderContext m_RenderContext;
        uint32_t                 m_MaxTileMapCount;   // "tilemap.max_count"
        uint32_t                 m_MaxTileCount;      // "tilemap.max_tile_count"
    };

    struct TileGridComponent
    {
        qeVMath::Matrix4        m_World;
        qeVMath::Quat           m_Rotation;
        qeVMath::Vector3        m_Translation;
        qeGameObject::HInstance m_Instance;
        TileGridResource*       m_Resource;
        MaterialResource*       m_Material;          // override ("material" property), one reference, or null
        TextureSetResource*     m_TextureSet;        // override ("tile_source" property), one reference, or null
        RenderConstantSet*      m_RenderConstants;   // or null
        uint16_t*               m_Cells;             // layers x width x height; TILE_GRID_EMPTY for none
        uint8_t*                m_CellFlags;         // bit 0 h_flip, bit 1 v_flip, bit 2 rotate90
        uint8_t*                m_LayerFlags;        // bit 0 visible
        uint8_t*                m_RegionFlags;       // bit 0 dirty, bit 1 occupied
        uint32_t                m_LayerCount;
        uint32_t                m_RegionsX;
        uint32_t                m_RegionsY;
        uint32_t                m_OccupiedRegions;
        uint32_t                m_BatchKey;
        uint32_t                m_Enabled : 1;
        uint32_t                m_AddedToUpdate : 1;
    };

    // (Re)builds the cells, layer flags and regions from the resource; the
    // layer count, 0 (nothing changed) for a resource without layers.
    uint32_t TileGridBuildCells(TileGridComponent* component, TileGridResource* resource);
    // After the resource took new content in place: the cells of that
    // content, or none (0 returned, logged) where it has no layers or they
    // cannot be made: cells laid out for the old content are never kept.
    uint32_t TileGridRebuildCells(TileGridComponent* component, TileGridResource* resource);
    void     TileGridFreeCells(TileGridComponent* component);   // no cells, layers or regions left
    // Re-checks dirty regions; the number of occupied regions.
    uint32_t TileGridUpdateOccupancy(TileGridComponent* component);

    int32_t  TileGridFindLayer(const TileGridComponent* component, uint64_t layer_id_hash);   // -1 if none
    void     TileGridGetBounds(const TileGridComponent* component, int32_t* min_x, int32_t* min_y, int32_t* width, int32_t* height);
    void     TileGridToCellCoords(const TileGridComponent* component, int32_t x, int32_t y, int32_t* cell_x, int32_t* cell_y);
    // Cell coordinates are relative to the map's smallest x and y and must
    // lie inside the bounds.
    uint16_t TileGridGetTile(const TileGridComponent* component, uint32_t layer, uint32_t cell_x, uint32_t cell_y);   // 0: empty, else tile + 1
    uint8_t  TileGridGetTileFlags(const TileGridComponent* component, uint32_t layer, uint32_t cell_x, uint32_t cell_y);
    void     TileGridSetTile(TileGridComponent* component, uint32_t layer, uint32_t cell_x, uint32_t cell_y, uint16_t tile, uint8_t flags);
    uint16_t TileGridGetTileCount(const TileGridComponent* component);
    void     TileGridSetLayerVisible(TileGridComponent* component, uint32_t layer, bool visible);
    TextureSetResource* TileGridGetTextureSet(const TileGridComponent* component);   // the one in use
    MaterialResource*   TileGridGetMaterial(const TileGridComponent* component);

    // Writes the two triangles of every non-empty cell of one region of one
    // layer, in world space through the component's m_World, with the tiles
    // of `texture_set`; cells whose tile has no texture coordinates are
    // skipped. Returns the vertices written; *out_full is set when `end`
    // was reached before the region was done.
    uint32_t TileGridWriteRegion(const TileGridComponent* component, const TextureSetResource* texture_set, uint32_t layer,
                                 uint32_t region_x, uint32_t region_y, float* write, const float* end, bool* out_full);

    // Installs the component type's callbacks with `context` (kept by the type).
    void SetupTileGridComponentType(qeGameObject::ComponentType* type, TileGridContext* context);
    // Draw objects the world issued in its last dispatch (one per batch).
    uint32_t TileGridDrawCount(void* world);
    // Links the component type into the engine's registration list (once).
    void RegisterTileMapComponentType();
}

struct lua_State;

namespace qeGameSystem
{
    // The "tilemap" Lua module: registers the table and its constants.
    void ScriptTileMapRegister(lua_State* L);
    // Links the "ScriptTileMap" extension into the engine's list (once).
    void RegisterScriptTileMapExtension();
}
