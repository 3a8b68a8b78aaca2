// The "camera" Lua module over a render context with a real script context:
// lookup by handle and by address, the default camera of the conversions,
// the setters (dirty marking, validation) and the module's error texts.
#include "test_render.h"

#include "../../../script/src/test/test_script.h"

#include <qesdk/render/camera.h>
#include <qesdk/script/script_instance.h>

using namespace qeRender;
using namespace qeRenderTest;

namespace
{
    // Every test here runs Lua against a render context built over the script context of the base
    // fixture. Cameras are made in C++ by AddCamera, handed to Lua as global numbers by
    // SetGlobalHandle, and then checked through the module's getters or through the RenderCamera
    // record. Expected failures go through Error, which leaves just the message to compare. The
    // tests delete their own cameras before TearDown deletes the render context.
    class CameraModuleTest : public qeScriptTest::ScriptTest
    {
    protected:
        qeGraphics::Context m_Graphics;
        HRenderContext      m_Render = 0;

        void SetUp() override
        {
            ScriptTest::SetUp();
            InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, FillWindowlessFakeTable);
            // A fatal assertion inside a called helper returns from that helper alone. Without
            // this check SetUp would go on and create a render context with no device installed.
            if (HasFatalFailure())
                return;
            m_Graphics.m_Width = 960;
            m_Graphics.m_Height = 640;
            RenderContextParams params;
            // The script context makes the render context register the camera module in the Lua
            // state L. The last test of the file leaves this field unset.
            params.m_ScriptContext = m_Context;
            params.m_MaxDrawCalls = 16;
            params.m_MaxBatches = 1;
            m_Render = NewRenderContext(&m_Graphics, params);
            ASSERT_NE(nullptr, m_Render);
            // Relative addresses resolve against this instance, main:/go#script. That is why
            // '#cam' in the tests means main:/go#cam.
            SetCurrentInstance(qeScriptTest::KIND_SCRIPT, "main", "/go", "script");
        }

        void TearDown() override
        {
            // Teardown runs in the reverse order of SetUp. The render context goes while the
            // script context it was created with is still there, and the fake device goes after
            // the render context that used it.
            EXPECT_EQ(RESULT_OK, DeleteRenderContext(m_Render, m_Context));
            qeGraphics::ResetAdapterRegistryForTesting();
            ScriptTest::TearDown();
        }

        // A camera owned by main:/<path>#<fragment>, enabled or not, at a
        // position along z (no rotation), with a perspective projection.
        HRenderCamera AddCamera(const char* path, const char* fragment, bool enabled, float z)
        {
            HRenderCamera camera = NewRenderCamera(m_Render);
            qeMessage::URL url;
            qeMessage::ClearURL(&url);
            url.m_Socket = qeHashString64("main");
            url.m_Path = qeHashString64(path);
            url.m_Fragment = qeHashString64(fragment);
            SetRenderCameraURL(m_Render, camera, url);
            RenderCameraData data;
            // The current data is read first, so the fields not assigned below keep the values the
            // new camera was given.
            GetRenderCameraData(m_Render, camera, &data);
            data.m_AspectRatio = 1.0f;
            // This is 90 degrees in radians. With an aspect ratio of 1 the projection scale is 1 /
            // tan(45 degrees) = 1, which the first test checks as m11.
            data.m_Fov = 1.5707963f;
            data.m_NearZ = 0.1f;
            data.m_FarZ = 100.0f;
            SetRenderCameraData(m_Render, camera, data);
            SetRenderCameraEnabled(m_Render, camera, enabled);
            // The update computes the matrices from the data set above and leaves the camera not
            // dirty, so it has to come last. A camera at z = 5 gets a view translation of -5, the
            // m23 the first test reads.
            UpdateRenderCamera(m_Render, camera, qeVMath::Vector3(0.0f, 0.0f, z), qeVMath::Quat());
            return camera;
        }

        void SetGlobalHandle(const char* name, HRenderCamera camera)
        {
            lua_pushnumber(L, (double) camera);
            lua_setglobal(L, name);
        }

        // The error text without the chunk position and the traceback.
        std::string Error(const char* source)
        {
            std::string text = RunError(source);
            // The cut is at the first colon followed by a space, so the colon before a line number
            // does not match. For "chunk:1: Invalid orthographic zoom mode: 3" the result is
            // "Invalid orthographic zoom mode: 3", since a later ": " is left alone.
            size_t colon = text.find(": ");
            if (colon != std::string::npos)
                text = text.substr(colon + 2);
            // The traceback begins on a new line. With no newline, find gives npos and substr
            // keeps the whole text.
            return text.substr(0, text.find('\n'));
        }
    };
}

