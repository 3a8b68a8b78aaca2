// "bullet3d.rigid_body": the functions of rigid bodies (collision-object
// handles of objects that are rigid bodies). The table stands empty until
// they are built.
#include "script_bullet3d.h"

#include <qesdk/script/script.h>

namespace qeGameSystem
{
    void RegisterBullet3DRigidBodyModule(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        lua_newtable(L);
        lua_setfield(L, -2, "rigid_body");
    }
}
