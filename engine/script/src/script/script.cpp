// The script context: the Lua state, its environment, script worlds and
// extensions, counted references, typed userdata and the shared helpers.
#include <qesdk/script/script.h>
#include "script/script_private.h"
#include <qesdk/script/script_graphics.h>
#include <qesdk/script/script_json.h>
#include <qesdk/script/script_module.h>
#include <qesdk/script/script_sys.h>
#include <qesdk/script/script_timer.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/script/script_zlib.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeScript
{
    const uint32_t TYPE_HASH_KEY = qeHashBufferNoReverse32("__qeengine_type", 15);
    const uint32_t INSTANCE_KEY  = qeHashBuffer32("__qe_script_instance__", 22);

    // The runtime's own values live in the registry under the addresses of
    // these bytes, where scripts cannot overwrite them (the globals table
    // only publishes copies): a context pointer a script could replace would
    // be read as a pointer by the next lookup from a coroutine.
    static const char CONTEXT_KEY = 0;          // light userdata of the context
    static const char MAIN_THREAD_KEY = 0;      // light userdata of the main thread
    static const char CONTEXT_VALUES_KEY = 0;   // table: hash32(name) -> value (SetContextValue)

    static void SetRegistryPointer(lua_State* L, const char* key, void* pointer)
    {
        lua_pushlightuserdata(L, (void*)key);
        lua_pushlightuserdata(L, pointer);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }

    static void* GetRegistryPointer(lua_State* L, const char* key)
    {
        lua_pushlightuserdata(L, (void*)key);
        lua_rawget(L, LUA_REGISTRYINDEX);
        void* pointer = lua_type(L, -1) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, -1) : 0;
        lua_pop(L, 1);
        return pointer;
    }

    // The context of the one initialised main thread, so that the lookups
    // most modules make on every call skip the registry there.
    lua_State* g_ContextState = 0;
    HContext   g_ContextOfState = 0;

    // Live counted registry references (main thread only, so no atomics).
    static int32_t g_LuaRefCount = 0;

    static const uint32_t HASH_INSTANCES_TABLE_SIZE = 443;
    static const uint32_t HASH_INSTANCES_CAPACITY   = 256;
    static const uint32_t MODULES_TABLE_SIZE        = 127;
    static const uint32_t MODULES_CAPACITY          = 256;
    static const uint32_t EXTENSIONS_CAPACITY_STEP  = 8;

    // ---------------------------------------------------------------------
    // Errors

    void PushFormattedV(lua_State* L, const char* format, va_list args)
    {
        // The text is formatted into Lua-owned memory: an error raised right
        // after this leaves nothing on the C heap behind.
        va_list measure;
        va_copy(measure, args);
        int length = vsnprintf(0, 0, format, measure);
        va_end(measure);
        if (length < 0)
        {
            lua_pushliteral(L, "");
            return;
        }
        char* text = (char*)lua_newuserdata(L, (size_t)length + 1);
        vsnprintf(text, (size_t)length + 1, format, args);
        lua_pushlstring(L, text, (size_t)length);
        lua_replace(L, -2);
    }

    int RaiseError(lua_State* L, const char* format, ...)
    {
        luaL_where(L, 1);
        va_list args;
        va_start(args, format);
        PushFormattedV(L, format, args);
        va_end(args);
        lua_concat(L, 2);
        return lua_error(L);
    }

    // ---------------------------------------------------------------------
    // Extensions

    // Calls one slot of every registered extension, in registration order.
    #define QE_FOR_EACH_EXTENSION(context, slot, ...)                                   \
        do                                                                              \
        {                                                                               \
            qeArray<const ScriptExtension*>& extensions_ = (context)->m_ScriptExtensions; \
            for (uint32_t i_ = 0; i_ < extensions_.Size(); ++i_)                        \
            {                                                                           \
                if (extensions_[i_]->slot)                                              \
                    extensions_[i_]->slot(__VA_ARGS__);                                 \
            }                                                                           \
        } while (0)

    void RegisterScriptExtension(HContext context, const ScriptExtension* extension)
    {
        if (context->m_ScriptExtensions.Full())
            context->m_ScriptExtensions.OffsetCapacity(EXTENSIONS_CAPACITY_STEP);
        context->m_ScriptExtensions.Push(extension);
    }

    void UpdateExtensions(HContext context)
    {
        QE_FOR_EACH_EXTENSION(context, m_Update, context);
    }

    // ---------------------------------------------------------------------
    // Lifecycle

    HContext NewContext(const ContextParams& params)
    {
        Context* context = new Context();
        context->m_ConfigFile      = params.m_ConfigFile;
        context->m_ResourceFactory = params.m_ResourceFactory;
        context->m_GraphicsContext = params.m_GraphicsContext;
        context->m_Modules.SetCapacity(MODULES_TABLE_SIZE, MODULES_CAPACITY);
        context->m_PathHashToModule.SetCapacity(MODULES_TABLE_SIZE, MODULES_CAPACITY);
        context->m_HashInstances.SetCapacity(HASH_INSTANCES_TABLE_SIZE, HASH_INSTANCES_CAPACITY);
        context->m_ScriptExtensions.SetCapacity(EXTENSIONS_CAPACITY_STEP);
        context->m_LuaState = luaL_newstate();
        if (context->m_LuaState == 0)
        {
            qeLogFatal("Failed to create Lua state.");
            QE_ASSERT(context->m_LuaState != 0);
        }
        context->m_ContextTableRef = LUA_NOREF;
        context->m_WeakTableRef    = LUA_NOREF;
        context->m_InstanceRef     = LUA_NOREF;
        context->m_CurrentInstanceBlock = 0;
        context->m_CurrentInstanceType  = 0;
        context->m_RandomState     = 0;
        return context;
    }

    void InitializeContext(HContext context)
    {
        lua_State* L = context->m_LuaState;
        // The one value the context leaves on the (empty) stack: the message
        // handler of protected calls, in slot 1 for the state's life.
        RegisterErrorHandler(L);
        QE_LUA_STACK_CHECK(L, 0);

        // base, package, table, io, os, string, math, debug, bit, jit; ffi only
        // in package.preload.
        luaL_openlibs(L);

        lua_getfield(L, LUA_GLOBALSINDEX, "math");
        if (lua_istable(L, -1))
        {
            lua_getfield(L, -1, "fmod");
            lua_setfield(L, -2, "mod");
        }
        lua_pop(L, 1);

        // The engine's modules, in this order. Each slot below is filled by the
        // module's own registration function as the module is built.
        InitializeHash(L);          // hash, hash_to_hex, hashmd5 and the "hash" type
        InitializeMsg(L);           // the "url" type, then "msg"
        InitializeVmath(L);         // "vmath" and the vector types
        InitializeSys(L);           // "sys"
        InitializeModule(L);        // the module loader (require through the module registry)
        InitializeJson(L);          // "json"
        InitializeZlib(L);          // "zlib"
        InitializeLuaSocket(L);     // the socket library's core as the global "socket"
        InitializeBitOp(L);         // the bit-operations library as "bit"
        InitializeGraphics(L, context->m_GraphicsContext); // "graphics" (constants tested against the context)

        InitializePrint(L);

        lua_getfield(L, LUA_GLOBALSINDEX, "math");
        bool has_math = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (has_math)
            InitializeRandom(context);
        else
            qeLogWarning("math library not loaded");

        lua_pushlightuserdata(L, context);
        SetContextValue(L, "__script_context");
        SetRegistryPointer(L, &CONTEXT_KEY, context);
        g_ContextState = L;
        g_ContextOfState = context;

        lua_pushlightuserdata(L, L);
        lua_setfield(L, LUA_GLOBALSINDEX, "__script_main_thread");
        SetRegistryPointer(L, &MAIN_THREAD_KEY, L);

        lua_newtable(L);                       // the context table
        lua_newtable(L);                       // the weak cache
        lua_createtable(L, 0, 1);
        lua_pushliteral(L, "v");
        lua_setfield(L, -2, "__mode");
        lua_setmetatable(L, -2);
        context->m_WeakTableRef = Ref(L, LUA_REGISTRYINDEX);
        context->m_ContextTableRef = Ref(L, LUA_REGISTRYINDEX);
        InitializeInstanceSlot(context);

        // The timer module registers its extension here, so that its
        // Initialize runs in the pass below.
        InitializeTimerExtension(context);
        QE_FOR_EACH_EXTENSION(context, m_Initialize, context);
    }

    void FinalizeContext(HContext context)
    {
        QE_FOR_EACH_EXTENSION(context, m_Finalize, context);

        lua_State* L = context->m_LuaState;
        QE_LUA_STACK_CHECK(L, 0);
        if (context->m_RandomState)
        {
            // Raw: a global a script removed would reach the globals'
            // __newindex, a call into Lua outside any protected call.
            lua_pushliteral(L, "__random_seed");
            lua_pushnil(L);
            lua_rawset(L, LUA_GLOBALSINDEX);
            free(context->m_RandomState);
            context->m_RandomState = 0;
        }
        FinalizeInstanceSlot(context);
        if (context->m_ContextTableRef != LUA_NOREF)
            Unref(L, LUA_REGISTRYINDEX, context->m_ContextTableRef);
        if (context->m_WeakTableRef != LUA_NOREF)
            Unref(L, LUA_REGISTRYINDEX, context->m_WeakTableRef);
        context->m_ContextTableRef = LUA_NOREF;
        context->m_WeakTableRef = LUA_NOREF;
    }

    void DeleteContext(HContext context)
    {
        // Every module's resource goes back to the factory before the state closes.
        ClearModules(context);

        // Closing runs the finalizers of every remaining userdata; hash
        // finalizers see m_WeakTableRef == LUA_NOREF after FinalizeContext and
        // leave the (still valid) context alone.
        UnregisterErrorHandler(context->m_LuaState);
        if (g_ContextState == context->m_LuaState)
        {
            g_ContextState = 0;
            g_ContextOfState = 0;
        }
        lua_close(context->m_LuaState);
        context->m_LuaState = 0;
        free(context->m_RandomState);   // only when FinalizeContext was skipped
        delete context;
    }

    // ---------------------------------------------------------------------
    // Counters

    void ClearLuaRefCount()
    {
        g_LuaRefCount = 0;
    }

    int32_t GetLuaRefCount()
    {
        return g_LuaRefCount;
    }

    int32_t GetLuaGCCount(lua_State* L)
    {
        return (int32_t)lua_gc(L, LUA_GCCOUNT, 0);
    }

    // ---------------------------------------------------------------------
    // Script worlds

    HScriptWorld NewScriptWorld(HContext context)
    {
        ScriptWorld* script_world = (ScriptWorld*)malloc(sizeof(ScriptWorld));
        QE_ASSERT(script_world != 0x0);
        script_world->m_Context = context;
        lua_State* L = context->m_LuaState;
        {
            QE_LUA_STACK_CHECK(L, 0);
            lua_newtable(L);
            script_world->m_DataTableRef = Ref(L, LUA_REGISTRYINDEX);
        }
        QE_FOR_EACH_EXTENSION(context, m_NewScriptWorld, script_world);
        return script_world;
    }

    void DeleteScriptWorld(HScriptWorld script_world)
    {
        QE_ASSERT(script_world != 0x0);
        HContext context = script_world->m_Context;
        QE_FOR_EACH_EXTENSION(context, m_DeleteScriptWorld, script_world);
        if (script_world->m_DataTableRef != LUA_NOREF)
            Unref(context->m_LuaState, LUA_REGISTRYINDEX, script_world->m_DataTableRef);
        free(script_world);
    }

    void UpdateScriptWorld(HScriptWorld world, double dt)
    {
        if (world)
            QE_FOR_EACH_EXTENSION(world->m_Context, m_UpdateScriptWorld, world, dt);
    }

    void FixedUpdateScriptWorld(HScriptWorld world, double dt)
    {
        if (world)
            QE_FOR_EACH_EXTENSION(world->m_Context, m_FixedUpdateScriptWorld, world, dt);
    }

    void InitializeInstance(HScriptWorld world)
    {
        if (world)
            QE_FOR_EACH_EXTENSION(world->m_Context, m_InitializeScriptInstance, world);
    }

    void FinalizeInstance(HScriptWorld world)
    {
        if (world)
            QE_FOR_EACH_EXTENSION(world->m_Context, m_FinalizeScriptInstance, world);
    }

    HContext GetScriptWorldContext(HScriptWorld world)
    {
        return world ? world->m_Context : 0;
    }

    void SetScriptWorldValue(HScriptWorld world)
    {
        lua_State* L = world->m_Context->m_LuaState;
        QE_LUA_STACK_CHECK(L, -2);
        lua_rawgeti(L, LUA_REGISTRYINDEX, world->m_DataTableRef);
        lua_insert(L, -3);
        lua_rawset(L, -3);
        lua_pop(L, 1);
    }

    void GetScriptWorldValue(HScriptWorld world)
    {
        lua_State* L = world->m_Context->m_LuaState;
        QE_LUA_STACK_CHECK(L, 0);
        lua_rawgeti(L, LUA_REGISTRYINDEX, world->m_DataTableRef);
        lua_insert(L, -2);
        lua_rawget(L, -2);
        lua_replace(L, -2);
    }

    // ---------------------------------------------------------------------
    // Context access

    lua_State* GetLuaState(HContext context)
    {
        return context ? context->m_LuaState : 0;
    }

    qeConfigFile::HConfig GetConfigFile(HContext context)
    {
        return context ? context->m_ConfigFile : 0;
    }

    qeResource::HFactory GetResourceFactory(HContext context)
    {
        return context ? context->m_ResourceFactory : 0;
    }

    qeGraphics::HContext GetGraphicsContext(HContext context)
    {
        return context ? context->m_GraphicsContext : 0;
    }

    HContext GetScriptContext(lua_State* L)
    {
        if (L == g_ContextState)
            return g_ContextOfState;
        return (HContext)GetRegistryPointer(L, &CONTEXT_KEY);
    }

    lua_State* GetMainThread(lua_State* L)
    {
        return (lua_State*)GetRegistryPointer(L, &MAIN_THREAD_KEY);
    }

    uint32_t SetContextValue(lua_State* L, const char* name)
    {
        QE_LUA_STACK_CHECK(L, -1);
        uint32_t name_hash = qeHashBuffer32(name, (uint32_t)strlen(name));
        // The name is published for scripts (a raw set: a script's metatable
        // on the globals must not see it); native code reads the registry's copy.
        lua_pushstring(L, name);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_GLOBALSINDEX);
        lua_pushlightuserdata(L, (void*)&CONTEXT_VALUES_KEY);
        lua_rawget(L, LUA_REGISTRYINDEX);
        if (!lua_istable(L, -1))
        {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushlightuserdata(L, (void*)&CONTEXT_VALUES_KEY);
            lua_pushvalue(L, -2);
            lua_rawset(L, LUA_REGISTRYINDEX);
        }
        lua_pushnumber(L, (lua_Number)name_hash);
        lua_pushvalue(L, -3);
        lua_rawset(L, -3);
        lua_pop(L, 2);
        return name_hash;
    }

    void GetContextValue(lua_State* L, uint32_t name_hash)
    {
        lua_pushlightuserdata(L, (void*)&CONTEXT_VALUES_KEY);
        lua_rawget(L, LUA_REGISTRYINDEX);
        if (!lua_istable(L, -1))
            return;   // nil
        lua_pushnumber(L, (lua_Number)name_hash);
        lua_rawget(L, -2);
        lua_replace(L, -2);
    }

    void SetContextTableValue(HContext context)
    {
        QE_ASSERT(context != 0);
        lua_State* L = context->m_LuaState;
        QE_LUA_STACK_CHECK(L, -2);
        lua_rawgeti(L, LUA_REGISTRYINDEX, context->m_ContextTableRef);
        QE_ASSERT(lua_type(L, -1) == LUA_TTABLE);
        lua_insert(L, -3);
        lua_settable(L, -3);
        lua_pop(L, 1);
    }

    void GetContextTableValue(HContext context)
    {
        lua_State* L = context->m_LuaState;
        QE_LUA_STACK_CHECK(L, 0);
        lua_rawgeti(L, LUA_REGISTRYINDEX, context->m_ContextTableRef);
        if (lua_type(L, -1) != LUA_TTABLE)
        {
            lua_pop(L, 2);
            lua_pushnil(L);
            return;
        }
        lua_insert(L, -2);
        lua_gettable(L, -2);
        lua_replace(L, -2);
    }

    // ---------------------------------------------------------------------
    // Counted references

    int Ref(lua_State* L, int table)
    {
        ++g_LuaRefCount;
        return luaL_ref(L, table);
    }

    void Unref(lua_State* L, int table, int reference)
    {
        if (reference == LUA_NOREF)
            return;
        if (g_LuaRefCount <= 0)
            qeLogError("Unbalanced number of Lua refs - possibly double calls to qeScript::Unref");
        --g_LuaRefCount;
        luaL_unref(L, table, reference);
    }

    // ---------------------------------------------------------------------
    // Typed userdata

    // The metatables that the registry holds under their type names, known
    // by their addresses with their type hashes: a type check of their
    // values then compares an address instead of looking the hash up in the
    // metatable. Such a table lives as long as its state; a finalizer that
    // each registering state holds forgets the state's entries when it
    // closes, however it is closed, so that a later table at the same
    // address is never taken for one of them. Lua states run on the main
    // thread only. A full table (many live states) just knows no more.
    struct KnownMetatable
    {
        const void* m_Metatable;   // null: free slot
        const void* m_Registry;    // of the owning state
        uint32_t    m_TypeHash;
    };
    static const uint32_t KNOWN_METATABLE_SLOTS = 256;   // a power of two, kept at most half full
    static KnownMetatable g_KnownMetatables[KNOWN_METATABLE_SLOTS];
    static uint32_t g_KnownMetatableCount = 0;
    static void WatchStateClose(lua_State* L);   // (kept metatables, below) forgets both kinds on close

    static uint32_t KnownMetatableSlot(const void* metatable)
    {
        uintptr_t address = (uintptr_t)metatable;
        return (uint32_t)((address >> 4) ^ (address >> 12)) & (KNOWN_METATABLE_SLOTS - 1);
    }

    static KnownMetatable* FindKnownMetatable(const void* metatable)
    {
        for (uint32_t slot = KnownMetatableSlot(metatable);; slot = (slot + 1) & (KNOWN_METATABLE_SLOTS - 1))
        {
            KnownMetatable* entry = &g_KnownMetatables[slot];
            if (entry->m_Metatable == metatable)
                return entry;
            if (entry->m_Metatable == 0)
                return 0;
        }
    }

    static void AddKnownMetatable(const void* metatable, const void* registry, uint32_t type_hash)
    {
        if (2 * (g_KnownMetatableCount + 1) > KNOWN_METATABLE_SLOTS)
            return;
        uint32_t slot = KnownMetatableSlot(metatable);
        while (g_KnownMetatables[slot].m_Metatable)
            slot = (slot + 1) & (KNOWN_METATABLE_SLOTS - 1);
        g_KnownMetatables[slot] = {metatable, registry, type_hash};
        ++g_KnownMetatableCount;
    }

    static int ForgetKnownMetatablesOnClose(lua_State* L)
    {
        const void* registry = lua_topointer(L, LUA_REGISTRYINDEX);
        KnownMetatable kept[KNOWN_METATABLE_SLOTS];
        uint32_t count = 0;
        for (const KnownMetatable& entry : g_KnownMetatables)
            if (entry.m_Metatable && entry.m_Registry != registry)
                kept[count++] = entry;
        memset(g_KnownMetatables, 0, sizeof(g_KnownMetatables));
        g_KnownMetatableCount = 0;
        for (uint32_t i = 0; i < count; ++i)
            AddKnownMetatable(kept[i].m_Metatable, kept[i].m_Registry, kept[i].m_TypeHash);
        return 0;
    }

    // Records the table at index (absolute) with its type hash: updated when
    // known, added when the registry holds it under the type name.
    static void RecordKnownMetatable(lua_State* L, int index, const char* name, uint32_t type_hash)
    {
        const void* table = lua_topointer(L, index);
        if (KnownMetatable* known = FindKnownMetatable(table))
        {
            known->m_TypeHash = type_hash;
            return;
        }
        luaL_getmetatable(L, name);
        bool anchored = lua_topointer(L, -1) == table;
        lua_pop(L, 1);
        if (!anchored)
            return;
        WatchStateClose(L);
        AddKnownMetatable(table, lua_topointer(L, LUA_REGISTRYINDEX), type_hash);
    }

    bool IsKnownMetatable(const void* metatable)
    {
        return metatable && FindKnownMetatable(metatable) != 0;
    }

    uint32_t SetUserTypeHash(lua_State* L, int index, const char* name)
    {
        QE_LUA_STACK_CHECK(L, 0);
        if (index < 0 && index > LUA_REGISTRYINDEX)
            index = lua_gettop(L) + index + 1;
        uint32_t type_hash = qeHashBuffer32(name, (uint32_t)strlen(name));
        lua_pushnumber(L, (lua_Number)TYPE_HASH_KEY);
        lua_pushnumber(L, (lua_Number)type_hash);
        lua_rawset(L, index);
        if (lua_type(L, index) == LUA_TTABLE)
            RecordKnownMetatable(L, index, name, type_hash);
        return type_hash;
    }

    uint32_t RegisterUserType(lua_State* L, const char* name, const luaL_Reg* methods, const luaL_Reg* meta)
    {
        static const luaL_Reg no_functions[] = {{0, 0}};
        QE_LUA_STACK_CHECK(L, 0);
        luaL_register(L, name, methods ? methods : no_functions);
        luaL_newmetatable(L, name);
        uint32_t type_hash = SetUserTypeHash(L, -1, name);
        luaL_register(L, 0, meta ? meta : no_functions);
        lua_pushvalue(L, -2);
        lua_setfield(L, -2, "__metatable");
        lua_pop(L, 2);
        return type_hash;
    }

    uint32_t RegisterUserTypeMetatable(lua_State* L, const char* name, const luaL_Reg* functions)
    {
        static const luaL_Reg no_functions[] = {{0, 0}};
        QE_LUA_STACK_CHECK(L, 0);
        luaL_newmetatable(L, name);
        uint32_t type_hash = SetUserTypeHash(L, -1, name);
        luaL_register(L, 0, functions ? functions : no_functions);
        lua_pushvalue(L, -1);
        lua_setfield(L, -2, "__index");
        lua_pop(L, 1);
        return type_hash;
    }

    uint32_t GetUserType(lua_State* L, int index)
    {
        if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
            return 0;
        if (const KnownMetatable* known = FindKnownMetatable(lua_topointer(L, -1)))
        {
            lua_pop(L, 1);
            return known->m_TypeHash;
        }
        lua_pushnumber(L, (lua_Number)TYPE_HASH_KEY);
        lua_rawget(L, -2);
        uint32_t type_hash = lua_type(L, -1) == LUA_TNUMBER ? (uint32_t)lua_tonumber(L, -1) : 0;
        lua_pop(L, 2);
        return type_hash;
    }

    void* ToUserType(lua_State* L, int index, uint32_t type_hash)
    {
        if (GetUserType(L, index) != type_hash)
            return 0;
        return lua_touserdata(L, index);
    }

    void* CheckUserType(lua_State* L, int index, uint32_t type_hash, const char* message)
    {
        void* block = ToUserType(L, index, type_hash);
        if (block == 0)
        {
            if (message)
                RaiseError(L, "%s", message);
            luaL_typerror(L, index, qeHashReverseSafe32(type_hash));
        }
        return block;
    }

    // ---------------------------------------------------------------------
    // Kept metatables

    // Every record kept so far, so that a state's close finds its own. A
    // record that finds the list full is not kept: its type takes the
    // lookups by type hash and by name.
    static const uint32_t MAX_KEPT_METATABLES = 32;
    static KeptMetatable* g_KeptMetatables[MAX_KEPT_METATABLES];
    static uint32_t       g_KeptMetatableCount = 0;
    static const char     CLOSE_WATCH_KEY = 0;   // registry: userdata whose finalizer forgets the state's known and kept metatables

    static const KeptMetatable NO_KEPT_METATABLE = {0, 0, LUA_NOREF};

    static int ForgetKeptMetatables(lua_State* L)
    {
        const void* registry = lua_topointer(L, LUA_REGISTRYINDEX);
        for (uint32_t i = 0; i < g_KeptMetatableCount; ++i)
        {
            if (g_KeptMetatables[i]->m_Registry == registry)
                *g_KeptMetatables[i] = NO_KEPT_METATABLE;
        }
        return 0;
    }

    static int ForgetStateMetatables(lua_State* L)
    {
        ForgetKnownMetatablesOnClose(L);
        return ForgetKeptMetatables(L);
    }

    // One watch per state: a second one would be collected while the state
    // lives and forget its metatables early.
    static void WatchStateClose(lua_State* L)
    {
        lua_pushlightuserdata(L, (void*)&CLOSE_WATCH_KEY);
        lua_rawget(L, LUA_REGISTRYINDEX);
        bool watched = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (watched)
            return;
        lua_pushlightuserdata(L, (void*)&CLOSE_WATCH_KEY);
        lua_newuserdata(L, 0);
        lua_createtable(L, 0, 1);
        lua_pushcfunction(L, ForgetStateMetatables);
        lua_setfield(L, -2, "__gc");
        lua_setmetatable(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }

    static bool ListKeptMetatable(KeptMetatable* kept)
    {
        for (uint32_t i = 0; i < g_KeptMetatableCount; ++i)
        {
            if (g_KeptMetatables[i] == kept)
                return true;
        }
        if (g_KeptMetatableCount == MAX_KEPT_METATABLES)
            return false;
        g_KeptMetatables[g_KeptMetatableCount++] = kept;
        return true;
    }

    void KeepMetatable(lua_State* L, const char* name, KeptMetatable* kept)
    {
        QE_LUA_STACK_CHECK(L, 0);
        const void* registry = lua_topointer(L, LUA_REGISTRYINDEX);
        if (kept->m_Registry == registry)
            luaL_unref(L, LUA_REGISTRYINDEX, kept->m_Ref);   // kept again by the same state
        *kept = NO_KEPT_METATABLE;
        if (!ListKeptMetatable(kept))
            return;
        luaL_getmetatable(L, name);
        if (!lua_istable(L, -1))
        {
            lua_pop(L, 1);
            return;
        }
        WatchStateClose(L);
        kept->m_Table = lua_topointer(L, -1);
        kept->m_Ref = luaL_ref(L, LUA_REGISTRYINDEX);
        kept->m_Registry = registry;
    }

    void PushKeptMetatable(lua_State* L, const KeptMetatable& kept, const char* name)
    {
        if (kept.m_Registry != 0 && lua_topointer(L, LUA_REGISTRYINDEX) == kept.m_Registry)
            lua_rawgeti(L, LUA_REGISTRYINDEX, kept.m_Ref);
        else
            luaL_getmetatable(L, name);
    }

    // ---------------------------------------------------------------------
    // Argument and table readers

    bool CheckBoolean(lua_State* L, int index)
    {
        if (lua_type(L, index) != LUA_TBOOLEAN)
            RaiseError(L, "Argument %d must be a boolean", index);
        return lua_toboolean(L, index) != 0;
    }

    void PushBoolean(lua_State* L, bool value)
    {
        lua_pushboolean(L, value ? 1 : 0);
    }

    int32_t GetTableIntValue(lua_State* L, int table, const char* key, int32_t default_value)
    {
        QE_LUA_STACK_CHECK(L, 0);
        lua_getfield(L, table, key);
        int32_t value = default_value;
        int type = lua_type(L, -1);
        if (type == LUA_TNUMBER)
        {
            // Truncated towards zero; values no integer type can hold read as 0.
            double number = lua_tonumber(L, -1);
            value = (number > -9.2e18 && number < 9.2e18) ? (int32_t)(int64_t)number : 0;
        }
        else if (type != LUA_TNIL)
            qeLogError("Lua conversion expected table key '%s' to be a number but got %s", key, lua_typename(L, type));
        lua_pop(L, 1);
        return value;
    }

    bool NumberToInteger(lua_Number value, int64_t min, int64_t max, int64_t* out)
    {
        // Only [-2^63, 2^63) truncates into an int64; NaN fails both tests.
        if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
            return false;
        int64_t integer = (int64_t)value;
        if (integer < min || integer > max)
            return false;
        *out = integer;
        return true;
    }

    int64_t CheckIntegerInRange(lua_State* L, int index, int64_t min, int64_t max, const char* format)
    {
        int64_t value = 0;
        if (NumberToInteger(luaL_checknumber(L, index), min, max, &value))
            return value;
        if (!format)
            luaL_argerror(L, index, "number has no integer representation");
        // The script's own text of the value: "nan", "4294967297", not what a cast made of it.
        lua_pushvalue(L, index);
        RaiseError(L, format, lua_tostring(L, -1));
        return 0;
    }

    const char* GetTableStringValue(lua_State* L, int table, const char* key, const char* default_value)
    {
        QE_LUA_STACK_CHECK(L, 0);
        lua_getfield(L, table, key);
        const char* value = default_value;
        int type = lua_type(L, -1);
        // The text stays alive while the table holds it.
        if (type == LUA_TSTRING)
            value = lua_tostring(L, -1);
        else if (type != LUA_TNIL)
            qeLogError("Lua conversion expected table key '%s' to be a string but got %s", key, lua_typename(L, type));
        lua_pop(L, 1);
        return value;
    }

    void PrintStack(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        int top = lua_gettop(L);
        for (int i = top; i >= 1; --i)
        {
            lua_pushliteral(L, "tostring");
            lua_rawget(L, LUA_GLOBALSINDEX);
            lua_pushvalue(L, i);
            const char* text = 0;
            if (lua_pcall(L, 1, 1, 0) == 0 && lua_type(L, -1) == LUA_TSTRING)
                text = lua_tostring(L, -1);
            qeLogInfo("%2d: %s\n", i, text ? text : luaL_typename(L, i));
            lua_pop(L, 1);
        }
    }

    // ---------------------------------------------------------------------
    // Stack checks

    LuaStackCheck::LuaStackCheck(lua_State* L, const char* filename, int32_t line, int32_t diff)
    : m_L(L), m_Filename(filename), m_Line(line), m_Top(lua_gettop(L)), m_Diff(diff)
    {
        if (!(m_Diff >= -m_Top))
        {
            qeLogError("%s:%d: LuaStackCheck: m_Diff >= -m_Top == false (m_Diff: %d, m_Top: %d)", m_Filename, m_Line, m_Diff, m_Top);
            QE_ASSERT(m_Diff >= -m_Top);
        }
    }

    LuaStackCheck::~LuaStackCheck()
    {
        if (m_Diff != FAILED)
            Verify(m_Diff);
    }

    void LuaStackCheck::Verify(int32_t diff)
    {
        int32_t expected = m_Top + diff;
        int32_t actual = lua_gettop(m_L);
        if (expected != actual)
        {
            qeLogError("%s:%d: LuaStackCheck: Unbalanced Lua stack, expected (%d), actual (%d)", m_Filename, m_Line, expected, actual);
            QE_ASSERT(expected == actual);
        }
    }

    int LuaStackCheck::Error(const char* format, ...)
    {
        Verify(0);
        luaL_where(m_L, 1);
        va_list args;
        va_start(args, format);
        PushFormattedV(m_L, format, args);
        va_end(args);
        lua_concat(m_L, 2);
        // Unwinding runs the destructor: the marker keeps it from checking.
        m_Diff = FAILED;
        return lua_error(m_L);
    }
}
