// Label resources ("labelc") with stand-in materials and fonts, the pivot
// table, and the label component and "label" module from a real
// game-object script (/label_main.collectionc: fixtures/label.scriptc.txt
// keeps its results in globals). The stand-in font has no font map, so
// these labels are never laid out; drawing and links are in
// test_label_window.cpp.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <label_ydf.h>

#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/label.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "../../../render/src/test/test_render.h"
#include "test_layout_font_map.h"
#include "test_gamesys_script.h"

#include <qesdk/font/font_system.h>
#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/gameobject/gameobject_properties.h>

namespace
{
    using namespace qeGameSystem;

    // Ignores the file's bytes and returns a zeroed record, so an empty file loads as a material.
    // The record must be a single malloc-family block, because StandInDestroy gives it back with
    // free.
    qeResource::Result StandInMaterialCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = calloc(1, sizeof(MaterialResource));
        return qeResource::RESULT_OK;
    }

    // The font map stand-in fonts carry; none makes labels that are never laid out.
    qeRender::HFontMap g_StandInFontMap = 0;

    // Copies g_StandInFontMap into the record at load time. The global must therefore hold the
    // wanted map before a font is loaded; changing it later does not reach fonts that already
    // exist.
    qeResource::Result StandInFontCreate(const qeResource::CreateParams* params)
    {
        FontResource* font = (FontResource*)calloc(1, sizeof(FontResource));
        font->m_FontMap = g_StandInFontMap;
        // A nonzero starting version; LinksFollowThePointer raises it by hand to make a label see
        // its font as changed.
        font->m_Version = 1;
        params->m_Resource->m_Resource = font;
        return qeResource::RESULT_OK;
    }

    // Serves both materials and fonts, since each record is one calloc block with nothing nested
    // to release. A font's map is not freed here: the fixture that made it owns it.
    qeResource::Result StandInDestroy(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // Registers the three types in a chain that stops at the first failure and returns that
    // result. Materials and fonts get the simple functions above, while "labelc" gets the real
    // preload, create, destroy and recreate functions, which are what the tests exercise.
    qeResource::Result AddStandInTypes(qeResource::HFactory factory)
    {
        qeResource::Result result = qeResource::AddType(factory, "materialc", 0, 0, StandInMaterialCreate, 0, StandInDestroy, 0);
        if (result == qeResource::RESULT_OK)
            result = qeResource::AddType(factory, "fontc", 0, 0, StandInFontCreate, 0, StandInDestroy, 0);
        if (result == qeResource::RESULT_OK)
            result = qeResource::AddType(factory, "labelc", 0, ResLabelPreload, ResLabelCreate, 0, ResLabelDestroy, ResLabelRecreate);
        return result;
    }

    // Loads label files through a real factory rooted in a temporary directory, with no game
    // objects involved. Tests write /l.labelc, load it and compare reference counts to see what
    // the label took and gave back.
    class LabelResourceTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // ReloadsInPlaceOrKeepsTheOldLabel calls ReloadResource, which needs a factory created
            // with this flag.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            // The temporary directory becomes the factory's root, so "/a.fontc" in a label
            // description names the file a.fontc inside it.
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_EQ(qeResource::RESULT_OK, AddStandInTypes(m_Factory));
            // Empty contents are enough, because the create functions for these two types never
            // read the file data.
            qeTest::WriteFile(m_Dir / "/a.materialc", "");
            qeTest::WriteFile(m_Dir / "/b.materialc", "");
            qeTest::WriteFile(m_Dir / "/a.fontc", "");
            qeTest::WriteFile(m_Dir / "/b.fontc", "");
        }

        // The leak check has to run before the factory is deleted, while the count can still be
        // read. The null check covers a SetUp that stopped at its first assertion.
        void TearDown() override
        {
            if (m_Factory)
            {
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
        }

        // Encodes a text-format description to the binary form the loader reads and overwrites
        // /l.labelc, so a second call followed by a reload acts like an edited file. An empty
        // encoding counts as a failure. The assertion leaves this helper but not the calling test.
        void Write(const std::string& text)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "label_ydf.proto", "game_system.label_desc", text);
            ASSERT_FALSE(bytes.empty()) << text;
            qeTest::WriteFile(m_Dir / "/l.labelc", bytes);
        }

        // Looks the count up by path hash without loading anything, so asking does not disturb the
        // count. The tests expect 0 for a resource that has been given back.
        uint32_t Refs(const char* path) { return qeResource::GetRefCountByHash(m_Factory, qeHashString64(path)); }

        qeTest::TempDir      m_Dir{"qe_label"};
        qeResource::HFactory m_Factory = 0;
    };

    // Starts the label descriptions in this fixture's tests. The trailing space lets further
    // fields be appended directly.
    const std::string SIZE = "size { x: 100 y: 20 } ";

    TEST_F(LabelResourceTest, LoadsWithDefaultsAndReferences)
    {
        Write(SIZE + "text: \"hi\" font: \"/a.fontc\" material: \"/a.materialc\"");
        LabelResource* label = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/l.labelc", (void**)&label));
        // Exactly one reference each: the label holds its font and material once, so a single
        // release of the label is enough to free them.
        EXPECT_EQ(1u, Refs("/a.fontc"));
        EXPECT_EQ(1u, Refs("/a.materialc"));
        // The description sets only size, text, font and material, so the color, outline, shadow,
        // leading, pivot and style checked below come from defaults.
        const qeGameSystemYDF::LabelDesc* desc = label->m_Desc;
        EXPECT_STREQ("hi", desc->m_Text);
        EXPECT_EQ(1.0f, desc->m_Color.m_Y);
        EXPECT_EQ(0.0f, desc->m_Outline.m_X);
        EXPECT_EQ(1.0f, desc->m_Shadow.m_W);
        EXPECT_EQ(1.0f, desc->m_Leading);
        EXPECT_EQ(qeGuiYDF::PIVOT_CENTER, desc->m_Pivot);
        EXPECT_STREQ("default", desc->m_Style);
        EXPECT_EQ(qeHashString64("default"), desc->m_StyleHash);   // filled from the name when the file has none
        // This was the label's sole reference, so releasing it destroys the label, which in turn
        // gives back its font.
        qeResource::Release(m_Factory, label);
        EXPECT_EQ(0u, Refs("/a.fontc"));
    }

    // Every refusal gives back what it took; the result and the log line say why.
    TEST_F(LabelResourceTest, RefusesAndGivesBack)
    {
        struct Case
        {
            const char*        m_Name;
            std::string        m_Text;
            qeResource::Result m_Result;
            const char*        m_Line;
        };
        // The first two cases break one reference and keep the other loadable. The third names a
        // file that exists but is registered as a material, so the refusal must come from the type
        // check and not from a missing file.
        const Case cases[] = {
            { "missing font", SIZE + "font: \"/none.fontc\" material: \"/a.materialc\"", qeResource::RESULT_RESOURCE_NOT_FOUND,
              "the font '/none.fontc' could not be loaded" },
            { "missing material", SIZE + "font: \"/a.fontc\" material: \"/none.materialc\"", qeResource::RESULT_RESOURCE_NOT_FOUND,
              "the material '/none.materialc' could not be loaded" },
            { "font of the wrong type", SIZE + "font: \"/a.materialc\" material: \"/a.materialc\"",
              qeResource::RESULT_INVALID_FILE_EXTENSION, "the font '/a.materialc'" },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            qeTest::LogCapture log;
            Write(c.m_Text);
            LabelResource* label = 0;
            EXPECT_EQ(c.m_Result, qeResource::Get(m_Factory, "/l.labelc", (void**)&label));
            EXPECT_TRUE(log.Contains(c.m_Line));
            // Whichever of the two did load must be back at 0, whatever point the refusal came at.
            // A count left at 1 here would also show up as a leak in TearDown.
            EXPECT_EQ(0u, Refs("/a.materialc"));
            EXPECT_EQ(0u, Refs("/a.fontc"));
        }
        // Written directly and not through Write, whose encoder yields well-formed descriptions.
        // The explicit length makes the string exactly these three bytes.
        qeTest::WriteFile(m_Dir / "/l.labelc", std::string("\x0a\xff\xff", 3));
        LabelResource* label = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/l.labelc", (void**)&label));
    }

    // A reload swaps the new file into the same record; a failed one keeps
    // the old material and font and gives back the new ones.
    TEST_F(LabelResourceTest, ReloadsInPlaceOrKeepsTheOldLabel)
    {
        Write(SIZE + "text: \"one\" font: \"/a.fontc\" material: \"/a.materialc\"");
        LabelResource* label = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/l.labelc", (void**)&label));
        Write(SIZE + "text: \"two\" font: \"/b.fontc\" material: \"/b.materialc\"");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/l.labelc", 0));
        // Read through the pointer obtained before the reload, which shows that the record was
        // updated in place and that holders of a LabelResource need not fetch it again.
        EXPECT_STREQ("two", label->m_Desc->m_Text);
        EXPECT_EQ(0u, Refs("/a.fontc"));
        EXPECT_EQ(1u, Refs("/b.fontc"));
        EXPECT_EQ(1u, Refs("/b.materialc"));

        // Here the material can be loaded and the font cannot, so the reload must fail and return
        // /a.materialc to 0 while the b files stay at 1.
        Write(SIZE + "text: \"three\" font: \"/none.fontc\" material: \"/a.materialc\"");
        EXPECT_NE(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/l.labelc", 0));
        EXPECT_STREQ("two", label->m_Desc->m_Text);
        EXPECT_EQ(0u, Refs("/a.materialc"));
        EXPECT_EQ(1u, Refs("/b.materialc"));
        EXPECT_EQ(1u, Refs("/b.fontc"));
        qeResource::Release(m_Factory, label);
    }

    // The offset moves the box so that its pivot lands on the origin: minus the pivot's fraction
    // of the size on each axis. For the 10 x 4 box, PIVOT_E is one whole width and half a height,
    // giving (-10, -2), and PIVOT_N is half a width and one whole height, giving (-5, -4).
    TEST(LabelPivot, OffsetsAlignmentsAndFractions)
    {
        struct Case
        {
            uint32_t m_Pivot;
            float    m_X, m_Y;          // offset of a 10 x 4 box
            uint32_t m_Horizontal, m_Vertical;
        };
        // The alignments run 0, 1, 2 from left to right and from top to bottom. The last two rows
        // match none of the nine pivots and must give zeros throughout.
        const Case cases[] = {
            { qeGuiYDF::PIVOT_CENTER, -5, -2, 1, 1 }, { qeGuiYDF::PIVOT_N, -5, -4, 1, 0 },
            { qeGuiYDF::PIVOT_NE, -10, -4, 2, 0 },    { qeGuiYDF::PIVOT_E, -10, -2, 2, 1 },
            { qeGuiYDF::PIVOT_SE, -10, 0, 2, 2 },     { qeGuiYDF::PIVOT_S, -5, 0, 1, 2 },
            { qeGuiYDF::PIVOT_SW, 0, 0, 0, 2 },       { qeGuiYDF::PIVOT_W, 0, -2, 0, 1 },
            { qeGuiYDF::PIVOT_NW, 0, -4, 0, 0 },      { 9, 0, 0, 0, 0 },
            { 0xFFFFFFFF, 0, 0, 0, 0 },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Pivot);
            // The depth of 3 is there to show that it does not leak into the offset, whose z stays
            // 0.
            qeVMath::Vector3 offset = CalcPivotOffset(c.m_Pivot, qeVMath::Vector3(10.0f, 4.0f, 3.0f));
            EXPECT_EQ(c.m_X, offset.x);
            EXPECT_EQ(c.m_Y, offset.y);
            EXPECT_EQ(0.0f, offset.z);
            LabelPivotInfo info = GetLabelPivotInfo(c.m_Pivot);
            EXPECT_EQ(c.m_Horizontal, info.m_HorizontalAlign);
            EXPECT_EQ(c.m_Vertical, info.m_VerticalAlign);
        }
    }

    // Runs the real label component and script module inside a collection. Native code reaches the
    // component through Label, sends it messages with Post and advances the game with Frame, while
    // the script's results are read back from its globals.
    class LabelScriptTest : public qeGameSystemTest::GameSystemScriptTest
    {
    protected:
        void SetUp() override
        {
            GameSystemScriptTest::SetUp();
            // A fatal assertion in the base SetUp returns from that function alone, so without
            // this check the code below would go on with a half-built fixture.
            if (HasFatalFailure())
                return;
            ScriptLabelRegister(L);
            ASSERT_EQ(qeResource::RESULT_OK, AddStandInTypes(m_Factory));
            m_LabelContext.m_MaxLabelCount = DEFAULT_MAX_LABEL_COUNT;
            m_LabelContext.m_Subpixels = 1;
            // Callbacks that SetupLabelComponentType does not set must read as null, so the struct
            // is cleared before it is filled.
            memset((void*)&m_Type, 0, sizeof(m_Type));
            m_Type.m_Name = "labelc";
            // The lookup by extension needs AddStandInTypes to have registered "labelc" already.
            m_Type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "labelc");
            // The component type is set up with a pointer to m_LabelContext, which is why the
            // context is a fixture member and not a local.
            SetupLabelComponentType(&m_Type, &m_LabelContext);
            EXPECT_EQ(LABEL_UPDATE_ORDER, m_Type.m_UpdateOrder);
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::RegisterComponentType(m_Register, &m_Type));
        }

        // Fetches the component anew on each call, so tests see its present state after frames,
        // messages and property changes. If the lookup fails, the expectation is recorded and null
        // is returned.
        LabelComponent* Label()
        {
            void* component = 0;
            uint32_t type_index = 0;
            EXPECT_EQ(qeGameObject::RESULT_OK, qeGameObject::GetComponent(Find("/hero"), qeHashString64("label"), &type_index, &component, 0));
            return (LabelComponent*)component;
        }

        // Queues a message from native code to one component of /hero, chosen by the fragment:
        // "label" or "script". Nothing is delivered here; the receiver sees it when a later frame
        // dispatches messages.
        void Post(const char* fragment, uint64_t id, const void* payload, uint32_t size)
        {
            qeMessage::URL url;
            qeMessage::ClearURL(&url);
            url.m_Socket = qeGameObject::GetCollectionSocket(m_Collection);
            url.m_Path = qeHashString64("/hero");
            url.m_Fragment = qeHashString64(fragment);
            // A set_text message carries its descriptor, as one sent from a script would; other
            // ids, such as "read", are posted without one.
            const qeYDF::MessageDescriptor* descriptor = id == qeGameSystemYDF::SetText::m_YDFDescriptor->m_NameHash
                                                             ? qeGameSystemYDF::SetText::m_YDFDescriptor : 0;
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &url, id, 0, 0, descriptor, payload, size, 0));
        }

        // Advances one step of a sixtieth of a second. Tests use it to have queued messages
        // delivered and transforms updated.
        void Frame()
        {
            qeGameObject::UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            qeGameObject::Update(m_Collection, &context);
            qeGameObject::PostUpdate(m_Collection);
        }

        LabelContext                m_LabelContext = {};
        qeGameObject::ComponentType m_Type;
    };

    TEST_F(LabelScriptTest, ModuleAndProperties)
    {
        qeTest::LogCapture log;
        // The script does its work while loading and leaves its findings in globals, so the table
        // below only has to inspect them.
        LoadAndInit("/label_main.collectionc");
        struct Case
        {
            const char* m_Name;
            const char* m_Condition;
        };
        // The length limit counts the whole message: an 8-byte text offset, the text and its
        // terminating zero. 3959 + 8 + 1 = 3968 just fits, and 3960 + 8 + 1 = 3969 is one too
        // many. The find calls pass true for a plain search, since the parentheses in the error
        // text would otherwise act as a Lua pattern.
        const Case cases[] = {
            { "the file's text", "text_before == 'Hello' and text_property == 'Hello'" },
            { "3959 bytes fit", "fits_ok" },
            { "3960 do not", "not too_long_ok and too_long_error:find('The label string is too long: 3969 (max is message size 3968)', 1, true)" },
            { "applied on dispatch", "same_frame == 'Hello'" },
            { "a number is no text", "not number_ok and number_error:find('Expected string as second argument', 1, true)" },
            { "another component", "not not_label_ok" },
            { "no layout without a font map", "type(objects) == 'table' and #objects == 0" },
            { "wrong value types", "wrong_text_ok == false and wrong_break_ok == false" },
            { "line_break", "line_break == true" },
            { "leading", "leading == 2" },
            { "size.x", "size.x == 300 and size.y == 20" },
            { "color.y", "color.y == 0.5 and color.x == 1 and color.w == 1" },
            { "resources", "font == hash('/label.fontc') and material == hash('/tile.materialc')" },
        };
        // Run returns an empty string on success and the error text otherwise, so a failing row
        // prints both its name and the Lua error.
        for (const Case& c : cases)
            EXPECT_EQ("", Run(std::string("assert(") + c.m_Condition + ")")) << c.m_Name;
        EXPECT_TRUE(log.Contains("Function 'label.set_text' is deprecated. Please use 'go.set' instead."));
        EXPECT_TRUE(log.Contains("Function 'label.get_text' is deprecated. Please use 'go.get' instead."));

        LabelComponent* label = Label();
        ASSERT_NE(nullptr, label);
        // The script's property changes must have reached the native component, not just the
        // values the script reads back.
        EXPECT_EQ(300.0f, label->m_Size.x);
        EXPECT_EQ(1u, label->m_LineBreak);

        // The next dispatch applies both texts, in order.
        Post("script", qeHashString64("read"), 0, 0);
        // The wait depends on the script setting the global, not on a fixed number of frames.
        FramesUntil("later");
        EXPECT_EQ("", Run("assert(later == 'second' and later_property == 'second', later)"));
        EXPECT_STREQ("second", GetLabelText(Label()));
        // The text came from a message, so the label must hold its own copy and not point into the
        // label file's description.
        EXPECT_EQ(1u, Label()->m_UserAllocatedText);
    }

    // set_text payloads that point outside themselves or lack the zero are
    // refused with a log line; the text stays.
    TEST_F(LabelScriptTest, BadSetTextPayloads)
    {
        LoadAndInit("/label_main.collectionc");
        // Delivers the texts the script queued while loading, so that "second" is the known text
        // before the bad payloads arrive.
        Frame();
        const uint64_t id = qeGameSystemYDF::SetText::m_YDFDescriptor->m_NameHash;
        struct Case
        {
            const char*          m_Name;
            std::vector<uint8_t> m_Bytes;
        };
        // A valid payload is an 8-byte offset followed by the text and a zero. The rows have 4
        // bytes, too few for the offset; offset 200 in a 10-byte payload; offset 2, inside the
        // offset field; and a correct offset 8 whose text reaches the end without a zero.
        const Case cases[] = {
            { "too short", { 8, 0, 0, 0 } },
            { "offset past the end", { 200, 0, 0, 0, 0, 0, 0, 0, 'a', 0 } },
            { "offset into itself", { 2, 0, 0, 0, 0, 0, 0, 0, 'a', 0 } },
            { "no terminator", { 8, 0, 0, 0, 0, 0, 0, 0, 'a', 'b' } },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            qeTest::LogCapture log;
            Post("label", id, c.m_Bytes.data(), (uint32_t)c.m_Bytes.size());
            Frame();
            EXPECT_TRUE(log.Contains("The set_text message holds no text."));
            EXPECT_STREQ("second", GetLabelText(Label()));
        }
        // The offset 8 points just past itself to "ok", and the zero is the last of the 11 bytes.
        // It shows that the refusals above came from the contents and that the label still accepts
        // messages.
        const uint8_t good[] = { 8, 0, 0, 0, 0, 0, 0, 0, 'o', 'k', 0 };
        Post("label", id, good, sizeof(good));
        Frame();
        EXPECT_STREQ("ok", GetLabelText(Label()));
    }

    // Labels laid out with DejaVu Sans: the stand-in font resource holds a
    // real font map (over the fake graphics device; nothing is drawn).
    class LabelLayoutScriptTest : public LabelScriptTest
    {
    protected:
        // The map is published before the collection is loaded, because StandInFontCreate copies
        // the global when the font is created.
        void SetUp() override
        {
            m_Map = qeGameSystemTest::NewLayoutFontMap(&m_Font);
            ASSERT_NE(nullptr, m_Font);
            ASSERT_NE(nullptr, m_Map);
            g_StandInFontMap = m_Map;
            LabelScriptTest::SetUp();
        }

        // The order matters: the base class goes first, so the labels and their layouts are gone
        // before the map they use, and the map goes before the font it was made with. Clearing the
        // global lets later LabelScriptTest tests load fonts without a map again.
        void TearDown() override
        {
            LabelScriptTest::TearDown();
            g_StandInFontMap = 0;
            if (m_Map)
                qeRender::DeleteFontMap(m_Map);
            if (m_Font)
                qeFont::DestroyFont(m_Font);
            qeGraphics::ResetAdapterRegistryForTesting();
        }

        // A pointer action at game coordinates (x, y).
        void Pointer(float x, float y, uint16_t flags = 0)
        {
            qeGameObject::ScriptInputAction action;
            // Clearing first leaves the action without other input, so what the label sees is the
            // position and the flags set here.
            qeGameObject::ClearScriptInputAction(&action);
            action.m_X = x;
            action.m_Y = y;
            action.m_Flags = (uint16_t)(qeGameObject::INPUT_ACTION_POINTER | flags);
            uintptr_t user_data = 0;   // the only label: slot 0
            qeGameObject::ComponentInputParams params = {Find("/hero"), &action, &m_LabelContext, &user_data};
            // Calls the component's input function directly, without the collection's input
            // dispatch. The label reports the input as ignored even when it hovers or clicks, so
            // input goes on to other receivers. The resulting events are messages and reach the
            // script in a later frame.
            EXPECT_EQ(qeGameObject::INPUT_RESULT_IGNORED, m_Type.m_OnInputFunction(&params));
        }

        qeFont::HFont       m_Font = 0;
        qeRender::HFontMap  m_Map = 0;
    };

    TEST_F(LabelLayoutScriptTest, LayoutObjects)
    {
        LoadAndInit("/links_main.collectionc");
        // The link starts at text offset 3 and is 4 long, so it covers offsets 3 to 6. The sprite
        // comes after it in the text, hence the larger x.
        EXPECT_EQ("", Run("assert(#objects == 2, #objects)\n"
                          "local link, image = objects[1], objects[2]\n"
                          "assert(link.type == 'link' and link.id == hash('play'))\n"
                          "assert(link.text_offset == 3 and link.text_length == 4, link.text_offset .. ' ' .. link.text_length)\n"
                          "assert(type(link.width) == 'number' and type(link.height) == 'number' and type(link.x) == 'number' and type(link.y) == 'number')\n"
                          "assert(link.attributes.id == 'play' and link.attributes.src == 'menu')\n"
                          "assert(image.type == 'sprite' and image.attributes.name == 'coin' and image.width > 0 and image.height > 0)\n"
                          "assert(image.x > link.x)"));
    }

    // Pressing a link, leaving it and releasing elsewhere hovers and
    // unhovers it but clicks nothing; pressing and releasing on it clicks.
    TEST_F(LabelLayoutScriptTest, LinksFollowThePointer)
    {
        LoadAndInit("/links_main.collectionc");
        Frame();   // world transforms
        // The label's box spans (10, 20) to (210, 60): find a point on the link.
        float hit_x = 0.0f, hit_y = 0.0f;
        // Samples pixel centres, 40 rows of 200 columns at most, and stops when the hovered tag
        // becomes 0, the link's index. Both loops test the tag, so hit_x and hit_y keep the point
        // that succeeded.
        for (float y = 20.5f; y < 60.0f && Label()->m_HoveredTag != 0; y += 1.0f)
            for (float x = 10.5f; x < 210.0f && Label()->m_HoveredTag != 0; x += 1.0f)
            {
                Pointer(x, y);
                hit_x = x;
                hit_y = y;
            }
        ASSERT_EQ(0, Label()->m_HoveredTag) << "no point of the box picks the link";
        const float miss_x = 500.0f, miss_y = 500.0f;
        Pointer(miss_x, miss_y);
        // One event from the scan that found the link and one from leaving it. The script below
        // also empties the list, so the next step counts from zero.
        FramesUntil("#events == 2");
        ASSERT_EQ("", Run("assert(events[1].id == hash('text_object_hovered') and events[2].id == hash('text_object_unhovered'))"
                          "events = {}"));

        Pointer(hit_x, hit_y);
        Pointer(hit_x, hit_y, qeGameObject::INPUT_ACTION_PRESSED);
        EXPECT_EQ(0, Label()->m_PressedTag);
        Pointer(miss_x, miss_y);
        // Leaving the link drops the press, which is why the release that follows, away from the
        // link, cannot become a click.
        EXPECT_EQ(-1, Label()->m_PressedTag);
        Pointer(miss_x, miss_y, qeGameObject::INPUT_ACTION_RELEASED);
        // Two plain frames instead of waiting for a count, so that an unwanted third event would
        // have time to arrive and fail the check.
        Frame();
        Frame();
        EXPECT_EQ("", Run("assert(#events == 2, #events)"
                          "assert(events[1].id == hash('text_object_hovered') and events[2].id == hash('text_object_unhovered'))"
                          "events = {}"));

        Pointer(hit_x, hit_y);
        Pointer(hit_x, hit_y, qeGameObject::INPUT_ACTION_PRESSED);
        Pointer(hit_x, hit_y, qeGameObject::INPUT_ACTION_RELEASED);
        // The release ends the press but not the hover, since the pointer is still on the link.
        // The events are therefore hovered and clicked, with none for the press itself.
        EXPECT_EQ(-1, Label()->m_PressedTag);
        EXPECT_EQ(0, Label()->m_HoveredTag);
        FramesUntil("#events == 2");
        EXPECT_EQ("", Run("assert(#events == 2, #events)"
                          "local clicked = events[2]"
                          "assert(events[1].id == hash('text_object_hovered') and clicked.id == hash('text_object_clicked'))"
                          "assert(clicked.link == hash('play') and clicked.type == hash('link') and clicked.src == 'menu')"
                          "assert(clicked.sender == msg.url('lkmain:/hero#label'), tostring(clicked.sender))"));

        // A changed font lays the text out again and forgets the hover, silently.
        qeFont::TextLayout* before = GetLabelTextLayout(Label());
        // Raising the version by hand has the effect of a font reload: the label compares it with
        // the one its layout was made with.
        Label()->m_Resource->m_Font->m_Version += 1;
        Run("events = {}");
        Pointer(miss_x, miss_y);
        // Reads the field and not GetLabelTextLayout, which could make the layout itself; this way
        // the pointer action must have done it.
        EXPECT_NE(before, Label()->m_TextLayout);
        EXPECT_EQ(-1, Label()->m_HoveredTag);
        Frame();
        // Moving off a hovered link would normally send an unhovered event. None may come here,
        // because the hovered index belonged to the layout that was replaced.
        EXPECT_EQ("", Run("assert(#events == 0, #events)"));

        // A disabled label picks nothing.
        Label()->m_Enabled = 0;
        // The same point hovered the link while the label was enabled, so the -1 is due to the
        // flag alone.
        Pointer(hit_x, hit_y);
        EXPECT_EQ(-1, Label()->m_HoveredTag);
    }

    // Text that is no valid markup shows as it is; a narrower box re-wraps
    // a line-breaking text at the next layout.
    TEST_F(LabelLayoutScriptTest, PlainTextFallbackAndRewrap)
    {
        LoadAndInit("/links_main.collectionc");
        struct Case
        {
            const char* m_Text;
            uint32_t    m_Glyphs;
        };
        // Valid markup leaves just its content, so "ab" gives 2 glyphs. An unknown or unclosed tag
        // makes the whole string plain text: "<nope>" and "bad" are 6 + 3 = 9, and
        // "<color=#ff0000>" and "open" are 15 + 4 = 19.
        const Case cases[] = {
            { "<color=#ff0000>ab</color>", 2 },
            { "<nope>bad", 9 },
            { "<color=#ff0000>open", 19 },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Text);
            SetLabelText(Label(), c.m_Text);
            qeFont::TextLayout* layout = GetLabelTextLayout(Label());
            ASSERT_NE(nullptr, layout);
            EXPECT_EQ(c.m_Glyphs, qeFont::GetTextLayoutGlyphCount(layout));
        }

        SetLabelText(Label(), "one two three four");
        const uint64_t label = qeHashString64("label");
        qeGameObject::PropertyOptions none = {};
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK,
                  qeGameObject::SetProperty(Find("/hero"), label, qeHashString64("line_break"), none,
                                            qeGameObject::PropertyVariant::FromBoolean(true)));
        qeRender::TextMetrics metrics;
        GetLabelTextMetrics(Label(), &metrics);
        // The box is still 200 wide, enough for all four words on one line even with breaking
        // turned on.
        EXPECT_EQ(1u, metrics.m_LineCount);
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK,
                  qeGameObject::SetProperty(Find("/hero"), label, qeHashString64("size.x"), none,
                                            qeGameObject::PropertyVariant::FromNumber(40.0)));
        GetLabelTextMetrics(Label(), &metrics);
        // At a width of 40 each word takes its own line. The text was not set again, so the size
        // change by itself must make the label discard its old layout.
        EXPECT_EQ(4u, metrics.m_LineCount);
    }
}
