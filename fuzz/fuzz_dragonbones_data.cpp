// Arbitrary bytes as DragonBones skeleton data beside a fixed atlas: parse,
// build the first armature, advance it and make its buffers.
#include "fuzz_dragonbones.h"
#include "quiet_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qeFuzz::RunDragonBones(data, size, (const uint8_t*)qeFuzz::DRAGONBONES_ATLAS, sizeof(qeFuzz::DRAGONBONES_ATLAS) - 1);
    return 0;
}
