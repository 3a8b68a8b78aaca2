// The tile grid component: each component copies the cells of its tile map
// and draws them by regions of 32 x 32 cells. Every frame each visible layer
// of an occupied region becomes one render-list entry; the render list culls
// them and hands runs with equal batch keys to the dispatch, which writes
// world-space vertices for all of them into the world's one vertex buffer
// and draws each run with one draw call.
#include <qesdk/gamesys/tile_map.h>

#include <stdlib.h>
#include <string.h>

#include <new>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/scene_node.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/render/frustum.h>
#include <qesdk/render/material.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "comp_private.h"
#include "comp_sprite_private.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    // The region's occupied state is out of date. TileGridUpdateOccupancy re-checks just the
    // regions with this bit and clears it.
    static const uint8_t REGION_DIRTY = 1;
    // At least one visible layer had a tile in the region at its last check. It is a cached
    // answer, so a change to cells or layer visibility has to set REGION_DIRTY as well.
    static const uint8_t REGION_OCCUPIED = 2;
    static const uint64_t MESSAGE_ENABLE = qeHashString64("enable");
    static const uint64_t MESSAGE_DISABLE = qeHashString64("disable");

    // Tile corners (0-3 of the tile's texture coordinates) of the six
    // vertices of a cell, by flag bits (h_flip, v_flip, rotate90).
    static const uint8_t CORNERS[8][6] = {
        { 0, 3, 2, 2, 1, 0 }, { 3, 0, 1, 1, 2, 3 }, { 1, 2, 3, 3, 0, 1 }, { 2, 1, 0, 0, 3, 2 },
        { 3, 2, 1, 1, 0, 3 }, { 0, 1, 2, 2, 3, 0 }, { 2, 3, 0, 0, 1, 2 }, { 1, 0, 3, 3, 2, 1 },
    };

    // Per-world state. The three write pointers refer to one CPU-side block that is refilled on
    // each dispatch: m_VertexData is its start, m_VertexEnd its limit, and m_VertexWrite the next
    // free float, moved forward batch by batch.
    struct TileGridWorld
    {
        TileGridContext*                 m_Context;
        qeArray<TileGridComponent*>      m_Components;
        // AddToRender is given pointers into this array, so it must not reallocate between the
        // first batch and the actual drawing. CompTileGridRender grows it beforehand.
        qeArray<qeRender::DrawObject>    m_RenderObjects;
        qeGraphics::HVertexDeclaration   m_VertexDeclaration;
        qeRender::BufferedRenderBuffer*  m_VertexBuffer;
        float*                           m_VertexData;
        float*                           m_VertexEnd;
        float*                           m_VertexWrite;
        // Number of uploads since the last late update. A batch compares it with the buffer index
        // to tell whether the current vertex buffer has already been filled.
        uint32_t                         m_DispatchCount;
    };

    // ------------------------------------------------------------------ cells

    static size_t CellIndex(const TileGridComponent* c, uint32_t layer, uint32_t x, uint32_t y)
    {
        // Cells are stored row by row, then layer by layer. With width 10 and height 4, cell (3,
        // 2) of layer 1 is at 3 + 10 * (2 + 1 * 4) = 63. The size comes from m_Resource, so the
        // arrays and the resource must be replaced together.
        const TileGridResource* r = c->m_Resource;
        return x + (size_t)r->m_Width * (y + (size_t)layer * TileGridHeight(r));
    }

    // Resets the counts along with the pointers, so loops over layers and regions do nothing
    // afterwards and Drawn turns false. It can be called on a zeroed component or twice in a row.
    // m_Resource is left as it was.
    void TileGridFreeCells(TileGridComponent* c)
    {
        free(c->m_Cells);
        free(c->m_CellFlags);
        free(c->m_LayerFlags);
        free(c->m_RegionFlags);
        c->m_Cells = 0;
        c->m_CellFlags = 0;
        c->m_LayerFlags = 0;
        c->m_RegionFlags = 0;
        c->m_LayerCount = 0;
        c->m_RegionsX = 0;
        c->m_RegionsY = 0;
        c->m_OccupiedRegions = 0;
    }

    // Copies the resource's cells into arrays owned by the component, so that scripts can change
    // tiles without touching the shared resource. Returns the layer count, or 0 if there are no
    // layers or memory runs out; in both cases the component keeps its previous arrays and
    // resource.
    uint32_t TileGridBuildCells(TileGridComponent* c, TileGridResource* resource)
    {
        const qeGameSystemYDF::TileGrid* grid = resource->m_TileGrid;
        uint32_t layers = grid->m_Layers.m_Count;
        if (layers == 0)
            return 0;
        // The resource bounds width, height and cells, so these stay small.
        uint32_t width = resource->m_Width, height = TileGridHeight(resource);
        size_t count = (size_t)width * height * layers;
        // Rounds up so that a partly filled last region counts too: width 40 gives (40 + 31) / 32
        // = 2 regions, the second one 8 cells wide.
        uint32_t regions_x = (width + TILE_GRID_REGION_SIZE - 1) / TILE_GRID_REGION_SIZE;
        uint32_t regions_y = (height + TILE_GRID_REGION_SIZE - 1) / TILE_GRID_REGION_SIZE;
        // The extra byte here and below keeps the size above zero for a map without cells, where
        // malloc may return null and look like a failure.
        uint16_t* cells = (uint16_t*)malloc(count * sizeof(uint16_t) + 1);
        uint8_t* flags = (uint8_t*)calloc(count + 1, 1);
        uint8_t* layer_flags = (uint8_t*)calloc(layers, 1);
        uint8_t* region_flags = (uint8_t*)malloc((size_t)regions_x * regions_y + 1);
        if (!cells || !flags || !layer_flags || !region_flags)
        {
            free(cells);
            free(flags);
            free(layer_flags);
            free(region_flags);
            return 0;
        }
        // The old arrays go only after the four new ones exist. This call also zeroes the counts,
        // so it has to come before the assignments below.
        TileGridFreeCells(c);
        // CellIndex reads the grid size from m_Resource, so this must be set before the first cell
        // is stored.
        c->m_Resource = resource;
        c->m_Cells = cells;
        c->m_CellFlags = flags;
        c->m_LayerFlags = layer_flags;
        c->m_RegionFlags = region_flags;
        c->m_LayerCount = layers;
        c->m_RegionsX = regions_x;
        c->m_RegionsY = regions_y;
        for (size_t i = 0; i < count; ++i)
            cells[i] = TILE_GRID_EMPTY;
        // Starts each region as dirty, which makes the occupancy update at the end examine the
        // whole map.
        memset(region_flags, REGION_DIRTY, (size_t)regions_x * regions_y);
        for (uint32_t i = 0; i < layers; ++i)
        {
            const qeGameSystemYDF::TileLayer& layer = grid->m_Layers[i];
            layer_flags[i] = layer.m_IsVisible ? 1 : 0;
            for (uint32_t j = 0; j < layer.m_Cell.m_Count; ++j)
            {
                const qeGameSystemYDF::TileCell& cell = layer.m_Cell[j];
                // Map coordinates may be negative, array coordinates start at zero: with m_MinX =
                // -5, a cell at x = -5 goes to column 0 and one at x = 2 to column 7. If a layer
                // lists the same cell twice, the later entry wins.
                size_t index = CellIndex(c, i, (uint32_t)(cell.m_X - resource->m_MinX), (uint32_t)(cell.m_Y - resource->m_MinY));
                // Values from 0xFFFF up become empty instead of being cut to 16 bits, which would
                // turn 0x10002 into tile 2.
                cells[index] = cell.m_Tile > 0xFFFEu ? TILE_GRID_EMPTY : (uint16_t)cell.m_Tile;
                // These bits are the row number in CORNERS: a cell flipped horizontally and
                // rotated gets 1 | 4 = 5.
                flags[index] = (cell.m_HFlip ? 1 : 0) | (cell.m_VFlip ? 2 : 0) | (cell.m_Rotate90 ? 4 : 0);
            }
        }
        c->m_OccupiedRegions = TileGridUpdateOccupancy(c);
        return layers;
    }

    // Used when the resource's content has changed. Unlike TileGridBuildCells it does not keep the
    // old arrays on failure, because CellIndex would then combine them with the new width and
    // height.
    uint32_t TileGridRebuildCells(TileGridComponent* c, TileGridResource* resource)
    {
        uint32_t layers = TileGridBuildCells(c, resource);
        if (layers != 0)
            return layers;
        // Cells laid out for the old content would be read past their end:
        // without cells the component draws and holds nothing.
        qeLogError("Could not recreate tile grid component, not reloaded.");
        // With the layer and region counts at zero, the late update finds no occupied region and
        // Render skips the component.
        TileGridFreeCells(c);
        c->m_Resource = resource;
        return 0;
    }

    static bool RegionHasTile(const TileGridComponent* c, uint32_t layer, uint32_t region_x, uint32_t region_y)
    {
        const TileGridResource* r = c->m_Resource;
        uint32_t x0 = region_x * TILE_GRID_REGION_SIZE, y0 = region_y * TILE_GRID_REGION_SIZE;
        // The last region in a row or column may reach past the grid, so its end is cut to the
        // grid size. At width 40, region 1 covers x from 32 up to but not including 40.
        uint32_t x1 = x0 + TILE_GRID_REGION_SIZE < r->m_Width ? x0 + TILE_GRID_REGION_SIZE : r->m_Width;
        uint32_t y1 = y0 + TILE_GRID_REGION_SIZE < TileGridHeight(r) ? y0 + TILE_GRID_REGION_SIZE : TileGridHeight(r);
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x)
                if (c->m_Cells[CellIndex(c, layer, x, y)] != TILE_GRID_EMPTY)
                    return true;
        return false;
    }

    // Refreshes the dirty regions and returns how many regions are occupied, counting the clean
    // ones from their cached bit. The caller has to store the result in m_OccupiedRegions, which
    // Render uses to size its entry list.
    uint32_t TileGridUpdateOccupancy(TileGridComponent* c)
    {
        uint32_t occupied = 0;
        for (uint32_t ry = 0; ry < c->m_RegionsY; ++ry)
        {
            for (uint32_t rx = 0; rx < c->m_RegionsX; ++rx)
            {
                uint8_t& flags = c->m_RegionFlags[rx + ry * c->m_RegionsX];
                if (flags & REGION_DIRTY)
                {
                    // Clears both bits: the region is no longer dirty, and it counts as empty
                    // unless a tile is found below.
                    flags = 0;
                    for (uint32_t layer = 0; layer < c->m_LayerCount; ++layer)
                    {
                        // One tile in one visible layer is enough, so the search stops there.
                        // Tiles in hidden layers do not make a region occupied.
                        if ((c->m_LayerFlags[layer] & 1) && RegionHasTile(c, layer, rx, ry))
                        {
                            flags = REGION_OCCUPIED;
                            break;
                        }
                    }
                }
                occupied += (flags & REGION_OCCUPIED) ? 1 : 0;
            }
        }
        return occupied;
    }

    int32_t TileGridFindLayer(const TileGridComponent* c, uint64_t layer_id_hash)
    {
        const qeGameSystemYDF::TileGrid* grid = c->m_Resource->m_TileGrid;
        // Also limited by the component's own layer count, so after a failed rebuild, when that
        // count is 0, the result is -1 and no index into freed layer flags is handed out. With
        // equal ids the first layer wins.
        for (uint32_t i = 0; i < grid->m_Layers.m_Count && i < c->m_LayerCount; ++i)
            if (grid->m_Layers[i].m_IdHash == layer_id_hash)
                return (int32_t)i;
        return -1;
    }

    void TileGridGetBounds(const TileGridComponent* c, int32_t* min_x, int32_t* min_y, int32_t* width, int32_t* height)
    {
        *min_x = c->m_Resource->m_MinX;
        *min_y = c->m_Resource->m_MinY;
        *width = (int32_t)c->m_Resource->m_Width;
        *height = (int32_t)TileGridHeight(c->m_Resource);
    }

    // Turns map coordinates into zero-based cell coordinates. The result is not limited to the
    // grid: with m_MinX = 5, x = 2 gives -3. The caller has to compare it with the width and
    // height before using it as a cell index.
    void TileGridToCellCoords(const TileGridComponent* c, int32_t x, int32_t y, int32_t* cell_x, int32_t* cell_y)
    {
        // In 64 bits: a script may pass any 32-bit coordinate.
        int64_t dx = (int64_t)x - c->m_Resource->m_MinX, dy = (int64_t)y - c->m_Resource->m_MinY;
        *cell_x = dx < INT32_MIN ? INT32_MIN : dx > INT32_MAX ? INT32_MAX : (int32_t)dx;
        *cell_y = dy < INT32_MIN ? INT32_MIN : dy > INT32_MAX ? INT32_MAX : (int32_t)dy;
    }

    // Returns the stored index plus one, so that 0 can mean no tile: stored tile 4 reads as 5, and
    // 0xFFFF wraps to 0 in 16 bits. The layer and cell must lie inside the grid; the caller checks
    // that.
    uint16_t TileGridGetTile(const TileGridComponent* c, uint32_t layer, uint32_t cell_x, uint32_t cell_y)
    {
        return (uint16_t)(c->m_Cells[CellIndex(c, layer, cell_x, cell_y)] + 1);
    }

    uint8_t TileGridGetTileFlags(const TileGridComponent* c, uint32_t layer, uint32_t cell_x, uint32_t cell_y)
    {
        return c->m_CellFlags[CellIndex(c, layer, cell_x, cell_y)] & 7;
    }

    // Takes the tile in its stored, zero-based form, or TILE_GRID_EMPTY to clear the cell; a tile
    // set as 4 is read back as 5 by TileGridGetTile. The layer and cell must be inside the grid.
    void TileGridSetTile(TileGridComponent* c, uint32_t layer, uint32_t cell_x, uint32_t cell_y, uint16_t tile, uint8_t flags)
    {
        size_t index = CellIndex(c, layer, cell_x, cell_y);
        c->m_Cells[index] = tile;
        c->m_CellFlags[index] = flags & 7;
        // Adds the dirty bit and keeps the occupied bit, so a region already on screen stays drawn
        // until the next late update checks it. With 2 regions per row, cell (40, 3) belongs to
        // region 1 + 0 * 2 = 1.
        c->m_RegionFlags[cell_x / TILE_GRID_REGION_SIZE + (cell_y / TILE_GRID_REGION_SIZE) * c->m_RegionsX] |= REGION_DIRTY;
    }

    // The texture set put on the component by a property wins over the one in the tile map
    // resource. Drawing, culling and batch keys go through this function so that they agree on the
    // choice.
    TextureSetResource* TileGridGetTextureSet(const TileGridComponent* c)
    {
        return c->m_TextureSet ? c->m_TextureSet : c->m_Resource->m_TextureSet;
    }

    // Same rule as for the texture set: the component's own material first, then the resource's.
    // The result can be null, and callers test for that.
    MaterialResource* TileGridGetMaterial(const TileGridComponent* c)
    {
        return c->m_Material ? c->m_Material : c->m_Resource->m_Material;
    }

    uint16_t TileGridGetTileCount(const TileGridComponent* c)
    {
        const TextureSetResource* set = TileGridGetTextureSet(c);
        return set && set->m_TextureSet ? (uint16_t)set->m_TextureSet->m_TileCount : 0;
    }

    void TileGridSetLayerVisible(TileGridComponent* c, uint32_t layer, bool visible)
    {
        // Changes bit 0 alone and keeps the other bits of the layer's flags.
        c->m_LayerFlags[layer] = (uint8_t)((c->m_LayerFlags[layer] & ~1u) | (visible ? 1u : 0u));
        // Showing a layer may fill regions that were empty: re-check them all.
        memset(c->m_RegionFlags, REGION_DIRTY, (size_t)c->m_RegionsX * c->m_RegionsY);
    }

    // ------------------------------------------------------------------ vertices

    uint32_t TileGridWriteRegion(const TileGridComponent* c, const TextureSetResource* texture_set, uint32_t layer,
                                 uint32_t region_x, uint32_t region_y, float* write, const float* end, bool* out_full)
    {
        *out_full = false;
        const TileGridResource* r = c->m_Resource;
        // Tile size and texture coordinates come from the set passed in, which the batch takes
        // from its first component. Equal batch keys mean the other components use the same set.
        const qeGameSystemYDF::TextureSet* set = texture_set ? texture_set->m_TextureSet : 0;
        if (!set || layer >= c->m_LayerCount)
            return 0;
        float tw = (float)set->m_TileWidth, th = (float)set->m_TileHeight;
        const uint8_t* uvs = set->m_TexCoords.m_Data;
        // Limits the tile index below. A cell may hold a tile that this texture set lacks, for
        // example after a script has switched to a smaller set; such cells are skipped rather than
        // read past the coordinates.
        uint32_t uv_tiles = TextureSetFrameCount(set);
        // One depth for the whole layer, taken from the resource and applied before the world
        // transform.
        float z = r->m_TileGrid->m_Layers[layer].m_Z;
        uint32_t x0 = region_x * TILE_GRID_REGION_SIZE, y0 = region_y * TILE_GRID_REGION_SIZE;
        uint32_t x1 = x0 + TILE_GRID_REGION_SIZE < r->m_Width ? x0 + TILE_GRID_REGION_SIZE : r->m_Width;
        uint32_t y1 = y0 + TILE_GRID_REGION_SIZE < TileGridHeight(r) ? y0 + TILE_GRID_REGION_SIZE : TileGridHeight(r);
        uint32_t written = 0;
        for (uint32_t y = y0; y < y1; ++y)
        {
            for (uint32_t x = x0; x < x1; ++x)
            {
                size_t index = CellIndex(c, layer, x, y);
                uint16_t tile = c->m_Cells[index];
                if (tile == TILE_GRID_EMPTY || tile >= uv_tiles)
                    continue;
                // A cell needs 6 vertices of 5 floats, 30 in total. Checking before writing means
                // that a cell is written completely or not at all.
                if (end - write < 6 * 5)
                {
                    *out_full = true;
                    // The count covers the cells finished before space ran out, so the caller can
                    // still draw them.
                    return written;
                }
                // Added in 64 bits because x is unsigned and m_MinX may be negative: x = 0 with
                // m_MinX = -2 must give -2, not a huge unsigned number.
                float mx = (float)((int64_t)x + r->m_MinX), my = (float)((int64_t)y + r->m_MinY);
                // Two triangles per cell, in grid units and without an index buffer, so two
                // corners appear twice. With 16-unit tiles, a cell at mx = -2 spans -32 to -16 in
                // local x.
                const float corners[6][2] = { { mx, my }, { mx + 1, my }, { mx + 1, my + 1 }, { mx + 1, my + 1 }, { mx, my + 1 }, { mx, my } };
                // Flips and rotation change which texture corner each vertex gets; the positions
                // stay the same, so the cell keeps its place and winding.
                const uint8_t* order = CORNERS[c->m_CellFlags[index] & 7];
                float tile_uvs[8];
                // Eight floats, four u/v pairs, per tile: tile 3 starts at byte 96. The data is a
                // byte array, so it is copied out rather than read through a float pointer, which
                // would need proper alignment.
                memcpy(tile_uvs, uvs + (size_t)tile * sizeof(tile_uvs), sizeof(tile_uvs));
                for (uint32_t v = 0; v < 6; ++v)
                {
                    // Transforming on the CPU lets components with different world matrices share
                    // one draw call.
                    qeVMath::Vector4 p = c->m_World * qeVMath::Vector4(corners[v][0] * tw, corners[v][1] * th, z, 1.0f);
                    write[0] = p.x;
                    write[1] = p.y;
                    write[2] = p.z;
                    write[3] = tile_uvs[order[v] * 2];
                    write[4] = tile_uvs[order[v] * 2 + 1];
                    write += 5;
                }
                written += 6;
            }
        }
        return written;
    }

    // ------------------------------------------------------------------ worlds and components

    static Result CompTileGridNewWorld(const CreateWorldParams* params)
    {
        TileGridContext* context = (TileGridContext*)params->m_Context;
        TileGridWorld* world = new TileGridWorld();
        world->m_Context = context;
        uint32_t capacity = context->m_MaxTileMapCount;
        if (params->m_MaxComponentInstances < capacity)
            capacity = params->m_MaxComponentInstances;
        // This is the fixed limit on components in the world: the smaller of the configured count
        // and the engine's instance limit. CompTileGridCreate refuses new ones when the array is
        // full.
        world->m_Components.SetCapacity(capacity);
        *params->m_World = world;
        return RESULT_OK;
    }

    static Result CompTileGridDeleteWorld(const DeleteWorldParams* params)
    {
        TileGridWorld* world = (TileGridWorld*)params->m_World;
        // The declaration and the buffer are created together with the first component, so a world
        // that had none, or has no render context, has neither to delete.
        if (world->m_VertexDeclaration)
        {
            qeGraphics::DeleteVertexDeclaration(world->m_VertexDeclaration);
            qeRender::DeleteBufferedRenderBuffer(world->m_Context->m_RenderContext, world->m_VertexBuffer);
        }
        free(world->m_VertexData);
        delete world;
        return RESULT_OK;
    }

    // Components with equal keys can end up in one draw call, which takes its material, textures,
    // blend mode and constants from the first of them. Whatever else a draw call comes to take
    // from its first component must be hashed here too, and the key recomputed whenever one of
    // these inputs changes.
    static void ComputeBatchKey(TileGridComponent* c)
    {
        qeHashState32 state;
        qeHashInit32(&state, false);
        MaterialResource* material = TileGridGetMaterial(c);
        qeRender::HMaterial render_material = material ? material->m_Material : 0;
        TextureSetResource* set = TileGridGetTextureSet(c);
        uint32_t blend_mode = (uint32_t)c->m_Resource->m_TileGrid->m_BlendMode;
        qeHashUpdateBuffer32(&state, &render_material, sizeof(render_material));
        qeHashUpdateBuffer32(&state, &set, sizeof(set));
        TextureResource* texture = set ? set->m_Texture : 0;
        qeHashUpdateBuffer32(&state, &texture, sizeof(texture));
        qeHashUpdateBuffer32(&state, &blend_mode, sizeof(blend_mode));
        if (c->m_RenderConstants)
            HashRenderConstantSet(c->m_RenderConstants, &state);
        c->m_BatchKey = qeHashFinal32(&state);
    }

    // Creates the vertex layout, the GPU buffer and the CPU block on first use, so that worlds
    // without tile maps do not pay for them. False means that the CPU block could not be
    // allocated.
    static bool MakeVertexResources(TileGridWorld* world)
    {
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        if (!render_context)
            return true;   // nothing is drawn without a render context
        qeGraphics::HVertexStreamDeclaration streams = qeGraphics::NewVertexStreamDeclaration();
        // The order and sizes must match what TileGridWriteRegion writes: three position floats,
        // then two texture coordinates.
        qeGraphics::AddVertexStream(streams, "position", 3, qeGraphics::TYPE_FLOAT, false);
        qeGraphics::AddVertexStream(streams, "texcoord0", 2, qeGraphics::TYPE_FLOAT, false);
        world->m_VertexDeclaration = qeGraphics::NewVertexDeclaration(qeRender::GetGraphicsContext(render_context), streams);
        qeGraphics::DeleteVertexStreamDeclaration(streams);
        world->m_VertexBuffer = qeRender::NewBufferedRenderBuffer(render_context, qeRender::RENDER_BUFFER_TYPE_VERTEX_BUFFER);
        // Room for m_MaxTileCount cells at 30 floats each, shared by the whole world. With 2048
        // tiles that is 61440 floats, or 245760 bytes.
        size_t floats = (size_t)world->m_Context->m_MaxTileCount * 6 * 5;
        world->m_VertexData = (float*)malloc(floats * sizeof(float) + 1);
        world->m_VertexEnd = world->m_VertexData ? world->m_VertexData + floats : 0;
        world->m_VertexWrite = world->m_VertexData;
        world->m_RenderObjects.SetCapacity(4);
        return world->m_VertexData != 0;
    }

    static Result CompTileGridCreate(const CreateComponentParams* params)
    {
        TileGridWorld* world = (TileGridWorld*)params->m_World;
        TileGridResource* resource = (TileGridResource*)params->m_Resource;
        // The array must not grow past its set capacity, so this test comes before anything is
        // allocated.
        if (world->m_Components.Full())
        {
            LogBufferFullError("Tilemap", "tilemap.max_count", world->m_Components.Size());
            return RESULT_OUT_OF_RESOURCES;
        }
        if (!resource || !resource->m_TileGrid)
            return RESULT_UNKNOWN_ERROR;
        // The declaration is tested as well, so that GPU objects made by an earlier attempt are
        // not created a second time over the first ones.
        if (!world->m_VertexData && !world->m_VertexDeclaration && !MakeVertexResources(world))
            return RESULT_OUT_OF_RESOURCES;
        // Zeroed memory matters here: null array pointers let TileGridBuildCells free the old
        // arrays without a special case, and null overrides select the resource's material and
        // texture set. No constructor runs, so the math members are assigned by hand.
        TileGridComponent* c = (TileGridComponent*)calloc(1, sizeof(TileGridComponent));
        if (!c)
            return RESULT_OUT_OF_RESOURCES;
        c->m_World = qeVMath::Matrix4();
        c->m_Instance = params->m_Instance;
        c->m_Translation = qeVMath::Vector3(params->m_Position[0], params->m_Position[1], params->m_Position[2]);
        c->m_Rotation = qeVMath::Quat(params->m_Rotation[0], params->m_Rotation[1], params->m_Rotation[2], params->m_Rotation[3]);
        c->m_Resource = resource;
        c->m_Enabled = 1;
        // When this returns 0 it has left no arrays behind, so freeing the component is enough.
        if (TileGridBuildCells(c, resource) == 0)
        {
            free(c);
            return RESULT_UNKNOWN_ERROR;   // a map without layers
        }
        world->m_Components.Push(c);
        // Needs the resource to be set, since the key depends on its material, texture set and
        // blend mode.
        ComputeBatchKey(c);
        *params->m_UserData = (uintptr_t)c;
        return RESULT_OK;
    }

    static Result CompTileGridDestroy(const DestroyComponentParams* params)
    {
        TileGridWorld* world = (TileGridWorld*)params->m_World;
        TileGridComponent* c = (TileGridComponent*)*params->m_UserData;
        qeResource::HFactory factory = GetInstanceFactory(params->m_Instance);
        // The override material and texture set are references held by the component. The tile map
        // resource itself is not released here.
        if (c->m_Material)
            qeResource::Release(factory, c->m_Material);
        if (c->m_TextureSet)
            qeResource::Release(factory, c->m_TextureSet);
        if (c->m_RenderConstants)
            DeleteRenderConstantSet(c->m_RenderConstants);
        TileGridFreeCells(c);
        for (uint32_t i = 0; i < world->m_Components.Size(); ++i)
        {
            if (world->m_Components[i] == c)
            {
                // Moves the last component into the gap, which changes its index. Render entries
                // refer to components by index, so entries built before a destroy do not fit the
                // array after it; Render builds new ones on each call.
                world->m_Components.EraseSwap(i);
                break;
            }
        }
        free(c);
        return RESULT_OK;
    }

    static Result CompTileGridAddToUpdate(const AddToUpdateParams* params)
    {
        ((TileGridComponent*)*params->m_UserData)->m_AddedToUpdate = 1;
        return RESULT_OK;
    }

    static void* CompTileGridGetComponent(const GetComponentParams* params)
    {
        return (void*)params->m_UserData;
    }

    // Both passes of CompTileGridRender use this one test, so the entries written in the second
    // pass cannot outnumber those counted in the first.
    static bool Drawn(const TileGridComponent* c)
    {
        return c->m_Enabled && c->m_AddedToUpdate && c->m_OccupiedRegions > 0;
    }

    static Result CompTileGridLateUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        TileGridWorld* world = (TileGridWorld*)params->m_World;
        for (uint32_t i = 0; i < world->m_Components.Size(); ++i)
        {
            TileGridComponent* c = world->m_Components[i];
            if (!c->m_Enabled || !c->m_AddedToUpdate)
                continue;
            // Done before the matrix work, so a map without visible tiles costs no transforms.
            // Tile and visibility changes made by scripts up to this point take effect here.
            c->m_OccupiedRegions = TileGridUpdateOccupancy(c);
            if (c->m_OccupiedRegions == 0)
                continue;
            // The component's own rotation is applied first, then its offset, then the world
            // transform of its game object.
            qeVMath::Matrix4 local = qeVMath::MakeTranslation(c->m_Translation) * qeVMath::MakeMatrix4FromQuat(c->m_Rotation);
            c->m_World = *GetInstanceWorldMatrix(c->m_Instance) * local;
        }
        if (world->m_VertexBuffer)
        {
            // Makes the buffered vertex buffer start again from its first buffer for the new
            // frame. It belongs with the reset of m_DispatchCount below, because batches compare
            // the two.
            qeRender::TrimBuffer(world->m_Context->m_RenderContext, world->m_VertexBuffer);
            qeRender::RewindBuffer(world->m_Context->m_RenderContext, world->m_VertexBuffer);
        }
        world->m_DispatchCount = 0;
        if (result)
            result->m_TransformsUpdated = false;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ render

    // Entry user data: component index, layer, region x, region y (16 bits each).
    static uint64_t EncodeEntry(uint32_t component, uint32_t layer, uint32_t region_x, uint32_t region_y)
    {
        // For example, component 3, layer 1, region (2, 0) becomes 0x0000000200010003. Each value
        // must fit in 16 bits or it would spill into its neighbour, which is why Render stops at
        // 0xFFFF components and layers.
        return (uint64_t)component | ((uint64_t)layer << 16) | ((uint64_t)region_x << 32) | ((uint64_t)region_y << 48);
    }

    static TileGridComponent* DecodeEntry(TileGridWorld* world, uint64_t data, uint32_t* layer, uint32_t* region_x, uint32_t* region_y)
    {
        uint32_t index = (uint32_t)(data & 0xFFFF);
        *layer = (uint32_t)((data >> 16) & 0xFFFF);
        *region_x = (uint32_t)((data >> 32) & 0xFFFF);
        *region_y = (uint32_t)(data >> 48);
        // Null for an index beyond the current component list; callers check for it.
        return index < world->m_Components.Size() ? world->m_Components[index] : 0;
    }

    // Tests the region's rectangle, in tile map space, against the frustum by way of the
    // component's world matrix.
    static void CompTileGridVisibility(const qeRender::VisibilityParams& params)
    {
        TileGridWorld* world = (TileGridWorld*)params.m_UserData;
        for (uint32_t i = 0; i < params.m_NumEntries; ++i)
        {
            qeRender::RenderListEntry& entry = params.m_Entries[i];
            uint32_t layer, rx, ry;
            TileGridComponent* c = DecodeEntry(world, entry.m_UserData, &layer, &rx, &ry);
            const TextureSetResource* set = c ? TileGridGetTextureSet(c) : 0;
            // Without a frustum or a tile size there is nothing to test, so the entry stays
            // visible and the batch code decides what can be drawn.
            if (!c || !params.m_Frustum || !set || !set->m_TextureSet)
            {
                entry.m_Visible = 1;
                continue;
            }
            const TileGridResource* r = c->m_Resource;
            float tw = (float)set->m_TextureSet->m_TileWidth, th = (float)set->m_TextureSet->m_TileHeight;
            // Region bounds in map cells, cut to the grid's edge. With m_MinX = -5 and width 40,
            // region 1 starts at 27 and ends at 35 rather than 59.
            int64_t x0 = (int64_t)r->m_MinX + rx * TILE_GRID_REGION_SIZE, y0 = (int64_t)r->m_MinY + ry * TILE_GRID_REGION_SIZE;
            int64_t x_end = (int64_t)r->m_MinX + r->m_Width, y_end = (int64_t)r->m_MinY + TileGridHeight(r);
            int64_t x1 = x0 + TILE_GRID_REGION_SIZE < x_end ? x0 + TILE_GRID_REGION_SIZE : x_end;
            int64_t y1 = y0 + TILE_GRID_REGION_SIZE < y_end ? y0 + TILE_GRID_REGION_SIZE : y_end;
            qeVMath::Vector3 box_min(tw * (float)x0, th * (float)y0, 0.0f), box_max(tw * (float)x1, th * (float)y1, 0.0f);
            entry.m_Visible = TestBoxAgainstFrustum(*params.m_Frustum, c->m_World, box_min, box_max) ? 1 : 0;
        }
    }

    static void CompTileGridRenderBatch(TileGridWorld* world, qeRender::HRenderContext render_context,
                                        const qeRender::RenderListEntry* entries, const uint32_t* begin, const uint32_t* end)
    {
        // An empty range has no first entry to take the draw state from.
        if (begin == end)
            return;
        uint32_t layer, rx, ry;
        TileGridComponent* first = DecodeEntry(world, entries[*begin].m_UserData, &layer, &rx, &ry);
        MaterialResource* material = first ? TileGridGetMaterial(first) : 0;
        TextureSetResource* set = first ? TileGridGetTextureSet(first) : 0;
        // Without a material, a texture set or vertex memory there is nothing to draw with, so the
        // whole run is dropped before any vertices are written.
        if (!first || !first->m_Enabled || !material || !set || !world->m_VertexData)
            return;
        // Remembers where this run begins; the distance to the write pointer afterwards gives its
        // vertex count.
        float* start = world->m_VertexWrite;
        for (const uint32_t* i = begin; i != end; ++i)
        {
            TileGridComponent* c = DecodeEntry(world, entries[*i].m_UserData, &layer, &rx, &ry);
            if (!c)
                continue;
            bool full = false;
            uint32_t written = TileGridWriteRegion(c, set, layer, rx, ry, world->m_VertexWrite, world->m_VertexEnd, &full);
            world->m_VertexWrite += written * 5;
            // The world has used up its vertex space. The loop ends, but the cells already written
            // are still drawn below.
            if (full)
            {
                qeLogError("Out of tiles to render (%zu). You can change this with the game.project setting tilemap.max_tile_count",
                           (size_t)world->m_Context->m_MaxTileCount);
                break;
            }
        }
        uint32_t vertex_count = (uint32_t)((world->m_VertexWrite - start) / 5);
        // Possible for a region that is occupied through another layer: an entry is made for each
        // visible layer, even one with no tiles there.
        if (vertex_count == 0)
            return;
        // When the render list is dispatched more than once in a frame, the current buffer already
        // holds the earlier vertices. After one upload the index 0 is below the count 1, so
        // another buffer is requested instead of overwriting data that queued draws refer to.
        if (qeRender::GetBufferIndex(render_context, world->m_VertexBuffer) < world->m_DispatchCount)
            qeRender::AddRenderBuffer(render_context, world->m_VertexBuffer);
        if (world->m_RenderObjects.Full())
            return;   // sized in Render for every entry of the frame
        world->m_RenderObjects.SetSize(world->m_RenderObjects.Size() + 1);
        qeRender::DrawObject* draw = &world->m_RenderObjects.Back();
        // The array slot is reused from earlier dispatches and may still hold old state, so it is
        // reset first.
        draw->Init();
        draw->m_VertexDeclarations[0] = world->m_VertexDeclaration;
        // Taken after the step that may add a buffer, so the draw refers to the buffer that the
        // end of this dispatch fills.
        draw->m_VertexBuffers[0] = (qeGraphics::HVertexBuffer)qeRender::GetBuffer(render_context, world->m_VertexBuffer);
        draw->m_PrimitiveType = qeGraphics::PRIMITIVE_TRIANGLES;
        // Counted in vertices, not floats: a run starting at float 300 begins at vertex 60.
        draw->m_VertexStart = (uint32_t)(start - world->m_VertexData) / 5;
        draw->m_VertexCount = vertex_count;
        draw->m_Material = material->m_Material;
        draw->m_Textures[0] = set->m_Texture ? set->m_Texture->m_Texture : 0;
        if (first->m_RenderConstants)
            ApplyRenderConstantSet(draw, first->m_RenderConstants);
        uint32_t blend_mode = (uint32_t)first->m_Resource->m_TileGrid->m_BlendMode;
        if (!SpriteGetBlendFactors(blend_mode, &draw->m_SourceBlendFactor, &draw->m_DestinationBlendFactor))
            qeLogError("Unknown blend mode: %d\n", (int)blend_mode);
        draw->m_Flags |= qeRender::DRAW_OBJECT_FLAG_SET_BLEND_FACTORS;
        // The draw object is passed by pointer and stays in m_RenderObjects, which has to keep its
        // storage until the render context has drawn it.
        qeRender::AddToRender(render_context, draw);
    }

    // Called with BEGIN, then BATCH for each run of equal keys, then END. BEGIN rewinds the CPU
    // block, the batches fill it and queue draws that refer to it by offset, and END uploads it
    // once for all of them.
    static void CompTileGridRenderDispatch(const qeRender::DispatchParams& params)
    {
        TileGridWorld* world = (TileGridWorld*)params.m_UserData;
        switch (params.m_Operation)
        {
        case qeRender::RENDER_LIST_OPERATION_BEGIN:
            world->m_VertexWrite = world->m_VertexData;
            world->m_RenderObjects.SetSize(0);
            break;
        case qeRender::RENDER_LIST_OPERATION_BATCH:
            CompTileGridRenderBatch(world, params.m_Context, params.m_Buf, params.m_Begin, params.m_End);
            break;
        case qeRender::RENDER_LIST_OPERATION_END:
            // If nothing was written there is no upload, and the count stays as it is so that the
            // next dispatch can use the same buffer.
            if (world->m_VertexWrite != world->m_VertexData)
            {
                uint32_t bytes = (uint32_t)((world->m_VertexWrite - world->m_VertexData) * sizeof(float));
                qeRender::SetBufferData(params.m_Context, world->m_VertexBuffer, bytes, world->m_VertexData,
                                        qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
                world->m_DispatchCount += 1;
            }
            break;
        default:
            break;
        }
    }

    // Runs in two passes: the first counts entries to size the draw objects and the list, the
    // second fills them in. It relies on CompTileGridLateUpdate for up-to-date occupancy and world
    // matrices.
    static Result CompTileGridRender(const RenderComponentsParams* params)
    {
        TileGridWorld* world = (TileGridWorld*)params->m_World;
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        if (!render_context || !world->m_VertexBuffer)
            return RESULT_OK;
        uint32_t n = 0;
        for (uint32_t i = 0; i < world->m_Components.Size(); ++i)
        {
            TileGridComponent* c = world->m_Components[i];
            if (!Drawn(c))
                continue;
            uint32_t visible = 0;
            for (uint32_t layer = 0; layer < c->m_LayerCount && layer < 0xFFFF; ++layer)
                visible += c->m_LayerFlags[layer] & 1;
            // An upper bound for this component: 2 visible layers and 3 occupied regions give 6
            // entries.
            n += visible * c->m_OccupiedRegions;
        }
        if (n == 0)
            return RESULT_OK;
        // Every entry may become its own batch; the draw objects must not
        // move while the render list holds them.
        if (world->m_RenderObjects.Capacity() < n)
            world->m_RenderObjects.SetCapacity(n);
        qeRender::RenderListEntry* entries = qeRender::AllocRenderListEntries(render_context, n);
        uint8_t dispatch = qeRender::RegisterRenderDispatch(render_context, CompTileGridRenderDispatch, CompTileGridVisibility, world);
        qeRender::RenderListEntry* write = entries;
        for (uint32_t i = 0; i < world->m_Components.Size() && i < 0xFFFF; ++i)
        {
            TileGridComponent* c = world->m_Components[i];
            if (!Drawn(c))
                continue;
            // Constants can be changed through the set itself, without going through
            // TileGridSetConstant, so a stale key is refreshed before it is copied into the
            // entries.
            if (c->m_RenderConstants && IsRenderConstantSetDirty(c->m_RenderConstants))
                ComputeBatchKey(c);
            MaterialResource* material = TileGridGetMaterial(c);
            uint32_t tag_list = material ? qeRender::GetMaterialTagListKey(material->m_Material) : 0;
            for (uint32_t layer = 0; layer < c->m_LayerCount && layer < 0xFFFF; ++layer)
            {
                if (!(c->m_LayerFlags[layer] & 1))
                    continue;
                for (uint32_t ry = 0; ry < c->m_RegionsY; ++ry)
                {
                    for (uint32_t rx = 0; rx < c->m_RegionsX; ++rx)
                    {
                        if (!(c->m_RegionFlags[rx + ry * c->m_RegionsX] & REGION_OCCUPIED))
                            continue;
                        // The component's origin, with the layer's z added, serves as the sorting
                        // position. Regions of one layer share it, so they get the same depth and
                        // can stay together in one batch.
                        write->m_WorldPosition[0] = c->m_World.m_Col[3].x;
                        write->m_WorldPosition[1] = c->m_World.m_Col[3].y;
                        write->m_WorldPosition[2] = c->m_World.m_Col[3].z + c->m_Resource->m_TileGrid->m_Layers[layer].m_Z;
                        write->m_UserData = EncodeEntry(i, layer, rx, ry);
                        write->m_BatchKey = c->m_BatchKey;
                        write->m_TagListKey = tag_list;
                        write->m_Dispatch = dispatch;
                        write->m_MajorOrder = qeRender::RENDER_ORDER_DEPTH;
                        ++write;
                    }
                }
            }
        }
        // Passes the real end of the entries, which may come before n: TileGridSetLayerVisible
        // drops the occupied bits at once, while m_OccupiedRegions keeps its old value until the
        // next late update.
        qeRender::SubmitRenderListEntries(render_context, entries, write);
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ messages and reloads

    static Result CompTileGridOnMessage(const ComponentMessageParams* params)
    {
        TileGridComponent* c = (TileGridComponent*)*params->m_UserData;
        const qeMessage::Message* message = params->m_Message;
        // Disabling stops updating and drawing but keeps the cells, overrides and constants, so
        // enabling brings the map back unchanged.
        if (message->m_Id == MESSAGE_ENABLE)
            c->m_Enabled = 1;
        else if (message->m_Id == MESSAGE_DISABLE)
            c->m_Enabled = 0;
        else if (const qeGameSystemYDF::ResetConstantTileMap* reset = MessagePayload<qeGameSystemYDF::ResetConstantTileMap>(message))
        {
            // The key is recomputed only if a constant was really removed. A component whose
            // constants match its neighbours' again can then share their batch.
            if (c->m_RenderConstants && RemoveRenderConstant(c->m_RenderConstants, reset->m_NameHash))
                ComputeBatchKey(c);
        }
        return RESULT_OK;
    }

    // Copies the cells again from the new or changed resource, so tiles and layer visibility set
    // by scripts are lost. Material and texture set overrides, render constants and the enabled
    // state stay.
    static void CompTileGridOnReload(const ComponentOnReloadParams* params)
    {
        TileGridComponent* c = (TileGridComponent*)*params->m_UserData;
        TileGridResource* resource = params->m_Resource ? (TileGridResource*)params->m_Resource : c->m_Resource;
        TileGridRebuildCells(c, resource);
        // The blend mode, and the material or texture set when not overridden, come from the
        // resource and may have changed with it.
        ComputeBatchKey(c);
    }

    // ------------------------------------------------------------------ properties

    static bool TileGridFindConstant(void* user_data, uint64_t name_hash, qeRender::HConstant* out_constant)
    {
        TileGridComponent* c = (TileGridComponent*)user_data;
        // False when the component has no constants of its own or none with this name.
        return c->m_RenderConstants && FindRenderConstant(c->m_RenderConstants, name_hash, out_constant);
    }

    static void TileGridSetConstant(void* user_data, uint64_t name_hash, uint32_t array_index, uint32_t element_index,
                                    const PropertyVariant& variant)
    {
        TileGridComponent* c = (TileGridComponent*)user_data;
        // Created on the first constant that is set, so components that use plain material values
        // carry no set and hash nothing extra.
        if (!c->m_RenderConstants)
            c->m_RenderConstants = NewRenderConstantSet();
        MaterialResource* material = TileGridGetMaterial(c);
        SetRenderConstantElement(c->m_RenderConstants, material ? material->m_Material : 0, name_hash, array_index, element_index, variant);
        // From here on the component must not share a draw call with components whose constants
        // differ, so its key has to change at once.
        ComputeBatchKey(c);
    }

    // A missing option, a failed lookup and a negative index are all treated as element 0, the
    // value meant for constants that are not arrays.
    static uint32_t ArrayIndex(const PropertyOptions* options)
    {
        int32_t index = 0;
        if (!options || GetPropertyOptionsIndex(options, 0, &index) != PROPERTY_RESULT_OK || index < 0)
            return 0;
        return (uint32_t)index;
    }

    // Material and tile source are returned as the resource in use, whether it comes from an
    // override or from the tile map. Other names are looked up as constants of the current
    // material.
    static PropertyResult CompTileGridGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        TileGridComponent* c = (TileGridComponent*)*params->m_UserData;
        qeResource::HFactory factory = GetInstanceFactory(c->m_Instance);
        if (params->m_PropertyId == PROP_MATERIAL)
            return GetResourcePathProperty(factory, TileGridGetMaterial(c), *out_value);
        if (params->m_PropertyId == PROP_TILE_SOURCE)
            return GetResourcePathProperty(factory, TileGridGetTextureSet(c), *out_value);
        MaterialResource* material = TileGridGetMaterial(c);
        if (!material || !material->m_Material)
            return PROPERTY_RESULT_NOT_FOUND;
        return GetConstantProperty(material->m_Material, params->m_PropertyId, ArrayIndex(params->m_Options), *out_value, false,
                                   TileGridFindConstant, c);
    }

    // Material and tile source replace the component's override slot; other names are set as
    // render constants of the current material.
    static PropertyResult CompTileGridSetProperty(const SetPropertyParams* params)
    {
        TileGridComponent* c = (TileGridComponent*)*params->m_UserData;
        qeResource::HFactory factory = GetInstanceFactory(c->m_Instance);
        void** slot = 0;
        uint64_t ext_hash = 0;
        if (params->m_PropertyId == PROP_MATERIAL)
        {
            slot = (void**)&c->m_Material;
            ext_hash = EXT_HASH_MATERIALC;
        }
        else if (params->m_PropertyId == PROP_TILE_SOURCE)
        {
            slot = (void**)&c->m_TextureSet;
            ext_hash = EXT_HASH_TEXTURESETC;
        }
        // Both resource properties share this path and differ only in the slot and the expected
        // resource type.
        if (slot)
        {
            if (!factory)
                return PROPERTY_RESULT_RESOURCE_NOT_FOUND;
            PropertyResult result = SetResourceFromProperty(factory, params->m_Value, ext_hash, slot);
            // The new resource takes part in the batch key. On failure the key is left alone and
            // the error goes back to the caller.
            if (result == PROPERTY_RESULT_OK)
                ComputeBatchKey(c);
            return result;
        }
        MaterialResource* material = TileGridGetMaterial(c);
        if (!material || !material->m_Material)
            return PROPERTY_RESULT_NOT_FOUND;
        return SetConstantProperty(material->m_Material, params->m_PropertyId, params->m_Value, ArrayIndex(params->m_Options),
                                   TileGridSetConstant, c);
    }

    // ------------------------------------------------------------------ scene-node inspection

    static bool CompTileGridIterPropertiesNext(SceneNodePropertyIterator* iterator)
    {
        const TileGridComponent* c = (const TileGridComponent*)iterator->m_Node->m_Component;
        SceneNodeProperty& p = iterator->m_Property;
        memset((void*)&p, 0, sizeof(p));
        // There is a single property, so the first call delivers it and the next one ends the
        // walk. The index moves forward in both cases.
        if (iterator->m_Index++ != 0)
            return false;
        SetSceneNodeBoolean(p, "enabled", c->m_Enabled != 0);
        return true;
    }

    static bool CompTileGridIterProperties(void* iterator, void* node)
    {
        return StartComponentPropertyWalk(iterator, node, CompTileGridIterPropertiesNext);
    }

    // ------------------------------------------------------------------ registration

    static Result CompTileGridCreateType(const ComponentTypeCreateContext* create_context, ComponentType* type)
    {
        TileGridContext* context = new TileGridContext();
        context->m_RenderContext = GetTypeRenderContext(create_context);
        qeConfigFile::HConfig config = create_context->m_Config;
        int32_t max_count = config ? qeConfigFile::GetInt(config, "tilemap.max_count", (int32_t)DEFAULT_MAX_TILE_MAP_COUNT)
                                   : (int32_t)DEFAULT_MAX_TILE_MAP_COUNT;
        int32_t max_tiles = config ? qeConfigFile::GetInt(config, "tilemap.max_tile_count", (int32_t)DEFAULT_MAX_TILE_COUNT)
                                   : (int32_t)DEFAULT_MAX_TILE_COUNT;
        // A negative setting becomes 0, with which each world's component array has no room and no
        // tile map can be created.
        context->m_MaxTileMapCount = max_count > 0 ? (uint32_t)max_count : 0;
        // Bounded so that the vertex block's size stays well inside 32 bits.
        context->m_MaxTileCount = max_tiles > 0 ? (max_tiles > (1 << 24) ? (1u << 24) : (uint32_t)max_tiles) : 0;
        SetupTileGridComponentType(type, context);
        return RESULT_OK;
    }

    // Connects the component functions to the type. The context becomes the type's and is deleted
    // in CompTileGridDestroyType, while worlds keep a plain pointer to it, so it has to outlive
    // them.
    void SetupTileGridComponentType(ComponentType* type, TileGridContext* context)
    {
        type->SetContext(context);
        type->SetStoresComponentUserData(true);
        // CompTileGridLateUpdate reads the world matrix of the game object, so those matrices must
        // be computed before it runs.
        type->SetRequiresWorldTransforms(true);
        type->SetUpdateOrder(TILE_GRID_UPDATE_ORDER);
        type->SetNewWorldFunction(CompTileGridNewWorld);
        type->SetDeleteWorldFunction(CompTileGridDeleteWorld);
        type->SetCreateFunction(CompTileGridCreate);
        type->SetDestroyFunction(CompTileGridDestroy);
        type->SetAddToUpdateFunction(CompTileGridAddToUpdate);
        type->SetGetComponentFunction(CompTileGridGetComponent);
        type->SetLateUpdateFunction(CompTileGridLateUpdate);
        type->SetRenderFunction(CompTileGridRender);
        type->SetOnMessageFunction(CompTileGridOnMessage);
        type->SetOnReloadFunction(CompTileGridOnReload);
        type->SetGetPropertyFunction(CompTileGridGetProperty);
        type->SetSetPropertyFunction(CompTileGridSetProperty);
        type->SetSceneNodePropertiesFunction(CompTileGridIterProperties);
    }

    // Number of draw calls queued by the latest dispatch, since each BEGIN empties the array. The
    // argument must be a world made by CompTileGridNewWorld.
    uint32_t TileGridDrawCount(void* world)
    {
        return ((TileGridWorld*)world)->m_RenderObjects.Size();
    }

    static Result CompTileGridDestroyType(const ComponentTypeCreateContext*, ComponentType* type)
    {
        delete (TileGridContext*)type->m_Context;
        // Cleared so that the type does not keep a pointer to the deleted context.
        type->m_Context = 0;
        return RESULT_OK;
    }

    // Static because the registration list links to the descriptor itself, which must therefore
    // exist as long as the list does.
    static ComponentTypeDescriptor g_TileGridComponentTypeDescriptor;

    void RegisterTileMapComponentType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_TileGridComponentTypeDescriptor, "tilemapc", CompTileGridCreateType, CompTileGridDestroyType);
    }
}
