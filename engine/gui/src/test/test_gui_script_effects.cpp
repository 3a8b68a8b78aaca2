// The "gui" module's pie, clipping, particle-effect and keyboard functions.
#include <qetest/log_capture.h>

#include "test_gui_module.h"

namespace
{
    using namespace qeGuiTest;

    // Refusals come first, each in its own run, then one script walks the accepted edges. Together
    // they fix the limits: 2 to 100000 perimeter vertices, a fill angle from -360 to 360, and an
    // inner radius that may be 0 but not negative.
    TEST_F(GuiModuleTest, PieAndClippingSettersCheckTheirValues)
    {
        Named(m_Scene, "pie", qeGui::NODE_TYPE_PIE, 0, 0, 0);
        struct Case { const char* code; const char* error; };
        // The 2^32 rows catch a number cut to 32 bits before it is checked. 2^32 would turn into
        // 0, which is a valid outer bounds value, and 2^32 + 3 would turn into 3, a valid vertex
        // count. Both must be refused, and the message must show the full number. The 0/0 row does
        // the same for a value that compares false with everything.
        const Case cases[] = {
            {"gui.set_perimeter_vertices(pie, 1)", "Unreasonable number of vertices: 1"},
            {"gui.set_perimeter_vertices(pie, 100001)", "Unreasonable number of vertices: 100001"},
            {"gui.set_fill_angle(pie, 360.5)", "Fill angle out of bounds 360.5"},
            {"gui.set_fill_angle(pie, -361)", "Fill angle out of bounds -361"},
            {"gui.set_inner_radius(pie, -0.1)", "Inner radius out of bounds -0.1"},
            {"gui.set_outer_bounds(pie, 2)", "Invalid value for outer bounds! 2"},
            {"gui.set_outer_bounds(pie, 2^32)", "Invalid value for outer bounds! 4294967296"},
            {"gui.set_perimeter_vertices(pie, 2^32 + 3)", "Unreasonable number of vertices: 4294967299"},
            {"gui.set_clipping_mode(pie, 0/0)", "Invalid clipping mode: nan"},
        };
        for (const Case& c : cases)
        {
            // An empty result means the call raised the expected message. The Lua line is streamed
            // out so that a failure names the row.
            EXPECT_EQ("", RunRaises(m_Scene, "local pie = gui.get_node('pie')", c.code, c.error)) << c.code;
        }
        // Each setter is read back through its getter, so a value that is accepted but not stored
        // fails too. Clipping mode 6 is accepted and reads back as 2, its low two bits, while the
        // inverted flag takes 1 as true by Lua's truth rule.
        EXPECT_EQ("", Run(m_Scene,
                          "local pie = gui.get_node('pie')\n"
                          "gui.set_perimeter_vertices(pie, 2) assert(gui.get_perimeter_vertices(pie) == 2)\n"
                          "gui.set_perimeter_vertices(pie, 100000) assert(gui.get_perimeter_vertices(pie) == 100000)\n"
                          "gui.set_fill_angle(pie, -360) gui.set_fill_angle(pie, 360) assert(gui.get_fill_angle(pie) == 360)\n"
                          "gui.set_inner_radius(pie, 0) assert(gui.get_inner_radius(pie) == 0)\n"
                          "gui.set_outer_bounds(pie, gui.PIEBOUNDS_RECTANGLE) assert(gui.get_outer_bounds(pie) == 0)\n"
                          "gui.set_clipping_mode(pie, 1) assert(gui.get_clipping_mode(pie) == 1)\n"
                          "gui.set_clipping_mode(pie, 6) assert(gui.get_clipping_mode(pie) == 2)\n"
                          "gui.set_clipping_visible(pie, false) assert(gui.get_clipping_visible(pie) == false)\n"
                          "gui.set_clipping_inverted(pie, 1) assert(gui.get_clipping_inverted(pie) == true)"));
    }

