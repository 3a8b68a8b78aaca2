// Render cameras: the registry of the render context, the projection and
// view computation, and the conversions between screen and world positions.
#include "render_private.h"

#include <math.h>

#include <qesdk/render/camera.h>
#include <qesdk/ylib/log.h>

namespace qeRender
{
    using namespace qeVMath;

    // Slots are added four at a time up to 65535 slots, i.e. at most 65532
    // cameras; slot indices must fit the low 16 bits of a handle.
    static const uint32_t CAMERA_SLOT_STEP = 4;
    static const uint32_t MAX_CAMERA_SLOTS = 0xFFFF;

    // Gives a new camera a full-window viewport and neutral zooms, so that it can be computed
    // before SetRenderCameraData is called.
    static void InitRenderCamera(RenderCamera* c)
    {
        // Clears every byte, the URL and any padding included, which matters because
        // GetRenderCameraByUrl compares raw bytes. The matrices and the rotation are assigned
        // again below, as zero bytes need not be their default value.
        memset((void*) c, 0, sizeof(*c));
        c->m_View = Matrix4();
        c->m_Projection = Matrix4();
        c->m_ViewProjection = Matrix4();
        c->m_LastRotation = Quat();
        // Viewport entries 2 and 3 are width and height as fractions of the window, so 1 and 1
        // cover all of it.
        c->m_Data.m_Viewport[2] = 1.0f;
        c->m_Data.m_Viewport[3] = 1.0f;
        c->m_Data.m_OrthographicZoom = 1.0f;
        c->m_OrthographicAutoZoom = 1.0f;
    }

    // The context's container keeps the pointer, and the caller gets only a handle. The camera
    // lives until DeleteRenderCamera or FinalizeRenderCameras deletes it.
    HRenderCamera NewRenderCamera(HRenderContext rc)
    {
        OpaqueHandleContainer<RenderCamera>& cameras = rc->m_RenderCameras;
        if (cameras.Full())
        {
            if (cameras.m_Capacity + CAMERA_SLOT_STEP > MAX_CAMERA_SLOTS)
            {
                // Handing out a handle that names nothing would let the
                // caller believe it owns a camera; it gets 0 instead, which
                // every camera call ignores.
                qeLogError("Too many render cameras (%u).", cameras.m_Capacity);
                return 0;
            }
            cameras.Allocate(CAMERA_SLOT_STEP);
        }
        RenderCamera* camera = new RenderCamera;
        InitRenderCamera(camera);
        // The handle is stored in the camera too, so that a search over the slots, as in
        // GetRenderCameraByUrl, can return it.
        camera->m_Handle = cameras.Put(camera);
        return camera->m_Handle;
    }

    // An unknown handle is ignored. The slot is released before the delete, so the container does
    // not keep a pointer to freed memory.
    void DeleteRenderCamera(HRenderContext rc, HRenderCamera handle)
    {
        RenderCamera* camera = rc->m_RenderCameras.Get(handle);
        if (!camera)
            return;
        rc->m_RenderCameras.Release(handle);
        delete camera;
    }

    // Walks all slots rather than a count of cameras, since deleted cameras can leave gaps;
    // deleting a null slot does nothing. Clearing each slot keeps later walks over m_Items from
    // touching freed cameras.
    void FinalizeRenderCameras(HRenderContext rc)
    {
        OpaqueHandleContainer<RenderCamera>& cameras = rc->m_RenderCameras;
        for (uint32_t i = 0; i < cameras.m_Capacity; ++i)
        {
            delete cameras.m_Items[i];
            cameras.m_Items[i] = 0;
        }
    }

    // The returned pointer is still owned by the context and is valid only until the camera is
    // deleted. The handle-based functions in this file test it for null.
    RenderCamera* GetRenderCamera(HRenderContext rc, HRenderCamera handle)
    {
        return rc->m_RenderCameras.Get(handle);
    }

    // Linear search in slot order, so if two cameras share a URL the one in the lower slot is
    // returned. No match gives 0.
    HRenderCamera GetRenderCameraByUrl(HRenderContext rc, const qeMessage::URL& url)
    {
        const OpaqueHandleContainer<RenderCamera>& cameras = rc->m_RenderCameras;
        for (uint32_t i = 0; i < cameras.m_Capacity; ++i)
        {
            RenderCamera* camera = cameras.m_Items[i];
            if (camera && memcmp(&camera->m_URL, &url, sizeof(url)) == 0)
                return camera->m_Handle;
        }
        return 0;
    }

