// The "gui" module's node functions: finding, creating, deleting, cloning,
// re-parenting, ordering, picking, enabling and showing nodes.
#include <qesdk/gui/gui_script.h>

#include "gui/gui_private.h"

#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "gui_script_private.h"

namespace qeGui
{
    static int GetNode_(lua_State* L)
    {
        HScene scene = CheckScene(L);
        const char* text = 0;
        // Remembers whether the argument was text or a number, which only selects the error
        // format: such an id is printed bare, any other kind in quotes.
        bool by_text = lua_type(L, 1) == LUA_TSTRING || lua_type(L, 1) == LUA_TNUMBER;
        HNode node = GetNodeById(scene, CheckName(L, 1, &text));
        if (!node)
            return qeScript::RaiseError(L, by_text ? "No such node: %s" : "No such node: '%s'", text);
        PushNode(L, scene, node);
        return 1;
    }

    static int GetId(lua_State* L)
    {
        Node* node = CheckNode(L, 1, 0);
        qeScript::PushHash(L, node->m_NodeId);
        return 1;
    }

    static int DeleteNode_(lua_State* L)
    {
        HNode handle = 0;
        Node* node = CheckNode(L, 1, &handle);
        // Bones are refused with an error before the scene is touched. SetParent treats them
        // differently and ignores the call.
        if (node->m_IsBone)
            return qeScript::RaiseError(L, "Unable to delete bone nodes");
        SetNodeDeleted(GetScene(L), handle, true);
        return 0;
    }

    static int SetId(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        const char* text = 0;
        uint64_t id = CheckName(L, 2, &text);
        SetNodeId(GetScene(L), handle, id);
        return 0;
    }

    // Returns two values in every case: the node type, then the custom type or nil when the node
    // is not a custom one.
    static int GetType(lua_State* L)
    {
        Node* node = CheckNode(L, 1, 0);
        lua_pushinteger(L, node->m_NodeType);
        if (node->m_NodeType == NODE_TYPE_CUSTOM)
            lua_pushinteger(L, node->m_CustomType);
        else
            lua_pushnil(L);
        return 2;
    }

    static int GetIndex(lua_State* L)
    {
        HNode handle = 0;
        Node* node = CheckNode(L, 1, &handle);
        Scene* scene = GetScene(L);
        // Siblings form a linked list of slot indices. It starts at the parent's first child, or
        // at the scene's first root for a node without a parent.
        uint16_t index = node->m_ParentIndex != INVALID_INDEX ? scene->m_Nodes[node->m_ParentIndex].m_FirstChild : scene->m_FirstRoot;
        int count = 0;
        // Counts the siblings in front of the node, so the result is zero-based: in a list A, B, C
        // the index of C is 2. The cost grows with the position in the list.
        while (index != INVALID_INDEX && index != node->m_Index)
        {
            ++count;
            index = scene->m_Nodes[index].m_NextIndex;
        }
        lua_pushinteger(L, count);
        return 1;
    }

    // A position argument: a vector4 or a vector3 (x, y, z used).
    qeVMath::Vector3 CheckPosition(lua_State* L, int index)
    {
        // A vector4 is tried first and loses its w, so (1, 2, 3, 4) becomes (1, 2, 3). Everything
        // else goes to CheckVector3, which also deals with values of the wrong type.
        if (qeScript::IsVector4(L, index))
        {
            const qeVMath::Vector4* v = qeScript::ToVector4(L, index);
            return qeVMath::Vector3(v->x, v->y, v->z);
        }
        return *qeScript::CheckVector3(L, index);
    }

    // Reads argument 2, whatever the caller, so it suits setters of the form (node, mode). The
    // limits are those of int32_t, which keeps the cast lossless; narrowing to the valid modes is
    // left to the caller.
    int32_t CheckMode(lua_State* L, const char* format)
    {
        return (int32_t)qeScript::CheckIntegerInRange(L, 2, INT32_MIN, INT32_MAX, format);
    }

