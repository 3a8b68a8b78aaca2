// Ogg Vorbis sound data through the Vorbis decoder and Debian's libogg and
// libvorbis, which it trusts with every byte of the stream.
// corpus/fuzz_vorbis/stb_push_open_crash.ogg is a 168-byte stream that makes
// Debian's stb_vorbis push-data open free an uninitialised pointer (the
// reason that library is not used here); it stays as a seed so that these
// runs keep meeting malformed header packets of that kind.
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
