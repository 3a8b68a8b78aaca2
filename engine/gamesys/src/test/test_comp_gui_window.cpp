// The GUI component on a real OpenGL context (Mesa under Xvfb): a box node
// of a scene drawn with the built-in GUI material by a render script that
// draws the "gui" pass over a magenta 32 x 32 window. The sprite test game
// is reused for its compiled built-in resources.
#include "../../../render/src/test/test_render_window.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include <qesdk/engine/builtins.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/gui.h>
#include <qesdk/gamesys/gui_resources.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/particlefx.h>
#include <qesdk/gamesys/render_prototype.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/gui/gui.h>
#include <qesdk/render/render_script.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "../gamesys/components/comp_gui_private.h"
#include "test_component_world.h"
#include "test_resource_types.h"
#include "test_shader_text.h"

namespace
{
    using namespace qeGameSystem;

    const char* const RED = "255,0,0,255";
    const char* const MAGENTA = "255,0,255,255";
    const char* const WHITE = "255,255,255,255";
    const char* const GREEN = "0,255,0,255";

    // Draws the "gui" pass over magenta; with `stencil` the stencil test is
    // on and the stencil buffer cleared first; with `text` the "text" pass
    // follows, as in the default render script.
    std::string GuiRenderScript(bool stencil, bool text = false)
    {
        return std::string(
                   "function init(self) self.gui = render.predicate({'gui'}) self.text = render.predicate({'text'}) end\n"
                   "function update(self, dt)\n"
                   "  local width, height = render.get_window_width(), render.get_window_height()\n"
                   "  render.disable_state(graphics.STATE_DEPTH_TEST)\n"
                   "  render.disable_state(graphics.STATE_CULL_FACE)\n"
                   "  render.enable_state(graphics.STATE_BLEND)\n") +
               (stencil ? "  render.enable_state(graphics.STATE_STENCIL_TEST)\n" : "") +
               "  render.set_blend_func(graphics.BLEND_FACTOR_ONE, graphics.BLEND_FACTOR_ONE_MINUS_SRC_ALPHA)\n"
               "  render.set_viewport(0, 0, width, height)\n"
               "  render.set_view(vmath.matrix4())\n"
               "  render.set_projection(vmath.matrix4_orthographic(0, width, 0, height, -1, 1))\n" +
               (stencil ? "  render.clear({[graphics.BUFFER_TYPE_COLOR0_BIT] = vmath.vector4(1, 0, 1, 1), [graphics.BUFFER_TYPE_STENCIL_BIT] = 0})\n"
                        : "  render.clear({[graphics.BUFFER_TYPE_COLOR0_BIT] = vmath.vector4(1, 0, 1, 1)})\n") +
               "  render.draw(self.gui)\n" + (text ? "  render.draw(self.text)\n" : "") +
               (stencil ? "  render.disable_state(graphics.STATE_STENCIL_TEST)\n" : "") +
               "end\n";
    }

    class GuiWindowTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        bool UseScriptContext() override { return true; }

        void SetUp() override
        {
            qeRenderTest::RenderWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            std::string copy = std::string("cp -r '") + QE_GAMESYS_SPRITE_GAME_DIR + "/.' '" + m_Dir.m_Path + "'";
            ASSERT_EQ(0, system(copy.c_str()));
            // The engine's built-in archive is mounted until the component
            // type is made, as the engine has it (see the end of SetUp).
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            qeEngine::GetBuiltins(&params.m_BuiltinsArchive, &params.m_BuiltinsArchiveSize, &params.m_BuiltinsData,
                                  &params.m_BuiltinsDataSize, &params.m_BuiltinsManifest, &params.m_BuiltinsManifestSize);
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);

            qeGui::NewContextParams gui_params;
            qeGui::InitNewContextParams(&gui_params);
            gui_params.m_ScriptContext = m_Script;
            gui_params.m_PhysicalWidth = (uint32_t)m_Width;
            gui_params.m_PhysicalHeight = (uint32_t)m_Height;
            gui_params.m_DefaultProjectWidth = (uint32_t)m_Width;
            gui_params.m_DefaultProjectHeight = (uint32_t)m_Height;
            m_GuiContext = qeGui::NewContext(&gui_params);
            ASSERT_NE(nullptr, m_GuiContext);
            m_ScriptTypeContext = {m_GuiContext, m_Script};

            ASSERT_TRUE(qeGameSystemTest::AddMaterialResourceTypes(m_Factory, m_Context, m_Render));
            const qeGameSystemTest::ResourceType types[] = {
                { "render_scriptc", m_Render, 0, ResRenderScriptCreate, 0, ResRenderScriptDestroy, ResRenderScriptRecreate },
                { "renderc", m_Render, 0, ResRenderPrototypeCreate, 0, ResRenderPrototypeDestroy, ResRenderPrototypeRecreate },
                { "gui_scriptc", &m_ScriptTypeContext, GuiScriptResourcePreload, GuiScriptResourceCreate, 0, GuiScriptResourceDestroy,
                  GuiScriptResourceRecreate },
                { "guic", m_GuiContext, GuiSceneResourcePreload, GuiSceneResourceCreate, 0, GuiSceneResourceDestroy,
                  GuiSceneResourceRecreate },
                { "texturesetc", &m_Physics, ResTextureSetPreload, ResTextureSetCreate, 0, ResTextureSetDestroy, ResTextureSetRecreate },
                { "particlefxc", 0, ResParticleFxPreload, ResParticleFxCreate, 0, ResParticleFxDestroy, ResParticleFxRecreate },
            };
            ASSERT_TRUE(qeGameSystemTest::AddResourceTypes(m_Factory, types));

            Write("/gui.render_scriptc", "lua_ydf.proto", "game_object.lua_module",
                  "source { script: \"" + Escape(GuiRenderScript(false)) + "\" filename: \"/gui.render_script\" }");
            Write("/gui.renderc", "render_ydf.proto", "render.render_prototype_desc", "script: \"/gui.render_scriptc\"");

