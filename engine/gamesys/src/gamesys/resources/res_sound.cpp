// "soundc": the preload decodes the description and hints the sound data it
// names so that it loads alongside; create takes the message over.
#include <qesdk/gamesys/physics_sound.h>

#include <stdlib.h>

#include <sound_ydf.h>

#include <qesdk/gamesys/sound_resources.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // On success the decoded message is left in m_PreloadData rather than freed; on a decode
    // failure nothing is stored there.
    qeResource::Result ResSoundPreload(const qeResource::PreloadParams* params)
    {
        qeSoundYDF::SoundDesc* desc = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &desc))
            return qeResource::RESULT_FORMAT_ERROR;
        // The hint is optional: without hint info the sound data is still fetched by
        // ResSoundCreate.
        if (params->m_HintInfo)
            qeResource::PreloadHint(params->m_HintInfo, desc->m_Sound ? desc->m_Sound : "");
        *params->m_PreloadData = desc;
        return qeResource::RESULT_OK;
    }
}

namespace qeGameSystem
{
    // Instances count loops in a signed byte where -1 (255) repeats without
    // end: 128 to 254 would turn negative and never stop.
    static uint8_t LoopCount(int32_t loopcount, const char* filename)
    {
        // Keeping the low byte turns -1 into 255, which passes the check as the endless value,
        // while 200 stays 200 and is cut to 127.
        uint8_t count = (uint8_t)(loopcount & 0xFF);
        if (count >= 128 && count != 255)
        {
            qeLogWarning("loopcount %d of '%s' is more than 127 loops, playing 127", (int)loopcount, filename ? filename : "");
            count = 127;
        }
        return count;
    }

    qeResource::Result ResSoundCreate(const qeResource::CreateParams* params)
    {
        qeSoundYDF::SoundDesc* desc = (qeSoundYDF::SoundDesc*)params->m_PreloadData;
        // Decodes here when no preload left a message. From this point the message belongs to this
        // function, so each later return frees it.
        if (!desc && !DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &desc))
            return qeResource::RESULT_FORMAT_ERROR;
        void* sound_data = 0;
        // The reference taken here is kept in the resource until ResSoundDestroy releases it. On
        // failure only the message has to be given back.
        qeResource::Result result = GetResourceOfType(params->m_Factory, desc->m_Sound, {"wavc", "oggc", "opusc"}, &sound_data);
        if (result != qeResource::RESULT_OK)
        {
            qeYDF::FreeMessage(desc);
            return result;
        }
        // This may point into the message, so the message has to outlive the hash, AddGroup and
        // the error log below.
        const char* group = desc->m_Group ? desc->m_Group : "master";
        SoundResource* resource = (SoundResource*)malloc(sizeof(SoundResource));
        resource->m_GroupHash = qeHashString64(group);
        resource->m_SoundData = (SoundDataResource*)sound_data;
        resource->m_Gain = desc->m_Gain;
        resource->m_Pan = desc->m_Pan;
        resource->m_Speed = desc->m_Speed;
        resource->m_LoopCount = LoopCount(desc->m_Loopcount, params->m_Filename);
        resource->m_Flags = (uint8_t)(desc->m_Looping & 1);
        // A group that cannot be added is only logged: the sound still loads and keeps the group's
        // hash.
        qeSound::Result group_result = qeSound::AddGroup(group);
        if (group_result != qeSound::RESULT_OK)
            qeLogError("Failed to create group '%s' (%d)", group, (int)group_result);
        qeYDF::FreeMessage(desc);
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = sizeof(SoundResource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResSoundDestroy(const qeResource::DestroyParams* params)
    {
        SoundResource* resource = (SoundResource*)params->m_Resource->m_Resource;
        // Gives back the reference from ResSoundCreate. It comes before the free because the
        // pointer is read from the record.
        qeResource::Release(params->m_Factory, resource->m_SoundData);
        free(resource);
        return qeResource::RESULT_OK;
    }

    // A changed "soundc" takes effect when it is loaded again.
    qeResource::Result ResSoundRecreate(const qeResource::RecreateParams*)
    {
        return qeResource::RESULT_OK;
    }
}
