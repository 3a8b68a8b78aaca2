// The GUI render callback without a graphics context: the batches and the
// vertices it writes for box and pie nodes of a scene, read back from the
// world's client vertex array.
#include <math.h>
#include <stdlib.h>

#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/particle/particle.h>
#include <qesdk/resource/resource.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "../../../gui/src/test/test_gui.h"
#include "../gamesys/components/comp_gui_private.h"
#include "test_float_bytes.h"

namespace
{
    using namespace qeGameSystem;

    class GuiVerticesTest : public qeGuiTest::GuiTest
    {
    protected:
        void SetUp() override
        {
            qeGuiTest::GuiTest::SetUp();
            m_World.m_GuiRenderObjects.SetCapacity(32);
            m_World.m_WhiteTexture = 99;
            m_Texture.m_Texture = 7;
            m_Texture.m_OriginalWidth = 100;
            m_Texture.m_OriginalHeight = 100;
        }

        // A node covering (x, y) to (x + w, y + h).
        qeGui::HNode Node(qeGui::NodeType type, float x, float y, float w, float h)
        {
            qeGui::HNode node = qeGui::NewNode(m_Scene, qeVMath::Vector3(x + w / 2, y + h / 2, 0), qeVMath::Vector3(w, h, 0), type, 0);
            EXPECT_NE(0u, node);
            return node;
        }

        void Render(qeGui::HScene scene = 0)
        {
            m_World.m_GuiRenderObjects.SetSize(0);
            m_World.m_ClientVertexBuffer.SetSize(0);
            m_World.m_DrawCount = 0;
            GuiRenderContext context = {0, 0, &m_World, true, 0};
            qeGui::RenderSceneParams params = {CompGuiRenderNodes};
            qeGui::RenderScene(scene ? scene : m_Scene, params, &context);
        }

        const GuiVertex& Vertex(uint32_t i) { return m_World.m_ClientVertexBuffer[i]; }

        GuiWorld           m_World = {};
        TextureResource    m_Texture = {};
    };

    // Adjacent boxes alike in everything become one draw; a blend mode, a
    // texture or a node type of its own starts another.
    TEST_F(GuiVerticesTest, AlikeNeighboursShareOneDraw)
    {
        qeGui::HNode a = Node(qeGui::NODE_TYPE_BOX, 0, 0, 10, 10);
        qeGui::HNode b = Node(qeGui::NODE_TYPE_BOX, 20, 0, 10, 10);
        Render();
        ASSERT_EQ(1u, m_World.m_GuiRenderObjects.Size());
        EXPECT_EQ(12u, m_World.m_GuiRenderObjects[0].m_RenderObject.m_VertexCount);
        EXPECT_EQ(99u, m_World.m_GuiRenderObjects[0].m_RenderObject.m_Textures[0]);
        EXPECT_FLOAT_EQ(20.0f, Vertex(6).m_Position[0]);

        qeGui::SetNodeBlendMode(m_Scene, b, qeGui::BLEND_MODE_ADD);
        Render();
        ASSERT_EQ(2u, m_World.m_GuiRenderObjects.Size());
        const qeRender::DrawObject& second = m_World.m_GuiRenderObjects[1].m_RenderObject;
        EXPECT_EQ(6u, second.m_VertexStart);
        EXPECT_EQ(6u, second.m_VertexCount);
        EXPECT_EQ((uint32_t)qeGraphics::BLEND_FACTOR_ONE, second.m_DestinationBlendFactor);
        EXPECT_EQ(1u, m_World.m_GuiRenderObjects[1].m_SortOrder);

        qeGui::SetNodeBlendMode(m_Scene, b, qeGui::BLEND_MODE_ALPHA);
        qeGui::SetNodeTextureObject(m_Scene, a, qeGui::NODE_TEXTURE_TYPE_TEXTURE, &m_Texture);
        Node(qeGui::NODE_TYPE_PIE, 40, 0, 10, 10);
        Render();
        ASSERT_EQ(3u, m_World.m_GuiRenderObjects.Size());
        EXPECT_EQ(7u, m_World.m_GuiRenderObjects[0].m_RenderObject.m_Textures[0]);
        EXPECT_EQ((uint32_t)qeGraphics::PRIMITIVE_TRIANGLE_STRIP, m_World.m_GuiRenderObjects[2].m_RenderObject.m_PrimitiveType);
    }

