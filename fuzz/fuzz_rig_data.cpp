// Rig data files over arbitrary bytes, through the resource factory: the
// first byte picks the type (skeleton, mesh set, animation set), the rest is
// the file, created, reloaded reversed and as it was, then released. A mesh
// set that loads has every stream checked against its vertex count; a
// skeleton that loads has its bone index map and bind pose built.
#include <stdint.h>
#include <stdlib.h>

#include <rig_ydf.h>

#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/resource/resource.h>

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
    g_Factory = qeFuzz::NewMemoryFactory();
    using namespace qeGameSystem;
    if (qeResource::AddType(g_Factory, "skeletonc", 0, ResSkeletonPreload, ResSkeletonCreate, 0, ResSkeletonDestroy, ResSkeletonRecreate) !=
            qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "meshsetc", 0, ResMeshSetPreload, ResMeshSetCreate, 0, ResMeshSetDestroy, ResMeshSetRecreate) !=
            qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "animationsetc", 0, ResAnimationSetPreload, ResAnimationSetCreate, 0, ResAnimationSetDestroy,
                            ResAnimationSetRecreate) != qeResource::RESULT_OK)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const char* const PATHS[] = {"/fuzz.skeletonc", "/fuzz.meshsetc", "/fuzz.animationsetc"};
    const char* path = PATHS[data[0] % 3];
    void* resource = 0;
    if (size - 1 > 65536 || qeResource::CreateResource(g_Factory, path, data + 1, (uint32_t)(size - 1), &resource) != qeResource::RESULT_OK)
        return 0;
    if (data[0] % 3 == 0)
    {
        // The bind pose reads every bone of a skeleton that loaded.
        qeArray<qeRig::BindPoseEntry> bind_pose;
        qeRig::BuildBindPose(((qeGameSystem::SkeletonResource*)resource)->m_Skeleton, &bind_pose);
    }
    qeFuzz::ReloadReversedThenOriginal(g_Factory, path, data + 1, size - 1, resource, [](void*) {});
    qeResource::Release(g_Factory, resource);
    return 0;
}
