// Scene-node inspection of GUI components: the component's children are the
// scene's root-level nodes in sibling order, a node's children its child
// nodes; each node reports its type, ids and property values.
#include <string.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/scene_node.h>
#include <qesdk/gui/gui.h>
#include <qesdk/ylib/hash.h>

#include "comp_gui_private.h"
#include "comp_private.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    // Walks a GUI scene for generic inspection code through two pull-style iterators.
    // CompGuiIterChildren and CompGuiIterProperties only prepare the caller's iterator and install
    // a next function; the results come from calling that function until it returns false. Both
    // iterators keep a pointer to the node they were started on, so that node has to stay in place
    // for the whole walk. The scene is looked up from the node's component at each step rather
    // than stored.
    static qeGui::HScene SceneOf(const SceneNode* node)
    {
        return ((const GuiComponent*)node->m_Component)->m_Scene;
    }

    // Hands out the sibling held in m_Next and moves on to the one after it. A zero handle ends
    // the walk and leaves m_Node as it was.
    static bool IterChildrenNext(SceneNodeIterator* iterator)
    {
        qeGui::HNode node = (qeGui::HNode)iterator->m_Next;
        if (!node)
            return false;
        const SceneNode* parent = iterator->m_Parent;
        // Copying the parent carries its component fields over to the child. SceneOf and
        // CompGuiIterProperties need them when the child is in turn used as a start node.
        iterator->m_Node = *parent;
        iterator->m_Node.m_Type = SCENE_NODE_TYPE_SUBCOMPONENT;
        iterator->m_Node.m_NodeId = node;
        // The following sibling is looked up before this node is handed out, so the next call
        // starts from a stored handle and not from m_Node.
        iterator->m_Next = qeGui::GetNextNode(SceneOf(parent), node);
        return true;
    }

    // Sets m_Next but not m_Node: the caller has to call m_NextFn once before there is a child to
    // read. A node without children still returns true here, and the first step then returns
    // false.
    bool CompGuiIterChildren(void* iterator, void* node)
    {
        SceneNodeIterator* it = (SceneNodeIterator*)iterator;
        const SceneNode* n = (const SceneNode*)node;
        it->m_Parent = n;
        it->m_NextFn = IterChildrenNext;
        // The component's children start at the scene's first root-level
        // node in sibling order: the lowest root slot (what the scene's
        // first child of the root is) may stand anywhere in that order.
        qeGui::HScene scene = SceneOf(n);
        it->m_Next = n->m_Type == SCENE_NODE_TYPE_SUBCOMPONENT ? qeGui::GetFirstChildNode(scene, (qeGui::HNode)n->m_NodeId)
                                                               : qeGui::GetFirstRootNode(scene);
        return true;
    }

    static void SetHash(SceneNodeProperty& p, const char* name, uint64_t value)
    {
        p.m_NameHash = qeHashString64(name);
        p.m_Type = SCENE_NODE_PROPERTY_TYPE_HASH;
        p.m_Value.m_Hash = value;
    }

    // Produces one property per call, chosen by m_Index: 0 to 3 are hashes, 4 to 14 vectors, 15 to
    // 18 world values, 19 the enabled flag and 20 the text. A text node thus yields 21 properties
    // and other nodes 20. The component node itself yields none.
    static bool IterPropertiesNext(SceneNodePropertyIterator* iterator)
    {
        // Indexed by the numeric node type, so the order has to match the GUI library's enum;
        // PIVOTS depends on its enum in the same way.
        static const char* const TYPES[] = {"gui_node_box", "gui_node_text", "gui_node_pie", "gui_node_template",
                                            "gui_node_spine", "gui_node_particlefx", "gui_node_custom"};
        static const char* const PIVOTS[] = {"PIVOT_CENTER", "PIVOT_N", "PIVOT_NE", "PIVOT_E", "PIVOT_SE",
                                             "PIVOT_S", "PIVOT_SW", "PIVOT_W", "PIVOT_NW"};
        // Eleven rows serve steps 4 to 14 through step - 4. Adding or removing a row means
        // shifting the bounds 15 and 19, the switch cases and the steps after them.
        static const struct { const char* m_Name; qeGui::Property m_Property; } VECTORS[] = {
            {"position", qeGui::PROPERTY_POSITION}, {"rotation", qeGui::PROPERTY_ROTATION}, {"euler", qeGui::PROPERTY_EULER},
            {"scale", qeGui::PROPERTY_SCALE}, {"color", qeGui::PROPERTY_COLOR}, {"size", qeGui::PROPERTY_SIZE},
            {"outline", qeGui::PROPERTY_OUTLINE}, {"shadow", qeGui::PROPERTY_SHADOW}, {"slice9", qeGui::PROPERTY_SLICE9},
            {"pie_params", qeGui::PROPERTY_PIE_PARAMS}, {"text_params", qeGui::PROPERTY_TEXT_PARAMS},
        };
        const SceneNode* n = iterator->m_Node;
        if (n->m_Type != SCENE_NODE_TYPE_SUBCOMPONENT)
            return false;
        qeGui::HScene scene = SceneOf(n);
        qeGui::HNode node = (qeGui::HNode)n->m_NodeId;
        SceneNodeProperty& p = iterator->m_Property;
        // The property record is reused between calls, so clearing it keeps the previous value
        // from showing through a smaller one.
        memset((void*)&p, 0, sizeof(p));
        uint32_t step = iterator->m_Index++;
        uint32_t type = (uint32_t)qeGui::GetNodeType(scene, node);
        if (step == 0)
            SetHash(p, "type", qeHashString64(type < 7 ? TYPES[type] : ""));
        else if (step == 1)
        {
            // The node stores a 32-bit hash while properties carry 64-bit ones, so the name is
            // recovered and hashed again. When no name can be recovered, the empty string is
            // hashed.
            const char* custom = qeHashReverse32(qeGui::GetNodeCustomType(scene, node), 0);
            SetHash(p, "custom_type", qeHashString64(custom ? custom : ""));
        }
        else if (step == 2)
            SetHash(p, "id", qeGui::GetNodeId(scene, node));
        else if (step == 3)
        {
            uint32_t pivot = (uint32_t)qeGui::GetNodePivot(scene, node);
            SetHash(p, "pivot", qeHashString64(pivot < 9 ? PIVOTS[pivot] : ""));
        }
        else if (step < 15)
        {
            qeVMath::Vector4 v = qeGui::GetNodeProperty(scene, node, VECTORS[step - 4].m_Property);
            SetNodeVector(p, VECTORS[step - 4].m_Name, SCENE_NODE_PROPERTY_TYPE_VECTOR4, &v.x, 4);
        }
        else if (step < 19)
        {
            qeVMath::Matrix4 transform;
            // The transform is worked out anew for each of the four world steps, as nothing is
            // kept between calls.
            qeGui::CalculateNodeTransform(scene, qeGui::GetNode(scene, node), 0, &transform);
            qeVMath::Transform world = qeVMath::DecomposeMatrix(transform);
            qeVMath::Vector3 size = qeGui::GetNodeSize(scene, node);
            // Scales the node's own size per axis: a width of 100 under a world scale of 2 gives
            // 200.
            qeVMath::Vector3 world_size(world.m_Scale.x * size.x, world.m_Scale.y * size.y, world.m_Scale.z * size.z);
            switch (step)
            {
            case 15: SetNodeVector(p, "world_position", SCENE_NODE_PROPERTY_TYPE_VECTOR3, &world.m_Translation.x, 3); break;
            case 16: SetNodeVector(p, "world_rotation", SCENE_NODE_PROPERTY_TYPE_VECTOR4, &world.m_Rotation.x, 4); break;
            case 17: SetNodeVector(p, "world_scale", SCENE_NODE_PROPERTY_TYPE_VECTOR3, &world.m_Scale.x, 3); break;
            default: SetNodeVector(p, "world_size", SCENE_NODE_PROPERTY_TYPE_VECTOR3, &world_size.x, 3); break;
            }
        }
        else if (step == 19)
        {
            p.m_NameHash = qeHashString64("enabled");
            p.m_Type = SCENE_NODE_PROPERTY_TYPE_BOOLEAN;
            p.m_Value.m_Bool = qeGui::IsNodeEnabled(scene, node, false);
        }
        else if (step == 20 && type == qeGui::NODE_TYPE_TEXT)
        {
            const char* text = qeGui::GetNodeText(scene, node);
            p.m_NameHash = qeHashString64("text");
            p.m_Type = SCENE_NODE_PROPERTY_TYPE_TEXT;
            p.m_Value.m_Text = text ? text : "";
        }
        else
            return false;
        return true;
    }

    // Accepts component and GUI nodes that have both a component type and a component. Otherwise
    // it returns false with the iterator untouched, so m_Next must not be called then.
    bool CompGuiIterProperties(void* iterator, void* node)
    {
        SceneNodePropertyIterator* it = (SceneNodePropertyIterator*)iterator;
        const SceneNode* n = (const SceneNode*)node;
        if ((n->m_Type != SCENE_NODE_TYPE_COMPONENT && n->m_Type != SCENE_NODE_TYPE_SUBCOMPONENT) || !n->m_ComponentType ||
            !n->m_Component)
            return false;
        it->m_Node = n;
        it->m_Index = 0;
        it->m_Next = IterPropertiesNext;
        return true;
    }
}
