#pragma once
// A stand-in "texturec" resource type for fuzz targets whose resources name
// a texture: its files are two bytes, the original width and height, and
// need no graphics context.
#include <stdint.h>
#include <stdlib.h>

#include <qesdk/gamesys/texture.h>
#include <qesdk/resource/resource.h>

namespace qeFuzz
{
    inline qeResource::Result StandInTextureCreate(const qeResource::CreateParams* params)
    {
        if (params->m_BufferSize != 2)
            return qeResource::RESULT_FORMAT_ERROR;
        qeGameSystem::TextureResource* texture = (qeGameSystem::TextureResource*)calloc(1, sizeof(qeGameSystem::TextureResource));
        if (!texture)
            return qeResource::RESULT_OUT_OF_MEMORY;
        texture->m_OriginalWidth = ((const uint8_t*)params->m_Buffer)[0];
        texture->m_OriginalHeight = ((const uint8_t*)params->m_Buffer)[1];
        params->m_Resource->m_Resource = texture;
        return qeResource::RESULT_OK;
    }

    // Frees what a stand-in type made with calloc.
    inline qeResource::Result FreeStandIn(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // Adds the stand-in type to a factory.
    inline qeResource::Result AddStandInTextureType(qeResource::HFactory factory)
    {
        return qeResource::AddType(factory, "texturec", 0, 0, StandInTextureCreate, 0, FreeStandIn, 0);
    }
}
