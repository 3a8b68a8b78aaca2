// Camera resources ("camerac"): the loaded camera description. A recreate
// swaps the description inside the same record, so components that hold the
// record see the new settings.
#include <qesdk/gamesys/camera.h>

#include <stdlib.h>

#include <camera_ydf.h>

#include <qesdk/ydf/ydf.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // Folds any decode failure into one format error. On success the caller owns the message and
    // has to free it.
    static qeResource::Result LoadDesc(const void* buffer, uint32_t size, qeGameSystemYDF::CameraDesc** out_desc)
    {
        return DecodeResourceDesc(buffer, size, out_desc) ? qeResource::RESULT_OK : qeResource::RESULT_FORMAT_ERROR;
    }

    // There is no preload step for this type, so the file is decoded here. The resource is left
    // untouched unless both the decode and the allocation succeed.
    qeResource::Result ResCameraCreate(const qeResource::CreateParams* params)
    {
        qeGameSystemYDF::CameraDesc* desc = 0;
        qeResource::Result result = LoadDesc(params->m_Buffer, params->m_BufferSize, &desc);
        if (result != qeResource::RESULT_OK)
            return result;
        CameraResource* resource = (CameraResource*)calloc(1, sizeof(CameraResource));
        if (!resource)
        {
            // No record exists to own the message, so it is freed here.
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        resource->m_Desc = desc;
        params->m_Resource->m_Resource = resource;
        // Both terms are fixed struct sizes that do not depend on the file, which is why a
        // recreate can leave the resource size alone.
        params->m_Resource->m_ResourceSize = (uint32_t)(sizeof(CameraResource) + sizeof(qeGameSystemYDF::CameraDesc));
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResCameraDestroy(const qeResource::DestroyParams* params)
    {
        CameraResource* resource = (CameraResource*)params->m_Resource->m_Resource;
        if (resource)
        {
            // The message goes first, as its pointer is kept in the record. free matches the
            // calloc in ResCameraCreate.
            qeYDF::FreeMessage(resource->m_Desc);
            free(resource);
        }
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResCameraRecreate(const qeResource::RecreateParams* params)
    {
        qeGameSystemYDF::CameraDesc* desc = 0;
        qeResource::Result result = LoadDesc(params->m_Buffer, params->m_BufferSize, &desc);
        if (result != qeResource::RESULT_OK)
            return result;   // the old description stays
        CameraResource* resource = (CameraResource*)params->m_Resource->m_Resource;
        // The old message is freed only after the new one has decoded. A pointer to the old
        // description is invalid from here on, so users should hold the record and read m_Desc
        // through it.
        qeYDF::FreeMessage(resource->m_Desc);
        resource->m_Desc = desc;
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterCameraType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The zeros mean that this type passes no context and no preload function.
        return qeResource::SetupType(context, type, 0, 0, ResCameraCreate, 0, ResCameraDestroy, ResCameraRecreate);
    }

    static qeResource::TypeDescriptor* CameraTypeDescriptor()
    {
        // The static storage keeps the descriptor alive after registration and at the same address
        // on each call. It is raw bytes, so the alignment has to be requested explicitly.
        alignas(16) static uint8_t descriptor[qeResource::TYPE_DESCRIPTOR_SIZE];
        return (qeResource::TypeDescriptor*)descriptor;
    }

    void RegisterCameraResourceType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        qeResource::RegisterTypeDescriptor(CameraTypeDescriptor(), qeResource::TYPE_DESCRIPTOR_SIZE, "camerac", RegisterCameraType, 0);
    }
}
