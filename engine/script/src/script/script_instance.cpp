// The current script instance, its meta-function protocol, its context table,
// and the callbacks scripts hand to native code.
#include <qesdk/script/script_instance.h>
#include "script/script_private.h"

#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include "ylib/dstrings.h"
#include "ylib/profile.h"

namespace qeScript
{
    static const char* const INSTANCE_META_FUNCTION_NAMES[INSTANCE_META_COUNT] = {
        "__get_instance_context_table_ref",
        "__get_unique_script_id",
        "__get_instance_data_table_ref",
        "__is_valid",
        "__get_user_data",
        "__get_url",
        "__resolve_path",
    };

    // The union of the callbacks of every script type (each loader keeps its
    // own list of what it reads; a name added there belongs here too).
    static const char* const CALLBACK_GLOBAL_NAMES[] = {
        "init", "final", "update", "late_update", "fixed_update", "on_message", "on_input", "on_reload",
    };
    static const uint32_t CALLBACK_GLOBAL_COUNT = sizeof(CALLBACK_GLOBAL_NAMES) / sizeof(CALLBACK_GLOBAL_NAMES[0]);

    static_assert(sizeof(ScriptCallback) == 32, "a callback record is a 32-byte userdata");

    // Process-wide; the next id follows it (and -1 is never handed out).
    static int32_t g_UniqueScriptId = 0;

    const char* InstanceMetaFunctionToString(InstanceMetaFunction function)
    {
        if ((uint32_t)function >= (uint32_t)INSTANCE_META_COUNT)
            return 0;
        return INSTANCE_META_FUNCTION_NAMES[function];
    }

    static inline bool PushInstanceMeta(lua_State* L, int index, InstanceMetaFunction function)
    {
        const char* name = INSTANCE_META_FUNCTION_NAMES[function];
        return GetMetaFunction(L, index, name, (uint32_t)strlen(name));
    }

    // ---------------------------------------------------------------------
    // The current instance
    //
    // Every script callback makes its instance current, so setting it is on
    // the hottest path of the update passes. An initialised context keeps the
    // current instance in a registry slot of its own (an integer key, no
    // hashing) instead of the globals table. Lua code still sees it as
    // globals[INSTANCE_KEY]: that key is kept out of the globals table, whose
    // metatable answers reads of it from the slot and routes writes of it to
    // SetInstance, so a script that replaces the current instance replaces
    // what native code sees (as long as the script leaves that metatable in
    // place). Without an initialised context (a bare state, or after
    // FinalizeContext) the instance lives in the globals table itself.
    //
    // The slot never holds nil: a nil there would be a hole that luaL_ref
    // could hand out again. NO_INSTANCE, a light userdata no script can make,
    // stands for none.

    static const char NO_INSTANCE = 0;

    static inline HContext ContextOf(lua_State* L)
    {
        return L == g_ContextState ? g_ContextOfState : GetScriptContext(L);
    }

    static inline int32_t InstanceSlot(lua_State* L)
    {
        HContext context = ContextOf(L);
        return context ? context->m_InstanceRef : LUA_NOREF;
    }

    void GetInstance(lua_State* L)
    {
        int32_t slot = InstanceSlot(L);
        if (slot == LUA_NOREF)
        {
            lua_pushnumber(L, (lua_Number)INSTANCE_KEY);
            lua_rawget(L, LUA_GLOBALSINDEX);
            return;
        }
        lua_rawgeti(L, LUA_REGISTRYINDEX, slot);
        if (lua_type(L, -1) == LUA_TLIGHTUSERDATA && lua_touserdata(L, -1) == (void*)&NO_INSTANCE)
        {
            lua_pop(L, 1);
            lua_pushnil(L);
        }
    }

    void SetInstance(lua_State* L)
    {
        int32_t slot = InstanceSlot(L);
        if (slot == LUA_NOREF)
        {
            lua_pushnumber(L, (lua_Number)INSTANCE_KEY);
            lua_insert(L, -2);
            lua_rawset(L, LUA_GLOBALSINDEX);
            return;
        }
        if (lua_isnil(L, -1))
        {
            lua_pop(L, 1);
            lua_pushlightuserdata(L, (void*)&NO_INSTANCE);
        }
        HContext context = ContextOf(L);
        bool full = lua_type(L, -1) == LUA_TUSERDATA;
        context->m_CurrentInstanceBlock = full ? lua_touserdata(L, -1) : 0;
        context->m_CurrentInstanceType = full ? GetUserType(L, -1) : 0;
        lua_rawseti(L, LUA_REGISTRYINDEX, slot);
    }

