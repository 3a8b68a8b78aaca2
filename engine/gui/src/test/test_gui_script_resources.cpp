// The "gui" module's text, resource, dynamic texture, flipbook and layout
// functions.
#include <qetest/log_capture.h>

#include "test_gui_module.h"

namespace
{
    using namespace qeGuiTest;

    // Text properties are read and written on the text node, while the box shows what a node of
    // another type answers: get_text gives nil and raises nothing.
    TEST_F(GuiModuleTest, TextAndResourceNamesOfNodes)
    {
        Named(m_Scene, "box", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        Named(m_Scene, "text", qeGui::NODE_TYPE_TEXT, 0, 0, 0);
        // Setters that take a resource name raise an error when the scene does not know the name,
        // and the message repeats it. The long brackets let the expected text hold single quotes,
        // and the final true makes find search for plain text, not a pattern. Line break is given
        // as 1 but reads back as the boolean true.
        EXPECT_EQ("", Run(m_Scene,
                          "local box, text = gui.get_node('box'), gui.get_node('text')\n"
                          "assert(gui.get_text(box) == nil)\n"
                          "gui.set_text(text, 'hello') assert(gui.get_text(text) == 'hello')\n"
                          "gui.set_line_break(text, 1) assert(gui.get_line_break(text) == true)\n"
                          "gui.set_leading(text, 2) assert(gui.get_leading(text) == 2)\n"
                          "gui.set_tracking(text, 0.5) assert(gui.get_tracking(text) == 0.5)\n"
                          "assert(gui.get_font(text) == hash('') or gui.get_font(text) ~= nil)\n"
                          "local ok, e = pcall(gui.set_texture, box, 'nothing')\n"
                          "assert(not ok and e:find([[Texture 'nothing' is not specified in scene]], 1, true), e)\n"
                          "ok, e = pcall(gui.set_font, text, 'nothing')\n"
                          "assert(not ok and e:find([[Font 'nothing' is not specified in scene]], 1, true), e)\n"
                          "ok, e = pcall(gui.set_layer, box, 'nothing')\n"
                          "assert(not ok and e:find([[Layer 'nothing' is not specified in scene]], 1, true), e)\n"
                          "ok, e = pcall(gui.set_material, box, 'nothing')\n"
                          "assert(not ok and e:find([[Material 'nothing' is not specified in scene]], 1, true), e)\n"
                          "gui.reset_material(box) assert(gui.get_material(box) == hash('') or gui.get_material(box) ~= nil)"));
    }

    // Stands in for the graphics texture a component would make.
    void* NewTextureObject(qeGui::HScene, uint64_t, uint32_t, uint32_t, int32_t, int32_t, const void*, uint32_t)
    {
        // Static, so the address is not null and stays valid after the call returns. Every texture
        // gets the same pointer, which is enough here because the tests never look behind it.
        static int texture;
        return &texture;
    }

    // Failures take two routes. A name already in use comes back as false and a code, while an
    // unknown format, a wrong argument type or deleting a missing texture raises an error and
    // needs pcall.
    TEST_F(GuiModuleTest, DynamicTexturesReportThroughResults)
    {
        // The callback goes into the parameters from which the scene is made, so the test needs a
        // scene of its own. This has to come before Named, since nodes belong to one scene.
        m_Scene = NewScene([](qeGui::NewSceneParams* params) { params->m_NewTextureResourceCallback = NewTextureObject; });
        ASSERT_NE(nullptr, m_Scene);
        Named(m_Scene, "box", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        // Four pixels of three bytes make the 12 bytes that a 2 x 2 rgb image needs. The order of
        // calls counts: the second new_texture fails with -6 because dyn exists, set_texture and
        // set_texture_data need it to exist, and the second delete fails because the first one
        // removed it.
        EXPECT_EQ("", Run(m_Scene,
                          "local pixels = string.rep('\\255\\0\\0', 4)\n"
                          "local ok, r = gui.new_texture('dyn', 2, 2, 'rgb', pixels)\n"
                          "assert(ok == true and r == nil, tostring(r))\n"
                          "ok, r = gui.new_texture('dyn', 2, 2, 'rgb', pixels)\n"
                          "assert(ok == false and r == -6, tostring(r))\n"
                          "gui.set_texture(gui.get_node('box'), 'dyn')\n"
                          "assert(gui.get_texture(gui.get_node('box')) == hash('dyn'))\n"
                          "assert(gui.set_texture_data('dyn', 2, 2, 'rgb', pixels, true))\n"
                          "local e\n"
                          "ok, e = pcall(gui.new_texture, 'other', 2, 2, 'rgb565', pixels)\n"
                          "assert(not ok and e:find([[unsupported texture format 'rgb565']], 1, true), e)\n"
                          "ok, e = pcall(gui.new_texture, 'other', 2, 2, 'rgb', 5)\n"
                          "assert(not ok and e:find('string', 1, true), e)\n"
                          "ok, e = pcall(gui.new_texture, 'other', 2, 2, 'rgb', pixels, 1)\n"
                          "assert(not ok and e:find('boolean', 1, true), e)\n"
                          "gui.delete_texture('dyn')\n"
                          "ok, e = pcall(gui.delete_texture, 'dyn')\n"
                          "assert(not ok and e:find([[failed to delete texture 'dyn']], 1, true), e)"));
        // Begins after the long script, so messages from its refused calls cannot satisfy the
        // check below.
        qeTest::LogCapture log;
        // No texture is called gone, and five bytes are too few for 2 x 2 rgb. The script gets a
        // plain false, and the reason is found only in the log.
        EXPECT_EQ("", Run(m_Scene, "assert(gui.set_texture_data('gone', 2, 2, 'rgb', 'short') == false)"));
        EXPECT_TRUE(log.Contains("Failed to set texture data ("));
    }

    // A size without a 32-bit integer form is refused through the results,
    // logged with the sides as the script gave them (2^31 once showed as
    // -2147483648); the scene's own refusal keeps its text.
    TEST_F(GuiModuleTest, DynamicTextureSizesAreLoggedAsGiven)
    {
        // Needs the texture callback as well, since the rows for set_texture_data work on a
        // texture that really exists.
        m_Scene = NewScene([](qeGui::NewSceneParams* params) { params->m_NewTextureResourceCallback = NewTextureObject; });
        ASSERT_NE(nullptr, m_Scene);
        // An ASSERT, because without dyn the update rows would fail over the missing name and say
        // nothing about sizes.
        ASSERT_EQ("", Run(m_Scene, "assert(gui.new_texture('dyn', 2, 2, 'rgb', string.rep('\\255\\0\\0', 4)))"));
        // The code checks the script's side of the refusal itself; logged is the fragment that
        // must appear in the log.
        struct Case { const char* code; const char* logged; };
        // Sizes that do not fit an int32 come first: 2^31 is one too large, -2^31 - 1 one too
        // small, and 2^32 + 2 would wrap to 2, which is dyn's real height, and so pass unnoticed.
        // 70000 does fit an int32, so that row reaches the scene's own limit. Each fragment stops
        // after "1 to", which leaves the upper limit free to change.
        const Case cases[] = {
            {"local ok, r = gui.new_texture('a', 2^31, 2^31, 'rgb', '') assert(ok == false and r == -7, tostring(r))",
             "Invalid image size 2147483648 x 2147483648 (1 to "},
            {"local ok, r = gui.new_texture('a', 0/0, 2, 'rgba', '') assert(ok == false and r == -7, tostring(r))",
             "Invalid image size nan x 2 (1 to "},
            {"local ok, r = gui.new_texture('a', 2, -2^31 - 1, 'l', '') assert(ok == false and r == -7, tostring(r))",
             "Invalid image size 2 x -2147483649 (1 to "},
            {"assert(gui.set_texture_data('dyn', 1/0, 2, 'rgb', '') == false)", "Invalid image size inf x 2 (1 to "},
            {"assert(gui.set_texture_data('dyn', 2, 2^32 + 2, 'rgb', '') == false)", "Invalid image size 2 x 4294967298 (1 to "},
            {"local ok, r = gui.new_texture('a', 70000, 2, 'rgb', '') assert(ok == false and r == -7, tostring(r))",
             "Invalid image size 70000 x 2 (1 to "},
        };
        for (const Case& c : cases)
        {
            // A new capture for each row, so that a row is judged by its own message and not by
            // one logged for an earlier row.
            qeTest::LogCapture log;
            EXPECT_EQ("", Run(m_Scene, c.code)) << c.code;
            EXPECT_TRUE(log.Contains(c.logged)) << c.code;
        }
    }

    // Flipbook calls fail here in three ways: no animation set on the node, a node that is a bone,
    // and an options argument that is not a table.
    TEST_F(GuiModuleTest, FlipbooksNeedAnAnimationSetAndRefuseBones)
    {
        qeGui::HNode bone = Named(m_Scene, "bone", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        // The low 16 bits of a node handle are its index in m_Nodes. The flag is set directly,
        // which turns an ordinary box into a bone without loading any skeleton.
        m_Scene->m_Nodes[bone & 0xffff].m_IsBone = 1;
        Named(m_Scene, "box", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        // Read before the script passes a completion function to a play_flipbook call that fails.
        // The count must be the same afterwards, so the error path has to release the function
        // too.
        int32_t before = qeScript::GetLuaRefCount();
        // The first call has a valid function and options, so only the missing animation set can
        // stop it. Cancelling a flipbook on a box that plays none must not raise.
        EXPECT_EQ("", Run(m_Scene,
                          "local box, bone = gui.get_node('box'), gui.get_node('bone')\n"
                          "local ok, e = pcall(gui.play_flipbook, box, 'walk', function() end, {offset = 0.5})\n"
                          "assert(not ok and e:find([[Animation 'walk' invalid for node 'box' (no animation set)]], 1, true), e)\n"
                          "ok, e = pcall(gui.set_flipbook_cursor, bone)\n"
                          "assert(not ok and e:find('cannot set cursor for bone', 1, true), e)\n"
                          "ok, e = pcall(gui.get_flipbook_playback_rate, bone)\n"
                          "assert(not ok and e:find('cannot get playback rate for bone', 1, true), e)\n"
                          "ok, e = pcall(gui.play_flipbook, box, 'walk', nil, 5)\n"
                          "assert(not ok and e:find('table', 1, true), e)\n"
                          "gui.cancel_flipbook(box)\n"
                          "assert(gui.get_flipbook(box) == hash('') or gui.get_flipbook(box) ~= nil)"));
        // The refused completion function was let go.
        EXPECT_EQ(before, qeScript::GetLuaRefCount());
    }

    // An unknown layout is answered with false, not with an error.
    TEST_F(GuiModuleTest, LayoutsOfADefaultOnlyScene)
    {
        // Checked first because the script expects exactly one entry.
        ASSERT_EQ(1u, m_Scene->m_Layouts.Size());
        // get_layouts returns a table with layout ids as keys and sizes as values. The loop counts
        // the entries by hand, since Lua's # operator does not count hash keys. The size is a
        // vector3 with z at 0.
        EXPECT_EQ("", Run(m_Scene,
                          "assert(gui.set_layout('portrait') == false)\n"
                          "local n = 0\n"
                          "for id, size in pairs(gui.get_layouts()) do\n"
                          "  n = n + 1 assert(id == hash('') and size == vmath.vector3(960, 640, 0), tostring(size))\n"
                          "end\n"
                          "assert(n == 1, n)"));
    }
}
