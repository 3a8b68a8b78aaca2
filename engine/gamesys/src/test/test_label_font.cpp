// A label file whose font is a real font resource (DejaVu Sans generated as
// distance fields at run time) through the resource factory: the label
// lays out its rich text with the font's map, a reload of the font makes
// it lay the text out again, and a reload of the label file brings back
// the file's text.
#include "test_font_resources.h"

#include <label_ydf.h>

#include <qesdk/font/text_layout.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/label.h>

namespace
{
    using namespace qeFontResourceTest;

    class LabelFontTest : public FontResourceFixture
    {
    protected:
        void SetUp() override
        {
            FontResourceFixture::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "labelc", 0, ResLabelPreload, ResLabelCreate, 0,
                                                                 ResLabelDestroy, ResLabelRecreate));
            memset((void*)&m_Type, 0, sizeof(m_Type));
            m_Context.m_MaxLabelCount = 4;
            m_Context.m_Subpixels = 1;
            SetupLabelComponentType(&m_Type, &m_Context);
            qeGameObject::CreateWorldParams world;
            memset(&world, 0, sizeof(world));
            world.m_Context = &m_Context;
            world.m_MaxInstances = world.m_MaxComponentInstances = 4;
            world.m_World = &m_World;
            ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_NewWorldFunction(&world));
        }

        void TearDown() override
        {
            if (m_World)
            {
                Destroy();
                qeGameObject::DeleteWorldParams params = {&m_Context, m_World};
                m_Type.m_DeleteWorldFunction(&params);
            }
            Release(m_Label);
            FontResourceFixture::TearDown();
        }

        // Destroys the component and releases the label file.
        void Destroy()
        {
            if (m_Created)
            {
                qeGameObject::DestroyComponentParams destroy = {0, 0, m_World, &m_Context, &m_UserData};
                m_Type.m_DestroyFunction(&destroy);
                m_Created = false;
            }
            Release(m_Label);
            m_Label = 0;
        }

        void AddToUpdate()
        {
            qeGameObject::AddToUpdateParams params = {0, 0, m_World, &m_Context, &m_UserData};
            ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_AddToUpdateFunction(&params));
        }

        void Update(float dt)
        {
            qeGameObject::UpdateContext context;
            context.m_DT = dt;
            qeGameObject::UpdateComponentsParams params = {0, &context, m_World, &m_Context};
            qeGameObject::UpdateComponentsResult result;
            ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_UpdateFunction(&params, &result));
        }

        // The render pass without a render context: batch keys only.
        void Render()
        {
            qeGameObject::RenderComponentsParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_World = m_World;
            params.m_Context = &m_Context;
            ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_RenderFunction(&params));
        }

        // The label file: a 300 x 40 box showing `text` with `font`.
        void WriteLabel(const std::string& text, const char* font = "/f.fontc")
        {
            qeTest::WriteFile(m_Dir / "l.labelc",
                              qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "label_ydf.proto", "game_system.label_desc",
                                                      "size { x: 300 y: 40 } text: \"" + text + "\" font: \"" + font +
                                                          "\" material: \"/font.materialc\""));
        }

        LabelComponent* Create()
        {
            qeGameObject::CreateComponentParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_Rotation[3] = 1.0f;
            params.m_Scale[0] = params.m_Scale[1] = params.m_Scale[2] = 1.0f;
            params.m_Resource = m_Label;
            params.m_World = m_World;
            params.m_Context = &m_Context;
            params.m_UserData = &m_UserData;
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_CreateFunction(&params));
            m_Created = true;
            qeGameObject::GetComponentParams get = {m_World, m_UserData};
            return (LabelComponent*)m_Type.m_GetFunction(&get);
        }

        LabelContext                m_Context = {};
        qeGameObject::ComponentType m_Type;
        void*                       m_World = 0;
        uintptr_t                   m_UserData = 0;
        bool                        m_Created = false;
        LabelResource*              m_Label = 0;
    };

    TEST_F(LabelFontTest, LaysOutWithTheFontResourceAndAgainAfterReloads)
    {
        const std::string font = "material: \"/font.materialc\" font: \"/sans.ttf\" output_format: TYPE_DISTANCE_FIELD size: ";
        WriteFont("f.fontc", font + "24");
        WriteLabel("Say <link id=hi>hello</link>");
        ASSERT_EQ(qeResource::RESULT_OK, Get("/l.labelc", &m_Label));
        LabelComponent* label = Create();
        qeFont::TextLayout* layout = GetLabelTextLayout(label);
        ASSERT_NE(nullptr, layout);
        EXPECT_EQ(9u, qeFont::GetTextLayoutGlyphCount(layout));
        ASSERT_EQ(1u, qeFont::GetTextLayoutTagCount(layout));
        EXPECT_EQ(qeHashString64("hi"), qeFont::GetTextLayoutTags(layout)[0].m_Id);
        qeRender::TextMetrics metrics;
        GetLabelTextMetrics(label, &metrics);
        EXPECT_GT(metrics.m_Width, 24.0f);
        EXPECT_EQ(1u, metrics.m_LineCount);
        EXPECT_EQ(layout, GetLabelTextLayout(label)) << "kept while nothing changed";

        WriteFont("f.fontc", font + "12");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/f.fontc", 0));
        qeFont::TextLayout* again = GetLabelTextLayout(label);
        ASSERT_NE(nullptr, again);
        qeRender::TextMetrics smaller;
        GetLabelTextMetrics(label, &smaller);
        EXPECT_LT(smaller.m_Width, metrics.m_Width);

        // A reload of the label file replaces a text a script set.
        SetLabelText(label, "from a script");
        WriteLabel("reloaded");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/l.labelc", 0));
        qeGameObject::ComponentOnReloadParams reload = {0, m_Label, m_World, &m_Context, &m_UserData};
        m_Type.m_OnReloadFunction(&reload);
        EXPECT_STREQ("reloaded", GetLabelText(label));
        EXPECT_EQ(0u, label->m_UserAllocatedText);
        ASSERT_NE(nullptr, GetLabelTextLayout(label));
        EXPECT_EQ(8u, qeFont::GetTextLayoutGlyphCount(label->m_TextLayout));
    }

    // A font reloaded with its own bytes deletes the font map and the
    // collection the label's layout was made with: the next update must not
    // advance that layout (ASan), and the label lays its text out again
    // over the new map. Dynamic fonts and glyph-bank fonts alike.
    TEST_F(LabelFontTest, AFontReloadUnderALiveLabelLaysItsTextOutAgain)
    {
        WriteBank("bank.glyph_bankc",
                  "glyphs { character: 65 width: 2 advance: 3 ascent: 2 descent: 0 glyph_data_offset: 0 glyph_data_size: 5 }\n"
                  "glyph_channels: 1 max_ascent: 2 max_descent: 1 cache_width: 64 cache_height: 64\n"
                  "cache_cell_width: 8 cache_cell_height: 8 cache_cell_max_ascent: 4 glyph_data: \"\\000abcd\"");
        const char* const fonts[] = {SDF_FONT, "material: \"/font.materialc\" glyph_bank: \"/bank.glyph_bankc\" size: 16"};
        for (const char* font : fonts)
        {
            SCOPED_TRACE(font);
            WriteFont("f.fontc", font);
            WriteLabel("A <link id=hi>AA</link>");
            ASSERT_EQ(qeResource::RESULT_OK, Get("/l.labelc", &m_Label));
            LabelComponent* label = Create();
            AddToUpdate();
            ASSERT_NE(nullptr, GetLabelTextLayout(label));
            Update(0.25f);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/f.fontc", 0));
            Update(0.25f);
            qeFont::TextLayout* again = GetLabelTextLayout(label);
            ASSERT_NE(nullptr, again);
            EXPECT_EQ(qeGameSystem::GetFontResourceCollection(m_Label->m_Font), qeFont::GetTextLayoutFontCollection(again));
            EXPECT_EQ(1u, qeFont::GetTextLayoutTagCount(again));
            Update(0.25f);
            Destroy();
        }
    }

    // A label keeps its layout and its batch key only while its font is the
    // one they were made with, and reads the file's text from the file as
    // it is now:
    // when the label file is replaced by one of another font and text and
    // nothing tells the label (its object stood in a collection that was
    // withdrawn meanwhile), the next layout is made over the new font's map
    // (both fonts loaded fresh and never changed since) with the text the
    // label shows, the freed description's never read.
    TEST_F(LabelFontTest, ALabelWhoseFileChangedUnseenLaysOutOverTheNewFile)
    {
        struct Case
        {
            const char* m_OwnText;   // 0: the file's
            const char* m_Expected;
        };
        const Case cases[] = {{0, "second"}, {"kept", "kept"}};
        WriteFont("f.fontc", SDF_FONT);
        WriteFont("g.fontc", SDF_FONT);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Expected);
            WriteLabel("first");
            ASSERT_EQ(qeResource::RESULT_OK, Get("/l.labelc", &m_Label));
            LabelComponent* label = Create();
            AddToUpdate();
            if (c.m_OwnText)
                SetLabelText(label, c.m_OwnText);
            ASSERT_NE(nullptr, GetLabelTextLayout(label));
            Render();
            uint32_t first_key = label->m_BatchKey;

            WriteLabel("second", "/g.fontc");
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/l.labelc", 0));
            qeFont::TextLayout* layout = GetLabelTextLayout(label);
            ASSERT_NE(nullptr, layout);
            EXPECT_EQ(GetFontResourceCollection(m_Label->m_Font), qeFont::GetTextLayoutFontCollection(layout));
            // its text is not batched with the first font's labels any more
            Render();
            EXPECT_NE(first_key, label->m_BatchKey);
            EXPECT_STREQ(c.m_Expected, GetLabelText(label));
            qeRender::TextMetrics metrics;
            GetLabelTextMetrics(label, &metrics);
            EXPECT_EQ(1u, metrics.m_LineCount);
            Destroy();
        }
    }
}
