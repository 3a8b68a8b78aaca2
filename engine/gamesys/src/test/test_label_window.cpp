// Labels on a real OpenGL context (Mesa under Xvfb): DejaVu Sans glyphs made
// as distance fields in a font map, drawn through the label component's
// render callback, the font renderer and the render list into a 32 x 32
// window (red ink inside glyphs, blue in the rest of their quads); and label files refused for a material in local vertex space,
// with the materials of the sprite test game.
#include "../../../render/src/test/test_render_window.h"
#include "../../../render/src/test/test_text_window.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <label_ydf.h>

#include <qesdk/font/font_system.h>
#include <qesdk/font/glyph_gen.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/label.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/render/font_map.h>
#include <qesdk/render/font_renderer.h>
#include <qesdk/render/material.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "test_component_world.h"
#include "test_resource_types.h"

namespace
{
    using namespace qeGameSystem;

    // Written in the text form that Pixel results are compared with, so a pixel counts as ink only
    // when it is exactly full red. A half-covered glyph edge, for instance 128 red, matches
    // neither constant.
    const char* const RED = "255,0,0,255";
    const char* const BLACK = "0,0,0,255";

    // The font resource every label of the test names (see FontCreate).
    FontResource* g_Font = 0;

    // Hands out whatever g_Font points at and reads nothing from the file, so g_Font must be set
    // before a label file that names a font is loaded.
    qeResource::Result FontCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = g_Font;
        return qeResource::RESULT_OK;
    }

    // Frees nothing, because FontCreate allocated nothing: the object behind g_Font belongs to the
    // fixture that set it.
    qeResource::Result FontDestroy(const qeResource::DestroyParams*)
    {
        return qeResource::RESULT_OK;
    }

    // Drives the label component through the callbacks in m_Type, with no collection and no
    // factory. The fixture therefore owns what those would own: the label resources, the decoded
    // descriptions, the material, the font and the world.
    class LabelWindowTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        void SetUp() override
        {
            qeRenderTest::RenderWindowTest::SetUp();
            // A fatal assertion in the base SetUp returns from that function alone, so the state
            // is checked again here before the graphics context is used.
            if (IsSkipped() || HasFatalFailure())
                return;
            m_FontFile = qeFont::LoadFontFromPath("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
            ASSERT_NE(nullptr, m_FontFile);
            m_Program = qeRenderTest::LinkProgram(m_Context, "text", qeRenderTest::TEXT_VERTEX, qeRenderTest::TEXT_FRAGMENT);
            ASSERT_NE(nullptr, m_Program);
            m_Material.m_Material = qeRender::NewMaterial(m_Render, m_Program);
            ASSERT_NE(nullptr, m_Material.m_Material);

            qeRender::FontMapParams p;
            qeRenderTest::InitDistanceFieldFontMapParams(&p, m_FontFile, &m_Size);
            // Zeroed memory leaves the fields not set below at null or 0. The block comes from
            // calloc, so TearDown returns it with free after deleting the font map inside it.
            m_Font = (FontResource*)calloc(1, sizeof(FontResource));
            m_Font->m_FontMap = qeRender::NewFontMap(m_Render, m_Context, &p);
            m_Font->m_Version = 1;
            ASSERT_NE(nullptr, m_Font->m_FontMap);
            g_Font = m_Font;

            m_LabelContext.m_RenderContext = m_Render;
            m_LabelContext.m_MaxLabelCount = DEFAULT_MAX_LABEL_COUNT;
            m_LabelContext.m_Subpixels = 1;
            // Cleared before the setup call so that callbacks it does not fill in stay null. The
            // cast to void* tells the compiler that the raw memset is intended.
            memset((void*)&m_Type, 0, sizeof(m_Type));
            SetupLabelComponentType(&m_Type, &m_LabelContext);
            ASSERT_TRUE(qeGameSystemTest::NewComponentWorld(m_Type, &m_LabelContext, 8, &m_World));
        }

        void TearDown() override
        {
            // The world goes first, since its components hold pointers into m_Resources and
            // through them to the material and the font, which are released further down.
            qeGameSystemTest::DeleteComponentWorld(m_Type, &m_LabelContext, m_World, m_Labels);
            // AddLabel decoded these descriptions itself and no label resource destroy function
            // runs in this fixture, so each message is freed by hand.
            for (LabelResource& resource : m_Resources)
                qeYDF::FreeMessage(resource.m_Desc);
            if (m_Render)
                qeRender::ClearRenderObjects(m_Render);
            if (m_Font)
            {
                // The font map goes before m_FontFile, from which it was made; the file is closed
                // last, at the end of this function.
                qeRender::DeleteFontMap(m_Font->m_FontMap);
                free(m_Font);
                g_Font = 0;
            }
            // Null when SetUp stopped early, because TearDown also runs after a failed or skipped
            // SetUp. The material is deleted before the program it was built from.
            if (m_Material.m_Material)
                qeRender::DeleteMaterial(m_Render, m_Material.m_Material);
            if (m_Program)
                qeGraphics::DeleteProgram(m_Context, m_Program);
            qeRenderTest::RenderWindowTest::TearDown();
            if (m_FontFile)
                qeFont::DestroyFont(m_FontFile);
        }

        // A label of the description `text` (protobuf text without font and
        // material) at (x, y); its user-data word.
        uintptr_t AddLabel(const std::string& text, float x, float y)
        {
            // Room for eight labels is made up front, and repeating the call changes nothing. A
            // ninth push_back in one test would move the array and leave earlier components with
            // stale resource pointers, so raise this number before adding more labels.
            m_Resources.reserve(8);   // components point at their resource
            LabelResource resource = {};
            // The two paths just complete the description. Nothing loads them here: the material
            // and font pointers are filled in by hand below.
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "label_ydf.proto", "game_system.label_desc",
                                                        text + " font: \"/f.fontc\" material: \"/m.materialc\"");
            EXPECT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(bytes.data(), (uint32_t)bytes.size(), &resource.m_Desc));
            resource.m_Material = &m_Material;
            resource.m_Font = m_Font;
            m_Resources.push_back(resource);
            uintptr_t user_data = 0;
            qeGameObject::CreateComponentParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_Position[0] = x;
            params.m_Position[1] = y;
            // With the other three parts zeroed, w = 1 makes the identity quaternion. The scale
            // needs setting for a similar reason: the zeros from memset would shrink the label to
            // nothing.
            params.m_Rotation[3] = 1.0f;
            params.m_Scale[0] = params.m_Scale[1] = params.m_Scale[2] = 1.0f;
            params.m_Resource = &m_Resources.back();
            params.m_World = m_World;
            params.m_Context = &m_LabelContext;
            // The create callback writes the component's word through this pointer. That word is
            // the label's identity in later calls: Label, Message and the world's deletion all
            // take it.
            params.m_UserData = &user_data;
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_CreateFunction(&params));
            // Done by hand because there is no collection whose Init would add the new component
            // to the update.
            qeGameObject::AddToUpdateParams add = {0, 0, m_World, &m_LabelContext, &user_data};
            m_Type.m_AddToUpdateFunction(&add);
            m_Labels.push_back(user_data);
            return user_data;
        }

        // Gives the component itself, so a test can read state that is not visible in the pixels,
        // such as the world transform computed during Frame.
        LabelComponent* Label(uintptr_t user_data)
        {
            qeGameObject::GetComponentParams params = {m_World, user_data};
            return (LabelComponent*)m_Type.m_GetFunction(&params);
        }

        // Delivers a message straight to the component callback, without a socket. The message is
        // zeroed apart from its id, the hash of the name, which is enough for "enable" and
        // "disable" as they carry no data.
        void Message(uintptr_t user_data, const char* id)
        {
            qeMessage::Message message;
            memset((void*)&message, 0, sizeof(message));
            message.m_Id = qeHashString64(id);
            qeGameObject::ComponentMessageParams params = {0, m_World, &m_LabelContext, &user_data, &message};
            m_Type.m_OnMessageFunction(&params);
        }

        // One frame: update, the labels' texts, the render list; read back.
        std::vector<uint8_t> Frame()
        {
            // The order matters: the updates bring the transforms and texts up to date, the render
            // callback fills the list that was just reset, and the draw then consumes it. The
            // label context is passed in anew each time, so a test may change its settings between
            // frames.
            qeGameObject::UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            qeGameObject::UpdateComponentsParams update = {0, &context, m_World, &m_LabelContext};
            qeGameObject::UpdateComponentsResult result;
            m_Type.m_UpdateFunction(&update, &result);
            m_Type.m_LateUpdateFunction(&update, &result);
            qeRender::ResetRenderList(m_Render);
            qeGameObject::RenderComponentsParams render = {0, m_World, &m_LabelContext};
            m_Type.m_RenderFunction(&render);
            qeGraphics::SetViewport(m_Context, 0, 0, 32, 32);
            // The quads are drawn with the depth test off, so depth cannot hide ink; the clear
            // below resets just the colour buffer.
            qeGraphics::DisableState(m_Context, qeGraphics::STATE_DEPTH_TEST);
            // Opaque black is what Pixel reports wherever no quad was drawn, which is the BLACK
            // the tests compare with.
            qeGraphics::Clear(m_Context, qeGraphics::BUFFER_TYPE_COLOR0_BIT, 0, 0, 0, 255, 1.0f, 0);
            EXPECT_EQ(qeRender::RESULT_OK, qeRender::DrawRenderList(m_Render, 0, 0, 0, qeRender::SORT_BACK_TO_FRONT));
            std::vector<uint8_t> frame = ReadFrame();
            // Done after the read-back, so that the next Frame starts without this frame's render
            // objects.
            qeRender::ClearRenderObjects(m_Render);
            return frame;
        }

        // Red pixels, and whether all of them lie in [x0, x1) x [y0, y1).
        uint32_t Ink(const std::vector<uint8_t>& frame, int x0, int y0, int x1, int y1, bool* inside)
        {
            // Counts red over the whole window, also outside the box, and one pixel outside turns
            // *inside false for good. With no red at all *inside stays true, so tests check the
            // count as well. For the box 2, 4, 30, 28 the accepted pixels are x 2 to 29 and y 4 to
            // 27.
            uint32_t count = 0;
            *inside = true;
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x)
                    if (Pixel(frame, x, y) == RED)
                    {
                        ++count;
                        *inside = *inside && x >= x0 && x < x1 && y >= y0 && y < y1;
                    }
            return count;
        }

        float                       m_Size = 16.0f;
        qeFont::HFont               m_FontFile = 0;
        qeGraphics::HProgram        m_Program = 0;
        MaterialResource            m_Material = {};
        FontResource*               m_Font = 0;
        LabelContext                m_LabelContext = {};
        qeGameObject::ComponentType m_Type;
        void*                       m_World = 0;
        // Components keep addresses of these elements, so the vector may grow within its reserved
        // capacity but must not reallocate or lose elements while the world lives.
        std::vector<LabelResource>  m_Resources;
        std::vector<uintptr_t>      m_Labels;
    };

    // The south-west pivot puts the label's position at the lower left corner of its box. At (2,
    // 4) the 28 x 24 box therefore spans x 2 to 30 and y 4 to 28, the limits passed to Ink.
    const std::string HI = "size { x: 28 y: 24 } pivot: PIVOT_SW color { x: 1 y: 0 z: 0 w: 1 } text: \"HI\"";

    // The text's ink lies inside the label's box at its position; a
    // disabled label draws nothing and "enable" brings it back.
    TEST_F(LabelWindowTest, DrawsItsTextInItsBox)
    {
        qeTest::LogCapture log;
        uintptr_t label = AddLabel(HI, 2.0f, 4.0f);
        std::vector<uint8_t> frame = Frame();
        // Ends the test when there is nothing to read back, before Pixel indexes into the frame.
        ASSERT_FALSE(frame.empty());
        bool inside = false;
        EXPECT_GT(Ink(frame, 2, 4, 30, 28, &inside), 20u);
        EXPECT_TRUE(inside);
        // The corner lies outside the box, so it must still show the clear colour; a quad reaching
        // too far would tint it.
        EXPECT_EQ(BLACK, Pixel(frame, 0, 0));

        Message(label, "disable");
        frame = Frame();
        // The box is the whole window here, so red left anywhere would be counted.
        EXPECT_EQ(0u, Ink(frame, 0, 0, 32, 32, &inside));
        Message(label, "enable");
        frame = Frame();
        EXPECT_GT(Ink(frame, 2, 4, 30, 28, &inside), 20u);
        EXPECT_FALSE(log.Contains("ERROR:"));
    }

    // Without subpixels a label at (10.7, -3.6) is drawn at (10, -3).
    TEST_F(LabelWindowTest, SubpixelsOffTruncatesThePosition)
    {
        m_LabelContext.m_Subpixels = 0;
        uintptr_t label = AddLabel(HI, 10.7f, -3.6f);
        Frame();
        // Truncation goes towards zero: 10.7 becomes 10 and -3.6 becomes -3, where rounding down
        // would give -4. The negative coordinate is there to tell the two apart.
        EXPECT_EQ(10.0f, Label(label)->m_WorldTransform.m_Col[3].x);
        EXPECT_EQ(-3.0f, Label(label)->m_WorldTransform.m_Col[3].y);
        // The same label gets its fraction back at the next frame, which shows that the truncation
        // touches the computed transform and not the stored position.
        m_LabelContext.m_Subpixels = 1;
        Frame();
        EXPECT_FLOAT_EQ(10.7f, Label(label)->m_WorldTransform.m_Col[3].x);
    }

    // Blend mode 2 is no label blend mode: logged, drawn with alpha blending.
    TEST_F(LabelWindowTest, AddAlphaIsAnUnknownBlendMode)
    {
        qeTest::LogCapture log;
        AddLabel(HI + " blend_mode: BLEND_MODE_ADD_ALPHA", 2.0f, 4.0f);
        std::vector<uint8_t> frame = Frame();
        EXPECT_TRUE(log.Contains("Label: Unknown blend mode: 2"));
        bool inside = false;
        EXPECT_GT(Ink(frame, 2, 4, 30, 28, &inside), 20u);
    }

    // Label files through a factory with the sprite game's real materials.
    class LabelFileTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        void SetUp() override
        {
            qeRenderTest::RenderWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            // Works on a copy of the game in a temporary folder, so the files written by the tests
            // never reach the source tree.
            m_Factory = qeGameSystemTest::NewFactoryOverCopy(QE_GAMESYS_SPRITE_GAME_DIR, m_Dir.m_Path);
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_TRUE(qeGameSystemTest::AddMaterialResourceTypes(m_Factory, m_Context, m_Render));
            // The font type is a stub around g_Font, while the label type uses the real preload,
            // create, destroy and recreate functions, since those are under test.
            const qeGameSystemTest::ResourceType types[] = {
                { "fontc", 0, 0, FontCreate, 0, FontDestroy, 0 },
                { "labelc", 0, ResLabelPreload, ResLabelCreate, 0, ResLabelDestroy, ResLabelRecreate },
            };
            ASSERT_TRUE(qeGameSystemTest::AddResourceTypes(m_Factory, types));
            // Static so that its address stays valid after SetUp returns, for as long as the
            // factory may hand it out.
            static FontResource font;   // never read: the labels are not drawn
            g_Font = &font;
            // FontCreate ignores the content, but the factory still needs a file at the path the
            // labels name.
            qeTest::WriteFile(m_Dir / "/f.fontc", "");
            // Built from the sprite shaders so that the material itself can load; the label is
            // then refused for its vertex space and not for a broken material.
            qeTest::WriteFile(m_Dir / "/local.materialc",
                              qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "material_ydf.proto", "game_system.material_desc",
                                                      "name: \"local\" vertex_program: \"/builtins/materials/sprite.vp\" "
                                                      "fragment_program: \"/builtins/materials/sprite.fp\" "
                                                      "program: \"/builtins/materials/sprite.spc\" vertex_space: VERTEX_SPACE_LOCAL"));
        }

        void TearDown() override
        {
            if (m_Factory)
            {
                // Checked before the factory goes away: a test must release what it got, and a
                // refused load must give back the material and font it had acquired.
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            g_Font = 0;
            qeRenderTest::RenderWindowTest::TearDown();
        }

        // Rewrites the same label file with another material, so one path serves both a first load
        // and a reload.
        void Write(const char* material)
        {
            qeTest::WriteFile(m_Dir / "/l.labelc",
                              qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "label_ydf.proto", "game_system.label_desc",
                                                      std::string("size { x: 10 y: 10 } font: \"/f.fontc\" material: \"") + material + "\""));
        }

        qeTest::TempDir      m_Dir{"qe_label_files"};
        qeResource::HFactory m_Factory = 0;
    };

    // A material in local vertex space is refused, at load and at reload;
    // the reload keeps the old material and font.
    TEST_F(LabelFileTest, RefusesLocalVertexSpace)
    {
        const char* const LINE = "Failed to create Label component. This component only supports materials with the Vertex Space "
                                 "property set to 'vertex-space-world'";
        {
            qeTest::LogCapture log;
            Write("/local.materialc");
            void* label = 0;
            EXPECT_EQ(qeResource::RESULT_NOT_SUPPORTED, qeResource::Get(m_Factory, "/l.labelc", &label));
            EXPECT_TRUE(log.Contains(LINE));
            // The material was loaded before its vertex space could be judged, so the refusal has
            // to drop that reference again.
            EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/local.materialc")));
        }
        // The refused load left no resource behind under this path, so the Get below reads the new
        // file.
        Write("/sprites/nearest.materialc");
        LabelResource* label = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/l.labelc", (void**)&label));
        MaterialResource* material = label->m_Material;
        // A new capture, as the one above ended with its block; the line found below must
        // therefore come from the reload.
        qeTest::LogCapture log;
        Write("/local.materialc");
        EXPECT_EQ(qeResource::RESULT_NOT_SUPPORTED, qeResource::ReloadResource(m_Factory, "/l.labelc", 0));
        EXPECT_TRUE(log.Contains(LINE));
        // The pointers are compared with those from before the reload: a refused reload must leave
        // the live label usable with its old material.
        EXPECT_EQ(material, label->m_Material);
        EXPECT_EQ(g_Font, label->m_Font);
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/local.materialc")));
        // Needed for the count of zero that TearDown expects; it also lets go of the label's
        // material and font.
        qeResource::Release(m_Factory, label);
    }
}
