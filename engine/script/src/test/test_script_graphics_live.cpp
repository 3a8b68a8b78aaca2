// The "graphics" module over the running OpenGL device (Mesa under Xvfb):
// the constants that depend on the device are there exactly when the
// device supports what they name, and the adapter information is the
// device's own.
#include "test_script.h"

#include <string>

#include <qesdk/graphics/graphics.h>
#include <qesdk/platform/window.h>
#include <qesdk/script/script_graphics.h>
#include <qetest/display.h>

#include "graphics/graphics_private.h"

using namespace qeScriptTest;

namespace
{
    class ScriptGraphicsLiveTest : public ScriptTest
    {
    protected:
        void SetUp() override
        {
            // Stands before anything is created: if SetUp ends here, the members keep their
            // initial values and TearDown only resets the registry.
            QE_REQUIRE_DISPLAY();
            qeGraphics::ResetAdapterRegistryForTesting();
            qeGraphics::RegisterOpenGLAdapter();
            // A fatal failure in SetUp skips the test body, but GoogleTest still calls TearDown,
            // which therefore has to cope with every partly finished state below.
            ASSERT_TRUE(qeGraphics::InstallAdapter());

            // The window comes first because the graphics context is created for it.
            m_Window = qePlatform::NewWindow();
            ASSERT_NE(m_Window, nullptr);
            qePlatform::WindowParams window_params;
            window_params.m_GraphicsApi = qePlatform::PLATFORM_GRAPHICS_API_OPENGL;
            window_params.m_Width = 32;
            window_params.m_Height = 32;
            ASSERT_EQ(qePlatform::OpenWindow(m_Window, window_params), 0);
            qeTest::KeepGraphicsDriversLoaded();

            qeGraphics::ContextParams params;
            params.m_Window = m_Window;
            params.m_Width = 32;
            params.m_Height = 32;
            params.m_VerifyGraphicsCalls = 1;
            m_Graphics = qeGraphics::NewContext(params);
            ASSERT_NE(m_Graphics, nullptr);

            // Started after the device, so that an earlier failure leaves no script state behind;
            // the flag tells TearDown that there is one to close.
            ScriptTest::SetUp();
            m_ScriptStarted = true;
            // The module registers once per Lua state: register it again over the device.
            ExpectRun("package.loaded.graphics = nil; graphics = nil");
            // Needs L, which the base SetUp provides, and the finished context, whose formats and
            // features decide which constants are added.
            qeScript::InitializeGraphics(L, m_Graphics);
        }

        void TearDown() override
        {
            // Everything is taken down in the reverse order of creation: the script state that was
            // given the context, then the context, then the window it draws to. Each step is
            // skipped when SetUp did not get that far.
            if (m_ScriptStarted)
                ScriptTest::TearDown();
            if (m_Graphics)
            {
                // The window's resources are released while the context still exists, and the
                // window is closed only after the context is deleted.
                qeGraphics::ReleaseWindowResources(m_Graphics);
                qeGraphics::DeleteContext(m_Graphics);
            }
            if (m_Window)
            {
                qeTest::KeepGraphicsDriversLoaded();
                qePlatform::CloseWindow(m_Window);
                qePlatform::DeleteWindow(m_Window);
            }
            qeGraphics::ResetAdapterRegistryForTesting();
        }

        // "name" or "nil": what the module must hold under name.
        static std::string Expected(bool present, uint32_t value)
        {
            // The text is pasted into Lua source, so "nil" becomes the literal and matches a field
            // that is absent. For format 25 the result is "25" when supported and "nil" when not.
            return present ? std::to_string(value) : std::string("nil");
        }

        qePlatform::HWindow  m_Window = 0;
        qeGraphics::HContext m_Graphics = 0;
        bool                 m_ScriptStarted = false;
    };