    // Counts the occupied slots on each call; m_Capacity alone would include the empty ones.
    uint32_t GetRenderCameraCount(HRenderContext rc)
    {
        uint32_t count = 0;
        for (uint32_t i = 0; i < rc->m_RenderCameras.m_Capacity; ++i)
            count += rc->m_RenderCameras.m_Items[i] ? 1 : 0;
        return count;
    }

    // ------------------------------------------------------------------
    // Data

    void SetRenderCameraURL(HRenderContext rc, HRenderCamera handle, const qeMessage::URL& url)
    {
        if (RenderCamera* camera = GetRenderCamera(rc, handle))
            camera->m_URL = url;
    }

    // Copies the settings only. The matrices keep their old values until ComputeRenderCamera runs
    // again, and m_Dirty is left as it is.
    void SetRenderCameraData(HRenderContext rc, HRenderCamera handle, const RenderCameraData& data)
    {
        RenderCamera* camera = GetRenderCamera(rc, handle);
        if (!camera)
            return;
        RenderCameraData& d = camera->m_Data;
        memcpy(d.m_Viewport, data.m_Viewport, sizeof(d.m_Viewport));
        d.m_AspectRatio = data.m_AspectRatio;
        d.m_Fov = data.m_Fov;
        d.m_NearZ = data.m_NearZ;
        d.m_FarZ = data.m_FarZ;
        // A zoom of 0 or below would divide the view by zero or mirror it.
        d.m_OrthographicZoom = data.m_OrthographicZoom > 0.0f ? data.m_OrthographicZoom : 1.0f;
        d.m_AutoAspectRatio = data.m_AutoAspectRatio;
        d.m_OrthographicProjection = data.m_OrthographicProjection;
        d.m_OrthographicMode = data.m_OrthographicMode;
    }

    // For an unknown handle out_data is left untouched, so the caller should initialise it. The
    // view and projection getters below behave the same way.
    void GetRenderCameraData(HRenderContext rc, HRenderCamera handle, RenderCameraData* out_data)
    {
        if (RenderCamera* camera = GetRenderCamera(rc, handle))
            *out_data = camera->m_Data;
    }

    void SetRenderCameraEnabled(HRenderContext rc, HRenderCamera handle, bool enabled)
    {
        if (RenderCamera* camera = GetRenderCamera(rc, handle))
            camera->m_Enabled = enabled ? 1 : 0;
    }

    // The mark stays until ComputeRenderCamera clears it at the end of a computation.
    void SetRenderCameraDirty(HRenderContext rc, HRenderCamera handle)
    {
        if (RenderCamera* camera = GetRenderCamera(rc, handle))
            camera->m_Dirty = 1;
    }

    // Returns the matrix of the last computation, not one made from the current settings.
    void GetRenderCameraView(HRenderContext rc, HRenderCamera handle, Matrix4* out_view)
    {
        if (RenderCamera* camera = GetRenderCamera(rc, handle))
            *out_view = camera->m_View;
    }

    void GetRenderCameraProjection(HRenderContext rc, HRenderCamera handle, Matrix4* out_projection)
    {
        if (RenderCamera* camera = GetRenderCamera(rc, handle))
            *out_projection = camera->m_Projection;
    }

    // Gathers all sizes in one struct, so that the computation and the conversions work on plain
    // numbers and need no graphics context.
    static RenderCameraWindow GetWindowSizes(HRenderContext rc)
    {
        qeGraphics::HContext gc = rc->m_GraphicsContext;
        RenderCameraWindow w;
        w.m_WindowWidth = (float) qeGraphics::GetWindowWidth(gc);
        w.m_WindowHeight = (float) qeGraphics::GetWindowHeight(gc);
        w.m_BackbufferWidth = (float) qeGraphics::GetWidth(gc);
        w.m_BackbufferHeight = (float) qeGraphics::GetHeight(gc);
        w.m_ScaleFactor = qeGraphics::GetDisplayScaleFactor(gc);
        return w;
    }