    // Common body of the box, text and pie constructors. Argument 2 depends on the type: a string
    // for text nodes, a vector3 size for the others. Arguments are read before NewNode so that a
    // bad one costs no node slot.
    static int NewTypedNode(lua_State* L, NodeType type)
    {
        qeVMath::Vector3 position = CheckPosition(L, 1);
        qeVMath::Vector3 size(1.0f, 1.0f, 1.0f);
        const char* text = 0;
        if (type == NODE_TYPE_TEXT)
            text = luaL_checkstring(L, 2);
        else
            size = *qeScript::CheckVector3(L, 2);
        Scene* scene = CheckScene(L);
        // A text node takes its size from its measured text, which needs both a default font and a
        // metrics callback. If either is missing the size stays (1, 1, 1).
        if (type == NODE_TYPE_TEXT && scene->m_DefaultFont && scene->m_Context->m_GetTextMetricsCallback)
        {
            TextMetrics metrics = {};
            scene->m_Context->m_GetTextMetricsCallback(scene->m_DefaultFont, text, 0.0f, false, 1.0f, 0.0f, &metrics);
            // Height is ascent plus descent: a maximum ascent of 20 and descent of 6 give a node
            // 26 high.
            size = qeVMath::Vector3(metrics.m_Width, metrics.m_MaxAscent + metrics.m_MaxDescent, 1.0f);
        }
        HNode handle = NewNode(scene, position, size, type, 0);
        if (!handle)
            return qeScript::RaiseError(L, "Out of nodes (max %d)", (int)scene->m_Nodes.Capacity());
        Node* node = GetNodeUnchecked(scene, handle);
        node->m_Font = type == NODE_TYPE_TEXT ? scene->m_DefaultFont : 0;
        // For box and pie nodes text is still null at this point, so SetNodeText is called with a
        // null string for them.
        SetNodeText(scene, handle, text);
        PushNode(L, scene, handle);
        return 1;
    }

    static int NewBoxNode(lua_State* L)  { return NewTypedNode(L, NODE_TYPE_BOX); }
    static int NewTextNode(lua_State* L) { return NewTypedNode(L, NODE_TYPE_TEXT); }
    static int NewPieNode(lua_State* L)  { return NewTypedNode(L, NODE_TYPE_PIE); }

    static int GetParent(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        Scene* scene = GetScene(L);
        // A handle of 0 stands for no parent and reaches the script as nil.
        HNode parent = GetNodeParent(scene, handle);
        if (parent)
            PushNode(L, scene, parent);
        else
            lua_pushnil(L);
        return 1;
    }

    // A node or nil that must be present.
    static HNode CheckOptionalNode(lua_State* L, int index)
    {
        // Only an explicit nil gives 0, the handle for no node. Lua does not report an absent
        // argument as nil, so it falls through to CheckNode, and a forgotten argument is not
        // mistaken for a deliberate nil.
        if (lua_isnil(L, index))
            return 0;
        HNode handle = 0;
        CheckNode(L, index, &handle);
        return handle;
    }

    static int SetParent(lua_State* L)
    {
        HNode handle = 0;
        Node* node = CheckNode(L, 1, &handle);
        HNode parent = CheckOptionalNode(L, 2);
        // Only a real boolean true turns this on; a number or string in third place counts as
        // false although Lua would treat it as true.
        bool keep = lua_isboolean(L, 3) && lua_toboolean(L, 3);
        // Bones keep their parent: the call has no effect and raises no error. The arguments have
        // been checked by then, so an invalid node or parent is still reported.
        if (node->m_IsBone)
            return 0;
        Result r = SetNodeParent(GetScene(L), handle, parent, keep);
        // Raised when the new parent would close a loop, for instance when a node is put under its
        // own child. Walks along the child lists such as TreeOf rely on the hierarchy having no
        // cycles.
        if (r == RESULT_INF_RECURSION)
            return qeScript::RaiseError(L, "Unable to set parent since it would cause an infinite loop");
        if (r != RESULT_OK)
            return qeScript::RaiseError(L, "An unexpected error occurred");
        return 0;
    }

    static int Clone(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        Scene* scene = GetScene(L);
        HNode clone = 0;
        Result r = CloneNode(scene, handle, &clone);
        if (r == RESULT_OUT_OF_RESOURCES)
            return qeScript::RaiseError(L, "Not enough resources to clone the node");
        if (r != RESULT_OK)
            return qeScript::RaiseError(L, "An unexpected error occurred");
        // Places the copy relative to its source in the node order. CloneTree does not do this for
        // the nodes it copies.
        MoveNodeAbove(scene, clone, handle);
        PushNode(L, scene, clone);
        return 1;
    }

    // For a string key the entry under its hash, else the entry under the key.
    static void NewNodeTable(lua_State* L)
    {
        lua_newtable(L);
        qeScript::SetHashKeyedIndex(L);
    }

