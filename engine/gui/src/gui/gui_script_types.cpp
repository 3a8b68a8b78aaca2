// The script side of the GUI context. The "gui" module and its script types
// register here once they exist; until then only the scene instance's
// metatable and the scripts' are made, so that both are typed userdata.
#include "gui_private.h"

#include <qesdk/script/script.h>

namespace qeGui
{
    void RegisterScriptTypes(HContext context)
    {
        if (!context->m_LuaState)
            return;
        qeScript::RegisterUserTypeMetatable(context->m_LuaState, "GuiScriptInstance", 0);
        // The "gui" module's functions and constants join the state here.
    }
}