    // With automatic aspect ratio the value comes from the window size at the time of the call, so
    // it can differ from the one in the last computed projection after a resize. An unknown handle
    // gives 0.
    float GetRenderCameraEffectiveAspectRatio(HRenderContext rc, HRenderCamera handle)
    {
        RenderCamera* camera = GetRenderCamera(rc, handle);
        if (!camera)
            return 0.0f;
        if (!camera->m_Data.m_AutoAspectRatio)
            return camera->m_Data.m_AspectRatio;
        qeGraphics::HContext gc = rc->m_GraphicsContext;
        return (float) qeGraphics::GetWindowWidth(gc) / (float) qeGraphics::GetWindowHeight(gc);
    }

    // The automatic factor alone, without the user's zoom, as left by the last computation. It is
    // 1 for perspective cameras, for orthographic modes other than fit and cover, and for unknown
    // handles.
    float GetRenderCameraOrthographicAutoZoom(HRenderContext rc, HRenderCamera handle)
    {
        RenderCamera* camera = GetRenderCamera(rc, handle);
        return camera ? camera->m_OrthographicAutoZoom : 1.0f;
    }

    // ------------------------------------------------------------------
    // Computation

    static Vector3 Forward(const Quat& rotation)
    {
        // An unrotated camera looks along negative z. The view matrix and both conversions use
        // this direction, so they must share it.
        return RotateVectorByQuat(rotation, Vector3(0.0f, 0.0f, -1.0f));
    }

    // Derives projection, view and their product from the settings, the window and the given
    // transform. It also stores the transform, because the screen and world conversions measure
    // depth from it and must match the matrices.
    void ComputeRenderCamera(RenderCamera* camera, const RenderCameraWindow& window, const Vector3& position, const Quat& rotation)
    {
        const RenderCameraData& d = camera->m_Data;
        const float W = window.m_WindowWidth;
        const float H = window.m_WindowHeight;
        const float aspect = d.m_AutoAspectRatio ? W / H : d.m_AspectRatio;
        const float n = d.m_NearZ;
        const float f = d.m_FarZ;
        // Reset first, so that a camera switched away from fit or cover does not keep reporting
        // its old factor.
        camera->m_OrthographicAutoZoom = 1.0f;

        Matrix4 projection;
        if (d.m_OrthographicProjection)
        {
            const float s = window.m_ScaleFactor;
            float zoom = d.m_OrthographicZoom;
            if (d.m_OrthographicMode == ORTHO_MODE_AUTO_FIT || d.m_OrthographicMode == ORTHO_MODE_AUTO_COVER)
            {
                float wb = window.m_BackbufferWidth > 0.0f ? window.m_BackbufferWidth : 1.0f;
                float hb = window.m_BackbufferHeight > 0.0f ? window.m_BackbufferHeight : 1.0f;
                // How many times the backbuffer size, scaled by the display factor, goes into the
                // window on each axis. For a 1920x1080 window, a 960x640 backbuffer and scale 1,
                // kx is 2 and ky is 1.6875. Fit takes the smaller, so 1137.8x640 units are visible
                // and nothing is cut off; cover takes the larger, so 960x540 are visible and no
                // border shows.
                float kx = W / (wb * s);
                float ky = H / (hb * s);
                float auto_zoom = d.m_OrthographicMode == ORTHO_MODE_AUTO_FIT ? (kx < ky ? kx : ky) : (kx > ky ? kx : ky);
                // Written as a negated test so that NaN is caught along with zero and negative
                // values; the zoom is a divisor below.
                if (!(auto_zoom > 0.0f))
                    auto_zoom = 1.0f;
                camera->m_OrthographicAutoZoom = auto_zoom;
                // The user's zoom multiplies the automatic one: 1.6875 with a zoom of 2 gives
                // 3.375.
                zoom = auto_zoom * zoom;
            }
            // Visible size in world units: a 1000 pixel wide window with scale 2 and zoom 2 shows
            // 250 units. The volume is centred on the camera, so left is -125 and right is 125.
            const float w = W / s / zoom;
            const float h = H / s / zoom;
            const float left = -w / 2.0f, right = w / 2.0f, bottom = -h / 2.0f, top = h / 2.0f;
            // The vectors are columns. View z of -n maps to -1 and -f maps to 1.
            projection = Matrix4(Vector4(2.0f / (right - left), 0.0f, 0.0f, 0.0f),
                                 Vector4(0.0f, 2.0f / (top - bottom), 0.0f, 0.0f),
                                 Vector4(0.0f, 0.0f, 2.0f / (n - f), 0.0f),
                                 Vector4(-(right + left) / (right - left), -(top + bottom) / (top - bottom), (n + f) / (n - f), 1.0f));
        }
        else
        {
            // This is the cotangent of half the vertical field of view, in radians: 90 degrees
            // gives 1.
            const float t = tanf((float) M_PI / 2.0f - d.m_Fov / 2.0f);
            // The -1 in the third column puts the negated view z into w, so the divide by w
            // shrinks distant objects. Depth again runs from -1 at the near plane to 1 at the far
            // plane.
            projection = Matrix4(Vector4(t / aspect, 0.0f, 0.0f, 0.0f),
                                 Vector4(0.0f, t, 0.0f, 0.0f),
                                 Vector4(0.0f, 0.0f, (n + f) / (n - f), -1.0f),
                                 Vector4(0.0f, 0.0f, 2.0f * n * f / (n - f), 0.0f));
        }

        const Vector3 forward = Forward(rotation);
        const Vector3 up = RotateVectorByQuat(rotation, Vector3(0.0f, 1.0f, 0.0f));
        camera->m_Projection = projection;
        camera->m_View = MakeLookAt(position, position + forward, up);
        // Projection times view, in that order: world positions are multiplied from the right and
        // so pass through the view first.
        camera->m_ViewProjection = MultiplyMatrix4(camera->m_Projection, camera->m_View);
        camera->m_LastPosition = Vector4(position.x, position.y, position.z, 0.0f);
        camera->m_LastRotation = rotation;
        camera->m_Dirty = 0;
    }