            memset((void*)&m_Type, 0, sizeof(m_Type));
            m_CreateContext.m_Contexts.SetCapacity(3, 3);
            m_CreateContext.m_Contexts.Put(qeHashString64("guic"), m_GuiContext);
            m_CreateContext.m_Contexts.Put(qeHashString64("gui_scriptc"), m_Script);
            m_CreateContext.m_Contexts.Put(qeHashString64("render"), m_Render);
            m_CreateContext.m_ContextTable = 0;
            m_CreateContext.m_Config = 0;
            m_CreateContext.m_Factory = m_Factory;
            m_CreateContext.m_Script = m_Script;
            m_CreateContext.m_Register = 0;
            ASSERT_EQ(qeGameObject::RESULT_OK, CompGuiNewContext(&m_CreateContext, &m_Type));
            // From here on /builtins/ paths are what the test game holds.
            qeResource::UnmountBuiltins(m_Factory);
        }

        void TearDown() override
        {
            qeGameSystemTest::DeleteComponentWorld(m_Type, m_Type.m_Context, m_World, m_Components);
            if (m_Scene)
                qeResource::Release(m_Factory, m_Scene);
            if (m_Prototype)
                qeResource::Release(m_Factory, m_Prototype);
            if (m_Type.m_Context)
                CompGuiDeleteContext(&m_CreateContext, &m_Type);
            if (m_Factory)
            {
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            qeGui::DeleteContext(m_GuiContext, m_Script);
            qeRenderTest::RenderWindowTest::TearDown();
        }

        static std::string Escape(const std::string& text)
        {
            std::string out;
            for (char c : text)
            {
                if (c == '\n')
                    out += "\\n";
                else if (c == '"' || c == '\\')
                    out += std::string("\\") + c;
                else
                    out += c;
            }
            return out;
        }

        void Write(const std::string& path, const char* schema, const char* type, const std::string& text)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, schema, type, text);
            ASSERT_FALSE(bytes.empty() && !text.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        // A "gui" material whose "tint" constant (white unless given)
        // multiplies the colour.
        void WriteTintMaterial(const char* path = "/tint.materialc", const char* tint = "x: 1 y: 1 z: 1 w: 1");

        // Two 16 x 32 boxes side by side over the window: "left", with the
        // node fields `left`, and "right".
        static std::string TwoBoxes(const std::string& left = "")
        {
            return "nodes { id: \"left\" position { x: 8 y: 16 } size { x: 16 y: 32 }" + left + " }\n"
                   "nodes { id: \"right\" position { x: 24 y: 16 } size { x: 16 y: 32 } }";
        }

        // One frame, and the colours in the middles of the two boxes.
        void ExpectBoxes(const char* left, const char* right)
        {
            std::vector<uint8_t> frame = Frame();
            ASSERT_FALSE(frame.empty());
            EXPECT_EQ(left, Pixel(frame, 4, 16));
            EXPECT_EQ(right, Pixel(frame, 28, 16));
        }

        // A component of the scene at `path`, initialised and added to the update.
        uintptr_t Create(const char* path)
        {
            if (!m_World)
            {
                EXPECT_TRUE(qeGameSystemTest::NewComponentWorld(m_Type, m_Type.m_Context, 16, &m_World));
            }
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path, &m_Scene));
            uintptr_t user_data = 0;
            qeGameObject::CreateComponentParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_Resource = m_Scene;
            params.m_World = m_World;
            params.m_Context = m_Type.m_Context;
            params.m_UserData = &user_data;
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_CreateFunction(&params));
            if (!user_data)
                return 0;
            m_Components.push_back(user_data);
            qeGameObject::ComponentParams component = {0, 0, m_World, m_Type.m_Context, &user_data};
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_InitFunction(&component));
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_AddToUpdateFunction(&component));
            return user_data;
        }

        // One frame: update, the render callback's entries, the render script's draw.
        std::vector<uint8_t> Frame()
        {
            if (!m_Instance)
            {
                EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/gui.renderc", &m_Prototype));
                if (!m_Prototype)
                    return {};
                m_Instance = ((RenderPrototype*)m_Prototype)->m_Instance;
                EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::InitRenderScriptInstance(m_Instance));
            }
            qeGameObject::UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            qeGameObject::UpdateComponentsParams update = {0, &context, m_World, m_Type.m_Context};
            qeGameObject::UpdateComponentsResult result;
            m_Type.m_UpdateFunction(&update, &result);
            qeRender::ResetRenderList(m_Render);
            qeGameObject::RenderComponentsParams params = {0, m_World, m_Type.m_Context};
            m_Type.m_RenderFunction(&params);
            EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::DispatchRenderScriptInstance(m_Instance));
            EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::UpdateRenderScriptInstance(m_Instance, 1.0f / 60.0f));
            std::vector<uint8_t> frame = ReadFrame();
            qeRender::ClearRenderObjects(m_Render);
            return frame;
        }

        qeTest::TempDir                          m_Dir{"qe_gui_window"};
        qeResource::HFactory                     m_Factory = 0;
        PhysicsContext                           m_Physics = {};
        qeGui::HContext                          m_GuiContext = 0;
        GuiScriptTypeContext                     m_ScriptTypeContext = {};
        qeGameObject::ComponentType              m_Type = {};
        qeGameObject::ComponentTypeCreateContext m_CreateContext;
        void*                                    m_World = 0;
        void*                                    m_Scene = 0;
        std::vector<uintptr_t>                   m_Components;
        void*                                    m_Prototype = 0;
        qeRender::HRenderScriptInstance          m_Instance = 0;
    };

    // A red 16 x 16 box centred at (16, 16) covers pixels 8..23; a disabled
    // component draws nothing.
    TEST_F(GuiWindowTest, BoxNodeDrawsWhereItStands)
    {
        qeTest::LogCapture log;
        Write("/box.guic", "gui_ydf.proto", "gui.scene_desc",
              "nodes { id: \"box\" position { x: 16 y: 16 } size { x: 16 y: 16 } color { x: 1 y: 0 z: 0 } }");
        uintptr_t component = Create("/box.guic");
        ASSERT_NE(0u, component);
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(1u, ((GuiWorld*)m_World)->m_GuiRenderObjects.Size());
        EXPECT_EQ(RED, Pixel(frame, 12, 12));
        EXPECT_EQ(RED, Pixel(frame, 20, 20));
        EXPECT_EQ(MAGENTA, Pixel(frame, 4, 4));
        EXPECT_EQ(MAGENTA, Pixel(frame, 26, 26));

        ((GuiComponent*)component)->m_Enabled = 0;
        frame = Frame();
        EXPECT_EQ(0u, ((GuiWorld*)m_World)->m_GuiRenderObjects.Size());
        EXPECT_EQ(MAGENTA, Pixel(frame, 16, 16));
        EXPECT_FALSE(log.Contains("ERROR:"));
    }
}

