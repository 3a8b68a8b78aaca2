// Render cameras: the registry of the render context, projections of the
// three orthographic modes and of perspective, and the screen <-> world
// conversions, against given window sizes (no window needed).
#include "test_render.h"

#include <math.h>

#include <qesdk/render/camera.h>

using namespace qeRender;
using namespace qeRenderTest;
using namespace qeVMath;

namespace
{
    RenderCameraWindow Window(float w, float h, float bw, float bh, float scale = 1.0f)
    {
        RenderCameraWindow window = { w, h, bw, bh, scale };
        return window;
    }

    RenderCameraData OrthoData(float zoom, OrthoMode mode)
    {
        RenderCameraData d;
        memset(&d, 0, sizeof(d));
        d.m_Viewport[2] = d.m_Viewport[3] = 1.0f;
        d.m_NearZ = -1.0f;
        d.m_FarZ = 1.0f;
        d.m_OrthographicZoom = zoom;
        d.m_OrthographicProjection = 1;
        d.m_OrthographicMode = mode;
        return d;
    }

    TEST_F(RenderTest, CameraRegistry)
    {
        HRenderCamera a = NewRenderCamera(m_Context);
        HRenderCamera b = NewRenderCamera(m_Context);
        ASSERT_NE(0u, a);
        ASSERT_NE(a, b);
        EXPECT_EQ(2u, GetRenderCameraCount(m_Context));

        // Defaults of a new camera.
        RenderCamera* camera = GetRenderCamera(m_Context, a);
        ASSERT_NE(nullptr, camera);
        EXPECT_EQ(1.0f, camera->m_Data.m_Viewport[2]);
        EXPECT_EQ(1.0f, camera->m_Data.m_OrthographicZoom);
        EXPECT_EQ(1.0f, GetRenderCameraOrthographicAutoZoom(m_Context, a));
        EXPECT_EQ(0, camera->m_Dirty);
        EXPECT_EQ(0, camera->m_Enabled);

        // Owner lookup: first in slot order, byte for byte.
        qeMessage::URL url;
        memset(&url, 0, sizeof(url));
        url.m_Path = 42;
        SetRenderCameraURL(m_Context, b, url);
        EXPECT_EQ(b, GetRenderCameraByUrl(m_Context, url));
        url.m_Fragment = 1;
        EXPECT_EQ(0u, GetRenderCameraByUrl(m_Context, url));

        // A zoom that is not above 0 is stored as 1.
        RenderCameraData data = OrthoData(0.0f, ORTHO_MODE_FIXED);
        SetRenderCameraData(m_Context, a, data);
        RenderCameraData out;
        GetRenderCameraData(m_Context, a, &out);
        EXPECT_EQ(1.0f, out.m_OrthographicZoom);
        EXPECT_EQ(1, out.m_OrthographicProjection);
        SetRenderCameraEnabled(m_Context, a, true);
        EXPECT_EQ(1, camera->m_Enabled);

        // A deleted camera's handle is stale; its slot is reused under a new handle.
        DeleteRenderCamera(m_Context, a);
        EXPECT_EQ(nullptr, GetRenderCamera(m_Context, a));
        EXPECT_EQ(1.0f, GetRenderCameraOrthographicAutoZoom(m_Context, a));
        DeleteRenderCamera(m_Context, a);
        HRenderCamera c = NewRenderCamera(m_Context);
        EXPECT_EQ(a & 0xFFFF, c & 0xFFFF);
        EXPECT_NE(a, c);
        EXPECT_EQ(nullptr, GetRenderCamera(m_Context, 0));
        EXPECT_EQ(nullptr, GetRenderCamera(m_Context, 0xFFFFFFFF));
        // b and c are left to the context's deletion (no leak under ASan).
    }

