#pragma once
// The Lua module "zlib" (inflate and deflate of Lua strings) and the openers of
// the two libraries the script context adds beside the engine's modules: the
// socket library's core as the global "socket" and the bit-operations library
// as "bit". Each function leaves the Lua stack as it found it.
//
// Order inside InitializeContext: InitializeZlib (after "json"), then
// InitializeLuaSocket, InitializeBitOp, then the "graphics" module.
#include <qesdk/script/script.h>

namespace qeScript
{
    const uint32_t ZLIB_OUTPUT_STEP = 32768;    // initial capacity of an output buffer (it grows geometrically)
    const int32_t  ZLIB_DEFLATE_LEVEL = 3;      // compression level of zlib.deflate

    void InitializeZlib(lua_State* L);          // the global "zlib"
    void InitializeLuaSocket(lua_State* L);     // the socket library's core, as the global "socket"
    void InitializeBitOp(lua_State* L);         // the bit-operations library, as the global "bit"
}
