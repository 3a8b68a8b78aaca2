#pragma once
// A sound system without an output device for the game system's tests:
// sound data and groups work, instances never advance.
#include <gtest/gtest.h>

#include <qesdk/gamesys/physics_sound.h>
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

    // "wavc", "oggc", "opusc" and "soundc" on a factory.
    inline ::testing::AssertionResult AddSoundResourceTypes(qeResource::HFactory factory)
    {
        using namespace qeGameSystem;
        for (const char* ext : {"wavc", "oggc", "opusc"})
            if (qeResource::AddType(factory, ext, 0, 0, ResSoundDataCreate, 0, ResSoundDataDestroy, ResSoundDataRecreate) !=
                qeResource::RESULT_OK)
                return ::testing::AssertionFailure() << ext;
        if (qeResource::AddType(factory, "soundc", 0, ResSoundPreload, ResSoundCreate, 0, ResSoundDestroy, ResSoundRecreate) !=
            qeResource::RESULT_OK)
            return ::testing::AssertionFailure() << "soundc";
        return ::testing::AssertionSuccess();
    }
}
