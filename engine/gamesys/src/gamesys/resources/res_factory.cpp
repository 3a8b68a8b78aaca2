// Factory resources ("factoryc"): which prototype a factory spawns and
// whether it is got with the factory or on demand. A recreate overwrites the
// record in place, so components keep their pointer to it.
#include <qesdk/gamesys/factory.h>

#include <stdlib.h>
#include <string.h>

#include <factory_ydf.h>

#include <qesdk/resource/preloader.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // Turns a factory description into a FactoryResource holding a copied prototype path, two
    // flags and, unless loading is dynamic, the prototype itself. Preload decodes and checks the
    // message and passes it through m_PreloadData to create, which builds the record from it and
    // then frees the message; with no preload result, create decodes the buffer itself. Recreate
    // builds a second record on the stack and moves it over the live one once the build has
    // succeeded, so a failure leaves the live record as it was. Path and prototype are released
    // together, by recreate and by destroy.
    static qeResource::Result LoadDesc(const void* buffer, uint32_t size, qeGameSystemYDF::FactoryDesc** out_desc)
    {
        if (!DecodeResourceDesc(buffer, size, out_desc))
            return qeResource::RESULT_FORMAT_ERROR;
        if (!(*out_desc)->m_Prototype)
        {
            // The message is freed and the pointer cleared here, so a caller that gets an error
            // owns nothing and can return at once.
            qeYDF::FreeMessage(*out_desc);
            *out_desc = 0;
            return qeResource::RESULT_FORMAT_ERROR;
        }
        return qeResource::RESULT_OK;
    }

    // Fills `resource` from the description; the prototype is got unless it
    // loads dynamically. On failure nothing is held.
    static qeResource::Result BuildResource(qeResource::HFactory factory, const qeGameSystemYDF::FactoryDesc* desc, FactoryResource* resource)
    {
        memset(resource, 0, sizeof(*resource));
        // The path is copied because the callers free the description right after the build, while
        // the record lives on.
        resource->m_PrototypePath = strdup(desc->m_Prototype);
        if (!resource->m_PrototypePath)
            return qeResource::RESULT_OUT_OF_MEMORY;
        resource->m_Flags = (desc->m_LoadDynamically ? FACTORY_RESOURCE_LOAD_DYNAMICALLY : 0) |
                            (desc->m_DynamicPrototype ? FACTORY_RESOURCE_DYNAMIC_PROTOTYPE : 0);
        if (!desc->m_LoadDynamically)
        {
            void* prototype = 0;
            qeResource::Result result = qeResource::GetWithExt(factory, resource->m_PrototypePath, "goc", &prototype);
            if (result != qeResource::RESULT_OK)
            {
                // Undoes the strdup, so the caller has no path to free: create frees just the
                // record, and recreate drops its stack copy.
                free(resource->m_PrototypePath);
                resource->m_PrototypePath = 0;
                return result;
            }
            resource->m_Prototype = (qeGameObject::Prototype*)prototype;
        }
        return qeResource::RESULT_OK;
    }

    static void ReleaseParts(qeResource::HFactory factory, FactoryResource* resource)
    {
        if (resource->m_Prototype)
            qeResource::Release(factory, resource->m_Prototype);
        resource->m_Prototype = 0;
        free(resource->m_PrototypePath);
        resource->m_PrototypePath = 0;
    }

    void DestroyFactoryResource(qeResource::HFactory factory, FactoryResource* resource)
    {
        if (!resource)
            return;
        ReleaseParts(factory, resource);
        free(resource);
    }

    qeResource::Result ResFactoryPreload(const qeResource::PreloadParams* params)
    {
        qeGameSystemYDF::FactoryDesc* desc = 0;
        qeResource::Result result = LoadDesc(params->m_Buffer, params->m_BufferSize, &desc);
        if (result != qeResource::RESULT_OK)
            return result;
        // A dynamically loaded prototype is not hinted, since create will not get it either.
        if (!desc->m_LoadDynamically && params->m_HintInfo)
            qeResource::PreloadHint(params->m_HintInfo, desc->m_Prototype);
        *params->m_PreloadData = desc;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResFactoryCreate(const qeResource::CreateParams* params)
    {
        qeGameSystemYDF::FactoryDesc* desc = (qeGameSystemYDF::FactoryDesc*)params->m_PreloadData;
        if (!desc)
        {
            qeResource::Result result = LoadDesc(params->m_Buffer, params->m_BufferSize, &desc);
            if (result != qeResource::RESULT_OK)
                return result;
        }
        FactoryResource* resource = (FactoryResource*)calloc(1, sizeof(FactoryResource));
        // A failed allocation takes the same way out as a failed build, so the description is
        // freed in either case; free accepts the null record.
        qeResource::Result result = resource ? BuildResource(params->m_Factory, desc, resource) : qeResource::RESULT_OUT_OF_MEMORY;
        qeYDF::FreeMessage(desc);
        if (result != qeResource::RESULT_OK)
        {
            free(resource);
            return result;
        }
        params->m_Resource->m_Resource = resource;
        // Counts the record and the path with its terminator, not the prototype.
        params->m_Resource->m_ResourceSize = (uint32_t)(sizeof(FactoryResource) + strlen(resource->m_PrototypePath) + 1);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResFactoryDestroy(const qeResource::DestroyParams* params)
    {
        DestroyFactoryResource(params->m_Factory, (FactoryResource*)params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResFactoryRecreate(const qeResource::RecreateParams* params)
    {
        qeGameSystemYDF::FactoryDesc* desc = 0;
        if (LoadDesc(params->m_Buffer, params->m_BufferSize, &desc) != qeResource::RESULT_OK)
            return qeResource::RESULT_YDF_ERROR;
        FactoryResource fresh;
        // The new prototype is got before the old one is released, so a prototype named by both
        // descriptions keeps a holder throughout.
        qeResource::Result result = BuildResource(params->m_Factory, desc, &fresh);
        qeYDF::FreeMessage(desc);
        if (result != qeResource::RESULT_OK)
            return result;
        FactoryResource* resource = (FactoryResource*)params->m_Resource->m_Resource;
        // Runs after the build has succeeded. The assignment below then hands the fresh path and
        // prototype to the live record, so the stack copy must not be released as well.
        ReleaseParts(params->m_Factory, resource);
        *resource = fresh;
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterFactoryType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        return qeResource::SetupType(context, type, 0, ResFactoryPreload, ResFactoryCreate, 0, ResFactoryDestroy, ResFactoryRecreate);
    }

    static qeResource::TypeDescriptor* FactoryTypeDescriptor()
    {
        // Static storage, because the registered descriptor is linked into a list and must outlive
        // this call.
        alignas(16) static uint8_t descriptor[qeResource::TYPE_DESCRIPTOR_SIZE];
        return (qeResource::TypeDescriptor*)descriptor;
    }

    void RegisterFactoryResourceType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        qeResource::RegisterTypeDescriptor(FactoryTypeDescriptor(), qeResource::TYPE_DESCRIPTOR_SIZE, "factoryc", RegisterFactoryType, 0);
    }
}