    TEST_F(RenderTest, CameraRegistryStopsAtItsLimit)
    {
        // 65532 cameras fill every slot the 16-bit index can grow to in steps
        // of 4. The slots are made at once here: growing four at a time
        // copies gigabytes under the address sanitizer.
        m_Context->m_RenderCameras.Allocate(65532);
        std::vector<HRenderCamera> handles;
        for (uint32_t i = 0; i < 65532; ++i)
            handles.push_back(NewRenderCamera(m_Context));
        EXPECT_NE(0u, handles.back());
        qeTest::LogCapture log;
        EXPECT_EQ(0u, NewRenderCamera(m_Context));
        EXPECT_TRUE(log.Contains("Too many render cameras (65532)."));
        DeleteRenderCamera(m_Context, handles[7]);
        EXPECT_NE(0u, NewRenderCamera(m_Context));
    }

    TEST(RenderCamera, OrthographicModes)
    {
        RenderCamera camera;
        memset((void*) &camera, 0, sizeof(camera));
        struct Case { float m_Zoom; OrthoMode m_Mode; RenderCameraWindow m_Window; float m_AutoZoom; float m_Width; float m_Height; };
        const Case cases[] = {
            // A fixed zoom of 2 in a 960 x 640 window spans 480 x 320.
            { 2.0f, ORTHO_MODE_FIXED,       Window(960, 640, 960, 640),  1.0f,    480.0f, 320.0f },
            // 1920 x 1080 over a 960 x 640 backbuffer: fit takes the smaller ratio, cover the larger.
            { 1.0f, ORTHO_MODE_AUTO_FIT,    Window(1920, 1080, 960, 640), 1.6875f, 1920.0f / 1.6875f, 640.0f },
            { 1.0f, ORTHO_MODE_AUTO_COVER,  Window(1920, 1080, 960, 640), 2.0f,    960.0f, 540.0f },
            // The display scale divides the span.
            { 1.0f, ORTHO_MODE_FIXED,       Window(960, 640, 960, 640, 2.0f), 1.0f, 480.0f, 320.0f },
            // A backbuffer of size 0 counts as 1.
            { 1.0f, ORTHO_MODE_AUTO_FIT,    Window(100, 50, 0, 0),        50.0f,   2.0f, 1.0f },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_AutoZoom);
            camera.m_Data = OrthoData(c.m_Zoom, c.m_Mode);
            camera.m_Dirty = 1;
            ComputeRenderCamera(&camera, c.m_Window, Vector3(10.0f, 20.0f, 0.0f), Quat());
            EXPECT_FLOAT_EQ(c.m_AutoZoom, camera.m_OrthographicAutoZoom);
            EXPECT_FLOAT_EQ(2.0f / c.m_Width, camera.m_Projection.m_Col[0].x);
            EXPECT_FLOAT_EQ(2.0f / c.m_Height, camera.m_Projection.m_Col[1].y);
            EXPECT_FLOAT_EQ(-1.0f, camera.m_Projection.m_Col[2].z);   // 2 / (n - f) with n -1, f 1
            EXPECT_EQ(0, camera.m_Dirty);
            // Centred on the position: its corners map to the clip corners.
            Vector4 corner = camera.m_ViewProjection * Vector4(10.0f + c.m_Width / 2, 20.0f + c.m_Height / 2, 0.0f, 1.0f);
            EXPECT_NEAR(1.0f, corner.x, 1e-4f);
            EXPECT_NEAR(1.0f, corner.y, 1e-4f);
        }
    }

    TEST(RenderCamera, Perspective)
    {
        RenderCamera camera;
        memset((void*) &camera, 0, sizeof(camera));
        camera.m_Data.m_Viewport[2] = camera.m_Data.m_Viewport[3] = 1.0f;
        camera.m_Data.m_Fov = (float) M_PI / 2.0f;
        camera.m_Data.m_NearZ = 1.0f;
        camera.m_Data.m_FarZ = 100.0f;
        camera.m_Data.m_AspectRatio = 2.0f;
        ComputeRenderCamera(&camera, Window(960, 640, 960, 640), Vector3(), Quat());
        EXPECT_NEAR(0.5f, camera.m_Projection.m_Col[0].x, 1e-6f);   // t / a with t 1
        EXPECT_NEAR(1.0f, camera.m_Projection.m_Col[1].y, 1e-6f);
        EXPECT_FLOAT_EQ(-1.0f, camera.m_Projection.m_Col[2].w);
        EXPECT_FLOAT_EQ(101.0f / -99.0f, camera.m_Projection.m_Col[2].z);
        EXPECT_FLOAT_EQ(200.0f / -99.0f, camera.m_Projection.m_Col[3].z);
        EXPECT_EQ(0.0f, camera.m_Projection.m_Col[3].w);

        // The automatic aspect ratio takes the window's.
        camera.m_Data.m_AutoAspectRatio = 1;
        ComputeRenderCamera(&camera, Window(960, 640, 960, 640), Vector3(), Quat());
        EXPECT_NEAR(1.0f / 1.5f, camera.m_Projection.m_Col[0].x, 1e-6f);
    }

    TEST(RenderCamera, ScreenWorldRoundTrips)
    {
        RenderCamera camera;
        memset((void*) &camera, 0, sizeof(camera));
        camera.m_Data.m_Viewport[2] = camera.m_Data.m_Viewport[3] = 1.0f;
        camera.m_Data.m_Fov = 1.0f;
        camera.m_Data.m_NearZ = 0.1f;
        camera.m_Data.m_FarZ = 1000.0f;
        camera.m_Data.m_AutoAspectRatio = 1;
        // Turned to look along +X from (5, 1, 2).
        const Quat rotation = MakeQuatRotationY(-(float) M_PI / 2.0f);
        const Vector3 position(5.0f, 1.0f, 2.0f);
        const RenderCameraWindow window = Window(960, 640, 960, 640);
        ComputeRenderCamera(&camera, window, position, rotation);

        // The window centre at depth 30 is the point 30 ahead, and back.
        Vector3 world;
        ASSERT_EQ(0, RenderCameraScreenToWorld(&camera, window, 480.0f, 320.0f, 30.0f, &world));
        EXPECT_NEAR(35.0f, world.x, 1e-2f);
        EXPECT_NEAR(1.0f, world.y, 1e-3f);
        EXPECT_NEAR(2.0f, world.z, 1e-3f);
        Vector3 screen;
        ASSERT_EQ(0, RenderCameraWorldToScreen(&camera, window, Vector3(35.0f, 1.0f, 2.0f), &screen));
        EXPECT_NEAR(480.0f, screen.x, 1e-2f);
        EXPECT_NEAR(320.0f, screen.y, 1e-2f);
        EXPECT_NEAR(30.0f, screen.z, 1e-4f);

        // Off centre, in a viewport of the window's right half.
        camera.m_Data.m_Viewport[0] = 0.5f;
        camera.m_Data.m_Viewport[2] = 0.5f;
        ASSERT_EQ(0, RenderCameraScreenToWorld(&camera, window, 600.0f, 100.0f, 12.5f, &world));
        ASSERT_EQ(0, RenderCameraWorldToScreen(&camera, window, world, &screen));
        EXPECT_NEAR(600.0f, screen.x, 1e-2f);
        EXPECT_NEAR(100.0f, screen.y, 1e-2f);
        EXPECT_NEAR(12.5f, screen.z, 1e-3f);

        // A viewport of width 0 converts against the whole window.
        camera.m_Data.m_Viewport[2] = 0.0f;
        ASSERT_EQ(0, RenderCameraWorldToScreen(&camera, window, Vector3(35.0f, 1.0f, 2.0f), &screen));
        EXPECT_NEAR(480.0f, screen.x, 1e-2f);

        // A point on the camera plane has no image.
        EXPECT_EQ(RENDER_CAMERA_RESULT_NOT_CONVERTIBLE, RenderCameraWorldToScreen(&camera, window, position + Vector3(0.0f, 3.0f, 0.0f), &screen));
    }
}
