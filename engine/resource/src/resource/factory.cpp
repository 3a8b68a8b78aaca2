// The resource factory: creation and deletion, gets and releases, lookups,
// raw loads and the in-memory file and dependency forwards, and what each
// loaded resource's content holds (the cycle check of replacements).
#include "resource/factory_private.h"

#include <qesdk/resource/provider_archive.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>
#include <qesdk/ylib/ylib.h>
#include <ylib/profile.h>

#include <stdlib.h>
#include <string.h>

#include "resource/mount.h"
#include "resource/providers/provider_private.h"

namespace qeResource
{
    static const char* const MAX_RESOURCES_KEY     = "resource.max_resources";
    static const uint32_t    DEFAULT_MAX_RESOURCES = 1024;
    static const int32_t     LARGEST_MAX_RESOURCES = 1 << 24;   // settings beyond it are refused as mistakes
    static const char* const HTTP_TIMEOUT_KEY      = "resource.http_timeout";
    static const uint32_t    DEFAULT_HTTP_TIMEOUT  = 60000000;   // microseconds
    static const uint32_t    LARGEST_HTTP_TIMEOUT  = 3600000000u; // an hour, in microseconds
    static const uint32_t    LOADING_STACK_STEP    = 16;
    static const uint32_t    NOT_REACHING_STEP     = 64;   // first capacity of a replacement's memo (it doubles)
    static const uint32_t    RELOAD_CALLBACKS_CAPACITY = 256;
    static const uint32_t    WHOLE_FILE            = 0xFFFFFFFF;
    static const uint32_t    PENDING_JOB_BUDGET_US = 1000;
    static const uint32_t    PENDING_SLEEP_US      = 1000;
    static const int32_t     BASE_MOUNT_PRIORITY   = -10;
    static const int32_t     BUILTIN_MOUNT_PRIORITY = -5;

    // Base mounts by URI scheme, tried in this order.
    struct SchemeProvider
    {
        const char* m_Scheme;
        const char* m_Provider;
    };

    static const SchemeProvider SCHEME_PROVIDERS[] = {
        {"http", "http"},
        {"https", "http"},
        {"archive", "archive"},
        {"qeanif", "archive"},
        {"file", "file"},
    };

    // ------------------------------------------------------------------ shared helpers

    uint16_t NextVersion(HFactory factory)
    {
        // The counter never issues 65535; after 65534 it starts over at 1.
        if (factory->m_Version == 65535)
        {
            factory->m_Version = 1;
            return 1;
        }
        return factory->m_Version++;
    }

    uint64_t CanonicalPathHash(const char* path, char* out_canonical)
    {
        uint32_t length = GetCanonicalPath(path, out_canonical, RESOURCE_PATH_MAX);
        return qeHashBuffer64(out_canonical, length);
    }

    bool IsPathUsable(const char* path)
    {
        // The canonical form prefixes a '/' in a RESOURCE_PATH_MAX buffer; a
        // longer path would be cut and name another resource.
        size_t length = strlen(path);
        if (length + 2 > RESOURCE_PATH_MAX)
        {
            qeLogError("Resource path is too long (%u characters, at most %u)", (unsigned)length, RESOURCE_PATH_MAX - 2);
            return false;
        }
        // A ".." component would let a folder mount read outside its folder.
        const char* segment = path;
        for (const char* c = path;; ++c)
        {
            if (*c == '/' || *c == 0)
            {
                if (c - segment == 2 && segment[0] == '.' && segment[1] == '.')
                {
                    qeLogError("Resource path must not contain '..' (%s)", path);
                    return false;
                }
                if (*c == 0)
                    break;
                segment = c + 1;
            }
        }
        return true;
    }

    void SetLoadBufferDefault(qeArray<uint8_t>* buffer)
    {
        buffer->SetSize(0);
        if (buffer->Capacity() != RESOURCE_LOAD_BUFFER_SIZE)
            buffer->SetCapacity(RESOURCE_LOAD_BUFFER_SIZE);
    }

    static Result CheckPathInternal(const char* path)
    {
        if (!path || !*path)
        {
            qeLogError("Empty resource path");
            return RESULT_RESOURCE_NOT_FOUND;
        }
        if (path[0] != '/')
        {
            qeLogError("Resource path is not absolute (%s)", path);
            return RESULT_RESOURCE_NOT_FOUND;
        }
        if (!IsPathUsable(path))
            return RESULT_RESOURCE_NOT_FOUND;
        return RESULT_OK;
    }

    Result CheckPath(const char* path)
    {
        return CheckPathInternal(path);
    }

    const char* GetExtFromPath(const char* path)
    {
        const char* dot = path ? strrchr(path, '.') : 0;
        return dot ? dot + 1 : 0;
    }

    static void LogMaxResources(HFactory factory)
    {
        qeLogError("The max number of resources (%d) has been passed, tweak \"%s\" in the config file.",
                   (int)factory->m_Resources->Capacity(), MAX_RESOURCES_KEY);
    }

    static void FreePathEntry(HFactory factory, uint64_t path_hash)
    {
        if (!factory->m_ResourceHashToFilename)
            return;
        char** text = factory->m_ResourceHashToFilename->Get(path_hash);
        if (text)
        {
            free(*text);
            factory->m_ResourceHashToFilename->Erase(path_hash);
        }
    }

    // Records a created descriptor in every table. The caller checked that
    // the resource table has room (the other tables have the same capacity).
    static void InsertDescriptor(HFactory factory, const char* canonical_path, uint64_t path_hash, const ResourceDescriptor* descriptor)
    {
        factory->m_Resources->Put(path_hash, *descriptor);
        factory->m_ResourceToHash->Put((uintptr_t)descriptor->m_Resource, path_hash);
        if (factory->m_ResourceHashToFilename)
        {
            FreePathEntry(factory, path_hash);
            factory->m_ResourceHashToFilename->Put(path_hash, strdup(canonical_path));
        }
    }

    static void DestroyObject(HFactory factory, ResourceDescriptor* descriptor)
    {
        ResourceType* type = descriptor->m_ResourceType;
        DestroyParams params;
        params.m_Factory = factory;
        params.m_Context = type->m_Context;
        params.m_Resource = descriptor;
        params.m_Type = type;
        type->m_DestroyFunction(&params);
    }

    // ------------------------------------------------------------------ creation

    void SetDefaultFactoryParams(NewFactoryParams* params)
    {
        memset(params, 0, sizeof(*params));
        params->m_MaxResources = DEFAULT_MAX_RESOURCES;
        params->m_HttpTimeout = DEFAULT_HTTP_TIMEOUT;
    }

    void SetFactoryParamsFromConfig(qeConfigFile::Config* config, NewFactoryParams* params)
    {
        int32_t max_resources = qeConfigFile::GetIntInRange(config, MAX_RESOURCES_KEY, (int32_t)DEFAULT_MAX_RESOURCES, 1,
                                                            LARGEST_MAX_RESOURCES, false);
        params->m_MaxResources = (uint32_t)max_resources;
        // Seconds; 0 lets a request of the http mount run as long as it takes.
        float timeout = qeConfigFile::GetFloatInRange(config, HTTP_TIMEOUT_KEY, DEFAULT_HTTP_TIMEOUT / 1000000.0f, 0.0f,
                                                      LARGEST_HTTP_TIMEOUT / 1000000.0f, false);
        params->m_HttpTimeout = (uint32_t)((double)timeout * 1000000.0);
        if (qeYlib::GetDebugFlag())
            params->m_Flags |= RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
        else
            params->m_Flags &= ~RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
    }

