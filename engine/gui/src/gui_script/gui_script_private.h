#pragma once
// Shared by the files of the "gui" module.
extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

#include <qesdk/ylib/vmath.h>

namespace qeGui
{
    // The module table's functions, ending with {0, 0}.
    const luaL_Reg* GetModuleFunctions();
    // Property, placement and animation functions, ending with {0, 0}.
    const luaL_Reg* GetPropertyFunctions();
    // A vector4 or vector3 argument as a vector3 (x, y, z).
    qeVMath::Vector3 CheckPosition(lua_State* L, int index);
}
