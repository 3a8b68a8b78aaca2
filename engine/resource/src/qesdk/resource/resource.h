#pragma once
// The resource factory: resource paths in, loaded and reference-counted
// resource objects out.
//
// A get of an absolute path ("/logic/main.scriptc") returns the object already
// loaded under the 64-bit hash of the canonical path with one more reference,
// or reads the file through the factory's mount table, picks the resource type
// by the file's extension, runs the type's preload, create and post-create
// callbacks and records the new object. The release that brings the count to
// zero runs the type's destroy callback. The factory also hands out raw file
// bytes, creates resources from file images in memory, reloads and replaces
// loaded resources (with reload support), and reports leaks when deleted.
//
// Every load, creation, reload and replacement holds the factory's recursive
// load mutex for its whole duration, nested loads from a type's callbacks
// included. Releases, reference increments and lookups do not lock: they are
// main-thread operations.
#include <stdint.h>
#include <qesdk/resource/provider.h>
#include <qesdk/resource/resource_result.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>

namespace qeJobSystem
{
    struct JobContext;
}

namespace qeConfigFile
{
    struct Config;
}

namespace qeResource
{
    struct Mounts;
    typedef Mounts* HMounts;
    struct PreloadHintInfo;

    // One registered resource type (the factory holds at most MAX_RESOURCE_TYPES).
    struct ResourceType;
    typedef ResourceType* HResourceType;

    const uint32_t MAX_RESOURCE_TYPES      = 128;       // types per factory
    const uint32_t RESOURCE_PATH_MAX       = 1024;      // canonical path buffer, terminator included
    const uint32_t RESOURCE_LOAD_BUFFER_SIZE = 1048576; // capacity of the load buffer between loads
    const uint32_t TYPE_DESCRIPTOR_SIZE    = 128;       // bytes of the static block holding a TypeDescriptor
    // Gets nested in the callbacks of other loads, the outermost counted: a
    // deeper one is refused (logged) as a missing resource is, so that a
    // chain of resources each holding the next cannot run the stack out (at
    // the limit a chain of prototypes and factories takes under 512 KiB of
    // the main thread's stack with the sanitizers).
    const uint32_t MAX_NESTED_LOADS        = 128;

    // Bit 0 of NewFactoryParams::m_Flags: keep the path table (every factory keeps the reload callback list).
    const uint32_t RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT = 1u << 0;

    // ------------------------------------------------------------------ records

    struct NewFactoryParams
    {
        uint32_t                 m_MaxResources;          // capacity of the resource tables (default 1024)
        uint32_t                 m_Flags;                 // RESOURCE_FACTORY_FLAGS_*
        const void*              m_BuiltinsArchive;       // archive index of the built-in resources, or null
        uint32_t                 m_BuiltinsArchiveSize;
        const void*              m_BuiltinsData;          // archive data of the built-in resources, or null
        uint32_t                 m_BuiltinsDataSize;
        const void*              m_BuiltinsManifest;      // manifest of the built-in resources, or null
        uint32_t                 m_BuiltinsManifestSize;
        qeHttpCache::Cache*      m_HttpCache;             // handed to the providers' initialisation; may be null
        uint32_t                 m_HttpTimeout;           // microseconds a request of an http mount may take (default 60 s; 0 none)
        qeJobSystem::JobContext* m_JobContext;            // run while a post-create callback is pending; may be null
    };

    // One loaded resource. Types read and write it through the accessors.
    struct ResourceDescriptor
    {
        uint64_t      m_NameHash;            // hash of the canonical path
        void*         m_Resource;            // the object; set by the type's create callback
        void*         m_PrevResource;        // during a reload: the object being replaced; otherwise null
        uint32_t      m_ResourceSize;        // memory size of the object (0 = not reported)
        HResourceType m_ResourceType;        // the type
        uint32_t      m_ResourceSizeOnDisk;  // file bytes loaded for the object
        uint32_t      m_ReferenceCount;      // references held; 1 after creation
        uint16_t      m_Version;             // issued when created or last reloaded

