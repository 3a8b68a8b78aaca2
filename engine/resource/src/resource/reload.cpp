// Reloading resources from their files, replacing their contents from file
// images or decoded messages, the resource-reloaded callbacks and the
// "@resource" socket's "reload" message.
#include "resource/factory_private.h"

#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include <stdlib.h>
#include <string.h>

#include "resource/mount.h"
#include "resource_ydf.h"

namespace qeResource
{
    static const uint32_t RELOAD_CALLBACKS_STEP = 128;
    static const uint32_t WHOLE_FILE = 0xFFFFFFFF;
    static const char* const RESOURCE_SOCKET_NAME = "@resource";

    // A recreate callback may swap the object: the object -> path table must
    // then find the new object, or its release could not find the resource.
    static void UpdateObjectMapping(HFactory factory, uint64_t path_hash, ResourceDescriptor* descriptor, void* old_object)
    {
        QE_ASSERT(descriptor->m_Resource != 0);
        if (descriptor->m_Resource == old_object)
            return;
        if (factory->m_ResourceToHash->Get((uintptr_t)old_object))
            factory->m_ResourceToHash->Erase((uintptr_t)old_object);
        factory->m_ResourceToHash->Put((uintptr_t)descriptor->m_Resource, path_hash);
    }

    // Takes out the pairs unregistered while callbacks were walked.
    static void RemoveClearedCallbacks(HFactory factory)
    {
        qeArray<ReloadCallbackPair>& callbacks = *factory->m_ResourceReloadedCallbacks;
        for (uint32_t i = 0; i < callbacks.Size();)
        {
            if (callbacks[i].m_Callback)
                ++i;
            else
                callbacks.EraseSwap(i);
        }
        factory->m_CallbacksCleared = false;
    }

    static void CallReloadedCallbacks(HFactory factory, const char* path, uint64_t path_hash, ResourceDescriptor* descriptor)
    {
        if (!factory->m_ResourceReloadedCallbacks)
            return;
        // Callbacks may register and unregister callbacks. The walk takes the
        // pairs registered when it starts: what registers meanwhile (a
        // collection a callback loads) was made with the new content. Pairs
        // unregistered meanwhile are only cleared, so that none moves under
        // this walk or one it runs in; they go when the last walk ends.
        qeArray<ReloadCallbackPair>& callbacks = *factory->m_ResourceReloadedCallbacks;
        const uint32_t end = callbacks.Size();
        ++factory->m_CallbackWalks;
        // What the holders get to refresh is not the content of a recreate
        // under way (this replacement may be one a recreate made).
        PushLoading(factory, 0, 0, LOADING_OTHERS);
        for (uint32_t i = 0; i < end; ++i)
        {
            ReloadCallbackPair pair = callbacks[i];
            if (!pair.m_Callback)
                continue;
            ResourceReloadedParams params;
            params.m_UserData = pair.m_UserData;
            params.m_Filename = path;
            params.m_NameHash = path_hash;
            params.m_Resource = descriptor;
            params.m_Type = descriptor->m_ResourceType;
            pair.m_Callback(&params);
        }
        PopLoading(factory);
        if (--factory->m_CallbackWalks == 0 && factory->m_CallbacksCleared)
            RemoveClearedCallbacks(factory);
    }

    // ------------------------------------------------------------------ replacements on the stack

    // The reloaded callbacks of a replacement or reload run scripts (a
    // rebuilt object's final and init) that may replace the same resource
    // again. The descriptor has one m_PrevResource, which the callbacks
    // read, and they rebuild what uses the resource from the object the
    // outer replacement made: a replacement made meanwhile is queued and
    // applied once the outer one is over, a reload from the file refused.
    // (What a type's own recreate callback runs is the type's to order.)
    static const uint32_t MAX_QUEUED_REPLACEMENTS = 8;   // per outer replacement: scripts that replace in every final stop

    static const char* NameOf(HFactory factory, uint64_t path_hash)
    {
        return GetResourceName(factory, path_hash, &factory->m_NameText);
    }