TEST_F(CameraModuleTest, ListsCamerasAndFindsThemByHandleAndAddress)
{
    ExpectRun("assert(#camera.get_cameras() == 0)\n"
              "assert(camera.ORTHO_MODE_FIXED == 0 and camera.ORTHO_MODE_AUTO_FIT == 1 and camera.ORTHO_MODE_AUTO_COVER == 2)");

    // The enabled state differs between the two cameras, so get_enabled shows which one an address
    // reached. The list holds both of them, in the order they are created here.
    HRenderCamera a = AddCamera("/go", "cam", true, 5.0f);
    HRenderCamera b = AddCamera("/other", "cam", false, 0.0f);
    SetGlobalHandle("a", a);
    SetGlobalHandle("b", b);
    ExpectRun("local list = camera.get_cameras()\n"
              "assert(#list == 2)\n"
              "assert(list[1] == msg.url('main:/go#cam'), tostring(list[1]))\n"
              "assert(list[2] == msg.url('main:/other#cam'))\n"
              // By handle, by url, by text, relative to the calling script.
              "assert(camera.get_enabled(a) == true and camera.get_enabled(b) == false)\n"
              "assert(camera.get_enabled(list[2]) == false)\n"
              "assert(camera.get_enabled('main:/other#cam') == false)\n"
              "assert(camera.get_enabled('#cam') == true)\n"
              "assert(camera.get_view('#cam') == camera.get_view(a))\n"
              "assert(camera.get_view(a).m23 == -5, tostring(camera.get_view(a)))\n"
              "assert(math.abs(camera.get_projection(a).m11 - 1) < 1e-5)\n");

    struct Case { const char* m_Source; const char* m_Error; };
    // A number is taken as a handle, so negative, fractional and huge values end in the handle
    // error and are not cut down to some valid handle. Other types go through address resolution.
    // 0/0 is NaN, for which every ordering comparison is false, so the zoom check has to refuse
    // whatever is not greater than 0; a plain test for <= 0 would let it through.
    const Case cases[] = {
        {"camera.get_fov(0)", "Invalid handle."},
        {"camera.get_fov(4294967295)", "Invalid handle."},
        {"camera.get_fov(65000)", "Invalid handle."},
        {"camera.get_fov(-1)", "Invalid handle."},
        {"camera.get_fov(a + 0.5)", "Invalid handle."},
        {"camera.get_fov(1e300)", "Invalid handle."},
        {"camera.get_fov({})", "Could not resolve URL."},
        {"camera.get_fov(true)", "Could not resolve URL."},
        {"camera.get_fov('a:b:c')", "Could not resolve URL."},
        {"camera.get_fov('#missing')", "Camera 'main:/go#missing' not found."},
        {"camera.set_orthographic_zoom(a, 0)", "Orthographic zoom must be greater than 0."},
        {"camera.set_orthographic_zoom(a, 0/0)", "Orthographic zoom must be greater than 0."},
        {"camera.set_orthographic_mode(a, 3)", "Invalid orthographic zoom mode: 3"},
        {"camera.set_orthographic_mode(a, -1)", "Invalid orthographic zoom mode: -1"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.m_Error, Error(c.m_Source)) << c.m_Source;
    }

    // A handle goes stale with its camera.
    DeleteRenderCamera(m_Render, b);
    // Both ways of lookup have to fail after the deletion: the old number no longer names a
    // camera, and the address is no longer found either.
    EXPECT_EQ("Invalid handle.", Error("camera.get_fov(b)"));
    EXPECT_EQ("Camera 'main:/other#cam' not found.", Error("camera.get_fov('main:/other#cam')"));
    DeleteRenderCamera(m_Render, a);
}

TEST_F(CameraModuleTest, SettersStoreMarkDirtyAndLeaveMatricesAlone)
{
    HRenderCamera a = AddCamera("/go", "cam", true, 0.0f);
    SetGlobalHandle("a", a);
    // AddCamera ended with an update, so the flag starts out clear. The true value expected after
    // the script can then come from the setters alone.
    EXPECT_FALSE(GetRenderCamera(m_Render, a)->m_Dirty);
    // The values 0.5, 50, 2 and 3 are exact in a float and are compared with ==, while 1.2 is not
    // and needs a tolerance. The auto zoom still reads 1 after the zoom was set to 3, so the two
    // are separate values.
    ExpectRun("local before = camera.get_projection(a)\n"
              "camera.set_fov(a, 1.2)\n"
              "assert(math.abs(camera.get_fov(a) - 1.2) < 1e-6)\n"
              // The matrices change only at the next camera update.
              "assert(camera.get_projection(a) == before)\n"
              "camera.set_near_z(a, 0.5) camera.set_far_z(a, 50) camera.set_aspect_ratio(a, 2)\n"
              "assert(camera.get_near_z(a) == 0.5 and camera.get_far_z(a) == 50 and camera.get_aspect_ratio(a) == 2)\n"
              "camera.set_orthographic_zoom(a, 3)\n"
              "assert(camera.get_orthographic_zoom(a) == 3)\n"
              "camera.set_orthographic_mode(a, camera.ORTHO_MODE_AUTO_COVER)\n"
              "assert(camera.get_orthographic_mode(a) == 2)\n"
              "camera.set_auto_aspect_ratio(a, true)\n"
              "assert(camera.get_auto_aspect_ratio(a) == true)\n"
              "assert(camera.get_orthographic_auto_zoom(a) == 1)\n"
              // A value that is not a number stores 0.
              "camera.set_near_z(a, 'x')\n"
              "assert(camera.get_near_z(a) == 0)\n");
    RenderCamera* camera = GetRenderCamera(m_Render, a);
    EXPECT_TRUE(camera->m_Dirty);
    // This reads the record directly, so a getter and a setter that agreed on a wrong field would
    // still be caught.
    EXPECT_EQ(ORTHO_MODE_AUTO_COVER, camera->m_Data.m_OrthographicMode);
    EXPECT_TRUE(camera->m_Data.m_AutoAspectRatio);
    DeleteRenderCamera(m_Render, a);
}

