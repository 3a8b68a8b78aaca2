#pragma once
// Shared by the files of the "gui" module.
extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

namespace qeGui
{
    // The module table's functions, ending with {0, 0}.
    const luaL_Reg* GetModuleFunctions();
}
