#pragma once
// Game-object scripts and the script services of the game-object system.
//
// A compiled game-object script is loaded once into the script context's Lua
// state as a Script; every script component that uses it gets a
// ScriptInstance. Both are full Lua userdata, of the user types "GOScript"
// (a script whose chunk is running) and "GOScriptInstance" (a running
// component), so that Lua code and the script runtime can tell them apart.
//
// The services below are what the script modules of the game-object system
// and of other subsystems (component modules, GUI) use from inside Lua calls:
// finding the game object of the running script, resolving a url argument to
// a component, posting callback envelopes, reading property option tables,
// turning property results into Lua values or Lua errors, and loading the Lua
// modules a script requires.
//
// Main thread only. The functions that take a Lua state and are documented to
// raise do so with luaL_error; nothing with a destructor is alive when they do.
#include <stdint.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/message.h>

namespace qeGameObjectYDF
{
    struct LuaModule;
}

namespace qeYDF
{
    struct MessageDescriptor;
}

namespace qeGameObject
{
    struct Script;                 // a loaded game-object script ("GOScript")
    struct ScriptInstance;         // one script component's instance ("GOScriptInstance")
    struct ScriptComponentWorld;   // the script component world of one collection

    // The Lua callbacks of a script, by index into its function references.
    enum ScriptFunction
    {
        SCRIPT_FUNCTION_INIT         = 0,   // "init"(self, self)
        SCRIPT_FUNCTION_FINAL        = 1,   // "final"(self)
        SCRIPT_FUNCTION_UPDATE       = 2,   // "update"(self, dt)
        SCRIPT_FUNCTION_LATE_UPDATE  = 3,   // "late_update"(self, dt)
        SCRIPT_FUNCTION_FIXED_UPDATE = 4,   // "fixed_update"(self, dt)
        SCRIPT_FUNCTION_ONMESSAGE    = 5,   // "on_message"(self, message_id, message, sender)
        SCRIPT_FUNCTION_ONINPUT      = 6,   // "on_input"(self, action_id, action)
        SCRIPT_FUNCTION_ONRELOAD     = 7,   // "on_reload"(self)
        MAX_SCRIPT_FUNCTION_COUNT    = 8,
    };

    const char* GetScriptFunctionName(ScriptFunction function);          // "init", ...; null outside the enumeration

    // Registration (links the static descriptors; the engine calls these once)
    void     RegisterScriptComponentType();                              // component type "scriptc"
    void     RegisterScriptResourceType();                               // resource type "scriptc" (context: the game-object script context)
    void     RegisterLuaResourceType();                                  // resource type "luac" (context: a qeArray<qeScript::HContext>* of every script context)
    void     RegisterAnimResourceType();                                 // resource type "animc" (loads nothing)

    // The user types (registered by RegisterScriptUserTypes)
    void     RegisterScriptUserTypes(lua_State* L);                      // "GOScript" and "GOScriptInstance" with their meta functions; idempotent per state
    uint32_t GetScriptUserTypeHash();                                    // type hash of "GOScript"
    uint32_t GetScriptInstanceUserTypeHash();                            // type hash of "GOScriptInstance"

    // The "go" module: the user types above, then the table "go" with its
    // functions and constants. InitializeScriptModule (gameobject.h) calls it.
    void     RegisterGoModule(qeScript::HContext context);

    // Scripts (the "scriptc" resource owns them)
    Script*  NewScript(lua_State* L, qeGameObjectYDF::LuaModule* module); // loads the module; null (logged) on failure; the module stays the caller's until DeleteScript
    bool     ReloadScript(Script* script, qeGameObjectYDF::LuaModule* module); // on success the script runs the new module; on failure it keeps the old one and its callbacks
    void     DeleteScript(Script* script);                               // releases the references; the module is not freed
    qeGameObjectYDF::LuaModule* GetScriptModule(Script* script);
    bool     HasScriptFunction(Script* script, ScriptFunction function); // the script defines that callback

