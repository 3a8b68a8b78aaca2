// Arbitrary bytes as a texture-atlas description beside fixed skeleton
// data: parse, build the first armature, advance it and make its buffers.
#include "fuzz_dragonbones.h"
#include "quiet_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qeFuzz::RunDragonBones((const uint8_t*)qeFuzz::DRAGONBONES_SKELETON, sizeof(qeFuzz::DRAGONBONES_SKELETON) - 1, data, size);
    return 0;
}
