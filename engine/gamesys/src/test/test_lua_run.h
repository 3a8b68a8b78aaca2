#pragma once
// Runs a chunk of Lua in a test: the error text, or "" when it ran. The
// stack is left as it was found either way.
#include <string>

#include <qesdk/script/script.h>

namespace qeGameSystemTest
{
    inline std::string RunLua(lua_State* L, const std::string& code)
    {
        int top = lua_gettop(L);
        std::string error;
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0)
        {
            error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
            lua_pop(L, 1);
        }
        lua_settop(L, top);
        return error;
    }
}
