// The preloader: see qesdk/resource/preloader.h and preloader_private.h.
//
// A request moves from pending (being read, waiting for its children, or
// waiting while another request reads the same file) to finished: RESULT_OK
// with a resource reference, or a failure. Files are read by the load queue;
// a file whose preload callback hinted children is copied into the block
// allocator and waits there until its last child has finished, and is then
// created. Each request holds one reference on its resource until its parent
// has been created (top-level requests hand theirs to the kept resources).
#include "resource/preloader_private.h"

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>
#include <ylib/profile.h>

#include <string.h>

#include "resource/factory_private.h"

namespace qeResource
{
    static const uint32_t SHORT_BUDGET_US         = 1000;      // below this the update never sleeps
    static const uint32_t MAX_IDLE_PASSES         = 4;         // idle passes of a short budget before giving up
    static const uint32_t IDLE_SLEEP_US           = 1000;
    static const uint32_t SHORT_SLEEP_US          = 1;
    static const uint32_t DELETE_UPDATE_BUDGET_US = 1000000;
    static const uint32_t CREATE_FILE_SIZE_MASK   = (1u << 31) - 1;

    // ------------------------------------------------------------------ paths

    // The interned copy of `text`, or null when the table or the pool is full.
    // Caller holds the spin lock.
    static const char* InternPath(Preloader* preloader, uint64_t hash, const char* text, uint32_t length)
    {
        uint32_t* offset = preloader->m_PathLookup.Get(hash);
        if (offset)
            return preloader->m_StringPool + *offset;
        if (preloader->m_PathLookup.Full() || length + 1 > PRELOADER_STRING_POOL_SIZE - preloader->m_StringPoolSize)
            return 0;
        uint32_t at = preloader->m_StringPoolSize;
        memcpy(preloader->m_StringPool + at, text, length);
        preloader->m_StringPool[at + length] = 0;
        preloader->m_StringPoolSize += length + 1;
        preloader->m_PathLookup.Put(hash, at);
        return preloader->m_StringPool + at;
    }

