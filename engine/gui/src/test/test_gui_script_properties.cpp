// The "gui" module's property functions: vector slots, rotation and Euler
// angles, placement settings, generic get and set, and animation.
#include <qetest/log_capture.h>

#include "test_gui_module.h"

namespace
{
    using namespace qeGuiTest;

    // Each script holds its own Lua asserts, so an empty string from Run means that all of them
    // held; a failed one comes back as text, which EXPECT_EQ prints.
    TEST_F(GuiModuleTest, VectorSettersKeepWAndRotationFollowsEuler)
    {
        // The name matters: the scripts find the node again through gui.get_node('box').
        qeGui::HNode box = Named(m_Scene, "box", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        // Gives w a value that a vector3 cannot carry. After set_position with (1, 2, 3) the slot
        // must read (1, 2, 3, 2), so a setter that filled w with 0 or 1 would fail.
        qeGui::SetNodeProperty(m_Scene, box, qeGui::PROPERTY_POSITION, qeVMath::Vector4(0, 0, 0, 2));
        // A vector3 passed to set_rotation is taken as Euler degrees: 90 about z gives z = w =
        // sqrt(0.5), about 0.7071. A half turn may read back as 180 or -180, so the sign is
        // dropped before comparing. The colour check works like the position one: alpha 0.5 must
        // survive a vector3.
        EXPECT_EQ("", Run(m_Scene,
                          "local box = gui.get_node('box')\n"
                          "gui.set_position(box, vmath.vector3(1, 2, 3))\n"
                          "assert(gui.get(box, 'position') == vmath.vector4(1, 2, 3, 2), tostring(gui.get(box, 'position')))\n"
                          "gui.set_color(box, vmath.vector4(1, 1, 1, 0.5)) gui.set_color(box, vmath.vector3(0, 1, 0))\n"
                          "assert(gui.get_color(box) == vmath.vector4(0, 1, 0, 0.5))\n"
                          "assert(gui.get(box, 'position.y') == 2 and gui.get(box, 'scale').x == 1 and gui.get(box, 'position.y') ~= nil)\n"
                          "gui.set_rotation(box, vmath.vector3(0, 0, 90))\n"
                          "local e = gui.get_euler(box)\n"
                          "assert(math.abs(e.z - 90) < 1e-3 and e.x == 0, tostring(e))\n"
                          "local q = gui.get_rotation(box)\n"
                          "assert(math.abs(q.z - math.sqrt(0.5)) < 1e-3 and math.abs(q.w - math.sqrt(0.5)) < 1e-3, tostring(q))\n"
                          "assert(type(gui.get(box, 'rotation')) == 'userdata')\n"
                          "gui.set_rotation(box, vmath.quat_rotation_z(math.pi))\n"
                          "assert(math.abs(math.abs(gui.get_euler(box).z) - 180) < 1e-2, tostring(gui.get_euler(box)))\n"
                          "local ok, err = pcall(gui.set_euler, box, 5)\n"
                          "assert(not ok and err:find('Valid types are vmath.vector3 and vmath.vector4', 1, true), err)\n"
                          "gui.set(box, 'scale.x', 3) assert(gui.get_scale(box).x == 3)\n"
                          "ok, err = pcall(gui.set, box, 'scale.x', vmath.vector3())\n"
                          "assert(not ok and err:find('vector elements can only be set by numbers', 1, true), err)\n"
                          "ok, err = pcall(gui.set, box, 'rotation', vmath.vector4())\n"
                          "assert(not ok and err:find('the value must be a vmath.quat', 1, true), err)\n"
                          "ok, err = pcall(gui.set_slice9, box, vmath.vector3())\n"
                          "assert(not ok and err:find('invalid parameter given', 1, true), err)\n"
                          "gui.set_slice9(box, vmath.vector4(1, 2, 3, 4)) assert(gui.get_slice9(box) == vmath.vector4(1, 2, 3, 4))"));
        // Automatic size mode keeps the size, with a warning.
        qeGui::SetNodeSizeMode(m_Scene, box, qeGui::SIZE_MODE_AUTO);
        // Starts after the setup above, so the capture covers the set_size call alone.
        qeTest::LogCapture log;
        // Refusing the size is not a Lua error: the script still ends normally, and the log is the
        // only sign.
        EXPECT_EQ("", Run(m_Scene, "gui.set_size(gui.get_node('box'), vmath.vector3(50, 50, 0))"));
        EXPECT_TRUE(log.Contains("Can not set size on auto-sized nodes."));
        // The script asked for 50, so 10 shows that the request left the node's size untouched.
        EXPECT_EQ(10.0f, qeGui::GetNodeSize(m_Scene, box).x);
    }

    // The first half lists calls that must raise, the second half values that must be accepted and
    // read back.
    TEST_F(GuiModuleTest, PlacementSettersCheckTheirRanges)
    {
        Named(m_Scene, "box", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        // The code runs after a line that fetches the box, so a row can use the local straight
        // away; error is the text its failure has to show.
        struct Case { const char* code; const char* error; };
        // The large numbers sit just where a cast would mislead: 2^32 + 1 cut to 32 bits is 1, and
        // 2^31 is one above the largest int32, 2147483647. In Lua 0/0 is nan and 1/0 is inf. In
        // the row that expects #6, the sixth argument of animate is the nil placed before the
        // callback.
        const Case cases[] = {
            {"gui.set_pivot(box, 9)", "Invalid pivot: 9"},
            {"gui.set_pivot(box, -1)", "Invalid pivot: -1"},
            {"gui.set_xanchor(box, -1)", "Invalid x-anchor: -1"},
            {"gui.set_yanchor(box, 3)", "Invalid y-anchor: 3"},
            // The value as the script gave it, never what a cast made of it.
            {"gui.set_pivot(box, 0/0)", "Invalid pivot: nan"},
            {"gui.set_xanchor(box, 2^32 + 1)", "Invalid x-anchor: 4294967297"},
            {"gui.set_yanchor(box, -1/0)", "Invalid y-anchor: -inf"},
            // Numbers without an int form, shown as given.
            {"gui.set_adjust_mode(box, 0/0)", "Invalid adjust mode: nan"},
            {"gui.set_size_mode(box, 1/0)", "Invalid size mode: inf"},
            {"gui.set_blend_mode(box, -2^40)", "Invalid blend mode: -1099511627776"},
            {"gui.set_adjust_mode(box, 2^31)", "Invalid adjust mode: 2147483648"},
            {"gui.set_safe_area_mode(4)", "Invalid safe area mode"},
            {"gui.animate(box, 'position', 1, 41, 1)", "invalid easing constant"},
            {"gui.animate(box, 'position', 1, 42, 1)", "invalid easing constant"},
            {"gui.animate(box, 'position', 1, -1, 1)", "invalid easing constant"},
            {"gui.animate(box, 'position', 1, 'linear', 1)", "easing must be either a easing constant or a vmath.vector"},
            {"gui.animate(box, 'nothing', 1, 0, 1)", "property 'nothing' not found"},
            {"gui.animate(box, 'position', 1, 0, 1, nil, function() end)", "#6"},
            {"gui.cancel_animations(box, 'nothing')", "property 'nothing' not found"},
        };
        for (const Case& c : cases)
        {
            // An empty result means that the call raised the expected error; the row's code is
            // streamed out to name the row that failed.
            EXPECT_EQ("", RunRaises(m_Scene, "local box = gui.get_node('box')", c.code, c.error)) << c.code;
        }
        // Not every unusual number is refused: blend mode 17 reads back as 1 and adjust mode 3 is
        // kept, neither raising an error. An alpha of 0.25 has an exact binary form, so comparing
        // it with == is sound.
        EXPECT_EQ("", Run(m_Scene,
                          "local box = gui.get_node('box')\n"
                          "gui.set_pivot(box, gui.PIVOT_NW) assert(gui.get_pivot(box) == gui.PIVOT_NW)\n"
                          "gui.set_blend_mode(box, 17) assert(gui.get_blend_mode(box) == 1)\n"
                          "gui.set_adjust_mode(box, 3) assert(gui.get_adjust_mode(box) == 3)\n"
                          "gui.set_xanchor(box, gui.ANCHOR_RIGHT) assert(gui.get_xanchor(box) == gui.ANCHOR_RIGHT)\n"
                          "assert(gui.get_width() == 960 and gui.get_height() == 640)\n"
                          "gui.set_inherit_alpha(box, true) assert(gui.get_inherit_alpha(box))\n"
                          "gui.set_alpha(box, 0.25) assert(gui.get_alpha(box) == 0.25)"));
    }

    // Animations reach their target, call back once with the node, and a
    // custom easing vector lives as long as its animation.
    TEST_F(GuiModuleTest, AnimationsRunAndCancel)
    {
        Named(m_Scene, "box", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        // Baseline for the leak checks below. It has to be read before the first script, which
        // hands the scene a callback and an easing vector to hold.
        int32_t before = qeScript::GetLuaRefCount();
        // Three cases at once: a callback, a custom curve, and an animation cancelled in the same
        // script that started it. The callback stores its node in the global done, because the
        // later script is a separate chunk and cannot see this one's locals.
        EXPECT_EQ("", Run(m_Scene,
                          "local box = gui.get_node('box')\n"
                          "gui.animate(box, 'position.x', 100, gui.EASING_LINEAR, 0.1, 0, function(self, node) done = node end)\n"
                          "gui.animate(box, gui.PROP_SCALE, vmath.vector3(2, 2, 2), vmath.vector({0, 0.5, 1}), 0.1)\n"
                          "gui.animate(box, 'color', 0, gui.EASING_LINEAR, 10)\n"
                          "gui.cancel_animations(box, 'color')"));
        // While the animations are pending, at least one Lua reference must be held for them;
        // otherwise the equality further down would prove nothing.
        EXPECT_LT(before, qeScript::GetLuaRefCount());
        // Ten steps of 0.05 make 0.5 seconds, well past the two 0.1 second animations. The 10
        // second colour fade would be only a twentieth done, at 0.95, so the later check for
        // exactly 1 notices if the cancel failed.
        for (int frame = 0; frame < 10; ++frame)
            qeGui::UpdateScene(m_Scene, 0.05f);
        EXPECT_EQ("", Run(m_Scene,
                          "local box = gui.get_node('box')\n"
                          "assert(done == box)\n"
                          "assert(gui.get_position(box).x == 100, tostring(gui.get_position(box)))\n"
                          "assert(gui.get_scale(box).x == 2 and gui.get_color(box).x == 1)\n"
                          "done = nil"));
        // Finishing has released both the callback and the easing vector.
        EXPECT_EQ(before, qeScript::GetLuaRefCount());
        // Everything at once: nothing runs on.
        EXPECT_EQ("", Run(m_Scene,
                          "local box = gui.get_node('box')\n"
                          "gui.animate(box, 'position', vmath.vector4(), vmath.vector({0, 1}), 1)\n"
                          "gui.cancel_animations(box)"));
        // Half of the one second animation. Had it survived the cancel, x would be on its way from
        // 100 to 0, at about 50 with this straight curve.
        qeGui::UpdateScene(m_Scene, 0.5f);
        EXPECT_EQ("", Run(m_Scene, "assert(gui.get_position(gui.get_node('box')).x == 100)"));
        // A cancelled animation never reaches its end, so the cancel itself has to release the
        // easing vector.
        EXPECT_EQ(before, qeScript::GetLuaRefCount());
    }
}
