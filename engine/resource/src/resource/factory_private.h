#pragma once
// The factory record and the type record, shared by the factory, the type
// registry and reloading. Other subsystems use the accessors of resource.h.
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/mutex.h>
#include <ylib/uri.h>

namespace qeResource
{
    struct ResourceType
    {
        uint64_t            m_ExtensionHash;
        const char*         m_Extension;           // not copied: must stay valid
        void*               m_Context;
        FResourcePreload    m_PreloadFunction;     // optional
        FResourceCreate     m_CreateFunction;      // required
        FResourcePostCreate m_PostCreateFunction;  // optional
        FResourceDestroy    m_DestroyFunction;     // required
        FResourceRecreate   m_RecreateFunction;    // optional: without it the type is never reloaded
        int32_t             m_PreloadSize;         // -1: not streaming, files are read whole
        uint8_t             m_Index;               // position in the factory's table
    };

    struct ReloadCallbackPair
    {
        FResourceReloadedCallback m_Callback;   // null: unregistered during a walk, removed after it
        void*                     m_UserData;
    };

    // A replacement made from inside a replacement or reload of the same
    // resource (a script its callbacks run): applied once that one is over
    // (reload.cpp).
    struct QueuedReplacement
    {
        uint64_t m_PathHash;
        uint8_t* m_Data;   // a copy of the caller's bytes
        uint32_t m_Size;
        char*    m_Path;   // a copy of the path the caller gave for the hash (PushResourceName), or null
    };

    // One entry of the loading stack: a get under way, a resource being
    // replaced (its recreate callback runs), or code that is not a
    // recreate's own from there on: the game's code a recreate runs
    // (BeginGameCode), the reloaded callbacks of a replacement, where the
    // holders refresh. A get is refused as a self reference when it asks
    // again for a path under way, or for a resource being replaced by a
    // recreate whose own callbacks make the get (no LOADING_OTHERS entry
    // in between).
    enum LoadingKind
    {
        LOADING_GET,
        LOADING_REPLACEMENT,
        LOADING_OTHERS,
    };

    struct LoadingEntry
    {
        char*       m_Path;        // a copy of a get's path as its caller gave it, or of a reload's path (the
                                   // caller's text may go while the load runs: a script it runs may replace
                                   // what held it); else null
        uint64_t    m_PathHash;    // a replacement's path hash
        LoadingKind m_Kind;
        uint32_t    m_GottenStart; // where this entry's gets begin in Factory::m_Gotten
        // A replacement's: loaded resources that its recreate's own gets
        // found not to reach a resource replaced (the cycle check's memo,
        // see ReachesReplaced); owned, null until the first such get.
        qeHashTable<uint64_t, bool>* m_NotReaching;
        // A replacement's: game code run under it recorded content since
        // its gets were last checked, so what they got may reach the
        // resource replaced now (CheckGottenContent).
        bool        m_Recheck;
    };

    // The resources a loaded resource's content holds: the gets its create
    // or recreate callbacks made (not those of the game code they run). A
    // replacement whose new content gets a loaded resource follows them: a
    // resource that holds the one replaced, directly or further down, would
    // close a cycle that no release ever opens.
    struct ContentReferences
    {
        char*     m_Path;     // owned: names the resource in a reference chain
        uint64_t* m_Hashes;   // owned path hashes, sorted, each once
        uint32_t  m_Count;
    };

    // A path a caller gave as text for a hash (PushResourceName).
    struct GivenName
    {
        uint64_t m_PathHash;
        char*    m_Path;          // owned; null names nothing
    };