TEST_F(CameraModuleTest, ConversionsUseTheEnabledCameraInTheHighestSlot)
{
    ExpectRun("assert(camera.screen_to_world ~= nil)");
    HRenderCamera low = AddCamera("/low", "cam", true, 10.0f);
    HRenderCamera high = AddCamera("/high", "cam", true, 20.0f);
    // This camera is created last but disabled, so the default choice has to pass over it and give
    // depth 20, not 30. When it is named explicitly it still works: depth 7 in front of z = 30 is
    // world z 23, and the variant without a depth lands just past the near plane of 0.1, at about
    // 29.9.
    HRenderCamera off = AddCamera("/off", "cam", false, 30.0f);
    SetGlobalHandle("low", low);
    SetGlobalHandle("off", off);

    // The depth of the origin from each camera tells which one was used.
    ExpectRun("local p = camera.world_to_screen(vmath.vector3(0, 0, 0))\n"
              "assert(math.abs(p.z - 20) < 1e-4, tostring(p))\n"
              "p = camera.world_to_screen(vmath.vector3(0, 0, 0), low)\n"
              "assert(math.abs(p.z - 10) < 1e-4, tostring(p))\n"
              "p = camera.world_to_screen(vmath.vector3(0, 0, 0), off)\n"
              "assert(math.abs(p.z - 30) < 1e-4, tostring(p))\n"
              // The point 7 in front of the camera, straight ahead.
              "local w = camera.screen_to_world(vmath.vector3(p.x, p.y, 7), off)\n"
              "assert(math.abs(w.x) < 1e-3 and math.abs(w.y) < 1e-3 and math.abs(w.z - 23) < 1e-3, tostring(w))\n"
              "local n = camera.screen_xy_to_world(p.x, p.y, off)\n"
              "assert(math.abs(n.z - (30 - 0.1001)) < 1e-3, tostring(n))\n");
    // A point on the camera plane has no image.
    EXPECT_EQ("Can't convert position (-4)", Error("camera.world_to_screen(vmath.vector3(1, 0, 10), low)"));

    // The third camera was never enabled, so after these two calls no camera qualifies as the
    // default. An explicit nil for the camera argument behaves like leaving it out.
    SetRenderCameraEnabled(m_Render, low, false);
    SetRenderCameraEnabled(m_Render, high, false);
    EXPECT_EQ("No camera found.", Error("camera.screen_to_world(vmath.vector3(0, 0, 1))"));
    EXPECT_EQ("No camera found.", Error("camera.screen_xy_to_world(0, 0, nil)"));
    EXPECT_EQ("No camera found.", Error("camera.world_to_screen(vmath.vector3(0, 0, 1))"));
    DeleteRenderCamera(m_Render, low);
    DeleteRenderCamera(m_Render, high);
    DeleteRenderCamera(m_Render, off);
}

// This is a plain TEST without the fixture, so it installs the fake device and resets the adapter
// registry itself.
TEST(CameraModule, RegisteredOnlyWithAScriptContextAndFinalisedWithTheRenderContext)
{
    InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL);
    RenderContextParams params;
    params.m_MaxBatches = 1;
    // Without a script context there is no Lua state to register in; a
    // second context after the first is deleted is accepted.
    for (int i = 0; i < 2; ++i)
    {
        HRenderContext rc = NewRenderContext((qeGraphics::HContext) &Device(), params);
        ASSERT_NE(nullptr, rc);
        EXPECT_EQ(RESULT_OK, DeleteRenderContext(rc, 0));
    }
    qeGraphics::ResetAdapterRegistryForTesting();
}