    // Computes at once, whether or not the camera is marked dirty. An unknown handle is ignored.
    void UpdateRenderCamera(HRenderContext rc, HRenderCamera handle, const Vector3& position, const Quat& rotation)
    {
        RenderCamera* camera = GetRenderCamera(rc, handle);
        if (camera)
            ComputeRenderCamera(camera, GetWindowSizes(rc), position, rotation);
    }

    // ------------------------------------------------------------------
    // Conversions

    // The viewport in pixels; a degenerate one is the whole window.
    static void GetPixelViewport(const RenderCamera* camera, const RenderCameraWindow& window, float out[4])
    {
        const float W = window.m_WindowWidth > 0.0f ? window.m_WindowWidth : 1.0f;
        const float H = window.m_WindowHeight > 0.0f ? window.m_WindowHeight : 1.0f;
        const float* v = camera->m_Data.m_Viewport;
        // Viewport entries are fractions of the window: in an 800x600 window, {0.5, 0, 0.5, 1}
        // becomes x 400, y 0, width 400, height 600.
        const float vw = W * v[2];
        const float vh = H * v[3];
        // The conversions divide by this width and height, so zero, negative and NaN sizes must
        // not get through.
        if (!(vw > 0.0f) || !(vh > 0.0f))
        {
            out[0] = 0.0f; out[1] = 0.0f; out[2] = W; out[3] = H;
            return;
        }
        out[0] = W * v[0]; out[1] = H * v[1]; out[2] = vw; out[3] = vh;
    }

    static Vector3 CameraPosition(const RenderCamera* camera)
    {
        return Vector3(camera->m_LastPosition.x, camera->m_LastPosition.y, camera->m_LastPosition.z);
    }

