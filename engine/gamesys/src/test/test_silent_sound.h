#pragma once
// Sound systems for the game system's tests: a silent one without an output
// device (sound data and groups work, instances never advance) and one that
// mixes onto a recording device.
#include <gtest/gtest.h>

#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/gamesys/sound_resources.h>
#include <qesdk/sound/sound.h>
#include <qesdk/sound/sound_codec.h>

#include "test_sound.h"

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

    // A sound system without a thread that mixes one buffer per update
    // onto the sound tests' recording device, with the WAV and Vorbis
    // decoders; StopSilentSoundSystem stops it too.
    inline ::testing::AssertionResult StartRecordedSoundSystem()
    {
        qeSoundTest::RegisterRecordingDevice();
        qeSoundCodec::RegisterWavDecoder();
        qeSoundCodec::RegisterStbVorbisDecoder();
        qeSoundTest::Device() = qeSoundTest::DeviceRecord();
        qeSoundTest::Device().m_FreeSlots = 1;
        qeSound::InitializeParams params;
        qeSound::InitSoundParams(&params);
        params.m_OutputDevice = "test_device";
        params.m_UseThread = 0;
        qeSound::Result result = qeSound::InitializeSoundSystem(0, &params);
        if (result != qeSound::RESULT_OK)
            return ::testing::AssertionFailure() << "sound system start-up: " << result;
        qeGameSystem::NewSoundDataContext();
        return ::testing::AssertionSuccess();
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
