#pragma once
// Shared by the "gui" module tests: Lua of the GUI context run with a scene
// as the current script instance, as GUI script callbacks do.
#include <string>

#include <qesdk/gui/gui_script.h>
#include <qesdk/script/script_instance.h>

#include "test_gui.h"

namespace qeGuiTest
{
    class GuiModuleTest : public GuiTest
    {
    protected:
        lua_State* L = 0;

        void SetUp() override
        {
            GuiTest::SetUp();
            L = qeGui::GetLuaState(m_Context);
        }

        // Runs `code` with `scene` current (none: no instance); "" or the error.
        std::string Run(qeGui::HScene scene, const std::string& code)
        {
            int top = lua_gettop(L);
            if (scene)
                lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_InstanceReference);
            else
                lua_pushnil(L);
            qeScript::SetInstance(L);
            std::string error;
            if (luaL_dostring(L, code.c_str()) != 0)
                error = lua_tostring(L, -1);
            lua_settop(L, top);
            lua_pushnil(L);
            qeScript::SetInstance(L);
            return error;
        }

        // "" when `code`, run after `prelude`, raises an error holding `error`.
        std::string RunRaises(qeGui::HScene scene, const std::string& prelude, const std::string& code, const std::string& error)
        {
            return Run(scene, prelude + "\nlocal ok, e = pcall(function() " + code + " end)\nassert(not ok and e:find([[" + error +
                                  "]], 1, true), e)");
        }

        qeGui::HNode Named(qeGui::HScene scene, const char* id, qeGui::NodeType type, float x, float y, float z)
        {
            qeGui::HNode node = qeGui::NewNode(scene, V3(x, y, z), V3(10, 10), type, 7);
            qeGui::SetNodeId(scene, node, id);
            return node;
        }
    };
}
