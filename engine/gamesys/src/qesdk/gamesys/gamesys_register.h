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
    void RegisterGameSystemResourceTypes();   // "factoryc", "collectionproxyc", "collectionfactoryc"
    void RegisterGameSystemComponentTypes();  // "factoryc", "collectionproxyc", "collectionfactoryc"

    // The game-system Lua modules ("factory", "collectionproxy",
    // "collectionfactory"), for each script context that
    // runs game-object scripts.
    void RegisterGameSystemScriptModules(lua_State* L);
}