    void* GetInstanceOfType(lua_State* L, uint32_t type_hash)
    {
        if (type_hash == 0)
            return 0;   // no user type has the hash 0
        HContext context = ContextOf(L);
        if (!context || context->m_InstanceRef == LUA_NOREF)
        {
            GetInstance(L);
            void* block = ToUserType(L, -1, type_hash);
            lua_pop(L, 1);
            return block;
        }
        // The slot still holding the block SetInstance saw means the same
        // userdata, alive since the slot anchors it, of the type it had then.
        lua_rawgeti(L, LUA_REGISTRYINDEX, context->m_InstanceRef);
        void* block = lua_type(L, -1) == LUA_TUSERDATA ? lua_touserdata(L, -1) : 0;
        if (block && block == context->m_CurrentInstanceBlock)
        {
            lua_pop(L, 1);
            return context->m_CurrentInstanceType == type_hash ? block : 0;
        }
        block = ToUserType(L, -1, type_hash);
        lua_pop(L, 1);
        return block;
    }

    static inline bool IsInstanceKey(lua_State* L, int index)
    {
        return lua_type(L, index) == LUA_TNUMBER && lua_tonumber(L, index) == (lua_Number)INSTANCE_KEY;
    }

    // __index of the globals: only reached for keys the table lacks.
    static int GlobalsIndex(lua_State* L)
    {
        if (!IsInstanceKey(L, 2))
            return 0;
        GetInstance(L);
        return 1;
    }

    // __newindex of the globals: only reached for keys the table lacks; every
    // other new global is stored as if there were no metatable.
    static int GlobalsNewIndex(lua_State* L)
    {
        lua_settop(L, 3);
        if (IsInstanceKey(L, 2))
            SetInstance(L);
        else
            lua_rawset(L, 1);
        return 0;
    }