    static bool IsBeingReplaced(HFactory factory, uint64_t path_hash)
    {
        const qeArray<uint64_t>& replacing = factory->m_Replacing;
        for (uint32_t i = 0; i < replacing.Size(); ++i)
        {
            if (replacing[i] == path_hash)
                return true;
        }
        return false;
    }

    // Marks the resource as being replaced for as long as the scope lasts.
    struct ReplacingScope
    {
        HFactory m_Factory;
        ReplacingScope(HFactory factory, uint64_t path_hash) : m_Factory(factory)
        {
            if (factory->m_Replacing.Full())
                factory->m_Replacing.OffsetCapacity(8);
            factory->m_Replacing.Push(path_hash);
        }
        ~ReplacingScope() { m_Factory->m_Replacing.Pop(); }
        ReplacingScope(const ReplacingScope&) = delete;
        ReplacingScope& operator=(const ReplacingScope&) = delete;
    };

    // Whether the resource can take new content now: RESULT_OK, or
    // RESULT_RESOURCE_NOT_FOUND, RESULT_NOT_SUPPORTED (no recreate callback)
    // or RESULT_PENDING (being replaced).
    static Result CheckReplaceable(HFactory factory, const ResourceDescriptor* descriptor, uint64_t path_hash)
    {
        if (!descriptor)
            return RESULT_RESOURCE_NOT_FOUND;
        if (!descriptor->m_ResourceType->m_RecreateFunction)
            return RESULT_NOT_SUPPORTED;
        return IsBeingReplaced(factory, path_hash) ? RESULT_PENDING : RESULT_OK;
    }

    static Result QueueReplacement(HFactory factory, uint64_t path_hash, const void* buffer, uint32_t size, void* message)
    {
        if (message)
        {
            // A decoded message belongs to the caller, who may free it on return.
            qeLogError("%s is being replaced: it can not be replaced from a message inside that replacement.", NameOf(factory, path_hash));
            return RESULT_NOT_SUPPORTED;
        }
        uint8_t* data = (uint8_t*)malloc(size);
        if (!data)
            return RESULT_OUT_OF_MEMORY;
        memcpy(data, buffer, size);
        // The caller's name for the resource goes when the call returns:
        // the entry keeps it for what its replacement logs.
        const char* given = GetGivenName(factory, path_hash);
        char* path = given ? strdup(given) : 0;
        if (given && !path)
        {
            free(data);
            return RESULT_OUT_OF_MEMORY;
        }
        qeArray<QueuedReplacement>& queue = factory->m_QueuedReplacements;
        if (queue.Full())
            queue.OffsetCapacity(4);
        QueuedReplacement entry = {path_hash, data, size, path};
        queue.Push(entry);
        qeLogDebug("%s is being replaced: the replacement made meanwhile waits for it to end.", NameOf(factory, path_hash));
        return RESULT_OK;
    }

    static Result ReplaceNow(HFactory factory, ResourceDescriptor* descriptor, uint64_t path_hash, const void* buffer, uint32_t size,
                             void* message);

    // ------------------------------------------------------------------ the replacement's own reference

    // A replacement or reload runs callbacks (a collection's final and init,
    // the reloaded callbacks' scripts) that may let the resource go: the
    // last release would destroy the object and erase the descriptor while
    // the replacement, the type's recreate and what is queued after them
    // still read them. The outermost replacement of the resource holds a
    // reference of its own until all of that is over; where it is the last
    // one left then, the resource is destroyed there.
    struct ReplacementHold
    {
        HFactory m_Factory;
        uint64_t m_PathHash;
        ReplacementHold(HFactory factory, uint64_t path_hash, ResourceDescriptor* descriptor) : m_Factory(factory), m_PathHash(path_hash)
        {
            ++descriptor->m_ReferenceCount;
            if (factory->m_Held.Full())
                factory->m_Held.OffsetCapacity(8);
            factory->m_Held.Push(path_hash);
        }
        ~ReplacementHold()
        {
            m_Factory->m_Held.Pop();
            DropReference(m_Factory, m_PathHash, m_Factory->m_Resources->Get(m_PathHash));
        }
        ReplacementHold(const ReplacementHold&) = delete;
        ReplacementHold& operator=(const ReplacementHold&) = delete;
    };