        uint64_t      GetNameHash() const                 { return m_NameHash; }
        void          SetResource(void* resource)         { m_Resource = resource; }
        void*         GetResource() const                 { return m_Resource; }
        void          SetPrevResource(void* resource)     { m_PrevResource = resource; }
        void*         GetPrevResource() const             { return m_PrevResource; }
        void          SetResourceSize(uint32_t size)      { m_ResourceSize = size; }
        uint32_t      GetResourceSize() const             { return m_ResourceSize; }
        HResourceType GetType() const                     { return m_ResourceType; }
    };

    // Callback parameters. File sizes share one word with their flags: a
    // partial buffer holds only the first m_BufferSize bytes of the file.
    struct PreloadParams
    {
        HFactory         m_Factory;
        void*            m_Context;                      // the type's context
        const char*      m_Filename;                     // the path as the caller gave it
        const void*      m_Buffer;                       // the file bytes
        uint32_t         m_BufferSize;                   // bytes in the buffer
        uint32_t         m_FileSize : 30;
        uint32_t         m_IsBufferPartial : 1;
        uint32_t         m_IsBufferTransferrable : 1;    // the callback may take the buffer over
        PreloadHintInfo* m_HintInfo;                     // preloader hints; null on the synchronous path
        HResourceType    m_Type;
        void**           m_PreloadData;                  // where the callback stores its preload data
        bool*            m_IsBufferOwnershipTransferred; // set by a callback that took the buffer; null on the synchronous path
    };

    struct CreateParams
    {
        HFactory            m_Factory;
        void*               m_Context;
        const char*         m_Filename;
        const void*         m_Buffer;
        uint32_t            m_BufferSize;
        uint32_t            m_FileSize : 31;
        uint32_t            m_IsBufferPartial : 1;
        void*               m_PreloadData;               // what the preload callback stored, or null
        ResourceDescriptor* m_Resource;                  // set its m_Resource (and usually m_ResourceSize)
        HResourceType       m_Type;
    };

    struct PostCreateParams
    {
        HFactory            m_Factory;
        void*               m_Context;
        const char*         m_Filename;
        void*               m_PreloadData;
        ResourceDescriptor* m_Resource;
        HResourceType       m_Type;
    };

    struct DestroyParams
    {
        HFactory            m_Factory;
        void*               m_Context;
        ResourceDescriptor* m_Resource;                  // destroy its m_Resource
        HResourceType       m_Type;
    };

    struct RecreateParams
    {
        HFactory            m_Factory;
        void*               m_Context;
        uint64_t            m_NameHash;
        const char*         m_Filename;                  // null for replacements
        const void*         m_Buffer;                    // null for a replacement from a message
        uint32_t            m_BufferSize;
        uint32_t            m_FileSize : 31;
        uint32_t            m_IsBufferPartial : 1;
        void*               m_Message;                   // a decoded replacement message, or null
        ResourceDescriptor* m_Resource;                  // update m_Resource, m_ResourceSize and, when replacing the object, m_PrevResource
        HResourceType       m_Type;
    };

    struct ResourceReloadedParams
    {
        void*               m_UserData;                  // as registered
        const char*         m_Filename;                  // the path of a reload; null after a replacement
        uint64_t            m_NameHash;
        ResourceDescriptor* m_Resource;
        HResourceType       m_Type;
    };

    // Room for a path hash written as 16 hex digits: what names a resource
    // in messages when no path of it is known (GetResourceName).
    struct HashText
    {
        char m_Text[17];
    };

    // Handed to IterateResources' callback for each loaded resource.
    struct IteratorResource
    {
        uint64_t m_Id;          // path hash
        uint32_t m_SizeOnDisk;  // m_ResourceSizeOnDisk
        uint32_t m_Size;        // m_ResourceSize, or m_ResourceSizeOnDisk when that is 0
        uint32_t m_RefCount;
    };