namespace
{
    const char* const TINT_VERTEX =
        "#version 330\n"
        "uniform mat4 view_proj;\n"
        "in vec4 position;\n"
        "in vec2 texcoord0;\n"
        "in vec4 color;\n"
        "out vec2 var_texcoord0;\n"
        "out vec4 var_color;\n"
        "void main() { var_texcoord0 = texcoord0; var_color = color; gl_Position = view_proj * vec4(position.xyz, 1.0); }\n";
    const char* const TINT_FRAGMENT =
        "#version 330\n"
        "uniform sampler2D texture_sampler;\n"
        "uniform vec4 tint;\n"
        "in vec2 var_texcoord0;\n"
        "in vec4 var_color;\n"
        "out vec4 color;\n"
        "void main() { color = texture(texture_sampler, var_texcoord0) * var_color * tint; }\n";

    void GuiWindowTest::WriteTintMaterial(const char* path, const char* tint)
    {
        Write("/tint.spc", "graphics_ydf.proto", "graphics.shader_desc", qeShaderTextTest::GraphicsProgramText(TINT_VERTEX, TINT_FRAGMENT));
        Write(path, "material_ydf.proto", "game_system.material_desc",
              "name: \"tint\" vertex_program: \"/tint.vp\" fragment_program: \"/tint.fp\" program: \"/tint.spc\"\n"
              "tags: \"gui\" vertex_space: VERTEX_SPACE_WORLD\n"
              "vertex_constants { name: \"view_proj\" type: CONSTANT_TYPE_VIEWPROJ }\n"
              "fragment_constants { name: \"tint\" type: CONSTANT_TYPE_USER value { " + std::string(tint) + " } }\n"
              "samplers { name: \"texture_sampler\" wrap_u: WRAP_MODE_CLAMP_TO_EDGE wrap_v: WRAP_MODE_CLAMP_TO_EDGE "
              "filter_min: FILTER_MODE_MIN_DEFAULT filter_mag: FILTER_MODE_MAG_DEFAULT }");
    }

    // A node that names one of the scene's materials draws with it (a green
    // tint), the others with the scene's own.
    TEST_F(GuiWindowTest, NodesDrawWithTheMaterialTheyName)
    {
        qeTest::LogCapture log;
        WriteTintMaterial("/green.materialc", "x: 0 y: 1 z: 0 w: 1");
        Write("/own.guic", "gui_ydf.proto", "gui.scene_desc",
              "materials { name: \"green\" material: \"/green.materialc\" }\n" + TwoBoxes(" material: \"green\""));
        ASSERT_NE(0u, Create("/own.guic"));
        ExpectBoxes(GREEN, WHITE);
        EXPECT_EQ(2u, ((GuiWorld*)m_World)->m_GuiRenderObjects.Size());
        EXPECT_FALSE(log.Contains("ERROR:"));
    }

    // A material constant set on one node tints that node only; a clone
    // takes the node's constants with it.
    TEST_F(GuiWindowTest, MaterialConstantsBelongToTheirNode)
    {
        qeTest::LogCapture log;
        WriteTintMaterial();
        Write("/two.guic", "gui_ydf.proto", "gui.scene_desc",
              "material: \"/tint.materialc\"\n" + TwoBoxes());
        GuiComponent* component = (GuiComponent*)Create("/two.guic");
        ASSERT_NE(nullptr, component);
        qeGui::HScene scene = component->m_Scene;
        qeGui::HNode left = qeGui::GetNodeById(scene, "left");
        qeGui::HNode right = qeGui::GetNodeById(scene, "right");

        qeGameObject::PropertyVariant red = qeGameObject::PropertyVariant::FromVector4(qeVMath::Vector4(1, 0, 0, 1));
        EXPECT_EQ(0, CompGuiSetMaterialProperty(component, scene, left, qeHashString64("tint"), 0, &red));
        qeGameObject::PropertyValue value;
        EXPECT_EQ(0, CompGuiGetMaterialProperty(component, scene, left, qeHashString64("tint"), 0, &value));
        EXPECT_EQ(0.0f, value.m_Variant.m_V4[1]);
        EXPECT_EQ(0, CompGuiGetMaterialProperty(component, scene, right, qeHashString64("tint"), 0, &value));
        EXPECT_EQ(1.0f, value.m_Variant.m_V4[1]);
        EXPECT_NE(0, CompGuiGetMaterialProperty(component, scene, right, qeHashString64("nothing"), 0, &value));

        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(RED, Pixel(frame, 4, 16));
        EXPECT_EQ(WHITE, Pixel(frame, 28, 16));

        // The clone has constants of its own with the same values; deleting
        // the source leaves them (ASan sees a set freed twice or leaked).
        qeGui::HNode clone = 0;
        ASSERT_EQ(qeGui::RESULT_OK, qeGui::CloneNode(scene, left, &clone));
        void* source_constants = qeGui::GetNodeRenderConstants(scene, left);
        void* clone_constants = qeGui::GetNodeRenderConstants(scene, clone);
        EXPECT_NE(nullptr, clone_constants);
        EXPECT_NE(source_constants, clone_constants);
        qeGui::DeleteNode(scene, left, true);
        qeGui::SetNodePosition(scene, clone, qeVMath::Vector3(24, 16, 0));
        frame = Frame();
        EXPECT_EQ(RED, Pixel(frame, 28, 16));
        EXPECT_EQ(MAGENTA, Pixel(frame, 4, 16));
        EXPECT_FALSE(log.Contains("ERROR:"));
    }
}

namespace
{
    // The green channel of a pixel "r,g,b,a".
    int Green(const std::string& pixel)
    {
        size_t comma = pixel.find(',');
        return comma == std::string::npos ? -1 : atoi(pixel.c_str() + comma + 1);
    }

