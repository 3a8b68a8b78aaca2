// Rig data files over arbitrary bytes, through the resource factory: the
// first byte picks the type (0, 1, 2 mod 4: skeleton, mesh set, animation
// set), the rest is the file, created, reloaded reversed and as it was, then
// released. A mesh set that loads has every stream checked against its
// vertex count; a skeleton that loads has its bone index map and bind pose
// built.
//
// A first byte of 3 (mod 4) carries all three files instead: two 16-bit
// little-endian sizes (skeleton, mesh set), then the skeleton, the mesh set
// and the animation set. When all three load, a rig instance plays the first
// animation in every playback mode for a few frames with a cache entry.
#include <stdint.h>
#include <stdlib.h>

#include <rig_ydf.h>

#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>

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

namespace
{
    const char* const PATHS[] = {"/fuzz.skeletonc", "/fuzz.meshsetc", "/fuzz.animationsetc"};

    void IgnoreEvent(qeRig::RigEventType, void*, void*, void*) {}

    void PlayEveryMode(const qeGameSystem::SkeletonResource* skeleton, const qeGameSystem::MeshSetResource* mesh_set,
                       const qeGameSystem::AnimationSetResource* animation_set)
    {
        qeArray<qeRig::BindPoseEntry> bind_pose;
        qeRig::BuildBindPose(skeleton->m_Skeleton, &bind_pose);
        qeRig::HRigContext context = 0;
        qeRig::NewContextParams context_params = {1};
        if (qeRig::NewContext(context_params, &context) != qeRig::RESULT_OK)
            return;
        const qeRigYDF::AnimationSet* set = animation_set->m_AnimationSet;
        uint64_t animation = set->m_Animations.m_Count > 0 ? set->m_Animations[0].m_Id : qeHashString64("");
        qeRig::InstanceCreateParams params = {};
        params.m_DefaultAnimation = animation;
        params.m_BindPose = &bind_pose;
        params.m_BoneIndices = &skeleton->m_BoneIndices;
        params.m_Skeleton = skeleton->m_Skeleton;
        params.m_MeshSet = mesh_set->m_MeshSet;
        params.m_AnimationSet = set;
        params.m_EventCallback = IgnoreEvent;
        params.m_ForceAnimatePose = true;
        qeRig::HRigInstance instance = 0;
        if (qeRig::InstanceCreate(context, params, &instance) == qeRig::RESULT_OK)
        {
            static const float RATES[] = {1.0f, 1e30f};
            for (uint32_t playback = 0; playback <= qeRig::PLAYBACK_COUNT; ++playback)
            {
                qeRig::PlayAnimation(instance, animation, playback, 0.1f, 0.3f, RATES[playback % 2]);
                for (int frame = 0; frame < 3; ++frame)
                {
                    qeRig::ResetBindPoseCache(context);
                    qeRig::AcquireBindPoseCacheEntry(context, instance);
                    qeRig::Update(context, frame == 2 ? 1.0f : 0.05f);
                }
            }
            qeRig::InstanceDestroy(context, instance);
        }
        qeRig::DeleteContext(context);
    }

    // The three files of one input, each created through the factory.
    void FuzzInstance(const uint8_t* data, size_t size)
    {
        if (size < 4)
            return;
        size_t sizes[3];
        sizes[0] = data[0] | (size_t)data[1] << 8;
        sizes[1] = data[2] | (size_t)data[3] << 8;
        data += 4;
        size -= 4;
        if (sizes[0] + sizes[1] > size)
            return;
        sizes[2] = size - sizes[0] - sizes[1];
        void* resources[3] = {0, 0, 0};
        bool loaded = true;
        for (int i = 0; i < 3 && loaded; ++i)
        {
            loaded = sizes[i] <= 65536 &&
                     qeResource::CreateResource(g_Factory, PATHS[i], data, (uint32_t)sizes[i], &resources[i]) == qeResource::RESULT_OK;
            data += sizes[i];
        }
        if (loaded)
            PlayEveryMode((const qeGameSystem::SkeletonResource*)resources[0], (const qeGameSystem::MeshSetResource*)resources[1],
                          (const qeGameSystem::AnimationSetResource*)resources[2]);
        for (void* resource : resources)
            if (resource)
                qeResource::Release(g_Factory, resource);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] % 4 == 3)
    {
        FuzzInstance(data + 1, size - 1);
        return 0;
    }
    const char* path = PATHS[data[0] % 4];
    void* resource = 0;
    if (size - 1 > 65536 || qeResource::CreateResource(g_Factory, path, data + 1, (uint32_t)(size - 1), &resource) != qeResource::RESULT_OK)
        return 0;
    if (data[0] % 4 == 0)
    {
        // The bind pose reads every bone of a skeleton that loaded.
        qeArray<qeRig::BindPoseEntry> bind_pose;
        qeRig::BuildBindPose(((qeGameSystem::SkeletonResource*)resource)->m_Skeleton, &bind_pose);
    }
    qeFuzz::ReloadReversedThenOriginal(g_Factory, path, data + 1, size - 1, resource, [](void*) {});
    qeResource::Release(g_Factory, resource);
    return 0;
}
