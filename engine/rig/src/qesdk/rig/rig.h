#pragma once
// Models and skeletal animation, as far as the game system registers them
// before they are built: the model component type's context and the model
// component's callbacks.
//
// The model component is still a stand-in: it draws nothing and has no
// properties. The model ("modelc") and rig data ("skeletonc", "meshsetc",
// "animationsetc", "rigscenec") are loaded by the game system's resource
// types; the bind pose is built here.
#include <stdint.h>

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/vmath.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>

namespace qeRigYDF
{
    struct Skeleton;
}

namespace qeRig
{
    // One skeleton bone as the pose evaluation needs it.
    struct BindPoseEntry
    {
        qeVMath::Matrix4 m_InverseBindMatrix;   // the bone's "inverse_bind_pose" as a matrix
        uint32_t         m_ParentIndex;         // the bone's "parent"; 0xFFFFFFFF for a root
        float            m_Length;
    };

    // Fills `out` with one entry per bone of `skeleton`, in bone order.
    void BuildBindPose(const qeRigYDF::Skeleton* skeleton, qeArray<BindPoseEntry>* out);

    // The index of the first bone whose parent is neither a root marker nor
    // an earlier bone, or -1 when every bone comes after its parent (the
    // order pose evaluation walks them in).
    int32_t FindMisplacedBone(const qeRigYDF::Skeleton* skeleton);
}

namespace qeGameSystem
{
    // The model component type's settings, one per engine.
    struct ModelContext
    {
        qeRender::HRenderContext m_RenderContext;
        qeResource::HFactory     m_Factory;
        int32_t                  m_MaxModelCount;                // "model.max_count" (128)
        uint16_t                 m_MaxBoneMatrixTextureWidth;    // "model.max_bone_matrix_texture_width" (1024)
        uint16_t                 m_MaxBoneMatrixTextureHeight;   // "model.max_bone_matrix_texture_height" (1024)
    };

    // Update order of the model component type.
    const int16_t MODEL_UPDATE_ORDER = 700;

    // Fills a component type record with the model callbacks (context, new
    // and delete world, create, destroy, add to update, get, update, late
    // update, render, on message, get and set property, scene-node
    // properties).
    void SetupModelComponentType(qeGameObject::ComponentType* type, ModelContext* context);
}