    // The slice-9 grid, a quarter pie and a clipper keep their shapes on
    // screen (window rows are read top first).
    TEST_F(GuiWindowTest, SliceNinePieAndClippingDrawTheirShapes)
    {
        qeTest::LogCapture log;
        Write("/gui.render_scriptc", "lua_ydf.proto", "game_object.lua_module",
              "source { script: \"" + Escape(GuiRenderScript(true)) + "\" filename: \"/gui.render_script\" }");
        // The checker's left texels are red and blue, its right ones green
        // and yellow. One texel of left border on a node 8 wide scaled by 4:
        // the left column is 4 pixels, the rest shows the right texels.
        Write("/slice.guic", "gui_ydf.proto", "gui.scene_desc",
              "textures { name: \"checker\" texture: \"/sprites/checker.texturec\" }\n"
              "nodes { id: \"box\" position { x: 16 y: 16 } size { x: 8 y: 8 } scale { x: 4 y: 4 z: 1 } texture: \"checker\" "
              "slice9 { x: 1 } }");
        GuiComponent* component = (GuiComponent*)Create("/slice.guic");
        ASSERT_NE(nullptr, component);
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_GT(Green(Pixel(frame, 9, 16)), 128) << Pixel(frame, 9, 16);
        EXPECT_LT(Green(Pixel(frame, 1, 16)), 128) << Pixel(frame, 1, 16);
        qeGui::HNode box = qeGui::GetNodeById(component->m_Scene, "box");
        qeGui::SetNodeProperty(component->m_Scene, box, qeGui::PROPERTY_SLICE9, qeVMath::Vector4(0, 0, 0, 0));
        frame = Frame();
        EXPECT_LT(Green(Pixel(frame, 9, 16)), 128) << "without slice-9 " << Pixel(frame, 9, 16);

        // A quarter pie over the window fills the upper right quarter; a red
        // child of an invisible clipper over the left half shows there only.
        qeGui::DeleteNode(component->m_Scene, box, true);
        qeGui::HScene scene = component->m_Scene;
        qeGui::HNode pie = qeGui::NewNode(scene, qeVMath::Vector3(16, 16, 0), qeVMath::Vector3(32, 32, 0), qeGui::NODE_TYPE_PIE, 0);
        ASSERT_NE(0u, pie);
        qeGui::SetNodeProperty(scene, pie, qeGui::PROPERTY_COLOR, qeVMath::Vector4(1, 1, 1, 1));
        qeGui::SetNodePieFillAngle(scene, pie, 90.0f);
        qeGui::SetNodeOuterBounds(scene, pie, qeGui::PIEBOUNDS_RECTANGLE);
        frame = Frame();
        EXPECT_EQ(WHITE, Pixel(frame, 24, 8));
        EXPECT_EQ(MAGENTA, Pixel(frame, 24, 24));
        EXPECT_EQ(MAGENTA, Pixel(frame, 8, 8));
        qeGui::SetNodePieFillAngle(scene, pie, -90.0f);
        frame = Frame();
        EXPECT_EQ(WHITE, Pixel(frame, 24, 24));
        EXPECT_EQ(MAGENTA, Pixel(frame, 24, 8));
        qeGui::DeleteNode(scene, pie, true);

        qeGui::HNode clipper = qeGui::NewNode(scene, qeVMath::Vector3(8, 16, 0), qeVMath::Vector3(16, 32, 0), qeGui::NODE_TYPE_BOX, 0);
        qeGui::SetNodeClippingMode(scene, clipper, qeGui::CLIPPING_MODE_STENCIL);
        qeGui::SetNodeClippingVisible(scene, clipper, false);
        qeGui::HNode child = qeGui::NewNode(scene, qeVMath::Vector3(8, 0, 0), qeVMath::Vector3(32, 8, 0), qeGui::NODE_TYPE_BOX, 0);
        qeGui::SetNodeProperty(scene, child, qeGui::PROPERTY_COLOR, qeVMath::Vector4(1, 0, 0, 1));
        ASSERT_EQ(qeGui::RESULT_OK, qeGui::SetNodeParent(scene, child, clipper, false));
        frame = Frame();
        EXPECT_EQ(RED, Pixel(frame, 8, 16));
        EXPECT_EQ(MAGENTA, Pixel(frame, 24, 16)) << "the child shows past its clipper";
        EXPECT_EQ(MAGENTA, Pixel(frame, 8, 4)) << "the invisible clipper drew";
        EXPECT_FALSE(log.Contains("ERROR:"));
    }

    // Particle-effect nodes draw from where the box before them ends in the
    // world's vertex buffer: one 8-pixel red particle on the right half,
    // another on the top right corner, three quarters of it outside the
    // window (the driver clips it). Every pixel is the white box over the
    // left half, what the two squares cover, or the magenta clear.
    TEST_F(GuiWindowTest, ParticleNodesDrawAfterABoxAndAcrossTheEdge)
    {
        qeTest::LogCapture log;
        // The particle test game's white atlas and particle material.
        std::string copy = std::string("cp -r '") + QE_GAMESYS_PARTICLE_GAME_DIR + "/.' '" + m_Dir.m_Path + "'";
        ASSERT_EQ(0, system(copy.c_str()));
        Write("/red.particlefxc", "particle_ydf.proto", "particle.particle_fx",
              "emitters { id: \"glow\" tile_source: \"/particles/white.texturesetc\" animation: \"white\" "
              "material: \"/particles/particle.materialc\" mode: PLAY_MODE_ONCE duration: 1 "
              "space: EMISSION_SPACE_WORLD type: EMITTER_TYPE_CIRCLE max_particle_count: 1 "
              "properties { key: EMITTER_KEY_SPAWN_RATE points { y: 100 } } "
              "properties { key: EMITTER_KEY_PARTICLE_LIFE_TIME points { y: 10 } } "
              "properties { key: EMITTER_KEY_PARTICLE_SIZE points { y: 8 } } "
              "properties { key: EMITTER_KEY_PARTICLE_RED points { y: 1 } } "
              "properties { key: EMITTER_KEY_PARTICLE_ALPHA points { y: 1 } } "
              "particle_properties { key: PARTICLE_KEY_SCALE points { y: 1 } } "
              "particle_properties { key: PARTICLE_KEY_RED points { y: 1 } } "
              "particle_properties { key: PARTICLE_KEY_ALPHA points { y: 1 } } }");
        Write("/fx.guic", "gui_ydf.proto", "gui.scene_desc",
              "particlefxs { name: \"red\" particlefx: \"/red.particlefxc\" }\n"
              "nodes { id: \"left\" position { x: 8 y: 16 } size { x: 16 y: 32 } }\n"
              "nodes { id: \"fx\" type: TYPE_PARTICLEFX particlefx: \"red\" position { x: 24 y: 16 } size { x: 1 y: 1 } }\n"
              "nodes { id: \"corner\" type: TYPE_PARTICLEFX particlefx: \"red\" position { x: 32 y: 32 } size { x: 1 y: 1 } }");
        GuiComponent* component = (GuiComponent*)Create("/fx.guic");
        ASSERT_NE(nullptr, component);
        for (const char* id : {"fx", "corner"})
            ASSERT_EQ(qeGui::RESULT_OK, qeGui::PlayNodeParticlefx(component->m_Scene, qeGui::GetNodeById(component->m_Scene, id), 0)) << id;
        std::vector<uint8_t> frame;
        for (int i = 0; i < 3; ++i)
            frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(2u, ((GuiWorld*)m_World)->m_GuiRenderObjects.Size());
        const int32_t w = (int32_t)m_Width, h = (int32_t)m_Height;
        uint32_t wrong = 0;
        std::string first_wrong;
        for (int32_t y = 0; y < h; ++y)
        {
            for (int32_t x = 0; x < w; ++x)
            {
                // Rows are read top first.
                bool red = (x >= 20 && x < 28 && y >= h - 20 && y < h - 12) || (x >= w - 4 && y < 4);
                const char* expected = red ? RED : x < 16 ? WHITE : MAGENTA;
                std::string pixel = Pixel(frame, x, y);
                if (pixel != expected && wrong++ == 0)
                    first_wrong = "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " + pixel;
            }
        }
        EXPECT_EQ(0u, wrong) << first_wrong;
        EXPECT_FALSE(log.Contains("ERROR:")) << log.Contains("");
    }
}

