// The bind pose of a skeleton and the bone-order check its users rely on.
#include "rig_private.h"

#include <rig_ydf.h>

namespace qeRig
{
    // Keeps the skeleton's bone order, so entry i belongs to pose bone i. ComputeSkinningMatrices
    // depends on that match.
    void BuildBindPose(const qeRigYDF::Skeleton* skeleton, qeArray<BindPoseEntry>* out)
    {
        uint32_t count = skeleton->m_Bones.m_Count;
        out->SetCapacity(count);
        out->SetSize(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeRigYDF::Bone& bone = skeleton->m_Bones[i];
            BindPoseEntry& entry = (*out)[i];
            entry.m_InverseBindMatrix = qeVMath::MakeMatrix4FromTransform(ToTransform(bone.m_InverseBindPose));
            entry.m_ParentIndex = bone.m_Parent;
            entry.m_Length = bone.m_Length;
        }
    }

    // Returns the first bone whose parent does not come before it, or -1. Parents (none, 2, 0)
    // give 1. A bone that is its own parent counts as misplaced.
    int32_t FindMisplacedBone(const qeRigYDF::Skeleton* skeleton)
    {
        for (uint32_t i = 0; i < skeleton->m_Bones.m_Count; ++i)
        {
            uint32_t parent = skeleton->m_Bones[i].m_Parent;
            if (parent != 0xFFFFFFFFu && parent >= i)
                return (int32_t)i;
        }
        return -1;
    }
}