    // Left and right borders of 10 texels on a 100-texel texture, node 200
    // wide: inner columns at 10 and 190 units, texture lines at 0.1 and 0.9.
    TEST_F(GuiVerticesTest, SliceNineGridPlacesItsLines)
    {
        qeGui::HNode box = Node(qeGui::NODE_TYPE_BOX, 0, 0, 200, 50);
        qeGui::SetNodeTextureObject(m_Scene, box, qeGui::NODE_TEXTURE_TYPE_TEXTURE, &m_Texture);
        qeGui::SetNodeProperty(m_Scene, box, qeGui::PROPERTY_SLICE9, qeVMath::Vector4(10, 0, 10, 0));
        Render();
        ASSERT_EQ(1u, m_World.m_GuiRenderObjects.Size());
        ASSERT_EQ(54u, m_World.m_ClientVertexBuffer.Size());
        // Row 0: cells of six vertices, corners a, b, c, a, c, d.
        const float columns[4] = {0.0f, 10.0f, 190.0f, 200.0f};
        const float u[4] = {0.0f, 0.1f, 0.9f, 1.0f};
        for (uint32_t cell = 0; cell < 3; ++cell)
        {
            EXPECT_NEAR(columns[cell], Vertex(cell * 6).m_Position[0], 1e-3f) << cell;
            EXPECT_NEAR(columns[cell + 1], Vertex(cell * 6 + 1).m_Position[0], 1e-3f) << cell;
            EXPECT_NEAR(u[cell], Vertex(cell * 6).m_UV[0], 1e-5f) << cell;
            EXPECT_NEAR(u[cell + 1], Vertex(cell * 6 + 1).m_UV[0], 1e-5f) << cell;
        }
        // Without slice-9 or frame the box is a plain quad again.
        qeGui::SetNodeProperty(m_Scene, box, qeGui::PROPERTY_SLICE9, qeVMath::Vector4(0, 0, 0, 0));
        Render();
        EXPECT_EQ(6u, m_World.m_ClientVertexBuffer.Size());
    }

    // A texture reporting no source size still draws, with finite coordinates.
    TEST_F(GuiVerticesTest, SliceNineOnTextureWithoutSourceSizeStaysFinite)
    {
        m_Texture.m_OriginalWidth = 0;
        qeGui::HNode box = Node(qeGui::NODE_TYPE_BOX, 0, 0, 20, 20);
        qeGui::SetNodeTextureObject(m_Scene, box, qeGui::NODE_TEXTURE_TYPE_TEXTURE, &m_Texture);
        qeGui::SetNodeProperty(m_Scene, box, qeGui::PROPERTY_SLICE9, qeVMath::Vector4(4, 4, 4, 4));
        Render();
        ASSERT_EQ(54u, m_World.m_ClientVertexBuffer.Size());
        for (uint32_t i = 0; i < 54; ++i)
            EXPECT_TRUE(isfinite(Vertex(i).m_UV[0]) && isfinite(Vertex(i).m_UV[1])) << i;
    }

    // Vertex counts of pies: 33 points of an ellipse make 68 strip
    // vertices, rectangle bounds add the four corners; none past the
    // reserved count, also where the float step rounds a full turn up to
    // one segment more than the perimeter; width 0 draws nothing.
    TEST_F(GuiVerticesTest, PieVertexCounts)
    {
        struct Case { qeGui::PieBounds bounds; float width; float fill; uint32_t perimeter; uint32_t vertices; };
        const Case cases[] = {
            {qeGui::PIEBOUNDS_ELLIPSE, 100, 360, 32, 68},
            {qeGui::PIEBOUNDS_RECTANGLE, 100, 360, 32, 76},
            {qeGui::PIEBOUNDS_ELLIPSE, 0, 360, 32, 0},
            {qeGui::PIEBOUNDS_ELLIPSE, 100, 90, 32, 2 * 9 + 2},
            {qeGui::PIEBOUNDS_RECTANGLE, 100, 360, 2, 2 * (5 + 4) + 2},
            {qeGui::PIEBOUNDS_RECTANGLE, 100, 360, 10395, 2 * 10395 + 12},
            {qeGui::PIEBOUNDS_RECTANGLE, 100, 360, 100000, 2 * 100000 + 12},
            {qeGui::PIEBOUNDS_ELLIPSE, 100, 360, 100000, 2 * 100001 + 2},
        };
        for (const Case& c : cases)
        {
            qeGui::HNode pie = Node(qeGui::NODE_TYPE_PIE, 0, 0, c.width, 100);
            qeGui::SetNodeOuterBounds(m_Scene, pie, c.bounds);
            qeGui::SetNodePieFillAngle(m_Scene, pie, c.fill);
            qeGui::SetNodePerimeterVertices(m_Scene, pie, c.perimeter);
            Render();
            EXPECT_EQ(c.vertices, m_World.m_ClientVertexBuffer.Size()) << c.bounds << " " << c.width << " " << c.fill;
            EXPECT_LE(m_World.m_ClientVertexBuffer.Size(), ComputeRequiredVertices(c.perimeter));
            qeGui::DeleteNode(m_Scene, pie, true);
        }
    }