    // Mounts the URI as "_base" with the first provider of its scheme that takes it.
    static bool MountBase(HFactory factory, const char* uri)
    {
        const qeURI::Parts* parts = &factory->m_UriParts;
        bool not_supported = false;
        for (uint32_t i = 0; i < sizeof(SCHEME_PROVIDERS) / sizeof(SCHEME_PROVIDERS[0]); ++i)
        {
            const SchemeProvider& entry = SCHEME_PROVIDERS[i];
            if (strcmp(entry.m_Scheme, parts->m_Scheme) != 0)
                continue;
            ProviderType* type = FindProviderType(qeHashString64(entry.m_Provider));
            if (!type || !CanMount(type, parts))
                continue;
            Archive* archive = 0;
            ProviderResult result = CreateMount(type, parts, 0, &archive);
            if (result == PROVIDER_RESULT_OK)
            {
                if (!factory->m_Mounts)
                    factory->m_Mounts = NewMounts(archive);
                AddMount(factory->m_Mounts, qeHashString64("_base"), archive, BASE_MOUNT_PRIORITY);
                if (strcmp(entry.m_Provider, "archive") == 0)
                    factory->m_BaseArchiveMount = archive;
                return true;
            }
            if (result == PROVIDER_RESULT_NOT_SUPPORTED)
            {
                not_supported = true;
                continue;
            }
            qeLogError("Failed to mount base archive: %d for mount %s://%s%s", (int)result, parts->m_Scheme,
                       parts->m_Location, parts->m_Path);
        }
        if (!not_supported)
            qeLogWarning("No resource loaders mounted that could match uri %s", uri);
        return false;
    }

    HFactory NewFactory(NewFactoryParams* params, const char* uri)
    {
        qeMessage::HSocket socket = 0;
        qeMessage::Result socket_result = qeMessage::CreateSocket("@resource", &socket);
        if (socket_result != qeMessage::RESULT_OK)
        {
            qeLogFatal("Unable to create resource socket: %s (%d)", "@resource", (int)socket_result);
            return 0;
        }

        Factory* factory = new Factory();   // value-initialised: all zero
        factory->m_Socket = socket;

        if (!uri || qeURI::Parse(uri, &factory->m_UriParts) != qeURI::RESULT_OK)
        {
            qeLogError("Unable to parse uri: %s", uri ? uri : "(null)");
            qeMessage::DestroySocket(socket);
            delete factory;
            return 0;
        }

        InitializeParams init_params;
        init_params.m_Factory = factory;
        init_params.m_HttpCache = params->m_HttpCache;
        init_params.m_HttpTimeout = params->m_HttpTimeout;
        InitializeProviders(&init_params);
        factory->m_HttpCache = params->m_HttpCache;
        factory->m_JobContext = params->m_JobContext;

        if (!MountBase(factory, uri))
        {
            DeleteFactory(factory);
            return 0;
        }

        qeLogDebug("Created resource factory with uri %s\n", uri);

        uint32_t capacity = params->m_MaxResources;
        uint32_t table_size = capacity * 2 / 3;
        if (table_size == 0)
            table_size = 1;
        factory->m_Resources = new qeHashTable<uint64_t, ResourceDescriptor>();
        factory->m_Resources->SetCapacity(table_size, capacity);
        factory->m_ResourceToHash = new qeHashTable<uintptr_t, uint64_t>();
        factory->m_ResourceToHash->SetCapacity(table_size, capacity);
        if (params->m_Flags & RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT)
        {
            factory->m_ResourceHashToFilename = new qeHashTable<uint64_t, char*>();
            factory->m_ResourceHashToFilename->SetCapacity(table_size, capacity);
        }
        // Every engine keeps the resource-reloaded callbacks: a script may
        // replace a resource on any engine (resource.set and its kin), and
        // whatever holds the old object learns of the new one only here.
        factory->m_ResourceReloadedCallbacks = new qeArray<ReloadCallbackPair>();
        factory->m_ResourceReloadedCallbacks->SetCapacity(RELOAD_CALLBACKS_CAPACITY);
        factory->m_LoadingStack.SetCapacity(LOADING_STACK_STEP);
        factory->m_ContentReferences = new qeHashTable<uint64_t, ContentReferences>();
        factory->m_ContentReferences->SetCapacity(table_size, capacity);
        SetLoadBufferDefault(&factory->m_Buffer);

        if (params->m_BuiltinsArchiveSize && params->m_BuiltinsDataSize && params->m_BuiltinsManifestSize)
            MountBuiltins(factory, params);

        factory->m_LoadMutex = qeMutex::Create();
        return factory;
    }

    Result MountBuiltins(HFactory factory, NewFactoryParams* params)
    {
        void* data = 0;
        ProviderResult result = MountArchiveFromMemory(params->m_BuiltinsManifest, params->m_BuiltinsManifestSize,
                                                       params->m_BuiltinsArchive, params->m_BuiltinsArchiveSize,
                                                       params->m_BuiltinsData, params->m_BuiltinsDataSize, &data);
        if (result != PROVIDER_RESULT_OK)
        {
            qeLogError("Failed to create in-memory archive from builtin project: %d", (int)result);
            return RESULT_INVAL;
        }

        // The data was made by the archive provider, so its record unmounts it.
        Archive* archive = 0;
        result = CreateMountFromProviderData(&g_ArchiveProviderType, data, &archive);
        if (result != PROVIDER_RESULT_OK)
        {
            qeLogError("Failed to mount builtin archive: %d", (int)result);
            g_ArchiveProviderType.m_Unmount(data);
            return RESULT_NOT_LOADED;
        }
        Result add_result = AddMount(factory->m_Mounts, qeHashString64("_builtin"), archive, BUILTIN_MOUNT_PRIORITY);
        if (add_result != RESULT_OK)
        {
            qeLogError("Failed to mount builtin archive: %d", (int)add_result);
            UnmountArchive(archive);
            return RESULT_NOT_LOADED;
        }
        factory->m_BuiltinMount = archive;
        return RESULT_OK;
    }

    void UnmountBuiltins(HFactory factory)
    {
        if (!factory->m_BuiltinMount)
            return;
        RemoveMount(factory->m_Mounts, factory->m_BuiltinMount);
        UnmountArchive(factory->m_BuiltinMount);
        factory->m_BuiltinMount = 0;
    }

    void DeleteFactory(HFactory factory)
    {
        if (!factory)
            return;
        factory->m_JobContext = 0;
        if (factory->m_Mounts)
        {
            UnmountBuiltins(factory);
            DeleteMounts(factory->m_Mounts);
            factory->m_Mounts = 0;
        }
        factory->m_BaseArchiveMount = 0;

        FinalizeParams finalize_params;
        finalize_params.m_Factory = factory;
        finalize_params.m_HttpCache = 0;
        FinalizeProviders(&finalize_params);

        if (factory->m_Socket)
            qeMessage::DestroySocket(factory->m_Socket);
        if (factory->m_LoadMutex)
            qeMutex::Destroy(factory->m_LoadMutex);

        if (factory->m_Resources)
        {
            // Leaked resources are reported, not destroyed: their types may be gone.
            if (factory->m_Resources->Size() > 0)
            {
                qeLogError("Leaked resources:");
                qeHashTable<uint64_t, ResourceDescriptor>::Iterator it = factory->m_Resources->GetIterator();
                while (it.Next())
                    qeLogError("Resource: %s  ref count: %u", qeHashReverseSafe64(it.GetKey()), it.GetValue().m_ReferenceCount);
            }
            delete factory->m_Resources;
        }
        delete factory->m_ResourceToHash;
        if (factory->m_ResourceHashToFilename)
        {
            qeHashTable<uint64_t, char*>::Iterator it = factory->m_ResourceHashToFilename->GetIterator();
            while (it.Next())
                free(it.GetValue());
            delete factory->m_ResourceHashToFilename;
        }
        delete factory->m_ResourceReloadedCallbacks;
        if (factory->m_ContentReferences)
        {
            qeHashTable<uint64_t, ContentReferences>::Iterator it = factory->m_ContentReferences->GetIterator();
            while (it.Next())
            {
                free(it.GetValue().m_Path);
                free(it.GetValue().m_Hashes);
            }
            delete factory->m_ContentReferences;
        }
        for (uint32_t i = 0; i < factory->m_GivenNames.Size(); ++i)
            free(factory->m_GivenNames[i].m_Path);
        delete factory;
    }