    // Runs on the owner's thread and, from PreloadHint, on the load thread.
    static Result MakePathDescriptor(Preloader* preloader, const char* path, PathDescriptor* out)
    {
        memset(out, 0, sizeof(*out));
        if (!path)
            return RESULT_INVALID_DATA;
        if (!*path)
        {
            qeLogError("Empty resource path");
            return RESULT_RESOURCE_NOT_FOUND;
        }
        if (path[0] != '/')
        {
            qeLogError("Resource path is not absolute (%s)", path);
            return RESULT_RESOURCE_NOT_FOUND;
        }
        size_t length = strlen(path);
        if (length >= RESOURCE_PATH_MAX)
        {
            qeLogError("Resource path is to long: (%s)", path);
            return RESULT_INVALID_DATA;
        }

        out->m_NameHash = qeHashBuffer64(path, (uint32_t)length);

        // A path without a known type still gets a descriptor: its request fails when updated.
        const char* ext = GetExtFromPath(path);
        if (!ext)
        {
            qeLogWarning("Unknown resource type: '%s'. Missing file extension.", path);
        }
        else
        {
            HResourceType resource_type = FindTypeByExtension(preloader->m_Factory, ext);
            if (!resource_type)
                qeLogError("Unknown resource type: '%s'. Unknown resource type: %s", path, ext);
            else
                QE_ASSERT(resource_type->m_CreateFunction);
            out->m_ResourceType = resource_type;
        }

        char canonical_path[RESOURCE_PATH_MAX];
        uint32_t canonical_length = GetCanonicalPath(path, canonical_path, sizeof(canonical_path));
        out->m_CanonicalPathHash = qeHashBuffer64(canonical_path, canonical_length);

        {
            qeSpinLock::ScopedLock lock(&preloader->m_SyncedDataSpinlock);
            out->m_InternalizedName = InternPath(preloader, out->m_NameHash, path, (uint32_t)length);
            out->m_InternalizedCanonicalPath = InternPath(preloader, out->m_CanonicalPathHash, canonical_path, canonical_length);
        }
        if (!out->m_InternalizedName || !out->m_InternalizedCanonicalPath)
        {
            qeLogError("Unable to preload '%s': the preloader's path table or string pool (%u bytes) is full", path,
                       PRELOADER_STRING_POOL_SIZE);
            return RESULT_OUT_OF_MEMORY;
        }
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ request tree

    static void LowerParentPendingCount(Preloader* preloader, const PreloadRequest* request)
    {
        if (request->m_Parent != -1)
            --preloader->m_Request[request->m_Parent].m_PendingChildCount;
    }

    static void EraseInProgress(Preloader* preloader, uint64_t canonical_hash)
    {
        if (preloader->m_InProgress.Get(canonical_hash))
            preloader->m_InProgress.Erase(canonical_hash);
    }

    // A request below the parent, nested `depth` loads deep (a given path: 1).
    static Result AddChild(Preloader* preloader, int16_t parent_index, const PathDescriptor* descriptor, uint16_t depth)
    {
        QE_ASSERT(parent_index >= 0 && (uint32_t)parent_index < MAX_PRELOADER_REQUESTS);
        PreloadRequest* parent = &preloader->m_Request[parent_index];
        for (int16_t child = parent->m_FirstChild; child != -1; child = preloader->m_Request[child].m_NextSibling)
        {
            if (preloader->m_Request[child].m_PathDescriptor.m_NameHash == descriptor->m_NameHash)
                return RESULT_ALREADY_REGISTERED;
        }
        if (preloader->m_FreelistSize == 0)
        {
            qeLogWarning("Unable to preload '%s': a preloader loads at most %u resources at a time",
                         descriptor->m_InternalizedName, MAX_PRELOADER_REQUESTS);
            return RESULT_OUT_OF_MEMORY;
        }

        int16_t index = preloader->m_Freelist[--preloader->m_FreelistSize];
        PreloadRequest* request = &preloader->m_Request[index];
        memset(request, 0, sizeof(*request));
        request->m_PathDescriptor = *descriptor;
        request->m_Parent = parent_index;
        request->m_FirstChild = -1;
        request->m_NextSibling = parent->m_FirstChild;
        request->m_LoadResult = RESULT_PENDING;
        request->m_Depth = depth;
        parent->m_FirstChild = index;
        ++parent->m_PendingChildCount;

        // A path that is already being loaded further up would never finish.
        for (int16_t ancestor = parent_index; ancestor != -1; ancestor = preloader->m_Request[ancestor].m_Parent)
        {
            if (preloader->m_Request[ancestor].m_PathDescriptor.m_CanonicalPathHash == descriptor->m_CanonicalPathHash)
            {
                request->m_LoadResult = RESULT_RESOURCE_LOOP_ERROR;
                --parent->m_PendingChildCount;
                return RESULT_OK;
            }
        }
        // Loaded by its parent's create, it would be refused for its depth:
        // it is not loaded, and that get is refused (and logged) as it
        // would be, the chain from the given path counted.
        if (depth > MAX_NESTED_LOADS)
        {
            request->m_LoadResult = RESULT_RESOURCE_NOT_FOUND;
            request->m_TooDeep = true;
            --parent->m_PendingChildCount;
        }
        return RESULT_OK;
    }

    // Adds the hints queued by preload callbacks; true when a child was added.
    static bool ProcessHints(Preloader* preloader)
    {
        qeArray<PendingHint> hints;
        {
            qeSpinLock::ScopedLock lock(&preloader->m_SyncedDataSpinlock);
            hints.Swap(preloader->m_SyncedHints);
        }
        bool added = false;
        for (uint32_t i = 0; i < hints.Size(); ++i)
        {
            uint16_t depth = (uint16_t)(preloader->m_Request[hints[i].m_Parent].m_Depth + 1);
            if (AddChild(preloader, hints[i].m_Parent, &hints[i].m_PathDescriptor, depth) == RESULT_OK)
                added = true;
        }
        // Hand the storage back for the next hints unless new ones arrived meanwhile.
        hints.SetSize(0);
        {
            qeSpinLock::ScopedLock lock(&preloader->m_SyncedDataSpinlock);
            if (preloader->m_SyncedHints.Capacity() == 0)
                preloader->m_SyncedHints.Swap(hints);
        }
        return added;
    }

    // Frees a request whose children are already freed; it must head its parent's list.
    static void FreeRequest(Preloader* preloader, int16_t index)
    {
        PreloadRequest* me = &preloader->m_Request[index];
        QE_ASSERT(me->m_FirstChild == -1);
        QE_ASSERT(me->m_PendingChildCount == 0);
        QE_ASSERT(me->m_LoadRequest == 0);

        if (me->m_Buffer)
        {
            FreeBlock(preloader->m_BlockAllocator, me->m_Buffer, me->m_BufferSize);
            me->m_Buffer = 0;
        }
        if (me->m_Resource)
        {
            if (index < preloader->m_TopLevelCount)
            {
                if (preloader->m_PersistedResources.Full())
                    preloader->m_PersistedResources.OffsetCapacity(1);
                preloader->m_PersistedResources.Push(me->m_Resource);
            }
            else
            {
                Release(preloader->m_Factory, me->m_Resource);
            }
            me->m_Resource = 0;
        }

        PreloadRequest* parent = &preloader->m_Request[me->m_Parent];
        QE_ASSERT(parent->m_FirstChild == index);
        parent->m_FirstChild = me->m_NextSibling;
        if (me->m_LoadResult == RESULT_PENDING)
            --parent->m_PendingChildCount;

        QE_ASSERT(preloader->m_FreelistSize < MAX_PRELOADER_REQUESTS);
        preloader->m_Freelist[preloader->m_FreelistSize++] = index;
    }

    static void RemoveChildren(Preloader* preloader, int16_t index)
    {
        while (preloader->m_Request[index].m_FirstChild != -1)
            FreeRequest(preloader, preloader->m_Request[index].m_FirstChild);
    }

    static void DestroyDuplicate(Preloader* preloader, ResourceDescriptor* descriptor)
    {
        HResourceType type = descriptor->m_ResourceType;
        DestroyParams params;
        params.m_Factory = preloader->m_Factory;
        params.m_Context = type->m_Context;
        params.m_Resource = descriptor;
        params.m_Type = type;
        type->m_DestroyFunction(&params);
    }

    // While the preloader creates a request's resource, the factory counts
    // the gets its create makes from the request's depth, from where its
    // given path starts when no load of the factory's is under way, and
    // refuses the gets of its children that were too deep. The caller holds
    // the load mutex.
    struct PreloaderDepthScope
    {
        HFactory        m_Factory;
        uint32_t        m_LoadDepth;
        const char*     m_DepthStart;
        const uint64_t* m_TooDeep;
        uint32_t        m_TooDeepCount;
        PreloaderDepthScope(Preloader* preloader, int16_t index, const qeArray<uint64_t>& too_deep)
            : m_Factory(preloader->m_Factory), m_LoadDepth(m_Factory->m_LoadDepth), m_DepthStart(m_Factory->m_DepthStart),
              m_TooDeep(m_Factory->m_TooDeep), m_TooDeepCount(m_Factory->m_TooDeepCount)
        {
            int16_t start = index;
            while (start >= preloader->m_TopLevelCount)
                start = preloader->m_Request[start].m_Parent;
            if (m_LoadDepth == 0)
                m_Factory->m_DepthStart = preloader->m_Request[start].m_PathDescriptor.m_InternalizedName;
            m_Factory->m_LoadDepth += preloader->m_Request[index].m_Depth;
            m_Factory->m_TooDeep = too_deep.Begin();
            m_Factory->m_TooDeepCount = too_deep.Size();
        }
        ~PreloaderDepthScope()
        {
            m_Factory->m_LoadDepth = m_LoadDepth;
            m_Factory->m_DepthStart = m_DepthStart;
            m_Factory->m_TooDeep = m_TooDeep;
            m_Factory->m_TooDeepCount = m_TooDeepCount;
        }
        PreloaderDepthScope(const PreloaderDepthScope&) = delete;
        PreloaderDepthScope& operator=(const PreloaderDepthScope&) = delete;
    };

    // A get's entry on the factory's loading stack for as long as the scope lasts.
    struct LoadingScope
    {
        HFactory m_Factory;
        LoadingScope(HFactory factory, const char* path, uint64_t path_hash) : m_Factory(factory)
        {
            PushLoading(factory, path, path_hash, LOADING_GET);
        }
        ~LoadingScope() { PopLoading(m_Factory); }
        LoadingScope(const LoadingScope&) = delete;
        LoadingScope& operator=(const LoadingScope&) = delete;
    };

    // Runs the type's create callback over the file and registers the result.
    // The request must be pending, with no pending children and a type.
    static void CreateResource(Preloader* preloader, int16_t index, const void* buffer, uint32_t buffer_size, uint32_t resource_size)
    {
        PreloadRequest* request = &preloader->m_Request[index];
        PathDescriptor* path = &request->m_PathDescriptor;
        HResourceType type = path->m_ResourceType;
        HFactory factory = preloader->m_Factory;
        QE_ASSERT(request->m_LoadResult == RESULT_PENDING);
        QE_ASSERT(request->m_PendingChildCount == 0);
        QE_ASSERT(type != 0);

        ResourceDescriptor descriptor;
        memset(&descriptor, 0, sizeof(descriptor));
        descriptor.m_NameHash = path->m_CanonicalPathHash;
        descriptor.m_ReferenceCount = 1;
        descriptor.m_ResourceType = type;
        descriptor.m_ResourceSizeOnDisk = buffer_size;

        CreateParams params;
        memset(&params, 0, sizeof(params));
        params.m_Factory = factory;
        params.m_Context = type->m_Context;
        params.m_Filename = path->m_InternalizedName;
        params.m_Buffer = buffer;
        params.m_BufferSize = buffer_size;
        params.m_FileSize = resource_size & CREATE_FILE_SIZE_MASK;
        params.m_IsBufferPartial = buffer_size != resource_size;
        params.m_PreloadData = request->m_PreloadData;
        params.m_Resource = &descriptor;
        params.m_Type = type;

        qeArray<uint64_t> too_deep;
        for (int16_t child = request->m_FirstChild; child != -1; child = preloader->m_Request[child].m_NextSibling)
        {
            if (preloader->m_Request[child].m_TooDeep)
            {
                if (too_deep.Full())
                    too_deep.OffsetCapacity(too_deep.Capacity() + 4);
                too_deep.Push(preloader->m_Request[child].m_PathDescriptor.m_CanonicalPathHash);
            }
        }

        // Under a loading entry, as a get's create: what the callback gets
        // is the content of this resource (KeepContentReferences below), and
        // a get of the resource itself is refused.
        QE_MUTEX_SCOPED_LOCK(GetLoadMutex(factory));
        PreloaderDepthScope depth(preloader, index, too_deep);
        LoadingScope loading(factory, path->m_InternalizedName, path->m_CanonicalPathHash);
        const uint32_t depth_refusals = factory->m_DepthRefusals;
        Result result = type->m_CreateFunction(&params);
        // A create callback cannot ask to be called again here: that would load the file forever.
        if (result == RESULT_PENDING)
            result = RESULT_UNKNOWN_ERROR;
        request->m_LoadResult = result;
        request->m_TooDeep = result != RESULT_OK && factory->m_DepthRefusals != depth_refusals;

        PostCreateStep* step = 0;
        if (result == RESULT_OK && type->m_PostCreateFunction)
        {
            if (preloader->m_PostCreateCallbacks.Full())
                preloader->m_PostCreateCallbacks.OffsetCapacity(PRELOADER_POST_CREATE_STEP);
            PostCreateStep new_step;
            memset(&new_step, 0, sizeof(new_step));
            new_step.m_Params.m_Factory = factory;
            new_step.m_Params.m_Context = type->m_Context;
            new_step.m_Params.m_Filename = path->m_InternalizedName;
            new_step.m_Params.m_PreloadData = request->m_PreloadData;
            new_step.m_Params.m_Type = type;
            new_step.m_ResourceDescriptor = descriptor;
            preloader->m_PostCreateCallbacks.Push(new_step);
        }

        request->m_PreloadData = 0;
        LowerParentPendingCount(preloader, request);
        RemoveChildren(preloader, index);

        if (result != RESULT_OK)
        {
            qeLogWarning("Unable to create resource: %s: %s", path->m_InternalizedCanonicalPath, ResultToString(result));
            return;
        }

        ResourceDescriptor* existing = FindByHash(factory, path->m_CanonicalPathHash);
        if (existing)
        {
            // Loaded meanwhile by other means: keep that one.
            IncRefDescriptor(factory, existing);
            request->m_Resource = existing->m_Resource;
        }
        else
        {
            Result insert_result = InsertResource(factory, path->m_InternalizedName, path->m_CanonicalPathHash, &descriptor);
            if (insert_result == RESULT_OK)
            {
                KeepContentReferences(factory, path->m_CanonicalPathHash, path->m_InternalizedCanonicalPath);
                request->m_Resource = descriptor.m_Resource;
                if (type->m_PostCreateFunction)
                {
                    // The step keeps the resource alive until it has run, even
                    // when no parent takes a reference on it.
                    step = &preloader->m_PostCreateCallbacks.Back();
                    step->m_HoldsReference = true;
                    IncRefDescriptor(factory, FindByHash(factory, path->m_CanonicalPathHash));
                }
                return;
            }
            request->m_LoadResult = insert_result;
        }

        // The new object is a duplicate (or found no room): dispose of it,
        // after its post-create step when one is waiting.
        if (type->m_PostCreateFunction)
        {
            for (uint32_t i = preloader->m_PostCreateCallbackIndex; i < preloader->m_PostCreateCallbacks.Size(); ++i)
            {
                PostCreateStep* pending = &preloader->m_PostCreateCallbacks[i];
                if (pending->m_ResourceDescriptor.m_Resource == descriptor.m_Resource && !pending->m_Destroy &&
                    !pending->m_HoldsReference)
                {
                    pending->m_Destroy = true;
                    return;
                }
            }
        }
        DestroyDuplicate(preloader, &descriptor);
    }

    // Creates a request that waited for its children from its kept copy of the file.
    static void CreateFromKeptBuffer(Preloader* preloader, int16_t index)
    {
        PreloadRequest* request = &preloader->m_Request[index];
        void* buffer = request->m_Buffer;
        uint32_t buffer_size = request->m_BufferSize;
        CreateResource(preloader, index, buffer, buffer_size, request->m_ResourceSize);
        FreeBlock(preloader->m_BlockAllocator, buffer, buffer_size);
        request->m_Buffer = 0;
        request->m_BufferSize = 0;
        EraseInProgress(preloader, request->m_PathDescriptor.m_CanonicalPathHash);
    }

    // After request `index` finished: creates each parent, upwards, whose last child it was.
    static bool FinishUpward(Preloader* preloader, int16_t index)
    {
        bool created = false;
        for (;;)
        {
            int16_t parent_index = preloader->m_Request[index].m_Parent;
            if (parent_index == -1)
                return created;
            PreloadRequest* parent = &preloader->m_Request[parent_index];
            if (parent->m_PendingChildCount != 0 || parent->m_LoadResult != RESULT_PENDING || !parent->m_Buffer)
                return created;
            CreateFromKeptBuffer(preloader, parent_index);
            created = true;
            index = parent_index;
        }
    }

    static bool UpdateOneItem(Preloader* preloader, int16_t index);

    // Fails a request with the load queue's collected results.
    static void FailRequest(Preloader* preloader, int16_t index, Result result)
    {
        PreloadRequest* request = &preloader->m_Request[index];
        request->m_LoadResult = result;
        qeLogWarning("Unable to create resource: %s: %s", request->m_PathDescriptor.m_InternalizedCanonicalPath, ResultToString(result));
        RemoveChildren(preloader, index);
        LowerParentPendingCount(preloader, request);
    }

    // Advances one pending request without a resource; true on progress.
    static bool DoPreloaderUpdateOneReq(Preloader* preloader, int16_t index)
    {
        PreloadRequest* request = &preloader->m_Request[index];
        PathDescriptor* path = &request->m_PathDescriptor;
        HResourceType type = path->m_ResourceType;
        HFactory factory = preloader->m_Factory;

        if (!type)
        {
            request->m_LoadResult = RESULT_UNKNOWN_RESOURCE_TYPE;
            RemoveChildren(preloader, index);
            LowerParentPendingCount(preloader, request);
            FinishUpward(preloader, index);
            return true;
        }

        if (request->m_LoadRequest)
        {
            void* buffer = 0;
            uint32_t buffer_size = 0;
            uint32_t resource_size = 0;
            LoadResult load_result;
            if (EndLoad(preloader->m_LoadQueue, request->m_LoadRequest, &buffer, &buffer_size, &resource_size, &load_result) != RESULT_OK)
                return false;
            preloader->m_LoadQueueFull = false;
            ProcessHints(preloader);

            Result result = load_result.m_LoadResult != RESULT_OK ? load_result.m_LoadResult : load_result.m_PreloadResult;
            if (result == RESULT_PENDING)
                result = RESULT_UNKNOWN_ERROR;   // a preload callback cannot ask to be called again
            request->m_PreloadData = load_result.m_PreloadData;
            if (result != RESULT_OK)
                FailRequest(preloader, index, result);

            if (request->m_FirstChild == -1)
            {
                if (request->m_LoadResult == RESULT_PENDING)
                    CreateResource(preloader, index, buffer, buffer_size, resource_size);
                EraseInProgress(preloader, path->m_CanonicalPathHash);
                FreeLoad(preloader->m_LoadQueue, request->m_LoadRequest);
                request->m_LoadRequest = 0;
                --preloader->m_LoadsInFlight;
                FinishUpward(preloader, index);
                return true;
            }

            // The children load first; the file waits in a copy of its own.
            void* copy = AllocateBlock(preloader->m_BlockAllocator, buffer_size);
            if (copy && buffer_size)
                memcpy(copy, buffer, buffer_size);
            FreeLoad(preloader->m_LoadQueue, request->m_LoadRequest);
            request->m_LoadRequest = 0;
            --preloader->m_LoadsInFlight;
            if (!copy)
            {
                FailRequest(preloader, index, RESULT_OUT_OF_MEMORY);
                EraseInProgress(preloader, path->m_CanonicalPathHash);
                FinishUpward(preloader, index);
                return true;
            }
            request->m_Buffer = copy;
            request->m_BufferSize = buffer_size;
            request->m_ResourceSize = resource_size;
            return false;
        }

        if (request->m_Buffer)
            return UpdateOneItem(preloader, request->m_FirstChild);

        ResourceDescriptor* existing = FindByHash(factory, path->m_CanonicalPathHash);
        if (existing)
        {
            IncRefDescriptor(factory, existing);
            request->m_Resource = existing->m_Resource;
            request->m_LoadResult = RESULT_OK;
            RemoveChildren(preloader, index);
            LowerParentPendingCount(preloader, request);
            FinishUpward(preloader, index);
            return true;
        }

        // Another request reading the same file is waited for.
        if (preloader->m_LoadQueueFull || preloader->m_InProgress.Get(path->m_CanonicalPathHash))
            return false;

        PreloadInfo info;
        info.m_HintInfo.m_Preloader = preloader;
        info.m_HintInfo.m_Parent = index;
        info.m_Type = type;
        info.m_Function = type->m_PreloadFunction;
        info.m_Context = type->m_Context;
        LoadRequest* load = BeginLoad(preloader->m_LoadQueue, path->m_InternalizedName, path->m_InternalizedCanonicalPath, &info);
        if (!load)
        {
            preloader->m_LoadQueueFull = true;
            return false;
        }
        request->m_LoadRequest = load;
        ++preloader->m_LoadsInFlight;
        preloader->m_InProgress.Put(path->m_CanonicalPathHash, true);
        return true;
    }

    // Walks a list of siblings; true on the first progress.
    static bool UpdateOneItem(Preloader* preloader, int16_t index)
    {
        while (index != -1)
        {
            PreloadRequest* request = &preloader->m_Request[index];
            if (request->m_LoadResult == RESULT_PENDING)
            {
                if (!request->m_Resource && DoPreloaderUpdateOneReq(preloader, index))
                    return true;
            }
            else if ((request->m_LoadResult == RESULT_RESOURCE_LOOP_ERROR || request->m_TooDeep) && request->m_Parent != -1)
            {
                // A looped child, or one too deep to load, never reports
                // back: its parent is created from here.
                int16_t parent_index = request->m_Parent;
                PreloadRequest* parent = &preloader->m_Request[parent_index];
                if (parent->m_PendingChildCount == 0 && parent->m_LoadResult == RESULT_PENDING && parent->m_Buffer)
                {
                    CreateFromKeptBuffer(preloader, parent_index);
                    FinishUpward(preloader, parent_index);
                    return true;
                }
            }
            index = request->m_NextSibling;
        }
        return false;
    }

    // The first request (depth first) that waits for another request reading
    // the same file, or -1.
    static int16_t FindWaitingRequest(Preloader* preloader, int16_t index)
    {
        for (; index != -1; index = preloader->m_Request[index].m_NextSibling)
        {
            PreloadRequest* request = &preloader->m_Request[index];
            if (request->m_LoadResult != RESULT_PENDING)
                continue;
            if (request->m_Buffer)
            {
                int16_t found = FindWaitingRequest(preloader, request->m_FirstChild);
                if (found != -1)
                    return found;
            }
            else if (!request->m_LoadRequest && !request->m_Resource && request->m_PathDescriptor.m_ResourceType &&
                     preloader->m_InProgress.Get(request->m_PathDescriptor.m_CanonicalPathHash))
            {
                return index;
            }
        }
        return -1;
    }

    // With nothing being read and no request able to move, the tree waits in
    // a circle: two files that need each other, hinted from different
    // branches, each wait for the other's read to finish. One waiting
    // request is failed as a loop to break the circle; true when one was.
    static bool BreakWaitCycle(Preloader* preloader)
    {
        int16_t index = FindWaitingRequest(preloader, 0);
        if (index == -1)
            return false;
        qeLogError("Self referring resource detected");
        qeLogError("Reference chain:");
        int16_t chain[MAX_PRELOADER_REQUESTS];
        uint32_t depth = 0;
        for (int16_t at = index; at != -1 && depth < MAX_PRELOADER_REQUESTS; at = preloader->m_Request[at].m_Parent)
            chain[depth++] = at;
        for (uint32_t i = 0; i < depth; ++i)
            qeLogError("%d: %s", (int)i, preloader->m_Request[chain[depth - 1 - i]].m_PathDescriptor.m_InternalizedName);

        PreloadRequest* request = &preloader->m_Request[index];
        request->m_LoadResult = RESULT_RESOURCE_LOOP_ERROR;
        LowerParentPendingCount(preloader, request);
        FinishUpward(preloader, index);
        return true;
    }

    // ------------------------------------------------------------------ post-create steps

    static Result RunPostCreateStep(Preloader* preloader)
    {
        HFactory factory = preloader->m_Factory;
        PostCreateStep* step = &preloader->m_PostCreateCallbacks[preloader->m_PostCreateCallbackIndex];
        step->m_Params.m_Resource = &step->m_ResourceDescriptor;
        HResourceType type = step->m_Params.m_Type;
        Result result = type->m_PostCreateFunction(&step->m_Params);
        if (result == RESULT_PENDING)
            return RESULT_PENDING;

        ++preloader->m_PostCreateCallbackIndex;
        if (step->m_Destroy)
        {
            DestroyDuplicate(preloader, &step->m_ResourceDescriptor);
            step->m_Destroy = false;
        }
        else
        {
            ResourceDescriptor* registered = FindByHash(factory, step->m_ResourceDescriptor.m_NameHash);
            if (registered && step->m_ResourceDescriptor.m_ResourceSize != 0)
                registered->m_ResourceSize = step->m_ResourceDescriptor.m_ResourceSize;
            if (step->m_HoldsReference)
            {
                step->m_HoldsReference = false;
                if (registered)
                    Release(factory, registered->m_Resource);
            }
        }

        if (preloader->m_PostCreateCallbackIndex == preloader->m_PostCreateCallbacks.Size())
        {
            preloader->m_PostCreateCallbacks.SetSize(0);
            preloader->m_PostCreateCallbackIndex = 0;
        }
        return result;
    }

    // ------------------------------------------------------------------ interface

    HPreloader NewPreloaderForPaths(HFactory factory, const char* const* paths, uint32_t count)
    {
        QE_ASSERT(paths != 0);
        QE_ASSERT(count > 0);

        Preloader* preloader = new Preloader();   // value-initialised: all zero
        preloader->m_Factory = factory;

        QE_ASSERT((qeHashTable<uint64_t, uint32_t>::StorageSize(PRELOADER_PATH_TABLE_SIZE, PRELOADER_PATH_TABLE_CAPACITY) ==
                   sizeof(preloader->m_PathLookupStorage)));
        QE_ASSERT((qeHashTable<uint64_t, bool>::StorageSize(PRELOADER_IN_PROGRESS_SIZE, PRELOADER_IN_PROGRESS_CAPACITY) ==
                   sizeof(preloader->m_InProgressStorage)));
        {
            qeHashTable<uint64_t, uint32_t> path_lookup(preloader->m_PathLookupStorage, PRELOADER_PATH_TABLE_SIZE, PRELOADER_PATH_TABLE_CAPACITY);
            preloader->m_PathLookup.Swap(path_lookup);
            qeHashTable<uint64_t, bool> in_progress(preloader->m_InProgressStorage, PRELOADER_IN_PROGRESS_SIZE, PRELOADER_IN_PROGRESS_CAPACITY);
            preloader->m_InProgress.Swap(in_progress);
        }
        preloader->m_StringPoolSize = 0;
        qeSpinLock::Create(&preloader->m_SyncedDataSpinlock);

        // 1023 at the bottom, 1 at the top: indices are taken in the order 1, 2, 3, ...
        for (uint32_t i = 0; i < MAX_PRELOADER_REQUESTS - 1; ++i)
            preloader->m_Freelist[i] = (int16_t)(MAX_PRELOADER_REQUESTS - 1 - i);
        preloader->m_FreelistSize = MAX_PRELOADER_REQUESTS - 1;

        preloader->m_LoadQueue = NewLoadQueue(factory);
        preloader->m_PostCreateCallbacks.SetCapacity(PRELOADER_POST_CREATE_STEP);
        preloader->m_PostCreateCallbackIndex = 0;
        preloader->m_BlockAllocator = NewBlockAllocator();
        preloader->m_PersistedResources.SetCapacity(count);

        PreloadRequest* root = &preloader->m_Request[0];
        memset(root, 0, sizeof(*root));
        Result result = MakePathDescriptor(preloader, paths[0], &root->m_PathDescriptor);
        root->m_LoadResult = result == RESULT_OK ? RESULT_PENDING : result;
        root->m_Parent = -1;
        root->m_FirstChild = -1;
        root->m_NextSibling = -1;
        root->m_Depth = 1;
        preloader->m_TopLevelCount = 1;

        // The other paths hang below the root; a root that already failed has nothing to wait for.
        if (root->m_LoadResult == RESULT_PENDING)
        {
            for (uint32_t i = 1; i < count; ++i)
            {
                PathDescriptor descriptor;
                if (MakePathDescriptor(preloader, paths[i], &descriptor) != RESULT_OK)
                    continue;
                if (AddChild(preloader, 0, &descriptor, 1) == RESULT_OK)
                    ++preloader->m_TopLevelCount;
            }
        }
        return preloader;
    }

    HPreloader NewPreloader(HFactory factory, const char* path)
    {
        const char* paths[1] = {path};
        return NewPreloaderForPaths(factory, paths, 1);
    }

    Result UpdatePreloader(HPreloader preloader, FPreloaderCompleteCallback complete_callback, void* user_data, uint32_t soft_time_limit)
    {
        QE_PROFILE_SCOPE("UpdatePreloader");
        uint64_t start = qeTime::GetMonotonicMicros();
        uint32_t idle_passes = 0;
        bool short_budget = soft_time_limit < SHORT_BUDGET_US;
        PreloadRequest* root = &preloader->m_Request[0];

        for (bool first_pass = true;; first_pass = false)
        {
            if (!first_pass && qeTime::GetMonotonicMicros() - start > soft_time_limit)
                return RESULT_PENDING;

            bool post_create_pending = false;
            if (preloader->m_PostCreateCallbackIndex < preloader->m_PostCreateCallbacks.Size())
            {
                Result result = RunPostCreateStep(preloader);
                if (result != RESULT_PENDING)
                {
                    if (root->m_LoadResult == RESULT_OK)
                        root->m_LoadResult = result;
                    idle_passes = 0;
                    continue;
                }
                post_create_pending = true;
            }

            // Nothing read and nothing able to move: only a wait circle is left.
            bool stalled = false;
            if (root->m_LoadResult == RESULT_PENDING)
            {
                bool nothing_in_flight = preloader->m_LoadsInFlight == 0;
                if (UpdateOneItem(preloader, 0))
                {
                    idle_passes = 0;
                    continue;
                }
                stalled = nothing_in_flight;
            }
            else if (!preloader->m_CreateComplete)
            {
                preloader->m_CreateComplete = true;
                if (root->m_LoadResult == RESULT_OK && complete_callback && !complete_callback(user_data))
                    root->m_LoadResult = RESULT_NOT_LOADED;
                continue;
            }
            else if (!post_create_pending)
            {
                return (Result)root->m_LoadResult;
            }

            if (ProcessHints(preloader))
            {
                idle_passes = 0;
            }
            else if (stalled && BreakWaitCycle(preloader))
            {
                idle_passes = 0;
            }
            else if (short_budget)
            {
                if (++idle_passes >= MAX_IDLE_PASSES)
                    return RESULT_PENDING;
            }
            else
            {
                uint64_t elapsed = qeTime::GetMonotonicMicros() - start;
                short_budget = elapsed + SHORT_BUDGET_US > soft_time_limit;
                qeTime::Sleep(short_budget ? SHORT_SLEEP_US : IDLE_SLEEP_US);
            }
        }
    }

    void DeletePreloader(HPreloader preloader)
    {
        while (UpdatePreloader(preloader, 0, 0, DELETE_UPDATE_BUDGET_US) == RESULT_PENDING)
            qeLogWarning("Waiting for preloader to complete.");

        // A root that failed before loading may still list the other given paths.
        RemoveChildren(preloader, 0);

        PreloadRequest* root = &preloader->m_Request[0];
        if (root->m_Resource)
        {
            if (preloader->m_PersistedResources.Full())
                preloader->m_PersistedResources.OffsetCapacity(1);
            preloader->m_PersistedResources.Push(root->m_Resource);
            root->m_Resource = 0;
        }
        for (uint32_t i = 0; i < preloader->m_PersistedResources.Size(); ++i)
            Release(preloader->m_Factory, preloader->m_PersistedResources[i]);
        preloader->m_PersistedResources.SetSize(0);

        QE_ASSERT(preloader->m_FreelistSize == (MAX_PRELOADER_REQUESTS - 1));
        DeleteLoadQueue(preloader->m_LoadQueue);
        DeleteBlockAllocator(preloader->m_BlockAllocator);
        delete preloader;
    }

    bool PreloadHint(PreloadHintInfo* info, const char* path)
    {
        if (!info || !info->m_Preloader || !path)
            return false;
        Preloader* preloader = info->m_Preloader;
        PendingHint hint;
        if (MakePathDescriptor(preloader, path, &hint.m_PathDescriptor) != RESULT_OK)
            return false;
        hint.m_Parent = info->m_Parent;

        qeSpinLock::ScopedLock lock(&preloader->m_SyncedDataSpinlock);
        if (preloader->m_SyncedHints.Full())
            preloader->m_SyncedHints.OffsetCapacity(PRELOADER_HINTS_STEP);
        preloader->m_SyncedHints.Push(hint);
        return true;
    }
}
