// Display profile files over arbitrary bytes: the "display_profilesc" create
// callback, then the optimal choice for a few screens (both orientations,
// with and without a dpi, with an allowed list) and the description of every
// profile, so whatever the loader lets through is also read.
#include <stdint.h>
#include <string.h>

#include <qesdk/gamesys/display_profiles.h>
#include <qesdk/render/display_profiles.h>
#include <qesdk/resource/resource.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

static volatile uint64_t g_Sink;   // keeps the answers' reads alive

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    qeResource::ResourceDescriptor descriptor;
    memset(&descriptor, 0, sizeof(descriptor));
    qeResource::CreateParams create = qeFuzz::FileParams<qeResource::CreateParams>("/fuzz.display_profilesc", data, size, &descriptor);
    if (qeGameSystem::ResDisplayProfilesCreate(&create) != qeResource::RESULT_OK)
        return 0;
    qeRender::HDisplayProfiles profiles = (qeRender::HDisplayProfiles) descriptor.m_Resource;

    static const uint32_t screens[][3] = { {1920, 1080, 0}, {1080, 1920, 160}, {0, 0, 0}, {1, 0xFFFFFFFFu, 1} };
    uint64_t sum = 0;
    qeArray<uint64_t> allowed;
    allowed.SetCapacity(1);
    for (uint32_t i = 0; i < qeRender::GetDisplayProfileCount(profiles); ++i)
    {
        uint64_t id = profiles->m_Profiles[i].m_Id;
        uint32_t w = 0, h = 0, dpi = 0;
        if (qeRender::GetDisplayProfileDesc(profiles, id, &w, &h, &dpi) == 0)
            sum += w + h + dpi;
        if (allowed.Empty())
            allowed.Push(id);
    }
    for (const auto& s : screens)
    {
        sum += qeRender::GetOptimalDisplayProfileForDevice(profiles, s[0], s[1], s[2], 0, "");
        sum += qeRender::GetOptimalDisplayProfileForDevice(profiles, s[0], s[1], s[2], &allowed, "model");
    }
    g_Sink = sum;

    qeResource::DestroyParams destroy = qeFuzz::DescriptorDestroyParams(&descriptor);
    qeGameSystem::ResDisplayProfilesDestroy(&destroy);
    return 0;
}
