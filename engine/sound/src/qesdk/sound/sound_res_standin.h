#pragma once
// Stand-ins for what the game system needs of the sound component before it
// is built: the create, destroy and recreate callbacks of "soundc" (whose
// preload is the game system's), the "sound" Lua module's bring-up and the
// window-focus hook.
#include <stdint.h>

#include <qesdk/resource/resource.h>

namespace qeSound
{
    struct SoundDataResource;
}

namespace qeGameSystem
{
    struct ScriptModuleContext;

    // The "soundc" resource: the sound data it plays and its settings.
    struct SoundResource
    {
        qeSound::SoundDataResource* m_SoundData;   // one reference
        uint64_t                    m_GroupHash;
        float                       m_Gain;
        float                       m_Pan;
        float                       m_Speed;
        uint8_t                     m_Looping;
    };

    // Create takes the sound_desc message of the preload data (decoding the
    // bytes itself without one) and frees it whether it succeeds or fails;
    // a sound data path the factory cannot load fails with its result.
    qeResource::Result ResSoundCreate(const qeResource::CreateParams* params);
    qeResource::Result ResSoundDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResSoundRecreate(const qeResource::RecreateParams* params);   // a failure keeps the old

    void ScriptSoundRegister(const ScriptModuleContext& context);   // nothing is registered yet
    void ScriptSoundOnWindowFocus(bool focused);                     // the sound system's window-focus flag
}