    void UpdateFactory(HFactory factory)
    {
        QE_PROFILE_SCOPE("qeResource::UpdateFactory");
        DispatchResourceMessages(factory);
        static qeProfile::HProperty resource_count = qeProfile::RegisterUIntProperty("rmtp_Resource");
        qeProfile::SetUIntProperty(resource_count, factory->m_Resources->Size());
    }

    // ------------------------------------------------------------------ create

    // The loaded resource under the hash gets one more reference. Otherwise
    // RESULT_OK with *found false when there is room for a new one, or
    // OUT_OF_RESOURCES (logged) when the table is full.
    static Result FindAndReference(HFactory factory, uint64_t path_hash, void** out_resource, bool* found)
    {
        ResourceDescriptor* descriptor = factory->m_Resources->Get(path_hash);
        if (descriptor)
        {
            ++descriptor->m_ReferenceCount;
            *out_resource = descriptor->m_Resource;
            *found = true;
            return RESULT_OK;
        }
        *found = false;
        if (factory->m_Resources->Full())
        {
            LogMaxResources(factory);
            return RESULT_OUT_OF_RESOURCES;
        }
        return RESULT_OK;
    }

    // Runs the type's callbacks over a file image and records the new object.
    // `in_load_buffer`: the image lies in the factory's load buffer.
    static Result Create(HFactory factory, ResourceType* type, const char* path, const char* canonical_path, uint64_t path_hash,
                         const void* buffer, uint32_t bytes_read, uint32_t file_size, bool in_load_buffer, void** out_resource)
    {
        ResourceDescriptor descriptor;
        memset(&descriptor, 0, sizeof(descriptor));
        descriptor.m_NameHash = path_hash;
        descriptor.m_ResourceType = type;
        descriptor.m_ReferenceCount = 1;

        bool partial = bytes_read != file_size;
        void* preload_data = 0;
        Result result = RESULT_OK;
        if (in_load_buffer)
            ++factory->m_BufferBusy;

        if (type->m_PreloadFunction)
        {
            PreloadParams params;
            memset(&params, 0, sizeof(params));
            params.m_Factory = factory;
            params.m_Context = type->m_Context;
            params.m_Filename = path;
            params.m_Buffer = buffer;
            params.m_BufferSize = bytes_read;
            params.m_FileSize = file_size;
            params.m_IsBufferPartial = partial;
            params.m_IsBufferTransferrable = 0;
            params.m_HintInfo = 0;
            params.m_Type = type;
            params.m_PreloadData = &preload_data;
            params.m_IsBufferOwnershipTransferred = 0;
            result = type->m_PreloadFunction(&params);
        }

        bool created = false;
        if (result == RESULT_OK)
        {
            descriptor.m_ResourceSizeOnDisk = bytes_read;
            CreateParams params;
            memset(&params, 0, sizeof(params));
            params.m_Factory = factory;
            params.m_Context = type->m_Context;
            params.m_Filename = path;
            params.m_Buffer = buffer;
            params.m_BufferSize = bytes_read;
            params.m_FileSize = file_size;
            params.m_IsBufferPartial = partial;
            params.m_PreloadData = preload_data;
            params.m_Resource = &descriptor;
            params.m_Type = type;
            result = type->m_CreateFunction(&params);
            created = result == RESULT_OK;
        }

        if (result == RESULT_OK && type->m_PostCreateFunction)
        {
            PostCreateParams params;
            params.m_Factory = factory;
            params.m_Context = type->m_Context;
            params.m_Filename = path;
            params.m_PreloadData = preload_data;
            params.m_Resource = &descriptor;
            params.m_Type = type;
            for (;;)
            {
                result = type->m_PostCreateFunction(&params);
                if (result != RESULT_PENDING)
                    break;
                if (factory->m_JobContext)
                    qeJobSystem::Update(factory->m_JobContext, PENDING_JOB_BUDGET_US);
                qeTime::Sleep(PENDING_SLEEP_US);
            }
        }

        if (in_load_buffer)
        {
            --factory->m_BufferBusy;
            SetLoadBufferDefault(&factory->m_Buffer);
        }

        if (result != RESULT_OK)
        {
            // An object whose post-create step failed is not kept anywhere: destroy it.
            if (created && descriptor.m_Resource)
                DestroyObject(factory, &descriptor);
            qeLogWarning("Unable to create resource: %s: %s", canonical_path, ResultToString(result));
            return result;
        }

        QE_ASSERT(descriptor.m_Resource != 0);
        QE_ASSERT(descriptor.m_ReferenceCount == 1);

        // A nested load from the callbacks may have registered the same
        // resource (under another spelling of the path): keep that one. Its
        // reference is taken before the new object goes, because the new
        // object may hold the only other reference to it and release that
        // while it is destroyed.
        ResourceDescriptor* existing = factory->m_Resources->Get(path_hash);
        if (existing)
        {
            ++existing->m_ReferenceCount;
            void* kept = existing->m_Resource;
            DestroyObject(factory, &descriptor);
            *out_resource = kept;
            return RESULT_OK;
        }
        if (factory->m_Resources->Full())
        {
            LogMaxResources(factory);
            DestroyObject(factory, &descriptor);
            return RESULT_OUT_OF_RESOURCES;
        }

        descriptor.m_Version = NextVersion(factory);
        InsertDescriptor(factory, canonical_path, path_hash, &descriptor);
        KeepContentReferences(factory, path_hash, canonical_path);
        *out_resource = descriptor.m_Resource;
        return RESULT_OK;
    }

    // The type the extension of a canonical path names; null with the logged
    // result when there is none. The error names the path as well as the
    // extension: a misspelt extension is found by the file that names it.
    static ResourceType* FindTypeOfPath(HFactory factory, const char* canonical_path, Result* result)
    {
        const char* ext = GetExtFromPath(canonical_path);
        if (!ext)
        {
            qeLogWarning("Unable to load resource: '%s'. Missing file extension.", canonical_path);
            *result = RESULT_MISSING_FILE_EXTENSION;
            return 0;
        }
        ResourceType* type = FindTypeByExtension(factory, ext);
        if (!type)
        {
            qeLogError("Unknown resource type: %s (%s)", ext, canonical_path);
            *result = RESULT_UNKNOWN_RESOURCE_TYPE;
        }
        return type;
    }