    bool IsHeldBeyondReplacement(HFactory factory, uint64_t path_hash)
    {
        const ResourceDescriptor* descriptor = factory->m_Resources->Get(path_hash);
        if (!descriptor)
            return false;
        uint32_t holds = 0;
        for (uint32_t i = 0; i < factory->m_Held.Size(); ++i)
            holds += factory->m_Held[i] == path_hash;
        return descriptor->m_ReferenceCount > holds;
    }

    // Applies, in order, what was queued for the resource while it was
    // replaced (also what those replacements queue in turn, up to a bound).
    static void ApplyQueuedReplacements(HFactory factory, uint64_t path_hash)
    {
        qeArray<QueuedReplacement>& queue = factory->m_QueuedReplacements;
        uint32_t applied = 0;
        for (;;)
        {
            uint32_t position = 0;
            while (position < queue.Size() && queue[position].m_PathHash != path_hash)
                ++position;
            if (position == queue.Size())
                break;
            QueuedReplacement entry = queue[position];
            queue.Erase(position);
            // Named as the call that made it named the resource, on every
            // engine (the release engine keeps no paths of its own).
            PushResourceName(factory, path_hash, entry.m_Path);

            ResourceDescriptor* descriptor = factory->m_Resources->Get(path_hash);
            if (++applied > MAX_QUEUED_REPLACEMENTS)
            {
                qeLogError("%s was replaced from inside its own replacement more than %u times in a row; the rest is dropped.",
                           NameOf(factory, path_hash), MAX_QUEUED_REPLACEMENTS);
            }
            else if (!IsHeldBeyondReplacement(factory, path_hash))
            {
                // Nothing holds it any more: it goes when the replacement ends.
                qeLogDebug("%s was let go during its replacement: the replacement made meanwhile is dropped.", NameOf(factory, path_hash));
            }
            else if (descriptor)
            {
                Result result = ReplaceNow(factory, descriptor, path_hash, entry.m_Data, entry.m_Size, 0);
                if (result != RESULT_OK)
                    qeLogError("The replacement of %s made during its own replacement failed: %s.", NameOf(factory, path_hash),
                               ResultToString(result));
            }
            PopResourceName(factory);
            free(entry.m_Path);
            free(entry.m_Data);
        }
        if (queue.Empty() && queue.Capacity() > 0)
            queue.SetCapacity(0);
    }

    // Destroys the object a recreate callback named for destruction.
    static Result DestroyPrevious(HFactory factory, ResourceDescriptor* descriptor)
    {
        if (!descriptor->m_PrevResource)
            return RESULT_OK;
        ResourceType* type = descriptor->m_ResourceType;
        ResourceDescriptor previous = *descriptor;
        previous.m_Resource = descriptor->m_PrevResource;
        previous.m_PrevResource = 0;
        descriptor->m_PrevResource = 0;
        DestroyParams params;
        params.m_Factory = factory;
        params.m_Context = type->m_Context;
        params.m_Resource = &previous;
        params.m_Type = type;
        return type->m_DestroyFunction(&params);
    }

