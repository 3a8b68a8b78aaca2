// Decodes arbitrary bytes as JSON text with the native (non-raising) decoder,
// the text placed flush against the end of its allocation so that any read
// past the given length is caught. A decoded value is encoded again and the
// encoding must decode.
#include "script/luacjson/lua_cjson.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C"
{
#include <lauxlib.h>
#include <lualib.h>
}

#include "quiet_log.h"

static void Check(bool condition)
{
    if (!condition)
        abort();
}

// [value, options] -> [text]; raises the encoder's errors.
static int EncodeValue(lua_State* L)
{
    char* json = 0;
    size_t length = 0;
    qeJsonCodec::Encode(L, 1, 2, &json, &length);
    Check(json != 0 && json[length] == 0);
    lua_pushlstring(L, json, length);
    free(json);
    return 1;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static lua_State* L = luaL_newstate();
    if (size == 0)
        return 0;

    // The first byte picks the options; the rest is the text.
    bool null_as_userdata = (data[0] & 1) != 0;
    size_t length = size - 1;
    char* text = (char*)malloc(length > 0 ? length : 1);
    memcpy(text, data + 1, length);
    const char* json = length > 0 ? text : text + 1;   // empty: a pointer at the end of the block

    lua_settop(L, 0);
    lua_createtable(L, 0, 2);
    lua_pushboolean(L, null_as_userdata);
    lua_setfield(L, -2, "decode_null_as_userdata");
    lua_pushboolean(L, data[0] & 2);
    lua_setfield(L, -2, "encode_empty_table_as_object");
    int options = lua_gettop(L);

    char error[qeJsonCodec::ERROR_BUFFER_SIZE];
    error[0] = 0;
    int result = qeJsonCodec::Decode(L, options, json, length, 0, error);
    free(text);
    if (result == 0)
    {
        Check(error[0] != 0 && strlen(error) < sizeof(error));
        lua_settop(L, 0);
        return 0;
    }
    Check(lua_gettop(L) == options + 1);

    // Sparse arrays and NaN are refused by the encoder; anything it writes
    // must read back.
    lua_pushcfunction(L, EncodeValue);
    lua_pushvalue(L, options + 1);
    lua_pushvalue(L, options);
    if (lua_pcall(L, 2, 1, 0) == 0)
    {
        size_t encoded_length;
        const char* encoded = lua_tolstring(L, -1, &encoded_length);
        char* copy = (char*)malloc(encoded_length + 1);
        memcpy(copy, encoded, encoded_length);
        Check(qeJsonCodec::Decode(L, options, copy, encoded_length, 0, error) == 1);
        free(copy);
    }
    lua_settop(L, 0);
    lua_gc(L, LUA_GCSTEP, 0);
    return 0;
}
