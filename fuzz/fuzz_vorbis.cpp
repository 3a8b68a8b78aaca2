// Ogg Vorbis sound data through the Vorbis decoder and Debian's libogg and
// libvorbis, which it trusts with every byte of the stream.
#include "fuzz_sound.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qeFuzz::StartSoundSystem(qeSoundCodec::RegisterStbVorbisDecoder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qeFuzz::DecodeSound("VorbisDecoderStb", qeSoundCodec::FORMAT_VORBIS, data, size);
    return 0;
}