    // A dependency query of the mounts' manifests.
    struct GetDependenciesParams
    {
        uint64_t m_UrlHash;              // path hash of the resource
        bool     m_OnlyMissing;          // report only dependencies no mount can serve
        bool     m_Recursive;            // also walk each reported dependency
        bool     m_IncludeRequestedUrl;  // report the resource itself too
    };

    // One reported dependency.
    struct GetDependenciesResult
    {
        uint64_t       m_UrlHash;
        const uint8_t* m_HashDigest;        // content hash from its manifest entry, or null
        uint32_t       m_HashDigestLength;  // the manifest's resource hash length, or 0
        bool           m_Missing;           // looked for, and no mount can serve it
    };

    // Callbacks
    typedef Result (*FResourcePreload)(const PreloadParams* params);
    typedef Result (*FResourceCreate)(const CreateParams* params);
    typedef Result (*FResourcePostCreate)(const PostCreateParams* params);   // RESULT_PENDING: call again
    typedef Result (*FResourceDestroy)(const DestroyParams* params);
    typedef Result (*FResourceRecreate)(const RecreateParams* params);
    typedef void   (*FResourceReloadedCallback)(const ResourceReloadedParams* params);
    typedef bool   (*FResourceIterator)(const IteratorResource* resource, void* user_data);   // false stops the walk
    typedef void   (*FGetDependency)(void* user_data, const GetDependenciesResult* result);

    // ------------------------------------------------------------------ type registration

    // The argument of the register and deregister functions of a type descriptor.
    struct TypeRegisterContext
    {
        HFactory                         m_Factory;
        qeHashTable<uint64_t, void*>*    m_Contexts;   // extension hash -> type context, owned by the engine

        void* FindContext(uint64_t extension_hash);    // the context registered under the hash, or null
    };

    typedef Result (*FTypeRegister)(TypeRegisterContext* context, HResourceType type);
    typedef Result (*FTypeDeregister)(TypeRegisterContext* context, HResourceType type);

    // The static registration node of one type, linked before main (see QE_RESOURCE_TYPE).
    struct TypeDescriptor
    {
        const char*     m_Name;          // the extension
        FTypeRegister   m_Register;
        FTypeDeregister m_Deregister;    // optional
        TypeDescriptor* m_Next;          // the node registered before this one
    };

    // ------------------------------------------------------------------ factory

    // Creation and update
    void     SetDefaultFactoryParams(NewFactoryParams* params);                     // 1024 resources, no flags, no built-ins, no cache, no job context
    void     SetFactoryParamsFromConfig(qeConfigFile::Config* config, NewFactoryParams* params); // "resource.max_resources", "resource.http_timeout"; reload support from the library debug flag
    HFactory NewFactory(NewFactoryParams* params, const char* uri);                 // mounts the URI as "_base" (and the built-ins); null on failure
    void     DeleteFactory(HFactory factory);                                       // unmounts, reports leaked resources, frees the factory
    void     UpdateFactory(HFactory factory);                                       // per frame: handles "@resource" messages
    Result   MountBuiltins(HFactory factory, NewFactoryParams* params);             // mounts the built-in archive as "_builtin": OK, INVAL or NOT_LOADED
    void     UnmountBuiltins(HFactory factory);                                     // removes and unmounts "_builtin"; nothing without one

