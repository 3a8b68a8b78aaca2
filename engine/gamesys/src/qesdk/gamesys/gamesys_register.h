#pragma once
// The fixed lists of game-system types. Engine initialisation calls
// RegisterGameSystemResourceTypes before it makes the resource factory and
// RegisterGameSystemComponentTypes before it creates the component types of
// the register; each links the static descriptors of the types below once.
// New game-system types are added to both lists in gamesys_register.cpp.
#include <stdint.h>

struct lua_State;

namespace qeGameSystem
{
    void RegisterGameSystemResourceTypes();   // "bufferc", "factoryc", "collectionproxyc", "collectionfactoryc", the visual types
    void RegisterGameSystemComponentTypes();  // "factoryc", "collectionproxyc", "collectionfactoryc"

    struct ScriptModuleContext;

    // The game-system Lua modules ("buffer", "factory", "collectionproxy",
    // "collectionfactory") in the context's Lua state, for each script
    // context that runs game-object scripts.
    void RegisterGameSystemScriptModules(const ScriptModuleContext& context);
}
