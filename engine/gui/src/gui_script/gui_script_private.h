#pragma once
// Shared by the files of the "gui" module.
extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

#include <qesdk/gui/gui.h>
#include <qesdk/ylib/vmath.h>

namespace qeGui
{
    // The module table's functions, ending with {0, 0}.
    const luaL_Reg* GetModuleFunctions();
    // Property, placement and animation functions, ending with {0, 0}.
    const luaL_Reg* GetPropertyFunctions();
    // Text, font, texture, material, layer, flipbook and layout functions.
    const luaL_Reg* GetResourceFunctions();
    // Pie, clipping, particle-effect and keyboard functions.
    const luaL_Reg* GetEffectFunctions();
    // A name argument: a string (a number counts as its text) or a hash;
    // `out_text` gets what an error message shows.
    uint64_t CheckName(lua_State* L, int index, const char** out_text);
    // (node) -> number and (node, number) through a scene getter and setter.
    int GetNodeNumber(lua_State* L, float (*get)(HScene, HNode));
    int SetNodeNumber(lua_State* L, void (*set)(HScene, HNode, float));
    // A vector4 or vector3 argument as a vector3 (x, y, z).
    qeVMath::Vector3 CheckPosition(lua_State* L, int index);
    // A mode number (argument 2) truncated to an integer; NaN, infinities
    // and numbers past 32 bits raise `format` with the value as the script
    // gave it. The setters keep what bits they store.
    int32_t CheckMode(lua_State* L, const char* format);
}