    static Result CreateAndLoadResource(HFactory factory, const char* path, const char* canonical_path, uint64_t path_hash,
                                        void** out_resource)
    {
        QE_PROFILE_SCOPE("qeResource::CreateAndLoadResource");
        bool found = false;
        Result result = FindAndReference(factory, path_hash, out_resource, &found);
        if (result != RESULT_OK || found)
            return result;

        ResourceType* type = FindTypeOfPath(factory, canonical_path, &result);
        if (!type)
            return result;

        uint32_t read_limit = IsStreamingType(type) ? (uint32_t)type->m_PreloadSize : WHOLE_FILE;

        // While the load buffer is lent to an outer load's callbacks, a nested
        // load reads into a buffer of its own: reusing (and resizing) the
        // shared one would pull the bytes out from under the outer callback.
        qeArray<uint8_t> own_buffer;
        bool shared = factory->m_BufferBusy == 0;
        qeArray<uint8_t>* buffer = shared ? &factory->m_Buffer : &own_buffer;
        if (shared)
            SetLoadBufferDefault(buffer);

        uint32_t file_size = 0;
        uint32_t bytes_read = 0;
        result = LoadResourceToBufferWithOffset(factory, canonical_path, path, 0, read_limit, &file_size, &bytes_read, buffer);
        if (result != RESULT_OK)
        {
            if (shared)
                SetLoadBufferDefault(buffer);
            qeLogWarning("Unable to create resource: %s: %s", canonical_path, ResultToString(result));
            return result;
        }
        return Create(factory, type, path, canonical_path, path_hash, buffer->Begin(), bytes_read, file_size, shared, out_resource);
    }

    // ------------------------------------------------------------------ the loading stack

    const char* PushLoading(HFactory factory, const char* path, uint64_t path_hash, LoadingKind kind)
    {
        if (factory->m_LoadingStack.Full())
            factory->m_LoadingStack.OffsetCapacity(LOADING_STACK_STEP);
        LoadingEntry entry = {path ? strdup(path) : 0, path_hash, kind, factory->m_Gotten.Size(), 0, false};
        factory->m_LoadingStack.Push(entry);
        return entry.m_Path;
    }

    void PopLoading(HFactory factory)
    {
        factory->m_Gotten.SetSize(factory->m_LoadingStack.Back().m_GottenStart);
        free(factory->m_LoadingStack.Back().m_Path);
        delete factory->m_LoadingStack.Back().m_NotReaching;
        factory->m_LoadingStack.Pop();
        if (factory->m_LoadingStack.Empty() && factory->m_Gotten.Capacity() > LOADING_STACK_STEP)
            factory->m_Gotten.SetCapacity(0);
    }

    // ------------------------------------------------------------------ content references

    // A get that succeeded is part of the content of the resource whose
    // create or recreate callbacks made it, not of the game code they run.
    static void NoteContentReference(HFactory factory, uint64_t path_hash)
    {
        const qeArray<LoadingEntry>& stack = factory->m_LoadingStack;
        if (stack.Empty() || stack.Back().m_Kind == LOADING_OTHERS)
            return;
        if (factory->m_Gotten.Full())
            factory->m_Gotten.OffsetCapacity(LOADING_STACK_STEP);
        factory->m_Gotten.Push(path_hash);
    }

    static void ForgetContentReferences(HFactory factory, uint64_t path_hash)
    {
        ContentReferences* references = factory->m_ContentReferences->Get(path_hash);
        if (!references)
            return;
        free(references->m_Path);
        free(references->m_Hashes);
        factory->m_ContentReferences->Erase(path_hash);
    }

    static int CompareHashes(const void* a, const void* b)
    {
        uint64_t x = *(const uint64_t*)a;
        uint64_t y = *(const uint64_t*)b;
        return x < y ? -1 : (x > y ? 1 : 0);
    }

    // Content made under the innermost game code on the stack (a resource
    // it loaded or replaced, a holder it refreshed) was not checked against
    // the replacements below that code: what they know not to reach what
    // they replace no longer holds, and what their recreates got before may
    // reach it now (they check it again: CheckGottenContent). Content made
    // above their own entries was checked, and they keep what they know.
    static void ContentChangedBelowGameCode(HFactory factory)
    {
        qeArray<LoadingEntry>& stack = factory->m_LoadingStack;
        uint32_t i = stack.Size();
        while (i > 0 && stack[i - 1].m_Kind != LOADING_OTHERS)
            --i;
        for (; i > 0; --i)
        {
            LoadingEntry& entry = stack[i - 1];
            if (entry.m_NotReaching)
                entry.m_NotReaching->Clear();
            if (entry.m_Kind == LOADING_REPLACEMENT)
                entry.m_Recheck = true;
        }
    }

    void KeepContentReferences(HFactory factory, uint64_t path_hash, const char* path)
    {
        ContentChangedBelowGameCode(factory);
        const uint32_t start = factory->m_LoadingStack.Back().m_GottenStart;
        const uint32_t gotten = factory->m_Gotten.Size() - start;
        ContentReferences* kept = factory->m_ContentReferences->Get(path_hash);
        if (gotten == 0)
        {
            ForgetContentReferences(factory, path_hash);
            return;
        }
        uint64_t* hashes = (uint64_t*)malloc(gotten * sizeof(uint64_t));
        if (!hashes)
            return;
        memcpy(hashes, factory->m_Gotten.Begin() + start, gotten * sizeof(uint64_t));
        qsort(hashes, gotten, sizeof(uint64_t), CompareHashes);
        uint32_t count = 1;
        for (uint32_t i = 1; i < gotten; ++i)
        {
            if (hashes[i] != hashes[count - 1])
                hashes[count++] = hashes[i];
        }
        if (kept)
        {
            free(kept->m_Hashes);
            kept->m_Hashes = hashes;
            kept->m_Count = count;
            return;
        }
        // Every resource has at most one entry: the table has the resource
        // table's room.
        HashText text;
        ContentReferences references = {strdup(path ? path : GetResourceName(factory, path_hash, &text)), hashes, count};
        factory->m_ContentReferences->Put(path_hash, references);
    }

    // The name a resource has in a reference chain: a replaced one as its
    // entry on the stack names it, a loaded one by the path it was loaded
    // under (on every engine: the factory may keep no paths).
    static const char* ChainName(HFactory factory, uint64_t path_hash, HashText* text)
    {
        const qeArray<LoadingEntry>& stack = factory->m_LoadingStack;
        for (uint32_t i = stack.Size(); i > 0; --i)
        {
            const LoadingEntry& entry = stack[i - 1];
            if (entry.m_Kind == LOADING_REPLACEMENT && entry.m_PathHash == path_hash)
                return entry.m_Path ? entry.m_Path : GetResourceName(factory, path_hash, text);
        }
        char** kept_path = factory->m_ResourceHashToFilename ? factory->m_ResourceHashToFilename->Get(path_hash) : 0;
        if (kept_path)
            return *kept_path;
        ContentReferences* references = factory->m_ContentReferences->Get(path_hash);
        if (references)
            return references->m_Path;
        return GetResourceName(factory, path_hash, text);
    }

    // Whether the resource is one being replaced by a recreate whose own
    // callbacks make the get under way (as IsSelfReference counts them).
    static bool IsReplacedHere(HFactory factory, uint64_t path_hash)
    {
        const qeArray<LoadingEntry>& stack = factory->m_LoadingStack;
        for (uint32_t i = stack.Size(); i > 0; --i)
        {
            const LoadingEntry& entry = stack[i - 1];
            if (entry.m_Kind == LOADING_OTHERS)
                return false;
            if (entry.m_Kind == LOADING_REPLACEMENT && entry.m_PathHash == path_hash)
                return true;
        }
        return false;
    }

    // The innermost replacement whose recreate's own callbacks make the get
    // under way (no game code on the stack above it), or null.
    static LoadingEntry* InnermostReplacement(HFactory factory)
    {
        qeArray<LoadingEntry>& stack = factory->m_LoadingStack;
        for (uint32_t i = stack.Size(); i > 0; --i)
        {
            LoadingEntry& entry = stack[i - 1];
            if (entry.m_Kind == LOADING_OTHERS)
                return 0;
            if (entry.m_Kind == LOADING_REPLACEMENT)
                return &entry;
        }
        return 0;
    }

