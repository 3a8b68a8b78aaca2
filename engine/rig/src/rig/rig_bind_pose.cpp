// The bind pose of a skeleton and the bone-order check its users rely on.
#include <qesdk/rig/rig.h>

#include <rig_ydf.h>

namespace qeRig
{
    static qeVMath::Transform ToTransform(const qeVmathYDF::Transform& t)
    {
        return qeVMath::Transform(qeVMath::Vector3(t.m_Translation.m_X, t.m_Translation.m_Y, t.m_Translation.m_Z),
                                  qeVMath::Quat(t.m_Rotation.m_X, t.m_Rotation.m_Y, t.m_Rotation.m_Z, t.m_Rotation.m_W),
                                  qeVMath::Vector3(t.m_Scale.m_X, t.m_Scale.m_Y, t.m_Scale.m_Z));
    }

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
