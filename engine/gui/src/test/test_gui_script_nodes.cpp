// The "gui" module's node functions: creating, typing, re-parenting,
// ordering, cloning and listing nodes, and the scene's render order.
#include <qetest/log_capture.h>

#include "test_gui_module.h"

namespace
{
    using namespace qeGuiTest;

    TEST_F(GuiModuleTest, NewNodesTakeTheirArgumentsAndRefuseBadOnes)
    {
        // gui.get_type returns two values even for a plain box, the second being nil, which only
        // select('#') can tell from a single result. The swapped vector types and the missing text
        // must raise instead of falling back to defaults.
        EXPECT_EQ("", Run(m_Scene,
                          "local box = gui.new_box_node(vmath.vector4(1, 2, 3, 4), vmath.vector3(5, 6, 0))\n"
                          "assert(gui.get_type(box) == gui.TYPE_BOX and select(2, gui.get_type(box)) == nil)\n"
                          "assert(select('#', gui.get_type(box)) == 2)\n"
                          "text = gui.new_text_node(vmath.vector3(0, 0, 0), 'hello\\nworld')\n"
                          "assert(gui.get_type(text) == gui.TYPE_TEXT)\n"
                          "assert(gui.get_type(gui.new_pie_node(vmath.vector3(), vmath.vector3(1, 1, 0))) == gui.TYPE_PIE)\n"
                          "local ok, e = pcall(gui.new_box_node, vmath.vector3(), vmath.vector4())\n"
                          "assert(not ok and e:find('vector3', 1, true), e)\n"
                          "ok, e = pcall(gui.new_text_node, vmath.vector3())\n"
                          "assert(not ok, 'a text node needs its text')"));
        // Without fonts a text node is one unit in each direction.
        const qeGui::Node* text = 0;
        // The script's proxies are not visible from here, so the node is found by its type. The
        // pointer aims into the scene's own node storage.
        for (const qeGui::Node& n : m_Scene->m_Nodes)
            if (n.m_NodeType == qeGui::NODE_TYPE_TEXT)
                text = &n;
        ASSERT_NE(nullptr, text);
        qeVMath::Vector3 size = qeGui::GetNodeSize(m_Scene, qeGui::GetNodeHandle(text));
        EXPECT_EQ(1.0f, size.x);
        EXPECT_EQ(1.0f, size.y);
        EXPECT_EQ(1.0f, size.z);
        // The doubled backslash in the C++ source reaches Lua as an escape, so the stored text
        // holds a real line break.
        EXPECT_STREQ("hello\nworld", text->m_Text);

        // Custom type 77 can be told apart from the node type 6, so the script below sees which of
        // the two results of gui.get_type is which.
        qeGui::HNode custom = qeGui::NewNode(m_Scene, V3(0, 0), V3(1, 1), qeGui::NODE_TYPE_CUSTOM, 77);
        qeGui::SetNodeId(m_Scene, custom, "custom");
        EXPECT_EQ("", Run(m_Scene,
                          "local t, c = gui.get_type(gui.get_node('custom'))\n"
                          "assert(t == 6 and c == 77, tostring(t) .. ' ' .. tostring(c))"));
    }

    TEST_F(GuiModuleTest, FullSceneRaisesOutOfNodes)
    {
        uint32_t capacity = m_Scene->m_Nodes.Capacity();
        // The size is fixed here because the error text checked below contains it; another default
        // has to be changed in both places.
        ASSERT_EQ(512u, capacity);
        // NewNode returns a zero handle once the scene is full, which ends the loop. The work is
        // all in the condition, so the body is empty.
        while (qeGui::NewNode(m_Scene, V3(0, 0), V3(1, 1), qeGui::NODE_TYPE_BOX, 0))
            ;
        // From Lua the same condition raises an error with the limit instead of returning nil.
        EXPECT_EQ("", Run(m_Scene,
                          "local ok, e = pcall(gui.new_box_node, vmath.vector3(), vmath.vector3())\n"
                          "assert(not ok and e:find('Out of nodes (max 512)', 1, true), e)"));
    }

