#pragma once
// Cameras: the "camerac" resource (a loaded camera description that keeps
// its address across reloads) and the camera component, which owns a render
// camera, follows its game object, keeps a focus stack per collection and
// posts "set_view_projection" to "@render" for every focused camera each
// frame, most recently focused first.
#include <stdint.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/render/camera.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/vmath.h>

namespace qeGameSystemYDF
{
    struct CameraDesc;
}

namespace qeGameSystem
{
    // Most camera components one collection holds, whatever its limits say.
    const uint32_t MAX_CAMERA_COUNT = 64;
    // Update order of the camera component type.
    const int16_t CAMERA_UPDATE_ORDER = 500;
    // Size of the "set_view_projection" payload: id, view, projection.
    const uint32_t SET_VIEW_PROJECTION_MESSAGE_SIZE = 136;

    // The "camerac" resource. The record stays in place across reloads; only
    // the description it holds is replaced.
    struct CameraResource
    {
        qeGameSystemYDF::CameraDesc* m_Desc;
    };

    struct CameraWorld;

    // One camera component. Records are allocated one by one and never move:
    // the instance's user-data word and the focus stack point at them.
    struct CameraComponent
    {
        qeGameObject::HInstance   m_Instance;
        qeRender::HRenderCamera   m_Camera;
        CameraWorld*              m_World;
        qeVMath::Matrix4          m_View;             // copies of the render camera's, refreshed at every update
        qeVMath::Matrix4          m_Projection;
        uint16_t                  m_ComponentIndex;   // in its game object
        uint8_t                   m_AddedToUpdate : 1;
        uint8_t                                   : 7;
    };

    // The cameras of one collection.
    struct CameraWorld
    {
        qeRender::HRenderContext  m_RenderContext;
        qeArray<CameraComponent*> m_Components;   // fixed capacity (at most 64), never grows
        qeArray<CameraComponent*> m_FocusStack;   // most recent focus last
    };

    // Resource callbacks of "camerac".
    qeResource::Result ResCameraCreate(const qeResource::CreateParams* params);
    qeResource::Result ResCameraDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResCameraRecreate(const qeResource::RecreateParams* params);

    // Fills a component type with the camera callbacks over a render context.
    void SetupCameraComponentType(qeGameObject::ComponentType* type, qeRender::HRenderContext render_context);

    // Links the types into the engine's registration lists (once).
    void RegisterCameraResourceType();
    void RegisterCameraComponentType();
}