    // Getting and releasing (absolute paths)
    Result   Get(HFactory factory, const char* path, void** out_resource);                                     // GetWithExt without an extension
    Result   GetWithExt(HFactory factory, const char* path, const char* ext, void** out_resource);             // loads on first use, adds a reference; RESOURCE_NOT_FOUND past MAX_NESTED_LOADS
    Result   GetByHash(HFactory factory, uint64_t path_hash, void** out_resource);                             // loaded resources only
    Result   GetByHashAndExt(HFactory factory, uint64_t path_hash, uint64_t ext_hash, void** out_resource);    // loaded only; INVALID_FILE_EXTENSION on another type
    Result   CreateResource(HFactory factory, const char* path, const void* data, uint32_t size, void** out_resource); // from a file image in memory
    Result   CreateResourcePartial(HFactory factory, HResourceType type, const char* path, const void* data,
                                   uint32_t data_size, uint32_t file_size, void** out_resource);             // from the first bytes of a file; null type: by extension
    void     Release(HFactory factory, void* resource);                                                        // drops a reference; destroys at zero
    void     IncRef(HFactory factory, void* resource);                                                         // one more reference to a loaded object
    void     IncRefDescriptor(HFactory factory, ResourceDescriptor* descriptor);                               // one more reference
    Result   InsertResource(HFactory factory, const char* path, uint64_t path_hash, ResourceDescriptor* descriptor); // registers a descriptor made elsewhere
    Result   CheckPath(const char* path);                                                                      // OK for a usable absolute path; else RESOURCE_NOT_FOUND (logged)

    // Lookups (no reference added)
    Result   GetDescriptor(HFactory factory, const char* path, ResourceDescriptor** out_descriptor);          // OK or NOT_LOADED
    Result   GetDescriptorByHash(HFactory factory, uint64_t path_hash, ResourceDescriptor** out_descriptor);  // OK or NOT_LOADED
    Result   GetDescriptorWithExt(HFactory factory, uint64_t path_hash, const uint64_t* ext_hashes, uint32_t ext_count,
                                  ResourceDescriptor** out_descriptor);                                       // OK, NOT_LOADED or INVALID_FILE_EXTENSION
    ResourceDescriptor* FindByHash(HFactory factory, uint64_t path_hash);                                     // the descriptor, or null
    Result   GetPath(HFactory factory, const void* resource, uint64_t* out_path_hash);                        // OK, or RESOURCE_NOT_FOUND with 0
    Result   GetType(HFactory factory, const void* resource, HResourceType* out_type);                        // OK or NOT_LOADED
    uint16_t GetVersion(HFactory factory, const void* resource);                                               // the object's version (it must be loaded)
    uint32_t GetRefCount(HFactory factory, const void* resource);                                              // 0 for an unknown object
    uint32_t GetRefCountByHash(HFactory factory, uint64_t path_hash);                                          // 0 when not loaded
    void     IterateResources(HFactory factory, FResourceIterator callback, void* user_data);                 // every loaded resource until the callback says false

    // Descriptor accessors
    uint64_t      DescriptorGetNameHash(const ResourceDescriptor* descriptor);
    void          DescriptorSetResource(ResourceDescriptor* descriptor, void* resource);
    void*         DescriptorGetResource(const ResourceDescriptor* descriptor);
    void          DescriptorSetPrevResource(ResourceDescriptor* descriptor, void* resource);
    void*         DescriptorGetPrevResource(const ResourceDescriptor* descriptor);
    void          DescriptorSetResourceSize(ResourceDescriptor* descriptor, uint32_t size);
    uint32_t      DescriptorGetResourceSize(const ResourceDescriptor* descriptor);
    HResourceType DescriptorGetType(const ResourceDescriptor* descriptor);

    // Raw loads
    Result   GetRaw(HFactory factory, const char* path, void** out_data, uint32_t* out_size);                 // a C-heap copy of the whole file; free() it
    Result   GetBuiltinRaw(HFactory factory, const char* path, void** out_data, uint32_t* out_size);          // as GetRaw, from the built-in archive alone; RESOURCE_NOT_FOUND without one
    Result   LoadResource(HFactory factory, const char* path, const char* original_path,
                          void** out_buffer, uint32_t* out_bytes_read, uint32_t* out_file_size);              // whole file in the load buffer (valid until the next load); no lock
    Result   LoadResourceToBuffer(HFactory factory, const char* path, const char* original_path, uint32_t max_size,
                                  uint32_t* out_file_size, uint32_t* out_bytes_read, qeArray<uint8_t>* buffer); // at offset 0
    Result   LoadResourceToBufferWithOffset(HFactory factory, const char* path, const char* original_path, uint32_t offset,
                                            uint32_t size, uint32_t* out_file_size, uint32_t* out_bytes_read,
                                            qeArray<uint8_t>* buffer);                                        // size 0xFFFFFFFF: the whole file

