// The "collectionproxyc" resource: the decoded proxy description and the hash
// of the resource's own path. A reload replaces the description in place, so
// the proxies that point at the record see the new one.
#include <stdlib.h>

#include <collection_proxy_ydf.h>

#include <qesdk/gamesys/collection_proxy.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // On success the caller owns the decoded message. Any decode failure is reported as a format
    // error.
    static qeResource::Result LoadDesc(const void* buffer, uint32_t size, qeGameSystemYDF::CollectionProxyDesc** out_desc)
    {
        return DecodeResourceDesc(buffer, size, out_desc) ? qeResource::RESULT_OK : qeResource::RESULT_FORMAT_ERROR;
    }

    // Decodes directly from the file data, as this type has no preload step. The record is created
    // only after the decode, so the error path has nothing to free.
    qeResource::Result ResCollectionProxyCreate(const qeResource::CreateParams* params)
    {
        qeGameSystemYDF::CollectionProxyDesc* desc = 0;
        qeResource::Result result = LoadDesc(params->m_Buffer, params->m_BufferSize, &desc);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("The collection proxy %s could not be read.", params->m_Filename ? params->m_Filename : "");
            return result;
        }
        CollectionProxyResource* resource = new CollectionProxyResource();
        resource->m_Desc = desc;
        // Taken from the resource's own name, not from the description, so a recreate has no need
        // to set it again.
        resource->m_PathHash = params->m_Resource->m_NameHash;
        params->m_Resource->m_Resource = resource;
        // The file size stands in for the decoded message, so a file of 300 bytes counts as 300
        // plus the record.
        params->m_Resource->m_ResourceSize = (uint32_t)sizeof(*resource) + params->m_BufferSize;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResCollectionProxyDestroy(const qeResource::DestroyParams* params)
    {
        CollectionProxyResource* resource = (CollectionProxyResource*)params->m_Resource->m_Resource;
        // A resource without a record is accepted. The message is freed before the record that
        // holds its pointer, and delete matches the new in the create function.
        if (resource)
        {
            qeYDF::FreeMessage(resource->m_Desc);
            delete resource;
        }
        return qeResource::RESULT_OK;
    }

    // A failed decode returns before the live record is touched, so the proxies keep the old
    // description.
    qeResource::Result ResCollectionProxyRecreate(const qeResource::RecreateParams* params)
    {
        qeGameSystemYDF::CollectionProxyDesc* desc = 0;
        qeResource::Result result = LoadDesc(params->m_Buffer, params->m_BufferSize, &desc);
        if (result != qeResource::RESULT_OK)
            return result;
        CollectionProxyResource* resource = (CollectionProxyResource*)params->m_Resource->m_Resource;
        // From here on pointers into the old description are invalid; only the record's address
        // survives a reload.
        qeYDF::FreeMessage(resource->m_Desc);
        resource->m_Desc = desc;
        // The size includes the file's length, which can change with a reload, so it is set again.
        params->m_Resource->m_ResourceSize = (uint32_t)sizeof(*resource) + params->m_BufferSize;
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterProxyResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The zeros mean that this type passes no context and no preload function.
        return qeResource::SetupType(context, type, 0, 0, ResCollectionProxyCreate, 0, ResCollectionProxyDestroy, ResCollectionProxyRecreate);
    }

    static qeResource::TypeDescriptor* ProxyTypeDescriptor()
    {
        // One static block serves every call, so the descriptor stays in place for as long as it
        // is linked. A byte array has no alignment of its own to rely on, hence the explicit one.
        alignas(16) static uint8_t descriptor[qeResource::TYPE_DESCRIPTOR_SIZE];
        return (qeResource::TypeDescriptor*)descriptor;
    }

    void RegisterCollectionProxyResourceType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        // The flag is set before the call, so registration is attempted once per process.
        registered = true;
        qeResource::RegisterTypeDescriptor(ProxyTypeDescriptor(), qeResource::TYPE_DESCRIPTOR_SIZE, "collectionproxyc",
                                           RegisterProxyResourceType, 0);
    }
}