    // A positive fill turns counter-clockwise from the right; a negative one
    // clockwise: the last outer point of a quarter is at the top or bottom.
    TEST_F(GuiVerticesTest, NegativeFillTurnsClockwise)
    {
        qeGui::HNode pie = Node(qeGui::NODE_TYPE_PIE, 0, 0, 100, 100);
        qeGui::SetNodeOuterBounds(m_Scene, pie, qeGui::PIEBOUNDS_ELLIPSE);
        const float fills[2] = {90.0f, -90.0f};
        const float last_y[2] = {100.0f, 0.0f};
        for (int i = 0; i < 2; ++i)
        {
            qeGui::SetNodePieFillAngle(m_Scene, pie, fills[i]);
            Render();
            uint32_t n = m_World.m_ClientVertexBuffer.Size();
            ASSERT_GE(n, 4u);
            // ... outer, inner, inner duplicate.
            EXPECT_NEAR(50.0f, Vertex(n - 3).m_Position[0], 0.5f) << fills[i];
            EXPECT_NEAR(last_y[i], Vertex(n - 3).m_Position[1], 0.5f) << fills[i];
            EXPECT_NEAR(100.0f, Vertex(0).m_Position[0], 0.5f);
            EXPECT_NEAR(50.0f, Vertex(0).m_Position[1], 0.5f);
        }
    }

    // A clipped child draws with an equal-test stencil; the first such draw
    // of the pass clears the stencil buffer.
    TEST_F(GuiVerticesTest, ClippedNodesTestTheStencil)
    {
        qeGui::HNode clipper = Node(qeGui::NODE_TYPE_BOX, 0, 0, 50, 50);
        qeGui::SetNodeClippingMode(m_Scene, clipper, qeGui::CLIPPING_MODE_STENCIL);
        qeGui::HNode child = Node(qeGui::NODE_TYPE_BOX, 0, 0, 10, 10);
        ASSERT_EQ(qeGui::RESULT_OK, qeGui::SetNodeParent(m_Scene, child, clipper, false));
        Render();
        // The clipper's shape goes into the stencil before the child draws.
        uint32_t n = m_World.m_GuiRenderObjects.Size();
        ASSERT_GE(n, 2u);
        uint32_t cleared = 0;
        for (uint32_t i = 0; i < n; ++i)
        {
            const qeRender::StencilTestParams& stencil = m_World.m_GuiRenderObjects[i].m_RenderObject.m_StencilTestParams;
            EXPECT_TRUE(m_World.m_GuiRenderObjects[i].m_RenderObject.m_Flags & qeRender::DRAW_OBJECT_FLAG_SET_STENCIL_TEST);
            if (stencil.m_Flags & qeRender::STENCIL_FLAG_CLEAR_BUFFER)
                ++cleared;
        }
        EXPECT_EQ(1u, cleared);
        EXPECT_EQ((uint32_t)qeGraphics::COMPARE_FUNC_EQUAL,
                  m_World.m_GuiRenderObjects[n - 1].m_RenderObject.m_StencilTestParams.m_FrontTestFunc);
    }
}

