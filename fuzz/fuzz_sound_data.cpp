// Sound data resources over arbitrary bytes: created through the factory,
// where the kind of sound is sniffed from the bytes, then decoded to the end
// by the decoder of that kind, replaced with the bytes reversed and again,
// and released.
#include <qesdk/gamesys/sound_resources.h>
#include <qesdk/resource/resource.h>

#include "fuzz_resource.h"
#include "fuzz_sound.h"

namespace
{
    qeResource::HFactory g_Factory = 0;

    void Decode(void* resource)
    {
        const qeGameSystem::SoundDataResource* sound = (const qeGameSystem::SoundDataResource*)resource;
        const char* name = sound->m_Format == qeSoundCodec::FORMAT_WAV      ? "WavDecoder"
                           : sound->m_Format == qeSoundCodec::FORMAT_VORBIS ? "VorbisDecoderStb"
                                                                            : 0;   // no Opus decoder
        const qeSoundCodec::DecoderDesc* desc = name ? qeSoundCodec::FindDecoderByName(name) : 0;
        if (desc)
            qeFuzz::DecodeSoundData(desc, sound->m_SoundData, 1000);
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::StartSoundSystem(qeSoundCodec::RegisterWavDecoder, qeSoundCodec::RegisterStbVorbisDecoder);
    g_Factory = qeFuzz::NewMemoryFactory();
    if (qeResource::AddType(g_Factory, "oggc", 0, 0, qeGameSystem::ResSoundDataCreate, 0, qeGameSystem::ResSoundDataDestroy,
                            qeGameSystem::ResSoundDataRecreate) != qeResource::RESULT_OK)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = "/fuzz.oggc";
    void* resource = 0;
    if (size > (1u << 20) || qeResource::CreateResource(g_Factory, path, data, (uint32_t)size, &resource) != qeResource::RESULT_OK)
        return 0;
    Decode(resource);
    qeFuzz::ReloadReversedThenOriginal(g_Factory, path, data, size, resource, Decode);
    qeResource::Release(g_Factory, resource);
    return 0;
}
