// Scene-node inspection of a GUI component: its root-level nodes in sibling
// order without the ones marked for deletion, and each node's properties.
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/scene_node.h>

#include "../../../gui/src/test/test_gui.h"
#include "../gamesys/components/comp_gui_private.h"

namespace
{
    using namespace qeGameSystem;
    using namespace qeGameObject;

    // Wraps a GUI test scene in a bare component and checks what the child and property iterators
    // report about it. SetUp ties the component to the scene and makes m_Node stand for the
    // component itself; the tests then add nodes with Node and inspect them from m_Node downwards.
    // Both iterators work alike: one call binds them to a scene node, then each call through their
    // function pointer moves to the next entry until it returns false.
    class GuiInspectTest : public qeGuiTest::GuiTest
    {
    protected:
        void SetUp() override
        {
            qeGuiTest::GuiTest::SetUp();
            // Component and fixture name the same scene, so nodes a test adds later show up in the
            // inspection without further setup.
            m_Component.m_Scene = m_Scene;
            m_Node.m_Type = SCENE_NODE_TYPE_COMPONENT;
            m_Node.m_Component = &m_Component;
            m_Node.m_ComponentType = &m_ComponentType;
        }

        qeGui::HNode Node(const char* id, qeGui::NodeType type)
        {
            qeGui::HNode node = qeGui::NewNode(m_Scene, qeGuiTest::V3(0, 0), qeGuiTest::V3(10, 10), type, 0);
            qeGui::SetNodeId(m_Scene, node, id);
            return node;
        }

        // The ids of the children of `parent`, in order.
        std::vector<uint64_t> Children(const SceneNode& parent, std::vector<SceneNode>* out_nodes = 0)
        {
            SceneNodeIterator it;
            EXPECT_TRUE(CompGuiIterChildren(&it, (void*)&parent));
            std::vector<uint64_t> ids;
            while (it.m_NextFn(&it))
            {
                EXPECT_EQ(SCENE_NODE_TYPE_SUBCOMPONENT, it.m_Node.m_Type);
                EXPECT_EQ(&m_Component, it.m_Node.m_Component);
                // m_NodeId carries the GUI node handle; casting it back gives access to the id
                // hash that the tests compare.
                ids.push_back(qeGui::GetNodeId(m_Scene, (qeGui::HNode)it.m_Node.m_NodeId));
                if (out_nodes)
                    out_nodes->push_back(it.m_Node);
            }
            return ids;
        }

        GuiComponent  m_Component = {};
        ComponentType m_ComponentType = {};
        SceneNode     m_Node = {};
    };

    TEST_F(GuiInspectTest, ChildrenFollowSiblingOrderAndSkipDeletedNodes)
    {
        // An empty scene still starts an iteration successfully; its first step returns false.
        EXPECT_TRUE(Children(m_Node).empty());
        qeGui::HNode a = Node("a", qeGui::NODE_TYPE_BOX);
        qeGui::HNode b = Node("b", qeGui::NODE_TYPE_BOX);
        qeGui::HNode c = Node("c", qeGui::NODE_TYPE_BOX);
        qeGui::HNode child = Node("child", qeGui::NODE_TYPE_BOX);
        ASSERT_EQ(qeGui::RESULT_OK, qeGui::SetNodeParent(m_Scene, child, a, false));
        // c goes to the front; its slot stays the highest of the roots.
        qeGui::MoveNodeBelow(m_Scene, c, 0);
        qeGui::SetNodeDeleted(m_Scene, b, true);
        std::vector<SceneNode> nodes;
        // The roots are a, b, c after creation and c, a, b after the move. Dropping the deleted b
        // leaves c, a; child belongs to a and must not appear here.
        std::vector<uint64_t> expected = {qeHashString64("c"), qeHashString64("a")};
        EXPECT_EQ(expected, Children(m_Node, &nodes));
        ASSERT_EQ(2u, nodes.size());
        // A reported node can itself be passed as the parent: nodes[1] is a, whose one child is
        // listed.
        EXPECT_EQ(std::vector<uint64_t>{qeHashString64("child")}, Children(nodes[1]));
    }

    TEST_F(GuiInspectTest, NodesReportTheirProperties)
    {
        qeGui::HNode box = Node("box", qeGui::NODE_TYPE_BOX);
        qeGui::HNode text = Node("text", qeGui::NODE_TYPE_TEXT);
        qeGui::SetNodeText(m_Scene, text, "hello");
        qeGui::SetNodePivot(m_Scene, box, qeGui::PIVOT_NE);
        SceneNodePropertyIterator it;
        // The component node itself has no properties.
        ASSERT_TRUE(CompGuiIterProperties(&it, &m_Node));
        EXPECT_FALSE(it.m_Next(&it));

        struct Case { qeGui::HNode node; uint32_t count; };
        // The counts are exact, so a change to the reported properties needs a change here.
        for (const Case& c : {Case{box, 20}, Case{text, 21}})
        {
            // The copy keeps the component and type pointers; only the kind and the node handle
            // differ.
            SceneNode node = m_Node;
            node.m_Type = SCENE_NODE_TYPE_SUBCOMPONENT;
            node.m_NodeId = c.node;
            ASSERT_TRUE(CompGuiIterProperties(&it, &node));
            uint32_t count = 0;
            while (it.m_Next(&it))
            {
                const SceneNodeProperty& p = it.m_Property;
                // Matching by name hash makes the order of properties irrelevant; the count after
                // the loop catches a missing one.
                if (p.m_NameHash == qeHashString64("type"))
                {
                    EXPECT_EQ(qeHashString64(c.node == box ? "gui_node_box" : "gui_node_text"), p.m_Value.m_Hash);
                }
                if (p.m_NameHash == qeHashString64("pivot") && c.node == box)
                {
                    EXPECT_EQ(qeHashString64("PIVOT_NE"), p.m_Value.m_Hash);
                }
                if (p.m_NameHash == qeHashString64("text"))
                {
                    EXPECT_STREQ("hello", p.m_Value.m_Text);
                }
                if (p.m_NameHash == qeHashString64("world_size"))
                {
                    // The node has no parent and no scale set, so its world width equals the 10
                    // given by Node.
                    EXPECT_EQ(10.0f, p.m_Value.m_V4[0]);
                }
                ++count;
            }
            EXPECT_EQ(c.count, count);
        }
        // Without a component type the call itself fails, unlike the component node above, which
        // gives a valid but empty iteration.
        SceneNode foreign = m_Node;
        foreign.m_ComponentType = 0;
        EXPECT_FALSE(CompGuiIterProperties(&it, &foreign));
    }
}
