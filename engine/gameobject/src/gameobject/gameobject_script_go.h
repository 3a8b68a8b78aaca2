#pragma once
// The "go" Lua module (gameobject_script_go.cpp): the parts that other Lua
// modules of the game-object system use.
#include <stdint.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/message.h>

namespace qeGameObject
{
    // The game object of the current script instance, its collection and its
    // component's address. Raises when the current instance is no
    // "GOScriptInstance"; false when its game object is gone.
    bool      GetCallingInstance(lua_State* L, Collection** out_collection, Instance** out_instance, qeMessage::URL* out_url);
    // The instance named by the argument at index when it is the last one and
    // not nil (a url in the calling collection, else a Lua error), otherwise
    // the caller.
    Instance* ResolveInstanceArgument(lua_State* L, int index, Collection* collection, Instance* caller);
    HInstance GetInstanceFromLua(lua_State* L, int index);    // the same, from the current instance; raises without one

    // Completion function of animations started from Lua: user data 1 is the
    // calling script instance (the listener key), user data 2 the script
    // callback, invoked (finished only) with the component's url and the
    // property id, then destroyed.
    void      AnimationCompleted(HInstance instance, uint64_t component_id, uint64_t property_id, bool finished,
                                 void* user_data1, void* user_data2);

    // Registers the table "go" with its functions and constants (the user
    // types are RegisterGoModule's business, gameobject.h).
    void      RegisterGoModuleFunctions(lua_State* L);
}
