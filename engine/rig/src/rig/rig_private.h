#pragma once
// The records behind the rig handles, shared by the rig's own files.
#include <qesdk/rig/rig.h>

#include <qesdk/ylib/object_pool.h>

#include <vmath_ydf.h>

namespace qeRigYDF
{
    struct Model;
}

namespace qeRig
{
    // One of an instance's two animation players.
    struct RigPlayer
    {
        const qeRigYDF::RigAnimation* m_Animation;     // null when none
        uint64_t                      m_AnimationId;
        float                         m_Cursor;        // seconds since the start, 0 .. playback duration
        float                         m_PlaybackRate;  // multiplier of dt, never negative
        uint32_t                      m_Playback;      // RigPlayback
        uint8_t                       m_Playing   : 1;
        uint8_t                       m_Backwards : 1;
    };

    struct RigInstance
    {
        RigPlayer m_Players[2];
        uint32_t  m_Index;   // pool entry

        // Borrowed rig data.
        const qeArray<BindPoseEntry>*          m_BindPose;
        const qeHashTable<uint64_t, uint32_t>* m_BoneIndices;
        const qeRigYDF::Skeleton*              m_Skeleton;
        const qeRigYDF::MeshSet*               m_MeshSet;
        const qeRigYDF::AnimationSet*          m_AnimationSet;

        RigPoseCallback  m_PoseCallback;
        void*            m_PoseCallbackUserData1;
        void*            m_PoseCallbackUserData2;
        RigEventCallback m_EventCallback;
        void*            m_EventCallbackUserData1;
        void*            m_EventCallbackUserData2;

        qeArray<BonePose> m_Pose;        // one per skeleton bone, sized at creation
        qeArray<IKTarget> m_IKTargets;   // one per skeleton IK constraint

        qeArray<MorphWeightEntry> m_MorphWeightTable;
        qeArray<float>            m_MorphWeights;
        qeArray<float>            m_MorphScratch;   // one model's sampled weights

        const qeRigYDF::Model* m_Model;        // first selected model; null when none
        uint32_t               m_ModelCount;   // selected models
        uint64_t               m_ModelId;      // 0 = all

        float m_BlendDuration;
        float m_BlendTimer;

        uint16_t m_MaxBoneCount;
        uint16_t m_CacheEntry;   // INVALID_CACHE_ENTRY when none this frame

        uint8_t m_CurrentPlayer       : 1;
        uint8_t m_Blending            : 1;
        uint8_t m_Enabled             : 1;
        uint8_t m_ModelSelected       : 1;
        uint8_t m_PoseMatricesUpdated : 1;   // this frame's step sampled and wrote the skinning matrices
    };

    struct RigContext
    {
        qeObjectPool<HRigInstance> m_Instances;           // capacity fixed at creation
        qeArray<qeVMath::Matrix4>  m_BindPoseCache;       // sized by Update to m_CacheMatrixTotal
        qeArray<uint32_t>          m_BindPoseCacheEntries;// first matrix of each entry
        uint32_t                   m_CacheMatrixTotal;    // matrices reserved this frame

        // Scratch of vertex generation, shared by all instances; only grows.
        qeArray<qeVMath::Matrix4> m_ScratchSkinningMatrices;
        qeArray<qeVMath::Vector4> m_ScratchWorldPositions;   // xyz per vertex
        qeArray<qeVMath::Vector4> m_ScratchLocalPositions;   // xyz per vertex
        qeArray<qeVMath::Vector4> m_ScratchNormals;          // xyz per vertex
        qeArray<qeVMath::Vector4> m_ScratchTangents;         // xyzw per vertex
    };

    inline qeVMath::Transform ToTransform(const qeVmathYDF::Transform& t)
    {
        return qeVMath::Transform(qeVMath::Vector3(t.m_Translation.m_X, t.m_Translation.m_Y, t.m_Translation.m_Z),
                                  qeVMath::Quat(t.m_Rotation.m_X, t.m_Rotation.m_Y, t.m_Rotation.m_Z, t.m_Rotation.m_W),
                                  qeVMath::Vector3(t.m_Scale.m_X, t.m_Scale.m_Y, t.m_Scale.m_Z));
    }

    inline RigPlayer* GetCurrentPlayer(HRigInstance instance)
    {
        return &instance->m_Players[instance->m_CurrentPlayer];
    }

    const MorphWeightEntry* FindMorphEntry(HRigInstance instance, uint64_t model_id);

    // Pose evaluation
    Result CreatePose(HRigContext context, HRigInstance instance);
    void   AnimateInstance(HRigContext context, HRigInstance instance, float dt);
    Result AllocateMorphWeights(HRigInstance instance);
    void   ApplyAnimationTracks(HRigInstance instance, const RigPlayer* player, qeArray<BonePose>* pose, float weight);
    void   ApplyMorphWeightTracks(HRigInstance instance, const RigPlayer* player, float weight);
    void   UpdateWorldPose(const qeRigYDF::Skeleton* skeleton, qeArray<BonePose>* pose);
    void   PoseToMatrices(const qeArray<BonePose>& pose, qeVMath::Matrix4* out);
    void   ComputeSkinningMatrices(HRigContext context, HRigInstance instance);
    int32_t FindIKIndex(HRigInstance instance, uint64_t constraint_id);

    // Players
    void UpdatePlayer(HRigInstance instance, RigPlayer* player, float dt, float blend_weight);
    void DispatchEvents(HRigInstance instance, const qeRigYDF::RigAnimation* animation, float start, float end, float duration,
                        bool backwards, float blend_weight);
    // The animation time a player's cursor stands for.
    float GetAnimationTime(const RigPlayer* player);
}
