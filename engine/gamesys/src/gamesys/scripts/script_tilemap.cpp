// The "tilemap" Lua module: reads and changes the cells of tile map
// components and switches their layers. Lua coordinates and tile numbers
// are 1-based (tile 0 is no tile). Changes are mirrored to the map's game
// object as messages so a collision object built from the same map can
// follow them.
#include <math.h>
#include <string.h>

#include <tile_map_ydf.h>

#include <qesdk/extension/extension.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/gamesys/tile_map.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_url.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

// The Lua headers declare plain C functions without linkage of their own, so they need this
// wrapper for the names to match the compiled library.
extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

namespace qeGameSystem
{
    static const char* TILE_MAP_EXT = "tilemapc";

    // Finds the component named by argument 1 and stores its address in `out_url`, which callers
    // later use to reach the owning game object. The cast relies on the lookup having been made
    // with TILE_MAP_EXT.
    static TileGridComponent* CheckTileMap(lua_State* L, qeMessage::URL* out_url)
    {
        void* world = 0;
        void* component = 0;
        ResolveComponentFromLua(L, 1, TILE_MAP_EXT, &world, &component, out_url);
        return (TileGridComponent*)component;
    }

    // Lua numbers truncated to 32-bit integers; values past the range clamp.
    static int32_t CheckInt(lua_State* L, int index)
    {
        // The comparisons below are negated so that NaN, which fails every comparison, takes the
        // first branch and becomes INT32_MIN instead of reaching the cast. Inside the range the
        // fraction is dropped toward zero: -3.7 gives -3.
        double value = luaL_checknumber(L, index);
        if (!(value > -2147483648.0))
            return INT32_MIN;
        if (!(value < 2147483647.0))
            return INT32_MAX;
        return (int32_t)value;
    }

    // The map cell of 1-based Lua coordinates; false outside the bounds.
    static bool LuaCell(const TileGridComponent* c, int32_t x, int32_t y, uint32_t* cell_x, uint32_t* cell_y)
    {
        int32_t min_x, min_y, width, height, cx, cy;
        TileGridGetBounds(c, &min_x, &min_y, &width, &height);
        // Lua coordinates become 0-based by subtracting 1. INT32_MIN, which CheckInt can return,
        // is passed as it is because subtracting from it would overflow.
        TileGridToCellCoords(c, x == INT32_MIN ? x : x - 1, y == INT32_MIN ? y : y - 1, &cx, &cy);
        // The test runs on signed values, before the casts, so that a negative cell cannot turn
        // into a large unsigned one. On failure the outputs are left unset and callers must not
        // read them.
        if (cx < 0 || cy < 0 || cx >= width || cy >= height)
            return false;
        *cell_x = (uint32_t)cx;
        *cell_y = (uint32_t)cy;
        return true;
    }

    // Sends a message to the object that owns the tile map, not just to the map component. A
    // failed post is only logged, and the caller carries on as if it had been sent.
    static void PostToGameObject(lua_State* L, const qeMessage::URL* sender, const qeMessage::URL* component_url,
                                 const qeYDF::MessageDescriptor* descriptor, const void* payload, uint32_t size)
    {
        // Works on a copy, so the caller's component address keeps its fragment.
        qeMessage::URL receiver = *component_url;
        receiver.m_Fragment = 0;   // every component of the object
        qeMessage::Result result = qeMessage::Post(sender, &receiver, descriptor->m_NameHash, 0, 0, descriptor, payload, size, 0);
        if (result != qeMessage::RESULT_OK)
            qeLogError("Could not send %s to components, result: %d.", descriptor->m_Name, (int)result);
    }

    // Returns the layer index, or a negative value after logging. Callers must test it before
    // casting it to unsigned.
    static int32_t FindLayer(const TileGridComponent* c, uint64_t layer_hash)
    {
        int32_t layer = TileGridFindLayer(c, layer_hash);
        if (layer < 0)
            qeLogError("Could not find layer '%s'.", qeHashReverseSafe64(layer_hash));
        return layer;
    }