namespace
{
    // Particle-effect nodes over a real particle context: an emitter of
    // one-unit particles spawning 100 a second for a second, living 10 s.
    class GuiParticleVerticesTest : public GuiVerticesTest
    {
    protected:
        void SetUp() override
        {
            GuiVerticesTest::SetUp();
            m_Particles = qeParticle::CreateContext(4, 64);
            std::string bytes = qeTest::EncodeProtoText(
                QE_GAMESYS_PROTO_PATH, "particle_ydf.proto", "particle.particle_fx",
                "emitters { id: \"spark\" tile_source: \"\" animation: \"\" material: \"\" mode: PLAY_MODE_ONCE duration: 1 "
                "space: EMISSION_SPACE_WORLD type: EMITTER_TYPE_CIRCLE max_particle_count: 64 "
                "properties { key: EMITTER_KEY_SPAWN_RATE points { x: 0 y: 100 t_x: 1 t_y: 0 } } "
                "properties { key: EMITTER_KEY_PARTICLE_LIFE_TIME points { x: 0 y: 10 t_x: 1 t_y: 0 } } "
                "properties { key: EMITTER_KEY_PARTICLE_SIZE points { x: 0 y: 1 t_x: 1 t_y: 0 } } }\n");
            m_Prototype = qeParticle::NewPrototype(bytes.data(), (uint32_t)bytes.size());
            ASSERT_NE(nullptr, m_Prototype);
            qeParticle::HParticleContext particles = m_Particles;
            m_FxScene = NewScene([particles](qeGui::NewSceneParams* p) {
                p->m_ParticlefxContext = particles;
                p->m_MaxParticlefx = 4;
            });
            ASSERT_EQ(qeGui::RESULT_OK, qeGui::AddParticlefx(m_FxScene, "fx", m_Prototype));
            m_World.m_ParticleContext = m_Particles;
            m_World.m_MaxParticleCount = 64;
        }
        void TearDown() override
        {
            GuiVerticesTest::TearDown();
            qeParticle::DestroyContext(m_Particles);
            qeParticle::DeletePrototype(m_Prototype);
        }

        qeGui::HNode Playing(float x, float y)
        {
            qeGui::HNode node = qeGui::NewNode(m_FxScene, qeVMath::Vector3(x, y, 0), qeVMath::Vector3(1, 1, 0), qeGui::NODE_TYPE_PARTICLEFX, 0);
            EXPECT_EQ(qeGui::RESULT_OK, qeGui::SetNodeParticlefx(m_FxScene, node, qeHashString64("fx")));
            EXPECT_EQ(qeGui::RESULT_OK, qeGui::PlayNodeParticlefx(m_FxScene, node, 0));
            return node;
        }

        qeParticle::HParticleContext m_Particles = 0;
        qeParticle::HPrototype       m_Prototype = 0;
        qeGui::HScene                m_FxScene = 0;
    };

    // The particles of a node become one draw of six vertices each, at the
    // node, tinted by its colour; the budget of "gui.max_particle_count"
    // keeps the rest out, with a warning.
    TEST_F(GuiParticleVerticesTest, EmittersWriteTheirParticles)
    {
        qeTest::LogCapture log;
        qeGui::HNode node = Playing(100, 50);
        qeGui::SetNodeProperty(m_FxScene, node, qeGui::PROPERTY_COLOR, qeVMath::Vector4(1, 0, 0.5f, 1));
        for (int i = 0; i < 5; ++i)
            qeParticle::Update(m_Particles, 0.05f, 0);
        Render(m_FxScene);
        ASSERT_EQ(1u, m_World.m_GuiRenderObjects.Size());
        const qeRender::DrawObject& draw = m_World.m_GuiRenderObjects[0].m_RenderObject;
        uint32_t vertices = draw.m_VertexCount;
        EXPECT_GT(vertices, 0u);
        EXPECT_EQ(0u, vertices % 6);
        EXPECT_EQ(vertices, m_World.m_ClientVertexBuffer.Size());
        EXPECT_EQ(99u, draw.m_Textures[0]) << "an emitter without texture draws with the white one";
        EXPECT_EQ(vertices * sizeof(GuiVertex), m_World.m_ParticleVertexBytesUsed);
        for (uint32_t i = 0; i < vertices; ++i)
        {
            EXPECT_NEAR(100.0f, Vertex(i).m_Position[0], 2.0f) << i;
            EXPECT_NEAR(50.0f, Vertex(i).m_Position[1], 2.0f) << i;
            EXPECT_EQ(0.0f, Vertex(i).m_Color[1]) << i;
            EXPECT_EQ(0.0f, Vertex(i).m_PageIndex) << i;
        }

        // Room for one particle only.
        m_World.m_MaxParticleCount = 1;
        Render(m_FxScene);
        EXPECT_EQ(6u, m_World.m_GuiRenderObjects[0].m_RenderObject.m_VertexCount);
        EXPECT_TRUE(log.Contains("Maximum number of GUI particles (1) exceeded, particles will not be rendered. "
                                 "Change \"gui.max_particle_count\" in the config file."));
    }

