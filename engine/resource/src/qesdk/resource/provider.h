#pragma once
// Resource providers: one statically registered record of functions per kind
// of storage ("archive", "file", "http", "zip"), the mounts that pair a
// provider type with its per-mount data, the forwarding operations the mount
// table reads files through, and the canonical form of resource paths.
//
// Every file operation receives both the path hash (the 64-bit string hash of
// the canonical path) and the path text; each provider keys by whichever suits
// its storage.
#include <stdint.h>
#include <ylib/uri.h>

namespace qeHttpCache
{
    struct Cache;
}

namespace qeResource
{
    struct Factory;
    typedef Factory* HFactory;
    struct Manifest;
    typedef Manifest* HManifest;

    // Results of provider operations. The mount table turns IO_ERROR into the
    // resource result RESULT_IO_ERROR and every other failure except NOT_FOUND
    // into RESULT_UNKNOWN_ERROR.
    enum ProviderResult : int32_t
    {
        PROVIDER_RESULT_OK            = 0,
        PROVIDER_RESULT_NOT_SUPPORTED = -1,     // the type does not serve this URI, or has no such operation
        PROVIDER_RESULT_NOT_FOUND     = -2,     // no such file: the mount table asks the next mount
        PROVIDER_RESULT_IO_ERROR      = -3,     // the file exists but could not be read
        PROVIDER_RESULT_INVALID       = -4,     // buffer too small, or the mount's manifest cannot be read
        PROVIDER_RESULT_ERROR_UNKNOWN = -1000,  // the mount could not be created
    };

    struct ProviderType;

    // Built by the resource factory for the initialise pass; only "http" reads it.
    struct InitializeParams
    {
        HFactory            m_Factory;
        qeHttpCache::Cache* m_HttpCache;   // may be null
        uint32_t            m_HttpTimeout; // microseconds a request may take (0 none)
    };

    // Built by the resource factory for the finalise pass.
    struct FinalizeParams
    {
        HFactory            m_Factory;
        qeHttpCache::Cache* m_HttpCache;   // may be null
    };

    typedef ProviderResult (*FProviderInitialize)(InitializeParams* params, ProviderType* type);
    typedef ProviderResult (*FProviderFinalize)(FinalizeParams* params, ProviderType* type);
    typedef bool           (*FProviderCanMount)(const qeURI::Parts* uri);
    typedef ProviderResult (*FProviderMount)(const qeURI::Parts* uri, void* base, void** out_data);
    typedef ProviderResult (*FProviderUnmount)(void* data);
    typedef ProviderResult (*FProviderGetManifest)(void* data, HManifest* out_manifest);
    typedef ProviderResult (*FProviderGetFileSize)(void* data, uint64_t path_hash, const char* path, uint32_t* out_size);
    typedef ProviderResult (*FProviderReadFile)(void* data, uint64_t path_hash, const char* path, uint8_t* buffer, uint32_t buffer_size);
    typedef ProviderResult (*FProviderReadFilePartial)(void* data, uint64_t path_hash, const char* path, uint32_t offset, uint32_t size,
                                                       uint8_t* buffer, uint32_t* out_bytes_read);
    typedef ProviderResult (*FProviderWriteFile)(void* data, const char* path, const uint8_t* buffer, uint32_t size);

    // One provider type. Registration fills it; it lives as long as the process.
    struct ProviderType
    {
        uint64_t                 m_NameHash;         // qeHashString64 of the name; never 0
        FProviderInitialize      m_Initialize;       // optional: run once by InitializeProviders
        FProviderFinalize        m_Finalize;         // optional: run once by FinalizeProviders
        FProviderCanMount        m_CanMount;         // does the type serve this URI?
        FProviderMount           m_Mount;            // required: opens the storage, creates the provider data (base: unused, null)
        FProviderUnmount         m_Unmount;          // required: closes the storage, frees the data
        FProviderGetManifest     m_GetManifest;      // optional
        FProviderGetFileSize     m_GetFileSize;      // required
        FProviderReadFile        m_ReadFile;         // required: whole file into a buffer of buffer_size bytes
        FProviderReadFilePartial m_ReadFilePartial;  // required
        FProviderWriteFile       m_WriteFile;        // optional; no built-in type offers it
        ProviderType*            m_Next;             // next registered type
    };

