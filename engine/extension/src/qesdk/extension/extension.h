#pragma once
// Native extensions: code linked into the executable that takes part in the
// engine's life without the engine knowing it. Each extension owns a static
// descriptor (DescriptorStorage) with a name and up to six lifecycle
// callbacks, registered from a registration function before start-up. The
// registry keeps the descriptors in one process-wide list, newest first, and
// the engine runs passes over it at fixed points:
//
//   AppInitialize / AppFinalize  once per engine, outermost (settings only)
//   Initialize / Finalize        around the script context
//   Update                       every frame
//   PreRender / PostRender       around rendering (set through RegisterCallback)
//   DispatchEvent                application events (focus, iconify, ...)
//
// Every pass walks the list from the head. A descriptor takes part in
// events and render callbacks only after its application initialiser
// succeeded, and in updates and engine-level finalising only after its
// engine-level initialiser succeeded.
//
// Named contexts: one table per engine maps the 64-bit hash of a name
// ("factory", "render", "lua", ...) to an opaque pointer, so that extensions
// and component types reach engine objects without a compile-time dependency.
//
// All of it runs on the main thread; nothing is locked. Failures are logged
// in the domain "EXTENSION".
#include <stdint.h>
#include <qesdk/ylib/hashtable.h>

struct lua_State;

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

namespace qeEngine
{
    struct Engine;
}

namespace qeExtension
{
    // ------------------------------------------------------------------
    // Named contexts

    // Name hash (qeHashString64) to pointer; grows by 4 entries when full.
    typedef qeHashTable<uint64_t, void*> ContextTable;

    ContextTable* NewContextTable();                                            // an empty table
    void          DeleteContextTable(ContextTable* table);                      // frees it; null is accepted
    void          SetContext(ContextTable* table, const char* name, void* pointer);      // stores or replaces; null removes the entry
    void          SetContextByHash(ContextTable* table, uint64_t hash, void* pointer);   // the same with a ready hash
    void*         GetContext(ContextTable* table, const char* name);            // the pointer, or null
    void*         GetContextByHash(ContextTable* table, uint64_t hash);         // the pointer, or null

    // ------------------------------------------------------------------
    // Callback parameters

    // Argument of the application-level callbacks. Holds the context table
    // through a heap cell, so the engine can hand out the params before the
    // table exists and fill it in later.
    struct AppInitParams
    {
        AppInitParams();                        // null settings, run result 0, a cell holding null
        ~AppInitParams();                       // frees the cell (never the table)

        ContextTable* GetContexts();                                  // the table, or null
        void          SetContext(const char* name, void* pointer);    // forwards to the table (nothing without one)
        void*         GetContext(const char* name);                   // forwards to the table (null without one)
        void*         GetContextByHash(uint64_t hash);                // forwards to the table (null without one)

        qeConfigFile::HConfig m_Config;
        int32_t               m_RunResult;     // 0 running or starting, -1 exiting, 1 rebooting
        ContextTable**        m_Contexts;      // heap cell holding the engine's table

    private:
        AppInitParams(const AppInitParams&) = delete;
        AppInitParams& operator=(const AppInitParams&) = delete;
    };

    // Argument of the engine-level callbacks and of the event callback.
    struct InitParams
    {
        InitParams();                           // all fields null, a cell holding null
        ~InitParams();                          // frees the cell (never the table)

        ContextTable* GetContexts();                                  // the table, or null
        void          SetContext(const char* name, void* pointer);    // forwards to the table (nothing without one)
        void*         GetContext(const char* name);                   // forwards to the table (null without one)
        void*         GetContextByHash(uint64_t hash);                // forwards to the table (null without one)

        qeConfigFile::HConfig m_Config;
        qeResource::HFactory  m_Factory;
        lua_State*            m_L;             // the script context's Lua state, or null
        ContextTable**        m_Contexts;      // heap cell holding the engine's table
        qeEngine::Engine*     m_Engine;        // the engine record, opaque to extensions

    private:
        InitParams(const InitParams&) = delete;
        InitParams& operator=(const InitParams&) = delete;
    };

