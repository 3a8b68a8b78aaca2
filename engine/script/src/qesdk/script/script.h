#pragma once
// The script context: the one Lua state (LuaJIT, the 5.1 API) in which every
// game-object script, GUI script and the render script runs, the script worlds
// and script extensions that modules use to take part in the context's and the
// worlds' lifecycles, counted registry references, typed userdata and the small
// helpers every Lua module shares.
//
// All of it is used from the main thread only.
//
// Errors: native functions called from Lua raise Lua errors only through
// RaiseError (or the Lua library's own argument checks), and never while a C++
// object with a destructor or a lock is live in the raising function. Engine
// code calls into Lua only through PCall (qesdk/script/script_pcall.h).
#include <stdint.h>

extern "C"
{
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

namespace qeConfigFile
{
    struct Config;
    typedef Config* HConfig;
}

namespace qeResource
{
    struct Factory;
    typedef Factory* HFactory;
}

namespace qeGraphics
{
    struct Context;
    typedef Context* HContext;
}

namespace qeScript
{
    struct Context;
    typedef Context* HContext;

    struct ScriptWorld;
    typedef ScriptWorld* HScriptWorld;

    // What the engine hands to NewContext.
    struct ContextParams
    {
        qeConfigFile::HConfig m_ConfigFile;       // the loaded project settings
        qeResource::HFactory  m_ResourceFactory;  // module resources are released through it
        qeGraphics::HContext  m_GraphicsContext;  // handed to the "graphics" module (may be null)
    };

    // Callbacks through which a module takes part in the lifecycles of the
    // context and of the script worlds. Null slots are skipped; every call walks
    // the registered extensions in registration order.
    struct ScriptExtension
    {
        void (*m_Initialize)(HContext context);                          // end of InitializeContext
        void (*m_Update)(HContext context);                              // once per frame (UpdateExtensions)
        void (*m_Finalize)(HContext context);                            // first thing in FinalizeContext
        void (*m_NewScriptWorld)(HScriptWorld world);                    // after the world exists
        void (*m_DeleteScriptWorld)(HScriptWorld world);                 // before the world is released
        void (*m_UpdateScriptWorld)(HScriptWorld world, double dt);      // per world update
        void (*m_FixedUpdateScriptWorld)(HScriptWorld world, double dt); // per world fixed update
        void (*m_InitializeScriptInstance)(HScriptWorld world);          // the new instance is already current
        void (*m_FinalizeScriptInstance)(HScriptWorld world);            // the instance is still current
    };

    // Lifecycle (driven by the engine core)
    HContext NewContext(const ContextParams& params);                    // creates the record and the Lua state (fatal when the state cannot be made)
    void     InitializeContext(HContext context);                        // builds the Lua environment; on an empty stack leaves the message handler in slot 1
    void     UpdateExtensions(HContext context);                         // every extension's Update
    void     FinalizeContext(HContext context);                          // extensions' Finalize, frees the generator state, releases the context tables
    void     DeleteContext(HContext context);                            // clears modules, closes the Lua state, frees the record
    void     RegisterScriptExtension(HContext context, const ScriptExtension* extension); // appends; the record must outlive the context

    // Counters
    void    ClearLuaRefCount();                                          // resets the reference balance counter to 0
    int32_t GetLuaRefCount();                                            // live counted registry references
    int32_t GetLuaGCCount(lua_State* L);                                 // Lua heap size in kilobytes

    // Script worlds (one per script component world)
    HScriptWorld NewScriptWorld(HContext context);                       // new world with an empty data table; extensions' NewScriptWorld
    void         DeleteScriptWorld(HScriptWorld world);                  // extensions' DeleteScriptWorld, releases the data table, frees the record
    void         UpdateScriptWorld(HScriptWorld world, double dt);       // extensions' UpdateScriptWorld (null world: nothing)
    void         FixedUpdateScriptWorld(HScriptWorld world, double dt);  // extensions' FixedUpdateScriptWorld (null world: nothing)
    void         InitializeInstance(HScriptWorld world);                 // extensions' InitializeScriptInstance (null world: nothing)
    void         FinalizeInstance(HScriptWorld world);                   // extensions' FinalizeScriptInstance (null world: nothing)
    HContext     GetScriptWorldContext(HScriptWorld world);              // the owning context, null for a null world
    void         SetScriptWorldValue(HScriptWorld world);                // [key, value] -> data[key] = value; pops both
    void         GetScriptWorldValue(HScriptWorld world);                // [key] -> [data[key]]

    // Context access
    lua_State*            GetLuaState(HContext context);                 // null for a null context
    qeConfigFile::HConfig GetConfigFile(HContext context);               // null for a null context
    qeResource::HFactory  GetResourceFactory(HContext context);          // null for a null context
    qeGraphics::HContext  GetGraphicsContext(HContext context);          // null for a null context
    HContext              GetScriptContext(lua_State* L);                // the context of a state (any of its threads), or null
    lua_State*            GetMainThread(lua_State* L);                   // the main thread of the context's state
    uint32_t              SetContextValue(lua_State* L, const char* name); // pops a value into globals[name] (for scripts) and the registry under hash32(name); returns the hash
    void                  GetContextValue(lua_State* L, uint32_t name_hash); // pushes the registry's value for name_hash (scripts cannot replace it)
    void                  SetContextTableValue(HContext context);        // [key, value] -> context_table[key] = value; pops both
    void                  GetContextTableValue(HContext context);        // [key] -> [context_table[key]] (nil without a table)

    // Counted registry references
    int  Ref(lua_State* L, int table);                                   // pops the top into table; counts it
    void Unref(lua_State* L, int table, int reference);                  // releases a counted reference (LUA_NOREF: nothing)

    // Typed userdata: every metatable registered here carries a 32-bit type hash
    uint32_t RegisterUserType(lua_State* L, const char* name, const luaL_Reg* methods, const luaL_Reg* meta); // global methods table + metatable; returns the type hash
    uint32_t RegisterUserTypeMetatable(lua_State* L, const char* name, const luaL_Reg* functions); // metatable that is its own __index; returns the type hash
    uint32_t SetUserTypeHash(lua_State* L, int index, const char* name); // stores hash32(name) in the table at index; returns it
    uint32_t GetUserType(lua_State* L, int index);                       // type hash of a full userdata, 0 otherwise
    void*    ToUserType(lua_State* L, int index, uint32_t type_hash);    // the userdata block when of that type, else null
    void*    CheckUserType(lua_State* L, int index, uint32_t type_hash, const char* message); // as ToUserType, raises on mismatch

    // A user type's metatable kept for the state that kept it last: known by
    // address, so that a type check compares one pointer, and held by a
    // registry reference, so that a push skips the lookup by name. Other
    // states take the lookups by type hash and by name. Closing the keeping
    // state forgets the record, however the state is closed.
    struct KeptMetatable
    {
        const void* m_Registry;   // the keeping state's registry; null: none
        const void* m_Table;      // the metatable there
        int         m_Ref;        // its registry reference there
    };
    void KeepMetatable(lua_State* L, const char* name, KeptMetatable* kept);   // the registered metatable `name`; kept outlives every state (a static)
    inline bool HasKeptMetatable(lua_State* L, int index, const KeptMetatable& kept); // a full userdata with that metatable (false: not, or another state's)
    inline void* ToKeptUserType(lua_State* L, int index, const KeptMetatable& kept);  // its block when HasKeptMetatable, else null; stack unchanged
    void PushKeptMetatable(lua_State* L, const KeptMetatable& kept, const char* name); // the metatable `name`, from the reference in the keeping state

    // Argument and table readers
    bool        CheckBoolean(lua_State* L, int index);                   // raises "Argument %d must be a boolean"
    void        PushBoolean(lua_State* L, bool value);                   // pushes a boolean
    int32_t     GetTableIntValue(lua_State* L, int table, const char* key, int32_t default_value);         // table[key] as int32, default for nil or (logged) other types

    // Checked number conversions: a script's number may be NaN, infinite or
    // far outside any integer type, and converting such a one is undefined.
    bool        NumberToInteger(lua_Number value, int64_t min, int64_t max, int64_t* out); // truncated toward zero into out; false (out untouched) for NaN, infinities and results outside [min, max]
    int64_t     CheckIntegerInRange(lua_State* L, int index, int64_t min, int64_t max, const char* format); // number argument truncated toward zero; outside [min, max] raises format with the argument as Lua prints it (%s), or the standard argument error for a null format
    const char* GetTableStringValue(lua_State* L, int table, const char* key, const char* default_value); // table[key] as text, default for nil or (logged) other types
    void        PrintStack(lua_State* L);                                // logs every stack slot, top down (debugging aid)

    // Lua errors: the one place where native code raises them
    int RaiseError(lua_State* L, const char* format, ...) __attribute__((format(printf, 2, 3))); // caller's position + text; never returns

    // Scoped check that a function leaves the Lua stack top changed by exactly m_Diff.
    struct LuaStackCheck
    {
        static const int32_t FAILED = -8388608;   // m_Diff once the owner raised through Error (0xFF800000)

        LuaStackCheck(lua_State* L, const char* filename, int32_t line, int32_t diff); // records the top
        ~LuaStackCheck();                                                // Verify(m_Diff) unless the owner raised
        void Verify(int32_t diff);                                       // logs and asserts when top != m_Top + diff
        int  Error(const char* format, ...) __attribute__((format(printf, 2, 3))); // stack back at m_Top, then raises caller's position + text

        lua_State*  m_L;
        const char* m_Filename;
        int32_t     m_Line;
        int32_t     m_Top;
        int32_t     m_Diff;

        LuaStackCheck(const LuaStackCheck&) = delete;
        LuaStackCheck& operator=(const LuaStackCheck&) = delete;
    };
}

#define QE_LUA_STACK_CHECK_CONCAT_(a, b) a##b
#define QE_LUA_STACK_CHECK_CONCAT(a, b) QE_LUA_STACK_CHECK_CONCAT_(a, b)

// Checks that the rest of the enclosing C++ scope changes the stack top of L by diff.
#define QE_LUA_STACK_CHECK(L, diff) \
    qeScript::LuaStackCheck QE_LUA_STACK_CHECK_CONCAT(_qe_lua_stack_check_, __LINE__)(L, __FILE__, __LINE__, diff)

namespace qeScript
{
    // Inline: it starts most calls of the types that keep their metatable.
    inline bool HasKeptMetatable(lua_State* L, int index, const KeptMetatable& kept)
    {
        if (kept.m_Table == 0 || lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
            return false;
        const void* metatable = lua_topointer(L, -1);
        lua_pop(L, 1);
        return metatable == kept.m_Table;
    }

    // The type check of the hottest native calls: four API calls, no
    // lookup by type hash.
    inline void* ToKeptUserType(lua_State* L, int index, const KeptMetatable& kept)
    {
        return HasKeptMetatable(L, index, kept) ? lua_touserdata(L, index) : 0;
    }
}

#include <qesdk/script/script_pcall.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_instance.h>
