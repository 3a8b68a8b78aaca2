// The Lua module "json" and the native JSON entry points, over the codec in
// luacjson/.
#include <qesdk/script/script_json.h>

#include <stdlib.h>

#include <qesdk/ylib/log.h>
#include "script/luacjson/lua_cjson.h"

namespace qeScript
{
    // Converts between JSON text and Lua values over one codec, for native callers and for the Lua
    // module registered as json. The native decode path logs a failure and restores the stack,
    // while the Lua functions pass the script's arguments to the codec from stack slots 1 and 2.
    int DecodeJson(lua_State* L, const char* json, size_t json_length)
    {
        return DecodeJson(L, 2, json, json_length);
    }

    int DecodeJson(lua_State* L, int options_index, const char* json, size_t json_length)
    {
        // The height is taken before Decode can push anything, so a failure can cut the stack back
        // to it.
        int top = lua_gettop(L);
        char error[qeJsonCodec::ERROR_BUFFER_SIZE];
        int result = qeJsonCodec::Decode(L, options_index, json, json_length, 0, error);
        if (result == 0)
        {
            // No partial value stays behind.
            lua_settop(L, top);
            qeLogError("%s", error);
        }
        return result;
    }

    int EncodeJson(lua_State* L, char** out_json, size_t* out_json_length)
    {
        return EncodeJson(L, 1, 2, out_json, out_json_length);
    }

    // The text belongs to the caller afterwards and is released with free, as Json_Encode does.
    int EncodeJson(lua_State* L, int value_index, int options_index, char** out_json, size_t* out_json_length)
    {
        return qeJsonCodec::Encode(L, value_index, options_index, out_json, out_json_length);
    }

    static int Json_Decode(lua_State* L)
    {
        if (lua_gettop(L) == 0)
            return RaiseError(L, "json.decode requires one argument.");
        size_t length;
        const char* json = luaL_checklstring(L, 1, &length);
        return qeJsonCodec::Decode(L, 2, json, length, 1, 0);
    }

    static int Json_Encode(lua_State* L)
    {
        if (lua_gettop(L) == 0)
            return RaiseError(L, "json.encode requires one argument.");
        char* json = 0;
        size_t length = 0;
        qeJsonCodec::Encode(L, 1, 2, &json, &length);
        // Lua copies the bytes, so the buffer can be freed right after.
        lua_pushlstring(L, json, length);
        free(json);
        return 1;
    }

    static const luaL_Reg JSON_FUNCTIONS[] = {
        {"decode", Json_Decode},
        {"encode", Json_Encode},
        {0, 0}};

    void InitializeJson(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        // The module table stays on the stack for the null field below, and the last pop brings
        // the height back to where it began.
        luaL_register(L, "json", JSON_FUNCTIONS);
        // Every null light userdata is json.null.
        lua_pushlightuserdata(L, 0);
        lua_setfield(L, -2, "null");
        lua_pop(L, 1);
    }
}