    // Stores (id -> proxy) in the table on top of the stack.
    static void StoreNode(lua_State* L, Scene* scene, uint64_t id, HNode node)
    {
        qeScript::PushHash(L, id);
        PushNode(L, scene, node);
        // The table sits below the key and the value, hence -3. The raw set pops both and leaves
        // the table on top for the next call. Ids are keys, so of two nodes sharing an id only the
        // one stored last remains in the table.
        lua_rawset(L, -3);
    }

    // Stores a node and then its descendants, depth first, into the table on top of the stack.
    // Parents go in before children, so a child with the same id as an ancestor replaces it.
    // Recursion is as deep as the node tree.
    static void TreeOf(lua_State* L, Scene* scene, uint16_t index)
    {
        Node* node = &scene->m_Nodes[index];
        StoreNode(L, scene, node->m_NodeId, GetNodeHandle(node));
        for (uint16_t child = node->m_FirstChild; child != INVALID_INDEX; child = scene->m_Nodes[child].m_NextIndex)
            TreeOf(L, scene, child);
    }

    static int GetTree(lua_State* L)
    {
        HNode root = CheckOptionalNode(L, 1);
        Scene* scene = CheckScene(L);
        NewNodeTable(L);
        // The low 16 bits of a handle are its slot index, so 0x00030005 refers to slot 5. With nil
        // as the argument, each root is walked in sibling order and all trees share one table.
        if (root)
            TreeOf(L, scene, (uint16_t)(root & 0xffff));
        else
            for (uint16_t i = scene->m_FirstRoot; i != INVALID_INDEX; i = scene->m_Nodes[i].m_NextIndex)
                TreeOf(L, scene, i);
        return 1;
    }

    // Clones a node and then its descendants, recording each copy in the table on top of the Lua
    // stack, which has to stay there throughout the recursion. The new node comes back in
    // out_clone; placing it under a parent is the caller's job.
    static Result CloneSubtree(lua_State* L, Scene* scene, uint16_t index, HNode* out_clone)
    {
        Node* source = &scene->m_Nodes[index];
        // Taken before cloning, because the table is keyed by the source's id: the script finds
        // each copy under the name of the node it came from.
        uint64_t id = source->m_NodeId;
        Result result = CloneNode(scene, GetNodeHandle(source), out_clone);
        // Leaves before StoreNode, as there is no clone to record when CloneNode fails.
        if (result != RESULT_OK)
            return result;
        StoreNode(L, scene, id, *out_clone);
        // Cloning moves slots around the sibling lists: take the children first.
        qeArray<uint16_t> children;
        for (uint16_t c = scene->m_Nodes[index].m_FirstChild; c != INVALID_INDEX; c = scene->m_Nodes[c].m_NextIndex)
        {
            // Push needs free capacity, so the array grows in steps of 32: the first child makes
            // room for 32, the 33rd raises that to 64.
            if (children.Full())
                children.OffsetCapacity(32);
            children.Push(c);
        }
        for (uint16_t c : children)
        {
            HNode child_clone = 0;
            result = CloneSubtree(L, scene, c, &child_clone);
            // Hangs the copied child under the copied parent, which repeats the source's hierarchy
            // among the clones.
            if (result == RESULT_OK)
                SetNodeParent(scene, child_clone, *out_clone, false);
        }
        return result;
    }

    static int CloneTree(lua_State* L)
    {
        HNode root = CheckOptionalNode(L, 1);
        Scene* scene = CheckScene(L);
        NewNodeTable(L);
        Result result = RESULT_OK;
        if (root)
        {
            HNode clone = 0;
            result = CloneSubtree(L, scene, (uint16_t)(root & 0xffff), &clone);
            // The top clone becomes a sibling of its source. For a source at root level
            // GetNodeParent yields 0, the same value SetParent passes for nil.
            if (result == RESULT_OK)
                SetNodeParent(scene, clone, GetNodeParent(scene, root), false);
        }
        else
        {
            qeArray<uint16_t> roots;
            // The root indices are collected before the first clone is made, since cloning changes
            // the very list that is being walked.
            for (uint16_t i = scene->m_FirstRoot; i != INVALID_INDEX; i = scene->m_Nodes[i].m_NextIndex)
            {
                if (roots.Full())
                    roots.OffsetCapacity(32);
                roots.Push(i);
            }
            // By index: over a range, GCC 12 at -O2 takes the array's end for
            // the storage its destructor frees (-Wfree-nonheap-object).
            for (uint32_t k = 0; k < roots.Size(); ++k)
            {
                HNode clone = 0;
                result = CloneSubtree(L, scene, roots[k], &clone);
            }
        }
        if (result == RESULT_OUT_OF_RESOURCES)
        {
            // Takes the partly filled table off the stack before the error is raised, so the
            // script does not receive it.
            lua_pop(L, 1);
            return qeScript::RaiseError(L, "Not enough resources to clone the node tree");
        }
        if (result != RESULT_OK)
            return qeScript::RaiseError(L, "An unexpected error occurred");
        return 1;
    }

