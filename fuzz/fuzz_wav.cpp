// WAV sound data (PCM and IMA ADPCM) through the WAV decoder.
#include "fuzz_sound.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qeFuzz::StartSoundSystem(qeSoundCodec::RegisterWavDecoder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qeFuzz::DecodeSound("WavDecoder", qeSoundCodec::FORMAT_WAV, data, size);
    return 0;
}
