#pragma once
// A script context with the core modules, for the targets whose inputs reach
// Lua (module code, message tables).
#include <string.h>

#include <qesdk/script/script.h>

namespace qeFuzz
{
    inline qeScript::HContext NewScriptContext()
    {
        qeScript::ContextParams params;
        memset((void*)&params, 0, sizeof(params));
        qeScript::HContext context = qeScript::NewContext(params);
        qeScript::InitializeContext(context);
        return context;
    }
}