    // (node, reference node or nil) into a scene operation.
    static int WithReference(lua_State* L, void (*op)(HScene, HNode, HNode))
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        HNode reference = CheckOptionalNode(L, 2);
        op(GetScene(L), handle, reference);
        return 0;
    }

    static int MoveAbove(lua_State* L) { return WithReference(L, MoveNodeAbove); }
    static int MoveBelow(lua_State* L) { return WithReference(L, MoveNodeBelow); }

    static int ResetNodes_(lua_State* L)
    {
        ResetNodes(CheckScene(L));
        return 0;
    }

    static int SetRenderOrder_(lua_State* L)
    {
        lua_Integer order = luaL_checkinteger(L, 1);
        Scene* scene = CheckScene(L);
        // Out-of-range orders are clamped with a warning and raise no error: -3 becomes 0 and 20
        // becomes 15. It has to happen before the cast to uint16_t, which would otherwise wrap
        // 65536 to 0.
        if (order < 0 || order > 15)
        {
            qeLogWarning("Render must be in range [0,15]");
            order = order < 0 ? 0 : 15;
        }
        SetRenderOrder(scene, (uint16_t)order);
        return 0;
    }

    static int PickNode_(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        float x = (float)luaL_checknumber(L, 2);
        float y = (float)luaL_checknumber(L, 3);
        lua_pushboolean(L, PickNode(GetScene(L), handle, x, y));
        return 1;
    }

    static int IsEnabled(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        // Without a second argument the test is not recursive; any value that Lua counts as true
        // turns recursion on.
        bool recursive = lua_gettop(L) >= 2 && lua_toboolean(L, 2);
        lua_pushboolean(L, IsNodeEnabled(GetScene(L), handle, recursive));
        return 1;
    }

    // (node, truth value of argument 2) into a scene setter.
    static int WithFlag(lua_State* L, void (*set)(HScene, HNode, bool))
    {
        // A missing flag counts as false, so set_enabled(node) on its own disables the node. The
        // setter passed in decides which state changes.
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        set(GetScene(L), handle, lua_toboolean(L, 2) != 0);
        return 0;
    }

    static int SetEnabled(lua_State* L) { return WithFlag(L, SetNodeEnabled); }
    static int SetVisible(lua_State* L) { return WithFlag(L, SetNodeVisible); }

    static int GetVisible(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        lua_pushboolean(L, GetNodeVisible(GetScene(L), handle));
        return 1;
    }

    static int GetPosition(lua_State* L)
    {
        Node* node = CheckNode(L, 1, 0);
        // Reads the position property stored on the node itself, without any parent's transform.
        // Properties are vector4, and w is dropped for the script.
        const qeVMath::Vector4& p = node->m_Properties[PROPERTY_POSITION];
        qeScript::PushVector3(L, qeVMath::Vector3(p.x, p.y, p.z));
        return 1;
    }

    // Script names for the functions above. Names ending in an underscore in C++ lose it here. The
    // {0, 0} entry ends the list, so new functions go before it.
    static const luaL_Reg MODULE_FUNCTIONS[] = {
        {"get_node", GetNode_},
        {"get_id", GetId},
        {"delete_node", DeleteNode_},
        {"get_position", GetPosition},
        {"set_id", SetId},
        {"get_type", GetType},
        {"get_index", GetIndex},
        {"new_box_node", NewBoxNode},
        {"new_text_node", NewTextNode},
        {"new_pie_node", NewPieNode},
        {"get_parent", GetParent},
        {"set_parent", SetParent},
        {"clone", Clone},
        {"clone_tree", CloneTree},
        {"get_tree", GetTree},
        {"move_above", MoveAbove},
        {"move_below", MoveBelow},
        {"reset_nodes", ResetNodes_},
        {"set_render_order", SetRenderOrder_},
        {"pick_node", PickNode_},
        {"is_enabled", IsEnabled},
        {"set_enabled", SetEnabled},
        {"get_visible", GetVisible},
        {"set_visible", SetVisible},
        {0, 0},
    };

    const luaL_Reg* GetModuleFunctions()
    {
        return MODULE_FUNCTIONS;
    }
}
