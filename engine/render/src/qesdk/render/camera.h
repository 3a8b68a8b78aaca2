#pragma once
// Render cameras: the render context's record of each camera component's
// settable data (viewport, aspect ratio, field of view, clipping planes,
// orthographic zoom and mode), its place in the world and the view,
// projection and view-projection computed from them. Cameras live in a
// registry of the render context behind 32-bit handles (version << 16 |
// slot); stale and invalid handles are ignored by every call.
//
// Main thread only.
#include <stdint.h>

#include <qesdk/render/render.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/vmath.h>

namespace qeRender
{
    typedef uint32_t HRenderCamera;                 // 0 and ~0 are never handed out

    enum OrthoMode : uint8_t
    {
        ORTHO_MODE_FIXED       = 0,
        ORTHO_MODE_AUTO_FIT    = 1,                 // the smaller window/backbuffer ratio scales the zoom
        ORTHO_MODE_AUTO_COVER  = 2,                 // the larger one
    };

    struct RenderCameraData
    {
        float   m_Viewport[4];                      // x, y, width, height as fractions of the window
        float   m_AspectRatio;
        float   m_Fov;                              // vertical, radians
        float   m_NearZ;
        float   m_FarZ;
        float   m_OrthographicZoom;
        uint8_t m_AutoAspectRatio        : 1;       // use the window's width / height
        uint8_t m_OrthographicProjection : 1;
        uint8_t m_OrthographicMode       : 2;       // OrthoMode
        uint8_t                          : 4;
    };

    struct RenderCamera
    {
        qeMessage::URL   m_URL;                     // the owner; zero until set
        HRenderCamera    m_Handle;
        qeVMath::Matrix4 m_View;
        qeVMath::Matrix4 m_Projection;
        qeVMath::Matrix4 m_ViewProjection;          // projection x view
        qeVMath::Vector4 m_LastPosition;            // of the last view computation (w unused)
        qeVMath::Quat    m_LastRotation;
        float            m_OrthographicAutoZoom;    // of the last projection computation
        RenderCameraData m_Data;
        uint8_t                 : 1;
        uint8_t          m_Dirty   : 1;             // the data changed since the matrices were computed
        uint8_t          m_Enabled : 1;             // the camera has the focus of its owner
        uint8_t                 : 5;
    };

    // The sizes a camera computation depends on (the window, the backbuffer
    // as last set, and the display scale factor).
    struct RenderCameraWindow
    {
        float m_WindowWidth;
        float m_WindowHeight;
        float m_BackbufferWidth;
        float m_BackbufferHeight;
        float m_ScaleFactor;
    };

    // Result of the conversions: the position has no finite image.
    const int32_t RENDER_CAMERA_RESULT_NOT_CONVERTIBLE = -4;

    // ------------------------------------------------------------------
    // Registry

    HRenderCamera NewRenderCamera(HRenderContext render_context);                       // 0 (logged) when the registry is full
    void     DeleteRenderCamera(HRenderContext render_context, HRenderCamera camera);
    RenderCamera* GetRenderCamera(HRenderContext render_context, HRenderCamera camera); // null when invalid or stale
    HRenderCamera GetRenderCameraByUrl(HRenderContext render_context, const qeMessage::URL& url); // first in slot order; 0 none
    uint32_t GetRenderCameraCount(HRenderContext render_context);

    // ------------------------------------------------------------------
    // Data

    void     SetRenderCameraURL(HRenderContext render_context, HRenderCamera camera, const qeMessage::URL& url);
    void     SetRenderCameraData(HRenderContext render_context, HRenderCamera camera, const RenderCameraData& data); // zoom <= 0 stored as 1; not marked dirty
    void     GetRenderCameraData(HRenderContext render_context, HRenderCamera camera, RenderCameraData* out_data);
    void     SetRenderCameraEnabled(HRenderContext render_context, HRenderCamera camera, bool enabled);
    void     SetRenderCameraDirty(HRenderContext render_context, HRenderCamera camera);  // recomputed at the next draw with it
    void     GetRenderCameraView(HRenderContext render_context, HRenderCamera camera, qeVMath::Matrix4* out_view);
    void     GetRenderCameraProjection(HRenderContext render_context, HRenderCamera camera, qeVMath::Matrix4* out_projection);
    float    GetRenderCameraEffectiveAspectRatio(HRenderContext render_context, HRenderCamera camera);
    float    GetRenderCameraOrthographicAutoZoom(HRenderContext render_context, HRenderCamera camera); // 1 when invalid

    // ------------------------------------------------------------------
    // Computation and conversions (window sizes of the graphics context)

    void     UpdateRenderCamera(HRenderContext render_context, HRenderCamera camera, const qeVMath::Vector3& position, const qeVMath::Quat& rotation);
    int32_t  RenderCameraScreenToWorld(HRenderContext render_context, HRenderCamera camera, float x, float y, float z, qeVMath::Vector3* out_world);  // 0 or -4
    int32_t  RenderCameraWorldToScreen(HRenderContext render_context, HRenderCamera camera, const qeVMath::Vector3& world, qeVMath::Vector3* out_screen); // 0 or -4

    // The same against given sizes (what the calls above read from the graphics context).
    void     ComputeRenderCamera(RenderCamera* camera, const RenderCameraWindow& window, const qeVMath::Vector3& position, const qeVMath::Quat& rotation);
    int32_t  RenderCameraScreenToWorld(const RenderCamera* camera, const RenderCameraWindow& window, float x, float y, float z, qeVMath::Vector3* out_world);
    int32_t  RenderCameraWorldToScreen(const RenderCamera* camera, const RenderCameraWindow& window, const qeVMath::Vector3& world, qeVMath::Vector3* out_screen);
}