    // In-memory files and dependencies (the path is hashed exactly as given)
    Result   AddFile(HFactory factory, const char* path, uint32_t size, const void* data);                    // OK or ALREADY_REGISTERED; bytes not copied
    Result   RemoveFile(HFactory factory, const char* path);                                                   // OK or RESOURCE_NOT_FOUND
    Result   GetDependencies(HFactory factory, const GetDependenciesParams* params, FGetDependency callback, void* user_data); // reports through callback

    // Module helpers
    const char*              GetExtFromPath(const char* path);                      // the text after the last '.', or null
    qeMutex::Mutex           GetLoadMutex(HFactory factory);
    qeJobSystem::JobContext* GetJobContext(HFactory factory);
    HMounts                  GetMounts(HFactory factory);
    Archive*                 GetBaseArchive(HFactory factory);                       // the "_base" archive when its provider is "archive", else null
    qeArray<uint8_t>*        GetLoadBuffer(HFactory factory);
    uint32_t                 GetResourceCount(HFactory factory);                     // loaded resources

    // ------------------------------------------------------------------ resource types

    // Registration
    void     RegisterTypeDescriptor(TypeDescriptor* descriptor, uint32_t size, const char* name,
                                    FTypeRegister register_fn, FTypeDeregister deregister_fn); // links the node at the head of the global list
    Result   RegisterTypes(HFactory factory, qeHashTable<uint64_t, void*>* contexts);         // the register pass over the global list
    Result   DeregisterTypes(HFactory factory, qeHashTable<uint64_t, void*>* contexts);       // the deregister pass
    Result   SetupType(TypeRegisterContext* context, HResourceType type, void* type_context, FResourcePreload preload,
                       FResourceCreate create, FResourcePostCreate post_create, FResourceDestroy destroy,
                       FResourceRecreate recreate);                                           // fills a type in a register function: OK or INVAL
    Result   AddType(HFactory factory, const char* extension, void* type_context, FResourcePreload preload,
                     FResourceCreate create, FResourcePostCreate post_create, FResourceDestroy destroy,
                     FResourceRecreate recreate);                                             // OK, ALREADY_REGISTERED or INVAL

    // Lookups by extension (linear, registration order; the first match wins)
    Result        GetTypeFromExtension(HFactory factory, const char* extension, HResourceType* out_type);      // OK or UNKNOWN_RESOURCE_TYPE
    Result        GetTypeFromExtensionHash(HFactory factory, uint64_t extension_hash, HResourceType* out_type); // OK or UNKNOWN_RESOURCE_TYPE
    HResourceType FindTypeByExtension(HFactory factory, const char* extension);                                // or null
    HResourceType FindTypeByExtensionHash(HFactory factory, uint64_t extension_hash);                          // or null
    Result        FindTypeExtension(HFactory factory, HResourceType type, const char** out_extension);         // OK; UNKNOWN_RESOURCE_TYPE with null for a foreign type
    uint32_t      GetTypeCount(HFactory factory);                                                              // registered types

    // Type record accessors
    void*       GetTypeContext(HResourceType type);
    void        SetTypeContext(HResourceType type, void* context);
    const char* GetTypeExtension(HResourceType type);
    uint64_t    GetTypeExtensionHash(HResourceType type);
    void        SetTypePreloadFunction(HResourceType type, FResourcePreload fn);
    void        SetTypeCreateFunction(HResourceType type, FResourceCreate fn);
    void        SetTypePostCreateFunction(HResourceType type, FResourcePostCreate fn);
    void        SetTypeDestroyFunction(HResourceType type, FResourceDestroy fn);
    void        SetTypeRecreateFunction(HResourceType type, FResourceRecreate fn);
    void        SetStreamingPreloadSize(HResourceType type, int32_t size);            // -1: not streaming
    int32_t     GetStreamingPreloadSize(HResourceType type);
    bool        IsStreamingType(HResourceType type);                                  // preload size is not -1
    void        ResetType(HResourceType type);                                        // all zero, preload size -1