    // The component of argument 1 and the index of layer argument 2; null
    // (logged) for an unknown layer.
    static TileGridComponent* CheckLayer(lua_State* L, int32_t* out_layer)
    {
        qeMessage::URL url;
        TileGridComponent* c = CheckTileMap(L, &url);
        *out_layer = FindLayer(c, qeScript::CheckHashOrString(L, 2));
        return *out_layer < 0 ? 0 : c;
    }

    // Changes nothing directly: the constant's name hash is posted to the resolved address, and
    // the reset happens when that message is handled. ResolveURL fills the receiver first and the
    // sender second.
    static int TileMapResetConstant(lua_State* L)
    {
        qeMessage::URL receiver, sender;
        qeScript::ResolveURL(L, 1, &receiver, &sender);
        qeGameSystemYDF::ResetConstantTileMap reset;
        reset.m_NameHash = qeScript::CheckHashOrString(L, 2);
        const qeYDF::MessageDescriptor* descriptor = qeGameSystemYDF::ResetConstantTileMap::m_YDFDescriptor;
        qeMessage::Post(&sender, &receiver, descriptor->m_NameHash, 0, 0, descriptor, &reset, sizeof(reset), 0);
        return 0;
    }

    // Sets one cell, then posts the same change to the game object. An unknown layer or a cell
    // outside the map is logged and returns false, while arguments of a wrong type and a bad tile
    // number raise.
    static int TileMapSetTile(lua_State* L)
    {
        // The argument count chooses how the flips are read: exactly six arguments with a number
        // last mean a bitmask, anything else means two booleans.
        int top = lua_gettop(L);
        qeMessage::URL url;
        TileGridComponent* c = CheckTileMap(L, &url);
        uint64_t layer_hash = qeScript::CheckHashOrString(L, 2);
        int32_t layer = FindLayer(c, layer_hash);
        if (layer < 0)
        {
            lua_pushboolean(L, 0);
            return 1;
        }
        int32_t x = CheckInt(L, 3), y = CheckInt(L, 4);
        int32_t tile = (int32_t)qeScript::CheckIntegerInRange(L, 5, 0, TileGridGetTileCount(c),
                                                              "tilemap.set_tile called with out-of-range tile index (%s)");
        uint32_t cell_x, cell_y;
        if (!LuaCell(c, x, y, &cell_x, &cell_y))
        {
            qeLogError("Could not set the tile since the supplied tile was out of range.");
            lua_pushboolean(L, 0);
            return 1;
        }
        uint8_t flags = 0;
        if (top == 6 && lua_type(L, 6) == LUA_TNUMBER)
        {
            int32_t mask = CheckInt(L, 6);
            // Negative masks stand for their absolute value, which is how ROTATE_180 and
            // ROTATE_270 work: -3 becomes 3, both flips, and -7 becomes 7, both flips plus the
            // quarter turn. The value is widened before negation because -INT32_MIN does not fit
            // in 32 bits.
            uint32_t bits = (uint8_t)(mask < 0 ? -(int64_t)mask : mask);
            if (bits > 7)
                return luaL_error(L, "tilemap.set_tile called with wrong tranformation bitmask (tile: %d)", tile);
            flags = (uint8_t)bits;
        }
        else
        {
            // Arguments 6 and 7 are the horizontal and vertical flip. Reading past the last
            // argument gives false, so leaving them out means no flip. The quarter turn can be
            // requested only through the bitmask.
            flags = (uint8_t)((lua_toboolean(L, 6) ? 1 : 0) | (lua_toboolean(L, 7) ? 2 : 0));
        }
        // The grid counts tiles from 0, hence the subtraction. Tile 0 wraps to 0xFFFF here and to
        // 0xFFFFFFFF in the wider m_Hull field below, so the "no tile" value differs between the
        // two.
        TileGridSetTile(c, (uint32_t)layer, cell_x, cell_y, (uint16_t)(tile - 1), flags);

        qeMessage::URL sender;
        if (!qeScript::GetURL(L, &sender))
            return luaL_error(L, "tilemap.set_tile is not available from this script-type.");
        // Describes the change for the collision side: the layer index serves as the shape index,
        // and the flags are split into separate fields. Flags 5, for example, give a horizontal
        // flip of 1, a vertical flip of 0 and a rotation of 1.
        qeGameSystemYDF::SetGridShapeHull hull;
        hull.m_Shape = (uint32_t)layer;
        hull.m_Row = cell_y;
        hull.m_Column = cell_x;
        hull.m_Hull = (uint32_t)(tile - 1);
        hull.m_FlipHorizontal = flags & 1;
        hull.m_FlipVertical = (flags >> 1) & 1;
        hull.m_Rotate90 = (flags >> 2) & 1;
        PostToGameObject(L, &sender, &url, qeGameSystemYDF::SetGridShapeHull::m_YDFDescriptor, &hull, sizeof(hull));
        lua_pushboolean(L, 1);
        return 1;
    }