    // Fills the function fields of a type being registered.
    typedef void (*FProviderSetup)(ProviderType* type);

    // One mount. The mount table holds pointers to these.
    struct Archive
    {
        ProviderType* m_Type;   // the provider type
        void*         m_Data;   // made by m_Mount, or handed in by the caller
        qeURI::Parts  m_Uri;    // zero-filled for a mount made from existing provider data
    };

    // Registry (built before start-up; read-only while the engine runs)
    void           RegisterProviderType(ProviderType* type, const char* name, FProviderSetup setup,
                                        FProviderInitialize initialize, FProviderFinalize finalize); // clears, names, sets up, validates, links at the head
    void           ClearProviderTypes();                                   // empties the registry
    ProviderType*  FindProviderType(uint64_t name_hash);                   // the type with that m_NameHash, or null
    ProviderResult InitializeProviders(InitializeParams* params);          // every m_Initialize in registry order; stops at the first failure
    ProviderResult FinalizeProviders(FinalizeParams* params);              // every m_Finalize in registry order; stops at the first failure
    void           RegisterArchiveProvider();                              // links "archive" unless it is linked already
    void           RegisterFileProvider();                                 // links "file" unless it is linked already
    void           RegisterHttpProvider();                                 // links "http" unless it is linked already
    void           RegisterZipProvider();                                  // links "zip" unless it is linked already

    // Mounts
    bool           CanMount(ProviderType* type, const qeURI::Parts* uri);  // the type's m_CanMount
    ProviderResult CreateMount(ProviderType* type, const qeURI::Parts* uri, void* base, Archive** out_archive); // NOT_SUPPORTED when m_CanMount refuses; else m_Mount's result
    ProviderResult CreateMount(ProviderType* type, const qeURI::Parts* uri, void* base, Archive** out_archive,
                               bool check_can_mount);                      // the same; false skips the m_CanMount test
    ProviderResult CreateMountFromProviderData(ProviderType* type, void* data, Archive** out_archive); // wraps data made elsewhere; zero URI
    ProviderResult UnmountArchive(Archive* archive);                       // m_Unmount, then frees the record; the unmount result
    void           GetArchiveUri(Archive* archive, qeURI::Parts* out_uri); // copies the mount's URI
    ProviderResult GetArchiveManifest(Archive* archive, HManifest* out_manifest); // m_GetManifest; NOT_SUPPORTED without one
    ProviderResult GetArchiveFileSize(Archive* archive, uint64_t path_hash, const char* path, uint32_t* out_size); // m_GetFileSize
    ProviderResult ReadArchiveFile(Archive* archive, uint64_t path_hash, const char* path, uint8_t* buffer, uint32_t buffer_size); // m_ReadFile
    ProviderResult ReadArchiveFilePartial(Archive* archive, uint64_t path_hash, const char* path, uint32_t offset, uint32_t size,
                                          uint8_t* buffer, uint32_t* out_bytes_read); // m_ReadFilePartial
    ProviderResult WriteArchiveFile(Archive* archive, const char* path, const uint8_t* buffer, uint32_t size); // m_WriteFile; NOT_SUPPORTED (logged) without one

    // Canonical paths: one leading '/', runs of '/' collapsed, a trailing '/' kept
    uint32_t       GetCanonicalPath(const char* path, char* out, uint32_t capacity);  // "/" + path, collapsed; returns the length
    uint32_t       GetCanonicalPathFromBase(const char* base, const char* path, char* out, uint32_t capacity); // base + "/" + path, collapsed; returns the length
}

// Defines the provider type record `symbol` and registers it from a static
// initialiser, before main. In a static library an object file is linked only
// when something names one of its symbols, so the executable (or the registry,
// for the built-in types) must refer to `symbol`.
#define QE_REGISTER_PROVIDER_TYPE(symbol, name, setup, initialize, finalize)                         \
    qeResource::ProviderType symbol;                                                                 \
    [[maybe_unused]] static const bool symbol##_Registered =                                         \
        (qeResource::RegisterProviderType(&symbol, name, setup, initialize, finalize), true);