    // Hands the resource's type new data (a file's bytes, or a replacement
    // buffer or message) to build the object again in place. What the
    // callback gets meanwhile must not name the resource itself, nor a
    // loaded resource that holds it: the new object would hold the resource
    // it is the content of (on the loading stack, as a fresh load's own path
    // is; through loaded resources, as the factory's GetWithExt finds).
    static Result Recreate(HFactory factory, ResourceDescriptor* descriptor, uint64_t path_hash, const char* filename,
                           const void* buffer, uint32_t buffer_size, uint32_t file_size, void* message)
    {
        ResourceType* type = descriptor->m_ResourceType;
        descriptor->m_PrevResource = 0;
        RecreateParams params;
        memset(&params, 0, sizeof(params));
        params.m_Factory = factory;
        params.m_Context = type->m_Context;
        params.m_NameHash = path_hash;
        params.m_Filename = filename;
        params.m_Buffer = buffer;
        params.m_BufferSize = buffer_size;
        params.m_FileSize = file_size;
        params.m_IsBufferPartial = buffer_size != file_size;
        params.m_Message = message;
        params.m_Resource = descriptor;
        params.m_Type = type;
        PushLoading(factory, filename, path_hash, LOADING_REPLACEMENT);
        Result result = type->m_RecreateFunction(&params);
        // The new content holds what its callbacks got; failed, the old
        // content's references stand. Game code run after the last get
        // that closed a cycle through what the gets hold is found here too
        // late to refuse (a type that runs such code asks
        // CheckReplacementContent before its content goes live).
        if (result == RESULT_OK)
        {
            if (CheckGottenContent(factory))
            {
                qeLogError("The new content of %s holds it through what game code replaced during its replacement: they stay loaded "
                           "until the factory is deleted.",
                           NameOf(factory, path_hash));
            }
            KeepContentReferences(factory, path_hash, filename);
        }
        PopLoading(factory);
        return result;
    }

    // Tells the holders of the resource (the callbacks) and destroys the
    // object it replaced, which nothing references any more then.
    static Result AnnounceReplacement(HFactory factory, ResourceDescriptor* descriptor, uint64_t path_hash, const char* path)
    {
        ReplacingScope replacing(factory, path_hash);
        CallReloadedCallbacks(factory, path, path_hash, descriptor);
        return DestroyPrevious(factory, descriptor);
    }

    static Result ReloadNow(HFactory factory, ResourceDescriptor* descriptor, uint64_t path_hash, const char* canonical_path,
                            const char* path)
    {
        ResourceType* type = descriptor->m_ResourceType;
        uint32_t read_limit = IsStreamingType(type) ? (uint32_t)type->m_PreloadSize : WHOLE_FILE;
        qeArray<uint8_t> own_buffer;
        bool shared = factory->m_BufferBusy == 0;
        qeArray<uint8_t>* buffer = shared ? &factory->m_Buffer : &own_buffer;
        if (shared)
            SetLoadBufferDefault(buffer);

        uint32_t file_size = 0;
        uint32_t bytes_read = 0;
        Result result = LoadResourceToBufferWithOffset(factory, canonical_path, path, 0, read_limit, &file_size, &bytes_read, buffer);
        if (result != RESULT_OK)
        {
            if (shared)
                SetLoadBufferDefault(buffer);
            return result;
        }

        void* old_object = descriptor->m_Resource;
        if (shared)
            ++factory->m_BufferBusy;
        result = Recreate(factory, descriptor, path_hash, path, buffer->Begin(), bytes_read, file_size, 0);
        if (shared)
        {
            --factory->m_BufferBusy;
            SetLoadBufferDefault(buffer);
        }
        if (result != RESULT_OK)
            return result;

        UpdateObjectMapping(factory, path_hash, descriptor, old_object);
        descriptor->m_Version = NextVersion(factory);
        descriptor->m_ResourceSizeOnDisk = bytes_read;
        return AnnounceReplacement(factory, descriptor, path_hash, path);
    }

    Result DoReloadResource(HFactory factory, const char* path, ResourceDescriptor** out_descriptor)
    {
        if (out_descriptor)
            *out_descriptor = 0;
        if (!path || !*path || !IsPathUsable(path))
            return RESULT_RESOURCE_NOT_FOUND;

        char canonical_path[RESOURCE_PATH_MAX];
        uint64_t path_hash = CanonicalPathHash(path, canonical_path);
        ResourceDescriptor* descriptor = factory->m_Resources->Get(path_hash);
        if (out_descriptor)
            *out_descriptor = descriptor;
        Result result = CheckReplaceable(factory, descriptor, path_hash);
        if (result != RESULT_OK)
            return result;
        {
            ReplacementHold hold(factory, path_hash, descriptor);
            result = ReloadNow(factory, descriptor, path_hash, canonical_path, path);
            ApplyQueuedReplacements(factory, path_hash);
        }
        // Let go during the reload, it is gone now.
        if (out_descriptor)
            *out_descriptor = factory->m_Resources->Get(path_hash);
        return result;
    }