    // get_tile and get_tile_info: the tile number, or the info table.
    static int GetTile(lua_State* L, bool info)
    {
        int32_t layer;
        TileGridComponent* c = CheckLayer(L, &layer);
        if (!c)
        {
            // nil marks a failed read, both here and for a cell outside the map, which keeps it
            // distinct from the number 0.
            lua_pushnil(L);
            return 1;
        }
        uint32_t cell_x, cell_y;
        if (!LuaCell(c, CheckInt(L, 3), CheckInt(L, 4), &cell_x, &cell_y))
        {
            qeLogError("Could not get the tile since the supplied tile was out of range.");
            lua_pushnil(L);
            return 1;
        }
        uint16_t tile = TileGridGetTile(c, (uint32_t)layer, cell_x, cell_y);
        if (!info)
        {
            lua_pushnumber(L, tile);
            return 1;
        }
        // Uses the same bits that set_tile stores: 1 for the horizontal flip, 2 for the vertical
        // flip and 4 for the quarter turn.
        uint8_t flags = TileGridGetTileFlags(c, (uint32_t)layer, cell_x, cell_y);
        lua_newtable(L);
        lua_pushnumber(L, tile);
        lua_setfield(L, -2, "index");
        lua_pushboolean(L, flags & 1);
        lua_setfield(L, -2, "h_flip");
        lua_pushboolean(L, (flags >> 1) & 1);
        lua_setfield(L, -2, "v_flip");
        lua_pushboolean(L, (flags >> 2) & 1);
        lua_setfield(L, -2, "rotate_90");
        return 1;
    }

    static int TileMapGetTile(lua_State* L)
    {
        return GetTile(L, false);
    }

    static int TileMapGetTileInfo(lua_State* L)
    {
        return GetTile(L, true);
    }

    // Returns a table of rows indexed as tiles[y][x], with the same Lua coordinates that get_tile
    // takes, or nil for an unknown layer.
    static int TileMapGetTiles(lua_State* L)
    {
        int32_t layer;
        TileGridComponent* c = CheckLayer(L, &layer);
        if (!c)
        {
            lua_pushnil(L);
            return 1;
        }
        int32_t min_x, min_y, width, height;
        TileGridGetBounds(c, &min_x, &min_y, &width, &height);
        // Space is reserved in the hash part, not the array part, because the keys follow the
        // map's bounds and may be zero or negative.
        lua_createtable(L, 0, height);
        for (int32_t i = 0; i < height; ++i)
        {
            // The row's key stays on the stack below the row table until the rawset after the
            // inner loop uses both. With min_y = -2 the first row gets key -1. The sum is done in
            // double so that it cannot overflow an integer.
            lua_pushnumber(L, (double)min_y + i + 1);
            lua_createtable(L, 0, width);
            for (int32_t j = 0; j < width; ++j)
            {
                lua_pushnumber(L, (double)min_x + j + 1);
                lua_pushnumber(L, TileGridGetTile(c, (uint32_t)layer, (uint32_t)j, (uint32_t)i));
                lua_rawset(L, -3);
            }
            lua_rawset(L, -3);
        }
        return 1;
    }

