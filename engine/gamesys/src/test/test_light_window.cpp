// The light component on a real OpenGL context (Mesa under Xvfb): the
// "LightBuffer" uniform block read back from the device holds the light of
// a game object in the update, at its position, with its resource's values.
#include "test/test_opengl_window.h"
#include "../../../gameobject/src/test/test_gameobject.h"
#include "test_light_world.h"

#include <string.h>

#include <string>
#include <vector>

#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/light.h>
#include <qesdk/render/render.h>
#include <qetest/files.h>
#include <qetest/protoc.h>

#include "graphics/opengl/graphics_opengl_private.h"
#include "render/render_private.h"

using namespace qeGameSystem;
using namespace qeGameObject;
using namespace qeGraphics;

namespace
{
    // Fixture that puts a collection, a resource factory and a light component over a render
    // context on the window's OpenGL context. The test writes its files into m_Dir, which the
    // factory mounts, and reads the result back from the device instead of from the render
    // context's own copy.
    class LightWindowTest : public qeOpenGLWindowTest::OpenGLWindowTest
    {
    protected:
        bool UseJobs() override { return false; }

        qeRender::HRenderContext              m_Render = 0;
        qeTest::TempDir                       m_Dir{"qe_light_window"};
        qeResource::HFactory                  m_Factory = 0;
        HRegister                             m_Register = 0;
        qeGameObjectTest::PrototypeTypeContext m_Prototypes;
        // Registered by pointer with the component type, so it has to keep its address while
        // m_Register is in use. As a fixture member it is destroyed after TearDown has deleted the
        // register.
        LightContext                          m_LightContext;
        HCollection                           m_Collection = 0;

        void SetUp() override
        {
            qeOpenGLWindowTest::OpenGLWindowTest::SetUp();
            // A skip or a fatal failure in the base SetUp ends just that function, so it has to be
            // checked here before m_Context is used.
            if (IsSkipped() || HasFatalFailure())
                return;
            qeRender::RenderContextParams render_params;
            render_params.m_MaxDrawCalls = 16;
            render_params.m_MaxCharacters = 64;
            render_params.m_MaxBatches = 4;
            m_Render = qeRender::NewRenderContext(m_Context, render_params);
            ASSERT_NE(nullptr, m_Render);

            m_Register = NewRegister();
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // The temporary directory is the factory's root: "/lamp.goc" in the test is the file
            // "lamp.goc" in m_Dir.
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            m_Prototypes.m_Register = m_Register;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", &m_Prototypes, 0, qeGameObjectTest::PrototypeCreate, 0,
                                                                 qeGameObjectTest::PrototypeDestroy, 0));
            // This has to come before RegisterLightComponent, which looks the "lightc" resource
            // type up in the factory by its extension.
            ASSERT_EQ(qeResource::RESULT_OK, qeLightTest::AddLightResourceType(m_Factory, m_Render));
            m_LightContext.m_RenderContext = m_Render;
            m_LightContext.m_MaxLightCount = 2;
            ASSERT_EQ(RESULT_OK, qeLightTest::RegisterLightComponent(m_Register, m_Factory, &m_LightContext));
            m_Collection = NewCollection("main", m_Factory, m_Register, 8, 0, 0);
            ASSERT_NE(0u, m_Collection);
        }

        void TearDown() override
        {
            // The collection goes first because it was made from the factory and the register; the
            // render context goes after the factory, whose "lightc" type has it as context. The
            // null checks cover a SetUp that stopped halfway.
            if (m_Collection)
                DeleteCollection(m_Collection);
            if (m_Register)
                DeleteRegister(m_Register);
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            if (m_Render)
                qeRender::DeleteRenderContext(m_Render, 0);
            qeOpenGLWindowTest::OpenGLWindowTest::TearDown();
        }

        // The bytes of the light block as the GPU holds them.
        std::vector<float> ReadLightBuffer()
        {
            qeGraphics::OpenGLUniformBuffer* record = (qeGraphics::OpenGLUniformBuffer*)m_Render->m_LightBuffer;
            // The size is in bytes, hence the division by 4. The -1 filling makes a failed mapping
            // show up as wrong values: f[3] would be -1 instead of 1.
            std::vector<float> floats(record->m_Size / 4, -1.0f);
            g_GL.m_BindBuffer(GL_UNIFORM_BUFFER, OpenGLGetGLName((qeGraphics::OpenGLContext*)m_Context, record->m_NameIndex));
            const void* data = g_GL.m_MapBuffer(GL_UNIFORM_BUFFER, GL_READ_ONLY);
            if (data)
                memcpy(floats.data(), data, record->m_Size);
            g_GL.m_UnmapBuffer(GL_UNIFORM_BUFFER);
            g_GL.m_BindBuffer(GL_UNIFORM_BUFFER, 0);
            return floats;
        }
    };

    TEST_F(LightWindowTest, TheComponentsLightReachesTheLightBuffer)
    {
        const std::string text =
            "tags: \"spot_light\"\n"
            "data { struct {\n"
            "  fields { key: \"color\" value { list { values { number: 0.5 } values { number: 0.25 } values { number: 1 } } } }\n"
            "  fields { key: \"intensity\" value { number: 3 } }\n"
            "  fields { key: \"range\" value { number: 8 } }\n"
            "  fields { key: \"inner_cone_angle\" value { number: 0.25 } }\n"
            "  fields { key: \"outer_cone_angle\" value { number: 0.5 } }\n"
            "} }\n";
        qeTest::WriteFile(m_Dir / "spot.lightc", qeLightTest::LightFile(text));
        qeTest::WriteFile(m_Dir / "lamp.goc", "light /spot.lightc\n");
        HInstance lamp = CreateInstance(m_Collection, "/lamp.goc");
        ASSERT_NE(0u, lamp);
        SetInstancePosition(lamp, qeVMath::Vector3(1, -2, 3));
        // The scale reaches the shader through the range: 8 x 2 gives the 16 expected below.
        SetInstanceScale(lamp, 2.0f);
        ASSERT_TRUE(Init(m_Collection));

        UpdateContext context;
        context.m_DT = 0.016f;
        ASSERT_TRUE(Update(m_Collection, &context));
        qeRender::SetFrameTime(m_Render, 0.0f, 0.016f);
        ASSERT_TRUE(Render(m_Collection));
        ASSERT_TRUE(qeRender::BindLightBuffer(m_Render, 0, 1));
        std::vector<float> f = ReadLightBuffer();
        // Four floats stand ahead of the lights and one light takes sixteen, so one light needs 4
        // + 16 = 20.
        ASSERT_GE(f.size(), 20u);
        EXPECT_EQ(1.0f, f[3]) << "one light in use";
        // Position, colour, direction (unrotated: -z) with range x scale,
        // then type, intensity and the cones.
        const float expected[16] = {1, -2, 3, 1, 0.5f, 0.25f, 1, 1, 0, 0, -1, 16, qeRender::LIGHT_TYPE_SPOT, 3, 0.25f, 0.5f};
        // The first light starts at float 4: expected[11], the scaled range 16, is compared with
        // f[15].
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(expected[i], f[4 + i], 1e-5f) << "float " << i;
        qeRender::UnbindLightBuffer(m_Render);
    }
}