#include <map>

#include <qesdk/gamesys/font.h>
#include <qesdk/render/font_map.h>
#include <qesdk/render/material.h>

#include "../../../render/src/test/test_text_window.h"

namespace
{
    // The font resources the scenes' "fonts" entries load, by path (see
    // GuiTextWindowTest::AddFont).
    std::map<std::string, FontResource*> g_GuiFonts;

    qeResource::Result GuiFontCreate(const qeResource::CreateParams* params)
    {
        auto found = g_GuiFonts.find(params->m_Filename);
        if (found == g_GuiFonts.end())
            return qeResource::RESULT_RESOURCE_NOT_FOUND;
        params->m_Resource->m_Resource = found->second;
        return qeResource::RESULT_OK;
    }

    qeResource::Result GuiFontDestroy(const qeResource::DestroyParams*)
    {
        return qeResource::RESULT_OK;
    }

    // Text nodes over a distance-field font map ("/f.fontc") whose material
    // carries the "gui" tag: its shader puts glyphs at window pixels and
    // paints the face colour inside glyphs, blue in the rest of their quads.
    // AddFont makes more fonts of the same face over other materials.
    class GuiTextWindowTest : public GuiWindowTest
    {
    protected:
        void SetUp() override
        {
            GuiWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            m_FontFile = qeFont::LoadFontFromPath("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
            ASSERT_NE(nullptr, m_FontFile);
            m_Program = qeRenderTest::LinkProgram(m_Context, "text", qeRenderTest::TEXT_VERTEX, qeRenderTest::TEXT_FRAGMENT);
            ASSERT_NE(nullptr, m_Program);
            m_Material = qeRender::NewMaterial(m_Render, m_Program);
            ASSERT_NE(nullptr, m_Material);
            uint64_t tag = qeHashString64("gui");
            qeRender::SetMaterialTags(m_Material, 1, &tag);
            const qeGameSystemTest::ResourceType types[] = {{"fontc", 0, 0, GuiFontCreate, 0, GuiFontDestroy, 0}};
            ASSERT_TRUE(qeGameSystemTest::AddResourceTypes(m_Factory, types));
            m_Font = AddFont("/f.fontc", m_Material);
            ASSERT_NE(nullptr, m_Font);
        }

        void TearDown() override
        {
            // The components go before the font maps, the font maps before
            // their materials and the window.
            qeGameSystemTest::DeleteComponentWorld(m_Type, m_Type.m_Context, m_World, m_Components);
            if (m_Render)
                qeRender::ClearRenderObjects(m_Render);
            for (FontResource* font : m_Fonts)
            {
                if (font->m_FontMap)
                    qeRender::DeleteFontMap(font->m_FontMap);
                free(font);
            }
            m_Fonts.clear();
            g_GuiFonts.clear();
            for (void* material : m_MaterialResources)
                qeResource::Release(m_Factory, material);
            m_MaterialResources.clear();
            if (m_Material)
                qeRender::DeleteMaterial(m_Render, m_Material);
            if (m_Program)
                qeGraphics::DeleteProgram(m_Context, m_Program);
            if (m_FontFile)
                qeFont::DestroyFont(m_FontFile);
            m_Font = 0;
            m_Material = 0;
            m_Program = 0;
            m_FontFile = 0;
            GuiWindowTest::TearDown();
        }

        // A font of the face at m_Size drawn with `material`, which scenes
        // load from `path`; null (with a failure) without a font map.
        FontResource* AddFont(const char* path, qeRender::HMaterial material)
        {
            qeRender::FontMapParams p;
            qeRenderTest::InitDistanceFieldFontMapParams(&p, m_FontFile, &m_Size);
            FontResource* font = (FontResource*)calloc(1, sizeof(FontResource));
            font->m_FontMap = qeRender::NewFontMap(m_Render, m_Context, &p);
            font->m_Version = 1;
            m_Fonts.push_back(font);
            EXPECT_NE(nullptr, font->m_FontMap) << path;
            if (!font->m_FontMap)
                return 0;
            qeRender::SetFontMapMaterial(font->m_FontMap, material);
            g_GuiFonts[path] = font;
            qeTest::WriteFile(m_Dir / path, "");
            return font;
        }

        // The render material of the material resource at `path`, held
        // until the test ends; null (with a failure) when it does not load.
        qeRender::HMaterial GetMaterial(const char* path)
        {
            void* resource = 0;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path, &resource)) << path;
            if (!resource)
                return 0;
            m_MaterialResources.push_back(resource);
            return ((MaterialResource*)resource)->m_Material;
        }

        // What games draw text with by default: a font over the built-in
        // text material ("/builtin.fontc"), and the screen passes as the
        // default render script draws them, "gui" then "text", with the
        // stencil test on.
        bool UseBuiltinText()
        {
            Write("/gui.render_scriptc", "lua_ydf.proto", "game_object.lua_module",
                  "source { script: \"" + Escape(GuiRenderScript(true, true)) + "\" filename: \"/gui.render_script\" }");
            return AddFont("/builtin.fontc", GetMaterial("/builtins/fonts/text.materialc")) != 0;
        }

        // Pixels in columns x0 .. x1 - 1 of rows y0 .. y1 - 1 (row 0 the
        // top) whose "r,g,b,a" passes `test`.
        template <typename Test>
        uint32_t CountPixels(const std::vector<uint8_t>& frame, int x0, int x1, int y0, int y1, Test test)
        {
            uint32_t count = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    count += test(Pixel(frame, x, y)) ? 1 : 0;
            return count;
        }

        // Pixels showing the face colour red in columns x0 .. x1 - 1.
        uint32_t RedInk(const std::vector<uint8_t>& frame, int x0 = 0, int x1 = 32)
        {
            return CountPixels(frame, x0, x1, 0, 32, [](const std::string& pixel) { return pixel == RED; });
        }