    // ------------------------------------------------------------------ reloading and replacement

    Result   ReloadResource(HFactory factory, const char* path, ResourceDescriptor** out_descriptor);         // from its file, logging the outcome; out may be null
    Result   SetResource(HFactory factory, uint64_t path_hash, const void* buffer, uint32_t size);            // new contents from a file image
    Result   SetResourceFromMessage(HFactory factory, uint64_t path_hash, void* message);                     // new contents from a decoded message

    // What replacements name and refuse. The release engine keeps no paths
    // (no path table, no recorded hash texts): a caller that was given the
    // path as text (a script's string) names the resource with it for the
    // calls it makes until the matching pop. A recreate that runs the
    // game's code (scripts, message delivery) marks it: what that code gets
    // is not the type's own load, so the resource being replaced does not
    // refuse it as a self reference (a resource still being created does).
    void        PushResourceName(HFactory factory, uint64_t path_hash, const char* path);  // a null path names nothing (the pop still pairs)
    void        PopResourceName(HFactory factory);
    const char* GetResourceName(HFactory factory, uint64_t path_hash, HashText* out_text);  // kept path, given path, recorded text, else the hash in hex (in out_text)
    const char* GetRecreateName(const RecreateParams* params, HashText* out_text);          // the reload's path, else GetResourceName
    void        BeginGameCode(HFactory factory);                                              // game code runs from here (nests; null factory: nothing)
    void        EndGameCode(HFactory factory);

    // BeginGameCode for the length of a scope.
    struct GameCodeScope
    {
        HFactory m_Factory;
        explicit GameCodeScope(HFactory factory) : m_Factory(factory) { BeginGameCode(factory); }
        ~GameCodeScope() { EndGameCode(m_Factory); }
        GameCodeScope(const GameCodeScope&) = delete;
        GameCodeScope& operator=(const GameCodeScope&) = delete;
    };
    void     RegisterResourceReloadedCallback(HFactory factory, FResourceReloadedCallback callback, void* user_data);   // called after every reload and replacement
    void     UnregisterResourceReloadedCallback(HFactory factory, FResourceReloadedCallback callback, void* user_data); // removes every equal pair
    // Whether anything but the replacements and reloads running for it holds
    // the resource (false when it is not loaded). A replacement holds its
    // resource until it ends: a type's recreate asks this after running
    // scripts that may have let the resource go, and then builds nothing for
    // a resource that is destroyed when the replacement ends.
    bool     IsHeldBeyondReplacement(HFactory factory, uint64_t path_hash);
    // Whether the content a recreate built may go live. Each get a recreate
    // makes is checked for a cycle as it is made, but game code that runs
    // under the recreate (a collection's init) may replace a resource that
    // an earlier get holds so that it reaches the resource being replaced.
    // A recreate that runs game code after its last get asks this from its
    // own callback before it makes the new content live: RESULT_OK, or
    // RESULT_RESOURCE_LOOP_ERROR with the chain logged, and the recreate
    // then keeps the old content as after a get refused.
    Result   CheckReplacementContent(HFactory factory);
}

// Declares the static type descriptor `symbol` for the extension `name` and
// links it from a static initialiser. In a static library an object file is
// linked only when something names one of its symbols, so the executable must
// refer to `symbol` (or link the library whole).
#define QE_RESOURCE_TYPE(symbol, name, register_fn, deregister_fn)                                          \
    alignas(16) uint8_t symbol[qeResource::TYPE_DESCRIPTOR_SIZE];                                         \
    [[maybe_unused]] static const bool symbol##_Registered =                                             \
        (qeResource::RegisterTypeDescriptor((qeResource::TypeDescriptor*)symbol, sizeof(symbol), name,   \
                                            register_fn, deregister_fn), true);
