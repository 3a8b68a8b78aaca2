// The "world" sub-table of "b2d".
#include "script_box2d_private.h"

namespace qeGameSystem
{
    void RegisterBox2DWorldFunctions(lua_State* L)
    {
        lua_newtable(L);
        lua_setfield(L, -2, "world");
    }
}