    // Casts a ray through the pixel and follows it to depth z, which is measured along the
    // camera's forward direction and not along the ray. Returns 0 on success; on failure out_world
    // is not written.
    int32_t RenderCameraScreenToWorld(const RenderCamera* camera, const RenderCameraWindow& window, float x, float y, float z, Vector3* out_world)
    {
        float viewport[4];
        GetPixelViewport(camera, window, viewport);
        // Maps pixels to the range -1 to 1 across the viewport: with x 400 and width 400, pixel
        // 600 gives 0. As y is not flipped, y grows upwards from the bottom edge.
        const float nx = (x - viewport[0]) / viewport[2] * 2.0f - 1.0f;
        const float ny = (y - viewport[1]) / viewport[3] * 2.0f - 1.0f;

        const Matrix4 inverse = InvertMatrix4(camera->m_ViewProjection);
        // The same pixel taken back to the world on the near plane and on the far plane; the two
        // points define the ray for both kinds of projection.
        Vector4 near4 = inverse * Vector4(nx, ny, -1.0f, 1.0f);
        Vector4 far4 = inverse * Vector4(nx, ny, 1.0f, 1.0f);
        if (fabsf(near4.w) < 1e-6f || fabsf(far4.w) < 1e-6f)
            return RENDER_CAMERA_RESULT_NOT_CONVERTIBLE;
        const Vector3 near_point = Vector3(near4.x, near4.y, near4.z) / near4.w;
        const Vector3 far_point = Vector3(far4.x, far4.y, far4.z) / far4.w;
        const Vector3 delta = far_point - near_point;
        // Rejects coinciding points, which have no direction, and also NaN, which passes the w
        // test above.
        if (!(LengthSqr(delta) > 0.0f))
            return RENDER_CAMERA_RESULT_NOT_CONVERTIBLE;
        const Vector3 d = Normalize(delta);

        const Vector3 forward = Normalize(Forward(camera->m_LastRotation));
        const float fd = Dot(forward, d);
        // A ray at right angles to the forward direction never changes depth, so no distance along
        // it would reach z.
        if (!(fabsf(fd) >= 1e-6f))
            return RENDER_CAMERA_RESULT_NOT_CONVERTIBLE;
        // The depth still missing at the near point, divided by the depth gained per unit along
        // the ray. With the near point at depth 1 and z at 10, the centre ray (fd 1) needs 9
        // units, while a ray with fd 0.5 needs 18.
        const float t = (z - Dot(forward, near_point - CameraPosition(camera))) / fd;
        *out_world = near_point + d * t;
        return 0;
    }

    // The inverse of RenderCameraScreenToWorld: the z it returns is the same forward depth, so the
    // result can be passed back to get the world position again.
    int32_t RenderCameraWorldToScreen(const RenderCamera* camera, const RenderCameraWindow& window, const Vector3& world, Vector3* out_screen)
    {
        const Vector4 clip = camera->m_ViewProjection * Vector4(world.x, world.y, world.z, 1.0f);
        // Avoids dividing by a w near zero, as for a point level with a perspective camera; NaN is
        // refused too. Points behind the camera are not refused, and callers can tell them by a
        // negative out_screen z.
        if (!(fabsf(clip.w) >= 1e-6f))
            return RENDER_CAMERA_RESULT_NOT_CONVERTIBLE;
        float viewport[4];
        GetPixelViewport(camera, window, viewport);
        const float nx = clip.x / clip.w;
        const float ny = clip.y / clip.w;
        const Vector3 forward = Normalize(Forward(camera->m_LastRotation));
        out_screen->x = (nx + 1.0f) * 0.5f * viewport[2] + viewport[0];
        out_screen->y = (ny + 1.0f) * 0.5f * viewport[3] + viewport[1];
        out_screen->z = Dot(world - CameraPosition(camera), forward);
        return 0;
    }

    // Looks up the handle and uses the current window sizes, together with the matrices of the
    // last computation. An unknown handle gives the same result code as a failed conversion.
    int32_t RenderCameraScreenToWorld(HRenderContext rc, HRenderCamera handle, float x, float y, float z, Vector3* out_world)
    {
        RenderCamera* camera = GetRenderCamera(rc, handle);
        if (!camera)
            return RENDER_CAMERA_RESULT_NOT_CONVERTIBLE;
        return RenderCameraScreenToWorld(camera, GetWindowSizes(rc), x, y, z, out_world);
    }

    int32_t RenderCameraWorldToScreen(HRenderContext rc, HRenderCamera handle, const Vector3& world, Vector3* out_screen)
    {
        RenderCamera* camera = GetRenderCamera(rc, handle);
        if (!camera)
            return RENDER_CAMERA_RESULT_NOT_CONVERTIBLE;
        return RenderCameraWorldToScreen(camera, GetWindowSizes(rc), world, out_screen);
    }
}