    // Whether the loaded resource `from`, which a recreate's callbacks are
    // getting, holds (through the content references, depth first) a
    // resource that recreate replaces. Then `out_chain` holds the path
    // hashes from below `from` down to the replaced one; `from` replaced
    // itself leaves it empty.
    //
    // A replacement's content may get many resources that hold the same
    // ones (a level's objects, each getting its prototype): what a search
    // found not to reach a replaced resource is kept in the innermost
    // replacement's memo, so that the later gets of its recreate pass it by
    // and one replacement's checks together visit each reference once. The
    // memo answers for that replacement's own gets, whose replaced
    // resources are those of its entry and the ones below it up to game
    // code; it is forgotten where content changes unchecked by it
    // (KeepContentReferences), and what the recreate got before is then
    // checked again (CheckGottenContent). Resources let go meanwhile only
    // lose references. A search that finds a cycle empties the memo.
    static bool ReachesReplaced(HFactory factory, uint64_t from, qeArray<uint64_t>* out_chain)
    {
        out_chain->SetSize(0);
        LoadingEntry* replacement = InnermostReplacement(factory);
        if (!replacement)
            return false;
        if (IsReplacedHere(factory, from))
            return true;

        struct Step
        {
            uint64_t                 m_PathHash;
            const ContentReferences* m_References;   // the table holds still while the search runs
            uint32_t                 m_Next;         // the next of its references to follow
        };
        qeHashTable<uint64_t, ContentReferences>* table = factory->m_ContentReferences;
        const ContentReferences* held = table->Get(from);
        if (!held)
            return false;
        if (!replacement->m_NotReaching)
        {
            replacement->m_NotReaching = new qeHashTable<uint64_t, bool>();
            replacement->m_NotReaching->SetCapacity(NOT_REACHING_STEP * 2 / 3, NOT_REACHING_STEP);
        }
        qeHashTable<uint64_t, bool>* known = replacement->m_NotReaching;
        if (known->Get(from))
            return false;
        qeArray<Step> path;
        path.SetCapacity(16);
        for (uint64_t at = from;;)
        {
            if (known->Full())
                known->OffsetCapacity(known->Capacity());
            known->Put(at, true);
            ++factory->m_ReachVisits;
            if (path.Full())
                path.OffsetCapacity(path.Capacity());
            Step deeper = {at, held, 0};
            path.Push(deeper);
            // The next resource to visit: one that holds something, neither
            // visited nor known.
            held = 0;
            while (!held && !path.Empty())
            {
                Step& step = path.Back();
                if (step.m_Next == step.m_References->m_Count)
                {
                    path.Pop();
                    continue;
                }
                at = step.m_References->m_Hashes[step.m_Next++];
                if (IsReplacedHere(factory, at))
                {
                    out_chain->SetCapacity(path.Size());
                    for (uint32_t i = 1; i < path.Size(); ++i)
                        out_chain->Push(path[i].m_PathHash);
                    out_chain->Push(at);
                    // The path's resources, in the memo now, reach it.
                    known->Clear();
                    return true;
                }
                if (!known->Get(at))
                    held = table->Get(at);
            }
            if (!held)
                return false;
        }
    }

    void BeginGameCode(HFactory factory)
    {
        if (!factory)
            return;
        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        PushLoading(factory, 0, 0, LOADING_OTHERS);
    }

    void EndGameCode(HFactory factory)
    {
        if (!factory)
            return;
        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        QE_ASSERT(!factory->m_LoadingStack.Empty() && factory->m_LoadingStack.Back().m_Kind == LOADING_OTHERS);
        PopLoading(factory);
    }

    // Whether a get of `path` is a self reference. A get under way counts
    // whoever asks (its resource does not exist yet: a second get would
    // create it again, without end); a replaced resource exists, and counts
    // only for the gets its recreate's own callbacks make, not for those of
    // the game code it runs or of the holders a replacement refreshes.
    static bool IsSelfReference(HFactory factory, const char* path)
    {
        const qeArray<LoadingEntry>& stack = factory->m_LoadingStack;
        char canonical_path[RESOURCE_PATH_MAX];
        uint64_t path_hash = 0;
        bool hashed = false;
        bool others = false;
        for (uint32_t i = stack.Size(); i > 0; --i)
        {
            const LoadingEntry& entry = stack[i - 1];
            if (entry.m_Kind == LOADING_OTHERS)
            {
                others = true;
            }
            else if (entry.m_Kind == LOADING_GET)
            {
                if (entry.m_Path && strcmp(entry.m_Path, path) == 0)
                    return true;
            }
            else if (!others)
            {
                // A replacement by hash knows no path to compare with.
                if (!hashed)
                    path_hash = CanonicalPathHash(path, canonical_path);
                hashed = true;
                if (path_hash == entry.m_PathHash)
                    return true;
            }
        }
        return false;
    }

    // The chain: the stack's gets and replacements, the path asked for, and
    // `through` (what that loaded resource holds, down to the one replaced).
    static void LogSelfReference(HFactory factory, const char* path, const qeArray<uint64_t>* through)
    {
        qeLogError("Self referring resource detected");
        qeLogError("Reference chain:");
        const qeArray<LoadingEntry>& stack = factory->m_LoadingStack;
        int index = 0;
        for (uint32_t i = 0; i < stack.Size(); ++i)
        {
            const LoadingEntry& entry = stack[i];
            if (entry.m_Kind == LOADING_OTHERS)
                continue;
            HashText text;
            qeLogError("%d: %s", index++, entry.m_Path ? entry.m_Path : GetResourceName(factory, entry.m_PathHash, &text));
        }
        qeLogError("%d: %s", index++, path);
        for (uint32_t i = 0; through && i < through->Size(); ++i)
        {
            HashText text;
            qeLogError("%d: %s", index++, ChainName(factory, (*through)[i], &text));
        }
    }

    bool CheckGottenContent(HFactory factory)
    {
        qeArray<LoadingEntry>& stack = factory->m_LoadingStack;
        if (stack.Empty() || stack.Back().m_Kind != LOADING_REPLACEMENT || !stack.Back().m_Recheck)
            return false;
        stack.Back().m_Recheck = false;
        // One search a resource at most: the replacement's memo, emptied
        // when the content changed, fills again with what does not reach.
        const uint32_t start = stack.Back().m_GottenStart;
        qeArray<uint64_t> through;
        for (uint32_t i = start; i < factory->m_Gotten.Size(); ++i)
        {
            const uint64_t gotten = factory->m_Gotten[i];
            if (ReachesReplaced(factory, gotten, &through))
            {
                HashText text;
                LogSelfReference(factory, ChainName(factory, gotten, &text), &through);
                return true;
            }
        }
        return false;
    }

    Result CheckReplacementContent(HFactory factory)
    {
        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        return CheckGottenContent(factory) ? RESULT_RESOURCE_LOOP_ERROR : RESULT_OK;
    }

    // Records a get that succeeded as content of what the innermost entry
    // loads or replaces. A replacement's get under which game code changed
    // content checks again what the recreate got so far: where that reaches
    // a resource replaced now, the get is refused as one closing the cycle
    // is (its reference given back), so that the recreate fails, lets go
    // what it got and keeps the old content.
    static Result KeepGet(HFactory factory, uint64_t path_hash)
    {
        NoteContentReference(factory, path_hash);
        if (!CheckGottenContent(factory))
            return RESULT_OK;
        factory->m_Gotten.Pop();
        DropReference(factory, path_hash, factory->m_Resources->Get(path_hash));
        return RESULT_RESOURCE_LOOP_ERROR;
    }

