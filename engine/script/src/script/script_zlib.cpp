// The Lua module "zlib" and the openers of the socket and bit-operations
// libraries.
#include <qesdk/script/script_zlib.h>

#include <string.h>

#include "ylib/zlib.h"
#include "script/script_zlib_private.h"

extern "C"
{
    // The socket library's core module (linked statically with the script runtime).
    int luaopen_socket_core(lua_State* L);
}

namespace qeScript
{
    bool ZlibAppend(void* context, const void* buffer, uint32_t buffer_size)
    {
        ZlibOutput* output = (ZlibOutput*)context;
        if (output->m_Capacity - output->m_Size < buffer_size)
        {
            uint64_t needed = (uint64_t)output->m_Size + buffer_size;
            if (needed > ZLIB_MAX_OUTPUT)
                return false;
            uint64_t capacity = (uint64_t)output->m_Capacity * 2;
            if (capacity < needed)
                capacity = needed;
            if (capacity > ZLIB_MAX_OUTPUT)
                capacity = ZLIB_MAX_OUTPUT;
            uint8_t* data = (uint8_t*)realloc(output->m_Data, (size_t)capacity);
            if (data == 0)
                return false;
            output->m_Data = data;
            output->m_Capacity = (uint32_t)capacity;
        }
        if (buffer_size > 0)
            memcpy(output->m_Data + output->m_Size, buffer, buffer_size);
        output->m_Size += buffer_size;
        return true;
    }

    // Runs one direction and, on success, pushes the output. The output is
    // released when this returns (or when pushing it raises), so the caller
    // may raise.
    static int32_t Transform(lua_State* L, bool inflate)
    {
        size_t input_size;
        const char* input = lua_tolstring(L, 1, &input_size);
        ZlibOutput output;
        output.m_Data = (uint8_t*)malloc(ZLIB_OUTPUT_STEP);
        output.m_Capacity = output.m_Data ? ZLIB_OUTPUT_STEP : 0;
        int32_t result;
        if (input_size > UINT32_MAX)
            result = qeZlib::RESULT_BUF_ERROR;
        else if (inflate)
            result = qeZlib::Inflate(input, (uint32_t)input_size, &output, ZlibAppend);
        else
            result = qeZlib::Deflate(input, (uint32_t)input_size, ZLIB_DEFLATE_LEVEL, &output, ZlibAppend);
        if (result == 0)
            lua_pushlstring(L, (const char*)output.m_Data, output.m_Size);
        return result;
    }

    static int Zlib_Inflate(lua_State* L)
    {
        luaL_checklstring(L, 1, 0);
        int32_t result = Transform(L, true);
        if (result != 0)
            return RaiseError(L, "Failed to inflate buffer (%d)", result);
        return 1;
    }

    static int Zlib_Deflate(lua_State* L)
    {
        luaL_checklstring(L, 1, 0);
        int32_t result = Transform(L, false);
        if (result != 0)
            return RaiseError(L, "Failed to deflate buffer (%d)", result);
        return 1;
    }

    static const luaL_Reg ZLIB_FUNCTIONS[] = {
        {"inflate", Zlib_Inflate},
        {"deflate", Zlib_Deflate},
        {0, 0}};

    void InitializeZlib(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        luaL_register(L, "zlib", ZLIB_FUNCTIONS);
        lua_pop(L, 1);
    }

    void InitializeLuaSocket(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        int top = lua_gettop(L);
        lua_pushcfunction(L, luaopen_socket_core);
        lua_pushliteral(L, "socket.core");
        // Builds of the library for newer Lua versions only return their
        // table; the global and package.loaded["socket"] (what require
        // finds) are set here in either case.
        if (PCall(L, 1, 1) == 0 && lua_istable(L, -1))
        {
            lua_pushvalue(L, -1);
            lua_setglobal(L, "socket");
            lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
            if (lua_istable(L, -1))
            {
                lua_pushvalue(L, -2);
                lua_setfield(L, -2, "socket");
            }
        }
        lua_settop(L, top);
    }

    void InitializeBitOp(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        int top = lua_gettop(L);
        lua_pushcfunction(L, luaopen_bit);
        lua_pushliteral(L, LUA_BITLIBNAME);
        PCall(L, 1, LUA_MULTRET);
        lua_settop(L, top);
    }
}