        // Pixels of a red text face, whole or smoothed at its rims, over
        // any background: at least half red, less than half green and blue.
        uint32_t RedText(const std::vector<uint8_t>& frame, int x0, int x1, int y0, int y1)
        {
            return CountPixels(frame, x0, x1, y0, y1, [](const std::string& pixel) {
                int r = 0, g = 0, b = 0;
                sscanf(pixel.c_str(), "%d,%d,%d", &r, &g, &b);
                return r >= 128 && g < 128 && b < 128;
            });
        }

        float                      m_Size = 16.0f;
        qeFont::HFont              m_FontFile = 0;
        qeGraphics::HProgram       m_Program = 0;
        qeRender::HMaterial        m_Material = 0;
        FontResource*              m_Font = 0;
        std::vector<FontResource*> m_Fonts;               // every font AddFont made
        std::vector<void*>         m_MaterialResources;   // what GetMaterial holds
    };

    // A text node's layout stays while nothing it depends on changes, is
    // remade after a font reload and goes with its node.
    TEST_F(GuiTextWindowTest, TextNodeLayoutIsCachedAndReleased)
    {
        qeTest::LogCapture log;
        Write("/text.guic", "gui_ydf.proto", "gui.scene_desc",
              "fonts { name: \"f\" font: \"/f.fontc\" }\n"
              "nodes { id: \"t\" type: TYPE_TEXT text: \"I\" font: \"f\" position { x: 16 y: 16 } size { x: 32 y: 32 } "
              "color { x: 1 y: 0 z: 0 } }");
        GuiComponent* component = (GuiComponent*)Create("/text.guic");
        ASSERT_NE(nullptr, component);
        qeGui::HNode node = qeGui::GetNodeById(component->m_Scene, "t");
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());

        GuiTextLayout* cached = component->m_TextLayouts.Get(node);
        ASSERT_NE(nullptr, cached);
        void* layout = cached->m_Layout;
        EXPECT_NE(nullptr, layout);
        Frame();
        EXPECT_EQ(layout, component->m_TextLayouts.Get(node)->m_Layout) << "unchanged text was laid out again";
        m_Font->m_Version = 2;
        Frame();
        EXPECT_NE(0u, component->m_TextLayouts.Get(node)->m_Key);
        EXPECT_NE(layout, component->m_TextLayouts.Get(node)->m_Layout) << "a font reload kept the old layout";

        // A deleted node's layout goes with the next frame.
        qeGui::DeleteNode(component->m_Scene, node, true);
        frame = Frame();
        EXPECT_EQ(0u, RedInk(frame));
        EXPECT_EQ(nullptr, component->m_TextLayouts.Get(node));
        EXPECT_FALSE(log.Contains("ERROR:"));
    }
}

namespace
{
    // A text node's glyphs show inside its box, follow the node when it
    // moves and take the node's colour.
    TEST_F(GuiTextWindowTest, TextNodeInkShowsWhereTheNodeStands)
    {
        qeTest::LogCapture log;
        Write("/ink.guic", "gui_ydf.proto", "gui.scene_desc",
              "fonts { name: \"f\" font: \"/f.fontc\" }\n"
              "nodes { id: \"t\" type: TYPE_TEXT text: \"I\" font: \"f\" position { x: 8 y: 16 } size { x: 16 y: 32 } "
              "color { x: 1 y: 0 z: 0 } }");
        GuiComponent* component = (GuiComponent*)Create("/ink.guic");
        ASSERT_NE(nullptr, component);
        qeGui::HScene scene = component->m_Scene;
        qeGui::HNode node = qeGui::GetNodeById(scene, "t");
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_GT(RedInk(frame, 4, 12), 8u) << "no glyph ink in the node's box";
        EXPECT_EQ(0u, RedInk(frame, 0, 4) + RedInk(frame, 12, 32)) << "ink outside the glyph's columns";

        qeGui::SetNodePosition(scene, node, qeVMath::Vector3(24, 16, 0));
        frame = Frame();
        EXPECT_EQ(0u, RedInk(frame, 0, 16));
        EXPECT_GT(RedInk(frame, 20, 28), 8u);

        qeGui::SetNodeProperty(scene, node, qeGui::PROPERTY_COLOR, qeVMath::Vector4(0, 1, 0, 1));
        frame = Frame();
        EXPECT_EQ(0u, RedInk(frame));
        EXPECT_FALSE(log.Contains("ERROR:"));
    }
}

namespace
{
    const char* const OWN_TEXT_MATERIAL =
        "name: \"own\" vertex_program: \"/builtins/fonts/text.vp\" fragment_program: \"/builtins/fonts/text.fp\" "
        "program: \"/builtins/fonts/text.spc\" tags: \"text\" vertex_space: VERTEX_SPACE_WORLD\n"
        "vertex_constants { name: \"view_proj\" type: CONSTANT_TYPE_VIEWPROJ }\n"
        "samplers { name: \"texture_sampler\" wrap_u: WRAP_MODE_CLAMP_TO_EDGE wrap_v: WRAP_MODE_CLAMP_TO_EDGE "
        "filter_min: FILTER_MODE_MIN_LINEAR filter_mag: FILTER_MODE_MAG_LINEAR }";

    // A green box, or with `font` a red "I" in that font, filling the
    // 8-pixel column centred at x, with the node fields `extra`.
    std::string ColumnNode(const char* id, const char* font, int x, const char* extra = "")
    {
        return std::string("nodes { id: \"") + id + "\"" + (font ? std::string(" type: TYPE_TEXT text: \"I\" font: \"") + font + "\"" : "") +
               " position { x: " + std::to_string(x) + " y: 16 } size { x: 8 y: 32 }" +
               (font ? " color { x: 1 y: 0 z: 0 }" : " color { x: 0 y: 1 z: 0 }") + extra + " }\n";
    }