    TEST_F(ScriptGraphicsLiveTest, ConditionalConstantsFollowTheRunningDevice)
    {
        using namespace qeGraphics;
        // One script collects all checks, each generated from what the device itself answers; a
        // mismatch fails with the name and value of the constant.
        std::string script = "local function check(name, expected)\n"
                             "    assert(graphics[name] == expected, name .. ' = ' .. tostring(graphics[name]))\n"
                             "end\n";
        // Both counters guard against a loop that skips everything and would then pass without
        // having checked anything.
        int checked_formats = 0;
        int supported_formats = 0;
        // Includes TEXTURE_FORMAT_R32UI, the last format that the module can offer, with the value
        // 32.
        for (uint32_t f = 0; f <= TEXTURE_FORMAT_R32UI; ++f)
        {
            TextureFormat format = (TextureFormat) f;
            if (format == TEXTURE_FORMAT_DEPTH || format == TEXTURE_FORMAT_STENCIL)
                continue;   // always there
            const char* name = TextureFormatToString(format);
            if (name[0] == '<')
                continue;   // unnamed formats are not in the module
            bool supported = IsTextureFormatSupported(m_Graphics, format);
            supported_formats += supported ? 1 : 0;
            ++checked_formats;
            // Unsupported formats are checked as well, and have to be nil. A supported RGBA, for
            // example, gives check('TEXTURE_FORMAT_RGBA', 3).
            script += std::string("check('") + name + "', " + Expected(supported, f) + ")\n";
        }
        bool multi_target = IsContextFeatureSupported(m_Graphics, CONTEXT_FEATURE_MULTI_TARGET_RENDERING);
        bool textures_3d = IsContextFeatureSupported(m_Graphics, CONTEXT_FEATURE_3D_TEXTURES);
        // The colour bits are 1 shifted by the attachment number, so colour 1 is 2 and colour 3 is
        // 8. One feature decides over both.
        script += "check('BUFFER_TYPE_COLOR1_BIT', " + Expected(multi_target, 2) + ")\n";
        script += "check('BUFFER_TYPE_COLOR3_BIT', " + Expected(multi_target, 8) + ")\n";
        script += "check('TEXTURE_TYPE_3D', " + Expected(textures_3d, 2) + ")\n";
        script += "check('TEXTURE_TYPE_IMAGE_3D', " + Expected(textures_3d, 5) + ")\n";
        script += "check('TEXTURE_FORMAT_DEPTH', 6)\n";
        ExpectRun(script.c_str());

        // Mesa's desktop context: more than the plain formats, and the
        // formats no OpenGL context creates stay absent.
        EXPECT_GT(checked_formats, 20);
        // Six is the number of plain formats that a bare base context offers, so a real device has
        // to exceed it.
        EXPECT_GT(supported_formats, 6);
        EXPECT_TRUE(multi_target);
        EXPECT_TRUE(textures_3d);
        ExpectRun("assert(graphics.TEXTURE_FORMAT_RGBA == 3 and graphics.TEXTURE_FORMAT_RGBA32F == 25)\n"
                  "assert(graphics.TEXTURE_FORMAT_RGBA32UI == nil and graphics.TEXTURE_FORMAT_BGRA8U == nil)\n");
    }

    TEST_F(ScriptGraphicsLiveTest, AdapterInfoIsTheDevicesOwn)
    {
        uint16_t major = 0, minor = 0;
        // The expected values come from the native queries on the same context, so the test does
        // not depend on which driver is running.
        qeGraphics::GetApiVersion(m_Graphics, &major, &minor);
        qeGraphics::DeviceLimits limits;
        qeGraphics::GetDeviceLimits(m_Graphics, &limits);
        uint32_t extensions = qeGraphics::GetNumSupportedExtensions(m_Graphics);
        bool compute = qeGraphics::IsContextFeatureSupported(m_Graphics, qeGraphics::CONTEXT_FEATURE_COMPUTE_SHADER);

        // The feature list is turned into a set because its length and order depend on the device.
        // A missing feature reads as nil there, and "or false" makes it comparable with the
        // literal true or false pasted in.
        std::string script =
            "local info = graphics.get_adapter_info()\n"
            "assert(info.family == 'opengl', info.family)\n"
            "assert(info.version_major == " + std::to_string(major) + " and info.version_minor == " + std::to_string(minor) + ")\n"
            "assert(#info.extensions == " + std::to_string(extensions) + ", #info.extensions)\n"
            "assert(info.limits.max_texture_size_2d == " + std::to_string(limits.m_MaxTextureSize2D) + ")\n"
            "assert(info.limits.max_vertex_attributes == " + std::to_string(limits.m_MaxVertexAttributes) + ")\n"
            "local features = {}\n"
            "for _, f in ipairs(info.features) do features[f] = true end\n"
            "assert(features[graphics.CONTEXT_FEATURE_VSYNC])\n"
            "assert(features[graphics.CONTEXT_FEATURE_INSTANCING])\n"
            "assert((features[graphics.CONTEXT_FEATURE_COMPUTE_SHADER] or false) == " + (compute ? "true" : "false") + ")\n"
            "local adapters = graphics.get_engine_adapters()\n"
            "assert(#adapters == 1 and adapters[1] == 'opengl')\n";
        ExpectRun(script.c_str());
        // Version 4.5 becomes 45, so this asks for at least OpenGL 3.3.
        EXPECT_GE(major * 10 + minor, 33);
        EXPECT_GT(extensions, 0u);
    }
}
