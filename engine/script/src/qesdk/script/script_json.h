#pragma once
// JSON for scripts and for native code: the Lua module "json" (decode, encode
// and the value json.null) and the native entry points other subsystems use to
// turn JSON text into Lua values (HTTP responses, files, messages) and Lua
// values into JSON text.
//
// Decoding reads exactly the given number of bytes; the text needs no
// terminating zero. A zero byte inside the text ends it.
//
// Options (a table; any other value means none): "decode_null_as_userdata"
// (default false: JSON null becomes nil; true: json.null) and
// "encode_empty_table_as_object" (default true: {} for an empty table; false: []).
#include <stddef.h>
#include <qesdk/script/script.h>

namespace qeScript
{
    // Registration (called by InitializeContext after the module loader, before "zlib")
    void InitializeJson(lua_State* L);                                   // the global "json"; stack unchanged

    // Native decoding: 1 with the value pushed; 0 on failure with the stack as
    // it was and the failure text logged as an ERROR. Never raises.
    int DecodeJson(lua_State* L, const char* json, size_t json_length);                    // options at stack index 2
    int DecodeJson(lua_State* L, int options_index, const char* json, size_t json_length); // options at options_index

    // Native encoding: 1, with a heap text ending in a zero byte (free it with
    // free) and its length without the zero. Raises the encoder's Lua errors.
    int EncodeJson(lua_State* L, char** out_json, size_t* out_json_length);                // value at 1, options at 2
    int EncodeJson(lua_State* L, int value_index, int options_index, char** out_json, size_t* out_json_length);
}
