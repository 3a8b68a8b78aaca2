#pragma once
// What the "vmath" module file shares with the vector types' file.
#include <qesdk/script/script_vmath.h>

namespace qeScript
{
    extern const char VMATH_MODULE_NAME[];   // "vmath"

    void RegisterVmathTypes(lua_State* L);   // the five userdata types, in the order vector, vector3, vector4, quat, matrix4

    // Raises a Lua error whose text lua_pushfstring makes of format and the
    // arguments, so that "%f" prints numbers the way Lua prints them.
    int RaiseLuaFormatted(lua_State* L, const char* format, ...);
}