    // ------------------------------------------------------------------ get and release

    // The outermost load on the stack, or the preloader's given path that
    // a create it runs counts from (a chain refused for its depth is found
    // by where it starts).
    static const char* OutermostLoadName(HFactory factory, HashText* text)
    {
        if (factory->m_DepthStart)
            return factory->m_DepthStart;
        const qeArray<LoadingEntry>& stack = factory->m_LoadingStack;
        for (uint32_t i = 0; i < stack.Size(); ++i)
        {
            const LoadingEntry& entry = stack[i];
            if (entry.m_Kind != LOADING_OTHERS)
                return entry.m_Path ? entry.m_Path : GetResourceName(factory, entry.m_PathHash, text);
        }
        return "?";
    }

    static bool IsTooDeep(HFactory factory, uint64_t path_hash)
    {
        for (uint32_t i = 0; i < factory->m_TooDeepCount; ++i)
        {
            if (factory->m_TooDeep[i] == path_hash)
                return true;
        }
        return false;
    }

    Result Get(HFactory factory, const char* path, void** out_resource)
    {
        return GetWithExt(factory, path, 0, out_resource);
    }

    Result GetWithExt(HFactory factory, const char* caller_path, const char* ext, void** out_resource)
    {
        *out_resource = 0;
        Result result = CheckPathInternal(caller_path);
        if (result != RESULT_OK)
            return result;
        if (ext)
        {
            const char* path_ext = GetExtFromPath(caller_path);
            if (!path_ext || strcmp(path_ext, ext) != 0)
                return RESULT_INVALID_FILE_EXTENSION;
        }

        // The stack is not emptied at the outermost get: a replacement or
        // game code under way may be on it (every entry is popped by the
        // function that pushed it).
        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        ++factory->m_LoadDepth;
        char canonical_path[RESOURCE_PATH_MAX];
        uint64_t path_hash = CanonicalPathHash(caller_path, canonical_path);
        qeArray<uint64_t> through;
        if (factory->m_LoadDepth > MAX_NESTED_LOADS)
        {
            // Each nested load takes stack; the outer ones fail as over a
            // missing resource and let go what they got.
            HashText text;
            qeLogError("Unable to load %s: it is nested %u loads deep under %s, and loads nest at most %u deep", canonical_path,
                       factory->m_LoadDepth, OutermostLoadName(factory, &text), MAX_NESTED_LOADS);
            ++factory->m_DepthRefusals;
            result = RESULT_RESOURCE_NOT_FOUND;
        }
        else if (IsTooDeep(factory, path_hash))
        {
            // Its load under the preloader failed for its depth (logged as
            // that happened): loading it again here would fail again.
            ++factory->m_DepthRefusals;
            result = RESULT_RESOURCE_NOT_FOUND;
        }
        else if (IsSelfReference(factory, caller_path))
        {
            LogSelfReference(factory, caller_path, 0);
            result = RESULT_RESOURCE_LOOP_ERROR;
        }
        else if (ReachesReplaced(factory, path_hash, &through))
        {
            // Loaded already, and holding what a recreate replaces: a fresh
            // load of the same files meets it on the stack.
            LogSelfReference(factory, caller_path, &through);
            result = RESULT_RESOURCE_LOOP_ERROR;
        }
        else
        {
            // The load runs game code (a script's top-level code), which may
            // free the text the caller read its path from (by replacing the
            // resource that held it): the get goes on with its entry's copy.
            const char* path = PushLoading(factory, caller_path, path_hash, LOADING_GET);
            result = path ? CreateAndLoadResource(factory, path, canonical_path, path_hash, out_resource) : RESULT_OUT_OF_MEMORY;
            PopLoading(factory);
            if (result == RESULT_OK)
                result = KeepGet(factory, path_hash);
            if (result != RESULT_OK)
                *out_resource = 0;
        }
        --factory->m_LoadDepth;
        return result;
    }

    Result GetByHash(HFactory factory, uint64_t path_hash, void** out_resource)
    {
        return GetByHashAndExt(factory, path_hash, 0, out_resource);
    }

    Result GetByHashAndExt(HFactory factory, uint64_t path_hash, uint64_t ext_hash, void** out_resource)
    {
        *out_resource = 0;
        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        ResourceDescriptor* descriptor = factory->m_Resources->Get(path_hash);
        if (!descriptor)
            return RESULT_RESOURCE_NOT_FOUND;
        if (ext_hash != 0 && descriptor->m_ResourceType->m_ExtensionHash != ext_hash)
            return RESULT_INVALID_FILE_EXTENSION;
        qeArray<uint64_t> through;
        if (ReachesReplaced(factory, path_hash, &through))
        {
            HashText text;
            LogSelfReference(factory, ChainName(factory, path_hash, &text), &through);
            return RESULT_RESOURCE_LOOP_ERROR;
        }
        ++descriptor->m_ReferenceCount;
        Result result = KeepGet(factory, path_hash);
        if (result == RESULT_OK)
            *out_resource = descriptor->m_Resource;
        return result;
    }

    Result CreateResourcePartial(HFactory factory, HResourceType type, const char* path, const void* data, uint32_t data_size,
                                 uint32_t file_size, void** out_resource)
    {
        QE_PROFILE_SCOPE("qeResource::CreateResourcePartial");
        *out_resource = 0;
        if (!path || !*path)
        {
            qeLogError("Empty resource path");
            return RESULT_RESOURCE_NOT_FOUND;
        }
        if (!IsPathUsable(path))
            return RESULT_RESOURCE_NOT_FOUND;
        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        char canonical_path[RESOURCE_PATH_MAX];
        uint64_t path_hash = CanonicalPathHash(path, canonical_path);

        bool found = false;
        Result result = FindAndReference(factory, path_hash, out_resource, &found);
        if (result != RESULT_OK || found)
            return result;

        if (!type)
        {
            type = FindTypeOfPath(factory, canonical_path, &result);
            if (!type)
                return result;
        }
        // Under an entry of its own: what its callbacks get is its content.
        // They may free the caller's text (see GetWithExt): the create goes
        // on with the entry's copy.
        const char* given = PushLoading(factory, path, path_hash, LOADING_GET);
        result = given ? Create(factory, type, given, canonical_path, path_hash, data, data_size, file_size, false, out_resource)
                       : RESULT_OUT_OF_MEMORY;
        PopLoading(factory);
        return result;
    }

    Result CreateResource(HFactory factory, const char* path, const void* data, uint32_t size, void** out_resource)
    {
        return CreateResourcePartial(factory, 0, path, data, size, size, out_resource);
    }

    Result InsertResource(HFactory factory, const char* path, uint64_t path_hash, ResourceDescriptor* descriptor)
    {
        if (factory->m_Resources->Full())
        {
            LogMaxResources(factory);
            return RESULT_OUT_OF_RESOURCES;
        }
        QE_ASSERT(descriptor->m_Resource != 0);
        QE_ASSERT(descriptor->m_ReferenceCount == 1);
        descriptor->m_Version = NextVersion(factory);
        char canonical_path[RESOURCE_PATH_MAX];
        GetCanonicalPath(path, canonical_path, sizeof(canonical_path));
        InsertDescriptor(factory, canonical_path, path_hash, descriptor);
        return RESULT_OK;
    }