    // Script instances (the script component owns them)
    ScriptInstance* NewScriptInstance(ScriptComponentWorld* world, Script* script, HInstance instance, uint16_t component_index);
    void            DeleteScriptInstance(ScriptInstance* script_instance);
    Script*         GetScriptInstanceScript(ScriptInstance* script_instance);
    HInstance       GetScriptInstanceGameObject(ScriptInstance* script_instance);

    // ------------------------------------------------------------------ script services

    // The game object of the running script: a "GOScriptInstance" answers its
    // own; another userdata whose metatable holds "__get_game_object" (a light
    // userdata pointing at a GetGameObjectFunction) answers through it. 0 when
    // there is none. The typed form accepts only current instances of that user
    // type (0 accepts any). The stack is left as found. A script of a collection
    // that a replacement took down gets the object of the same id in the
    // collection that replaced it, where there is one.
    typedef HInstance (*GetGameObjectFunction)(lua_State* L, void* user_data);
    HInstance GetScriptOwnerInstance(lua_State* L);
    HInstance GetScriptOwnerInstanceOfType(lua_State* L, uint32_t user_type_hash);

    // Resolves the url at index to a component of the caller's collection
    // (which must be `collection`). With a type extension ("spritec", ...) the
    // component must be of that type. Raises on every failure; each out
    // pointer may be null.
    void LookupComponentFromLua(lua_State* L, int index, HCollection collection, const char* component_ext,
                                void** out_user_data, qeMessage::URL* out_url, void** out_world);

    // The current instance when it is a script whose chunk runs, else null.
    Script* GetScriptFromLua(lua_State* L);
    // The game object behind a script instance (0 when gone); its collection through out_collection (may be null).
    HInstance GetInstanceFromScriptInstance(ScriptInstance* script_instance, HCollection* out_collection);
    // The "GOScriptInstance" at index; raises otherwise.
    ScriptInstance* CheckScriptInstance(lua_State* L, int index);
    // The current instance as a "GOScriptInstance"; raises otherwise. The stack is left as found.
    ScriptInstance* CheckScriptInstance(lua_State* L);

    // Callback envelopes. A "script_message" carries a payload message of
    // another type to a script component, optionally naming a function of the
    // receiver's instance context (function_ref is the context reference plus
    // 2; 0 means "on_message"). A "script_unref_message" asks the receiver to
    // release such a reference. Both post from sender to receiver and answer
    // RESULT_OK or RESULT_UNKNOWN_ERROR (logged).
    Result SendScriptMessageEnvelope(const qeYDF::MessageDescriptor* payload_descriptor, const void* payload, uint32_t payload_size,
                                     const qeMessage::URL* sender, const qeMessage::URL* receiver, uint32_t function_ref, bool unref_function);
    Result SendScriptUnrefMessage(const qeMessage::URL* sender, const qeMessage::URL* receiver, uint32_t reference);

