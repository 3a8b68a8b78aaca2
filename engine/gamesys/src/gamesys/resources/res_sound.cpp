// The preload of "soundc": the description is decoded and the sound data it
// names is hinted so that it loads alongside.
#include <qesdk/gamesys/physics_sound.h>

#include <sound_ydf.h>

#include <qesdk/resource/preloader.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    qeResource::Result ResSoundPreload(const qeResource::PreloadParams* params)
    {
        qeSoundYDF::SoundDesc* desc = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &desc))
            return qeResource::RESULT_FORMAT_ERROR;
        if (params->m_HintInfo)
            qeResource::PreloadHint(params->m_HintInfo, desc->m_Sound ? desc->m_Sound : "");
        *params->m_PreloadData = desc;
        return qeResource::RESULT_OK;
    }
}