    struct Factory
    {
        qeHashTable<uint64_t, ResourceDescriptor>* m_Resources;               // path hash -> descriptor
        qeHashTable<uintptr_t, uint64_t>*          m_ResourceToHash;          // object address -> path hash
        qeHashTable<uint64_t, char*>*              m_ResourceHashToFilename;  // path hash -> owned canonical path (reload support only)
        qeArray<ReloadCallbackPair>*               m_ResourceReloadedCallbacks; // on every factory
        ResourceType                               m_ResourceTypes[MAX_RESOURCE_TYPES];
        uint32_t                                   m_ResourceTypesCount;
        qeMutex::Mutex                             m_LoadMutex;               // recursive; held across nested loads
        qeHttpCache::Cache*                        m_HttpCache;
        uint32_t                                   m_LoadDepth;               // nesting of gets on the locking thread
        // Set while the preloader creates one of its resources (see
        // PreloaderDepthScope in preloader.cpp): where the nesting counted
        // in m_LoadDepth starts when no load of the factory's is under way
        // (the preloader's given path), and the canonical path hashes that
        // the preloader found nested too deep, whose gets are refused
        // without loading them again.
        const char*                                m_DepthStart;
        const uint64_t*                            m_TooDeep;
        uint32_t                                   m_TooDeepCount;
        uint32_t                                   m_DepthRefusals;           // gets refused for their depth, ever
        qeArray<LoadingEntry>                      m_LoadingStack;            // gets, recreates and the code they run under way, outermost first
        qeArray<uint64_t>                          m_Gotten;                  // path hashes got by the creates and recreates on the stack
        qeHashTable<uint64_t, ContentReferences>*  m_ContentReferences;       // path hash -> what its content holds (none: nothing)
        uint64_t                                   m_ReachVisits;             // resources the cycle check of replacements visited (its cost, for the tests)
        qeArray<GivenName>                         m_GivenNames;              // innermost last
        HashText                                   m_NameText;                // the hex name reload.cpp's messages print (under the load mutex)
        qeMessage::HSocket                         m_Socket;                  // "@resource"
        qeURI::Parts                               m_UriParts;
        qeArray<uint8_t>                           m_Buffer;                  // the load buffer (1 MiB between loads)
        uint32_t                                   m_BufferBusy;              // m_Buffer is lent to callbacks: nested loads read into buffers of their own
        HMounts                                    m_Mounts;
        Archive*                                   m_BuiltinMount;            // "_builtin", or null
        Archive*                                   m_BaseArchiveMount;        // "_base" when served by "archive", or null
        qeJobSystem::JobContext*                   m_JobContext;
        uint16_t                                   m_Version;                 // next version to issue
        // Replacements and reloads on the stack (path hashes, innermost
        // last), what their callbacks asked to replace meanwhile, and the
        // walks over the reloaded callbacks on the stack (reload.cpp).
        qeArray<uint64_t>                          m_Replacing;
        qeArray<QueuedReplacement>                 m_QueuedReplacements;
        // Resources that a replacement, reload or recreate on the stack
        // holds a reference to of its own (path hashes, innermost last).
        qeArray<uint64_t>                          m_Held;
        uint32_t                                   m_CallbackWalks;
        bool                                       m_CallbacksCleared;        // unregistered during a walk: removed after the last
    };

    // Shared between the factory and reloading (factory.cpp).
    uint16_t NextVersion(HFactory factory);                                   // issues a version (0, 1, ... 65534, then 1 again)
    uint64_t CanonicalPathHash(const char* path, char* out_canonical);        // canonical text (RESOURCE_PATH_MAX bytes) and its hash
    bool     IsPathUsable(const char* path);                                  // not over-long, no ".." component; logs otherwise
    void     SetLoadBufferDefault(qeArray<uint8_t>* buffer);                  // size 0, capacity exactly 1 MiB
    // The innermost path a caller gave for the hash (PushResourceName), or null.
    const char* GetGivenName(HFactory factory, uint64_t path_hash);
    // Drops a reference to the loaded resource under the hash; the last one
    // destroys it and takes it out of every table.
    void     DropReference(HFactory factory, uint64_t path_hash, ResourceDescriptor* descriptor);

    // The loading stack (factory.cpp); the caller holds the load mutex.
    // Popping an entry forgets the gets made under it that were not kept.
    const char* PushLoading(HFactory factory, const char* path, uint64_t path_hash, LoadingKind kind);   // the entry's copy of path
    void     PopLoading(HFactory factory);
    // Records what the content of the resource under the innermost entry
    // (a get or a replacement, whose callbacks succeeded) holds: the gets
    // made under that entry. `path` names it in reference chains (null: the
    // name it has already, else the factory's name for the hash).
    void     KeepContentReferences(HFactory factory, uint64_t path_hash, const char* path);
    // Whether what the replacement of the innermost entry got so far reaches
    // a resource replaced, where game code under it recorded content since
    // that was last checked (logged with the chain as a get's check is).
    // False for any other innermost entry.
    bool     CheckGottenContent(HFactory factory);

    // Handles the messages of the "@resource" socket (reload.cpp).
    void     DispatchResourceMessages(HFactory factory);
    // Reloads one resource; the caller holds the load mutex (reload.cpp).
    Result   DoReloadResource(HFactory factory, const char* path, ResourceDescriptor** out_descriptor);

    // Type registry internals (resource_types.cpp)
    HResourceType AllocateType(HFactory factory, const char* name);           // the next record, reset, or null (logged)
    void          FreeLastType(HFactory factory, HResourceType type);         // gives the last record back
    Result        ValidateType(HResourceType type);                           // OK or INVAL (logged)
    TypeDescriptor* SwapTypeDescriptorList(TypeDescriptor* head);             // replaces the global list; returns the old head (tests)
}