    static void LogReloadOutcome(const char* path, Result result, const ResourceDescriptor* descriptor)
    {
        switch (result)
        {
            case RESULT_OK:
                qeLogInfo("%s was successfully reloaded.", path);
                break;
            case RESULT_NOT_SUPPORTED:
                qeLogWarning("Reloading of resource type %s not supported.",
                             descriptor && descriptor->m_ResourceType->m_Extension ? descriptor->m_ResourceType->m_Extension : "");
                break;
            case RESULT_FORMAT_ERROR:
            case RESULT_CONSTANT_ERROR:
                qeLogError("%s has invalid format and could not be reloaded.", path);
                break;
            case RESULT_OUT_OF_MEMORY:
                qeLogError("Not enough memory to reload %s.", path);
                break;
            case RESULT_RESOURCE_NOT_FOUND:
                qeLogError("%s could not be reloaded since it was never loaded before.", path);
                break;
            case RESULT_PENDING:
                qeLogError("%s is being replaced: it can not be reloaded from inside that replacement.", path);
                break;
            case RESULT_NOT_LOADED:
                qeLogError("%s was let go while it was reloaded: it is unloaded.", path);
                break;
            default:
                qeLogWarning("%s could not be reloaded, unknown error: %d.", path, (int)result);
                break;
        }
    }

    static Result ReloadAndLog(HFactory factory, const char* path, ResourceDescriptor** out_descriptor)
    {
        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        ResourceDescriptor* descriptor = 0;
        Result result = DoReloadResource(factory, path, &descriptor);
        LogReloadOutcome(path ? path : "", result, descriptor);
        if (out_descriptor)
            *out_descriptor = descriptor;
        return result;
    }

    Result ReloadResource(HFactory factory, const char* path, ResourceDescriptor** out_descriptor)
    {
        return ReloadAndLog(factory, path, out_descriptor);
    }

    // ------------------------------------------------------------------ replacement

    static Result ReplaceNow(HFactory factory, ResourceDescriptor* descriptor, uint64_t path_hash, const void* buffer, uint32_t size,
                             void* message)
    {
        void* old_object = descriptor->m_Resource;
        Result result = Recreate(factory, descriptor, path_hash, 0, buffer, size, size, message);
        if (result != RESULT_OK)
            return result;

        UpdateObjectMapping(factory, path_hash, descriptor, old_object);
        return AnnounceReplacement(factory, descriptor, path_hash, 0);
    }

    static Result Replace(HFactory factory, uint64_t path_hash, const void* buffer, uint32_t size, void* message)
    {
        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        ResourceDescriptor* descriptor = factory->m_Resources->Get(path_hash);
        Result result = CheckReplaceable(factory, descriptor, path_hash);
        if (result == RESULT_PENDING)
            return QueueReplacement(factory, path_hash, buffer, size, message);
        if (result != RESULT_OK)
            return result;
        ReplacementHold hold(factory, path_hash, descriptor);
        result = ReplaceNow(factory, descriptor, path_hash, buffer, size, message);
        ApplyQueuedReplacements(factory, path_hash);
        return result;
    }

    Result SetResource(HFactory factory, uint64_t path_hash, const void* buffer, uint32_t size)
    {
        if (!buffer || size == 0)
        {
            HashText text;
            qeLogError("Cannot replace resource %s without data", GetResourceName(factory, path_hash, &text));
            return RESULT_INVAL;
        }
        return Replace(factory, path_hash, buffer, size, 0);
    }

    Result SetResourceFromMessage(HFactory factory, uint64_t path_hash, void* message)
    {
        if (!message)
        {
            HashText text;
            qeLogError("Cannot replace resource %s without a message", GetResourceName(factory, path_hash, &text));
            return RESULT_INVAL;
        }
        return Replace(factory, path_hash, 0, 0, message);
    }

