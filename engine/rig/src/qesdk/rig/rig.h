#pragma once
// Models and skeletal animation, as far as the game system registers them
// before they are built: the model component type's context, the resource
// callbacks of "modelc", "meshsetc", "skeletonc" and "rigscenec", and the
// model component's callbacks.
//
// These are stand-ins: each resource loads as an empty record (any bytes
// are taken), and a model component draws nothing and has no properties.
#include <stdint.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>

namespace qeGameSystem
{
    // The model component type's settings, one per engine; also the context
    // of the "modelc" resource type.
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

    // Resource callbacks; the same four for each of the four types.
    qeResource::Result ResRigStandInPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResRigStandInCreate(const qeResource::CreateParams* params);
    qeResource::Result ResRigStandInDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResRigStandInRecreate(const qeResource::RecreateParams* params);

    // Fills a component type record with the model callbacks (context, new
    // and delete world, create, destroy, add to update, get, update, late
    // update, render, on message, get and set property, scene-node
    // properties).
    void SetupModelComponentType(qeGameObject::ComponentType* type, ModelContext* context);
}
