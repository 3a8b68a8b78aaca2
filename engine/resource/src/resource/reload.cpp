// Reloading resources from their files, replacing their contents from file
// images or decoded messages, the resource-reloaded callbacks and the
// "@resource" socket's "reload" message.
#include "resource/factory_private.h"

#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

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

    static void CallReloadedCallbacks(HFactory factory, const char* path, uint64_t path_hash, ResourceDescriptor* descriptor)
    {
        if (!factory->m_ResourceReloadedCallbacks)
            return;
        // Callbacks may register or unregister callbacks: index, and re-read the size.
        qeArray<ReloadCallbackPair>& callbacks = *factory->m_ResourceReloadedCallbacks;
        for (uint32_t i = 0; i < callbacks.Size(); ++i)
        {
            ResourceReloadedParams params;
            params.m_UserData = callbacks[i].m_UserData;
            params.m_Filename = path;
            params.m_NameHash = path_hash;
            params.m_Resource = descriptor;
            params.m_Type = descriptor->m_ResourceType;
            callbacks[i].m_Callback(&params);
        }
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
    // buffer or message) to build the object again in place.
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
        return type->m_RecreateFunction(&params);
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
        if (!descriptor)
            return RESULT_RESOURCE_NOT_FOUND;
        ResourceType* type = descriptor->m_ResourceType;
        if (!type->m_RecreateFunction)
            return RESULT_NOT_SUPPORTED;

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
        CallReloadedCallbacks(factory, path, path_hash, descriptor);
        return DestroyPrevious(factory, descriptor);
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

    static Result Replace(HFactory factory, uint64_t path_hash, const void* buffer, uint32_t size, void* message)
    {
        QE_MUTEX_SCOPED_LOCK(factory->m_LoadMutex);
        ResourceDescriptor* descriptor = factory->m_Resources->Get(path_hash);
        if (!descriptor)
            return RESULT_RESOURCE_NOT_FOUND;
        ResourceType* type = descriptor->m_ResourceType;
        if (!type->m_RecreateFunction)
            return RESULT_NOT_SUPPORTED;

        void* old_object = descriptor->m_Resource;
        Result result = Recreate(factory, descriptor, path_hash, 0, buffer, size, size, message);
        if (result != RESULT_OK)
            return result;

        UpdateObjectMapping(factory, path_hash, descriptor, old_object);
        CallReloadedCallbacks(factory, 0, path_hash, descriptor);
        // As a reload does: the replaced object is not referenced anywhere any more.
        return DestroyPrevious(factory, descriptor);
    }

    Result SetResource(HFactory factory, uint64_t path_hash, const void* buffer, uint32_t size)
    {
        if (!buffer || size == 0)
        {
            qeLogError("Cannot replace resource %s without data", qeHashReverseSafe64(path_hash));
            return RESULT_INVAL;
        }
        return Replace(factory, path_hash, buffer, size, 0);
    }

    Result SetResourceFromMessage(HFactory factory, uint64_t path_hash, void* message)
    {
        if (!message)
        {
            qeLogError("Cannot replace resource %s without a message", qeHashReverseSafe64(path_hash));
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
            if (pair.m_Callback == callback && pair.m_UserData == user_data)
                callbacks->EraseSwap(i);
            else
                ++i;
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
