// "bullet3d.constraint": constraint handles and the hooks that keep them in
// step with their worlds and bodies. Until constraints are built the table
// is empty and the hooks have nothing to forget.
#include "script_bullet3d.h"

#include <qesdk/script/script.h>

namespace qeGameSystem
{
    static uint32_t g_ConstraintTypeHash = 0;

    void RegisterBullet3DConstraintModule(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        static const luaL_Reg no_functions[] = { { 0, 0 } };
        g_ConstraintTypeHash = qeScript::RegisterUserType(L, "bullet3d_constraint", 0, no_functions);
        lua_newtable(L);
        lua_setfield(L, -2, "constraint");
    }

    void ClearBullet3DConstraints()
    {
        g_ConstraintTypeHash = 0;
    }

    void OnBullet3DConstraintWorldDeleted(btDiscreteDynamicsWorld*) {}
    void OnBullet3DConstraintBodyDeleted(btCollisionObject*) {}
    void OnBullet3DConstraintBodyEnabled(btDiscreteDynamicsWorld*, btCollisionObject*, bool) {}
}
