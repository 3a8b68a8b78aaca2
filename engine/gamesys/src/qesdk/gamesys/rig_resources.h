#pragma once
// Rig data resources: skeletons ("skeletonc"), mesh sets ("meshsetc"),
// animation sets ("animationsetc") and rig scenes ("rigscenec"), which name
// the other three and a texture set and keep the skeleton's bind pose.
#include <stdint.h>

#include <qesdk/resource/resource.h>
#include <qesdk/rig/rig.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>

namespace qeRigYDF
{
    struct Skeleton;
    struct MeshSet;
    struct AnimationSet;
    struct RigScene;
}

namespace qeGameSystem
{
    struct TextureSetResource;

    // Rig instances, model resources and model components borrow pointers
    // into these records' messages. Every record carries a stamp that is new
    // whenever its contents are (at create and at every successful recreate),
    // and unique among all rig data: a borrower keeps the stamps of what it
    // was built from and is built again when one differs. A recreate keeps
    // the replaced contents alive until the resource-reloaded callbacks have
    // run (the factory destroys them afterwards).

    struct SkeletonResource
    {
        qeRigYDF::Skeleton*             m_Skeleton;
        qeHashTable<uint64_t, uint32_t> m_BoneIndices;   // bone "id" -> bone index; a repeated id keeps the last
        uint32_t                        m_Stamp;
    };

    struct MeshSetResource
    {
        qeRigYDF::MeshSet* m_MeshSet;
        uint32_t           m_Stamp;
    };

    struct AnimationSetResource
    {
        qeRigYDF::AnimationSet* m_AnimationSet;
        uint32_t                m_Stamp;
    };

    // Holds one reference on each named sub-resource; those not named are null.
    struct RigSceneResource
    {
        qeArray<qeRig::BindPoseEntry> m_BindPose;
        qeRigYDF::RigScene*           m_RigScene;
        SkeletonResource*             m_SkeletonRes;
        MeshSetResource*              m_MeshSetRes;
        AnimationSetResource*         m_AnimationSetRes;
        TextureSetResource*           m_TextureSet;
        uint32_t                      m_Stamp;            // new at create and at each recreate
        uint32_t                      m_BindPoseStamp;    // the skeleton's stamp when the bind pose was built
    };

    // A stamp no rig data record has had before (never 0).
    uint32_t NewRigDataStamp();
    // Builds the bind pose again when the skeleton was reloaded since it was
    // built; rig instances read it through the record.
    void RefreshRigSceneBindPose(RigSceneResource* scene);

    qeResource::Result ResSkeletonPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResSkeletonCreate(const qeResource::CreateParams* params);
    qeResource::Result ResSkeletonDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResSkeletonRecreate(const qeResource::RecreateParams* params);

    qeResource::Result ResMeshSetPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResMeshSetCreate(const qeResource::CreateParams* params);
    qeResource::Result ResMeshSetDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResMeshSetRecreate(const qeResource::RecreateParams* params);

    qeResource::Result ResAnimationSetPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResAnimationSetCreate(const qeResource::CreateParams* params);
    qeResource::Result ResAnimationSetDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResAnimationSetRecreate(const qeResource::RecreateParams* params);

    qeResource::Result ResRigScenePreload(const qeResource::PreloadParams* params);
    qeResource::Result ResRigSceneCreate(const qeResource::CreateParams* params);
    qeResource::Result ResRigSceneDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResRigSceneRecreate(const qeResource::RecreateParams* params);

    // Links the "animationsetc" type's descriptor (once) so that factories
    // made afterwards register it.
    void RegisterAnimationSetResourceType();
}