    void Release(HFactory factory, void* resource)
    {
        QE_PROFILE_SCOPE("qeResource::Release");
        uint64_t* found_hash = factory->m_ResourceToHash->Get((uintptr_t)resource);
        QE_ASSERT(found_hash != 0);
        uint64_t path_hash = *found_hash;
        ResourceDescriptor* descriptor = factory->m_Resources->Get(path_hash);
        QE_ASSERT(descriptor != 0);
        DropReference(factory, path_hash, descriptor);
    }

    void DropReference(HFactory factory, uint64_t path_hash, ResourceDescriptor* descriptor)
    {
        QE_ASSERT(descriptor->m_ReferenceCount > 0);
        --descriptor->m_ReferenceCount;
        if (descriptor->m_ReferenceCount > 0)
            return;

        // Entries of other resources never move, so the descriptor stays
        // valid while the destroy callback releases what it held.
        void* resource = descriptor->m_Resource;
        DestroyObject(factory, descriptor);
        factory->m_ResourceToHash->Erase((uintptr_t)resource);
        factory->m_Resources->Erase(path_hash);
        FreePathEntry(factory, path_hash);
        ForgetContentReferences(factory, path_hash);
    }

    void IncRef(HFactory factory, void* resource)
    {
        uint64_t* path_hash = factory->m_ResourceToHash->Get((uintptr_t)resource);
        QE_ASSERT(path_hash != 0);
        ResourceDescriptor* descriptor = factory->m_Resources->Get(*path_hash);
        QE_ASSERT(descriptor != 0);
        QE_ASSERT(descriptor->m_ReferenceCount > 0);
        ++descriptor->m_ReferenceCount;
    }

    void IncRefDescriptor(HFactory factory, ResourceDescriptor* descriptor)
    {
        (void)factory;
        ++descriptor->m_ReferenceCount;
    }

    // ------------------------------------------------------------------ lookups

    Result GetDescriptor(HFactory factory, const char* path, ResourceDescriptor** out_descriptor)
    {
        char canonical_path[RESOURCE_PATH_MAX];
        return GetDescriptorByHash(factory, CanonicalPathHash(path, canonical_path), out_descriptor);
    }

    Result GetDescriptorByHash(HFactory factory, uint64_t path_hash, ResourceDescriptor** out_descriptor)
    {
        ResourceDescriptor* descriptor = factory->m_Resources->Get(path_hash);
        if (!descriptor)
            return RESULT_NOT_LOADED;
        *out_descriptor = descriptor;
        return RESULT_OK;
    }

    Result GetDescriptorWithExt(HFactory factory, uint64_t path_hash, const uint64_t* ext_hashes, uint32_t ext_count,
                                ResourceDescriptor** out_descriptor)
    {
        ResourceDescriptor* descriptor = factory->m_Resources->Get(path_hash);
        if (!descriptor)
            return RESULT_NOT_LOADED;
        if (ext_count > 0)
        {
            uint64_t type_ext = descriptor->m_ResourceType->m_ExtensionHash;
            bool listed = false;
            for (uint32_t i = 0; i < ext_count && !listed; ++i)
                listed = ext_hashes[i] == type_ext;
            if (!listed)
                return RESULT_INVALID_FILE_EXTENSION;
        }
        *out_descriptor = descriptor;
        return RESULT_OK;
    }

    ResourceDescriptor* FindByHash(HFactory factory, uint64_t path_hash)
    {
        return factory->m_Resources->Get(path_hash);
    }

    Result GetPath(HFactory factory, const void* resource, uint64_t* out_path_hash)
    {
        uint64_t* path_hash = factory->m_ResourceToHash->Get((uintptr_t)resource);
        if (!path_hash)
        {
            *out_path_hash = 0;
            return RESULT_RESOURCE_NOT_FOUND;
        }
        *out_path_hash = *path_hash;
        return RESULT_OK;
    }

    static ResourceDescriptor* FindByObject(HFactory factory, const void* resource)
    {
        uint64_t* path_hash = factory->m_ResourceToHash->Get((uintptr_t)resource);
        return path_hash ? factory->m_Resources->Get(*path_hash) : 0;
    }

    Result GetType(HFactory factory, const void* resource, HResourceType* out_type)
    {
        ResourceDescriptor* descriptor = FindByObject(factory, resource);
        if (!descriptor)
            return RESULT_NOT_LOADED;
        *out_type = descriptor->m_ResourceType;
        return RESULT_OK;
    }

    uint16_t GetVersion(HFactory factory, const void* resource)
    {
        ResourceDescriptor* descriptor = FindByObject(factory, resource);
        QE_ASSERT(descriptor != 0);
        return descriptor->m_Version;
    }

    uint32_t GetRefCount(HFactory factory, const void* resource)
    {
        ResourceDescriptor* descriptor = FindByObject(factory, resource);
        return descriptor ? descriptor->m_ReferenceCount : 0;
    }

    uint32_t GetRefCountByHash(HFactory factory, uint64_t path_hash)
    {
        ResourceDescriptor* descriptor = factory->m_Resources->Get(path_hash);
        return descriptor ? descriptor->m_ReferenceCount : 0;
    }

    uint32_t GetResourceCount(HFactory factory)
    {
        return factory->m_Resources->Size();
    }

    void IterateResources(HFactory factory, FResourceIterator callback, void* user_data)
    {
        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        qeHashTable<uint64_t, ResourceDescriptor>::Iterator it = factory->m_Resources->GetIterator();
        while (it.Next())
        {
            const ResourceDescriptor& descriptor = it.GetValue();
            IteratorResource resource;
            resource.m_Id = it.GetKey();
            resource.m_SizeOnDisk = descriptor.m_ResourceSizeOnDisk;
            resource.m_Size = descriptor.m_ResourceSize ? descriptor.m_ResourceSize : descriptor.m_ResourceSizeOnDisk;
            resource.m_RefCount = descriptor.m_ReferenceCount;
            if (!callback(&resource, user_data))
                break;
        }
    }

    // ------------------------------------------------------------------ names in messages

    void PushResourceName(HFactory factory, uint64_t path_hash, const char* path)
    {
        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        if (factory->m_GivenNames.Full())
            factory->m_GivenNames.OffsetCapacity(4);
        GivenName name = {path_hash, path ? strdup(path) : 0};
        factory->m_GivenNames.Push(name);
    }

    void PopResourceName(HFactory factory)
    {
        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        free(factory->m_GivenNames.Back().m_Path);
        factory->m_GivenNames.Pop();
        if (factory->m_GivenNames.Empty())
            factory->m_GivenNames.SetCapacity(0);
    }

    const char* GetGivenName(HFactory factory, uint64_t path_hash)
    {
        const qeArray<GivenName>& given = factory->m_GivenNames;
        for (uint32_t i = given.Size(); i > 0; --i)
        {
            if (given[i - 1].m_PathHash == path_hash && given[i - 1].m_Path)
                return given[i - 1].m_Path;
        }
        return 0;
    }

    const char* GetResourceName(HFactory factory, uint64_t path_hash, HashText* out_text)
    {
        char** kept = factory->m_ResourceHashToFilename ? factory->m_ResourceHashToFilename->Get(path_hash) : 0;
        if (kept)
            return *kept;
        const char* given = GetGivenName(factory, path_hash);
        return given ? given : qeHashReverseOrHex64(path_hash, out_text->m_Text);
    }

    const char* GetRecreateName(const RecreateParams* params, HashText* out_text)
    {
        return params->m_Filename ? params->m_Filename : GetResourceName(params->m_Factory, params->m_NameHash, out_text);
    }

    // ------------------------------------------------------------------ descriptor accessors

