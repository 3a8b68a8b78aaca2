// The Lua module "zlib" and the openers of the socket and bit-operations
// libraries.
#include <qesdk/script/script_zlib.h>

#include <qesdk/ylib/array.h>
#include "ylib/zlib.h"

extern "C"
{
    // The socket library's core module (linked statically with the script runtime).
    int luaopen_socket_core(lua_State* L);
}

namespace qeScript
{
    // Appends every piece; grows by the step, or by exactly the missing amount
    // when more than a step is missing.
    static bool AppendToArray(void* context, const void* buffer, uint32_t buffer_size)
    {
        qeArray<uint8_t>* output = (qeArray<uint8_t>*)context;
        if (output->Remaining() < buffer_size)
        {
            uint32_t missing = buffer_size - output->Remaining();
            output->OffsetCapacity((int32_t)(missing > ZLIB_OUTPUT_STEP ? missing : ZLIB_OUTPUT_STEP));
        }
        output->PushArray((const uint8_t*)buffer, buffer_size);
        return true;
    }

    // Runs one direction and, on success, pushes the output. The output array
    // is gone when this returns, so the caller may raise.
    static int32_t Transform(lua_State* L, bool inflate)
    {
        size_t input_size;
        const char* input = lua_tolstring(L, 1, &input_size);
        qeArray<uint8_t> output;
        output.SetCapacity(ZLIB_OUTPUT_STEP);
        int32_t result;
        if (input_size > UINT32_MAX)
            result = qeZlib::RESULT_BUF_ERROR;
        else if (inflate)
            result = qeZlib::Inflate(input, (uint32_t)input_size, &output, AppendToArray);
        else
            result = qeZlib::Deflate(input, (uint32_t)input_size, ZLIB_DEFLATE_LEVEL, &output, AppendToArray);
        if (result == 0)
            lua_pushlstring(L, (const char*)output.Begin(), output.Size());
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
        lua_call(L, 1, 1);
        // Builds of the library for newer Lua versions only return their
        // table; the global is set here in either case.
        if (lua_istable(L, -1))
            lua_setglobal(L, "socket");
        lua_settop(L, top);
    }

    void InitializeBitOp(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        int top = lua_gettop(L);
        lua_pushcfunction(L, luaopen_bit);
        lua_pushliteral(L, LUA_BITLIBNAME);
        lua_call(L, 1, LUA_MULTRET);
        lua_settop(L, top);
    }
}
