// Tile map resources ("tilemapc").
#include <qesdk/gamesys/tile_map.h>

#include <stdlib.h>
#include <string.h>

#include <new>

#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/render/material.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // Loads tile map descriptions and keeps live records in step with them. Preloading decodes the
    // message and hints its dependencies; creation takes that message, or decodes the buffer
    // itself, and builds a TileGridResource around it. Creation and reload share one acquire step,
    // which takes the texture set and material, measures the cell extent and, with a 2D physics
    // context, makes one grid shape per layer. A failed acquire leaves the record partly filled,
    // and its caller gives back whatever is there. Reload fills a separate record first and moves
    // the result into the live one, so holders keep their pointer.
    typedef qeGameSystemYDF::TileGrid TileGrid;

    // An empty buffer (null, size 0) decodes to a grid with default fields, so callers have to
    // cope with null paths. On failure `*out_grid` is 0 and there is nothing to free.
    static qeResource::Result LoadTileGrid(const void* buffer, uint32_t size, TileGrid** out_grid)
    {
        return DecodeResourceDesc(buffer, size, out_grid) ? qeResource::RESULT_OK : qeResource::RESULT_FORMAT_ERROR;
    }

    // Works on a partly filled record: each field is tested before it is given back, so this
    // serves failed acquires as well as complete records. The fields are cleared afterwards, so a
    // second call finds nothing left to release.
    static void ReleaseAcquired(qeResource::HFactory factory, TileGridResource* resource)
    {
        if (resource->m_TextureSet)
            qeResource::Release(factory, resource->m_TextureSet);
        if (resource->m_Material)
            qeResource::Release(factory, resource->m_Material);
        if (resource->m_TileGrid)
            qeYDF::FreeMessage(resource->m_TileGrid);
        // The array only holds handles; each shape has to be deleted before SetSize(0) drops them.
        for (uint32_t i = 0; i < resource->m_GridShapes.Size(); ++i)
            qePhysics::DeleteGridShape2D(resource->m_GridShapes[i]);
        resource->m_TextureSet = 0;
        resource->m_Material = 0;
        resource->m_TileGrid = 0;
        resource->m_GridShapes.SetSize(0);
    }

    // The extent over every cell of every layer, in 64 bits so that cells
    // far apart cannot wrap the width or height; false (logged) for a map
    // the tile grid component could not hold.
    static bool ComputeExtent(const char* filename, const TileGrid* grid, TileGridResource* resource)
    {
        int64_t min_x = INT64_MAX, min_y = INT64_MAX, end_x = INT64_MIN, end_y = INT64_MIN;
        for (uint32_t i = 0; i < grid->m_Layers.m_Count; ++i)
        {
            const qeGameSystemYDF::TileLayer& layer = grid->m_Layers[i];
            for (uint32_t c = 0; c < layer.m_Cell.m_Count; ++c)
            {
                int64_t x = layer.m_Cell[c].m_X, y = layer.m_Cell[c].m_Y;
                min_x = x < min_x ? x : min_x;
                min_y = y < min_y ? y : min_y;
                // The end is exclusive, one past the last cell, so that end minus min is the cell
                // count. Cells at x -2 and 3 give min -2, end 4 and width 6.
                end_x = x + 1 > end_x ? x + 1 : end_x;
                end_y = y + 1 > end_y ? y + 1 : end_y;
            }
        }
        // Visiting a cell lowers min_x, so the start value still being there means that no layer
        // has a cell. Such a map is valid and gets size 0.
        if (min_x == INT64_MAX)
        {
            resource->m_MinX = resource->m_MinY = 0;
            resource->m_Width = 0;
            // Height and the reloaded flag share this field, so clearing the height must leave the
            // flag bit as it was.
            resource->m_HeightAndFlags &= TILE_GRID_RELOADED_BIT;
            return true;
        }
        int64_t width = end_x - min_x, height = end_y - min_y;
        // Counts the whole covered rectangle once per layer, not the cells stored in the file. Two
        // lone cells at (-2, 0) and (3, 1) in a map of two layers count as 6 * 2 * 2 = 24.
        uint64_t cells = (uint64_t)width * (uint64_t)height * grid->m_Layers.m_Count;
        // Script coordinates are one above the map's, and the component walks
        // up to min + size: both must stay inside 32 bits.
        if (width > MAX_TILE_MAP_SIDE || height > MAX_TILE_MAP_SIDE || cells > MAX_TILE_MAP_CELLS || min_x == INT32_MIN ||
            min_y == INT32_MIN || end_x > INT32_MAX || end_y > INT32_MAX)
        {
            qeLogError("Tile map %s: cells from (%lld, %lld) to (%lld, %lld) over %u layers are too many; a map may span "
                       "%u cells a side and hold %llu cells in all.",
                       filename, (long long)min_x, (long long)min_y, (long long)end_x - 1, (long long)end_y - 1,
                       grid->m_Layers.m_Count, MAX_TILE_MAP_SIDE, (unsigned long long)MAX_TILE_MAP_CELLS);
            return false;
        }
        resource->m_MinX = (int32_t)min_x;
        resource->m_MinY = (int32_t)min_y;
        resource->m_Width = (uint32_t)width;
        resource->m_HeightAndFlags = (resource->m_HeightAndFlags & TILE_GRID_RELOADED_BIT) | (uint32_t)height;
        return true;
    }

    // Takes the dependencies of `grid` into `resource` (whose message it
    // becomes); on failure the caller releases what was taken.
    static qeResource::Result TileGridResourceAcquire(PhysicsContext* physics, qeResource::HFactory factory, TileGrid* grid,
                                                      TileGridResource* resource, const char* filename, bool reload)
    {
        const char* tile_set = grid->m_TileSet ? grid->m_TileSet : "";
        // The tile source is reloaded with the map so that both change
        // together; a map that switches to a tile source not loaded yet
        // simply loads it below.
        if (reload && qeResource::GetRefCountByHash(factory, qeHashString64(tile_set)) > 0)
        {
            qeResource::Result result = qeResource::ReloadResource(factory, tile_set, 0);
            if (result != qeResource::RESULT_OK)
            {
                // The grid is not yet stored in `resource`, so the caller's release could not
                // reach it; it has to be freed here.
                qeYDF::FreeMessage(grid);
                return result;
            }
        }
        // From here on `resource` owns the grid, and the later error returns leave freeing it to
        // the caller.
        resource->m_TileGrid = grid;

        void* texture_set = 0;
        // The result comes back as a void pointer, so the cast below relies on the extension
        // requested here.
        qeResource::Result result = qeResource::GetWithExt(factory, tile_set, "texturesetc", &texture_set);
        if (result != qeResource::RESULT_OK)
            return result;
        resource->m_TextureSet = (TextureSetResource*)texture_set;
        const char* material_path = grid->m_Material ? grid->m_Material : "";
        void* material = 0;
        result = qeResource::GetWithExt(factory, material_path, "materialc", &material);
        if (result != qeResource::RESULT_OK)
            return result;
        resource->m_Material = (MaterialResource*)material;
        qeRender::HMaterial render_material = resource->m_Material->m_Material;
        // A material resource without a render material skips this check. On refusal the material
        // is already stored in `resource`, so the caller's release covers it.
        if (render_material && qeRender::GetMaterialVertexSpace(render_material) != 0)
        {
            qeLogError("Failed to create Tile Grid component. This component only supports materials with the Vertex "
                       "Space property set to 'vertex-space-world'");
            return qeResource::RESULT_NOT_SUPPORTED;
        }

        // Add-alpha is folded into plain add in the decoded message itself, so readers of
        // m_TileGrid do not meet the former.
        if (grid->m_BlendMode == qeGameSystemYDF::BLEND_MODE_ADD_ALPHA)
            grid->m_BlendMode = qeGameSystemYDF::BLEND_MODE_ADD;
        for (uint32_t i = 0; i < grid->m_Layers.m_Count; ++i)
        {
            qeGameSystemYDF::TileLayer& layer = grid->m_Layers[i];
            // The hash is written into the message and lives as long as it does. A layer without
            // an id gets the hash of the empty string.
            layer.m_IdHash = qeHashString64(layer.m_Id ? layer.m_Id : "");
        }
        if (!ComputeExtent(filename, grid, resource))
            return qeResource::RESULT_FORMAT_ERROR;

        const TextureSetResource* set = resource->m_TextureSet;
        // Without a 2D physics context or hulls in the texture set the map still loads; its
        // m_GridShapes just stays empty.
        if (!physics || physics->m_PhysicsType != PHYSICS_TYPE_2D || !physics->m_Context2D || !set->m_HullSet ||
            !set->m_TextureSet)
            return qeResource::RESULT_OK;
        uint32_t tile_width = set->m_TextureSet->m_TileWidth;
        uint32_t tile_height = set->m_TextureSet->m_TileHeight;
        // A map without cells or a tile source without a tile size has nothing to collide with.
        if (tile_width == 0 || tile_height == 0 || resource->m_Width == 0 || TileGridHeight(resource) == 0)
            return qeResource::RESULT_OK;
        // The middle of the extent in tile source units: (2 * min + size) / 2 tiles, times the
        // tile size. With min -2, width 5 and tiles 16 wide, (-4 + 5) * 16 * 0.5 = 8, halfway
        // between the edges -32 and 48. Doubles keep the doubled minimum from overflowing 32 bits.
        double centre_x = ((double)resource->m_MinX * 2 + resource->m_Width) * tile_width * 0.5;
        double centre_y = ((double)resource->m_MinY * 2 + TileGridHeight(resource)) * tile_height * 0.5;
        const qeVMath::Vector3 centre((float)centre_x, (float)centre_y, 0.0f);
        uint32_t layer_count = grid->m_Layers.m_Count;
        resource->m_GridShapes.SetCapacity(layer_count);
        // Each layer gets a shape, even one without cells, so shape i belongs to layer i. All of
        // them cover the full map extent and share one centre.
        for (uint32_t i = 0; i < layer_count; ++i)
        {
            // The cell counts go in as rows then columns, the reverse of the width-then-height
            // order of the tile size before them.
            qePhysics::HCollisionShape2D shape =
                qePhysics::NewGridShape2D(physics->m_Context2D, set->m_HullSet, centre, tile_width, tile_height,
                                          TileGridHeight(resource), resource->m_Width);
            // Shapes made for earlier layers are already in the array, where the caller's release
            // finds them.
            if (!shape)
                return qeResource::RESULT_OUT_OF_MEMORY;
            resource->m_GridShapes.Push(shape);
        }
        return qeResource::RESULT_OK;
    }

    // An estimate for the factory: file size, record and 8 bytes per reserved shape slot. It has
    // to be called after the acquire, which sets the capacity.
    static uint32_t ResourceSize(uint32_t file_size, const TileGridResource* resource)
    {
        return file_size + (uint32_t)sizeof(TileGridResource) + 8 * resource->m_GridShapes.Capacity();
    }

    qeResource::Result ResTileGridPreload(const qeResource::PreloadParams* params)
    {
        TileGrid* grid = 0;
        qeResource::Result result = LoadTileGrid(params->m_Buffer, params->m_BufferSize, &grid);
        if (result != qeResource::RESULT_OK)
            return result;
        // The hints name the same two paths that the acquire step requests later; a path missing
        // from the description is skipped.
        if (params->m_HintInfo)
        {
            if (grid->m_TileSet)
                qeResource::PreloadHint(params->m_HintInfo, grid->m_TileSet);
            if (grid->m_Material)
                qeResource::PreloadHint(params->m_HintInfo, grid->m_Material);
        }
        *params->m_PreloadData = grid;
        return qeResource::RESULT_OK;
    }

    // The counterpart of the calloc and placement new in ResTileGridCreate: the destructor has to
    // be called by hand before free, and the references go back before either.
    static void FreeRecord(qeResource::HFactory factory, TileGridResource* resource)
    {
        ReleaseAcquired(factory, resource);
        resource->~TileGridResource();
        free(resource);
    }

    // Takes ownership of the preloaded grid: every failure path frees it, and on success it
    // belongs to the record. The resource descriptor is written only on success.
    qeResource::Result ResTileGridCreate(const qeResource::CreateParams* params)
    {
        const char* filename = params->m_Filename ? params->m_Filename : "<unknown>";
        TileGrid* grid = (TileGrid*)params->m_PreloadData;
        if (!grid)
        {
            qeResource::Result result = LoadTileGrid(params->m_Buffer, params->m_BufferSize, &grid);
            if (result != qeResource::RESULT_OK)
                return result;
        }
        void* memory = calloc(1, sizeof(TileGridResource));
        if (!memory)
        {
            qeYDF::FreeMessage(grid);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        TileGridResource* resource = new (memory) TileGridResource();
        qeResource::Result result =
            TileGridResourceAcquire((PhysicsContext*)params->m_Context, params->m_Factory, grid, resource, filename, false);
        if (result != qeResource::RESULT_OK)
        {
            // The acquire step has either stored the grid in the record or freed it, so freeing it
            // separately here would free it twice.
            FreeRecord(params->m_Factory, resource);
            return result;
        }
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = ResourceSize(params->m_BufferSize, resource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResTileGridDestroy(const qeResource::DestroyParams* params)
    {
        TileGridResource* resource = (TileGridResource*)params->m_Resource->m_Resource;
        if (resource)
            FreeRecord(params->m_Factory, resource);
        return qeResource::RESULT_OK;
    }

    // The live record is changed only after the new content has been acquired in full; an earlier
    // failure returns with its fields as they were.
    qeResource::Result ResTileGridRecreate(const qeResource::RecreateParams* params)
    {
        TileGridResource* resource = (TileGridResource*)params->m_Resource->m_Resource;
        if (!resource)
            return qeResource::RESULT_INVAL;
        qeResource::HashText text;   // a replacement has no path of its own: name it as the factory does
        const char* filename = qeResource::GetRecreateName(params, &text);
        TileGrid* grid = 0;
        qeResource::Result result = LoadTileGrid(params->m_Buffer, params->m_BufferSize, &grid);
        if (result != qeResource::RESULT_OK)
            return result;
        TileGridResource fresh = TileGridResource();
        result = TileGridResourceAcquire((PhysicsContext*)params->m_Context, params->m_Factory, grid, &fresh, filename, true);
        if (result != qeResource::RESULT_OK)
        {
            qeLogWarning("Failed AcquireResources, result: %i", (int)result);
            ReleaseAcquired(params->m_Factory, &fresh);
            return result;
        }
        // The new references are already held at this point, so a texture set or material used by
        // both versions does not drop to a zero count in between.
        ReleaseAcquired(params->m_Factory, resource);
        resource->m_TextureSet = fresh.m_TextureSet;
        resource->m_TileGrid = fresh.m_TileGrid;
        resource->m_Material = fresh.m_Material;
        resource->m_Width = fresh.m_Width;
        resource->m_HeightAndFlags = TileGridHeight(&fresh) | TILE_GRID_RELOADED_BIT;
        resource->m_MinX = fresh.m_MinX;
        resource->m_MinY = fresh.m_MinY;
        // ReleaseAcquired has emptied the old array, so `fresh` goes out of scope with no live
        // shape handles in it.
        resource->m_GridShapes.Swap(fresh.m_GridShapes);
        params->m_Resource->m_ResourceSize = ResourceSize(params->m_BufferSize, resource);
        return qeResource::RESULT_OK;
    }

    // The context found here is what create and recreate later receive as m_Context and cast to
    // PhysicsContext. Registration fails without one.
    static qeResource::Result RegisterTileMapType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        void* physics = context->FindContext(qeResource::GetTypeExtensionHash(type));
        if (!physics)
        {
            qeLogError("Missing resource context for 'tilemapc'");
            return qeResource::RESULT_INVAL;
        }
        return qeResource::SetupType(context, type, physics, ResTileGridPreload, ResTileGridCreate, 0, ResTileGridDestroy,
                                     ResTileGridRecreate);
    }

    void RegisterTileMapResourceType()
    {
        // Static because the resource library's list keeps pointing at the descriptor inside it
        // after this function returns.
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "tilemapc", RegisterTileMapType);
    }
}