    // Emitters of two nodes alike share a draw; a box between them splits it.
    TEST_F(GuiParticleVerticesTest, AlikeEmittersShareOneDraw)
    {
        qeGui::HNode a = Playing(10, 10);
        Playing(200, 10);
        qeParticle::Update(m_Particles, 0.1f, 0);
        Render(m_FxScene);
        EXPECT_EQ(1u, m_World.m_GuiRenderObjects.Size());
        qeGui::HNode box = qeGui::NewNode(m_FxScene, qeVMath::Vector3(0, 0, 0), qeVMath::Vector3(1, 1, 0), qeGui::NODE_TYPE_BOX, 0);
        ASSERT_NE(0u, box);
        qeGui::MoveNodeAbove(m_FxScene, box, a);
        Render(m_FxScene);
        EXPECT_EQ(3u, m_World.m_GuiRenderObjects.Size());
    }

    // Box nodes playing flipbooks of texture sets that a factory (without
    // reload callbacks, as in a release engine) loads: a 100 x 100 stand-in
    // texture and atlases of two frames, the left and the right half.
    class GuiAtlasVerticesTest : public GuiVerticesTest
    {
    protected:
        static qeResource::Result TextureCreate(const qeResource::CreateParams* params)
        {
            TextureResource* texture = (TextureResource*)calloc(1, sizeof(TextureResource));
            texture->m_Texture = 7;
            texture->m_OriginalWidth = 100;
            texture->m_OriginalHeight = 100;
            params->m_Resource->m_Resource = texture;
            return qeResource::RESULT_OK;
        }

        static qeResource::Result TextureDestroy(const qeResource::DestroyParams* params)
        {
            free(params->m_Resource->m_Resource);
            return qeResource::RESULT_OK;
        }

