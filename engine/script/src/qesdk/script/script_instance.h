#pragma once
// Script instances and callbacks.
//
// A script instance is the Lua value standing for one running script (a
// game-object script component, a GUI scene's script, the render script). Its
// owner creates it as a full userdata whose metatable answers the meta
// functions below, and makes it current before calling into the script. The
// runtime never looks inside an instance: it only asks the current one through
// this protocol. Each meta function is looked up with a raw get and called with
// the instance as its first argument. Inside a running Lua call an error of a
// meta function goes on to that call's caller; called by the engine itself
// (no Lua function running), the call is protected, the error logged, and the
// function below answers as when the instance has no such meta function.
//
// A callback is a Lua function handed to native code by a script; it is kept
// with its owning instance (inside the instance's context table) so that it
// can later run with that instance current, and it notices when the owner died.
#include <stdint.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qesdk/script/script.h>

namespace qeScript
{
    // The script-instance protocol.
    enum InstanceMetaFunction
    {
        INSTANCE_META_GET_INSTANCE_CONTEXT_TABLE_REF = 0, // "__get_instance_context_table_ref" -> registry ref or LUA_NOREF
        INSTANCE_META_GET_UNIQUE_SCRIPT_ID           = 1, // "__get_unique_script_id" -> id from NewUniqueScriptId
        INSTANCE_META_GET_INSTANCE_DATA_TABLE_REF    = 2, // "__get_instance_data_table_ref" -> registry ref or LUA_NOREF
        INSTANCE_META_IS_VALID                       = 3, // "__is_valid" -> boolean
        INSTANCE_META_GET_USER_DATA                  = 4, // "__get_user_data" -> light userdata of the native record
        INSTANCE_META_GET_URL                        = 5, // "__get_url" -> url value of the instance
        INSTANCE_META_RESOLVE_PATH                   = 6, // "__resolve_path" (instance, text) -> hash
        INSTANCE_META_COUNT                          = 7,
    };

    // One registered callback. The record is a 32-byte full userdata owned by
    // the Lua collector and kept alive by m_CallbackInfoRef until DestroyCallback.
    struct ScriptCallback
    {
        lua_State* m_L;                        // the main thread, also for callbacks made in a coroutine
        int32_t    m_InstanceContextTableRef;  // the owner's own registry reference (copied, never released here)
        int32_t    m_CallbackInfoRef;          // counted registry reference of this record's userdata
        int32_t    m_CallbackRef;              // the function, inside the owner's context table
        int32_t    m_SelfRef;                  // the owner, inside the owner's context table
        int32_t    m_UniqueScriptId;           // the owner's id at creation; -1 once known invalid
    };

    // Pushes further arguments (after self) for InvokeCallback.
    typedef void (*CallbackArgumentPusher)(lua_State* L, void* user_data);

    // The protocol's names
    const char* InstanceMetaFunctionToString(InstanceMetaFunction function); // "__get_url", ...; null outside the enumeration

    // The current instance
    void  GetInstance(lua_State* L);                                     // pushes the current instance (nil when none)
    void  SetInstance(lua_State* L);                                     // pops the top and makes it current (nil clears)
    void* GetInstanceOfType(lua_State* L, uint32_t type_hash);           // the current instance's userdata block when it is of that user type, else null; stack unchanged
    bool  IsInstanceValid(lua_State* L);                                 // the current instance answers "__is_valid" with true
    void* GetInstancePointer(lua_State* L);                              // the current instance's userdata block, or null
    bool  GetUserData(lua_State* L, uintptr_t* out_user_data, uint32_t type_hash); // the native record of a current instance of that type
    bool  GetURL(lua_State* L, qeMessage::URL* out_url);                 // the current instance's address; false without one
    void  CheckInstanceURL(lua_State* L, qeMessage::URL* out_url);      // GetURL, raising when there is none
    bool  ResolvePath(lua_State* L, const char* path, uint32_t length, qeHash64* out_hash); // "__resolve_path" of the current instance; false without it
    bool  GetMetaFunction(lua_State* L, int index, const char* name, uint32_t length); // pushes metatable[name] of the value at index; false (nothing pushed) when absent
    int32_t NewUniqueScriptId();                                         // next process-wide id; never -1

    // The current instance's context table
    void GetInstanceContextTable(lua_State* L);                          // pushes it, or nil
    int  RefInInstance(lua_State* L);                                    // pops the top into the table; its reference, or LUA_NOREF
    void UnrefInInstance(lua_State* L, int reference);                   // releases a reference of the table
    bool SetInstanceContextValue(lua_State* L);                          // [key, value] -> table[key] = value; pops both; false without a table
    void GetInstanceContextValue(lua_State* L);                          // [key] -> [table[key]] (nil without a table)
    void ResolveInInstance(lua_State* L, int reference);                 // pushes table[reference], or nil

    // Message callbacks: functions of the current instance that a message
    // names by their context reference (a completion function a reply will
    // call). Messages come from anywhere (any script may post an envelope
    // naming any number), so the instance keeps the set of the references it
    // handed out this way, and only those are resolved or released through a
    // message; every other number is refused, without touching the table.
    int  RefMessageCallbackInInstance(lua_State* L);                     // RefInInstance, and the reference joins the set
    bool ResolveMessageCallbackInInstance(lua_State* L, int reference);  // true and pushes table[reference] when in the set; else false and nil
    bool UnrefMessageCallbackInInstance(lua_State* L, int reference);    // releases a reference of the set; false (nothing done) otherwise

    // Callbacks
    ScriptCallback* CreateCallback(lua_State* L, int index);             // binds the function at index to the current instance; null (logged) on failure
    bool            IsCallbackValid(ScriptCallback* callback);           // registered and the owner still alive (marks it invalid otherwise)
    bool            IsValidCallbackInstance(ScriptCallback* callback);   // the owner is reachable and still has the stored id
    void            DestroyCallback(ScriptCallback* callback);           // releases it; the record must not be used afterwards
    lua_State*      GetCallbackLuaState(ScriptCallback* callback);       // m_L, or null
    bool            SetupCallback(ScriptCallback* callback);             // pushes [previous instance, context table, function, self], owner current
    void            TeardownCallback(ScriptCallback* callback);          // pops the context table and restores the previous instance
    bool            InvokeCallback(ScriptCallback* callback, CallbackArgumentPusher pusher, void* user_data); // setup, PCall(self, args...), teardown; true when it ran without error

    // Callback globals. Every script type (game-object, GUI and render
    // scripts) runs its chunk in the context's one Lua state and picks its
    // callbacks up from the globals the chunk defined. A loader clears the
    // names of every type, not only its own, before it runs a chunk and
    // after reading what it defined: a name that a script's own type never
    // calls (a render script's "late_update") would otherwise stay global
    // and be taken up by the next script of a type that calls it.
    uint32_t    GetCallbackGlobalCount();                                // the callback names of all script types together
    const char* GetCallbackGlobalName(uint32_t index);                   // "init", "final", ...; null past the count
    void        ClearCallbackGlobals(lua_State* L);                      // raw-sets each of them to nil in the globals; stack unchanged

    // Profiler scope names (only built while a capture runs; null otherwise)
    const char* GetProfilerString(lua_State* L, int function_index, const char* default_source, const char* default_function_name,
                                  const char* optional_message_name, char* buffer, uint32_t buffer_size);
}
