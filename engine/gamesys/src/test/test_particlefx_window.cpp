// Particle-effect components drawn on a real OpenGL context (Mesa under
// Xvfb), over the particle test game of src/test/particle_game: a game
// object at the centre of a 32 x 32 window plays an effect of one red
// 16-pixel particle added over black, and the game's render script draws
// the "particle" pass.
#include "../../../render/src/test/test_render_window.h"

#include <string.h>

#include <string>
#include <vector>

#include <particle_fx_ydf.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/particlefx.h>
#include <qesdk/gamesys/render_prototype.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/render/render_script.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>

#include "../../../gameobject/src/test/test_gameobject.h"
#include "../gamesys/components/comp_particlefx_private.h"
#include "test_particlefx.h"
#include "test_resource_types.h"

namespace
{
    using namespace qeGameSystem;

    const char* const RED = "255,0,0,255";
    const char* const BLACK = "0,0,0,255";
    const char* const GREEN = "0,255,0,255";

    class ParticleFxWindowTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        bool UseScriptContext() override { return true; }

        void SetUp() override
        {
            qeRenderTest::RenderWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            m_Factory = qeGameSystemTest::NewFactoryOverCopy(QE_GAMESYS_PARTICLE_GAME_DIR, m_Dir.m_Path);
            ASSERT_NE(nullptr, m_Factory);
            m_Register = qeGameObject::NewRegister();
            ASSERT_NE(nullptr, m_Register);
            m_Prototypes.m_Register = m_Register;
            ASSERT_TRUE(qeGameSystemTest::AddMaterialResourceTypes(m_Factory, m_Context, m_Render));
            const qeGameSystemTest::ResourceType types[] = {
                {"render_scriptc", m_Render, 0, ResRenderScriptCreate, 0, ResRenderScriptDestroy, ResRenderScriptRecreate},
                {"renderc", m_Render, 0, ResRenderPrototypeCreate, 0, ResRenderPrototypeDestroy, ResRenderPrototypeRecreate},
                {"texturesetc", &m_Physics, ResTextureSetPreload, ResTextureSetCreate, 0, ResTextureSetDestroy, ResTextureSetRecreate},
                {"particlefxc", 0, ResParticleFxPreload, ResParticleFxCreate, 0, ResParticleFxDestroy, ResParticleFxRecreate},
                {"goc", &m_Prototypes, 0, qeGameObjectTest::PrototypeCreate, 0, qeGameObjectTest::PrototypeDestroy, 0},
            };
            ASSERT_TRUE(qeGameSystemTest::AddResourceTypes(m_Factory, types));

            ASSERT_TRUE(qeGameSystemTest::RegisterParticleFxType(m_Factory, m_Register, m_Render, &m_TypeContext, &m_Type, &m_TypeIndex));

            qeTest::WriteFile(m_Dir / "/hero.goc", "fx /particles/red.particlefxc\n");
            m_Collection = qeGameObject::NewCollection("main", m_Factory, m_Register, 16, 0, 0);
            ASSERT_NE(0u, m_Collection);
            m_Hero = qeGameObject::CreateInstance(m_Collection, "/hero.goc");
            ASSERT_NE(0u, m_Hero);
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::SetIdentifier(m_Collection, m_Hero, "/hero"));
            qeGameObject::SetInstancePosition(m_Hero, qeVMath::Vector3(m_Width * 0.5f, m_Height * 0.5f, 0.0f));
            // A green effect on the window's top right corner, played by the
            // tests that want it.
            qeTest::WriteFile(m_Dir / "/corner.goc", "fx /particles/green.particlefxc\n");
            qeGameObject::HInstance corner = qeGameObject::CreateInstance(m_Collection, "/corner.goc");
            ASSERT_NE(0u, corner);
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::SetIdentifier(m_Collection, corner, "/corner"));
            qeGameObject::SetInstancePosition(corner, qeVMath::Vector3((float)m_Width, (float)m_Height, 0.0f));
            ASSERT_TRUE(qeGameObject::Init(m_Collection));
        }

        void TearDown() override
        {
            if (m_Collection)
                qeGameObject::DeleteCollection(m_Collection);
            if (m_Register)
            {
                qeGameObject::DeleteRegister(m_Register);
                DestroyParticleFxComponentType(&m_TypeContext, &m_Type);
            }
            if (m_Prototype)
                qeResource::Release(m_Factory, m_Prototype);
            if (m_Factory)
            {
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            qeRenderTest::RenderWindowTest::TearDown();
        }

        void Play(const char* path = "/hero")
        {
            ASSERT_TRUE(qeGameSystemTest::PostToComponent(m_Collection, path, "fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0));
        }

        // One frame: the collection's update and render callbacks, then the
        // render script's draw; the frame read back.
        std::vector<uint8_t> Frame()
        {
            if (!m_Instance)
            {
                EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/particles/particles.renderc", &m_Prototype));
                if (!m_Prototype)
                    return {};
                m_Instance = ((RenderPrototype*)m_Prototype)->m_Instance;
                EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::InitRenderScriptInstance(m_Instance));
            }
            qeGameObject::UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            EXPECT_TRUE(qeGameObject::Update(m_Collection, &context));
            qeRender::ResetRenderList(m_Render);
            EXPECT_TRUE(qeGameObject::Render(m_Collection));
            EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::DispatchRenderScriptInstance(m_Instance));
            EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::UpdateRenderScriptInstance(m_Instance, context.m_DT));
            std::vector<uint8_t> frame = ReadFrame();
            qeRender::ClearRenderObjects(m_Render);
            EXPECT_TRUE(qeGameObject::PostUpdate(m_Collection));
            return frame;
        }

        ParticleFxWorld* World() { return (ParticleFxWorld*)qeGameObject::GetCollectionWorld(m_Collection, m_TypeIndex); }

        qeTest::TempDir                          m_Dir{"qe_particle_window"};
        qeResource::HFactory                     m_Factory = 0;
        PhysicsContext                           m_Physics = {};
        qeGameObject::HRegister                  m_Register = 0;
        qeGameObjectTest::PrototypeTypeContext   m_Prototypes;
        qeGameObject::ComponentTypeCreateContext m_TypeContext = {};
        qeGameObject::ComponentType              m_Type;
        uint32_t                                 m_TypeIndex = 0;
        qeGameObject::HCollection                m_Collection = 0;
        qeGameObject::HInstance                  m_Hero = 0;
        void*                                    m_Prototype = 0;
        qeRender::HRenderScriptInstance          m_Instance = 0;
    };

    // The particle shows red at the centre over the black clear, corners
    // untouched; a second effect of the same file joins the same draw.
    TEST_F(ParticleFxWindowTest, AddsARedParticleAtTheCentreInOneDraw)
    {
        qeTest::LogCapture log;
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(BLACK, Pixel(frame, m_Width / 2, m_Height / 2));
        Play();
        for (int i = 0; i < 3; ++i)
            frame = Frame();
        EXPECT_EQ(RED, Pixel(frame, m_Width / 2, m_Height / 2));
        EXPECT_EQ(RED, Pixel(frame, m_Width / 2 - 6, m_Height / 2 + 6));
        EXPECT_EQ(BLACK, Pixel(frame, 1, 1));
        EXPECT_EQ(BLACK, Pixel(frame, m_Width - 2, m_Height - 2));
        EXPECT_EQ(1u, World()->m_DrawObjects.Size());
        uint32_t vertices = World()->m_VertexTotal;
        EXPECT_EQ(6u, vertices);

        Play();
        for (int i = 0; i < 3; ++i)
            frame = Frame();
        EXPECT_EQ(1u, World()->m_DrawObjects.Size());
        EXPECT_EQ(2 * vertices, World()->m_VertexTotal);
        // Added twice over black: still full red.
        EXPECT_EQ(RED, Pixel(frame, m_Width / 2, m_Height / 2));
        EXPECT_EQ(BLACK, Pixel(frame, 1, 1));
        EXPECT_FALSE(log.Contains("ERROR:")) << log.Contains("");
        EXPECT_FALSE(log.Contains("WARNING:"));
    }

    // Two batches in one vertex buffer, the second drawn from where the
    // first ends: the red particle at the centre and the green one (another
    // blend mode) on the top right corner, three quarters of it outside the
    // window, where the driver clips it. Every pixel is what the two 16-pixel
    // squares cover: the centre's 16 x 16 red, the corner's 8 x 8 green, the
    // rest black.
    TEST_F(ParticleFxWindowTest, BatchesShareTheBufferAndClippedParticlesKeepTheirInside)
    {
        qeTest::LogCapture log;
        Play();
        Play("/corner");
        std::vector<uint8_t> frame;
        for (int i = 0; i < 3; ++i)
            frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(2u, World()->m_DrawObjects.Size());
        EXPECT_EQ(12u, World()->m_VertexTotal);
        const int32_t w = (int32_t)m_Width, h = (int32_t)m_Height;
        uint32_t wrong = 0;
        std::string first_wrong;
        for (int32_t y = 0; y < h; ++y)
        {
            for (int32_t x = 0; x < w; ++x)
            {
                // Rows are read top first.
                bool red = x >= w / 2 - 8 && x < w / 2 + 8 && y >= h / 2 - 8 && y < h / 2 + 8;
                bool green = x >= w - 8 && y < 8;
                std::string pixel = Pixel(frame, x, y);
                if (pixel != (red ? RED : green ? GREEN : BLACK) && wrong++ == 0)
                    first_wrong = "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " + pixel;
            }
        }
        EXPECT_EQ(0u, wrong) << first_wrong;
        EXPECT_FALSE(log.Contains("ERROR:")) << log.Contains("");
        EXPECT_FALSE(log.Contains("WARNING:"));
    }

    // The indices a quad index buffer holds, as the GPU holds them.
    std::vector<uint32_t> ReadIndices(qeGraphics::HContext context, qeGraphics::HIndexBuffer buffer)
    {
        std::vector<uint32_t> indices(qeGraphics::GetIndexBufferSize(buffer) / sizeof(uint32_t));
        qeGraphics::g_GL.m_BindBuffer(GL_ELEMENT_ARRAY_BUFFER,
                          OpenGLGetGLName((qeGraphics::OpenGLContext*)context, ((qeGraphics::OpenGLIndexBuffer*)buffer)->m_NameIndex));
        const void* data = qeGraphics::g_GL.m_MapBuffer(GL_ELEMENT_ARRAY_BUFFER, GL_READ_ONLY);
        if (data)
            memcpy(indices.data(), data, indices.size() * sizeof(uint32_t));
        else
            indices.clear();
        qeGraphics::g_GL.m_UnmapBuffer(GL_ELEMENT_ARRAY_BUFFER);
        qeGraphics::g_GL.m_BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        return indices;
    }

    // A draw indexes its vertices from its first byte on, through one buffer
    // that grows in place as draws need more (a draw queued before the
    // growth keeps a live buffer with the same indices), each particle's six
    // indices taking its vertices 0 1 2 2 4 0. Without a graphics context
    // the draw stays a plain list.
    TEST_F(ParticleFxWindowTest, QuadIndicesGrowInPlace)
    {
        qeRender::DrawObject draw;
        draw.Init();
        ParticleQuadIndices indices = {};
        SetParticleQuadDraw(0, &indices, 240, 40, 12, &draw);
        EXPECT_EQ(nullptr, draw.m_IndexBuffer);
        EXPECT_EQ(6u, draw.m_VertexStart);
        EXPECT_EQ(12u, draw.m_VertexCount);
        EXPECT_EQ(0u, draw.m_VertexBufferOffsets[0]);

        SetParticleQuadDraw(m_Context, &indices, 240, 40, 12, &draw);
        ASSERT_NE(nullptr, indices.m_Buffer);
        qeGraphics::HIndexBuffer first = indices.m_Buffer;
        EXPECT_EQ(first, draw.m_IndexBuffer);
        EXPECT_EQ((uint32_t)qeGraphics::TYPE_UNSIGNED_INT, draw.m_IndexType);
        EXPECT_EQ(0u, draw.m_VertexStart);
        EXPECT_EQ(12u, draw.m_VertexCount);
        EXPECT_EQ(240u, draw.m_VertexBufferOffsets[0]);
        const uint32_t covered = indices.m_Vertices;
        EXPECT_LE(12u, covered);

        const uint32_t more = covered + 6;
        draw.Init();
        SetParticleQuadDraw(m_Context, &indices, 0, 40, more, &draw);
        EXPECT_EQ(first, indices.m_Buffer);
        EXPECT_EQ(first, draw.m_IndexBuffer);
        EXPECT_LE(more, indices.m_Vertices);
        std::vector<uint32_t> read = ReadIndices(m_Context, indices.m_Buffer);
        ASSERT_EQ(indices.m_Vertices, read.size());
        const uint32_t corners[6] = {0, 1, 2, 2, 4, 0};
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < read.size(); ++i)
            wrong += read[i] != i / 6 * 6 + corners[i % 6];
        EXPECT_EQ(0u, wrong);
        DeleteParticleQuadIndices(&indices);
        EXPECT_EQ(nullptr, indices.m_Buffer);
    }
}