        void SetUp() override
        {
            GuiVerticesTest::SetUp();
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturec", 0, 0, TextureCreate, 0, TextureDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturesetc", 0, ResTextureSetPreload, ResTextureSetCreate, 0,
                                                                 ResTextureSetDestroy, ResTextureSetRecreate));
            qeTest::WriteFile(m_Dir / "/atlas.texturec", "");
        }

        void TearDown() override
        {
            for (void* set : m_Sets)
                qeResource::Release(m_Factory, set);
            if (m_Factory)
            {
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
                qeResource::DeleteFactory(m_Factory);
            }
            GuiVerticesTest::TearDown();
        }

        // "walk" over frames first to first + 1 (or another id), shown still.
        static std::string Atlas(uint32_t first, const char* id = "walk", const std::string& more = "")
        {
            return "texture: \"/atlas.texturec\" frame_indices: [0, 1] tex_coords: " +
                   qeGameSystemTest::FloatBytesText({0, 1, 0, 0, 0.5f, 0, 0.5f, 1, 0.5f, 1, 0.5f, 0, 1, 0, 1, 1}) +
                   " animations { id: \"" + id + "\" width: 50 height: 100 start: " + std::to_string(first) +
                   " end: " + std::to_string(first + 1) + " playback: PLAYBACK_NONE } " + more;
        }

        static std::string Encode(const std::string& text)
        {
            return qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "texture_set_ydf.proto", "game_system.texture_set", text);
        }

        TextureSetResource* Load(const std::string& path, const std::string& text)
        {
            qeTest::WriteFile(m_Dir / path, Encode(text));
            void* set = 0;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path.c_str(), &set));
            if (set)
                m_Sets.push_back(set);
            return (TextureSetResource*)set;
        }

        void Release(void* set)
        {
            for (size_t i = 0; i < m_Sets.size(); ++i)
                if (m_Sets[i] == set)
                {
                    m_Sets.erase(m_Sets.begin() + i);
                    qeResource::Release(m_Factory, set);
                    return;
                }
        }

        qeTest::TempDir      m_Dir{"qe_gui_atlas"};
        qeResource::HFactory m_Factory = 0;
        std::vector<void*>   m_Sets;
    };

    // What a box shows of its flipbook frame: a frame polygon without
    // vertices is drawn as the frame's rectangle; a set replaced under the
    // node (resource.set_atlas), or another set under the node's texture
    // name, is followed at the next read, since the old content is freed;
    // a replacement without the animation leaves the plain texture.
    TEST_F(GuiAtlasVerticesTest, BoxFramesFollowTheirTextureSet)
    {
        enum Change { NONE, REPLACE, OTHER_SET };
        struct Case
        {
            const char* m_Name;
            std::string m_Set;
            Change      m_Change;
            std::string m_NewSet;
            uint32_t    m_Vertices;
            float       m_U;     // of the first vertex
            const char* m_Log;
        };
        const Case cases[] = {
            {"frame polygon without vertices", Atlas(0, "walk", "geometries { indices: [0, 1, 2] } geometries { indices: [0, 1, 2] }"),
             NONE, "", 54, 0.0f, 0},
            {"set replaced", Atlas(0), REPLACE, Atlas(1), 54, 0.5f, 0},
            {"another set under the name", Atlas(0), OTHER_SET, Atlas(1), 54, 0.5f, 0},
            {"set replaced without the animation", Atlas(0), REPLACE, Atlas(0, "run"), 6, 0.0f, "Failed to update animation 'walk'."},
        };
        int n = 0;
        for (const Case& tc : cases)
        {
            SCOPED_TRACE(tc.m_Name);
            qeTest::LogCapture log;
            std::string path = "/set" + std::to_string(n) + ".texturesetc";
            std::string other = "/other" + std::to_string(n++) + ".texturesetc";
            TextureSetResource* set = Load(path, tc.m_Set);
            ASSERT_NE(nullptr, set);
            qeGui::HScene scene = NewScene([](qeGui::NewSceneParams* p) { p->m_FetchTextureSetAnimCallback = CompGuiFetchTextureSetAnim; });
            ASSERT_EQ(qeGui::RESULT_OK, qeGui::AddTexture(scene, qeHashString64("atlas"), set, qeGui::NODE_TEXTURE_TYPE_TEXTURE_SET, 100, 100));
            qeGui::HNode box = qeGui::NewNode(scene, qeVMath::Vector3(25, 50, 0), qeVMath::Vector3(50, 100, 0), qeGui::NODE_TYPE_BOX, 0);
            ASSERT_EQ(qeGui::RESULT_OK, qeGui::SetNodeTexture(scene, box, "atlas"));
            ASSERT_EQ(qeGui::RESULT_OK, qeGui::PlayNodeFlipbookAnim(scene, box, "walk", 0.0f, 1.0f, 0, 0, 0));
            Render(scene);

            if (tc.m_Change == REPLACE)
            {
                std::string bytes = Encode(tc.m_NewSet);
                ASSERT_EQ(qeResource::RESULT_OK,
                          qeResource::SetResource(m_Factory, qeHashString64(path.c_str()), bytes.data(), (uint32_t)bytes.size()));
            }
            else if (tc.m_Change == OTHER_SET)
            {
                TextureSetResource* next = Load(other, tc.m_NewSet);
                ASSERT_EQ(qeGui::RESULT_OK, qeGui::AddTexture(scene, qeHashString64("atlas"), next, qeGui::NODE_TEXTURE_TYPE_TEXTURE_SET, 100, 100));
                Release(set);   // destroyed: nothing else holds it
            }
            Render(scene);
            EXPECT_EQ(tc.m_Vertices, m_World.m_ClientVertexBuffer.Size());
            if (m_World.m_ClientVertexBuffer.Size())
            {
                EXPECT_FLOAT_EQ(tc.m_U, Vertex(0).m_UV[0]);
            }
            if (tc.m_Log)
            {
                EXPECT_TRUE(log.Contains(tc.m_Log));
            }
            else
                EXPECT_FALSE(log.Contains("WARNING:"));
        }
    }
}
