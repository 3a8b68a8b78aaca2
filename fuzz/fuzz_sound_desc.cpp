// "soundc" files over arbitrary bytes, through the resource factory as a
// game's files reach them: preload, create, a reload with the bytes reversed
// and one with the bytes again, then release. "/beep.wavc" is the one sound
// data file there is; the sound system has no device.
#include <stdint.h>
#include <stdlib.h>

#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/gamesys/sound_resources.h>
#include <qesdk/resource/resource.h>
#include <qesdk/sound/sound.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

namespace
{
    qeResource::HFactory g_Factory = 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    qeSound::InitializeParams sound_params;
    qeSound::InitSoundParams(&sound_params);
    sound_params.m_OutputDevice = "none";
    sound_params.m_UseThread = 0;
    qeSound::InitializeSoundSystem(0, &sound_params);
    g_Factory = qeFuzz::NewMemoryFactory();
    if (qeResource::AddType(g_Factory, "wavc", 0, 0, qeGameSystem::ResSoundDataCreate, 0, qeGameSystem::ResSoundDataDestroy,
                            qeGameSystem::ResSoundDataRecreate) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "soundc", 0, qeGameSystem::ResSoundPreload, qeGameSystem::ResSoundCreate, 0,
                            qeGameSystem::ResSoundDestroy, qeGameSystem::ResSoundRecreate) != qeResource::RESULT_OK ||
        qeResource::AddFile(g_Factory, "/beep.wavc", 12, "RIFF1234WAVE") != qeResource::RESULT_OK)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qeFuzz::CreateReloadRelease(g_Factory, "/fuzz.soundc", data, size);
    return 0;
}
