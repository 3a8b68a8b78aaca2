// The "gui" module's node functions: finding nodes by id, their ids,
// deletion and position.
#include <qesdk/gui/gui_script.h>

#include "gui/gui_private.h"

#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>

#include "gui_script_private.h"

namespace qeGui
{
    static int GetNode_(lua_State* L)
    {
        HScene scene = CheckScene(L);
        HNode node = 0;
        int type = lua_type(L, 1);
        if (type == LUA_TSTRING || type == LUA_TNUMBER)
        {
            const char* id = lua_tostring(L, 1);
            node = GetNodeById(scene, id);
            if (!node)
                return qeScript::RaiseError(L, "No such node: %s", id);
        }
        else
        {
            uint64_t id = qeScript::CheckHash(L, 1);
            node = GetNodeById(scene, id);
            if (!node)
                return qeScript::RaiseError(L, "No such node: '%s'", qeHashReverseSafe64(id));
        }
        PushNode(L, scene, node);
        return 1;
    }

    static int GetId(lua_State* L)
    {
        Node* node = CheckNode(L, 1, 0);
        qeScript::PushHash(L, node->m_NodeId);
        return 1;
    }

    static int DeleteNode_(lua_State* L)
    {
        HNode handle = 0;
        Node* node = CheckNode(L, 1, &handle);
        if (node->m_IsBone)
            return qeScript::RaiseError(L, "Unable to delete bone nodes");
        SetNodeDeleted(GetScene(L), handle, true);
        return 0;
    }

    static int GetPosition(lua_State* L)
    {
        Node* node = CheckNode(L, 1, 0);
        const qeVMath::Vector4& p = node->m_Properties[PROPERTY_POSITION];
        qeScript::PushVector3(L, qeVMath::Vector3(p.x, p.y, p.z));
        return 1;
    }

    static const luaL_Reg MODULE_FUNCTIONS[] = {
        {"get_node", GetNode_},
        {"get_id", GetId},
        {"delete_node", DeleteNode_},
        {"get_position", GetPosition},
        {0, 0},
    };

    const luaL_Reg* GetModuleFunctions()
    {
        return MODULE_FUNCTIONS;
    }
}
