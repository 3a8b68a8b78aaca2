#pragma once
// The script context record and what the script runtime's files share.
#include <stdarg.h>
#include <stdint.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/script/script.h>

namespace qeScript
{
    // A registered Lua module (filled by the module registry).
    struct Module
    {
        char*                m_Script;       // heap copy of the code (bytecode or source text)
        uint32_t             m_ScriptSize;   // its length in bytes
        char*                m_Name;         // heap copy of the module name
        void*                m_Resource;     // the module's resource, one reference held
        char*                m_Filename;     // heap copy of the source's file name
        bool                 m_Bytecode;     // m_Script came from the source's bytecode field
    };

    struct Context
    {
        qeConfigFile::HConfig                m_ConfigFile;
        qeResource::HFactory                 m_ResourceFactory;
        qeGraphics::HContext                 m_GraphicsContext;
        qeHashTable<uint64_t, Module>        m_Modules;           // module-name hash -> module
        qeHashTable<uint64_t, uint64_t>      m_PathHashToModule;  // resource path hash -> module-name hash
        qeHashTable<uint64_t, int32_t>       m_HashInstances;     // hash value -> its userdata's reference in the context table
        qeArray<const ScriptExtension*>      m_ScriptExtensions;
        lua_State*                           m_LuaState;
        int32_t                              m_ContextTableRef;   // per-context values; strong holder of cached hash userdata
        int32_t                              m_WeakTableRef;      // weak-valued cache: 8-byte hash key -> hash userdata
        // The registry slot of the current script instance (script_instance.cpp);
        // LUA_NOREF outside InitializeContext..FinalizeContext, when the
        // instance lives in the globals table itself.
        int32_t                              m_InstanceRef;
        // What SetInstance last put in the slot when it was a full userdata:
        // its block and user type (script_instance.cpp), so that the functions
        // called from a script find their caller without a type lookup.
        void*                                m_CurrentInstanceBlock;
        uint32_t                             m_CurrentInstanceType;
        // The generator state of math.random; also published as "__random_seed".
        // Freed by FinalizeContext (null afterwards).
        uint32_t*                            m_RandomState;
    };

    struct ScriptWorld
    {
        HContext m_Context;
        int32_t  m_DataTableRef;   // counted registry reference of the world's data table
    };

    // Number keys of the globals table and of registered metatables, computed
    // once at program start.
    extern const uint32_t TYPE_HASH_KEY;       // hash32 of "__qeengine_type" (not recorded)
    extern const uint32_t INSTANCE_KEY;        // hash32 of "__qe_script_instance__"

    // Whether a table is known by its address as the metatable of a
    // registered user type of a live state (script.cpp, GetUserType).
    bool IsKnownMetatable(const void* metatable);

    // The user type hash of "hash" values (script_hash.cpp); 0 before registration.
    uint32_t GetHashTypeHash();


    // The main thread of the last initialised context and that context
    // (script.cpp), for lookups that must not wait for GetScriptContext's call.
    extern lua_State* g_ContextState;
    extern HContext   g_ContextOfState;

    // The current instance's slot and its mirror in the globals table
    // (script_instance.cpp), made by InitializeContext and dropped by
    // FinalizeContext.
    void InitializeInstanceSlot(HContext context);
    void FinalizeInstanceSlot(HContext context);

    // Environment pieces installed by InitializeContext (script_env.cpp).
    void InitializePrint(lua_State* L);                       // print and pprint
    void InitializeRandom(HContext context);                  // math.random and math.randomseed over context->m_RandomState

    // The protected call's message handler kept in the registry of a context's
    // state for fast lookup (script_pcall.cpp); registered by InitializeContext,
    // dropped before the state closes. When the stack is empty, registering
    // also leaves the handler in slot 1, where protected calls made at the
    // base level of the main thread use it in place.
    void RegisterErrorHandler(lua_State* L);
    void UnregisterErrorHandler(lua_State* L);
    bool HandlerSlotIsReadDirectly();   // the slot check reads the state record (its layout matched at registration)

    // Pushes the text printf would make of format and args (never raises).
    void PushFormattedV(lua_State* L, const char* format, va_list args);

    // The unique-script-id counter, exposed so that its wrap-around can be tested.
    void SetUniqueScriptIdCounter(int32_t value);
}