    // ------------------------------------------------------------------ callbacks

    void RegisterResourceReloadedCallback(HFactory factory, FResourceReloadedCallback callback, void* user_data)
    {
        qeArray<ReloadCallbackPair>* callbacks = factory->m_ResourceReloadedCallbacks;
        if (!callbacks)
            return;
        if (callbacks->Full())
            callbacks->OffsetCapacity(RELOAD_CALLBACKS_STEP);
        ReloadCallbackPair pair = {callback, user_data};
        callbacks->Push(pair);
    }

    void UnregisterResourceReloadedCallback(HFactory factory, FResourceReloadedCallback callback, void* user_data)
    {
        qeArray<ReloadCallbackPair>* callbacks = factory->m_ResourceReloadedCallbacks;
        if (!callbacks)
            return;
        uint32_t i = 0;
        while (i < callbacks->Size())
        {
            ReloadCallbackPair& pair = (*callbacks)[i];
            if (pair.m_Callback != callback || pair.m_UserData != user_data || !callback)
            {
                ++i;
            }
            else if (factory->m_CallbackWalks > 0)
            {
                // A walk is on the stack: moving the last pair into this
                // place would make it skip that one.
                pair.m_Callback = 0;
                pair.m_UserData = 0;
                factory->m_CallbacksCleared = true;
                ++i;
            }
            else
            {
                callbacks->EraseSwap(i);
            }
        }
    }

    // ------------------------------------------------------------------ the "@resource" socket

    // A posted message is flattened: the record's pointers hold offsets from
    // the payload start. Every offset is checked against the payload before
    // it is followed; a malformed list ends the message.
    static void HandleReloadMessage(HFactory factory, const qeMessage::Message* message)
    {
        const uint8_t* data = message->m_Data;
        uint64_t data_size = message->m_DataSize;
        if (data_size < sizeof(qeResourceYDF::Reload))
        {
            qeLogError("Malformed '%s' message sent to socket '%s'.", "reload", RESOURCE_SOCKET_NAME);
            return;
        }
        qeResourceYDF::Reload reload;
        memcpy(&reload, data, sizeof(reload));
        uint64_t count = reload.m_Resources.m_Count;
        uint64_t elements = (uint64_t)(uintptr_t)reload.m_Resources.m_Elements;
        if (count > 0 && (elements > data_size || count > (data_size - elements) / sizeof(const char*)))
        {
            qeLogError("Malformed '%s' message sent to socket '%s'.", "reload", RESOURCE_SOCKET_NAME);
            return;
        }
        for (uint64_t i = 0; i < count; ++i)
        {
            uintptr_t offset = 0;
            memcpy(&offset, data + elements + i * sizeof(const char*), sizeof(offset));
            if (offset >= data_size || !memchr(data + offset, 0, data_size - offset))
            {
                qeLogError("Malformed '%s' message sent to socket '%s'.", "reload", RESOURCE_SOCKET_NAME);
                return;
            }
            ReloadAndLog(factory, (const char*)(data + offset), 0);
        }
    }

    static void OnResourceMessage(qeMessage::Message* message, void* user_ptr)
    {
        HFactory factory = (HFactory)user_ptr;
        if (!message->m_Descriptor)
        {
            qeLogError("Only system messages can be sent to the '%s' socket.\n", RESOURCE_SOCKET_NAME);
            return;
        }
        if (message->m_Descriptor->m_NameHash != qeResourceYDF::Reload::m_YDFDescriptor->m_NameHash)
        {
            qeLogError("Unknown message '%s' sent to socket '%s'.\n", message->m_Descriptor->m_Name, RESOURCE_SOCKET_NAME);
            return;
        }
        HandleReloadMessage(factory, message);
    }

    void DispatchResourceMessages(HFactory factory)
    {
        qeMessage::Dispatch(factory->m_Socket, OnResourceMessage, factory);
    }
}