    // Returns x, y, width and height. Only the corner is shifted to 1-based; with min_x = -2 and
    // width 5 the script gets -1 and 5, so its columns run from -1 to 3.
    static int TileMapGetBounds(lua_State* L)
    {
        qeMessage::URL url;
        TileGridComponent* c = CheckTileMap(L, &url);
        int32_t min_x, min_y, width, height;
        TileGridGetBounds(c, &min_x, &min_y, &width, &height);
        lua_pushnumber(L, (double)min_x + 1);
        lua_pushnumber(L, (double)min_y + 1);
        lua_pushnumber(L, width);
        lua_pushnumber(L, height);
        return 4;
    }

    static int TileMapSetVisible(lua_State* L)
    {
        qeMessage::URL url;
        TileGridComponent* c = CheckTileMap(L, &url);
        uint64_t layer_hash = qeScript::CheckHashOrString(L, 2);
        int32_t layer = TileGridFindLayer(c, layer_hash);
        // Unlike set_tile and the read functions, which log and return, an unknown layer raises
        // here.
        if (layer < 0)
            return luaL_error(L, "Could not find layer '%s'.", qeHashReverseSafe64(layer_hash));
        // A missing third argument reads as false and hides the layer.
        bool visible = lua_toboolean(L, 3) != 0;
        TileGridSetLayerVisible(c, (uint32_t)layer, visible);
        qeMessage::URL sender;
        if (!qeScript::GetURL(L, &sender))
            return luaL_error(L, "tilemap.set_visible is not available from this script-type.");
        qeGameSystemYDF::EnableGridShapeLayer enable;
        // Passes the new state on to the game object's components, again using the layer index as
        // the shape index.
        enable.m_Shape = (uint32_t)layer;
        enable.m_Enable = visible ? 1 : 0;
        PostToGameObject(L, &sender, &url, qeGameSystemYDF::EnableGridShapeLayer::m_YDFDescriptor, &enable, sizeof(enable));
        return 0;
    }

    static const luaL_Reg TILEMAP_FUNCTIONS[] = {
        { "reset_constant", TileMapResetConstant },
        { "set_tile", TileMapSetTile },
        { "get_tile", TileMapGetTile },
        { "get_tiles", TileMapGetTiles },
        { "get_tile_info", TileMapGetTileInfo },
        { "get_bounds", TileMapGetBounds },
        { "set_visible", TileMapSetVisible },
        { 0, 0 },
    };

    void ScriptTileMapRegister(lua_State* L)
    {
        int top = lua_gettop(L);
        luaL_register(L, "tilemap", TILEMAP_FUNCTIONS);
        const struct
        {
            // The first three are single bits that can be added together. The negative two are
            // whole orientations that set_tile turns back into bits by taking the absolute value.
            const char* m_Name;
            int         m_Value;
        } constants[] = { { "H_FLIP", 1 }, { "V_FLIP", 2 }, { "ROTATE_90", 4 }, { "ROTATE_180", -3 }, { "ROTATE_270", -7 } };
        for (const auto& constant : constants)
        {
            lua_pushnumber(L, constant.m_Value);
            lua_setfield(L, -2, constant.m_Name);
        }
        // Drops the module table by returning to the height recorded on entry.
        lua_settop(L, top);
    }

    static int32_t InitializeTileMap(qeExtension::InitParams* params)
    {
        // Without a Lua state there is nowhere to register the module, so -1 is returned in place
        // of 0.
        if (!params->m_L)
            return -1;
        ScriptTileMapRegister(params->m_L);
        return 0;
    }

    // Has static storage because its address is handed to the extension system and must remain
    // valid after the registering function returns.
    static qeExtension::DescriptorStorage g_ScriptTileMapExtension;

    void RegisterScriptTileMapExtension()
    {
        qeExtension::AddExtensionDescriptor(&g_ScriptTileMapExtension.m_Descriptor, sizeof(g_ScriptTileMapExtension), "ScriptTileMap",
                                            0, 0, InitializeTileMap, 0, 0, 0);
    }
}
