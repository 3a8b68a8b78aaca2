// The script side of the GUI context: the "gui" module and its script types
// join the context's state when the context is made.
#include "gui_private.h"

#include <qesdk/gui/gui_script.h>

namespace qeGui
{
    void RegisterScriptTypes(HContext context)
    {
        if (!context->m_LuaState)
            return;
        InitializeScript(context->m_ScriptContext);
    }
}
