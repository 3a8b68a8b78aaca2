#pragma once
// The "material" and "compute" Lua modules: scripts read and change a loaded
// material ("materialc") or compute program ("computec") resource: vertex
// attributes (materials only), samplers, constants and the textures bound to
// the samplers. Changes act on the shared program and its resource record,
// so every user sees them from its next draw or dispatch, until the resource
// is reloaded. Main thread only.
//
// The engine installs them through the native extensions "ScriptMaterial"
// and "ScriptCompute", whose init registers the module into the extension
// parameters' Lua state and keeps their resource factory.
#include <qesdk/resource/resource.h>

struct lua_State;

namespace qeGameSystem
{
    // Open the module table in `L` (the stack is left as found) and keep
    // the factory its functions resolve paths with; Finalize forgets it.
    void ScriptMaterialRegister(lua_State* L, qeResource::HFactory factory);
    void ScriptMaterialFinalize();
    void ScriptComputeRegister(lua_State* L, qeResource::HFactory factory);
    void ScriptComputeFinalize();

    void RegisterScriptMaterialExtension();   // links the "ScriptMaterial" descriptor (before start-up)
    void RegisterScriptComputeExtension();    // links the "ScriptCompute" descriptor (before start-up)
}