    // Text in the built-in text material takes its node's place among the
    // scene's boxes: under a box of a higher layer, under a box later in
    // the tree, over one earlier in it. A font with a material of its own
    // keeps the pass its tags choose: "text" draws after the whole GUI.
    TEST_F(GuiTextWindowTest, BuiltinTextKeepsItsNodesPlaceAmongBoxes)
    {
        qeTest::LogCapture log;
        ASSERT_TRUE(UseBuiltinText());
        Write("/own.materialc", "material_ydf.proto", "game_system.material_desc", OWN_TEXT_MATERIAL);
        ASSERT_NE(nullptr, AddFont("/own.fontc", GetMaterial("/own.materialc")));
        struct Column
        {
            const char* m_Name;
            int         m_X;   // the centre
            std::string m_Nodes;
            bool        m_TextShows;
        };
        const Column columns[] = {
            {"text under a box of a higher layer", 4,
             ColumnNode("front_box", 0, 4, " layer: \"front\"") + ColumnNode("back_text", "builtin", 4, " layer: \"back\""), false},
            {"text under a box later in the tree", 12, ColumnNode("early_text", "builtin", 12) + ColumnNode("later_box", 0, 12), false},
            {"text over a box earlier in the tree", 20, ColumnNode("early_box", 0, 20) + ColumnNode("later_text", "builtin", 20), true},
            {"text of a font with a \"text\" material of its own under a later box", 28,
             ColumnNode("own_text", "own", 28) + ColumnNode("own_box", 0, 28), true},
        };
        std::string scene = "layers { name: \"back\" } layers { name: \"front\" }\n"
                            "fonts { name: \"builtin\" font: \"/builtin.fontc\" }\n"
                            "fonts { name: \"own\" font: \"/own.fontc\" }\n";
        for (const Column& column : columns)
            scene += column.m_Nodes;
        Write("/order.guic", "gui_ydf.proto", "gui.scene_desc", scene);
        ASSERT_NE(0u, Create("/order.guic"));
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        for (const Column& column : columns)
        {
            SCOPED_TRACE(column.m_Name);
            int x0 = column.m_X - 4, x1 = column.m_X + 4;
            if (column.m_TextShows)
                EXPECT_GT(RedText(frame, x0, x1, 0, 32), 4u) << "the box covers the text";
            else
                EXPECT_EQ(0u, CountPixels(frame, x0, x1, 0, 32, [](const std::string& pixel) { return pixel != GREEN; }))
                    << "the text shows through the box";
        }
        EXPECT_FALSE(log.Contains("ERROR:"));
    }

    // Built-in text in the GUI's pass keeps its clipping: the children of an
    // invisible clipper over the left half show there only, and text after
    // the clipper's subtree is not clipped by it.
    TEST_F(GuiTextWindowTest, BuiltinTextIsClippedByItsClipperOnly)
    {
        qeTest::LogCapture log;
        ASSERT_TRUE(UseBuiltinText());
        const std::string text = " type: TYPE_TEXT text: \"I\" font: \"builtin\" size { x: 16 y: 16 } color { x: 1 y: 0 z: 0 } }\n";
        Write("/clip.guic", "gui_ydf.proto", "gui.scene_desc",
              "fonts { name: \"builtin\" font: \"/builtin.fontc\" }\n"
              "nodes { id: \"clipper\" position { x: 8 y: 16 } size { x: 16 y: 32 } clipping_mode: CLIPPING_MODE_STENCIL "
              "clipping_visible: false }\n"
              "nodes { id: \"kept\" parent: \"clipper\" position { x: 0 y: 8 }" + text +
              "nodes { id: \"cut\" parent: \"clipper\" position { x: 16 y: 8 }" + text +
              "nodes { id: \"free\" position { x: 24 y: 8 }" + text);
        ASSERT_NE(0u, Create("/clip.guic"));
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_GT(RedText(frame, 0, 16, 0, 16), 4u) << "the clipped text inside its clipper";
        EXPECT_EQ(0u, RedText(frame, 16, 32, 0, 16)) << "the clipped text outside its clipper";
        EXPECT_GT(RedText(frame, 16, 32, 16, 32), 4u) << "the text after the clipper";
        EXPECT_FALSE(log.Contains("ERROR:"));
    }

    // The game's own file at the built-in text material's path (tagged
    // "mine", a pass the render script draws after the GUI's) is what its
    // fonts get once the built-ins are unmounted, though the engine's copy
    // was there while the GUI type was made: text in such a font draws in
    // "mine", over the box after it in the tree. Reloaded with the engine's
    // own compiled bytes, the material is the built-in one again, and the
    // text takes its node's place under the box.
    TEST_F(GuiTextWindowTest, GamesOwnTextMaterialAtTheBuiltinPathIsItsFontsMaterial)
    {
        qeTest::LogCapture log;
        const std::string path = "/builtins/fonts/text.materialc";
        const std::string shipped = qeTest::ReadFile(m_Dir / path);
        ASSERT_NE("<missing>", shipped);
        std::string mine = OWN_TEXT_MATERIAL;
        mine.replace(mine.find("tags: \"text\""), 12, "tags: \"mine\"");
        Write(path, "material_ydf.proto", "game_system.material_desc", mine);
        std::string script = GuiRenderScript(true, true);
        script.replace(script.find("{'text'}"), 8, "{'mine'}");
        Write("/gui.render_scriptc", "lua_ydf.proto", "game_object.lua_module",
              "source { script: \"" + Escape(script) + "\" filename: \"/gui.render_script\" }");
        FontResource* font = AddFont("/builtin.fontc", GetMaterial(path.c_str()));
        ASSERT_NE(nullptr, font);
        Write("/mine.guic", "gui_ydf.proto", "gui.scene_desc",
              "fonts { name: \"builtin\" font: \"/builtin.fontc\" }\n" + ColumnNode("text", "builtin", 12) + ColumnNode("box", 0, 12));
        ASSERT_NE(0u, Create("/mine.guic"));
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_GT(RedText(frame, 8, 16, 0, 32), 4u) << "the text is not drawn in its material's pass, over the box";

        // As a font does when its material is reloaded.
        qeTest::WriteFile(m_Dir / path, shipped);
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, path.c_str(), 0));
        qeRender::SetFontMapMaterial(font->m_FontMap, ((MaterialResource*)m_MaterialResources.back())->m_Material);
        frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(0u, CountPixels(frame, 8, 16, 0, 32, [](const std::string& pixel) { return pixel != GREEN; }))
            << "the built-in text material drew outside its node's place, under the box";
        EXPECT_FALSE(log.Contains("ERROR:"));
    }

    // Without a GUI variant among the game's resources, text over the
    // built-in text material keeps that material ("text", after the GUI),
    // and nothing is logged for the missing file.
    TEST_F(GuiTextWindowTest, BuiltinTextWithoutItsGuiVariantKeepsItsMaterial)
    {
        qeTest::LogCapture log;
        ASSERT_EQ(0, remove((m_Dir / "/builtins/fonts/gui_text.materialc").c_str()));
        ASSERT_TRUE(UseBuiltinText());
        Write("/plain.guic", "gui_ydf.proto", "gui.scene_desc",
              "fonts { name: \"builtin\" font: \"/builtin.fontc\" }\n" + ColumnNode("text", "builtin", 12) + ColumnNode("box", 0, 12));
        ASSERT_NE(0u, Create("/plain.guic"));
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_GT(RedText(frame, 8, 16, 0, 32), 4u) << "the text is not drawn in the \"text\" pass, over the box";
        EXPECT_FALSE(log.Contains("gui_text")) << "the missing GUI variant was logged";
        EXPECT_FALSE(log.Contains("ERROR:"));
    }
}

