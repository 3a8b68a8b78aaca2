// Stand-ins of the sound component's resource callbacks and module hooks
// (see sound_res_standin.h).
#include <qesdk/sound/sound_res_standin.h>

#include <stdlib.h>
#include <string.h>

#include <sound_ydf.h>

#include <qesdk/sound/sound.h>
#include <qesdk/sound/sound_data.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>

namespace qeGameSystem
{
    // Returns null when there is no buffer or the message fails to load. Otherwise the caller owns
    // the message and must pass it to FreeMessage, directly or through Build.
    static qeSoundYDF::SoundDesc* Decode(const void* buffer, uint32_t size)
    {
        qeSoundYDF::SoundDesc* desc = 0;
        if (!buffer || qeYDF::LoadMessage(buffer, size, &desc) != qeYDF::RESULT_OK)
            return 0;
        return desc;
    }

    // The settings of `desc` and a reference on its sound data; frees desc.
    static qeResource::Result Build(qeResource::HFactory factory, qeSoundYDF::SoundDesc* desc, SoundResource* out)
    {
        // Clearing first leaves a null sound data pointer when the lookup below fails.
        memset(out, 0, sizeof(*out));
        void* data = 0;
        qeResource::Result result = qeResource::Get(factory, desc->m_Sound ? desc->m_Sound : "", &data);
        if (result == qeResource::RESULT_OK)
        {
            out->m_SoundData = (qeSound::SoundDataResource*)data;
            // A description without a group plays in "master". Only the hash is stored, so nothing
            // in the result points into desc.
            out->m_GroupHash = qeHashString64(desc->m_Group ? desc->m_Group : "master");
            out->m_Gain = desc->m_Gain;
            out->m_Pan = desc->m_Pan;
            out->m_Speed = desc->m_Speed;
            out->m_Looping = desc->m_Looping ? 1 : 0;
        }
        // Runs on success and on failure alike, and only after the strings have been used. A
        // caller must not touch desc after Build.
        qeYDF::FreeMessage(desc);
        return result;
    }

    qeResource::Result ResSoundCreate(const qeResource::CreateParams* params)
    {
        // A description decoded at preload is taken over here, and Build frees it. The raw buffer
        // is decoded only when there is none.
        qeSoundYDF::SoundDesc* desc = (qeSoundYDF::SoundDesc*)params->m_PreloadData;
        if (!desc)
            desc = Decode(params->m_Buffer, params->m_BufferSize);
        if (!desc)
            return qeResource::RESULT_FORMAT_ERROR;
        SoundResource built;
        qeResource::Result result = Build(params->m_Factory, desc, &built);
        if (result != qeResource::RESULT_OK)
            return result;
        SoundResource* resource = (SoundResource*)malloc(sizeof(SoundResource));
        if (!resource)
        {
            // Build already took a reference on the sound data; without this release nothing would
            // own it.
            qeResource::Release(params->m_Factory, built.m_SoundData);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        *resource = built;
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = sizeof(SoundResource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResSoundDestroy(const qeResource::DestroyParams* params)
    {
        SoundResource* resource = (SoundResource*)params->m_Resource->m_Resource;
        if (resource && resource->m_SoundData)
            qeResource::Release(params->m_Factory, resource->m_SoundData);
        free(resource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResSoundRecreate(const qeResource::RecreateParams* params)
    {
        SoundResource* resource = (SoundResource*)params->m_Resource->m_Resource;
        qeSoundYDF::SoundDesc* desc = Decode(params->m_Buffer, params->m_BufferSize);
        // Build has not run yet, so a decoded message has to be freed here.
        if (!resource || !desc)
        {
            if (desc)
                qeYDF::FreeMessage(desc);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        // Built aside first, so a failed lookup leaves the existing resource as it was.
        SoundResource built;
        qeResource::Result result = Build(params->m_Factory, desc, &built);
        if (result != qeResource::RESULT_OK)
            return result;
        // The old reference goes only after the new one is held. The record is then overwritten in
        // place, so pointers to it stay valid.
        if (resource->m_SoundData)
            qeResource::Release(params->m_Factory, resource->m_SoundData);
        *resource = built;
        return qeResource::RESULT_OK;
    }

    void ScriptSoundRegister(const ScriptModuleContext&)
    {
    }

    void ScriptSoundOnWindowFocus(bool focused)
    {
        qeSound::OnWindowFocus(focused);
    }
}