    // A refused play frees its emitter-state record and its Lua callback
    // (ASan reports the record, the reference count the callback).
    TEST_F(GuiModuleTest, ParticleEffectFailuresRaiseAndLeakNothing)
    {
        Named(m_Scene, "box", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        // Created through the C++ call because gui.new_particlefx_node needs a resource, and the
        // script below shows that 'smoke' does not exist here. The node has the right type but no
        // particle system set.
        qeGui::HNode effect = qeGui::NewNode(m_Scene, V3(0, 0), V3(1, 1), qeGui::NODE_TYPE_PARTICLEFX, 0);
        qeGui::SetNodeId(m_Scene, effect, "effect");
        // Taken before the script runs, so the two callbacks handed to play_particlefx are inside
        // the measured span.
        int32_t before = qeScript::GetLuaRefCount();
        // The two plays differ. The one on the box raises, while the one on the effect node is
        // called without pcall and so must return normally although nothing can play. The later
        // calls check that the wrong node type and the missing resource have separate messages,
        // and that an explicit nil for the stop options is refused because a table is expected.
        EXPECT_EQ("", Run(m_Scene,
                          "local box, effect = gui.get_node('box'), gui.get_node('effect')\n"
                          "local ok, e = pcall(gui.play_particlefx, box, function() end)\n"
                          "assert(not ok and e:find('Could not play particlefx on non-particlefx node.', 1, true), e)\n"
                          "gui.play_particlefx(effect, function() end)\n"
                          "ok, e = pcall(gui.new_particlefx_node, vmath.vector3(), 'smoke')\n"
                          "assert(not ok and e:find([[No particlefx resource 'smoke' found.]], 1, true), e)\n"
                          "ok, e = pcall(gui.set_particlefx, box, 'smoke')\n"
                          "assert(not ok and e:find('Can only set particle system on particlefx nodes!', 1, true), e)\n"
                          "ok, e = pcall(gui.set_particlefx, effect, 'smoke')\n"
                          "assert(not ok and e:find([[No particle system named: 'smoke']], 1, true), e)\n"
                          "ok, e = pcall(gui.get_particlefx, box)\n"
                          "assert(not ok and e:find('Can only get particle system on particlefx nodes!', 1, true), e)\n"
                          "ok, e = pcall(gui.stop_particlefx, box)\n"
                          "assert(not ok and e:find('Could not stop particlefx on GUI node', 1, true), e)\n"
                          "ok, e = pcall(gui.stop_particlefx, effect, nil)\n"
                          "assert(not ok and e:find('table', 1, true), e)"));
        // Either callback still held in the registry would leave this count higher than before.
        EXPECT_EQ(before, qeScript::GetLuaRefCount());
        qeTest::LogCapture log;
        // An option that is not known is only logged and the stop itself goes through, hence the
        // empty error. The known option in the same table must not be reported.
        EXPECT_EQ("", Run(m_Scene, "gui.stop_particlefx(gui.get_node('effect'), {clear = true, fast = 1})"));
        EXPECT_TRUE(log.Contains("Unknown option to gui.stop_particlefx() fast"));
        EXPECT_FALSE(log.Contains("Unknown option to gui.stop_particlefx() clear"));
    }

    TEST_F(GuiModuleTest, KeyboardRequestsNeedTheirArguments)
    {
        // The first line passes both arguments and must not raise; its "or 0" keeps the type a
        // number even when the constant is nil. Leaving out the second argument raises, since it
        // has to be a boolean and does not default to false.
        EXPECT_EQ("", Run(m_Scene,
                          "gui.show_keyboard(gui.KEYBOARD_TYPE_DEFAULT or 0, true) gui.hide_keyboard() gui.reset_keyboard()\n"
                          "local ok, e = pcall(gui.show_keyboard, 0)\n"
                          "assert(not ok and e:find('boolean', 1, true), e)"));
    }
}