namespace
{
    // The scene's font is the font resource itself, found again by the
    // font's name with its path; texts are measured through its font map.
    TEST_F(GuiTextWindowTest, SceneFontsAreTheirResources)
    {
        qeTest::LogCapture log;
        Write("/fonts.guic", "gui_ydf.proto", "gui.scene_desc", "fonts { name: \"f\" font: \"/f.fontc\" }");
        GuiComponent* component = (GuiComponent*)Create("/fonts.guic");
        ASSERT_NE(nullptr, component);
        qeGui::HScene scene = component->m_Scene;
        uint64_t f = qeHashString64("f");
        EXPECT_EQ(m_Font, GuiFontResource(qeGui::GetFont(scene, f)));
        EXPECT_EQ(qeHashString64("/f.fontc"), qeGui::GetFontResource(scene, f));

        qeGui::TextMetrics one, two;
        ASSERT_EQ(qeGui::RESULT_OK, qeGui::GetTextMetrics(scene, f, "I", 0.0f, false, 1.0f, 0.0f, &one));
        ASSERT_EQ(qeGui::RESULT_OK, qeGui::GetTextMetrics(scene, f, "I I", 0.0f, false, 1.0f, 0.0f, &two));
        EXPECT_GT(one.m_Width, 0.0f);
        EXPECT_GT(two.m_Width, one.m_Width);
        EXPECT_GT(one.m_Height, 0.0f);
        EXPECT_EQ(qeGui::RESULT_RESOURCE_NOT_FOUND, qeGui::GetTextMetrics(scene, "other", "I", 0.0f, false, 1.0f, 0.0f, &one));
        EXPECT_FALSE(log.Contains("ERROR:"));
    }
}

namespace
{
    const char* const TINT_LUA =
        "function init(self)\n"
        "  local left = gui.get_node('left')\n"
        "  gui.set(left, 'tint', vmath.vector4(1, 0, 0, 1))\n"
        "  local tint = gui.get(left, 'tint')\n"
        "  assert(tint.x == 1 and tint.y == 0, tostring(tint))\n"
        "  assert(gui.get(gui.get_node('right'), 'tint').y == 1)\n"
        "  assert(gui.get(left, 'position').x == 8)\n"
        "  local ok, err = pcall(gui.set, left, 'nothing', vmath.vector4())\n"
        "  assert(not ok and err:find(\"Property 'nothing' not found\"), err)\n"
        "  ok, err = pcall(gui.get, left, 'nothing')\n"
        "  assert(not ok and err:find('does not have any property called'), err)\n"
        "  ok, err = pcall(gui.set, left, 'tint', nil)\n"
        "  assert(not ok and err:find(\"only supports nil for gui.set(msg.url(), \\\"textures\\\", nil, {key = ...})\", 1, true), err)\n"
        "end\n";

    // Scripts reach a node's material constants by name with gui.get and
    // gui.set; unknown names and nil values are refused.
    TEST_F(GuiWindowTest, ScriptsSetMaterialConstantsOfNodes)
    {
        qeTest::LogCapture log;
        WriteTintMaterial();
        Write("/tint.gui_scriptc", "lua_ydf.proto", "game_object.lua_module",
              "source { script: \"" + Escape(TINT_LUA) + "\" filename: \"/tint.gui_script\" }");
        Write("/two.guic", "gui_ydf.proto", "gui.scene_desc",
              "script: \"/tint.gui_scriptc\" material: \"/tint.materialc\"\n" + TwoBoxes());
        ASSERT_NE(0u, Create("/two.guic"));
        ExpectBoxes(RED, WHITE);
        EXPECT_FALSE(log.Contains("ERROR:"));
    }

    const char* const TEXT_LUA =
        "function init(self)\n"
        "  assert(gui.get_font_resource('f') == hash('/f.fontc'))\n"
        "  assert(gui.get_font_resource(hash('f')) == hash('/f.fontc'))\n"
        "  local ok, err = pcall(gui.get_font_resource, 'nope')\n"
        "  assert(not ok and err:find('Failed to get path hash for resource nope'), err)\n"
        "  local objects = gui.get_layout_objects(gui.get_node('t'))\n"
        "  assert(#objects == 2, #objects)\n"
        "  local a, b = objects[1], objects[2]\n"
        "  assert(a.type == 'link' and a.id == hash('hi'), a.type)\n"
        "  assert(a.text_offset == 2 and a.text_length == 2, a.text_offset)\n"
        "  assert(a.width >= 0 and a.height >= 0)\n"
        "  assert(b.id == hash('far') and b.attributes.kind == 'x', tostring(b.attributes.kind))\n"
        "  assert(b.x > a.x, b.x)\n"
        "  assert(#gui.get_layout_objects(gui.get_node('plain')) == 0)\n"
        "  assert(#gui.get_layout_objects(gui.get_node('box')) == 0)\n"
        "end\n";

    // A text node's links as scripts see them, laid out as the node draws;
    // a scene font's resource path by the font's name.
    TEST_F(GuiTextWindowTest, ScriptsReadLayoutObjectsAndFontResources)
    {
        qeTest::LogCapture log;
        Write("/text.gui_scriptc", "lua_ydf.proto", "game_object.lua_module",
              "source { script: \"" + Escape(TEXT_LUA) + "\" filename: \"/text.gui_script\" }");
        Write("/links.guic", "gui_ydf.proto", "gui.scene_desc",
              "script: \"/text.gui_scriptc\"\n"
              "fonts { name: \"f\" font: \"/f.fontc\" }\n"
              "nodes { id: \"t\" type: TYPE_TEXT text: \"I <link id=hi>II</link> <link id=far kind=x>I</link>\" font: \"f\" "
              "position { x: 16 y: 16 } size { x: 32 y: 32 } }\n"
              "nodes { id: \"plain\" type: TYPE_TEXT text: \"I\" font: \"f\" }\n"
              "nodes { id: \"box\" }");
        ASSERT_NE(0u, Create("/links.guic"));
        EXPECT_FALSE(log.Contains("ERROR:"));
    }
}
