#pragma once
// A sound system without an output device for the game system's tests:
// sound data and groups work, instances never advance.
#include <qesdk/gamesys/sound_resources.h>
#include <qesdk/sound/sound.h>

namespace qeGameSystemTest
{
    inline void StartSilentSoundSystem()
    {
        qeSound::InitializeParams params;
        qeSound::InitSoundParams(&params);
        params.m_OutputDevice = "none";
        params.m_UseThread = 0;
        qeSound::InitializeSoundSystem(0, &params);
        qeGameSystem::NewSoundDataContext();
    }

    inline void StopSilentSoundSystem()
    {
        qeGameSystem::DeleteSoundDataContext();
        qeSound::FinalizeSoundSystem();
    }
}