    uint64_t      DescriptorGetNameHash(const ResourceDescriptor* descriptor)                { return descriptor->m_NameHash; }
    void          DescriptorSetResource(ResourceDescriptor* descriptor, void* resource)      { descriptor->m_Resource = resource; }
    void*         DescriptorGetResource(const ResourceDescriptor* descriptor)                { return descriptor->m_Resource; }
    void          DescriptorSetPrevResource(ResourceDescriptor* descriptor, void* resource)  { descriptor->m_PrevResource = resource; }
    void*         DescriptorGetPrevResource(const ResourceDescriptor* descriptor)            { return descriptor->m_PrevResource; }
    void          DescriptorSetResourceSize(ResourceDescriptor* descriptor, uint32_t size)   { descriptor->m_ResourceSize = size; }
    uint32_t      DescriptorGetResourceSize(const ResourceDescriptor* descriptor)            { return descriptor->m_ResourceSize; }
    HResourceType DescriptorGetType(const ResourceDescriptor* descriptor)                    { return descriptor->m_ResourceType; }

    // ------------------------------------------------------------------ raw loads

    Result LoadResourceToBufferWithOffset(HFactory factory, const char* path, const char* original_path, uint32_t offset,
                                          uint32_t size, uint32_t* out_file_size, uint32_t* out_bytes_read,
                                          qeArray<uint8_t>* buffer)
    {
        QE_PROFILE_SCOPE("qeResource::LoadResourceToBufferWithOffset");
        (void)original_path;
        *out_bytes_read = 0;
        if (!path || !IsPathUsable(path))
            return RESULT_RESOURCE_NOT_FOUND;

        char canonical_path[RESOURCE_PATH_MAX];
        uint64_t path_hash = CanonicalPathHash(path, canonical_path);
        uint32_t file_size = 0;
        if (GetMountResourceSize(factory->m_Mounts, path_hash, canonical_path, &file_size) != RESULT_OK)
            return RESULT_RESOURCE_NOT_FOUND;
        *out_file_size = file_size;

        uint32_t count = file_size < size ? file_size : size;
        if (buffer->Capacity() < count)
            buffer->SetCapacity(count);
        buffer->SetSize(count);
        if (count > 0)
        {
            Result result;
            uint32_t delivered = count;
            if (size == WHOLE_FILE)
                result = ReadMountResource(factory->m_Mounts, path_hash, canonical_path, buffer->Begin(), count);
            else
                result = ReadMountResourcePartial(factory->m_Mounts, path_hash, canonical_path, offset, count, buffer->Begin(), &delivered);
            if (result != RESULT_OK)
            {
                buffer->SetSize(0);
                return result;
            }
            count = delivered < count ? delivered : count;
        }
        buffer->SetSize(count);
        *out_bytes_read = count;
        return RESULT_OK;
    }

    Result LoadResourceToBuffer(HFactory factory, const char* path, const char* original_path, uint32_t max_size,
                                uint32_t* out_file_size, uint32_t* out_bytes_read, qeArray<uint8_t>* buffer)
    {
        return LoadResourceToBufferWithOffset(factory, path, original_path, 0, max_size, out_file_size, out_bytes_read, buffer);
    }

    Result LoadResource(HFactory factory, const char* path, const char* original_path, void** out_buffer,
                        uint32_t* out_bytes_read, uint32_t* out_file_size)
    {
        SetLoadBufferDefault(&factory->m_Buffer);
        Result result = LoadResourceToBufferWithOffset(factory, path, original_path, 0, WHOLE_FILE, out_file_size,
                                                       out_bytes_read, &factory->m_Buffer);
        *out_buffer = result == RESULT_OK ? factory->m_Buffer.Begin() : 0;
        return result;
    }

    Result GetRaw(HFactory factory, const char* path, void** out_data, uint32_t* out_size)
    {
        QE_PROFILE_SCOPE("qeResource::GetRaw");
        *out_data = 0;
        *out_size = 0;
        Result result = CheckPathInternal(path);
        if (result != RESULT_OK)
            return result;

        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        qeArray<uint8_t> own_buffer;
        bool shared = factory->m_BufferBusy == 0;
        qeArray<uint8_t>* buffer = shared ? &factory->m_Buffer : &own_buffer;
        if (shared)
            SetLoadBufferDefault(buffer);

        uint32_t file_size = 0;
        uint32_t bytes_read = 0;
        result = LoadResourceToBufferWithOffset(factory, path, path, 0, WHOLE_FILE, &file_size, &bytes_read, buffer);
        if (result == RESULT_OK)
        {
            void* copy = malloc(bytes_read ? bytes_read : 1);
            if (bytes_read)
                memcpy(copy, buffer->Begin(), bytes_read);
            *out_data = copy;
            *out_size = bytes_read;
        }
        if (shared)
            SetLoadBufferDefault(buffer);
        return result;
    }

    Result GetBuiltinRaw(HFactory factory, const char* path, void** out_data, uint32_t* out_size)
    {
        *out_data = 0;
        *out_size = 0;
        Result result = CheckPathInternal(path);
        if (result != RESULT_OK)
            return result;
        if (!factory->m_BuiltinMount)
            return RESULT_RESOURCE_NOT_FOUND;

        char canonical_path[RESOURCE_PATH_MAX];
        uint64_t path_hash = CanonicalPathHash(path, canonical_path);
        // The mount table's lock keeps the asynchronous loader off the archive meanwhile.
        QE_MUTEX_SCOPED_LOCK(GetMountsMutex(factory->m_Mounts));
        uint32_t size = 0;
        ProviderResult provider_result = GetArchiveFileSize(factory->m_BuiltinMount, path_hash, canonical_path, &size);
        if (provider_result != PROVIDER_RESULT_OK)
            return ProviderResultToResult(provider_result);
        uint8_t* data = (uint8_t*)malloc(size ? size : 1);
        if (!data)
            return RESULT_OUT_OF_MEMORY;
        provider_result = size ? ReadArchiveFile(factory->m_BuiltinMount, path_hash, canonical_path, data, size) : PROVIDER_RESULT_OK;
        if (provider_result != PROVIDER_RESULT_OK)
        {
            free(data);
            return ProviderResultToResult(provider_result);
        }
        *out_data = data;
        *out_size = size;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ in-memory files, dependencies, getters

    Result AddFile(HFactory factory, const char* path, uint32_t size, const void* data)
    {
        return AddMountFile(factory->m_Mounts, qeHashString64(path), size, data);
    }

    Result RemoveFile(HFactory factory, const char* path)
    {
        return RemoveMountFile(factory->m_Mounts, qeHashString64(path));
    }

    struct DependencyForward
    {
        FGetDependency m_Callback;
        void*          m_UserData;
    };

    static void ForwardDependency(void* user_data, const GetDependenciesResult* result)
    {
        DependencyForward* forward = (DependencyForward*)user_data;
        forward->m_Callback(forward->m_UserData, result);
    }

    Result GetDependencies(HFactory factory, const GetDependenciesParams* params, FGetDependency callback, void* user_data)
    {
        DependencyForward forward = {callback, user_data};
        return GetMountsDependencies(factory->m_Mounts, params, ForwardDependency, &forward);
    }

    qeMutex::Mutex GetLoadMutex(HFactory factory)             { return factory->m_LoadMutex; }
    qeJobSystem::JobContext* GetJobContext(HFactory factory)  { return factory->m_JobContext; }
    HMounts GetMounts(HFactory factory)                       { return factory->m_Mounts; }
    Archive* GetBaseArchive(HFactory factory)                 { return factory->m_BaseArchiveMount; }
    qeArray<uint8_t>* GetLoadBuffer(HFactory factory)         { return &factory->m_Buffer; }
}