    void InitializeInstanceSlot(HContext context)
    {
        lua_State* L = context->m_LuaState;
        QE_LUA_STACK_CHECK(L, 0);
        // Whatever was current before moves into the slot.
        lua_pushnumber(L, (lua_Number)INSTANCE_KEY);
        lua_rawget(L, LUA_GLOBALSINDEX);
        if (lua_isnil(L, -1))
        {
            lua_pop(L, 1);
            lua_pushlightuserdata(L, (void*)&NO_INSTANCE);
        }
        // Uncounted: the slot is part of the context, not a value someone could leak.
        context->m_InstanceRef = luaL_ref(L, LUA_REGISTRYINDEX);
        context->m_CurrentInstanceBlock = 0;
        context->m_CurrentInstanceType = 0;
        lua_pushnumber(L, (lua_Number)INSTANCE_KEY);
        lua_pushnil(L);
        lua_rawset(L, LUA_GLOBALSINDEX);

        lua_pushvalue(L, LUA_GLOBALSINDEX);
        lua_createtable(L, 0, 2);
        lua_pushcfunction(L, GlobalsIndex);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, GlobalsNewIndex);
        lua_setfield(L, -2, "__newindex");
        lua_setmetatable(L, -2);
        lua_pop(L, 1);
    }

    void FinalizeInstanceSlot(HContext context)
    {
        if (context->m_InstanceRef == LUA_NOREF)
            return;
        lua_State* L = context->m_LuaState;
        QE_LUA_STACK_CHECK(L, 0);
        // The current instance goes back into the globals table, where the
        // functions above find it from now on (the metatable stays: it then
        // reads and writes the raw entry through them).
        GetInstance(L);
        luaL_unref(L, LUA_REGISTRYINDEX, context->m_InstanceRef);
        context->m_InstanceRef = LUA_NOREF;
        context->m_CurrentInstanceBlock = 0;
        context->m_CurrentInstanceType = 0;
        SetInstance(L);
    }

    bool GetMetaFunction(lua_State* L, int index, const char* name, uint32_t length)
    {
        if (!lua_getmetatable(L, index))
            return false;
        lua_pushlstring(L, name, length);
        lua_rawget(L, -2);
        if (lua_isnil(L, -1))
        {
            lua_pop(L, 2);
            return false;
        }
        lua_replace(L, -2);
        return true;
    }

    // Runs the protocol function below its nargs arguments on top, leaving
    // its one result in their place, and logs a failure: false, nothing left
    // on the stack. The instance is whatever a script stored as current.
    static bool PCallInstanceMeta(lua_State* L, int nargs, InstanceMetaFunction function)
    {
        if (lua_pcall(L, nargs, 1, 0) == 0)
            return true;
        const char* error = lua_tostring(L, -1);
        qeLogError("Script instance function %s failed: %s", INSTANCE_META_FUNCTION_NAMES[function],
                   error ? error : luaL_typename(L, -1));
        lua_pop(L, 1);
        return false;
    }

    // As PCallInstanceMeta with the instance at index (an absolute index) as
    // the argument: the callback checks below run from the engine's update,
    // where an error must count as a failed answer, also inside a Lua call.
    static bool CallInstanceMetaProtected(lua_State* L, int instance, InstanceMetaFunction function)
    {
        lua_pushvalue(L, instance);
        return PCallInstanceMeta(L, 1, function);
    }

    // The functions below serve module functions called from Lua and the
    // engine itself (extension hooks at spawn and deletion, shutdown). Inside
    // a running Lua call an error goes on to that call's protected caller as
    // any error of a module function; with no function running on L the
    // engine called, and nothing would catch the error (a debug hook that
    // raises on every call is enough): the call is protected there instead.
    static inline bool IsRunning(lua_State* L)
    {
        lua_Debug running;
        return lua_getstack(L, 0, &running) != 0;
    }

    static bool CallInstanceMeta(lua_State* L, int nargs, InstanceMetaFunction function)
    {
        if (IsRunning(L))
        {
            lua_call(L, nargs, 1);
            return true;
        }
        return PCallInstanceMeta(L, nargs, function);
    }

    bool IsInstanceValid(lua_State* L)
    {
        GetInstance(L);
        int instance = lua_gettop(L);
        bool valid = false;
        if (PushInstanceMeta(L, instance, INSTANCE_META_IS_VALID) &&
            CallInstanceMetaProtected(L, instance, INSTANCE_META_IS_VALID))
        {
            valid = lua_toboolean(L, -1) != 0;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return valid;
    }

    void* GetInstancePointer(lua_State* L)
    {
        GetInstance(L);
        void* pointer = lua_touserdata(L, -1);
        lua_pop(L, 1);
        return pointer;
    }

    bool GetUserData(lua_State* L, uintptr_t* out_user_data, uint32_t type_hash)
    {
        GetInstance(L);
        bool found = false;
        if (GetUserType(L, -1) == type_hash && PushInstanceMeta(L, -1, INSTANCE_META_GET_USER_DATA))
        {
            lua_pushvalue(L, -2);
            if (CallInstanceMeta(L, 1, INSTANCE_META_GET_USER_DATA))
            {
                *out_user_data = (uintptr_t)lua_touserdata(L, -1);
                lua_pop(L, 1);
                found = true;
            }
        }
        lua_pop(L, 1);
        return found;
    }

    bool GetURL(lua_State* L, qeMessage::URL* out_url)
    {
        GetInstance(L);
        if (!PushInstanceMeta(L, -1, INSTANCE_META_GET_URL))
        {
            lua_pop(L, 1);
            return false;
        }
        lua_pushvalue(L, -2);
        if (!CallInstanceMeta(L, 1, INSTANCE_META_GET_URL))
        {
            lua_pop(L, 1);
            return false;
        }
        // Only a url value is copied: any other userdata may be smaller.
        qeMessage::URL* url = ToURL(L, -1);
        if (url == 0)
        {
            lua_pop(L, 2);
            return false;
        }
        *out_url = *url;
        lua_pop(L, 2);
        return true;
    }

    void CheckInstanceURL(lua_State* L, qeMessage::URL* out_url)
    {
        if (!GetURL(L, out_url))
            RaiseError(L, "No URL could be found in the current script environment.");
    }

    bool ResolvePath(lua_State* L, const char* path, uint32_t length, qeHash64* out_hash)
    {
        GetInstance(L);
        if (!PushInstanceMeta(L, -1, INSTANCE_META_RESOLVE_PATH))
        {
            lua_pop(L, 1);
            return false;
        }
        lua_pushvalue(L, -2);
        lua_pushlstring(L, path, length);
        if (!CallInstanceMeta(L, 2, INSTANCE_META_RESOLVE_PATH))
        {
            lua_pop(L, 1);
            return false;
        }
        qeHash64* hash = ToHash(L, -1);
        if (hash == 0)
        {
            lua_pop(L, 2);
            return false;
        }
        *out_hash = *hash;
        lua_pop(L, 2);
        return true;
    }

    int32_t NewUniqueScriptId()
    {
        // Unsigned steps wrap without overflow; -2 is followed by 0.
        g_UniqueScriptId = g_UniqueScriptId == -2 ? 0 : (int32_t)((uint32_t)g_UniqueScriptId + 1u);
        return g_UniqueScriptId;
    }

    void SetUniqueScriptIdCounter(int32_t value)
    {
        g_UniqueScriptId = value;
    }

    // ---------------------------------------------------------------------
    // The current instance's context table

    // Whether the answer on top is a reference (a number): a script may have
    // made a value of its own current. Raised inside a Lua call, logged when
    // the engine asked (see CallInstanceMeta).
    static bool IsReferenceAnswer(lua_State* L)
    {
        if (lua_type(L, -1) == LUA_TNUMBER)
            return true;
        static const char FORMAT[] = "%s of the current script instance returned %s instead of a number";
        const char* name = INSTANCE_META_FUNCTION_NAMES[INSTANCE_META_GET_INSTANCE_CONTEXT_TABLE_REF];
        if (IsRunning(L))
            RaiseError(L, FORMAT, name, luaL_typename(L, -1));
        qeLogError(FORMAT, name, luaL_typename(L, -1));
        return false;
    }

    void GetInstanceContextTable(lua_State* L)
    {
        GetInstance(L);
        if (!PushInstanceMeta(L, -1, INSTANCE_META_GET_INSTANCE_CONTEXT_TABLE_REF))
        {
            lua_pop(L, 1);
            lua_pushnil(L);
            return;
        }
        lua_pushvalue(L, -2);
        if (!CallInstanceMeta(L, 1, INSTANCE_META_GET_INSTANCE_CONTEXT_TABLE_REF))
        {
            lua_pop(L, 1);
            lua_pushnil(L);
            return;
        }
        if (!IsReferenceAnswer(L))
        {
            lua_pop(L, 2);
            lua_pushnil(L);
            return;
        }
        int reference = (int)lua_tointeger(L, -1);
        lua_pop(L, 2);
        if (reference == LUA_NOREF)
            lua_pushnil(L);
        else
            lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
    }

    int RefInInstance(lua_State* L)
    {
        GetInstanceContextTable(L);
        if (lua_type(L, -1) != LUA_TTABLE)
        {
            lua_pop(L, 2);
            return LUA_NOREF;
        }
        lua_insert(L, -2);
        int reference = luaL_ref(L, -2);
        lua_pop(L, 1);
        return reference;
    }

    void UnrefInInstance(lua_State* L, int reference)
    {
        GetInstanceContextTable(L);
        if (lua_type(L, -1) == LUA_TTABLE)
            luaL_unref(L, -1, reference);
        lua_pop(L, 1);
    }

    bool SetInstanceContextValue(lua_State* L)
    {
        GetInstanceContextTable(L);
        if (lua_type(L, -1) != LUA_TTABLE)
        {
            lua_pop(L, 3);
            return false;
        }
        lua_insert(L, -3);
        lua_rawset(L, -3);
        lua_pop(L, 1);
        return true;
    }

    void GetInstanceContextValue(lua_State* L)
    {
        GetInstanceContextTable(L);
        if (lua_type(L, -1) != LUA_TTABLE)
        {
            lua_pop(L, 2);
            lua_pushnil(L);
            return;
        }
        lua_insert(L, -2);
        lua_rawget(L, -2);
        lua_replace(L, -2);
    }

    void ResolveInInstance(lua_State* L, int reference)
    {
        GetInstanceContextTable(L);
        if (lua_type(L, -1) != LUA_TTABLE)
        {
            lua_pop(L, 1);
            lua_pushnil(L);
            return;
        }
        lua_rawgeti(L, -1, reference);
        lua_replace(L, -2);
    }

    // ---------------------------------------------------------------------
    // Message callbacks

    // Key of the set in the context table: an address no integer
    // reference and no hashed key can equal.
    static const char MESSAGE_CALLBACK_SET_KEY = 0;

    // Pushes the current instance's set of message callback references
    // (made when `create` and missing), or nil.
    static void PushMessageCallbackSet(lua_State* L, bool create)
    {
        GetInstanceContextTable(L);
        if (lua_type(L, -1) != LUA_TTABLE)
        {
            lua_pop(L, 1);
            lua_pushnil(L);
            return;
        }
        lua_pushlightuserdata(L, (void*)&MESSAGE_CALLBACK_SET_KEY);
        lua_rawget(L, -2);
        if (lua_isnil(L, -1) && create)
        {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushlightuserdata(L, (void*)&MESSAGE_CALLBACK_SET_KEY);
            lua_pushvalue(L, -2);
            lua_rawset(L, -4);
        }
        lua_replace(L, -2);
    }

    static bool IsMessageCallback(lua_State* L, int reference)
    {
        PushMessageCallbackSet(L, false);
        bool held = false;
        if (lua_type(L, -1) == LUA_TTABLE)
        {
            lua_rawgeti(L, -1, reference);
            held = lua_toboolean(L, -1) != 0;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return held;
    }

    int RefMessageCallbackInInstance(lua_State* L)
    {
        int reference = RefInInstance(L);
        if (reference == LUA_NOREF || reference == LUA_REFNIL)
            return reference;
        PushMessageCallbackSet(L, true);
        lua_pushboolean(L, 1);
        lua_rawseti(L, -2, reference);
        lua_pop(L, 1);
        return reference;
    }

    bool ResolveMessageCallbackInInstance(lua_State* L, int reference)
    {
        if (!IsMessageCallback(L, reference))
        {
            lua_pushnil(L);
            return false;
        }
        ResolveInInstance(L, reference);
        return true;
    }

    bool UnrefMessageCallbackInInstance(lua_State* L, int reference)
    {
        if (!IsMessageCallback(L, reference))
            return false;
        PushMessageCallbackSet(L, false);
        lua_pushnil(L);
        lua_rawseti(L, -2, reference);
        lua_pop(L, 1);
        UnrefInInstance(L, reference);
        return true;
    }

    // ---------------------------------------------------------------------
    // Callbacks

    ScriptCallback* CreateCallback(lua_State* L, int index)
    {
        if (index < 0 && index > LUA_REGISTRYINDEX)
            index = lua_gettop(L) + index + 1;
        luaL_checktype(L, index, LUA_TFUNCTION);

        int top = lua_gettop(L);
        GetInstance(L);
        int instance = top + 1;
        if (!PushInstanceMeta(L, instance, INSTANCE_META_GET_INSTANCE_CONTEXT_TABLE_REF))
        {
            lua_settop(L, top);
            qeLogError("CreateCallback failed: missing %s meta function for instance context table", "INSTANCE_CONTEXT");
            return 0;
        }
        lua_pushvalue(L, instance);
        if (!CallInstanceMeta(L, 1, INSTANCE_META_GET_INSTANCE_CONTEXT_TABLE_REF) || !IsReferenceAnswer(L))
        {
            lua_settop(L, top);
            return 0;
        }
        int context_table_ref = (int)lua_tointeger(L, -1);
        lua_pop(L, 1);

        if (!PushInstanceMeta(L, instance, INSTANCE_META_GET_UNIQUE_SCRIPT_ID))
        {
            lua_settop(L, top);
            qeLogError("CreateCallback failed: missing %s meta function for instance context table", "UNIQUE_SCRIPT");
            return 0;
        }
        lua_pushvalue(L, instance);
        if (!CallInstanceMeta(L, 1, INSTANCE_META_GET_UNIQUE_SCRIPT_ID))
        {
            lua_settop(L, top);
            return 0;
        }
        int32_t unique_script_id = (int32_t)lua_tointeger(L, -1);
        lua_pop(L, 1);

        lua_rawgeti(L, LUA_REGISTRYINDEX, context_table_ref);
        int context_table = top + 2;
        if (lua_type(L, context_table) != LUA_TTABLE)
        {
            qeLogError("CreateCallback failed: expected context table (LUA_TTABLE), got %s", luaL_typename(L, context_table));
            lua_settop(L, top);
            return 0;
        }

        ScriptCallback* callback = (ScriptCallback*)lua_newuserdata(L, sizeof(ScriptCallback));
        callback->m_UniqueScriptId = unique_script_id;
        callback->m_L = GetMainThread(L);
        callback->m_InstanceContextTableRef = context_table_ref;
        callback->m_CallbackInfoRef = Ref(L, LUA_REGISTRYINDEX);
        lua_pushvalue(L, index);
        callback->m_CallbackRef = luaL_ref(L, context_table);
        lua_pushvalue(L, instance);
        callback->m_SelfRef = luaL_ref(L, context_table);

        lua_settop(L, top);
        return callback;
    }

    bool IsValidCallbackInstance(ScriptCallback* callback)
    {
        if (callback->m_UniqueScriptId == -1)
            return false;
        lua_State* L = callback->m_L;
        int top = lua_gettop(L);
        GetInstance(L);
        int saved = top + 1;

        lua_rawgeti(L, LUA_REGISTRYINDEX, callback->m_InstanceContextTableRef);
        if (lua_type(L, -1) != LUA_TTABLE)
        {
            lua_settop(L, top);
            callback->m_UniqueScriptId = -1;
            return false;
        }
        lua_rawgeti(L, -1, callback->m_SelfRef);
        if (lua_isnil(L, -1))
        {
            lua_settop(L, top);
            callback->m_UniqueScriptId = -1;
            return false;
        }

        int owner = lua_gettop(L);
        lua_pushvalue(L, owner);
        SetInstance(L);
        int32_t unique_script_id = -1;
        if (PushInstanceMeta(L, owner, INSTANCE_META_GET_UNIQUE_SCRIPT_ID) &&
            CallInstanceMetaProtected(L, owner, INSTANCE_META_GET_UNIQUE_SCRIPT_ID))
        {
            unique_script_id = (int32_t)lua_tointeger(L, -1);
            lua_pop(L, 1);
        }
        lua_pushvalue(L, saved);
        SetInstance(L);
        lua_settop(L, top);
        return unique_script_id == callback->m_UniqueScriptId;
    }

    bool IsCallbackValid(ScriptCallback* callback)
    {
        if (callback == 0 || callback->m_L == 0)
            return false;
        if (callback->m_InstanceContextTableRef == LUA_NOREF || callback->m_CallbackInfoRef == LUA_NOREF ||
            callback->m_CallbackRef == LUA_NOREF || callback->m_SelfRef == LUA_NOREF || callback->m_UniqueScriptId == -1)
            return false;
        if (!IsValidCallbackInstance(callback))
        {
            callback->m_UniqueScriptId = -1;
            return false;
        }
        return true;
    }

    void DestroyCallback(ScriptCallback* callback)
    {
        if (callback->m_InstanceContextTableRef == LUA_NOREF)
        {
            qeLogWarning("Failed to unregister callback (it was not registered)");
            return;
        }
        lua_State* L = callback->m_L;
        int top = lua_gettop(L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, callback->m_InstanceContextTableRef);
        if (lua_type(L, -1) == LUA_TTABLE && IsValidCallbackInstance(callback))
        {
            luaL_unref(L, -1, callback->m_SelfRef);
            luaL_unref(L, -1, callback->m_CallbackRef);
        }
        else
        {
            // The references died with the owner's table.
            callback->m_UniqueScriptId = -1;
        }
        lua_settop(L, top);

        // The record is reclaimed by the collector once its own reference is
        // gone, so every field is written before that.
        int info_ref = callback->m_CallbackInfoRef;
        callback->m_InstanceContextTableRef = LUA_NOREF;
        callback->m_CallbackInfoRef = LUA_NOREF;
        callback->m_CallbackRef = LUA_NOREF;
        callback->m_SelfRef = LUA_NOREF;
        callback->m_UniqueScriptId = -1;
        if (info_ref != LUA_NOREF)
            Unref(L, LUA_REGISTRYINDEX, info_ref);
    }

    lua_State* GetCallbackLuaState(ScriptCallback* callback)
    {
        return callback ? callback->m_L : 0;
    }

    bool SetupCallback(ScriptCallback* callback)
    {
        if (callback->m_CallbackInfoRef == LUA_NOREF)
        {
            qeLogWarning("Failed to invoke callback (it was not registered)");
            return false;
        }
        lua_State* L = callback->m_L;
        int top = lua_gettop(L);
        GetInstance(L);

        lua_rawgeti(L, LUA_REGISTRYINDEX, callback->m_InstanceContextTableRef);
        if (lua_type(L, -1) != LUA_TTABLE)
        {
            lua_settop(L, top);
            return false;
        }
        lua_rawgeti(L, -1, callback->m_CallbackRef);
        if (lua_type(L, -1) != LUA_TFUNCTION)
        {
            lua_settop(L, top);
            return false;
        }
        lua_rawgeti(L, -2, callback->m_SelfRef);
        if (lua_isnil(L, -1))
        {
            lua_settop(L, top);
            return false;
        }

        lua_pushvalue(L, -1);
        SetInstance(L);
        if (!IsInstanceValid(L))
        {
            lua_pushvalue(L, top + 1);
            SetInstance(L);
            lua_settop(L, top);
            return false;
        }
        return true;
    }

    // [previous instance, context table] -> the previous instance current again.
    static void RestoreAfterCallback(lua_State* L)
    {
        lua_pop(L, 1);
        SetInstance(L);
    }

    void TeardownCallback(ScriptCallback* callback)
    {
        RestoreAfterCallback(callback->m_L);
    }

    bool InvokeCallback(ScriptCallback* callback, CallbackArgumentPusher pusher, void* user_data)
    {
        if (!SetupCallback(callback))
            return false;
        lua_State* L = callback->m_L;
        // [previous instance, context table, function, self]
        int self = lua_gettop(L);
        if (pusher)
            pusher(L, user_data);
        int nargs = lua_gettop(L) - self + 1;

        char name_buffer[128];
        const char* profiler_name = GetProfilerString(L, self - 1, "?", 0, 0, name_buffer, sizeof(name_buffer));
        uint32_t profiler_hash = 0;
        if (profiler_name)
            qeProfile::EnterScope(profiler_name, &profiler_hash);
        int status = PCall(L, nargs, 0);
        if (profiler_name)
            qeProfile::LeaveScope(profiler_name, &profiler_hash);

        // Not through the record: the function may have destroyed it (and
        // the collector freed it) meanwhile.
        RestoreAfterCallback(L);
        return status == 0;
    }

    // ---------------------------------------------------------------------
    // Profiler scope names

    const char* GetProfilerString(lua_State* L, int function_index, const char* default_source, const char* default_function_name,
                                  const char* optional_message_name, char* buffer, uint32_t buffer_size)
    {
        if (!qeProfile::IsCapturing() || buffer_size == 0)
            return 0;

        const char* source = default_source;
        const char* name = default_function_name;
        char line_name[16];
        if (function_index != 0)
        {
            LuaFunctionInfo info;
            if (GetLuaFunctionInfo(L, function_index, &info))
            {
                source = info.m_FileName;
                if (info.m_OptionalName)
                {
                    name = info.m_OptionalName;
                }
                else
                {
                    qeFormatString(line_name, sizeof(line_name), "l(%d)", info.m_LineNumber);
                    name = line_name;
                }
            }
            else
            {
                name = "<unknown>";
            }
        }
        buffer[0] = 0;
        qeStrAppend(buffer, name ? name : "", buffer_size);
        if (optional_message_name)
        {
            qeStrAppend(buffer, "[", buffer_size);
            qeStrAppend(buffer, optional_message_name, buffer_size);
            qeStrAppend(buffer, "]", buffer_size);
        }
        qeStrAppend(buffer, "@", buffer_size);
        qeStrAppend(buffer, source ? source : "", buffer_size);
        return buffer;
    }

    // ---------------------------------------------------------------------
    // Callback globals

    uint32_t GetCallbackGlobalCount()
    {
        return CALLBACK_GLOBAL_COUNT;
    }

    const char* GetCallbackGlobalName(uint32_t index)
    {
        return index < CALLBACK_GLOBAL_COUNT ? CALLBACK_GLOBAL_NAMES[index] : 0;
    }

    void ClearCallbackGlobals(lua_State* L)
    {
        // Raw: no metatable of the globals gets to run outside a protected call.
        for (const char* name : CALLBACK_GLOBAL_NAMES)
        {
            lua_pushstring(L, name);
            lua_pushnil(L);
            lua_rawset(L, LUA_GLOBALSINDEX);
        }
    }
}