    TEST_F(GuiModuleTest, ParentsIndicesAndOrder)
    {
        Named(m_Scene, "a", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        Named(m_Scene, "b", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        Named(m_Scene, "c", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        // Indices count among siblings. Under a, b gets 0 and c gets 1 in the order they were
        // attached; moving c below b swaps them. Parenting a to c is refused because c is already
        // a child of a. With an explicit nil, b returns to the top level behind a and so gets
        // index 1, but leaving the argument out raises. set_enabled follows Lua truth, so nil
        // disables and 1 enables.
        EXPECT_EQ("", Run(m_Scene,
                          "local a, b, c = gui.get_node('a'), gui.get_node('b'), gui.get_node('c')\n"
                          "gui.set_parent(b, a) gui.set_parent(c, a)\n"
                          "assert(gui.get_parent(b) == a and gui.get_parent(a) == nil)\n"
                          "assert(gui.get_index(b) == 0 and gui.get_index(c) == 1 and gui.get_index(a) == 0)\n"
                          "gui.move_below(c, b)\n"
                          "assert(gui.get_index(c) == 0 and gui.get_index(b) == 1)\n"
                          "local ok, e = pcall(gui.set_parent, a, c)\n"
                          "assert(not ok and e:find('Unable to set parent since it would cause an infinite loop', 1, true), e)\n"
                          "ok, e = pcall(gui.set_parent, b)\n"
                          "assert(not ok, 'the parent argument must be present')\n"
                          "gui.set_parent(b, nil)\n"
                          "assert(gui.get_parent(b) == nil and gui.get_index(b) == 1)\n"
                          "gui.delete_node(c)\n"
                          "assert(gui.get_index(b) == 1, 'a node marked for deletion still counts')\n"
                          "gui.set_id(a, 'renamed')\n"
                          "assert(gui.get_id(gui.get_node('renamed')) == hash('renamed'))\n"
                          "gui.set_enabled(a, nil) assert(not gui.is_enabled(a))\n"
                          "gui.set_enabled(a, 1) assert(gui.is_enabled(a, true))\n"
                          "gui.set_visible(a, false) assert(not gui.get_visible(a))"));
    }

    TEST_F(GuiModuleTest, TreesAnswerNamesAndHashesAndCloneWhole)
    {
        Named(m_Scene, "root", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        Named(m_Scene, "child", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        Named(m_Scene, "grandchild", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        Named(m_Scene, "other", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        // The table from get_tree can be read by string and by hash, and it holds only the given
        // node and what is below it. An explicit nil asks for the whole scene, while no argument
        // raises. clone_tree keeps the parent links among the copies and leaves the copied root
        // without a parent. gui.clone copies one node, keeps its parent and places it right after
        // the source: child has index 0, so its clone gets 1.
        EXPECT_EQ("", Run(m_Scene,
                          "local root, child = gui.get_node('root'), gui.get_node('child')\n"
                          "gui.set_parent(child, root) gui.set_parent(gui.get_node('grandchild'), child)\n"
                          "local tree = gui.get_tree(root)\n"
                          "assert(tree.child == child and tree[hash('child')] == child and tree.grandchild and not tree.other)\n"
                          "local all = gui.get_tree(nil)\n"
                          "assert(all.other and all.grandchild and all.root)\n"
                          "local ok = pcall(gui.get_tree)\n"
                          "assert(not ok, 'get_tree needs an argument')\n"
                          "local copy = gui.clone_tree(root)\n"
                          "assert(copy.root ~= root and copy.child ~= child)\n"
                          "assert(gui.get_parent(copy.child) == copy.root and gui.get_parent(copy.grandchild) == copy.child)\n"
                          "assert(gui.get_parent(copy.root) == nil)\n"
                          "local one = gui.clone(child)\n"
                          "assert(gui.get_parent(one) == root and gui.get_index(one) == gui.get_index(child) + 1)"));
    }

    TEST_F(GuiModuleTest, RenderOrderIsClampedWithAWarning)
    {
        // Pairs the order passed in with the value the scene should store and whether a warning is
        // expected.
        struct Case { int order; uint16_t stored; bool warned; };
        // Values outside 0 to 15 go to the nearest end, so -3 is stored as 0 and 99 as 15. The row
        // with 15 shows that the upper limit itself is accepted without a warning.
        const Case cases[] = {{-3, 0, true}, {99, 15, true}, {7, 7, false}, {15, 15, false}};
        for (const Case& c : cases)
        {
            // A new capture for each row keeps the warnings of earlier rows out; the row with 7
            // follows two that warn and must find none.
            qeTest::LogCapture log;
            // An order out of range is not a script error, so the run has to return an empty
            // string for every row.
            EXPECT_EQ("", Run(m_Scene, "gui.set_render_order(" + std::to_string(c.order) + ")"));
            EXPECT_EQ(c.stored, m_Scene->m_RenderOrder) << c.order;
            EXPECT_EQ(c.warned, log.Contains("Render must be in range [0,15]")) << c.order;
        }
    }
}