    enum EventId
    {
        EVENT_ID_ACTIVATE_APP   = 0,   // focus gained
        EVENT_ID_DEACTIVATE_APP = 1,   // focus lost
        EVENT_ID_ICONIFY_APP    = 2,   // window iconified
        EVENT_ID_DEICONIFY_APP  = 3,   // window restored
        EVENT_ID_ENGINE_INIT    = 4,   // engine start-up finished
        EVENT_ID_ENGINE_DELETE  = 5,   // engine shutdown begins
    };

    struct Event
    {
        int32_t m_Event;               // an EventId
    };

    enum CallbackType : int32_t   // fixed width: callers may pass any number, unknown ones are refused
    {
        CALLBACK_PRE_RENDER  = 0,
        CALLBACK_POST_RENDER = 1,
    };

    typedef int32_t (*FAppInitialize)(AppInitParams* params);   // 0 = success
    typedef int32_t (*FAppFinalize)(AppInitParams* params);     // 0 = success
    typedef int32_t (*FInitialize)(InitParams* params);         // 0 = success
    typedef int32_t (*FFinalize)(InitParams* params);           // 0 = success
    typedef int32_t (*FUpdate)(InitParams* params);             // 0 = success
    typedef void    (*FOnEvent)(InitParams* params, const Event* event);
    typedef void    (*FCallback)(InitParams* params);           // pre- and post-render

    // ------------------------------------------------------------------
    // Descriptors

    static const uint32_t MAX_NAME_LENGTH = 15;          // longer names are cut
    static const uint32_t DESCRIPTOR_STORAGE_SIZE = 128; // what an extension reserves

    enum DescriptorFlags
    {
        FLAG_APP_INITIALIZED = 1 << 0,   // the application initialiser succeeded
        FLAG_INITIALIZED     = 1 << 1,   // the engine-level initialiser succeeded
    };

    // The registry's part of an extension's storage.
    struct ExtensionDescriptor
    {
        ExtensionDescriptor* m_Next;
        char                 m_Name[MAX_NAME_LENGTH + 1];
        FAppInitialize       m_AppInitialize;
        FAppFinalize         m_AppFinalize;
        FInitialize          m_Initialize;
        FFinalize            m_Finalize;
        FUpdate              m_Update;
        FOnEvent             m_OnEvent;
        FCallback            m_PreRender;      // only through RegisterCallback
        FCallback            m_PostRender;     // only through RegisterCallback
        uint8_t              m_Flags;          // DescriptorFlags
    };

    // The static storage an extension declares; the registry uses its head.
    union DescriptorStorage
    {
        ExtensionDescriptor m_Descriptor;
        uint8_t             m_Bytes[DESCRIPTOR_STORAGE_SIZE];
    };

    // Registration (before start-up, from registration functions).
    void AddExtensionDescriptor(ExtensionDescriptor* descriptor, uint32_t descriptor_size, const char* name,
                                FAppInitialize app_initialize, FAppFinalize app_finalize,
                                FInitialize initialize, FFinalize finalize,
                                FUpdate update, FOnEvent on_event);    // links at the head; a taken name is refused (logged)
    bool RegisterCallback(CallbackType type, FCallback callback);      // only inside an application initialiser; false otherwise
    void ClearExtensions();                                            // empties the list (tests)

    // Walking the list, newest first.
    const ExtensionDescriptor* GetFirstExtension();                                    // the head, or null
    const ExtensionDescriptor* GetNextExtension(const ExtensionDescriptor* extension); // the next one, or null

    // Passes.
    int32_t AppInitialize(AppInitParams* params);              // stops at the first failure and returns its result
    void    AppFinalize(AppInitParams* params);                // those whose application initialiser succeeded
    void    Initialize(InitParams* params);                    // failures are logged, the pass goes on
    void    Finalize(InitParams* params);                      // those whose engine-level initialiser succeeded
    void    Update(InitParams* params);                        // those whose engine-level initialiser succeeded
    void    PreRender(InitParams* params);                     // those whose application initialiser succeeded
    void    PostRender(InitParams* params);                    // those whose application initialiser succeeded
    void    DispatchEvent(InitParams* params, const Event* event); // those whose application initialiser succeeded
}