    // Callbacks that ride on requests. A request that carries a callback of
    // its sender's script instance (sound.play, sprite.play_flipbook,
    // particlefx.play) is posted with a destroy callback that releases it;
    // a receiver that keeps the callback, or calls it, takes it over first.
    // Whatever drops the request (no such instance or component, a component
    // that does not know the message or refuses it, a deleted socket) thus
    // releases the callback, which is then never called.
    //
    // ReleaseRequestCallback is that destroy callback for a reference plus 2
    // in user data 2 (0 and all ones: none): it posts a
    // "script_unref_message" back to the sender, when its socket still exists.
    void ReleaseRequestCallback(qeMessage::Message* message);
    // The same for a request that carries the reference in user data 1
    // ("async_load_and_init").
    void ReleaseRequestCallbackInUserData1(qeMessage::Message* message);
    // The receiver keeps (or has used) the message's callback: the message's
    // destroy callback no longer runs. Receivers get messages as const; this
    // and the next are the changes they make to one.
    void TakeRequestCallback(const qeMessage::Message* message);
    // TakeRequestCallback, and user data 2 becomes `none` (the receiver's
    // "no callback"): the callback is this receiver's alone, and the further
    // receivers of a request addressed to a whole game object (each of its
    // components in turn) go without it.
    void TakeRequestCallbackAlone(const qeMessage::Message* message, uint64_t none);
    // Logs that `message` reached a script (or GUI scene) whose final ran
    // and is dropped: "Instance '<id>' ran its final: the message '<id>' sent
    // from <socket>:<path>#<fragment> is dropped".
    void LogMessageAfterFinal(const qeMessage::Message* message);
    // Where a script (or GUI scene) stands between its init and its final,
    // and whether the engine may run a callback of it: none before its
    // init, none after its final until its next init (RefuseCallback says
    // which of those refusals the engine never makes).
    enum ScriptLife : uint8_t
    {
        SCRIPT_LIFE_NEW,          // created; its init has not run
        SCRIPT_LIFE_LIVE,         // its init ran (whatever it returned), its final has not
        SCRIPT_LIFE_FINALIZED,    // its final ran, and no init since
    };
    // Logs a callback that the engine was about to run in a script (or GUI
    // scene) outside its life, and which the script refused: "Internal
    // error: the engine called '<callback>' of instance '<id>' before its
    // init; the call is refused." (or "after its final"). The engine holds
    // every such call back where it calls in; this line must never appear.
    void LogCallbackOutsideLife(HInstance instance, const char* callback, ScriptLife life);

    // Property options from Lua: a table with one of "key" (hash or string),
    // "index" (1-based) or "keys" (up to four keys). Raises for anything else.
    const uint8_t LUA_PROPERTY_OPTIONS_INDEX = 1;   // bit 0 of the flags: "index" was given
    const uint8_t LUA_PROPERTY_OPTIONS_KEYS  = 2;   // bit 1: "keys" was given
    void ReadPropertyOptionsFromLua(lua_State* L, int index, PropertyOptions* out_options, uint8_t* out_flags);

    // The Lua side of a property read of module ("go", "gui"): pushes the value
    // and returns 1 for PROPERTY_RESULT_OK, raises with the matching text
    // otherwise. url is the resolved target, url_index the argument holding it.
    int  PushPropertyResult(lua_State* L, const char* module_name, PropertyResult result, const PropertyValue& value,
                            uint64_t property_id, const qeMessage::URL& url, int url_index, const PropertyOptions& options,
                            bool index_given, bool keys_given);
    // The Lua side of a property write: returns 0 for PROPERTY_RESULT_OK, raises otherwise.
    int  CheckSetPropertyResult(lua_State* L, PropertyResult result, uint64_t property_id, HInstance instance,
                                const qeMessage::URL& url, int url_index, const PropertyOptions& options);
    const char* GetPropertyTypeLuaName(PropertyType type);               // "number", ..., "string"; "unknown" outside

    // Lua modules. LoadLuaModuleDependencies registers, depth first, every
    // module the given one requires with the script context (each at most
    // once; the context keeps the resource reference). RunLuaModule loads the
    // dependencies and runs the module's chunk: RESULT_OK, RESULT_COMPONENT_NOT_FOUND
    // (-5, dependencies failed) or RESULT_UNKNOWN_ERROR (the chunk did not load).
    bool   LoadLuaModuleDependencies(qeResource::HFactory factory, qeScript::HContext context, const qeGameObjectYDF::LuaModule* module);
    Result RunLuaModule(qeResource::HFactory factory, qeScript::HContext context, const qeGameObjectYDF::LuaModule* module);

    // Compiled modules carry 64-bit LuaJIT bytecode in "bytecode_64": use it as
    // the bytecode when the module has neither "bytecode" nor "delta". Every
    // loader of "lua_module" messages calls this right after loading.
    void   UseLuaBytecode64(qeGameObjectYDF::LuaModule* module);
    // Reads the file and loads it as "lua_module" (free with qeYDF::FreeMessage);
    // qeResource::RESULT_FORMAT_ERROR (logged) when it does not load.
    qeResource::Result LoadLuaModule(qeResource::HFactory factory, const char* path, qeGameObjectYDF::LuaModule** out_module);
}
